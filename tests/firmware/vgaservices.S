/* A "genroms" option ROM that takes the boot and calls the VGA BIOS's services whose results the
   screen does not show, printing what they answer on COM1 for the test to compare: the DAC and
   attribute registers, the display combination, the font pointers and an 8x8 font load, video
   state save and restore, and the VBE scan-line, display start, DAC width, palette, current mode
   and protected-mode interface calls in mode 118h. Work memory is at 0:1000. */
#include "testrom.h"

/* Prints " " and the 16-bit register. */
.macro show reg
    print space
    print_hex16 \reg
.endm

    boot_rom
    cld
    xor %ax, %ax
    mov %ax, %es
    /* DAC: a block of three entries from 20, read back whole */
    mov $0x1000, %di
    movl $0x030201, %es:(%di)
    movl $0x060504, %es:3(%di)
    movw $0x0807, %es:6(%di)
    movb $0x09, %es:8(%di)
    mov $0x1012, %ax
    mov $20, %bx
    mov $3, %cx
    mov %di, %dx
    int $0x10
    mov $0x1017, %ax
    mov $20, %bx
    mov $3, %cx
    mov $0x1100, %dx
    int $0x10
    print dac_text
    show %es:0x1100
    show %es:0x1106
    mov $0x1015, %ax
    mov $22, %bx
    int $0x10
    show %dx
    show %cx
    /* attribute register 5 := 3fh, read back; the display combination */
    mov $0x1000, %ax
    mov $0x3f05, %bx
    int $0x10
    mov $0x1007, %ax
    mov $0x05, %bl
    int $0x10
    mov %bh, %al
    xor %ah, %ah
    show %ax
    mov $0x1a00, %ax
    int $0x10
    show %ax
    show %bx
    print newline
    /* the 8x16 font's pointer, then the 8x8 font loaded with its 50 rows */
    mov $0x1130, %ax
    mov $0x06, %bh
    int $0x10
    print font_text
    mov %es, %ax
    show %ax
    show %cx
    mov %dl, %al
    xor %ah, %ah
    show %ax
    mov $0x1112, %ax
    xor %bl, %bl
    int $0x10
    mov $0x1130, %ax
    xor %bh, %bh
    int $0x10
    show %cx
    mov %dl, %al
    xor %ah, %ah
    show %ax
    print newline
    /* state: size of all three, save, spoil DAC 20, restore, read it back */
    xor %ax, %ax
    mov %ax, %es
    mov $0x1c00, %ax
    mov $7, %cx
    int $0x10
    print state_text
    show %ax
    show %bx
    mov $0x1c01, %ax
    mov $7, %cx
    mov $0x2000, %bx
    int $0x10
    mov $0x1010, %ax
    mov $20, %bx
    mov $0x3f3f, %cx
    mov $0x3f00, %dx
    int $0x10
    mov $0x1c02, %ax
    mov $7, %cx
    mov $0x2000, %bx
    int $0x10
    show %ax
    mov $0x1015, %ax
    mov $20, %bx
    int $0x10
    show %dx
    show %cx
    print newline
    /* VBE in 1024x768x24 */
    mov $0x4f02, %ax
    mov $0x4118, %bx
    int $0x10
    print vbe_text
    show %ax
    mov $0x4f03, %ax
    int $0x10
    show %bx
    mov $0x4f06, %ax
    mov $0x01, %bl
    int $0x10
    show %bx
    show %cx
    mov $0x4f06, %ax
    xor %bl, %bl
    mov $2048, %cx
    int $0x10
    show %ax
    show %bx
    show %cx
    show %dx
    mov $0x4f07, %ax
    xor %bx, %bx
    mov $8, %cx
    mov $100, %dx
    int $0x10
    mov $0x4f07, %ax
    mov $0x01, %bl
    int $0x10
    show %cx
    show %dx
    print newline
    mov $0x4f08, %ax
    mov $0x0800, %bx
    int $0x10
    print vbe_text
    show %ax
    show %bx
    mov $0x1000, %di
    movl $0x00c08040, %es:(%di)
    mov $0x4f09, %ax
    xor %bl, %bl
    mov $1, %cx
    mov $7, %dx
    int $0x10
    mov $0x1100, %di
    movl $0, %es:(%di)
    mov $0x4f09, %ax
    mov $0x01, %bl
    mov $1, %cx
    mov $7, %dx
    int $0x10
    show %ax
    print_hex32 %es:(%di)
    mov $0x4f0a, %ax
    xor %bl, %bl
    int $0x10
    show %ax
    show %cx
    print newline
    /* the whole state with the extended registers: its size, saved, mode 3, restored */
    xor %ax, %ax
    mov %ax, %es
    mov $0x4f04, %ax
    xor %dl, %dl
    mov $0x0f, %cx
    int $0x10
    print vbe_text
    show %ax
    show %bx
    mov $0x4f04, %ax
    mov $0x01, %dl
    mov $0x0f, %cx
    mov $0x2000, %bx
    int $0x10
    mov $0x0003, %ax
    int $0x10
    mov $0x4f04, %ax
    mov $0x02, %dl
    mov $0x0f, %cx
    mov $0x2000, %bx
    int $0x10
    show %ax
    mov $0x4f03, %ax
    int $0x10
    show %bx
    mov $0x4f06, %ax
    mov $0x01, %bl
    int $0x10
    show %bx
    mov $0x4f07, %ax
    mov $0x01, %bl
    int $0x10
    show %cx
    show %dx
    print newline
    /* back to text */
    mov $0x4f02, %ax
    mov $0x0003, %bx
    int $0x10
    mov $0x0f00, %ax
    int $0x10
    print mode_text
    show %ax
    print newline
    jmp power_off

dac_text:   .asciz "vgaservices: dac"
font_text:  .asciz "vgaservices: font"
state_text: .asciz "vgaservices: state"
vbe_text:   .asciz "vgaservices: vbe"
mode_text:  .asciz "vgaservices: mode"
space:      .asciz " "
newline:    .asciz "\r\n"

    rom_runtime
