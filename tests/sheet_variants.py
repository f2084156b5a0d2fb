#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The answer sheet pays for one's own exe: the key sheet of each exe (the
build's own and its layout variants), made by tools/facts.py, scores full
marks with kit/grade.py against its own key, and against the key of any
other, copied in each form that grade.py takes for an address (as objdump,
Ghidra, x64dbg and WinDbg give it, on Windows' bases, rebased), no more than
the share that the teacher's texts state, and is flagged as a copy when
its form tells the two exes apart. And a line of 0 points holds the same
value on every exe's key, a value that every exe shares earns at most a
point, and most of the points are on values that move.

    sheet_variants.py --source SOURCE --variant=SEED=PATH ... PROGRAM

The same measure on a class that tools/class-kit made, each student's key
sheet copied by every other student in each form, prints its figures:

    sheet_variants.py --measure CLASS_DIR [--source SOURCE]
"""

import argparse
import csv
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


def grader(source):
    """kit/grade.py, loaded for its reading of the key."""
    import importlib.machinery
    import types
    loader = importlib.machinery.SourceFileLoader("grade", os.path.join(source, "kit", "grade.py"))
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path
    loader.exec_module(module)
    return module


def address_lines(sheet):
    """The labels of the sheet's address lines, as their comments' kinds say."""
    labels, kind = set(), None
    for line in sheet.splitlines():
        tag = TAG.match(line)
        if tag:
            kind = tag.group(1)
        label = LABEL_LINE.match(line)
        if label:
            if kind == "address":
                labels.add(f"{label[1]}.{label[2]}")
            kind = None
    return labels


def image_base(sheet):
    return int(re.search(r"^25\.pescan_imagebase = (\S+)$", sheet, re.MULTILINE)[1], 16)


# A base that a 64-bit Windows moves an image to, as x64dbg shows the gate
# at 00007FF6C3A1277C.
WINDOWS_BASE = 0x7FF6C3A10000

# Each form of an address that grade.py takes, as a copy of a sheet writes
# it: (its name, the address as written, given the address and the image
# base of the sheet's exe).
FORMS = [
    ("as objdump prints them", lambda address, base: hex(address)),
    ("as offsets from the module's base", lambda address, base: f"ornek.exe+0x{address - base:x}"),
    ("on a Windows base, as x64dbg shows them", lambda address, base: f"{address - base + WINDOWS_BASE:016X}"),
    ("on a Windows base, as WinDbg shows them",
     lambda address, base: (lambda text: f"{text[:8]}`{text[8:]}")(f"{address - base + WINDOWS_BASE:016x}")),
    ("as Ghidra names them", lambda address, base: f"FUN_{address:x}"),
    ("rebased at 0x140000000", lambda address, base: hex(address - base + 0x140000000)),
]


def in_form(sheet, form):
    """`sheet` with each value of its address lines written in `form`."""
    base, labels = image_base(sheet), address_lines(sheet)

    def line(match):
        number, name, value = match.groups()
        if f"{number}.{name}" not in labels:
            return match[0]
        value = re.sub(r"0x([0-9a-f]+)", lambda m: form(int(m[1], 16), base), value)
        return f"{number}.{name} = {value}"
    return LABEL_LINE.sub(line, sheet)


def as_offsets(sheet):
    return in_form(sheet, FORMS[1][1])


def named(sheet, name):
    """`sheet` with its name line filled in."""
    text, count = re.subn(r"^# Name / Ad Soyad:.*$", lambda _: f"# Name / Ad Soyad: {name}", sheet, count=1,
                          flags=re.MULTILINE)
    assert count == 1
    return text


def read_class(class_dir):
    """[(student, key sheet's text)] of class.csv in `class_dir`."""
    with open(os.path.join(class_dir, "class.csv"), encoding="utf-8-sig", newline="") as file:
        rows = list(csv.DictReader(file))
    students = []
    for row in rows:
        name = row["student"]
        name = name[1:] if name.startswith("'") and name[1:2] in ("=", "+", "-", "@") else name
        with open(os.path.join(class_dir, row["key_sheet"]), encoding="utf-8") as file:
            students.append((name, file.read()))
    return students


def copies_graded(source, class_dir, published, progress=print):
    """Each student's key sheet of the class in `class_dir` copied, in each
    form of FORMS, by every other student, and the published key sheet
    `published` (its text) by every student, each group graded by grade.py
    --class from a folder of grade.py and the published key:
    {form's name: [(copier, whose, points, maximum, flagged)]}, whose None
    for the published key."""
    students = read_class(class_dir)
    found = {name: [] for name, _ in FORMS}
    sources = [(name, key) for name, key in students] + [(None, published)]
    runs = [(form, whose, key) for form in FORMS for whose, key in sources]
    with tempfile.TemporaryDirectory() as scratch:
        harness.copy_grade_scripts(source, scratch)
        with open(os.path.join(scratch, "answer-sheet.key.txt"), "w", encoding="utf-8") as file:
            file.write(published)
        for index, ((form_name, form), whose, key) in enumerate(runs, 1):
            folder = os.path.join(scratch, f"run{index}")
            os.mkdir(folder)
            copied = in_form(key, form)
            paths = {}
            for number, (copier, _) in enumerate(students):
                if copier != whose:
                    paths[copier] = os.path.join(folder, f"s{number}.txt")
                    with open(paths[copier], "w", encoding="utf-8") as file:
                        file.write(named(copied, copier))
            run = subprocess.run([sys.executable, os.path.join(scratch, "grade.py"), "--class",
                                  os.path.join(class_dir, "class.csv"), *paths.values()], cwd=scratch,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
            # 1 is a sheet not graded; a traceback, which exits 1 too, is grade.py failing.
            if run.returncode not in (0, 1) or "Traceback" in run.stderr:
                raise RuntimeError(f"grade.py --class: {run.stderr}")
            lines = run.stdout.splitlines()
            heading = "Sheets with values of another exe than their own:"
            flagged = lines[lines.index(heading) + 1:] if heading in lines else []
            for copier, path in paths.items():
                [line] = [line for line in lines if line.startswith(f"{copier} ({path}): ")]
                points, maximum = line.split("): ", 1)[1].split(",")[0].split("/")
                found[form_name].append((copier, whose, Fraction(points), int(maximum),
                                         any(line.startswith(f"  {copier} ({path}): ") for line in flagged)))
            progress(f"[{index}/{len(runs)}] {whose or 'the published key'}, {form_name} … ok")
    return found


def stated_shares():
    """{form's name: the most, in per cent, that kit/TEACHER.md says a
    copied sheet earns in that form}."""
    with open(os.path.join(options.source, "kit", "TEACHER.md"), encoding="utf-8") as file:
        text = " ".join(file.read().split())
    said = re.search(r"A sheet copied from another student's copy, or from the published key, earns \d+ % to (\d+) % "
                     r"of the sheet's points with its addresses as objdump or Ghidra writes them, or rebased at "
                     r"another base, and \d+ % to (\d+) % with them as offsets from the module's base or on a "
                     r"Windows base", text)
    assert said, "kit/TEACHER.md says no longer what a copied sheet earns"
    plain, offsets = int(said[1]), int(said[2])
    return {name: offsets if "offsets" in name or "Windows base" in name else plain for name, _ in FORMS}


def figures(found):
    """Lines that sum up copies_graded's result, form by form."""
    lines = []
    for form, results in found.items():
        for which, group in (("a classmate's key sheet", [item for item in results if item[1] is not None]),
                             ("the published key sheet", [item for item in results if item[1] is None])):
            if not group:
                continue
            shares = sorted(points / maximum for _, _, points, maximum, _ in group)
            flagged = sum(1 for *_, flag in group if flag)
            lines.append(f"{which} {form}: {len(group)} copies, earning {float(shares[0]):.0%} to "
                         f"{float(shares[-1]):.0%} (median {float(shares[len(shares) // 2]):.0%}), "
                         f"{flagged} flagged")
    return lines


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
            harness.copy_grade_scripts(options.source, folder)
            key = os.path.join(folder, "answer-sheet.key.txt")
            shutil.copy(os.path.join(options.source, "kit", "answer-sheet.key.txt"), key)
            made = subprocess.run([sys.executable, os.path.join(options.source, "tools", "facts.py"), "--sheet", key,
                                   exe], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=harness.RUN_TIMEOUT)
            if made.returncode:
                raise RuntimeError(f"facts.py --sheet for {name}: {made.stderr}")
            cls.keys[name] = folder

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

    def test_a_copied_key_sheet_earns_what_the_teachers_text_says_and_is_flagged(self):
        # A class of the variants, each copying the other's key sheet and
        # the published key (the reference's), in each form grade.py takes
        # for an address: no copy earns more than TEACHER.md says for its
        # form, and each is listed as another exe's values.
        stated = stated_shares()
        students = [name for name in self.keys if name != "the reference"]
        class_dir = os.path.join(self.scratch.name, "class")
        os.makedirs(os.path.join(class_dir, "key-sheets"), exist_ok=True)
        with open(os.path.join(class_dir, "class.csv"), "w", encoding="utf-8", newline="") as file:
            rows = csv.writer(file)
            rows.writerow(["student", "seed", "exe_sha256", "zip", "zip_sha256", "key_sheet"])
            for number, name in enumerate(students):
                sheet = self.sheet(name)
                shutil.copy(os.path.join(self.keys[name], "answer-sheet.key.txt"),
                            os.path.join(class_dir, "key-sheets", f"{number}.txt"))
                digest = re.search(r"^1\.sha256 = (\S+)$", sheet, re.MULTILINE)[1]
                rows.writerow([name, name, digest, "", "", f"key-sheets/{number}.txt"])
        found = copies_graded(options.source, class_dir, self.sheet("the reference"),
                              progress=lambda line: print(line, flush=True))
        for line in figures(found):
            print(line, flush=True)
        for form, results in found.items():
            self.assertEqual(len(results), len(students) * len(students), form)
            for copier, whose, points, maximum, flagged in results:
                with self.subTest(form=form, copier=copier, whose=whose or "the published key"):
                    self.assertLessEqual(points / maximum * 100, stated[form], f"{points}/{maximum}")
                    self.assertTrue(flagged)

    def test_a_value_every_exe_shares_earns_no_more_than_a_point(self):
        # A line of 0 points holds the same value on every exe's key; a value
        # that every exe shares earns at most a point; and most of the sheet's
        # points are on values that move between the exes.
        module = grader(options.source)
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

    def test_every_form_of_an_address_is_read_on_the_sheets_own_exe(self):
        # So that the forms above are forms grade.py takes: written so on
        # its own exe's sheet, they earn the full marks.
        for name in self.keys:
            for form_name, form in FORMS:
                with self.subTest(name=name, form=form_name):
                    sheet = in_form(self.sheet(name), form)
                    if "objdump" not in form_name and not ("rebased" in form_name and name == "the reference"):
                        self.assertNotEqual(sheet, self.sheet(name))
                    [(points, maximum)] = self.grade(name, {name: sheet}).values()
                    self.assertEqual(points, maximum)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--measure"]:
        measured = argparse.ArgumentParser(prog="sheet_variants.py --measure")
        measured.add_argument("class_dir")
        measured.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        given = measured.parse_args(sys.argv[2:])
        with open(os.path.join(given.source, "kit", "answer-sheet.key.txt"), encoding="utf-8") as key:
            results = copies_graded(given.source, given.class_dir, key.read(),
                                    progress=lambda line: print(line, flush=True))
        print()
        for line in figures(results):
            print(line)
        sys.exit(0)
    options = harness.parse(command_line)
    harness.run_tests()
