/* The part both boot option ROMs share: the ROM header, the INT 19h hook that makes the ROM take
   the boot, and the boot itself: boot16_prepare in real mode, boot32 in 32-bit protected mode
   (code based at the ROM, data flat), then back in real mode boot16_finish, which never returns.
   Also the 32-bit firmware-configuration readers. */
#include "bootrom.h"

    .section .header, "ax"
    .code16
    .byte 0x55, 0xaa
    .byte 0                     /* size in 512-byte blocks, set when the image is finished */
    jmp rom_init
    .org 0x18
    .word 0                     /* no PCI data structure */
    .word 0                     /* no PnP header */

    .section .text, "ax"
/* Called once by the BIOS: hooks INT 19h, so the boot comes here. */
rom_init:
    push %ds
    push %ax
    xor %ax, %ax
    mov %ax, %ds
    mov 0x19 * 4, %ax
    mov %ax, %cs:old_int19
    mov 0x19 * 4 + 2, %ax
    mov %ax, %cs:old_int19 + 2
    movw $rom_boot, 0x19 * 4
    mov %cs, 0x19 * 4 + 2
    pop %ax
    pop %ds
    lret

rom_boot:
    cli
    cld
    xor %ax, %ax
    mov %ax, %ss
    mov $ROM_STACK, %sp
    push %cs
    pop %ds
    call boot16_prepare
    /* The descriptors based at the ROM and the table's own address, from where CS put us. */
    xor %ebx, %ebx
    mov %cs, %bx
    shl $4, %ebx
    mov $rom_gdt + ROM_SEL_CODE32, %di
    call set_base
    mov $rom_gdt + ROM_SEL_CODE16, %di
    call set_base
    lea rom_gdt(%ebx), %eax
    mov %eax, rom_gdt_descriptor + 2
    movw $back_in_real_mode, real_mode_return
    mov %cs, real_mode_return + 2
    lgdtl rom_gdt_descriptor
    mov %cr0, %eax
    or $1, %eax
    mov %eax, %cr0
    ljmpl $ROM_SEL_CODE32, $in_protected_mode

/* Base ebx into the descriptor at DS:DI. */
set_base:
    mov %bx, 2(%di)
    mov %ebx, %eax
    shr $16, %eax
    mov %al, 4(%di)
    mov %ah, 7(%di)
    ret

    .code32
in_protected_mode:
    mov $ROM_SEL_DATA32, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %fs
    mov %eax, %gs
    mov %eax, %ss
    movzwl %sp, %esp
    call boot32
    ljmp $ROM_SEL_CODE16, $1f
    .code16
1:  mov $ROM_SEL_DATA16, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %fs
    mov %ax, %gs
    mov %ax, %ss
    mov %cr0, %eax
    and $0xfffffffe, %eax
    mov %eax, %cr0
    ljmp *%cs:real_mode_return
back_in_real_mode:
    xor %ax, %ax
    mov %ax, %ss
    push %cs
    pop %ds
    jmp boot16_finish

    .code32
/* EAX: a key; returns its 32-bit little-endian value in EAX. */
    .globl fw_cfg_u32
fw_cfg_u32:
    push %ecx
    push %edx
    push %edi
    mov $FW_CFG_PORT_SEL, %dx
    out %ax, %dx
    sub $4, %esp
    mov %esp, %edi
    mov $4, %ecx
    mov $FW_CFG_PORT_DATA, %dx
    rep insb
    pop %eax
    pop %edi
    pop %edx
    pop %ecx
    ret

/* EAX, EBX, ECX: the address, size and data keys of one item; reads the item to its address.
   Returns the address in EAX. */
    .globl fw_cfg_load
fw_cfg_load:
    push %edx
    push %esi
    push %edi
    call fw_cfg_u32
    mov %eax, %edi
    mov %ebx, %eax
    call fw_cfg_u32
    mov %eax, %esi
    mov %ecx, %eax
    mov $FW_CFG_PORT_SEL, %dx
    out %ax, %dx
    mov %esi, %ecx
    mov $FW_CFG_PORT_DATA, %dx
    push %edi
    rep insb
    pop %eax
    pop %edi
    pop %esi
    pop %edx
    ret

/* The kernel and the initial RAM disk (or multiboot information block) to their addresses;
   returns the latter's address in EAX. */
    .globl load_kernel_and_initrd
load_kernel_and_initrd:
    mov $FW_CFG_KERNEL_ADDR, %eax
    mov $FW_CFG_KERNEL_SIZE, %ebx
    mov $FW_CFG_KERNEL_DATA, %ecx
    call fw_cfg_load
    mov $FW_CFG_INITRD_ADDR, %eax
    mov $FW_CFG_INITRD_SIZE, %ebx
    mov $FW_CFG_INITRD_DATA, %ecx
    jmp fw_cfg_load

    .p2align 3
rom_gdt:
    .quad 0
    .quad 0x00cf9b000000ffff    /* ROM_SEL_CODE32 (base set at boot) */
    .quad 0x00cf93000000ffff    /* ROM_SEL_DATA32 */
    .quad 0x00009b000000ffff    /* ROM_SEL_CODE16 (base set at boot) */
    .quad 0x000093000000ffff    /* ROM_SEL_DATA16 */
    .quad 0x00cf9b000000ffff    /* ROM_SEL_FLAT32 */
rom_gdt_end:
rom_gdt_descriptor:
    .word rom_gdt_end - rom_gdt - 1
    .long 0
real_mode_return:
    .word 0, 0
old_int19:
    .word 0, 0
