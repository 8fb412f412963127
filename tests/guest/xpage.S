/* Direct calls and jumps onto another page, taken many times from code in RAM under paging:
   the callee's page remapped to other code (a page-table change with INVLPG, then another with
   a CR3 reload), written over, its TLB slot taken by a data page in turn, and faulting inside;
   then a loop of jumps between two pages that only the timer interrupt ends.

   Virtual pages: CALLER (the caller loops and the first half of the jump loop), CALLEE (one of
   three callees, by its page-table entry), OTHER (the second half of the jump loop), FAULTING
   (a callee reading DATA). */
#include "guest.h"

#define PAGE_DIR 0x10000
#define PAGE_TABLE0 0x11000
#define PAGE_TABLE1 0x12000
#define CALLER 0x400000
#define CALLEE 0x401000
#define OTHER 0x402000
#define CALLER_PHYS 0x20000
#define ADD1_PHYS 0x21000   /* callee: ebx += 1 */
#define ADD256_PHYS 0x22000 /* callee: ebx += 0x100 */
#define ADD64K_PHYS 0x24000 /* callee: ebx += 0x10000 */
#define FAULTING_PHYS 0x25000 /* callee: ebx += 3, reading DATA between the additions */
#define DATA 0x403000       /* not present until the page fault handler maps it */
#define FAULTING 0x404000   /* the faulting callee's page */
#define DATA_PHYS 0x26000
#define FAULT_EIP 0x7004    /* where the handler records the faulting EIP */
#define FAULTS 0x7008
#define OTHER_PHYS 0x23000
#define CONFLICT 0x101000   /* a data page with CALLEE's soft-TLB slot */
#define TICKS 0x7000
#define ROUNDS 20000

/* Runs a caller loop: ROUNDS calls of its callee, with a read of esi's address after each
   (none when esi is 0); checks that ebx came out as expected, then prints it. */
.macro run_calls text, conflict, expected, caller=caller_code
    xor %ebx, %ebx
    mov $ROUNDS, %ecx
    mov $\conflict, %esi
    mov $(CALLER - BIOS_BASE + (\caller - caller_code)), %eax
    call *%eax
    cmp $\expected, %ebx
    jne fail
    print_hex_line32 \text, %ebx
.endm

    protected_mode_with_idt
    movl $0, TICKS
    copy_code caller_code, caller_end, CALLER_PHYS
    copy_code add1_code, add1_end, ADD1_PHYS
    copy_code add256_code, add256_end, ADD256_PHYS
    copy_code add64k_code, add64k_end, ADD64K_PHYS
    copy_code faulting_code, faulting_end, FAULTING_PHYS
    copy_code other_code, other_end, OTHER_PHYS
    paging_two_tables PAGE_DIR, PAGE_TABLE0, PAGE_TABLE1, CALLER_PHYS, 0x003, 0x003
    movl $(ADD1_PHYS | 0x003), PAGE_TABLE1 + 4
    movl $(OTHER_PHYS | 0x003), PAGE_TABLE1 + 8

    run_calls first_text, 0, ROUNDS
    /* The callee's page now maps the other callee: the chained call must find it. */
    movl $(ADD256_PHYS | 0x003), PAGE_TABLE1 + 4
    invlpg CALLEE
    run_calls invlpg_text, 0, (ROUNDS*0x100)
    movl $(ADD64K_PHYS | 0x003), PAGE_TABLE1 + 4
    mov %cr3, %eax
    mov %eax, %cr3
    run_calls cr3_text, 0, (ROUNDS*0x10000)
    /* The first callee again, written over: "add $1" becomes "add $3". */
    movl $(ADD1_PHYS | 0x003), PAGE_TABLE1 + 4
    mov %cr3, %eax
    mov %eax, %cr3
    movb $3, CALLEE + 2
    run_calls written_text, 0, (ROUNDS*3)
    /* A data page pushes the callee's entry out of its slot between calls, to the victims and
       back; then, while it is out, the page is remapped. */
    run_calls conflict_text, CONFLICT, (ROUNDS*3)
    mov CONFLICT, %eax
    movl $(ADD256_PHYS | 0x003), PAGE_TABLE1 + 4
    invlpg CALLEE
    run_calls remapped_text, CONFLICT, (ROUNDS*0x100)
    /* A callee that faults on its first run, made for the call from the other page: the fault
       is taken at the load, after the callee's first two additions, which count once. */
    movl $0, FAULTS
    movl $(FAULTING_PHYS | 0x003), PAGE_TABLE1 + 16
    run_calls fault_text, 0, (ROUNDS*3), faulting_caller
    cmpl $1, FAULTS
    jne fail
    cmpl $(FAULTING + (faulting_load - faulting_code) - BIOS_BASE), FAULT_EIP
    jne fail

    /* Jumps between two pages, chained both ways, until the timer has ticked enough. */
    mov $0xfe, %al
    out %al, $0x21
    pit_start_1khz
    sti
    mov $(CALLER - BIOS_BASE + (jump_loop - caller_code)), %eax
    call *%eax
    cli
    print32 loop_text
    jmp power_off32

fail:
    fail32 fail_text, __LINE__

/* Code run from RAM. Calls and jumps to the other pages are encoded by hand: their targets are
   virtual addresses, not places in the image. */
caller_code:
1:  .byte 0xe8  /* call CALLEE */
    .long CALLEE - (CALLER + (2f - caller_code))
2:  test %esi, %esi
    jz 3f
    mov (%esi), %edx
3:  dec %ecx
    jnz 1b
    ret
faulting_caller:
6:  .byte 0xe8  /* call FAULTING */
    .long FAULTING - (CALLER + (7f - caller_code))
7:  dec %ecx
    jnz 6b
    ret
jump_loop:
    cmpl $10, TICKS
    jae 4f
    .byte 0xe9  /* jmp OTHER */
    .long OTHER - (CALLER + (5f - caller_code))
5:
4:  ret
caller_end:

add1_code:
    add $1, %ebx
    ret
add1_end:
add256_code:
    add $0x100, %ebx
    ret
add256_end:
add64k_code:
    add $0x10000, %ebx
    ret
add64k_end:

faulting_code:
    add $1, %ebx
    add $1, %ebx
faulting_load:
    mov DATA, %eax
    add $1, %ebx
    ret
faulting_end:

other_code:
    .byte 0xe9  /* jmp jump_loop */
    .long (CALLER + (jump_loop - caller_code)) - (OTHER + 5)
other_end:

/* Records the faulting EIP, maps DATA and returns to the faulting instruction. */
page_fault:
    push %eax
    mov 8(%esp), %eax
    mov %eax, FAULT_EIP
    incl FAULTS
    movl $(DATA_PHYS | 0x003), PAGE_TABLE1 + 12
    pop %eax
    add $4, %esp
    iret

    irq0_counting_idt TICKS, page_fault

first_text:
    .asciz "xpage: chained calls onto another page: "
invlpg_text:
    .asciz "xpage: after a remap and INVLPG: "
cr3_text:
    .asciz "xpage: after a remap and a CR3 reload: "
written_text:
    .asciz "xpage: after the callee was written over: "
conflict_text:
    .asciz "xpage: with a data page in the callee's TLB slot: "
remapped_text:
    .asciz "xpage: remapped while out of its slot: "
fault_text:
    .asciz "xpage: a callee faulting once inside: "
loop_text:
    .asciz "xpage: the timer ended a loop of jumps between two pages\n"
unexpected_text:
    .asciz "xpage: unexpected interrupt\n"
fail_text:
    .asciz "xpage: check failed\n"

    reset_vector start
