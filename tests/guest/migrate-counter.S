/* A guest for live migration: counts for ever, printing each count on COM1 as "c <8 hex
   digits>\n", and between counts fills a 64 KB region with the count (the pages it dirties on
   every pass) and waits about a millisecond on PIT channel 2. Built with WRITE_DISK it also
   writes one sector of the primary master per count, at sector (count * 37) mod 16384 (the
   first 8 MB), every word of it the count, so a disk migration sees writes all through its bulk
   phase. The count lives in RAM, so a migrated machine continues where the source stopped.
   At the start 8 MB from PATTERN get a pattern no page of which is one repeated byte, so that
   a migration has that much to send in full. Built with SPREAD_DIRTY the pattern is 32 MB and
   one page of it is rewritten per count, the next each time (about 4 MB a second all over it),
   as a working guest dirties its memory. */
#include "guest.h"
#include "ide.h"

#define COUNTER 0x200000
#define DIRTY 0x300000
#define DIRTY_BYTES 0x10000
#define SECTOR_BUF 0x280000
#define PATTERN 0x400000
#ifdef SPREAD_DIRTY
#define PATTERN_BYTES 0x2000000
#else
#define PATTERN_BYTES 0x800000
#endif

    protected_mode_start
    movl $0, V_BMBASE
    movl $0, COUNTER
    use_drive 0x1f0, 0x3f6, 0, 0xe0, 'm'
    mov $PATTERN, %edi
    mov $(PATTERN_BYTES / 4), %ecx
    mov $0x12345678, %eax
1:  stosl
    add $0x9e3779b9, %eax
    loop 1b
    print32 ready_text

count_loop:
    incl COUNTER
    print32 count_text
    mov COUNTER, %eax
    call hex32
    print32 newline_text

    mov COUNTER, %eax
    mov $DIRTY, %edi
    mov $(DIRTY_BYTES / 4), %ecx
    rep stosl

#ifdef SPREAD_DIRTY
    mov COUNTER, %eax
    mov %eax, %edi
    shl $12, %edi
    and $(PATTERN_BYTES - 1), %edi
    add $PATTERN, %edi
    mov $(4096 / 4), %ecx
1:  stosl
    add $0x9e3779b9, %eax
    loop 1b
#endif

#ifdef WRITE_DISK
    mov COUNTER, %eax
    mov $SECTOR_BUF, %edi
    mov $128, %ecx
    rep stosl
    mov COUNTER, %eax
    imul $37, %eax
    and $16383, %eax
    mov $1, %ecx
    mov $1, %ebp
    call set_lba28
    ata 0x30
    mov $SECTOR_BUF, %esi
    call pio_out
#endif

    /* About 1 ms: channel 2 in mode 0 with the gate on, until its output rises. */
    mov $0x01, %al
    out %al, $0x61
    mov $0xb0, %al
    out %al, $0x43
    mov $(1193 & 0xff), %al
    out %al, $0x42
    mov $(1193 >> 8), %al
    out %al, $0x42
1:  in $0x61, %al
    test $0x20, %al
    jz 1b
    jmp count_loop

    guest_runtime32
    ide_runtime32
    guest_gdt

ready_text:
    .asciz "counter: start\n"
count_text:
    .asciz "c "
newline_text:
    .asciz "\n"
fail_text:
    .asciz "counter: the disk refused a write\n"

    reset_vector start
