#!/usr/bin/env python3
"""The command line as a user meets it: bytes on stdout/stderr and exit status
of the real binary. Usage: cli_binary_test.py PATH_TO_quillbax-infer"""
import os
import subprocess
import sys
import unittest

BIN = sys.argv.pop(1) if len(sys.argv) > 1 else "quillbax-infer"
HELP_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "help.txt")
with open(HELP_FILE, "rb") as f:
    HELP = f.read()


def run(*args):
    p = subprocess.run([BIN, *args], capture_output=True, timeout=20)
    return p.returncode, p.stdout, p.stderr


class CommandLine(unittest.TestCase):
    def test_help_text_and_status(self):
        self.assertEqual(len(HELP), 936)
        for args in (["--help"], ["-h"], ["--help", "--bogus"]):
            code, out, err = run(*args)
            self.assertEqual((code, out, err), (0, HELP + b"\n", b""), args)

    def test_errors_reach_stderr_with_prefix_and_status_2(self):
        cases = [
            (["--listen"], b"quillbax-infer: --listen requires a value\n\n" + HELP + b"\n"),
            (["--listen=0.0.0.0:50055"], b'quillbax-infer: unknown argument "--listen=0.0.0.0:50055"\n\n' + HELP + b"\n"),
            (["--bogus", "--help"], b'quillbax-infer: unknown argument "--bogus"\n\n' + HELP + b"\n"),
            ([""], b'quillbax-infer: unknown argument ""\n\n' + HELP + b"\n"),
            (["--no-embed", "--no-rerank", "--listen", "x"],
             b"quillbax-infer: nothing to serve: --no-embed and --no-rerank together leave no model\n"),
            (["--listen", "localhost:50055"],
             b'quillbax-infer: --listen "localhost:50055": invalid socket address syntax\n'),
            (["--listen", "--help"], b'quillbax-infer: --listen "--help": invalid socket address syntax\n'),
        ]
        for args, expected in cases:
            code, out, err = run(*args)
            self.assertEqual((code, out, err), (2, b"", expected), args)

    def test_argument_that_is_not_utf8(self):
        p = subprocess.run([BIN.encode(), b"--embed-model", b"\xff\xfe"], capture_output=True, timeout=20)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stdout, b"")
        self.assertTrue(p.stderr.startswith(b"quillbax-infer: argument "), p.stderr)
        self.assertTrue(p.stderr.endswith(b" is not valid UTF-8\n"), p.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
