/* Prints one line on each of the three parallel ports through the printer handshake: the data
   byte, a rising then falling strobe, and the status reads that step from busy through the
   acknowledge pulse to ready again (0x59, 0x19, 0xd9). A port that is not there reads 0xff and
   takes the bytes without a handshake. */
#include "guest.h"

/* Prints the text at label on the port at base. */
.macro print_parallel base, label
    mov $\base, %dx
    mov $\label, %si
    call parallel_puts
.endm

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    mov $0x37a, %dx
    in %dx, %al
    cmp $0xcc, %al  /* select and not initialising, the two top bits set */
    jne fail
    dec %dx
    in %dx, %al
    cmp $0xd9, %al  /* ready, selected, no error */
    jne fail
    print_parallel 0x378, lpt1_text
    print_parallel 0x278, lpt2_text
    print_parallel 0x3bc, lpt3_text
    print16 done_text
    jmp power_off16

/* Each byte of ds:si to the port at dx. */
parallel_puts:
    lodsb
    test %al, %al
    jz 2f
    out %al, %dx
    add $2, %dx
    mov $0x0d, %al  /* strobe */
    out %al, %dx
    mov $0x0c, %al
    out %al, %dx
    dec %dx
    in %dx, %al
    cmp $0xff, %al
    je 1f
    cmp $0x59, %al
    jne fail
    in %dx, %al
    cmp $0x19, %al
    jne fail
    in %dx, %al
    cmp $0xd9, %al
    jne fail
1:  dec %dx
    jmp parallel_puts
2:  ret

fail:
    print16 fail_text
    panic16 __LINE__

    guest_runtime16

lpt1_text:
    .asciz "parallel: the first port at 0x378 prints this line\n"
lpt2_text:
    .asciz "parallel: the second port at 0x278\n"
lpt3_text:
    .asciz "parallel: the third port at 0x3bc\n"
done_text:
    .asciz "parallel: every line sent\n"
fail_text:
    .asciz "parallel: check failed\n"

    reset_vector start
