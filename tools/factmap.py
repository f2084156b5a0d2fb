# SPDX-License-Identifier: MIT
"""Where each value of one build of ornek.exe went in another, and the
kit's texts rewritten from the first build's values to the second's.

    from factmap import FactMap, rewrite_text
    moves = FactMap.of_files(old_exe, new_exe)
    new_text, changes, unmapped = rewrite_text(text, moves)

The facts are tools/facts.py's, of both files: every address it knows (the
entry point, main, its gate and calls, the start-up routine, the stubs, the
import slots, the TLS callbacks, the sections, the notice ...), paired by
where each stands in the facts, and each function of .pdata, paired by an
alignment of the two lists of function sizes (so a function put in between
is seen as one). An address that is no fact is placed by its neighbours: an
address between two facts of the same section that moved alike moved with
them, and one inside a function of .pdata moved with that function. An
address that neither places (two neighbours that moved apart, a function
that changed size) is not guessed: it is returned as unmapped.

The other numbers the facts give that changed (file offsets, sizes, the
RVA and file offset of each address) are rewritten where a text writes them
as numbers, hexadecimal with 0x or decimal of three digits or more, when one
old value has one new value (a decimal, also when the same number read as
an RVA or a file offset has one); one with more is left as written, and a
decimal one is returned as unmapped. So are the hashes (the file's SHA-256
and the patched copy's). In a command line a number given to dd's seek= or
skip=, od's -j, or tail -c + is a file offset and is placed as its address
is.

rewrite_text leaves the output lines of a console block alone (they are
what the commands print, and are made again by running them): it rewrites
the command lines of console blocks and everything else.
"""

import bisect
import difflib
import os
import re
import sys

# The forms of a value of the image and the console blocks, kitlib's, which
# the kit's scripts share.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "kit"))
import kitlib  # noqa: E402
sys.path.pop(0)

HEX_DIGITS = re.compile(r"[0-9a-fA-F]+")
# A value of the program's image as the texts write it, kitlib's forms: an
# offset in the module, WinDbg's two halves, a name Ghidra gives; and a
# hexadecimal number with or without 0x. An address on one of the bases a
# 64-bit Windows moves the image to (kitlib.WINDOWS_BASES) is the image's at
# its offset from that base (00007FF6C3A1277C for ornek.exe+0x277c).
MODULE_OFFSET, WINDBG, GHIDRA = kitlib.MODULE_OFFSET, kitlib.WINDBG, kitlib.GHIDRA
HASH = r"(?<![0-9A-Za-z_])(?P<hash>[0-9a-fA-F]{32}|[0-9a-fA-F]{40}|[0-9a-fA-F]{64})(?![0-9A-Za-z_])"
HEX = r"(?<![0-9A-Za-z_])(?P<prefix>0[xX])?(?P<hex>[0-9a-fA-F]{2,16})(?![0-9A-Za-z_])"
DECIMAL = r"(?<![0-9A-Za-z_.])(?P<decimal>[1-9][0-9]{2,})(?![0-9A-Za-z_]|\.[0-9])"
ESCAPED_ADDRESS = re.compile(r"(?:\\x[0-9a-fA-F]{2}){8}")
TOKEN = re.compile("|".join((MODULE_OFFSET, WINDBG, GHIDRA, HASH, HEX, DECIMAL)))
GROUPED_HASH = re.compile(r"(?<![0-9A-Za-z_])[0-9a-fA-F]{2,8}(?: [0-9a-fA-F]{2,8}){3,}(?![0-9A-Za-z_])")
# An address as the bytes that store it, as objdump -s groups them: two
# runs of 8 digits, little-endian ("80160040 01000000" for 0x140001680).
DUMPED_ADDRESS = re.compile(r"(?<![0-9A-Za-z_])([0-9a-f]{8}) ([0-9a-f]{8})(?![0-9A-Za-z_])")
# A file offset given to a command: dd's seek= and skip=, od's -j, tail -c +.
FILE_OFFSET_OPTION = re.compile(r"(?:\b(?:seek|skip|iseek|oseek)=|(?<!\S)-j ?|(?<!\S)--skip-bytes=|"
                                r"(?<!\S)tail -c \+)$")
# The facts that are no place in the file.
NOT_PLACES = {"hint", "number", "machine", "magic", "subsystem", "dll_characteristics", "time_stamp",
              "major_version", "linker_version", "limit", "checksum"}


def walk(facts, path=()):
    """(path, value) for every plain value of the facts, answers aside."""
    if isinstance(facts, dict):
        for key, value in facts.items():
            if key != "answers":
                yield from walk(value, path + (key,))
    elif isinstance(facts, list):
        for index, value in enumerate(facts):
            yield from walk(value, path + (index,))
    else:
        yield path, facts


def list_lengths(facts, path=()):
    """{path: length} for every list in the facts."""
    lengths = {}
    if isinstance(facts, dict):
        for key, value in facts.items():
            lengths.update(list_lengths(value, path + (key,)))
    elif isinstance(facts, list):
        lengths[path] = len(facts)
        for index, value in enumerate(facts):
            lengths.update(list_lengths(value, path + (index,)))
    return lengths


def pdata_functions(pe):
    """[(begin, end)] of each function that .pdata lists, as addresses."""
    base = pe.OPTIONAL_HEADER.ImageBase
    return [(base + entry.struct.BeginAddress, base + entry.struct.EndAddress)
            for entry in getattr(pe, "DIRECTORY_ENTRY_EXCEPTION", [])]


class Build:
    """What the map needs of one build: its facts, sections and functions."""

    def __init__(self, facts, functions):
        self.facts, self.functions = facts, functions
        header = facts["header"]
        self.base = header["image_base"]
        self.end = self.base + header["size_of_image"]
        self.headers = header["size_of_headers"]
        self.sections = [(s["address"], s["address"] + max(s["size"], s["file_size"]), s["file_offset"],
                          s["file_size"]) for s in facts["sections"]]

    def in_image(self, value):
        return self.base <= value < self.end

    def section_of(self, address):
        for number, (start, end, _, _) in enumerate(self.sections):
            if start <= address < end:
                return number
        return None

    def file_offset(self, address):
        if self.base <= address < self.base + self.headers:
            return address - self.base
        for start, _, offset, size in self.sections:
            if start <= address < start + size and offset:
                return offset + address - start
        return None

    def address_at(self, offset):
        if 0 <= offset < self.headers:
            return self.base + offset
        for start, _, file_offset, size in self.sections:
            if file_offset and file_offset <= offset < file_offset + size:
                return start + offset - file_offset
        return None


class FactMap:
    """Where the values of the build `old` are in the build `new`."""

    def __init__(self, old, new):
        self.old, self.new = old, new
        pairs, self.conflicts = {}, set()
        lengths_old, lengths_new = list_lengths(old.facts), list_lengths(new.facts)
        new_values = dict(walk(new.facts))
        numbers = {}
        hashes = {}
        for path, value in walk(old.facts):
            # Lists of another length are not paired item by item.
            if any(lengths_old.get(path[:n]) != lengths_new.get(path[:n])
                   for n in range(len(path)) if path[:n] in lengths_old):
                continue
            if path not in new_values:
                continue
            now = new_values[path]
            if isinstance(value, str) and isinstance(now, str) and re.fullmatch(r"[0-9a-f]{32,64}", value):
                hashes.setdefault(value, set()).add(now)
                continue
            if not isinstance(value, int) or isinstance(value, bool) or not isinstance(now, int):
                continue
            if path[-1] in NOT_PLACES or (len(path) > 1 and path[-2] in NOT_PLACES):
                continue
            if old.in_image(value) and new.in_image(now):
                pairs.setdefault(value, set()).add(now)
            elif not old.in_image(value) and not new.in_image(now):
                numbers.setdefault(value, set()).add(now)
        # The addresses the facts name, apart from the functions' bounds:
        # their file offsets are numbers a text writes in decimal too.
        named = set(pairs)
        # The functions of .pdata, paired where the two lists of sizes agree.
        sizes_old = [end - begin for begin, end in old.functions]
        sizes_new = [end - begin for begin, end in new.functions]
        self.functions = []
        matcher = difflib.SequenceMatcher(None, sizes_old, sizes_new, autojunk=False)
        for first, first_new, count in matcher.get_matching_blocks():
            for n in range(count):
                (begin, end), (begin_new, end_new) = old.functions[first + n], new.functions[first_new + n]
                self.functions.append((begin, end, begin_new - begin))
                pairs.setdefault(begin, set()).add(begin_new)
                pairs.setdefault(end, set()).add(end_new)
        self.functions.sort()
        # The end of a section whose size stayed is where it was from the
        # section's start: what lies after its last fact is placed by it.
        for (start, end, _, _), (start_new, end_new, _, _) in zip(old.sections, new.sections):
            if len(old.sections) == len(new.sections) and end - start == end_new - start_new:
                pairs.setdefault(end - 1, set()).add(end_new - 1)
        self.anchors = {}
        for value, now in pairs.items():
            if len(now) == 1:
                self.anchors[value] = next(iter(now))
            else:
                self.conflicts.add(value)
        self.sorted = sorted(self.anchors)
        # The RVA and the file offset of each address that moved are numbers
        # a text writes too.
        hex_numbers = {value: set(now) for value, now in numbers.items()}
        for value, now in self.anchors.items():
            hex_numbers.setdefault(value - old.base, set()).add(now - new.base)
            offset, offset_new = old.file_offset(value), new.file_offset(now)
            if offset is not None and offset_new is not None:
                hex_numbers.setdefault(offset, set()).add(offset_new)
                if value in named:
                    numbers.setdefault(offset, set()).add(offset_new)
        # A number in hex (0x...) may be any of them; one in decimal only a
        # number the facts give or the file offset of an address they name
        # (a function's bounds are too many to take a decimal for one).
        self.numbers = {value: next(iter(now)) for value, now in hex_numbers.items() if len(now) == 1}
        self.decimals = {value: next(iter(now)) for value, now in numbers.items()
                         if len(now) == 1 and len(hex_numbers[value]) == 1}
        self.ambiguous = {value for value, now in hex_numbers.items() if len(now) > 1}
        # A decimal that is a number the facts give, but not one with one
        # new value, is left as written and named: a text's decimal is a
        # file offset or a size the reader is told of. (A number in hex is
        # not named: the RVA of one address is often the file offset of
        # another that moved otherwise, and a name for each would bury
        # those that matter.)
        self.ambiguous_decimals = {value for value in numbers if value not in self.decimals}
        self.hashes = {value: next(iter(now)) for value, now in hashes.items() if len(now) == 1}

    @classmethod
    def of_files(cls, old_path, new_path):
        return cls(build_of(old_path), build_of(new_path))

    def address(self, value):
        """Where the old address `value` is in the new build, or None when
        the facts do not place it."""
        if value in self.anchors:
            return self.anchors[value]
        if value in self.conflicts:
            return None
        # The headers' fields are where the format puts them.
        if self.old.base <= value < self.old.base + self.old.headers and self.old.headers == self.new.headers:
            return value - self.old.base + self.new.base
        at = bisect.bisect_left(self.sorted, value)
        section = self.old.section_of(value)
        below = self.sorted[at - 1] if at > 0 else None
        above = self.sorted[at] if at < len(self.sorted) else None
        deltas = {self.anchors[near] - near for near in (below, above)
                  if near is not None and self.old.section_of(near) == section}
        if len(deltas) == 1 and below is not None and above is not None \
                and self.old.section_of(below) == self.old.section_of(above) == section:
            return value + deltas.pop()
        for begin, end, delta in self.functions:
            if begin <= value <= end:
                return value + delta
        return None

    def file_offset(self, offset):
        address = self.old.address_at(offset)
        if address is None:
            return offset
        now = self.address(address)
        return None if now is None else self.new.file_offset(now)

    def moved(self):
        """Whether anything the facts place is elsewhere in the new build."""
        return any(value != now for value, now in self.anchors.items()) or \
            any(value != now for value, now in self.numbers.items()) or \
            any(value != now for value, now in self.hashes.items())


def build_of(path):
    """The Build of the file at `path`, from tools/facts.py's facts."""
    import facts as fact_reader
    import pefile
    facts = fact_reader.plain(fact_reader.gather(path))
    return Build(facts, pdata_functions(pefile.PE(path, fast_load=False)))


def written_like(original, value, hexadecimal=True):
    """`value` written as `original` is: its case, its width with leading
    zeros."""
    if not hexadecimal:
        return str(value)
    digits = f"{value:x}"
    if any(c in "ABCDEF" for c in original):
        digits = digits.upper()
    if original.startswith("0") and len(original) > 1 and len(digits) < len(original):
        digits = digits.rjust(len(original), "0")
    return digits


def rewrite_line(line, moves, command=False):
    """`line` with each old value written as the new one; [(old, new)] of
    what changed; [token] of the values of the old image it could not
    place."""
    old = moves.old
    changes, unmapped = [], []

    def on_windows_base(value):
        """The address `value` on a Windows base, moved as the image's
        address at its offset; None if the facts do not place it; `value`
        if it is no such address."""
        base = kitlib.windows_base_of(value)
        if base is None or value - base >= old.end - old.base:
            return value
        now = moves.address(old.base + value - base)
        if now is None or now - moves.new.base >= kitlib.BASE_GRANULARITY:
            return None
        return base + now - moves.new.base

    def replace(match):
        token = match[0]
        if match["module"]:
            value = old.base + int(match["offset"], 16)
            now = moves.address(value)
            if now is None:
                unmapped.append(token)
                return token
            # x64dbg writes its offsets in capitals.
            new = match["module"] + written_like(match["offset"], now - moves.new.base)
            if match["module"].startswith("mod"):
                new = new.upper().replace("MOD.MAIN()", "mod.main()")
        elif match["high"]:
            value = int(match["high"] + match["low"], 16)
            if not old.in_image(value):
                now = on_windows_base(value)
            else:
                now = moves.address(value)
            if now is None:
                unmapped.append(token)
                return token
            digits = written_like(match["high"] + match["low"], now).rjust(16, "0")
            new = f"{digits[:8]}`{digits[8:]}"
        elif match["ghidra"]:
            value = int(match["named"], 16)
            if not old.in_image(value):
                return token
            now = moves.address(value)
            if now is None:
                unmapped.append(token)
                return token
            new = match["ghidra"] + written_like(match["named"], now)
        elif match["hash"]:
            new = moves.hashes.get(token.lower(), token)
            if token.isupper():
                new = new.upper()
        elif match["hex"] and (match["prefix"] or not match["hex"].isdigit() or
                               (len(match["hex"]) >= 8 and old.in_image(int(match["hex"], 16)))):
            value = int(match["hex"], 16)
            prefix = match["prefix"] or ""
            before = line[:match.start()]
            if command and FILE_OFFSET_OPTION.search(before) and prefix:
                now = moves.file_offset(value)
                if now is None:
                    unmapped.append(token)
                    return token
            elif old.in_image(value) and (prefix or len(match["hex"]) >= 8):
                now = moves.address(value)
                if now is None:
                    unmapped.append(token)
                    return token
            elif prefix and value in moves.numbers:
                now = moves.numbers[value]
            elif len(match["hex"]) >= 12 and kitlib.windows_base_of(value) is not None:
                now = on_windows_base(value)
                if now is None:
                    unmapped.append(token)
                    return token
            else:
                return token
            new = prefix + written_like(match["hex"], now)
        else:
            digits = match["hex"] or match["decimal"]
            value = int(digits)
            before, after = line[:match.start()], line[match.end():]
            # A part of a version (1.0.0) is no value.
            if re.search(r"[0-9]\.$", before) or re.match(r"\.[0-9]", after):
                return token
            if command and FILE_OFFSET_OPTION.search(before):
                now = moves.file_offset(value)
                if now is None:
                    unmapped.append(token)
                    return token
            elif old.in_image(value) and len(digits) >= 10:
                # An address in decimal (5368719228).
                now = moves.address(value)
                if now is None:
                    unmapped.append(token)
                    return token
            elif value >= 100 and value in moves.decimals:
                now = moves.decimals[value]
            elif value >= 100 and value in moves.ambiguous_decimals:
                unmapped.append(token)
                return token
            else:
                return token
            new = str(now).rjust(len(digits), "0") if digits.startswith("0") else str(now)
        if new != token:
            changes.append((token, new))
        return new

    def replace_bytes(match):
        # An address as the bytes that store it, little-endian, as printf's
        # escapes write them ('\x50\x16\x00\x40\x01\x00\x00\x00').
        token = match[0]
        value = int.from_bytes(bytes.fromhex(token.replace("\\x", "")), "little")
        if not old.in_image(value):
            return token
        now = moves.address(value)
        if now is None:
            unmapped.append(token)
            return token
        new = "".join(f"\\x{byte:02x}" for byte in now.to_bytes(8, "little"))
        if any(c in "ABCDEF" for c in token):
            new = new.upper().replace("\\X", "\\x")
        if new != token:
            changes.append((token, new))
        return new

    def replace_dumped(match):
        token = match[0]
        value = int.from_bytes(bytes.fromhex(match[1] + match[2]), "little")
        if not old.in_image(value):
            return token
        now = moves.address(value)
        if now is None:
            unmapped.append(token)
            return token
        digits = now.to_bytes(8, "little").hex()
        new = f"{digits[:8]} {digits[8:]}"
        if new != token:
            changes.append((token, new))
        return new

    def replace_grouped(match):
        # A hash in groups of digits ("3cee 754b ...", "3c ee 75 ..."),
        # written anew in the same groups and case.
        token = match[0]
        new = moves.hashes.get(token.replace(" ", "").lower())
        if new is None:
            return token
        groups, at = [], 0
        for group in token.split(" "):
            groups.append(new[at:at + len(group)])
            at += len(group)
        new = " ".join(groups)
        if token.isupper() or (token.upper() == token and any(c in "ABCDEF" for c in token)):
            new = new.upper()
        if new != token:
            changes.append((token, new))
        return new

    rewritten = GROUPED_HASH.sub(replace_grouped, line)
    rewritten = TOKEN.sub(replace, DUMPED_ADDRESS.sub(replace_dumped, ESCAPED_ADDRESS.sub(replace_bytes, rewritten)))
    # A decimal read as hexadecimal, as grade.py's messages quote one
    # ("7042 reads as hex 0x7042"), follows the decimal.
    for was, now in list(changes):
        if was.isdigit() and now.isdigit() and f"0x{was}" in line and f"0x{was}" not in dict(changes):
            rewritten = re.sub(rf"(?<![0-9A-Za-z_])0x{was}(?![0-9A-Za-z_])", f"0x{now}", rewritten)
            changes.append((f"0x{was}", f"0x{now}"))
    return rewritten, changes, unmapped


def console_spans(text, block_pattern=None):
    """[(start, end, is_command)] of the lines of each console block
    (kitlib.console_lines): the command lines (a "$ " line and the lines
    that continue it) and the output lines. `block_pattern`, kitlib.BLOCK
    as callers pass it, is the only one there is."""
    return [span for _, spans in kitlib.console_lines(text) for span in spans]


def rewrite_text(text, moves, block_pattern=None):
    """The text with the old build's values written as the new build's,
    outside the outputs of its console blocks; [(line number, old, new)] of
    each change; [(line number, token)] of each value it could not place."""
    outputs = {start: end for start, end, is_command in console_spans(text, block_pattern) if not is_command}
    commands = {start for start, _, is_command in console_spans(text, block_pattern) if is_command}
    pieces, changes, unmapped = [], [], []
    offset = 0
    for number, line in enumerate(text.splitlines(keepends=True), 1):
        if offset in outputs:
            pieces.append(line)
        else:
            new, changed, missed = rewrite_line(line, moves, command=offset in commands)
            pieces.append(new)
            changes.extend((number, was, now) for was, now in changed)
            unmapped.extend((number, token) for token in missed)
        offset += len(line)
    return "".join(pieces), changes, unmapped
