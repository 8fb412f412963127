/* What POST offers the platform steps (PCI set-up, processors, MP table, ACPI, SMBIOS) and when
   it calls them. Each step lives in its own file of this directory; POST calls a step only when
   it is linked in, so the BIOS builds and boots with any subset of them.

   Order of the calls (post.c), all in flat 32-bit mode with interrupts off:
     memory sizing, E820, interrupt controllers, PIT, RTC, keyboard controller, vector table,
     BIOS data area, EBDA, shadowing of the E and F segments (writable until the end of POST)
     1. pci_setup()      enumerate the buses, assign BARs, PIRQ routing, ELCR, interrupt lines,
                         the PM function's base and enable bits
     2. smp_setup()      count the application processors and park them
        (VGA option ROMs run here, so INT 10h is the VGA BIOS's from now on)
     3. mptable_setup()  the MP floating pointer and configuration table
     4. acpi_setup()     RSDP and the ACPI tables
     5. smbios_setup()   the SMBIOS entry point and structures
        (the other option ROMs run, the F segment becomes read-only, INT 19h boots)

   What they may use: the machine facts (`machine`, bios.h), the firmware-configuration channel
   (fw_cfg.h), PCI configuration access (pci-access.h), the console (console.h), port I/O and the
   string functions (io.h), e820_add (bios.h) and the two table allocators below. */
#pragma once

#include <stdint.h>

#include "bios.h"

/* The table area: TABLE_AREA_SIZE bytes at the top of RAM below 4 GB, reserved in E820 (the
   operating system keeps it). table_alloc_high hands out zeroed blocks from its bottom up,
   aligned as asked (a power of two, at least 16 is used); 0 once it is full. The board's kernel
   loader keeps the initial RAM disk below the last 64 KB of RAM, so the area may be no larger. */
#define TABLE_AREA_SIZE 0x10000
void *table_alloc_high(uint32_t size, uint32_t align);

/* Space in the F segment (0xf0000-0xfffff) for what an operating system finds by scanning it:
   the RSDP, the MP floating pointer, the SMBIOS entry point. Zeroed, 16-byte aligned at least;
   0 once full. Without shadowing the F segment is ROM, so the blocks come from the first KB of
   the EBDA instead, where the ACPI root pointer and MP floating pointer are also searched for
   (an SMBIOS entry point there is not found: smbios_setup may skip it then, `machine.shadowed`
   tells). */
void *table_alloc_fseg(uint32_t size, uint32_t align);

/* The steps (weak: absent ones are skipped). */
void pci_setup(void) __attribute__((weak));
void smp_setup(void) __attribute__((weak));
void mptable_setup(void) __attribute__((weak));
void acpi_setup(void) __attribute__((weak));
void smbios_setup(void) __attribute__((weak));
