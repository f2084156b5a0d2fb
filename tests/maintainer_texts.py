#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The texts outside the kit, as a newcomer and a maintainer read them: the
README, docs/maintaining/*.md and bench/README.md.

- The README is at most 150 lines, and its first two code blocks are the
  two commands a newcomer pastes: the one that builds and runs the native
  program, and the test command that .ci/run runs word for word.
- No text of the tree writes the version itself: it is said in project()
  alone. The kit's texts (docs/*.md, kit/*.md) write @PROJECT_VERSION@,
  which the build fills in; these texts, which no build fills in, name
  none (they write <version>).
- Every relative link of these texts leads to a file of the tree, and an
  anchor to a heading of it.
- docs/maintaining/tests.md lists every test that tests/CMakeLists.txt
  declares, with its script, and no other.
- A time that one of these texts states says when it was measured (a date),
  or names the script that prints it.

    maintainer_texts.py --source SOURCE --version VERSION
"""

import glob
import os
import re
import unittest

import harness

README_LIMIT = 150
# The first command builds and runs the native program; the second is CI's.
FIRST_COMMAND = ("tools/install-deps native && cmake --preset native && cmake --build --preset native"
                 " && build/native/ornek")

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#+ (.+)$", re.MULTILINE)
FENCED = re.compile(r"^```.*?^```", re.MULTILINE | re.DOTALL)
TIME = re.compile(r"(?<![\w.])\d[\d,.]*\s?(?:s|ms|µs|seconds?|minutes?|hours?)\b")
DATE = re.compile(r"\b20\d\d-\d\d-\d\d\b")


def command_line(parser):
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)


def read(name):
    with open(os.path.join(options.source, name), encoding="utf-8") as file:
        return file.read()


def texts():
    """The texts outside the kit, as paths in the tree."""
    maintaining = sorted(os.path.relpath(path, options.source)
                         for path in glob.glob(os.path.join(options.source, "docs", "maintaining", "*.md")))
    return ["README.md", *maintaining, "bench/README.md"]


def kit_texts():
    return sorted(os.path.relpath(path, options.source)
                  for folder in ("docs", "kit") for path in glob.glob(os.path.join(options.source, folder, "*.md")))


def code_blocks(text):
    """The code blocks of a text, in order: indented ones (their lines
    without the four spaces) and fenced ones."""
    blocks, current, previous_blank = [], None, True
    fenced = None
    for line in text.splitlines():
        if fenced is not None:
            if line.startswith("```"):
                blocks.append("\n".join(fenced))
                fenced = None
            else:
                fenced.append(line)
            continue
        if line.startswith("```"):
            fenced = []
            continue
        if line.startswith("    ") and (current is not None or previous_blank):
            current = (current or []) + [line[4:]]
        elif current is not None and not line.strip():
            blocks.append("\n".join(current))
            current = None
        previous_blank = not line.strip()
    if current is not None:
        blocks.append("\n".join(current))
    return blocks


def slug(heading):
    """The anchor GitHub and pandoc give a heading."""
    heading = re.sub(r"[`*_]", "", heading.strip().lower())
    heading = re.sub(r"[^\w\- ]", "", heading)
    return heading.replace(" ", "-")


def ci_test_command():
    """The test command that .ci/run runs, as its line gives it."""
    (line,) = [line for line in read(".ci/run").splitlines() if line.startswith("tools/install-deps")]
    return line.partition(" || ")[0]


def declared_tests():
    """{test: script} of tests/CMakeLists.txt, a test of each variant under
    its base name, a GoogleTest prefix as PREFIX*."""
    cmake = read("tests/CMakeLists.txt")
    tests = {}
    for name, script in re.findall(r"ornek_(?:python|reference)_test\((\S+) (\S+\.py)\b", cmake):
        if name == "${name}":
            continue
        tests[name.removesuffix(".${variant}")] = script
    for target, prefix in re.findall(r"gtest_discover_tests\((\S+) TEST_PREFIX (\S+)\.", cmake):
        sources = re.search(rf"add_executable\({re.escape(target)} (\S+)\)", cmake)
        tests[f"{prefix}.*"] = sources[1] if sources else None
    return tests


def catalogued_tests():
    """{test: script} of the table of docs/maintaining/tests.md."""
    tests = {}
    for row in re.findall(r"^\| (`.*?) +\| `([^`]+)` +\|", read("docs/maintaining/tests.md"), re.MULTILINE):
        for name in re.findall(r"`([^`]+)`", row[0]):
            tests[name] = row[1]
    return tests


class Readme(unittest.TestCase):
    def test_is_at_most_150_lines(self):
        lines = read("README.md").count("\n")
        self.assertLessEqual(lines, README_LIMIT, f"README.md has {lines} lines: move the rest to docs/maintaining/")

    def test_the_first_two_code_blocks_are_the_two_commands(self):
        blocks = code_blocks(read("README.md"))
        self.assertEqual(blocks[:2], [FIRST_COMMAND, ci_test_command()])


class Versions(unittest.TestCase):
    def test_the_kits_texts_write_the_version_as_the_build_fills_it_in(self):
        for name in kit_texts():
            with self.subTest(name):
                text = read(name)
                self.assertEqual(re.findall(r"\bornek-\d+(?:\.\d+)+", text), [],
                                 f"{name} names a version: write ornek-@PROJECT_VERSION@")
                self.assertNotIn(f" {options.version}", text, f"{name} names {options.version}")

    def test_the_texts_outside_the_kit_name_no_version(self):
        for name in texts():
            with self.subTest(name):
                text = read(name)
                self.assertEqual(re.findall(r"\bornek-\d+(?:\.\d+)+", text), [],
                                 f"{name} names a version, which no build fills in: write ornek-<version>")
                self.assertNotIn(options.version, text)


class Links(unittest.TestCase):
    def test_every_relative_link_leads_to_a_file_and_heading_of_the_tree(self):
        found = 0
        for name in texts():
            text = read(name)
            for target in LINK.findall(FENCED.sub("", text)):
                if re.match(r"[a-z]+:", target):
                    continue
                found += 1
                path, _, anchor = target.partition("#")
                with self.subTest(text=name, link=target):
                    linked = os.path.normpath(os.path.join(os.path.dirname(name), path)) if path else name
                    full = os.path.join(options.source, linked)
                    self.assertTrue(os.path.exists(full), f"{name} links to {linked}, which is not in the tree")
                    if anchor:
                        headings = {slug(heading) for heading in HEADING.findall(FENCED.sub("", read(linked)))}
                        self.assertIn(anchor, headings, f"{name} links to a heading {linked} does not have")
        self.assertGreater(found, 0)


class Catalogue(unittest.TestCase):
    def test_the_catalogue_lists_every_test_declared_with_its_script(self):
        declared, listed = declared_tests(), catalogued_tests()
        self.assertIn("release-clean-tree", declared)
        self.assertEqual(sorted(set(declared) - set(listed)), [], "declared, not in docs/maintaining/tests.md")
        self.assertEqual(sorted(set(listed) - set(declared)), [], "in docs/maintaining/tests.md, not declared")
        for name, script in declared.items():
            with self.subTest(name):
                self.assertEqual(listed[name], script)
                self.assertTrue(os.path.isfile(os.path.join(options.source, "tests", script)))


class Figures(unittest.TestCase):
    def test_a_time_stated_says_when_it_was_measured_or_what_prints_it(self):
        for name in texts():
            for paragraph in re.split(r"\n\s*\n", FENCED.sub("", read(name))):
                for figure in TIME.findall(paragraph):
                    with self.subTest(text=name, figure=figure):
                        self.assertTrue(DATE.search(paragraph) or re.search(r"`bench/[\w-]+`", paragraph),
                                        f"{name} says {figure!r} with no date of measuring and no script that "
                                        f"prints it: {paragraph[:200]!r}")


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
