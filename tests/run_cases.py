#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The program seen from outside: bytes out, nothing on standard error, exit 0.

    run_cases.py --line-end lf|crlf [--emulator WINE] PROGRAM

Under Wine, a run that Wine itself fails to start is run once more, and the
output says so (harness.Program.run); the program's own faults never are.
"""

import tempfile
import unittest

import harness

# Entry counts include the program's name: 999 arguments make 1000 entries.
ARGUMENT_CASES = [
    ("the name alone", []),
    ("1000 entries", ["x"] * 999),
    ("1001 entries", ["x"] * 1000),
    # About 20,000 characters: well past 1001 entries, well inside the
    # 32,767 characters of a Windows command line.
    ("10000 entries", ["x"] * 9999),
    ("entries that look like options", ["-h", "--help", "/?", "-", "--", "--version", "/c", "-1001"]),
    ("wildcards", ["*", "*.*", "?", "*.txt", "[ab]*", "~"]),
    ("empty entries", ["", "", ""]),
    ("spaces and quotes", [" ", "a b", "\t", '"', 'say "hi"', "trailing\\", "\\\\server\\share"]),
    ("format directives and non-ASCII", ["%s%n%d", "Örnek", "zararsız", "\u202e"]),
]

STREAM_CASES = [harness.CLOSED, harness.FULL, harness.BROKEN_PIPE]

# File-size limits (RLIMIT_FSIZE) short of the notice, in bytes, as sandboxes
# cap a program's output: the file holds what fits and the rest of the write
# fails. Native only: under Wine the limit would bind Wine's server as well.
FILE_SIZE_LIMITS = [0, 1, 10, 40]


def command_line(parser):
    parser.add_argument("--line-end", choices=["lf", "crlf"], required=True)
    parser.add_argument("--emulator")
    parser.add_argument("program")


class Output(unittest.TestCase):
    def setUp(self):
        self.program = harness.Program(options.program, options.emulator)
        # Wildcards are run in a directory that has files they would match.
        self.directory = tempfile.TemporaryDirectory()
        for name in ["a.txt", "b.txt", "c", "x"]:
            open(f"{self.directory.name}/{name}", "w").close()

    def tearDown(self):
        self.directory.cleanup()

    def test_writes_the_notice_whatever_the_entries(self):
        for name, arguments in ARGUMENT_CASES:
            with self.subTest(name):
                run = self.program.run(arguments, cwd=self.directory.name)
                harness.assert_same_bytes(self, run.stdout, harness.expected_output(options.line_end),
                                          run=run)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.returncode, 0)

    def test_exits_0_quietly_when_standard_output_fails(self):
        for stream in STREAM_CASES:
            for entries in [1, 1001]:
                with self.subTest(f"{stream}, {entries} entries"):
                    run = self.program.run(["x"] * (entries - 1), stdout=stream)
                    self.assertEqual(run.stderr, b"")
                    # A negative code is a signal: a crash or SIGPIPE.
                    self.assertEqual(run.returncode, 0)

    def test_writes_what_fits_and_exits_0_under_a_file_size_limit(self):
        if options.emulator:
            self.skipTest("the limit would bind the emulator too")
        expected = harness.expected_output(options.line_end)
        for limit in FILE_SIZE_LIMITS:
            for entries in [1, 1001]:
                with self.subTest(f"{limit} bytes, {entries} entries"):
                    run = self.program.run(["x"] * (entries - 1), file_size_limit=limit)
                    harness.assert_same_bytes(self, run.stdout, expected[:limit], run=run)
                    self.assertEqual(run.stderr, b"")
                    # SIGXFSZ would make it -25.
                    self.assertEqual(run.returncode, 0)


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
