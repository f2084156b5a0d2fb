#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The key sheet and the gate script are what tools/facts.py makes of the
exe, and facts.py follows the exe when its code moves.

    kit_facts.py --facts tools/facts.py --python PYTHON --source SOURCE --objdump OBJDUMP
                 --pescan PESCAN --pesec PESEC --generator NAME [--setting -DNAME=VALUE ...] PROGRAM

Made again from PROGRAM, kit/answer-sheet.key.txt and lab/gate.dbg are the
committed files, byte for byte; when they are not, the test names each
value that is stale. A copy of the key with one value changed is named by
--check and put back; a line the facts do not give is refused. pescan and
pesec, run on PROGRAM and on copies made to change their verdicts, print
what facts.py says they do. Last, the program is built again from a copy of
the source with a function before main: facts.py finds main, the gate and
the jump where objdump shows them, and names the key's values that moved.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

BUILD_TIMEOUT = 600
KEY = os.path.join("kit", "answer-sheet.key.txt")
GATE = os.path.join("lab", "gate.dbg")
TEMPLATE = os.path.join("lab", "gate-template.dbg")
LABEL_LINE = re.compile(r"^(\d+\.\w+) = (.*)$", re.MULTILINE)

# One value of the key changed each way a value can be written, as a slip
# would change it; facts.py must name it and give back the value it makes.
STALE = [
    ("10.main_start", lambda value: hex(int(value, 16) + 0x10)),  # hex
    ("14.virtualalloc_args", lambda value: f"{value.rsplit(', ', 1)[0]}, {hex(int(value.rsplit(', ', 1)[1], 16) ^ 0x40)}"),  # hexlist
    ("28.jump_original_bytes", lambda value: value[:-1] + format(int(value[-1], 16) ^ 1, "x")),  # bytes
    ("12.gate_register", lambda value: value.split(" | ")[0]),  # a spelling left out
    ("7.notice_offset", lambda value: str(int(value) + 1)),  # decimal
    ("26.imphash", lambda value: value[:-1] + format(int(value[-1], 16) ^ 1, "x")),  # hash
    ("18.calls_with_1001_entries", lambda value: value.rsplit(", ", 1)[0]),  # names
    ("25.pesec_stack_cookies", lambda value: {"yes": "no", "no": "yes"}[value]),  # yesno
]


def command_line(parser):
    parser.add_argument("--facts", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--pescan", required=True)
    parser.add_argument("--pesec", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--setting", action="append", default=[])
    parser.add_argument("program")


def run(command, cwd=None):
    completed = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=harness.RUN_TIMEOUT)
    return completed.returncode, completed.stdout.decode(), completed.stderr.decode()


def facts_py(*arguments):
    return run([options.python, options.facts, *arguments])


def values(text):
    """{label: value} of a key sheet's value lines."""
    return dict(LABEL_LINE.findall(text))


def committed(name):
    with open(os.path.join(options.source, name), encoding="utf-8") as file:
        return file.read()


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def write(path, text):
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


def with_value(text, label, value):
    changed, count = re.subn(rf"^{re.escape(label)} = .*$", lambda _: f"{label} = {value}", text, flags=re.MULTILINE)
    assert count == 1, label
    return changed


def stale_labels(old, new):
    """The labels whose values differ, each with both values."""
    old, new = values(old), values(new)
    return [f"{label} (committed {old.get(label)!r}, made {new.get(label)!r})"
            for label in dict.fromkeys([*old, *new]) if old.get(label) != new.get(label)]


def stale_lines(old, new):
    old, new = old.splitlines(), new.splitlines()
    return [f"line {n + 1} (committed {old[n] if n < len(old) else ''!r}, made {new[n] if n < len(new) else ''!r})"
            for n in range(max(len(old), len(new))) if (old[n:n + 1] != new[n:n + 1])]


class Scratch:
    """A folder with copies of the key sheet, the gate script and its template."""

    def __init__(self, directory):
        self.key = os.path.join(directory, "answer-sheet.key.txt")
        self.gate = os.path.join(directory, "gate.dbg")
        for name, path in ((KEY, self.key), (GATE, self.gate),
                           (TEMPLATE, os.path.join(directory, "gate-template.dbg"))):
            shutil.copyfile(os.path.join(options.source, name), path)


class MadeFromTheExe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The key and the gate script as facts.py makes them, on which the
        # tests of facts.py's own work start: a stale committed file fails
        # only the two tests that compare it.
        with tempfile.TemporaryDirectory() as directory:
            scratch = Scratch(directory)
            status, _, err = facts_py("--sheet", scratch.key, "--gate-script", scratch.gate, options.program)
            assert status == 0, err
            cls.key, cls.gate = read(scratch.key), read(scratch.gate)

    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.scratch = Scratch(directory.name)

    def test_the_key_sheet_is_made_from_the_exe(self):
        status, out, err = facts_py("--sheet", self.scratch.key, options.program)
        self.assertEqual(status, 0, err)
        made = read(self.scratch.key)
        stale = stale_labels(committed(KEY), made)
        self.assertEqual(stale, [], f"{KEY} is stale for {options.program}: tools/facts.py --sheet {KEY} "
                                    "makes it again")
        self.assertEqual(made, committed(KEY))
        self.assertEqual((out, err), ("", ""))

    def test_the_gate_script_is_made_from_the_exe(self):
        status, out, err = facts_py("--gate-script", self.scratch.gate, options.program)
        self.assertEqual(status, 0, err)
        made = read(self.scratch.gate)
        self.assertEqual(stale_lines(committed(GATE), made), [],
                         f"{GATE} is stale for {options.program}: tools/facts.py --gate-script {GATE} "
                         "makes it again")
        self.assertEqual((out, err), ("", ""))

    def test_the_key_sheet_has_each_value_the_facts_give(self):
        status, out, err = facts_py(options.program)
        self.assertEqual(status, 0, err)
        answers = json.loads(out)["answers"]
        self.assertEqual(sorted(answers), sorted(values(committed(KEY))))

    def test_a_stale_value_is_named_and_made_again(self):
        key = self.key
        for label, slip in STALE:
            with self.subTest(label):
                right = values(key)[label]
                wrong = slip(right)
                self.assertNotEqual(wrong, right)
                write(self.scratch.key, with_value(key, label, wrong))
                self.assertEqual(facts_py("--check", "--sheet", self.scratch.key, options.program),
                                 (1, f"{self.scratch.key}: {label} = {wrong} -> {right}\n", ""))
                self.assertEqual(read(self.scratch.key), with_value(key, label, wrong), "--check writes nothing")
                self.assertEqual(facts_py("--sheet", self.scratch.key, options.program),
                                 (0, f"{self.scratch.key}: {label} = {wrong} -> {right}\n", ""))
                self.assertEqual(read(self.scratch.key), key)

    def test_a_stale_gate_script_is_named_and_made_again(self):
        gate = self.gate
        wrong = gate.replace("$rbx", "$rcx")
        self.assertNotEqual(wrong, gate)
        write(self.scratch.gate, wrong)
        status, out, err = facts_py("--check", "--gate-script", self.scratch.gate, options.program)
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(out.splitlines(), [f"{self.scratch.gate}: line {n}: {line.replace('$rbx', '$rcx')} -> {line}"
                                            for n, line in enumerate(gate.splitlines(), 1) if "$rbx" in line])
        self.assertEqual(facts_py("--gate-script", self.scratch.gate, options.program)[0], 0)
        self.assertEqual(read(self.scratch.gate), gate)

    def test_a_line_the_facts_do_not_give_is_refused(self):
        key = self.key
        cases = {
            "a label of no fact": (key + "#\n# [hex, 1 point] Where is the colour?\n12.gate_colour = 0x1\n",
                                   "12.gate_colour is no value the facts give"),
            "a label left out": (re.sub(r"^26\.imphash = .*\n", "", key, flags=re.MULTILINE),
                                 "the sheet has no line for 26.imphash"),
            "another kind": (re.sub(r"^# \[address, (\d+ points?)\] At which address is the gate",
                                    r"# [yesno, \1] At which address is the gate", key, flags=re.MULTILINE),
                             "is no yesno value"),
        }
        for what, (text, message) in cases.items():
            with self.subTest(what):
                self.assertNotEqual(text, key)
                write(self.scratch.key, text)
                status, out, err = facts_py("--sheet", self.scratch.key, options.program)
                self.assertEqual((status, out), (2, ""))
                self.assertIn(message, err)
                self.assertTrue(err.startswith(f"facts.py: {self.scratch.key}: "), err)
                self.assertEqual(read(self.scratch.key), text, "a refused sheet is left as it was")


class PescanAndPesec(unittest.TestCase):
    """What facts.py says pescan and pesec print, as they print it."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def copy(self, name, change):
        path = os.path.join(self.scratch.name, name)
        data = bytearray(harness.read(options.program))
        change(data)
        with open(path, "wb") as file:
            file.write(data)
        return path

    def facts(self, program):
        status, out, err = facts_py(program)
        self.assertEqual(status, 0, err)
        return json.loads(out)

    def pescan(self, program):
        status, out, err = run([options.pescan, "-v", program])
        self.assertEqual((status, err), (0, ""))
        return dict(re.findall(r"^(\S[^:]*):\s+(.*)$", out, re.MULTILINE))

    def pesec(self, program):
        status, out, err = run([options.pesec, program])
        self.assertEqual((status, err), (0, ""))
        return dict(re.findall(r"^(\S[^:]*):\s+(.*)$", out, re.MULTILINE))

    def assertPescan(self, program):
        facts, said = self.facts(program)["pescan"], self.pescan(program)
        functions = f"found - {facts['tls_functions']} function(s)" if facts["tls_functions"] else "found - no functions"
        self.assertEqual(said["TLS directory"], functions)
        if facts["tls_functions"]:
            self.assertEqual(said["TLS callback function"], hex(facts["tls_address"]))
        self.assertEqual(said["section count"],
                         f"{facts['section_count']}{' (high)' if facts['sections_high'] else ''}")
        self.assertEqual(said["imagebase"].split(" - ")[-1], hex(facts["image_base"]))
        self.assertEqual(said["entrypoint"].split(" - ", 1)[1],
                         f"va: {hex(facts['entry_point_rva'])} - raw: {hex(facts['entry_point_raw'])}")

    def assertPesec(self, program):
        facts, said = self.facts(program)["pesec"], self.pesec(program)
        yes = {True: "yes", False: "no"}
        self.assertEqual([said["ASLR"], said["DEP/NX"], said["SEH"], said["Stack cookies (EXPERIMENTAL)"]],
                         [yes[facts["aslr"]], yes[facts["dep_nx"]], yes[facts["seh"]], yes[facts["stack_cookies"]]])

    def test_as_they_print_it_for_the_program(self):
        self.assertPescan(options.program)
        self.assertPesec(options.program)

    def test_as_they_print_it_for_copies_that_change_their_verdicts(self):
        facts = self.facts(options.program)
        listed = facts["tls"]["list_file_offset"]
        flags = facts["header"]["dll_characteristics_file_offset"]

        def first_gone(data):
            data[listed:listed + 8] = bytes(8)

        def third_added(data):
            data[listed + 16:listed + 24] = data[listed + 8:listed + 16]

        def cookie_bytes_after_the_end(data):
            # With a byte between each two: pesec looks for them in order,
            # not side by side.
            data.extend(bytes.fromhex("55 00 8b 00 ec 00 83 00 33 00 c5 00 33 00 cd 00 e8 00 c3"))

        def flags_turned(data):
            # DYNAMIC_BASE (0x40) and NX_COMPAT (0x100) cleared, NO_SEH (0x400) set.
            value = int.from_bytes(data[flags:flags + 2], "little") & ~0x140 | 0x400
            data[flags:flags + 2] = value.to_bytes(2, "little")

        def sections_cut_to(count):
            # The section headers of the sections that hold nothing facts.py
            # reads taken out of the table, and the count lowered: first the
            # base relocations (the image at its own base applies none),
            # then those with no bytes in the file.
            relocations = facts["directories"]["IMAGE_DIRECTORY_ENTRY_BASERELOC"]["address"]
            sections = facts["sections"]
            removable = [n for n, section in enumerate(sections)
                         if section["address"] <= relocations < section["address"] + section["size"]]
            removable += [n for n, section in enumerate(sections) if section["file_size"] == 0]
            removed = set(removable[:len(sections) - count])
            self.assertEqual(len(sections) - len(removed), count, f"no {count} sections can be left")

            def cut(data):
                pe = int.from_bytes(data[0x3c:0x40], "little")
                table = pe + 24 + int.from_bytes(data[pe + 20:pe + 22], "little")
                self.assertEqual(int.from_bytes(data[pe + 6:pe + 8], "little"), len(sections))
                headers = [data[table + 40 * n:table + 40 * (n + 1)] for n in range(len(sections))
                           if n not in removed]
                data[table:table + 40 * len(sections)] = b"".join(headers) + bytes(40 * len(removed))
                data[pe + 6:pe + 8] = count.to_bytes(2, "little")
            cut.__name__ = f"{count}_sections"
            return cut

        # Each copy, and what facts.py must say of it, which pescan and
        # pesec must then print.
        copies = [
            # pescan calls a count above 8 high: the copies either side.
            (sections_cut_to(8), lambda f: f["header"]["section_count"] == f["pescan"]["section_count"] == 8),
            (sections_cut_to(9), lambda f: f["header"]["section_count"] == f["pescan"]["section_count"] == 9),
            (first_gone, lambda f: f["pescan"]["tls_functions"] == 0 and len(f["tls"]["callbacks"]) == 0),
            (third_added, lambda f: f["pescan"]["tls_functions"] == 1 and len(f["tls"]["callbacks"]) == 3),
            (cookie_bytes_after_the_end, lambda f: f["pesec"]["stack_cookies"]),
            (flags_turned, lambda f: not (f["pesec"]["aslr"] or f["pesec"]["dep_nx"] or f["pesec"]["seh"])),
        ]
        for change, expected in copies:
            with self.subTest(change.__name__):
                copy = self.copy(change.__name__ + ".exe", change)
                self.assertTrue(expected(self.facts(copy)))
                self.assertPescan(copy)
                self.assertPesec(copy)


class FollowsTheCode(unittest.TestCase):
    """The program built again with a function before main."""

    def test_a_main_that_moves_is_found_and_its_values_named(self):
        with tempfile.TemporaryDirectory() as scratch:
            program = harness.patched_build(options.source, "a function before main",
                                            os.path.dirname(os.path.abspath(options.program)), options.generator,
                                            options.setting).program

            # Where objdump shows the gate, its jump, and the function of
            # .pdata that holds them: the comparison with the gate's limit
            # and the jump after it, whose opcode the built program's is.
            status, out, err = facts_py(options.program)
            self.assertEqual(status, 0, err)
            built = json.loads(out)["main"]["gate"]
            opcode = built["jump"]["bytes"].split()[0]
            listing = run([options.objdump, "-d", "-M", "intel", program])[1]
            [(gate, jump)] = re.findall(rf"^ +([0-9a-f]+):\t[0-9a-f ]+\tcmp +\w+,{hex(built['limit'])}\n"
                                        rf" +([0-9a-f]+):\t{opcode} ", listing, re.MULTILINE)
            gate, jump = int(gate, 16), int(jump, 16)
            table = run([options.objdump, "-p", program])[1]
            [(start, end)] = [(int(b, 16), int(e, 16)) for b, e in
                              re.findall(r"^ [0-9a-f]+:\t([0-9a-f]{16}) ([0-9a-f]{16}) [0-9a-f]{16}$", table, re.MULTILINE)
                              if int(b, 16) <= gate < int(e, 16)]
            key = values(committed(KEY))
            self.assertNotEqual(start, int(key["10.main_start"], 16), "main should have moved")

            directory = os.path.join(scratch, "kit")
            os.mkdir(directory)
            copies = Scratch(directory)
            status, out, err = facts_py("--check", "--sheet", copies.key, "--gate-script", copies.gate, program)
            self.assertEqual((status, err), (1, ""))
            named = dict(re.findall(rf"^{re.escape(copies.key)}: (\S+) = .* -> (.*)$", out, re.MULTILINE))
            self.assertEqual(named.get("10.main_start"), hex(start))
            self.assertEqual(named.get("10.main_end"), hex(end))
            self.assertEqual(named.get("12.gate_address"), hex(gate))
            self.assertEqual(named.get("21.gate_breakpoint"), f"{hex(gate)} | {hex(jump)}")
            self.assertEqual(named.get("1.sha256"), harness.sha256(program))
            self.assertIn(f"{copies.gate}: line 4: break *{key['12.gate_address']} -> break *{hex(gate)}\n", out)
            # Only values that moved: the slots and the imphash stay.
            for label in ["14.virtualalloc_slot", "26.imphash", "12.gate_limit", "2.machine"]:
                self.assertNotIn(label, named)
            self.assertEqual(read(copies.key), committed(KEY), "--check writes nothing")

            # Made again, the key sheet holds the new values and --check is content.
            self.assertEqual(facts_py("--sheet", copies.key, "--gate-script", copies.gate, program)[0], 0)
            self.assertEqual({label: value for label, value in values(read(copies.key)).items()
                              if value != key[label]}, named)
            self.assertEqual(facts_py("--check", "--sheet", copies.key, "--gate-script", copies.gate, program),
                             (0, "", ""))


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
