/* One physical code page mapped at several virtual addresses and run at ring 3 from each in turn,
   many times over: every result that depends on where the code runs must come out for the address
   it ran at. The page's code finds its own address from a return address it pushed, calls and
   jumps relatively, adds the return addresses of its calls relative to that address, takes a page
   fault in the middle of a block (the handler records the faulting EIP and steps over the
   instruction), and calls into code that runs into the next page and into a function on it. The
   next page maps one of two physical pages, by alias: a block made from code running into it must
   not be taken for another alias whose next page differs. Between the passes the code is written
   over, on the first page (an immediate) and on one of the next pages (the end of the instruction
   that runs into it), through yet another virtual address.

   Aliases (the first page, CODE_P, at each; the page after it NEXT_P or NEXT_Q):
   0x30000 (the one-to-one map, NEXT_P), 0x400000 (NEXT_P), 0x403000 (NEXT_Q),
   0x40a000 (NEXT_P), 0x7fe000 (NEXT_Q). */
#include "guest.h"

#define DIR 0x10000
#define TABLE0 0x11000
#define TABLE1 0x12000
#define CODE_P 0x30000
#define NEXT_P 0x31000
#define NEXT_Q 0x32000
#define TSS 0x8000
#define FAULT_EIP 0x7000
#define FAULTS 0x7004
#define TOTAL 0x7008
#define ROUND 0x700c
#define STACK3_TOP 0x80000
#define UNMAPPED 0x800000
#define ROUNDS 20
#define NEXT_FUNC 0x10    /* the function's offset on the next page */
#define USER_PTE 0x007    /* present, writable, user */
#define SEL_CODE3 0x23
#define SEL_DATA3 0x2b
#define SEL_TSS 0x30

/* The page-table entries of an alias at va (in the second 4 MB): CODE_P, then next. */
.macro map_alias va, next
    movl $(CODE_P | USER_PTE), TABLE1 + ((\va - 0x400000) >> 10)
    movl $(\next | USER_PTE), TABLE1 + ((\va - 0x400000) >> 10) + 4
.endm

    protected_mode_with_idt
    lgdt alias_gdt_descriptor + BIOS_BASE
    copy_code alias_code, alias_end, CODE_P
    copy_code next_p, next_p_end, NEXT_P
    copy_code next_q, next_q_end, NEXT_Q
    /* The ring-0 stack for faults and the way back from ring 3. */
    mov $TSS, %edi
    xor %eax, %eax
    mov $(0x68 / 4), %ecx
    rep stosl
    movl $STACK_TOP, TSS + 4
    movl $SEL_DATA32, TSS + 8
    movw $0x68, TSS + 0x66
    mov $SEL_TSS, %ax
    ltr %ax

    /* The low 4 MB one to one, the second 4 MB empty but for the aliases, user pages. */
    map_low_4mb TABLE0, USER_PTE
    mov $TABLE1, %edi
    xor %eax, %eax
    mov $(2 * 1024), %ecx
    rep stosl
    movl $(TABLE0 | USER_PTE), DIR
    movl $(TABLE1 | USER_PTE), DIR + 4
    map_alias 0x400000, NEXT_P
    map_alias 0x403000, NEXT_Q
    map_alias 0x40a000, NEXT_P
    map_alias 0x7fe000, NEXT_Q
    mov $DIR, %eax
    mov %eax, %cr3
    mov %cr0, %eax
    or $0x80000000, %eax
    mov %eax, %cr0
    jmp 2f
2:  movl $0, FAULTS

    /* To ring 3 with IOPL 3, so that it prints on COM1 itself. */
    pushl $SEL_DATA3
    pushl $STACK3_TOP
    pushl $0x3002
    pushl $SEL_CODE3
    pushl $(ring3 + BIOS_BASE)
    iret

/* Back from ring 3 (int $0x30). */
ring3_done:
    mov $SEL_DATA32, %ax
    mov %ax, %ds
    mov %ax, %es
    cmpl $(3 * ROUNDS * 5), FAULTS
    jne fail
    print_hex_line32 faults_text, FAULTS
    jmp power_off32

/* Records the faulting EIP and goes on after the 6-byte load that faulted. */
page_fault:
    push %eax
    mov 8(%esp), %eax
    mov %eax, FAULT_EIP
    addl $6, 8(%esp)
    incl FAULTS
    pop %eax
    add $4, %esp
    iret

fail:
    fail32 fail_text, 0

/* ---- ring 3: a flat code segment, EIP is the linear address ---- */
ring3:
    mov $SEL_DATA3, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %fs
    mov %ax, %gs
    call run_all
    print_hex_line32 first_text, TOTAL
    /* "add $1" of the called function becomes "add $7", written through the one-to-one map. */
    movl $7, CODE_P + (add_imm - alias_code)
    call run_all
    print_hex_line32 written_text, TOTAL
    /* The end of the instruction running into NEXT_Q changes: only its aliases see it. */
    movw $0x7788, NEXT_Q
    call run_all
    print_hex_line32 next_written_text, TOTAL
    int $0x30

/* ROUNDS passes over the aliases, each call with a loop count of the pass's number; TOTAL: the
   sum of what the calls return. Any result for the wrong address fails at once. */
run_all:
    movl $0, TOTAL
    movl $ROUNDS, ROUND
1:  mov $(aliases + BIOS_BASE), %ebp
2:  mov (%ebp), %esi
    test %esi, %esi
    jz 3f
    movl $0, FAULT_EIP
    mov ROUND, %ebx
    call *%esi
    cmp (%ebp), %edx
    jne 4f
    mov FAULT_EIP, %ecx
    sub (%ebp), %ecx
    cmp $(fault_insn - alias_code), %ecx
    jne 5f
    add %eax, TOTAL
    add %edi, TOTAL
    add $4, %ebp
    jmp 2b
3:  decl ROUND
    jnz 1b
    ret
4:  fail32 address_text, 0
5:  fail32 fault_eip_text, 0

    .balign 4
aliases:
    .long CODE_P, 0x400000, 0x403000, 0x40a000, 0x7fe000, 0

/* ---- the aliased page: position-independent code; ebx: the loop count. Returns eax (a sum),
   edx (the page's address as its own call found it) and edi (the immediate read across the page
   end); uses ecx and esi. ---- */
alias_code:
    call 1f
1:  pop %edx
    sub $(1b - alias_code), %edx
    xor %eax, %eax
    mov %ebx, %ecx
2:  call add_return
    test $1, %cl
    jz 3f
    add $0x10, %eax
3:  dec %ecx
    jnz 2b
    add $3, %eax
fault_insn:
    mov UNMAPPED, %esi      /* 6 bytes; faults */
    add $5, %eax
    call cross_page
    call alias_code + 0x1000 + NEXT_FUNC
    ret

/* Adds its return address's offset on the page, and an immediate. */
add_return:
    mov (%esp), %esi
    sub %edx, %esi
    add %esi, %eax
    .byte 0x05              /* add $imm32, %eax */
add_imm:
    .long 1
    ret

    .skip 0xff0 - (. - alias_code), 0xcc
cross_page:                 /* at 0xff0 */
    add $0x1000, %eax
    .skip 0xffd - (. - alias_code), 0x90
    .byte 0xbf, 0x11, 0x22  /* mov $imm32, %edi: its last two bytes begin the next page */
alias_end:

next_p:
    .byte 0x33, 0x44
    ret
    .skip NEXT_FUNC - (. - next_p), 0xcc
    add $0x100, %eax
    ret
next_p_end:

next_q:
    .byte 0x55, 0x66
    ret
    .skip NEXT_FUNC - (. - next_q), 0xcc
    add $0x10000, %eax
    ret
next_q_end:

    .balign 8
alias_gdt:
    .quad 0
    .quad 0x00cf9a0f0000ffff  /* 0x08: code, base 0xf0000, as the start left it */
    .quad 0x00cf92000000ffff  /* 0x10: data, base 0 */
    .quad 0x00cf9a000000ffff  /* 0x18: code, base 0 */
    .quad 0x00cffa000000ffff  /* 0x23: ring-3 code, base 0 */
    .quad 0x00cff2000000ffff  /* 0x2b: ring-3 data, base 0 */
    .quad 0x0000890080000067  /* 0x30: the TSS at 0x8000 */
alias_gdt_end:
alias_gdt_descriptor:
    .word alias_gdt_end - alias_gdt - 1
    .long alias_gdt + BIOS_BASE

unexpected:
    fail32 unexpected_text, 0
    guest_runtime32
    guest_gdt

    idt_begin
    .rept 14
    gate unexpected
    .endr
    gate page_fault
    .rept 0x30 - 15
    gate unexpected
    .endr
    .word ring3_done        /* 0x30: a trap gate ring 3 may use */
    .word SEL_CODE32
    .word 0xef00
    .word 0
    idt_finish

first_text:
    .asciz "codealias: the page run at five addresses: "
written_text:
    .asciz "codealias: after its called function was written over: "
next_written_text:
    .asciz "codealias: after one of the next pages was written over: "
faults_text:
    .asciz "codealias: faults taken inside the page: "
address_text:
    .asciz "codealias: the page's own call found another address\n"
fault_eip_text:
    .asciz "codealias: a fault inside the page reported another EIP\n"
unexpected_text:
    .asciz "codealias: unexpected interrupt\n"
fail_text:
    .asciz "codealias: check failed\n"

    reset_vector start
