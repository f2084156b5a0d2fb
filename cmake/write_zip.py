#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a zip whose bytes depend only on the files put in it.

    write_zip.py --epoch SECONDS --root NAME ARCHIVE DIRECTORY

Every file under DIRECTORY goes into ARCHIVE under NAME/, in sorted order,
with the time SECONDS (UTC), mode 755 for executables and 644 for the rest,
and no owner: nothing of when, where or by whom it was made.
"""

import argparse
import os
import time
import zipfile

EARLIEST = 315532800  # 1980-01-01, the first time a zip can hold


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("archive")
    parser.add_argument("directory")
    options = parser.parse_args()

    stamp = time.gmtime(max(options.epoch, EARLIEST))[:6]
    members = sorted(
        os.path.relpath(os.path.join(parent, name), options.directory)
        for parent, _, names in os.walk(options.directory)
        for name in names)

    with zipfile.ZipFile(options.archive, "w") as archive:
        for member in members:
            path = os.path.join(options.directory, member)
            info = zipfile.ZipInfo(f"{options.root}/{member}", date_time=stamp)
            info.create_system = 3  # Unix, so that the mode below is honoured
            mode = 0o755 if os.stat(path).st_mode & 0o111 else 0o644
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as file:
                archive.writestr(info, file.read(), compresslevel=9)


if __name__ == "__main__":
    main()
