"""Downloads through the daemon from the fake hub (hub/test/fake_hub.py) when
things go wrong: the daemon killed in the middle of the weights, a second
daemon started on the same models directory during a download, a damaged
cache. Each case ends with the daemon serving from a cache whose weights are
byte for byte the hub's."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Daemon, EMBED_REPO  # noqa: E402

FAKE_HUB = os.path.join(harness.HERE, "..", "..", "hub", "test", "fake_hub.py")
WEIGHTS = os.path.join(harness.FIXTURES, "embedder", "model.safetensors")
READY = "quillbax-infer: embedder '%s' ready (dim 32)\n" % EMBED_REPO
# Slow enough that the weights (about 200 KB) take a few seconds.
THROTTLE = {"chunk": 4096, "sleep": 0.05}


def sha256(path):
    import hashlib
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class FakeHub:
    def __init__(self, workdir, throttle=None):
        cfg = {"repos": {EMBED_REPO: {"commit": harness.COMMIT, "files": {
            name: {"path": os.path.join(harness.FIXTURES, "embedder", name)}
            for name in ("config.json", "tokenizer.json")}}}, "max_seconds": 300}
        cfg["repos"][EMBED_REPO]["files"]["model.safetensors"] = {"path": WEIGHTS, "lfs": True}
        if throttle:
            cfg["throttle"] = throttle
        self.log_path = os.path.join(workdir, "hub-%d.log" % time.monotonic_ns())
        cfg_path = self.log_path + ".json"
        with open(cfg_path, "w") as f:
            json.dump(cfg, f)
        self.proc = subprocess.Popen(["/usr/bin/python3", "-I", "-S", FAKE_HUB, cfg_path, self.log_path],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        words = self.proc.stdout.readline().decode().split()
        if not words or words[0] != "READY":
            self.stop()
            raise RuntimeError("fake hub did not start")
        self.endpoint = "http://127.0.0.1:%s" % words[1]

    def content_requests(self):
        """Ranges of the storage requests for the weights, the one-byte probes left out."""
        out = []
        if os.path.exists(self.log_path):
            with open(self.log_path) as f:
                for line in f:
                    e = json.loads(line)
                    if e["server"] == "storage" and e["range"] != "bytes=0-0":
                        out.append(e["range"])
        return out

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def wait_for(cond, what, timeout=harness.WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.02)
    raise TimeoutError(what)


class Downloads(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.models = os.path.join(self.tmp.name, "models")
        os.makedirs(self.models)
        self.blobs = os.path.join(self.models, "models--" + EMBED_REPO.replace("/", "--"), "blobs")
        self.blob = os.path.join(self.blobs, sha256(WEIGHTS))
        self.part = self.blob + ".part"
        self.hubs, self.daemons = [], []

    def tearDown(self):
        for d in self.daemons:
            d.kill()
        for h in self.hubs:
            h.stop()
        self.tmp.cleanup()

    def hub(self, throttle=None):
        h = FakeHub(self.tmp.name, throttle)
        self.hubs.append(h)
        return h

    def daemon(self, hub):
        env = harness.offline_env({"HF_HUB_OFFLINE": "0", "HF_ENDPOINT": hub.endpoint,
                                   "HF_HOME": os.path.join(self.tmp.name, "hf-home")})
        port = harness.free_port()
        d = Daemon(["--listen", "127.0.0.1:%d" % port, "--models-dir", self.models,
                    "--no-rerank", "--embed-model", EMBED_REPO], env)
        d.port = port
        self.daemons.append(d)
        return d

    def assertServesTheHubsWeights(self, d):
        self.assertEqual(d.wait_line("quillbax-infer: "), READY)
        d.wait_line("quillbax-infer: serving ")
        harness.wait_listening("127.0.0.1", d.port, daemon=d)
        with open(self.blob, "rb") as got, open(WEIGHTS, "rb") as want:
            self.assertTrue(got.read() == want.read(), "the cached weights differ from the hub's")
        self.assertFalse(os.path.exists(self.part))

    def part_size(self):
        return os.path.getsize(self.part) if os.path.exists(self.part) else 0

    def test_killed_in_the_middle_of_the_weights_resumes_from_the_part(self):
        hub = self.hub(THROTTLE)
        d = self.daemon(hub)
        wait_for(lambda: self.part_size() >= 40000, "the weights never started to arrive")
        d.proc.kill()
        d.wait_exit()
        have = self.part_size()
        self.assertFalse(os.path.exists(self.blob))
        self.assertLess(have, os.path.getsize(WEIGHTS))

        again = self.daemon(hub)
        self.assertServesTheHubsWeights(again)
        # One request from the start, then one from where the part ended.
        self.assertEqual(hub.content_requests(), [None, "bytes=%d-" % have])

    def test_a_second_daemon_waits_for_the_download_and_uses_it(self):
        hub = self.hub(THROTTLE)
        first = self.daemon(hub)
        wait_for(lambda: self.part_size() > 0, "the weights never started to arrive")
        second = self.daemon(hub)

        def second_waits_on_a_lock():
            with open("/proc/locks") as f:
                return any(l.split()[1] == "->" and l.split()[5] == str(second.proc.pid) for l in f)
        wait_for(second_waits_on_a_lock, "the second daemon never waited on the blob lock")
        self.assertLess(self.part_size(), os.path.getsize(WEIGHTS))

        self.assertServesTheHubsWeights(first)
        self.assertServesTheHubsWeights(second)
        # The weights were downloaded once.
        self.assertEqual(hub.content_requests(), [None])

    def test_a_damaged_cache_is_fetched_again(self):
        hub = self.hub()
        d = self.daemon(hub)
        self.assertServesTheHubsWeights(d)
        d.interrupt()
        self.assertEqual(d.wait_exit(), 0)
        snapshot_entry = os.path.join(os.path.dirname(self.blobs), "snapshots", harness.COMMIT,
                                      "model.safetensors")
        with open(WEIGHTS, "rb") as f:
            weights = f.read()
        cases = [
            ("blob shorter than announced", self.blob, weights[:1000], "blob"),
            ("blob longer than announced", self.blob, weights + b"junk", "blob"),
            ("part longer than announced", self.part, weights + b"junk", "part"),
        ]
        for name, path, content, kind in cases:
            with self.subTest(name):
                # The snapshot lacks the weights: the daemon asks the hub again.
                os.remove(snapshot_entry)
                if kind == "part":
                    os.remove(self.blob)
                with open(path, "wb") as f:
                    f.write(content)
                before = len(hub.content_requests())
                d = self.daemon(hub)
                self.assertServesTheHubsWeights(d)
                self.assertEqual(hub.content_requests()[before:], [None])
                self.assertTrue(os.path.islink(snapshot_entry))
                d.interrupt()
                self.assertEqual(d.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
