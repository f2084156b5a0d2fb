#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The release archive: what it holds, that its hash checks, and that
making it again, later and elsewhere, gives the same bytes.

    release_archive.py --cpack CPACK --config CPackConfig.cmake --name NAME
                       --source SOURCE PROGRAM
"""

import os
import subprocess
import tempfile
import time
import unittest
import zipfile

import harness


def command_line(parser):
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("program")


def make_archive(directory, env=None):
    completed = subprocess.run(
        [options.cpack, "--config", options.config, "-B", directory],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        env=dict(os.environ, **(env or {})), timeout=harness.RUN_TIMEOUT)
    if completed.returncode != 0:
        raise AssertionError(completed.stdout.decode(errors="replace"))
    return os.path.join(directory, f"{options.name}.zip")


class ReleaseArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.archive = make_archive(os.path.join(cls.scratch.name, "first"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_holds_the_program_its_hash_and_the_documents(self):
        with zipfile.ZipFile(self.archive) as archive:
            self.assertEqual(archive.namelist(), [
                f"{options.name}/LICENSE", f"{options.name}/README.md",
                f"{options.name}/SHA256SUMS", f"{options.name}/ornek.exe"])
            unpacked = os.path.join(self.scratch.name, "unpacked")
            archive.extractall(unpacked)
        top = os.path.join(unpacked, options.name)
        self.assertEqual(harness.read(os.path.join(top, "ornek.exe")), harness.read(options.program))
        for document in ["README.md", "LICENSE"]:
            self.assertEqual(harness.read(os.path.join(top, document)),
                             harness.read(os.path.join(options.source, document)))

        checked = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=top,
                                 stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual((checked.returncode, checked.stdout, checked.stderr),
                         (0, b"ornek.exe: OK\n", b""))

    def test_is_made_the_same_later_elsewhere(self):
        # Later, so file times would differ (a zip keeps them to 2 seconds);
        # in another time zone, so a zip's local-time fields would; on another
        # file system, so an order read from the directory would.
        time.sleep(2.1)
        elsewhere = tempfile.mkdtemp(dir="/dev/shm") if os.path.isdir("/dev/shm") else None
        try:
            again = make_archive(os.path.join(elsewhere or self.scratch.name, "again"),
                                 env={"TZ": "Asia/Tokyo"})
            self.assertEqual(harness.sha256(again), harness.sha256(self.archive))
        finally:
            if elsewhere:
                subprocess.run(["rm", "-rf", elsewhere], check=True)

    def test_members_carry_no_time_of_their_own(self):
        with zipfile.ZipFile(self.archive) as archive:
            self.assertEqual(len({info.date_time for info in archive.infolist()}), 1)


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
