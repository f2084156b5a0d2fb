# SPDX-License-Identifier: MIT
"""What the kit's scripts share: check.py and grade.py beside it in the
teacher edition, and tools/facts.py, tools/factmap.py and the tests, which
put kit/ on their path to import it. Only Python's standard library is used.

- The console blocks of a text: its commands, where each is (the answer or
  the section) and what it prints (commands()).
- The forms in which the texts and the sheets write a value of the image:
  an offset in the module (ornek.exe+0x277c, ornek+0x277c, mod.main()+277C),
  WinDbg's two halves (00000001`4000277c), Ghidra's names (FUN_14000277c),
  and the bases a 64-bit Windows moves the image to (WINDOWS_BASES).
- The answer sheet's format: its value lines, the [kind, points] comment
  before each, the key's line of which command prints the value
  (read_sheet(), Line), and the blank sheet made from the key
  (blank_sheet()).
- The lines that only Wine's own start-up prints when it fails
  (wine_start_failed()).

    python3 kitlib.py blank-sheet KEY [OUT] [--labels LABEL,...]

writes the blank sheet made from the key sheet KEY (to standard output
without OUT): every value emptied, the key's own lines left out; with
--labels, only those value lines and the questions they are in.
"""

import re
import sys


class Malformed(ValueError):
    """A text or a sheet that is not written as the kit writes them; the
    message says where."""


# The console blocks.

BLOCK = re.compile(r"^```console\n(.*?)^```$", re.MULTILINE | re.DOTALL)
HEADING = re.compile(r"^(#{1,6}) (.*)$", re.MULTILINE)
FENCE = re.compile(r"^ {0,3}(```|~~~).*?^ {0,3}\1", re.MULTILINE | re.DOTALL)
ANSWER_HEADING = re.compile(r"^(\d+)\. ")


def console_lines(text):
    """(block, [(start, end, is_command)]) for each console block of `text`:
    where in `text` each of its lines is, and whether it is a command line
    (a "$ " line, or a line that a command line before it continues with a
    trailing backslash) or an output line."""
    for block in BLOCK.finditer(text):
        offset, continuing, spans = block.start(1), False, []
        for line in block[1].splitlines(keepends=True):
            is_command = continuing or line.startswith("$ ")
            continuing = is_command and line.rstrip("\n").endswith("\\")
            spans.append((offset, offset + len(line), is_command))
            offset += len(line)
        yield block, spans


def commands(text):
    """(where, command, expected output) for each command that `text` shows
    with its output, in order. `where` names the answer ("answer 12") or the
    section the command is in. In a console block a line that starts with
    "$ " is a command (a trailing backslash continues it), and the lines up
    to the next command are what it prints."""
    found = []
    fenced = [(m.start(), m.end()) for m in FENCE.finditer(text)]
    headings = [(m.start(), len(m[1]), m[2].strip()) for m in HEADING.finditer(text)
                if not any(start <= m.start() < end for start, end in fenced)]
    for block, spans in console_lines(text):
        before = [title for start, _, title in headings if start < block.start()]
        title = before[-1] if before else "the top"
        number = ANSWER_HEADING.match(title)
        where = f"answer {number[1]}" if number else title
        lines = [(text[start:end].rstrip("\n"), is_command) for start, end, is_command in spans]
        while lines:
            line, _ = lines.pop(0)
            if not line.startswith("$ "):
                raise Malformed(f"{where}: output with no command before it: {line!r}")
            command = line[2:]
            while command.endswith("\\") and lines:
                command += "\n" + lines.pop(0)[0]
            output = []
            while lines and not lines[0][1]:
                output.append(lines.pop(0)[0])
            found.append((where, command, "".join(f"{line}\n" for line in output)))
    return found


# The forms of an address or an offset of the image.

# An offset in the module: as winedbg prints it (ornek+0x277c), as the keys
# write it for Windows (ornek.exe+0x277c), and as x64dbg takes it
# (mod.main()+277C, hexadecimal without 0x).
MODULE_OFFSET = r"(?P<module>\b(?i:ornek(?:\.exe)?)\+(?:0x)?|\bmod\.main\(\)\+)(?P<offset>[0-9a-fA-F]+)\b"
# An address as WinDbg writes it, its two halves apart: 00000001`4000277c.
WINDBG = r"(?<![0-9A-Za-z_])(?P<high>[0-9a-fA-F]{8})`(?P<low>[0-9a-fA-F]{8})(?![0-9A-Za-z_])"
# An address as Ghidra names what it finds there: FUN_14000277c.
GHIDRA = r"(?P<ghidra>\b(?:FUN|LAB|DAT)_)(?P<named>[0-9a-fA-F]{8,16})\b"

# The bases that a 64-bit Windows 10 or 11 moves the image to (it is marked
# for high-entropy ASLR): the top of the user address space, on a multiple
# of 64 KiB, where x64dbg and WinDbg show the gate at such addresses as
# 00007FF6C3A1277C or 00007ff6`c3a1277c. An address anywhere else that only
# shares an offset's low digits, a slip of a digit, is not one.
BASE_GRANULARITY = 0x10000
WINDOWS_BASES = range(0x7FF000000000, 0x800000000000, BASE_GRANULARITY)


def windows_base_of(address):
    """The base of WINDOWS_BASES that `address` is in the first 64 KiB of,
    or None."""
    base = address - address % BASE_GRANULARITY
    return base if base in WINDOWS_BASES else None


# The answer sheet.

KEY_SHEET = "answer-sheet.key.txt"
BLANK_SHEET = "answer-sheet.txt"
# A value line: its label (question.name) and what follows the "=".
LABEL_LINE = re.compile(r"^\s*(\d+\.[A-Za-z0-9_]+)\s*=(.*)$")
# The comment that gives the next value line's kind and points.
TAG = re.compile(r"\[([a-z]+),\s*(\d+)\s+points?\]")
# The question of a label.
QUESTION = re.compile(r"^(\d+)\.")
# The key's own lines, which the blank sheet leaves out: which command of
# the key (docs/analysis.md) prints the value of the next line, or why none
# does.
#   #: printed by answer 12: $ x86_64-w64-mingw32-objdump -d … as hex, on lines matching \scmp\s
#   #: printed by no command: sha256sum -c prints OK for each file
KEY_ONLY = "#:"
PRINTED_BY = re.compile(r"^#: printed by answer (\d+): \$ (.+?) … as (.+?)(?:, on lines matching (.+))?$")
PRINTED_BY_NONE = re.compile(r"^#: printed by no command: (.+)$")
# A question heading of the sheet: "# ===== 12. The gate / Koşul kapısı =====".
SHEET_QUESTION = re.compile(r"^# ===== (\d+)\. ")


class Source:
    """Which command of the key prints a value: the answer it is in, how
    its command line starts, how the value is written in its output, the
    lines it is on (a pattern, or None for any), and the sheet's line that
    says so."""

    def __init__(self, answer, start, shows, lines, number=None):
        self.answer, self.start, self.shows, self.lines = answer, start, shows, lines
        self.number = number

    def __repr__(self):
        return f"Source({self.answer!r}, {self.start!r}, {self.shows!r}, {self.lines!r})"


class Line:
    """One value line of a sheet: its line number, label, kind, points and
    value (the text after "=", stripped), and on a key the command that
    prints it (a Source), or why none does (a str), or None."""

    def __init__(self, number, label, kind, points, value, printed):
        self.number, self.label, self.kind, self.points = number, label, kind, points
        self.value, self.printed = value, printed

    @property
    def question(self):
        return int(QUESTION.match(self.label).group(1))

    @property
    def alternatives(self):
        """The values the key accepts for it, "a | b" apart."""
        return [value.strip() for value in self.value.split("|")]

    def __repr__(self):
        return f"Line({self.number}, {self.label!r}, {self.kind!r}, {self.points}, {self.value!r})"


def read_sheet(lines):
    """The value lines of a key or blank sheet, its text or its lines, in
    its order, each a Line. Every line is a comment ("#" first), a value
    line after a [kind, points] comment, or blank."""
    if isinstance(lines, str):
        lines = lines.splitlines()
    found, seen = [], set()
    tag = printed = None
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\r\n")
        if line.lstrip().startswith("#"):
            if line.startswith(KEY_ONLY):
                source, none = PRINTED_BY.match(line), PRINTED_BY_NONE.match(line)
                if not source and not none:
                    raise Malformed(f"line {number}: a line of the key's own that says neither which command "
                                    "prints the value nor that none does")
                printed = Source(int(source[1]), source[2], source[3], source[4], number) if source else none[1]
                continue
            found_tag = TAG.search(line)
            if found_tag:
                tag = found_tag.groups()
            continue
        match = LABEL_LINE.match(line)
        if not match:
            if line.strip():
                raise Malformed(f"line {number} is neither a comment nor a value line")
            continue
        label = match.group(1)
        if tag is None:
            raise Malformed(f"line {number}: no [kind, points] comment before {label}")
        if label.lower() in seen:
            raise Malformed(f"line {number}: {label} is there twice")
        seen.add(label.lower())
        found.append(Line(number, label, tag[0], int(tag[1]), match.group(2).strip(), printed))
        tag = printed = None
    return found


def blank_sheet(key, labels=None):
    """The blank sheet made from the key sheet's text `key`: each value
    emptied and the key's own lines left out. With `labels`, only their
    value lines are kept, and of the questions only those that hold one
    (without, a question that holds no value line stays: it is graded with
    the rubric alone)."""
    return select_sheet(key, labels, blank=True)


def select_sheet(key, labels=None, blank=False):
    """The key sheet's text `key` with only the value lines of `labels`
    (all without), as blank_sheet() keeps them; with `blank`, the blank
    sheet of those."""
    wanted = None if labels is None else {label.lower() for label in labels}
    known = {line.label.lower() for line in read_sheet(key)}
    if wanted is not None and wanted - known:
        raise Malformed(f"the key has no line {', '.join(sorted(wanted - known))}")
    head, questions = [], []
    for line in key.splitlines(keepends=True):
        if blank and line.startswith(KEY_ONLY):
            continue
        value = LABEL_LINE.match(line.rstrip("\r\n"))
        if value and blank:
            line = f"{value[1]} =" + line[len(line.rstrip("\r\n")):]
        if SHEET_QUESTION.match(line):
            questions.append([line])
        elif questions:
            questions[-1].append(line)
        else:
            head.append(line)
    kept = []
    for question in questions:
        # A question is its heading and its own comments, then each value
        # line with the comments before it, after a line "#" of its own.
        chunks = [[]]
        for line in question:
            if line.rstrip("\r\n") == "#":
                chunks.append([])
            chunks[-1].append(line)
        own, entries, trailer = chunks[0], chunks[1:], []
        if entries:
            last = entries[-1]
            at = max(index for index, line in enumerate(last) if LABEL_LINE.match(line.rstrip("\r\n")))
            entries[-1], trailer = last[:at + 1], last[at + 1:]
        if wanted is not None:
            entries = [entry for entry in entries
                       if any(match and match[1].lower() in wanted
                              for match in (LABEL_LINE.match(line.rstrip("\r\n")) for line in entry))]
            if not entries:
                continue
        kept.append(own + [line for entry in entries for line in entry] + trailer)
    return "".join(head + [line for question in kept for line in question])


# Wine's start-up.

# Lines that only Wine's own start-up prints when it fails, before the
# program runs, with what each says. Each pattern is a whole line that only
# Wine's loader, the dynamic linker or winedbg prints, never the program;
# the loader's own is printed only where WINEDEBUG lets Wine's errors
# through (unset, as in a new terminal, or with err+virtual).
WINE_START_FAILURES = [
    # err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018
    (re.compile(rb"^(?:[0-9a-f]{4}:)?err:virtual:\w+ wine: failed to map the shared user data: [0-9a-f]{8}\r?$",
                re.MULTILINE),
     "Wine could not map its shared user data page at 0x7ffe0000"),
    # Inconsistency detected by ld.so: dl-...c: 123: ...: Assertion `...' failed!
    (re.compile(rb"^Inconsistency detected by ld\.so: .*$", re.MULTILINE),
     "the dynamic linker stopped Wine's loader"),
    # wine client error:0: recvmsg: Connection reset by peer
    # Wine's client, when its server connection is gone under it: seen now
    # and then on a loaded machine, never from the program.
    (re.compile(rb"^wine client error:[0-9a-f]+: recvmsg: Connection reset by peer\r?$", re.MULTILINE),
     "Wine's client lost its server"),
    # winedbg, on standard output, when the process it starts dies in Wine's start-up.
    (re.compile(rb"^Couldn't start process '.*$", re.MULTILINE),
     "winedbg's process did not start"),
]


def wine_start_failed(output):
    """Why a run whose output (standard output and error, as bytes) holds it
    failed in Wine's own start-up rather than in the program, or None."""
    for pattern, why in WINE_START_FAILURES:
        line = pattern.search(output)
        if line:
            return f"{why} ({line[0].decode('utf-8', 'replace').strip()!r})"
    return None


# What winedbg prints, on standard output, when a script asks it for
# something it cannot do: the process it stopped in is gone (it ran to its
# end before a breakpoint), or an address reads nothing. A session of the
# kit's that prints one of these went otherwise than its text says, whatever
# its exit status: winedbg exits 0 after its script's `quit` all the same.
DEBUGGER_ERRORS = [
    (re.compile(r"^.*\bNo process loaded\b.*$", re.MULTILINE), "winedbg had no process left to debug"),
    (re.compile(r"^.*\bInvalid address\b.*$", re.MULTILINE), "winedbg could not read an address"),
    (re.compile(r"^.*\bCan't (?:get|set|read|write) .*$", re.MULTILINE), "winedbg could not do a step"),
    (re.compile(r"^Unable to open file .*$", re.MULTILINE), "winedbg could not open its file"),
]


def debugger_error(printed, shown=""):
    """Why `printed`, what a command printed, shows a debugger's error that
    `shown`, the output its text shows, does not; or None."""
    for pattern, why in DEBUGGER_ERRORS:
        for line in pattern.findall(printed):
            if line not in shown:
                return f"{why} ({line.strip()!r})"
    return None


def main(arguments):
    import argparse
    parser = argparse.ArgumentParser(description="Writes the blank answer sheet made from the key sheet.")
    parser.add_argument("what", choices=["blank-sheet"])
    parser.add_argument("key")
    parser.add_argument("out", nargs="?")
    parser.add_argument("--labels", help="only these value lines, comma-separated")
    options = parser.parse_args(arguments)
    try:
        with open(options.key, encoding="utf-8", newline="") as file:
            key = file.read()
        labels = None if options.labels is None else [l.strip() for l in options.labels.split(",") if l.strip()]
        blank = blank_sheet(key, labels)
    except (OSError, Malformed) as error:
        print(f"kitlib.py: {options.key}: {getattr(error, 'strerror', None) or error}", file=sys.stderr)
        return 2
    if options.out is None:
        sys.stdout.write(blank)
        return 0
    try:
        with open(options.out, "w", encoding="utf-8", newline="") as file:
            file.write(blank)
    except OSError as error:
        print(f"kitlib.py: {options.out}: {error.strerror or error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
