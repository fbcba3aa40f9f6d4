#!/usr/bin/env python3
"""Builds the local-encoder test fixtures and their expected outputs.

Writes, under the output folder (tests/fixtures/encoders by default), four
small snapshot folders (config.json, tokenizer.json, model.safetensors) with
random weights, and expected.json: the embeddings and cross-encoder scores
that transformers + torch compute for them, in float64, with the `tokenizers`
library doing the tokenisation.

  embedder/           BertModel, names at the root, F32, gelu, tokenizer
                      without truncation or padding
  embedder-prefixed/  BertModel under "bert.", F16, geluapproximate,
                      model_type "bert"; tokenizer truncating to 24 tokens
                      and padding to a fixed 32
  reranker/           BertForSequenceClassification (num_labels 1), under
                      "bert." with pooler, classifier at the root, F32, gelu
  reranker-nopooler/  names at the root, no pooler, BF16, relu, no
                      model_type (accepted through "architectures")

Every model: vocab 1024, hidden 32, 2 layers, 4 heads, intermediate 48,
64 positions, 2 token types. Weights are drawn from a fixed seed with a
larger spread than BERT's initialiser so that outputs differ visibly
between texts.

Needs torch, transformers, tokenizers and safetensors (tooling only; the
tests read the committed outputs). Usage:

  python3 tools/encoders/make_fixtures.py \
      [--tokenizer tokenizer/test/fixtures/tiny-wordpiece/tokenizer.json] \
      [--out tests/fixtures/encoders]
"""
import argparse
import json
import os
import pathlib

import torch
from safetensors.torch import save_file
from tokenizers import Tokenizer, decoders, models, normalizers, pre_tokenizers, processors
from transformers import BertConfig, BertForSequenceClassification, BertModel

ROOT = pathlib.Path(__file__).resolve().parents[2]

SHAPE = dict(vocab_size=1024, hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
             intermediate_size=48, max_position_embeddings=64, type_vocab_size=2)

# The cross-encoder truncates pairs to max(max_position_embeddings, 16).
RERANK_TRUNCATION = max(SHAPE["max_position_embeddings"], 16)

LONG_TEXT = " ".join(["the quick brown fox jumps over the lazy dog"] * 8)  # > 64 tokens

EMBED_TEXTS = [
    "hello world",
    "The quick brown fox jumps over the lazy dog.",
    "a",
    "",
    "Café naïve résumé, déjà vu!",
    "日本語のテキスト and 中文字",
    "   ",
    "search engine rank document query score model text embed token vector machine learning",
]

QUERY = "what is the capital of france"
DOCUMENTS = [
    "paris is the capital of france",
    "the river bank",
    "",
    "Café à Paris: déjà vu",
    "日本語のテキスト",
] + [f"document {i} about {w}" for i, w in enumerate(
    "money fox city river model text network language word search engine rank score vector "
    "machine learning deep neural small large sentence token embed query cafe naive resume".split())] + [LONG_TEXT]  # 33 documents: two chunks, the last one cut by truncation
LONG_QUERY = " ".join(["what is the capital of france"] * 12)  # cannot fit with a document


def built_tokenizer_json():
    """A small BERT-style WordPiece tokenizer (the layout of the real BERT
    tokenizers: lower-casing BertNormalizer, BertPreTokenizer, [CLS]/[SEP]
    template), for when no fixture tokenizer is given."""
    words = """the a of to and in is it that for on with as was at by be this are from or an not but
    what capital france paris city river bank money fox quick brown jumps over lazy dog hello world
    cafe naive resume search engine rank document query score model text embed token vector
    machine learning deep neural network language small large sentence word""".split()
    vocab = {"[PAD]": 0}
    for i in range(1, 100):
        vocab[f"[unused{i}]"] = i
    vocab.update({"[UNK]": 100, "[CLS]": 101, "[SEP]": 102, "[MASK]": 103})
    for c in "abcdefghijklmnopqrstuvwxyz0123456789.,!?'-日本語のテキスト中文字":
        vocab.setdefault(c, len(vocab))
    for c in "abcdefghijklmnopqrstuvwxyz":
        vocab.setdefault("##" + c, len(vocab))
    for w in words:
        vocab.setdefault(w, len(vocab))
    for s in ["##s", "##ing", "##ed", "##er", "##ly"]:
        vocab.setdefault(s, len(vocab))
    t = Tokenizer(models.WordPiece(vocab, unk_token="[UNK]", max_input_chars_per_word=100))
    t.normalizer = normalizers.BertNormalizer(clean_text=True, handle_chinese_chars=True, strip_accents=None,
                                              lowercase=True)
    t.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    t.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]", pair="[CLS] $A [SEP] $B:1 [SEP]:1",
        special_tokens=[("[CLS]", 101), ("[SEP]", 102)])
    t.decoder = decoders.WordPiece()
    return t.to_str()


def tokenizer_json(src, truncation=None, padding=None):
    if src is None:
        data = json.loads(built_tokenizer_json())
    else:
        data = json.loads(pathlib.Path(src).read_text(encoding="utf-8"))
    data["truncation"] = truncation
    data["padding"] = padding
    return json.dumps(data, ensure_ascii=False, indent=1) + "\n"


def randomise(model, seed):
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "LayerNorm.weight" in name:
                p.copy_(1.0 + 0.2 * torch.randn(p.shape, generator=g))
            else:
                p.copy_(0.3 * torch.randn(p.shape, generator=g))


def round_to(model, dtype):
    with torch.no_grad():
        for p in model.parameters():
            p.copy_(p.to(dtype).to(torch.float32))


def config_json(hidden_act, architectures, model_type="bert"):
    cfg = dict(SHAPE)
    cfg.update(hidden_act=hidden_act, hidden_dropout_prob=0.1, attention_probs_dropout_prob=0.1,
               initializer_range=0.02, layer_norm_eps=1e-12, pad_token_id=0,
               position_embedding_type="absolute", use_cache=True, classifier_dropout=None,
               architectures=architectures)
    if model_type is not None:
        cfg["model_type"] = model_type
    return json.dumps(cfg, indent=2, sort_keys=True) + "\n"


def hf_config(hidden_act, num_labels=None):
    act = {"gelu": "gelu", "geluapproximate": "gelu_pytorch_tanh", "relu": "relu"}[hidden_act]
    extra = {} if num_labels is None else {"num_labels": num_labels}
    return BertConfig(**SHAPE, hidden_act=act, layer_norm_eps=1e-12, pad_token_id=0,
                      hidden_dropout_prob=0.0, attention_probs_dropout_prob=0.0,
                      attn_implementation="eager", **extra)


def save_weights(path, state, prefix, dtype):
    tensors = {prefix + k: v.detach().to(dtype).contiguous() for k, v in state.items()}
    save_file(tensors, str(path))


def encode(tok, texts):
    return tok.encode_batch(texts, add_special_tokens=True)


def embed_reference(model, tok, texts):
    encs = encode(tok, texts)
    length = max(1, max(len(e.ids) for e in encs))
    ids = torch.zeros(len(encs), length, dtype=torch.long)
    mask = torch.zeros(len(encs), length, dtype=torch.long)
    for i, e in enumerate(encs):
        ids[i, :len(e.ids)] = torch.tensor(e.ids)
        mask[i, :len(e.ids)] = torch.tensor(e.attention_mask)
    with torch.no_grad():
        hidden = model(input_ids=ids, attention_mask=mask,
                       token_type_ids=torch.zeros_like(ids)).last_hidden_state
    m = mask.unsqueeze(-1).to(hidden.dtype)
    mean = (hidden * m).sum(1) / m.sum(1).clamp(min=1.0)
    vec = mean / mean.norm(dim=1, keepdim=True).clamp(min=1e-12)
    return [e.ids for e in encs], vec.tolist()


def rerank_reference(bert, pooler, classifier, tok, query, documents):
    scores, ids_out = [], []
    for start in range(0, len(documents), 32):
        chunk = documents[start:start + 32]
        encs = tok.encode_batch([(query, d) for d in chunk], add_special_tokens=True)
        length = max(len(e.ids) for e in encs)
        ids = torch.zeros(len(encs), length, dtype=torch.long)
        types = torch.zeros_like(ids)
        mask = torch.zeros_like(ids)
        for i, e in enumerate(encs):
            n = len(e.ids)
            ids[i, :n] = torch.tensor(e.ids)
            types[i, :n] = torch.tensor(e.type_ids)
            mask[i, :n] = torch.tensor(e.attention_mask)
        with torch.no_grad():
            hidden = bert(input_ids=ids, attention_mask=mask, token_type_ids=types).last_hidden_state
            first = hidden[:, 0]
            pooled = torch.tanh(pooler(first)) if pooler is not None else first
            logits = classifier(pooled).squeeze(-1)
        scores += torch.sigmoid(logits).tolist()
        ids_out += [e.ids for e in encs]
    return ids_out, scores


def write(folder, name, text):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_text(text, encoding="utf-8")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tokenizer", default=str(ROOT / "tokenizer/test/fixtures/tiny-wordpiece/tokenizer.json"),
                    help="tokenizer.json to use; when the file does not exist, a small one is built")
    ap.add_argument("--out", default=str(ROOT / "tests/fixtures/encoders"))
    args = ap.parse_args()
    out = pathlib.Path(args.out)
    if not pathlib.Path(args.tokenizer).exists():
        print(f"{args.tokenizer} not found: building a small WordPiece tokenizer")
        args.tokenizer = None
    torch.manual_seed(0)
    expected = {"rerank_truncation": RERANK_TRUNCATION}

    # embedder: BertModel at the root, F32, gelu, no truncation.
    d = out / "embedder"
    model = BertModel(hf_config("gelu"), add_pooling_layer=False).eval()
    randomise(model, 1)
    write(d, "config.json", config_json("gelu", ["BertModel"]))
    write(d, "tokenizer.json", tokenizer_json(args.tokenizer))
    save_weights(d / "model.safetensors", model.state_dict(), "", torch.float32)
    tok = Tokenizer.from_file(str(d / "tokenizer.json"))
    ids, vecs = embed_reference(model.double(), tok, EMBED_TEXTS)
    singles = [embed_reference(model, tok, [t])[1][0] for t in EMBED_TEXTS]
    assert all(abs(a - b) < 1e-9 for s, v in zip(singles, vecs) for a, b in zip(s, v))
    expected["embedder"] = {"texts": EMBED_TEXTS, "token_ids": ids, "vectors": vecs,
                            "too_long": LONG_TEXT,
                            "too_long_tokens": len(encode(tok, [LONG_TEXT])[0].ids)}

    # embedder-prefixed: under "bert.", F16, tanh-approximated gelu, the
    # tokenizer truncating to 24 and padding every row to 32.
    d = out / "embedder-prefixed"
    model = BertModel(hf_config("geluapproximate"), add_pooling_layer=False).eval()
    randomise(model, 2)
    round_to(model, torch.float16)
    write(d, "config.json", config_json("geluapproximate", ["BertModel"]))
    write(d, "tokenizer.json", tokenizer_json(
        args.tokenizer,
        truncation={"direction": "Right", "max_length": 24, "strategy": "LongestFirst", "stride": 0},
        padding={"strategy": {"Fixed": 32}, "direction": "Right", "pad_to_multiple_of": None,
                 "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"}))
    save_weights(d / "model.safetensors", model.state_dict(), "bert.", torch.float16)
    tok = Tokenizer.from_file(str(d / "tokenizer.json"))
    texts = EMBED_TEXTS + [LONG_TEXT]
    ids, vecs = embed_reference(model.double(), tok, texts)
    expected["embedder-prefixed"] = {"texts": texts, "token_ids": ids, "vectors": vecs}

    # reranker: BertForSequenceClassification, "bert." prefix, pooler, F32.
    d = out / "reranker"
    model = BertForSequenceClassification(hf_config("gelu", num_labels=1)).eval()
    randomise(model, 3)
    write(d, "config.json", config_json("gelu", ["BertForSequenceClassification"]))
    write(d, "tokenizer.json", tokenizer_json(args.tokenizer))
    save_weights(d / "model.safetensors", model.state_dict(), "", torch.float32)
    tok = Tokenizer.from_file(str(d / "tokenizer.json"))
    tok.enable_truncation(RERANK_TRUNCATION, stride=0, strategy="only_second", direction="right")
    model = model.double()
    ids, scores = rerank_reference(model.bert, model.bert.pooler.dense, model.classifier, tok, QUERY, DOCUMENTS)
    # The same scores through the full transformers head, as a cross-check.
    with torch.no_grad():
        for i, doc in enumerate(DOCUMENTS):
            e = tok.encode(QUERY, doc)
            logit = model(input_ids=torch.tensor([e.ids]), token_type_ids=torch.tensor([e.type_ids]),
                          attention_mask=torch.tensor([e.attention_mask])).logits[0, 0]
            assert abs(torch.sigmoid(logit).item() - scores[i]) < 1e-9
    long_query_error = None
    try:
        tok.encode(LONG_QUERY, "paris")
    except Exception as e:  # the reference tokenizer refuses the pair as well
        long_query_error = str(e)
    assert long_query_error is not None
    expected["reranker"] = {"query": QUERY, "documents": DOCUMENTS, "token_ids": ids, "scores": scores,
                            "long_query": LONG_QUERY, "long_query_reference_error": long_query_error}

    # reranker-nopooler: names at the root, no pooler, BF16, relu, no model_type.
    d = out / "reranker-nopooler"
    cfg = hf_config("relu", num_labels=1)
    bert = BertModel(cfg, add_pooling_layer=False).eval()
    classifier = torch.nn.Linear(SHAPE["hidden_size"], 1)
    randomise(bert, 4)
    randomise(classifier, 5)
    round_to(bert, torch.bfloat16)
    round_to(classifier, torch.bfloat16)
    write(d, "config.json", config_json("relu", ["BertForSequenceClassification"], model_type=None))
    write(d, "tokenizer.json", tokenizer_json(args.tokenizer))
    state = dict(bert.state_dict())
    state.update({"classifier." + k: v for k, v in classifier.state_dict().items()})
    save_weights(d / "model.safetensors", state, "", torch.bfloat16)
    tok = Tokenizer.from_file(str(d / "tokenizer.json"))
    tok.enable_truncation(RERANK_TRUNCATION, stride=0, strategy="only_second", direction="right")
    ids, scores = rerank_reference(bert.double(), None, classifier.double(), tok, QUERY, DOCUMENTS)
    expected["reranker-nopooler"] = {"query": QUERY, "documents": DOCUMENTS, "token_ids": ids, "scores": scores}

    write(out, "expected.json", json.dumps(expected, ensure_ascii=False, indent=1) + "\n")
    for p in sorted(out.rglob("*")):
        if p.is_file():
            print(f"{os.path.relpath(p, out)}: {p.stat().st_size} bytes")


if __name__ == "__main__":
    main()
