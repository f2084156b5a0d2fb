# SPDX-License-Identifier: MIT
"""The lab's marks by hand, its total, and its grades back into Moodle, for
grade.py --class; and the two ways a spreadsheet writes CSV.

The rubric (docs/rubric.md) gives each question items that the teacher
grades by hand, one point each: "(1) ... (2) ...". grade.py
--marks-template writes a CSV of them, a row per student and a column per
item, with a row of each item's maximum; the teacher fills it in, and
grade.py --marks reads it back (read_marks), adds each student's points to
the sheet's, and with --worksheet fills in Moodle's offline grading
worksheet (fill_worksheet), changing no byte outside its Grade and
Feedback comments cells.

grade.py imports this module only for those options, so that a grade.py
copied alone still grades sheets.
"""

import codecs
import csv
import html
import io
import re
from fractions import Fraction

import grade

# A spreadsheet's way with CSV: the field separator and the decimal mark.
# "tr" is that of a spreadsheet in Turkish (Excel, LibreOffice), which
# reads a ";" between fields and "1,5" as a number.
DIALECTS = {"en": (",", "."), "tr": (";", ",")}

# The first cell of the template's row of maxima: in brackets, so that it is
# no student's name.
MAXIMUM_ROW = "(maximum)"
STUDENT, NUMBER, EMAIL = "student", "number", "email"

RUBRIC_ROW = re.compile(r"^\| (\d+)\. [^|]+\| +(\d+) \| +(\d+) \| +(\d+) \| (.*) \|$", re.MULTILINE)
ITEM = re.compile(r"\((\d+)\) ")


class Refused(Exception):
    """Marks, a rubric or a worksheet that cannot be used; the message says
    why, one line per fault."""


def number_text(points, dialect):
    """Points as grade.py prints them, with the dialect's decimal mark."""
    return grade.points_text(Fraction(points)).replace(".", DIALECTS[dialect][1])


def sniff(text):
    """The field separator of a CSV file's text: the one of ";", "," and a
    tab that its first line holds most of outside quotes (a comma on a
    tie)."""
    line, quoted = [], False
    for char in text:
        if char == '"':
            quoted = not quoted
        elif char in "\r\n" and not quoted:
            break
        elif not quoted:
            line.append(char)
    counts = {separator: line.count(separator) for separator in ",;\t"}
    best = max(counts.values())
    return "," if best == 0 or counts[","] == best else max(counts, key=counts.get)


def decode(data, path):
    """The text of a CSV file as a spreadsheet saves it: UTF-8 with or
    without a BOM, or Windows' Turkish code page (Excel's plain "CSV")."""
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        try:
            return data.decode("cp1254")
        except UnicodeDecodeError:
            raise Refused(f"{path}: it is not text that a spreadsheet saves (UTF-8 or Windows-1254)") from None


# The rubric's items.

class Item:
    def __init__(self, question, number):
        self.question, self.number = question, number
        self.label = f"{question}({number})"
        self.maximum = Fraction(1)


def rubric_path(folder):
    """docs/rubric.md beside grade.py, as in the teacher edition, or in the
    source tree, beside the kit's folder."""
    for candidate in (folder / "docs" / "rubric.md", folder.parent / "docs" / "rubric.md"):
        if candidate.is_file():
            return candidate
    raise Refused(f"there is no docs/rubric.md beside {folder}, whose items are graded by hand")


def rubric_items(folder, questions=None):
    """The items graded by hand, in the rubric's order, of the questions
    that `questions` passes, or of all."""
    path = rubric_path(folder)
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise Refused(f"{path}: cannot read it: {getattr(error, 'strerror', None) or error}") from None
    items = []
    for match in RUBRIC_ROW.finditer(text):
        question, teacher = int(match.group(1)), int(match.group(3))
        numbers = [int(number) for number in ITEM.findall(match.group(5))]
        if numbers != list(range(1, len(numbers) + 1)) or len(numbers) != teacher:
            raise Refused(f"{path}: question {question} gives {teacher} teacher points and the items "
                          f"{numbers}: each item is one point, numbered from (1)")
        if questions is None or questions(question):
            items.extend(Item(question, number) for number in numbers)
    if not items and questions is None:
        raise Refused(f"{path}: it has no table of questions with items")
    return items


# The template and the marks.

def write_rows(path, rows, dialect):
    """Rows of cells as a spreadsheet in `dialect` reads them: UTF-8 with
    a BOM, which Excel needs for Turkish letters, lines ended by CR LF."""
    with open(path, "w", encoding="utf-8-sig", newline="") as file:
        csv.writer(file, delimiter=DIALECTS[dialect][0], lineterminator="\r\n").writerows(rows)


def write_template(path, students, items, dialect):
    rows = [[STUDENT, NUMBER, EMAIL] + [item.label for item in items],
            [MAXIMUM_ROW, "", ""] + [number_text(item.maximum, dialect) for item in items]]
    for student in students:
        rows.append([grade.spreadsheet_text(student.name), grade.spreadsheet_text(student.number or ""),
                     grade.spreadsheet_text(student.email or "")] + [""] * len(items))
    write_rows(path, rows, dialect)


def _column_name(text):
    return re.sub(r"\s+", "", grade.fold(text))


MARK = re.compile(r"\d{1,6}(?:\.\d{1,6})?")


def read_mark(text, item):
    """(points or None when not yet marked, why it is refused or None)."""
    text = text.strip().replace(",", ".")
    if not text:
        return None, None
    if re.fullmatch(r"-\s*" + MARK.pattern, text):
        return None, f"{text} is negative, and no item takes points off"
    if not MARK.fullmatch(text):
        return None, f"{grade._shorten(text, 30)!r} is not a number"
    points = Fraction(text)
    if points > item.maximum:
        return None, f"{grade.points_text(points)} is more than the item's maximum, {grade.points_text(item.maximum)}"
    return points, None


class Marked:
    """A student's marks by hand: {label: points or None}."""

    def __init__(self, items, marks):
        self.items, self.marks = items, marks

    @property
    def points(self):
        return sum((points for points in self.marks.values() if points is not None), Fraction(0))

    @property
    def maximum(self):
        return sum((item.maximum for item in self.items), Fraction(0))

    @property
    def unmarked(self):
        return [item.label for item in self.items if self.marks.get(item.label) is None]

    @property
    def lost(self):
        return [(item.label, self.marks[item.label], item.maximum) for item in self.items
                if self.marks.get(item.label) is not None and self.marks[item.label] < item.maximum]

    def of_question(self, question):
        return sum((self.marks.get(item.label) or 0 for item in self.items if item.question == question), Fraction(0))


def find_student(text, students):
    """The student whom a cell names: by name or number, as grade.py
    matches a sheet, or by e-mail address."""
    for strict in (True, False):
        found = [student for student in students if grade.identity(text, strict) in student.identities(strict)
                 or (student.number and grade.identity(text, strict) ==
                     grade.identity(student.number, strict))]
        if found:
            return found
    folded = text.strip().casefold()
    return [student for student in students if folded and (student.email or "").strip().casefold() == folded]


def read_marks(path, students, items):
    """{student: Marked} of the marks file at `path`; each student of the
    class who has no row is not yet marked. Raises Refused naming every
    fault by its line and column."""
    try:
        data = grade._read_bytes(path, "a file of marks")
    except grade.Unreadable as error:
        raise Refused(f"{path}: {error}") from None
    text = decode(data, path)
    rows = csv.reader(io.StringIO(text, newline=""), delimiter=sniff(text))
    faults, seen = [], {}
    marks = {student: Marked(items, {}) for student in students}
    try:
        header = next(rows, None)
        if header is None:
            raise Refused(f"{path}: it is empty")
        names = [_column_name(cell) for cell in header]
        columns = {}
        for index, name in enumerate(names):
            columns.setdefault(name, index)
        missing = [label for label in [STUDENT] + [item.label for item in items] if _column_name(label) not in columns]
        if missing:
            raise Refused(f"{path}: line 1: it has no column {grade._and(missing)} (grade.py --marks-template "
                          "writes a column for each item)")
        student_column = columns[STUDENT]
        for fields in rows:
            line = rows.line_num
            if not any(field.strip() for field in fields):
                continue
            cell = fields[student_column].strip() if student_column < len(fields) else ""
            if cell.startswith("'") and cell[1:].startswith(grade.FORMULA_STARTS):
                cell = cell[1:]
            if cell == MAXIMUM_ROW:
                for item in items:
                    index = columns[_column_name(item.label)]
                    given = fields[index].strip().replace(",", ".") if index < len(fields) else ""
                    if given and (not MARK.fullmatch(given) or Fraction(given) != item.maximum):
                        faults.append(f"{path}: line {line}, column {item.label}: the maximum is "
                                      f"{grade.points_text(item.maximum)}, as the rubric gives it, not {given}")
                continue
            if not cell:
                faults.append(f"{path}: line {line}, column {STUDENT}: it names no student")
                continue
            found = find_student(cell, students)
            if len(found) != 1:
                faults.append(f"{path}: line {line}, column {STUDENT}: {grade._shorten(cell, 40)!r} is "
                              + ("no student of the class" if not found else
                                 f"{grade._and([student.name for student in found])}, more than one student"))
                continue
            (student,) = found
            if student in seen:
                faults.append(f"{path}: line {line}, column {STUDENT}: {student.name} is there already, on line "
                              f"{seen[student]}: each student once")
                continue
            seen[student] = line
            given = {}
            for item in items:
                index = columns[_column_name(item.label)]
                points, why = read_mark(fields[index] if index < len(fields) else "", item)
                if why:
                    faults.append(f"{path}: line {line}, column {item.label} ({student.name}): {why}")
                given[item.label] = points
            marks[student] = Marked(items, given)
    except csv.Error as error:
        raise Refused(f"{path}: line {rows.line_num}: it is not CSV ({error})") from None
    if faults:
        raise Refused("\n".join(faults))
    return marks


def hand_text(marked, total_points, total_maximum):
    """What a student's line adds: the points by hand and the lab's total."""
    unmarked = marked.unmarked
    so_far = " so far" if unmarked else ""
    text = (f"; by hand {grade.points_text(marked.points)}/{grade.points_text(marked.maximum)}{so_far}, "
            f"total {grade.points_text(total_points)}/{grade.points_text(total_maximum)}{so_far}")
    if marked.lost:
        text += ", lost by hand " + ", ".join(label if points == 0 else f"{label} ({grade.points_text(points)}/"
                                              f"{grade.points_text(maximum)})" for label, points, maximum in marked.lost)
    if unmarked:
        shown = ", ".join(unmarked[:5]) + (f" and {len(unmarked) - 5} more" if len(unmarked) > 5 else "")
        text += f"; not yet marked: {shown}"
    return text


def question_sums(questions, graded_in_order, hand):
    """The questions, those of the sheet and those graded by hand alone,
    their maxima on the sheet and by hand, and the class's sums of points
    there, of [(student, path, Graded)]."""
    items = next(iter(hand.values())).items
    questions = sorted(set(questions) | {item.question for item in items})
    sheet_maxima = {question: Fraction(0) for question in questions}
    hand_maxima = dict(sheet_maxima)
    sheet_sums, hand_sums = dict(sheet_maxima), dict(sheet_maxima)
    if graded_in_order:
        student = graded_in_order[0][0]
        for entry in student.key:
            if entry.question in sheet_maxima:
                sheet_maxima[entry.question] += entry.points
        for item in hand[student].items:
            if item.question in hand_maxima:
                hand_maxima[item.question] += item.maximum
    for student, _, graded in graded_in_order:
        for entry in student.key:
            if entry.question in sheet_sums and entry.label in graded.scores:
                sheet_sums[entry.question] += graded.scores[entry.label]
        for question in questions:
            hand_sums[question] += hand[student].of_question(question)
    unmarked = any(hand[student].unmarked for student, _, _ in graded_in_order)
    return questions, sheet_maxima, hand_maxima, sheet_sums, hand_sums, unmarked


def question_table(questions, sheet_maxima, hand_maxima, sheet_sums, hand_sums, unmarked, count, width=15):
    """Lines of a table: per question, its maxima on the sheet and by hand,
    and the mean points of the `count` students graded."""
    lines = [f"Points, question by question: the maximum and the mean of {count} student{'s' if count != 1 else ''} "
             "(sheet + by hand = total)" + ("; an item not yet marked counts nothing here:" if unmarked else ":")]

    def cell(value):
        return f"{float(value):.1f}".rstrip("0").rstrip(".") if value.denominator != 1 else str(value.numerator)

    for start in range(0, len(questions), width):
        part = questions[start:start + width]
        rows = [("question", [str(question) for question in part]),
                ("sheet max", [cell(sheet_maxima[q]) for q in part]),
                ("hand max", [cell(hand_maxima[q]) for q in part]),
                ("sheet", [cell(sheet_sums[q] / count) for q in part]),
                ("by hand", [cell(hand_sums[q] / count) for q in part]),
                ("total", [cell((sheet_sums[q] + hand_sums[q]) / count) for q in part])]
        for title, cells in rows:
            lines.append(f"  {title:<9}" + "".join(f"{value:>5}" for value in cells))
    return lines


# Moodle's offline grading worksheet.

# The worksheet's columns, as Moodle names them in English and in Turkish,
# compared without case or spaces.
WORKSHEET_COLUMNS = {
    "name": ["Full name", "Adı soyadı", "Ad soyad", "Adı ve soyadı", "Tam adı", "Tam ad"],
    "email": ["Email address", "E-posta adresi", "E-posta"],
    "grade": ["Grade", "Not"],
    "maximum": ["Maximum Grade", "En yüksek not", "Enyüksek not"],
    "changeable": ["Grade can be changed", "Not değiştirilebilir"],
    "feedback": ["Feedback comments", "Geri bildirim yorumları", "Geribildirim yorumları"],
}
TURKISH_GRADE = "Not"
NO = {"no", "hayir"}


class Cell:
    def __init__(self, start, end, value, quoted, line):
        self.start, self.end, self.value, self.quoted, self.line = start, end, value, quoted, line


def cells_of(text, separator):
    """The rows of CSV `text`, each a list of Cells that say where in the
    text each field is, so that a field can be replaced and the rest of the
    text kept as it is."""
    rows, index, line, size = [], 0, 1, len(text)
    while index < size:
        row = []
        while True:
            start = index
            if index < size and text[index] == '"':
                index += 1
                parts = []
                while True:
                    close = text.find('"', index)
                    if close < 0:
                        raise Refused(f"line {line}: a quote that is never closed")
                    parts.append(text[index:close])
                    if text.startswith('""', close):
                        parts.append('"')
                        index = close + 2
                        continue
                    index = close + 1
                    break
                if index < size and text[index] not in (separator, "\r", "\n"):
                    raise Refused(f"line {line}: text after a closing quote")
                value = "".join(parts)
                row.append(Cell(start, index, value, True, line))
                line += value.count("\n")
            else:
                end = index
                while end < size and text[end] not in (separator, "\r", "\n"):
                    end += 1
                row.append(Cell(start, end, text[index:end], False, line))
                index = end
            if index < size and text[index] == separator:
                index += 1
                continue
            index += 2 if text.startswith("\r\n", index) else 1
            line += 1
            break
        rows.append(row)
    return rows


def _quoted(text, separator, quoted):
    if quoted or any(char in text for char in (separator, '"', "\r", "\n")):
        return '"' + text.replace('"', '""') + '"'
    return text


def _find_columns(header, path):
    found = {}
    for role, names in WORKSHEET_COLUMNS.items():
        wanted = {_column_name(name) for name in names}
        indices = [index for index, cell in enumerate(header) if _column_name(cell.value) in wanted]
        if len(indices) > 1:
            raise Refused(f"{path}: line 1: it has the column {names[0]} {len(indices)} times (columns "
                          f"{grade._and([str(index + 1) for index in indices])}), so which one counts is not "
                          "known: download the worksheet again and give it as Moodle writes it")
        if indices:
            found[role] = indices[0]
    missing = [WORKSHEET_COLUMNS[role][0] for role in ("grade", "maximum") if role not in found]
    if "name" not in found and "email" not in found:
        missing.append("Full name or Email address")
    if missing:
        raise Refused(f"{path}: line 1: it has no column {grade._and(missing)}: download the assignment's "
                      "offline grading worksheet (View all submissions, Download grading worksheet) and give that")
    return found


def _rounded(value, decimals):
    """`value` to `decimals` places, a half rounded up."""
    scale = 10 ** decimals
    whole = int(value * scale + Fraction(1, 2))
    text = str(whole).rjust(decimals + 1, "0")
    return text if decimals == 0 else text[:-decimals] + "." + text[-decimals:]


def _maximum_of(text):
    """(the maximum, its decimals, its decimal mark) of a Maximum Grade
    cell, as Moodle writes it: 100.00, or 100,00 in Turkish."""
    text = text.strip()
    match = re.fullmatch(r"(\d{1,9})(?:([.,])(\d{1,5}))?", text)
    if not match or int(match.group(1) + (match.group(3) or "")) == 0:
        return None
    decimals = len(match.group(3) or "")
    value = Fraction(int(match.group(1) + (match.group(3) or "")), 10 ** decimals)
    return value, (decimals if match.group(2) else 2), match.group(2) or "."


FEEDBACK = {
    "en": {"sheet": "Answer sheet", "hand": "by hand", "lab": "lab", "lost": "Lost on the sheet",
           "lost_hand": "lost by hand", "full": "Full points."},
    "tr": {"sheet": "Cevap kâğıdı", "hand": "elle puanlanan", "lab": "toplam", "lost": "Kâğıtta kaybedilen",
           "lost_hand": "elle puanlananda kaybedilen", "full": "Tam puan."},
}


def feedback(language, sheet_points, sheet_maximum, lost, marked):
    """The Feedback comments of a student, in the worksheet's language: the
    points and the items that lost points. It starts with a letter, so no
    spreadsheet runs it as a formula, and it is HTML-escaped, since Moodle
    shows comments as HTML."""
    words = FEEDBACK[language]
    decimal = "," if language == "tr" else "."

    def points(value):
        return grade.points_text(Fraction(value)).replace(".", decimal)

    total = sheet_points + marked.points
    maximum = sheet_maximum + marked.maximum
    text = (f"{words['sheet']} {points(sheet_points)}/{points(sheet_maximum)}, {words['hand']} "
            f"{points(marked.points)}/{points(marked.maximum)}, {words['lab']} {points(total)}/{points(maximum)}.")

    def named(items):
        return ", ".join(label if score == 0 else f"{label} ({points(score)}/{points(out_of)})"
                         for label, score, out_of in items)

    parts = []
    if lost:
        parts.append(f"{words['lost']}: {named(lost)}")
    if marked.lost:
        parts.append(f"{words['lost_hand']}: {named(marked.lost)}")
    said = "; ".join(parts)
    text += " " + (said[0].upper() + said[1:] + "." if parts else words["full"])
    return html.escape(text, quote=False)


def fill_worksheet(path, out, students, results, marks, warn):
    """Writes the worksheet at `path` to `out` with each graded student's
    Grade and Feedback comments; `results` is {student: (sheet, Graded or
    None, note)}. Returns the lines to print. Raises Refused."""
    try:
        data = grade._read_bytes(path, "a grading worksheet")
    except grade.Unreadable as error:
        raise Refused(f"{path}: {error}") from None
    bom = codecs.BOM_UTF8 if data.startswith(codecs.BOM_UTF8) else b""
    try:
        text = data[len(bom):].decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(f"{path}: it is not UTF-8, as Moodle writes the worksheet and reads it back: download it "
                      "again, or save it as \"CSV UTF-8\"") from None
    separator = sniff(text)
    try:
        rows = cells_of(text, separator)
    except Refused as error:
        raise Refused(f"{path}: {error}") from None
    if not rows:
        raise Refused(f"{path}: it is empty")
    columns = _find_columns(rows[0], path)
    grade_header = rows[0][columns["grade"]].value.strip()
    language = "tr" if _column_name(grade_header) == _column_name(TURKISH_GRADE) else "en"
    if "feedback" not in columns:
        warn(f"{path}: it has no Feedback comments column, so only the grades are written: enable feedback "
             "comments in the assignment's settings for them")
    replacements, written, kept = [], 0, []

    def cell(row, role):
        index = columns.get(role)
        return row[index] if index is not None and index < len(row) else None

    taken = {}
    for row in rows[1:]:
        if all(not field.value.strip() for field in row):
            continue
        line = row[0].line
        email, name = cell(row, "email"), cell(row, "name")
        who = name.value.strip() if name is not None and name.value.strip() else (email.value.strip() if email else "")
        found = []
        if email is not None and email.value.strip():
            folded = email.value.strip().casefold()
            found = [student for student in students if (student.email or "").strip().casefold() == folded]
        if not found and name is not None and name.value.strip():
            found = find_student(name.value, students)
        if len(found) != 1:
            kept.append(f"  line {line}: {who}: " + ("no student of the class" if not found else
                                                     f"names {grade._and([s.name for s in found])}"))
            continue
        (student,) = found
        if student in taken:
            kept.append(f"  line {line}: {who}: {student.name} is on line {taken[student]} already")
            continue
        taken[student] = line
        _, graded, note = results.get(student, (None, None, "no sheet"))
        marked = marks[student]
        grade_cell, maximum_cell = cell(row, "grade"), cell(row, "maximum")
        if graded is None:
            kept.append(f"  line {line}: {who}: {note or 'no sheet'}")
            continue
        if marked.unmarked:
            kept.append(f"  line {line}: {who}: {len(marked.unmarked)} item{'s' if len(marked.unmarked) != 1 else ''} "
                        "not yet marked by hand")
            continue
        changeable = cell(row, "changeable")
        if changeable is not None and grade.fold(changeable.value.strip()) in NO:
            kept.append(f"  line {line}: {who}: Moodle says the grade cannot be changed")
            continue
        maximum = _maximum_of(maximum_cell.value) if maximum_cell is not None else None
        if grade_cell is None or maximum is None:
            kept.append(f"  line {line}: {who}: no maximum grade to scale to (a scale is not graded in points)")
            continue
        value, decimals, mark = maximum
        total = graded.points + marked.points
        lab_maximum = graded.maximum + marked.maximum
        scaled = _rounded(total * value / lab_maximum, decimals).replace(".", mark)
        replacements.append((grade_cell, scaled))
        feedback_cell = cell(row, "feedback")
        if feedback_cell is not None:
            replacements.append((feedback_cell, feedback(language, graded.points, graded.maximum, graded.lost, marked)))
        written += 1
    pieces, position = [], 0
    for target, value in sorted(replacements, key=lambda pair: pair[0].start):
        pieces.append(text[position:target.start])
        pieces.append(_quoted(value, separator, target.quoted))
        position = target.end
    pieces.append(text[position:])
    try:
        with open(out, "wb") as file:
            file.write(bom + "".join(pieces).encode("utf-8"))
    except OSError as error:
        raise Refused(f"{out}: cannot write it: {error.strerror or error}") from None
    lines = [f"The worksheet {out}: {written} grade{'s' if written != 1 else ''} written, each the lab's points "
             "scaled to the row's maximum grade"]
    if kept:
        lines.append(f"Rows whose Grade and Feedback comments are kept as they were ({len(kept)}):")
        lines.extend(kept)
    return lines

