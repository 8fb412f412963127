/* A PnP option ROM whose boot entry vector finds nothing to boot and returns, so the BIOS goes on
   to the next one. */
#include "testrom.h"

    rom_header init, bev

init:
    lret

bev:
    push %ds
    push %cs
    pop %ds
    print nothing
    pop %ds
    lret

    rom_runtime

nothing:    .asciz "bev-return: nothing to boot here\n"
