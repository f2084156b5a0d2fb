#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The .exe's own calls, as Wine's relay trace sees them.

    relay_trace.py --wine WINE PROGRAM

Wine is told to trace only the calls made from ornek.exe itself to the four
Windows calls and to the runtime's exit, so the start-up code's and Wine's own
calls stay out of the way. A fresh prefix has a RelayFromExclude list, which
makes Wine ignore RelayFromInclude, so that list is removed first.

printf cannot be traced: Wine does not relay functions that take a variable
number of arguments. That it comes after the branch is shown by the native
build's recorded calls.

A run that Wine itself fails to start is run once more, and the output says
so (harness.Program.run); the program's own faults never are.
"""

import os
import re
import subprocess
import tempfile
import unittest

import harness

TRACED = ["KERNEL32.VirtualAlloc", "KERNEL32.VirtualFree", "KERNEL32.OpenProcess",
          "KERNEL32.CloseHandle", "msvcrt.exit"]

RELAY_SETTINGS = f"""Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\\Software\\Wine\\Debug]
"RelayInclude"="{';'.join(TRACED)}"
"RelayFromInclude"="ornek.exe"
"RelayFromExclude"=-
"""

# 0024:Call KERNEL32.VirtualAlloc(00000000,00001000,00001000,00000004) ret=1400027b1
# 0024:Ret  KERNEL32.VirtualAlloc() retval=010a0000 ret=1400027b1
TRACE_LINE = re.compile(
    r"^(?P<thread>[0-9a-f]+):(?P<kind>Call|Ret) +(?P<function>KERNEL32\.\w+|msvcrt\.\w+)"
    r"\((?P<arguments>[^)]*)\)(?: retval=(?P<result>[0-9a-f]+))? ret=[0-9a-f]+$")


def command_line(parser):
    parser.add_argument("--wine", required=True)
    parser.add_argument("program")


def traced_calls(test, arguments, cwd=None):
    """Runs the program under the relay trace and returns its calls, one
    (function, arguments, result) per call, in order, with every value an
    int. exit does not return, so its result stays None. Fails `test` if the
    program did not exit 0 with the notice."""
    program = harness.Program(options.program, options.wine)
    run = program.run(arguments, cwd=cwd, env={"WINEDEBUG": "+relay"})
    test.assertEqual(run.returncode, 0)
    harness.assert_same_bytes(test, run.stdout, harness.expected_output("crlf"), run=run)

    calls = []
    threads = set()
    for line in run.stderr.decode("utf-8", "replace").splitlines():
        match = TRACE_LINE.match(line)
        if not match:
            continue
        threads.add(match["thread"])
        if match["kind"] == "Call":
            values = tuple(int(v, 16) for v in match["arguments"].split(",") if v)
            calls.append([match["function"], values, None])
        else:
            assert calls and calls[-1][0] == match["function"] and calls[-1][2] is None, line
            calls[-1][2] = int(match["result"], 16)
    assert len(threads) <= 1, f"calls from several threads: {threads}"
    return [tuple(call) for call in calls]


class RelayTrace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.NamedTemporaryFile("w", suffix=".reg", encoding="utf-16", newline="\r\n") as settings:
            settings.write(RELAY_SETTINGS)
            settings.flush()
            subprocess.run([options.wine, "reg", "import", settings.name], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=harness.RUN_TIMEOUT, check=True)

    def assert_no_call_before_exit(self, calls):
        self.assertEqual(calls, [("msvcrt.exit", (0,), None)])

    def test_1000_entries_make_none_of_the_calls(self):
        self.assert_no_call_before_exit(traced_calls(self, ["x"] * 999))

    def test_the_name_alone_makes_none_of_the_calls(self):
        self.assert_no_call_before_exit(traced_calls(self, []))

    def test_wildcards_count_as_one_entry_each(self):
        # Expanded in this directory, they would take the count past 1000.
        with tempfile.TemporaryDirectory() as directory:
            for index in range(20):
                open(os.path.join(directory, f"file{index}.txt"), "w").close()
            self.assert_no_call_before_exit(traced_calls(self, ["*", "*.txt", "file?.txt"] + ["x"] * 996,
                                                     cwd=directory))

    def test_1001_entries_take_the_page_and_ask_for_the_handle(self):
        calls = traced_calls(self, ["x"] * 1000)
        self.assertEqual([call[0] for call in calls], [
            "KERNEL32.VirtualAlloc", "KERNEL32.VirtualFree", "KERNEL32.OpenProcess", "msvcrt.exit"])
        (_, page_arguments, page), (_, free_arguments, freed), (_, open_arguments, handle), ending = calls

        MEM_COMMIT, MEM_RELEASE, PAGE_READWRITE, PROCESS_VM_OPERATION = 0x1000, 0x8000, 0x04, 0x0008
        self.assertEqual(page_arguments, (0, 4096, MEM_COMMIT, PAGE_READWRITE))
        self.assertNotEqual(page, 0, "Wine grants the page")
        self.assertEqual(free_arguments, (page, 0, MEM_RELEASE))
        self.assertEqual(freed, 1)
        self.assertEqual(open_arguments, (PROCESS_VM_OPERATION, 0, 0))
        self.assertEqual(handle, 0, "Wine refuses process 0, so nothing is closed")
        self.assertEqual(ending, ("msvcrt.exit", (0,), None))


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
