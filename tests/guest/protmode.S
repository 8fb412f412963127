/* Real mode to 32-bit protected mode through the GDT, then paging: an identity map of the first
   4 MB plus one page of the second 4 MB mapped elsewhere, checked by writing through the mapping
   and reading the physical page. */
#include "guest.h"

#define PAGE_DIR 0x10000
#define PAGE_TABLE0 0x11000
#define PAGE_TABLE1 0x12000
#define MAPPED_VIRT 0x400000
#define MAPPED_PHYS 0x20000

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    print16 real_text
    enter_protected_mode pm32
pm32:
    flat_segments32
    print32 pm_text
    mov %cr0, %eax
    test $1, %eax
    jz fail

    /* Page table 0: the first 4 MB onto themselves; table 1: one page at 4 MB. */
    paging_two_tables PAGE_DIR, PAGE_TABLE0, PAGE_TABLE1, MAPPED_PHYS, 0x003, 0x003
    print32 paging_text
    movl $0x12345678, MAPPED_VIRT
    movl $0x9abcdef0, MAPPED_VIRT + 0xffc
    cmpl $0x12345678, MAPPED_PHYS
    jne fail
    cmpl $0x9abcdef0, MAPPED_PHYS + 0xffc
    jne fail
    /* The page table entry was marked accessed and dirty by the writes. */
    mov PAGE_TABLE1, %eax
    and $0x60, %eax
    cmp $0x60, %eax
    jne fail
    print32 mapped_text
    print32 cr0_text
    mov %cr0, %eax
    call hex32
    print32 newline32
    jmp power_off32

fail:
    fail32 fail_text, __LINE__

    guest_runtime16
    guest_runtime32
    guest_gdt

real_text:
    .asciz "protmode: leaving real mode\n"
pm_text:
    .asciz "protmode: 32-bit protected mode\n"
paging_text:
    .asciz "protmode: paging on\n"
mapped_text:
    .asciz "protmode: 0x400000 maps to 0x20000, accessed and dirty set\n"
cr0_text:
    .asciz "protmode: cr0="
fail_text:
    .asciz "protmode: check failed\n"

    reset_vector start
