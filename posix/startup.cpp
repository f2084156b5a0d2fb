// SPDX-License-Identifier: MIT
//
// Start-up that POSIX needs and Windows does not.

#include <signal.h>

namespace {

// On Windows a write to a pipe whose reader has gone simply fails, and ornek,
// which never looks at the result of its one write, exits 0. On POSIX the
// same write raises SIGPIPE, which would kill the process before main
// returns. Ignored, the write fails quietly here too. This runs before main,
// as the runtime's own start-up does on Windows, so main stays the same on
// both.
[[gnu::constructor]] void ignore_broken_pipes()
{
    signal(SIGPIPE, SIG_IGN);
}

// A file that standard output may not grow past, as sandboxes cap a
// program's output, is the same case: on Windows a write that finds no room
// fails, as on a full disk. On POSIX a write beyond the file-size limit raises
// SIGXFSZ, which would kill the process and dump its core. Ignored, the
// kernel writes what fits and fails the rest, and ornek exits 0 here too.
[[gnu::constructor]] void ignore_file_size_limit()
{
    signal(SIGXFSZ, SIG_IGN);
}

} // namespace
