#!/usr/bin/env python3
"""Derives the per-code-point tables of the tokenizer from the reference
`tokenizers` package by asking it about every code point, one at a time.

The reference's character classes (what counts as a control character, as
punctuation, as a nonspacing mark, which characters have a compatibility
mapping, its lowercase and NFD mappings) come from
Unicode tables of varying age; probing it is the only way to agree with it on
every code point. Writes tokenizer/src/unicode_tables.inc.

    python3 tools/tokenizer/gen_unicode_tables.py [OUTPUT]
"""
import os
import sys
import unicodedata

import tokenizers
from tokenizers import AddedToken, Tokenizer, models
from tokenizers import normalizers as N
from tokenizers import pre_tokenizers as P

MAX_CP = 0x110000
HANGUL_FIRST, HANGUL_LAST = 0xAC00, 0xD7A3


def code_points():
    for c in range(MAX_CP):
        if 0xD800 <= c <= 0xDFFF:
            continue
        yield c


def hangul_nfd(c):
    s = c - HANGUL_FIRST
    lead, vowel, trail = 0x1100 + s // 588, 0x1161 + (s % 588) // 28, s % 28
    return [lead, vowel] + ([0x11A7 + trail] if trail else [])


def ranges(cps):
    out = []
    for c in sorted(cps):
        if out and out[-1][1] + 1 == c:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out_path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "tokenizer", "src", "unicode_tables.inc")

    clean = N.BertNormalizer(clean_text=True, handle_chinese_chars=False, strip_accents=False, lowercase=False)
    chinese = N.BertNormalizer(clean_text=False, handle_chinese_chars=True, strip_accents=False, lowercase=False)
    lower = N.Lowercase()
    nfd = N.NFD()
    nfkd = N.NFKD()
    strip = N.StripAccents()
    bert_strip = N.BertNormalizer(clean_text=False, handle_chinese_chars=False, strip_accents=True, lowercase=False)
    ws_split = P.WhitespaceSplit()
    bert_pre = P.BertPreTokenizer()
    regex_pre = P.Whitespace()
    punct_pre = P.Punctuation()
    digits_pre = P.Digits(individual_digits=True)

    sw = Tokenizer(models.WordPiece({"[UNK]": 0, "x": 1}, unk_token="[UNK]"))
    sw.add_tokens([AddedToken("X", single_word=True, normalized=False)])
    x_id = sw.token_to_id("X")
    sw_y = Tokenizer(models.WordPiece({"[UNK]": 0, "x": 1}, unk_token="[UNK]"))
    sw_y.add_tokens([AddedToken("Y", single_word=True, normalized=False)])
    y_id = sw_y.token_to_id("Y")

    sets = {k: set() for k in ("clean_remove", "clean_space", "whitespace", "bert_punct", "chinese",
                               "nonspacing_mark", "combining_mark", "word_char", "numeric", "compatibility")}
    # Classes that turn out identical to one above; checked, not emitted.
    same_as = {"regex_word": "word_char", "regex_space": "whitespace", "punctuation": "bert_punct"}
    alias = {k: set() for k in same_as}
    lower_map, nfd_map = {}, {}
    for c in code_points():
        ch = chr(c)
        r = clean.normalize_str(ch)
        if r == "":
            sets["clean_remove"].add(c)
        elif r == " " and ch != " ":
            sets["clean_space"].add(c)
        else:
            assert r == ch, hex(c)
        r = chinese.normalize_str(ch)
        if r == " " + ch + " ":
            sets["chinese"].add(c)
        else:
            assert r == ch, hex(c)
        r = lower.normalize_str(ch)
        if r != ch:
            lower_map[c] = [ord(x) for x in r]
        r = nfd.normalize_str(ch)
        if r != ch:
            if HANGUL_FIRST <= c <= HANGUL_LAST:
                assert [ord(x) for x in r] == hangul_nfd(c), hex(c)
            else:
                nfd_map[c] = [ord(x) for x in r]
        else:
            assert not (HANGUL_FIRST <= c <= HANGUL_LAST), hex(c)
        # NFKD differs from NFD exactly on the characters with a
        # compatibility mapping the reference knows (its data is older than
        # utf8proc's, which supplies the mappings themselves).
        if nfkd.normalize_str(ch) != r:
            sets["compatibility"].add(c)
        # The BERT normaliser drops nonspacing marks after NFD; the
        # StripAccents normaliser drops every combining mark, without NFD.
        r = strip.normalize_str(ch)
        if r == "":
            sets["combining_mark"].add(c)
        else:
            assert r == ch, hex(c)
        if c not in nfd_map and not (HANGUL_FIRST <= c <= HANGUL_LAST):
            r = bert_strip.normalize_str(ch)
            if r == "":
                sets["nonspacing_mark"].add(c)
            else:
                assert r == ch, hex(c)
        pieces = [p for p, _ in ws_split.pre_tokenize_str("a" + ch + "b")]
        if pieces == ["a", "b"]:
            sets["whitespace"].add(c)
        pieces = [p for p, _ in bert_pre.pre_tokenize_str("a" + ch + "b")]
        if pieces == ["a", ch, "b"]:
            sets["bert_punct"].add(c)
        # The Whitespace pre-tokenizer's \w+|[^\w\s]+: a word character joins
        # "a" and "b", a space separates them and disappears.
        pieces = [p for p, _ in regex_pre.pre_tokenize_str("a" + ch + "b")]
        if pieces == ["a" + ch + "b"]:
            alias["regex_word"].add(c)
        elif pieces == ["a", "b"]:
            alias["regex_space"].add(c)
        else:
            assert pieces == ["a", ch, "b"], hex(c)
        pieces = [p for p, _ in digits_pre.pre_tokenize_str("a" + ch + "b")]
        if pieces == ["a", ch, "b"]:
            sets["numeric"].add(c)
        else:
            assert pieces == ["a" + ch + "b"], hex(c)
        pieces = [p for p, _ in punct_pre.pre_tokenize_str("a" + ch + "b")]
        if pieces == ["a", ch, "b"]:
            alias["punctuation"].add(c)
        else:
            assert pieces == ["a" + ch + "b"], hex(c)
        probe, probe_id, token = (sw, x_id, "X") if c != ord("X") else (sw_y, y_id, "Y")
        before = probe_id not in probe.encode(ch + token).ids
        after = probe_id not in probe.encode(token + ch).ids
        assert before == after, hex(c)
        if before:
            sets["word_char"].add(c)

    for name, other in same_as.items():
        if alias[name] != sets[other]:
            raise SystemExit(f"{name} differs from {other}: the tokenizer needs a table of its own for it")

    # Canonical combining classes. Two probes per code point find every mark
    # the reference reorders (class 1..239 moves before U+0345, class 240;
    # any class above 1 moves after U+0334, class 1). Python's own table then
    # proposes each mark's class and the reference's ordering against one
    # mark of every class confirms it.
    nonzero = set()
    for c in code_points():
        if c in nfd_map or (HANGUL_FIRST <= c <= HANGUL_LAST):
            continue
        ch = chr(c)
        if nfd.normalize_str("a\u0345" + ch) != "a\u0345" + ch or nfd.normalize_str("a" + ch + "\u0334") != "a" + ch + "\u0334":
            nonzero.add(c)
    reps = {}
    for c in sorted(nonzero):
        reps.setdefault(unicodedata.combining(chr(c)), c)
    reps.pop(0, None)

    def consistent(c, k):
        for j, r in reps.items():
            if r == c:
                continue
            got1 = nfd.normalize_str("a" + chr(c) + chr(r))
            got2 = nfd.normalize_str("a" + chr(r) + chr(c))
            swap1 = got1 != "a" + chr(c) + chr(r)
            swap2 = got2 != "a" + chr(r) + chr(c)
            if swap1 != (k > j) or swap2 != (k < j):
                return False
        return True

    ccc = {}
    for c in sorted(nonzero):
        py = unicodedata.combining(chr(c))
        if py and consistent(c, py):
            ccc[c] = py
            continue
        found = [k for k in sorted(reps) if consistent(c, k)]
        if len(found) != 1:
            raise SystemExit(f"cannot place the combining class of U+{c:04X} (python says {py}, fits {found})")
        ccc[c] = found[0]
    for c, d in nfd_map.items():
        for x in d:
            if unicodedata.combining(chr(x)) and x not in ccc:
                raise SystemExit(f"decomposition part U+{x:04X} of U+{c:04X} has no class in the reference")

    lines = [
        f"// Generated by tools/tokenizer/gen_unicode_tables.py from tokenizers {tokenizers.__version__}; do not edit.",
        "// Every table is sorted by code point.",
        "",
    ]
    for name, cps in sets.items():
        cname = "k" + "".join(p.capitalize() for p in name.split("_")) + "Ranges"
        lines.append(f"constexpr CodePointRange {cname}[] = {{")
        rs = ranges(cps)
        for i in range(0, len(rs), 6):
            lines.append("    " + " ".join(f"{{0x{a:X}, 0x{b:X}}}," for a, b in rs[i:i + 6]))
        lines.append("};")
        lines.append("")
    max_lower = max(len(v) for v in lower_map.values())
    max_nfd = max(len(v) for v in nfd_map.values())
    assert max_lower <= 3 and max_nfd <= 4, (max_lower, max_nfd)
    lines.append("constexpr Mapping kLowercase[] = {")
    for c, v in sorted(lower_map.items()):
        lines.append(f"    {{0x{c:X}, {len(v)}, {{{', '.join(f'0x{x:X}' for x in v)}}}}},")
    lines.append("};")
    lines.append("")
    lines.append("// Canonical decompositions, Hangul syllables excepted (computed).")
    lines.append("constexpr Mapping kDecomposition[] = {")
    for c, v in sorted(nfd_map.items()):
        lines.append(f"    {{0x{c:X}, {len(v)}, {{{', '.join(f'0x{x:X}' for x in v)}}}}},")
    lines.append("};")
    lines.append("")
    lines.append("constexpr CombiningClass kCombiningClass[] = {")
    items = sorted(ccc.items())
    for i in range(0, len(items), 6):
        lines.append("    " + " ".join(f"{{0x{c:X}, {k}}}," for c, k in items[i:i + 6]))
    lines.append("};")
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print(f"wrote {out_path}: " + ", ".join(f"{k} {len(v)}" for k, v in sets.items())
          + f", lowercase {len(lower_map)}, decomposition {len(nfd_map)}, combining {len(ccc)}")


if __name__ == "__main__":
    main()
