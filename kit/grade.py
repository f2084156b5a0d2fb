#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Grades filled-in answer sheets of the ornek.exe lab against the key.

    python3 grade.py [options] [--] SHEET...
    python3 grade.py --class CLASS_CSV [--csv FILE] [options] [--] SHEET...

The options are --questions LIST, --class CLASS_CSV and --csv FILE; "--"
ends them, so that a sheet whose name starts with "-" is graded as a sheet:
grade.py -- -rf.txt. A file given twice, by one path or by two (./x and x,
a symbolic link, a hard link), is graded once, with a line on standard
error that says so.

The key is answer-sheet.key.txt, in the folder of this script; when an
ornek.exe is beside it, as in the teacher edition, the key must be that
exe's (the SHA-256 it gives is the exe's), or nothing is graded. For each
sheet it prints one line: the points of the values on the sheet out of
their maximum, and the labels of the answers that lost points, e.g.

    alice.txt: 65/70, lost 6.tls_callbacks, 12.gate_address

The explanations are not on the sheet: the teacher grades them with the
rubric (docs/rubric.md) and adds their points. With --questions, such as
"1-4,7,9-12", only those questions' values are graded, out of their own
maximum, for a lab that leaves some questions out.

Each value line of the key is "LABEL = VALUE", after a comment that gives
in brackets the kind of value and its points, "# [hex, 2 points] ...".
Where the key lists several values separated by "|", any one of them is
right; a sheet that lists several that way is right only if all of them
are, so the key itself scores full marks and a hedged answer does not.

A student's value is read the ways the tools print it and students copy
it:
- hex: with or without 0x, any case, leading zeros; as objdump
  (14000277c, "14000277c:" at the start of its line), x64dbg
  (000000014000277C) and WinDbg (00000001`4000277c) print an address; after
  a jump's or call's mnemonic ("jle 1400027d1"); with a "," "." ":" ";"
  or ")" after it. For the questions that a debugger on Windows answers,
  where the image moves (ASLR), also as an offset from the module's base
  (ornek.exe+0x277c, ornek+277C) or as the address on a base that Windows
  moves it to (00007FF6C3A1277C).
- hash: as sha256sum, certutil (bytes apart, capitals, its first and last
  lines pasted too), PowerShell's Get-FileHash and openssl print it.
- decimal: with a unit ("32 bytes"), thousands grouped (8,192 or 8.192),
  or in hex with 0x; a version as the tools write it (12, 12.2, GCC 12,
  12-win32, gcc 12.2.0).
- names: separated by ",", ";", "+", "/", "and" or "ve", in any order and
  case; a DLL with or without ".dll", a function with its DLL in front.
- words and names: in straight or curly quotes or backticks, in either case with
  Turkish letters (EVET, HAYIR, hayır; VİRTUALALLOC as a Turkish keyboard
  writes it). For the DLLs loaded, as a debugger lists them, ornek and the
  two DLLs of the import table too.
A note in parentheses or after "#" is left out.

A set (names, hexset) earns its points in proportion to the right members
it holds, and nothing when it holds a wrong one (docs/rubric.md).

Warnings, on standard error, name the file, the line and the label: a
number in a hex field that is right only when read as decimal (or the
other way round), a value that cannot be read as its kind, a line that is
neither a comment nor a label line, a label spelled otherwise than the
sheet's (read as that label when it differs only in case, spaces, dots,
"_" or "-"; not graded when a letter differs, with the label it was
probably meant for). Of the lines with labels the sheet does not have, the
first 20 are named one by one and the rest counted in one line, and so are
the lines that are neither comments nor label lines after the first 10. A
file that an editor saved as RTF or a word processor's document is
refused, with a word on saving it as plain text.

With --class, for a class whose students each have an exe of their own
(tools/class-kit), each sheet is graded against the key sheet of its
student's exe, as class.csv names it; the sheet is matched to its student by
its name and number lines or its file's name, and grade.py then counts the
full points per question, lists the sheets that hold another exe's values
and, with --csv, writes the class for a spreadsheet (HELP_AFTER below, which
--help prints, says how).

Exit status: 0 when every sheet was read, 1 when, with --class, a sheet
was left ungraded for it names no student, or two, or its student has
another, 2 on a usage error or when the key, class.csv or a sheet could not
be read (each such sheet is named on standard error, the others are still
graded).
"""

import argparse
import codecs
import csv
import errno
import hashlib
import io
import os
import re
import stat
import sys
import unicodedata
from fractions import Fraction
from pathlib import Path

KEY_NAME = "answer-sheet.key.txt"

# The sheet's format, which check.py and the kit's tools share.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kitlib  # noqa: E402
sys.path.pop(0)
LABEL_LINE, TAG, QUESTION = kitlib.LABEL_LINE, kitlib.TAG, kitlib.QUESTION

# A line of a sheet that is meant as a label line: a label of letters,
# digits, dots, spaces, "_" and "-", then "=". The label is matched with
# the key's in its folded form (see folded_label).
LOOSE_LABEL_LINE = re.compile(r"^\s*(\w[\w .-]{0,79}?)\s*=(.*)$")

# A sheet is some 25 KB; a file far larger is not one.
MAX_SHEET_BYTES = 1 << 20

# How many lines that are neither comments nor label lines are named one by
# one in a file; the rest are counted.
MAX_STRAY_WARNINGS = 10

# How many lines with a label that the answer sheet does not have are named
# one by one in a file, each with the labels it was probably meant for; the
# rest are counted, and no time is spent on their guesses.
MAX_LABEL_WARNINGS = 20

# The questions that a debugger on real Windows answers, in the key's
# x64dbg steps (docs/analysis.md, "The code part in Ghidra and x64dbg" and
# "The dynamic part in x64dbg and Ghidra"): the entry point (9), the gate
# and its jump (12), the calls and their slots (14), the call to
# VirtualAlloc and its return address (20), the gate's breakpoint (21).
# Windows moves the image there (ASLR), so for their addresses in the
# image the module-relative offset is right too. The key's comments do not
# say which tool answers a line, so the list is kept here.
WINDOWS_DEBUGGER_QUESTIONS = {9, 12, 14, 20, 21}

# The key's line whose value is the image base that the key's addresses
# are on; the offsets above are taken from it (see image_base).
IMAGE_BASE_LABEL = "25.pescan_imagebase"

# The bases that a 64-bit Windows 10 or 11 moves the image to (it is
# marked for high-entropy ASLR, as the key's 2 says): the top of the user
# address space, on a multiple of 64 KiB, where x64dbg and WinDbg show the
# gate at such addresses as 00007FF6C3A1277C or 00007ff6`c3a1277c. An
# address anywhere else that only shares the offset's low digits, a slip
# of a digit, is not one.
WINDOWS_BASES = range(0x7FF000000000, 0x800000000000, 0x10000)

# Lines that ask for the modules of the running process "other than ornek
# and the two above": a list copied whole from a debugger, x64dbg's on
# Windows or winedbg's `info share`, names those too, and they are neither
# right nor wrong there. Each is a name or the label of a key line whose
# names are meant.
ALSO_LISTED = {"3.other_loaded_dlls": ["ornek", "3.import_dlls"]}


class Unreadable(Exception):
    """A sheet or the key that cannot be read as an answer sheet."""


# Text as the readers see it.

QUOTES = "\"'`\u2018\u2019\u201a\u201b\u201c\u201d\u201e\u201f\u00ab\u00bb\u2039\u203a\u00b4"


def fold(text):
    """`text` without case, Turkish letters included: İ, I, ı and i are all
    one letter, so EVET, HAYIR and hayır, and VİRTUALALLOC as a Turkish
    keyboard's caps lock types it, read as the lower-case words."""
    for letter in "İIı":
        text = text.replace(letter, "i")
    return text.casefold().replace("i\u0307", "i")


def _without_notes(text):
    """The text without notes in parentheses or in objdump's <...>, nested
    or not, in one pass; as it is when they do not pair up."""
    kept, waiting = [], []  # the closing brackets awaited
    for char in text:
        if char in "(<":
            waiting.append(")" if char == "(" else ">")
            kept.append(" ")
        elif waiting and char == waiting[-1]:
            waiting.pop()
        elif not waiting:
            kept.append(char)
    return text if waiting else "".join(kept)


def _plain(text):
    """The text without notes, quotes or backticks, folded."""
    # A value written in brackets as a whole is no note: "(0x10)".
    text = _without_notes(text).strip() or re.sub(r"[()<>]", " ", text)
    for quote in QUOTES:
        text = text.replace(quote, " ")
    return fold(text).strip()


def _shorten(text, limit=60):
    return text if len(text) <= limit else text[:limit] + "…"


def _joined(items, word):
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + f" {word} " + items[-1]


def _or(items):
    return _joined(items, "or")


def _and(items):
    return _joined(items, "and")


# Readers: each turns a value as written into a canonical value, or None
# when the text is not a value of that kind.

class Offset(int):
    """An offset from the module's base: ornek.exe+0x277c."""


HEX_NUMBER = re.compile(r"(?:0x)?([0-9a-f]+)h?")
MODULE_OFFSET = re.compile(r"[\w-]+(?:\.exe)?\+(?:0x)?([0-9a-f]+)h?")
# The mnemonics an address follows in a listing: jumps and calls.
BRANCH = re.compile(r"(?:bnd\s+|notrack\s+)?(?:j[a-z]{1,4}|call[qlw]?|jmp[qlw]?)\s+")
# WinDbg writes a 64-bit address in two halves: 00000001`40002782.
WINDBG_ADDRESS = re.compile(r"\b([0-9a-fA-F]{8})`([0-9a-fA-F]{8})\b")
TRAILING = ",.:;)"
# A number in decimal, of no more digits than any value of the sheet needs.
DIGITS = r"\d{1,40}"


def _hex_number(text):
    text = text.strip().lower().lstrip("$").replace("_", "")
    if text in ("null", "false"):
        return 0
    match = HEX_NUMBER.fullmatch(text)
    return int(match.group(1), 16) if match else None


def read_hex(text):
    text = WINDBG_ADDRESS.sub(r"\1\2", text)
    text = _plain(text)
    # An objdump line: the address, its colon, then the instruction.
    line = re.match(r"([0-9a-f]+):\s", text + " ")
    if line:
        text = line.group(1)
    text = BRANCH.sub("", text, count=1) if BRANCH.match(text) else text
    text = text.rstrip(TRAILING).strip()
    offset = MODULE_OFFSET.fullmatch(text)
    if offset:
        return Offset(int(offset.group(1), 16))
    return _hex_number(text)


def _decimal_number(text):
    text = text.rstrip(TRAILING)
    if text.startswith("0x"):
        return _hex_number(text)
    # Thousands grouped as in English or in Turkish: 8,192 or 8.192.
    if re.fullmatch(r"\d{1,3}([,. ]\d{3})+", text):
        text = re.sub(r"[,. ]", "", text)
    return int(text) if re.fullmatch(DIGITS, text) else None


def read_decimal(text):
    text = _plain(text)
    # A unit after the number: "42 bytes", "2 fonksiyon".
    match = re.fullmatch(r"(\S+)\s+[^\W\d_]+\.?", text)
    if match:
        text = match.group(1)
    return _decimal_number(text)


COMPILER_WORDS = re.compile(r"(?:gnu|gcc|g\+\+|mingw(?:-w64)?|x86_64-w64-mingw32-g(?:cc|\+\+)|version|sürüm|sürümü"
                            r"|major|ana)[:,]?")
VERSION = re.compile(r"v?(\d{1,6})(?:\.\d+)*(?:[-~+][\w.+~-]*)?")


def read_version(text):
    """The major version in a version as the tools write it: 12, 12.2,
    GCC 12, 12-win32, gcc 12.2.0, GCC: (GNU) 12-win32."""
    words = [word for word in _plain(text).rstrip(".").split() if not COMPILER_WORDS.fullmatch(word)]
    if len(words) != 1:
        return None
    match = VERSION.fullmatch(words[0])
    return int(match.group(1)) if match else None


def read_hash(text):
    """The hex digits of the one hash in `text`, as sha256sum
    ("HASH  ornek.exe"), certutil ("SHA256 hash of ornek.exe: 3c ee ...
    CertUtil: -hashfile command completed successfully."), Get-FileHash
    ("SHA256  HASH  C:\\...\\ornek.exe") and openssl ("SHA2-256(ornek.exe)=
    HASH") print it: the run of hex words among the others."""
    runs, run = [], []

    def close():
        if run:
            runs.append("".join(run))
            run.clear()

    for token in re.split(r"[\s=]+", _plain(text)):
        # A word before a colon names what follows ("SHA 256: HASH"); a
        # comma or a stop ends the hash ("HASH, a match").
        named = token.endswith(":") and not re.fullmatch(r"(?:[0-9a-f]{2}:)+", token)
        ends = token.endswith((",", ";", "."))
        token = token.strip(TRAILING + "(*[]")
        # "sha256:HASH", as some tools tag it.
        tagged = re.fullmatch(r"[a-z][\w-]*:((?:0x)?[0-9a-f]{16,})", token)
        if tagged:
            close()
            token = tagged.group(1)
        digits = token.replace(":", "").replace("-", "").removeprefix("0x")
        if named or digits and not re.fullmatch(r"[0-9a-f]+", digits):
            close()
        elif digits:
            run.append(digits)
            if ends:
                close()
    close()
    long = {digits for digits in runs if len(digits) >= 16}
    if len(long) == 1:
        return long.pop()
    return runs[0] if len(runs) == 1 else None


def read_bytes(text):
    text = _plain(text).rstrip(".").replace("\\x", " ")
    tokens = [token for token in re.split(r"[\s,:;]+", text) if token]
    tokens = [token[2:] if token.startswith("0x") else token for token in tokens]
    if len(tokens) == 1 and len(tokens[0]) > 2:
        if len(tokens[0]) % 2:
            return None
        tokens = [tokens[0][i:i + 2] for i in range(0, len(tokens[0]), 2)]
    if not tokens or not all(re.fullmatch(r"[0-9a-f]{1,2}", token) for token in tokens):
        return None
    return bytes(int(token, 16) for token in tokens)


AND = {"and", "ve", "&", "+"}


def _members(text):
    """The members of a list: separated by ",", ";", white space or
    "and"/"ve", with a "." or ")" after the last."""
    parts = [part.rstrip(TRAILING) for part in re.split(r"[\s,;]+", _plain(text))]
    return [part for part in parts if part and part not in AND]


def _numbers(text):
    numbers = [_hex_number(part) for part in _members(text)]
    return None if not numbers or None in numbers else numbers


def read_hexlist(text):
    numbers = _numbers(text)
    return None if numbers is None else tuple(numbers)


def read_hexset(text):
    numbers = _numbers(text)
    return None if numbers is None else frozenset(numbers)


def _name(name):
    """One name as the sheet compares it: KERNEL32.dll, kernel32 and
    kernel32.DLL are one name, and so are VirtualAlloc,
    KERNEL32.VirtualAlloc, kernel32.dll!VirtualAlloc and VirtualAlloc()."""
    name = fold(name.strip()).rstrip(TRAILING)
    if name.endswith("()"):
        name = name[:-2]
    name = name.rsplit("!", 1)[-1]
    for suffix in (".dll", ".exe"):
        if name.endswith(suffix):
            return name[:-len(suffix)]
    return name.rsplit(".", 1)[-1]


def read_names(text):
    text = text.replace("()", "")
    parts = [part for part in re.split(r"[\s,;+/]+", _plain(text)) if part]
    names = {_name(part) for part in parts if part not in AND}
    names.discard("")
    return frozenset(names) or None


def read_word(text):
    """A word without case, spaces, "-" or "_": Windows CUI is WINDOWS_CUI."""
    word = re.sub(r"[\s_-]+", "", _plain(text)).lstrip("%$").rstrip(TRAILING)
    return word or None


def read_compiler(text):
    """A compiler's name, with its version after it or not: GCC 12,
    gcc 12.2.0, x86_64-w64-mingw32-gcc 12-win32."""
    words = _plain(text).split()
    if len(words) > 1 and VERSION.fullmatch(words[-1].rstrip(".")):
        words = words[:-1]
    return read_word(" ".join(words))


YES = {"yes", "y", "evet", "e", "true", "doğru", "dogru"}
NO = {"no", "n", "hayir", "h", "false", "yanliş", "yanlis"}


def read_yesno(text):
    words = [word for word in re.split(r"[\s.!,;:]+", _plain(text)) if word]
    if not words or words[0] not in YES | NO:
        return None
    answer = words[0] in YES
    # "yes, all match" is yes; "yes or no" is neither.
    if any(word in (NO if answer else YES) for word in words[1:]):
        return None
    return answer


KINDS = {"hex": read_hex, "decimal": read_decimal, "hash": read_hash, "bytes": read_bytes,
         "hexlist": read_hexlist, "hexset": read_hexset, "names": read_names, "word": read_word,
         "yesno": read_yesno}
SETS = {"names", "hexset"}


def reader(label, kind):
    """The reader of `label`'s values: its kind's, or for a version or a
    compiler the one that reads the version the tools write."""
    name = label.split(".", 1)[1].lower()
    if kind == "decimal" and name.endswith("version"):
        return read_version
    if kind == "word" and name.endswith("compiler"):
        return read_compiler
    return KINDS[kind]


def value_of(line):
    """The value part of a label line: after "=", before a "#" note."""
    return line.split("#", 1)[0].strip()


def points_text(points):
    """Points as the grader prints them: whole, or to two decimals."""
    if points.denominator == 1:
        return str(points.numerator)
    return f"{float(points):.2f}".rstrip("0").rstrip(".")


# Files.

LINE_END = re.compile(r"\r\n|\r|\n")
SAVE_AS_TEXT = "save it as plain text (.txt) in the editor and grade that file"
DOCUMENTS = [
    (b"{\\rtf", f"it is an RTF document (as WordPad saves one), not plain text: {SAVE_AS_TEXT}"),
    (b"PK\x03\x04", f"it is a word processor's document (.docx or .odt), not plain text: {SAVE_AS_TEXT}"),
    (b"\xd0\xcf\x11\xe0", f"it is a Word 97-2003 document (.doc), not plain text: {SAVE_AS_TEXT}"),
    (b"%PDF", f"it is a PDF, not plain text: {SAVE_AS_TEXT}"),
]


def _read_bytes(path):
    """The bytes of the regular file at `path`. It is opened without
    waiting, so a pipe or a device is named, not read: it would never end."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_NOCTTY", 0))
    except (OSError, ValueError) as error:
        raise Unreadable(f"cannot read it: {getattr(error, 'strerror', None) or error}") from None
    try:
        mode = os.fstat(descriptor).st_mode
        if stat.S_ISDIR(mode):
            raise Unreadable(f"cannot read it: {os.strerror(errno.EISDIR)}")
        if not stat.S_ISREG(mode):
            raise Unreadable("it is not a regular file")
        with os.fdopen(descriptor, "rb", closefd=False) as file:
            data = file.read(MAX_SHEET_BYTES + 1)
    except OSError as error:
        raise Unreadable(f"cannot read it: {error.strerror or error}") from None
    finally:
        os.close(descriptor)
    if len(data) > MAX_SHEET_BYTES:
        raise Unreadable(f"it is larger than {MAX_SHEET_BYTES // 1024} KiB, too large for an answer sheet")
    return data


def read_text(path):
    """The lines of a sheet saved by any editor: UTF-8 with or without a
    BOM, UTF-16 with a BOM (Notepad's "Unicode"), or Windows' Turkish code
    page, line by line, so a sheet that holds both is read too."""
    data = _read_bytes(path)
    start = data[len(codecs.BOM_UTF8):] if data.startswith(codecs.BOM_UTF8) else data
    for magic, message in DOCUMENTS:
        if start.lstrip().startswith(magic):
            raise Unreadable(message)
    if data.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
        try:
            text = data.decode("utf-16")
        except UnicodeDecodeError:
            raise Unreadable("it is not a text file") from None
    else:
        lines = []
        for line in start.split(b"\n"):
            try:
                lines.append(line.decode("utf-8"))
            except UnicodeDecodeError:
                try:
                    lines.append(line.decode("cp1254"))
                except UnicodeDecodeError:
                    raise Unreadable("it is not a text file") from None
        text = "\n".join(lines)
    # Lines end as an editor ends them, so that a line's number is the one
    # the editor shows.
    lines = LINE_END.split(text)
    if lines and not lines[-1]:
        lines.pop()
    if any("\0" in line for line in lines):
        raise Unreadable("it is not a text file")
    return lines


# The key.

class Entry:
    def __init__(self, label, kind, points, accepted):
        self.label, self.kind, self.points, self.accepted = label, kind, points, accepted
        self.read = reader(label, kind)
        # Set by read_key: the image base for offsets, the names that are
        # neither right nor wrong.
        self.base = None
        self.neutral = frozenset()

    @property
    def question(self):
        return question_of(self.label)

    def _score_one(self, value):
        """The points of one value already read, as a Fraction."""
        if value is None:
            return Fraction(0)
        if self.kind in SETS:
            return max(self._score_set(value, accepted) for accepted in self.accepted)
        if isinstance(value, Offset):
            right = self.base is not None and any(value == address - self.base for address in self.accepted)
        else:
            right = value in self.accepted or self._moved(value)
        return Fraction(self.points if right else 0)

    def _score_set(self, given, accepted):
        """Points in proportion to the right members, none for a wrong one."""
        given = frozenset(given) - self.neutral
        accepted = frozenset(accepted) - self.neutral
        if not given or not accepted or given - accepted:
            return Fraction(0)
        return Fraction(self.points * len(given & accepted), len(accepted))

    def _moved(self, address):
        """Whether `address` is one of the key's addresses in the image, with
        the image where Windows moves it."""
        return self.base is not None and any(address - (right - self.base) in WINDOWS_BASES
                                             for right in self.accepted)

    def score(self, text):
        """(points, notes) of `text` as written on a sheet. Several values
        separated by "|", as the key writes them, earn the least of
        theirs."""
        scores, notes = [], []
        for part in text.split("|"):
            part = part.strip()
            value = self.read(part)
            points = self._score_one(value)
            if points < self.points:
                notes.extend(self._why(part, value))
            scores.append(points)
        return min(scores), notes

    def _why(self, text, value):
        """Notes on a value that lost points, where its form says why."""
        if not text:
            return []
        if self.kind in SETS and value is not None:
            wrong = frozenset(value) - self.neutral - frozenset().union(*self.accepted)
            if wrong:
                members = sorted(hex(member) for member in wrong) if self.kind == "hexset" else sorted(wrong)
                return [f"{_and(members)} {'is' if len(members) == 1 else 'are'} not right here, "
                        "so the set earns none of its points"]
            return []
        if value is None:
            note = f"{_shorten(text)!r} cannot be read as a {self.kind} value"
            hexadecimal = _hex_number(_plain(text))
            if self.kind == "decimal" and hexadecimal is not None and hexadecimal in self.accepted:
                note += f"; did you mean hex 0x{_plain(text).removeprefix('0x')} = {hexadecimal}?"
            return [note]
        if isinstance(value, Offset) and self.base is None:
            return [f"{_shorten(text)} is an offset from the module's base, which only the lines of the questions "
                    "a debugger on Windows answers take; this one asks for the value as objdump prints it"]
        if self.kind == "hex" and re.fullmatch(DIGITS, _plain(text).rstrip(TRAILING)):
            decimal = int(_plain(text).rstrip(TRAILING))
            if self._score_one(decimal) == self.points:
                return [f"{_plain(text).rstrip(TRAILING)} reads as hex {hex(value)}; "
                        f"did you mean decimal {decimal} = {hex(decimal)}?"]
        if self.kind in ("hexlist", "hexset"):
            members = _members(text)
            if any(re.fullmatch(DIGITS, member) for member in members) and \
                    all(re.fullmatch(DIGITS, member) or _hex_number(member) is not None for member in members):
                decimals = [int(member) if re.fullmatch(DIGITS, member) else _hex_number(member)
                            for member in members]
                if self._score_one(tuple(decimals) if self.kind == "hexlist" else frozenset(decimals)) == self.points:
                    hexes = ", ".join(hex(_hex_number(member)) for member in members)
                    return [f"{', '.join(members)} reads as hex {hexes}; did you mean decimal {', '.join(members)} = "
                            f"{', '.join(hex(number) for number in decimals)}?"]
        if self.kind == "decimal" and isinstance(value, int):
            written = _plain(text).rstrip(TRAILING)
            if re.fullmatch(r"[0-9a-f]+", written) and int(written, 16) in self.accepted:
                return [f"{written} reads as decimal {value}; did you mean hex 0x{written} = {int(written, 16)}?"]
        return []


def read_key(path):
    """The key's entries, in the sheet's order."""
    entries = {}
    try:
        lines = kitlib.read_sheet(read_text(path))
    except kitlib.Malformed as error:
        raise Unreadable(str(error)) from None
    for line in lines:
        number, label, kind = line.number, line.label, line.kind
        if kind not in KINDS:
            raise Unreadable(f"line {number}: {label} is of an unknown kind, {kind}")
        accepted = set()
        read = reader(label, kind)
        for text in value_of(line.value).split("|"):
            value = read(text.strip())
            if value is None or isinstance(value, Offset):
                raise Unreadable(f"line {number}: {label}'s value {text.strip()!r} is not a {kind} value")
            accepted.add(value)
        entries[label.lower()] = Entry(label, kind, line.points, accepted)
    if not entries:
        raise Unreadable("it holds no value line")
    base = image_base(entries)
    for entry in entries.values():
        if (base is not None and entry.kind == "hex" and entry.question in WINDOWS_DEBUGGER_QUESTIONS
                and all(value >= base for value in entry.accepted)):
            entry.base = base
        neutral = set()
        for item in ALSO_LISTED.get(entry.label.lower(), []):
            if item.lower() in entries:
                for names in entries[item.lower()].accepted:
                    neutral.update(names)
            else:
                neutral.add(item)
        entry.neutral = frozenset(neutral)
    return list(entries.values())


def image_base(entries):
    """The image base that the key's addresses are on: its line for it, or
    else the start of the 64 KiB that holds the lowest address of the
    questions a debugger on Windows answers (the image's first section
    starts there)."""
    line = entries.get(IMAGE_BASE_LABEL)
    if line is not None and line.kind == "hex" and len(line.accepted) == 1:
        return next(iter(line.accepted))
    addresses = [value for entry in entries.values() if entry.kind == "hex"
                 and entry.question in WINDOWS_DEBUGGER_QUESTIONS for value in entry.accepted if value >= 0x10000]
    return min(addresses) & ~0xFFFF if addresses else None


def question_of(label):
    return int(QUESTION.match(label).group(1))


# The labels of a sheet.

def folded_label(label):
    """A label without case, spaces, dots, "_" or "-": 12.GATE_Address,
    12.gate address and 12gate_address are 12.gate_address."""
    return re.sub(r"[\s._-]+", "", fold(label))


def _one_typo(a, b):
    """Whether `a` becomes `b` by one letter added, left out, changed, or
    two neighbours swapped."""
    if a == b or abs(len(a) - len(b)) > 1:
        return False
    if len(a) == len(b):
        differ = [i for i in range(len(a)) if a[i] != b[i]]
        return len(differ) == 1 or (len(differ) == 2 and differ[1] == differ[0] + 1
                                    and a[differ[0]] == b[differ[1]] and a[differ[1]] == b[differ[0]])
    short, long = (a, b) if len(a) < len(b) else (b, a)
    i = 0
    while i < len(short) and short[i] == long[i]:
        i += 1
    return short[i:] == long[i + 1:]


class Labels:
    """The key's labels, as a sheet may spell them."""

    def __init__(self, key):
        self.exact = {entry.label.lower(): entry for entry in key}
        folded = {}
        for entry in key:
            folded.setdefault(folded_label(entry.label), []).append(entry)
        self.folded = {name: entries[0] for name, entries in folded.items() if len(entries) == 1}
        names = {}
        for entry in key:
            names.setdefault(folded_label(entry.label.split(".", 1)[1]), []).append(entry)
        self.names = names

    def find(self, written, guess=True):
        """(entry, None) for a label read as the key's, or (None, the
        labels it was probably meant for; none without `guess`)."""
        entry = self.exact.get(written.lower())
        if entry is not None:
            return entry, None
        folded = folded_label(written)
        entry = self.folded.get(folded)
        if entry is not None:
            return entry, None
        if len(folded) > 80 or not guess:
            return None, []
        near = [entry for name, entry in self.folded.items() if _one_typo(folded, name)]
        # The label without its question's number: "gate_address".
        near += [entry for entry in self.names.get(folded, []) if entry not in near]
        return None, [entry.label for entry in near]


def grade(key, path, warn, questions=None):
    """(points, maximum, [(label, points, maximum)] of the answers that lost
    points) of the sheet at `path`, of the questions that `questions`, a
    test of a question's number, passes, or of all."""
    labels = Labels(key)
    notes = []  # (line, message), told in the order of the lines

    def note(number, message):
        notes.append((number, f"{path}: line {number}: {message}"))

    given = {}  # label: [(line, value, the lines after it that are no label line)]
    stray = []  # (line, its label line's answer or None, the text)
    unknown = 0  # the lines with a label the sheet does not have
    last = None
    for number, line in enumerate(read_text(path), 1):
        if line.lstrip().startswith("#"):
            last = None
            continue
        if not line.strip():
            last = None
            continue
        match = LOOSE_LABEL_LINE.match(line)
        if not match:
            if last is not None:
                last[2].append((number, line.split("#", 1)[0].strip()))
            stray.append((number, last, line))
            continue
        written = match.group(1).strip()
        entry, near = labels.find(written, guess=unknown < MAX_LABEL_WARNINGS)
        if entry is None:
            last = None
            unknown += 1
            if unknown > MAX_LABEL_WARNINGS:
                continue
            if near:
                note(number, f"{_shorten(written)} is not a line of the answer sheet, so it is not graded; "
                             f"did you mean {_or(near)}?")
            else:
                note(number, f"{_shorten(written)} is not a line of the answer sheet, so it is not graded")
            continue
        if written != entry.label:
            note(number, f"{_shorten(written)} is read as {entry.label}")
        last = (entry, number, [])
        given.setdefault(entry.label.lower(), []).append((number, value_of(match.group(2)), last[2]))
    if unknown > MAX_LABEL_WARNINGS:
        rest = unknown - MAX_LABEL_WARNINGS
        notes.append((float("inf"), f"{path}: and {rest} more line{'s' if rest != 1 else ''} with labels that the "
                                    "answer sheet does not have, so they are not graded"))
    if not given:
        # What it holds is told first: labels that it spells otherwise.
        for _, message in notes:
            warn(message)
        raise Unreadable("it holds no line of the answer sheet (LABEL = value)")

    graded = [entry for entry in key if questions is None or questions(entry.question)]
    joined = set()  # the lines after a label line that were read with it
    scores = score_answers(graded, given, joined, lambda number, message: note(number, message),
                           lambda number, message: notes.append((number, f"{path}: {message}")))
    points = sum(scores.values(), Fraction(0))
    lost = [(entry.label, scores[entry.label], entry.points) for entry in graded
            if scores[entry.label] < entry.points]
    told = 0
    for number, last, line in stray:
        if number in joined:
            note(number, f"neither a comment nor a label line; read as part of {last[0].label}'s value above it")
            continue
        told += 1
        if told > MAX_STRAY_WARNINGS:
            continue
        # "12.gate_address: 0x14000277c", with a colon for the "=".
        colon = re.match(r"\s*(\w[\w .-]{0,79}?)\s*:", line)
        entry = labels.find(colon.group(1))[0] if colon else None
        if entry is not None:
            note(number, f"neither a comment nor a label line (LABEL = value): it starts with {entry.label} and "
                         "a \":\" where the \"=\" goes, so it is not graded")
        else:
            note(number, "neither a comment nor a label line (LABEL = value), so it is not graded")
    if told > MAX_STRAY_WARNINGS:
        notes.append((float("inf"), f"{path}: and {told - MAX_STRAY_WARNINGS} more lines that are neither "
                                    "comments nor label lines"))
    for _, message in sorted(notes, key=lambda item: item[0]):
        warn(message)
    return Graded(points, sum(entry.points for entry in graded), lost, scores,
                  lambda other: score_answers([entry for entry in other
                                               if questions is None or questions(entry.question)], given))


class Graded:
    """A sheet as graded against its key: its points out of the maximum,
    the answers that lost points, each label's points, and `against`, which
    scores the same answers against another key ({label: points})."""

    def __init__(self, points, maximum, lost, scores, against):
        self.points, self.maximum, self.lost, self.scores, self.against = points, maximum, lost, scores, against

    def __iter__(self):
        return iter((self.points, self.maximum, self.lost))


def score_answers(entries, given, joined=None, note=None, note_lines=None):
    """{label: points} of the answers `given` ({label in lower case: [(line,
    value, the lines after it)]}) to `entries`; each answer's notes are told
    to note(line, message), a label answered twice two ways to
    note_lines(line, message), and the lines read with the line above them
    added to `joined`."""
    joined = set() if joined is None else joined
    result = {}
    for entry in entries:
        answers = given.get(entry.label.lower(), [])
        scores = {}
        for number, value, rest in answers:
            if not value and not rest:
                continue
            score, why = entry.score(value)
            if rest and score < entry.points:
                together = " ".join([value] + [text for _, text in rest])
                with_rest, why_with_rest = entry.score(together)
                if with_rest > score:
                    score, why = with_rest, why_with_rest
                    joined.update(line for line, _ in rest)
                    value = together
            if note is not None:
                for message in why:
                    note(number, f"{entry.label}: {message}")
            scores[value] = score
        if note_lines is not None and len(scores) > 1 and min(scores.values()) < entry.points:
            lines = [str(number) for number, value, rest in answers if value or rest]
            note_lines(int(lines[-1]), f"lines {_and(lines)}: {entry.label} is answered more than once, "
                                       "with different values")
        result[entry.label] = min(scores.values()) if scores else Fraction(0)
    return result


# The key's own exe.

def exe_hash_of_key(key):
    """The SHA-256 of the exe that a key describes: the value of its line
    of a hash 64 hex digits long (the imphash is shorter), or None when it
    has none."""
    for entry in key:
        if entry.kind == "hash":
            digests = [value for value in entry.accepted if len(value) == 64]
            if len(digests) == 1 and len(entry.accepted) == 1:
                return digests[0]
    return None


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def check_key_against_exe(key, key_path):
    """Raises Unreadable when an ornek.exe beside the key is not the exe the
    key describes."""
    exe = key_path.parent / "ornek.exe"
    if not os.path.lexists(exe):
        return
    given = exe_hash_of_key(key)
    if given is None:
        return
    try:
        actual = file_sha256(exe)
    except OSError as error:
        raise Unreadable(f"cannot read the ornek.exe beside it: {error.strerror or error}") from None
    if actual != given:
        raise Unreadable(f"it is not the key of the ornek.exe beside it: it gives the SHA-256 {given}, and "
                         f"ornek.exe's is {actual}")


# A class: class.csv, as tools/class-kit writes it, and the students' sheets.

CLASS_COLUMNS = ["student", "seed", "exe_sha256", "zip", "zip_sha256", "key_sheet"]

# The header lines of the sheet that say whose it is, and the ways a
# student may shorten them: "# Name / Ad Soyad: Ayşe Yılmaz".
NAME_HEADINGS = ["Name / Ad Soyad", "Name", "Ad Soyad", "Adı Soyadı", "Ad", "İsim", "Student", "Öğrenci"]
NUMBER_HEADINGS = ["Student number / Öğrenci numarası", "Student number", "Öğrenci numarası",
                   "Öğrenci no", "Number", "Numara", "No"]
HEADING_LINE = re.compile(r"^[\s#]*([^\W\d_][\w ./]{0,60}?)\s*:\s*(.*?)\s*$")

# The kinds of value whose right answer a student could guess or share
# without the exe (yes or no, a word, a list of names): they do not count as
# signs of another student's exe.
GUESSABLE_KINDS = {"yesno", "word", "names"}

# A sheet holds another student's values when at least this many of the
# values in which the two students' exes differ are the other's and not its
# own, and those are more than its own or at least a fifth of them.
COPIED_AT_LEAST = 2
COPIED_SHARE = Fraction(1, 5)

# What the --csv file's cells must not start with: a spreadsheet runs such
# a cell as a formula. A ' in front makes it text (OWASP's advice).
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


class Refused(Exception):
    """A class that cannot be graded; the message says why, in one line."""


def _without_marks(text):
    return "".join(char for char in unicodedata.normalize("NFKD", text) if not unicodedata.combining(char))


def identity(text, strict=True):
    """A name or number as it is matched: Turkish letters folded (İ, I, ı
    and i alike), runs of spaces, "-", "_" and "." one space; without strict,
    the letters' marks left out too, so that ayse-yilmaz is Ayşe Yılmaz.

    Two lines of class.csv whose names have one identity (strict) are one
    student to grade.py, which refuses such a class.csv; tools that write a
    class.csv import this function (from grade import identity, with this
    folder on sys.path) to refuse such a roster first, so what it returns
    stays as it is."""
    text = fold(unicodedata.normalize("NFC", text))
    if not strict:
        text = _without_marks(text)
    return " ".join(re.split(r"[\s._-]+", text)).strip()


class Student:
    def __init__(self, name, exe_sha256, key_sheet, key, line):
        self.name, self.exe_sha256, self.key_sheet, self.key, self.line = name, exe_sha256, key_sheet, key, line
        words = name.split()
        numbers = [word for word in words if word.isdigit()]
        others = [word for word in words if not word.isdigit()]
        # A roster line may hold a name and a number: either names them.
        self.names = [name] + ([" ".join(others)] if numbers and others else []) + \
                     (numbers if others else [])

    def identities(self, strict):
        return {identity(name, strict) for name in self.names} - {""}


def _inside(folder, relative):
    """Whether `relative` names a file under `folder` through no symbolic
    link; why not, or None."""
    if not relative:
        return "gives no key sheet"
    if os.path.isabs(relative) or re.match(r"^[A-Za-z]:", relative):
        return f"gives the key sheet {relative!r}, which is not a path inside {folder}"
    parts = [part for part in re.split(r"[/\\]", relative) if part not in ("", ".")]
    if ".." in parts:
        return f"gives the key sheet {relative!r}, which leads out of {folder}"
    path = folder
    for part in parts:
        path = path / part
        if path.is_symlink():
            return f"gives the key sheet {relative!r}, and {path} is a symbolic link"
    return None


def read_class(path):
    """The students of class.csv at `path`, in its order, each with their
    key; raises Refused."""
    folder = Path(path).parent
    try:
        data = _read_bytes(path)
    except Unreadable as error:
        raise Refused(f"{path}: {error}") from None
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        raise Refused(f"{path}: it is not UTF-8 text, as tools/class-kit writes it") from None
    rows = csv.reader(io.StringIO(text, newline=""))
    try:
        header = next(rows, None)
        if header is None:
            raise Refused(f"{path}: it is empty")
        missing = [column for column in CLASS_COLUMNS if column not in header]
        if missing:
            raise Refused(f"{path}: it has no column {_and(missing)} (tools/class-kit writes "
                          f"{', '.join(CLASS_COLUMNS)})")
        students, seen = [], {}
        for fields in rows:
            line = rows.line_num
            if not any(field.strip() for field in fields):
                continue
            if len(fields) != len(header):
                raise Refused(f"{path}: line {line}: {len(fields)} fields, and the header names {len(header)}")
            row = dict(zip(header, fields))
            name = unicodedata.normalize("NFC", row["student"].strip())
            name = name[1:] if name.startswith("'") and name[1:].startswith(FORMULA_STARTS) else name  # unguarded
            if not name:
                raise Refused(f"{path}: line {line}: it names no student")
            where = f"{path}: line {line} ({_shorten(name, 40)})"
            if identity(name) in seen:
                raise Refused(f"{where}: the student is there already, on line {seen[identity(name)]}: "
                              "each student once")
            seen[identity(name)] = line
            exe_hash = row["exe_sha256"].strip().lower()
            if not re.fullmatch(r"[0-9a-f]{64}", exe_hash):
                raise Refused(f"{where}: exe_sha256 {_shorten(row['exe_sha256'], 70)!r} is not a SHA-256")
            outside = _inside(folder, row["key_sheet"].strip())
            if outside:
                raise Refused(f"{where}: {outside}")
            key_sheet = folder / row["key_sheet"].strip()
            try:
                key = read_key(key_sheet)
            except Unreadable as error:
                raise Refused(f"{where}: the key sheet {key_sheet}: {error}") from None
            given = exe_hash_of_key(key)
            if given != exe_hash:
                said = "gives no SHA-256 of an exe" if given is None else f"gives the SHA-256 {given}"
                raise Refused(f"{where}: the key sheet {key_sheet} is not the key of this student's exe: it {said}, "
                              f"and class.csv gives {exe_hash}")
            students.append(Student(name, exe_hash, key_sheet, key, line))
    except csv.Error as error:
        raise Refused(f"{path}: line {rows.line_num}: it is not CSV as tools/class-kit writes it ({error})") from None
    if not students:
        raise Refused(f"{path}: it names no student")
    lines = [(entry.label, entry.kind, entry.points) for entry in students[0].key]
    for student in students[1:]:
        if [(entry.label, entry.kind, entry.points) for entry in student.key] != lines:
            raise Refused(f"{path}: the key sheets of {students[0].name} and {student.name} do not hold the same "
                          "lines with the same points: make the class's key sheets from one answer sheet")
    return students


def sheet_says(path, lines):
    """[(where, text)] of whose the sheet at `path`, of `lines`, is: its name
    and number lines, and its file's name."""
    said = []
    def heading(text):
        return identity(re.sub(r"\s*/\s*", " / ", text))

    headings = {heading(name): kind for kind, names in (("name", NAME_HEADINGS), ("number", NUMBER_HEADINGS))
                for name in names}
    for line in lines:
        if LABEL_LINE.match(line):
            continue
        match = HEADING_LINE.match(line)
        if match and heading(match.group(1)) in headings and match.group(2).split("#", 1)[0].strip():
            kind = headings[heading(match.group(1))]
            said.append((f"its {kind} line", match.group(2).split("#", 1)[0].strip()))
    said.append(("its file name", Path(path).stem))
    return said


def match_sheet(path, students):
    """{student: [where the sheet names them]} of the students a sheet
    names: for each thing it says, the students it names as written, or
    else with the letters' marks left out. Raises Unreadable."""
    named = {}
    for where, text in sheet_says(path, read_text(path)):
        for strict in (True, False):
            found = [student for student in students if identity(text, strict) in student.identities(strict)]
            if found:
                for student in found:
                    named.setdefault(student, []).append(where)
                break
    return named


def copied_from(graded, own, others):
    """[(other, theirs, differing)] of the keys among `others` ([(name,
    key)]) whose values the sheet holds rather than those of its own key
    `own`: `theirs` of the `differing` values in which the two keys differ
    (leaving out those a student could guess) are right on the other's key
    and not on its own, most first; those of less than half of the most are
    left out."""
    found = []
    own_entries = {entry.label: entry for entry in own}
    for name, key in others:
        entries = {entry.label: entry for entry in key}
        differing = [label for label, entry in own_entries.items()
                     if label in entries and label in graded.scores and entry.kind not in GUESSABLE_KINDS
                     and entries[label].accepted != entry.accepted]
        if not differing:
            continue
        theirs_scores = graded.against(key)
        theirs = sum(1 for label in differing if theirs_scores.get(label, 0) == entries[label].points
                     and graded.scores[label] < own_entries[label].points)
        mine = sum(1 for label in differing if graded.scores[label] == own_entries[label].points
                   and theirs_scores.get(label, 0) < entries[label].points)
        if theirs >= COPIED_AT_LEAST and (theirs > mine or theirs >= COPIED_SHARE * len(differing)):
            found.append((name, theirs, len(differing)))
    found.sort(key=lambda item: -item[1])
    # A sheet copied whole from one exe shares a few values with others by
    # chance: a match of less than half the best one is that, not a source.
    return [item for item in found if 2 * item[1] >= found[0][1]]


def spreadsheet_text(text):
    """A cell that a spreadsheet shows as the text it is, never runs."""
    return "'" + text if text.startswith(FORMULA_STARTS) else text


def write_class_csv(path, students, questions, results):
    """One row per student: the sheet, each question's points, the total,
    the maximum and a note; in UTF-8 with a BOM, fields separated by
    commas."""
    with open(path, "w", encoding="utf-8-sig", newline="") as file:
        writer = csv.writer(file, lineterminator="\r\n")
        writer.writerow(["student", "sheet"] + [str(question) for question in questions] +
                        ["total", "maximum", "note"])
        for student in students:
            sheet, graded, note = results.get(student, (None, None, "no sheet"))
            if graded is None:
                cells = [""] * (len(questions) + 2)
            else:
                per_question = {question: Fraction(0) for question in questions}
                for entry in student.key:
                    if entry.label in graded.scores:
                        per_question[entry.question] += graded.scores[entry.label]
                cells = [points_text(per_question[question]) for question in questions] + \
                        [points_text(graded.points), str(graded.maximum)]
            writer.writerow([spreadsheet_text(student.name), spreadsheet_text(sheet or "")] + cells +
                            [spreadsheet_text(note)])


def counts_table(questions, full, graded_count, width=15):
    """Lines of a table: how many of the graded sheets (one a student) have
    full points in each question, `width` questions a row."""
    lines = [f"Students with full points, question by question ({graded_count} sheet{'s' if graded_count != 1 else ''} graded):"]
    for start in range(0, len(questions), width):
        part = questions[start:start + width]
        lines.append("  question " + "".join(f"{question:>4}" for question in part))
        lines.append("  students " + "".join(f"{full[question]:>4}" for question in part))
    return lines


def once_each(paths, warn):
    """`paths` with each file once: a path that leads to a file given before
    it (the same path, ./x for x, a symbolic or a hard link) is left out,
    with a warning. A path that leads to no file is told apart by its
    absolute form, so that it is named as unreadable once."""
    kept, first = [], {}
    for path in paths:
        try:
            found = os.stat(path)
            same = ("file", found.st_dev, found.st_ino)
        except (OSError, ValueError):
            same = ("path", os.path.abspath(path))
        if same in first:
            what, done = ("file", "graded") if same[0] == "file" else ("path", "read")
            warn(f"{path}: it is the same {what} as {first[same]}, given before it, so it is {done} once")
            continue
        first[same] = path
        kept.append(path)
    return kept


def grade_class(options, questions, reference, warn):
    """Grades the sheets of a class; returns the exit status."""
    try:
        students = read_class(options.class_csv)
    except Refused as error:
        warn(str(error))
        return 2
    key = students[0].key
    if questions is not None and not any(questions(entry.question) for entry in key):
        warn(f"none of the questions {options.questions} has a value on the sheet")
        return 2
    status = 0
    given = once_each(options.sheets, warn)
    sheets = {}  # student: [paths]
    for path in given:
        try:
            named = match_sheet(path, students)
        except Unreadable as error:
            warn(f"{path}: {error}")
            status = 2
            continue
        if not named:
            warn(f"{path}: it names no student of the class (its name and number lines and its file name match "
                 "none), so it is not graded")
            status = max(status, 1)
        elif len(named) > 1:
            which = [f"{student.name} ({_and(where)})" for student, where in named.items()]
            warn(f"{path}: it names {_and(which)}, more than one student, so it is not graded")
            status = max(status, 1)
        else:
            (student,) = named
            sheets.setdefault(student, []).append(path)
    results = {}  # student: (sheet, Graded or None, note)
    graded_in_order = []
    for student in students:
        paths = sheets.get(student, [])
        if len(paths) > 1:
            warn(f"{_and(paths)} all name {student.name}, who hands in one sheet, so none of them is graded")
            results[student] = ("; ".join(paths), None, f"{len(paths)} sheets")
            status = max(status, 1)
    for path in given:
        for student in students:
            if sheets.get(student) != [path]:
                continue
            try:
                graded = grade(student.key, path, warn, questions)
            except Unreadable as error:
                warn(f"{path}: {error}")
                results[student] = (path, None, "sheet unreadable")
                status = 2
                continue
            lost_text = ", ".join(label if score == 0 else f"{label} ({points_text(score)}/{out_of})"
                                  for label, score, out_of in graded.lost)
            print(f"{student.name} ({path}): {points_text(graded.points)}/{graded.maximum}" +
                  (", lost " + lost_text if graded.lost else ""), flush=True)
            results[student] = (path, graded, "")
            graded_in_order.append((student, path, graded))
    question_numbers = list(dict.fromkeys(entry.question for entry in key
                                          if questions is None or questions(entry.question)))
    full = {question: 0 for question in question_numbers}
    for student, _, graded in graded_in_order:
        for question in question_numbers:
            entries = [entry for entry in student.key if entry.question == question]
            if all(graded.scores[entry.label] == entry.points for entry in entries):
                full[question] += 1
    if graded_in_order:
        print()
        for line in counts_table(question_numbers, full, len(graded_in_order)):
            print(line)
    flagged = []
    others_of = [(student.name, student.key) for student in students]
    if reference is not None and exe_hash_of_key(reference) not in {student.exe_sha256 for student in students}:
        others_of.append((None, reference))
    for student, path, graded in graded_in_order:
        others = [(name, other) for name, other in others_of if other is not student.key]
        notes = []
        for name, theirs, differing in copied_from(graded, student.key, others):
            if name is None:  # the key beside this script
                flagged.append(f"  {student.name} ({path}): {theirs} of the {differing} values in which "
                               f"{student.name}'s exe differs from the reference exe are the published key's")
                notes.append(f"values of the published key ({theirs} of {differing})")
            else:
                flagged.append(f"  {student.name} ({path}): {theirs} of the {differing} values in which "
                               f"{student.name}'s exe differs from {name}'s are {name}'s")
                notes.append(f"values of {name}'s exe ({theirs} of {differing})")
        if notes:
            results[student] = (path, graded, "; ".join(notes))
    if flagged:
        print()
        print("Sheets with values of another exe than their own:")
        for line in flagged:
            print(line)
    if options.csv is not None:
        try:
            write_class_csv(options.csv, students, question_numbers, results)
        except OSError as error:
            warn(f"{options.csv}: cannot write it: {error.strerror or error}")
            return 2
    return status


def read_questions(text):
    """A test of question numbers for a list such as "1-4,7,9-12"; raises
    ValueError, saying why, when it is not one."""
    ranges = []
    if not text.strip():
        raise ValueError("the list is empty; give one such as 1-4,7,9-12")
    for part in text.split(","):
        if not part.strip():
            raise ValueError("an item between its commas is empty; give a list such as 1-4,7,9-12")
        match = re.fullmatch(r"\s*(\d{1,6})\s*(?:-\s*(\d{1,6})\s*)?", part)
        if not match:
            raise ValueError(f"{_shorten(part.strip(), 20)!r} is not a question number or a range; "
                             "give a list such as 1-4,7,9-12")
        first, last = int(match.group(1)), int(match.group(2) or match.group(1))
        if first > last:
            raise ValueError(f"the range {first}-{last} runs backwards and holds no question; "
                             f"did you mean {last}-{first}?")
        ranges.append((first, last))
    return lambda number: any(first <= number <= last for first, last in ranges)


HELP_AFTER = """\
with --class, a sheet is the student's whose name or number its "Name / Ad
Soyad:" or "Student number / Öğrenci numarası:" line gives, or its file's
name (Ayşe Yılmaz.txt, ayse-yilmaz.txt, 20261224.txt): in either case,
Turkish letters folded (İ and i, I and ı alike), spaces, "-", "_" and "."
alike, and the letters' marks left out if nothing matches with them (so
in a class of an Ayşe and an Ayse, "Ayşe" is Ayşe's and "Ayse" Ayse's); a
student whose line in class.csv holds a name and a number is matched by
either. A sheet that names no student, or two, is named on standard error
and not graded, and so are the sheets of a student who has more than one.
Each sheet is graded against its own student's key sheet, and after the
sheets' lines come how many have full points in each question, and the
sheets that hold another exe's values: at least 2 of the values in which the
two exes differ (addresses, offsets, the hash; not yes or no, words or
names) right for the other's and wrong for its own, and more of those
than of its own or at least a fifth of such values (an exe that matches
less than half as many as the best one is left out). The other exe is a
classmate's or the one of the key beside grade.py, the published one.

--csv FILE writes a row per student of class.csv, in its order: the sheet,
each question's points, the total, the maximum and a note (no sheet, two
sheets, another exe's values). It is UTF-8 with a byte order mark, which
Excel needs to show Turkish letters; commas separate the fields, with
quotes where a field holds one; points have a dot (1.5). A name, a sheet's
path or a note that starts with =, +, -, @, a tab or a carriage return gets
a ' in front, so that a spreadsheet shows it as text and never runs it as a
formula.

grade.py stops, with exit status 2, when the key sheet beside it is not the
key of the ornek.exe beside it (the SHA-256 on the key is not the exe's),
and with --class when class.csv lacks a column, names a student twice or a
key sheet outside its folder or through a symbolic link, or a key sheet
that does not give its row's exe_sha256.

A sheet whose name starts with "-" goes after "--", which ends the options:
grade.py -- -rf.txt. A file given twice, by one path or by two (./x and x,
a symbolic or a hard link), is graded once, and standard error says so;
with --class, two files that name one student are still two sheets.

exit status: 0 every sheet was read and graded; 1 (with --class) a sheet
was not graded for it names no student or two, or its student has two;
2 a usage error, a key or class.csv refused, or a sheet that could not be
read (each named on standard error; the others are still graded).
"""


def main():
    parser = argparse.ArgumentParser(
        usage="%(prog)s [options] [--] SHEET...\n"
              "       %(prog)s --class CLASS_CSV [--csv FILE] [options] [--] SHEET...",
        description="Grades answer sheets of the ornek.exe lab against " + KEY_NAME +
                    ", which sits beside this script, or, with --class, each against its own student's key sheet.",
        epilog=HELP_AFTER, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--questions", metavar="LIST",
                        help='grade only these questions, such as "1-4,7,9-12"')
    parser.add_argument("--class", dest="class_csv", metavar="CLASS_CSV",
                        help="the class.csv of tools/class-kit: grade each sheet against its student's key sheet")
    parser.add_argument("--csv", metavar="FILE", help="with --class, write the class's points to FILE, a row per "
                                                     "student, for a spreadsheet")
    parser.add_argument("sheets", nargs="+", metavar="SHEET",
                        help='a filled-in answer sheet; after "--", which ends the options, also one whose '
                             'name starts with "-"')
    options = parser.parse_args()
    if options.csv is not None and options.class_csv is None:
        parser.error("--csv writes a row per student of a class: give the class with --class CLASS_CSV")
    questions = None
    if options.questions is not None:
        try:
            questions = read_questions(options.questions)
        except ValueError as error:
            parser.error(f"--questions {_shorten(options.questions, 40)!r}: {error}")

    def warn(message):
        print(f"grade.py: {message}", file=sys.stderr)

    key_path = Path(__file__).resolve().parent / KEY_NAME
    try:
        # The key is the kit's own file, beside this script: not a link
        # that leads elsewhere.
        if key_path.is_symlink():
            raise Unreadable(f"it is a symbolic link (to {os.readlink(key_path)!r}), not the kit's own file")
        key = read_key(key_path)
        check_key_against_exe(key, key_path)
    except Unreadable as error:
        warn(f"the key {key_path}: {error}")
        return 2
    if options.class_csv is not None:
        return grade_class(options, questions, key, warn)
    if questions is not None and not any(questions(entry.question) for entry in key):
        warn(f"none of the questions {options.questions} has a value on the sheet")
        return 2
    status = 0
    for path in once_each(options.sheets, warn):
        try:
            points, maximum, lost = grade(key, path, warn, questions)
        except Unreadable as error:
            warn(f"{path}: {error}")
            status = 2
            continue
        lost_text = ", ".join(label if score == 0 else f"{label} ({points_text(score)}/{out_of})"
                              for label, score, out_of in lost)
        print(f"{path}: {points_text(points)}/{maximum}" + (", lost " + lost_text if lost else ""), flush=True)
    return status


if __name__ == "__main__":
    # A name or a value that the terminal cannot show is shown escaped.
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            stream.reconfigure(errors="backslashreplace")
    try:
        sys.exit(main())
    except BrokenPipeError:
        # The reader of the output has gone (grade.py ... | head).
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
