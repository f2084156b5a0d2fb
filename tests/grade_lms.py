#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""grade.py --class with the marks by hand, Moodle's grading worksheet and a
spreadsheet in Turkish, run as a teacher runs them.

    grade_lms.py --source SOURCE [--soffice SOFFICE]

On a class of grade_test.py's own (class.csv and a key sheet per student),
with a number and an e-mail address per student: the template of the marks
by hand, filled in and merged; bad marks named by line and column; the
worksheet written back with its Grade and Feedback comments filled in and
every other byte as it was. With --soffice, only the CSV written for a
spreadsheet in Turkish, opened in LibreOffice Calc set to Turkish and read
back cell by cell.
"""

import argparse
import codecs
import csv
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from fractions import Fraction
from pathlib import Path

import grade_test
import harness
from grade_test import Class, Teacher, headed, key_points, rubric, with_value

NAMES = ["Ayşe Yılmaz", "Çağrı Öztürk", "İsmail Işık"]
NUMBERS = ["20260001", "20260002", "20260003"]
EMAILS = ["ayse@okul.edu.tr", "cagri@okul.edu.tr", "ismail@okul.edu.tr"]


def hand_items():
    """[(label, maximum)] of the items graded by hand, from the rubric: one
    point each, as many as the question's teacher points."""
    questions, _ = rubric("rubric.md")
    return [(f"{question}({number})", 1) for question, (_, teacher, _) in sorted(questions.items())
            for number in range(1, teacher + 1)]


def text(points):
    points = Fraction(points)
    return str(points.numerator) if points.denominator == 1 else f"{float(points):.2f}".rstrip("0").rstrip(".")


class Lab:
    """A teacher's folder with grade.py, marks.py and the rubric, and a class
    of NAMES whose class.csv also gives each student's number and e-mail
    address."""

    def __init__(self, root):
        self.teacher = Teacher(root)
        source = grade_test.options.source
        shutil.copy(source / "kit" / "marks.py", self.teacher.folder / "marks.py")
        (self.teacher.folder / "docs").mkdir()
        shutil.copy(source / "docs" / "rubric.md", self.teacher.folder / "docs" / "rubric.md")
        self.klass = Class(self.teacher, NAMES)
        with open(self.klass.csv, encoding="utf-8", newline="") as file:
            rows = list(csv.reader(file))
        rows[0] += ["number", "email"]
        for row, number, email in zip(rows[1:], NUMBERS, EMAILS):
            row += [number, email]
        with open(self.klass.csv, "w", encoding="utf-8", newline="") as file:
            csv.writer(file).writerows(rows)
        self.folder = self.teacher.folder
        self.sheet_total = sum(key_points().values())

    def run(self, *arguments):
        return self.teacher.grade("--class", str(self.klass.csv), *arguments)

    def sheet(self, student, wrong=None):
        """The student's sheet, full points, or with the value of the label
        `wrong` left empty."""
        content = headed(self.klass.keys[student], student)
        if wrong:
            content = with_value(content, wrong, "")
        return self.teacher.sheet(f"{NAMES.index(student) + 1}.txt", content)


def read_csv(path):
    data = Path(path).read_bytes()
    content = data.decode("utf-8-sig")
    first = content.split("\r\n", 1)[0]
    return list(csv.reader(io.StringIO(content, newline=""), delimiter=";" if ";" in first else ","))


def write_csv(path, rows, delimiter=",", encoding="utf-8-sig"):
    with open(path, "w", encoding=encoding, newline="") as file:
        csv.writer(file, delimiter=delimiter, lineterminator="\r\n").writerows(rows)


class Marks(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.lab = Lab(directory.name)
        self.items = hand_items()
        self.hand_total = sum(maximum for _, maximum in self.items)

    def template(self, *options):
        path = self.lab.folder / "marks.csv"
        run = self.lab.run("--marks-template", str(path), *options)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        return path, read_csv(path)

    def filled(self, delimiter=","):
        """The template filled in: Ayşe loses 4(1) and half of 5(2), with a
        decimal comma; Çağrı has everything; İsmail's 29(6) is not yet
        marked. With ";", saved as Excel in Turkish saves a plain CSV, in
        Windows' Turkish code page."""
        path, rows = self.template(*(["--dialect", "tr"] if delimiter == ";" else []))
        labels = rows[0][3:]
        for row in rows[2:]:
            row[3:] = ["1"] * len(labels)
        rows[2][3 + labels.index("4(1)")] = "0"
        rows[2][3 + labels.index("5(2)")] = "0,5"
        rows[4][3 + labels.index("29(6)")] = ""
        write_csv(path, rows, delimiter, "cp1254" if delimiter == ";" else "utf-8-sig")
        return path, rows

    def test_the_template_has_a_column_per_item_and_a_row_per_student(self):
        for dialect, delimiter in [("en", ","), ("tr", ";")]:
            with self.subTest(dialect):
                path, rows = self.template("--dialect", dialect)
                self.assertEqual(path.read_bytes()[:3], codecs.BOM_UTF8)
                self.assertEqual(path.read_bytes().decode("utf-8-sig").split("\r\n")[0],
                                 delimiter.join(["student", "number", "email"] + [label for label, _ in self.items]))
                self.assertEqual(rows[1], ["(maximum)", "", ""] + [str(maximum) for _, maximum in self.items])
                self.assertEqual([row[:3] for row in rows[2:]], [list(row) for row in zip(NAMES, NUMBERS, EMAILS)])
                self.assertEqual({cell for row in rows[2:] for cell in row[3:]}, {""})
        # grade.py leaves no cache of its module in the kit's folder.
        self.assertEqual(sorted(path.name for path in self.lab.folder.iterdir()),
                         sorted(["answer-sheet.key.txt", "answer-sheet.txt", "docs", "marks.csv", "sheets",
                                 *harness.GRADE_SCRIPTS]))

    def test_a_class_csv_saved_by_a_spreadsheet_in_turkish_is_read(self):
        rows = read_csv(self.lab.klass.csv)
        write_csv(self.lab.klass.csv, rows, ";")
        _, template = self.template()
        self.assertEqual([row[:3] for row in template[2:]], [list(row) for row in zip(NAMES, NUMBERS, EMAILS)])

    def test_the_marks_merged_give_sheet_hand_and_total_points(self):
        for delimiter in [",", ";"]:
            with self.subTest(delimiter=delimiter):
                self.merged(delimiter)

    def merged(self, delimiter):
        ayse, cagri, ismail = NAMES
        marks, _ = self.filled(delimiter)
        sheets = [self.lab.sheet(ayse), self.lab.sheet(cagri, wrong="12.gate_address"), self.lab.sheet(ismail)]
        points = self.lab.folder / "points.csv"
        dialect = ["--dialect", "tr"] if delimiter == ";" else []
        run = self.lab.run("--marks", str(marks), "--csv", str(points), *dialect, *sheets)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        sheet, hand = self.lab.sheet_total, self.hand_total
        gate = key_points()["12.gate_address"]
        self.assertEqual(run.stdout.splitlines()[:3], [
            f"{ayse} ({sheets[0]}): {sheet}/{sheet}; by hand {text(hand - Fraction(3, 2))}/{hand}, "
            f"total {text(sheet + hand - Fraction(3, 2))}/{sheet + hand}, lost by hand 4(1), 5(2) (0.5/1)",
            f"{cagri} ({sheets[1]}): {sheet - gate}/{sheet}, lost 12.gate_address; by hand {hand}/{hand}, "
            f"total {sheet - gate + hand}/{sheet + hand}",
            f"{ismail} ({sheets[2]}): {sheet}/{sheet}; by hand {hand - 1}/{hand} so far, "
            f"total {sheet + hand - 1}/{sheet + hand} so far; not yet marked: 29(6)"])
        # The table of the questions: each one's maximum by hand is the rubric's.
        lines = run.stdout.splitlines()
        questions, _ = rubric("rubric.md")
        table = lines[lines.index(next(line for line in lines if line.startswith("Points, question by question"))):]
        shown = [int(cell) for line in table if line.startswith("  hand max") for cell in line.split()[2:]]
        self.assertEqual(shown, [questions[number][1] for number in sorted(questions)])
        rows = read_csv(points)
        header = rows[0]
        self.assertEqual(points.read_bytes().decode("utf-8-sig").split("\r\n")[0], delimiter.join(header))
        self.assertEqual(header[:4], ["student", "sheet", "number", "email"])
        self.assertEqual(header[-8:], ["sheet points", "sheet maximum", "by hand", "hand maximum", "not yet marked",
                                       "total", "maximum", "note"])
        decimal = "," if delimiter == ";" else "."

        def number(points):
            return text(points).replace(".", decimal)

        self.assertEqual([row[:4] + row[-8:] for row in rows[1:]], [
            [ayse, sheets[0], NUMBERS[0], EMAILS[0], str(sheet), str(sheet), number(hand - Fraction(3, 2)), str(hand),
             "", number(sheet + hand - Fraction(3, 2)), str(sheet + hand), ""],
            [cagri, sheets[1], NUMBERS[1], EMAILS[1], str(sheet - gate), str(sheet), str(hand), str(hand), "",
             str(sheet - gate + hand), str(sheet + hand), ""],
            [ismail, sheets[2], NUMBERS[2], EMAILS[2], str(sheet), str(sheet), str(hand - 1), str(hand), "29(6)",
             str(sheet + hand - 1), str(sheet + hand), ""]])

    def test_bad_marks_are_named_by_line_and_column_and_nothing_is_summed(self):
        ayse = NAMES[0]
        marks, rows = self.filled()
        labels = rows[0][3:]
        first = 3 + labels.index("1(1)")

        def cell(value):
            changed = [list(row) for row in rows]
            changed[2][first] = value
            return changed

        twice = [list(row) for row in rows] + [list(rows[3])]
        stranger = [list(row) for row in rows] + [["Zeynep Kara", "", ""] + ["1"] * len(labels)]
        without = [row[:first] + row[first + 1:] for row in rows]
        # More than grade.py reads of any file: named as marks, not as a sheet.
        huge = [list(row) for row in rows] + [["Zeynep Kara", "", ""]] * 100000
        where = f"{marks}: line 3, column 1(1) ({ayse})"
        cases = [
            ("over the maximum", cell("2"), f"{where}: 2 is more than the item's maximum, 1"),
            ("over, with a decimal comma", cell("1,5"), f"{where}: 1.5 is more than the item's maximum, 1"),
            ("negative", cell("-1"), f"{where}: -1 is negative, and no item takes points off"),
            ("not a number", cell("bir"), f"{where}: 'bir' is not a number"),
            ("a student twice", twice, f"{marks}: line 6, column student: {NAMES[1]} is there already, on line 4: "
                                       "each student once"),
            ("an unknown student", stranger, f"{marks}: line 6, column student: 'Zeynep Kara' is no student of the "
                                             "class"),
            ("a column missing", without, f"{marks}: line 1: it has no column 1(1) (grade.py --marks-template writes "
                                          "a column for each item)"),
            ("too large", huge, re.compile(re.escape(f"{marks}: it is larger than ") + r"\d+ KiB, too large for a "
                                           "file of marks")),
        ]
        sheet = self.lab.sheet(ayse)
        for name, changed, message in cases:
            with self.subTest(name):
                write_csv(marks, changed)
                run = self.lab.run("--marks", str(marks), "--csv", str(self.lab.folder / "points.csv"), sheet)
                if isinstance(message, str):
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (2, "", f"grade.py: {message}\n"))
                else:
                    self.assertEqual((run.returncode, run.stdout), (2, ""))
                    self.assertRegex(run.stderr, r"\Agrade.py: " + message.pattern + r"\n\Z")
        # Every fault of a file is named, each on its line.
        both = cell("x")
        both[3][first + 1] = "7"
        write_csv(marks, both)
        run = self.lab.run("--marks", str(marks), sheet)
        self.assertEqual((run.returncode, run.stdout), (2, ""))
        self.assertEqual(run.stderr.splitlines(), [
            f"grade.py: {where}: 'x' is not a number",
            f"grade.py: {marks}: line 4, column {labels[first - 2]} ({NAMES[1]}): 7 is more than the item's "
            "maximum, 1"])


# Moodle's offline grading worksheet, as it downloads it: its columns, a
# row per participant, the grade to two decimals.
WORKSHEET_EN = ["Identifier", "Full name", "Email address", "Status", "Grade", "Maximum Grade",
                "Grade can be changed", "Last modified (submission)", "Last modified (grade)", "Feedback comments"]
WORKSHEET_TR = ["Tanımlayıcı", "Adı soyadı", "E-posta adresi", "Durum", "Not", "En yüksek not",
                "Not değiştirilebilir", "Son düzenleme (gönderim)", "Son düzenleme (not)", "Geri bildirim yorumları"]


def field(value):
    """A field as Moodle's CSV writer writes it: quoted where it must be."""
    return '"' + value.replace('"', '""') + '"' if any(char in value for char in ',"\r\n') else value


class Worksheet(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.lab = Lab(directory.name)
        items = hand_items()
        self.hand_total = sum(maximum for _, maximum in items)
        path = self.lab.folder / "marks.csv"
        run = self.lab.run("--marks-template", str(path))
        self.assertEqual(run.returncode, 0, run.stderr)
        rows = read_csv(path)
        for row in rows[2:]:
            row[3:] = ["1"] * len(items)
        rows[2][3 + rows[0][3:].index("21(2)")] = "0"
        write_csv(path, rows)
        self.marks = path

    def round_trip(self, header, rows, line_end, bom, maximum, language):
        ayse, cagri, ismail = NAMES
        pieces = [[field(cell) for cell in row] for row in [header] + rows]
        data = bom + line_end.join(",".join(row) for row in pieces).encode("utf-8") + line_end.encode()
        worksheet = self.lab.folder / "worksheet.csv"
        worksheet.write_bytes(data)
        out = self.lab.folder / "upload.csv"
        sheets = [self.lab.sheet(ayse, wrong="12.gate_address"), self.lab.sheet(cagri)]
        run = self.lab.run("--marks", str(self.marks), "--worksheet", str(worksheet), "--out", str(out), *sheets)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        lines = run.stdout.splitlines()
        # The line of each row, as an editor counts them: a field may hold one.
        line_of = [1]
        for row in pieces:
            line_of.append(line_of[-1] + 1 + sum(cell.count("\n") for cell in row))
        self.assertEqual(lines[lines.index(f"The worksheet {out}: 2 grades written, each the lab's points scaled to "
                                           "the row's maximum grade"):], [
            f"The worksheet {out}: 2 grades written, each the lab's points scaled to the row's maximum grade",
            "Rows whose Grade and Feedback comments are kept as they were (2):",
            f"  line {line_of[3]}: {rows[2][1]}: no sheet",
            f"  line {line_of[4]}: {rows[3][1]}: no student of the class"])
        self.assertEqual(worksheet.read_bytes(), data)
        # Every byte outside the Grade and Feedback comments of the two
        # graded rows is the worksheet's.
        grade_column, feedback_column = 4, 9
        pattern, changed = [], []
        for number, row in enumerate(pieces):
            cells = []
            for column, cell in enumerate(row):
                if number in (1, 2) and column in (grade_column, feedback_column):
                    cells.append('("(?:[^"]|"")*"|[^",\r\n]*)')
                    changed.append((number, column))
                else:
                    cells.append(re.escape(cell))
            pattern.append(",".join(cells))
        written = out.read_bytes()
        self.assertEqual(written[:len(bom)], bom)
        self.assertFalse(bom == b"" and written.startswith(codecs.BOM_UTF8))
        match = re.fullmatch(re.escape(line_end).join(pattern) + re.escape(line_end),
                             written[len(bom):].decode("utf-8"))
        self.assertIsNotNone(match, written)
        values = [next(csv.reader([group])) [0] if group else "" for group in match.groups()]
        sheet = self.lab.sheet_total
        gate = key_points()["12.gate_address"]
        lab_maximum = sheet + self.hand_total
        totals = [sheet - gate + self.hand_total - 1, sheet + self.hand_total]
        scale = Fraction(maximum.replace(",", "."))
        decimal = "," if "," in maximum else "."
        grades = []
        for total in totals:
            hundredths = int(Fraction(total) * scale * 100 / lab_maximum + Fraction(1, 2))
            grades.append(f"{hundredths // 100}{decimal}{hundredths % 100:02d}")
        hand = self.hand_total
        if language == "tr":
            feedbacks = [f"Cevap kâğıdı {sheet - gate}/{sheet}, elle puanlanan {hand - 1}/{hand}, toplam "
                         f"{totals[0]}/{lab_maximum}. Kâğıtta kaybedilen: 12.gate_address; elle puanlananda "
                         "kaybedilen: 21(2).",
                         f"Cevap kâğıdı {sheet}/{sheet}, elle puanlanan {hand}/{hand}, toplam {totals[1]}/"
                         f"{lab_maximum}. Tam puan."]
        else:
            feedbacks = [f"Answer sheet {sheet - gate}/{sheet}, by hand {hand - 1}/{hand}, lab {totals[0]}/"
                         f"{lab_maximum}. Lost on the sheet: 12.gate_address; lost by hand: 21(2).",
                         f"Answer sheet {sheet}/{sheet}, by hand {hand}/{hand}, lab {totals[1]}/{lab_maximum}. "
                         "Full points."]
        self.assertEqual(values, [grades[0], feedbacks[0], grades[1], feedbacks[1]])
        # Read as a spreadsheet or Moodle reads it: the same rows, those two
        # cells apart.
        before = list(csv.reader(io.StringIO(data[len(bom):].decode("utf-8"), newline="")))
        after = list(csv.reader(io.StringIO(written[len(bom):].decode("utf-8"), newline="")))
        self.assertEqual(len(before), len(after))
        for number, (old, new) in enumerate(zip(before, after)):
            for column, (was, now) in enumerate(zip(old, new)):
                if (number, column) not in changed:
                    self.assertEqual(was, now, (number, column))
            self.assertEqual(len(old), len(new))

    def test_a_worksheet_with_a_column_twice_is_refused_and_nothing_written(self):
        row = ["Participant 101", NAMES[0], EMAILS[0], "Submitted for grading", "", "100.00", "Yes", "-", "-", ""]
        worksheet, out = self.lab.folder / "worksheet.csv", self.lab.folder / "upload.csv"
        for column in ["Grade", "Full name"]:
            with self.subTest(column):
                header = WORKSHEET_EN + [column]
                extra = row[WORKSHEET_EN.index(column)]
                worksheet.write_bytes(("\r\n".join(",".join(cells) for cells in [header, row + [extra]]) + "\r\n")
                                      .encode("utf-8"))
                run = self.lab.run("--marks", str(self.marks), "--worksheet", str(worksheet), "--out", str(out),
                                   self.lab.sheet(NAMES[0]))
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr, f"grade.py: {worksheet}: line 1: it has the column {column} 2 times "
                                 f"(columns {WORKSHEET_EN.index(column) + 1} and {len(header)}), so which one counts "
                                 "is not known: download the worksheet again and give it as Moodle writes it\n")
                self.assertFalse(out.exists())

    def test_a_file_written_that_is_a_file_read_is_refused_and_kept(self):
        worksheet = self.lab.folder / "worksheet.csv"
        worksheet.write_bytes(("\r\n".join(",".join(cells) for cells in [WORKSHEET_EN, [
            "Participant 101", NAMES[0], EMAILS[0], "Submitted", "", "100.00", "Yes", "-", "-", ""]]) + "\r\n")
                              .encode("utf-8"))
        # Each file as the teacher names it, from the folder grade.py runs in.
        folder = self.lab.folder
        sheet = self.lab.sheet(NAMES[0])
        (folder / "link.csv").symlink_to(sheet)
        klass, marks = os.path.relpath(self.lab.klass.csv, folder), os.path.relpath(self.marks, folder)
        with_worksheet = ["--marks", marks, "--worksheet", "worksheet.csv", "--out", "upload.csv"]
        cases = [
            ("--csv", "a sheet to grade", sheet, []),
            ("--csv", "a sheet to grade", "link.csv", []),
            ("--csv", "the --class file", klass, []),
            ("--csv", "the --marks file", marks, ["--marks", marks]),
            ("--csv", "the --out file", "upload.csv", with_worksheet),
            ("--marks-template", "the --class file", klass, None),
        ]
        files = [folder / sheet, self.lab.klass.csv, self.marks, worksheet]
        for option, other, path, more in cases:
            with self.subTest(option=option, other=other, path=path):
                before = [file.read_bytes() for file in files]
                arguments = [option, path] + ([] if more is None else more + [sheet])
                run = self.lab.run(*arguments)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stderr.splitlines()[-1], f"grade.py: error: {option} {path} is also {other}: "
                                 "give another file, so that that one is kept")
                self.assertEqual([file.read_bytes() for file in files], before)

    def test_a_worksheet_in_english_gets_grades_and_feedback_and_keeps_the_rest(self):
        ayse, cagri, ismail = NAMES
        # Ayşe by her e-mail address, under another spelling of her name;
        # Çağrı by the name alone, in capitals, with no address; İsmail has no
        # sheet; a fourth is not of the class. A cell that starts with "=" is
        # the worksheet's own, and stays as it was.
        rows = [
            ["Participant 101", "Ayse Yilmaz-Demir", EMAILS[0].upper(), "Submitted for grading", "", "100.00", "Yes",
             "Monday, 4 January 2027, 10:00 AM", "-", ""],
            ["Participant 102", "ÇAĞRI ÖZTÜRK", "", "Submitted for grading", "12.00", "100.00", "Yes",
             "Monday, 4 January 2027, 10:05 AM", "Monday, 4 January 2027, 11:00 AM", 'Seen, "good" so far'],
            ["Participant 103", ismail, EMAILS[2], "No submission", "7.50", "100.00", "Yes", "-", "-", "=1+1"],
            ["Participant 104", "Zeynep Kara", "zeynep@okul.edu.tr", "No submission", "", "100.00", "Yes", "-", "-",
             ""],
        ]
        self.round_trip(WORKSHEET_EN, rows, "\r\n", codecs.BOM_UTF8, "100.00", "en")

    def test_a_worksheet_in_turkish_gets_its_decimal_comma_and_its_language(self):
        ayse, cagri, ismail = NAMES
        rows = [
            ["Katılımcı 201", ayse, EMAILS[0], "Not verilmesi için gönderildi", "", "20,00", "Evet", "-", "-", ""],
            ["Katılımcı 202", "çağrı öztürk", "eski@adres.tr", "Not verilmesi için gönderildi", "", "20,00", "Evet",
             "-", "-", "eski yorum\nikinci satır"],
            ["Katılımcı 203", "İSMAİL IŞIK", EMAILS[2], "Gönderim yok", "", "20,00", "Evet", "-", "-", ""],
            ["Katılımcı 204", "Zeynep Kara", "", "Gönderim yok", "", "20,00", "Evet", "-", "-", ""],
        ]
        self.round_trip(WORKSHEET_TR, rows, "\n", b"", "20,00", "tr")


class NotYetMarked(unittest.TestCase):
    def test_a_student_not_marked_in_full_keeps_the_grade_moodle_has(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        lab = Lab(directory.name)
        ayse, cagri, _ = NAMES
        marks = lab.folder / "marks.csv"
        self.assertEqual(lab.run("--marks-template", str(marks)).returncode, 0)
        rows = read_csv(marks)
        for row in rows[2:]:
            row[3:] = ["1"] * (len(row) - 3)
        rows[3][-1] = ""
        write_csv(marks, rows)
        rows = [WORKSHEET_EN,
                ["Participant 1", ayse, EMAILS[0], "Submitted for grading", "", "10.00", "Yes", "-", "-", ""],
                ["Participant 2", cagri, EMAILS[1], "Submitted for grading", "4.00", "10.00", "Yes", "-", "-", "ok"]]
        worksheet, out = lab.folder / "worksheet.csv", lab.folder / "upload.csv"
        lines = [",".join(field(cell) for cell in row) for row in rows]
        worksheet.write_bytes(("\r\n".join(lines) + "\r\n").encode("utf-8"))
        run = lab.run("--marks", str(marks), "--worksheet", str(worksheet), "--out", str(out),
                      lab.sheet(ayse), lab.sheet(cagri))
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual(run.stdout.splitlines()[-2:], ["Rows whose Grade and Feedback comments are kept as they "
                                                        "were (1):", f"  line 3: {cagri}: 1 item not yet marked by hand"])
        written = out.read_bytes().decode("utf-8").split("\r\n")
        self.assertEqual(written[0], lines[0])
        self.assertEqual(written[2:], [lines[2], ""])
        self.assertTrue(written[1].startswith(f"Participant 1,{ayse},{EMAILS[0]},Submitted for grading,10.00,10.00,"),
                        written[1])


class Calc(unittest.TestCase):
    """The CSV written for a spreadsheet in Turkish, opened in LibreOffice
    Calc set to Turkish: each cell as the teacher's spreadsheet reads it."""

    def test_the_turkish_csv_reads_back_as_names_and_numbers(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        lab = Lab(directory.name)
        ayse, cagri, ismail = NAMES
        marks = lab.folder / "marks.csv"
        self.assertEqual(lab.run("--marks-template", str(marks), "--dialect", "tr").returncode, 0)
        rows = read_csv(marks)
        for row in rows[2:]:
            row[3:] = ["1"] * (len(row) - 3)
        # Half a point of Ayşe's first item, with a decimal comma.
        rows[2][3] = "0,5"
        write_csv(marks, rows, ";")
        sheets = [lab.sheet(ayse), lab.sheet(cagri, wrong="12.gate_address")]
        points = lab.folder / "points.csv"
        run = lab.run("--marks", str(marks), "--csv", str(points), "--dialect", "tr", *sheets)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        written = read_csv(points)
        self.assertIn(";", points.read_bytes().decode("utf-8-sig").split("\r\n")[0])
        cells = self.calc(points, Path(directory.name))
        self.assertEqual(len(cells), len(written))
        numeric = {column for column, name in enumerate(written[0])
                   if re.fullmatch(r"\d+|sheet points|sheet maximum|by hand|hand maximum|total|maximum", name)}
        self.assertGreater(len(numeric), 29)
        for written_row, row in zip(written[1:], cells[1:]):
            self.assertLessEqual(len(row), len(written_row))
            row = row + [(None, "")] * (len(written_row) - len(row))
            for column, (was, (kind, value)) in enumerate(zip(written_row, row)):
                if column in numeric and was:
                    self.assertEqual((kind, Fraction(value)), ("float", Fraction(was.replace(",", "."))),
                                     (written[0][column], was))
                else:
                    self.assertEqual(value, was, written[0][column])
        self.assertEqual([row[0] for row in cells[1:]], [("string", name) for name in NAMES])
        # Ayşe's points by hand, half a point short, are a number with its
        # half there.
        hand = sum(maximum for _, maximum in hand_items())
        column = written[0].index("by hand")
        self.assertEqual(written[1][column], text(hand - Fraction(1, 2)).replace(".", ","))
        self.assertEqual(cells[1][column], ("float", str(float(hand - Fraction(1, 2)))))

    def calc(self, path, scratch):
        """[[(value type, value)]] of the CSV at `path` as Calc in Turkish
        opens it: ";" between fields, its locale's decimal comma."""
        profile = scratch / "profile"
        (profile / "user").mkdir(parents=True)
        (profile / "user" / "registrymodifications.xcu").write_text(
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            '<oor:items xmlns:oor="http://openoffice.org/2001/registry" '
            'xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n'
            '<item oor:path="/org.openoffice.Setup/L10N"><prop oor:name="ooSetupSystemLocale" oor:op="fuse">'
            '<value>tr-TR</value></prop></item>\n</oor:items>\n', encoding="utf-8")
        out = scratch / "calc"
        # Fields separated by ";" (59), quoted with '"' (34), in UTF-8 (76),
        # from line 1, in the profile's locale.
        run = subprocess.run([options.soffice, f"-env:UserInstallation={profile.as_uri()}", "--headless",
                              "--infilter=Text - txt - csv (StarCalc):59,34,76,1", "--convert-to", "fods",
                              "--outdir", str(out), str(path)],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240,
                             env={"PATH": "/usr/bin:/bin", "HOME": str(scratch), "TMPDIR": str(scratch),
                                  "LANG": "tr_TR.UTF-8"})
        converted = out / (path.stem + ".fods")
        self.assertTrue(converted.is_file(), run.stdout + run.stderr)
        namespaces = {"table": "urn:oasis:names:tc:opendocument:xmlns:table:1.0",
                      "office": "urn:oasis:names:tc:opendocument:xmlns:office:1.0",
                      "text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0"}
        office = "{%s}" % namespaces["office"]
        table = "{%s}" % namespaces["table"]
        rows = []
        for row in ElementTree.parse(converted).getroot().iter(table + "table-row"):
            cells = []
            for cell in row.findall("table:table-cell", namespaces):
                repeat = int(cell.get(table + "number-columns-repeated", "1"))
                kind = cell.get(office + "value-type")
                value = cell.get(office + "value") if kind == "float" else \
                    "\n".join("".join(paragraph.itertext()) for paragraph in cell.findall("text:p", namespaces))
                cells.extend([(kind, value)] * repeat)
            while cells and cells[-1][0] is None:
                cells.pop()
            if cells:
                rows.append(cells)
        return rows


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    grade_test.command_line(parser)
    parser.add_argument("--soffice")
    options = parser.parse_args()
    grade_test.set_up(options)
    # grade.py runs as a teacher runs it, where Python caches what it imports.
    os.environ.pop("PYTHONDONTWRITEBYTECODE", None)
    cases = [Calc] if options.soffice else [Marks, Worksheet, NotYetMarked]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(case) for case in cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
