/* INT 10h: the dispatch of the video services, and the ROM's initialisation (adapter set-up,
   the vectors, mode 3 and the greeting). */
#include "vgabios.h"

/* Teletype output also goes to the first serial port when the PC BIOS found one: the machine's
   text console is read there by serial users and tests. A port that never gets ready is not
   waited for. */
static void serial_echo(uint8_t ch)
{
    uint16_t port = peek16(BDA, 0x00);
    if (!port)
        return;
    for (uint16_t i = 0; i < 0x2000 && !(inb((uint16_t)(port + 5)) & 0x20); i++)
        ;
    outb(port, ch);
}

void vga_int10(struct regs *r)
{
    uint8_t page = BH(r);
    switch (AH(r)) {
    case 0x00:
        if (vga_set_mode(AL(r)) == 0) {
            uint8_t mode = AL(r) & 0x7f;
            /* the old convention: AL tells the mode's text-mode controller byte */
            AL(r) = mode > 7 ? 0x20 : mode == 6 ? 0x3f : 0x30;
        }
        break;
    case 0x01:
        vga_set_cursor_shape(CH(r) & 0x3f, CL(r) & 0x1f);
        poke16(BDA, BDA_CURSOR_SHAPE, CX(r));
        break;
    case 0x02:
        vga_set_cursor_pos(page, DX(r));
        break;
    case 0x03:
        DX(r) = peek16(BDA, (uint16_t)(BDA_CURSOR_POS + 2 * (page & 7)));
        CX(r) = peek16(BDA, BDA_CURSOR_SHAPE);
        break;
    case 0x04: /* light pen: none */
        AH(r) = 0;
        break;
    case 0x05:
        vga_set_page(AL(r));
        break;
    case 0x06:
    case 0x07:
        vga_scroll(AL(r), BH(r), CH(r), CL(r), DH(r), DL(r), AH(r) == 0x06);
        break;
    case 0x08:
        AX(r) = vga_read_char(page);
        break;
    case 0x09:
        vga_write_char(page, AL(r), BL(r), CX(r), 1);
        break;
    case 0x0a:
        vga_write_char(page, AL(r), BL(r), CX(r), 0);
        break;
    case 0x0b:
        vga_int0b(r);
        break;
    case 0x0c:
        vga_write_pixel(CX(r), DX(r), AL(r), page);
        break;
    case 0x0d:
        AL(r) = vga_read_pixel(CX(r), DX(r), page);
        break;
    case 0x0e:
        serial_echo(AL(r));
        vga_teletype(peek8(BDA, BDA_PAGE), AL(r), BL(r), 0);
        break;
    case 0x0f:
        AL(r) = peek8(BDA, BDA_MODE) | (peek8(BDA, BDA_EGA_MISC) & 0x80);
        AH(r) = (uint8_t)peek16(BDA, BDA_COLUMNS);
        BH(r) = peek8(BDA, BDA_PAGE);
        break;
    case 0x10:
        vga_int10_palette(r);
        break;
    case 0x11:
        vga_int11(r);
        break;
    case 0x12:
        vga_int12(r);
        break;
    case 0x13: { /* write string ES:BP, CX characters at DX; AL bit 0 moves the cursor, bit 1 has attributes */
        uint16_t saved = peek16(BDA, (uint16_t)(BDA_CURSOR_POS + 2 * (page & 7)));
        vga_set_cursor_pos(page, DX(r));
        uint16_t at = BP(r);
        for (uint16_t i = 0; i < CX(r); i++) {
            uint8_t ch = peek8(r->es, at++);
            uint8_t attr = BL(r);
            if (AL(r) & 2)
                attr = peek8(r->es, at++);
            serial_echo(ch);
            vga_teletype(page, ch, attr, 1);
        }
        if (!(AL(r) & 1))
            vga_set_cursor_pos(page, saved);
        break;
    }
    case 0x1a:
        vga_int1a(r);
        break;
    case 0x1b:
        vga_int1b(r);
        break;
    case 0x1c:
        vga_int1c(r);
        break;
    case 0x4f:
        vbe_int10(r);
        break;
    }
}

extern const char vga_banner[];

/* Called once by the PC BIOS, with AX the PCI function (0xffff on the ISA bus). */
void vga_init(uint16_t bdf)
{
    poke8(BDA, BDA_VGA_FLAGS, 0x51);
    poke8(BDA, BDA_DCC_INDEX, 0x08);
    poke8(BDA, BDA_EGA_SWITCHES, 0xf9);
    poke8(BDA, BDA_EGA_MISC, 0x60);
    vbe_init(bdf);
    /* the upper half of the 8x8 font for graphics characters 128-255 */
    poke16(0, 0x1f * 4, ROM_OFFSET(font8x8 + 128 * 8));
    poke16(0, 0x1f * 4 + 2, rom_segment());
    vga_set_mode(0x03);
    for (const char *p = vga_banner; rom8(p); p++)
        vga_teletype(0, (uint8_t)rom8(p), 0x07, 0);
}
