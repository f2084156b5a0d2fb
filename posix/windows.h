// SPDX-License-Identifier: MIT
//
// The few Windows types, constants and calls that ornek uses, for systems
// that have no Windows API. Found through the include path in place of the
// real <windows.h>, so the program's source stays the same on both.
//
// Types follow the Windows x64 ABI, not the host's: DWORD is 32 bits wide
// even where `long` is 64. Each call accepts only what ornek asks of it and
// refuses everything else (NULL or FALSE) without changing anything.
// The program is single-threaded and so is this stand-in: it takes no locks.

#ifndef ORNEK_POSIX_WINDOWS_H
#define ORNEK_POSIX_WINDOWS_H

#include <stddef.h>
#include <stdint.h>

typedef int BOOL;
typedef uint32_t DWORD;
typedef size_t SIZE_T;
typedef void *LPVOID;
typedef void *HANDLE;

#define FALSE 0
#define TRUE 1

#define MEM_COMMIT 0x00001000
#define MEM_RELEASE 0x00008000
#define PAGE_READWRITE 0x04
#define PROCESS_VM_OPERATION 0x0008

#ifdef __cplusplus
extern "C" {
#endif

// Maps a fresh, zeroed, private read/write region of `size` bytes (rounded up
// to whole pages) at an address of the system's choosing. Supported: address
// NULL, size above 0, MEM_COMMIT alone, PAGE_READWRITE.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protection);

// Unmaps the whole region that VirtualAlloc returned at `address`. Supported:
// size 0 with MEM_RELEASE, on a base that VirtualAlloc returned and that has
// not been released yet.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type);

// Opens a process descriptor (a pidfd) for `process_id`, or NULL when the
// kernel refuses. Supported: PROCESS_VM_OPERATION alone, no inheritance, any
// pid but 0, which Windows never opens either. No access right is checked
// beyond what the kernel itself checks, and the handle grants nothing but
// closing it.
HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id);

// Closes a handle that OpenProcess returned and that is still open.
BOOL CloseHandle(HANDLE object);

#ifdef __cplusplus
}
#endif

#endif
