/* The 80x25 text screen of the display programs (scenes text8 and text9 of
   tests/screendump/check-screen.py): text_scene32 sets every register it needs, whatever the VGA
   showed before, and fills both fonts and the cells (CELL: the cell width, from the build);
   text_scene_tables holds its register tables, placed with the program's data. */

.macro text_scene32
    vga_table32 text_regs
    call dac_ramp32
    /* Plane 2 alone, sequential addressing: planar address 32c + l is glyph line l. */
    vga_table32 font_access
    xor %ebx, %ebx
1:  mov %ebx, %eax
    shr $5, %eax
    imul $37, %eax
    mov %ebx, %ecx
    and $31, %ecx
    imul $11, %ecx
    xor %ecx, %eax
    mov %al, 0xa0000(%ebx)
    xor $0x5a, %al
    mov %al, 0xa2000(%ebx)
    inc %ebx
    cmp $8192, %ebx
    jne 1b
    /* Back to odd/even text addressing at 0xb8000: characters even, attributes odd. */
    vga_table32 text_access
    xor %ebx, %ebx
1:  lea (%ebx,%ebx,2), %eax
    mov %al, 0xb8000(,%ebx,2)
    lea (,%ebx,8), %eax
    sub %ebx, %eax
    inc %eax
    mov %al, 0xb8001(,%ebx,2)
    inc %ebx
    cmp $2000, %ebx
    jne 1b
    vga_table32 display_on
.endm

.macro text_scene_tables

text_regs:
    port_byte 0x3c2, 0x67
#if CELL == 8
    reg 0x3c4, 0x01, 0x01
#else
    reg 0x3c4, 0x01, 0x00
#endif
    reg 0x3c4, 0x03, 0x20
    reg 0x3d4, 0x11, 0x00
    reg 0x3d4, 0x01, 0x4f
    reg 0x3d4, 0x07, 0x1f
    reg 0x3d4, 0x09, 0x0f
    reg 0x3d4, 0x0a, 0x0d
    reg 0x3d4, 0x0b, 0x0e
    reg 0x3d4, 0x0e, 0x01
    reg 0x3d4, 0x0f, 0x23
    reg 0x3d4, 0x12, 0x8f
    reg 0x3d4, 0x13, 0x28
    reg 0x3d4, 0x17, 0xa3
    reg 0x3d4, 0x18, 0xff
    attr_identity
    attr 0x10, 0x04
    attr 0x12, 0x0f
    .word 0
font_access:
    reg 0x3c4, 0x02, 0x04
    reg 0x3c4, 0x04, 0x06
    reg 0x3ce, 0x04, 0x02
    reg 0x3ce, 0x05, 0x00
    reg 0x3ce, 0x06, 0x04
    reg 0x3ce, 0x08, 0xff
    .word 0
text_access:
    reg 0x3c4, 0x02, 0x03
    reg 0x3c4, 0x04, 0x02
    reg 0x3ce, 0x04, 0x00
    reg 0x3ce, 0x05, 0x10
    reg 0x3ce, 0x06, 0x0e
    .word 0
display_on:
    display_enable
    .word 0
.endm
