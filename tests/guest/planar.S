/* 640x480 in 16 colours, each write mode drawing its own band:
   lines 0-59 mode 2 (byte column x in colour x & 15), 60-89 mode 0 with set/reset (colour 9),
   90-119 mode 0 without it (0xf0 on every plane), 120-179 mode 3 (GR0 12, bit mask 0x3c, the
   latches loaded from a cleared byte first), 180-239 mode 1 copying lines 0-59. */
#include "guest.h"
#include "vga-guest.h"

#define LINE_BYTES 80

    display_program_start
    vga_table32 planar_regs
    call dac_ramp32
    /* Mode 2: the low nibble of the written value is the colour. */
    vga_table32 write_mode2
    xor %ebx, %ebx
1:  mov %ebx, %eax
    xor %edx, %edx
    mov $LINE_BYTES, %ecx
    div %ecx
    mov %dl, %al
    and $15, %al
    mov %al, 0xa0000(%ebx)
    inc %ebx
    cmp $(60 * LINE_BYTES), %ebx
    jne 1b
    /* Mode 0, set/reset enabled on every plane with colour 9: the value does not matter. */
    vga_table32 write_mode0_setreset
    mov $(60 * LINE_BYTES), %ebx
1:  movb $0x5a, 0xa0000(%ebx)
    inc %ebx
    cmp $(90 * LINE_BYTES), %ebx
    jne 1b
    /* Mode 0 without set/reset: the value goes to every plane. */
    vga_table32 write_mode0_plain
1:  movb $0xf0, 0xa0000(%ebx)
    inc %ebx
    cmp $(120 * LINE_BYTES), %ebx
    jne 1b
    /* Mode 3: read to load the latches, then the rotated value ands the bit mask. */
    vga_table32 write_mode3
1:  mov 0xa0000(%ebx), %al
    movb $0xff, 0xa0000(%ebx)
    inc %ebx
    cmp $(180 * LINE_BYTES), %ebx
    jne 1b
    /* Mode 1: each read loads four planes that the write stores back elsewhere. */
    vga_table32 write_mode1
    xor %esi, %esi
1:  mov 0xa0000(%esi), %al
    mov %al, 0xa0000 + 180 * LINE_BYTES(%esi)
    inc %esi
    cmp $(60 * LINE_BYTES), %esi
    jne 1b
    vga_table32 display_on
    display_program_end done_text

planar_regs:
    port_byte 0x3c2, 0xe3
    reg 0x3c4, 0x01, 0x01
    reg 0x3c4, 0x02, 0x0f
    reg 0x3c4, 0x04, 0x06
    reg 0x3d4, 0x11, 0x00
    reg 0x3d4, 0x01, 0x4f
    reg 0x3d4, 0x07, 0x12
    reg 0x3d4, 0x09, 0x40
    reg 0x3d4, 0x12, 0xdf
    reg 0x3d4, 0x13, 0x28
    reg 0x3d4, 0x17, 0xe3
    reg 0x3d4, 0x18, 0xff
    reg 0x3ce, 0x06, 0x05
    reg 0x3ce, 0x08, 0xff
    attr_identity
    attr 0x10, 0x01
    attr 0x12, 0x0f
    .word 0
write_mode2:
    reg 0x3ce, 0x05, 0x02
    .word 0
write_mode0_setreset:
    reg 0x3ce, 0x05, 0x00
    reg 0x3ce, 0x00, 0x09
    reg 0x3ce, 0x01, 0x0f
    .word 0
write_mode0_plain:
    reg 0x3ce, 0x01, 0x00
    .word 0
write_mode3:
    reg 0x3ce, 0x05, 0x03
    reg 0x3ce, 0x00, 0x0c
    reg 0x3ce, 0x08, 0x3c
    .word 0
write_mode1:
    reg 0x3ce, 0x05, 0x01
    .word 0
display_on:
    display_enable
    .word 0

done_text:
    .asciz "planar: screen filled\n"
