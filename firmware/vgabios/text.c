/* Characters on the screen: cursor shape and position, display pages, scrolling, character
   and pixel reads and writes, and teletype output, in text and in the graphics modes (the
   graphics fonts come from INT 43h). */
#include "vgabios.h"

/* Keeps the cursor, pages and screen contents in step between the BIOS data area, the CRTC and
   video memory. Each drawing call asks for the current mode's ROM descriptor and picks a text,
   planar, linear or CGA path by its model; without a descriptor nothing is drawn. Teletype output
   is built on the character write, the scroll and the cursor call, and the graphics paths share
   the glyph, clear and row-move helpers. Planar helpers change the graphics controller's
   registers, so each user has to put the defaults back when its batch of writes is done. */
static uint16_t crtc_port(void) { return peek16(BDA, BDA_CRTC_BASE); }

static void crtc_write(uint8_t index, uint8_t value)
{
    /* The port comes from the data area, so the same code serves monochrome (0x3b4) and colour
       (0x3d4) addressing. */
    uint16_t port = crtc_port();
    outb(port, index);
    outb(port + 1, value);
}

void vga_set_cursor_shape(uint8_t start, uint8_t end)
{
    /* The start line is kept in the high byte and the end line in the low byte. */
    poke16(BDA, BDA_CURSOR_SHAPE, (uint16_t)(start << 8 | end));
    crtc_write(0x0a, start);
    crtc_write(0x0b, end);
}

/* The result is a byte offset in video memory: with a page size of 0x1000, page 2 starts at
   0x2000. */
static uint16_t page_start(uint8_t page) { return (uint16_t)(page * peek16(BDA, BDA_PAGE_SIZE)); }

/* Records the position, row in the high byte and column in the low, for whichever of the eight
   pages is named. The hardware cursor moves only when that page is the one on display. */
void vga_set_cursor_pos(uint8_t page, uint16_t pos)
{
    page &= 7;
    poke16(BDA, (uint16_t)(BDA_CURSOR_POS + 2 * page), pos);
    if (page != peek8(BDA, BDA_PAGE))
        return;
    /* The CRTC counts character cells, hence the halved byte offset. With 80 columns and
       0x1000-byte pages, row 2, column 5 of page 1 is 0x800 + 160 + 5 = 0x8a5. */
    uint16_t cell = (uint16_t)(page_start(page) / 2 + (pos >> 8) * peek16(BDA, BDA_COLUMNS) + (pos & 0xff));
    crtc_write(0x0e, (uint8_t)(cell >> 8));
    crtc_write(0x0f, (uint8_t)cell);
}

void vga_set_page(uint8_t page)
{
    const struct vga_mode *m = vga_current_mode();
    page &= 7;
    if (!m)
        return;
    uint16_t start = page_start(page);
    poke16(BDA, BDA_PAGE_START, start);
    /* This has to precede the cursor call at the end, which programs the CRTC only if its page
       equals the one stored here. */
    poke8(BDA, BDA_PAGE, page);
    /* the CRTC counts words in text modes and bytes in the graphics modes */
    uint16_t address = rom8(&m->model) == MODEL_TEXT ? start / 2 : start;
    crtc_write(0x0c, (uint8_t)(address >> 8));
    crtc_write(0x0d, (uint8_t)address);
    /* Storing the page's own position again changes no data; the call is made to move the hardware
       cursor to the new page. */
    vga_set_cursor_pos(page, peek16(BDA, (uint16_t)(BDA_CURSOR_POS + 2 * page)));
}

/* ---- graphics-mode cells ---- */

static uint8_t char_height(void) { return (uint8_t)peek16(BDA, BDA_CHAR_HEIGHT); }

/* One word write sets both ports: the low byte picks the register at 0x3ce and the high byte goes
   to 0x3cf as its value. */
static void planar_set(uint8_t gr, uint8_t value) { outw(0x3ce, (uint16_t)(value << 8 | gr)); }

/* Fills one byte-wide strip of a planar mode with colour, under mask. */
static void planar_put(uint16_t off, uint8_t mask, uint8_t colour, int xor_mode)
{
    /* Turns on set/reset for all four planes, so the colour in register 0 supplies the bits and
       not the 0xff written by the CPU. */
    planar_set(0x01, 0x0f);
    planar_set(0x00, colour & 0x0f);
    /* 0x18 selects XOR with the latched data and 0 plain replacement. */
    planar_set(0x03, xor_mode ? 0x18 : 0x00);
    /* Pixels whose mask bit is 0 keep their latched value, which is why the latches must be loaded
       before the write. */
    planar_set(0x08, mask);
    peek8(0xa000, off);  /* load the latches */
    poke8(0xa000, off, 0xff);
}

/* Returns to plain CPU writes: no set/reset, no XOR, all bits writable. If this were left out,
   later writes to planar memory would still be filled with the last colour. Callers run it once
   after a batch of strips. */
static void planar_done(void)
{
    planar_set(0x00, 0);
    planar_set(0x01, 0);
    planar_set(0x03, 0);
    planar_set(0x08, 0xff);
}

static uint16_t cga_row(uint16_t y, uint16_t bytes) { return (uint16_t)((y >> 1) * bytes + (y & 1) * 0x2000); }

/* Draws glyph ch at cell (col, row) of a graphics mode. */
static void gfx_char(const struct vga_mode *m, uint8_t col, uint8_t row, uint8_t ch, uint8_t colour)
{
    uint8_t h = char_height();
    uint16_t fseg = peek16(0, 0x43 * 4 + 2), foff = peek16(0, 0x43 * 4);
    /* For 8-line fonts the upper 128 characters come from the table at INT 1Fh when that vector is
       not null; otherwise the INT 43h font supplies them too. */
    if (h == 8 && ch >= 128 && (peek16(0, 0x1f * 4) || peek16(0, 0x1f * 4 + 2))) {
        fseg = peek16(0, 0x1f * 4 + 2);
        /* The upper table starts at character 128, so its offset is moved back by 1024 bytes. The
           glyph address below can then use ch unchanged: 128 * 8 - 1024 = 0. A wrap below zero
           cancels out in 16 bits. */
        foff = (uint16_t)(peek16(0, 0x1f * 4) - 128 * 8);
    }
    uint8_t model = rom8(&m->model);
    uint16_t width = rom16(&m->width);
    /* Bit 7 of the colour asks for XOR drawing. The linear 256-colour path ignores this flag and
       uses all eight bits as the colour. */
    int xor_mode = colour & 0x80;
    for (uint8_t y = 0; y < h; y++) {
        uint8_t bits = peek8(fseg, (uint16_t)(foff + ch * h + y));
        uint16_t line = (uint16_t)(row * h + y);
        if (model == MODEL_PLANAR) {
            /* A byte covers eight pixels in each plane, so the cell column is also the byte
               column. */
            uint16_t off = (uint16_t)(peek16(BDA, BDA_PAGE_START) + line * (width / 8) + col);
            /* The glyph is used as a bit mask and touches only its set pixels, so the background
               is blanked first. XOR drawing skips this, as it has to combine with what is there. */
            if (!xor_mode)
                planar_put(off, 0xff, 0, 0);
            planar_put(off, bits, colour, xor_mode);
        } else if (model == MODEL_LINEAR8) {
            uint16_t off = (uint16_t)(line * width + col * 8);
            for (uint8_t x = 0; x < 8; x++)
                poke8(0xa000, (uint16_t)(off + x), (bits & (0x80 >> x)) ? colour : 0);
        } else if (rom8(&m->bits) == 1) {
            uint16_t off = (uint16_t)(cga_row(line, 80) + col);
            poke8(0xb800, off, xor_mode ? (uint8_t)(peek8(0xb800, off) ^ bits) : (colour & 1) ? bits : 0);
        } else {
            /* 2 bits a pixel: each glyph bit becomes the colour's two bits */
            uint16_t wide = 0;
            /* The leftmost pixel lands in the top two bits: glyph bits 0xc0 in colour 2 give
               0x8000 | 0x2000 = 0xa000. */
            for (int x = 0; x < 8; x++)
                if (bits & (0x80 >> x))
                    wide |= (uint16_t)((colour & 3) << (14 - 2 * x));
            uint16_t off = (uint16_t)(cga_row(line, 80) + col * 2);
            if (xor_mode) {
                wide ^= (uint16_t)(peek8(0xb800, off) << 8 | peek8(0xb800, (uint16_t)(off + 1)));
            }
            /* The high byte holds the four left pixels and so goes to the lower address, opposite
               to the order of a 16-bit store. */
            poke8(0xb800, off, (uint8_t)(wide >> 8));
            poke8(0xb800, (uint16_t)(off + 1), (uint8_t)wide);
        }
    }
    if (model == MODEL_PLANAR)
        planar_done();
}

/* Clears a rectangle of cells to colour in a graphics mode. */
static void gfx_clear(const struct vga_mode *m, uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t colour)
{
    uint8_t h = char_height();
    uint8_t model = rom8(&m->model);
    uint16_t width = rom16(&m->width);
    /* The bottom row is inclusive, so the lines run up to the start of the row after it. */
    for (uint16_t line = (uint16_t)(top * h); line < (uint16_t)((bottom + 1) * h); line++) {
        if (model == MODEL_PLANAR) {
            for (uint8_t c = left; c <= right; c++)
                planar_put((uint16_t)(peek16(BDA, BDA_PAGE_START) + line * (width / 8) + c), 0xff, colour, 0);
        } else if (model == MODEL_LINEAR8) {
            uint16_t off = (uint16_t)(line * width + left * 8);
            for (uint16_t x = 0; x < (uint16_t)((right - left + 1) * 8); x++)
                poke8(0xa000, (uint16_t)(off + x), colour);
        } else {
            uint8_t per = rom8(&m->bits) == 1 ? 1 : 2;
            /* Multiplying by 0x55 repeats a two-bit colour over the four pixels of a byte: colour
               2 becomes 0xaa. */
            uint8_t fill = per == 1 ? ((colour & 1) ? 0xff : 0) : (uint8_t)((colour & 3) * 0x55);
            uint16_t off = (uint16_t)(cga_row(line, 80) + left * per);
            for (uint16_t x = 0; x < (uint16_t)((right - left + 1) * per); x++)
                poke8(0xb800, (uint16_t)(off + x), fill);
        }
    }
    if (model == MODEL_PLANAR)
        planar_done();
}

/* Moves the cell row src to dst (columns left..right) in a graphics mode. */
static void gfx_move_row(const struct vga_mode *m, uint8_t dst, uint8_t src, uint8_t left, uint8_t right)
{
    uint8_t h = char_height();
    uint8_t model = rom8(&m->model);
    uint16_t width = rom16(&m->width);
    if (model == MODEL_PLANAR)
        planar_set(0x05, 0x01);  /* write mode 1: copy the latches, all four planes at once */
    for (uint8_t y = 0; y < h; y++) {
        uint16_t dl = (uint16_t)(dst * h + y), sl = (uint16_t)(src * h + y);
        if (model == MODEL_PLANAR) {
            /* The latches hold a single byte from each plane, so this copy depends on every byte
               being read and then written before the next is read. */
            uint16_t bpl = width / 8, base = peek16(BDA, BDA_PAGE_START);
            move8(0xa000, (uint16_t)(base + dl * bpl + left), (uint16_t)(base + sl * bpl + left), (uint16_t)(right - left + 1));
        } else if (model == MODEL_LINEAR8) {
            move8(0xa000, (uint16_t)(dl * width + left * 8), (uint16_t)(sl * width + left * 8), (uint16_t)((right - left + 1) * 8));
        } else {
            uint8_t per = rom8(&m->bits) == 1 ? 1 : 2;
            move8(0xb800, (uint16_t)(cga_row(dl, 80) + left * per), (uint16_t)(cga_row(sl, 80) + left * per),
                  (uint16_t)((right - left + 1) * per));
        }
    }
    /* Write mode 0 has to be back before planar_put runs, since in mode 1 it would copy latches
       and ignore the colour. */
    if (model == MODEL_PLANAR)
        planar_set(0x05, 0x00);
}

/* ---- scrolling ---- */

void vga_scroll(uint8_t lines, uint8_t attr, uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, int up)
{
    /* Scrolls a window of the page that starts at BDA_PAGE_START. Edges beyond the screen are
       pulled in first, and a window that is then empty is left alone. */
    const struct vga_mode *m = vga_current_mode();
    if (!m)
        return;
    uint8_t cols = (uint8_t)peek16(BDA, BDA_COLUMNS), rows = (uint8_t)(peek8(BDA, BDA_ROWS) + 1);
    if (right >= cols)
        right = (uint8_t)(cols - 1);
    if (bottom >= rows)
        bottom = (uint8_t)(rows - 1);
    if (top > bottom || left > right)
        return;
    uint8_t height = (uint8_t)(bottom - top + 1);
    /* Zero, or more lines than the window has, means clear it all: the move loop then runs no
       times and the fill covers every row. */
    if (!lines || lines > height)
        lines = height;
    int text = rom8(&m->model) == MODEL_TEXT;
    uint16_t seg = rom16(&m->segment), base = peek16(BDA, BDA_PAGE_START);
    uint16_t width = (uint16_t)((right - left + 1) * 2);
    for (uint8_t i = 0; i < height - lines; i++) {
        /* Rows are moved starting at the edge the text moves towards, so no source row is
           overwritten before it is copied. For rows 0 to 24 scrolled up by one, row 1 goes to 0
           first; scrolled down, row 23 goes to 24 first. */
        uint8_t dst = up ? (uint8_t)(top + i) : (uint8_t)(bottom - i);
        uint8_t src = up ? (uint8_t)(dst + lines) : (uint8_t)(dst - lines);
        if (text)
            move8(seg, (uint16_t)(base + (dst * cols + left) * 2), (uint16_t)(base + (src * cols + left) * 2), width);
        else
            gfx_move_row(m, dst, src, left, right);
    }
    /* The vacated rows lie at the bottom after an upward scroll and at the top after a downward
       one. For rows 0 to 24 up by two, they are 23 and 24. */
    uint8_t first = up ? (uint8_t)(bottom - lines + 1) : top;
    uint8_t last = (uint8_t)(first + lines - 1);
    if (text) {
        for (uint8_t row = first; row <= last; row++)
            fill16(seg, (uint16_t)(base + (row * cols + left) * 2), (uint16_t)(attr << 8 | ' '), (uint16_t)(width / 2));
    } else {
        gfx_clear(m, first, left, last, right, attr);
    }
}

/* ---- characters ---- */

static uint16_t cursor_of(uint8_t page) { return peek16(BDA, (uint16_t)(BDA_CURSOR_POS + 2 * (page & 7))); }

/* Writes count copies from the page's cursor without moving it. In text modes the run carries on
   into the following rows; in graphics modes it stops at the right edge. When with_attr is 0, text
   cells keep their attribute. */
void vga_write_char(uint8_t page, uint8_t ch, uint8_t attr, uint16_t count, int with_attr)
{
    const struct vga_mode *m = vga_current_mode();
    if (!m)
        return;
    uint16_t pos = cursor_of(page);
    uint8_t col = (uint8_t)pos, row = (uint8_t)(pos >> 8);
    uint8_t cols = (uint8_t)peek16(BDA, BDA_COLUMNS);
    if (rom8(&m->model) == MODEL_TEXT) {
        uint16_t seg = rom16(&m->segment);
        uint16_t off = (uint16_t)(page_start(page & 7) + (row * cols + col) * 2);
        for (uint16_t i = 0; i < count; i++, off += 2) {
            poke8(seg, off, ch);
            if (with_attr)
                poke8(seg, (uint16_t)(off + 1), attr);
        }
        return;
    }
    for (uint16_t i = 0; i < count && col < cols; i++, col++)
        gfx_char(m, col, row, ch, attr);
}

/* Text modes return the attribute in the high byte and the character in the low byte. Graphics
   modes return a character code alone, and 0 also stands for no match or no mode. */
uint16_t vga_read_char(uint8_t page)
{
    const struct vga_mode *m = vga_current_mode();
    if (!m)
        return 0;
    uint16_t pos = cursor_of(page);
    uint8_t cols = (uint8_t)peek16(BDA, BDA_COLUMNS);
    if (rom8(&m->model) == MODEL_TEXT)
        return peek16(rom16(&m->segment), (uint16_t)(page_start(page & 7) + ((pos >> 8) * cols + (pos & 0xff)) * 2));
    /* graphics: find the glyph whose pattern the cell shows (any non-zero pixel is set) */
    uint8_t h = char_height();
    uint8_t cell[16];
    uint8_t col = (uint8_t)pos, row = (uint8_t)(pos >> 8);
    uint16_t width = rom16(&m->width);
    for (uint8_t y = 0; y < h && y < 16; y++) {
        uint8_t bits = 0;
        uint16_t line = (uint16_t)(row * h + y);
        for (uint8_t x = 0; x < 8; x++)
            if (vga_read_pixel((uint16_t)(col * 8 + x), line, page))
                bits |= (uint8_t)(0x80 >> x);
        cell[y] = bits;
        (void)width;
    }
    uint16_t fseg = peek16(0, 0x43 * 4 + 2), foff = peek16(0, 0x43 * 4);
    /* The lowest matching code wins, so when several glyphs look alike, as blank ones may, the
       first is returned. */
    for (uint16_t c = 0; c < 256; c++) {
        uint8_t y = 0;
        while (y < h && y < 16 && peek8(fseg, (uint16_t)(foff + c * h + y)) == cell[y])
            y++;
        /* Reaching either limit means every compared row matched; fonts taller than 16 lines are
           judged by their first 16. */
        if (y == h || y == 16)
            return c;
    }
    return 0;
}

void vga_teletype(uint8_t page, uint8_t ch, uint8_t attr, int with_attr)
{
    page &= 7;
    uint16_t pos = cursor_of(page);
    uint8_t col = (uint8_t)pos, row = (uint8_t)(pos >> 8);
    uint8_t cols = (uint8_t)peek16(BDA, BDA_COLUMNS), rows = (uint8_t)(peek8(BDA, BDA_ROWS) + 1);
    switch (ch) {
    case 7:
        break;
    case 8:
        /* Backspace only moves the cursor: it stops at column 0 and does not erase the character. */
        if (col)
            col--;
        break;
    case '\r':
        col = 0;
        break;
    case '\n':
        row++;
        break;
    case '\t':
        /* Writes at least one space and goes on until the column is a multiple of 8: from column 5
           it writes three, from column 8 it writes eight. The nested calls handle wrapping,
           scrolling and the cursor, so the function returns straight after. */
        do
            vga_teletype(page, ' ', attr, with_attr);
        while (cursor_of(page) & 7);
        return;
    default: {
        const struct vga_mode *m = vga_current_mode();
        if (m && rom8(&m->model) == MODEL_TEXT) {
            vga_write_char(page, ch, attr, 1, with_attr);
        } else if (m) {
            vga_write_char(page, ch, attr, 1, 1);
        }
        col++;
    }
    }
    /* The wrap comes before the scroll test because it can push the row past the bottom. */
    if (col >= cols) {
        col = 0;
        row++;
    }
    if (row >= rows) {
        row = (uint8_t)(rows - 1);
        uint8_t fill = 0;
        const struct vga_mode *m = vga_current_mode();
        if (m && rom8(&m->model) == MODEL_TEXT) {
            /* The character read works at the stored cursor, so the cursor is placed on the last
               row first. The attribute found there fills the new line; graphics modes use 0. */
            vga_set_cursor_pos(page, (uint16_t)(row << 8 | col));
            fill = (uint8_t)(vga_read_char(page) >> 8);
        }
        uint8_t active = peek8(BDA, BDA_PAGE);
        uint16_t saved = peek16(BDA, BDA_PAGE_START);
        /* The scroll finds its page through this variable, so it is pointed at the page being
           written for the one call and then put back, leaving the displayed page's start
           unchanged. */
        poke16(BDA, BDA_PAGE_START, page_start(page));
        vga_scroll(1, fill, 0, 0, (uint8_t)(rows - 1), (uint8_t)(cols - 1), 1);
        poke16(BDA, BDA_PAGE_START, saved);
        (void)active;
    }
    vga_set_cursor_pos(page, (uint16_t)(row << 8 | col));
}

/* ---- pixels ---- */

void vga_write_pixel(uint16_t x, uint16_t y, uint8_t colour, uint8_t page)
{
    const struct vga_mode *m = vga_current_mode();
    /* Pixels outside the mode's size are dropped, so the offsets below are worked out only for
       positions on the screen. */
    if (!m || x >= rom16(&m->width) || y >= rom16(&m->height))
        return;
    uint8_t model = rom8(&m->model);
    uint16_t width = rom16(&m->width);
    if (model == MODEL_PLANAR) {
        uint16_t off = (uint16_t)(page * peek16(BDA, BDA_PAGE_SIZE) + y * (width / 8) + x / 8);
        /* The leftmost pixel is bit 7: x = 13 lies in byte 1 with mask 0x80 >> 5 = 0x04. Bit 7 of
           the colour selects XOR. */
        planar_put(off, (uint8_t)(0x80 >> (x & 7)), colour, colour & 0x80);
        planar_done();
    } else if (model == MODEL_LINEAR8) {
        poke8(0xa000, (uint16_t)(y * width + x), colour);
    } else if (model == MODEL_CGA) {
        uint8_t bits = rom8(&m->bits);
        uint16_t off = (uint16_t)(cga_row(y, 80) + (bits == 1 ? x / 8 : x / 4));
        /* Finds the pixel's lowest bit within its byte. With two bits a pixel, x = 5 is the second
           pixel of byte 1, giving shift 4 and mask 0x30. */
        uint8_t shift = bits == 1 ? (uint8_t)(7 - (x & 7)) : (uint8_t)(6 - 2 * (x & 3));
        uint8_t mask = (uint8_t)((bits == 1 ? 1 : 3) << shift);
        uint8_t v = peek8(0xb800, off);
        uint8_t c = (uint8_t)((colour << shift) & mask);
        /* XOR flips just the colour's bits, so a second identical write restores the pixel;
           otherwise the old pixel is masked out first. Neighbours in the byte are kept both ways. */
        v = (colour & 0x80) ? (uint8_t)(v ^ c) : (uint8_t)((v & ~mask) | c);
        poke8(0xb800, off, v);
    }
}

uint8_t vga_read_pixel(uint16_t x, uint16_t y, uint8_t page)
{
    const struct vga_mode *m = vga_current_mode();
    if (!m || x >= rom16(&m->width) || y >= rom16(&m->height))
        return 0;
    uint8_t model = rom8(&m->model);
    uint16_t width = rom16(&m->width);
    if (model == MODEL_PLANAR) {
        uint16_t off = (uint16_t)(page * peek16(BDA, BDA_PAGE_SIZE) + y * (width / 8) + x / 8);
        uint8_t v = 0;
        /* The CPU reads one plane at a time, so register 4 selects each in turn and plane p
           supplies bit p of the colour. A pixel set in planes 0 and 2 reads as 5. */
        for (uint8_t p = 0; p < 4; p++) {
            outw(0x3ce, (uint16_t)(p << 8 | 0x04));
            if (peek8(0xa000, off) & (0x80 >> (x & 7)))
                v |= (uint8_t)(1 << p);
        }
        /* Selects plane 0 again for later reads. */
        outw(0x3ce, 0x0004);
        return v;
    }
    if (model == MODEL_LINEAR8)
        return peek8(0xa000, (uint16_t)(y * width + x));
    if (model == MODEL_CGA) {
        uint8_t bits = rom8(&m->bits);
        uint16_t off = (uint16_t)(cga_row(y, 80) + (bits == 1 ? x / 8 : x / 4));
        uint8_t shift = bits == 1 ? (uint8_t)(7 - (x & 7)) : (uint8_t)(6 - 2 * (x & 3));
        return (uint8_t)((peek8(0xb800, off) >> shift) & (bits == 1 ? 1 : 3));
    }
    /* Text modes reach this point and have no pixels to report. */
    return 0;
}
