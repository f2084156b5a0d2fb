#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Grades filled-in answer sheets of the ornek.exe lab against the key.

    python3 grade.py [--questions LIST] SHEET...

The key is answer-sheet.key.txt, in the folder of this script. For each
sheet it prints one line: the points of the values on the sheet out of
their maximum, and the labels of the answers that lost points, e.g.

    alice.txt: 81/84, lost 12.gate_address, 20.rdx

The explanations are not on the sheet: the teacher grades them with the
rubric (docs/rubric.md) and adds their points. With --questions, such as
"1-4,7,9-12", only those questions' values are graded, out of their own
maximum, for a lab that leaves some questions out.

Each value line of the key is "LABEL = VALUE", after a comment that gives
in brackets the kind of value and its points, "# [hex, 2 points] ...".
Where the key lists several values separated by "|", any one of them is
right; a sheet that lists several that way is right only if all of them
are, so the key itself scores full marks and a hedged answer does not. A
student's value is read the way the sheet's header describes:
hex with or without 0x, in any case, with leading zeros; spaces and colons
in hashes and byte lists; a note in parentheses or after "#".

Exit status: 0 when every sheet was read, 2 on a usage error or when the
key or a sheet could not be read (each such sheet is named on standard
error, the others are still graded).
"""

import argparse
import codecs
import os
import re
import stat
import sys
from pathlib import Path

KEY_NAME = "answer-sheet.key.txt"

LABEL_LINE = re.compile(r"^\s*(\d+\.[A-Za-z0-9_]+)\s*=(.*)$")
TAG = re.compile(r"\[([a-z]+),\s*(\d+)\s+points?\]")
QUESTION = re.compile(r"^(\d+)\.")


class Unreadable(Exception):
    """A sheet or the key that cannot be read as an answer sheet."""


# Readers: each turns a value as written into a canonical value, or None
# when the text is not a value of that kind.

def _plain(text):
    """The text without notes in parentheses, quotes or backticks."""
    previous = None
    while previous != text:
        previous, text = text, re.sub(r"\([^()]*\)", " ", text)
    return text.replace("`", " ").replace('"', " ").replace("'", " ").strip()


def _hex_number(text):
    text = text.strip().lower().lstrip("$").replace("_", "")
    if text in ("null", "false"):
        return 0
    match = re.fullmatch(r"(?:0x)?([0-9a-f]+)h?", text)
    return int(match.group(1), 16) if match else None


def read_hex(text):
    return _hex_number(_plain(text))


def read_decimal(text):
    text = _plain(text).lower()
    if text.startswith("0x"):
        return _hex_number(text)
    # A unit after the number: "42 bytes", "2 fonksiyon".
    match = re.fullmatch(r"(\S+)\s+[^\W\d_]+", text)
    if match:
        text = match.group(1)
    # Thousands grouped as in English or in Turkish: 8,192 or 8.192.
    if re.fullmatch(r"\d{1,3}([,. ]\d{3})+", text):
        text = re.sub(r"[,. ]", "", text)
    return int(text) if re.fullmatch(r"\d+", text) else None


def read_hash(text):
    words = _plain(text).split()
    # sha256sum's own line: the hash, then the file's name.
    if len(words) > 1 and "." in words[-1]:
        words = words[:-1]
    digits = re.sub(r"[\s:-]", "", "".join(words)).lower()
    if digits.startswith("0x"):
        digits = digits[2:]
    return digits if re.fullmatch(r"[0-9a-f]+", digits) else None


def read_bytes(text):
    tokens = [token for token in re.split(r"[\s,:;]+", _plain(text).lower().replace("\\x", " ")) if token]
    tokens = [token[2:] if token.startswith("0x") else token for token in tokens]
    if len(tokens) == 1 and len(tokens[0]) > 2:
        if len(tokens[0]) % 2:
            return None
        tokens = [tokens[0][i:i + 2] for i in range(0, len(tokens[0]), 2)]
    if not tokens or not all(re.fullmatch(r"[0-9a-f]{1,2}", token) for token in tokens):
        return None
    return bytes(int(token, 16) for token in tokens)


def _numbers(text):
    parts = [part for part in re.split(r"[\s,;]+", _plain(text)) if part]
    numbers = [_hex_number(part) for part in parts]
    return None if not numbers or None in numbers else numbers


def read_hexlist(text):
    numbers = _numbers(text)
    return None if numbers is None else tuple(numbers)


def read_hexset(text):
    numbers = _numbers(text)
    return None if numbers is None else tuple(sorted(numbers))


def _name(name):
    """One name as the sheet compares it: KERNEL32.dll, kernel32 and
    kernel32.DLL are one name, and so are VirtualAlloc,
    KERNEL32.VirtualAlloc, kernel32.dll!VirtualAlloc and VirtualAlloc()."""
    name = name.strip().lower()
    if name.endswith("()"):
        name = name[:-2]
    name = name.rsplit("!", 1)[-1]
    if name.endswith(".dll"):
        return name[:-4]
    return name.rsplit(".", 1)[-1]


def read_names(text):
    parts = [part for part in re.split(r"[\s,;]+", _plain(text.replace("()", ""))) if part]
    names = {_name(part) for part in parts if part.lower() not in ("and", "ve", "&")}
    names.discard("")
    return frozenset(names) or None


def read_word(text):
    """A word without case, spaces, "-" or "_": Windows CUI is WINDOWS_CUI."""
    word = re.sub(r"[\s_-]+", "", _plain(text)).lower().lstrip("%$").rstrip(".")
    return word or None


YES = {"yes", "y", "evet", "e", "true", "doğru", "dogru"}
NO = {"no", "n", "hayır", "hayir", "h", "false", "yanlış", "yanlis"}


def read_yesno(text):
    word = _plain(text).lower().strip(".!,;")
    return True if word in YES else False if word in NO else None


KINDS = {"hex": read_hex, "decimal": read_decimal, "hash": read_hash, "bytes": read_bytes,
         "hexlist": read_hexlist, "hexset": read_hexset, "names": read_names, "word": read_word,
         "yesno": read_yesno}


def value_of(line):
    """The value part of a label line: after "=", before a "#" note."""
    return line.split("#", 1)[0].strip()


def read_text(path):
    """The text of a sheet saved by any editor: UTF-8 with or without a BOM,
    UTF-16 with a BOM (Notepad's "Unicode"), or Windows' Turkish code page.
    Only a regular file is read: a pipe or a device would never end."""
    try:
        mode = os.stat(path).st_mode
        if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
            raise Unreadable("it is not a regular file")
        data = Path(path).read_bytes()
    except OSError as error:
        raise Unreadable(f"cannot read it: {error.strerror or error}") from None
    try:
        if data.startswith(codecs.BOM_UTF8):
            text = data[len(codecs.BOM_UTF8):].decode("utf-8")
        elif data.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
            text = data.decode("utf-16")
        else:
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError:
                text = data.decode("cp1254")
    except UnicodeDecodeError:
        raise Unreadable("it is not a text file") from None
    if "\0" in text:
        raise Unreadable("it is not a text file")
    return text.splitlines()


class Entry:
    def __init__(self, label, kind, points, accepted):
        self.label, self.kind, self.points, self.accepted = label, kind, points, accepted

    def right(self, text):
        """Whether `text` is right. Several values separated by "|", as the
        key writes them, are right only if every one of them is."""
        values = [KINDS[self.kind](part.strip()) for part in text.split("|")]
        return all(value is not None and value in self.accepted for value in values)


def read_key(path):
    """The key's entries, in the sheet's order."""
    entries = {}
    tag = None
    for number, line in enumerate(read_text(path), 1):
        if line.lstrip().startswith("#"):
            found = TAG.search(line)
            if found:
                tag = found.groups()
            continue
        match = LABEL_LINE.match(line)
        if not match:
            if line.strip():
                raise Unreadable(f"line {number} is neither a comment nor a value line")
            continue
        label = match.group(1)
        if tag is None:
            raise Unreadable(f"line {number}: no [kind, points] comment before {label}")
        kind, points = tag
        tag = None
        if kind not in KINDS:
            raise Unreadable(f"line {number}: {label} is of an unknown kind, {kind}")
        if label.lower() in entries:
            raise Unreadable(f"line {number}: {label} is there twice")
        accepted = set()
        for text in value_of(match.group(2)).split("|"):
            value = KINDS[kind](text.strip())
            if value is None:
                raise Unreadable(f"line {number}: {label}'s value {text.strip()!r} is not a {kind} value")
            accepted.add(value)
        entries[label.lower()] = Entry(label, kind, int(points), accepted)
    if not entries:
        raise Unreadable("it holds no value line")
    return list(entries.values())


def question_of(label):
    return int(QUESTION.match(label).group(1))


def read_questions(text):
    """The question numbers of a list such as "1-4,7,9-12", or None when it
    is not one."""
    numbers = set()
    for part in text.split(","):
        match = re.fullmatch(r"\s*(\d+)\s*(?:-\s*(\d+)\s*)?", part)
        if not match:
            return None
        first, last = int(match.group(1)), int(match.group(2) or match.group(1))
        if first > last:
            return None
        numbers.update(range(first, last + 1))
    return numbers


def grade(key, path, warn, questions=None):
    """(points, maximum, labels lost) of the sheet at `path`, of the given
    questions only if `questions` is a set of their numbers."""
    known = {entry.label.lower() for entry in key}
    given = {}
    for number, line in enumerate(read_text(path), 1):
        if line.lstrip().startswith("#"):
            continue
        match = LABEL_LINE.match(line)
        if not match:
            continue
        label = match.group(1).lower()
        if label not in known:
            warn(f"{path}: line {number}: {label} is not a line of the answer sheet, so it is not graded")
            continue
        given.setdefault(label, []).append(value_of(match.group(2)))
    if not given:
        raise Unreadable("it holds no line of the answer sheet (LABEL = value)")
    graded = [entry for entry in key if questions is None or question_of(entry.label) in questions]
    points, lost = 0, []
    for entry in graded:
        # An answer given more than once counts if every copy is right.
        values = {value for value in given.get(entry.label.lower(), []) if value}
        right = [entry.right(value) for value in values]
        if len(values) > 1 and not all(right):
            warn(f"{path}: {entry.label} is answered more than once, with different values")
        if right and all(right):
            points += entry.points
        else:
            lost.append(entry.label)
    return points, sum(entry.points for entry in graded), lost


def main():
    parser = argparse.ArgumentParser(
        description="Grades answer sheets of the ornek.exe lab against " + KEY_NAME +
                    ", which sits beside this script.")
    parser.add_argument("--questions", metavar="LIST",
                        help='grade only these questions, such as "1-4,7,9-12"')
    parser.add_argument("sheets", nargs="+", metavar="SHEET", help="a filled-in answer sheet")
    options = parser.parse_args()
    questions = None
    if options.questions is not None:
        questions = read_questions(options.questions)
        if not questions:
            parser.error(f"--questions {options.questions!r} is not a list such as 1-4,7,9-12")

    def warn(message):
        print(f"grade.py: {message}", file=sys.stderr)

    key_path = Path(__file__).resolve().parent / KEY_NAME
    try:
        # The key is the kit's own file, beside this script: not a link
        # that leads elsewhere.
        if key_path.is_symlink():
            raise Unreadable(f"it is a symbolic link (to {os.readlink(key_path)!r}), not the kit's own file")
        key = read_key(key_path)
    except Unreadable as error:
        warn(f"the key {key_path}: {error}")
        return 2
    if questions is not None and not any(question_of(entry.label) in questions for entry in key):
        warn(f"none of the questions {options.questions} has a value on the sheet")
        return 2
    status = 0
    for path in options.sheets:
        try:
            points, maximum, lost = grade(key, path, warn, questions)
        except Unreadable as error:
            warn(f"{path}: {error}")
            status = 2
            continue
        print(f"{path}: {points}/{maximum}" + (", lost " + ", ".join(lost) if lost else ""))
    return status


if __name__ == "__main__":
    sys.exit(main())
