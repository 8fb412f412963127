/* The Cirrus adapter's VBE window function (a far call in real mode): the bank register GR09
   counts 16 KB, a VBE window 64 KB. No protected-mode interface is offered. */
    .section .text, "ax"
    .code16
/* BH 0: set the window to bank DX; BH 1: DX = the bank. */
    .globl vbe_window_far, svga_pm_table
vbe_window_far:
    push %ax
    test %bh, %bh
    jnz 1f
    mov %dl, %ah
    shl $2, %ah
    mov $0x09, %al
    push %dx
    mov $0x3ce, %dx
    out %ax, %dx
    pop %dx
    jmp 2f
1:  push %dx
    mov $0x3ce, %dx
    mov $0x09, %al
    out %al, %dx
    inc %dx
    in %dx, %al
    pop %dx
    xor %dh, %dh
    mov %al, %dl
    shr $2, %dl
2:  pop %ax
    mov $0x004f, %ax
    lret
svga_pm_table:
