// The VGA core on a test bench: register ports, VBE, the window's access modes, the display
// update with its renderers, retrace, saved state and the PPM writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../core/memory_transport.h"
#include "core/settings.h"
#include "exec/memory.h"
#include "hw/display/vga.h"
#include "pci_test_util.h"
#include "state/savevm.h"
#include "ui/console.h"
#include "ui/display.h"

namespace {

// Compared as whole lists in the tests, so the order and the exact count of reported rectangles
// matter as well as their bounds.
struct Rect {
    int x, y, w, h;
    bool operator==(const Rect &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

// Records what the display tells its listeners.
struct Recorder {
    // The callbacks below are plain function pointers and cannot capture the recorder, so they
    // find it through the hub's opaque pointer.
    DisplayListener l{};
    std::vector<Rect> updates;
    int resizes = 0, setdatas = 0;
    std::vector<std::pair<int, int>> cursors;
    // Valid only for a hub whose opaque was set to a Recorder, which the VgaBench constructor does
    // before it registers the listener.
    static Recorder *of(DisplayHub *hub) { return static_cast<Recorder *>(hub->opaque); }
    Recorder()
    {
        l.update = [](DisplayHub *hub, int x, int y, int w, int h) { of(hub)->updates.push_back({x, y, w, h}); };
        l.resize = [](DisplayHub *hub) { of(hub)->resizes++; };
        l.setdata = [](DisplayHub *hub) { of(hub)->setdatas++; };
        l.text_cursor = [](DisplayHub *hub, int x, int y) { of(hub)->cursors.push_back({x, y}); };
    }
    // Drops what was recorded so far, so that a test can check the effect of its next update
    // alone. The callbacks stay installed.
    void clear()
    {
        updates.clear();
        resizes = setdatas = 0;
        cursors.clear();
    }
};

// A VGA core with its own video memory and a graphic console, driven without the port space.
struct VgaBench {
    // The owner must stay declared before s, because members are initialised in declaration order
    // and s takes its pointer from it.
    std::unique_ptr<VGAState> owner = std::make_unique<VGAState>();
    VGAState *s = owner.get();
    Recorder rec;

    // The order matters: vga_state_init comes before the console is made because the console takes
    // its hooks from the state, and opaque is set before the listener is registered so that a
    // callback can reach rec. The hub keeps the address of rec, so a bench has to stay where it
    // was built.
    explicit VgaBench(uint32_t vram_size = VGA_VRAM_SIZE)
    {
        vga_state_init(s, vram_size);
        vga_state_reset(s);
        s->display = graphic_console_init(s->hw_update, s->hw_invalidate, s->hw_screen_dump, s->hw_text_update, s);
        s->display->opaque = &rec;
        display_listener_register(s->display, &rec.l);
    }
    void out(uint32_t port, uint32_t v) { vga_port_write(s, port, v); }
    uint32_t in(uint32_t port) { return vga_port_read(s, port); }
    // Works while bit 0 of the miscellaneous output register is clear. Once a test sets that bit,
    // writes to 0x3b4 and 0x3b5 are dropped and the CRTC has to be reached through 0x3d4 and
    // 0x3d5.
    void cr(unsigned i, unsigned v) { out(0x3b4, i), out(0x3b5, v); }  // after reset MSR selects mono
    // Index and data are two separate accesses, so both helpers select the register anew and do
    // not depend on what was selected before.
    void vbe(unsigned i, unsigned v) { vbe_index_write(s, 0, i), vbe_data_write(s, 0, v); }
    unsigned vbe_read(unsigned i) { return vbe_index_write(s, 0, i), vbe_data_read(s, 0); }
    void update() { vga_display_update(s); }
    PixelSurface *surface() { return s->display->surface; }
    // Assumes a surface of 32 bits per pixel, hence the 4 * x. The copy avoids reading a byte
    // buffer through a pointer to a wider type.
    uint32_t pixel(int x, int y)
    {
        uint32_t v;
        memcpy(&v, surface()->data + y * surface()->linesize + 4 * x, 4);
        return v;
    }
    // Maps attribute colour i to DAC entry i, and enables all four planes with 0x0f in register
    // 0x12. A pixel's plane bits then name its DAC entry directly.
    void attributes_identity()
    {
        for (int i = 0; i < 16; i++)
            s->ar[i] = uint8_t(i);
        s->ar[0x12] = 0x0f;
    }
    // 640x480, 16 colours, planar (320 bytes of video memory per line).
    void planar_640x480()
    {
        // The registers are stored directly, past the port masks and side effects. Width is (0x4f
        // + 1) * 8 = 640. The last line is 0xdf plus bit 8 from CR07 bit 1, that is 479, so 480
        // lines. CR13 gives 0x28 * 8 = 320 bytes per line. The line compare bits are all set
        // (1023), which keeps a split screen out of the picture.
        s->msr = 0x01;
        s->ar_index = 0x20;
        attributes_identity();
        s->gr[6] = 0x05, s->gr[5] = 0x00, s->sr[1] = 0x01, s->sr[2] = 0x0f, s->gr[8] = 0xff;
        s->cr[0x01] = 0x4f, s->cr[0x12] = 0xdf, s->cr[0x07] = 0x12, s->cr[0x09] = 0x40;
        s->cr[0x13] = 0x28, s->cr[0x17] = 0xe3, s->cr[0x18] = 0xff;
    }
    // 320x200 in 256 colours (mode 13h): chain-4, 8-bit indexed doubled.
    void mode13()
    {
        // The CRTC really counts 400 lines: 0x8f plus 256 from CR07 bit 1 is 399. The low bits of
        // CR09 are 1, so each row of memory is shown twice, which gives the 200 rows. SR4 bit 3 is
        // chain-4 and GR5 = 0x40 selects the 256-colour shift mode.
        s->msr = 0x01;
        s->ar_index = 0x20;
        s->gr[6] = 0x05, s->gr[5] = 0x40, s->sr[1] = 0x01, s->sr[2] = 0x0f, s->sr[4] = 0x0e;
        s->cr[0x01] = 0x4f, s->cr[0x12] = 0x8f, s->cr[0x07] = 0x1f, s->cr[0x09] = 0x41;
        s->cr[0x13] = 0x28, s->cr[0x17] = 0xa3, s->cr[0x18] = 0xff;
    }
    // 80x25 text in 9-dot cells, 16 lines each.
    void text_80x25()
    {
        // SR1 bit 0 clear selects 9-dot characters, so 80 columns are 720 pixels wide. CR09 = 0x0f
        // makes cells 16 lines high and 400 / 16 gives 25 rows. GR6 has its graphics bit clear and
        // maps the window at 0xb8000; GR5 = 0x10 turns on odd/even addressing.
        s->msr = 0x01;
        s->ar_index = 0x20;
        attributes_identity();
        s->gr[6] = 0x0e, s->gr[5] = 0x10, s->sr[1] = 0x00, s->sr[2] = 0x03, s->sr[4] = 0x02;
        s->cr[0x01] = 0x4f, s->cr[0x12] = 0x8f, s->cr[0x07] = 0x1f, s->cr[0x09] = 0x0f;
        s->cr[0x13] = 0x28, s->cr[0x17] = 0xa3, s->cr[0x18] = 0xff;
    }
    // The geometry goes in before the enable write, which computes line length and legacy
    // registers from it. Enabling also clears video memory, so a test must fill vram after this
    // call. Bit 5 of ar_index keeps the screen from counting as blanked.
    void vbe_mode(unsigned x, unsigned y, unsigned bpp)
    {
        s->ar_index = 0x20;
        vbe(VBE_REG_XRES, x);
        vbe(VBE_REG_YRES, y);
        vbe(VBE_REG_BPP, bpp);
        vbe(VBE_REG_ENABLE, VBE_ENABLED);
    }
};

// The console table is process-wide; every bench test starts from an empty one.
struct VgaTest : testing::Test {
    // Tests that build one bench per case call this again inside their loop: the console table
    // would otherwise still refer to the state of the bench just destroyed. The retrace method is
    // put back as well, because one test changes it.
    void SetUp() override
    {
        memset(consoles, 0, sizeof consoles);
        console_count = 0;
        active_console = nullptr;
        settings.vga_retrace_method = 0;
    }
};

// Bits 0 and 3 of the status are display disabled and vertical retrace. With retrace method 0 they
// do not follow a clock but flip on each read, so a guest that polls for either edge makes
// progress.
TEST_F(VgaTest, StatusReadsAlternateAndResetTheAttributeFlipFlop)
{
    VgaBench b;
    // After reset MSR selects monochrome addressing: 0x3ba is the live status port.
    EXPECT_EQ(b.in(0x3ba) & 0x09, 0x09u);
    EXPECT_EQ(b.in(0x3ba) & 0x09, 0x00u);
    EXPECT_EQ(b.in(0x3ba) & 0x09, 0x09u);
    EXPECT_EQ(b.in(0x3da), 0xffu);  // colour ports are inactive
    // Port 0x3c0 takes index and data in turn. Reading the live status port puts it back to index,
    // so 0x25 ends up in ar_index and is not stored as data for register 0x10.
    b.out(0x3c0, 0x10);             // an index: the next write would be data
    b.in(0x3ba);
    b.out(0x3c0, 0x25);             // taken as an index again
    EXPECT_EQ(b.s->ar_index, 0x25);
}

// Bit 0 of the miscellaneous output register decides which of the two port ranges answers. Both
// lead to the same CRTC registers.
TEST_F(VgaTest, MonoAndColourPortsFollowMiscOutput)
{
    VgaBench b;
    b.out(0x3c2, 0x01);
    // Lost, since the colour range is active: had 0x12 been stored, the test would still have to
    // see it replaced by the 0x34 written next.
    b.out(0x3b4, 0x0c), b.out(0x3b5, 0x12);
    EXPECT_EQ(b.in(0x3b5), 0xffu);
    b.out(0x3d4, 0x0c), b.out(0x3d5, 0x34);
    EXPECT_EQ(b.in(0x3d5), 0x34u);
    b.out(0x3c2, 0x00);
    EXPECT_EQ(b.in(0x3d5), 0xffu);
    // Back in the monochrome range, CR0C shows the 0x34 that went in through 0x3d5.
    b.out(0x3b4, 0x0c);
    EXPECT_EQ(b.in(0x3b5), 0x34u);
    EXPECT_EQ(b.in(0x3cc), 0x00u);
}

TEST_F(VgaTest, RegisterMasksAndCrtcProtection)
{
    VgaBench b;
    struct {
        uint32_t index_port, index, value, expect;
    } cases[] = {
        {0x3c4, 0, 0xff, 0x03}, {0x3c4, 1, 0xff, 0x3d}, {0x3c4, 4, 0xff, 0x0e}, {0x3c4, 5, 0xff, 0x00},
        {0x3c4, 7, 0xff, 0xff}, {0x3ce, 3, 0xff, 0x1f}, {0x3ce, 5, 0xff, 0x7b}, {0x3ce, 8, 0xff, 0xff},
        {0x3ce, 9, 0xff, 0x00},
    };
    // Writing 0xff shows the mask by itself: bits that do not exist read back as 0, and a register
    // without a mask reads 0x00, as sequencer index 5 does.
    for (auto &c : cases) {
        b.out(c.index_port, c.index);
        b.out(c.index_port + 1, c.value);
        EXPECT_EQ(b.in(c.index_port + 1), c.expect) << std::hex << c.index_port << " index " << c.index;
    }
    // Attribute registers: each index has its own mask.
    struct {
        unsigned index, value, expect;
    } ar_cases[] = {{0x00, 0xff, 0x3f}, {0x10, 0xff, 0xef}, {0x11, 0xff, 0xff}, {0x12, 0xff, 0x3f},
                    {0x13, 0xff, 0x0f}, {0x14, 0xff, 0x0f}};
    for (auto &c : ar_cases) {
        // Puts the flip-flop at index, so that a case does not depend on how many writes went to
        // 0x3c0 before it.
        b.in(0x3ba);
        b.out(0x3c0, c.index), b.out(0x3c0, c.value);
        EXPECT_EQ(b.s->ar[c.index], c.expect) << "AR" << std::hex << c.index;
    }
    // Bit 7 of CR11 locks CR00 to CR07, with one exception: bit 4 of CR07, a line compare bit,
    // stays writable. So 0xff changes CR07 from 0x00 to 0x10, CR01 keeps 0x4f, and CR09 lies
    // outside the locked range and takes its value.
    b.cr(0x01, 0x4f);
    b.cr(0x07, 0x00);
    b.cr(0x11, 0x80);
    b.cr(0x07, 0xff);
    b.cr(0x01, 0x27);
    b.cr(0x09, 0x1f);
    EXPECT_EQ(b.s->cr[0x07], 0x10);
    EXPECT_EQ(b.s->cr[0x01], 0x4f);
    EXPECT_EQ(b.s->cr[0x09], 0x1f);
}

// Entry 255 occupies palette bytes 765 to 767. The third component moves the index on, from 255 to
// 0, so values 4 to 6 fill entry 0 and the index ends at 1.
TEST_F(VgaTest, DacWritesWrapFromTheLastEntry)
{
    VgaBench b;
    b.out(0x3c8, 255);
    for (uint32_t v : {1, 2, 3, 4, 5, 6})
        b.out(0x3c9, v);
    EXPECT_EQ(b.s->palette[765], 1);
    EXPECT_EQ(b.s->palette[767], 3);
    EXPECT_EQ(b.s->palette[0], 4);
    EXPECT_EQ(b.s->palette[2], 6);
    EXPECT_EQ(b.s->dac_write_index, 1);
    // Writing 0x3c7 sets the read index, while reading the same port returns the DAC state, where
    // 3 means read mode. The read index wraps in the same way, so the fourth byte comes from entry
    // 0.
    b.out(0x3c7, 255);
    EXPECT_EQ(b.in(0x3c7), 3u);
    std::vector<uint32_t> got;
    for (int i = 0; i < 4; i++)
        got.push_back(b.in(0x3c9));
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3, 4}));
}

// A refused value leaves the register as it was instead of being clamped.
TEST_F(VgaTest, VbeWriteRules)
{
    VgaBench b;
    struct {
        unsigned index, value, read_back;
    } cases[] = {
        {VBE_REG_XRES, 1600, 1600}, {VBE_REG_XRES, 1608, 1600}, {VBE_REG_XRES, 1596, 1600},
        {VBE_REG_YRES, 1201, 0},    {VBE_REG_YRES, 1200, 1200}, {VBE_REG_BPP, 0, 8},
        {VBE_REG_BPP, 7, 8},        {VBE_REG_BPP, 24, 24},      {VBE_REG_ID, 0xb0c5, 0xb0c0},
        {VBE_REG_ID, 0xb0c4, 0xb0c4}, {VBE_REG_VIRT_HEIGHT, 77, 0}, {11, 5, 0},
        {VBE_REG_BANK, 200, 200 & 127},
        // Not written: the 8 MB of video memory in 64 KB units.
        {VBE_REG_VIDEO_MEMORY_64K, 5, 128},
    };
    // The cases share one bench and build on each other. XRES 1608 exceeds the 1600 limit and 1596
    // is not a multiple of 8, so both leave the 1600 of the first case; BPP 7 leaves the 8 that
    // writing 0 selected. Reordering the table changes the expected values.
    for (auto &c : cases) {
        b.vbe(c.index, c.value);
        EXPECT_EQ(b.vbe_read(c.index), c.read_back) << "index " << c.index << " value " << c.value;
    }
    // 200 & 127 is 72, so the window starts 72 * 64 KB into video memory.
    EXPECT_EQ(b.s->bank_offset, (200 & 127) << 16);
    // At 4 bits per pixel one window byte stands for four bytes of video memory, so a quarter of
    // the banks covers it: 127 is cut to 31. The depth has to be set before the bank for this
    // limit to apply.
    b.vbe(VBE_REG_BPP, 4);
    b.vbe(VBE_REG_BANK, 127);
    EXPECT_EQ(b.vbe_read(VBE_REG_BANK), 127u >> 2);
    // With the capabilities bit set, reads of the geometry registers return the largest supported
    // values. The stored ones are untouched, as the depth of 4 shows once the bit is cleared.
    b.vbe(VBE_REG_ENABLE, VBE_CAPABILITIES);
    EXPECT_EQ(b.vbe_read(VBE_REG_XRES), 1600u);
    EXPECT_EQ(b.vbe_read(VBE_REG_BPP), 32u);
    b.vbe(VBE_REG_ENABLE, 0);
    EXPECT_EQ(b.vbe_read(VBE_REG_BPP), 4u);
}

// Expected line lengths are 640 pixels times the pixel size: half a byte at 4 bits gives 320, two
// bytes at 15 bits give 1280. The 4-bit mode stays planar; the others set chain-4 and shift
// control 2.
TEST_F(VgaTest, VbeEnableProgramsTheLegacyRegistersOnce)
{
    struct {
        unsigned bpp;
        uint32_t line_offset;
        unsigned shift_control;
        bool chain4;
    } cases[] = {{4, 320, 0, false}, {8, 640, 2, true}, {15, 1280, 2, true}, {24, 1920, 2, true}, {32, 2560, 2, true}};
    for (auto &c : cases) {
        SetUp();
        VgaBench b;
        // A marker that the enable write must wipe.
        b.s->vram[100] = 0xaa;
        b.vbe_mode(640, 480, c.bpp);
        EXPECT_EQ(b.s->vbe_line_offset, c.line_offset) << c.bpp;
        EXPECT_EQ((b.s->gr[5] >> 5) & 3, c.shift_control) << c.bpp;
        EXPECT_EQ(bool(b.s->sr[4] & 0x08), c.chain4) << c.bpp;
        EXPECT_EQ(b.s->vram[100], 0) << "cleared";
        EXPECT_EQ(b.s->cr[0x01], 79);
        EXPECT_EQ(b.s->cr[0x12], 0xdf);
        EXPECT_EQ(b.s->cr[0x07] & 0x52, 0x12);
        EXPECT_EQ(b.s->gr[6] & 0x0d, 0x05);
        EXPECT_EQ(b.vbe_read(VBE_REG_VIRT_WIDTH), 640u);
        // Enabling again only clears the bank, takes the DAC width and stores the value.
        b.s->cr[0x13] = 0x11;
        b.vbe(VBE_REG_BANK, 3);
        b.vbe(VBE_REG_ENABLE, VBE_ENABLED | VBE_8BIT_DAC);
        // The 0x11 placed in CR13 would be overwritten if the legacy registers were programmed a
        // second time.
        EXPECT_EQ(b.s->cr[0x13], 0x11);
        EXPECT_EQ(b.s->bank_offset, 0);
        EXPECT_EQ(b.s->dac_8bit_mode, 1);
    }
}

// A virtual width is accepted when it is at least the visible width and the resulting lines still
// fill the visible height.
TEST_F(VgaTest, VbeVirtualWidthAndPanning)
{
    VgaBench b;
    b.vbe_mode(640, 480, 32);
    b.vbe(VBE_REG_VIRT_WIDTH, 320);  // narrower than the mode: ignored
    EXPECT_EQ(b.s->vbe_line_offset, 2560u);
    // 1024 pixels of 4 bytes make 4096 bytes per line, and 8 MB / 4096 gives the virtual height of
    // 2048.
    b.vbe(VBE_REG_VIRT_WIDTH, 1024);
    EXPECT_EQ(b.s->vbe_line_offset, 4096u);
    EXPECT_EQ(b.vbe_read(VBE_REG_VIRT_HEIGHT), 2048u);
    // 65528 * 4 is 262112 bytes per line, which leaves room for 32 lines where the mode needs 480.
    b.vbe(VBE_REG_VIRT_WIDTH, 65528);  // too tall for video memory: ignored
    EXPECT_EQ(b.s->vbe_line_offset, 4096u);
    b.vbe(VBE_REG_X_OFFSET, 8);
    b.vbe(VBE_REG_Y_OFFSET, 3);
    // The start address counts 4-byte units: 3 lines of 4096 bytes plus 8 pixels of 4 bytes are
    // 12320 bytes, or 3080.
    EXPECT_EQ(b.s->vbe_start_addr, (3 * 4096 + 8 * 4) / 4u);
}

// The mode needs 7680000 bytes but the adapter has 4194304, so the clear has to stop at the
// memory's size and not at the frame's. The last byte of vram must still be reached.
TEST_F(VgaTest, VbeEnableClearsNoMoreThanVideoMemory)
{
    VgaBench b(0x400000);  // a 4 MB adapter in a 1600x1200x32 mode (7.5 MB)
    memset(b.s->vram, 0x55, 0x400000);
    b.vbe_mode(1600, 1200, 32);
    EXPECT_EQ(b.s->vram[0x3fffff], 0);
}

TEST_F(VgaTest, TheFrameBufferNeverReachesPastVideoMemory)
{
    VgaBench b(0x400000);
    // Nothing there to begin with: an adapter of a test before may have left its window mapped.
    phys_mem_register_range(VBE_LFB_ADDRESS, VGA_VRAM_SIZE, PHYS_UNASSIGNED, 0);
    vga_lfb_map(b.s);
    EXPECT_EQ(b.s->vbe_lfb_mapped, 1);
    // 0x3ff000 is the last page of the 4 MB and leads to the matching page of video memory. The
    // page after it stays unassigned although the 8 MB range set up above goes on.
    EXPECT_EQ(phys_page_lookup(VBE_LFB_ADDRESS + 0x3ff000), b.s->vram_ram_offset + 0x3ff000);
    EXPECT_EQ(phys_page_lookup(VBE_LFB_ADDRESS + 0x400000), PHYS_UNASSIGNED);
}

TEST_F(VgaTest, WindowDecodeByMemoryMap)
{
    VgaBench b;
    b.s->sr[4] = 0x08;  // chain-4: window offsets are video memory offsets
    b.s->sr[2] = 0x0f;
    for (uint32_t i = 0; i < 16; i++)
        b.s->vram[i] = uint8_t(0x10 + i);
    b.s->vram[0x8000] = 0x77;
    struct {
        unsigned map;
        uint32_t addr, expect;
    } cases[] = {
        {0, 0xa0003, 0x13}, {0, 0xa8000, 0x77}, {1, 0xa0002, 0x12}, {1, 0xb0000, 0xff}, {2, 0xa0000, 0xff},
        {2, 0xb0001, 0x11}, {2, 0xb8000, 0xff}, {3, 0xb8004, 0x14}, {3, 0xb0000, 0xff},
    };
    // GR6 bits 2 and 3 choose the decoded range: 0 is 128 KB at 0xa0000, 1 is 64 KB there, 2 and 3
    // are 32 KB at 0xb0000 and 0xb8000. Offsets count from the start of the chosen range, so
    // 0xb8004 in map 3 is byte 4. Addresses outside it read 0xff.
    for (auto &c : cases) {
        b.s->gr[6] = uint8_t(c.map << 2);
        EXPECT_EQ(vga_window_read8(b.s, c.addr), c.expect) << "map " << c.map << " at " << std::hex << c.addr;
    }
    b.s->gr[6] = 0;
    // The address may be given as an offset into the 128 KB window. A wide access is split into
    // bytes that are decoded one by one, so the upper two wrap from 0x1ffff to 0.
    vga_window_write32(b.s, 0x1fffe, 0x44332211);
    EXPECT_EQ(b.s->vram[0x1fffe], 0x11);
    EXPECT_EQ(b.s->vram[0x1ffff], 0x22);
    EXPECT_EQ(b.s->vram[0], 0x33);
    EXPECT_EQ(b.s->vram[1], 0x44);
    EXPECT_EQ(vga_window_read16(b.s, 0x1ffff), 0x3322u);
}

TEST_F(VgaTest, PlanarWriteModesAndReadModes)
{
    VgaBench b;
    VGAState *s = b.s;
    s->sr[2] = 0x0f, s->gr[8] = 0xff;
    // The four planes of one address lie side by side in video memory, with plane 0 in the low
    // byte of the word.
    auto word = [&](uint32_t n) { uint32_t w; memcpy(&w, s->vram + 4 * n, 4); return w; };
    // Mode 0 with set/reset on every plane: the value does not matter.
    s->gr[1] = 0x0f, s->gr[0] = 0x05;
    // GR1 takes all planes from set/reset, and GR0 = 5 sets planes 0 and 2, so bytes 0 and 2 of
    // the word become 0xff.
    vga_window_write8(s, 0xa0000, 0x12);
    EXPECT_EQ(word(0), 0x00ff00ffu);
    // Mode 0 without set/reset, rotated by 4, only planes 1 and 2 enabled.
    s->gr[1] = 0, s->gr[3] = 4, s->sr[2] = 0x06;
    // 0x3c rotated right by 4 is 0xc3. It goes to the middle two bytes since SR2 = 6 enables
    // planes 1 and 2.
    vga_window_write8(s, 0xa0001, 0x3c);
    EXPECT_EQ(word(1), 0x00c3c300u);
    s->gr[3] = 0, s->sr[2] = 0x0f;
    // Read mode 0 loads the latches; write mode 1 copies them.
    EXPECT_EQ(vga_window_read8(s, 0xa0000), 0xffu);  // plane 0
    s->gr[4] = 1;
    EXPECT_EQ(vga_window_read8(s, 0xa0000), 0x00u);
    s->gr[5] = 1;
    // Mode 1 ignores the value 0x99 and stores the latches, which still hold word 0 from the read
    // just above.
    vga_window_write8(s, 0xa0010, 0x99);
    EXPECT_EQ(word(0x10), 0x00ff00ffu);
    // Mode 2 with a bit mask keeps the latch outside it; the logical operation XOR applies inside.
    s->gr[5] = 2, s->gr[8] = 0xf0, s->gr[3] = 3 << 3;
    vga_window_read8(s, 0xa0000);  // latch = 00ff00ff
    // In mode 2 the low value bits are a colour: 3 sets planes 0 and 1, giving 0000ffff. XOR with
    // the latch gives 00ffff00. The mask 0xf0 takes the high half of each byte from that and the
    // low half from the latch, so the planes become 0x0f, 0xf0, 0xff and 0x00.
    vga_window_write8(s, 0xa0020, 0x03);
    EXPECT_EQ(word(0x20), 0x00fff00fu);
    // Mode 3: the rotated value ands the bit mask; the colour is GR0.
    s->gr[3] = 0, s->gr[5] = 3, s->gr[8] = 0x3c, s->gr[0] = 0x0c;
    vga_window_read8(s, 0xa0030);  // latch = 0
    // The effective mask is 0xff & 0x3c = 0x3c. GR0 = 0x0c sets planes 2 and 3, and outside the
    // mask the zero latch shows through.
    vga_window_write8(s, 0xa0030, 0xff);
    EXPECT_EQ(word(0x30), 0x3c3c0000u);
    // Read mode 1: bit set where every plane GR7 selects matches GR2.
    s->gr[5] = 0x08, s->gr[2] = 0x05, s->gr[7] = 0x0f;
    // GR2 = 5 asks for planes 0 and 2 set and 1 and 3 clear, which is word 0 exactly, so all eight
    // pixels match.
    EXPECT_EQ(vga_window_read8(s, 0xa0000), 0xffu);
    s->gr[2] = 0x04, s->gr[7] = 0x0c;  // planes 2 and 3: 0xff and 0x00 at word 0
    EXPECT_EQ(vga_window_read8(s, 0xa0000), 0xffu);
    // Now plane 2 is asked to be 0 while it holds 0xff, so no pixel matches.
    s->gr[2] = 0x00;
    EXPECT_EQ(vga_window_read8(s, 0xa0000), 0x00u);
}

// Address bit 0 picks the plane within a pair, and the even address picks the word. 0xa0002 is
// therefore byte 2 * 2 = 4 of video memory, plane 0, and not byte 2.
TEST_F(VgaTest, OddEvenAccessesAlternatePlanes)
{
    VgaBench b;
    VGAState *s = b.s;
    s->gr[5] = 0x10, s->sr[2] = 0x03;
    vga_window_write8(s, 0xa0000, 'A');
    vga_window_write8(s, 0xa0001, 0x1e);
    vga_window_write8(s, 0xa0002, 'B');
    EXPECT_EQ(s->vram[0], 'A');
    EXPECT_EQ(s->vram[1], 0x1e);
    EXPECT_EQ(s->vram[4], 'B');
    // One bit per plane written so far: planes 0 and 1.
    EXPECT_EQ(s->planes_written, 3u);
    s->gr[4] = 2;  // planes 2 and 3
    s->sr[2] = 0x04;
    vga_window_write8(s, 0xa0000, 0x81);
    vga_window_write8(s, 0xa0001, 0x42);  // plane 3 is not enabled
    EXPECT_EQ(s->vram[2], 0x81);
    EXPECT_EQ(s->vram[3], 0);
    EXPECT_EQ(vga_window_read8(s, 0xa0000), 0x81u);
}

// Bank 127 starts at 0x7f0000, so window offset 0xffff becomes 0x7fffff, the last byte of 8 MB.
// Planar and odd/even addressing spread that address over more bytes and land beyond the end;
// chain-4 uses it as it is.
TEST_F(VgaTest, WindowAccessesPastVideoMemoryReadOnesAndDropWrites)
{
    VgaBench b;
    VGAState *s = b.s;
    s->sr[2] = 0x0f, s->gr[8] = 0xff;
    s->gr[6] = 0x04;  // memory map 1: the bank is added
    b.vbe(VBE_REG_BANK, 127);
    // Planar: word offset 0x7fffff is far past the end; chain-4 reaches the last byte.
    vga_window_write8(s, 0xaffff, 0x5a);
    EXPECT_EQ(vga_window_read8(s, 0xaffff), 0xffu);
    s->gr[5] = 0x10;
    vga_window_write8(s, 0xaffff, 0x5a);
    EXPECT_EQ(vga_window_read8(s, 0xaffff), 0xffu);
    s->gr[5] = 0, s->sr[4] = 0x08;
    vga_window_write8(s, 0xaffff, 0x5a);
    EXPECT_EQ(s->vram[0x7fffff], 0x5a);
    EXPECT_EQ(vga_window_read8(s, 0xaffff), 0x5au);
}

TEST_F(VgaTest, WindowWritesMarkPagesDirtyForTheDisplay)
{
    VgaBench b;
    VGAState *s = b.s;
    // Clears the display's dirty bits first, so that a bit found afterwards comes from the write
    // under test.
    ram_dirty_reset_range(s->vram_ram_offset, s->vram_ram_offset + 0x10000, DIRTY_DISPLAY);
    s->sr[2] = 0x0f, s->gr[8] = 0xff;
    vga_window_write8(s, 0xa0000 + 0x1800, 1);  // planar: byte 0x6000
    EXPECT_TRUE(ram_dirty_get(s->vram_ram_offset + 0x6000) & DIRTY_DISPLAY);
    EXPECT_FALSE(ram_dirty_get(s->vram_ram_offset + 0x5000) & DIRTY_DISPLAY);
}

// Each 16-colour line has 80 window bytes and 320 bytes of video memory.
TEST_F(VgaTest, FirstUpdateIsFullAndAnIdleOneReportsNothing)
{
    VgaBench b;
    b.planar_640x480();
    b.update();
    EXPECT_EQ(b.surface()->width, 640);
    EXPECT_EQ(b.surface()->height, 480);
    EXPECT_EQ(b.rec.updates, (std::vector<Rect>{{0, 0, 640, 480}}));
    b.rec.clear();
    b.update();
    EXPECT_TRUE(b.rec.updates.empty());
    // One byte in the middle of the screen: only lines touching its 4 KB page come back.
    b.s->sr[2] = 0x0f, b.s->gr[8] = 0xff;
    vga_window_write8(b.s, 0xa0000 + 240 * 80 + 40, 0xff);
    b.update();
    EXPECT_EQ(b.rec.updates, (std::vector<Rect>{{0, 230, 640, 14}}));
}

// y2 is exclusive: 10 to 12 redraws two lines, and 12 to 12 none. Ranges past the screen are cut
// at its height, so 5 to 5000 reports 480 - 5 = 475 lines.
TEST_F(VgaTest, InvalidatedLinesAreRedrawn)
{
    VgaBench b;
    b.planar_640x480();
    b.update();
    struct {
        int y1, y2;
        std::vector<Rect> expect;
    } cases[] = {{10, 12, {{0, 10, 640, 2}}}, {3000, 4000, {}}, {5, 5000, {{0, 5, 640, 475}}}, {12, 12, {}}};
    for (auto &c : cases) {
        b.rec.clear();
        vga_lines_invalidate(b.s, c.y1, c.y2);
        b.update();
        EXPECT_EQ(b.rec.updates, c.expect) << c.y1 << ".." << c.y2;
    }
    vga_lines_invalidate(b.s, 5, 5000);
    EXPECT_EQ(b.s->invalid_lines[63], 0xffffffffu);
}

TEST_F(VgaTest, Mode13hDoublesPixelsAndRepeatsLines)
{
    // The low bits of CR09 repeat a row twice, and bit 7 doubles that to four. The surface stays
    // 400 lines high in both cases.
    for (unsigned cr9 : {0x41u, 0xc1u}) {
        SetUp();
        VgaBench b;
        b.mode13();
        b.s->cr[0x09] = uint8_t(cr9);
        // DAC components have 6 bits here, so 63 comes out as 0xff on the surface.
        uint8_t colours[4][3] = {{0, 0, 0}, {63, 0, 0}, {0, 63, 0}, {0, 0, 63}};
        memcpy(b.s->palette, colours, sizeof colours);
        b.s->vram[0] = 1, b.s->vram[1] = 2, b.s->vram[320] = 3;
        b.update();
        ASSERT_EQ(b.surface()->width, 640);
        ASSERT_EQ(b.surface()->height, 400);
        int repeat = cr9 == 0x41 ? 2 : 4;
        for (int y = 0; y < repeat; y++) {
            EXPECT_EQ(b.pixel(0, y), 0xff0000u);
            EXPECT_EQ(b.pixel(1, y), 0xff0000u);
            EXPECT_EQ(b.pixel(2, y), 0x00ff00u);
            EXPECT_EQ(b.pixel(4, y), 0u);
        }
        // Byte 320 is the first pixel of the second row, so its blue shows up on the first line
        // after the repeats.
        EXPECT_EQ(b.pixel(0, repeat), 0x0000ffu) << "CR09 " << std::hex << cr9;
    }
}

TEST_F(VgaTest, VbeDirectColourSharesVideoMemoryAndPansBySetdata)
{
    VgaBench b;
    b.vbe_mode(1024, 768, 32);
    b.update();
    EXPECT_TRUE(surface_is_shared(b.surface()));
    // The surface points straight into video memory and no pixels are copied. Panning then just
    // moves the data pointer by 10 lines of 4096 bytes, which listeners learn through setdata
    // without a resize.
    EXPECT_EQ(b.surface()->data, b.s->vram);
    EXPECT_EQ(b.surface()->width, 1024);
    EXPECT_EQ(b.surface()->linesize, 4096);
    b.rec.clear();
    b.vbe(VBE_REG_Y_OFFSET, 10);
    b.update();
    EXPECT_EQ(b.rec.resizes, 0);
    EXPECT_EQ(b.rec.setdatas, 1);
    EXPECT_EQ(b.surface()->data, b.s->vram + 10 * 4096);
}

// A frame that does not fit must not be shared or read, since its last lines would lie behind
// video memory. In the first case it starts inside, at 3000 * 2560 = 7680000, but its 1228800
// bytes end beyond 8388608.
TEST_F(VgaTest, FramesOutsideVideoMemoryAreDrawnBlack)
{
    struct {
        unsigned bpp, y_offset;
    } cases[] = {{32, 3000}, {32, 65535}, {8, 65535}, {24, 5000}};
    for (auto &c : cases) {
        SetUp();
        VgaBench b;
        b.vbe_mode(640, 480, c.bpp);
        // Filled after the mode is set, because enabling clears memory. Any byte taken from vram
        // would show as 0xee instead of black.
        memset(b.s->vram, 0xee, VGA_VRAM_SIZE);
        b.vbe(VBE_REG_Y_OFFSET, c.y_offset);
        b.update();
        ASSERT_FALSE(surface_is_shared(b.surface())) << c.bpp << " " << c.y_offset;
        ASSERT_EQ(b.surface()->height, 480);
        EXPECT_EQ(b.pixel(0, 479), 0u) << c.bpp << " " << c.y_offset;
        EXPECT_EQ(b.rec.updates, (std::vector<Rect>{{0, 0, 640, 480}}));
    }
}

TEST_F(VgaTest, TextCursorMovesRedrawOnlyItsTwoCells)
{
    VgaBench b;
    b.text_80x25();
    b.s->cr[0x0a] = 0x20;  // cursor off
    b.update();
    EXPECT_EQ(b.surface()->width, 720);
    EXPECT_EQ(b.surface()->height, 400);
    ASSERT_EQ(b.rec.updates.size(), 25u);
    EXPECT_EQ(b.rec.updates[24], (Rect{0, 384, 720, 16}));
    b.rec.clear();
    b.s->cr[0x0a] = 0x0e, b.s->cr[0x0b] = 0x0f;
    // Position 81 is row 1, column 1, so the new cell starts at x = 9, y = 16. The other rectangle
    // is cell 0, where the cursor was before.
    b.s->cr[0x0f] = 81;
    b.update();
    EXPECT_EQ(b.rec.updates, (std::vector<Rect>{{0, 0, 9, 16}, {9, 16, 9, 16}}));
}

TEST_F(VgaTest, TextGlyphsComeFromPlaneTwoWithTheCursorOverThem)
{
    VgaBench b;
    b.text_80x25();
    b.s->palette[3 * 1 + 2] = 63;   // DAC 1: blue
    b.s->palette[3 * 14 + 0] = 63;  // DAC 14: red
    b.s->ar[0x10] = 0x04;           // line-graphics characters repeat their eighth pixel
    uint8_t *v = b.s->vram;
    v[0] = 'A', v[1] = 0x1e;     // cell 0: 'A', yellow on blue
    v[4] = 0xc4, v[5] = 0x1e;    // cell 1: a line-graphics character
    v[2 + 128 * 'A'] = 0x81;     // glyph 'A' line 0
    v[2 + 128 * 0xc4] = 0x01;    // line-graphics glyph line 0
    b.s->cr[0x0a] = 0x0f, b.s->cr[0x0b] = 0x0f;  // cursor on the last line of cell 0
    b.update();
    // Attribute 0x1e is foreground 14 on background 1, the two DAC entries loaded above.
    uint32_t fg = 0xff0000, bg = 0x0000ff;
    EXPECT_EQ(b.pixel(0, 0), fg);
    EXPECT_EQ(b.pixel(1, 0), bg);
    EXPECT_EQ(b.pixel(7, 0), fg);
    EXPECT_EQ(b.pixel(8, 0), bg);                            // ninth column: background
    EXPECT_EQ(b.pixel(9 + 7, 0), fg);
    EXPECT_EQ(b.pixel(9 + 8, 0), fg);  // repeated
    EXPECT_EQ(b.pixel(0, 14), bg);
    // The glyph has no dots on this line, so the foreground colour can come from the cursor alone.
    EXPECT_EQ(b.pixel(4, 15), fg);
    // Attribute bit 3 selects font 1 (SR3 bit 5: the second 32 KB block).
    b.s->sr[3] = 0x20;
    v[5] = 0x18;
    v[2 + 0x8000 * 4 / 4 + 128 * 0xc4] = 0x80;
    b.update();
    // Attribute 0x18 is foreground 8 on background 1. The glyph in the second font is 0x80 where
    // the first had 0x01, so the lit dot moves from the eighth column to the first.
    EXPECT_EQ(b.pixel(9, 0), b.s->prev_palette[8]);
    EXPECT_EQ(b.pixel(9 + 7, 0), b.s->prev_palette[1]);
}

TEST_F(VgaTest, OversizedTextModesDrawNothingAndSayWhy)
{
    VgaBench b;
    b.text_80x25();
    // CR01 gives 160 + 1 columns, and CR06 = 100 gives the 100 rows that the message names.
    b.s->cr[0x01] = 160, b.s->cr[0x06] = 100;
    b.update();
    EXPECT_TRUE(b.rec.updates.empty());
    std::vector<uint32_t> cells(VGA_TEXT_CELLS);
    vga_full_redraw(b.s);
    vga_text_update(b.s, cells.data());
    std::string row;
    for (int i = 60; i < 120; i++)
        row += char(cells[i] & 0xff);
    EXPECT_NE(row.find("161 x 100 Text mode"), std::string::npos) << row;
    // The message has 19 characters and is centred in row 1 of a screen 60 cells wide, so it
    // starts at column (60 - 19) / 2 = 20. The surface is resized to those 60 cells as well.
    EXPECT_EQ(cells[60 + (60 - 19) / 2], 0x00200100u | '1');
    EXPECT_EQ(b.surface()->width, 60);
}

TEST_F(VgaTest, TextCellsForCharacterFrontEnds)
{
    VgaBench b;
    b.text_80x25();
    b.s->cr[0x0e] = 0, b.s->cr[0x0f] = 83;
    b.s->vram[4 * 5] = 'x', b.s->vram[4 * 5 + 1] = 0xf9;
    std::vector<uint32_t> cells(VGA_TEXT_CELLS);
    vga_text_update(b.s, cells.data());
    // Attribute 0xf9 is repacked: its low three bits (1) go to bit 8 upwards, the intensity bit 3
    // to bit 21, and the background 7 to bits 11 to 13. The top attribute bit is dropped.
    EXPECT_EQ(cells[5], uint32_t('x' | 0x100 | (0x7 << 11) | (1 << 21)));
    // Position 83 in 80 columns is column 3 of row 1. Cursor and rectangles count cells here, not
    // pixels.
    EXPECT_EQ(b.rec.cursors.back(), (std::pair<int, int>{3, 1}));
    EXPECT_EQ(b.rec.updates.back(), (Rect{0, 0, 80, 25}));
    b.rec.clear();
    // Cell 170 is in row 2, and the whole row is reported for the one changed cell.
    b.s->vram[4 * 170] = 'y';
    vga_text_update(b.s, cells.data());
    EXPECT_EQ(b.rec.updates, (std::vector<Rect>{{0, 2, 80, 1}}));
    // A blanked screen shows a message instead.
    b.s->ar_index = 0;
    vga_text_update(b.s, cells.data());
    // Another centred message in row 1, this one 14 characters long, so it starts at column 23.
    EXPECT_EQ(cells[60 + (60 - 14) / 2], 0x00200100u | 'V');
}

TEST_F(VgaTest, BlankingFillsTheLastScreenOnce)
{
    VgaBench b;
    b.text_80x25();
    // The glyph is empty, so the cell shows background 7, which the next line makes red. The black
    // pixel found later therefore comes from the fill.
    b.s->vram[0] = 'A', b.s->vram[1] = 0x7f;
    b.s->palette[3 * 7] = 63;
    b.update();
    b.rec.clear();
    // Clearing bit 5 of ar_index blanks the screen. The blank fill keeps the 720x400 size of the
    // last mode.
    b.s->ar_index = 0;
    b.update();
    EXPECT_EQ(b.rec.updates, (std::vector<Rect>{{0, 0, 720, 400}}));
    EXPECT_EQ(b.pixel(0, 0), 0u);
    b.rec.clear();
    b.update();
    EXPECT_TRUE(b.rec.updates.empty());
}

TEST_F(VgaTest, PreciseRetraceFollowsTheCrtcTimings)
{
    // Must be set before the bench is built. SetUp puts it back to 0 for the next test.
    settings.vga_retrace_method = 1;
    VgaBench b;
    // Before any timing register is written it alternates like the dumb method.
    EXPECT_EQ(b.in(0x3ba) & 0x09, 0x09u);
    EXPECT_EQ(b.in(0x3ba) & 0x09, 0x00u);
    b.out(0x3c2, 0x00);  // all CRTC registers 0: 2 lines, both in vertical retrace
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(b.in(0x3ba) & 0x09, 0x09u);
    // 640x480 at 60 Hz: 800 dots by 525 lines at 25.175 MHz, 8 dots a character.
    b.out(0x3c2, 0x01);
    // CR00 holds the characters per line minus 5: 0x5f + 5 = 100. CR06 holds the lines minus 2,
    // with bit 9 in CR07 bit 5: 512 + 11 + 2 = 525. The writes use the colour ports, as the 0x01
    // just written selects them.
    b.out(0x3d4, 0x00), b.out(0x3d5, 0x5f);
    b.out(0x3d4, 0x06), b.out(0x3d5, 0x0b);
    b.out(0x3d4, 0x07), b.out(0x3d5, 0x3e);
    const VGARetraceTiming &t = b.s->retrace_timing;
    EXPECT_EQ(t.htotal, 100);
    EXPECT_EQ(t.total_chars, 100 * 525);
    EXPECT_EQ(t.dot_rate, 25175000u);
    EXPECT_EQ(t.char_dots, 8);
}

TEST_F(VgaTest, RendererRowsMatchHandWorkedPixels)
{
    EXPECT_EQ(rgb_pack8(255, 255, 255), 0xffffffffu);
    // 0x80, 0x40 and 0x20 become the fields 16, 16 and 4, that is 0x8204. Narrow pixels are
    // repeated to fill 32 bits, so a renderer can store several at once.
    EXPECT_EQ(rgb_pack16(0x80, 0x40, 0x20), 0x82048204u);
    EXPECT_EQ(rgb_pack15(0xff, 0, 0x08), 0x7c017c01u);
    EXPECT_EQ(rgb_pack32bgr(1, 2, 3), 0x00030201u);
    // The renderers are called directly with a bare state, without a console. Palette entry i is
    // 0x100 + i, so an output pixel tells its colour index, and index 0 differs from memory that
    // was not written.
    auto s = std::make_unique<VGAState>();
    for (int i = 0; i < 256; i++)
        s->prev_palette[i] = 0x100u + i;
    std::vector<uint32_t> out(1024);
    // Fills the output with a marker first, so that a pixel written beyond the expected width is
    // noticed. Column 3 of the table draws 32-bit pixels with red in the high byte.
    auto render = [&](int format, const std::vector<uint8_t> &src, int width) {
        std::fill(out.begin(), out.end(), 0xdeadbeef);
        vga_line_renderers[format][3](s.get(), reinterpret_cast<uint8_t *>(out.data()), src.data(), width);
    };
    s->ar[0x12] = 0x0f;
    render(VGA_LINE_PLANAR4, {0x80, 0, 0, 0}, 8);
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + 9),
              (std::vector<uint32_t>{0x101, 0x100, 0x100, 0x100, 0x100, 0x100, 0x100, 0x100, 0xdeadbeef}));
    s->ar[0x12] = 0x0e;
    // The same byte as before, but with plane 0 disabled in attribute register 0x12 colour 1 turns
    // into colour 0.
    render(VGA_LINE_PLANAR4, {0x80, 0, 0, 0}, 8);
    EXPECT_EQ(out[0], 0x100u);
    s->ar[0x12] = 0x0f;
    render(VGA_LINE_CGA2, {0xc0, 0, 0x40, 0}, 8);
    // Pixels take two bits at a time: 3 from the top of plane 0 and 1 from the top of plane 2,
    // which counts fourfold, giving 1 * 4 + 3 = 7.
    EXPECT_EQ(out[0], 0x107u);
    EXPECT_EQ(out[1], 0x100u);
    render(VGA_LINE_RGB565, {0xff, 0xff}, 1);
    // Five or six bits are moved up and the low bits stay zero, so full white becomes f8fcf8 and
    // not ffffff.
    EXPECT_EQ(out[0], 0x00f8fcf8u);
    render(VGA_LINE_RGB555, {0xff, 0x7f}, 1);
    EXPECT_EQ(out[0], 0x00f8f8f8u);
    render(VGA_LINE_RGB24, {1, 2, 3}, 1);
    EXPECT_EQ(out[0], 0x00030201u);
    // Widths are handled in groups of eight pixels: 643 is cut to 640 and the marker after that
    // survives.
    render(VGA_LINE_INDEXED8, std::vector<uint8_t>(643, 7), 643);
    EXPECT_EQ(out[639], 0x107u);
    EXPECT_EQ(out[640], 0xdeadbeefu);
    // 160 bytes are 40 groups of four planes, or 320 pixels of colour 15, drawn twice as wide.
    render(VGA_LINE_PLANAR4_DOUBLED, std::vector<uint8_t>(160, 0xff), 320);
    EXPECT_EQ(out[639], 0x10fu);
    EXPECT_EQ(out[640], 0xdeadbeefu);
    render(VGA_LINE_INDEXED8_DOUBLED, {1, 2, 3, 4}, 8);
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + 4), (std::vector<uint32_t>{0x101, 0x101, 0x102, 0x102}));
    // The 32-bit blue-first column swaps red and blue.
    std::vector<uint8_t> bgr{0x10, 0x20, 0x30, 0};
    vga_line_renderers[VGA_LINE_RGB32][4](s.get(), reinterpret_cast<uint8_t *>(out.data()), bgr.data(), 1);
    EXPECT_EQ(out[0], 0x00102030u);

    // Glyphs on 1-byte pixels, with and without the repeated ninth pixel.
    uint8_t glyph[4] = {0x81};
    uint8_t d8[16];
    memset(d8, 0xcc, sizeof d8);
    // Glyph 0x81 lights the first and the eighth dot; the last argument repeats the eighth into
    // the ninth column. The 0xcc behind it shows that exactly nine bytes are written.
    vga_glyph9_renderers[0](d8, 16, glyph, 1, 0x0f0f0f0f, 0x01010101, 1);
    EXPECT_EQ(std::vector<uint8_t>(d8, d8 + 10), (std::vector<uint8_t>{15, 1, 1, 1, 1, 1, 1, 15, 15, 0xcc}));
    vga_glyph9_renderers[0](d8, 16, glyph, 1, 0x0f0f0f0f, 0x01010101, 0);
    EXPECT_EQ(d8[8], 1);
    uint16_t d16[16];
    // Every glyph bit becomes two pixels here, so bits 7 and 0 cover pixels 0 and 1 and pixels 14
    // and 15.
    vga_glyph16_renderers[2](reinterpret_cast<uint8_t *>(d16), 32, glyph, 1, 0xaaaaaaaa, 0x55555555);
    EXPECT_EQ(d16[0], 0xaaaa);
    EXPECT_EQ(d16[1], 0xaaaa);
    EXPECT_EQ(d16[2], 0x5555);
    EXPECT_EQ(d16[15], 0xaaaa);

    // Cursor lines: both planes set give colour 1, only the first inverts.
    uint8_t data[2] = {0xc0, 0x80};
    uint32_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The two planes lie one byte apart, which is the third argument. Pixel 2 has neither bit set
    // and keeps what was there.
    cursor_line_d32(reinterpret_cast<uint8_t *>(px), data, 1, 8, 0xaa, 0xbb, 0xffffff);
    EXPECT_EQ(px[0], 0xbbu);
    EXPECT_EQ(px[1], 2u ^ 0xffffff);
    EXPECT_EQ(px[2], 3u);
}

// The state is saved from one bench, loaded into a second, and both have to draw identical pixels.
TEST_F(VgaTest, SavedStateRoundTripRendersTheSameFrame)
{
    VgaBench a;
    a.mode13();
    for (int i = 0; i < 768; i++)
        a.s->palette[i] = uint8_t(i * 7 % 64);
    for (int i = 0; i < 64000; i++)
        a.s->vram[i] = uint8_t(i * 13);
    // Set in the register array directly, so dac_8bit_mode of a does not follow. The loading side
    // has to derive it from the saved register.
    a.s->vbe_regs[VBE_REG_ENABLE] = VBE_8BIT_DAC;
    a.update();
    MemoryTransport saved;
    StateStream *w = saved.writer();
    vmstate_save_fields(w, &vmstate_vga_common, a.s);
    stream_close(w);
    // Pins the size of the saved layout: a field added, dropped or resized changes it and breaks
    // loading of existing states.
    EXPECT_EQ(saved.bytes.size(), 1131u);

    VgaBench b;
    memcpy(b.s->vram, a.s->vram, VGA_VRAM_SIZE);  // video memory travels with guest RAM
    StateStream *r = saved.reader();
    ASSERT_EQ(vmstate_load_fields(r, &vmstate_vga_common, b.s, 2), 0);
    stream_close(r);
    EXPECT_EQ(b.s->dac_8bit_mode, 1);
    // A display mode of -1 matches no real mode, so the next update works out everything anew and
    // draws the full frame.
    EXPECT_EQ(b.s->display_mode, -1);
    // Brings a in line with the register set above; the full redraw then applies the wider DAC
    // values to the whole picture.
    a.s->dac_8bit_mode = 1;
    vga_full_redraw(a.s);
    a.update();
    b.update();
    ASSERT_EQ(b.surface()->width, a.surface()->width);
    ASSERT_EQ(b.surface()->height, a.surface()->height);
    EXPECT_EQ(memcmp(a.surface()->data, b.surface()->data, size_t(a.surface()->linesize) * a.surface()->height), 0);
}

// Each case spoils one field of an otherwise valid state. Saving writes it unchecked, and loading
// must return a negative result. The values lie just outside their rule where there is a limit:
// bank 128 against a mask of 127, or start address 0x200000, which in 4-byte units is the end of 8
// MB.
TEST_F(VgaTest, HostileSectionsAreRefused)
{
    struct {
        const char *what;
        void (*spoil)(VGAState *s);
    } cases[] = {
        {"DAC sub-index", [](VGAState *s) { s->dac_sub_index = 3; }},
        {"horizontal resolution", [](VGAState *s) { s->vbe_regs[VBE_REG_XRES] = 1601; }},
        {"vertical resolution", [](VGAState *s) { s->vbe_regs[VBE_REG_YRES] = 4000; }},
        {"bits per pixel", [](VGAState *s) { s->vbe_regs[VBE_REG_BPP] = 7; }},
        {"identity", [](VGAState *s) { s->vbe_regs[VBE_REG_ID] = 0x1234; }},
        {"bank", [](VGAState *s) { s->vbe_regs[VBE_REG_BANK] = 128; }},
        {"bank offset", [](VGAState *s) { s->bank_offset = 0x12345; }},
        {"negative bank offset", [](VGAState *s) { s->bank_offset = -0x10000; }},
        {"bank mask", [](VGAState *s) { s->vbe_bank_mask = 0xffff; }},
        {"start address", [](VGAState *s) { s->vbe_start_addr = 0x200000; }},
        {"line offset", [](VGAState *s) { s->vbe_line_offset = 0x900000; }},
        {"saved-state kind", [](VGAState *s) { s->is_vbe_vmstate = 0; }},
    };
    for (auto &c : cases) {
        // Both benches of a case need a console, so the table is emptied before the next pair.
        SetUp();
        VgaBench a;
        c.spoil(a.s);
        MemoryTransport saved;
        StateStream *w = saved.writer();
        vmstate_save_fields(w, &vmstate_vga_common, a.s);
        stream_close(w);
        VgaBench b;
        StateStream *r = saved.reader();
        EXPECT_LT(vmstate_load_fields(r, &vmstate_vga_common, b.s, 2), 0) << c.what;
        stream_close(r);
    }
}

TEST_F(VgaTest, AnAdapterWithoutAConsoleDrawsNothing)
{
    // Each call takes one slot until the table is full, after which graphic_console_init returns
    // null.
    while (console_count < MAX_CONSOLES)
        graphic_console_init(nullptr, nullptr, nullptr, nullptr, nullptr);
    auto s = std::make_unique<VGAState>();
    vga_state_init(s.get(), VGA_VRAM_SIZE);
    vga_state_reset(s.get());
    s->display = graphic_console_init(s->hw_update, s->hw_invalidate, s->hw_screen_dump, s->hw_text_update, s.get());
    ASSERT_EQ(s->display, nullptr);
    // Unblanks the adapter, so that the calls below do not end early just because the screen is
    // off.
    s->ar_index = 0x20;
    vga_display_update(s.get());
    std::vector<uint32_t> cells(VGA_TEXT_CELLS);
    vga_text_update(s.get(), cells.data());
    vga_screen_dump(s.get(), "/nonexistent-dir/never.ppm");
    // The mode was not even worked out, and the cells keep the zeros they were created with.
    EXPECT_EQ(s->display_mode, -1);
    EXPECT_EQ(cells[0], 0u);
}

TEST_F(VgaTest, PpmFilesOfSurfaces)
{
    std::string dir = testing::TempDir();
    std::vector<uint32_t> px32(640 * 480);
    px32[0] = 0x00123456;
    PixelSurface *s32 = surface_create_from_data(640, 480, 32, 640 * 4, reinterpret_cast<uint8_t *>(px32.data()));
    std::string f32 = dir + "/vga32.ppm";
    ASSERT_EQ(ppm_write_surface(f32.c_str(), s32), 0);
    FILE *f = fopen(f32.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Larger than the expected file of 921615 bytes, so a file that is too long shows up in the
    // size check instead of being cut off.
    std::vector<uint8_t> bytes(1 << 21);
    bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
    fclose(f);
    // The header has 15 bytes, followed by three bytes per pixel, red first.
    EXPECT_EQ(bytes.size(), 15u + 640 * 480 * 3);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 15), "P6\n640 480\n255\n");
    EXPECT_EQ(bytes[15], 0x12);
    EXPECT_EQ(bytes[16], 0x34);
    EXPECT_EQ(bytes[17], 0x56);

    // 0x0821 has a 1 in each of its three fields. Moved up by 3, 2 and 3 bits they become 8, 4 and
    // 8.
    uint16_t px16[2] = {0xffff, 0x0821};
    PixelSurface *s16 = surface_create_from_data(2, 1, 16, 4, reinterpret_cast<uint8_t *>(px16));
    std::string f16 = dir + "/vga16.ppm";
    ASSERT_EQ(ppm_write_surface(f16.c_str(), s16), 0);
    f = fopen(f16.c_str(), "rb");
    bytes.assign(64, 0);
    bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
    fclose(f);
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 6, bytes.end()), (std::vector<uint8_t>{0xf8, 0xfc, 0xf8, 8, 4, 8}));
    // A file that cannot be opened is reported through the result.
    EXPECT_EQ(ppm_write_surface("/nonexistent-dir/x.ppm", s16), -1);
    default_surface_allocator.free(s32);
    default_surface_allocator.free(s16);
}

TEST_F(VgaTest, ScreenDumpWritesTheNextFullRedraw)
{
    VgaBench b;
    b.mode13();
    b.s->palette[3] = 63;
    b.s->vram[0] = 1;
    std::string file = testing::TempDir() + "/vga-dump.ppm";
    // Removes the file of an earlier run, so that opening it below proves that this dump wrote it.
    remove(file.c_str());
    // No update ran before, so the dump itself has to get the frame drawn. It finds the bench
    // through the process-wide console table.
    console_screen_dump(file.c_str());
    FILE *f = fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // One byte longer than the header and zeroed, which leaves it terminated for the string
    // comparison.
    char header[16] = {};
    ASSERT_EQ(fread(header, 1, 15, f), 15u);
    uint8_t first[3];
    ASSERT_EQ(fread(first, 1, 3, f), 3u);
    fclose(f);
    EXPECT_STREQ(header, "P6\n640 400\n255\n");
    EXPECT_EQ(first[0], 0xff);
    EXPECT_EQ(first[1], 0);
    EXPECT_EQ(first[2], 0);
}

} // namespace

namespace {

// The PCI adapter; its VGAState is the opaque of the graphic console it made.
struct PciVgaTest : VgaTest {
    pcitest::TestBus tb;
    // The properties must be set before odev_init_or_exit, as the device reads them while it is
    // initialised. A size of 0 means no BIOS and no ROM BAR.
    PCIDevice *create(uint32_t bios_offset, uint32_t bios_size)
    {
        pcitest::register_device_kinds();
        PCIDevice *dev = pci_new_device(tb.bus, -1, "VGA");
        odev_prop_set_uint32(&dev->odev, "bios-offset", bios_offset);
        odev_prop_set_uint32(&dev->odev, "bios-size", bios_size);
        odev_init_or_exit(&dev->odev);
        return dev;
    }
    // Valid after create(): SetUp empties the console table, so the adapter's console is the first
    // one.
    static VGAState *state() { return static_cast<VGAState *>(consoles[0]->hw_opaque); }
};

TEST_F(PciVgaTest, IdentityVideoMemoryBarAndItsMappings)
{
    PCIDevice *dev = create(0, 0);
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_VENDOR_ID, 4), 0x11111234u);
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_CLASS_DEVICE, 2), 0x0300u);
    pcitest::cfg_write(dev, PCI_BASE_ADDRESS_0, 0xffffffff, 4);
    // Writing all ones to a BAR reads back its size mask: 0xff800000 stands for 8 MB, and the 8 in
    // the low bits marks prefetchable memory.
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_BASE_ADDRESS_0, 4), 0xff800008u);
    pcitest::cfg_write(dev, PCI_ROM_ADDRESS, 0xffffffff, 4);
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_ROM_ADDRESS, 4), 0u) << "no ROM BAR without a BIOS";
    // Video memory at BAR 0 and at the fixed frame buffer address is the same memory.
    VGAState *s = state();
    pcitest::cfg_write(dev, PCI_BASE_ADDRESS_0, 0xd0000000, 4);
    // The address alone maps nothing. The BAR takes effect once memory decoding is enabled in the
    // command register, and clearing that bit at the end unmaps it again.
    pcitest::cfg_write(dev, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(s->bar_map_start, 0xd0000000u);
    EXPECT_EQ(s->bar_map_end, 0xd0800000u);
    phys_store_u32(0xd0000100, 0x12345678);
    EXPECT_EQ(phys_load_u32(0xe0000100), 0x12345678u);
    // Guest memory is little-endian, so the low byte comes first.
    EXPECT_EQ(memcmp(s->vram + 0x100, "\x78\x56\x34\x12", 4), 0);
    pcitest::cfg_write(dev, PCI_COMMAND, 0, 2);
    EXPECT_EQ(s->bar_map_start, 0u);
}

TEST_F(PciVgaTest, BiosSizeRoundsTheRomBarUpToAPowerOfTwo)
{
    uint32_t rom = ram_block_alloc(0x10000);
    PCIDevice *dev = create(rom, 0x9000);
    pcitest::cfg_write(dev, PCI_ROM_ADDRESS, 0xffffffff, 4);
    // 0x9000 bytes need a BAR of 0x10000, whose size mask is 0xffff0000. The mask in the test
    // leaves out the low bits, which are not part of the address.
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_ROM_ADDRESS, 4) & 0xfffff800u, 0xffff0000u);
}

} // namespace
