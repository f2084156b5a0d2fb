#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The kit's check.py, on a small kit made here: it passes a text whose
commands print what it shows, names the answer whose command prints
otherwise, allows only the addresses Wine picks, runs each command in a
terminal of its own with a throwaway home, and runs nothing from a kit whose
files do not match SHA256SUMS.

    check_kit.py --check kit/check.py PROGRAM
"""

import hashlib
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import harness

TEXT = "docs/key.md"


# The modules that check.py imports from beside it.
MODULES = ["kitlib.py", "lanes.py"]


def command_line(parser):
    parser.add_argument("--check", required=True)
    parser.add_argument("program")


def load_checker():
    return harness.load_checker(options.check)


def key_text(program_hash, inside, outside):
    """A key of five answers: the program's hash, an address inside its
    image, one outside it, an exported variable read back, and what the
    reader's environment lacks."""
    return f"""# A key

## Setting up

```console
$ export LESSON=ornek
```

### 1. The hash

```console
$ sha256sum ornek.exe
{program_hash}  ornek.exe
```

### 2. An address of the program's own

```console
$ printf 'ret=%x\\n' {inside}
ret={inside:x}
```

### 3. An address Wine picks

```console
$ printf 'page=%016x\\n' $(( {outside} + RANDOM * 4096 ))
page={outside:016x}
```

### 4. What carries over

```console
$ echo "$LESSON" "${{WINEPREFIX-no prefix}}" "${{DISPLAY-no display}}"
ornek no prefix no display
$ test "$HOME" != "$REAL_HOME" && ls -A "$HOME" | wc -l
0
$ touch written-by-a-command && ls
{listing("written-by-a-command")}
```
"""


def write_sums(kit, skip=()):
    lines = []
    for folder, _, names in os.walk(kit):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, kit)
            if relative != "SHA256SUMS" and relative not in skip:
                lines.append(f"{harness.sha256(path)}  {relative}\n")
    with open(os.path.join(kit, "SHA256SUMS"), "w") as file:
        file.writelines(sorted(lines))


def alive(pid):
    """Whether process `pid` runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            return file.read().rsplit(b")", 1)[-1].split()[0] != b"Z"
    except OSError:
        return False


def end(process):
    """Ends a check.py that a test started, if it still runs: tidily, as
    Ctrl-C does, and outright if that takes too long."""
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
        try:
            process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
    process.communicate()


def end_pid(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def shim(folder, name, script):
    """A program `name` in `folder` that runs the shell `script`."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as file:
        file.write("#!/bin/sh\n" + script)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def fake_wine(servers, pids=None):
    """A fake `wine` and `wineserver` whose server is as Wine's: one per
    prefix folder (by its inode, so a copy of a prefix has a server of its
    own), a process that stays until `wineserver -k` stops it, and that
    holds what `wine set VALUE`, `wine reg add KEY VALUE` and `wine reg
    import FILE` (each "VALUE" line of FILE) change until it stops, when it
    writes the registry. Each run of `wine` says whether it found a server
    running, and `wine get` prints the registry. Each server's process id
    is added to the file `pids`, if given."""
    common = f"""prefix="${{WINEPREFIX:-$HOME/.wine}}"
mkdir -p "$prefix"
server={servers}/$(stat -c %i "$prefix")
"""
    record = f"""    echo $! >> {pids}
""" if pids else ""
    wine = common + """if [ -e "$server" ] && kill -0 "$(head -n 1 "$server")" 2>/dev/null; then
    echo "found a server running"
else
    echo "no server before me"
    sleep 300 >/dev/null 2>&1 </dev/null &
    echo $! > "$server"
""" + record + """fi
case "$1" in
    set) echo "$2" >> "$server";;
    reg) if [ "$2" = import ]; then grep '^"' "$3" | tr -d '"' >> "$server"; else echo "$4" >> "$server"; fi;;
    get) cat "$prefix/user.reg";;
esac
"""
    wineserver = common + """case "$1" in -k*)
    if [ -e "$server" ]; then
        tail -n +2 "$server" >> "$prefix/user.reg"
        kill -9 "$(head -n 1 "$server")" 2>/dev/null
        rm -f "$server"
    fi;;
esac
exit 0
"""
    return wine, wineserver


class Check(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.check = load_checker()
        low, high = cls.check.image_range(options.program)
        cls.inside = low + 0x1000
        cls.outside = 0x7F0000000000
        assert not low <= cls.outside < high
        cls.program_hash = harness.sha256(options.program)

    def make_kit(self, scratch, text=None):
        kit = os.path.join(scratch, "kit")
        os.makedirs(os.path.join(kit, "docs"))
        shutil.copy(options.program, os.path.join(kit, "ornek.exe"))
        shutil.copy(options.check, os.path.join(kit, "check.py"))
        for module in MODULES:
            shutil.copy(os.path.join(os.path.dirname(options.check), module), os.path.join(kit, module))
        with open(os.path.join(kit, TEXT), "w", encoding="utf-8") as file:
            file.write(text or key_text(self.program_hash, self.inside, self.outside))
        return kit

    def run_check(self, kit, path_first=None, texts=(TEXT,), wineserver="/bin/true", path=None, tmpdir=None):
        environment = dict(os.environ, REAL_HOME=os.environ.get("HOME", "/"),
                           WINEPREFIX="/the/teachers/own/prefix", DISPLAY=":0")
        if path:
            environment["PATH"] = path
        if path_first:
            environment["PATH"] = f"{path_first}:{environment['PATH']}"
        # check.py's copies go in a folder of the test's own, so that what
        # is left of them when the test fails or the check times out can be
        # told apart and ended.
        if not tmpdir:
            tmpdir = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, tmpdir, True)
        environment["TMPDIR"] = tmpdir
        self.addCleanup(self.check.end_processes_in, [tmpdir])
        check = subprocess.Popen([sys.executable, os.path.join(kit, "check.py"), "--wineserver", wineserver, *texts],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=environment)
        self.addCleanup(end, check)
        try:
            out, err = check.communicate(timeout=harness.RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            # Stopped as a teacher's Ctrl-C would stop it, so that it ends
            # what it ran.
            check.send_signal(signal.SIGINT)
            out, err = check.communicate(timeout=60)
            self.fail(f"check.py did not end in {harness.RUN_TIMEOUT} s:\n{out.decode()}{err.decode()}")
        return check.returncode, out.decode(), err.decode()

    def test_a_key_that_holds_passes_with_a_line_per_command(self):
        with tempfile.TemporaryDirectory() as scratch:
            kit = self.make_kit(scratch)
            write_sums(kit)
            # A file of the teacher's own beside the kit's, which the
            # commands do not see.
            os.mkdir(os.path.join(kit, "sheets"))
            # A Wine server that says when it is stopped, and for which home.
            log = os.path.join(scratch, "wineserver.log")
            shim(scratch, "wineserver", f'echo "$1 $HOME" >> {log}\n')
            status, out, err = self.run_check(kit, wineserver=os.path.join(scratch, "wineserver"))
            stops = {}
            for line in harness.read(log).decode().splitlines():
                flag, home = line.split(" ", 1)
                stops.setdefault(home, []).append(flag)
            left = sorted(os.listdir(kit))
        self.assertEqual((status, err), (0, ""), out)
        # The set-up's home: its server asked to stop (and write its
        # registry) before the answers' commands copy the home, and at the
        # end. Each answer's command has a home of its own, whose server is
        # stopped after it as -k asks (never killed outright, which leaves
        # Wine's services running); the two commands that name the home or
        # the prefix find its server stopped before them too. No home is the
        # real one, and none is left.
        sequences = sorted(stops.values())
        self.assertEqual(sequences, sorted([["-k2", "-w", "-k2", "-w"]] * 3 + [["-k2", "-w"]] * 4), stops)
        self.assertNotIn(os.environ.get("HOME"), stops)
        self.assertEqual([home for home in stops if os.path.exists(home)], [], "a throwaway home is left")
        self.assertEqual(out.splitlines(), [
            "check.py: no --signers given, so SHA256SUMS proves the kit is whole, not who made it",
            f"[1/7] {TEXT}, Setting up … ok",
            f"[2/7] {TEXT}, answer 1 … ok",
            f"[3/7] {TEXT}, answer 2 … ok",
            f"[4/7] {TEXT}, answer 3 … ok",
            f"[5/7] {TEXT}, answer 4 … ok",
            f"[6/7] {TEXT}, answer 4 … ok",
            f"[7/7] {TEXT}, answer 4 … ok",
            "all 7 commands print what the texts show",
        ])
        self.assertEqual(left, sorted(["SHA256SUMS", "check.py", "docs", "ornek.exe", "sheets", *MODULES]),
                         "a command wrote into the kit itself")

    def test_a_command_that_prints_otherwise_is_named_with_a_diff(self):
        other_hash = hashlib.sha256(b"a patched copy").hexdigest()
        shown = key_text(self.program_hash, self.inside, self.outside)
        cases = [
            # (case, the text as shown, a program put first on PATH, the answer named, a line of the diff)
            ("an address of the program's own one off", shown.replace(f"ret={self.inside:x}",
                                                                      f"ret={self.inside + 1:x}"),
             None, "answer 2", f"+ret={self.inside:x}"),
            ("a tool that prints another hash", shown,
             ("sha256sum", f"echo '{other_hash}  ornek.exe'\n"), "answer 1", f"+{other_hash}  ornek.exe"),
            ("a tool that prints otherwise and says why, exit status 0", shown,
             ("sha256sum", f"echo '{other_hash}  ornek.exe'\necho 'sha256sum: read a stale copy' >&2\n"), "answer 1",
             "    | sha256sum: read a stale copy"),
            ("a tool that prints the same but fails", shown,
             ("sha256sum", f"echo '{self.program_hash}  ornek.exe'\nexit 3\n"), "answer 1", "exit status 3"),
            ("an export that did not carry over", shown.replace("$ export LESSON=ornek", "$ LESSON=ornek"),
             None, "answer 4", "+ no prefix no display"),
        ]
        for case, text, tool, answer, line in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as scratch:
                kit = self.make_kit(scratch, text)
                write_sums(kit)
                tools = None
                if tool:
                    tools = os.path.join(scratch, "tools")
                    shim(tools, *tool)
                status, out, _ = self.run_check(kit, tools)
                self.assertEqual(status, 1, out)
                self.assertIn(f"{TEXT}, {answer} … DIFFERS", out)
                self.assertIn(line, out)
                self.assertTrue(out.endswith(f"these differ: {TEXT}, {answer}\n"), out)

    def test_an_address_wine_picks_may_differ(self):
        # The shown page address is one that no run prints (RANDOM adds a
        # multiple of 4096, and the shown one has 0x123 more).
        text = key_text(self.program_hash, self.inside, self.outside).replace(
            f"page={self.outside:016x}", f"page={self.outside + 0x123:016x}")
        with tempfile.TemporaryDirectory() as scratch:
            kit = self.make_kit(scratch, text)
            write_sums(kit)
            status, out, _ = self.run_check(kit)
        self.assertEqual(status, 0, out)

    def test_nothing_runs_from_a_kit_that_does_not_match_its_checksums(self):
        def changed_text(kit):
            with open(os.path.join(kit, TEXT), "a") as file:
                file.write("```console\n$ touch ran\n```\n")

        def outside(kit):
            # A file beside the kit, listed with its right hash.
            with open(os.path.join(kit, os.pardir, "outside"), "w") as file:
                file.write("not the kit's\n")
            with open(os.path.join(kit, "SHA256SUMS"), "a") as file:
                file.write(f"{harness.sha256(os.path.join(kit, os.pardir, 'outside'))}  ../outside\n")

        cases = [
            ("a text changed after the sums", lambda kit: (write_sums(kit), changed_text(kit)),
             f"{TEXT} does not match SHA256SUMS"),
            ("a text the sums do not list", lambda kit: write_sums(kit, skip={TEXT}),
             f"{TEXT} is not one of the kit's files in SHA256SUMS"),
            ("a listed file missing", lambda kit: (write_sums(kit), os.remove(os.path.join(kit, "ornek.exe"))),
             "ornek.exe is missing"),
            ("no SHA256SUMS", lambda kit: None, "SHA256SUMS is missing"),
            ("a listed file outside the kit", lambda kit: (write_sums(kit), outside(kit)),
             "names a file outside the kit: '../outside'"),
        ]
        for case, spoil, message in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as scratch:
                kit = self.make_kit(scratch)
                spoil(kit)
                status, out, err = self.run_check(kit)
                self.assertEqual(status, 2, out + err)
                self.assertIn(message, err)
                self.assertEqual(out, "", "nothing may run")
                self.assertFalse(os.path.exists(os.path.join(kit, "ran")))

    def test_a_hostile_or_damaged_kit_is_refused_in_one_line_leaving_nothing(self):
        def link_outside(kit, name):
            # The file moved beside the kit, a link left in its place, and
            # the sums of what the link reads: every hash holds.
            outside = os.path.join(kit, os.pardir, "outside-" + os.path.basename(name))
            shutil.move(os.path.join(kit, name), outside)
            os.symlink(os.path.abspath(outside), os.path.join(kit, name))

        def linked_folder(kit):
            write_sums(kit)
            shutil.move(os.path.join(kit, "docs"), os.path.join(kit, os.pardir, "elsewhere"))
            os.symlink(os.path.abspath(os.path.join(kit, os.pardir, "elsewhere")), os.path.join(kit, "docs"))

        def write_exe(kit, data):
            with open(os.path.join(kit, "ornek.exe"), "wb") as file:
                file.write(data)
            write_sums(kit)

        def not_utf8(kit):
            with open(os.path.join(kit, TEXT), "ab") as file:
                file.write("\nÖrnek\n".encode("cp1254"))
            write_sums(kit)

        def fifo(kit):
            os.mkfifo(os.path.join(kit, "docs", "pipe"))
            write_sums(kit, skip={"docs/pipe"})
            with open(os.path.join(kit, "SHA256SUMS"), "a") as file:
                file.write(f"{'0' * 64}  docs/pipe\n")

        exe = harness.read(options.program)
        cases = [
            # (case, what is done to the kit, check.py's options, the line it prints)
            ("SHA256SUMS a link out of the kit", lambda kit: (write_sums(kit), link_outside(kit, "SHA256SUMS")), {},
             "SHA256SUMS is a symbolic link"),
            ("a text a link out of the kit", lambda kit: (link_outside(kit, TEXT), write_sums(kit)), {},
             f"{TEXT} is a symbolic link"),
            ("a folder a link out of the kit", linked_folder, {}, f"{TEXT} is a symbolic link (docs leads to"),
            ("ornek.exe not listed", lambda kit: write_sums(kit, skip={"ornek.exe"}), {},
             "SHA256SUMS does not list ornek.exe"),
            ("a text that is not UTF-8", not_utf8, {}, f"{TEXT} is not UTF-8 text"),
            ("a listed file that is no regular file", fifo, {}, "docs/pipe is not a regular file"),
            ("the exe cut short in its headers", lambda kit: write_exe(kit, exe[:0x100]), {},
             "ornek.exe is cut short: its headers end early"),
            ("the exe cut short in its sections", lambda kit: write_exe(kit, exe[:len(exe) // 2]), {},
             f"ornek.exe is cut short: its sections end at byte {len(exe)}, the file at {len(exe) // 2}"),
            ("no wine on PATH", write_sums, {"path": "/nonexistent"}, "wine not found on PATH"),
            ("a --wineserver that is no program", write_sums, {"wineserver": "/nonexistent/wineserver"},
             "--wineserver /nonexistent/wineserver: no such program"),
        ]
        if os.geteuid() != 0:
            cases.append(("an unreadable text", lambda kit: (write_sums(kit), os.chmod(os.path.join(kit, TEXT), 0)),
                          {}, f"{TEXT} cannot be read: Permission denied"))
        for case, spoil, settings, message in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as scratch:
                kit = self.make_kit(scratch)
                spoil(kit)
                temporary = os.path.join(scratch, "tmp")
                os.mkdir(temporary)
                status, out, err = self.run_check(kit, wineserver=settings.get("wineserver", "/bin/true"),
                                                  path=settings.get("path"), tmpdir=temporary)
                self.assertEqual(status, 2, out + err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertTrue(err.startswith("check.py: "), err)
                self.assertIn(message, err)
                self.assertEqual(out, "", "nothing may run")
                self.assertEqual(os.listdir(temporary), [], "the copy and the home are removed")

    def test_upper_case_hashes_are_read_as_sha256sum_reads_them(self):
        with tempfile.TemporaryDirectory() as scratch:
            kit = self.make_kit(scratch)
            write_sums(kit)
            sums = os.path.join(kit, "SHA256SUMS")
            lines = harness.read(sums).decode().splitlines(keepends=True)
            with open(sums, "w") as file:
                file.writelines(line[:64].upper() + line[64:] for line in lines)
            self.assertEqual(subprocess.run(["sha256sum", "-c", "--quiet", "SHA256SUMS"], cwd=kit).returncode, 0)
            status, out, err = self.run_check(kit)
        self.assertEqual((status, err), (0, ""), out)

    def test_what_a_command_prints_is_capped_in_memory_and_in_the_diff(self):
        text = "# A key\n\n### 1. A flood\n\n```console\n$ head -c 3000000 /dev/zero | tr '\\0' y\nyy\n```\n"
        with tempfile.TemporaryDirectory() as scratch:
            kit = self.make_kit(scratch, text)
            write_sums(kit)
            status, out, _ = self.run_check(kit)
        self.assertEqual(status, 1, out[:2000])
        self.assertIn(f"{TEXT}, answer 1 … DIFFERS", out)
        # The line shown is "+" and the first 1 MiB that was kept, cut.
        self.assertIn(f"+{'y' * (self.check.DIFF_WIDTH - 1)} [... {self.check.OUTPUT_LIMIT + 1 - self.check.DIFF_WIDTH} "
                      "more characters]", out)
        self.assertLess(len(out), 10 * self.check.DIFF_WIDTH, "the diff shown is short")

    def test_a_run_that_wine_failed_to_start_is_tried_once_more(self):
        # The tool fails as many times as the case says, saying what Wine's
        # loader (or winedbg, on standard output) says when it fails to
        # start, or nothing; then it prints the right hash.
        wine = "echo '0024:err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018' >&2"
        winedbg = "echo \"Couldn't start process '\\\"ornek.exe\\\" 1 2'\""
        ldso = "echo 'Inconsistency detected by ld.so: dl-minimal-malloc.c: 87: __minimal_realloc: Assertion failed!' >&2"
        cases = [
            # (case, failures, what it says, exit status of check.py, a line of its output, runs)
            ("Wine's loader, once", 1, wine, 0, "(run again: Wine could not map its shared user data page", 2),
            ("Wine's loader, twice", 2, wine, 1, "exit status 1;", 2),
            ("winedbg, once", 1, winedbg, 0, "(run again: winedbg's process did not start", 2),
            ("the dynamic linker, once", 1, ldso, 0, "(run again: the dynamic linker stopped Wine's loader", 2),
            ("the dynamic linker, twice", 2, ldso, 1, "exit status 1;", 2),
            ("a failure of its own", 1, "true", 1, "exit status 1;", 1),
        ]
        for case, failures, says, status_wanted, line, runs in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as scratch:
                kit = self.make_kit(scratch)
                write_sums(kit)
                tools = os.path.join(scratch, "tools")
                count = os.path.join(scratch, "count")
                shim(tools, "sha256sum", f"""echo x >> {count}
if [ "$(wc -l < {count})" -le {failures} ]; then
    {says}
    exit 1
fi
echo '{self.program_hash}  ornek.exe'
""")
                status, out, _ = self.run_check(kit, tools)
                self.assertEqual(status, status_wanted, out)
                self.assertIn(line, out)
                self.assertEqual(harness.read(count).count(b"x"), runs,
                                 "run again only after Wine's own failure, and only once")

    def test_wine_printing_nothing_with_its_errors_sent_away_is_tried_once_more(self):
        # A `wine` that prints nothing as many times as the case says, then
        # the notice; the command shows it with its standard error sent
        # away, or not.
        cases = [
            # (case, the command, failures, exit status of check.py, runs)
            ("errors into a filter, once", "wine ornek.exe 2>&1 | cat", 1, 0, 2),
            ("errors thrown away, twice", "wine ornek.exe 2>/dev/null", 2, 1, 2),
            ("errors shown, once", "wine ornek.exe", 1, 1, 1),
        ]
        for case, command, failures, status_wanted, runs in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as scratch:
                kit = self.make_kit(scratch, f"# A key\n\n### 1. Run it\n\n```console\n$ {command}\nnotice\n```\n")
                write_sums(kit)
                tools = os.path.join(scratch, "tools")
                count = os.path.join(scratch, "count")
                shim(tools, "wine", f"""echo x >> {count}
[ "$(wc -l < {count})" -le {failures} ] && exit 1
echo notice
""")
                status, out, _ = self.run_check(kit, tools)
                self.assertEqual(status, status_wanted, out)
                self.assertEqual(harness.read(count).count(b"x"), runs)
                if runs > 1:
                    self.assertIn("(run again: it printed nothing, and Wine's standard error", out)


    def test_a_check_stopped_halfway_leaves_nothing_behind(self):
        text = "# A key\n\n### 1. Wait\n\n```console\n$ sleep 60 && echo late\nlate\n```\n"
        with tempfile.TemporaryDirectory() as scratch:
            kit = self.make_kit(scratch, text)
            write_sums(kit)
            temporary = os.path.join(scratch, "tmp")
            os.mkdir(temporary)
            for signals in ([signal.SIGTERM], [signal.SIGINT], [signal.SIGHUP], [signal.SIGTERM, signal.SIGINT]):
                with self.subTest(signals=[number.name for number in signals]):
                    check = self.start_check(kit, temporary)
                    # Stopped once its command runs, as a teacher's Ctrl-C,
                    # a kill or a closed terminal would stop it; a second
                    # stop while it tidies up changes nothing.
                    self.assertTrue(check.stdout.readline().startswith("check.py: no --signers given"))
                    self.assertEqual(check.stdout.read(len(f"[1/1] {TEXT}, answer 1 …")), f"[1/1] {TEXT}, answer 1 …")
                    for number in signals:
                        check.send_signal(number)
                    out, err = check.communicate(timeout=30)
                    self.assertEqual(check.returncode, 130, err)
                    self.assertIn("check.py: stopped before the end", err)
                    self.assertNotIn("Traceback", err)
                    self.assertEqual(os.listdir(temporary), [], "the copy and the home are removed")

    def start_check(self, kit, temporary, *wrapper):
        """check.py on TEXT, started (through `wrapper`, a command that runs
        the rest of its command line) and ended when the test ends."""
        check = subprocess.Popen([*wrapper, sys.executable, os.path.join(kit, "check.py"), "--wineserver",
                                  "/bin/true", TEXT], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=temporary), text=True)
        self.addCleanup(end, check)
        return check

    def test_a_check_whose_parent_is_gone_ends_leaving_nothing(self):
        # A test or a terminal killed outright leaves check.py with nobody
        # to stop it or to read it: it stops itself, within seconds, as a
        # stop asked for would.
        text = "# A key\n\n### 1. Wait\n\n```console\n$ sleep 300 && echo late\nlate\n```\n"
        parent = ("import subprocess, sys\n"
                  "child = subprocess.Popen(sys.argv[1:])\n"
                  "print(child.pid, flush=True)\n"
                  "child.wait()\n")
        with tempfile.TemporaryDirectory() as scratch:
            kit = self.make_kit(scratch, text)
            write_sums(kit)
            temporary = os.path.join(scratch, "tmp")
            os.mkdir(temporary)
            wrapper = self.start_check(kit, temporary, sys.executable, "-c", parent)
            pid = int(wrapper.stdout.readline())
            self.addCleanup(end_pid, pid)
            self.assertTrue(wrapper.stdout.readline().startswith("check.py: no --signers given"))
            self.assertEqual(wrapper.stdout.read(len(f"[1/1] {TEXT}, answer 1 …")), f"[1/1] {TEXT}, answer 1 …")
            wrapper.kill()
            wrapper.wait()
            for _ in range(300):
                if not alive(pid):
                    break
                time.sleep(0.1)
            self.assertFalse(alive(pid), "check.py runs on, 30 s after its parent has gone")
            self.assertEqual(os.listdir(temporary), [], "the copy and the home are removed")
            self.assertEqual(self.check.processes_in([temporary]), [], "a command of the check's runs on")

    def test_wine_left_with_no_server_is_ended_before_the_next_command(self):
        # A Wine program that no server knows of (one that was starting as
        # its server stopped) is ended by its home, like the server's own:
        # the next command of the set-up finds it gone, and none is left of
        # an answer's either once the check has ended.
        wine = """case "$1" in
leave) setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > "$HOME/left"; echo left;;
look) state=$(cut -d')' -f2 "/proc/$(cat "$HOME/left")/stat" 2>/dev/null | cut -d' ' -f2)
      if [ -z "$state" ] || [ "$state" = Z ]; then echo gone; else echo "still running (state $state)"; fi;;
esac
"""
        text = ("# A key\n\n## Setting up\n\n```console\n$ wine leave\nleft\n$ wine look\ngone\n```\n\n"
                "### 1. Left\n\n```console\n$ wine leave\nleft\n```\n")
        with tempfile.TemporaryDirectory() as scratch:
            kit = self.make_kit(scratch, text)
            write_sums(kit)
            tools = os.path.join(scratch, "tools")
            shim(tools, "wine", wine)
            temporary = os.path.join(scratch, "tmp")
            os.mkdir(temporary)
            self.addCleanup(self.check.end_processes_in, [temporary])
            status, out, err = self.run_check(kit, tools, tmpdir=temporary)
            self.assertEqual((status, err), (0, ""), out)
            self.assertEqual(self.check.processes_in([temporary]), [], "a Wine program of the check's runs on")

    def test_a_copy_of_a_home_shares_no_file_that_wine_writes_in_place(self):
        # Wine's server writes a registry file that has a second link in
        # place: a registry shared with the set-up's home would change under
        # every copy. Only the prefix's DLLs and programs are shared.
        large = self.check.LINK_SIZE
        files = {"prefix/user.reg": b"WINE REGISTRY Version 2\n" + b";" * large,
                 "prefix/system.reg": b"WINE REGISTRY Version 2\n" + b";" * large,
                 "prefix/drive_c/windows/system32/kernel32.dll": b"MZ" + b"\0" * large,
                 "prefix/drive_c/windows/notepad.exe": b"MZ" + b"\0" * large,
                 "prefix/drive_c/users/data.bin": b"\1" * large,
                 "prefix/drive_c/windows/small.dll": b"MZ" + b"\0" * 10,
                 "prefix/.update-timestamp": b"1"}
        shared = {"prefix/drive_c/windows/system32/kernel32.dll", "prefix/drive_c/windows/notepad.exe"}
        with tempfile.TemporaryDirectory() as scratch:
            source, target = os.path.join(scratch, "home"), os.path.join(scratch, "copy")
            for name, data in files.items():
                os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
                with open(os.path.join(source, name), "wb") as file:
                    file.write(data)
            self.check.copy_home(source, target, self.check.copied_files(source))
            linked = {name for name in files
                      if os.stat(os.path.join(source, name)).st_ino == os.stat(os.path.join(target, name)).st_ino}
            self.assertEqual(linked, shared)
            for name, data in files.items():
                self.assertEqual(harness.read(os.path.join(target, name)), data, name)
            # As Wine writes a registry file: truncated, then written.
            with open(os.path.join(target, "prefix/user.reg"), "r+b") as file:
                file.truncate(0)
                file.write(b"WINE")
            self.assertEqual(harness.read(os.path.join(source, "prefix/user.reg")), files["prefix/user.reg"])

    def test_lanes_follow_exports_and_files_that_commands_share(self):
        # Which answers run in one lane, in order: those after an export,
        # and those that name one file (a path, or a word that another
        # names as a folder), each of the three ways round.
        cases = [
            ("an export joins every later command",
             ["echo a", "export B=2", "echo $B", "echo c"], [[0], [1, 2, 3]]),
            ("a file one writes and another reads",
             ["echo x > notes.txt", "echo other", "cat notes.txt"], [[0, 2], [1]]),
            ("a folder made, then a path in it",
             ["mkdir patched", "echo other", "cp ornek.exe patched/ornek.exe"], [[0, 2], [1]]),
            ("a path, then its folder as a word",
             ["cp ornek.exe patched/ornek.exe", "echo other", "rm -r patched"], [[0, 2], [1]]),
            ("the kit's own files link nothing",
             ["sha256sum ornek.exe", "readpe ornek.exe"], [[0], [1]]),
            ("a command that cannot be read as words links to all",
             ["echo 'unclosed", "echo a", "echo b"], [[0, 1, 2]]),
        ]
        for what, commands, wanted in cases:
            with self.subTest(what):
                self.assertEqual(self.check.lanes(commands, {"ornek.exe", "SHA256SUMS"}), wanted)

    def test_lanes_keep_a_commands_files_its_own_and_report_in_order(self):
        # Answer 1 writes a file that answer 3 reads, with answer 2 between;
        # answer 4 waits, up to a minute, for answer 5 to run beside it (a
        # flag outside the kit, named so that neither names the other's
        # file), and answer 5 prints otherwise: its line still comes after
        # answer 4's. Answer 6 waits for answer 1's file to be written, and
        # lists its folder: only the kit's files and its own.
        text = f"""# A key

### 1. Made

```console
$ echo made > made.txt && touch "$FLAGS/made" && echo ok
ok
```

### 2. Between

```console
$ echo between
between
```

### 3. Read

```console
$ cat made.txt
made
```

### 4. Waits for 5

```console
$ for i in $(seq 600); do [ -e "$FLAGS/flag" ] && break; sleep 0.1; done; [ -e "$FLAGS/flag" ] && echo together
together
```

### 5. Raises the flag

```console
$ touch "$FLAGS/flag" && echo shown
not shown
```

### 6. Alone

```console
$ for i in $(seq 600); do [ -e "$FLAGS/made" ] && break; sleep 0.1; done; touch mine && ls
{listing("mine")}
```
"""
        with tempfile.TemporaryDirectory() as scratch:
            kit = self.make_kit(scratch, text)
            write_sums(kit)
            flags = os.path.join(scratch, "flags")
            os.mkdir(flags)
            os.environ["FLAGS"] = flags
            try:
                status, out, err = self.run_check(kit)
            finally:
                del os.environ["FLAGS"]
        self.assertEqual(status, 1, out + err)
        lines = out.splitlines()
        self.assertEqual([line for line in lines if line.startswith("[")], [
            f"[1/6] {TEXT}, answer 1 … ok",
            f"[2/6] {TEXT}, answer 2 … ok",
            f"[3/6] {TEXT}, answer 3 … ok",
            f"[4/6] {TEXT}, answer 4 … ok",
            f"[5/6] {TEXT}, answer 5 … DIFFERS",
            f"[6/6] {TEXT}, answer 6 … ok",
        ], out)
        self.assertIn("+shown", out)
        self.assertTrue(out.endswith(f"these differ: {TEXT}, answer 5\n"), out)

    def test_a_wine_server_left_running_meets_no_later_command(self):
        # With fake_wine's server, which is as Wine's: the set-up changes the
        # registry and leaves its server; every later command must find no
        # server and the change written, and no server may be left when
        # check.py ends.
        servers = self.scratch_for_servers()
        pids = os.path.join(servers, "pids")
        wine, wineserver = fake_wine(servers, pids)
        shown = "".join(f"### {number}. Run {number}\n\n```console\n$ wine get\nno server before me\nrelay\n```\n\n"
                        for number in range(1, 5))
        text = ("# A key\n\n## Setting up\n\n```console\n$ export WINEPREFIX=\"$HOME/ornek-lab\"\n"
                "$ wine boot\nno server before me\n$ wine set relay\nno server before me\n```\n\n" + shown)
        with tempfile.TemporaryDirectory() as scratch:
            kit = self.make_kit(scratch, text)
            status, out, err = self.check_with_fake_wine(scratch, kit, wine, wineserver)
            started = harness.read(pids).decode().split()
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(len(started), 6, "each Wine command started a server")
        alive = [pid for pid in started if os.path.exists(f"/proc/{pid}") and
                 not harness.read(f"/proc/{pid}/stat").decode().split(")")[-1].split()[0] == "Z"]
        self.assertEqual(alive, [], "a Wine server of the check's is left running")

    def test_a_lane_that_turns_on_no_trace_starts_before_the_trace_settings(self):
        # With fake_wine's server again. When a set-up ends with commands
        # that change Wine's trace settings (an import counts only when every
        # key of its file is theirs), an answer that turns on no trace runs
        # with the home as the set-up left it before them, and one that does
        # (WINEDEBUG) with all of it, also after a command of its lane that
        # needs no Wine; when another command follows them, every answer
        # waits for the whole set-up. Each finds no server running.
        servers = self.scratch_for_servers()
        wine, wineserver = fake_wine(servers)
        debug_key = "[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\n"
        files = {"lab/trace.reg": f"REGEDIT4\n\n{debug_key}\"relay\"\n\"more\"\n",
                 "lab/other.reg": f"REGEDIT4\n\n{debug_key}\"relay\"\n[HKEY_CURRENT_USER\\Software\\Other]\n\"more\"\n"}
        imported = "$ wine reg import lab/trace.reg\nno server before me\n"
        settings = ("$ wine reg add 'HKCU\\Software\\Wine\\Debug' relay\nno server before me\n"
                    "$ wine reg add 'HKCU\\Software\\Wine\\Debug' more\nno server before me\n")
        cases = [
            # (what, the set-up after `wine set booted`, what `wine get` prints, and with a trace)
            ("trace settings last", settings, "booted\n", "booted\nrelay\nmore\n"),
            ("a command after them", settings + "$ wine set other\nno server before me\n",
             "booted\nrelay\nmore\nother\n", "booted\nrelay\nmore\nother\n"),
            ("an import of the trace settings", imported, "booted\n", "booted\nrelay\nmore\n"),
            ("an import of another key too", imported.replace("trace.reg", "other.reg"),
             "booted\nrelay\nmore\n", "booted\nrelay\nmore\n"),
        ]
        for what, setup, plain, traced in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as scratch:
                text = ("# A key\n\n## Setting up\n\n```console\n$ export WINEPREFIX=\"$HOME/ornek-lab\"\n"
                        "$ wine set booted\nno server before me\n" + setup + "```\n\n"
                        f"### 1. Plain\n\n```console\n$ wine get\nno server before me\n{plain}```\n\n"
                        f"### 2. Traced\n\n```console\n$ WINEDEBUG=+relay wine get\nno server before me\n{traced}```\n\n"
                        f"### 3. Plain again\n\n```console\n$ wine get\nno server before me\n{plain}```\n\n"
                        "### 4. A file\n\n```console\n$ touch made.txt && echo made\nmade\n```\n\n"
                        f"### 5. Traced with it\n\n```console\n$ WINEDEBUG=+relay wine get made.txt\n"
                        f"no server before me\n{traced}```\n")
                kit = self.make_kit(scratch, text)
                os.makedirs(os.path.join(kit, "lab"))
                for name, content in files.items():
                    with open(os.path.join(kit, name), "w", encoding="ascii") as file:
                        file.write(content)
                status, out, err = self.check_with_fake_wine(scratch, kit, wine, wineserver)
                self.assertEqual((status, err), (0, ""), out)
                self.assertEqual(out.count(" … ok\n"), text.count("\n$ "), out)

    def test_a_second_set_up_after_trace_settings_runs_its_answers_too(self):
        # A text whose first set-up ends with trace settings, so that its
        # traced lane waits for that set-up's home, and which has another
        # set-up after the answers, with no trace settings: each set-up
        # hands on its own home, or none.
        servers = self.scratch_for_servers()
        wine, wineserver = fake_wine(servers)
        text = ("# A key\n\n## Setting up\n\n```console\n$ export WINEPREFIX=\"$HOME/ornek-lab\"\n"
                "$ wine set booted\nno server before me\n"
                "$ wine reg add 'HKCU\\Software\\Wine\\Debug' relay\nno server before me\n```\n\n"
                "### 1. Plain\n\n```console\n$ wine get\nno server before me\nbooted\n```\n\n"
                "### 2. Traced\n\n```console\n$ WINEDEBUG=+relay wine get\nno server before me\nbooted\nrelay\n```\n\n"
                "## More setting up\n\n```console\n$ wine set again\nno server before me\n```\n\n"
                "### 3. After it\n\n```console\n$ wine get\nno server before me\nbooted\nrelay\nagain\n```\n")
        with tempfile.TemporaryDirectory() as scratch:
            kit = self.make_kit(scratch, text)
            status, out, err = self.check_with_fake_wine(scratch, kit, wine, wineserver)
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(out.count(" … ok\n"), text.count("\n$ "), out)

    def check_with_fake_wine(self, scratch, kit, wine, wineserver):
        """Runs check.py on `kit`, its sums made, with fake_wine's `wine`
        and `wineserver` in a folder of `scratch` first on the PATH."""
        write_sums(kit)
        tools = os.path.join(scratch, "tools")
        shim(tools, "wine", wine)
        shim(tools, "wineserver", wineserver)
        return self.run_check(kit, tools, wineserver=os.path.join(tools, "wineserver"))

    def scratch_for_servers(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch, True)
        return scratch

    def key_kit(self, scratch, sheet):
        """A kit of the source's key and a key sheet `sheet`, whose bash
        prints for each command of the key what the key shows: what the
        key sheet says is checked against the key's own outputs."""
        key = harness.read(os.path.join(source_of_check(), "docs", "analysis.md")).decode()
        kit = self.make_kit(scratch, key)
        os.rename(os.path.join(kit, TEXT), os.path.join(kit, "docs", "analysis.md"))
        with open(os.path.join(kit, "answer-sheet.key.txt"), "w", encoding="utf-8") as file:
            file.write(sheet)
        write_sums(kit)
        tools = os.path.join(scratch, "tools")
        outputs = os.path.join(scratch, "outputs")
        os.mkdir(outputs)
        for _, shown_command, output in self.check.commands(key):
            name = hashlib.sha256(shown_command.encode()).hexdigest()
            with open(os.path.join(outputs, name), "w", encoding="utf-8") as file:
                file.write(output)
        shim(tools, "bash", f"""output={outputs}/$(printf '%s' "$2" | sha256sum | cut -c1-64)
if [ "$1" = -c ] && [ -e "$output" ]; then exec cat "$output"; fi
exec /bin/bash "$@"
""")
        return kit, tools

    def test_a_key_sheet_stale_for_the_key_is_named_by_label_and_command(self):
        # The kit's own key and key sheet, with a bash before the real one
        # on PATH that prints what the key shows for each of its commands:
        # check.py's reading of the key sheet is tested, not the tools. A
        # value changed on the sheet fails the command that prints it.
        sheet = harness.read(os.path.join(source_of_check(), "kit", "answer-sheet.key.txt")).decode()
        lines = {line.label: line for line in self.check.kitlib.read_sheet(sheet)}
        cases = [
            # (case, the sheet's line whose value is changed as a slip would change it)
            ("as made", None),
            ("the entry point", "9.entry_point"),
            ("a slot of main's", "14.openprocess_slot"),
            ("the gate's jump target", "12.jump_target"),
            ("a call's arguments", "14.virtualfree_args"),
            ("a byte of the notice", "7.bytes_g_breve"),
            ("a rule's match", "29.own_rule_matches_patch"),
        ]
        for case, label in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as scratch:
                changed = sheet
                if label:
                    line = lines[label]
                    was, now = f"{label} = {line.value}", f"{label} = {slipped(line.kind, line.value)}"
                    self.assertEqual(sheet.count(was + "\n"), 1)
                    changed = sheet.replace(was + "\n", now + "\n")
                kit, tools = self.key_kit(scratch, changed)
                status, out, err = self.run_check(kit, tools, texts=("docs/analysis.md",))
                if not label:
                    self.assertEqual((status, err), (0, ""), out)
                    continue
                self.assertEqual(status, 1, out + err)
                # One line, under the command's own, names the label and
                # the command that the key sheet says prints it; that
                # command's answer alone differs.
                source = line.printed
                named = [text for text in out.splitlines() if text.startswith("    answer-sheet.key.txt: ")]
                self.assertEqual(len(named), 1, out)
                self.assertTrue(named[0].startswith(f"    answer-sheet.key.txt: {now} is not what `{source.start}")
                                and named[0].endswith("` prints"), named)
                self.assertEqual(out.count("DIFFERS"), 1, out)
                self.assertTrue(out.endswith(f"these differ: docs/analysis.md, answer {source.answer}\n"), out[-300:])

    def test_a_key_sheet_that_does_not_belong_to_the_key_is_refused(self):
        sheet = harness.read(os.path.join(source_of_check(), "kit", "answer-sheet.key.txt")).decode()
        entry = next(line for line in self.check.kitlib.read_sheet(sheet) if line.label == "9.entry_point")
        printed = sheet.splitlines()[entry.number - 2]
        self.assertTrue(printed.startswith("#: printed by answer "), printed)
        cases = [
            # (case, the key sheet's line changed, as changed, what check.py says)
            ("a command the key lacks", f"$ {entry.printed.start} …", "$ no-such-tool …",
             f"docs/analysis.md shows no command `no-such-tool…` in answer {entry.printed.answer}, which prints "
             "answer-sheet.key.txt's 9.entry_point"),
            ("an answer that shows no such command", f"answer {entry.printed.answer}:",
             f"answer {entry.printed.answer + 1}:",
             f"docs/analysis.md shows no command `{entry.printed.start}…` in answer {entry.printed.answer + 1}, "
             "which prints answer-sheet.key.txt's 9.entry_point"),
            ("a line of the key's own that says nothing", printed, "#: printed somewhere",
             f"answer-sheet.key.txt: line {entry.number - 1}: a line of the key's own that says neither which "
             "command prints the value nor that none does"),
            ("a pattern that is none", f"on lines matching {entry.printed.lines}", "on lines matching (",
             f"answer-sheet.key.txt: line {entry.number - 1}: '(' is no pattern (missing ), unterminated subpattern "
             "at position 0)"),
            ("a way of showing a value that check.py lacks", f"… as {entry.printed.shows},", "… as upside down,",
             f"answer-sheet.key.txt: line {entry.number - 1}: check.py knows no value shown as 'upside down'"),
        ]
        for case, was, now, said in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as scratch:
                at, lines = entry.number - 2, sheet.splitlines(keepends=True)
                self.assertIn(was, lines[at])
                lines[at] = lines[at].replace(was, now, 1)
                kit, _ = self.key_kit(scratch, "".join(lines))
                status, out, err = self.run_check(kit, texts=("docs/analysis.md",))
                self.assertEqual((status, out), (2, ""), err)
                self.assertEqual(err, f"check.py: {said}\n")


def listing(*made):
    """What ls prints in a copy of the test's kit that also holds `made`."""
    return "\n".join(sorted(["SHA256SUMS", "check.py", "docs", "ornek.exe", *MODULES, *made]))


def source_of_check():
    """The source tree of the check.py tested, whose key and key sheet the
    tests of the key sheet use."""
    return os.path.dirname(os.path.dirname(os.path.abspath(options.check)))


def slipped(kind, value):
    """`value`, a value of the key sheet of `kind`, as a slip changes it:
    a number's last digit, a byte's last bit, a yes for a no."""
    if kind == "yesno":
        return "no" if value == "yes" else "yes"
    if kind == "bytes":
        return value[:-1] + format(int(value[-1], 16) ^ 1, "x")
    if kind in ("hex", "address", "hexlist", "hexset"):
        last = value.rsplit(" ", 1)[-1]
        return value[:len(value) - len(last)] + hex(int(last, 16) + 8)
    raise ValueError(kind)


if __name__ == "__main__":
    options = harness.parse(command_line)
    harness.run_tests()
