/* IDE disks from the guest's side: IDENTIFY on every position, PIO reads and writes (single
   sectors and MULTIPLE blocks) in CHS, LBA28 and LBA48 with the count rules, refused commands,
   and, where the PIIX IDE function exists, bus-master DMA: plain tables, a 64 KB entry, a table
   longer than the command, odd-length entries partly outside RAM, START cleared mid-transfer
   and a transfer past the end of the disk. The host checks every sum line against the images.
   Expected set-up: -m 32, a disk as primary master (at least 8 MB), a disk of more than 2^28
   sectors as primary slave and a CD-ROM as secondary master. */
#include "guest.h"
#include "ide.h"

#define BUF 0x100000
#define BUF2 0x180000
#define RAM_TOP 0x2000000

    protected_mode_start
    movl $0, V_HASH
    mov $1, %ebp
    call pci_setup_ide

    /* ---- IDENTIFY on the four positions ---- */
    use_drive 0x1f0, 0x3f6, 0, 0xe0, 'm'
    tf 6, $0xa0
    ata 0xec
    mov $BUF, %edi
    mov $1, %ecx
    mov $1, %ebp
    call pio_in
    cmpw $0x0040, BUF
    jne ide_fail
    movzwl BUF + 6, %eax
    mov %eax, V_HEADS
    movzwl BUF + 12, %eax
    mov %eax, V_SECS
    mov BUF + 120, %eax
    mov %eax, V_TOTAL
    print32 master_text
    mov $(BUF + 54), %esi
    mov $16, %ecx
    call print_swapped
    print32 serial_text
    mov $(BUF + 20), %esi
    mov $8, %ecx
    call print_swapped
    print32 sectors_text
    mov V_TOTAL, %eax
    call hex32
    print32 heads_text
    mov V_HEADS, %eax
    call hex32
    print32 secs_text
    mov V_SECS, %eax
    call hex32
    print32 newline32

    /* The slave disk: its 48-bit size in words 100-103. */
    use_drive 0x1f0, 0x3f6, 0, 0xf0, 's'
    tf 6, $0xb0
    ata 0xec
    mov $BUF, %edi
    mov $1, %ecx
    call pio_in
    print32 slave_text
    mov $(BUF + 54), %esi
    mov $16, %ecx
    call print_swapped
    print32 lba48_text
    mov BUF + 204, %eax
    call hex32
    mov BUF + 200, %eax
    call hex32
    print32 newline32

    /* The CD-ROM refuses IDENTIFY DEVICE with its signature and answers the packet form. */
    use_drive 0x170, 0x376, 8, 0xe0, 'c'
    tf 6, $0xa0
    ata 0xec
    call expect_abort
    mov $4, %bl
    call tf_in
    cmp $0x14, %al
    jne ide_fail
    mov $5, %bl
    call tf_in
    cmp $0xeb, %al
    jne ide_fail
    ata 0xa1
    mov $BUF, %edi
    mov $1, %ecx
    call pio_in
    cmpw $0x85c0, BUF
    jne ide_fail
    print32 cdrom_text
    mov $(BUF + 54), %esi
    mov $12, %ecx
    call print_swapped
    print32 newline32

    /* The empty secondary slave reads 0 in status and ignores a command. */
    tf 6, $0xb0
    mov $7, %bl
    call tf_in
    test %al, %al
    jnz ide_fail
    ata 0xec
    mov $7, %bl
    call tf_in
    test %al, %al
    jnz ide_fail
    mov V_CTL, %edx
    in %dx, %al
    test %al, %al
    jnz ide_fail
    print32 empty_text

    /* ---- PIO on the master ---- */
    use_drive 0x1f0, 0x3f6, 0, 0xe0, 'm'
    mov $1, %ebp

    /* LBA28 READ SECTORS of 5. */
    mov $0x100, %eax
    mov $5, %ecx
    call set_lba28
    ata 0x20
    mov $BUF, %edi
    call pio_in
    mov $BUF, %esi
    mov $0x100, %eax
    call sum_sectors

    /* A count of 0 reads 256 sectors. */
    mov $0x200, %eax
    xor %ecx, %ecx
    call set_lba28
    ata 0x20
    mov $256, %ecx
    mov $BUF, %edi
    call pio_in
    mov $BUF, %esi
    mov $0x200, %eax
    call sum_sectors

    /* CHS READ SECTORS of 3 at sector 0x123 of the IDENTIFY geometry. */
    mov $0x123, %eax
    mov V_HEADS, %ecx
    imul V_SECS, %ecx
    xor %edx, %edx
    div %ecx             /* eax = cylinder, edx = rest */
    mov %eax, %edi
    mov %edx, %eax
    xor %edx, %edx
    divl V_SECS          /* eax = head, edx = sector - 1 */
    or $0xa0, %al
    mov $6, %bl
    call tf_out
    tf 2, $3
    mov %dl, %al
    inc %al
    mov $3, %bl
    call tf_out
    mov %edi, %eax
    mov $4, %bl
    call tf_out
    mov %ah, %al
    mov $5, %bl
    call tf_out
    ata 0x20
    mov $3, %ecx
    mov $BUF, %edi
    call pio_in
    mov $BUF, %esi
    mov $0x123, %eax
    call sum_sectors
    /* The task file now holds the CHS address after the last sector read. */
    mov $3, %bl
    call tf_in
    mov %al, %cl
    dec %cl
    print32 chs_text
    movzbl %cl, %eax
    call hex32
    print32 newline32

    /* READ MULTIPLE in blocks of 4: 10 sectors come as 4, 4 and 2. */
    tf 6, $0xe0
    tf 2, $4
    ata 0xc6
    expect_status 0x50
    mov $0x400, %eax
    mov $10, %ecx
    call set_lba28
    ata 0xc4
    mov $4, %ebp
    mov $BUF, %edi
    call pio_in
    mov $BUF, %esi
    mov $0x400, %eax
    call sum_sectors

    /* SET MULTIPLE 3 is refused; 0 turns the MULTIPLE commands off. */
    tf 2, $3
    ata 0xc6
    call expect_abort
    tf 2, $0
    ata 0xc6
    expect_status 0x50
    mov $0x400, %eax
    mov $2, %ecx
    call set_lba28
    ata 0xc4
    call expect_abort
    tf 2, $16
    ata 0xc6
    expect_status 0x50
    print32 multiple_text

    /* WRITE SECTORS of 3 in LBA28, read back. */
    mov $1, %ebp
    mov $0x800, %eax
    mov $3, %ecx
    mov $BUF, %edi
    call fill_pattern
    call set_lba28
    ata 0x30
    mov $BUF, %esi
    call pio_out
    mov $BUF, %esi
    call sum_sectors
    call read_back

    /* WRITE MULTIPLE of 9 in blocks of 16 (one block), then of 4 (4, 4, 1). */
    mov $16, %ebp
    mov $0x810, %eax
    mov $9, %ecx
    call write_multiple
    tf 2, $4
    ata 0xc6
    expect_status 0x50
    mov $4, %ebp
    mov $0x820, %eax
    mov $9, %ecx
    call write_multiple

    /* WRITE SECTORS of 2 in CHS (cylinder 0, head 1, sector 5 = LBA secs + 4). */
    mov $1, %ebp
    mov V_SECS, %eax
    add $4, %eax
    mov $2, %ecx
    mov $BUF, %edi
    call fill_pattern
    tf 6, $0xa1
    tf 2, $2
    tf 3, $5
    tf 4, $0
    tf 5, $0
    ata 0x30
    mov $BUF, %esi
    call pio_out
    mov $BUF, %esi
    call sum_sectors

    /* Refused commands: past the end of the disk, and an unknown opcode. */
    mov V_TOTAL, %eax
    mov $1, %ecx
    call set_lba28
    ata 0x20
    call expect_abort
    ata 0x01
    call expect_abort
    print32 refused_text

    /* ---- LBA48 on the slave, above 2^28 ---- */
    use_drive 0x1f0, 0x3f6, 0, 0xf0, 's'
    /* Counts 0x01 then 0x00: 256 sectors. */
    mov $0x10000000, %eax
    mov $0x100, %ecx
    call set_lba48
    ata 0x24
    mov $BUF, %edi
    call pio_in
    mov $BUF, %esi
    call sum_sectors
    /* WRITE SECTORS EXT of 2, read back. */
    mov $0x10000200, %eax
    mov $2, %ecx
    mov $BUF, %edi
    call fill_pattern
    call set_lba48
    ata 0x34
    mov $BUF, %esi
    call pio_out
    mov $BUF, %esi
    call sum_sectors
    call set_lba48
    ata 0x24
    mov $BUF2, %edi
    call pio_in
    mov $BUF2, %esi
    call sum_sectors

    cmpl $0, V_BMBASE
    jne dma_tests
    print32 no_dma_text
    jmp power_off32

    /* ---- bus-master DMA on the master ---- */
dma_tests:
    use_drive 0x1f0, 0x3f6, 0, 0xe0, 'm'

    /* READ DMA of 8 over one entry: busy (0xd8) until START, then INTERRUPT and not ACTIVE. */
    prd_entry PRD, BUF, 0x1000, 1
    mov $0x1000, %eax
    mov $8, %ecx
    call set_lba28
    ata 0xc8
    mov V_CTL, %edx
    in %dx, %al
    cmp $0xd8, %al
    jne ide_fail
    call dma_read_done
    mov $BUF, %esi
    mov $0x1000, %eax
    mov $8, %ecx
    call sum_sectors

    /* One 64 KB entry (count field 0) for 128 sectors. */
    prd_entry PRD, BUF, 0, 1
    mov $0x1100, %eax
    mov $128, %ecx
    call set_lba28
    ata 0xc8
    mov $0x08, %al
    call bm_run
    expect_status 0x50
    mov $BUF, %esi
    mov $0x1100, %eax
    mov $128, %ecx
    call sum_sectors

    /* A table of 8 sectors for a command of 4: the command completes, nothing past it moves. */
    mov $(BUF2 + 0x800), %edi
    mov $0xabababab, %eax
    mov $0x200, %ecx
    rep stosl
    prd_entry PRD, BUF2, 0x1000, 1
    mov $0x1200, %eax
    mov $4, %ecx
    call set_lba28
    ata 0xc8
    call dma_read_done
    cmpl $0xabababab, BUF2 + 0x800
    jne ide_fail
    cmpl $0xabababab, BUF2 + 0xffc
    jne ide_fail
    mov $BUF2, %esi
    mov $0x1200, %eax
    mov $4, %ecx
    call sum_sectors
    print32 long_table_text

    /* Odd-length entries partly past the top of RAM: 0x104 bytes of RAM then 0x104 outside,
       0xfc outside, then 0x4fc bytes of RAM: 4 sectors whose chunks split mid-sector. */
    prd_entry PRD, (RAM_TOP-0x104), 0x208, 0
    prd_entry PRD+8, (RAM_TOP+0x1000), 0xfc, 0
    prd_entry PRD+16, BUF2, 0x4fc, 1
    /* Write: the disk gets what the guest reads there (ones outside RAM). */
    mov $(RAM_TOP - 0x104), %edi
    mov $0x104, %ecx
    mov $0x5c, %al
    rep stosb
    mov $BUF2, %edi
    mov $0x4fc, %ecx
    mov $0x3d, %al
    rep stosb
    movl $0x11223344, RAM_TOP - 0x104
    movl $0x55667788, BUF2 + 0x4f8
    mov $0x1400, %eax
    mov $4, %ecx
    call set_lba28
    ata 0xca
    xor %al, %al
    call bm_run
    expect_status 0x50
    mov $(RAM_TOP - 0x104), %esi
    mov $0x208, %ecx
    call hash_bytes
    mov $(RAM_TOP + 0x1000), %esi
    mov $0xfc, %ecx
    call hash_bytes
    mov $BUF2, %esi
    mov $0x4fc, %ecx
    call hash_bytes
    mov $0x1400, %eax
    mov $4, %ecx
    call print_sum
    /* Read of other sectors through the same table: the RAM parts match a PIO read. */
    mov $0x1500, %eax
    mov $4, %ecx
    call set_lba28
    ata 0xc8
    mov $0x08, %al
    call bm_run
    expect_status 0x50
    mov $0x1500, %eax
    mov $4, %ecx
    call set_lba28
    ata 0x20
    mov $BUF, %edi
    mov $1, %ebp
    call pio_in
    mov $(RAM_TOP - 0x104), %esi
    mov $BUF, %edi
    mov $0x104, %ecx
    repe cmpsb
    jne ide_fail
    mov $BUF2, %esi
    mov $(BUF + 0x304), %edi
    mov $0x4fc, %ecx
    repe cmpsb
    jne ide_fail
    mov $BUF, %esi
    mov $0x1500, %eax
    mov $4, %ecx
    call sum_sectors
    print32 holes_text

    /* WRITE DMA of 8 from two entries, read back by PIO. */
    mov $0x1c00, %eax
    mov $8, %ecx
    mov $BUF, %edi
    call fill_pattern
    prd_entry PRD, BUF, 0x600, 0
    prd_entry PRD+8, (BUF+0x600), 0xa00, 1
    call set_lba28
    ata 0xca
    xor %al, %al
    call bm_run
    expect_status 0x50
    mov $0x1c00, %eax
    mov $8, %ecx
    mov $BUF, %esi
    call sum_sectors
    call read_back

    /* START cleared at once: the request is cancelled, the drive stays busy until a reset,
       and the channel shows neither ACTIVE nor INTERRUPT (the PIO reads above set it). The
       read may still win the race against the second port write when the host is slow; then
       the drive is done (0x50) and the attempt is made again. A completion after the cancel
       would end the emulator instead. */
    prd_entry PRD, BUF, 0, 1
    mov $5, %edi
cancel_attempt:
    mov V_BM, %edx
    add $4, %edx
    mov $PRD, %eax
    out %eax, %dx
    sub $2, %edx
    mov $0x06, %al
    out %al, %dx
    mov $0x1800, %eax
    mov $128, %ecx
    call set_lba28
    ata 0xc8
    mov V_BM, %edx
    mov $0x09, %al
    out %al, %dx
    xor %al, %al
    out %al, %dx
    mov $2000000, %ecx
1:  mov V_CTL, %edx
    in %dx, %al
    cmp $0xd8, %al
    jne 2f
    loop 1b
    mov V_BM, %edx
    add $2, %edx
    in %dx, %al
    test $0x05, %al
    jnz ide_fail
    jmp 3f
2:  cmp $0x50, %al
    jne ide_fail
    dec %edi
    jnz cancel_attempt
    jmp ide_fail
3:  mov V_CTL, %edx
    mov $0x04, %al
    out %al, %dx
    xor %al, %al
    out %al, %dx
    expect_status 0x50
    print32 cancel_text

    /* READ DMA past the end of the disk: refused with ABRT. */
    prd_entry PRD, BUF, 0x800, 1
    mov V_BM, %edx
    add $4, %edx
    mov $PRD, %eax
    out %eax, %dx
    mov V_TOTAL, %eax
    sub $2, %eax
    mov $4, %ecx
    call set_lba28
    ata 0xc8
    mov V_BM, %edx
    mov $0x09, %al
    out %al, %dx
    call expect_abort
    mov V_BM, %edx
    xor %al, %al
    out %al, %dx
    print32 dma_error_text

    print32 done_text
    jmp power_off32

/* READ SECTORS of ecx at eax into BUF2, then its sum line. */
read_back:
    call set_lba28
    ata 0x20
    mov $BUF2, %edi
    call pio_in
    mov $BUF2, %esi
    jmp sum_sectors

/* WRITE MULTIPLE of a pattern: ecx sectors at eax in blocks of ebp, then its sum line. */
write_multiple:
    mov $BUF, %edi
    call fill_pattern
    call set_lba28
    ata 0xc5
    mov $BUF, %esi
    call pio_out
    jmp sum_sectors

    ide_runtime32
    guest_runtime32
    guest_gdt

master_text:
    .asciz "ide: master model="
serial_text:
    .asciz " serial="
sectors_text:
    .asciz " sectors="
heads_text:
    .asciz " heads="
secs_text:
    .asciz " secs="
slave_text:
    .asciz "ide: slave model="
lba48_text:
    .asciz " lba48 sectors="
cdrom_text:
    .asciz "ide: cd-rom refuses IDENTIFY with signature 14/eb, packet model="
empty_text:
    .asciz "ide: empty slave reads 0 and ignores commands\n"
chs_text:
    .asciz "ide: chs task file after the read: sector-1="
multiple_text:
    .asciz "ide: SET MULTIPLE 3 refused, 0 disables READ MULTIPLE\n"
refused_text:
    .asciz "ide: read past the end and an unknown command abort\n"
no_dma_text:
    .asciz "ide: no bus-master DMA on this machine\n"
long_table_text:
    .asciz "ide: table longer than the command completes it\n"
holes_text:
    .asciz "ide: odd entries partly outside RAM move whole sectors\n"
cancel_text:
    .asciz "ide: START cleared cancels, drive busy until reset\n"
dma_error_text:
    .asciz "ide: DMA past the end aborts\n"
done_text:
    .asciz "ide: done\n"
fail_text:
    .asciz "ide: check failed\n"

    reset_vector start
