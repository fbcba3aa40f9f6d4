#!/usr/bin/env python3
"""Our embedder and reranker against ONNX Runtime and PyTorch, in one run, on
the same machine, checkpoints, texts and number of threads.

Checkpoints: random-weight snapshots shaped like gte-small (12 layers, hidden
384, F16 weights), all-MiniLM-L6-v2 (6 layers) and ms-marco-MiniLM-L-6-v2 (6
layers, cross-encoder), with the real models' tokenizer.json files, written by
tools/encoders/make_bench_models.py into --models (a temporary folder unless
given; reused when already there).

Texts: generated sentences of common English words, --texts of each length:
short (6-10 words), medium (50-70) and long (280-320; cut to 128 tokens by the
embedders' tokenizer.json, whole for the cross-encoder, which cuts documents at
512). A rerank call scores BATCH documents against one query. Every engine
tokenises inside the timed call.

Engines, each given --threads threads:
  ours     bench/encoders/encoders_bench: LocalEmbedder::embed_batch /
           LocalCrossEncoder::rerank_batch in process (packed: only real
           tokens are computed).
  daemon   quillbax-infer started by this script on 127.0.0.1, driven by
           bench/server/daemon_client (C++ gRPC, one connection per client;
           one client for the main table).
  ORT      onnxruntime: the checkpoint exported with torch.onnx (TorchScript
           exporter, eager attention so that the optimizer recognises it;
           dynamic batch and sequence axes); mean pooling and normalisation
           (embedder) or the logistic of the logit (cross-encoder) are part of
           the graph. Then onnxruntime.transformers.optimizer (model_type
           "bert": Attention, EmbedLayerNormalization, SkipLayerNormalization,
           BiasGelu fusions); the fused graph must match the unfused one
           (run with every ORT optimisation off) within 1e-4. Sessions with
           intra_op_num_threads = --threads. Inputs padded to the longest text
           of the call with an attention mask, by the `tokenizers` library.
  PyTorch  transformers (BertModel / BertForSequenceClassification, default
           SDPA attention), float32, inference_mode, torch.set_num_threads,
           the same padding and pooling (bench/encoders/run.py's runners).

Before timing, each model's outputs from ours, ORT and PyTorch are compared on
texts of every length (cosine of the embeddings, difference of the scores).

Besides the table of texts per second (best of --rounds, alternating the
engines, since the machine may be shared) it measures:
  padded   our embedder at batch 32 on the short texts each lengthened past 128
           tokens, so that every row is cut to exactly 128 real tokens: the
           work of the former pipeline, which ran all 128 positions of every
           row of a batch padded to 128 as their tokenizer.json asks.
  start-up exec of the daemon to its serving line, both default models (a
           gte-small-shaped embedder, an ms-marco-shaped cross-encoder)
           cached in its models folder; median of --starts runs.
  concurrency  1, 2, 4, 8 clients through that daemon: calls/s, p50, p99.

  python3 bench/encoders/compare.py [--build build] [--models DIR] [--seconds 2]
      [--rounds 1] [--threads 2] [--texts 32] [--only gte-small,minilm-l6,ms-marco-l6]
      [--batches 1,8,32] [--lengths short,medium,long] [--starts 5]
      [--concurrency 1,2,4,8] [--concurrency-seconds 3]
"""
import argparse
import contextlib
import json
import os
import pathlib
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tools" / "encoders"))

from hub_layout import SERVING, free_port, lay_out  # noqa: E402

import make_bench_models  # noqa: E402
import run as torch_ref  # noqa: E402  (the PyTorch runners and the timing loop)

MODELS = {
    # name: (operation, repository name the daemon serves it under)
    "gte-small": ("embed", "thenlper/gte-small"),
    "minilm-l6": ("embed", "sentence-transformers/all-MiniLM-L6-v2"),
    "ms-marco-l6": ("rerank", "cross-encoder/ms-marco-MiniLM-L-6-v2"),
}
LENGTHS = {"short": (6, 10), "medium": (50, 70), "long": (280, 320)}
QUERY = "what is the history of the river music festival in the north of the country"


def sentences(n, words, seed):
    rnd = random.Random(seed)
    out = []
    for _ in range(n):
        s = " ".join(rnd.choice(torch_ref.WORDS) for _ in range(rnd.randint(*words)))
        out.append(s[0].upper() + s[1:] + ".")
    return out


def limit_cpus(threads):
    """A preexec_fn that keeps a child on `threads` CPUs when the machine has more."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) <= threads:
        return None
    return lambda: os.sched_setaffinity(0, cpus[:threads])


# ---------------------------------------------------------------- ours

class Ours:
    def __init__(self, build, threads):
        self.bench = build / "bench" / "encoders" / "encoders_bench"
        self.client = build / "bench" / "server" / "daemon_client"
        self.daemon = build / "server" / "quillbax-infer"
        for p in (self.bench, self.client, self.daemon):
            if not p.exists():
                sys.exit(f"missing {p}: ninja -C {build} encoders_bench daemon_client quillbax-infer")
        self.preexec = limit_cpus(threads)
        self.env = dict(os.environ, HF_HUB_OFFLINE="1")

    def _run(self, argv):
        out = subprocess.run([str(a) for a in argv], check=True, capture_output=True, text=True,
                             env=self.env, preexec_fn=self.preexec)
        return json.loads(out.stdout)

    def rate(self, op, snapshot, texts_file, batch, seconds):
        return self._run([self.bench, op, snapshot, texts_file, batch, seconds])["items_per_second"]

    def outputs(self, op, snapshot, texts_file, batch):
        return np.asarray(self._run([self.bench, op, snapshot, texts_file, batch, "outputs"])["outputs"])

    def drive(self, addr, op, texts_file, batch, seconds, clients):
        return self._run([self.client, addr, op, texts_file, batch, seconds, clients])


class Daemon:
    """quillbax-infer on 127.0.0.1; `startup` is the time from exec to its serving line."""

    def __init__(self, ours, hub, extra):
        self.addr = f"127.0.0.1:{free_port()}"
        self.tail = []
        ready = threading.Event()
        start = time.perf_counter()
        self.proc = subprocess.Popen([str(ours.daemon), "--listen", self.addr, "--models-dir", str(hub), *extra],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                     env=ours.env, preexec_fn=ours.preexec)

        def read():  # also keeps draining the per-call log lines so the daemon never blocks on them
            for line in self.proc.stderr:
                if not ready.is_set():
                    self.tail.append(line.rstrip())
                    if line.startswith(SERVING):
                        self.startup = time.perf_counter() - start
                        ready.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        while not ready.wait(0.05):
            if self.proc.poll() is not None or time.perf_counter() - start > 120:
                self.stop()
                sys.exit("daemon did not start:\n" + "\n".join(self.tail))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ---------------------------------------------------------------- references

def hf_tokenizer(snapshot):
    from transformers import PreTrainedTokenizerFast
    tok = PreTrainedTokenizerFast(tokenizer_file=str(snapshot / "tokenizer.json"))
    tok.pad_token = "[PAD]"
    return tok


def export_onnx(snapshot, op, path):
    """The checkpoint as an ONNX graph with dynamic batch and sequence axes, pooling included."""
    import torch
    from transformers import BertForSequenceClassification, BertModel

    if op == "embed":
        bert = BertModel.from_pretrained(str(snapshot), dtype=torch.float32, add_pooling_layer=False,
                                         attn_implementation="eager").eval()

        class Graph(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.bert = bert

            def forward(self, input_ids, attention_mask):
                h = self.bert(input_ids=input_ids, attention_mask=attention_mask).last_hidden_state
                m = attention_mask.unsqueeze(-1).to(h.dtype)
                mean = (h * m).sum(1) / m.sum(1).clamp(min=1.0)
                return torch.nn.functional.normalize(mean, dim=1)
        names = ["input_ids", "attention_mask"]
    else:
        bert = BertForSequenceClassification.from_pretrained(str(snapshot), dtype=torch.float32, num_labels=1,
                                                             attn_implementation="eager").eval()

        class Graph(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.bert = bert

            def forward(self, input_ids, attention_mask, token_type_ids):
                logits = self.bert(input_ids=input_ids, attention_mask=attention_mask,
                              token_type_ids=token_type_ids).logits
                return torch.sigmoid(logits[:, 0])
        names = ["input_ids", "attention_mask", "token_type_ids"]
    # A padded second row, so that the traced graph keeps the attention mask.
    ids = torch.tensor([[101, 2000, 2001, 2002, 2003, 102], [101, 2004, 102, 0, 0, 0]])
    example = {"input_ids": ids, "attention_mask": (ids != 0).long(), "token_type_ids": torch.zeros_like(ids)}
    axes = {n: {0: "batch", 1: "sequence"} for n in names}
    axes["output"] = {0: "batch"}
    with warnings.catch_warnings(), torch.no_grad():
        warnings.simplefilter("ignore")
        torch.onnx.export(Graph().eval(), tuple(example[n] for n in names), str(path), dynamo=False,
                          input_names=names, output_names=["output"], dynamic_axes=axes, opset_version=17)


class OrtEngine:
    def __init__(self, snapshot, op, threads, layers, check_texts):
        import onnxruntime as ort
        from onnxruntime.transformers import optimizer
        self.op = op
        folder = snapshot / "onnx"
        folder.mkdir(exist_ok=True)
        raw, fused = folder / "model.onnx", folder / "model.fused.onnx"
        if not raw.exists():
            export_onnx(snapshot, op, raw)
        cfg = json.loads((snapshot / "config.json").read_text())
        opt = optimizer.optimize_model(str(raw), model_type="bert", num_heads=cfg["num_attention_heads"],
                                       hidden_size=cfg["hidden_size"])
        stats = {k: v for k, v in opt.get_fused_operator_statistics().items() if v}
        opt.save_model_to_file(str(fused))
        self.fusions = stats
        want = {"Attention": layers, "SkipLayerNormalization": 2 * layers, "EmbedLayerNormalization": 1}
        missing = {k: (stats.get(k, 0), n) for k, n in want.items() if stats.get(k, 0) != n}
        if missing:
            sys.exit(f"the ORT optimizer did not fuse as expected: {missing} (got {stats})")

        def session(path, level):
            so = ort.SessionOptions()
            so.intra_op_num_threads = threads
            so.inter_op_num_threads = 1
            so.graph_optimization_level = level
            return ort.InferenceSession(str(path), so, providers=["CPUExecutionProvider"])
        self.session = session(fused, ort.GraphOptimizationLevel.ORT_ENABLE_ALL)
        self.tok = hf_tokenizer(snapshot)
        # The fused graph against the graph as exported, with ORT's own rewrites off.
        plain = session(raw, ort.GraphOptimizationLevel.ORT_DISABLE_ALL)
        feeds = self.feeds(check_texts)
        diff = float(np.abs(plain.run(None, feeds)[0] - self.session.run(None, feeds)[0]).max())
        self.fused_vs_plain = diff
        if diff > 1e-4:
            sys.exit(f"fused ORT graph differs from the exported one by {diff:.2e}")

    def feeds(self, texts):
        if self.op == "embed":
            enc = self.tok(texts, padding=True, truncation=True, max_length=128, return_tensors="np",
                           return_token_type_ids=False)
        else:
            enc = self.tok([QUERY] * len(texts), texts, padding=True, truncation="only_second", max_length=512,
                           return_tensors="np", return_token_type_ids=True)
        return {i.name: enc[i.name].astype(np.int64) for i in self.session.get_inputs()}

    def __call__(self, texts):
        if self.op == "embed":
            return self.session.run(None, self.feeds(texts))[0]
        return np.concatenate([self.session.run(None, self.feeds(texts[i:i + 32]))[0]
                               for i in range(0, len(texts), 32)])


def torch_engine(snapshot, op, threads):
    if op == "embed":
        run = torch_ref.torch_embed_runner(snapshot, threads)
        return lambda texts: run(texts).numpy()
    run = torch_ref.torch_rerank_runner(snapshot, threads, QUERY)
    return lambda texts: np.concatenate([s.numpy() for s in run(texts)])


def agreement(op, ours, peer):
    """(worst cosine, largest difference) for embeddings; (None, largest difference) for scores."""
    diff = float(np.abs(ours - peer).max())
    if op != "embed":
        return None, diff
    cos = (ours * peer).sum(1) / (np.linalg.norm(ours, axis=1) * np.linalg.norm(peer, axis=1))
    return float(cos.min()), diff


# ---------------------------------------------------------------- the run

def fmt(x):
    return "-" if x is None else f"{x:.1f}"


def ratio(a, b):
    return "-" if a is None or b is None or b == 0 else f"{a / b:.2f}×"


def main():
    ap = argparse.ArgumentParser(description=" ".join(__doc__.split("\n\n")[0].split()))
    ap.add_argument("--build", default=str(ROOT / "build"), help="build folder with the daemon and benches")
    ap.add_argument("--models", help="folder for the generated snapshots (default: a temporary one)")
    ap.add_argument("--seconds", type=float, default=2.0, help="at least this long per figure")
    ap.add_argument("--rounds", type=int, default=1, help="measure each figure this many times, keep the best")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--texts", type=int, default=32, help="texts of each length")
    ap.add_argument("--only", default=",".join(MODELS))
    ap.add_argument("--batches", default="1,8,32")
    ap.add_argument("--lengths", default=",".join(LENGTHS))
    ap.add_argument("--starts", type=int, default=5, help="daemon start-ups to time (0: none)")
    ap.add_argument("--concurrency", default="1,2,4,8", help="client counts (empty: none)")
    ap.add_argument("--concurrency-seconds", type=float, default=3.0)
    args = ap.parse_args()

    import torch
    import onnxruntime
    import transformers
    ours = Ours(pathlib.Path(args.build).resolve(), args.threads)
    tmp = tempfile.TemporaryDirectory(prefix="quillbax-compare-")
    work = pathlib.Path(tmp.name)
    models_dir = pathlib.Path(args.models).resolve() if args.models else work / "snapshots"
    hub = work / "hub"
    names = [n for n in args.only.split(",") if n]
    batches = [int(b) for b in args.batches.split(",") if b]
    lengths = [n for n in args.lengths.split(",") if n]
    texts = {name: sentences(args.texts, LENGTHS[name], seed=i + 1) for i, name in enumerate(LENGTHS)}
    files = {}
    for name, ts in texts.items():
        files[("embed", name)] = work / f"{name}.json"
        files[("embed", name)].write_text(json.dumps(ts))
        files[("rerank", name)] = work / f"{name}.rerank.json"
        files[("rerank", name)].write_text(json.dumps([QUERY] + ts))
    # Short texts lengthened past 128 tokens: every row of a batch is cut to 128 real tokens.
    filler = " ".join(sentences(1, (150, 150), seed=99))
    files[("embed", "padded")] = work / "padded.json"
    files[("embed", "padded")].write_text(json.dumps([t + " " + filler for t in texts["short"]]))
    check = texts["short"][:4] + texts["medium"][:4] + texts["long"][:4]
    files[("embed", "check")] = work / "check.json"
    files[("embed", "check")].write_text(json.dumps(check))
    files[("rerank", "check")] = work / "check.rerank.json"
    files[("rerank", "check")].write_text(json.dumps([QUERY] + check))

    print(f"{args.threads} threads per engine; onnxruntime {onnxruntime.__version__}, torch {torch.__version__}, "
          f"transformers {transformers.__version__}; at least {args.seconds:g} s per figure, best of {args.rounds}; "
          f"{args.texts} texts per length", flush=True)
    rows = []  # (model, op, length, batch, ours, daemon, ort, torch)
    padded = {}
    snapshots = {}
    for name in names:
        op, repo = MODELS[name]
        snapshot = make_bench_models.make(models_dir, name)
        snapshots[name] = snapshot
        layers = json.loads((snapshot / "config.json").read_text())["num_hidden_layers"]
        ort_run = OrtEngine(snapshot, op, args.threads, layers, check)
        torch_run = torch_engine(snapshot, op, args.threads)
        mine = ours.outputs(op, snapshot, files[(op, "check")], 8)
        lines = []
        for peer, out in (("ORT", ort_run(check)), ("PyTorch", torch_run(check))):
            cos, diff = agreement(op, mine, out)
            ok = (cos is None or cos > 0.9999) and diff < 1e-3
            lines.append(f"{peer}: " + (f"min cosine {cos:.6f}, " if cos is not None else "")
                         + f"max |diff| {diff:.1e} {'ok' if ok else 'MISMATCH'}")
        if op == "rerank":  # random weights give close scores: show the spread the differences are set against
            lines.append(f"our scores span {float(mine.max() - mine.min()):.1e}")
            if not ok:
                sys.exit(f"{name}: ours and {peer} disagree: {lines[-1]}")
        print(f"\n{name} ({op}): ORT fusions {ort_run.fusions}, fused vs unfused max |diff| "
              f"{ort_run.fused_vs_plain:.1e}; ours vs " + "; ".join(lines), flush=True)
        print(f"{'length':<7} {'batch':>5} {'ours':>8} {'daemon':>8} {'ORT':>8} {'PyTorch':>8} "
              f"{'ours/ORT':>9} {'ours/PT':>8} {'daemon/ORT':>10}", flush=True)

        lay_out(hub / name, repo, snapshot)
        extra = ["--embed-model", repo, "--no-rerank"] if op == "embed" else ["--rerank-model", repo, "--no-embed"]
        with Daemon(ours, hub / name, extra) as daemon:
            for length in lengths:
                f = files[(op, length)]
                for batch in batches:
                    best = [0.0] * 4
                    for _ in range(args.rounds):
                        figures = (
                            ours.rate(op, snapshot, f, batch, args.seconds),
                            ours.drive(daemon.addr, op, f, batch, args.seconds, 1)["items_per_second"],
                            torch_ref.measure(ort_run, texts[length], batch, args.seconds),
                            torch_ref.measure(torch_run, texts[length], batch, args.seconds),
                        )
                        best = [max(a, b) for a, b in zip(best, figures)]
                    o, d, x, t = best
                    rows.append((name, op, length, batch, o, d, x, t))
                    print(f"{length:<7} {batch:>5} {o:>8.1f} {d:>8.1f} {x:>8.1f} {t:>8.1f} "
                          f"{ratio(o, x):>9} {ratio(o, t):>8} {ratio(d, x):>10}", flush=True)
        if op == "embed" and 32 in batches:
            padded[name] = max(ours.rate(op, snapshot, files[(op, "padded")], 32, args.seconds)
                               for _ in range(args.rounds))
            short = next((r[4] for r in rows if r[0] == name and r[2] == "short" and r[3] == 32), None)
            print(f"every row 128 real tokens (the former padded cost), batch 32: {padded[name]:.1f} texts/s"
                  + (f"; short texts {ratio(short, padded[name])} faster" if short else ""), flush=True)
        del ort_run, torch_run

    startup = []
    conc = []
    defaults = ("gte-small", "ms-marco-l6")
    if args.starts > 0 or args.concurrency:
        for name in defaults:
            snapshots.setdefault(name, make_bench_models.make(models_dir, name))
            lay_out(hub / "defaults", MODELS[name][1], snapshots[name])
    if args.starts > 0:
        for _ in range(args.starts):
            with Daemon(ours, hub / "defaults", []) as d:
                startup.append(d.startup)
        print(f"\nstart-up to the serving line, both default models cached: median "
              f"{statistics.median(startup) * 1000:.0f} ms of {len(startup)} "
              f"({', '.join(f'{s * 1000:.0f}' for s in startup)} ms)", flush=True)
    levels = [int(c) for c in args.concurrency.split(",") if c]
    if levels:
        work_items = [("embed", "medium", 32), ("embed", "short", 1), ("rerank", "medium", 32)]
        print("\nconcurrent clients through the daemon (gte-small-shaped embedder, ms-marco-shaped reranker)")
        print(f"{'call':<22} {'clients':>7} {'calls/s':>8} {'texts/s':>8} {'p50 ms':>8} {'p99 ms':>8}", flush=True)
        with Daemon(ours, hub / "defaults", []) as daemon:
            for op, length, batch in work_items:
                label = f"{op} {length} x{batch}"
                inproc = ours.rate(op, snapshots["gte-small" if op == "embed" else "ms-marco-l6"],
                                   files[(op, length)], batch, args.concurrency_seconds)
                for clients in levels:
                    r = ours.drive(daemon.addr, op, files[(op, length)], batch, args.concurrency_seconds, clients)
                    conc.append((label, clients, r, inproc))
                    print(f"{label:<22} {clients:>7} {r['calls_per_second']:>8.1f} {r['items_per_second']:>8.1f} "
                          f"{r['p50_ms']:>8.1f} {r['p99_ms']:>8.1f}", flush=True)
                print(f"{label:<22} {'in proc':>7} {inproc / batch:>8.1f} {inproc:>8.1f}   (one call at a time, "
                      "no gRPC)", flush=True)

    report(rows, padded, startup, conc)


def report(rows, padded, startup, conc):
    print("\n| model | texts | batch | ours | daemon | ORT | PyTorch | ours/ORT | ours/PyTorch | daemon/ORT |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, op, length, batch, o, d, x, t in rows:
        print(f"| {name} {op} | {length} | {batch} | {o:.1f} | {d:.1f} | {x:.1f} | {t:.1f} | "
              f"{ratio(o, x)} | {ratio(o, t)} | {ratio(d, x)} |")
    if padded:
        print("\n| model | short ×32, packed | every row 128 tokens ×32 | speed-up |")
        print("|---|---|---|---|")
        for name, p in padded.items():
            s = next((r[4] for r in rows if r[0] == name and r[2] == "short" and r[3] == 32), None)
            print(f"| {name} | {fmt(s)} | {p:.1f} | {ratio(s, p)} |")
    if conc:
        print("\n| call | clients | calls/s | p50 ms | p99 ms |")
        print("|---|---|---|---|---|")
        for label, clients, r, _ in conc:
            print(f"| {label} | {clients} | {r['calls_per_second']:.1f} | {r['p50_ms']:.1f} | {r['p99_ms']:.1f} |")

    print("\ngoals (ours in process):")

    def goal(text, value, target):
        if value is not None:
            print(f"  {text}: {value:.2f}× (goal ≥ {target}×) {'met' if value >= target else 'NOT met'}")
    for name, op, length, batch, o, d, x, t in rows:
        if length == "medium" and batch == 32:
            goal(f"{name} medium ×32 vs ORT", o / x, 1.5)
            goal(f"{name} medium ×32 vs PyTorch", o / t, 3)
        if batch == 1:
            goal(f"{name} {length} ×1 vs ORT", o / x, 2)
    for name, p in padded.items():
        s = next((r[4] for r in rows if r[0] == name and r[2] == "short" and r[3] == 32), None)
        if s:
            goal(f"{name} short ×32 vs every row at 128 tokens", s / p, 5)
    if startup:
        print(f"start-up: median {statistics.median(startup) * 1000:.0f} ms")


if __name__ == "__main__":
    with contextlib.suppress(KeyboardInterrupt):
        main()
