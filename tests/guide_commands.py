#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every command that an answer key shows with its output runs as a reader
runs it and prints what the key says it prints; both keys show the same
commands; each lab's set-up is its key's; and each key answers its lab's
questions, in their order.

    guide_commands.py --cpack CPACK --config CPackConfig.cmake --name NAME
                      --wineserver WINESERVER --key docs/analysis.md
                      [--reference-key docs/analysis.md]
    guide_commands.py --numbers --docs DOCS

The reader has unpacked the release zip and runs each command in its top
folder, with bash, in a new terminal: HOME is theirs alone (a fresh
directory here, so Wine makes a fresh prefix in it), there is no display and
no WINEPREFIX, WINEDEBUG or WINEDLLOVERRIDES, and no Wine server is left
running from the command before. What carries over from one command to the
next is the files, and the variables that an `export` command sets.

In a `console` block, a line starting with "$ " is a command (a trailing
backslash continues it) and the lines up to the next command are its exact
standard output; its exit status must be 0. Two things are not compared as
they stand: Windows' CR LF line ends count as LF, and hexadecimal numbers of
8 to 16 digits from 0x10000 up, the addresses that Wine chooses, stand for
any such number.

With --numbers: the questions of docs/lab.md, an ordered list numbered on
across its sections, are 1 to Q, and docs/analysis.md has a `### N. `
heading for each of them, in order; the same for the Turkish pair, with the
same Q.
"""

import difflib
import os
import re
import shlex
import subprocess
import tempfile
import unittest
import zipfile

import harness

BLOCK = re.compile(r"^```console\n(.*?)^```$", re.MULTILINE | re.DOTALL)
ADDRESS = re.compile(r"\b[0-9a-fA-F]{8,16}\b")
FENCED = re.compile(r"^ {0,3}(```|~~~).*?^ {0,3}\1", re.MULTILINE | re.DOTALL)
QUESTION = re.compile(r"^ {0,3}(\d+)\. ", re.MULTILINE)
ANSWER = re.compile(r"^### (\d+)\. ", re.MULTILINE)

# What the reader's terminal does not have. The XDG directories follow HOME.
NOT_THE_READERS = ["WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "DISPLAY", "WAYLAND_DISPLAY",
                   "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"]
# What bash itself puts in a command's environment.
SHELLS_OWN = {"_", "SHLVL", "PWD", "OLDPWD"}

PAIRS = [("English", "lab.md", "analysis.md"), ("Turkish", "lab.tr.md", "analysis.tr.md")]


def command_line(parser):
    parser.add_argument("--numbers", action="store_true")
    parser.add_argument("--docs")
    parser.add_argument("--cpack")
    parser.add_argument("--config")
    parser.add_argument("--name")
    parser.add_argument("--wineserver")
    parser.add_argument("--key")
    parser.add_argument("--reference-key")


def commands(key):
    """(command, expected output) for each command, in the key's order."""
    found = []
    for block in BLOCK.findall(key):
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


def difference(expected, actual):
    """A short unified diff of what the key shows and what the command printed."""
    lines = list(difflib.unified_diff(expected.splitlines(), actual.splitlines(),
                                      "shown in the key", "printed", n=2, lineterm=""))
    return "\n".join(lines[:40] + ([f"... {len(lines) - 40} more lines"] if len(lines) > 40 else []))


def read_text(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def unpack_kit(scratch):
    """Makes the release zip and unpacks it, with its members' modes, as
    unzip does; returns its top folder."""
    made = os.path.join(scratch, "made")
    completed = subprocess.run([options.cpack, "--config", options.config, "-B", made],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=harness.RUN_TIMEOUT)
    if completed.returncode != 0:
        raise AssertionError(completed.stdout.decode(errors="replace"))
    unpacked = os.path.join(scratch, "unpacked")
    with zipfile.ZipFile(os.path.join(made, f"{options.name}.zip")) as archive:
        for info in archive.infolist():
            os.chmod(archive.extract(info, unpacked), (info.external_attr >> 16) & 0o777)
    return os.path.join(unpacked, options.name)


class Reader:
    """A reader's terminal: a fresh HOME, and the environment that their
    `export` commands have set so far."""

    def __init__(self, home, folder):
        self.folder = folder
        self.environment = {key: value for key, value in os.environ.items()
                            if key not in NOT_THE_READERS}
        self.environment["HOME"] = home

    def run(self, command):
        self.stop_wine()
        if not command.startswith("export "):
            return self._bash(command)
        # Run it, then read back the environment it leaves.
        with tempfile.NamedTemporaryFile() as left:
            run = self._bash(f"{command}\nstatus=$?\nenv -0 > {shlex.quote(left.name)}\nexit $status")
            found = dict(entry.split("=", 1) for entry in
                         harness.read(left.name).decode().split("\0") if entry)
        self.environment = {key: value for key, value in found.items()
                            if key not in SHELLS_OWN or key in self.environment}
        return run

    def _bash(self, command):
        return harness.Program("bash").run(["-c", command], cwd=self.folder, env=self.environment)

    def stop_wine(self):
        # The server of the prefix that the reader's Wine would use.
        server = harness.Program(options.wineserver)
        for flag in ("-k", "-w"):
            server.run([flag], env=self.environment)


class Guide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.top = unpack_kit(cls.scratch.name)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def key(self, name):
        path = os.path.join(self.top, name)
        if not os.path.exists(path):
            self.fail(f"{name} is not in the kit: the kit holds docs/*.md as the tree has them")
        return commands(read_text(path))

    def test_shows_the_same_commands_as_the_reference(self):
        if not options.reference_key:
            self.skipTest("this is the reference key")
        mine, theirs = self.key(options.key), self.key(options.reference_key)
        for number, (shown, reference) in enumerate(zip(mine, theirs), 1):
            if shown != reference:
                self.fail(f"command {number} of {options.key} is not the one of "
                          f"{options.reference_key}:\n  {options.key}: $ {shown[0]}\n"
                          f"  {options.reference_key}: $ {reference[0]}\n"
                          + difference(reference[1], shown[1]))
        self.assertEqual(len(mine), len(theirs),
                         f"{options.key} shows {len(mine)} commands, "
                         f"{options.reference_key} {len(theirs)}")

    def test_the_lab_shows_the_keys_set_up_as_the_key_does(self):
        # The lab's own commands are the key's first ones, with the same
        # output, so that running the key's commands runs them too.
        lab = options.key.replace("analysis", "lab")
        mine, key = self.key(lab), self.key(options.key)
        self.assertGreater(len(mine), 0, f"{lab} shows no set-up")
        for number, (shown, reference) in enumerate(zip(mine, key), 1):
            if shown != reference:
                self.fail(f"command {number} of {lab} is not the one of {options.key}:\n"
                          f"  {lab}: $ {shown[0]}\n  {options.key}: $ {reference[0]}\n"
                          + difference(reference[1], shown[1]))

    def test_every_command_prints_what_the_key_says(self):
        shown = self.key(options.key)
        self.assertGreater(len(shown), 10)
        with tempfile.TemporaryDirectory() as home:
            reader = Reader(home, self.top)
            for number, (command, expected) in enumerate(shown, 1):
                with self.subTest(number=number):
                    run = reader.run(command)
                    heading = f"command {number} of {options.key}:\n$ {command}\n"
                    if run.returncode != 0:
                        self.fail(f"{heading}exited with status {run.returncode}; standard error:\n"
                                  + run.stderr.decode(errors="replace")[-2000:])
                    actual = comparable(run.stdout.decode("utf-8", "replace"))
                    if actual != comparable(expected):
                        self.fail(heading + difference(comparable(expected), actual))
            # Nothing of Wine's may outlive the prefix it runs in.
            reader.stop_wine()


class Numbers(unittest.TestCase):
    def test_each_key_answers_its_labs_questions_in_order(self):
        counts = {}
        for language, lab, key in PAIRS:
            with self.subTest(language):
                paths = [os.path.join(options.docs, name) for name in (lab, key)]
                missing = [path for path in paths if not os.path.exists(path)]
                self.assertEqual(missing, [], "the lab and its answer key should both be there")
                questions = [int(n) for n in QUESTION.findall(FENCED.sub("", read_text(paths[0])))]
                answers = [int(n) for n in ANSWER.findall(FENCED.sub("", read_text(paths[1])))]
                self.assertGreater(len(questions), 0, f"{lab} has no numbered questions")
                self.assertEqual(questions, list(range(1, len(questions) + 1)),
                                 f"{lab} should number its questions 1 to {len(questions)}")
                self.assertEqual(answers, questions,
                                 f"{key} should have a '### N. ' heading for each question of {lab}")
                counts[language] = len(questions)
        self.assertEqual(len(set(counts.values())), 1, f"the labs ask different numbers: {counts}")


if __name__ == "__main__":
    options = harness.parse(command_line)
    # harness.Program adds to this environment: what the reader lacks goes
    # from it first.
    for name in NOT_THE_READERS:
        os.environ.pop(name, None)
    if options.numbers:
        unittest.main(argv=[__file__, "Numbers"], verbosity=2)
    else:
        unittest.main(argv=[__file__, "Guide"], verbosity=2)
