/* A multiboot kernel (an ELF file linked at 1 MB, header without load addresses) for the direct
   kernel boot tests: entered in protected mode by the boot ROM, it checks the loader's magic,
   prints its module count and each module's first line on COM1, and powers off. */
#define BIOS_BASE 0  /* linked where it runs: labels are flat addresses */
#include "guest.h"

    .code32
    .section .text
    .globl _start
    .balign 4
multiboot_header:
    .long 0x1badb002
    .long 0x00000003                 /* modules page-aligned, memory information */
    .long -(0x1badb002 + 0x00000003)

_start:
    cli
    mov $STACK_TOP, %esp
    cmp $0x2badb002, %eax
    jne bad_magic
    mov %ebx, %ebp                   /* the information structure */
    print_hex_line32 hello, 20(%ebp) /* mods_count */
    mov 20(%ebp), %ecx
    mov 24(%ebp), %ebx               /* mods_addr */
1:  test %ecx, %ecx
    jz power_off32
    print32 module_text
    mov (%ebx), %esi                 /* the module's bytes up to its first line end */
2:  lodsb
    call putc32
    cmp $'\n', %al
    jne 2b
    add $16, %ebx
    dec %ecx
    jmp 1b

bad_magic:
    fail32 bad_magic_text, __LINE__

    guest_runtime32

hello:
    .asciz "multiboot kernel: started by the boot ROM with modules: "
module_text:
    .asciz "multiboot kernel: module: "
bad_magic_text:
    .asciz "multiboot kernel: wrong magic in eax\n"
