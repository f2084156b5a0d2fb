#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Two builds of the same source give the program this build made, byte for
byte.

    reproducible.py --source SOURCE --program PROGRAM [--setting -DNAME=VALUE ...]
                    [--generator NAME] [--pdfs DIR]

Copies the source tree twice, to directories of different names and depths,
configures each with the settings of the build under test (its toolchain,
compilers, flags and build type, passed in by CMake), builds the program a
little over a second apart so that a time stamp would show, and compares
SHA-256 with each other and with PROGRAM. The second build is told it is
another day in another time zone (SOURCE_DATE_EPOCH, which the compiler's
__DATE__ and __TIME__ follow, and TZ), so a date that reaches the program
shows too. With --pdfs (this build's folder of the PDFs printed from the
kit's pages), each build also prints them, and every PDF is the same bytes
in the three builds.
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness

BUILD_TIMEOUT = 600


def command_line(parser):
    parser.add_argument("--source", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--setting", action="append", default=[])
    parser.add_argument("--pdfs", help="this build's PDFs, to compare with the rebuilds'")


# 3 February 2001, 14:05 UTC; in Kiritimati, UTC+14, already the 4th.
ANOTHER_DAY = {"SOURCE_DATE_EPOCH": "981209100", "TZ": "Pacific/Kiritimati"}


def build(destination, environment=None):
    """Copies the source to `destination`, builds there with `environment`
    added to this one, returns the program's SHA-256 and, with --pdfs, the
    PDFs' ({path in the folder: SHA-256})."""
    shutil.copytree(options.source, destination,
                    ignore=lambda directory, names: {"build", ".git"} & set(names)
                    if directory == options.source else set())
    binary = os.path.join(destination, "build", "again")
    target = os.path.splitext(os.path.basename(options.program))[0]
    # A setting that names a file of the source (the toolchain file) names
    # the copy's.
    settings = [setting.replace(options.source, destination) for setting in options.setting]
    for command in (["cmake", "-S", destination, "-B", binary, "-G", options.generator] + settings,
                    ["cmake", "--build", binary, "--target", target, *(["pdfs"] if options.pdfs else [])]):
        completed = subprocess.run(command, cwd=destination, stdin=subprocess.DEVNULL,
                                   env=dict(os.environ, **(environment or {})),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   timeout=BUILD_TIMEOUT)
        if completed.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed in {destination}:\n"
                                 + completed.stdout.decode(errors="replace"))
    return (harness.sha256(os.path.join(binary, os.path.basename(options.program))),
            pdf_hashes(os.path.join(binary, "pdfs")) if options.pdfs else None)


def pdf_hashes(folder):
    return {os.path.relpath(os.path.join(d, f), folder): harness.sha256(os.path.join(d, f))
            for d, _, files in os.walk(folder) for f in files if f.endswith(".pdf")}


class Reproducible(unittest.TestCase):
    def test_two_builds_give_the_same_bytes_as_this_one(self):
        with tempfile.TemporaryDirectory() as scratch:
            first, first_pdfs = build(os.path.join(scratch, "a"))
            time.sleep(1.1)
            second, second_pdfs = build(os.path.join(scratch, "second", "build", "of", "ornek"), ANOTHER_DAY)
        tested = harness.sha256(options.program)
        print(f"{os.path.basename(options.program)}: {tested} here, {first} and {second} rebuilt")
        self.assertEqual(first, second)
        self.assertEqual(first, tested)
        if options.pdfs:
            here = pdf_hashes(options.pdfs)
            print(f"{len(here)} PDFs here, {len(first_pdfs)} and {len(second_pdfs)} rebuilt")
            self.assertGreater(len(here), 0)
            self.assertEqual(first_pdfs, second_pdfs)
            self.assertEqual(first_pdfs, here)


if __name__ == "__main__":
    options = harness.parse(command_line)
    # The first build is today's, wherever the run is.
    os.environ.pop("SOURCE_DATE_EPOCH", None)
    harness.run_tests()
