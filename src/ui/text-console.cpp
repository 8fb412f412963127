// Text consoles: the queue of "vc" devices waiting for the display, the terminal (escapes, cell
// ring, scroll-back), drawing into pixel or character surfaces, and the key FIFO.
#include "ui/text-console.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/option.h"
#include "core/timer.h"
#include "ui/display.h"
#include "ui/input.h"

// Runs terminal consoles on top of character devices. Bytes written to a device pass through
// put_char, which interprets escapes and stores cells in a ring of total_rows rows, where y_base
// is the top row of the live screen and y_displayed the top row of the view. For the active
// console a change is drawn at once into a pixel surface, or, on a character surface, only widens
// a box that text_console_update later copies out. Keys travel the other way, through a FIFO that
// a timer drains into the device. Devices opened before the display exists wait in a queue until
// vc_pending_complete builds their consoles.
const uint32_t text_console_palette[2][8] = {
    {0xff000000, 0xffaa0000, 0xff00aa00, 0xffaaaa00, 0xff0000aa, 0xffaa00aa, 0xff00aaaa, 0xffaaaaaa},
    {0xff000000, 0xffff0000, 0xff00ff00, 0xffffff00, 0xff0000ff, 0xffff00ff, 0xff00ffff, 0xffffffff},
};

namespace {

// The options are held here because the console's size is read from them only when it is built;
// they are deleted right after.
struct PendingConsole {
    CharDevice *chr;
    OptionSet *opts;
};

PendingConsole pending[MAX_PENDING_TEXT_CONSOLES];
int pending_count;
// Set by the first console built, so later ones leave colour_table alone. The table holds pixels
// of one depth, so another depth needs a new console_color_init.
bool colours_ready;
// The palette as pixels of the display's depth, each replicated across 32 bits.
uint32_t colour_table[2][8];

// The low four bits of the colour byte are the foreground and the high four the background: 7 on
// 0.
constexpr TextAttributes TEXT_ATTR_DEFAULT = {0x07, 0};

// The terminal numbers colours in ANSI order (red 1, blue 4); cells for character front-ends
// carry them in VGA order (blue 1, red 4), as the VGA text path stores them.
constexpr uint32_t ansi_to_vga_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

bool is_active(const VirtualConsole *s) { return s == active_console; }
// A surface with 0 bits per pixel holds character cells and has no pixels to draw.
bool on_char_surface(const VirtualConsole *s) { return s->hub->surface->pf.bits_per_pixel == 0; }
TextCell *ring_row(VirtualConsole *s, int ring) { return s->cells + size_t(ring) * size_t(s->cols); }
// Screen rows count from the top of the live screen, whatever part of the ring is being viewed.
int ring_of_screen_row(const VirtualConsole *s, int y) { return (y + s->y_base) % s->total_rows; }

// Example at depth 16: 0xffaa0000 has red 0xaa, which becomes 21 << 11 = 0xa800, returned as
// 0xa800a800.
uint32_t colour_for_depth(int depth, uint32_t v)
{
    uint32_t r = (v >> 16) & 0xff, g = (v >> 8) & 0xff, b = v & 0xff, p;
    switch (depth) {
    case 8: p = v | v << 8; return p | p << 16;
    case 15: p = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3); return p | p << 16;
    case 16: p = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3); return p | p << 16;
    default: return v;
    }
}

// ---- pixel drawing ----

template <int Bytes>
void put_pixel(uint8_t *p, uint32_t colour)
{
    // A 16-bit pixel stands in both halves of the colour, so copying its first two bytes is right
    // in either byte order; memcpy also puts no alignment demand on p.
    if constexpr (Bytes == 1)
        *p = uint8_t(colour);
    else if constexpr (Bytes == 2)
        memcpy(p, &colour, 2);
    else
        memcpy(p, &colour, 4);
}

// Does no bounds checks; the rectangle must have gone through clip_to_surface, as surface_fill
// does.
template <int Bytes>
void fill_pixels(PixelSurface *surf, int x, int y, int w, int h, uint32_t colour)
{
    for (int row = y; row < y + h; row++) {
        uint8_t *p = surf->data + size_t(row) * size_t(surf->linesize) + size_t(x) * Bytes;
        for (int i = 0; i < w; i++, p += Bytes)
            put_pixel<Bytes>(p, colour);
    }
}

template <int Bytes>
void draw_glyph(PixelSurface *surf, int px, int py, uint8_t ch, uint32_t fg, uint32_t bg, bool underline)
{
    // A glyph is 16 bytes, one per pixel row, with the leftmost pixel in bit 7.
    const uint8_t *glyph = vga_font_8x16 + ch * 16;
    for (int row = 0; row < 16; row++) {
        uint8_t bits = (underline && (row == 13 || row == 14)) ? 0xff : glyph[row];
        uint8_t *p = surf->data + size_t(py + row) * size_t(surf->linesize) + size_t(px) * Bytes;
        for (int i = 0; i < 8; i++, p += Bytes)
            put_pixel<Bytes>(p, (bits & (0x80 >> i)) ? fg : bg);
    }
}

// Clips the rectangle to the surface; false when nothing is left or the depth is not drawn.
bool clip_to_surface(const PixelSurface *surf, int &x, int &y, int &w, int &h)
{
    int bytes = surf->pf.bytes_per_pixel;
    if (!surf->data || (bytes != 1 && bytes != 2 && bytes != 4))
        return false;
    // The far edges are worked out before x and y move, otherwise the size would be wrong: x = -4
    // with w = 8 gives x1 = 4, then x = 0 and w = 4.
    int x1 = std::min(x + w, int(surf->width)), y1 = std::min(y + h, int(surf->height));
    x = std::max(x, 0), y = std::max(y, 0);
    w = x1 - x, h = y1 - y;
    return w > 0 && h > 0 && (x + w) * bytes <= surf->linesize;
}

void surface_fill(PixelSurface *surf, int x, int y, int w, int h, uint32_t colour)
{
    if (!clip_to_surface(surf, x, y, w, h))
        return;
    switch (surf->pf.bytes_per_pixel) {
    case 1: fill_pixels<1>(surf, x, y, w, h, colour); break;
    case 2: fill_pixels<2>(surf, x, y, w, h, colour); break;
    default: fill_pixels<4>(surf, x, y, w, h, colour); break;
    }
}

// The box is in pixels and its far edges are exclusive. It only grows here; console_write empties
// it before a batch and reports it afterwards.
void update_box_grow(VirtualConsole *s, int x, int y, int w, int h)
{
    s->upd_x0 = std::min(s->upd_x0, x);
    s->upd_y0 = std::min(s->upd_y0, y);
    s->upd_x1 = std::max(s->upd_x1, x + w);
    s->upd_y1 = std::max(s->upd_y1, y + h);
}

// Draws one cell at screen position (x, row) of the pixel surface.
void draw_cell_pixels(VirtualConsole *s, int x, int row, uint8_t ch, TextAttributes a)
{
    PixelSurface *surf = s->hub->surface;
    int px = x * 8, py = row * 16, w = 8, h = 16;
    // draw_glyph writes a full 8 by 16 cell unchecked, so a cell that clipping has shortened is
    // left out altogether.
    if (!clip_to_surface(surf, px, py, w, h) || w != 8 || h != 16)
        return;
    int bold = a.flags & TEXT_ATTR_BOLD ? 1 : 0;
    // Bold selects the bright row of the table for the background as well as the foreground.
    uint32_t fg = colour_table[bold][text_fg(a) & 7], bg = colour_table[bold][text_bg(a) & 7];
    if (a.flags & TEXT_ATTR_INVERSE)
        std::swap(fg, bg);
    bool underline = a.flags & TEXT_ATTR_UNDERLINE;
    switch (surf->pf.bytes_per_pixel) {
    case 1: draw_glyph<1>(surf, px, py, ch, fg, bg, underline); break;
    case 2: draw_glyph<2>(surf, px, py, ch, fg, bg, underline); break;
    default: draw_glyph<4>(surf, px, py, ch, fg, bg, underline); break;
    }
    update_box_grow(s, px, py, 8, 16);
}

// The screen row a cursor row's ring row is shown on, or -1 while it is scrolled out of view.
int shown_row(const VirtualConsole *s, int y)
{
    // The view may start before the live screen, and the ring may wrap between them. In a ring of
    // 100 rows with y_base 2 and y_displayed 98, cursor row 0 gives 2 - 98 = -96, then row 4 of
    // the view.
    int row = ring_of_screen_row(s, y) - s->y_displayed;
    if (row < 0)
        row += s->total_rows;
    return row < s->rows ? row : -1;
}

// Shows the cell at column x of cursor row y, with an attribute override when given.
void update_xy(VirtualConsole *s, int x, int y, const TextAttributes *override = nullptr)
{
    // Only the drawing is skipped; callers have already stored the cell, so an inactive console
    // keeps its contents current.
    if (!is_active(s))
        return;
    int row = shown_row(s, y);
    if (row < 0)
        return;
    // The box for character surfaces counts cells and includes its far edges, unlike the pixel
    // box.
    if (on_char_surface(s)) {
        s->text_x0 = std::min(s->text_x0, x);
        s->text_y0 = std::min(s->text_y0, row);
        s->text_x1 = std::max(s->text_x1, x);
        s->text_y1 = std::max(s->text_y1, row);
        return;
    }
    const TextCell &c = ring_row(s, ring_of_screen_row(s, y))[x];
    draw_cell_pixels(s, x, row, c.ch, override ? *override : c.attr);
}

void show_cursor(VirtualConsole *s, bool show)
{
    if (!is_active(s))
        return;
    // There is no cursor to draw into the cells; the flag makes text_console_update report the
    // position.
    if (on_char_surface(s)) {
        s->cursor_invalidate = 1;
        return;
    }
    // After a character in the last column x equals cols, which is no cell, so the cursor is shown
    // on the last column.
    int x = std::min(s->x, s->cols - 1);
    if (show) {
        // The cursor is the character under it drawn with inverted default attributes. The cell
        // itself isn't changed, so hiding the cursor is just drawing the cell again.
        TextAttributes a = s->attr_default;
        a.flags ^= TEXT_ATTR_INVERSE;
        update_xy(s, x, s->y, &a);
    } else {
        update_xy(s, x, s->y);
    }
}

void clear_xy(VirtualConsole *s, int x, int y)
{
    // The cell must be stored first, as update_xy draws what it finds in the ring.
    ring_row(s, ring_of_screen_row(s, y))[x] = {' ', s->attr_default};
    update_xy(s, x, y);
}

void text_box_whole_screen(VirtualConsole *s)
{
    s->text_x0 = 0;
    s->text_y0 = 0;
    s->text_x1 = s->cols - 1;
    s->text_y1 = s->rows - 1;
}

void line_feed(VirtualConsole *s)
{
    s->y++;
    if (s->y < s->rows)
        return;
    s->y = s->rows - 1;
    // A view on the live screen moves along with it, while one scrolled back stays on its text.
    // The comparison has to come before y_base moves.
    if (s->y_displayed == s->y_base)
        s->y_displayed = (s->y_displayed + 1) % s->total_rows;
    s->y_base = (s->y_base + 1) % s->total_rows;
    s->backscroll_rows = std::min(s->backscroll_rows + 1, s->total_rows);
    // The row that enters at the bottom may still hold the oldest text of the ring, so it is
    // blanked.
    TextCell *bottom = ring_row(s, (s->y_base + s->rows - 1) % s->total_rows);
    for (int x = 0; x < s->cols; x++)
        bottom[x] = {' ', s->attr_default};
    // Without a visible live screen the ring is all that needs to change.
    if (!is_active(s) || s->y_displayed != s->y_base)
        return;
    if (on_char_surface(s)) {
        text_box_whole_screen(s);
        return;
    }
    PixelSurface *surf = s->hub->surface;
    int x = 0, y = 0, w = s->cols * 8, h = s->rows * 16;
    if (!clip_to_surface(surf, x, y, w, h))
        return;
    size_t line = size_t(w) * surf->pf.bytes_per_pixel;
    for (int row = 0; row + 16 < h; row++)
        memmove(surf->data + size_t(row) * surf->linesize, surf->data + size_t(row + 16) * surf->linesize, line);
    surface_fill(surf, 0, std::max(h - 16, 0), w, std::min(h, 16), colour_table[0][text_bg(s->attr_default) & 7]);
    update_box_grow(s, 0, 0, s->cols * 8, s->rows * 16);
}

// An omitted parameter is stored as 0 and counts as 1, so ESC [ A moves up one row.
int param_or_one(int p) { return p > 0 ? p : 1; }

void set_attributes(VirtualConsole *s)
{
    TextAttributes &a = s->attr;
    // The count can be one above the array size when a sequence has too many parameters. A bare
    // ESC [ m arrives with a count of 1 and the value 0, and so resets the attributes.
    for (int i = 0; i < std::min(s->esc_param_count, TEXT_ESC_PARAMS); i++) {
        int p = s->esc_params[i];
        switch (p) {
        case 0: a = s->attr_default; break;
        case 1: a.flags |= TEXT_ATTR_BOLD; break;
        case 4: a.flags |= TEXT_ATTR_UNDERLINE; break;
        case 5: a.flags |= TEXT_ATTR_BLINK; break;
        case 7: a.flags |= TEXT_ATTR_INVERSE; break;
        case 8: a.flags |= TEXT_ATTR_INVISIBLE; break;
        case 22: a.flags &= uint8_t(~TEXT_ATTR_BOLD); break;
        case 24: a.flags &= uint8_t(~TEXT_ATTR_UNDERLINE); break;
        case 25: a.flags &= uint8_t(~TEXT_ATTR_BLINK); break;
        case 27: a.flags &= uint8_t(~TEXT_ATTR_INVERSE); break;
        case 28: a.flags &= uint8_t(~TEXT_ATTR_INVISIBLE); break;
        default:
            // Each colour replaces its own half of the byte: 31 and then 44 applied to 0x07 give
            // 0x01 and then 0x41.
            if (p >= 30 && p <= 37)
                a.colours = uint8_t((a.colours & 0xf0) | (p - 30));
            else if (p >= 40 && p <= 47)
                a.colours = uint8_t((a.colours & 0x0f) | (p - 40) << 4);
            break;
        }
    }
}

// Clears columns x0..x1 of cursor row y; the pending-wrap column x == cols is not a cell.
void clear_columns(VirtualConsole *s, int y, int x0, int x1)
{
    for (int x = x0; x <= std::min(x1, s->cols - 1); x++)
        clear_xy(s, x, y);
}

void run_csi(VirtualConsole *s, uint8_t ch)
{
    // put_char zeroes the array when a sequence begins, so parameters that weren't given read as
    // 0.
    int p1 = s->esc_params[0], p2 = s->esc_params[1];
    switch (ch) {
    case 'A': s->y = std::max(0, s->y - param_or_one(p1)); break;
    case 'B': s->y = std::min(s->rows - 1, s->y + param_or_one(p1)); break;
    case 'C': s->x = std::min(s->cols - 1, s->x + param_or_one(p1)); break;
    case 'D': s->x = std::max(0, s->x - param_or_one(p1)); break;
    case 'G': s->x = std::clamp(p1 - 1, 0, s->cols - 1); break;
    case 'f':
    case 'H':
        // Positions are 1-based with the row first: ESC [ 5 ; 10 H sets y to 4 and x to 9. An
        // omitted value becomes -1 and is clamped to 0.
        s->x = std::clamp(p2 - 1, 0, s->cols - 1);
        s->y = std::clamp(p1 - 1, 0, s->rows - 1);
        break;
    case 'J':
        // 0 clears from the cursor to the end, 1 from the start through the cursor, 2 the whole
        // screen. The cursor stays where it is.
        switch (p1) {
        case 0:
            clear_columns(s, s->y, s->x, s->cols - 1);
            for (int y = s->y + 1; y < s->rows; y++)
                clear_columns(s, y, 0, s->cols - 1);
            break;
        case 1:
            for (int y = 0; y < s->y; y++)
                clear_columns(s, y, 0, s->cols - 1);
            clear_columns(s, s->y, 0, s->x);
            break;
        case 2:
            for (int y = 0; y < s->rows; y++)
                clear_columns(s, y, 0, s->cols - 1);
            break;
        default: break;
        }
        break;
    case 'K':
        switch (p1) {
        case 0: clear_columns(s, s->y, s->x, s->cols - 1); break;
        case 1: clear_columns(s, s->y, 0, s->x); break;
        case 2: clear_columns(s, s->y, 0, s->cols - 1); break;
        default: break;
        }
        break;
    case 'm': set_attributes(s); break;
    case 's':
        s->saved_x = s->x;
        s->saved_y = s->y;
        break;
    case 'u':
        // resize_cells clamps the saved position too, so restoring it after the screen shrank
        // still lands inside.
        s->x = s->saved_x;
        s->y = s->saved_y;
        break;
    default: break;
    }
}

void put_char(VirtualConsole *s, uint8_t ch)
{
    switch (s->esc_state) {
    case TEXT_ESC_NORMAL:
        switch (ch) {
        // These control codes are swallowed here; the default case would store them as visible
        // characters.
        case 7:
        case 14:
        case 15: break;
        case 8:
            if (s->x > 0)
                s->x--;
            break;
        case 9:
            // Tab stops are 8 columns apart. With 80 columns, x = 75 moves to 80 and waits there
            // for the wrap, while x = 80 would reach 88 and so starts a new row.
            if (s->x + (8 - s->x % 8) > s->cols) {
                s->x = 0;
                line_feed(s);
            } else {
                s->x += 8 - s->x % 8;
            }
            break;
        // Only the row changes; going back to column 0 takes a carriage return.
        case 10: line_feed(s); break;
        case 13: s->x = 0; break;
        case 27: s->esc_state = TEXT_ESC_ESCAPE; break;
        default:
            // The wrap is put off until another character arrives, so a line that exactly fills
            // the row and ends in CR LF leaves no blank row behind.
            if (s->x >= s->cols) {
                s->x = 0;
                line_feed(s);
            }
            ring_row(s, ring_of_screen_row(s, s->y))[s->x] = {ch, s->attr};
            update_xy(s, s->x, s->y);
            s->x++;
            break;
        }
        break;
    case TEXT_ESC_ESCAPE:
        if (ch == '[') {
            memset(s->esc_params, 0, sizeof s->esc_params);
            s->esc_param_count = 0;
            s->esc_state = TEXT_ESC_CSI;
        } else {
            // Any other escape is dropped along with the character that followed ESC.
            s->esc_state = TEXT_ESC_NORMAL;
        }
        break;
    default:
        if (ch >= '0' && ch <= '9') {
            if (s->esc_param_count < TEXT_ESC_PARAMS) {
                int &p = s->esc_params[s->esc_param_count];
                // The cap keeps a long run of digits from overflowing the int.
                p = std::min(p * 10 + (ch - '0'), TEXT_ESC_PARAM_MAX);
            }
            break;
        }
        // Both ';' and the final byte close a parameter, so "1;31m" ends with a count of 2.
        // Stopping one past the array size keeps the digits of surplus parameters out of the last
        // slot.
        if (s->esc_param_count < TEXT_ESC_PARAMS + 1)
            s->esc_param_count++;
        if (ch == ';')
            break;
        // The state goes back to normal before the command runs, so an unknown final byte ends the
        // sequence too.
        s->esc_state = TEXT_ESC_NORMAL;
        run_csi(s, ch);
        break;
    }
}

void console_refresh(VirtualConsole *s)
{
    if (!is_active(s))
        return;
    if (on_char_surface(s)) {
        text_box_whole_screen(s);
        s->cursor_invalidate = 1;
        return;
    }
    PixelSurface *surf = s->hub->surface;
    // The cells needn't cover the surface to its edges, so everything is cleared before they are
    // drawn.
    surface_fill(surf, 0, 0, surf->width, surf->height, colour_table[0][0]);
    // Starts at the top row of the view, not of the live screen, and wraps at the end of the ring.
    for (int row = 0, ring = s->y_displayed; row < s->rows; row++, ring = (ring + 1) % s->total_rows) {
        const TextCell *cells = ring_row(s, ring);
        for (int x = 0; x < s->cols; x++)
            draw_cell_pixels(s, x, row, cells[x].ch, cells[x].attr);
    }
    show_cursor(s, true);
    display_update(s->hub, 0, 0, surf->width, surf->height);
}

// New cols and rows from g_width and g_height, keeping what fits of every ring row.
void resize_cells(VirtualConsole *s)
{
    int cols = std::max(s->g_width / 8, 1);
    // Showing more rows than the ring has would show some of them twice. A size of 640 by 400
    // gives 80 columns and 25 rows.
    int rows = std::clamp(s->g_height / 16, 1, s->total_rows);
    auto *cells = static_cast<TextCell *>(mem_alloc(sizeof(TextCell) * size_t(cols) * size_t(s->total_rows)));
    // There are no cells yet at the first call, so nothing is kept and every row is filled with
    // blanks.
    int keep = s->cells ? std::min(cols, s->cols) : 0;
    // Each row keeps its place in the ring, so y_base and y_displayed remain valid. Text beyond a
    // narrower width is lost.
    for (int ring = 0; ring < s->total_rows; ring++) {
        TextCell *dst = cells + size_t(ring) * size_t(cols);
        if (keep)
            memcpy(dst, ring_row(s, ring), sizeof(TextCell) * size_t(keep));
        for (int x = keep; x < cols; x++)
            dst[x] = {' ', s->attr_default};
    }
    mem_free(s->cells);
    s->cells = cells;
    s->cols = cols;
    s->rows = rows;
    // x may be equal to cols, the column of a pending wrap, while y must be a real row.
    s->x = std::min(s->x, cols);
    s->y = std::min(s->y, rows - 1);
    s->saved_x = std::min(s->saved_x, cols);
    s->saved_y = std::min(s->saved_y, rows - 1);
    // The near edge lies beyond the far one, which text_console_update takes as an empty box.
    s->text_x0 = cols, s->text_x1 = 0, s->text_y0 = rows, s->text_y1 = 0;
}

void console_send_pending_keys(void *opaque)
{
    auto *s = static_cast<VirtualConsole *>(opaque);
    KeyFifo &f = s->keys;
    // No more is sent than the device accepts now; the timer below tries again with the rest.
    int n = std::min(chardev_can_read(s->chardev), f.count);
    if (n > 0) {
        uint8_t buf[TEXT_KEY_FIFO_SIZE];
        n = std::min(n, TEXT_KEY_FIFO_SIZE);
        for (int i = 0; i < n; i++) {
            // The bytes may wrap around the end of the FIFO, so they are gathered into one
            // contiguous buffer.
            buf[i] = f.buf[f.rptr];
            f.rptr = (f.rptr + 1) % f.size;
        }
        // The FIFO is already up to date when the device gets the bytes, so keys queued during the
        // delivery find it consistent.
        f.count -= n;
        chardev_deliver_input(s->chardev, buf, n);
    }
    if (f.count > 0)
        timer_arm(s->key_timer, clock_read(rt_clock) + 1);
}

// A device whose console never came (the table was full) swallows what is written to it.
int vc_discard_write(CharDevice *, const uint8_t *, int len) { return len; }

void vc_console_build(DisplayHub *hub, CharDevice *chr, OptionSet *opts)
{
    int width = int(orva_opt_get_number(opts, "width", 0));
    // A size in cells is turned into pixels: cols 80 and rows 25 make 640 by 400.
    if (!width)
        width = int(orva_opt_get_number(opts, "cols", 0)) * 8;
    int height = int(orva_opt_get_number(opts, "height", 0));
    if (!height)
        height = int(orva_opt_get_number(opts, "rows", 0)) * 16;
    auto *s = mem_new_zeroed<VirtualConsole>();
    // Both dimensions are needed for a fixed size. With either one missing, both are taken from
    // the surface, and the type lets the console follow a character surface later.
    if (width && height) {
        s->type = TEXT_CONSOLE_FIXED_SIZE;
    } else {
        s->type = TEXT_CONSOLE;
        width = hub->surface->width;
        height = hub->surface->height;
    }
    s->hub = hub;
    if (!console_text_add(s)) {
        mem_free(s);
        chr->chr_write = vc_discard_write;
        return;
    }
    chr->chr_write = console_write;
    chr->chr_send_event = console_chardev_event;
    chr->opaque = s;
    s->chardev = chr;
    s->keys.buf = s->keys.storage;
    s->keys.size = TEXT_KEY_FIFO_SIZE;
    s->key_timer = timer_alloc(rt_clock, console_send_pending_keys, s);
    if (!colours_ready) {
        console_color_init(hub);
        colours_ready = true;
    }
    // The ring size, pixel size and default attributes all have to be set before resize_cells,
    // which sizes the ring and fills its blanks from them.
    s->total_rows = TEXT_CONSOLE_RING_ROWS;
    s->g_width = width;
    s->g_height = height;
    s->attr_default = s->attr = TEXT_ATTR_DEFAULT;
    s->hw_invalidate = text_console_invalidate;
    s->hw_text_update = text_console_update;
    s->hw_opaque = s;
    resize_cells(s);
    if (chr->label) {
        char msg[128];
        int len = snprintf(msg, sizeof msg, "%s console\r\n", chr->label);
        // The banner is written on background 4, blue in ANSI order, and the normal attributes are
        // put back afterwards.
        s->attr.colours = uint8_t((s->attr.colours & 0x0f) | 4 << 4);
        // snprintf returns the length it wanted, which can exceed the buffer with a long label; at
        // most 127 characters were stored.
        console_write(chr, reinterpret_cast<const uint8_t *>(msg), std::min(len, int(sizeof msg) - 1));
        s->attr = s->attr_default;
    }
}

} // namespace

CharDevice *vc_chardev_open(OptionSet *opts)
{
    // A full queue ends the program, so callers don't have to check for a failed open.
    if (pending_count == MAX_PENDING_TEXT_CONSOLES) {
        fprintf(stderr, "Too many text consoles\n");
        exit(1);
    }
    CharDevice *chr = chardev_new();
    // The device is returned before it has a console; its write handler is set only in
    // vc_pending_complete.
    pending[pending_count++] = {chr, opts};
    return chr;
}

// chardev's "vc" back-end and its serial mouse reach the display and the input layer so.
static const ChardevUiHooks ui_chardev_hooks = {vc_chardev_open, input_add_mouse_handler, input_remove_mouse_handler};

// Being a constructor, this runs before main, so the hooks are in place before main can open any
// device.
__attribute__((constructor)) static void ui_chardev_hooks_install() { chardev_ui_hooks = &ui_chardev_hooks; }

int vc_pending_count() { return pending_count; }

void vc_pending_complete(DisplayHub *hub)
{
    for (int i = 0; i < pending_count; i++) {
        CharDevice *chr = pending[i].chr;
        // The console is built first so that the device has its handlers before the opened event
        // and init. The options are deleted last, since building reads them.
        vc_console_build(hub, chr, pending[i].opts);
        chardev_schedule_opened_event(chr);
        if (chr->init)
            chr->init(chr);
        orva_opts_del(pending[i].opts);
        pending[i] = {};
    }
    pending_count = 0;
}

void console_color_init(DisplayHub *hub)
{
    int depth = hub->surface->pf.depth;
    for (int bold = 0; bold < 2; bold++)
        for (int i = 0; i < 8; i++)
            colour_table[bold][i] = colour_for_depth(depth, text_console_palette[bold][i]);
}

int console_write(CharDevice *chr, const uint8_t *buf, int len)
{
    auto *s = static_cast<VirtualConsole *>(chr->opaque);
    // An empty box: the near edges start at the far corner and the far edges at 0, so the first
    // cell drawn sets all four.
    s->upd_x0 = s->cols * 8;
    s->upd_y0 = s->rows * 16;
    s->upd_x1 = s->upd_y1 = 0;
    // The cursor is taken off its old cell before the text can move it, and drawn again where it
    // ends up.
    show_cursor(s, false);
    for (int i = 0; i < len; i++)
        put_char(s, buf[i]);
    show_cursor(s, true);
    // The box is still empty when nothing was drawn, for example while the cursor row is scrolled
    // out of view.
    if (is_active(s) && !on_char_surface(s) && s->upd_x0 < s->upd_x1)
        display_update(s->hub, s->upd_x0, s->upd_y0, s->upd_x1 - s->upd_x0, s->upd_y1 - s->upd_y0);
    return len;
}

void console_chardev_event(CharDevice *chr, int event)
{
    if (event != CHR_EVENT_FOCUS)
        return;
    // The console is found by its device; graphic consoles are passed over.
    for (int i = 0; i < console_count; i++)
        if (consoles[i]->type != GRAPHIC_CONSOLE && consoles[i]->chardev == chr) {
            console_select(unsigned(i));
            return;
        }
}

void text_console_invalidate(void *opaque)
{
    auto *s = static_cast<VirtualConsole *>(opaque);
    PixelSurface *surf = s->hub->surface;
    // Only a console without a fixed size follows the surface, and only a surface of character
    // cells.
    if (surf->pf.bits_per_pixel == 0 && s->type == TEXT_CONSOLE) {
        s->g_width = surf->width;
        s->g_height = surf->height;
        resize_cells(s);
    }
    console_refresh(s);
}

void text_console_update(void *opaque, uint32_t *cells)
{
    auto *s = static_cast<VirtualConsole *>(opaque);
    if (s->text_x0 <= s->text_x1) {
        int written = 0;
        for (int row = s->text_y0; row <= s->text_y1; row++, written++) {
            // The rows shown, so that a view scrolled back shows its scroll-back here too.
            const TextCell *src = ring_row(s, (row + s->y_displayed) % s->total_rows);
            // Rows in the box are written over their full width, whatever its columns are.
            for (int x = 0; x < s->cols; x++) {
                // The output is indexed by row on the screen, not in the ring, and anything past
                // the cell limit is left out.
                size_t index = size_t(row) * size_t(s->cols) + size_t(x);
                if (index >= size_t(TEXT_CONSOLE_MAX_CELLS))
                    break;
                TextAttributes a = src[x].attr;
                // The character is in bits 0-7, the foreground in 8-10 and the background in
                // 11-13. A non-bold 'A' (0x41) in red on black has ANSI colour 1, VGA colour 4,
                // and becomes 0x441.
                cells[index] = uint32_t(src[x].ch) | ansi_to_vga_colour[text_fg(a) & 7] << 8 |
                               ansi_to_vga_colour[text_bg(a) & 7] << 11 |
                               uint32_t(a.flags & TEXT_ATTR_BOLD) << 21;
            }
        }
        display_update(s->hub, s->text_x0, s->text_y0, s->text_x1 - s->text_x0, written);
        s->text_x0 = s->cols;
        s->text_x1 = 0;
        s->text_y0 = s->rows;
        s->text_y1 = 0;
    }
    if (s->cursor_invalidate) {
        display_text_cursor(s->hub, s->x, s->y);
        s->cursor_invalidate = 0;
    }
}

void console_scroll(int n)
{
    VirtualConsole *s = active_console;
    if (!s || s->type == GRAPHIC_CONSOLE)
        return;
    // Positive n moves towards the newest text and stops at the live screen.
    if (n > 0) {
        for (int i = 0; i < n && s->y_displayed != s->y_base; i++)
            s->y_displayed = (s->y_displayed + 1) % s->total_rows;
    } else {
        // The view can go back over the rows scrolled off so far, but not into the part of the
        // ring that the live screen uses. With 100 ring rows, 25 shown, y_base 10 and a full
        // scroll-back, the limit is 10 - 75 = -65, so ring row 35.
        int limit = s->y_base - std::min(s->backscroll_rows, s->total_rows - s->rows);
        if (limit < 0)
            limit += s->total_rows;
        // Adding total_rows before subtracting 1 keeps the remainder from going negative at ring
        // row 0.
        for (int i = 0; i < -n && s->y_displayed != limit; i++)
            s->y_displayed = (s->y_displayed + s->total_rows - 1) % s->total_rows;
    }
    console_refresh(s);
}

void console_put_keysym(int code)
{
    VirtualConsole *s = active_console;
    if (!s || s->type == GRAPHIC_CONSOLE)
        return;
    uint8_t bytes[8];
    int len = 0;
    switch (code) {
    // The scrolling keys act on the view alone and send nothing to the device.
    case CONSOLE_KEY_CTRL_UP: console_scroll(-1); return;
    case CONSOLE_KEY_CTRL_DOWN: console_scroll(1); return;
    case CONSOLE_KEY_CTRL_PAGEUP: console_scroll(-10); return;
    case CONSOLE_KEY_CTRL_PAGEDOWN: console_scroll(10); return;
    default: break;
    }
    // These codes carry a number that is sent in decimal: 0xe10f is 15 and becomes ESC [ 1 5 ~.
    if (code >= 0xe100 && code <= 0xe11f) {
        int n = code - 0xe100;
        bytes[len++] = 27;
        bytes[len++] = '[';
        if (n >= 10)
            bytes[len++] = uint8_t('0' + n / 10);
        bytes[len++] = uint8_t('0' + n % 10);
        bytes[len++] = '~';
    } else if (code >= 0xe120 && code <= 0xe17f) {
        // Here the low byte is itself the final letter: 0xe141 becomes ESC [ A.
        bytes[len++] = 27;
        bytes[len++] = '[';
        bytes[len++] = uint8_t(code & 0xff);
    } else {
        bytes[len++] = uint8_t(code & 0xff);
    }
    if (!s->chardev || !s->chardev->chr_read)
        return;
    KeyFifo &f = s->keys;
    // Bytes that don't fit into the FIFO are dropped.
    for (int i = 0; i < len && f.count < f.size; i++) {
        f.buf[f.wptr] = bytes[i];
        f.wptr = (f.wptr + 1) % f.size;
        f.count++;
    }
    // Delivery is tried at once; whatever the device can't take yet is left to the timer.
    console_send_pending_keys(s);
}
