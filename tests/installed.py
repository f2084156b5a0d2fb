#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""`cmake --install` puts the program, and only the program, in bin/, where
it runs as built.

    installed.py --build BUILD_DIRECTORY
"""

import os
import subprocess
import tempfile
import unittest

import harness


def command_line(parser):
    parser.add_argument("--build", required=True)


class Installed(unittest.TestCase):
    def test_installs_ornek_in_bin(self):
        with tempfile.TemporaryDirectory() as prefix:
            completed = subprocess.run(["cmake", "--install", options.build, "--prefix", prefix],
                                       stdin=subprocess.DEVNULL, capture_output=True)
            self.assertEqual(completed.returncode, 0, completed.stderr.decode(errors="replace"))
            installed = sorted(os.path.relpath(os.path.join(parent, name), prefix)
                               for parent, _, names in os.walk(prefix) for name in names)
            self.assertEqual(installed, ["bin/ornek"])
            run = harness.Program(os.path.join(prefix, "bin", "ornek")).run([])
            self.assertEqual((run.returncode, run.stdout, run.stderr), (0, harness.NOTICE, b""))


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
