/* The system control port 0x61 over PIT channel 2, as firmware and kernels use it to time
   delays: the refresh bit toggles on every read; with the gate on, channel 2 in mode 0 holds its
   output low until the count runs out, then bit 5 reads 1. */
#include "guest.h"

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    in $0x61, %al
    mov %al, %bl
    in $0x61, %al
    xor %bl, %al
    cmp $0x10, %al  /* only the refresh bit differs */
    jne fail
    print16 refresh_text

    mov $0x01, %al  /* gate on, speaker data off */
    out %al, $0x61
    mov $0xb0, %al  /* channel 2, low then high byte, mode 0 */
    out %al, $0x43
    mov $(1193 & 0xff), %al
    out %al, $0x42
    mov $(1193 >> 8), %al
    out %al, $0x42
    in $0x61, %al
    test $0x20, %al  /* counting: output low */
    jnz fail
    and $0x03, %al
    cmp $0x01, %al  /* gate read back, data off */
    jne fail
    xor %ecx, %ecx
1:  in $0x61, %al
    test $0x20, %al
    jnz 2f
    inc %ecx
    cmp $0x10000000, %ecx
    jb 1b
    jmp fail
2:  print16 count_text

    xor %al, %al  /* gate off */
    out %al, $0x61
    in $0x61, %al
    test $0x03, %al
    jnz fail
    print16 gate_text
    jmp power_off16

fail:
    print16 fail_text
    panic16 __LINE__

    guest_runtime16

refresh_text:
    .asciz "speaker: the refresh bit toggles\n"
count_text:
    .asciz "speaker: channel 2 output went high when its count ran out\n"
gate_text:
    .asciz "speaker: gate off\n"
fail_text:
    .asciz "speaker: check failed\n"

    reset_vector start
