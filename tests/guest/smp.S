/* Two CPUs: the second waits, halted, for a start-up IPI. The first copies a real-mode trampoline
   to 0x8000 and sends INIT and then a start-up IPI with vector 8 to all but itself; the second
   CPU starts at 0800:0000 and sets a flag, which the first waits for. */
#include "guest.h"

#define APIC 0xfee00000
#define APIC_ICR_LOW 0x300
#define APIC_ICR_HIGH 0x310
#define APIC_SVR 0xf0
#define TRAMPOLINE 0x8000
#define AP_FLAG 0x7100

    protected_mode_with_idt
    movb $0, AP_FLAG
    print32 bsp_text
    mov APIC + 0x20, %eax
    call hex32
    print32 newline32

    /* The trampoline to where vector 8 starts it. */
    mov $(trampoline + BIOS_BASE), %esi
    mov $TRAMPOLINE, %edi
    mov $(trampoline_end - trampoline), %ecx
    rep movsb

    movl $0x1ff, APIC + APIC_SVR
    movl $0, APIC + APIC_ICR_HIGH
    movl $0xc4500, APIC + APIC_ICR_LOW  /* INIT, all excluding self */
    movl $0xc4608, APIC + APIC_ICR_LOW  /* start-up, vector 8 */
1:  cmpb $1, AP_FLAG
    jne 1b
    print32 ap_text
    jmp power_off32

    protected_mode_support

    idt_begin
    .rept 0x100
    gate unexpected
    .endr
    idt_finish

/* Runs on the second CPU in real mode at 0800:0000, copied there by the first. */
    .code16
trampoline:
    xor %ax, %ax
    mov %ax, %ds
    movb $1, AP_FLAG
1:  hlt
    jmp 1b
trampoline_end:

bsp_text:
    .asciz "smp: bootstrap CPU has APIC id "
ap_text:
    .asciz "smp: the second CPU ran from the start-up IPI\n"
unexpected_text:
    .asciz "smp: unexpected interrupt\n"

    reset_vector start
