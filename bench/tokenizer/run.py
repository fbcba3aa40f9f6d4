#!/usr/bin/env python3
"""Tokenizer benchmark and large-scale agreement check against the reference
`tokenizers` package, both measured in this run on the same corpora.

    python3 bench/tokenizer/run.py --binary BUILD/bench/tokenizer/tokenizer_bench [--quick] [--model FOLDER]...

Tokenizers: the tokenizer.json files of the BERT models and of roberta-base
(byte-level BPE) in shared/models-meta, or those named by --model.
Corpora (generated, deterministic): English-like sentences drawn from the
BERT vocabulary, query/document pairs, and random Unicode strings, through the
WordPiece files of the default models and a SentencePiece Unigram file in the
XLM-RoBERTa form (the test fixture, with the real nmt_nfkc map). For each,
every id of the C++ tokenizer is compared with the reference's, then both
encode the corpus in batches of 32; the reference runs once on one thread
(RAYON_NUM_THREADS=1) and once with its default thread pool.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
META = os.path.join(ROOT, "..", "shared", "models-meta")
sys.path.insert(0, os.path.join(ROOT, "tools", "tokenizer"))
from gen_fixtures import random_texts  # noqa: E402

UNIGRAM = os.path.join(ROOT, "tokenizer", "test", "fixtures", "unigram", "xlmr-nfkc", "tokenizer.json")


def large_unigram(path):
    """The Unigram fixture with a vocabulary of about 60,000 pieces (the BERT
    words, with and without the word-start mark, scored by a fixed random
    draw), closer to a real multilingual model's trie than the fixture's 500."""
    with open(UNIGRAM, encoding="utf-8") as f:
        obj = json.load(f)
    rng = random.Random(3)
    words = [w.strip().replace("##", "") for w in open(os.path.join(META, "thenlper--gte-small", "vocab.txt"),
                                                       encoding="utf-8")]
    pieces = {p for w in words if w and not w.startswith("[") for p in (w, "\u2581" + w)}
    known = {p for p, _ in obj["model"]["vocab"]}
    obj["model"]["vocab"] += [[p, -rng.uniform(5, 15)] for p in sorted(pieces - known)]
    with open(path, "w", encoding="utf-8") as f:
        json.dump(obj, f, ensure_ascii=False)


def sentences(seed, count):
    rng = random.Random(seed)
    words = [w.strip() for w in open(os.path.join(META, "thenlper--gte-small", "vocab.txt"), encoding="utf-8")]
    words = [w for w in words if w.isalpha() and not w.startswith("[")]
    out = []
    for _ in range(count):
        n = rng.randint(5, 60)
        s = " ".join(rng.choice(words) for _ in range(n))
        s = s[0].upper() + s[1:] + rng.choice([".", "?", "!", "..."])
        if rng.random() < 0.3:
            s = s.replace(" ", ", ", 1)
        out.append(s)
    return out


REFERENCE = r"""
import json, sys, time
from tokenizers import Tokenizer
tok = Tokenizer.from_file(sys.argv[1])
items = [json.loads(l) for l in open(sys.argv[2], encoding="utf-8")]
items = [tuple(x) if isinstance(x, list) else x for x in items]
mode = sys.argv[3]
if mode == "dump":
    for x in items:
        try:
            print(" ".join(map(str, tok.encode(*x if isinstance(x, tuple) else (x,)).ids)))
        except Exception:
            print("ERROR")
else:
    batch, rounds = int(sys.argv[4]), int(sys.argv[5])
    best = 1e30
    for _ in range(rounds):
        tokens = 0
        t0 = time.perf_counter()
        for i in range(0, len(items), batch):
            for e in tok.encode_batch(items[i:i + batch]):
                tokens += len(e.ids)
        best = min(best, time.perf_counter() - t0)
    print(json.dumps({"items": len(items), "tokens": tokens, "seconds": best}))
"""


MODELS = ("cross-encoder--ms-marco-MiniLM-L-6-v2", "thenlper--gte-small", "FacebookAI--roberta-base")


def run_reference(tokenizer, corpus, args, threads=None):
    env = dict(os.environ)
    if threads:
        env["RAYON_NUM_THREADS"] = str(threads)
    return subprocess.run([sys.executable, "-c", REFERENCE, tokenizer, corpus] + args, env=env,
                          check=True, capture_output=True, text=True).stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--quick", action="store_true", help="small corpora, one round")
    ap.add_argument("--model", action="append", help="a folder of shared/models-meta (repeatable)")
    a = ap.parse_args()
    scale = 1 if a.quick else 10
    rounds = "1" if a.quick else "3"
    rng = random.Random(7)
    sent = sentences(1, 2000 * scale)
    corpora = {
        "sentences": sent,
        "pairs": [[rng.choice(sent)[:80], s] for s in sent[: 1000 * scale]],
        "random unicode": random_texts(99, 2000 * scale),
    }
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        targets = [(m, os.path.join(META, m, "tokenizer.json")) for m in (a.model or MODELS)]
        if not a.model:
            targets += [("unigram xlmr-nfkc (test fixture)", UNIGRAM),
                        ("unigram xlmr-nfkc, 60k pieces", os.path.join(tmp, "large.json"))]
        for model, tokenizer in targets:
            if not os.path.exists(tokenizer):
                large_unigram(tokenizer)
            for name, items in corpora.items():
                path = os.path.join(tmp, "corpus.jsonl")
                with open(path, "w", encoding="utf-8") as f:
                    for x in items:
                        f.write(json.dumps(x) + "\n")
                ours = subprocess.run([a.binary, tokenizer, path, "dump"], check=True, capture_output=True,
                                      text=True).stdout.splitlines()
                ref = run_reference(tokenizer, path, ["dump"]).splitlines()
                bad = [i for i, (x, y) in enumerate(zip(ours, ref)) if x != y]
                if len(ours) != len(ref) or bad:
                    failures += 1
                    print(f"MISMATCH {model} {name}: {len(bad)} of {len(ref)} differ; first: "
                          f"{json.dumps(items[bad[0]]) if bad else 'count'}")
                cpp = json.loads(subprocess.run([a.binary, tokenizer, path, "time", "32", rounds], check=True,
                                                capture_output=True, text=True).stdout)
                ref1 = json.loads(run_reference(tokenizer, path, ["time", "32", rounds], threads=1))
                refn = json.loads(run_reference(tokenizer, path, ["time", "32", rounds]))
                assert cpp["tokens"] == ref1["tokens"], (cpp, ref1)
                print(f"{model:40s} {name:15s} items {cpp['items']:6d} tokens {cpp['tokens']:8d} | "
                      f"ours {cpp['tokens'] / cpp['seconds'] / 1e6:6.2f} Mtok/s | "
                      f"reference 1 thread {ref1['tokens'] / ref1['seconds'] / 1e6:6.2f} Mtok/s, "
                      f"{os.cpu_count()} threads {refn['tokens'] / refn['seconds'] / 1e6:6.2f} Mtok/s | "
                      f"ratio vs 1 thread {ref1['seconds'] / cpp['seconds']:5.2f}x, "
                      f"vs threads {refn['seconds'] / cpp['seconds']:5.2f}x | ids identical: {len(ours) == len(ref) and not bad}")
    print(f"{0 if failures == 0 else failures} corpora with differing ids")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
