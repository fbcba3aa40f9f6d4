#!/usr/bin/env python3
"""Writes the golden encodings of the byte-pair-encoding tokenizers
(tokenizer/test/fixtures/bpe.json), produced by the reference `tokenizers`
package from roberta-base's real tokenizer.json (shared/models-meta), from
variants of it, and from small BPE tokenizers trained here on the corpus.

    python3 tools/tokenizer/gen_bpe_fixtures.py [OUTPUT]

The layout is that of gen_fixtures.py ("strings", cases of batches, the
run-length id lists), with one addition: "tokenizers" holds the small
trained tokenizer.json documents, and a case names either a "base" folder
of shared/models-meta or one of them as "inline". `patch` replaces
top-level members, `extra_added_tokens` are appended to "added_tokens" and
`model_fields` replace members of "model"; `truncation` replaces the
tokenizer's truncation settings before encoding. A batch may carry its own
`truncation` and `add_special_tokens`, which hold for that batch alone (so
that one tokenizer serves several settings).
"""
import json
import os
import sys

import tokenizers
from tokenizers import Tokenizer, models, pre_tokenizers, trainers

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_fixtures import META, PAIRS, ROOT, TEXTS, random_texts, rle, tok_entry  # noqa: E402

ROBERTA = "FacebookAI--roberta-base"

MULTILINGUAL = [
    "Der schnelle braune Fuchs springt über den faulen Hund.",
    "Le cœur a ses raisons que la raison ne connaît point.",
    "¿Dónde está la biblioteca? Está cerca de la estación.",
    "Ο Σωκράτης ήταν Έλληνας φιλόσοφος από την Αθήνα.",
    "Москва — столица России, крупнейший по численности населения город.",
    "東京は日本の首都であり、世界最大級の都市圏を形成している。",
    "北京是中华人民共和国的首都，也是全国政治中心。",
    "서울특별시는 대한민국의 수도이자 최대 도시이다.",
    "القاهرة هي عاصمة جمهورية مصر العربية وأكبر مدنها.",
    "ירושלים היא בירת ישראל והעיר הגדולה ביותר בה.",
    "नई दिल्ली भारत की राजधानी है।",
    "กรุงเทพมหานครเป็นเมืองหลวงของประเทศไทย",
    "Hà Nội là thủ đô của nước Cộng hòa Xã hội chủ nghĩa Việt Nam.",
    "İstanbul, Türkiye'nin en kalabalık şehridir.",
    "Kraków jest jednym z najstarszych miast w Polsce, założonym w VII wieku.",
    "Ísland er eyríki í Norður-Atlantshafi; höfuðborgin heitir Reykjavík.",
]

# Byte-level specifics: contractions, runs of spaces before words and at the
# end, newlines, the special tokens of the file inside text.
BYTE_LEVEL = [
    "I'm sure they'll say it's theirs, we'd've ' s 'S 'LL",
    "  two leading spaces",
    "trailing spaces   ",
    "a\n\nb \n c\t\td",
    " \u00a0\u2003x\u3000y",
    "<mask>",
    " <mask>",
    "hello <mask>  <mask>world<mask>",
    "<s>x</s> <pad><unk>",
    "<s >< /s><MASK>",
    "ab" * 150,
    "0123456789 12,345.67 1e-9 ¼ ²",
]


def load_base(name):
    with open(os.path.join(META, name, "tokenizer.json"), encoding="utf-8") as f:
        return json.load(f)


def train(corpus, vocab_size, limit_alphabet, **options):
    """A small character-level BPE over white-space words."""
    model = Tokenizer(models.BPE(unk_token="<unk>", **options))
    model.pre_tokenizer = pre_tokenizers.Whitespace()
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, special_tokens=["<unk>"], limit_alphabet=limit_alphabet,
                                  show_progress=False, **options)
    model.train_from_iterator(corpus, trainer)
    return json.loads(model.to_str())


def with_bytes(doc, skip):
    """Adds the <0xNN> byte tokens to the model's vocabulary, except the bytes
    in `skip` (so that some characters still fall back to the unknown token)."""
    vocab = doc["model"]["vocab"]
    for b in range(256):
        if b not in skip:
            vocab[f"<0x{b:02X}>"] = len(vocab)
    return doc


def inline_tokenizers():
    corpus = TEXTS + MULTILINGUAL
    plain = with_bytes(train(corpus * 2, 400, 80), skip=range(0xF0, 0xF5))
    plain["model"]["byte_fallback"] = True
    # One file with the merges as "left right" strings, the other as pairs.
    plain["model"]["merges"] = [f"{a} {b}" for a, b in plain["model"]["merges"]]
    affixes = with_bytes(train(corpus * 2, 400, 80, continuing_subword_prefix="##", end_of_word_suffix="</w>"),
                         skip=range(0xE0, 0xF5))
    affixes["model"]["byte_fallback"] = True
    return {"plain": plain, "affixes": affixes}


def build(case, inline):
    obj = json.loads(json.dumps(inline[case["inline"]])) if "inline" in case else load_base(case["base"])
    patch = dict(case.get("patch", {}))
    extra = patch.pop("extra_added_tokens", [])
    obj["model"].update(patch.pop("model_fields", {}))
    obj.update(patch)
    obj["added_tokens"] = obj["added_tokens"] + extra
    tok = Tokenizer.from_str(json.dumps(obj))
    set_truncation(tok, case.get("truncation"))
    return tok


def set_truncation(tok, t):
    if t is not None:
        tok.enable_truncation(max_length=t["max_length"], stride=t.get("stride", 0),
                              strategy=t.get("strategy", "longest_first"), direction=t.get("direction", "right"))


def run_batch(tok, batch, add_special):
    try:
        if "texts" in batch:
            encs = tok.encode_batch(batch["texts"], add_special_tokens=add_special)
        else:
            encs = tok.encode_batch([tuple(p) for p in batch["pairs"]], add_special_tokens=add_special)
    except Exception as e:  # the reference refuses the batch
        return {"error": str(e)}
    return {"encodings": [{"ids": rle(e.ids), "type_ids": rle(e.type_ids), "attention_mask": rle(e.attention_mask)}
                          for e in encs]}


def byte_level(add_prefix_space=False, use_regex=True):
    return {"type": "ByteLevel", "add_prefix_space": add_prefix_space, "trim_offsets": True, "use_regex": use_regex}


def cases(inline):
    randoms = random_texts(20261215, 400)
    texts = TEXTS + MULTILINGUAL + BYTE_LEVEL
    common = [{"texts": texts}, {"pairs": PAIRS}]
    rb = {"base": ROBERTA}
    few = TEXTS[:25] + MULTILINGUAL[::3] + BYTE_LEVEL
    yield dict(rb, name="roberta-base as published (no model type)", batches=common + [{"texts": randoms[:150]}])
    yield dict(rb, name="roberta-base without special tokens", add_special_tokens=False, batches=common)
    yield dict(rb, name="roberta-base with the model type", patch={"model_fields": {"type": "BPE"}},
               batches=[{"texts": texts[:20]}])
    yield dict(rb, name="ByteLevel add_prefix_space", patch={"pre_tokenizer": byte_level(add_prefix_space=True)},
               batches=common + [{"texts": randoms[200:230]}])
    yield dict(rb, name="ByteLevel without the regex", patch={"pre_tokenizer": byte_level(use_regex=False)},
               batches=[{"texts": few}])
    yield dict(rb, name="ByteLevel without the regex, with a prefix space",
               patch={"pre_tokenizer": byte_level(add_prefix_space=True, use_regex=False)},
               batches=[{"texts": texts[:30] + BYTE_LEVEL}])
    llama3 = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*"
              r"|\s*[\r\n]+|\s+(?!\S)|\s+")
    for label, pre in [
        ("Split regex then ByteLevel without its regex", [
            {"type": "Split", "pattern": {"Regex": llama3}, "behavior": "Isolated", "invert": False},
            byte_level(use_regex=False)]),
        ("WhitespaceSplit then ByteLevel with a prefix space", [{"type": "WhitespaceSplit"},
                                                                byte_level(add_prefix_space=True)]),
        ("ByteLevel then Whitespace", [byte_level(), {"type": "Whitespace"}]),
        ("Digits then ByteLevel", [{"type": "Digits", "individual_digits": True}, byte_level()]),
    ]:
        yield dict(rb, name=f"pre-tokenizer Sequence: {label}",
                   patch={"pre_tokenizer": {"type": "Sequence", "pretokenizers": pre}},
                   batches=[{"texts": few}, {"texts": randoms[260:280]}])
    yield dict(rb, name="BPE ignore_merges", patch={"model_fields": {"ignore_merges": True}},
               batches=[{"texts": few}])
    yield dict(rb, name="BPE dropout 1 (no merges)", patch={"model_fields": {"dropout": 1.0}},
               batches=[{"texts": texts[3:20]}])
    for label, post in [
        ("none", None),
        ("RobertaProcessing", {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0],
                               "trim_offsets": True, "add_prefix_space": False}),
        ("ByteLevel", {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True}),
        ("Sequence of ByteLevel and RobertaProcessing", {"type": "Sequence", "processors": [
            {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False, "use_regex": True},
            {"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0], "trim_offsets": True,
             "add_prefix_space": True}]}),
        ("RobertaProcessing with other ids", {"type": "RobertaProcessing", "sep": ["x", 7], "cls": ["y", 9],
                                              "trim_offsets": False, "add_prefix_space": False}),
    ]:
        yield dict(rb, name=f"post-processor {label}, with and without special tokens",
                   patch={"post_processor": post}, truncation={"max_length": 9},
                   batches=[dict(b, add_special_tokens=add) for add in (True, False)
                            for b in [{"texts": texts[3:8]}, {"pairs": PAIRS}]])
    batches = [{"pairs": PAIRS, "truncation": {"max_length": 512, "strategy": "only_second"}}]
    for n in (8, 16, 24):
        batches += [{"pairs": [p], "truncation": {"max_length": n, "strategy": "only_second"}} for p in PAIRS]
    yield dict(rb, name="only-second truncation as the cross-encoder sets it", batches=batches)
    batches = []
    for strategy in ("longest_first", "only_first"):
        for direction in ("right", "left"):
            for n in (4, 9, 20):
                t = {"max_length": n, "strategy": strategy, "direction": direction}
                batches += [{"texts": texts[3:12], "truncation": t}] + [{"pairs": [p], "truncation": t} for p in PAIRS]
    batches += [dict(b, truncation={"max_length": 6}, add_special_tokens=False)
                for b in [{"texts": texts[3:8]}, {"pairs": PAIRS}]]
    yield dict(rb, name="truncation: strategies, directions, lengths, without special tokens", batches=batches)
    yield dict(rb, name="batch-longest left padding to a multiple of 8",
               patch={"padding": {"strategy": "BatchLongest", "direction": "Left", "pad_to_multiple_of": 8,
                                  "pad_id": 1, "pad_type_id": 0, "pad_token": "<pad>"}},
               batches=[{"texts": texts[3:9]}, {"pairs": PAIRS[:4]}, {"texts": [""]}])
    yield dict(rb, name="fixed padding to 24 with truncation to 24",
               patch={"padding": {"strategy": {"Fixed": 24}, "direction": "Right", "pad_to_multiple_of": None,
                                  "pad_id": 1, "pad_type_id": 0, "pad_token": "<pad>"},
                      "truncation": {"max_length": 24, "stride": 0, "strategy": "LongestFirst",
                                     "direction": "Right"}},
               batches=[{"texts": texts[3:12]}, {"pairs": PAIRS}])
    extra = [
        tok_entry("<mark>", 50265, lstrip=True, rstrip=True, special=True),
        tok_entry("cat", 50266, single_word=True),
        tok_entry("Hello World", 50267, normalized=True),
        tok_entry(" spaced", 50268),
        tok_entry("<mask>", 50264, lstrip=True, special=True, normalized=False),
    ]
    yield dict(rb, name="added tokens: stripped, single-word, with a space",
               patch={"extra_added_tokens": extra},
               batches=[{"texts": ["x <mark> y  <mark>\tz<mark>", " <mark> ", "cat concat cats (cat) cat.",
                                   "say Hello World, hello world", "a spaced b  spaced", "<mask><mark><mask>"]
                         + texts[:20]}])

    small_texts = TEXTS[3:30] + MULTILINGUAL[::2] + ["unaffable café", "aaaa bbbb", "😀 x😀y 中文字", "ǅ ß ﬁ"]
    for name in inline:
        yield {"name": f"small {name}", "inline": name,
               "batches": [{"texts": texts + small_texts[-4:]}, {"texts": randoms[:40]}]}
    for label, fields in [
        ("fuse_unk", {"fuse_unk": True}),
        ("without byte fallback", {"byte_fallback": False}),
        ("without byte fallback, fuse_unk", {"byte_fallback": False, "fuse_unk": True}),
        ("no unknown token", {"unk_token": None, "byte_fallback": False}),
        ("an unknown token outside the vocabulary", {"unk_token": "<nope>", "byte_fallback": False}),
        ("ignore_merges", {"ignore_merges": True}),
        ("dropout 1", {"dropout": 1.0}),
    ]:
        for base in ("plain", "affixes"):
            yield {"name": f"small {base}: {label}", "inline": base, "patch": {"model_fields": fields},
                   "batches": [{"texts": small_texts + randoms[40:50]}] + [{"texts": [t]} for t in small_texts[-12:]]}
    merges = inline["plain"]["model"]["merges"]
    yield {"name": "small plain: a merge listed twice takes its later rank", "inline": "plain",
           "patch": {"model_fields": {"merges": merges + merges[:40]}}, "batches": [{"texts": small_texts}]}
    yield {"name": "small affixes: merges reversed", "inline": "affixes",
           "patch": {"model_fields": {"merges": inline["affixes"]["model"]["merges"][::-1]}},
           "batches": [{"texts": small_texts}]}
    yield {"name": "small plain: a #version line before the merges", "inline": "plain",
           "patch": {"model_fields": {"merges": ["#version: 0.2"] + merges}},
           "batches": [{"texts": small_texts[:12]}]}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tokenizer", "test", "fixtures", "bpe.json")
    inline = inline_tokenizers()
    result = {"generator": "tools/tokenizer/gen_bpe_fixtures.py", "tokenizers_version": tokenizers.__version__,
              "tokenizers": inline, "strings": [], "cases": []}
    index = {}

    def ref(text):
        if text not in index:
            index[text] = len(result["strings"])
            result["strings"].append(text)
        return index[text]

    for case in cases(inline):
        tok = build(case, inline)
        add = case.get("add_special_tokens", True)
        entry = {k: v for k, v in case.items() if k != "batches"}
        entry["batches"] = []
        for batch in case["batches"]:
            b = {"texts": [ref(t) for t in batch["texts"]]} if "texts" in batch else \
                {"pairs": [[ref(a), ref(b)] for a, b in batch["pairs"]]}
            for key in ("truncation", "add_special_tokens"):
                if key in batch:
                    b[key] = batch[key]
            if "truncation" in batch:
                set_truncation(tok, batch["truncation"])
            b.update(run_batch(tok, batch, batch.get("add_special_tokens", add)))
            if "truncation" in batch:
                tok.no_truncation()
                set_truncation(tok, case.get("truncation"))
            entry["batches"].append(b)
        result["cases"].append(entry)
    with open(out, "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=True, separators=(",", ":"))
        f.write("\n")
    n = sum(len(b.get("encodings", [])) for c in result["cases"] for b in c["batches"])
    e = sum(1 for c in result["cases"] for b in c["batches"] if "error" in b)
    print(f"wrote {out}: {len(result['cases'])} cases, {n} encodings, {e} refused batches, {os.path.getsize(out)} bytes")


if __name__ == "__main__":
    main()
