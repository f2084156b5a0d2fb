#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The calls, in order, with their arguments, along paths no real system
takes here: the program built against a stand-in that records each call and
answers as it is told (see recorder.cpp).

    recorded_calls.py PROGRAM
"""

import os
import tempfile
import unittest

import harness

PAGE_CALL = "VirtualAlloc(0x0, 4096, 0x1000, 0x4)"
HANDLE_CALL = "OpenProcess(0x8, 0, 0)"
WRITE_CALL = f"printf({harness.NOTICE.hex()})"

# name, entries, what the stand-in is told, the calls expected, the notice's
# write last. {page} and
# {handle} stand for what VirtualAlloc and OpenProcess returned, which must
# be passed on unchanged.
SCENARIOS = [
    ("the name alone", 1, {}, [WRITE_CALL]),
    ("1000 entries", 1000, {"GRANT_HANDLE": "1"}, [WRITE_CALL]),
    ("1001 entries, page granted, handle refused", 1001, {}, [
        f"{PAGE_CALL} = {{page}}",
        "VirtualFree({page}, 0, 0x8000) = 1",
        f"{HANDLE_CALL} = 0x0",
        WRITE_CALL,
    ]),
    ("page refused", 1001, {"REFUSE_PAGE": "1"}, [
        f"{PAGE_CALL} = 0x0",
        f"{HANDLE_CALL} = 0x0",
        WRITE_CALL,
    ]),
    ("handle granted", 1001, {"GRANT_HANDLE": "1"}, [
        f"{PAGE_CALL} = {{page}}",
        "VirtualFree({page}, 0, 0x8000) = 1",
        f"{HANDLE_CALL} = {{handle}}",
        "CloseHandle({handle}) = 1",
        WRITE_CALL,
    ]),
    ("page refused, handle granted", 1001, {"REFUSE_PAGE": "1", "GRANT_HANDLE": "1"}, [
        f"{PAGE_CALL} = 0x0",
        f"{HANDLE_CALL} = {{handle}}",
        "CloseHandle({handle}) = 1",
        WRITE_CALL,
    ]),
    ("both releases fail", 1001, {"GRANT_HANDLE": "1", "FAIL_RELEASE": "1"}, [
        f"{PAGE_CALL} = {{page}}",
        "VirtualFree({page}, 0, 0x8000) = 0",
        f"{HANDLE_CALL} = {{handle}}",
        "CloseHandle({handle}) = 0",
        WRITE_CALL,
    ]),
    ("10000 entries", 10000, {}, [
        f"{PAGE_CALL} = {{page}}",
        "VirtualFree({page}, 0, 0x8000) = 1",
        f"{HANDLE_CALL} = 0x0",
        WRITE_CALL,
    ]),
]


def command_line(parser):
    parser.add_argument("program")


def returned(calls, prefix):
    """What the call that starts with `prefix` returned, as logged."""
    for call in calls:
        if call.startswith(prefix):
            return call.rsplit(" = ", 1)[1]
    return None


class Calls(unittest.TestCase):
    def test_calls_in_order_and_output_unchanged(self):
        for name, entries, told, expected in SCENARIOS:
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                log = os.path.join(directory, "calls")
                env = {"ORNEK_RECORD_LOG": log}
                env.update({f"ORNEK_RECORD_{key}": value for key, value in told.items()})

                run = harness.Program(options.program).run(["x"] * (entries - 1), env=env)

                # A negative code is a signal: -11 if the page was touched.
                self.assertEqual(run.returncode, 0)
                harness.assert_same_bytes(self, run.stdout, harness.NOTICE, run=run)
                self.assertEqual(run.stderr, b"")
                calls = open(log).read().splitlines() if os.path.exists(log) else []
                page = returned(calls, "VirtualAlloc(")
                handle = returned(calls, "OpenProcess(")
                # A value the program must pass on was handed out, so it is
                # not NULL.
                for placeholder, value in (("{page}", page), ("{handle}", handle)):
                    if any(placeholder in call for call in expected):
                        self.assertRegex(value or "", r"^0x[0-9a-f]*[1-9a-f][0-9a-f]*$")
                self.assertEqual(calls, [c.format(page=page, handle=handle) for c in expected])


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
