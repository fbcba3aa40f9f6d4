#!/usr/bin/env python3
"""Load and soak test of the daemon: many concurrent gRPC clients (Debian's
python3-grpcio) mixing good and deliberately bad calls for a while.

  tests/load/soak.py [--seconds 600] [--clients 16] [--drain] [--max-request FRACTION]
                     [--embedder DIR --reranker DIR] [--daemon BIN --proto-py DIR]

The daemon is started on the test checkpoints (tests/fixtures/encoders), or
on the snapshot folders given with --embedder / --reranker (e.g. the
production-shaped ones tools/encoders/make_bench_models.py writes). Each
client runs on its own connection and picks, call after call:

  Embed of 1-64 texts, Rerank of 1-100 documents, GetCapabilities,
  a wrong model name, a request over the 4 MiB limit, a string that is not
  UTF-8 (raw bytes), an unknown method path, a deadline that expires while
  the call runs, a call the client cancels while it runs.

Checked:
  - every good answer against the answers to the same texts taken once,
    one text / pair at a time in batches, before the load starts (and, on the
    test checkpoints, those against the committed reference values);
  - every refusal's exact status code and message;
  - one log line per inference call that completed: the daemon's per-call
    lines, by method and n, are exactly the successful calls' plus at most
    one for each call abandoned by its client (its job runs on);
  - resident memory after warm-up does not grow: the largest resident size
    over the last half of the run is at most the largest over the first half
    (after warm-up) plus --rss-slack-mb (default 64 MiB);
  - with --drain: SIGINT in the middle of the load; every call that got an
    answer got all of it, every call the daemon logged was answered, no call
    ends in any status but OK or "not served" (UNAVAILABLE, or the client's
    deadline for a call sent after the interrupt), and the process exits 0.

Prints the figures (calls by kind, calls per second, memory) at the end and
exits non-zero on the first failed check.
"""
import argparse
import collections
import json
import math
import os
import random
import re
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SERVICE = "/quillbax.v1.InferenceService/"
LIMIT = 4194304
TOLERANCE = 1e-4
CALL_LINE = re.compile(r"^\[\d+\.\d{3}\] (embed|rerank) n=(\d+) (\d+ms|FAILED .*)\n$")

WORDS = ("the of and to in is was for on that with as by at from it an were are which this be or has had "
         "not first one their new after who they two but been more also other year can all time people city "
         "search engine document query text vector learning network machine model data river music system "
         "café naïve résumé Zürich 東京 데이터 🙂 ÅNGSTRÖM straße").split()


def parse():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=float, default=600.0, help="length of the load (default 600)")
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--warmup", type=float, default=None,
                    help="seconds before memory is watched (default: a tenth of the run, at most 30)")
    ap.add_argument("--rss-slack-mb", type=float, default=64.0)
    ap.add_argument("--no-memory-check", action="store_true",
                    help="report resident memory without checking it (sanitizer builds, whose allocators "
                         "hold freed memory back on purpose)")
    ap.add_argument("--drain", action="store_true", help="send SIGINT halfway through and check the drain")
    ap.add_argument("--max-request", type=float, default=None, metavar="FRACTION",
                    help="instead of the load, send one Embed of one-character texts filling FRACTION of "
                         "the 4 MiB limit (1 = exactly 4,194,304 bytes) and print its time and the "
                         "daemon's peak resident memory")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--daemon", default=os.environ.get("QUILLBAX_DAEMON", ""))
    ap.add_argument("--proto-py", default=os.environ.get("QUILLBAX_PROTO_PY", ""))
    ap.add_argument("--embedder", default=None, help="embedder snapshot folder")
    ap.add_argument("--reranker", default=None, help="cross-encoder snapshot folder")
    args = ap.parse_args()
    if not args.daemon or not args.proto_py:
        ap.error("--daemon and --proto-py (or QUILLBAX_DAEMON and QUILLBAX_PROTO_PY) are required")
    return args


ARGS = parse()
os.environ["QUILLBAX_DAEMON"] = ARGS.daemon
os.environ["QUILLBAX_PROTO_PY"] = ARGS.proto_py
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
from harness import EMBED_REPO, RERANK_REPO  # noqa: E402

import grpc  # noqa: E402
from quillbax.v1 import inference_pb2 as pb  # noqa: E402


class CheckFailed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise CheckFailed(what)


def close(got, want):
    return len(got) == len(want) and all(math.isclose(g, w, abs_tol=TOLERANCE) for g, w in zip(got, want))


def sentences(rnd, n, lo, hi):
    out = []
    for _ in range(n):
        out.append(" ".join(rnd.choice(WORDS) for _ in range(rnd.randint(lo, hi))))
    return out


class Client:
    def __init__(self, target):
        # Each client has its own connection.
        self.channel = grpc.insecure_channel(target, options=[("grpc.use_local_subchannel_pool", 1)])
        u = self.channel.unary_unary
        self.embed = u(SERVICE + "Embed", pb.EmbedRequest.SerializeToString, pb.EmbedResponse.FromString)
        self.rerank = u(SERVICE + "Rerank", pb.RerankRequest.SerializeToString, pb.RerankResponse.FromString)
        self.caps = u(SERVICE + "GetCapabilities", pb.GetCapabilitiesRequest.SerializeToString,
                      pb.GetCapabilitiesResponse.FromString)
        self.raw_embed = u(SERVICE + "Embed", None, pb.EmbedResponse.FromString)
        self.unknown = u(SERVICE + "Classify", None, None)

    def close(self):
        self.channel.close()


class Tally:
    """What the clients saw, shared by all of them."""

    def __init__(self):
        self.mu = threading.Lock()
        self.kinds = collections.Counter()
        self.statuses = collections.Counter()
        self.ok_lines = collections.Counter()        # (method, n) of answered inference calls
        self.abandoned_lines = collections.Counter() # (method, n) of calls their client gave up
        self.answered_after_interrupt = 0
        self.failures = []

    def add(self, kind, status, line=None, abandoned=None, after_interrupt=False):
        with self.mu:
            self.kinds[kind] += 1
            self.statuses[(kind, status)] += 1
            if line:
                self.ok_lines[line] += 1
                if after_interrupt:
                    self.answered_after_interrupt += 1
            if abandoned:
                self.abandoned_lines[abandoned] += 1

    def fail(self, what):
        with self.mu:
            self.failures.append(what)


class Load:
    def __init__(self, addr, texts, docs, queries, want_vec, want_score, caps):
        self.addr = addr
        self.texts, self.docs, self.queries = texts, docs, queries
        self.want_vec, self.want_score, self.caps_want = want_vec, want_score, caps
        self.tally = Tally()
        self.local = threading.local()
        self.stop = threading.Event()
        self.interrupted = threading.Event()  # set just before SIGINT is sent
        self.interrupt_time = None  # monotonic time of that moment
        # Over the limit by one text: refused by the library before the handler.
        self.oversize = b"\x0a\x01a" * (LIMIT // 3 + 1)
        self.slow = pb.EmbedRequest(texts=sentences(random.Random(7), 800, 8, 16))

    def run_client(self, seed, drain):
        rnd = random.Random(seed)
        client = Client(self.addr)
        kinds = ["embed"] * 30 + ["rerank"] * 25 + ["caps"] * 10 + ["wrong_model"] * 6 + ["oversize"] * 3 + \
            ["not_utf8"] * 6 + ["unknown_path"] * 6
        if not drain:
            # Abandoned calls leave a line or not, as the race goes: not in a drain,
            # where every line must match an answer.
            kinds += ["deadline"] * 7 + ["cancel"] * 7
        try:
            while not self.stop.is_set():
                kind = rnd.choice(kinds)
                try:
                    self.one(client, kind, rnd)
                except CheckFailed as e:
                    self.tally.fail("%s: %s" % (kind, e))
                    self.stop.set()
        finally:
            client.close()

    def refused(self, kind, err, code, details):
        """A refusal: the exact status, or 'not served' for a call that may have
        reached the server after the interrupt. A call sent well before it (on
        connections that were already open) has been taken up and must be
        answered in full."""
        if self.interrupted.is_set() and err.code() in (grpc.StatusCode.UNAVAILABLE,
                                                         grpc.StatusCode.DEADLINE_EXCEEDED):
            check(self.local.call_start > self.interrupt_time - 0.5,
                  "a call sent %.2f s before the interrupt ended %s %r" %
                  (self.interrupt_time - self.local.call_start, err.code(), err.details()))
            self.tally.add(kind, "not served")
            return
        check(err.code() == code and err.details() == details,
              "%s %r, want %s %r" % (err.code(), err.details(), code, details))
        self.tally.add(kind, code.name)

    def one(self, client, kind, rnd):
        timeout = 120.0
        self.local.call_start = time.monotonic()
        if kind == "embed":
            texts = [rnd.choice(self.texts) for _ in range(rnd.randint(1, 64))]
            after = self.interrupted.is_set()
            try:
                resp = client.embed(pb.EmbedRequest(texts=texts, model=rnd.choice(["", EMBED_REPO])), timeout=timeout)
            except grpc.RpcError as e:
                return self.refused(kind, e, grpc.StatusCode.OK, None)
            check(resp.model == EMBED_REPO and len(resp.embeddings) == len(texts), "embed answer shape")
            for t, v in zip(texts, resp.embeddings):
                check(close(list(v.values), self.want_vec[t]), "embedding of %r differs" % t)
            self.tally.add(kind, "OK", ("embed", len(texts)), after_interrupt=not after and self.interrupted.is_set())
        elif kind == "rerank":
            q = rnd.choice(self.queries)
            docs = [rnd.choice(self.docs) for _ in range(rnd.randint(1, 100))]
            after = self.interrupted.is_set()
            try:
                resp = client.rerank(pb.RerankRequest(query=q, documents=docs), timeout=timeout)
            except grpc.RpcError as e:
                return self.refused(kind, e, grpc.StatusCode.OK, None)
            check(resp.model == RERANK_REPO, "rerank model")
            check(close(list(resp.scores), [self.want_score[(q, d)] for d in docs]), "scores differ")
            self.tally.add(kind, "OK", ("rerank", len(docs)), after_interrupt=not after and self.interrupted.is_set())
        elif kind == "caps":
            try:
                resp = client.caps(pb.GetCapabilitiesRequest(), timeout=timeout)
            except grpc.RpcError as e:
                return self.refused(kind, e, grpc.StatusCode.OK, None)
            check(resp == self.caps_want, "capabilities %r" % resp)
            self.tally.add(kind, "OK")
        elif kind == "wrong_model":
            if rnd.random() < 0.5:
                name = EMBED_REPO.upper()
                call = lambda: client.embed(pb.EmbedRequest(texts=["x"], model=name), timeout=timeout)  # noqa: E731
                want = 'unknown embed model "%s" (serving "%s")' % (name, EMBED_REPO)
            else:
                name = RERANK_REPO + " "
                call = lambda: client.rerank(pb.RerankRequest(query="q", documents=["d"], model=name),  # noqa: E731
                                             timeout=timeout)
                want = 'unknown rerank model "%s" (serving "%s")' % (name, RERANK_REPO)
            try:
                call()
                check(False, "a wrong model name was served")
            except grpc.RpcError as e:
                self.refused(kind, e, grpc.StatusCode.INVALID_ARGUMENT, want)
        elif kind == "oversize":
            try:
                client.raw_embed(self.oversize, timeout=timeout)
                check(False, "an over-size request was served")
            except grpc.RpcError as e:
                self.refused(kind, e, grpc.StatusCode.RESOURCE_EXHAUSTED,
                             "Received message larger than max (%d vs. %d)" % (len(self.oversize), LIMIT))
        elif kind == "not_utf8":
            good = pb.EmbedRequest(texts=["fine"]).SerializeToString()
            try:
                client.raw_embed(good + b"\x0a\x02\xff\xfe", timeout=timeout)
                check(False, "a request with invalid UTF-8 was served")
            except grpc.RpcError as e:
                self.refused(kind, e, grpc.StatusCode.INTERNAL, "failed to decode Protobuf message: "
                             "EmbedRequest.texts: invalid string value: data is not UTF-8 encoded")
        elif kind == "unknown_path":
            try:
                client.unknown(b"\x0a\x01a", timeout=timeout)
                check(False, "an unknown path was served")
            except grpc.RpcError as e:
                self.refused(kind, e, grpc.StatusCode.UNIMPLEMENTED, "")
        elif kind == "deadline":
            try:
                client.embed(self.slow, timeout=rnd.uniform(0.005, 0.05))
                # Answered in time after all: a completed call with its line.
                self.tally.add(kind, "OK", ("embed", len(self.slow.texts)))
            except grpc.RpcError as e:
                # The client's own timer, or the server's when it fires first.
                got = (e.code(), e.details())
                check(got in ((grpc.StatusCode.DEADLINE_EXCEEDED, "Deadline Exceeded"),
                              (grpc.StatusCode.CANCELLED, "Timeout expired")), "deadline: %s %r" % got)
                self.tally.add(kind, e.code().name, abandoned=("embed", len(self.slow.texts)))
        elif kind == "cancel":
            fut = client.embed.future(self.slow, timeout=timeout)
            time.sleep(rnd.uniform(0.0, 0.03))
            if fut.cancel():
                self.tally.add(kind, "CANCELLED", abandoned=("embed", len(self.slow.texts)))
            else:
                try:
                    check(len(fut.result().embeddings) == len(self.slow.texts), "slow embed shape")
                    self.tally.add(kind, "OK", ("embed", len(self.slow.texts)))
                except grpc.RpcError as e:
                    check(False, "slow embed: %s %r" % (e.code(), e.details()))


def rss_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reference_answers(addr, texts, docs, queries):
    """The answers to every text and (query, document) pair, taken before
    the load, in plain batches on one connection."""
    client = Client(addr)
    try:
        want_vec = {}
        for i in range(0, len(texts), 32):
            batch = texts[i:i + 32]
            resp = client.embed(pb.EmbedRequest(texts=batch), timeout=harness.WAIT)
            for t, v in zip(batch, resp.embeddings):
                want_vec[t] = list(v.values)
        want_score = {}
        for q in queries:
            resp = client.rerank(pb.RerankRequest(query=q, documents=docs), timeout=harness.WAIT)
            for d, s in zip(docs, resp.scores):
                want_score[(q, d)] = s
        caps = client.caps(pb.GetCapabilitiesRequest(), timeout=harness.WAIT)
        lines = collections.Counter({("rerank", len(docs)): len(queries)})
        for i in range(0, len(texts), 32):
            lines[("embed", len(texts[i:i + 32]))] += 1
        return want_vec, want_score, caps, lines
    finally:
        client.close()


def max_request(addr, daemon, pid, fraction):
    """One Embed whose message is `fraction` of the limit, all one-character
    texts (three bytes each on the wire): the costliest request per byte."""
    size = int(LIMIT * fraction)
    n = size // 3
    body = b"\x0a\x01a" * (n - 1)
    last = size - len(body) - 2  # the last text takes up the remainder
    body += b"\x0a" + bytes([last]) + b"b" * last
    check(len(body) == size, "request size")
    before = rss_kib(pid, "VmHWM")
    channel = grpc.insecure_channel(addr, options=[("grpc.max_receive_message_length", -1)])
    call = channel.unary_unary(SERVICE + "Embed", None, None)
    start = time.monotonic()
    answer = call(body, timeout=3600)
    elapsed = time.monotonic() - start
    peak = rss_kib(pid, "VmHWM")
    channel.close()
    resp = pb.EmbedResponse.FromString(answer)
    check(len(resp.embeddings) == n, "one vector per text")
    print("max request: %d bytes, %d texts: %.1f s, answer %d bytes; daemon peak resident %.0f MiB "
          "(%.0f MiB before the call)" % (size, n, elapsed, len(answer), peak / 1024, before / 1024))
    daemon.interrupt()
    return 0 if daemon.wait_exit() == 0 else 1


def check_committed_reference(addr):
    """On the test checkpoints: the daemon's answers equal the committed
    reference values, so the answers taken before the load are right."""
    ref = harness.expected()
    r = ref["reranker"]
    client = Client(addr)
    try:
        resp = client.embed(pb.EmbedRequest(texts=ref["embedder"]["texts"]), timeout=harness.WAIT)
        for got, want in zip(resp.embeddings, ref["embedder"]["vectors"]):
            check(close(list(got.values), want), "embedder differs from the committed reference")
        resp = client.rerank(pb.RerankRequest(query=r["query"], documents=r["documents"]), timeout=harness.WAIT)
        check(close(list(resp.scores), r["scores"]), "reranker differs from the committed reference")
    finally:
        client.close()
    return collections.Counter({("embed", len(ref["embedder"]["texts"])): 1, ("rerank", len(r["documents"])): 1})


def main():
    rnd = random.Random(ARGS.seed)
    texts = sorted(set(sentences(rnd, 160, 1, 16) + ["", " ", "a", "Z"]))
    docs = sorted(set(sentences(rnd, 120, 3, 200)))
    queries = sentences(rnd, 6, 2, 8)
    fixtures = ARGS.embedder is None and ARGS.reranker is None
    repos = {EMBED_REPO: os.path.abspath(ARGS.embedder) if ARGS.embedder else "embedder",
             RERANK_REPO: os.path.abspath(ARGS.reranker) if ARGS.reranker else "reranker"}

    with tempfile.TemporaryDirectory() as tmp:
        models = harness.lay_out_models(os.path.join(tmp, "models"), repos)
        daemon, _, addr = harness.start_serving(
            lambda a: ["--listen", a, "--models-dir", models, "--embed-model", EMBED_REPO,
                       "--rerank-model", RERANK_REPO])
        pid = daemon.proc.pid
        try:
            if ARGS.max_request is not None:
                return max_request(addr, daemon, pid, ARGS.max_request)
            setup_lines = collections.Counter()
            if fixtures:
                setup_lines += check_committed_reference(addr)
            want_vec, want_score, caps, lines = reference_answers(addr, texts, docs, queries)
            setup_lines += lines
            load = Load(addr, texts, docs, queries, want_vec, want_score, caps)
            return drive(load, daemon, pid, setup_lines)
        finally:
            daemon.kill()


def drive(load, daemon, pid, setup_lines):
    seconds = ARGS.seconds
    warmup = ARGS.warmup if ARGS.warmup is not None else min(30.0, seconds / 10)
    clients = [threading.Thread(target=load.run_client, args=(ARGS.seed * 1000 + i, ARGS.drain))
               for i in range(ARGS.clients)]
    start = time.monotonic()
    for t in clients:
        t.start()
    samples = []  # (seconds since start, resident KiB)
    interrupt_at = start + seconds / 2 if ARGS.drain else None
    rc = None
    while time.monotonic() - start < seconds and not load.stop.is_set():
        time.sleep(0.5)
        now = time.monotonic()
        if interrupt_at is not None and now >= interrupt_at:
            load.interrupt_time = time.monotonic()
            load.interrupted.set()
            daemon.interrupt()
            interrupt_at = None
            try:
                rc = daemon.wait_exit(timeout=harness.WAIT * 5)
            except Exception:
                load.tally.fail("the daemon did not exit after SIGINT")
            break
        samples.append((now - start, rss_kib(pid)))
    elapsed = time.monotonic() - start
    load.stop.set()
    for t in clients:
        t.join(harness.WAIT * 3)
        if t.is_alive():
            load.tally.fail("a client is stuck")
    if ARGS.drain:
        if rc is None and not load.tally.failures:
            load.tally.fail("the load ended before the interrupt")
        return report(load, daemon, elapsed, samples, setup_lines, rc)
    peak = rss_kib(pid, "VmHWM")
    daemon.interrupt()
    rc = daemon.wait_exit()
    return report(load, daemon, elapsed, samples, setup_lines, rc, peak)


def report(load, daemon, elapsed, samples, setup_lines, rc, peak=None):
    t = load.tally
    failures = list(t.failures)
    if rc != 0:
        failures.append("exit status %r" % rc)
    lines = collections.Counter()
    for l in daemon.lines:
        m = CALL_LINE.match(l)
        if m:
            if not m.group(3).endswith("ms"):
                failures.append("failed call line: %r" % l)
            lines[(m.group(1), int(m.group(2)))] += 1
        elif not harness.OWN_LINE.match(l):
            failures.append("foreign line on standard error: %r" % l)
    # The calls that took the reference answers are not part of the load.
    logged = lines - setup_lines
    calls = sum(logged.values())
    missing = t.ok_lines - logged
    extra = logged - t.ok_lines
    if missing:
        failures.append("answered calls without a log line: %r" % dict(missing))
    if extra - t.abandoned_lines:
        failures.append("log lines of calls never answered: %r" % dict(extra - t.abandoned_lines))
    if ARGS.drain and t.answered_after_interrupt == 0 and not failures:
        failures.append("no call was in progress at the interrupt")

    total = sum(t.kinds.values())
    print("soak: %d clients, %.1f s, %d calls (%.1f/s), %d inference lines" %
          (ARGS.clients, elapsed, total, total / max(elapsed, 1e-9), calls))
    for (kind, status), n in sorted(t.statuses.items()):
        print("  %-13s %-20s %d" % (kind, status, n))
    if ARGS.drain:
        print("  answered after the interrupt: %d; exit status %r" % (t.answered_after_interrupt, rc))
    else:
        warmup = ARGS.warmup if ARGS.warmup is not None else min(30.0, ARGS.seconds / 10)
        watched = [s for s in samples if s[0] >= warmup]
        if len(watched) >= 4:
            half = len(watched) // 2
            first = max(r for _, r in watched[:half])
            last = max(r for _, r in watched[half:])
            print("  resident MiB: after warm-up %.1f, first half peak %.1f, second half peak %.1f, "
                  "process peak %.1f (bound: first half + %.0f)" %
                  (watched[0][1] / 1024, first / 1024, last / 1024, (peak or 0) / 1024, ARGS.rss_slack_mb))
            if last > first + ARGS.rss_slack_mb * 1024 and not ARGS.no_memory_check:
                failures.append("resident memory grew: %.1f MiB -> %.1f MiB" % (first / 1024, last / 1024))
        else:
            print("  run too short to watch memory after warm-up")
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
