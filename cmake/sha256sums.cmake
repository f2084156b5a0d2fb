# SPDX-License-Identifier: MIT
#
# Writes the SHA-256 of `program` to `output` in the format `sha256sum -c`
# reads: the hash, two spaces, the file's name.
#
#   cmake -D program=PATH -D output=PATH -P sha256sums.cmake

file(SHA256 "${program}" hash)
get_filename_component(name "${program}" NAME)
file(WRITE "${output}" "${hash}  ${name}\n")
