// SPDX-License-Identifier: MIT
//
// A stand-in for the four Windows calls that only records them, for tests
// that need paths no real system takes here: a refused page, a granted
// handle, a failing release. Each call appends one line to the file named by
// ORNEK_RECORD_LOG:
//
//     VirtualAlloc(0x0, 4096, 0x1000, 0x4) = 0x...
//
// with every argument and the result in hexadecimal but the size in decimal.
// printf is recorded too, with its format as hexadecimal bytes, so that the
// write can be placed among the calls; it then writes as the C library would.
// What the calls return is set by the environment:
//   ORNEK_RECORD_REFUSE_PAGE=1   VirtualAlloc returns NULL (else a page that
//                                faults when read or written)
//   ORNEK_RECORD_GRANT_HANDLE=1  OpenProcess returns a handle (else NULL)
//   ORNEK_RECORD_FAIL_RELEASE=1  VirtualFree and CloseHandle return FALSE

#include <windows.h>

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// A stand-in for the handle a real system would hand out. Nothing reads or
// writes it; it only gives the result a distinct, non-NULL address.
char fake_process;

// The page handed out is one that no access is allowed to, so that a program
// that touches it, which ornek must never do, dies of SIGSEGV on the spot
// instead of passing. It is never unmapped, so that a touch after the release
// faults too rather than landing in whatever took its place.
void *faulting_page()
{
    void *page = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        abort();
    }
    return page;
}

bool enabled(const char *name)
{
    const char *value = getenv(name);
    return value != NULL && strcmp(value, "1") == 0;
}

void record(const char *format, ...)
{
    const char *path = getenv("ORNEK_RECORD_LOG");
    if (path == NULL) {
        // Never quietly: a test that forgot the log would see no calls and
        // might pass.
        abort();
    }
    int log = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0) {
        abort();
    }
    va_list arguments;
    va_start(arguments, format);
    vdprintf(log, format, arguments);
    va_end(arguments);
    close(log);
}

uintptr_t bits(const void *pointer)
{
    return reinterpret_cast<uintptr_t>(pointer);
}

BOOL release_result()
{
    return enabled("ORNEK_RECORD_FAIL_RELEASE") ? FALSE : TRUE;
}

} // namespace

// Takes the place of the C library's printf in this build only.
extern "C" int printf(const char *format, ...)
{
    char bytes[2 * 256 + 1] = "";
    for (size_t i = 0; format[i] != '\0' && i < 256; ++i) {
        snprintf(bytes + 2 * i, 3, "%02x", static_cast<unsigned char>(format[i]));
    }
    record("printf(%s)\n", bytes);

    va_list arguments;
    va_start(arguments, format);
    int written = vprintf(format, arguments);
    va_end(arguments);
    return written;
}

extern "C" LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protection)
{
    LPVOID base = enabled("ORNEK_RECORD_REFUSE_PAGE") ? NULL : faulting_page();
    record("VirtualAlloc(0x%jx, %zu, 0x%x, 0x%x) = 0x%jx\n", uintmax_t{bits(address)}, size,
           unsigned{allocation_type}, unsigned{protection}, uintmax_t{bits(base)});
    return base;
}

extern "C" BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type)
{
    BOOL result = release_result();
    record("VirtualFree(0x%jx, %zu, 0x%x) = %d\n", uintmax_t{bits(address)}, size, unsigned{free_type},
           result);
    return result;
}

extern "C" HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id)
{
    HANDLE process = enabled("ORNEK_RECORD_GRANT_HANDLE") ? &fake_process : NULL;
    record("OpenProcess(0x%x, %d, %u) = 0x%jx\n", unsigned{desired_access}, inherit_handle,
           unsigned{process_id}, uintmax_t{bits(process)});
    return process;
}

extern "C" BOOL CloseHandle(HANDLE object)
{
    BOOL result = release_result();
    record("CloseHandle(0x%jx) = %d\n", uintmax_t{bits(object)}, result);
    return result;
}
