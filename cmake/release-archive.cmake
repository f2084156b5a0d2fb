# SPDX-License-Identifier: MIT
#
# Run by cpack once it has installed the release's files into
# CPACK_TEMPORARY_DIRECTORY: zips them so that the archive of a commit is the
# same whenever and wherever it is made. The members come in sorted order,
# and all carry the commit's time, or SOURCE_DATE_EPOCH when that is set.
# (CPack's own ZIP generator stores members in the order the file system
# lists them, and the builder's user and group ids.)

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
    execute_process(
        COMMAND git -C "${CPACK_ORNEK_SOURCE_DIR}" log -1 --format=%ct
        OUTPUT_VARIABLE epoch
        OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
endif()
if(NOT epoch MATCHES "^[0-9]+$")
    set(epoch 0) # outside a git checkout: the earliest time a zip can hold
endif()

set(archive "${CPACK_TOPLEVEL_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip")
execute_process(
    COMMAND "${CPACK_ORNEK_PYTHON}" "${CPACK_ORNEK_SOURCE_DIR}/cmake/write_zip.py"
        --epoch ${epoch} --root "${CPACK_PACKAGE_FILE_NAME}" "${archive}" "${CPACK_TEMPORARY_DIRECTORY}"
    COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_EXTERNAL_BUILT_PACKAGES "${archive}")
