/* linuxboot.bin: boots the kernel the board loaded for -kernel. The real-mode setup part, the
   kernel, the command line and the initial RAM disk go where their address keys say; then the
   setup runs in real mode with its segment in every data register, the stack below the command
   line, and CS at the setup's second sector, as the kernel's boot protocol asks. */
#include "bootrom.h"

    .section .text, "ax"
    .code16
    .globl boot16_prepare, boot16_finish, boot32
boot16_prepare:
    ret

    .code32
/* Returns the setup's address in ESI and the command line's in EDI. */
boot32:
    call load_kernel_and_initrd
    mov $FW_CFG_CMDLINE_ADDR, %eax
    mov $FW_CFG_CMDLINE_SIZE, %ebx
    mov $FW_CFG_CMDLINE_DATA, %ecx
    call fw_cfg_load
    mov %eax, %edi
    mov $FW_CFG_SETUP_ADDR, %eax
    mov $FW_CFG_SETUP_SIZE, %ebx
    mov $FW_CFG_SETUP_DATA, %ecx
    call fw_cfg_load
    mov %eax, %esi
    ret

    .code16
boot16_finish:
    mov %esi, %eax
    shr $4, %eax                /* the setup's segment */
    mov %edi, %ebx
    sub %esi, %ebx              /* stack top: the start of the command line */
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %fs
    mov %ax, %gs
    mov %ax, %ss
    mov %bx, %sp
    add $0x20, %ax
    push %ax
    push $0
    lret
