// Writes the seed corpora of the display harnesses (vga, cirrus, vmware-svga): the register
// sessions a driver has with each adapter, in the harnesses' action encoding with the adapters'
// own register names: standard text, planar and 256-colour modes, VBE modes on the linear frame
// buffer, Cirrus blits of every kind by ports and by the register window, and SVGA FIFO
// commands. Usage: make_display_seeds CORPUS_DIR (tests/fuzz/corpus).
#include <cstdint>
#include <string>
#include <vector>

#include "guest_board.h"
#include "hw/display/cirrus-vga.h"
#include "hw/display/vga.h"
#include "hw/display/vmware-vga.h"
#include "seeds.h"

using fuzzboard::ActionWriter;

namespace {

// ---- the VGA registers every adapter has, in a region of ports 0x3b0-0x3df ----

struct Vga {
    ActionWriter &w;
    int ports = 0;
    void out(uint32_t port, uint32_t v) { w.write(ports, port - 0x3b0, v, 1); }
    void in(uint32_t port) { w.read(ports, port - 0x3b0, 1); }
    void seq(uint32_t i, uint32_t v) { out(0x3c4, i), out(0x3c5, v); }
    void gr(uint32_t i, uint32_t v) { out(0x3ce, i), out(0x3cf, v); }
    void crtc(uint32_t i, uint32_t v) { out(0x3d4, i), out(0x3d5, v); }
    void attr(uint32_t i, uint32_t v) { in(0x3da), out(0x3c0, i), out(0x3c0, v); }
    void dac(uint32_t index, const std::vector<uint8_t> &rgb)
    {
        out(0x3c8, index);
        for (uint8_t c : rgb)
            out(0x3c9, c);
    }
};

struct Mode {
    uint8_t misc;
    uint8_t sr[4];
    uint8_t cr[25];
    uint8_t ar[20];
    uint8_t gr[9];
};

// The firmware's register sets of modes 3, 12h and 13h.
constexpr Mode MODE_TEXT80 = {
    0x67,
    {0x00, 0x03, 0x00, 0x02},
    {0x5f, 0x4f, 0x50, 0x82, 0x55, 0x81, 0xbf, 0x1f, 0x00, 0x4f, 0x0d, 0x0e, 0x00,
     0x00, 0x00, 0x00, 0x9c, 0x8e, 0x8f, 0x28, 0x1f, 0x96, 0xb9, 0xa3, 0xff},
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x0c, 0x00, 0x0f,
     0x08},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0e, 0x00, 0xff},
};
constexpr Mode MODE_PLANAR480 = {
    0xe3,
    {0x01, 0x0f, 0x00, 0x06},
    {0x5f, 0x4f, 0x50, 0x82, 0x54, 0x80, 0x0b, 0x3e, 0x00, 0x40, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0xea, 0x8c, 0xdf, 0x28, 0x00, 0xe7, 0x04, 0xe3, 0xff},
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x01, 0x00, 0x0f,
     0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0f, 0xff},
};
constexpr Mode MODE_LINEAR8 = {
    0x63,
    {0x01, 0x0f, 0x00, 0x0e},
    {0x5f, 0x4f, 0x50, 0x82, 0x54, 0x80, 0xbf, 0x1f, 0x00, 0x41, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x9c, 0x8e, 0x8f, 0x28, 0x40, 0x96, 0xb9, 0xa3, 0xff},
    {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x41, 0x00, 0x0f,
     0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x05, 0x0f, 0xff},
};

// A mode set as the firmware makes it: sequencer held in reset, misc, sequencer, CRTC unlocked,
// graphics, attributes, then the display on.
void set_mode(Vga &v, const Mode &m)
{
    v.seq(0, 0x01);
    v.out(0x3c2, m.misc);
    for (uint32_t i = 0; i < 4; i++)
        v.seq(i + 1, m.sr[i]);
    v.seq(0, 0x03);
    v.crtc(0x11, 0x00);
    for (uint32_t i = 0; i < 25; i++)
        v.crtc(i, m.cr[i]);
    for (uint32_t i = 0; i < 9; i++)
        v.gr(i, m.gr[i]);
    for (uint32_t i = 0; i < 20; i++)
        v.attr(i, m.ar[i]);
    v.in(0x3da);
    v.out(0x3c0, 0x20);
}

std::vector<uint8_t> bytes(size_t n, uint8_t first, uint8_t step)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(first + i * step);
    return b;
}

// Text cells (character, attribute) written through the window, a font glyph into plane 2, the
// cursor placed, then a redraw.
void text_session(ActionWriter &w, int window_region, int port_region = 0)
{
    Vga v{w, port_region};
    set_mode(v, MODE_TEXT80);
    // Plane 2 takes the font: sequential, plane 2 only, graphics-controller read map 2.
    v.seq(2, 0x04), v.seq(4, 0x07), v.gr(4, 0x02), v.gr(5, 0x00), v.gr(6, 0x04);
    for (uint32_t glyph = 0x41; glyph < 0x44; glyph++)
        for (uint32_t row = 0; row < 16; row++)
            w.write(window_region, glyph * 32 + row, 0x18 | row, 1);
    v.seq(2, 0x03), v.seq(4, 0x02), v.gr(4, 0x00), v.gr(5, 0x10), v.gr(6, 0x0e);
    for (uint32_t i = 0; i < 40; i++)
        w.write(window_region, 0x18000 + 2 * i, 0x1f00 | (0x41 + i % 3), 2);
    v.crtc(0x0a, 0x0d), v.crtc(0x0b, 0x0e), v.crtc(0x0e, 0x00), v.crtc(0x0f, 0x05);
    w.time();
    // The start address and line compare moved: a split screen.
    v.crtc(0x0c, 0x00), v.crtc(0x0d, 0x50), v.crtc(0x18, 0x40);
    w.time();
}

// Mode 13h: palette entries, pixels in the window, the start address moved, a redraw.
void linear8_session(ActionWriter &w, int window_region)
{
    Vga v{w};
    set_mode(v, MODE_LINEAR8);
    v.dac(0, bytes(48, 0, 5));
    for (uint32_t i = 0; i < 64; i += 4)
        w.write(window_region, i, 0x03020100u + 0x04040404u * i, 4);
    w.time();
    v.crtc(0x0c, 0x01), v.crtc(0x0d, 0x00), v.crtc(0x09, 0xc1);
    w.time();
}

// Mode 12h: write modes 0 and 2 with the map mask and bit mask, latches read back.
void planar_session(ActionWriter &w, int window_region)
{
    Vga v{w};
    set_mode(v, MODE_PLANAR480);
    v.seq(2, 0x0f), v.gr(8, 0xff);
    for (uint32_t i = 0; i < 32; i++)
        w.write(window_region, i, 0xf0 ^ i, 1);
    v.gr(5, 0x02), v.gr(8, 0x3c);
    w.read(window_region, 4, 1);
    w.write(window_region, 80, 0x0c, 1);
    v.gr(3, 0x18), v.gr(5, 0x00), v.gr(1, 0x0f), v.gr(0, 0x05);
    w.write(window_region, 160, 0xaa, 1);
    w.time();
}

// The standard modes' sessions through the window region.
void standard_mode_seeds(const std::string &dir, int window_region)
{
    struct Session {
        const char *name;
        void (*run)(ActionWriter &, int);
    };
    const Session sessions[] = {{"text-mode", [](ActionWriter &w, int r) { text_session(w, r); }},
                                {"mode-13h", linear8_session},
                                {"planar-640x480", planar_session}};
    for (const Session &s : sessions) {
        ActionWriter w;
        s.run(w, window_region);
        write_seed(dir, s.name, w.bytes);
    }
}

// ---- vga: 1 VBE index, 2 VBE data, 3 the window, 4 BAR 0, 5 the fixed VBE aperture ----

void vbe(ActionWriter &w, uint32_t index, uint32_t value) { w.write(1, 0, index, 2), w.write(2, 0, value, 2); }

void vga_seeds(const std::string &dir)
{
    standard_mode_seeds(dir, 3);
    // VBE modes of each depth on the linear frame buffer, one banked through the window, with
    // a virtual width and display offsets.
    for (uint32_t bpp : {8u, 15u, 16u, 24u, 32u}) {
        ActionWriter w;
        vbe(w, VBE_REG_ID, VBE_ID_LAST);
        w.read(2, 0, 2);
        vbe(w, VBE_REG_ENABLE, 0);
        vbe(w, VBE_REG_XRES, 640), vbe(w, VBE_REG_YRES, 480), vbe(w, VBE_REG_BPP, bpp);
        vbe(w, VBE_REG_ENABLE, VBE_ENABLED | 0x40);
        for (uint32_t i = 0; i < 64; i += 4)
            w.write(bpp == 32 ? 4 : 5, i, 0x00ff8040u + i, 4);
        w.time();
        vbe(w, VBE_REG_VIRT_WIDTH, 800), vbe(w, VBE_REG_X_OFFSET, 16), vbe(w, VBE_REG_Y_OFFSET, 8);
        vbe(w, VBE_REG_BANK, 3);
        w.write(3, 0x100, 0x55, 1);
        w.time();
        write_seed(dir, "vbe-" + std::to_string(bpp) + "bpp", w.bytes);
    }
}

// ---- cirrus: 1 the window, 2 the linear aperture, 3 the blit window, 4 the register window ----

// The blit registers by graphics-controller index, through the ports or (mmio) the register
// window of BAR 1 at 0x100 plus the register's memory-mapped offset.
struct Blit {
    uint32_t width = 16, height = 4, dst_pitch = 64, src_pitch = 64, dst = 0x1000, src = 0x8000;
    uint8_t mode = 0, rop = 0x0d, mode_ext = 0;
    uint32_t fg = 0x12, bg = 0x34;
};

void cirrus_blit(ActionWriter &w, const Blit &b, bool mmio)
{
    Vga v{w};
    auto reg = [&](uint32_t gr_index, uint32_t mmio_offset, uint32_t value) {
        if (mmio)
            w.write(4, 0x100 + mmio_offset, value, 1);
        else
            v.gr(gr_index, value);
    };
    reg(0x00, 0x00, b.bg), reg(0x01, 0x04, b.fg);
    reg(0x20, 0x08, (b.width - 1) & 0xff), reg(0x21, 0x09, (b.width - 1) >> 8);
    reg(0x22, 0x0a, (b.height - 1) & 0xff), reg(0x23, 0x0b, (b.height - 1) >> 8);
    reg(0x24, 0x0c, b.dst_pitch & 0xff), reg(0x25, 0x0d, b.dst_pitch >> 8);
    reg(0x26, 0x0e, b.src_pitch & 0xff), reg(0x27, 0x0f, b.src_pitch >> 8);
    reg(0x28, 0x10, b.dst & 0xff), reg(0x29, 0x11, (b.dst >> 8) & 0xff), reg(0x2a, 0x12, b.dst >> 16);
    reg(0x2c, 0x14, b.src & 0xff), reg(0x2d, 0x15, (b.src >> 8) & 0xff), reg(0x2e, 0x16, b.src >> 16);
    reg(0x30, 0x18, b.mode), reg(0x32, 0x1a, b.rop), reg(0x33, 0x1b, b.mode_ext);
    reg(0x31, 0x40, CIRRUS_BLT_START);
}

// Extensions unlocked, a 640x480 mode of the given SR7 depth code with the linear aperture and
// the register window in memory.
void cirrus_mode(ActionWriter &w, uint32_t sr7)
{
    Vga v{w};
    set_mode(v, MODE_LINEAR8);
    v.seq(0x06, 0x12);
    v.seq(0x07, sr7);
    v.seq(0x17, 0x44);  // the register window in the linear aperture's last 256 bytes
    v.crtc(0x13, 0xa0), v.crtc(0x1b, 0x22);
    v.gr(0x0b, 0x20);   // 16 KB bank granularity
    if ((sr7 & 0x0e) == 0x06) {
        // The hidden DAC: four reads of the pixel mask, then the write.
        for (int i = 0; i < 4; i++)
            v.in(0x3c6);
        v.out(0x3c6, 0xc1);
    }
}

void cirrus_seeds(const std::string &dir)
{
    standard_mode_seeds(dir, 1);
    // Each depth: pixels by the aperture and by the banked window, the cursor on, a redraw.
    for (uint32_t sr7 : {0x01u, 0x03u, 0x07u, 0x05u, 0x09u}) {
        ActionWriter w;
        Vga v{w};
        cirrus_mode(w, sr7);
        for (uint32_t i = 0; i < 64; i += 4)
            w.write(2, i, 0x80402010u + i, 4);
        v.gr(0x09, 0x02);
        w.write(1, 0x10, 0x77, 1);
        v.seq(0x12, 0x05), v.seq(0x10, 0x20), v.seq(0x11, 0x10), v.seq(0x13, 0x01);
        w.write(2, 0x400000 - CIRRUS_CURSOR_AREA + 0x100, 0xffff0000u, 4);
        w.time();
        write_seed(dir, "mode-sr7-" + std::to_string(sr7), w.bytes);
    }
    // Blits: copies forward and backward, transparent, pattern fills, colour expansion with and
    // without a pattern, the solid fill, at each pixel width; from video memory and from the
    // system through the blit window, by ports and by the register window.
    struct Case {
        const char *name;
        uint8_t mode, mode_ext;
        bool system;
    };
    const Case cases[] = {
        {"copy", 0x00, 0, false},
        {"copy-backwards", CIRRUS_BLTMODE_BACKWARDS, 0, false},
        {"transparent", CIRRUS_BLTMODE_TRANSPARENTCOMP, 0, false},
        {"pattern", CIRRUS_BLTMODE_PATTERNCOPY, 0, false},
        {"expand", CIRRUS_BLTMODE_COLOREXPAND, 0, false},
        {"expand-transparent", CIRRUS_BLTMODE_COLOREXPAND | CIRRUS_BLTMODE_TRANSPARENTCOMP, 0, false},
        {"expand-pattern", CIRRUS_BLTMODE_COLOREXPAND | CIRRUS_BLTMODE_PATTERNCOPY, 0, false},
        {"solid-fill", CIRRUS_BLTMODE_COLOREXPAND | CIRRUS_BLTMODE_PATTERNCOPY, CIRRUS_BLTMODEEXT_SOLIDFILL, false},
        {"system-copy", CIRRUS_BLTMODE_MEMSYSSRC, 0, true},
        {"system-expand", CIRRUS_BLTMODE_MEMSYSSRC | CIRRUS_BLTMODE_COLOREXPAND, CIRRUS_BLTMODEEXT_DWORDGRANULARITY,
         true},
        {"system-pattern", CIRRUS_BLTMODE_MEMSYSSRC | CIRRUS_BLTMODE_PATTERNCOPY, 0, true},
    };
    for (const Case &c : cases) {
        for (uint32_t depth : {0u, 3u}) {  // 8 and 32 bits a pixel; a mutation finds the others
            ActionWriter w;
            cirrus_mode(w, depth == 0 ? 0x01 : depth == 1 ? 0x07 : depth == 2 ? 0x05 : 0x09);
            for (uint32_t i = 0; i < 256; i += 4)
                w.write(2, 0x8000 + i, 0x5a3c0ff0u ^ (i * 0x01010101u), 4);
            Blit b;
            b.mode = uint8_t(c.mode | depth << 4);
            b.mode_ext = c.mode_ext;
            b.width = 16 * (depth + 1);
            if (c.mode & CIRRUS_BLTMODE_BACKWARDS)
                b.dst += 64 * 3 + b.width - 1, b.src += 64 * 3 + b.width - 1;
            cirrus_blit(w, b, depth & 1);
            if (c.system)
                for (uint32_t i = 0; i < 256; i += 4)
                    w.write(3, i, 0xc33c0ff0u + i, 4);
            w.time();
            write_seed(dir, std::string("blit-") + c.name + "-" + std::to_string(8 * (depth + 1)), w.bytes);
        }
    }
    // Raster operations other than the copy.
    for (uint8_t rop : {0x00, 0x05, 0x0b, 0x0e, 0x59, 0x6d, 0x90, 0xd0, 0xda}) {
        ActionWriter w;
        cirrus_mode(w, 0x01);
        Blit b;
        b.rop = rop;
        cirrus_blit(w, b, false);
        write_seed(dir, "blit-rop-" + std::to_string(rop), w.bytes);
    }
}

// ---- vmware-svga: 0 index, 1 value, 2 BIOS ports, 3 the FIFO, 4 the frame buffer ----

void svga_reg(ActionWriter &w, uint32_t index, uint32_t value) { w.write(0, 0, index, 4), w.write(1, 0, value, 4); }

// The FIFO set up as a driver does (MIN after the four pointers, MAX its size), the commands
// queued from MIN on, then a sync.
void svga_session(ActionWriter &w, const std::vector<uint32_t> &commands, uint32_t width = 640, uint32_t height = 480)
{
    w.write(0, 0, SVGA_REG_ID, 4), w.write(1, 0, 0x90000002, 4);
    w.read(1, 0, 4);
    svga_reg(w, SVGA_REG_WIDTH, width), svga_reg(w, SVGA_REG_HEIGHT, height);
    svga_reg(w, SVGA_REG_BITS_PER_PIXEL, 32);
    svga_reg(w, SVGA_REG_ENABLE, 1);
    constexpr uint32_t MIN = 16;
    w.write(3, 4 * SVGA_FIFO_MIN, MIN, 4);
    w.write(3, 4 * SVGA_FIFO_MAX, SVGA_FIFO_SIZE, 4);
    w.write(3, 4 * SVGA_FIFO_NEXT_CMD, MIN, 4);
    w.write(3, 4 * SVGA_FIFO_STOP, MIN, 4);
    svga_reg(w, SVGA_REG_CONFIG_DONE, 1);
    for (uint32_t i = 0; i < 64; i += 4)
        w.write(4, i, 0x00102030u * i, 4);
    for (size_t i = 0; i < commands.size(); i++)
        w.write(3, MIN + 4 * uint32_t(i), commands[i], 4);
    w.write(3, 4 * SVGA_FIFO_NEXT_CMD, MIN + 4 * uint32_t(commands.size()), 4);
    svga_reg(w, SVGA_REG_SYNC, 1);
    w.read(1, 0, 4);
    w.time();
}

void svga_seeds(const std::string &dir)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> commands;
    };
    std::vector<uint32_t> cursor = {SVGA_CMD_DEFINE_CURSOR, 1, 2, 2, 8, 8, 1, 32};
    for (int i = 0; i < 8; i++)
        cursor.push_back(0xff000000u >> i);
    for (int i = 0; i < 64; i++)
        cursor.push_back(uint32_t(i * 0x010203));
    const Case cases[] = {
        {"update", {SVGA_CMD_UPDATE, 0, 0, 64, 32, SVGA_CMD_UPDATE_VERBOSE, 8, 8, 16, 16, 0x1234}},
        {"fill-copy", {SVGA_CMD_RECT_FILL, 0x00ff00ff, 4, 4, 32, 16, SVGA_CMD_RECT_COPY, 0, 0, 40, 20, 32, 16}},
        {"cursor", cursor},
        {"skipped",
         {SVGA_CMD_RECT_ROP_FILL, 1, 2, 3, 4, 5, 6, SVGA_CMD_RECT_ROP_COPY, 1, 2, 3, 4, 5, 6, 7,
          SVGA_CMD_DEFINE_ALPHA_CURSOR, 0, 0, 0, 1, 1, 0xffffffff, SVGA_CMD_DRAW_GLYPH_CLIPPED, 0, 0, 4, 1, 2, 3, 4,
          5, 6, 7, 8, SVGA_CMD_SURFACE_ALPHA_BLEND, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const Case &c : cases) {
        ActionWriter w;
        svga_session(w, c.commands);
        write_seed(dir, c.name, w.bytes);
    }
    {
        // The cursor registers and scratch space, then VGA mode under a disabled adapter.
        ActionWriter w;
        svga_session(w, {SVGA_CMD_UPDATE, 0, 0, 8, 8}, 800, 600);
        svga_reg(w, SVGA_REG_CURSOR_ID, 1), svga_reg(w, SVGA_REG_CURSOR_X, 100), svga_reg(w, SVGA_REG_CURSOR_Y, 50);
        svga_reg(w, SVGA_REG_CURSOR_ON, 1);
        svga_reg(w, SVGA_SCRATCH_BASE + 3, 7);
        w.write(0, 0, SVGA_SCRATCH_BASE + 3, 4), w.read(1, 0, 4);
        svga_reg(w, SVGA_REG_ENABLE, 0);
        text_session(w, 6, 5);
        write_seed(dir, "cursor-registers-then-vga", w.bytes);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return seeds::usage("make_display_seeds CORPUS_DIR");
    std::string corpus = argv[1];
    vga_seeds(corpus + "/vga");
    cirrus_seeds(corpus + "/cirrus");
    svga_seeds(corpus + "/vmware-svga");
    return 0;
}
