"""The daemon answering a real gRPC client that is not ours (Debian's
python3-grpcio) over the test checkpoints: answers equal the encoders'
reference outputs, refusals carry their exact statuses, and every inference
call writes its one line."""

import concurrent.futures
import math
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import EMBED_REPO, RERANK_REPO  # noqa: E402

import grpc  # noqa: E402
from quillbax.v1 import inference_pb2 as pb  # noqa: E402

SERVICE = "/quillbax.v1.InferenceService/"
# The reference outputs are float64; the daemon answers float32.
TOLERANCE = 1e-4


def line_re(method, n):
    return re.compile(r"^\[\d+\.\d{3}\] %s n=%d \d+ms\n$" % (method, n))


def failed_line_re(method, n, message_quoted):
    return re.compile(r"^\[\d+\.\d{3}\] %s n=%d FAILED after \d+ms: status: Internal, message: %s, "
                      r"details: \[\], metadata: MetadataMap \{ headers: \{\} \}\n$"
                      % (method, n, re.escape(message_quoted)))


class Client:
    def __init__(self, target):
        self.channel = grpc.insecure_channel(target)
        self.embed = self.channel.unary_unary(SERVICE + "Embed", pb.EmbedRequest.SerializeToString,
                                              pb.EmbedResponse.FromString)
        self.rerank = self.channel.unary_unary(SERVICE + "Rerank", pb.RerankRequest.SerializeToString,
                                               pb.RerankResponse.FromString)
        self.caps = self.channel.unary_unary(SERVICE + "GetCapabilities",
                                             pb.GetCapabilitiesRequest.SerializeToString,
                                             pb.GetCapabilitiesResponse.FromString)

    def close(self):
        self.channel.close()


class BothModels(harness.ServingTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.client = Client(cls.addr)
        cls.expected = harness.expected()

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        super().tearDownClass()

    def assertClose(self, got, want):
        self.assertEqual(len(got), len(want))
        for g, w in zip(got, want):
            self.assertTrue(math.isclose(g, w, abs_tol=TOLERANCE), "%r vs %r" % (g, w))

    def assertNextLine(self, pattern):
        line = self.daemon.next_line()
        self.assertRegex(line, pattern)

    def test_embed_answers_the_reference_vectors(self):
        ref = self.expected["embedder"]
        resp = self.client.embed(pb.EmbedRequest(texts=ref["texts"]), timeout=harness.WAIT)
        self.assertEqual(resp.model, EMBED_REPO)
        self.assertEqual(len(resp.embeddings), len(ref["texts"]))
        for got, want in zip(resp.embeddings, ref["vectors"]):
            self.assertEqual(len(got.values), 32)
            self.assertClose(list(got.values), want)
        self.assertNextLine(line_re("embed", len(ref["texts"])))

    def test_embed_with_the_served_model_named(self):
        resp = self.client.embed(pb.EmbedRequest(texts=["a", "b"], model=EMBED_REPO), timeout=harness.WAIT)
        self.assertEqual(len(resp.embeddings), 2)
        self.assertNextLine(line_re("embed", 2))

    def test_empty_batches(self):
        resp = self.client.embed(pb.EmbedRequest(), timeout=harness.WAIT)
        self.assertEqual((len(resp.embeddings), resp.model), (0, EMBED_REPO))
        self.assertNextLine(line_re("embed", 0))
        resp = self.client.rerank(pb.RerankRequest(query="q"), timeout=harness.WAIT)
        self.assertEqual((len(resp.scores), resp.model), (0, RERANK_REPO))
        self.assertNextLine(line_re("rerank", 0))

    def test_rerank_answers_the_reference_scores_in_document_order(self):
        ref = self.expected["reranker"]
        resp = self.client.rerank(pb.RerankRequest(query=ref["query"], documents=ref["documents"]),
                                  timeout=harness.WAIT)
        self.assertEqual(resp.model, RERANK_REPO)
        self.assertClose(list(resp.scores), ref["scores"])
        self.assertNextLine(line_re("rerank", len(ref["documents"])))

    def test_capabilities(self):
        resp = self.client.caps(pb.GetCapabilitiesRequest(), timeout=harness.WAIT)
        self.assertEqual(resp, pb.GetCapabilitiesResponse(
            embed_enabled=True, rerank_enabled=True, embedding_dim=32,
            models=[EMBED_REPO, RERANK_REPO], device="cpu", version="0.1.0"))

    def test_refusals_are_not_logged(self):
        cases = [
            (self.client.embed, pb.EmbedRequest(texts=["x"], model=EMBED_REPO.upper()),
             grpc.StatusCode.INVALID_ARGUMENT,
             'unknown embed model "%s" (serving "%s")' % (EMBED_REPO.upper(), EMBED_REPO)),
            (self.client.embed, pb.EmbedRequest(texts=["x"], model=EMBED_REPO + " "),
             grpc.StatusCode.INVALID_ARGUMENT,
             'unknown embed model "%s " (serving "%s")' % (EMBED_REPO, EMBED_REPO)),
            (self.client.rerank, pb.RerankRequest(query="q", documents=["d"], model="x\ty"),
             grpc.StatusCode.INVALID_ARGUMENT,
             'unknown rerank model "x\\ty" (serving "%s")' % RERANK_REPO),
        ]
        for method, request, code, details in cases:
            with self.assertRaises(grpc.RpcError) as ctx:
                method(request, timeout=harness.WAIT)
            self.assertEqual(ctx.exception.code(), code)
            self.assertEqual(ctx.exception.details(), details)
        # The next line on standard error belongs to the next inference call.
        self.client.embed(pb.EmbedRequest(texts=["1", "2", "3", "4", "5", "6", "7"]), timeout=harness.WAIT)
        self.assertNextLine(line_re("embed", 7))

    def test_ten_concurrent_embed_calls_are_each_answered_and_logged(self):
        requests = [pb.EmbedRequest(texts=["text %d of %d" % (i, n) for i in range(n)]) for n in range(1, 11)]
        with concurrent.futures.ThreadPoolExecutor(10) as ex:
            futures = [ex.submit(self.client.embed, r, timeout=harness.WAIT) for r in requests]
            answers = [f.result() for f in futures]
        for req, resp in zip(requests, answers):
            self.assertEqual(len(resp.embeddings), len(req.texts))
        lines = self.call_lines(10)
        counts = []
        for line in lines:
            m = re.match(r"^\[\d+\.\d{3}\] embed n=(\d+) \d+ms\n$", line)
            self.assertIsNotNone(m, line)
            counts.append(int(m.group(1)))
        self.assertEqual(sorted(counts), list(range(1, 11)))


class RerankOnly(harness.ServingTestCase):
    daemon_args = ["--no-embed"]
    repos = {RERANK_REPO: "reranker"}

    def test_embed_is_unimplemented_whatever_the_request(self):
        client = Client(self.addr)
        try:
            for req in (pb.EmbedRequest(texts=["x"]), pb.EmbedRequest(texts=["x"], model="other")):
                with self.assertRaises(grpc.RpcError) as ctx:
                    client.embed(req, timeout=harness.WAIT)
                self.assertEqual(ctx.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
                self.assertEqual(ctx.exception.details(), "this sidecar was started with --no-embed (rerank only)")
            caps = client.caps(pb.GetCapabilitiesRequest(), timeout=harness.WAIT)
            self.assertEqual(caps, pb.GetCapabilitiesResponse(
                rerank_enabled=True, models=[RERANK_REPO], device="cpu", version="0.1.0"))
            client.rerank(pb.RerankRequest(query="q", documents=["a", "b", "c"]), timeout=harness.WAIT)
            self.assertRegex(self.daemon.next_line(), line_re("rerank", 3))
        finally:
            client.close()


class EmbedOnly(harness.ServingTestCase):
    daemon_args = ["--no-rerank"]
    repos = {EMBED_REPO: "embedder"}

    def test_rerank_is_unimplemented(self):
        client = Client(self.addr)
        try:
            with self.assertRaises(grpc.RpcError) as ctx:
                client.rerank(pb.RerankRequest(query="q", documents=["d"]), timeout=harness.WAIT)
            self.assertEqual(ctx.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
            self.assertEqual(ctx.exception.details(),
                             "this sidecar was started with --no-rerank (embeddings only)")
            caps = client.caps(pb.GetCapabilitiesRequest(), timeout=harness.WAIT)
            self.assertEqual(list(caps.models), [EMBED_REPO])
            self.assertFalse(caps.rerank_enabled)
        finally:
            client.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
