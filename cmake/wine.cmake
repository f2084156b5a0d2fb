# SPDX-License-Identifier: MIT
#
# Finds Wine for the Windows toolchain files, which run the tests' .exe
# through it.
#
# Debian's wine64 package keeps its loader in Wine's library directory, off
# PATH; the wine package adds a `wine` wrapper on PATH. A missing Wine is not
# fatal here: the build works without it, and tests/CMakeLists.txt decides
# what that means for the tests.

find_program(ORNEK_WINE NAMES wine64 wine HINTS /usr/lib/wine /usr/lib64/wine)
if(ORNEK_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORNEK_WINE})
endif()
