"""Boot sequence and serving lifecycle of the real binary: the lines on
standard error, in order, and the exit statuses."""

import os
import shutil
import signal
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Daemon, EMBED_REPO, RERANK_REPO  # noqa: E402

import grpc  # noqa: E402
from quillbax.v1 import inference_pb2 as pb  # noqa: E402

READY_EMBED = "quillbax-infer: embedder '%s' ready (dim 32)\n" % EMBED_REPO
READY_RERANK = "quillbax-infer: reranker '%s' ready\n" % RERANK_REPO
SHUTDOWN = "quillbax-infer: shutdown signal received\n"


def serving(addr):
    return "quillbax-infer: serving quillbax.v1.InferenceService on %s\n" % addr


def capabilities(target):
    with grpc.insecure_channel(target) as ch:
        call = ch.unary_unary("/quillbax.v1.InferenceService/GetCapabilities",
                              request_serializer=pb.GetCapabilitiesRequest.SerializeToString,
                              response_deserializer=pb.GetCapabilitiesResponse.FromString)
        return call(pb.GetCapabilitiesRequest(), timeout=harness.WAIT)


class Boot(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.models = os.path.join(self.tmp.name, "models")
        os.makedirs(self.models)
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.kill()
        self.tmp.cleanup()

    def start(self, args, env=None):
        d = Daemon(args, env)
        self.daemons.append(d)
        return d

    def lay_out(self, repos):
        harness.lay_out_models(self.models, repos)

    def broken_fixture(self, base, config_text):
        """A copy of a fixture whose config.json is replaced."""
        d = os.path.join(self.tmp.name, "broken-" + base)
        shutil.copytree(os.path.join(harness.FIXTURES, base), d)
        with open(os.path.join(d, "config.json"), "w") as f:
            f.write(config_text)
        return d

    def serve_then_interrupt(self, extra_args, expected_ready, host="127.0.0.1"):
        d, port, addr = harness.start_serving(
            lambda a: ["--listen", a, "--models-dir", self.models] + extra_args, host=host)
        self.daemons.append(d)
        caps = capabilities(addr if ":" not in host else "ipv6:" + addr)
        d.interrupt()
        self.assertEqual(d.wait_exit(), 0)
        self.assertEqual(d.lines, expected_ready + [serving(addr), SHUTDOWN])
        return caps

    def test_both_models_ready_in_order_then_serving(self):
        self.lay_out({EMBED_REPO: "embedder", RERANK_REPO: "reranker"})
        caps = self.serve_then_interrupt(["--embed-model", EMBED_REPO, "--rerank-model", RERANK_REPO],
                                         [READY_EMBED, READY_RERANK])
        self.assertEqual(list(caps.models), [EMBED_REPO, RERANK_REPO])

    def test_no_embed_serves_the_cross_encoder_only(self):
        self.lay_out({RERANK_REPO: "reranker"})
        caps = self.serve_then_interrupt(["--no-embed", "--rerank-model", RERANK_REPO], [READY_RERANK])
        self.assertFalse(caps.embed_enabled)
        self.assertEqual(caps.embedding_dim, 0)
        self.assertEqual(list(caps.models), [RERANK_REPO])

    def test_no_rerank_serves_the_embedder_only(self):
        self.lay_out({EMBED_REPO: "embedder"})
        caps = self.serve_then_interrupt(["--embed-model", EMBED_REPO, "--no-rerank"], [READY_EMBED])
        self.assertFalse(caps.rerank_enabled)
        self.assertEqual(list(caps.models), [EMBED_REPO])

    def test_ipv6_loopback_listen_address(self):
        self.lay_out({EMBED_REPO: "embedder"})
        caps = self.serve_then_interrupt(["--embed-model", EMBED_REPO, "--no-rerank"], [READY_EMBED],
                                         host="::1")
        self.assertEqual(caps.embedding_dim, 32)

    def test_unresolvable_embedder_stops_before_the_cross_encoder(self):
        self.lay_out({RERANK_REPO: "reranker"})
        for env_extra in ({"HF_HUB_OFFLINE": "1"}, {"HF_HUB_OFFLINE": "0"}):
            env = harness.offline_env(env_extra)  # HF_ENDPOINT points at a closed loopback port
            d = self.start(["--listen", "127.0.0.1:%d" % harness.free_port(), "--models-dir", self.models,
                            "--embed-model", "test-org/missing", "--rerank-model", RERANK_REPO], env)
            self.assertEqual(d.wait_exit(), 1)
            self.assertEqual(len(d.lines), 1, d.lines)
            self.assertTrue(d.lines[0].startswith("quillbax-infer: resolving 'test-org/missing': "), d.lines)
            self.assertTrue(d.lines[0].endswith("\n"))

    def test_unresolvable_cross_encoder_after_the_embedder(self):
        self.lay_out({EMBED_REPO: "embedder"})
        d = self.start(["--listen", "127.0.0.1:%d" % harness.free_port(), "--models-dir", self.models,
                        "--embed-model", EMBED_REPO, "--rerank-model", "test-org/missing"])
        self.assertEqual(d.wait_exit(), 1)
        self.assertEqual(len(d.lines), 2, d.lines)
        self.assertEqual(d.lines[0], READY_EMBED)
        self.assertTrue(d.lines[1].startswith("quillbax-infer: resolving 'test-org/missing': "), d.lines)

    def test_models_that_fail_to_load(self):
        self.lay_out({EMBED_REPO: "embedder",
                      "test-org/broken-embedder": self.broken_fixture("embedder", "{"),
                      "test-org/broken-reranker": self.broken_fixture("reranker", "{")})
        cases = [
            (["--embed-model", EMBED_REPO, "--rerank-model", "test-org/broken-reranker"],
             [READY_EMBED], "quillbax-infer: loading reranker 'test-org/broken-reranker': "),
            (["--embed-model", "test-org/broken-embedder", "--rerank-model", RERANK_REPO],
             [], "quillbax-infer: loading embedder 'test-org/broken-embedder': "),
        ]
        for args, before, failure in cases:
            d = self.start(["--listen", "127.0.0.1:%d" % harness.free_port(), "--models-dir", self.models] + args)
            self.assertEqual(d.wait_exit(), 1)
            self.assertEqual(d.lines[:-1], before)
            self.assertTrue(d.lines[-1].startswith(failure), d.lines)

    def test_port_in_use(self):
        self.lay_out({EMBED_REPO: "embedder"})
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            addr = "127.0.0.1:%d" % taken.getsockname()[1]
            d = self.start(["--listen", addr, "--models-dir", self.models, "--embed-model", EMBED_REPO, "--no-rerank"])
            self.assertEqual(d.wait_exit(), 1)
        self.assertEqual(d.lines, [READY_EMBED, serving(addr), "quillbax-infer: serve failed: transport error\n"])

    def test_command_line_error(self):
        d = self.start(["--no-embed", "--no-rerank"])
        self.assertEqual(d.wait_exit(), 2)
        self.assertEqual(d.lines, ["quillbax-infer: nothing to serve: --no-embed and --no-rerank together leave no model\n"])

    def test_sigterm_while_serving_ends_at_once(self):
        self.lay_out({EMBED_REPO: "embedder"})
        d, port, _ = harness.start_serving(
            lambda a: ["--listen", a, "--models-dir", self.models, "--embed-model", EMBED_REPO, "--no-rerank"])
        self.daemons.append(d)
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), -signal.SIGTERM)
        self.assertEqual(d.lines, [READY_EMBED, serving("127.0.0.1:%d" % port)])

    def test_interrupt_during_a_download_ends_the_process_by_the_signal(self):
        # A hub that accepts the connection and never answers: the daemon is
        # then provably inside boot, blocked in its download.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as hub:
            hub.bind(("127.0.0.1", 0))
            hub.listen(4)
            hub.settimeout(harness.WAIT)
            env = harness.offline_env({"HF_HUB_OFFLINE": "0",
                                       "HF_ENDPOINT": "http://127.0.0.1:%d" % hub.getsockname()[1]})
            d = self.start(["--listen", "127.0.0.1:%d" % harness.free_port(), "--models-dir", self.models,
                            "--embed-model", "test-org/remote"], env)
            conn, _ = hub.accept()
            with conn:
                d.interrupt()
                self.assertEqual(d.wait_exit(), -signal.SIGINT)
        self.assertEqual(d.lines, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
