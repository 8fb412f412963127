/* A Multiboot kernel (an ELF file) that prints what the boot ROM handed it on COM1: the magic in
   EAX, the information block's flags, memory sizes, boot device and command line, each module
   with its command line, and the memory map; then it powers the machine off. */
#define COM1 0x3f8
#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x00000003        /* page-aligned modules, memory information */

    .section .text, "ax"
    .code32
    .globl start
    .p2align 2
mb_header:
    .long MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)

start:
    mov $stack_top, %esp
    mov %eax, %ebp                  /* the magic */
    mov %ebx, %esi                  /* the information block */
    mov $t_magic, %eax
    call puts
    mov %ebp, %eax
    call puthex
    mov $t_block, %eax
    call puts
    mov %esi, %eax
    call puthex
    mov $t_flags, %eax
    call puts
    mov 0(%esi), %eax
    call puthex
    mov $t_mem, %eax
    call puts
    mov 4(%esi), %eax
    call puthex
    mov $t_space, %eax
    call puts
    mov 8(%esi), %eax
    call puthex
    mov $t_boot, %eax
    call puts
    mov 12(%esi), %eax
    call puthex
    mov $t_cmdline, %eax
    call puts
    mov 16(%esi), %eax
    call puts
    mov $t_quote_nl, %eax
    call puts

    /* Modules: start, length, command line. */
    mov 20(%esi), %ecx
    mov 24(%esi), %edi
1:  test %ecx, %ecx
    jz 2f
    mov $t_module, %eax
    call puts
    mov 0(%edi), %eax
    call puthex
    mov $t_space, %eax
    call puts
    mov 4(%edi), %eax
    sub 0(%edi), %eax
    call puthex
    mov $t_space, %eax
    call puts
    mov 8(%edi), %eax
    call puts
    mov $t_nl, %eax
    call puts
    add $16, %edi
    dec %ecx
    jmp 1b

    /* The memory map: records of size, base, length, type. */
2:  mov 48(%esi), %edi
    mov 44(%esi), %ecx
    add %edi, %ecx
3:  cmp %ecx, %edi
    jae 4f
    mov $t_mmap, %eax
    call puts
    mov 8(%edi), %eax
    call puthex
    mov 4(%edi), %eax
    call puthex
    mov $t_space, %eax
    call puts
    mov 16(%edi), %eax
    call puthex
    mov 12(%edi), %eax
    call puthex
    mov $t_space, %eax
    call puts
    mov 20(%edi), %eax
    call puthex
    mov $t_nl, %eax
    call puts
    add 0(%edi), %edi
    add $4, %edi
    jmp 3b

4:  mov $t_done, %eax
    call puts
    mov $0x8900, %dx
    mov $t_shutdown, %esi
5:  lodsb
    test %al, %al
    jz 6f
    out %al, %dx
    jmp 5b
6:  cli
    hlt
    jmp 6b

/* Prints the NUL-terminated text at EAX. */
puts:
    push %esi
    mov %eax, %esi
1:  lodsb
    test %al, %al
    jz 2f
    call putc
    jmp 1b
2:  pop %esi
    ret

/* Prints EAX as eight hexadecimal digits. */
puthex:
    push %ecx
    push %ebx
    mov %eax, %ebx
    mov $8, %ecx
1:  rol $4, %ebx
    mov %bl, %al
    and $0x0f, %al
    add $'0', %al
    cmp $'9', %al
    jbe 2f
    add $'a' - '9' - 1, %al
2:  call putc
    loop 1b
    pop %ebx
    pop %ecx
    ret

putc:
    push %edx
    push %eax
    mov $COM1 + 5, %dx
1:  in %dx, %al
    test $0x20, %al
    jz 1b
    pop %eax
    mov $COM1, %dx
    out %al, %dx
    pop %edx
    ret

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
t_nl:       .asciz "\n"
t_done:     .asciz "multiboot: done\n"
t_shutdown: .asciz "Shutdown"

    .section .bss
    .p2align 4
    .space 4096
stack_top:
