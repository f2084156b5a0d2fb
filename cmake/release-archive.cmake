# SPDX-License-Identifier: MIT
#
# Run by cpack once it has installed the kit's files into
# CPACK_TEMPORARY_DIRECTORY. Writes the kit's SHA256SUMS, zips the kit, packs
# the source beside it, and writes the hashes of both archives, so that a
# release of a commit is the same whenever and wherever it is made: the
# members come in sorted order, all with the commit's time, or
# SOURCE_DATE_EPOCH when that is set, fixed modes and no owner. (CPack's own
# ZIP generator stores members in the order the file system lists them, and
# the builder's user and group ids.)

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
    message(FATAL_ERROR
        "The release archives carry the time of the commit they are made from, and ${source} "
        "is not a git checkout, so that time is not known here. Set SOURCE_DATE_EPOCH to it, "
        "in seconds since 1970 (git log -1 --format=%ct in a checkout of the commit), and "
        "make the package again.")
endif()

# The kit's checksums, of every other file in it, in sorted order.
set(kit "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE "${kit}" "${kit}/*")
list(REMOVE_ITEM members SHA256SUMS)
list(SORT members)
set(sums "")
foreach(member ${members})
    file(SHA256 "${kit}/${member}" hash)
    string(APPEND sums "${hash}  ${member}\n")
endforeach()
file(WRITE "${kit}/SHA256SUMS" "${sums}")

set(zip "${CPACK_PACKAGE_FILE_NAME}.zip")
set(tarball "${CPACK_ORNEK_SOURCE_NAME}.tar.gz")
set(out "${CPACK_TOPLEVEL_DIRECTORY}")
if(checkout)
    set(listing --git "${git}")
else()
    set(listing "")
endif()
execute_process(
    COMMAND "${CPACK_ORNEK_PYTHON}" "${source}/cmake/write_zip.py"
        --epoch ${epoch} --root "${CPACK_PACKAGE_FILE_NAME}" "${out}/${zip}" "${kit}"
    COMMAND_ERROR_IS_FATAL ANY)
execute_process(
    COMMAND "${CPACK_ORNEK_PYTHON}" "${source}/cmake/write_source_archive.py"
        --epoch ${epoch} --root "${CPACK_ORNEK_SOURCE_NAME}" ${listing} "${out}/${tarball}" "${source}"
    COMMAND_ERROR_IS_FATAL ANY)

set(hashes "${CPACK_ORNEK_SOURCE_NAME}.sha256")
file(SHA256 "${out}/${zip}" zip_hash)
file(SHA256 "${out}/${tarball}" tarball_hash)
file(WRITE "${out}/${hashes}" "${zip_hash}  ${zip}\n${tarball_hash}  ${tarball}\n")
set(CPACK_EXTERNAL_BUILT_PACKAGES "${out}/${zip}" "${out}/${tarball}" "${out}/${hashes}")
