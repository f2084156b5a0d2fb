#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tools/update-kit's rewriting of the program's values, from the facts of
one build to those of another (tools/factmap.py).

    update_kit.py --source SOURCE [--generator NAME --setting -DNAME=VALUE ... PROGRAM]

On a small text and two sets of facts of the test's own: each form a text
writes a value in (an address, an offset in the module, a name Ghidra
gives, a file offset in hex and in decimal, a hash), in prose and in a
command, is rewritten; the outputs are left as printed; a value that no
fact places is named and left. With PROGRAM (the reference build): the
keys rewritten from PROGRAM to itself are unchanged, and from PROGRAM to the
program built again with a function before main, their commands name the
new gate, main and jump where objdump finds them, both keys' commands stay
the same, and no value is left unplaced. Last, tools/update-kit itself, in
a git checkout of a copy of the source whose texts are those of its first
commit, and whose main moved in the next commit and again in the tree: a
dry run writes no file, exits 1, and lists what the run then lists as
still to do (the values not placed, the commands to mend or that failed,
the outputs to read); the run follows the values from the first commit's
exe; and a dry run after it is content. The copy a dry run writes in
writes through no link out of it.

With --code-change NAME (harness.CHANGES), only update-kit run after that
change in such a checkout: a command whose output shows a failure (a
debugger's error, a value of the key sheet it no longer prints, a number
that changes from run to run) is named, and no output of its answer
written; the prose that names what changed (the gate's old jump, a yes/no
verdict of the key sheet that flipped) is listed, sentence by sentence.
"""

import argparse
import ast
import hashlib
import importlib.machinery
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

BUILD_TIMEOUT = 600
BASE = 0x140000000


def command_line():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--generator")
    parser.add_argument("--setting", action="append", default=[])
    parser.add_argument("--code-change", help="the change of harness.CHANGES whose run of update-kit is tested, "
                        "alone")
    parser.add_argument("program", nargs="?")
    return parser.parse_args()


options = command_line()
sys.path[:0] = [os.path.join(options.source, "tools"), os.path.join(options.source, "kit")]
import check  # noqa: E402
import factmap  # noqa: E402
import facts as fact_reader  # noqa: E402
import harness  # noqa: E402
import kitshared  # noqa: E402


def facts(moved, text_size, sha, rdata_size=0x8f0, file_size=None):
    """Facts as tools/facts.py gives them, the few the map reads: main and
    what follows it in .text `moved` bytes further on."""
    return {
        "file": {"sha256": sha, **({"size": file_size} if file_size else {})},
        "header": {"image_base": BASE, "size_of_image": 0xc000, "size_of_headers": 0x400,
                   "entry_point": 0x1400014d0, "dll_characteristics_file_offset": 0xde},
        "sections": [{"name": ".text", "address": 0x140001000, "size": text_size, "file_offset": 0x400,
                      "file_size": 0x1a00},
                     {"name": ".rdata", "address": 0x140004000, "size": rdata_size, "file_offset": 0x2000,
                      "file_size": 0xa00}],
        "tls": {"callbacks": [0x140001680 + moved]},
        "main": {"start": 0x140002770 + moved, "end": 0x1400027e5 + moved,
                 "gate": {"address": 0x14000277c + moved, "limit": 1000,
                          "jump": {"address": 0x140002782 + moved, "file_offset": 0x1b82 + moved}}},
    }


OLD = factmap.Build(facts(0, 0x1828, "a" * 64),
                    [(0x140001000, 0x140001100), (0x140001650, 0x140001701), (0x140002770, 0x1400027e5)])
# A function of 11 bytes put in before the second, which moves what follows.
NEW = factmap.Build(facts(0x10, 0x1838, "b" * 64),
                    [(0x140001000, 0x140001100), (0x140001640, 0x14000164b), (0x140001660, 0x140001711),
                     (0x140002780, 0x1400027f5)])
MOVES = factmap.FactMap(OLD, NEW)

TEXT = """\
The gate is at 0x14000277c (ornek.exe+0x277c, mod.main()+277C) in FUN_140002770, and its jump
at file offset 0x1b82, 7042 ("7042 reads as hex 0x7042"). The entry point, 0x1400014d0, the
.rdata at 0x140004123 and the 1000 of the gate stay; 0x1400016a0, inside a function, moves with
it. The SHA-256 is aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa; 0x140001600
lies between code that moved and code that did not.

```console
$ objdump -d --start-address=0x140002770 --stop-address=0x1400027e5 ornek.exe | grep '^ '
   14000277c:	cmp    ebx,0x3e8
   140002782:	jle    0x1400027d1
$ printf '\\x90\\x90' | dd of=patched/ornek.exe bs=1 seek=7042 conv=notrunc status=none
$ printf '%s\\n' 'break *0x140002782' cont \\
  'x/i 0x14000277c' | winedbg ornek.exe
Stopped at 0x140002782 (file offset 7042)
$ od -A d -t x1 -j 222 -N 2 ornek.exe && seq 1000 | head -c 4096 | wc -l
0000222 60 01
```
"""

EXPECTED = """\
The gate is at 0x14000278c (ornek.exe+0x278c, mod.main()+278C) in FUN_140002780, and its jump
at file offset 0x1b92, 7058 ("7058 reads as hex 0x7058"). The entry point, 0x1400014d0, the
.rdata at 0x140004123 and the 1000 of the gate stay; 0x1400016b0, inside a function, moves with
it. The SHA-256 is bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb; 0x140001600
lies between code that moved and code that did not.

```console
$ objdump -d --start-address=0x140002780 --stop-address=0x1400027f5 ornek.exe | grep '^ '
   14000277c:	cmp    ebx,0x3e8
   140002782:	jle    0x1400027d1
$ printf '\\x90\\x90' | dd of=patched/ornek.exe bs=1 seek=7058 conv=notrunc status=none
$ printf '%s\\n' 'break *0x140002792' cont \\
  'x/i 0x14000278c' | winedbg ornek.exe
Stopped at 0x140002782 (file offset 7042)
$ od -A d -t x1 -j 222 -N 2 ornek.exe && seq 1000 | head -c 4096 | wc -l
0000222 60 01
```
"""


class Fixture(unittest.TestCase):
    def test_commands_and_prose_follow_the_facts_and_outputs_stay(self):
        new, changes, unplaced = factmap.rewrite_text(TEXT, MOVES, check.BLOCK)
        self.assertEqual(new, EXPECTED)
        self.assertEqual(unplaced, [(4, "0x140001600")])
        self.assertIn((11, "7042", "7058"), changes)
        self.assertIn((12, "0x140002782", "0x140002792"), changes)
        self.assertIn((13, "0x14000277c", "0x14000278c"), changes)

    def test_each_form_of_a_value(self):
        # (line, in a command?, rewritten, values left unplaced)
        cases = [
            ("0x14000277c", False, "0x14000278c", []),
            ("000000014000277C", False, "000000014000278C", []),
            ("14000277c:", False, "14000278c:", []),
            ("ornek+0x2782 ornek.exe+0x2782", False, "ornek+0x2792 ornek.exe+0x2792", []),
            ("mod.main()+2770 mod.main()+2797", False, "mod.main()+2780 mod.main()+27A7", []),
            # An address in decimal, and read as hex by mistake.
            ("5368719228 reads as hex 0x5368719228", False, "5368719244 reads as hex 0x5368719244", []),
            # The hash in groups, as certutil and a hand write it.
            ("aaaa aaaa " * 8, False, "bbbb bbbb " * 8, []),
            (" ".join(["AA"] * 32), False, " ".join(["BB"] * 32), []),
            ("ornek+277C, 00000001`4000277c", False, "ornek+278C, 00000001`4000278c", []),
            # On a base Windows gives, as x64dbg and WinDbg print it.
            ("ORNEK.EXE+277C 00007FF6C3A1277C 00007ff6`c3a1277c 0x7ff6c3a1277d", False,
             "ORNEK.EXE+278C 00007FF6C3A1278C 00007ff6`c3a1278c 0x7ff6c3a1278d", []),
            ("`80160040 01000000` is 0x140001680", False, "`90160040 01000000` is 0x140001690", []),
            ("LAB_140002782 DAT_140004123", False, "LAB_140002792 DAT_140004123", []),
            ("0x2782 - 0x1000 + 0x400 = 0x1b82", False, "0x2792 - 0x1000 + 0x400 = 0x1b92", []),
            ("7042, 0x1b82", False, "7058, 0x1b92", []),
            # A file offset given to a command is placed by its address.
            ("dd bs=1 skip=7043 count=1", True, "dd bs=1 skip=7059 count=1", []),
            ("od -j 0x1b83 -N 1", True, "od -j 0x1b93 -N 1", []),
            ("dd bs=1 seek=2560", True, "dd bs=1 seek=2560", ["2560"]),
            # Not values of the program: a version, a count, a page's size.
            ("ornek-1.0.0 2.40.7042 1000 4096 0x1000 0x3e8", False,
             "ornek-1.0.0 2.40.7042 1000 4096 0x1000 0x3e8", []),
            ("break *0x140001600", True, "break *0x140001600", ["0x140001600"]),
            # An address as printf writes its bytes.
            (r"printf '\x80\x16\x00\x40\x01\x00\x00\x00' | dd", True,
             r"printf '\x90\x16\x00\x40\x01\x00\x00\x00' | dd", []),
        ]
        for line, command, rewritten, unplaced in cases:
            with self.subTest(line=line):
                new, _, missed = factmap.rewrite_line(line, MOVES, command=command)
                self.assertEqual((new, missed), (rewritten, unplaced))

    def test_a_number_with_two_new_values_is_named_and_left(self):
        # The file's size is the RVA of the function that moved (0x1650,
        # 5712 in decimal): as a number it grew by 0x200, as that RVA by
        # 0x10. Neither is the one to write.
        old = factmap.Build(facts(0, 0x1828, "a" * 64, file_size=0x1650), OLD.functions)
        new = factmap.Build(facts(0x10, 0x1838, "b" * 64, file_size=0x1850), NEW.functions)
        moves = factmap.FactMap(old, new)
        cases = [
            ("a file of 5712 bytes", False, "a file of 5712 bytes", ["5712"]),
            # In hex it is left as written.
            ("a file of 0x1650 bytes", False, "a file of 0x1650 bytes", []),
            # The function itself is no number: its address is placed.
            ("0x140001650", False, "0x140001660", []),
            # A decimal as hex digits (0x5712) is no value of the program.
            ("0x5712", False, "0x5712", []),
        ]
        for line, command, rewritten, unplaced in cases:
            with self.subTest(line=line):
                new_line, _, missed = factmap.rewrite_line(line, moves, command=command)
                self.assertEqual((new_line, missed), (rewritten, unplaced))

    def test_a_section_that_changed_size_places_nothing_after_its_last_fact(self):
        # .text grows by the 16 bytes its last function moved, .rdata, whose
        # only fact is its start, loses 16: what lies after their last
        # facts is not where it was from either end.
        old = factmap.Build(facts(0, 0x1c00, "a" * 64, rdata_size=0xa10), OLD.functions)
        new = factmap.Build(facts(0x10, 0x1c10, "b" * 64, rdata_size=0xa00), NEW.functions)
        moves = factmap.FactMap(old, new)
        cases = [
            # After main, the last function, before the end of .text.
            ("0x1400027f0", None),
            ("0x140002bff", None),
            # In .rdata, past its new end, and before it.
            ("0x140004a05", None),
            ("0x1400049ff", None),
            ("0x140004123", None),
            # Inside a function, and the start of .rdata, are placed still.
            ("0x1400016a0", "0x1400016b0"),
            ("0x140004000", "0x140004000"),
        ]
        for value, placed in cases:
            with self.subTest(value=value):
                new_line, _, missed = factmap.rewrite_line(f"x/i {value}", moves, command=True)
                self.assertEqual((new_line, missed), (f"x/i {placed}", []) if placed else (f"x/i {value}", [value]))
        # Where the section kept its size, its last byte is placed by its end.
        for value, placed in (("0x140004123", "0x140004123"), ("0x1400048ff", "0x1400048ff")):
            with self.subTest(value=value, section="kept its size"):
                self.assertEqual(factmap.rewrite_line(value, MOVES)[::2], (placed, []))

    def test_a_build_where_nothing_moved_changes_nothing(self):
        same = factmap.FactMap(OLD, OLD)
        self.assertFalse(same.moved())
        self.assertEqual(factmap.rewrite_text(TEXT, same, check.BLOCK), (TEXT, [], []))


def update_kit_module():
    """tools/update-kit, as a module."""
    path = os.path.join(options.source, "tools", "update-kit")
    loader = importlib.machinery.SourceFileLoader("update_kit", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module


# A session of winedbg as the kit shows it, and as it goes when the process
# ran to its end before the breakpoint it was to stop at.
SESSION = """\
Breakpoint 1 at 0x00000140002782 ornek+0x2782
Stopped on breakpoint 1 at 0x00000140002782 ornek+0x2782
0x293
Breakpoint 2 at 0x0000007b03ef58 VirtualAlloc in kernelbase
Stopped on breakpoint 2 at 0x0000007b03ef58 VirtualAlloc in kernelbase
0x0000014000279d ornek+0x279d: movq	%rax,%rcx
"""
GONE = """\
Breakpoint 1 at 0x00000140002782 ornek+0x2782
Stopped on breakpoint 1 at 0x00000140002782 ornek+0x2782
0x293
Breakpoint 2 at 0x0000007b03ef58 VirtualAlloc in kernelbase
Invalid address (0x00000140002782 ornek+0x2782) for breakpoint 1, disabling it
Process of pid=00cc has terminated
No process loaded, cannot execute 'finish'
"""
IMAGE = (BASE, BASE + 0xc000)
WINEDBG = "winedbg --file flags.dbg ornek.exe"

# Two keys' prose, the console blocks aside, for what a change of code that
# turns the gate's jump and flips a verdict must name.
KEY_TEXT = """\
### 12. The gate

The gate is `cmp ebx,0x3e8` and `jle 0x1400027d1`, bytes `7e 4d`. It is signed.
Writing JNG is the same.

```console
$ objdump -d ornek.exe | grep jle
   140002782:	7e 4d                	jle    0x1400027d1
```

```text
# 26. A script's comment, no heading: jle
```

The jump's target
is 0x1400027d1: jle-like words such as jled or a.jle are no mnemonic. Nor is 7e5 a byte.

### 25. pesec

pesec says no to ASLR being off. Nothing here is about the cookies.

Its test for stack cookies is a guess from bytes. It needs no directory. The bytes of
the file do not hold the ten, so it says no; a copy gets a yes.

`main` has no buffer to guard anyway, and no cookie check.

### 26. More

Stack cookies: no, as 25 says.
"""


class Judging(unittest.TestCase):
    """What tools/update-kit writes as an answer, and what it lists to read."""

    @classmethod
    def setUpClass(cls):
        cls.kit = update_kit_module()

    def test_what_shows_a_failure_is_no_answer(self):
        # (printed, shown in the text, why it is no answer, or None)
        cases = [
            (GONE, SESSION, "winedbg had no process left to debug"),
            (GONE.replace("No process loaded, cannot execute 'finish'\n", ""), SESSION,
             "winedbg could not read an address"),
            (SESSION.replace("0x293", "0x297"), SESSION, None),
            # What the text shows already is no news.
            (GONE, GONE, None),
        ]
        for printed, shown, why in cases:
            with self.subTest(why=why):
                found = self.kit.failure_shown(printed, printed.encode(), shown)
                self.assertEqual(found and found.split(" (")[0], why)
        # Wine's own start failing, as check.py knows it, on standard error.
        self.assertTrue(self.kit.failure_shown("", b"err:virtual:virtual_alloc_first_teb wine: failed to map the "
                                                   b"shared user data: c0000018\n", SESSION))

    def test_an_output_that_no_longer_prints_a_value_of_the_key_sheet_is_no_answer(self):
        listing = "   14000277c:\t81 fb e8 03 00 00    \tcmp    ebx,0x3e8\n" \
                  "   140002782:\t76 4d                \tjbe    0x1400027d1\n"
        checks = [("12.gate_jump", "jle | jng", "text", r"\sj"), ("12.gate_limit", "1000", "hex of decimal", r"\scmp\s")]
        why = self.kit.no_answer(0, listing, listing.encode(), "", False, check, checks, IMAGE)
        self.assertEqual(why, "it does not print answer-sheet.key.txt's 12.gate_jump = jle | jng")
        # The key sheet's value, printed: an answer, also when the text
        # shows the same already.
        checks[0] = ("12.gate_jump", "jbe | jna", "text", r"\sj")
        for same in (False, True):
            self.assertIsNone(self.kit.no_answer(0, listing, listing.encode(), listing if same else "", same,
                                                 check, checks, IMAGE))
        self.assertEqual(self.kit.no_answer(2, listing, b"", "", False, check, checks, IMAGE), "exit status 2")
        self.assertEqual(self.kit.no_answer(0, "no line end", b"", "", False, check, [], IMAGE),
                         "its output does not end with a line end")

    def test_an_output_that_changes_from_run_to_run_is_no_answer(self):
        # (first run, second run, status of the second, command, no answer?)
        stack, picked = SESSION + "rsp=000000000031fe28\n", SESSION + "rsp=000000000041fe28\n"
        cases = [
            (SESSION, SESSION, 0, WINEDBG, False),
            # An address Wine picks (outside the image) may differ, in a
            # command that runs Wine.
            (stack, picked, 0, WINEDBG, False),
            (stack, picked, 0, "cat session.txt", True),
            (stack, stack.replace("0x293", "0x297"), 0, WINEDBG, True),
            # A process id is no such address.
            (GONE, GONE.replace("pid=00cc", "pid=00d4"), 0, WINEDBG, True),
            (SESSION, SESSION, 1, WINEDBG, True),
            (SESSION, SESSION[:-1], 0, WINEDBG, True),
        ]
        for first, second, status, command, differs in cases:
            with self.subTest(command=command, second=second[-40:], status=status):
                why = self.kit.differs_between_runs(first, second, status, IMAGE, command)
                self.assertEqual(bool(why), differs, why)
        why = self.kit.differs_between_runs(GONE, GONE.replace("pid=00cc", "pid=00d4"), 0, IMAGE, WINEDBG)
        self.assertIn("line 6: 'Process of pid=00cc has terminated', then 'Process of pid=00d4 has terminated'", why)

    def test_prose_that_names_a_changed_jump_byte_or_verdict_is_listed(self):
        def gate(mnemonic, jump_bytes):
            aliases = fact_reader.JUMP_ALIASES[mnemonic]
            return {"main": {"gate": {"instruction": "cmp ebx, 0x3e8",
                                      "jump": {"mnemonic": mnemonic, "aliases": aliases, "bytes": jump_bytes}}}}

        changes = self.kit.words_of_the_code(gate("jle", "7e 4d"), gate("jbe", "76 4d"),
                                             [("25.pesec_stack_cookies", "no", "yes"), ("12.gate_jump", "jle", "jbe"),
                                              ("25.pesec_aslr", "yes", "yes")])
        self.assertEqual([what for what, _, _ in changes],
                         ["jle or jng (now jbe)", "the jump's byte 7e (now 76)", "25.pesec_stack_cookies = no (now yes)"])
        with tempfile.TemporaryDirectory() as scratch:
            os.mkdir(os.path.join(scratch, "docs"))
            for name in ("docs/analysis.md", "docs/lab.md"):
                with open(os.path.join(scratch, name), "w", encoding="utf-8") as file:
                    file.write(KEY_TEXT)
            # The key sheet, which names the lines of output that print each
            # value: the topic of a paragraph about it.
            os.mkdir(os.path.join(scratch, "kit"))
            shutil.copy(os.path.join(options.source, "kit", "answer-sheet.key.txt"), os.path.join(scratch, "kit"))
            self.kit.SOURCE = scratch
            named = self.kit.prose_naming(["docs/analysis.md", "docs/lab.md"], changes)
        listed = {name: [(first, last, answer, what.split()[0]) for first, last, answer, what, _ in mentions]
                  for name, mentions in named.items()}
        # The lines of the blocks (6 to 13) are no prose; a verdict is looked
        # for in the keys only, in its answer, where a paragraph names the
        # topic of the line that prints it (Stack cookies).
        self.assertEqual(listed["docs/analysis.md"], [
            (3, 3, 12, "jle"), (3, 3, 12, "the"), (4, 4, 12, "jle"), (15, 16, 12, "jle"),
            (22, 22, 25, "25.pesec_stack_cookies"), (22, 23, 25, "25.pesec_stack_cookies")])
        self.assertEqual(listed["docs/lab.md"], [(3, 3, 12, "jle"), (3, 3, 12, "the"), (4, 4, 12, "jle"),
                                                 (15, 16, 12, "jle")])
        # An unchanged tree names nothing.
        self.assertEqual(self.kit.words_of_the_code(gate("jle", "7e 4d"), gate("jle", "7e 4d"), []), [])

    def test_tools_import_nothing_of_the_tests(self):
        tests = {name[:-3] for name in os.listdir(os.path.join(options.source, "tests")) if name.endswith(".py")}
        folder = os.path.join(options.source, "tools")
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            with open(path, "rb") as file:
                head = file.read(200)
            if not (name.endswith(".py") or head.startswith(b"#!") and b"python" in head.split(b"\n")[0]):
                continue
            with self.subTest(tool=name):
                tree = ast.parse(read(path), path)
                imported = {alias.name.split(".")[0] for node in ast.walk(tree) if isinstance(node, ast.Import)
                            for alias in node.names}
                imported |= {node.module.split(".")[0] for node in ast.walk(tree)
                             if isinstance(node, ast.ImportFrom) and node.module}
                self.assertEqual(sorted(imported & tests), [])


def read(path):
    with open(path, encoding="utf-8", newline="") as file:
        return file.read()


def copy_of_the_source(scratch):
    return harness.copy_of_the_source(options.source, os.path.join(scratch, "ornek"))


def patched(change):
    """ornek.exe built with `change` (harness.CHANGES), once for every test."""
    return harness.patched_build(options.source, change, os.path.dirname(os.path.abspath(options.program)),
                                 options.generator, options.setting).program


def tree_bytes(source):
    """{name: bytes} of every file of the tree but its builds and its git
    folder."""
    files = {}
    for folder, folders, names in os.walk(source):
        if folder == source:
            folders[:] = [name for name in folders if name not in ("build", ".git")]
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as file:
                files[os.path.relpath(path, source)] = file.read()
    return files


def changed_files(before, after):
    return [name for name in sorted(set(before) | set(after)) if before.get(name) != after.get(name)]


def git(source, *arguments):
    completed = subprocess.run(["git", "-c", "user.name=update-kit test", "-c", "user.email=test@ornek.invalid",
                                *arguments], cwd=source, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


# The lists update-kit ends with that name what is still to do: the
# values it could not place, the commands to mend, the outputs to read, the
# commands that failed.
TO_DO = ("values of the program that the facts do not place", "commands to mend by hand",
         "outputs written that may hold old values", "commands that failed")


def to_do(printed):
    """The lists of what is still to do that update-kit printed, and the
    counts its last line gives of them."""
    paragraphs = printed.split("\n\n")
    lists = [paragraph for paragraph in paragraphs if paragraph.startswith(TO_DO)]
    counts = re.findall(r"\d+ (?:values? the facts do not place|commands? to mend|failures?)", paragraphs[-1])
    return lists, counts


KEYS = [os.path.join("docs", "analysis.md"), os.path.join("docs", "analysis.tr.md")]


@unittest.skipUnless(options.program, "no program given")
class Reference(unittest.TestCase):
    def test_the_reference_build_to_itself_changes_no_text(self):
        same = factmap.FactMap.of_files(options.program, options.program)
        self.assertFalse(same.moved())
        for name in KEYS + [os.path.join("kit", "TEACHER.md"), os.path.join("kit", "README.md")]:
            with self.subTest(text=name):
                text = read(os.path.join(options.source, name))
                self.assertEqual(factmap.rewrite_text(text, same, check.BLOCK)[:2], (text, []))

    def test_the_keys_follow_a_main_that_moved(self):
        moved = patched("a function before main")
        moves = factmap.FactMap.of_files(options.program, moved)
        new = moves.new.facts
        self.assertNotEqual(new["main"]["start"], moves.old.facts["main"]["start"], "main should have moved")
        commands = {}
        for name in KEYS:
            rewritten, _, unplaced = factmap.rewrite_text(read(os.path.join(options.source, name)), moves,
                                                          check.BLOCK)
            self.assertEqual(unplaced, [], name)
            commands[name] = [command for _, command, _ in check.commands(rewritten)]
        self.assertEqual(commands[KEYS[0]], commands[KEYS[1]])
        shown = "\n".join(commands[KEYS[0]])
        gate, jump = new["main"]["gate"]["address"], new["main"]["gate"]["jump"]
        self.assertIn(f"s/GATE_ADDRESS/0x{gate:x}/", shown)
        # The TLS callback list with a third entry, the first callback's
        # address as its bytes.
        first = new["tls"]["callbacks"][-1].to_bytes(8, "little")
        self.assertIn("".join(f"\\x{byte:02x}" for byte in first), shown)
        self.assertIn(f"'break *0x{jump['address']:x}'", shown)
        self.assertIn(f"seek={jump['file_offset']} ", shown)
        self.assertIn(f"-j {jump['file_offset']} ", shown)
        self.assertIn(f"--start-address=0x{new['main']['start']:x} --stop-address=0x{new['main']['end']:x}",
                      shown)
        # Every address of the image that a command names is one of
        # the moved build's: a function's bounds, a fact, or inside a
        # section, and none is an address of main's old place that is
        # not also one of its new.
        old_main = range(moves.old.facts["main"]["start"], moves.old.facts["main"]["end"] + 1)
        new_main = range(new["main"]["start"], new["main"]["end"] + 1)
        for value in map(lambda digits: int(digits, 16), re.findall(r"0x(14[0-9a-f]{7})\b", shown)):
            with self.subTest(address=hex(value)):
                self.assertTrue(value in new_main or value not in old_main)

    def test_the_copy_a_dry_run_writes_in_leads_nowhere_else(self):
        loader = importlib.machinery.SourceFileLoader("update_kit", os.path.join(options.source, "tools",
                                                                                 "update-kit"))
        update_kit = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
        loader.exec_module(update_kit)
        with tempfile.TemporaryDirectory() as scratch:
            # A tree whose text is a link to a file outside it, and with a
            # link to a folder outside it.
            outside = os.path.join(scratch, "outside.md")
            with open(outside, "w", encoding="utf-8") as file:
                file.write("as it was\n")
            tree = os.path.join(scratch, "ornek")
            os.makedirs(os.path.join(tree, "docs"))
            os.symlink(outside, os.path.join(tree, "docs", "analysis.md"))
            os.symlink(scratch, os.path.join(tree, "away"))
            update_kit.SOURCE = tree
            os.mkdir(os.path.join(scratch, "first"))
            copy = update_kit.tree_to_try(os.path.join(scratch, "first"), {"docs/analysis.md": "written anew\n"})
            self.assertEqual((read(outside), read(os.path.join(copy, "docs", "analysis.md"))),
                             ("as it was\n", "written anew\n"))
            self.assertFalse(os.path.islink(os.path.join(copy, "docs", "analysis.md")))
            os.mkdir(os.path.join(scratch, "second"))
            with self.assertRaisesRegex(update_kit.Failed, r"^away/outside\.md: its folder leads out of the source "):
                update_kit.tree_to_try(os.path.join(scratch, "second"), {"away/outside.md": "written anew\n"})
            self.assertEqual(read(outside), "as it was\n")

    def test_a_dry_run_on_a_stale_kit_writes_nothing_and_reports_what_the_run_does(self):
        with tempfile.TemporaryDirectory() as scratch:
            source = copy_of_the_source(scratch)
            # The texts are those of the first commit. The next moves main,
            # so that HEAD builds another exe than the texts show; and the
            # tree moves it again, not committed.
            git(source, "init", "--quiet")
            git(source, "add", "--all")
            git(source, "commit", "--quiet", "-m", "the texts' exe")
            shown = git(source, "rev-parse", "HEAD").strip()
            harness.change_main(source, "a function before main")
            git(source, "commit", "--quiet", "--all", "-m", "a function before main")
            harness.change_main(source, "another function before main")
            self.assertNotEqual(git(source, "status", "--porcelain"), "")
            update_kit = os.path.join(source, "tools", "update-kit")

            def run(*arguments):
                completed = subprocess.run([sys.executable, update_kit, *arguments], cwd=source,
                                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                           timeout=BUILD_TIMEOUT)
                return completed.returncode, completed.stdout, completed.stderr

            before = tree_bytes(source)
            status, dry, err = run("--dry-run")
            self.assertEqual(status, 1, dry + err)
            self.assertEqual(changed_files(before, tree_bytes(source)), [], "a dry run writes no file")
            self.assertIn(f"\nthe texts show the ornek.exe of {shown}; its values are followed to the one built now\n",
                          dry)

            status, done, err = run("--no-build")
            self.assertEqual((status, err), (0, ""), done)
            lists, counts = to_do(done)
            self.assertEqual(len(counts), 3, done)
            # Where the lists differ, the commands whose results differ
            # say why.
            results = [set(re.findall(r"^\[\d+/\d+\] .*$", printed, re.MULTILINE)) for printed in (dry, done)]
            self.maxDiff = None
            self.assertEqual(to_do(dry), (lists, counts), "results of the dry run, and of the run, that differ:\n"
                             + "\n".join(sorted(results[0] - results[1]) + ["--"] + sorted(results[1] - results[0])))
            # The values written anew are those of the exe built now, which
            # the key sheet is made from.
            program = os.path.join(source, "build", "windows", "ornek.exe")
            key = read(os.path.join(source, "kit", "answer-sheet.key.txt"))
            with open(program, "rb") as file:
                self.assertIn(f"\n1.sha256 = {hashlib.sha256(file.read()).hexdigest()}\n", key)
            gate = re.search(r"^12\.gate_address = (0x[0-9a-f]+)$", key, re.MULTILINE)[1]
            self.assertNotEqual(gate, re.search(r"^12\.gate_address = (0x[0-9a-f]+)$",
                                                before[os.path.join("kit", "answer-sheet.key.txt")].decode(),
                                                re.MULTILINE)[1])
            for name in KEYS:
                with self.subTest(text=name):
                    self.assertIn(f"s/GATE_ADDRESS/{gate}/", read(os.path.join(source, name)))

            # Now the kit is the tree's: a dry run is content, and writes nothing.
            before = tree_bytes(source)
            status, again, err = run("--dry-run", "--no-build")
            self.assertEqual((status, err), (0, ""), again)
            self.assertEqual(changed_files(before, tree_bytes(source)), [], "a dry run writes no file")


def listed(printed, heading):
    """{text: [lines of the list]} of the list that starts with `heading` in
    what update-kit printed."""
    found = {}
    for paragraph in printed.split("\n\n"):
        if paragraph.startswith(heading):
            name = None
            for line in paragraph.splitlines()[1:]:
                if re.fullmatch(r"  \S+:", line):
                    name = line.strip()[:-1]
                    found[name] = []
                elif name:
                    found[name].append(line.strip())
    return found


def fenced_lines(text):
    """The numbers (from 1) of the lines of `text` in its fenced blocks."""
    inside = set()
    for block in check.kitlib.FENCE.finditer(text):
        first = text.count("\n", 0, block.start())
        inside.update(range(first + 1, first + block[0].count("\n") + 2))
    return inside


def answer_of(text, number):
    """The answer whose heading line `number` of `text` stands under."""
    answer = None
    for at, line in enumerate(text.split("\n")[:number], 1):
        heading = re.match(r"#{1,6} (\d+)\. ", line)
        if heading and at not in fenced_lines(text):
            answer = int(heading[1])
    return answer


@unittest.skipUnless(options.code_change and options.program, "no change of code given")
class CodeChange(unittest.TestCase):
    """tools/update-kit in a git checkout of a copy of the source whose
    texts are its commit's, with a change of harness.CHANGES made to the
    tree's src/main.cpp."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.source = source = copy_of_the_source(cls.scratch.name)
        git(source, "init", "--quiet")
        git(source, "add", "--all")
        git(source, "commit", "--quiet", "-m", "the texts' exe")
        harness.change_main(source, options.code_change)
        cls.before = tree_bytes(source)
        print(f"running tools/update-kit with {options.code_change} …", file=sys.stderr, flush=True)
        completed = subprocess.run([sys.executable, os.path.join(source, "tools", "update-kit")], cwd=source,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=BUILD_TIMEOUT)
        cls.status, cls.printed, cls.errors = completed.returncode, completed.stdout, completed.stderr
        cls.after = tree_bytes(source)
        cls.old = fact_reader.plain(fact_reader.gather(options.program))
        cls.new = fact_reader.plain(fact_reader.gather(os.path.join(source, "build", "windows", "ornek.exe")))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def text(self, name, after=True):
        return (self.after if after else self.before)[name].decode("utf-8")

    def prose_listed(self):
        """{text: [(first line, last line, answer, what)]} that update-kit
        listed as prose to read."""
        found = {}
        for name, lines in listed(self.printed, "prose that names what the change of code changed").items():
            for line in lines:
                entry = re.match(r"lines? (\d+)(?:-(\d+))?(?:, answer (\d+))?: (.+?): ", line)
                self.assertTrue(entry, line)
                found.setdefault(name, []).append((int(entry[1]), int(entry[2] or entry[1]),
                                                   entry[3] and int(entry[3]), entry[4]))
        return found

    def test_no_text_shows_what_a_failed_session_printed(self):
        for name in changed_files(self.before, self.after):
            if not name.endswith(".md"):
                continue
            with self.subTest(text=name):
                outputs = ["".join(expected for _, _, expected in check.commands(self.text(name, after)))
                           for after in (False, True)]
                for pattern, _ in kitshared.DEBUGGER_ERRORS:
                    self.assertEqual(len(pattern.findall(outputs[1])), len(pattern.findall(outputs[0])),
                                     pattern.pattern)

    def test_a_gate_turned_unsigned(self):
        if options.code_change != "an unsigned comparison":
            self.skipTest("another change")
        jump_old, jump_new = self.old["main"]["gate"]["jump"], self.new["main"]["gate"]["jump"]
        self.assertNotEqual(jump_old["mnemonic"], jump_new["mnemonic"], "the change should turn the gate's jump")
        self.assertEqual(self.status, 1, self.printed + self.errors)
        # Answer 21's second session stops at the jump, changes the flags
        # so that a signed jump falls through, and is to stop at
        # VirtualAlloc: the unsigned one jumps over it, and the process ends
        # under the debugger's next steps.
        named = [line for line in self.printed.split("\n")
                 if re.match(r"  docs/analysis\.md:\d+: answer 21: \$ winedbg .*: winedbg ", line)]
        self.assertTrue(named, self.printed)
        self.assertIn("      shown as well in docs/analysis.tr.md:", self.printed)
        for name in KEYS:
            with self.subTest(text=name):
                answer = [[shown for shown in check.commands(self.text(name, after)) if shown[0] == "answer 21"]
                          for after in (False, True)]
                self.assertEqual(answer[1], answer[0], "answer 21's outputs are left as they were")
                # Every line of the prose that names the old jump is in a
                # sentence listed.
                text = self.text(name)
                names = [jump_old["mnemonic"], *jump_old["aliases"]]
                mentions = [number for number, line in enumerate(text.split("\n"), 1)
                            if number not in fenced_lines(text)
                            and re.search(r"(?<![\w.])(?:" + "|".join(names) + r")(?![\w])", line, re.IGNORECASE)]
                self.assertTrue(mentions)
                spans = [(first, last) for first, last, _, what in self.prose_listed().get(name, [])
                         if what.startswith(jump_old["mnemonic"])]
                self.assertEqual([number for number in mentions if not any(a <= number <= b for a, b in spans)], [])

    def test_a_verdict_that_flipped(self):
        if options.code_change != "stack cookie bytes before main":
            self.skipTest("another change")
        self.assertEqual((self.old["pesec"]["stack_cookies"], self.new["pesec"]["stack_cookies"]), (False, True),
                         "the change should give pesec its ten bytes")
        self.assertEqual((self.status, self.errors), (0, ""), self.printed)
        sheet = [dict(re.findall(r"^(\d+\.\w+) = (.*)$", self.text("kit/answer-sheet.key.txt", after), re.MULTILINE))
                 for after in (False, True)]
        flipped = [label for label in sheet[0] if sheet[0][label] != sheet[1][label]
                   and {sheet[0][label], sheet[1][label]} == {"yes", "no"}]
        self.assertIn("25.pesec_stack_cookies", flipped)
        prose = self.prose_listed()
        for label in flipped:
            answer, was = int(label.split(".")[0]), sheet[0][label]
            for name in KEYS:
                with self.subTest(label=label, text=name):
                    text = self.text(name)
                    entries = [entry for entry in prose.get(name, []) if entry[3].startswith(label + " ")]
                    self.assertTrue(entries, self.printed)
                    lines = text.split("\n")
                    for first, last, at, _ in entries:
                        self.assertEqual((at, answer_of(text, first)), (answer, answer))
                        said = " ".join(lines[first - 1:last])
                        self.assertRegex(said, rf"(?i)(?<![\w-])(?:{was}|{'hayır' if was == 'no' else 'evet'})(?![\w-])")


if __name__ == "__main__":
    # With a change of code, its run of update-kit alone: the other tests
    # are the plain run's.
    unittest.main(argv=sys.argv[:1] + (["CodeChange"] if options.code_change else []))
