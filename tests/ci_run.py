#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What CI runs cannot pass a broken build: .ci/run runs the README's test
command word for word and stops when a step of it fails, also in a tree
where an earlier run left passing results behind; and .ci/all-tests-ran,
held to small JUnit files, fails on any test that did not run and pass,
lets the clang build skip exactly the tests it declares to be the
reference build's, and fails when a build's results are missing.

    ci_run.py --source SOURCE
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import harness

SKIP_LINE = "Skipped: this is not the reference build of ornek.exe (built with Clang 14.0.6, not GCC)."


def command_line(parser):
    parser.add_argument("--source", required=True)


def junit(cases):
    """A ctest JUnit file of `cases`: (name, status), status one of run,
    fail, skipped (with the reference build's reason), missing (skipped
    because a tool was not found), disabled."""
    rows = []
    for name, status in cases:
        if status == "run":
            rows.append(f'<testcase name="{name}" status="run"><system-out>ok\n</system-out></testcase>')
        elif status == "fail":
            rows.append(f'<testcase name="{name}" status="fail"><failure message=""/>'
                        '<system-out>FAILED\n</system-out></testcase>')
        elif status == "skipped":
            rows.append(f'<testcase name="{name}" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>'
                        f'<system-out>{SKIP_LINE}\n</system-out></testcase>')
        elif status == "missing":
            rows.append(f'<testcase name="{name}" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>'
                        '<system-out>Skipped: yara not found\n</system-out></testcase>')
        elif status == "disabled":
            rows.append(f'<testcase name="{name}" status="disabled"><system-out>Disabled</system-out></testcase>')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)">\n'
            + "\n".join(rows) + "\n</testsuite>\n")


def write_build(top, name, cases, reference_only=None):
    build = os.path.join(top, name)
    os.makedirs(build, exist_ok=True)
    if cases is not None:
        with open(os.path.join(build, "ctest-results.xml"), "w") as file:
            file.write(junit(cases))
    if reference_only is not None:
        with open(os.path.join(build, "reference-only-tests.txt"), "w") as file:
            file.write("".join(f"{test}\n" for test in reference_only))
    return build


def all_tests_ran(*arguments):
    completed = subprocess.run([sys.executable, os.path.join(options.source, ".ci", "all-tests-ran"), *arguments],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return completed.returncode, completed.stderr


def readme_test_command():
    with open(os.path.join(options.source, "README.md"), encoding="utf-8") as file:
        readme = file.read()
    match = re.search(r"^Build every target and run every test.*?:\n\n    (.+)$", readme, re.MULTILINE)
    assert match, "the README's test command is not where a newcomer finds it"
    return match[1]


def executable(path, script):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write("#!/bin/sh\n" + script)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class AllTestsRan(unittest.TestCase):
    REFERENCE = ["grade", "guide"]
    EVERY = [("output-wine", "run"), ("grade", "run"), ("guide", "run")]
    CLANG = [("output-wine", "run"), ("grade", "skipped"), ("guide", "skipped")]

    def check(self, native, windows, clang, clang_declares=None):
        with tempfile.TemporaryDirectory() as top:
            builds = [write_build(top, "native", native),
                      write_build(top, "windows", windows, self.REFERENCE),
                      write_build(top, "windows-clang", clang,
                                  self.REFERENCE if clang_declares is None else clang_declares)]
            return all_tests_ran(builds[0], builds[1], "--reference-only-skipped", builds[2])

    def test_every_test_run_and_passed_passes(self):
        status, err = self.check([("output", "run")], self.EVERY, self.CLANG)
        self.assertEqual((status, err), (0, ""))

    def test_a_test_that_did_not_run_and_pass_fails_naming_it(self):
        cases = [
            # (case, native, windows, clang, what the message says)
            ("a failed test", [("output", "fail")], self.EVERY, self.CLANG, "native: output did not pass (fail)"),
            ("a disabled test", [("output", "disabled")], self.EVERY, self.CLANG,
             "native: output did not pass (disabled)"),
            ("a reference test skipped in the reference build", [("output", "run")],
             [("output-wine", "run"), ("grade", "skipped"), ("guide", "run")], self.CLANG,
             "windows: grade did not pass (skipped): Skipped: this is not the reference build"),
            ("a clang test that failed", [("output", "run")], self.EVERY,
             [("output-wine", "fail"), ("grade", "skipped"), ("guide", "skipped")],
             "windows-clang: output-wine did not pass (fail)"),
            ("a clang test skipped that is not the reference's", [("output", "run")], self.EVERY,
             [("output-wine", "missing"), ("grade", "skipped"), ("guide", "skipped")],
             "windows-clang: output-wine did not pass (skipped): Skipped: yara not found"),
            ("a reference test of clang that ran", [("output", "run")], self.EVERY,
             [("output-wine", "run"), ("grade", "run"), ("guide", "skipped")],
             "windows-clang: grade is for the reference build alone, and was not skipped as such here (run"),
            ("a reference test of clang skipped for another reason", [("output", "run")], self.EVERY,
             [("output-wine", "run"), ("grade", "missing"), ("guide", "skipped")],
             "windows-clang: grade is for the reference build alone, and was not skipped as such here "
             "(skipped: Skipped: yara not found)"),
            ("a reference test of clang gone from its results", [("output", "run")], self.EVERY,
             [("output-wine", "run"), ("guide", "skipped")],
             "windows-clang: grade, one of its tests for the reference build alone, is not in its results"),
            ("no results for clang", [("output", "run")], self.EVERY, None,
             "windows-clang/ctest-results.xml is missing"),
            ("no results for windows", [("output", "run")], None, self.CLANG,
             "windows/ctest-results.xml is missing"),
        ]
        for case, native, windows, clang, message in cases:
            with self.subTest(case):
                status, err = self.check(native, windows, clang)
                self.assertEqual(status, 1, err)
                self.assertIn(message, err)

    def test_a_clang_build_that_declares_no_reference_test_fails(self):
        status, err = self.check([("output", "run")], self.EVERY, [("output-wine", "run")], clang_declares=[])
        self.assertEqual(status, 1)
        self.assertIn("reference-only-tests.txt lists no test", err)


class CiRun(unittest.TestCase):
    def test_runs_the_readme_test_command_word_for_word(self):
        with open(os.path.join(options.source, ".ci", "run"), encoding="utf-8") as file:
            script = file.read()
        command = readme_test_command()
        self.assertIn("cmake --workflow --preset windows-clang", command)
        lines = [line for line in script.splitlines() if line.startswith("tools/install-deps")]
        self.assertEqual(len(lines), 1, "one line runs the README's test command")
        self.assertTrue(lines[0].startswith(command), lines[0])

    def fake_tree(self, top, fails):
        """A copy of .ci in a tree whose earlier run left passing results in
        all three builds, with a `cmake` on PATH that fails the workflow
        `fails` (or none), and passes the others writing passing results."""
        tree = os.path.join(top, "tree")
        shutil.copytree(os.path.join(options.source, ".ci"), os.path.join(tree, ".ci"))
        executable(os.path.join(tree, "tools", "install-deps"), "exit 0\n")
        shutil.copy(os.path.join(options.source, "README.md"), tree)
        passing = {"native": [("output", "run")],
                   "windows": [("output-wine", "run"), ("guide", "run")],
                   "windows-clang": [("output-wine", "run"), ("guide", "skipped")]}
        for name, cases in passing.items():
            write_build(os.path.join(tree, "build"), name, cases, ["guide"])
        saved = os.path.join(top, "results")
        shutil.copytree(os.path.join(tree, "build"), saved)
        log = os.path.join(top, "cmake.log")
        bin_dir = os.path.join(top, "bin")
        executable(os.path.join(bin_dir, "cmake"), f"""echo "$*" >> {log}
preset=$3
[ "$preset" = "{fails}" ] && {{ echo "main.cpp:1: error: expected ';'" >&2; exit 1; }}
cp {saved}/$preset/* build/$preset/
""")
        return tree, bin_dir, log

    def run_ci(self, tree, bin_dir):
        environment = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
        completed = subprocess.run(["sh", os.path.join(tree, ".ci", "run")], env=environment,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, timeout=harness.RUN_TIMEOUT)
        return completed.returncode, completed.stdout

    def test_a_failed_step_fails_the_run_in_a_tree_that_passed_before(self):
        for fails in ("native", "windows", "windows-clang"):
            with self.subTest(fails), tempfile.TemporaryDirectory() as top:
                tree, bin_dir, log = self.fake_tree(top, fails)
                status, out = self.run_ci(tree, bin_dir)
                self.assertNotEqual(status, 0, out)
                ran = harness.read(log).decode().splitlines()
                self.assertEqual(ran[-1], f"--workflow --preset {fails}", "it stops at the failed step")
                self.assertNotIn("every test ran", out)

    def test_a_run_whose_steps_pass_passes(self):
        with tempfile.TemporaryDirectory() as top:
            tree, bin_dir, log = self.fake_tree(top, None)
            status, out = self.run_ci(tree, bin_dir)
            self.assertEqual(status, 0, out)
            self.assertEqual(harness.read(log).decode().splitlines(),
                             [f"--workflow --preset {name}" for name in ("native", "windows", "windows-clang")])
            self.assertIn("every test ran and passed in build/native, build/windows, build/windows-clang", out)


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
