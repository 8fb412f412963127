/* Counts the POSTs it sees in a CMOS byte the board leaves alone. At the first it leaves the
   local APIC as an operating system would (software-enabled, its timer running periodically at
   vector 0x30 with an interrupt pending) and lets the boot go on, to boot code that jumps to
   the reset vector without a reset (syslinux's reboot.c32). At the next POST it reports whether
   the local APIC is as a reset leaves it, and powers the machine off. */
#include "testrom.h"

#define MARK_INDEX 0x4e
#define MARK 0x5b
#define APIC 0xfee00000
#define APIC_SVR 0xf0
#define APIC_ISR_30 0x110       /* the in-service and request words holding vector 0x30 */
#define APIC_IRR_30 0x210
#define APIC_LVT_TIMER 0x320
#define APIC_TIMER_INITIAL 0x380
#define APIC_TIMER_CURRENT 0x390
#define APIC_TIMER_DIVIDE 0x3e0

    rom_header init
init:
    push %ds
    push %fs
    push %eax
    push %ebx
    push %cs
    pop %ds
    call big_real_mode
    mov $APIC, %ebx
    mov $MARK_INDEX, %al
    out %al, $0x70
    in $0x71, %al
    cmp $MARK, %al
    je again
    mov $MARK_INDEX, %al
    out %al, $0x70
    mov $MARK, %al
    out %al, $0x71
    addr32 orl $0x100, %fs:APIC_SVR(%ebx)
    addr32 movl $0xb, %fs:APIC_TIMER_DIVIDE(%ebx)
    addr32 movl $0x20030, %fs:APIC_LVT_TIMER(%ebx)      /* periodic, vector 0x30 */
    addr32 movl $0x100000, %fs:APIC_TIMER_INITIAL(%ebx)
    /* Interrupts are off: the first expiry stays pending. */
1:  addr32 testl $0x10000, %fs:APIC_IRR_30(%ebx)
    jz 1b
    print first_text
    pop %ebx
    pop %eax
    pop %fs
    pop %ds
    lret

again:
    mov $MARK_INDEX, %al
    out %al, $0x70
    xor %al, %al
    out %al, $0x71
    addr32 mov %fs:APIC_LVT_TIMER(%ebx), %eax
    test $0x10000, %eax
    jz stale
    addr32 mov %fs:APIC_TIMER_INITIAL(%ebx), %eax
    test %eax, %eax
    jnz stale
    addr32 mov %fs:APIC_IRR_30(%ebx), %eax
    addr32 or %fs:APIC_ISR_30(%ebx), %eax
    test $0x10000, %eax
    jnz stale
    print clean_text
    jmp power_off
stale:
    print stale_text
    addr32 mov %fs:APIC_LVT_TIMER(%ebx), %eax
    print_hex32 %eax
    print space
    addr32 mov %fs:APIC_TIMER_INITIAL(%ebx), %eax
    print_hex32 %eax
    print space
    addr32 mov %fs:APIC_IRR_30(%ebx), %eax
    print_hex32 %eax
    print newline
    jmp power_off

    rom_runtime
    big_real_mode_runtime

first_text: .asciz "warmstart: first POST, the local APIC's timer left running\n"
clean_text: .asciz "warmstart: POST again, the local APIC as a reset leaves it\n"
stale_text: .asciz "warmstart: POST again, the local APIC as the last boot left it: timer "
space:      .asciz " "
newline:    .asciz "\n"
