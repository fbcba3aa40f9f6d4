#!/usr/bin/env python3
"""Writes the golden encodings for SentencePiece Unigram tokenizers, produced
by the reference `tokenizers` package, and the small tokenizer.json files they
come from.

    python3 tools/tokenizer/gen_unigram_fixtures.py [OUTPUT_DIR]

Needs the PyPI packages sentencepiece, transformers, protobuf and tokenizers.
Tiny Unigram models are trained offline with sentencepiece on the corpus of
gen_fixtures.py plus multilingual sentences, then converted to tokenizer.json
by transformers exactly as it converts real XLM-RoBERTa and CamemBERT models:

  xlmr-nfkc        nmt_nfkc rules (the Precompiled map real XLM-R files carry),
                   converted by XLMRobertaTokenizer (WhitespaceSplit + Metaspace)
  camembert-bytes  identity rules (no charsmap), byte pieces in the vocabulary,
                   converted by CamembertTokenizer
  xlmr-rules       a handful of custom rules (rules that overlap, that expand,
                   that delete, that span a grapheme), through the older
                   XLMRobertaConverter (Sequence[Precompiled, Strip, Replace])

Output: OUTPUT_DIR/unigram.json (default tokenizer/test/fixtures) and
OUTPUT_DIR/unigram/<name>/tokenizer.json. The case format is that of
gen_fixtures.py: a base and a patch; a patch string "@charsmap" stands for
the base file's own precompiled_charsmap, so variants do not repeat it.
"""
import json
import os
import shutil
import sys
import tempfile
import warnings

import sentencepiece as spm
import tokenizers
from tokenizers import Tokenizer
from transformers import CamembertTokenizer, XLMRobertaTokenizer
from transformers.convert_slow_tokenizer import SpmConverter, XLMRobertaConverter, import_protobuf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_fixtures import PAIRS, ROOT, TEXTS, random_texts, rle  # noqa: E402

MULTILINGUAL = [
    "Le chat est sur la table et il dort tranquillement.",
    "L'été dernier, nous sommes allés à Besançon ; c'était très agréable !",
    "Der schnelle braune Fuchs springt über den faulen Hund.",
    "Größenwahnsinnige Straßenbahnhaltestellen in München, Köln und Düsseldorf.",
    "Москва — столица России, крупнейший город страны.",
    "Съешь же ещё этих мягких французских булок, да выпей чаю.",
    "東京は日本の首都であり、最大の都市です。",
    "吾輩は猫である。名前はまだ無い。",
    "नमस्ते, आप कैसे हैं? मैं ठीक हूँ।",
    "क्षत्रिय ज्ञान श्री द्वार",
    "서울은 대한민국의 수도입니다.",
    "안녕하세요, 만나서 반갑습니다!",
]

# Graphemes and spellings that the character map treats specially.
MAP_TEXTS = [
    "Ａ\u0301 ｅ\u0301 A\u0301 e\u0301 n\u0303 ñ Ａ Ｂ ｃ",
    "ﬁne ﬂow ① ② ⑴ ㎏ ℡ ™ ½ Ⅻ",
    "#\ufe0f1 *\ufe0f\u20e3 1\ufe0f\u20e3 ❤\ufe0f 👍\U0001f3fd",
    "x\r\ny\n\rz \r\n",
    "a\u200bb \u200bstart end\u200b \u3000ideographic\u3000space",
    "\u1100\u1161\u11a8 \u1100\u1161 각 한",
    "\u0915\u094d\u0937 \u0915\u093f \u0d15\u0d4d\u0d37",
    "  leading and trailing  ",
    "\u2581already\u2581meta \u2581 \u2581\u2581x",
    "<s>inside</s> <mask> <unk> <pad> a<s>b",
    "\x01\x02control\x7f\x8f\x9f start",
    "\t\ttabs\u1680ogham\u2028line\ufeffbom\ufffd",
]

TRAIN_EXTRA = MULTILINGUAL * 6 + [
    "The capital of France is Paris. Berlin is the capital of Germany.",
    "Machine learning models tokenize text into sub-word pieces.",
    "A query and a document: how relevant is the document to the query?",
]


def spm_train(workdir, name, **options):
    corpus = os.path.join(workdir, "corpus.txt")
    if not os.path.exists(corpus):
        lines = TEXTS * 3 + [t for p in PAIRS for t in p] * 2 + TRAIN_EXTRA
        with open(corpus, "w", encoding="utf-8") as f:
            for line in lines:
                line = line.replace("\n", " ").replace("\r", " ").strip()
                if line:
                    f.write(line + "\n")
    prefix = os.path.join(workdir, name)
    spm.SentencePieceTrainer.train(input=corpus, model_prefix=prefix, model_type="unigram", hard_vocab_limit=False,
                                   character_coverage=0.98, num_threads=1, minloglevel=2, seed_sentencepiece_size=20000,
                                   **options)
    return prefix + ".model"


def convert_current(model_file, cls, workdir):
    """The tokenizer.json that transformers writes today for a checkpoint."""
    src = os.path.join(workdir, cls.__name__ + os.path.basename(model_file))
    os.makedirs(src, exist_ok=True)
    shutil.copy(model_file, os.path.join(src, "sentencepiece.bpe.model"))
    tok = cls.from_pretrained(src)
    out = src + "-out"
    tok.save_pretrained(out)
    with open(os.path.join(out, "tokenizer.json"), encoding="utf-8") as f:
        return json.load(f)


def convert_legacy(model_file, converter=XLMRobertaConverter):
    """The older slow-to-fast conversion (Precompiled, Strip, Replace; Metaspace)."""
    class Original:
        vocab_file = model_file

        def convert_tokens_to_ids(self, token):
            return {"<s>": 0, "</s>": 2}[token]

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return json.loads(converter(Original()).converted().to_str())


def generic_spm_parts(model_file):
    """Normalizer and pre-tokenizer of transformers' converter for a plain
    SentencePiece model (the "first" prepend scheme, no split)."""
    proto = import_protobuf().ModelProto()
    with open(model_file, "rb") as f:
        proto.ParseFromString(f.read())
    vocab = [(p.piece, p.score) for p in proto.pieces]
    tok = json.loads(SpmConverter.build_tokenizer_from_spm_proto(proto, vocab, legacy=False).to_str())
    return tok["normalizer"], tok["pre_tokenizer"]


def charsmap_of(obj):
    n = obj.get("normalizer") or {}
    for item in [n] + n.get("normalizers", []):
        if item.get("type") == "Precompiled":
            return item["precompiled_charsmap"]
    return None


def substitute(value, charsmap):
    if value == "@charsmap":
        return charsmap
    if isinstance(value, dict):
        return {k: substitute(v, charsmap) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, charsmap) for v in value]
    return value


def build(case, bases):
    obj = json.loads(json.dumps(bases[case["base"]]))
    patch = substitute(dict(case.get("patch", {})), charsmap_of(obj))
    extra = patch.pop("extra_added_tokens", [])
    obj["model"].update(patch.pop("model_fields", {}))
    obj.update(patch)
    obj["added_tokens"] = obj["added_tokens"] + extra
    tok = Tokenizer.from_str(json.dumps(obj))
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
    except BaseException as e:  # the reference refuses the batch (or panics)
        return {"error": str(e).splitlines()[0] if str(e) else type(e).__name__}
    return {"encodings": [{"ids": rle(e.ids), "type_ids": rle(e.type_ids), "attention_mask": rle(e.attention_mask)}
                          for e in encs]}


def metaspace(**fields):
    return dict({"type": "Metaspace", "replacement": "\u2581"}, **fields)


def cases(legacy_nfkc, generic_normalizer, generic_pre):
    randoms = random_texts(20261216, 200)
    texts = TEXTS + MULTILINGUAL + MAP_TEXTS
    pairs = PAIRS + [(MULTILINGUAL[i], MULTILINGUAL[i + 1]) for i in range(0, len(MULTILINGUAL), 2)]
    common = [{"texts": texts}, {"pairs": pairs}]
    X, C, R = "xlmr-nfkc", "camembert-bytes", "xlmr-rules"
    yield {"name": "XLM-R nmt_nfkc as converted today", "base": X, "batches": common + [{"texts": randoms}]}
    yield {"name": "XLM-R nmt_nfkc without special tokens", "base": X, "add_special_tokens": False,
           "batches": common}
    yield {"name": "XLM-R as the cross-encoder truncates it", "base": X,
           "truncation": {"max_length": 512, "strategy": "only_second"}, "batches": [{"pairs": pairs}]}
    for n in (8, 16, 24):
        yield {"name": f"XLM-R only-second at {n}", "base": X,
               "truncation": {"max_length": n, "strategy": "only_second"},
               "batches": [{"pairs": [p]} for p in pairs]}
    yield {"name": "XLM-R longest-first at 20", "base": X, "truncation": {"max_length": 20},
           "batches": [{"texts": texts[3:20]}, {"pairs": pairs}]}
    yield {"name": "XLM-R older conversion (Sequence[Precompiled, Strip, Replace], Metaspace)", "base": X,
           "patch": {"normalizer": substitute_charsmap(legacy_nfkc["normalizer"]),
                     "pre_tokenizer": legacy_nfkc["pre_tokenizer"]},
           "batches": common + [{"texts": randoms[:60]}]}
    hub_style = [
        ("Precompiled alone, Metaspace with add_prefix_space",
         {"type": "Precompiled", "precompiled_charsmap": "@charsmap"},
         {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True}),
        ("Precompiled and Replace of space runs",
         {"type": "Sequence", "normalizers": [{"type": "Precompiled", "precompiled_charsmap": "@charsmap"},
                                              {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
         metaspace(prepend_scheme="always", split=True)),
        ("Nmt and NFKC", {"type": "Sequence", "normalizers": [{"type": "Nmt"}, {"type": "NFKC"}]},
         metaspace(prepend_scheme="always", split=True)),
        ("Nmt alone", {"type": "Nmt"}, {"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
                                                                             metaspace(prepend_scheme="always")]}),
        ("plain SentencePiece conversion (first, no split)", generic_normalizer, generic_pre),
    ]
    for i, (label, norm, pre) in enumerate(hub_style):
        yield {"name": f"XLM-R files: {label}", "base": X, "patch": {"normalizer": norm, "pre_tokenizer": pre},
               "batches": common + [{"texts": randoms[60 + 25 * i:85 + 25 * i]}]}
    metas = [
        ("always, no split", metaspace(prepend_scheme="always", split=False)),
        ("first, split", metaspace(prepend_scheme="first", split=True)),
        ("first, no split", metaspace(prepend_scheme="first", split=False)),
        ("never, split", metaspace(prepend_scheme="never", split=True)),
        ("add_prefix_space false, never", metaspace(add_prefix_space=False, prepend_scheme="never")),
        ("underscore replacement", {"type": "Metaspace", "replacement": "_", "prepend_scheme": "always",
                                    "split": True}),
    ]
    for label, meta in metas:
        for ws in (False, True):
            pre = {"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"}, meta]} if ws else meta
            yield {"name": f"Metaspace {label}{' after WhitespaceSplit' if ws else ''}", "base": X,
                   "patch": {"pre_tokenizer": pre},
                   "batches": [{"texts": texts}, {"pairs": pairs[:6]}]}
    for label, meta in [("add_prefix_space false against always", metaspace(add_prefix_space=False, prepend_scheme="always")),
                        ("add_prefix_space false, no scheme", metaspace(add_prefix_space=False)),
                        ("a two-character replacement", metaspace(replacement="\u2581\u2581")),
                        ("an unknown prepend scheme", metaspace(prepend_scheme="sometimes"))]:
        yield {"name": f"Metaspace refused: {label}", "base": X, "patch": {"pre_tokenizer": meta}, "batches": []}
    yield {"name": "Metaspace first with leading control characters (Nmt)", "base": X,
           "patch": {"normalizer": {"type": "Nmt"}, "pre_tokenizer": metaspace(prepend_scheme="first", split=False)},
           "batches": [{"texts": ["\x01hello", "\x01 hello", " hello", "\u200bhello", "<s>hello", "hello<s>world",
                                  "a\x01 b"] + texts}]}
    yield {"name": "Metaspace first with a leading-space strip", "base": X,
           "patch": {"normalizer": {"type": "Strip", "strip_left": True, "strip_right": True},
                     "pre_tokenizer": metaspace(prepend_scheme="first", split=True)},
           "batches": [{"texts": [" hello", "  two words ", "<s> x"] + texts}]}
    pad = {"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": 8, "pad_id": 1,
           "pad_type_id": 0, "pad_token": "<pad>"}
    yield {"name": "XLM-R batch-longest padding to a multiple of 8", "base": X, "patch": {"padding": pad},
           "batches": [{"texts": texts[3:12]}, {"pairs": pairs[:5]}]}
    yield {"name": "XLM-R fixed left padding to 40", "base": X,
           "patch": {"padding": dict(pad, strategy={"Fixed": 40}, direction="Left", pad_to_multiple_of=None)},
           "truncation": {"max_length": 40}, "batches": [{"texts": texts[3:12]}, {"pairs": pairs[:5]}]}
    # CamemBERT: identity rules, byte pieces.
    yield {"name": "CamemBERT identity rules as converted today", "base": C,
           "batches": common + [{"texts": randoms[:100]}]}
    yield {"name": "CamemBERT with byte fallback", "base": C, "patch": {"model_fields": {"byte_fallback": True}},
           "batches": common + [{"texts": randoms[100:]}]}
    yield {"name": "byte fallback without an unknown id", "base": C,
           "patch": {"model_fields": {"byte_fallback": True, "unk_id": None}},
           "batches": [{"texts": [t]} for t in texts[:40]]}
    yield {"name": "no unknown id", "base": C, "patch": {"model_fields": {"unk_id": None}},
           "batches": [{"texts": [t]} for t in texts[3:20]]}
    # Custom rules: shortest match, graphemes, deletion, expansion.
    yield {"name": "custom character map through the older converter", "base": R,
           "batches": common + [{"texts": randoms[:100]}]}
    yield {"name": "custom character map, Metaspace after WhitespaceSplit", "base": R,
           "patch": {"pre_tokenizer": {"type": "Sequence", "pretokenizers": [
               {"type": "WhitespaceSplit"}, metaspace(prepend_scheme="always", split=True)]}},
           "batches": [{"texts": texts}]}
    # A hand-made vocabulary: exact ties, fused unknowns, repeated pieces,
    # literal unknown pieces, scores given as integers.
    tiny = [["<unk>", 0.0], ["<s>", 0.0], ["</s>", 0.0], ["\u2581", -1.0], ["a", -1.0], ["b", -1.0], ["ab", -2.0],
            ["abc", -3], ["c", -1.5], ["bc", -2.5], ["\u2581a", -1.5], ["\u2581ab", -3.5], ["d", -4.0],
            ["<0x78>", -5.0], ["<0x79>", -5.0], ["a", -0.5], ["xy", -9.0], ["\u00e9", -2.0], ["e", -1.0],
            ["<unk>", -1.0]]
    tiny_texts = ["ab", "abc", "aab", "abcd", "a b c", "xyz", "xxyy", "x y", "zz", "zabz", "éé e\u0301", "d d d",
                  "<unk>", "a<unk>b", "x<unk>y", "q<unk>", "", " ", "abab ab abcabc", "ÿþ", "💥a"]
    for label, fields in [("with an unknown id", {}), ("with byte fallback", {"byte_fallback": True})]:
        yield {"name": f"tiny vocabulary {label}", "base": X,
               "patch": {"model_fields": dict({"vocab": tiny, "unk_id": 0}, **fields), "normalizer": None,
                         "pre_tokenizer": metaspace(prepend_scheme="always", split=True), "added_tokens": []},
               "batches": [{"texts": tiny_texts}]}


def substitute_charsmap(normalizer):
    """The normalizer with its charsmap replaced by the placeholder."""
    text = json.dumps(normalizer)
    cm = charsmap_of({"normalizer": normalizer})
    return json.loads(text.replace(json.dumps(cm), '"@charsmap"')) if cm else normalizer


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tokenizer", "test", "fixtures")
    os.environ.setdefault("RUST_BACKTRACE", "0")
    with tempfile.TemporaryDirectory() as work:
        nfkc = spm_train(work, "nfkc", vocab_size=500, normalization_rule_name="nmt_nfkc")
        ident = spm_train(work, "bytes", vocab_size=800, normalization_rule_name="identity", byte_fallback=True)
        rules_tsv = os.path.join(work, "rules.tsv")
        with open(rules_tsv, "w", encoding="utf-8") as f:
            f.write("41\t61\n41 301\tC1\n65 301\tE9\n6E 303\tF1\nFB01\t66 69\n200B\t\n3000\t20\nD A\t20\n"
                    "23 FE0F\t23\n2460\t28 31 29\nFF21\t41\n")
        rules = spm_train(work, "rules", vocab_size=500, normalization_rule_tsv=rules_tsv)
        bases = {
            "xlmr-nfkc": convert_current(nfkc, XLMRobertaTokenizer, work),
            "camembert-bytes": convert_current(ident, CamembertTokenizer, work),
            "xlmr-rules": convert_legacy(rules),
        }
        legacy_nfkc = convert_legacy(nfkc)
        generic_normalizer, generic_pre = generic_spm_parts(nfkc)
    generic_normalizer = substitute_charsmap(generic_normalizer)
    for name, obj in bases.items():
        path = os.path.join(out_dir, "unigram", name)
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "tokenizer.json"), "w", encoding="utf-8") as f:
            json.dump(obj, f, ensure_ascii=False, separators=(",", ":"))
            f.write("\n")
    result = {"generator": "tools/tokenizer/gen_unigram_fixtures.py", "tokenizers_version": tokenizers.__version__,
              "strings": [], "cases": []}
    index = {}

    def ref(text):
        if text not in index:
            index[text] = len(result["strings"])
            result["strings"].append(text)
        return index[text]

    for case in cases(legacy_nfkc, generic_normalizer, generic_pre):
        entry = {k: v for k, v in case.items() if k != "batches"}
        entry["batches"] = []
        try:
            tok = build(case, bases)
        except Exception as e:  # the reference refuses the file
            entry["load_error"] = str(e)
            result["cases"].append(entry)
            continue
        add = case.get("add_special_tokens", True)
        for batch in case["batches"]:
            b = {"texts": [ref(t) for t in batch["texts"]]} if "texts" in batch else \
                {"pairs": [[ref(a), ref(b)] for a, b in batch["pairs"]]}
            b.update(run_batch(tok, batch, add))
            entry["batches"].append(b)
        result["cases"].append(entry)
    out = os.path.join(out_dir, "unigram.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=True, separators=(",", ":"))
        f.write("\n")
    n = sum(len(b.get("encodings", [])) for c in result["cases"] for b in c["batches"])
    e = sum(1 for c in result["cases"] for b in c["batches"] if "error" in b)
    print(f"wrote {out}: {len(result['cases'])} cases, {n} encodings, {e} refused batches, "
          f"{os.path.getsize(out)} bytes")


if __name__ == "__main__":
    main()
