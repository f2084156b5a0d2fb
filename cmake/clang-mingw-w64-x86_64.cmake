# SPDX-License-Identifier: MIT
#
# Cross-compiling for 64-bit Windows with Debian's clang and lld (packages
# clang, lld) against the same mingw-w64 headers and runtime as the GCC
# build, running the results under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORNEK_MINGW_TRIPLET x86_64-w64-mingw32)

find_program(ORNEK_CLANG NAMES clang)
find_program(ORNEK_CLANGXX NAMES clang++)
find_program(ORNEK_LLD NAMES ld.lld)
if(NOT ORNEK_CLANG OR NOT ORNEK_CLANGXX OR NOT ORNEK_LLD)
    message(FATAL_ERROR "clang, clang++ or ld.lld not found: install the Debian packages clang and lld")
endif()
set(CMAKE_C_COMPILER ${ORNEK_CLANG})
set(CMAKE_CXX_COMPILER ${ORNEK_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${ORNEK_MINGW_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${ORNEK_MINGW_TRIPLET})

# Without a sysroot clang adds the host's /usr/include and /usr/lib to a
# Windows build.
set(CMAKE_SYSROOT /usr/${ORNEK_MINGW_TRIPLET})

# clang links libgcc and libstdc++ as GCC would, but does not look in
# Debian's versioned mingw-w64 GCC directory (12-win32) for them: ask that
# GCC where they are.
find_program(ORNEK_MINGW_CC NAMES ${ORNEK_MINGW_TRIPLET}-gcc-win32 ${ORNEK_MINGW_TRIPLET}-gcc)
if(NOT ORNEK_MINGW_CC)
    message(FATAL_ERROR
        "${ORNEK_MINGW_TRIPLET}-gcc not found, whose runtime clang links: install the Debian package gcc-mingw-w64-x86-64-win32")
endif()
execute_process(
    COMMAND ${ORNEK_MINGW_CC} -print-libgcc-file-name
    OUTPUT_VARIABLE ornek_libgcc
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(ornek_gcc_library_dir ${ornek_libgcc} DIRECTORY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${ornek_gcc_library_dir}")

include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
