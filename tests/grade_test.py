#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The grader of the lab's answer sheets, run as a teacher runs it, the
rubric's points, and the key sheet's values against the exe they describe.

    grade_test.py --source SOURCE --objdump OBJDUMP PROGRAM

grade.py runs from a copy of the teacher edition's top folder, with the key
sheet beside it, on sheets written as students write them, and with --class
on a class of the test's own, whose students' key sheets are the key's with
the image at other bases. The key's values
that the file itself shows (hashes, header fields, addresses, arguments,
bytes) are computed here from PROGRAM, with pefile and objdump, so that the
key cannot fall behind the build.
"""

import codecs
import csv
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from fractions import Fraction
from pathlib import Path

import pefile

import harness

# The sheet's points are the key's: KEY_TOTAL as the rubric's total gives
# them, SHEET_TOTAL those of the grading tests' copy of the key, in which
# each line of 0 points (a value that the kit's texts give, which the
# teacher reads by hand) counts 1, so that a value read wrongly shows on
# every line. Both are set from the key when the tests start.
KEY_TOTAL = SHEET_TOTAL = None
# The lab's parts, each the range of its questions' numbers, and how many
# questions it has: set from docs/lab.md when the tests start.
PARTS = QUESTIONS = None
# Words of the exe's answers, from tools/facts.py's analysis of it, which the
# cases below write as {jump}, {JUMP}, {not_jump}, {pesec}...: set when the
# tests start (see words).
WORDS = None
# tools/facts.py's analysis of PROGRAM, from when the tests start.
FACTS = None

LABEL_LINE = re.compile(r"^(\d+\.\w+) =(.*)$", re.MULTILINE)
TAG = re.compile(r"^# \[([a-z]+), (\d+) points?\]", re.MULTILINE)
NO_POINTS = re.compile(r"^# \[([a-z]+), 0 points\]", re.MULTILINE)

# One wrong value each, written as a student would: it loses that line's points.
ONE_WRONG = [
    ("1.sha256", "3CEE754B4C395BBC3CE5476669340165394B6E5679F896CB350C0BC964814A5D"),  # last digit
    ("1.sha256", "3cee754b4c395bbc3ce5476669340165394b6e5679f896cb350c0bc964814a5"),  # one short
    ("1.sha256", "3cee754b4c395bbc3ce5476669340165394b6e5679f896cb350c0bc964814a5c or "
                 "3cee754b4c395bbc3ce5476669340165394b6e5679f896cb350c0bc964814a5d"),  # hedged
    ("1.all_files_match", "{not_all_match}"),
    ("1.all_files_match", "yes or no"),
    ("2.machine", "0x14c"),
    ("2.format", "PE32"),
    ("2.subsystem", "GUI"),
    ("2.time_stamp", "1"),
    ("4.own_imports", "VirtualAlloc, VirtualFree, OpenProcess, CloseHandle, printf, exit"),  # one too many
    ("5.allocate_protect_pair", "VirtualAlloc, VirtualFree"),  # a right one and a wrong one
    ("6.tls_callbacks", "0x140001680, 0x140001650, 0x1400014d0"),
    ("7.notice_offset", "2000"),  # the hex value, written as decimal
    ("7.bytes_dotless_i", "69"),  # the letter i
    ("7.bytes_O_umlaut", "96 c3"),  # reversed
    ("8.compiler", "clang"),
    ("8.compiler_version", "13"),
    ("8.compiler_version", "12.2 or 13"),
    ("9.entry_point", "0x14d0"),  # the offset from the image base, not the address
    ("10.main_end", "0x1400027e4"),  # the last byte, not the end
    ("12.gate_address", "0x140002782"),  # the jle, not the cmp
    ("12.gate_address", "0x14000277c | 0x140002782"),  # hedged
    ("12.gate_address", "0x14000277c0"),
    ("12.gate_address", "14000277c 140002782"),
    ("12.gate_address", "ornek.exe+0x2782"),  # the jle, as an offset
    ("12.gate_address", "00007FF6C3A12782"),  # the jle, on a Windows base
    ("12.gate_address", "0x14001277c"),  # one digit off, not a base Windows gives
    ("12.gate_address", "0x7ff6c3a1277d"),
    ("12.gate_limit", "0x3e9"),
    ("12.gate_limit", "3e8"),  # hex without 0x where decimal is asked
    ("12.gate_register", "ecx"),
    ("12.gate_jump", "{not_jump}"),
    ("25.pescan_tls_address", "ornek.exe+0x{off[6.tls_callbacks]:x}"),  # pescan's value is asked, not an offset
    ("25.pescan_imagebase", "00007FF6C3A10000"),  # where Windows loaded it, not the header's base
    ("14.virtualalloc_args", "0x1000, 0, 0x1000, 4"),  # out of order
    ("14.virtualalloc_args", "0, 4096, 4096, 4"),  # decimal where hex is asked
    ("15.shadow_space_size", "20"),  # hex without 0x where decimal is asked
    ("17.pipe_bytes", "41"),
    ("18.calls_with_1001_entries", "VirtualAlloc, VirtualFree, OpenProcess, CloseHandle"),
    ("20.rdx", "0x100"),
    ("20.r9", "0x40"),
    ("20.return_address", "ornek.exe+0x2797"),  # the call, not the return
    ("22.entries_for_branch", "1000"),
    ("24.rule_matches", "maybe"),
    ("26.imphash", "dc46c3d8:81f73f4a:36a19b87:0220264f"),
    ("28.jump_file_offset", "7042"),  # decimal where hex is asked
    ("28.jump_original_bytes", "90 90"),
    ("29.own_rule_matches_patch", "yes"),
]

# Right values written the ways the tools print them and students write
# them, kind by kind.
HASH = "3cee754b4c395bbc3ce5476669340165394b6e5679f896cb350c0bc964814a5c"
PAIRS = " ".join(HASH[i:i + 2] for i in range(0, len(HASH), 2))
SPELLINGS = [
    # hash: sha256sum, certutil (newer and older Windows, its lines pasted
    # too), Get-FileHash (its table and its list), openssl.
    ("1.sha256", HASH.upper()),
    ("1.sha256", "3cee 754b 4c39 5bbc 3ce5 4766 6934 0165 394b 6e56 79f8 96cb 350c 0bc9 6481 4a5c"),
    ("1.sha256", f"{HASH}  ornek.exe"),
    ("1.sha256", f"{HASH} *ornek.exe"),
    ("1.sha256", PAIRS.upper()),
    ("1.sha256", f"SHA256 hash of ornek.exe: {PAIRS} CertUtil: -hashfile command completed successfully."),
    ("1.sha256", f"SHA256 hash of file ornek.exe: {PAIRS.upper()} CertUtil: -hashfile command completed successfully."),
    ("1.sha256", f"SHA256          {HASH.upper()}       C:\\Users\\Ayşe\\Desktop\\ornek-1.0.0-win64\\ornek.exe"),
    ("1.sha256", f"Hash      : {HASH.upper()}"),
    ("1.sha256", f"SHA 256: {HASH}"),
    ("1.sha256", f"{HASH}, a match with SHA256SUMS"),
    ("1.sha256", f"SHA2-256(ornek.exe)= {HASH}"),
    ("1.sha256", f"SHA256(ornek.exe)= {HASH}"),
    ("26.imphash", "DC46C3D881F73F4A36A19B870220264E"),
    # hex, an address: objdump, x64dbg, WinDbg; a mnemonic in front, a
    # stop after it.
    ("9.entry_point", "0x00000001400014D0"),
    ("12.gate_address", "14000277C"),
    ("12.gate_address", "0X000000014000277c  # cmp $0x3e8,%ebx"),
    ("12.gate_address", "  14000277c:"),
    ("12.gate_address", "14000277c:\t81 fb e8 03 00 00    \tcmp    $0x3e8,%ebx"),
    ("12.gate_address", "000000014000277C"),
    ("12.gate_address", "00000001`4000277c"),
    ("12.gate_address", "0x14000277c,"),
    ("12.gate_address", "0x14000277c."),
    ("12.gate_address", "0x14000277c:"),
    ("12.gate_address", "0x14000277c;"),
    ("12.gate_address", "0x14000277c)"),
    ("12.gate_address", "(0x14000277c)"),
    ("12.jump_target", "{jump} 1400027d1"),
    ("12.jump_target", "{jump}    1400027d1 <.text+0x16d1>"),
    ("12.jump_target", "{jump}    0x1400027d1"),
    ("12.jump_target", "{JUMP} 0x1400027D1."),
    ("16.printf_stub", "call 0x140002700"),
    ("16.printf_stub", "call   140002700 <printf>"),
    # address: an offset from the module's base, the address on the base
    # Windows moved it to, Ghidra's name of the place; on every address line.
    ("9.entry_point", "ornek.exe+14D0"),
    ("12.gate_address", "ornek.exe+0x277c"),
    ("12.gate_address", "ornek+277C"),
    ("12.gate_address", "ORNEK.EXE+277C"),
    ("12.gate_address", "00007FF6C3A1277C"),
    ("12.gate_address", "00007ff6`c3a1277c"),
    ("12.jump_target", "{jump} ornek.exe+27D1"),
    ("13.other_3e8_address", "ornek.exe+0x11e1"),
    ("16.notice_address", "ornek.exe+0x4000"),
    ("16.notice_address", "DAT_{addr[16.notice_address]:x}"),
    ("9.startup_routine", "FUN_{addr[9.startup_routine]:x}"),
    ("12.jump_target", "LAB_{addr[12.jump_target]:x}"),
    ("16.printf_stub", "thunk_FUN_{addr[16.printf_stub]:x}"),
    ("15.shadow_space_instruction", "00007ff6`c3a1{off[15.shadow_space_instruction]:04x}"),
    ("14.virtualalloc_slot", "ornek.exe+0x81f0"),
    ("20.call_address", "00007FF7A0002797"),
    ("20.return_address", "ornek.exe+279D"),
    ("21.gate_breakpoint", "ornek+0x2782"),
    ("21.gate_breakpoint", "ornek.exe+277c"),
    # hex, a value.
    ("2.machine", "8664"),
    ("12.gate_address", "0x14000277c (the cmp)"),
    ("18.openprocess_result", "NULL"),
    ("19.first_malloc_size", "00000020"),
    ("20.r9", "0x4"),
    ("20.rcx", "0 (NULL)"),
    # decimal, and a version with its suffixes.
    ("6.tls_callback_count", "2 callbacks"),
    ("7.notice_offset", "0x2000"),
    ("7.notice_offset", "8.192"),
    ("7.notice_offset", "8,192"),
    ("12.gate_limit", "0x3e8"),
    ("8.compiler_version", "12.2"),
    ("8.compiler_version", "GCC 12"),
    ("8.compiler_version", "12-win32"),
    ("8.compiler_version", "gcc 12.2.0"),
    ("8.compiler_version", "GCC: (GNU) 12-win32"),
    ("8.compiler_version", "12.2.0-14"),
    ("15.shadow_space_size", "32 bytes"),
    ("17.pipe_bytes", "42 bayt"),
    # bytes.
    ("7.bytes_O_umlaut", "C3:96"),
    ("7.bytes_O_umlaut", "0xc3 0x96"),
    ("7.bytes_O_umlaut", "c396"),
    ("7.bytes_O_umlaut", "\\xc3\\x96"),
    # hexlist and hexset.
    ("6.tls_callbacks", "0x140001650, 140001680"),
    ("6.tls_callbacks", "0x140001650 and 0x140001680"),
    ("6.tls_callbacks", "140001680; 140001650."),
    ("14.virtualalloc_args", "NULL, 0x1000 (the size), 1000 (MEM_COMMIT), 4 (PAGE_READWRITE)"),
    ("14.virtualalloc_args", "0x0, 0x1000, 0x1000, 0x4."),
    ("14.openprocess_args", "8 0 0"),
    # names: joined every way, quoted, in capitals typed on a Turkish
    # keyboard; the loaded DLLs as Wine and as Windows list them.
    ("3.import_dlls", "msvcrt, kernel32"),
    ("3.import_dlls", "KERNEL32.dll + msvcrt.dll"),
    ("3.import_dlls", "KERNEL32.dll+msvcrt.dll"),
    ("3.import_dlls", "kernel32/msvcrt"),
    ("3.import_dlls", "KERNEL32.dll and msvcrt.dll"),
    ("3.import_dlls", "kernel32.dll ve msvcrt.dll"),
    ("3.import_dlls", "“KERNEL32.dll”; ‘msvcrt.dll’"),
    ("3.other_loaded_dlls", "NTDLL.DLL; KernelBase.dll"),
    ("3.other_loaded_dlls", "kernelbase, kernel32, ornek, ntdll, msvcrt"),
    ("3.other_loaded_dlls", "ornek.exe, ntdll.dll, KERNEL32.DLL, KERNELBASE.dll, msvcrt.dll"),
    ("4.own_imports", "printf, KERNEL32.VirtualAlloc, virtualfree(), kernel32.dll!CloseHandle and OpenProcess"),
    ("4.own_imports", "“VirtualAlloc”, “VirtualFree”, ‘OpenProcess’, `CloseHandle`, «printf»"),
    ("4.own_imports", "VİRTUALALLOC, VİRTUALFREE, OPENPROCESS, CLOSEHANDLE, PRİNTF"),
    ("4.own_imports", "VirtualAlloc + VirtualFree + OpenProcess + CloseHandle + printf."),
    ("13.called_function", "kernel32.Sleep()"),
    ("13.called_function", "`Sleep`"),
    # word.
    ("2.format", "pe32+ (64-bit)"),
    ("2.subsystem", "Windows CUI"),
    ("2.subsystem", "3"),
    ("2.subsystem", "“console”"),
    ("2.subsystem", "wındows_cuı"),  # WINDOWS_CUI in Turkish small letters
    ("2.subsystem", "KONSOL"),
    ("8.compiler", "gcc (mingw-w64)"),
    ("8.compiler", "GCC 12.2.0"),
    ("8.compiler", "x86_64-w64-mingw32-gcc 12-win32"),
    ("12.gate_register", "%EBX"),
    ("12.gate_jump", "{JUMP}"),
    ("12.gate_jump", "`{jump}`"),
    ("24.rule_name", "`ornek_teaching_sample`"),
    ("24.rule_name", "“ornek_teaching_sample”"),
    # yesno, in either language and case.
    ("1.all_files_match", "Evet"),
    ("1.all_files_match", "EVET"),
    ("1.all_files_match", "YES  # sha256sum -c said OK for all"),
    ("1.all_files_match", "yes, all of them match"),
    ("1.all_files_match", "“yes”"),
    ("25.pesec_stack_cookies", "{PESEC}"),
    ("25.pesec_stack_cookies", "{pesec}"),
    ("25.pesec_stack_cookies", "{Pesec}."),
    ("25.pesec_stack_cookies", "{pesec_verb}"),
    ("25.pesec_stack_cookies", "{Pesec_verb}."),
    ("28.ornek_yar_matches_patch", "evet."),
]

# Sets earn their points in proportion to their right members, and none
# with a wrong one: (label, value, the share of the set's points earned).
PARTIAL = [
    ("3.import_dlls", "KERNEL32.dll", "1/2"),
    ("3.other_loaded_dlls", "ntdll.dll, kernel32.dll, msvcrt.dll", "1/2"),
    ("4.own_imports", "VirtualAlloc, VirtualFree, OpenProcess, printf", "4/5"),
    ("4.own_imports", "VirtualAlloc, VirtualFree, OpenProcess", "3/5"),
    ("4.own_imports", "VirtualAlloc", "1/5"),
    ("6.tls_callbacks", "0x140001680", "1/2"),
    ("11.per_entry_calls", "strlen, malloc", "2/3"),
    ("11.per_entry_calls", "memcpy", "1/3"),
    ("28.calls_with_1_entry_after_patch", "VirtualAlloc, OpenProcess", "2/3"),
    ("4.own_imports", "VirtualAlloc, VirtualFree, OpenProcess, printf, exit", "0"),
    ("3.other_loaded_dlls", "ntdll, kernelbase, apphelp", "0"),
    ("6.tls_callbacks", "0x140001680, 0x140001000", "0"),
]

# Values that lose points for their form, each with the warning that says
# why: (label, value, warning after "LINE: LABEL: "); each loses its line's
# points.
WARNED_VALUES = [
    ("28.jump_file_offset", "7042", "7042 reads as hex 0x7042; did you mean decimal 7042 = 0x1b82?"),
    ("12.gate_address", "5368719228",
     "5368719228 reads as hex 0x5368719228; did you mean decimal 5368719228 = 0x14000277c?"),
    ("14.virtualalloc_args", "0, 4096, 4096, 4",
     "0, 4096, 4096, 4 reads as hex 0x0, 0x4096, 0x4096, 0x4; did you mean decimal 0, 4096, 4096, 4 = "
     "0x0, 0x1000, 0x1000, 0x4?"),
    ("15.shadow_space_size", "20", "20 reads as decimal 20; did you mean hex 0x20 = 32?"),
    ("7.notice_offset", "2000", "2000 reads as decimal 2000; did you mean hex 0x2000 = 8192?"),
    ("12.gate_limit", "3e8", "'3e8' cannot be read as a decimal value; did you mean hex 0x3e8 = 1000?"),
    ("12.gate_address", "the cmp", "'the cmp' cannot be read as an address value"),
    ("20.rcx", "nothing", "'nothing' cannot be read as a hex value"),
    ("25.pesec_stack_cookies", "no idea", "'no idea' cannot be read as a yesno value"),
    ("25.pesec_stack_cookies", "{pesec}?", "'{pesec}?' cannot be read as a yesno value"),
    ("8.compiler_version", "twelve", "'twelve' cannot be read as a decimal value"),
    ("25.pescan_tls_address", "ornek.exe+0x{off[6.tls_callbacks]:x}",
     "ornek.exe+0x{off[6.tls_callbacks]:x} is an offset from the module's base, which only an address line takes; "
     "this line asks for the value itself, as the tool of its question prints it"),
    ("4.own_imports", "VirtualAlloc, VirtualFree, OpenProcess, CloseHandle, printf, exit",
     "exit is not right here, so the set earns none of its points"),
    ("5.allocate_protect_pair", "VirtualAlloc, VirtualFree, VirtualQuery",
     "virtualfree and virtualquery are not right here, so the set earns none of its points"),
    ("6.tls_callbacks", "0x140001680, 0x140001000",
     "0x140001000 is not right here, so the set earns none of its points"),
]


# The condition a jump tests, and the one that its opposite tests.
OPPOSITE_JUMPS = {"jle": "jg", "jg": "jle", "jl": "jge", "jge": "jl", "je": "jne", "jne": "je", "jbe": "ja",
                  "ja": "jbe", "jb": "jae", "jae": "jb", "jng": "jg", "jnle": "jle"}


def lab_parts():
    """[range of question numbers] of the lab's parts: its headings that
    hold numbered questions, in docs/lab.md."""
    parts, heading = {}, None
    for line in (options.source / "docs" / "lab.md").read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            heading = line
        question = re.match(r"^(\d+)\. ", line)
        if question:
            parts.setdefault(heading, []).append(int(question.group(1)))
    return [range(numbers[0], numbers[-1] + 1) for numbers in parts.values()]


def exe_facts():
    """tools/facts.py's analysis of PROGRAM."""
    made = subprocess.run([sys.executable, str(options.source / "tools" / "facts.py"), options.program],
                          capture_output=True, text=True, check=True, timeout=300)
    return json.loads(made.stdout)


def words(facts):
    """The words of the cases' {…} fields: the gate's jump as objdump
    writes it and its opposite, pesec's answer on stack cookies and a
    Turkish verb that says it, and the other answer to 1.all_files_match."""
    jump = facts["answers"]["12.gate_jump"][0]
    cookies = facts["answers"]["25.pesec_stack_cookies"]
    pesec = "evet" if cookies else "hayır"
    verb = "buluyor" if cookies else "bulmuyor"
    values = key_values()
    base = int(values["25.pescan_imagebase"], 16)
    # The first value of each line of numbers in hex: {addr[12.gate_address]:x}.
    addresses = {label: int(value.split("|")[0].split(",")[0], 16) for label, value in values.items()
                 if re.fullmatch(r"0x[0-9a-f]+", value.split("|")[0].split(",")[0].strip())}
    return {"addr": addresses, "off": {label: value - base for label, value in addresses.items()}, "jump": jump, "JUMP": jump.upper(), "not_jump": OPPOSITE_JUMPS[jump], "pesec": pesec,
            "PESEC": pesec.upper(), "Pesec": pesec.capitalize(), "pesec_verb": verb,
            "Pesec_verb": verb.capitalize(), "not_pesec": "hayır" if cookies else "evet",
            "not_all_match": "hayır" if key_values()["1.all_files_match"] == "yes" else "evet",
            "all_match_word": "doğru" if key_values()["1.all_files_match"] == "yes" else "yanlış",
            "pesec_word": "doğru" if cookies else "yanlış"}


def filled(cases):
    """`cases` ([(label, value, ...)]) with the {…} fields of their values
    filled in from WORDS."""
    return [(label, value.format(**WORDS), *rest) for label, value, *rest in cases]


def command_line(parser):
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("program")


def key_text(as_graded=True):
    """The key; as the grading tests grade with it, each line of 0 points
    counted 1."""
    text = (options.source / "kit" / "answer-sheet.key.txt").read_text(encoding="utf-8")
    return NO_POINTS.sub(r"# [\1, 1 point]", text) if as_graded else text


def key_values():
    """{label: value as the key writes it}"""
    return {label: value.strip() for label, value in LABEL_LINE.findall(key_text())}


def key_points(as_graded=True):
    """{label: points}, in the sheet's order, from each value's comment."""
    text = key_text(as_graded)
    points = {}
    for match in LABEL_LINE.finditer(text):
        tags = TAG.findall(text, 0, match.start())
        points[match.group(1)] = int(tags[-1][1])
    return points


def earned(label, share, as_graded=True):
    """The points a set earns for `share` of it, as grade.py writes them."""
    points = Fraction(key_points(as_graded)[label]) * Fraction(share)
    return str(points.numerator) if points.denominator == 1 else f"{float(points):.2f}".rstrip("0").rstrip(".")


def with_value(text, label, value):
    """The sheet `text` with `label`'s value replaced by `value`."""
    changed, count = re.subn(rf"^{re.escape(label)} =.*$", lambda _: f"{label} = {value}", text,
                             flags=re.MULTILINE)
    assert count == 1, label
    return changed


class Teacher:
    """A copy of the teacher edition's top folder, with grade.py and the key
    beside it, and a folder of students' sheets."""

    def __init__(self, root, as_graded=True):
        self.folder = Path(root) / "ornek-teacher"
        self.sheets = self.folder / "sheets"
        self.sheets.mkdir(parents=True)
        harness.copy_grade_scripts(options.source, self.folder)
        shutil.copy(options.source / "kit" / "answer-sheet.txt", self.folder / "answer-sheet.txt")
        (self.folder / "answer-sheet.key.txt").write_text(key_text(as_graded), encoding="utf-8")

    def sheet(self, name, text=None, data=None):
        """Writes a sheet, as text in UTF-8 or as `data`, and returns its
        path as the teacher types it, from the top folder."""
        path = self.sheets / name
        path.write_bytes(data if data is not None else text.encode("utf-8"))
        return str(path.relative_to(self.folder))

    def grade(self, *sheets, cwd=None, script=None):
        return subprocess.run([sys.executable, script or "grade.py", *sheets], cwd=cwd or self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)


# The columns of class.csv, as tools/class-kit writes them.
CLASS_COLUMNS = ["student", "seed", "exe_sha256", "zip", "zip_sha256", "key_sheet"]


def image_base(text):
    return int(re.search(r"^25\.pescan_imagebase = (\S+)$", text, re.MULTILINE)[1], 16)


def classmates_key(text, number):
    """The key sheet `text` as it is for a classmate's exe, laid out as
    tools/class-kit lays out a student's: the image at a base of its own,
    main and the code after it moved by a run of bytes of its own before
    main, the notice and what follows it in its section by another run
    before the notice; each address moved so, and a SHA-256 of its own."""
    base = image_base(text)
    moved = base + number * 0x1000000
    values = values_of(text)
    main, notice = int(values["10.main_start"], 16), int(values["16.notice_address"], 16)
    sections = {section["name"]: range(section["address"], section["address"] + section["size"])
                for section in FACTS["sections"]}

    def move(match):
        value = int(match[1], 16)
        if not base <= value < base + 0x1000000:
            return match[0]
        if value in sections[".text"] and value >= main:
            value += 0x10 * number
        elif value in sections[".rdata"] and value >= notice:
            value += 0x20 * number
        return hex(value - base + moved)

    def line(match):
        label, value = match.groups()
        if label == "1.sha256":
            return f"{label} = {hashlib.sha256(f'classmate {number}'.encode()).hexdigest()}"
        return f"{label} ={re.sub(r'0x([0-9a-f]+)', move, value)}"
    return LABEL_LINE.sub(line, text)


def values_of(text):
    return {label: value.strip() for label, value in LABEL_LINE.findall(text)}


def as_offsets(text, questions):
    """The sheet `text` with each address of `questions` written as an
    offset from the module's base, as x64dbg shows it: ornek.exe+0x…"""
    base = image_base(text)

    def line(match):
        label, value = match.groups()
        if int(label.split(".")[0]) not in questions:
            return match[0]
        return f"{label} =" + re.sub(r"0x([0-9a-f]{9,})", lambda m: f"ornek.exe+0x{int(m[1], 16) - base:x}", value)
    return LABEL_LINE.sub(line, text)


def headed(text, name, number=""):
    """The sheet `text` with its name line, and its number line when
    `number` is given, filled in."""
    text, count = re.subn(r"^# Name / Ad Soyad:$", lambda _: f"# Name / Ad Soyad: {name}".rstrip(), text,
                          flags=re.MULTILINE)
    assert count == 1
    text, count = re.subn(r"^# Student number / Öğrenci numarası:$",
                          lambda _: f"# Student number / Öğrenci numarası: {number}".rstrip(), text, flags=re.MULTILINE)
    assert count == 1
    return text


def address_labels(text):
    """The labels of the key's address lines, as their comments' kinds say."""
    labels = []
    for match in LABEL_LINE.finditer(text):
        if TAG.findall(text, 0, match.start())[-1][0] == "address":
            labels.append(match.group(1))
    return labels


# A base that a 64-bit Windows moves an image to (grade.py's WINDOWS_BASES),
# as x64dbg shows the gate at 00007FF6C3A1277C.
WINDOWS_BASE = 0x7FF6C3A10000

# The forms in which a debugger on Windows, or Ghidra, gives an address:
# (name, the address as written, given the address and the image base).
WINDOWS_FORMS = [
    ("offsets", lambda address, base: f"ornek.exe+0x{address - base:x}"),
    ("x64dbg", lambda address, base: f"{address - base + WINDOWS_BASE:016X}"),
    ("windbg", lambda address, base: (lambda text: f"{text[:8]}`{text[8:]}")(f"{address - base + WINDOWS_BASE:016x}")),
    ("ghidra", lambda address, base: f"FUN_{address:x}"),
]


def in_form(text, form, labels=None):
    """The sheet `text` with each value of its address lines (or of
    `labels`) written in `form`, on the key's image base."""
    base = image_base(text)
    labels = set(address_labels(text) if labels is None else labels)

    def line(match):
        label, value = match.groups()
        if label not in labels:
            return match[0]
        return f"{label} =" + re.sub(r"0x([0-9a-f]+)", lambda m: form(int(m[1], 16), base), value)
    return LABEL_LINE.sub(line, text)


def moved_by(text, amount, labels=None):
    """The sheet `text` with each address of its address lines (or of
    `labels`) moved by `amount`."""
    return in_form(text, lambda address, base: hex(address + amount), labels)


class Class:
    """A class whose students each have an exe of their own, beside the
    teacher's folder: class.csv and the key sheet of each student's exe, as
    tools/class-kit writes them."""

    def __init__(self, teacher, names, contacts=None):
        """`names` of the students, in class.csv's order; `contacts`, when
        given, the (number, e-mail address) of each, in the columns that a
        newer class.csv has."""
        self.teacher = teacher
        self.folder = teacher.folder.parent / "class"
        (self.folder / "key-sheets").mkdir(parents=True)
        self.csv = self.folder / "class.csv"
        self.keys = {}
        self.in_order = []  # each student's key, also of students of one name
        rows = [CLASS_COLUMNS + (["number", "email"] if contacts else [])]
        for number, name in enumerate(names, 1):
            key = classmates_key(key_text(), number)
            (self.folder / "key-sheets" / f"{number}.txt").write_text(key, encoding="utf-8")
            self.keys[name] = key
            self.in_order.append(key)
            rows.append([name, name, values_of(key)["1.sha256"], f"{number}.zip",
                         hashlib.sha256(name.encode()).hexdigest(), f"key-sheets/{number}.txt"] +
                        (list(contacts[number - 1]) if contacts else []))
        with open(self.csv, "w", encoding="utf-8", newline="") as file:
            csv.writer(file).writerows(rows)

    def grade(self, *sheets, points=None, cwd=None, script=None):
        """grade.py --class on `sheets`, writing the class's points to the
        file `points` when it is given."""
        options = ["--class", str(self.csv)] + (["--csv", str(points)] if points else [])
        return self.teacher.grade(*options, *sheets, cwd=cwd, script=script)

    def differing(self, one, other):
        """The labels whose values differ on the keys of two students' exes."""
        mine, theirs = values_of(self.keys[one]), values_of(self.keys[other])
        return [label for label in mine if mine[label] != theirs[label]]

    @staticmethod
    def rows(points):
        with open(points, encoding="utf-8-sig", newline="") as file:
            return list(csv.reader(file))[1:]


def flagged(stdout):
    """The lines of the sheets flagged for another exe's values."""
    heading = "Sheets with values of another exe than their own:"
    lines = stdout.splitlines()
    return lines[lines.index(heading) + 1:] if heading in lines else []


def copied_line(student, sheet, theirs, differing, other):
    return (f"  {student} ({sheet}): {theirs} of the {differing} values in which {student}'s exe differs from "
            f"{other}'s are {other}'s")


class Grading(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.teacher = Teacher(directory.name)
        self.key = key_text()

    def graded(self, *sheets):
        """grade.py's lines for `sheets`, which it must all read."""
        run = self.teacher.grade(*sheets)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout.splitlines()

    def test_the_key_scores_full_marks(self):
        self.assertEqual(self.graded("answer-sheet.key.txt"), [f"answer-sheet.key.txt: {SHEET_TOTAL}/{SHEET_TOTAL}"])

    def test_the_blank_sheet_scores_nothing_and_loses_every_value(self):
        labels = ", ".join(key_points())
        self.assertEqual(self.graded("answer-sheet.txt"), [f"answer-sheet.txt: 0/{SHEET_TOTAL}, lost {labels}"])

    def test_the_blank_sheet_is_the_key_without_its_values(self):
        blank = (options.source / "kit" / "answer-sheet.txt").read_text(encoding="utf-8")
        # The key's own lines ("#: printed by …") are left out too.
        key = re.sub(r"^#:.*\n", "", key_text(as_graded=False), flags=re.MULTILINE)
        self.assertEqual(blank, LABEL_LINE.sub(lambda match: f"{match.group(1)} =", key))
        # Every question has its place on the sheet, with its values or
        # with the note that the teacher grades it.
        headings = re.findall(r"^# ===== (\d+)\. ", blank, re.MULTILINE)
        self.assertEqual(headings, [str(number) for number in range(1, QUESTIONS + 1)])

    def test_each_lines_turkish_question_states_the_points_of_its_english_one(self):
        # The comment above a value line asks its question in English, with
        # "[kind, N points]", then in Turkish, ending "(N puan)".
        text = key_text(as_graded=False)
        stated = {}
        start = 0
        for match in LABEL_LINE.finditer(text):
            comment = text[start:match.start()]
            start = match.end()
            english = TAG.findall(comment)
            turkish = re.findall(r"\((\d+) puan\)\s*$", comment.split("# [")[-1], re.MULTILINE)
            stated[match.group(1)] = ([points for _, points in english[-1:]], turkish)
        self.assertEqual(stated, {label: ([str(points)], [str(points)])
                                  for label, points in key_points(as_graded=False).items()})

    def test_one_wrong_value_loses_exactly_its_points(self):
        points = key_points()
        sheets = [self.teacher.sheet(f"wrong{index}.txt", with_value(self.key, label, value))
                  for index, (label, value) in enumerate(filled(ONE_WRONG))]
        expected = [f"{sheet}: {SHEET_TOTAL - points[label]}/{SHEET_TOTAL}, lost {label}"
                    for sheet, (label, _) in zip(sheets, ONE_WRONG)]
        self.assertEqual(self.graded(*sheets), expected)

    def test_each_value_left_empty_loses_its_points(self):
        points = key_points()
        sheets = [self.teacher.sheet(f"empty{index}.txt", with_value(self.key, label, ""))
                  for index, label in enumerate(points)]
        expected = [f"{sheet}: {SHEET_TOTAL - points[label]}/{SHEET_TOTAL}, lost {label}"
                    for sheet, label in zip(sheets, points)]
        self.assertEqual(self.graded(*sheets), expected)

    def test_students_spellings_are_right(self):
        sheets = [self.teacher.sheet(f"spelling{index}.txt", with_value(self.key, label, value))
                  for index, (label, value) in enumerate(filled(SPELLINGS))]
        run = self.teacher.grade(*sheets)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual(run.stdout.splitlines(), [f"{sheet}: {SHEET_TOTAL}/{SHEET_TOTAL}" for sheet in sheets])

    def test_a_set_earns_points_for_its_right_members_and_none_with_a_wrong_one(self):
        points = key_points()
        sheets = [self.teacher.sheet(f"part{index}.txt", with_value(self.key, label, value))
                  for index, (label, value, _) in enumerate(PARTIAL)]
        expected = []
        for sheet, (label, _, share) in zip(sheets, PARTIAL):
            part = earned(label, share)
            total = f"{SHEET_TOTAL - points[label] + float(Fraction(part)):.2f}".rstrip("0").rstrip(".")
            expected.append(f"{sheet}: {total}/{SHEET_TOTAL}, lost {label}" +
                            (f" ({part}/{points[label]})" if share != "0" else ""))
        self.assertEqual(self.graded(*sheets), expected)
        # Part marks add up: each of three sets half right.
        sheet = self.key
        for label, value in [("3.import_dlls", "msvcrt"), ("6.tls_callbacks", "0x140001650"),
                             ("3.other_loaded_dlls", "ntdll")]:
            sheet = with_value(sheet, label, value)
        halves = [(label, earned(label, "1/2"), points[label])
                  for label in ["3.import_dlls", "3.other_loaded_dlls", "6.tls_callbacks"]]
        total = SHEET_TOTAL - sum(Fraction(whole) - Fraction(part) for _, part, whole in halves)
        self.assertEqual(self.graded(self.teacher.sheet("halves.txt", sheet)),
                         [f"sheets/halves.txt: {float(total):g}/{SHEET_TOTAL}, lost " +
                          ", ".join(f"{label} ({part}/{whole})" for label, part, whole in halves)])

    def test_a_value_that_loses_points_for_its_form_is_warned_about(self):
        for index, (label, value, warning) in enumerate(filled(WARNED_VALUES)):
            warning = warning.format(**WORDS)
            lost = key_points()[label]
            with self.subTest(label=label, value=value):
                text = with_value(self.key, label, value)
                sheet = self.teacher.sheet(f"warned{index}.txt", text)
                line = text.splitlines().index(f"{label} = {value}") + 1
                run = self.teacher.grade(sheet)
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (0, f"{sheet}: {SHEET_TOTAL - lost}/{SHEET_TOTAL}, lost {label}\n",
                                  f"grade.py: {sheet}: line {line}: {label}: {warning}\n"))

    def test_labels_in_another_case_and_spacing_are_read(self):
        sheet = re.sub(r"^12\.gate_address = (.*)$", r"  12.GATE_Address\t=   \1   # from objdump",
                       self.key, flags=re.MULTILINE)
        self.assertNotEqual(sheet, self.key)
        line = sheet.splitlines().index("  12.GATE_Address\t=   0x14000277c   # from objdump") + 1
        run = self.teacher.grade(self.teacher.sheet("case.txt", sheet))
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (0, f"sheets/case.txt: {SHEET_TOTAL}/{SHEET_TOTAL}\n",
                          f"grade.py: sheets/case.txt: line {line}: 12.GATE_Address is read as 12.gate_address\n"))

    def test_a_label_spelled_otherwise_is_named(self):
        # (as written, whether it is read as the label, the warning after
        # "LINE: ")
        cases = [
            ("12.Gate_Address", True, "12.Gate_Address is read as 12.gate_address"),
            ("12. gate address", True, "12. gate address is read as 12.gate_address"),
            ("12.gate.address", True, "12.gate.address is read as 12.gate_address"),
            ("12gate_address", True, "12gate_address is read as 12.gate_address"),
            ("12.gate-address", True, "12.gate-address is read as 12.gate_address"),
            ("12.gateaddress", True, "12.gateaddress is read as 12.gate_address"),
            ("12.GATE_ADDRESS", True, "12.GATE_ADDRESS is read as 12.gate_address"),
            ("1.ALL_FİLES_MATCH", True, "1.ALL_FİLES_MATCH is read as 1.all_files_match"),
            ("12.gate_adress", False, "12.gate_adress is not a line of the answer sheet, so it is not graded; "
                                      "did you mean 12.gate_address?"),
            ("12.gaet_address", False, "12.gaet_address is not a line of the answer sheet, so it is not graded; "
                                       "did you mean 12.gate_address?"),
            ("12.gate_addresss", False, "12.gate_addresss is not a line of the answer sheet, so it is not graded; "
                                        "did you mean 12.gate_address?"),
            ("13.gate_address", False, "13.gate_address is not a line of the answer sheet, so it is not graded; "
                                       "did you mean 12.gate_address?"),
            ("gate_address", False, "gate_address is not a line of the answer sheet, so it is not graded; "
                                    "did you mean 12.gate_address?"),
            ("20.r7", False, "20.r7 is not a line of the answer sheet, so it is not graded; "
                             "did you mean 20.r8 or 20.r9?"),
            ("12.the_gate", False, "12.the_gate is not a line of the answer sheet, so it is not graded"),
        ]
        label = {"1.ALL_FİLES_MATCH": "1.all_files_match", "20.r7": "20.r9"}
        for index, (written, read, warning) in enumerate(cases):
            with self.subTest(written):
                meant = label.get(written, "12.gate_address")
                text = self.key.replace(f"\n{meant} =", f"\n{written} =")
                line = next(number for number, line in enumerate(text.splitlines(), 1)
                            if line.startswith(f"{written} ="))
                sheet = self.teacher.sheet(f"label{index}.txt", text)
                run = self.teacher.grade(sheet)
                points = key_points()[meant]
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (0, f"{sheet}: {SHEET_TOTAL}/{SHEET_TOTAL}\n" if read else
                                  f"{sheet}: {SHEET_TOTAL - points}/{SHEET_TOTAL}, lost {meant}\n",
                                  f"grade.py: {sheet}: line {line}: {warning}\n"))

    def test_an_address_line_takes_every_form_a_debugger_on_windows_gives(self):
        # Each address of the sheet as an offset from the module's base, on
        # a base Windows moves the image to (x64dbg's and WinDbg's way of
        # writing it), as Ghidra names the place: full marks, no warning.
        labels = address_labels(self.key)
        self.assertIn("12.gate_address", labels)
        self.assertNotIn("25.pescan_imagebase", labels)
        sheets = []
        for name, form in WINDOWS_FORMS:
            text = in_form(self.key, form)
            self.assertEqual(sum(1 for label in labels if values_of(text)[label] != values_of(self.key)[label]),
                             len(labels), name)
            sheets.append(self.teacher.sheet(f"{name}.txt", text))
        run = self.teacher.grade(*sheets)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual(run.stdout.splitlines(), [f"{sheet}: {SHEET_TOTAL}/{SHEET_TOTAL}" for sheet in sheets])

    def test_a_sheet_of_the_image_at_another_base_is_read_so_and_named(self):
        base = image_base(self.key)
        points = key_points()
        # (the base it was loaded at, the line it gets wrong besides)
        for at, slip in [(base + 0x10000000, None), (0x400000, None), (base + 0x10000, "12.gate_address")]:
            with self.subTest(at=hex(at), slip=slip):
                amount = at - base
                text = moved_by(self.key, amount)
                if slip:
                    text = moved_by(text, 1, [slip])
                sheet = self.teacher.sheet(f"at{at:x}.txt", text)
                run = self.teacher.grade(sheet)
                lost = points[slip] if slip else 0
                warning = (f"grade.py: {sheet}: its addresses are this exe's moved by {'-' if amount < 0 else ''}"
                           f"{hex(abs(amount))}, all alike, as on the image loaded at {hex(at)} (its header gives "
                           f"{hex(base)}): read so, as a tool that rebased the image shows them")
                self.assertEqual((run.returncode, run.stdout.splitlines(), run.stderr.splitlines()[:1]),
                                 (0, [f"{sheet}: {SHEET_TOTAL - lost}/{SHEET_TOTAL}" +
                                      (f", lost {slip}" if slip else "")], [warning]))

    def test_a_sheet_that_fits_another_layout_is_named(self):
        # The addresses of another copy of the exe: the image at another
        # base, main and the code after it moved further, as a student's
        # copy made by tools/class-kit is laid out. No one amount moves
        # them all, so they are not read as the image at another base.
        amount = 0x10000
        values = values_of(self.key)
        main = int(values["10.main_start"], 16)
        [text] = [range(section["address"], section["address"] + section["size"])
                  for section in FACTS["sections"] if section["name"] == ".text"]
        after_main = [label for label in address_labels(self.key)
                      if int(values[label].split("|")[0], 16) in range(main, text.stop)]
        self.assertIn("12.gate_address", after_main)
        text = moved_by(moved_by(self.key, amount), 0x10, after_main)
        sheet = self.teacher.sheet("copy.txt", text)
        run = self.teacher.grade(sheet)
        labels = address_labels(self.key)
        lost = sum(key_points()[label] for label in labels)
        self.assertEqual((run.returncode, run.stdout),
                         (0, f"{sheet}: {SHEET_TOTAL - lost}/{SHEET_TOTAL}, lost "
                             f"{', '.join(label for label in key_points() if label in labels)}\n"))
        groups = sorted([(len(labels) - len(after_main), amount), (len(after_main), amount + 0x10)],
                        key=lambda group: (-group[0], group[1]))
        self.assertEqual(run.stderr,
                         f"grade.py: {sheet}: {len(labels)} of its {len(labels)} addresses are this exe's moved alike "
                         f"({', '.join('+' + hex(moved) for _, moved in groups)}), and 0 are right: it fits another "
                         "copy of ornek.exe better than this one, such as a student's of a class (tools/class-kit); "
                         "grade it with --class against the key sheet of that copy\n")

    def test_yes_and_no_are_read_in_the_words_students_answer_with(self):
        # Each word on a line whose answer is no and on one whose answer is
        # yes: right on the one it means, wrong on the other; unreadable on
        # both, with a warning, when it is no answer.
        answers = {label: value for label, value in key_values().items()
                   if TAG.findall(self.key, 0, self.key.index(f"\n{label} ="))[-1][0] == "yesno"}
        no = next(label for label, value in answers.items() if value == "no")
        yes = next(label for label, value in answers.items() if value == "yes")
        cases = [("yok", False), ("Yok.", False), ("bulmuyor", False), ("bulamadı", False), ("eşleşmiyor", False),
                 ("HAYIR", False), ("no, it does not", False), ("var", True), ("evet", True), ("buluyor", True),
                 ("Eşleşiyor.", True), ("yes", True),
                 ("no idea", None), ("No idea.", None), ("bilmiyorum", None), ("yes?", None), ("emin değilim", None)]
        points = key_points()
        for word, means in cases:
            for label in [no, yes]:
                with self.subTest(word=word, line=label):
                    text = with_value(self.key, label, word)
                    sheet = self.teacher.sheet("yesno.txt", text)
                    run = self.teacher.grade(sheet)
                    right = means is not None and means == (label == yes)
                    warning = "" if means is not None else (
                        f"grade.py: {sheet}: line {text.splitlines().index(f'{label} = {word}') + 1}: {label}: "
                        f"{word!r} cannot be read as a yesno value\n")
                    self.assertEqual((run.returncode, run.stdout, run.stderr),
                                     (0, f"{sheet}: {SHEET_TOTAL - (0 if right else points[label])}/{SHEET_TOTAL}" +
                                      ("" if right else f", lost {label}") + "\n", warning))

    def test_offsets_are_those_of_the_keys_own_image(self):
        # A key for an image at another base, with its image base's line
        # and without it: the offset is taken from the key's addresses.
        moved = re.sub(r"0x14000([0-9a-f]{4})\b", r"0x15a0\1", self.key)
        gate = re.search(r"^12\.gate_address = 0x14000([0-9a-f]{4})$", self.key, re.MULTILINE)[1]
        self.assertIn(f"12.gate_address = 0x15a0{gate}\n", moved)
        without_base = re.sub(r"\n# \[hex, \d+ points?\] Which image base.*?\n25\.pescan_imagebase = .*?\n", "\n",
                              moved, flags=re.DOTALL)
        self.assertNotIn("25.pescan_imagebase", without_base)
        points = key_points()
        for name, key in [("with its base", moved), ("without it", without_base)]:
            with self.subTest(name):
                (self.teacher.folder / "answer-sheet.key.txt").write_text(key, encoding="utf-8")
                total = SHEET_TOTAL - (0 if key is moved else points["25.pescan_imagebase"])
                values = ["ornek.exe+0x277c", "00007FF6C3A1277C", "0x14000277c"]
                sheets = [self.teacher.sheet(f"{name}{index}.txt", with_value(key, "12.gate_address", value))
                          for index, value in enumerate(values)]
                self.assertEqual(self.graded(*sheets),
                                 [f"{sheets[0]}: {total}/{total}", f"{sheets[1]}: {total}/{total}",
                                  f"{sheets[2]}: {total - points['12.gate_address']}/{total}, lost 12.gate_address"])

    def test_a_line_that_is_neither_a_comment_nor_a_label_line_is_named(self):
        lines = self.key.splitlines(keepends=True)
        gate = lines.index("12.gate_address = 0x14000277c\n")
        # A note without its "#", under a value and on its own.
        lines.insert(gate + 1, "the cmp, found with objdump -d\n")
        lines.insert(gate + 3, "Ayşe Yılmaz, 2024123\n")
        # A label line with a colon for its "=".
        jump = lines.index("12.jump_target = 0x1400027d1\n")
        lines[jump] = "12.jump_target: 0x1400027d1\n"
        text = "".join(lines)
        run = self.teacher.grade(self.teacher.sheet("prose.txt", text))
        self.assertEqual((run.returncode, run.stdout),
                         (0, f"sheets/prose.txt: {SHEET_TOTAL - key_points()['12.jump_target']}/{SHEET_TOTAL}, "
                             "lost 12.jump_target\n"))
        self.assertEqual(run.stderr.splitlines(), [
            f"grade.py: sheets/prose.txt: line {gate + 2}: neither a comment nor a label line (LABEL = value), "
            "so it is not graded",
            f"grade.py: sheets/prose.txt: line {gate + 4}: neither a comment nor a label line (LABEL = value), "
            "so it is not graded",
            f"grade.py: sheets/prose.txt: line {jump + 1}: neither a comment nor a label line (LABEL = value): it "
            'starts with 12.jump_target and a ":" where the "=" goes, so it is not graded'])

    def test_a_sheet_of_labels_all_spelled_otherwise_names_them(self):
        text = "12.gate_adress = 0x14000277c\n20.r7 = 4\n"
        run = self.teacher.grade(self.teacher.sheet("others.txt", text))
        self.assertEqual((run.returncode, run.stdout), (2, ""))
        self.assertEqual(run.stderr.splitlines(), [
            "grade.py: sheets/others.txt: line 1: 12.gate_adress is not a line of the answer sheet, so it is not "
            "graded; did you mean 12.gate_address?",
            "grade.py: sheets/others.txt: line 2: 20.r7 is not a line of the answer sheet, so it is not graded; "
            "did you mean 20.r8 or 20.r9?",
            "grade.py: sheets/others.txt: it holds no line of the answer sheet (LABEL = value)"])

    def test_a_value_pasted_over_lines_is_read_and_its_lines_named(self):
        # certutil's three lines, under the label; an address on the line
        # after its label.
        certutil = (f"SHA256 hash of ornek.exe:\n{PAIRS}\nCertUtil: -hashfile command completed successfully.")
        text = self.key.replace(f"1.sha256 = {HASH}", f"1.sha256 = {certutil}")
        text = text.replace("12.gate_address = 0x14000277c", "12.gate_address =\n   14000277c")
        lines = text.splitlines()
        sha, gate = lines.index("1.sha256 = SHA256 hash of ornek.exe:") + 1, lines.index("12.gate_address =") + 1
        run = self.teacher.grade(self.teacher.sheet("pasted.txt", text))
        self.assertEqual((run.returncode, run.stdout), (0, f"sheets/pasted.txt: {SHEET_TOTAL}/{SHEET_TOTAL}\n"))
        self.assertEqual(run.stderr.splitlines(), [
            f"grade.py: sheets/pasted.txt: line {sha + 1}: neither a comment nor a label line; "
            "read as part of 1.sha256's value above it",
            f"grade.py: sheets/pasted.txt: line {sha + 2}: neither a comment nor a label line; "
            "read as part of 1.sha256's value above it",
            f"grade.py: sheets/pasted.txt: line {gate + 1}: neither a comment nor a label line; "
            "read as part of 12.gate_address's value above it",
        ])

    def test_many_stray_lines_are_counted_after_the_first_ten(self):
        text = self.key + "".join(f"note {number}\n" for number in range(25))
        first = len(self.key.splitlines()) + 1
        run = self.teacher.grade(self.teacher.sheet("notes.txt", text))
        self.assertEqual((run.returncode, run.stdout), (0, f"sheets/notes.txt: {SHEET_TOTAL}/{SHEET_TOTAL}\n"))
        self.assertEqual(run.stderr.splitlines(), [
            f"grade.py: sheets/notes.txt: line {number}: neither a comment nor a label line (LABEL = value), "
            "so it is not graded" for number in range(first, first + 10)] + [
            "grade.py: sheets/notes.txt: and 15 more lines that are neither comments nor label lines"])

    def test_a_document_of_a_word_processor_is_refused(self):
        save = "save it as plain text (.txt) in the editor and grade that file"
        documents = [
            ("sheet.rtf", b"{\\rtf1\\ansi\\deff0 " + self.key.encode() + b"}",
             f"it is an RTF document (as WordPad saves one), not plain text: {save}"),
            ("sheet.docx", b"PK\x03\x04\x14\x00\x06\x00" + bytes(range(256)),
             f"it is a word processor's document (.docx or .odt), not plain text: {save}"),
            ("sheet.odt", b"PK\x03\x04\x14\x00\x00\x08mimetypeapplication/vnd.oasis.opendocument.text",
             f"it is a word processor's document (.docx or .odt), not plain text: {save}"),
            ("sheet.doc", b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(504),
             f"it is a Word 97-2003 document (.doc), not plain text: {save}"),
            ("sheet.pdf", b"%PDF-1.7\n" + self.key.encode(), f"it is a PDF, not plain text: {save}"),
            ("bom.rtf", b"\xef\xbb\xbf{\\rtf1 }",
             f"it is an RTF document (as WordPad saves one), not plain text: {save}"),
        ]
        sheets = [self.teacher.sheet(name, data=data) for name, data, _ in documents]
        run = self.teacher.grade(*sheets, "answer-sheet.key.txt")
        self.assertEqual((run.returncode, run.stdout), (2, f"answer-sheet.key.txt: {SHEET_TOTAL}/{SHEET_TOTAL}\n"))
        self.assertEqual(run.stderr.splitlines(),
                         [f"grade.py: {sheet}: {message}" for sheet, (_, _, message) in zip(sheets, documents)])

    def test_a_sheet_in_two_encodings_is_read_line_by_line(self):
        # One line saved in Windows' Turkish code page, the others in UTF-8.
        text = with_value(with_value(self.key, "25.pesec_stack_cookies", WORDS["pesec_word"]), "1.all_files_match",
                          WORDS["all_match_word"])
        line = f"25.pesec_stack_cookies = {WORDS['pesec_word']}"
        data = text.encode("utf-8").replace(line.encode("utf-8"), line.encode("cp1254"))
        self.assertIn(line.encode("cp1254"), data)
        self.assertIn(WORDS["all_match_word"].encode("utf-8"), data)
        self.assertIn("# ornek.exe laboratuvarı".encode("utf-8"), data)
        self.assertEqual(self.graded(self.teacher.sheet("mixed.txt", data=data)),
                         [f"sheets/mixed.txt: {SHEET_TOTAL}/{SHEET_TOTAL}"])

    def test_files_as_editors_save_them(self):
        crlf = self.key.replace("\n", "\r\n")
        saved = {
            "crlf.txt": crlf.encode("utf-8"),
            "bom.txt": b"\xef\xbb\xbf" + crlf.encode("utf-8"),
            "utf16.txt": crlf.encode("utf-16"),  # with its byte-order mark
            "cp1254.txt": crlf.encode("cp1254", errors="replace"),  # Turkish Windows "ANSI"
        }
        sheets = [self.teacher.sheet(name, data=data) for name, data in saved.items()]
        self.assertEqual(self.graded(*sheets), [f"{sheet}: {SHEET_TOTAL}/{SHEET_TOTAL}" for sheet in sheets])

    def test_an_answer_given_twice_two_ways_is_wrong(self):
        sheet = self.key + "12.gate_address = 0x140002782\n"
        run = self.teacher.grade(self.teacher.sheet("twice.txt", sheet))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, f"sheets/twice.txt: {SHEET_TOTAL - key_points()['12.gate_address']}/{SHEET_TOTAL}, "
                                     "lost 12.gate_address\n")
        self.assertIn("12.gate_address is answered more than once", run.stderr)

    def test_an_answer_given_twice_the_same_way_is_right(self):
        sheet = self.key + "12.gate_address = 14000277C\n"
        self.assertEqual(self.graded(self.teacher.sheet("again.txt", sheet)),
                         [f"sheets/again.txt: {SHEET_TOTAL}/{SHEET_TOTAL}"])

    def test_a_mistyped_label_is_named_and_its_value_not_counted(self):
        sheet = self.key.replace("12.gate_address =", "12.gate_adress =")
        run = self.teacher.grade(self.teacher.sheet("typo.txt", sheet))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, f"sheets/typo.txt: {SHEET_TOTAL - key_points()['12.gate_address']}/{SHEET_TOTAL}, "
                                     "lost 12.gate_address\n")
        line = sheet.splitlines().index("12.gate_adress = 0x14000277c") + 1
        self.assertIn(f"sheets/typo.txt: line {line}: 12.gate_adress is not a line of the answer sheet",
                      run.stderr)

    def test_a_shorter_lab_grades_only_its_questions(self):
        points = key_points()
        kept = {1, 2, 3, 12, 20, 21}
        maximum = sum(p for label, p in points.items() if int(label.split(".")[0]) in kept)
        # One wrong value in a kept question loses its points; one in a
        # question left out changes nothing.
        sheet = with_value(with_value(self.key, "12.gate_address", "0x140002782"), "14.virtualalloc_slot", "0")
        run = self.teacher.grade("--questions", "1-3,12,20-21", self.teacher.sheet("short.txt", sheet))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, f"sheets/short.txt: {maximum - points['12.gate_address']}/{maximum}, "
                                     "lost 12.gate_address\n")
        for wrong in ["12-3", "1,,2", "a", "23"]:
            with self.subTest(wrong):
                run = self.teacher.grade("--questions", wrong, "answer-sheet.key.txt")
                self.assertEqual((run.returncode, run.stdout), (2, ""), run.stderr)
                self.assertIn("grade.py: ", run.stderr)

    def test_a_list_of_questions_that_is_empty_or_reversed_is_refused(self):
        usage = ("usage: grade.py [options] [--] SHEET...\n"
                 "       grade.py --class CLASS_CSV [--csv FILE] [options] [--] SHEET...\n")
        example = "give a list such as 1-4,7,9-12"
        cases = [
            ("12-3", "usage", "--questions '12-3': the range 12-3 runs backwards and holds no question; "
                              "did you mean 3-12?"),
            ("1-4,9-9,20-12", "usage", "--questions '1-4,9-9,20-12': the range 20-12 runs backwards and holds no "
                                       "question; did you mean 12-20?"),
            ("", "usage", "--questions '': the list is empty; give one such as 1-4,7,9-12"),
            (" ", "usage", "--questions ' ': the list is empty; give one such as 1-4,7,9-12"),
            ("1,,2", "usage", f"--questions '1,,2': an item between its commas is empty; {example}"),
            ("1-4,", "usage", f"--questions '1-4,': an item between its commas is empty; {example}"),
            ("a", "usage", f"--questions 'a': 'a' is not a question number or a range; {example}"),
            ("3-", "usage", f"--questions '3-': '3-' is not a question number or a range; {example}"),
            ("9" * 30, "usage", f"--questions '{'9' * 30}': '{'9' * 20}…' is not a question number or a range; "
                                f"{example}"),
            ("23", None, "none of the questions 23 has a value on the sheet"),
            ("30-999999", None, "none of the questions 30-999999 has a value on the sheet"),
        ]
        for text, usage_first, message in cases:
            with self.subTest(text):
                run = self.teacher.grade("--questions", text, "answer-sheet.key.txt")
                expected = (usage + f"grade.py: error: {message}\n") if usage_first else f"grade.py: {message}\n"
                self.assertEqual((run.returncode, run.stdout, run.stderr), (2, "", expected))

    def test_a_sheet_whose_name_starts_with_a_dash_is_graded_after_two_dashes(self):
        shutil.copy(self.teacher.folder / "answer-sheet.key.txt", self.teacher.folder / "-rf.txt")
        self.assertEqual(self.graded("--", "-rf.txt", "answer-sheet.txt")[:1], [f"-rf.txt: {SHEET_TOTAL}/{SHEET_TOTAL}"])
        run = self.teacher.grade("--questions", "1-4", "--", "-rf.txt", "--questions")
        self.assertEqual((run.returncode, run.stderr), (2, "grade.py: --questions: cannot read it: No such file or "
                                                           "directory\n"))
        short = sum(points for label, points in key_points().items() if int(label.split(".")[0]) <= 4)
        self.assertEqual(run.stdout, f"-rf.txt: {short}/{short}\n")
        # Without them it is an option grade.py does not have, and nothing is graded.
        run = self.teacher.grade("-rf.txt")
        self.assertEqual((run.returncode, run.stdout), (2, ""))
        self.assertTrue(run.stderr.startswith("usage: grade.py [options] [--] SHEET...\n"), run.stderr)
        help_text = self.teacher.grade("--help")
        self.assertEqual(help_text.returncode, 0)
        self.assertTrue(help_text.stdout.startswith("usage: grade.py [options] [--] SHEET...\n"), help_text.stdout)
        self.assertIn("grade.py -- -rf.txt", help_text.stdout)

    def test_a_file_given_twice_is_graded_once(self):
        (self.teacher.sheets / "link.txt").symlink_to("../answer-sheet.key.txt")
        os.link(self.teacher.folder / "answer-sheet.key.txt", self.teacher.sheets / "hard.txt")
        copy = self.teacher.sheet("copy.txt", self.key)
        again = ["./answer-sheet.key.txt", "answer-sheet.key.txt", "sheets/link.txt", "sheets/hard.txt",
                 str(self.teacher.folder / "answer-sheet.key.txt")]
        run = self.teacher.grade("answer-sheet.key.txt", *again, copy, "sheets/missing.txt", "sheets/./missing.txt",
                                 copy)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stdout.splitlines(), [f"answer-sheet.key.txt: {SHEET_TOTAL}/{SHEET_TOTAL}",
                                                   f"{copy}: {SHEET_TOTAL}/{SHEET_TOTAL}"])
        self.assertEqual(run.stderr.splitlines(), [
            *(f"grade.py: {path}: it is the same file as answer-sheet.key.txt, given before it, so it is graded once"
              for path in again),
            "grade.py: sheets/./missing.txt: it is the same path as sheets/missing.txt, given before it, so it is "
            "read once",
            f"grade.py: {copy}: it is the same file as {copy}, given before it, so it is graded once",
            "grade.py: sheets/missing.txt: cannot read it: No such file or directory"])

    def test_many_lines_with_labels_the_sheet_does_not_have_are_counted(self):
        # As many as a sheet can hold: each label of the sheet mistyped, a
        # letter doubled, over and over; and a label of one letter.
        labels = list(key_points())
        for name, line in [("mistyped", lambda number: f"{labels[number % len(labels)]}s = 1\n"),
                           ("short", lambda number: "x=\n")]:
            with self.subTest(name):
                text, added = self.key, []
                size = len(text.encode())
                while size + len(line(len(added)).encode()) < 1 << 20:
                    added.append(line(len(added)))
                    size += len(added[-1].encode())
                self.assertGreater(len(added), 30000)
                sheet = self.teacher.sheet(f"{name}.txt", text + "".join(added))
                run = self.teacher.grade(sheet)
                self.assertEqual((run.returncode, run.stdout), (0, f"{sheet}: {SHEET_TOTAL}/{SHEET_TOTAL}\n"))
                *named, count = run.stderr.splitlines()
                first = len(self.key.splitlines()) + 1
                self.assertTrue(0 < len(named) <= 50, len(named))
                for number, warning in enumerate(named):
                    written = added[number].split("=")[0].strip()
                    self.assertRegex(warning, rf"^grade\.py: {re.escape(sheet)}: line {first + number}: "
                                              rf"{re.escape(written)} is not a line of the answer sheet, so it is "
                                              r"not graded(; did you mean [\w., ]+\?)?$")
                self.assertEqual(count, f"grade.py: {sheet}: and {len(added) - len(named)} more lines with labels "
                                        "that the answer sheet does not have, so they are not graded")

    def test_no_sheet_is_a_usage_error(self):
        run = self.teacher.grade()
        self.assertEqual((run.returncode, run.stdout), (2, ""))
        self.assertIn("usage: grade.py", run.stderr)

    def test_a_csv_file_without_a_class_is_a_usage_error(self):
        run = self.teacher.grade("--csv", "points.csv", "answer-sheet.key.txt")
        self.assertEqual((run.returncode, run.stdout), (2, ""))
        self.assertTrue(run.stderr.endswith("grade.py: error: --csv writes a row per student of a class: give the "
                                            "class with --class CLASS_CSV\n"), run.stderr)
        self.assertFalse((self.teacher.folder / "points.csv").exists())

    def test_the_key_is_checked_against_the_exe_beside_it(self):
        # As in the teacher edition: ornek.exe beside the key and grade.py.
        exe = self.teacher.folder / "ornek.exe"
        shutil.copy(options.program, exe)
        self.assertEqual(self.graded("answer-sheet.key.txt"), [f"answer-sheet.key.txt: {SHEET_TOTAL}/{SHEET_TOTAL}"])
        # Another exe: one byte of the notice changed.
        data = bytearray(exe.read_bytes())
        where = data.index("Örnek".encode())
        data[where + 2] ^= 0x20
        exe.write_bytes(bytes(data))
        other = hashlib.sha256(data).hexdigest()
        for arguments in [["answer-sheet.key.txt"], ["--questions", "1-4", "answer-sheet.txt"]]:
            with self.subTest(arguments):
                run = self.teacher.grade(*arguments)
                self.assertEqual((run.returncode, run.stdout), (2, ""))
                self.assertEqual(run.stderr, f"grade.py: the key {self.teacher.folder.resolve() / 'answer-sheet.key.txt'}: "
                                             "it is not the key of the ornek.exe beside it: it gives the SHA-256 "
                                             f"{harness.sha256(options.program)}, and ornek.exe's is {other}\n")

    def test_unreadable_sheets_are_named_and_the_others_graded(self):
        empty = self.teacher.sheet("empty.txt", "")
        notes = self.teacher.sheet("notes.txt", "The gate is at 0x14000277c.\n")
        exe = self.teacher.sheet("ornek.exe", data=harness.read(options.program))
        run = self.teacher.grade("sheets/missing.txt", "answer-sheet.key.txt", "sheets", empty, notes, exe)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stdout, f"answer-sheet.key.txt: {SHEET_TOTAL}/{SHEET_TOTAL}\n")
        self.assertEqual(run.stderr.splitlines(), [
            "grade.py: sheets/missing.txt: cannot read it: No such file or directory",
            "grade.py: sheets: cannot read it: Is a directory",
            f"grade.py: {empty}: it holds no line of the answer sheet (LABEL = value)",
            f"grade.py: {notes}: it holds no line of the answer sheet (LABEL = value)",
            f"grade.py: {exe}: it is not a text file",
        ])

    def test_a_pipe_is_named_and_not_waited_for(self):
        os.mkfifo(self.teacher.sheets / "pipe")
        run = self.teacher.grade("sheets/pipe", "answer-sheet.key.txt")
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (2, f"answer-sheet.key.txt: {SHEET_TOTAL}/{SHEET_TOTAL}\n",
                          "grade.py: sheets/pipe: it is not a regular file\n"))

    def test_a_key_that_is_a_link_out_of_the_kit_is_refused(self):
        key = self.teacher.folder / "answer-sheet.key.txt"
        outside = self.teacher.folder.parent / "someone-elses-key.txt"
        key.rename(outside)
        key.symlink_to(outside)
        run = self.teacher.grade("answer-sheet.txt")
        self.assertEqual((run.returncode, run.stdout), (2, ""))
        self.assertRegex(run.stderr, r"^grade\.py: the key .*/answer-sheet\.key\.txt: it is a symbolic link "
                                     r"\(to '.*someone-elses-key\.txt'\), not the kit's own file\n$")

    def test_it_finds_its_key_beside_it_from_any_folder(self):
        elsewhere = self.teacher.folder.parent / "class"
        elsewhere.mkdir()
        (elsewhere / "alice.txt").write_text(with_value(self.key, "20.rdx", "0x2000"), encoding="utf-8")
        run = self.teacher.grade("alice.txt", cwd=elsewhere, script=str(self.teacher.folder / "grade.py"))
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (0, f"alice.txt: {SHEET_TOTAL - key_points()['20.rdx']}/{SHEET_TOTAL}, lost 20.rdx\n", ""))

    def test_without_its_key_it_stops(self):
        (self.teacher.folder / "answer-sheet.key.txt").unlink()
        run = self.teacher.grade("answer-sheet.txt")
        self.assertEqual((run.returncode, run.stdout), (2, ""))
        self.assertRegex(run.stderr, r"^grade\.py: the key .*/answer-sheet\.key\.txt: cannot read it: "
                                     r"No such file or directory\n$")


class GradingAClass(unittest.TestCase):
    """grade.py --class, on a class of the test's own: class.csv and a key
    sheet per student, each of an exe at a base of its own."""

    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.teacher = Teacher(directory.name)

    def full(self, student, sheet):
        return f"{student} ({sheet}): {SHEET_TOTAL}/{SHEET_TOTAL}"

    def test_an_honest_sheet_with_offsets_from_the_base_is_no_copy(self):
        # Questions 9 and 14 written as x64dbg shows them, ornek.exe+0x…:
        # the offsets are the same in every classmate's exe, so they are
        # right on each classmate's key too, and no sign of copying: they
        # are not counted among the values in which the exes differ. Emre
        # hands in Ayşe's sheet: Ayşe's addresses elsewhere are signs.
        ayse, cagri, deniz, emre = names = ["Ayşe Yılmaz", "Çağrı Öztürk", "Deniz Kaya", "Emre Şahin"]
        klass = Class(self.teacher, names)
        offsets = {student: as_offsets(klass.keys[student], {9, 14}) for student in names}
        self.assertRegex(offsets[ayse], r"\n9\.entry_point = ornek\.exe\+0x[0-9a-f]+\n")
        self.assertRegex(offsets[ayse], r"\n14\.virtualalloc_slot = ornek\.exe\+0x[0-9a-f]+\n")
        self.assertEqual(values_of(offsets[ayse])["9.entry_point"], values_of(offsets[emre])["9.entry_point"])
        sheets = [self.teacher.sheet(f"{number}.txt", headed(offsets[student], student))
                  for number, student in enumerate([ayse, cagri, deniz], 1)]
        copied = self.teacher.sheet("4.txt", headed(offsets[ayse], emre))
        run = klass.grade(*sheets, copied, points=self.teacher.folder / "points.csv")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines()[:3],
                         [self.full(student, sheet) for student, sheet in zip([ayse, cagri, deniz], sheets)])
        differing = klass.differing(emre, ayse)
        theirs = [label for label in differing if int(label.split(".")[0]) not in {9, 14}]
        self.assertGreater(len(differing), len(theirs))
        self.assertEqual(flagged(run.stdout), [copied_line(emre, copied, len(theirs), len(theirs), ayse)])
        self.assertEqual([row[-1] for row in klass.rows(self.teacher.folder / "points.csv")],
                         ["", "", "", f"values of {ayse}'s exe ({len(theirs)} of {len(theirs)})"])

    def test_a_second_source_of_half_as_many_values_as_the_first_is_named(self):
        # Deniz's sheet holds `first` values of Ayşe's exe and `second` of
        # Çağrı's, the rest left empty: enough of each to flag the sheet on
        # its own, and Çağrı is named while that is at least half of Ayşe's.
        ayse, cagri, deniz = names = ["Ayşe Yılmaz", "Çağrı Öztürk", "Deniz Kaya"]
        klass = Class(self.teacher, names)
        differing = klass.differing(deniz, ayse)
        self.assertEqual(differing, klass.differing(deniz, cagri))
        values = {student: values_of(klass.keys[student]) for student in names}
        for first, second, named in [(6, 3, True), (6, 2, False), (7, 4, True), (7, 3, False), (4, 4, True)]:
            with self.subTest(first=first, second=second):
                text = headed(klass.keys[deniz], deniz)
                for index, label in enumerate(differing):
                    source = ayse if index < first else cagri if index < first + second else None
                    text = with_value(text, label, values[source][label] if source else "")
                sheet = self.teacher.sheet("deniz.txt", text)
                run = klass.grade(sheet)
                self.assertEqual(run.returncode, 0, run.stderr)
                expected = [copied_line(deniz, sheet, first, len(differing), ayse)]
                if named:
                    expected.append(copied_line(deniz, sheet, second, len(differing), cagri))
                if first == second:
                    self.assertEqual(sorted(flagged(run.stdout)), sorted(expected))
                else:
                    self.assertEqual(flagged(run.stdout), expected)

    def test_a_name_with_its_marks_is_the_students_who_has_them(self):
        # Ayşe and Ayse are two students: a sheet is matched as written
        # first, and with the marks left out only if that finds no one.
        names = ["Ayşe", "Ayse"]
        klass = Class(self.teacher, names)
        cases = [("sheet.txt", "Ayşe", "Ayşe"), ("sheet.txt", "Ayse", "Ayse"), ("sheet.txt", "AYŞE", "Ayşe"),
                 ("sheet.txt", "ayse", "Ayse"), ("Ayşe.txt", None, "Ayşe"), ("ayse.txt", None, "Ayse")]
        for name, line, student in cases:
            with self.subTest(file=name, name=line):
                for old in self.teacher.sheets.iterdir():
                    old.unlink()
                text = klass.keys[student] if line is None else headed(klass.keys[student], line)
                sheet = self.teacher.sheet(name, text)
                run = klass.grade(sheet)
                self.assertEqual((run.returncode, run.stderr, run.stdout.splitlines()[:1]),
                                 (0, "", [self.full(student, sheet)]))
        # Both at once, each graded against the key of its own exe.
        for old in self.teacher.sheets.iterdir():
            old.unlink()
        sheets = [self.teacher.sheet(f"{number}.txt", headed(klass.keys[student], student))
                  for number, student in enumerate(names, 1)]
        run = klass.grade(*sheets)
        self.assertEqual((run.returncode, run.stderr, run.stdout.splitlines()[:2]),
                         (0, "", [self.full(student, sheet) for student, sheet in zip(names, sheets)]))

    def test_a_sheet_given_twice_is_graded_once(self):
        ayse, cagri = names = ["Ayşe Yılmaz", "Çağrı Öztürk"]
        klass = Class(self.teacher, names)
        sheet = self.teacher.sheet("ayse.txt", headed(klass.keys[ayse], ayse))
        other = self.teacher.sheet("cagri.txt", headed(klass.keys[cagri], cagri))
        (self.teacher.sheets / "link.txt").symlink_to("ayse.txt")
        os.link(self.teacher.sheets / "ayse.txt", self.teacher.sheets / "hard.txt")
        again = [f"./{sheet}", "sheets/link.txt", "sheets/hard.txt", sheet]
        run = klass.grade(sheet, *again, other, points=self.teacher.folder / "points.csv")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines()[:2], [self.full(ayse, sheet), self.full(cagri, other)])
        self.assertEqual(run.stderr.splitlines(), [
            f"grade.py: {path}: it is the same file as {sheet}, given before it, so it is graded once"
            for path in again])
        self.assertEqual([row[:2] + row[-3:] for row in klass.rows(self.teacher.folder / "points.csv")],
                         [[ayse, sheet, str(SHEET_TOTAL), str(SHEET_TOTAL), ""],
                          [cagri, other, str(SHEET_TOTAL), str(SHEET_TOTAL), ""]])
        # A copy is another file: the first sheet of a student is graded,
        # and the second named, on standard error and in the CSV.
        copy = self.teacher.sheet("copy.txt", (self.teacher.sheets / "ayse.txt").read_text(encoding="utf-8"))
        run = klass.grade(sheet, copy, other, points=self.teacher.folder / "points.csv")
        self.assertEqual((run.returncode, run.stdout.splitlines()[:2]),
                         (1, [self.full(ayse, sheet), self.full(cagri, other)]))
        self.assertEqual(run.stderr, f"grade.py: {copy}: it is a second sheet of {ayse}, whose {sheet} is graded, so "
                                     "it is not graded\n")
        self.assertEqual([[row[0], row[1], row[-1]] for row in klass.rows(self.teacher.folder / "points.csv")],
                         [[ayse, sheet, ""], [cagri, other, ""],
                          ["", copy, f"not graded: a second sheet of {ayse}, whose {sheet} is graded"]])

    def test_a_sheets_path_that_a_spreadsheet_would_run_is_written_as_text(self):
        names = ["Ayşe Yılmaz", "Çağrı Öztürk", "Deniz Kaya", "Emre Şahin"]
        klass = Class(self.teacher, names)
        paths = [f"{start}sheet.txt" for start in "=+-@"]
        for path, student in zip(paths, names):
            self.teacher.sheet(path, headed(klass.keys[student], student))
        points = self.teacher.folder / "points.csv"
        # From the sheets' folder, each given by its own name.
        run = klass.grade("--", *paths, points=points, cwd=self.teacher.sheets, script="../grade.py")
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual(run.stdout.splitlines()[:4], [self.full(student, path) for student, path in zip(names, paths)])
        self.assertEqual([row[:2] for row in klass.rows(points)],
                         [[student, "'" + path] for student, path in zip(names, paths)])

    def test_two_students_of_one_name_are_told_apart_by_number_or_e_mail(self):
        names = ["Mehmet Yılmaz", "Mehmet Yılmaz", "Ayşe Kaya"]
        contacts = [("20261001", "mehmet.1001@okul.edu.tr"), ("20261003", ""), ("", "")]
        klass = Class(self.teacher, names, contacts)
        first, second = (f"Mehmet Yılmaz ({contact})" for contact in ["20261001", "20261003"])
        by_number = self.teacher.sheet("mehmet.txt", headed(klass.in_order[0], "Mehmet Yılmaz", "20261001"))
        by_mail = self.teacher.sheet("m.txt", klass.in_order[0].replace(
            "# Name / Ad Soyad:", "# Name / Ad Soyad: Mehmet Yılmaz <Mehmet.1001@okul.edu.tr>"))
        in_file_name = self.teacher.sheet("Mehmet Yılmaz 20261003.txt", klass.in_order[1])
        neither = self.teacher.sheet("sheet.txt", headed(klass.in_order[1], "Mehmet Yılmaz"))
        points = self.teacher.folder / "points.csv"
        run = klass.grade(by_number, in_file_name, neither, points=points)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout.splitlines()[:2], [self.full(first, by_number), self.full(second, in_file_name)])
        why = f"it names {first} and {second}, and nothing on it tells which (its number line would)"
        self.assertEqual(run.stderr, f"grade.py: {neither}: {why}, so it is not graded\n")
        self.assertEqual([[row[0], row[1], row[-1]] for row in klass.rows(points)],
                         [[first, by_number, ""], [second, in_file_name, ""], ["Ayşe Kaya", "", "no sheet"],
                          ["", neither, f"not graded: {why}"]])
        run = klass.grade(by_mail)
        self.assertEqual((run.returncode, run.stderr, run.stdout.splitlines()[:1]), (0, "", [self.full(first, by_mail)]))

    def test_a_class_csv_with_one_student_twice_is_refused(self):
        # (the rows' names, their numbers and e-mail addresses, the refusal)
        cases = [
            (["Mehmet Yılmaz", "Mehmet Yılmaz"], [("", ""), ("", "")],
             "line 3 (Mehmet Yılmaz): the student is there already, on line 2: each student once"),
            (["Mehmet Yılmaz", "Mehmet Yılmaz"], [("20261001", ""), ("", "m@okul.edu.tr")],
             "line 3 (Mehmet Yılmaz): the student is there already, on line 2: each student once"),
            (["Ayşe Kaya", "Deniz Kaya"], [("20261001", ""), ("20261001", "")],
             "line 3 (Deniz Kaya): the number 20261001 is there already, on line 2: each student's own"),
            (["Ayşe Kaya", "Deniz Kaya"], [("", "kaya@okul.edu.tr"), ("", "KAYA@okul.edu.tr")],
             "line 3 (Deniz Kaya): the email kaya@okul.edu.tr is there already, on line 2: each student's own"),
            (["Ayşe Kaya"], [("", "not an address")],
             "line 2 (Ayşe Kaya): email 'not an address' is not an e-mail address"),
        ]
        for names, contacts, refusal in cases:
            with self.subTest(refusal):
                shutil.rmtree(self.teacher.folder.parent / "class", ignore_errors=True)
                klass = Class(self.teacher, names, contacts)
                run = klass.grade("answer-sheet.key.txt")
                self.assertEqual((run.returncode, run.stdout, run.stderr), (2, "", f"grade.py: {klass.csv}: {refusal}\n"))

    def test_a_sheet_is_matched_by_what_it_says_in_the_order_it_is_trusted(self):
        ayse, cagri, deniz = names = ["Ayşe Yılmaz", "Çağrı Nur Şahin", "Deniz Kaya"]
        klass = Class(self.teacher, names, [("20261001", ""), ("20261002", "cagri@okul.edu.tr"), ("20261003", "")])
        # (its folder and file, its name line, its number line, the student,
        # what else named another, on standard error)
        cases = [
            # An LMS's download of all submissions: a folder per student, or
            # flattened into the files' names.
            ("Ayşe Yılmaz_123456_assignsubmission_file_/answer-sheet.txt", "", "", ayse, None),
            ("Çağrı Nur Şahin_654321_assignsubmission_file_answer-sheet.txt", "", "", cagri, None),
            ("deniz-kaya_7_assignsubmission_onlinetext_/sheet.txt", "", "", deniz, None),
            # A name's words in another order, or with a second name more
            # or less than the roster's.
            ("YILMAZ Ayşe.txt", "", "", ayse, None),
            ("sheet.txt", "Çağrı Şahin", "", cagri, None),
            ("sheet.txt", "Ayşe Nur Yılmaz", "", ayse, None),
            # Saved under a classmate's file name: its own lines decide.
            ("Deniz Kaya.txt", "Ayşe Yılmaz", "", ayse, "its file name names Deniz Kaya"),
            ("sheet.txt", "Deniz Kaya", "20261001", ayse, "its name line names Deniz Kaya"),
            ("20261003.txt", "", "20261002", cagri, "its file name names Deniz Kaya"),
        ]
        for path, name, number, student, other in cases:
            with self.subTest(path=path, name=name, number=number):
                shutil.rmtree(self.teacher.sheets)
                self.teacher.sheets.mkdir()
                (self.teacher.sheets / path).parent.mkdir(parents=True, exist_ok=True)
                sheet = self.teacher.sheet(path, headed(klass.keys[student], name, number))
                points = self.teacher.folder / "points.csv"
                run = klass.grade(sheet, points=points)
                told = f"grade.py: {sheet}: graded as {student}'s, as it says first; {other}\n" if other else ""
                self.assertEqual((run.returncode, run.stdout.splitlines()[:1], run.stderr),
                                 (0, [self.full(student, sheet)], told))
                self.assertEqual([row[:2] + row[-1:] for row in klass.rows(points) if row[1]],
                                 [[student, sheet, other or ""]])

    def test_an_lms_download_is_matched_by_the_names_it_puts_first(self):
        # Moodle's "download all submissions", a folder per student or
        # flattened: what it adds after the name is left out, so that of
        # two students whose names hold the same words, each is matched.
        kaya, demir = names = ["Kaya Demir", "Demir Kaya"]
        klass = Class(self.teacher, names)
        (self.teacher.sheets / "Kaya Demir_123456_assignsubmission_file_").mkdir()
        folder = self.teacher.sheet("Kaya Demir_123456_assignsubmission_file_/sheet.txt", klass.keys[kaya])
        flat = self.teacher.sheet("Demir Kaya_654321_assignsubmission_file_answer-sheet.txt", klass.keys[demir])
        run = klass.grade(folder, flat)
        self.assertEqual((run.returncode, run.stderr, run.stdout.splitlines()[:2]),
                         (0, "", [self.full(kaya, folder), self.full(demir, flat)]))

    def test_every_sheet_given_is_in_the_csv(self):
        ayse, cagri, deniz = names = ["Ayşe Yılmaz", "Çağrı Öztürk", "Deniz Kaya"]
        klass = Class(self.teacher, names)
        graded = self.teacher.sheet("ayse.txt", headed(klass.keys[ayse], ayse))
        second = self.teacher.sheet("ayse-2.txt", headed(klass.keys[ayse], ayse))
        nobody = self.teacher.sheet("sheet7.txt", headed(klass.keys[ayse], "Ayşe Yıldız"))
        unreadable = self.teacher.sheet("cagri.txt", data=b"\xd0\xcf\x11\xe0" + bytes(100))
        points = self.teacher.folder / "points.csv"
        run = klass.grade(graded, second, nobody, unreadable, points=points)
        self.assertEqual((run.returncode, run.stdout.splitlines()[:1]), (2, [self.full(ayse, graded)]))
        none = "it names no student of the class (its number, e-mail, name, file and folder names match none)"
        word = ("it is a Word 97-2003 document (.doc), not plain text: save it as plain text (.txt) in the editor "
                "and grade that file")
        self.assertEqual(run.stderr.splitlines(), [
            f"grade.py: {second}: it is a second sheet of {ayse}, whose {graded} is graded, so it is not graded",
            f"grade.py: {nobody}: {none}, so it is not graded",
            f"grade.py: {unreadable}: {word}"])
        self.assertEqual([[row[0], row[1], row[-1]] for row in klass.rows(points)], [
            [ayse, graded, ""], [cagri, "", "no sheet"], [deniz, "", "no sheet"],
            ["", second, f"not graded: a second sheet of {ayse}, whose {graded} is graded"],
            ["", nobody, f"not graded: {none}"], ["", unreadable, f"not graded: {word}"]])

    def test_sheets_in_every_form_of_a_windows_debugger_are_no_copies(self):
        # Each student's own sheet, with its addresses in one of the forms
        # a debugger on Windows gives, or rebased at the reference's base:
        # full marks, and no sheet flagged.
        names = ["Ayşe Yılmaz", "Çağrı Öztürk", "Deniz Kaya", "Emre Şahin", "Fatma Demir"]
        klass = Class(self.teacher, names)
        reference = image_base(key_text())
        forms = WINDOWS_FORMS + [("rebased", lambda address, base: hex(address - base + reference))]
        sheets = [self.teacher.sheet(f"{number}.txt", headed(in_form(klass.keys[student], form), student))
                  for number, (student, (_, form)) in enumerate(zip(names, forms), 1)]
        run = klass.grade(*sheets, points=self.teacher.folder / "points.csv")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines()[:len(names)],
                         [self.full(student, sheet) for student, sheet in zip(names, sheets)])
        self.assertEqual(flagged(run.stdout), [])
        moved = reference - image_base(klass.keys[names[-1]])
        self.assertEqual(run.stderr, f"grade.py: {sheets[-1]}: its addresses are this exe's moved by -{hex(-moved)}, "
                                     f"all alike, as on the image loaded at {hex(reference)} (its header gives "
                                     f"{hex(image_base(klass.keys[names[-1]]))}): read so, as a tool that rebased "
                                     "the image shows them\n")
        self.assertEqual([row[-1] for row in klass.rows(self.teacher.folder / "points.csv")],
                         [""] * (len(names) - 1) + [f"addresses read as moved by -{hex(-moved)}"])

    def test_a_copied_sheet_in_every_form_is_flagged(self):
        # Emre hands in Ayşe's sheet, its addresses in each form: the values
        # that the form writes alike for both exes are no sign, and the
        # others are all Ayşe's. Rebased, a copy's addresses do not all move
        # alike on Emre's exe, so none is read as rebased there: each is a
        # sign.
        ayse, emre = names = ["Ayşe Yılmaz", "Emre Şahin"]
        klass = Class(self.teacher, names)
        reference = image_base(key_text())
        forms = [("objdump", lambda address, base: hex(address))] + WINDOWS_FORMS + [
            ("rebased", lambda address, base: hex(address - base + reference))]
        for name, form in forms:
            with self.subTest(name):
                mine, theirs = (values_of(in_form(klass.keys[student], form)) for student in [emre, ayse])
                differing = [label for label in klass.differing(emre, ayse)
                             if mine[label] != theirs[label] or name == "rebased"]
                sheet = self.teacher.sheet(f"{name}.txt", headed(in_form(klass.keys[ayse], form), emre))
                run = klass.grade(sheet)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(flagged(run.stdout), [copied_line(emre, sheet, len(differing), len(differing), ayse)])

    def test_identity_is_how_a_roster_tells_its_students_apart(self):
        # tools/class-kit imports identity() to refuse a roster with one
        # student twice, as grade.py refuses such a class.csv.
        sys.path.insert(0, str(options.source / "kit"))
        writes, sys.dont_write_bytecode = sys.dont_write_bytecode, True
        try:
            from grade import identity
        finally:
            sys.path.remove(str(options.source / "kit"))
            sys.dont_write_bytecode = writes
        pairs = [("Ayşe Yılmaz", "AYŞE  YILMAZ"), ("Ayşe", "Ayse"), ("Işık", "ışık"), ("İsmail", "ismail"),
                 ("Ali_Veli", "ali.veli"), ("Ayşe", "Ays\u0327e"), ("Çağrı", "Cagri"), ("Ayşe Yılmaz", "Ayşe Yıldız")]
        for one, other in pairs:
            with self.subTest(one=one, other=other):
                for old in self.teacher.folder.parent.glob("class"):
                    shutil.rmtree(old)
                klass = Class(self.teacher, [one, other])
                run = klass.grade("answer-sheet.key.txt")
                same = "the student is there already, on line 2: each student once" in run.stderr
                self.assertEqual(same, run.returncode == 2, run.stderr)
                self.assertEqual(identity(one) == identity(other), same)
        self.assertEqual([identity(name) for name in ["  Ayşe-YILMAZ ", "İSMAİL.öz", "20261224"]],
                         ["ayşe yilmaz", "ismail öz", "20261224"])
        self.assertEqual(identity("Ayşe Yılmaz", strict=False), "ayse yilmaz")


class NoTraceback(unittest.TestCase):
    """Whatever it is given, grade.py ends in a message of its own: a line
    per sheet on standard output, or the sheet named on standard error."""

    RESULT = re.compile(rb"^(.+): \d+(\.\d{1,2})?/\d+(, lost .+)?$")

    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.teacher = Teacher(directory.name)
        self.key = key_text()

    def run_grader(self, *arguments):
        """grade.py's run on `arguments`, its output as bytes, checked for
        what every run must show: no traceback, an exit status of 0 or 2,
        each line of standard error its own."""
        run = subprocess.run([sys.executable, "grade.py", *arguments], cwd=self.teacher.folder,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertNotIn(b"Traceback", run.stderr)
        self.assertIn(run.returncode, (0, 2), run.stderr)
        for line in run.stderr.splitlines():
            self.assertTrue(line.startswith(b"grade.py: "), line)
        for line in run.stdout.splitlines():
            self.assertRegex(line, self.RESULT)
        return run

    def test_files_that_are_no_sheet_are_named(self):
        folder = self.teacher.sheets
        os.mkfifo(folder / "fifo")
        (folder / "folder").mkdir()
        (folder / "loop").symlink_to("loop")
        (folder / "dangling").symlink_to("nowhere")
        key = self.key.encode()
        cases = [
            ("random.bin", random.Random(1).randbytes(5000), "it is not a text file"),
            ("nul.txt", key[:500] + b"\0" + key[500:], "it is not a text file"),
            ("utf16-odd.txt", "12.gate_address = 0x14000277c\n".encode("utf-16") + b"\x00", "it is not a text file"),
            ("utf16-surrogate.txt", codecs.BOM_UTF16_LE + b"1\x00=\x00\x00\xd8\n\x00", "it is not a text file"),
            ("undefined.txt", key + b"12.gate_address = \x81\x8d\n", "it is not a text file"),
            ("large.txt", key + b"#" * (1 << 20), "it is larger than 1024 KiB, too large for an answer sheet"),
        ]
        sheets = [self.teacher.sheet(name, data=data) for name, data, _ in cases]
        others = [("sheets/fifo", "it is not a regular file"), ("sheets/folder", "cannot read it: Is a directory"),
                  ("sheets/loop", "cannot read it: Too many levels of symbolic links"),
                  ("sheets/dangling", "cannot read it: No such file or directory"),
                  ("/dev/null", "it is not a regular file"), ("", "cannot read it: No such file or directory")]
        run = self.run_grader(*sheets, *(path for path, _ in others), "answer-sheet.key.txt")
        self.assertEqual((run.returncode, run.stdout),
                         (2, f"answer-sheet.key.txt: {SHEET_TOTAL}/{SHEET_TOTAL}\n".encode()))
        self.assertEqual(run.stderr.decode().splitlines(),
                         [f"grade.py: {sheet}: {message}" for sheet, (_, _, message) in zip(sheets, cases)] +
                         [f"grade.py: {path}: {message}" for path, message in others])

    def test_huge_lines_are_read(self):
        lines = {
            "12.gate_address": "(" * 50000 + "0x14000277c" + ")" * 50000,
            "7.notice_offset": "9" * 5000,
            "2.machine": "8" * 50000,
            "6.tls_callbacks": "0x140001650, " * 10000,
            "1.sha256": "3c " * 30000,
            "12.jump_target": f"{WORDS['jump']} " * 20000,
            "20.rcx": "<" * 50000,
            "4.own_imports": "VirtualAlloc and " * 5000,
            "12.gate_limit": "1" * 4301,
            "2.subsystem": "`" * 20000 + "“" * 20000,
        }
        text = self.key
        for label, value in lines.items():
            text = with_value(text, label, value)
        text += "1." + "x" * 50000 + " = 1\n" + "y" * 50000 + "\n" + "x=" * 50000 + "\n" + "(" * 50000 + "\n"
        self.assertLess(len(text.encode()), 1 << 20)
        run = self.run_grader(self.teacher.sheet("huge.txt", text))
        self.assertEqual(run.returncode, 0)
        # The gate's address in its parentheses is read; the set of one
        # import, said 5000 times, earns its part.
        points = key_points()
        whole = ["1.sha256", "2.machine", "2.subsystem", "7.notice_offset", "12.gate_limit", "12.jump_target", "20.rcx"]
        parts = {"4.own_imports": earned("4.own_imports", "1/5"), "6.tls_callbacks": earned("6.tls_callbacks", "1/2")}
        total = SHEET_TOTAL - sum(points[label] for label in whole) - sum(
            points[label] - Fraction(part) for label, part in parts.items())
        lost = [label if label in whole else f"{label} ({parts[label]}/{points[label]})"
                for label in points if label in whole or label in parts]
        self.assertEqual(run.stdout, f"sheets/huge.txt: {float(total):g}/{SHEET_TOTAL}, lost {', '.join(lost)}\n"
                         .encode())

    def test_random_changes_to_the_key_end_in_a_message(self):
        # Seeded: the same sheets on every run.
        chance = random.Random(17)
        pool = "()<>`“”‘’«»|#=,.;:+/!&*$%İıIiŞşĞğ \t\x0b\x0c\x1c\x85\u2028\ufeff0x9aZ-_" + "\r\n"
        lines = self.key.splitlines(keepends=True)
        sheets = []
        for index in range(150):
            changed = list(lines)
            for _ in range(chance.randrange(1, 40)):
                at = chance.randrange(len(changed))
                line = changed[at]
                spot = chance.randrange(len(line) + 1)
                action = chance.randrange(5)
                if action == 0:
                    line = line[:spot] + "".join(chance.choices(pool, k=chance.randrange(1, 6))) + line[spot:]
                elif action == 1:
                    line = line[:spot] + line[spot + chance.randrange(1, 10):]
                elif action == 2:
                    line = chance.choice(lines)
                elif action == 3:
                    line = line.replace("=", chance.choice(["", "==", "= =", "|"]), 1)
                else:
                    line = "".join(chance.choices(pool, k=chance.randrange(1, 80))) + "\n"
                changed[at] = line
            data = "".join(changed).encode(chance.choice(["utf-8", "utf-8", "utf-16", "cp1254"]), errors="replace")
            if chance.randrange(10) == 0:
                at = chance.randrange(len(data))
                data = data[:at] + chance.randbytes(chance.randrange(1, 20)) + data[at:]
            sheets.append(self.teacher.sheet(f"random{index}.txt", data=data))
        run = self.run_grader(*sheets)
        graded = [self.RESULT.match(line).group(1).decode() for line in run.stdout.splitlines()]
        refused = [line.decode().split(": ")[1] for line in run.stderr.splitlines()
                   if re.match(rb"grade\.py: sheets/random\d+\.txt: (it |cannot)", line)]
        self.assertEqual(sorted(graded + refused), sorted(sheets))
        self.assertGreater(len(graded), 100)

    def test_names_and_arguments_that_no_terminal_shows(self):
        name = os.fsencode(self.teacher.sheets) + b"/ay\xfee.txt"
        with open(name, "wb") as file:
            file.write(self.key.encode())
        run = subprocess.run([sys.executable, "grade.py", name, b"sheets/x\xff", "--questions", "1-" + "9" * 6],
                             cwd=self.teacher.folder, capture_output=True, timeout=120,
                             env=dict(os.environ, LC_ALL="C", PYTHONIOENCODING="ascii"))
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stdout, os.fsencode(self.teacher.sheets).replace(b"\\", b"\\\\") +
                         f"/ay\\udcfee.txt: {SHEET_TOTAL}/{SHEET_TOTAL}\n".encode())
        self.assertEqual(run.stderr, b"grade.py: sheets/x\\udcff: cannot read it: No such file or directory\n")

    def test_a_reader_that_goes_is_no_error(self):
        # Sheets of one value each, whose lines of lost labels fill the pipe.
        sheets = [self.teacher.sheet(f"s{number}.txt", "12.gate_address = 0x14000277c\n") for number in range(2000)]
        reader = subprocess.Popen(["head", "-c", "1"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        run = subprocess.run([sys.executable, "grade.py", *sheets],
                             cwd=self.teacher.folder, stdout=reader.stdin, stderr=subprocess.PIPE, timeout=120)
        reader.stdin.close()
        reader.wait()
        self.assertEqual((run.returncode, run.stderr), (1, b""))


def rubric(name):
    """{question: (sheet, teacher, total)} and the parts' rows
    {title: (sheet, teacher, total)} of a rubric's tables."""
    text = (options.source / "docs" / name).read_text(encoding="utf-8")
    questions = {int(number): tuple(map(int, points)) for number, *points in
                 re.findall(r"^\| (\d+)\. [^|]+\| +(\d+) \| +(\d+) \| +(\d+) \|", text, re.MULTILINE)}
    parts = {title.strip(): tuple(map(int, points)) for title, *points in
             re.findall(r"^\| ([^|\d][^|]*)\| +\**(\d+)\** \| +\**(\d+)\** \| +\**(\d+)\** \|$", text,
                        re.MULTILINE)}
    return questions, parts


class Rubric(unittest.TestCase):
    def test_the_rubrics_sheet_points_are_the_graders(self):
        # What the grader takes off for each question, with all of that
        # question's values left empty.
        with tempfile.TemporaryDirectory() as directory:
            teacher = Teacher(directory, as_graded=False)
            key = key_text(as_graded=False)
            sheets = []
            for number in range(1, QUESTIONS + 1):
                text = LABEL_LINE.sub(lambda match: f"{match.group(1)} =" if match.group(1).startswith(f"{number}.")
                                      else match.group(0), key)
                sheets.append(teacher.sheet(f"without{number}.txt", text))
            run = teacher.grade(*sheets)
        self.assertEqual(run.returncode, 0, run.stderr)
        graders = {number: KEY_TOTAL - int(re.match(r"[^:]+: (\d+)/", line).group(1))
                   for number, line in enumerate(run.stdout.splitlines(), 1)}
        self.assertEqual(len(graders), QUESTIONS)
        for name in ["rubric.md", "rubric.tr.md"]:
            with self.subTest(rubric=name):
                questions, _ = rubric(name)
                self.assertEqual(list(questions), list(range(1, QUESTIONS + 1)))
                self.assertEqual({number: points[0] for number, points in questions.items()}, graders)

    def test_each_rubric_adds_up(self):
        for name in ["rubric.md", "rubric.tr.md"]:
            with self.subTest(rubric=name):
                questions, parts = rubric(name)
                for number, (sheet, teacher, total) in questions.items():
                    self.assertEqual(sheet + teacher, total, f"question {number}")
                *sections, total = parts.values()
                self.assertEqual(len(sections), len(PARTS))
                ranges = PARTS
                for numbers, section in zip(ranges, sections):
                    self.assertEqual(tuple(sum(questions[n][i] for n in numbers) for i in range(3)), section)
                self.assertEqual(tuple(sum(points[i] for points in questions.values()) for i in range(3)), total)
                self.assertEqual(total[0], KEY_TOTAL)

    def test_the_rubrics_part_marks_are_the_graders(self):
        # One of the two callbacks of 6.tls_callbacks, the rubrics' example.
        with tempfile.TemporaryDirectory() as directory:
            teacher = Teacher(directory, as_graded=False)
            sheet = teacher.sheet("one.txt", with_value(key_text(as_graded=False), "6.tls_callbacks", "0x140001680"))
            run = teacher.grade(sheet)
        self.assertEqual((run.returncode, run.stdout),
                         (0, f"{sheet}: {KEY_TOTAL - 1}/{KEY_TOTAL}, lost 6.tls_callbacks (1/2)\n"))
        for name in ["rubric.md", "rubric.tr.md"]:
            with self.subTest(rubric=name):
                text = " ".join((options.source / "docs" / name).read_text(encoding="utf-8").split())
                self.assertIn("`6.tls_callbacks`", text)
                self.assertIn("2 × 1/2 = 1", text)
                self.assertIn("`lost 6.tls_callbacks (1/2)`", text)

    def test_a_line_of_0_points_is_read_and_never_lost(self):
        # The key's own points: a value of such a line left empty or wrong
        # changes nothing; the blank sheet loses every other line.
        points = key_points(as_graded=False)
        unpaid = [label for label, value in points.items() if value == 0]
        self.assertIn("12.gate_limit", unpaid)
        with tempfile.TemporaryDirectory() as directory:
            teacher = Teacher(directory, as_graded=False)
            sheet = key_text(as_graded=False)
            for label in unpaid:
                sheet = with_value(sheet, label, "")
            run = teacher.grade(teacher.sheet("unpaid.txt", sheet), "answer-sheet.txt")
        self.assertEqual((run.returncode, run.stdout.splitlines()), (0, [
            f"sheets/unpaid.txt: {KEY_TOTAL}/{KEY_TOTAL}",
            f"answer-sheet.txt: 0/{KEY_TOTAL}, lost " + ", ".join(label for label in points if points[label])]))

    def test_the_turkish_rubric_gives_the_same_points(self):
        self.assertEqual(rubric("rubric.tr.md")[0], rubric("rubric.md")[0])
        self.assertEqual(list(rubric("rubric.tr.md")[1].values()), list(rubric("rubric.md")[1].values()))


# One instruction of objdump's listing: "   14000277c:\tcmp    $0x3e8,%ebx"
INSTRUCTION = re.compile(r"^ *([0-9a-f]+):\t(\S+)\s*(.*?)\s*$")


def disassembly():
    """[(address, mnemonic, operands)] of the whole .text, operands with
    objdump's "# 0x…" comment."""
    listing = subprocess.run([options.objdump, "-d", "--no-show-raw-insn", options.program],
                             capture_output=True, text=True, check=True).stdout
    return [(int(address, 16), mnemonic, operands) for address, mnemonic, operands in
            (match.groups() for match in map(INSTRUCTION.match, listing.splitlines()) if match)]


def comment_address(operands):
    """The address objdump gives after "#" for a rip-relative operand."""
    return int(re.search(r"# 0x([0-9a-f]+)", operands).group(1), 16)


REGISTERS = {"%ecx": "rcx", "%rcx": "rcx", "%edx": "rdx", "%rdx": "rdx",
             "%r8d": "r8", "%r8": "r8", "%r9d": "r9", "%r9": "r9"}


def constant_arguments(instructions):
    """{register: value} that `instructions` set to constants, by mov or by
    the xor of a register with itself."""
    arguments = {}
    for _, mnemonic, operands in instructions:
        mov = re.fullmatch(r"\$0x([0-9a-f]+),(%\w+)", operands)
        xor = re.fullmatch(r"(%\w+),\1", operands)
        if mnemonic.startswith("mov") and mov and mov.group(2) in REGISTERS:
            arguments[REGISTERS[mov.group(2)]] = int(mov.group(1), 16)
        elif mnemonic == "xor" and xor and xor.group(1) in REGISTERS:
            arguments[REGISTERS[xor.group(1)]] = 0
    return arguments


class KeyAgainstTheExe(unittest.TestCase):
    """The key sheet's values, as the reference ornek.exe shows them."""

    @classmethod
    def setUpClass(cls):
        cls.key = key_values()
        cls.contents = harness.read(options.program)
        cls.image = pefile.PE(data=cls.contents)
        cls.base = cls.image.OPTIONAL_HEADER.ImageBase
        cls.code = disassembly()
        cls.slots = {symbol.address: symbol.name.decode()
                     for entry in cls.image.DIRECTORY_ENTRY_IMPORT for symbol in entry.imports}

    def assertKey(self, label, value):
        """`label`'s value in the key is `value`, written as the key writes
        it: a number in hex with 0x (below 10 without, the same in decimal),
        a list of names or numbers separated by ", "."""
        def written(item):
            return (str(item) if item < 10 else hex(item)) if isinstance(item, int) else item
        if isinstance(value, (list, tuple)):
            value = ", ".join(map(written, value))
        self.assertEqual(self.key[label], written(value), label)

    def assertKeyAccepts(self, label, value):
        """`value` is one of the values the key accepts for `label`."""
        self.assertIn(value, [part.strip() for part in self.key[label].split("|")], label)

    def instruction(self, address):
        [index] = [index for index, (at, _, _) in enumerate(self.code) if at == address]
        return index

    def test_hashes(self):
        self.assertKey("1.sha256", harness.sha256(options.program))
        self.assertKey("26.imphash", self.image.get_imphash())

    def test_the_header(self):
        header = self.image.FILE_HEADER
        self.assertKey("2.machine", header.Machine)
        self.assertKey("2.format", {0x10B: "PE32", 0x20B: "PE32+"}[self.image.OPTIONAL_HEADER.Magic])
        self.assertKeyAccepts("2.subsystem", str(self.image.OPTIONAL_HEADER.Subsystem))
        self.assertKeyAccepts("2.subsystem", pefile.SUBSYSTEM_TYPE[self.image.OPTIONAL_HEADER.Subsystem])
        self.assertKey("2.time_stamp", str(header.TimeDateStamp))
        self.assertKey("9.entry_point", self.base + self.image.OPTIONAL_HEADER.AddressOfEntryPoint)
        self.assertKey("25.pescan_imagebase", self.base)
        self.assertKey("25.pescan_section_count", str(header.NumberOfSections))

    def test_the_imported_dlls(self):
        dlls = [entry.dll.decode() for entry in self.image.DIRECTORY_ENTRY_IMPORT]
        self.assertKey("3.import_dlls", dlls)
        self.assertIn("msvcrt.dll", dlls)
        self.assertKey("8.c_runtime_dll", "msvcrt.dll")
        # The compiler's own mark, kept in the file.
        self.assertIn(f"GCC: (GNU) {self.key['8.compiler_version']}-win32".encode(), self.contents)

    def test_the_tls_callbacks(self):
        callbacks = []
        at = self.image.DIRECTORY_ENTRY_TLS.struct.AddressOfCallBacks - self.base
        while (callback := self.image.get_qword_at_rva(at)) != 0:
            callbacks.append(callback)
            at += 8
        self.assertKey("6.tls_callback_count", str(len(callbacks)))
        self.assertEqual(sorted(int(item, 16) for item in self.key["6.tls_callbacks"].split(", ")),
                         sorted(callbacks))

    def test_the_notice(self):
        offset = self.contents.find(harness.NOTICE)
        self.assertKey("7.notice_offset", str(offset))
        self.assertKey("16.notice_address", self.base + self.image.get_rva_from_offset(offset))
        for label, letter in [("7.bytes_O_umlaut", "Ö"), ("7.bytes_g_breve", "ğ"), ("7.bytes_c_cedilla", "ç"),
                              ("7.bytes_dotless_i", "ı")]:
            self.assertIn(letter.encode(), harness.NOTICE)
            self.assertKey(label, " ".join(f"{byte:02x}" for byte in letter.encode()))
        # The first of each, where it lies in the file.
        for label, letter in [("7.offset_g_breve", "ğ"), ("7.offset_c_cedilla", "ç"), ("7.offset_dotless_i", "ı")]:
            self.assertKey(label, str(self.contents.index(letter.encode(), offset)))

    def test_the_gate(self):
        [gate] = [index for index, (_, mnemonic, operands) in enumerate(self.code)
                  if mnemonic == "cmp" and operands.startswith("$0x3e8,")]
        address, _, operands = self.code[gate]
        jump_address, jump, target = self.code[gate + 1]
        self.assertKey("12.gate_address", address)
        # At the cmp, or at the jump after it, for the flags' way.
        self.assertKey("21.gate_breakpoint", f"{hex(address)} | {hex(jump_address)}")
        # The count's register by objdump's name, or by its 64-bit one as
        # the gate script writes it.
        register = operands.split(",%")[1]
        self.assertKey("12.gate_register", f"{register} | r{register[1:]}")
        self.assertKey("12.gate_limit", str(int(operands.split(",")[0][3:], 16)))
        self.assertKeyAccepts("12.gate_jump", jump)
        self.assertKey("12.jump_target", int(target.split()[0], 16))
        offset = self.image.get_offset_from_rva(jump_address - self.base)
        self.assertKey("28.jump_file_offset", offset)
        self.assertKey("28.jump_original_bytes", self.contents[offset:offset + 2].hex(" "))
        # A jump of two bytes, which two nops replace; the imports stay.
        patched = bytearray(self.contents)
        patched[offset:offset + 2] = b"\x90\x90"
        self.assertKey("28.imphash_after_patch", pefile.PE(data=bytes(patched)).get_imphash())

    def test_main(self):
        address = self.code[[index for index, (_, mnemonic, operands) in enumerate(self.code)
                             if mnemonic == "cmp" and operands.startswith("$0x3e8,")][0]][0]
        [function] = [entry.struct for entry in self.image.DIRECTORY_ENTRY_EXCEPTION
                      if entry.struct.BeginAddress <= address - self.base < entry.struct.EndAddress]
        start, end = self.base + function.BeginAddress, self.base + function.EndAddress
        self.assertKey("10.main_start", start)
        self.assertKey("10.main_end", end)
        [call] = [at for at, mnemonic, operands in self.code if mnemonic == "call" and operands == hex(start)]
        self.assertKey("10.main_call", call)
        body = [instruction for instruction in self.code if start <= instruction[0] < end]
        [shadow] = [(at, operands) for at, mnemonic, operands in body if mnemonic == "sub"]
        self.assertEqual(shadow[1], "$0x20,%rsp")
        self.assertKey("15.shadow_space_instruction", shadow[0])
        self.assertKey("15.shadow_space_size", str(0x20))

        # The four calls through their slots, with the constants set since
        # the instruction before (the gate's jump, or the call before).
        calls = [index for index, (_, mnemonic, operands) in enumerate(body)
                 if mnemonic == "call" and operands.startswith("*")]
        functions = [self.slots[comment_address(body[index][2])] for index in calls]
        self.assertEqual(functions, ["VirtualAlloc", "VirtualFree", "OpenProcess", "CloseHandle"])
        # The gate's jump, after its cmp, then each call before the next.
        previous = [next(i for i, (_, mnemonic, operands) in enumerate(body)
                         if mnemonic == "cmp" and operands.startswith("$0x3e8,")) + 1] + calls
        arguments = {name: constant_arguments(body[after + 1:index])
                     for name, after, index in zip(functions, previous, calls)}
        for name, index in zip(functions, calls):
            self.assertKey(f"14.{name.lower()}_slot", comment_address(body[index][2]))
        self.assertKey("14.virtualalloc_args", [arguments["VirtualAlloc"][register] for register in
                                                ["rcx", "rdx", "r8", "r9"]])
        self.assertKey("14.virtualfree_args", [arguments["VirtualFree"][register] for register in ["rdx", "r8"]])
        self.assertEqual(set(arguments["VirtualFree"]), {"rdx", "r8"}, "rcx is the page, not a constant")
        self.assertKey("14.openprocess_args", [arguments["OpenProcess"][register] for register in
                                               ["rcx", "rdx", "r8"]])
        for register in ["rcx", "rdx", "r8", "r9"]:
            self.assertKey(f"20.{register}", arguments["VirtualAlloc"][register])
        self.assertKey("20.call_address", body[calls[0]][0])
        self.assertKey("20.return_address", body[calls[0] + 1][0])

        # printf: the notice's address into rcx, then a call to a stub that
        # jumps through printf's slot.
        [lea] = [operands for _, mnemonic, operands in body if mnemonic == "lea"]
        self.assertIn(",%rcx", lea)
        self.assertKey("16.notice_address", comment_address(lea))
        direct = [int(operands, 16) for _, mnemonic, operands in body
                  if mnemonic == "call" and not operands.startswith("*")]
        self.assertEqual(len(direct), 2, "__main, then printf's stub")
        self.assertKey("16.printf_stub", direct[1])
        _, mnemonic, operands = self.code[self.instruction(direct[1])]
        self.assertEqual(mnemonic, "jmp")
        self.assertEqual(self.slots[comment_address(operands)], "printf")
        self.assertKey("16.printf_slot", comment_address(operands))
        self.assertKey("4.own_imports", functions + ["printf"])

    def test_the_other_0x3e8(self):
        [index] = [index for index, (_, mnemonic, operands) in enumerate(self.code)
                   if operands.startswith("$0x3e8,") and mnemonic != "cmp"]
        address, mnemonic, operands = self.code[index]
        self.assertEqual((mnemonic, operands), ("mov", "$0x3e8,%ecx"))
        self.assertKey("13.other_3e8_address", address)
        # The call after it goes through a register, loaded from a slot.
        _, mnemonic, operands = self.code[index + 1]
        self.assertEqual(mnemonic, "call")
        register = operands.lstrip("*")
        loads = [operands for _, mnemonic, operands in self.code[:index]
                 if mnemonic == "mov" and re.match(rf"\S*\(%rip\),{re.escape(register)}\b", operands)]
        slot = comment_address(loads[-1])
        self.assertKey("13.slot", slot)
        self.assertKey("13.called_function", self.slots[slot])

    def test_the_start_up_routine(self):
        entry = self.base + self.image.OPTIONAL_HEADER.AddressOfEntryPoint
        index = self.instruction(entry)
        call = next(operands for _, mnemonic, operands in self.code[index:] if mnemonic == "call")
        self.assertKey("9.startup_routine", int(call, 16))

    def test_the_rule_name(self):
        rule = (options.source / "rules" / "ornek.yar").read_text(encoding="utf-8")
        self.assertIn(f"\nrule {self.key['24.rule_name']}", rule)


def set_up(parsed):
    """Reads what the tests derive, from the command line `parsed` (see
    command_line): the lab's parts, the exe's facts, the key's totals; for
    this script and for those that use its classes (grade_lms.py)."""
    global options, PARTS, QUESTIONS, FACTS, WORDS, KEY_TOTAL, SHEET_TOTAL
    options = parsed
    PARTS = lab_parts()
    QUESTIONS = sum(len(part) for part in PARTS)
    FACTS = exe_facts()
    WORDS = words(FACTS)
    KEY_TOTAL = sum(key_points(as_graded=False).values())
    SHEET_TOTAL = sum(key_points().values())


if __name__ == "__main__":
    set_up(harness.parse(command_line))
    harness.run_tests()
