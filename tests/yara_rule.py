#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The detection rule matches ornek.exe and nothing that lacks any one of
the marks it keys on.

    yara_rule.py --yara YARA --rule RULE --minimal MINIMAL_EXE PROGRAM

Each control but the minimal program is ornek.exe with one mark changed, so
a rule that ignored that mark would match it.
"""

import subprocess
import tempfile
import unittest

import pefile

import harness

RULE_NAME = "ornek_teaching_sample"
IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2

# The imports the rule asks for, one clause each.
RULE_IMPORTS = [
    ("KERNEL32.dll", "VirtualAlloc"),
    ("KERNEL32.dll", "VirtualFree"),
    ("KERNEL32.dll", "OpenProcess"),
    ("KERNEL32.dll", "CloseHandle"),
    ("msvcrt.dll", "printf"),
]


def command_line(parser):
    parser.add_argument("--yara", required=True)
    parser.add_argument("--rule", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("program")


def with_header(change):
    image = pefile.PE(data=harness.read(options.program))
    change(image)
    return bytes(image.write())


def with_other_notice():
    # One letter changed: "Örnek" becomes "Ürnek", as long in bytes.
    original = harness.read(options.program)
    assert original.count(harness.NOTICE) == 1
    return original.replace(harness.NOTICE, harness.NOTICE.replace(b"\xc3\x96", b"\xc3\x9c"))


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


def matches(contents):
    """The rules yara reports for a file holding `contents`. yara exits 0
    whether or not a rule matched, so its output is what tells."""
    with tempfile.NamedTemporaryFile(suffix=".exe") as sample:
        sample.write(contents)
        sample.flush()
        completed = subprocess.run([options.yara, options.rule, sample.name],
                                   stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=harness.RUN_TIMEOUT)
    assert completed.returncode == 0 and completed.stderr == b"", completed
    return [line.split()[0] for line in completed.stdout.decode().splitlines()]


class Rule(unittest.TestCase):
    def test_matches_ornek(self):
        self.assertEqual(matches(harness.read(options.program)), [RULE_NAME])

    def test_matches_no_control(self):
        controls = [
            ("the notice without the memory and process imports", lambda: harness.read(options.minimal)),
            ("another notice", with_other_notice),
            ("a GUI program", lambda: with_header(
                lambda image: setattr(image.OPTIONAL_HEADER, "Subsystem", IMAGE_SUBSYSTEM_WINDOWS_GUI))),
            ("an i386 machine", lambda: with_header(
                lambda image: setattr(image.FILE_HEADER, "Machine", IMAGE_FILE_MACHINE_I386))),
            ("the notice alone, in no PE", lambda: harness.NOTICE),
        ] + [
            (f"{one_letter_off(function)} imported from {dll} instead of {function}",
             lambda dll=dll, function=function: with_import_renamed(dll, function))
            for dll, function in RULE_IMPORTS
        ]
        for name, make in controls:
            with self.subTest(name):
                self.assertEqual(matches(make()), [])


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
