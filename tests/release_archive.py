#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The release: the two editions of the kit, what each holds and that what
it says holds (checksums, links, the rule), that the student edition holds
no answer, the source archive and the hashes beside them, and that making it
again, later and elsewhere, gives the same bytes.

    release_archive.py --cpack CPACK --config CPackConfig.cmake --name NAME
                       --teacher-name NAME --source-name NAME --version VERSION
                       --yara YARA --objdump OBJDUMP --source SOURCE PROGRAM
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

import pefile

import harness

# The student edition: the program, the lab, its hints and its files, the
# blank answer sheet, the rule.
STUDENT = ["LICENSE", "README.html", "README.md", "README.tr.html", "README.tr.md", "SHA256SUMS",
           "answer-sheet.txt", "docs/hints.html", "docs/hints.md", "docs/hints.tr.html", "docs/hints.tr.md",
           "docs/lab.html", "docs/lab.md", "docs/lab.tr.html", "docs/lab.tr.md",
           "index.html", "lab/entries.cmd", "lab/gate-template.dbg", "lab/virtualalloc.dbg",
           "ornek.exe", "rules/ornek.yar", "style.css"]
# The teacher edition holds those and the answers, the teacher's text, and
# the scripts that ready a class machine, check the kit and grade a sheet.
TEACHER = sorted(STUDENT + ["TEACHER.html", "TEACHER.md", "TEACHER.tr.html", "TEACHER.tr.md",
                            "answer-sheet.key.txt", "check.py", "docs/analysis.html", "docs/analysis.md",
                            "docs/analysis.tr.html", "docs/analysis.tr.md", "docs/rubric.html",
                            "docs/rubric.md", "docs/rubric.tr.html", "docs/rubric.tr.md", "grade.py",
                            "lab/gate.dbg", "pictures/file-map.svg", "pictures/file-map.tr.svg",
                            "pictures/main-cfg.svg", "pictures/main-cfg.tr.svg", "pictures/path-to-main.svg",
                            "pictures/path-to-main.tr.svg", "setup-class-vm.sh", "teacher.html"])
# Run as programs, so mode 0755; every other member is 0644.
PROGRAMS = {"ornek.exe", "check.py", "grade.py", "setup-class-vm.sh"}
# Where a member comes from in the source tree, when not from the same path;
# the READMEs and the teacher's text with the version filled in.
FROM = {"README.md": "kit/README.md", "README.tr.md": "kit/README.tr.md",
        "TEACHER.md": "kit/TEACHER.md", "TEACHER.tr.md": "kit/TEACHER.tr.md",
        "answer-sheet.txt": "kit/answer-sheet.txt",
        "answer-sheet.key.txt": "kit/answer-sheet.key.txt",
        "check.py": "kit/check.py", "grade.py": "kit/grade.py",
        "setup-class-vm.sh": "kit/setup-class-vm.sh", "style.css": "kit/style.css"}
# What the build makes, where it makes it in the build directory: the pages
# for a browser (the student's tree, and the teacher's own pages) and the
# pictures.
BUILT = {name: f"pages/student/{name}" for name in STUDENT if name.endswith(".html")}
BUILT.update({name: f"pages/teacher/{name}" for name in TEACHER
              if name.endswith(".html") and name not in BUILT})
BUILT.update({name: name for name in TEACHER if name.startswith("pictures/")})
CONFIGURED = {"README.md", "README.tr.md", "TEACHER.md", "TEACHER.tr.md"}
# The folders of the tree whose every file goes out, in one edition or both.
SHIPPED_FOLDERS = ["docs", "kit", "lab", "rules"]

# What is the teacher's alone, which no file of the student edition names,
# in English or in Turkish (case aside): the teacher edition, its texts and
# pages, the keys, its scripts, the grading and the pictures.
TEACHER_WORDS = {
    "the teacher edition": r"\bteacher(?:['’]s)? edition|-teacher\b|öğretmen sürüm",
    "the teacher's text or contents page": r"\bteacher(?:\.tr)?\.(?:md|html)\b",
    "a key's file": r"\banalysis(?:\.tr)?\.(?:md|html)\b|\banswer-sheet\.key\b",
    "the filled gate script": r"(?<![\w-])gate\.dbg\b",
    "a teacher's script": r"\b(?:check|grade)\.py\b|\bsetup-class-vm\b",
    "the rubric": r"\brubric|değerlendirme ölçe",
    "a score": r"\bscor(?:e|es|ed|ing)\b|\bgrad(?:e|es|ed|er|ing)\b|\b\d+ points?\b|\bfull marks\b"
               r"|\b\d+ ?/ ?\d+\b|\bpuan",
    "the pictures": r"\bpictures/",
}
# Where a student's file names one of them for a reason of its own.
TEACHER_WORDS_ALLOWED = {
    # Question 21 has the student save a gate.dbg of their own, which the lab,
    # its hints, the template and the answer sheet name.
    **{name: {"the filled gate script"} for name in
       ("docs/lab.md", "docs/lab.tr.md", "docs/lab.html", "docs/lab.tr.html", "docs/hints.md",
        "docs/hints.tr.md", "docs/hints.html", "docs/hints.tr.html", "lab/gate-template.dbg")},
    # The answer sheet gives each value's points, as an exam paper does, and
    # says that the teacher grades the rest with the rubric.
    "answer-sheet.txt": {"the filled gate script", "the rubric", "a score"},
}

# The four calls behind the gate, whose slots in the import address table
# are an answer.
CALLS = ["VirtualAlloc", "VirtualFree", "OpenProcess", "CloseHandle"]

# A time for the members, even because a zip keeps seconds in pairs.
EPOCH = 1234567890  # 2009-02-13 23:31:30 UTC

FENCED = re.compile(r"^ {0,3}(```|~~~).*?^ {0,3}\1", re.MULTILINE | re.DOTALL)
CODE_SPAN = re.compile(r"(`+).*?\1", re.DOTALL)
INLINE_LINK = re.compile(r"!?\[[^\]]*\]\(\s*(<[^>]*>|[^)\s]*)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)", re.MULTILINE)


def command_line(parser):
    parser.add_argument("--build", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--teacher-name", required=True)
    parser.add_argument("--source-name", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--yara", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("program")


def make_release(directory, env=None):
    """Makes the release in `directory`; returns the paths of the student
    zip, the teacher zip, the source archive, the build information and the
    file of their hashes."""
    completed = subprocess.run(
        [options.cpack, "--config", options.config, "-B", directory],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        env=dict(os.environ, **(env or {})), timeout=harness.RUN_TIMEOUT)
    if completed.returncode != 0:
        raise AssertionError(completed.stdout.decode(errors="replace"))
    return [os.path.join(directory, name) for name in
            (f"{options.name}.zip", f"{options.teacher_name}.zip",
             f"{options.source_name}.tar.gz", f"{options.source_name}.buildinfo.json",
             f"{options.source_name}.sha256")]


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


def answers(program):
    """{what: how a text would write it} for each value of `program` that
    the lab asks a student to find: the gate (where main compares the entry
    count with 1000), main's start and end as its .pdata entry gives them,
    the slots in the import address table of the four calls, each as an
    address and, after 0x, as an RVA; and the imphash."""
    image = pefile.PE(program)
    base = image.OPTIONAL_HEADER.ImageBase
    listing = subprocess.run([options.objdump, "-d", "-M", "intel", "--no-show-raw-insn", program],
                             check=True, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=harness.RUN_TIMEOUT).stdout
    # GCC's build compares with 1000 (cmp ebx,0x3e8, then jg), clang's
    # with 1001 (cmp esi,0x3e9, then jl).
    gates = re.findall(r"^ *([0-9a-f]+):\s+cmp\s+(?:e[a-z]{2}|r\d+d),0x3e[89]$", listing, re.MULTILINE)
    if len(gates) != 1:
        raise AssertionError(f"{program} should compare a register with 1000 or 1001 once, "
                             f"at the gate, not at {gates}")
    gate = int(gates[0], 16)
    covering = [entry.struct for entry in getattr(image, "DIRECTORY_ENTRY_EXCEPTION", [])
                if entry.struct.BeginAddress <= gate - base < entry.struct.EndAddress]
    if len(covering) != 1:
        raise AssertionError(f"{program} should have one .pdata entry for main, around {gate:#x}")
    addresses = {"the gate": gate,
                 "main's start": base + covering[0].BeginAddress,
                 "main's end": base + covering[0].EndAddress}
    for entry in image.DIRECTORY_ENTRY_IMPORT:
        if entry.dll.decode().lower() == "kernel32.dll":
            for symbol in entry.imports:
                if symbol.name and symbol.name.decode() in CALLS:
                    addresses[f"the import slot of {symbol.name.decode()}"] = symbol.address
    if len(addresses) != 3 + len(CALLS):
        raise AssertionError(f"{program} should import {', '.join(CALLS)} from KERNEL32.dll")
    found = {}
    for what, address in addresses.items():
        # As any tool prints it: with or without 0x, in either case, with
        # leading zeros, or with WinDbg's ` in the middle, all of which
        # hold these digits once the text is in lower case without the `.
        found[what] = re.compile(re.escape(f"{address:x}"))
        found[f"{what}, as an RVA"] = re.compile(rf"0x0*{address - base:x}(?![0-9a-f])")
    found["the imphash"] = re.compile(re.escape(image.get_imphash().lower()))
    return found


class Edition:
    """One edition's zip, unpacked into a folder of its own."""

    def __init__(self, archive, name, into):
        self.archive, self.name = archive, name
        with zipfile.ZipFile(archive) as opened:
            self.members = opened.namelist()
            opened.extractall(into)
        self.top = os.path.join(into, name)
        self.files = sorted(os.path.relpath(os.path.join(parent, file), self.top)
                            for parent, _, files in os.walk(self.top) for file in files)

    def path(self, member):
        return os.path.join(self.top, member)

    def text(self, member):
        with open(self.path(member), encoding="utf-8") as file:
            return file.read()


class ReleaseArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.release = make_release(os.path.join(cls.scratch.name, "first"))
        cls.student, cls.teacher = (
            Edition(archive, name, os.path.join(cls.scratch.name, kind))
            for archive, name, kind in zip(cls.release, (options.name, options.teacher_name),
                                           ("student", "teacher")))
        cls.editions = [(cls.student, STUDENT), (cls.teacher, TEACHER)]

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_each_edition_unpacks_into_its_own_folder(self):
        self.assertNotEqual(options.name, options.teacher_name)
        for edition, _ in self.editions:
            with self.subTest(edition.name):
                outside = [member for member in edition.members
                           if not member.startswith(f"{edition.name}/")]
                self.assertEqual(outside, [])

    def test_each_edition_holds_its_files(self):
        for edition, expected in self.editions:
            with self.subTest(edition.name):
                self.assertEqual(edition.members, [f"{edition.name}/{name}" for name in expected])

    def test_every_file_of_the_kits_folders_goes_into_an_edition(self):
        shipped = {FROM.get(name, name) for name in TEACHER if name not in BUILT}
        in_tree = {name for folder in SHIPPED_FOLDERS for name in sources(f"{folder}/**")}
        self.assertEqual(sorted(in_tree - shipped), [])

    def test_holds_the_files_as_built_and_as_written(self):
        for edition, _ in self.editions:
            for name in edition.files:
                if name == "SHA256SUMS":
                    continue
                with self.subTest(edition=edition.name, file=name):
                    made = harness.read(edition.path(name))
                    if name == "ornek.exe":
                        self.assertEqual(made, harness.read(options.program))
                        continue
                    if name in BUILT:
                        self.assertEqual(made, harness.read(os.path.join(options.build, BUILT[name])))
                        continue
                    written = harness.read(os.path.join(options.source, FROM.get(name, name)))
                    if name in CONFIGURED:
                        self.assertIn(b"@PROJECT_VERSION@", written)
                        written = written.replace(b"@PROJECT_VERSION@", options.version.encode())
                    self.assertEqual(made, written)

    def test_the_teacher_edition_holds_the_student_edition_as_it_is(self):
        for name in self.student.files:
            if name != "SHA256SUMS":
                with self.subTest(name):
                    self.assertTrue(os.path.isfile(self.teacher.path(name)))
                    self.assertEqual(harness.read(self.teacher.path(name)),
                                     harness.read(self.student.path(name)))

    def test_checksums_cover_every_other_file_and_check(self):
        for edition, _ in self.editions:
            with self.subTest(edition.name):
                lines = edition.text("SHA256SUMS").splitlines()
                listed = [line.split("  ", 1)[1] for line in lines]
                others = [name for name in edition.files if name != "SHA256SUMS"]
                self.assertEqual(listed, others,
                                 "SHA256SUMS should name every other file, in sorted order")
                self.assertEqual(run(["sha256sum", "--strict", "-c", "SHA256SUMS"], edition.top),
                                 (0, "".join(f"{name}: OK\n" for name in others), ""))

    def test_every_relative_link_leads_to_a_file_of_the_same_edition(self):
        for edition, _ in self.editions:
            documents = [name for name in edition.files if name.endswith(".md")]
            self.assertIn("README.md", documents)
            top = os.path.realpath(edition.top)
            for document in documents:
                for link in relative_links(edition.text(document)):
                    with self.subTest(edition=edition.name, document=document, link=link):
                        target = os.path.realpath(os.path.join(top, os.path.dirname(document), link))
                        self.assertTrue(target.startswith(top + os.sep) and os.path.exists(target),
                                        f"{document} links to {link}, which is not in {edition.name}")

    def test_every_link_to_a_place_in_a_page_finds_a_heading_there(self):
        for edition, _ in self.editions:
            documents = [name for name in edition.files if name.endswith(".md")]
            for document in documents:
                for page, fragment in fragments(edition.text(document)):
                    with self.subTest(edition=edition.name, document=document,
                                      link=f"{page}#{fragment}"):
                        target = (os.path.normpath(os.path.join(os.path.dirname(document), page))
                                  if page else document)
                        self.assertIn(target, documents,
                                      f"{document} links to {page}, not a page of {edition.name}")
                        self.assertIn(fragment, anchors(edition.text(target)),
                                      f"{document} links to #{fragment}, which no heading of {target} makes")

    def test_the_student_edition_gives_no_answer_away(self):
        values = answers(options.program)
        binary = []
        for name in self.student.files:
            try:
                text = self.student.text(name)
            except UnicodeDecodeError:
                binary.append(name)
                continue
            text = re.sub(r"(?<=[0-9a-f])`(?=[0-9a-f])", "", text.lower())
            for what, pattern in values.items():
                with self.subTest(file=name, value=what):
                    self.assertEqual(pattern.findall(text), [], f"{name} gives {what} away")
        self.assertEqual(binary, ["ornek.exe"], "every other file should be searched as text")

    def test_the_student_edition_holds_nothing_for_the_teacher(self):
        for name in self.student.files:
            if name == "ornek.exe":
                continue
            text = self.student.text(name)
            for what, pattern in TEACHER_WORDS.items():
                if what in TEACHER_WORDS_ALLOWED.get(name, ()):
                    continue
                with self.subTest(file=name, word=what):
                    found = [match[0] for match in re.finditer(pattern, text, re.IGNORECASE)]
                    self.assertEqual(found, [], f"{name} names {what}, which is the teacher's")

    def test_the_teachers_text_names_what_the_student_edition_must_not(self):
        # So that each of the words above is one that a text really uses.
        text = self.teacher.text("TEACHER.md") + self.teacher.text("TEACHER.tr.md")
        for what, pattern in TEACHER_WORDS.items():
            with self.subTest(what):
                self.assertRegex(text.lower(), pattern)

    def test_the_rule_identifies_the_program(self):
        for edition, _ in self.editions:
            with self.subTest(edition.name):
                self.assertEqual(run([options.yara, "rules/ornek.yar", "ornek.exe"], edition.top),
                                 (0, "ornek_teaching_sample ornek.exe\n", ""))

    def test_hashes_of_the_archives_and_build_information_check(self):
        directory = os.path.dirname(self.release[0])
        *archives, hashes = (os.path.basename(path) for path in self.release)
        self.assertEqual(run(["sha256sum", "--strict", "-c", hashes], directory),
                         (0, "".join(f"{name}: OK\n" for name in archives), ""))

    def test_members_carry_the_source_time_and_fixed_modes(self):
        # In a time zone far from UTC, so that local time would show.
        directory = os.path.join(self.scratch.name, "dated")
        archives = make_release(directory, env={"SOURCE_DATE_EPOCH": str(EPOCH),
                                                "TZ": "America/St_Johns"})[:2]
        stamp = time.gmtime(EPOCH)[:6]
        for archive in archives:
            with zipfile.ZipFile(archive) as opened:
                for info in opened.infolist():
                    name = info.filename.split("/", 1)[1]
                    with self.subTest(archive=os.path.basename(archive), member=name):
                        self.assertEqual(info.date_time, stamp)
                        self.assertEqual((info.create_system, oct(info.external_attr >> 16)),
                                         (3, oct(0o100755 if name in PROGRAMS else 0o100644)))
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
