/* A boot sector that writes through INT 13h: it reads sectors 1-40 with the extensions (42h),
   inverts every byte, writes them to sectors 100-139 in one extended write (43h) and writes
   sector 1's inverted copy again to cylinder 0, head 1, sector 1 with the CHS call (03h). Then
   it prints "diskwrite: done" on COM1 (or "diskwrite: failed" and the status) and powers off;
   diskwrite.py checks the image. Forty sectors are two whole data phases of the drive's block
   mode and part of a third. With the image's byte wait_for_byte set, it waits for a byte on
   COM1 before powering off after the writes, so that the host can act on the running machine. */
#include "bootsector.h"

    boot_sector_start

    mov $packet, %si
    mov $0x42, %ah
    int $0x13
    jc fail

    push %ds
    push $0x1000
    pop %ds
    xor %si, %si
    mov $40 * 512 / 4, %cx
1:  notl (%si)
    add $4, %si
    loop 1b
    pop %ds

    mov $packet, %si
    movl $100, 8(%si)
    mov $0x4300, %ax
    mov drive, %dl
    int $0x13
    jc fail

    mov $0x0301, %ax            /* one sector */
    mov $0x0001, %cx            /* cylinder 0, sector 1 */
    mov $0x01, %dh              /* head 1 */
    mov drive, %dl
    push $0x1000
    pop %es
    xor %bx, %bx
    int $0x13
    jc fail

    mov $done_text, %si
    call puts
    cmpb $0, wait_for_byte
    je off
    mov $0x3fd, %dx
1:  inb %dx, %al
    test $0x01, %al
    jz 1b
    mov $0x3f8, %dx
    inb %dx, %al
    jmp off

    fail_and_off

    serial_output

done_text:    .asciz "diskwrite: done\r\n"
fail_text:    .asciz "diskwrite: failed "
packet:       .byte 16, 0
              .word 40, 0, 0x1000
              .long 1, 0
drive:        .byte 0

    .org 509
wait_for_byte: .byte 0
    .byte 0x55, 0xaa
