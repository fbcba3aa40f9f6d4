"""What the benchmark scripts need to serve a snapshot through quillbax-infer:
the hub cache layout of a models folder, a free loopback port, and the line
the daemon prints once it serves. No third-party imports."""
import pathlib
import socket

SERVING = "quillbax-infer: serving quillbax.v1.InferenceService on "
COMMIT = "0" * 39 + "1"


def lay_out(hub: pathlib.Path, repo: str, snapshot: pathlib.Path):
    """Puts `snapshot` into the hub cache layout under `hub` as `repo` (symbolic links)."""
    base = hub / ("models--" + repo.replace("/", "--"))
    (base / "refs").mkdir(parents=True, exist_ok=True)
    (base / "refs" / "main").write_text(COMMIT)
    snap = base / "snapshots" / COMMIT
    snap.mkdir(parents=True, exist_ok=True)
    for f in ("config.json", "tokenizer.json", "model.safetensors"):
        link = snap / f
        if not link.exists():
            link.symlink_to(snapshot.resolve() / f)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
