/* Switches between two address spaces (two page directories, A and B) that map one virtual
   page V to different physical pages, while the tables of the space not running, or of the
   running one without INVLPG, are changed in between. After each CR3 write every access must
   see what the tables hold at that moment: the other page, a fault for an entry made
   not-present or read-only, the accessed and dirty bits set again where they were cleared, and
   code called on V as last mapped there.

   The low 4 MB are mapped one to one in both spaces (not global); V is the first page of the
   second 4 MB, through TABLE_A in A and TABLE_B (or TABLE_B2) in B. */
#include "guest.h"

#define DIR_A 0x10000
#define DIR_B 0x11000
#define TABLE0 0x12000
#define TABLE_A 0x13000
#define TABLE_B 0x14000
#define TABLE_B2 0x15000
#define PAGE_A 0x20000
#define PAGE_B 0x21000
#define PAGE_C 0x22000
#define PAGE_D 0x23000
#define PAGE_E 0x24000
#define V 0x400000
#define WORD 0x800
#define CODE 0x100         /* on each page: "mov $page's number, %eax; ret" */
#define VALUE_A 0x00000001
#define VALUE_B 0x00000100
#define VALUE_C 0x00010000
#define VALUE_D 0x01000000
#define ROUNDS 100
#define FAULTS 0x7000
#define TICKS 0x7004
#define PTE 0x003          /* present, writable, supervisor */

.macro to_a
    mov $DIR_A, %eax
    mov %eax, %cr3
.endm
.macro to_b
    mov $DIR_B, %eax
    mov %eax, %cr3
.endm

/* Page page gets its word and its code returning number. */
.macro fill_page page, value, number
    movl $\value, \page + WORD
    mov $(\page + CODE), %edi
    mov $(called_code + BIOS_BASE), %esi
    mov $(called_end - called_code), %ecx
    rep movsb
    movl $\number, \page + CODE + 1
.endm

    protected_mode_with_idt
    mov $DIR_A, %edi
    xor %eax, %eax
    mov $(6 * 1024), %ecx   /* both directories and the four tables */
    rep stosl
    /* One to one below 4 MB in both spaces. */
    map_low_4mb TABLE0, PTE
    movl $(TABLE0 | PTE), DIR_A
    movl $(TABLE0 | PTE), DIR_B
    movl $(TABLE_A | PTE), DIR_A + 4
    movl $(TABLE_B | PTE), DIR_B + 4
    movl $(PAGE_A | PTE), TABLE_A
    movl $(PAGE_B | PTE), TABLE_B
    movl $(PAGE_D | PTE), TABLE_B2
    fill_page PAGE_A, VALUE_A, 1
    fill_page PAGE_B, VALUE_B, 2
    fill_page PAGE_C, VALUE_C, 3
    fill_page PAGE_D, VALUE_D, 4
    movl $0, FAULTS
    to_a
    mov %cr0, %eax
    or $0x80010000, %eax    /* paging, and write protection for supervisor writes */
    mov %eax, %cr0
    jmp 2f
2:

    /* Both spaces in turn: each read sees its own space's page. */
    xor %ebx, %ebx
    mov $ROUNDS, %ecx
1:  to_a
    add V + WORD, %ebx
    to_b
    add V + WORD, %ebx
    dec %ecx
    jnz 1b
    cmp $(ROUNDS * (VALUE_A + VALUE_B)), %ebx
    jne fail
    print_hex_line32 turns_text, %ebx

    /* B's entry for V moved between PAGE_B and PAGE_C while A runs, with no INVLPG (the entry
       is not of the running space): B's next read sees the page just set. */
    xor %ebx, %ebx
    mov $ROUNDS, %ecx
1:  to_a
    add V + WORD, %ebx
    xorl $(PAGE_B ^ PAGE_C), TABLE_B
    to_b
    add V + WORD, %ebx
    dec %ecx
    jnz 1b
    cmp $(ROUNDS * VALUE_A + ROUNDS / 2 * (VALUE_B + VALUE_C)), %ebx
    jne fail
    print_hex_line32 away_text, %ebx
    movl $(PAGE_B | PTE), TABLE_B

    /* B's own entry moved while B runs, with no INVLPG: whatever B reads before the next CR3
       write, after a switch to A and back it sees the new page. */
    xor %ebx, %ebx
    mov $ROUNDS, %ecx
1:  to_b
    mov V + WORD, %eax
    xorl $(PAGE_B ^ PAGE_C), TABLE_B
    to_a
    to_b
    add V + WORD, %ebx
    dec %ecx
    jnz 1b
    cmp $(ROUNDS / 2 * (VALUE_B + VALUE_C)), %ebx
    jne fail
    print_hex_line32 own_text, %ebx
    movl $(PAGE_B | PTE), TABLE_B

    /* B's directory entry moved between TABLE_B and TABLE_B2 while A runs. */
    xor %ebx, %ebx
    mov $ROUNDS, %ecx
1:  to_a
    xorl $(TABLE_B ^ TABLE_B2), DIR_B + 4
    to_b
    add V + WORD, %ebx
    dec %ecx
    jnz 1b
    cmp $(ROUNDS / 2 * (VALUE_B + VALUE_D)), %ebx
    jne fail
    print_hex_line32 dir_text, %ebx
    movl $(TABLE_B | PTE), DIR_B + 4

    /* B's entry made not-present, then read-only, while A runs: B's read, then B's write,
       faults each time (the handler makes the entry present and writable again). */
    movl $0, FAULTS
    mov $ROUNDS, %ecx
1:  to_b
    mov V + WORD, %eax      /* B's entry in the TLB */
    to_a
    andl $~1, TABLE_B
    to_b
    mov V + WORD, %eax
    to_a
    andl $~2, TABLE_B
    to_b
    movl $VALUE_B, V + WORD
    dec %ecx
    jnz 1b
    cmpl $(2 * ROUNDS), FAULTS
    jne fail
    print_hex_line32 fault_text, FAULTS

    /* The accessed and dirty bits of B's entry cleared while A runs: B's read sets the
       accessed bit again, B's write the dirty bit. */
    xor %ebx, %ebx
    mov $ROUNDS, %ecx
1:  to_b
    movl $VALUE_B, V + WORD
    to_a
    andl $~0x60, TABLE_B
    to_b
    mov V + WORD, %eax
    mov TABLE_B, %eax
    and $0x60, %eax
    add %eax, %ebx          /* 0x20 each round */
    to_a
    andl $~0x40, TABLE_B
    to_b
    movl $VALUE_B, V + WORD
    mov TABLE_B, %eax
    and $0x60, %eax
    add %eax, %ebx          /* 0x60 each round */
    dec %ecx
    jnz 1b
    cmp $(ROUNDS * 0x80), %ebx
    jne fail
    print_hex_line32 bits_text, %ebx

    /* Code on V, called in both spaces in turn, B's page moved between PAGE_B and PAGE_C while
       A runs: each call runs the code its space maps at that moment. */
    xor %ebx, %ebx
    mov $ROUNDS, %ecx
    mov $(V + CODE - BIOS_BASE), %edx  /* the code segment starts at BIOS_BASE */
1:  to_a
    call *%edx
    add %eax, %ebx
    xorl $(PAGE_B ^ PAGE_C), TABLE_B
    to_b
    call *%edx
    add %eax, %ebx
    dec %ecx
    jnz 1b
    cmp $(ROUNDS * 1 + ROUNDS / 2 * (2 + 3)), %ebx
    jne fail
    print_hex_line32 code_text, %ebx

    /* B runs code on PAGE_E at V; A writes that code through a page of its own mapped to
       PAGE_E (V + 0x1000), A's write entry made while the page held no code yet: each of A's
       writes after a switch back must still reach B's next call. */
    movl $(PAGE_E | PTE), TABLE_B
    movl $(PAGE_E | PTE), TABLE_A + 4
    to_a
    mov $(V + 0x1000 + CODE), %edi
    mov $(called_code + BIOS_BASE), %esi
    mov $(called_end - called_code), %ecx
    rep movsb
    xor %ebx, %ebx
    mov $ROUNDS, %ecx
1:  to_a
    mov %ecx, V + 0x1000 + CODE + 1
    to_b
    call *%edx
    add %eax, %ebx
    dec %ecx
    jnz 1b
    cmp $(ROUNDS * (ROUNDS + 1) / 2), %ebx
    jne fail
    print_hex_line32 written_text, %ebx
    jmp power_off32

page_fault:
    incl FAULTS
    orl $0x003, TABLE_B
    invlpg V
    add $4, %esp            /* the error code */
    iret

fail:
    fail32 fail_text, __LINE__

called_code:
    mov $0, %eax
    ret
called_end:

    irq0_counting_idt TICKS, page_fault

turns_text:
    .asciz "addrspace: both spaces in turn: "
away_text:
    .asciz "addrspace: the other space's entry moved: "
own_text:
    .asciz "addrspace: the running space's entry moved, no INVLPG: "
dir_text:
    .asciz "addrspace: the other space's directory entry moved: "
fault_text:
    .asciz "addrspace: faults after entries made not-present and read-only: "
bits_text:
    .asciz "addrspace: accessed and dirty bits set again: "
code_text:
    .asciz "addrspace: code called in both spaces: "
written_text:
    .asciz "addrspace: code written from the other space: "
unexpected_text:
    .asciz "addrspace: unexpected interrupt\n"
fail_text:
    .asciz "addrspace: check failed\n"

    reset_vector start
