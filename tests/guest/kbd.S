/* The keyboard controller and its PS/2 devices from real mode: the self-test and interface
   test, the command byte with its translate bit, the keyboard's reset, id and scancode-set
   replies with and without translation, bytes queued with 0xd2 taken on IRQ 1, mouse commands
   through 0xd4 with wheel detection, and 0xeb packets taken on IRQ 12 (three bytes, then four
   from the wheel mouse). Interrupt handlers store what they read at 0:0600, counting in 0:05f0. */
#include "guest.h"
#include "kbd-ctl.h"

#define IRQ_COUNT 0x5f0
#define IRQ_BYTES 0x600

/* Points real-mode vector vec at handler. */
.macro set_vector vec, handler
    movw $\handler, %fs:(\vec * 4)
    movw %cs, %fs:(\vec * 4 + 2)
.endm

/* Halts with interrupts on until the handlers have stored count bytes. */
.macro wait_irq_bytes count
1:  cli
    cmpw $\count, %fs:IRQ_COUNT
    jae 2f
    sti
    hlt
    jmp 1b
2:
.endm

/* Compares the handlers' bytes with those at label (count of them) and prints them. */
.macro check_irq_bytes label, count
    mov $\label, %si
    mov $\count, %cx
    call compare_irq_bytes
.endm

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    xor %ax, %ax
    mov %ax, %fs
    movw $0, %fs:IRQ_COUNT

    kbc_cmd 0xaa
    kbc_expect 0x55
    in $KBC_STATUS, %al
    test $0x04, %al  /* the system flag */
    jz fail
    kbc_cmd 0xab
    kbc_expect 0x00
    call kbc_empty
    print16 selftest_text

    kbc_cmd 0x20
    kbc_expect 0x03  /* both interrupts enabled after reset */
    kbc_cmd 0x60
    kbc_data 0x43
    kbc_cmd 0x20
    kbc_expect 0x43
    print16 mode_text

    /* With translation on: a reset gives set 2 back, the id ends in 0x41 and the set's
       identifier 0x41 comes unchanged. */
    kbc_data 0xff
    kbc_expect 0xfa
    kbc_expect 0xaa
    kbc_data 0xf2
    kbc_expect 0xfa
    kbc_expect 0xab
    kbc_expect 0x41
    kbc_data 0xf0
    kbc_expect 0xfa
    kbc_data 0x00
    kbc_expect 0x41
    print16 translated_text

    kbc_cmd 0x60
    kbc_data 0x03
    kbc_data 0xf2
    kbc_expect 0xfa
    kbc_expect 0xab
    kbc_expect 0x83
    kbc_data 0xf0
    kbc_expect 0xfa
    kbc_data 0x00
    kbc_expect 0x02  /* 0x41 converted to set 2 */
    call kbc_empty
    print16 untranslated_text

    /* 0xd2 bytes on IRQ 1 (vector 0x21). */
    set_vector 0x21, irq1_handler
    mov $0xfd, %al
    out %al, $0x21
    kbc_cmd 0xd2
    kbc_data 0x5a
    wait_irq_bytes 1
    kbc_cmd 0xd2
    kbc_data 0xa5
    wait_irq_bytes 2
    mov $0xff, %al
    out %al, $0x21
    print16 irq1_text
    check_irq_bytes irq1_bytes, 2

    /* The mouse, polled. */
    kbc_cmd 0xa8
    mouse_send 0xff
    kbc_expect 0xfa
    in $KBC_STATUS, %al
    test $0x20, %al  /* the byte waiting is the mouse's */
    jz fail
    kbc_expect 0xaa
    kbc_expect 0x00
    mouse_send 0xf2
    kbc_expect 0xfa
    kbc_expect 0x00
    print16 mouse_reset_text

    /* 0xeb on IRQ 12 (slave input 4, vector 0x2c) from the standard mouse: three bytes. */
    set_vector 0x2c, irq12_handler
    movw $0, %fs:IRQ_COUNT
    mov $0xfb, %al
    out %al, $0x21
    mov $0xef, %al
    out %al, $0xa1
    mouse_send 0xeb
    wait_irq_bytes 4
    print16 packet3_text
    check_irq_bytes packet3_bytes, 4

    /* Sample rates 200, 100, 80 make it a wheel mouse. */
    mov $0xff, %al
    out %al, $0xa1
    mov $wheel_sequence, %si
    mov $7, %cx
1:  lodsb
    mov %al, %bl
    kbc_cmd 0xd4
    mov %bl, %al
    out %al, $KBC_DATA
    kbc_expect 0xfa
    loop 1b
    kbc_expect 0x03
    call kbc_empty
    print16 wheel_text

    movw $0, %fs:IRQ_COUNT
    mov $0xef, %al
    out %al, $0xa1
    mouse_send 0xeb
    wait_irq_bytes 5
    print16 packet4_text
    check_irq_bytes packet4_bytes, 5
    jmp power_off16

/* Compares cx handler bytes with ds:si, printing each; fails on a difference. */
compare_irq_bytes:
    xor %bx, %bx
1:  mov %fs:IRQ_BYTES(%bx), %al
    call hex8_16
    mov $' ', %al
    call putc16
    mov %fs:IRQ_BYTES(%bx), %al
    cmp (%bx, %si), %al
    jne fail
    inc %bx
    loop 1b
    mov $'\n', %al
    call putc16
    ret

/* Store the byte read at 0:0600 + count. */
irq1_handler:
    push %ax
    push %bx
    mov %fs:IRQ_COUNT, %bx
    in $KBC_DATA, %al
    mov %al, %fs:IRQ_BYTES(%bx)
    incw %fs:IRQ_COUNT
    mov $0x20, %al
    out %al, $0x20
    pop %bx
    pop %ax
    iret

irq12_handler:
    push %ax
    push %bx
    mov %fs:IRQ_COUNT, %bx
    in $KBC_STATUS, %al
    test $0x20, %al  /* IRQ 12 always finds a mouse byte */
    jz fail
    in $KBC_DATA, %al
    mov %al, %fs:IRQ_BYTES(%bx)
    incw %fs:IRQ_COUNT
    mov $0x20, %al
    out %al, $0xa0
    out %al, $0x20
    pop %bx
    pop %ax
    iret

fail:
    print16 fail_text
    panic16 __LINE__

    guest_runtime16
    kbc_runtime16

wheel_sequence:
    .byte 0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf2
irq1_bytes:
    .byte 0x5a, 0xa5
packet3_bytes:
    .byte 0xfa, 0x08, 0x00, 0x00
packet4_bytes:
    .byte 0xfa, 0x08, 0x00, 0x00, 0x00

selftest_text:
    .asciz "kbd: self-test 55 with the system flag, interface test 00\n"
mode_text:
    .asciz "kbd: command byte 03, 43 written and read back\n"
translated_text:
    .asciz "kbd: translated: reset fa aa, id fa ab 41, scancode set 41\n"
untranslated_text:
    .asciz "kbd: untranslated: id fa ab 83, scancode set 02\n"
irq1_text:
    .asciz "kbd: 0xd2 bytes on IRQ 1: "
mouse_reset_text:
    .asciz "mouse: reset fa aa 00, id 00\n"
packet3_text:
    .asciz "mouse: 0xeb on IRQ 12: "
wheel_text:
    .asciz "mouse: rates 200 100 80 give id 03\n"
packet4_text:
    .asciz "mouse: 0xeb from the wheel mouse on IRQ 12: "
fail_text:
    .asciz "kbd: check failed\n"

    reset_vector start
