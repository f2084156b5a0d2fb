# SPDX-License-Identifier: MIT
"""The grading of a class, for grade.py --class: class.csv, as
tools/class-kit writes it, each sheet matched to its student, graded
against the key sheet of that student's exe, the sheets that hold another
exe's values, and the class's points for a spreadsheet (--csv).

It sits beside grade.py, which imports it, and uses grade.py's readers;
like grade.py it needs only Python's standard library.
"""

import csv
import io
import os
import re
import sys
import unicodedata
from fractions import Fraction
from pathlib import Path

import grade
from grade import (FORMULA_STARTS, LABEL_LINE, Unreadable, _and, _read_bytes, _shorten, exe_hash_of_key, identity,
                   once_each, points_text, read_key, read_text, spreadsheet_text)

# A class: class.csv, as tools/class-kit writes it, and the students' sheets.

CLASS_COLUMNS = ["student", "seed", "exe_sha256", "zip", "zip_sha256", "key_sheet"]
# Columns that a class.csv may have, and an older one has not: the student's
# number and e-mail address, either of which may be empty.
OPTIONAL_COLUMNS = ["number", "email"]

# The header lines of the sheet that say whose it is, and the ways a
# student may shorten them: "# Name / Ad Soyad: Ayşe Yılmaz".
NAME_HEADINGS = ["Name / Ad Soyad", "Name", "Ad Soyad", "Adı Soyadı", "Ad", "İsim", "Student", "Öğrenci"]
NUMBER_HEADINGS = ["Student number / Öğrenci numarası", "Student number", "Öğrenci numarası",
                   "Öğrenci no", "Number", "Numara", "No"]
HEADING_LINE = re.compile(r"^[\s#]*([^\W\d_][\w ./]{0,60}?)\s*:\s*(.*?)\s*$")
# An e-mail address, anywhere on a line that is no value line.
EMAIL = re.compile(r"[\w.+-]{1,64}@[\w-]{1,63}(?:\.[\w-]{1,63})+")
# A number of the school's, on a sheet or in its file's name.
NUMBER = re.compile(r"(?<![\w])\d{3,20}(?![\w])")
# What Moodle's "Download all submissions" puts after a student's name, in
# the folder of each student's files ("Ayşe Yılmaz_123456_assignsubmission_
# file_/sheet.txt") or, flattened, in each file's name ("Ayşe Yılmaz_123456_
# assignsubmission_file_sheet.txt"): the number is Moodle's, not the school's.
LMS_SUFFIX = re.compile(r"_\d+_assignsubmission_.*$", re.IGNORECASE)

# The kinds of value whose right answer a student could guess or share
# without the exe (yes or no, a word, a list of names): they do not count as
# signs of another student's exe.
GUESSABLE_KINDS = {"yesno", "word", "names"}

# A sheet holds another student's values when at least this many of the
# values in which the two students' exes differ are the other's and not its
# own, and those are more than its own or at least a fifth of them.
COPIED_AT_LEAST = 2
COPIED_SHARE = Fraction(1, 5)

class Refused(Exception):
    """A class that cannot be graded; the message says why, in one line."""


class Student:
    def __init__(self, name, exe_sha256, key_sheet, key, line, number="", email=""):
        self.name, self.exe_sha256, self.key_sheet, self.key, self.line = name, exe_sha256, key_sheet, key, line
        self.number, self.email = number, email.casefold()
        words = name.split()
        numbers = [word for word in words if word.isdigit()]
        others = [word for word in words if not word.isdigit()]
        # A roster line may hold a name and a number: either names them.
        self.names = [name] + ([" ".join(others)] if numbers and others else [])
        self.numbers = set(numbers) | ({number} if number else set())
        # How the output names the student: with the number or e-mail
        # address too when a classmate has the same name (set by read_class).
        self.shown = name

    def identities(self, strict):
        return {identity(name, strict) for name in self.names} - {""}

    def words(self):
        """The words of the names, without marks, case or order."""
        return [frozenset(identity(name, strict=False).split()) for name in self.names if identity(name, False)]


def _inside(folder, relative):
    """Whether `relative` names a file under `folder` through no symbolic
    link; why not, or None."""
    if not relative:
        return "gives no key sheet"
    if os.path.isabs(relative) or re.match(r"^[A-Za-z]:", relative):
        return f"gives the key sheet {relative!r}, which is not a path inside {folder}"
    parts = [part for part in re.split(r"[/\\]", relative) if part not in ("", ".")]
    if ".." in parts:
        return f"gives the key sheet {relative!r}, which leads out of {folder}"
    path = folder
    for part in parts:
        path = path / part
        if path.is_symlink():
            return f"gives the key sheet {relative!r}, and {path} is a symbolic link"
    return None


def unguarded(text):
    """A cell of class.csv without the ' that guards a formula's start."""
    return text[1:] if text.startswith("'") and text[1:].startswith(FORMULA_STARTS) else text


def read_class(path):
    """The students of class.csv at `path`, in its order, each with their
    key; raises Refused."""
    folder = Path(path).parent
    try:
        data = _read_bytes(path, "a class.csv")
    except Unreadable as error:
        raise Refused(f"{path}: {error}") from None
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise Refused(f"{path}: it is not UTF-8 text, as tools/class-kit writes it") from None
    # As tools/class-kit writes it, or saved again by a spreadsheet in
    # Turkish, with ";" between the fields.
    first = text.split("\n", 1)[0]
    rows = csv.reader(io.StringIO(text, newline=""), delimiter=";" if first.count(";") > first.count(",") else ",")
    try:
        header = next(rows, None)
        if header is None:
            raise Refused(f"{path}: it is empty")
        missing = [column for column in CLASS_COLUMNS if column not in header]
        if missing:
            raise Refused(f"{path}: it has no column {_and(missing)} (tools/class-kit writes "
                          f"{', '.join(CLASS_COLUMNS)})")
        students, seen = [], {}
        for fields in rows:
            line = rows.line_num
            if not any(field.strip() for field in fields):
                continue
            if len(fields) != len(header):
                raise Refused(f"{path}: line {line}: {len(fields)} fields, and the header names {len(header)}")
            row = dict(zip(header, fields))
            name = unicodedata.normalize("NFC", row["student"].strip())
            name = unguarded(name)
            if not name:
                raise Refused(f"{path}: line {line}: it names no student")
            where = f"{path}: line {line} ({_shorten(name, 40)})"
            number = unguarded(row.get("number", "").strip())
            email = row.get("email", "").strip()
            if number and not re.fullmatch(r"[\w./-]{1,40}", number):
                raise Refused(f"{where}: number {_shorten(number, 40)!r} is not a student number")
            if email and not EMAIL.fullmatch(email):
                raise Refused(f"{where}: email {_shorten(email, 70)!r} is not an e-mail address")
            for column, value in (("number", number), ("email", email.casefold())):
                if value and (column, value) in seen:
                    raise Refused(f"{where}: the {column} {value} is there already, on line {seen[column, value]}: "
                                  "each student's own")
                if value:
                    seen[column, value] = line
            # Two students of one name are told apart by their numbers, or
            # by their e-mail addresses.
            same = seen.get(("name", identity(name)))
            if same is not None and not (number and same[1] or email and same[2]):
                raise Refused(f"{where}: the student is there already, on line {same[0]}: each student once")
            seen.setdefault(("name", identity(name)), (line, number, email))
            exe_hash = row["exe_sha256"].strip().lower()
            if not re.fullmatch(r"[0-9a-f]{64}", exe_hash):
                raise Refused(f"{where}: exe_sha256 {_shorten(row['exe_sha256'], 70)!r} is not a SHA-256")
            outside = _inside(folder, row["key_sheet"].strip())
            if outside:
                raise Refused(f"{where}: {outside}")
            key_sheet = folder / row["key_sheet"].strip()
            try:
                key = read_key(key_sheet)
            except Unreadable as error:
                raise Refused(f"{where}: the key sheet {key_sheet}: {error}") from None
            given = exe_hash_of_key(key)
            if given != exe_hash:
                said = "gives no SHA-256 of an exe" if given is None else f"gives the SHA-256 {given}"
                raise Refused(f"{where}: the key sheet {key_sheet} is not the key of this student's exe: it {said}, "
                              f"and class.csv gives {exe_hash}")
            students.append(Student(name, exe_hash, key_sheet, key, line, number, email))
    except csv.Error as error:
        raise Refused(f"{path}: line {rows.line_num}: it is not CSV as tools/class-kit writes it ({error})") from None
    if not students:
        raise Refused(f"{path}: it names no student")
    for student in students:
        if sum(identity(other.name) == identity(student.name) for other in students) > 1:
            student.shown = f"{student.name} ({student.number or student.email})"
    lines = [(entry.label, entry.kind, entry.points) for entry in students[0].key]
    for student in students[1:]:
        if [(entry.label, entry.kind, entry.points) for entry in student.key] != lines:
            raise Refused(f"{path}: the key sheets of {students[0].name} and {student.name} do not hold the same "
                          "lines with the same points: make the class's key sheets from one answer sheet")
    return students


def sheet_says(path, lines):
    """[(what, where, text)] of whose the sheet at `path`, of `lines`, is,
    in the order they are trusted: its number lines, the e-mail addresses
    on it, its name lines, its file's name and its folder's (both without
    what an LMS adds to a name)."""
    numbers, emails, names = [], [], []

    def heading(text):
        return identity(re.sub(r"\s*/\s*", " / ", text))

    headings = {heading(name): kind for kind, names_of in (("name", NAME_HEADINGS), ("number", NUMBER_HEADINGS))
                for name in names_of}
    for line in lines:
        if LABEL_LINE.match(line):
            continue
        for address in EMAIL.findall(line):
            emails.append(("email", "its e-mail address", address))
        match = HEADING_LINE.match(line)
        if match and heading(match.group(1)) in headings and match.group(2).split("#", 1)[0].strip():
            kind = headings[heading(match.group(1))]
            text = match.group(2).split("#", 1)[0].strip()
            (numbers if kind == "number" else names).append((kind, f"its {kind} line", text))
    file_name = LMS_SUFFIX.sub("", Path(path).stem)
    folder = LMS_SUFFIX.sub("", Path(os.path.abspath(path)).parent.name)
    return numbers + emails + names + [("name", "its file name", file_name), ("name", "its folder's name", folder)]


def _named(what, text, students):
    """The students that `text`, a thing of kind `what`, names."""
    if what == "email":
        return [student for student in students if student.email == text.casefold()]
    found = [student for student in students if any(number in student.numbers for number in NUMBER.findall(text))]
    if what == "number" or found:
        return found
    for strict in (True, False):
        found = [student for student in students if identity(text, strict) in student.identities(strict)]
        if found:
            return found
    # The words in another order ("YILMAZ Ayşe"), or a name of more words
    # or fewer (a second name: "Çağrı Nur Şahin" for Çağrı Şahin).
    words = frozenset(identity(text, strict=False).split())
    found = [student for student in students if words in student.words()]
    if found or len(words) < 2:
        return found
    return [student for student in students
            if any(len(theirs) >= 2 and (theirs < words or words < theirs) for theirs in student.words())]


def match_sheet(path, students):
    """(student or None, why) of the sheet at `path`: each thing that says
    whose it is, as trusted (sheet_says), narrows the students that the
    ones before it named, until one is left; `why` says what else named
    another student, or why none or several are left. Raises Unreadable."""
    said = [(where, found) for what, where, text in sheet_says(path, read_text(path))
            if (found := _named(what, text, students))]
    left = None
    for _, found in said:
        narrowed = found if left is None else [student for student in left if student in found]
        left = narrowed or left
        if len(left) == 1:
            break
    if left is None:
        return None, "it names no student of the class (its number, e-mail, name, file and folder names match none)"
    if len(left) > 1:
        return None, (f"it names {_and([student.shown for student in left])}, "
                      "and nothing on it tells which (its number line would)")
    (student,) = left
    others = [f"{where} names {_and([other.shown for other in found])}" for where, found in said
              if student not in found]
    return student, "; ".join(others)


def copied_from(graded, own, others):
    """[(other, theirs, differing)] of the keys among `others` ([(name,
    key)]) whose values the sheet holds rather than those of its own key
    `own`: `theirs` of the `differing` values in which the two keys differ
    (leaving out those a student could guess, and those the sheet writes in
    a form right on both) are right on the other's key and not on its own,
    most first; those of less than half of the most are
    left out."""
    found = []
    own_entries = {entry.label: entry for entry in own}
    for name, key in others:
        entries = {entry.label: entry for entry in key}
        theirs_scores = graded.against(key)
        # A value right on both keys as the sheet writes it (an offset from
        # the module's base that every copy shares, say) tells nothing.
        differing = [label for label, entry in own_entries.items()
                     if label in entries and label in graded.scores and entry.kind not in GUESSABLE_KINDS
                     and entries[label].accepted != entry.accepted
                     and not (graded.scores[label] == entry.points and entry.points > 0
                              and theirs_scores.get(label, 0) == entries[label].points)]
        if not differing:
            continue
        theirs = sum(1 for label in differing if theirs_scores.get(label, 0) == entries[label].points
                     and graded.scores[label] < own_entries[label].points)
        mine = sum(1 for label in differing if graded.scores[label] == own_entries[label].points
                   and theirs_scores.get(label, 0) < entries[label].points)
        if theirs >= COPIED_AT_LEAST and (theirs > mine or theirs >= COPIED_SHARE * len(differing)):
            found.append((name, theirs, len(differing)))
    found.sort(key=lambda item: -item[1])
    # A sheet copied whole from one exe shares a few values with others by
    # chance: a match of less than half the best one is that, not a source.
    return [item for item in found if 2 * item[1] >= found[0][1]]


def write_class_csv(path, students, questions, results, others, separator=",", decimal=".", hand=None):
    """One row per student: the sheet, the student's number and e-mail
    where class.csv gives them, each question's points, the total, the
    maximum and a note; with `hand` ({student: their marks by hand}), the
    sheet's points and those by hand before the lab's total; then one row
    per sheet that was given and graded for no student (`others`, [(sheet,
    note)]), with no student and the note saying why. In UTF-8 with a BOM,
    fields separated by `separator`, points with the `decimal` mark."""
    def number(points):
        return points_text(Fraction(points)).replace(".", decimal)

    given = [column for column in ("number", "email") if any(getattr(student, column) for student in students)]
    width = len(questions) + (7 if hand else 2)
    with open(path, "w", encoding="utf-8-sig", newline="") as file:
        writer = csv.writer(file, delimiter=separator, lineterminator="\r\n")
        writer.writerow(["student", "sheet"] + given + [str(question) for question in questions] +
                        (["sheet points", "sheet maximum", "by hand", "hand maximum", "not yet marked"] if hand else [])
                        + ["total", "maximum", "note"])
        for student in students:
            sheet, graded, note = results.get(student, (None, None, "no sheet"))
            marked = hand[student] if hand else None
            if graded is None:
                cells = [""] * width
            else:
                per_question = {question: Fraction(0) for question in questions}
                for entry in student.key:
                    if entry.label in graded.scores:
                        per_question[entry.question] += graded.scores[entry.label]
                cells = [number(per_question[question]) for question in questions]
                if marked is None:
                    cells += [number(graded.points), str(graded.maximum)]
                else:
                    cells += [number(graded.points), str(graded.maximum), number(marked.points),
                              number(marked.maximum), spreadsheet_text(" ".join(marked.unmarked)),
                              number(graded.points + marked.points), number(graded.maximum + marked.maximum)]
            writer.writerow([spreadsheet_text(student.shown), spreadsheet_text(sheet or "")] +
                            [spreadsheet_text(getattr(student, column) or "") for column in given] + cells +
                            [spreadsheet_text(note)])
        for sheet, note in others:
            writer.writerow(["", spreadsheet_text(sheet)] + [""] * (len(given) + width) + [spreadsheet_text(note)])


def counts_table(questions, full, graded_count, width=15):
    """Lines of a table: how many of the graded sheets (one a student) have
    full points in each question, `width` questions a row."""
    lines = [f"Students with full points, question by question ({graded_count} sheet{'s' if graded_count != 1 else ''} graded):"]
    for start in range(0, len(questions), width):
        part = questions[start:start + width]
        lines.append("  question " + "".join(f"{question:>4}" for question in part))
        lines.append("  students " + "".join(f"{full[question]:>4}" for question in part))
    return lines


def grade_class(options, questions, reference, warn):
    """Grades the sheets of a class; returns the exit status."""
    try:
        students = read_class(options.class_csv)
    except Refused as error:
        warn(str(error))
        return 2
    key = students[0].key
    if questions is not None and not any(questions(entry.question) for entry in key):
        warn(f"none of the questions {options.questions} has a value on the sheet")
        return 2
    hand = None  # {student: marks by hand}, with --marks
    if options.marks_template is not None or options.marks is not None:
        # The module beside this script, loaded without leaving a cache of
        # it in the kit's folder, which check.py would find changed.
        sys.dont_write_bytecode = True
        import marks
        try:
            items = marks.rubric_items(Path(__file__).resolve().parent, questions)
            if options.marks_template is not None:
                try:
                    marks.write_template(options.marks_template, students, items, options.dialect)
                except OSError as error:
                    warn(f"{options.marks_template}: cannot write it: {error.strerror or error}")
                    return 2
                print(f"{options.marks_template}: a row per student and a column per item graded by hand "
                      f"({len(items)} items, {points_text(sum(item.maximum for item in items))} points)")
                return 0
            hand = marks.read_marks(options.marks, students, items)
        except marks.Refused as error:
            for line in str(error).splitlines():
                warn(line)
            return 2
    status = 0
    results = {}  # student: (sheet, Graded or None, note)
    others = []  # (sheet, note) of the sheets graded for no student
    graded_in_order = []
    for path in once_each(options.sheets, warn):
        try:
            student, why = match_sheet(path, students)
        except Unreadable as error:
            warn(f"{path}: {error}")
            others.append((path, f"not graded: {error}"))
            status = 2
            continue
        if student is None:
            warn(f"{path}: {why}, so it is not graded")
            others.append((path, f"not graded: {why}"))
            status = max(status, 1)
            continue
        if student in results:
            first = results[student][0]
            warn(f"{path}: it is a second sheet of {student.shown}, whose {first} is graded, so it is not graded")
            others.append((path, f"not graded: a second sheet of {student.shown}, whose {first} is graded"))
            status = max(status, 1)
            continue
        if why:
            warn(f"{path}: graded as {student.shown}'s, as it says first; {why}")
        try:
            graded = grade.grade(student.key, path, warn, questions)
        except Unreadable as error:
            warn(f"{path}: {error}")
            results[student] = (path, None, f"sheet unreadable: {error}")
            status = 2
            continue
        lost_text = ", ".join(label if score == 0 else f"{label} ({points_text(score)}/{out_of})"
                              for label, score, out_of in graded.lost)
        print(f"{student.shown} ({path}): {points_text(graded.points)}/{graded.maximum}" +
              (", lost " + lost_text if graded.lost else "") +
              (marks.hand_text(hand[student], graded.points + hand[student].points,
                               graded.maximum + hand[student].maximum) if hand else ""), flush=True)
        results[student] = (path, graded, why)
        graded_in_order.append((student, path, graded))
    # The counts and the list follow the order of class.csv.
    graded_in_order.sort(key=lambda item: students.index(item[0]))
    question_numbers = list(dict.fromkeys(entry.question for entry in key
                                          if questions is None or questions(entry.question)))
    full = {question: 0 for question in question_numbers}
    for student, _, graded in graded_in_order:
        for question in question_numbers:
            entries = [entry for entry in student.key if entry.question == question]
            if all(graded.scores[entry.label] == entry.points for entry in entries):
                full[question] += 1
    if graded_in_order:
        print()
        for line in counts_table(question_numbers, full, len(graded_in_order)):
            print(line)
        if hand:
            print()
            for line in marks.question_table(*marks.question_sums(question_numbers, graded_in_order, hand),
                                             len(graded_in_order)):
                print(line)
    flagged = []
    others_of = [(student.shown, student.key) for student in students]
    if reference is not None and exe_hash_of_key(reference) not in {student.exe_sha256 for student in students}:
        others_of.append((None, reference))
    for student, path, graded in graded_in_order:
        theirs_of = [(name, other) for name, other in others_of if other is not student.key]
        notes = [results[student][2]] if results[student][2] else []
        for name, theirs, differing in copied_from(graded, student.key, theirs_of):
            if name is None:  # the key beside grade.py
                flagged.append(f"  {student.shown} ({path}): {theirs} of the {differing} values in which "
                               f"{student.shown}'s exe differs from the reference exe are the published key's")
                notes.append(f"values of the published key ({theirs} of {differing})")
            else:
                flagged.append(f"  {student.shown} ({path}): {theirs} of the {differing} values in which "
                               f"{student.shown}'s exe differs from {name}'s are {name}'s")
                notes.append(f"values of {name}'s exe ({theirs} of {differing})")
        if graded.shift:
            notes.append(f"addresses read as moved by {'-' if graded.shift < 0 else ''}{hex(abs(graded.shift))}")
        results[student] = (path, graded, "; ".join(notes))
    if flagged:
        print()
        print("Sheets with values of another exe than their own:")
        for line in flagged:
            print(line)
    if options.csv is not None:
        separator, decimal = {"en": (",", "."), "tr": (";", ",")}[options.dialect]
        try:
            write_class_csv(options.csv, students, question_numbers, results, others, separator, decimal, hand)
        except OSError as error:
            warn(f"{options.csv}: cannot write it: {error.strerror or error}")
            return 2
    if options.worksheet is not None:
        try:
            lines = marks.fill_worksheet(options.worksheet, options.out, students, results, hand, warn)
        except marks.Refused as error:
            warn(str(error))
            return 2
        print()
        for line in lines:
            print(line)
    return status
