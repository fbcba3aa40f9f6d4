#!/usr/bin/env python3
"""Builds the RoBERTa-family test fixtures and their expected outputs.

RoBERTa, XLM-RoBERTa and CamemBERT are BERT encoders that number their
tokens from pad_token_id + 1, following the ids: a token whose id is
pad_token_id takes position pad_token_id and does not advance the count.
Everything here is computed by transformers + torch in float64.

Forward-level checkpoints, under tests/fixtures/models/ (config.json,
model.safetensors, reference.json with the last hidden states of a fixed
batch, in the layout tools/checkpoints/make_checkpoints.py writes):

  roberta-gelu-f32   RobertaModel, pad_token_id 1, 14 positions (12 tokens
                     + the pad offset, exactly full), names under "roberta."
  xlmr-gelu-f32      XLMRobertaModel, pad_token_id 3, 16 positions, names at
                     the root

  The batch: rows right-padded with id 0 (as the embedder pads), a row whose
  real tokens include the pad id (at position 0 and in the middle), a row
  left-padded with the pad id, a row of padding only.

Encoder snapshots, under tests/fixtures/encoders/ (config.json,
tokenizer.json, model.safetensors), and roberta-expected.json there:

  roberta-embedder   RobertaModel under "roberta.", model_type roberta,
                     byte-level BPE tokenizer (RobertaProcessing), no
                     truncation or padding
  roberta-reranker   RobertaForSequenceClassification (num_labels 1) as
                     transformers saves it: encoder under "roberta.", head
                     classifier.dense + classifier.out_proj
  xlmr-embedder      XLMRobertaModel, names at the root, model_type
                     xlm-roberta, SentencePiece Unigram tokenizer converted by
                     transformers (Precompiled + Metaspace), truncating to 24
                     and padding to a fixed 32 with <pad>; the same weights
                     as CamembertModel give the same vectors (checked here)
  xlmr-reranker      XLMRobertaForSequenceClassification under "roberta.",
                     model_type xlm-roberta, the Unigram tokenizer

Every model: hidden 32, 2 layers, 4 heads, intermediate 48, pad_token_id 1,
66 positions (64 tokens) for the embedders and 42 (40 tokens) for the
cross-encoders, type_vocab_size 1, layer_norm_eps 1e-5.

Expected outputs are computed the way sentence-transformers does: rows
padded with the tokenizer's pad id (1) to the longest of the batch, mean
pooling over the attention mask, L2 normalisation; the cross-encoder's
pairs truncated (only the document) to max_position_embeddings -
pad_token_id - 1, one logit each, through the logistic function.

Needs torch, transformers, tokenizers, sentencepiece and safetensors
(tooling only; the tests read the committed outputs). Usage:

  python3 tools/encoders/make_roberta_fixtures.py [--root .]
"""
import argparse
import io
import json
import os
import pathlib
import tempfile

import sentencepiece as spm
import torch
from safetensors.torch import save_file
from tokenizers import Tokenizer, decoders, pre_tokenizers, processors
from tokenizers.implementations import ByteLevelBPETokenizer
from transformers import (CamembertConfig, CamembertModel, RobertaConfig, RobertaForSequenceClassification,
                          RobertaModel, XLMRobertaConfig, XLMRobertaForSequenceClassification,
                          XLMRobertaModel, XLMRobertaTokenizer)

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAD = 1

# ---------------------------------------------------------------------------
# Texts

EMBED_TEXTS = [
    "hello world",
    "The quick brown fox jumps over the lazy dog.",
    "a",
    "",
    "Café naïve résumé, déjà vu!",
    "日本語のテキスト and 中文字",
    "Привет, мир! Как дела?",
    "Der schnelle braune Fuchs springt über den faulen Hund.",
    "   ",
    "<pad> spelled out, then <pad> again",  # real tokens with the pad id
    "search engine rank document query score model text embed token vector machine learning",
]
LONG_TEXT = " ".join(["the quick brown fox jumps over the lazy dog"] * 8)

QUERY = "what is the capital of france"
DOCUMENTS = [
    "paris is the capital of france",
    "the river bank",
    "",
    "Café à Paris: déjà vu",
    "日本語のテキスト",
    "Париж — столица Франции",
    "a <pad> inside the document",
] + [f"document {i} about {w}" for i, w in enumerate(
    "money fox city river model text network language word search engine rank score vector "
    "machine learning deep neural small large sentence token embed query cafe".split())] + [LONG_TEXT]
LONG_QUERY = " ".join(["what is the capital of france"] * 12)  # cannot fit with a document

CORPUS_LINES = EMBED_TEXTS + DOCUMENTS + [QUERY] + """
the capital of france is paris and the capital of germany is berlin
le renard brun rapide saute par-dessus le chien paresseux
la capitale de la france est paris, une ville au bord de la seine
der schnelle braune fuchs springt über den faulen hund
die hauptstadt von deutschland ist berlin
быстрая коричневая лиса прыгает через ленивую собаку
столица франции париж, столица германии берлин
東京は日本の首都です。日本語の文章とテキスト
北京是中国的首都。中文字和文本
search engines rank documents by the score of a query against a text
machine learning models embed sentences and tokens as vectors
neural networks learn language from words and sentences
money in the bank by the river in the city
""".strip().splitlines()

# ---------------------------------------------------------------------------
# Tokenizers


def bpe_tokenizer_json():
    """A small byte-level BPE in the layout of roberta-base's file."""
    bpe = ByteLevelBPETokenizer(add_prefix_space=False, trim_offsets=True)
    bpe.train_from_iterator(CORPUS_LINES * 4, vocab_size=420, min_frequency=2,
                            special_tokens=["<s>", "<pad>", "</s>", "<unk>", "<mask>"], show_progress=False)
    t = Tokenizer.from_str(bpe.to_str())
    t.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, trim_offsets=True)
    t.decoder = decoders.ByteLevel()
    t.post_processor = processors.RobertaProcessing(("</s>", 2), ("<s>", 0), trim_offsets=True,
                                                    add_prefix_space=False)
    data = json.loads(t.to_str())
    for added in data["added_tokens"]:
        if added["content"] == "<mask>":
            added["lstrip"] = True
    assert [data["model"]["vocab"][s] for s in ["<s>", "<pad>", "</s>", "<unk>", "<mask>"]] == [0, 1, 2, 3, 4]
    data["truncation"] = None
    data["padding"] = None
    return data


def unigram_tokenizer_json(tmp):
    """A small SentencePiece Unigram model converted by transformers, as
    XLM-RoBERTa's file is (fairseq ids: <s> 0, <pad> 1, </s> 2, <unk> 3)."""
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(sentence_iterator=iter(CORPUS_LINES * 4), model_writer=model, vocab_size=300,
                                   model_type="unigram", character_coverage=1.0, hard_vocab_limit=False,
                                   num_threads=1, minloglevel=2)
    d = pathlib.Path(tmp) / "spm"
    d.mkdir()
    (d / "sentencepiece.bpe.model").write_bytes(model.getvalue())
    tok = XLMRobertaTokenizer.from_pretrained(str(d))
    data = json.loads(tok.backend_tokenizer.to_str())
    assert data["normalizer"]["type"] == "Precompiled", data["normalizer"]
    assert "Metaspace" in json.dumps(data["pre_tokenizer"])
    assert data["model"]["type"] == "Unigram"
    assert [tok.convert_tokens_to_ids(s) for s in ["<s>", "<pad>", "</s>", "<unk>"]] == [0, 1, 2, 3]
    data["truncation"] = None
    data["padding"] = None
    return data


# ---------------------------------------------------------------------------
# Models


def randomise(model, seed):
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "LayerNorm.weight" in name:
                p.copy_(1.0 + 0.2 * torch.randn(p.shape, generator=g))
            else:
                p.copy_(0.3 * torch.randn(p.shape, generator=g))


def hf_config(cls, vocab, positions, pad, num_labels=None):
    extra = {} if num_labels is None else {"num_labels": num_labels}
    return cls(vocab_size=vocab, hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=48,
               max_position_embeddings=positions, type_vocab_size=1, hidden_act="gelu", layer_norm_eps=1e-5,
               pad_token_id=pad, bos_token_id=0, eos_token_id=2, hidden_dropout_prob=0.0,
               attention_probs_dropout_prob=0.0, attn_implementation="eager", **extra)


def config_json(cfg, model_type, architectures):
    out = {k: getattr(cfg, k) for k in (
        "vocab_size", "hidden_size", "num_hidden_layers", "num_attention_heads", "intermediate_size",
        "max_position_embeddings", "type_vocab_size", "layer_norm_eps", "pad_token_id", "bos_token_id",
        "eos_token_id")}
    out.update(hidden_act="gelu", hidden_dropout_prob=0.1, attention_probs_dropout_prob=0.1,
               initializer_range=0.02, position_embedding_type="absolute", use_cache=True,
               classifier_dropout=None, model_type=model_type, architectures=architectures)
    if getattr(cfg, "num_labels", 2) == 1 and "ForSequenceClassification" in architectures[0]:
        out.update(id2label={"0": "LABEL_0"}, label2id={"LABEL_0": 0})
    return json.dumps(out, indent=2, sort_keys=True) + "\n"


def save_weights(path, state, prefix=""):
    save_file({prefix + k: v.detach().to(torch.float32).contiguous() for k, v in state.items()}, str(path),
              metadata={"format": "pt"})
    os.chmod(path, 0o644)


def write(folder, name, text):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_text(text, encoding="utf-8")


def pad_rows(encs, pad_id):
    length = max(1, max(len(e.ids) for e in encs))
    ids = torch.full((len(encs), length), pad_id, dtype=torch.long)
    mask = torch.zeros_like(ids)
    for i, e in enumerate(encs):
        ids[i, :len(e.ids)] = torch.tensor(e.ids, dtype=torch.long)
        mask[i, :len(e.ids)] = torch.tensor(e.attention_mask, dtype=torch.long)
    return ids, mask


def embed_reference(model, tok, texts, pad_id=PAD):
    encs = tok.encode_batch(texts, add_special_tokens=True)
    ids, mask = pad_rows(encs, pad_id)
    with torch.no_grad():
        hidden = model(input_ids=ids, attention_mask=mask).last_hidden_state
    m = mask.unsqueeze(-1).to(hidden.dtype)
    mean = (hidden * m).sum(1) / m.sum(1).clamp(min=1.0)
    vec = mean / mean.norm(dim=1, keepdim=True).clamp(min=1e-12)
    return [e.ids for e in encs], vec


def rerank_reference(model, tok, query, documents):
    scores, ids_out = [], []
    for start in range(0, len(documents), 32):
        encs = tok.encode_batch([(query, d) for d in documents[start:start + 32]], add_special_tokens=True)
        ids, mask = pad_rows(encs, PAD)
        assert all(t == 0 for e in encs for t in e.type_ids)
        with torch.no_grad():
            logits = model(input_ids=ids, attention_mask=mask).logits[:, 0]
        scores += torch.sigmoid(logits).tolist()
        ids_out += [e.ids for e in encs]
    # One pair at a time, unpadded: the same scores.
    with torch.no_grad():
        for i, d in enumerate(documents):
            e = tok.encode(query, d)
            logit = model(input_ids=torch.tensor([e.ids])).logits[0, 0]
            assert abs(torch.sigmoid(logit).item() - scores[i]) < 1e-12
    return ids_out, scores


# ---------------------------------------------------------------------------
# Forward-level checkpoints

SEQ = 12


def forward_inputs(pad, vocab):
    g = torch.Generator().manual_seed(4321)

    def tokens(n):  # never the pad id (below 4 here)
        return torch.randint(4, vocab, (n,), generator=g)

    rows = []  # (ids, mask)
    for n in (7, 3):  # right-padded with 0, as the embedder pads
        ids = torch.zeros(SEQ, dtype=torch.long)
        ids[:n] = tokens(n)
        mask = torch.zeros(SEQ, dtype=torch.long)
        mask[:n] = 1
        rows.append((ids, mask))
    ids = tokens(SEQ)  # full row, real tokens spelled with the pad id
    ids[4] = pad
    ids[9] = pad
    rows.append((ids, torch.ones(SEQ, dtype=torch.long)))
    ids = torch.full((SEQ,), pad, dtype=torch.long)  # left-padded with the pad id
    ids[4:] = tokens(8)
    mask = torch.zeros(SEQ, dtype=torch.long)
    mask[4:] = 1
    rows.append((ids, mask))
    ids = torch.zeros(SEQ, dtype=torch.long)  # pad id first, then 5 tokens
    ids[1:6] = tokens(5)
    ids[0] = pad
    mask = torch.zeros(SEQ, dtype=torch.long)
    mask[:6] = 1
    rows.append((ids, mask))
    rows.append((torch.zeros(SEQ, dtype=torch.long), torch.zeros(SEQ, dtype=torch.long)))  # padding only
    return torch.stack([r[0] for r in rows]), torch.stack([r[1] for r in rows])


def forward_checkpoint(out_root, name, cls, config_cls, model_type, arch, pad, positions, prefix, seed):
    vocab = 1024
    cfg = hf_config(config_cls, vocab, positions, pad)
    model = cls(cfg, add_pooling_layer=False).eval()
    randomise(model, seed)
    d = out_root / name
    write(d, "config.json", config_json(cfg, model_type, [arch]))
    save_weights(d / "model.safetensors", model.state_dict(), prefix)
    model = model.double()
    ids, mask = forward_inputs(pad, vocab)
    with torch.no_grad():
        hidden = model(input_ids=ids, attention_mask=mask).last_hidden_state
    positions_out, values = [], []
    for b in range(ids.shape[0]):
        for t in range(SEQ):
            if mask[b, t] == 1 or t == 0 or mask[b].sum() == 0:
                positions_out.append([b, t])
                values.append([float(f"{v:.9g}") for v in hidden[b, t].tolist()])
    ref = {"batch": ids.shape[0], "seq_len": SEQ, "ids": ids.flatten().tolist(),
           "type_ids": [0] * ids.numel(), "mask": mask.flatten().tolist(),
           "positions": positions_out, "hidden": values}
    (d / "reference.json").write_text(json.dumps(ref, separators=(",", ":")) + "\n")


def cross_check_with_sentence_transformers(enc_out, expected):
    """The expected values again through sentence-transformers (float32),
    when it is installed: SentenceTransformer.encode with normalised
    embeddings, CrossEncoder.predict with max_length set to the truncation.
    Left at its default, CrossEncoder would allow max_position_embeddings
    tokens, numbered up to max_position_embeddings + pad_token_id, beyond the
    table: the reference itself only works up to max_position_embeddings -
    pad_token_id - 1 (roberta-base's tokenizer_config says 512 for 514)."""
    try:
        from sentence_transformers import CrossEncoder, SentenceTransformer
    except ImportError:
        print("sentence-transformers not installed: cross-check skipped")
        return
    for name in ("roberta-embedder", "xlmr-embedder"):
        exp = expected[name]
        texts, want = exp["texts"], torch.tensor(exp["vectors"])
        if name == "xlmr-embedder":  # it truncates to its own length, not to the tokenizer.json's 24
            tok = Tokenizer.from_file(str(enc_out / name / "tokenizer.json"))
            tok.no_truncation()
            tok.no_padding()
            fits = [i for i, t in enumerate(texts) if len(tok.encode(t).ids) <= 24]
            assert len(fits) >= 6
            texts, want = [texts[i] for i in fits], want[fits]
        got = SentenceTransformer(str(enc_out / name), device="cpu").encode(
            texts, normalize_embeddings=True, convert_to_tensor=True).double()
        diff = (got - want).abs().max().item()
        assert diff < 1e-6, (name, diff)
        print(f"{name}: sentence-transformers agrees within {diff:.1e}")
    for name in ("roberta-reranker", "xlmr-reranker"):
        exp = expected[name]
        ce = CrossEncoder(str(enc_out / name), device="cpu", max_length=expected["rerank_truncation"])
        got = ce.predict([(exp["query"], d) for d in exp["documents"]], convert_to_tensor=True).double().cpu()
        diff = (got - torch.tensor(exp["scores"])).abs().max().item()
        assert diff < 1e-6, (name, diff)
        print(f"{name}: sentence-transformers agrees within {diff:.1e}")


# ---------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=str(ROOT), help="repository root to write under")
    args = ap.parse_args()
    root = pathlib.Path(args.root)
    models_out = root / "tests/fixtures/models"
    enc_out = root / "tests/fixtures/encoders"
    torch.set_num_threads(1)
    torch.manual_seed(0)

    forward_checkpoint(models_out, "roberta-gelu-f32", RobertaModel, RobertaConfig, "roberta", "RobertaModel",
                       pad=1, positions=SEQ + 2, prefix="roberta.", seed=11)
    forward_checkpoint(models_out, "xlmr-gelu-f32", XLMRobertaModel, XLMRobertaConfig, "xlm-roberta",
                       "XLMRobertaModel", pad=3, positions=SEQ + 4, prefix="", seed=12)

    with tempfile.TemporaryDirectory() as tmp:
        bpe = bpe_tokenizer_json()
        unigram = unigram_tokenizer_json(tmp)
    bpe_vocab = len(bpe["model"]["vocab"])
    unigram_vocab = len(unigram["model"]["vocab"])
    embed_positions, rerank_positions = 66, 42
    truncation = rerank_positions - PAD - 1
    expected = {"rerank_truncation": truncation}

    # roberta-embedder
    d = enc_out / "roberta-embedder"
    cfg = hf_config(RobertaConfig, bpe_vocab, embed_positions, PAD)
    model = RobertaModel(cfg, add_pooling_layer=False).eval()
    randomise(model, 21)
    write(d, "config.json", config_json(cfg, "roberta", ["RobertaModel"]))
    write(d, "tokenizer.json", json.dumps(bpe, ensure_ascii=False, indent=1) + "\n")
    save_weights(d / "model.safetensors", model.state_dict(), "roberta.")
    tok = Tokenizer.from_file(str(d / "tokenizer.json"))
    model = model.double()
    ids, vecs = embed_reference(model, tok, EMBED_TEXTS)
    # Padding with id 0 (as the embedder pads) instead of the pad id changes nothing.
    _, vecs0 = embed_reference(model, tok, EMBED_TEXTS, pad_id=0)
    assert (vecs - vecs0).abs().max() < 1e-12
    assert any(PAD in row[1:-1] for row in ids), "a text must hold a real token with the pad id"
    too_long = len(tok.encode(LONG_TEXT).ids)
    assert too_long > embed_positions - PAD - 1
    expected["roberta-embedder"] = {"texts": EMBED_TEXTS, "token_ids": ids, "vectors": vecs.tolist(),
                                    "too_long": LONG_TEXT, "too_long_tokens": too_long}

    # xlmr-embedder: truncating to 24, padding to a fixed 32 with <pad>.
    d = enc_out / "xlmr-embedder"
    cfg = hf_config(XLMRobertaConfig, unigram_vocab, embed_positions, PAD)
    model = XLMRobertaModel(cfg, add_pooling_layer=False).eval()
    randomise(model, 22)
    data = dict(unigram)
    data["truncation"] = {"direction": "Right", "max_length": 24, "strategy": "LongestFirst", "stride": 0}
    data["padding"] = {"strategy": {"Fixed": 32}, "direction": "Right", "pad_to_multiple_of": None,
                       "pad_id": PAD, "pad_type_id": 0, "pad_token": "<pad>"}
    write(d, "config.json", config_json(cfg, "xlm-roberta", ["XLMRobertaModel"]))
    write(d, "tokenizer.json", json.dumps(data, ensure_ascii=False, indent=1) + "\n")
    save_weights(d / "model.safetensors", model.state_dict())
    tok = Tokenizer.from_file(str(d / "tokenizer.json"))
    texts = EMBED_TEXTS + [LONG_TEXT]
    model = model.double()
    ids, vecs = embed_reference(model, tok, texts)
    assert all(len(r) == 32 for r in ids)
    # CamemBERT is the same network: the same weights give the same vectors.
    camembert = CamembertModel(hf_config(CamembertConfig, unigram_vocab, embed_positions, PAD),
                               add_pooling_layer=False).eval()
    camembert.load_state_dict(model.float().state_dict())
    _, cvecs = embed_reference(camembert.double(), tok, texts)
    assert (vecs - cvecs).abs().max() < 1e-12
    expected["xlmr-embedder"] = {"texts": texts, "token_ids": ids, "vectors": vecs.tolist()}

    # Cross-encoders.
    for name, cls, config_cls, model_type, tok_data, seed in (
            ("roberta-reranker", RobertaForSequenceClassification, RobertaConfig, "roberta", bpe, 23),
            ("xlmr-reranker", XLMRobertaForSequenceClassification, XLMRobertaConfig, "xlm-roberta", unigram, 24)):
        d = enc_out / name
        vocab = len(tok_data["model"]["vocab"])
        cfg = hf_config(config_cls, vocab, rerank_positions, PAD, num_labels=1)
        model = cls(cfg).eval()
        randomise(model, seed)
        write(d, "config.json", config_json(cfg, model_type, [cls.__name__]))
        write(d, "tokenizer.json", json.dumps(tok_data, ensure_ascii=False, indent=1) + "\n")
        state = model.state_dict()
        assert any(k.startswith("roberta.") for k in state) and "classifier.out_proj.weight" in state
        save_weights(d / "model.safetensors", state)
        tok = Tokenizer.from_file(str(d / "tokenizer.json"))
        tok.enable_truncation(truncation, stride=0, strategy="only_second", direction="right")
        ids, scores = rerank_reference(model.double(), tok, QUERY, DOCUMENTS)
        assert len(ids[-1]) == truncation, "the last document is cut"
        long_query_error = None
        try:
            tok.encode(LONG_QUERY, "paris")
        except Exception as e:  # the reference tokenizer refuses the pair as well
            long_query_error = str(e)
        assert long_query_error is not None
        expected[name] = {"query": QUERY, "documents": DOCUMENTS, "token_ids": ids, "scores": scores,
                          "long_query": LONG_QUERY}

    cross_check_with_sentence_transformers(enc_out, expected)
    write(enc_out, "roberta-expected.json", json.dumps(expected, ensure_ascii=False, indent=1) + "\n")
    for folder in [models_out / "roberta-gelu-f32", models_out / "xlmr-gelu-f32"] + [
            enc_out / n for n in ("roberta-embedder", "xlmr-embedder", "roberta-reranker", "xlmr-reranker")]:
        size = sum(p.stat().st_size for p in folder.iterdir())
        print(f"{os.path.relpath(folder, root)}: {size} bytes")


if __name__ == "__main__":
    main()
