/* Loads of RAM in protected mode without paging, where the generated code reads the RAM above
   1 MB straight from the host's mapping: each size, unaligned and across a page, the last
   bytes of RAM, the A20 gate masked and unmasked under the same translated loads, and addresses
   outside that RAM (below 1 MB, the top of the address space). Each load is the only access of
   its own small routine, so no other access shares its address check; the routines run from a
   copy above 1 MB, since code below 1 MB keeps its loads on the page memos. */
#include "guest.h"

#define RAM_END 0x2000000  /* -m 32 */
#define PATTERN 0x200ff8   /* 16 bytes across the page at 0x201000 */
#define LOADS_AT 0x280000  /* the routines' copy: bit 20 clear, so A20 does not move it */
/* A routine's copy, as a target in the image's offsets (which 32-bit code runs at plus BIOS_BASE) */
#define AT(routine) (LOADS_AT - BIOS_BASE + (routine - loads_start))

    protected_mode_start
    mov $loads_start + BIOS_BASE, %esi
    mov $LOADS_AT, %edi
    mov $loads_end - loads_start, %ecx
    cld
    rep movsb
    /* bytes 1 to 16 from PATTERN */
    mov $PATTERN, %edi
    mov $1, %al
1:  mov %al, (%edi)
    inc %edi
    inc %al
    cmp $17, %al
    jne 1b

    mov $PATTERN + 6, %ebx
    call AT(read8)
    cmp $0x07, %eax
    jne fail
    mov $PATTERN + 7, %ebx
    call AT(read16)
    cmp $0x0908, %eax
    jne fail
    mov $PATTERN + 6, %ebx  /* 0x200ffe: two bytes on each page */
    call AT(read32)
    cmp $0x0a090807, %eax
    jne fail
    mov $PATTERN + 4, %ebx
    call AT(read64)
    cmp $0x08070605, %eax
    jne fail
    cmp $0x0c0b0a09, %edx
    jne fail
    print32 sizes_text

    /* 11 22 33 44 55 66 aa bb in the last eight bytes; what lies beyond reads as 0 */
    movl $0x44332211, RAM_END - 8
    movl $0x88776655, RAM_END - 4
    movw $0xbbaa, RAM_END - 2
    mov $RAM_END - 8, %ebx
    call AT(read64)
    cmp $0x44332211, %eax
    jne fail
    cmp $0xbbaa6655, %edx
    jne fail
    mov $RAM_END - 7, %ebx
    call AT(read64)
    cmp $0x55443322, %eax
    jne fail
    cmp $0x00bbaa66, %edx
    jne fail
    mov $RAM_END - 2, %ebx
    call AT(read32)
    cmp $0x0000bbaa, %eax
    jne fail
    mov $RAM_END - 1, %ebx
    call AT(read8)
    cmp $0xbb, %eax
    jne fail
    print32 end_text

    /* With A20 masked, bit 20 of an address is clear: 0x100500 is 0x500, 0x300500 is 0x200500. */
    movl $0x11111111, 0x500
    movl $0x22222222, 0x100500
    movl $0x33333333, 0x200500
    movl $0x44444444, 0x300500
    call check_a20_on
    xor %al, %al
    out %al, $0x92
    mov $0x100500, %ebx
    call AT(read32)
    cmp $0x11111111, %eax
    jne fail
    mov $0x300500, %ebx
    call AT(read32)
    cmp $0x33333333, %eax
    jne fail
    mov $0x02, %al
    out %al, $0x92
    call check_a20_on
    print32 a20_text

    /* Low RAM, and the reset vector's far jump in the BIOS below 1 MB and at the top */
    mov $0x500, %ebx
    call AT(read32)
    cmp $0x11111111, %eax
    jne fail
    mov $0xffff0, %ebx
    call AT(read8)
    cmp $0xea, %eax
    jne fail
    mov $0xfffffff0, %ebx
    call AT(read8)
    cmp $0xea, %eax
    jne fail
    print32 outside_text
    jmp power_off32

check_a20_on:
    mov $0x100500, %ebx
    call AT(read32)
    cmp $0x22222222, %eax
    jne fail
    mov $0x300500, %ebx
    call AT(read32)
    cmp $0x44444444, %eax
    jne fail
    ret

/* The loads, each of the address in ebx: eax (edx:eax for read64). */
loads_start:
read8:
    movzbl (%ebx), %eax
    ret
read16:
    movzwl (%ebx), %eax
    ret
read32:
    mov (%ebx), %eax
    ret
read64:
    movq (%ebx), %mm0
    movd %mm0, %eax
    psrlq $32, %mm0
    movd %mm0, %edx
    emms
    ret
loads_end:

fail:
    fail32 fail_text, __LINE__

    guest_runtime16
    guest_runtime32
    guest_gdt

sizes_text:
    .asciz "unpaged-ram: 8, 16, 32 and 64-bit loads, one across a page\n"
end_text:
    .asciz "unpaged-ram: the last bytes of RAM, and nothing beyond\n"
a20_text:
    .asciz "unpaged-ram: A20 masked and unmasked under the same loads\n"
outside_text:
    .asciz "unpaged-ram: low RAM and the BIOS below 1 MB and at the top\n"
fail_text:
    .asciz "unpaged-ram: check failed\n"

    reset_vector start
