/* An ATAPI CD-ROM from the guest's side, on an ISO 9660 image: TEST UNIT READY, READ CAPACITY,
   READ TOC in formats 0 (LBA and MSF), 1 and 2, READ (10) by PIO with two byte-count limits and
   by bus-master DMA, INQUIRY by DMA, READ CD of raw sectors by PIO and by DMA, and the sense
   data of a read past the end and of an unknown packet. Sum lines (tag c, 2048-byte sectors) are checked against the ISO file.
   Expected set-up: a pc machine with the CD-ROM as secondary master. */
#include "guest.h"
#include "ide.h"

#define BUF 0x100000
#define V_BLOCKS 0x7040  /* data blocks of the last PIO command */

/* Sends the 12-byte packet at label with byte-count limit and feature (bit 0: DMA). */
.macro packet label, limit, feature
    tf 6, $0xa0
    tf 1, $\feature
    tf 4, $(\limit&0xff)
    tf 5, $(\limit>>8)
    mov $(\label + BIOS_BASE), %esi
    call send_packet
.endm

    protected_mode_start
    movl $0, V_HASH
    mov $1, %ebp
    call pci_setup_ide
    use_drive 0x170, 0x376, 8, 0xa0, 'c'

    packet tur_packet, 0, 0
    call pio_reply
    cmp $0x50, %al
    jne ide_fail
    print32 ready_text

    packet capacity_packet, 0xfffe, 0
    call pio_reply
    cmp $8, %ecx
    jne ide_fail
    print32 capacity_text
    mov BUF, %eax
    bswap %eax
    call hex32
    print32 block_text
    mov BUF + 4, %eax
    bswap %eax
    call hex32
    print32 newline32

    packet toc0_packet, 0xfffe, 0
    print32 toc0_text
    call print_reply
    packet toc0_msf_packet, 0xfffe, 0
    print32 toc0_msf_text
    call print_reply
    packet toc1_packet, 0xfffe, 0
    print32 toc1_text
    call print_reply
    packet toc2_packet, 0xfffe, 0
    print32 toc2_text
    call print_reply

    /* READ (10) by PIO: 4 sectors from 16 in blocks of up to a sector, then 3 sectors from 20
       in blocks of 512 bytes. */
    packet read16_packet, 0xffff, 0
    call pio_reply
    cmp $0x50, %al
    jne ide_fail
    cmp $0x2000, %ecx
    jne ide_fail
    mov $BUF, %esi
    mov $0x2000, %ecx
    call hash_bytes
    mov $16, %eax
    mov $4, %ecx
    call print_sum
    packet read20_packet, 0x200, 0
    call pio_reply
    cmp $0x50, %al
    jne ide_fail
    cmp $0x1800, %ecx
    jne ide_fail
    cmpl $12, V_BLOCKS
    jne ide_fail
    mov $BUF, %esi
    mov $0x1800, %ecx
    call hash_bytes
    mov $20, %eax
    mov $3, %ecx
    call print_sum

    /* READ (10) by DMA: 16 sectors from 24 over two table entries. */
    prd_entry PRD, BUF, 0x6000, 0
    prd_entry PRD+8, (BUF+0x6000), 0x2000, 1
    packet read24_packet, 0, 1
    call dma_read_done
    mov $BUF, %esi
    mov $0x8000, %ecx
    call hash_bytes
    mov $24, %eax
    mov $16, %ecx
    call print_sum

    /* READ CD of one raw sector: sync, header with the MSF of sector 17, mode 1, the data. */
    packet readcd_packet, 0xfffe, 0
    call pio_reply
    cmp $2352, %ecx
    jne ide_fail
    print32 raw_text
    mov $BUF, %esi
    call print_header_line
    mov $(BUF + 16), %esi
    mov $17, %eax
    call sum_cd_sector

    /* INQUIRY answered by DMA. */
    prd_entry PRD, BUF, 0x100, 1
    packet inquiry_packet, 0, 1
    call dma_read_done
    print32 inquiry_text
    mov $(BUF + 8), %esi
    mov $24, %ecx
1:  lodsb
    call putc32
    loop 1b
    print32 newline32

    /* READ CD of two raw sectors by DMA: each 2352 bytes with its own header. */
    prd_entry PRD, BUF, 4704, 1
    packet readcd_dma_packet, 0, 1
    call dma_read_done
    print32 raw_dma_text
    mov $BUF, %esi
    mov $16, %ecx
    call print_bytes
    mov $(BUF + 2352), %esi
    call print_header_line
    mov $(BUF + 16), %esi
    mov $16, %eax
    call sum_cd_sector
    mov $(BUF + 2352 + 16), %esi
    mov $17, %eax
    call sum_cd_sector

    /* A read past the end: CHECK CONDITION, sense 5/0x21; an unknown packet: 5/0x20. */
    packet past_end_packet, 0xfffe, 0
    call pio_reply
    cmp $0x41, %al
    jne ide_fail
    call print_sense
    packet unknown_packet, 0xfffe, 0
    call pio_reply
    cmp $0x41, %al
    jne ide_fail
    call print_sense

    print32 done_text
    jmp power_off32

/* The sum line of the 2048 data bytes at esi, sector eax. */
sum_cd_sector:
    mov $0x800, %ecx
    call hash_bytes
    mov $1, %ecx
    jmp print_sum

/* The 16 header bytes of a raw sector at esi, then the line's end. */
print_header_line:
    mov $16, %ecx
    call print_bytes
    print32 newline32
    ret

/* Writes the packet at esi once the drive asks for it. */
send_packet:
    ata 0xa0
    call wait_drq
    mov V_CMD, %edx
    mov $6, %ecx
    rep outsw
    ret

/* Moves the PIO reply or data blocks to BUF until the command completes: ecx = bytes, al =
   final status, V_BLOCKS = data blocks. */
pio_reply:
    push %edi
    mov $BUF, %edi
    movl $0, V_BLOCKS
1:  call wait_ready
    test $0x08, %al
    jz 2f
    incl V_BLOCKS
    mov $4, %bl
    call tf_in
    movzbl %al, %ecx
    mov $5, %bl
    call tf_in
    mov %al, %ch
    shr $1, %ecx
    mov V_CMD, %edx
    rep insw
    jmp 1b
2:  mov %edi, %ecx
    sub $BUF, %ecx
    pop %edi
    ret

/* Reads the reply of the packet just sent and prints its bytes. */
print_reply:
    call pio_reply
    cmp $0x50, %al
    jne ide_fail
    mov $BUF, %esi
    call print_bytes
    print32 newline32
    ret

/* REQUEST SENSE, printed as "atapi: sense KK/AA". */
print_sense:
    packet sense_packet, 0xfffe, 0
    call pio_reply
    cmp $18, %ecx
    jne ide_fail
    print32 sense_text
    mov BUF + 2, %al
    call hex8_32
    mov $'/', %al
    call putc32
    mov BUF + 12, %al
    call hex8_32
    print32 newline32
    ret

/* ecx bytes at esi as hex pairs, each followed by a space. */
print_bytes:
    push %eax
1:  lodsb
    call hex8_32
    mov $' ', %al
    call putc32
    loop 1b
    pop %eax
    ret

    ide_runtime32
    guest_runtime32
    guest_gdt

tur_packet:
    .byte 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
capacity_packet:
    .byte 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
toc0_packet:
    .byte 0x43, 0, 0, 0, 0, 0, 1, 0, 0x20, 0, 0, 0
toc0_msf_packet:
    .byte 0x43, 2, 0, 0, 0, 0, 1, 0, 0x20, 0, 0, 0
toc1_packet:
    .byte 0x43, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x40, 0, 0
toc2_packet:
    .byte 0x43, 0, 0, 0, 0, 0, 1, 0, 0x40, 0x80, 0, 0
read16_packet:
    .byte 0x28, 0, 0, 0, 0, 16, 0, 0, 4, 0, 0, 0
read20_packet:
    .byte 0x28, 0, 0, 0, 0, 20, 0, 0, 3, 0, 0, 0
read24_packet:
    .byte 0x28, 0, 0, 0, 0, 24, 0, 0, 16, 0, 0, 0
readcd_packet:
    .byte 0xbe, 0, 0, 0, 0, 17, 0, 0, 1, 0xf8, 0, 0
inquiry_packet:
    .byte 0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0
readcd_dma_packet:
    .byte 0xbe, 0, 0, 0, 0, 16, 0, 0, 2, 0xf8, 0, 0
past_end_packet:
    .byte 0x28, 0, 0, 0x10, 0, 0, 0, 0, 1, 0, 0, 0
unknown_packet:
    .byte 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
sense_packet:
    .byte 0x03, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0

ready_text:
    .asciz "atapi: unit ready\n"
capacity_text:
    .asciz "atapi: capacity last="
block_text:
    .asciz " block="
toc0_text:
    .asciz "atapi: toc0 "
toc0_msf_text:
    .asciz "atapi: toc0 msf "
toc1_text:
    .asciz "atapi: toc1 "
toc2_text:
    .asciz "atapi: toc2 "
raw_text:
    .asciz "atapi: raw header "
inquiry_text:
    .asciz "atapi: inquiry by DMA "
raw_dma_text:
    .asciz "atapi: raw headers by DMA "
sense_text:
    .asciz "atapi: sense "
done_text:
    .asciz "atapi: done\n"
fail_text:
    .asciz "atapi: check failed\n"

    reset_vector start
