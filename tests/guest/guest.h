/* Shared pieces of the guest programs: the reset vector, COM1 output, the board's power-off and
   panic ports, and the step into 32-bit protected mode.
   The image is linked as offsets in real-mode segment 0xf000 (bios64k.ld). In protected mode the
   code segment has base 0xf0000, so labels are code offsets as they stand; data segments are flat,
   so data in the image is reached at label + BIOS_BASE. */
#ifndef BIOS_BASE
#ifndef BIOS_BASE
#define BIOS_BASE 0xf0000  /* a program linked elsewhere defines its own first */
#endif
#endif
#define COM1 0x3f8
#define STACK_TOP 0x90000

#define SEL_CODE32 0x08
#define SEL_DATA32 0x10

/* ---- 16-bit pieces ---- */

/* The reset vector: a far jump to the label in segment 0xf000. */
.macro reset_vector entry
    .pushsection .reset, "ax"
    .code16
    ljmp $0xf000, $\entry
    .popsection
.endm

/* Programs both interrupt controllers (ICW1-ICW4: vectors 0x20 and 0x28, the slave on master
   input 2) and masks every line. They come out of reset unprogrammed, and only ICW1 drops a
   request they raised before. */
.macro init_pics16
    mov $0x11, %al
    out %al, $0x20
    out %al, $0xa0
    mov $0x20, %al
    out %al, $0x21
    mov $0x28, %al
    out %al, $0xa1
    mov $0x04, %al
    out %al, $0x21
    mov $0x02, %al
    out %al, $0xa1
    mov $0x01, %al
    out %al, $0x21
    out %al, $0xa1
    mov $0xff, %al
    out %al, $0x21
    out %al, $0xa1
.endm

/* Real-mode start: data segment = code segment, a stack below 0x7000, controllers programmed
   and masked. */
.macro real_mode_prologue
    init_pics16
    mov %cs, %ax
    mov %ax, %ds
    xor %ax, %ax
    mov %ax, %ss
    mov $0x7000, %sp
.endm

/* Two bytes that tell whether the A20 gate is on: es = 0xffff and fs = 0, 0x11 at 0:0500 and
   0x22 at ffff:0510, which is 1 MB + 0x500 while A20 is on and 0:0500 again while it is off. */
.macro a20_probe_bytes
    mov $0xffff, %ax
    mov %ax, %es
    xor %ax, %ax
    mov %ax, %fs
    movb $0x11, %fs:0x500
    movb $0x22, %es:0x510
.endm

/* Prints the text at label (NUL-ended, in the image; DS = CS) on COM1. */
.macro print16 label
    mov $\label, %si
    call puts16
.endm

/* Sends ax to the board's panic port, which ends the machine with status 1. */
.macro panic16 line
    mov $\line, %ax
    mov $0x400, %dx
    out %ax, %dx
1:  jmp 1b
.endm

/* The 16-bit routines: puts16 (ds:si, the text), putc16 (al), hex8_16 (al as two hex digits),
   out_text16 (each byte of the text at ds:si to port dx) and power_off16 (the "Shutdown" sequence on port 0x8900; the machine ends at the next
   exit from the CPU loop). */
.macro guest_runtime16
    .code16
putc16:
    push %dx
    push %ax
    mov $COM1 + 5, %dx
1:  in %dx, %al
    test $0x20, %al
    jz 1b
    pop %ax
    mov $COM1, %dx
    out %al, %dx
    pop %dx
    ret
puts16:
    lodsb
    test %al, %al
    jz 1f
    call putc16
    jmp puts16
1:  ret
hex8_16:
    push %ax
    shr $4, %al
    call hex_digit16
    pop %ax
    push %ax
    call hex_digit16
    pop %ax
    ret
hex_digit16:
    and $0xf, %al
    add $'0', %al
    cmp $'9', %al
    jbe 1f
    add $('a' - '0' - 10), %al
1:  jmp putc16
out_text16:
    lodsb
    test %al, %al
    jz 1f
    out %al, %dx
    jmp out_text16
1:  ret
power_off16:
    mov $shutdown_text16, %si
    mov $0x8900, %dx
    call out_text16
1:  jmp 1b
shutdown_text16:
    .asciz "Shutdown"
.endm

/* ---- 32-bit pieces (after enter_protected_mode) ---- */

/* A flat code segment, so that EIP is the linear address of the code: enter_flat_code loads
   the GDT of flat_code_gdt and goes on at label in its 0x18 code segment (base 0). The 0x08 and
   0x10 descriptors stay those of guest_gdt, for interrupt gates and data. */
#define SEL_FLAT_CODE 0x18
.macro enter_flat_code label
    lgdt flat_gdt_descriptor + BIOS_BASE
    ljmp $SEL_FLAT_CODE, $(\label + BIOS_BASE)
.endm

.macro flat_code_gdt
    .balign 8
flat_gdt:
    .quad 0
    .quad 0x00cf9a0f0000ffff  /* 0x08: code, base 0xf0000, as enter_protected_mode left it */
    .quad 0x00cf92000000ffff  /* 0x10: data, base 0, 4 GB */
    .quad 0x00cf9a000000ffff  /* 0x18: code, base 0, 4 GB, 32-bit */
flat_gdt_end:
flat_gdt_descriptor:
    .word flat_gdt_end - flat_gdt - 1
    .long flat_gdt + BIOS_BASE
.endm

/* Enters 32-bit protected mode with the board's GDT and goes on at label (a 32-bit code
   offset); interrupts stay off. */
.macro enter_protected_mode label
    .code16
    cli
    lgdtl %cs:gdt_descriptor
    mov %cr0, %eax
    or $1, %eax
    mov %eax, %cr0
    ljmpl $SEL_CODE32, $\label
    .code32
.endm

/* The descriptors enter_protected_mode loads: 32-bit code based at BIOS_BASE, flat data. */
.macro guest_gdt
    .balign 8
gdt:
    .quad 0
    .quad 0x00cf9a0f0000ffff  /* 0x08: code, base 0xf0000, 4 GB, 32-bit */
    .quad 0x00cf92000000ffff  /* 0x10: data, base 0, 4 GB */
gdt_end:
gdt_descriptor:
    .word gdt_end - gdt - 1
    .long gdt + BIOS_BASE
.endm

/* The start of a program that runs in protected mode with its own IDT (made with idt_begin,
   gate and idt_finish): the real-mode prologue, the step into protected mode, flat segments and
   the IDT loaded; interrupts stay off. */
.macro protected_mode_with_idt
    protected_mode_start
    lidt idt_descriptor + BIOS_BASE
.endm

/* The start of a program that runs in protected mode without an IDT: the real-mode prologue,
   the step into protected mode and flat segments; interrupts stay off. */
.macro protected_mode_start
    .code16
    .section .text.start, "ax"
start:
    real_mode_prologue
    enter_protected_mode 1f
1:  flat_segments32
.endm

/* PIT channel 0 in mode 2 (rate generator), low then high byte, 1193 counts: about 1 kHz. */
.macro pit_start_1khz
    mov $0x34, %al
    out %al, $0x43
    mov $(1193 & 0xff), %al
    out %al, $0x40
    mov $(1193 >> 8), %al
    out %al, $0x40
.endm

/* Halts with interrupts on until the 32-bit counter at flat address counter reaches wanted;
   interrupts are off afterwards. The test runs with interrupts off and STI's one-instruction
   shadow keeps the HLT behind it, so an interrupt that comes after the test wakes the HLT
   instead of being taken before it. */
.macro wait_for_count counter, wanted
1:  cli
    cmpl $\wanted, \counter
    jae 2f
    sti
    hlt
    jmp 1b
2:
.endm

/* What a protected-mode program with an IDT links in: the handler for vectors it does not expect
   (unexpected_text is the program's own message), one that ignores an interrupt (the local
   APIC's spurious vector), the 32-bit runtime and the GDT. */
.macro protected_mode_support
unexpected:
    fail32 unexpected_text, 0
ignore_interrupt:
    iret
    guest_runtime32
    guest_gdt
.endm

/* An interrupt gate to a 32-bit handler. The handlers lie in the first 64 KB of the code
   segment, so the offset is just its low word. */
.macro gate handler
    .word \handler
    .word SEL_CODE32
    .word 0x8e00
    .word 0
.endm

/* The support and IDT of a program that counts IRQ 0 at vector 0x20 (through the i8259 pair):
   the handler adds one to the 32-bit counter at flat address counter and sends the master a
   non-specific EOI, masking IRQ 0 once the counter reaches limit when one is given; every other
   vector below 0x30 is unexpected, but the page fault (14) goes to page_fault when given. */
.macro irq0_counting_idt counter, page_fault=unexpected, limit=0
irq0_handler:
    push %eax
    incl \counter
.if \limit
    /* A slow host lets the next tick in right after the EOI; masking IRQ 0 at the limit keeps
       the count exact for a program that prints it. */
    cmpl $\limit, \counter
    jb 1f
    in $0x21, %al
    or $0x01, %al
    out %al, $0x21
1:
.endif
    mov $0x20, %al
    out %al, $0x20
    pop %eax
    iret

    protected_mode_support

    idt_begin
    .rept 14
    gate unexpected
    .endr
    gate \page_fault
    .rept 0x20 - 15
    gate unexpected
    .endr
    gate irq0_handler
    .rept 0x0f
    gate unexpected
    .endr
    idt_finish
.endm

.macro idt_begin
    .balign 8
idt:
.endm

.macro idt_finish
idt_end:
idt_descriptor:
    .word idt_end - idt - 1
    .long idt + BIOS_BASE
.endm

/* Loads the flat data segments and the stack. */
.macro flat_segments32
    mov $SEL_DATA32, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %fs
    mov %ax, %gs
    mov $STACK_TOP, %esp
.endm

/* Fills the page table at table with the first 4 MB mapped onto themselves, entry bits pte_bits. */
.macro map_low_4mb table, pte_bits
    mov $\table, %edi
    mov $\pte_bits, %eax
    mov $1024, %ecx
1:  mov %eax, (%edi)
    add $0x1000, %eax
    add $4, %edi
    loop 1b
.endm

/* Copies the bytes between labels from and to (in the image) to physical address phys. */
.macro copy_code from, to, phys
    mov $(\from + BIOS_BASE), %esi
    mov $\phys, %edi
    mov $(\to - \from), %ecx
    rep movsb
.endm

/* Paging with two tables: the first 4 MB mapped onto themselves (writable, supervisor), and one
   page at 4 MB mapped to phys with the entry bits pte_bits (the directory entry of that second
   table gets pde_bits); then CR3 and CR0.PG. The tables' pages are dir, table0 and table1. */
.macro paging_two_tables dir, table0, table1, phys, pte_bits, pde_bits
    map_low_4mb \table0, 0x003
    mov $\table1, %edi
    xor %eax, %eax
    mov $1024, %ecx
    rep stosl
    movl $(\phys | \pte_bits), \table1
    mov $\dir, %edi
    mov $1024, %ecx
    rep stosl
    movl $(\table0 | 0x003), \dir
    movl $(\table1 | \pde_bits), \dir + 4
    mov $\dir, %eax
    mov %eax, %cr3
    mov %cr0, %eax
    or $0x80000000, %eax
    mov %eax, %cr0
    jmp 2f
2:
.endm

/* Prints the text at label (NUL-ended, in the image) on COM1. */
.macro print32 label
    mov $(\label + BIOS_BASE), %esi
    call puts32
.endm

/* Prints the text at label, then the 32-bit value of operand as hex and a line end. */
.macro print_hex_line32 label, operand
    print32 \label
    mov \operand, %eax
    call hex32
    print32 newline32
.endm

/* Reports the check that failed and ends through the panic port with the line number. */
.macro fail32 text, line
    print32 \text
    mov $\line, %ax
    jmp panic32
.endm

/* The 32-bit output routines: puts32 (esi: flat address of the text), putc32 (al), hex32 (eax
   as eight hex digits), hex8_32 (al as two), power_off32 and panic32 (ax: the line number reported). */
.macro guest_runtime32
    .code32
putc32:
    push %edx
    push %eax
    mov $COM1 + 5, %dx
1:  in %dx, %al
    test $0x20, %al
    jz 1b
    pop %eax
    mov $COM1, %dx
    out %al, %dx
    pop %edx
    ret
puts32:
    push %eax
1:  lodsb
    test %al, %al
    jz 2f
    call putc32
    jmp 1b
2:  pop %eax
    ret
hex32:
    push %ecx
    push %eax
    mov $8, %ecx
    jmp hex_digits32
hex8_32:
    push %ecx
    push %eax
    shl $24, %eax
    mov $2, %ecx
hex_digits32:
1:  rol $4, %eax
    push %eax
    and $0xf, %al
    add $'0', %al
    cmp $'9', %al
    jbe 2f
    add $('a' - '0' - 10), %al
2:  call putc32
    pop %eax
    loop 1b
    pop %eax
    pop %ecx
    ret
power_off32:
    mov $0x8900, %dx
    mov $(shutdown_text + BIOS_BASE), %esi
1:  lodsb
    test %al, %al
    jz 2f
    out %al, %dx
    jmp 1b
2:  hlt
    jmp 2b
panic32:
    mov $0x400, %dx
    out %ax, %dx
1:  hlt
    jmp 1b
shutdown_text:
    .asciz "Shutdown"
newline32:
    .asciz "\n"
.endm
