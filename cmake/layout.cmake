# The layout of ornek.exe's variant for a seed: where its image is based,
# how many bytes come before main's code and before the notice, and its time
# stamp. The build includes this file; tools/class-kit runs it as a script
# to see a class's layouts before it builds them:
#
#   cmake -DORNEK_SEEDS=FILE -DORNEK_LAYOUTS=OUT -P cmake/layout.cmake
#
# writes to OUT a first line "choices BASES CODE DATA DATA_STEP", how many of
# each the seeds choose from and the step of the run before the notice, then
# a line "IMAGE_BASE CODE_PADDING DATA_PADDING TIME_STAMP" for each line of
# FILE, a seed a line.

set(ORNEK_LAYOUT_BASES 255)
set(ORNEK_LAYOUT_CODE_RUNS 128)
set(ORNEK_LAYOUT_DATA_RUNS 64)
# The run before the notice goes in steps of the alignment of src/main.cpp's
# .rdata, which holds the notice: GCC aligns an array of 32 bytes or more to
# 32, and the linker places each object's section at its alignment, so runs
# that differ by less than that (112 and 128 bytes) could leave the notice
# at one place. In whole steps, two runs never do.
set(ORNEK_LAYOUT_DATA_STEP 32)

# Sets ${out}_hash, ${out}_image_base, ${out}_code_padding,
# ${out}_data_padding and ${out}_time_stamp for the seed.
function(ornek_layout seed out)
    string(SHA256 hash "ornek layout variant: ${seed}")
    string(SUBSTRING "${hash}" 0 4 base_bits)
    string(SUBSTRING "${hash}" 4 4 code_bits)
    string(SUBSTRING "${hash}" 8 4 data_bits)
    # From one step above the reference's base on: no variant is based
    # where the reference is, so none has the published key's addresses.
    math(EXPR base_steps "1 + 0x${base_bits} % ${ORNEK_LAYOUT_BASES}")
    math(EXPR code_padding "16 * (1 + 0x${code_bits} % ${ORNEK_LAYOUT_CODE_RUNS})")
    math(EXPR data_padding "${ORNEK_LAYOUT_DATA_STEP} * (1 + 0x${data_bits} % ${ORNEK_LAYOUT_DATA_RUNS})")
    math(EXPR image_base "0x140000000 + ${base_steps} * 0x10000" OUTPUT_FORMAT HEXADECIMAL)
    # A time stamp of its own, a second of the five years from 2020 on.
    string(SUBSTRING "${hash}" 12 8 time_bits)
    math(EXPR time_stamp "1577836800 + 0x${time_bits} % (5 * 365 * 86400)")
    foreach(name IN ITEMS hash image_base code_padding data_padding time_stamp)
        set(${out}_${name} ${${name}} PARENT_SCOPE)
    endforeach()
endfunction()

# Sets ${out}_numbers to the list 1;2;...;N of the N lines of the UTF-8
# file `path` (empty for an empty file), and ${out}_1, ${out}_2, ... to each
# line as it is, without its line end (LF or CR LF). A seed is any text, and
# a CMake list would split one at a ";" or join lines across an unpaired "["
# or "]": the lines are read one by one, never as a list.
function(ornek_read_seeds path out)
    file(READ "${path}" text)
    string(LENGTH "${text}" left)
    set(count 0)
    set(numbers "")
    while(left GREATER 0)
        string(FIND "${text}" "\n" end)
        if(end EQUAL -1)
            set(line "${text}")
            set(text "")
        else()
            string(SUBSTRING "${text}" 0 ${end} line)
            math(EXPR end "${end} + 1")
            string(SUBSTRING "${text}" ${end} -1 text)
        endif()
        string(LENGTH "${text}" left)
        string(REGEX REPLACE "\r$" "" line "${line}")
        math(EXPR count "${count} + 1")
        list(APPEND numbers ${count})
        set(${out}_${count} "${line}" PARENT_SCOPE)
    endwhile()
    set(${out}_numbers "${numbers}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(NOT DEFINED ORNEK_SEEDS OR NOT DEFINED ORNEK_LAYOUTS)
        message(FATAL_ERROR "usage: cmake -DORNEK_SEEDS=FILE -DORNEK_LAYOUTS=OUT -P layout.cmake")
    endif()
    ornek_read_seeds("${ORNEK_SEEDS}" seed)
    set(lines "choices ${ORNEK_LAYOUT_BASES} ${ORNEK_LAYOUT_CODE_RUNS} ${ORNEK_LAYOUT_DATA_RUNS} ${ORNEK_LAYOUT_DATA_STEP}\n")
    foreach(index IN LISTS seed_numbers)
        ornek_layout("${seed_${index}}" layout)
        string(APPEND lines "${layout_image_base} ${layout_code_padding} ${layout_data_padding} ${layout_time_stamp}\n")
    endforeach()
    file(WRITE "${ORNEK_LAYOUTS}" "${lines}")
endif()
