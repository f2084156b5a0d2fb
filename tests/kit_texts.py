#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the kit's texts say without running anything, held to its sources:
each key answers its lab's questions in order; each question of a lab links
to its own hint, which the lab does not hold; the questions' times add up to
their parts', and the plans' rows to theirs, and the rubrics grade those
plans; a copy of a lab file in a text is that file; every version a text
names is the project's; every address of the program that a key's prose or
its notes for Ghidra and x64dbg name, as an address or as an offset in the
module, is one that a command of the key prints; the lab's package line
names the package of every program that a text's commands call; and every
count that a text states (questions, parts, points, check.py's commands,
grade.py's example lines, times) is the one its source gives: the labs'
tables, the rubrics' rows, grade.py run on the key sheet, check.py's
reading of the texts.

    kit_texts.py --source SOURCE --version VERSION --program ornek.exe
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

# The forms and the sheet's format that the kit's scripts share.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "kit"))
import kitlib  # noqa: E402
sys.path.pop(0)

FENCED = re.compile(r"^ {0,3}(```|~~~)[^\n]*\n(.*?)^ {0,3}\1[ \t]*$", re.MULTILINE | re.DOTALL)
QUESTION = re.compile(r"^ {0,3}(\d+)\. ", re.MULTILINE)
ANSWER = re.compile(r"^### (\d+)\. ", re.MULTILINE)
VERSION = re.compile(r"\bornek-(\d+(?:\.\d+)*)")
# The forms a text writes an address or an offset in the module in, which
# tools/update-kit reads too (kit/kitlib.py's).
HEX, GHIDRAS, OFFSET = harness.kitshared.HEX, harness.kitshared.GHIDRAS, harness.kitshared.OFFSET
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
    return harness.load_checker(os.path.join(options.source, "kit", "check.py"))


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
                whole = Lab(lab).whole
                self.assertIsNotNone(whole, f"{lab}: its table of parts has no row for the whole lab, 1–{count}")
                self.assertEqual(set_up + sum(times), whole, f"{lab}: the whole lab")
                # Each plan's rows follow one another, a block of questions
                # taking its questions' times.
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
                # Each plan is as long as the line before its table says
                # ("Six hours: …"), or leaves minutes over.
                lengths = [number(word) * 60 for word in re.findall(r"^(\w+) (?:hours|saat): ", text, re.MULTILINE)]
                self.assertEqual(len(ends), len(lengths), f"{lab} states a length for each plan")
                self.assertTrue(lengths, f"{lab} gives no plan")
                for end, length in zip(ends, lengths):
                    self.assertLessEqual(end, length, f"{lab}: a plan of {length // 60} hours")
                self.assertEqual(ends[0], lengths[0], f"{lab}: the first plan fills its {lengths[0] // 60} hours")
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
            offsets = {int(match["offset"], 16) for match in OFFSET.finditer(text)}
            return ({int(n, 16) for n in HEX.findall(text) + [match["named"] for match in GHIDRAS.finditer(text)]}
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


# Numbers as the texts spell them.
NUMBERS = {"one": 1, "two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7, "eight": 8, "nine": 9,
           "ten": 10, "bir": 1, "tek": 1, "iki": 2, "üç": 3, "dört": 4, "beş": 5, "altı": 6, "yedi": 7,
           "sekiz": 8, "dokuz": 9, "on": 10}
# A time as the texts write it: "3 hours 15", "3 hours 15 minutes", "50 minutes", "nine and a half
# hours", "3 saat 15 dk", "dokuz buçuk saat".
DURATION = (r"(?:\w+(?:\s+and\s+a\s+half|\s+buçuk)?\s+(?:hours?|saat\w*)(?:\s+\d+(?:\s+(?:minutes?|dakika|dk))?)?"
            r"|\d+\s+(?:minutes?|dakika|dk))")
PART_ROW = re.compile(r"^\| (?:\[([^\]]+)\]\(#[^)]+\)|([^|]*?)) +\| +(?:(\d+)–(\d+))? +\| +([^|]+?) +\|$", re.MULTILINE)
PLAN_TABLE = re.compile(r"(?:^\| \d+:\d\d–\d+:\d\d +\|[^\n]*\n)+", re.MULTILINE)
RUBRIC_ROW = re.compile(r"^\| (\d+)\. [^|]+\| +(\d+) \| +(\d+) \| +(\d+) \|", re.MULTILINE)
RUBRIC_PART = re.compile(r"^\| ([^|\d*][^|]*?) \((\d+)-(\d+)\) \| +(\d+) \| +(\d+) \| +(\d+) \|$", re.MULTILINE)
RUBRIC_TOTAL = re.compile(r"^\| \*\*[^|*]+\*\* \| +\*\*(\d+)\*\* \| +\*\*(\d+)\*\* \| +\*\*(\d+)\*\* \|$",
                          re.MULTILINE)
GRADED = re.compile(r"grade\.py --questions (\S+)")
BREAK = ("break", "mola")


def number(word):
    word = word.lower()
    return int(word) if word.isdigit() else NUMBERS[word]


def duration(phrase):
    """A time as a text writes it, in minutes."""
    tokens = re.sub(r"\s+(?:and\s+a\s+half|buçuk)", "½", phrase.lower()).split()
    total = 0
    while tokens:
        value = tokens.pop(0)
        amount = number(value.rstrip("½")) + (0.5 if value.endswith("½") else 0)
        unit = tokens.pop(0) if tokens and not tokens[0][0].isdigit() else ""
        total += amount * 60 if unit.startswith(("hour", "saat")) else amount
    return total


def question_set(listed):
    """The questions of a list such as "1-4,9,10" or "1, 2, 3 and 28"."""
    found = set()
    for part in re.split(r"\s*(?:,|\band\b|\bve\b)\s*", listed.strip()):
        if part:
            first, _, last = part.partition("-")
            found |= set(range(int(first), int(last or first) + 1))
    return found


def statements(text, pattern):
    """(line, match) for each place where `text` matches `pattern`, which
    may run over line ends."""
    return [(text.count("\n", 0, match.start()) + 1, match) for match in re.finditer(pattern, text, re.MULTILINE)]


class KeySheet(unittest.TestCase):
    """The answer sheets: the blank one is the key sheet made blank, and each
    value line of the key sheet says which command of the keys prints it."""

    @classmethod
    def setUpClass(cls):
        cls.check = load_checker()
        cls.key = read_text(os.path.join("kit", kitlib.KEY_SHEET))
        cls.lines = kitlib.read_sheet(cls.key)

    def test_the_blank_sheet_is_the_key_made_blank(self):
        blank = read_text(os.path.join("kit", kitlib.BLANK_SHEET))
        made = kitlib.blank_sheet(self.key)
        self.assertEqual(blank, made, f"kit/{kitlib.BLANK_SHEET} is not the key sheet made blank: "
                                      f"python3 kit/kitlib.py blank-sheet kit/{kitlib.KEY_SHEET} "
                                      f"kit/{kitlib.BLANK_SHEET} makes it again")
        completed = subprocess.run([sys.executable, os.path.join(options.source, "kit", "kitlib.py"), "blank-sheet",
                                    os.path.join(options.source, "kit", kitlib.KEY_SHEET)],
                                   stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual((completed.returncode, completed.stdout.decode(), completed.stderr), (0, made, b""))
        # What a student fills in: each label of the key, with no value,
        # and none of the key's own lines.
        self.assertEqual([(line.label, line.kind, line.points, line.value) for line in kitlib.read_sheet(blank)],
                         [(line.label, line.kind, line.points, "") for line in self.lines])
        self.assertNotIn("\n" + kitlib.KEY_ONLY, blank)

    def test_the_sheets_questions_are_the_labs(self):
        asked = {Lab(lab).questions for _, lab, _ in PAIRS}
        self.assertEqual(len(asked), 1, "the two labs ask as many questions")
        [count] = asked
        headed = [int(number) for number in re.findall(r"^# ===== (\d+)\. ", self.key, re.MULTILINE)]
        self.assertEqual(headed, list(range(1, count + 1)),
                         f"the key sheet should head each of the labs' {count} questions, in order")
        for line in self.lines:
            self.assertIn(line.question, headed, f"{line.label}: no question {line.question} in the labs")
            preceding = [number for number in headed if self.key.index(f"# ===== {number}. ")
                         < self.key.index(f"\n{line.label} =")]
            self.assertEqual(preceding[-1], line.question, f"{line.label} is not under its question's heading")

    def test_each_value_line_says_which_command_of_the_keys_prints_it(self):
        low, _ = self.check.image_range(options.program)
        for key in KEYS:
            shown = self.check.commands(read_text(key))
            for line in self.lines:
                with self.subTest(key=key, label=line.label):
                    source = line.printed
                    self.assertIsNotNone(source, f"{line.label}: no line '#: printed by answer N: $ COMMAND … as "
                                                 "HOW' before it in the key sheet, nor '#: printed by no command: "
                                                 "WHY'")
                    if not isinstance(source, kitlib.Source):
                        continue
                    outputs = [output for where, command, output in shown
                               if where == f"answer {source.answer}" and command.startswith(source.start)]
                    self.assertTrue(outputs, f"{line.label}: {key} shows no command `{source.start}…` in answer "
                                             f"{source.answer}, which the key sheet says prints it")
                    check = (line.label, line.value, source.shows, source.lines and re.compile(source.lines))
                    self.assertTrue(any(not self.check.stale_values([check], output, low) for output in outputs),
                                    f"{line.label} = {line.value}: no command `{source.start}…` of {key}'s answer "
                                    f"{source.answer} shows it, as {source.shows}")


class Lab:
    """What a lab's tables give: its questions, parts and plans."""

    def __init__(self, name):
        text = FENCED.sub("", read_text(name))
        self.questions = len(QUESTION.findall(text))
        table = re.search(r"^\| (?:part|kısım) +\|[^\n]*\n\|[-| ]+\|\n((?:\|[^\n]*\n)+)", text, re.MULTILINE)
        # The parts link to their headings; the last row is the whole lab.
        self.parts, self.whole = [], None
        for linked, plain, first, last, time in PART_ROW.findall(table[1]):
            if linked:
                self.parts.append((linked, int(first or 0), int(last or 0), duration(time)))
            elif (int(first or 0), int(last or 0)) == (1, self.questions):
                self.whole = duration(time)
        self.plans = []
        for table in PLAN_TABLE.findall(text):
            rows = [(int(h) * 60 + int(m), int(eh) * 60 + int(em), cell) for h, m, eh, em, cell in PLAN_ROW.findall(table)]
            work = sum(end - start for start, end, cell in rows if cell not in BREAK)
            breaks = sum(end - start for start, end, cell in rows if cell in BREAK)
            questions = {int(n) for _, _, cell in rows for n in re.findall(r"\d+", cell)}
            self.plans.append((rows[-1][1], work, breaks, questions))


class Counts(unittest.TestCase):
    """Each count a text states (questions, parts, points, commands, the
    grader's lines, times) is held to what it counts, wherever a text states
    it: a stale one fails, naming the text, its line and the number."""

    @classmethod
    def setUpClass(cls):
        cls.check = load_checker()
        # And the maintainer's texts beside the README, which no edition holds.
        maintaining = sorted(f"docs/maintaining/{name}" for name in
                             os.listdir(os.path.join(options.source, "docs", "maintaining")) if name.endswith(".md"))
        cls.texts = {name: read_text(name) for name in ["README.md", *maintaining, *texts(), "kit/grade.py"]}
        cls.labs = {"English": Lab("docs/lab.md"), "Turkish": Lab("docs/lab.tr.md")}
        cls.scratch = tempfile.TemporaryDirectory()
        harness.copy_grade_scripts(options.source, cls.scratch.name)
        shutil.copy(os.path.join(options.source, "kit", "answer-sheet.key.txt"), cls.scratch.name)
        with open(os.path.join(cls.scratch.name, "answer-sheet.key.txt"), encoding="utf-8") as file:
            cls.key = file.read()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def grade(self, *arguments):
        completed = subprocess.run([sys.executable, "grade.py", *arguments], cwd=self.scratch.name,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        return completed.stdout

    def maximum(self, questions=None):
        """The points of the key sheet's values, as grade.py gives them."""
        line = self.grade(*(["--questions", questions] if questions else []), "answer-sheet.key.txt")
        return int(re.fullmatch(r"answer-sheet\.key\.txt: (\d+)/\1\n", line)[1])

    def language(self, name):
        return "Turkish" if ".tr." in name else "English"

    def held(self, rules):
        """Each (pattern, check) of `rules` over every text: check(name,
        match) gives (what the text says, what is so) for each statement;
        every rule must find one, and every statement must be so."""
        for pattern, verdict in rules:
            found = 0
            for name, text in self.texts.items():
                for line, match in statements(text, pattern):
                    found += 1
                    stated, actual = verdict(name, match)
                    with self.subTest(text=name, line=line):
                        self.assertEqual(stated, actual, f"{name}:{line} says {match[0]!r}, which is {stated}, "
                                                         f"and it is {actual}")
            self.assertGreater(found, 0, f"no text says {pattern!r} any more: find where it went")

    def test_the_counts_of_questions_parts_and_exercises_are_the_labs(self):
        def questions(name, match):
            return int(match[1]), self.labs[self.language(name)].questions

        def parts(name, match):
            return number(match[1]), len(self.labs[self.language(name)].parts)

        def exercises(name, match):
            _, first, last, _ = self.labs[self.language(name)].parts[-1]
            return number(match[1]), last - first + 1

        def point_kinds(name, match):
            # The columns of the rubric's total, between the part and the total.
            header = re.search(r"^\| (?:Part|Kısım) \|(.*)\|$", self.texts[name], re.MULTILINE)
            return number(match[1]), len(header[1].split("|")) - 1 if header else None

        self.assertEqual(self.labs["English"].questions, self.labs["Turkish"].questions)
        self.held([
            (r"\b(\d+)\s+(?:numbered\s+)?questions\b", questions),
            (r"\b(\d+)\s+soru\w*", questions),
            (r"\bacross\s+(\w+)\s+parts\b", parts),
            (r"\b(\w+)\s+kısım\s+boyunca\b", parts),
            (r"\band\s+(\w+)\s+exercises\b", exercises),
            (r"\bgives\s+points\s+in\s+(\w+)\s+parts\b", point_kinds),
            (r"\bpuanı\s+(\w+)\s+parçadan\b", point_kinds),
        ])

    def test_the_rubrics_parts_and_totals_are_the_labs_and_the_graders(self):
        for rubric, lab in [("docs/rubric.md", "English"), ("docs/rubric.tr.md", "Turkish")]:
            with self.subTest(rubric):
                text = self.texts[rubric]
                rows = {int(n): tuple(map(int, points)) for n, *points in RUBRIC_ROW.findall(text)}
                self.assertEqual(sorted(rows), list(range(1, self.labs[lab].questions + 1)),
                                 f"{rubric} grades each question of the lab once")
                parts = [(name, int(first), int(last), tuple(map(int, points)))
                         for name, first, last, *points in RUBRIC_PART.findall(text)]
                self.assertEqual([(name, first, last) for name, first, last, _ in parts],
                                 [(name, first, last) for name, first, last, _ in self.labs[lab].parts if first],
                                 f"{rubric}'s parts are not the lab's")
                for name, first, last, points in parts:
                    self.assertEqual(points, tuple(sum(rows[n][i] for n in range(first, last + 1)) for i in range(3)),
                                     f"{rubric}: {name}")
                (total,) = [tuple(map(int, points)) for points in RUBRIC_TOTAL.findall(text)]
                self.assertEqual(total, tuple(sum(points[i] for points in rows.values()) for i in range(3)),
                                 f"{rubric}: the total")
                self.assertEqual(total[0], self.maximum(), f"{rubric}: the sheet's total is not grade.py's")

    def test_the_points_the_texts_state_are_the_graders_and_the_rubrics(self):
        def rows(name):
            rubric = "docs/rubric.tr.md" if ".tr." in name else "docs/rubric.md"
            return {int(n): tuple(map(int, points)) for n, *points in RUBRIC_ROW.findall(self.texts[rubric])}

        def out_of(name, match):
            return int(match[1]), self.maximum()

        def plan(name, match):
            # The plan's questions are those its grade.py line lists next.
            listed = GRADED.search(self.texts[name], match.end())
            questions = question_set(listed[1]) if listed else set()
            points = rows(name)
            teacher = sum(points[n][1] for n in questions)
            sheet = self.maximum(listed[1]) if listed else None
            return tuple(map(int, match.groups())), (sheet + teacher, sheet, teacher)

        self.held([
            (r"\bout\s+of\s+(\d+)\b", out_of),
            (r"\b(\d+)\s+üzerinden\b", out_of),
            (r"\bworth\s+(\d+)\s+points,\s+(\d+)\s+on\s+the\s+sheet\s+and\s+(\d+)\s+by\s+hand\b", plan),
            (r"\b(\d+)\s+puan\s+değerindedir:\s+(\d+)'\w+\s+kâğıttan,\s+(\d+)'\w+", plan),
        ])

    def test_the_graders_example_lines_are_what_it_prints(self):
        # A sheet of that name, the key with those values left empty.
        def line(name, match):
            sheet, lost = match[1], re.findall(r"\d+\.\w+", match[4] or "")
            if sheet != "answer-sheet.key.txt":
                text = LABEL_LINE_OF_KEY.sub(lambda m: f"{m[1]} =" if m[1] in lost else m[0], self.key)
                with open(os.path.join(self.scratch.name, sheet), "w", encoding="utf-8") as file:
                    file.write(text)
            return match[0], self.grade(sheet).rstrip("\n")

        self.held([(r"(?<![\w.-])([\w.-]+\.txt): (\d+)/(\d+)(, lost \d+\.\w+(?:, \d+\.\w+)*)?", line)])

    def test_the_counts_of_commands_are_check_pys(self):
        def shown(name):
            source = name if name.startswith("docs/") else f"kit/{name}"
            return [(name, where) for where, _, _ in self.check.commands(read_text(source))]

        default = [command for name in self.check.DEFAULT_TEXTS for command in shown(name)]

        def progress(name, match):
            # "[56/117] docs/analysis.md, answer 18": the number of that
            # answer's first command in the run of check.py's default texts.
            answer = (match[3], f"answer {match[4]}")
            first = default.index(answer) + 1 if answer in default else None
            return (int(match[1]), int(match[2])), (first, len(default))

        def total(name, match):
            return int(match[1]), len(default)

        def this_text(name, match):
            return number(match[1]), len(shown(os.path.relpath(name, "kit")))

        rules = [
            (r"\[(\d+)/(\d+)\]\s+(\S+),\s+answer\s+(\d+)", progress),
            (r"\bits\s+(\d+)\s+commands\b", total),
            (r"\bchecks\s+the\s+(\w+)\s+command\s+of\s+this\s+text\b", this_text),
            (r"\bbu\s+metnin\s+(\w+)\s+komutunu\b", this_text),
        ]
        self.held(rules)
        # A count of commands that none of those reads is one that nothing
        # checks. (A progress line of another tool, tools/class-kit's
        # "[12/30] Ayşe Yılmaz … ok", names no text and counts students.)
        for name, text in self.texts.items():
            known = [match.span() for pattern, _ in rules for _, match in statements(text, pattern)]
            for line, match in statements(text, r"(?<![-\w])\d+\s+(?:commands|komut\w*)\b|\[\d+/\d+\](?=\s+\S+\.md\b)"):
                with self.subTest(text=name, line=line):
                    self.assertTrue(any(start <= match.start() < end for start, end in known),
                                    f"{name}:{line} says {match[0]!r}, a count of commands that this test "
                                    "does not know how to count: add it to the rules")

    def test_the_times_the_texts_state_are_the_labs(self):
        def lab(name):
            return self.labs[self.language(name)]

        def part(name, match):
            times = {title: minutes for title, _, _, minutes in lab(name).parts}
            return duration(match[2]), times.get(match[1].strip())

        def longest(name, match):
            times = {title: minutes for title, _, _, minutes in lab(name).parts}
            return match[1].strip(), max(times, key=times.get)

        def whole(name, match):
            return duration(match[1]), lab(name).whole

        def plan(name, match):
            # What a plan's table gives, for the statement before it: its
            # work, its breaks, and what is left of the plan's length.
            end, work, breaks, _ = lab(name).plans[len(PLAN_TABLE.findall(self.texts[name][:match.start()]))]
            stated = (duration(match[2]), duration(match[3]), duration(match[4]) if match[4] else 0)
            return stated, (work, breaks, number(match[1]) * 60 - end)

        def planned(name):
            """{length in hours: questions} of the lab's plans, each
            length as the statement before its table gives it."""
            text = read_text("docs/lab.tr.md" if ".tr." in name else "docs/lab.md")
            lengths = [number(word) for word in re.findall(r"^(\w+) (?:hours|saat): ", text, re.MULTILINE)]
            return dict(zip(lengths, (questions for *_, questions in lab(name).plans)))

        def lengths(name, match):
            return {number(word) for word in match.groups()}, set(planned(name))

        def plan_questions(name, match):
            return question_set(match[2]), planned(name).get(number(match[1]))

        self.held([
            (rf"^## ([^\n]+)\n\n(?:About|Yaklaşık) ({DURATION})[.:]", part),
            (rf"^## ([^\n]+)\n\nAbout {DURATION}: the longest part\b", longest),
            (rf"^## ([^\n]+)\n\nYaklaşık {DURATION}: en uzun kısım\b", longest),
            (r"\babout\s+(\w+(?:\s+and\s+a\s+half)?\s+hours)\b", whole),
            (r"\byaklaşık\s+(\w+(?:\s+buçuk)?\s+saat)\w*", whole),
            (rf"^(\w+) hours: ({DURATION}) of work and ({DURATION}) of breaks(?:, which leaves ({DURATION}) over)?\.",
             plan),
            (rf"^(\w+) saat: ({DURATION}) çalışma ve ({DURATION}) mola(?:; ({DURATION}) da artar)?\.", plan),
            (r"\b[Pp]lans\s+for\s+(\w+)(?:\s+hours)?\s+and\s+for\s+(\w+)\s+hours\b", lengths),
            (r"\b(\w+)\s+ve\s+(\w+)\s+saatlik\s+plan", lengths),
            (r"^- (\w+) (?:hours|saat): (?:questions )?(\d+(?:, \d+)*,? (?:and|ve) \d+)", plan_questions),
        ])


# A value line of the key sheet: "12.gate_address = 0x14000277c".
LABEL_LINE_OF_KEY = re.compile(r"^(\d+\.\w+) =(.*)$", re.MULTILINE)


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
