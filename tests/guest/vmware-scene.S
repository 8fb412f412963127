/* The VMware SVGA II scenes: the adapter found by its PCI configuration (15ad:0405), BAR 0 put
   at I/O 0xc100, BAR 1 (video memory) at 0xd0000000 and BAR 2 (the FIFO) at 0xd1000000, then the
   script that tests/screendump/vmware_scene.py writes for the scene: register writes, FIFO
   commands and writes through BAR 1, each register or word the script checks compared with what
   it must hold. With TEXT_AFTER the VGA text screen follows, drawn with SVGA mode off. */
#include "guest.h"
#include "vga-guest.h"
#include "vga-text.h"

#define SVGA_IO 0xc100

    display_program_start
    pci_find32 0x040515ad, no_svga_text
    pci_config32 0x10, SVGA_IO
    pci_config32 0x14, 0xd0000000
    pci_config32 0x18, 0xd1000000
    pci_config32 0x04, 0x0003
    mov $(script + BIOS_BASE), %esi
    call run_script
#if TEXT_AFTER
    text_scene32
#endif
    display_program_end done_text
    .code32  /* the reset vector left the assembler in 16-bit code */

/* eax := SVGA register eax. */
svga_read:
    mov $SVGA_IO, %dx
    out %eax, %dx
    inc %dx
    in %dx, %eax
    ret

/* The script's rows, by their first byte: 1 port word, value long (out); 2 address, value (a
   long into memory); 3 count (the pattern into video memory through BAR 1); 4 register, value
   (read until it holds the value); 5 register, value and 6 address, value (fail unless it
   holds the value); 7 a NUL-ended text (printed on the serial port); 0 ends. */
run_script:
    movzbl (%esi), %eax
    inc %esi
    cmp $7, %eax
    ja script_end
    jmp *(script_rows + BIOS_BASE)(,%eax,4)
script_end:
    ret
row_out:
    movzwl (%esi), %edx
    mov 2(%esi), %eax
    out %eax, %dx
    add $6, %esi
    jmp run_script
row_mem:
    mov (%esi), %edi
    mov 4(%esi), %eax
    mov %eax, (%edi)
    add $8, %esi
    jmp run_script
row_fill:
    mov (%esi), %ecx
    add $4, %esi
    push %esi
    mov $0xd0000000, %edi
    call fill_linear32
    pop %esi
    jmp run_script
row_wait:
    mov (%esi), %eax
    call svga_read
    cmp 4(%esi), %eax
    jne row_wait
    add $8, %esi
    jmp run_script
row_check:
    mov (%esi), %eax
    call svga_read
    jmp 1f
row_peek:
    mov (%esi), %edi
    mov (%edi), %eax
1:  cmp 4(%esi), %eax
    jne check_failed
    add $8, %esi
    jmp run_script
row_print:
    call puts32  /* leaves esi past the NUL */
    jmp run_script
    .balign 4
script_rows:
    .long script_end, row_out, row_mem, row_fill, row_wait, row_check, row_peek, row_print

/* Reports the register or address (at esi) and what it held (eax), then panics. */
check_failed:
    mov %eax, %ebx
    mov (%esi), %edi
    print32 failed_text
    mov %edi, %eax
    call hex32
    print32 reads_text
    mov %ebx, %eax
    call hex32
    print32 newline32
    mov $1, %ax
    jmp panic32

done_text:
#if TEXT_AFTER
    .asciz "vmware: text screen drawn\n"
#else
    .asciz "vmware: screen drawn\n"
#endif
no_svga_text:
    .asciz "no VMware SVGA adapter on PCI bus 0\n"
failed_text:
    .asciz "vmware: check failed: "
reads_text:
    .asciz " reads "
#if TEXT_AFTER
    text_scene_tables
#endif
script:
#include SVGA_SCRIPT
