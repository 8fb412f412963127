/* The Cirrus scene: a 160x96 Cirrus mode set through the registers, video memory filled with
   the pattern, blits of every kind and a hardware cursor, all as the script that
   tests/screendump/cirrus_scene.py writes for BPP and the bus (CIRRUS_PCI 1: the CL-GD5446, its
   BAR 0 programmed at 0xd0000000 and BAR 1 at 0xd2000000; 0: the ISA CL-GD5430 through the
   banked window). The same script, run through the model there, gives the expected screen. */
#include "guest.h"
#include "vga-guest.h"

    display_program_start
#if CIRRUS_PCI
    /* Find 1013:00b8 on bus 0 and map its BARs. */
    pci_find32 0x00b81013, no_cirrus_text
    pci_config32 0x10, 0xd0000000
    pci_config32 0x14, 0xd2000000
    pci_config32 0x04, 0x0003
#endif
    mov $(script + BIOS_BASE), %esi
    call run_script
    display_program_end done_text
    .code32  /* the reset vector left the assembler in 16-bit code */

/* The script's rows: 1 port word, value byte (out); 2 address long, value byte (a byte into
   memory); 3 count long (the pattern through the linear aperture); 4 count long (the pattern
   through the VGA window, banks of 16 KB); 5 port word (in); 6 (the DAC ramp); 0 ends. */
run_script:
    movzbl (%esi), %eax
    inc %esi
    cmp $1, %al
    je 1f
    cmp $2, %al
    je 2f
    cmp $3, %al
    je 3f
    cmp $4, %al
    je 4f
    cmp $5, %al
    je 5f
    cmp $6, %al
    je 6f
    ret
1:  movzwl (%esi), %edx
    mov 2(%esi), %al
    out %al, %dx
    add $3, %esi
    jmp run_script
2:  mov (%esi), %edi
    mov 4(%esi), %al
    mov %al, (%edi)
    add $5, %esi
    jmp run_script
3:  mov (%esi), %ecx
    add $4, %esi
    push %esi
    mov $0xd0000000, %edi
    call fill_linear32
    pop %esi
    jmp run_script
4:  mov (%esi), %ecx
    add $4, %esi
    push %esi
    xor %ebx, %ebx
7:  test $0x3fff, %ebx
    jnz 8f
    mov $0x3ce, %dx
    mov $0x09, %al
    out %al, %dx
    inc %dx
    mov %ebx, %eax
    shr $14, %eax
    out %al, %dx
8:  call pattern32
    mov %ebx, %edi
    and $0x3fff, %edi
    mov %al, 0xa0000(%edi)
    inc %ebx
    cmp %ecx, %ebx
    jne 7b
    pop %esi
    jmp run_script
5:  movzwl (%esi), %edx
    in %dx, %al
    add $2, %esi
    jmp run_script
6:  push %esi
    call dac_ramp32
    pop %esi
    jmp run_script

done_text:
    .asciz "cirrus: screen drawn\n"
no_cirrus_text:
    .asciz "no Cirrus adapter on PCI bus 0\n"
script:
#include CIRRUS_SCRIPT
