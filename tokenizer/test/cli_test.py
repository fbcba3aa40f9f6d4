#!/usr/bin/python3
"""Runs quillbax-tokenize on the cases of fixtures/cli.json (written by
tools/tokenizer/gen_cli_fixtures.py) and compares its standard output,
standard error and exit status with them.

    cli_test.py QUILLBAX_TOKENIZE MODELS_META_DIR
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    tool, meta = sys.argv[1], sys.argv[2]
    with open(os.path.join(HERE, "fixtures", "cli.json"), encoding="utf-8") as f:
        cases = json.load(f)["cases"]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="quillbax-tokenize-test-") as tmp:
        for case in cases:
            path = ""
            if case["base"] is not None:
                with open(os.path.join(meta, case["base"], "tokenizer.json"), encoding="utf-8") as f:
                    obj = json.load(f)
                obj.update(case.get("patch", {}))
                path = os.path.join(tmp, case["name"] + ".json")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(obj, f)

            def fill(s):
                return s.replace("{tokenizer}", path).replace("{dir}", tmp)

            if "raw_input" in case:
                lines = case["raw_input"]
            else:
                lines = [json.dumps(x) for x in case["input"]]
            stdin = "".join(line + "\n" for line in lines).encode("utf-8")
            run = subprocess.run([tool] + [fill(a) for a in case["args"]], input=stdin,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
            got = (run.returncode, run.stdout.decode("utf-8", "replace"), run.stderr.decode("utf-8", "replace"))
            want = (case["exit"], fill(case["stdout"]), fill(case["stderr"]))
            if got != want:
                failures += 1
                print(f"FAIL {case['name']}")
                for label, g, w in zip(("exit", "stdout", "stderr"), got, want):
                    if g != w:
                        print(f"  {label}: got {g!r}\n  {' ' * len(label)}  want {w!r}")
            else:
                print(f"ok   {case['name']}")

        # --help prints the usage to standard output and succeeds.
        run = subprocess.run([tool, "--help"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, check=False)
        text = run.stdout.decode()
        if run.returncode != 0 or not text.startswith("usage: quillbax-tokenize ") or run.stderr:
            failures += 1
            print(f"FAIL help: exit {run.returncode}, stdout {text[:80]!r}, stderr {run.stderr!r}")
        else:
            print("ok   help")
    print(f"{len(cases) + 1 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
