/* A beep on the PC speaker: channel 2 as a square wave (mode 3) with count TONE_COUNT, gate and
   data on through port 0x61 for half a second of virtual time (ten 50 ms runs of channel 0 in
   mode 0, its output read back through the read-back command), then off, then power-off. */
#include "guest.h"

#ifndef TONE_COUNT
#define TONE_COUNT 1193
#endif
#define RUN_COUNT 59659  /* 50 ms at 1193182 Hz */

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    mov $0xb6, %al  /* channel 2, low then high byte, mode 3 */
    out %al, $0x43
    mov $(TONE_COUNT & 0xff), %al
    out %al, $0x42
    mov $(TONE_COUNT >> 8), %al
    out %al, $0x42
    mov $0x03, %al  /* gate and speaker data on */
    out %al, $0x61
    print16 on_text

    mov $10, %cx
run:
    mov $0x30, %al  /* channel 0, low then high byte, mode 0 */
    out %al, $0x43
    mov $(RUN_COUNT & 0xff), %al
    out %al, $0x40
    mov $(RUN_COUNT >> 8), %al
    out %al, $0x40
1:  mov $0xe2, %al  /* read-back: channel 0's status only */
    out %al, $0x43
    in $0x40, %al
    test $0x80, %al  /* output high: the count ran out */
    jz 1b
    loop run

    xor %al, %al
    out %al, $0x61
    print16 off_text
    jmp power_off16

    guest_runtime16

on_text:
    .asciz "pcspk: on\n"
off_text:
    .asciz "pcspk: off\n"

    reset_vector start
