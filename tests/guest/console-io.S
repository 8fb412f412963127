/* The front-end tests' guest: an 80x25 text screen with coloured words, ANSI colour output on
   COM2, and then forever: every byte the keyboard controller (translating to set 1) hands over
   is printed on COM1 as "kbd XX", every byte COM2 receives as "com2 XX". Interrupts stay off. */
#include "guest.h"
#include "vga-guest.h"
#define CELL 9
#include "vga-text.h"

#define COM2 0x2f8

/* Writes the text at label to the screen from cell `cell` on in attribute attr. */
.macro screen_text label, cell, attr
    mov $(\label + BIOS_BASE), %esi
    mov $(0xb8000 + 2 * \cell), %edi
    mov $\attr, %ah
    call screen_puts
.endm

    display_program_start
    text_scene32
    /* Blank cells, grey on black, then the words. */
    mov $0xb8000, %edi
    mov $0x0720, %ax
    mov $2000, %ecx
    rep stosw
    screen_text word_red, 0, 0x1c        /* light red on blue */
    screen_text word_green, 86, 0x2f     /* bold white on green */
    screen_text word_plain, 1920, 0x07
    /* No cursor: a blinking one would make two pictures of the same screen differ. */
    mov $0x3d4, %dx
    mov $0x0a, %al
    out %al, %dx
    inc %dx
    mov $0x20, %al
    out %al, %dx

    /* Controller command byte: keyboard interrupt bit, system flag, translation to set 1. */
    mov $0x60, %al
    out %al, $0x64
1:  in $0x64, %al
    test $0x02, %al
    jnz 1b
    mov $0x45, %al
    out %al, $0x60

    mov $(ansi_text + BIOS_BASE), %esi
1:  lodsb
    test %al, %al
    jz 2f
    call com2_putc
    jmp 1b
2:  print32 ready_text

poll:
    in $0x64, %al
    test $0x01, %al
    jz 1f
    in $0x60, %al
    print32 kbd_text
    call hex8_32
    print32 newline32
1:  mov $COM2 + 5, %dx
    in %dx, %al
    test $0x01, %al
    jz poll
    mov $COM2, %dx
    in %dx, %al
    print32 com2_text
    call hex8_32
    print32 newline32
    jmp poll

screen_puts:
1:  lodsb
    test %al, %al
    jz 2f
    stosw
    jmp 1b
2:  ret

com2_putc:
    push %edx
    push %eax
    mov $COM2 + 5, %dx
1:  in %dx, %al
    test $0x20, %al
    jz 1b
    pop %eax
    mov $COM2, %dx
    out %al, %dx
    pop %edx
    ret

    vga_runtime32
    guest_runtime32
    guest_gdt
    reset_vector start

    text_scene_tables

word_red:
    .asciz "ORVA-RED"
word_green:
    .asciz "GREEN-ROW1"
word_plain:
    .asciz "bottom line"
ansi_text:
    .asciz "\033[1;31mALERT\033[0m plain \033[32mgo\033[0m\r\n"
ready_text:
    .asciz "console-io: ready\n"
kbd_text:
    .asciz "kbd "
com2_text:
    .asciz "com2 "
