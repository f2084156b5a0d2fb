#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Two builds of the same source give the same program, byte for byte.

    reproducible.py --preset native|windows SOURCE PROGRAM_NAME

Copies the source tree twice, to directories of different names and depths,
builds the program in each with the preset, a little over a second apart so
that a time stamp would show, and compares SHA-256.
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
    parser.add_argument("--preset", required=True)
    parser.add_argument("source")
    parser.add_argument("program_name")


def build(destination):
    """Copies the source to `destination`, builds there, returns the program's SHA-256."""
    shutil.copytree(options.source, destination,
                    ignore=lambda directory, names: {"build", ".git"} & set(names)
                    if directory == options.source else set())
    for command in (["cmake", "--preset", options.preset],
                    ["cmake", "--build", "--preset", options.preset, "--target", "ornek"]):
        completed = subprocess.run(command, cwd=destination, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   timeout=BUILD_TIMEOUT)
        if completed.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed in {destination}:\n"
                                 + completed.stdout.decode(errors="replace"))
    return harness.sha256(os.path.join(destination, "build", options.preset, options.program_name))


class Reproducible(unittest.TestCase):
    def test_two_builds_give_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as scratch:
            first = build(os.path.join(scratch, "a"))
            time.sleep(1.1)
            second = build(os.path.join(scratch, "second", "build", "of", "ornek"))
        print(f"{options.program_name}: {first} and {second}")
        self.assertEqual(first, second)


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
