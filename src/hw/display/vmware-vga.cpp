// The VMware SVGA II adapter: registers, the command FIFO, the copy of changed rectangles into
// the display surface, the hardware cursor hooks, the screen dump and the saved state.
// Every FIFO offset, command argument and rectangle comes from the guest and is bounded here.
#include "hw/display/vmware-vga.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/cutils.h"
#include "core/module.h"
#include "core/registry.h"
#include "core/run-state.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/loader.h"
#include "hw/pc/state-fields.h"
#include "hw/pci/pci.h"
#include "state/savevm.h"
#include "ui/console.h"
#include "ui/display.h"

// The guest picks a register through one port and reads or writes it through the next, while
// drawing commands arrive through a ring in shared memory, the FIFO. vmsvga_fifo_run drains that
// ring on a write to SVGA_REG_SYNC and during a refresh of the enabled adapter; fills and copies
// change video memory at once, and the rectangles they touch wait in a small queue. vmsvga_refresh
// adopts the requested mode, drains the FIFO, then copies either the whole frame or the queued
// rectangles to the surface. new_width and new_height hold what the guest asked for, width and
// height what is in force, with -1 for none. While enable is 0, refresh and dump go to the
// embedded VGA core.
struct PCIVmsvgaState {
    PCIDevice card;
    SVGAState chip;
};
// pci_vmsvga casts a PCIDevice pointer straight to the enclosing structure, which works only while
// card is the first member.
ODEV_CHECK_EMBEDDED(PCIVmsvgaState, card);

// Indexed by the guest identifier minus 0x5001, so 0x5008 gives entry 7, "Linux". Gaps in the
// range need a filler entry to keep the later names in place.
static const char *const guest_names[] = {
    "Dos",           "Windows 3.1",   "Windows 95",    "Windows 98",    "Windows ME",    "Windows NT",
    "Windows 2000",  "Linux",         "OS/2",          "an unknown OS", "BSD",           "Whistler",
    "an unknown OS", "an unknown OS", "an unknown OS", "an unknown OS", "an unknown OS", "an unknown OS",
    "an unknown OS", "an unknown OS", "Windows 2003",  "an unknown OS",
};
// Ties the table's length to the range check in the SVGA_REG_GUEST_ID write, which indexes it
// without a further bound: 0x5001 to 0x5016 is 22 entries.
static_assert(sizeof guest_names / sizeof guest_names[0] == 0x5016 - 0x5001 + 1);

// Rounds the depth up to whole bytes: 15 gives 22 & ~7 = 16, while 8, 16 and 32 stay as they are.
static int bits_per_pixel(const SVGAState *s) { return (s->depth + 7) & ~7; }

// The frame of a mode in bytes, or -1 when it does not fit in video memory.
static int64_t mode_bytes(const SVGAState *s, int32_t width, int32_t height)
{
    // Sides come from guest registers as signed values, and -1 also stands for no mode, so
    // negatives are refused before the unsigned casts turn them into huge sizes.
    if (width < 0 || height < 0)
        return -1;
    // Unsigned: two 31-bit sides times four bytes a pixel pass a signed 64-bit product.
    uint64_t bytes = uint64_t(width) * uint64_t(height) * uint64_t((s->depth + 7) / 8);
    // With 8 MB of video memory at depth 32, 1024 by 768 needs 3145728 bytes and fits; 2048 by
    // 2048 needs 16777216 and gives -1. A zero side gives 0, which vmsvga_refresh also declines to
    // show.
    return bytes <= uint64_t(s->vga.vram_size) ? int64_t(bytes) : -1;
}

static uint32_t *fifo_words(SVGAState *s) { return reinterpret_cast<uint32_t *>(s->fifo); }

// MIN, MAX, NEXT_CMD and STOP as CONFIG_DONE accepts them.
static bool fifo_pointers_valid(SVGAState *s, bool check_offsets)
{
    // The pointers live in guest memory and can change at any time, so a check made at CONFIG_DONE
    // does not cover a later run; vmsvga_fifo_run checks again, this time with check_offsets.
    const uint32_t *f = fifo_words(s);
    uint32_t min = f[SVGA_FIFO_MIN], max = f[SVGA_FIFO_MAX], next = f[SVGA_FIFO_NEXT_CMD], stop = f[SVGA_FIFO_STOP];
    // One OR tests the four offsets for word alignment together. FifoReader steps by 4 and the
    // word counts divide by 4, so a stray low bit would keep stop from ever meeting next.
    if ((min | max | next | stop) & 3)
        return false;
    // The ring must lie above the first 16 bytes, end within the FIFO and span at least 10240
    // bytes, which also keeps the span in FifoReader::skip from being zero. The sum is 64-bit
    // because a min of 0xfffffffc would wrap to 10236 in 32 bits and pass.
    if (min < 16 || max > s->fifo_size || uint64_t(max) < uint64_t(min) + 10240)
        return false;
    return !check_offsets || (next >= min && next < max && stop >= min && stop < max);
}

// Rectangles are stored as given, so those from update commands may lie outside the frame;
// vmsvga_update_rect clips them when the queue is emptied.
static void redraw_queue(SVGAState *s, int32_t x, int32_t y, int32_t w, int32_t h)
{
    // A full redraw is already due and will cover this rectangle.
    if (s->invalidated)
        return;
    if (s->redraw_count == SVGA_REDRAW_QUEUE) {
        // A full queue would overrun: redraw everything instead.
        s->invalidated = 1;
        return;
    }
    // Masking instead of a modulo relies on SVGA_REDRAW_QUEUE being a power of two.
    s->redraw[(s->redraw_first + s->redraw_count) & (SVGA_REDRAW_QUEUE - 1)] = {x, y, w, h};
    s->redraw_count++;
}

// Copies rows of the frame from video memory into the surface at the same place, within both.
static void frame_copy_to_surface(SVGAState *s, int x, int y, int w, int h)
{
    // There may be no display or surface, and a surface of another pixel size cannot take a raw
    // byte copy; in those cases nothing is copied.
    PixelSurface *surface = s->vga.display ? s->vga.display->surface : nullptr;
    if (!surface || !surface->data || surface->pf.bytes_per_pixel != s->bytes_pp)
        return;
    // The surface may be smaller than the mode, so the copy is cropped to it. An x past the
    // surface's right edge makes cw negative, which the next test catches.
    int cw = x + w <= surface->width ? w : surface->width - x;
    int ch = y + h <= surface->height ? h : surface->height - y;
    if (cw <= 0 || ch <= 0)
        return;
    // The guest's frame is packed, with a row taking exactly width pixels, while the surface has
    // its own linesize; the two offsets must be worked out separately.
    size_t stride = size_t(s->bytes_pp) * s->width;
    for (int row = 0; row < ch; row++) {
        const uint8_t *src = s->vga.vram + stride * (y + row) + size_t(s->bytes_pp) * x;
        uint8_t *dst = surface->data + size_t(surface->linesize) * (y + row) + size_t(s->bytes_pp) * x;
        memcpy(dst, src, size_t(cw) * s->bytes_pp);
    }
}

// Clips a queued rectangle to the mode in force, then copies it and reports it to the display. The
// mode can have changed since the rectangle was queued, so clipping happens here and not at
// queueing time.
static void vmsvga_update_rect(SVGAState *s, SVGARect r)
{
    // Widened to 64 bits because x + w of two guest 32-bit values can overflow an int32_t.
    int64_t x = r.x, y = r.y, w = r.w, h = r.h;
    // Moving the left edge to 0 must shorten the width by the same amount: x = -8, w = 20 becomes
    // x = 0, w = 12.
    if (x < 0)
        w += x, x = 0;
    if (y < 0)
        h += y, y = 0;
    if (x + w > s->width) {
        fprintf(stderr, "%s: update width too large x: %d, w: %d\n", "vmsvga_update_rect", int(x), int(w));
        // At width 640, x = 600 and w = 100 leave w = 40. An x of 700 is pulled back to 640,
        // leaving w = 0, so the rectangle is dropped below.
        x = x < s->width ? x : s->width;
        w = s->width - x;
    }
    if (y + h > s->height) {
        fprintf(stderr, "%s: update height too large y: %d, h: %d\n", "vmsvga_update_rect", int(y), int(h));
        y = y < s->height ? y : s->height;
        h = s->height - y;
    }
    if (w <= 0 || h <= 0)
        return;
    frame_copy_to_surface(s, int(x), int(y), int(w), int(h));
    display_update(s->vga.display, int(x), int(y), int(w), int(h));
}

// Clips [*pos, *pos + *len) to [0, limit); false when nothing is left.
static bool clip_span(int64_t *pos, int64_t *len, int64_t limit)
{
    // The overhang is taken off the length before the start moves to 0. For pos = -4, len = 10 and
    // limit = 5 the length becomes 6, then 5.
    if (*pos < 0)
        *len += *pos, *pos = 0;
    // A start beyond the limit makes the length negative here, and the return value reports that
    // as nothing left.
    if (*pos + *len > limit)
        *len = limit - *pos;
    return *len > 0;
}

// Fills directly in video memory, then queues the clipped rectangle so that the next refresh
// copies it to the surface.
static void vmsvga_fill_rect(SVGAState *s, uint32_t colour, int32_t rx, int32_t ry, int32_t rw, int32_t rh)
{
    int64_t x = rx, y = ry, w = rw, h = rh;
    // Until a refresh adopts a mode the width is -1 and there is no frame to draw in. This test
    // must come before stride is computed from the width.
    if (s->width <= 0 || !clip_span(&x, &w, s->width) || !clip_span(&y, &h, s->height))
        return;
    size_t stride = size_t(s->bytes_pp) * s->width;
    uint8_t *first = s->vga.vram + stride * y + size_t(s->bytes_pp) * x;
    // Only the first row is built pixel by pixel; the loop below copies it downwards. clip_span
    // has ensured at least one pixel and one row.
    for (int64_t i = 0; i < w; i++)
        memcpy(first + i * s->bytes_pp, &colour, size_t(s->bytes_pp));
    for (int64_t row = 1; row < h; row++)
        memcpy(first + stride * row, first, size_t(w) * s->bytes_pp);
    redraw_queue(s, int32_t(x), int32_t(y), int32_t(w), int32_t(h));
}

// The source and destination are clipped together, so that both stay within the frame.
static bool clip_copy_span(int64_t *src, int64_t *dst, int64_t *len, int64_t limit)
{
    // Shifting both starts by the same amount keeps the distance between them. With src = -3, dst
    // = 5 and len = 10 the result is src = 0, dst = 8, len = 7.
    int64_t lo = *src < *dst ? *src : *dst;
    if (lo < 0)
        *src -= lo, *dst -= lo, *len += lo;
    // The one further along reaches the limit first, so bounding it bounds both. Continuing with
    // dst = 8, len = 7 and a limit of 12, the length becomes 4.
    int64_t hi = *src > *dst ? *src : *dst;
    if (hi + *len > limit)
        *len = limit - hi;
    return *len > 0;
}

// The six words are source x and y, destination x and y, width and height, taken as signed so that
// starts left of or above the frame can be clipped.
static void vmsvga_copy_rect(SVGAState *s, const uint32_t *a)
{
    int64_t sx = int32_t(a[0]), sy = int32_t(a[1]), dx = int32_t(a[2]), dy = int32_t(a[3]);
    int64_t w = int32_t(a[4]), h = int32_t(a[5]);
    if (s->width <= 0 || !clip_copy_span(&sx, &dx, &w, s->width) || !clip_copy_span(&sy, &dy, &h, s->height))
        return;
    size_t stride = size_t(s->bytes_pp) * s->width, bytes = size_t(w) * s->bytes_pp;
    uint8_t *vram = s->vga.vram;
    // memmove, since source and destination overlap within a row when the copy is a sideways
    // shift.
    auto row = [&](int64_t r) {
        memmove(vram + stride * (dy + r) + s->bytes_pp * dx, vram + stride * (sy + r) + s->bytes_pp * sx, bytes);
    };
    // When the block moves down, rows are copied from the bottom up; top-down order would
    // overwrite source rows before they were read. Moving 3 rows from row 0 to row 1 writes rows
    // 3, 2, 1.
    if (dy > sy)
        for (int64_t r = h - 1; r >= 0; r--)
            row(r);
    else
        for (int64_t r = 0; r < h; r++)
            row(r);
    // Only the destination has changed, so only it needs redrawing.
    redraw_queue(s, int32_t(dx), int32_t(dy), int32_t(w), int32_t(h));
}

// A run reads at most the words that were queued when it began, from local copies of the pointers.
struct FifoReader {
    SVGAState *s;
    // Byte offsets from the start of the FIFO, unlike left, which counts words.
    uint32_t min, max, stop;
    uint64_t left;  // words

    // Takes one word and wraps at the ring's end. The caller must know that left is at least 1,
    // since the unsigned count would wrap below zero.
    uint32_t read()
    {
        uint32_t v;
        memcpy(&v, s->fifo + stop, 4);
        stop += 4;
        if (stop >= max)
            stop = min;
        left--;
        return v;
    }
    // Moves past words without reading them, under the same condition that they do not exceed
    // left.
    void skip(uint64_t words)
    {
        uint64_t span = (max - min) / 4;
        // Works in word positions from min, reducing words first so the sum stays below two spans.
        // With min 16 and max 10256 the span is 2560; from stop 10252, position 2559, skipping 3
        // gives 2562 % 2560 = 2, so stop becomes 24.
        uint64_t pos = (stop - min) / 4 + words % span;
        stop = min + uint32_t((pos % span) * 4);
        left -= words;
    }
};

static void unknown_command(uint32_t cmd)
{
    printf("%s: Unknown command 0x%02x in SVGA command FIFO\n", "vmsvga_fifo_run", cmd);
}

// Reads and acts on one command; false when it claims more words than the guest queued.
static bool fifo_command(SVGAState *s, FifoReader &f)
{
    // The caller's loop guarantees one queued word. Reading it before anything else means each
    // command uses up at least one word, so that loop ends.
    uint32_t cmd = f.read();
    uint32_t a[16];
    // Loads arguments only when they are all queued, so a short command leaves the array partly
    // unset but is never acted on. The largest request here is 7, within the 16 slots.
    auto args = [&](uint64_t n) {
        if (n > f.left)
            return false;
        for (uint64_t i = 0; i < n; i++)
            a[i] = f.read();
        return true;
    };
    auto skip = [&](uint64_t n) {
        if (n > f.left)
            return false;
        f.skip(n);
        return true;
    };
    switch (cmd) {
    // These commands carry no words that are consumed here and are passed over without a message.
    case 0:
    case 26:
    case 27:
    case 29:
    case 30: return true;
    case SVGA_CMD_UPDATE:
    case SVGA_CMD_UPDATE_VERBOSE:
        if (!args(4))
            return false;
        // The guest has already drawn into video memory, so an update only has to be queued for
        // the next refresh.
        redraw_queue(s, int32_t(a[0]), int32_t(a[1]), int32_t(a[2]), int32_t(a[3]));
        return true;
    case SVGA_CMD_RECT_FILL:
        if (!args(5))
            return false;
        vmsvga_fill_rect(s, a[0], int32_t(a[1]), int32_t(a[2]), int32_t(a[3]), int32_t(a[4]));
        return true;
    case SVGA_CMD_RECT_COPY:
        if (!args(6))
            return false;
        vmsvga_copy_rect(s, a);
        return true;
    case SVGA_CMD_DEFINE_CURSOR: {
        if (!args(7))
            return false;
        uint64_t width = a[3], height = a[4], bpp = a[6];
        // Rows times words per row, refused before the product could pass 64 bits.
        uint64_t mask_row = (width + 31) / 32, image_row = (width * bpp + 31) / 32;
        // Dividing left by height avoids the overflowing product and also bounds the reads below
        // by what is queued. A height of 0 skips the division and yields empty vectors.
        if (height && (mask_row + image_row) > f.left / height)
            return false;
        uint64_t mask_words = height * mask_row, image_words = height * image_row;
        if (mask_words > SVGA_CURSOR_MASK_WORDS || image_words > SVGA_CURSOR_IMAGE_WORDS ||
            width * height > SVGA_CURSOR_PIXELS) {
            // An oversized cursor is not defined, but its words are still consumed; otherwise its
            // bitmap would be read as commands.
            f.skip(mask_words + image_words);
            unknown_command(cmd);
            return true;
        }
        std::vector<uint32_t> mask(mask_words), image(image_words);
        // The mask words are complemented before they reach the display's hook. Mask comes before
        // image in the stream, so the two loops cannot be swapped.
        for (auto &w : mask)
            w = ~f.read();
        for (auto &w : image)
            w = f.read();
        DisplayHub *hub = s->vga.display;
        // Tested only after the data has been read, so the FIFO position is the same with or
        // without a cursor hook.
        if (hub && hub->cursor_define)
            hub->cursor_define(int(width), int(height), int(bpp), int32_t(a[1]), int32_t(a[2]),
                               reinterpret_cast<uint8_t *>(image.data()), reinterpret_cast<uint8_t *>(mask.data()));
        return true;
    }
    // Nothing is drawn for this command, but its 6 words are skipped so that the next read lands
    // on a command.
    case SVGA_CMD_RECT_ROP_FILL: unknown_command(cmd); return skip(6);
    case SVGA_CMD_RECT_ROP_COPY: unknown_command(cmd); return skip(7);
    case SVGA_CMD_DEFINE_ALPHA_CURSOR:
        unknown_command(cmd);
        // The order matters: 3 words are passed over, then the two that give the data length are
        // read.
        if (!skip(3) || !args(2))
            return false;
        // Multiplied in 64 bits so that a huge product cannot wrap to a small one and slip past
        // the check against left.
        return skip(uint64_t(a[0]) * a[1]);
    case SVGA_CMD_DRAW_GLYPH_CLIPPED:
        unknown_command(cmd);
        if (!skip(2) || !args(1))
            return false;
        // The length word counts bytes: 64 gives 64 / 4 + 7 = 23 further words.
        return skip(uint64_t(a[0]) / 4 + 7);
    case SVGA_CMD_SURFACE_ALPHA_BLEND: unknown_command(cmd); return skip(12);
    // With the length of an unknown command not known, only its first word is consumed and the
    // next word is taken as a command.
    default: unknown_command(cmd); return true;
    }
}

// Drains what is queued if the FIFO is configured, the adapter enabled and the pointers pass the
// full check; otherwise the queued commands stay where they are.
void vmsvga_fifo_run(SVGAState *s)
{
    uint32_t *words = fifo_words(s);
    if (s->config && s->enable && fifo_pointers_valid(s, true)) {
        FifoReader f{s, words[SVGA_FIFO_MIN], words[SVGA_FIFO_MAX], words[SVGA_FIFO_STOP], 0};
        uint32_t next = words[SVGA_FIFO_NEXT_CMD];
        // Queued bytes run from stop to next, or around the end when next is lower. With min 16,
        // max 10256, stop 10248 and next 24 that is 8 + 8 = 16 bytes, or 4 words. Equal pointers
        // mean an empty ring.
        f.left = (next >= f.stop ? next - f.stop : (f.max - f.stop) + (next - f.min)) / 4;
        while (f.left) {
            if (!fifo_command(s, f)) {
                // A command longer than what is queued: drop what is left.
                f.stop = next;
                break;
            }
        }
        // Written back once, after the last command, so the guest sees the space as free only when
        // the run is over.
        words[SVGA_FIFO_STOP] = f.stop;
    }
    // Cleared even when the FIFO was not run, so a guest polling SVGA_REG_BUSY does not wait for
    // ever.
    s->syncing = 0;
}

// ---- registers ----

uint32_t vmsvga_index_port_read(void *opaque, uint32_t) { return uint32_t(static_cast<SVGAState *>(opaque)->index); }

// Any value is stored; the range is judged when the value port is used.
void vmsvga_index_port_write(void *opaque, uint32_t, uint32_t value)
{
    static_cast<SVGAState *>(opaque)->index = int32_t(value);
}

static bool hub_has_mouse_set(const SVGAState *s) { return s->vga.display && s->vga.display->mouse_set; }

uint32_t vmsvga_value_read(void *opaque, uint32_t)
{
    auto *s = static_cast<SVGAState *>(opaque);
    // As unsigned, a negative index becomes a large number and ends in the default case.
    uint32_t index = uint32_t(s->index);
    switch (index) {
    case SVGA_REG_ID: return s->svgaid;
    case SVGA_REG_ENABLE: return uint32_t(s->enable);
    case SVGA_REG_WIDTH: return uint32_t(s->width);
    case SVGA_REG_HEIGHT: return uint32_t(s->height);
    case SVGA_REG_MAX_WIDTH: return SVGA_MAX_WIDTH;
    case SVGA_REG_MAX_HEIGHT: return SVGA_MAX_HEIGHT;
    case SVGA_REG_DEPTH: return uint32_t(s->depth);
    case SVGA_REG_BITS_PER_PIXEL:
    case SVGA_REG_HOST_BITS_PER_PIXEL: return uint32_t(bits_per_pixel(s));
    case SVGA_REG_PSEUDOCOLOR: return 0;
    case SVGA_REG_RED_MASK: return s->red_mask;
    case SVGA_REG_GREEN_MASK: return s->green_mask;
    case SVGA_REG_BLUE_MASK: return s->blue_mask;
    // Uses new_width, so the guest can read the pitch of the mode it has just asked for before a
    // refresh adopts it. At depth 15 and width 640 that is 2 * 640 = 1280.
    case SVGA_REG_BYTES_PER_LINE: return uint32_t(((s->depth + 7) >> 3) * s->new_width);
    case SVGA_REG_FB_START: return s->fb_start;
    case SVGA_REG_FB_OFFSET: return 0;
    case SVGA_REG_VRAM_SIZE: return s->vga.vram_size;
    case SVGA_REG_FB_SIZE: return uint32_t(s->fb_size);
    // Cursor support is offered only when the display can place a host pointer, so the answer
    // depends on the attached display.
    case SVGA_REG_CAPABILITIES:
        return SVGA_CAP_RECT_FILL | SVGA_CAP_RECT_COPY |
               (hub_has_mouse_set(s) ? SVGA_CAP_CURSOR | SVGA_CAP_CURSOR_BYPASS | SVGA_CAP_CURSOR_BYPASS_2 : 0);
    case SVGA_REG_MEM_START: return s->mem_start;
    case SVGA_REG_MEM_SIZE: return s->fifo_size;
    case SVGA_REG_CONFIG_DONE: return uint32_t(s->config);
    case SVGA_REG_SYNC:
    case SVGA_REG_BUSY: return uint32_t(s->syncing);
    case SVGA_REG_GUEST_ID: return s->guest;
    case SVGA_REG_CURSOR_ID: return uint32_t(s->cursor_id);
    case SVGA_REG_CURSOR_X: return uint32_t(s->cursor_x);
    case SVGA_REG_CURSOR_Y: return uint32_t(s->cursor_y);
    case SVGA_REG_CURSOR_ON: return uint32_t(s->cursor_on);
    case SVGA_REG_SCRATCH_SIZE: return uint32_t(s->scratch_size);
    case SVGA_REG_MEM_REGS:
    case SVGA_REG_NUM_DISPLAYS:
    case SVGA_REG_PITCHLOCK: return 0;
    default:
        if (index >= SVGA_PALETTE_BASE && index < SVGA_SCRATCH_BASE)
            return 0;
        // The lower bound is tested first, so the subtraction cannot wrap and one comparison then
        // bounds the array access.
        if (index >= SVGA_SCRATCH_BASE && index - SVGA_SCRATCH_BASE < uint32_t(s->scratch_size))
            return s->scratch[index - SVGA_SCRATCH_BASE];
        printf("%s: Bad register %02x\n", "vmsvga_value_read", index);
        return 0;
    }
}

static void bad_register(uint32_t index) { printf("%s: Bad register %02x\n", "vmsvga_value_write", index); }

void vmsvga_value_write(void *opaque, uint32_t, uint32_t value)
{
    auto *s = static_cast<SVGAState *>(opaque);
    uint32_t index = uint32_t(s->index);
    switch (index) {
    case SVGA_REG_ID:
        // Other values are ignored, so a guest finds out whether its proposed version was accepted
        // by reading the register back.
        if (value >= 0x90000000 && value <= 0x90000002)
            s->svgaid = value;
        break;
    case SVGA_REG_ENABLE:
        s->enable = int32_t(value);
        // Disabling also drops the FIFO configuration, so the guest must write CONFIG_DONE again;
        // enabling leaves it alone.
        s->config &= value != 0;
        // With no mode in force, the next enabled refresh sees a difference from the requested
        // size and sets the display up again, even for the same size as before.
        s->width = s->height = -1;
        s->invalidated = 1;
        s->vga.hw_invalidate(&s->vga);
        if (s->enable) {
            // A mode larger than video memory gets no frame.
            int64_t bytes = mode_bytes(s, s->new_width, s->new_height);
            s->fb_size = bytes < 0 ? 0 : int32_t(bytes);
        }
        break;
    case SVGA_REG_WIDTH:
        // Only recorded here. Width and height arrive in separate writes, and vmsvga_refresh
        // adopts the pair, so drawing goes on with the old size until then.
        s->new_width = int32_t(value);
        s->invalidated = 1;
        break;
    case SVGA_REG_HEIGHT:
        s->new_height = int32_t(value);
        s->invalidated = 1;
        break;
    case SVGA_REG_DEPTH:
    case SVGA_REG_BITS_PER_PIXEL:
        // The depth is fixed by the console's surface. Writing the same value does nothing;
        // another one stops FIFO processing until it is configured again.
        if (int32_t(value) != s->depth) {
            printf("%s: Bad colour depth: %i bits\n", "vmsvga_value_write", int(value));
            s->config = 0;
        }
        break;
    case SVGA_REG_CONFIG_DONE:
        if (!value)
            s->config = 0;
        else if (fifo_pointers_valid(s, false))
            s->config = 1;
        break;
    case SVGA_REG_SYNC:
        // The run is synchronous and clears the flag before this write returns.
        s->syncing = 1;
        vmsvga_fifo_run(s);
        break;
    case SVGA_REG_GUEST_ID:
        s->guest = value;
        if (value >= 0x5001 && value <= 0x5016)
            printf("%s: guest runs %s.\n", "vmsvga_value_write", guest_names[value - 0x5001]);
        break;
    case SVGA_REG_CURSOR_ID: s->cursor_id = int32_t(value); break;
    case SVGA_REG_CURSOR_X: s->cursor_x = int32_t(value); break;
    case SVGA_REG_CURSOR_Y: s->cursor_y = int32_t(value); break;
    case SVGA_REG_CURSOR_ON:
        // 0 hides and 1 shows; a larger value keeps the present state, so 2 leaves a hidden cursor
        // hidden.
        s->cursor_on = (s->cursor_on || value == 1) && value != 0;
        // Position writes only store coordinates; this write is what passes them to the display,
        // so the guest sets X and Y first.
        if (value <= 1 && hub_has_mouse_set(s))
            s->vga.display->mouse_set(s->cursor_x, s->cursor_y, s->cursor_on);
        break;
    case SVGA_REG_MEM_REGS:
    case SVGA_REG_NUM_DISPLAYS:
    case SVGA_REG_PITCHLOCK: break;
    default:
        if (index >= SVGA_PALETTE_BASE && index < SVGA_SCRATCH_BASE)
            break;
        if (index >= SVGA_SCRATCH_BASE && index - SVGA_SCRATCH_BASE < uint32_t(s->scratch_size)) {
            s->scratch[index - SVGA_SCRATCH_BASE] = value;
            break;
        }
        bad_register(index);
        break;
    }
}

uint32_t vmsvga_bios_read(void *, uint32_t)
{
    printf("%s: what are we supposed to return?\n", "vmsvga_bios_read");
    return 0xcafe;
}

void vmsvga_bios_write(void *, uint32_t, uint32_t value)
{
    printf("%s: what are we supposed to do with (%08x)?\n", "vmsvga_bios_write", value);
}

// ---- the console ----

void vmsvga_refresh(void *opaque)
{
    auto *s = static_cast<SVGAState *>(opaque);
    if (!s->enable) {
        s->vga.hw_update(&s->vga);
        return;
    }
    // The mode change comes before the FIFO run so that queued fills and copies are clipped and
    // laid out with the new width.
    if (s->new_width != s->width || s->new_height != s->height) {
        // Only a mode that fits in video memory is shown; until then nothing is copied.
        if (mode_bytes(s, s->new_width, s->new_height) > 0) {
            s->width = s->new_width;
            s->height = s->new_height;
            if (s->vga.display)
                console_resize(s->vga.display, s->width, s->height);
            s->invalidated = 1;
        }
    }
    vmsvga_fifo_run(s);
    bool shown = s->width > 0 && s->height > 0 && s->vga.display;
    // The full copy replaces the queued rectangles, so they are discarded. Without a mode or
    // display the flag stays set, and the first refresh that can show the frame copies it whole.
    if (s->invalidated) {
        s->redraw_count = 0;
        if (!shown)
            return;
        s->invalidated = 0;
        frame_copy_to_surface(s, 0, 0, s->width, s->height);
        display_update(s->vga.display, 0, 0, s->width, s->height);
        return;
    }
    // The queue is emptied even when nothing can be shown.
    for (; s->redraw_count; s->redraw_count--) {
        SVGARect r = s->redraw[s->redraw_first];
        s->redraw_first = (s->redraw_first + 1) & (SVGA_REDRAW_QUEUE - 1);
        if (shown)
            vmsvga_update_rect(s, r);
    }
}

void vmsvga_invalidate(void *opaque)
{
    auto *s = static_cast<SVGAState *>(opaque);
    if (!s->enable)
        s->vga.hw_invalidate(&s->vga);
    else
        s->invalidated = 1;
}

void vmsvga_screen_dump(void *opaque, const char *filename)
{
    auto *s = static_cast<SVGAState *>(opaque);
    if (!s->enable) {
        s->vga.hw_screen_dump(&s->vga, filename);
        return;
    }
    // The dump reads the frame in video memory directly as 32-bit pixels, so other depths, or no
    // mode in force, produce no file.
    if (s->depth != 32 || s->width <= 0 || s->height <= 0)
        return;
    PixelSurface *frame = surface_create_from_data(s->width, s->height, 32, s->width * 4, s->vga.vram);
    ppm_write_surface(filename, frame);
    mem_free(frame);
}

void vmsvga_text_update(void *opaque, uint32_t *cells)
{
    auto *s = static_cast<SVGAState *>(opaque);
    if (s->vga.hw_text_update)
        s->vga.hw_text_update(&s->vga, cells);
}

// ---- state, reset and creation ----

void vmsvga_reset(void *opaque)
{
    auto *s = static_cast<SVGAState *>(opaque);
    s->index = 0;
    s->enable = 0;
    s->config = 0;
    s->width = s->height = -1;
    s->svgaid = 0x90000002;
    s->cursor_on = 0;
    s->redraw_first = s->redraw_count = 0;
    s->syncing = 0;
    // The masks follow from the depth, so depth must be set before the first reset. At 16 they
    // cover 5, 6 and 5 bits.
    switch (s->depth) {
    case 8: s->red_mask = 0x07, s->green_mask = 0x38, s->blue_mask = 0xc0; break;
    case 15: s->red_mask = 0x1f, s->green_mask = 0x3e0, s->blue_mask = 0x7c00; break;
    case 16: s->red_mask = 0x1f, s->green_mask = 0x7e0, s->blue_mask = 0xf800; break;
    default: s->red_mask = 0xff0000, s->green_mask = 0xff00, s->blue_mask = 0xff; break;
    }
}

// Allocates the FIFO and keeps both its RAM offset, which the BAR mapping needs, and its host
// address, which the command reader uses.
void vmsvga_state_init(SVGAState *s)
{
    s->scratch_size = SVGA_SCRATCH_SIZE;
    s->fifo_size = SVGA_FIFO_SIZE;
    s->fifo_ram_offset = ram_block_alloc(SVGA_FIFO_SIZE);
    s->fifo = ram_offset_to_host(s->fifo_ram_offset);
    vga_state_init(&s->vga, VGA_VRAM_SIZE);
}

void vmsvga_console_create(SVGAState *s)
{
    s->vga.display = graphic_console_init(vmsvga_refresh, vmsvga_invalidate, vmsvga_screen_dump, vmsvga_text_update, s);
    PixelSurface *surface = s->vga.display ? s->vga.display->surface : nullptr;
    // Without a surface the adapter behaves as a 32-bit one. Depth and bytes_pp must be set before
    // the reset below, which picks the colour masks from the depth.
    s->depth = surface ? surface->pf.bits_per_pixel : 32;
    s->bytes_pp = surface ? surface->pf.bytes_per_pixel : 4;
    vmsvga_reset(s);
}

// Accepts the same ranges that the value port handles: the plain registers, the palette and the
// scratch area.
static bool index_in_table(const SVGAState *s)
{
    uint32_t index = uint32_t(s->index);
    return index <= SVGA_REG_PITCHLOCK || (index >= SVGA_PALETTE_BASE && index < SVGA_SCRATCH_BASE) ||
           (index >= SVGA_SCRATCH_BASE && index - SVGA_SCRATCH_BASE < uint32_t(s->scratch_size));
}

static int vmsvga_post_load(void *opaque, int)
{
    auto *s = static_cast<SVGAState *>(opaque);
    // A saved stream is untrusted input, so an index or frame size that does not suit this adapter
    // fails the load.
    if (!index_in_table(s) || s->fb_size < 0 || uint32_t(s->fb_size) > s->vga.vram_size)
        return -EINVAL;
    if (s->enable && mode_bytes(s, s->new_width, s->new_height) < 0)
        return -EINVAL;
    // The FIFO's pointers are guest memory: a configuration they no longer support is dropped.
    if (s->config && !fifo_pointers_valid(s, false))
        s->config = 0;
    // The size in force and the redraw queue are not saved. Clearing them and setting invalidated
    // makes the next enabled refresh adopt new_width and new_height and copy the full frame.
    s->width = s->height = -1;
    s->redraw_first = s->redraw_count = 0;
    s->invalidated = 1;
    return 0;
}

using namespace pcfield;

// Holds guest-visible registers and the requested mode; values derived from them, such as width
// and height, are rebuilt in vmsvga_post_load.
static const StateField vmsvga_fields[] = {
    scalar("depth", offsetof(SVGAState, depth), 4, &vmstate_info_int32_equal),
    i32("enable", offsetof(SVGAState, enable)),
    i32("config", offsetof(SVGAState, config)),
    i32("cursor.id", offsetof(SVGAState, cursor_id)),
    i32("cursor.x", offsetof(SVGAState, cursor_x)),
    i32("cursor.y", offsetof(SVGAState, cursor_y)),
    i32("cursor.on", offsetof(SVGAState, cursor_on)),
    i32("index", offsetof(SVGAState, index)),
    array("scratch", offsetof(SVGAState, scratch), 4, SVGA_SCRATCH_SIZE, &vmstate_info_uint32),
    i32("new_width", offsetof(SVGAState, new_width)),
    i32("new_height", offsetof(SVGAState, new_height)),
    u32("guest", offsetof(SVGAState, guest)),
    u32("svgaid", offsetof(SVGAState, svgaid)),
    i32("syncing", offsetof(SVGAState, syncing)),
    i32("fb_size", offsetof(SVGAState, fb_size)),
    {},
};

const StateDescription vmstate_vmware_vga_internal = {
    .name = "vmware_vga_internal", .version_id = 0, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .post_load = vmsvga_post_load, .fields = vmsvga_fields};

// The VGA core inside chip is not covered here; pci_vmsvga_init registers it separately with
// vmstate_vga_common.
static const StateField pci_vmsvga_fields[] = {
    {.name = "card", .offset = offsetof(PCIVmsvgaState, card), .size = sizeof(PCIDevice), .flags = FIELD_STRUCT,
     .sub = &vmstate_pci_device},
    {.name = "chip", .offset = offsetof(PCIVmsvgaState, chip), .size = sizeof(SVGAState), .flags = FIELD_STRUCT,
     .sub = &vmstate_vmware_vga_internal},
    {},
};

static const StateDescription vmstate_vmware_vga = {
    .name = "vmware_vga", .version_id = 0, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .fields = pci_vmsvga_fields};

static SVGAState *pci_vmsvga(PCIDevice *dev) { return &reinterpret_cast<PCIVmsvgaState *>(dev)->chip; }

// Called with the guest's chosen address for a BAR; the three regions are the ports, video memory
// and the FIFO.
static void pci_vmsvga_bar_map(PCIDevice *dev, int region, uint64_t addr, uint64_t, int)
{
    SVGAState *s = pci_vmsvga(dev);
    uint32_t base = uint32_t(addr);
    switch (region) {
    case 0:
        // Index, value and BIOS ports sit at consecutive addresses, each taking 4-byte accesses,
        // so the value port is base + 1 and not base + 4.
        register_ioport_read(base, 1, 4, vmsvga_index_port_read, s);
        register_ioport_write(base, 1, 4, vmsvga_index_port_write, s);
        register_ioport_read(base + 1, 1, 4, vmsvga_value_read, s);
        register_ioport_write(base + 1, 1, 4, vmsvga_value_write, s);
        register_ioport_read(base + 2, 1, 4, vmsvga_bios_read, s);
        register_ioport_write(base + 2, 1, 4, vmsvga_bios_write, s);
        break;
    case 1:
        phys_mem_register_range(base, s->vga.vram_size, s->vga.vram_ram_offset, 0);
        // The guest reads this address back through SVGA_REG_FB_START, and the VGA core is told
        // the same range, whose end is exclusive.
        s->fb_start = base;
        s->vga.bar_map_start = base;
        s->vga.bar_map_end = base + s->vga.vram_size;
        vga_vram_map_notify(&s->vga);
        break;
    case 2:
        phys_mem_register_range(base, s->fifo_size, s->fifo_ram_offset, 0);
        s->mem_start = base;
        break;
    }
}

static int pci_vmsvga_init(PCIDevice *dev)
{
    SVGAState *s = pci_vmsvga(dev);
    // First, so that an adapter refused at run time has claimed no ports yet.
    if (vga_bios_add() < 0)
        return -1;
    uint8_t *c = dev->config;
    pci_set_word(c + PCI_VENDOR_ID, 0x15ad);
    pci_set_word(c + PCI_DEVICE_ID, 0x0405);
    pci_set_word(c + PCI_COMMAND, 0x07);
    pci_set_word(c + PCI_CLASS_DEVICE, PCI_CLASS_DISPLAY_VGA);
    c[PCI_CACHE_LINE_SIZE] = 0x08;
    c[PCI_LATENCY_TIMER] = 0x40;
    c[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_NORMAL;
    pci_set_word(c + PCI_SUBSYSTEM_VENDOR_ID, 0x15ad);
    pci_set_word(c + PCI_SUBSYSTEM_ID, 0x0405);
    c[PCI_INTERRUPT_LINE] = 0xff;
    pci_declare_bar(dev, 0, 0x10, PCI_BAR_SPACE_IO, pci_vmsvga_bar_map);
    pci_declare_bar(dev, 1, VGA_VRAM_SIZE, PCI_BAR_MEM_PREFETCH, pci_vmsvga_bar_map);
    pci_declare_bar(dev, 2, SVGA_FIFO_SIZE, PCI_BAR_MEM_PREFETCH, pci_vmsvga_bar_map);
    // The order matters: this allocates the memory and sets up the VGA core, and
    // vmsvga_console_create then takes the depth from the surface and resets the registers.
    vmsvga_state_init(s);
    vga_io_init(&s->vga);
    vmsvga_console_create(s);
    reset_handler_add(vmsvga_reset, s);
    vmstate_register_description(0, &vmstate_vga_common, &s->vga);
    vga_lfb_map(&s->vga);
    return 0;
}

// The name is the key that pci_vmsvga_create passes when it asks for the device, so the two
// strings must match.
static PCIDeviceKind vmsvga_kind = {
    .odev = {.name = "vmware-svga", .size = sizeof(PCIVmsvgaState), .vmsd = &vmstate_vmware_vga},
    .pci_init = pci_vmsvga_init,
    .header_type = PCI_HEADER_TYPE_NORMAL,
};

void pci_vmsvga_create(PCIBusState *bus) { pci_new_device_init(bus, -1, "vmware-svga"); }

static void vmsvga_kind_register() { pci_register_kind(&vmsvga_kind); }

// Runs before main and only queues the registration, which is carried out later with the other
// device modules.
__attribute__((constructor)) static void vmsvga_module() { module_init_add(vmsvga_kind_register, MODULE_INIT_DEVICE); }
