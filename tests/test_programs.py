#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every program the build and the tests call is installed by
`tools/install-deps all`: dpkg names the package that holds each, and that
package is on the install line, comes with one that is (its Depends), or is
on every Debian system (essential, or of required priority). The programs
are those the configure found (its cache, and the ones passed here that it
does not keep) and those the test scripts and check.py start by name.

    test_programs.py --source SOURCE --cache CMakeCache.txt [--program PATH...]
"""

import os
import re
import shutil
import subprocess
import unittest

import harness

DEBIANS_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# A program a script starts by name: the first word of the list given to
# subprocess.
STARTED = re.compile(r"subprocess\.(?:run|Popen|check_output|check_call|call)\(\s*\[\s*\"([a-z][\w.+-]*)\"")
# What the configure found that is a program the build or the tests run.
# (CMake's own finds, such as CMAKE_NM, are left out: the build does not run
# them, and which it finds depends on what else is installed.)
FOUND = re.compile(r"^(ORNEK_[A-Z0-9_]+):FILEPATH=(/.+)$", re.MULTILINE)
NOT_PROGRAMS = {"CMAKE_TOOLCHAIN_FILE", "ORNEK_SIGNING_KEY"}


def command_line(parser):
    parser.add_argument("--source", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--program", action="append", default=[])


def dpkg_fields(package, fields):
    return subprocess.run(["dpkg-query", "-W", "-f", fields, package], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True).stdout


def owner(path):
    candidates = [path, os.path.realpath(path)]
    candidates += [name.replace("/usr/bin/", "/bin/", 1) for name in candidates]
    for candidate in dict.fromkeys(candidates):
        found = subprocess.run(["dpkg-query", "-S", candidate], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        # "package: path" a line; dash's /bin/sh has "diversion by" lines too.
        for line in found.stdout.splitlines() if found.returncode == 0 else []:
            if not line.startswith("diversion "):
                return line.split(":", 1)[0].split(",")[0].strip()
    return None


class Programs(unittest.TestCase):
    def test_every_program_called_is_installed_by_install_deps_all(self):
        listed = subprocess.run([os.path.join(options.source, "tools", "install-deps"), "--list", "all"],
                                stdout=subprocess.PIPE, text=True, check=True).stdout.split()
        self.assertIn("wine", listed)
        brought = set(listed)
        for package in listed:
            depends = dpkg_fields(package, "${Pre-Depends},${Depends}")
            brought |= {re.split(r"[ :(]", alternative.strip())[0]
                        for entry in depends.split(",") for alternative in entry.split("|") if alternative.strip()}

        called = {}
        with open(options.cache, encoding="utf-8") as file:
            for name, path in FOUND.findall(file.read()):
                if name not in NOT_PROGRAMS and os.access(path, os.X_OK):
                    called.setdefault(path, f"the configure's {name}")
        for path in options.program:
            called.setdefault(path, "the configure")
        scripts = [os.path.join(options.source, "tests", name) for name in os.listdir(os.path.join(options.source, "tests"))
                   if name.endswith(".py")] + [os.path.join(options.source, "kit", "check.py"),
                                               os.path.join(options.source, "tools", "buildinfo.py")]
        for script in sorted(scripts):
            for program in STARTED.findall(harness.read(script).decode()):
                path = shutil.which(program, path=DEBIANS_PATH)
                called.setdefault(path or program, os.path.relpath(script, options.source))
        self.assertGreater(len(called), 20)

        missing = []
        for path, where in sorted(called.items()):
            package = owner(path) if os.path.isabs(path) else None
            if package is None:
                missing.append(f"{path} ({where}): no installed package holds it")
                continue
            essential = dpkg_fields(package, "${Essential} ${Priority}").split()
            if package not in brought and essential[:1] != ["yes"] and "required" not in essential:
                missing.append(f"{path} ({where}) is in {package}")
        self.maxDiff = None
        self.assertEqual(missing, [], f"tools/install-deps all installs {sorted(listed)}")


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
