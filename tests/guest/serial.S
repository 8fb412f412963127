/* COM1 receiving through its interrupt: the FIFO on with trigger level 1, the received-data
   interrupt enabled and IRQ 4 unmasked; the IDT handler drains the receive FIFO while LSR shows
   data, and the program echoes the second line it got. The first line is dropped: input sent
   before the UART is set up is partly lost, as on the chip. The divisor latch and line control
   are set and read back first. */
#include "guest.h"

#define BUFFER 0x8000  /* flat address of the received line */
#define COUNT 0x7000   /* bytes received so far */
#define DONE 0x7004    /* set once the second line ended */
#define SKIPPING 0x7008  /* set while the first line is being dropped */

    protected_mode_with_idt
    movl $0, COUNT
    movl $0, DONE
    movl $1, SKIPPING

    /* 115200 8N1: divisor 1. */
    mov $COM1 + 3, %dx
    mov $0x83, %al
    out %al, %dx
    mov $COM1, %dx
    mov $1, %al
    out %al, %dx
    inc %dx
    xor %al, %al
    out %al, %dx
    mov $COM1 + 3, %dx
    mov $0x03, %al
    out %al, %dx
    in %dx, %al
    cmp $0x03, %al
    jne fail
    mov $COM1 + 2, %dx  /* FIFO on, both cleared, trigger 1 */
    mov $0x07, %al
    out %al, %dx
    in %dx, %al
    cmp $0xc1, %al  /* FIFO bits, nothing pending */
    jne fail
    mov $COM1 + 4, %dx  /* DTR, RTS, OUT2 */
    mov $0x0b, %al
    out %al, %dx
    mov $COM1 + 1, %dx  /* received-data interrupt */
    mov $0x01, %al
    out %al, %dx
    mov $0xef, %al  /* IRQ 4 only */
    out %al, $0x21
    print32 ready_text

    wait_for_count DONE, 1
    print32 got_text
    mov $BUFFER, %esi
    call puts32
    jmp power_off32

fail:
    fail32 fail_text, __LINE__

com1_handler:
    push %eax
    push %edx
    push %edi
    /* Received data (IIR 4) or the character timeout (IIR 0xc): either way drain while LSR
       shows data, which also ends the request. */
    mov $COM1 + 2, %dx
    in %dx, %al
1:  mov $COM1 + 5, %dx
    in %dx, %al
    test $0x01, %al
    jz 3f
    mov $COM1, %dx
    in %dx, %al
    mov COUNT, %edi
    cmp $0xff, %edi
    jae 1b  /* a line longer than the buffer: keep draining */
    mov %al, BUFFER(%edi)
    movb $0, BUFFER + 1(%edi)
    incl COUNT
    cmp $'\n', %al
    jne 1b
    cmpl $0, SKIPPING
    je 2f
    movl $0, SKIPPING
    movl $0, COUNT
    jmp 1b
2:  movl $1, DONE
    jmp 1b
3:  mov $0x20, %al
    out %al, $0x20
    pop %edi
    pop %edx
    pop %eax
    iret

    protected_mode_support

    idt_begin
    .rept 0x24
    gate unexpected
    .endr
    gate com1_handler
    .rept 0x0b
    gate unexpected
    .endr
    idt_finish

ready_text:
    .asciz "serial: waiting for a line\n"
got_text:
    .asciz "serial: received "
unexpected_text:
    .asciz "serial: unexpected interrupt\n"
fail_text:
    .asciz "serial: check failed\n"

    reset_vector start
