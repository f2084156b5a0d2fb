#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The pictures of ornek.exe say what the file says.

    pictures.py --pictures DIR --objdump OBJDUMP --draw tools/pictures.py --dot DOT
                --source SOURCE --generator NAME [--setting -DNAME=VALUE ...] PROGRAM

Reads what the pictures show (the text of each SVG node and edge) and holds
it against the file as binutils' objdump shows it, found here on its own,
without the generator's pefile and capstone: the sections and directories of
the file map; the addresses on the way to main, where main is the call that
takes the count __getmainargs stored, as the analyst's key finds it; and
main's graph, block by block and instruction by instruction, its edges, the
gate's two, and the name of every call's import. The Turkish set
(NAME.tr.svg) is held to the same facts in its own words, none of the
English set's words is left in it but the names and instructions both show,
and none of its pictures is wider than the English one (the svg element's
width and its viewBox's).
Then builds the program again from a copy of the source whose gate is 999,
not 1000, draws that file and checks both sets the same way: the gate's
picture must show 0x3e7.
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import harness

SVG = "{http://www.w3.org/2000/svg}"


def command_line(parser):
    parser.add_argument("--pictures", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--draw", required=True)
    parser.add_argument("--dot", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--setting", action="append", default=[])
    parser.add_argument("program")


# What each set of pictures says, in its own words: the file name's suffix,
# the names of the nodes, and every label the checks below read. {name}s are
# filled in with what objdump says; a "\n" is where a label goes on on the
# next line (a line of a node, of an edge's label, or of a note in main's
# graph, in the rows under its instruction's).
LANGUAGES = {
    "en": {
        "suffix": "",
        "map": "map",
        "columns": "part address end size file offset file size",
        "parts": ["DOS header and stub", "PE signature, COFF header", "optional header, data directories",
                  "section table ({count} sections)", "padding"],
        "marks": {"entry": ("entry", "entry point"), "imports": ("imports", "import table"),
                  "iat": ("iat", "import address table"), "tls": ("tls", "TLS directory"),
                  "pdata": ("pdata", "exception table (.pdata)")},
        "size": "size {size}",
        "in entry": "in {section}, AddressOfEntryPoint {rva}",
        "in directory": "in {section}, data directory {number}",
        "nodes": {"entry": "entry", "startup": "startup", "initterm": "initterm", "initialiser": "initialiser",
                  "getmainargs": "getmainargs", "main": "main", "exit": "exit"},
        "titles": {"entry": "entry point", "startup": "start-up routine", "initialiser": "initialiser"},
        "span": "{begin} to {end} (.pdata)",
        "imported": ["{dll}, through slot {slot}", "jumped to by the stub at {stub}"],
        "stores": ["stores the count at {count},", "the entries at {entries},", "the environment at {environment}"],
        "runs": r"runs the table (0x[0-9a-f]+) to (0x[0-9a-f]+)",
        "listed": r"listed at (0x[0-9a-f]+) in (\S+)",
        "calls each": "calls each entry",
        "call at": "call at {address}",
        "result": "3: main's result",
        "block": r"(?:main|block) (0x[0-9a-f]+)",
        "with gate": ", with the gate",
        "import call": "{name} ({dll}; slot {slot})",
        "import call via stub": "{name} ({dll}; stub {stub}, slot {slot})",
        "code call": "no import: code at {target} in {section}",
        "address in": "{address} in {section}",
        "taken": "{jump} taken: {condition}",
        "not taken": "falls through: {condition}",
        "unsigned": ", unsigned",
    },
    "tr": {
        "suffix": ".tr",
        "map": "harita",
        "columns": "kısım adres bitiş boyut dosya konumu dosya boyutu",
        "parts": ["DOS başlığı ve saplaması", "PE imzası, COFF başlığı", "isteğe bağlı başlık ve dizinleri",
                  "bölüm tablosu ({count} bölüm)", "dolgu"],
        "marks": {"entry": ("giriş noktası", "giriş noktası"), "imports": ("içe aktarma tablosu", "içe aktarma tablosu"),
                  "iat": ("içe aktarma adres tablosu", "içe aktarma adres tablosu"),
                  "tls": ("TLS dizini", "TLS dizini"), "pdata": ("istisna tablosu", "istisna tablosu (.pdata)")},
        "size": "boyut {size}",
        "in entry": "{section} içinde,\nAddressOfEntryPoint {rva}",
        "in directory": "{section} içinde,\n{number} numaralı veri dizini",
        "nodes": {"entry": "giriş noktası", "startup": "başlangıç yordamı", "initterm": "_initterm",
                  "initialiser": "başlatıcı", "getmainargs": "__getmainargs", "main": "main", "exit": "exit"},
        "titles": {"entry": "giriş noktası", "startup": "başlangıç yordamı", "initialiser": "başlatıcı"},
        "span": "{begin}–{end} (.pdata)",
        "imported": ["{stub} adresindeki saplama,", "{dll}'nin {slot}", "yuvası üzerinden atlar"],
        "stores": ["sayıyı {count} adresine,", "öğeleri {entries} adresine,", "ortamı {environment} adresine yazar"],
        "runs": r"(0x[0-9a-f]+) ile (0x[0-9a-f]+)\narasındaki tabloyu çalıştırır",
        "listed": r"tablodaki yeri: (0x[0-9a-f]+)\n\((\S+) içinde\)",
        "calls each": "tablodaki her\nfonksiyonu çağırır",
        "call at": "çağrı: {address}",
        "result": "3: main'in sonucu",
        "block": r"(?:main|blok) (0x[0-9a-f]+)",
        "with gate": ", kapı bu blokta",
        "import call": "{name} ({dll}; yuva {slot})",
        "import call via stub": "{name} ({dll}; yuva {slot},\nsaplama {stub})",
        "code call": "içe aktarma değil:\n{section} içinde {target} adresindeki kod",
        "address in": "{address} ({section})",
        "taken": "{jump} atlar:\n{condition}",
        "not taken": "{jump} atlamaz:\n{condition}",
        "unsigned": ", işaretsiz",
    },
}
PICTURES = ("file-map", "path-to-main", "main-cfg")
# Words both sets show and the file does not name: its fields and formats,
# and main, which the file has no symbol for.
NAMES = {"AddressOfEntryPoint", "TLS", "PE", "COFF", "DOS", "main"}


# What a picture shows.

class Picture:
    """The lines of text of each node and each edge of a Graphviz SVG, as a reader sees them."""

    def __init__(self, path):
        root = ElementTree.parse(path).getroot()
        self.nodes, self.edges = {}, {}
        # Every text a reader sees: the labels, and the titles a browser
        # shows where the pointer rests (an edge's with the sides of the
        # nodes it joins, :e and :w, which are no words).
        self.shown = [re.sub(r":[nsew]{1,2}(?=->|$)", "", element.text or "") for element in root.iter()
                      if element.tag in (SVG + "text", SVG + "title")]
        for group in root.iter(SVG + "g"):
            kind = group.get("class")
            if kind not in ("node", "edge"):
                continue
            title = group.find(SVG + "title").text
            # Texts a few units apart in height stand on one line (Graphviz
            # sets bold text a unit lower); lines are some 20 apart.
            texts = sorted((float(t.get("y")), float(t.get("x")), t.text or "") for t in group.iter(SVG + "text"))
            rows = []
            for y, x, text in texts:
                if not rows or y - rows[-1][0] > 4:
                    rows.append((y, []))
                rows[-1][1].append((x, text))
            lines = [" ".join(t for _, t in sorted(row)) for _, row in rows]
            if kind == "node":
                self.nodes[title] = lines
            else:
                self.edges.setdefault(title, []).append(lines)

    def text(self, node):
        return "\n".join(self.nodes[node])


# What objdump says of the file.

class Objdump:
    def __init__(self, objdump, program):
        def run(*arguments):
            return subprocess.run([objdump, *arguments, program], check=True, capture_output=True,
                                  text=True).stdout

        headers = run("-p")
        self.base = int(re.search(r"^ImageBase\s+([0-9a-f]+)", headers, re.M).group(1), 16)
        self.entry = int(re.search(r"start address 0x([0-9a-f]+)", run("-f")).group(1), 16)
        self.entry_rva = int(re.search(r"^AddressOfEntryPoint\s+([0-9a-f]+)", headers, re.M).group(1), 16)
        self.directories = {}
        for number, rva, size in re.findall(r"^Entry ([0-9a-f]) ([0-9a-f]{16}) ([0-9a-f]{8})", headers, re.M):
            if int(size, 16):
                self.directories[int(number, 16)] = (self.base + int(rva, 16), int(size, 16))
        # The import slots: each DLL's First Thunk, then one slot of 8 bytes
        # per name, in the order of the list.
        self.slots = {}
        tables = headers.split("The Import Tables")[1].split("The Function Table")[0]
        for thunk, dll, names in re.findall(
                r"^ [0-9a-f]{8}\t[0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} ([0-9a-f]{8})\n\n"
                r"\tDLL Name: (\S+)\n\tvma:.*\n((?:\t[0-9a-f]+\t +\d+ +\S+\n)*)", tables, re.M):
            for i, line in enumerate(names.splitlines()):
                self.slots[self.base + int(thunk, 16) + 8 * i] = (dll, line.split()[-1])
        self.functions = [(int(begin, 16), int(end, 16)) for begin, end in re.findall(
            r"^ [0-9a-f]{16}:\t([0-9a-f]{16}) ([0-9a-f]{16}) [0-9a-f]{16}$", headers, re.M)]
        self.sections = {}
        for name, size, vma, offset in re.findall(
                r"^ +\d+ (\S+) +([0-9a-f]{8}) +([0-9a-f]{16}) +[0-9a-f]{16} +([0-9a-f]{8})", run("-h"), re.M):
            self.sections[name] = (int(vma, 16), int(size, 16), int(offset, 16))
        # The listing, Intel syntax: address -> (instruction, objdump's comment).
        self.code = {}
        for address, text in re.findall(r"^ +([0-9a-f]+):\t(.*)$", run("-d", "-M", "intel", "--no-show-raw-insn"),
                                        re.M):
            instruction, _, note = text.partition("#")
            self.code[int(address, 16)] = (instruction.strip(), note.strip())
        self.addresses = sorted(self.code)

    def listing(self, begin, end):
        return [(a, *self.code[a]) for a in self.addresses if begin <= a < end]

    def function(self, address):
        found = [f for f in self.functions if f[0] <= address < f[1]]
        assert len(found) == 1, f"{address:#x} is in {len(found)} functions of .pdata"
        return found[0]

    def section_of(self, address):
        for name, (start, size, _) in self.sections.items():
            if start <= address < start + size:
                return name
        return None

    def import_of(self, instruction, note):
        """The (slot, stub or None) a call or jump reaches through the import table, or None."""
        target = re.fullmatch(r"(?:call|jmp) +0x([0-9a-f]+)", instruction)
        if target:
            stub = int(target.group(1), 16)
            if stub in self.code:
                jump, stub_note = self.code[stub]
                if jump.startswith("jmp") and "QWORD PTR [rip+" in jump and int(stub_note, 16) in self.slots:
                    return int(stub_note, 16), stub
            return None
        if "QWORD PTR [rip+" in instruction and note and int(note, 16) in self.slots:
            return int(note, 16), None
        return None

    def call_target(self, instruction):
        target = re.fullmatch(r"call +0x([0-9a-f]+)", instruction)
        return int(target.group(1), 16) if target else None


def same_instruction(shown, listed):
    """Capstone and objdump print Intel syntax a little differently:
    `qword ptr [rip + 0x5a53]` and `QWORD PTR [rip+0x5a53]`, `4` and `0x4`."""
    def canonical(text):
        text = re.sub(r"\s+", "", text.lower())
        return re.sub(r"(?<![0-9a-z])(0x[0-9a-f]+|[0-9]+)(?![0-9a-z])", lambda m: hex(int(m.group(1), 0)), text)
    return canonical(shown) == canonical(listed)


# What `cmp a, b` says of a and b when the jump after it is taken, and when
# not, and whether it compares them as signed numbers.
CONDITIONS = {"jle": ("<=", ">", True), "jg": (">", "<=", True), "jl": ("<", ">=", True), "jge": (">=", "<", True),
              "jbe": ("<=", ">", False), "ja": (">", "<=", False), "jb": ("<", ">=", False),
              "jae": (">=", "<", False)}


def compare_holds(left, condition, right):
    return {"<=": left <= right, ">": left > right, "<": left < right, ">=": left >= right}[condition]


def h(value):
    return f"0x{value:x}"


# What the file says, found here.

def way_to_main(dump):
    """The addresses on the way from the entry point to main, as the key finds them."""
    way = {}
    entry = dump.listing(*dump.function(dump.entry))
    way["entry_call"], startup = next((a, dump.call_target(i)) for a, i, n in entry
                                      if dump.call_target(i) and not dump.import_of(i, n))
    way["startup"] = dump.function(startup)
    assert way["startup"][0] == startup
    named = {name: slot for slot, (_, name) in dump.slots.items()}
    # __getmainargs is called by an initialiser, with the addresses where it
    # stores the count, the entries and the environment in rcx, rdx and r8.
    calls = [(a, i, n) for a, i, n in dump.listing(min(dump.addresses), max(dump.addresses) + 1)
             if i.startswith("call") and (dump.import_of(i, n) or (None,))[0] == named["__getmainargs"]]
    assert len(calls) == 1, calls
    way["getmainargs_call"] = calls[0][0]
    way["getmainargs_stub"] = dump.import_of(calls[0][1], calls[0][2])[1]
    way["initialiser"] = dump.function(way["getmainargs_call"])
    arguments = {}
    for a, i, n in dump.listing(way["initialiser"][0], way["getmainargs_call"]):
        lea = re.fullmatch(r"lea +(rcx|rdx|r8),\[rip\+0x[0-9a-f]+\]", i)
        if lea:
            arguments[lea.group(1)] = int(n, 16)
    way["count"], way["entries"], way["environment"] = arguments["rcx"], arguments["rdx"], arguments["r8"]
    # main: the next call after ecx is loaded from the count.
    startup_code = dump.listing(*way["startup"])
    loaded = False
    for a, i, n in startup_code:
        if re.fullmatch(r"mov +ecx,DWORD PTR \[rip\+0x[0-9a-f]+\]", i) and int(n, 16) == way["count"]:
            loaded = True
        elif loaded and i.startswith("call"):
            way["main_call"], way["main"] = a, dump.function(dump.call_target(i))
            break
    # exit, given main's result.
    for (a, i, n), (b, j, m) in zip(startup_code, startup_code[1:]):
        reached = dump.import_of(j, m) if j.startswith("call") else None
        if i == "mov    ecx,eax" and reached and reached[0] == named["exit"]:
            way["exit_move"], way["exit_call"], way["exit_stub"] = a, b, reached[1]
    way["exit_slot"], way["getmainargs_slot"] = named["exit"], named["__getmainargs"]
    way["initterm_slot"] = named["_initterm"]
    return way


def blocks_of(dump, begin, end):
    """main's basic blocks, from objdump's listing: [(address, instruction, note)], and their edges."""
    code = dump.listing(begin, end)
    leaders = {begin}
    for n, (a, i, _) in enumerate(code):
        jump = re.fullmatch(r"(j[a-z]+) +0x([0-9a-f]+)", i)
        if jump:
            leaders.add(int(jump.group(2), 16))
        if (jump or i == "ret") and n + 1 < len(code):
            leaders.add(code[n + 1][0])
    blocks = []
    for line in code:
        if line[0] in leaders:
            blocks.append([])
        blocks[-1].append(line)
    edges = set()
    for n, block in enumerate(blocks):
        last = block[-1][1]
        jump = re.fullmatch(r"(j[a-z]+) +0x([0-9a-f]+)", last)
        following = blocks[n + 1][0][0] if n + 1 < len(blocks) else None
        if jump:
            edges.add((block[0][0], int(jump.group(2), 16)))
        if last != "ret" and not (jump and jump.group(1) == "jmp"):
            edges.add((block[0][0], following))
    return blocks, edges


class Checks:
    """The checks of the three pictures of one program, in one language's words, for the build's and the variant's."""

    def check_file_map(self, dump, program, picture, words):
        with open(program, "rb") as exe:
            data = exe.read()
        lfanew = struct.unpack_from("<I", data, 0x3C)[0]
        count, optional_size = struct.unpack_from("<H", data, lfanew + 6)[0], struct.unpack_from("<H", data, lfanew + 20)[0]
        headers_size = struct.unpack_from("<I", data, lfanew + 24 + 60)[0]
        table = lfanew + 24 + optional_size
        lines = picture.nodes[words["map"]]
        self.assertEqual(lines[0], words["columns"])
        rows = {line.split(" 0x")[0]: line for line in lines}
        # The headers, part by part: DOS header, PE signature and COFF
        # header, optional header, section table, padding.
        bounds = [0, lfanew, lfanew + 24, table, table + 40 * count, headers_size]
        for name, start, end in zip(words["parts"], bounds, bounds[1:]):
            name = name.format(count=count)
            with self.subTest(part=name):
                self.assertEqual(rows[name][len(name):].split(), [h(dump.base + start), h(dump.base + end),
                                                                  h(end - start), h(start), h(end - start)])
        shown = [line.split()[0] for line in lines if line.startswith(".")]
        self.assertEqual(shown, list(dump.sections))
        for n, (name, (start, _, offset)) in enumerate(dump.sections.items()):
            # objdump gives a section's size in the file where it is smaller
            # than in memory; the picture, as the header, the size in memory.
            size, _, raw = struct.unpack_from("<III", data, table + 40 * n + 8)
            with self.subTest(section=name):
                self.assertEqual(rows[name].split(), [name, h(start), h(start + size), h(size),
                                                      h(offset) if raw else "-", h(raw)])
        # The directories and the entry point, and the section each lies in.
        expected = {"entry": (dump.entry, None, None), "imports": (*dump.directories[1], 1),
                    "pdata": (*dump.directories[3], 3), "tls": (*dump.directories[9], 9),
                    "iat": (*dump.directories[12], 12)}
        for key, (start, size, number) in expected.items():
            node, title = words["marks"][key]
            with self.subTest(mark=key):
                section = dump.section_of(start)
                where = (words["in entry"].format(section=section, rva=h(dump.entry_rva)) if number is None
                         else words["in directory"].format(section=section, number=number))
                self.assertEqual(picture.nodes[node], [title, h(start)]
                                 + ([words["size"].format(size=h(size))] if size is not None else []) + where.split("\n"))
                self.assertIn([f"{words['map']}->{node}"], [[title.split(":")[0] + "->" + title.split(">")[1].split(":")[0]]
                                                             for title in picture.edges])

    def check_way_to_main(self, dump, program, picture, words):
        way = way_to_main(dump)
        node, titles = words["nodes"], words["titles"]

        def span(bounds):
            return words["span"].format(begin=h(bounds[0]), end=h(bounds[1]))

        def imported(slot, stub):
            return [line.format(dll=dump.slots[slot][0], slot=h(slot), stub=h(stub)) for line in words["imported"]]

        def call_at(address):
            return words["call at"].format(address=h(address))

        self.assertEqual(picture.nodes[node["entry"]],
                         [titles["entry"], f"{h(dump.entry)} (AddressOfEntryPoint {h(dump.entry_rva)})"])
        self.assertEqual(picture.nodes[node["startup"]][:2], [titles["startup"], span(way["startup"])])
        self.assertEqual(picture.nodes[node["initialiser"]][:2], [titles["initialiser"], span(way["initialiser"])])
        self.assertEqual(picture.nodes[node["main"]], ["main", span(way["main"])])
        self.assertEqual(picture.nodes[node["getmainargs"]], ["__getmainargs"] + imported(
            way["getmainargs_slot"], way["getmainargs_stub"]) + [
            line.format(count=h(way["count"]), entries=h(way["entries"]), environment=h(way["environment"]))
            for line in words["stores"]])
        self.assertEqual(picture.nodes[node["exit"]], ["exit"] + imported(way["exit_slot"], way["exit_stub"]))
        self.assertEqual(picture.edges[f"{node['entry']}->{node['startup']}"], [[call_at(way["entry_call"])]])
        self.assertEqual(picture.edges[f"{node['initialiser']}->{node['getmainargs']}"],
                         [[call_at(way["getmainargs_call"])]])
        self.assertEqual(picture.edges[f"{node['startup']}->{node['main']}"], [[
            call_at(way["main_call"]), f"ecx = [{h(way['count'])}]", f"rdx = [{h(way['entries'])}]",
            f"r8 = [{h(way['environment'])}]", "2"]])
        self.assertEqual(picture.edges[f"{node['startup']}->{node['exit']}"], [[
            f"{h(way['exit_move'])}: mov ecx, eax", call_at(way["exit_call"]), words["result"]]])
        self.assertEqual(picture.edges[f"{node['main']}->{node['exit']}"], [["eax"]])
        self.assertEqual(picture.edges[f"{node['initterm']}->{node['initialiser']}"], [words["calls each"].split("\n")])
        # _initterm runs the initialiser from a table that holds its address.
        [[initterm, order]] = picture.edges[f"{node['startup']}->{node['initterm']}"]
        self.assertEqual(order, "1")
        call = next(address for address in dump.code if call_at(address) == initterm)
        reached = dump.import_of(*dump.code[call][:2])
        self.assertEqual(reached[0], way["initterm_slot"])
        after = 1 + len(words["imported"])
        self.assertEqual(picture.nodes[node["initterm"]][:after], ["_initterm"] + imported(*reached))
        table = re.fullmatch(words["runs"], "\n".join(picture.nodes[node["initterm"]][after:]))
        listed = re.fullmatch(words["listed"], "\n".join(picture.nodes[node["initialiser"]][2:]))
        self.assertTrue(table, picture.nodes[node["initterm"]])
        self.assertTrue(listed, picture.nodes[node["initialiser"]])
        pointer = int(listed.group(1), 16)
        self.assertTrue(int(table.group(1), 16) <= pointer < int(table.group(2), 16))
        self.assertEqual(listed.group(2), dump.section_of(pointer))
        start, _, offset = dump.sections[listed.group(2)]
        with open(program, "rb") as exe:
            exe.seek(offset + pointer - start)
            self.assertEqual(struct.unpack("<Q", exe.read(8))[0], way["initialiser"][0])
        return way

    def check_main_cfg(self, dump, picture, way, words):
        blocks, edges = blocks_of(dump, *way["main"])
        self.assertEqual(sorted(picture.nodes), sorted(h(block[0][0]) for block in blocks))
        for block in blocks:
            lines = picture.nodes[h(block[0][0])]
            # A line that starts with no address is the note of the line above going on.
            for n in range(len(lines) - 1, 1, -1):
                if not re.match(r"0x[0-9a-f]+ ", lines[n]):
                    lines = lines[:n - 1] + [lines[n - 1] + "\n" + lines[n]] + lines[n + 1:]
            # "main 0x…" for the first, "block 0x…" for the others, then
            # ", with the gate" in the gate's block.
            title = re.fullmatch(words["block"] + "(" + re.escape(words["with gate"]) + ")?", lines[0])
            self.assertTrue(title, lines[0])
            self.assertEqual(title.group(1), h(block[0][0]))
            self.assertEqual(lines[0].startswith("main "), block[0][0] == way["main"][0], lines[0])
            self.assertEqual(len(lines) - 1, len(block), lines)
            for line, (address, instruction, note) in zip(lines[1:], block):
                shown_address, _, rest = line.partition(" ")
                shown, _, comment = rest.partition(" ; ")
                with self.subTest(address=h(address)):
                    self.assertEqual(shown_address, h(address))
                    self.assertTrue(same_instruction(shown, instruction), f"{shown!r} is not {instruction!r}")
                    reached = dump.import_of(instruction, note) if instruction.startswith("call") else None
                    if reached:
                        dll, name = dump.slots[reached[0]]
                        wording = words["import call via stub" if reached[1] else "import call"]
                        self.assertEqual(comment, wording.format(name=name, dll=dll, slot=h(reached[0]),
                                                                 stub=h(reached[1] or 0)))
                    elif dump.call_target(instruction):
                        target = dump.call_target(instruction)
                        self.assertEqual(comment, words["code call"].format(target=h(target),
                                                                            section=dump.section_of(target)))
                    elif "[rip+" in instruction:
                        self.assertEqual(comment, words["address in"].format(address=h(int(note, 16)),
                                                                             section=dump.section_of(int(note, 16))))
                    else:
                        self.assertEqual(comment, "")
        shown_edges = {tuple(int(end, 16) for end in title.split("->")) for title in picture.edges}
        self.assertEqual(shown_edges, edges)
        # The gate: the first comparison with a constant, and the jump after it.
        for n, block in enumerate(blocks):
            compare = [(a, i) for a, i, _ in block if re.fullmatch(r"cmp +\w+,0x[0-9a-f]+", i)]
            if compare:
                break
        following = blocks[n + 1][0][0]
        jump = re.fullmatch(r"(j[a-z]+) +0x([0-9a-f]+)", block[-1][1])
        constant = int(compare[0][1].split(",")[1], 16)
        self.assertTrue(picture.nodes[h(block[0][0])][0].endswith(words["with gate"]))
        self.assertEqual(sum(lines[0].endswith(words["with gate"]) for lines in picture.nodes.values()), 1)
        taken = picture.edges[f"{h(block[0][0])}->{h(int(jump.group(2), 16))}"]
        falls = picture.edges[f"{h(block[0][0])}->{h(following)}"]
        register = compare[0][1].split()[1].split(",")[0]
        self.assertIn(jump.group(1), CONDITIONS, "a gate's jump this test does not know")
        when, otherwise, signed = CONDITIONS[jump.group(1)]
        sign = "" if signed else words["unsigned"]
        self.assertEqual(taken, [words["taken"].format(
            jump=jump.group(1), condition=f"{register} {when} {h(constant)} ({constant}){sign}").split("\n")])
        self.assertEqual(falls, [words["not taken"].format(
            jump=jump.group(1), condition=f"{register} {otherwise} {h(constant)} ({constant}){sign}").split("\n")])
        # The count above which the calls are made: the edge that leads to
        # VirtualAlloc's block is followed for that count plus one, not for it.
        into_calls = next(b[0][0] for b in blocks if any("VirtualAlloc" in line for line in picture.nodes[h(b[0][0])]))
        condition = when if int(jump.group(2), 16) == into_calls else otherwise
        threshold = next(count for count in range(2000) if compare_holds(count + 1, condition, constant)
                         and not compare_holds(count, condition, constant))
        return threshold

    def check_pictures(self, dump, program, directory, words):
        """The three pictures of one language: the gate's count, as main's graph shows it."""
        def picture(name):
            return Picture(os.path.join(directory, name + words["suffix"] + ".svg"))

        with self.subTest(picture="file-map" + words["suffix"]):
            self.check_file_map(dump, program, picture("file-map"), words)
        way = self.check_way_to_main(dump, program, picture("path-to-main"), words)
        return self.check_main_cfg(dump, picture("main-cfg"), way, words)

    def check_no_english_left(self, dump, directory):
        """No word of the English set in the Turkish one, but the names and instructions that both show."""
        def words_of(suffix):
            found = set()
            for name in PICTURES:
                for text in Picture(os.path.join(directory, name + suffix + ".svg")).shown:
                    found |= tokens(text)
            return found

        names = set(NAMES)
        for instruction, _ in dump.code.values():
            names |= tokens(instruction.lower())
        for dll, imported in dump.slots.values():
            names |= tokens(dll) | tokens(imported)
        for section in dump.sections:
            names |= tokens(section)
        english, turkish = words_of(LANGUAGES["en"]["suffix"]), words_of(LANGUAGES["tr"]["suffix"])
        self.assertTrue(english - names, "the English set shows no words of its own")
        self.assertEqual(sorted((english & turkish) - names), [])

    def check_no_turkish_picture_wider(self, directory):
        """Each Turkish picture no wider than the English one beside it: a page, or a sheet of paper, that
        holds the one holds the other."""
        for name in PICTURES:
            english, turkish = (widths(os.path.join(directory, name + LANGUAGES[language]["suffix"] + ".svg"))
                                for language in ("en", "tr"))
            with self.subTest(picture=name):
                self.assertGreater(english[0], 0)
                self.assertLessEqual(turkish[0], english[0], f"{name}: Turkish {turkish[0]}pt, English {english[0]}pt")
                self.assertLessEqual(turkish[1], english[1], f"{name}: the viewBoxes' widths")


def widths(path):
    """A picture's width as its svg element gives it: its width attribute, in pt, and its viewBox's."""
    root = ElementTree.parse(path).getroot()
    width = re.fullmatch(r"([\d.]+)pt", root.get("width"))
    assert width, f"{path}: width {root.get('width')!r} is not in pt"
    return float(width.group(1)), float(root.get("viewBox").split()[2])


def tokens(text):
    """The words of a text: with a name's leading dot (.text, .dll) and the Turkish suffix after an
    apostrophe (main'in), numbers in hex left out."""
    return set(re.findall(r"\.?[^\W\d][\w']*", re.sub(r"0x[0-9a-f]+", " ", text)))


class Pictures(unittest.TestCase, Checks):
    @classmethod
    def setUpClass(cls):
        cls.dump = Objdump(options.objdump, options.program)

    def picture(self, name, words):
        return Picture(os.path.join(options.pictures, name + words["suffix"] + ".svg"))

    def test_file_map(self):
        for language, words in LANGUAGES.items():
            with self.subTest(language=language):
                self.check_file_map(self.dump, options.program, self.picture("file-map", words), words)

    def test_way_to_main(self):
        for language, words in LANGUAGES.items():
            with self.subTest(language=language):
                self.check_way_to_main(self.dump, options.program, self.picture("path-to-main", words), words)

    def test_main_graph(self):
        way = way_to_main(self.dump)
        for language, words in LANGUAGES.items():
            with self.subTest(language=language):
                self.assertEqual(self.check_main_cfg(self.dump, self.picture("main-cfg", words), way, words), 1000)

    def test_no_english_word_in_the_turkish_set(self):
        self.check_no_english_left(self.dump, options.pictures)

    def test_no_turkish_picture_is_wider_than_the_english(self):
        self.check_no_turkish_picture_wider(options.pictures)

    def test_each_key_shows_its_own_set(self):
        # The answer key in each language (analysis.md, analysis.tr.md)
        # shows the three pictures of that language, each opening itself.
        for language, words in LANGUAGES.items():
            key = os.path.join(options.source, "docs", "analysis" + ("" if language == "en" else "." + language) + ".md")
            with open(key, encoding="utf-8") as file:
                shown = re.findall(r"\[!\[[^\]]*\]\(\.\./pictures/([^)]+)\)\]\(\.\./pictures/([^)]+)\)", file.read())
            with self.subTest(key=os.path.basename(key)):
                self.assertEqual(shown, [(name + words["suffix"] + ".svg",) * 2 for name in PICTURES])

    def test_same_bytes_when_drawn_again(self):
        with tempfile.TemporaryDirectory() as scratch:
            draw(options.program, scratch)
            drawn = sorted(os.listdir(scratch))
            self.assertEqual(drawn, sorted(name + words["suffix"] + ".svg" for name in PICTURES
                                           for words in LANGUAGES.values()))
            for name in drawn:
                with open(os.path.join(scratch, name), "rb") as again, \
                        open(os.path.join(options.pictures, name), "rb") as built:
                    self.assertEqual(again.read(), built.read(), name)

    def test_a_gate_moved_to_999_is_drawn_so(self):
        with tempfile.TemporaryDirectory() as scratch:
            program = patched("a gate of 999")
            pictures = os.path.join(scratch, "pictures")
            draw(program, pictures)
            dump = Objdump(options.objdump, program)
            # GCC compares with the threshold itself (count > 999), clang
            # with the next number (count >= 1000).
            built = way_to_main(self.dump)
            gate = [i for _, i, _ in self.dump.listing(*built["main"]) if re.fullmatch(r"cmp +\w+,0x[0-9a-f]+", i)][0]
            moved = int(gate.split(",")[1], 16) - 1
            for language, words in LANGUAGES.items():
                with self.subTest(language=language):
                    self.assertEqual(self.check_pictures(dump, program, pictures, words), 999)
                    with open(os.path.join(pictures, "main-cfg" + words["suffix"] + ".svg"), encoding="utf-8") as svg:
                        drawn = svg.read()
                    self.assertIn(f"cmp {gate.split()[1].split(',')[0]}, {h(moved)}", drawn)
                    self.assertNotIn(h(moved + 1), drawn)
                    if moved + 1 == 1000:
                        self.assertIn(", 0x3e7", drawn)
            self.check_no_english_left(dump, pictures)
            self.check_no_turkish_picture_wider(pictures)

    def test_an_unsigned_comparison_is_drawn_so(self):
        # The count compared as unsigned: another jump, the same gate.
        with tempfile.TemporaryDirectory() as scratch:
            program = patched("an unsigned comparison")
            pictures = os.path.join(scratch, "pictures")
            draw(program, pictures)
            dump = Objdump(options.objdump, program)
            jumps = {i.split()[0] for _, i, _ in dump.listing(*way_to_main(dump)["main"]) if re.match(r"j", i)}
            self.assertTrue(jumps & {"jbe", "ja", "jb", "jae"}, f"no unsigned jump in main: {sorted(jumps)}")
            for language, words in LANGUAGES.items():
                with self.subTest(language=language):
                    self.assertEqual(self.check_pictures(dump, program, pictures, words), 1000)
            self.check_no_turkish_picture_wider(pictures)

    def test_a_jump_it_cannot_say_is_named(self):
        # The gate's jump made one whose condition the pictures have no
        # words for: a message that names it, no traceback, no picture.
        sys.path.insert(0, os.path.dirname(os.path.abspath(options.draw)))
        try:
            import facts
        finally:
            sys.path.pop(0)
        jump = facts.gather(options.program)["main"]["gate"]["jump"]
        with open(options.program, "rb") as file:
            original = file.read()
        # (opcode, mnemonic) of the short form of each.
        for opcode, mnemonic in ((0x78, "js"), (0x7a, "jp"), (0x70, "jo")):
            with self.subTest(jump=mnemonic), tempfile.TemporaryDirectory() as scratch:
                program = os.path.join(scratch, f"{mnemonic}.exe")
                changed = bytearray(original)
                changed[jump["file_offset"]] = opcode
                with open(program, "wb") as file:
                    file.write(changed)
                completed = subprocess.run([options.python, options.draw, "--dot", options.dot, "--out",
                                            os.path.join(scratch, "pictures"), program],
                                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
                self.assertNotEqual(completed.returncode, 0, completed.stdout)
                self.assertNotIn("Traceback", completed.stderr)
                self.assertRegex(completed.stderr, rf"\Apictures\.py: main's jump at {h(jump['address'])}, "
                                                   rf"{mnemonic}, [^\n]+\n\Z")
                self.assertFalse(os.path.exists(os.path.join(scratch, "pictures")))


def patched(change):
    """ornek.exe built with `change` (harness.CHANGES), once for every test."""
    return harness.patched_build(options.source, change, os.path.dirname(os.path.abspath(options.program)),
                                 options.generator, options.setting).program


def draw(program, directory):
    subprocess.run([options.python, options.draw, "--dot", options.dot, "--out", directory, program], check=True)


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
