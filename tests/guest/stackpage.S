/* Stack accesses (EBP and ESP based) to one virtual page under paging, while that page is
   remapped between two physical pages with INVLPG or a CR3 reload after every read, and while
   code on it, called with the stack on the same page, is written over through EBP. Every read
   must see the page the tables map at that moment and every call the code as last written.

   Virtual page STACK maps to PAGE_A or PAGE_B: each holds its own word at WORD. */
#include "guest.h"

#define PAGE_DIR 0x10000
#define PAGE_TABLE0 0x11000
#define PAGE_TABLE1 0x12000
#define STACK 0x400000
#define PAGE_A 0x20000
#define PAGE_B 0x21000
#define WORD 0x800
#define VALUE_A 0x11111111
#define VALUE_B 0x02020202
#define CODE 0x100          /* offset of the called code on the page */
#define SAVED_ESP 0x7000
#define ROUNDS 1000
#define CALLS 200           /* n runs from CALLS down to 1 */
#define TICKS 0x7004

.macro reload_cr3
    mov %cr3, %eax
    mov %eax, %cr3
.endm

/* ROUNDS times: a read of WORD, the page remapped to the other physical page and the TLB told
   by flush, another read; the sum must hold both pages' words ROUNDS times. */
.macro remap_between_reads text, flush:vararg
    xor %ebx, %ebx
    mov $ROUNDS, %ecx
1:  add WORD(%ebp), %ebx
    xorl $(PAGE_A ^ PAGE_B), PAGE_TABLE1
    \flush
    add WORD(%ebp), %ebx
    dec %ecx
    jnz 1b
    cmp $((ROUNDS * (VALUE_A + VALUE_B)) & 0xffffffff), %ebx
    jne fail
    print_hex_line32 \text, %ebx
.endm

    protected_mode_with_idt
    movl $VALUE_A, PAGE_A + WORD
    movl $VALUE_B, PAGE_B + WORD
    paging_two_tables PAGE_DIR, PAGE_TABLE0, PAGE_TABLE1, PAGE_A, 0x003, 0x003
    mov $STACK, %ebp

    /* Plain reads and pushes on the page. */
    mov %esp, SAVED_ESP
    mov $(STACK + 0xf00), %esp
    xor %ebx, %ebx
    mov $ROUNDS, %ecx
1:  push WORD(%ebp)
    pop %eax
    add %eax, %ebx
    dec %ecx
    jnz 1b
    mov SAVED_ESP, %esp
    cmp $((ROUNDS * VALUE_A) & 0xffffffff), %ebx
    jne fail
    print_hex_line32 plain_text, %ebx

    /* Remapped between two reads of the page, alternately to B and back to A, with INVLPG and
       then with a CR3 reload. */
    mov PAGE_TABLE1, %eax   /* the table's own TLB entry is in place before the loops */
    remap_between_reads invlpg_text, invlpg STACK
    remap_between_reads cr3_text, reload_cr3

    /* Code on the page, "mov $n, %eax; ret", called with the stack on the page; n is then
       written through EBP, so the write comes after the page became a code page. */
    movl $(PAGE_A | 0x003), PAGE_TABLE1
    invlpg STACK
    mov $(called_end - called_code), %ecx
    mov $(called_code + BIOS_BASE), %esi
    mov $(PAGE_A + CODE), %edi
    rep movsb
    mov %esp, SAVED_ESP
    mov $(STACK + 0xf00), %esp
    xor %ebx, %ebx
    mov $CALLS, %ecx
    mov $(STACK + CODE - BIOS_BASE), %edx  /* the code segment starts at BIOS_BASE */
4:  mov %cl, CODE + 1(%ebp)
    call *%edx
    add %eax, %ebx
    dec %ecx
    jnz 4b
    mov SAVED_ESP, %esp
    cmp $(CALLS * (CALLS + 1) / 2), %ebx
    jne fail
    print_hex_line32 code_text, %ebx
    jmp power_off32

fail:
    fail32 fail_text, __LINE__

called_code:
    mov $0, %eax
    ret
called_end:

    irq0_counting_idt TICKS

plain_text:
    .asciz "stackpage: reads and pushes on the page: "
invlpg_text:
    .asciz "stackpage: remapped with INVLPG between reads: "
cr3_text:
    .asciz "stackpage: remapped with a CR3 reload between reads: "
code_text:
    .asciz "stackpage: code on the page written through EBP: "
unexpected_text:
    .asciz "stackpage: unexpected interrupt\n"
fail_text:
    .asciz "stackpage: check failed\n"

    reset_vector start
