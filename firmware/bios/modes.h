/* Assembler macros for the mode switches the entry, the service bridge and the POST thunks
   share. Each clobbers ECX. */
#pragma once

#include "layout.h"

/* Loads DS, ES, FS, GS and SS with the selector through reg (%cx or %ecx). */
.macro load_data_segments sel, reg
    mov $\sel, \reg
    mov \reg, %ds
    mov \reg, %es
    mov \reg, %fs
    mov \reg, %gs
    mov \reg, %ss
.endm

/* From real mode into flat 32-bit protected mode at target (a linear address). */
.macro to_protected_mode target
    lgdtl %cs:bios_gdt_descriptor
    mov %cr0, %ecx
    or $1, %ecx
    mov %ecx, %cr0
    ljmpl $SEL_CODE32, $\target
.endm

/* From 16-bit protected mode (SEL_CODE16) back to real mode at target in segment 0xf000, with
   real-mode limits left in the data segment registers. */
.macro to_real_mode target
    load_data_segments SEL_DATA16, %cx
    mov %cr0, %ecx
    and $0xfffffffe, %ecx
    mov %ecx, %cr0
    ljmp $BIOS_SEG, $\target
.endm
