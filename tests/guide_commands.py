#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every command that a text of the kit shows with its output runs as a
reader runs it and prints what the text says; a translation shows the same
commands as the text it translates; and each lab's set-up is its key's.

    guide_commands.py --cpack CPACK --config CPackConfig.cmake --name NAME
                      --wineserver WINESERVER --text docs/analysis.md
                      [--reference-text docs/analysis.md] [--set-up-of docs/lab.md]

The commands are run by the kit's own check.py, from the kit as unpacked:
what a teacher runs to check a class machine is what proves the text here.
check.py gives each text a fresh HOME, and so a fresh Wine prefix, and stops
the Wine server before every command (see its own description).

The kit is unpacked as a Turkish student unpacks it, into a folder of their
own on the desktop, whose path has letters outside ASCII and a space; the
copy that check.py runs the commands in keeps that folder's name, so every
command runs in such a path, which winedbg prints in Windows' ANSI code page.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

# ~/Masaüstü is a Turkish desktop; the folder on it is the student's own
# (tools/update-kit unpacks the edition there too).
READERS_FOLDER = harness.kitshared.READERS_FOLDER


def command_line(parser):
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--wineserver", required=True)
    parser.add_argument("--text", required=True)
    parser.add_argument("--reference-text")
    parser.add_argument("--set-up-of")


def load_checker(top):
    """The kit's check.py, as a module, for its reading of the texts."""
    return harness.load_checker(os.path.join(top, "check.py"))


class Guide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        (unpacked,) = harness.unpack_release(options.cpack, options.config, cls.scratch.name, [options.name])
        cls.top = os.path.join(cls.scratch.name, READERS_FOLDER, options.name)
        os.makedirs(os.path.dirname(cls.top))
        shutil.move(unpacked, cls.top)
        cls.check = load_checker(cls.top)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def shown(self, name):
        """(command, output) for each command of a text of the kit."""
        path = os.path.join(self.top, name)
        if not os.path.exists(path):
            self.fail(f"{name} is not in the kit")
        return [(command, output) for _, command, output in
                self.check.commands(self.check.read_text(self.top, name))]

    def assert_starts_with(self, name, reference):
        """`name` shows `reference`'s commands, with the same outputs, from
        its first command on, for as many as it shows."""
        mine, theirs = self.shown(name), self.shown(reference)
        for number, (shown, wanted) in enumerate(zip(mine, theirs), 1):
            if shown != wanted:
                self.fail(f"command {number} of {name} is not the one of {reference}:\n"
                          f"  {name}: $ {shown[0]}\n  {reference}: $ {wanted[0]}\n"
                          + self.check.difference(wanted[1], shown[1]))
        return mine, theirs

    def test_shows_the_same_commands_as_the_text_it_translates(self):
        if not options.reference_text:
            self.skipTest("this text translates none")
        mine, theirs = self.assert_starts_with(options.text, options.reference_text)
        self.assertEqual(len(mine), len(theirs),
                         f"{options.text} shows {len(mine)} commands, {options.reference_text} {len(theirs)}")

    def test_the_lab_shows_the_keys_set_up_as_the_key_does(self):
        # The lab's own commands are the key's first ones, with the same
        # output, so that running the key's commands runs them too.
        if not options.set_up_of:
            self.skipTest("this text is no lab's key")
        mine, _ = self.assert_starts_with(options.set_up_of, options.text)
        self.assertGreater(len(mine), 0, f"{options.set_up_of} shows no set-up")

    def test_every_command_prints_what_the_text_says(self):
        self.assertGreater(len(self.shown(options.text)), 0, f"{options.text} shows no command")
        # Where check.py puts its copy is where the commands run: in a folder
        # named as the reader's, or this test would not try their path.
        with tempfile.TemporaryDirectory() as scratch:
            copy = self.check.copy_kit(self.top, [], scratch)
            self.assertEqual(os.path.basename(os.path.dirname(copy)), os.path.basename(READERS_FOLDER),
                             "check.py runs the commands in a folder not named as the reader's")
        # check.py's homes and prefixes go in a folder of this test's own,
        # so that the Wine processes left of them, if any, are told apart
        # from those of the tests that run beside it.
        with tempfile.TemporaryDirectory() as homes:
            check = subprocess.Popen(
                [sys.executable, os.path.join(self.top, "check.py"), "--wineserver", options.wineserver,
                 options.text],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                env=dict(os.environ, TMPDIR=homes))
            # Whatever ends this test ends the check and what it left.
            self.addCleanup(end_all, check, homes)
            output, _ = check.communicate(timeout=3600)
            report = output.decode("utf-8", "replace")
            print(report)
            self.assertEqual(check.returncode, 0, f"check.py {options.text} found a difference:\n{report}\n"
                             "After a change to the program, tools/update-kit writes the outputs anew.")
            # Every Wine process of a command ends with its server: none
            # is left running once check.py has ended.
            left = processes_of(homes)
            self.assertEqual([f"{line} (of {whose(line, report)})" for line in left], [],
                             "Wine processes that check.py left running")


def end_all(check, homes):
    """Ends the check, tidily if it can, and then every process left with a
    home or prefix in `homes`."""
    if check.poll() is None:
        check.terminate()
        try:
            check.wait(timeout=30)
        except subprocess.TimeoutExpired:
            check.kill()
            check.wait()
    harness.check.end_processes_in([homes])


def whose(line, report):
    """Which command's home the process of `line` (from processes_of) was
    in, from the folder check.py names for the command's number."""
    found = re.search(r"/ornek-check-(\d+|set-up)-", line)
    if not found:
        return "no command's home of check.py"
    if found[1] == "set-up":
        return "the set-up's home"
    for entry in report.splitlines():
        if entry.startswith(f"[{found[1]}/"):
            return entry.split(" …")[0]
    return f"command {found[1]}"


def processes_of(folder):
    """The processes whose Wine prefix or home lies in `folder`: pid,
    command line and prefix."""
    inside = [f"{name}={folder}/".encode() for name in ("WINEPREFIX", "HOME")]
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as file:
                environment = file.read().split(b"\0")
            with open(f"/proc/{pid}/cmdline", "rb") as file:
                command = file.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            continue
        if any(entry.startswith(start) for entry in environment for start in inside):
            prefix = [entry.decode("utf-8", "replace") for entry in environment
                      if entry.startswith((b"WINEPREFIX=", b"HOME="))]
            found.append(f"{pid} {command} {' '.join(prefix)}")
    return found


if __name__ == "__main__":
    options = harness.parse(command_line)
    # What a reader's terminal lacks, as check.py has it, is not handed on
    # by the test either.
    for name in harness.check.NOT_THE_READERS:
        os.environ.pop(name, None)
    unittest.main(argv=[__file__], verbosity=2)
