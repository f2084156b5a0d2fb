#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The lab's set-up, as the lab gives it, in a home of its own: its export
makes a prefix that leaves nothing else in the home, and lab/relay.reg,
imported once or twice, leaves Wine's relay trace settings as the set-up
says: no RelayFromExclude, RelayFromInclude ornek.exe, and RelayInclude the
calls the lab traces. A start of Wine with no server running writes on
standard error the line about winemenubuilder.exe that the set-up quotes.

    lab_setup.py --wine WINE --wineserver WINESERVER --source SOURCE
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

DEBUG_KEY = "HKCU\\Software\\Wine\\Debug"


def command_line(parser):
    parser.add_argument("--wine", required=True)
    parser.add_argument("--wineserver", required=True)
    parser.add_argument("--source", required=True)


def settings(reg):
    """name: value of the lines of the .reg file's one key."""
    return dict(re.findall(r'^"(\w+)"=(-|"[^"]*")$', reg, re.MULTILINE))


class LabSetup(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(options.source, "docs", "lab.md"), encoding="utf-8") as file:
            self.lab = file.read()
        export = re.search(r'^\$ export WINEPREFIX="\$HOME/([\w.-]+)" WINEDLLOVERRIDES="([^"]*)"$', self.lab,
                           re.MULTILINE)
        self.assertIsNotNone(export, "docs/lab.md has no export line of WINEPREFIX and WINEDLLOVERRIDES")
        self.prefix_name, overrides = export.groups()
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.home = os.path.join(scratch.name, "home")
        self.kit = os.path.join(scratch.name, "kit")
        os.makedirs(self.home)
        os.makedirs(os.path.join(self.kit, "lab"))
        shutil.copy(os.path.join(options.source, "lab", "relay.reg"), os.path.join(self.kit, "lab"))
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("WINEDEBUG", "WINESERVER", "DISPLAY", "WAYLAND_DISPLAY")}
        self.environment = dict(environment, HOME=self.home, WINEDLLOVERRIDES=overrides,
                                WINEPREFIX=os.path.join(self.home, self.prefix_name))
        self.addCleanup(self.stop)

    def wine(self, *arguments):
        """Runs Wine as a command of the lab: no server left from the one
        before."""
        self.stop()
        return subprocess.run([options.wine, *arguments], cwd=self.kit, env=self.environment,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=300)

    def stop(self):
        harness.check.stop_wine(options.wineserver, self.environment)

    def test_the_set_up_leaves_the_trace_settings_and_nothing_else(self):
        self.assertIn("$ wine reg import lab/relay.reg", self.lab)
        made = self.wine("wineboot", "--init")
        self.assertEqual(made.returncode, 0, made.stderr)
        self.stop()
        self.assertEqual(sorted(os.listdir(self.home)), [self.prefix_name],
                         "making the prefix left these in the home")

        with open(os.path.join(options.source, "lab", "relay.reg"), encoding="ascii") as file:
            wanted = settings(file.read())
        self.assertEqual(wanted["RelayFromExclude"], "-")
        for attempt in ("first", "second"):
            with self.subTest(f"the {attempt} import"):
                imported = self.wine("reg", "import", "lab/relay.reg")
                self.assertEqual((imported.returncode, imported.stdout), (0, b""), imported.stderr)
                query = self.wine("reg", "query", DEBUG_KEY)
                self.assertEqual(query.returncode, 0, query.stderr)
                found = dict(re.findall(r"^ +(\w+) +REG_SZ +(.*?)\r?$", query.stdout.decode("ascii"), re.MULTILINE))
                self.assertNotIn("RelayFromExclude", found)
                self.assertEqual(found.get("RelayFromInclude"), "ornek.exe")
                self.assertEqual(found.get("RelayInclude"), wanted["RelayInclude"].strip('"'))
                self.assertIn("KERNEL32.VirtualAlloc;KERNEL32.VirtualFree;KERNEL32.OpenProcess;"
                              "KERNEL32.CloseHandle;", found.get("RelayInclude"))
        self.assertEqual(sorted(os.listdir(self.home)), [self.prefix_name],
                         "the set-up's commands left these in the home")

        # The line the lab quotes, as a start with no server running writes
        # it on standard error.
        quoted = re.findall(r"`(err:wineboot:process_run_key [^`]*)`", self.lab)
        self.assertEqual(len(quoted), 1, "docs/lab.md should quote winemenubuilder's line once")
        self.assertIn("winemenubuilder.exe -a -r", quoted[0])
        self.assertIn("(after a thread number, such as `002c:`)", " ".join(self.lab.split()))
        notes = query.stderr.decode("utf-8", "replace").replace("\r", "").splitlines()
        self.assertIn(quoted[0], [re.sub(r"^[0-9a-f]{4}:", "", line) for line in notes], notes)


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
