#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The detection rule matches ornek.exe, and every clause of it is needed:
for each clause there is a control file that the rule does not match and
that the rule without that clause does match.

    yara_rule.py --yara YARA --rule RULE --minimal MINIMAL_EXE PROGRAM

Each control but the minimal program and the bare notice is ornek.exe with
one mark changed, at places found by parsing the file, so a rule that
ignored that mark would match it. The rule without a condition clause is
the rule's own text without that line; without part of its string, the rule
with its string the notice less those bytes.

pe.is_pe has no control of its own: yara leaves every other pe field
undefined in a file that is no PE, so the machine, subsystem and import
clauses reject such a file as well. The file that is no PE is matched by
the rule without any of its pe clauses.
"""

import re
import struct
import subprocess
import tempfile
import unittest

import pefile

import harness

RULE_NAME = "ornek_teaching_sample"
IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B
IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B
IMAGE_ORDINAL_FLAG64 = 1 << 63
IMAGE_ORDINAL_FLAG32 = 1 << 31
# Where a 32-bit program is loaded unless it says otherwise.
PE32_IMAGE_BASE = 0x400000

# The imports the rule asks for, one clause each.
RULE_IMPORTS = [
    ("KERNEL32.dll", "VirtualAlloc"),
    ("KERNEL32.dll", "VirtualFree"),
    ("KERNEL32.dll", "OpenProcess"),
    ("KERNEL32.dll", "CloseHandle"),
    ("msvcrt.dll", "printf"),
]

# The optional header's fields up to its data directories, after Magic, in
# file order: PE32+ has no BaseOfData and its image base and four stack and
# heap sizes are 64-bit; the rest is the same in both forms.
PE32_FIELDS = "<BBIIIIIIIIIHHHHHHIIIIHHIIIIII"
PE32_PLUS_FIELDS = "<BBIIIIIQIIHHHHHHIIIIHHQQQQII"


def command_line(parser):
    parser.add_argument("--yara", required=True)
    parser.add_argument("--rule", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("program")


# The controls, each made from the program.

def with_header(change):
    image = pefile.PE(data=harness.read(options.program))
    change(image)
    return bytes(image.write())


def as_pe32():
    """ornek.exe in the 32-bit form of the PE format (optional header magic
    0x10B), its machine still AMD64: the optional header rewritten in the
    32-bit layout, with the same values and data directories and padded to
    the size the file header gives, so the section table stays where it is,
    and the import lookup and address tables rewritten with 32-bit entries.
    yara's pe.is_64bit() reads the magic; the imports it reads in the form
    the magic says, so without these tables in that form it would read
    other imports."""
    original = harness.read(options.program)
    image = pefile.PE(data=original)
    contents = bytearray(original)
    header = image.OPTIONAL_HEADER
    assert header.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC, hex(header.Magic)
    start = header.get_file_offset()
    fields_start = start + 2
    values = list(struct.unpack_from(PE32_PLUS_FIELDS, original, fields_start))
    directories_start = fields_start + struct.calcsize(PE32_PLUS_FIELDS)
    directories = original[directories_start:directories_start + 8 * header.NumberOfRvaAndSizes]
    # values[7] is the image base, which becomes a 32-bit program's, and
    # BaseOfData, which PE32+ lacks and nothing the rule reads is in, goes
    # before it. The stack and heap sizes, values[22:26], fit in 32 bits.
    assert all(size < 1 << 32 for size in values[22:26]), values
    values[7] = PE32_IMAGE_BASE
    values.insert(7, 0)
    pe32 = (struct.pack("<H", IMAGE_NT_OPTIONAL_HDR32_MAGIC) + struct.pack(PE32_FIELDS, *values)
            + directories)
    size = image.FILE_HEADER.SizeOfOptionalHeader
    assert len(pe32) <= size, (len(pe32), size)
    contents[start:start + size] = pe32.ljust(size, b"\0")

    for entry in image.DIRECTORY_ENTRY_IMPORT:
        for table in {entry.struct.OriginalFirstThunk, entry.struct.FirstThunk} - {0}:
            offset = image.get_offset_from_rva(table)
            thunks = []
            while (thunk := struct.unpack_from("<Q", original, offset + 8 * len(thunks))[0]) != 0:
                if thunk & IMAGE_ORDINAL_FLAG64:
                    thunk = thunk & 0xFFFF | IMAGE_ORDINAL_FLAG32
                assert thunk < 1 << 32, hex(thunk)
                thunks.append(thunk)
            length = 8 * (len(thunks) + 1)
            contents[offset:offset + length] = struct.pack(f"<{len(thunks)}I", *thunks).ljust(length, b"\0")

    control = pefile.PE(data=bytes(contents))
    assert control.OPTIONAL_HEADER.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC
    assert control.FILE_HEADER.Machine == image.FILE_HEADER.Machine
    assert imports(control) == imports(image), (imports(control), imports(image))
    return bytes(contents)


def imports(image):
    return [(entry.dll, [symbol.name for symbol in entry.imports]) for entry in image.DIRECTORY_ENTRY_IMPORT]


def with_notice_changed(start, replacement):
    """ornek.exe with the notice's bytes from `start` on replaced by
    `replacement`, as long in bytes."""
    original = harness.read(options.program)
    assert original.count(harness.NOTICE) == 1
    notice = bytearray(harness.NOTICE)
    end = start + len(replacement)
    assert end <= len(notice) and all(old != new for old, new in zip(notice[start:end], replacement))
    notice[start:end] = replacement
    return original.replace(harness.NOTICE, bytes(notice))


def one_letter_off(name):
    """`name` with its first letter moved on by one: VirtualAlloc becomes
    WirtualAlloc, as long in bytes."""
    return chr(ord(name[0]) + 1) + name[1:]


def with_import_renamed(dll, function):
    """ornek.exe with `function`'s entry in `dll`'s import names changed in
    place, one letter off. Only that entry: "printf" also ends the names of
    fprintf and vfprintf, which stay as they are."""
    contents = bytearray(harness.read(options.program))
    image = pefile.PE(data=bytes(contents))
    [offset] = [symbol.name_offset for entry in image.DIRECTORY_ENTRY_IMPORT if entry.dll.decode() == dll
                for symbol in entry.imports if symbol.name == function.encode()]
    assert contents[offset:offset + len(function) + 1] == function.encode() + b"\0"
    contents[offset:offset + len(function)] = one_letter_off(function).encode()
    return bytes(contents)


def with_dll_renamed(dll):
    """ornek.exe with the name of `dll` in its import descriptor one letter
    off, in place: KERNEL32.dll becomes LERNEL32.dll. yara compares DLL
    names without regard to case, so a letter in another case would be the
    same name."""
    contents = bytearray(harness.read(options.program))
    image = pefile.PE(data=bytes(contents))
    [offset] = [image.get_offset_from_rva(entry.struct.Name) for entry in image.DIRECTORY_ENTRY_IMPORT
                if entry.dll.decode() == dll]
    assert contents[offset:offset + len(dll) + 1] == dll.encode() + b"\0"
    contents[offset:offset + len(dll)] = one_letter_off(dll).encode()
    return bytes(contents)


def without_mz():
    """ornek.exe with the DOS header's MZ signature zeroed: no PE."""
    original = harness.read(options.program)
    assert original[:2] == b"MZ"
    return b"\0\0" + original[2:]


# The rule without one clause, written from the rule's text.

def without_lines(*clauses):
    """The rule without the condition lines `clauses`."""
    def edit(rule):
        for clause in clauses:
            pattern = re.compile(r"^[ \t]*" + re.escape(clause) + r" and\n", re.MULTILINE)
            rule, count = pattern.subn("", rule)
            assert count == 1, (clause, count)
        return rule
    return edit


def without_pe_clauses(rule):
    """The rule without any of its pe clauses: only the notice is left."""
    edited, count = re.subn(r"^[ \t]*pe\.\S.* and\n", "", rule, flags=re.MULTILINE)
    assert count >= 1 and "pe." not in edited.split("condition:")[1], edited
    return edited


def without_dll(dll):
    """The rule with each import it asks for from `dll` asked for from any
    DLL."""
    def edit(rule):
        pattern = re.compile(r'pe\.imports\("' + re.escape(dll) + r'", "(\w+)"\)')
        edited, count = pattern.subn(r"pe.imports(/.*/, /^\1$/)", rule)
        assert count == sum(1 for imported_from, _ in RULE_IMPORTS if imported_from == dll), (dll, count)
        return edited
    return edit


NOTICE_PATTERN = re.compile(r"\$notice = \{[0-9A-Fa-f\s]*\}")


def with_notice_loosened(start, length):
    """The rule with its string the notice but for `length` bytes from
    `start` on, left to match anything: dropped at either end, wildcards
    between."""
    def edit(rule):
        pattern = [f"{byte:02X}" for byte in harness.NOTICE]
        pattern[start:start + length] = ["??"] * length
        while pattern[0] == "??":
            pattern.pop(0)
        while pattern[-1] == "??":
            pattern.pop()
        edited, count = NOTICE_PATTERN.subn(f"$notice = {{ {' '.join(pattern)} }}", rule)
        assert count == 1, rule
        return edited
    return edit


def matches(contents, rule=None):
    """The rules yara reports for a file holding `contents`, by the rule
    file or, if given, the rule text `rule`. yara exits 0 whether or not a
    rule matched, so its output is what tells."""
    with tempfile.NamedTemporaryFile(suffix=".exe") as sample, \
            tempfile.NamedTemporaryFile("w", suffix=".yar", encoding="utf-8") as variant:
        sample.write(contents)
        sample.flush()
        if rule is not None:
            variant.write(rule)
            variant.flush()
        completed = subprocess.run([options.yara, options.rule if rule is None else variant.name, sample.name],
                                   stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=harness.RUN_TIMEOUT)
    assert completed.returncode == 0 and completed.stderr == b"", completed
    return [line.split()[0] for line in completed.stdout.decode().splitlines()]


COMMA = harness.NOTICE.index(b",") + 1


def controls():
    """(control, how it is made, the rule without the clause that rejects
    it)."""
    return [
        ("an i386 machine in the 64-bit form", lambda: with_header(
            lambda image: setattr(image.FILE_HEADER, "Machine", IMAGE_FILE_MACHINE_I386)),
         without_lines("pe.machine == pe.MACHINE_AMD64")),
        ("the 32-bit form, its machine AMD64", as_pe32,
         without_lines("pe.is_64bit()")),
        ("a GUI program", lambda: with_header(
            lambda image: setattr(image.OPTIONAL_HEADER, "Subsystem", IMAGE_SUBSYSTEM_WINDOWS_GUI)),
         without_lines("pe.subsystem == pe.SUBSYSTEM_WINDOWS_CUI")),
    ] + [
        (f"{one_letter_off(function)} imported from {dll} instead of {function}",
         lambda dll=dll, function=function: with_import_renamed(dll, function),
         without_lines(f'pe.imports("{dll}", "{function}")'))
        for dll, function in RULE_IMPORTS
    ] + [
        (f"the imports of {dll} from {one_letter_off(dll)}", lambda dll=dll: with_dll_renamed(dll),
         without_dll(dll))
        for dll in sorted({dll for dll, _ in RULE_IMPORTS})
    ] + [
        ("the notice without the memory and process imports", lambda: harness.read(options.minimal),
         without_lines(*(f'pe.imports("{dll}", "{function}")'
                         for dll, function in RULE_IMPORTS if dll == "KERNEL32.dll"))),
        # "Ėrnek": the notice's first byte.
        ("the notice with another first byte", lambda: with_notice_changed(0, b"\xc4"),
         with_notice_loosened(0, 1)),
        # "Ürnek": a byte inside the notice.
        ("another notice", lambda: with_notice_changed(1, b"\x9c"),
         with_notice_loosened(1, 1)),
        # The line the program prints would end at the comma.
        ("the notice cut after 'amaçlı,'",
         lambda: with_notice_changed(COMMA, bytes(len(harness.NOTICE) - COMMA)),
         with_notice_loosened(COMMA, len(harness.NOTICE) - COMMA)),
        ("the notice without its line feed", lambda: with_notice_changed(len(harness.NOTICE) - 1, b"\0"),
         with_notice_loosened(len(harness.NOTICE) - 1, 1)),
        ("no MZ signature", without_mz, without_pe_clauses),
        ("the notice alone, in no PE", lambda: harness.NOTICE, without_pe_clauses),
    ]


class Rule(unittest.TestCase):
    def test_matches_ornek(self):
        self.assertEqual(matches(harness.read(options.program)), [RULE_NAME])

    def test_each_clause_rejects_its_control(self):
        with open(options.rule, encoding="utf-8") as source:
            rule = source.read()
        for name, make, without_clause in controls():
            with self.subTest(name):
                control = make()
                self.assertEqual(matches(control), [])
                self.assertEqual(matches(control, without_clause(rule)), [RULE_NAME])


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
