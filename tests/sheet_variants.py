#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The answer sheet pays for one's own exe: the key sheet of each exe (the
build's own and its layout variants), made by tools/facts.py, scores full
marks with kit/grade.py against its own key and at most a third of the
sheet's points against the key of any other, also with its addresses
written as offsets from the module's base where grade.py takes those (the
questions a debugger on Windows answers), as a student copying them from
another's x64dbg would. And a line of 0 points holds the same value on
every exe's key, a value that every exe shares earns at most a point, and
most of the points are on values that move.

    sheet_variants.py --source SOURCE --variant=SEED=PATH ... PROGRAM
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from fractions import Fraction

import harness

LABEL_LINE = re.compile(r"^(\d+)\.(\w+) = (.*)$", re.MULTILINE)
TAG = re.compile(r"^# \[([a-z]+), (\d+) points?\]")
RESULT = re.compile(r"^(.+): (\d+(?:\.\d+)?)/(\d+)(?:, lost .*)?$")


def command_line(parser):
    parser.add_argument("--source", required=True)
    parser.add_argument("--variant", action="append", required=True, help="SEED=PATH")
    parser.add_argument("program")


def grader():
    """kit/grade.py, loaded for its list of the questions that take offsets."""
    import importlib.util
    where = importlib.util.spec_from_file_location("grade", os.path.join(options.source, "kit", "grade.py"))
    module = importlib.util.module_from_spec(where)
    where.loader.exec_module(module)
    return module


def as_offsets(sheet, questions):
    """`sheet` with each hex address of `questions` written as an offset
    from the module's base, ornek.exe+0x…, on the sheet's own base."""
    base = int(re.search(r"^25\.pescan_imagebase = (\S+)$", sheet, re.MULTILINE)[1], 16)

    def offsets(match):
        number, name, value = match.groups()
        if int(number) not in questions:
            return match[0]
        value = re.sub(r"0x([0-9a-f]{9,})", lambda m: f"ornek.exe+0x{int(m[1], 16) - base:x}", value)
        return f"{number}.{name} = {value}"
    return LABEL_LINE.sub(offsets, sheet)


class SheetPaysForItsOwnExe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        exes = {"the reference": options.program,
                **{f"variant {seed}": path for seed, path in (v.split("=", 1) for v in options.variant)}}
        cls.keys = {}
        for index, (name, exe) in enumerate(exes.items()):
            folder = os.path.join(cls.scratch.name, f"key{index}")
            os.mkdir(folder)
            shutil.copy(os.path.join(options.source, "kit", "grade.py"), folder)
            shutil.copy(os.path.join(options.source, "kit", "kitlib.py"), folder)
            key = os.path.join(folder, "answer-sheet.key.txt")
            shutil.copy(os.path.join(options.source, "kit", "answer-sheet.key.txt"), key)
            made = subprocess.run([sys.executable, os.path.join(options.source, "tools", "facts.py"), "--sheet", key,
                                   exe], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=harness.RUN_TIMEOUT)
            if made.returncode:
                raise RuntimeError(f"facts.py --sheet for {name}: {made.stderr}")
            cls.keys[name] = folder
        cls.offset_questions = grader().WINDOWS_DEBUGGER_QUESTIONS

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def sheet(self, name):
        with open(os.path.join(self.keys[name], "answer-sheet.key.txt"), encoding="utf-8") as file:
            return file.read()

    def grade(self, key, sheets):
        """{sheet's name: (points, maximum)} of `sheets` ({name: text})
        against the key of `key`."""
        folder = self.keys[key]
        paths = []
        for index, text in enumerate(sheets.values()):
            path = os.path.join(folder, f"sheet{index}.txt")
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
            paths.append(path)
        run = subprocess.run([sys.executable, "grade.py", *paths], cwd=folder, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=harness.RUN_TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        self.assertEqual(len(lines), len(sheets), run.stdout)
        scores = {}
        for name, line in zip(sheets, lines):
            match = RESULT.match(line)
            self.assertIsNotNone(match, line)
            scores[name] = (Fraction(match[2]), int(match[3]))
        return scores

    def test_the_exes_key_sheets_differ(self):
        sheets = [self.sheet(name) for name in self.keys]
        self.assertEqual(len(set(sheets)), len(sheets))

    def test_a_key_sheet_scores_full_marks_on_its_own_exe(self):
        for name in self.keys:
            with self.subTest(name):
                [(points, maximum)] = self.grade(name, {name: self.sheet(name)}).values()
                self.assertGreater(maximum, 0)
                self.assertEqual(points, maximum)

    def test_a_key_sheet_scores_at_most_a_third_on_another_exe(self):
        for key in self.keys:
            others = {}
            for name in self.keys:
                if name != key:
                    others[name] = self.sheet(name)
                    others[f"{name}, as offsets"] = as_offsets(self.sheet(name), self.offset_questions)
            for name, (points, maximum) in self.grade(key, others).items():
                with self.subTest(key=key, sheet=name):
                    print(f"{name}'s key sheet on {key}'s key: {float(points):g}/{maximum}", flush=True)
                    self.assertLessEqual(points * 3, maximum, f"{name}'s key sheet earns {points}/{maximum} "
                                                              f"on {key}'s key")

    def test_a_value_every_exe_shares_earns_no_more_than_a_point(self):
        # A line of 0 points holds the same value on every exe's key; a value
        # that every exe shares earns at most a point; and most of the sheet's
        # points are on values that move between the exes.
        module = grader()
        keys = [{entry.label: entry for entry in module.read_key(os.path.join(folder, "answer-sheet.key.txt"))}
                for folder in self.keys.values()]
        labels = list(keys[0])
        for key in keys[1:]:
            self.assertEqual(list(key), labels)
        moving = 0
        for label in labels:
            entries = [key[label] for key in keys]
            points = entries[0].points
            shared = all(entry.accepted == entries[0].accepted for entry in entries)
            with self.subTest(label):
                self.assertTrue(all(entry.points == points for entry in entries))
                if not points:
                    self.assertTrue(shared, f"{label} earns nothing, and its value moves between the exes")
                elif shared:
                    self.assertLessEqual(points, 1, f"{label} earns {points} points, and every exe shares it")
            if not shared:
                moving += points
        maximum = sum(entry.points for entry in keys[0].values())
        self.assertGreater(moving * 2, maximum, f"{moving} of the {maximum} points are on values that move")

    def test_offsets_from_the_module_are_read_on_the_sheets_own_exe(self):
        # So that the offsets above are offsets grade.py takes: written so on
        # its own exe's sheet they earn the full marks.
        for name in self.keys:
            with self.subTest(name):
                sheet = as_offsets(self.sheet(name), self.offset_questions)
                self.assertIn("12.gate_address = ornek.exe+0x", sheet)
                [(points, maximum)] = self.grade(name, {name: sheet}).values()
                self.assertEqual(points, maximum)


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
