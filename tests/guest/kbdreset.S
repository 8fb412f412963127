/* System reset through the keyboard controller: command 0xfe, then an output-port write with
   bit 0 clear. A marker in RAM at 0:0700, which a reset leaves alone, tells each start which
   one it is. */
#include "guest.h"
#include "kbd-ctl.h"

#define MARKER 0x700
#define AFTER_FE 0x4631     /* "1F" */
#define AFTER_D1 0x4432     /* "2D" */

    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    xor %ax, %ax
    mov %ax, %fs
    cmpw $AFTER_FE, %fs:MARKER
    je second_start
    cmpw $AFTER_D1, %fs:MARKER
    je third_start
    print16 first_text
    movw $AFTER_FE, %fs:MARKER
    kbc_cmd 0xfe
1:  jmp 1b

second_start:
    print16 second_text
    movw $AFTER_D1, %fs:MARKER
    kbc_cmd 0xd1
    kbc_data 0xde  /* A20 on, reset line low */
1:  jmp 1b

third_start:
    print16 third_text
    jmp power_off16

    guest_runtime16

first_text:
    .asciz "kbdreset: first start, resetting through command 0xfe\n"
second_text:
    .asciz "kbdreset: second start, resetting through the output port\n"
third_text:
    .asciz "kbdreset: third start, marker found\n"

    reset_vector start
