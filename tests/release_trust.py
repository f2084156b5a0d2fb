#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What lets a school's IT trust the release: it is the archives, the build
information and the hashes of all four, and nothing else; no file of it
holds a path of the machine that made it; the build information names the
source archive, the time and the Debian packages that made it, and says so
when a package here is another version; signed with a key, the hashes
verify with `ssh-keygen -Y verify`, and a changed list of hashes, or one
made again for a changed zip, does not; a key inside the source tree is
refused; and a SOURCE_DATE_EPOCH before 1980, which a zip cannot hold, is
clamped to the zip's earliest time; and `package` is the one target that
makes an archive. Signed, each edition is the unsigned one and the signature
of its SHA256SUMS; and the teacher edition's check.py --signers, with the
allowed-signers file that the texts say to make, runs the kit as signed and
nothing of a kit that is not: one changed with its SHA256SUMS made anew, one
whose SHA256SUMS changes once verified, one signed by another key or for
another namespace, one without its signature, or on a machine with no
ssh-keygen.

    release_trust.py --cpack CPACK --config CPackConfig.cmake --build BUILD
                     --source SOURCE --name NAME --teacher-name NAME
                     --source-name NAME --ssh-keygen SSH_KEYGEN
                     --generator NAME [--setting -DNAME=VALUE ...]
"""

import hashlib
import json
import glob
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

import harness


def command_line(parser):
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--teacher-name", required=True)
    parser.add_argument("--source-name", required=True)
    parser.add_argument("--ssh-keygen", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--setting", action="append", default=[])


def run(command, env=None, stdin=None, cwd=None):
    completed = subprocess.run(command, input=stdin, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=dict(os.environ, **(env or {})), timeout=600)
    return completed.returncode, completed.stdout.decode(errors="replace")


def make_release(folder, epoch, *settings):
    status, output = run([options.cpack, "--config", options.config, "-B", folder, *settings],
                         env={"SOURCE_DATE_EPOCH": str(epoch)})
    if status != 0:
        raise AssertionError(output)
    return {name: os.path.join(folder, name) for name in os.listdir(folder) if name != "_CPack_Packages"}


class Release(unittest.TestCase):
    EPOCH = 1700000000

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        top = cls.scratch.name
        # The maintainer's throwaway key, and the allowed-signers file a
        # verifier writes from the published public key.
        cls.key = os.path.join(top, "maintainer")
        status, output = run([options.ssh_keygen, "-q", "-t", "ed25519", "-N", "", "-C", "maintainer",
                              "-f", cls.key])
        assert status == 0, output
        cls.allowed = os.path.join(top, "allowed_signers")
        with open(cls.allowed, "w") as file:
            file.write(f"maintainer@ornek.example {harness.read(cls.key + '.pub').decode()}")
        cls.release = make_release(os.path.join(top, "signed"), cls.EPOCH,
                                   "-D", f"CPACK_ORNEK_SIGNING_KEY={cls.key}",
                                   "-D", f"CPACK_ORNEK_SSH_KEYGEN={options.ssh_keygen}")
        cls.hashes = f"{options.source_name}.sha256"
        cls.buildinfo = f"{options.source_name}.buildinfo.json"

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def verify(self, hashes, signature):
        return run([options.ssh_keygen, "-Y", "verify", "-f", self.allowed, "-I", "maintainer@ornek.example",
                    "-n", "ornek-release", "-s", signature], stdin=hashes)

    def test_is_the_archives_the_build_information_and_their_signed_hashes(self):
        self.assertEqual(sorted(self.release), sorted([
            f"{options.name}.zip", f"{options.teacher_name}.zip", f"{options.source_name}.tar.gz",
            self.buildinfo, self.hashes, f"{self.hashes}.sig"]))
        listed = harness.read(self.release[self.hashes]).decode().splitlines()
        self.assertEqual([line.split("  ", 1)[1] for line in listed],
                         [f"{options.name}.zip", f"{options.teacher_name}.zip", f"{options.source_name}.tar.gz",
                          self.buildinfo])
        status, output = run(["sha256sum", "-c", self.hashes], cwd=os.path.dirname(self.release[self.hashes]))
        self.assertEqual(status, 0, output)

    def test_holds_no_path_of_the_machine_that_made_it(self):
        paths = {os.path.realpath(path).encode() for path in
                 (options.build, options.source, self.scratch.name, os.path.expanduser("~"))
                 if len(os.path.realpath(path)) > 1}
        contents = []
        for name, path in self.release.items():
            contents.append((name, harness.read(path)))
            if name.endswith(".zip"):
                with zipfile.ZipFile(path) as archive:
                    contents += [(f"{name}: {member}", archive.read(member)) for member in archive.namelist()]
            elif name.endswith(".tar.gz"):
                with tarfile.open(path) as archive:
                    contents += [(f"{name}: {member.name}", archive.extractfile(member).read())
                                 for member in archive.getmembers() if member.isfile()]
        for where, data in contents:
            for path in paths:
                with self.subTest(where=where, path=path):
                    self.assertNotIn(path, data)

    def test_build_information_names_the_source_the_time_and_the_packages(self):
        information = json.loads(harness.read(self.release[self.buildinfo]))
        tarball = self.release[f"{options.source_name}.tar.gz"]
        self.assertEqual(information["source"], {"file": os.path.basename(tarball), "sha256": harness.sha256(tarball),
                                                 "size": os.path.getsize(tarball)})
        self.assertEqual(information["source_date_epoch"], self.EPOCH)
        exe = information["packages"]["ornek.exe"]
        # The packages of the compiler, linker, runtime and headers, each
        # asked of dpkg here, and the version dpkg has of it.
        compiler = self.compiler()
        for path in (compiler, os.path.join(os.path.dirname(compiler), "x86_64-w64-mingw32-ld"),
                     "/usr/x86_64-w64-mingw32/lib/libmsvcrt.a", "/usr/share/mingw-w64/include/windows.h"):
            with self.subTest(path):
                status, output = run(["dpkg-query", "-S", path])
                self.assertEqual(status, 0, output)
                package = output.split(":", 1)[0]
                self.assertIn(package, exe)
                self.assertEqual(exe[package], run(["dpkg-query", "-W", "-f", "${Version}", package])[1])
        for package in ("pandoc", "graphviz", "python3-pefile", "python3-capstone", "zlib1g"):
            self.assertIn(package, information["packages"]["editions"])

    def compiler(self):
        """The C++ compiler this build used, as CMake recorded it."""
        (recorded,) = glob.glob(os.path.join(options.build, "CMakeFiles", "*", "CMakeCXXCompiler.cmake"))
        with open(recorded) as file:
            for line in file:
                if line.startswith("set(CMAKE_CXX_COMPILER "):
                    return line.split('"')[1]
        raise AssertionError(f"{recorded} names no compiler")

    def test_a_package_of_another_version_is_named(self):
        tool = os.path.join(options.source, "tools", "buildinfo.py")
        status, output = run([sys.executable, tool, "check", self.release[self.buildinfo]])
        self.assertEqual(status, 0, output)
        self.assertRegex(output, r"^all \d+ packages are the versions the release was built with\n$")
        information = json.loads(harness.read(self.release[self.buildinfo]))
        real = information["packages"]["ornek.exe"]["binutils-mingw-w64-x86-64"]
        information["packages"]["ornek.exe"]["binutils-mingw-w64-x86-64"] = "2.41-1"
        other = os.path.join(self.scratch.name, "other.buildinfo.json")
        with open(other, "w") as file:
            json.dump(information, file)
        status, output = run([sys.executable, tool, "check", other])
        self.assertEqual(status, 1, output)
        # A file that is not whole build information is refused, in one line.
        del information["packages"]
        with open(other, "w") as file:
            json.dump(information, file)
        status, refusal = run([sys.executable, tool, "check", other])
        self.assertEqual((status, refusal.count("\n")), (2, 1), refusal)
        self.assertIn("its packages missing or malformed", refusal)
        self.assertEqual(output.splitlines(), [
            f"differs: binutils-mingw-w64-x86-64 is {real} here, 2.41-1 in the build information (it makes ornek.exe)",
            "1 package(s) differ: a build here may give other bytes than the release"])

    def test_signed_hashes_verify_and_changed_ones_do_not(self):
        hashes = harness.read(self.release[self.hashes])
        signature = self.release[f"{self.hashes}.sig"]
        status, output = self.verify(hashes, signature)
        self.assertEqual(status, 0, output)
        self.assertIn('Good "ornek-release" signature for maintainer@ornek.example', output)

        # One digit of the first hash changed.
        digit = "1" if hashes[:1] != b"1" else "2"
        changed = digit.encode() + hashes[1:]
        # The hashes made again for a zip with a byte added.
        zip_path = self.release[f"{options.name}.zip"]
        remade = hashes.replace(harness.sha256(zip_path).encode(),
                                hashlib.sha256(harness.read(zip_path) + b"\0").hexdigest().encode())
        self.assertNotEqual(remade, hashes)
        for case, text in (("a changed hash", changed), ("hashes made again for a changed zip", remade)):
            with self.subTest(case):
                status, output = self.verify(text, signature)
                self.assertNotEqual(status, 0, output)
                self.assertNotIn("Good", output)

    def test_an_unsigned_release_has_no_signature_left_from_a_signed_one(self):
        folder = os.path.join(self.scratch.name, "unsigned")
        shutil.copytree(os.path.dirname(self.release[self.hashes]), folder)
        made = make_release(folder, self.EPOCH, "-D", "CPACK_ORNEK_SIGNING_KEY=")
        self.assertNotIn(f"{self.hashes}.sig", made)
        # Made again the same, but for the signatures: the source archive and
        # the build information are the signed release's; the editions, which
        # hold no signature of their sums, those of an unsigned release made
        # in an empty folder.
        lines = harness.read(made[self.hashes]).decode().splitlines()
        signed = harness.read(self.release[self.hashes]).decode().splitlines()
        self.assertEqual(lines[2:], signed[2:])
        self.assertNotEqual(lines[:2], signed[:2])
        fresh = make_release(os.path.join(self.scratch.name, "unsigned-in-an-empty-folder"), self.EPOCH,
                             "-D", "CPACK_ORNEK_SIGNING_KEY=")
        self.assertEqual(harness.read(made[self.hashes]), harness.read(fresh[self.hashes]))

    def test_a_time_before_1980_is_the_zips_earliest(self):
        with tempfile.TemporaryDirectory() as folder:
            made = make_release(folder, 0)
            for name in (f"{options.name}.zip", f"{options.teacher_name}.zip"):
                with zipfile.ZipFile(made[name]) as archive:
                    times = {info.date_time for info in archive.infolist()}
                self.assertEqual(times, {(1980, 1, 1, 0, 0, 0)}, name)
            with tarfile.open(made[f"{options.source_name}.tar.gz"]) as archive:
                self.assertEqual({member.mtime for member in archive.getmembers()}, {0})
            self.assertEqual(json.loads(harness.read(made[self.buildinfo]))["source_date_epoch"], 0)


class SignedKit(unittest.TestCase):
    """The teacher edition of a signed release, and check.py --signers on it."""

    # The kit's texts that tell a teacher how to make the allowed-signers
    # file; each shows the same command.
    TEXTS = ["kit/TEACHER.md", "kit/TEACHER.tr.md", "README.md"]

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        top = cls.scratch.name
        cls.key = os.path.join(top, "maintainer")
        cls.other_key = os.path.join(top, "someone-else")
        for key in (cls.key, cls.other_key):
            status, output = run([options.ssh_keygen, "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key])
            assert status == 0, output
        signing = ["-D", f"CPACK_ORNEK_SIGNING_KEY={cls.key}", "-D", f"CPACK_ORNEK_SSH_KEYGEN={options.ssh_keygen}"]
        cls.signed = make_release(os.path.join(top, "signed"), Release.EPOCH, *signing)
        cls.unsigned = make_release(os.path.join(top, "unsigned"), Release.EPOCH, "-D", "CPACK_ORNEK_SIGNING_KEY=")
        # What the added command of a changed kit leaves when it runs.
        cls.marker = os.path.join(top, "the added command ran")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def allowed_signers(self, key, folder):
        """The allowed-signers file that the texts' command makes in
        `folder` from the public key of `key`, saved as the command names it;
        and the principal it names."""
        (command,) = {line.strip() for name in self.TEXTS
                      for line in harness.read(os.path.join(options.source, name)).decode().splitlines()
                      if re.search(r"^\s*echo .*> allowed_signers\s*$", line)}
        (published,) = re.findall(r"\$\(cat ([\w.-]+)\)", command)
        os.makedirs(folder)
        shutil.copy(key + ".pub", os.path.join(folder, published))
        status, output = run(["bash", "-c", command], cwd=folder)
        self.assertEqual((status, output), (0, ""))
        made = os.path.join(folder, "allowed_signers")
        return made, harness.read(made).decode().split()[0]

    def teacher_kit(self, folder, release=None):
        """The teacher edition, unpacked into `folder` with its modes."""
        with zipfile.ZipFile((release or self.signed)[f"{options.teacher_name}.zip"]) as archive:
            for info in archive.infolist():
                os.chmod(archive.extract(info, folder), (info.external_attr >> 16) & 0o777)
        return os.path.join(folder, options.teacher_name)

    def check(self, kit, *arguments, path=None):
        """check.py of `kit` with `arguments`, with a TMPDIR of its own:
        its exit status, standard output and error, and what it left in
        that TMPDIR."""
        with tempfile.TemporaryDirectory() as temporary:
            environment = dict(os.environ, TMPDIR=temporary, PATH=path or os.environ["PATH"])
            completed = subprocess.run([sys.executable, os.path.join(kit, "check.py"), *arguments],
                                       stdin=subprocess.DEVNULL, capture_output=True, env=environment,
                                       timeout=600)
            left = os.listdir(temporary)
        return completed.returncode, completed.stdout.decode(), completed.stderr.decode(), left

    def changed(self, kit):
        """The kit's README with one command more, which leaves the marker,
        and its SHA256SUMS made anew; SHA256SUMS.sig as it was."""
        with open(os.path.join(kit, "README.md"), "a", encoding="utf-8") as file:
            file.write(f"\n```console\n$ touch '{self.marker}' && echo done\ndone\n```\n")
        sums = os.path.join(kit, "SHA256SUMS")
        lines = harness.read(sums).decode().splitlines()
        with open(sums, "w") as file:
            for line in lines:
                name = line.split("  ", 1)[1]
                file.write(f"{harness.sha256(os.path.join(kit, name))}  {name}\n")
        return kit

    def sign(self, kit, key, namespace="ornek-release"):
        os.remove(os.path.join(kit, "SHA256SUMS.sig"))
        status, output = run([options.ssh_keygen, "-Y", "sign", "-f", key, "-n", namespace,
                              os.path.join(kit, "SHA256SUMS")])
        self.assertEqual(status, 0, output)

    def tearDown(self):
        if os.path.exists(self.marker):
            os.remove(self.marker)

    def test_each_edition_is_the_unsigned_one_and_the_signature_of_its_sums(self):
        allowed, principal = self.allowed_signers(self.key, os.path.join(self.scratch.name, "editions"))
        for name in (options.name, options.teacher_name):
            with self.subTest(name), zipfile.ZipFile(self.signed[f"{name}.zip"]) as signed, \
                    zipfile.ZipFile(self.unsigned[f"{name}.zip"]) as unsigned:
                self.assertEqual(signed.namelist(), sorted(unsigned.namelist() + [f"{name}/SHA256SUMS.sig"]))
                for info in unsigned.infolist():
                    other = signed.getinfo(info.filename)
                    self.assertEqual((signed.read(other), other.date_time, other.external_attr),
                                     (unsigned.read(info), info.date_time, info.external_attr), info.filename)
                sums = signed.read(f"{name}/SHA256SUMS")
                self.assertNotIn(b"SHA256SUMS.sig", sums)
                signature = os.path.join(self.scratch.name, f"{name}.sig")
                with open(signature, "wb") as file:
                    file.write(signed.read(f"{name}/SHA256SUMS.sig"))
                status, output = run([options.ssh_keygen, "-Y", "verify", "-f", allowed, "-I", principal,
                                      "-n", "ornek-release", "-s", signature], stdin=sums)
                self.assertEqual(status, 0, output)
                self.assertIn(f'Good "ornek-release" signature for {principal}', output)

    def test_check_py_with_signers_runs_the_kit_as_signed(self):
        # TEACHER.md, whose one command needs no Wine, for a short run; the
        # kit's files are checked, and the signature, before that command
        # runs, as for any text.
        allowed, principal = self.allowed_signers(self.key, os.path.join(self.scratch.name, "good"))
        kit = self.teacher_kit(os.path.join(self.scratch.name, "good-kit"))
        status, out, err, left = self.check(kit, "--signers", allowed, "TEACHER.md")
        self.assertEqual((status, err, left), (0, "", []), out)
        lines = out.splitlines()
        self.assertEqual(lines[0], f"check.py: SHA256SUMS is signed by {principal}, as {allowed} allows, "
                                   "and every file matches it")
        self.assertRegex("\n".join(lines[1:]), r"^(\[\d+/\d+\] TEACHER\.md, .* … ok\n)+all \d+ commands print")

    def test_a_changed_kit_whose_sums_were_made_anew_runs_without_signers(self):
        # What --signers is for: SHA256SUMS alone lets the changed kit run.
        kit = self.changed(self.teacher_kit(os.path.join(self.scratch.name, "changed-unchecked")))
        status, out, err, _ = self.check(kit, "README.md")
        self.assertTrue(os.path.exists(self.marker), out + err)
        self.assertEqual(out.splitlines()[0],
                         "check.py: no --signers given, so SHA256SUMS proves the kit is whole, not who made it")

    def test_check_py_with_signers_runs_nothing_of_a_kit_not_as_signed(self):
        allowed, _ = self.allowed_signers(self.key, os.path.join(self.scratch.name, "refusing"))
        others, _ = self.allowed_signers(self.other_key, os.path.join(self.scratch.name, "others"))
        # A folder of programs that holds no ssh-keygen.
        without = os.path.join(self.scratch.name, "no-ssh-keygen")
        os.makedirs(without)
        # An ssh-keygen that, once it has verified the signature, puts the
        # changed README and its sums in the kit: check.py must check the
        # files against the sums it verified, not read them again.
        swapping = os.path.join(self.scratch.name, "swapping")
        os.makedirs(swapping)
        with open(os.path.join(swapping, "ssh-keygen"), "w") as file:
            file.write(f"#!/bin/sh\n'{options.ssh_keygen}' \"$@\" || exit\n"
                       f'if [ "$2" = verify ]; then cp "$SWAP/README.md" "$SWAP/SHA256SUMS" "$KIT/"; fi\n')
        os.chmod(os.path.join(swapping, "ssh-keygen"), 0o755)

        def resigned(kit):
            """The changed kit, signed anew by the maintainer: what every
            refusal below would otherwise run."""
            self.sign(self.changed(kit), self.key)
            return kit

        def unsigned(kit):
            os.remove(os.path.join(resigned(kit), "SHA256SUMS.sig"))
            return kit

        def another_namespace(kit):
            self.sign(self.changed(kit), self.key, "file")
            return kit

        def swapped(kit):
            changed = self.changed(self.teacher_kit(kit + "-changed"))
            os.environ.update(SWAP=changed, KIT=kit)
            return kit

        path = os.environ["PATH"]
        cases = [
            # (case, the kit as unpacked made so, the allowed signers, PATH, what the refusal says)
            ("README with a command more, SHA256SUMS made anew", self.changed, allowed, path,
             "does not verify SHA256SUMS"),
            ("signed by a key the file does not name", resigned, others, path, "is not signed by a key that"),
            ("signed for another namespace", another_namespace, allowed, path, "does not verify SHA256SUMS"),
            ("no SHA256SUMS.sig", unsigned, allowed, path, "SHA256SUMS.sig is missing"),
            ("no ssh-keygen", resigned, allowed, without, "ssh-keygen, which checks SHA256SUMS.sig"),
            ("SHA256SUMS changed once verified", swapped, allowed, f"{swapping}:{path}",
             "README.md does not match SHA256SUMS"),
        ]
        # The refusals are each one case's: the kit signed anew runs.
        kit = resigned(self.teacher_kit(os.path.join(self.scratch.name, "resigned")))
        self.assertEqual(self.check(kit, "--signers", allowed, "TEACHER.md")[0], 0)
        for number, (case, make, signers, programs, said) in enumerate(cases):
            with self.subTest(case):
                # Each case's own: not one that an earlier case left.
                self.tearDown()
                kit = make(self.teacher_kit(os.path.join(self.scratch.name, f"refused-{number}")))
                try:
                    status, out, err, left = self.check(kit, "--signers", signers, "README.md", path=programs)
                finally:
                    for name in ("SWAP", "KIT"):
                        os.environ.pop(name, None)
                self.assertEqual((status, out, left), (2, "", []), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertTrue(err.startswith("check.py: ") and said in err, err)
                self.assertFalse(os.path.exists(self.marker), "the added command ran")


class Targets(unittest.TestCase):
    def test_package_is_the_one_target_that_makes_archives(self):
        # CPack's package_source would pack the build folders, Wine prefix
        # and all; without its configuration file the target is not made.
        status, output = run(["cmake", "--build", options.build, "--target", "help"])
        self.assertEqual(status, 0, output)
        targets = {line[4:].split()[0] for line in output.splitlines() if line.startswith("... ")}
        self.assertIn("package", targets)
        self.assertEqual({target for target in targets if "package" in target or "dist" in target}, {"package"})
        self.assertFalse(os.path.exists(os.path.join(options.build, "CPackSourceConfig.cmake")))


class SigningKey(unittest.TestCase):
    def test_a_key_inside_the_source_tree_is_refused(self):
        with tempfile.TemporaryDirectory() as build:
            key = os.path.join(options.source, "LICENSE")
            status, output = run(["cmake", "-S", options.source, "-B", build, "-G", options.generator,
                                  *options.setting, f"-DORNEK_SIGNING_KEY={key}", "-DORNEK_WINE_TESTS=OFF"])
            self.assertNotEqual(status, 0, output)
            # CMake wraps its message where the path's length puts the words.
            self.assertIn("is inside the source tree", " ".join(output.split()))


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
