/* Extended modes of the standard adapters through the display interface registers (index port
   0x1ce, data port 0x1cf): resolution, depth, bank, virtual width, display start and DAC width. */
#include "svga.h"
#include "vgabios.h"

/* Drives the adapter through one index and data port pair, with the mode state kept in the
   device's registers rather than in variables. The svga_ functions read it back from there, so
   they follow whatever mode was set or restored last. Setting and restoring a mode both switch the
   interface off, program the geometry and then switch it on. */
#define DISPI_INDEX 0x1ce
#define DISPI_DATA 0x1cf
enum { DISPI_ID, DISPI_XRES, DISPI_YRES, DISPI_BPP, DISPI_ENABLE, DISPI_BANK, DISPI_VIRT_WIDTH, DISPI_VIRT_HEIGHT,
       DISPI_X_OFFSET, DISPI_Y_OFFSET };
#define DISPI_ENABLED 0x01
#define DISPI_8BIT_DAC 0x20
#define DISPI_NO_CLEAR 0x80
#define DISPI_MAX_WIDTH 1600
#define DISPI_MAX_HEIGHT 1200
#define DISPI_MEMORY (8u << 20)
#define DISPI_LFB_DEFAULT 0xe0000000u

/* Holds the fixed address until svga_init passes it to svga_store_bar0. Reads go through rom32,
   because the compiler may replace a plain read of a static const with its initial value. */
static const uint32_t lfb_address = DISPI_LFB_DEFAULT;

/* The selected index is shared device state, so nothing may select another register between the
   two port accesses. */
static uint16_t dispi_read(uint16_t index)
{
    outw(DISPI_INDEX, index);
    return inw(DISPI_DATA);
}

static void dispi_write(uint16_t index, uint16_t value)
{
    outw(DISPI_INDEX, index);
    outw(DISPI_DATA, value);
}

/* The frame buffer is also at BAR 0 once the PC BIOS placed it; on the ISA bus only at the
   fixed address. */
void svga_init(uint16_t bdf)
{
    dispi_write(DISPI_ID, 0xb0c4);
    if (bdf == 0xffff)
        return;
    svga_store_bar0(bdf, &lfb_address);
}

uint32_t svga_lfb_address(void) { return rom32(&lfb_address); }

uint32_t svga_memory_size(void) { return DISPI_MEMORY; }

int svga_mode_usable(const struct vbe_mode *m)
{
    /* Depth is not checked here. The largest size at 32 bits takes 1600 * 1200 * 4 = 7,680,000
       bytes, which fits the 8 MB of DISPI_MEMORY. */
    return rom16(&m->width) <= DISPI_MAX_WIDTH && rom16(&m->height) <= DISPI_MAX_HEIGHT;
}

void svga_set_mode(uint16_t width, uint16_t height, uint8_t bpp, int clear)
{
    dispi_write(DISPI_ENABLE, 0);
    dispi_write(DISPI_BPP, bpp);
    dispi_write(DISPI_XRES, width);
    dispi_write(DISPI_YRES, height);
    dispi_write(DISPI_BANK, 0);
    /* Enabling comes last so that the complete geometry takes effect at once. The value is 0x01
       with clearing and 0x81 without; bit 0x20 is absent from both, so a mode set also returns the
       DAC to 6 bits. */
    dispi_write(DISPI_ENABLE, (uint16_t)(DISPI_ENABLED | (clear ? 0 : DISPI_NO_CLEAR)));
}

void svga_disable(void)
{
    if (dispi_read(DISPI_ENABLE) & DISPI_ENABLED)
        dispi_write(DISPI_ENABLE, 0);
}

int svga_current(uint16_t *width, uint16_t *height, uint8_t *bpp)
{
    if (!(dispi_read(DISPI_ENABLE) & DISPI_ENABLED))
        return 0;
    *width = dispi_read(DISPI_XRES);
    *height = dispi_read(DISPI_YRES);
    *bpp = (uint8_t)dispi_read(DISPI_BPP);
    return 1;
}

void svga_set_bank(uint16_t bank) { dispi_write(DISPI_BANK, bank); }

uint16_t svga_bank(void) { return dispi_read(DISPI_BANK); }

uint16_t svga_line_bytes(void)
{
    uint16_t bpp = dispi_read(DISPI_BPP), width = dispi_read(DISPI_VIRT_WIDTH);
    /* Depths round up to whole bytes: 15 bits take (15 + 7) / 8 = 2, so a virtual width of 800
       gives 1600 bytes. */
    return bpp == 4 ? width / 2 : (uint16_t)(width * ((bpp + 7) / 8));
}

uint16_t svga_set_virtual_width(uint16_t pixels)
{
    dispi_write(DISPI_VIRT_WIDTH, pixels);
    /* The read-back shows whether the device accepted the width. On 0 the register has still been
       written. */
    return dispi_read(DISPI_VIRT_WIDTH) == pixels ? svga_line_bytes() : 0;
}

void svga_set_start(uint16_t x, uint16_t y)
{
    dispi_write(DISPI_X_OFFSET, x);
    dispi_write(DISPI_Y_OFFSET, y);
}

void svga_start(uint16_t *x, uint16_t *y)
{
    *x = dispi_read(DISPI_X_OFFSET);
    *y = dispi_read(DISPI_Y_OFFSET);
}

void svga_set_dac_width(uint8_t bits)
{
    uint16_t enable = dispi_read(DISPI_ENABLE);
    dispi_write(DISPI_ENABLE, (uint16_t)((enable & ~DISPI_8BIT_DAC) | (bits == 8 ? DISPI_8BIT_DAC : 0)));
}

uint8_t svga_dac_width(void) { return (dispi_read(DISPI_ENABLE) & DISPI_8BIT_DAC) ? 8 : 6; }

/* The registers from the horizontal resolution to the y offset, as words. */
void svga_save_state(uint16_t seg, uint16_t at)
{
    /* Each word sits at twice its register index, so the area's first word is left untouched and
       the last one is at offset 18. svga_restore_state depends on the same layout. */
    for (uint16_t i = DISPI_XRES; i <= DISPI_Y_OFFSET; i++)
        poke16(seg, (uint16_t)(at + 2 * i), dispi_read(i));
}

void svga_restore_state(uint16_t seg, uint16_t at)
{
    uint16_t enable = peek16(seg, (uint16_t)(at + 2 * DISPI_ENABLE));
    dispi_write(DISPI_ENABLE, 0);
    dispi_write(DISPI_BPP, peek16(seg, (uint16_t)(at + 2 * DISPI_BPP)));
    dispi_write(DISPI_XRES, peek16(seg, (uint16_t)(at + 2 * DISPI_XRES)));
    dispi_write(DISPI_YRES, peek16(seg, (uint16_t)(at + 2 * DISPI_YRES)));
    /* The no-clear bit is added so that restoring a mode keeps the picture in video memory. */
    dispi_write(DISPI_ENABLE, (enable & DISPI_ENABLED) ? (uint16_t)(enable | DISPI_NO_CLEAR) : enable);
    if (!(enable & DISPI_ENABLED))
        return;
    /* Bank, virtual width and offsets follow the enable, since switching a mode on resets the
       virtual width and offsets to their defaults. */
    dispi_write(DISPI_BANK, peek16(seg, (uint16_t)(at + 2 * DISPI_BANK)));
    dispi_write(DISPI_VIRT_WIDTH, peek16(seg, (uint16_t)(at + 2 * DISPI_VIRT_WIDTH)));
    dispi_write(DISPI_X_OFFSET, peek16(seg, (uint16_t)(at + 2 * DISPI_X_OFFSET)));
    dispi_write(DISPI_Y_OFFSET, peek16(seg, (uint16_t)(at + 2 * DISPI_Y_OFFSET)));
}

extern const uint8_t svga_pm_table_end[];

uint16_t svga_pm_table_length(void) { return (uint16_t)(svga_pm_table_end - svga_pm_table); }
