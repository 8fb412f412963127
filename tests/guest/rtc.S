/* The RTC and the CMOS bytes the board writes, read through ports 0x70 and 0x71 in real mode:
   the memory sizes, the CPU count, the status registers and the date and time in BCD. */
#include "guest.h"

/* Prints " name=" and CMOS byte index as two hex digits. */
.macro cmos_byte index
    mov $\index, %al
    call cmos_show
.endm

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    print16 memory
    cmos_byte 0x15
    cmos_byte 0x16
    cmos_byte 0x17
    cmos_byte 0x18
    cmos_byte 0x30
    cmos_byte 0x31
    cmos_byte 0x34
    cmos_byte 0x35
    cmos_byte 0x5f
    print16 newline
    print16 status
    cmos_byte 0x0a
    cmos_byte 0x0b
    cmos_byte 0x0d
    print16 newline

    /* Wait for the end of an update cycle so the fields belong to one second. */
    mov $0x100000 >> 4, %cx
1:  mov $0x0a, %al
    call cmos_read
    test $0x80, %al
    jz 2f
    loop 1b
2:  print16 date
    mov $0x32, %al
    call cmos_hex
    mov $0x09, %al
    call cmos_hex
    mov $'-', %al
    call putc16
    mov $0x08, %al
    call cmos_hex
    mov $'-', %al
    call putc16
    mov $0x07, %al
    call cmos_hex
    mov $' ', %al
    call putc16
    mov $0x04, %al
    call cmos_hex
    mov $':', %al
    call putc16
    mov $0x02, %al
    call cmos_hex
    mov $':', %al
    call putc16
    mov $0x00, %al
    call cmos_hex
    print16 newline
    jmp power_off16

/* al: CMOS index -> al: its byte. */
cmos_read:
    out %al, $0x70
    in $0x71, %al
    ret
cmos_hex:
    call cmos_read
    jmp hex8_16
cmos_show:
    push %ax
    mov $' ', %al
    call putc16
    pop %ax
    push %ax
    call hex8_16
    mov $'=', %al
    call putc16
    pop %ax
    jmp cmos_hex

    guest_runtime16

memory:
    .asciz "cmos:"
status:
    .asciz "rtc status:"
date:
    .asciz "rtc date: "
newline:
    .asciz "\n"

    reset_vector start
