/* PIT interrupts through the I/O APIC with the i8259 pair fully masked: ISA IRQ 0 reaches I/O
   APIC pin 2, whose redirection entry sends vector 0x30 to the bootstrap CPU's local APIC; the
   handler counts ticks and ends each with a local APIC EOI. */
#include "guest.h"

#define APIC 0xfee00000
#define APIC_EOI 0xb0
#define APIC_SVR 0xf0
#define IOAPIC 0xfec00000
#define IOAPIC_SELECT 0x00
#define IOAPIC_WINDOW 0x10
#define TICKS 0x7000
#define WANTED 10

/* Writes value to I/O APIC register index. */
.macro ioapic_write index, value
    movl $\index, IOAPIC + IOAPIC_SELECT
    movl $\value, IOAPIC + IOAPIC_WINDOW
.endm

    protected_mode_with_idt
    movl $0, TICKS
    movl $0x1ff, APIC + APIC_SVR

    /* Version register: 24 pins (maximum entry 23) and version 0x11. */
    movl $1, IOAPIC + IOAPIC_SELECT
    mov IOAPIC + IOAPIC_WINDOW, %eax
    cmp $0x170011, %eax
    jne fail
    ioapic_write 0x15, 0        /* pin 2: destination APIC 0 */
    ioapic_write 0x14, 0x30     /* fixed, physical, edge, active high, unmasked */

    pit_start_1khz
    print32 started_text

    wait_for_count TICKS, WANTED
    print_hex_line32 ticks_text, TICKS
    jmp power_off32

fail:
    fail32 fail_text, __LINE__

/* Masks pin 2 at the last tick wanted, so a slow host's next tick is not counted too. */
timer_handler:
    incl TICKS
    cmpl $WANTED, TICKS
    jb 1f
    ioapic_write 0x14, 0x10030
1:  movl $0, APIC + APIC_EOI
    iret

    protected_mode_support

    idt_begin
    .rept 0x30
    gate unexpected
    .endr
    gate timer_handler
    .rept 0xff - 0x31
    gate unexpected
    .endr
    gate ignore_interrupt
    idt_finish

started_text:
    .asciz "ioapic: PIT on pin 2, the i8259 pair masked\n"
ticks_text:
    .asciz "ioapic: ticks counted on vector 0x30: "
unexpected_text:
    .asciz "ioapic: unexpected interrupt\n"
fail_text:
    .asciz "ioapic: check failed\n"

    reset_vector start
