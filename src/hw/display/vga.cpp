// The VGA core's state: initialisation and reset, the register ports, the VBE registers
// and every access path of the 0xa0000 window with latches and dirty pages.
#include "hw/display/vga.h"

#include <array>
#include <cstring>
#include <initializer_list>

#include "core/run-state.h"
#include "core/settings.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "exec/tb.h"

// The spread tables are built at compile time, so every renderer may use them before any
// adapter exists.
static constexpr std::array<uint32_t, 256> expand4_table()
{
    std::array<uint32_t, 256> t{};
    // Bit k of the index becomes bit 0 of nibble k, so eight one-bit pixels turn into eight
    // nibbles of 0 or 1. Index 0x81 has bits 0 and 7 set and gives 0x10000001.
    for (unsigned i = 0; i < 256; i++)
        for (unsigned k = 0; k < 8; k++)
            t[i] |= ((i >> k) & 1u) << (4 * k);
    return t;
}

static constexpr std::array<uint16_t, 256> expand2_table()
{
    std::array<uint16_t, 256> t{};
    // Bit pair k of the index moves to the low half of nibble k. Index 0xc0 holds 3 in its top
    // pair, which lands in bits 12 and 13 and gives 0x3000.
    for (unsigned i = 0; i < 256; i++)
        for (unsigned k = 0; k < 4; k++)
            t[i] = uint16_t(t[i] | (((i >> (2 * k)) & 3u) << (4 * k)));
    return t;
}

static constexpr std::array<uint8_t, 16> expand4to8_table()
{
    std::array<uint8_t, 16> t{};
    // Each of the four bits is doubled in place: 5 (binary 0101) becomes 0x33 (00110011).
    for (unsigned i = 0; i < 16; i++)
        for (unsigned k = 0; k < 4; k++)
            if (i & (1u << k))
                t[i] = uint8_t(t[i] | (3u << (2 * k)));
    return t;
}

static constexpr std::array<uint32_t, 16> plane_mask_table()
{
    std::array<uint32_t, 16> t{};
    // Bit k selects byte k of the word, one byte per plane with plane 0 lowest. A four-bit plane
    // set thus becomes a mask that handles all four planes in a single operation: 5, planes 0 and
    // 2, gives 0x00ff00ff.
    for (unsigned i = 0; i < 16; i++)
        for (unsigned k = 0; k < 4; k++)
            if (i & (1u << k))
                t[i] |= 0xffu << (8 * k);
    return t;
}

static constexpr auto expand4 = expand4_table();
static constexpr auto expand2 = expand2_table();
static constexpr auto expand4to8 = expand4to8_table();
static constexpr auto plane_mask16 = plane_mask_table();
const uint32_t *const vga_expand4 = expand4.data();
const uint16_t *const vga_expand2 = expand2.data();
const uint8_t *const vga_expand4to8 = expand4to8.data();
const uint32_t *const vga_plane_mask16 = plane_mask16.data();
// One known value from three of the tables is checked while compiling, so a slip in a shift stops
// the build instead of distorting the picture.
static_assert(plane_mask16[5] == 0x00ff00ff && expand4[0x81] == 0x10000001 && expand2[0xc0] == 0x3000);

// Writable bits of each sequencer register, indexed by sr_index. Bits outside the mask are stored
// as 0, so later code can use the registers without masking them again.
static constexpr uint8_t sr_mask[8] = {0x03, 0x3d, 0x0f, 0x3f, 0x0e, 0x00, 0x00, 0xff};
// The same for the graphics registers. The nine listed entries leave 9 to 15 at zero, so a write
// to one of those stores 0. The mask for register 3 keeps five bits, which is why
// vga_window_write8 can switch on gr[3] >> 3 and see just 0 to 3.
static constexpr uint8_t gr_mask[16] = {0x0f, 0x0f, 0x0f, 0x1f, 0x03, 0x7b, 0x0f, 0x0f, 0xff};

// Must run before vga_state_reset, which derives the bank mask from vram_size, and before a port
// is accessed, because the port handlers call the retrace pointers without a null test.
void vga_state_init(VGAState *s, uint32_t vram_size)
{
    s->is_vbe_vmstate = 1;
    s->vram_ram_offset = ram_block_alloc(vram_size);
    s->vram = ram_offset_to_host(s->vram_ram_offset);
    s->vram_size = vram_size;
    s->hook_bpp = vga_scan_bpp;
    s->hook_offsets = vga_scan_offsets;
    s->hook_resolution = vga_scan_resolution;
    s->hw_update = vga_display_update;
    s->hw_invalidate = vga_full_redraw;
    s->hw_screen_dump = vga_screen_dump;
    s->hw_text_update = vga_text_update;
    // The two retrace pointers are chosen as a pair. The toggle method gets a do-nothing timing
    // update, so the register writes can call retrace_timing_update whichever method is in use.
    if (settings.vga_retrace_method == 1) {
        s->retrace = vga_retrace_precise;
        s->retrace_timing_update = vga_retrace_timing_update;
    } else {
        s->retrace = vga_retrace_toggle;
        s->retrace_timing_update = vga_retrace_timing_none;
    }
}

// Returns registers, palette, VBE state and the renderer's remembered state to their start values.
// Video memory, its size and the function pointers set by vga_state_init are left as they are.
void vga_state_reset(VGAState *s)
{
    s->lfb_start = s->lfb_end = 0;
    s->bar_map_start = s->bar_map_end = 0;
    s->window_direct = 0;
    s->bios_ram_offset = s->bios_size = 0;
    s->sr_index = s->gr_index = s->cr_index = 0;
    memset(s->sr, 0, sizeof s->sr);
    memset(s->gr, 0, sizeof s->gr);
    s->ar_index = 0;
    memset(s->ar, 0, sizeof s->ar);
    s->ar_flip_flop = 0;
    memset(s->cr, 0, sizeof s->cr);
    s->msr = s->fcr = s->st00 = s->st01 = 0;
    s->dac_state = s->dac_sub_index = s->dac_read_index = s->dac_write_index = 0;
    memset(s->dac_cache, 0, sizeof s->dac_cache);
    s->dac_8bit_mode = 0;
    memset(s->palette, 0, sizeof s->palette);
    s->bank_offset = 0;
    s->vbe_index = 0;
    memset(s->vbe_regs, 0, sizeof s->vbe_regs);
    s->vbe_regs[VBE_REG_ID] = VBE_ID_FIRST;
    s->vbe_start_addr = s->vbe_line_offset = 0;
    // The highest 64 KiB bank number, used as an AND mask on bank writes. With 8 MiB it is 128 - 1
    // = 0x7f. It covers exactly the existing banks when the memory size is a power of two.
    s->vbe_bank_mask = (s->vram_size >> 16) - 1;
    s->font_offset[0] = s->font_offset[1] = 0;
    s->display_mode = -1;
    s->shift_control = s->double_scan = 0;
    s->line_offset = s->line_compare = s->start_addr = s->planes_written = 0;
    s->prev_char_width = s->prev_char_height = 0;
    s->prev_width = s->prev_height = 0;
    s->prev_screen_width = s->prev_screen_height = 0;
    s->prev_shared = 0;
    s->cursor_start = s->cursor_end = 0;
    s->cursor_offset = 0;
    memset(s->invalid_lines, 0, sizeof s->invalid_lines);
    memset(s->prev_palette, 0, sizeof s->prev_palette);
    memset(s->prev_cells, 0, sizeof s->prev_cells);
    if (settings.vga_retrace_method == 1)
        s->retrace_timing = {};
}

static void vga_reset_handler(void *opaque) { vga_state_reset(static_cast<VGAState *>(opaque)); }

static uint32_t window_read8(void *opaque, uint64_t addr) { return vga_window_read8(static_cast<VGAState *>(opaque), uint32_t(addr)); }
static uint32_t window_read16(void *opaque, uint64_t addr) { return vga_window_read16(static_cast<VGAState *>(opaque), uint32_t(addr)); }
static uint32_t window_read32(void *opaque, uint64_t addr) { return vga_window_read32(static_cast<VGAState *>(opaque), uint32_t(addr)); }
static void window_write8(void *opaque, uint64_t addr, uint32_t v) { vga_window_write8(static_cast<VGAState *>(opaque), uint32_t(addr), v); }
static void window_write16(void *opaque, uint64_t addr, uint32_t v) { vga_window_write16(static_cast<VGAState *>(opaque), uint32_t(addr), v); }
static void window_write32(void *opaque, uint64_t addr, uint32_t v) { vga_window_write32(static_cast<VGAState *>(opaque), uint32_t(addr), v); }

// Hands s to the reset list, the port tables and the memory map as their opaque pointer, so s has
// to stay valid as long as those registrations do. The reset handler is only registered here, not
// run.
void vga_io_init(VGAState *s)
{
    reset_handler_add(vga_reset_handler, s);
    // Sixteen byte-wide ports from 0x3c0 are common to both display types. The CRTC pair and the
    // status port exist twice, at 0x3bx and 0x3dx, and vga_port_inactive decides on each access
    // which copy answers.
    register_ioport_write(0x3c0, 16, 1, vga_port_write, s);
    register_ioport_write(0x3b4, 2, 1, vga_port_write, s);
    register_ioport_write(0x3d4, 2, 1, vga_port_write, s);
    register_ioport_write(0x3ba, 1, 1, vga_port_write, s);
    register_ioport_write(0x3da, 1, 1, vga_port_write, s);
    register_ioport_read(0x3c0, 16, 1, vga_port_read, s);
    register_ioport_read(0x3b4, 2, 1, vga_port_read, s);
    register_ioport_read(0x3d4, 2, 1, vga_port_read, s);
    register_ioport_read(0x3ba, 1, 1, vga_port_read, s);
    register_ioport_read(0x3da, 1, 1, vga_port_read, s);
    s->bank_offset = 0;
    // The index and data registers are 16 bits wide and sit at adjacent port numbers, so the data
    // port is base + 1. Both bases reach the same state: an index written through one applies to
    // data accessed through the other.
    for (uint32_t base : {VBE_INDEX_PORT, 0xff80u}) {
        register_ioport_read(base, 1, 2, vbe_index_read, s);
        register_ioport_write(base, 1, 2, vbe_index_write, s);
        register_ioport_read(base + 1, 1, 2, vbe_data_read, s);
        register_ioport_write(base + 1, 1, 2, vbe_data_write, s);
    }
    // The handlers are ordered by access size: 8, 16, then 32 bits. Their narrowing of the address
    // to 32 bits loses nothing, since window_offset looks at the low 17 bits only.
    static const IoMemReadFn reads[3] = {window_read8, window_read16, window_read32};
    static const IoMemWriteFn writes[3] = {window_write8, window_write16, window_write32};
    int slot = io_mem_register(reads, writes, s);
    phys_mem_register_range(0xa0000, 0x20000, uint32_t(slot), 0);
    mmio_range_hint_add(0xa0000, 0x20000);
}

bool vga_port_inactive(VGAState *s, uint32_t port)
{
    // Bit 0 of the miscellaneous output register selects the colour addresses. When it is set the
    // 0x3bx ports are dead, otherwise the 0x3dx ports are. Ports 0x3c0 to 0x3cf fall in neither
    // range and always answer.
    if (s->msr & 1)
        return port >= 0x3b0 && port <= 0x3bf;
    return port >= 0x3d0 && port <= 0x3df;
}

uint32_t vga_port_read(void *opaque, uint32_t port)
{
    auto *s = static_cast<VGAState *>(opaque);
    if (vga_port_inactive(s, port))
        return 0xff;
    switch (port) {
    // Port 0x3c0 takes index and data in turn. The index is readable only while the flip-flop
    // expects an index; otherwise the read gives 0.
    case 0x3c0: return s->ar_flip_flop == 0 ? s->ar_index : 0;
    case 0x3c1: {
        unsigned i = s->ar_index & 0x1f;
        return i <= 0x14 ? s->ar[i] : 0;
    }
    case 0x3c2: return s->st00;
    case 0x3c4: return s->sr_index;
    case 0x3c5: return s->sr[s->sr_index];
    case 0x3c7: return s->dac_state;
    case 0x3c8: return s->dac_write_index;
    case 0x3c9: {
        // The sub-index can only leave 0-2 through a hostile saved state, which the loader refuses.
        uint8_t v = s->palette[s->dac_read_index * 3 + s->dac_sub_index % 3];
        // Red, green and blue are read one per access, and after the third the read index moves on
        // to the next palette entry. The sub-index is shared with the write side, so writing
        // either DAC index restarts the triple.
        if (++s->dac_sub_index >= 3) {
            s->dac_sub_index = 0;
            s->dac_read_index++;
        }
        return v;
    }
    case 0x3ca: return s->fcr;
    case 0x3cc: return s->msr;
    case 0x3ce: return s->gr_index;
    case 0x3cf: return s->gr[s->gr_index];
    case 0x3b4:
    case 0x3d4: return s->cr_index;
    case 0x3b5:
    case 0x3d5: return s->cr[s->cr_index];
    case 0x3ba:
    case 0x3da:
        // Reading the status has side effects: the retrace method computes a fresh value, and the
        // attribute flip-flop returns to the index phase. Software relies on the second to get
        // port 0x3c0 into a known phase before using it.
        s->st01 = s->retrace(s);
        s->ar_flip_flop = 0;
        return s->st01;
    default: return 0;
    }
}

void vga_port_write(void *opaque, uint32_t port, uint32_t value)
{
    auto *s = static_cast<VGAState *>(opaque);
    if (vga_port_inactive(s, port))
        return;
    value &= 0xff;
    switch (port) {
    case 0x3c0:
        if (s->ar_flip_flop == 0) {
            s->ar_index = uint8_t(value & 0x3f);
        } else {
            // The stored index has six bits, but only the low five pick a register. Indexes above
            // 0x14 match no branch, so their data is dropped while the flip-flop below still
            // advances.
            unsigned i = s->ar_index & 0x1f;
            if (i <= 0x0f)
                s->ar[i] = uint8_t(value & 0x3f);
            else if (i == 0x10)
                s->ar[i] = uint8_t(value & 0xef);
            else if (i == 0x11)
                s->ar[i] = uint8_t(value);
            else if (i == 0x12)
                s->ar[i] = uint8_t(value & 0x3f);
            else if (i <= 0x14)
                s->ar[i] = uint8_t(value & 0x0f);
        }
        s->ar_flip_flop ^= 1;
        break;
    case 0x3c2:
        // The timing update follows the store, so that it sees the new value. The same order holds
        // for the sequencer and CRTC writes below.
        s->msr = uint8_t(value & 0xef);
        s->retrace_timing_update(s);
        break;
    case 0x3c4: s->sr_index = uint8_t(value & 7); break;
    case 0x3c5:
        s->sr[s->sr_index] = uint8_t(value & sr_mask[s->sr_index & 7]);
        if (s->sr_index == 1)
            s->retrace_timing_update(s);
        break;
    case 0x3c7:
        s->dac_read_index = uint8_t(value);
        s->dac_sub_index = 0;
        s->dac_state = 3;
        break;
    case 0x3c8:
        s->dac_write_index = uint8_t(value);
        s->dac_sub_index = 0;
        s->dac_state = 0;
        break;
    case 0x3c9:
        // Components collect in dac_cache, and the palette entry changes only when the third
        // arrives, so a renderer never sees a half-written colour. An unfinished triple is
        // abandoned when an index is written.
        s->dac_cache[s->dac_sub_index % 3] = uint8_t(value);
        if (++s->dac_sub_index >= 3) {
            memcpy(&s->palette[s->dac_write_index * 3], s->dac_cache, 3);
            s->dac_sub_index = 0;
            s->dac_write_index++;
        }
        break;
    case 0x3ce: s->gr_index = uint8_t(value & 0x0f); break;
    case 0x3cf: s->gr[s->gr_index] = uint8_t(value & gr_mask[s->gr_index & 0x0f]); break;
    case 0x3b4:
    case 0x3d4: s->cr_index = uint8_t(value); break;
    case 0x3b5:
    case 0x3d5:
        // Bit 7 of CRTC register 0x11 locks registers 0 to 7. The one exception is bit 4 of
        // register 7, which is bit 8 of the line compare value and stays writable. The early
        // return also skips the timing update.
        if ((s->cr[0x11] & 0x80) && s->cr_index <= 7) {
            if (s->cr_index == 7)
                s->cr[7] = uint8_t((s->cr[7] & ~0x10) | (value & 0x10));
            return;
        }
        s->cr[s->cr_index] = uint8_t(value);
        // Only registers that feed the retrace timing trigger a recalculation.
        switch (s->cr_index) {
        case 0x00:
        case 0x04:
        case 0x05:
        case 0x06:
        case 0x07:
        case 0x11:
        case 0x17: s->retrace_timing_update(s); break;
        default: break;
        }
        break;
    case 0x3ba:
    case 0x3da: s->fcr = uint8_t(value & 0x10); break;
    default: break;
    }
}

uint32_t vbe_index_read(void *opaque, uint32_t) { return static_cast<VGAState *>(opaque)->vbe_index; }

void vbe_index_write(void *opaque, uint32_t, uint32_t value) { static_cast<VGAState *>(opaque)->vbe_index = uint16_t(value); }

uint32_t vbe_data_read(void *opaque, uint32_t)
{
    auto *s = static_cast<VGAState *>(opaque);
    // Answered ahead of the bounds test and computed from vram_size in 64 KiB units, so 16 MiB
    // reads as 256. The register array is not consulted.
    if (s->vbe_index == VBE_REG_VIDEO_MEMORY_64K)
        return s->vram_size >> 16;
    if (s->vbe_index >= VBE_REG_COUNT)
        return 0;
    // While the capabilities bit is set in the enable register, the three mode registers report
    // the adapter's limits instead of the current mode. The stored values are kept and show again
    // once the bit is cleared.
    if (s->vbe_regs[VBE_REG_ENABLE] & VBE_CAPABILITIES) {
        switch (s->vbe_index) {
        case VBE_REG_XRES: return VBE_MAX_XRES;
        case VBE_REG_YRES: return VBE_MAX_YRES;
        case VBE_REG_BPP: return VBE_MAX_BPP;
        default: break;
        }
    }
    return s->vbe_regs[s->vbe_index];
}

// Bytes of video memory per scan line of a VBE mode width pixels wide.
static uint32_t vbe_line_bytes(unsigned bpp, uint32_t width)
{
    // Four-bit modes pack two pixels in a byte, so 800 pixels take 400 bytes. Other depths round
    // up to whole bytes: 15 bits use 2, so 800 pixels take 1600.
    return bpp == 4 ? width >> 1 : width * ((bpp + 7) >> 3);
}

static void vbe_enable(VGAState *s, uint32_t value)
{
    // Runs when the enable bit goes from 0 to 1, using the size and depth the guest stored
    // beforehand. It resets the virtual size and panning, then sets the ordinary VGA registers to
    // match the mode.
    uint16_t *r = s->vbe_regs;
    unsigned bpp = r[VBE_REG_BPP];
    uint32_t xres = r[VBE_REG_XRES], yres = r[VBE_REG_YRES];
    r[VBE_REG_VIRT_WIDTH] = uint16_t(xres);
    r[VBE_REG_VIRT_HEIGHT] = uint16_t(yres);
    r[VBE_REG_X_OFFSET] = r[VBE_REG_Y_OFFSET] = 0;
    s->vbe_line_offset = vbe_line_bytes(bpp, xres);
    s->vbe_start_addr = 0;
    if (!(value & VBE_KEEP_MEMORY)) {
        // The product is formed in 64 bits and capped at vram_size, so a mode larger than video
        // memory cannot make memset run past its end.
        uint64_t clear = uint64_t(yres) * s->vbe_line_offset;
        memset(s->vram, 0, size_t(clear < s->vram_size ? clear : s->vram_size));
    }
    // Selects graphics mode and the 64 KiB window at 0xa0000, which is the one mapping where
    // window_offset applies the bank.
    s->gr[6] = uint8_t((s->gr[6] & 0xf2) | 0x05);
    s->cr[0x17] |= 0x03;
    // Together with register 0x18 and bit 4 of register 7 set below, this raises the line compare
    // value to 0x3ff, putting the split-screen line at the far end of its range.
    s->cr[0x09] |= 0x40;
    s->cr[0x18] = 0xff;
    // Only the low eight bits of the pitch fit here. At 1024 pixels and 32 bits the line is 4096
    // bytes, 512 units, which stores 0; the full pitch is in vbe_line_offset.
    s->cr[0x13] = uint8_t(s->vbe_line_offset >> 3);
    s->cr[0x01] = uint8_t((xres >> 3) - 1);
    uint32_t h = yres - 1;
    s->cr[0x12] = uint8_t(h);
    // The last line number has ten bits: the low eight go to register 0x12, bit 8 to bit 1 here
    // and bit 9 to bit 6. For 768 lines h is 0x2ff, so register 0x12 gets 0xff, bit 1 is 0 and bit
    // 6 is 1.
    s->cr[0x07] = uint8_t((s->cr[0x07] & 0xbd) | ((h >> 7) & 0x02) | ((h >> 3) & 0x40));
    s->cr[0x07] |= 0x10;
    unsigned shift_control;
    if (bpp == 4) {
        s->sr[0x01] &= ~0x08;
        shift_control = 0;
    } else {
        // Depths from 8 bits up use chain-4 with all planes writable, so the window acts as plain
        // linear memory in vga_window_read8 and vga_window_write8. Four-bit modes do not set these
        // bits here.
        s->sr[0x04] |= 0x08;
        s->sr[0x02] |= 0x0f;
        shift_control = 2;
    }
    // Clears the double-scan bit and the character height, so each line is shown once, while
    // keeping the line compare bit set above.
    s->cr[0x09] &= 0x60;
    s->gr[0x05] = uint8_t((s->gr[0x05] & 0x9f) | (shift_control << 5));
}

static void vbe_offsets_update(VGAState *s)
{
    uint16_t *r = s->vbe_regs;
    unsigned bpp = r[VBE_REG_BPP];
    uint32_t x = r[VBE_REG_X_OFFSET];
    // 64-bit so that a y offset far beyond video memory cannot wrap back inside it.
    uint64_t start = uint64_t(r[VBE_REG_Y_OFFSET]) * s->vbe_line_offset +
                     (bpp == 4 ? x >> 1 : x * ((bpp + 7) >> 3));
    // The start address counts units of four bytes. With a 2560-byte line at 32 bits, y = 10 and x
    // = 8 give 25600 + 32 = 25632 bytes, stored as 6408. Results too large for the field are held
    // at the maximum instead of wrapping.
    start >>= 2;
    s->vbe_start_addr = start > UINT32_MAX ? UINT32_MAX : uint32_t(start);
}

void vbe_data_write(void *opaque, uint32_t, uint32_t value)
{
    auto *s = static_cast<VGAState *>(opaque);
    value &= 0xffff;
    uint16_t *r = s->vbe_regs;
    switch (s->vbe_index) {
    case VBE_REG_ID:
        // A version within the supported range is stored and others are ignored, so a guest can
        // learn what is supported by writing a version and reading it back.
        if (value >= VBE_ID_FIRST && value <= VBE_ID_LAST)
            r[VBE_REG_ID] = uint16_t(value);
        break;
    case VBE_REG_XRES:
        // Widths must be multiples of 8, in line with the character-based width that vbe_enable
        // writes. A rejected value leaves the old one in place without any error.
        if (value <= VBE_MAX_XRES && (value & 7) == 0)
            r[VBE_REG_XRES] = uint16_t(value);
        break;
    case VBE_REG_YRES:
        if (value <= VBE_MAX_YRES)
            r[VBE_REG_YRES] = uint16_t(value);
        break;
    case VBE_REG_BPP:
        if (value == 0)
            value = 8;
        if (value == 4 || value == 8 || value == 15 || value == 16 || value == 24 || value == 32)
            r[VBE_REG_BPP] = uint16_t(value);
        break;
    case VBE_REG_BANK: {
        // In four-bit modes each window byte stands for four bytes of video memory, so a quarter
        // of the banks covers it all: a mask of 0x7f shrinks to 0x1f.
        uint32_t mask = r[VBE_REG_BPP] == 4 ? s->vbe_bank_mask >> 2 : s->vbe_bank_mask;
        value &= mask;
        r[VBE_REG_BANK] = uint16_t(value);
        s->bank_offset = int32_t(value << 16);
        break;
    }
    case VBE_REG_ENABLE:
        // The mode is set up only on the change from disabled to enabled. Other writes, including
        // a repeated enable, just return the window to bank 0. The register is stored last because
        // this test needs its old value.
        if ((value & VBE_ENABLED) && !(r[VBE_REG_ENABLE] & VBE_ENABLED))
            vbe_enable(s, value);
        else
            s->bank_offset = 0;
        s->dac_8bit_mode = (value & VBE_8BIT_DAC) ? 1 : 0;
        r[VBE_REG_ENABLE] = uint16_t(value);
        break;
    case VBE_REG_VIRT_WIDTH: {
        if (value < r[VBE_REG_XRES])
            break;
        uint32_t line_offset = vbe_line_bytes(r[VBE_REG_BPP], value);
        // A zero line length, from a zero width or an unset depth, must be stopped here because
        // the next step divides by it.
        if (line_offset == 0)
            break;
        // The virtual height is whatever fits in memory: 1024 pixels at 8 bits in 8 MiB gives 8192
        // lines. If that is less than the visible height, the whole request is dropped and the old
        // pitch stays.
        uint32_t h = s->vram_size / line_offset;
        if (h >= r[VBE_REG_YRES]) {
            r[VBE_REG_VIRT_WIDTH] = uint16_t(value);
            r[VBE_REG_VIRT_HEIGHT] = uint16_t(h);
            s->vbe_line_offset = line_offset;
        }
        break;
    }
    case VBE_REG_X_OFFSET:
    case VBE_REG_Y_OFFSET:
        r[s->vbe_index] = uint16_t(value);
        vbe_offsets_update(s);
        break;
    default: break;
    }
}

// The byte offset in video memory that a window address selects, or -1 outside the window.
static int64_t window_offset(VGAState *s, uint32_t addr)
{
    // The window starts on a multiple of 128 KiB, so masking yields the offset within it, 0 for
    // 0xa0000.
    uint32_t offset = addr & 0x1ffff;
    // Bits 2 and 3 of graphics register 6 choose the mapping: the full 128 KiB, 64 KiB at 0xa0000,
    // 32 KiB at 0xb0000 or 32 KiB at 0xb8000. Only the second adds the bank: with bank 3, address
    // 0xa0010 selects 0x30010.
    switch ((s->gr[6] >> 2) & 3) {
    case 0: return offset;
    case 1:
        if (offset >= 0x10000)
            return -1;
        return int64_t(offset) + s->bank_offset;
    case 2:
        if (offset < 0x10000 || offset >= 0x18000)
            return -1;
        return offset - 0x10000;
    default:
        if (offset < 0x18000)
            return -1;
        return offset - 0x18000;
    }
}

void vga_vram_mark_dirty(VGAState *s, uint32_t offset)
{
    uint32_t ram = s->vram_ram_offset + offset;
    // Translated code overlapping the written byte is discarded before the write is recorded. Both
    // steps are skipped when the dirty state is already full, which keeps repeated writes cheap.
    if (!ram_dirty_is_full(ram)) {
        tb_invalidate_range(ram, uint64_t(ram) + 1, 0);
        ram_dirty_record_write(ram);
    }
}

uint32_t vga_window_read8(VGAState *s, uint32_t addr)
{
    int64_t offset = window_offset(s, addr);
    if (offset < 0)
        return 0xff;
    uint64_t size = s->vram_size;
    // Chain-4 is tested first and so takes priority over odd/even. The offset is used directly as
    // a byte position in video memory.
    if (s->sr[4] & 0x08) {
        if (uint64_t(offset) >= size)
            return 0xff;
        return s->vram[offset];
    }
    if (s->gr[5] & 0x10) {
        // In odd/even mode the lowest address bit picks the plane within a pair, and bit 1 of
        // register 4 picks the pair. Offset 5 with that bit clear reads byte 4 * 2 + 1 = 9, which
        // is in plane 1.
        uint64_t a = 4 * uint64_t(offset >> 1) + ((s->gr[4] & 2) | (offset & 1));
        return a < size ? s->vram[a] : 0xff;
    }
    // In planar mode one address covers four bytes, one per plane, so the whole group has to lie
    // inside video memory.
    if (4 * uint64_t(offset) + 4 > size)
        return 0xff;
    // The read loads all four planes into the latch even though one byte is returned. Later planar
    // writes merge with this latch.
    memcpy(&s->latch, s->vram + 4 * offset, 4);
    if (!(s->gr[5] & 0x08))
        return (s->latch >> ((s->gr[4] & 3) * 8)) & 0xff;
    // Read mode 1 compares colours. Differing bits are kept for the planes named in register 7,
    // then folded into one byte and inverted, so a 1 marks a pixel that matches. A latch of
    // 0x00ff00ff with colour 5 and all planes compared gives 0xff.
    uint32_t c = (s->latch ^ vga_plane_mask16[s->gr[2] & 0x0f]) & vga_plane_mask16[s->gr[7] & 0x0f];
    c |= c >> 16;
    c |= c >> 8;
    return ~c & 0xff;
}

void vga_window_write8(VGAState *s, uint32_t addr, uint32_t value)
{
    int64_t offset = window_offset(s, addr);
    if (offset < 0)
        return;
    value &= 0xff;
    uint64_t size = s->vram_size;
    if (s->sr[4] & 0x08) {
        unsigned plane = offset & 3;
        // The map mask decides whether this byte's plane may be written. A blocked or out-of-range
        // write changes nothing and marks nothing dirty.
        if ((s->sr[2] & (1u << plane)) && uint64_t(offset) < size) {
            s->vram[offset] = uint8_t(value);
            s->planes_written |= 1u << plane;
            vga_vram_mark_dirty(s, uint32_t(offset));
        }
        return;
    }
    if (s->gr[5] & 0x10) {
        unsigned plane = (s->gr[4] & 2) | (offset & 1);
        uint64_t a = 4 * uint64_t(offset >> 1) + plane;
        if ((s->sr[2] & (1u << plane)) && a < size) {
            s->vram[a] = uint8_t(value);
            s->planes_written |= 1u << plane;
            vga_vram_mark_dirty(s, uint32_t(a));
        }
        return;
    }
    if (4 * uint64_t(offset) + 4 > size)
        return;
    unsigned rot = s->gr[3] & 7;
    // Rotates a byte right by the count in register 3: 0x81 with a count of 1 gives 0xc0. A count
    // of 0 is harmless, since the copy shifted left by 8 is masked off.
    auto ror = [rot](uint32_t v) { return ((v >> rot) | (v << (8 - rot))) & 0xff; };
    uint32_t mask = s->gr[8];
    uint32_t v;
    switch (s->gr[5] & 3) {
    case 0:
        // Write mode 0 copies the rotated byte to all four planes. Planes enabled in register 1
        // then take solid 0x00 or 0xff from register 0 instead.
        v = ror(value) * 0x01010101u;
        v = (v & ~vga_plane_mask16[s->gr[1] & 0x0f]) | (vga_plane_mask16[s->gr[0] & 0x0f] & vga_plane_mask16[s->gr[1] & 0x0f]);
        break;
    // Write mode 1 stores the latch unchanged, skipping the logic operation and the bit mask. A
    // read followed by such a write copies four planes at once.
    case 1: v = s->latch; goto plane_write;
    case 2: v = vga_plane_mask16[value & 0x0f]; break;
    default:
        // In write mode 3 the processor's byte does not supply the colour. It narrows the bit
        // mask, and register 0 gives the colour.
        mask = s->gr[8] & ror(value);
        v = vga_plane_mask16[s->gr[0] & 0x0f];
        break;
    }
    switch (s->gr[3] >> 3) {
    case 1: v &= s->latch; break;
    case 2: v |= s->latch; break;
    case 3: v ^= s->latch; break;
    default: break;
    }
    {
        // Bits masked out come from the latch, not from current memory, so software reads the
        // address first to preserve them. The braces keep m out of scope at plane_write, since the
        // goto may not jump past its initialisation.
        uint32_t m = mask * 0x01010101u;
        v = (v & m) | (s->latch & ~m);
    }
plane_write: {
    uint32_t pm = vga_plane_mask16[s->sr[2] & 0x0f];
    s->planes_written |= s->sr[2];
    uint32_t word;
    memcpy(&word, s->vram + 4 * offset, 4);
    // Planes outside the map mask keep the bytes already in video memory, whichever write mode
    // produced v.
    word = (word & ~pm) | (v & pm);
    memcpy(s->vram + 4 * offset, &word, 4);
    vga_vram_mark_dirty(s, uint32_t(4 * offset));
}
}

uint32_t vga_window_read16(VGAState *s, uint32_t addr)
{
    // Each byte takes the full 8-bit path, so plane selection and window limits apply per address.
    // The first address supplies the low byte.
    return vga_window_read8(s, addr) | vga_window_read8(s, addr + 1) << 8;
}

uint32_t vga_window_read32(VGAState *s, uint32_t addr)
{
    uint32_t v = 0;
    // Bytes are read in ascending order, so in planar mode the latch ends up holding the planes of
    // the last in-range address.
    for (unsigned i = 0; i < 4; i++)
        v |= vga_window_read8(s, addr + i) << (8 * i);
    return v;
}

void vga_window_write16(VGAState *s, uint32_t addr, uint32_t value)
{
    // Rotation, set/reset and masking work on each byte separately, not on the 16-bit value.
    // Writes do not alter the latch, so both bytes merge with the same latched data.
    vga_window_write8(s, addr, value & 0xff);
    vga_window_write8(s, addr + 1, (value >> 8) & 0xff);
}

void vga_window_write32(VGAState *s, uint32_t addr, uint32_t value)
{
    // The lowest byte goes to the lowest address: 0x44332211 writes 0x11 first and 0x44 last.
    for (unsigned i = 0; i < 4; i++)
        vga_window_write8(s, addr + i, (value >> (8 * i)) & 0xff);
}
