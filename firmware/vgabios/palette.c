/* The attribute controller and the DAC: INT 10h AH=10h (palette registers, border, blinking,
   DAC registers and blocks, the pel mask, grey summing) and AH=0Bh (the CGA palette). */
#include "vgabios.h"

/* Sets colours at two levels: attribute registers map pixel values to DAC entries, and the DAC
   holds their 6-bit components. Port 0x3c0 takes index and data in turn, and reading 0x3da makes
   the next write an index, so attribute accesses go through vga_attr_write and vga_attr_read. Both
   finish by writing 0x20, which gives the palette back to the display; without it the screen stays
   blank. The BIOS data area keeps the CGA palette, blink and grey summing settings between calls. */
void vga_attr_write(uint8_t index, uint8_t value)
{
    inb(0x3da);
    outb(0x3c0, index);
    outb(0x3c0, value);
    outb(0x3c0, 0x20);
}

uint8_t vga_attr_read(uint8_t index)
{
    inb(0x3da);
    outb(0x3c0, index);
    uint8_t v = inb(0x3c1);
    /* The index write left the port expecting data, so it is reset again; otherwise 0x20 would
       land in the selected register. */
    inb(0x3da);
    outb(0x3c0, 0x20);
    return v;
}

static void dac_write(uint8_t index, uint8_t red, uint8_t green, uint8_t blue)
{
    if (peek8(BDA, BDA_VGA_FLAGS) & 0x02) {  /* grey summing */
        /* The weights add up to 256 and 128 rounds, so the range is kept: 63, 63, 63 stays 63, and
           pure red 63 becomes 19. */
        uint8_t grey = (uint8_t)((red * 77 + green * 151 + blue * 28 + 128) >> 8);
        red = green = blue = grey;
    }
    outb(0x3c8, index);
    outb(0x3c9, red);
    outb(0x3c9, green);
    outb(0x3c9, blue);
}

static void cga_palette(uint8_t id, uint8_t value)
{
    uint8_t pal = peek8(BDA, BDA_CGA_PALETTE);
    if (id == 0) {
        /* background (and border) colour, and its intensity */
        pal = (uint8_t)((pal & 0xe0) | (value & 0x1f));
        /* Intensity moves from bit 4 of the request to bit 4 of the attribute value, and bit 3 is
           dropped: 0x19 gives 0x11. */
        uint8_t c = (uint8_t)((value & 0x07) | ((value & 0x10) ? 0x10 : 0));
        vga_attr_write(0x00, c);
        vga_attr_write(0x11, c);
    } else {
        pal = (uint8_t)((pal & ~0x20) | ((value & 1) << 5));
    }
    poke8(BDA, BDA_CGA_PALETTE, pal);
    /* palette 0: green, red, brown; palette 1: cyan, magenta, white */
    uint8_t base = (pal & 0x20) ? 3 : 2, bright = (pal & 0x10) ? 0x10 : 0;
    /* Colours 1 to 3 are reloaded only in a 2-bit CGA mode; in others just the saved byte changes.
       Palette 0 gives 2, 4, 6 and palette 1 gives 3, 5, 7, each plus 0x10 when bright. */
    const struct vga_mode *m = vga_current_mode();
    if (m && rom8(&m->model) == MODEL_CGA && rom8(&m->bits) == 2)
        for (uint8_t i = 1; i < 4; i++)
            vga_attr_write(i, (uint8_t)((base == 3 ? 2 * i + 1 : 2 * i) | bright));
}

void vga_int0b(struct regs *r) { cga_palette(BH(r), BL(r)); }

void vga_int10_palette(struct regs *r)
{
    switch (AL(r)) {
    case 0x00:
        if (BL(r) < 0x14)
            vga_attr_write(BL(r), BH(r));
        break;
    case 0x01:
        vga_attr_write(0x11, BH(r));
        break;
    case 0x02:
        /* The table is 16 palette bytes followed by the border, so the last index jumps to 0x11,
           past the mode control register at 0x10. */
        for (uint8_t i = 0; i < 17; i++)
            vga_attr_write(i == 16 ? 0x11 : i, peek8(r->es, (uint16_t)(DX(r) + i)));
        break;
    case 0x03: {
        uint8_t mc = vga_attr_read(0x10);
        vga_attr_write(0x10, (uint8_t)(BL(r) ? (mc | 0x08) : (mc & ~0x08)));
        /* The data area's copy of the blink bit has to follow the hardware bit. */
        uint8_t cm = peek8(BDA, BDA_MODE_CONTROL);
        poke8(BDA, BDA_MODE_CONTROL, (uint8_t)(BL(r) ? (cm | 0x20) : (cm & ~0x20)));
        break;
    }
    case 0x07:
        BH(r) = vga_attr_read(BL(r) & 0x1f);
        break;
    case 0x08:
        BH(r) = vga_attr_read(0x11);
        break;
    case 0x09:
        for (uint8_t i = 0; i < 17; i++)
            poke8(r->es, (uint16_t)(DX(r) + i), vga_attr_read(i == 16 ? 0x11 : i));
        break;
    case 0x10:
        dac_write(BL(r), DH(r), CH(r), CL(r));
        break;
    case 0x12:
        for (uint16_t i = 0; i < CX(r); i++) {
            uint16_t at = (uint16_t)(DX(r) + 3 * i);
            /* The cast wraps the register number at 256, so a block starting at 0xfe continues
               with 0xff and then 0. */
            dac_write((uint8_t)(BX(r) + i), peek8(r->es, at), peek8(r->es, (uint16_t)(at + 1)), peek8(r->es, (uint16_t)(at + 2)));
        }
        break;
    case 0x13: { /* colour page mode (AR10 bit 7) and the page itself (AR14) */
        /* With bit 7 set there are 16 pages of 16 colours, otherwise 4 pages of 64, whose number
           sits in bits 2 and 3: page 2 is stored as 0x08. Subfunction 0x1a undoes this shift. */
        uint8_t mc = vga_attr_read(0x10);
        if (BL(r) == 0)
            vga_attr_write(0x10, (uint8_t)((mc & 0x7f) | (BH(r) << 7)));
        else
            vga_attr_write(0x14, (mc & 0x80) ? (BH(r) & 0x0f) : (uint8_t)((BH(r) & 3) << 2));
        break;
    }
    case 0x15:
        outb(0x3c7, BL(r));
        DH(r) = inb(0x3c9);
        CH(r) = inb(0x3c9);
        CL(r) = inb(0x3c9);
        break;
    case 0x17:
        /* One index is enough for the block, as the DAC moves to the next entry after every third
           component read. */
        outb(0x3c7, BL(r));
        for (uint16_t i = 0; i < CX(r) * 3; i++)
            poke8(r->es, (uint16_t)(DX(r) + i), inb(0x3c9));
        break;
    case 0x18:
        outb(0x3c6, BL(r));
        break;
    case 0x19:
        BL(r) = inb(0x3c6);
        break;
    case 0x1a: {
        uint8_t mc = vga_attr_read(0x10), page = vga_attr_read(0x14);
        BL(r) = mc >> 7;
        BH(r) = (mc & 0x80) ? (page & 0x0f) : (uint8_t)((page >> 2) & 3);
        break;
    }
    case 0x1b:
        for (uint16_t i = 0; i < CX(r); i++) {
            uint8_t idx = (uint8_t)(BX(r) + i);
            outb(0x3c7, idx);
            uint8_t red = inb(0x3c9), green = inb(0x3c9), blue = inb(0x3c9);
            uint8_t grey = (uint8_t)((red * 77 + green * 151 + blue * 28 + 128) >> 8);
            /* Reading three components advanced the DAC index, so the same entry is selected again
               for writing. */
            outb(0x3c8, idx);
            outb(0x3c9, grey);
            outb(0x3c9, grey);
            outb(0x3c9, grey);
        }
        break;
    }
}
