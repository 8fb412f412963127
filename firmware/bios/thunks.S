/* Calls from 32-bit POST into real mode: option-ROM entry points and interrupt services. The
   caller's stack and the struct bregs it passes lie in the first 64 KB, so real mode reaches both
   with segment 0. The registers come back in the same struct. */
#include "modes.h"

/* void far_call16(struct bregs *r): far call to r->cs:r->ip.
   void int_call16(uint8_t vec, struct bregs *r): the handler of vector vec, as if by INT. */
    .section .text, "ax"
    .code32
    .globl far_call16, int_call16
int_call16:
    movzbl 4(%esp), %ecx
    movl 8(%esp), %eax
    movl (,%ecx,4), %ecx        /* the vector's segment:offset */
    movw %cx, 40(%eax)
    shrl $16, %ecx
    movw %cx, 42(%eax)
    movl $1, %edx
    jmp 1f
far_call16:
    movl 4(%esp), %eax
    xorl %edx, %edx
1:  pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    ljmpl $SEL_CODE16, $call16_real

    .globl call16_back
call16_back:
    load_data_segments SEL_DATA32, %ecx
    movzwl %sp, %esp
    lidt post_idtr
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

    .section .text16, "ax"
    .code16
call16_real:
    to_real_mode 1f
1:  lidtl %cs:real_mode_idtr
    xor %cx, %cx
    mov %cx, %ss
    mov %cx, %ds
    pushl %eax                  /* the frame, for the way back */
    test %dx, %dx
    jz 2f
    pushw 44(%eax)              /* an interrupt handler returns with IRET */
2:  pushw $BIOS_SEG
    pushw $call16_return
    pushw 42(%eax)
    pushw 40(%eax)
    movw 44(%eax), %cx
    test %dx, %dx
    jz 3f
    and $0xfcff, %cx            /* entered as by INT: interrupts and single-step off */
3:  pushw %cx
    pushw 38(%eax)
    movw 36(%eax), %es
    movw 34(%eax), %fs
    movw 32(%eax), %gs
    movl 0(%eax), %edi
    movl 4(%eax), %esi
    movl 8(%eax), %ebp
    movl 16(%eax), %ebx
    movl 20(%eax), %edx
    movl 24(%eax), %ecx
    movl 28(%eax), %eax
    popw %ds
    popfw
    lretw

call16_return:
    cli
    pushl %ebp
    movw %sp, %bp
    pushl %eax                  /* -4(%bp) */
    pushfw                      /* -6(%bp) */
    pushw %ds                   /* -8(%bp) */
    movl 4(%bp), %eax           /* the frame */
    movl %edi, %ss:0(%eax)
    movl %esi, %ss:4(%eax)
    movl %ebx, %ss:16(%eax)
    movl %edx, %ss:20(%eax)
    movl %ecx, %ss:24(%eax)
    movl 0(%bp), %ecx
    movl %ecx, %ss:8(%eax)
    movl -4(%bp), %ecx
    movl %ecx, %ss:28(%eax)
    movw -6(%bp), %cx
    movw %cx, %ss:44(%eax)
    movw -8(%bp), %cx
    movw %cx, %ss:38(%eax)
    movw %es, %ss:36(%eax)
    movw %fs, %ss:34(%eax)
    movw %gs, %ss:32(%eax)
    movw %bp, %sp
    addw $8, %sp
    to_protected_mode call16_back

/* The real-mode vector table at 0, for the time spent in real mode. */
    .globl real_mode_idtr
real_mode_idtr:
    .word 0x3ff
    .long 0
