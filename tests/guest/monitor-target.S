/* A guest for monitor sessions: writes a known pattern into one page, maps that page at a
   virtual address through its own page tables, turns paging on and then loops reading CMOS
   byte 0x0e, with a flat code segment, until something outside (the monitor's "o") writes 0xa5 there, when it powers off.
   Pattern byte i of the page is (i * 7 + 3) & 0xff. */
#include "guest.h"

#define PAGE_DIR 0x10000
#define PAGE_TABLE0 0x11000
#define PAGE_TABLE1 0x12000
#define PATTERN_VIRT 0x400000
#define PATTERN_PHYS 0x20000

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    enter_protected_mode pm32
pm32:
    flat_segments32
    /* A flat code segment too, so that EIP is the linear address of the code. */
    enter_flat_code flat32
flat32:

    /* The pattern, one page at PATTERN_PHYS. */
    mov $PATTERN_PHYS, %edi
    xor %ecx, %ecx
1:  mov %ecx, %eax
    imul $7, %eax
    add $3, %eax
    mov %al, (%edi, %ecx)
    inc %ecx
    cmp $4096, %ecx
    jne 1b

    /* Table 0 maps the first 4 MB onto themselves; table 1 maps the pattern at 4 MB, read-only
       for user code, so that info mem shows two ranges of different protection. */
    paging_two_tables PAGE_DIR, PAGE_TABLE0, PAGE_TABLE1, PATTERN_PHYS, 0x005, 0x007
    mov $0x0e, %al
    out %al, $0x70
    xor %al, %al
    out %al, $0x71
    print32 ready_text

    /* Wait for the monitor: CMOS byte 0x0e becomes 0xa5. */
wait_loop:
    mov $0x0e, %al
    out %al, $0x70
    in $0x71, %al
    cmp $0xa5, %al
    jne wait_loop
    print32 released_text
    jmp power_off32

    guest_runtime16
    guest_runtime32
    guest_gdt
    flat_code_gdt

ready_text:
    .asciz "monitor-target: pattern written, paging on, waiting on CMOS 0x0e\n"
released_text:
    .asciz "monitor-target: released by the monitor\n"

    reset_vector start
