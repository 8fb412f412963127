/* Where the BIOS keeps things: the descriptor selectors of its flat 32-bit mode, the POST stack
   and work memory in low RAM, and the fixed places in the BIOS data area. Included by C and
   assembler alike. */
#pragma once

#define BIOS_SEG 0xf000
#define BIOS_F_BASE 0xf0000     /* linear base of the real-mode code (the F segment) */

/* Descriptors of the BIOS's own GDT. */
#define SEL_CODE32 0x08         /* flat 32-bit code */
#define SEL_DATA32 0x10         /* flat 32-bit data */
#define SEL_CODE16 0x18         /* 16-bit code, base 0xf0000, 64 KB */
#define SEL_DATA16 0x20         /* 16-bit data, base 0, 64 KB: real-mode limits for the way back */

/* POST runs on a stack below 0x7000 (inside the first 64 KB, so calls into real mode keep it)
   with its work memory (.bss) from 0x10000; both are free again once the boot starts. The
   shadowing copy goes through the 128 KB from 0x20000. */
#define POST_STACK_TOP 0x7000
#define POST_BSS_BASE 0x10000
#define SHADOW_BUFFER 0x20000

/* Extended BIOS data area: 2 KB just below 640 KB. Its first KB is where an operating system
   looks for the ACPI root pointer and the MP floating pointer when the F segment stays ROM; the
   second holds the run-time state of the services. */
#define EBDA_SEG 0x9f80
#define EBDA_SIZE_KB 2
#define EBDA_FSEG_FALLBACK 0x100  /* offset, 0x300 bytes */
#define EBDA_RUNTIME 0x400        /* offset of struct bios_runtime, up to EBDA_IDTR */
#define EBDA_IDTR 0x700           /* offset of the services' fault table descriptor */
#define EBDA_IDT 0x708            /* offset of that table (20 gates) */
#define EBDA_BEV_COUNT 0x7c0      /* boot entry vectors of PnP option ROMs: their count (word) */
#define EBDA_BOOT_CHOICE 0x7c2    /* the device the boot menu picked (a boot code), 0 for none */
#define EBDA_BEVS 0x7c4           /* and the segment:offset far pointers, in scan order */
#define BEV_MAX 8
