// The Cirrus adapters on a test bench: every raster operation of every variant and depth against
// a byte-wise reference, the extension registers, hidden DAC, banks, write modes 4 and 5, the
// blitter's bounds and transfers, the hardware cursor and the saved state.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../core/memory_transport.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/display/cirrus-vga.h"
#include "pci_test_util.h"
#include "state/savevm.h"
#include "ui/console.h"
#include "ui/display.h"

namespace {

// ---- the raster operations against a reference ----

// The formula of a GR32 code on one byte; codes outside the sixteen leave the byte alone.
uint8_t ref_formula(uint8_t code, uint8_t d, uint8_t s)
{
    switch (code) {
    case 0x00: return 0;
    case 0x05: return s & d;
    case 0x09: return uint8_t(s & ~d);
    case 0x0b: return uint8_t(~d);
    case 0x0d: return s;
    case 0x0e: return 0xff;
    case 0x50: return uint8_t(~s & d);
    case 0x59: return s ^ d;
    case 0x6d: return s | d;
    case 0x90: return uint8_t(~s | ~d);
    case 0x95: return uint8_t(~(s ^ d));
    case 0xad: return uint8_t(s | ~d);
    case 0xd0: return uint8_t(~s);
    case 0xd6: return uint8_t(~s | d);
    case 0xda: return uint8_t(~(s | d));
    default: return d;
    }
}

bool code_listed(uint8_t code)
{
    for (uint8_t c : {0x00, 0x05, 0x06, 0x09, 0x0b, 0x0d, 0x0e, 0x50, 0x59, 0x6d, 0x90, 0x95, 0xad, 0xd0, 0xd6, 0xda})
        if (c == code)
            return true;
    return false;
}

enum Variant {
    COPY_FWD,
    COPY_BKWD,
    TRANSP_FWD,
    TRANSP_BKWD,
    PATTERN_FILL,
    EXPAND_TRANSP,
    EXPAND,
    EXPAND_PATTERN_TRANSP,
    EXPAND_PATTERN,
    SOLID_FILL,
};
const char *const variant_names[] = {"copy fwd", "copy bkwd", "transp fwd", "transp bkwd", "pattern fill",
                                     "expand transp", "expand", "expand pattern transp", "expand pattern",
                                     "solid fill"};

struct Geometry {
    int width, height, dst_pitch, src_pitch;
    uint8_t gr2f;
    uint32_t src_addr;
    bool invert;
};

constexpr int BUF = 2048, BASE = 600;  // each buffer, and where rectangles start within it

struct RopCase {
    std::unique_ptr<CirrusState> owner = std::make_unique<CirrusState>();
    CirrusState *s = owner.get();
    std::vector<uint8_t> dst = std::vector<uint8_t>(BUF), src = std::vector<uint8_t>(BUF), expect;

    RopCase(const Geometry &g, int bytes, uint32_t seed)
    {
        memset(s, 0, sizeof *s);
        std::mt19937 rng(seed);
        for (auto &b : dst)
            b = uint8_t(rng() & 0x0f);  // few values, so that colour keys hit
        for (auto &b : src)
            b = uint8_t(rng());
        s->vga.gr[0x2f] = g.gr2f;
        s->vga.gr[0x34] = dst[BASE + 1];
        s->vga.gr[0x35] = dst[BASE + 2];
        s->blt_src_addr = g.src_addr;
        s->blt_mode_ext = g.invert ? CIRRUS_BLTMODEEXT_COLOREXPINV : 0;
        s->blt_fg = 0x8c4a2e17u & (bytes == 4 ? ~0u : (1u << (8 * bytes)) - 1);
        s->blt_bg = 0x5193d6b8u & (bytes == 4 ? ~0u : (1u << (8 * bytes)) - 1);
        expect = dst;
    }
    uint8_t colour_byte(uint32_t col, int byte) const { return uint8_t(col >> (8 * byte)); }
};

// The skips a member uses, from GR2F: bytes of destination, bits of source.
void ref_skips(Variant v, uint8_t gr2f, int b, int *dst_skip, int *src_skip)
{
    bool transparent = v == EXPAND_TRANSP || v == EXPAND_PATTERN_TRANSP;
    if (v == SOLID_FILL) {
        *dst_skip = *src_skip = 0;
    } else if (v == PATTERN_FILL) {
        *dst_skip = b == 3 ? gr2f & 0x1f : (gr2f & 7) * b;
        *src_skip = 0;
    } else if (b == 3 && transparent) {
        *dst_skip = gr2f & 0x1f;
        *src_skip = *dst_skip / 3;
    } else {
        *src_skip = gr2f & 7;
        *dst_skip = *src_skip * b;
    }
}

// Computes what the member must leave in the destination, pixel by pixel.
void ref_run(RopCase &c, Variant v, uint8_t code, int b, const Geometry &g)
{
    auto &d = c.expect;
    const auto &s = c.src;
    auto put = [&](int at, uint32_t col) {
        for (int i = 0; i < b; i++)
            d[at + i] = ref_formula(code, d[at + i], c.colour_byte(col, i));
    };
    if (!code_listed(code) || code == 0x06)
        return;
    int dst_skip, src_skip;
    ref_skips(v, g.gr2f, b, &dst_skip, &src_skip);
    switch (v) {
    case COPY_FWD:
        if (g.height > 1 && (g.dst_pitch < g.width || g.src_pitch < g.width))
            return;
        for (int y = 0; y < g.height; y++)
            for (int x = 0; x < g.width; x++) {
                int at = BASE + y * g.dst_pitch + x;
                d[at] = ref_formula(code, d[at], s[BASE + y * g.src_pitch + x]);
            }
        return;
    case COPY_BKWD:
        for (int y = 0; y < g.height; y++)
            for (int x = 0; x < g.width; x++) {
                int at = BASE - y * g.dst_pitch - x;
                d[at] = ref_formula(code, d[at], s[BASE - y * g.src_pitch - x]);
            }
        return;
    case TRANSP_FWD:
    case TRANSP_BKWD: {
        bool back = v == TRANSP_BKWD;
        int sign = back ? -1 : 1;
        int step = b == 1 ? 1 : 2;
        for (int y = 0; y < g.height; y++)
            for (int x = 0; x < g.width; x += step) {
                // the element's bytes, low address first
                int lo = back ? -(x + step - 1) : x;
                int dat = BASE + sign * y * g.dst_pitch + lo, sat = BASE + sign * y * g.src_pitch + lo;
                uint8_t p0 = ref_formula(code, d[dat], s[sat]);
                uint8_t p1 = step == 2 ? ref_formula(code, d[dat + 1], s[sat + 1]) : 0;
                bool keyed = p0 == c.s->vga.gr[0x34] && (step == 1 || p1 == c.s->vga.gr[0x35]);
                if (!keyed) {
                    d[dat] = p0;
                    if (step == 2)
                        d[dat + 1] = p1;
                }
            }
        return;
    }
    default: break;
    }
    const int pattern_pitch = b == 1 ? 8 : b == 2 ? 16 : 32;
    for (int y = 0; y < g.height; y++) {
        int row = BASE + y * g.dst_pitch;
        int row_py = int((g.src_addr + unsigned(y)) & 7);
        int stream_bytes = 0;
        if (v == EXPAND || v == EXPAND_TRANSP) {
            int pixels = g.width > dst_skip ? (g.width - dst_skip + b - 1) / b : 0;
            stream_bytes = std::max(1, (std::min(src_skip, 8) + pixels + 7) / 8);
        }
        for (int k = 0;; k++) {
            int x = dst_skip + k * b;
            if (x >= g.width)
                break;
            switch (v) {
            case PATTERN_FILL: {
                const uint8_t *prow = &s[BASE + row_py * pattern_pitch];
                uint32_t col = 0;
                if (b == 3) {
                    int px = (dst_skip / 3 + k) & 7;
                    col = prow[3 * px] | prow[3 * px + 1] << 8 | prow[3 * px + 2] << 16;
                } else {
                    int at = x & (8 * b - 1);
                    for (int i = 0; i < b; i++)
                        col |= uint32_t(prow[at + i]) << (8 * i);
                }
                put(row + x, col);
                break;
            }
            case EXPAND:
            case EXPAND_TRANSP: {
                int bit = std::min(src_skip, 8) + k;
                uint8_t byte = s[BASE + y * stream_bytes + bit / 8];
                bool set = (byte >> (7 - bit % 8)) & 1;
                if (v == EXPAND)
                    put(row + x, set ? c.s->blt_fg : c.s->blt_bg);
                else if (set != g.invert)
                    put(row + x, g.invert ? c.s->blt_bg : c.s->blt_fg);
                break;
            }
            case EXPAND_PATTERN:
            case EXPAND_PATTERN_TRANSP: {
                uint8_t byte = s[BASE + row_py];
                bool set = (byte >> ((7 - src_skip - k) & 7)) & 1;
                if (v == EXPAND_PATTERN)
                    put(row + x, set ? c.s->blt_fg : c.s->blt_bg);
                else if (set != g.invert)
                    put(row + x, g.invert ? c.s->blt_bg : c.s->blt_fg);
                break;
            }
            case SOLID_FILL: put(row + x, c.s->blt_fg); break;
            default: break;
            }
        }
    }
}

void run_member(RopCase &c, Variant v, uint8_t code, int b, const Geometry &g)
{
    int row = rop_code_to_row[code], depth = b - 1;
    uint8_t *d = c.dst.data() + BASE;
    const uint8_t *s = c.src.data() + BASE;
    switch (v) {
    case COPY_FWD: rop_copy_fwd_table[row](c.s, d, s, g.dst_pitch, g.src_pitch, g.width, g.height); break;
    case COPY_BKWD: rop_copy_bkwd_table[row](c.s, d, s, -g.dst_pitch, -g.src_pitch, g.width, g.height); break;
    case TRANSP_FWD: rop_copy_transp_fwd_table[row][b - 1](c.s, d, s, g.dst_pitch, g.src_pitch, g.width, g.height); break;
    case TRANSP_BKWD:
        rop_copy_transp_bkwd_table[row][b - 1](c.s, d, s, -g.dst_pitch, -g.src_pitch, g.width, g.height);
        break;
    case PATTERN_FILL: rop_pattern_fill_table[row][depth](c.s, d, s, g.dst_pitch, 0, g.width, g.height); break;
    case EXPAND_TRANSP: rop_expand_transp_table[row][depth](c.s, d, s, g.dst_pitch, 0, g.width, g.height); break;
    case EXPAND: rop_expand_table[row][depth](c.s, d, s, g.dst_pitch, 0, g.width, g.height); break;
    case EXPAND_PATTERN_TRANSP:
        rop_expand_pattern_transp_table[row][depth](c.s, d, s, g.dst_pitch, 0, g.width, g.height);
        break;
    case EXPAND_PATTERN: rop_expand_pattern_table[row][depth](c.s, d, s, g.dst_pitch, 0, g.width, g.height); break;
    case SOLID_FILL: rop_solid_fill_table[row][depth](c.s, d, g.dst_pitch, g.width, g.height); break;
    }
}

TEST(CirrusRop, EveryRowVariantAndDepthMatchesTheReference)
{
    const Geometry geometries[] = {
        {27, 3, 40, 36, 0x05, 0x1235, false},
        {27, 3, 40, 36, 0x1a, 0x1233, true},  // a 24-bit byte skip of 26 (source skip 8)
        {10, 2, 16, 16, 0x00, 0x0, false},    // a width ending inside a 32-bit pixel
        {33, 4, 48, 20, 0x06, 0x7, true},     // a source pitch below the width: copies refuse
        {12, 1, 4, 4, 0x02, 0x1, false},      // one row: no pitch to check
    };
    std::vector<uint8_t> codes = {0x00, 0x05, 0x06, 0x09, 0x0b, 0x0d, 0x0e, 0x50, 0x59,
                                  0x6d, 0x90, 0x95, 0xad, 0xd0, 0xd6, 0xda, 0x01, 0xff};
    int failures = 0;
    uint32_t seed = 1;
    for (const Geometry &g : geometries)
        for (int vi = COPY_FWD; vi <= SOLID_FILL; vi++)
            for (int b = 1; b <= 4; b++) {
                auto v = Variant(vi);
                bool depthless = v == COPY_FWD || v == COPY_BKWD;
                bool keyed = v == TRANSP_FWD || v == TRANSP_BKWD;
                if ((depthless && b > 1) || (keyed && b > 2))
                    continue;
                for (uint8_t code : codes) {
                    RopCase c(g, b, seed++);
                    ref_run(c, v, code, b, g);
                    run_member(c, v, code, b, g);
                    if (c.dst != c.expect && failures++ < 10) {
                        size_t at = 0;
                        while (c.dst[at] == c.expect[at])
                            at++;
                        ADD_FAILURE() << variant_names[v] << " code 0x" << std::hex << int(code) << " bytes " << b
                                      << " width " << std::dec << g.width << " gr2f 0x" << std::hex << int(g.gr2f)
                                      << ": byte " << std::dec << int(at) - BASE << " is 0x" << std::hex
                                      << int(c.dst[at]) << ", expected 0x" << int(c.expect[at]);
                    }
                }
            }
    EXPECT_EQ(failures, 0);
}

// The edge cases both descriptions of the operations name, each on a small fixture.
TEST(CirrusRop, NamedEdgeCases)
{
    auto state = std::make_unique<CirrusState>();
    CirrusState *s = state.get();
    memset(s, 0, sizeof *s);
    uint8_t d[64], src[64];

    // Colour expansion at 16 bits, GR2F = 2, width 12: pixels 2-5 from bits 5-2 of one byte,
    // the next row from the next byte.
    memset(d, 0, sizeof d);
    src[0] = 0x24, src[1] = 0x20;  // bits 5 and 2 set; row 1 starts at bit 5 of the next byte
    s->vga.gr[0x2f] = 2, s->blt_fg = 0xaaaa, s->blt_bg = 0x5555;
    rop_expand_table[rop_code_to_row[0x0d]][1](s, d, src, 16, 0, 12, 2);
    const uint16_t row0[6] = {0, 0, 0xaaaa, 0x5555, 0x5555, 0xaaaa};
    EXPECT_EQ(memcmp(d, row0, sizeof row0), 0);
    EXPECT_EQ(d[16 + 4], 0xaa) << "row 1, pixel 2, takes bit 7 of the next byte";

    // Depth 16, GR2F = 3: destination byte 6 and source mask 0x10.
    memset(d, 0, sizeof d);
    src[0] = 0x10;
    s->vga.gr[0x2f] = 3;
    rop_expand_transp_table[rop_code_to_row[0x0d]][1](s, d, src, 16, 0, 8, 1);
    EXPECT_EQ(d[5], 0);
    EXPECT_EQ(d[6], 0xaa);

    // A 24-bit pattern fill with GR2F = 6 starts at byte 6 with pattern pixel 2.
    memset(d, 0, sizeof d);
    for (int i = 0; i < 32; i++)
        src[i] = uint8_t(0x10 + i);
    s->vga.gr[0x2f] = 6, s->blt_src_addr = 0;
    rop_pattern_fill_table[rop_code_to_row[0x0d]][2](s, d, src, 64, 0, 12, 1);
    EXPECT_EQ(d[5], 0);
    EXPECT_EQ(d[6], 0x16) << "pattern byte 3 x 2";

    // 24 bits, GR2F = 6: the transparent expansion skips two pixels (mask 0x20), the opaque one six.
    memset(d, 0, sizeof d);
    src[0] = 0x20, src[1] = 0;
    s->blt_fg = 0x112233;
    rop_expand_transp_table[rop_code_to_row[0x0d]][2](s, d, src, 64, 0, 24, 1);
    EXPECT_EQ(d[6], 0x33);
    EXPECT_EQ(d[5], 0);
    memset(d, 0, sizeof d);
    src[0] = 0x02;  // bit 1: pixel 6
    s->blt_bg = 0;
    rop_expand_table[rop_code_to_row[0x0d]][2](s, d, src, 64, 0, 21, 1);
    EXPECT_EQ(d[18], 0x33);
    EXPECT_EQ(d[17], 0);

    // An opaque pattern expansion from a source address ending in 5 starts with byte 5 and wraps.
    memset(d, 0, sizeof d);
    for (int i = 0; i < 8; i++)
        src[i] = uint8_t(i == 5 || i == 0 ? 0x80 : 0);
    s->vga.gr[0x2f] = 0, s->blt_src_addr = 5, s->blt_fg = 1, s->blt_bg = 2;
    rop_expand_pattern_table[rop_code_to_row[0x0d]][0](s, d, src, 1, 0, 1, 4);
    EXPECT_EQ(d[0], 1);  // byte 5
    EXPECT_EQ(d[1], 2);  // byte 6
    EXPECT_EQ(d[3], 1);  // byte 0 after the wrap

    // A solid fill at 32 bits of width 10 writes 12 bytes.
    memset(d, 0, sizeof d);
    s->blt_fg = 0xffffffff;
    rop_solid_fill_table[rop_code_to_row[0x0d]][3](s, d, 64, 10, 1);
    EXPECT_EQ(d[11], 0xff);
    EXPECT_EQ(d[12], 0);

    // A 16-bit transparent copy stores a pixel whose low byte is the key but not its high byte.
    memset(d, 0, sizeof d);
    src[0] = 0x12, src[1] = 0x34;
    s->vga.gr[0x34] = 0x12, s->vga.gr[0x35] = 0x00;
    rop_copy_transp_fwd_table[rop_code_to_row[0x0d]][1](s, d, src, 2, 2, 2, 1);
    EXPECT_EQ(d[0], 0x12);
    EXPECT_EQ(d[1], 0x34);

    // Rows 14 and 15 and the members that ignore the source.
    EXPECT_EQ(rop_code_to_row[0xd6], 14);
    EXPECT_EQ(rop_code_to_row[0xda], 15);
    EXPECT_EQ(rop_code_to_row[0x01], 2);
}

// ---- the adapter on a bench ----

struct CirrusBench {
    std::unique_ptr<CirrusState> owner = std::make_unique<CirrusState>();
    CirrusState *s = owner.get();

    explicit CirrusBench(uint8_t chip = CIRRUS_ID_CLGD5446)
    {
        memset(s, 0, sizeof *s);
        cirrus_state_init(s, chip, chip == CIRRUS_ID_CLGD5446 ? CIRRUS_BUSTYPE_PCI : CIRRUS_BUSTYPE_ISA);
        s->vga.display =
            graphic_console_init(s->vga.hw_update, s->vga.hw_invalidate, s->vga.hw_screen_dump, s->vga.hw_text_update, s);
    }
    ~CirrusBench()
    {
        reset_handler_remove(cirrus_reset, s);  // a later machine reset must not reach the freed state
        release_ports();
        for (int slot : {s->vga_window_slot, s->linear_slot, s->blt_window_slot, s->mmio_slot})
            io_mem_unregister(slot);
    }
    // Gives the VGA ports back, so that the next bench can claim them.
    void release_ports()
    {
        ioport_reset_range(0x3c0, 16);
        ioport_reset_range(0x3b4, 2);
        ioport_reset_range(0x3d4, 2);
        ioport_reset_range(0x3ba, 1);
        ioport_reset_range(0x3da, 1);
    }
    void out(uint32_t port, uint32_t v) { cirrus_port_write(s, port, v); }
    uint32_t in(uint32_t port) { return cirrus_port_read(s, port); }
    void sr(unsigned i, unsigned v) { out(0x3c4, i), out(0x3c5, v); }
    unsigned sr_read(unsigned i) { return out(0x3c4, i), in(0x3c5); }
    void gr(unsigned i, unsigned v) { out(0x3ce, i), out(0x3cf, v); }
    unsigned gr_read(unsigned i) { return out(0x3ce, i), in(0x3cf); }
    void cr(unsigned i, unsigned v) { out(0x3b4, i), out(0x3b5, v); }  // after reset MSR selects mono
    unsigned cr_read(unsigned i) { return out(0x3b4, i), in(0x3b5); }
    void gr16(unsigned i, unsigned v) { gr(i, v & 0xff), gr(i + 1, v >> 8); }
    // Programs a blit; pitches and addresses as given, the mode with its pixel width bits.
    void blit(unsigned width, unsigned height, unsigned dst, unsigned dst_pitch, unsigned src, unsigned src_pitch,
              unsigned mode, unsigned rop, unsigned ext = 0)
    {
        gr16(0x20, width - 1);
        gr16(0x22, height - 1);
        gr16(0x24, dst_pitch);
        gr16(0x26, src_pitch);
        gr16(0x28, dst & 0xffff), gr(0x2a, dst >> 16);
        gr16(0x2c, src & 0xffff), gr(0x2e, src >> 16);
        gr(0x30, mode), gr(0x32, rop), gr(0x33, ext);
        gr(0x31, CIRRUS_BLT_START);
    }
};

struct CirrusTest : testing::Test {
    void SetUp() override
    {
        memset(consoles, 0, sizeof consoles);
        console_count = 0;
        active_console = nullptr;
        settings.vga_retrace_method = 0;
    }
};

TEST_F(CirrusTest, ResetValuesPerChip)
{
    {
    CirrusBench pci;
    EXPECT_EQ(pci.sr_read(0x06), 0x0fu);
    EXPECT_EQ(pci.sr_read(0x1f), 0x2du);
    EXPECT_EQ(pci.sr_read(0x0f), 0x98u);
    EXPECT_EQ(pci.sr_read(0x17), 0x20u);
    EXPECT_EQ(pci.sr_read(0x15), 0x04u);
    EXPECT_EQ(pci.gr_read(0x18), 0x0fu);
    EXPECT_EQ(pci.cr_read(0x27), 0xb8u);
    EXPECT_EQ(pci.s->vga.vram[0], 0xff);
    EXPECT_EQ(pci.s->vga.vram[0x3fffff], 0xff);
    EXPECT_EQ(pci.s->addr_mask, 0x3fffffu);
    EXPECT_EQ(pci.s->mmio_window_mask, 0x3fff00u);
    }
    CirrusBench isa(CIRRUS_ID_CLGD5430);
    EXPECT_EQ(isa.sr_read(0x1f), 0x22u);
    EXPECT_EQ(isa.sr_read(0x0f), 0x18u);
    EXPECT_EQ(isa.sr_read(0x17), 0x38u);
    EXPECT_EQ(isa.sr_read(0x15), 0x03u);
    EXPECT_EQ(isa.cr_read(0x27), 0xa0u);
    EXPECT_EQ(isa.s->addr_mask, 0x1fffffu);
}

TEST_F(CirrusTest, ExtensionRegisterRules)
{
    CirrusBench b;
    b.sr(0x06, 0x12 | 0x08);  // bit 3 does not count
    EXPECT_EQ(b.sr_read(0x06), 0x12u);
    b.sr(0x06, 0x13);
    EXPECT_EQ(b.sr_read(0x06), 0x0fu);
    b.sr(0x50, 0x10);  // SR10 through index 0x50: x = value * 8 + 2
    EXPECT_EQ(b.s->hw_cursor_x, 0x82u);
    EXPECT_EQ(b.sr_read(0x10), 0x10u);
    EXPECT_EQ(b.sr_read(0x30), 0x10u);
    b.sr(0xf1, 0x03);
    EXPECT_EQ(b.s->hw_cursor_y, 0x1fu);
    b.sr(0x17, 0xff);
    EXPECT_EQ(b.sr_read(0x17), 0xe7u) << "bits 3-5 keep their reset value";
    b.sr(0x05, 0x55);
    EXPECT_EQ(b.sr_read(0x05), 0u);
    EXPECT_EQ(b.sr_read(0x20), 0xffu);
    b.gr(0x00, 0xab);
    b.gr(0x01, 0xcd);
    EXPECT_EQ(b.gr_read(0x00), 0xabu);
    EXPECT_EQ(b.s->vga.gr[0], 0x0bu);
    EXPECT_EQ(b.gr_read(0x01), 0xcdu);
    EXPECT_EQ(b.s->vga.gr[1], 0x0du);
    b.gr(0x21, 0xff);
    EXPECT_EQ(b.gr_read(0x21), 0x1fu);
    b.gr(0x2a, 0xff);
    EXPECT_EQ(b.gr_read(0x2a), 0x3fu);
    b.gr(0x0c, 0x12);
    EXPECT_EQ(b.gr_read(0x0c), 0u);
    EXPECT_EQ(b.gr_read(0x3a), 0xffu);
    b.cr(0x1d, 0x80);
    EXPECT_EQ(b.cr_read(0x1d), 0x80u);
    b.cr(0x1e, 0x80);
    EXPECT_EQ(b.cr_read(0x1e), 0xffu);
    b.in(0x3ba);  // flip-flop to 0
    b.out(0x3c0, 0x25);
    EXPECT_EQ(b.cr_read(0x24), 0x80u);
    EXPECT_EQ(b.cr_read(0x26), 0x25u);
}

TEST_F(CirrusTest, HiddenDacOpensOnTheFifthRead)
{
    CirrusBench b;
    b.in(0x3c8);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(b.in(0x3c6), 0xffu);
    EXPECT_EQ(b.in(0x3c6), 0u);
    for (int i = 0; i < 4; i++)
        b.in(0x3c6);
    b.out(0x3c6, 0xc1);
    EXPECT_EQ(b.s->cirrus_hidden_dac_data, 0xc1);
    b.out(0x3c6, 0x00);  // the count started again
    EXPECT_EQ(b.s->cirrus_hidden_dac_data, 0xc1);
    b.sr(0x07, 0x03);
    EXPECT_EQ(cirrus_bpp(&b.s->vga), 16);
    b.s->cirrus_hidden_dac_data = 0xc0;
    EXPECT_EQ(cirrus_bpp(&b.s->vga), 15);
    // With SR12 bit 1 the DAC data port reaches the cursor palette.
    b.sr(0x12, 0x02);
    b.out(0x3c8, 0x1f);
    b.out(0x3c9, 1), b.out(0x3c9, 2), b.out(0x3c9, 3);
    EXPECT_EQ(b.s->hidden_palette[45], 1);
    EXPECT_EQ(b.s->hidden_palette[47], 3);
    EXPECT_EQ(b.s->vga.palette[0x1f * 3], 0);
}

TEST_F(CirrusTest, BanksAndTheirLimits)
{
    CirrusBench b;
    b.sr(0x07, 0x01);
    b.gr(0x0b, 0x20);
    b.gr(0x09, 1);
    EXPECT_EQ(b.s->bank_base[0], 0x4000u);
    EXPECT_EQ(b.s->bank_base[1], 0xc000u);
    b.s->vga.vram[0x4010] = 0x5a;
    EXPECT_EQ(cirrus_window_read8(b.s, 0x10), 0x5au);
    b.gr(0x0b, 0x01);  // two banks, 4 KB granularity
    b.gr(0x0a, 0x08);
    EXPECT_EQ(b.s->bank_base[1], 0x8000u);
    // A bank reaching the end of usable memory reads all ones past it and drops those writes.
    b.gr(0x0b, 0x21);
    b.gr(0x0a, 0xff);  // 16 KB below the end of 4 MB
    EXPECT_EQ(b.s->bank_limit[1], 0x4000u);
    b.s->vga.vram[0x3fc000] = 0x11;
    EXPECT_EQ(cirrus_window_read8(b.s, 0x8000), 0x11u);
    EXPECT_EQ(cirrus_window_read8(b.s, 0xc000), 0xffu);
    cirrus_window_write8(b.s, 0xc000, 0x22);
    EXPECT_EQ(b.s->vga.vram[0], 0xff);
    EXPECT_EQ(cirrus_window_read8(b.s, 0x10000), 0xffu);
    b.release_ports();
    // On the 2 MB chip the same offset lies beyond the end: nothing at all.
    CirrusBench isa(CIRRUS_ID_CLGD5430);
    isa.sr(0x07, 0x01);
    isa.gr(0x0b, 0x21);
    isa.gr(0x0a, 0xff);
    EXPECT_EQ(isa.s->bank_base[1], 0u);
    EXPECT_EQ(isa.s->bank_limit[1], 0u);
    EXPECT_EQ(cirrus_window_read8(isa.s, 0x8000), 0xffu);
}

TEST_F(CirrusTest, WriteModesFourAndFive)
{
    CirrusBench b;
    b.sr(0x07, 0x01);
    b.gr(0x0b, 0x04);
    b.gr(0x00, 0x11), b.gr(0x01, 0x99);
    memset(b.s->vga.vram, 0x44, 32);
    b.gr(0x05, 0x04);
    cirrus_window_write8(b.s, 0, 0xa5);
    const uint8_t mode4[8] = {0x99, 0x44, 0x99, 0x44, 0x44, 0x99, 0x44, 0x99};
    EXPECT_EQ(memcmp(b.s->vga.vram, mode4, 8), 0);
    b.gr(0x05, 0x05);
    cirrus_window_write8(b.s, 0, 0xa5);
    const uint8_t mode5[8] = {0x99, 0x11, 0x99, 0x11, 0x11, 0x99, 0x11, 0x99};
    EXPECT_EQ(memcmp(b.s->vga.vram, mode5, 8), 0);
    // Two-byte pixels: the written byte fills 16 bytes, addresses scaled by 16.
    b.gr(0x0b, 0x14);
    b.gr(0x10, 0x22), b.gr(0x11, 0xaa);
    cirrus_window_write8(b.s, 1, 0x80);
    const uint8_t wide[4] = {0x99, 0xaa, 0x11, 0x22};
    EXPECT_EQ(memcmp(b.s->vga.vram + 16, wide, 4), 0);
    EXPECT_EQ(b.s->vga.vram[16 + 14], 0x11);
    EXPECT_EQ(b.s->vga.vram[16 + 15], 0x22);
}

TEST_F(CirrusTest, FillsAndCopiesThroughTheRegisters)
{
    CirrusBench b;
    uint8_t *v = b.s->vga.vram;
    memset(v, 0x77, 4096);
    b.blit(16, 4, 0x100, 64, 0, 0, CIRRUS_BLTMODE_PATTERNCOPY | CIRRUS_BLTMODE_COLOREXPAND, 0x00,
           CIRRUS_BLTMODEEXT_SOLIDFILL);
    EXPECT_EQ(v[0x100], 0);
    EXPECT_EQ(v[0x100 + 3 * 64 + 15], 0);
    EXPECT_EQ(v[0x100 + 16], 0x77);
    EXPECT_EQ(b.gr_read(0x31) & 3, 0u) << "the blitter is idle again";
    // A copy with a GR32 code outside the table draws nothing.
    b.blit(16, 1, 0x100, 64, 0x800, 64, 0, 0x01);
    EXPECT_EQ(v[0x100], 0);
    b.blit(16, 1, 0x100, 64, 0x800, 64, 0, 0x0d);
    EXPECT_EQ(v[0x100], 0x77);
    // Auto start: writing GR2A starts the programmed blit.
    memset(v + 0x800, 0x33, 16);
    b.gr(0x31, CIRRUS_BLT_AUTOSTART);
    b.gr(0x2a, 0);
    EXPECT_EQ(v[0x100], 0x33);
}

// A plain source copy on the visible screen tells the front-ends to copy the rectangle; in a
// standard VGA mode the same blit draws without telling them.
TEST_F(CirrusTest, VisibleCopiesNotifyTheFrontEnds)
{
    struct Copy {
        int sx, sy, dx, dy, w, h;
    };
    static std::vector<Copy> copies;
    static int updates;
    copies.clear();
    updates = 0;
    CirrusBench b;
    DisplayListener l{};
    l.update = [](DisplayHub *, int, int, int, int) { updates++; };
    l.resize = [](DisplayHub *) {};
    l.copy = [](DisplayHub *, int sx, int sy, int dx, int dy, int w, int h) { copies.push_back({sx, sy, dx, dy, w, h}); };
    display_listener_register(b.s->vga.display, &l);
    // 640x480 at 16 bits, 1280 bytes a line
    b.s->vga.ar_index = 0x20;
    b.gr(0x05, 0x40), b.gr(0x06, 0x05);
    b.sr(0x07, 0x03);
    b.cr(0x01, 79), b.cr(0x12, 0xdf), b.cr(0x07, 0x02), b.cr(0x13, 160), b.cr(0x17, 0xe3);
    b.s->vga.hw_update(&b.s->vga);
    updates = 0;
    memset(b.s->vga.vram, 0x21, 1280 * 10);
    b.blit(100, 10, 100 * 1280 + 200, 1280, 0, 1280, 0, 0x0d);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].sx, 0);
    EXPECT_EQ(copies[0].sy, 0);
    EXPECT_EQ(copies[0].dx, 100);
    EXPECT_EQ(copies[0].dy, 100);
    EXPECT_EQ(copies[0].w, 50);
    EXPECT_EQ(copies[0].h, 10);
    EXPECT_EQ(updates, 0);
    EXPECT_EQ(b.s->vga.vram[100 * 1280 + 200], 0x21);
    // Another raster operation, a transparent copy or a rectangle off the screen: no notification.
    b.blit(100, 10, 100 * 1280 + 200, 1280, 0, 1280, 0, 0x59);
    b.blit(100, 10, 500 * 1280, 1280, 0, 1280, 0, 0x0d);
    EXPECT_EQ(copies.size(), 1u);
    b.sr(0x07, 0x00);
    memset(b.s->vga.vram + 200 * 1280, 0x42, 100);
    b.blit(100, 1, 0, 1280, 200 * 1280, 1280, 0, 0x0d);
    EXPECT_EQ(copies.size(), 1u);
    EXPECT_EQ(b.s->vga.vram[0], 0x42) << "drawn all the same";
}

// Hostile blits end in a reset that leaves video memory as it was and the blitter idle.
TEST_F(CirrusTest, BlitsOutsideVideoMemoryOnlyReset)
{
    CirrusBench b;
    uint8_t *v = b.s->vga.vram;
    const uint32_t end = 0x400000;
    struct {
        const char *what;
        unsigned width, height, dst, dst_pitch, src, src_pitch, mode, ext;
    } cases[] = {
        {"fill past the end", 64, 2, end - 64, 64, 0, 0, 0xc0, CIRRUS_BLTMODEEXT_SOLIDFILL},
        {"32-bit fill ending inside a pixel", 10, 1, end - 10, 16, 0, 0, 0xf0, CIRRUS_BLTMODEEXT_SOLIDFILL},
        {"huge height", 8, 0x10000, 0, 0xffff, 0, 0, 0xc0, CIRRUS_BLTMODEEXT_SOLIDFILL},
        {"copy source past the end", 64, 4, 0, 64, end - 128, 64, 0, 0},
        {"backward copy below the start", 64, 4, 0x20, 64, 0x1000, 64, CIRRUS_BLTMODE_BACKWARDS, 0},
        {"backward source below the start", 64, 4, 0x1000, 64, 0x20, 64, CIRRUS_BLTMODE_BACKWARDS, 0},
        {"pattern past the end", 64, 2, 0, 64, end - 8, 0, CIRRUS_BLTMODE_PATTERNCOPY, 0},
        {"expansion stream past the end", 256, 64, 0, 256, end - 64, 0, CIRRUS_BLTMODE_COLOREXPAND, 0},
        {"system source, destination past the end", 64, 2, end - 64, 64, 0, 0, CIRRUS_BLTMODE_MEMSYSSRC, 0},
        {"backward system source", 64, 2, 0x1000, 64, 0, 0, CIRRUS_BLTMODE_MEMSYSSRC | CIRRUS_BLTMODE_BACKWARDS, 0},
    };
    for (auto &c : cases) {
        memset(v, 0x5a, end);
        // the canary: every byte of usable memory, and the 16 bytes the write modes may reach
        memset(v + end, 0xc3, 16);
        b.gr(0x01, 0x00), b.gr(0x00, 0x00);
        b.blit(c.width, c.height, c.dst, c.dst_pitch, c.src, c.src_pitch, c.mode, 0x00, c.ext);
        bool untouched = true;
        for (uint32_t i = 0; i < end && untouched; i++)
            untouched = v[i] == 0x5a;
        EXPECT_TRUE(untouched) << c.what;
        EXPECT_EQ(v[end], 0xc3) << c.what;
        EXPECT_EQ(b.gr_read(0x31) & 3, 0u) << c.what;
        EXPECT_FALSE(cirrus_transfer_open(b.s)) << c.what;
    }
}

TEST_F(CirrusTest, SystemToVideoTransfers)
{
    CirrusBench b;
    uint8_t *v = b.s->vga.vram;
    memset(v, 0, 0x1000);
    // A copy of width 10 takes 12 bytes a row: 24 bytes complete two rows.
    b.blit(10, 3, 0x100, 32, 0, 0, CIRRUS_BLTMODE_MEMSYSSRC, 0x0d);
    ASSERT_TRUE(cirrus_transfer_open(b.s));
    for (int i = 0; i < 24; i++)
        cirrus_transfer_write(b.s, uint32_t(i + 1));
    EXPECT_EQ(v[0x100], 1);
    EXPECT_EQ(v[0x100 + 9], 10);
    EXPECT_EQ(v[0x100 + 10], 0);
    EXPECT_EQ(v[0x120], 13) << "row 1 from the second 12 bytes";
    EXPECT_EQ(v[0x140], 0);
    EXPECT_TRUE(cirrus_transfer_open(b.s));
    for (int i = 0; i < 12; i++)
        cirrus_transfer_write(b.s, 0xee);
    EXPECT_EQ(v[0x140], 0xee);
    EXPECT_FALSE(cirrus_transfer_open(b.s));
    EXPECT_EQ(b.gr_read(0x31) & 3, 0u);
    // Colour expansion of 33 pixels: 5 bytes a row, or 8 in whole double words.
    b.blit(33, 2, 0x200, 64, 0, 0, CIRRUS_BLTMODE_MEMSYSSRC | CIRRUS_BLTMODE_COLOREXPAND, 0x0d);
    EXPECT_EQ(b.s->transfer_end - b.s->transfer_buf, 5);
    b.gr(0x31, CIRRUS_BLT_RESET);
    b.gr(0x31, 0);  // clearing the reset bit aborts the transfer
    EXPECT_FALSE(cirrus_transfer_open(b.s));
    b.blit(33, 2, 0x200, 64, 0, 0, CIRRUS_BLTMODE_MEMSYSSRC | CIRRUS_BLTMODE_COLOREXPAND, 0x0d,
           CIRRUS_BLTMODEEXT_DWORDGRANULARITY);
    EXPECT_EQ(b.s->transfer_end - b.s->transfer_buf, 8);
    // Through the blit window and the VGA window; an over-long transfer ends at the last row.
    b.gr(0x31, CIRRUS_BLT_RESET), b.gr(0x31, 0);
    b.gr(0x00, 0x00), b.gr(0x01, 0xff);
    b.blit(8, 1, 0x300, 8, 0, 0, CIRRUS_BLTMODE_MEMSYSSRC | CIRRUS_BLTMODE_COLOREXPAND, 0x0d);
    cirrus_blt_window_write8(b.s, 0, 0x81);
    EXPECT_EQ(v[0x300], 0xff);
    EXPECT_EQ(v[0x301], 0x00);
    EXPECT_EQ(v[0x307], 0xff);
    EXPECT_FALSE(cirrus_transfer_open(b.s));
    cirrus_blt_window_write8(b.s, 0, 0x00);  // nothing open: ignored
    EXPECT_EQ(v[0x300], 0xff);
}

TEST_F(CirrusTest, RegisterWindowReachesPortsAndBlitRegisters)
{
    CirrusBench b;
    cirrus_mmio_write8(b.s, 0x100 + 0x1a, 0x59);
    EXPECT_EQ(b.s->vga.gr[0x32], 0x59);
    cirrus_mmio_write8(b.s, 0x104, 0x42);
    EXPECT_EQ(b.s->cirrus_shadow_gr1, 0x42);
    EXPECT_EQ(cirrus_mmio_read8(b.s, 0x100 + 0x13), 0xffu);
    cirrus_mmio_write8(b.s, 0x04, 0x07);  // port 0x3c4
    EXPECT_EQ(b.s->vga.sr_index, 0x07);
    // The linear aperture's register window while SR17 bits 2 and 6 are set.
    b.sr(0x17, 0x44);
    cirrus_linear_write8(b.s, 0x3fff00 + 0x1a, 0x0d);
    EXPECT_EQ(b.s->vga.gr[0x32], 0x0d);
    b.sr(0x17, 0x04);  // in the VGA window at 0xb8000 instead
    b.sr(0x07, 0x01);
    cirrus_window_write8(b.s, 0x18000 + 0x1a, 0x50);
    EXPECT_EQ(b.s->vga.gr[0x32], 0x50);
}

TEST_F(CirrusTest, HardwareCursorInvalidatesAndClips)
{
    CirrusBench b;
    uint8_t *pattern = b.s->vga.vram + 0x400000 - CIRRUS_CURSOR_AREA;
    memset(pattern, 0, 256);
    b.sr(0x12, 0x01);  // shown, 32x32, pattern 0: all zero rows
    b.sr(0x10, 0), b.sr(0x11, 1);  // y = 8
    memset(b.s->vga.invalid_lines, 0, sizeof b.s->vga.invalid_lines);
    cirrus_hw_cursor_invalidate(&b.s->vga);
    EXPECT_EQ(b.s->vga.invalid_lines[0], 0u) << "an empty pattern invalidates nothing";
    pattern[2 * 4] = 0x80;  // row 2, plane 0
    b.sr(0x11, 2);          // y = 16
    cirrus_hw_cursor_invalidate(&b.s->vga);
    EXPECT_EQ(b.s->last_cursor_y_start, 2);
    EXPECT_EQ(b.s->last_cursor_y_end, 3);
    EXPECT_EQ(b.s->vga.invalid_lines[0], 1u << 18);
    // Drawing: plane 0 alone inverts, plane 0 and 1 give colour 15 of the hidden palette.
    b.s->vga.prev_screen_width = 40;
    b.s->vga.pack_colour = rgb_pack32;
    b.s->hidden_palette[45] = 0x3f;
    pattern[2 * 4] = 0xff, pattern[128 + 2 * 4] = 0x80;
    std::vector<uint32_t> line(64, 0x00123456);
    b.sr(0x10, 4);  // x = 32: 8 of 32 pixels left of the edge
    cirrus_hw_cursor_line(&b.s->vga, reinterpret_cast<uint8_t *>(line.data()), 18);
    EXPECT_EQ(line[31], 0x00123456u);
    EXPECT_EQ(line[32], 0x00ff0000u);
    EXPECT_EQ(line[33], 0x00123456u ^ 0xffffffu);
    EXPECT_EQ(line[39], 0x00123456u ^ 0xffffffu);
    EXPECT_EQ(line[40], 0x00123456u) << "cut at the displayed width";
    b.sr(0x10, 5);  // x = 40: at the edge, nothing
    std::fill(line.begin(), line.end(), 0x00123456u);
    cirrus_hw_cursor_line(&b.s->vga, reinterpret_cast<uint8_t *>(line.data()), 18);
    for (uint32_t p : line)
        EXPECT_EQ(p, 0x00123456u);
}

TEST_F(CirrusTest, SavedStateRoundTripAndHostileSections)
{
    CirrusBench a;
    a.s->hidden_palette[45] = 0x2a;
    a.in(0x3c8);
    a.sr(0x06, 0x12), a.sr(0x07, 0x09), a.sr(0x70, 0x11);
    a.gr(0x00, 0xf1), a.gr(0x01, 0xe2), a.gr(0x0b, 0x21), a.gr(0x09, 0x04), a.gr(0x32, 0x59);
    a.cr(0x1b, 0x12);
    for (int i = 0; i < 4; i++)
        a.in(0x3c6);
    a.out(0x3c6, 0xc1);
    MemoryTransport saved;
    StateStream *w = saved.writer();
    vmstate_save_fields(w, &vmstate_cirrus_vga, a.s);
    stream_close(w);
    // latch, indices, 256+254+21+256+768 bytes of registers and palette, the scalars
    // ... and, from version 3, the cursor's hidden palette
    EXPECT_EQ(saved.bytes.size(), 4u + 1 + 256 + 1 + 2 + 254 + 1 + 21 + 4 + 1 + 256 + 8 + 3 + 768 + 4 + 2 + 8 + 48);
    a.release_ports();
    CirrusBench b;
    StateStream *r = saved.reader();
    ASSERT_EQ(vmstate_load_fields(r, &vmstate_cirrus_vga, b.s, 3), 0);
    stream_close(r);
    EXPECT_EQ(b.s->vga.gr[0], 0x01);
    EXPECT_EQ(b.gr_read(0x00), 0xf1u);
    EXPECT_EQ(b.gr_read(0x01), 0xe2u);
    EXPECT_EQ(b.s->bank_base[0], 0x10000u) << "banks recomputed";
    EXPECT_EQ(b.s->hw_cursor_x, a.s->hw_cursor_x);
    EXPECT_EQ(b.s->cirrus_hidden_dac_data, 0xc1);
    EXPECT_EQ(b.s->hidden_palette[45], 0x2a);
    EXPECT_EQ(cirrus_bpp(&b.s->vga), 32);
    EXPECT_EQ(b.s->vga.display_mode, -1);
    b.release_ports();
    {
        // A version-2 section (no palette) still loads.
        MemoryTransport old;
        old.bytes.assign(saved.bytes.begin(), saved.bytes.end() - 48);
        CirrusBench c;
        StateStream *r2 = old.reader();
        EXPECT_EQ(vmstate_load_fields(r2, &vmstate_cirrus_vga, c.s, 2), 0);
        stream_close(r2);
        EXPECT_EQ(c.s->cirrus_hidden_dac_data, 0xc1);
    }

    struct {
        const char *what;
        void (*spoil)(CirrusState *s);
    } cases[] = {
        {"DAC sub-index", [](CirrusState *s) { s->vga.dac_sub_index = 3; }},
        {"bank offset", [](CirrusState *s) { s->vga.bank_offset = 0x400000; }},
        {"negative bank offset", [](CirrusState *s) { s->vga.bank_offset = -1; }},
    };
    for (auto &c : cases) {
        MemoryTransport bad;
        {
            CirrusBench x;
            c.spoil(x.s);
            StateStream *bw = bad.writer();
            vmstate_save_fields(bw, &vmstate_cirrus_vga, x.s);
            stream_close(bw);
        }
        CirrusBench y;
        StateStream *br = bad.reader();
        EXPECT_EQ(vmstate_load_fields(br, &vmstate_cirrus_vga, y.s, 3), -EINVAL) << c.what;
        stream_close(br);
    }
}

}  // namespace

namespace {

// The PCI adapter on a test bus: its identity, BARs, and the windows as the guest reaches them.
struct PciCirrusTest : CirrusTest {
    pcitest::TestBus tb;
    PCIDevice *create()
    {
        pcitest::register_device_kinds();
        PCIDevice *dev = pci_new_device(tb.bus, -1, "cirrus-vga");
        dev->romfile = strdup("");  // no option ROM on the bench
        odev_init_or_exit(&dev->odev);
        return dev;
    }
    static CirrusState *state() { return static_cast<CirrusState *>(consoles[0]->hw_opaque); }
};

TEST_F(PciCirrusTest, BarsWindowsAndTheDirectMapping)
{
    PCIDevice *dev = create();
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_VENDOR_ID, 4), 0x00b81013u);
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_CLASS_DEVICE, 2), 0x0300u);
    pcitest::cfg_write(dev, PCI_BASE_ADDRESS_0, 0xffffffff, 4);
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_BASE_ADDRESS_0, 4), 0xfe000008u);
    pcitest::cfg_write(dev, PCI_BASE_ADDRESS_0 + 4, 0xffffffff, 4);
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_BASE_ADDRESS_0 + 4, 4), 0xfffff000u);
    CirrusState *s = state();
    pcitest::cfg_write(dev, PCI_BASE_ADDRESS_0, 0xd0000000, 4);
    pcitest::cfg_write(dev, PCI_BASE_ADDRESS_0 + 4, 0xd2000000, 4);
    pcitest::cfg_write(dev, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    // The aperture is plain RAM now: what the guest writes is video memory at once.
    EXPECT_EQ(s->vga.bar_map_start, 0xd0000000u);
    EXPECT_TRUE(phys_word_is_ram(phys_page_lookup(0xd0000000)));
    phys_store_u32(0xd0000100, 0x12345678);
    EXPECT_EQ(memcmp(s->vga.vram + 0x100, "\x78\x56\x34\x12", 4), 0);
    // The blit window reads all ones; the register window reaches the blit registers.
    EXPECT_EQ(phys_load_u32(0xd1000000), 0xffffffffu);
    phys_store_u8(0xd2000000 + 0x100 + 0x1a, 0x59);
    EXPECT_EQ(s->vga.gr[0x32], 0x59);
    // In the Cirrus memory map the window is RAM too, until a transfer opens.
    phys_store_u8(0xd2000000 + 0x04, 0x07), phys_store_u8(0xd2000000 + 0x05, 0x01);  // SR07
    EXPECT_TRUE(s->vga.window_direct);
    EXPECT_TRUE(phys_word_is_ram(phys_page_lookup(0xa0000)));
    phys_store_u8(0xd2000000 + 0x100 + 0x18, CIRRUS_BLTMODE_MEMSYSSRC);  // GR30
    phys_store_u8(0xd2000000 + 0x100 + 0x40, CIRRUS_BLT_START);
    ASSERT_TRUE(cirrus_transfer_open(s));
    EXPECT_FALSE(s->vga.window_direct);
    EXPECT_FALSE(phys_word_is_ram(phys_page_lookup(0xa0000)));
    EXPECT_EQ(s->vga.bar_map_start, 0u);
    for (int i = 0; i < 4; i++)  // one row of a 1-byte copy is 4 bytes
        phys_store_u8(0xd1000000, 0xab);
    EXPECT_FALSE(cirrus_transfer_open(s));
    EXPECT_TRUE(s->vga.window_direct) << "the reset that closed it maps the window again";
    EXPECT_EQ(s->vga.bar_map_start, 0xd0000000u);
    // Unmapping BAR 0 forgets the mapped range and maps nothing again in its place.
    pcitest::cfg_write(dev, PCI_COMMAND, 0, 2);
    EXPECT_EQ(s->vga.bar_map_start, 0u);
    EXPECT_FALSE(phys_word_is_ram(phys_page_lookup(0xd0000000)));
    pcitest::cfg_write(dev, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(s->vga.bar_map_start, 0xd0000000u);
}

}  // namespace
