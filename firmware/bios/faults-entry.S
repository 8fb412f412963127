/* The exception stubs of POST's flat 32-bit mode: each pushes its vector (and a zero where the
   CPU pushes no error code) and hands the frame to post_fault. */
#include "layout.h"

    .section .text, "ax"
    .code32

.macro stub n, has_error
fault_stub_\n:
    .if \has_error == 0
    pushl $0
    .endif
    pushl $\n
    jmp fault_common
.endm

    stub 0, 0
    stub 1, 0
    stub 2, 0
    stub 3, 0
    stub 4, 0
    stub 5, 0
    stub 6, 0
    stub 7, 0
    stub 8, 1
    stub 9, 0
    stub 10, 1
    stub 11, 1
    stub 12, 1
    stub 13, 1
    stub 14, 1
    stub 15, 0
    stub 16, 0
    stub 17, 1
    stub 18, 0
    stub 19, 0

fault_common:
    pushal
    push %esp
    call post_fault
1:  cli
    hlt
    jmp 1b

    .section .rodata, "a"
    .globl fault_stubs
fault_stubs:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19
    .long fault_stub_\n
    .endr
