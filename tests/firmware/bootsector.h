/* Pieces of the boot-sector test programs: the start (segments 0, the stack below 0x7c00, the
   BIOS's drive number kept in the program's byte "drive"), polled output on COM1 (putc, puts of
   the NUL-ended text at SI), hexadecimal numbers (hex32 of EAX, hex16 of AX, hex8 of AL) and the
   board's power-off sequence (power_off, fail_and_off). DS = 0 throughout. */

.macro boot_sector_start
    .code16
    .text
    .globl start
start:
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %ss
    mov $0x7c00, %sp
    cld
    mov %dl, drive
.endm

/* fail: prints the program's fail_text, the status in AH and a new line, then powers off; off:
   powers off. newline: the CR LF text, for the program's own output too. */
.macro fail_and_off
fail:
    mov $fail_text, %si
    call puts
    mov %ah, %al
    call hex8
    mov $newline, %si
    call puts
off:
    power_off
newline: .asciz "\r\n"
.endm

.macro power_off
1:  mov $0x8900, %dx
    mov $9f, %si
    mov $8, %cx
    rep outsb
    hlt
    jmp 1b
9:  .ascii "Shutdown"
.endm

.macro serial_output
hex32:
    push %eax
    shr $16, %eax
    call hex16
    pop %eax
hex16:
    push %ax
    mov %ah, %al
    call hex8
    pop %ax
hex8:
    push %ax
    shr $4, %al
    call hex4
    pop %ax
hex4:
    and $0x0f, %al
    add $'0', %al
    cmp $'9', %al
    jbe putc
    add $'a' - '0' - 10, %al
putc:
    push %dx
    push %ax
    mov $0x3fd, %dx
1:  inb %dx, %al
    test $0x20, %al
    jz 1b
    pop %ax
    mov $0x3f8, %dx
    outb %al, %dx
    pop %dx
    ret
puts:
    lodsb
    test %al, %al
    jz 2f
    call putc
    jmp puts
2:  ret
.endm
