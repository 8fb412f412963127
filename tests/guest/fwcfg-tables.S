/* Prints the ACPI table blob (key 0x8000) and the SMBIOS blob (key 0x8001) that the firmware
   reads, as hex on COM1, walking each by its counts and lengths the way the firmware does. */
#include "guest.h"

#define FW_CFG_SELECTOR 0x510
#define FW_CFG_DATA 0x511

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    print16 acpi_text
    mov $0x8000, %ax
    xor %bp, %bp  /* a table's length counts only the table */
    call dump_blob
    print16 smbios_text
    mov $0x8001, %ax
    mov $2, %bp   /* an entry's length counts its own two length bytes */
    call dump_blob
    jmp power_off16

/* ax: the key; bp: what each entry's length includes beyond what follows it. */
dump_blob:
    mov $FW_CFG_SELECTOR, %dx
    out %ax, %dx
    call read_word
    mov %ax, %cx
1:  test %cx, %cx
    jz 3f
    call read_word
    sub %bp, %ax
    mov %ax, %di
2:  test %di, %di
    jz 4f
    call read_byte
    dec %di
    jmp 2b
4:  dec %cx
    jmp 1b
3:  mov $'\n', %al
    jmp putc16

/* The next little-endian word of the selected key in ax, printed as its two bytes. */
read_word:
    call read_byte
    push %ax
    call read_byte
    mov %al, %ah
    pop %bx
    mov %bl, %al
    ret

read_byte:
    push %dx
    mov $FW_CFG_DATA, %dx
    in %dx, %al
    pop %dx
    call hex8_16
    ret

    guest_runtime16

acpi_text:
    .asciz "key 8000: "
smbios_text:
    .asciz "key 8001: "

    reset_vector start
