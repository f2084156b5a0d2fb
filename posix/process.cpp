// SPDX-License-Identifier: MIT
//
// OpenProcess and CloseHandle on top of Linux process descriptors (pidfds).

#include <windows.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "live_list.h"

namespace {

// A handle is the address of one of these records, never the descriptor
// itself: descriptor 0 would then read as NULL, and a value that was never
// handed out, or was closed already, could close a descriptor that belongs
// to someone else.
struct process_handle {
    process_handle *next;
    int descriptor;
};

process_handle *live_handles;

} // namespace

extern "C" HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id)
{
    // Process 0 is the System Idle Process on Windows, which no one may open.
    // On Linux 0 is no process at all.
    if (desired_access != PROCESS_VM_OPERATION || inherit_handle != FALSE || process_id == 0 ||
        process_id > INT_MAX) {
        return NULL;
    }

    process_handle *record = static_cast<process_handle *>(malloc(sizeof *record));
    if (record == NULL) {
        return NULL;
    }
    // A pidfd is close-on-exec from the start, which is what "not
    // inherited" means here. Called through syscall(2): the wrapper in some
    // glibc versions is declared without C linkage for C++.
    int descriptor = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0u));
    if (descriptor < 0) {
        free(record);
        return NULL;
    }
    record->descriptor = descriptor;
    push_live(live_handles, record);
    return record;
}

extern "C" BOOL CloseHandle(HANDLE object)
{
    process_handle *record =
        take_live(live_handles, [object](const process_handle &h) { return &h == object; });
    if (record == NULL) {
        return FALSE;
    }
    // Linux releases the descriptor even when close reports an error, so
    // the handle is gone either way.
    int closed = close(record->descriptor);
    free(record);
    return closed == 0 ? TRUE : FALSE;
}
