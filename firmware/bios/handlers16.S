/* The real-mode interrupt handlers written in assembler: hardware interrupts, the small services
   that only read the BIOS data area, and the keyboard service (it waits with interrupts on). */
#include "layout.h"

    .section .text16, "ax"
    .code16

    .globl default_iret
default_iret:
    iret

/* Unclaimed hardware interrupts: end them at the controllers. */
    .globl irq_master_default, irq_slave_default
irq_master_default:
    push %ax
    mov $0x20, %al
    out %al, $0x20
    pop %ax
    iret
irq_slave_default:
    push %ax
    mov $0x20, %al
    out %al, $0xa0
    out %al, $0x20
    pop %ax
    iret

/* IRQ 0: the tick count at 0040:006c with the midnight flag at 0040:0070, then the user hook. */
    .globl int08_timer
int08_timer:
    push %ds
    push %eax
    xor %ax, %ax
    mov %ax, %ds
    incl 0x46c
    cmpl $0x1800b0, 0x46c
    jb 1f
    movl $0, 0x46c
    movb $1, 0x470
1:  int $0x1c
    mov $0x20, %al
    out %al, $0x20
    pop %eax
    pop %ds
    iret

/* IRQ 8: the RTC's status C must be read for it to interrupt again. */
    .globl int70_rtc
int70_rtc:
    push %ax
    mov $0x0c, %al
    out %al, $0x70
    in $0x71, %al
    mov $0x20, %al
    out %al, $0xa0
    out %al, $0x20
    pop %ax
    iret

/* IRQ 13: the FPU error; port 0xf0 drops the line. */
    .globl int75_fpu
int75_fpu:
    push %ax
    xor %al, %al
    out %al, $0xf0
    mov $0x20, %al
    out %al, $0xa0
    out %al, $0x20
    pop %ax
    iret

/* INT 11h: the equipment word. INT 12h: KB of base memory. */
    .globl int11_equipment, int12_memory
int11_equipment:
    push %ds
    xor %ax, %ax
    mov %ax, %ds
    mov 0x410, %ax
    pop %ds
    iret
int12_memory:
    push %ds
    xor %ax, %ax
    mov %ax, %ds
    mov 0x413, %ax
    pop %ds
    iret

/* Services this BIOS does not offer (serial, printer): carry set, AH = 1. */
    .globl int_unsupported
int_unsupported:
    mov $0x01, %ah
    push %bp                    /* carry set in the caller's flags */
    mov %sp, %bp
    orw $0x01, 6(%bp)
    pop %bp
    iret

/* INT 16h: the keyboard buffer at 0040:001e-003d (head 0x1a, tail 0x1c), filled by IRQ 1. */
    .globl int16_keyboard
int16_keyboard:
    push %ds
    push %bx
    xor %bx, %bx
    mov %bx, %ds
    cmp $0x00, %ah
    je kbd_read
    cmp $0x10, %ah
    je kbd_read
    cmp $0x01, %ah
    je kbd_peek
    cmp $0x11, %ah
    je kbd_peek
    cmp $0x02, %ah
    je kbd_shift
    cmp $0x12, %ah
    je kbd_shift_ext
    cmp $0x05, %ah
    je kbd_store
    jmp kbd_done                /* 03h (typematic) and the rest: nothing to do */

kbd_read:
    cli
    mov 0x41a, %bx
    cmp 0x41c, %bx
    jne 1f
    sti
    hlt
    jmp kbd_read
1:  mov 0x400(%bx), %ax
    add $2, %bx
    cmp 0x482, %bx
    jb 2f
    mov 0x480, %bx
2:  mov %bx, 0x41a
    jmp kbd_done

kbd_peek:
    mov 0x41a, %bx
    cmp 0x41c, %bx
    je 1f
    mov 0x400(%bx), %ax
    pop %bx
    pop %ds
    push %bp                    /* ZF clear in the caller's flags: a key waits */
    mov %sp, %bp
    andw $~0x40, 6(%bp)
    pop %bp
    iret
1:  pop %bx
    pop %ds
    push %bp
    mov %sp, %bp
    orw $0x40, 6(%bp)
    pop %bp
    iret

kbd_shift:
    mov 0x417, %al
    jmp kbd_done
kbd_shift_ext:
    mov 0x417, %ax
    jmp kbd_done

kbd_store:
    mov 0x41c, %bx
    mov %bx, %ax
    add $2, %ax
    cmp 0x482, %ax
    jb 1f
    mov 0x480, %ax
1:  cmp 0x41a, %ax
    je 2f
    mov %cx, 0x400(%bx)
    mov %ax, 0x41c
    xor %al, %al
    jmp kbd_done
2:  mov $1, %al

kbd_done:
    pop %bx
    pop %ds
    iret

/* INT 19h: the boot entry vectors that option ROMs declared, in scan order (one that returns had
   nothing to boot), then the BIOS's own boot (int19_entry). A device picked in the boot menu
   goes straight to the BIOS's boot. */
    .globl int19_boot
int19_boot:
    sti
    xor %ax, %ax
    mov %ax, %ds
    mov 0x40e, %es
    xor %si, %si
    cmpb $0, %es:EBDA_BOOT_CHOICE
    jne 2f
1:  cmp %es:EBDA_BEV_COUNT, %si
    jae 2f
    mov %si, %bx
    shl $2, %bx
    push %si
    push %es
    lcall *%es:EBDA_BEVS(%bx)
    pop %es
    pop %si
    inc %si
    jmp 1b
2:  cli
    jmp int19_entry
