#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The kit's pages open in a browser with nothing missing.

    pages.py --cpack CPACK --config CPackConfig.cmake --name NAME --teacher-name NAME
             --chromium CHROMIUM --render tools/pages.py --pandoc PANDOC
             --style kit/style.css --pictures DIR

The pages are those of the editions, as their zips unpack. Each page is
opened in headless Chromium, inside a frame of a small probe page whose
script lists what a reader would find missing: an image that did not load
(naturalWidth 0), a stylesheet that did not, a link to a page that is not
there or to an anchor the page lacks, and anything fetched from the network
or any script of the page's own. Each edition's contents page (the
student's index.html, the teacher's own index.html) links every page of it,
and every PDF it holds, and its pages link to no page that it lacks. Each lab, English and Turkish,
links every question, in order, to its hint, and folds none itself; its
hints page, opened where such a link leads, folds exactly those hints, each
hidden until its summary is clicked and shown after.

Before that, the probe is shown to find each of those faults in pages made
by the renderer from a small kit of the test's own, and the renderer to
turn its links to texts into links to pages, to show its picture and to
fold the hints.
"""

import atexit
import functools
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse
import urllib.request

import harness

# A lab's questions, numbered from 1, outside its code blocks.
QUESTION = re.compile(r"^ {0,3}\d+\. ", re.MULTILINE)
FENCED = re.compile(r"^ {0,3}(```|~~~).*?^ {0,3}\1", re.MULTILINE | re.DOTALL)

PROBE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>probe</title></head>
<body>
<pre id="result">not run</pre>
<iframe id="page" style="width: 1200px; height: 800px"></iframe>
<script>
"use strict";
const result = document.getElementById("result");
const frame = document.getElementById("page");
const page = decodeURIComponent(location.search.slice(1));
result.textContent = "not loaded";

// A page of the kit, read as the browser reads it; null when it is not there.
function read(url) {
    const request = new XMLHttpRequest();
    try {
        request.open("GET", url, false);
        request.send();
    } catch (error) {
        return null;
    }
    if (request.status !== 0 && request.status !== 200) return null;
    return new DOMParser().parseFromString(request.responseText, "text/html");
}

frame.onload = () => {
    const problems = [];
    const doc = frame.contentDocument;
    if (!doc || !doc.body) {
        result.textContent = JSON.stringify(["page: " + page]);
        return;
    }
    for (const image of doc.images) {
        if (!image.complete || image.naturalWidth === 0) problems.push("image: " + image.getAttribute("src"));
    }
    for (const link of doc.querySelectorAll('link[rel="stylesheet"]')) {
        let rules = -1;
        try { rules = link.sheet ? link.sheet.cssRules.length : -1; } catch (error) { rules = -1; }
        if (rules <= 0) problems.push("stylesheet: " + link.getAttribute("href"));
    }
    for (const script of doc.scripts) problems.push("script: " + (script.src || "inline"));
    for (const entry of frame.contentWindow.performance.getEntriesByType("resource")) {
        if (!entry.name.startsWith("file:")) problems.push("fetched: " + entry.name);
    }
    const links = [];
    for (const anchor of doc.querySelectorAll("a[href]")) {
        const href = anchor.getAttribute("href");
        const url = new URL(href, doc.baseURI);
        links.push(url.href);
        if (url.protocol !== "file:") continue;
        // A link to a text that is no page of this edition stays a link to
        // the Markdown text, which the edition lacks too.
        if (url.pathname.endsWith(".md")) {
            problems.push("text: " + href);
            continue;
        }
        const here = new URL(doc.baseURI);
        let target = doc;
        if (url.pathname !== here.pathname) {
            if (!url.pathname.endsWith(".html")) continue;
            target = read(url.href.split("#")[0]);
            if (target === null) {
                problems.push("page: " + href);
                continue;
            }
        }
        if (url.hash && !target.getElementById(decodeURIComponent(url.hash.slice(1)))) {
            problems.push("anchor: " + href);
        }
    }
    // Each folded part of the page: whether its content is hidden until its
    // summary is clicked, and shown after. A fold the page opens by itself
    // (the fragment of the address, an open attribute) counts as not hidden.
    const folds = [];
    const shown = element => Array.from(element.children).some(
        child => child.tagName !== "SUMMARY" && child.checkVisibility());
    for (const details of doc.querySelectorAll("details")) {
        const summary = details.querySelector(":scope > summary");
        const fold = {id: details.id, summary: summary ? summary.textContent : null,
                      hidden: !details.open && !shown(details)};
        if (summary && !details.open) summary.click();
        fold.opens = details.open && shown(details);
        folds.push(fold);
    }
    result.textContent = JSON.stringify({problems: problems, links: links, folds: folds});
};
frame.src = page;
</script>
</body></html>
"""


def command_line(parser):
    harness.release_options(parser)
    parser.add_argument("--chromium", required=True)
    parser.add_argument("--render", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--pandoc", required=True)
    parser.add_argument("--style", required=True)
    parser.add_argument("--pictures", required=True)


@functools.lru_cache(maxsize=None)
def short_temporary_folder():
    """A temporary folder for Chromium, at a path short enough whatever
    TMPDIR is: Chromium makes a socket in it, and a socket's path may hold
    no more than 107 bytes."""
    folder = tempfile.mkdtemp(prefix="pages-", dir="/tmp")
    atexit.register(shutil.rmtree, folder, True)
    return folder


def probe(page, scratch, fragment=""):
    """What the probe finds missing in `page` (a file), opened at `fragment`
    ("#anchor", as a link takes a reader there), the links it has, and its
    folds."""
    probe_page = os.path.join(scratch, "probe.html")
    if not os.path.exists(probe_page):
        with open(probe_page, "w", encoding="utf-8") as file:
            file.write(PROBE)
    url = "file://" + urllib.request.pathname2url(probe_page) + "?" + urllib.parse.quote(
        "file://" + urllib.request.pathname2url(os.path.abspath(page)) + fragment, safe="")
    # Chromium's sandbox cannot start as root; a user's browser keeps it.
    as_root = ["--no-sandbox"] if hasattr(os, "geteuid") and os.geteuid() == 0 else []
    completed = subprocess.run(
        [options.chromium, "--headless", *as_root, "--allow-file-access-from-files",
         "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", f"--user-data-dir={os.path.join(scratch, 'profile')}",
         "--virtual-time-budget=5000", "--dump-dom", url],
        capture_output=True, text=True, timeout=120,
        env=dict(os.environ, HOME=scratch, TMPDIR=short_temporary_folder()))
    found = re.search(r'<pre id="result">(.*?)</pre>', completed.stdout, re.S)
    if completed.returncode != 0 or not found:
        raise AssertionError(f"chromium did not run the probe on {page}:\n{completed.stderr[-2000:]}")
    text = found.group(1).replace("&quot;", '"').replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")
    if not text.startswith("{"):
        raise AssertionError(f"the probe did not finish on {page}: {text}")
    return json.loads(text)


def hint_problems(lab, hints_page, hints, anchors):
    """What a reader would find wrong with a lab's hints: the lab, as the
    probe found it (`lab`), must link to each of `anchors` of the page named
    `hints_page`, in order (other links to them may come between), to none
    but those, and fold nothing itself; that page, as the probe found it
    (`hints`), must fold exactly those anchors, in order, each hidden until
    it is opened and shown then."""
    problems = []
    linked = [link.split("#", 1)[1] for link in lab["links"]
              if "#" in link and link.split("#", 1)[0].rsplit("/", 1)[-1] == hints_page]
    rest = iter(linked)
    if not all(anchor in rest for anchor in anchors) or not set(linked) <= set(anchors):
        problems.append(f"the lab links to the hints {linked}")
    problems += [f"the lab folds {fold['id'] or fold['summary']}" for fold in lab["folds"]]
    folded = [fold["id"] for fold in hints["folds"]]
    if folded != anchors:
        problems.append(f"the hints page folds {folded}")
    for fold in hints["folds"]:
        if not fold["hidden"]:
            problems.append(f"{fold['id']} shows before it is opened")
        if not fold["opens"]:
            problems.append(f"{fold['id']} does not show when opened")
    return problems


def files_in(root):
    return sorted(os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
                  for d, _, files in os.walk(root) for f in files)


def pages_in(root):
    return sorted(os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
                  for d, _, files in os.walk(root) for f in files if f.endswith(".html"))


def render(out, texts):
    completed = subprocess.run([options.python, options.render, "--out", out, "--style", options.style,
                                "--pictures", options.pictures, "--pandoc", options.pandoc, *texts],
                               capture_output=True, text=True)
    return completed


class ProbeFindsFaults(unittest.TestCase):
    """The probe on pages of a small kit, whole and then broken one way at a time."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.scratch)
        texts = os.path.join(self.scratch, "texts")
        os.makedirs(texts)
        self.write(texts, "guide.md", "# The guide\n\n## Where to start\n\nSee [the notes](notes.md#12-the-gate), "
                   "[the start](#where-to-start) and [the licence](../LICENSE).\n\n"
                   "![The map of the file](../pictures/file-map.svg)\n")
        self.write(texts, "guide.tr.md", "# Kılavuz\n\n## İçe aktarılanlar\n\n[Bakınız](#i̇çe-aktarılanlar), "
                   "[notlar](notes.md).\n")
        self.write(texts, "notes.md", "# Notes\n\n### 12. The gate\n\nBack to [the guide](guide.md).\n")
        self.write(texts, "lab.md", "# The lab\n\n1. What is it?\n\n   [Hint](hints.md#question-1)\n\n"
                   "2. Where is it?\n\n   [Hint](hints.md#question-2)\n")
        self.write(texts, "hints.md", "# Hints\n\nFor the [lab](lab.md).\n\n## Question 1\n\nLook at `readpe`.\n\n"
                   "## Question 2\n\nLook again.\n\nAnd once more.\n")
        self.texts = [f"docs/{name}={os.path.join(texts, name)}"
                      for name in ("guide.md", "guide.tr.md", "notes.md", "lab.md", "hints.md")]
        self.out = os.path.join(self.scratch, "pages")
        completed = render(self.out, self.texts)
        self.assertEqual(completed.returncode, 0, completed.stderr)

    @staticmethod
    def write(directory, name, text):
        with open(os.path.join(directory, name), "w", encoding="utf-8") as file:
            file.write(text)

    def problems(self, page):
        return probe(os.path.join(self.out, page), self.scratch)["problems"]

    def hint_problems(self):
        return hint_problems(probe(os.path.join(self.out, "docs", "lab.html"), self.scratch), "hints.html",
                             probe(os.path.join(self.out, "docs", "hints.html"), self.scratch, "#question-2"),
                             ["question-1", "question-2"])

    def edit(self, page, old, new):
        path = os.path.join(self.out, page)
        with open(path, encoding="utf-8") as file:
            text = file.read()
        self.assertIn(old, text)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text.replace(old, new, 1))

    def test_whole_pages_have_nothing_missing(self):
        self.assertEqual(pages_in(self.out), ["docs/guide.html", "docs/guide.tr.html", "docs/hints.html",
                                              "docs/lab.html", "docs/notes.html", "index.html"])
        for page in pages_in(self.out):
            with self.subTest(page=page):
                self.assertEqual(self.problems(page), [])
        with open(os.path.join(self.out, "docs", "guide.html"), encoding="utf-8") as file:
            guide = file.read()
        self.assertIn('href="notes.html#12-the-gate"', guide)
        self.assertIn('href="../LICENSE"', guide)
        self.assertIn('src="../pictures/file-map.svg"', guide)
        with open(os.path.join(options.pictures, "file-map.svg"), "rb") as drawn, \
                open(os.path.join(self.out, "pictures", "file-map.svg"), "rb") as shown:
            self.assertEqual(drawn.read(), shown.read())

    def test_the_hints_fold_and_the_lab_links_to_them(self):
        self.assertEqual(self.hint_problems(), [])
        found = probe(os.path.join(self.out, "docs", "hints.html"), self.scratch)
        self.assertEqual([(fold["id"], fold["summary"]) for fold in found["folds"]],
                         [("question-1", "Question 1"), ("question-2", "Question 2")])
        # Only the hints fold: the same text under another name does not.
        out = os.path.join(self.scratch, "other")
        completed = render(out, [text.replace("docs/hints.md=", "docs/more.md=") for text in self.texts])
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(probe(os.path.join(out, "docs", "more.html"), self.scratch)["folds"], [])

    def test_a_hint_left_open(self):
        self.edit("docs/hints.html", '<details id="question-2">', '<details id="question-2" open>')
        self.assertEqual(self.hint_problems(), ["question-2 shows before it is opened"])

    def test_a_hint_not_folded(self):
        self.edit("docs/hints.html", '<details id="question-1">\n<summary>Question 1</summary>',
                  '<h2 id="question-1">Question 1</h2>')
        self.edit("docs/hints.html", "</details>", "")
        self.assertEqual(self.hint_problems(), ["the hints page folds ['question-2']"])

    def test_a_hint_left_in_the_lab_and_a_link_lost(self):
        self.edit("docs/lab.html", '<a href="hints.html#question-2">Hint</a>',
                  "<details><summary>Hint</summary><p>Look again.</p></details>")
        self.assertEqual(self.hint_problems(), ["the lab links to the hints ['question-1']", "the lab folds Hint"])

    def test_a_missing_picture(self):
        os.remove(os.path.join(self.out, "pictures", "file-map.svg"))
        self.assertEqual(self.problems("docs/guide.html"), ["image: ../pictures/file-map.svg"])

    def test_a_missing_stylesheet(self):
        os.remove(os.path.join(self.out, "style.css"))
        self.assertEqual(self.problems("docs/notes.html"), ["stylesheet: ../style.css"])

    def test_a_missing_page(self):
        os.remove(os.path.join(self.out, "docs", "notes.html"))
        self.assertEqual(self.problems("docs/guide.html"), ["page: notes.html#12-the-gate"])
        self.assertEqual(self.problems("docs/guide.tr.html"), ["page: notes.html"])

    def test_a_text_left_out_of_the_edition(self):
        out = os.path.join(self.scratch, "edition")
        completed = render(out, [text for text in self.texts if not text.startswith("docs/notes.md=")])
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(pages_in(out), ["docs/guide.html", "docs/guide.tr.html", "docs/hints.html", "docs/lab.html",
                                         "index.html"])
        self.assertEqual(probe(os.path.join(out, "docs", "guide.html"), self.scratch)["problems"],
                         ["text: notes.md#12-the-gate"])

    def test_a_missing_anchor(self):
        for page, old, new in (("docs/notes.html", 'id="12-the-gate"', 'id="the-gate"'),
                               ("docs/guide.html", 'id="where-to-start"', 'id="start"')):
            path = os.path.join(self.out, page)
            with open(path, encoding="utf-8") as file:
                text = file.read()
            self.assertIn(old, text)
            with open(path, "w", encoding="utf-8") as file:
                file.write(text.replace(old, new))
        self.assertEqual(self.problems("docs/guide.html"),
                         ["anchor: notes.html#12-the-gate", "anchor: #where-to-start"])

    def test_a_script_and_a_fetch(self):
        path = os.path.join(self.out, "docs", "notes.html")
        with open(path, encoding="utf-8") as file:
            text = file.read()
        with open(path, "w", encoding="utf-8") as file:
            file.write(text.replace("</main>", '<img src="http://127.0.0.1:9/x.png"><script>1</script></main>'))
        problems = self.problems("docs/notes.html")
        self.assertIn("script: inline", problems)
        self.assertIn("image: http://127.0.0.1:9/x.png", problems)
        self.assertIn("fetched: http://127.0.0.1:9/x.png", problems)

    def test_a_picture_that_is_not_drawn_stops_the_renderer(self):
        with open(os.path.join(self.scratch, "texts", "notes.md"), "a", encoding="utf-8") as file:
            file.write("\n![](../pictures/no-such-picture.svg)\n")
        completed = render(os.path.join(self.scratch, "again"), self.texts)
        self.assertNotEqual(completed.returncode, 0)
        self.assertIn("no-such-picture.svg", completed.stderr)


class KitPages(unittest.TestCase):
    """The pages of each edition, as its zip unpacks."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.student, cls.teacher = harness.unpack_release(
            options.cpack, options.config, cls.scratch.name, [options.name, options.teacher_name])

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def check_edition(self, root, contents):
        """Opens every page of the edition at `root`; its contents page
        links every other page but the student's index."""
        pages = pages_in(root)
        self.assertIn(contents, pages)
        with tempfile.TemporaryDirectory() as scratch:
            for page in pages:
                with self.subTest(edition=os.path.basename(root), page=page):
                    found = probe(os.path.join(root, page), scratch)
                    self.assertEqual(found["problems"], [])
                    if page == contents:
                        base = "file://" + urllib.request.pathname2url(os.path.abspath(root)) + "/"
                        linked = {link[len(base):].split("#")[0] for link in found["links"] if link.startswith(base)}
                        self.assertEqual({link for link in linked if link.endswith(".html")},
                                         set(pages) - {contents})
                        # and each PDF of the edition, which is there.
                        printed = {p for p in files_in(root) if p.endswith(".pdf")}
                        self.assertEqual({link for link in linked if link.endswith(".pdf")}, printed)
                        self.assertTrue(printed)
        return pages

    def check_hints(self, root):
        """Each lab of the edition at `root` links each of its questions to
        its hint, folded in the hints page."""
        for lab, hints_page, word in (("lab", "hints.html", "question"), ("lab.tr", "hints.tr.html", "soru")):
            with self.subTest(edition=os.path.basename(root), lab=lab):
                with open(os.path.join(root, "docs", f"{lab}.md"), encoding="utf-8") as file:
                    text = FENCED.sub("", file.read())
                count = len(QUESTION.findall(text))
                self.assertGreater(count, 0)
                anchors = [f"{word}-{number}" for number in range(1, count + 1)]
                with tempfile.TemporaryDirectory() as scratch:
                    found = probe(os.path.join(root, "docs", f"{lab}.html"), scratch)
                    hints = probe(os.path.join(root, "docs", hints_page), scratch, f"#{anchors[-1]}")
                self.assertEqual(hint_problems(found, hints_page, hints, anchors), [])

    def test_student_pages(self):
        pages = self.check_edition(self.student, "index.html")
        self.check_hints(self.student)
        # No page of the keys or the rubric in the student edition.
        self.assertEqual([p for p in pages if re.search(r"analysis|rubric|teacher", p)], [])
        self.assertTrue({"README.html", "README.tr.html", "docs/lab.html", "docs/lab.tr.html", "docs/hints.html",
                         "docs/hints.tr.html"} <= set(pages), pages)

    def test_teacher_pages(self):
        pages = self.check_edition(self.teacher, "index.html")
        self.check_hints(self.teacher)
        self.assertTrue({"index.html", "README.html", "docs/lab.html", "docs/analysis.html",
                         "docs/analysis.tr.html", "docs/rubric.html", "docs/rubric.tr.html"} <= set(pages), pages)


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
