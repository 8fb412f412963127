/* A page group's check meeting a page memo that INVLPG has emptied, under paging: the same
   translated loads (three through EBX, one group) first read virtual page REMAPPED, which maps
   physical page PHYS, so that EBX's memo holds that page; INVLPG of it empties the memo, which
   keeps its addend; then the loads read page 0 through the same memo. An emptied memo's tags are
   all ones, and page 0 lies just past that: the check must miss there and find page 0, not read
   through the kept addend. */
#include "guest.h"

#define PAGE_DIR 0x10000
#define PAGE_TABLE0 0x11000
#define PAGE_TABLE1 0x12000
#define REMAPPED 0x400000
#define PHYS 0x30000
#define AT 0x100          /* the three words' offset in their page */

    protected_mode_start
    movl $0x00000001, AT
    movl $0x00000010, AT + 4
    movl $0x00000100, AT + 8
    movl $0x00001000, PHYS + AT
    movl $0x00010000, PHYS + AT + 4
    movl $0x00100000, PHYS + AT + 8
    paging_two_tables PAGE_DIR, PAGE_TABLE0, PAGE_TABLE1, PHYS, 0x003, 0x003

    mov $REMAPPED, %ebx
    call sum3
    call sum3
    cmp $0x00111000, %eax
    jne fail
    invlpg REMAPPED
    xor %ebx, %ebx
    call sum3
    cmp $0x00000111, %eax
    jne fail
    print32 done_text
    jmp power_off32

/* eax = the sum of the words at ebx + AT, + 4 and + 8 */
sum3:
    mov AT(%ebx), %eax
    add AT + 4(%ebx), %eax
    add AT + 8(%ebx), %eax
    ret

fail:
    fail32 fail_text, __LINE__

    guest_runtime16
    guest_runtime32
    guest_gdt

done_text:
    .asciz "emptied-memo: a group's check after INVLPG emptied its memo\n"
fail_text:
    .asciz "emptied-memo: check failed\n"

    reset_vector start
