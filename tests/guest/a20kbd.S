/* The A20 gate through the keyboard controller's output port in real mode: written with 0xd1,
   read back with 0xd0, agreeing with port 0x92 both ways, and switched by commands 0xdd and
   0xdf. With A20 on, ffff:0510 is the byte at 1 MB + 0x500; with it off it wraps to 0:0500. */
#include "guest.h"
#include "kbd-ctl.h"

/* Reads the output port and fails unless it is value. */
.macro outport_is value
    kbc_cmd 0xd0
    kbc_expect \value
.endm

/* Reads port 0x92 and fails unless it is value. */
.macro port92_is value
    in $0x92, %al
    cmp $\value, %al
    jne fail
.endm

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    a20_probe_bytes
    outport_is 0x03  /* reset line high, A20 on from reset */
    cmpb $0x11, %fs:0x500
    jne fail
    print16 on_text

    kbc_cmd 0xd1
    kbc_data 0xdd  /* A20 off, reset line kept high */
    outport_is 0x01
    port92_is 0x00
    cmpb $0x11, %es:0x510  /* 1 MB + 0x500 is now 0x500 */
    jne fail
    print16 off_text

    mov $0x02, %al
    out %al, $0x92
    outport_is 0x03
    cmpb $0x22, %es:0x510  /* the byte at 1 MB is back */
    jne fail
    print16 port92_text

    kbc_cmd 0xdd
    port92_is 0x00
    cmpb $0x11, %es:0x510
    jne fail
    kbc_cmd 0xdf
    port92_is 0x02
    outport_is 0x03
    cmpb $0x22, %es:0x510
    jne fail
    print16 commands_text
    jmp power_off16

fail:
    print16 fail_text
    panic16 __LINE__

    guest_runtime16
    kbc_runtime16

on_text:
    .asciz "a20kbd: output port 03, 1 MB and 0 are apart\n"
off_text:
    .asciz "a20kbd: 0xd1 with dd: output port 01, port 0x92 00, 1 MB wraps to 0\n"
port92_text:
    .asciz "a20kbd: on through port 0x92, output port 03\n"
commands_text:
    .asciz "a20kbd: 0xdd and 0xdf switch it as well\n"
fail_text:
    .asciz "a20kbd: check failed\n"

    reset_vector start
