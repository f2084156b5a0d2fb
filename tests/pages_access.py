#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every page of both editions reads on a desktop and on a phone.

    pages_access.py --cpack CPACK --config CPackConfig.cmake --name NAME --teacher-name NAME
                    --chromium CHROMIUM --node NODE --browser tests/browser

Each page, as the editions' zips unpack, is opened in Chromium at 1280 and
at 390 px (tests/browser/check-pages.mjs, through puppeteer-core) with
axe-core run in it: it finds no violation, and the document is no wider
than the window, so nothing scrolls sideways. A picture that a click opens
full size says so, in its page's language, and its smallest text is shown
at least 11 px high: the smallest font-size of the SVG's texts, in the
units of its viewBox, times the width the page shows it at (as Chromium
lays it out) over the viewBox's width. Each picture has its title as its
svg element's first child, a description and its language. Laid out as
it prints, on the paper's width within its margins, no box of a page
hides content it cannot show, and the page is no wider. Before that,
the checker is shown to find faults of those kinds in a page of the test's
own.
"""

import html.parser
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse
from xml.etree import ElementTree

import harness

SVG = "{http://www.w3.org/2000/svg}"
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"
# The smallest text a reader is to be shown, in CSS pixels.
LEAST_TEXT_PX = 11

WIDTHS = (1280, 390)

# A page with one fault of each kind looked for: a picture with no text,
# a code block that scrolls but takes no focus, and a line of text too wide
# for a phone.
FAULTY = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>faults</title></head>
<body><main><h1>Faults</h1>
<img src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">
<pre style="overflow-x: auto">{long}</pre>
<p style="white-space: nowrap">{long}</p>
</main></body></html>
""".format(long="x" * 300)


def command_line(parser):
    harness.release_options(parser)
    parser.add_argument("--chromium", required=True)
    parser.add_argument("--node", required=True)
    parser.add_argument("--browser", required=True, help="the folder of check-pages.mjs and its node_modules")


def check(pages, widths=WIDTHS):
    """What check-pages.mjs finds in each of `pages` at each of `widths`:
    {(page, width): record}. Its progress shows as it goes."""
    scratch = tempfile.mkdtemp(prefix="access-", dir="/tmp")
    try:
        completed = subprocess.run(
            [options.node, os.path.join(options.browser, "check-pages.mjs"), options.chromium,
             ",".join(map(str, widths)), *pages],
            stdout=subprocess.PIPE, stderr=None, text=True, timeout=1800, stdin=subprocess.DEVNULL,
            env=dict(os.environ, HOME=scratch, TMPDIR=scratch))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if completed.returncode != 0:
        raise AssertionError(f"check-pages.mjs failed ({completed.returncode})")
    records = [json.loads(line) for line in completed.stdout.splitlines() if line.startswith("{")]
    return {(record["page"], str(record["width"])): record for record in records}


def faults(record):
    found = [f"{v['id']} ({v['nodes']}: {', '.join(v['targets'])})" for v in record["violations"]]
    found += [f"clipped {what}" for what in record["clipped"]] if str(record["width"]).startswith("print:") else []
    if record["scrollWidth"] > record["viewport"]:
        found.append(f"{record['scrollWidth']} px wide in a window of {record['viewport']}")
    return found


def paper_width(style):
    """The width within the margins of the paper that the stylesheet prints
    on, in CSS pixels: its @page size (A4) less its left and right margins."""
    with open(style, encoding="utf-8") as file:
        rule = re.search(r"@page\s*\{(.*?)\n\}", file.read(), re.S)
    assert rule, f"{style} has no @page rule, and so no paper to print on"
    rule = rule.group(1)
    size = re.search(r"\bsize:\s*A4\b", rule)
    margins = [float(value) for value in re.findall(r"([\d.]+)mm", re.search(r"\bmargin:([^;]*);", rule).group(1))]
    assert size and 1 <= len(margins) <= 4, rule
    right = margins[1] if len(margins) > 1 else margins[0]
    left = margins[3] if len(margins) == 4 else right
    return int((210 - left - right) * 96 / 25.4)


class PictureLinks(html.parser.HTMLParser):
    """Each link to a picture that shows the picture: its text beside the
    picture's own (its alt text is not counted)."""

    def __init__(self):
        super().__init__()
        self.lang, self.links, self.open = None, [], None

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if tag == "html":
            self.lang = attributes.get("lang")
        elif tag == "a" and attributes.get("href", "").endswith(".svg"):
            self.open = {"href": attributes["href"], "image": False, "text": ""}
        elif tag == "img" and self.open is not None:
            self.open["image"] = True

    def handle_data(self, data):
        if self.open is not None:
            self.open["text"] += data

    def handle_endtag(self, tag):
        if tag == "a" and self.open is not None:
            if self.open["image"]:
                self.links.append(self.open)
            self.open = None


def pages_in(root):
    return sorted(os.path.join(d, f) for d, _, files in os.walk(root) for f in files if f.endswith(".html"))


class TheCheckerFindsFaults(unittest.TestCase):
    def test_a_page_with_faults(self):
        with tempfile.TemporaryDirectory() as scratch:
            page = os.path.join(scratch, "faulty.html")
            with open(page, "w", encoding="utf-8") as file:
                file.write(FAULTY)
            checked = check([page], (390, "print:687"))
        found = checked[(page, "390")]
        self.assertLessEqual({"image-alt", "scrollable-region-focusable"}, {v["id"] for v in found["violations"]})
        self.assertGreater(found["scrollWidth"], found["viewport"])
        printed = faults(checked[(page, "print:687")])
        self.assertTrue(any(fault.startswith("clipped pre: ") for fault in printed), printed)


class Editions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.editions = harness.unpack_release(options.cpack, options.config, cls.scratch.name,
                                              [options.name, options.teacher_name])
        cls.pages = [page for root in cls.editions for page in pages_in(root)]
        cls.found = check(cls.pages)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_every_page_at_every_width(self):
        self.assertEqual(len(self.found), len(self.pages) * len(WIDTHS))
        for (page, width), record in sorted(self.found.items()):
            with self.subTest(page=os.path.relpath(page, self.scratch.name), width=width):
                self.assertEqual(faults(record), [])

    def test_nothing_is_cut_off_on_paper(self):
        # Laid out as it prints, each page's boxes hold their content (on
        # paper none can scroll) and the page is no wider than the paper.
        width = paper_width(os.path.join(self.editions[0], "style.css"))
        self.assertGreater(width, 500)
        for (page, _), record in sorted(check(self.pages, (f"print:{width}",)).items()):
            with self.subTest(page=os.path.relpath(page, self.scratch.name)):
                self.assertEqual(faults(record), [])

    def test_a_pictures_smallest_text_is_legible_where_it_is_shown(self):
        shown = 0
        for (page, width), record in sorted(self.found.items()):
            for image in record["images"]:
                if not image["src"].endswith(".svg"):
                    continue
                path = os.path.join(os.path.dirname(page), *urllib.parse.unquote(image["src"]).split("/"))
                root = ElementTree.parse(path).getroot()
                box_width = float(root.get("viewBox").split()[2])
                smallest = min(float(text.get("font-size")) for text in root.iter(SVG + "text"))
                pixels = smallest * image["width"] / box_width
                shown += 1
                with self.subTest(page=os.path.relpath(page, self.scratch.name), width=width, picture=image["src"]):
                    self.assertGreaterEqual(pixels, LEAST_TEXT_PX)
        self.assertGreater(shown, 0)

    def test_each_picture_has_its_title_description_and_language(self):
        pictures = sorted(os.path.join(d, f) for root in self.editions for d, _, files in os.walk(root)
                          for f in files if f.endswith(".svg"))
        self.assertGreater(len(pictures), 0)
        widths = {}
        for path in pictures:
            with self.subTest(picture=os.path.relpath(path, self.scratch.name)):
                root = ElementTree.parse(path).getroot()
                lang = "tr" if path.endswith(".tr.svg") else "en"
                self.assertEqual(root[0].tag, SVG + "title")
                self.assertTrue((root[0].text or "").strip())
                self.assertEqual(root[1].tag, SVG + "desc")
                self.assertGreater(len((root[1].text or "").split()), 5)
                self.assertEqual((root.get(XML_LANG), root.get("lang")), (lang, lang))
                widths[os.path.basename(path)] = float(root.get("viewBox").split()[2])
        # How much wider each Turkish picture is than the English, measured.
        for name in sorted(widths):
            if name.endswith(".tr.svg"):
                english = name[:-len(".tr.svg")] + ".svg"
                print(f"{name}: {widths[name]:.0f} wide, {english} {widths.get(english, 0):.0f}", flush=True)

    def test_a_picture_says_that_it_opens_full_size(self):
        said = {}
        for page in self.pages:
            reader = PictureLinks()
            with open(page, encoding="utf-8") as file:
                reader.feed(file.read())
            for link in reader.links:
                with self.subTest(page=os.path.relpath(page, self.scratch.name), picture=link["href"]):
                    self.assertTrue(link["text"].strip(), "the link shows the picture and says nothing")
                    said.setdefault(reader.lang, set()).add(link["text"].strip())
        # Pictures are shown in both languages, and each says it in its own.
        self.assertEqual(sorted(said), ["en", "tr"])
        self.assertFalse(said["en"] & said["tr"], said)


if __name__ == "__main__":
    options = harness.parse(command_line)
    for package in ("axe-core", "puppeteer-core"):
        if not os.path.isfile(os.path.join(options.browser, "node_modules", package, "package.json")):
            raise SystemExit(f"pages_access.py: {package} is not installed in {options.browser}: "
                             "tools/install-deps all installs it")
    harness.run_tests()
