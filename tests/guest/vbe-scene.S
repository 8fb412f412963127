/* A VBE scene: a VIRT_WIDTH-wide virtual screen at BPP bits per pixel, filled with the pattern
   through the linear frame buffer at 0xe0000000 (LINEAR 1), through BAR 0 after programming
   it at 0xd0000000 (LINEAR 2), or through the banked window (LINEAR 0), then panned to
   (X_OFFSET, Y_OFFSET) for an XRES x YRES display. BPP and LINEAR come from the build. */
#include "guest.h"
#include "vga-guest.h"

#define XRES 96
#define YRES 64
#define VIRT_WIDTH 320
#define X_OFFSET 24
#define Y_OFFSET 8
#define BYTES ((BPP + 7) / 8)
#define FILL_BYTES ((Y_OFFSET + YRES) * VIRT_WIDTH * BYTES)

    display_program_start
    mov $0x3c2, %dx
    mov $0x01, %al
    out %al, %dx
    vga_table32 enable_display
#if BPP == 8
    call dac_ramp32
#endif
    vbe_write 1, XRES
    vbe_write 2, YRES
    vbe_write 3, BPP
    vbe_write 4, 1
    vbe_write 6, VIRT_WIDTH
    mov $FILL_BYTES, %ecx
#if LINEAR == 0
    call fill_banked32
#elif LINEAR == 1
    mov $0xe0000000, %edi
    call fill_linear32
#else
    /* Find 1234:1111 on bus 0 and map its BAR 0 at 0xd0000000. */
    pci_find32 0x11111234, no_vga_text
    lea 0x10(%ebx), %eax
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfc, %dx
    mov $0xd0000000, %eax
    out %eax, %dx
    lea 0x04(%ebx), %eax
    mov $0xcf8, %dx
    out %eax, %dx
    mov $0xcfc, %dx
    mov $0x0003, %eax
    out %eax, %dx
    mov $FILL_BYTES, %ecx
    mov $0xd0000000, %edi
    call fill_linear32
#endif
    vbe_write 8, X_OFFSET
    vbe_write 9, Y_OFFSET
    display_program_end done_text

enable_display:
    display_enable
    .word 0

done_text:
    .asciz "vbe: screen filled\n"
no_vga_text:
    .asciz "no VGA on PCI bus 0\n"
