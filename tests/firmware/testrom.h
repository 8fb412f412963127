/* Pieces of the firmware test ROMs: the option-ROM header, output through INT 10h teletype (so
   every line also tests that service), hexadecimal numbers, and the board's power-off sequence.
   DS = CS throughout (the ROM runs where the BIOS copied it). */

/* The header; the ROM's work starts at label init, called once by the BIOS. With bev, a PnP
   expansion header follows that names bev as the ROM's boot entry vector. */
.macro rom_header init, bev
    .section .header, "ax"
    .code16
    .byte 0x55, 0xaa, 0
    jmp \init
    .org 0x18
    .ifb \bev
    .word 0, 0
    .else
    .word 0, pnp_header
    .p2align 4
pnp_header:
    .ascii "$PnP"
    .byte 1, 2                  /* revision, length in 16-byte units */
    .word 0                     /* next header */
    .byte 0, 0                  /* reserved, checksum */
    .long 0                     /* device ID */
    .word 0, 0                  /* manufacturer and product strings */
    .byte 0, 0, 0, 0            /* device type, indicators */
    .word 0, 0                  /* boot connection and disconnect vectors */
    .word \bev                  /* boot entry vector */
    .word 0, 0
    .endif
    .section .text, "ax"
.endm

/* An initialisation that only hooks INT 19h, so the ROM's boot label runs as boot code. */
.macro init_take_boot boot
    push %ds
    xor %ax, %ax
    mov %ax, %ds
    movw $\boot, 0x19 * 4
    mov %cs, 0x19 * 4 + 2
    pop %ds
    lret
.endm

/* A ROM that only takes the boot: the header, an initialisation that hooks INT 19h, then the
   boot code that follows the macro, entered with DS = CS. */
.macro boot_rom
    rom_header 1f
1:  init_take_boot 2f
2:  push %cs
    pop %ds
.endm

/* Prints the NUL-terminated text at the label. */
.macro print label
    push %si
    mov $\label, %si
    call puts
    pop %si
.endm

/* Prints the register (16 or 32 bits) as hexadecimal digits. */
.macro print_hex16 reg
    push %eax
    mov \reg, %ax
    shl $16, %eax
    push %cx
    mov $4, %cx
    call put_hex
    pop %cx
    pop %eax
.endm
.macro print_hex32 reg
    push %eax
    mov \reg, %eax
    push %cx
    mov $8, %cx
    call put_hex
    pop %cx
    pop %eax
.endm

/* The helpers the macros call, and power_off. */
.macro rom_runtime
puts:
    push %ax
    push %bx
1:  lodsb
    test %al, %al
    jz 2f
    cmp $'\n', %al
    jne 3f
    mov $0x0e, %ah
    mov $'\r', %al
    xor %bx, %bx
    int $0x10
    mov $'\n', %al
3:  mov $0x0e, %ah
    xor %bx, %bx
    int $0x10
    jmp 1b
2:  pop %bx
    pop %ax
    ret

/* The top CX nibbles of EAX. */
put_hex:
    push %bx
1:  rol $4, %eax
    push %ax
    and $0x0f, %al
    add $'0', %al
    cmp $'9', %al
    jbe 2f
    add $'a' - '9' - 1, %al
2:  mov $0x0e, %ah
    xor %bx, %bx
    int $0x10
    pop %ax
    loop 1b
    pop %bx
    ret

power_off:
    mov $0x8900, %dx
    mov $shutdown_text, %si
1:  lodsb
    test %al, %al
    jz 2f
    out %al, %dx
    jmp 1b
2:  cli
    hlt
    jmp 2b
shutdown_text:
    .asciz "Shutdown"
.endm

/* big_real_mode: FS reaches all 4 GB, for device memory above 1 MB: a flat data descriptor
   loaded in protected mode stays in FS once back in real mode. Interrupts are off meanwhile;
   EAX and BX are not kept. */
.macro big_real_mode_runtime
big_real_mode:
    pushf
    cli
    xor %eax, %eax
    mov %cs, %ax
    shl $4, %eax
    add $big_real_mode_gdt, %eax
    mov %eax, big_real_mode_gdt_pointer + 2
    lgdtl big_real_mode_gdt_pointer
    mov %cr0, %eax
    or $1, %al
    mov %eax, %cr0
    jmp 1f
1:  mov $8, %bx
    mov %bx, %fs
    and $0xfe, %al
    mov %eax, %cr0
    jmp 2f
2:  xor %ax, %ax
    mov %ax, %fs
    popf
    ret

    .balign 8
big_real_mode_gdt:
    .quad 0
    .quad 0x00cf92000000ffff
big_real_mode_gdt_pointer:
    .word 15
    .long 0
.endm

/* type_codes: puts the scan codes at SI (ended by 0) into the keyboard controller's output buffer
   (command 0xd2), one at a time, each taken by the BIOS's keyboard interrupt before the next.
   Interrupts must be on. */
.macro typing_runtime
type_codes:
1:  lodsb
    test %al, %al
    jz 3f
    mov %al, %bl
2:  in $0x64, %al               /* room for a command */
    test $0x03, %al
    jnz 2b
    mov $0xd2, %al
    out %al, $0x64
    mov %bl, %al
    out %al, $0x60
4:  in $0x64, %al               /* wait until IRQ 1 has read it */
    test $0x01, %al
    jnz 4b
    jmp 1b
3:  ret
.endm

/* Output on COM1 that leaves the screen alone, for ROMs that test the screen: serial_puts prints
   the NUL-terminated text at DS:SI, serial_hex8 AL as two hexadecimal digits. */
.macro serial_runtime
serial_puts:
    push %ax
    push %dx
1:  lodsb
    test %al, %al
    jz 2f
    mov $0x3f8, %dx
    out %al, %dx
    jmp 1b
2:  pop %dx
    pop %ax
    ret

serial_hex8:
    push %ax
    push %cx
    push %dx
    mov $0x3f8, %dx
    mov %al, %ah
    mov $2, %cx
1:  rol $4, %ax
    push %ax
    and $0x0f, %al
    add $'0', %al
    cmp $'9', %al
    jbe 2f
    add $'a' - '9' - 1, %al
2:  out %al, %dx
    pop %ax
    loop 1b
    pop %dx
    pop %cx
    pop %ax
    ret
.endm
