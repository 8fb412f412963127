/* A stand-in VGA BIOS ("vgabios.bin" in a data directory of the test's own): it takes INT 10h
   and writes teletype output to COM1 with "vga| " before every line, so the test sees that the
   BIOS ran it first, at 0xc0000, and that later INT 10h calls reach it. */
#include "testrom.h"

    rom_header init

init:
    push %ds
    xor %ax, %ax
    mov %ax, %ds
    movw $int10, 0x10 * 4
    mov %cs, 0x10 * 4 + 2
    pop %ds
    push %cs
    pop %ds
    movb $1, %cs:line_start
    print hello
    mov %cs, %ax
    print_hex16 %ax
    print newline
    lret

int10:
    cmp $0x0e, %ah
    jne 2f
    push %dx
    push %ax
    cmpb $0, %cs:line_start
    je 1f
    movb $0, %cs:line_start
    mov $'v', %al
    call com1
    mov $'g', %al
    call com1
    mov $'a', %al
    call com1
    mov $'|', %al
    call com1
    mov $' ', %al
    call com1
1:  pop %ax
    push %ax
    call com1
    cmp $'\n', %al
    jne 3f
    movb $1, %cs:line_start
3:  pop %ax
    pop %dx
2:  iret

com1:
    push %ax
    mov $0x3fd, %dx
1:  in %dx, %al
    test $0x20, %al
    jz 1b
    pop %ax
    mov $0x3f8, %dx
    out %al, %dx
    ret

    rom_runtime

line_start:  .byte 0
hello:       .asciz "vga rom: running in segment "
newline:     .asciz "\n"
