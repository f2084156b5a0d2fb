#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The lab's batch files, lab/entries-N.cmd, under Wine's cmd, as the kit
installs them into a folder whose name holds a "!" (which delayed expansion
would eat), spaces and Turkish letters. Each runs the program with exactly N
entries, its name included, started from the kit's top folder, from lab/
and from elsewhere by its path: a stand-in put in ornek.exe's place prints
the count it was given and exits with it, which the file passes on. With
ornek.exe itself each prints the count, what the program printed and its
exit status. The files are alike but for the count. And no batch file the
kit installs reads an argument: cmd.exe puts an argument into a line before
it reads that line, so no batch file that reads one is safe.

    entries_cmd.py --wine WINE --cmake CMAKE --build BUILD_DIRECTORY
                   --count-entries COUNT_ENTRIES_EXE PROGRAM
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

KIT_FOLDER = "ders kiti! ödev"
ENTRIES_FILE = re.compile(r"entries-([1-9][0-9]*)\.cmd")
BATCH_FILE = re.compile(r".*\.(cmd|bat)", re.IGNORECASE)

# What cmd.exe expands on a line of a batch file, in the order it reads a
# "%": "%%" (a for-variable's or a plain "%"), an argument (%0 to %9, with
# or without ~ and its modifiers, or %*), or a variable, %name%. Of those an
# argument other than %0, the file's own path, is what a caller typed.
PERCENT = re.compile(r"%%|%(?:~[a-z]*(?:\$[^:%\r\n]*:)?)?([0-9*])|%[^%\r\n]*%", re.IGNORECASE)
# Other ways to an argument: shift, which moves the arguments along (and
# %0 with them), and %CMDCMDLINE%, the whole command line that started cmd.
OTHER_READS = re.compile(r"\bshift\b|\bcmdcmdline\b", re.IGNORECASE)


def arguments_read(text):
    """What in a batch file's text reads an argument, in the order found."""
    found = [match[0] for match in PERCENT.finditer(text) if match[1] and match[1] != "0"]
    return found + [match[0] for match in OTHER_READS.finditer(text)]


def command_line(parser):
    parser.add_argument("--wine", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--count-entries", required=True)
    parser.add_argument("program")


def install_kit(prefix):
    """Installs both editions' files into `prefix`, as the release does, and
    returns the paths installed, relative to it."""
    for component in ["student", "teacher"]:
        completed = subprocess.run([options.cmake, "--install", options.build, "--prefix", prefix,
                                    "--component", component],
                                   stdin=subprocess.DEVNULL, capture_output=True)
        if completed.returncode != 0:
            raise AssertionError(completed.stderr.decode(errors="replace"))
    return sorted(os.path.relpath(os.path.join(parent, name), prefix)
                  for parent, _, names in os.walk(prefix) for name in names)


class EntriesCmd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.kit = os.path.join(cls.scratch.name, KIT_FOLDER)
        cls.installed = install_kit(cls.kit)
        cls.counts = {}
        for path in cls.installed:
            match = ENTRIES_FILE.fullmatch(path.replace(os.sep, "/").removeprefix("lab/"))
            if match:
                cls.counts[path] = int(match[1])
        cls.cmd = harness.Program("cmd", emulator=options.wine)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def run_each(self, program):
        """Puts `program` in the kit as ornek.exe and runs each entries file
        from each place: a list of (case, the file's count, the run)."""
        shutil.copy(program, os.path.join(self.kit, "ornek.exe"))
        runs = []
        for path, count in sorted(self.counts.items()):
            name = os.path.basename(path)
            for case, folder, script in [("the kit's folder", self.kit, f"lab\\{name}"),
                                         ("lab", os.path.join(self.kit, "lab"), name),
                                         ("elsewhere", self.scratch.name, f"{KIT_FOLDER}\\lab\\{name}")]:
                runs.append((f"{name} from {case}", count, self.cmd.run(["/c", script], cwd=folder)))
        return runs

    def test_the_kit_has_the_entries_files(self):
        # Else the tests below would have nothing to run.
        self.assertGreaterEqual(len(self.counts), 2, self.installed)

    def test_each_runs_the_program_with_its_count_of_entries(self):
        for case, count, run in self.run_each(options.count_entries):
            with self.subTest(case):
                said = f"{count} entries, 0 of them after the name not x\r\n".encode()
                self.assertEqual((run.returncode, run.stdout),
                                 (count % 256, f"ornek.exe with {count} entries:\r\n".encode() + said
                                  + f"exit status {count % 256}\r\n".encode()),
                                 run.stderr)

    def test_each_shows_what_the_program_printed_and_its_exit_status(self):
        program = harness.Program(options.program, emulator=options.wine)
        direct = {count: program.run(["x"] * (count - 1)) for count in set(self.counts.values())}
        for case, count, run in self.run_each(options.program):
            with self.subTest(case):
                self.assertEqual((run.returncode, run.stdout),
                                 (direct[count].returncode, f"ornek.exe with {count} entries:\r\n".encode()
                                  + direct[count].stdout + f"exit status {direct[count].returncode}\r\n".encode()),
                                 run.stderr)

    def test_the_files_are_alike_but_for_the_count(self):
        texts = {}
        for path, count in self.counts.items():
            text = harness.read(os.path.join(self.kit, path)).decode()
            texts[path] = re.sub(rf"\b{count}\b", "N", text)
        self.assertEqual(len(set(texts.values())), 1, texts)

    def test_no_batch_file_of_the_kit_reads_an_argument(self):
        batch_files = [path for path in self.installed if BATCH_FILE.fullmatch(path)]
        self.assertNotEqual(batch_files, [], self.installed)
        for path in batch_files:
            with self.subTest(path):
                text = harness.read(os.path.join(self.kit, path)).decode()
                self.assertEqual(arguments_read(text), [])

    def test_the_scan_finds_each_way_to_an_argument(self):
        cases = [("set count=%1", ["%1"]), ('set "count=%~1"', ["%~1"]), ("echo %~dpnx9", ["%~dpnx9"]),
                 ("for %%a in (%*) do echo %%a", ["%*"]), ("if exist %~$PATH:2 echo", ["%~$PATH:2"]),
                 ("SHIFT", ["SHIFT"]), ("shift /1", ["shift"]), ("echo %cmdcmdline%", ["cmdcmdline"]),
                 # Not arguments: the file's own path, a for-variable, a
                 # variable and delayed expansion, a literal "%" before a digit.
                 ('pushd "%~dp0.."', []), ("echo %~nx0 %0", []), ("for /l %%i in (2,1,9) do echo %%i", []),
                 ("echo %status% !entries!", []), ("echo 100%%1", []), ("echo %status%1", []),
                 ("rem shifted, shifts", [])]
        for line, found in cases:
            with self.subTest(line):
                self.assertEqual(arguments_read(line + "\r\n"), found)


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
