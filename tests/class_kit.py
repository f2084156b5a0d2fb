#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tools/class-kit on a small roster with Turkish names, a number and an
empty line: one line of progress per student; per student a zip whose
SHA256SUMS checks, whose ornek.exe is that student's variant (the same file
as a build with that seed) and no other's, and whose texts are the
release's student edition's; a key sheet per student made from their exe;
class.csv and exe-sha256.txt as the README says; the same roster made
again gives the same zips; and a name given twice is refused.

    class_kit.py --source SOURCE --variant SEED=PATH PROGRAM
"""

import csv
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

import harness

ROSTER = "Ayşe Yılmaz\n\nÇağrı Öztürk\n20261224\n"
STUDENTS = ["Ayşe Yılmaz", "Çağrı Öztürk", "20261224"]


def command_line(parser):
    parser.add_argument("--source", required=True)
    parser.add_argument("--variant", required=True, help="SEED=PATH: a variant the build made")
    parser.add_argument("program")


def class_kit(roster, out, build):
    return subprocess.run([sys.executable, os.path.join(options.source, "tools", "class-kit"), roster, out,
                           "--build", build, "--jobs", "4"], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=900)


class ClassKit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.roster = os.path.join(cls.scratch.name, "roster.txt")
        with open(cls.roster, "w", encoding="utf-8") as file:
            file.write(ROSTER)
        cls.build = os.path.join(cls.scratch.name, "build")
        cls.out = os.path.join(cls.scratch.name, "class")
        cls.made = class_kit(cls.roster, cls.out, cls.build)
        with open(os.path.join(cls.out, "class.csv"), encoding="utf-8", newline="") as file:
            cls.rows = list(csv.DictReader(file))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_shows_a_line_per_student(self):
        self.assertEqual(self.made.returncode, 0, self.made.stdout + self.made.stderr)
        lines = self.made.stdout.splitlines()
        self.assertEqual([line for line in lines if line.startswith("[")],
                         [f"[{number}/3] {name} … ok" for number, name in enumerate(STUDENTS, 1)])

    def test_class_csv_and_the_list_for_the_it_staff(self):
        self.assertEqual([row["student"] for row in self.rows], STUDENTS)
        self.assertEqual([row["seed"] for row in self.rows], STUDENTS)
        for row in self.rows:
            with self.subTest(row["student"]):
                self.assertEqual(row["zip_sha256"], harness.sha256(os.path.join(self.out, row["zip"])))
                self.assertTrue(os.path.isfile(os.path.join(self.out, row["key_sheet"])))
        self.assertEqual(harness.read(os.path.join(self.out, "exe-sha256.txt")).decode(),
                         "".join(f"{row['exe_sha256']}  {row['student']}\n" for row in self.rows))
        self.assertEqual(len({row["exe_sha256"] for row in self.rows} | {harness.sha256(options.program)}), 4,
                         "each student's exe is their own, and none is the reference")

    def test_each_zip_checks_and_holds_the_students_own_exe(self):
        seed, variant = options.variant.split("=", 1)
        for row in self.rows:
            with self.subTest(row["student"]), tempfile.TemporaryDirectory() as unpacked:
                with zipfile.ZipFile(os.path.join(self.out, row["zip"])) as archive:
                    for info in archive.infolist():
                        os.chmod(archive.extract(info, unpacked), (info.external_attr >> 16) & 0o777)
                (top,) = os.listdir(unpacked)
                top = os.path.join(unpacked, top)
                completed = subprocess.run(["sha256sum", "-c", "--quiet", "SHA256SUMS"], cwd=top,
                                           capture_output=True, text=True)
                self.assertEqual(completed.returncode, 0, completed.stdout + completed.stderr)
                exe = os.path.join(top, "ornek.exe")
                self.assertEqual(harness.sha256(exe), row["exe_sha256"])
                self.assertFalse(any(name.startswith(("answer-sheet.key", "docs/analysis", "grade.py", "check.py"))
                                     for name in os.listdir(top)))
                if row["seed"] == seed:
                    self.assertEqual(row["exe_sha256"], harness.sha256(variant),
                                     "the same file as the build's variant of that seed")

    def test_each_key_sheet_is_made_from_the_students_exe(self):
        for row in self.rows:
            with self.subTest(row["student"]):
                sheet = harness.read(os.path.join(self.out, row["key_sheet"])).decode()
                self.assertIn(f"1.sha256 = {row['exe_sha256']}\n", sheet)

    def test_the_same_roster_gives_the_same_zips(self):
        again = os.path.join(self.scratch.name, "again")
        run = class_kit(self.roster, again, self.build)
        self.assertEqual(run.returncode, 0, run.stderr)
        for row in self.rows:
            with self.subTest(row["student"]):
                self.assertEqual(harness.sha256(os.path.join(again, row["zip"])), row["zip_sha256"])

    def test_a_name_given_twice_is_refused(self):
        roster = os.path.join(self.scratch.name, "twice.txt")
        with open(roster, "w", encoding="utf-8") as file:
            file.write("Ayşe Yılmaz\nAli Veli\n  Ayşe Yılmaz \n")
        run = class_kit(roster, os.path.join(self.scratch.name, "twice"), self.build)
        self.assertEqual((run.returncode, run.stdout), (2, ""))
        self.assertEqual(run.stderr, f"class-kit: {roster}: line 3: Ayşe Yılmaz is there already, on line 1: "
                                     "each student once\n")


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
