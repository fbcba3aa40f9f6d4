"""Raw HTTP/2 probes of the daemon (python3-h2): routing, the headers-only
UNIMPLEMENTED answer, compression, message size limits, framing, decoding
and client deadlines, as a peer sees them on the wire."""

import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import EMBED_REPO  # noqa: E402
from h2probe import Connection, frame  # noqa: E402

from quillbax.v1 import inference_pb2 as pb  # noqa: E402

EMBED = "/quillbax.v1.InferenceService/Embed"
LIMIT = 4194304
# A text of 58 tokens (within the test embedder's 64 positions).
SLOW_TEXT = "search engine rank document query score model text embed token vector machine learning " * 4
SLOW_BATCH = 6000


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def padded_embed_request(total, text=b"x"):
    """An EmbedRequest of exactly `total` bytes: one text, padded with an
    unknown length-delimited field 9."""
    head = b"\x0a" + varint(len(text)) + text
    for pad_len in range(total - len(head) - 2, 0, -1):
        body = b"\x4a" + varint(pad_len) + b"\0" * pad_len
        if len(head) + len(body) == total:
            return head + body
    raise ValueError(total)


class Probes(harness.ServingTestCase):
    def setUp(self):
        self.conn = Connection("127.0.0.1", self.port)

    def tearDown(self):
        self.conn.close()

    def assertUnimplementedHeadersOnly(self, ans):
        self.assertEqual(ans.trailers, [])
        self.assertEqual(ans.data, b"")
        self.assertEqual(ans.header(":status"), "200")
        self.assertEqual(ans.header("content-type"), "application/grpc")
        self.assertEqual(ans.header("grpc-status"), "12")
        self.assertNotIn("grpc-message", ans.all_names())

    def assertStatus(self, ans, code, message=None):
        self.assertEqual(ans.header(":status"), "200")
        self.assertEqual(ans.header("grpc-status"), str(code), ans.headers + ans.trailers)
        if message is not None:
            self.assertEqual(ans.header("grpc-message"), message)

    def assertEmbedded(self, ans, n):
        self.assertStatus(ans, 0)
        msgs = ans.messages()
        self.assertEqual(len(msgs), 1)
        self.assertEqual(msgs[0][0], 0)  # never compressed
        resp = pb.EmbedResponse.FromString(msgs[0][1])
        self.assertEqual((len(resp.embeddings), resp.model), (n, EMBED_REPO))
        self.assertRegex(self.daemon.next_line(), r"^\[\d+\.\d{3}\] embed n=%d \d+ms\n$" % n)

    def one(self, texts=("x",), **kw):
        return frame(pb.EmbedRequest(texts=list(texts), **kw).SerializeToString())

    def test_unknown_paths_get_the_headers_only_answer(self):
        for path in ["/quillbax.v1.InferenceService/embed", "/quillbax.v1.InferenceService/Embed/",
                     "/quillbax.v1.InferenceService/Nope", "/other.Service/Embed", "/",
                     "/quillbax.v1.InferenceService"]:
            with self.subTest(path=path):
                self.assertUnimplementedHeadersOnly(self.conn.call(path, self.one()))

    def test_query_string_is_not_part_of_the_path(self):
        self.assertEmbedded(self.conn.call(EMBED + "?trace=1&x", self.one()), 1)

    def test_compression(self):
        # "identity" is accepted like no header at all.
        self.assertEmbedded(self.conn.call(EMBED, self.one(), [("grpc-encoding", "identity")]), 1)
        # Compressed requests are refused by the gRPC layer before the
        # adapter sees them, in its own words.
        for enc in ("gzip", "deflate"):
            ans = self.conn.call(EMBED, self.one(), [("grpc-encoding", enc)])
            self.assertStatus(ans, 12, "Compression algorithm '%s' is disabled." % enc)
        # Answers are never compressed; the layer advertises identity only.
        ans = self.conn.call(EMBED, self.one(), [("grpc-accept-encoding", "gzip")])
        self.assertEqual(ans.header("grpc-accept-encoding"), "identity")
        self.assertIsNone(ans.header("grpc-encoding"))
        self.assertEmbedded(ans, 1)

    def test_message_size_limit(self):
        exact = padded_embed_request(LIMIT)
        self.assertEqual(len(exact), LIMIT)
        self.assertEmbedded(self.conn.call(EMBED, frame(exact)), 1)
        over = padded_embed_request(LIMIT + 1)
        ans = self.conn.call(EMBED, frame(over))
        self.assertStatus(ans, 8, "Received message larger than max (4194305 vs. 4194304)")

    def test_framing(self):
        body = pb.EmbedRequest(texts=["x"]).SerializeToString()
        # No message at all: the body ends first.
        self.assertStatus(self.conn.call(EMBED, b""), 13, "Missing request message.")
        # A zero-length message is an empty EmbedRequest.
        self.assertEmbedded(self.conn.call(EMBED, frame(b"")), 0)
        # Compressed flag 1 without grpc-encoding: the gRPC layer reads the
        # bytes as they are.
        self.assertEmbedded(self.conn.call(EMBED, frame(body, flag=1)), 1)
        # Any other flag: the gRPC layer fails the read without saying why,
        # or (a race inside the layer) hands the handler an empty message.
        # Either way the frame's bytes are never decoded as the request.
        ans = self.conn.call(EMBED, frame(body, flag=2))
        if ans.header("grpc-status") == "0":
            self.assertEmbedded(ans, 0)
        else:
            self.assertStatus(ans, 13, "Missing request message.")

    def test_decoding(self):
        pre = "failed to decode Protobuf message: "
        cases = [
            (b"\x0a\x02\xff\xfe", 13, pre + "EmbedRequest.texts: invalid string value: data is not UTF-8 encoded"),
            (b"\x12\x01\xc3", 13, pre + "EmbedRequest.model: invalid string value: data is not UTF-8 encoded"),
            (b"\x08\x01", 13, pre + "EmbedRequest.texts: invalid wire type: Varint (expected LengthDelimited)"),
            (b"\x0a\x09ab", 13, pre + "EmbedRequest.texts: buffer underflow"),
            (b"\x00", 13, pre + "invalid tag value: 0"),
        ]
        for body, code, message in cases:
            with self.subTest(body=body):
                self.assertStatus(self.conn.call(EMBED, frame(body)), code, message)
        # An unknown field is skipped; a singular field given twice takes the last.
        req = b"\x48\x07" + b"\x12\x05other" + b"\x0a\x01a" + b"\x12" + varint(len(EMBED_REPO)) + EMBED_REPO.encode()
        self.assertEmbedded(self.conn.call(EMBED, frame(req)), 1)
        rerank = "/quillbax.v1.InferenceService/Rerank"
        self.assertStatus(self.conn.call(rerank, frame(b"\x0a\x01\x80")), 13,
                          pre + "RerankRequest.query: invalid string value: data is not UTF-8 encoded")
        caps = "/quillbax.v1.InferenceService/GetCapabilities"
        ans = self.conn.call(caps, frame(b"\x08\x01\x12\x02\xff\xff"))
        self.assertStatus(ans, 0)
        self.assertEqual(pb.GetCapabilitiesResponse.FromString(ans.messages()[0][1]).device, "cpu")

    def test_a_deadline_that_expires_while_the_job_runs(self):
        # Most of a second of work for the test embedder (more under the
        # sanitizers); the deadline is a tenth of a second.
        slow = self.one([SLOW_TEXT] * SLOW_BATCH)
        ans = self.conn.call(EMBED, slow, [("grpc-timeout", "100m")])
        self.assertStatus(ans, 1, "Timeout expired")
        self.assertEqual(ans.data, b"")
        # No line for the abandoned call: the next line is the next call's.
        self.assertEmbedded(self.conn.call(EMBED, self.one(["a", "b", "c"] * 3)), 9)
        # A deadline that expires before the request message has arrived.
        sid = self.conn.start(EMBED, [("grpc-timeout", "50m")])
        self.conn.send(sid, slow[:3])
        ans = self.conn.wait(sid)
        self.assertStatus(ans, 1, "Timeout expired")
        # A deadline that does not expire changes nothing.
        self.assertEmbedded(self.conn.call(EMBED, self.one(), [("grpc-timeout", "60S")]), 1)

    def test_calls_abandoned_by_the_client_are_not_logged(self):
        slow = self.one([SLOW_TEXT] * SLOW_BATCH)
        for whole in (False, True):
            # Part of the request (abandoned while reading) or all of it
            # (abandoned while its job runs); a ping round trip proves the
            # server has it. Cancelled with RST_STREAM:
            sid = self.conn.start(EMBED)
            self.conn.send(sid, slow if whole else slow[:3], end=whole)
            self.conn.ping()
            self.conn.conn.reset_stream(sid, error_code=8)  # CANCEL
            self.conn.flush()
            # ... or its connection dropped.
            other = Connection("127.0.0.1", self.port)
            osid = other.start(EMBED)
            other.send(osid, slow if whole else slow[:3], end=whole)
            other.ping()
            other.sock.close()
        # Jobs run on; the next line is the next call's.
        self.assertEmbedded(self.conn.call(EMBED, self.one(["z"] * 5)), 5)


class Connections(harness.ServingTestCase):
    def test_http1_is_not_served(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=harness.WAIT) as s:
            s.sendall(b"POST /quillbax.v1.InferenceService/Embed HTTP/1.1\r\nHost: x\r\n"
                      b"Content-Type: application/grpc\r\nContent-Length: 0\r\n\r\n")
            got = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        self.assertNotIn(b"HTTP/1.1", got)

    def test_tcp_keepalive_is_on_for_accepted_connections(self):
        # ss shows the keep-alive timer once nothing is waiting to be
        # acknowledged on the connection; look a bounded number of times.
        conn = Connection("127.0.0.1", self.port)
        try:
            conn.ping()
            for _ in range(200):
                out = subprocess.run(["ss", "-tnoH", "state", "established", "( sport = :%d )" % self.port],
                                     capture_output=True, text=True, check=True).stdout
                m = re.search(r"timer:\(keepalive,(?:(\d+)min)?(\d+)(?:\.\d+)?sec", out)
                if m:
                    break
                time.sleep(0.02)
        finally:
            conn.close()
        self.assertIsNotNone(m, out)
        idle = int(m.group(1) or 0) * 60 + int(m.group(2))
        self.assertLessEqual(idle, 30)
        self.assertGreaterEqual(idle, 20)


class FailingEmbedder(harness.ServingTestCase):
    def test_an_embedder_failure_is_internal_and_logged_as_failed(self):
        ref = harness.expected()["embedder"]
        conn = Connection("127.0.0.1", self.port)
        try:
            ans = conn.call(EMBED, frame(pb.EmbedRequest(texts=["ok", ref["too_long"]]).SerializeToString()))
        finally:
            conn.close()
        self.assertEqual(ans.header("grpc-status"), "13")
        message = ans.header("grpc-message")
        self.assertTrue(message.startswith("inference backend error (retryable=false): local embedder '%s': "
                                           % EMBED_REPO), message)
        line = self.daemon.next_line()
        quoted = '"' + message.replace("\\", "\\\\").replace('"', '\\"') + '"'
        self.assertRegex(line, r"^\[\d+\.\d{3}\] embed n=2 FAILED after \d+ms: status: Internal, message: %s, "
                               r"details: \[\], metadata: MetadataMap \{ headers: \{\} \}\n$" % re.escape(quoted))


if __name__ == "__main__":
    unittest.main(verbosity=2)
