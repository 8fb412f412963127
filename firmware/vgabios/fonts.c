/* Text fonts: loading glyphs into plane 2 (from the ROM's 8x8, 8x14 and 8x16 fonts or from the
   caller's memory), the character height of a text mode, and the font services of INT 10h
   AH=11h with their pointer queries. */
#include "vgabios.h"

/* Plane 2 open at 0xa0000 as plain memory, then back to the text layout. */
static void font_access_begin(void)
{
    static const uint16_t regs[] = {0x0100, 0x0402, 0x0704, 0x0300, 0x0204, 0x0005, 0x0406};
    for (int i = 0; i < 4; i++)
        outw(0x3c4, rom16(&regs[i]));
    for (int i = 4; i < 7; i++)
        outw(0x3ce, rom16(&regs[i]));
}

static void font_access_end(void)
{
    outw(0x3c4, 0x0100);
    outw(0x3c4, 0x0302);
    outw(0x3c4, 0x0304);
    outw(0x3c4, 0x0300);
    outw(0x3ce, 0x0004);
    outw(0x3ce, 0x1005);
    outw(0x3ce, (inb(0x3cc) & 1) ? 0x0e06 : 0x0a06);
}

/* Font blocks 0-7 start at these plane-2 offsets (8 KB each, the odd ones in the upper half). */
static uint16_t block_offset(uint8_t block)
{
    return (uint16_t)(((block & 3) << 14) | ((block & 4) << 11));
}

/* count glyphs of height bytes from seg:off (seg 0: the ROM) to block, from glyph first. */
void vga_load_font(uint16_t seg, uint16_t off, uint16_t first, uint16_t count, uint8_t height, uint8_t block)
{
    font_access_begin();
    uint16_t base = block_offset(block);
    for (uint16_t c = 0; c < count; c++) {
        uint16_t dst = (uint16_t)(base + (first + c) * 32);
        for (uint8_t y = 0; y < 32; y++) {
            uint8_t v = 0;
            if (y < height) {
                uint16_t src = (uint16_t)(off + c * height + y);
                v = seg ? peek8(seg, src) : rom8((const void *)(uint32_t)src);
            }
            poke8(0xa000, (uint16_t)(dst + y), v);
        }
    }
    font_access_end();
}

static const uint8_t *rom_font(uint8_t height)
{
    return height == 8 ? font8x8 : height == 14 ? font8x14 : font8x16;
}

void vga_load_rom_font(uint8_t height, uint8_t block)
{
    vga_load_font(0, ROM_OFFSET(rom_font(height)), 0, 256, height, block);
}

/* Makes the text mode show glyphs of height lines: rows, cursor and the BIOS data area follow. */
void vga_set_text_rows(uint8_t height)
{
    uint16_t crtc = peek16(BDA, BDA_CRTC_BASE);
    outb(crtc, 0x09);
    outb(crtc + 1, (uint8_t)((inb(crtc + 1) & 0xe0) | (height - 1)));
    outb(crtc, 0x12);
    uint16_t lines = inb(crtc + 1);
    outb(crtc, 0x07);
    uint8_t ov = inb(crtc + 1);
    lines |= (uint16_t)(((ov & 0x02) << 7) | ((ov & 0x40) << 3));
    lines++;
    uint8_t rows = (uint8_t)(lines / height);
    poke8(BDA, BDA_ROWS, (uint8_t)(rows - 1));
    poke16(BDA, BDA_CHAR_HEIGHT, height);
    poke16(BDA, BDA_PAGE_SIZE, (uint16_t)((rows * peek16(BDA, BDA_COLUMNS) * 2 + 0xff) & ~0xff));
    vga_set_cursor_shape((uint8_t)(height - 2), (uint8_t)(height - 1));
}

/* AH=11h: font loading, the graphics-mode font vectors and AL=30h, the font information. */
void vga_int11(struct regs *r)
{
    uint8_t al = AL(r);
    uint8_t block = BL(r) & 7;
    switch (al) {
    case 0x00:
    case 0x10:
        vga_load_font(r->es, BP(r), DX(r), CX(r), BH(r), block);
        if (al == 0x10)
            vga_set_text_rows(BH(r));
        break;
    case 0x01:
    case 0x11:
        vga_load_rom_font(14, block);
        if (al == 0x11)
            vga_set_text_rows(14);
        break;
    case 0x02:
    case 0x12:
        vga_load_rom_font(8, block);
        if (al == 0x12)
            vga_set_text_rows(8);
        break;
    case 0x04:
    case 0x14:
        vga_load_rom_font(16, block);
        if (al == 0x14)
            vga_set_text_rows(16);
        break;
    case 0x03: /* character generator block select: SR3 */
        outb(0x3c4, 0x03);
        outb(0x3c5, BL(r));
        break;
    case 0x20: /* INT 1Fh: the upper half of the 8x8 graphics font */
        poke16(0, 0x1f * 4, BP(r));
        poke16(0, 0x1f * 4 + 2, r->es);
        break;
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x24: {
        uint8_t height = al == 0x21 ? CL(r) : al == 0x22 ? 14 : al == 0x23 ? 8 : 16;
        if (al == 0x21) {
            poke16(0, 0x43 * 4, BP(r));
            poke16(0, 0x43 * 4 + 2, r->es);
        } else {
            poke16(0, 0x43 * 4, ROM_OFFSET(rom_font(height)));
            poke16(0, 0x43 * 4 + 2, rom_segment());
        }
        uint8_t rows = BL(r) == 1 ? 14 : BL(r) == 2 ? 25 : BL(r) == 3 ? 43 : DL(r);
        poke8(BDA, BDA_ROWS, (uint8_t)(rows - 1));
        poke16(BDA, BDA_CHAR_HEIGHT, height);
        break;
    }
    case 0x30: {
        uint16_t seg = rom_segment(), off = 0;
        switch (BH(r)) {
        case 0x00: off = peek16(0, 0x1f * 4); seg = peek16(0, 0x1f * 4 + 2); break;
        case 0x01: off = peek16(0, 0x43 * 4); seg = peek16(0, 0x43 * 4 + 2); break;
        case 0x02: off = ROM_OFFSET(font8x14); break;
        case 0x03: off = ROM_OFFSET(font8x8); break;
        case 0x04: off = ROM_OFFSET(font8x8 + 128 * 8); break;
        case 0x05: off = ROM_OFFSET(font8x14); break;  /* no separate 9-dot alternates */
        case 0x06: off = ROM_OFFSET(font8x16); break;
        case 0x07: off = ROM_OFFSET(font8x16); break;
        }
        r->es = seg;
        BP(r) = off;
        CX(r) = peek16(BDA, BDA_CHAR_HEIGHT);
        DL(r) = peek8(BDA, BDA_ROWS);
        break;
    }
    }
}
