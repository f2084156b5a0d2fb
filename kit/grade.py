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
  or ")" after it.
- address (a hex value that is an address in the image): as hex, and in
  every form a debugger on Windows gives, where the image moves (ASLR): an
  offset from the module's base (ornek.exe+0x277c, ornek+277C), the
  address on a base that Windows moves it to (00007FF6C3A1277C,
  00007ff6`c3a1277c), Ghidra's name of the place (FUN_14000277c,
  LAB_14000277c). A sheet whose addresses are all the key's moved by one
  amount, a multiple of 64 KiB (a tool that loaded the image at another
  base), is read so, with a warning that says by how much.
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
student's exe, as class.csv names it (classgrade.py, beside this script,
does it); the sheet is matched to its student by its number line, an
e-mail address on it, its name line, or its file's or folder's name, and
grade.py then counts the
full points per question, lists the sheets that hold another exe's values
and, with --csv, writes the class for a spreadsheet (HELP_AFTER below, which
--help prints, says how).

A sheet whose wrong addresses are, most of them, this exe's moved alike
(another copy's layout: the image at another base, the code or the data
put elsewhere) is named on standard error as one that fits another copy of
ornek.exe better, to grade with --class.

Exit status: 0 when every sheet was read, 1 when, with --class, a sheet
was left ungraded for it names no student, or two of one name, or its
student's sheet was given before it, 2 on a usage error or when the key, class.csv or a sheet could not
be read (each such sheet is named on standard error, the others are still
graded).
"""

import argparse
import codecs
import errno
import hashlib
import os
import re
import stat
import sys
import unicodedata
from fractions import Fraction
from pathlib import Path

# Run as a script, this module is also "grade" to the class's grading
# (classgrade.py, beside it), which uses its readers.
if __name__ in sys.modules:
    sys.modules.setdefault("grade", sys.modules[__name__])

KEY_NAME = "answer-sheet.key.txt"

# The sheet's format, which check.py and the kit's tools share.
# The modules beside this script, imported without leaving a cache of them
# in the kit's folder, which check.py would then find changed.
sys.dont_write_bytecode = True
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

# The key's line whose value is the image base that the key's addresses
# are on; the offsets from the module's base of its address lines are taken
# from it (see image_base).
IMAGE_BASE_LABEL = "25.pescan_imagebase"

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

# Addresses as the tools write them: objdump's and x64dbg's hex, WinDbg's
# two halves, an offset from the module's base, the image on a base where
# Windows moves it, Ghidra's names of places. All of grade.py's reading of
# an address's forms is here, from this line to read_address.

# The bases that a 64-bit Windows moves the image to, where x64dbg and
# WinDbg show the gate at such addresses as 00007FF6C3A1277C (kitlib's).
WINDOWS_BASES = kitlib.WINDOWS_BASES


class Offset(int):
    """An offset from the module's base: ornek.exe+0x277c."""


HEX_NUMBER = re.compile(r"(?:0x)?([0-9a-f]+)h?")
MODULE_OFFSET = re.compile(r"[\w-]+(?:\.exe)?\+(?:0x)?([0-9a-f]+)h?")
# The mnemonics an address follows in a listing: jumps and calls.
BRANCH = re.compile(r"(?:bnd\s+|notrack\s+)?(?:j[a-z]{1,4}|call[qlw]?|jmp[qlw]?)\s+")
# WinDbg writes a 64-bit address in two halves: 00000001`40002782.
WINDBG_ADDRESS = re.compile(kitlib.WINDBG)
# Ghidra names a place by its address: FUN_14000277c (a function), LAB_
# (a label in one), DAT_ (data), and thunk_FUN_ for a jump to a function;
# IDA's sub_ and loc_ are read the same way.
TOOL_NAME = re.compile(r"(?:thunk_)?(?:fun|lab|dat|sub|loc|off)_([0-9a-f]+)")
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
    text = WINDBG_ADDRESS.sub(r"\g<high>\g<low>", text)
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


def read_address(text):
    """An address in the image, as read_hex reads it or as Ghidra names
    the place: FUN_14000277c, LAB_14000277c."""
    value = read_hex(text)
    if value is None:
        name = TOOL_NAME.fullmatch(_plain(text).rstrip(TRAILING).strip())
        value = int(name.group(1), 16) if name else None
    return value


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


# Yes and no as a student answers, in either language, folded: besides the
# words themselves, the Turkish verb of the question said or denied ("Does
# pesec find stack cookies?" "Bulmuyor."; "Eşleşiyor mu?" "Eşleşiyor.").
YES = {"yes", "y", "evet", "e", "true", "doğru", "dogru", "var", "vardir", "mevcut"}
NO = {"no", "n", "hayir", "h", "false", "yanliş", "yanlis", "yok", "yoktur", "değil", "degil", "none", "never",
      "not"}
# A Turkish verb denied: bul-mu-yor, eşleş-mi-yor, bul-ama-dı, oku-ma-z.
DENIED = re.compile(r"[^\W\d_]{2,}?(?:m[iuü]yor|[ae]m[ae]d[iu]|[ae]m[iu]yor|m[ae]d[iu]|m[ae]z)(?:[^\W\d_]*)")
# The same verb said: bul-uyor, eşleş-iyor, bul-du.
SAID = re.compile(r"[^\W\d_]{2,}?(?:[iuü]yor|d[iuü]|t[iuü])(?:[^\W\d_]*)")
# Words that make an answer no answer: "no idea", "yes?", "emin değilim".
UNSURE = {"idea", "clue", "sure", "know", "maybe", "perhaps", "bilmiyorum", "emin", "belki", "fikrim", "unsure"}


def _yes_or_no(word):
    """True, False or None for one word, folded."""
    if word in YES:
        return True
    if word in NO:
        return False
    if DENIED.fullmatch(word):
        return False
    if SAID.fullmatch(word):
        return True
    return None


def read_yesno(text):
    plain = _plain(text)
    if "?" in plain:
        return None
    words = [word for word in re.split(r"[\s.!,;:]+", plain) if word]
    if not words or any(word in UNSURE for word in words):
        return None
    answer = _yes_or_no(words[0])
    if answer is None:
        return None
    # "yes, all match" is yes; "yes or no" is neither.
    if any(word in (NO if answer else YES) for word in words[1:]):
        return None
    return answer


KINDS = {"hex": read_hex, "address": read_address, "decimal": read_decimal, "hash": read_hash, "bytes": read_bytes,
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


def _same_file(one, other):
    """Whether the paths `one` and `other` name one file (through a link
    too)."""
    try:
        return os.path.abspath(one) == os.path.abspath(other) or (
            os.path.exists(one) and os.path.exists(other) and os.path.samefile(one, other))
    except (OSError, ValueError):
        return False


def _read_bytes(path, what="an answer sheet"):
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
        raise Unreadable(f"it is larger than {MAX_SHEET_BYTES // 1024} KiB, too large for " + what)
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

    def _score_one(self, value, shift=0):
        """The points of one value already read, as a Fraction; `shift` is
        what the sheet's addresses are moved by from the key's (see
        rebased)."""
        if value is None:
            return Fraction(0)
        if self.kind in SETS:
            return max(self._score_set(value, accepted) for accepted in self.accepted)
        return Fraction(self.points if self.form(value, shift) else 0)

    def form(self, value, shift=0):
        """In which form `value`, read, is right: "as is", "offset" (from
        the module's base), "windows" (the image where Windows' ASLR puts
        it), "rebased" (moved by `shift` with the sheet's other addresses),
        or None when it is not."""
        if value is None or self.kind in SETS:
            return None
        if isinstance(value, Offset):
            if self.base is not None and any(value == address - self.base for address in self.accepted):
                return "offset"
            return None
        if value in self.accepted:
            return "as is"
        if self.base is None:
            return None
        if self._moved(value):
            return "windows"
        if shift and value - shift in self.accepted:
            return "rebased"
        return None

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

    def score(self, text, shift=0):
        """(points, notes) of `text` as written on a sheet. Several values
        separated by "|", as the key writes them, earn the least of
        theirs."""
        scores, notes = [], []
        for part in text.split("|"):
            part = part.strip()
            value = self.read(part)
            points = self._score_one(value, shift)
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
            note = f"{_shorten(text)!r} cannot be read as {'an' if self.kind[0] in 'aeiou' else 'a'} {self.kind} value"
            hexadecimal = _hex_number(_plain(text))
            if self.kind == "decimal" and hexadecimal is not None and hexadecimal in self.accepted:
                note += f"; did you mean hex 0x{_plain(text).removeprefix('0x')} = {hexadecimal}?"
            return [note]
        if isinstance(value, Offset) and self.base is None:
            return [f"{_shorten(text)} is an offset from the module's base, which only an address line takes; "
                    "this line asks for the value itself, as the tool of its question prints it"]
        if self.kind in ("hex", "address") and re.fullmatch(DIGITS, _plain(text).rstrip(TRAILING)):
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
        if base is not None and entry.kind == "address" and all(value >= base for value in entry.accepted):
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
    else the start of the 64 KiB that holds the lowest address of its
    address lines (the image's first section starts there)."""
    line = entries.get(IMAGE_BASE_LABEL)
    if line is not None and line.kind == "hex" and len(line.accepted) == 1:
        return next(iter(line.accepted))
    addresses = [value for entry in entries.values() if entry.kind == "address"
                 for value in entry.accepted if value >= 0x10000]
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
    shift = rebased(graded, given)
    if shift:
        moved, base = shift
        notes.append((0, f"{path}: its addresses are this exe's moved by {'-' if moved < 0 else ''}"
                         f"{hex(abs(moved))}, all alike, as on the image loaded at {hex(base + moved)} (its header "
                         f"gives {hex(base)}): read so, as a tool that rebased the image shows them"))
        shift = moved
    scores = score_answers(graded, given, joined, lambda number, message: note(number, message),
                           lambda number, message: notes.append((number, f"{path}: {message}")), shift or 0)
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
    def against(other):
        entries = [entry for entry in other if questions is None or questions(entry.question)]
        moved = rebased(entries, given)
        return score_answers(entries, given, shift=moved[0] if moved else 0)

    return Graded(points, sum(entry.points for entry in graded), lost, scores, against, given, shift or 0)


class Graded:
    """A sheet as graded against its key: its points out of the maximum,
    the answers that lost points, each label's points, `against`, which
    scores the same answers against another key ({label: points}), the
    answers as read ({label: [(line, value, the lines after it)]}) and what
    its addresses were taken as moved by (0 when they were not)."""

    def __init__(self, points, maximum, lost, scores, against, given, shift):
        self.points, self.maximum, self.lost, self.scores, self.against = points, maximum, lost, scores, against
        self.given, self.shift = given, shift

    def __iter__(self):
        return iter((self.points, self.maximum, self.lost))


# Addresses of another layout.

# A sheet's addresses are read as those of the image at another base when
# at least this many of them are this exe's moved by one amount, and all
# of them but one in ten (a slip) are.
REBASED_AT_LEAST = 3


def _addresses(entries, given, shift=0):
    """[(entry, value)] of the sheet's answers to the address lines whose
    key knows its base, each read (its first value), and wrong as written
    and as moved by `shift`; and how many are right."""
    wrong, right = [], 0
    for entry in entries:
        if entry.kind != "address" or entry.base is None:
            continue
        answers = [value for _, value, _ in given.get(entry.label.lower(), []) if value]
        if not answers:
            continue
        value = entry.read(answers[0].split("|")[0].strip())
        if value is None:
            continue
        if entry.form(value, shift):
            right += 1
        else:
            wrong.append((entry, value))
    return wrong, right


def _moves(entry, value):
    """The amounts by which `value` is one of `entry`'s addresses moved: as
    an address, or as an offset from the module's base."""
    if isinstance(value, Offset):
        return {value - (address - entry.base) for address in entry.accepted} - {0}
    return {value - address for address in entry.accepted} - {0}


def rebased(entries, given):
    """(amount, base) when the sheet's addresses (not its offsets from the
    module's base, which no base moves) are the key's all moved by one
    amount, a multiple of 64 KiB, as a tool that loaded the image at
    another base shows them; else None."""
    wrong, right = _addresses(entries, given)
    plain = [(entry, value) for entry, value in wrong if not isinstance(value, Offset)]
    if right or not plain:
        return None
    counts = {}
    for entry, value in plain:
        for amount in _moves(entry, value):
            if amount % 0x10000 == 0 and 0x10000 <= entry.base + amount < 1 << 47:
                counts[amount] = counts.get(amount, 0) + 1
    if not counts:
        return None
    amount = max(counts, key=lambda moved: (counts[moved], -abs(moved)))
    if counts[amount] < REBASED_AT_LEAST or counts[amount] < len(plain) - len(plain) // 10:
        return None
    return amount, plain[0][0].base


def another_layout(entries, graded):
    """A sentence when the sheet's wrong addresses are, most of them, this
    exe's moved alike in groups (the image at another base, code or data
    put elsewhere), as the addresses of another copy of ornek.exe are, and
    they outnumber the right ones; else None."""
    wrong, right = _addresses(entries, graded.given, graded.shift)
    counts = {}
    for entry, value in wrong:
        for amount in _moves(entry, value):
            counts[amount] = counts.get(amount, 0) + 1
    shared = {amount for amount, count in counts.items() if count >= 2}
    alike = [entry for entry, value in wrong if _moves(entry, value) & shared]
    if len(alike) < REBASED_AT_LEAST or len(alike) <= right:
        return None
    amounts = sorted(shared, key=lambda amount: (-counts[amount], abs(amount)))[:3]
    moves = ", ".join(f"{'-' if amount < 0 else '+'}{hex(abs(amount))}" for amount in amounts)
    return (f"{len(alike)} of its {len(wrong) + right} addresses are this exe's moved alike ({moves}), and {right} "
            f"{'is' if right == 1 else 'are'} right: it fits another copy of ornek.exe better than this one, such as "
            "a student's of a class (tools/class-kit); grade it with --class against the key sheet of that copy")


def score_answers(entries, given, joined=None, note=None, note_lines=None, shift=0):
    """{label: points} of the answers `given` ({label in lower case: [(line,
    value, the lines after it)]}) to `entries`; each answer's notes are told
    to note(line, message), a label answered twice two ways to
    note_lines(line, message), and the lines read with the line above them
    added to `joined`; addresses moved by `shift` are read as moved."""
    joined = set() if joined is None else joined
    result = {}
    for entry in entries:
        answers = given.get(entry.label.lower(), [])
        scores = {}
        for number, value, rest in answers:
            if not value and not rest:
                continue
            score, why = entry.score(value, shift)
            if rest and score < entry.points:
                together = " ".join([value] + [text for _, text in rest])
                with_rest, why_with_rest = entry.score(together, shift)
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


# Names as a class matches them, and cells as a spreadsheet shows them.

# What the --csv file's cells must not start with: a spreadsheet runs such
# a cell as a formula. A ' in front makes it text (OWASP's advice).
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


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


def spreadsheet_text(text):
    """A cell that a spreadsheet shows as the text it is, never runs."""
    return "'" + text if text.startswith(FORMULA_STARTS) else text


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
with --class, a sheet is matched to its student by what it says, in this
order: its "Student number / Öğrenci numarası:" line (class.csv's number
column, or a number in its student column), an e-mail address on it
(class.csv's email column), its "Name / Ad Soyad:" line, its file's name
(Ayşe Yılmaz.txt, ayse-yilmaz.txt, 20261224.txt) and its folder's name; an
LMS's "download all submissions" names are read too (Moodle's "Ayşe
Yılmaz_123456_assignsubmission_file_", as a folder or before the file's
name). Names are read in either case, Turkish letters folded (İ and i, I
and ı alike), spaces, "-", "_" and "." alike, the letters' marks left out
if nothing matches with them (so in a class of an Ayşe and an Ayse,
"Ayşe" is Ayşe's and "Ayse" Ayse's), then in any order (YILMAZ Ayşe), then
with a name more or fewer (Çağrı Nur Şahin for Çağrı Şahin). Each thing
the sheet says narrows the students that those before it named: two
students of one name are told apart by the number. What names another
student is said on standard error, and the sheet is graded as the first
one's. A sheet that names no student, or two that nothing tells apart, and
a sheet of a student whose sheet was given before it, are named on
standard error and not graded.

Each sheet is graded against its own student's key sheet, and after the
sheets' lines come how many have full points in each question, and the
sheets that hold another exe's values: at least 2 of the values in which the
two exes differ (addresses, offsets, the hash; not yes or no, words or
names, nor a value written in a form right on both, such as an offset from
the module's base that both exes share) right for the other's and wrong for
its own, and more of those than of its own or at least a fifth of such
values (an exe that matches less than half as many as the best one is left
out). The other exe is a classmate's or the one of the key beside
grade.py, the published one.

--csv FILE writes a row per student of class.csv, in its order: the sheet,
each question's points, the total, the maximum and a note (no sheet,
another exe's values, what else the sheet said, addresses read as moved);
then a row per sheet given that is graded for no student, with no student
and a note that says why. It is UTF-8 with a byte order mark, which
Excel needs to show Turkish letters; commas separate the fields, with
quotes where a field holds one; points have a dot (1.5). A name, a sheet's
path or a note that starts with =, +, -, @, a tab or a carriage return gets
a ' in front, so that a spreadsheet shows it as text and never runs it as a
formula. The number and e-mail columns are class.csv's, where it has them.

--marks-template FILE writes a CSV of a row per student and a column per
item of the rubric (docs/rubric.md) graded by hand, labelled 12(1), under a
row "(maximum)"; --marks FILE, that file filled in, adds each student's
points by hand to the sheet's, in their line, a table of the questions and
the --csv file. An empty cell is an item not yet marked; a mark over its
maximum, below 0 or not a number, a student unknown or there twice, a
column missing are named by line and column, and nothing is graded.
--worksheet FILE --out FILE, with --marks, writes Moodle's offline grading
worksheet FILE to --out with the Grade (the lab's points scaled to the
row's Maximum Grade, rounded, a half up, to its decimals) and the Feedback
comments of each student marked in full, matched by e-mail or name; every
other byte is kept. --dialect tr writes the CSV files with ";" between
fields and a decimal comma, as a spreadsheet in Turkish reads them; those
read may be in either form.

grade.py stops, with exit status 2, when the key sheet beside it is not the
key of the ornek.exe beside it (the SHA-256 on the key is not the exe's),
and with --class when class.csv lacks a column, names a student twice (two
of one name without their numbers or e-mail addresses, or one number or
address twice) or a key sheet outside its folder or through a symbolic
link, or a key sheet that does not give its row's exe_sha256. Its number
and email columns may be missing, as in an older class.csv, or empty.

A sheet whose name starts with "-" goes after "--", which ends the options:
grade.py -- -rf.txt. A file given twice, by one path or by two (./x and x,
a symbolic or a hard link), is graded once, and standard error says so;
with --class, two files that name one student are still two sheets.

exit status: 0 every sheet was read and graded; 1 (with --class) a sheet
was not graded for it names no student or two, or its student's sheet was
given before it; 2 a usage error, a key or class.csv refused, or a sheet that could not be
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
    parser.add_argument("--marks-template", metavar="FILE",
                        help="with --class, write FILE, a CSV of a row per student and a column per item of the "
                             "rubric graded by hand, to fill in, and grade nothing")
    parser.add_argument("--marks", metavar="FILE", help="with --class, add the marks by hand of FILE, the template "
                                                       "filled in, to each student's points")
    parser.add_argument("--worksheet", metavar="FILE", help="with --marks, fill in Moodle's offline grading "
                                                           "worksheet FILE and write it to --out")
    parser.add_argument("--out", metavar="FILE", help="where --worksheet writes the worksheet filled in")
    parser.add_argument("--dialect", choices=["en", "tr"], default="en",
                        help='the CSV files grade.py writes: "en" with "," between fields and 1.5, or "tr" with '
                             '";" and 1,5, as a spreadsheet in Turkish reads them; those it reads may be either')
    parser.add_argument("sheets", nargs="*", metavar="SHEET",
                        help='a filled-in answer sheet; after "--", which ends the options, also one whose '
                             'name starts with "-"')
    options = parser.parse_args()
    if options.csv is not None and options.class_csv is None:
        parser.error("--csv writes a row per student of a class: give the class with --class CLASS_CSV")
    for option, value in [("--marks-template", options.marks_template), ("--marks", options.marks)]:
        if value is not None and options.class_csv is None:
            parser.error(f"{option} is of the students of a class: give the class with --class CLASS_CSV")
    if options.marks_template is not None and (options.marks is not None or options.sheets):
        parser.error("--marks-template writes the template and grades nothing: give it with --class alone")
    if options.worksheet is not None:
        if options.marks is None:
            parser.error("--worksheet writes the lab's grades, sheet and marks by hand: give the marks with --marks")
        if options.out is None:
            parser.error("--worksheet needs --out FILE, where the worksheet filled in goes")
        if _same_file(options.out, options.worksheet):
            parser.error("--out is the worksheet itself: give another file, so that the one from Moodle is kept")
    elif options.out is not None:
        parser.error("--out is where --worksheet writes the worksheet: give --worksheet FILE")
    # A file written is none that is read, nor another one written.
    written = [(option, f"the {option} file", value) for option, value in
               [("--csv", options.csv), ("--marks-template", options.marks_template), ("--out", options.out)]
               if value is not None]
    read = [(f"the {option} file", value) for option, value in
            [("--class", options.class_csv), ("--marks", options.marks), ("--worksheet", options.worksheet)]
            if value is not None] + [("a sheet to grade", sheet) for sheet in options.sheets]
    for number, (option, _, value) in enumerate(written):
        for other, given in read + [(name, given) for _, name, given in written[number + 1:]]:
            if _same_file(value, given):
                parser.error(f"{option} {_shorten(value, 60)} is also {other}: give another file, so that that "
                             "one is kept")
    if not options.sheets and options.marks_template is None:
        parser.error("give the sheets to grade")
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
        import classgrade  # beside this script, as in the teacher edition
        return classgrade.grade_class(options, questions, key, warn)
    if questions is not None and not any(questions(entry.question) for entry in key):
        warn(f"none of the questions {options.questions} has a value on the sheet")
        return 2
    status = 0
    for path in once_each(options.sheets, warn):
        try:
            graded = grade(key, path, warn, questions)
        except Unreadable as error:
            warn(f"{path}: {error}")
            status = 2
            continue
        points, maximum, lost = graded
        elsewhere = another_layout(key, graded)
        if elsewhere:
            warn(f"{path}: {elsewhere}")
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
