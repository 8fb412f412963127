/* 286-style gates whose high offset word is not zero: the processor ignores that word, so INT n,
   an exception and a hardware interrupt through 16-bit interrupt and trap gates, and far CALL
   and JMP through 16-bit call gates, reach the handler at the low word alone, with 16-bit
   frames, from ring 0 and from ring 3. */
#include "guest.h"

#define SEL_USER_CODE 0x1b
#define SEL_USER_DATA 0x23
#define SEL_TSS 0x28
#define SEL_CALL0 0x30   /* 16-bit call gate, DPL 0, to ring-0 code */
#define SEL_CALL3 0x3b   /* 16-bit call gate, DPL 3, to ring-0 code */
#define SEL_JMP3 0x43    /* 16-bit call gate, DPL 3, to ring-3 code */
#define SEL_JMP0 0x48    /* 16-bit call gate, DPL 0, to ring-0 code */

#define INT_COUNT 0x8000
#define UD_COUNT 0x8004
#define TICKS 0x8008
#define SEEN_IP 0x800c
#define SEEN_CS 0x8010
#define SEEN_SP 0x8014
#define SEEN_SS 0x8018
#define SEEN_ESP 0x801c
#define GDT_POINTER 0x8020
#define GDT_RAM 0x9000
#define RING0_STACK 0x6000   /* the TSS's stack; below 64 KB, as 16-bit frames store SP only */
#define RING3_STACK 0x7000

    protected_mode_with_idt
    movl $0, INT_COUNT
    movl $0, UD_COUNT
    movl $0, TICKS

    /* ---- ring 0 ---- */
    mov %esp, %ebx
    int $0x40
1:  cmpl $1, INT_COUNT
    jne fail
    cmpw $1b, SEEN_IP
    jne fail
    mov %ebx, %eax
    sub $6, %eax
    cmp %eax, SEEN_ESP           /* IP, CS and FLAGS as words */
    jne fail
    cmp %ebx, %esp
    jne fail
    print32 int0_text

    ud2
    cmpl $1, UD_COUNT
    jne fail
    print32 ud0_text

    mov $0xfe, %al               /* IRQ 0 only */
    out %al, $0x21
    pit_start_1khz
    wait_for_count TICKS, 3
    print32 irq0_text

    lcall $SEL_CALL0, $0
2:  cmpw $2b, SEEN_IP
    jne fail
    cmpw $SEL_CODE32, SEEN_CS
    jne fail
    mov %ebx, %eax
    sub $4, %eax                 /* CS and IP as words */
    cmp %eax, SEEN_ESP
    jne fail
    cmp %ebx, %esp
    jne fail
    print32 call0_text

    ljmp $SEL_JMP0, $0
    jmp fail
jmp0_target:
    print32 jmp0_text

    /* ---- to ring 3 through an IRET frame, with IOPL 3 so it may print and take IRQ 0 ---- */
    /* The GDT moves to RAM: the image is read-only and LTR writes the busy bit. */
    mov $(gdt + BIOS_BASE), %esi
    mov $GDT_RAM, %edi
    mov $(gdt_end - gdt), %ecx
    rep movsb
    movw $(gdt_end - gdt - 1), GDT_POINTER
    movl $GDT_RAM, GDT_POINTER + 2
    lgdt GDT_POINTER
    movl $(tss + BIOS_BASE), %eax  /* the TSS descriptor's base */
    mov $(GDT_RAM + SEL_TSS), %edi
    mov %ax, 2(%edi)
    shr $16, %eax
    mov %al, 4(%edi)
    mov %ah, 7(%edi)
    mov $SEL_TSS, %ax
    ltr %ax
    pushl $SEL_USER_DATA
    pushl $RING3_STACK
    pushl $0x3002                /* IOPL 3, interrupts off */
    pushl $SEL_USER_CODE
    pushl $ring3
    iret

ring3:
    mov $SEL_USER_DATA, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %esp, %ebx
    int $0x40
3:  cmpl $2, INT_COUNT
    jne fail
    cmpw $3b, SEEN_IP
    jne fail
    cmpw $SEL_USER_CODE, SEEN_CS
    jne fail
    cmpw $RING3_STACK, SEEN_SP
    jne fail
    cmpw $SEL_USER_DATA, SEEN_SS
    jne fail
    cmpl $(RING0_STACK - 10), SEEN_ESP /* SS, SP, FLAGS, CS and IP as words on the TSS stack */
    jne fail
    cmp %ebx, %esp
    jne fail
    print32 int3_text

    ud2
    cmpl $2, UD_COUNT
    jne fail
    print32 ud3_text

    movl $0, TICKS
    sti
4:  cmpl $3, TICKS
    jb 4b
    cli
    print32 irq3_text

    lcall $SEL_CALL3, $0
5:  cmpw $5b, SEEN_IP
    jne fail
    cmpw $SEL_USER_CODE, SEEN_CS
    jne fail
    cmpw $RING3_STACK, SEEN_SP
    jne fail
    cmpw $SEL_USER_DATA, SEEN_SS
    jne fail
    cmpl $(RING0_STACK - 8), SEEN_ESP /* SS, SP, CS and IP as words */
    jne fail
    cmp %ebx, %esp
    jne fail
    mov %cs, %ax
    cmp $SEL_USER_CODE, %ax
    jne fail
    print32 call3_text

    ljmp $SEL_JMP3, $0
    jmp fail
jmp3_target:
    mov %cs, %ax
    cmp $SEL_USER_CODE, %ax
    jne fail
    print32 jmp3_text
    jmp power_off32

fail:
    fail32 fail_text, __LINE__

/* The handlers run in 32-bit code but take 16-bit frames: they return with IRETW and LRETW. */
/* Records the 16-bit frame at ESP: IP, CS, and SP and SS at the given offsets (the interrupt
   frame has FLAGS between CS and SP, the call frame does not). Leaves EAX pushed. */
.macro record_frame16 sp_offset
    mov %esp, SEEN_ESP
    push %eax
    movzwl 4(%esp), %eax
    mov %eax, SEEN_IP
    movzwl 6(%esp), %eax
    mov %eax, SEEN_CS
    movzwl (\sp_offset + 4)(%esp), %eax
    mov %eax, SEEN_SP
    movzwl (\sp_offset + 6)(%esp), %eax
    mov %eax, SEEN_SS
.endm

int40_handler:
    incl INT_COUNT
    record_frame16 6
    pop %eax
    iretw

ud_handler:
    incl UD_COUNT
    addw $2, (%esp)              /* past UD2 */
    iretw

irq0_handler16:
    push %eax
    incl TICKS
    mov $0x20, %al
    out %al, $0x20
    pop %eax
    iretw

call_handler:
    record_frame16 4
    mov %cs, %ax
    cmp $SEL_CODE32, %ax
    pop %eax
    jne fail
    lretw

unexpected:
    fail32 unexpected_text, 0

    guest_runtime32

/* Gates with 0x1234 in the high offset word, which a 16-bit gate must ignore. */
.macro call_gate16 target, selector, access
    .word \target
    .word \selector
    .byte 0
    .byte \access
    .word 0x1234
.endm
.macro gate16 handler, access
    call_gate16 \handler, SEL_CODE32, \access
.endm

    .balign 8
gdt:
    .quad 0
    .quad 0x00cf9a0f0000ffff     /* 0x08: ring-0 code, base 0xf0000 */
    .quad 0x00cf92000000ffff     /* 0x10: ring-0 data, flat */
    .quad 0x00cffa0f0000ffff     /* 0x18: ring-3 code, base 0xf0000 */
    .quad 0x00cff2000000ffff     /* 0x20: ring-3 data, flat */
    .quad 0x0000890000000067     /* 0x28: the TSS (base filled in) */
    call_gate16 call_handler, SEL_CODE32, 0x84
    call_gate16 call_handler, SEL_CODE32, 0xe4
    call_gate16 jmp3_target, SEL_USER_CODE, 0xe4
    call_gate16 jmp0_target, SEL_CODE32, 0x84
gdt_end:
gdt_descriptor:
    .word gdt_end - gdt - 1
    .long gdt + BIOS_BASE

    .balign 4
tss:
    .long 0
    .long RING0_STACK            /* ESP0 */
    .long SEL_DATA32             /* SS0 */
    .fill 0x68 - 12, 1, 0

    idt_begin
    .rept 6
    gate unexpected
    .endr
    gate16 ud_handler, 0x87      /* #UD: 16-bit trap gate */
    .rept 0x20 - 7
    gate unexpected
    .endr
    gate16 irq0_handler16, 0x86  /* IRQ 0: 16-bit interrupt gate */
    .rept 0x40 - 0x21
    gate unexpected
    .endr
    gate16 int40_handler, 0xe6   /* INT 0x40: 16-bit interrupt gate, DPL 3 */
    idt_finish

int0_text:  .asciz "gates16: INT 0x40 at ring 0 through a 16-bit interrupt gate\n"
ud0_text:   .asciz "gates16: #UD at ring 0 through a 16-bit trap gate\n"
irq0_text:  .asciz "gates16: IRQ 0 at ring 0 through a 16-bit interrupt gate\n"
call0_text: .asciz "gates16: far CALL at ring 0 through a 16-bit call gate\n"
jmp0_text:  .asciz "gates16: far JMP at ring 0 through a 16-bit call gate\n"
int3_text:  .asciz "gates16: INT 0x40 from ring 3 through a 16-bit interrupt gate\n"
ud3_text:   .asciz "gates16: #UD from ring 3 through a 16-bit trap gate\n"
irq3_text:  .asciz "gates16: IRQ 0 from ring 3 through a 16-bit interrupt gate\n"
call3_text: .asciz "gates16: far CALL from ring 3 to ring 0 through a 16-bit call gate\n"
jmp3_text:  .asciz "gates16: far JMP at ring 3 through a 16-bit call gate\n"
unexpected_text: .asciz "gates16: unexpected interrupt\n"
fail_text:  .asciz "gates16: check failed\n"

    reset_vector start
