# SPDX-License-Identifier: MIT
"""What tools/update-kit and the tests of the kit both read: the forms a
text writes a value of the program's image in, the folder a reader unpacks
the kit into, the unpacking of an edition, and what a debugger prints when
a session of the kit went wrong.

It imports nothing of tests/: the tests import it from here.
"""

import os
import re
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kit"))
import kitlib  # noqa: E402

sys.path.pop(0)

RUN_TIMEOUT = 120

# An address in hexadecimal, with or without 0x.
HEX = re.compile(r"(?<![0-9A-Za-z_])(?:0x)?([0-9a-fA-F]{5,16})(?![0-9A-Za-z_])")
# An address as Ghidra names what it finds there, and an offset in the
# module (ornek+0x277c, ornek.exe+0x277c, mod.main()+277C): the kit's own
# forms, as kit/kitlib.py defines them for check.py and grade.py.
GHIDRAS = re.compile(kitlib.GHIDRA)
OFFSET = re.compile(kitlib.MODULE_OFFSET)

# ~/Masaüstü is a Turkish desktop; the folder on it is the student's own.
# Its name has letters that Windows' code pages 1252 and 1254 both hold, as
# bytes that are not UTF-8, and a space.
READERS_FOLDER = os.path.join("Masaüstü", "Tersine mühendislik ödevi")

# What winedbg prints when a session of the kit went wrong (kitlib's, beside
# Wine's own start failures).
DEBUGGER_ERRORS = kitlib.DEBUGGER_ERRORS
debugger_error = kitlib.debugger_error


def unpack_release(cpack, config, scratch, names):
    """Makes the release with CPack into `scratch` and unpacks the zip of
    each of `names` there, with its members' modes, as unzip does; returns
    each one's top folder. A cpack that fails raises AssertionError with
    what it printed."""
    made = os.path.join(scratch, "made")
    # The editions of the tree as it is, to look at: no release, so also of
    # a tree with changes not committed (cmake/release-clean-tree.cmake).
    completed = subprocess.run([cpack, "--config", config, "-B", made],
                               env=dict(os.environ, ORNEK_PACKAGE_WORKING_TREE="1"),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT)
    if completed.returncode != 0:
        raise AssertionError(completed.stdout.decode(errors="replace"))
    tops = []
    for name in names:
        unpacked = os.path.join(scratch, "unpacked")
        with zipfile.ZipFile(os.path.join(made, f"{name}.zip")) as archive:
            for info in archive.infolist():
                os.chmod(archive.extract(info, unpacked), (info.external_attr >> 16) & 0o777)
        tops.append(os.path.join(unpacked, name))
    return tops
