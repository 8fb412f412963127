/* A "genroms" option ROM that takes the boot (it hooks INT 19h) and then, as boot code, calls the
   BIOS services a boot loader uses and prints what they answer, for the test to compare with the
   machine it asked for: INT 10h teletype (all output), 11h, 12h, 15h E820/E801/88h/C0h/86h and
   the A20 functions, 16h, 1Ah time and PCI BIOS; it also checks that the BIOS area is read-only
   by then. It powers the machine off when done. */
#include "testrom.h"

    boot_rom
    print hello

    /* Shadowed or not, the BIOS is read-only once POST is over. */
    push %ds
    mov $0xf000, %ax
    mov %ax, %ds
    mov 0xfff0, %al
    notb 0xfff0
    cmp 0xfff0, %al
    pop %ds
    jne fail
    print bios_ro

    int $0x11
    print equipment
    print_hex16 %ax
    int $0x12
    print base_memory
    print_hex16 %ax
    print newline

    /* The E820 map, entry by entry. */
    xor %ax, %ax
    mov %ax, %es
    xor %ebx, %ebx
1:  mov $0xe820, %eax
    mov $20, %ecx
    mov $0x534d4150, %edx
    mov $0x600, %di
    int $0x15
    jc 2f
    print e820
    print_hex32 %es:4(%di)
    print_hex32 %es:0(%di)
    print space
    print_hex32 %es:12(%di)
    print_hex32 %es:8(%di)
    print space
    print_hex32 %es:16(%di)
    print newline
    test %ebx, %ebx
    jnz 1b
2:  mov $0xe801, %ax
    int $0x15
    jc fail
    print e801
    print_hex16 %ax
    print space
    print_hex16 %bx
    mov $0x88, %ah
    int $0x15
    print ext88
    print_hex16 %ax
    print newline

    /* Block move: eight bytes to 2 MB and back, through descriptors built at 0:0800. */
    movl $0x89abcdef, %es:0x700
    movl $0x01234567, %es:0x704
    mov $0x700, %eax
    mov $0x200000, %edx
    call block_move
    movl $0, %es:0x700
    mov $0x200000, %eax
    mov $0x708, %edx
    call block_move
    cmpl $0x89abcdef, %es:0x708
    jne fail
    cmpl $0x01234567, %es:0x70c
    jne fail
    print moved

    /* The configuration table's model byte. */
    mov $0xc0, %ah
    int $0x15
    jc fail
    print model
    mov %es:2(%bx), %al
    print_hex16 %ax
    print newline

    /* A20 off makes 1 MB wrap to 0; on, it does not. */
    mov $0x2400, %ax
    int $0x15
    jc fail
    call a20_wraps
    jnc fail
    mov $0x2402, %ax
    int $0x15
    print a20_state
    print_hex16 %ax
    mov $0x2401, %ax
    int $0x15
    jc fail
    call a20_wraps
    jc fail
    mov $0x2402, %ax
    int $0x15
    print a20_state
    print_hex16 %ax
    print newline

    /* A 10 ms wait returns. */
    mov $0x86, %ah
    xor %cx, %cx
    mov $10000, %dx
    int $0x15
    jc fail
    print waited

    /* The keyboard buffer: empty, then the key put in comes back. */
    mov $0x01, %ah
    int $0x16
    jnz fail
    mov $0x05, %ah
    mov $0x1e61, %cx
    int $0x16
    mov $0x01, %ah
    int $0x16
    jz fail
    mov $0x00, %ah
    int $0x16
    print key
    print_hex16 %ax
    print newline

    /* The RTC's time. */
    mov $0x02, %ah
    int $0x1a
    jc fail
    print rtc

    /* The PCI BIOS: presence, then the host bridge found and read by its IDs. */
    mov $0xb101, %ax
    xor %edi, %edi
    int $0x1a
    jc no_pci
    cmp $0x20494350, %edx
    jne fail
    print pci_present
    print_hex16 %bx
    mov $0xb102, %ax
    mov $0x1237, %cx
    mov $0x8086, %dx
    xor %si, %si
    int $0x1a
    jc fail
    print pci_found
    print_hex16 %bx
    mov $0xb10a, %ax
    xor %di, %di
    int $0x1a
    jc fail
    print pci_id
    print_hex32 %ecx
    mov $0xb109, %ax
    mov $1, %di                 /* a word at an odd register is refused */
    int $0x1a
    jnc fail
    print pci_bad
    movzbw %ah, %ax
    print_hex16 %ax
    print newline
    jmp done
no_pci:
    print pci_absent
done:
    print bye
    jmp power_off

fail:
    print failed
    jmp power_off

/* INT 15h AH=87h: eight bytes from linear EAX to linear EDX (ES = 0). */
block_move:
    push %si
    mov $0x800, %di
    push %eax
    xor %eax, %eax
    mov $12, %cx
    rep stosl
    pop %eax
    movw $0xffff, %es:0x810
    mov %eax, %es:0x812
    movb $0x93, %es:0x815
    movw $0xffff, %es:0x818
    mov %edx, %es:0x81a
    movb $0x93, %es:0x81d
    mov $0x800, %si
    mov $4, %cx
    mov $0x87, %ah
    int $0x15
    pop %si
    jc fail
    ret

/* Carry set when A20 is off: the word at 0:0500 shows through at ffff:0510. */
a20_wraps:
    push %ds
    push %es
    xor %ax, %ax
    mov %ax, %ds
    mov $0xffff, %ax
    mov %ax, %es
    movw $0x1234, 0x500
    movw $0x4321, %es:0x510
    cmpw $0x4321, 0x500
    pop %es
    pop %ds
    je 1f
    clc
    ret
1:  stc
    ret

    rom_runtime

hello:       .asciz "services: hello through INT 10h\n"
bios_ro:     .asciz "bios area read-only\n"
equipment:   .asciz "equipment "
base_memory: .asciz " base memory KB "
e820:        .asciz "e820 "
e801:        .asciz "e801 "
ext88:       .asciz " 88h "
model:       .asciz "model "
moved:       .asciz "block move to 2 MB and back\n"
a20_state:   .asciz " a20 "
waited:      .asciz "waited 10 ms\n"
key:         .asciz "key "
rtc:         .asciz "rtc time read\n"
pci_present: .asciz "pci bios version "
pci_found:   .asciz " host bridge at "
pci_id:      .asciz " id "
pci_bad:     .asciz " odd word status "
pci_absent:  .asciz "no pci bios\n"
bye:         .asciz "services: done\n"
failed:      .asciz "services: check failed\n"
space:       .asciz " "
newline:     .asciz "\n"
