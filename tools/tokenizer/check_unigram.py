#!/usr/bin/env python3
"""Compares quillbax-tokenize with the reference `tokenizers` package on many
random texts built to stress the SentencePiece character map (grapheme
clusters of every kind, characters with and without a rule, marks after
mapped characters) and the Unigram model.

    python3 tools/tokenizer/check_unigram.py BUILD/tokenizer/tool/quillbax-tokenize \
        tokenizer/test/fixtures/unigram/xlmr-nfkc/tokenizer.json [COUNT]

Prints the number of texts compared and every text whose ids differ.
"""
import json
import random
import subprocess
import sys

from tokenizers import Tokenizer

MARKS = [0x300, 0x301, 0x308, 0x323, 0x327, 0x20DD, 0x20E3, 0xFE0F, 0xFE0E, 0x200D, 0x93F, 0x94D, 0x9BE, 0xE31,
         0x1F3FB, 0x1F3FD, 0x3099, 0x309A, 0x11A8, 0x1161]
BASES = [0x41, 0x61, 0x65, 0x6E, 0x23, 0x31, 0xD, 0xA, 0x20, 0xFF21, 0xFF45, 0x2460, 0x2163, 0x1100, 0xAC00, 0x915,
         0x600, 0x1F1EB, 0x1F1F7, 0x1F44D, 0x1F468, 0x2764, 0xFB01, 0x3000, 0x200B, 0x1, 0x7F, 0x9F, 0xE0001, 0x110BD]


def random_text(rng):
    out = []
    for _ in range(rng.randint(1, 12)):
        r = rng.random()
        if r < 0.45:
            out.append(chr(rng.choice(BASES)))
        elif r < 0.75:
            out.append(chr(rng.choice(MARKS)))
        elif r < 0.9:
            out.append(chr(rng.randint(0x20, 0x7E)))
        else:
            c = rng.randint(0, 0x10FFFF)
            out.append(chr(c) if not 0xD800 <= c <= 0xDFFF else " ")
    return "".join(out)


def main():
    tool, path = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    rng = random.Random(1)
    texts = [random_text(rng) for _ in range(count)]
    ref = Tokenizer.from_file(path)
    expected = [e.ids for e in ref.encode_batch(texts)]
    run = subprocess.run([tool, path], input="\n".join(json.dumps(t) for t in texts) + "\n", capture_output=True,
                         text=True, check=True)
    got = [json.loads(line)["ids"] for line in run.stdout.splitlines()]
    bad = [(t, e, g) for t, e, g in zip(texts, expected, got) if e != g]
    for t, e, g in bad[:20]:
        print(json.dumps(t), "reference", e, "ours", g)
    print(f"{len(texts)} texts, {len(bad)} differ")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
