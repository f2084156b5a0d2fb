# SPDX-License-Identifier: MIT
#
# Run by cpack once it has installed the kit's files, each component into its
# own folder of CPACK_TEMPORARY_DIRECTORY. Puts the two editions together
# (the student edition is the `student` component; the teacher edition is
# that and the `teacher` component), writes each edition's SHA256SUMS (and
# signs it, when a key was given), zips each, packs the source beside them, writes the build information and the
# hashes of the three archives and of it, and signs those hashes when a key
# was given, so that a release of a commit is the same whenever and wherever
# it is made: the members come in sorted order, all with the commit's time,
# or SOURCE_DATE_EPOCH when that is set, fixed modes and no owner. (CPack's
# own ZIP generator stores members in the order the file system lists them,
# and the builder's user and group ids.)

set(source "${CPACK_ORNEK_SOURCE_DIR}")

# A git checkout, with the source at its top: an unpacked source archive
# may sit inside someone else's checkout, whose files and times are not its.
set(checkout FALSE)
if(EXISTS "${source}/.git")
    find_program(git NAMES git)
    if(NOT git)
        message(FATAL_ERROR "${source} is a git checkout, but git is not found: install the Debian package git")
    endif()
    execute_process(
        COMMAND "${git}" -C "${source}" rev-parse --show-toplevel
        OUTPUT_VARIABLE top
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE failed)
    file(REAL_PATH "${source}" real_source)
    if(failed OR NOT top STREQUAL real_source)
        message(FATAL_ERROR "${source} has a .git that git does not take for the top of a checkout")
    endif()
    set(checkout TRUE)
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    if(NOT epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH is '${epoch}', not a number of seconds since 1970")
    endif()
elseif(checkout)
    execute_process(
        COMMAND "${git}" -C "${source}" log -1 --format=%ct
        OUTPUT_VARIABLE epoch
        OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
else()
    # The path on a line of its own, which CMake does not wrap, so that the
    # words around it wrap the same whatever its length.
    message(FATAL_ERROR
        "The source is not a git checkout, so the time of the commit that the release "
        "archives carry is not known here:\n"
        " ${source}\n"
        "Set SOURCE_DATE_EPOCH to it, in seconds since 1970 (git log -1 --format=%ct in a "
        "checkout of the commit), and make the package again.")
endif()

# The components as CPack staged them. A file installed with no COMPONENT,
# or another, would be in neither edition.
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
# file(GLOB) lists in lexicographic order, here and below.
file(GLOB components LIST_DIRECTORIES true RELATIVE "${stage}" "${stage}/*")
if(NOT components STREQUAL "student;teacher")
    message(FATAL_ERROR "The kit's files are installed as the components '${components}': "
        "each install() of the kit says COMPONENT student or COMPONENT teacher, and each has files")
endif()
file(GLOB_RECURSE student_files LIST_DIRECTORIES false RELATIVE "${stage}/student" "${stage}/student/*")
file(GLOB_RECURSE teacher_files LIST_DIRECTORIES false RELATIVE "${stage}/teacher" "${stage}/teacher/*")
# The one file the teacher component has in the student's place: the
# contents page, index.html, which in the teacher edition lists the
# teacher's pages too.
set(teacher_replaces index.html)
foreach(file ${student_files})
    if(file IN_LIST teacher_files AND NOT file IN_LIST teacher_replaces)
        message(FATAL_ERROR "${file} is installed for both editions: the teacher edition "
            "holds the student edition's files as they are, so the teacher component may not have one")
    endif()
endforeach()
if("SHA256SUMS" IN_LIST student_files OR "SHA256SUMS" IN_LIST teacher_files)
    message(FATAL_ERROR "SHA256SUMS is written here, for each edition; no component may install one")
endif()

# Signs `file` with the maintainer's key (ORNEK_SIGNING_KEY) for the release:
# ssh-keygen writes `file`.sig beside it. The namespace says what the
# signature is for, so that it cannot be passed off as one of another kind.
function(ornek_sign file what)
    execute_process(
        COMMAND "${CPACK_ORNEK_SSH_KEYGEN}" -Y sign -f "${CPACK_ORNEK_SIGNING_KEY}" -n ornek-release "${file}"
        RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "ssh-keygen could not sign ${what} with ${CPACK_ORNEK_SIGNING_KEY}")
    endif()
endfunction()

# The editions, each in a folder of its own name.
set(student "${CPACK_ORNEK_STUDENT_NAME}")
set(teacher "${CPACK_ORNEK_TEACHER_NAME}")
set(editions "${CPACK_TOPLEVEL_DIRECTORY}/editions")
file(REMOVE_RECURSE "${editions}")
file(MAKE_DIRECTORY "${editions}/${student}" "${editions}/${teacher}")
file(COPY "${stage}/student/" DESTINATION "${editions}/${student}")
file(COPY "${stage}/student/" "${stage}/teacher/" DESTINATION "${editions}/${teacher}")

# No two files of an edition whose names differ only in case: on Windows'
# and macOS's file systems one would take the other's place.
foreach(edition "${student}" "${teacher}")
    file(GLOB_RECURSE members LIST_DIRECTORIES true RELATIVE "${editions}/${edition}" "${editions}/${edition}/*")
    set(seen "")
    foreach(member ${members})
        string(TOLOWER "${member}" folded)
        if(folded IN_LIST seen)
            message(FATAL_ERROR "${edition} holds two files named ${member} but for case, which a "
                "file system that ignores case, as Windows' does, cannot hold side by side")
        endif()
        list(APPEND seen "${folded}")
    endforeach()
endforeach()

# Each edition's checksums, of every other file in it, in sorted order.
foreach(edition "${student}" "${teacher}")
    set(top "${editions}/${edition}")
    file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE "${top}" "${top}/*")
    set(sums "")
    foreach(member ${members})
        file(SHA256 "${top}/${member}" hash)
        string(APPEND sums "${hash}  ${member}\n")
    endforeach()
    file(WRITE "${top}/SHA256SUMS" "${sums}")
    # Signed, with the key that signs the release's hashes (below): the sums
    # say the files are whole, the signature who made them, so that a kit
    # changed and its sums made again is told apart (check.py --signers).
    # SHA256SUMS.sig is in no SHA256SUMS, which it signs. Without a key the
    # edition is as it always was.
    if(CPACK_ORNEK_SIGNING_KEY)
        ornek_sign("${top}/SHA256SUMS" "${edition}'s SHA256SUMS")
    endif()
endforeach()

set(tarball "${CPACK_ORNEK_SOURCE_NAME}.tar.gz")
set(out "${CPACK_TOPLEVEL_DIRECTORY}")
foreach(edition "${student}" "${teacher}")
    execute_process(
        COMMAND "${CPACK_ORNEK_PYTHON}" "${source}/cmake/write_zip.py"
            --epoch ${epoch} --root "${edition}" "${out}/${edition}.zip" "${editions}/${edition}"
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
if(checkout)
    set(listing --git "${git}")
else()
    set(listing "")
endif()
execute_process(
    COMMAND "${CPACK_ORNEK_PYTHON}" "${source}/cmake/write_source_archive.py"
        --epoch ${epoch} --root "${CPACK_ORNEK_SOURCE_NAME}" ${listing} "${out}/${tarball}" "${source}"
    COMMAND_ERROR_IS_FATAL ANY)

# The build information: what the archives were made from and with. It
# takes the place of CPack's own JSON file (see CMakeLists.txt).
set(buildinfo "${CPACK_PACKAGE_FILE_NAME}.json")
set(modules)
foreach(module zipfile zlib tarfile gzip pefile capstone)
    list(APPEND modules --module ${module})
endforeach()
set(tools)
foreach(tool ${CPACK_ORNEK_TOOLS})
    list(APPEND tools --tool "${tool}")
endforeach()
execute_process(
    COMMAND "${CPACK_ORNEK_PYTHON}" "${source}/tools/buildinfo.py" write --out "${out}/${buildinfo}"
        --source-archive "${out}/${tarball}" --epoch ${epoch}
        --compiler "${CPACK_ORNEK_COMPILER}" --depfile "${CPACK_ORNEK_DEPFILE}"
        ${tools} --python "${CPACK_ORNEK_PYTHON}" ${modules}
    COMMAND_ERROR_IS_FATAL ANY)

# The hashes of the archives, students' first, and of the build information.
set(archives "${student}.zip" "${teacher}.zip" "${tarball}" "${buildinfo}")
set(hashes "${CPACK_ORNEK_SOURCE_NAME}.sha256")
set(lines "")
set(built "")
foreach(archive ${archives})
    file(SHA256 "${out}/${archive}" hash)
    string(APPEND lines "${hash}  ${archive}\n")
    if(NOT archive STREQUAL buildinfo)  # CPack copies its JSON file itself
        list(APPEND built "${out}/${archive}")
    endif()
endforeach()
file(WRITE "${out}/${hashes}" "${lines}")
list(APPEND built "${out}/${hashes}")

# Signed with the maintainer's key, when one was given at configure
# (ORNEK_SIGNING_KEY): ssh-keygen writes ornek-<version>.sha256.sig beside
# the hashes. The namespace says what the signature is for, so that it
# cannot be passed off as one of another kind.
# An unsigned release leaves no signature of an earlier one beside it
# either, in the folder CPack copies the release to: CPack's own folders are
# <that folder>/_CPack_Packages/<system>/External.
get_filename_component(release_folder "${out}/../../.." ABSOLUTE)
file(REMOVE "${out}/${hashes}.sig" "${release_folder}/${hashes}.sig")
if(CPACK_ORNEK_SIGNING_KEY)
    ornek_sign("${out}/${hashes}" "${hashes}")
    list(APPEND built "${out}/${hashes}.sig")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES ${built})
