#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The release: the kit zip, what it holds and that what it says holds
(checksums, links, the rule), the source archive and the hashes beside it,
and that making it again, later and elsewhere, gives the same bytes.

    release_archive.py --cpack CPACK --config CPackConfig.cmake --name NAME
                       --source-name NAME --version VERSION --yara YARA
                       --source SOURCE PROGRAM
"""

import glob
import os
import re
import subprocess
import tempfile
import time
import unicodedata
import unittest
import urllib.parse
import zipfile

import harness

# Every kit holds these; the docs and the lab's files in the tree come too.
REQUIRED = ["LICENSE", "README.md", "SHA256SUMS", "docs/analysis.md", "docs/analysis.tr.md",
            "docs/lab.md", "docs/lab.tr.md", "ornek.exe", "rules/ornek.yar"]

# A time for the members, even because a zip keeps seconds in pairs.
EPOCH = 1234567890  # 2009-02-13 23:31:30 UTC

FENCED = re.compile(r"^ {0,3}(```|~~~).*?^ {0,3}\1", re.MULTILINE | re.DOTALL)
CODE_SPAN = re.compile(r"(`+).*?\1", re.DOTALL)
INLINE_LINK = re.compile(r"!?\[[^\]]*\]\(\s*(<[^>]*>|[^)\s]*)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)", re.MULTILINE)


def command_line(parser):
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--source-name", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--yara", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("program")


def make_release(directory, env=None):
    """Makes the release in `directory`; returns the paths of the zip, the
    source archive and the file of their hashes."""
    completed = subprocess.run(
        [options.cpack, "--config", options.config, "-B", directory],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        env=dict(os.environ, **(env or {})), timeout=harness.RUN_TIMEOUT)
    if completed.returncode != 0:
        raise AssertionError(completed.stdout.decode(errors="replace"))
    return [os.path.join(directory, name) for name in
            (f"{options.name}.zip", f"{options.source_name}.tar.gz", f"{options.source_name}.sha256")]


def relative_links(markdown):
    """The targets of the links and images in `markdown` that name a file:
    not a web or mail address, not an anchor in the same page; without
    their #fragment."""
    text = CODE_SPAN.sub("", FENCED.sub("", markdown))
    targets = INLINE_LINK.findall(text) + REFERENCE.findall(text)
    found = []
    for target in dict.fromkeys(targets):
        target = target.strip("<>")
        if not target or target.startswith("#") or re.match(r"(https?|mailto):", target, re.I):
            continue
        found.append(urllib.parse.unquote(target.split("#", 1)[0]))
    return list(dict.fromkeys(found))


HEADING = re.compile(r"^ {0,3}#{1,6}[ \t]+(.*?)[ \t#]*$", re.MULTILINE)


def fragments(markdown):
    """(file, fragment) for each link in `markdown` to a place in a page;
    file is "" for the same page."""
    text = CODE_SPAN.sub("", FENCED.sub("", markdown))
    found = []
    for target in INLINE_LINK.findall(text) + REFERENCE.findall(text):
        target = target.strip("<>")
        if "#" in target and not re.match(r"(https?|mailto):", target, re.I):
            file, fragment = target.split("#", 1)
            found.append((urllib.parse.unquote(file), urllib.parse.unquote(fragment)))
    return list(dict.fromkeys(found))


def anchors(markdown):
    """The anchors that a Markdown renderer such as GitHub's gives the
    headings of `markdown`: the heading's text in lower case, with spaces
    made hyphens and everything but letters, marks, digits, hyphens and
    underscores dropped; a repeated one gets -1, -2, ... after it."""
    found = set()
    for heading in HEADING.findall(FENCED.sub("", markdown)):
        text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading).replace("`", "").lower()
        slug = "".join("-" if c == " " else c for c in text
                       if c in " -_" or unicodedata.category(c)[0] in "LMN")
        anchor, repeat = slug, 0
        while anchor in found:
            repeat += 1
            anchor = f"{slug}-{repeat}"
        found.add(anchor)
    return found


def sources(pattern):
    return [os.path.relpath(path, options.source) for path in
            glob.glob(os.path.join(options.source, pattern), recursive=True)
            if os.path.isfile(path)]


def run(command, cwd):
    completed = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=harness.RUN_TIMEOUT)
    return completed.returncode, completed.stdout.decode(errors="replace"), \
        completed.stderr.decode(errors="replace")


class ReleaseArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.release = make_release(os.path.join(cls.scratch.name, "first"))
        cls.archive = cls.release[0]
        with zipfile.ZipFile(cls.archive) as archive:
            cls.members = archive.namelist()
            archive.extractall(os.path.join(cls.scratch.name, "unpacked"))
        cls.top = os.path.join(cls.scratch.name, "unpacked", options.name)
        cls.files = sorted(os.path.relpath(os.path.join(parent, name), cls.top)
                           for parent, _, names in os.walk(cls.top) for name in names)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_unpacks_into_one_folder(self):
        outside = [member for member in self.members if not member.startswith(f"{options.name}/")]
        self.assertEqual(outside, [])

    def test_holds_the_program_the_documents_the_rule_and_the_lab(self):
        expected = sorted(set(REQUIRED) | set(sources("docs/*.md")) | set(sources("lab/**")))
        self.assertEqual(self.members, [f"{options.name}/{name}" for name in expected])

    def test_holds_the_files_as_built_and_as_written(self):
        self.assertEqual(harness.read(os.path.join(self.top, "ornek.exe")),
                         harness.read(options.program))
        readme = harness.read(os.path.join(options.source, "kit", "README.md"))
        self.assertEqual(harness.read(os.path.join(self.top, "README.md")),
                         readme.replace(b"@PROJECT_VERSION@", options.version.encode()))
        for name in self.files:
            if name not in ("ornek.exe", "README.md", "SHA256SUMS"):
                with self.subTest(name):
                    self.assertEqual(harness.read(os.path.join(self.top, name)),
                                     harness.read(os.path.join(options.source, name)))

    def test_checksums_cover_every_other_file_and_check(self):
        with open(os.path.join(self.top, "SHA256SUMS"), encoding="utf-8") as file:
            lines = file.read().splitlines()
        listed = [line.split("  ", 1)[1] for line in lines]
        others = [name for name in self.files if name != "SHA256SUMS"]
        self.assertEqual(listed, others, "SHA256SUMS should name every other file, in sorted order")
        self.assertEqual(run(["sha256sum", "--strict", "-c", "SHA256SUMS"], self.top),
                         (0, "".join(f"{name}: OK\n" for name in others), ""))

    def test_every_relative_link_leads_to_a_file_of_the_kit(self):
        documents = [name for name in self.files if name.endswith(".md")]
        self.assertIn("README.md", documents)
        top = os.path.realpath(self.top)
        for document in documents:
            with open(os.path.join(self.top, document), encoding="utf-8") as file:
                links = relative_links(file.read())
            for link in links:
                with self.subTest(document=document, link=link):
                    target = os.path.realpath(os.path.join(top, os.path.dirname(document), link))
                    self.assertTrue(target.startswith(top + os.sep) and os.path.exists(target),
                                    f"{document} links to {link}, which is not in the kit")

    def test_every_link_to_a_place_in_a_page_finds_a_heading_there(self):
        documents = [name for name in self.files if name.endswith(".md")]
        for document in documents:
            with open(os.path.join(self.top, document), encoding="utf-8") as file:
                links = fragments(file.read())
            for page, fragment in links:
                with self.subTest(document=document, link=f"{page}#{fragment}"):
                    target = (os.path.normpath(os.path.join(os.path.dirname(document), page))
                              if page else document)
                    self.assertIn(target, documents, f"{document} links to {page}, not a page of the kit")
                    with open(os.path.join(self.top, target), encoding="utf-8") as file:
                        self.assertIn(fragment, anchors(file.read()),
                                      f"{document} links to #{fragment}, which no heading of {target} makes")

    def test_the_rule_identifies_the_program(self):
        self.assertEqual(run([options.yara, "rules/ornek.yar", "ornek.exe"], self.top),
                         (0, "ornek_teaching_sample ornek.exe\n", ""))

    def test_hashes_of_both_archives_check(self):
        directory = os.path.dirname(self.archive)
        zip_name, tarball_name, hashes = (os.path.basename(path) for path in self.release)
        self.assertEqual(run(["sha256sum", "--strict", "-c", hashes], directory),
                         (0, f"{zip_name}: OK\n{tarball_name}: OK\n", ""))

    def test_members_carry_the_source_time_and_fixed_modes(self):
        # In a time zone far from UTC, so that local time would show.
        directory = os.path.join(self.scratch.name, "dated")
        archive = make_release(directory, env={"SOURCE_DATE_EPOCH": str(EPOCH),
                                               "TZ": "America/St_Johns"})[0]
        stamp = time.gmtime(EPOCH)[:6]
        with zipfile.ZipFile(archive) as opened:
            for info in opened.infolist():
                name = info.filename.split("/", 1)[1]
                with self.subTest(name):
                    self.assertEqual(info.date_time, stamp)
                    self.assertEqual((info.create_system, info.external_attr >> 16),
                                     (3, 0o100755 if name == "ornek.exe" else 0o100644))
                    self.assertEqual(info.extra, b"", "no owner, no other time")

    def test_is_made_the_same_later_elsewhere(self):
        # Later, so file times would differ (a zip keeps them to 2 seconds);
        # in another time zone, so a zip's local-time fields would; on another
        # file system, so an order read from the directory would.
        time.sleep(2.1)
        elsewhere = tempfile.mkdtemp(dir="/dev/shm") if os.path.isdir("/dev/shm") else None
        try:
            again = make_release(os.path.join(elsewhere or self.scratch.name, "again"),
                                 env={"TZ": "Asia/Tokyo"})
            self.assertEqual([harness.sha256(path) for path in again],
                             [harness.sha256(path) for path in self.release])
        finally:
            if elsewhere:
                subprocess.run(["rm", "-rf", elsewhere], check=True)


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
