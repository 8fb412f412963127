/* Entered at the reset vector at the top of 4 GB, goes on in real mode in the copy of the image
   below 1 MB: prints on COM1 with its text read from the image, checks the option-ROM window is
   writable and the BIOS area is not, and powers off. */
#include "guest.h"

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    print16 hello
    /* CS is 0xf000 with base 0xf0000: the far jump at the reset vector got us here. */
    mov %cs, %ax
    cmp $0xf000, %ax
    jne fail
    print16 cs_ok
    /* The writable option-ROM window at 0xc0000 holds what is written there. */
    mov $0xc000, %ax
    mov %ax, %es
    movw $0xbeef, %es:0x10
    cmpw $0xbeef, %es:0x10
    jne fail
    /* The BIOS area is ROM: a write is dropped. */
    mov (hello), %al
    movb $0, (hello)
    cmp (hello), %al
    jne fail
    print16 rom_ok
    jmp power_off16

fail:
    print16 fail_text
    panic16 __LINE__

    guest_runtime16

hello:
    .asciz "real mode: hello from the reset vector\n"
cs_ok:
    .asciz "real mode: running in segment f000\n"
rom_ok:
    .asciz "real mode: option-ROM window writable, BIOS read-only\n"
fail_text:
    .asciz "real mode: check failed\n"

    reset_vector start
