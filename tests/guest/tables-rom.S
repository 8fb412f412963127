/* An option ROM that reports the platform tables the BIOS built: its initialisation entry goes
   to flat 32-bit mode, copies the whole ROM to 1 MB (where it is linked) and runs the C checker
   there, which prints on COM1 and powers the machine off; it never returns to the BIOS. */

    .code16
    .section .text.start, "ax"
rom_start:
    .byte 0x55, 0xaa, 0            /* signature; the size byte is filled in by the build */
    jmp init
    .org 0x18
    .word 0, 0                     /* no PCI data structure, no expansion header */

init:
    cli
    cld
    xor %ebx, %ebx
    mov %cs, %bx
    shl $4, %ebx                   /* linear address the BIOS placed the ROM at */
    sub $8, %sp
    mov %sp, %bp
    movw $(gdt_end - gdt - 1), (%bp)
    lea (gdt - rom_start)(%ebx), %eax
    mov %eax, 2(%bp)
    lgdtl %ss:(%bp)
    mov %cr0, %eax
    or $1, %eax
    mov %eax, %cr0
    lea (pm32 - rom_start)(%ebx), %eax
    pushl $0x08
    pushl %eax
    lretl

    .code32
pm32:
    mov $0x10, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %fs
    mov %ax, %gs
    mov $0x1f0000, %esp
    mov %ebx, %esi
    mov $rom_start, %edi
    mov $(rom_image_end - rom_start), %ecx
    rep movsb
    mov $bss_start, %edi
    mov $bss_end, %ecx
    sub %edi, %ecx
    xor %eax, %eax
    rep stosb
    mov $tables_main, %eax
    jmp *%eax

    .p2align 3
gdt:
    .quad 0
    .quad 0x00cf9a000000ffff       /* 0x08: flat 32-bit code */
    .quad 0x00cf92000000ffff       /* 0x10: flat 32-bit data */
gdt_end:
