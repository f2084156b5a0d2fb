#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The teacher's setup-class-vm.sh, run against stand-ins for the programs
it calls (apt-get, sudo, runuser, id, getent, wineboot, wineserver) and for
check.py, on a PATH that holds nothing else of the system's but the few
tools the script needs, so that nothing is installed and no network is
used: which calls it makes, in which order and as whom; that it installs
exactly the packages of the lab's set-up and makes the prefix where the
lab's set-up makes it; and that it stops, saying so, at the first step that
fails, and before any step when it is given the wrong user. For a
practical (--exam): the student's own zip of the practical, and nothing
else, placed and unpacked in their home; the practical's answers kept in a
folder of root's alone (0700, every file in it without a bit for the group
or others), never under /tmp; the student's network cut by an nftables
rule on their uid, loaded now and by a unit at boot; and a zip that is not
the class's, a folder under /tmp or a run that is not root's refused before
anything is done.

    class_vm_setup.py --script kit/setup-class-vm.sh --lab docs/lab.md
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import stat
import sys
import tempfile
import unittest
import zipfile

import harness

PACKAGE_LINE = re.compile(r"^sudo apt-get install (.+)$", re.MULTILINE)
PREFIX_LINE = re.compile(r'^\$ export WINEPREFIX="\$HOME/([^"]+)" WINEDLLOVERRIDES="([^"]*)"$', re.MULTILINE)

# What each stand-in does, besides writing down how it was called and as
# whom. It fails with ORNEK_FAKE_STATUS when ORNEK_FAKE_FAIL names it, or
# it and its first argument ("apt-get install").
FAKE = r"""#!{python}
import json, os, sys
name, arguments = os.path.basename(sys.argv[0]), sys.argv[1:]
with open(os.environ["ORNEK_FAKE_LOG"], "a") as log:
    log.write(json.dumps({{
        "program": name, "arguments": arguments, "as": os.environ.get("ORNEK_FAKE_AS"),
        "cwd": os.getcwd(),
        "environment": {{key: os.environ.get(key) for key in ("HOME", "WINEPREFIX", "WINEDLLOVERRIDES")}},
    }}) + "\n")
if os.environ.get("ORNEK_FAKE_FAIL") in (name, " ".join([name] + arguments[:1])):
    sys.exit(int(os.environ["ORNEK_FAKE_STATUS"]))
{body}
"""
BODIES = {
    "id": """
print(os.environ["ORNEK_FAKE_UID"] if arguments == ["-u"] else os.environ["ORNEK_FAKE_USER"])
""",
    "getent": """
entries = json.loads(os.environ["ORNEK_FAKE_PASSWD"])
if arguments[0] != "passwd" or arguments[1] not in entries:
    sys.exit(2)
print(entries[arguments[1]])
""",
    "sudo": """
os.environ["ORNEK_FAKE_AS"] = "root"
os.execvp(arguments[0], arguments)
""",
    "runuser": """
assert arguments[0] == "-u" and arguments[2] == "--", arguments
os.environ["ORNEK_FAKE_AS"] = arguments[1]
os.execvp(arguments[3], arguments[3:])
""",
    "apt-get": "",
    "wineboot": """
if "ORNEK_FAKE_NO_PREFIX" not in os.environ:
    os.makedirs(os.environ["WINEPREFIX"], exist_ok=True)
    with open(os.path.join(os.environ["WINEPREFIX"], "system.reg"), "w") as registry:
        registry.write("WINE REGISTRY Version 2\\n")
""",
    "wineserver": "",
    "check.py": "",
    # What tee writes and nft loads, into the record, and nowhere else.
    "tee": """
with open(os.environ["ORNEK_FAKE_LOG"], "a") as log:
    log.write(json.dumps({"program": "tee:text", "arguments": arguments, "text": sys.stdin.read()}) + "\\n")
""",
    "nft": "",
    "systemctl": "",
}
# What the script may call of the system's own, beside the stand-ins.
SYSTEMS = ["cut", "dirname", "env", "test", "basename", "cat", "chmod", "chown", "cp", "grep", "mkdir", "rm", "sh",
           "sha256sum"]


def command_line(parser):
    parser.add_argument("--script", required=True)
    parser.add_argument("--lab", required=True)


def write_program(path, text):
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)
    os.chmod(path, 0o755)


class Machine(unittest.TestCase):
    """A class machine of stand-ins, and the script's runs on it."""

    @classmethod
    def setUpClass(cls):
        with open(options.lab, encoding="utf-8") as file:
            lab = file.read()
        packages, prefix = PACKAGE_LINE.search(lab), PREFIX_LINE.search(lab)
        if not packages or not prefix:
            raise AssertionError(f"{options.lab} should show the package line and the prefix's export")
        cls.packages = packages[1].split()
        cls.prefix_name, cls.dll_overrides = prefix[1], prefix[2]

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        # The teacher edition, unpacked into a folder whose name has a space.
        self.kit = os.path.join(self.scratch, "the kit", "ornek-teacher")
        os.makedirs(self.kit)
        self.script = os.path.join(self.kit, "setup-class-vm.sh")
        shutil.copy(options.script, self.script)
        os.chmod(self.script, 0o755)
        self.bin = os.path.join(self.scratch, "bin")
        os.makedirs(self.bin)
        for name, body in BODIES.items():
            where = self.kit if name == "check.py" else self.bin
            write_program(os.path.join(where, name), FAKE.format(python=sys.executable, body=body))
        for name in SYSTEMS:
            os.symlink(shutil.which(name), os.path.join(self.bin, name))
        os.symlink(sys.executable, os.path.join(self.bin, "python3"))
        self.log = os.path.join(self.scratch, "calls.jsonl")
        self.student_home = os.path.join(self.scratch, "home", "student")
        self.root_home = os.path.join(self.scratch, "root")
        os.makedirs(self.student_home)
        os.makedirs(self.root_home)
        self.passwd = {"student": f"student:x:1000:1000:Student,,,:{self.student_home}:/bin/bash",
                       "root": f"root:x:0:0:root:{self.root_home}:/bin/bash"}

    def run_script(self, arguments, as_root, without=(), **fake):
        """Runs the script as the student (with sudo) or as root, with the
        stand-ins `without` missing; returns (exit status, standard output,
        standard error)."""
        for name in without:
            os.remove(os.path.join(self.bin, name))
        environment = {
            "PATH": self.bin, "LC_ALL": "C.UTF-8", "ORNEK_FAKE_LOG": self.log,
            "HOME": self.root_home if as_root else self.student_home,
            "ORNEK_FAKE_UID": "0" if as_root else "1000",
            "ORNEK_FAKE_USER": "root" if as_root else "student",
            "ORNEK_FAKE_AS": "root" if as_root else "student",
            "ORNEK_FAKE_PASSWD": json.dumps(self.passwd),
            **fake,
        }
        completed = subprocess.run(["/bin/sh", self.script, *arguments], cwd=self.scratch, env=environment,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=harness.RUN_TIMEOUT)
        return completed.returncode, completed.stdout, completed.stderr

    def records(self):
        """The record of every call of a stand-in, in order."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as file:
            return [json.loads(line) for line in file]

    def calls(self):
        """(program, arguments, as whom) of every call the script made but
        through sudo or runuser, and its record, in order."""
        done = [record for record in self.records()
                if record["program"] not in ("sudo", "runuser", "id", "getent", "tee:text")]
        return [(record["program"], record["arguments"], record["as"]) for record in done], done

    def expected(self, student):
        """The calls of a run that goes through."""
        check = os.path.join(self.kit, "check.py")
        return [("apt-get", ["update"], "root"),
                ("apt-get", ["install", "-y", *self.packages], "root"),
                ("wineboot", ["--init"], student),
                ("wineserver", ["-w"], student),
                ("check.py", [], student)], check


class ClassVmSetUp(Machine):
    def test_readies_the_machine_as_the_student_or_as_root(self):
        for as_root, arguments in ((False, []), (False, ["student"]), (True, ["student"])):
            with self.subTest(as_root=as_root, arguments=arguments):
                if os.path.exists(self.log):
                    os.remove(self.log)
                shutil.rmtree(os.path.join(self.student_home, self.prefix_name), ignore_errors=True)
                status, out, err = self.run_script(arguments, as_root)
                self.assertEqual(status, 0, err)
                calls, records = self.calls()
                expected, _ = self.expected("student")
                self.assertEqual(calls, expected)
                prefix = os.path.join(self.student_home, self.prefix_name)
                for record in records[2:]:
                    self.assertEqual(record["environment"]["HOME"], self.student_home, record)
                    self.assertEqual(record["cwd"], self.kit, record)
                for record in records[2:4]:
                    self.assertEqual(record["environment"]["WINEPREFIX"], prefix, record)
                self.assertEqual(records[2]["environment"]["WINEDLLOVERRIDES"], self.dll_overrides)
                self.assertTrue(os.path.isfile(os.path.join(prefix, "system.reg")))
                self.assertFalse(os.path.exists(os.path.join(self.root_home, self.prefix_name)))
                self.assertIn("the machine is ready for 'student'", out)
                self.assertIn("delete this folder", out)
                # Through sudo as the student, never when root already.
                sudo = [record["program"] for record in self.records()].count("sudo")
                self.assertEqual(sudo, 0 if as_root else 2)

    def test_stops_at_the_first_step_that_fails_and_says_which(self):
        expected, _ = self.expected("student")
        steps = [("apt-get update", 100, "updating the package lists"),
                 ("apt-get install", 100, "installing the lab's packages"),
                 ("wineboot", 3, "making the lab's Wine prefix"),
                 ("wineserver", 4, "waiting for Wine to write the prefix"),
                 ("check.py", 1, "running check.py as student")]
        for as_root in (False, True):
            for number, (program, status, what) in enumerate(steps):
                with self.subTest(as_root=as_root, failing=program):
                    if os.path.exists(self.log):
                        os.remove(self.log)
                    got, out, err = self.run_script(["student"], as_root, ORNEK_FAKE_FAIL=program,
                                                    ORNEK_FAKE_STATUS=str(status))
                    self.assertEqual(got, status, err)
                    self.assertEqual(self.calls()[0], expected[:number + 1])
                    self.assertIn(f"FAILED: {what}", err)
                    self.assertIn(f"(exit status {status})", err)
                    self.assertIn("the machine is not ready", err)
                    self.assertNotIn("is ready", out)

    def test_stops_when_wine_made_no_prefix(self):
        for as_root in (False, True):
            with self.subTest(as_root=as_root):
                if os.path.exists(self.log):
                    os.remove(self.log)
                status, out, err = self.run_script(["student"], as_root, ORNEK_FAKE_NO_PREFIX="1")
                self.assertEqual(status, 1, err)
                self.assertIn("FAILED: looking for the prefix's registry", err)
                self.assertIn("system.reg", err)
                self.assertEqual(self.calls()[0], self.expected("student")[0][:4])

    def test_refuses_a_wrong_user_before_doing_anything(self):
        unreadable = {"ORNEK_FAKE_FAIL": "runuser", "ORNEK_FAKE_STATUS": "1"}
        cases = [("root, naming no user", True, [], {}, "as root, name the student's user"),
                 ("root, naming root", True, ["root"], {}, "never as root"),
                 ("root, naming no user of the machine", True, ["nobody-here"], {},
                  "there is no user 'nobody-here'"),
                 ("root, with a kit the student cannot read", True, ["student"], unreadable,
                  "'student' cannot read"),
                 ("the student, naming another user", False, ["other"], {}, "only root can"),
                 ("the student, naming two", False, ["student", "student"], {}, "only root can"),
                 ("the student, without sudo", False, [], {"without": ["sudo"]}, "sudo is not installed")]
        for what, as_root, arguments, more, said in cases:
            with self.subTest(what):
                if os.path.exists(self.log):
                    os.remove(self.log)
                status, out, err = self.run_script(arguments, as_root, **more)
                self.assertEqual(status, 1, err)
                self.assertIn(said, err)
                self.assertIn("the machine is not ready", err)
                self.assertEqual(self.calls()[0], [])
                self.assertEqual(out, "")

class ExamMachine(Machine):
    """setup-class-vm.sh --exam, as root, on a practical's class folder."""

    def setUp(self):
        super().setUp()
        # The practical's class folder, as tools/class-kit makes it: the
        # student's zip, its key sheet, class.csv and the class's secret.
        self.exam = os.path.join(self.scratch, "exam")
        os.makedirs(os.path.join(self.exam, "key-sheets"))
        self.zip = os.path.join(self.exam, "students", "Ayşe Yılmaz", "ornek-1.0.0-win64.zip")
        os.makedirs(os.path.dirname(self.zip))
        self.members = {"ornek-1.0.0-win64/ornek.exe": b"MZ the student's own",
                        "ornek-1.0.0-win64/answer-sheet.txt": b"3.import_dlls =\n"}
        with zipfile.ZipFile(self.zip, "w") as archive:
            for name, data in self.members.items():
                archive.writestr(name, data)
        self.answers = {"class.csv": "student,number,email,seed,exe_sha256,zip,zip_sha256,key_sheet\n"
                                     f"Ayşe Yılmaz,2026001,,00,{'1' * 64},"
                                     f"students/Ayşe Yılmaz/ornek-1.0.0-win64.zip,"
                                     f"{harness.sha256(self.zip)},key-sheets/Ayşe Yılmaz.txt\n",
                        "key-sheets/Ayşe Yılmaz.txt": "3.import_dlls = KERNEL32.dll, msvcrt.dll\n",
                        "class-secret": "ab" * 32 + "\n", "exe-sha256.txt": f"{'1' * 64}  Ayşe Yılmaz\n"}
        for name, text in self.answers.items():
            with open(os.path.join(self.exam, name), "w", encoding="utf-8") as file:
                file.write(text)
        # Where the answers are kept: a folder of root's, outside /tmp.
        kept = tempfile.TemporaryDirectory(dir=os.getcwd())
        self.addCleanup(kept.cleanup)
        self.kept = os.path.join(kept.name, "ornek-exam")
        self.assertFalse(self.kept.startswith(("/tmp/", "/var/tmp/", "/dev/shm/")), "the fixture")
        # The student's home, outside /tmp too.
        self.student_home = os.path.join(kept.name, "home", "student")
        os.makedirs(self.student_home)
        self.passwd["student"] = f"student:x:1000:1000:Student,,,:{self.student_home}:/bin/bash"

    def exam_calls(self):
        return [("apt-get", ["update"], "root"),
                ("apt-get", ["install", "-y", *self.packages, "nftables"], "root"),
                ("wineboot", ["--init"], "student"),
                ("wineserver", ["-w"], "student"),
                ("check.py", [], "student"),
                ("tee", ["/etc/ornek-exam.nft"], "root"),
                ("tee", ["/etc/systemd/system/ornek-exam-network.service"], "root"),
                ("nft", ["-f", "/etc/ornek-exam.nft"], "root"),
                ("systemctl", ["enable", "ornek-exam-network.service"], "root")]

    @unittest.skipUnless(os.geteuid() == 0, "the answers are made root's: the test runs as root")
    def test_readies_a_practicals_machine(self):
        status, out, err = self.run_script(["--answers", self.kept, "--exam", self.exam, self.zip, "student"], True)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.calls()[0], self.exam_calls())
        self.assertIn("the machine is ready for the practical of 'student'", out)
        # The answers: root's alone, as the class folder holds them.
        self.assertEqual((os.stat(self.kept).st_uid, stat.S_IMODE(os.stat(self.kept).st_mode)), (0, 0o700))
        for name, text in self.answers.items():
            with self.subTest(name):
                path = os.path.join(self.kept, name)
                self.assertEqual(harness.read(path).decode(), text)
                self.assertEqual((os.stat(path).st_uid, os.stat(path).st_mode & 0o077), (0, 0))
        self.assertEqual(sorted(os.listdir(self.kept)), sorted(["class.csv", "key-sheets", "class-secret",
                                                                "exe-sha256.txt"]))
        # The student's own zip alone, unpacked, in their home: no source
        # archive, no other edition.
        placed = os.path.join(self.student_home, "ornek-exam")
        found = sorted(os.path.relpath(os.path.join(parent, name), placed)
                       for parent, _, names in os.walk(placed) for name in names)
        self.assertEqual(found, sorted([os.path.basename(self.zip), *self.members]))
        self.assertEqual(harness.sha256(os.path.join(placed, os.path.basename(self.zip))), harness.sha256(self.zip))
        for name, data in self.members.items():
            self.assertEqual(harness.read(os.path.join(placed, name)), data)
        self.assertEqual(sorted(os.listdir(self.student_home)), sorted(["ornek-exam", self.prefix_name]))
        # The network: every packet of the student's uid out of the machine
        # dropped, by the rules nft loads now and the unit loads at boot.
        texts = {tuple(record["arguments"]): record["text"] for record in self.records()
                 if record["program"] == "tee:text"}
        rules = texts[("/etc/ornek-exam.nft",)]
        chain = re.search(r"chain output \{(.*?)\}", rules, re.DOTALL)[1].split("\n")
        self.assertEqual([line.strip() for line in chain if line.strip()],
                         ["type filter hook output priority 0; policy accept;", 'oif "lo" accept',
                          "meta skuid 1000 drop"])
        self.assertIn("delete table inet ornek_exam", rules, "loaded again, it replaces itself")
        unit = texts[("/etc/systemd/system/ornek-exam-network.service",)]
        self.assertIn("ExecStart=/usr/sbin/nft -f /etc/ornek-exam.nft\n", unit)
        self.assertIn("WantedBy=multi-user.target\n", unit)

    def test_refuses_what_would_leak_the_answers_before_doing_anything(self):
        released = os.path.join(self.scratch, "ornek-1.0.0-win64.zip")
        with zipfile.ZipFile(released, "w") as archive:
            archive.writestr("ornek-1.0.0-win64/ornek.exe", b"MZ the release's")
        empty = os.path.join(self.scratch, "empty")
        os.makedirs(empty)
        # (what, as root, the command line, what the message says)
        cases = [
            ("the release's student edition", True, ["--exam", self.exam, released, "student"],
             "is none of the zips of"),
            ("answers under /tmp", True, ["--answers", "/tmp/ornek-exam", "--exam", self.exam, self.zip, "student"],
             "never kept under /tmp"),
            ("answers under /dev/shm", True, ["--answers", "/dev/shm/x", "--exam", self.exam, self.zip, "student"],
             "never kept under /tmp"),
            ("answers by a relative path", True, ["--answers", "answers", "--exam", self.exam, self.zip, "student"],
             "by its full path"),
            ("no class folder", True, ["--exam", empty, self.zip, "student"], "holds no class.csv"),
            ("no student named", True, ["--exam", self.exam, self.zip], "--exam EXAM_DIR ZIP STUDENT"),
            ("not as root", False, ["--exam", self.exam, self.zip, "student"], "readied as root"),
        ]
        for what, as_root, arguments, said in cases:
            with self.subTest(what):
                if os.path.exists(self.log):
                    os.remove(self.log)
                status, out, err = self.run_script(arguments, as_root)
                self.assertEqual((status, out), (1, ""), err)
                self.assertIn(said, err)
                self.assertIn("the machine is not ready", err)
                self.assertEqual(self.calls()[0], [])
                self.assertFalse(os.path.exists(self.kept))
                self.assertFalse(os.path.exists(os.path.join(self.student_home, "ornek-exam")))

    @unittest.skipUnless(os.geteuid() == 0, "the answers are made root's: the test runs as root")
    def test_answers_in_the_students_home_are_refused(self):
        inside = os.path.join(self.student_home, "answers")
        status, out, err = self.run_script(["--answers", inside, "--exam", self.exam, self.zip, "student"], True)
        self.assertEqual(status, 1, err)
        self.assertIn("never kept in the home of 'student'", err)
        self.assertFalse(os.path.exists(inside))


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
