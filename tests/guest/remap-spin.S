/* A memory remap from within a block, then a loop of chained blocks that never leaves them: the
   host bridge's PAM register for 0xc0000-0xc3fff is flipped and put back (two new memory maps,
   each flushing the TLB from within the block) ahead of a countdown loop, the whole chained to
   itself until the PIT's IDT handler has counted ten ticks. The timer's interrupts must still
   come while the CPU runs only chained code. */
#include "guest.h"

#define TICKS 0x7000
#define WANTED 10

    protected_mode_with_idt
    movl $0, TICKS
    mov $0xfe, %al
    out %al, $0x21
    pit_start_1khz
    print32 started_text
    sti
outer:
    mov $0x80000058, %eax       /* bus 0, devfn 0, the dword holding PAM1 (register 0x5a) */
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfe, %dx
    in %dx, %al
    xor $0x03, %al              /* reads and writes of 0xc0000-0xc3fff go the other way */
    out %al, %dx
    xor $0x03, %al
    out %al, %dx
    mov $1000, %ecx
inner:
    dec %ecx
    jnz inner
    cmpl $WANTED, TICKS
    jb outer
    cli
    print_hex_line32 ticks_text, TICKS
    jmp power_off32

    irq0_counting_idt TICKS, limit=WANTED

started_text:
    .asciz "remap-spin: started\n"
ticks_text:
    .asciz "remap-spin: ticks: "
unexpected_text:
    .asciz "remap-spin: unexpected interrupt\n"

    reset_vector start
