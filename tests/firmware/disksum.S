/* A boot sector that reads its whole disk through INT 13h twice, with CHS (02h, in the geometry
   from 08h) and with the extensions (42h, up to the size from 48h), and prints a checksum of each
   pass on COM1: h = rol(h, 5) + dword over every dword in disk order, so misplaced, repeated or
   missing sectors change it, with the sector count (for the extended pass: the LBA it ended at).
   Then the board's power-off port. */
#include "bootsector.h"

    boot_sector_start
    testb $1, skip_chs
    jnz 13f

    /* CHS: one track at a time into 1000:0000. */
    mov $0x08, %ah
    xor %di, %di
    int $0x13
    jc fail
    mov %cl, %al
    and $0x3f, %al
    mov %al, spt
    mov %dh, maxhead
    mov %cl, %ah
    shr $6, %ah
    mov %ch, %al
    mov %ax, maxcyl
    xor %edi, %edi
    xor %ebp, %ebp
    xor %bx, %bx                /* cylinder */
1:  xor %dh, %dh                /* head */
2:  push %bx
    mov %bl, %ch
    mov %bh, %cl
    shl $6, %cl
    or $1, %cl
    mov drive, %dl
    mov spt, %al
    mov $0x02, %ah
    push $0x1000
    pop %es
    xor %bx, %bx
    int $0x13
    pop %bx
    jc fail
    movzbw spt, %cx
    call sum
    cmp maxhead, %dh
    je 3f
    inc %dh
    jmp 2b
3:  cmp maxcyl, %bx
    je 4f
    inc %bx
    jmp 1b
4:  mov $chs_text, %si
    call report
13:

    /* The extensions: the sector count from 48h, then 64 sectors per packet. */
    mov $0x41, %ah
    mov $0x55aa, %bx
    mov drive, %dl
    int $0x13
    jc fail
    mov $0x48, %ah
    mov $params, %si
    movw $0x1a, (%si)
    int $0x13                   /* DL is kept by the extended calls */
    jc fail
    xor %edi, %edi
    mov lba_start, %ebp
5:  mov params + 16, %eax
    sub %ebp, %eax
    jz 6f
    mov $64, %ecx
    cmp %ecx, %eax
    jae 7f
    mov %eax, %ecx
7:  mov $packet, %si
    mov %cx, 2(%si)
    mov %ebp, 8(%si)
    mov $0x42, %ah
    int $0x13
    jc fail
    call sum
    jmp 5b
6:  mov $lba_text, %si
    call report
    jmp off

    fail_and_off

/* Adds CX sectors at 1000:0000 to the checksum in EDI and to the sector count in EBP. */
sum:
    push %ds
    push %si
    movzwl %cx, %ecx
    add %ecx, %ebp
    shl $7, %cx
    push $0x1000
    pop %ds
    xor %si, %si
9:  lodsl
    rol $5, %edi
    add %eax, %edi
    loop 9b
    pop %si
    pop %ds
    ret

/* Prints the text at SI, then the checksum and the sector count. */
report:
    push %si
    mov $name_text, %si
    call puts
    pop %si
    call puts
    mov %edi, %eax
    call hex32
    mov $' ', %al
    call putc
    mov %ebp, %eax
    call hex32
    mov $newline, %si
    jmp puts

    serial_output

name_text:    .asciz "disksum: "
chs_text:     .asciz "chs "
lba_text:     .asciz "lba "
fail_text:    .asciz "disksum: failed "
packet:       .byte 16, 0
              .word 0, 0, 0x1000
              .long 0, 0
/* Set by the test in the image: where the extended pass starts, and bit 0 to skip the CHS pass
   (for disks too large to read whole), in the place of the disk signature; the partition table
   may follow. */
    .org 0x1b8
lba_start:    .long 0
skip_chs:     .byte 0
    .org 510
    .byte 0x55, 0xaa
params = 0x600
drive = 0x5f0
spt = 0x5f1
maxhead = 0x5f2
maxcyl = 0x5f4
