#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The release: the two editions of the kit, what each holds and that what
it says holds (checksums, links, the rule), that the student edition holds
no answer, the source archive and the hashes beside them, and that making it
again, later and elsewhere, gives the same bytes.

    release_archive.py --cpack CPACK --config CPackConfig.cmake --name NAME
                       --teacher-name NAME --source-name NAME --version VERSION
                       --yara YARA --source SOURCE PROGRAM
"""

import glob
import os
import re
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest
import urllib.parse
import zipfile

import harness

# The answers the student edition must not give away are the key sheet's,
# read as grade.py reads them, and those tools/facts.py finds in the
# program: the kit's grader and the analysis it is made from.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, os.pardir, "kit"), os.path.join(HERE, os.pardir, "tools")]
import facts  # noqa: E402
import grade  # noqa: E402

del sys.path[:2]

# The student edition: the program, the lab, its hints and its files, the
# blank answer sheet, the rule.
STUDENT = ["LICENSE", "README.html", "README.md", "README.tr.html", "README.tr.md", "SHA256SUMS",
           "answer-sheet.pdf", "answer-sheet.tr.pdf", "answer-sheet.txt", "docs/hints.html", "docs/hints.md",
           "docs/hints.pdf", "docs/hints.tr.html", "docs/hints.tr.md", "docs/hints.tr.pdf",
           "docs/lab.html", "docs/lab.md", "docs/lab.pdf", "docs/lab.tr.html", "docs/lab.tr.md", "docs/lab.tr.pdf",
           "index.html", "lab/entries-1000.cmd", "lab/entries-1001.cmd", "lab/gate-template.dbg",
           "lab/relay.reg", "lab/virtualalloc.dbg", "ornek.exe", "rules/ornek.yar", "style.css"]
# The teacher edition holds those and the answers, the teacher's text, and
# the scripts that ready a class machine, check the kit and grade a sheet.
TEACHER = sorted(STUDENT + ["TEACHER.html", "TEACHER.md", "TEACHER.pdf", "TEACHER.tr.html", "TEACHER.tr.md",
                            "TEACHER.tr.pdf", "answer-sheet.key.txt", "check.py", "classgrade.py",
                            "docs/analysis.html",
                            "docs/analysis.md", "docs/analysis.pdf", "docs/analysis.tr.html", "docs/analysis.tr.md",
                            "docs/analysis.tr.pdf", "docs/rubric.html", "docs/rubric.md", "docs/rubric.pdf",
                            "docs/rubric.tr.html", "docs/rubric.tr.md", "docs/rubric.tr.pdf", "grade.py",
                            "kitlib.py", "lab/gate.dbg", "lanes.py", "marks.py", "pictures/file-map.svg",
                            "pictures/file-map.tr.svg",
                            "pictures/main-cfg.svg", "pictures/main-cfg.tr.svg", "pictures/path-to-main.svg",
                            "pictures/path-to-main.tr.svg", "setup-class-vm.sh"])
# Run as programs, so mode 0755; every other member is 0644.
PROGRAMS = {"ornek.exe", "check.py", "grade.py", "setup-class-vm.sh"}
# Where a member comes from in the source tree, when not from the same path;
# the READMEs and the teacher's text with the version filled in.
FROM = {"README.md": "kit/README.md", "README.tr.md": "kit/README.tr.md",
        "TEACHER.md": "kit/TEACHER.md", "TEACHER.tr.md": "kit/TEACHER.tr.md",
        "answer-sheet.txt": "kit/answer-sheet.txt",
        "answer-sheet.key.txt": "kit/answer-sheet.key.txt",
        "check.py": "kit/check.py", "classgrade.py": "kit/classgrade.py", "grade.py": "kit/grade.py",
        "kitlib.py": "kit/kitlib.py", "lanes.py": "kit/lanes.py", "marks.py": "kit/marks.py",
        "setup-class-vm.sh": "kit/setup-class-vm.sh", "style.css": "kit/style.css"}
# What the build makes, where it makes it in the build directory: the pages
# for a browser (the student's tree, and the teacher's own pages) and the
# pictures.
BUILT = {name: f"pages/student/{name}" for name in STUDENT if name.endswith(".html")}
BUILT.update({name: f"pages/teacher/{name}" for name in TEACHER
              if name.endswith(".html") and name not in BUILT})
BUILT.update({name: name for name in TEACHER if name.startswith("pictures/")})
# and the PDFs printed from the pages, where the pages are.
BUILT.update({name: f"pdfs/student/{name}" for name in STUDENT if name.endswith(".pdf")})
BUILT.update({name: f"pdfs/teacher/{name}" for name in TEACHER if name.endswith(".pdf") and name not in BUILT})
# The teacher edition's own contents page, in the student's place.
TEACHERS_OWN = {"index.html": "pages/teacher/index.html"}
CONFIGURED = {"README.md", "README.tr.md", "TEACHER.md", "TEACHER.tr.md"}
# The texts of docs/, which write the version as @PROJECT_VERSION@ where
# they name it, for the build to fill in.
VERSIONED = {name for name in TEACHER if name.startswith("docs/") and name.endswith(".md")}
# The folders of the tree whose every file goes out, in one edition or both.
SHIPPED_FOLDERS = ["docs", "kit", "lab", "rules"]
# But for the maintainer's texts, which no edition holds.
MAINTAINERS = "docs/maintaining"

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
        "docs/hints.tr.md", "docs/hints.html", "docs/hints.tr.html", "lab/gate-template.dbg",
        "docs/lab.pdf", "docs/lab.tr.pdf", "docs/hints.pdf", "docs/hints.tr.pdf")},
    # The answer sheet gives each value's points, as an exam paper does, and
    # says that the teacher grades the rest with the rubric.
    # Its PDF form, in each language, does the same.
    **{name: {"the filled gate script", "the rubric", "a score"}
       for name in ("answer-sheet.txt", "answer-sheet.pdf", "answer-sheet.tr.pdf")},
}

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
    parser.add_argument("--source", required=True)
    parser.add_argument("program")


def make_release(directory, env=None):
    """Makes the release in `directory`; returns the paths of the student
    zip, the teacher zip, the source archive, the build information and the
    file of their hashes. Unsigned, also where the build was configured
    with a key: release_trust.py checks a signed release's editions against
    these."""
    completed = subprocess.run(
        [options.cpack, "--config", options.config, "-B", directory, "-D", "CPACK_ORNEK_SIGNING_KEY="],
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


# How the student edition could give an answer away, from the key sheet's
# values and the facts that facts.py finds in the program (the same for the
# reference build; for another build its own, and the reference build's
# answers still). What is looked for, in each text in lower case (and
# WinDbg's ` between hex digits dropped):
#
# - a hash (the SHA-256, the imphash, the patched copy's SHA-256): its hex
#   digits, whole or the first 8 of them, as a text shortens one;
# - an address in the image: its hex digits, with or without 0x and leading
#   zeros, and its distance from the image base after 0x, as winedbg writes
#   ornek+0x277c; a hex digit next to them makes it another number;
# - any other number of 0x100 or more: in hex after 0x, and in decimal;
# - bytes: each byte's two digits in order, apart or together, after \x or
#   0x or not;
# - a register the key accepts: its name, alone (ebx, %ebx, $rbx);
# - a count below 100 (how many callbacks, bytes, sections; the compiler's
#   version): only beside its unit, in figures or in words, English or
#   Turkish ("2 TLS callbacks", "42 bayt", "ten sections", "GCC 12"), since
#   a small number alone is in every text.
#
# What is not looked for: names (of functions, DLLs, the rule) and the other
# words, and yes and no: the lab's questions must name VirtualAlloc or
# KERNEL32.dll to ask about them, and the edition ships the rule whose name
# the key asks. Numbers below 0x100 but for the counts above (0, 4, 8, 0x20
# are in any text). And the numbers by which the kit describes what the
# program does, which a question must state to be asked: more than 1000
# entries (1000, 0x3e8; 1001), one page of 4096 bytes (0x1000); but only
# where the key's line earns no points, since a text that states them
# gives them away (see STATED).
DESCRIBED = {1000, 1001, 0x1000}

# Values of the sheet that the student edition's texts state, in words or
# as the rule's code, on purpose (a question cannot be asked of the program
# without them, the rule is the kit's): (labels, file, statement, what).
# Each must be found in its file, in words as the file has them (its lines
# joined), and each of its lines of the key sheet must earn 0 points: the
# teacher grades such a value by hand. A line of 0 points is one of these.
STATED = [
    (["1.all_files_match"], "README.md", r"\$ sha256sum -c --quiet SHA256SUMS && echo 'every file OK' every file OK",
     "the README's check of every file, with its output"),
    (["2.format", "2.subsystem"], "README.md", r"for 64-bit Windows .*? is a harmless console program",
     "the README: a console program for 64-bit Windows"),
    (["2.machine", "2.format", "2.subsystem"], "rules/ornek.yar",
     r"pe\.machine == pe\.MACHINE_AMD64 and pe\.is_64bit\(\) and pe\.subsystem == pe\.SUBSYSTEM_WINDOWS_CUI",
     "the rule's condition: x86-64, 64-bit, console"),
    (["3.import_dlls", "4.own_imports", "8.c_runtime_dll"], "rules/ornek.yar",
     r'(?:pe\.imports\("KERNEL32\.dll", "\w+"\) and ){4}pe\.imports\("msvcrt\.dll", "printf"\)',
     "the rule's imports: the four calls from KERNEL32.dll, printf from msvcrt.dll"),
    (["4.own_imports", "5.remote_chain_imports", "18.calls_with_1001_entries", "28.calls_with_1_entry_after_patch"],
     "README.md", r"names memory and process calls \(`VirtualAlloc`, `VirtualFree`, `OpenProcess`, `CloseHandle`\),"
     r".*? it makes them only when given more than 1000 command-line entries, its own name included, and then gives"
     r" back at once whatever it got: it takes one page of memory and frees it untouched, and asks for a handle to"
     r" process 0, which Windows never grants",
     "the README: the calls that more than 1000 entries make"),
    (["12.gate_limit", "22.entries_for_branch", "18.calls_with_1_entry", "18.calls_with_1000_entries",
      "18.openprocess_result", "27.calls_seen", "14.virtualalloc_args", "20.rcx", "20.rdx", "20.r8", "20.r9"],
     "README.md", r"more than 1000 command-line entries, its own name included, .*? it takes one page of memory"
     r" .*? a handle to process 0, which Windows never grants",
     "the README: the threshold, the page, the handle never granted"),
    (["5.allocate_protect_pair"], "docs/lab.md", r"`VirtualQuery` and `VirtualProtect`, so every mingw-w64 program"
     r" imports those two", "the lab's glossary: VirtualProtect is in every mingw-w64 program"),
    ([f"7.bytes_{name}" for name in facts.LETTERS], "rules/ornek.yar", r"\$notice = \{ c3 96 72 6e",
     "the rule's bytes of the notice"),
    (["8.compiler"], "docs/lab.md", r"so every mingw-w64 program imports", "the lab's glossary names mingw-w64"),
    (["11.per_entry_calls"], "lab/relay.reg", r"msvcrt\.strlen;msvcrt\.malloc;msvcrt\.memcpy",
     "the lab's relay trace settings trace the three calls"),
    (["12.gate_jump"], "docs/lab.md", r"`{12.gate_jump}` \(jump if ", "the lab's glossary takes the gate's jump"),
    (["19.reads_entry_text"], "README.md", r"the c runtime's start-up code copies the entries",
     "the README: the start-up copies the entries"),
    (["24.rule_name"], "rules/ornek.yar", r"\brule ornek_teaching_sample \{", "the rule itself"),
    (["24.rule_matches", "28.ornek_yar_matches_patch"], "README.md",
     r"a copy patched to behave otherwise keeps the name, fits in the folder and still matches the rule",
     "the README: the program and a patched copy match the rule"),
    (["27.exit_status"], "README.md", r"it prints one line and exits with status 0", "the README: exit status 0"),
    (["29.own_rule_matches_patch"], "docs/lab.md",
     r"write a yara rule that tells the released `ornek\.exe` from your patched copy of 28",
     "the lab's question: the rule must tell them apart"),
]
SMALL = 0x100
UNITS = {
    "6.tls_callback_count": r"(?:tls )?callbacks?\b|callback fonksiyon",
    "15.shadow_space_size": r"bytes?\b|bayt",
    "17.pipe_bytes": r"bytes?\b|bayt",
    "25.pescan_section_count": r"sections?\b|bölüm",
}
NUMBER_WORDS = {
    2: ("two", "iki"), 3: ("three", "üç"), 4: ("four", "dört"), 5: ("five", "beş"), 6: ("six", "altı"),
    7: ("seven", "yedi"), 8: ("eight", "sekiz"), 9: ("nine", "dokuz"), 10: ("ten", "on"),
    11: ("eleven", "on bir"), 12: ("twelve", "on iki"),
}
# What a student's file holds for a reason of its own, not as an answer:
# (the files, the answer, the text around it that makes it so, why).
ALLOWED = [
    (r"SHA256SUMS|README(?:\.tr)?\.(?:md|html)", "1.sha256", lambda f: r"[0-9a-f]{64}  ornek\.exe",
     "ornek.exe's hash as sha256sum prints it, which SHA256SUMS lists and the README's check shows: "
     "question 1 has the student check the file, not find the hash"),
    (r"rules/ornek\.yar", "7.bytes_", lambda f: r"\s+".join(re.escape(byte) for byte in f["notice"]["bytes"].split()),
     "the rule matches the notice, byte by byte (question 24 reads it)"),
    (r"docs/lab(?:\.tr)?\.(?:md|html|pdf)", "12.gate_register",
     lambda f: r"rbx(?:\W|code)+rbp(?:\W|code)+rdi(?:\W|code)+(?:rsi|ve)",
     "the glossary's calling convention lists every register a function must keep"),
]


def spelled(number, address, base):
    """The patterns of a number, as a text would write it."""
    if base <= number < address:
        patterns = [rf"(?<![0-9a-f])0*{number:x}(?![0-9a-f])"]
        if number - base >= SMALL:
            patterns.append(rf"(?<![0-9a-z])0x0*{number - base:x}(?![0-9a-f])")
        return patterns
    return [rf"(?<![0-9a-z])0x0*{number:x}(?![0-9a-f])", rf"(?<![\w.,]){number}(?![\w]|[.,]\d)"]


def answer_values(key_path, found):
    """{label: (kind, {value})}: each value the key sheet at `key_path`
    accepts, and each that the facts `found` give for its line, as grade.py
    reads them; and the steps on the way to them that the key's answers
    give, which a hint must not give either."""
    values = {}
    made = facts.answers(found)
    for entry in grade.read_key(key_path):
        accepted = set(entry.accepted)
        if made.get(entry.label) is not None:
            accepted |= {grade.KINDS[entry.kind](part.strip())
                         for part in facts.write_value(entry.kind, made[entry.label]).split("|")}
        values[entry.label] = (entry.kind, accepted)
        PAID[entry.label] = entry.points
    startup, tls = found["startup"], found["tls"]
    values["the start-up's initialiser, __getmainargs' stub and call, _initterm's call, exit's"] = ("hexset", {
        startup["initialiser"], startup["getmainargs"]["stub"], startup["getmainargs"]["call"],
        startup["initterm"]["call"], startup["exit"]["call"], startup["exit"]["stub"]})
    values["the calls once per entry and their stubs"] = ("hexset", {
        address for call in startup["per_entry"]["calls"] for address in (call["address"], call["stub"])})
    values["the TLS callback list"] = ("hexset", {tls["callback_list"]} if tls else set())
    values["main's calls"] = ("hexset", {call["address"] for call in found["main"]["calls"]})
    values["the patched copy's SHA-256"] = ("hash", {found["behaviour"]["patched_sha256"]})
    return values


# {label: points} of the key sheet's lines, as answer_values read them.
PAID = {}


def leak_patterns(key_path, program):
    """The facts of `program`, and {(label, value as written): [pattern]}
    for each answer of the key sheet at `key_path` and of those facts."""
    found = facts.gather(program)
    base = found["header"]["image_base"]
    end = base + found["header"]["size_of_image"]
    patterns = {}
    for label, (kind, accepted) in answer_values(key_path, found).items():
        for value in accepted:
            if kind in ("names", "yesno"):
                continue
            if kind == "hash":
                patterns[(label, value)] = [rf"(?<![0-9a-f]){value[:8]}"]
            elif kind == "bytes":
                patterns[(label, value.hex(" "))] = [r"(?<![0-9a-z\\])" + r"[\s:,]*".join(
                    rf"(?:\\x|0x)?{byte:02x}" for byte in value) + r"(?![0-9a-f])"]
            elif kind == "word":
                if value in facts.FULL:
                    patterns[(label, value)] = [rf"(?<!\w){value}(?!\w)"]
            else:
                for number in sorted(value) if isinstance(value, (tuple, frozenset, set)) else (value,):
                    if number in DESCRIBED and not PAID.get(label):
                        continue
                    figures = "|".join([str(number), *NUMBER_WORDS.get(number, ())])
                    if label == "8.compiler_version":
                        patterns[(label, str(number))] = [rf"\b(?:gcc|g\+\+)[ -]?(?:\(gnu\) )?{number}\b"
                                                          rf"|\b{number}-win32\b"]
                    elif label in UNITS:
                        patterns[(label, str(number))] = [
                            rf"(?<![\w.,])(?:{figures})[ -](?:\w+ )?(?:{UNITS[label]})"]
                    elif number >= SMALL:
                        patterns[(label, facts.written(number))] = spelled(number, end, base)
    return found, patterns


def leaks(files, texts, found, patterns):
    """["file:line: label value (the text)"] for each answer that `texts`
    ({file: text}) give away, but where ALLOWED lets a file hold it."""
    given = []
    for name in files:
        text = re.sub(r"(?<=[0-9a-f])`(?=[0-9a-f])", "", texts[name].lower())
        allowed = [(label, match.span()) for where, label, context, _ in ALLOWED if re.fullmatch(where, name)
                   for match in re.finditer(context(found), text)]
        for (label, value), expressions in patterns.items():
            for expression in expressions:
                for match in re.finditer(expression, text):
                    if any(label.startswith(what) and start <= match.start() and match.end() <= end
                           for what, (start, end) in allowed):
                        continue
                    line = text.count("\n", 0, match.start()) + 1
                    given.append(f"{name}:{line}: {label} {value} ({match.group(0).strip()!r})")
    return sorted(set(given), key=lambda entry: (entry.split(":")[0], int(entry.split(":")[1]), entry))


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
        # A PDF's text is what a reader of it sees, as poppler's pdftotext
        # reads it, less the number of each sheet ("3 / 11") in its margin.
        if member.endswith(".pdf"):
            text = subprocess.run(["pdftotext", "-enc", "UTF-8", self.path(member), "-"], check=True,
                                  capture_output=True).stdout.decode("utf-8")
            return re.sub(r"(?m)^\s*\d+\s*/\s*\d+\s*$", "", text)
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
        in_tree = {name for folder in SHIPPED_FOLDERS for name in sources(f"{folder}/**")
                   if not name.startswith(MAINTAINERS + "/")}
        self.assertEqual(sorted(in_tree - shipped), [])

    def test_no_edition_holds_the_maintainers_texts(self):
        texts = sources(f"{MAINTAINERS}/*.md")
        self.assertNotEqual(texts, [])
        for edition, _ in self.editions:
            with self.subTest(edition.name):
                self.assertEqual([name for name in edition.files if name.startswith(MAINTAINERS)
                                  or os.path.basename(name) in {os.path.basename(text) for text in texts}], [])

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
                    if edition is self.teacher and name in TEACHERS_OWN:
                        self.assertEqual(made, harness.read(os.path.join(options.build, TEACHERS_OWN[name])))
                        continue
                    if name in BUILT:
                        self.assertEqual(made, harness.read(os.path.join(options.build, BUILT[name])))
                        continue
                    written = harness.read(os.path.join(options.source, FROM.get(name, name)))
                    if name in CONFIGURED:
                        self.assertIn(b"@PROJECT_VERSION@", written)
                    if name in CONFIGURED or name in VERSIONED:
                        written = written.replace(b"@PROJECT_VERSION@", options.version.encode())
                    self.assertEqual(made, written)

    def test_the_teacher_edition_holds_the_student_edition_as_it_is(self):
        for name in self.student.files:
            if name != "SHA256SUMS" and name not in TEACHERS_OWN:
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
        found, patterns = leak_patterns(os.path.join(options.source, "kit", "answer-sheet.key.txt"), options.program)
        texts, binary = {}, []
        for name in self.student.files:
            try:
                texts[name] = self.student.text(name)
            except UnicodeDecodeError:
                binary.append(name)
        self.assertEqual(binary, ["ornek.exe"], "every other file should be searched as text")
        # The hints above all, which a student reads while answering.
        self.assertLessEqual({"docs/hints.md", "docs/hints.tr.md", "docs/lab.md", "docs/lab.tr.md",
                              "answer-sheet.txt"}, texts.keys())
        given = leaks(sorted(texts), texts, found, patterns)
        if given:
            self.fail("the student edition gives these answers away:\n" + "\n".join(given))

    def test_a_value_the_student_texts_state_earns_no_points(self):
        # Each statement is in its file, and the lines whose values it gives
        # earn nothing; and each line of 0 points is one that a text states.
        key = {entry.label: entry.points for entry in
               grade.read_key(os.path.join(options.source, "kit", "answer-sheet.key.txt"))}
        stated = set()
        # A statement may name a value of the key sheet, {label}: its first
        # form there, as the exe has it.
        values = {line.label: line.value.split("|")[0].strip()
                  for line in harness.check.kitlib.read_sheet(harness.read(os.path.join(
                      options.source, "kit", "answer-sheet.key.txt")).decode("utf-8"))}
        for labels, name, statement, what in STATED:
            statement = re.sub(r"\{(\d+\.\w+)\}", lambda match: re.escape(values[match[1]]), statement)
            with self.subTest(what):
                text = " ".join(self.student.text(name).split())
                self.assertRegex(text, re.compile(statement, re.IGNORECASE), f"{name} no longer says it ({what})")
                for label in labels:
                    self.assertIn(label, key)
                    self.assertEqual(key[label], 0, f"{label} earns {key[label]} points, and {name} gives it: {what}")
                stated.update(labels)
        self.assertEqual(sorted(label for label, points in key.items() if points == 0), sorted(stated),
                         "a line of 0 points whose value no text states, or the other way round")

    def test_a_described_number_is_an_answer_where_it_earns_points(self):
        # 1000 in a line that earns points is looked for, as any number is.
        key = os.path.join(self.scratch.name, "paid.txt")
        with open(os.path.join(options.source, "kit", "answer-sheet.key.txt"), encoding="utf-8") as file:
            text = file.read()
        paid = re.sub(r"^# \[decimal, 0 points\](.*\n(?:#.*\n)*12\.gate_limit = )", r"# [decimal, 1 point]\1", text,
                      flags=re.MULTILINE)
        self.assertNotEqual(paid, text)
        with open(key, "w", encoding="utf-8") as file:
            file.write(paid)
        hint = {"docs/hints.md": "Hint: more than 1000 entries.\n"}
        self.assertEqual(leaks(["docs/hints.md"], hint, *leak_patterns(os.path.join(options.source, "kit",
                                                                                  "answer-sheet.key.txt"),
                                                                     options.program)), [])
        self.assertIn("12.gate_limit", " ".join(leaks(["docs/hints.md"], hint, *leak_patterns(key, options.program))))

    def test_the_answer_check_finds_each_spelling(self):
        # Each answer the way a text would write it, in a file of the
        # student's; and what is not that answer.
        found, patterns = leak_patterns(os.path.join(options.source, "kit", "answer-sheet.key.txt"), options.program)
        key = {entry.label: entry for entry in grade.read_key(os.path.join(options.source, "kit", "answer-sheet.key.txt"))}
        gate = min(key["12.gate_address"].accepted)
        base = found["header"]["image_base"]
        [jump_bytes] = key["28.jump_original_bytes"].accepted
        [offset] = key["28.jump_file_offset"].accepted
        callbacks = sorted(next(iter(key["6.tls_callbacks"].accepted)))
        [imphash] = key["26.imphash"].accepted
        spellings = {
            "12.gate_address": [f"0x{gate:x}", f"{gate:X}", f"{gate:016x}", f"{gate >> 32:08x}`{gate & 0xFFFFFFFF:08x}",
                                f"ornek+0x{gate - base:x}", f"ornek.exe+0x{gate - base:X}"],
            "6.tls_callbacks": [f"at 0x{callbacks[0]:x} and", f"proc={callbacks[1]:016X},"],
            "28.jump_original_bytes": [jump_bytes.hex(" "), jump_bytes.hex(), jump_bytes.hex(":").upper(),
                                       "".join(f"\\x{byte:02x}" for byte in jump_bytes),
                                       " ".join(f"0x{byte:02x}" for byte in jump_bytes)],
            "28.jump_file_offset": [f"seek={offset}", f"offset 0x{offset:x}"],
            "12.gate_register": ["in `ebx`", "%rbx,", "print $rbx"],
            "26.imphash": [imphash, imphash[:8] + "…"],
            "6.tls_callback_count": ["2 TLS callbacks", "two callbacks", "iki callback fonksiyonu"],
            "17.pipe_bytes": ["42 bytes reach", "42 bayt"],
            "25.pescan_section_count": ["ten sections", "10 bölüm"],
            "8.compiler_version": ["GCC 12", "gcc (GNU) 12", "12-win32"],
        }
        others = [f"0x{gate:x}0", f"1{gate:x}", f"0x{gate + 1:x}", jump_bytes.hex() + "00", "42 entries",
                  "a 32-bit half", "2 bytes", "rbxx", f"seek={offset}0", "gcc 121", imphash[:7]]
        for label, texts in spellings.items():
            for text in texts:
                with self.subTest(label=label, text=text):
                    given = leaks(["docs/hints.md"], {"docs/hints.md": f"Hint: {text} there.\n"}, found, patterns)
                    self.assertIn(label, {entry.split()[1] for entry in given}, given)
        for text in others:
            with self.subTest(other=text):
                given = leaks(["docs/hints.md"], {"docs/hints.md": f"Hint: {text} there.\n"}, found, patterns)
                self.assertEqual(given, [])
        # What a file holds for a reason of its own stays allowed there
        # only: the rule's bytes of the notice, in a hint, are an answer.
        rule = self.student.text("rules/ornek.yar")
        self.assertEqual(leaks(["rules/ornek.yar"], {"rules/ornek.yar": rule}, found, patterns), [])
        self.assertNotEqual(leaks(["docs/hints.md"], {"docs/hints.md": rule}, found, patterns), [])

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
