# SPDX-License-Identifier: MIT
#
# Cross-compiling for 64-bit Windows with Debian's mingw-w64 GCC (package
# g++-mingw-w64-x86-64-win32), running the results under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORNEK_MINGW_TRIPLET x86_64-w64-mingw32)

# Debian ships each compiler in two variants, -win32 and -posix (threads
# through winpthreads), and points the bare x86_64-w64-mingw32-g++ at one of
# them through the alternatives system. They build different bytes, and the
# reference build is the -win32 one, so it is asked for by name; the bare name
# is only a fallback, and CMakeLists.txt says when the result is not the
# reference build.
find_program(ORNEK_MINGW_CXX NAMES ${ORNEK_MINGW_TRIPLET}-g++-win32 ${ORNEK_MINGW_TRIPLET}-g++)
find_program(ORNEK_MINGW_CC NAMES ${ORNEK_MINGW_TRIPLET}-gcc-win32 ${ORNEK_MINGW_TRIPLET}-gcc)
if(NOT ORNEK_MINGW_CXX OR NOT ORNEK_MINGW_CC)
    message(FATAL_ERROR
        "${ORNEK_MINGW_TRIPLET}-g++ not found: install the Debian package g++-mingw-w64-x86-64-win32")
endif()
set(CMAKE_CXX_COMPILER ${ORNEK_MINGW_CXX})
set(CMAKE_C_COMPILER ${ORNEK_MINGW_CC})

include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
