/* Input status 1 retrace bits. PRECISE 0 (dumb method): bits 0 and 3 flip at every read.
   PRECISE 1: with 640x480 CRTC timings (800 x 525 dots at 25.175 MHz) the time from one start
   of vertical retrace to the next, measured with the PM timer, is about 16.68 ms. The host may
   stop orva between any two reads, so each start is bracketed by PM-timer reads: the one before
   the last poll that saw bit 3 low and the one after the poll that saw it high. Between two
   starts a whole number of frames must lie within the shortest and the longest interval the
   brackets allow (a stop only widens them; a late poll may miss a retrace, which makes the
   interval two frames or more), and at least one interval must be a single frame. */
#include "guest.h"
#include "pci-cfg.h"
#include "vga-guest.h"

#define PM_BASE 0xb000
#define FRAME_TICKS 59718  /* 16.683 ms at 3579545 Hz */
#define SLACK 60           /* 0.1 % of a frame */
#define FRAMES 60
#define SINGLES 0x7000     /* intervals of one frame */

    display_program_start
    vga_table32 timing_regs
    mov $0x3da, %dx
#if PRECISE
    pm_io_enable PM_BASE
    mov $0x3da, %dx
    movl $0, SINGLES
    mov $FRAMES, %ecx
    call vertical_start
    mov %edi, %ebx
    mov %eax, %ebp
1:  call vertical_start
    /* The longest interval runs from the read before the last start to the read after this
       one, the shortest from the read after the last start to the read before this one. */
    neg %ebx
    add %eax, %ebx
    and $0xffffff, %ebx
    neg %ebp
    add %edi, %ebp
    and $0xffffff, %ebp
    call frames_fit
    jc 2f
    cmp $1, %esi
    jne 3f
    incl SINGLES
3:  mov %edi, %ebx
    mov %eax, %ebp
    loop 1b
    cmpl $0, SINGLES
    jne 4f
    fail32 no_single_text, 2
2:  print_hex_line32 shortest_text, %ebp
    print_hex_line32 longest_text, %ebx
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
    .code32  /* the runtime above leaves the assembler in 16-bit mode */
/* Waits for the next rising edge of bit 3 (dx = 0x3da): edi is the PM timer read before the
   last poll that saw the bit low, eax the PM timer read after the poll that saw it high. */
vertical_start:
1:  call pm_read
    mov %eax, %edi
    in %dx, %al
    test $0x08, %al
    jnz 1b
2:  call pm_read
    mov %eax, %esi
    in %dx, %al
    test $0x08, %al
    jnz 3f
    mov %esi, %edi
    jmp 2b
3:  call pm_read
    ret
/* The PM timer's 24-bit count in eax. */
pm_read:
    push %edx
    mov $PM_BASE + 8, %dx
    in %dx, %eax
    and $0xffffff, %eax
    pop %edx
    ret
/* Carry clear when a whole number of frames, esi of them, fits the shortest interval (ebp) and
   the longest (ebx), with the slack for each frame: the fewest frames that at their longest reach
   the shortest interval must at their shortest not pass the longest. Keeps eax. */
frames_fit:
    push %eax
    push %edx
    push %ecx
    mov %ebp, %eax
    add $(FRAME_TICKS + SLACK - 1), %eax
    xor %edx, %edx
    mov $(FRAME_TICKS + SLACK), %ecx
    div %ecx
    test %eax, %eax
    jnz 1f
    inc %eax
1:  mov %eax, %esi
    mov $(FRAME_TICKS - SLACK), %ecx
    mul %ecx
    cmp %eax, %ebx
    pop %ecx
    pop %edx
    pop %eax
    ret
    pci_config_routines32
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
    .asciz "retrace: a 640x480 frame lasts about 16.68 ms\n"
shortest_text:
    .asciz "retrace: PM timer ticks between two starts, at least: "
longest_text:
    .asciz "retrace: at most: "
no_single_text:
    .asciz "retrace: no interval of one frame: check failed\n"
failed_text:
    .asciz "retrace: check failed\n"
dumb_text:
    .asciz "retrace: bits 0 and 3 alternate\n"
dumb_failed_text:
    .asciz "retrace: check failed, bits did not alternate\n"
done_text:
    .asciz "retrace: done\n"
