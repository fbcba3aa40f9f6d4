#!/usr/bin/env python3
"""Runs every code point, alone, through the NFC, NFKC and NFKD normalizers
of quillbax-tokenize and of the reference, and reports the code points whose
normalised forms differ.

A synthetic tokenizer.json whose WordPiece vocabulary holds every character
(alone and with the "##" prefix), with no pre-tokenizer, turns each text into
one id per character of its normalised form.

    python3 tools/tokenizer/check_code_points.py BUILD/tokenizer/tool/quillbax-tokenize
"""
import json
import os
import subprocess
import sys
import tempfile

from tokenizers import normalizers as N


def main():
    tool = sys.argv[1]
    cps = [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "tokenizer.json")
        for name in ("NFC", "NFKC", "NFKD"):
            ref = [getattr(N, name)().normalize_str(c) for c in cps]
            vocab = {"[UNK]": 0}
            for ch in sorted({ch for t in ref for ch in t} | set(cps)):
                vocab[ch] = len(vocab)
                vocab["##" + ch] = len(vocab)
            with open(path, "w", encoding="utf-8") as f:
                json.dump({"version": "1.0", "truncation": None, "padding": None, "added_tokens": [],
                           "normalizer": {"type": name}, "pre_tokenizer": None, "post_processor": None,
                           "decoder": None,
                           "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                                     "max_input_chars_per_word": 1000, "vocab": vocab}}, f)
            token = {v: (k[2:] if k.startswith("##") else k) for k, v in vocab.items()}
            chosen = [i for i in range(len(cps)) if ref[i] != ""]
            stdin = "".join(json.dumps(cps[i]) + "\n" for i in chosen).encode()
            run = subprocess.run([tool, path], input=stdin, capture_output=True, check=True)
            lines = run.stdout.decode().splitlines()
            assert len(lines) == len(chosen)
            bad = [f"U+{ord(cps[i]):04X}" for i, line in zip(chosen, lines)
                   if "".join(token[x] for x in json.loads(line)["ids"]) != ref[i]]
            failures += bool(bad)
            print(f"{name:5s} {len(chosen)} code points, {len(bad)} differ" + (f": {' '.join(bad[:20])}" if bad else ""))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
