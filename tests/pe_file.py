#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ornek.exe as an analyst's tools read it, through pefile, a parser that
owes nothing to the toolchain that wrote the file.

    pe_file.py [--time-stamp N] [--linker ld|lld] PROGRAM

A layout variant carries the time stamp its seed gives (--time-stamp); the
reference build, and any build without a seed, none.
"""

import unittest

import pefile

import harness

IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3

# The data directories that carry a time stamp of their own.
STAMPED_DIRECTORIES = ["IMAGE_DIRECTORY_ENTRY_EXPORT", "IMAGE_DIRECTORY_ENTRY_RESOURCE",
                       "IMAGE_DIRECTORY_ENTRY_DEBUG", "IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG",
                       "IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT"]


def command_line(parser):
    parser.add_argument("--time-stamp", type=int, default=0, help="the COFF header's time stamp (a variant's)")
    parser.add_argument("--linker", default="ld", help="ld (which writes a checksum) or another")
    parser.add_argument("program")


def time_stamps():
    """{where: value} for every time stamp in the file that pefile reads."""
    stamps = {"COFF header": image.FILE_HEADER.TimeDateStamp}
    for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", []):
        stamps[f"import of {entry.dll.decode()}"] = entry.struct.TimeDateStamp
    for index, entry in enumerate(getattr(image, "DIRECTORY_ENTRY_BOUND_IMPORT", [])):
        stamps[f"bound import {index}"] = entry.struct.TimeDateStamp
    for index, entry in enumerate(getattr(image, "DIRECTORY_ENTRY_DEBUG", [])):
        stamps[f"debug entry {index}"] = entry.struct.TimeDateStamp
    for where in ["export", "resource", "load_config"]:
        directory = getattr(image, f"DIRECTORY_ENTRY_{where.upper()}", None)
        if directory is not None:
            stamps[f"{where} directory"] = directory.struct.TimeDateStamp
    return stamps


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

    def test_carries_no_link_time(self):
        # The linker writes the time of the link unless told not to, and no
        # two builds would give the same bytes. A variant's header carries the
        # time its seed gives, and nothing else does.
        expected = {"COFF header": options.time_stamp} if options.time_stamp else {}
        self.assertEqual({where: stamp for where, stamp in time_stamps().items() if stamp != 0}, expected)

    def test_the_header_checksum_is_the_files(self):
        # GNU ld writes one, over the file with its time stamp (lld writes
        # none, a 0); pefile computes it as Windows' ImageHlp does.
        checksum = image.OPTIONAL_HEADER.CheckSum
        if checksum or options.linker == "ld":
            self.assertEqual(checksum, image.generate_checksum())

    def test_has_none_of_the_other_places_for_a_time_stamp(self):
        # Beyond the COFF header and the imports, which are unbound, a PE
        # keeps time stamps in these directories. ornek.exe exports nothing
        # and has no resources, debug data, load configuration or bound
        # imports: one that appears must be looked at for its time stamp.
        for name in STAMPED_DIRECTORIES:
            directory = image.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[name]]
            self.assertEqual((directory.VirtualAddress, directory.Size), (0, 0), name)

    def test_is_stripped_of_the_coff_symbol_table(self):
        # Left in, it would name some 1,400 functions and source files of
        # the program and its runtime, with DWARF sections beside it. The
        # linker itself strips them, since a strip tool run afterwards would
        # write the current time into the header.
        self.assertEqual(image.FILE_HEADER.PointerToSymbolTable, 0)
        self.assertEqual(image.FILE_HEADER.NumberOfSymbols, 0)

    def test_holds_the_notice_once(self):
        self.assertEqual(contents.count(harness.NOTICE), 1)


if __name__ == "__main__":
    options = harness.parse(command_line)
    contents = harness.read(options.program)
    image = pefile.PE(data=contents)
    harness.run_tests()
