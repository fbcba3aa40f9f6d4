#!/usr/bin/env python3
"""Writes the golden encodings the tokenizer tests compare against, produced
by the reference `tokenizers` package from the real tokenizer.json files of
the default models (shared/models-meta) and from variants of them.

    python3 tools/tokenizer/gen_fixtures.py [OUTPUT]

Texts are stored once, in "strings", and batches refer to them by index.
A case names a base tokenizer.json (a folder of shared/models-meta) and an
optional `patch`: top-level members that replace the file's own, plus
`extra_added_tokens` appended to its "added_tokens" and `model_fields` that
replace members of its "model". `truncation`, when
present, replaces the tokenizer's truncation settings before encoding, as the
cross-encoder does.
"""
import json
import os
import random
import sys

import tokenizers
from tokenizers import Tokenizer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
META = os.path.join(ROOT, "..", "shared", "models-meta")
MSMARCO = "cross-encoder--ms-marco-MiniLM-L-6-v2"
GTE = "thenlper--gte-small"
MINILM = "sentence-transformers--all-MiniLM-L6-v2"

TEXTS = [
    "",
    " ",
    "\t\n\r ",
    "Hello, World!",
    "The quick brown fox jumps over the lazy dog.",
    "what is the capital of france?",
    "Paris is the capital and most populous city of France.",
    "I can't believe it's not butter... really?!",
    "e-mail: john.doe+tag@example.com, url: https://example.org/a/b?c=d&e=f#g",
    "3.14159 x 10^-3 = 0.00314159; 1,000,000 $100 50% #1",
    "def f(x): return x**2  # comment\n\tprint(f(3))",
    "unaffable unbelievably antidisestablishmentarianism",
    "Crème brûlée, naïve café, Ångström, façade, jalapeño, Zürich",
    "e\u0301 a\u0328\u0301 o\u0308\u0304 a\u0301\u0316 q\u0307\u0323",
    "İstanbul ΣΊΣΥΦΟΣ straße ǅemal ﬁnance Ⅻ ＡＢＣ１２３",
    "Ελληνικά: άλφα, βήτα; Русский язык: Ёлка, щука.",
    "中文分词测试：北京大学生前来应聘。",
    "日本語のテキスト、カタカナとひらがな。",
    "한국어 텍스트 처리 테스트입니다",
    "العربية: مرحبا بالعالم، هذا اختبار.",
    "עברית: שלום עולם",
    "हिन्दी में पाठ, संस्कृतम्",
    "ภาษาไทยง่ายนิดเดียว",
    "emoji 😀 🥰 🫠 👍🏽 👨‍👩‍👧 🇫🇷 ❤️ ✨",
    "controls\x00\x01\x07\x1b\x7f\x85 end",
    "zero\u200bwidth\u200c\u200dsoft\u00adhyphen\ufeffbom\ufffdrepl",
    "nbsp\u00a0ideo\u3000line\u2028para\u2029thin\u2009nnbsp\u202f",
    "private \ue000\uf8ff \U000f0000 unassigned \u0378 \U0002fffe nonchar \uffff \U0010ffff",
    "math 𝐀𝐁𝐂 𝟘𝟙 ℌ ℵ ∑∫√∞ ≠ ≤",
    "rare CJK 𫠠 𫤟 𫤠 𬺰 𰀀 \U0002ceaf",
    "[CLS] [SEP] [MASK] [PAD] [UNK]",
    "x[SEP]y[MASK][MASK]z",
    "[cls] [ SEP ] [Mask] [[CLS]] [CLS",
    "a" * 100,
    "b" * 101,
    "supercalifragilisticexpialidocious" * 3,
    ("word " * 60).strip(),
    "Ǆ ǅ ǆ Ǳ ǲ ǳ ΐ ΰ ẞ ß K Å Ω",
    "Ⓐⓑ ⅰⅱ ㎏ ㍻ ﷺ ﹏ ＿",
    "tab\tsep\nnewline\r\ncrlf\x0bvt\x0cff",
    "mixed Latin和中文and한국어and日本語",
    "multi  spaces   and\t\ttabs",
    "...!!!???,,,;;;:::---___***",
    "¿Qué tal? ¡Muy bien! «quotes» „low“ ‘single’ —dash– …",
    "Dž is one letter; ĳ too; ŉ is gone",
    "\u0300\u0301 leading marks and trailing a\u0300",
    "ｶﾀｶﾅ halfwidth, ㄅㄆㄇ bopomofo, ꀀ yi",
]

PAIRS = [
    ("what is the capital of france?", "Paris is the capital and most populous city of France."),
    ("how many people live in berlin?", "Berlin has a population of 3,520,031 registered inhabitants in an area of 891.82 square kilometers."),
    ("", ""),
    ("query", ""),
    ("", "document only"),
    ("Crème brûlée?", "A dessert with a layer of hardened caramelized sugar: crème brûlée."),
    ("中文问题", "中文回答，包含标点。"),
    ("[CLS] in query", "[SEP] in document [MASK]"),
    ("short", " ".join(["token"] * 40)),
    (" ".join(["long query"] * 20), "short doc"),
    (" ".join(["alpha"] * 30), " ".join(["beta"] * 30)),
    (" ".join(["gamma"] * 7), " ".join(["delta"] * 9)),
]


def random_texts(seed, count):
    rng = random.Random(seed)
    pools = [
        (30, lambda: rng.randint(0x20, 0x7E)),
        (8, lambda: rng.randint(0xA0, 0x24F)),
        (8, lambda: rng.randint(0x300, 0x36F)),
        (4, lambda: rng.randint(0x370, 0x52F)),
        (4, lambda: rng.randint(0x2000, 0x2BFF)),
        (4, lambda: rng.randint(0x3000, 0x30FF)),
        (5, lambda: rng.randint(0x4E00, 0x9FFF)),
        (5, lambda: rng.randint(0xAC00, 0xD7A3)),
        (4, lambda: rng.randint(0x1F300, 0x1FAFF)),
        (4, lambda: rng.choice([0x0, 0x9, 0xA, 0xD, 0x85, 0xA0, 0xAD, 0x200B, 0x3000, 0xFEFF, 0xFFFD])),
        (4, lambda: rng.randint(0x0900, 0x0DFF)),
        (4, lambda: rng.randint(0x1E00, 0x1FFF)),
        (6, lambda: rng.choice([c for c in [rng.randint(0, 0x10FFFF)] if not 0xD800 <= c <= 0xDFFF] or [0x20])),
        (10, lambda: 0x20),
    ]
    weights = [w for w, _ in pools]
    out = []
    for _ in range(count):
        n = rng.randint(1, 40)
        cps = [rng.choices(pools, weights)[0][1]() for _ in range(n)]
        out.append("".join(chr(c) for c in cps))
    return out


def load_base(name):
    with open(os.path.join(META, name, "tokenizer.json"), encoding="utf-8") as f:
        return json.load(f)


def build(case):
    obj = load_base(case["base"])
    patch = dict(case.get("patch", {}))
    extra = patch.pop("extra_added_tokens", [])
    obj["model"].update(patch.pop("model_fields", {}))
    obj.update(patch)
    obj["added_tokens"] = obj["added_tokens"] + extra
    if "patch" in case:
        tok = Tokenizer.from_str(json.dumps(obj))
    else:
        tok = Tokenizer.from_file(os.path.join(META, case["base"], "tokenizer.json"))
    t = case.get("truncation")
    if t is not None:
        tok.enable_truncation(max_length=t["max_length"], stride=t.get("stride", 0),
                              strategy=t.get("strategy", "longest_first"), direction=t.get("direction", "right"))
    return tok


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


def rle(values):
    """Space-separated values; a run of n > 2 equal values v is written v*n."""
    out, i = [], 0
    while i < len(values):
        j = i
        while j < len(values) and values[j] == values[i]:
            j += 1
        out += [f"{values[i]}*{j - i}"] if j - i > 2 else [str(values[i])] * (j - i)
        i = j
    return " ".join(out)


def tok_entry(content, id_, **flags):
    d = {"id": id_, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": False}
    d.update(flags)
    return d


def cases():
    randoms = random_texts(20261215, 400)
    common = [{"texts": TEXTS}, {"pairs": PAIRS}]
    yield {"name": "ms-marco as published", "base": MSMARCO, "batches": common + [{"texts": randoms}]}
    yield {"name": "ms-marco without special tokens", "base": MSMARCO, "add_special_tokens": False,
           "batches": common}
    yield {"name": "ms-marco as the cross-encoder truncates it", "base": MSMARCO,
           "truncation": {"max_length": 512, "strategy": "only_second"}, "batches": [{"pairs": PAIRS}]}
    for n in (16, 24):
        yield {"name": f"ms-marco only-second at {n}", "base": MSMARCO,
               "truncation": {"max_length": n, "strategy": "only_second"},
               "batches": [{"pairs": [p]} for p in PAIRS]}
    yield {"name": "gte-small as published (truncation and fixed padding to 128)", "base": GTE,
           "batches": [{"texts": TEXTS[:12] + TEXTS[33:37]}, {"pairs": PAIRS}]}
    yield {"name": "all-MiniLM as published", "base": MINILM, "batches": [{"texts": TEXTS[20:30]}]}
    for strategy in ("longest_first", "only_first"):
        for direction in ("right", "left"):
            for n in (5, 12, 13, 20):
                yield {"name": f"truncation {strategy} {direction} {n}", "base": MSMARCO,
                       "truncation": {"max_length": n, "strategy": strategy, "direction": direction},
                       "batches": [{"texts": TEXTS[3:12]}] + [{"pairs": [p]} for p in PAIRS]}
    for strategy in ("longest_first", "only_second"):
        yield {"name": f"truncation {strategy} with a stride", "base": MSMARCO,
               "truncation": {"max_length": 20, "stride": 3, "strategy": strategy},
               "batches": [{"pairs": [p]} for p in PAIRS] + [{"texts": TEXTS[3:12]}]}
    yield {"name": "only-second on single texts", "base": MSMARCO,
           "truncation": {"max_length": 8, "strategy": "only_second"},
           "batches": [{"texts": ["short text"]}, {"texts": ["a much longer text that must be truncated here"]}]}
    yield {"name": "truncation without special tokens", "base": MSMARCO, "add_special_tokens": False,
           "truncation": {"max_length": 6}, "batches": [{"texts": TEXTS[3:8]}, {"pairs": PAIRS}]}
    yield {"name": "truncation to the special tokens alone", "base": MSMARCO,
           "truncation": {"max_length": 3}, "batches": [{"texts": TEXTS[3:6]}, {"pairs": PAIRS[:3]}]}
    pad = {"strategy": "BatchLongest", "direction": "Left", "pad_to_multiple_of": 8, "pad_id": 7,
           "pad_type_id": 3, "pad_token": "[unused6]"}
    yield {"name": "batch-longest left padding to a multiple of 8", "base": MSMARCO, "patch": {"padding": pad},
           "batches": [{"texts": TEXTS[3:9]}, {"pairs": PAIRS[:4]}, {"texts": [""]}]}
    yield {"name": "fixed right padding to 10, multiple of 4", "base": MSMARCO,
           "patch": {"padding": {"strategy": {"Fixed": 10}, "direction": "Right", "pad_to_multiple_of": 4,
                                 "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"}},
           "batches": [{"texts": TEXTS[3:9]}]}
    bert = {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
            "strip_accents": None, "lowercase": True}
    for label, change in [("cased", {"lowercase": False}), ("cased, accents stripped", {"lowercase": False, "strip_accents": True}),
                          ("lowercase, accents kept", {"strip_accents": False}),
                          ("no cleaning", {"clean_text": False}), ("no CJK spacing", {"handle_chinese_chars": False})]:
        yield {"name": f"BertNormalizer {label}", "base": MSMARCO, "patch": {"normalizer": dict(bert, **change)},
               "batches": [{"texts": TEXTS}, {"texts": randoms[:100]}]}
    for label, norm in [
        ("no normalizer", None),
        ("NFD + Lowercase + StripAccents", {"type": "Sequence", "normalizers": [
            {"type": "NFD"}, {"type": "Lowercase"}, {"type": "StripAccents"}]}),
        ("Strip + BertNormalizer", {"type": "Sequence", "normalizers": [
            {"type": "Strip", "strip_left": True, "strip_right": False}, bert]}),
        ("StripAccents alone", {"type": "StripAccents"}),
    ]:
        yield {"name": f"normalizer: {label}", "base": MSMARCO, "patch": {"normalizer": norm},
               "batches": [{"texts": TEXTS}, {"texts": randoms[100:200]}]}
    for label, pre in [("no pre-tokenizer", None), ("WhitespaceSplit", {"type": "WhitespaceSplit"}),
                       ("Sequence of WhitespaceSplit and BertPreTokenizer", {"type": "Sequence", "pretokenizers": [
                           {"type": "WhitespaceSplit"}, {"type": "BertPreTokenizer"}]}),
                       ("Whitespace", {"type": "Whitespace"})] + [
                       (f"Punctuation {b}", {"type": "Sequence", "pretokenizers": [
                           {"type": "WhitespaceSplit"}, {"type": "Punctuation", "behavior": b}]})
                       for b in ("Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous")] + [
                       (f"Digits individual {d}", {"type": "Sequence", "pretokenizers": [
                           {"type": "BertPreTokenizer"}, {"type": "Digits", "individual_digits": d}]})
                       for d in (False, True)]:
        yield {"name": f"pre-tokenizer: {label}", "base": MSMARCO, "patch": {"pre_tokenizer": pre},
               "batches": [{"texts": TEXTS + ["a..b,,c!? (x) .start end. -a- --b--", "...", "a.b.c",
                                               "2024 v1.23 x²³ ١٢٣ Ⅻ ½ 12ab34"]},
                           {"texts": randoms[300:330]}]}
    for label, post in [
        ("none", None),
        ("BertProcessing", {"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", 101]}),
        ("template with a two-id token and other type ids", {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 2}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 4}}, {"SpecialToken": {"id": "<s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 5}}, {"SpecialToken": {"id": "[SEP]", "type_id": 6}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 7}}],
            "special_tokens": {"<s>": {"id": "<s>", "ids": [101, 1], "tokens": ["[CLS]", "[unused0]"]},
                               "[SEP]": {"id": "[SEP]", "ids": [102], "tokens": ["[SEP]"]}}}),
    ]:
        for add in (True, False):
            yield {"name": f"post-processor: {label}, special tokens {add}", "base": MSMARCO,
                   "patch": {"post_processor": post}, "add_special_tokens": add,
                   "truncation": {"max_length": 9},
                   "batches": [{"texts": TEXTS[3:8]}, {"pairs": PAIRS}]}
    extra = [
        tok_entry("Hello World", 30522, normalized=True),
        tok_entry("<mark>", 30523, lstrip=True, rstrip=True, special=True),
        tok_entry("cat", 30524, single_word=True),
        tok_entry("[unused1]", 2, special=True),
        tok_entry("naïve", 30525, normalized=True),
        tok_entry("ab", 30526),
        tok_entry("abc", 30527),
        tok_entry("Mär", 30528, single_word=True, normalized=False),
        tok_entry("qzx", 30529, single_word=True),
        tok_entry("[unused1]", 30530, special=True),
    ]
    texts = ["say Hello World and hello world, HELLO WORLD", "x <mark> y  <mark>\tz<mark>",
             "cat concat cats cat. _cat cat_ (cat) 1cat caté écat", "[unused1] [UNUSED1]",
             "NAÏVE naive naïve", "abc ab abcd xabcx a b c", "Mär Märchen März", " <mark> ", "<mark><mark>",
             "cat", "a Hello Worldcat b", "qzx qzxy xqzx _qzx qzx_ (qzx) 1qzx qzxé éqzx qzx.qzx"]
    yield {"name": "added tokens: normalized, stripped, single-word, new ids", "base": MSMARCO,
           "patch": {"extra_added_tokens": extra}, "batches": [{"texts": texts + TEXTS}, {"texts": randoms[200:300]}]}
    yield {"name": "WordPiece with short words", "base": MSMARCO,
           "patch": {"model_fields": {"max_input_chars_per_word": 5}},
           "batches": [{"texts": TEXTS[3:15]}]}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tokenizer", "test", "fixtures", "reference.json")
    result = {"generator": "tools/tokenizer/gen_fixtures.py", "tokenizers_version": tokenizers.__version__,
              "strings": [], "cases": []}
    index = {}

    def ref(text):
        if text not in index:
            index[text] = len(result["strings"])
            result["strings"].append(text)
        return index[text]

    for case in cases():
        tok = build(case)
        add = case.get("add_special_tokens", True)
        entry = {k: v for k, v in case.items() if k != "batches"}
        entry["batches"] = []
        for batch in case["batches"]:
            b = {"texts": [ref(t) for t in batch["texts"]]} if "texts" in batch else \
                {"pairs": [[ref(a), ref(b)] for a, b in batch["pairs"]]}
            b.update(run_batch(tok, batch, add))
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
