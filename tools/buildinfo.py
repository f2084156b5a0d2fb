#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The build information of a release, in the manner of Debian's
.buildinfo: what a rebuild needs to give the same bytes.

    buildinfo.py write --out FILE --source-archive TARBALL --epoch SECONDS
                       --compiler CXX --depfile DEPFILE [--tool PROGRAM...]
                       [--python PYTHON --module NAME...]
    buildinfo.py check FILE     are the packages here the versions in FILE?
    buildinfo.py epoch FILE     prints FILE's SOURCE_DATE_EPOCH

The file names the source archive and its SHA-256, the SOURCE_DATE_EPOCH
the archives' times come from, and the name and version of every Debian
package that the release's bytes depend on, in two lists: those of
ornek.exe (the compiler, the assembler and linker, the runtime's objects
and libraries, and every header the build read, from the compiler's own
dependency file), and those of the rest of the editions (the programs that
draw the pictures, render the pages and write the zips, and the libraries
they load). The packages are found by asking dpkg which package owns each
of those files, not from a list kept by hand. Nothing in it names a path
of the machine that built it.

`check` exits 0 when every package is installed here in the version the
file names, and otherwise 1, naming each package that differs.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

FORMAT = "ornek build information 1"
# What the compiler is asked for by name: the programs it runs and the
# files it links in. Those it does not know (clang has no cc1plus) are left
# out.
COMPILER_PROGRAMS = ["cc1plus", "cc1", "collect2", "as", "ld", "ld.lld", "lld"]
COMPILER_FILES = ["crt2.o", "CRT_noglob.o", "libmsvcrt.a", "libkernel32.a", "libmingw32.a", "libmingwex.a",
                  "libgcc.a", "libgcc_eh.a", "libmoldname.a"]


class Failed(Exception):
    """The build information cannot be written or read; the message says why."""


def output(command):
    completed = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    if completed.returncode != 0:
        raise Failed(f"{' '.join(command)} failed: {completed.stderr.strip()}")
    return completed.stdout


def candidates(path):
    """The names dpkg may know `path` by: as given and, where it is a link,
    the file it leads to (Debian's /usr/bin/dot is a link into another
    package); each also with Debian 12's merged /usr (/lib is /usr/lib)."""
    names = []
    for name in dict.fromkeys([os.path.abspath(path), os.path.realpath(path)]):
        names.append(name)
        for merged in ("/lib/", "/bin/", "/sbin/"):
            if name.startswith("/usr" + merged):
                names.append(name[len("/usr"):])
            elif name.startswith(merged):
                names.append("/usr" + name)
    return names


def owners(paths):
    """{path: the Debian packages that hold it} for each of `paths`, asked
    of dpkg at once."""
    asked = {path: candidates(path) for path in paths}
    every = sorted({name for names in asked.values() for name in names})
    # dpkg-query exits 1 when one of the names is in no package, and
    # still lists the others: "package[, package]: path" a line.
    completed = subprocess.run(["dpkg-query", "-S", *every], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    held = {}
    for line in completed.stdout.splitlines():
        if line.startswith("diversion ") or ": " not in line:
            continue
        packages, name = line.split(": ", 1)
        held.setdefault(name, set()).update(package.split(":")[0].strip() for package in packages.split(","))
    return {path: set().union(*(held.get(name, set()) for name in names)) for path, names in asked.items()}


def version(package):
    completed = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return completed.stdout.strip() if completed.returncode == 0 and completed.stdout.strip() else None


def shared_libraries(path):
    """The shared libraries `path` loads, as ldd finds them."""
    completed = subprocess.run(["ldd", path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    if completed.returncode != 0:
        return []
    return re.findall(r"(/\S+) \(0x", completed.stdout)


def packages_of(paths):
    """{package: version} of every file in `paths`; a file that no package
    holds stops the writing, since its version could not be stated."""
    found = {}
    for path, packages in sorted(owners(sorted(set(paths))).items()):
        if not packages:
            raise Failed(f"{path} is in no Debian package, so the build information cannot say which "
                         "version of it made the release: build with Debian's packages")
        for package in packages:
            found[package] = version(package)
    return dict(sorted(found.items()))


def compiler_files(compiler, depfile):
    files = [compiler]
    for program in COMPILER_PROGRAMS:
        found = output([compiler, f"-print-prog-name={program}"]).strip()
        if os.path.isabs(found) and os.path.exists(found):
            files.append(found)
    for name in COMPILER_FILES:
        found = output([compiler, f"-print-file-name={name}"]).strip()
        if os.path.isabs(found) and os.path.exists(found):
            files.append(found)
    with open(depfile, encoding="utf-8") as file:
        # "target: source header \" on lines continued by backslashes; the
        # first two words are the object and the program's own source.
        words = file.read().replace("\\\n", " ").split()
    files += [word for word in words[2:] if os.path.isabs(word)]
    return files


def tool_files(tools, python, modules):
    files = []
    for tool in tools:
        found = shutil.which(tool) or tool
        files += [found] + shared_libraries(os.path.realpath(found))
    if python:
        # The interpreter, the modules, and every shared object the
        # modules load, as the process's own map lists them (capstone
        # loads its library through ctypes, which ldd cannot see).
        script = ("import importlib, sys\n"
                  "for name in sys.argv[1:]:\n"
                  "    module = importlib.import_module(name)\n"
                  "    print(getattr(module, '__file__', None) or '')\n"
                  "print(sys.executable)\n"
                  "for line in open('/proc/self/maps'):\n"
                  "    fields = line.split(None, 5)\n"
                  "    if len(fields) == 6 and fields[5].startswith('/'):\n"
                  "        print(fields[5].strip())\n")
        files += [path for path in output([python, "-c", script, *modules]).splitlines()
                  if path and os.path.exists(path)]
    return files


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for chunk in iter(lambda: file.read(1 << 16), b""):
            digest.update(chunk)
    return digest.hexdigest()


def write(options):
    if not shutil.which("dpkg-query"):
        raise Failed("dpkg-query not found: the build information names Debian packages, so the release "
                     "is made on Debian")
    information = {
        "format": FORMAT,
        "source": {"file": os.path.basename(options.source_archive),
                   "sha256": sha256(options.source_archive),
                   "size": os.path.getsize(options.source_archive)},
        "source_date_epoch": options.epoch,
        "build_architecture": output(["dpkg", "--print-architecture"]).strip(),
        "packages": {
            "ornek.exe": packages_of(compiler_files(options.compiler, options.depfile)),
            "editions": packages_of(tool_files(options.tool, options.python, options.module)),
        },
    }
    # Written beside and then moved over the file: in the release, the file
    # at that name is CPack's own JSON file, which CPack may still hold
    # open, and write into, after this has run.
    with open(options.out + ".tmp", "w", encoding="utf-8") as file:
        json.dump(information, file, indent=2)
        file.write("\n")
    os.replace(options.out + ".tmp", options.out)


def read(path):
    try:
        with open(path, encoding="utf-8") as file:
            information = json.load(file)
    except (OSError, UnicodeDecodeError, ValueError) as error:
        raise Failed(f"{path} cannot be read as build information: {error}")
    if not isinstance(information, dict) or information.get("format") != FORMAT:
        raise Failed(f"{path} is not build information of ornek ({FORMAT!r})")
    packages = information.get("packages")
    if (not isinstance(information.get("source_date_epoch"), int) or not isinstance(packages, dict)
            or not all(isinstance(part, dict) and all(isinstance(name, str) and isinstance(wanted, str)
                                                      for name, wanted in part.items())
                       for part in packages.values())):
        raise Failed(f"{path} is build information with its time or its packages missing or malformed")
    return information


def check(options):
    information = read(options.file)
    differ = []
    for part, packages in information["packages"].items():
        for package, wanted in packages.items():
            here = version(package)
            if here != wanted:
                differ.append(f"{package} is {here or 'not installed'} here, {wanted} in the build "
                              f"information (it makes {part})")
    for line in differ:
        print(f"differs: {line}")
    if differ:
        print(f"{len(differ)} package(s) differ: a build here may give other bytes than the release")
        return 1
    count = sum(len(packages) for packages in information["packages"].values())
    print(f"all {count} packages are the versions the release was built with")
    return 0


def main():
    parser = argparse.ArgumentParser(description="Writes or checks a release's build information.")
    commands = parser.add_subparsers(dest="command", required=True)
    writing = commands.add_parser("write")
    writing.add_argument("--out", required=True)
    writing.add_argument("--source-archive", required=True)
    writing.add_argument("--epoch", type=int, required=True)
    writing.add_argument("--compiler", required=True)
    writing.add_argument("--depfile", required=True)
    writing.add_argument("--tool", action="append", default=[])
    writing.add_argument("--python")
    writing.add_argument("--module", action="append", default=[])
    checking = commands.add_parser("check")
    checking.add_argument("file")
    epoch = commands.add_parser("epoch")
    epoch.add_argument("file")
    options = parser.parse_args()
    try:
        if options.command == "write":
            write(options)
            return 0
        if options.command == "check":
            return check(options)
        print(read(options.file)["source_date_epoch"])
        return 0
    except Failed as failed:
        print(f"buildinfo.py: {failed}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
