#!/usr/bin/env python3
"""What a call through the daemon costs beyond the same call in process.

For each checkpoint it starts quillbax-infer on 127.0.0.1 serving it as an
embedder, then alternates, --rounds times: bench/encoders/encoders_bench
(LocalEmbedder::embed_batch in process) and bench/server/daemon_client (one
client, one connection) on the same texts and batch. Prints the median over
the rounds of each engine's per-call p50, their difference (the serving cost
of one call) and their ratio.

Checkpoints: "bench" is the gte-small-shaped snapshot that
tools/encoders/make_bench_models.py writes into --models (made when missing);
"test" is the tiny test embedder of tests/fixtures/encoders, whose forward
pass costs next to nothing, so that its difference is nearly all serving
cost; it has 64 positions, so it runs every call on the short texts.

With --against DAEMON (another build's quillbax-infer, an earlier commit's
say) that daemon is started beside this build's and driven in the same rounds,
right after it, so that both see the same load on a shared machine.

  python3 bench/server/overhead.py [--build build] [--models build/bench-models]
      [--rounds 5] [--seconds 2] [--only bench,test] [--calls short:1,medium:32]
      [--against OTHER/server/quillbax-infer]
"""
import argparse
import json
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tools" / "encoders"))
sys.path.insert(0, str(ROOT / "bench" / "encoders"))

from hub_layout import SERVING, free_port, lay_out  # noqa: E402

LENGTHS = {"short": (6, 10), "medium": (50, 70)}
WORDS = ("the of and to in is was for on are with as by at from his her they this that be have one "
         "river music festival north country city house water light night road garden market school "
         "village summer winter morning evening history story people family friend station bridge").split()


def sentences(n, words, seed):
    rnd = random.Random(seed)
    out = []
    for _ in range(n):
        s = " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(*words)))
        out.append(s[0].upper() + s[1:] + ".")
    return out


class Daemon:
    def __init__(self, exe, hub, repo):
        self.addr = f"127.0.0.1:{free_port()}"
        ready = threading.Event()
        self.proc = subprocess.Popen([str(exe), "--listen", self.addr, "--models-dir", str(hub),
                                      "--embed-model", repo, "--no-rerank"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                     env={"HF_HUB_OFFLINE": "1", "PATH": "/usr/bin:/bin"})

        def drain():  # the per-call lines must be read, or the daemon blocks on them
            for line in self.proc.stderr:
                if line.startswith(SERVING):
                    ready.set()
        threading.Thread(target=drain, daemon=True).start()
        start = time.monotonic()
        while not ready.wait(0.05):
            if self.proc.poll() is not None or time.monotonic() - start > 120:
                self.stop()
                sys.exit("daemon did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(2)
            self.proc.wait(60)


def run(argv):
    return json.loads(subprocess.run([str(a) for a in argv], check=True, capture_output=True,
                                     text=True).stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--models", default=None, help="bench snapshots (default: BUILD/bench-models)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--only", default="bench,test")
    ap.add_argument("--calls", default="short:1,medium:32", help="LENGTH:BATCH,...")
    ap.add_argument("--against", help="another quillbax-infer, driven in the same rounds")
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    bench = build / "bench" / "encoders" / "encoders_bench"
    client = build / "bench" / "server" / "daemon_client"
    daemon = build / "server" / "quillbax-infer"
    models = pathlib.Path(args.models).resolve() if args.models else build / "bench-models"

    snapshots = {}
    for name in args.only.split(","):
        if name == "bench":
            import make_bench_models
            snapshots[name] = make_bench_models.make(models, "gte-small")
        elif name == "test":
            snapshots[name] = ROOT / "tests" / "fixtures" / "encoders" / "embedder"
    calls = [(c.split(":")[0], int(c.split(":")[1])) for c in args.calls.split(",")]

    with tempfile.TemporaryDirectory(prefix="quillbax-overhead-") as tmp:
        work = pathlib.Path(tmp)
        files = {}
        for i, (length, words) in enumerate(LENGTHS.items()):
            files[length] = work / f"{length}.json"
            files[length].write_text(json.dumps(sentences(64, words, seed=i + 1)))
        print(f"median over {args.rounds} rounds of each engine's p50, at least {args.seconds:g} s each")
        print(f"{'checkpoint':<10} {'call':<11} {'in proc ms':>10} {'daemon ms':>10} {'extra ms':>9} "
              f"{'ratio':>6}" + (f" {'against ms':>10} {'extra ms':>9}" if args.against else ""), flush=True)
        for name, snapshot in snapshots.items():
            repo = f"bench/{name}"
            lay_out(work / "hub" / name, repo, snapshot)
            daemons = [Daemon(daemon, work / "hub" / name, repo)]
            try:
                if args.against:
                    daemons.append(Daemon(pathlib.Path(args.against).resolve(), work / "hub" / name, repo))
                for length, batch in calls:
                    if name == "test":
                        length = "short"
                    ours, served = [], [[] for _ in daemons]
                    for _ in range(args.rounds):
                        ours.append(run([bench, "embed", snapshot, files[length], batch, args.seconds])["p50_ms"])
                        for d, into in zip(daemons, served):
                            into.append(run([client, d.addr, "embed", files[length], batch, args.seconds, 1])["p50_ms"])
                    o = statistics.median(ours)
                    line = f"{name:<10} {length + ' x' + str(batch):<11} {o:>10.2f}"
                    for i, figures in enumerate(served):
                        s = statistics.median(figures)
                        line += f" {s:>10.2f} {s - o:>9.2f}" + (f" {s / o:>5.2f}x" if i == 0 else "")
                    line += f"   (in proc {', '.join(f'{x:.2f}' for x in ours)}"
                    for label, figures in zip(("daemon", "against"), served):
                        line += f"; {label} {', '.join(f'{x:.2f}' for x in figures)}"
                    print(line + ")", flush=True)
            finally:
                for d in daemons:
                    d.stop()


if __name__ == "__main__":
    main()
