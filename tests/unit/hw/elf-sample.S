/* A small program for the ELF loader tests: two functions, an object and a bss tail, linked
   for both 32- and 64-bit x86. */
    .text
    .globl _start
    .type _start, @function
_start:
    call helper
    hlt
    .size _start, . - _start

    .globl helper
    .type helper, @function
helper:
    nop
    nop
    ret
    .size helper, . - helper

    .data
    .globl table
    .type table, @object
table:
    .long 0x11223344, 0x55667788
    .size table, . - table

    .bss
    .globl scratch
scratch:
    .skip 256
