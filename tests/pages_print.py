#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every page of both editions prints on A4 with nothing cut off, and the
editions' PDFs are those pages, printed the same way each time.

    pages_print.py --cpack CPACK --config CPackConfig.cmake --name NAME --teacher-name NAME
                   --chromium CHROMIUM --print tools/pdfs.py --python PYTHON
                   --pdftotext PDFTOTEXT --pdftoppm PDFTOPPM --qpdf QPDF --sheet kit/answer-sheet.txt

Each page, as the editions' zips unpack, is printed by tools/pdfs.py as the
build prints it (Chromium's print, A4), and the PDF's text read back with
pdftotext. Every piece of text the page shows on paper is in it: each
paragraph, list item, heading, table cell and hint (the hints are folded on
screen, open on paper), and each line of each code block to its end; a
table or block clipped at the paper's edge loses some. Each sheet of paper
carries the page's title and its number, "N / M", and no file: address.
The answer key's table of question 14 is looked at by itself: its every
column. The winedbg command card, the section of the lab the hints link
to as such, prints its table's every row on one sheet. Each edition's PDFs
are those its index.html links, printed again from its pages to the same
bytes, and whole as qpdf checks a PDF (the print tool rewrites their links
and their table of offsets). The answer sheet's PDF, in each
language, names every value of the sheet (label lines of answer-sheet.txt)
and gives each a box to write in, found in the picture of its pages: one
box per value, at least 10 mm high and 70 mm wide.
"""

import html
import html.parser
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

import harness

LABEL_LINE = re.compile(r"^(\d+\.[A-Za-z0-9_]+)\s*=", re.MULTILINE)


def command_line(parser):
    harness.release_options(parser)
    parser.add_argument("--chromium", required=True)
    parser.add_argument("--print", required=True, dest="printer")
    parser.add_argument("--python", required=True)
    parser.add_argument("--pdftotext", required=True)
    parser.add_argument("--pdftoppm", required=True)
    parser.add_argument("--qpdf", required=True)
    parser.add_argument("--sheet", required=True)


class PrintedText(html.parser.HTMLParser):
    """The pieces of text a page puts on paper: the text of each paragraph,
    list item, heading, table cell, summary and figure caption (without
    the blocks inside it), and each line of each code block; what the print
    style hides (the links between pages, a picture's "open full size")
    is left out. Also each table's header cells, by the heading above it."""

    BLOCKS = {"p", "li", "h1", "h2", "h3", "h4", "h5", "h6", "td", "th", "summary", "figcaption", "dt", "dd"}
    HIDDEN_CLASSES = {"pages", "full-size"}
    VOID = {"br", "img", "meta", "link", "hr", "input", "wbr"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.pieces, self.stack, self.hidden, self.title = [], [], 0, ""
        self.tables, self.heading, self.in_title = {}, None, False

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if tag in self.VOID:
            return
        hidden = bool(set((attributes.get("class") or "").split()) & self.HIDDEN_CLASSES)
        self.hidden += hidden
        if tag in self.BLOCKS or tag == "pre" or (tag == "span" and attributes.get("class") == "line"):
            self.stack.append([tag, "", hidden, attributes.get("id")])
        else:
            self.stack.append([tag, None, hidden, None])
        if tag == "title":
            self.in_title = True

    def handle_endtag(self, tag):
        if tag in self.VOID:
            return
        while self.stack:
            name, text, hidden, anchor = self.stack.pop()
            self.hidden -= hidden
            if text is not None and text.strip() and not self.hidden and name != "pre":
                self.pieces.append((name, text))
                if name in ("h2", "h3"):
                    self.heading = anchor
                if name == "th":
                    self.tables.setdefault(self.heading, []).append(text.strip())
            if name == tag:
                break
        if tag == "title":
            self.in_title = False

    def handle_data(self, data):
        if self.in_title:
            self.title += data
        if self.hidden:
            return
        for entry in reversed(self.stack):
            if entry[1] is not None:
                entry[1] += data
                break


def printed_whole(name, piece, paper):
    """Whether `piece` of text is in the PDF's text `paper` (squeezed): a
    block's text as one, a table cell's word by word, since the lines of
    the cells of a row come to the PDF's text one after another."""
    if name in ("td", "th"):
        return all(word in paper for word in piece.split())
    return squeezed(piece) in paper


def squeezed(text):
    """Text without its white space, so that a line wrapped on paper still
    matches."""
    return re.sub(r"\s+", "", text)


def pdf_text(path):
    completed = subprocess.run([options.pdftotext, "-enc", "UTF-8", path, "-"], capture_output=True, check=True)
    return completed.stdout.decode("utf-8")


def sheets(path):
    """Each sheet of paper of the PDF as (its top margin's text, its body's
    text, its bottom margin's text), as pdftotext reads each part in the
    order it was drawn: the top twentieth of the sheet and the bottom
    twentieth are the margins."""
    completed = subprocess.run([options.pdftotext, "-bbox", "-f", "1", "-l", "1", path, "-"], capture_output=True,
                               check=True)
    width, height = map(float, re.search(rb'<page width="([\d.]+)" height="([\d.]+)"', completed.stdout).groups())
    parts = []
    for top, bottom in ((0, height / 20), (height / 20, height * 19 / 20), (height * 19 / 20, height)):
        completed = subprocess.run([options.pdftotext, "-enc", "UTF-8", "-raw", "-x", "0", "-y", str(int(top)),
                                    "-W", str(int(width) + 1), "-H", str(int(bottom - top + 0.5)), path, "-"],
                                   capture_output=True, check=True)
        texts = completed.stdout.decode("utf-8").split("\f")
        parts.append([" ".join(text.split()) for text in texts[:-1]])
    return list(zip(*parts))


def body_text(pdf):
    """The PDF's text without its margins, sheet after sheet."""
    return " ".join(body for _, body, _ in sheets(pdf))


def print_pages(root, pages, out):
    """Prints `pages` (kit paths of pages of `root`) into `out` as the build
    does; returns the tool's progress lines."""
    completed = subprocess.run([options.python, options.printer, "--chromium", options.chromium, "--pages", root,
                                "--out", out, *pages], capture_output=True, text=True, timeout=1800,
                               env={key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"})
    if completed.returncode != 0:
        raise AssertionError(f"pdfs.py failed:\n{completed.stderr}")
    return completed.stdout


def missing_on_paper(page, pdf):
    """The pieces of `page`'s text that its PDF lacks, and what is wrong with
    its sheets' margins."""
    reader = PrintedText()
    with open(page, encoding="utf-8") as file:
        reader.feed(file.read())
    printed = sheets(pdf)
    paper = squeezed(" ".join(body for _, body, _ in printed))
    problems = [f"{name}: {piece.strip()[:80]}" for name, piece in reader.pieces if not printed_whole(name, piece, paper)]
    title = squeezed(reader.title)
    for number, (top, _, bottom) in enumerate(printed, 1):
        if squeezed(top) != title:
            problems.append(f"sheet {number}'s top margin says {top!r}, not the title {reader.title!r}")
        if bottom != f"{number} / {len(printed)}":
            problems.append(f"sheet {number}'s bottom margin says {bottom!r}, not {number} / {len(printed)}")
    if "file://" in pdf_text(pdf) or b"(file:" in harness.read(pdf):
        problems.append("a file: address")
    return problems, reader


def card_rows(root, hints, lab):
    """The rows of the winedbg card's table, each as the text of its cells one after another: the card is
    the section of `lab` that `hints` links to by the words "winedbg", up to the next heading of its rank."""
    with open(os.path.join(root, hints), encoding="utf-8") as file:
        links = re.findall(r'<a\s+href="' + re.escape(os.path.basename(lab)) + r'#([^"]+)"[^>]*>(.*?)</a>',
                           file.read(), re.S)
    anchors = {urllib.parse.unquote(html.unescape(anchor)) for anchor, text in links
               if re.sub(r"<[^>]+>", "", text).lower().startswith("winedbg")}
    if len(anchors) != 1:
        raise AssertionError(f"{hints} links to {len(anchors)} winedbg cards in {lab}: {sorted(anchors)}")
    with open(os.path.join(root, lab), encoding="utf-8") as file:
        page = file.read()
    heading = re.search(r'<h([1-6]) id="' + re.escape(html.escape(anchors.pop())) + r'"', page)
    if not heading:
        raise AssertionError(f"{lab} has no heading that {hints}'s link to the card leads to")
    section = re.split(r"<h[1-" + heading.group(1) + r"][ >]", page[heading.end():])[0]
    rows = []
    for row in re.findall(r"<tr[ >].*?</tr>", section, re.S):
        cells = [html.unescape(re.sub(r"<[^>]+>", "", cell)) for cell in re.findall(r"<td[ >].*?</td>", row, re.S)]
        if cells:
            rows.append(" ".join(cells))
    return rows

DPI = 150
PIXELS_PER_MM = DPI / 25.4


def gray_pages(pdf, scratch):
    """The PDF's pages as grey pictures, DPI dots an inch: a list of
    (width, height, rows)."""
    prefix = os.path.join(scratch, "page")
    subprocess.run([options.pdftoppm, "-gray", "-r", str(DPI), pdf, prefix], check=True)
    pictures = []
    for name in sorted((n for n in os.listdir(scratch) if n.startswith("page") and n.endswith(".pgm")),
                       key=lambda n: int(re.sub(r"\D", "", n))):
        with open(os.path.join(scratch, name), "rb") as file:
            data = file.read()
        header = re.match(rb"P5\s+(\d+)\s+(\d+)\s+\d+\s", data)
        width, height = int(header.group(1)), int(header.group(2))
        pixels = data[header.end():]
        pictures.append((width, height, [pixels[row * width:(row + 1) * width] for row in range(height)]))
    return pictures


def boxes(picture, least_width=70):
    """The boxes drawn on a page, as (width, height) in millimetres: two
    dark lines across at least `least_width` mm, one above the other, over
    the same span, joined at both ends by dark lines down."""
    width, height, rows = picture
    dark = lambda value: value < 200  # noqa: E731
    lines = []  # (first row, last row, start, end) of each line across
    for y, row in enumerate(rows):
        x = 0
        while x < width:
            if dark(row[x]):
                start = x
                while x < width and dark(row[x]):
                    x += 1
                if x - start >= least_width * PIXELS_PER_MM:
                    same = [line for line in lines if line[1] == y - 1 and abs(line[2] - start) <= 3
                            and abs(line[3] - (x - 1)) <= 3]
                    if same:
                        lines[lines.index(same[0])] = (same[0][0], y, same[0][2], same[0][3])
                    else:
                        lines.append((y, y, start, x - 1))
            else:
                x += 1

    def edge(x, top, bottom):
        down = [any(dark(rows[y][c]) for c in range(max(0, x - 3), min(width, x + 4))) for y in range(top, bottom)]
        return sum(down) >= 0.9 * len(down)

    found = []
    for top, bottom in zip(lines, lines[1:]):
        if abs(top[2] - bottom[2]) > 3 or abs(top[3] - bottom[3]) > 3:
            continue
        if edge(top[2], top[1] + 1, bottom[0]) and edge(top[3], top[1] + 1, bottom[0]):
            found.append(((top[3] - top[2]) / PIXELS_PER_MM, (bottom[1] - top[0]) / PIXELS_PER_MM))
    return found


class Editions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.student, cls.teacher = harness.unpack_release(options.cpack, options.config, cls.scratch.name,
                                                          [options.name, options.teacher_name])
        cls.printed = {}
        for root in (cls.student, cls.teacher):
            pages = sorted(os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
                           for d, _, files in os.walk(root) for f in files if f.endswith(".html"))
            out = os.path.join(cls.scratch.name, "printed", os.path.basename(root))
            print(print_pages(root, pages, out), end="", flush=True)
            cls.printed[root] = (pages, out)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_every_page_prints_whole(self):
        for root, (pages, out) in self.printed.items():
            for page in pages:
                with self.subTest(edition=os.path.basename(root), page=page):
                    problems, _ = missing_on_paper(os.path.join(root, page),
                                                   os.path.join(out, page[:-len(".html")] + ".pdf"))
                    self.assertEqual(problems, [])

    def test_the_keys_table_of_the_four_calls_shows_every_column(self):
        for key in ("docs/analysis.html", "docs/analysis.tr.html"):
            with self.subTest(key=key):
                reader = PrintedText()
                with open(os.path.join(self.teacher, key), encoding="utf-8") as file:
                    reader.feed(file.read())
                columns = next(cells for anchor, cells in reader.tables.items() if anchor and anchor.startswith("14-"))
                self.assertGreaterEqual(len(columns), 5, columns)
                paper = body_text(os.path.join(self.printed[self.teacher][1], key[:-len(".html")] + ".pdf"))
                self.assertEqual([c for c in columns if not printed_whole("th", c, squeezed(paper))], [])

    def test_the_winedbg_card_prints_on_one_sheet(self):
        # The card the hints send the reader to, "winedbg command card": every
        # row of its table, the command and what it does, on one sheet.
        for root in (self.student, self.teacher):
            commands = {}
            for hints, lab in (("docs/hints.html", "docs/lab.html"), ("docs/hints.tr.html", "docs/lab.tr.html")):
                with self.subTest(edition=os.path.basename(root), lab=lab):
                    rows = card_rows(root, hints, lab)
                    self.assertTrue(rows, f"{lab}'s card has no table")
                    # The commands are typed as they are in either language:
                    # both cards list the same, in the same order.
                    commands[lab] = [row.split()[0] for row in rows]
                    printed = [squeezed(body) for _, body, _ in
                               sheets(os.path.join(self.printed[root][1], lab[:-len(".html")] + ".pdf"))]
                    found = {row: [n for n, body in enumerate(printed, 1) if squeezed(row) in body] for row in rows}
                    self.assertEqual([row for row, where in found.items() if not where], [])
                    spread = {sheet: sum(sheet in where for where in found.values())
                              for sheet in sorted(set().union(*found.values()))}
                    self.assertEqual(len(set.intersection(*(set(where) for where in found.values()))), 1,
                                     f"the card's {len(rows)} rows, by sheet: {spread}")
            with self.subTest(edition=os.path.basename(root), check="the same commands"):
                self.assertEqual(commands["docs/lab.tr.html"], commands["docs/lab.html"])

    def test_the_hints_print_open(self):
        for root in (self.student, self.teacher):
            for hints in ("docs/hints.html", "docs/hints.tr.html"):
                with self.subTest(edition=os.path.basename(root), hints=hints):
                    reader = PrintedText()
                    with open(os.path.join(root, hints), encoding="utf-8") as file:
                        page = file.read()
                    reader.feed(page)
                    folded = re.findall(r"<details.*?</details>", page, re.S)
                    self.assertGreater(len(folded), 1)
                    paper = squeezed(body_text(os.path.join(self.printed[root][1], hints[:-len(".html")] + ".pdf")))
                    for fold in folded:
                        inner = PrintedText()
                        inner.feed(fold)
                        self.assertTrue(inner.pieces)
                        self.assertEqual([p for _, p in inner.pieces if squeezed(p) not in paper], [])

    def test_the_editions_pdfs_are_their_pages_printed(self):
        for root, (pages, out) in self.printed.items():
            pdfs = sorted(os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
                          for d, _, files in os.walk(root) for f in files if f.endswith(".pdf"))
            with open(os.path.join(root, "index.html"), encoding="utf-8") as file:
                linked = sorted(set(re.findall(r'href="([^"#]+\.pdf)"', file.read())))
            with self.subTest(edition=os.path.basename(root)):
                self.assertEqual(linked, pdfs)
                self.assertIn("answer-sheet.pdf", pdfs)
                self.assertIn("docs/lab.pdf", pdfs)
            for pdf in pdfs:
                page = pdf[:-len(".pdf")] + ".html"
                if page not in pages:
                    continue  # the answer sheet's form, below
                with self.subTest(edition=os.path.basename(root), pdf=pdf):
                    self.assertEqual(harness.read(os.path.join(root, pdf)), harness.read(os.path.join(out, pdf)))
            for pdf in pdfs:
                with self.subTest(edition=os.path.basename(root), pdf=pdf, check="qpdf"):
                    checked = subprocess.run([options.qpdf, "--check", os.path.join(root, pdf)],
                                             capture_output=True, text=True)
                    self.assertEqual((checked.returncode, checked.stderr), (0, ""), checked.stdout[-500:])
                    self.assertIn("No syntax or stream encoding errors found", checked.stdout)
        teacher = {p for p in self.printed[self.teacher][0]}
        self.assertLessEqual({"docs/analysis.html", "docs/rubric.html", "TEACHER.html"}, teacher)

    def test_the_answer_sheet_has_room_for_every_value(self):
        with open(options.sheet, encoding="utf-8") as file:
            labels = LABEL_LINE.findall(file.read())
        self.assertGreater(len(labels), 10)
        for name in ("answer-sheet.pdf", "answer-sheet.tr.pdf"):
            for root in (self.student, self.teacher):
                with self.subTest(edition=os.path.basename(root), sheet=name):
                    pdf = os.path.join(root, name)
                    text = pdf_text(pdf)
                    self.assertEqual([label for label in labels if label not in text], [])
                    with tempfile.TemporaryDirectory() as scratch:
                        pictures = gray_pages(pdf, scratch)
                    drawn = [box for picture in pictures for box in boxes(picture)]
                    # One box for each value, and the name's and number's.
                    self.assertGreaterEqual(len(drawn), len(labels) + 2)
                    small = [box for box in drawn if box[1] < 10]
                    self.assertEqual(small, [])
                    self.assertLessEqual(len(pictures), 8, "a few pages, not the text file's many")


class TheCheckFindsClipping(unittest.TestCase):
    """What the print check finds in a page of the test's own, whole and
    then with a table and a code block clipped as a screen style clips them;
    and how its code block's long line wraps."""

    PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Clipping</title>
<link rel="stylesheet" href="style.css">
<style>@page {{ @top-left {{ content: "Clipping"; }} }} {extra}</style></head>
<body><main><h1>Clipping</h1>
<div class="table"><table><tr>{headers}</tr><tr>{cells}</tr></table></div>
<pre><code><span class="line">{line}
</span></code></pre>
</main></body></html>
"""

    def make(self, scratch, extra):
        shutil.copyfile(os.path.join(os.path.dirname(options.printer), os.pardir, "kit", "style.css"),
                        os.path.join(scratch, "style.css"))
        headers = "".join(f"<th>column {n}</th>" for n in range(8))
        cells = "".join(f"<td><code>0x1400027{n:02d}</code> at <code>0x14000819{n}</code> slot{n}</td>"
                        for n in range(8))
        line = " ".join(f"word{n}" for n in range(40)) + " THE-END"
        with open(os.path.join(scratch, "page.html"), "w", encoding="utf-8") as file:
            file.write(self.PAGE.format(extra=extra, headers=headers, cells=cells, line=line))

    def problems(self, extra):
        with tempfile.TemporaryDirectory() as scratch:
            self.make(scratch, extra)
            print_pages(scratch, ["page.html"], scratch)
            return missing_on_paper(os.path.join(scratch, "page.html"), os.path.join(scratch, "page.pdf"))[0]

    def test_a_long_line_goes_on_indented(self):
        # The code block's one line, too long for the paper, wraps; each of
        # its lines after the first starts further right than the first.
        with tempfile.TemporaryDirectory() as scratch:
            self.make(scratch, "")
            print_pages(scratch, ["page.html"], scratch)
            completed = subprocess.run([options.pdftotext, "-bbox", os.path.join(scratch, "page.pdf"), "-"],
                                       capture_output=True, text=True, check=True)
        words = [(float(x), float(y), text) for x, y, text in
                 re.findall(r'<word xMin="([\d.]+)" yMin="([\d.]+)"[^>]*>(word\d+|THE-END)</word>', completed.stdout)]
        first = next(word for word in words if word[2] == "word0")
        rows = {}
        for x, y, _ in words:
            rows[round(y)] = min(x, rows.get(round(y), x))
        later = [x for y, x in rows.items() if y > first[1] + 2]
        self.assertTrue(later, "the line did not wrap")
        self.assertGreater(min(later), first[0] + 2)

    def test_whole_and_clipped(self):
        self.assertEqual(self.problems(""), [])
        # The screen's rules on paper: a table that scrolls, its cells on
        # one line each, and a code block that scrolls rather than wraps.
        clipped = self.problems("@media print { table { display: block !important; overflow-x: auto !important; "
                                "width: auto !important; } td, th { white-space: nowrap; } "
                                "pre { white-space: pre !important; overflow-x: auto !important; } }")
        self.assertTrue(any(p.startswith("td: ") and "slot7" in p for p in clipped), clipped)
        self.assertTrue(any(p.startswith("span: word0 ") for p in clipped), clipped)


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
