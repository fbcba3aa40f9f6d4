"""Graceful stop on SIGINT: calls in progress are answered, connections
opened after the interrupt are never served, a second interrupt changes
nothing, and the process exits with status 0."""

import os
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import EMBED_REPO, RERANK_REPO  # noqa: E402
from h2probe import Connection, frame  # noqa: E402

from quillbax.v1 import inference_pb2 as pb  # noqa: E402

EMBED = "/quillbax.v1.InferenceService/Embed"
SHUTDOWN = "quillbax-infer: shutdown signal received\n"
SLOW_TEXT = "search engine rank document query score model text embed token vector machine learning " * 4


class Shutdown(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        models = harness.lay_out_models(os.path.join(self.tmp.name, "models"),
                                        {EMBED_REPO: "embedder", RERANK_REPO: "reranker"})
        self.daemon, self.port, _ = harness.start_serving(
            lambda addr: ["--listen", addr, "--models-dir", models,
                          "--embed-model", EMBED_REPO, "--rerank-model", RERANK_REPO])

    def tearDown(self):
        self.daemon.kill()
        self.tmp.cleanup()

    def test_idle_server_stops_on_interrupt(self):
        self.daemon.interrupt()
        self.assertEqual(self.daemon.wait_exit(), 0)
        self.assertEqual(self.daemon.lines[-1], SHUTDOWN)

    def test_a_call_in_progress_is_answered_before_the_process_exits(self):
        conn = Connection("127.0.0.1", self.port)
        body = frame(pb.EmbedRequest(texts=["a", "b"]).SerializeToString())
        # Half of the message is sent, and a ping round trip proves that the
        # server has taken the call up: it is in progress when the interrupt comes.
        sid = conn.start(EMBED)
        conn.send(sid, body[:4])
        conn.ping()
        self.daemon.interrupt()
        self.assertEqual(self.daemon.next_line(), SHUTDOWN)
        # A second interrupt during the drain changes nothing.
        self.daemon.interrupt()
        # A connection opened now is never served.
        late = Connection("127.0.0.1", self.port)
        late_sid = late.start(EMBED)
        late.send(late_sid, body, end=True)
        # The call in progress completes and is answered in full.
        conn.send(sid, body[4:], end=True)
        ans = conn.wait(sid)
        self.assertEqual(ans.header("grpc-status"), "0")
        resp = pb.EmbedResponse.FromString(ans.messages()[0][1])
        self.assertEqual(len(resp.embeddings), 2)
        self.assertRegex(self.daemon.next_line(), r"^\[\d+\.\d{3}\] embed n=2 \d+ms\n$")
        conn.close()
        self.assertEqual(self.daemon.wait_exit(), 0)
        # The late connection saw no answer before the listener closed.
        with self.assertRaises((EOFError, ConnectionError, OSError)):
            late.wait(late_sid)
        self.assertEqual(late.answers[late_sid].headers, [])
        late.close()
        # One shutdown line, then only the drained call's line.
        lines = self.daemon.lines
        self.assertEqual(lines.count(SHUTDOWN), 1)
        self.assertEqual(len(lines) - lines.index(SHUTDOWN), 2, lines)

    def test_a_slow_call_in_progress_is_answered(self):
        conn = Connection("127.0.0.1", self.port)
        n = 6000  # most of a second of work: still running when the interrupt comes
        sid = conn.start(EMBED)
        conn.send(sid, frame(pb.EmbedRequest(texts=[SLOW_TEXT] * n).SerializeToString()), end=True)
        conn.ping()
        self.daemon.interrupt()
        ans = conn.wait(sid)
        self.assertEqual(ans.header("grpc-status"), "0")
        self.assertEqual(len(pb.EmbedResponse.FromString(ans.messages()[0][1]).embeddings), n)
        conn.close()
        self.assertEqual(self.daemon.wait_exit(), 0)
        tail = self.daemon.lines[-2:]
        self.assertIn(SHUTDOWN, tail)
        self.assertEqual(len([l for l in tail if l.startswith("[")]), 1, tail)


if __name__ == "__main__":
    unittest.main(verbosity=2)
