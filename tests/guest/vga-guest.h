/* Building blocks of the display programs: they program the VGA themselves (no VGA BIOS) in 32-bit
   protected mode and fill video memory with a pattern that tests/screendump/check-screen.py
   computes as well, then power off so that the screen-dump runner writes the screen.
   pattern(n) = (7n XOR n >> 5 XOR n >> 11) & 0xff for byte n of the filled area. */

/* Register writes from a table of (port word, value byte) rows ended by port 0. */
.macro vga_table32 label
    mov $(\label + BIOS_BASE), %esi
    call vga_table_write32
.endm

/* A row of a register table: index then data through an index/data pair. */
.macro reg port, index, value
    .word \port
    .byte \index
    .word \port + 1
    .byte \value
.endm
.macro port_byte port, value
    .word \port
    .byte \value
.endm

/* An attribute register: the flip-flop is reset by reading input status 1 first. */
.macro attr index, value
    .word 0x3da
    .byte 0xff      /* a read, see vga_table_write32 */
    .word 0x3c0
    .byte \index
    .word 0x3c0
    .byte \value
.endm

/* Attribute registers 0-15 holding their own numbers: colour i is DAC entry i. */
.macro attr_identity
    .irp i, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    attr \i, \i
    .endr
.endm

/* The attribute index with bit 5 set: the palette is the guest's no longer and the display is on. */
.macro display_enable
    .word 0x3da
    .byte 0xff
    .word 0x3c0
    .byte 0x20
.endm

.macro vbe_write index, value
    mov $0x1ce, %dx
    mov $\index, %ax
    out %ax, %dx
    inc %dx
    mov $\value, %ax
    out %ax, %dx
.endm

/* Finds the function with vendor and device id (one long) on PCI bus 0: ebx := the
   configuration address of its register 0; fails with text when there is none. */
.macro pci_find32 id, text
    xor %ecx, %ecx
1:  mov %ecx, %eax
    shl $11, %eax
    or $0x80000000, %eax
    mov %eax, %ebx
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfc, %dx
    in %dx, %eax
    cmp $\id, %eax
    je 2f
    inc %ecx
    cmp $32, %ecx
    jne 1b
    fail32 \text, 1
2:
.endm

/* Configuration register offset of the function found by pci_find32 (ebx) := value. */
.macro pci_config32 offset, value
    lea \offset(%ebx), %eax
    mov $\value, %esi
    call pci_config_write32
.endm

/* The routines: vga_table_write32 (esi: flat address of a table; a row whose port is 0x3da
   reads it instead), pattern32 (ebx: n -> al), dac_ramp32 (the 256 DAC entries
   i -> (i & 63, (i >> 2) & 63, (255 - i) >> 2)), fill_linear32 (edi: flat address, ecx: bytes, n
   from 0) and fill_banked32 (ecx bytes through the 64 KB window at 0xa0000, the VBE bank
   switched every 64 KB) and pci_config_write32 (configuration register eax := esi). */
.macro vga_runtime32
    .code32
pci_config_write32:
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfc, %dx
    mov %esi, %eax
    out %eax, %dx
    ret
vga_table_write32:
1:  movzwl (%esi), %edx
    test %edx, %edx
    jz 3f
    cmp $0x3da, %edx
    jne 2f
    in %dx, %al
    add $3, %esi
    jmp 1b
2:  mov 2(%esi), %al
    out %al, %dx
    add $3, %esi
    jmp 1b
3:  ret
pattern32:
    mov %ebx, %eax
    imul $7, %eax
    push %edx
    mov %ebx, %edx
    shr $5, %edx
    xor %edx, %eax
    mov %ebx, %edx
    shr $11, %edx
    xor %edx, %eax
    pop %edx
    ret
dac_ramp32:
    mov $0x3c8, %dx
    xor %al, %al
    out %al, %dx
    inc %dx
    xor %ecx, %ecx
1:  mov %cl, %al
    and $63, %al
    out %al, %dx
    mov %cl, %al
    shr $2, %al
    and $63, %al
    out %al, %dx
    mov $255, %al
    sub %cl, %al
    shr $2, %al
    out %al, %dx
    inc %ecx
    cmp $256, %ecx
    jne 1b
    ret
fill_linear32:
    xor %ebx, %ebx
1:  call pattern32
    mov %al, (%edi,%ebx)
    inc %ebx
    cmp %ecx, %ebx
    jne 1b
    ret
fill_banked32:
    xor %ebx, %ebx
1:  test $0xffff, %ebx
    jnz 2f
    mov $0x1ce, %dx
    mov $5, %ax
    out %ax, %dx
    inc %dx
    mov %ebx, %eax
    shr $16, %eax
    out %ax, %dx
2:  call pattern32
    mov %ebx, %edi
    and $0xffff, %edi
    mov %al, 0xa0000(%edi)
    inc %ebx
    cmp %ecx, %ebx
    jne 1b
    ret
.endm

/* The start of a display program: protected mode with flat segments, interrupts off. */
.macro display_program_start
    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    enter_protected_mode 1f
1:  flat_segments32
.endm

/* The end: report, power off, and the support code. */
.macro display_program_end done_text
    print32 \done_text
    jmp power_off32
    vga_runtime32
    guest_runtime32
    guest_gdt
    reset_vector start
.endm
