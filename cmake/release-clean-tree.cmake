# SPDX-License-Identifier: MIT
#
# Read by cpack before it makes anything (CPACK_PROJECT_CONFIG_FILE): a
# release of a git checkout is the commit it is at. Its archives carry that
# commit's time and its source archive the files git tracks, so a tree with
# changes not committed, or files git does not track, would give archives
# that no commit makes again. Such a tree makes no release: the files are
# named, to commit or to clean away. An unpacked source archive, which is no
# checkout, is packed as it is (release-archive.cmake asks it for the time).
#
# The tests and tools that make the editions of a working tree to look at
# them, not to publish them, set ORNEK_PACKAGE_WORKING_TREE=1 in the
# environment: then the tree is packed as it is.

set(source "${CPACK_ORNEK_SOURCE_DIR}")
if(EXISTS "${source}/.git" AND NOT "$ENV{ORNEK_PACKAGE_WORKING_TREE}" STREQUAL "1")
    find_program(git NAMES git)
    if(NOT git)
        message(FATAL_ERROR "${source} is a git checkout, but git is not found: install the Debian package git")
    endif()
    execute_process(
        COMMAND "${git}" -C "${source}" rev-parse --show-toplevel
        OUTPUT_VARIABLE top
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE failed
        ERROR_QUIET)
    file(REAL_PATH "${source}" real_source)
    # A .git that is not this tree's top is release-archive.cmake's to refuse.
    if(NOT failed AND top STREQUAL real_source)
        execute_process(
            COMMAND "${git}" -C "${source}" -c core.quotePath=false status --porcelain=v1 --untracked-files=all
            OUTPUT_VARIABLE changes
            OUTPUT_STRIP_TRAILING_WHITESPACE
            COMMAND_ERROR_IS_FATAL ANY)
        if(NOT changes STREQUAL "")
            execute_process(
                COMMAND "${git}" -C "${source}" log -1 --format=%h
                OUTPUT_VARIABLE commit
                OUTPUT_STRIP_TRAILING_WHITESPACE)
            string(REPLACE "\n" ";" changes "${changes}")
            set(listed "")
            foreach(change IN LISTS changes)
                string(SUBSTRING "${change}" 0 2 state)
                string(SUBSTRING "${change}" 3 -1 name)
                if(state STREQUAL "??")
                    set(what "not tracked")
                elseif(state MATCHES "D")
                    set(what "deleted, not committed")
                else()
                    set(what "changed, not committed")
                endif()
                string(APPEND listed " ${name}: ${what}\n")
            endforeach()
            # Each file on a line of its own, which CMake does not wrap.
            message(FATAL_ERROR
                "The source tree has changes that its commit (${commit}) does not hold:\n"
                "${listed}"
                "A release made of it would carry that commit's time over other files, so none is "
                "made: commit these files, or stash or remove them, and make the package again.")
        endif()
    endif()
endif()
