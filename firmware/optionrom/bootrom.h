/* Shared by the boot option ROMs: the selectors of the ROM's own
   descriptor table (bootrom.S). */
#pragma once

#include "fw_cfg-keys.h"

#define ROM_SEL_CODE32 0x08  /* 32-bit code based at the ROM */
#define ROM_SEL_DATA32 0x10  /* flat data */
#define ROM_SEL_CODE16 0x18  /* 16-bit code based at the ROM */
#define ROM_SEL_DATA16 0x20  /* real-mode limits for the way back */
#define ROM_SEL_FLAT32 0x28  /* flat 32-bit code, for entering a kernel */

/* The stack of the boot (the BIOS's own is given up for good). */
#define ROM_STACK 0x7000
