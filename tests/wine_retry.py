#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The tests' one retry, held to a fake Wine: a run that Wine failed to
start, or whose server Wine's client lost, by any of the ways Wine says
so, runs once more with a line saying why, and passes; one that fails so twice fails the test; and a fault
of the program's own, an exit status or no output, is never run again.

    wine_retry.py
"""

import os
import stat
import sys
import tempfile
import unittest

import harness

START_FAILURES = {
    "the shared user data page":
        "0024:err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018",
    "the server connection":
        "wine client error:0: recvmsg: Connection reset by peer",
    "the dynamic linker":
        "Inconsistency detected by ld.so: dl-minimal-malloc.c: 87: __minimal_realloc: Assertion `ptr == alloc_last_block' failed!",
}


def command_line(parser):
    pass


class Retry(unittest.TestCase):
    def fake_wine(self, folder, failures, says, then="printf 'notice\\n'; exit 0"):
        """A Wine that fails `failures` times, writing `says` to standard
        error and exiting 1, and then does `then`; it counts its runs."""
        count = os.path.join(folder, "count")
        message = os.path.join(folder, "says")
        with open(message, "w") as file:
            file.write(says + "\n")
        path = os.path.join(folder, "wine")
        with open(path, "w") as file:
            file.write(f"""#!/bin/sh
echo x >> {count}
if [ "$(wc -l < {count})" -le {failures} ]; then
    cat {message} >&2
    exit 1
fi
{then}
""")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return harness.Program(os.path.join(folder, "ornek.exe"), emulator=path), count

    def runs(self, count):
        return harness.read(count).count(b"x")

    def run_quietly(self, program):
        """The run, and what the harness said on standard error meanwhile."""
        with tempfile.TemporaryFile("w+") as said:
            saved = sys.stderr
            sys.stderr = said
            try:
                run = program.run([], env={"WINEDEBUG": "-all"})
            finally:
                sys.stderr = saved
            said.seek(0)
            return run, said.read()

    def test_a_start_that_failed_once_is_run_again_and_says_why(self):
        for why, line in START_FAILURES.items():
            with self.subTest(why), tempfile.TemporaryDirectory() as folder:
                program, count = self.fake_wine(folder, 1, line)
                run, said = self.run_quietly(program)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, b"notice\n", b""))
                self.assertEqual(self.runs(count), 2)
                self.assertIn("harness: running once more, as Wine failed to start (status 1): ", said)
                self.assertIn(line, said)

    def test_a_start_that_failed_twice_fails_the_test(self):
        for why, line in START_FAILURES.items():
            with self.subTest(why), tempfile.TemporaryDirectory() as folder:
                program, count = self.fake_wine(folder, 2, line)
                with self.assertRaisesRegex(AssertionError, "Wine failed to start twice in a row"):
                    self.run_quietly(program)
                self.assertEqual(self.runs(count), 2)

    def test_a_fault_of_the_programs_own_is_not_run_again(self):
        cases = [
            ("exit status 1, nothing printed", "exit 1"),
            ("no output, exit status 0", "exit 0"),
            ("an error of its own on standard error", "echo 'err:something else' >&2; exit 3"),
        ]
        for case, then in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as folder:
                program, count = self.fake_wine(folder, 0, "", then)
                run, said = self.run_quietly(program)
                self.assertEqual(self.runs(count), 1)
                self.assertEqual(said, "")

    def test_the_wine_debug_setting_lets_the_loaders_errors_through(self):
        with tempfile.TemporaryDirectory() as folder:
            program, _ = self.fake_wine(folder, 0, "", 'echo "$WINEDEBUG"; exit 0')
            run, _ = self.run_quietly(program)
            self.assertEqual(run.stdout, b"-all,err+virtual\n")


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
