"""Shared pieces of the end-to-end tests: a models directory in the hub
cache layout built from the test checkpoints, free loopback ports, and the
daemon run as a child process whose standard error is collected line by
line."""

import json
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DAEMON = os.environ.get("QUILLBAX_DAEMON", "")
FIXTURES = os.environ.get("QUILLBAX_FIXTURES", os.path.join(HERE, "..", "fixtures", "encoders"))
PROTO_PY = os.environ.get("QUILLBAX_PROTO_PY", "")
if PROTO_PY:
    sys.path.insert(0, PROTO_PY)

EMBED_REPO = "test-org/tiny-embedder"
RERANK_REPO = "test-org/tiny-reranker"
COMMIT = "0123456789abcdef0123456789abcdef01234567"
OWN_LINE = re.compile(r"^(quillbax-infer: .*|\[\d+\.\d{3}\] (embed|rerank) n=\d+ .*)\n$")
# Upper bound on any single wait; tests never assert on durations.
WAIT = 60.0


def expected():
    with open(os.path.join(FIXTURES, "expected.json")) as f:
        return json.load(f)


def lay_out_models(root, repos):
    """Writes models--org--name/refs/main and snapshots/<commit>/ with the
    three files linked from a fixture directory, for each repo -> fixture."""
    for repo, fixture in repos.items():
        base = os.path.join(root, "models--" + repo.replace("/", "--"))
        snap = os.path.join(base, "snapshots", COMMIT)
        os.makedirs(snap, exist_ok=True)
        os.makedirs(os.path.join(base, "refs"), exist_ok=True)
        with open(os.path.join(base, "refs", "main"), "w") as f:
            f.write(COMMIT)
        for name in ("config.json", "tokenizer.json", "model.safetensors"):
            src = fixture if os.path.isabs(fixture) else os.path.join(FIXTURES, fixture)
            os.symlink(os.path.join(src, name), os.path.join(snap, name))
    return root


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def offline_env(extra=None):
    env = dict(os.environ)
    env["HF_HUB_OFFLINE"] = "1"
    # Any fetch that slipped through would go to a closed loopback port.
    env["HF_ENDPOINT"] = "http://127.0.0.1:%d" % free_port()
    env.pop("QUILLBAX_EMBEDDER_CPU", None)
    if extra:
        env.update(extra)
    return env


class Daemon:
    """The daemon as a child process. Standard error is read by a thread
    into a queue of lines; `lines` keeps all of them."""

    def __init__(self, args, env=None):
        self.proc = subprocess.Popen(
            [DAEMON] + list(args),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env if env is not None else offline_env(),
        )
        self.lines = []
        self._q = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in iter(self.proc.stderr.readline, b""):
            line = raw.decode("utf-8", "replace")
            self.lines.append(line)
            self._q.put(line)
        self._q.put(None)

    def next_line(self, timeout=WAIT):
        line = self._q.get(timeout=timeout)
        if line is None:
            raise EOFError("standard error closed")
        return line

    def wait_line(self, prefix, timeout=WAIT):
        """Skips lines until one starts with `prefix`; answers it."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.next_line(max(0.1, deadline - time.monotonic()))
            if line.startswith(prefix):
                return line

    def wait_exit(self, timeout=WAIT):
        rc = self.proc.wait(timeout=timeout)
        self._reader.join(timeout)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.wait_exit(10)
        except Exception:
            pass


def wait_listening(host, port, timeout=WAIT, daemon=None):
    """Waits until the daemon listens (the serving line comes before the
    bind). With `daemon`, the listener must be that process's own (ss
    names its owner), so that a port taken meanwhile by another program
    is never mistaken for it; raises PortTaken if the daemon failed to bind."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if daemon is not None:
            if daemon.proc.poll() is not None:
                if any(l.startswith("quillbax-infer: serve failed: ") for l in daemon.lines):
                    raise PortTaken(port)
                raise RuntimeError("daemon exited: %r" % daemon.lines)
            out = subprocess.run(["ss", "-tlnpH", "( sport = :%d )" % port],
                                 capture_output=True, text=True).stdout
            if "pid=%d," % daemon.proc.pid in out:
                return
            time.sleep(0.02)
            continue
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        with socket.socket(family, socket.SOCK_STREAM) as s:
            try:
                s.connect((host, port))
                return
            except OSError:
                time.sleep(0.02)
    raise TimeoutError("daemon never listened on %s:%d" % (host, port))


class PortTaken(Exception):
    pass


def start_serving(make_args, env=None, host="127.0.0.1", tries=3):
    """Starts the daemon on a free port; `make_args(addr)` gives its
    arguments. Should another program take the port between the pick and
    the bind, starts again on another. Answers (daemon, port, addr)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    for attempt in range(tries):
        port = free_port(family, host)
        addr = ("[%s]:%d" if family == socket.AF_INET6 else "%s:%d") % (host, port)
        daemon = Daemon(make_args(addr), env)
        try:
            daemon.wait_line("quillbax-infer: serving ")
            wait_listening(host, port, daemon=daemon)
            return daemon, port, addr
        except PortTaken:
            daemon.kill()
            if attempt == tries - 1:
                raise
        except Exception:
            daemon.kill()
            raise


class ServingTestCase(unittest.TestCase):
    """Starts one daemon with both test models for the whole class."""

    daemon_args = []
    embed_repo, rerank_repo = EMBED_REPO, RERANK_REPO
    repos = {EMBED_REPO: "embedder", RERANK_REPO: "reranker"}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        models = lay_out_models(os.path.join(cls.tmp.name, "models"), cls.repos)
        cls.daemon, cls.port, cls.addr = start_serving(
            lambda addr: ["--listen", addr, "--models-dir", models,
                          "--embed-model", cls.embed_repo, "--rerank-model", cls.rerank_repo] + cls.daemon_args)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.interrupt()
        try:
            rc = cls.daemon.wait_exit()
        finally:
            cls.daemon.kill()
            cls.tmp.cleanup()
        assert rc == 0, "daemon exited with %r" % rc
        # Nothing but the daemon's own lines reached standard error: the
        # gRPC library's diagnostics are silenced.
        for line in cls.daemon.lines:
            assert OWN_LINE.match(line), "foreign line on standard error: %r" % line

    def call_lines(self, count, timeout=WAIT):
        """The next `count` per-call lines on standard error."""
        return [self.daemon.next_line(timeout) for _ in range(count)]
