# SPDX-License-Identifier: MIT
#
# Cross-compiling for 64-bit Windows with Debian's mingw-w64
# (package g++-mingw-w64-x86-64), running the results under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORNEK_MINGW_TRIPLET x86_64-w64-mingw32)

find_program(ORNEK_MINGW_CXX NAMES ${ORNEK_MINGW_TRIPLET}-g++)
find_program(ORNEK_MINGW_CC NAMES ${ORNEK_MINGW_TRIPLET}-gcc)
if(NOT ORNEK_MINGW_CXX OR NOT ORNEK_MINGW_CC)
    message(FATAL_ERROR
        "${ORNEK_MINGW_TRIPLET}-g++ not found: install the Debian package g++-mingw-w64-x86-64")
endif()
set(CMAKE_CXX_COMPILER ${ORNEK_MINGW_CXX})
set(CMAKE_C_COMPILER ${ORNEK_MINGW_CC})

set(CMAKE_FIND_ROOT_PATH /usr/${ORNEK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's wine64 package keeps its loader in Wine's library directory, off
# PATH; the wine package adds a `wine` wrapper on PATH. A missing Wine is not
# fatal here: the build works without it, and CMakeLists.txt decides what
# that means for the tests.
find_program(ORNEK_WINE NAMES wine64 wine HINTS /usr/lib/wine /usr/lib64/wine)
if(ORNEK_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORNEK_WINE})
endif()
