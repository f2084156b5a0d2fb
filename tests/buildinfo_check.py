#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tools/buildinfo.py check against the packages a machine has, as dpkg
tells it: a dpkg-query of the test's own, first on PATH, knows a few
packages. The check is content only when each package the build
information names is installed in that version; one that is another
version, or is not installed at all, is named, and the exit status is 1.

    buildinfo_check.py --tool tools/buildinfo.py
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import harness

# What the machine has, as the stand-in dpkg-query answers for it.
INSTALLED = {"g++-mingw-w64-x86-64-posix": "12.2.0-14+25.2", "binutils-mingw-w64-x86-64": "2.40-2+11",
             "pandoc": "2.17.1.1-2~deb12u1"}

# `dpkg-query -W -f FORMAT PACKAGE...` as dpkg answers it: the format with
# ${Version} filled in for each package it knows; for one it does not, a
# line on standard error and the exit status 1.
DPKG_QUERY = """\
import sys
installed = {installed!r}
arguments = sys.argv[1:]
if arguments[:1] != ["-W"] or arguments[1:2] != ["-f"]:
    sys.exit(f"dpkg-query stand-in: not asked as buildinfo.py asks: {{arguments}}")
status = 0
for package in arguments[3:]:
    if package in installed:
        sys.stdout.write(arguments[2].replace("${{Version}}", installed[package]))
    else:
        print(f"dpkg-query: no packages found matching {{package}}", file=sys.stderr)
        status = 1
sys.exit(status)
"""


def command_line(parser):
    parser.add_argument("--tool", required=True)


class Check(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, os.path.dirname(os.path.abspath(options.tool)))
        import buildinfo
        del sys.path[0]
        cls.format = buildinfo.FORMAT
        cls.scratch = tempfile.TemporaryDirectory()
        folder = os.path.join(cls.scratch.name, "bin")
        os.mkdir(folder)
        fake = os.path.join(folder, "dpkg-query")
        with open(fake, "w", encoding="utf-8") as file:
            file.write(f"#!{sys.executable}\n" + DPKG_QUERY.format(installed=INSTALLED))
        os.chmod(fake, 0o755)
        cls.path = folder + os.pathsep + os.environ.get("PATH", "")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def check(self, packages):
        """buildinfo.py check on build information naming `packages`
        ({part: {package: version}}): its status, standard output and
        standard error; and that it wrote no file beside the one it read."""
        folder = tempfile.mkdtemp(dir=self.scratch.name)
        name = os.path.join(folder, "ornek-1.0.0.buildinfo.json")
        with open(name, "w", encoding="utf-8") as file:
            json.dump({"format": self.format, "source": {"file": "ornek-1.0.0.tar.gz", "sha256": "0" * 64, "size": 1},
                       "source_date_epoch": 1700000000, "build_architecture": "amd64", "packages": packages}, file)
        completed = subprocess.run([sys.executable, options.tool, "check", name], stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, env=dict(os.environ, PATH=self.path),
                                   timeout=harness.RUN_TIMEOUT)
        self.assertEqual(os.listdir(folder), [os.path.basename(name)])
        return completed.returncode, completed.stdout, completed.stderr

    def test_each_package_that_differs_is_named(self):
        compiler, linker, pandoc = INSTALLED
        gone = "python3-capstone"
        self.assertNotIn(gone, INSTALLED)
        # (packages of ornek.exe, packages of the editions, what is named)
        cases = [
            ({compiler: INSTALLED[compiler], linker: INSTALLED[linker]}, {pandoc: INSTALLED[pandoc]}, []),
            ({compiler: INSTALLED[compiler]}, {gone: "5.0.1-1"},
             [f"{gone} is not installed here, 5.0.1-1 in the build information (it makes editions)"]),
            ({gone: "5.0.1-1", linker: INSTALLED[linker]}, {},
             [f"{gone} is not installed here, 5.0.1-1 in the build information (it makes ornek.exe)"]),
            ({linker: "2.41-1"}, {pandoc: INSTALLED[pandoc], gone: "5.0.1-1"},
             [f"{linker} is {INSTALLED[linker]} here, 2.41-1 in the build information (it makes ornek.exe)",
              f"{gone} is not installed here, 5.0.1-1 in the build information (it makes editions)"]),
        ]
        for exe, editions, named in cases:
            with self.subTest(exe=exe, editions=editions):
                status, out, err = self.check({"ornek.exe": exe, "editions": editions})
                if named:
                    expected = [f"differs: {line}" for line in named] + [
                        f"{len(named)} package(s) differ: a build here may give other bytes than the release"]
                    self.assertEqual((status, out.splitlines(), err), (1, expected, ""))
                else:
                    self.assertEqual((status, out, err), (
                        0, f"all {len(exe) + len(editions)} packages are the versions the release was built with\n",
                        ""))


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
