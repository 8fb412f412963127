/* Copied to low RAM and run from there by shadow_setup: PAM registers of 0xc0000-0xfffff to
   read/write RAM, then the 128 KB image saved at SHADOW_BUFFER back to 0xe0000. Position
   independent: ports and registers only. */
#include "layout.h"

    .section .text, "ax"
    .code32
    .globl shadow_flip_start, shadow_flip_end
shadow_flip_start:
    push %esi
    push %edi
    mov $0x80000058, %eax       /* host bridge registers 0x58-0x5b */
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfd, %dx
    mov $0x30, %al              /* 0x59: the F segment */
    out %al, %dx
    mov $0xcfe, %dx
    mov $0x3333, %ax            /* 0x5a, 0x5b: 0xc0000-0xcffff */
    out %ax, %dx
    mov $0x8000005c, %eax       /* 0x5c-0x5f: 0xd0000-0xeffff */
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfc, %dx
    mov $0x33333333, %eax
    out %eax, %dx
    mov $SHADOW_BUFFER, %esi
    mov $0xe0000, %edi
    mov $0x8000, %ecx
    cld
    rep movsl
    pop %edi
    pop %esi
    ret
shadow_flip_end:
