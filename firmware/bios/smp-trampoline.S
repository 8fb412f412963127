/* Code the application processors run at POST: the start-up page each one enters from the
   start-up IPI (copied below 1 MB), and the parking loop in the BIOS image they stay in until the
   operating system sends them INIT and start-up IPIs of its own. */
#include "smp-trampoline.h"

    .code16
    .section .text, "ax"

    .globl smp_trampoline_start, smp_trampoline_end, smp_ap_park

/* Entered at vector:0000 in real mode with CS the page's segment. Each processor takes the next
   index, records its initial APIC ID there, and jumps to the parking loop. */
smp_trampoline_start:
    cli
    mov %cs, %ax
    mov %ax, %ds
    mov $1, %eax
    cpuid
    shr $24, %ebx
    mov $1, %ax
    lock xadd %ax, SMP_TRAMPOLINE_COUNT
    mov %ax, %si
    mov %bl, SMP_TRAMPOLINE_IDS(%si)
    ljmpw *SMP_TRAMPOLINE_PARK
    .org SMP_TRAMPOLINE_COUNT
    .word 0
    .org SMP_TRAMPOLINE_PARK
    .word 0, 0
    .org SMP_TRAMPOLINE_IDS
    .fill SMP_TRAMPOLINE_MAX_IDS, 1, 0
smp_trampoline_end:

/* Interrupts stay off, so only INIT (or NMI, SMI) moves a parked processor on. */
smp_ap_park:
    cli
1:  hlt
    jmp 1b

    .code32
