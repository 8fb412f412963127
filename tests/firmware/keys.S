/* Boot code (it takes INT 19h) that types through the keyboard controller: scan codes written to
   its output buffer (command 0xd2) arrive as keyboard interrupts, the BIOS turns them into keys
   that INT 16h returns, and Ctrl-Alt-Del resets the machine (which -no-reboot turns into the
   end of the run). */
#include "testrom.h"

    boot_rom
    sti
    print hello
    mov $codes_hi, %si
    call type_codes
    print typed
    mov $0x00, %ah
    int $0x16
    print_hex16 %ax
    print space
    mov $0x00, %ah
    int $0x16
    print_hex16 %ax
    print space
    mov $0x00, %ah
    int $0x16
    print_hex16 %ax
    print newline
    print resetting
    mov $codes_reset, %si
    call type_codes
    print not_reset
    jmp power_off

    rom_runtime
    typing_runtime

/* h, shifted i (shift press and release around it), Enter; each key pressed and released. */
codes_hi:    .byte 0x23, 0xa3, 0x2a, 0x17, 0x97, 0xaa, 0x1c, 0x9c, 0
codes_reset: .byte 0x1d, 0x38, 0x53, 0
hello:       .asciz "keys: typing through the keyboard controller\n"
typed:       .asciz "keys: "
resetting:   .asciz "keys: Ctrl-Alt-Del\n"
not_reset:   .asciz "keys: still running after Ctrl-Alt-Del\n"
space:       .asciz " "
newline:     .asciz "\n"
