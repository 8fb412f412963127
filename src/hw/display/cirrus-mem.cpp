// The Cirrus adapters' memory: the banked VGA window with address scaling and write modes 4 and
// 5, the linear aperture with its register window, the blit and register windows of the PCI BARs,
// the direct RAM mapping used whenever no decoding is needed, and the hardware cursor.
#include <cstring>

#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/display/cirrus-vga.h"
#include "hw/pci/pci.h"
#include "ui/display.h"

// ---- address decoding ----

static bool extended_write_modes(const CirrusState *s)
{
    // Modes 4 and 5 count only while bit 2 of gr[0x0b] is set; without it, a mode field of 4 or 5
    // still gives plain byte writes in vram_write.
    unsigned mode = s->vga.gr[0x05] & 7;
    return (mode == 4 || mode == 5) && (s->vga.gr[0x0b] & 0x04);
}

static bool sixteen_byte_addressing(const CirrusState *s) { return (s->vga.gr[0x0b] & 0x14) == 0x14; }

static uint32_t scaled(const CirrusState *s, uint32_t addr)
{
    // The sixteen-byte form wins when both are selected. Offset 0x123 becomes 0x1230 or 0x918. The
    // mask comes after the shift, so an address shifted past the end wraps into the usable range
    // instead of indexing beyond it.
    if (sixteen_byte_addressing(s))
        addr <<= 4;
    else if (s->vga.gr[0x0b] & 0x02)
        addr <<= 3;
    return addr & s->addr_mask;
}

// A byte written at a scaled address: plain, or expanded into 8 pixels by write modes 4 and 5.
// The expansion reaches 15 bytes past the usable mask, which the 8 MB block still holds.
static void vram_write(CirrusState *s, uint32_t a, uint32_t value)
{
    VGAState *v = &s->vga;
    if (!extended_write_modes(s)) {
        v->vram[a] = uint8_t(value);
        vga_vram_mark_dirty(v, a);
        return;
    }
    // Mode 5 paints clear bits with the background bytes; mode 4 skips them and leaves those
    // pixels as they were. Bit 7 goes first: 0xa0 in mode 4 with one-byte pixels changes a + 0 and
    // a + 2 and nothing else.
    bool opaque = (v->gr[0x05] & 7) == 5;
    bool wide = sixteen_byte_addressing(s);
    uint8_t *d = v->vram + a;
    for (int k = 0; k < 8; k++, value <<= 1) {
        bool set = value & 0x80;
        if (!set && !opaque) {
            d += wide ? 2 : 1;
            continue;
        }
        *d++ = set ? s->cirrus_shadow_gr1 : s->cirrus_shadow_gr0;
        if (wide)
            *d++ = set ? v->gr[0x11] : v->gr[0x10];
    }
    // The eight pixels span 8 or 16 bytes from a, so marking the first and last byte also covers a
    // run that crosses a page boundary.
    vga_vram_mark_dirty(v, a);
    vga_vram_mark_dirty(v, a + (wide ? 15 : 7));
}

// Bit 2 of sr[0x17] turns the memory-mapped blit registers on and bit 6 chooses their place, so
// these two predicates are never true together.
static bool mmio_in_window(const CirrusState *s) { return (s->vga.sr[0x17] & 0x44) == 0x04; }
static bool mmio_in_aperture(const CirrusState *s) { return (s->vga.sr[0x17] & 0x44) == 0x44; }

uint32_t cirrus_window_read8(CirrusState *s, uint32_t offset)
{
    if (!(s->vga.sr[0x07] & 0x01))
        return vga_window_read8(&s->vga, offset);
    offset &= 0x1ffff;
    if (offset < 0x10000) {
        // Two banks of 32 KB: offset 0x9000 is bank 1, bank offset 0x1000. The limit is compared
        // with the unscaled bank offset, and a bank whose limit is 0 reads as 0xff throughout.
        unsigned bank = offset >> 15;
        uint32_t bank_offset = offset & 0x7fff;
        if (bank_offset >= s->bank_limit[bank])
            return 0xff;
        return s->vga.vram[scaled(s, s->bank_base[bank] + bank_offset)];
    }
    if (offset >= 0x18000 && offset < 0x18100 && mmio_in_window(s))
        return cirrus_blt_reg_read(s, offset & 0xff);
    return 0xff;
}

void cirrus_window_write8(CirrusState *s, uint32_t offset, uint32_t value)
{
    if (!(s->vga.sr[0x07] & 0x01)) {
        vga_window_write8(&s->vga, offset, value);
        return;
    }
    offset &= 0x1ffff;
    value &= 0xff;
    if (offset < 0x10000) {
        // An open transfer takes each byte written to the first 64 KB, whatever its offset, before
        // the bank limit is looked at. The register block at 0x18000 lies outside this branch, so
        // it stays reachable during a transfer.
        if (cirrus_transfer_open(s)) {
            cirrus_transfer_write(s, value);
            return;
        }
        unsigned bank = offset >> 15;
        uint32_t bank_offset = offset & 0x7fff;
        if (bank_offset < s->bank_limit[bank])
            vram_write(s, scaled(s, s->bank_base[bank] + bank_offset), value);
        return;
    }
    if (offset >= 0x18000 && offset < 0x18100 && mmio_in_window(s))
        cirrus_blt_reg_write(s, offset & 0xff, value);
}

uint32_t cirrus_linear_read8(CirrusState *s, uint32_t offset)
{
    uint32_t addr = offset & s->addr_mask;
    // The registers answer where every bit of mmio_window_mask is set in the masked address; the
    // low 8 bits then select the register.
    if (mmio_in_aperture(s) && (addr & s->mmio_window_mask) == s->mmio_window_mask)
        return cirrus_blt_reg_read(s, addr & 0xff);
    return s->vga.vram[scaled(s, addr)];
}

void cirrus_linear_write8(CirrusState *s, uint32_t offset, uint32_t value)
{
    uint32_t addr = offset & s->addr_mask;
    value &= 0xff;
    // The registers are tested before the transfer. In the other order an open transfer would
    // swallow register writes made through the aperture as blit data.
    if (mmio_in_aperture(s) && (addr & s->mmio_window_mask) == s->mmio_window_mask)
        cirrus_blt_reg_write(s, addr & 0xff, value);
    else if (cirrus_transfer_open(s))
        cirrus_transfer_write(s, value);
    else
        vram_write(s, scaled(s, addr), value);
}

void cirrus_blt_window_write8(CirrusState *s, uint32_t, uint32_t value)
{
    // The offset is ignored: the order of the writes alone places the bytes in the transfer. With
    // no transfer open the byte is dropped.
    if (cirrus_transfer_open(s))
        cirrus_transfer_write(s, value & 0xff);
}

uint32_t cirrus_mmio_read8(CirrusState *s, uint32_t offset)
{
    offset &= 0xfff;
    // The first 256 bytes mirror the I/O ports from 0x3c0 and the rest are blit registers: offset
    // 0x05 is port 0x3c5, offset 0x140 is blit register 0x40.
    if (offset < 0x100)
        return cirrus_port_read(s, 0x3c0 + offset);
    return cirrus_blt_reg_read(s, offset - 0x100);
}

void cirrus_mmio_write8(CirrusState *s, uint32_t offset, uint32_t value)
{
    offset &= 0xfff;
    if (offset < 0x100)
        cirrus_port_write(s, 0x3c0 + offset, value);
    else
        cirrus_blt_reg_write(s, offset - 0x100, value);
}

// ---- the slots' handlers: words and longs are bytes, lowest address first ----

namespace {

// The handler is a template argument, so each instantiation yields plain functions whose opaque
// pointer must be the CirrusState given to io_mem_register. Wider reads are put together
// little-endian: bytes 0x11, 0x22 give 0x2211.
template <uint32_t (*Read)(CirrusState *, uint32_t)> struct ByteReads {
    static uint32_t b(void *o, uint64_t a) { return Read(static_cast<CirrusState *>(o), uint32_t(a)); }
    static uint32_t w(void *o, uint64_t a) { return b(o, a) | b(o, a + 1) << 8; }
    static uint32_t l(void *o, uint64_t a) { return w(o, a) | w(o, a + 2) << 16; }
    static constexpr IoMemReadFn fns[3] = {b, w, l};
};

template <void (*Write)(CirrusState *, uint32_t, uint32_t)> struct ByteWrites {
    static void b(void *o, uint64_t a, uint32_t v) { Write(static_cast<CirrusState *>(o), uint32_t(a), v & 0xff); }
    // The comma operator fixes the order, which matters when the bytes feed a transfer: the long
    // 0x44332211 arrives as 0x11, 0x22, 0x33, 0x44.
    static void w(void *o, uint64_t a, uint32_t v) { b(o, a, v), b(o, a + 1, v >> 8); }
    static void l(void *o, uint64_t a, uint32_t v) { w(o, a, v), w(o, a + 2, v >> 16); }
    static constexpr IoMemWriteFn fns[3] = {b, w, l};
};

// The blit window is write-only: every read is all ones.
uint32_t read_ones8(void *, uint64_t) { return 0xff; }
uint32_t read_ones16(void *, uint64_t) { return 0xffff; }
uint32_t read_ones32(void *, uint64_t) { return 0xffffffff; }
constexpr IoMemReadFn blt_window_reads[3] = {read_ones8, read_ones16, read_ones32};

}  // namespace

void cirrus_mem_init(CirrusState *s)
{
    // The slot numbers stored here are what the mapping functions below register later, so this
    // must run before any of them. Only the legacy window is mapped at once; the other three slots
    // wait for the BARs.
    s->vga_window_slot = io_mem_register(ByteReads<cirrus_window_read8>::fns, ByteWrites<cirrus_window_write8>::fns, s);
    phys_mem_register_range(0xa0000, 0x20000, uint32_t(s->vga_window_slot), 0);
    mmio_range_hint_add(0xa0000, 0x20000);
    s->linear_slot = io_mem_register(ByteReads<cirrus_linear_read8>::fns, ByteWrites<cirrus_linear_write8>::fns, s);
    s->blt_window_slot = io_mem_register(blt_window_reads, ByteWrites<cirrus_blt_window_write8>::fns, s);
    s->mmio_slot = io_mem_register(ByteReads<cirrus_mmio_read8>::fns, ByteWrites<cirrus_mmio_write8>::fns, s);
}

// ---- banks and the direct mapping ----

void cirrus_bank_update(CirrusState *s, int bank)
{
    const uint8_t *gr = s->vga.gr;
    bool two_banks = gr[0x0b] & 0x01;
    uint32_t reg = two_banks ? gr[0x09 + bank] : gr[0x09];
    // The bank register counts in 16 KB or 4 KB steps: 0x10 gives 0x40000 or 0x10000. Either way
    // the base is a multiple of 4 KB, which lets cirrus_mapping_update map it as RAM pages.
    uint32_t offset = (gr[0x0b] & 0x20) ? reg << 14 : reg << 12;
    uint32_t limit = offset < s->vram_size_real ? s->vram_size_real - offset : 0;
    // With a single bank register the second half continues the first, 32 KB further on. With 1 MB
    // of memory, 4 KB steps and register 0xff, bank 0 starts at 0xff000 with limit 0x1000 and bank
    // 1 gets limit 0.
    if (!two_banks && bank == 1) {
        if (limit > 0x8000) {
            offset += 0x8000;
            limit -= 0x8000;
        } else {
            offset = limit = 0;
        }
    } else if (offset >= s->vram_size_real) {
        offset = limit = 0;
    }
    // This has to come before the new base is stored: direct writes made so far belong to the old
    // base. The mapping itself does not move here; that takes a call to cirrus_mapping_update.
    if (s->vga.window_direct)
        phys_dirty_sync_range(0xa0000 + bank * 0x8000, 0xa8000 + bank * 0x8000);
    s->bank_base[bank] = offset;
    s->bank_limit[bank] = limit;
}

void cirrus_mapping_drop(CirrusState *s)
{
    VGAState *v = &s->vga;
    // A nonzero bar_map_start means the aperture is currently mapped as RAM; otherwise its
    // handlers are already in place and only the window is registered again.
    if (v->bar_map_start && v->lfb_start) {
        v->bar_map_start = v->bar_map_end = 0;
        phys_mem_register_range(v->lfb_start, v->vram_size, uint32_t(s->linear_slot), 0);
    }
    v->window_direct = 0;
    phys_mem_register_range(0xa0000, 0x20000, uint32_t(s->vga_window_slot), 0);
}

void cirrus_mapping_update(CirrusState *s)
{
    VGAState *v = &s->vga;
    // Each of these states needs code to run on an access: register decoding, transfer data,
    // address scaling or pixel expansion. Direct RAM would bypass it, so a change to any of them
    // calls for this function again.
    if (mmio_in_aperture(s) || cirrus_transfer_open(s) || sixteen_byte_addressing(s) || (v->gr[0x0b] & 0x02) ||
        extended_write_modes(s)) {
        cirrus_mapping_drop(s);
        return;
    }
    if (!v->bar_map_start) {
        // Without an aperture (the ISA form, or BAR 0 never mapped) the window keeps its
        // handlers too.
        if (!v->lfb_start || !v->lfb_end)
            return;
        v->bar_map_start = v->lfb_start;
        v->bar_map_end = v->lfb_end;
        phys_mem_register_range(v->bar_map_start, v->bar_map_end - v->bar_map_start, v->vram_ram_offset, 0);
    }
    v->window_direct = 0;
    if (v->sr[0x07] & 0x01) {
        // Only the first 64 KB become RAM. The range from 0xb0000 keeps the window's handlers, so
        // the registers at 0xb8000 still decode while window_direct is set.
        phys_mem_register_range(0xa0000, 0x8000, v->vram_ram_offset + s->bank_base[0], 0);
        phys_mem_register_range(0xa8000, 0x8000, v->vram_ram_offset + s->bank_base[1], 0);
        v->window_direct = 1;
    } else {
        phys_mem_register_range(0xa0000, 0x20000, uint32_t(s->vga_window_slot), 0);
    }
}

void cirrus_bar0_map(CirrusState *s, uint32_t addr)
{
    VGAState *v = &s->vga;
    phys_mem_register_range(addr, v->vram_size, uint32_t(s->linear_slot), 0);
    phys_mem_register_range(uint64_t(addr) + CIRRUS_BLT_WINDOW_OFFSET, CIRRUS_BLT_WINDOW_SIZE,
                            uint32_t(s->blt_window_slot), 0);
    v->lfb_start = addr & PHYS_PAGE_MASK;
    v->lfb_end = uint32_t((uint64_t(addr) + VGA_VRAM_SIZE + 0xfff) & PHYS_PAGE_MASK);
    // The aperture now goes through its handlers, so the old direct mapping is forgotten; the next
    // cirrus_mapping_update can then map RAM at the new address.
    v->bar_map_start = v->bar_map_end = 0;
}

void cirrus_bar1_map(CirrusState *s, uint32_t addr)
{
    phys_mem_register_range(addr, CIRRUS_MMIO_SIZE, uint32_t(s->mmio_slot), 0);
}

// ---- the hardware cursor ----

static int cursor_size(const CirrusState *s)
{
    if (!(s->vga.sr[0x12] & 0x01))
        return 0;
    return (s->vga.sr[0x12] & 0x04) ? 64 : 32;
}

// Row r of the selected pattern (plane 0 at the pointer) and the distance to its plane 1.
static const uint8_t *cursor_row(const CirrusState *s, int r, int *plane_offset)
{
    const uint8_t *base = s->vga.vram + s->vram_size_real - CIRRUS_CURSOR_AREA;
    // Large patterns interleave the planes, 8 bytes each per row; small ones store 128 bytes of
    // plane 0 and then plane 1. With sr[0x13] = 5 and r = 3 the offset is 4 * 256 + 48 = 1072 for
    // 64 rows and 5 * 256 + 12 = 1292 for 32.
    if (s->vga.sr[0x12] & 0x04) {
        *plane_offset = 8;
        return base + (s->vga.sr[0x13] & 0x3c) * 256 + r * 16;
    }
    *plane_offset = 128;
    return base + (s->vga.sr[0x13] & 0x3f) * 256 + r * 4;
}

static bool cursor_row_blank(const CirrusState *s, int r, bool wide)
{
    int plane_offset;
    const uint8_t *p = cursor_row(s, r, &plane_offset);
    int bytes = wide ? 8 : 4;
    for (int i = 0; i < bytes; i++)
        if (p[i] || p[plane_offset + i])
            return false;
    return true;
}

void cirrus_hw_cursor_invalidate(VGAState *vga)
{
    // The cast relies on vga being the first member of CirrusState.
    auto *s = reinterpret_cast<CirrusState *>(vga);
    int size = cursor_size(s);
    if (size == s->last_cursor_size && int32_t(s->hw_cursor_x) == s->last_cursor_x &&
        int32_t(s->hw_cursor_y) == s->last_cursor_y)
        return;
    // The old lines are invalidated from the saved extent before it is overwritten; otherwise the
    // cursor's previous image would stay on the screen.
    if (s->last_cursor_size)
        vga_lines_invalidate(vga, s->last_cursor_y + s->last_cursor_y_start, s->last_cursor_y + s->last_cursor_y_end);
    s->last_cursor_size = size;
    s->last_cursor_x = int32_t(s->hw_cursor_x);
    s->last_cursor_y = int32_t(s->hw_cursor_y);
    bool wide = s->vga.sr[0x12] & 0x04;
    int rows = wide ? 64 : 32, first = -1, last = -1;
    for (int r = 0; r < rows; r++)
        if (!cursor_row_blank(s, r, wide)) {
            if (first < 0)
                first = r;
            last = r;
        }
    // The end is one past the last row that has a set bit: rows 3 to 10 give 3 and 11. A blank
    // pattern gives the empty range 0 to 0.
    s->last_cursor_y_start = first < 0 ? 0 : first;
    s->last_cursor_y_end = first < 0 ? 0 : last + 1;
    if (size)
        vga_lines_invalidate(vga, s->last_cursor_y + s->last_cursor_y_start, s->last_cursor_y + s->last_cursor_y_end);
}

static uint32_t cursor_colour(const CirrusState *s, int entry)
{
    const uint8_t *p = &s->hidden_palette[entry * 3];
    // Six bits become eight by repeating the lowest bit in the two new places: 0x3f gives 0xff,
    // 0x20 gives 0x80, 0x01 gives 0x07.
    auto widen = [](unsigned v) { return ((v & 0x3f) << 2) | (v & 1) * 3; };
    return s->vga.pack_colour(widen(p[0]), widen(p[1]), widen(p[2]));
}

void cirrus_hw_cursor_line(VGAState *vga, uint8_t *d, int y)
{
    auto *s = reinterpret_cast<CirrusState *>(vga);
    int size = cursor_size(s);
    // The comparison is done in 64 bits so that adding the size to a large cursor position cannot
    // overflow.
    if (!size || y < int64_t(s->hw_cursor_y) || y >= int64_t(s->hw_cursor_y) + size)
        return;
    int r = y - int(s->hw_cursor_y);
    bool wide = size == 64;
    if (cursor_row_blank(s, r, wide))
        return;
    int width = vga->prev_screen_width;
    if (int64_t(s->hw_cursor_x) >= width)
        return;
    int x = int(s->hw_cursor_x);
    // The row is clipped at the right edge: x = 620 with size 64 on a 640-pixel screen draws 20
    // pixels.
    int drawn = (x + size < width ? x + size : width) - x;
    int plane_offset;
    const uint8_t *data = cursor_row(s, r, &plane_offset);
    uint32_t c0 = cursor_colour(s, 0), c1 = cursor_colour(s, 15);
    const PixelSurface *surf = vga->display->surface;
    uint8_t *p = d + size_t(x) * size_t(surf->pf.bytes_per_pixel);
    // The last argument has all colour bits of the depth set. At other depths no cursor is drawn.
    switch (surf->pf.bits_per_pixel) {
    case 8: cursor_line_d8(p, data, plane_offset, drawn, c0, c1, 0xff); break;
    case 15: cursor_line_d16(p, data, plane_offset, drawn, c0, c1, 0x7fff); break;
    case 16: cursor_line_d16(p, data, plane_offset, drawn, c0, c1, 0xffff); break;
    case 32: cursor_line_d32(p, data, plane_offset, drawn, c0, c1, 0xffffff); break;
    default: break;
    }
}
