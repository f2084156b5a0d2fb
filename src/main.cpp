// SPDX-License-Identifier: MIT
//
// ornek: a harmless sample for teaching binary analysis. It prints one line
// and exits 0. Its memory and process calls are made only when it is given
// more than 1000 command-line entries, and whatever they yield is released at
// once: the page is never touched and the handle is used for nothing but
// closing it.

#include <windows.h>
#include <stdio.h>

// "Sample EXE: for teaching, harmless." Written as it is stored, UTF-8, with
// no percent sign, so printf writes its 41 bytes unchanged.
static const char notice[] = "Örnek EXE: eğitim amaçlı, zararsız.\n";

// The count includes the program's own name, and the test is strictly
// "greater than": 1000 entries stay on the plain path, 1001 take the branch.
static const int argument_threshold = 1000;

// A fixed size, not a query of the system's page size: the request must be
// the same on every machine.
static const SIZE_T page_size = 4096;

// The entries themselves are never read, only counted.
int main(int argc, char *[])
{
    if (argc > argument_threshold) {
        LPVOID page = VirtualAlloc(NULL, page_size, MEM_COMMIT, PAGE_READWRITE);
        if (page != NULL) {
            // MEM_RELEASE gives back the whole region that VirtualAlloc
            // returned, which is why the size must be 0.
            VirtualFree(page, 0, MEM_RELEASE);
        }

        // Process 0 is the System Idle Process: Windows never grants a
        // handle to it, so a NULL here is the normal path. A handle granted
        // anyway is closed at once.
        HANDLE process = OpenProcess(PROCESS_VM_OPERATION, FALSE, 0);
        if (process != NULL) {
            CloseHandle(process);
        }
    }

    // The result is not looked at: with standard output closed, full or
    // broken the sample still exits 0, which the sandboxes and harnesses that
    // run it detached rely on.
    printf(notice);
    return 0;
}
