#!/usr/bin/env python3
"""Local encoders against PyTorch, on the same machine, inputs and threads.

Builds random-weight snapshots shaped like gte-small (12 layers, hidden 384)
and like the MiniLM-L6 models (6 layers) in a temporary folder
(tools/encoders/make_bench_models.py), then for batch sizes 1, 8 and 32
measures texts (or documents) per second of

  ours:    bench/encoders/encoders_bench (LocalEmbedder::embed_batch,
           LocalCrossEncoder::rerank_batch), tokenisation included
  PyTorch: transformers + the `tokenizers` library, float32, inference mode,
           torch.set_num_threads(THREADS), tokenisation included, dynamic
           padding, the same truncation as ours (128 tokens for the
           embedders as their tokenizer.json declares, only the document cut
           at 512 for the cross-encoder); mean pooling + normalisation, or the
           logistic of the logit

and prints each figure with the ratio ours / PyTorch. Both sides walk the
same generated sentences (8 to 120 words of common English).

  python3 bench/encoders/run.py --binary BUILD/bench/encoders/encoders_bench \\
      [--seconds 3] [--rounds 2] [--threads 2] [--models DIR] [--only NAMES]
"""
import argparse
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "encoders"))

WORDS = """the of and to in is was for on that with as by at from his her it an were are which this be or has had
not first one their its new after who they two but been more also other year can all time people city some
would into world state most she over when school we many such between during use through only later family
work water river music system known where while these team area under well government both part history
season life until house three then early long second name since he national number being before years
group found same what during village each may including several war film series album born country book
language about small large high south north west east during because form order place development
research market model data search engine document query text vector learning network machine""".split()

BATCHES = (1, 8, 32)


def corpus(n, seed):
    rnd = random.Random(seed)
    out = []
    for _ in range(n):
        k = rnd.randint(8, 120)
        s = " ".join(rnd.choice(WORDS) for _ in range(k))
        out.append(s[0].upper() + s[1:] + ".")
    return out


def torch_embed_runner(snapshot, threads):
    import torch
    from transformers import BertModel, PreTrainedTokenizerFast
    torch.set_num_threads(threads)
    tok = PreTrainedTokenizerFast(tokenizer_file=str(snapshot / "tokenizer.json"))
    tok.pad_token = "[PAD]"
    model = BertModel.from_pretrained(str(snapshot), dtype=torch.float32, add_pooling_layer=False).eval()

    def run(texts):
        with torch.inference_mode():
            enc = tok(texts, padding=True, truncation=True, max_length=128, return_tensors="pt",
                      return_token_type_ids=False)
            hidden = model(input_ids=enc["input_ids"], attention_mask=enc["attention_mask"]).last_hidden_state
            m = enc["attention_mask"].unsqueeze(-1).to(hidden.dtype)
            mean = (hidden * m).sum(1) / m.sum(1).clamp(min=1.0)
            return torch.nn.functional.normalize(mean, dim=1)
    return run


def torch_rerank_runner(snapshot, threads, query):
    import torch
    from transformers import BertForSequenceClassification, PreTrainedTokenizerFast
    torch.set_num_threads(threads)
    tok = PreTrainedTokenizerFast(tokenizer_file=str(snapshot / "tokenizer.json"))
    tok.pad_token = "[PAD]"
    model = BertForSequenceClassification.from_pretrained(str(snapshot), dtype=torch.float32, num_labels=1).eval()

    def run(docs):
        scores = []
        with torch.inference_mode():
            for i in range(0, len(docs), 32):
                chunk = docs[i:i + 32]
                enc = tok([query] * len(chunk), chunk, padding=True, truncation="only_second", max_length=512,
                          return_tensors="pt", return_token_type_ids=True)
                scores.append(torch.sigmoid(model(**enc).logits[:, 0]))
        return scores
    return run


def measure(run, texts, batch, seconds):
    run(texts[:batch])  # warm-up
    items, start, elapsed = 0, time.perf_counter(), 0.0
    while elapsed < seconds or items < len(texts):
        chunk = [texts[(items + i) % len(texts)] for i in range(batch)]
        run(chunk)
        items += batch
        elapsed = time.perf_counter() - start
    return items / elapsed


def ours(binary, mode, snapshot, texts_file, batch, seconds, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([binary, mode, str(snapshot), str(texts_file), str(batch), str(seconds)],
                         check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout)["items_per_second"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--models", help="folder for the generated snapshots (default: a temporary one)")
    ap.add_argument("--rounds", type=int, default=2,
                    help="measure each figure this many times, alternating ours and the references, and keep "
                         "the best of each (the machine is shared)")
    ap.add_argument("--only", help="comma-separated subset of gte-small,minilm-l6,ms-marco-l6")
    args = ap.parse_args()

    import make_bench_models
    tmp = tempfile.TemporaryDirectory()
    models_dir = pathlib.Path(args.models or tmp.name)
    texts = corpus(64, seed=7)
    query = "what is the history of the river music festival in the north of the country"
    texts_file = pathlib.Path(tmp.name) / "texts.json"
    rerank_file = pathlib.Path(tmp.name) / "rerank.json"
    texts_file.write_text(json.dumps(texts))
    rerank_file.write_text(json.dumps([query] + texts))

    cases = [("gte-small", "embed"), ("minilm-l6", "embed"), ("ms-marco-l6", "rerank")]
    if args.only:
        cases = [c for c in cases if c[0] in args.only.split(",")]
    print(f"threads {args.threads}, at least {args.seconds:g} s per figure, {len(texts)} texts of 8-120 words")
    header = f"{'model':<12} {'op':<7} {'batch':>5} {'ours/s':>9} {'torch/s':>9} {'ours/torch':>10}"
    print(header)
    for name, mode in cases:
        snapshot = make_bench_models.make(models_dir, name)
        if mode == "embed":
            run = torch_embed_runner(snapshot, args.threads)
        else:
            run = torch_rerank_runner(snapshot, args.threads, query)
        for batch in BATCHES:
            o = t = 0.0
            for _ in range(args.rounds):
                o = max(o, ours(args.binary, mode, snapshot, texts_file if mode == "embed" else rerank_file,
                                batch, args.seconds, args.threads))
                t = max(t, measure(run, texts, batch, args.seconds))
            line = f"{name:<12} {mode:<7} {batch:>5} {o:>9.1f} {t:>9.1f} {o / t:>10.2f}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
