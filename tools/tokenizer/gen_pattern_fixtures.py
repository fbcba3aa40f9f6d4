#!/usr/bin/env python3
"""Writes golden encodings for the pattern-based and small pipeline parts
(normalizers Replace and Prepend, pre-tokenizer Split, post-processor
Sequence), produced by the reference `tokenizers` package from a small
hand-written tokenizer.json.

    python3 tools/tokenizer/gen_pattern_fixtures.py [OUTPUT]

The base tokenizer has a character-level WordPiece vocabulary (every
character of the texts and of the replacement strings, alone and as a
"##" continuation), so the ids show exactly which characters the normalizer
produced and where the pre-tokenizer cut. Each case replaces top-level
members of the base ("patch"); a case whose file the reference refuses to
load carries "load_error" with our tokenizer's message for it.
"""
import json
import os
import sys

import tokenizers
from tokenizers import Tokenizer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

TEXTS = [
    "",
    " ",
    "Hello, World!",
    "hello  world\tagain\n",
    "the-final--countdown",
    "--lead and trail--",
    "aaaaa baab aab",
    "The year 2024 had 366 days; 1,000,000 ok?",
    "I'm sure it's what they've said, we'll see.",
    "Crème brûlée naïve",
    "e\u0301 a\u0328\u0301 o\u0308",
    "emoji 😀👍🏽 ok",
    "中文 分词",
    "  spaced   out  ",
    "UPPER lower MiXeD",
    "ﬁnance Ⅻ ＡＢＣ１２３ ㎏ ½ ǅ x² ẛ\u0323 ﬀ ℌ ㍻ ｶﾞ",
    "\u1100\u1161\u11a8 \uac00\u11a8 e\u0323\u0302 \u212b \u2126 \u0344 a\u0345\u0301",
    "excluded \u2adc \u2add\u0338 \u0958 \u0915\u093c \ufb1d \U0001d15e \U0001d157\U0001d165",
]
PAIRS = [["Hello, World!", "the-final--countdown"], ["", "aaaaa baab"], ["I'm sure", "  spaced   out  "]]

CONTENTS = ["▁", "x", "-", "#", "hi", "|", ">", "<", " ", "[SPACE]"]


def base_tokenizer():
    chars = sorted({c for t in TEXTS + [s for p in PAIRS for s in p] + CONTENTS for c in t})
    vocab = {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3}
    for c in chars:
        vocab.setdefault(c, len(vocab))
        vocab.setdefault("##" + c, len(vocab))
    special = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                "normalized": False, "special": True} for t, i in vocab.items() if i < 4]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": special,
        "normalizer": None,
        "pre_tokenizer": {"type": "WhitespaceSplit"},
        "post_processor": TEMPLATE,
        "decoder": None,
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def special(name, type_id=0):
    return {"SpecialToken": {"id": name, "type_id": type_id}}


def seq(name, type_id):
    return {"Sequence": {"id": name, "type_id": type_id}}


SPECIALS = {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
            "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}
TEMPLATE = {"type": "TemplateProcessing",
            "single": [special("[CLS]"), seq("A", 0), special("[SEP]")],
            "pair": [special("[CLS]"), seq("A", 0), special("[SEP]"), seq("B", 1), special("[SEP]", 1)],
            "special_tokens": SPECIALS}
OTHER_TEMPLATE = {"type": "TemplateProcessing",
                  "single": [seq("A", 3), special("[SEP]", 2)],
                  "pair": [seq("A", 4), special("[CLS]", 5), seq("B", 6)],
                  "special_tokens": SPECIALS}
BERT = {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]}


def replace(pattern, content):
    return {"type": "Replace", "pattern": pattern, "content": content}


def split(pattern, behavior, invert=False):
    return {"type": "Split", "pattern": pattern, "behavior": behavior, "invert": invert}


GPT2 = r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"
BEHAVIORS = ["Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous"]


def cases():
    # Normalizers, with no pre-tokenizer so that spaces reach the model.
    normalizers = [
        ("Replace String space", replace({"String": " "}, "▁")),
        ("Replace String two chars by nothing", replace({"String": "aa"}, "")),
        ("Replace String empty pattern", replace({"String": ""}, "x")),
        ("Replace String multi-char content", replace({"String": "-"}, "[SPACE]")),
        ("Replace Regex whitespace runs", replace({"Regex": r"\s+"}, " ")),
        ("Replace Regex empty matches", replace({"Regex": "a*"}, "-")),
        ("Replace Regex empty pattern", replace({"Regex": ""}, "|")),
        ("Replace Regex case-insensitive", replace({"Regex": "(?i)hello"}, "hi")),
        ("Replace Regex punctuation class", replace({"Regex": r"\p{P}"}, "")),
        ("Replace Regex digits", replace({"Regex": r"\d+"}, "#")),
        ("Replace Regex anchors", {"type": "Sequence", "normalizers": [
            replace({"Regex": "^"}, ">"), replace({"Regex": "$"}, "<")]}),
        ("Replace Regex word boundary", replace({"Regex": r"\b"}, "|")),
        ("Replace Regex any char", replace({"Regex": "."}, "x")),
        ("Replace Regex marks", replace({"Regex": r"\p{M}"}, "")),
        ("Replace Regex upper POSIX class", replace({"Regex": "[[:upper:]]"}, "#")),
        ("Replace Regex alternation and groups", replace({"Regex": r"(l+)(o)|e(?=\s)"}, "x")),
        ("Replace Regex multiline dot and newline", replace({"Regex": r"\n|\t"}, " ")),
        ("Prepend", {"type": "Prepend", "prepend": "▁"}),
        ("Prepend then Replace (metaspace style)", {"type": "Sequence", "normalizers": [
            {"type": "Prepend", "prepend": "▁"}, replace({"String": " "}, "▁")]}),
        ("NFC", {"type": "NFC"}),
        ("NFKC", {"type": "NFKC"}),
        ("NFKD", {"type": "NFKD"}),
        ("NFKC then Lowercase", {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"}]}),
        ("Replace then Prepend then Lowercase", {"type": "Sequence", "normalizers": [
            replace({"Regex": r"\s+"}, " "), {"type": "Prepend", "prepend": "hi"}, {"type": "Lowercase"}]}),
    ]
    for label, norm in normalizers:
        yield {"name": f"normalizer: {label}", "patch": {"normalizer": norm, "pre_tokenizer": None},
               "batches": [{"texts": TEXTS}, {"pairs": PAIRS}]}
    # Split pre-tokenizers.
    patterns = [
        ("String space", {"String": " "}),
        ("String dash", {"String": "-"}),
        ("String two chars", {"String": "aa"}),
        ("Regex whitespace", {"Regex": r"\s+"}),
        ("Regex words", {"Regex": r"\w+"}),
        ("Regex GPT-2", {"Regex": GPT2}),
        ("Regex empty matches", {"Regex": "a*"}),
        ("Regex lookahead", {"Regex": r"(?=[A-Z])"}),
    ]
    for label, pattern in patterns:
        for behavior in BEHAVIORS:
            for invert in (False, True):
                yield {"name": f"Split {label} {behavior}{' inverted' if invert else ''}",
                       "patch": {"pre_tokenizer": split(pattern, behavior, invert)},
                       "batches": [{"texts": TEXTS}]}
    yield {"name": "Split String empty pattern", "patch": {"pre_tokenizer": split({"String": ""}, "Isolated")},
           "batches": [{"texts": TEXTS}]}
    yield {"name": "Split in a Sequence after WhitespaceSplit", "patch": {"pre_tokenizer": {
        "type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"}, split({"Regex": r"\p{P}"}, "Isolated")]}},
        "batches": [{"texts": TEXTS}, {"pairs": PAIRS}]}
    # Sequence post-processors.
    posts = [
        ("of one template", {"type": "Sequence", "processors": [TEMPLATE]}),
        ("of BertProcessing", {"type": "Sequence", "processors": [BERT]}),
        ("nested", {"type": "Sequence", "processors": [{"type": "Sequence", "processors": [OTHER_TEMPLATE]}]}),
        ("empty", {"type": "Sequence", "processors": []}),
    ]
    for label, post in posts:
        for add in (True, False):
            yield {"name": f"post-processor Sequence {label}, special tokens {add}", "patch": {"post_processor": post},
                   "add_special_tokens": add, "truncation": {"max_length": 9},
                   "batches": [{"texts": TEXTS[2:6]}, {"pairs": PAIRS}]}
    # Files the reference refuses to load.
    yield {"name": "Replace with an invalid regex", "patch": {"normalizer": replace({"Regex": "(a"}, "")},
           "load_error": "normalizer Replace regex '(a': end pattern with unmatched parenthesis"}
    yield {"name": "Split with an invalid regex", "patch": {"pre_tokenizer": split({"Regex": "[z-a]"}, "Isolated")},
           "load_error": "pre_tokenizer Split regex '[z-a]': empty range in char class"}
    yield {"name": "Sequence of two post-processors", "patch": {"post_processor": {
        "type": "Sequence", "processors": [TEMPLATE, {"type": "Sequence", "processors": [BERT]}]}},
        "load_error": "unsupported post_processor Sequence of 2 processors", "reference_loads": True}
    yield {"name": "Split with an unknown behavior", "patch": {"pre_tokenizer": split({"String": "a"}, "Merged")},
           "load_error": "unknown Split behavior 'Merged'"}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tokenizer", "test", "fixtures", "patterns.json")
    base = base_tokenizer()
    result = {"generator": "tools/tokenizer/gen_pattern_fixtures.py", "tokenizers_version": tokenizers.__version__,
              "base": base, "cases": []}
    for case in cases():
        obj = dict(base)
        obj.update(case["patch"])
        if "load_error" in case:
            try:
                Tokenizer.from_str(json.dumps(obj))
                loaded = True
            except Exception:
                loaded = False
            # A few files the reference takes are refused here on purpose.
            if loaded != case.pop("reference_loads", False):
                raise SystemExit(f"the reference {'loads' if loaded else 'refuses'} {case['name']!r}")
            result["cases"].append(case)
            continue
        tok = Tokenizer.from_str(json.dumps(obj))
        if "truncation" in case:
            tok.enable_truncation(**case["truncation"])
        add = case.get("add_special_tokens", True)
        entry = dict(case)
        entry["batches"] = []
        for batch in case["batches"]:
            b = dict(batch)
            items = batch["texts"] if "texts" in batch else [tuple(p) for p in batch["pairs"]]
            try:
                encs = tok.encode_batch(items, add_special_tokens=add)
                b["encodings"] = [{"ids": e.ids, "type_ids": e.type_ids, "attention_mask": e.attention_mask}
                                  for e in encs]
            except Exception as e:  # the reference refuses the batch
                b["error"] = str(e)
            entry["batches"].append(b)
        result["cases"].append(entry)
    with open(out, "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=True, separators=(",", ":"))
        f.write("\n")
    print(f"wrote {out}: {len(result['cases'])} cases, {os.path.getsize(out)} bytes")


if __name__ == "__main__":
    main()
