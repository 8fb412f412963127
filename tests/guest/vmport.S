/* The backdoor port from real mode with 32-bit IN: the version and the RAM size (as given with
   -m), EAX back without the magic, and the vmmouse's id read through its three commands. */
#include "guest.h"

#define VMPORT 0x5658
#define VMPORT_MAGIC 0x564d5868

/* IN from the backdoor with EAX = the magic, ECX = command and EBX = argument. */
.macro backdoor command, argument
    mov $VMPORT_MAGIC, %eax
    mov $\argument, %ebx
    mov $\command, %ecx
    mov $VMPORT, %dx
    inl %dx, %eax
.endm

/* Prints the text at label, then EAX and EBX as hex. */
.macro print_eax_ebx label
    push %ebx
    push %eax
    print16 \label
    pop %eax
    call hex32_16
    print16 ebx_text
    pop %eax
    call hex32_16
    print16 newline_text
.endm

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    backdoor 10, 0
    cmp $6, %eax
    jne fail
    print_eax_ebx version_text
    backdoor 20, 0
    print_eax_ebx ram_text

    mov $0x12345678, %eax  /* no magic: EAX comes back */
    mov $10, %ecx
    mov $VMPORT, %dx
    inl %dx, %eax
    cmp $0x12345678, %eax
    jne fail

    backdoor 40, 0
    cmp $0xffff0000, %eax  /* disabled, nothing queued */
    jne fail
    backdoor 41, 0x45414552
    backdoor 40, 0
    cmp $0x00000001, %eax
    jne fail
    backdoor 39, 1
    push %eax
    print16 id_text
    pop %eax
    call hex32_16
    print16 newline_text
    jmp power_off16

/* EAX as eight hex digits. */
hex32_16:
    mov $4, %cx
1:  rol $8, %eax
    call hex8_16
    loop 1b
    ret

fail:
    print16 fail_text
    panic16 __LINE__

    guest_runtime16

version_text:
    .asciz "vmport: version "
ram_text:
    .asciz "vmport: ram size "
ebx_text:
    .asciz " ebx "
id_text:
    .asciz "vmport: vmmouse id "
newline_text:
    .asciz "\n"
fail_text:
    .asciz "vmport: check failed\n"

    reset_vector start
