"""RoBERTa-family models served by the real daemon: a RoBERTa pair
(byte-level BPE) and an XLM-RoBERTa pair (SentencePiece Unigram), each
embedding and reranking through a grpcio client with the answers
transformers computes for them (tests/fixtures/encoders/roberta-expected.json)."""

import json
import math
import os
import sys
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
    """The tests of one family's embedder and cross-encoder, served by one
    daemon (harness.ServingTestCase, with these models)."""

    embedder = reranker = None

    @classmethod
    def setUpClass(cls):
        cls.embed_repo, cls.rerank_repo = "test-org/" + cls.embedder, "test-org/" + cls.reranker
        cls.repos = {cls.embed_repo: cls.embedder, cls.rerank_repo: cls.reranker}
        super().setUpClass()
        cls.channel = grpc.insecure_channel(cls.addr)
        cls.embed = cls.channel.unary_unary(SERVICE + "Embed", pb.EmbedRequest.SerializeToString,
                                            pb.EmbedResponse.FromString)
        cls.rerank = cls.channel.unary_unary(SERVICE + "Rerank", pb.RerankRequest.SerializeToString,
                                             pb.RerankResponse.FromString)
        cls.expected = roberta_expected()

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        super().tearDownClass()

    def assertClose(self, got, want):
        self.assertEqual(len(got), len(want))
        for i, (g, w) in enumerate(zip(got, want)):
            self.assertTrue(math.isclose(g, w, abs_tol=TOLERANCE), "value %d: %r vs %r" % (i, g, w))

    def test_embed_answers_the_reference_vectors(self):
        ref = self.expected[self.embedder]
        resp = self.embed(pb.EmbedRequest(texts=ref["texts"]), timeout=harness.WAIT)
        self.assertEqual(resp.model, self.embed_repo)
        self.assertEqual(len(resp.embeddings), len(ref["texts"]))
        for got, want in zip(resp.embeddings, ref["vectors"]):
            self.assertClose(list(got.values), want)

    def test_rerank_answers_the_reference_scores(self):
        ref = self.expected[self.reranker]
        resp = self.rerank(pb.RerankRequest(query=ref["query"], documents=ref["documents"]), timeout=harness.WAIT)
        self.assertEqual(resp.model, self.rerank_repo)
        self.assertClose(list(resp.scores), ref["scores"])


class Roberta(Family, harness.ServingTestCase):
    embedder, reranker = "roberta-embedder", "roberta-reranker"


class XlmRoberta(Family, harness.ServingTestCase):
    embedder, reranker = "xlmr-embedder", "xlmr-reranker"


if __name__ == "__main__":
    unittest.main(verbosity=2)
