// SPDX-License-Identifier: MIT
//
// Identifies ornek.exe, the harmless sample for teaching binary analysis, by
// what an analyst sees first: a 64-bit console PE that imports memory and
// process calls and holds the sample's own notice.
//
//   yara rules/ornek.yar ornek.exe

import "pe"

rule ornek_teaching_sample
{
    meta:
        description = "ornek: a harmless sample for teaching binary analysis; prints one line and exits 0"
        license = "MIT"

    strings:
        // "Örnek EXE: eğitim amaçlı, zararsız.\n" in UTF-8
        $notice = {
            C3 96 72 6E 65 6B 20 45 58 45 3A 20 65 C4 9F 69 74 69 6D 20
            61 6D 61 C3 A7 6C C4 B1 2C 20 7A 61 72 61 72 73 C4 B1 7A 2E 0A
        }

    condition:
        pe.is_pe and
        pe.machine == pe.MACHINE_AMD64 and
        pe.is_64bit() and
        pe.subsystem == pe.SUBSYSTEM_WINDOWS_CUI and
        pe.imports("KERNEL32.dll", "VirtualAlloc") and
        pe.imports("KERNEL32.dll", "VirtualFree") and
        pe.imports("KERNEL32.dll", "OpenProcess") and
        pe.imports("KERNEL32.dll", "CloseHandle") and
        pe.imports("msvcrt.dll", "printf") and
        $notice
}
