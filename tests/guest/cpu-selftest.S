/* The CPU self-test's harness: copies the image to 0x10000 and runs the instruction kernels
   (cpu-kernels.c, built 16- and 32-bit) in real mode, 16- and 32-bit protected mode, with paging,
   at ring 3, at ring 0 through 32- and 16-bit call and interrupt gates, in virtual-8086 mode and
   in a task entered through task gates; then checks page faults and the accessed and dirty bits.
   Every segment has base 0x10000, so the image's link offsets are its offsets in each mode. */
#define BIOS_BASE 0          /* print32 and friends take offsets in the 0x10000 segment */
#include "guest.h"

#define SEG_BASE 0x10000
#define SEL_CODE16 0x18
#define SEL_DATA16 0x20
#define SEL_CODE3 0x2b
#define SEL_DATA3 0x33
#define SEL_TSS 0x38
#define SEL_TASK 0x40
#define SEL_CALL32 0x4b
#define SEL_CALL16 0x53
#define SEL_TASKGATE 0x5b
#define SEL_FLAT3 0x63       /* base 0, for the page tables and the test pages */

#define PD 0x20000           /* page directory, then the tables for 0-4 MB and for the test pages */
#define PT0 0x21000
#define PT1 0x22000
#define TEST_LIN 0x400000    /* test page i is at TEST_LIN + i * 4 KB, mapped through PT1 */
#define SUPER_PDE_LIN 0x1000000 /* the same table again through a supervisor directory entry */
#define PAE_PDPT 0x23000     /* PAE tables: pointer table, directory, 0-2 MB and the test pages */
#define PAE_PD 0x24000
#define PAE_PT0 0x25000
#define PAE_PT1 0x26000      /* through directory entries 2 (0x400000) and 3 (0x600000, NX) */
#define NX_PDE_LIN 0x600000

    reset_vector start

    .code16
    .section .text.start, "ax"
start:
    init_pics16
    cld
    mov $0xf000, %ax
    mov %ax, %ds
    mov $(SEG_BASE >> 4), %ax
    mov %ax, %es
    xor %si, %si
    xor %di, %di
    mov $0x8000, %cx
    rep movsw
    ljmp $(SEG_BASE >> 4), $real_mode

real_mode:
    mov %cs, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov $stack0_top, %esp
    print16 t_real
    call kernels16

    lgdtl gdt_descriptor
    mov %cr0, %eax
    or $1, %eax
    mov %eax, %cr0
    ljmp $SEL_CODE16, $pm16

pm16:
    mov $SEL_DATA16, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov $stack0_top, %esp
    print16 t_pm16
    call kernels16
    ljmpl $SEL_CODE32, $pm32

/* Runs the 16-bit kernels; the 16-bit C code calls and returns with 32-bit stack words. */
kernels16:
    pushl $kernel_out
    calll cpu_kernels16
    addl $4, %esp
    ret

    .code32
pm32:
    mov $SEL_DATA32, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %gs
    mov $SEL_FLAT3, %ax
    mov %ax, %fs
    mov $stack0_top, %esp
    call build_idt
    lidt idt_descriptor
    mov $SEL_TSS, %ax
    ltr %ax
    print32 t_pm32
    call kernels32

    call build_page_tables
    mov $PD, %eax
    mov %eax, %cr3
    mov %cr0, %eax
    or $0x80010000, %eax       /* PG and WP */
    mov %eax, %cr0
    print32 t_paging
    call kernels32
    call page_faults_ring0
    call divide_errors

    /* To ring 3 with IOPL 3, so the ring-3 code prints on COM1 itself. */
    pushl $SEL_DATA3
    pushl $stack3_top
    pushl $0x3002
    pushl $SEL_CODE3
    pushl $ring3
    iret

kernels32:
    pushl $kernel_out
    call cpu_kernels
    add $4, %esp
    ret

/* ---- ring 3 ---- */
ring3:
    mov $SEL_DATA3, %ax        /* the return to ring 3 nulled the ring-0 data selectors */
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %gs
    mov $SEL_FLAT3, %ax
    mov %ax, %fs
    mov %cs, %ax
    movzwl %ax, %eax
    print_hex_line32 t_ring3, %eax
    call kernels32

    /* Far calls to ring 0 through a 32-bit and a 16-bit call gate, each copying two parameters. */
    mov %esp, saved_esp3
    pushl $0x11111111
    pushl $0x22222222
    lcall $SEL_CALL32, $0
    mov %esp, %eax
    sub saved_esp3, %eax
    print_hex_line32 t_back32, %eax
    mov saved_esp3, %esp
    pushw $0x3333
    pushw $0x4444
    lcall $SEL_CALL16, $0
    mov %esp, %eax
    sub saved_esp3, %eax
    print_hex_line32 t_back16, %eax
    mov saved_esp3, %esp

    /* INT through a 32-bit and a 16-bit interrupt gate of DPL 3, IRET back across the levels. */
    int $0x34
    call ring3_check
    int $0x33
    call ring3_check

    call page_faults_ring3
    int $0x30                  /* back to ring 0 for good */

/* After an IRET back to ring 3: CS, SS, the stack depth and IOPL. */
ring3_check:
    mov %cs, %ax
    movzwl %ax, %eax
    print_hex_line32 t_r3cs, %eax
    mov %ss, %ax
    movzwl %ax, %eax
    print_hex_line32 t_r3ss, %eax
    lea 4(%esp), %eax          /* without this call's return address */
    sub saved_esp3, %eax
    print_hex_line32 t_r3esp, %eax
    pushf
    pop %eax
    and $0x3000, %eax
    print_hex_line32 t_r3iopl, %eax
    ret

/* Prints the ring-0 frame of a call from ring 3: the words at esp+0..esp+20 (32-bit gate) with the
   return address and the outer stack pointer made relative, so the line does not depend on where
   the linker put things. */
call_gate32:
    print32 t_cg32
    mov 4(%esp), %eax
    call hex32
    print32 t_space
    mov 8(%esp), %eax
    call hex32
    print32 t_space
    mov 12(%esp), %eax
    call hex32
    print32 t_space
    mov saved_esp3, %eax
    sub 16(%esp), %eax
    call hex32
    print32 t_space
    mov 20(%esp), %eax
    call hex32
    print32 t_space
    mov %ss, %ax
    movzwl %ax, %eax
    call hex32
    print32 newline32
    print32 t_gate32
    call kernels32
    lret $8

int_gate32:
    print32 t_int32
    mov 4(%esp), %eax          /* CS */
    call hex32
    print32 t_space
    mov 8(%esp), %eax          /* EFLAGS, but the arithmetic flags that the code before left */
    and $~0x8d5, %eax
    call hex32
    print32 t_space
    mov saved_esp3, %eax
    sub 12(%esp), %eax
    call hex32
    print32 t_space
    mov 16(%esp), %eax
    call hex32
    print32 newline32
    print32 t_igate32
    call kernels32
    iret

    .code16
/* A 16-bit gate's frame is words: IP, CS, the two parameters, SP and SS. The ring-0 stack segment
   is 32-bit, so the frame is read through esp. */
call_gate16:
    print16 t_cg16
    mov 2(%esp), %ax
    call hex16
    mov 4(%esp), %ax
    call hex16
    mov 6(%esp), %ax
    call hex16
    mov saved_esp3, %ax
    sub 8(%esp), %ax
    call hex16
    mov 10(%esp), %ax
    call hex16
    print16 newline16
    print16 t_gate16
    call kernels16
    lretw $4

int_gate16:
    print16 t_int16
    mov 2(%esp), %ax           /* CS */
    call hex16
    mov 4(%esp), %ax           /* FLAGS, but the arithmetic flags that the code before left */
    and $~0x8d5, %ax
    call hex16
    mov saved_esp3, %ax
    sub 6(%esp), %ax
    call hex16
    mov 8(%esp), %ax           /* SS */
    call hex16
    print16 newline16
    print16 t_igate16
    call kernels16
    iretw

hex16:
    push %ax
    mov %ah, %al
    call hex8_16
    pop %ax
    call hex8_16
    mov $' ', %al
    jmp putc16

/* ---- virtual-8086 mode ---- */
v86:
    print16 t_v86
    call kernels16
    int $0x31
    .code32

/* ---- back at ring 0 ---- */
ring3_done:
    mov $SEL_DATA32, %ax
    mov %ax, %ds
    mov %ax, %es
    print32 t_r3done
    mov 4(%esp), %eax          /* CS */
    call hex32
    print32 t_space
    mov 12(%esp), %eax         /* ESP, relative to where ring 3 started */
    sub $stack3_top, %eax
    call hex32
    print32 t_space
    mov 16(%esp), %eax         /* SS */
    call hex32
    print32 newline32
    mov $stack0_top, %esp

    /* Into virtual-8086 mode: segments are paragraphs again, 0x1000 is the image. */
    pushl $(SEG_BASE >> 4)     /* GS */
    pushl $(SEG_BASE >> 4)     /* FS */
    pushl $(SEG_BASE >> 4)     /* DS */
    pushl $(SEG_BASE >> 4)     /* ES */
    pushl $(SEG_BASE >> 4)     /* SS */
    pushl $stackv86_top
    pushl $0x23002             /* VM, IOPL 3 */
    pushl $(SEG_BASE >> 4)
    pushl $v86
    iret

v86_done:
    mov $SEL_DATA32, %ax       /* leaving virtual-8086 mode nulled DS, ES, FS and GS */
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %gs
    mov $SEL_FLAT3, %ax
    mov %ax, %fs
    print32 t_v86done
    mov 4(%esp), %eax          /* CS */
    call hex32
    print32 t_space
    mov 8(%esp), %eax          /* EFLAGS, but the arithmetic flags that the code before left */
    and $~0x8d5, %eax
    call hex32
    print32 t_space
    mov 16(%esp), %eax         /* SS */
    call hex32
    print32 t_space
    mov 20(%esp), %eax         /* ES */
    call hex32
    print32 newline32
    mov $stack0_top, %esp

    /* A task through a task gate, by far call and by INT; it returns with IRET each time. */
    lcall $SEL_TASKGATE, $0
    call task_check
    int $0x32
    call task_check

    call page_faults_pae
    print32 t_done
    jmp power_off32

/* Back from the task: TR, NT clear, and the task's descriptor no longer busy. */
task_check:
    str %ax
    movzwl %ax, %eax
    print_hex_line32 t_tr, %eax
    pushf
    pop %eax
    and $0x4000, %eax
    print_hex_line32 t_nt, %eax
    movzbl gdt + SEL_TASK + 5, %eax
    print_hex_line32 t_taskdesc, %eax
    ret

task:
    str %ax
    movzwl %ax, %eax
    print_hex_line32 t_task, %eax
    movzwl tss_task, %eax      /* the back link */
    print_hex_line32 t_link, %eax
    pushf
    pop %eax
    and $0x4000, %eax
    print_hex_line32 t_nt, %eax
    call kernels32
    iret
    jmp task

/* ---- page faults and accessed/dirty bits ---- */

/* The handler takes CR2 and the error code and resumes at pf_resume. */
page_fault:
    push %eax
    mov %cr2, %eax
    mov %eax, %ss:pf_cr2
    mov 4(%esp), %eax
    mov %eax, %ss:pf_err
    mov %ss:pf_resume, %eax
    mov %eax, 8(%esp)
    pop %eax
    add $4, %esp
    iret

/* One access: the instruction (which may fault), then a line with the case, the error code (or
   ffffffff when nothing faulted), CR2 of a fault, and the low 12 bits of the directory and table
   entries behind the address, which hold the accessed (0x20) and dirty (0x40) bits. */
.macro access name, insn, lin, entries=print_entries
    movl $-1, pf_err
    movl $0, pf_cr2
    movl $1f, pf_resume
    mov $\lin, %ebx
    \insn
1:  print32 \name
    mov pf_err, %eax
    call hex32
    print32 t_space
    mov pf_cr2, %eax
    call hex32
    print32 t_space
    mov $\lin, %ebx
    call \entries
.endm

print_entries:
    mov %ebx, %eax
    shr $22, %eax
    mov %fs:PD(,%eax,4), %eax
    mov %eax, %ecx
    and $0xfff, %eax
    call hex32
    print32 t_space
    and $0xfffff000, %ecx
    mov %ebx, %eax
    shr $12, %eax
    and $0x3ff, %eax
    mov %fs:(%ecx,%eax,4), %eax
    and $0xfff, %eax
    call hex32
    print32 newline32
    ret

#define PAGE(i) (TEST_LIN + (i) * 0x1000)

/* The PAE entries behind ebx: the low 12 bits with the execute-disable bit (63) on top. */
print_entries_pae:
    mov %ebx, %eax
    shr $21, %eax
    and $0x1ff, %eax
    lea PAE_PD(,%eax,8), %ecx
    call pae_entry
    mov %fs:(%ecx), %ecx
    and $0xfffff000, %ecx
    mov %ebx, %eax
    shr $12, %eax
    and $0x1ff, %eax
    lea (%ecx,%eax,8), %ecx
    call pae_entry
    print32 newline32
    ret
pae_entry:
    mov %fs:(%ecx), %eax
    and $0xfff, %eax
    mov %fs:4(%ecx), %edx
    and $0x80000000, %edx
    or %edx, %eax
    call hex32
    print32 t_space
    ret

/* PAE paging at ring 0: bit 63 of an entry is reserved while EFER.NXE is clear; with NXE set (where
   the CPU has NX) it forbids instruction fetches, which the error code's I/D bit then reports. */
page_faults_pae:
    mov $SEL_FLAT3, %ax
    mov %ax, %es
    xor %eax, %eax
    mov $PAE_PDPT, %edi
    mov $(4 * 1024), %ecx
    rep stosl
    movl $(PAE_PD | 1), %es:PAE_PDPT
    movl $(PAE_PT0 | 7), %es:PAE_PD
    movl $(PAE_PT1 | 7), %es:PAE_PD + 2 * 8
    movl $(PAE_PT1 | 7), %es:PAE_PD + 3 * 8
    movl $0x80000000, %es:PAE_PD + 3 * 8 + 4
    mov $8, %ebx
    mov $PAE_PT0, %edi
    mov $512, %ecx
    call identity_table
    mov $PAE_PT1, %edi
    mov $pae_rights, %esi
    mov $pae_rights_end, %edx
    call test_table
    mov $SEL_DATA32, %ax
    mov %ax, %es

    mov %cr0, %eax
    and $0x7fffffff, %eax
    mov %eax, %cr0
    mov %cr4, %eax
    or $0x20, %eax
    mov %eax, %cr4
    mov $PAE_PDPT, %eax
    mov %eax, %cr3
    mov %cr0, %eax
    or $0x80000000, %eax
    mov %eax, %cr0
    print32 t_pae
    access t_pf_r_nx_rsvd, "mov %fs:(%ebx), %eax", PAGE(1), print_entries_pae
    access t_pf_r_nxpde_rsvd, "mov %fs:(%ebx), %eax", NX_PDE_LIN, print_entries_pae
    mov $0x80000000, %eax
    cpuid
    cmp $0x80000001, %eax
    jb 4f
    mov $0x80000001, %eax
    cpuid
    test $(1 << 20), %edx
    jz 4f
    mov $0xc0000080, %ecx
    rdmsr
    or $0x800, %eax
    wrmsr
    print32 t_nx
    access t_pf_r_nx, "mov %fs:(%ebx), %eax", PAGE(2), print_entries_pae
    access t_pf_x_nx, "lea -0x10000(%ebx), %eax; jmp *%eax", PAGE(3), print_entries_pae
    access t_pf_x_np, "lea -0x10000(%ebx), %eax; jmp *%eax", PAGE(4), print_entries_pae
    access t_pf_x_nxpde, "lea -0x10000(%ebx), %eax; jmp *%eax", (NX_PDE_LIN+5*0x1000), print_entries_pae
    access t_pf_w_rw, "mov %eax, %fs:(%ebx)", PAGE(6), print_entries_pae
    ret
4:  print32 t_no_nx
    ret

/* ---- divide errors ---- */

/* #DE: the handler marks it and resumes at pf_resume; the registers must be as before the fault.
   It also keeps where the fault was taken, relative to de_at, and the flags it saw. */
divide_error:
    movl $0xde, %ss:pf_err
    push %eax
    mov 4(%esp), %eax
    sub %ss:de_at, %eax
    mov %eax, %ss:de_off
    mov 12(%esp), %eax
    and $0x8d5, %eax
    mov %eax, %ss:de_flags
    mov %ss:pf_resume, %eax
    mov %eax, 4(%esp)
    pop %eax
    iret

/* The start of a division's line: its name, 000000de if it raised #DE (0 if not), then EAX and
   EDX afterwards (those two on the stack). */
.macro division_line name
    print32 \name
    mov pf_err, %eax
    call hex32
    print32 t_space
    pop %eax
    call hex32
    print32 t_space
    pop %eax
    call hex32
.endm

/* One division: its line as above. */
.macro divide name, insn
    movl $0, pf_err
    movl $1f, pf_resume
    \insn
1:  push %edx
    push %eax
    division_line \name
    print32 newline32
.endm

/* A division in the middle of a block, after instructions that set the flags: its line, then the
   faulting EIP less the division's own address and the arithmetic flags the handler saw (both
   ffffffff without a fault). */
.macro divide_at name, setup, div
    movl $0, pf_err
    movl $-1, de_off
    movl $-1, de_flags
    movl $1f, pf_resume
    movl $2f, de_at
    \setup
2:  \div
1:  push %edx
    push %eax
    division_line \name
    print32 t_space
    mov de_off, %eax
    call hex32
    print32 t_space
    mov de_flags, %eax
    call hex32
    print32 newline32
.endm

divide_errors:
    print32 t_de
    divide t_de_zero, "mov $5, %eax; xor %edx, %edx; xor %ecx, %ecx; divl %ecx"
    divide t_de_div, "mov $7, %eax; mov $2, %edx; mov $2, %ecx; divl %ecx"
    divide t_de_idiv, "mov $0x80000000, %eax; mov $-1, %edx; mov $-1, %ecx; idivl %ecx"
    divide t_de_divb, "mov $0x1000, %eax; mov $0x10, %cl; divb %cl"
    divide t_de_aam, "mov $0x1234, %eax; aam $0"
    divide t_de_fits, "mov $10, %eax; xor %edx, %edx; mov $3, %ecx; divl %ecx"
    print32 t_de_at
    divide_at t_de_at_zero, "mov $5, %eax; xor %edx, %edx; xor %ecx, %ecx; cmp $6, %eax", "divl %ecx"
    divide_at t_de_at_idiv, "mov $0x80000000, %eax; mov $-1, %edx; mov $-1, %ecx; push %ebx; mov $0x7fffffff, %ebx; add $1, %ebx; pop %ebx", "idivl %ecx"
    divide_at t_de_at_wide, "xor %eax, %eax; mov $1, %edx; mov $-1, %ecx; cmp $0, %ecx", "idivl %ecx"
    divide_at t_de_at_fits, "xor %eax, %eax; mov $1, %edx; mov $4, %ecx", "idivl %ecx"
    ret

page_faults_ring0:
    print32 t_pf0
    access t_pf_r_np, "mov %fs:(%ebx), %eax", PAGE(0)
    access t_pf_w_np, "mov %eax, %fs:(%ebx)", PAGE(1)
    access t_pf_w_ro, "mov %eax, %fs:(%ebx)", PAGE(2)
    access t_pf_r_ro, "mov %fs:(%ebx), %eax", PAGE(3)
    access t_pf_w_rw, "mov %eax, %fs:(%ebx)", PAGE(4)
    access t_pf_r_rw, "mov %fs:(%ebx), %eax", PAGE(5)
    /* With CR0.WP clear, ring 0 writes to a read-only page. */
    mov %cr0, %eax
    and $~0x10000, %eax
    mov %eax, %cr0
    access t_pf_w_ro_nowp, "mov %eax, %fs:(%ebx)", PAGE(6)
    mov %cr0, %eax
    or $0x10000, %eax
    mov %eax, %cr0
    /* An instruction fetch from a page that is not present: CS is based at 0x10000. */
    access t_pf_x_np, "lea -0x10000(%ebx), %eax; jmp *%eax", PAGE(7)
    access t_pf_r_nopde, "mov %fs:(%ebx), %eax", 0x800000
    ret

page_faults_ring3:
    print32 t_pf3
    access t_pf_r_np, "mov %fs:(%ebx), %eax", PAGE(8)
    access t_pf_w_np, "mov %eax, %fs:(%ebx)", PAGE(9)
    access t_pf_r_sup, "mov %fs:(%ebx), %eax", PAGE(10)
    access t_pf_w_sup, "mov %eax, %fs:(%ebx)", PAGE(11)
    access t_pf_w_ro, "mov %eax, %fs:(%ebx)", PAGE(12)
    access t_pf_r_ro, "mov %fs:(%ebx), %eax", PAGE(13)
    access t_pf_w_rw, "mov %eax, %fs:(%ebx)", PAGE(14)
    access t_pf_x_sup, "lea -0x10000(%ebx), %eax; jmp *%eax", PAGE(15)
    access t_pf_r_suppde, "mov %fs:(%ebx), %eax", (SUPER_PDE_LIN+16*0x1000)
    access t_pf_r_rw, "mov %fs:(%ebx), %eax", PAGE(17)
    ret

/* The test pages' table entries: frame 0x30000 + i * 4 KB with these rights (0 = not present),
   each followed by the top byte of a PAE entry (0x80: execute-disable). */
pte_rights:
    .byte 0, 0, 0, 0, 5, 0, 5, 0, 7, 0, 7, 0, 5, 0, 0, 0             /* ring 0 */
    .byte 0, 0, 0, 0, 3, 0, 3, 0, 5, 0, 5, 0, 7, 0, 3, 0, 7, 0, 7, 0 /* ring 3; 16 through the supervisor PDE */
pte_rights_end:
pae_rights:
    .byte 7, 0, 7, 0x80, 7, 0x80, 7, 0x80, 0, 0, 7, 0, 7, 0
pae_rights_end:

/* es:edi: an identity table of ecx entries of ebx bytes, user and writable. */
identity_table:
    mov $7, %eax
1:  mov %eax, %es:(%edi)
    add $0x1000, %eax
    add %ebx, %edi
    loop 1b
    ret

/* es:edi: the test pages' table, from the pairs at esi up to edx, entries of ebx bytes. */
test_table:
    mov $0x30000, %ecx
1:  movzbl (%esi), %eax
    test %eax, %eax
    jz 2f
    or %ecx, %eax
2:  mov %eax, %es:(%edi)
    cmp $8, %ebx
    jne 3f
    movzbl 1(%esi), %eax
    shl $24, %eax
    mov %eax, %es:4(%edi)
3:  add %ebx, %edi
    add $2, %esi
    add $0x1000, %ecx
    cmp %edx, %esi
    jne 1b
    ret

build_page_tables:
    mov $SEL_FLAT3, %ax
    mov %ax, %es
    xor %eax, %eax
    mov $PD, %edi
    mov $(3 * 1024), %ecx
    rep stosl
    movl $(PT0 | 7), %es:PD
    movl $(PT1 | 7), %es:PD + 4
    movl $(PT1 | 3), %es:PD + (SUPER_PDE_LIN >> 20)
    mov $4, %ebx
    mov $PT0, %edi
    mov $1024, %ecx
    call identity_table
    mov $PT1, %edi
    mov $pte_rights, %esi
    mov $pte_rights_end, %edx
    call test_table
    mov $SEL_DATA32, %ax
    mov %ax, %es
    ret

/* ---- descriptor tables ---- */

.macro set_gate vector, handler, selector, type
    movw $\handler, idt + \vector * 8
    movw $\selector, idt + \vector * 8 + 2
    movw $(\type << 8), idt + \vector * 8 + 4
    movw $0, idt + \vector * 8 + 6
.endm

build_idt:
    mov $idt, %edi
    mov $0x40, %ecx
1:  movl $(SEL_CODE32 << 16), %eax
    mov $unexpected, %ax
    stosl
    movl $0x8e00, %eax
    stosl
    loop 1b
    set_gate 0x00, divide_error, SEL_CODE32, 0x8e
    set_gate 0x0e, page_fault, SEL_CODE32, 0x8e
    set_gate 0x30, ring3_done, SEL_CODE32, 0xef
    set_gate 0x31, v86_done, SEL_CODE32, 0xee
    set_gate 0x32, 0, SEL_TASK, 0xe5
    set_gate 0x33, int_gate16, SEL_CODE16, 0xe6
    set_gate 0x34, int_gate32, SEL_CODE32, 0xee
    /* The main task: the ring-0 stack for calls from ring 3 and virtual-8086 mode, and an I/O
       bitmap that lets ports 0-0x3ff through (all zero bits) for virtual-8086 mode. */
    movl $PD, tss_main + 0x1c  /* a task switch does not save CR3, so the way back needs it */
    movl $stack_gate_top, tss_main + 4
    movl $SEL_DATA32, tss_main + 8
    movw $0x68, tss_main + 0x66
    movb $0xff, tss_main + 0x68 + 0x80
    /* The task entered through the task gates. */
    movl $PD, tss_task + 0x1c
    movl $task, tss_task + 0x20
    movl $2, tss_task + 0x24
    movl $stack_task_top, tss_task + 0x38
    movl $SEL_DATA32, tss_task + 0x48
    movl $SEL_CODE32, tss_task + 0x4c
    movl $SEL_DATA32, tss_task + 0x50
    movl $SEL_DATA32, tss_task + 0x54
    movl $SEL_FLAT3, tss_task + 0x58
    movl $SEL_DATA32, tss_task + 0x5c
    movw $0x68, tss_task + 0x66
    ret

unexpected:
    mov $SEL_DATA32, %ax
    mov %ax, %ds
    print32 t_unexpected
    mov (%esp), %eax
    call hex32
    print32 t_space
    mov 4(%esp), %eax
    call hex32
    print32 newline32
    mov $1, %ax
    jmp panic32

    guest_runtime16
    guest_runtime32

    .section .rodata
t_real:     .asciz "cpu-selftest: real mode\n"
t_pm16:     .asciz "cpu-selftest: 16-bit protected mode\n"
t_pm32:     .asciz "cpu-selftest: 32-bit protected mode\n"
t_paging:   .asciz "cpu-selftest: 32-bit protected mode with paging\n"
t_ring3:    .asciz "cpu-selftest: ring 3, cs="
t_cg32:     .asciz "cpu-selftest: 32-bit call gate frame (cs, params, stack used, ss, ss0): "
t_gate32:   .asciz "cpu-selftest: ring 0 through a 32-bit call gate\n"
t_cg16:     .asciz "cpu-selftest: 16-bit call gate frame (cs, params, stack used, ss): "
t_gate16:   .asciz "cpu-selftest: ring 0 through a 16-bit call gate\n"
t_int32:    .asciz "cpu-selftest: 32-bit interrupt gate frame (cs, system eflags, stack used, ss): "
t_igate32:  .asciz "cpu-selftest: ring 0 through a 32-bit interrupt gate\n"
t_int16:    .asciz "cpu-selftest: 16-bit interrupt gate frame (cs, system flags, stack used, ss): "
t_igate16:  .asciz "cpu-selftest: ring 0 through a 16-bit interrupt gate\n"
t_back32:   .asciz "cpu-selftest: back from the 32-bit call gate, stack moved by "
t_back16:   .asciz "cpu-selftest: back from the 16-bit call gate, stack moved by "
t_r3cs:     .asciz "cpu-selftest: back at ring 3, cs="
t_r3ss:     .asciz "cpu-selftest: back at ring 3, ss="
t_r3esp:    .asciz "cpu-selftest: back at ring 3, stack moved by "
t_r3iopl:   .asciz "cpu-selftest: back at ring 3, iopl bits="
t_r3done:   .asciz "cpu-selftest: trap gate from ring 3 (cs, esp from start, ss): "
t_v86:      .asciz "cpu-selftest: virtual-8086 mode\n"
t_v86done:  .asciz "cpu-selftest: INT from virtual-8086 mode (cs, system eflags, ss, es): "
t_task:     .asciz "cpu-selftest: in the task through a task gate, tr="
t_link:     .asciz "cpu-selftest: the task's back link="
t_tr:       .asciz "cpu-selftest: back from the task, tr="
t_nt:       .asciz "cpu-selftest: NT="
t_taskdesc: .asciz "cpu-selftest: the task's descriptor type byte="
t_pf0:      .asciz "cpu-selftest: page faults at ring 0 (error code, cr2, pde, pte)\n"
t_pf3:      .asciz "cpu-selftest: page faults at ring 3 (error code, cr2, pde, pte)\n"
t_pf_r_np:  .asciz "pf read not-present "
t_pf_w_np:  .asciz "pf write not-present "
t_pf_w_ro:  .asciz "pf write read-only "
t_pf_r_ro:  .asciz "pf read read-only "
t_pf_w_rw:  .asciz "pf write read/write "
t_pf_r_rw:  .asciz "pf read read/write "
t_pf_w_ro_nowp: .asciz "pf write read-only without WP "
t_pf_x_np:  .asciz "pf fetch not-present "
t_pf_r_nopde: .asciz "pf read no page table "
t_pf_r_sup: .asciz "pf read supervisor "
t_pf_w_sup: .asciz "pf write supervisor "
t_pf_x_sup: .asciz "pf fetch supervisor "
t_pf_r_suppde: .asciz "pf read through a supervisor pde "
t_done:     .asciz "cpu-selftest: done\n"
t_de:       .asciz "cpu-selftest: divide errors (000000de if raised, eax, edx)\n"
t_de_zero:  .asciz "cpu-selftest: div by zero "
t_de_div:   .asciz "cpu-selftest: div quotient too large "
t_de_idiv:  .asciz "cpu-selftest: idiv 0x80000000 by -1 "
t_de_divb:  .asciz "cpu-selftest: divb quotient too large "
t_de_aam:   .asciz "cpu-selftest: aam 0 "
t_de_fits:  .asciz "cpu-selftest: div that fits "
t_de_at:    .asciz "cpu-selftest: divisions after flag-setting code (raised, eax, edx, eip less the division's, flags)\n"
t_de_at_zero: .asciz "cpu-selftest: div by zero after cmp "
t_de_at_idiv: .asciz "cpu-selftest: idiv overflow after add "
t_de_at_wide: .asciz "cpu-selftest: idiv of 2^32 by -1 after cmp "
t_de_at_fits: .asciz "cpu-selftest: idiv of 2^32 by 4 "
t_pae:      .asciz "cpu-selftest: PAE page faults at ring 0 (error code, cr2, pde, pte; bit 63 on top)\n"
t_nx:       .asciz "cpu-selftest: NX present, EFER.NXE set\n"
t_no_nx:    .asciz "cpu-selftest: no NX on this CPU, execute-disable left out\n"
t_pf_r_nx_rsvd: .asciz "pf read, bit 63 of the pte set without NXE "
t_pf_r_nxpde_rsvd: .asciz "pf read, bit 63 of the pde set without NXE "
t_pf_r_nx:  .asciz "pf read execute-disabled "
t_pf_x_nx:  .asciz "pf fetch execute-disabled "
t_pf_x_nxpde: .asciz "pf fetch through an execute-disabled pde "
t_unexpected: .asciz "cpu-selftest: unexpected exception at "
t_space:    .asciz " "
newline16:  .asciz "\n"

    .section .data
    .balign 8
gdt:
    .quad 0
    .quad 0x00cf9a010000ffff  /* 0x08: ring-0 code, 32-bit */
    .quad 0x00cf92010000ffff  /* 0x10: ring-0 data, 32-bit */
    .quad 0x00009a010000ffff  /* 0x18: ring-0 code, 16-bit, 64 KB */
    .quad 0x000092010000ffff  /* 0x20: ring-0 data, 16-bit, 64 KB */
    .quad 0x00cffa010000ffff  /* 0x28: ring-3 code, 32-bit */
    .quad 0x00cff2010000ffff  /* 0x30: ring-3 data, 32-bit */
    .word 0x68 + 0x80, tss_main  /* 0x38: the main task, with its I/O bitmap */
    .byte SEG_BASE >> 16, 0x89, 0, 0
    .word 0x67, tss_task      /* 0x40: the task behind the task gates */
    .byte SEG_BASE >> 16, 0x89, 0, 0
    .word call_gate32, SEL_CODE32, 0xec02, 0  /* 0x48: 32-bit call gate, DPL 3, 2 dwords */
    .word call_gate16, SEL_CODE16, 0xe402, 0  /* 0x50: 16-bit call gate, DPL 3, 2 words */
    .word 0, SEL_TASK, 0xe500, 0              /* 0x58: task gate, DPL 3 */
    .quad 0x00cff2000000ffff  /* 0x60: ring-3 data, flat */
gdt_end:
gdt_descriptor:
    .word gdt_end - gdt - 1
    .long gdt + SEG_BASE
idt_descriptor:
    .word 0x40 * 8 - 1
    .long idt + SEG_BASE

    .section .bss
    .balign 8
idt:        .space 0x40 * 8
tss_main:   .space 0x68 + 0x80 + 1
    .balign 4
tss_task:   .space 0x68
kernel_out: .space 4
saved_esp3: .space 4
pf_err:     .space 4
pf_cr2:     .space 4
pf_resume:  .space 4
de_at:      .space 4
de_off:     .space 4
de_flags:   .space 4
    .balign 16
            .space 2048
stack0_top:
            .space 2048
stack_gate_top:
            .space 2048
stack3_top:
            .space 2048
stackv86_top:
            .space 2048
stack_task_top:
