// SPDX-License-Identifier: MIT
//
// VirtualAlloc and VirtualFree on top of mmap.

#include <windows.h>

#include <stdlib.h>
#include <sys/mman.h>

#include "live_list.h"

namespace {

// One mapping made by VirtualAlloc. Its length is kept because MEM_RELEASE
// takes no size: it frees the whole region, which munmap needs spelt out.
struct region {
    region *next;
    void *base;
    size_t size;
};

region *live_regions;

} // namespace

extern "C" LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocation_type, DWORD protection)
{
    // MEM_COMMIT with no address reserves and commits in one step on
    // Windows, which is what an anonymous mapping is.
    if (address != NULL || size == 0 || allocation_type != MEM_COMMIT || protection != PAGE_READWRITE) {
        return NULL;
    }

    region *record = static_cast<region *>(malloc(sizeof *record));
    if (record == NULL) {
        return NULL;
    }
    void *base = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        free(record);
        return NULL;
    }
    record->base = base;
    record->size = size;
    push_live(live_regions, record);
    return base;
}

extern "C" BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD free_type)
{
    if (size != 0 || free_type != MEM_RELEASE) {
        return FALSE;
    }
    region *record = take_live(live_regions, [address](const region &r) { return r.base == address; });
    if (record == NULL) {
        return FALSE;
    }
    if (munmap(record->base, record->size) != 0) {
        push_live(live_regions, record);
        return FALSE;
    }
    free(record);
    return TRUE;
}
