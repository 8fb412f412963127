/* A "genroms" option ROM that takes the boot and powers the machine off at once, leaving the
   screen as the firmware left it. */
#include "testrom.h"

    boot_rom
    jmp power_off

    rom_runtime
