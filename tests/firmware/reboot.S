/* Boot code that resets the machine with Ctrl-Alt-Del the first time and powers it off the
   second: POST, shadowing and the option ROMs must all come back after a reset. A CMOS byte the
   board leaves alone carries the count across the reset. */
#include "testrom.h"

#define MARK_INDEX 0x4e
#define MARK 0x5a

    boot_rom
    sti
    mov $MARK_INDEX, %al
    out %al, $0x70
    in $0x71, %al
    cmp $MARK, %al
    je second
    mov $MARK_INDEX, %al
    out %al, $0x70
    mov $MARK, %al
    out %al, $0x71
    print first_text
    mov $codes_reset, %si
    call type_codes
    print not_reset
    jmp power_off

second:
    mov $MARK_INDEX, %al
    out %al, $0x70
    xor %al, %al
    out %al, $0x71
    print second_text
    jmp power_off

    rom_runtime
    typing_runtime

codes_reset: .byte 0x1d, 0x38, 0x53, 0
first_text:  .asciz "reboot: first boot, Ctrl-Alt-Del\n"
second_text: .asciz "reboot: second boot\n"
not_reset:   .asciz "reboot: still running after Ctrl-Alt-Del\n"
