#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Draws three pictures of ornek.exe, read from the file itself, in English and in Turkish.

    tools/pictures.py --out DIR [--dot dot] ornek.exe

writes, in DIR, each in English and, beside it as NAME.tr.svg
(file-map.tr.svg, ...), in Turkish:

  file-map.svg      the headers and the sections, with their addresses and
                    sizes, and where the import table, the import address
                    table, the TLS directory, the exception table (.pdata)
                    and the entry point lie;
  path-to-main.svg  the way from the entry point through the start-up
                    routine and __getmainargs to main and exit, with the
                    addresses of each function and each call;
  main-cfg.svg      main's basic blocks, their instructions in Intel syntax,
                    the gate's two edges, and each call labelled with the
                    import its slot holds.

Nothing is taken from symbols (the file has none) or from the source: pefile
reads the headers, the import table and .pdata, capstone disassembles, and
main is found as an analyst finds it, the call of the start-up routine whose
result goes to exit, by the analysis in facts.py beside this file, from which
the key sheet's values come too. Graphviz lays the pictures out. It is run with its own
plugin list, without the text layout plugin, so that it measures text with
its built-in font metrics and not with the fonts this machine happens to
have: the same file gives the same SVG bytes on every machine.

The two sets show the same facts, drawn by the same code: only the words
differ, the labels of WORDS (and the names of the nodes, which a browser
shows when the pointer rests on one). Instructions, addresses, names from
the file and field names are the same in both.
"""

import argparse
import html
import os
import subprocess
import sys
import tempfile

import pefile
from capstone import x86

# The analysis of the file, which the kit's other facts come from too.
from facts import CONDITIONS, UNSIGNED, Image, Unexpected, blocks_of, find_gate, find_path, h, is_call, is_jump

GRAPHVIZ_PLUGINS = "/usr/lib/x86_64-linux-gnu/graphviz"

# The words of the pictures, in each language they are drawn in: the file
# name's suffix, then every label ("marks": the name and the title of each
# mark on the map; "nodes": the names of the nodes on the way to main). A
# label's {} are filled in with the facts in order, its {name} by name;
# {dll_of} is the DLL's name with the Turkish genitive. A "\n" breaks a label
# there: a node's line goes on on the next, an edge's label on its next
# line, a note in main's graph in the row under its instruction's. No Turkish
# picture is to be wider than its English one (a page or a sheet that holds
# the one holds the other): Graphviz's own metrics count each byte of a
# letter such as ç, ğ or ı as a letter, so the Turkish words are short, or
# break where the English ones do not.
WORDS = {
    "en": {
        "suffix": "",
        "map graph": "file map",
        "map": "map",
        "columns": ("part", "address", "end", "size", "file offset", "file size"),
        "dos": "DOS header and stub",
        "coff": "PE signature, COFF header",
        "optional": "optional header, data directories",
        "section table": "section table ({} sections)",
        "padding": "padding",
        "marks": {"entry": ("entry", "entry point"), "imports": ("imports", "import table"),
                  "iat": ("iat", "import address table"), "tls": ("tls", "TLS directory"),
                  "pdata": ("pdata", "exception table (.pdata)")},
        "size": "size {}",
        "in entry": "in {section}, AddressOfEntryPoint {rva}",
        "in directory": "in {section}, data directory {number}",
        "path graph": "path to main",
        "nodes": {"entry": "entry", "startup": "startup", "initterm": "initterm", "initialiser": "initialiser",
                  "getmainargs": "getmainargs", "main": "main", "exit": "exit"},
        "entry point": "entry point",
        "startup": "start-up routine",
        "initialiser": "initialiser",
        "span": "{begin} to {end} (.pdata)",
        "imported": ("{dll}, through slot {slot}", "jumped to by the stub at {stub}"),
        "runs": "runs the table {begin} to {end}",
        "listed": "listed at {address} in {section}",
        "stores": ("stores the count at {},", "the entries at {},", "the environment at {}"),
        "call at": "call at {}",
        "calls each": "calls each entry",
        "result": "3: main's result",
        "block": "block {}",
        "with gate": ", with the gate",
        "import call": "{name} ({dll}; slot {slot})",
        "import call via stub": "{name} ({dll}; stub {stub}, slot {slot})",
        "code call": "no import: code at {target} in {section}",
        "register call": "through a register",
        "address in": "{address} in {section}",
        "taken": "{jump} taken: {condition}",
        "not taken": "falls through: {condition}",
        "unsigned": ", unsigned",
        "lang": "en",
        "descriptions": {
            "file-map": "The map of ornek.exe as its headers give it: the headers and each section with its "
                        "address, end, size, file offset and size in the file, and where the entry point, the "
                        "import table, the import address table, the TLS directory and the exception table lie.",
            "path-to-main": "The way from ornek.exe's entry point to main: the start-up routine, the table of "
                            "initialisers it runs, the imported functions it calls, the call to main and, after "
                            "it, the call to exit with main's result.",
            "main-cfg": "The control-flow graph of main: each block of its code with its addresses and "
                        "instructions, the block that holds the gate, and where each conditional jump leads "
                        "when it is taken and when it is not.",
        },
    },
    "tr": {
        "suffix": ".tr",
        "map graph": "dosya haritası",
        "map": "harita",
        "columns": ("kısım", "adres", "bitiş", "boyut", "dosya konumu", "dosya boyutu"),
        "dos": "DOS başlığı ve saplaması",
        "coff": "PE imzası, COFF başlığı",
        "optional": "isteğe bağlı başlık ve dizinleri",
        "section table": "bölüm tablosu ({} bölüm)",
        "padding": "dolgu",
        "marks": {"entry": ("giriş noktası", "giriş noktası"),
                  "imports": ("içe aktarma tablosu", "içe aktarma tablosu"),
                  "iat": ("içe aktarma adres tablosu", "içe aktarma adres tablosu"),
                  "tls": ("TLS dizini", "TLS dizini"),
                  "pdata": ("istisna tablosu", "istisna tablosu (.pdata)")},
        "size": "boyut {}",
        "in entry": "{section} içinde,\nAddressOfEntryPoint {rva}",
        "in directory": "{section} içinde,\n{number} numaralı veri dizini",
        "path graph": "main'e giden yol",
        "nodes": {"entry": "giriş noktası", "startup": "başlangıç yordamı", "initterm": "_initterm",
                  "initialiser": "başlatıcı", "getmainargs": "__getmainargs", "main": "main", "exit": "exit"},
        "entry point": "giriş noktası",
        "startup": "başlangıç yordamı",
        "initialiser": "başlatıcı",
        "span": "{begin}–{end} (.pdata)",
        "imported": ("{stub} adresindeki saplama,", "{dll_of} {slot}", "yuvası üzerinden atlar"),
        "runs": "{begin} ile {end}\narasındaki tabloyu çalıştırır",
        "listed": "tablodaki yeri: {address}\n({section} içinde)",
        "stores": ("sayıyı {} adresine,", "öğeleri {} adresine,", "ortamı {} adresine yazar"),
        "call at": "çağrı: {}",
        "calls each": "tablodaki her\nfonksiyonu çağırır",
        "result": "3: main'in sonucu",
        "block": "blok {}",
        "with gate": ", kapı bu blokta",
        "import call": "{name} ({dll}; yuva {slot})",
        "import call via stub": "{name} ({dll}; yuva {slot},\nsaplama {stub})",
        "code call": "içe aktarma değil:\n{section} içinde {target} adresindeki kod",
        "register call": "bir yazmaç üzerinden",
        "address in": "{address} ({section})",
        "taken": "{jump} atlar:\n{condition}",
        "not taken": "{jump} atlamaz:\n{condition}",
        "unsigned": ", işaretsiz",
        "lang": "tr",
        "descriptions": {
            "file-map": "ornek.exe dosyasının, başlıklarının verdiği biçimiyle haritası: başlıklar ve her bölüm "
                        "adresi, bitişi, boyutu, dosya konumu ve dosyadaki boyutuyla; giriş noktasının, içe "
                        "aktarma tablosunun, içe aktarma adres tablosunun, TLS dizininin ve istisna tablosunun "
                        "yerleri.",
            "path-to-main": "ornek.exe'nin giriş noktasından main'e giden yol: başlangıç yordamı, çalıştırdığı "
                            "başlatıcılar tablosu, çağırdığı içe aktarılan fonksiyonlar, main çağrısı ve ardından "
                            "main'in sonucuyla exit çağrısı.",
            "main-cfg": "main'in kontrol akışı grafiği: kodunun her bloğu adresleri ve komutlarıyla, kapının "
                        "bulunduğu blok ve her koşullu atlamanın, atladığında ve atlamadığında nereye gittiği.",
        },
    },
}


def genitive(dll):
    """A DLL's name with the Turkish genitive: KERNEL32.dll'nin, as "dll" is read."""
    if not dll.lower().endswith(".dll"):
        fail(f"no Turkish genitive known for the DLL name {dll}")
    return dll + "'nin"


def say(template, *facts, **named):
    if "{dll_of}" in template:
        named["dll_of"] = genitive(named["dll"])
    return template.format(*facts, **named)


def fail(message):
    sys.exit(f"pictures.py: {message}")


def esc(text):
    return html.escape(text, quote=True)


def broken(text):
    """A label's text for an HTML-like label, its "\\n"s as the line breaks they mark."""
    return "<BR/>".join(esc(line) for line in text.split("\n"))


def describe_call(image, insn, words):
    kind, target, stub = image.callee(insn)
    if kind == "import":
        dll, name = image.slots[target]
        if stub:
            return say(words["import call via stub"], name=name, dll=dll, stub=h(stub), slot=h(target)), True
        return say(words["import call"], name=name, dll=dll, slot=h(target)), True
    if kind == "code":
        return say(words["code call"], target=h(target), section=image.section_of(target)), False
    return words["register call"], False


def comment(image, insn, words):
    if is_call(insn):
        return describe_call(image, insn, words)
    for operand in insn.operands:
        address = image.rip_target(insn, operand)
        if address is not None:
            return say(words["address in"], address=h(address), section=image.section_of(address)), False
    return "", False


# Graphviz.

GRAPH = """digraph "{name}" {{
  graph [fontname="Courier" fontsize=12 nodesep=0.35 ranksep=0.45 pad=0.2 {extra}];
  node [fontname="Courier" fontsize=11 shape=plaintext];
  edge [fontname="Courier" fontsize=10];
"""



def table(rows, header=None, color="#f7f7f7", border="#555555"):
    text = [f'<TABLE BORDER="1" CELLBORDER="0" CELLSPACING="0" CELLPADDING="4" BGCOLOR="{color}" COLOR="{border}">']
    if header:
        text.append(header)
    text.extend(rows)
    text.append("</TABLE>")
    return "<" + "".join(text) + ">"


def labelled(svg, title, description, lang):
    """Graphviz's SVG with, as the svg element's first children, its title
    and a description of it, and the language of its words marked."""
    text = svg.decode("utf-8")
    start = text.index("<svg ")
    end = text.index(">", start)
    opening = text[start:end] + f' xml:lang="{lang}" lang="{lang}"' + ">"
    return (text[:start] + opening + f"\n<title>{esc(title)}</title>\n<desc>{esc(description)}</desc>"
            + text[end + 1:]).encode("utf-8")


def render(dot, source, output, title=None, description=None, lang=None):
    with tempfile.TemporaryDirectory() as plugins:
        # The core renderer and the dot layout alone: with no text layout
        # plugin, Graphviz measures text by its own tables.
        with open(os.path.join(GRAPHVIZ_PLUGINS, "config6a"), encoding="utf-8") as config:
            lines = config.read().splitlines()
        kept, keep = [], False
        for line in lines:
            if line and not line[0].isspace() and line.rstrip().endswith("{") and line.startswith("lib"):
                library, plugin = line.split()[:2]
                keep = plugin in ("core", "dot_layout")
                line = f"{GRAPHVIZ_PLUGINS}/{library} {plugin} {{" if keep else line
            if keep:
                kept.append(line)
                if line == "}":
                    keep = False
        with open(os.path.join(plugins, "config6a"), "w", encoding="utf-8") as config:
            config.write("\n".join(kept) + "\n")
        environment = dict(os.environ, GVBINDIR=plugins)
        result = subprocess.run([dot, "-Tsvg"], input=source.encode("utf-8"), env=environment,
                                capture_output=True, check=False)
    if result.returncode != 0 or result.stderr:
        fail(f"{dot} failed on {os.path.basename(output)}: {result.stderr.decode(errors='replace').strip()}")
    # A file of this run's own beside the picture, then renamed over it: a
    # reader, or another run drawing the same file, sees the whole of one.
    descriptor, temporary = tempfile.mkstemp(prefix=os.path.basename(output) + ".", dir=os.path.dirname(output))
    with os.fdopen(descriptor, "wb") as out:
        out.write(labelled(result.stdout, title, description, lang) if title else result.stdout)
    mask = os.umask(0)
    os.umask(mask)
    os.chmod(temporary, 0o666 & ~mask)
    os.replace(temporary, output)


def quoted(name):
    """A name as Graphviz reads it, quoted: a node's name is what a browser shows on it."""
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def file_map(image, words):
    pe = image.pe
    rows = []
    header = "<TR>" + "".join(f'<TD ALIGN="LEFT"><B>{esc(column)}</B></TD>' for column in words["columns"]) + "</TR>"

    def row(port, name, start, size, offset, raw, color="#ffffff"):
        cells = [name, h(start), h(start + size), h(size), h(offset) if raw else "-", h(raw)]
        return (f'<TR><TD ALIGN="LEFT" BGCOLOR="{color}"><B>{esc(cells[0])}</B></TD>'
                + "".join(f'<TD ALIGN="LEFT" BGCOLOR="{color}">{esc(c)}</TD>' for c in cells[1:-1])
                + f'<TD PORT="{port}" ALIGN="LEFT" BGCOLOR="{color}">{esc(cells[-1])}</TD></TR>')

    # The headers, part by part, as the file lays them out.
    lfanew = pe.DOS_HEADER.e_lfanew
    optional = pe.OPTIONAL_HEADER.get_file_offset()
    optional_size = pe.FILE_HEADER.SizeOfOptionalHeader
    table_offset = optional + optional_size
    table_size = 40 * pe.FILE_HEADER.NumberOfSections
    headers_size = pe.OPTIONAL_HEADER.SizeOfHeaders
    parts = [
        (words["dos"], 0, lfanew),
        (words["coff"], lfanew, optional - lfanew),
        (words["optional"], optional, optional_size),
        (say(words["section table"], pe.FILE_HEADER.NumberOfSections), table_offset, table_size),
        (words["padding"], table_offset + table_size, headers_size - table_offset - table_size),
    ]
    for n, (name, offset, size) in enumerate(parts):
        rows.append(row(f"h{n}", name, image.base + offset, size, offset, size, "#eeeeee"))
    for n, (name, start, size, offset, raw) in enumerate(image.sections):
        rows.append(row(f"s{n}", name, start, size, offset, raw))

    # Each mark: its key, address, size, and the words that say where it lies.
    marks = [("entry", image.entry, None, words["in entry"], {"rva": h(image.entry - image.base)})]
    for key, directory in (("imports", "IMAGE_DIRECTORY_ENTRY_IMPORT"), ("iat", "IMAGE_DIRECTORY_ENTRY_IAT"),
                           ("tls", "IMAGE_DIRECTORY_ENTRY_TLS"), ("pdata", "IMAGE_DIRECTORY_ENTRY_EXCEPTION")):
        found = image.directory(directory)
        if found:
            marks.append((key, found[0], found[1], words["in directory"], {"number": pefile.DIRECTORY_ENTRY[directory]}))

    source = GRAPH.format(name=words["map graph"], extra="rankdir=LR")
    source += f'  {quoted(words["map"])} [label={table(rows, header)}];\n'
    ports = {name: f"s{n}" for n, (name, *_rest) in enumerate(image.sections)}
    for key, start, size, where, facts in sorted(marks, key=lambda m: m[1]):
        node, title = words["marks"][key]
        section = image.section_of(start)
        if section is None:
            fail(f"the {WORDS['en']['marks'][key][1]} at {h(start)} lies in no section")
        lines = [f"<B>{esc(title)}</B>", f'{h(start)}']
        if size is not None:
            lines.append(esc(say(words["size"], h(size))))
        lines.extend(esc(line) for line in say(where, section=section, **facts).split("\n"))
        label = table([f'<TR><TD ALIGN="LEFT">{line}</TD></TR>' for line in lines], color="#fff7dd",
                      border="#b58900")
        source += f'  {quoted(node)} [label={label}];\n'
        source += f'  {quoted(words["map"])}:{ports[section]}:e -> {quoted(node)}:w [color="#b58900"];\n'
    return source + "}\n"


def path_to_main(image, path, words):
    ids = {key: quoted(name) for key, name in words["nodes"].items()}

    def node(key, title, lines, color):
        body = [f'<TR><TD ALIGN="LEFT"><B>{esc(title)}</B></TD></TR>']
        body += [f'<TR><TD ALIGN="LEFT">{esc(part)}</TD></TR>' for line in lines for part in line.split("\n")]
        return f'  {ids[key]} [label={table(body, color=color)}];\n'

    def span(bounds):
        return say(words["span"], begin=h(bounds[0]), end=h(bounds[1]))

    def imported(slot, stub):
        dll, _ = image.slots[slot]
        return [say(line, dll=dll, slot=h(slot), stub=h(stub)) for line in words["imported"]]

    def call(at, extra=""):
        return f'<{broken(say(words["call at"], h(at)))}{extra}>'

    count, entries, environment = path["arguments"]
    initterm_call, initterm_stub, initterm_slot, table_start, table_end, pointer = path["initterm"]
    getmainargs_call, getmainargs_stub, getmainargs_slot = path["getmainargs"]
    exit_stub, exit_slot = path["exit"]
    ours, theirs = "#eef4fb", "#f4f4f4"
    stores = words["stores"]

    source = GRAPH.format(name=words["path graph"], extra="rankdir=TB")
    source += node("entry", words["entry point"], [
        f'{h(path["entry"])} (AddressOfEntryPoint {h(path["entry"] - image.base)})'], ours)
    source += node("startup", words["startup"], [span(path["startup"])], ours)
    source += node("initterm", "_initterm", imported(initterm_slot, initterm_stub) + [
        say(words["runs"], begin=h(table_start), end=h(table_end))], theirs)
    source += node("initialiser", words["initialiser"], [
        span(path["initialiser"]),
        say(words["listed"], address=h(pointer), section=image.section_of(pointer))], ours)
    source += node("getmainargs", "__getmainargs", imported(getmainargs_slot, getmainargs_stub) + [
        say(stores[0], h(count)), say(stores[1], h(entries)), say(stores[2], h(environment))], theirs)
    source += node("main", "main", [span(path["main"])], "#e8f5e0")
    source += node("exit", "exit", imported(exit_slot, exit_stub), theirs)

    source += f'  {ids["entry"]} -> {ids["startup"]} [label={call(path["entry_call"])}];\n'
    source += f'  {ids["startup"]} -> {ids["initterm"]} [label={call(initterm_call, "<BR/>1")}];\n'
    source += f'  {ids["initterm"]} -> {ids["initialiser"]} [label=<{broken(words["calls each"])}>];\n'
    source += f'  {ids["initialiser"]} -> {ids["getmainargs"]} [label={call(getmainargs_call)}];\n'
    arguments = (f'<BR/>ecx = [{h(count)}]<BR/>rdx = [{h(entries)}]<BR/>r8 = [{h(environment)}]')
    source += f'  {ids["startup"]} -> {ids["main"]} [label={call(path["main_call"], arguments + "<BR/>2")}];\n'
    source += (f'  {ids["startup"]} -> {ids["exit"]} [label=<{h(path["exit_move"])}: mov ecx, eax'
               f'<BR/>{broken(say(words["call at"], h(path["exit_call"])))}<BR/>{broken(words["result"])}>];\n')
    source += f'  {ids["main"]} -> {ids["exit"]} [style=dashed label="eax" color="#666666"];\n'
    source += f'  {{ rank=same; {ids["initterm"]}; {ids["main"]}; }}\n'
    return source + "}\n"


def main_cfg(image, path, words):
    blocks = blocks_of(image, *path["main"])
    # Each conditional jump's edges say its condition in words, as facts.py
    # reads it (CONDITIONS): one it does not read is named, not guessed.
    for block in blocks:
        for insn in block:
            if is_jump(insn) and insn.id != x86.X86_INS_JMP and insn.mnemonic not in CONDITIONS:
                raise Unexpected(f"main's jump at {h(insn.address)}, {insn.mnemonic}, is none whose condition "
                                 f"the pictures can say (they know {', '.join(sorted(CONDITIONS))})")
    flags, gate = find_gate(blocks)
    starts = [block[0].address for block in blocks]
    source = GRAPH.format(name="main", extra='rankdir=TB labelloc=t label="main" fontsize=14')
    for block in blocks:
        rows = []
        for insn in block:
            text, imported = comment(image, insn, words)
            color = ' BGCOLOR="#ffe9a8"' if insn in (flags, gate) else ""
            # A note of more than one line goes on in the rows below its
            # instruction's, under itself.
            notes = [f'<FONT COLOR="{"#1f5fa8" if imported else "#666666"}">{esc(part)}</FONT>'
                     for part in ("; " + text).split("\n")] if text else [""]
            rows.append(f'<TR><TD ALIGN="LEFT"{color}><FONT COLOR="#666666">{h(insn.address)}</FONT></TD>'
                        f'<TD ALIGN="LEFT"{color}>{esc((insn.mnemonic + " " + insn.op_str).strip())}</TD>'
                        f'<TD ALIGN="LEFT"{color}>{notes[0]}</TD></TR>')
            rows.extend(f'<TR><TD{color}></TD><TD{color}></TD><TD ALIGN="LEFT"{color}>{note}</TD></TR>'
                        for note in notes[1:])
        first = block[0].address
        title = f"main {h(first)}" if first == path["main"][0] else say(words["block"], h(first))
        if gate in block:
            # The block's own address first: the gate is its last two rows.
            title += words["with gate"]
        header = f'<TR><TD ALIGN="LEFT" COLSPAN="3"><B>{esc(title)}</B></TD></TR>'
        source += f'  "{h(first)}" [label={table(rows, header, color="#ffffff")}];\n'
    for n, block in enumerate(blocks):
        last = block[-1]
        following = starts[n + 1] if n + 1 < len(blocks) else None
        edges = []
        if last.id == x86.X86_INS_RET:
            pass
        elif is_jump(last):
            target = last.operands[0].imm
            if last.id == x86.X86_INS_JMP:
                edges.append((target, "", ""))
            else:
                taken, not_taken = condition(last, block, words)
                edges.append((target, say(words["taken"], jump=last.mnemonic, condition=taken), ""))
                edges.append((following, say(words["not taken"], jump=last.mnemonic, condition=not_taken), ""))
        elif following is not None:
            edges.append((following, "", ""))
        for target, label, _ in edges:
            style = ' penwidth=2 color="#b58900" fontcolor="#7a5c00"' if last is gate else ""
            source += f'  "{h(block[0].address)}" -> "{h(target)}" [label=<{broken(label)}>{style}];\n'
    return source + "}\n"


def condition(jump, block, words):
    """What the jump's condition says, in the words of the comparison before it."""
    before = [insn for insn in block if insn.id in (x86.X86_INS_CMP, x86.X86_INS_TEST)]
    taken, not_taken = CONDITIONS[jump.mnemonic]
    if not before:
        return taken, not_taken
    test = before[-1]
    left, right = test.op_str.split(", ")
    if test.id == x86.X86_INS_TEST and left == right:
        right = "0"
    elif test.operands[1].type == x86.X86_OP_IMM:
        right = f"{h(test.operands[1].imm)} ({test.operands[1].imm})"
    sign = words["unsigned"] if jump.mnemonic in UNSIGNED else ""
    return f"{left} {taken} {right}{sign}", f"{left} {not_taken} {right}{sign}"


def main():
    parser = argparse.ArgumentParser(
        description="Draws ornek.exe's file map, its way to main and main's graph, in English and Turkish.")
    parser.add_argument("--out", required=True, help="the folder to write the six SVG files to")
    parser.add_argument("--dot", default="dot", help="Graphviz's dot")
    parser.add_argument("exe")
    arguments = parser.parse_args()
    try:
        image = Image(arguments.exe)
        path = find_path(image)
        drawn = [(name, words, source) for words in WORDS.values()
                 for name, source in (("file-map", file_map(image, words)),
                                      ("path-to-main", path_to_main(image, path, words)),
                                      ("main-cfg", main_cfg(image, path, words)))]
    except Unexpected as error:
        fail(str(error))
    os.makedirs(arguments.out, exist_ok=True)
    # Each picture's title is its graph's name, which the picture shows.
    titles = {"file-map": "map graph", "path-to-main": "path graph"}
    for name, words, source in drawn:
        title = words[titles[name]] if name in titles else "main"
        render(arguments.dot, source, os.path.join(arguments.out, name + words["suffix"] + ".svg"),
               title, words["descriptions"][name], words["lang"])


if __name__ == "__main__":
    main()
