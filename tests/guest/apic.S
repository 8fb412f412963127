/* The local APIC in protected mode: software enable, the timer one-shot and then periodic on
   vector 0x40, and a fixed IPI to self on vector 0x41, each handler ending with an EOI. */
#include "guest.h"

#define APIC 0xfee00000
#define APIC_ID 0x20
#define APIC_VERSION 0x30
#define APIC_TPR 0x80
#define APIC_EOI 0xb0
#define APIC_SVR 0xf0
#define APIC_ISR 0x100
#define APIC_ICR_LOW 0x300
#define APIC_ICR_HIGH 0x310
#define APIC_LVT_TIMER 0x320
#define APIC_INITIAL_COUNT 0x380
#define APIC_CURRENT_COUNT 0x390
#define APIC_DIVIDE 0x3e0

#define TIMER_TICKS 0x7000
#define IPIS 0x7004

    protected_mode_with_idt
    movl $0, TIMER_TICKS
    movl $0, IPIS

    print32 id_text
    mov APIC + APIC_ID, %eax
    call hex32
    print32 version_text
    mov APIC + APIC_VERSION, %eax
    call hex32
    print32 newline32

    movl $0x1ff, APIC + APIC_SVR  /* software enable, spurious vector 0xff */
    movl $0, APIC + APIC_TPR
    movl $0x0b, APIC + APIC_DIVIDE  /* divide by 1 */

    /* One-shot: one interrupt, and the current count ends at 0. */
    movl $0x40, APIC + APIC_LVT_TIMER
    movl $50000, APIC + APIC_INITIAL_COUNT
    wait_for_count TIMER_TICKS, 1
    cmpl $0, APIC + APIC_CURRENT_COUNT
    jne fail
    print32 oneshot_text

    /* Periodic: five more, then masked. */
    movl $0x20040, APIC + APIC_LVT_TIMER
    movl $20000, APIC + APIC_INITIAL_COUNT
    wait_for_count TIMER_TICKS, 6
    movl $0x30040, APIC + APIC_LVT_TIMER
    print32 periodic_text

    /* Fixed IPI to self through the self shorthand. */
    movl $0, APIC + APIC_ICR_HIGH
    movl $0x40041, APIC + APIC_ICR_LOW
    wait_for_count IPIS, 1
    mov APIC + APIC_ISR + 0x20, %eax  /* ISR bits 64-95: nothing in service any more */
    test %eax, %eax
    jnz fail
    print32 ipi_text
    jmp power_off32

fail:
    fail32 fail_text, __LINE__

timer_handler:
    incl TIMER_TICKS
    movl $0, APIC + APIC_EOI
    iret

ipi_handler:
    incl IPIS
    movl $0, APIC + APIC_EOI
    iret

    protected_mode_support

    idt_begin
    .rept 0x40
    gate unexpected
    .endr
    gate timer_handler
    gate ipi_handler
    .rept 0xff - 0x42
    gate unexpected
    .endr
    gate ignore_interrupt
    idt_finish

id_text:
    .asciz "apic: id="
version_text:
    .asciz " version="
oneshot_text:
    .asciz "apic: one-shot timer interrupt on vector 0x40\n"
periodic_text:
    .asciz "apic: periodic timer interrupted five more times\n"
ipi_text:
    .asciz "apic: IPI to self delivered on vector 0x41\n"
unexpected_text:
    .asciz "apic: unexpected interrupt\n"
fail_text:
    .asciz "apic: check failed\n"

    reset_vector start
