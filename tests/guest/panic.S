/* The firmware's panic port: a 16-bit write of the line number to port 0x400 ends the machine
   with status 1 and the panic message. */
#include "guest.h"

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    print16 before
    /* Byte writes to the debug ports are ignored. */
    mov $0x402, %dx
    mov $'x', %al
    out %al, %dx
    mov $0x500, %dx
    out %al, %dx
    panic16 4321

    guest_runtime16

before:
    .asciz "panic: reporting line 4321\n"

    reset_vector start
