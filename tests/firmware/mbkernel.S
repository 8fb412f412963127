/* A Multiboot kernel (an ELF file) that prints what the boot ROM handed it on COM1: the magic in
   EAX, the information block's flags, memory sizes, boot device and command line, each module
   with its command line, and the memory map; then it powers the machine off. */
/* Linked at its load address: labels are linear addresses as they stand. */
#define BIOS_BASE 0
#include "guest.h"

#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x00000003        /* page-aligned modules, memory information */

/* Prints the text at label, then operand as eight hexadecimal digits. */
.macro show label, operand
    print32 \label
    mov \operand, %eax
    call hex32
.endm

    .section .text, "ax"
    .code32
    .globl start
    .p2align 2
mb_header:
    .long MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)

start:
    mov $stack_top, %esp
    mov %eax, %ebp                  /* the magic */
    /* EBX: the information block, kept throughout */
    show t_magic, %ebp
    show t_block, %ebx
    show t_flags, 0(%ebx)
    show t_mem, 4(%ebx)
    show t_space, 8(%ebx)
    show t_boot, 12(%ebx)
    print32 t_cmdline
    mov 16(%ebx), %esi
    call puts32
    print32 t_quote_nl

    /* Modules: start, length, command line. */
    mov 20(%ebx), %ecx
    mov 24(%ebx), %edi
1:  test %ecx, %ecx
    jz 2f
    show t_module, 0(%edi)
    mov 4(%edi), %edx
    sub 0(%edi), %edx
    show t_space, %edx
    print32 t_space
    mov 8(%edi), %esi
    call puts32
    print32 newline32
    add $16, %edi
    dec %ecx
    jmp 1b

    /* The memory map: records of size, base, length, type. */
2:  mov 48(%ebx), %edi
    mov 44(%ebx), %ecx
    add %edi, %ecx
3:  cmp %ecx, %edi
    jae 4f
    show t_mmap, 8(%edi)
    mov 4(%edi), %eax
    call hex32
    show t_space, 16(%edi)
    mov 12(%edi), %eax
    call hex32
    show t_space, 20(%edi)
    print32 newline32
    add 0(%edi), %edi
    add $4, %edi
    jmp 3b

4:  print32 t_done
    jmp power_off32

    guest_runtime32

    .section .rodata, "a"
t_magic:    .asciz "multiboot: eax "
t_block:    .asciz " block "
t_flags:    .asciz "\nflags "
t_mem:      .asciz " mem "
t_boot:     .asciz " boot device "
t_cmdline:  .asciz "\ncmdline '"
t_quote_nl: .asciz "'\n"
t_module:   .asciz "module "
t_mmap:     .asciz "mmap "
t_space:    .asciz " "
t_done:     .asciz "multiboot: done\n"

    .section .bss
    .p2align 4
    .space 4096
stack_top:
