/* The display interface's VBE window function (a far call in real mode) and its protected-mode
   interface: 32-bit routines the caller copies and runs itself, for the window, the display
   start and the palette, with the list of ports they use. */
#define DISPI_INDEX 0x1ce
#define DISPI_DATA 0x1cf

    .section .text, "ax"
    .code16
/* BH 0: set the window to bank DX; BH 1: DX = the bank. */
    .globl vbe_window_far
vbe_window_far:
    push %ax
    push %dx
    mov %dx, %ax
    mov $DISPI_INDEX, %dx
    push %ax
    mov $5, %ax
    out %ax, %dx
    inc %dx
    pop %ax
    test %bh, %bh
    jnz 1f
    out %ax, %dx
    pop %dx
    jmp 2f
1:  in %dx, %ax
    pop %dx
    mov %ax, %dx
2:  pop %ax
    mov $0x004f, %ax
    lret

    .balign 4
    .globl svga_pm_table, svga_pm_table_end
svga_pm_table:
    .word pm_set_window - svga_pm_table
    .word pm_set_start - svga_pm_table
    .word pm_set_palette - svga_pm_table
    .word pm_ports - svga_pm_table

    .code32
/* DX = bank */
pm_set_window:
    push %eax
    push %edx
    push %edx
    mov $DISPI_INDEX, %dx
    mov $5, %ax
    out %ax, %dx
    inc %dx
    pop %eax
    out %ax, %dx
    pop %edx
    pop %eax
    ret

/* DX:CX = the display start in 4-byte units */
pm_set_start:
    pusha
    movzwl %cx, %ecx
    shl $16, %edx
    or %edx, %ecx
    shl $2, %ecx
    mov $DISPI_INDEX, %dx
    mov $3, %ax
    out %ax, %dx
    inc %dx
    in %dx, %ax
    add $7, %ax
    shr $3, %ax
    movzwl %ax, %ebx            /* bytes per pixel */
    dec %dx
    mov $6, %ax
    out %ax, %dx
    inc %dx
    in %dx, %ax
    movzwl %ax, %eax
    imul %ebx, %eax             /* bytes per line */
    mov %eax, %esi
    mov %ecx, %eax
    xor %edx, %edx
    div %esi                    /* eax = line, edx = byte in the line */
    push %eax
    mov %edx, %eax
    xor %edx, %edx
    div %ebx
    mov %eax, %edi              /* pixel in the line */
    mov $DISPI_INDEX, %dx
    mov $8, %ax
    out %ax, %dx
    inc %dx
    mov %di, %ax
    out %ax, %dx
    dec %dx
    mov $9, %ax
    out %ax, %dx
    inc %dx
    pop %eax
    out %ax, %dx
    popa
    ret

/* ECX entries from EDX, table at ES:EDI of blue, green, red, pad */
pm_set_palette:
    pusha
    mov %dl, %al
    mov $0x3c8, %dx
    out %al, %dx
    inc %dx
1:  test %ecx, %ecx
    jz 2f
    movb %es:2(%edi), %al
    out %al, %dx
    movb %es:1(%edi), %al
    out %al, %dx
    movb %es:(%edi), %al
    out %al, %dx
    add $4, %edi
    dec %ecx
    jmp 1b
2:  popa
    ret

    .balign 2
pm_ports:
    .word DISPI_INDEX, DISPI_DATA, 0x3c8, 0x3c9, 0xffff
    .word 0xffff                /* no memory ranges */
svga_pm_table_end:
    .code16
