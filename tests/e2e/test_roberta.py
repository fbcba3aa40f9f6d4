"""RoBERTa-family models served by the real daemon: a RoBERTa pair
(byte-level BPE) and an XLM-RoBERTa pair (SentencePiece Unigram), each
embedding and reranking through a grpcio client with the answers
transformers computes for them (tests/fixtures/encoders/roberta-expected.json)."""

import json
import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

import grpc  # noqa: E402
from quillbax.v1 import inference_pb2 as pb  # noqa: E402

SERVICE = "/quillbax.v1.InferenceService/"
# float32 answers against float64 references, as the in-process tests allow.
TOLERANCE = 1e-5


def roberta_expected():
    with open(os.path.join(harness.FIXTURES, "roberta-expected.json")) as f:
        return json.load(f)


class Family:
    """One daemon serving the embedder and cross-encoder of one family."""

    embedder = reranker = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        models = harness.lay_out_models(os.path.join(cls.tmp.name, "models"), {
            "test-org/" + cls.embedder: cls.embedder, "test-org/" + cls.reranker: cls.reranker})
        try:
            cls.daemon, _, addr = harness.start_serving(
                lambda addr: ["--listen", addr, "--models-dir", models,
                              "--embed-model", "test-org/" + cls.embedder,
                              "--rerank-model", "test-org/" + cls.reranker])
        except Exception:
            cls.tmp.cleanup()
            raise
        cls.channel = grpc.insecure_channel(addr)
        cls.embed = cls.channel.unary_unary(SERVICE + "Embed", pb.EmbedRequest.SerializeToString,
                                            pb.EmbedResponse.FromString)
        cls.rerank = cls.channel.unary_unary(SERVICE + "Rerank", pb.RerankRequest.SerializeToString,
                                             pb.RerankResponse.FromString)
        cls.expected = roberta_expected()

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.daemon.interrupt()
        try:
            rc = cls.daemon.wait_exit()
        finally:
            cls.daemon.kill()
            cls.tmp.cleanup()
        assert rc == 0, "daemon exited with %r" % rc

    def assertClose(self, got, want):
        self.assertEqual(len(got), len(want))
        for i, (g, w) in enumerate(zip(got, want)):
            self.assertTrue(math.isclose(g, w, abs_tol=TOLERANCE), "value %d: %r vs %r" % (i, g, w))

    def test_embed_answers_the_reference_vectors(self):
        ref = self.expected[self.embedder]
        resp = self.embed(pb.EmbedRequest(texts=ref["texts"]), timeout=harness.WAIT)
        self.assertEqual(resp.model, "test-org/" + self.embedder)
        self.assertEqual(len(resp.embeddings), len(ref["texts"]))
        for got, want in zip(resp.embeddings, ref["vectors"]):
            self.assertClose(list(got.values), want)

    def test_rerank_answers_the_reference_scores(self):
        ref = self.expected[self.reranker]
        resp = self.rerank(pb.RerankRequest(query=ref["query"], documents=ref["documents"]), timeout=harness.WAIT)
        self.assertEqual(resp.model, "test-org/" + self.reranker)
        self.assertClose(list(resp.scores), ref["scores"])


class Roberta(Family, unittest.TestCase):
    embedder, reranker = "roberta-embedder", "roberta-reranker"


class XlmRoberta(Family, unittest.TestCase):
    embedder, reranker = "xlmr-embedder", "xlmr-reranker"


if __name__ == "__main__":
    unittest.main(verbosity=2)
