/* An option ROM that types F12 and then the key PICK (a scan code) while the BIOS initialises it,
   so the keys wait in the keyboard buffer for the boot menu. */
#include "testrom.h"

    rom_header init

init:
    push %ds
    push %si
    push %bx
    push %cs
    pop %ds
    sti
    mov $codes, %si
    call type_codes
    pop %bx
    pop %si
    pop %ds
    lret

    typing_runtime

codes: .byte 0x58, 0xd8, PICK, PICK | 0x80, 0
