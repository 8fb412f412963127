/* An option ROM whose initialisation runs into an invalid opcode in real mode: the BIOS reports
   where on COM1 and ends the machine through the panic port. */
#include "testrom.h"

    rom_header init

init:
    push %cs
    pop %ds
    print about
    ud2

    rom_runtime

about:  .asciz "fault: running an invalid opcode\n"
