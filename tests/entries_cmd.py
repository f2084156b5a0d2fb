#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""lab/entries.cmd under Wine's cmd, started as a student starts it: from
the kit's top folder, from lab/, and from elsewhere by its path, in a kit
folder whose name holds a "!" (which delayed expansion would eat) and a
space; each run prints the count, the notice and the exit status. And an
argument made to break out of the file's own quotes, typed at cmd's prompt,
is refused, not run.

    entries_cmd.py --wine WINE --source SOURCE PROGRAM
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness


def command_line(parser):
    parser.add_argument("--wine", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("program")


class EntriesCmd(unittest.TestCase):
    def test_runs_from_wherever_it_is_started(self):
        notice = harness.expected_output("crlf")
        with tempfile.TemporaryDirectory() as scratch:
            kit = os.path.join(scratch, "ders kiti!")
            os.makedirs(os.path.join(kit, "lab"))
            shutil.copy(options.program, os.path.join(kit, "ornek.exe"))
            shutil.copy(os.path.join(options.source, "lab", "entries.cmd"), os.path.join(kit, "lab"))
            cmd = harness.Program("cmd", emulator=options.wine)
            cases = [("the kit's folder", kit, "lab\\entries.cmd"),
                     ("lab/", os.path.join(kit, "lab"), "entries.cmd"),
                     ("elsewhere", scratch, "ders kiti!\\lab\\entries.cmd")]
            for case, folder, script in cases:
                with self.subTest(case):
                    run = cmd.run(["/c", script, "3"], cwd=folder)
                    self.assertEqual((run.returncode, run.stdout),
                                     (0, b"ornek.exe with 3 entries:\r\n" + notice + b"exit status 0\r\n"),
                                     run.stderr)


    def test_an_argument_is_never_run(self):
        # Typed at cmd's own prompt, so that the arguments reach the batch
        # file as cmd reads them: with a quote that would close the file's
        # own quotes, and with an & that cmd was told to pass on (^&).
        # (Given to "wine cmd /c" on a command line instead, an argument
        # with quotes can break that cmd's own parse before the batch file
        # runs at all, as it would with any batch file; that is not tested.)
        with tempfile.TemporaryDirectory() as kit:
            os.makedirs(os.path.join(kit, "lab"))
            shutil.copy(options.program, os.path.join(kit, "ornek.exe"))
            shutil.copy(os.path.join(options.source, "lab", "entries.cmd"), os.path.join(kit, "lab"))
            for argument in ['a"&echo INJECTED&"', "a^&echo INJECTED", '"7&echo INJECTED"']:
                with self.subTest(argument):
                    typed = f"lab\\entries.cmd {argument}\r\nexit\r\n"
                    completed = subprocess.run([options.wine, "cmd"], input=typed.encode(), cwd=kit,
                                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                               timeout=harness.RUN_TIMEOUT)
                    said = completed.stdout.decode("utf-8", "replace").replace("\r", "")
                    # What came between cmd's prompts: the refusal, and nothing
                    # that a command made of the argument printed.
                    lines = [re.sub(r"^[A-Z]:\\[^>]*>", "", line) for line in said.splitlines()]
                    lines = [line for line in lines if line and not line.startswith("Microsoft Windows")]
                    self.assertEqual(len(lines), 1, said)
                    self.assertTrue(lines[0].startswith("entries.cmd: the count must be a whole number from 1 to 4090"),
                                    said)


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
