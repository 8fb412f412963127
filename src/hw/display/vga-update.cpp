// The VGA display update: graphic, text and blank redraws of dirty and invalid lines into the
// display's surface (or a surface shared with video memory), the character cells for text
// front-ends, the default geometry hooks, palette packing and the two retrace emulations.
// Nothing here reads outside video memory or writes outside the surface, whatever the guest
// programs: lines and cells that would lie outside are shown black.
#include <cstdio>
#include <cstring>

#include "core/timer.h"
#include "exec/memory.h"
#include "hw/display/vga.h"
#include "ui/console.h"
#include "ui/display.h"

// Redraws the guest screen on each refresh and tells the display which rectangle changed.
// vga_display_update and vga_text_update choose text, graphic or blank from the registers, and
// compare geometry, offsets, palette and cells with copies kept in VGAState; a difference forces a
// full redraw. Otherwise graphic lines follow the dirty page bits and the invalid line bitmap, and
// text follows prev_cells. Offsets must be fetched, the surface settled and pack_colour set before
// the palette is refreshed and lines are drawn. The retrace functions are separate and compute
// status bits from registers and the virtual clock.
int vga_depth_index(const PixelSurface *surface)
{
    switch (surface->pf.bits_per_pixel) {
    case 8: return 0;
    case 15: return 1;
    case 16: return 2;
    // A red shift of 0 means red is in the lowest byte, which needs the blue-high packer.
    case 32: return surface->pf.rshift ? 3 : 4;
    default: return 0;
    }
}

static bool vbe_enabled(const VGAState *s) { return s->vbe_regs[VBE_REG_ENABLE] & VBE_ENABLED; }

// 0 means VBE is off; vga_draw_graphic then falls into its default case for 256 colour modes.
int vga_scan_bpp(VGAState *s) { return vbe_enabled(s) ? s->vbe_regs[VBE_REG_BPP] : 0; }

// Default offsets hook. The line offset is in bytes, the start address in units of 4 bytes, and
// the line compare is a scan line. In the legacy case CR13 = 40 gives 320 bytes per line, and the
// line compare collects bit 8 from CR07 bit 4 and bit 9 from CR09 bit 6.
void vga_scan_offsets(VGAState *s, uint32_t *line_offset, uint32_t *start_addr, uint32_t *line_compare)
{
    // VBE modes have no split screen: heights come from a 16-bit register, so no line reaches
    // 65535.
    if (vbe_enabled(s)) {
        *line_offset = s->vbe_line_offset;
        *start_addr = s->vbe_start_addr;
        *line_compare = 65535;
        return;
    }
    *line_offset = uint32_t(s->cr[0x13]) << 3;
    *start_addr = uint32_t(s->cr[0x0c]) << 8 | s->cr[0x0d];
    *line_compare = s->cr[0x18] | ((s->cr[0x07] & 0x10) << 4) | ((s->cr[0x09] & 0x40) << 3);
}

// Scan lines of the CRTC's vertical display end.
static int crtc_display_lines(const VGAState *s)
{
    // CR12 holds the low eight bits, CR07 bits 1 and 6 supply bits 8 and 9, and the register
    // counts from 0: 0xdf with CR07 bit 1 set is 0x1df + 1 = 480 lines.
    return (s->cr[0x12] | ((s->cr[0x07] & 0x02) << 7) | ((s->cr[0x07] & 0x40) << 3)) + 1;
}

// Default resolution hook, in pixels. Without VBE the width is in characters of 8 pixels, less
// one: CR01 = 79 gives 640.
void vga_scan_resolution(VGAState *s, int *width, int *height)
{
    if (vbe_enabled(s)) {
        *width = s->vbe_regs[VBE_REG_XRES];
        *height = s->vbe_regs[VBE_REG_YRES];
        return;
    }
    *width = (s->cr[0x01] + 1) * 8;
    *height = crtc_display_lines(s);
}

// Widens a 6-bit DAC value to 8 bits, filling the two new low bits with copies of bit 0, so 0
// stays 0, 63 becomes 255 and 32 becomes 128.
static unsigned x6to8(unsigned v) { return ((v & 0x3f) << 2) | (v & 1) | ((v & 1) << 1); }

// Repacks all 256 DAC entries for the current surface and reports whether one differs. It depends
// on pack_colour, so that must match the surface first; a change means lines drawn earlier show
// old colours.
bool vga_palette256_refresh(VGAState *s)
{
    bool changed = false;
    for (int i = 0; i < 256; i++) {
        const uint8_t *p = &s->palette[3 * i];
        uint32_t c = s->dac_8bit_mode ? s->pack_colour(p[0], p[1], p[2])
                                      : s->pack_colour(x6to8(p[0]), x6to8(p[1]), x6to8(p[2]));
        if (c != s->prev_palette[i]) {
            s->prev_palette[i] = c;
            changed = true;
        }
    }
    return changed;
}

// As above for the 16 attribute colours, each of which is an index into the DAC palette.
bool vga_palette16_refresh(VGAState *s)
{
    bool changed = false;
    for (int i = 0; i < 16; i++) {
        unsigned v = s->ar[i];
        // AR10 bit 7 decides how many index bits come from AR14. With AR14 = 4 and an entry of
        // 0x12 the index is 0x42 when the bit is set (four bits from AR14) and 0x52 when clear
        // (two bits).
        if (s->ar[0x10] & 0x80)
            v = ((s->ar[0x14] & 0x0f) << 4) | (v & 0x0f);
        else
            v = ((s->ar[0x14] & 0x0c) << 4) | (v & 0x3f);
        // v is at most 255 in both cases, so three bytes from 3 * v stay within the 768 byte
        // palette.
        const uint8_t *p = &s->palette[3 * v];
        uint32_t c = s->pack_colour(x6to8(p[0]), x6to8(p[1]), x6to8(p[2]));
        if (c != s->prev_palette[i]) {
            s->prev_palette[i] = c;
            changed = true;
        }
    }
    return changed;
}

void vga_lines_invalidate(VGAState *s, int y1, int y2)
{
    if (y1 > VGA_MAX_HEIGHT - 1)
        return;
    if (y1 < 0)
        y1 = 0;
    if (y2 > VGA_MAX_HEIGHT)
        y2 = VGA_MAX_HEIGHT;
    for (int y = y1; y < y2; y++)
        s->invalid_lines[y >> 5] |= 1u << (y & 31);
}

// Lines past the bitmap count as valid and depend on the dirty bits alone.
static bool line_invalid(const VGAState *s, int y)
{
    return y < VGA_MAX_HEIGHT && (s->invalid_lines[y >> 5] >> (y & 31) & 1);
}

// Sets sizes that no mode can have, so the next text or graphic update finds a geometry change and
// takes its full path.
void vga_full_redraw(void *opaque)
{
    auto *s = static_cast<VGAState *>(opaque);
    s->prev_width = s->prev_height = -1;
}

// Fetches the offsets through the hook and stores them. It has to run before line_offset,
// start_addr or line_compare is used, and it reports a given change only once because the new
// values replace the old.
static bool offsets_changed(VGAState *s)
{
    uint32_t line_offset, start_addr, line_compare;
    s->hook_offsets(s, &line_offset, &start_addr, &line_compare);
    if (line_offset == s->line_offset && start_addr == s->start_addr && line_compare == s->line_compare)
        return false;
    s->line_offset = line_offset;
    s->start_addr = start_addr;
    s->line_compare = line_compare;
    return true;
}

// Whether the surface can take width x height pixels of its own pixel size.
static bool surface_fits(const PixelSurface *surf, int width, int height)
{
    // Only pixel sizes that have a renderer pass. The line size is compared in 64 bits so that
    // width * bytes cannot overflow.
    int bytes = surf->pf.bytes_per_pixel;
    return (bytes == 1 || bytes == 2 || bytes == 4) && surf->data && surf->width >= width && surf->height >= height &&
           int64_t(surf->linesize) >= int64_t(width) * bytes;
}

// Whether a frame of height lines starting at byte start lies wholly in video memory.
static bool frame_inside(const VGAState *s, uint64_t start, uint32_t line_offset, int width, int height, int bytes)
{
    if (height <= 0 || width <= 0)
        return false;
    // The last line counts only its visible bytes, not a whole line offset: 640x480 at 2 bytes
    // with an offset of 1280 ends at 479 * 1280 + 1280 = 614400.
    uint64_t end = start + uint64_t(height - 1) * line_offset + uint64_t(width) * uint64_t(bytes);
    return end <= s->vram_size;
}

static bool page_dirty(uint32_t ram) { return ram_dirty_get(ram) & DIRTY_DISPLAY; }

// One graphic refresh: settle offsets and geometry, replace or repoint the surface, refresh the
// palette, then walk the lines, draw those that changed and report them in runs.
static void vga_draw_graphic(VGAState *s, bool full)
{
    DisplayHub *hub = s->display;
    // Called even when full is already set, because it also stores the offsets used below. The
    // dirty state of the mapped windows is synchronised only when the dirty bits may decide, as a
    // full redraw ignores them.
    if (offsets_changed(s))
        full = true;
    else if (!full) {
        if (s->bar_map_start)
            phys_dirty_sync_range(s->bar_map_start, s->bar_map_end);
        if (s->window_direct) {
            phys_dirty_sync_range(0xa0000, 0xa8000);
            phys_dirty_sync_range(0xa8000, 0xb0000);
        }
        if (s->vbe_lfb_mapped)
            phys_dirty_sync_range(VBE_LFB_ADDRESS, uint64_t(VBE_LFB_ADDRESS) + s->vram_size);
    }
    int width, height;
    s->hook_resolution(s, &width, &height);
    // width stays the number of source pixels handed to the renderer; disp_width is what lands on
    // the surface and may be twice that.
    int disp_width = width;
    unsigned shift_control = (s->gr[5] >> 5) & 3;
    unsigned double_scan = s->cr[9] >> 7;
    // How many extra times each source row is shown. CR09 with a row height of 1 and double scan
    // set gives (1 << 1) - 1 = 1, so every row appears twice.
    int multi_scan = shift_control == 1 ? int(double_scan) : ((int(s->cr[9] & 0x1f) + 1) << double_scan) - 1;
    if (shift_control != s->shift_control || double_scan != s->double_scan) {
        s->shift_control = uint8_t(shift_control);
        s->double_scan = uint8_t(double_scan);
        full = true;
    }
    // SR01 bit 3 halves the dot clock, so in the 16 colour and CGA formats each source pixel
    // covers two host pixels.
    if (shift_control <= 1 && (s->sr[1] & 0x08))
        disp_width *= 2;
    int depth = s->hook_bpp(s);
    uint64_t start = 4 * uint64_t(s->start_addr);
    // Shared only when the whole frame is video memory; otherwise it is drawn, black outside.
    bool share = (depth == 16 || depth == 32) && frame_inside(s, start, s->line_offset, disp_width, height, depth / 8);

    // Any change in layout, or in whether the frame can be shared, needs another surface.
    // vga_full_redraw also leads here through prev_width = -1.
    if (s->line_offset != s->prev_line_offset || disp_width != s->prev_width || height != s->prev_height ||
        depth != s->prev_depth || int(share) != s->prev_shared) {
        if (share) {
            hub->allocator->free(hub->surface);
            // The new surface points straight into video memory, so the guest's own writes are the
            // picture and no line is rendered.
            hub->surface = surface_create_from_data(disp_width, height, depth, int(s->line_offset), s->vram + start);
            display_resize(hub);
        } else {
            console_resize(hub, disp_width, height);
        }
        s->prev_screen_width = s->prev_width = disp_width;
        s->prev_screen_height = s->prev_height = height;
        s->prev_depth = depth;
        s->prev_line_offset = s->line_offset;
        s->prev_shared = share;
        full = true;
    } else if (share && surface_is_shared(hub->surface) && (full || hub->surface->data != s->vram + start)) {
        // Same geometry but a new start address, as in panning or page flipping: moving the data
        // pointer is enough.
        hub->surface->data = s->vram + start;
        display_setdata(hub);
    }
    // Read again only now, since the code above may have replaced the surface.
    PixelSurface *surf = hub->surface;
    int di = vga_depth_index(surf);
    // Must precede the palette refreshes below, which pack with it.
    s->pack_colour = vga_packers[di];

    int bits, format;
    bool palette_changed = false;
    if (shift_control == 0 || shift_control == 1) {
        palette_changed = vga_palette16_refresh(s);
        // Both 16 colour formats use 4 bits of memory per source pixel, so 640 pixels take 320
        // bytes.
        bits = 4;
        bool doubled = s->sr[1] & 0x08;
        format = shift_control == 0 ? (doubled ? VGA_LINE_PLANAR4_DOUBLED : VGA_LINE_PLANAR4)
                                    : (doubled ? VGA_LINE_CGA2_DOUBLED : VGA_LINE_CGA2);
    } else {
        switch (depth) {
        case 8: palette_changed = vga_palette256_refresh(s), bits = 8, format = VGA_LINE_INDEXED8; break;
        case 15: bits = 16, format = VGA_LINE_RGB555; break;
        case 16: bits = 16, format = VGA_LINE_RGB565; break;
        case 24: bits = 24, format = VGA_LINE_RGB24; break;
        case 32: bits = 32, format = VGA_LINE_RGB32; break;
        // Reached with depth 0 (VBE off) among others. Each byte is drawn as two pixels, hence 4
        // bits per pixel of width.
        default: palette_changed = vga_palette256_refresh(s), bits = 4, format = VGA_LINE_INDEXED8_DOUBLED; break;
        }
    }
    // Unchanged memory now looks different, so the dirty bits cannot tell which lines to redraw.
    if (palette_changed)
        full = true;
    LineRenderer render = vga_line_renderers[format][di];
    bool shared = surface_is_shared(surf);
    // With draw false the loop still runs, so changes are reported and dirty bits cleared even
    // though no pixel is written.
    bool draw = !shared && surface_fits(surf, disp_width, height);
    if (!shared && s->cursor_invalidate)
        s->cursor_invalidate(s);

    // Bytes of memory one line reads, rounded up to a whole byte.
    uint64_t bwidth = (uint64_t(width > 0 ? width : 0) * bits + 7) / 8;
    uint64_t addr = start;
    // y counts host lines and y1 source rows. multi_run is the number of repeats left for the
    // current row, and y_start is the first line of the run being collected, or -1 when there is
    // none.
    int y1 = 0, multi_run = multi_scan, y_start = -1;
    uint32_t page_min = ~0u, page_max = 0;
    unsigned cr17 = s->cr[0x17];
    int bytes = surf->pf.bytes_per_pixel;
    for (int y = 0; y < height; y++) {
        uint64_t a = addr;
        // CR17 bit 0 clear replaces an address bit with the low bit of the row number, as CGA
        // modes expect: odd rows come from 0x4000 bytes further on, or 0x8000 when CR17 bit 6 is
        // set.
        if (!(cr17 & 1)) {
            unsigned shift = 14 + ((cr17 >> 6) & 1);
            a = (a & ~(uint64_t(1) << shift)) | (uint64_t(y1 & 1) << shift);
        }
        // CR17 bit 1 clear does the same with the second row bit and address bit 15, so rows cycle
        // through four banks when both bits are clear.
        if (!(cr17 & 2))
            a = (a & ~uint64_t(0x8000)) | (uint64_t((y1 & 2) >> 1) << 15);
        // The order matters: a is known to be below vram_size before the subtraction, which
        // therefore cannot wrap.
        bool inside = bwidth && a < s->vram_size && bwidth <= s->vram_size - a;
        bool update = full || line_invalid(s, y);
        uint32_t page0 = 0, page1 = 0;
        if (inside) {
            // Pages of the first and last byte of the line, as RAM offsets, which is what the
            // dirty bitmap is indexed by.
            page0 = s->vram_ram_offset + (uint32_t(a) & PHYS_PAGE_MASK);
            page1 = s->vram_ram_offset + (uint32_t(a + bwidth - 1) & PHYS_PAGE_MASK);
            update = update || page_dirty(page0) || page_dirty(page1) ||
                     (page1 - page0 > PHYS_PAGE_SIZE && page_dirty(page0 + PHYS_PAGE_SIZE));
        }
        if (update) {
            // Adjacent changed lines are joined into one run, so the display gets one rectangle
            // rather than one call per line.
            if (y_start < 0)
                y_start = y;
            if (inside) {
                // Collects the page range to mark clean after the loop. Clearing earlier would
                // hide a change from later lines that share the page.
                page_min = page0 < page_min ? page0 : page_min;
                page_max = page1 > page_max ? page1 : page_max;
            }
            if (draw) {
                uint8_t *d = surf->data + size_t(y) * size_t(surf->linesize);
                if (inside)
                    render(s, d, s->vram + a, width);
                else
                    memset(d, 0, size_t(disp_width) * size_t(bytes));
                // The cursor goes over the freshly drawn line, so it must follow the render.
                if (s->cursor_draw_line)
                    s->cursor_draw_line(s, d, y);
            }
        } else if (y_start >= 0) {
            // An unchanged line ends the run, which covers y_start to y - 1.
            display_update(hub, 0, y_start, disp_width, y - y_start);
            y_start = -1;
        }
        if (!multi_run) {
            // The mask has a bit for each bank substitution in use. The address moves on only once
            // the row has been through all banks: with CR17 bit 0 clear, rows 0 and 1 share an
            // address and it advances after row 1. With both bits set the mask is 0 and every row
            // advances.
            int mask = (cr17 & 3) ^ 3;
            if ((y1 & mask) == mask)
                addr += s->line_offset;
            y1++;
            multi_run = multi_scan;
        } else {
            multi_run--;
        }
        // Split screen: the line after the compare line starts again at address 0. This comes
        // after the advance above, which would otherwise add to it.
        if (uint32_t(y) == s->line_compare)
            addr = 0;
    }
    // Reports a run that reaches the bottom of the screen, which no unchanged line has ended.
    if (y_start >= 0)
        display_update(hub, 0, y_start, disp_width, height - y_start);
    // False when no line inside video memory was updated, as page_min then still exceeds page_max.
    // The end is exclusive, hence one page more.
    if (page_max >= page_min)
        ram_dirty_reset_range(page_min, page_max + PHYS_PAGE_SIZE, DIRTY_DISPLAY);
    // Clears whole words covering the height, 15 for 480 lines, and never more than the bitmap
    // has.
    int words = (height + 31) >> 5;
    if (words > VGA_MAX_HEIGHT / 32)
        words = VGA_MAX_HEIGHT / 32;
    if (words > 0)
        memset(s->invalid_lines, 0, size_t(words) * 4);
}

// Cell size in pixels, screen size in cells.
struct TextGeometry {
    int cheight, cwidth, columns, rows;
};

static TextGeometry text_geometry(const VGAState *s)
{
    TextGeometry g;
    // Cell heights run from 1 to 32, which is also the number of lines stored per glyph.
    g.cheight = (s->cr[9] & 0x1f) + 1;
    g.cwidth = (s->sr[1] & 0x01) ? 8 : 9;
    if (s->sr[1] & 0x08)
        g.cwidth = 16;
    g.columns = s->cr[1] + 1;
    // Rows are the display lines divided by the cell height, 400 / 16 = 25, except that a CR06 of
    // 100 is taken as 100 rows.
    g.rows = s->cr[6] == 100 ? 100 : crtc_display_lines(s) / g.cheight;
    return g;
}

// Reads past the end of video memory give 0, so a cell there becomes character 0 in attribute 0.
static uint32_t vram_word(const VGAState *s, uint64_t offset)
{
    uint32_t w = 0;
    if (offset + 4 <= s->vram_size)
        memcpy(&w, s->vram + offset, 4);
    return w;
}

// Redraws the cells whose character or attribute differs from prev_cells. Everything else that
// affects the look of a cell, such as font, palette or geometry, has to set full.
static void vga_draw_text(VGAState *s, bool full)
{
    DisplayHub *hub = s->display;
    unsigned v = s->sr[3];
    // SR03 selects two fonts of 32768 bytes, 8 KB in each of four interleaved planes; the 2 added
    // picks plane 2. SR03 = 4 leaves font 0 at 2 and puts font 1 at 2 * 32768 + 2 = 65538.
    uint32_t font0 = ((((v >> 4) & 1) | ((v << 1) & 6)) * 32768) + 2;
    uint32_t font1 = ((((v >> 5) & 1) | ((v >> 1) & 6)) * 32768) + 2;
    if (font0 != s->font_offset[0] || font1 != s->font_offset[1]) {
        s->font_offset[0] = font0;
        s->font_offset[1] = font1;
        full = true;
    }
    // A write to plane 2 may have changed glyphs, which comparing cells would not reveal.
    if (s->planes_written & 4) {
        s->planes_written = 0;
        full = true;
    }
    if (offsets_changed(s))
        full = true;
    TextGeometry g = text_geometry(s);
    // prev_cells has room for this many cells, so larger layouts are not drawn.
    if (g.rows * g.columns > VGA_TEXT_CELLS)
        return;
    // In text mode prev_width and prev_height hold columns and rows, not pixels. prev_depth
    // differs from 0 after a graphic mode that had a depth, which forces a text surface here.
    if (g.columns != s->prev_width || g.rows != s->prev_height || g.cwidth != s->prev_char_width ||
        g.cheight != s->prev_char_height || s->prev_depth != 0) {
        s->prev_screen_width = g.cwidth * g.columns;
        s->prev_screen_height = g.cheight * g.rows;
        console_resize(hub, s->prev_screen_width, s->prev_screen_height);
        s->prev_depth = 0;
        s->prev_shared = 0;
        s->prev_width = g.columns;
        s->prev_height = g.rows;
        s->prev_char_width = uint8_t(g.cwidth);
        s->prev_char_height = uint8_t(g.cheight);
        full = true;
    }
    PixelSurface *surf = hub->surface;
    int di = vga_depth_index(surf);
    s->pack_colour = vga_packers[di];
    if (vga_palette16_refresh(s))
        full = true;

    // Position in cells from the first one shown. It is unsigned, so a cursor before the start
    // address wraps to a huge value and fails the range checks.
    uint32_t cursor_offset = ((uint32_t(s->cr[0x0e]) << 8) | s->cr[0x0f]) - s->start_addr;
    if (cursor_offset != s->cursor_offset || s->cr[0x0a] != s->cursor_start || s->cr[0x0b] != s->cursor_end) {
        // Cell values have 16 bits, so this one matches none. It forces a redraw of the old cell,
        // to erase the cursor, and of the new one, to draw it.
        if (s->cursor_offset < VGA_TEXT_CELLS)
            s->prev_cells[s->cursor_offset] = 0xffffffff;
        if (cursor_offset < VGA_TEXT_CELLS)
            s->prev_cells[cursor_offset] = 0xffffffff;
        s->cursor_offset = cursor_offset;
        s->cursor_start = s->cr[0x0a];
        s->cursor_end = s->cr[0x0b];
    }
    if (surface_is_shared(surf) || !surface_fits(surf, g.cwidth * g.columns, g.cheight * g.rows))
        return;
    // Glyphs are 128 bytes apart, so 256 of them must lie inside video memory.
    if (uint64_t(s->font_offset[0]) + 128 * 256 > s->vram_size || uint64_t(s->font_offset[1]) + 128 * 256 > s->vram_size)
        return;

    int bytes = surf->pf.bytes_per_pixel;
    GlyphRenderer glyph = g.cwidth == 16 ? vga_glyph16_renderers[di] : vga_glyph8_renderers[di];
    Glyph9Renderer glyph9 = vga_glyph9_renderers[di];
    int linesize = surf->linesize;
    uint64_t row_addr = 4 * uint64_t(s->start_addr);
    uint64_t cursor_addr = 4 * (uint64_t(s->start_addr) + s->cursor_offset);
    bool dup9_enabled = s->ar[0x10] & 0x04;
    uint32_t *prev = s->prev_cells;
    uint8_t *dest = surf->data;
    for (int cy = 0; cy < g.rows; cy++, prev += g.columns, dest += size_t(g.cheight) * size_t(linesize)) {
        // An empty span; it grows to cover the changed cells of this row.
        int cx_min = g.columns, cx_max = -1;
        for (int cx = 0; cx < g.columns; cx++) {
            uint64_t cell_addr = row_addr + 4 * uint64_t(cx);
            // Each cell takes 4 bytes: the character from plane 0 and the attribute from plane 1.
            // The other two planes are not text and are masked off.
            uint32_t ch_attr = vram_word(s, cell_addr) & 0xffff;
            if (!full && ch_attr == prev[cx])
                continue;
            prev[cx] = ch_attr;
            cx_min = cx < cx_min ? cx : cx_min;
            cx_max = cx;
            unsigned character = ch_attr & 0xff, attr = ch_attr >> 8;
            // Attribute bit 3 selects the font. Character 65 starts 65 * 128 = 8320 bytes into it.
            const uint8_t *font = s->vram + s->font_offset[(attr >> 3) & 1] + 128 * character;
            uint32_t bg = s->prev_palette[attr >> 4], fg = s->prev_palette[attr & 0x0f];
            uint8_t *d = dest + size_t(cx) * size_t(g.cwidth) * size_t(bytes);
            if (g.cwidth == 9)
                glyph9(d, linesize, font, g.cheight, fg, bg, dup9_enabled && character >= 0xb0 && character <= 0xdf);
            else
                glyph(d, linesize, font, g.cheight, fg, bg);
            // Drawn only as part of redrawing its cell, which is why a moved cursor invalidates
            // prev_cells above. CR0A bit 5 hides it.
            if (cell_addr == cursor_addr && !(s->cr[0x0a] & 0x20)) {
                int first = s->cr[0x0a] & 0x1f, last = s->cr[0x0b] & 0x1f;
                if (last >= g.cheight)
                    last = g.cheight - 1;
                // A start line after the end line, or below the cell, shows no cursor. Start 14
                // and end 15 in a 16 line cell paint the bottom two lines with the solid glyph.
                if (last >= first && first < g.cheight) {
                    uint8_t *c = d + size_t(first) * size_t(linesize);
                    if (g.cwidth == 9)
                        glyph9(c, linesize, vga_cursor_glyph, last - first + 1, fg, bg, 1);
                    else
                        glyph(c, linesize, vga_cursor_glyph, last - first + 1, fg, bg);
                }
            }
        }
        if (cx_max >= cx_min)
            display_update(hub, cx_min * g.cwidth, cy * g.cheight, (cx_max - cx_min + 1) * g.cwidth, g.cheight);
        int64_t y = int64_t(cy) * g.cheight;
        // If the line compare falls in this row, the next row starts at address 0. The split thus
        // works in whole text rows.
        if (y < int64_t(s->line_compare) && int64_t(s->line_compare) <= y + g.cheight)
            row_addr = 0;
        else
            row_addr += s->line_offset;
    }
}

// Blackens the area last drawn, once on entering blank mode; later refreshes do nothing.
static void vga_draw_blank(VGAState *s, bool full)
{
    if (!full || !s->prev_screen_width || !s->prev_screen_height)
        return;
    DisplayHub *hub = s->display;
    PixelSurface *surf = hub->surface;
    int di = vga_depth_index(surf);
    s->pack_colour = vga_packers[di];
    int bytes = surf->pf.bytes_per_pixel;
    // A surface shared with video memory is the guest's memory: it is not ours to blacken.
    if (!surface_is_shared(surf) && surf->data) {
        // memset writes single bytes, so only a 1 byte pixel can take its packed black; the wider
        // formats use zero bytes.
        uint8_t value = bytes == 1 ? uint8_t(s->pack_colour(0, 0, 0)) : 0;
        // The remembered size may exceed the present surface, so rows and line length are both
        // clamped to it.
        int rows = s->prev_screen_height < surf->height ? s->prev_screen_height : surf->height;
        int64_t line = int64_t(s->prev_screen_width) * bytes;
        if (line > surf->linesize)
            line = surf->linesize;
        for (int y = 0; y < rows && line > 0; y++)
            memset(surf->data + size_t(y) * size_t(surf->linesize), value, size_t(line));
    }
    display_update(hub, 0, 0, s->prev_screen_width, s->prev_screen_height);
}

// 2 is blank (AR index bit 5 clear), 1 graphic and 0 text, from GR06 bit 0.
static int graphic_mode_flag(const VGAState *s) { return !(s->ar_index & 0x20) ? 2 : s->gr[6] & 1; }

// Entry point for a pixel display. A changed mode forces a full redraw, and so does the
// display_mode of -1 that vga_post_load leaves.
void vga_display_update(void *opaque)
{
    auto *s = static_cast<VGAState *>(opaque);
    // An adapter made when the console table was full has no display to draw into.
    if (!s->display || !s->display->surface || s->display->surface->pf.bits_per_pixel == 0)
        return;
    bool full = false;
    int mode = graphic_mode_flag(s);
    if (mode != s->display_mode) {
        s->display_mode = mode;
        full = true;
    }
    switch (mode) {
    case 0: vga_draw_text(s, full); break;
    case 1: vga_draw_graphic(s, full); break;
    default: vga_draw_blank(s, full); break;
    }
}

// Replaces the text screen with a 60 by 3 grid of spaces and centres the message in its middle
// row, cut at 60 characters. Recording 60 and 3 as the previous size makes a normal text screen
// resize again.
static void vga_text_message(VGAState *s, uint32_t *cells, const char *message)
{
    DisplayHub *hub = s->display;
    s->prev_width = 60;
    s->prev_height = 3;
    display_text_cursor(hub, -1, -1);
    hub->surface->width = 60;
    hub->surface->height = 3;
    display_resize(hub);
    for (int i = 0; i < 180; i++)
        cells[i] = 0x20;
    char text[80];
    snprintf(text, sizeof text, "%s", message);
    int len = int(strlen(text));
    if (len > 60)
        len = 60;
    // "VGA Blank mode" has 14 characters, so it starts at column 23 and fills cells 83 to 96.
    int col = (60 - len) / 2;
    for (int i = 0; i < len; i++)
        cells[60 + col + i] = 0x00200100 | uint8_t(text[i]);
    display_update(hub, 0, 0, 60, 3);
}

// Rearranges a video memory word for text front-ends: the character and three foreground bits
// stay, the intensity bit 11 moves to bit 21, and the background bits 12 to 14 move down by one.
// 0x1f41 becomes 0x200f41.
static uint32_t text_cell(uint32_t w) { return (w & 0xff0007ff) | ((w & 0x800) << 10) | ((w & 0x7000) >> 1); }

// The counterpart of vga_display_update for displays that take characters. It uses the same
// remembered fields, but compares against the caller's cells array instead of prev_cells.
void vga_text_update(void *opaque, uint32_t *cells)
{
    auto *s = static_cast<VGAState *>(opaque);
    if (!s->display || !s->display->surface)
        return;
    DisplayHub *hub = s->display;
    bool full = false;
    int mode = graphic_mode_flag(s);
    if (mode != s->display_mode) {
        s->display_mode = mode;
        full = true;
    }
    // Takes up the request left by vga_full_redraw and clears the marker.
    if (s->prev_width == -1) {
        s->prev_width = 0;
        full = true;
    }
    char message[80];
    if (mode == 1) {
        // The message depends only on the mode, so it is written once and not on every refresh.
        if (full) {
            int w, h;
            s->hook_resolution(s, &w, &h);
            snprintf(message, sizeof message, "%i x %i Graphic mode", w, h);
            vga_text_message(s, cells, message);
        }
        return;
    }
    if (mode == 2) {
        if (full)
            vga_text_message(s, cells, "VGA Blank mode");
        return;
    }
    if (offsets_changed(s))
        full = true;
    TextGeometry g = text_geometry(s);
    if (g.rows * g.columns > VGA_TEXT_CELLS) {
        if (full) {
            snprintf(message, sizeof message, "%i x %i Text mode", g.columns, g.rows);
            vga_text_message(s, cells, message);
        }
        return;
    }
    if (g.columns != s->prev_width || g.rows != s->prev_height || g.cwidth != s->prev_char_width ||
        g.cheight != s->prev_char_height) {
        s->prev_screen_width = g.columns * g.cwidth;
        s->prev_screen_height = g.rows * g.cheight;
        // For a text front-end the surface is measured in cells, while prev_screen_width and
        // prev_screen_height stay in pixels.
        hub->surface->width = g.columns;
        hub->surface->height = g.rows;
        display_resize(hub);
        s->prev_width = g.columns;
        s->prev_height = g.rows;
        s->prev_char_width = uint8_t(g.cwidth);
        s->prev_char_height = uint8_t(g.cheight);
        full = true;
    }
    uint32_t cursor_offset = ((uint32_t(s->cr[0x0e]) << 8) | s->cr[0x0f]) - s->start_addr;
    if (full || cursor_offset != s->cursor_offset || s->cr[0x0a] != s->cursor_start || s->cr[0x0b] != s->cursor_end) {
        int cells_total = g.rows * g.columns;
        // A hidden cursor, or one outside the screen, is reported as (-1, -1). Offset 170 on 80
        // columns is column 10 of row 2.
        if (!(s->cr[0x0a] & 0x20) && cursor_offset < uint32_t(cells_total))
            display_text_cursor(hub, int(cursor_offset % g.columns), int(cursor_offset / g.columns));
        else
            display_text_cursor(hub, -1, -1);
        s->cursor_offset = cursor_offset;
        s->cursor_start = s->cr[0x0a];
        s->cursor_end = s->cr[0x0b];
    }
    uint64_t src = 4 * uint64_t(s->start_addr);
    int count = g.rows * g.columns;
    // The old contents of cells cannot be relied on here, so all are overwritten without
    // comparing.
    if (full) {
        for (int i = 0; i < count; i++)
            cells[i] = text_cell(vram_word(s, src + 4 * uint64_t(i)));
        display_update(hub, 0, 0, g.columns, g.rows);
        return;
    }
    int c_min = -1, c_max = -1;
    for (int i = 0; i < count; i++) {
        uint32_t c = text_cell(vram_word(s, src + 4 * uint64_t(i)));
        if (c != cells[i]) {
            cells[i] = c;
            if (c_min < 0)
                c_min = i;
            c_max = i;
        }
    }
    // Reports whole rows from the first changed cell to the last: cells 85 to 250 on 80 columns
    // give rows 1 to 3.
    if (c_min >= 0)
        display_update(hub, 0, c_min / g.columns, g.columns, c_max / g.columns - c_min / g.columns + 1);
}

// The cheap emulation: flips the display-disabled and vertical retrace bits against the stored
// status, so no timing is needed.
uint8_t vga_retrace_toggle(VGAState *s) { return s->st01 ^ 0x09; }

void vga_retrace_timing_none(VGAState *) {}

// Derives the frame timing from the registers, in character clocks and lines, for
// vga_retrace_precise. It must run again after these registers change, as the reader sees only the
// stored result.
void vga_retrace_timing_update(VGAState *s)
{
    static constexpr uint32_t clocks[4] = {25175000, 28322000, 25175000, 25175000};
    VGARetraceTiming &t = s->retrace_timing;
    t.dot_rate = clocks[(s->msr >> 2) & 3];
    t.char_dots = (s->msr & 1) ? 8 : 9;
    t.htotal = (s->cr[0x00] + 5) << ((s->sr[1] >> 3) & 1);
    // CR07 bits 0 and 5 supply bits 8 and 9, and the register holds the total less 2: CR06 = 0x0b
    // with CR07 bit 5 set is 523 + 2 = 525 lines. With 100 characters per line a frame is 52500
    // character clocks.
    int vtotal = (s->cr[0x06] | (((s->cr[0x07] & 1) | ((s->cr[0x07] >> 4) & 2)) << 8)) + 2;
    t.total_chars = int64_t(t.htotal) * vtotal;
    t.v_start = s->cr[0x10] | ((((s->cr[0x07] >> 2) & 1) | ((s->cr[0x07] >> 6) & 2)) << 8);
    t.v_end = t.v_start + (s->cr[0x11] & 0x0f) + 1;
    t.h_start = s->cr[0x04] + ((s->cr[0x05] >> 5) & 3);
    t.h_end = t.h_start + (s->cr[0x05] & 0x1f) + 1;
}

uint8_t vga_retrace_precise(VGAState *s)
{
    const VGARetraceTiming &t = s->retrace_timing;
    // Until usable timing has been computed, the toggle answers instead; this also keeps the
    // divisions below from dividing by zero totals.
    if (t.total_chars <= 0 || t.dot_rate == 0 || t.htotal <= 0)
        return vga_retrace_toggle(s);
    uint8_t value = s->st01 & ~0x09;
    // Nanoseconds to dots. A plain 64-bit product would overflow after about twelve minutes at
    // 25.175 MHz.
    uint64_t dots = u64_mul_div(uint64_t(clock_read(vm_clock)), t.dot_rate, 1000000000u);
    int64_t ch = int64_t(dots / uint64_t(t.char_dots) % uint64_t(t.total_chars));
    int64_t line = ch / t.htotal;
    if (line >= t.v_start && line <= t.v_end) {
        // Vertical retrace sets both bits, as the display is disabled then too. Horizontal retrace
        // sets only bit 0.
        value |= 0x09;
    } else {
        int64_t cm = ch % t.htotal;
        if (cm >= t.h_start && cm <= t.h_end)
            value |= 0x01;
    }
    return value;
}
