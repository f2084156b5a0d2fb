# SPDX-License-Identifier: MIT
#
# What the two Windows toolchain files share, included once each has chosen
# its compilers: the mingw-w64 headers and libraries, and Wine to run the
# tests' .exe through.

set(CMAKE_FIND_ROOT_PATH /usr/${ORNEK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's wine64 package keeps its loader in Wine's library directory, off
# PATH; the wine package adds a `wine` wrapper on PATH. A missing Wine is not
# fatal here: the build works without it, and tests/CMakeLists.txt decides
# what that means for the tests.
find_program(ORNEK_WINE NAMES wine64 wine HINTS /usr/lib/wine /usr/lib64/wine)
if(ORNEK_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORNEK_WINE})
endif()
