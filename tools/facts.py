#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Every fact the kit states of ornek.exe, read from the built file.

    tools/facts.py ornek.exe
    tools/facts.py [--check] [--sheet KEY] [--gate-script GATE [--template TEMPLATE]] ornek.exe

With the file alone it prints the facts as JSON: the hashes, the header's
fields, the sections and data directories, the imports and their slots, the
stubs, the TLS callbacks, the way from the entry point to main, main's
bounds, its gate, its calls with their slots and arguments, the notice, what
the program does with a given number of entries, what pescan and pesec
report, and "answers": each value of the answer sheet's key as the key
writes it.

--sheet rewrites the value of each line "N.label = value" of the key sheet
(kit/answer-sheet.key.txt) from the facts, in the way the kind that the
line's comment gives ([hex, ...], [names, ...]) is written; the comments,
the labels and their order stay. --gate-script writes the filled gate
script (lab/gate.dbg) from the template beside it (lab/gate-template.dbg),
with the gate's address and the count's register. Each prints a line per
value it changed. With --check nothing is written: the values that differ
are named, and the exit status is 1 if any does.

Nothing is taken from symbols (the file has none) or from the source:
pefile reads the headers, the import table and .pdata, capstone
disassembles, and main is found as the key's answer 10 finds it, the call of
the start-up routine that takes the count __getmainargs stored and whose
result goes to exit. The few values that no file can give, what Wine
returns from a call, which DLLs it loads, the names an analyst gives the
compiler, are in the tables below, each saying where it comes from.
"""

import argparse
import hashlib
import json
import os
import re
import sys
import textwrap

import capstone
import pefile
from capstone import x86

# The sheet's format, kitlib's, which the kit's scripts share.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "kit"))
import kitlib  # noqa: E402
sys.path.pop(0)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


class Unexpected(Exception):
    """The file is not laid out as the analysis expects; the message says where."""


def fail(message):
    raise Unexpected(message)


def h(value):
    return f"0x{value:x}"


# Registers a call may change (the Windows x64 convention) and the names of
# each register's parts, for following a value through the code.
VOLATILE = {"rax", "rcx", "rdx", "r8", "r9", "r10", "r11"}
PARTS = {
    "rax": {"rax", "eax", "ax", "al", "ah"},
    "rbx": {"rbx", "ebx", "bx", "bl", "bh"},
    "rcx": {"rcx", "ecx", "cx", "cl", "ch"},
    "rdx": {"rdx", "edx", "dx", "dl", "dh"},
    "rsi": {"rsi", "esi", "si", "sil"},
    "rdi": {"rdi", "edi", "di", "dil"},
    "rbp": {"rbp", "ebp", "bp", "bpl"},
}
for _n in range(8, 16):
    PARTS[f"r{_n}"] = {f"r{_n}", f"r{_n}d", f"r{_n}w", f"r{_n}b"}
FULL = {part: full for full, parts in PARTS.items() for part in parts}
# The 32-bit half of each, which a write also zero-extends into the whole.
HALF = {full: (f"e{full[1:]}" if full[1:] in ("ax", "bx", "cx", "dx", "si", "di", "bp") else f"{full}d")
        for full in PARTS}
ARGUMENTS = ["rcx", "rdx", "r8", "r9"]

# What a conditional jump's condition says of `cmp a, b` when it is taken,
# and when it is not.
CONDITIONS = {
    "je": ("==", "!="), "jne": ("!=", "=="),
    "jl": ("<", ">="), "jle": ("<=", ">"), "jg": (">", "<="), "jge": (">=", "<"),
    "jb": ("<", ">="), "jbe": ("<=", ">"), "ja": (">", "<="), "jae": (">=", "<"),
}
UNSIGNED = {"jb", "jbe", "ja", "jae"}
# The other mnemonics of each conditional jump, the same instruction
# (Intel's manual lists them): a student may write either.
JUMP_ALIASES = {"je": ["jz"], "jne": ["jnz"], "jl": ["jnge"], "jle": ["jng"], "jg": ["jnle"], "jge": ["jnl"],
                "jb": ["jnae", "jc"], "jbe": ["jna"], "ja": ["jnbe"], "jae": ["jnb", "jnc"]}


# What no file can give. Each value is what the tool or the system named
# really does or prints, as the key shows it and its tests check it.

# Wine's answer to each call that main makes, as the relay trace of the
# key's answer 18 shows it (retval=...) and the calls-wine test checks: the
# page is granted, its release succeeds, and process 0 is refused (Windows
# never grants a handle to it).
CALL_RESULTS = {"VirtualAlloc": 0x10A0000, "VirtualFree": 1, "OpenProcess": 0, "CloseHandle": 1}
# The DLL whose calls the relay trace keeps (the lab's set-up's
# RelayInclude, and the key's grep for KERNEL32.).
TRACED_DLL = "KERNEL32.dll"
# The PE modules Wine's debugger lists in the process that the import table
# does not name (key, answer 3: winedbg's `info share`; the guide test runs it).
OTHER_LOADED_DLLS = ["kernelbase.dll", "ntdll.dll"]
# The classic remote-injection chain and the allocate-and-protect pair
# (key, answer 5): the sheet asks which of them the file imports.
REMOTE_CHAIN = ["OpenProcess", "VirtualAllocEx", "WriteProcessMemory", "CreateRemoteThread"]
ALLOCATE_PROTECT = ["VirtualAlloc", "VirtualProtect"]
# The names a student may give the compiler that the file's notes name
# ("GCC: (GNU) ..."), the toolchain that the key's answer 8 describes.
COMPILER_NAMES = {"GCC": ["GCC", "GNU GCC", "g++", "MinGW GCC", "mingw-w64 GCC", "x86_64-w64-mingw32-gcc",
                          "x86_64-w64-mingw32-g++"]}
# The words for a subsystem, in English and in Turkish, besides its names
# in pefile's table.
SUBSYSTEM_WORDS = {"WINDOWS_CUI": ["console", "konsol"], "WINDOWS_GUI": ["GUI", "grafik"]}
# The constant that question 13 asks about, the other use of 0x3e8 (1000)
# in the code than the gate's.
OTHER_CONSTANT = 0x3E8
# The letters of the notice whose bytes question 7 asks for, by label.
LETTERS = {"O_umlaut": "Ö", "g_breve": "ğ", "c_cedilla": "ç", "dotless_i": "ı"}
# And those whose file offset it asks for (the first of each; Ö's is the
# notice's own).
PLACED_LETTERS = ["g_breve", "c_cedilla", "dotless_i"]
# Question 19 runs `wine cmd /c ornek.exe one two`: three entries, whose
# array of pointers, with the NULL after them, is the first malloc.
TRACE_ENTRIES = 3
# Functions that read the text of the entry they are given, of those the
# start-up calls once per entry (question 19).
READ_TEXT = {"strlen", "memcpy"}
# The kit's rule, from which the key takes its name; yara-rule and
# release-archive check that it matches ornek.exe, and it looks at no byte
# of the code, so it matches the copy whose jump is patched (question 28).
# A rule of the student's on the file's SHA-256 matches no other file.
RULE = os.path.join(SOURCE, "rules", "ornek.yar")
RULE_MATCHES = True
RULE_MATCHES_PATCH = True
OWN_RULE_MATCHES_PATCH = False
# Every file of the kit checks against SHA256SUMS (release-archive runs
# sha256sum -c on each edition).
ALL_FILES_MATCH = True
# pesec's test for stack cookies: these ten bytes, in this order, anywhere
# in the file with anything between them (key, answer 25; the guide test
# runs pesec on a copy with them appended).
STACK_COOKIE_BYTES = bytes.fromhex("55 8b ec 83 33 c5 33 cd e8 c3")
# pescan marks a section count above this one "high" (key, answer 25).
PESCAN_HIGH_SECTIONS = 8
# What a text-mode write of standard output does to each line feed, in
# Windows' C runtime (key, answer 17): CR LF.
TEXT_MODE_LINE_END = b"\r\n"


class Image:
    """ornek.exe as pefile reads it, with capstone to disassemble it."""

    def __init__(self, path=None, data=None):
        if data is None:
            with open(path, "rb") as file:
                data = file.read()
        self.data = data
        self.pe = pefile.PE(data=self.data)
        self.base = self.pe.OPTIONAL_HEADER.ImageBase
        self.entry = self.base + self.pe.OPTIONAL_HEADER.AddressOfEntryPoint
        self.sections = []
        for section in self.pe.sections:
            name = section.Name.rstrip(b"\0").decode("ascii")
            self.sections.append((name, self.base + section.VirtualAddress, section.Misc_VirtualSize,
                                  section.PointerToRawData, section.SizeOfRawData))
        self.slots = {}
        for dll in getattr(self.pe, "DIRECTORY_ENTRY_IMPORT", []):
            for imported in dll.imports:
                name = imported.name.decode("ascii") if imported.name else f"#{imported.ordinal}"
                self.slots[imported.address] = (dll.dll.decode("ascii"), name)
        self.functions = sorted((self.base + f.struct.BeginAddress, self.base + f.struct.EndAddress)
                                for f in getattr(self.pe, "DIRECTORY_ENTRY_EXCEPTION", []))
        self.cs = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64)
        self.cs.detail = True

    def directory(self, name):
        entry = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[name]]
        return (self.base + entry.VirtualAddress, entry.Size) if entry.Size else None

    def section_of(self, va):
        for name, start, size, _, _ in self.sections:
            if start <= va < start + size:
                return name
        return None

    def offset_of(self, va):
        """The file offset of the byte at va."""
        return self.pe.get_offset_from_rva(va - self.base)

    def function_at(self, va):
        for begin, end in self.functions:
            if begin <= va < end:
                return begin, end
        fail(f"no function of .pdata holds {h(va)}")

    def code(self, begin, end):
        data = self.pe.get_data(begin - self.base, end - begin)
        instructions = list(self.cs.disasm(data, begin))
        if not instructions or instructions[-1].address + instructions[-1].size != end:
            fail(f"{h(begin)}..{h(end)} does not disassemble to its end")
        return instructions

    def qword(self, va):
        return int.from_bytes(self.pe.get_data(va - self.base, 8), "little")

    @staticmethod
    def rip_target(insn, operand):
        if operand.type == x86.X86_OP_MEM and operand.mem.base == x86.X86_REG_RIP and operand.mem.index == 0:
            return insn.address + insn.size + operand.mem.disp
        return None

    def stub_slot(self, va):
        """The import slot that the stub at va jumps through, or None."""
        insn = next(self.cs.disasm(self.pe.get_data(va - self.base, 16), va), None)
        if insn is None or insn.id != x86.X86_INS_JMP or len(insn.operands) != 1:
            return None
        slot = self.rip_target(insn, insn.operands[0])
        return slot if slot in self.slots else None

    def callee(self, insn):
        """What a call reaches: ("import", slot, stub or None) or ("code", address) or (None, None, None)."""
        operand = insn.operands[0]
        if operand.type == x86.X86_OP_IMM:
            slot = self.stub_slot(operand.imm)
            return ("import", slot, operand.imm) if slot else ("code", operand.imm, None)
        slot = self.rip_target(insn, operand)
        if slot in self.slots:
            return ("import", slot, None)
        return (None, None, None)

    def slot_named(self, name):
        found = [slot for slot, (_, imported) in self.slots.items() if imported == name]
        if len(found) != 1:
            fail(f"the import table names {name} {len(found)} times")
        return found[0]


def is_call(insn):
    return insn.id == x86.X86_INS_CALL


def is_jump(insn):
    return insn.group(capstone.CS_GRP_JUMP)


def writes(insn):
    return {insn.reg_name(r) for r in insn.regs_access()[1]}


def loaded_from(insn, image):
    """For `mov reg, [rip+d]` or `lea reg, [rip+d]`: (reg, address)."""
    if insn.id not in (x86.X86_INS_MOV, x86.X86_INS_LEA) or len(insn.operands) != 2:
        return None
    target, source = insn.operands
    address = image.rip_target(insn, source)
    if target.type != x86.X86_OP_REG or address is None:
        return None
    return insn.reg_name(target.reg), address


# The way to main.

def find_path(image):
    """Follows the start-up code from the entry point to main and exit."""
    path = {"entry": image.entry}
    entry_function = image.code(*image.function_at(image.entry))
    startup = None
    for insn in entry_function:
        if is_call(insn):
            kind, target, _ = image.callee(insn)
            if kind == "code":
                startup, path["entry_call"] = target, insn.address
                break
    if startup is None:
        fail("the entry point calls no function of the file")
    path["startup"] = image.function_at(startup)
    if path["startup"][0] != startup:
        fail(f"the start-up routine {h(startup)} does not begin a function of .pdata")
    startup_code = image.code(*path["startup"])

    # The call to __getmainargs, wherever it is, and the three addresses it
    # is given: where it stores the count, the entries and the environment.
    getmainargs = image.slot_named("__getmainargs")
    calls = []
    for begin, end in image.functions:
        code = image.code(begin, end)
        for i, insn in enumerate(code):
            if is_call(insn):
                kind, slot, stub = image.callee(insn)
                if kind == "import" and slot == getmainargs:
                    calls.append((begin, end, code[:i], insn, stub))
    if len(calls) != 1:
        fail(f"__getmainargs is called {len(calls)} times")
    begin, end, before, insn, stub = calls[0]
    arguments = {}
    for earlier in before:
        loaded = loaded_from(earlier, image)
        if loaded and earlier.id == x86.X86_INS_LEA:
            arguments[FULL.get(loaded[0], loaded[0])] = loaded[1]
    if not {"rcx", "rdx", "r8"} <= arguments.keys():
        fail("the call to __getmainargs is not given three addresses")
    path["initialiser"] = (begin, end)
    path["getmainargs"] = (insn.address, stub, getmainargs)
    path["arguments"] = (arguments["rcx"], arguments["rdx"], arguments["r8"])

    # The initialiser is not called by name: _initterm runs it from a table
    # of function pointers. Which call of _initterm runs the table that
    # holds it?
    path["initterm"] = find_initterm(image, startup_code, begin)

    # main: the call that takes the count that __getmainargs stored, in ecx,
    # and whose result, eax, the start-up routine hands to exit.
    exit_slot = image.slot_named("exit")
    candidates = []
    loads = {}
    for i, insn in enumerate(startup_code):
        loaded = loaded_from(insn, image)
        if loaded and insn.id == x86.X86_INS_MOV:
            loads[FULL.get(loaded[0], loaded[0])] = loaded[1]
        if is_call(insn):
            kind, target, _ = image.callee(insn)
            if kind == "code" and loads.get("rcx") == path["arguments"][0]:
                exit_call = result_to_exit(image, startup_code, i + 1, exit_slot)
                if exit_call:
                    candidates.append((insn.address, target, exit_call))
            loads = {}
    if len(candidates) != 1:
        fail(f"{len(candidates)} calls of the start-up routine take the count and give exit their result")
    path["main_call"], main, (path["exit_move"], path["exit_call"], exit_stub) = candidates[0]
    path["main"] = image.function_at(main)
    if path["main"][0] != main:
        fail(f"main {h(main)} does not begin a function of .pdata")
    path["exit"] = (exit_stub, exit_slot)
    return path


def find_initterm(image, code, initialiser):
    initterm = image.slot_named("_initterm")
    at = {insn.address: i for i, insn in enumerate(code)}
    pointers = []
    for name, start, size, offset, raw in image.sections:
        data = image.pe.get_data(start - image.base, min(size, raw))
        for position in range(0, len(data) - 7, 8):
            if int.from_bytes(data[position:position + 8], "little") == initialiser:
                pointers.append(start + position)
    for insn in code:
        if not is_call(insn):
            continue
        kind, slot, stub = image.callee(insn)
        if kind != "import" or slot != initterm:
            continue
        bounds = {}
        for earlier in reversed(code[:at[insn.address]]):
            if is_call(earlier) or is_jump(earlier) and earlier is not insn:
                break
            loaded = loaded_from(earlier, image)
            if loaded:
                register = FULL.get(loaded[0], loaded[0])
                if register in ("rcx", "rdx") and register not in bounds:
                    # A mov reads the table's address from a pointer in
                    # the file, a lea takes it as it is.
                    address = loaded[1]
                    bounds[register] = image.qword(address) if earlier.id == x86.X86_INS_MOV else address
        if {"rcx", "rdx"} <= bounds.keys():
            for pointer in pointers:
                if bounds["rcx"] <= pointer < bounds["rdx"]:
                    return insn.address, stub, slot, bounds["rcx"], bounds["rdx"], pointer
    fail(f"no call of _initterm runs the table that holds {h(initialiser)}")


def result_to_exit(image, code, start, exit_slot):
    """Follows eax from code[start] on: (the move, the call, the stub) when it reaches exit's first argument."""
    at = {insn.address: i for i, insn in enumerate(code)}
    seen = set()
    work = [start]
    while work:
        i = work.pop()
        while i < len(code) and i not in seen:
            seen.add(i)
            insn = code[i]
            if (insn.id == x86.X86_INS_MOV and insn.op_str == "ecx, eax" and i + 1 < len(code)
                    and is_call(code[i + 1])):
                kind, slot, stub = image.callee(code[i + 1])
                if kind == "import" and slot == exit_slot:
                    return insn.address, code[i + 1].address, stub
            if is_call(insn) or insn.id == x86.X86_INS_RET or writes(insn) & PARTS["rax"]:
                break
            if is_jump(insn):
                target = insn.operands[0].imm if insn.operands[0].type == x86.X86_OP_IMM else None
                if target in at:
                    work.append(at[target])
                if insn.id == x86.X86_INS_JMP:
                    break
            i += 1
    return None


# main's basic blocks.

def blocks_of(image, begin, end):
    code = image.code(begin, end)
    leaders = {begin}
    for i, insn in enumerate(code):
        if is_jump(insn) or insn.id == x86.X86_INS_RET:
            if is_jump(insn) and insn.operands[0].type == x86.X86_OP_IMM:
                target = insn.operands[0].imm
                if not begin <= target < end:
                    fail(f"the jump at {h(insn.address)} leaves main")
                leaders.add(target)
            if i + 1 < len(code):
                leaders.add(code[i + 1].address)
    blocks = []
    for insn in code:
        if insn.address in leaders:
            blocks.append([])
        blocks[-1].append(insn)
    return blocks


def find_gate(blocks):
    """The first conditional jump on a comparison of the entry count, which arrives in ecx."""
    holding = {"rcx"}
    flags = None
    for block in blocks:
        for insn in block:
            if insn.id == x86.X86_INS_CMP and insn.operands[0].type == x86.X86_OP_REG \
                    and insn.operands[1].type == x86.X86_OP_IMM:
                register = FULL.get(insn.reg_name(insn.operands[0].reg))
                flags = insn if register in holding else None
            elif is_jump(insn) and insn.id != x86.X86_INS_JMP and insn.mnemonic in CONDITIONS:
                if flags is not None:
                    return flags, insn
            elif insn.id == x86.X86_INS_MOV and insn.operands[1].type == x86.X86_OP_REG:
                target = FULL.get(insn.reg_name(insn.operands[0].reg))
                source = FULL.get(insn.reg_name(insn.operands[1].reg))
                if source in holding:
                    holding.add(target)
                else:
                    holding.discard(target)
            elif is_call(insn):
                holding -= VOLATILE
            else:
                holding -= {FULL.get(r, r) for r in writes(insn)}
    fail("main compares its entry count with no constant")


# The facts beyond the way to main.

def register_writes(insn):
    """The whole registers an instruction writes, as FULL names them (flags and rsp aside)."""
    return {FULL[r] for r in writes(insn) if r in FULL}


def constant_written(insn):
    """(register, value) for `mov reg, imm` and `xor reg, reg` of a whole
    register or its 32-bit half (which clears the upper half), else None."""
    if len(insn.operands) != 2 or insn.operands[0].type != x86.X86_OP_REG:
        return None
    name = insn.reg_name(insn.operands[0].reg)
    full = FULL.get(name)
    if full is None or name not in (full, HALF[full]):
        return None
    source = insn.operands[1]
    if insn.id == x86.X86_INS_MOV and source.type == x86.X86_OP_IMM:
        return full, source.imm & (0xFFFFFFFF if name != full else 0xFFFFFFFFFFFFFFFF)
    if insn.id == x86.X86_INS_XOR and source.type == x86.X86_OP_REG and source.reg == insn.operands[0].reg:
        return full, 0
    return None


def calls_of(image, code, leaders):
    """Each call in `code` with what it reaches and the argument registers
    set before it: {register: constant} by mov or xor, {register: address}
    by a lea of a rip-relative address. What is known is forgotten at each
    call (for the registers a call may change) and at each jump's target."""
    known = {}
    calls = []
    for insn in code:
        if insn.address in leaders:
            known = {}
        if is_call(insn):
            kind, target, stub = image.callee(insn)
            call = {"address": insn.address, "return_address": insn.address + insn.size,
                    "instruction": f"{insn.mnemonic} {insn.op_str}",
                    "arguments": {r: v for r, (what, v) in known.items() if what == "constant" and r in ARGUMENTS},
                    "addresses": {r: v for r, (what, v) in known.items() if what == "address" and r in ARGUMENTS}}
            if kind == "import":
                dll, name = image.slots[target]
                call.update(kind="import", function=name, dll=dll, slot=target, stub=stub)
            elif kind == "code":
                call.update(kind="code", target=target)
            else:
                call.update(kind="register")
            calls.append(call)
            known = {r: v for r, v in known.items() if r not in VOLATILE}
            continue
        constant = constant_written(insn)
        loaded = loaded_from(insn, image)
        for register in register_writes(insn):
            known.pop(register, None)
        if constant:
            known[constant[0]] = ("constant", constant[1])
        elif loaded and insn.id == x86.X86_INS_LEA and FULL.get(loaded[0]) == loaded[0]:
            known[loaded[0]] = ("address", loaded[1])
    return calls


def jump_targets(code):
    return {insn.operands[0].imm for insn in code
            if is_jump(insn) and insn.operands and insn.operands[0].type == x86.X86_OP_IMM}


def condition_holds(mnemonic, left, right, bits):
    """Whether `mnemonic` jumps after `cmp left, right` of `bits`-bit values."""
    mask = (1 << bits) - 1
    left, right = left & mask, right & mask
    if mnemonic not in UNSIGNED:
        sign = 1 << (bits - 1)
        left, right = (left ^ sign) - sign, (right ^ sign) - sign
    return {"==": left == right, "!=": left != right, "<": left < right, "<=": left <= right,
            ">": left > right, ">=": left >= right}[CONDITIONS[mnemonic][0]]


def run_main(image, code, entries, nops=()):
    """Follows main as it runs with `entries` entries: the count arrives in
    ecx; each import called returns what Wine returns (CALL_RESULTS); the
    instructions at the addresses `nops` do nothing, as when they are
    patched away. Gives the imports called, in order, and eax at the ret."""
    at = {insn.address: i for i, insn in enumerate(code)}
    values = {"rcx": entries}
    flags = None
    called = []
    i = 0
    for _ in range(10000):
        insn = code[i]
        i += 1
        if insn.address in nops:
            continue
        if insn.id == x86.X86_INS_RET:
            return called, values.get("rax")
        operands = insn.operands
        if is_call(insn):
            kind, target, _ = image.callee(insn)
            values = {r: v for r, v in values.items() if r not in VOLATILE}
            if kind == "import":
                name = image.slots[target][1]
                called.append(name)
                if name in CALL_RESULTS:
                    values["rax"] = CALL_RESULTS[name]
            continue
        if insn.id in (x86.X86_INS_CMP, x86.X86_INS_TEST) and operands[0].type == x86.X86_OP_REG:
            left = values.get(FULL.get(insn.reg_name(operands[0].reg)))
            if operands[1].type == x86.X86_OP_IMM:
                right = operands[1].imm
            elif operands[1].type == x86.X86_OP_REG:
                right = values.get(FULL.get(insn.reg_name(operands[1].reg)))
            else:
                right = None
            if insn.id == x86.X86_INS_TEST:
                # test r, r sets the flags as cmp r, 0 does.
                right = 0 if operands[1].type == x86.X86_OP_REG and operands[1].reg == operands[0].reg else None
            flags = None if left is None or right is None else (left, right, operands[0].size * 8)
            continue
        if is_jump(insn):
            target = operands[0].imm if operands[0].type == x86.X86_OP_IMM else None
            if target not in at:
                fail(f"the jump at {h(insn.address)} leaves main")
            if insn.id == x86.X86_INS_JMP:
                i = at[target]
                continue
            if insn.mnemonic not in CONDITIONS or flags is None:
                fail(f"main's jump at {h(insn.address)} tests flags the analysis does not know")
            if condition_holds(insn.mnemonic, *flags[:2], flags[2]):
                i = at[target]
            continue
        constant = constant_written(insn)
        copied = None
        if insn.id == x86.X86_INS_MOV and len(operands) == 2 and operands[1].type == x86.X86_OP_REG \
                and operands[0].type == x86.X86_OP_REG:
            copied = (FULL.get(insn.reg_name(operands[0].reg)), FULL.get(insn.reg_name(operands[1].reg)))
        for register in register_writes(insn):
            values.pop(register, None)
        if constant:
            values[constant[0]] = constant[1]
        elif copied and copied[1] in values and None not in copied:
            width = operands[0].size * 8
            values[copied[0]] = values[copied[1]] & ((1 << width) - 1)
    fail("main does not come to its ret")


def tls_callbacks(image):
    directory = getattr(image.pe, "DIRECTORY_ENTRY_TLS", None)
    if directory is None:
        return None
    listed = directory.struct.AddressOfCallBacks
    callbacks = []
    at = listed
    while (callback := image.qword(at)) != 0:
        callbacks.append(callback)
        at += 8
    return {"directory": image.base + image.pe.OPTIONAL_HEADER.DATA_DIRECTORY[
                pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"]].VirtualAddress,
            "callback_list": listed, "list_file_offset": image.offset_of(listed),
            "list_end": at, "callbacks": callbacks}


def stubs(image):
    """Every `jmp QWORD PTR [rip+…]` through an import slot in the sections
    of code, read as objdump reads them, from the start of each, outside the
    functions of .pdata (where such a jump ends a function instead)."""
    found = []
    image.cs.skipdata = True
    try:
        for section in image.pe.sections:
            if not section.Characteristics & 0x20000000:  # IMAGE_SCN_MEM_EXECUTE
                continue
            start = image.base + section.VirtualAddress
            data = section.get_data()[:section.Misc_VirtualSize]
            for insn in image.cs.disasm(data, start):
                if insn.id == x86.X86_INS_JMP and len(insn.operands) == 1:
                    slot = image.rip_target(insn, insn.operands[0])
                    if slot in image.slots and not any(b <= insn.address < e for b, e in image.functions):
                        dll, name = image.slots[slot]
                        found.append({"address": insn.address, "function": name, "dll": dll, "slot": slot})
    finally:
        image.cs.skipdata = False
    return found


def lenient_code(image, begin, end):
    data = image.pe.get_data(begin - image.base, end - begin)
    return list(image.cs.disasm(data, begin))


def uses_of(image, value):
    """The instructions of every function of .pdata with `value` as an immediate operand."""
    found = []
    for begin, end in image.functions:
        code = lenient_code(image, begin, end)
        for n, insn in enumerate(code):
            if any(operand.type == x86.X86_OP_IMM and operand.imm == value for operand in insn.operands):
                found.append((begin, end, code, n))
    return found


def slot_of_register(image, code, n, register):
    """The import slot that `register` was last loaded from before code[n]."""
    for insn in reversed(code[:n]):
        loaded = loaded_from(insn, image)
        if insn.id == x86.X86_INS_MOV and loaded and FULL.get(loaded[0]) == register:
            return loaded[1] if loaded[1] in image.slots else None
        if register in register_writes(insn):
            return None
    return None


def per_entry_calls(image, code):
    """The imports called in the start-up routine's one loop that calls
    imports through their stubs: the loop over the entries."""
    loops = []
    for insn in code:
        if is_jump(insn) and insn.id != x86.X86_INS_JMP and insn.operands[0].type == x86.X86_OP_IMM \
                and insn.operands[0].imm < insn.address:
            start = insn.operands[0].imm
            body = [i for i in code if start <= i.address <= insn.address]
            # A loop of its own, which nothing in it leaves but its end:
            # not a jump back from code placed out of line.
            if any(i.id == x86.X86_INS_RET or is_jump(i) and i is not insn and not (
                    i.operands[0].type == x86.X86_OP_IMM and start <= i.operands[0].imm <= insn.address)
                   for i in body):
                continue
            called = []
            for call in (i for i in body if is_call(i)):
                kind, slot, stub = image.callee(call)
                if kind == "import" and stub:
                    called.append({"address": call.address, "function": image.slots[slot][1],
                                   "stub": stub, "slot": slot})
            if called:
                loops.append({"jump": insn.address, "start": start, "calls": called})
    if len(loops) != 1:
        fail(f"the start-up routine has {len(loops)} loops that call imports through stubs")
    return loops[0]


def compiler_notes(data):
    notes = sorted(set(m.decode("ascii", "replace") for m in re.findall(rb"GCC: \([^)\0]*\) [^\0]+", data)))
    majors = sorted({int(m) for m in re.findall(r"^GCC: \([^)]*\) (\d+)", "\n".join(notes), re.MULTILINE)})
    return {"notes": notes, "name": "GCC" if notes else None,
            "major_version": majors[0] if len(majors) == 1 else None}


def is_subsequence(needle, data):
    at = 0
    for byte in needle:
        at = data.find(bytes([byte]), at)
        if at < 0:
            return False
        at += 1
    return True


def gather(path=None, data=None):
    """The facts of the file at `path` (or of `data`), as a dict of plain values."""
    image = Image(path, data)
    pe = image.pe
    base = image.base
    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    subsystem = pefile.SUBSYSTEM_TYPE.get(optional.Subsystem)
    facts = {
        "file": {"size": len(image.data), "sha256": hashlib.sha256(image.data).hexdigest(),
                 "imphash": pe.get_imphash()},
        "header": {
            "machine": header.Machine, "machine_name": pefile.MACHINE_TYPE.get(header.Machine),
            "format": {0x10B: "PE32", 0x20B: "PE32+"}.get(optional.Magic), "magic": optional.Magic,
            "section_count": header.NumberOfSections, "time_stamp": header.TimeDateStamp,
            "image_base": base, "entry_point_rva": optional.AddressOfEntryPoint, "entry_point": image.entry,
            "entry_point_file_offset": image.offset_of(image.entry),
            "size_of_image": optional.SizeOfImage, "size_of_headers": optional.SizeOfHeaders,
            "subsystem": optional.Subsystem, "subsystem_name": subsystem,
            "dll_characteristics": optional.DllCharacteristics,
            "dll_characteristics_names": [name for name, value in pefile.dll_characteristics
                                          if optional.DllCharacteristics & value],
            "dll_characteristics_file_offset": optional.get_field_absolute_offset("DllCharacteristics"),
            "checksum": optional.CheckSum,
            "linker_version": [optional.MajorLinkerVersion, optional.MinorLinkerVersion],
            "pe_header_offset": pe.DOS_HEADER.e_lfanew,
        },
        "sections": [{"name": name, "address": start, "size": size, "file_offset": offset, "file_size": raw}
                     for name, start, size, offset, raw in image.sections],
        "directories": {},
        "imports": [],
    }
    for name, number in sorted(((n, v) for n, v in pefile.DIRECTORY_ENTRY.items() if isinstance(n, str)),
                               key=lambda item: item[1]):
        if number < len(optional.DATA_DIRECTORY) and optional.DATA_DIRECTORY[number].Size:
            entry = optional.DATA_DIRECTORY[number]
            facts["directories"][name] = {"number": number, "rva": entry.VirtualAddress,
                                          "address": base + entry.VirtualAddress, "size": entry.Size}
    for dll in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        facts["imports"].append({
            "dll": dll.dll.decode("ascii"), "first_thunk": base + dll.struct.FirstThunk,
            "functions": [{"name": imported.name.decode("ascii") if imported.name else None,
                           "hint": imported.hint, "slot": imported.address} for imported in dll.imports]})
    facts["stubs"] = stubs(image)
    facts["tls"] = tls_callbacks(image)
    facts["compiler"] = compiler_notes(image.data)

    # The way to main, as the key's answers 9 and 10 follow it.
    path = find_path(image)
    count, entries, environment = path["arguments"]
    initterm_call, initterm_stub, initterm_slot, table_start, table_end, pointer = path["initterm"]
    startup_code = image.code(*path["startup"])
    facts["startup"] = {
        "entry_call": path["entry_call"], "routine": path["startup"][0], "routine_end": path["startup"][1],
        "initialiser": path["initialiser"][0], "initialiser_end": path["initialiser"][1],
        "getmainargs": {"call": path["getmainargs"][0], "stub": path["getmainargs"][1],
                        "slot": path["getmainargs"][2], "count": count, "entries": entries,
                        "environment": environment},
        "initterm": {"call": initterm_call, "stub": initterm_stub, "slot": initterm_slot,
                     "table_start": table_start, "table_end": table_end, "initialiser_listed_at": pointer},
        "main_call": path["main_call"],
        "exit": {"move": path["exit_move"], "call": path["exit_call"], "stub": path["exit"][0],
                 "slot": path["exit"][1]},
        "per_entry": per_entry_calls(image, startup_code),
    }

    # main, its gate and its calls (answers 12 to 16).
    begin, end = path["main"]
    blocks = blocks_of(image, begin, end)
    code = [insn for block in blocks for insn in block]
    flags, gate = find_gate(blocks)
    register = flags.reg_name(flags.operands[0].reg)
    limit = flags.operands[1].imm
    jump_offset = image.offset_of(gate.address)
    calls = calls_of(image, code, jump_targets(code))
    shadow = next((insn for insn in code if insn.id == x86.X86_INS_SUB and insn.op_str.startswith("rsp, ")
                   and insn.operands[1].type == x86.X86_OP_IMM), None)
    facts["main"] = {
        "start": begin, "end": end, "size": end - begin,
        "blocks": [block[0].address for block in blocks],
        "shadow_space": {"address": shadow.address, "size": shadow.operands[1].imm} if shadow else None,
        "gate": {"address": flags.address, "instruction": f"{flags.mnemonic} {flags.op_str}",
                 "register": register, "register64": FULL[register], "limit": limit,
                 "file_offset": image.offset_of(flags.address),
                 "jump": {"address": gate.address, "mnemonic": gate.mnemonic,
                          "aliases": JUMP_ALIASES.get(gate.mnemonic, []),
                          "signed": gate.mnemonic not in UNSIGNED, "target": gate.operands[0].imm,
                          "size": gate.size, "file_offset": jump_offset,
                          "bytes": image.data[jump_offset:jump_offset + gate.size].hex(" ")}},
        "calls": calls,
    }

    # The notice: what main hands printf.
    printing = [call for call in calls if call.get("function") == "printf" and "rcx" in call["addresses"]]
    if len(printing) != 1:
        fail(f"main calls printf with an address {len(printing)} times")
    notice_address = printing[0]["addresses"]["rcx"]
    offset = image.offset_of(notice_address)
    notice = image.data[offset:image.data.index(b"\0", offset)]
    text = notice.decode("utf-8")
    facts["notice"] = {"address": notice_address, "file_offset": offset, "section": image.section_of(notice_address),
                       "text": text, "bytes": notice.hex(" "), "length": len(notice),
                       "letters": {letter: letter.encode("utf-8").hex(" ") for letter in dict.fromkeys(text)
                                   if len(letter.encode("utf-8")) > 1},
                       "letter_offsets": {letter: offset + notice.index(letter.encode("utf-8"))
                                          for letter in dict.fromkeys(text) if len(letter.encode("utf-8")) > 1},
                       "written_in_text_mode": len(notice.replace(b"\n", TEXT_MODE_LINE_END))}

    # The other use of 0x3e8 than the gate's (answer 13).
    others = [use for use in uses_of(image, OTHER_CONSTANT) if use[2][use[3]].address != flags.address]
    facts["other_3e8"] = None
    if len(others) == 1:
        function_begin, _, other_code, n = others[0]
        insn = other_code[n]
        call = next((c for c in other_code[n + 1:] if is_call(c)), None)
        slot = None
        if call is not None:
            kind, target, _ = image.callee(call)
            if kind == "import":
                slot = target
            elif call.operands[0].type == x86.X86_OP_REG:
                slot = slot_of_register(image, other_code, other_code.index(call),
                                        FULL.get(call.reg_name(call.operands[0].reg)))
        facts["other_3e8"] = {
            "address": insn.address, "instruction": f"{insn.mnemonic} {insn.op_str}", "function": function_begin,
            "call": call.address if call else None, "call_instruction": f"{call.mnemonic} {call.op_str}" if call else None,
            "slot": slot, "called": image.slots[slot][1] if slot else None}

    # What a run does, as the relay trace shows it (answers 18, 22, 27, 28).
    traced = {call["function"] for call in calls if call.get("dll") == TRACED_DLL}

    def run(count, nops=()):
        called, eax = run_main(image, code, count, nops)
        return [name for name in called if name in traced], eax

    runs = {str(n): run(n)[0] for n in (1, 1000, 1001)}
    branch = next((n for n in range(1, 100001) if run(n)[0]), None)
    patched = bytearray(image.data)
    patched[jump_offset:jump_offset + gate.size] = b"\x90" * gate.size
    facts["behaviour"] = {
        "calls_with_entries": runs, "exit_status": run(1)[1], "entries_for_branch": branch,
        "calls_with_1_entry_patched": run(1, {gate.address})[0],
        "pipe_bytes": facts["notice"]["written_in_text_mode"],
        "patched_sha256": hashlib.sha256(patched).hexdigest(),
        "patched_imphash": pefile.PE(data=bytes(patched)).get_imphash(),
        "call_results": {name: CALL_RESULTS[name] for name in CALL_RESULTS if name in traced},
    }

    # What pescan and pesec print of it, by their rules (answer 25).
    tls = facts["tls"]
    first = image.pe.get_dword_from_offset(tls["list_file_offset"]) if tls else 0
    facts["pescan"] = {"tls_functions": 1 if first else 0, "tls_address": first,
                       "section_count": header.NumberOfSections,
                       "sections_high": header.NumberOfSections > PESCAN_HIGH_SECTIONS,
                       "image_base": base, "entry_point_rva": optional.AddressOfEntryPoint,
                       "entry_point_raw": image.offset_of(image.entry)}
    characteristics = optional.DllCharacteristics
    facts["pesec"] = {"aslr": bool(characteristics & 0x40), "dep_nx": bool(characteristics & 0x100),
                      "seh": not characteristics & 0x400,
                      "stack_cookies": is_subsequence(STACK_COOKIE_BYTES, image.data)}
    return facts


# The answer sheet's values, from the facts.

class Either(tuple):
    """Values any one of which is right: the key writes them separated by "|"."""


def written(number):
    """A number as the key writes a hex value: below 10 as it is, else with 0x."""
    return str(number) if number < 10 else h(number)


def import_names(facts):
    return [f["name"] for dll in facts["imports"] for f in dll["functions"]]


def rule_name():
    with open(RULE, encoding="utf-8") as file:
        names = re.findall(r"^rule\s+(\w+)", file.read(), re.MULTILINE)
    if len(names) != 1:
        fail(f"{RULE} should hold one rule, not {len(names)}")
    return names[0]


def call_named(facts, name):
    found = [call for call in facts["main"]["calls"] if call.get("function") == name]
    if len(found) != 1:
        fail(f"main calls {name} {len(found)} times")
    return found[0]


def arguments(facts, name, registers):
    call = call_named(facts, name)
    missing = [register for register in registers if register not in call["arguments"]]
    if missing:
        fail(f"{name}'s {', '.join(missing)} is set to no constant before the call")
    return [call["arguments"][register] for register in registers]


def subsystem_names(facts):
    full = facts["header"]["subsystem_name"]
    short = full.replace("IMAGE_SUBSYSTEM_", "")
    words = SUBSYSTEM_WORDS.get(short, [])
    number = facts["header"]["subsystem"]
    names = [*words[:1], short.split("_")[-1], short, full, str(number), h(number), *words[1:]]
    return Either(dict.fromkeys(names))


def answers(facts):
    """{label: value} for every line of the key sheet, each value an int, a
    list of ints, bytes, a str, a list of str, a bool, or an Either of those;
    None where the file does not give it (another build's layout)."""
    main, gate, startup = facts["main"], facts["main"]["gate"], facts["startup"]
    jump, behaviour, other = gate["jump"], facts["behaviour"], facts["other_3e8"]
    imports = import_names(facts)
    own = [call["function"] for call in main["calls"] if call["kind"] == "import"]
    gated = [call for call in main["calls"] if call.get("dll") == TRACED_DLL]
    printf = call_named(facts, "printf")
    virtualalloc = call_named(facts, "VirtualAlloc")
    values = {
        "1.sha256": facts["file"]["sha256"],
        "1.all_files_match": ALL_FILES_MATCH,
        "2.machine": facts["header"]["machine"],
        "2.format": facts["header"]["format"],
        "2.subsystem": subsystem_names(facts),
        "2.time_stamp": facts["header"]["time_stamp"],
        "3.import_dlls": [dll["dll"] for dll in facts["imports"]],
        "3.other_loaded_dlls": OTHER_LOADED_DLLS,
        "4.own_imports": own,
        "5.remote_chain_imports": [name for name in REMOTE_CHAIN if name in imports],
        "5.allocate_protect_pair": [name for name in ALLOCATE_PROTECT if name in imports],
        "6.tls_callback_count": len(facts["tls"]["callbacks"]),
        "6.tls_callbacks": facts["tls"]["callbacks"],
        "7.notice_offset": facts["notice"]["file_offset"],
        **{f"7.bytes_{name}": bytes.fromhex(facts["notice"]["letters"][letter]) if letter in facts["notice"]["letters"]
           else None for name, letter in LETTERS.items()},
        **{f"7.offset_{name}": facts["notice"]["letter_offsets"].get(LETTERS[name]) for name in PLACED_LETTERS},
        "8.compiler": Either(COMPILER_NAMES[facts["compiler"]["name"]]) if facts["compiler"]["name"] else None,
        "8.compiler_version": facts["compiler"]["major_version"],
        "8.c_runtime_dll": [printf["dll"]],
        "9.entry_point": facts["header"]["entry_point"],
        "9.startup_routine": startup["routine"],
        "10.main_call": startup["main_call"],
        "10.main_start": main["start"],
        "10.main_end": main["end"],
        "11.per_entry_calls": [call["function"] for call in startup["per_entry"]["calls"]],
        "12.gate_address": gate["address"],
        "12.gate_register": Either(dict.fromkeys([gate["register"], gate["register64"]])),
        "12.gate_limit": gate["limit"],
        "12.gate_jump": Either([jump["mnemonic"], *jump["aliases"]]),
        "12.jump_target": jump["target"],
        "13.other_3e8_address": other and other["address"],
        "13.called_function": other and other["called"] and [other["called"]],
        "13.slot": other and other["slot"],
        **{f"14.{call['function'].lower()}_slot": call["slot"] for call in gated},
        "14.virtualalloc_args": arguments(facts, "VirtualAlloc", ["rcx", "rdx", "r8", "r9"]),
        "14.virtualfree_args": arguments(facts, "VirtualFree", ["rdx", "r8"]),
        "14.openprocess_args": arguments(facts, "OpenProcess", ["rcx", "rdx", "r8"]),
        "15.shadow_space_size": main["shadow_space"]["size"],
        "15.shadow_space_instruction": main["shadow_space"]["address"],
        "16.printf_stub": printf["stub"],
        "16.printf_slot": printf["slot"],
        "16.notice_address": facts["notice"]["address"],
        "17.pipe_bytes": behaviour["pipe_bytes"],
        "18.calls_with_1_entry": len(behaviour["calls_with_entries"]["1"]),
        "18.calls_with_1000_entries": len(behaviour["calls_with_entries"]["1000"]),
        "18.calls_with_1001_entries": behaviour["calls_with_entries"]["1001"],
        "18.openprocess_result": CALL_RESULTS["OpenProcess"],
        "19.reads_entry_text": bool(READ_TEXT & {call["function"] for call in startup["per_entry"]["calls"]}),
        "19.first_malloc_size": (TRACE_ENTRIES + 1) * (8 if facts["header"]["format"] == "PE32+" else 4),
        **{f"20.{register}": value for register, value in
           zip(ARGUMENTS, arguments(facts, "VirtualAlloc", ARGUMENTS))},
        "20.call_address": virtualalloc["address"],
        "20.return_address": virtualalloc["return_address"],
        "21.gate_breakpoint": Either([gate["address"], jump["address"]]),
        "22.entries_for_branch": behaviour["entries_for_branch"],
        "24.rule_matches": RULE_MATCHES,
        "24.rule_name": rule_name(),
        "25.pescan_tls_functions": facts["pescan"]["tls_functions"],
        "25.pescan_tls_address": facts["pescan"]["tls_address"],
        "25.pescan_section_count": facts["pescan"]["section_count"],
        "25.pescan_imagebase": facts["pescan"]["image_base"],
        "25.pesec_stack_cookies": facts["pesec"]["stack_cookies"],
        "26.imphash": facts["file"]["imphash"],
        "27.calls_seen": len(behaviour["calls_with_entries"]["1"]),
        "27.exit_status": behaviour["exit_status"],
        "28.jump_file_offset": jump["file_offset"],
        "28.jump_original_bytes": bytes.fromhex(jump["bytes"]),
        "28.imphash_after_patch": behaviour["patched_imphash"],
        "28.ornek_yar_matches_patch": RULE_MATCHES_PATCH,
        "28.calls_with_1_entry_after_patch": behaviour["calls_with_1_entry_patched"],
        "29.own_rule_matches_patch": OWN_RULE_MATCHES_PATCH,
    }
    return values


def write_value(kind, value):
    """`value` as the key writes a value of `kind`."""
    if isinstance(value, Either):
        return " | ".join(write_value(kind, item) for item in value)
    if kind in ("hex", "address") and isinstance(value, int) and not isinstance(value, bool):
        return written(value)
    if kind == "decimal" and isinstance(value, int) and not isinstance(value, bool):
        return str(value)
    if kind == "hash" and isinstance(value, str):
        return value
    if kind == "bytes" and isinstance(value, bytes):
        return value.hex(" ")
    if kind in ("hexlist", "hexset") and isinstance(value, list):
        return ", ".join(written(item) for item in value)
    if kind == "names" and isinstance(value, list):
        return ", ".join(value)
    if kind == "word" and isinstance(value, str):
        return value
    if kind == "yesno" and isinstance(value, bool):
        return "yes" if value else "no"
    fail(f"{value!r} is no {kind} value")


# The key sheet and the gate script, made from the facts.

def sheet(text, facts):
    """The key sheet `text` with each value line's value made from `facts`,
    and [(label, old value, new value)] for the lines that changed."""
    values = answers(facts)
    try:
        entries = {line.number: line for line in kitlib.read_sheet(text)}
    except kitlib.Malformed as error:
        fail(f"the sheet: {error}")
    lines, changed, seen = [], [], set()
    for number, line in enumerate(text.splitlines(keepends=True), 1):
        entry = entries.get(number)
        if entry:
            label, old = entry.label, entry.value
            if label not in values:
                fail(f"the sheet's line {label} is no value the facts give: answers() in tools/facts.py "
                     "has no entry for it")
            if values[label] is None:
                fail(f"{label}: this file does not give it")
            new = write_value(entry.kind, values[label])
            seen.add(label)
            if new != old:
                changed.append((label, old, new))
            line = f"{label} = {new}\n"
        lines.append(line)
    missing = [label for label in values if label not in seen]
    if missing:
        fail(f"the sheet has no line for {', '.join(missing)}, which answers() in tools/facts.py gives")
    return "".join(lines), changed


GATE_HEADER = ("Stops at the gate in main, where the entry count (in {register}) is compared with {limit}, "
               "and sets the count to {count} first: one entry then takes the branch.")


def gate_script(template, facts):
    """The filled gate script, made from `template` (the students' blank one):
    its first line, the command, then a comment of what this one does, then
    its commands with the gate's address and the count's register."""
    gate = facts["main"]["gate"]
    lines = template.splitlines(keepends=True)
    commands = [line for line in lines if not line.startswith("#")]
    counts = [int(m) for line in commands for m in re.findall(r"^set \$COUNT_REGISTER = (\d+)$", line)]
    if len(counts) != 1:
        fail("the gate template should set COUNT_REGISTER once, to a number")
    if counts[0] < facts["behaviour"]["entries_for_branch"]:
        fail(f"the gate template sets the count to {counts[0]}, which does not take the branch")
    header = textwrap.wrap(GATE_HEADER.format(register=gate["register"], limit=gate["limit"], count=counts[0]),
                           width=76, initial_indent="# ", subsequent_indent="# ")
    filled = [line.replace("GATE_ADDRESS", h(gate["address"])).replace("COUNT_REGISTER", gate["register64"])
              for line in commands]
    return lines[0] + "".join(line + "\n" for line in header) + "".join(filled)


def plain(value):
    """`value` as JSON writes it."""
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    if isinstance(value, bytes):
        return value.hex(" ")
    return value


def main():
    parser = argparse.ArgumentParser(
        description="Prints the facts of ornek.exe, or makes the key sheet and the gate script from them.")
    parser.add_argument("--sheet", help="the key sheet to rewrite (kit/answer-sheet.key.txt)")
    parser.add_argument("--gate-script", help="the gate script to write (lab/gate.dbg)")
    parser.add_argument("--template", help="the blank gate script (default: gate-template.dbg beside it)")
    parser.add_argument("--check", action="store_true", help="write nothing; exit 1 if a file is stale")
    parser.add_argument("exe")
    options = parser.parse_args()

    def stop(what, message):
        print(f"facts.py: {what}: {message}", file=sys.stderr)
        return 2

    try:
        facts = gather(options.exe)
    except Unexpected as error:
        return stop(options.exe, error)
    except (OSError, pefile.PEFormatError) as error:
        return stop(options.exe, getattr(error, "strerror", None) or error)
    if not options.sheet and not options.gate_script:
        values = {label: plain(list(value) if isinstance(value, Either) else value)
                  for label, value in answers(facts).items()}
        json.dump(dict(facts, answers=values), sys.stdout, ensure_ascii=False, indent=2)
        sys.stdout.write("\n")
        return 0

    made = {}
    for path, make in ((options.sheet, lambda text: sheet(text, facts)),
                       (options.gate_script, lambda text: (gate_script(read(template), facts), None))):
        if path is None:
            continue
        template = options.template or os.path.join(os.path.dirname(path), "gate-template.dbg")
        try:
            # The gate script is made whole, so it need not be there yet.
            text = read(path) if path == options.sheet or os.path.exists(path) else ""
            made[path] = (text, *make(text))
        except Unexpected as error:
            return stop(path, error)
        except OSError as error:
            return stop(error.filename or path, error.strerror or error)
    stale = False
    for path, (text, new, changed) in made.items():
        if new == text:
            continue
        stale = True
        if changed is not None:
            for label, old, value in changed:
                print(f"{path}: {label} = {old} -> {value}")
        else:
            old_lines, new_lines = text.splitlines(), new.splitlines()
            for n in range(max(len(old_lines), len(new_lines))):
                old = old_lines[n] if n < len(old_lines) else ""
                line = new_lines[n] if n < len(new_lines) else ""
                if old != line:
                    print(f"{path}: line {n + 1}: {old} -> {line}")
        if not options.check:
            with open(path, "w", encoding="utf-8", newline="") as file:
                file.write(new)
    return 1 if stale and options.check else 0


def read(path):
    with open(path, encoding="utf-8", newline="") as file:
        return file.read()


if __name__ == "__main__":
    sys.exit(main())
