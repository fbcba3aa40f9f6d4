#!/usr/bin/env python3
"""Writes random-weight snapshots shaped like the production models, for the
encoder benchmark (not committed: they are tens of megabytes).

  gte-small/   BertModel, 12 layers, hidden 384, intermediate 1536, 12 heads,
               vocab 30522, 512 positions, F16 weights (as thenlper/gte-small),
               with gte-small's tokenizer.json
  minilm-l6/   the same with 6 layers and all-MiniLM-L6-v2's tokenizer.json
  ms-marco-l6/ BertForSequenceClassification (1 label) with 6 layers, weights
               under "bert." with pooler and a root classifier, F32, with
               ms-marco-MiniLM-L-6-v2's tokenizer.json

The tokenizer files come from the shared models-meta folder.

  python3 tools/encoders/make_bench_models.py OUT_DIR
"""
import json
import pathlib
import shutil
import sys

import torch
from safetensors.torch import save_file
from transformers import BertConfig, BertForSequenceClassification, BertModel

ROOT = pathlib.Path(__file__).resolve().parents[2]
META = ROOT.parent / "shared" / "models-meta"

BASE = dict(vocab_size=30522, hidden_size=384, intermediate_size=1536, num_attention_heads=12,
            max_position_embeddings=512, type_vocab_size=2, hidden_act="gelu", layer_norm_eps=1e-12,
            pad_token_id=0, hidden_dropout_prob=0.1, attention_probs_dropout_prob=0.1, initializer_range=0.02)

MODELS = {
    "gte-small": dict(layers=12, cls=BertModel, dtype=torch.float16, tokenizer="thenlper--gte-small",
                      architectures=["BertModel"]),
    "minilm-l6": dict(layers=6, cls=BertModel, dtype=torch.float32, tokenizer="sentence-transformers--all-MiniLM-L6-v2",
                      architectures=["BertModel"]),
    "ms-marco-l6": dict(layers=6, cls=BertForSequenceClassification, dtype=torch.float32,
                        tokenizer="cross-encoder--ms-marco-MiniLM-L-6-v2",
                        architectures=["BertForSequenceClassification"]),
}


def make(out: pathlib.Path, name: str) -> pathlib.Path:
    info = MODELS[name]
    d = out / name
    if (d / "model.safetensors").exists():
        return d
    d.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(0)
    cfg = dict(BASE, num_hidden_layers=info["layers"])
    kwargs = {"num_labels": 1} if info["cls"] is BertForSequenceClassification else {}
    if info["cls"] is BertModel:
        model = BertModel(BertConfig(**cfg), add_pooling_layer=False)
    else:
        model = info["cls"](BertConfig(**cfg, **kwargs))
    state = {k: v.detach().to(info["dtype"]).contiguous() for k, v in model.state_dict().items()}
    save_file(state, str(d / "model.safetensors"))
    (d / "config.json").write_text(json.dumps(dict(cfg, model_type="bert", architectures=info["architectures"]),
                                              indent=2) + "\n")
    shutil.copyfile(META / info["tokenizer"] / "tokenizer.json", d / "tokenizer.json")
    return d


def main():
    out = pathlib.Path(sys.argv[1])
    for name in MODELS:
        print(make(out, name))


if __name__ == "__main__":
    main()
