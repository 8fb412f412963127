/* The A20 gate through port 0x92 in real mode: with A20 on, ffff:0510 is the byte at 1 MB +
   0x500; with it off the address wraps to 0:0500. Port 0x92 reads bit 1 back. */
#include "guest.h"

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    a20_probe_bytes
    in $0x92, %al
    cmp $0x02, %al  /* on from reset */
    jne fail
    cmpb $0x11, %fs:0x500  /* two different bytes */
    jne fail
    print16 on_text

    mov $0x01, %al  /* A20 off; the fast-reset bit does nothing */
    out %al, $0x92
    in $0x92, %al
    test %al, %al
    jnz fail
    cmpb $0x11, %es:0x510  /* 1 MB + 0x500 is now 0x500 */
    jne fail
    movb $0x33, %es:0x510
    cmpb $0x33, %fs:0x500
    jne fail
    print16 off_text

    mov $0x02, %al
    out %al, $0x92
    cmpb $0x22, %es:0x510  /* the byte at 1 MB is back */
    jne fail
    print16 back_text
    jmp power_off16

fail:
    print16 fail_text
    panic16 __LINE__

    guest_runtime16

on_text:
    .asciz "a20: on, 1 MB and 0 are apart\n"
off_text:
    .asciz "a20: off through port 0x92, 1 MB wraps to 0\n"
back_text:
    .asciz "a20: on again\n"
fail_text:
    .asciz "a20: check failed\n"

    reset_vector start
