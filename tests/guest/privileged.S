/* The privileged instructions on the whole machine: CPUID's vendor, an MSR written and read back,
   SYSEXIT to ring 3 and SYSENTER back to ring 0, and an execution breakpoint in DR0 taken as
   #DB with DR6 naming DR0, passed once with RF and taken again. */
#include "guest.h"

#define VENDOR 0x7100      /* flat address of the vendor string */
#define DB_COUNT 0x7200    /* #DB handler runs */
#define DR6_SEEN 0x7204    /* DR6 as the handler found it */
#define DB_EIP 0x7208      /* the EIP the #DB frame returns to */
#define KERNEL_STACK 0x80000
#define USER_STACK 0x60000

    protected_mode_with_idt
    movl $0, DB_COUNT

    /* CPUID leaf 0: EBX, EDX, ECX spell the vendor. */
    xor %eax, %eax
    cpuid
    mov %ebx, VENDOR
    mov %edx, VENDOR + 4
    mov %ecx, VENDOR + 8
    movb $0, VENDOR + 12
    print32 vendor_text
    mov $VENDOR, %esi
    call puts32
    print32 newline32

    /* SYSENTER_ESP keeps the 32 bits written; SYSENTER_CS only 16. */
    mov $0x175, %ecx
    mov $0x12345678, %eax
    mov $0x9abcdef0, %edx
    wrmsr
    xor %eax, %eax
    xor %edx, %edx
    rdmsr
    cmp $0x12345678, %eax
    jne fail
    test %edx, %edx
    jnz fail
    mov $0x174, %ecx
    mov $0xabcd0008, %eax
    wrmsr
    rdmsr
    cmp $SEL_CODE32, %eax
    jne fail
    print32 msr_text

    /* SYSEXIT to ring 3 (CS 0x1b, SS 0x23, flat), which notes its selectors and comes back
       through SYSENTER (CS 0x08, SS 0x10, flat) at the linear address of kernel_entry. */
    mov $0x175, %ecx
    mov $KERNEL_STACK, %eax
    xor %edx, %edx
    wrmsr
    mov $0x176, %ecx
    mov $(kernel_entry + BIOS_BASE), %eax
    wrmsr
    mov $(user_code + BIOS_BASE), %edx
    mov $USER_STACK, %ecx
    sysexit
user_code:
    xor %ebx, %ebx
    mov %cs, %bx
    xor %ebp, %ebp
    mov %ss, %bp
    mov %esp, %edi
    sysenter
kernel_entry:
    /* SYSENTER's CS is flat: back to the code segment based at the image. */
    ljmp $SEL_CODE32, $1f
1:  cmp $KERNEL_STACK, %esp
    jne fail
    cmp $USER_STACK, %edi
    jne fail
    mov %cs, %ax
    cmp $SEL_CODE32, %ax
    jne fail
    print32 user_cs_text
    mov %ebx, %eax
    call hex32
    print32 user_ss_text
    mov %ebp, %eax
    call hex32
    print32 newline32

    /* DR0 at the linear address of bp_target, execution, locally enabled. */
    mov $(bp_target + BIOS_BASE), %eax
    mov %eax, %dr0
    mov $0x1, %eax
    mov %eax, %dr7
    /* Twice through it: the handler's RF lets the instruction run once, then it hits again. */
    mov $2, %ecx
2:  nop
bp_target:
    nop
    loop 2b
    xor %eax, %eax
    mov %eax, %dr7
    cmpl $2, DB_COUNT
    jne fail
    cmpl $bp_target, DB_EIP
    jne fail
    print_hex_line32 dr6_text, DR6_SEEN
    jmp power_off32

fail:
    fail32 fail_text, __LINE__

/* #DB: note DR6 and the return EIP, and return with RF set so that the instruction at the
   breakpoint runs instead of faulting again. */
debug_handler:
    push %eax
    incl DB_COUNT
    mov %dr6, %eax
    mov %eax, DR6_SEEN
    mov 4(%esp), %eax
    mov %eax, DB_EIP
    orl $0x10000, 12(%esp)
    pop %eax
    iret

    protected_mode_support

    idt_begin
    gate unexpected
    gate debug_handler
    .rept 0x1e
    gate unexpected
    .endr
    idt_finish

vendor_text:
    .asciz "privileged: cpuid vendor "
msr_text:
    .asciz "privileged: SYSENTER_ESP reads back 32 bits, SYSENTER_CS 16\n"
user_cs_text:
    .asciz "privileged: SYSEXIT ran ring 3 with CS="
user_ss_text:
    .asciz " SS="
dr6_text:
    .asciz "privileged: #DB at each pass over the DR0 address, RF between, DR6="
fail_text:
    .asciz "privileged: check failed\n"
unexpected_text:
    .asciz "privileged: unexpected interrupt\n"

    reset_vector start
