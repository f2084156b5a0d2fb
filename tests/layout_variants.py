#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Layout variants of ornek.exe, as read by pefile beside the build's own:
each imports the same functions from the same DLLs in the same order, has
the same header flags (DYNAMIC_BASE among them), sections and notice, a
checksum that is right, and lies at another image base, with main's code
and the notice at other offsets and a time stamp of its own; no two are the
same file; and a variant built again from a copy of
the source with its seed, in another folder, is the same file.

    layout_variants.py --source SOURCE --generator NAME [--setting -DNAME=VALUE ...]
                       --variant=SEED=PATH ... PROGRAM
"""

import os
import collections
import re
import shutil
import subprocess
import tempfile
import unittest

import pefile

import harness

BUILD_TIMEOUT = 600
DYNAMIC_BASE = 0x40


def command_line(parser):
    parser.add_argument("--source", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--setting", action="append", default=[])
    parser.add_argument("--variant", action="append", required=True, help="SEED=PATH")
    parser.add_argument("--object", required=True, help="the object of src/main.cpp, as the build compiled it")
    parser.add_argument("program")


def compiler_notes(data):
    """The version notes that GCC writes into each object it compiles, in
    `data`, the bytes of an object or an exe, each with its count."""
    return collections.Counter(re.findall(rb"GCC: \([^)\0]*\) [^\0]*", data))


def layout(path):
    """What must stay and what moves, of the file at `path`."""
    image = pefile.PE(path)
    base = image.OPTIONAL_HEADER.ImageBase
    data = harness.read(path)
    notice = image.get_rva_from_offset(data.index(harness.NOTICE))
    imports = [(entry.dll.decode(), [function.name.decode() for function in entry.imports])
               for entry in image.DIRECTORY_ENTRY_IMPORT]
    # main's code: the gate's compare of a register with the threshold,
    # found by its bytes: "cmp ebx, 0x3e8" from GCC, "cmp esi, 0x3e9" (with
    # a jl) from clang.
    (gate,) = [image.get_rva_from_offset(match.start())
               for match in re.finditer(rb"\x81[\xf8-\xff][\xe8\xe9]\x03\x00\x00", data)]
    return {
        "stays": {
            "imports": imports,
            "machine": image.FILE_HEADER.Machine,
            "subsystem": image.OPTIONAL_HEADER.Subsystem,
            "dll characteristics": image.OPTIONAL_HEADER.DllCharacteristics,
            "sections": [section.Name.rstrip(b"\0").decode() for section in image.sections],
            "notices": data.count(harness.NOTICE),
            # GNU ld's checksum (lld writes none) is the file's, its time
            # stamp included.
            "checksum right": image.OPTIONAL_HEADER.CheckSum in (0, image.generate_checksum()),
        },
        "moves": {"image base": base, "gate": base + gate, "notice": base + notice,
                  "time stamp": image.FILE_HEADER.TimeDateStamp},
        "offsets": {"gate": gate, "notice": notice},
        # the version notes that GCC writes into each object it compiles
        "compiler notes": compiler_notes(data),
    }


class Variants(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.variants = dict(variant.split("=", 1) for variant in options.variant)
        cls.reference = layout(options.program)

    def test_each_keeps_what_the_program_is_and_moves_its_addresses(self):
        self.assertEqual(self.reference["stays"]["dll characteristics"] & DYNAMIC_BASE, DYNAMIC_BASE)
        seen = {harness.sha256(options.program): "the build's own"}
        for seed, path in self.variants.items():
            with self.subTest(seed):
                variant = layout(path)
                self.assertEqual(variant["stays"], self.reference["stays"])
                for what, address in variant["moves"].items():
                    self.assertNotEqual(address, self.reference["moves"][what], what)
                for what, offset in variant["offsets"].items():
                    self.assertNotEqual(offset, self.reference["offsets"][what],
                                        f"the {what} at the same offset in the module")
                self.assertEqual(variant["moves"]["image base"] % 0x10000, 0)
                # the object that holds the padding, compiled as main's is, with
                # the notes of its compiler that main's object holds: one of
                # GCC's, none of clang's
                added = variant["compiler notes"] - self.reference["compiler notes"]
                self.assertEqual(sum(added.values()), sum(compiler_notes(harness.read(options.object)).values()),
                                 added)
                self.assertLessEqual(added.keys(), self.reference["compiler notes"].keys())
                self.assertEqual(self.reference["compiler notes"] - variant["compiler notes"],
                                 collections.Counter())
                digest = harness.sha256(path)
                self.assertNotIn(digest, seen, f"the same file as {seen.get(digest)}")
                seen[digest] = seed

    def test_a_variant_built_again_from_the_source_and_its_seed_is_the_same_file(self):
        seed, path = next(iter(self.variants.items()))
        with tempfile.TemporaryDirectory() as scratch:
            source = os.path.join(scratch, "elsewhere", "source")
            shutil.copytree(options.source, source, ignore=shutil.ignore_patterns("build", ".git"))
            build = os.path.join(scratch, "build")
            settings = [setting.replace(options.source, source) for setting in options.setting]
            for command in (["cmake", "-S", source, "-B", build, "-G", options.generator, *settings,
                             f"-DORNEK_SEED={seed}", "-DORNEK_WINE_TESTS=OFF"],
                            ["cmake", "--build", build, "--target", "ornek"]):
                completed = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT, timeout=BUILD_TIMEOUT,
                                           # Another time of the source: the seed's time
                                           # stamp is the one the header gets.
                                           env=dict(os.environ, TZ="Pacific/Kiritimati", SOURCE_DATE_EPOCH="1000000000"))
                self.assertEqual(completed.returncode, 0, completed.stdout.decode(errors="replace"))
            self.assertEqual(harness.sha256(os.path.join(build, "ornek.exe")), harness.sha256(path))


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
