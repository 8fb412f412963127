/* PCI hot-plug as a guest without ACPI sees it: waits on the PIIX4's GPE status for the hot-plug
   bit, reads the slots that came ("up") and that are asked to go ("down"), prints
   "up SS VVVVDDDD" with the slot's vendor and device read from configuration space, or ejects a
   going slot through the eject port and prints "down SS VVVVDDDD" with what the slot reads after.
   After three arrivals and three removals it powers off. */
#include "guest.h"

#define GPE_STS 0xafe0
#define GPE_EN 0xafe2
#define PCI_UP 0xae00
#define PCI_DOWN 0xae04
#define PCI_EJECT 0xae08
#define GPE_PCI_HOTPLUG 0x02
#define DOWN_SLOTS 0x500

    protected_mode_start
    mov $GPE_EN, %dx
    mov $GPE_PCI_HOTPLUG, %al
    out %al, %dx
    print32 ready_text
    xor %edi, %edi                   /* events seen */
wait_event:
    mov $GPE_STS, %dx
    in %dx, %al
    test $GPE_PCI_HOTPLUG, %al
    jz wait_event
    mov $GPE_PCI_HOTPLUG, %al        /* write 1 to clear */
    out %al, %dx
    mov $PCI_UP, %dx
    in %dx, %eax
    mov %eax, %ebp
    mov $PCI_DOWN, %dx
    in %dx, %eax
    mov %eax, DOWN_SLOTS             /* in memory: the print routines use esi */
    xor %ebx, %ebx                   /* slot */
1:  bt %ebx, %ebp
    jnc 2f
    print32 up_text
    call report_slot
2:  bt %ebx, DOWN_SLOTS
    jnc 3f
    mov $PCI_EJECT, %dx
    mov $1, %eax
    mov %bl, %cl
    shl %cl, %eax
    out %eax, %dx
    print32 down_text
    call report_slot
3:  inc %ebx
    cmp $32, %ebx
    jb 1b
    cmp $6, %edi
    jb wait_event
    jmp power_off32

/* The rest of a report line: the slot (bl), what it reads, the line end; one event more. */
report_slot:
    mov %bl, %al
    call hex8_32
    mov $' ', %al
    call putc32
    call read_id
    call hex32
    print32 newline32
    inc %edi
    ret

/* eax: register 0 of function 0 of slot bl (device in the high word, vendor in the low),
   returned with the halves swapped so that it prints as vendor then device. */
read_id:
    mov %ebx, %eax
    shl $11, %eax
    or $0x80000000, %eax
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfc, %dx
    in %dx, %eax
    rol $16, %eax
    ret

ready_text:
    .asciz "hotplug: ready\n"
up_text:
    .asciz "up "
down_text:
    .asciz "down "

    guest_runtime32
    guest_gdt
    reset_vector start
