#!/usr/bin/env python3
"""Generates the small random BERT checkpoints the tests load.

Each checkpoint goes to tests/fixtures/models/<name>/ as config.json +
model.safetensors (written by transformers' save_pretrained), plus
reference.json: the float32 last hidden states that the transformers
implementation computes for a fixed padded batch, for the C++ forward pass
to be compared against.

Needs torch and transformers (PyPI). Seeds are fixed, so re-running on any
machine rewrites the same models; the reference values can differ from one
torch build to another in the last bits only.

    python3 tools/checkpoints/make_checkpoints.py [--out tests/fixtures/models]
"""
import argparse
import inspect
import json
import pathlib
import shutil

import torch
from safetensors.torch import load_file, save_file
from transformers import BertConfig, BertModel, BertForSequenceClassification

VOCAB = 1024  # the fixture tokenizer has at most this many tokens

# The fixed batch: 4 rows padded to 12 positions.
#   row 0: 7 real tokens, row 1: 3 real tokens,
#   row 2: 12 real tokens, type ids 0 then 1 (a text pair),
#   row 3: padded on the left (4 pad positions, then 8 real tokens),
#   row 4: padding only (mask 0 everywhere).
SEQ = 12
LAYOUT = [
    ("right", 7, 0),
    ("right", 3, 0),
    ("right", 12, 6),
    ("left", 8, 0),
    ("right", 0, 0),
]

# name -> kind (embed: BertModel, rerank: BertForSequenceClassification with one
# label), activation computed, activation written to config.json, stored dtype,
# options (prefix, pooler).
CHECKPOINTS = {
    # Sentence-embedding model, names at the root, exact GELU, F32.
    "bert-gelu-f32": dict(kind="embed", act="gelu", dtype=torch.float32),
    # Same layout with every name under "bert." (model_type "bert"), F16.
    "bert-prefixed-f16": dict(kind="embed", act="gelu", dtype=torch.float16, prefix="bert."),
    # ReLU feed-forward, BF16.
    "bert-relu-bf16": dict(kind="embed", act="relu", dtype=torch.bfloat16),
    # tanh GELU: computed with transformers' "gelu_pytorch_tanh", written to
    # config.json as "geluapproximate", the only spelling the server accepts.
    "bert-gelu-tanh-f16": dict(kind="embed", act="gelu_pytorch_tanh", written_act="geluapproximate",
                               dtype=torch.float16),
    # Cross-encoder: BertForSequenceClassification, one label, pooler present.
    "rerank-pooler-f32": dict(kind="rerank", act="gelu", dtype=torch.float32),
    # Cross-encoder without pooler tensors, F16.
    "rerank-no-pooler-f16": dict(kind="rerank", act="gelu", dtype=torch.float16, pooler=False),
}


def make_inputs():
    g = torch.Generator().manual_seed(1234)
    ids = torch.zeros(len(LAYOUT), SEQ, dtype=torch.long)
    types = torch.zeros_like(ids)
    mask = torch.zeros_like(ids)
    for b, (side, n, second) in enumerate(LAYOUT):
        toks = torch.randint(1, VOCAB, (n,), generator=g)
        sl = slice(0, n) if side == "right" else slice(SEQ - n, SEQ)
        ids[b, sl] = toks
        mask[b, sl] = 1
        if second:
            types[b, second:n] = 1
    return ids, types, mask


def config_for(ckpt, seed):
    cfg = BertConfig(
        vocab_size=VOCAB, hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
        intermediate_size=64, hidden_act=ckpt["act"], max_position_embeddings=64,
        type_vocab_size=2, layer_norm_eps=1e-12, pad_token_id=0, hidden_dropout_prob=0.1,
        attention_probs_dropout_prob=0.1, initializer_range=0.5)
    if ckpt["kind"] == "rerank":
        cfg.num_labels = 1
    cfg._attn_implementation = "eager"
    return cfg


def save(model, out_dir):
    kwargs = {}
    if "safe_serialization" in inspect.signature(model.save_pretrained).parameters:
        kwargs["safe_serialization"] = True
    model.save_pretrained(out_dir, **kwargs)


def build(name, ckpt, seed, out_root):
    torch.manual_seed(seed)
    cfg = config_for(ckpt, seed)
    if ckpt["kind"] == "embed":
        model = BertModel(cfg, add_pooling_layer=False)
    else:
        model = BertForSequenceClassification(cfg)
    # Larger random weights than the default initialisation, so every part of
    # the network (attention pattern, activation shape) matters to the output.
    with torch.no_grad():
        for p in model.parameters():
            p.normal_(0.0, 0.3)
    model.eval()
    # Round the weights to the stored dtype first: the reference is the
    # float32 computation over exactly the weights the file holds.
    model = model.to(ckpt["dtype"]).to(torch.float32)

    out = out_root / name
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    save(model.to(ckpt["dtype"]), out)
    model = model.to(torch.float32)

    st_path = out / "model.safetensors"
    tensors = load_file(st_path)
    rewrite = False
    if ckpt.get("prefix"):
        tensors = {ckpt["prefix"] + k: v for k, v in tensors.items()}
        rewrite = True
    if ckpt["kind"] == "rerank" and not ckpt.get("pooler", True):
        tensors = {k: v for k, v in tensors.items() if ".pooler." not in k}
        rewrite = True
    if rewrite:
        save_file({k: v.contiguous() for k, v in tensors.items()}, st_path, metadata={"format": "pt"})

    # config.json: keep what save_pretrained wrote, but make sure every key the
    # server requires is present, and write the activation in its spelling.
    cfg_path = out / "config.json"
    cj = json.loads(cfg_path.read_text())
    for key in ("vocab_size", "hidden_size", "num_hidden_layers", "num_attention_heads",
                "intermediate_size", "hidden_dropout_prob", "max_position_embeddings",
                "type_vocab_size", "initializer_range", "layer_norm_eps", "pad_token_id"):
        cj[key] = getattr(cfg, key)
    cj["hidden_act"] = ckpt.get("written_act", ckpt["act"])
    cj["model_type"] = "bert"
    cj["architectures"] = ["BertModel" if ckpt["kind"] == "embed" else "BertForSequenceClassification"]
    cfg_path.write_text(json.dumps(cj, indent=2, sort_keys=True) + "\n")

    ids, types, mask = make_inputs()
    with torch.no_grad():
        if ckpt["kind"] == "embed":
            hidden = model(input_ids=ids, token_type_ids=types, attention_mask=mask).last_hidden_state
            logits = None
        else:
            if not ckpt.get("pooler", True):
                model.bert.pooler = None
            res = model.bert(input_ids=ids, token_type_ids=types, attention_mask=mask)
            hidden = res.last_hidden_state
            first = hidden[:, 0]
            pooled = torch.tanh(model.bert.pooler.dense(first)) if model.bert.pooler is not None else first
            logits = model.classifier(pooled)[:, 0]

    # Record the positions callers read: every real token, and position 0 of
    # every row (the classification token, even under left padding). A row of
    # padding only is recorded whole.
    positions, values = [], []
    for b in range(ids.shape[0]):
        for t in range(SEQ):
            if mask[b, t] == 1 or t == 0 or mask[b].sum() == 0:
                positions.append([b, t])
                values.append([float(f"{v:.9g}") for v in hidden[b, t].tolist()])
    ref = {
        "batch": ids.shape[0], "seq_len": SEQ,
        "ids": ids.flatten().tolist(), "type_ids": types.flatten().tolist(),
        "mask": mask.flatten().tolist(),
        "positions": positions, "hidden": values,
    }
    if logits is not None:
        ref["logits"] = [float(f"{v:.9g}") for v in logits.tolist()]
    (out / "reference.json").write_text(json.dumps(ref, separators=(",", ":")) + "\n")
    size = sum(p.stat().st_size for p in out.iterdir())
    print(f"{name}: {size} bytes")


def main():
    ap = argparse.ArgumentParser()
    root = pathlib.Path(__file__).resolve().parents[2]
    ap.add_argument("--out", type=pathlib.Path, default=root / "tests" / "fixtures" / "models")
    args = ap.parse_args()
    torch.set_num_threads(1)
    for i, (name, ckpt) in enumerate(CHECKPOINTS.items()):
        build(name, ckpt, 100 + i, args.out)


if __name__ == "__main__":
    main()
