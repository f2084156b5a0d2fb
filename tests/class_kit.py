#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tools/class-kit on a small roster with Turkish names, a number and an
empty line: one line of progress per student; per student a zip whose
SHA256SUMS checks, whose ornek.exe is that student's variant and no
other's, and whose texts are the release's student edition's; a key sheet
per student made from their exe; class.csv and exe-sha256.txt as the README
says; the class's secret made 0600 and never shown; a classmate's name,
built as a seed as the source allows, gives another exe; the same roster
made again with the class's secret gives the same zips, and without it
other seeds; a secret file others may read, or that is no regular file, is
refused; and a name given twice is refused. No two exes of a class of 30
share a part of their layout, the notice's place after its section's
alignment (read from the object that holds it) included, and no seed's is
based where the reference is. Rosters in the course's CSV forms are read.
A practical of seven questions, made from a CSV roster with two students of
one name, handed out (its zips' sheets hold those questions alone), filled
in from its keys and graded by grade.py --class. Rosters refused in one line before anything is built: a
control or separator character in a line, ";" or "\\", two lines that
grade.py takes for one student. A class of a line of dots, brackets and
names a spreadsheet would run: every file in its folder, each exe its
seed's, class.csv's cells guarded, and the class graded all the same.

    class_kit.py --source SOURCE --object MAIN_OBJECT --variant SEED=PATH PROGRAM
"""

import csv
import hashlib
import importlib.machinery
import importlib.util
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

import pefile

import harness

ROSTER = "Ayşe Yılmaz\n\nÇağrı Öztürk\n20261224\n"
STUDENTS = ["Ayşe Yılmaz", "Çağrı Öztürk", "20261224"]


def command_line(parser):
    parser.add_argument("--source", required=True)
    parser.add_argument("--variant", required=True, help="SEED=PATH: a variant the build made")
    parser.add_argument("--object", required=True, help="the object of src/main.cpp, which holds the notice")
    parser.add_argument("program")


def class_kit(roster, out, build, *more):
    return subprocess.run([sys.executable, os.path.join(options.source, "tools", "class-kit"), roster, out,
                           "--build", build, "--jobs", "4", *more], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=900)


def secret_of(out):
    """The class's secret in OUTDIR, as its file holds it."""
    return harness.read(os.path.join(out, "class-secret")).decode().strip()


class Made:
    """The class that the tests share, made once."""
    scratch = None

    @classmethod
    def make(cls):
        if cls.scratch is None:
            cls.scratch = tempfile.TemporaryDirectory()
            cls.roster = os.path.join(cls.scratch.name, "roster.txt")
            with open(cls.roster, "w", encoding="utf-8") as file:
                file.write(ROSTER)
            cls.build = os.path.join(cls.scratch.name, "build")
            cls.out = os.path.join(cls.scratch.name, "class")
            cls.made = class_kit(cls.roster, cls.out, cls.build)
            assert cls.made.returncode == 0, cls.made.stdout + cls.made.stderr
            with open(os.path.join(cls.out, "class.csv"), encoding="utf-8", newline="") as file:
                cls.rows = list(csv.DictReader(file))
        return cls


def tearDownModule():
    if Made.scratch is not None:
        Made.scratch.cleanup()


class ClassKit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        made = Made.make()
        cls.scratch, cls.roster, cls.build, cls.out, cls.made, cls.rows = (
            made.scratch, made.roster, made.build, made.out, made.made, made.rows)

    def test_shows_a_line_per_student(self):
        self.assertEqual(self.made.returncode, 0, self.made.stdout + self.made.stderr)
        lines = self.made.stdout.splitlines()
        self.assertEqual([line for line in lines if line.startswith("[")],
                         [f"[{number}/3] {name} … ok" for number, name in enumerate(STUDENTS, 1)])

    def test_class_csv_and_the_list_for_the_it_staff(self):
        self.assertEqual([row["student"] for row in self.rows], STUDENTS)
        self.assertEqual([(row["number"], row["email"]) for row in self.rows], [("", "")] * 3, "a list of names")
        seeds = [row["seed"] for row in self.rows]
        self.assertEqual(len(set(seeds)), 3)
        for seed in seeds:
            self.assertRegex(seed, r"^[0-9a-f]{32}$", "a keyed hash, not the name")
        for row in self.rows:
            with self.subTest(row["student"]):
                self.assertEqual(row["zip_sha256"], harness.sha256(os.path.join(self.out, row["zip"])))
                self.assertTrue(os.path.isfile(os.path.join(self.out, row["key_sheet"])))
        self.assertEqual(harness.read(os.path.join(self.out, "exe-sha256.txt")).decode(),
                         "".join(f"{row['exe_sha256']}  {row['student']}\n" for row in self.rows))
        self.assertEqual(len({row["exe_sha256"] for row in self.rows} | {harness.sha256(options.program)}), 4,
                         "each student's exe is their own, and none is the reference")

    def test_each_zip_checks_and_holds_the_students_own_exe(self):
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

    def test_each_key_sheet_is_made_from_the_students_exe(self):
        for row in self.rows:
            with self.subTest(row["student"]):
                sheet = harness.read(os.path.join(self.out, row["key_sheet"])).decode()
                self.assertIn(f"1.sha256 = {row['exe_sha256']}\n", sheet)

    def test_the_secret_is_its_owners_alone_and_never_shown(self):
        path = os.path.join(self.out, "class-secret")
        self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o600)
        self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode))
        secret = secret_of(self.out)
        self.assertRegex(secret, r"^[0-9a-f]{64}$")
        for output in (self.made.stdout, self.made.stderr):
            self.assertNotIn(secret, output)
            self.assertNotIn(secret[:16], output)

    def test_a_classmates_name_does_not_rebuild_their_exe(self):
        # What the source archive allows a student: a build with the name
        # as its seed (the build's own variant of that seed), or any seed
        # the old rule would have given (the name, or it and " #N").
        seed, variant = options.variant.split("=", 1)
        row = next(row for row in self.rows if row["student"] == seed)
        with zipfile.ZipFile(os.path.join(self.out, row["zip"])) as archive:
            (exe,) = [name for name in archive.namelist() if name.endswith("/ornek.exe")]
            own = pe_layout(archive.read(exe))
        self.assertNotEqual(row["exe_sha256"], harness.sha256(variant))
        guesses = [seed] + [f"{seed} #{number}" for number in range(2, 65)]
        self.assertEqual([guess for guess, layout in zip(guesses, layouts(guesses)) if (layout[0], layout[3]) == own],
                         [], "a seed from the name alone gives the student's image base and time stamp")
        self.assertEqual(pe_layout(harness.read(variant)), (layouts([seed])[0][0], layouts([seed])[0][3]),
                         "the fixture: the variant is the build of the name as its seed")

    def test_the_same_roster_and_secret_give_the_same_exes_and_zips(self):
        again = os.path.join(self.scratch.name, "again")
        run = class_kit(self.roster, again, self.build, "--secret", os.path.join(self.out, "class-secret"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertFalse(os.path.exists(os.path.join(again, "class-secret")), "the secret given is used")
        with open(os.path.join(again, "class.csv"), encoding="utf-8", newline="") as file:
            rows = list(csv.DictReader(file))
        self.assertEqual(rows, self.rows)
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


    def test_a_missing_cmake_is_a_refusal(self):
        run = subprocess.run([sys.executable, os.path.join(options.source, "tools", "class-kit"), "--seeds",
                              self.roster, os.path.join(self.scratch.name, "nothing")], capture_output=True,
                             text=True, timeout=60, env=dict(os.environ, PATH=os.path.join(self.scratch.name, "empty")))
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (2, "", "class-kit: cmake is not installed: tools/install-deps all installs it\n"))

    def test_no_two_exes_of_a_class_of_30_share_a_part_of_their_layout(self):
        # The notice's place after the linker has put the object that holds
        # it at its section's alignment, wherever the run before it starts
        # (the run's own object aligns it to 16).
        roster = os.path.join(self.scratch.name, "thirty.txt")
        with open(roster, "w", encoding="utf-8") as file:
            file.write("".join(f"Öğrenci {number}\n" for number in range(1, 31)))
        out = os.path.join(self.scratch.name, "thirty")
        run = kit("--seeds", roster, out)
        self.assertEqual(run.returncode, 0, run.stderr)
        printed = seeds_of(run)
        self.assertEqual([label for label, _ in printed], [f"Öğrenci {number}" for number in range(1, 31)])
        chosen = layouts([seed for _, seed in printed])
        self.assertEqual([f"{label}: seed {seed}, image base {base}, {code} bytes before main, {data} before the "
                          f"notice, time stamp {stamp}" for (label, seed), (base, code, data, stamp) in
                          zip(printed, chosen)], run.stdout.splitlines(), "each seed's own layout")
        alignment = rdata_alignment(options.object)
        self.assertGreater(alignment, 16, "the fixture: an alignment that runs of 16 bytes could fall within")
        for part, name in enumerate(["image base", "run before main"]):
            with self.subTest(name):
                self.assertEqual(len({layout[part] for layout in chosen}), 30)
        for start in range(0, alignment, 16):
            with self.subTest("the notice's place", start=start):
                places = [-(-(start + int(layout[2])) // alignment) * alignment for layout in chosen]
                self.assertEqual(len(set(places)), 30, sorted(places))
        self.assertEqual(sorted(os.listdir(out)), ["class-secret"], "--seeds builds nothing")


def rdata_alignment(path):
    """The largest alignment of the .rdata sections of the COFF object at
    `path`, as its section headers give it (the linker places each at it)."""
    data = harness.read(path)
    machine, count = struct.unpack_from("<HH", data, 0)
    optional = struct.unpack_from("<H", data, 16)[0]
    found = []
    for index in range(count):
        header = 20 + optional + 40 * index
        name = data[header:header + 8].rstrip(b"\0")
        characteristics = struct.unpack_from("<I", data, header + 36)[0]
        if name == b".rdata" or name.startswith(b".rdata$"):
            found.append(1 << (((characteristics >> 20) & 0xF) - 1))
    assert machine == 0x8664 and found, path
    return max(found)


def layouts(seeds, choices=False):
    """The layouts the build gives the seeds, from its own script; with
    `choices`, and how many image bases, runs before main and runs before
    the notice it chooses from."""
    with tempfile.TemporaryDirectory() as scratch:
        listed, written = os.path.join(scratch, "seeds"), os.path.join(scratch, "layouts")
        with open(listed, "w", encoding="utf-8") as file:
            file.write("".join(f"{seed}\n" for seed in seeds))
        subprocess.run(["cmake", f"-DORNEK_SEEDS={listed}", f"-DORNEK_LAYOUTS={written}", "-P",
                        os.path.join(options.source, "cmake", "layout.cmake")], check=True)
        with open(written, encoding="utf-8") as file:
            first, *lines = file.read().splitlines()
    found = [tuple(line.split()) for line in lines]
    return (found, tuple(int(count) for count in first.split()[1:])) if choices else found


def kit(*arguments):
    """A run of tools/class-kit."""
    return subprocess.run([sys.executable, os.path.join(options.source, "tools", "class-kit"), *arguments],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)


def seeds_of(run):
    """(student, seed) of each line that a run of class-kit --seeds printed."""
    return [tuple(re.fullmatch(r"(.*): seed ([0-9a-f]+), image base .*", line).groups())
            for line in run.stdout.splitlines()]


def pe_layout(data):
    """(image base, time stamp) of an exe's bytes, as its headers give them."""
    image = pefile.PE(data=data, fast_load=True)
    return hex(image.OPTIONAL_HEADER.ImageBase), str(image.FILE_HEADER.TimeDateStamp)


class Rosters(unittest.TestCase):
    """Rosters class-kit refuses before it builds anything, each in one
    line that names the line, and others that it takes."""

    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.root = directory.name

    def roster(self, text):
        """The roster `text` in a folder of its own."""
        path = os.path.join(tempfile.mkdtemp(dir=self.root), "roster.txt")
        with open(path, "wb") as file:
            file.write(text.encode("utf-8") if isinstance(text, str) else text)
        return path

    def assert_refused(self, text, message):
        """class-kit on the roster `text` says "class-kit: ROSTER{message}"
        and nothing else, exits 2 and writes nothing."""
        roster = self.roster(text)
        folder = os.path.dirname(roster)
        run = kit(roster, os.path.join(folder, "class"), "--build", os.path.join(folder, "build"))
        self.assertEqual((run.returncode, run.stdout, run.stderr), (2, "", f"class-kit: {roster}{message}\n"))
        self.assertEqual(os.listdir(folder), ["roster.txt"], "nothing is written")

    def test_a_control_or_separator_in_a_line_is_refused_naming_it(self):
        # (the character, as the message names it, where in the line)
        cases = [
            ("\x85", "U+0085", "inside"), ("\u2028", "U+2028 (LINE SEPARATOR)", "inside"),
            ("\u2029", "U+2029 (PARAGRAPH SEPARATOR)", "inside"), ("\x00", "U+0000", "inside"),
            ("\x0b", "U+000B", "inside"), ("\x0c", "U+000C", "inside"), ("\x1c", "U+001C", "inside"),
            ("\x1d", "U+001D", "inside"), ("\x1e", "U+001E", "inside"), ("\r", "U+000D", "inside"),
            ("\t", "U+0009", "inside"), ("\xa0", "U+00A0 (NO-BREAK SPACE)", "inside"),
            ("\u200b", "U+200B (ZERO WIDTH SPACE)", "inside"), ("\u3000", "U+3000 (IDEOGRAPHIC SPACE)", "inside"),
            ("\u2028", "U+2028 (LINE SEPARATOR)", "at its end"), ("\x00", "U+0000", "at its end"),
            ("\x85", "U+0085", "at its start"), ("\t", "U+0009", "at its end"),
        ]
        for character, named, where in cases:
            with self.subTest(named, where=where):
                line = {"inside": f"Ayşe{character}Yılmaz", "at its end": f"Ayşe Yılmaz{character}",
                        "at its start": f"{character}Ayşe Yılmaz"}[where]
                self.assert_refused(f"Ali Veli\n\n{line}\nCan\n",
                                    f": line 3: it holds {named}, a control or separator character that a name may not "
                                    "hold: one student a line, in letters, digits, spaces and punctuation")

    def test_a_semicolon_or_a_backslash_is_refused(self):
        cases = [
            ("Ali Veli\nAyşe;Yılmaz\n",
             ": line 2: Ayşe;Yılmaz holds ';': a roster is one column, one student a line"),
            ("20261224;Ayşe Yılmaz;11-B\n",
             ": line 1: 20261224;Ayşe Yılmaz;11-B holds ';': a roster is one column, one student a line"),
            ("Ali\n\nCan\\Deniz\n", ": line 3: Can\\Deniz holds '\\': a name may not hold it"),
        ]
        for text, message in cases:
            with self.subTest(text):
                self.assert_refused(text, message)

    def test_two_lines_grade_py_takes_for_one_student_are_refused_naming_both(self):
        pairs = [("Ayşe Yılmaz", "AYŞE YILMAZ"), ("ayse-yilmaz", "ayse yilmaz"),
                 ("Ayşe Yılmaz", "Ayşe   Yılmaz"), ("Ayşe Yılmaz", "ayşe_yilmaz"), ("İsmail Işık", "ismail ışık"),
                 ("Ali.Veli", "Ali - Veli"), ("..", "...")]
        for first, second in pairs:
            with self.subTest(first=first, second=second):
                self.assert_refused(f"{first}\nCan\n\n {second}\n",
                                    f": lines 1 and 4: {first} and {second} are one student to grade.py, which matches "
                                    "names whatever their case and their runs of spaces, '-', '_' and '.': each "
                                    "student once")

    def test_other_refusals(self):
        cases = [
            ("'=1+1\n", ": line 1: '=1+1 starts with ' before '=': class.csv puts a ' before a name that a "
                        "spreadsheet would run, so it could not tell '=1+1 from =1+1"),
            ("Ali/Veli\nAli_Veli\n", ": lines 1 and 2: Ali/Veli and Ali_Veli give the same folder name: tell them "
                                     "apart in the roster"),
            ("\n \r\n", " names no student"),
        ]
        for text, message in cases:
            with self.subTest(text):
                self.assert_refused(text, message)

    def test_rosters_that_are_taken(self):
        # (the roster, the students as class-kit names them)
        cases = [
            ("Ayşe Yılmaz\nAyse Yılmaz\n", ["Ayşe Yılmaz", "Ayse Yılmaz"]),
            ("Çağrı Öztürk\nCagri Ozturk\n", ["Çağrı Öztürk", "Cagri Ozturk"]),
            ("Ali Veli\nAli Veli 2\nAliVeli\n", ["Ali Veli", "Ali Veli 2", "AliVeli"]),
            (b"\xef\xbb\xbfAy\xc5\x9fe Y\xc4\xb1lmaz\r\n\r\n  20261224 \r\n", ["Ayşe Yılmaz", "20261224"]),
            ("Ali [2. şube]\nCan [11-B\nDeniz ]\n]Ece[\n", ["Ali [2. şube]", "Can [11-B", "Deniz ]", "]Ece["]),
            ("A\u0301li\n", ["\u00c1li"]),
            ("Yılmaz, Ayşe\nName\n", ["Yılmaz, Ayşe", "Name"]),
            # The course's participants, exported: two students of one name.
            ("\ufeffFirst name,Last name,ID number,Email address\r\nAyşe,Yılmaz,2026001,ayse@okul.edu.tr\r\n"
             "Ayşe,Yılmaz,2026002,ayse.y@okul.edu.tr\r\nCan,Demir,2026003,can@okul.edu.tr\r\n",
             ["Ayşe Yılmaz (2026001)", "Ayşe Yılmaz (2026002)", "Can Demir"]),
            ("First name,Surname,Email address\nAyşe,Yılmaz,a@okul.edu.tr\nAYŞE,YILMAZ,b@okul.edu.tr\n",
             ["Ayşe Yılmaz (a@okul.edu.tr)", "AYŞE YILMAZ (b@okul.edu.tr)"]),
            # An assignment's grading worksheet, as a Turkish spreadsheet saves it.
            ('\ufeffIdentifier;"Full name";"Email address";Status;Grade\n"Participant 101";"Çağrı Öztürk";'
             'cagri@okul.edu.tr;Submitted;\n"Participant 102";"Ali Veli";ali@okul.edu.tr;;\n;;;;\n',
             ["Çağrı Öztürk", "Ali Veli"]),
            ("name,number,email\nAyşe Yılmaz,2026001,\nAyşe Yılmaz,2026002,\nDeniz,,deniz@okul.edu.tr\n",
             ["Ayşe Yılmaz (2026001)", "Ayşe Yılmaz (2026002)", "Deniz"]),
        ]
        for text, students in cases:
            with self.subTest(text):
                roster = self.roster(text)
                out = os.path.join(os.path.dirname(roster), "class")
                run = kit("--seeds", roster, out)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                printed = seeds_of(run)
                self.assertEqual([label for label, _ in printed], students)
                self.assertEqual(len({seed for _, seed in printed}), len(students))
                self.assertEqual(sorted(os.listdir(os.path.dirname(roster))), ["class", "roster.txt"])
                self.assertEqual(os.listdir(out), ["class-secret"], "--seeds builds nothing")
                self.assertEqual([layout for layout in layouts([seed for _, seed in printed])],
                                 [tuple(re.findall(r"0x[0-9a-f]+|\d+", line.split(", image base ")[1]))
                                  for line in run.stdout.splitlines()], "each seed's own layout")

    def test_rosters_in_csv_that_are_refused(self):
        cases = [
            ("Full name,Email address\nAyşe Yılmaz,\nCan\nAYŞE YILMAZ,\n",
             ": lines 2 and 4: Ayşe Yılmaz and AYŞE YILMAZ are one student to grade.py, and no number or e-mail "
             "address tells them apart: each student once"),
            ("name,number,email\nAyşe Yılmaz,2026001,\nAyşe Yılmaz,,ayse@okul.edu.tr\n",
             ": lines 2 and 3: Ayşe Yılmaz and Ayşe Yılmaz are one student to grade.py, and no number or e-mail "
             "address tells them apart: each student once"),
            ("name;number\nAli;7\nCan;7\n", ": lines 2 and 3: Ali and Can have one number, 7: each student's own"),
            ("name,email\nAli,ali@okul.edu.tr\nCan,ALI@okul.edu.tr\n",
             ": lines 2 and 3: Ali and Can have one e-mail address, ALI@okul.edu.tr: each student's own"),
            ('name,number\n"Ali\tVeli",1\n', ": line 2: it holds U+0009, a control or separator character that a "
             "name may not hold: one student a line, in letters, digits, spaces and punctuation"),
            ('name,number\n"Ali\nVeli",1\n', ": line 3: it holds U+000A, a control or separator character that a "
             "name may not hold: one student a line, in letters, digits, spaces and punctuation"),
            ("name,number\nAli,'=1+1\n", ": line 2: its number '=1+1 starts with ' before '=': class.csv puts a ' "
             "before a cell that a spreadsheet would run, so it could not tell it from =1+1"),
            ("name,number\n'@Ali,1\n", ": line 2: '@Ali starts with ' before '@': class.csv puts a ' before a name "
             "that a spreadsheet would run, so it could not tell '@Ali from @Ali"),
            ("First name,Last name,Email address\n,,a@okul.edu.tr\n", ": line 2: it names no student (no name in "
             "its row)"),
            ("name,number\nAli/Veli,1\nAli_Veli,2\n", ": lines 2 and 3: Ali/Veli and Ali_Veli give the same folder "
             "name: tell them apart in the roster"),
            ("name,number\n", " names no student"),
            ("number,email\n1,a@okul.edu.tr\n", ": line 1: it names the columns number, email but none of a name: give "
             "a column Full name, or First name and Surname (or Last name)"),
            ("Adı soyadı;E-posta;Email address\nAyşe;a@okul.edu.tr;a@okul.edu.tr\n", ": line 1: it names the columns "
             "Email address but none of a name: give a column Full name, or First name and Surname (or Last name)"),
        ]
        for text, message in cases:
            with self.subTest(text):
                self.assert_refused(text, message)

    def test_folder_names(self):
        # The folder of each student's zip, and their key sheet's name, in
        # its folder whatever the line, and no name Windows keeps for a
        # device. (A class with a line of dots is made below.)
        loader = importlib.machinery.SourceFileLoader("class_kit_tool",
                                                      os.path.join(options.source, "tools", "class-kit"))
        tool = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
        loader.exec_module(tool)
        cases = [("..", "_"), ("...", "_"), (". .", "_"), (" . .. ", "_"), (".Ali.", "Ali"),
                 ("Ali/../Veli", "Ali_.._Veli"),
                 ('A:B*C?"D<E>F|G', "A_B_C__D_E_F_G"), ("CON", "CON_"), ("nul.txt", "nul_.txt"), ("Com1", "Com1_"),
                 ("LPT9 .", "LPT9_"), ("aux .x", "aux_ .x"), ("Con Ali", "Con Ali"), ("Ayşe Yılmaz", "Ayşe Yılmaz")]
        for line, folder in cases:
            with self.subTest(line):
                self.assertEqual(tool.folder_name(line), folder)
                for path, parent in ((os.path.join("students", folder, "kit.zip"), "students"),
                                     (os.path.join("key-sheets", f"{folder}.txt"), "key-sheets")):
                    self.assertEqual(os.path.dirname(os.path.normpath(path)).split(os.sep)[0], parent)

    def test_no_seed_is_given_the_reference_image_base(self):
        # The reference's addresses are the published key's: no seed's
        # variant is based where the reference is, and the seeds use every
        # other base there is to choose.
        reference = pe_layout(harness.read(options.program))[0]
        seeds = [f"Öğrenci {number}" for number in range(5000)]
        found, (bases, *_) = layouts(seeds, choices=True)
        self.assertEqual([seed for seed, layout in zip(seeds, found) if layout[0] == reference], [],
                         f"seeds based at {reference}, where the reference is")
        self.assertEqual(len({layout[0] for layout in found}), bases)


class Secrets(unittest.TestCase):
    """The class's secret: made on first use for its owner alone, whatever
    the umask; a secret file others may read, or that is no regular file,
    refused, naming it, and never shown."""

    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.root = directory.name
        self.roster = os.path.join(self.root, "roster.txt")
        with open(self.roster, "w", encoding="utf-8") as file:
            file.write("Ayşe Yılmaz\nÇağrı Öztürk\n")

    def seeds(self, out, *more, umask=None):
        command = [sys.executable, os.path.join(options.source, "tools", "class-kit"), "--seeds", self.roster, out,
                   *more]
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                              preexec_fn=None if umask is None else (lambda: os.umask(umask)))

    def test_made_for_its_owner_alone_whatever_the_umask(self):
        out = os.path.join(self.root, "class")
        run = self.seeds(out, umask=0)
        self.assertEqual(run.returncode, 0, run.stderr)
        secret = os.path.join(out, "class-secret")
        self.assertEqual(stat.S_IMODE(os.lstat(secret).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.lstat(out).st_mode), 0o700, "OUTDIR, made for the class, is the teacher's")
        self.assertEqual(os.listdir(out), ["class-secret"], "no file of its writing is left")
        self.assertNotIn(secret_of(out), run.stdout + run.stderr)
        again = self.seeds(out)
        self.assertEqual((again.returncode, again.stdout), (0, run.stdout), "the secret kept is used again")
        given = self.seeds(os.path.join(self.root, "elsewhere"), "--secret", secret)
        self.assertEqual((given.returncode, given.stdout), (0, run.stdout))
        self.assertFalse(os.path.exists(os.path.join(self.root, "elsewhere")))
        # Another class of the same roster, with a secret of its own: other seeds.
        other = self.seeds(os.path.join(self.root, "other"))
        self.assertEqual(other.returncode, 0, other.stderr)
        self.assertEqual([label for label, _ in seeds_of(other)], ["Ayşe Yılmaz", "Çağrı Öztürk"])
        self.assertEqual({seed for _, seed in seeds_of(other)} & {seed for _, seed in seeds_of(run)}, set())
        self.assertNotEqual(secret_of(os.path.join(self.root, "other")), secret_of(out))

    def test_a_secret_that_is_not_its_owners_alone_or_no_file_is_refused(self):
        out = os.path.join(self.root, "class")
        self.assertEqual(self.seeds(out).returncode, 0)
        secret = os.path.join(out, "class-secret")
        text = secret_of(out)
        link = os.path.join(self.root, "link")
        os.symlink(secret, link)
        fifo = os.path.join(self.root, "fifo")
        os.mkfifo(fifo, 0o600)
        short = os.path.join(self.root, "short")
        with open(os.open(short, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:
            file.write(text[:40] + "\n")
        not_regular = ": the class's secret is not a regular file (a link, a folder or a device): it is not used"
        # (the secret's file, its mode, the message after "class-kit: FILE")
        cases = [
            (secret, 0o644, ": others than its owner may read or write the class's secret (mode 0644): it is not "
                            f"used. Make a new class, or, if no one else has read it, chmod 600 {secret}"),
            (secret, 0o640, ": others than its owner may read or write the class's secret (mode 0640): it is not "
                            f"used. Make a new class, or, if no one else has read it, chmod 600 {secret}"),
            (secret, 0o602, ": others than its owner may read or write the class's secret (mode 0602): it is not "
                            f"used. Make a new class, or, if no one else has read it, chmod 600 {secret}"),
            (link, None, not_regular), (fifo, None, not_regular), (self.root, None, not_regular),
            (short, None, ": it holds no class secret as class-kit writes it (64 hex digits)"),
            (os.path.join(self.root, "missing"), None,
             ": there is no such file: give the class's secret with --secret, or leave --secret out to use the one "
             "in OUTDIR (made there on first use)"),
        ]
        for path, mode, message in cases:
            with self.subTest(os.path.basename(path), mode=mode):
                if mode is not None:
                    os.chmod(path, mode)
                arguments = [] if path == secret else ["--secret", path]
                run = self.seeds(out, *arguments)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (2, "", f"class-kit: {path}{message}\n"))
                os.chmod(secret, 0o600)
        if os.geteuid() == 0:
            with self.subTest("another user's"):
                os.chown(secret, 4321, -1)
                run = self.seeds(out)
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (2, "", f"class-kit: {secret}: the class's secret belongs to another user (uid 4321), "
                                         "who may read it: it is not used\n"))
                os.chown(secret, 0, -1)
        self.assertEqual(self.seeds(out).returncode, 0, "the secret as it was made is used")


# A practical of seven questions, for a class that the course's site
# exported (a byte order mark, ";" between the fields).
EXAM_QUESTIONS = "3,7,12-14,16,28"
EXAM_ROSTER = ("\ufeffFirst name;Last name;ID number;Email address\r\n"
               "Ayşe;Yılmaz;2026001;ayse@okul.edu.tr\r\nÇağrı;Öztürk;2026002;cagri@okul.edu.tr\r\n")
EXAM_STUDENTS = [("Ayşe Yılmaz", "2026001", "ayse@okul.edu.tr"),
                 ("Çağrı Öztürk", "2026002", "cagri@okul.edu.tr")]


class APractical(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.root = cls.scratch.name
        cls.roster = os.path.join(cls.root, "roster.csv")
        with open(cls.roster, "w", encoding="utf-8", newline="") as file:
            file.write(EXAM_ROSTER)
        cls.out = os.path.join(cls.root, "exam")
        cls.made = class_kit(cls.roster, cls.out, os.path.join(cls.root, "build"), "--questions", EXAM_QUESTIONS)
        assert cls.made.returncode == 0, cls.made.stdout + cls.made.stderr
        with open(os.path.join(cls.out, "class.csv"), encoding="utf-8", newline="") as file:
            cls.rows = list(csv.DictReader(file))
        # The questions, and the lines of each, as the full sheets hold them.
        cls.published = lines_of(harness.read(os.path.join(options.source, "kit", "answer-sheet.key.txt")).decode())
        chosen = {number for part in EXAM_QUESTIONS.split(",")
                  for number in range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1)}
        cls.chosen = chosen
        cls.labels = [label for label, _, _, _ in cls.published if int(label.split(".")[0]) in chosen]

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_class_csv_carries_the_number_and_the_email_address(self):
        self.assertEqual(len(self.chosen), 7, "the fixture: seven questions")
        self.assertEqual([(row["student"], row["number"], row["email"]) for row in self.rows], EXAM_STUDENTS)
        self.assertEqual([line for line in self.made.stdout.splitlines() if line.startswith("[")],
                         [f"[{number}/2] {name} … ok" for number, (name, _, _) in enumerate(EXAM_STUDENTS, 1)])

    def test_the_practicals_time_is_the_labs_for_its_questions(self):
        # The lab gives each question its time on a line of its own below it.
        lab = harness.read(os.path.join(options.source, "docs", "lab.md")).decode()
        times = {int(number): int(minutes) for number, minutes in
                 re.findall(r"^(\d+)\. .*?^ +(\d+) minutes\. \[Hint\]", lab, re.MULTILINE | re.DOTALL)}
        chosen = sorted(self.chosen)
        self.assertEqual(self.made.stdout.splitlines()[-1],
                         f"a practical of questions {', '.join(map(str, chosen))}: the lab gives these questions "
                         f"{sum(times[number] for number in chosen)} minutes in all ("
                         + ", ".join(f"{number}: {times[number]}" for number in chosen) + ")")

    def test_the_sheets_hold_the_chosen_questions_alone(self):
        # The line of the exe's SHA-256 stays, worth nothing outside question 1.
        blank = harness.read(os.path.join(options.source, "kit", "answer-sheet.txt")).decode()
        header = blank[:blank.index("# ===== ")]
        for row in self.rows:
            with self.subTest(row["student"]):
                key = harness.read(os.path.join(self.out, row["key_sheet"])).decode()
                found = lines_of(key)
                self.assertEqual([label for label, _, _, _ in found], ["1.sha256"] + self.labels)
                self.assertEqual(found[0][1:], ("hash", 0, row["exe_sha256"]))
                self.assertEqual(sum(points for _, _, points, _ in found),
                                 sum(points for label, _, points, _ in self.published if label in self.labels))
                with zipfile.ZipFile(os.path.join(self.out, row["zip"])) as archive:
                    (name,) = [name for name in archive.namelist() if name.endswith("/answer-sheet.txt")]
                    sheet = archive.read(name).decode()
                    sums = archive.read(name.replace("answer-sheet.txt", "SHA256SUMS")).decode()
                self.assertTrue(sheet.startswith(header))
                self.assertEqual([label for label, _, _, _ in lines_of(sheet)], ["1.sha256"] + self.labels)
                self.assertEqual({value for _, _, _, value in lines_of(sheet)}, {""}, "a blank sheet")
                self.assertIn(f"{hashlib.sha256(sheet.encode()).hexdigest()}  answer-sheet.txt\n", sums)

    def test_the_practical_is_graded_from_its_key_sheets(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        teacher = Path(directory.name)
        harness.copy_grade_scripts(options.source, teacher)
        shutil.copy(Path(options.source) / "kit" / "answer-sheet.key.txt", teacher / "answer-sheet.key.txt")
        shutil.copy(options.program, teacher / "ornek.exe")
        sheets, expected = [], []
        for number, row in enumerate(self.rows):
            key = harness.read(os.path.join(self.out, row["key_sheet"])).decode()
            total = sum(points for _, _, points, _ in lines_of(key))
            if number == 1:
                # Çağrı leaves out one value of their own exe's.
                label, _, points, _ = next(line for line in lines_of(key) if line[2] > 0 and line[0] != "1.sha256")
                key = with_value(key, label, "")
                expected.append(f"{row['student']} (sheet{number}.txt): {total - points}/{total}, lost {label}")
            else:
                expected.append(f"{row['student']} (sheet{number}.txt): {total}/{total}")
            (teacher / f"sheet{number}.txt").write_text(headed(key, row["student"]), encoding="utf-8")
            sheets.append(f"sheet{number}.txt")
        run = subprocess.run([sys.executable, "grade.py", "--class", os.path.join(self.out, "class.csv"), *sheets],
                             cwd=teacher, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual(run.stdout.splitlines()[:2], expected)
        self.assertIn("  question " + "".join(f"{question:>4}" for question in [1, *sorted(self.chosen)]),
                      run.stdout.splitlines())

    def test_a_list_of_questions_the_sheet_has_not_is_refused(self):
        for listed, message in [("3,40", "--questions '3,40': the sheet has no question 40 (its questions are 1 to "),
                                ("7-3", "--questions '7-3': the range 7-3 runs backwards")]:
            with self.subTest(listed):
                run = kit("--seeds", "--questions", listed, self.roster, os.path.join(self.root, "refused"))
                self.assertEqual((run.returncode, run.stdout), (2, ""))
                self.assertTrue(run.stderr.startswith(f"class-kit: {message}"), run.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.root, "refused")))


# A class of lines a teacher may well write, or a hostile one: a line of
# dots (whose folder would be students/..), brackets that CMake's lists pair
# across lines, and names a spreadsheet would run as formulas.
ODD_ROSTER = ["..", "Ali [2. şube]", "Can [11-B", "Deniz ]", "=1+1", "@Ali"]


class AnOddClass(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.root = cls.scratch.name
        cls.roster = os.path.join(cls.root, "roster.txt")
        with open(cls.roster, "w", encoding="utf-8") as file:
            file.write("\n".join(ODD_ROSTER) + "\n")
        cls.out = os.path.join(cls.root, "class")
        cls.seeds = seeds_of(kit("--seeds", cls.roster, cls.out))
        cls.made = class_kit(cls.roster, cls.out, os.path.join(cls.root, "build"))
        assert cls.made.returncode == 0, cls.made.stdout + cls.made.stderr
        with open(os.path.join(cls.out, "class.csv"), encoding="utf-8", newline="") as file:
            cls.rows = list(csv.DictReader(file))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_every_file_is_in_its_folder(self):
        self.assertEqual(sorted(os.listdir(self.root)), ["build", "class", "roster.txt"])
        out = os.path.realpath(self.out)
        for parent, _, names in os.walk(out):
            for name in names:
                path = os.path.relpath(os.path.join(parent, name), out)
                with self.subTest(path):
                    self.assertTrue(path in ("class.csv", "exe-sha256.txt", "class-secret") or
                                    path.startswith(("students" + os.sep, "key-sheets" + os.sep)))
        self.assertEqual(len(self.rows), len(ODD_ROSTER))
        # A zip in a folder of the student's own in students/, a key sheet
        # in key-sheets/.
        for row in self.rows:
            for column, folder, depth in (("zip", "students", 2), ("key_sheet", "key-sheets", 1)):
                with self.subTest(row["student"], column=column):
                    path = os.path.realpath(os.path.join(out, row[column]))
                    self.assertTrue(os.path.isfile(path))
                    for _ in range(depth):
                        path = os.path.dirname(path)
                    self.assertEqual(path, os.path.join(out, folder))
        self.assertEqual(len({row["zip"] for row in self.rows}), len(ODD_ROSTER))
        self.assertEqual(len({row["key_sheet"] for row in self.rows}), len(ODD_ROSTER))

    def test_class_csv_guards_the_formulas_and_each_exe_is_its_seeds(self):
        self.assertEqual([label for label, _ in self.seeds], ODD_ROSTER, "the fixture's students are the lines")
        seeds = [seed for _, seed in self.seeds]
        self.assertEqual([(row["student"], row["seed"]) for row in self.rows],
                         list(zip(ODD_ROSTER[:4] + ["'=1+1", "'@Ali"], seeds)))
        for seed, row, layout in zip(seeds, self.rows, layouts(seeds)):
            with self.subTest(seed), zipfile.ZipFile(os.path.join(self.out, row["zip"])) as archive:
                (exe,) = [name for name in archive.namelist() if name.endswith("/ornek.exe")]
                data = archive.read(exe)
                self.assertEqual(hashlib.sha256(data).hexdigest(), row["exe_sha256"])
                self.assertEqual(pe_layout(data), (layout[0], layout[3]), "the image base and time stamp of its seed")

    def test_the_guarded_students_are_graded(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        teacher = Path(directory.name)
        harness.copy_grade_scripts(options.source, teacher)
        shutil.copy(Path(options.source) / "kit" / "answer-sheet.key.txt", teacher / "answer-sheet.key.txt")
        shutil.copy(options.program, teacher / "ornek.exe")
        for student in ["=1+1", "@Ali", "Ali [2. şube]"]:
            with self.subTest(student):
                row = self.rows[ODD_ROSTER.index(student)]
                key = harness.read(os.path.join(self.out, row["key_sheet"])).decode()
                total = sum(points for _, _, points, _ in lines_of(key))
                (teacher / "sheet.txt").write_text(headed(key, student), encoding="utf-8")
                run = subprocess.run([sys.executable, "grade.py", "--class", os.path.join(self.out, "class.csv"),
                                      "sheet.txt"], cwd=teacher, stdin=subprocess.DEVNULL, capture_output=True,
                                     text=True, timeout=120)
                self.assertEqual((run.returncode, run.stdout.splitlines()[:1], run.stderr),
                                 (0, [f"{student} (sheet.txt): {total}/{total}"], ""))


# The sheet's value lines and the comments that give their kind and points.
VALUE_LINE = re.compile(r"^(\d+\.\w+) =(.*)$", re.MULTILINE)
TAG = re.compile(r"^# \[([a-z]+), (\d+) points?\]", re.MULTILINE)
# The kinds whose values a student can guess without the exe: not signs of
# another's exe.
GUESSABLE = {"yesno", "word", "names"}


def lines_of(key):
    """[(label, kind, points, value)] of a key sheet's text."""
    found = []
    for match in VALUE_LINE.finditer(key):
        kind, points = TAG.findall(key, 0, match.start())[-1]
        found.append((match[1], kind, int(points), match[2].strip()))
    return found


def with_value(text, label, value):
    changed, count = re.subn(rf"^{re.escape(label)} =.*$", lambda _: f"{label} = {value}", text, flags=re.MULTILINE)
    assert count == 1, label
    return changed


def headed(text, name="", number=""):
    """The sheet `text` with its name and number lines filled in."""
    text, names = re.subn(r"^# Name / Ad Soyad:$", lambda _: f"# Name / Ad Soyad: {name}".rstrip(), text,
                          flags=re.MULTILINE)
    text, numbers = re.subn(r"^# Student number / Öğrenci numarası:$",
                            lambda _: f"# Student number / Öğrenci numarası: {number}".rstrip(), text,
                            flags=re.MULTILINE)
    assert (names, numbers) == (1, 1)
    return text


class GradingTheClass(unittest.TestCase):
    """grade.py --class, from a teacher edition's top folder (grade.py, the
    published key and ornek.exe), on the class made above."""

    @classmethod
    def setUpClass(cls):
        made = Made.make()
        cls.source_out, cls.rows = made.out, made.rows
        cls.keys = {row["student"]: harness.read(os.path.join(made.out, row["key_sheet"])).decode()
                    for row in made.rows}
        cls.lines = lines_of(cls.keys[STUDENTS[0]])
        cls.total = sum(points for _, _, points, _ in cls.lines)
        cls.questions = list(dict.fromkeys(int(label.split(".")[0]) for label, _, _, _ in cls.lines))

    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.root = Path(directory.name)
        self.teacher = self.root / "ornek-teacher"
        self.teacher.mkdir()
        harness.copy_grade_scripts(options.source, self.teacher)
        shutil.copy(Path(options.source) / "kit" / "answer-sheet.key.txt", self.teacher / "answer-sheet.key.txt")
        shutil.copy(options.program, self.teacher / "ornek.exe")
        self.klass = self.root / "class"
        (self.klass / "key-sheets").mkdir(parents=True)
        shutil.copy(os.path.join(self.source_out, "class.csv"), self.klass / "class.csv")
        for row in self.rows:
            shutil.copy(os.path.join(self.source_out, row["key_sheet"]), self.klass / row["key_sheet"])
        self.sheets = self.teacher / "sheets"
        self.sheets.mkdir()

    def sheet(self, name, text):
        (self.sheets / name).write_text(text, encoding="utf-8")
        return f"sheets/{name}"

    def grade(self, *arguments, csv_file=None):
        command = [sys.executable, "grade.py", "--class", str(self.klass / "class.csv")]
        if csv_file:
            command += ["--csv", csv_file]
        return subprocess.run(command + list(arguments), cwd=self.teacher, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)

    def full(self, student, sheet):
        return f"{student} ({sheet}): {self.total}/{self.total}"

    def table(self, full):
        """The lines of the counts of full points, as grade.py prints them."""
        graded = max(full.values())
        lines = ["", f"Students with full points, question by question ({graded} sheet{'s' * (graded != 1)} graded):"]
        for start in range(0, len(self.questions), 15):
            part = self.questions[start:start + 15]
            lines.append("  question " + "".join(f"{question:>4}" for question in part))
            lines.append("  students " + "".join(f"{full[question]:>4}" for question in part))
        return lines

    def differing(self, one, other):
        """The labels whose values differ between two students' keys, of
        the kinds that show whose exe a sheet was made on."""
        theirs = {label: value for label, _, _, value in lines_of(self.keys[other])}
        return [label for label, kind, _, value in lines_of(self.keys[one])
                if kind not in GUESSABLE and theirs[label] != value]

    def test_a_sheet_is_matched_by_its_name_its_number_or_its_file_name(self):
        ayse, cagri, number = STUDENTS
        # (file name, name line, number line, the student)
        cases = [
            ("sheet1.txt", "AYŞE YILMAZ", "", ayse),
            ("sheet1.txt", "ayşe   yilmaz", "", ayse),
            ("sheet1.txt", "Ayse Yilmaz", "", ayse),
            ("sheet1.txt", "ÇAĞRI ÖZTÜRK", "", cagri),
            ("sheet1.txt", "çağrı öztürk  # 11-B", "", cagri),
            ("sheet1.txt", "", number, number),
            ("Ayşe Yılmaz.txt", "", "", ayse),
            ("ayse-yilmaz.txt", "", "", ayse),
            ("CAGRI_OZTURK.txt", "", "", cagri),
            ("AYSE_YILMAZ.txt", "", "", ayse),
            ("cagri.ozturk.txt", "", "", cagri),
            (f"{number}.txt", "", "", number),
            # What it says agrees with its file name.
            ("ayse-yilmaz.txt", "Ayşe Yılmaz", "", ayse),
        ]
        for file_name, name, number_line, student in cases:
            with self.subTest(file=file_name, name=name, number=number_line):
                for old in self.sheets.iterdir():
                    old.unlink()
                sheet = self.sheet(file_name, headed(self.keys[student], name, number_line))
                run = self.grade(sheet)
                self.assertEqual((run.returncode, run.stdout.splitlines()[:1], run.stderr),
                                 (0, [self.full(student, sheet)], ""))

    def test_name_and_number_lines_written_otherwise_are_read(self):
        _, cagri, number = STUDENTS
        # (the line in place of the sheet's name line, the student)
        cases = [
            ("Name / Ad Soyad: Çağrı Öztürk", cagri),
            ("#Name/Ad Soyad:Çağrı Öztürk", cagri),
            ("# AD SOYAD: ÇAĞRI ÖZTÜRK", cagri),
            ("# Name: çağrı öztürk", cagri),
            ("# Öğrenci numarası: 20261224", number),
            ("# STUDENT NUMBER / ÖĞRENCİ NUMARASI: 20261224", number),
        ]
        for line, student in cases:
            with self.subTest(line):
                text = headed(self.keys[student]).replace("# Name / Ad Soyad:", line)
                sheet = self.sheet("sheet.txt", text)
                run = self.grade(sheet)
                self.assertEqual((run.returncode, run.stdout.splitlines()[:1]), (0, [self.full(student, sheet)]),
                                 run.stderr)

    def test_a_sheet_that_names_no_student_is_named_and_not_graded(self):
        ayse, cagri, number = STUDENTS
        nobody = self.sheet("sheet7.txt", headed(self.keys[ayse], "Ayşe Yıldız"))
        first_name = self.sheet("ayse.txt", self.keys[ayse])
        right = self.sheet(f"{number}.txt", self.keys[number])
        run = self.grade(nobody, first_name, right)
        self.assertEqual(run.returncode, 1, "a sheet left ungraded")
        self.assertEqual(run.stdout.splitlines()[0], self.full(number, right))
        none = "it names no student of the class (its number, e-mail, name, file and folder names match none), " \
               "so it is not graded"
        self.assertEqual(run.stderr.splitlines(), [f"grade.py: {nobody}: {none}", f"grade.py: {first_name}: {none}"])
        # Each alone leaves its sheet ungraded, with exit status 1.
        for sheet in [nobody, first_name]:
            with self.subTest(sheet):
                run = self.grade(sheet, right)
                self.assertEqual((run.returncode, run.stdout.splitlines()[0], len(run.stderr.splitlines())),
                                 (1, self.full(number, right), 1))

    def test_a_sheet_whose_lines_name_two_students_is_its_first_ones(self):
        # Its number line before its name line, its name line before its
        # file's name; standard error says what else it named.
        ayse, cagri, number = STUDENTS
        two = self.sheet("cagri-ozturk.txt", headed(self.keys[ayse], "Ayşe Yılmaz"))
        both = self.sheet("x.txt", headed(self.keys[number], "Çağrı Öztürk", number))
        run = self.grade(two, both)
        self.assertEqual((run.returncode, run.stdout.splitlines()[:2]), (0, [self.full(ayse, two),
                                                                             self.full(number, both)]))
        self.assertEqual(run.stderr.splitlines(), [
            f"grade.py: {two}: graded as {ayse}'s, as it says first; its file name names {cagri}",
            f"grade.py: {both}: graded as {number}'s, as it says first; its name line names {cagri}"])

    def test_a_students_second_sheet_is_named_and_not_graded(self):
        ayse, _, number = STUDENTS
        first = self.sheet("ayse-yilmaz.txt", self.keys[ayse])
        second = self.sheet("sheet2.txt", headed(self.keys[ayse], "Ayşe Yılmaz"))
        other = self.sheet(f"{number}.txt", self.keys[number])
        run = self.grade(first, second, other)
        self.assertEqual((run.returncode, run.stdout.splitlines()[:2]),
                         (1, [self.full(ayse, first), self.full(number, other)]))
        self.assertEqual(run.stderr, f"grade.py: {second}: it is a second sheet of {ayse}, whose {first} is graded, "
                                     "so it is not graded\n")

    def test_a_roster_line_of_a_name_and_a_number_is_matched_by_either(self):
        ayse = STUDENTS[0]
        self.rewrite(lambda rows: [rows[0], [f"{ayse} 2026001"] + rows[1][1:], *rows[2:]])
        for file_name, number_line in [("ayse-yilmaz.txt", ""), ("sheet.txt", "2026001"),
                                       ("2026001.txt", ""), ("Ayşe Yılmaz 2026001.txt", "")]:
            with self.subTest(file=file_name, number=number_line):
                for old in self.sheets.iterdir():
                    old.unlink()
                sheet = self.sheet(file_name, headed(self.keys[ayse], number=number_line))
                run = self.grade(sheet)
                self.assertEqual((run.returncode, run.stdout.splitlines()[:1], run.stderr),
                                 (0, [self.full(f"{ayse} 2026001", sheet)], ""))

    def test_the_counts_of_full_points_and_the_csv_file(self):
        ayse, cagri, number = STUDENTS
        # Çağrı's sheet lacks one value that is their exe's own, and one
        # question's points; 20261224 hands in no sheet.
        label, _, points, _ = next(line for line in lines_of(self.keys[cagri]) if line[0] in self.differing(cagri, ayse))
        question = int(label.split(".")[0])
        sheets = [self.sheet("a.txt", headed(self.keys[ayse], "Ayşe Yılmaz")),
                  self.sheet("Çağrı Öztürk.txt", with_value(self.keys[cagri], label, ""))]
        run = self.grade(*sheets, csv_file="../points.csv")
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual(run.stdout.splitlines(), [
            self.full(ayse, sheets[0]),
            f"{cagri} ({sheets[1]}): {self.total - points}/{self.total}, lost {label}",
            *self.table({q: 2 - (q == question) for q in self.questions}),
        ])
        per_question = {q: 0 for q in self.questions}
        for line_label, _, line_points, _ in self.lines:
            per_question[int(line_label.split(".")[0])] += line_points
        lost = dict(per_question)
        lost[question] -= points
        expected = ("\ufeffstudent,sheet," + ",".join(map(str, self.questions)) + ",total,maximum,note\r\n" +
                    f"{ayse},{sheets[0]}," + ",".join(str(per_question[q]) for q in self.questions) +
                    f",{self.total},{self.total},\r\n" +
                    f"{cagri},{sheets[1]}," + ",".join(str(lost[q]) for q in self.questions) +
                    f",{self.total - points},{self.total},\r\n" +
                    f"{number}," + "," * (len(self.questions) + 2) + ",no sheet\r\n")
        self.assertEqual((self.root / "points.csv").read_bytes(), expected.encode("utf-8"))

    def test_names_a_spreadsheet_would_run_are_written_as_text(self):
        renamed = {STUDENTS[0]: "=HYPERLINK(\"http://example.com\",\"Ayşe\")", STUDENTS[1]: "@SUM(1+1)",
                   STUDENTS[2]: "-2+3"}
        text = (self.klass / "class.csv").read_text(encoding="utf-8")
        with open(self.klass / "class.csv", "w", encoding="utf-8", newline="") as file:
            writer = csv.writer(file, lineterminator="\n")
            for number, fields in enumerate(csv.reader(text.splitlines())):
                writer.writerow(fields if number == 0 else [renamed[fields[0]]] + fields[1:])
        sheet = self.sheet("+sheet.txt", headed(self.keys[STUDENTS[0]], renamed[STUDENTS[0]]))
        run = self.grade(sheet, csv_file="../points.csv")
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.root / "points.csv", encoding="utf-8-sig", newline="") as file:
            rows = list(csv.reader(file))
        self.assertEqual([(row[0], row[1], row[-1]) for row in rows[1:]], [
            ("'" + renamed[STUDENTS[0]], "sheets/+sheet.txt", ""),
            ("'@SUM(1+1)", "", "no sheet"),
            ("'-2+3", "", "no sheet"),
        ])

    def test_a_sheet_with_another_students_values_is_flagged_naming_both(self):
        ayse, cagri, number = STUDENTS
        # Çağrı hands in Ayşe's values; 20261224 the published key's.
        copied = self.sheet("cagri.txt", headed(self.keys[ayse], "Çağrı Öztürk"))
        published = self.sheet(f"{number}.txt", (Path(options.source) / "kit" / "answer-sheet.key.txt")
                               .read_text(encoding="utf-8"))
        honest = self.sheet("ayse-yilmaz.txt", self.keys[ayse])
        run = self.grade(honest, copied, published, csv_file="../points.csv")
        self.assertEqual(run.returncode, 0, run.stderr)
        shared = len(self.differing(cagri, ayse))
        reference = (Path(options.source) / "kit" / "answer-sheet.key.txt").read_text(encoding="utf-8")
        self.keys["reference"] = reference
        try:
            from_reference = len(self.differing(number, "reference"))
        finally:
            del self.keys["reference"]
        self.assertEqual(run.stdout.split("\n\n")[-1].splitlines(), [
            "Sheets with values of another exe than their own:",
            f"  {cagri} ({copied}): {shared} of the {shared} values in which {cagri}'s exe differs from "
            f"{ayse}'s are {ayse}'s",
            f"  {number} ({published}): {from_reference} of the {from_reference} values in which {number}'s exe "
            "differs from the reference exe are the published key's",
        ])
        with open(self.root / "points.csv", encoding="utf-8-sig", newline="") as file:
            notes = [row[-1] for row in csv.reader(file)][1:]
        self.assertEqual(notes, ["", f"values of {ayse}'s exe ({shared} of {shared})",
                                 f"values of the published key ({from_reference} of {from_reference})"])

    def test_a_few_of_another_students_values_are_flagged_from_a_fifth_on(self):
        ayse, cagri, _ = STUDENTS
        differing = self.differing(ayse, cagri)
        theirs = {label: value for label, _, _, value in lines_of(self.keys[cagri])}
        fifth = -(-len(differing) // 5)
        for copied, flagged in [(1, False), (fifth - 1, False), (fifth, True)]:
            with self.subTest(copied=copied):
                text = self.keys[ayse]
                for label in differing[:copied]:
                    text = with_value(text, label, theirs[label])
                sheet = self.sheet("ayse-yilmaz.txt", text)
                run = self.grade(sheet)
                self.assertEqual(run.returncode, 0, run.stderr)
                line = (f"  {ayse} ({sheet}): {copied} of the {len(differing)} values in which {ayse}'s exe differs "
                        f"from {cagri}'s are {cagri}'s")
                self.assertEqual(line in run.stdout.splitlines(), flagged, run.stdout)
                self.assertEqual("Sheets with values of another exe" in run.stdout, flagged)

    def test_a_few_values_another_exe_shares_by_chance_are_no_second_source(self):
        # Çağrı hands in Ayşe's sheet whole; the third exe's key is made to
        # share a few of Ayşe's values by chance (fewer than half of them):
        # Ayşe alone is named.
        ayse, cagri, number = STUDENTS
        row = next(row for row in self.rows if row["student"] == number)
        mine = {label: value for label, _, _, value in lines_of(self.keys[ayse])}
        chance = [label for label in self.differing(number, ayse) if label != "1.sha256"]
        shared = len(self.differing(cagri, ayse))
        by_chance = shared // 2 - 1
        text = self.keys[number]
        for label in chance[:by_chance]:
            text = with_value(text, label, mine[label])
        (self.klass / row["key_sheet"]).write_text(text, encoding="utf-8")
        copied = self.sheet("cagri.txt", headed(self.keys[ayse], "Çağrı Öztürk"))
        run = self.grade(copied)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertGreaterEqual(by_chance, 2, "enough to be flagged on its own")
        self.assertEqual(run.stdout.split("\n\n")[-1].splitlines(), [
            "Sheets with values of another exe than their own:",
            f"  {cagri} ({copied}): {shared} of the {shared} values in which {cagri}'s exe differs from "
            f"{ayse}'s are {ayse}'s",
        ])

    def test_values_left_empty_are_no_sign_of_another_exe(self):
        # Only two values of its own exe and two of another's: more of the
        # other's than of its own is a sign, fewer is not.
        ayse, cagri, _ = STUDENTS
        differing = self.differing(ayse, cagri)
        theirs = {label: value for label, _, _, value in lines_of(self.keys[cagri])}
        for own, copied, flagged in [(1, 2, True), (2, 2, False), (0, 1, False)]:
            with self.subTest(own=own, copied=copied):
                text = self.keys[ayse]
                for index, label in enumerate(differing):
                    if index >= own + copied:
                        text = with_value(text, label, "")
                    elif index >= own:
                        text = with_value(text, label, theirs[label])
                run = self.grade(self.sheet("ayse-yilmaz.txt", text))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual("Sheets with values of another exe" in run.stdout, flagged, run.stdout)

    def test_the_texts_example_lines_are_what_it_prints(self):
        # "Ayşe Yılmaz (sheets/ayse-yilmaz.txt): 82/84, lost 12.gate_address"
        # in a text: what grade.py --class prints for that student's key
        # sheet with those values left empty, under that name.
        example = re.compile(r"`([^`(]+) \((sheets/[^)`]+)\): (\d+(?:\.\d+)?/\d+(?:, lost [\d.\w, ]+)?)`")
        found = 0
        for text in ["README.md", "kit/TEACHER.md", "kit/TEACHER.tr.md", "kit/grade.py"]:
            for match in example.finditer((Path(options.source) / text).read_text(encoding="utf-8")):
                found += 1
                student, sheet, shown = match.groups()
                with self.subTest(text=text, line=match[0]):
                    lost = re.findall(r"\d+\.\w+", shown.partition(", lost ")[2])
                    key = self.keys[student]
                    for label in lost:
                        key = with_value(key, label, "")
                    for old in self.sheets.iterdir():
                        old.unlink()
                    self.sheet(sheet.removeprefix("sheets/"), key)
                    run = self.grade(sheet)
                    self.assertEqual((run.returncode, run.stdout.splitlines()[0]), (0, f"{student} ({sheet}): {shown}"))
        self.assertGreater(found, 0, "no text shows a line of grade.py --class any more")

    def refused(self, *arguments):
        run = self.grade(*arguments)
        self.assertEqual((run.returncode, run.stdout), (2, ""), run.stderr)
        self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
        self.assertNotIn("Traceback", run.stderr)
        return run.stderr

    def rewrite(self, change):
        """class.csv with its rows, header first, passed through `change`."""
        with open(self.klass / "class.csv", encoding="utf-8", newline="") as file:
            rows = list(csv.reader(file))
        with open(self.klass / "class.csv", "w", encoding="utf-8", newline="") as file:
            csv.writer(file).writerows(change(rows))

    def test_a_damaged_class_csv_is_refused_in_one_line(self):
        csv_path = self.klass / "class.csv"
        sheet = self.sheet("ayse-yilmaz.txt", self.keys[STUDENTS[0]])
        ayse_key = self.rows[0]["key_sheet"]
        outside = self.root / "someone.txt"
        shutil.copy(self.klass / ayse_key, outside)
        # (what is done to the rows, the message after "grade.py: class.csv: ")
        cases = [
            ("no key_sheet column", lambda rows: [row[:-1] for row in rows],
             "it has no column key_sheet (tools/class-kit writes student, seed, exe_sha256, zip, zip_sha256, "
             "key_sheet)"),
            ("a student twice", lambda rows: rows + [["AYŞE  YILMAZ"] + rows[1][1:]],
             f"line 5 (AYŞE  YILMAZ): the student is there already, on line 2: each student once"),
            ("a key sheet out of the folder", lambda rows: [rows[0], rows[1][:-1] + ["../someone.txt"], *rows[2:]],
             f"line 2 ({STUDENTS[0]}): gives the key sheet '../someone.txt', which leads out of {self.klass}"),
            ("a key sheet by its absolute path", lambda rows: [rows[0], rows[1][:-1] + [str(outside)], *rows[2:]],
             f"line 2 ({STUDENTS[0]}): gives the key sheet '{outside}', which is not a path inside {self.klass}"),
            ("another student's key sheet", lambda rows: [rows[0], rows[1][:-1] + [rows[2][-1]], *rows[2:]],
             f"line 2 ({STUDENTS[0]}): the key sheet {self.klass / self.rows[1]['key_sheet']} is not the key of "
             f"this student's exe: it gives the SHA-256 {self.rows[1]['exe_sha256']}, and class.csv gives "
             f"{self.rows[0]['exe_sha256']}"),
            ("an exe_sha256 cut short", lambda rows: [rows[0], [field[:-1] if column == "exe_sha256" else field
                                                                for column, field in zip(rows[0], rows[1])], *rows[2:]],
             f"line 2 ({STUDENTS[0]}): exe_sha256 '{self.rows[0]['exe_sha256'][:-1]}' is not a SHA-256"),
        ]
        original = csv_path.read_bytes()
        for what, change, message in cases:
            with self.subTest(what):
                csv_path.write_bytes(original)
                self.rewrite(change)
                self.assertEqual(self.refused(sheet), f"grade.py: {csv_path}: {message}\n")
        csv_path.write_bytes(original)
        with self.subTest("a key sheet that is a symbolic link"):
            (self.klass / ayse_key).unlink()
            (self.klass / ayse_key).symlink_to(outside)
            self.assertEqual(self.refused(sheet), f"grade.py: {csv_path}: line 2 ({STUDENTS[0]}): gives the key sheet "
                                                  f"'{ayse_key}', and {self.klass / ayse_key} is a symbolic link\n")

    def test_a_published_key_that_is_not_the_exes_beside_it_is_refused(self):
        sheet = self.sheet("ayse-yilmaz.txt", self.keys[STUDENTS[0]])
        shutil.copy(os.path.join(self.source_out, self.rows[0]["zip"]), self.root / "kit.zip")
        with zipfile.ZipFile(self.root / "kit.zip") as archive:
            (exe,) = [name for name in archive.namelist() if name.endswith("/ornek.exe")]
            (self.teacher / "ornek.exe").write_bytes(archive.read(exe))
        self.assertEqual(self.refused(sheet),
                         f"grade.py: the key {self.teacher / 'answer-sheet.key.txt'}: it is not the key of the "
                         f"ornek.exe beside it: it gives the SHA-256 {harness.sha256(options.program)}, and "
                         f"ornek.exe's is {self.rows[0]['exe_sha256']}\n")


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
