/* IDE helpers of the guest programs (32-bit, interrupts off, polling): task-file access on the
   channel named by the variables below, PIO data blocks, the PIIX IDE function's set-up, bus-master
   runs, and the "sum" lines the host checks against the image files.
   A sum line is "sum <tag> <first sector> <sectors> <hash>": the hash of the bytes the guest
   read from or wrote to those sectors, hash = rol(hash, 5) ^ dword over every dword in order.
   The program defines fail_text (the message of a failed check). */
#define V_CMD 0x7000    /* command block base of the channel */
#define V_CTL 0x7004    /* its control port */
#define V_BM 0x7008     /* its bus-master block, 0 without one */
#define V_HASH 0x700c
#define V_SEL 0x7010    /* select byte of the drive (0xe0 master, 0xf0 slave, LBA) */
#define V_TAG 0x7014    /* tag letter of its sum lines */
#define V_HEADS 0x7018  /* geometry from IDENTIFY */
#define V_SECS 0x701c
#define V_TOTAL 0x7020
#define V_BMBASE 0x7024 /* BAR 4 of the IDE function, 0 on a machine without one */
#define PRD 0x8000      /* PRD table */
#define BM_IOBASE 0xc000

/* Selects channel base/ctl with bus-master offset bmoff, drive select byte sel, tag char. */
.macro use_drive base, ctl, bmoff, sel, tag
    movl $\base, V_CMD
    movl $\ctl, V_CTL
    movl V_BMBASE, %eax
    test %eax, %eax
    jz 88f
    add $\bmoff, %eax
88: mov %eax, V_BM
    movl $\sel, V_SEL
    movl $\tag, V_TAG
.endm

/* Writes value to task-file register reg of the channel. */
.macro tf reg, value
    push %eax
    push %ebx
    mov $\reg, %bl
    mov \value, %al
    call tf_out
    pop %ebx
    pop %eax
.endm

/* Fails unless the selected drive's status register (read with the interrupt acknowledge)
   is value. */
.macro expect_status value
    call wait_ready
    cmp $\value, %al
    jne ide_fail
.endm

/* Issues ATA command code on the selected drive; keeps every register. */
.macro ata code
    push %eax
    mov $\code, %al
    call issue
    pop %eax
.endm

/* A PRD entry at address: base, byte count (0 = 64 KB), last flag. */
.macro prd_entry at, base, count, last
    movl $\base, \at
    movl $((\count & 0xffff) | (\last << 31)), \at + 4
.endm

/* The body of pio_in and pio_out: blocks of ebp sectors moved by insn over pointer reg. */
.macro pio_blocks insn, reg
    push %eax
    push %ecx
    push %edx
    push \reg
1:  call wait_drq
    mov %ebp, %eax
    cmp %eax, %ecx
    jae 2f
    mov %ecx, %eax
2:  sub %eax, %ecx
    push %ecx
    mov %eax, %ecx
    shl $8, %ecx
    mov V_CMD, %edx
    rep \insn
    pop %ecx
    test %ecx, %ecx
    jnz 1b
    call wait_ready
    cmp $0x50, %al
    jne ide_fail
    pop \reg
    pop %edx
    pop %ecx
    pop %eax
    ret
.endm

.macro ide_runtime32
    .code32
ide_fail:
    fail32 fail_text, 1
/* bl = register, al = value; keeps every other register. */
tf_out:
    push %edx
    push %ebx
    movzbl %bl, %ebx
    mov V_CMD, %edx
    add %ebx, %edx
    out %al, %dx
    pop %ebx
    pop %edx
    ret
/* bl = register; al = its value. */
tf_in:
    push %edx
    push %ebx
    movzbl %bl, %ebx
    mov V_CMD, %edx
    add %ebx, %edx
    in %dx, %al
    pop %ebx
    pop %edx
    ret
/* Waits for BUSY to clear; al = status. */
wait_ready:
    push %ecx
    push %ebx
    mov $50000000, %ecx
1:  mov $7, %bl
    call tf_in
    test $0x80, %al
    jz 2f
    loop 1b
    jmp ide_fail
2:  pop %ebx
    pop %ecx
    ret
/* Waits for a data block: fails on ERR or when DRQ does not come. */
wait_drq:
    call wait_ready
    test $0x01, %al
    jnz ide_fail
    test $0x08, %al
    jz ide_fail
    ret
/* The selected drive refused its command: status 0x41, error ABRT. */
expect_abort:
    push %ebx
    call wait_ready
    cmp $0x41, %al
    jne ide_fail
    mov $1, %bl
    call tf_in
    cmp $0x04, %al
    jne ide_fail
    pop %ebx
    ret
/* Drive select, count (cl) and sector (eax) for a 28-bit LBA command. */
set_lba28:
    push %eax
    push %ebx
    push %eax
    shr $24, %eax
    and $0x0f, %al
    or V_SEL, %al
    mov $6, %bl
    call tf_out
    mov %cl, %al
    mov $2, %bl
    call tf_out
    pop %eax
    call put_sector_low
    pop %ebx
    pop %eax
    ret
/* Bytes 0-2 of eax into the sector, cylinder low and cylinder high registers. */
put_sector_low:
    push %eax
    mov $3, %bl
    call tf_out
    shr $8, %eax
    mov $4, %bl
    call tf_out
    shr $8, %eax
    mov $5, %bl
    call tf_out
    pop %eax
    ret
/* The same for 48-bit commands: high bytes first (count cx, sector eax below 2^32). */
set_lba48:
    push %eax
    push %ebx
    mov V_SEL, %al
    mov $6, %bl
    call tf_out
    mov %ch, %al
    mov $2, %bl
    call tf_out
    mov 4(%esp), %eax
    shr $24, %eax
    mov $3, %bl
    call tf_out
    xor %al, %al
    mov $4, %bl
    call tf_out
    mov $5, %bl
    call tf_out
    mov %cl, %al
    mov $2, %bl
    call tf_out
    mov 4(%esp), %eax
    call put_sector_low
    pop %ebx
    pop %eax
    ret
/* al = command. */
issue:
    push %ebx
    mov $7, %bl
    call tf_out
    pop %ebx
    ret
/* PIO data in: ecx sectors to edi, in blocks of ebp sectors; the command must end with status
   0x50. pio_out is the same from esi. */
pio_in:
    pio_blocks insw, %edi
pio_out:
    pio_blocks outsw, %esi
/* Adds ecx bytes (a multiple of 4) at esi to the running hash. */
hash_bytes:
    push %eax
    push %ecx
    push %edx
    push %esi
    mov V_HASH, %edx
    shr $2, %ecx
    jz 2f
1:  lodsl
    rol $5, %edx
    xor %eax, %edx
    loop 1b
2:  mov %edx, V_HASH
    pop %esi
    pop %edx
    pop %ecx
    pop %eax
    ret
/* The sum line of eax (first sector) and ecx (sectors); the hash starts again afterwards. */
print_sum:
    push %eax
    push %esi
    mov $(sum_text + BIOS_BASE), %esi
    call puts32
    push %eax
    mov V_TAG, %al
    call putc32
    mov $' ', %al
    call putc32
    pop %eax
    call hex32
    mov $' ', %al
    call putc32
    mov %ecx, %eax
    call hex32
    mov $' ', %al
    call putc32
    mov V_HASH, %eax
    call hex32
    mov $'\n', %al
    call putc32
    movl $0, V_HASH
    pop %esi
    pop %eax
    ret
/* Hashes ecx sectors at esi and prints their sum line with first sector eax. */
sum_sectors:
    push %ecx
    shl $9, %ecx
    call hash_bytes
    pop %ecx
    jmp print_sum
/* Fills ecx sectors at edi with a pattern made from the first sector number eax. */
fill_pattern:
    push %eax
    push %ebx
    push %ecx
    push %edx
    push %edi
1:  imul $0x01000193, %eax, %edx
    mov $128, %ebx
2:  mov %edx, (%edi)
    add $4, %edi
    add $0x9e3779b9, %edx
    dec %ebx
    jnz 2b
    inc %eax
    loop 1b
    pop %edi
    pop %edx
    pop %ecx
    pop %ebx
    pop %eax
    ret
/* Prints ecx characters of an IDENTIFY text field at esi (bytes swapped in each word). */
print_swapped:
    push %eax
    push %ebx
    push %edx
    xor %ebx, %ebx
1:  mov %ebx, %edx
    xor $1, %edx
    mov (%esi,%edx), %al
    call putc32
    inc %ebx
    cmp %ecx, %ebx
    jb 1b
    pop %edx
    pop %ebx
    pop %eax
    ret
/* Finds the PIIX3 IDE function, puts its bus-master block at BM_IOBASE and enables I/O and bus
   mastering; V_BMBASE = BM_IOBASE, or 0 when the machine has no such function. */
pci_setup_ide:
    movl $0, V_BMBASE
    mov $0x80000000, %ebx
1:  mov %ebx, %eax
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfc, %dx
    in %dx, %eax
    cmp $0x70108086, %eax
    je 2f
    add $0x100, %ebx
    cmp $0x80010000, %ebx
    jb 1b
    ret
2:  lea 0x20(%ebx), %eax
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfc, %dx
    mov $BM_IOBASE, %eax
    out %eax, %dx
    lea 0x04(%ebx), %eax
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfc, %dx
    mov $0x0005, %ax
    out %ax, %dx
    movl $BM_IOBASE, V_BMBASE
    ret
/* Bus-master block register at offset (dx = V_BM + offset). */
bm_port:
    mov V_BM, %edx
    add %ecx, %edx
    ret
/* Starts the bus-master channel (al = direction bit 0x08 for a read) over the table at PRD
   after the DMA command has been issued, and waits until it is no longer active; al = its
   status afterwards. */
bm_run:
    push %ecx
    push %edx
    push %eax
    mov V_BM, %edx
    add $4, %edx
    mov $PRD, %eax
    out %eax, %dx
    pop %eax
    mov V_BM, %edx
    or $1, %al
    out %al, %dx
    mov $50000000, %ecx
    mov V_BM, %edx
    add $2, %edx
1:  in %dx, %al
    test $1, %al
    jz 2f
    loop 1b
    jmp ide_fail
2:  push %eax
    mov V_BM, %edx
    xor %al, %al
    out %al, %dx
    add $2, %edx
    mov $0x06, %al
    out %al, %dx
    pop %eax
    pop %edx
    pop %ecx
    ret
/* A read through the table at PRD that must end with INTERRUPT and drive status 0x50. */
dma_read_done:
    mov $0x08, %al
    call bm_run
    cmp $0x04, %al
    jne ide_fail
    expect_status 0x50
    ret
sum_text:
    .asciz "sum "
.endm
