#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks this machine against the kit: runs every command that the kit's
texts show with their output, as a student would run them, and says for
each whether it printed what the text says.

    python3 check.py [--signers FILE] [--lanes N] [--timings] [TEXT...]

Run it from anywhere; it works in the folder it sits in, the kit's top
folder. TEXT is a text of the kit, relative to that folder; without one it
checks README.md and the answer key, docs/analysis.md. Before it runs
anything it checks every file against SHA256SUMS, and it refuses to go on
when one was changed: the commands it runs are the texts' own.

SHA256SUMS proves the kit whole, not who made it: a kit changed and its
sums made again passes too. With --signers FILE, an OpenSSH allowed-signers
file made from the maintainer's published key, it first has ssh-keygen find
who signed SHA256SUMS.sig (-Y find-principals) and verify that signature of
SHA256SUMS for the release (-Y verify, namespace ornek-release), and runs
nothing unless it holds; the files are then checked against the very bytes
verified. Its first line says which of the two it proved.

Each command runs with bash, in a copy of the kit's folder (so that what
the commands write stays out of the kit) inside a folder named as the one
the kit is in (so that a kit unpacked on ~/Masaüstü runs its commands in a
folder of that name too), as if in a new terminal:
HOME is a fresh folder of its own (so Wine makes a fresh prefix in it, and
neither your home nor your own Wine prefix is touched), there is no display
and no WINEPREFIX, WINEDEBUG or WINEDLLOVERRIDES, and no Wine server is left
running from another command. Only the files and what an `export` command
sets carry over to later commands. Each text starts from a copy and a home
of its own; all copies are deleted at the end.

A text's set-up (its commands outside the numbered answers) runs in order.
Then the answers' commands run up to N at a time (--lanes; by default four
times the processors and two more, at most 16), at a lower priority than a
set-up, and their lines are printed in the text's order. A command that
names a file that is not the kit's own (patched/ornek.exe, flags.dbg) runs
after each earlier command that names it, in the same folder, so that it
sees what they wrote; every other runs in a copy of the folder as the
set-up left it, and sees no file of another answer's. A command that runs
Wine, or names the home or the prefix, gets a copy of the home as the
set-up left it (its server stopped, so its registry written; the prefix's
DLLs and programs hard links, every other file, the registry among them,
copied), so no server of another command's is running for it; an export's
paths of the home and the folder name the copies. When a command's server
has stopped, any Wine program of its home still running (one that was
starting as the server stopped, which no server then ends) is ended. A
command that needs no Wine waits for no Wine server to stop, and those of
the answers start while the set-up's Wine commands still run. When a
set-up ends with commands that only read or change Wine's trace settings
(`wine reg add`, `delete` or `query` of HKCU\Software\Wine\Debug, or
`wine reg import` of a file of the kit's that holds that key alone), the
answers start before them: a lane in which no command sets WINEDEBUG gets
the home as the set-up left it before them (Wine reads those settings only
for the traces that WINEDEBUG turns on), and in every other lane the first
command that needs the home waits for the set-up's end. --timings prints on
standard error, for each command and each stop of a Wine server, when it
started and ended, in seconds from the start of the check.

For the key (docs/analysis.md, docs/analysis.tr.md), when the kit holds
the key sheet (answer-sheet.key.txt), each value of the sheet that a
command of the key prints must be in what that command printed: a sheet
that is stale for the exe makes that command differ, with a line that
names the label and the command. The key sheet's own lines, which the
blank sheet leaves out, say which command prints which value
("#: printed by answer 12: $ …"), and which values no command prints.

In a `console` block of a text, a line that starts with "$ " is a command
(a trailing backslash continues it), and the lines up to the next command
are exactly what it prints on standard output; it must exit with status 0.
Two things may differ: Wine's CR LF line ends are read as LF, and a
hexadecimal number of 8 to 16 digits from 0x10000 up that lies outside the
program's own image (heap, stack and DLL addresses, which Wine picks) stands
for any such number. Addresses inside ornek.exe are fixed and must match.

Wine's own start-up fails now and then (about once in 5,000 starts here),
before the program runs. A command whose output shows that, or that runs
Wine with its standard error sent elsewhere and prints nothing, is run once
more, and the line says so; a second failure stands.

It reads only the kit's own files: each must be a regular file inside the
kit's folder, SHA256SUMS too, reached by no symbolic link, and ornek.exe
must be one of those SHA256SUMS lists. What a command prints is kept up to
1 MiB, and a difference is shown in at most 40 lines of 200 characters.

Exit status: 0 when every command printed what its text says, 1 when one
did not, 2 when the kit cannot be checked (a changed, missing, linked,
unreadable or cut-short file; with --signers, a SHA256SUMS.sig missing or
not verified, or no ssh-keygen; no Wine, a --wineserver that is no program, a
key sheet that is not written as the kit writes it, or a key that lacks a
command that the key sheet names),
with one line saying why; its copy of the kit and its home are removed on
every way out. Ctrl-C, SIGTERM or SIGHUP, the end of the process that
started it, or its output closed stop it within seconds, with exit status
130: what its commands started, Wine's servers and programs too, is ended.

Only Python's standard library is used, and the programs the lab installs;
kitlib.py (the texts' console blocks, the sheet's format) and lanes.py (how
the commands run) are its own modules, beside it in the teacher edition.
"""

import argparse
import contextlib
import difflib
import hashlib
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import threading
import time

# The modules beside this file, which the teacher edition ships with it.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kitlib  # noqa: E402
import lanes as scheduler  # noqa: E402
sys.path.pop(0)

# How the commands run, scheduler's; the names that scripts and tests use.
from lanes import (  # noqa: E402
    CLOSE_WAIT, COMMAND_TIMEOUT, ERROR_LIMIT, LINK_SIZE, NOT_THE_READERS, OUTPUT_LIMIT, RUNS_WINE, STOP_ASKED,
    STOP_WAIT, TIDYING, TIMINGS, Refused, Stopped, Terminal, copied_files, copy_home, default_lanes,
    end_processes_in, find_wine, lanes, processes_in, stop_wine, wine_start_failed)
WINE_START_FAILURES = kitlib.WINE_START_FAILURES

KIT = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TEXTS = ["README.md", os.path.join("docs", "analysis.md")]
PROGRAM = "ornek.exe"
# What the release's signatures are made for (ssh-keygen -Y sign -n).
SIGNATURE_NAMESPACE = "ornek-release"
DIFF_LINES = 40
DIFF_WIDTH = 200

BLOCK = kitlib.BLOCK
ADDRESS = re.compile(r"\b[0-9a-fA-F]{8,16}\b")

def kit_file(kit, name):
    """The path of the kit's file `name` (as SHA256SUMS writes it, with
    "/"), once it is known to be a regular file inside the kit: no symbolic
    link on the way to it, so nothing it leads to lies outside."""
    path = kit
    for part in name.split("/"):
        path = os.path.join(path, part)
        try:
            info = os.lstat(path)
        except FileNotFoundError:
            raise Refused(f"{name} is missing: the kit is not as it was made") from None
        except OSError as error:
            raise Refused(f"{name} cannot be read: {error.strerror}") from None
        if stat.S_ISLNK(info.st_mode):
            raise Refused(f"{name} is a symbolic link ({os.path.relpath(path, kit)} leads to "
                          f"{os.readlink(path)!r}): the kit holds its own files, and check.py reads no other")
    if not stat.S_ISREG(info.st_mode):
        raise Refused(f"{name} is not a regular file")
    return path


def read_text(kit, name):
    try:
        with open(kit_file(kit, name), encoding="utf-8") as file:
            return file.read()
    except UnicodeDecodeError:
        raise Refused(f"{name} is not UTF-8 text") from None
    except OSError as error:
        raise Refused(f"{name} cannot be read: {error.strerror}") from None


def sha256(kit, name):
    digest = hashlib.sha256()
    try:
        with open(kit_file(kit, name), "rb") as file:
            for chunk in iter(lambda: file.read(1 << 16), b""):
                digest.update(chunk)
    except OSError as error:
        raise Refused(f"{name} cannot be read: {error.strerror}") from None
    return digest.hexdigest()


def verify_signature(kit, signers):
    """Who made the kit. With `signers` (an OpenSSH allowed-signers file),
    SHA256SUMS's text, once ssh-keygen has found that SHA256SUMS.sig signs
    those very bytes for the release's namespace, by a key `signers` allows,
    and the line that names the signer; without, no text (SHA256SUMS is read
    as it is checked) and the line that says the sums prove integrity only."""
    if signers is None:
        return None, "check.py: no --signers given, so SHA256SUMS proves the kit is whole, not who made it"
    if not os.path.lexists(os.path.join(kit, "SHA256SUMS")):
        raise Refused(f"{os.path.join(kit, 'SHA256SUMS')} is missing, so the kit's files cannot be checked")
    if not os.path.lexists(os.path.join(kit, "SHA256SUMS.sig")):
        raise Refused("SHA256SUMS.sig is missing: the kit is not signed, so --signers cannot tell who made it")
    keygen = shutil.which("ssh-keygen")
    if not keygen:
        raise Refused("ssh-keygen, which checks SHA256SUMS.sig for --signers, is not found: "
                      "install the Debian package openssh-client")
    if not os.path.isfile(signers):
        raise Refused(f"--signers {signers}: no such file")
    signature = kit_file(kit, "SHA256SUMS.sig")
    try:
        with open(kit_file(kit, "SHA256SUMS"), "rb") as file:
            sums = file.read()
    except OSError as error:
        raise Refused(f"SHA256SUMS cannot be read: {error.strerror}") from None

    def keygen_says(*arguments, message=b""):
        try:
            done = subprocess.run([keygen, "-Y", *arguments, "-f", signers, "-s", signature], input=message,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        except subprocess.TimeoutExpired:
            raise Refused("ssh-keygen took over a minute to check SHA256SUMS.sig") from None
        said = (done.stderr or done.stdout).decode("utf-8", "replace").strip().splitlines()
        return done.returncode, done.stdout.decode("utf-8", "replace"), said[-1] if said else ""

    status, found, said = keygen_says("find-principals")
    principals = [line.strip() for line in found.splitlines() if line.strip()]
    if status != 0 or not principals:
        raise Refused(f"SHA256SUMS.sig is not signed by a key that {signers} allows (ssh-keygen: {said})")
    for principal in principals:
        status, _, said = keygen_says("verify", "-I", principal, "-n", SIGNATURE_NAMESPACE, message=sums)
        if status == 0:
            try:
                text = sums.decode("utf-8")
            except UnicodeDecodeError:
                raise Refused("SHA256SUMS is not UTF-8 text") from None
            return text, (f"check.py: SHA256SUMS is signed by {principal}, as {signers} allows, "
                          "and every file matches it")
    raise Refused(f"SHA256SUMS.sig, by {principals[0]}, does not verify SHA256SUMS as signed for "
                  f"{SIGNATURE_NAMESPACE}: the kit is not as its maker signed it (ssh-keygen: {said})")


def verify_checksums(kit, texts, sums=None):
    """Every file SHA256SUMS lists is there with that hash, and so is every
    text to be run. `sums`: SHA256SUMS's text, as verify_signature read it."""
    if not os.path.lexists(os.path.join(kit, "SHA256SUMS")):
        raise Refused(f"{os.path.join(kit, 'SHA256SUMS')} is missing, so the kit's files cannot be checked")
    listed = {}
    for number, line in enumerate((read_text(kit, "SHA256SUMS") if sums is None else sums).splitlines(), 1):
        # As sha256sum -c reads it: the hash in either case.
        match = re.fullmatch(r"([0-9a-fA-F]{64}) [ *](.+)", line)
        if not match:
            raise Refused(f"SHA256SUMS line {number} is not 'HASH  FILE': {line!r}")
        name = match[2]
        if name.startswith("/") or ".." in name.split("/"):
            raise Refused(f"SHA256SUMS line {number} names a file outside the kit: {name!r}")
        if os.path.normpath(name) != name or name == "SHA256SUMS":
            raise Refused(f"SHA256SUMS line {number} names no file of the kit: {name!r}")
        listed[name] = match[1].lower()
    if PROGRAM not in listed:
        raise Refused(f"SHA256SUMS does not list {PROGRAM}: the kit's program cannot be checked")
    for name, expected in sorted(listed.items()):
        if sha256(kit, name) != expected:
            raise Refused(f"{name} does not match SHA256SUMS: it was changed after the kit was "
                          "made, and this check runs the kit's own commands only")
    for text in texts:
        if text.replace(os.sep, "/") not in listed:
            raise Refused(f"{text} is not one of the kit's files in SHA256SUMS")
    return sorted(listed)


def copy_kit(kit, files, scratch):
    """A copy of the kit's files, and SHA256SUMS, in a folder of the same
    name under `scratch`: the commands write files of their own (a patched
    copy, a rule), which must not land in the kit or meet a previous run's.
    The copy sits in a folder named as the kit's own parent, so that the
    commands meet the letters and spaces of the reader's path (winedbg
    prints it, in Windows' ANSI code page)."""
    copy = os.path.join(scratch, os.path.basename(os.path.dirname(kit)), os.path.basename(kit))
    for name in files + ["SHA256SUMS"]:
        os.makedirs(os.path.dirname(os.path.join(copy, name)), exist_ok=True)
        shutil.copy2(os.path.join(kit, name), os.path.join(copy, name))
    return copy


def image_range(path):
    """The addresses of the program's own image: from its image base to the
    end of the image, as its PE32+ header gives them. A file cut short, of
    its headers or of its sections, is refused."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        raise Refused(f"{path} cannot be read: {error.strerror}") from None
    try:
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise Refused(f"{path} is not a PE file")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise Refused(f"{path} is not a PE32+ file")
        (base,) = struct.unpack_from("<Q", data, optional + 24)
        (size,) = struct.unpack_from("<I", data, optional + 56)
        table = optional + optional_size
        end = max(sum(struct.unpack_from("<II", data, table + 40 * index + 16)) for index in range(sections))
    except (struct.error, ValueError):
        raise Refused(f"{path} is cut short: its headers end early, so it is no whole PE file") from None
    if len(data) < end:
        raise Refused(f"{path} is cut short: its sections end at byte {end}, the file at {len(data)}")
    return base, base + size


def commands(text):
    """(where, command, expected output) for each command that `text` shows
    with its output, in order (kitlib.commands)."""
    try:
        return kitlib.commands(text)
    except kitlib.Malformed as error:
        raise Refused(str(error)) from None


def comparable(output, image):
    """`output` with the allowances made: LF line ends, and each address
    that Wine picks replaced by a placeholder."""
    low, high = image

    def address(match):
        value = int(match[0], 16)
        return match[0] if value < 0x10000 or low <= value < high else "<address>"

    return ADDRESS.sub(address, output.replace("\r\n", "\n"))


def difference(expected, actual, limit=DIFF_LINES, width=DIFF_WIDTH):
    """A short unified diff of what the text shows and what was printed:
    at most `limit` lines, each cut at `width` characters."""
    lines = list(difflib.unified_diff(expected.splitlines(), actual.splitlines(),
                                      "shown in the text", "printed", n=2, lineterm=""))
    more = [f"... {len(lines) - limit} more lines"] if len(lines) > limit else []
    return "\n".join(line if len(line) <= width else f"{line[:width]} [... {len(line) - width} more characters]"
                     for line in lines[:limit]) + ("\n" + more[0] if more else "")


def runs(kit, files, shown, wineserver, lanes_at_once=None):
    """Each of `shown` in turn, as (text, where, command, expected, run), run
    as scheduler.runs() says, in copies of this kit's files."""
    return scheduler.runs(kit, files, shown, wineserver, lanes_at_once, read_text, copy_kit)


def shown_commands(kit, texts):
    """(text, where, command, expected output) for each command of `texts`,
    in the order they run."""
    shown = [(text, where, command, expected)
             for text in texts
             for where, command, expected in commands(read_text(kit, text.replace(os.sep, "/")))]
    if not shown:
        raise Refused(f"{', '.join(texts)} show no command")
    return shown


KEY_SHEET = kitlib.KEY_SHEET
KEY_TEXTS = {"docs/analysis.md", "docs/analysis.tr.md"}
# The calls that answers 18, 27 and 28 count.
COUNTED_CALLS = re.compile(r"^Call KERNEL32\.(VirtualAlloc|VirtualFree|OpenProcess|CloseHandle)\(", re.MULTILINE)


def read_key_sheet(kit):
    """The value lines of the key sheet, each a kitlib.Line: its label,
    kind, points and value, and which command of the key prints it."""
    try:
        return kitlib.read_sheet(read_text(kit, KEY_SHEET))
    except kitlib.Malformed as error:
        raise Refused(f"{KEY_SHEET}: {error}") from None


def sheet_checks(kit, files, shown, image_base):
    """index in `shown`: [(label, value, kind, lines)] for the values of the
    key sheet that each command of a key prints, as the key sheet's own
    lines say ("#: printed by answer 12: $ …"): of the commands of that
    answer that start so, the first whose output, as its text shows it,
    holds the value (or the first, when none does); nothing when the kit
    has no key sheet or no key is checked. A command that the key sheet
    names and the key lacks is refused: the two do not belong together."""
    checks = {}
    keys = sorted({text for text, *_ in shown if text.replace(os.sep, "/") in KEY_TEXTS})
    if KEY_SHEET not in files or not keys:
        return checks
    for line in read_key_sheet(kit):
        source = line.printed
        if not isinstance(source, kitlib.Source):
            continue
        try:
            check = (line.label, line.value, source.shows, source.lines and re.compile(source.lines))
            prints_value(line.value, source.shows, "", image_base)
        except re.error as error:
            raise Refused(f"{KEY_SHEET}: line {source.number}: {source.lines!r} is no pattern ({error})") from None
        except ValueError:
            raise Refused(f"{KEY_SHEET}: line {source.number}: check.py knows no value shown as {source.shows!r}") from None
        for text in keys:
            found = [index for index, (name, where, command, _) in enumerate(shown)
                     if name == text and where == f"answer {source.answer}" and command.startswith(source.start)]
            if not found:
                raise Refused(f"{text} shows no command `{source.start}…` in answer {source.answer}, which prints "
                              f"{KEY_SHEET}'s {line.label}")
            chosen = next((index for index in found if not stale_values([check], shown[index][3], image_base)),
                          found[0])
            checks.setdefault(chosen, []).append(check)
    return checks


def prints_value(value, kind, output, image_base):
    """Whether `output` shows the key sheet's `value` (any of its
    alternatives, "a | b"), written as `kind` says."""
    numbers = re.compile(r"(?<![\w.])(?:0x)?([0-9a-fA-F]+)(?![\w])")
    decimals = re.compile(r"(?<![\w.])(\d+)(?![\w])")

    def number(text, base=16):
        text = re.sub(r"\s*\(.*\)$", "", text.strip())
        try:
            return int(text, 0) if base == 10 else int(text, 16)
        except ValueError:
            return None

    def hexes(text):
        return {int(token, 16) for token in numbers.findall(text)}

    def members(text):
        return [member.strip() for member in text.split(",") if member.strip()]

    def one(alternative):
        if kind == "hash":
            return re.sub(r"[\s:]", "", alternative).lower() in output.lower()
        if kind in ("hex", "offset"):
            wanted = number(alternative)
            return wanted is not None and (wanted - image_base if kind == "offset" else wanted) in hexes(output)
        if kind == "hex of decimal":
            return number(alternative, 10) in hexes(output)
        if kind in ("dec", "decimal of hex"):
            wanted = number(alternative, 10 if kind == "dec" else 16)
            return wanted in {int(token) for token in decimals.findall(output)}
        if kind == "text":
            return re.search(r"(?<![\w+])" + re.escape(alternative) + r"(?![\w+])", output, re.IGNORECASE) is not None
        if kind == "names":
            # A name may follow its DLL's: msvcrt.strlen.
            return all(re.search(r"(?<!\w)" + re.escape(re.sub(r"(?i)\.dll$", "", name)) + r"(?:\.dll)?(?![\w.])",
                                 output, re.IGNORECASE) for name in members(alternative))
        if kind == "bytes":
            wanted = " ".join(re.findall(r"[0-9a-f]{2}", re.sub(r"0x", "", alternative.lower())))
            return wanted in re.sub(r"\s+", " ", output.lower())
        if kind == "pointers":
            data = "".join("".join(re.findall(r"(?<=\s)[0-9a-f]{8}(?=\s)", f" {line} ")) for line in output.splitlines())
            return all(number(member).to_bytes(8, "little").hex() in data for member in members(alternative))
        if kind.startswith("arguments "):
            _, name, first = kind.split()
            call = re.search(r"^Call \w+\." + name + r"\(([^)]*)\)", output, re.MULTILINE)
            if not call:
                return False
            arguments = [number(argument.split()[0]) for argument in call[1].split(",")]
            wanted = [number(member) for member in members(alternative)]
            return arguments[int(first):int(first) + len(wanted)] == wanted
        if kind == "calls":
            return number(alternative, 10) == len(COUNTED_CALLS.findall(output))
        if kind == "called":
            return ({name.lower() for name in members(alternative)}
                    == {name.lower() for name in COUNTED_CALLS.findall(output)})
        if kind.startswith("number line "):
            bare = [line for line in output.splitlines() if re.fullmatch(r"(?:0x)?[0-9a-fA-F]+", line.strip())]
            position = int(kind.split()[-1])
            return len(bare) >= position and number(bare[position - 1]) == number(alternative)
        if kind.startswith("match "):
            matched = re.search(r"^" + re.escape(kind.split()[1]) + r" ", output, re.MULTILINE) is not None
            return matched == (alternative.lower() in ("yes", "evet"))
        raise ValueError(kind)

    return any(one(alternative.strip()) for alternative in value.split("|"))


def stale_values(checks, output, image_base):
    """The (label, value) of `checks` that `output` does not show."""
    stale = []
    for label, value, kind, lines in checks:
        # A pattern as the key sheet's line gives it, compiled or not.
        shown = output if lines is None else "\n".join(line for line in output.splitlines()
                                                        if re.search(lines, line))
        if not prints_value(value, kind, shown, image_base):
            stale.append((label, value))
    return stale


def check(kit, files, texts, wineserver, out, lanes_at_once=None):
    """Runs every text's commands; returns the answers that differ."""
    image = image_range(kit_file(kit, PROGRAM))
    shown = shown_commands(kit, texts)
    sheet = sheet_checks(kit, files, shown, image[0])
    differing = []
    with contextlib.closing(runs(kit, files, shown, wineserver, lanes_at_once)) as each:
        for number, (text, where, command, expected, run) in enumerate(each, 1):
            label = f"[{number}/{len(shown)}] {text}, {where}"
            print(f"{label} …", end=" ", flush=True, file=out)
            status, stdout, stderr, note = run()
            printed = stdout.decode("utf-8", "replace")
            actual = comparable(printed, image)
            wanted = comparable(expected, image)
            stale = stale_values(sheet.get(number - 1, []), printed.replace("\r\n", "\n"), image[0])
            if note:
                print(f"({note})", end=" ", file=out)
            if status == 0 and actual == wanted and not stale:
                print("ok", file=out, flush=True)
                continue
            differing.append(f"{text}, {where}")
            print("DIFFERS", file=out)
            print(f"    $ {command}".replace("\n", "\n      "), file=out)
            first_line = command.split("\n")[0]
            for value_label, value in stale:
                print(f"    {KEY_SHEET}: {value_label} = {value} is not what `{first_line}` prints", file=out)
            # What it wrote on standard error, also when it ended well but
            # printed otherwise: a command such as `…; echo "exit status $?"`
            # hides the status of the command before the echo.
            if status != 0 or (actual != wanted and stderr.strip()):
                said = f"exit status {status}; standard error ends:" if status != 0 else "standard error ends:"
                print(f"    {said}", file=out)
                for line in stderr.decode("utf-8", "replace")[-1500:].splitlines()[-DIFF_LINES:]:
                    print(f"    | {line[:DIFF_WIDTH]}", file=out)
            if actual != wanted:
                for line in difference(wanted, actual).splitlines():
                    print(f"    {line}", file=out)
            out.flush()
    return len(shown), differing


class FirstLine:
    """`out`, on which `line` comes first: before the first command's
    line, after anything that refuses the kit before it runs one."""

    def __init__(self, line, out):
        self.line, self.out = line, out

    def write(self, text):
        if self.line is not None:
            self.out.write(self.line + "\n")
            self.line = None
        return self.out.write(text)

    def flush(self):
        self.out.flush()


def stopped(signum, frame):
    if STOP_ASKED.is_set():
        return
    STOP_ASKED.set()
    if not TIDYING.is_set():
        raise KeyboardInterrupt


STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def watch_parent(parent):
    """Stops the check when the process that started it has gone (a test
    or a terminal killed): nobody is left to read what it prints."""
    while os.getppid() == parent:
        time.sleep(0.5)
    os.kill(os.getpid(), signal.SIGHUP)


def say(line):
    """Writes a line on standard error, which may have been closed too."""
    try:
        print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def main():
    parser = argparse.ArgumentParser(description="Runs the kit's commands on this machine and "
                                     "says which print something else than the texts show.")
    parser.add_argument("texts", nargs="*", metavar="TEXT",
                        help=f"texts of the kit to check (default: {' '.join(DEFAULT_TEXTS)})")
    parser.add_argument("--signers", metavar="FILE",
                        help="an OpenSSH allowed-signers file: run nothing unless SHA256SUMS.sig shows that "
                        "a key it names signed SHA256SUMS")
    parser.add_argument("--wineserver", help="the wineserver of the wine command (default: found on PATH)")
    parser.add_argument("--lanes", type=int, metavar="N",
                        help=f"how many commands may run at once (default: {default_lanes()} here)")
    parser.add_argument("--timings", action="store_true",
                        help="print each command's start and end, in seconds from the start, on standard error")
    options = parser.parse_args()
    if options.timings:
        TIMINGS.out = sys.stderr
    if options.lanes is not None and options.lanes < 1:
        parser.error("--lanes: at least 1")
    texts = [os.path.normpath(text) for text in options.texts or DEFAULT_TEXTS]
    for number in STOPS:
        signal.signal(number, stopped)
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True, name="parent").start()
    try:
        sums, origin = verify_signature(KIT, options.signers)
        files = verify_checksums(KIT, texts, sums)
        wineserver = find_wine(options.wineserver)
        total, differing = check(KIT, files, texts, wineserver, FirstLine(origin, sys.stdout), options.lanes)
    except Refused as refused:
        say(f"check.py: {refused}")
        return 2
    except KeyboardInterrupt:
        say("\ncheck.py: stopped before the end; nothing is left behind")
        return 130
    except BrokenPipeError:
        say("check.py: stopped, as its output was closed; nothing is left behind")
        return 130
    if differing:
        answers = sorted(set(differing), key=differing.index)
        print(f"{total - len(differing)} of {total} commands print what the texts show; "
              f"these differ: {'; '.join(answers)}")
        return 1
    print(f"all {total} commands print what the texts show")
    return 0


if __name__ == "__main__":
    status = main()
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
    # Every copy is removed and every process of the check's is gone by now;
    # a thread still waiting (see Plan.close) is not waited for.
    os._exit(status)
