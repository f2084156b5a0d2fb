#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Packs the source tree into a tar.gz whose bytes depend only on the files.

    write_source_archive.py --epoch SECONDS --root NAME [--git GIT] ARCHIVE SOURCE

With --git, the files are those git tracks in the checkout SOURCE; without,
SOURCE is an unpacked source archive, and every file in it but build/ goes
in, which is the same list. They go into ARCHIVE under NAME/, with their
directories, in sorted order, with the time SECONDS, mode 755 for
executables and directories and 644 for the rest, owner and group 0 and no
names; the gzip stream has no time and no file name.
"""

import argparse
import gzip
import io
import os
import subprocess
import tarfile


def tracked(git, source):
    listed = subprocess.run([git, "-C", source, "ls-files", "-z"], check=True,
                            stdout=subprocess.PIPE).stdout
    # A file deleted but not yet removed from the index is listed too.
    return [name for name in os.fsdecode(listed).split("\0")
            if name and os.path.lexists(os.path.join(source, name))]


def unpacked(source):
    found = []
    for parent, directories, names in os.walk(source):
        if parent == source and "build" in directories:
            directories.remove("build")
        found += [os.path.relpath(os.path.join(parent, name), source) for name in names]
        # A link to a directory is a member, not a place to descend into.
        found += [os.path.relpath(os.path.join(parent, name), source) for name in directories
                  if os.path.islink(os.path.join(parent, name))]
    return found


def entry(name, kind, mode, epoch):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = epoch
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    return info


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--git")
    parser.add_argument("archive")
    parser.add_argument("source")
    options = parser.parse_args()

    files = tracked(options.git, options.source) if options.git else unpacked(options.source)
    directories = {os.path.dirname(name) for name in files}
    for name in list(directories):
        while name:
            name = os.path.dirname(name)
            directories.add(name)
    members = sorted(directories | set(files))

    stream = io.BytesIO()
    with tarfile.open(fileobj=stream, mode="w", format=tarfile.PAX_FORMAT) as archive:
        for member in members:
            name = f"{options.root}/{member}" if member else options.root
            path = os.path.join(options.source, member)
            if member in directories:
                archive.addfile(entry(name, tarfile.DIRTYPE, 0o755, options.epoch))
            elif os.path.islink(path):
                info = entry(name, tarfile.SYMTYPE, 0o777, options.epoch)
                info.linkname = os.readlink(path)
                archive.addfile(info)
            else:
                mode = 0o755 if os.stat(path).st_mode & 0o111 else 0o644
                info = entry(name, tarfile.REGTYPE, mode, options.epoch)
                with open(path, "rb") as file:
                    content = file.read()
                info.size = len(content)
                archive.addfile(info, io.BytesIO(content))

    with open(options.archive, "wb") as file:
        with gzip.GzipFile(filename="", mode="wb", fileobj=file, mtime=0, compresslevel=9) as packed:
            packed.write(stream.getvalue())


if __name__ == "__main__":
    main()
