// The Cirrus bit-blt engine: decoding the blit registers, choosing the raster operation, running
// video-to-video operations at once and system-to-video transfers row by row as the guest feeds
// them. An operation runs only when every byte it reads or writes lies in usable video memory.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/display/cirrus-vga.h"
#include "ui/console.h"
#include "ui/display.h"

namespace {

// The bytes an operation touches around each row start: [start + lo, start + hi).
struct RowExtent {
    int64_t lo, hi;
};

bool rect_fits(const CirrusState *s, uint32_t addr, int64_t pitch, int64_t height, RowExtent e)
{
    if (e.hi <= e.lo)
        return true;
    int64_t first = addr & s->addr_mask, last = first + (height - 1) * pitch;
    return std::min(first, last) + e.lo >= 0 && std::max(first, last) + e.hi <= int64_t(s->vram_size_real);
}

bool range_fits(const CirrusState *s, int64_t start, int64_t length)
{
    return start >= 0 && length >= 0 && start + length <= int64_t(s->vram_size_real);
}

// Marks the pages of every destination row dirty; the rows were checked to lie in video memory.
void blt_dirty(CirrusState *s, uint32_t addr, int64_t pitch, int64_t height)
{
    if (s->blt_row_hi <= s->blt_row_lo)
        return;
    int64_t start = addr & s->addr_mask;
    for (int64_t y = 0; y < height; y++, start += pitch) {
        int64_t first = (start + s->blt_row_lo) & ~int64_t(0xfff), end = start + s->blt_row_hi;
        for (int64_t page = first; page < end; page += 0x1000)
            vga_vram_mark_dirty(&s->vga, uint32_t(page));
    }
}

uint32_t blt_colour(const CirrusState *s, uint8_t byte0, int first_gr)
{
    const uint8_t *gr = s->vga.gr;
    uint32_t c = byte0;
    for (int i = 1; i < s->blt_pixel_width; i++)
        c |= uint32_t(gr[first_gr + 2 * (i - 1)]) << (8 * i);
    return c;
}

// Bytes of the colour-expansion bit stream one row of the destination consumes.
int64_t expansion_row_bytes(const CirrusState *s, bool transparent)
{
    int b = s->blt_pixel_width;
    int dst_skip = rop_dst_skip(s, true, transparent, b), src_skip = rop_src_skip(s, transparent, b);
    int64_t pixels = s->blt_width > dst_skip ? (s->blt_width - dst_skip + b - 1) / b : 0;
    return std::max<int64_t>(1, (std::min(src_skip, 8) + pixels + 7) / 8);
}

// What the source of a video-to-video operation spans from its start, or the plain rectangle.
enum class Source { RECTANGLE, PATTERN, BIT_PATTERN, BIT_STREAM };

bool video_to_video_visible(CirrusState *s, int *sx, int *sy, int *dx, int *dy, int *w)
{
    int depth = s->vga.hook_bpp(&s->vga);
    int d = (depth + 7) / 8;
    int64_t src_pitch = std::abs(s->blt_src_pitch), dst_pitch = std::abs(s->blt_dst_pitch);
    if (!d || !src_pitch || !dst_pitch)
        return false;
    int width, height;
    s->vga.hook_resolution(&s->vga, &width, &height);
    int64_t start = 4 * int64_t(s->vga.start_addr);
    int64_t src = int64_t(s->blt_src_addr & s->addr_mask) - start, dst = int64_t(s->blt_dst_addr & s->addr_mask) - start;
    if (src < 0 || dst < 0)
        return false;
    int64_t pw = s->blt_width / d;
    int64_t x0 = (src % src_pitch) / d, y0 = src / src_pitch, x1 = (dst % dst_pitch) / d, y1 = dst / dst_pitch;
    if (s->blt_dst_pitch < 0) {
        x0 -= pw - 1, x1 -= pw - 1;
        y0 -= s->blt_height - 1, y1 -= s->blt_height - 1;
    }
    if (x0 < 0 || y0 < 0 || x1 < 0 || y1 < 0 || x0 + pw > width || x1 + pw > width || y0 + s->blt_height > height ||
        y1 + s->blt_height > height)
        return false;
    *sx = int(x0), *sy = int(y0), *dx = int(x1), *dy = int(y1), *w = int(pw);
    return true;
}

void blt_video_to_video(CirrusState *s, Source source, int64_t source_bytes, bool plain_src_copy)
{
    uint8_t *vram = s->vga.vram;
    RowExtent dst_extent{s->blt_row_lo, s->blt_row_hi};
    if (!rect_fits(s, s->blt_dst_addr, s->blt_dst_pitch, s->blt_height, dst_extent))
        return;
    if (source == Source::RECTANGLE) {
        if (!rect_fits(s, s->blt_src_addr, s->blt_src_pitch, s->blt_height, dst_extent))
            return;
        int sx = 0, sy = 0, dx = 0, dy = 0, w = 0;
        bool visible = plain_src_copy && video_to_video_visible(s, &sx, &sy, &dx, &dy, &w);
        if (visible)
            console_hw_update();
        s->blt_op(s, vram + (s->blt_dst_addr & s->addr_mask), vram + (s->blt_src_addr & s->addr_mask),
                  s->blt_dst_pitch, s->blt_src_pitch, s->blt_width, s->blt_height);
        if (visible)
            display_copy_rect(s->vga.display, sx, sy, dx, dy, w, s->blt_height);
    } else {
        uint32_t src = source == Source::BIT_STREAM ? s->blt_src_addr & s->addr_mask
                                                    : s->blt_src_addr & ~7u & s->addr_mask;
        if (!range_fits(s, src, source_bytes))
            return;
        s->blt_op(s, vram + (s->blt_dst_addr & s->addr_mask), vram + src, s->blt_dst_pitch, s->blt_src_pitch,
                  s->blt_width, s->blt_height);
    }
    blt_dirty(s, s->blt_dst_addr, s->blt_dst_pitch, s->blt_height);
}

// Opens a system-to-video transfer: the source pitch becomes the size of one row of data.
void blt_transfer_open(CirrusState *s)
{
    s->blt_mode &= uint8_t(~CIRRUS_BLTMODE_MEMSYSSRC);
    s->transfer_ptr = s->transfer_end = s->transfer_buf;
    int64_t row;
    if (s->blt_mode & CIRRUS_BLTMODE_PATTERNCOPY) {
        row = (s->blt_mode & CIRRUS_BLTMODE_COLOREXPAND) ? 8 : 64 * s->blt_pixel_width;
        s->transfer_left = int32_t(row);
    } else {
        if (s->blt_mode & CIRRUS_BLTMODE_COLOREXPAND) {
            int64_t w = s->blt_width / s->blt_pixel_width;
            row = (s->blt_mode_ext & CIRRUS_BLTMODEEXT_DWORDGRANULARITY) ? ((w + 31) >> 5) * 4 : (w + 7) >> 3;
        } else {
            row = (int64_t(s->blt_width) + 3) & ~int64_t(3);
        }
        s->transfer_left = int32_t(row * s->blt_height);
    }
    if (row > int64_t(CIRRUS_TRANSFER_SIZE) ||
        !rect_fits(s, s->blt_dst_addr, s->blt_dst_pitch, s->blt_height, {s->blt_row_lo, s->blt_row_hi})) {
        cirrus_blt_reset(s);
        return;
    }
    s->blt_src_pitch = int32_t(row);
    s->transfer_end = s->transfer_buf + row;
    cirrus_mapping_update(s);
}

}  // namespace

bool cirrus_transfer_open(const CirrusState *s) { return s->transfer_ptr != s->transfer_end; }

void cirrus_blt_reset(CirrusState *s)
{
    s->vga.gr[0x31] &= 0xec;
    s->transfer_left = 0;
    if (s->transfer_ptr != s->transfer_buf || s->transfer_end != s->transfer_buf) {
        s->transfer_ptr = s->transfer_end = s->transfer_buf;
        cirrus_mapping_update(s);
    }
}

void cirrus_blt_start(CirrusState *s)
{
    const uint8_t *gr = s->vga.gr;
    s->vga.gr[0x31] |= CIRRUS_BLT_BUSY;
    s->blt_width = (gr[0x20] | gr[0x21] << 8) + 1;
    s->blt_height = (gr[0x22] | gr[0x23] << 8) + 1;
    s->blt_dst_pitch = gr[0x24] | gr[0x25] << 8;
    s->blt_src_pitch = gr[0x26] | gr[0x27] << 8;
    s->blt_dst_addr = gr[0x28] | gr[0x29] << 8 | uint32_t(gr[0x2a] & 0x3f) << 16;
    s->blt_src_addr = gr[0x2c] | gr[0x2d] << 8 | uint32_t(gr[0x2e] & 0x3f) << 16;
    s->blt_mode = gr[0x30];
    s->blt_mode_ext = gr[0x33];
    s->blt_pixel_width = ((s->blt_mode & CIRRUS_BLTMODE_PIXELWIDTHMASK) >> 4) + 1;
    s->blt_mode &= uint8_t(~CIRRUS_BLTMODE_PIXELWIDTHMASK);
    s->blt_fg = blt_colour(s, s->cirrus_shadow_gr1, 0x11);
    s->blt_bg = blt_colour(s, s->cirrus_shadow_gr0, 0x10);
    const int row = rop_code_to_row[gr[0x32]], depth = s->blt_pixel_width - 1, b = s->blt_pixel_width;
    const uint8_t mode = s->blt_mode;

    if ((mode & CIRRUS_BLTMODE_MEMSYSSRC) && (mode & CIRRUS_BLTMODE_MEMSYSDEST)) {
        cirrus_blt_reset(s);
        return;
    }
    constexpr uint8_t fill_mask = CIRRUS_BLTMODE_MEMSYSDEST | CIRRUS_BLTMODE_TRANSPARENTCOMP |
                                  CIRRUS_BLTMODE_PATTERNCOPY | CIRRUS_BLTMODE_COLOREXPAND;
    if ((s->blt_mode_ext & CIRRUS_BLTMODEEXT_SOLIDFILL) &&
        (mode & fill_mask) == (CIRRUS_BLTMODE_PATTERNCOPY | CIRRUS_BLTMODE_COLOREXPAND)) {
        s->blt_row_lo = 0;
        s->blt_row_hi = rop_row_extent(s->blt_width, 0, b);
        if (rect_fits(s, s->blt_dst_addr, s->blt_dst_pitch, s->blt_height, {s->blt_row_lo, s->blt_row_hi})) {
            rop_solid_fill_table[row][depth](s, s->vga.vram + (s->blt_dst_addr & s->addr_mask), s->blt_dst_pitch,
                                             s->blt_width, s->blt_height);
            blt_dirty(s, s->blt_dst_addr, s->blt_dst_pitch, s->blt_height);
        }
        cirrus_blt_reset(s);
        return;
    }

    const bool transparent = mode & CIRRUS_BLTMODE_TRANSPARENTCOMP;
    const bool system_source = mode & CIRRUS_BLTMODE_MEMSYSSRC;
    Source source = Source::RECTANGLE;
    int64_t source_bytes = 0;
    bool plain_src_copy = false;
    if (mode & (CIRRUS_BLTMODE_COLOREXPAND | CIRRUS_BLTMODE_PATTERNCOPY)) {
        s->blt_row_lo = 0;
        s->blt_row_hi = rop_row_extent(s->blt_width, rop_dst_skip(s, mode & CIRRUS_BLTMODE_COLOREXPAND, transparent, b), b);
        if (!(mode & CIRRUS_BLTMODE_PATTERNCOPY)) {
            s->blt_op = transparent ? rop_expand_transp_table[row][depth] : rop_expand_table[row][depth];
            source = Source::BIT_STREAM;
            source_bytes = expansion_row_bytes(s, transparent) * s->blt_height;
        } else if (mode & CIRRUS_BLTMODE_COLOREXPAND) {
            s->blt_op = transparent ? rop_expand_pattern_transp_table[row][depth] : rop_expand_pattern_table[row][depth];
            source = Source::BIT_PATTERN;
            source_bytes = 8;
        } else {
            s->blt_op = rop_pattern_fill_table[row][depth];
            source = Source::PATTERN;
            source_bytes = 8 * (b == 1 ? 8 : b == 2 ? 16 : 32);
        }
    } else {
        int64_t width = s->blt_width;
        if (transparent) {
            if (b > 2) {
                printf("src transparent without colorexpand must be 8bpp or 16bpp\n");
                cirrus_blt_reset(s);
                return;
            }
            if (b == 2)
                width = (width + 1) & ~int64_t(1);  // bytes go in pairs
        }
        bool backwards = mode & CIRRUS_BLTMODE_BACKWARDS;
        // A backward copy reads its source downwards from the row start, which a transfer
        // buffer does not have.
        if (backwards && system_source) {
            cirrus_blt_reset(s);
            return;
        }
        if (backwards) {
            s->blt_dst_pitch = -s->blt_dst_pitch;
            s->blt_src_pitch = -s->blt_src_pitch;
            s->blt_op = transparent ? rop_copy_transp_bkwd_table[row][depth] : rop_copy_bkwd_table[row];
            s->blt_row_lo = int32_t(1 - width);
            s->blt_row_hi = 1;
        } else {
            s->blt_op = transparent ? rop_copy_transp_fwd_table[row][depth] : rop_copy_fwd_table[row];
            s->blt_row_lo = 0;
            s->blt_row_hi = int32_t(width);
        }
        plain_src_copy = !transparent && gr[0x32] == 0x0d;
    }

    if (system_source) {
        blt_transfer_open(s);
        return;
    }
    if (mode & CIRRUS_BLTMODE_MEMSYSDEST) {
        cirrus_blt_reset(s);  // blits into system memory are not supported
        return;
    }
    blt_video_to_video(s, source, source_bytes, plain_src_copy);
    cirrus_blt_reset(s);
}

void cirrus_transfer_write(CirrusState *s, uint32_t value)
{
    *s->transfer_ptr++ = uint8_t(value);
    if (s->transfer_ptr < s->transfer_end)
        return;
    if (s->transfer_left <= 0) {
        cirrus_blt_reset(s);
        return;
    }
    uint8_t *vram = s->vga.vram;
    RowExtent extent{s->blt_row_lo, s->blt_row_hi};
    if (s->blt_mode & CIRRUS_BLTMODE_PATTERNCOPY) {
        if (rect_fits(s, s->blt_dst_addr, s->blt_dst_pitch, s->blt_height, extent)) {
            s->blt_op(s, vram + (s->blt_dst_addr & s->addr_mask), s->transfer_buf, s->blt_dst_pitch, 0, s->blt_width,
                      s->blt_height);
            blt_dirty(s, s->blt_dst_addr, s->blt_dst_pitch, s->blt_height);
        }
        s->transfer_left = 0;
        cirrus_blt_reset(s);
        return;
    }
    do {
        // Each row is checked again: its start wraps within the address mask.
        if (!rect_fits(s, s->blt_dst_addr, s->blt_dst_pitch, 1, extent)) {
            cirrus_blt_reset(s);
            return;
        }
        s->blt_op(s, vram + (s->blt_dst_addr & s->addr_mask), s->transfer_buf, 0, 0, s->blt_width, 1);
        blt_dirty(s, s->blt_dst_addr, s->blt_dst_pitch, 1);
        s->blt_dst_addr += uint32_t(s->blt_dst_pitch);
        s->transfer_left -= s->blt_src_pitch;
        if (s->transfer_left <= 0) {
            s->transfer_left = 0;
            cirrus_blt_reset(s);
            return;
        }
        size_t extra = size_t(s->transfer_ptr - s->transfer_end);
        memmove(s->transfer_buf, s->transfer_end, extra);
        s->transfer_ptr = s->transfer_buf + extra;
        s->transfer_end = s->transfer_buf + s->blt_src_pitch;
    } while (s->transfer_ptr >= s->transfer_end);
}
