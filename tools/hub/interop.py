#!/usr/bin/env python3
"""Cache interoperability between quillbax-infer's snapshot store and the
hub's own Python client (PyPI huggingface_hub), both pointed at the fake hub
of hub/test/fake_hub.py through HF_ENDPOINT.

  A. huggingface_hub downloads the three model files into a cache; the hub
     then goes away and quillbax's download_model (via the snapshot_fetch
     test helper, with HF_HUB_OFFLINE=1) must resolve that cache.
  B. quillbax's download_model fills a cache; huggingface_hub's
     try_to_load_from_cache (and hf_hub_download with local_files_only)
     must find every file in it, with the right content.
  C. The two caches must have the same layout (lock files and
     huggingface_hub's CACHEDIR.TAG aside) and identical ref files.

Usage: tools/hub/interop.py BUILD_DIR        (default: build-hub)
Prints one line per check and exits 0 when all pass.
"""
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build-hub").resolve()
FETCH = BUILD / "inference" / "snapshot" / "snapshot_fetch"
FAKE_HUB = ROOT / "hub" / "test" / "fake_hub.py"
REPO = "org/name"
COMMIT = "0123456789abcdef0123456789abcdef01234567"
FILES = ["config.json", "tokenizer.json", "model.safetensors"]

failures = 0


def check(ok, what):
    global failures
    print(("PASS " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures += 1


def start_hub(work):
    proc = subprocess.Popen([sys.executable, str(FAKE_HUB), str(work / "hub.json"), str(work / "hub.log")],
                            stdout=subprocess.PIPE, text=True)
    ready = proc.stdout.readline().split()
    assert ready and ready[0] == "READY", ready
    return proc, "http://127.0.0.1:%s" % ready[1]


def layout(cache):
    out = []
    for p in sorted(Path(cache).rglob("*")):
        rel = p.relative_to(cache).as_posix()
        # huggingface_hub also keeps its locks in .locks/ and tags the cache
        # root with CACHEDIR.TAG for backup tools; neither is part of the
        # layout either side reads.
        if rel.startswith(".locks") or rel.endswith(".lock") or "/.no_exist" in rel or rel == "CACHEDIR.TAG":
            continue
        out.append(rel + (" -> " + os.readlink(p) if p.is_symlink() else ""))
    return out


def run_fetch(cache, env):
    r = subprocess.run([str(FETCH), str(cache), REPO], env=env, capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout.strip()


def main():
    assert FETCH.exists(), "build snapshot_fetch first: ninja -C %s snapshot_fetch" % BUILD
    work = Path(tempfile.mkdtemp(prefix="quillbax-interop-"))
    rng = random.Random(5)
    contents = {
        "config.json": b'{"model_type": "bert", "hidden_size": 8}\n',
        "tokenizer.json": b'{"version": "1.0", "model": {"type": "WordPiece"}}\n',
        "model.safetensors": bytes(rng.getrandbits(8) for _ in range(250000)),
    }
    files = {}
    for name, data in contents.items():
        (work / name).write_bytes(data)
        files[name] = {"path": str(work / name), "lfs": name == "model.safetensors"}
    (work / "hub.json").write_text(json.dumps(
        {"repos": {REPO: {"commit": COMMIT, "files": files}}, "max_seconds": 300}))

    env = dict(os.environ)
    env["HF_HOME"] = str(work / "hf-home")      # no real token is read or sent
    env.pop("HF_TOKEN", None)
    env["HF_HUB_DISABLE_TELEMETRY"] = "1"
    env["HF_HUB_DISABLE_XET"] = "1"

    hub, endpoint = start_hub(work)
    env["HF_ENDPOINT"] = endpoint
    os.environ.update({k: env[k] for k in ("HF_HOME", "HF_ENDPOINT", "HF_HUB_DISABLE_TELEMETRY",
                                            "HF_HUB_DISABLE_XET")})
    import huggingface_hub  # reads HF_ENDPOINT at import
    from huggingface_hub import hf_hub_download, try_to_load_from_cache
    print("huggingface_hub", huggingface_hub.__version__)
    try:
        # A: theirs writes, ours reads offline.
        cache_a = work / "cache-a"
        for name in FILES:
            p = hf_hub_download(REPO, name, cache_dir=cache_a)
            check(Path(p).read_bytes() == contents[name], "A: huggingface_hub downloaded %s" % name)
        # B: ours writes (hub still up).
        cache_b = work / "cache-b"
        rc, out = run_fetch(cache_b, env)
        check(rc == 0 and out == str(cache_b / "models--org--name" / "snapshots" / COMMIT),
              "B: quillbax download_model -> %s" % out)
    finally:
        hub.terminate()
        hub.wait()

    off = dict(env, HF_HUB_OFFLINE="1", HF_ENDPOINT="http://127.0.0.1:9")
    rc, out = run_fetch(cache_a, off)
    check(rc == 0 and out == str(cache_a / "models--org--name" / "snapshots" / COMMIT),
          "A: quillbax resolves the huggingface_hub cache offline -> %s" % out)

    for name in FILES:
        p = try_to_load_from_cache(REPO, name, cache_dir=cache_b)
        check(isinstance(p, str) and Path(p).read_bytes() == contents[name]
              and Path(p).parent.name == COMMIT,
              "B: try_to_load_from_cache finds %s -> %s" % (name, p))
        q = hf_hub_download(REPO, name, cache_dir=cache_b, local_files_only=True)
        check(q == p, "B: hf_hub_download(local_files_only) finds %s" % name)

    la, lb = layout(cache_a), layout(cache_b)
    check(la == lb, "C: same layout (lock files and CACHEDIR.TAG aside)")
    ref_a = (cache_a / "models--org--name" / "refs" / "main").read_bytes()
    ref_b = (cache_b / "models--org--name" / "refs" / "main").read_bytes()
    check(ref_a == ref_b == COMMIT.encode(), "C: identical refs/main (%r)" % ref_b)
    if la != lb:
        print("  huggingface_hub:", *la, sep="\n    ")
        print("  quillbax:", *lb, sep="\n    ")
    else:
        print(*("    " + line for line in lb), sep="\n")
    shutil.rmtree(work, ignore_errors=True)
    print("interop: %s" % ("all checks passed" if failures == 0 else "%d check(s) failed" % failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
