/* Input status 1 retrace bits. PRECISE 0 (dumb method): bits 0 and 3 flip at every read.
   PRECISE 1: with 640x480 CRTC timings (800 x 525 dots at 25.175 MHz) the time from one start
   of vertical retrace to the next, measured with PIT channel 0, is about 16.7 ms. A host that
   stalls the guest between an edge and its PIT read, or past a whole retrace, spoils that
   frame's measure, so one frame of up to sixty (a second) within 15.5-17.8 ms is enough. */
#include "guest.h"
#include "vga-guest.h"

#define PIT_HZ 1193182
#define MIN_COUNTS (PIT_HZ * 155 / 10000)
#define MAX_COUNTS (PIT_HZ * 178 / 10000)
#define FRAMES 60

    display_program_start
    vga_table32 timing_regs
    mov $0x3da, %dx
#if PRECISE
    /* PIT channel 0, mode 2, full 65536-count period (55 ms). */
    mov $0x34, %al
    out %al, $0x43
    xor %al, %al
    out %al, $0x40
    out %al, $0x40
    mov $FRAMES, %ecx
    call vertical_start
    call pit_read
    mov %eax, %ebp
1:  call vertical_start
    call pit_read
    mov %ebp, %edi
    sub %eax, %edi              /* the counter counts down */
    and $0xffff, %edi
    mov %eax, %ebp
    cmp $MIN_COUNTS, %edi
    jb 2f
    cmp $MAX_COUNTS, %edi
    jbe 4f
2:  loop 1b
    print_hex_line32 out_of_range_text, %edi
    fail32 failed_text, 1
4:  print32 precise_text
#else
    mov $8, %ecx
    in %dx, %al
    mov %al, %bl
1:  in %dx, %al
    mov %al, %bh
    xor %bl, %bh
    and $0x09, %bh
    cmp $0x09, %bh
    je 2f
    fail32 dumb_failed_text, 2
2:  mov %al, %bl
    loop 1b
    print32 dumb_text
#endif
    display_program_end done_text

#if PRECISE
/* Waits for the next rising edge of bit 3 (dx = 0x3da). */
vertical_start:
1:  in %dx, %al
    test $0x08, %al
    jnz 1b
1:  in %dx, %al
    test $0x08, %al
    jz 1b
    ret
/* The latched PIT channel 0 count in eax. */
pit_read:
    push %edx
    xor %eax, %eax
    out %al, $0x43
    in $0x40, %al
    mov %al, %ah
    in $0x40, %al
    xchg %al, %ah
    pop %edx
    ret
#endif

timing_regs:
    port_byte 0x3c2, 0xe3
    reg 0x3d4, 0x11, 0x00
    reg 0x3d4, 0x00, 0x5f
    reg 0x3d4, 0x04, 0x54
    reg 0x3d4, 0x05, 0x80
    reg 0x3d4, 0x06, 0x0b
    reg 0x3d4, 0x07, 0x3e
    reg 0x3d4, 0x10, 0xea
    reg 0x3d4, 0x11, 0x0c
    .word 0

precise_text:
    .asciz "retrace: a 640x480 frame lasts about 16.7 ms\n"
out_of_range_text:
    .asciz "retrace: last frame in PIT counts: "
failed_text:
    .asciz "retrace: check failed\n"
dumb_text:
    .asciz "retrace: bits 0 and 3 alternate\n"
dumb_failed_text:
    .asciz "retrace: check failed, bits did not alternate\n"
done_text:
    .asciz "retrace: done\n"
