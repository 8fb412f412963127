/* multiboot.bin: boots a Multiboot kernel the board loaded for -kernel. The memory map from
   INT 15h E820 goes to 0x9000 (where the information block's mmap_addr points), the kernel and
   modules and the information block go where their keys say, and the kernel is entered in flat
   32-bit mode with EAX 0x2BADB002 and EBX at the block. */
#include "bootrom.h"

#define MMAP_BASE 0x9000
#define MMAP_MAX 40           /* entries of 24 bytes below the block at 0x9500 */
#define MB_INFO_MMAP_LENGTH 44

    .section .text, "ax"
    .code16
    .globl boot16_prepare, boot16_finish, boot32
/* Each map record: size (20), then the 20-byte E820 entry. */
boot16_prepare:
    xor %ax, %ax
    mov %ax, %es
    xor %ebx, %ebx
    mov $MMAP_BASE + 4, %di
    movw $0, mmap_count
1:  mov $0xe820, %eax
    mov $20, %ecx
    mov $0x534d4150, %edx
    int $0x15
    jc 2f
    cmp $0x534d4150, %eax
    jne 2f
    movl $20, %es:-4(%di)
    add $24, %di
    incw mmap_count
    cmpw $MMAP_MAX, mmap_count
    jae 2f
    test %ebx, %ebx
    jnz 1b
2:  ret

    .code32
boot32:
    call load_kernel_and_initrd
    mov %eax, %ebx              /* the information block */
    movzwl %cs:mmap_count, %eax
    imul $24, %eax
    mov %eax, MB_INFO_MMAP_LENGTH(%ebx)
    mov $FW_CFG_KERNEL_ENTRY, %eax
    call fw_cfg_u32
    pushl $ROM_SEL_FLAT32
    pushl %eax
    mov $0x2badb002, %eax
    lret

    .code16
boot16_finish:
    hlt
    jmp boot16_finish

mmap_count:
    .word 0
