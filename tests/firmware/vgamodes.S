/* A "genroms" option ROM that takes the boot and goes through every standard mode of the VGA
   BIOS: it sets the mode, checks AH=0Fh, writes 'A' in colour 3 at row 2, column 5 with AH=09h
   and reads it back with AH=08h (in graphics modes the BIOS finds the glyph in the picture), and
   in graphics modes writes a pixel of colour 1 and reads it back with AH=0Dh. One line a mode
   goes to COM1 directly (the screen is the thing under test). It ends in mode 12h with its text. */
#include "testrom.h"

    boot_rom
    cld
    mov $modes, %si
next:
    lodsb
    cmp $0xff, %al
    je done
    mov %al, %bl
    push %si
    mov %bl, %al
    xor %ah, %ah
    int $0x10
    mov $mode_text, %si
    call serial_puts
    mov %bl, %al
    call serial_hex8
    mov $0x0f00, %ax
    int $0x10
    mov $current_text, %si
    call serial_puts
    call serial_hex8
    /* 'A' in colour 3 at 2,5 */
    mov $0x0200, %ax
    xor %bh, %bh
    mov $0x0205, %dx
    int $0x10
    mov $0x0941, %ax
    mov $0x03, %bl
    mov $1, %cx
    int $0x10
    mov $0x0800, %ax
    int $0x10
    mov $char_text, %si
    call serial_puts
    call serial_hex8
    /* a pixel of colour 1 at 33,27, read back (text modes answer 00) */
    mov $0x0c01, %ax
    xor %bh, %bh
    mov $33, %cx
    mov $27, %dx
    int $0x10
    mov $0x0d00, %ax
    int $0x10
    mov $pixel_text, %si
    call serial_puts
    call serial_hex8
    mov $newline, %si
    call serial_puts
    pop %si
    jmp next
done:
    /* the last mode (12h) keeps a line of teletype text for the screen dump */
    mov $last_text, %si
1:  lodsb
    test %al, %al
    jz 2f
    mov $0x0e, %ah
    mov $0x0e, %bl
    int $0x10
    jmp 1b
2:  jmp power_off

modes:
    .byte 0x00, 0x01, 0x02, 0x03, 0x07, 0x04, 0x05, 0x06, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x13, 0x12, 0xff
mode_text:    .asciz "vgamodes: mode "
current_text: .asciz " current "
char_text:    .asciz " char "
pixel_text:   .asciz " pixel "
newline:      .asciz "\n"
last_text:    .asciz "\r\nMode 12h"

    rom_runtime
    serial_runtime
