#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A release is made of a clean checkout: in a git checkout of the source
with a file changed, staged, deleted or not tracked, making the release
(cpack with the build's CPackConfig.cmake, as the package target runs it)
stops, names each such file, and leaves no archive; the same checkout
committed, with a build folder that git ignores, makes it; so does an
unpacked source archive (no checkout) given SOURCE_DATE_EPOCH, as before;
and ORNEK_PACKAGE_WORKING_TREE=1, which the tests set to look at the
editions of a working tree, packs a changed tree as it is.

    release_clean_tree.py --cpack CPACK --config CPackConfig.cmake
                          --source SOURCE --source-name NAME
"""

import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import harness

TIMEOUT = 600


def command_line(parser):
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--source-name", required=True)


def source_files():
    """The files of the source as the tree holds them: those git tracks,
    or, in an unpacked source archive, every one but build/."""
    if os.path.exists(os.path.join(options.source, ".git")):
        listed = subprocess.run(["git", "-C", options.source, "ls-files", "-z"], check=True,
                                stdout=subprocess.PIPE).stdout.decode().split("\0")
        return [name for name in listed if name and os.path.lexists(os.path.join(options.source, name))]
    return [os.path.relpath(os.path.join(parent, name), options.source)
            for parent, directories, names in os.walk(options.source)
            if os.path.relpath(parent, options.source).split(os.sep)[0] != "build"
            for name in names]


class CleanTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.tree = os.path.join(cls.scratch.name, "checkout")
        for name in source_files():
            target = os.path.join(cls.tree, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.join(options.source, name), target, follow_symlinks=False)
        cls.git(["init", "-q"])
        cls.git(["add", "-A"])
        cls.git(["commit", "-q", "-m", "The source"])
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    @classmethod
    def git(cls, arguments):
        environment = dict(os.environ, GIT_AUTHOR_DATE="2026-01-05T10:00:00Z",
                           GIT_COMMITTER_DATE="2026-01-05T10:00:00Z")
        return subprocess.run(["git", "-C", cls.tree, "-c", "user.name=ornek", "-c", "user.email=ornek@example.org",
                               "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false", *arguments],
                              check=True, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True).stdout

    def tearDown(self):
        # Each case starts from the committed tree.
        self.git(["reset", "-q", "--hard"])
        self.git(["clean", "-q", "-d", "-f"])

    def package(self, **environment):
        """cpack of the build's configuration, with the checkout as its
        source, into a folder of its own: its exit status, output and the
        archives it left there."""
        CleanTree.runs += 1
        out = os.path.join(self.scratch.name, f"made-{self.runs}")
        env = {key: value for key, value in os.environ.items()
               if key not in ("ORNEK_PACKAGE_WORKING_TREE", "SOURCE_DATE_EPOCH")}
        env.update(environment)
        completed = subprocess.run([options.cpack, "--config", options.config, "-B", out,
                                    "-D", f"CPACK_ORNEK_SOURCE_DIR={self.tree}", "-D", "CPACK_ORNEK_SIGNING_KEY="],
                                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=TIMEOUT)
        archives = sorted(name for name in os.listdir(out)
                          if name.endswith((".zip", ".tar.gz", ".sha256"))) if os.path.isdir(out) else []
        return completed.returncode, completed.stdout.decode(errors="replace"), archives, out

    def write(self, name, text, mode="a"):
        with open(os.path.join(self.tree, name), mode, encoding="utf-8") as file:
            file.write(text)

    def assert_refused(self, named):
        status, output, archives, _ = self.package()
        self.assertNotEqual(status, 0, output)
        self.assertIn("commit these files, or stash or remove them, and make the package again",
                      " ".join(output.split()))
        for line in named:
            self.assertIn(f" {line}\n", output)
        self.assertEqual(archives, [], "a refused release leaves no archive")
        return output

    def test_a_changed_file_stops_the_release_naming_it(self):
        self.write("README.md", "\nA line not committed.\n")
        self.assert_refused(["README.md: changed, not committed"])

    def test_a_staged_change_stops_it_too(self):
        self.write("docs/lab.md", "\nStaged, not committed.\n")
        self.git(["add", "docs/lab.md"])
        self.assert_refused(["docs/lab.md: changed, not committed"])

    def test_a_deleted_file_stops_it(self):
        os.remove(os.path.join(self.tree, "LICENSE"))
        self.assert_refused(["LICENSE: deleted, not committed"])

    def test_an_untracked_file_stops_it_naming_each(self):
        self.write("docs/notes.md", "# Notes\n", "w")
        os.makedirs(os.path.join(self.tree, "lab", "mine"))
        self.write("lab/mine/extra.dbg", "bp 0\n", "w")
        self.write("kit/README.md", "\nChanged too.\n")
        self.assert_refused(["docs/notes.md: not tracked", "lab/mine/extra.dbg: not tracked",
                             "kit/README.md: changed, not committed"])

    def test_a_committed_tree_makes_the_release_of_its_files(self):
        # A build folder, which git ignores, is no change.
        os.makedirs(os.path.join(self.tree, "build", "windows"))
        self.write("build/windows/left.txt", "a build's file\n", "w")
        status, output, archives, out = self.package()
        self.assertEqual(status, 0, output)
        self.assertIn(f"{options.source_name}.tar.gz", archives)
        with tarfile.open(os.path.join(out, f"{options.source_name}.tar.gz")) as archive:
            files = sorted(member.name.partition("/")[2] for member in archive.getmembers() if member.isfile())
        self.assertEqual(files, sorted(source_files()))

    def test_a_change_committed_makes_the_release_with_it(self):
        self.write("README.md", "\nA line committed.\n")
        self.git(["commit", "-q", "-a", "-m", "A line more"])
        status, output, archives, out = self.package()
        self.assertEqual(status, 0, output)
        with tarfile.open(os.path.join(out, f"{options.source_name}.tar.gz")) as archive:
            readme = archive.extractfile(f"{options.source_name}/README.md").read().decode()
        self.assertTrue(readme.endswith("\nA line committed.\n"))
        self.git(["reset", "-q", "--hard", "HEAD~1"])

    def test_an_unpacked_source_archive_is_packed_as_it_is(self):
        unpacked = os.path.join(self.scratch.name, "unpacked")
        shutil.copytree(self.tree, unpacked, symlinks=True, ignore=shutil.ignore_patterns(".git"))
        with open(os.path.join(unpacked, "docs", "notes.md"), "w", encoding="utf-8") as file:
            file.write("# Notes\n")
        saved, type(self).tree = self.tree, unpacked
        try:
            status, output, archives, _ = self.package(SOURCE_DATE_EPOCH="1767607200")
        finally:
            type(self).tree = saved
        self.assertEqual(status, 0, output)
        self.assertIn(f"{options.source_name}.tar.gz", archives)

    def test_the_working_tree_variable_packs_a_changed_tree_as_it_is(self):
        self.write("README.md", "\nA line not committed.\n")
        status, output, archives, out = self.package(ORNEK_PACKAGE_WORKING_TREE="1")
        self.assertEqual(status, 0, output)
        with tarfile.open(os.path.join(out, f"{options.source_name}.tar.gz")) as archive:
            readme = archive.extractfile(f"{options.source_name}/README.md").read().decode()
        self.assertTrue(readme.endswith("\nA line not committed.\n"))


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
