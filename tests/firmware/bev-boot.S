/* A PnP option ROM whose boot entry vector takes the boot: it reports and powers off. */
#include "testrom.h"

    rom_header init, bev

init:
    lret

bev:
    push %cs
    pop %ds
    print booting
    jmp power_off

    rom_runtime

booting:    .asciz "bev-boot: booting from the boot entry vector\n"
