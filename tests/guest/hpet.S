/* The HPET in legacy replacement mode: timer 0, periodic and 32-bit at 1 kHz, takes over IRQ 0 from the PIT
   and reaches the IDT through the i8259 pair; the main counter has moved past the ticks taken.
   (init_pics16 is used in 32-bit code too: its moves and port writes encode alike.) */
#include "guest.h"

#define HPET 0xfed00000
#define HPET_CAPABILITY 0x000
#define HPET_CONFIG 0x010
#define HPET_COUNTER 0x0f0
#define HPET_T0_CONFIG 0x100
#define HPET_T0_CMP 0x108
#define TICKS 0x7000
#define WANTED 10
#define PERIOD 100000  /* 1 ms in 10 ns ticks */

    protected_mode_with_idt
    movl $0, TICKS
    cmpl $0x8086a201, HPET + HPET_CAPABILITY
    jne fail

    /* Interrupt enable, periodic, 32-bit (which clears the comparator's high word, all ones from
       reset) and set-value, so the comparator write sets both the comparator and the period. */
    movl $0x14c, HPET + HPET_T0_CONFIG
    movl $PERIOD, HPET + HPET_T0_CMP
    movl $3, HPET + HPET_CONFIG  /* enable, legacy replacement */
    /* The PIT is silent from here on; programming the controllers again drops an IRQ 0 edge it
       may have left in IRR before, so every tick counted is the HPET's. */
    init_pics16
    mov $0xfe, %al  /* IRQ 0 only */
    out %al, $0x21
    print32 started_text

    wait_for_count TICKS, WANTED
    /* Ten periods have passed on the main counter (timer 0 matched at 1, 2, ... 10 periods). */
    cmpl $(WANTED * PERIOD), HPET + HPET_COUNTER
    jb fail
    print_hex_line32 ticks_text, TICKS
    jmp power_off32

fail:
    fail32 fail_text, __LINE__

    irq0_counting_idt TICKS, limit=WANTED

started_text:
    .asciz "hpet: timer 0 periodic in legacy replacement mode\n"
ticks_text:
    .asciz "hpet: ticks counted on IRQ 0: "
unexpected_text:
    .asciz "hpet: unexpected interrupt\n"
fail_text:
    .asciz "hpet: check failed\n"

    reset_vector start
