/* The way in: the reset vector, the BIOS's GDT, the step into flat 32-bit mode for POST, and the
   bridge that runs a real-mode service in 32-bit C (service16 stubs, call32_thunk). */
#include "modes.h"

    .section .text16, "ax"
    .code16

    .globl bios_gdt
    .p2align 3
bios_gdt:
    .quad 0
    .quad 0x00cf9b000000ffff    /* SEL_CODE32: flat 32-bit code */
    .quad 0x00cf93000000ffff    /* SEL_DATA32: flat 32-bit data */
    .quad 0x00009b0f0000ffff    /* SEL_CODE16: base 0xf0000, 64 KB */
    .quad 0x000093000000ffff    /* SEL_DATA16: base 0, 64 KB */
bios_gdt_end:
    .globl bios_gdt_descriptor
bios_gdt_descriptor:
    .word bios_gdt_end - bios_gdt - 1
    .long bios_gdt + BIOS_F_BASE

/* From the reset vector. A warm start that asked for it through CMOS byte 0x0f (5: with an end
   of interrupt, 0x0a: without) resumes at the far pointer in 0040:0067; anything else is POST. */
    .globl bios_reset_entry
bios_reset_entry:
    cli
    cld
    mov $0x8f, %al
    out %al, $0x70
    in $0x71, %al
    mov %al, %ah
    mov $0x8f, %al
    out %al, $0x70
    xor %al, %al
    out %al, $0x71
    cmp $0x05, %ah
    je 1f
    cmp $0x0a, %ah
    jne post16
    jmp 2f
1:  mov $0x20, %al
    out %al, $0xa0
    out %al, $0x20
2:  xor %ax, %ax
    mov %ax, %ds
    ljmpw *(0x467)

post16:
    to_protected_mode post_entry32

/* Real-mode services written in C. Each stub saves the caller's registers as a struct bregs on
   its stack and calls the C function with a pointer to it in flat 32-bit mode; the function
   changes the frame, which is what the caller gets back (flags included). */
.macro service16 name, cfunc
    .globl \name
\name:
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    pushal
    movl $\cfunc, %eax
    jmp call32_thunk
.endm

    service16 int10_serial, handle_int10
    service16 int13_entry, handle_int13
    service16 int15_entry, handle_int15
    service16 int1a_entry, handle_int1a
    service16 int18_entry, handle_int18
    service16 int19_entry, handle_int19
    service16 int09_entry, handle_int09
    service16 fault_de_entry, handle_fault_de
    service16 fault_ud_entry, handle_fault_ud

call32_thunk:
    cli                         /* a caller that got here by a far call may have left them on */
    mov %ss, %dx
    movzwl %dx, %ebx
    shl $4, %ebx
    movzwl %sp, %ecx
    add %ecx, %ebx              /* ebx: linear address of the frame */
    to_protected_mode (BIOS_F_BASE + 1f)
    .code32
1:  load_data_segments SEL_DATA32, %ecx
    movzwl 0x40e, %ecx          /* the EBDA's fault table, so a fault in a service is reported */
    shl $4, %ecx
    lidt EBDA_IDTR(%ecx)
    mov %ebx, %esp
    push %edx                   /* the caller's SS */
    push %ebx
    call *%eax
    add $4, %esp
    pop %edx
    movzwl %dx, %ecx
    shl $4, %ecx
    mov %esp, %ebx
    sub %ecx, %ebx              /* back to an offset in the caller's stack segment */
    ljmpl $SEL_CODE16, $2f
    .code16
2:  to_real_mode 3f
3:  lidtl %cs:real_mode_idtr
    mov %dx, %ss
    mov %bx, %sp
    popal
    popw %gs
    popw %fs
    popw %es
    popw %ds
    iret

    .section .reset, "ax"
    .code16
    .globl reset_vector
reset_vector:
    ljmp $BIOS_SEG, $bios_reset_entry

    .section .text32.start, "ax"
    .code32
post_entry32:
    load_data_segments SEL_DATA32, %ecx
    mov $POST_STACK_TOP, %esp
    call post_main
1:  cli
    hlt
    jmp 1b
