/* Extended modes of the Cirrus adapter through its own registers: the extension unlock (SR06),
   the pixel format (SR07 and the hidden DAC register), the CRTC resolution and pitch with their
   extension bits (CR1B, CR1D), the 16 KB banks of the window (GR09, GR0B) and the linear frame
   buffer at BAR 0. */
#include "svga.h"
#include "vgabios.h"

#define CIRRUS_VENDOR_DEVICE 0x00b81013u
#define CIRRUS_MEMORY (4u << 20)
#define CIRRUS_MAX_WIDTH 1600
#define CIRRUS_MAX_HEIGHT 1200
#define CIRRUS_MAX_PITCH (0x1ff * 8)

static const uint32_t lfb_address = 0;

static void sr_write(uint8_t index, uint8_t value) { outw(0x3c4, (uint16_t)(value << 8 | index)); }
static uint8_t sr_read(uint8_t index)
{
    outb(0x3c4, index);
    return inb(0x3c5);
}
static void gr_write(uint8_t index, uint8_t value) { outw(0x3ce, (uint16_t)(value << 8 | index)); }
static uint8_t gr_read(uint8_t index)
{
    outb(0x3ce, index);
    return inb(0x3cf);
}
static void cr_write(uint8_t index, uint8_t value) { outw(0x3d4, (uint16_t)(value << 8 | index)); }
static uint8_t cr_read(uint8_t index)
{
    outb(0x3d4, index);
    return inb(0x3d5);
}

/* The hidden DAC register answers the fifth access in a row to the pel mask port. */
static void hidden_dac_open(void)
{
    inb(0x3c8);
    for (int i = 0; i < 4; i++)
        inb(0x3c6);
}
static void hidden_dac_write(uint8_t value)
{
    hidden_dac_open();
    outb(0x3c6, value);
    inb(0x3c8);
}
static uint8_t hidden_dac_read(void)
{
    hidden_dac_open();
    uint8_t v = inb(0x3c6);
    inb(0x3c8);
    return v;
}

/* The ROM does not know its PCI function when it came from the firmware directory: find the
   adapter on bus 0. */
void svga_init(uint16_t bdf)
{
    sr_write(0x06, 0x12);
    for (uint16_t dev = 0; dev < 32 && bdf == 0xffff; dev++) {
        outl(0xcf8, 0x80000000u | (uint32_t)dev << 11);
        if (inl(0xcfc) == CIRRUS_VENDOR_DEVICE)
            bdf = (uint16_t)(dev << 3);
    }
    if (bdf == 0xffff)
        return;
    svga_store_bar0(bdf, &lfb_address);
}

uint32_t svga_lfb_address(void) { return rom32(&lfb_address); }

/* The CL-GD5430 (chip id 0xa0 in CR27, the ISA adapter) has 2 MB, the CL-GD5446 4 MB. */
uint32_t svga_memory_size(void) { return cr_read(0x27) == 0xa0 ? CIRRUS_MEMORY / 2 : CIRRUS_MEMORY; }

static uint8_t bytes_per_pixel(uint8_t bpp) { return (uint8_t)((bpp + 7) / 8); }

/* Planar 16-colour extended modes are not offered; the packed and direct ones are, when a line
   fits the 9-bit pitch register (in units of 8 bytes). */
int svga_mode_usable(const struct vbe_mode *m)
{
    uint32_t line = (uint32_t)rom16(&m->width) * bytes_per_pixel(rom8(&m->bpp));
    return rom8(&m->bpp) != 4 && rom16(&m->width) <= CIRRUS_MAX_WIDTH && rom16(&m->height) <= CIRRUS_MAX_HEIGHT &&
           line <= CIRRUS_MAX_PITCH;
}

static void set_pitch(uint16_t bytes)
{
    uint16_t units = bytes / 8;
    cr_write(0x13, (uint8_t)units);
    cr_write(0x1b, (uint8_t)((cr_read(0x1b) & ~0x10) | ((units >> 4) & 0x10)));
}

void svga_set_mode(uint16_t width, uint16_t height, uint8_t bpp, int clear)
{
    /* a 256-colour base, then the Cirrus extensions over it */
    vga_load_registers(vga_find_mode(0x13));
    sr_write(0x06, 0x12);
    uint8_t format = bpp == 8 ? 0 : bpp <= 16 ? 1 : bpp == 24 ? 2 : 4;
    sr_write(0x07, (uint8_t)(0x01 | format << 1));
    hidden_dac_write(bpp == 15 ? 0xc0 : bpp == 16 ? 0xc1 : bpp == 24 ? 0xc5 : bpp == 32 ? 0xc5 : 0x00);
    cr_write(0x11, cr_read(0x11) & 0x7f);
    cr_write(0x01, (uint8_t)(width / 8 - 1));
    uint16_t last = (uint16_t)(height - 1);
    cr_write(0x12, (uint8_t)last);
    /* overflow: display end bits 8 and 9, line compare bit 8 */
    cr_write(0x07, (uint8_t)((cr_read(0x07) & 0xbd) | ((last >> 7) & 0x02) | ((last >> 3) & 0x40) | 0x10));
    cr_write(0x09, (uint8_t)((cr_read(0x09) & 0x60) | 0x40));  /* no double scan; line compare bit 9 */
    cr_write(0x18, 0xff);
    cr_write(0x1a, 0x00);
    cr_write(0x1b, 0x02);
    cr_write(0x1d, 0x00);
    cr_write(0x0c, 0);
    cr_write(0x0d, 0);
    set_pitch((uint16_t)(width * bytes_per_pixel(bpp)));
    gr_write(0x06, 0x05);   /* graphics, 64 KB window at 0xa0000 */
    gr_write(0x0b, 0x20);   /* one 64 KB window of 16 KB granularity */
    gr_write(0x09, 0x00);
    if (clear) {
        uint32_t bytes = (uint32_t)width * bytes_per_pixel(bpp) * height;
        for (uint16_t bank = 0; (uint32_t)bank * 0x10000 < bytes; bank++) {
            gr_write(0x09, (uint8_t)(bank * 4));
            fill16(0xa000, 0, 0, 0x8000);
        }
        gr_write(0x09, 0x00);
    }
}

void svga_disable(void)
{
    sr_write(0x06, 0x12);
    sr_write(0x07, 0x00);
    hidden_dac_write(0x00);
    gr_write(0x09, 0x00);
    gr_write(0x0b, 0x00);
    cr_write(0x1a, 0x00);
    cr_write(0x1b, 0x00);
    cr_write(0x1d, 0x00);
}

int svga_current(uint16_t *width, uint16_t *height, uint8_t *bpp)
{
    uint8_t sr7 = sr_read(0x07);
    if (!(sr7 & 1))
        return 0;
    *width = (uint16_t)((cr_read(0x01) + 1) * 8);
    uint8_t ov = cr_read(0x07);
    *height = (uint16_t)((cr_read(0x12) | ((ov & 0x02) << 7) | ((ov & 0x40) << 3)) + 1);
    switch ((sr7 >> 1) & 7) {
    case 1:
    case 3: *bpp = (hidden_dac_read() & 0x0f) == 1 ? 16 : 15; break;
    case 2: *bpp = 24; break;
    case 4: *bpp = 32; break;
    default: *bpp = 8; break;
    }
    return 1;
}

/* VBE windows are counted in 64 KB; the bank register in 16 KB. */
void svga_set_bank(uint16_t bank) { gr_write(0x09, (uint8_t)(bank * 4)); }

uint16_t svga_bank(void) { return gr_read(0x09) / 4; }

uint16_t svga_line_bytes(void) { return (uint16_t)((((cr_read(0x1b) & 0x10) << 4) | cr_read(0x13)) * 8); }

uint16_t svga_set_virtual_width(uint16_t pixels)
{
    uint16_t width, height;
    uint8_t bpp;
    if (!svga_current(&width, &height, &bpp) || pixels < width)
        return 0;
    uint32_t bytes = ((uint32_t)pixels * bytes_per_pixel(bpp) + 7) & ~7u;
    if (bytes > CIRRUS_MAX_PITCH || bytes * height > svga_memory_size())
        return 0;
    set_pitch((uint16_t)bytes);
    return svga_line_bytes();
}

void svga_set_start(uint16_t x, uint16_t y)
{
    uint16_t width, height;
    uint8_t bpp;
    if (!svga_current(&width, &height, &bpp))
        return;
    uint32_t start = ((uint32_t)y * svga_line_bytes() + (uint32_t)x * bytes_per_pixel(bpp)) >> 2;
    cr_write(0x0c, (uint8_t)(start >> 8));
    cr_write(0x0d, (uint8_t)start);
    cr_write(0x1b, (uint8_t)((cr_read(0x1b) & ~0x0d) | ((start >> 16) & 1) | ((start >> 15) & 0x0c)));
    cr_write(0x1d, (uint8_t)((cr_read(0x1d) & 0x7f) | ((start >> 12) & 0x80)));
}

void svga_start(uint16_t *x, uint16_t *y)
{
    uint8_t cr1b = cr_read(0x1b);
    uint32_t start = (uint32_t)cr_read(0x0c) << 8 | cr_read(0x0d) | (uint32_t)(cr1b & 1) << 16 |
                     (uint32_t)(cr1b & 0x0c) << 15 | (uint32_t)(cr_read(0x1d) & 0x80) << 12;
    uint16_t width, height;
    uint8_t bpp;
    *x = *y = 0;
    if (!svga_current(&width, &height, &bpp))
        return;
    uint32_t bytes = start * 4, line = svga_line_bytes();
    *y = (uint16_t)(bytes / line);
    *x = (uint16_t)((bytes % line) / bytes_per_pixel(bpp));
}

/* The Cirrus DAC has 6 bits a component only. */
void svga_set_dac_width(uint8_t bits) { (void)bits; }

uint8_t svga_dac_width(void) { return 6; }

/* The extension registers the extended modes set, as bytes: SR07, the hidden DAC, CR1A, CR1B,
   CR1D, GR09 and GR0B (the standard state holds the rest). */
void svga_save_state(uint16_t seg, uint16_t at)
{
    poke8(seg, at, sr_read(0x07));
    poke8(seg, (uint16_t)(at + 1), hidden_dac_read());
    poke8(seg, (uint16_t)(at + 2), cr_read(0x1a));
    poke8(seg, (uint16_t)(at + 3), cr_read(0x1b));
    poke8(seg, (uint16_t)(at + 4), cr_read(0x1d));
    poke8(seg, (uint16_t)(at + 5), gr_read(0x09));
    poke8(seg, (uint16_t)(at + 6), gr_read(0x0b));
}

void svga_restore_state(uint16_t seg, uint16_t at)
{
    sr_write(0x06, 0x12);
    sr_write(0x07, peek8(seg, at));
    hidden_dac_write(peek8(seg, (uint16_t)(at + 1)));
    cr_write(0x1a, peek8(seg, (uint16_t)(at + 2)));
    cr_write(0x1b, peek8(seg, (uint16_t)(at + 3)));
    cr_write(0x1d, peek8(seg, (uint16_t)(at + 4)));
    gr_write(0x09, peek8(seg, (uint16_t)(at + 5)));
    gr_write(0x0b, peek8(seg, (uint16_t)(at + 6)));
}

uint16_t svga_pm_table_length(void) { return 0; }
