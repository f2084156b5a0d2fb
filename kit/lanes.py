# SPDX-License-Identifier: MIT
"""How check.py runs the commands of the kit's texts: each in a terminal of
its own (Terminal: a fresh home, the reader's environment, Wine's servers
stopped after it), and the answers' commands in lanes, up to N at a time,
each lane in a copy of the folder and of the home as the set-up left them
(runs(), Plan, lanes()). check.py's own text says what a reader sees of it.

Only Python's standard library is used; check.py imports it from beside it.
"""

import concurrent.futures
import contextlib
import functools
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kitlib  # noqa: E402
sys.path.pop(0)

COMMAND_TIMEOUT = 300
# How long a Wine server asked to stop may take before it is made to.
STOP_WAIT = 20
# How long a check that is stopped waits for its threads to end, as it
# kills what they wait for.
CLOSE_WAIT = 10
# What is kept of a command's standard output and error, and shown of a
# difference: a runaway command must not fill the memory or the screen.
OUTPUT_LIMIT = 1 << 20
ERROR_LIMIT = 1 << 14

# What a new terminal of the student's does not have. The XDG directories
# follow HOME.
NOT_THE_READERS = ["WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "WINESERVER", "WINELOADER",
                   "DISPLAY", "WAYLAND_DISPLAY",
                   "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"]
# What bash itself puts in a command's environment.
SHELLS_OWN = {"_", "SHLVL", "PWD", "OLDPWD"}


class Timings:
    """With --timings: a line on standard error for each command and each
    stop of a Wine server, with its start and end in seconds from the start
    of the run."""

    def __init__(self, out=None):
        self.out = out
        self.origin = time.monotonic()
        self.lock = threading.Lock()

    @contextlib.contextmanager
    def span(self, what):
        start = time.monotonic()
        try:
            yield
        finally:
            if self.out:
                end = time.monotonic()
                with self.lock:
                    print(f"timing: {start - self.origin:7.2f} {end - self.origin:7.2f} "
                          f"{end - start:6.2f} [{threading.current_thread().name}] {what}",
                          file=self.out, flush=True)


TIMINGS = Timings()


class Refused(Exception):
    """The kit cannot be checked; the message says why."""


# Wine's start-up fails now and then for reasons of its own, before the
# program's first instruction. The kernel puts the heap of Wine's loader
# (wine64, a fixed-address executable at 0x7d000000) at a random place in
# the gigabyte after it; about once in 5,000 starts that heap covers
# 0x7ffe0000, where Windows programs find their shared user data page, Wine
# cannot map it and exits 1. kitlib's WINE_START_FAILURES are the lines
# that only Wine prints then; such a run is tried once more, anything else
# is the command's own result.
wine_start_failed = kitlib.wine_start_failed


# A command that sends Wine's standard error elsewhere (2>/dev/null, or
# 2>&1 into a filter) hides that line: when such a command that runs Wine
# prints nothing where its text shows something, Wine may have failed to
# start, and it is tried once more too. A command that prints nothing by its
# own fault prints nothing the second time as well.
RUNS_WINE = re.compile(r"(?:^|[\s|;&(])(?:wine|wine64|winedbg)\s")
HIDES_ERRORS = re.compile(r"(?:^|\s)2>")


def head(file, limit):
    """What a command wrote to `file`, up to `limit` bytes: a command that
    prints without end is not all kept in memory. More than that is no
    text's output, and differs anyway."""
    file.seek(0)
    data = file.read(limit + 1)
    if len(data) > limit:
        return data[:limit] + f"\n[... more than {limit} bytes; the rest is not kept]\n".encode()
    return data


def tail(file, limit):
    """The last `limit` bytes a command wrote to `file`."""
    size = file.seek(0, os.SEEK_END)
    file.seek(max(0, size - limit))
    return file.read()


class Terminal:
    """A student's terminal: a home, the folder the commands run in, and the
    environment that their `export` commands have set so far. `plan`, when
    given, is told of each command's process, so that a check stopped
    halfway can stop it."""

    def __init__(self, home, folder, wineserver, environment=None, plan=None, niceness=0):
        self.folder = folder
        self.niceness = niceness
        self.wineserver = wineserver
        self.plan = plan
        if environment is None:
            environment = {key: value for key, value in os.environ.items() if key not in NOT_THE_READERS}
        self.environment = dict(environment, HOME=home)

    def run(self, command, expected):
        """(exit status, stdout, stderr, note): note says why the command
        was run a second time, if it was."""
        result = self._once(command)
        status, stdout, stderr = result
        reason = wine_start_failed(stdout + b"\n" + stderr)
        if (reason is None and not stdout and expected and RUNS_WINE.search(command)
                and HIDES_ERRORS.search(command)):
            reason = ("it printed nothing, and Wine's standard error, where Wine says that it "
                      "failed to start, goes elsewhere")
        if reason is None:
            return result + (None,)
        return self._once(command) + (f"run again: {reason}",)

    def _once(self, command):
        # A command that needs no Wine meets no Wine server of its own: it
        # need not wait for one to stop.
        if needs_home(command):
            self.stop_wine()
        if not command.startswith("export "):
            return self._bash(command)
        # Run it, then read back the environment it leaves.
        with tempfile.NamedTemporaryFile() as left:
            result = self._bash(f"{command}\nstatus=$?\nenv -0 > {shlex.quote(left.name)}\nexit $status")
            found = dict(entry.split("=", 1) for entry in
                         left.read().decode().split("\0") if "=" in entry)
        self.environment = {key: value for key, value in found.items()
                            if key not in SHELLS_OWN or key in self.environment}
        return result

    def _bash(self, command):
        # Files, not pipes: Wine's services inherit the descriptors and
        # outlive the command, and a reader of a pipe would wait for them.
        # A process group of its own, so that all of it can be stopped.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            group = {"process_group": 0} if sys.version_info >= (3, 11) else {"start_new_session": True}
            nice = ["nice", "-n", str(self.niceness)] if self.niceness else []
            process = subprocess.Popen(nice + ["bash", "-c", command], cwd=self.folder, env=self.environment,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err, **group)
            if self.plan:
                self.plan.started(process)
            try:
                with TIMINGS.span(command.split("\n")[0][:100]):
                    status = process.wait(timeout=COMMAND_TIMEOUT)
            except subprocess.TimeoutExpired:
                stop_group(process)
                status = f"none: stopped after {COMMAND_TIMEOUT} s"
            finally:
                if self.plan:
                    self.plan.ended(process)
            return status, head(out, OUTPUT_LIMIT), tail(err, ERROR_LIMIT)

    def stop_wine(self):
        """Stops the Wine server of the prefix this terminal's Wine would
        use, and ends what Wine left running of this home (see stop_wine)."""
        stop_wine(self.wineserver, self.environment)


def stop_wine(wineserver, environment):
    """Stops the Wine server of the prefix that Wine run with `environment`
    would use, waits until it has gone, and then ends every process left
    whose home, prefix or working folder lies in the environment's home
    (see processes_in).

    The server is asked to stop as -k asks it (SIGINT: it ends its
    processes and writes the registry), also for a copy about to be
    removed: a server killed outright leaves its services running, with
    nothing to end them. And -w waits for it to end; -k itself polls, in
    steps that add up to 0.75 s where the server takes half a second. A
    server that has not ended after STOP_WAIT seconds is stopped by -k,
    which kills it in the end.

    A Wine program that was starting while its server stopped (services.exe
    starts winedevice.exe as a prefix boots) may have reached the server
    only to be told nothing: the server ends the processes it knows of, and
    this one, not yet known, waits for a reply for ever, its parent gone.
    No server is left to end it, so it is ended here, by its home."""
    home = environment["HOME"]
    try:
        with TIMINGS.span(f"wineserver -k2; -w ({home})"):
            _server(wineserver, "-k2", environment, COMMAND_TIMEOUT)
            _server(wineserver, "-w", environment, STOP_WAIT)
    except subprocess.TimeoutExpired:
        _server(wineserver, "-k", environment, COMMAND_TIMEOUT)
        _server(wineserver, "-w", environment, COMMAND_TIMEOUT)
    end_processes_in([home])


def _server(wineserver, flag, environment, timeout):
    try:
        subprocess.run([wineserver, flag], env=environment, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        if timeout != COMMAND_TIMEOUT:
            raise
        raise Refused(f"{wineserver} {flag} failed: it did not end in {timeout} s") from None
    except OSError as error:
        raise Refused(f"{wineserver} {flag} failed: {error}") from None


def processes_in(folders):
    """The process ids of this user's processes, this one left out, whose
    HOME or WINEPREFIX is one of `folders` or lies inside one, or whose
    working folder lies inside one: the commands run with a home of the
    check's, and what they started, Wine's server and its programs among
    them, which inherit the environment (and a Wine program works in its
    prefix's drive_c). Where there is no /proc, none are found."""
    folders = [folder.rstrip("/") for folder in folders]

    def inside(path):
        return any(path == folder or path.startswith(folder + "/") for folder in folders)

    found = []
    try:
        pids = [name for name in os.listdir("/proc") if name.isdigit()]
    except OSError:
        return found
    for pid in pids:
        if int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/stat", "rb") as file:
                if file.read().rsplit(b")", 1)[-1].split()[0] == b"Z":
                    continue  # ended, and waits only for its parent to see it
            with open(f"/proc/{pid}/environ", "rb") as file:
                entries = file.read().split(b"\0")
        except (OSError, IndexError):
            continue
        try:
            folder = os.readlink(f"/proc/{pid}/cwd")
        except OSError:
            folder = ""
        values = [os.fsdecode(value).rstrip("/") for name, _, value in (entry.partition(b"=") for entry in entries)
                  if name in (b"HOME", b"WINEPREFIX")]
        if inside(folder) or any(inside(value) for value in values):
            found.append(int(pid))
    return found


def end_processes_in(folders, wait=5):
    """Kills the processes of processes_in(folders) and waits, up to `wait`
    seconds, until they have gone; those that a kill found gone already
    are none of its business. A process that is between two programs (an
    exec) shows no environment for a moment, so none is taken to be left
    until a second look a tenth of a second later finds none either."""
    deadline = time.monotonic() + wait
    clear = 0
    while True:
        left = processes_in(folders)
        clear = 0 if left else clear + 1
        if clear == 2 or time.monotonic() > deadline:
            return left
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        time.sleep(0.05 if left else 0.1)


def stop_group(process):
    """Stops a command and everything it started in its process group."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    process.wait()


def find_wine(wineserver):
    """The wineserver that stops the texts' Wine, once `wine` is found on
    PATH, as the texts' commands find it."""
    if not shutil.which("wine"):
        raise Refused("wine not found on PATH, and the texts' commands run it: install Wine as the lab "
                      "says (Debian: apt-get install wine wine64)")
    if wineserver:
        if not (os.path.isfile(wineserver) and os.access(wineserver, os.X_OK)):
            raise Refused(f"--wineserver {wineserver}: no such program (the wineserver of the wine command, "
                          "such as /usr/lib/wine/wineserver64)")
        return wineserver
    found = shutil.which("wineserver")
    for candidate in (found, "/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"):
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    raise Refused("wineserver not found: install Wine as the lab says (Debian: apt-get install wine wine64)")


# What a command needs of what the commands before it left. A command that
# names a program of Wine's (wine, winedbg, wineboot, wineserver, ...), the
# home or the prefix, or that runs a script, which may run Wine, needs the
# home: Wine's prefix is in it.
NEEDS_HOME = re.compile(r"(?:^|[^\w.-])wine\w*(?![\w.-])|\$\{?HOME\b|WINEPREFIX|(?:^|[\s=:])~"
                        r"|(?:^|[\s;&|(])(?:\./|bash\s|sh\s|source\s|\.\s)")
# A word that may name a file: letters, digits and . _ + - in parts between
# slashes. What a command names that is none of the kit's own files may be a
# file that a command before it wrote.
PATH_WORD = re.compile(r"/?[\w.+-]+(?:/[\w.+-]+)*/?")
# A command that reads or changes Wine's trace settings
# (HKCU\Software\Wine\Debug: which calls the relay trace shows) with `reg`
# and writes no file, and a command that turns on a trace of Wine's, the
# only kind that reads them. A command that sets no WINEDEBUG
# prints the same with or without them.
TRACE_SETTINGS = re.compile(r"(?:^|[\s;&|(])wine\s+reg\s+(?:add|delete|query)\s.*Software\\+Wine\\+Debug\b", re.IGNORECASE)
TRACE_IMPORT = re.compile(r"(?:^|[\s;&|(])wine\s+reg\s+import\s+([\w.+/\\-]+)(?=$|[\s;&|)])", re.IGNORECASE)
TRACE_KEY = "hkey_current_user\\software\\wine\\debug"
TRACES = re.compile(r"WINEDEBUG")
# Which files of a prefix a copy of it shares with the set-up's home by a
# hard link rather than copies: the DLLs and programs that wineboot put in
# it (files of 64 KiB and more that start with "MZ"), which Wine only reads.
# Every other file is copied. The registry files above all: Wine's server
# writes system.reg and user.reg anew through a new file renamed over the
# old one, but a file with more than one link it truncates and writes in
# place, so a linked registry would be rewritten under every other copy,
# and a copy taken meanwhile would hold one cut short.
LINK_SIZE = 1 << 16
# The answers' commands run at a lower priority than the set-up's, which
# the Wine commands after it wait for.
LANE_NICENESS = 10
# How many commands that need no Wine take as long as one that does, about.
WINE_WEIGHT = 30


def only_trace_settings(command, kit, files, read_text):
    """Whether `command` only reads or changes Wine's trace settings: with
    `reg add`, `delete` or `query` of their key, or with `reg import` of a
    file of the kit's whose every key is theirs."""
    if TRACE_SETTINGS.search(command):
        return True
    found = TRACE_IMPORT.search(command)
    name = found and found[1].replace("\\", "/")
    if name not in files:
        return False
    keys = re.findall(r"^\s*\[(.*)\]\s*$", read_text(kit, name), re.MULTILINE)
    return bool(keys) and all(key.strip().lower() == TRACE_KEY for key in keys)


def needs_home(command):
    return bool(NEEDS_HOME.search(command))


def mentions(command, kit_names):
    """(paths, words): what `command` names that may be a file made by a
    command before it: each path with a "." or "/" and the folders it is
    in, and each plain word; the kit's own files and folders, /dev and
    options (-x, /x) are left out. None when the command cannot be read as words."""
    try:
        lexer = shlex.shlex(command.replace("\\\n", " "), posix=True, punctuation_chars=True)
        lexer.whitespace_split = True
        tokens = list(lexer)
    except ValueError:
        return None
    paths, words = set(), set()
    for token in tokens:
        # of=patched/ornek.exe, --file=x: the value.
        token = token.split("=")[-1].replace("\\", "/")
        # An option (-x; /c, as Windows' programs take them) names no file.
        if (token.startswith("-") or not PATH_WORD.fullmatch(token) or token.startswith("/dev/")
                or re.fullmatch(r"/[^/]*", token)):
            continue
        name = os.path.normpath(token)
        if name in kit_names:
            continue
        if "/" not in name and "." not in name:
            words.add(name)
            continue
        parts = name.split("/")
        paths.update(part for part in ("/".join(parts[:end]) for end in range(1, len(parts) + 1))
                     if part and part not in kit_names)
    return paths, words


def linked(one, other):
    """Whether two commands' mentions may be of the same file."""
    if one is None or other is None:
        return True
    return bool(one[0] & other[0] or one[1] & other[0] or one[0] & other[1])


def lanes(commands, kit_names):
    """The commands of a run of answers, as lanes: each lane holds the
    commands that may use each other's files (they name the same file that
    is not the kit's own), in order; an export joins every command after it
    to its lane. Returns lists of indexes into `commands`."""
    named = [mentions(command, kit_names) for command in commands]
    lane = list(range(len(commands)))

    def find(index):
        while lane[index] != index:
            lane[index] = lane[lane[index]]
            index = lane[index]
        return index

    for later in range(len(commands)):
        for earlier in range(later):
            if commands[earlier].startswith("export ") or linked(named[earlier], named[later]):
                lane[find(later)] = find(earlier)
    grouped = {}
    for index in range(len(commands)):
        grouped.setdefault(find(index), []).append(index)
    return sorted(grouped.values())


def copied_files(home):
    """The files of `home` that a copy of it copies rather than links (see
    LINK_SIZE), relative to it."""
    found = []
    for folder, _, names in os.walk(home):
        for name in names:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if stat.S_ISREG(info.st_mode) and not shared_by_link(path, info):
                found.append(os.path.relpath(path, home))
    return found


def shared_by_link(path, info):
    if info.st_size < LINK_SIZE:
        return False
    try:
        with open(path, "rb") as file:
            return file.read(2) == b"MZ"
    except OSError:
        return False


def copy_home(source, target, copied):
    """A copy of the home `source` at `target`, as it is now: the prefix's
    DLLs and programs hard links to the same files, the `copied` ones
    (copied_files(source)) copied. cp makes the links, a thousand of them,
    with no lock of Python's held, as lanes make their copies at once. A
    home in which some Wine still runs is not copied: its server may not
    have written the registry yet."""
    running = processes_in([source])
    if running:
        raise Refused(f"the home {source} is to be copied, and Wine still runs in it "
                      f"(process {', '.join(map(str, running))})")
    completed = subprocess.run(["cp", "-al", "--", source, target], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if completed.returncode != 0:
        raise Refused(f"cp -al could not copy the home: {completed.stderr.decode(errors='replace').strip()}")
    for name in copied:
        os.unlink(os.path.join(target, name))
        shutil.copy2(os.path.join(source, name), os.path.join(target, name))


def moved(environment, places):
    """`environment` with each path of `places` (old: new) replaced: what
    an export set with a path of the home or the folder names the copy."""
    result = {}
    for key, value in environment.items():
        for old, new in places.items():
            value = re.sub(re.escape(old) + r"(?![^/:\s])", lambda _: new, value)
        result[key] = value
    return result


def default_lanes():
    """How many commands run at once: a command that runs Wine waits much of
    its time (for Wine's services to end, when its output goes through a
    pipe), so four times the processors this process may use, and two
    more."""
    try:
        processors = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        processors = os.cpu_count() or 1
    return min(4 * processors + 2, 16)


class Plan:
    """The commands of `shown`, run ahead of their turn where nothing that
    comes before them in their text can change what they print, each text in
    a folder and a home of its own (see runs())."""

    def __init__(self, kit, files, shown, wineserver, lanes_at_once, read_text, copy_kit):
        self.kit, self.files, self.wineserver = kit, files, wineserver
        self.read_text, self.copy_kit = read_text, copy_kit
        self.kit_names = set(files) | {"SHA256SUMS"} | {
            "/".join(name.split("/")[:end]) for name in files for end in range(1, name.count("/") + 1)}
        self.results = [concurrent.futures.Future() for _ in shown]
        self.lock = threading.Lock()
        self.processes = set()
        self.homes = set()
        self.scratches = set()
        self.closing = False
        # The lanes' and the tidying's futures, which close() waits for.
        self.futures = []
        self.pool = concurrent.futures.ThreadPoolExecutor(lanes_at_once, thread_name_prefix="lane")
        self.reaper = concurrent.futures.ThreadPoolExecutor(4, thread_name_prefix="tidy")
        texts = []
        for index, (text, where, command, expected) in enumerate(shown):
            if not texts or texts[-1][0] != text:
                texts.append((text, []))
            texts[-1][1].append((index, where, command, expected))
        self.threads = [threading.Thread(target=self.text, args=(items,), daemon=True) for _, items in texts]
        for thread in self.threads:
            thread.start()

    # What is running, so that close() can stop it.
    def started(self, process):
        with self.lock:
            self.processes.add(process)
        if self.closing:
            stop_group(process)

    def ended(self, process):
        with self.lock:
            self.processes.discard(process)

    def scratch(self, kind):
        """A new folder of the check's, named for what it holds: "set-up"
        (a text's folder and home), "lane" or "snapshot" (copies of the
        folder), or a command's number as the check counts it, for the
        home of that command alone, so that a Wine process left of it
        names its command."""
        if self.closing:
            raise Stopped()
        path = tempfile.mkdtemp(prefix=f"ornek-check-{kind}-")
        with self.lock:
            self.scratches.add(path)
        return path

    def remove(self, path):
        shutil.rmtree(path, ignore_errors=True)
        with self.lock:
            self.scratches.discard(path)

    def fail(self, indexes, error):
        for index in indexes:
            if not self.results[index].done():
                self.results[index].set_exception(error)

    def text(self, items):
        """Runs one text: its set-up in order in its own terminal, and each
        run of answers after it in lanes."""
        scratch = main = ready = None
        waiting = []
        try:
            scratch = self.scratch("set-up")
            home = os.path.join(scratch, "home")
            os.mkdir(home)
            main = Terminal(home, self.copy_kit(self.kit, self.files, scratch), self.wineserver, plan=self)
            # Runs of set-up (outside the answers) and of answers, in order.
            runs = []
            for item in items:
                answer = bool(re.fullmatch(r"answer \d+", item[1]))
                if not runs or runs[-1][0] != answer:
                    runs.append((answer, []))
                runs[-1][1].append(item)
            if runs[0][0]:
                # Answers with no set-up before them.
                waiting += self.submit(self.grouped(runs[0][1]), main, scratch, needs=True)
            for number, (answer, part) in enumerate(runs):
                if answer:
                    continue
                # A set-up after answers comes after all of them.
                for lane in waiting:
                    lane.result()
                groups = self.grouped(runs[number + 1][1] if number + 1 < len(runs) else [])
                # The set-up's commands up to its first that needs the home,
                # when all that follow need it: a lane of the answers after
                # it that needs no home and names no file they name starts
                # once they have run, with the files and exports they leave.
                homely = [needs_home(item[2]) and not item[2].startswith("export ") for item in part]
                leading = homely.index(True) if True in homely else len(part)
                early = []
                if all(homely[leading:]):
                    named = [mentions(item[2], self.kit_names) for item in part[leading:]]
                    early = [group for group in groups
                             if not any(needs_home(item[2]) for item in group)
                             and not any(linked(mentions(item[2], self.kit_names), other)
                                         for item in group for other in named)]
                # The set-up's last commands, when they only change Wine's
                # trace settings: a lane that turns on no trace starts
                # before them, with the home as the commands before them
                # left it.
                tracing = [only_trace_settings(item[2], self.kit, self.files, self.read_text) for item in part]
                settings = tracing.index(True) if True in tracing else len(part)
                # A lane that does turn one on starts then too, and its
                # first command that needs the home waits for the set-up's
                # end.
                untraced, traced = [], []
                # This set-up's own: an earlier set-up's home was handed on.
                ready = None
                if settings < len(part) and all(tracing[settings:]):
                    untraced = [group for group in groups if group not in early
                                and not any(TRACES.search(item[2]) for item in group)]
                    traced = [group for group in groups if group not in early and group not in untraced]
                for position, item in enumerate(part):
                    if position == leading and early:
                        waiting += self.submit(early, main, scratch, needs=False)
                    if position == settings and untraced + traced:
                        main.stop_wine()
                        if untraced:
                            waiting += self.submit(untraced, main, scratch, needs=True, frozen=True)
                        if traced:
                            ready = concurrent.futures.Future()
                            waiting += self.submit(traced, main, scratch, needs=True, later=ready)
                    index, _, command, expected = item
                    if self.closing:
                        raise Stopped()
                    self.settle(index, main.run(command, expected))
                if leading == len(part) and early:
                    waiting += self.submit(early, main, scratch, needs=False)
                # The set-up's Wine server stopped, so that its registry is
                # written, before its home is copied.
                main.stop_wine()
                if ready:
                    home = main.environment["HOME"]
                    ready.set_result((home, copied_files(home)))
                rest = [group for group in groups if group not in early + untraced + traced]
                if rest:
                    waiting += self.submit(rest, main, scratch, needs=True)
            for lane in waiting:
                lane.result()
        except BaseException as error:
            self.fail([item[0] for item in items], error if isinstance(error, Exception) else Stopped())
        finally:
            if ready and not ready.done():
                ready.set_exception(Stopped())
            for lane in waiting:
                lane.cancel()
            try:
                if main:
                    main.stop_wine()
            except Refused as error:
                self.fail([item[0] for item in items], error)
            finally:
                if scratch:
                    self.remove(scratch)

    def grouped(self, items):
        return [[items[index] for index in lane] for lane in lanes([item[2] for item in items], self.kit_names)]

    def settle(self, index, result):
        try:
            self.results[index].set_result(result)
        except concurrent.futures.InvalidStateError:
            pass

    def submit(self, groups, main, scratch, needs, frozen=False, later=None):
        """Starts lanes from a copy of the main terminal's folder as it is
        now; when `frozen`, with a copy of its home as it is now too, for
        the set-up goes on in it; with `later`, a future of the (home, copied
        files) that a lane's commands that need the home wait for."""
        snapshot = self.scratch("snapshot")
        relative = os.path.relpath(main.folder, scratch)
        shutil.copytree(os.path.join(scratch, relative.split(os.sep)[0]),
                        os.path.join(snapshot, relative.split(os.sep)[0]), symlinks=True)
        environment = moved(main.environment, {scratch: snapshot})
        home = main.environment["HOME"] if needs else None
        if later:
            home = None
        if home and frozen:
            copy_home(home, os.path.join(snapshot, "home"), copied_files(home))
            home = os.path.join(snapshot, "home")
        to_copy = copied_files(home) if home else []
        # The lanes with the most Wine in them first: the others fill in.
        groups = sorted(groups, key=lambda group: -sum(WINE_WEIGHT if needs_home(item[2]) else 1
                                                       for item in group))
        futures = [self.pool.submit(self.lane, group, snapshot, relative, environment, home, to_copy, later)
                   for group in groups]
        with self.lock:
            self.futures += futures
        # The snapshot is removed once every lane has copied it.
        count = [len(futures)]

        def copied():
            with self.lock:
                count[0] -= 1
                last = count[0] == 0
            if last:
                self.remove(snapshot)
        for future in futures:
            future.add_done_callback(lambda _: copied())
        return futures

    def lane(self, group, snapshot, relative, environment, home, copied, later=None):
        """Runs one lane's commands in order, in a copy of the folder; each
        command in a home of its own: a copy of the set-up's home if it
        needs the home (once `later`, when given, gives it), else an empty
        one."""
        root = None
        try:
            root = self.scratch("lane")
            top = relative.split(os.sep)[0]
            shutil.copytree(os.path.join(snapshot, top), os.path.join(root, top), symlinks=True)
            folder = os.path.join(root, relative)
            for index, _, command, expected in group:
                if needs_home(command) and later:
                    home, copied = later.result()
                    later = None
                own = self.scratch(str(index + 1))
                own_home = os.path.join(own, "home")
                if needs_home(command) and home:
                    copy_home(home, own_home, copied)
                else:
                    os.mkdir(own_home)
                # What names the set-up's home or folder names this
                # command's copies.
                canonical_home = environment["HOME"]
                places = {canonical_home: own_home, snapshot: root}
                terminal = Terminal(own_home, folder, self.wineserver, moved(environment, places), plan=self,
                                    niceness=LANE_NICENESS)
                try:
                    result = terminal.run(command, expected)
                finally:
                    try:
                        tidying = self.reaper.submit(self.tidy, terminal, own)
                    except RuntimeError:
                        pass  # the check is closing, and removes every copy itself
                    else:
                        with self.lock:
                            self.futures.append(tidying)
                if command.startswith("export "):
                    environment = moved(terminal.environment, {own_home: canonical_home, root: snapshot})
                self.settle(index, result)
        except BaseException as error:
            self.fail([item[0] for item in group], error if isinstance(error, Exception) else Stopped())
        finally:
            if root:
                self.remove(root)

    def tidy(self, terminal, scratch):
        """Stops what Wine a command left running, and removes its home."""
        try:
            terminal.stop_wine()
        except Refused:
            pass
        finally:
            self.remove(scratch)

    def result(self, index):
        # A second at most at a time: the process's signals (Ctrl-C, a stop)
        # may reach one of its other threads, and their handler then runs
        # only once this thread wakes, which a wait with no end would never
        # do.
        while True:
            try:
                return self.results[index].result(timeout=1)
            except concurrent.futures.TimeoutError:
                continue

    def close(self):
        """Stops what still runs and removes every copy, in a few seconds:
        the commands' process groups, and what they started outside them
        (Wine's servers and programs, found by their homes in the check's
        folders), are killed, and the threads are waited for while they
        end. A thread that does not end in CLOSE_WAIT seconds is left to
        the process's end, which does not wait for it."""
        self.closing = True
        with self.lock:
            running = list(self.processes)
        for process in running:
            stop_group(process)
        self.pool.shutdown(wait=False, cancel_futures=True)
        self.reaper.shutdown(wait=False, cancel_futures=False)
        deadline = time.monotonic() + CLOSE_WAIT
        while True:
            with self.lock:
                folders = list(self.scratches)
                running = list(self.processes)
            for process in running:
                stop_group(process)
            end_processes_in(folders, wait=0.5)
            with self.lock:
                busy = [future for future in self.futures if not future.done()]
            busy_threads = [thread for thread in self.threads if thread.is_alive()]
            if not busy and not busy_threads or time.monotonic() > deadline:
                break
            concurrent.futures.wait(busy, timeout=0.2)
        with self.lock:
            left = list(self.scratches)
        end_processes_in(left)
        for path in left:
            shutil.rmtree(path, ignore_errors=True)


class Stopped(Exception):
    """The check was stopped before this command ran."""


def runs(kit, files, shown, wineserver, lanes_at_once, read_text, copy_kit):
    """Each of `shown` in turn, as (text, where, command, expected, run):
    run() gives the command's (exit status, stdout, stderr, note), as
    Terminal.run does, once it has run. Each text starts with a home and a
    copy of the kit of its own, removed when the text ends. Its set-up (the
    commands outside the answers, and every export) runs in order in that
    terminal; the answers' commands after it run in lanes, up to
    `lanes_at_once` at a time, while run() is waited for: each lane in a copy
    of the folder as the set-up left it, and each of its commands with a
    copy of the set-up's home (the files that Wine reads hard links) and no
    Wine server of another command's. A lane holds the commands that name
    the same file that is not the kit's own, in their order, so that a
    command sees the files that the commands before it in the text made; a
    lane that needs no Wine starts with the first commands of the set-up
    that need none. Close the generator to end early (contextlib.closing):
    what runs is stopped, and nothing is left. read_text(kit, name) and
    copy_kit(kit, files, folder) read and copy the kit's own files."""
    plan = None
    try:
        plan = Plan(kit, files, shown, wineserver, lanes_at_once or default_lanes(), read_text, copy_kit)
        for index, (text, where, command, expected) in enumerate(shown):
            yield text, where, command, expected, functools.partial(plan.result, index)
    finally:
        # Also when the check is stopped (Ctrl-C) or refused halfway: no Wine
        # of its own left running, no copy left behind.
        if plan:
            TIDYING.set()
            try:
                plan.close()
            finally:
                TIDYING.clear()
            if STOP_ASKED.is_set() and sys.exc_info()[0] is None:
                raise KeyboardInterrupt


# A stop asked for from outside (Ctrl-C, SIGTERM, the terminal closed, the
# parent gone) ends the check as Ctrl-C does, tidily, once: a second one
# while it tidies up is taken as the same.
STOP_ASKED = threading.Event()


# Set while a check tidies up, which a stop must not cut short: the stop
# waits for it.
TIDYING = threading.Event()
