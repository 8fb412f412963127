/* A "genroms" option ROM that takes the boot and uses the VGA BIOS's text services on the screen
   it found: teletype lines (with a wrap and a scroll of the whole screen), a window scrolled up
   and one scrolled down, characters with attributes, the cursor and a read back of a character
   and its attribute, the mode query and the state information. What the services answered goes
   to COM1 (through the BIOS's echo of teletype output); the screen dump shows the rest. */
#include "testrom.h"

    boot_rom
    cld
    mov $0x0f00, %ax
    int $0x10
    print mode_text
    print_hex16 %ax
    print newline
    /* 27 more lines: the screen scrolls, the banner's line leaves it */
    mov $27, %cx
1:  print line_text
    loop 1b
    /* a window of rows 2..5, columns 10..49, cleared with a blue background */
    mov $0x0600, %ax
    mov $0x1f, %bh
    mov $0x020a, %cx
    mov $0x0531, %dx
    int $0x10
    /* white on blue text in it, placed with the cursor */
    mov $0x0200, %ax
    xor %bh, %bh
    mov $0x030c, %dx
    int $0x10
    mov $window_text, %si
2:  lodsb
    test %al, %al
    jz 3f
    mov $0x09, %ah
    mov $0x1f, %bl
    xor %bh, %bh
    mov $1, %cx
    int $0x10
    mov $0x0300, %ax
    int $0x10
    inc %dl
    mov $0x0200, %ax
    int $0x10
    jmp 2b
    /* ten box characters in a row with AH=09h's count */
3:  mov $0x0200, %ax
    mov $0x040c, %dx
    int $0x10
    mov $0x09cd, %ax
    mov $0x1e, %bl
    mov $10, %cx
    int $0x10
    /* read back the character at 3,12 */
    mov $0x0200, %ax
    mov $0x030c, %dx
    int $0x10
    mov $0x0800, %ax
    int $0x10
    mov %ax, %bp
    /* a string with attributes at row 20 (AH=13h, the cursor stays) */
    push %cs
    pop %es
    mov $0x1302, %ax
    mov $string13, %bp
    mov $(string13_end - string13) / 2, %cx
    mov $0x1400, %dx
    int $0x10
    mov $0x0800, %ax
    xor %bh, %bh
    int $0x10
    push %ax
    /* back to the start of the last line for the report */
    mov $0x0200, %ax
    mov $0x1800, %dx
    int $0x10
    print read_text
    pop %ax
    print_hex16 %ax
    print newline
    /* the cursor shape, then the state information's mode and rows */
    mov $0x0100, %ax
    mov $0x0e0f, %cx
    int $0x10
    mov $0x0300, %ax
    xor %bh, %bh
    int $0x10
    print cursor_text
    print_hex16 %cx
    mov $0x1b00, %ax
    xor %bx, %bx
    push %cs
    pop %es
    mov $state, %di
    int $0x10
    print state_text
    print_hex16 %ax
    mov state + 4, %al
    mov state + 0x22, %ah
    print_hex16 %ax
    print newline
    jmp power_off

mode_text:
    .asciz "vgatext: mode "
line_text:
    .asciz "vgatext: a line of teletype output that scrolls up the screen\r\n"
window_text:
    .asciz "White on blue in a window"
string13:
    .byte 'S', 0x4e, 't', 0x4e, 'r', 0x4e, 'i', 0x4e, 'n', 0x4e, 'g', 0x4e
string13_end:
read_text:
    .asciz "vgatext: read back "
cursor_text:
    .asciz "vgatext: cursor "
state_text:
    .asciz " state "
newline:
    .asciz "\r\n"
state:
    .fill 64

    rom_runtime
