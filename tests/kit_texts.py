#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the kit's texts say without running anything, held to its sources:
each key answers its lab's questions in order; each question of a lab links
to its own hint, which the lab does not hold; the questions' times add up to
their parts', and the plans' rows to theirs, and the rubrics grade those
plans; a copy of a lab file in a text is that file; every version a text
names is the project's; every address of the program that a key's prose or
its notes for Ghidra and x64dbg name, as an address or as an offset in the
module, is one that a command of the key prints; and the lab's package line
names the package of every program that a text's commands call.

    kit_texts.py --source SOURCE --version VERSION --program ornek.exe
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import unittest

import harness

FENCED = re.compile(r"^ {0,3}(```|~~~)[^\n]*\n(.*?)^ {0,3}\1[ \t]*$", re.MULTILINE | re.DOTALL)
QUESTION = re.compile(r"^ {0,3}(\d+)\. ", re.MULTILINE)
ANSWER = re.compile(r"^### (\d+)\. ", re.MULTILINE)
VERSION = re.compile(r"\bornek-(\d+(?:\.\d+)*)")
HEX = re.compile(r"(?<![0-9A-Za-z_])(?:0x)?([0-9a-fA-F]{5,16})(?![0-9A-Za-z_])")
# An address as Ghidra names what it finds there.
GHIDRAS = re.compile(r"\b(?:FUN|LAB|DAT)_([0-9a-fA-F]{8,16})\b")
# An offset in the module: as winedbg prints it (ornek+0x277c), as the keys
# write it for Windows (ornek.exe+0x277c), and as x64dbg takes it
# (mod.main()+277C, hexadecimal without 0x).
OFFSET = re.compile(r"\bornek(?:\.exe)?\+0x([0-9a-fA-F]+)|\bmod\.main\(\)\+([0-9a-fA-F]+)\b")
DEBIANS_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
PACKAGE_LINE = re.compile(r"^sudo apt-get install (.+)$", re.MULTILINE)

PAIRS = [("English", "docs/lab.md", "docs/analysis.md"), ("Turkish", "docs/lab.tr.md", "docs/analysis.tr.md")]
# Each lab's hints, out of line, and how a hint's heading names its question.
HINTS = [("docs/lab.md", "docs/hints.md", "Question"), ("docs/lab.tr.md", "docs/hints.tr.md", "Soru")]
LINK = re.compile(r"\]\(([^)\s]+)\)")
# A question's time, on the line of its hint's link; a part's time in the
# table of parts; a row of a plan: "| 0:00–1:05 | set-up; 1, 2, 3, 4 |".
TIME = re.compile(r"^ +(\d+) (?:minutes|dakika)\. \[", re.MULTILINE)
PART = re.compile(r"^\| [^|]+\| +(?:(\d+)–(\d+))? +\| +(?:(\d+) (?:hours?|saat))? ?(?:(\d+) ?(?:minutes|dakika|dk)?)? +\|$",
                  re.MULTILINE)
PLAN_ROW = re.compile(r"^\| (\d+):(\d\d)–(\d+):(\d\d) +\| +([^|]*?) +\|$", re.MULTILINE)
SET_UP = ("set-up", "kurulum")
KEYS = [key for _, _, key in PAIRS]
# Where a word starts a command, and the words of the shell itself.
STARTS = {"|", "||", "&&", ";", "(", "$(", "`", "then", "do", "else", "!", "time"}
SHELLS_OWN = {"export", "cd", "echo", "printf", "test", "[", "true", "false", "for", "in", "done",
              "if", "fi", "while", "read", "set", "unset", "exit", "type", "command", ")", "{", "}"}


def command_line(parser):
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--program", required=True)


def read_text(name):
    with open(os.path.join(options.source, name), encoding="utf-8") as file:
        return file.read()


def texts():
    """The kit's texts, as the tree holds them."""
    names = sorted(f"docs/{name}" for name in os.listdir(os.path.join(options.source, "docs"))
                   if name.endswith(".md"))
    return names + sorted(f"kit/{name}" for name in os.listdir(os.path.join(options.source, "kit"))
                          if name.endswith(".md"))


def load_checker():
    sys.path.insert(0, os.path.join(options.source, "kit"))
    try:
        import check
    finally:
        sys.path.pop(0)
    return check


def programs(command):
    """The programs that a shell command calls by name."""
    # Arithmetic, $(( … )), calls nothing.
    command = re.sub(r"\$\(\(.*?\)\)", "0", command.replace("\\\n", " "), flags=re.DOTALL)
    lexer = shlex.shlex(command.replace("$(", " $( "), posix=True,
                        punctuation_chars=";&|()`")
    lexer.wordchars += "$-./=+:*,@%[]{}~"
    found, starting = [], True
    for word in lexer:
        if starting and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=.*", word):
            continue  # a variable set for the command
        if starting and word not in STARTS:
            if word not in SHELLS_OWN:
                found.append(word)
            starting = False
        if word in STARTS or word == "$":
            starting = True
    return found


def package_of(program):
    """The Debian package that holds `program`, as dpkg says, and whether
    every Debian system has it (essential, or of required priority), so
    that no install line needs it."""
    # As a Debian system has it: the programs of its packages, not a
    # user's own (pyenv's python3, say).
    path = shutil.which(program, path=DEBIANS_PATH)
    if not path:
        return None, False
    candidates = {path, os.path.realpath(path)}
    candidates |= {c.replace("/usr/bin/", "/bin/") for c in candidates}
    for candidate in sorted(candidates):
        found = subprocess.run(["dpkg", "-S", candidate], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if found.returncode == 0:
            package = found.stdout.decode().split(":", 1)[0].split(",")[0].strip()
            fields = subprocess.run(["dpkg-query", "-W", "-f", "${Essential} ${Priority}", package],
                                    stdout=subprocess.PIPE).stdout.decode().split()
            return package, fields[:1] == ["yes"] or "required" in fields
    return None, False


class Texts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.check = load_checker()

    def test_each_key_answers_its_labs_questions_in_order(self):
        counts = {}
        for language, lab, key in PAIRS:
            with self.subTest(language):
                questions = [int(n) for n in QUESTION.findall(FENCED.sub("", read_text(lab)))]
                answers = [int(n) for n in ANSWER.findall(FENCED.sub("", read_text(key)))]
                self.assertGreater(len(questions), 0, f"{lab} has no numbered questions")
                self.assertEqual(questions, list(range(1, len(questions) + 1)),
                                 f"{lab} should number its questions 1 to {len(questions)}")
                self.assertEqual(answers, questions,
                                 f"{key} should have a '### N. ' heading for each question of {lab}")
                counts[language] = len(questions)
        self.assertEqual(len(set(counts.values())), 1, f"the labs ask different numbers: {counts}")

    def test_each_question_links_to_its_hint_out_of_line(self):
        # A reader of the text in a terminal sees a hint only by going to it.
        for lab, hints, word in HINTS:
            with self.subTest(lab):
                text = FENCED.sub("", read_text(lab))
                self.assertNotIn("<details", text, f"{lab} holds a hint in line")
                starts = [match.start() for match in QUESTION.finditer(text)]
                after = text.find("\n## ", starts[-1])
                ends = starts[1:] + [after if after >= 0 else len(text)]
                name = os.path.basename(hints)
                for number, (start, end) in enumerate(zip(starts, ends), 1):
                    links = [link for link in LINK.findall(text[start:end]) if link.startswith(name)]
                    self.assertEqual(links, [f"{name}#{word.lower()}-{number}"], f"question {number} of {lab}")
                headings = re.findall(r"^## (.*)$", FENCED.sub("", read_text(hints)), re.MULTILINE)
                self.assertEqual(headings, [f"{word} {number}" for number in range(1, len(starts) + 1)],
                                 f"{hints} should give one hint per question of {lab}, in order")

    def test_the_times_add_up_and_the_plans_are_the_rubrics(self):
        plans = {}
        for lab, _, _ in HINTS:
            with self.subTest(lab):
                text = FENCED.sub("", read_text(lab))
                times = [0] + [int(minutes) for minutes in TIME.findall(text)]
                count = len(QUESTION.findall(text))
                self.assertEqual(len(times), count + 1, f"{lab} gives each question a time")
                parts = [(int(first or 0), int(last or 0), int(hours or 0) * 60 + int(minutes or 0))
                         for first, last, hours, minutes in PART.findall(text)]
                [set_up] = [minutes for first, _, minutes in parts if not first]
                for first, last, minutes in parts:
                    if first:
                        whole = set_up if (first, last) == (1, count) else 0
                        self.assertEqual(sum(times[first:last + 1]) + whole, minutes, f"{lab}, {first}–{last}")
                self.assertEqual(set_up + sum(times), 9 * 60 + 30, f"{lab}: the whole lab")
                # Each plan's rows follow one another, a block of questions
                # taking its questions' times; the first plan ends at six
                # hours, the second within three.
                ends, kept = [], []
                for hour, minute, end_hour, end_minute, cell in PLAN_ROW.findall(text):
                    start, end = int(hour) * 60 + int(minute), int(end_hour) * 60 + int(end_minute)
                    if start == 0:
                        ends.append(0)
                        kept.append(set())
                    self.assertEqual(start, ends[-1], f"{lab}: a plan's row at {hour}:{minute}")
                    ends[-1] = end
                    numbers = {int(number) for number in re.findall(r"\d+", cell)}
                    if numbers or cell.startswith(SET_UP):
                        work = sum(times[n] for n in numbers) + (set_up if cell.startswith(SET_UP) else 0)
                        self.assertEqual(end - start, work, f"{lab}: the plan's row {cell}")
                        kept[-1] |= numbers
                self.assertEqual(len(ends), 2, f"{lab} gives two plans")
                self.assertEqual(ends[0], 6 * 60)
                self.assertLessEqual(ends[1], 3 * 60)
                plans[lab] = kept
        self.assertEqual(plans["docs/lab.tr.md"], plans["docs/lab.md"])
        for rubric in ["docs/rubric.md", "docs/rubric.tr.md"]:
            graded = [{n for part in listed.split(",") for n in
                       range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1)}
                      for listed in re.findall(r"grade\.py --questions (\S+)", read_text(rubric))]
            self.assertEqual(graded, plans["docs/lab.md"], f"{rubric} grades the lab's plans")

    def test_a_copy_of_a_lab_file_is_the_file(self):
        # A block that starts with a lab file's first line is a copy of it.
        lab = os.path.join(options.source, "lab")
        files = {}
        for name in sorted(os.listdir(lab)):
            with open(os.path.join(lab, name), encoding="utf-8") as file:
                content = file.read().replace("\r\n", "\n")
            files[content.splitlines()[0]] = (name, content)
        copies = 0
        for text in texts():
            for block in FENCED.finditer(read_text(text)):
                first = block[2].splitlines()[0] if block[2] else ""
                if first in files:
                    name, content = files[first]
                    copies += 1
                    with self.subTest(text=text, file=name):
                        self.assertEqual(block[2], content, f"the copy of lab/{name} in {text} is not the file")
        self.assertGreater(copies, 0, "no text shows a lab file")

    def test_every_version_named_is_the_projects(self):
        for text in texts():
            with self.subTest(text):
                named = {version.rstrip(".") for version in VERSION.findall(read_text(text))}
                self.assertLessEqual(named, {options.version},
                                     f"{text} names ornek-{', ornek-'.join(sorted(named))}")

    def test_every_address_the_keys_name_is_one_their_commands_print(self):
        # In the prose and in the notes for tools that the tests cannot run
        # (Ghidra, x64dbg), whether as an address or as an offset in the
        # module, which Windows keeps wherever it loads the file.
        low, high = self.check.image_range(options.program)

        def addresses(text):
            offsets = {int(wine or x64dbg, 16) for wine, x64dbg in OFFSET.findall(text)}
            return ({int(n, 16) for n in HEX.findall(text) + GHIDRAS.findall(text)}
                    | {low + offset for offset in offsets})

        for key in KEYS:
            with self.subTest(key):
                text = read_text(key)
                printed = set()
                for _, command, output in self.check.commands(text):
                    printed |= addresses(command + output)
                named = addresses(self.check.BLOCK.sub("", text))
                unshown = sorted(f"0x{a:x}" for a in named if low <= a < high and a not in printed)
                self.assertEqual(unshown, [], f"{key} names addresses of the program that no command prints")

    def test_the_package_line_names_every_program_the_texts_call(self):
        if not shutil.which("dpkg"):
            self.skipTest("no dpkg here to say which package holds a program")
        line = PACKAGE_LINE.search(read_text("docs/lab.md"))
        self.assertIsNotNone(line, "docs/lab.md has no 'sudo apt-get install' line")
        listed = set(line[1].split())
        # What installing them installs too, as their direct dependencies.
        brought = set(listed)
        for package in listed:
            depends = subprocess.run(["dpkg-query", "-W", "-f", "${Pre-Depends},${Depends}", package],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
            brought |= {re.split(r"[ :(]", alternative.strip())[0]
                        for entry in depends.split(",") for alternative in entry.split("|") if alternative.strip()}
        for other in texts():
            for shown in PACKAGE_LINE.findall(read_text(other)):
                self.assertEqual(shown, line[1], f"{other} names other packages than docs/lab.md")
        called = {}
        for text in texts():
            for _, command, _ in self.check.commands(read_text(text)):
                for program in programs(command):
                    called.setdefault(program, text)
        self.assertIn("wine", called)
        missing = []
        for program, text in sorted(called.items()):
            package, essential = package_of(program)
            if package is None:
                missing.append(f"{program} (called in {text}): no installed package holds it")
            elif not essential and package not in brought:
                missing.append(f"{program} (called in {text}) is in {package}")
        self.assertEqual(missing, [], f"the lab's package line is {sorted(listed)}")


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
