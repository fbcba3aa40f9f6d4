#!/usr/bin/python3
"""Peak memory of the daemon answering the largest Embed request it takes.

Starts the daemon (--no-rerank) on a loopback port with one embedder
snapshot laid out in the hub cache layout, makes one small warm-up call,
notes the resident memory (VmRSS), resets the peak (VmHWM, through
/proc/PID/clear_refs), then sends one EmbedRequest of one-character texts
filling the daemon's 4 MiB request limit (about 1.4 million texts) and reads
the peak again once the answer has arrived. The answer is checked: one
unit-length vector per text, the served model name.

Prints one JSON object: texts, request and response bytes, seconds, the
resident memory after the warm-up, the peak during the request, and the
growth per text ((peak - warm) / texts).

Debian's python3 with python3-grpcio; the messages are written and read
by hand (no generated modules). It takes minutes of CPU with a
gte-small-shaped snapshot: run it niced.

  nice -n 10 /usr/bin/python3 bench/memory/big_request.py \\
      --daemon BUILD/server/quillbax-infer --snapshot DIR [--request-bytes 4194304]

DIR holds config.json, tokenizer.json and model.safetensors, e.g. a
snapshot written by tools/encoders/make_bench_models.py.
"""
import argparse
import json
import os
import pathlib
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import grpc

REPO = "bench-org/embedder"
COMMIT = "0123456789abcdef0123456789abcdef01234567"
EMBED = "/quillbax.v1.InferenceService/Embed"


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_varint(buf, at):
    n = shift = 0
    while True:
        b = buf[at]
        at += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return n, at


def request(texts):
    """EmbedRequest{texts}: field 1, length-delimited, per text."""
    return b"".join(b"\x0a" + varint(len(t)) + t for t in texts)


def status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return fields


def lay_out(root, snapshot):
    base = root / ("models--" + REPO.replace("/", "--"))
    snap = base / "snapshots" / COMMIT
    snap.mkdir(parents=True)
    (base / "refs").mkdir()
    (base / "refs" / "main").write_text(COMMIT)
    for name in ("config.json", "tokenizer.json", "model.safetensors"):
        os.symlink(snapshot.resolve() / name, snap / name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_answer(body, count):
    """One vector per text, each of unit length, then the model name."""
    dim = None
    at = 0
    for i in range(count):
        if body[at] != 0x0A:
            raise SystemExit("entry %d: unexpected key %#x" % (i, body[at]))
        inner, at = read_varint(body, at + 1)
        end = at + inner
        if i in (0, count // 2, count - 1):
            if body[at] != 0x0A:
                raise SystemExit("entry %d: no packed values" % i)
            n, at2 = read_varint(body, at + 1)
            values = struct.unpack("<%df" % (n // 4), body[at2:at2 + n])
            norm = sum(v * v for v in values) ** 0.5
            if abs(norm - 1.0) > 1e-4:
                raise SystemExit("entry %d: norm %f" % (i, norm))
            dim = n // 4
        at = end
    if body[at] != 0x12:
        raise SystemExit("no model field after the vectors")
    n, at = read_varint(body, at + 1)
    if body[at:at + n].decode() != REPO or at + n != len(body):
        raise SystemExit("unexpected model field")
    return dim


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--snapshot", required=True, type=pathlib.Path)
    ap.add_argument("--request-bytes", type=int, default=4 * 1024 * 1024)
    args = ap.parse_args()

    alphabet = [chr(c).encode() for c in range(ord("a"), ord("z") + 1)]
    count = args.request_bytes // 3  # "\x0a\x01" + one byte per text
    texts = [alphabet[i % len(alphabet)] for i in range(count)]
    body = request(texts)
    assert len(body) <= args.request_bytes

    with tempfile.TemporaryDirectory() as tmp:
        models = pathlib.Path(tmp) / "models"
        lay_out(models, args.snapshot)
        addr = "127.0.0.1:%d" % free_port()
        env = dict(os.environ, HF_HUB_OFFLINE="1")
        proc = subprocess.Popen([args.daemon, "--listen", addr, "--models-dir", str(models), "--embed-model", REPO,
                                 "--no-rerank"], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        lines = []

        def read():
            for raw in iter(proc.stderr.readline, b""):
                lines.append(raw.decode("utf-8", "replace"))

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            channel = grpc.insecure_channel(addr, options=[("grpc.max_receive_message_length", -1),
                                                           ("grpc.max_send_message_length", -1)])
            grpc.channel_ready_future(channel).result(timeout=300)
            embed = channel.unary_unary(EMBED, request_serializer=lambda b: b, response_deserializer=lambda b: b)
            embed(request([b"warm up"]), timeout=300)
            warm = status(proc.pid)["VmRSS"]
            with open("/proc/%d/clear_refs" % proc.pid, "w") as f:
                f.write("5")  # resets VmHWM to the current resident size
            start = time.monotonic()
            answer = embed(body, timeout=3600)
            seconds = time.monotonic() - start
            peak = status(proc.pid)["VmHWM"]
            dim = check_answer(answer, count)
            print(json.dumps({
                "texts": count, "dim": dim, "request_bytes": len(body), "response_bytes": len(answer),
                "seconds": round(seconds, 1), "rss_after_warm_up": warm, "peak_during_request": peak,
                "growth_per_text": round((peak - warm) / count, 1),
                "log": [l.strip() for l in lines if " embed n=" in l],
            }, indent=1))
        finally:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    sys.exit(main())
