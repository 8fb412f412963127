/* The ROM's header (with the PCI data structure), its initialisation entry, the INT 10h entry
   that hands the caller's registers to C, and the fonts. C runs with DS = SS on the caller's
   stack, with the upper half of ESP cleared (the compiler addresses the stack through ESP) and
   given back on the way out. */
#ifndef VGABIOS_VENDOR
#error VGABIOS_VENDOR and VGABIOS_DEVICE name the PCI adapter the ROM is for
#endif

    .section .header, "ax"
    .code16
    .globl rom_start
rom_start:
    .byte 0x55, 0xaa
    .byte 0                     /* size in 512-byte blocks, set when the image is finished */
    jmp init_entry
    .org 0x18
    .word pci_data
    .word 0                     /* no PnP header */

    .balign 4
pci_data:
    .ascii "PCIR"
    .word VGABIOS_VENDOR, VGABIOS_DEVICE
    .word 0                     /* no vital product data */
    .word 0x18                  /* structure length */
    .byte 0                     /* structure revision */
    .byte 0x00, 0x00, 0x03      /* class: VGA-compatible display controller */
    .word 0                     /* image length in 512-byte blocks: patched by romsum */
    .word 1                     /* code revision */
    .byte 0                     /* x86 code */
    .byte 0x80                  /* last image */
    .word 0

    .section .text, "ax"
init_entry:
    pushfl
    pushal
    push %ds
    push %es
    cli
    cld
    mov %ss, %cx
    mov %cx, %ds
    mov %esp, %ebx
    shr $16, %ebx
    push %bx
    movzwl %sp, %esp
    movzwl %ax, %eax
    pushl %eax
    calll vga_init
    addl $4, %esp
    /* INT 10h is ours from now on */
    xor %ax, %ax
    mov %ax, %es
    movw $int10_entry, %es:0x10 * 4
    mov %cs, %es:0x10 * 4 + 2
    pop %bx
    shl $16, %ebx
    mov %sp, %bx
    mov %ebx, %esp
    pop %es
    pop %ds
    popal
    popfl
    lret

    .globl int10_entry
int10_entry:
    sti
    cld
    push %ds
    push %es
    pushal
    mov %ss, %cx
    mov %cx, %ds
    movzwl %sp, %eax            /* the frame: struct regs */
    mov %esp, %ebx
    shr $16, %ebx
    push %bx
    movzwl %sp, %esp
    pushl %eax
    calll vga_int10
    addl $4, %esp
    pop %bx
    shl $16, %ebx
    mov %sp, %bx
    mov %ebx, %esp
    popal
    pop %es
    pop %ds
    iret

    .section .rodata, "a"
    .globl vga_banner, font8x8, font8x14, font8x16
vga_banner:
    .ascii VGABIOS_BANNER
    .byte 0
font8x8:
    .incbin "font8x8.bin"
font8x14:
    .incbin "font8x14.bin"
font8x16:
    .incbin "font8x16.bin"
