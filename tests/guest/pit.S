/* PIT channel 0 interrupts through the i8259 pair into an IDT handler in protected mode: the
   controllers programmed to vectors 0x20 and 0x28 (the prologue's ICW1-ICW4), only IRQ 0
   unmasked, the PIT in mode 2 at 1 kHz; the handler counts ticks and ends each with a
   non-specific EOI. */
#include "guest.h"

#define TICKS 0x7000  /* flat address of the tick counter */
#define WANTED 10

    protected_mode_with_idt
    movl $0, TICKS

    /* The prologue programmed the controllers to vectors 0x20 and 0x28: unmask IRQ 0 only. */
    mov $0xfe, %al
    out %al, $0x21
    in $0x21, %al
    cmp $0xfe, %al
    jne fail

    pit_start_1khz
    print32 started_text

    wait_for_count TICKS, WANTED
    /* Nothing is left in service after the last EOI. */
    mov $0x0b, %al
    out %al, $0x20
    in $0x20, %al
    test %al, %al
    jnz fail
    print_hex_line32 ticks_text, TICKS
    jmp power_off32

fail:
    fail32 fail_text, __LINE__

    irq0_counting_idt TICKS, limit=WANTED

started_text:
    .asciz "pit: counting at 1 kHz on IRQ 0\n"
ticks_text:
    .asciz "pit: ticks counted by the IDT handler: "
unexpected_text:
    .asciz "pit: unexpected interrupt\n"
fail_text:
    .asciz "pit: check failed\n"

    reset_vector start
