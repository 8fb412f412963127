/* The adapter's state services: alternate select (AH=12h), display combination (AH=1Ah), the
   functional and state information with its static table (AH=1Bh), and video state save and
   restore (AH=1Ch). */
#include "vgabios.h"

/* Static functionality table: the modes this BIOS sets, the scan-line counts, the font
   blocks, and the services it offers. */
static const uint8_t functionality[16] = {
    0xff, 0xe0, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x07, 0x08, 0x02, 0xff, 0x0e, 0x00, 0x00, 0x00, 0x00,
};

/* Dispatches on the subfunction in BL. Branches that break out put 0x12 in AL to show the call was
   served. The early returns leave AL as the caller passed it, and the information call (0x10) is
   one of them because it answers in BX and CX. */
void vga_int12(struct regs *r)
{
    uint8_t flags = peek8(BDA, BDA_VGA_FLAGS);
    switch (BL(r)) {
    case 0x10:
        BH(r) = (peek16(BDA, BDA_CRTC_BASE) == 0x3b4) ? 1 : 0;
        BL(r) = 3;  /* 256 KB */
        CH(r) = 0;
        CL(r) = peek8(BDA, BDA_EGA_SWITCHES) & 0x0f;
        return;
    case 0x30: { /* scan lines of the next text mode: 200, 350, 400 */
        static const uint8_t bits[3] = {0x80, 0x00, 0x10};
        /* AL indexes a three-entry table, so larger values have to be turned away before the
           lookup. */
        if (AL(r) > 2)
            return;
        /* Mask 0x6f drops bits 7 and 4, which together hold the scan-line choice, and keeps the
           rest. With flags 0x11 and AL 0 this gives 0x01 | 0x80 = 0x81. */
        poke8(BDA, BDA_VGA_FLAGS, (uint8_t)((flags & 0x6f) | rom8(&bits[AL(r)])));
        break;
    }
    case 0x31:
        poke8(BDA, BDA_VGA_FLAGS, (uint8_t)(AL(r) ? (flags | 0x08) : (flags & ~0x08)));
        break;
    case 0x32:
        outb(0x3c3, AL(r) ? 0 : 1);
        break;
    case 0x33:
        /* The sense is inverted against case 0x31: here a non-zero AL clears the bit and zero sets
           it. */
        poke8(BDA, BDA_VGA_FLAGS, (uint8_t)(AL(r) ? (flags & ~0x02) : (flags | 0x02)));
        break;
    case 0x34: {
        uint8_t misc = peek8(BDA, BDA_EGA_MISC);
        poke8(BDA, BDA_EGA_MISC, (uint8_t)(AL(r) ? (misc | 0x01) : (misc & ~0x01)));
        break;
    }
    case 0x36:
        vga_screen_off(AL(r) != 0);
        break;
    case 0x20:
    case 0x35:
        break;
    default:
        return;
    }
    AL(r) = 0x12;
}

/* AL 0 reads the display code and AL 1 stores it; other values change nothing. A read yields 7 for
   a stored 7 and 8 for any other stored value, with BH zero. */
void vga_int1a(struct regs *r)
{
    if (AL(r) == 0) {
        BX(r) = peek8(BDA, BDA_DCC_INDEX) == 0x07 ? 0x0007 : 0x0008;
        AL(r) = 0x1a;
    } else if (AL(r) == 1) {
        poke8(BDA, BDA_DCC_INDEX, BL(r));
        AL(r) = 0x1a;
    }
}

void vga_int1b(struct regs *r)
{
    /* BX 0 is the one request served. For others neither the buffer nor AL is touched. */
    if (BX(r) != 0)
        return;
    uint16_t seg = r->es, at = DI(r);
    for (uint16_t i = 0; i < 64; i++)
        poke8(seg, (uint16_t)(at + i), 0);
    /* The block opens with a far pointer to the static table, offset first and then segment, so
       the caller reads the table in the ROM itself. */
    poke16(seg, at, ROM_OFFSET(functionality));
    poke16(seg, (uint16_t)(at + 2), rom_segment());
    /* the mode's part of the BIOS data area, as it stands */
    for (uint16_t i = 0; i < 0x1e; i++)
        poke8(seg, (uint16_t)(at + 4 + i), peek8(BDA, (uint16_t)(BDA_MODE + i)));
    /* The data area holds the last row's number, so 24 there is reported as 25 rows. */
    poke8(seg, (uint16_t)(at + 0x22), (uint8_t)(peek8(BDA, BDA_ROWS) + 1));
    poke16(seg, (uint16_t)(at + 0x23), peek16(BDA, BDA_CHAR_HEIGHT));
    poke8(seg, (uint16_t)(at + 0x25), peek8(BDA, BDA_DCC_INDEX));
    const struct vga_mode *m = vga_current_mode();
    /* These defaults stand when the current mode has no table entry: no colour count, 400 lines
       and one page. */
    uint16_t colours = 0, lines = 400;
    uint8_t pages = 1;
    if (m) {
        uint8_t bits = rom8(&m->bits);
        colours = (uint16_t)(1u << bits);
        if (rom8(&m->model) == MODEL_TEXT && bits == 1)
            colours = 0;
        lines = rom16(&m->height);
        pages = (uint8_t)(rom8(&m->model) == MODEL_TEXT ? (rom8(&m->columns) == 40 ? 8 : 8) : 1);
    }
    poke16(seg, (uint16_t)(at + 0x27), colours);
    poke8(seg, (uint16_t)(at + 0x29), pages);
    /* Scan lines go out as a code: 200, 350 and 400 become 0, 1 and 2, and any other height
       becomes 3. */
    poke8(seg, (uint16_t)(at + 0x2a), lines == 200 ? 0 : lines == 350 ? 1 : lines == 400 ? 2 : 3);
    outb(0x3c4, 0x03);
    uint8_t sr3 = inb(0x3c5);
    /* Each font block number is split in the register: block B has bits 0, 1 and 4, block A has
       bits 2, 3 and 5. A value of 0x24 gives 0 here and 1 | 4 = 5 on the next store. */
    poke8(seg, (uint16_t)(at + 0x2b), (uint8_t)((sr3 & 3) | ((sr3 >> 2) & 4)));
    poke8(seg, (uint16_t)(at + 0x2c), (uint8_t)(((sr3 >> 2) & 3) | ((sr3 >> 3) & 4)));
    uint8_t flags = peek8(BDA, BDA_VGA_FLAGS);
    /* Bit 3 of the attribute mode register is the blink enable; the shift moves it to bit 5 of the
       reply, clear of the four flag bits. */
    poke8(seg, (uint16_t)(at + 0x2d), (uint8_t)((flags & 0x0f) | ((vga_attr_read(0x10) & 0x08) << 2)));
    poke8(seg, (uint16_t)(at + 0x31), 3);
    AL(r) = 0x1b;
}

/* ---- AH=1Ch: state save and restore ---- */

/* Sizes of the three states in bytes; the caller's buffer gets them in this order. */
#define HW_STATE_SIZE 128
#define BDA_STATE_SIZE 64
#define DAC_STATE_SIZE 832

/* Adds up the areas selected by bits 0 to 2 of which. All three give 128 + 64 + 832 = 1024 bytes. */
static uint16_t state_size(uint16_t which)
{
    return (uint16_t)(((which & 1) ? HW_STATE_SIZE : 0) + ((which & 2) ? BDA_STATE_SIZE : 0) +
                      ((which & 4) ? DAC_STATE_SIZE : 0));
}

/* Walks the saved registers in one order for both directions: save != 0 stores into the
   buffer, else loads from it. */
static uint16_t hw_state(uint16_t seg, uint16_t at, int save)
{
    uint16_t crtc = (inb(0x3cc) & 1) ? 0x3d4 : 0x3b4;
    uint16_t p = at;
    if (save) {
        /* The index registers are saved before the loops below overwrite them. With the misc
           register and the 59 register values they fill 64 bytes, and the port word at the end
           makes 66 of the 128 reserved. */
        poke8(seg, p++, inb(0x3c4));
        poke8(seg, p++, inb(crtc));
        poke8(seg, p++, inb(0x3ce));
        /* Reading the status port resets the attribute controller's flip-flop, so that port 0x3c0
           is at its index state. */
        inb(crtc + 6);
        poke8(seg, p++, inb(0x3c0));
        poke8(seg, p++, inb(0x3cc));
        for (uint8_t i = 0; i < 5; i++) {
            outb(0x3c4, i);
            poke8(seg, p++, inb(0x3c5));
        }
        for (uint8_t i = 0; i < 25; i++) {
            outb(crtc, i);
            poke8(seg, p++, inb(crtc + 1));
        }
        for (uint8_t i = 0; i < 20; i++)
            poke8(seg, p++, vga_attr_read(i));
        for (uint8_t i = 0; i < 9; i++) {
            outb(0x3ce, i);
            poke8(seg, p++, inb(0x3cf));
        }
        poke16(seg, p, crtc);
        /* indexes back as they were */
        outb(0x3c4, peek8(seg, at));
        outb(crtc, peek8(seg, (uint16_t)(at + 1)));
        outb(0x3ce, peek8(seg, (uint16_t)(at + 2)));
        return HW_STATE_SIZE;
    }
    /* Each initialiser is complete before the next begins, so p++ takes the four indexes in the
       order they were saved. They are kept aside until the registers are loaded. */
    uint8_t sr_i = peek8(seg, p++), cr_i = peek8(seg, p++), gr_i = peek8(seg, p++), ar_i = peek8(seg, p++);
    /* The misc register goes first because its bit 0 decides whether the CRTC answers at 0x3b4 or
       0x3d4; the port is worked out again right after. */
    outb(0x3c2, peek8(seg, p++));
    crtc = (inb(0x3cc) & 1) ? 0x3d4 : 0x3b4;
    for (uint8_t i = 0; i < 5; i++) {
        outb(0x3c4, i);
        outb(0x3c5, peek8(seg, p++));
    }
    /* Bit 7 of CRTC register 0x11 write-protects registers 0 to 7. It is cleared before the loop,
       the loop skips 0x11, and the saved value, protection included, is written last. */
    outb(crtc, 0x11);
    outb(crtc + 1, inb(crtc + 1) & 0x7f);
    for (uint8_t i = 0; i < 25; i++) {
        if (i == 0x11)
            continue;
        outb(crtc, i);
        outb(crtc + 1, peek8(seg, (uint16_t)(p + i)));
    }
    outb(crtc, 0x11);
    outb(crtc + 1, peek8(seg, (uint16_t)(p + 0x11)));
    p += 25;
    for (uint8_t i = 0; i < 20; i++) {
        /* The reset before each pair makes the first write an index and the second its data.
           Indexes without bit 5 keep the palette open to the CPU; the saved index written at the
           end brings bit 5 back if it was set. */
        inb(crtc + 6);
        outb(0x3c0, i);
        outb(0x3c0, peek8(seg, p++));
    }
    for (uint8_t i = 0; i < 9; i++) {
        outb(0x3ce, i);
        outb(0x3cf, peek8(seg, p++));
    }
    outb(0x3c4, sr_i);
    outb(crtc, cr_i);
    outb(0x3ce, gr_i);
    inb(crtc + 6);
    outb(0x3c0, ar_i);
    return HW_STATE_SIZE;
}

/* Copies three pieces to fixed offsets: 0x1e bytes at 0, 7 bytes at 0x20 and 8 bytes at 0x30. The
   last ends at 0x37, inside the 64-byte area. */
static uint16_t bda_state(uint16_t seg, uint16_t at, int save)
{
    for (uint16_t i = 0; i < 0x1e; i++) {
        if (save)
            poke8(seg, (uint16_t)(at + i), peek8(BDA, (uint16_t)(BDA_MODE + i)));
        else
            poke8(BDA, (uint16_t)(BDA_MODE + i), peek8(seg, (uint16_t)(at + i)));
    }
    for (uint16_t i = 0; i < 7; i++) {
        if (save)
            poke8(seg, (uint16_t)(at + 0x20 + i), peek8(BDA, (uint16_t)(BDA_ROWS + i)));
        else
            poke8(BDA, (uint16_t)(BDA_ROWS + i), peek8(seg, (uint16_t)(at + 0x20 + i)));
    }
    for (uint16_t i = 0; i < 8; i++) { /* the INT 1Fh and INT 43h vectors */
        /* Bytes 0 to 3 map to addresses 0x7c to 0x7f and bytes 4 to 7 to 0x10c to 0x10f. */
        uint16_t vec = (uint16_t)(i < 4 ? 0x1f * 4 + i : 0x43 * 4 + i - 4);
        if (save)
            poke8(seg, (uint16_t)(at + 0x30 + i), peek8(0, vec));
        else
            poke8(0, vec, peek8(seg, (uint16_t)(at + 0x30 + i)));
    }
    return BDA_STATE_SIZE;
}

static uint16_t dac_state(uint16_t seg, uint16_t at, int save)
{
    if (save) {
        poke8(seg, at, inb(0x3c6));
        /* The DAC steps through red, green and blue and on to the next entry by itself, so one
           index write serves all 768 bytes. With the pixel mask that makes 769 of the 832 bytes. */
        outb(0x3c7, 0);
        for (uint16_t i = 0; i < 768; i++)
            poke8(seg, (uint16_t)(at + 1 + i), inb(0x3c9));
    } else {
        outb(0x3c6, peek8(seg, at));
        outb(0x3c8, 0);
        for (uint16_t i = 0; i < 768; i++)
            outb(0x3c9, peek8(seg, (uint16_t)(at + 1 + i)));
    }
    return DAC_STATE_SIZE;
}

void vga_int1c(struct regs *r)
{
    uint16_t which = CX(r) & 7, seg = r->es, at = BX(r);
    switch (AL(r)) {
    case 0:
        /* Rounds up to 64-byte blocks; all three states give 16, and an empty selection gives 0. */
        BX(r) = (uint16_t)((state_size(which) + 63) / 64);
        break;
    case 1:
    case 2: {
        int save = AL(r) == 1;
        /* Each area starts where the previous selected one ended, so a restore must pass the same
           CX bits as the save or it reads the wrong offsets. */
        if (which & 1)
            at = (uint16_t)(at + hw_state(seg, at, save));
        if (which & 2)
            at = (uint16_t)(at + bda_state(seg, at, save));
        if (which & 4)
            dac_state(seg, at, save);
        break;
    }
    default:
        return;
    }
    AL(r) = 0x1c;
}
