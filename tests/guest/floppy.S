/* The floppy controller from the guest's side, with IRQ 6 counted by an IDT handler and ISA DMA
   channel 2 programmed by the program itself: the reset and the four sense polls it owes,
   VERSION and PART ID, RECALIBRATE, SEEK, single and multi-track READ and WRITE by DMA, a READ
   past the last sector, SCAN EQUAL, FORMAT TRACK, READ ID, a programmed-I/O read and write, and both kinds of
   drive. The host (floppy-check.py) checks the sum lines against the image files and the writes
   with cmp and mtype. Expected set-up: a 1.44 MB image as drive A, a 2.88 MB one as drive B.
   A sum line is "sum <drive a or b> <first sector> <sectors> <hash>", hash = rol(hash, 5) ^
   dword over the bytes the guest read or wrote. */
#include "guest.h"

#define FDC_DOR 0x3f2
#define FDC_MSR 0x3f4
#define FDC_DATA 0x3f5
#define FDC_DIR 0x3f7
#define V_IRQS 0x7000   /* IRQ 6 interrupts taken */
#define V_WANT 0x7004   /* interrupts expected so far */
#define V_TAG 0x7008    /* drive letter of the next sum line */
#define RESULT 0x7100   /* the last result bytes */
#define BUF 0x20000     /* DMA buffers: none crosses a 64 KB boundary */
#define BUF2 0x30000
#define WBUF 0x40000
#define TEXT_BUF 0x50000
#define DMA_TO_MEMORY 0x46    /* single transfer, write to memory, channel 2 */
#define DMA_FROM_MEMORY 0x4a  /* single transfer, read from memory, channel 2 */
#define DMA_VERIFY 0x42       /* single transfer, verify, channel 2 */
#define GAP 0x1b

/* Sends each byte to the data register in the command phase. */
.macro fdc bytes:vararg
    .irp b, \bytes
    mov $\b, %al
    call fdc_out
    .endr
.endm

/* Waits for one more IRQ 6. */
.macro expect_irq
    incl V_WANT
    call wait_irq
.endm

/* Reads n result bytes into RESULT and prints them after the text at label. */
.macro result n, label
    mov $\n, %ecx
    mov $(\label + BIOS_BASE), %esi
    call read_result
.endm

/* Channel 2 set to move len bytes at addr in the given mode. */
.macro dma addr, len, mode
    mov $\addr, %edi
    mov $\len, %ecx
    mov $\mode, %bl
    call dma_setup
.endm

/* The sum line of count sectors from first, hashed over the buffer at addr. */
.macro sum tag, addr, first, count
    movl $\tag, V_TAG
    mov $\addr, %esi
    mov $\first, %eax
    mov $\count, %ecx
    call sum_sectors
.endm

    protected_mode_with_idt
    movl $0, V_IRQS
    movl $0, V_WANT
    mov $0xbf, %al  /* IRQ 6 only */
    out %al, $0x21
    sti

    /* The change line of the freshly opened media: drive A's, then drive B's, then none. */
    print32 dir_text
    mov $FDC_DIR, %dx
    .rept 3
    in %dx, %al
    call space_hex8
    .endr
    print32 newline32

    /* ---- reset through DOR: one interrupt and four polls owed ---- */
    mov $FDC_DOR, %dx
    mov $0x00, %al
    out %al, %dx
    mov $0x1c, %al  /* out of reset, DMA on, motor 0, drive 0 */
    out %al, %dx
    expect_irq
    .rept 5
    fdc 0x08
    result 2, sense_text
    .endr

    fdc 0x10
    expect_irq
    result 1, version_text
    fdc 0x18
    result 1, part_id_text
    call check_irqs

    fdc 0x03, 0xdf, 0x02  /* SPECIFY: DMA mode */
    fdc 0x07, 0x00
    expect_irq
    fdc 0x08
    result 2, recalibrate_text
    fdc 0x0f, 0x00, 5
    expect_irq
    fdc 0x08
    result 2, seek_text

    /* ---- DMA on drive A ---- */
    dma BUF, 512, DMA_TO_MEMORY
    fdc 0x46, 0x00, 0, 0, 1, 2, 1, GAP, 0xff
    expect_irq
    result 7, read_text
    sum 'a', BUF, 0, 1

    dma BUF2, 36*512, DMA_TO_MEMORY
    fdc 0xe6, 0x00, 1, 0, 1, 2, 18, GAP, 0xff
    expect_irq
    result 7, read_mt_text
    sum 'a', BUF2, 36, 36

    fdc 0x46, 0x00, 0, 0, 19, 2, 19, GAP, 0xff
    expect_irq
    result 7, read19_text

    /* SCAN EQUAL of sector 1 against the copy read into BUF: a hit, ST2 0x08. */
    dma BUF, 512, DMA_VERIFY
    fdc 0x51, 0x00, 0, 0, 1, 2, 1, GAP, 0xff
    expect_irq
    result 7, scan_text

    call fill_text
    dma TEXT_BUF, 512, DMA_FROM_MEMORY
    fdc 0x45, 0x04, 0, 1, 16, 2, 16, GAP, 0xff
    expect_irq
    result 7, write_text
    sum 'a', TEXT_BUF, 33, 1

    mov $WBUF, %edi
    mov $(36 * 128), %ecx
    mov $720, %eax
    call fill_pattern
    dma WBUF, 36*512, DMA_FROM_MEMORY
    fdc 0xc5, 0x00, 20, 0, 1, 2, 18, GAP, 0xff
    expect_irq
    result 7, write_mt_text
    sum 'a', WBUF, 720, 36

    fdc 0x4d, 0x00, 2, 18, 0x54, 0xf6
    expect_irq
    result 7, format_text

    fdc 0x07, 0x00
    expect_irq
    fdc 0x08
    result 2, recalibrate_text
    fdc 0x4a, 0x04
    expect_irq
    result 7, read_id_text
    call check_irqs

    /* ---- programmed I/O on drive A: one interrupt for the execution phase ---- */
    fdc 0x03, 0xdf, 0x03  /* SPECIFY: non-DMA */
    fdc 0x46, 0x04, 3, 1, 7, 2, 7, GAP, 0xff
    expect_irq
    mov $BUF, %edi
    mov $512, %ecx
1:  mov $0xe0, %ah
    call wait_msr
    mov $FDC_DATA, %dx
    in %dx, %al
    stosb
    loop 1b
    result 7, pio_read_text
    call check_irqs
    sum 'a', BUF, 132, 1

    mov $WBUF, %edi
    mov $128, %ecx
    mov $1084, %eax
    call fill_pattern
    fdc 0x45, 0x00, 30, 0, 5, 2, 5, GAP, 0xff
    expect_irq
    mov $WBUF, %esi
    mov $512, %ecx
1:  mov $0xa0, %ah
    call wait_msr
    mov $FDC_DATA, %dx
    lodsb
    out %al, %dx
    loop 1b
    result 7, pio_write_text
    call check_irqs
    sum 'a', WBUF, 1084, 1

    /* ---- DMA on drive B ---- */
    fdc 0x03, 0xdf, 0x02
    mov $FDC_DOR, %dx
    mov $0x2d, %al  /* motor 1, drive 1 */
    out %al, %dx
    fdc 0x0f, 0x01, 79
    expect_irq
    fdc 0x08
    result 2, seek_text
    dma BUF, 512, DMA_TO_MEMORY
    fdc 0x46, 0x05, 79, 1, 36, 2, 36, GAP, 0xff
    expect_irq
    result 7, read_text
    sum 'b', BUF, 5759, 1

    dma BUF2, 72*512, DMA_TO_MEMORY
    fdc 0xe6, 0x01, 40, 0, 1, 2, 36, GAP, 0xff
    expect_irq
    result 7, read_mt_text
    sum 'b', BUF2, 2880, 72

    mov $WBUF, %edi
    mov $256, %ecx
    mov $3636, %eax
    call fill_pattern
    dma WBUF, 1024, DMA_FROM_MEMORY
    fdc 0x45, 0x05, 50, 1, 1, 2, 2, GAP, 0xff
    expect_irq
    result 7, write_text
    sum 'b', WBUF, 3636, 2
    call check_irqs

    /* The drive kinds the board wrote into the CMOS. */
    print32 cmos_text
    mov $0x10, %al
    out %al, $0x70
    in $0x71, %al
    call hex8_32
    print32 newline32
    print32 done_text
    jmp power_off32

/* ---- routines ---- */

/* Waits until MSR & 0xe0 equals ah (RQM, DIO, non-DMA). */
wait_msr:
    push %ecx
    push %edx
    mov $FDC_MSR, %dx
    mov $1000000, %ecx
1:  in %dx, %al
    and $0xe0, %al
    cmp %ah, %al
    je 2f
    loop 1b
    fail32 msr_text, __LINE__
2:  pop %edx
    pop %ecx
    ret

/* al to the data register once the controller asks for a byte. */
fdc_out:
    push %eax
    mov $0x80, %ah
    call wait_msr
    pop %eax
    push %edx
    mov $FDC_DATA, %dx
    out %al, %dx
    pop %edx
    ret

fdc_in:
    mov $0xc0, %ah
    call wait_msr
    push %edx
    mov $FDC_DATA, %dx
    in %dx, %al
    pop %edx
    ret

/* ecx result bytes into RESULT, printed after the text at esi; the controller must then be back
   in the command phase. */
read_result:
    call puts32
    mov $RESULT, %edi
1:  call fdc_in
    stosb
    call space_hex8
    loop 1b
    print32 newline32
    mov $FDC_MSR, %dx
    in %dx, %al
    and $0xd0, %al
    cmp $0x80, %al
    jne result_fail
    ret
result_fail:
    fail32 phase_text, __LINE__

space_hex8:
    push %eax
    mov $' ', %al
    call putc32
    pop %eax
    jmp hex8_32

wait_irq:
    push %eax
1:  cli
    mov V_IRQS, %eax
    cmp V_WANT, %eax
    jae 2f
    sti
    hlt
    jmp 1b
2:  sti
    pop %eax
    ret

/* No interrupt beyond those expected. */
check_irqs:
    push %eax
    cli
    mov V_IRQS, %eax
    cmp V_WANT, %eax
    sti
    pop %eax
    jne 1f
    ret
1:  fail32 extra_irq_text, __LINE__

irq6_handler:
    push %eax
    incl V_IRQS
    mov $0x20, %al
    out %al, $0x20
    pop %eax
    iret

/* Channel 2: edi address, ecx bytes, bl mode. */
dma_setup:
    push %eax
    mov $0x06, %al
    out %al, $0x0a
    mov %bl, %al
    out %al, $0x0b
    out %al, $0x0c
    mov %edi, %eax
    out %al, $0x04
    shr $8, %eax
    out %al, $0x04
    shr $8, %eax
    out %al, $0x81
    lea -1(%ecx), %eax
    out %al, $0x05
    mov %ah, %al
    out %al, $0x05
    mov $0x02, %al
    out %al, $0x0a
    pop %eax
    ret

/* ecx dwords at edi: dword k is (eax + k) * 0x9e3779b1. */
fill_pattern:
    push %eax
    push %edx
1:  imul $0x9e3779b1, %eax, %edx
    mov %edx, (%edi)
    add $4, %edi
    inc %eax
    loop 1b
    pop %edx
    pop %eax
    ret

/* Sixteen copies of the guest's line: the new content of HELLO.TXT. */
fill_text:
    mov $TEXT_BUF, %edi
    mov $16, %edx
1:  mov $(guest_line + BIOS_BASE), %esi
    mov $32, %ecx
    rep movsb
    dec %edx
    jnz 1b
    ret

/* Hashes ecx sectors at esi and prints the sum line with first sector eax and drive V_TAG. */
sum_sectors:
    push %ecx
    shl $7, %ecx
    xor %edx, %edx
1:  rol $5, %edx
    xor (%esi), %edx
    add $4, %esi
    loop 1b
    pop %ecx
    print32 sum_text
    push %eax
    mov V_TAG, %al
    call putc32
    pop %eax
    call space_hex32
    mov %ecx, %eax
    call space_hex32
    mov %edx, %eax
    call space_hex32
    print32 newline32
    ret

space_hex32:
    push %eax
    mov $' ', %al
    call putc32
    pop %eax
    jmp hex32

    protected_mode_support

    idt_begin
    .rept 0x26
    gate unexpected
    .endr
    gate irq6_handler
    .rept 0x09
    gate unexpected
    .endr
    idt_finish

guest_line:
    .ascii "floppy guest program wrote this\n"
dir_text:
    .asciz "fdc: dir"
sense_text:
    .asciz "fdc: sense"
version_text:
    .asciz "fdc: version"
part_id_text:
    .asciz "fdc: part id"
recalibrate_text:
    .asciz "fdc: recalibrate"
seek_text:
    .asciz "fdc: seek"
read_text:
    .asciz "fdc: read"
read_mt_text:
    .asciz "fdc: read multi-track"
read19_text:
    .asciz "fdc: read sector 19"
scan_text:
    .asciz "fdc: scan equal"
write_text:
    .asciz "fdc: write"
write_mt_text:
    .asciz "fdc: write multi-track"
format_text:
    .asciz "fdc: format track"
read_id_text:
    .asciz "fdc: read id"
pio_read_text:
    .asciz "fdc: pio read"
pio_write_text:
    .asciz "fdc: pio write"
cmos_text:
    .asciz "fdc: cmos 10="
done_text:
    .asciz "fdc: done\n"
sum_text:
    .asciz "sum "
msr_text:
    .asciz "fdc: check failed: the controller did not get ready\n"
phase_text:
    .asciz "fdc: check failed: not back in the command phase after the result\n"
extra_irq_text:
    .asciz "fdc: check failed: an unexpected IRQ 6\n"
unexpected_text:
    .asciz "fdc: unexpected interrupt\n"

    reset_vector start
