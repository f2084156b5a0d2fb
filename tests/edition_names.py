#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""No two names in an edition differ only in case.

    edition_names.py --cpack CPACK --config CPackConfig.cmake --name NAME --teacher-name NAME

On a file system that ignores case, as Windows' and macOS's do, one of two
such files takes the other's place when the zip is unpacked (TEACHER.html
and teacher.html, once). Each edition's members, files and folders, are
read from its zip as the release makes it; the comparison is Unicode's
case folding, as such a file system's is near enough.
"""

import os
import tempfile
import unittest
import zipfile

import harness


def command_line(parser):
    harness.release_options(parser)


def clashes(names):
    """The groups of `names` (paths, "/" between folders) that a file system
    ignoring case takes for one: each path and each folder above it."""
    seen = {}
    for name in names:
        parts = name.rstrip("/").split("/")
        for depth in range(1, len(parts) + 1):
            path = "/".join(parts[:depth])
            seen.setdefault(path.casefold(), set()).add(path)
    return sorted(sorted(group) for group in seen.values() if len(group) > 1)


class Names(unittest.TestCase):
    def test_the_check_finds_a_clash(self):
        self.assertEqual(clashes(["index.html", "TEACHER.html", "teacher.html", "docs/lab.md", "Docs/x"]),
                         [["Docs", "docs"], ["TEACHER.html", "teacher.html"]])
        self.assertEqual(clashes(["TEACHER.html", "TEACHER.md", "docs/lab.md", "docs/lab.pdf"]), [])

    def test_no_two_names_of_an_edition_differ_only_in_case(self):
        with tempfile.TemporaryDirectory() as scratch:
            made = os.path.join(scratch, "made")
            harness.unpack_release(options.cpack, options.config, scratch, [])
            for name in (options.name, options.teacher_name):
                with zipfile.ZipFile(os.path.join(made, f"{name}.zip")) as archive:
                    members = archive.namelist()
                with self.subTest(edition=name):
                    self.assertGreater(len(members), 10)
                    self.assertEqual(clashes(members), [])


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
