/* The FPU error line: with CR0.NE clear, an unmasked x87 exception is reported by the next
   waiting FPU instruction through ISA IRQ 13 (slave input 5, vector 0x2d) instead of #MF; the
   handler clears the exception, lowers the line through port 0xf0 and ends the interrupt on both
   controllers. */
#include "guest.h"

#define ERRORS 0x7000

    protected_mode_with_idt
    movl $0, ERRORS
    mov %cr0, %eax
    test $0x20, %eax  /* NE clear from reset */
    jnz fail
    mov $0xfb, %al  /* master: the cascade only */
    out %al, $0x21
    mov $0xdf, %al  /* slave: IRQ 13 only */
    out %al, $0xa1

    fninit
    fldcw (control_word + BIOS_BASE)  /* divide by zero unmasked */
    fld1
    fldz
    fdivrp  /* 1 / 0: the exception is pending */
    sti
    fwait
    /* The interrupt is taken at an instruction boundary soon after: wait for it a while. */
    mov $0x1000000, %ecx
1:  cmpl $0, ERRORS
    jne 2f
    loop 1b
2:  cli
    cmpl $1, ERRORS
    jne fail
    print32 ferr_text
    jmp power_off32

fail:
    fail32 fail_text, __LINE__

ferr_handler:
    push %eax
    fnclex
    incl ERRORS
    xor %al, %al
    out %al, $0xf0  /* lower the FPU error line */
    mov $0x20, %al
    out %al, $0xa0
    out %al, $0x20
    pop %eax
    iret

    protected_mode_support

    idt_begin
    .rept 0x2d
    gate unexpected
    .endr
    gate ferr_handler
    .rept 0x02
    gate unexpected
    .endr
    idt_finish

    .balign 2
control_word:
    .word 0x037b  /* the default 0x037f with ZM cleared */
ferr_text:
    .asciz "ferr: divide by zero reported on IRQ 13, cleared through port 0xf0\n"
unexpected_text:
    .asciz "ferr: unexpected interrupt\n"
fail_text:
    .asciz "ferr: check failed\n"

    reset_vector start
