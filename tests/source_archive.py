#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The source archive holds the committed files and nothing of a build or
of who made it; unpacked elsewhere and built with the settings of this build
(for the windows preset, the README's commands) it gives the same program
and, at the time its build information gives, the same release again: both
editions of the kit, the source archive, the build information and their
hashes; and with neither git nor
SOURCE_DATE_EPOCH to give that time, making the release stops and says what
to set. Made a git checkout, with a text in docs/ that git does not track,
it gives the same release again: that text is in no edition.

    source_archive.py --cpack CPACK --config CPackConfig.cmake --name NAME
                      --teacher-name NAME --source-name NAME --source SOURCE
                      --generator NAME
                      [--setting -DNAME=VALUE ...] PROGRAM
"""

import os
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

import harness

BUILD_TIMEOUT = 600


def command_line(parser):
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--teacher-name", required=True)
    parser.add_argument("--source-name", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--setting", action="append", default=[])
    parser.add_argument("program")


def run(command, cwd=None, env=None, timeout=BUILD_TIMEOUT):
    environment = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
    environment.update(env or {})
    completed = subprocess.run(command, cwd=cwd, env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return completed.returncode, completed.stdout.decode(errors="replace")


def checked(command, cwd=None, env=None):
    status, output = run(command, cwd, env)
    if status != 0:
        raise AssertionError(f"{' '.join(command)} failed with status {status}:\n{output}")
    return output


def commit_time():
    if "SOURCE_DATE_EPOCH" in os.environ:
        return os.environ["SOURCE_DATE_EPOCH"]
    return checked(["git", "-C", options.source, "log", "-1", "--format=%ct"]).strip()


def committed_files():
    if os.path.exists(os.path.join(options.source, ".git")):
        listed = checked(["git", "-C", options.source, "ls-files", "-z"]).split("\0")
        return sorted(name for name in listed
                      if name and os.path.lexists(os.path.join(options.source, name)))
    return sorted(os.path.relpath(os.path.join(parent, name), options.source)
                  for parent, directories, names in os.walk(options.source)
                  if not os.path.relpath(parent, options.source).split(os.sep)[0] == "build"
                  for name in names)


class SourceArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.epoch = commit_time()
        here = os.path.join(cls.scratch.name, "here")
        # Unsigned, as a rebuild without the maintainer's key makes it,
        # also where this build was configured with the key.
        checked([options.cpack, "--config", options.config, "-B", here, "-D", "CPACK_ORNEK_SIGNING_KEY="],
                env={"SOURCE_DATE_EPOCH": cls.epoch})
        cls.release = {name: os.path.join(here, name) for name in
                       (f"{options.name}.zip", f"{options.teacher_name}.zip",
                        f"{options.source_name}.tar.gz", f"{options.source_name}.buildinfo.json",
                        f"{options.source_name}.sha256")}
        cls.buildinfo = cls.release[f"{options.source_name}.buildinfo.json"]
        cls.tarball = cls.release[f"{options.source_name}.tar.gz"]

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_holds_the_committed_files_under_one_folder(self):
        root = options.source_name
        with tarfile.open(self.tarball) as archive:
            members = archive.getmembers()
        names = [member.name for member in members]
        self.assertEqual(names, sorted(names))
        files = [name[len(root) + 1:] for name, member in zip(names, members) if not member.isdir()]
        self.assertEqual(files, committed_files())
        directories = {os.path.dirname(name) for name in files}
        self.assertEqual({name for name, member in zip(names, members) if member.isdir()},
                         {f"{root}/{name}".rstrip("/") for name in directories} | {root})
        self.assertFalse([name for name in files if name.split("/")[0] in (".git", "build")])

    def test_members_carry_the_commit_time_fixed_modes_and_no_owner(self):
        with tarfile.open(self.tarball) as archive:
            for member in archive.getmembers():
                with self.subTest(member.name):
                    path = os.path.join(options.source, member.name.partition("/")[2])
                    executable = member.isdir() or os.stat(path).st_mode & 0o100
                    self.assertEqual(
                        (member.mtime, member.mode, member.uid, member.gid, member.uname,
                         member.gname, member.pax_headers),
                        (int(self.epoch), 0o755 if executable else 0o644, 0, 0, "", "", {}))

    def test_gzip_stream_has_no_time_and_no_name(self):
        header = harness.read(self.tarball)[:10]
        self.assertEqual(header[:3], b"\x1f\x8b\x08")
        self.assertEqual((header[3], header[4:8]), (0, b"\0\0\0\0"), "flags and time should be 0")

    def test_unpacked_elsewhere_builds_the_same_program_and_release(self):
        # As the README's rebuild steps say: at another path, of another
        # depth, in another time zone, with no git checkout around it, with
        # the build information's time and its packages checked first.
        top = os.path.join(self.scratch.name, "unpacked", "further", "down")
        os.makedirs(top)
        with tarfile.open(self.tarball) as archive:
            archive.extractall(top)
        source = os.path.join(top, options.source_name)
        tool = os.path.join(source, "tools", "buildinfo.py")
        self.assertEqual(checked([sys.executable, tool, "check", self.buildinfo]).splitlines()[-1][:4], "all ")
        epoch = checked([sys.executable, tool, "epoch", self.buildinfo]).strip()
        self.assertEqual(epoch, self.epoch)
        build = self.rebuild(source, {"SOURCE_DATE_EPOCH": epoch, "TZ": "Pacific/Kiritimati"})
        self.assertEqual(harness.sha256(os.path.join(build, "ornek.exe")),
                         harness.sha256(options.program))
        self.assert_same_release(build)

        # Without a checkout, only SOURCE_DATE_EPOCH can give the time.
        status, output = run([options.cpack, "--config", os.path.join(build, "CPackConfig.cmake"),
                              "-B", os.path.join(self.scratch.name, "no-time")])
        self.assertNotEqual(status, 0, output)
        # CMake wraps a message's words to its width: read them as words.
        words = " ".join(output.split())
        self.assertIn(f"The source is not a git checkout, so the time of the commit that the release archives "
                      f"carry is not known here: {source} Set SOURCE_DATE_EPOCH to it", words)

    def test_a_file_that_git_does_not_track_goes_into_no_edition(self):
        # A git checkout of the committed files, with a text in docs/ that
        # was never added: the release made there is this one, byte for
        # byte, and names the text nowhere.
        source = os.path.join(self.scratch.name, "checkout", options.source_name)
        with tarfile.open(self.tarball) as archive:
            archive.extractall(os.path.dirname(source))
        git = ["git", "-C", source, "-c", "user.name=ornek", "-c", "user.email=ornek@example.org",
               "-c", "init.defaultBranch=main"]
        for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "The committed files"]):
            checked(git + command)
        with open(os.path.join(source, "docs", "extra.md"), "w", encoding="utf-8") as file:
            file.write("# A text of no release\n\nLeft here, never committed.\n")
        self.assertEqual(checked(git + ["status", "--porcelain"]), "?? docs/extra.md\n")
        build = self.rebuild(source, {"SOURCE_DATE_EPOCH": self.epoch})
        for edition in (options.name, options.teacher_name):
            with zipfile.ZipFile(os.path.join(build, f"{edition}.zip")) as archive:
                self.assertEqual([name for name in archive.namelist() if "extra" in name], [], edition)
        self.assert_same_release(build)

    def rebuild(self, source, env):
        """Configures, builds and packages `source` in its build/again with
        the settings of this build; returns that build folder."""
        build = os.path.join(source, "build", "again")
        # A setting that names a file of the source (the toolchain file)
        # names the unpacked one.
        settings = [setting.replace(options.source, source) for setting in options.setting]
        for command in (["cmake", "-S", source, "-B", build, "-G", options.generator] + settings,
                        ["cmake", "--build", build],
                        ["cmake", "--build", build, "--target", "package"]):
            checked(command, cwd=source, env=env)
        return build

    def assert_same_release(self, build):
        for name, path in self.release.items():
            with self.subTest(name):
                self.assertEqual(harness.sha256(os.path.join(build, name)), harness.sha256(path))


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
