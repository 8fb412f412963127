/* A "genroms" option ROM that takes the boot and draws through the VGA BIOS, for a screen dump
   to check: mode 13h (a blue screen, a red square drawn with INT 10h AH=0Ch and by hand, a line
   of text through the teletype), or, built with VBE, the 1024x768 linear mode of BPP bits per
   pixel (32 unless given) found in the VBE mode list (red, green and blue bands and a white
   square written through the linear frame buffer from big real mode). It reports what the
   services answered on COM1 and powers off. */
#include "testrom.h"

#ifndef BPP
#define BPP 32
#endif
#define BPP_STRING(x) #x
#define BPP_TEXT_OF(x) BPP_STRING(x)
#define BPP_TEXT BPP_TEXT_OF(BPP)

/* Serial output that leaves the screen alone. */
.macro say label
    push %si
    mov $\label, %si
    call serial_puts
    pop %si
.endm

    boot_rom
    cld
#ifndef VBE
    mov $0x0013, %ax
    int $0x10
    mov $0x0f00, %ax
    int $0x10
    cmp $0x13, %al
    jne fail
    /* the whole screen blue, by hand */
    mov $0xa000, %ax
    mov %ax, %es
    xor %di, %di
    mov $320 * 200, %cx
    mov $1, %al
    rep stosb
    /* a red square, 100..159 by 80..139, one pixel at a time through the BIOS */
    mov $80, %dx
1:  mov $100, %cx
2:  mov $0x0c04, %ax
    xor %bh, %bh
    int $0x10
    inc %cx
    cmp $160, %cx
    jb 2b
    inc %dx
    cmp $140, %dx
    jb 1b
    mov $0x0d00, %ax
    mov $120, %cx
    mov $100, %dx
    int $0x10
    cmp $4, %al
    jne fail
    /* text in yellow at row 1 */
    mov $0x0200, %ax
    xor %bh, %bh
    mov $0x0100, %dx
    int $0x10
    mov $text13, %si
3:  lodsb
    test %al, %al
    jz 4f
    mov $0x0e, %ah
    mov $14, %bl
    int $0x10
    jmp 3b
4:  say ok13
#else
    /* controller information: the signature, the version and the mode list */
    xor %ax, %ax
    mov %ax, %es
    mov $0x1000, %di
    movl $0x32454256, %es:(%di)
    mov $0x4f00, %ax
    int $0x10
    cmp $0x004f, %ax
    jne fail
    cmpl $0x41534556, %es:(%di)
    jne fail
    cmpw $0x0200, %es:4(%di)
    jb fail
    lfs %es:0x0e(%di), %si
1:  mov %fs:(%si), %cx
    cmp $0xffff, %cx
    je fail
    add $2, %si
    mov $0x4f01, %ax
    mov $0x1400, %di
    int $0x10
    cmp $0x004f, %ax
    jne 1b
    cmpw $1024, %es:0x12(%di)
    jne 1b
    cmpw $768, %es:0x14(%di)
    jne 1b
    cmpb $BPP, %es:0x19(%di)
    jne 1b
    testw $0x80, %es:(%di)
    jz 1b
    mov %cx, %bx
    or $0x4000, %bx
    mov %bx, mode_number
    movl %es:0x28(%di), %eax
    mov %eax, lfb
    movzwl %es:0x10(%di), %eax
    mov %eax, pitch
    mov $0x4f02, %ax
    int $0x10
    cmp $0x004f, %ax
    jne fail
    mov $0x4f03, %ax
    int $0x10
    cmp mode_number, %bx
    jne fail
    call big_real_mode
    /* bands of 256 lines: red, green, blue */
    mov lfb, %edi
    xor %edx, %edx
2:  mov $0x00ff0000, %eax
    cmp $256, %edx
    jb 3f
    mov $0x0000ff00, %eax
    cmp $512, %edx
    jb 3f
    mov $0x000000ff, %eax
3:  mov $1024, %ecx
    push %edi
4:  addr32 movl %eax, %fs:(%edi)
    add $BPP / 8, %edi
    loop 4b
    pop %edi
    add pitch, %edi
    inc %edx
    cmp $768, %edx
    jb 2b
    /* a white square at 448..575, 320..447 */
    mov $320, %edx
5:  mov %edx, %edi
    imul pitch, %edi
    add lfb, %edi
    add $448 * BPP / 8, %edi
    mov $128, %ecx
6:  addr32 movl $0x00ffffff, %fs:(%edi)
    add $BPP / 8, %edi
    loop 6b
    inc %edx
    cmp $448, %edx
    jb 5b
    say okvbe
#endif
    jmp power_off

fail:
    say failed
    jmp power_off

#ifdef VBE
    big_real_mode_runtime

mode_number:
    .word 0
lfb:
    .long 0
pitch:
    .long 0
okvbe:
    .ascii "vgatest: vbe 1024x768x"
    .ascii BPP_TEXT
    .asciz " linear mode drawn\n"
#else
text13:
    .asciz "Mode 13h, teletype"
ok13:
    .asciz "vgatest: mode 13h drawn\n"
#endif
failed:
    .asciz "vgatest: check failed\n"

    rom_runtime
    serial_runtime
