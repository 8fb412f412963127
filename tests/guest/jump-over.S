/* Forward conditional jumps over a few instructions, which a block may take as the way it goes
   on and leave the code jumped over to a side exit: a loop of the range decoder's shape whose
   data sends each jump both ways, and divide errors taken just after such a jump and inside the
   code jumped over, whose handler reports the faulting EIP and the flags it was given. */
#include "guest.h"

#define DE_AT 0x7000      /* the division's EIP */
#define DE_OFF 0x7004     /* the faulting EIP less DE_AT, or ffffffff */
#define DE_FLAGS 0x7008   /* the arithmetic flags the handler saw, or ffffffff */
#define DE_RESUME 0x700c  /* where the handler goes on */

/* Eight rounds on eax = x, ebx = y, edx = acc: an if without an else (shifting in when x is
   small), another inside it landing at the same place, an if-else, and ADC, SBB and RCL reading
   the carry just after each place where both ways meet. esi: the flags at the end. */
.macro rounds
    mov $8, %ecx
1:  cmp $0x00ffffff, %eax
    ja 2f
    shl $8, %eax
    add %ebx, %edx
    cmp %ebx, %eax
    jb 2f
    sub %ebx, %eax
2:  adc $0x11, %edx
    ror $3, %ebx
    test $2, %ebx
    jz 3f
    xor %ebx, %eax
    neg %eax
    jmp 4f
3:  add $0x9e3779b9, %eax
4:  sbb $0, %edx
    cmp %eax, %edx
    jae 5f
    inc %edx
5:  rcl $3, %edx
    dec %ecx
    jnz 1b
    pushf
    pop %esi
    and $0x8d5, %esi
.endm

/* One division after setup: a line with the name, EAX afterwards, the faulting EIP less the
   division's own address and the arithmetic flags the handler saw (ffffffff without a fault). */
.macro divide_at name, setup, div
    movl $-1, DE_OFF
    movl $-1, DE_FLAGS
    movl $1f, DE_RESUME
    movl $2f, DE_AT
    \setup
2:  \div
1:  push %eax
    print32 \name
    pop %eax
    call hex32
    print32 space_text
    mov DE_OFF, %eax
    call hex32
    print32 space_text
    mov DE_FLAGS, %eax
    call hex32
    print32 newline32
.endm

    protected_mode_with_idt

    /* The loop over each start, every result folded into edi. */
    xor %edi, %edi
    mov $(starts + BIOS_BASE), %ebp
    mov $6, %ecx
6:  push %ecx
    mov (%ebp), %eax
    mov 4(%ebp), %ebx
    mov 8(%ebp), %edx
    rounds
    rol $7, %edi
    xor %eax, %edi
    rol $7, %edi
    xor %ebx, %edi
    rol $7, %edi
    xor %edx, %edi
    rol $7, %edi
    xor %esi, %edi
    add $12, %ebp
    pop %ecx
    dec %ecx
    jnz 6b
    print_hex_line32 loop_text, %edi

    /* 5 - 6 borrows: the jump over the add is taken and the division sees the compare's flags;
       5 - 4 does not: the add runs and it sees the add's; the division inside the code jumped
       over sees the add's too, and the one jumped over does not run. */
    divide_at taken_text, "mov $5, %eax; xor %edx, %edx; xor %ecx, %ecx; cmp $6, %eax; jb 3f; add $0x7ffffffb, %eax; 3:", "divl %ecx"
    divide_at through_text, "mov $5, %eax; xor %edx, %edx; xor %ecx, %ecx; cmp $4, %eax; jb 3f; add $0x7ffffffb, %eax; 3:", "divl %ecx"
    divide_at inside_text, "mov $5, %eax; xor %edx, %edx; xor %ecx, %ecx; cmp $4, %eax; jb 3f; add $0x7ffffffb, %eax", "divl %ecx; 3:"
    divide_at over_text, "mov $5, %eax; xor %edx, %edx; xor %ecx, %ecx; cmp $6, %eax; jb 3f; add $0x7ffffffb, %eax", "divl %ecx; 3:"
    jmp power_off32

divide_error:
    push %eax
    mov 4(%esp), %eax
    sub DE_AT, %eax
    mov %eax, DE_OFF
    mov 12(%esp), %eax
    and $0x8d5, %eax
    mov %eax, DE_FLAGS
    mov DE_RESUME, %eax
    mov %eax, 4(%esp)
    pop %eax
    iret

    protected_mode_support

    idt_begin
    gate divide_error
    .rept 0x30 - 1
    gate unexpected
    .endr
    idt_finish

starts:
    .long 0x00001234, 0x89abcdef, 0
    .long 0x7fffffff, 0x00000001, 5
    .long 0x00000000, 0xffffffff, 0xfffffff0
    .long 0x00ffffff, 0x01000000, 0x80000000
    .long 0x00010000, 0x00000100, 0x12345678
    .long 0x00800000, 0x00ffffff, 0x00000001
loop_text:
    .asciz "jump-over: loop "
taken_text:
    .asciz "jump-over: fault after the jump taken "
through_text:
    .asciz "jump-over: fault after the fall-through "
inside_text:
    .asciz "jump-over: fault inside the code jumped over "
over_text:
    .asciz "jump-over: fault jumped over "
space_text:
    .asciz " "
unexpected_text:
    .asciz "jump-over: unexpected interrupt\n"

    reset_vector start
