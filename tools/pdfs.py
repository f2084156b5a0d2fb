#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Prints the kit's pages to PDF files, as Chromium prints them on A4, and
makes the answer sheet a form to fill in by hand.

    tools/pdfs.py --chromium CHROMIUM --pages DIR --out DIR [--sheet SHEET --style CSS]
                  [KIT_PATH ...]

Each KIT_PATH is a page of DIR (docs/lab.html); its PDF goes to the same
place under --out (docs/lab.pdf). With --sheet (the blank answer sheet,
answer-sheet.txt), also answer-sheet.pdf and answer-sheet.tr.pdf: each
value of the sheet, with its question, label, kind and points, beside a
box to write it in, in English and in Turkish.

Chromium prints with the page's own print style: its title at the top of
each page and its number at the bottom, and no header or footer of the
browser's own (no file: address). A PDF holds the time it was printed,
which would make each build's differ: it is left out, as the rest of the
release's files carry no time of their own (a zip's member times are the
commit's), so that any build of a commit, whenever and with whatever
SOURCE_DATE_EPOCH, prints the same bytes. The rest of Chromium's PDF is
the same for the same page, once the names of its structure's elements
are numbered in order. Its links to the kit's pages are made
relative, as the pages' are. Each page printed is shown as it is done.
"""

import argparse
import concurrent.futures
import html
import os
import posixpath
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

DATE = re.compile(rb"/(CreationDate|ModDate) \(D:[0-9]{14}[^)]*\)")

WORDS = {
    "en": {"title": "ornek.exe lab: answer sheet", "name": "Name", "number": "Student number",
           "points": lambda n: f"{n} point" if n == 1 else f"{n} points",
           "write": "Write each value in its box, as you would after the \"=\" of its line in "
                    "answer-sheet.txt; the explanations go on a page of their own.",
           "box": "answer"},
    "tr": {"title": "ornek.exe laboratuvarı: cevap kâğıdı", "name": "Ad Soyad", "number": "Öğrenci numarası",
           "points": lambda n: f"{n} puan",
           "write": "Her değeri kutusuna, answer-sheet.txt dosyasında satırının \"=\" işaretinden sonra "
                    "yazacağınız gibi yazın; açıklamalar ayrı bir sayfaya.",
           "box": "cevap"},
}

SECTION = re.compile(r"^# =+ (\d+)\. (.*?) / (.*?) =+$")
VALUE_TAG = re.compile(r"^# \[([a-z]+), (\d+) points?\] (.*)$")
LABEL = re.compile(r"^(\d+\.[A-Za-z0-9_]+) =")


def fail(message):
    sys.exit(f"pdfs.py: {message}")


def read_sheet(path):
    """The answer sheet's questions, as its lines give them: a list of
    sections (number, English title, Turkish title, values), each value
    (label, kind, points, English question, Turkish question). A value's
    comment is its tag line ("# [hex, 2 points] ...") and the lines under
    it ("#   ..."): the English question ends on the first of them that
    ends a sentence, the Turkish one is the rest."""
    with open(path, encoding="utf-8") as file:
        lines = file.read().splitlines()
    sections, index = [], 0
    while index < len(lines):
        line = lines[index]
        index += 1
        section = SECTION.match(line)
        if section:
            sections.append((int(section.group(1)), section.group(2), section.group(3), []))
            continue
        tag = VALUE_TAG.match(line)
        if not tag:
            continue
        comment = [tag.group(3)]
        while index < len(lines) and lines[index].startswith("#   "):
            comment.append(lines[index][4:].strip())
            index += 1
        end = next((n for n, part in enumerate(comment) if re.search(r"[?.:]$", part)), None)
        label = LABEL.match(lines[index]) if index < len(lines) else None
        if end is None or end + 1 == len(comment) or not label or not sections:
            fail(f"{path}, line {index}: not a value's comment and label line as the sheet writes them")
        sections[-1][3].append((label.group(1), tag.group(1), int(tag.group(2)),
                                " ".join(comment[:end + 1]), " ".join(comment[end + 1:])))
    # A question whose whole answer is an explanation has no value here.
    sections = [section for section in sections if section[3]]
    if not sections:
        fail(f"{path} holds no questions with values")
    return sections


FORM_STYLE = """
.sheet-who { display: grid; grid-template-columns: max-content 1fr; gap: 3mm 4mm; margin: 1em 0; }
.sheet-who span { align-self: end; }
.sheet-box { border: 1px solid #555555; border-radius: 2px; min-height: 11mm; }
.sheet-value { display: grid; grid-template-columns: 9fr 11fr; gap: 4mm; margin: 0 0 2.5mm;
               break-inside: avoid; }
.sheet-question { font-size: 0.85em; line-height: 1.3; }
.sheet-label { display: block; font-family: "DejaVu Sans Mono", monospace; font-size: 0.9em; color: #333333; }
h2 { break-after: avoid; font-size: 1.1em; margin: 0.9em 0 0.4em; }
@media print { html { font-size: 10pt; } }
"""


def sheet_page(sections, lang, style):
    """The answer sheet as a page in `lang`: for each value its question and
    label, and a box to write in."""
    words = WORDS[lang]
    title = html.escape(words["title"])
    parts = [f'<!DOCTYPE html>\n<html lang="{lang}">\n<head>\n<meta charset="utf-8">\n'
             f'<meta name="viewport" content="width=device-width, initial-scale=1">\n<title>{title}</title>\n'
             f'<link rel="stylesheet" href="{html.escape(style)}">\n<style>{FORM_STYLE}'
             f'@page {{ @top-left {{ content: "{title}"; font: 9pt "DejaVu Sans", Arial, sans-serif; '
             f'color: #555555; }} }}</style>\n</head>\n<body>\n<main>\n<h1>{title}</h1>\n'
             f'<div class="sheet-who"><span>{html.escape(words["name"])}</span>'
             f'<div class="sheet-box" role="img" aria-label="{html.escape(words["name"])}"></div>'
             f'<span>{html.escape(words["number"])}</span>'
             f'<div class="sheet-box" role="img" aria-label="{html.escape(words["number"])}"></div></div>\n'
             f'<p>{html.escape(words["write"])}</p>\n']
    for number, english, turkish, values in sections:
        parts.append(f'<h2>{number}. {html.escape(english if lang == "en" else turkish)}</h2>\n')
        for label, kind, points, question_en, question_tr in values:
            question = question_en if lang == "en" else re.sub(r"\s*\(\d+ puan\)$", "", question_tr)
            parts.append(f'<div class="sheet-value"><div class="sheet-question">{html.escape(question)}'
                         f'<span class="sheet-label">{html.escape(label)} · {kind} · '
                         f'{html.escape(words["points"](points))}</span></div>'
                         f'<div class="sheet-box" data-label="{html.escape(label)}" role="img" '
                         f'aria-label="{words["box"]} {html.escape(label)}"></div></div>\n')
    parts.append("</main>\n</body>\n</html>\n")
    return "".join(parts)


def chromium_command(chromium, profile, page, pdf):
    # Chromium's sandbox cannot start as root; a user's browser keeps it.
    as_root = ["--no-sandbox"] if hasattr(os, "geteuid") and os.geteuid() == 0 else []
    return [chromium, "--headless", *as_root, "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
            "--no-pdf-header-footer", "--virtual-time-budget=5000", f"--print-to-pdf={pdf}",
            "file://" + urllib.request.pathname2url(os.path.abspath(page))]


def settle_dates(data):
    """The PDF with its dates blanked, the same number of bytes, so that
    the file's table of offsets stays right."""
    return DATE.sub(lambda match: b" " * len(match.group(0)), data)


URI = re.compile(rb"/URI\s*\(((?:[^\\)]|\\.)*)\)")
XREF = re.compile(rb"\nxref\n(\d+) (\d+)\n((?:\d{10} \d{5} [nf] ?\r?\n)*)trailer\n.*?\nstartxref\n(\d+)\n", re.S)


def relink(data, root, kit_path):
    """The PDF with each link to a file of the kit's pages under `root` made
    relative to the PDF's place in the kit (`kit_path`), as the pages' own
    links are: Chromium writes them as file: addresses of the folder it
    printed from, which are no address of the reader's. The table of the
    objects' offsets, and where it starts, follow the changed lengths."""
    base = "file://" + urllib.request.pathname2url(os.path.abspath(root)) + "/"
    changes = []
    for match in URI.finditer(data):
        raw = re.sub(rb"\\(.)", rb"\1", match.group(1)).decode("latin-1")
        if not raw.startswith("file:"):
            continue
        if not raw.startswith(base):
            fail(f"{kit_path} links to {raw}, outside the kit's pages")
        # The fragment is left as Chromium wrote it; the path is made relative.
        path, hash_mark, anchor = raw[len(base):].partition("#")
        relative = posixpath.relpath(urllib.parse.unquote(path), posixpath.dirname(kit_path) or ".")
        url = urllib.parse.quote(relative) + hash_mark + anchor
        escaped = re.sub(rb"([()\\])", rb"\\\1", url.encode("latin-1"))
        changes.append((match.start(1), match.end(1), escaped))
    if not changes:
        return data
    pieces, last, shifts = [], 0, []
    for start, end, new in changes:
        pieces += [data[last:start], new]
        shifts.append((end, len(new) - (end - start)))
        last = end
    pieces.append(data[last:])
    changed = b"".join(pieces)

    def moved(offset):
        return offset + sum(delta for end, delta in shifts if end <= offset)

    table = XREF.search(changed)
    if not table:
        fail(f"{kit_path}: no table of offsets where Chromium writes one")
    entries = re.sub(rb"(\d{10})( \d{5} n)",
                     lambda m: b"%010d" % moved(int(m.group(1))) + m.group(2), table.group(3))
    start = moved(int(table.group(4)))
    return (changed[:table.start(3)] + entries + changed[table.end(3):table.start(4)] + b"%d" % start
            + changed[table.end(4):])


NODE_ID = re.compile(rb"\(node(\d+)\)")


def number_nodes(data):
    """Chromium names the elements of the PDF's structure after the page's
    nodes ("node00001082"), whose numbers change from one run to the next
    by how many nodes it happened to make before; they are numbered from 1
    here, in the same order and with as many digits, so the bytes stay
    where they were."""
    numbers = sorted({int(number) for number in NODE_ID.findall(data)})
    new = {number: index for index, number in enumerate(numbers, 1)}
    return NODE_ID.sub(lambda m: b"(node%0*d)" % (len(m.group(1)), new[int(m.group(1))]), data)


def print_page(chromium, scratch, page, pdf, root, kit_path):
    """Prints `page` to `pdf`; returns its number of pages."""
    profile = tempfile.mkdtemp(prefix="profile-", dir=scratch)
    os.makedirs(os.path.dirname(pdf) or ".", exist_ok=True)
    completed = subprocess.run(chromium_command(chromium, profile, page, pdf), capture_output=True, text=True,
                               timeout=300, stdin=subprocess.DEVNULL,
                               env=dict(os.environ, HOME=profile, TMPDIR=scratch))
    if completed.returncode != 0 or not os.path.isfile(pdf):
        fail(f"chromium did not print {page}:\n{completed.stderr[-2000:]}")
    with open(pdf, "rb") as file:
        data = file.read()
    data = number_nodes(settle_dates(data))
    if root is not None:
        data = relink(data, root, kit_path)
    with open(pdf, "wb") as file:
        file.write(data)
    shutil.rmtree(profile, ignore_errors=True)
    return len(re.findall(rb"/Type /Page\b", data))


def short_scratch():
    """A folder for Chromium's profiles, at a path short enough for the
    socket Chromium makes in it (107 bytes at most)."""
    base = tempfile.gettempdir()
    return tempfile.mkdtemp(prefix="pdfs-", dir=base if len(base) < 60 else "/tmp")


def main():
    parser = argparse.ArgumentParser(description="Prints the kit's pages to PDF, and the answer sheet as a form.")
    parser.add_argument("--chromium", required=True)
    parser.add_argument("--pages", required=True, help="the folder of the pages")
    parser.add_argument("--out", required=True)
    parser.add_argument("--sheet", help="the blank answer sheet, answer-sheet.txt")
    parser.add_argument("--style", help="the pages' stylesheet, for the answer sheet's form")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("pages_to_print", nargs="*", metavar="KIT_PATH")
    arguments = parser.parse_args()
    if arguments.sheet and not arguments.style:
        fail("--sheet needs --style, the stylesheet the form is printed with")

    scratch = short_scratch()
    try:
        jobs = []
        for kit_path in arguments.pages_to_print:
            if not kit_path.endswith(".html") or kit_path.startswith("/") or ".." in kit_path.split("/"):
                fail(f"not a page's path in the kit: {kit_path}")
            page = os.path.join(arguments.pages, *kit_path.split("/"))
            if not os.path.isfile(page):
                fail(f"no page {page}")
            jobs.append((page, kit_path[:-len(".html")] + ".pdf", arguments.pages, kit_path))
        if arguments.sheet:
            sections = read_sheet(arguments.sheet)
            forms = os.path.join(scratch, "form")
            os.makedirs(forms)
            shutil.copyfile(arguments.style, os.path.join(forms, "style.css"))
            for lang, name in (("en", "answer-sheet.html"), ("tr", "answer-sheet.tr.html")):
                with open(os.path.join(forms, name), "w", encoding="utf-8") as file:
                    file.write(sheet_page(sections, lang, "style.css"))
                jobs.append((os.path.join(forms, name), name[:-len(".html")] + ".pdf", None, name))
        with concurrent.futures.ThreadPoolExecutor(max(1, arguments.jobs)) as pool:
            futures = [pool.submit(print_page, arguments.chromium, scratch, page,
                                   os.path.join(arguments.out, *pdf.split("/")), root, kit_path)
                       for page, pdf, root, kit_path in jobs]
            for done, (future, (_, pdf, _, _)) in enumerate(zip(futures, jobs), 1):
                print(f"[{done}/{len(jobs)}] {pdf} {future.result()} pages", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
