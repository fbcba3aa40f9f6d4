#!/usr/bin/env python3
"""Writes the expectations for the quillbax-tokenize command-line test
(tokenizer/test/cli_test.py): what the tool must print and its exit status
for given arguments and input lines.

    python3 tools/tokenizer/gen_cli_fixtures.py [OUTPUT]

The encodings come from the reference `tokenizers` package; texts and pairs
of a mixed input are encoded as two batches, as the tool does. Error texts
are the tool's own and are written here by hand; for the batch and
truncation failures the generator checks that the reference refuses too.

A case names a base tokenizer.json (a folder of shared/models-meta) and an
optional `patch` of top-level members; the test writes the patched file to
a temporary directory. In `args`, "{tokenizer}" stands for its path. `input`
holds the JSON values of the input lines, `raw_input` literal lines.
"""
import json
import os
import sys

import tokenizers
from tokenizers import Tokenizer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
META = os.path.join(ROOT, "..", "shared", "models-meta")
MSMARCO = "cross-encoder--ms-marco-MiniLM-L-6-v2"
GTE = "thenlper--gte-small"

BATCH_LONGEST = {"padding": {"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": None,
                             "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"}}

MIXED = ["Hello, World!", ["what is the capital of france?", "Paris is the capital and most populous city of France."],
         "", ["a", "b"], "Crème brûlée, naïve café", ["İstanbul straße", "中文分词测试"]]


def tokenizer_for(case):
    with open(os.path.join(META, case["base"], "tokenizer.json"), encoding="utf-8") as f:
        obj = json.load(f)
    obj.update(case.get("patch", {}))
    return Tokenizer.from_str(json.dumps(obj))


def truncate(tok, setting):
    length, strategy, direction = setting.split(":")
    tok.enable_truncation(max_length=int(length), stride=0, strategy=strategy, direction=direction)


def truncation_arg(case):
    args = case["args"]
    for i, a in enumerate(args):
        if a == "--truncation":
            return args[i + 1]
        if a.startswith("--truncation="):
            return a[len("--truncation="):]
    return None


def expected_lines(case):
    tok = tokenizer_for(case)
    if truncation_arg(case) is not None:
        truncate(tok, truncation_arg(case))
    items = case["input"]
    texts = [x for x in items if isinstance(x, str)]
    pairs = [tuple(x) for x in items if not isinstance(x, str)]
    text_encs = iter(tok.encode_batch(texts, add_special_tokens=True) if texts else [])
    pair_encs = iter(tok.encode_batch(pairs, add_special_tokens=True) if pairs else [])
    lines = []
    for x in items:
        e = next(text_encs) if isinstance(x, str) else next(pair_encs)
        lines.append(json.dumps({"ids": e.ids, "type_ids": e.type_ids, "attention_mask": e.attention_mask},
                                separators=(",", ":")))
    return lines


def reference_refuses(case):
    """True when the reference refuses the truncation setting or the batch."""
    try:
        tok = tokenizer_for(case)
        if truncation_arg(case) is not None:
            truncate(tok, truncation_arg(case))
        items = case["input"]
        texts = [x for x in items if isinstance(x, str)]
        pairs = [tuple(x) for x in items if not isinstance(x, str)]
        if texts:
            tok.encode_batch(texts, add_special_tokens=True)
        if pairs:
            tok.encode_batch(pairs, add_special_tokens=True)
    except Exception:
        return True
    return False


USAGE_LINE = "usage: quillbax-tokenize [--truncation MAX_LENGTH:STRATEGY:DIRECTION] TOKENIZER_JSON"


def usage_error(message):
    return "quillbax-tokenize: " + message + "\n" + USAGE_LINE + "\n"


def cases():
    ok = [
        {"name": "mixed_texts_and_pairs", "base": MSMARCO, "args": ["{tokenizer}"], "input": MIXED},
        {"name": "texts_only", "base": MSMARCO, "args": ["{tokenizer}"],
         "input": ["The quick brown fox jumps over the lazy dog.", "[CLS] x[SEP]y", "b" * 101]},
        {"name": "pairs_only", "base": MSMARCO, "args": ["{tokenizer}"],
         "input": [["q", "d one"], ["query two", "document two is longer"]]},
        {"name": "file_padding_and_truncation", "base": GTE, "args": ["{tokenizer}"],
         "input": ["short", ("word " * 200).strip(), ["a pair", "of texts"]]},
        {"name": "batch_longest_padding_per_sub_batch", "base": MSMARCO, "patch": BATCH_LONGEST,
         "args": ["{tokenizer}"], "input": MIXED},
        {"name": "truncation_longest_first_left", "base": MSMARCO,
         "args": ["--truncation", "9:longest_first:left", "{tokenizer}"],
         "input": ["one two three four five six seven eight nine ten", ["a b c d e f", "g h i j"]]},
        {"name": "truncation_only_first_right", "base": MSMARCO,
         "args": ["--truncation", "8:only_first:right", "{tokenizer}"],
         "input": [["a b c d e f g", "h i"], "one two three four five six seven"]},
        {"name": "truncation_only_second_replaces_file", "base": GTE,
         "args": ["--truncation=7:only_second:right", "{tokenizer}"],
         "input": [["a b", "c d e f g h"]]},
        {"name": "empty_input", "base": MSMARCO, "args": ["{tokenizer}"], "input": []},
        {"name": "escaped_and_non_bmp", "base": MSMARCO, "args": ["{tokenizer}"],
         "raw_input": ['"tab\\tquote\\" emoji \\ud83d\\ude00 e\\u0301"', '  [ "spaced" , "pair" ]  '],
         "input": ["tab\tquote\" emoji \U0001F600 e\u0301", ["spaced", "pair"]]},
    ]
    for c in ok:
        c["exit"] = 0
        c["stdout"] = "".join(line + "\n" for line in expected_lines(c))
        c["stderr"] = ""

    refused = [
        {"name": "only_second_on_a_text", "base": MSMARCO,
         "args": ["--truncation", "8:only_second:right", "{tokenizer}"], "input": [["a", "b"], "x", "a b c d e f g h i"],
         "error": "text 1: only-second truncation needs a pair, and this is a single text"},
        {"name": "pair_cannot_be_truncated", "base": MSMARCO,
         "args": ["--truncation", "6:only_first:right", "{tokenizer}"], "input": ["x", ["a", "b c d e f"]],
         "error": "pair 0: cannot truncate to 3 tokens: the first sequence has 1 tokens and 3 must go"},
        {"name": "max_length_below_special_tokens", "base": MSMARCO,
         "args": ["--truncation", "2:longest_first:right", "{tokenizer}"], "input": ["x"],
         "error": "truncation max_length 2 is less than the 3 special tokens the tokenizer adds",
         # The reference takes this setting and then returns pairs longer
         # than max_length; our tokenizer refuses the setting instead.
         "reference_accepts": True},
    ]
    for c in refused:
        assert reference_refuses(c) != c.pop("reference_accepts", False), c["name"]
        c["exit"] = 1
        c["stdout"] = json.dumps({"error": c.pop("error")}, separators=(",", ":")) + "\n"
        c["stderr"] = ""

    load_errors = [
        {"name": "unsupported_normalizer", "base": MSMARCO,
         "patch": {"normalizer": {"type": "ByteLevel"}},
         "args": ["{tokenizer}"], "input": ["x"],
         "stdout": '{"error":"unsupported normalizer type \'ByteLevel\'"}\n'},
        {"name": "missing_file", "base": None, "args": ["{dir}/absent.json"], "input": ["x"],
         "stdout": '{"error":"cannot open {dir}/absent.json: No such file or directory"}\n'},
    ]
    for c in load_errors:
        c["exit"] = 1
        c["stderr"] = ""

    malformed = [
        ("not_json", ["{tokenizer}"], ['"a"', "hello"],
         "quillbax-tokenize: input line 2: not JSON: [json.exception.parse_error.101] parse error at line 1, "
         "column 1: syntax error while parsing value - invalid literal; last read: 'h'\n"),
        ("blank_line", ["{tokenizer}"], ['"a"', "", '"b"'],
         "quillbax-tokenize: input line 2: not JSON: [json.exception.parse_error.101] parse error at line 1, "
         "column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal\n"),
        ("number", ["{tokenizer}"], ["42"],
         "quillbax-tokenize: input line 1: expected a string or an array of two strings, got number\n"),
        ("object", ["{tokenizer}"], ['{"text":"a"}'],
         "quillbax-tokenize: input line 1: expected a string or an array of two strings, got object\n"),
        ("array_of_three", ["{tokenizer}"], ['["a","b","c"]'],
         "quillbax-tokenize: input line 1: expected a string or an array of two strings, got an array of length 3\n"),
        ("array_with_number", ["{tokenizer}"], ['["a",1]'],
         "quillbax-tokenize: input line 1: expected a string or an array of two strings, got an array of length 2\n"),
        ("two_values_on_a_line", ["{tokenizer}"], ['"a" "b"'],
         "quillbax-tokenize: input line 1: not JSON: [json.exception.parse_error.101] parse error at line 1, "
         "column 7: syntax error while parsing value - unexpected string literal; expected end of input\n"),
        ("missing_file_argument", [], ['"a"'], usage_error("missing TOKENIZER_JSON")),
        ("extra_argument", ["{tokenizer}", "more"], ['"a"'], usage_error("unexpected argument 'more'")),
        ("unknown_option", ["--stride", "2", "{tokenizer}"], ['"a"'], usage_error("unknown option '--stride'")),
        ("truncation_without_value", ["{tokenizer}", "--truncation"], ['"a"'],
         usage_error("--truncation needs a value")),
        ("truncation_twice", ["--truncation", "8:only_first:left", "--truncation", "9:only_first:left",
                              "{tokenizer}"], ['"a"'], usage_error("--truncation given more than once")),
        ("truncation_two_fields", ["--truncation", "8:only_first", "{tokenizer}"], ['"a"'],
         usage_error("bad --truncation '8:only_first': expected MAX_LENGTH:STRATEGY:DIRECTION")),
        ("truncation_four_fields", ["--truncation", "8:only_first:left:0", "{tokenizer}"], ['"a"'],
         usage_error("bad --truncation '8:only_first:left:0': expected MAX_LENGTH:STRATEGY:DIRECTION")),
        ("truncation_negative_length", ["--truncation", "-8:only_first:left", "{tokenizer}"], ['"a"'],
         usage_error("bad --truncation '-8:only_first:left': MAX_LENGTH '-8' is not an unsigned integer")),
        ("truncation_huge_length", ["--truncation", "99999999999999999999999:only_first:left", "{tokenizer}"],
         ['"a"'], usage_error("bad --truncation '99999999999999999999999:only_first:left': "
                              "MAX_LENGTH '99999999999999999999999' is not an unsigned integer")),
        ("truncation_bad_strategy", ["--truncation", "8:LongestFirst:left", "{tokenizer}"], ['"a"'],
         usage_error("bad --truncation '8:LongestFirst:left': STRATEGY 'LongestFirst' is not longest_first, "
                     "only_first or only_second")),
        ("truncation_bad_direction", ["--truncation", "8:only_first:Left", "{tokenizer}"], ['"a"'],
         usage_error("bad --truncation '8:only_first:Left': DIRECTION 'Left' is not left or right")),
    ]
    bad = [{"name": name, "base": MSMARCO, "args": args, "raw_input": lines, "exit": 2, "stdout": "", "stderr": err}
           for name, args, lines, err in malformed]
    return ok + refused + load_errors + bad


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tokenizer", "test", "fixtures", "cli.json")
    result = {"generator": "tools/tokenizer/gen_cli_fixtures.py", "tokenizers_version": tokenizers.__version__,
              "cases": cases()}
    with open(out, "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=True, indent=1)
        f.write("\n")
    print(f"wrote {out}: {len(result['cases'])} cases, {os.path.getsize(out)} bytes")


if __name__ == "__main__":
    main()
