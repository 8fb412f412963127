/* A guest pushing the VGA past its video memory: planar and odd/even writes through the last
   bank, reads there, and a VBE display started beyond the end. orva must keep running, power
   off cleanly and show those lines black. */
#include "guest.h"
#include "vga-guest.h"

    display_program_start
    mov $0x3c2, %dx
    mov $0x01, %al
    out %al, %dx
    vga_table32 enable_display
    vbe_write 1, 640
    vbe_write 2, 480
    vbe_write 3, 32
    vbe_write 4, 1
    vbe_write 5, 127
    /* Planar addressing with the last bank: word offsets up to 32 MB. */
    vga_table32 planar_access
    mov $0xa0000, %edi
1:  movb $0x55, (%edi)
    mov (%edi), %al
    movl $0x12345678, (%edi)
    add $0x1001, %edi
    cmp $0xb0000, %edi
    jb 1b
    vga_table32 odd_even_access
    mov $0xa0000, %edi
1:  movw $0xaaaa, (%edi)
    mov (%edi), %ax
    add $0x0fff, %edi
    cmp $0xb0000, %edi
    jb 1b
    vga_table32 chain4_access
    /* A display that starts past the end of video memory. */
    vbe_write 6, 1600
    vbe_write 9, 65535
    vbe_write 8, 65535
    display_program_end done_text

enable_display:
    display_enable
    .word 0
planar_access:
    reg 0x3c4, 0x04, 0x06
    reg 0x3ce, 0x05, 0x00
    .word 0
odd_even_access:
    reg 0x3ce, 0x05, 0x10
    .word 0
chain4_access:
    reg 0x3c4, 0x04, 0x0e
    reg 0x3ce, 0x05, 0x40
    .word 0

done_text:
    .asciz "hostile: still running\n"
