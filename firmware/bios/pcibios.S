/* The PCI BIOS: one 32-bit core shared by INT 1Ah AH=B1h (through the service bridge) and the
   protected-mode entry found through the BIOS32 service directory. An operating system calls the
   latter at its own mapping of the F segment, so the code is position independent: registers and
   ports only, no memory references. */
#include "layout.h"

#define CONF1_ADDR 0xcf8
#define CONF1_DATA 0xcfc

    .section .text16, "ax"
    .code32

/* In: AL the function (AH B1h), the registers the function names. Out: AH the status, carry set
   on failure. */
    .globl pcibios_core
pcibios_core:
    cmp $0x01, %al
    je pb_present
    cmp $0x02, %al
    je pb_find_device
    cmp $0x03, %al
    je pb_find_class
    cmp $0x08, %al
    jb pb_unsupported
    cmp $0x0d, %al
    ja pb_unsupported
    jmp pb_config
pb_unsupported:
    mov $0x81, %ah
    stc
    ret

/* B101h: present, mechanism 1, version 2.10, one bus; absent without a host bridge. */
pb_present:
    push %eax
    push %ebx
    push %edx
    xor %ebx, %ebx
    xor %eax, %eax
    call pb_read_dword
    pop %edx
    pop %ebx
    cmp $0xffff, %ax
    pop %eax
    je pb_unsupported
    mov $0x20494350, %edx       /* "PCI " */
    mov $0x0210, %bx
    mov $0x01, %al
    xor %cl, %cl
    xor %ah, %ah
    clc
    ret

/* B102h: the SI-th function with device ID CX and vendor ID DX; BX = its bus, device, function. */
pb_find_device:
    cmp $0xffff, %dx
    jne 1f
    mov $0x83, %ah
    stc
    ret
1:  push %esi
    push %eax
    push %ecx
    push %edx
    movzwl %si, %esi
    shl $16, %ecx
    mov %dx, %cx                /* ecx: the ID dword to look for */
    xor %ebx, %ebx
2:  xor %eax, %eax
    call pb_read_dword
    cmp %ecx, %eax
    jne 3f
    test %esi, %esi
    jz pb_found
    dec %esi
3:  call pb_next
    jb 2b
pb_not_found:
    pop %edx
    pop %ecx
    pop %eax
    pop %esi
    mov $0x86, %ah
    stc
    ret
pb_found:
    pop %edx
    pop %ecx
    pop %eax
    pop %esi
    xor %ah, %ah
    clc
    ret

/* The configuration dword at register eax of function ebx, in eax; clobbers edx. */
pb_read_dword:
    push %ecx
    mov %ebx, %ecx
    shl $8, %ecx
    or %ecx, %eax
    or $0x80000000, %eax
    mov $CONF1_ADDR, %dx
    out %eax, %dx
    mov $CONF1_DATA, %dx
    in %dx, %eax
    pop %ecx
    ret

/* Advances ebx past the function just read (eax: its ID dword); a missing function 0 skips the
   whole device. Carry clear when the last bus is done. */
pb_next:
    cmp $0xffff, %ax
    jne 1f
    test $7, %bl
    jnz 1f
    add $8, %ebx
    jmp 2f
1:  inc %ebx
2:  cmp $0x10000, %ebx
    ret

/* B103h: the SI-th function of class code ECX (class, subclass, programming interface). */
pb_find_class:
    push %esi
    push %eax
    push %ecx
    push %edx
    movzwl %si, %esi
    and $0xffffff, %ecx
    xor %ebx, %ebx
1:  xor %eax, %eax
    call pb_read_dword
    cmp $0xffff, %ax
    je 3f
    mov $0x08, %eax
    call pb_read_dword
    shr $8, %eax
    cmp %ecx, %eax
    jne 2f
    test %esi, %esi
    jz pb_found
    dec %esi
2:  xor %eax, %eax              /* present: step to the next function */
3:  call pb_next
    jb 1b
    jmp pb_not_found

/* B108h-B10Dh: read or write a byte (CL), word (CX) or dword (ECX) at register DI of BX. */
pb_config:
    cmp $0xff, %di
    ja pb_bad_register
    cmp $0x09, %al              /* 09h, 0Ch: words */
    je 1f
    cmp $0x0c, %al
    jne 2f
1:  test $1, %di
    jnz pb_bad_register
2:  cmp $0x0a, %al              /* 0Ah, 0Dh: dwords */
    je 3f
    cmp $0x0d, %al
    jne 4f
3:  test $3, %di
    jnz pb_bad_register
4:  push %edx
    push %eax
    movzwl %bx, %eax
    shl $8, %eax
    movzwl %di, %edx
    and $0xfc, %edx
    or %edx, %eax
    or $0x80000000, %eax
    mov $CONF1_ADDR, %dx
    out %eax, %dx
    mov %di, %dx
    and $3, %dx
    add $CONF1_DATA, %dx
    mov (%esp), %eax
    cmp $0x08, %al
    je 10f
    cmp $0x09, %al
    je 11f
    cmp $0x0a, %al
    je 12f
    cmp $0x0b, %al
    je 13f
    cmp $0x0c, %al
    je 14f
    mov %ecx, %eax
    out %eax, %dx
    jmp 20f
10: in %dx, %al
    mov %al, %cl
    jmp 20f
11: in %dx, %ax
    mov %ax, %cx
    jmp 20f
12: in %dx, %eax
    mov %eax, %ecx
    jmp 20f
13: mov %cl, %al
    out %al, %dx
    jmp 20f
14: mov %cx, %ax
    out %ax, %dx
20: pop %eax
    pop %edx
    xor %ah, %ah
    clc
    ret
pb_bad_register:
    mov $0x87, %ah
    stc
    ret

/* The BIOS32 service directory's entry (far-called): EAX the service name; for "$PCI" the base
   and length of the code and the offset of its entry. */
    .globl bios32_entry
bios32_entry:
    cmp $0x49435024, %eax       /* "$PCI" */
    jne 1f
    mov $BIOS_F_BASE, %ebx
    mov $0x10000, %ecx
    mov $pcibios32_entry, %edx
    xor %al, %al
    lret
1:  mov $0x80, %al
    lret

/* The PCI BIOS's protected-mode entry (far-called with AH B1h). */
pcibios32_entry:
    cmp $0xb1, %ah
    jne 1f
    call pcibios_core
    lret
1:  mov $0x81, %ah
    stc
    lret
