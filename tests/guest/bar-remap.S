/* A small memory BAR moved page by page, as a guest that probes or rebalances its BARs does:
   the RTL8139's 256-byte register window is placed at 1200 pages in turn, and at each place its
   first register dword (the MAC address 52:54:00:12:34:56) must answer, while the places it left
   read as nothing. */
#include "guest.h"
#include "pci-cfg.h"

#define MOVES 1200
#define BAR_BASE 0xe0000000
#define MAC_LOW 0x12005452

    protected_mode_start
    function_config_address 0x813910ec, no_device
    lea 0x04(%ebp), %eax
    mov $0x02, %cl                   /* memory space on */
    call cfg_write8
    xor %edi, %edi
1:  mov %edi, %ecx
    shl $12, %ecx
    add $BAR_BASE, %ecx
    lea 0x14(%ebp), %eax             /* BAR 1: the memory window */
    call cfg_write32
    cmpl $MAC_LOW, (%ecx)
    jne not_there
    cmpl $0, -0x1000(%ecx)
    jne still_there
    inc %edi
    cmp $MOVES, %edi
    jb 1b
    print_hex_line32 moved_text, %edi
    jmp power_off32

not_there:
    print_hex_line32 not_there_text, %edi
    mov $__LINE__, %ax
    jmp panic32
still_there:
    print_hex_line32 still_there_text, %edi
    mov $__LINE__, %ax
    jmp panic32
no_device:
    fail32 no_device_text, __LINE__

    pci_config_routines32
    guest_runtime32
    guest_gdt

moved_text:
    .asciz "bar-remap: registers answered at every place: "
not_there_text:
    .asciz "bar-remap: no registers after move "
still_there_text:
    .asciz "bar-remap: the old place still answers after move "
no_device_text:
    .asciz "bar-remap: no RTL8139 on PCI\n"

    reset_vector start
