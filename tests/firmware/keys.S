/* Boot code (it takes INT 19h) that types through the keyboard controller: scan codes written to
   its output buffer (command 0xd2) arrive as keyboard interrupts, the BIOS turns them into keys
   that INT 16h returns, and Ctrl-Alt-Del resets the machine (which -no-reboot turns into the
   end of the run). */
#include "testrom.h"

    rom_header init

init:
    init_take_boot boot

/* Puts the scan codes at SI (ended by 0) into the controller's output buffer, one at a time,
   each taken by the BIOS's keyboard interrupt before the next. */
type_codes:
1:  lodsb
    test %al, %al
    jz 3f
    mov %al, %bl
2:  in $0x64, %al               /* room for a command */
    test $0x03, %al
    jnz 2b
    mov $0xd2, %al
    out %al, $0x64
    mov %bl, %al
    out %al, $0x60
4:  in $0x64, %al               /* wait until IRQ 1 has read it */
    test $0x01, %al
    jnz 4b
    jmp 1b
3:  ret

boot:
    push %cs
    pop %ds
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

/* h, shifted i (shift press and release around it), Enter; each key pressed and released. */
codes_hi:    .byte 0x23, 0xa3, 0x2a, 0x17, 0x97, 0xaa, 0x1c, 0x9c, 0
codes_reset: .byte 0x1d, 0x38, 0x53, 0
hello:       .asciz "keys: typing through the keyboard controller\n"
typed:       .asciz "keys: "
resetting:   .asciz "keys: Ctrl-Alt-Del\n"
not_reset:   .asciz "keys: still running after Ctrl-Alt-Del\n"
space:       .asciz " "
newline:     .asciz "\n"
