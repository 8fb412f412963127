/* A guest for debugger sessions: in 32-bit protected mode with a flat code segment (EIP is the
   linear address), pi in ST0, a known pattern in XMM0 and in the scratch bytes, and PIT ticks
   counted by an IRQ 0 handler, it loops adding one to counter and reading it back, until
   something outside sets release, when it says so and powers off. The variables live in RAM at
   fixed addresses; the symbol file names them. */
#include "guest.h"

    .globl counter, ticks, release, scratch, main_loop, tick_point
    .set counter, 0x30000
    .set ticks, 0x30004
    .set release, 0x30008
    .set scratch, 0x30010    /* 16 bytes: 0x00, 0x11, ... 0xff */

    protected_mode_with_idt
    enter_flat_code flat32
flat32:
    /* x87 and SSE on: CR0.EM clear, CR0.MP set, CR4.OSFXSR and OSXMMEXCPT set. */
    mov %cr0, %eax
    and $~4, %eax
    or $2, %eax
    mov %eax, %cr0
    mov %cr4, %eax
    or $0x600, %eax
    mov %eax, %cr4
    fninit
    fldpi
    movdqu xmm_pattern + BIOS_BASE, %xmm0

    movl $0, counter
    movl $0, ticks
    movl $0, release
    mov $scratch, %edi
    xor %eax, %eax
    mov $16, %ecx
1:  stosb
    add $0x11, %al
    loop 1b

    mov $0xfe, %al      /* IRQ 0 only */
    out %al, $0x21
    pit_start_1khz
    print32 ready_text
    sti

main_loop:
    incl counter
    mov counter, %eax
    cmpl $0, release
    jne released
tick_point:
    nop
    jmp main_loop

released:
    cli
    print32 released_text
    jmp power_off32

    irq0_counting_idt ticks

    flat_code_gdt

    .balign 16
xmm_pattern:
    .long 0x11223344, 0x55667788, 0x99aabbcc, 0xddeeff00
ready_text:
    .asciz "gdb-target: ready, counting\n"
released_text:
    .asciz "gdb-target: released, powering off\n"
unexpected_text:
    .asciz "gdb-target: unexpected interrupt\n"

    reset_vector start
