/* Boot code (it takes INT 19h) that prints what the BIOS tells about its disks: the fixed-disk
   parameter tables INT 41h and 46h point at, the extensions' version from 41h, EDD 3.0's device
   path from 48h for both hard disks (with its checksum checked), and INT 13h 05h formatting a
   floppy track, once right and once with a sector count the medium does not have. */
#include "testrom.h"

/* Buffers in low RAM (the ROM's own copy may be read-only). */
#define BUF_SEG 0x50
#define PARAMS 0x100
#define FIELDS 0x200

    boot_rom
    print hello
    /* The two parameter tables: cylinders, heads, sectors a track. */
    mov $0x41 * 4, %bx
    call fdpt
    mov $0x46 * 4, %bx
    call fdpt

    mov $0x80, %dl
    call edd
    mov $0x81, %dl
    call edd

    /* Format cylinder 0, head 0 of the floppy: 18 address fields (C, H, R, N) at ES:BX. */
    push $BUF_SEG
    pop %es
    mov $FIELDS, %di
    mov $1, %cl
1:  movw $0, %es:(%di)
    mov %cl, %es:2(%di)
    movb $2, %es:3(%di)
    add $4, %di
    inc %cl
    cmp $18, %cl
    jbe 1b
    mov $0x0512, %ax
    xor %cx, %cx
    xor %dx, %dx
    mov $FIELDS, %bx
    int $0x13
    call status
    mov $0x0511, %ax            /* 17 sectors: not the medium's format */
    xor %cx, %cx
    xor %dx, %dx
    mov $FIELDS, %bx
    int $0x13
    call status
    print newline
    jmp power_off

/* " format <AH> <CF>" after a call. */
status:
    pushf
    print format_text
    movzbw %ah, %ax
    print_hex16 %ax
    print space
    popf
    mov $'0', %al
    adc $0, %al
    mov $0x0e, %ah
    xor %bx, %bx
    int $0x10
    ret

/* The table the vector at 0:BX points at. */
fdpt:
    push %ds
    xor %ax, %ax
    mov %ax, %ds
    lds (%bx), %si
    mov (%si), %cx
    mov 2(%si), %dl
    mov 14(%si), %dh
    pop %ds
    print fdpt_text
    print_hex16 %cx
    print space
    print_hex16 %dx
    print newline
    ret

/* 41h and 48h with a 0x42-byte buffer for drive DL. */
edd:
    push %dx
    mov $0x41, %ah
    mov $0x55aa, %bx
    int $0x13
    print edd_text
    movzbw %ah, %ax
    print_hex16 %ax
    print space
    print_hex16 %cx
    pop %dx
    push $BUF_SEG
    pop %es
    push %ds
    push %es
    pop %ds
    mov $0x48, %ah
    mov $PARAMS, %si
    movw $0x42, (%si)
    int $0x13
    pop %ds
    print space
    print_hex16 %es:PARAMS
    print space
    print_hex16 %es:PARAMS + 0x1e
    print space
    mov $PARAMS + 0x24, %si     /* host bus and interface: 12 characters */
    mov $12, %cx
2:  mov %es:(%si), %al
    inc %si
    mov $0x0e, %ah
    xor %bx, %bx
    int $0x10
    loop 2b
    print space
    print_hex16 %es:PARAMS + 0x30   /* bus and device, or the ISA ports */
    print space
    print_hex16 %es:PARAMS + 0x32   /* function */
    print space
    print_hex16 %es:PARAMS + 0x38   /* the unit */
    mov $PARAMS + 0x1e, %si     /* the device path's checksum */
    mov $0x24, %cx
    xor %ah, %ah
3:  add %es:(%si), %ah
    inc %si
    loop 3b
    print space
    movzbw %ah, %ax
    print_hex16 %ax
    print newline
    ret

    rom_runtime

hello:       .asciz "diskparams: hello\n"
fdpt_text:   .asciz "diskparams: fdpt "
edd_text:    .asciz "diskparams: edd "
format_text: .asciz " format "
space:       .asciz " "
newline:     .asciz "\n"
