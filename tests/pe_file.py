#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ornek.exe as an analyst's tools read it, through pefile, a parser that
owes nothing to the toolchain that wrote the file.

    pe_file.py PROGRAM
"""

import unittest

import pefile

import harness

IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3


def command_line(parser):
    parser.add_argument("program")


def imports():
    """{DLL name as written in the file: {function names}}"""
    return {
        entry.dll.decode(): {symbol.name.decode() for symbol in entry.imports if symbol.name}
        for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", [])
    }


class PortableExecutable(unittest.TestCase):
    def test_a_64_bit_console_program(self):
        self.assertEqual(image.FILE_HEADER.Machine, IMAGE_FILE_MACHINE_AMD64)
        self.assertEqual(image.OPTIONAL_HEADER.Magic, PE32_PLUS)
        self.assertEqual(image.OPTIONAL_HEADER.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI)
        self.assertTrue(image.is_exe())

    def test_depends_on_kernel32_and_msvcrt_alone(self):
        self.assertEqual(set(imports()), {"KERNEL32.dll", "msvcrt.dll"})
        self.assertFalse(hasattr(image, "DIRECTORY_ENTRY_DELAY_IMPORT"), "no delay-loaded DLLs")

    def test_imports_the_four_calls_and_the_runtimes_own_printf(self):
        table = imports()
        self.assertLessEqual({"VirtualAlloc", "VirtualFree", "OpenProcess", "CloseHandle"},
                             table.get("KERNEL32.dll", set()))
        # Missing if mingw-w64's replacement printf was compiled in instead.
        self.assertIn("printf", table.get("msvcrt.dll", set()))

    def test_the_notice_is_not_written_through_puts(self):
        for dll, names in imports().items():
            self.assertNotIn("puts", names, dll)

    def test_holds_the_notice_once(self):
        self.assertEqual(contents.count(harness.NOTICE), 1)


if __name__ == "__main__":
    options = harness.parse(command_line)
    contents = harness.read(options.program)
    image = pefile.PE(data=contents)
    harness.run_tests()
