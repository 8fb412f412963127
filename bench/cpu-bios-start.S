/* Reset-vector start of the CPU benchmark's BIOS image: 32-bit protected mode with flat
   segments, the C code copied from the image to its RAM address, its .bss cleared, then
   bios_main. */
#define BIOS_BASE 0xf0000

    .section .text.start, "ax"
    .globl start
    .code16
start:
    cli
    lgdtl %cs:gdt_descriptor
    mov %cr0, %eax
    or $1, %eax
    mov %eax, %cr0
    ljmpl $0x08, $(flat32 + BIOS_BASE)

    .code32
flat32:
    mov $0x10, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %fs
    mov %ax, %gs
    mov %ax, %ss
    mov $0x90000, %esp
    cld
    mov $(__payload_load + BIOS_BASE), %esi
    mov $__payload_start, %edi
    mov $__payload_size, %ecx
    rep movsb
    mov $__bss_start, %edi
    mov $__bss_end, %ecx
    sub %edi, %ecx
    xor %eax, %eax
    rep stosb
    mov $bios_main, %eax  /* absolute: this code runs at BIOS_BASE above its link address */
    call *%eax
1:  hlt
    jmp 1b

    .balign 8
gdt:
    .quad 0
    .quad 0x00cf9a000000ffff  /* 0x08: code, base 0, 4 GB, 32-bit */
    .quad 0x00cf92000000ffff  /* 0x10: data, base 0, 4 GB */
gdt_end:
gdt_descriptor:
    .word gdt_end - gdt - 1
    .long gdt + BIOS_BASE

    .section .reset, "ax"
    .code16
    ljmp $0xf000, $start

    .section .note.GNU-stack, "", @progbits
