#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every command the analyst's guide shows in a `console` block runs as
written and prints what the guide says it prints.

    guide_commands.py --guide docs/analysis.md --sums SHA256SUMS PROGRAM

The commands run, in order, in a directory laid out as the release archive
unpacks (ornek.exe and SHA256SUMS), with the shell, in the Wine prefix that
WINEPREFIX names. In a block, a line starting with "$ " is a command (a
trailing backslash continues it) and the lines after it are its standard
output. Two things are not compared as they stand: Windows' CR LF line ends
count as LF, and hexadecimal numbers of 8 to 16 digits from 0x10000 up,
the addresses that Wine chooses, stand for any such number.
"""

import re
import shutil
import tempfile
import unittest

import harness

BLOCK = re.compile(r"^```console\n(.*?)^```$", re.MULTILINE | re.DOTALL)
ADDRESS = re.compile(r"\b[0-9a-fA-F]{8,16}\b")


def command_line(parser):
    parser.add_argument("--guide", required=True)
    parser.add_argument("--sums", required=True)
    parser.add_argument("program")


def commands(guide):
    """(command, expected output) for each command, in the guide's order."""
    found = []
    for block in BLOCK.findall(guide):
        lines = block.splitlines()
        while lines:
            line = lines.pop(0)
            assert line.startswith("$ "), f"output with no command before it: {line!r}"
            command = line[2:]
            while command.endswith("\\"):
                command += "\n" + lines.pop(0)
            output = []
            while lines and not lines[0].startswith("$ "):
                output.append(lines.pop(0))
            found.append((command, "".join(f"{line}\n" for line in output)))
    return found


def comparable(text):
    text = text.replace("\r\n", "\n")
    return ADDRESS.sub(lambda m: "ADDRESS" if int(m[0], 16) >= 0x10000 else m[0], text)


class Guide(unittest.TestCase):
    def test_every_command_prints_what_the_guide_says(self):
        with open(options.guide, encoding="utf-8") as file:
            shown = commands(file.read())
        self.assertGreater(len(shown), 10)
        shell = harness.Program("bash")
        with tempfile.TemporaryDirectory() as directory:
            shutil.copy(options.program, directory)
            shutil.copy(options.sums, directory)
            for command, expected in shown:
                with self.subTest(command):
                    run = shell.run(["-c", command], cwd=directory)
                    self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
                    self.assertEqual(comparable(run.stdout.decode("utf-8", "replace")),
                                     comparable(expected))


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
