#!/usr/bin/env python3
"""Compares the C++ normalisers with the reference character for character.

A synthetic tokenizer.json whose WordPiece vocabulary holds every character
(alone and with the "##" prefix), with no pre-tokenizer, turns each text into
one id per character of its normalised form, so equal ids mean equal
normalised text. Runs random strings rich in combining marks, Hangul, Greek
and code points from every plane through several normalisers.

    python3 tools/tokenizer/check_normalizers.py BUILD/bench/tokenizer/tokenizer_bench [COUNT]
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import unicodedata

from tokenizers import Tokenizer

BERT = {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True, "strip_accents": None,
        "lowercase": True}
VARIANTS = {
    "BertNormalizer": BERT,
    "BertNormalizer cased, accents stripped": dict(BERT, lowercase=False, strip_accents=True),
    "BertNormalizer no cleaning": dict(BERT, clean_text=False),
    "NFD": {"type": "NFD"},
    "NFC": {"type": "NFC"},
    "NFKC": {"type": "NFKC"},
    "NFKD": {"type": "NFKD"},
    "NFKD + StripAccents + Lowercase": {"type": "Sequence", "normalizers": [
        {"type": "NFKD"}, {"type": "StripAccents"}, {"type": "Lowercase"}]},
    "Lowercase": {"type": "Lowercase"},
    "StripAccents": {"type": "StripAccents"},
    "NFD + StripAccents + Lowercase": {"type": "Sequence", "normalizers": [
        {"type": "NFD"}, {"type": "StripAccents"}, {"type": "Lowercase"}]},
}


def texts(count):
    rng = random.Random(11)
    marks = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF and unicodedata.combining(chr(c))]
    out = []
    for _ in range(count):
        s = []
        for _ in range(rng.randint(1, 24)):
            r = rng.random()
            if r < 0.3:
                c = rng.choice(marks)
            elif r < 0.45:
                c = rng.randint(0xC0, 0x24F)
            elif r < 0.55:
                c = rng.randint(0x370, 0x52F)
            elif r < 0.6:
                c = rng.randint(0x1F00, 0x1FFF)
            elif r < 0.65:
                c = rng.randint(0xAC00, 0xD7A3)
            elif r < 0.85:
                c = rng.randint(0, 0x10FFFF)
                if 0xD800 <= c <= 0xDFFF:
                    c = 0x41
            else:
                c = rng.randint(0x20, 0x7E)
            s.append(chr(c))
        out.append("".join(s))
    return out


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    corpus = texts(count)
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        corpus_path = os.path.join(tmp, "corpus.jsonl")
        with open(corpus_path, "w", encoding="utf-8") as f:
            for t in corpus:
                f.write(json.dumps(t) + "\n")
        for name, norm in VARIANTS.items():
            ref_tok = Tokenizer.from_str(json.dumps({
                "version": "1.0", "truncation": None, "padding": None, "added_tokens": [],
                "normalizer": norm, "pre_tokenizer": None, "post_processor": None, "decoder": None,
                "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                          "max_input_chars_per_word": 1000, "vocab": {"[UNK]": 0}}}))
            n = ref_tok.normalizer
            normalized = [n.normalize_str(t) for t in corpus]
            chars = sorted({c for t in normalized for c in t})
            vocab = {"[UNK]": 0}
            for c in chars:
                vocab[c] = len(vocab)
                vocab["##" + c] = len(vocab)
            obj = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [],
                   "normalizer": norm, "pre_tokenizer": None, "post_processor": None, "decoder": None,
                   "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                             "max_input_chars_per_word": 1000, "vocab": vocab}}
            path = os.path.join(tmp, "tokenizer.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(obj, f)
            ref = [" ".join(map(str, e.ids)) for e in Tokenizer.from_file(path).encode_batch(corpus)]
            ours = subprocess.run([binary, path, corpus_path, "dump"], capture_output=True, text=True,
                                  check=True).stdout.splitlines()
            bad = [i for i in range(len(corpus)) if ours[i] != ref[i]]
            failures += bool(bad)
            print(f"{name:40s} {len(corpus)} texts, {len(chars)} distinct characters after normalising, "
                  f"{len(bad)} differ" + (f"; first {json.dumps(corpus[bad[0]])}" if bad else ""))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
