#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""lab/entries.cmd under Wine's cmd, started as a student starts it: from
the kit's top folder, from lab/, and from elsewhere by its path, in a kit
folder whose name holds a "!" (which delayed expansion would eat) and a
space; each run prints the count, the notice and the exit status.

    entries_cmd.py --wine WINE --source SOURCE PROGRAM
"""

import os
import shutil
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


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
