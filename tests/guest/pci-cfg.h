/* PCI configuration access for 32-bit guest programs through ports 0xcf8/0xcfc: a function found
   by its vendor/device word on bus 0, dword reads and writes, byte writes. Programs expand
   pci_config_routines32 once, beside guest_runtime32. */
#define CFG(devfn, reg) (0x80000000 | ((devfn) << 8) | (reg))

/* One byte of configuration space: address (with the register's low bits) and value. */
.macro cfg_write_byte address, value
    mov $\address, %eax
    mov $\value, %cl
    call cfg_write8
.endm

/* Finds the function with that vendor/device word on bus 0; its devfn must be the expected one. */
.macro expect_function id, devfn
    mov $\id, %eax
    call find_function
    cmp $\devfn, %ebx
    jne fail
.endm

/* ebp: the configuration address of the function with that vendor/device word on bus 0;
   jumps to missing when there is none. */
.macro function_config_address id, missing
    mov $\id, %eax
    call find_function
    cmp $-1, %ebx
    je \missing
    shl $8, %ebx
    or $0x80000000, %ebx
    mov %ebx, %ebp
.endm

/* The power-management function's I/O window at base, enabled (its PM timer at base + 8). */
.macro pm_io_enable base
    mov $CFG(0x0b, 0x40), %eax
    mov $0xcf8, %dx
    out %eax, %dx
    mov $(\base | 1), %eax
    mov $0xcfc, %dx
    out %eax, %dx
    cfg_write_byte CFG(0x0b, 0x80), 0x01
.endm

.macro pci_config_routines32
/* eax: the vendor/device word; ebx: the devfn on bus 0 that has it, or all ones. */
find_function:
    push %ecx
    mov %eax, %ecx
    xor %ebx, %ebx
1:  mov %ebx, %eax
    shl $8, %eax
    or $0x80000000, %eax
    call cfg_read32
    cmp %ecx, %eax
    je 2f
    inc %ebx
    cmp $256, %ebx
    jb 1b
    mov $-1, %ebx
2:  pop %ecx
    ret

/* eax: a configuration address; the dword there in eax. */
cfg_read32:
    push %edx
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfc, %dx
    in %dx, %eax
    pop %edx
    ret

/* eax: a configuration address with the byte's offset in its low bits; cl: the value. */
cfg_write8:
    push %edx
    push %eax
    and $0xfffffffc, %eax
    mov $0xcf8, %dx
    out %eax, %dx
    pop %eax
    push %eax
    and $3, %eax
    mov $0xcfc, %edx
    add %eax, %edx
    mov %cl, %al
    out %al, %dx
    pop %eax
    pop %edx
    ret

/* eax: a configuration address (dword aligned); ecx: the value. */
cfg_write32:
    push %edx
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfc, %dx
    mov %ecx, %eax
    out %eax, %dx
    pop %edx
    ret
.endm
