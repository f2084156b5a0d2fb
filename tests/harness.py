# SPDX-License-Identifier: MIT
"""Runs ornek as a user would and captures what they would see.

Standard output and standard error go to files, never to pipes: Wine's
background processes inherit the program's descriptors and can hold a pipe
open long after the program has exited, and a reader waiting for its end
would wait with them.
"""

import argparse
import dataclasses
import fcntl
import hashlib
import importlib.machinery
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

# Failures raised here are reported at the test's own line: unittest leaves
# this module's frames out of the traceback.
__unittest = True

# "Örnek EXE: eğitim amaçlı, zararsız." and a line feed, in UTF-8.
NOTICE = bytes.fromhex(
    "C3 96 72 6E 65 6B 20 45 58 45 3A 20 65 C4 9F 69 74 69 6D 20"
    "61 6D 61 C3 A7 6C C4 B1 2C 20 7A 61 72 61 72 73 C4 B1 7A 2E 0A"
)

# Ways standard output can be given to the program.
TO_FILE = "a file"
CLOSED = "closed"
FULL = "/dev/full"
BROKEN_PIPE = "a pipe whose reader has gone"

RUN_TIMEOUT = 120

# How a run that Wine failed to start is told from one where the program
# failed is the kit's check.py's to say (it runs the kit's commands), and
# said there once. Under WINEDEBUG=-all Wine's loader says nothing when it
# fails, just as a program that exits 1 quietly would, so the runs here let
# Wine's memory errors through (err+virtual, quiet on every other run).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "kit"))
import check  # noqa: E402

sys.path.pop(0)
# Unpacking an edition is tools/update-kit's too, which takes it from tools/.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tools"))
import kitshared  # noqa: E402

sys.path.pop(0)
unpack_release = kitshared.unpack_release
WINE_START_FAILURES = check.WINE_START_FAILURES
WINE_DEBUG_FOR_START_FAILURES = "err+virtual"


def wine_start_failed(run):
    """Why `run`, a run of Wine, failed in Wine's own start-up rather than in
    the program; None if its standard error shows no such failure. The exit
    status is not looked at (Wine exits 1 when the page is taken), as a
    pipeline's status is its last command's. A program that fails by
    itself, by exiting 1 or printing nothing, matches none of them."""
    return check.wine_start_failed(run.stderr)


@dataclasses.dataclass
class Run:
    returncode: int
    stdout: bytes  # empty unless standard output went to a file
    stderr: bytes


class Program:
    def __init__(self, path, emulator=None):
        """The program at `path`, run by itself or, with `emulator`, by Wine's
        loader."""
        self.command = ([emulator] if emulator else []) + [path]
        self.wine = bool(emulator)

    def run(self, arguments, stdout=TO_FILE, cwd=None, env=None, file_size_limit=None):
        """Runs the program with `arguments` after its name and waits for it.
        With `file_size_limit`, no file the program writes may grow past that
        many bytes (RLIMIT_FSIZE), its standard output and error included.

        Under Wine, a run that fails in Wine's start-up (wine_start_failed)
        is run once more, with a line on standard error that says so and
        why; if that fails the same way too, the test fails. Any other
        outcome is returned as it came, for the test to judge."""
        environment = dict(os.environ, **(env or {}))
        if not self.wine:
            return self._run_once(arguments, stdout, cwd, environment, file_size_limit)
        if environment.get("WINEDEBUG"):
            environment["WINEDEBUG"] += "," + WINE_DEBUG_FOR_START_FAILURES
        run = self._run_once(arguments, stdout, cwd, environment, file_size_limit)
        why = wine_start_failed(run)
        if not why:
            return run
        shown = " ".join(self.command + list(arguments[:3])) + (f" and {len(arguments) - 3} more"
                                                                if len(arguments) > 3 else "")
        print(f"harness: running once more, as Wine failed to start (status {run.returncode}): {why}: "
              f"{shown}", file=sys.stderr, flush=True)
        run = self._run_once(arguments, stdout, cwd, environment, file_size_limit)
        why = wine_start_failed(run)
        if why:
            raise AssertionError(f"Wine failed to start twice in a row (status {run.returncode}): {why}: {shown}")
        return run

    def _run_once(self, arguments, stdout, cwd, environment, file_size_limit):
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            read_end = write_end = None
            steps = []
            if file_size_limit is not None:
                limit = (file_size_limit, file_size_limit)
                steps.append(lambda: resource.setrlimit(resource.RLIMIT_FSIZE, limit))
            if stdout == TO_FILE:
                target = out
            elif stdout == CLOSED:
                target = None
                steps.append(lambda: os.close(1))
            elif stdout == FULL:
                target = open("/dev/full", "wb")
            elif stdout == BROKEN_PIPE:
                read_end, write_end = os.pipe()
                os.close(read_end)
                target = write_end
            else:
                raise ValueError(stdout)

            def preexec():
                for step in steps:
                    step()

            try:
                # restore_signals (the default) gives the program the default
                # actions of SIGPIPE and SIGXFSZ back, as a shell would.
                completed = subprocess.run(
                    self.command + list(arguments),
                    stdin=subprocess.DEVNULL,
                    stdout=target,
                    stderr=err,
                    cwd=cwd,
                    env=environment,
                    preexec_fn=preexec if steps else None,
                    timeout=RUN_TIMEOUT,
                )
            finally:
                if stdout == FULL:
                    target.close()
                if write_end is not None:
                    os.close(write_end)
            out.seek(0)
            err.seek(0)
            return Run(completed.returncode, out.read(), err.read())


def assert_same_bytes(test, actual, expected, window=16, run=None):
    """Fails `test` unless `actual` is `expected`, with a short message: both
    lengths, the first offset where they part, and the bytes around it in
    hexadecimal and as ASCII, with a caret under the first that differs; and
    the exit status and the end of standard error of `run`, if given."""
    if actual == expected:
        return
    offset = next((i for i, (a, e) in enumerate(zip(actual, expected)) if a != e),
                  min(len(actual), len(expected)))
    start = max(0, offset - window // 2)

    def row(label, data):
        shown = data[start:start + window]
        text = "".join(chr(byte) if 0x20 <= byte < 0x7F else "." for byte in shown)
        return f"  {label:9}{' '.join(f'{byte:02x}' for byte in shown):{3 * window}}|{text}|"

    caret = " " * (11 + 3 * (offset - start)) + "^^"
    ran = "" if run is None else (f"\nexit status {run.returncode}; standard error: "
                                  f"{run.stderr[-600:].decode(errors='replace')!r}")
    test.fail(f"bytes differ at offset {offset}: expected {len(expected)} bytes, got {len(actual)}; "
              f"from offset {start}:\n{row('expected', expected)}\n{row('actual', actual)}\n{caret}{ran}")


# Changes to src/main.cpp that the tests build the program with, by name:
# (the text it is found by, which must stand in it once, and what takes its
# place). Each keeps what the program does.
ENTRIES_ANCHOR = "// The entries themselves are never read, only counted.\n"


def _before_main(function):
    return (ENTRIES_ANCHOR, function + "\n" + ENTRIES_ANCHOR)


CHANGES = {
    # A function before main, kept by the linker, which removes no unused
    # function here: more than the 16 bytes the alignment of what follows
    # could take up, so that main moves in a tree with room before it too.
    "a function before main": _before_main(
        "int ornek_unused(int n)\n{\n    return n * n * 7 + n / 3 + n % 5;\n}\n"),
    "another function before main": _before_main(
        "int ornek_unused_too(int n)\n{\n    return n * n * 16 + n / 3 + n % 5;\n}\n"),
    # A function before main whose constant holds, as bytes, the first
    # eight of the ten that pesec looks for as a sign of stack cookies; the
    # call and the ret of the code after it give the last two.
    "stack cookie bytes before main": _before_main(
        "unsigned long long ornek_unused(unsigned long long n)\n{\n"
        "    return n ^ 0xcd33c53383ec8b55ULL;\n}\n"),
    # The gate one lower.
    "a gate of 999": ("argument_threshold = 1000;", "argument_threshold = 999;"),
    # The count compared as unsigned: the same for every count a process
    # can have, and another jump (jbe for jle).
    "an unsigned comparison": ("if (argc > argument_threshold) {",
                               "if (static_cast<unsigned>(argc) > static_cast<unsigned>(argument_threshold)) {"),
}
BUILD_TIMEOUT = 600


def copy_of_the_source(source, target):
    """A copy of the source tree `source` at `target`, without its builds
    and its git folder."""
    shutil.copytree(source, target, symlinks=True,
                    ignore=lambda directory, names: {"build", ".git"} & set(names) if directory == source else set())
    return target


def change_main(source, change):
    """Makes the change named `change` (CHANGES) to src/main.cpp of the tree
    `source`."""
    anchor, replacement = CHANGES[change]
    main_cpp = os.path.join(source, "src", "main.cpp")
    with open(main_cpp, encoding="utf-8") as file:
        text = file.read()
    if text.count(anchor) != 1:
        raise AssertionError(f"src/main.cpp holds {anchor.strip()!r} {text.count(anchor)} times, not once: "
                             f"the change {change!r} cannot be made")
    with open(main_cpp, "w", encoding="utf-8") as file:
        file.write(text.replace(anchor, replacement))


def _tree_digest(source):
    digest = hashlib.sha256()
    for folder, folders, names in os.walk(source):
        if folder == source:
            folders[:] = [name for name in folders if name not in ("build", ".git")]
        folders.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            digest.update(os.path.relpath(path, source).encode() + b"\0")
            digest.update(os.readlink(path).encode() if os.path.islink(path) else read(path))
            digest.update(b"\0")
    return digest.hexdigest()


@dataclasses.dataclass
class PatchedBuild:
    source: str  # the copy of the source, changed
    build: str  # its build folder
    program: str  # its ornek.exe


def patched_build(source, change, cache, generator, settings):
    """ornek.exe built from a copy of the source tree `source` with the
    change named `change` (CHANGES) made to src/main.cpp, configured as the
    build is (`generator`, and `settings`, -DNAME=VALUE, in which the source
    folder is written as the copy's): built once, in a folder of `cache`
    (the build's own folder) named for the change and the source it was
    made from, and found there by every test after, also by the tests that
    run at the same time, which wait for it. The copy and its build are
    the test's to read, not to change. A change that cannot be made, or a
    build that fails, fails the test with what it printed."""
    digest = hashlib.sha256("\0".join([_tree_digest(source), change, generator or "", *settings]).encode())
    slug = "".join(character if character.isalnum() else "-" for character in change)
    folder = os.path.join(cache, "patched-builds", f"{slug}-{digest.hexdigest()[:16]}")
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    built = PatchedBuild(os.path.join(folder, "ornek"), os.path.join(folder, "ornek", "build", "patched"),
                         os.path.join(folder, "ornek", "build", "patched", "ornek.exe"))
    done = os.path.join(folder, "built")
    with open(folder + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(done):
            return built
        # What an earlier source left of the same change is of no more use.
        for other in os.listdir(os.path.dirname(folder)):
            if re.fullmatch(re.escape(slug) + r"-[0-9a-f]{16}(?:\.lock)?", other) \
                    and not other.startswith(os.path.basename(folder)):
                path = os.path.join(os.path.dirname(folder), other)
                if os.path.isdir(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    os.unlink(path)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        copy_of_the_source(source, built.source)
        change_main(built.source, change)
        configure = ["cmake", "-S", built.source, "-B", built.build] + (["-G", generator] if generator else [])
        for command in (configure + [setting.replace(source, built.source) for setting in settings],
                        ["cmake", "--build", built.build, "--target", "ornek"]):
            completed = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, timeout=BUILD_TIMEOUT)
            if completed.returncode != 0:
                raise AssertionError(f"building ornek.exe with {change} failed: {' '.join(command)}:\n"
                                     + completed.stdout.decode(errors="replace")[-4000:])
        with open(done, "w") as file:
            file.write(built.program + "\n")
    return built


# grade.py and the modules it imports from beside it, as the teacher
# edition holds them: a copy of grade.py to run needs them all.
GRADE_SCRIPTS = ("grade.py", "classgrade.py", "kitlib.py", "marks.py")


def copy_grade_scripts(source, folder):
    """Copies grade.py and its modules from the tree `source`'s kit/ into
    `folder`."""
    for name in GRADE_SCRIPTS:
        shutil.copy(os.path.join(source, "kit", name), os.path.join(folder, name))


def read(path):
    with open(path, "rb") as file:
        return file.read()


def sha256(path):
    return hashlib.sha256(read(path)).hexdigest()


def expected_output(line_end):
    """The notice as it reaches a file: with CR LF from a Windows text stream."""
    return NOTICE[:-1] + b"\r\n" if line_end == "crlf" else NOTICE


def load_checker(path):
    """The check.py at `path`, as a module of its own: not the kit's
    check.py that this module imported, which a test of a changed copy
    must not be handed in its place."""
    path = os.path.abspath(path)
    loader = importlib.machinery.SourceFileLoader(f"check_at_{hashlib.sha256(path.encode()).hexdigest()[:12]}", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module


def release_options(parser):
    """The options of a test that makes the release with CPack: the cpack
    command, its configuration and the names of the two editions."""
    for option in ("--cpack", "--config", "--name", "--teacher-name"):
        parser.add_argument(option, required=True)


def parse(command_line):
    """The script's command line, parsed with the options that `command_line`
    adds to a parser."""
    parser = argparse.ArgumentParser()
    command_line(parser)
    return parser.parse_args()


def run_tests():
    """Runs the calling script's test cases; the command line is the
    script's own, not unittest's."""
    unittest.main(argv=[sys.argv[0]], verbosity=2)
