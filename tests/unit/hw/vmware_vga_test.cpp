// The VMware SVGA adapter on a test bench with a recording hub: registers and their messages,
// CONFIG_DONE, the FIFO with its hostile cases, fills and copies against a reference frame, the
// cursor hooks, the saved state, and the PCI function.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "../core/memory_transport.h"
#include "exec/memory.h"
#include "hw/display/vmware-vga.h"
#include "pci_test_util.h"
#include "state/savevm.h"
#include "ui/console.h"
#include "ui/display.h"

namespace {

// Equality on all four fields lets a reported update be compared as a whole with the expected
// area.
struct Rect {
    int x, y, w, h;
    bool operator==(const Rect &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

// What the hub's listener and its cursor hooks were told. The hooks carry no opaque pointer,
// so the recorder of the bench in use is a global.
struct Recorder {
    // Value-initialised, so the callbacks not assigned in the constructor are null.
    DisplayListener l{};
    std::vector<Rect> updates;
    int resizes = 0;
    struct Mouse {
        int x, y, on;
    };
    std::vector<Mouse> mice;
    struct Cursor {
        int w, h, bpp, hx, hy;
        std::vector<uint32_t> image, mask;
    };
    std::vector<Cursor> cursors;
    static Recorder *current;
    Recorder()
    {
        // These lambdas capture nothing, as they must to become plain function pointers, and so
        // reach the recorder through current.
        l.update = [](DisplayHub *, int x, int y, int w, int h) { current->updates.push_back({x, y, w, h}); };
        l.resize = [](DisplayHub *) { current->resizes++; };
    }
    static void mouse_set(int x, int y, int on) { current->mice.push_back({x, y, on}); }
    // Copies image and mask out of the caller's buffers, so tests can inspect them after the call
    // has returned.
    static void cursor_define(int w, int h, int bpp, int hx, int hy, uint8_t *image, uint8_t *mask)
    {
        Cursor c{w, h, bpp, hx, hy, {}, {}};
        // Rows are padded to whole 32-bit words. A 40x2 cursor at 32 bpp has (40 + 31) / 32 = 2
        // mask words and 40 image words per row, giving 4 and 80 in total.
        size_t mask_words = size_t(h) * ((w + 31) / 32), image_words = size_t(h) * ((w * bpp + 31) / 32);
        c.mask.assign(reinterpret_cast<uint32_t *>(mask), reinterpret_cast<uint32_t *>(mask) + mask_words);
        c.image.assign(reinterpret_cast<uint32_t *>(image), reinterpret_cast<uint32_t *>(image) + image_words);
        current->cursors.push_back(c);
    }
};
// Set by each bench as it is built, so with two benches alive the records go to the later one.
Recorder *Recorder::current;

// Byte offsets into the FIFO memory. Commands start at 16, just after the four header words MIN,
// MAX, NEXT_CMD and STOP, and end halfway through the 0x10000 byte region.
constexpr uint32_t FIFO_MIN = 16, FIFO_MAX = 0x8000;

// Drives an adapter without a PCI bus, through the same port handlers and FIFO words that a guest
// driver uses. FIFO commands take effect when a test calls vmsvga_refresh, so tests queue first
// and look at the results after a refresh.
struct SvgaBench {
    std::unique_ptr<SVGAState> owner = std::make_unique<SVGAState>();
    // Must stay declared after owner, since members are initialised in declaration order.
    SVGAState *s = owner.get();
    Recorder rec;

    // The console has to exist before the listener and hooks are attached, because they go on its
    // display. Without hooks the adapter reports fewer capabilities.
    explicit SvgaBench(bool hooks = true)
    {
        Recorder::current = &rec;
        vmsvga_state_init(s);
        vmsvga_console_create(s);
        display_listener_register(s->vga.display, &rec.l);
        if (hooks) {
            s->vga.display->mouse_set = Recorder::mouse_set;
            s->vga.display->cursor_define = Recorder::cursor_define;
        }
    }
    // The index port selects the register that the value port then reaches. The comma operator
    // guarantees that order, and setting the index on every access keeps calls independent of each
    // other.
    void reg(uint32_t index, uint32_t value) { vmsvga_index_port_write(s, 0, index), vmsvga_value_write(s, 1, value); }
    uint32_t reg_read(uint32_t index) { return vmsvga_index_port_write(s, 0, index), vmsvga_value_read(s, 1); }
    uint32_t *fifo() { return reinterpret_cast<uint32_t *>(s->fifo); }
    // All four header words are byte offsets. NEXT_CMD equal to STOP means an empty FIFO.
    void fifo_setup(uint32_t min = FIFO_MIN, uint32_t max = FIFO_MAX)
    {
        fifo()[SVGA_FIFO_MIN] = min, fifo()[SVGA_FIFO_MAX] = max;
        fifo()[SVGA_FIFO_NEXT_CMD] = fifo()[SVGA_FIFO_STOP] = min;
    }
    // Queues words at NEXT_CMD as a driver does, wrapping at MAX.
    void push(std::initializer_list<uint32_t> words)
    {
        // NEXT_CMD counts bytes, hence the division by 4. A word stored at 0x7ffc moves it to
        // 0x8000, which is MAX, so it wraps to 16. STOP is not consulted, so a test must not queue
        // more than the region holds between refreshes.
        for (uint32_t w : words) {
            uint32_t next = fifo()[SVGA_FIFO_NEXT_CMD];
            fifo()[next / 4] = w;
            next += 4;
            fifo()[SVGA_FIFO_NEXT_CMD] = next >= fifo()[SVGA_FIFO_MAX] ? fifo()[SVGA_FIFO_MIN] : next;
        }
    }
    // A mode at the surface's depth, the FIFO configured, the first refresh done.
    void mode(int w, int h)
    {
        // Size comes before ENABLE, which computes the frame size from it, and the FIFO header
        // before CONFIG_DONE, which checks it. The refresh then adopts the mode, and its full
        // redraw is forgotten so that a test sees only its own updates.
        reg(SVGA_REG_WIDTH, uint32_t(w));
        reg(SVGA_REG_HEIGHT, uint32_t(h));
        reg(SVGA_REG_ENABLE, 1);
        fifo_setup();
        reg(SVGA_REG_CONFIG_DONE, 1);
        vmsvga_refresh(s);
        rec.updates.clear();
    }
    // Uses the adopted width as the row length, so it is meaningful only after a refresh has
    // accepted a mode; until then width is -1.
    uint32_t vram_pixel(int x, int y) { return reinterpret_cast<uint32_t *>(s->vga.vram)[y * s->width + x]; }
    // Rows are linesize bytes apart, so the offset is added to the byte pointer before the cast to
    // pixels.
    uint32_t surface_pixel(int x, int y)
    {
        PixelSurface *sf = s->vga.display->surface;
        return reinterpret_cast<uint32_t *>(sf->data + y * sf->linesize)[x];
    }
};

struct SvgaTest : testing::Test {
    void SetUp() override
    {
        // Consoles are program-wide. Clearing the table gives each test an empty one, and the PCI
        // test depends on that when it takes its adapter from consoles[0].
        memset(consoles, 0, sizeof consoles);
        console_count = 0;
        active_console = nullptr;
    }
};

TEST_F(SvgaTest, RegisterReadsAndMessages)
{
    SvgaBench b(false);
    EXPECT_EQ(b.reg_read(SVGA_REG_ID), 0x90000002u);
    b.reg(SVGA_REG_ID, 0x90000000);
    EXPECT_EQ(b.reg_read(SVGA_REG_ID), 0x90000000u);
    // A refused id leaves the last accepted one in place, here the older version chosen just
    // before.
    b.reg(SVGA_REG_ID, 0x90000003);
    EXPECT_EQ(b.reg_read(SVGA_REG_ID), 0x90000000u) << "ids past version 2 are refused";
    // These values hold before any mode is set, which is why the width reads as -1. The
    // capabilities are 0x03 because this bench has no cursor hooks.
    struct {
        uint32_t index, value;
    } reads[] = {
        {SVGA_REG_MAX_WIDTH, 2360},          {SVGA_REG_MAX_HEIGHT, 1770},   {SVGA_REG_DEPTH, 32},
        {SVGA_REG_BITS_PER_PIXEL, 32},       {SVGA_REG_RED_MASK, 0xff0000}, {SVGA_REG_GREEN_MASK, 0xff00},
        {SVGA_REG_BLUE_MASK, 0xff},          {SVGA_REG_VRAM_SIZE, 0x800000}, {SVGA_REG_MEM_SIZE, 0x10000},
        {SVGA_REG_SCRATCH_SIZE, 32768},      {SVGA_REG_CAPABILITIES, 0x03}, {SVGA_REG_HOST_BITS_PER_PIXEL, 32},
        {SVGA_REG_WIDTH, 0xffffffff},        {SVGA_REG_PSEUDOCOLOR, 0},     {0x400, 0},
    };
    for (auto &r : reads)
        EXPECT_EQ(b.reg_read(r.index), r.value) << "register " << r.index;
    b.reg(SVGA_REG_WIDTH, 800);
    // Follows the requested width at once, 800 pixels of 4 bytes, without waiting for ENABLE or a
    // refresh.
    EXPECT_EQ(b.reg_read(SVGA_REG_BYTES_PER_LINE), 3200u);
    // The last of the 32768 scratch registers. The read below goes one further and must give 0
    // with a message.
    b.reg(SVGA_SCRATCH_BASE + 32767, 0x1234);
    EXPECT_EQ(b.reg_read(SVGA_SCRATCH_BASE + 32767), 0x1234u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(b.reg_read(SVGA_SCRATCH_BASE + 32768), 0u);
    b.reg(SVGA_REG_VRAM_SIZE, 1);
    // Four ids are written but only three guest messages are expected. The last id still reads
    // back afterwards, so storing it does not depend on a message.
    b.reg(SVGA_REG_GUEST_ID, 0x5008);
    b.reg(SVGA_REG_GUEST_ID, 0x5016);
    b.reg(SVGA_REG_GUEST_ID, 0x5015);
    b.reg(SVGA_REG_GUEST_ID, 0x5017);
    EXPECT_EQ(vmsvga_bios_read(b.s, 2), 0xcafeu);
    vmsvga_bios_write(b.s, 2, 0xab);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "vmsvga_value_read: Bad register 8700\n"
              "vmsvga_value_write: Bad register 0f\n"
              "vmsvga_value_write: guest runs Linux.\n"
              "vmsvga_value_write: guest runs an unknown OS.\n"
              "vmsvga_value_write: guest runs Windows 2003.\n"
              "vmsvga_bios_read: what are we supposed to return?\n"
              "vmsvga_bios_write: what are we supposed to do with (000000ab)?\n");
    EXPECT_EQ(b.reg_read(SVGA_REG_GUEST_ID), 0x5017u);

    // CONFIG_DONE is accepted only with a sound FIFO header, so one is prepared to have a
    // configured state to lose.
    b.fifo_setup();
    b.reg(SVGA_REG_CONFIG_DONE, 1);
    testing::internal::CaptureStdout();
    // Writing the depth already in use changes nothing, while the unsupported 16 below also takes
    // CONFIG_DONE back to 0.
    b.reg(SVGA_REG_DEPTH, 32);
    EXPECT_EQ(b.reg_read(SVGA_REG_CONFIG_DONE), 1u);
    b.reg(SVGA_REG_BITS_PER_PIXEL, 16);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "vmsvga_value_write: Bad colour depth: 16 bits\n");
    EXPECT_EQ(b.reg_read(SVGA_REG_CONFIG_DONE), 0u);
}

TEST_F(SvgaTest, CapabilitiesFollowTheHooksAndCursorOn)
{
    SvgaBench b;
    // The two hooks add 0xe0 to the 0x03 reported without them.
    EXPECT_EQ(b.reg_read(SVGA_REG_CAPABILITIES), 0xe3u);
    // Setting the position calls no hook by itself; the coordinates are handed over when the
    // cursor is switched on. That is why only two mouse calls are counted below.
    b.reg(SVGA_REG_CURSOR_X, 40), b.reg(SVGA_REG_CURSOR_Y, 50);
    b.reg(SVGA_REG_CURSOR_ON, 1);
    b.reg(SVGA_REG_CURSOR_ON, 2);
    EXPECT_EQ(b.reg_read(SVGA_REG_CURSOR_ON), 1u) << "2 keeps it on";
    b.reg(SVGA_REG_CURSOR_ON, 0);
    ASSERT_EQ(b.rec.mice.size(), 2u) << "2 calls no hook";
    EXPECT_EQ(b.rec.mice[0].x, 40); EXPECT_EQ(b.rec.mice[0].y, 50); EXPECT_EQ(b.rec.mice[0].on, 1);
    EXPECT_EQ(b.rec.mice[1].on, 0);
    b.reg(SVGA_REG_CURSOR_ON, 2);
    EXPECT_EQ(b.reg_read(SVGA_REG_CURSOR_ON), 0u) << "2 does not turn it on";
}

TEST_F(SvgaTest, ConfigDoneLimits)
{
    // The accepted rows mark the limits: at least 10240 bytes between MIN and MAX, and MAX no
    // further than 0x10000. The rest break one rule each: one word too little room, MIN inside the
    // header, MAX one word too far, offsets that are not multiples of 4, and MAX below MIN. With
    // MIN at 18 the other pointers are 20, so that only the alignment is at fault.
    struct {
        uint32_t min, max, next, stop;
        bool accepted;
    } cases[] = {
        {16, 16 + 10240, 16, 16, true},     {16, 16 + 10236, 16, 16, false}, {12, 0x8000, 16, 16, false},
        {16, 0x10004, 16, 16, false},       {16, 0x10000, 16, 16, true},     {18, 0x8000, 20, 20, false},
        {16, 0x8000, 17, 16, false},        {16, 0x8000, 16, 22, false},     {0x8000, 16, 16, 16, false},
    };
    for (auto &c : cases) {
        // A new adapter for each row, so a configuration accepted earlier cannot pass for a result
        // of this one.
        SvgaBench b;
        uint32_t *f = b.fifo();
        f[0] = c.min, f[1] = c.max, f[2] = c.next, f[3] = c.stop;
        b.reg(SVGA_REG_CONFIG_DONE, 1);
        EXPECT_EQ(b.reg_read(SVGA_REG_CONFIG_DONE), c.accepted ? 1u : 0u) << c.min << " " << c.max;
        if (c.accepted) {
            // A rejected value later leaves it configured; 0 clears it.
            f[0] = 3;
            b.reg(SVGA_REG_CONFIG_DONE, 1);
            EXPECT_EQ(b.reg_read(SVGA_REG_CONFIG_DONE), 1u);
            b.reg(SVGA_REG_CONFIG_DONE, 0);
            EXPECT_EQ(b.reg_read(SVGA_REG_CONFIG_DONE), 0u);
        }
    }
}

TEST_F(SvgaTest, ModesAreAdoptedOnlyWhenTheyFit)
{
    SvgaBench b;
    b.reg(SVGA_REG_WIDTH, 1024), b.reg(SVGA_REG_HEIGHT, 768);
    b.reg(SVGA_REG_ENABLE, 1);
    // 1024 x 768 x 4 bytes, computed when ENABLE is written.
    EXPECT_EQ(b.reg_read(SVGA_REG_FB_SIZE), 3145728u);
    // ENABLE only records the request. The width stays -1 until the refresh below adopts the mode
    // and resizes the surface.
    EXPECT_EQ(b.reg_read(SVGA_REG_WIDTH), 0xffffffffu);
    vmsvga_refresh(b.s);
    EXPECT_EQ(b.s->vga.display->surface->width, 1024);
    EXPECT_EQ(b.s->vga.display->surface->height, 768);
    ASSERT_FALSE(b.rec.updates.empty());
    EXPECT_EQ(b.rec.updates.back(), (Rect{0, 0, 1024, 768}));

    // 2048 x 1025 x 4 is one line more than video memory; 0x10000 x 0x10001 wraps in 32 bits.
    for (auto [w, h] : {std::pair{2048u, 1025u}, {0x10000u, 0x10001u}, {0xffffffffu, 1u}}) {
        // The second pair multiplies to 65536 pixels in 32 bits and would seem to fit, so the
        // check needs a wider product. The third is -1 when taken as signed.
        b.reg(SVGA_REG_WIDTH, w), b.reg(SVGA_REG_HEIGHT, h);
        b.reg(SVGA_REG_ENABLE, 1);
        EXPECT_EQ(b.reg_read(SVGA_REG_FB_SIZE), 0u) << w << "x" << h;
        b.rec.updates.clear();
        vmsvga_refresh(b.s);
        EXPECT_EQ(b.s->width, -1);
        EXPECT_TRUE(b.rec.updates.empty());
        // A refused mode leaves the surface at the size of the last good one.
        EXPECT_EQ(b.s->vga.display->surface->width, 1024);
    }
}

TEST_F(SvgaTest, UpdatesAreClippedAndAFullQueueRedrawsAll)
{
    SvgaBench b;
    b.mode(1024, 768);
    // Gives the top ten rows distinct non-zero pixels, written straight to video memory. The
    // surface still holds zeros there, so a copied pixel can be told from one left alone.
    for (int i = 0; i < 1024 * 10; i++)
        reinterpret_cast<uint32_t *>(b.s->vga.vram)[i] = 0x10000u + uint32_t(i);
    // 1000 + 100 passes the right edge at 1024, so the width is cut to 24.
    b.push({SVGA_CMD_UPDATE, 1000, 0, 100, 10});
    // Columns -5 to 4 leave 5 visible from x = 0, and rows from 760 leave 8 above the bottom edge
    // at 768.
    b.push({SVGA_CMD_UPDATE_VERBOSE, uint32_t(-5), 760, 10, 100});
    b.push({SVGA_CMD_UPDATE, 5000, 5000, 10, 10});
    // Position plus size overflows a signed 32-bit sum. Like the rectangle before it, this must be
    // dropped without reaching the listener.
    b.push({SVGA_CMD_UPDATE, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff});
    testing::internal::CaptureStderr();
    vmsvga_refresh(b.s);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("vmsvga_update_rect: update width too large x: 1000, w: 100\n"), std::string::npos) << err;
    EXPECT_NE(err.find("vmsvga_update_rect: update height too large y: 760, h: 100\n"), std::string::npos) << err;
    ASSERT_EQ(b.rec.updates.size(), 2u);
    EXPECT_EQ(b.rec.updates[0], (Rect{1000, 0, 24, 10}));
    EXPECT_EQ(b.rec.updates[1], (Rect{0, 760, 5, 8}));
    EXPECT_EQ(b.surface_pixel(1023, 9), b.vram_pixel(1023, 9));
    EXPECT_EQ(b.surface_pixel(999, 9), 0u) << "left of the update is not copied";
    EXPECT_EQ(b.fifo()[SVGA_FIFO_STOP], b.fifo()[SVGA_FIFO_NEXT_CMD]);

    // 513 updates overflow the 512-entry queue into one full-frame redraw.
    b.rec.updates.clear();
    // At five words each this takes 10260 bytes, which fits in the FIFO, so it is the update queue
    // that overflows.
    for (int i = 0; i < 513; i++)
        b.push({SVGA_CMD_UPDATE, 0, 0, 1, 1});
    vmsvga_refresh(b.s);
    ASSERT_EQ(b.rec.updates.size(), 1u);
    EXPECT_EQ(b.rec.updates[0], (Rect{0, 0, 1024, 768}));
}

// The frame as the test computes it.
struct Reference {
    int w, h;
    std::vector<uint32_t> px;
    Reference(int w_, int h_) : w(w_), h(h_), px(size_t(w_) * h_) {}
    // Works in 64 bits so that clipping stays exact: 300 + 0x7fffffff no longer fits in a signed
    // 32-bit integer.
    void fill(uint32_t c, int64_t x, int64_t y, int64_t rw, int64_t rh)
    {
        for (int64_t j = std::max(y, int64_t(0)); j < std::min(y + rh, int64_t(h)); j++)
            for (int64_t i = std::max(x, int64_t(0)); i < std::min(x + rw, int64_t(w)); i++)
                px[j * w + i] = c;
    }
};

TEST_F(SvgaTest, FillsAndCopiesMatchTheReference)
{
    SvgaBench b;
    constexpr int W = 320, H = 200;
    b.mode(W, H);
    Reference ref(W, H);
    uint32_t *frame = reinterpret_cast<uint32_t *>(b.s->vga.vram);
    // The multiplier is odd, so each index gives a different 32-bit value, and a pixel copied from
    // the wrong place always shows.
    for (int i = 0; i < W * H; i++)
        ref.px[i] = frame[i] = uint32_t(i * 2654435761u);
    // Past the frame: a canary that no command may touch.
    uint8_t *canary = b.s->vga.vram + W * H * 4;
    memset(canary, 0x5a, 4096);
    // The pixels were written behind the adapter's back. Invalidating makes the next refresh
    // redraw everything, so the surface starts out equal to the reference.
    vmsvga_invalidate(b.s);
    vmsvga_refresh(b.s);

    struct Op {
        bool copy;
        // Fills use colour, x, y, width and height; copies use source x and y, destination x and
        // y, width and height. The extreme values try sums that overflow: a fill at 300,190 with
        // the largest size leaves 20 x 10 pixels, and one starting at 0x80000000 ends left of the
        // frame and leaves none.
        int32_t a[6];
    } ops[] = {
        {false, {int32_t(0xff112233), 10, 20, 30, 40}},
        {false, {0x00abcdef, -10, -10, 25, 15}},
        {false, {0x00c0ffee, 300, 190, 0x7fffffff, 0x7fffffff}},
        {false, {1, 10, 10, 0, 10}},
        {false, {1, int32_t(0x80000000), 10, 0x7fffffff, 10}},
        {true, {5, 5, 8, 9, 60, 50}},      // down and right, overlapping
        {true, {8, 9, 5, 5, 60, 50}},      // up and left, overlapping
        {true, {0, 0, 0, 3, W, H}},        // down by three rows, clipped at the bottom
        {true, {-20, 4, 100, 4, 50, 10}},  // source left of the frame
        {true, {250, 150, 290, 180, 100, 100}},
        {true, {0, 0, 10, 10, int32_t(0x80000000), 5}},
        {true, {int32_t(0x80000000), 0, 0, 0, 0x7fffffff, 5}},
    };
    for (auto &op : ops) {
        if (!op.copy) {
            b.push({SVGA_CMD_RECT_FILL, uint32_t(op.a[0]), uint32_t(op.a[1]), uint32_t(op.a[2]), uint32_t(op.a[3]),
                    uint32_t(op.a[4])});
            ref.fill(uint32_t(op.a[0]), op.a[1], op.a[2], op.a[3], op.a[4]);
            continue;
        }
        b.push({SVGA_CMD_RECT_COPY, uint32_t(op.a[0]), uint32_t(op.a[1]), uint32_t(op.a[2]), uint32_t(op.a[3]),
                uint32_t(op.a[4]), uint32_t(op.a[5])});
        // Reading from a snapshot gives overlapping copies their defined result, as if the whole
        // source were read before anything is written.
        std::vector<uint32_t> snap = ref.px;
        // Widened before use, since negating 0x80000000 does not fit in 32 bits.
        int64_t sx = op.a[0], sy = op.a[1], dx = op.a[2], dy = op.a[3];
        // Offsets i, j at which both the source and the destination pixel lie in the frame.
        int64_t i0 = std::max({int64_t(0), -sx, -dx}), i1 = std::min({int64_t(op.a[4]), W - sx, W - dx});
        int64_t j0 = std::max({int64_t(0), -sy, -dy}), j1 = std::min({int64_t(op.a[5]), H - sy, H - dy});
        // For source x -20 and width 50, i runs from 20 to 49, so columns 120 to 149 are written.
        // The copy from 250,150 to 290,180 shrinks from 100 x 100 to 30 x 20 at the destination's
        // edges.
        for (int64_t j = j0; j < j1; j++)
            for (int64_t i = i0; i < i1; i++)
                ref.px[(dy + j) * W + dx + i] = snap[(sy + j) * W + sx + i];
    }
    // One refresh runs all the operations in order, so later ones work on the results of earlier
    // ones, just as the reference did.
    vmsvga_refresh(b.s);
    EXPECT_EQ(memcmp(frame, ref.px.data(), W * H * 4), 0);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(canary[i], 0x5a) << i;
    // Video memory alone is not enough: each command must also have its area redrawn on the
    // surface.
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            ASSERT_EQ(b.surface_pixel(x, y), ref.px[y * W + x]) << x << "," << y;
}

TEST_F(SvgaTest, HostileFifoPointersAndCounts)
{
    // Each case spoils the FIFO after CONFIG_DONE; a fill queued before must not run (or, where
    // the pointers stay sound, the run must end in step), and nothing past the frame changes.
    struct {
        const char *what;
        void (*spoil)(SvgaBench &b);
        // False for the spoiled pointers, which must stop the run before its first command.
        // Oversized or cut-short commands leave the pointers valid, so the fill ahead of them
        // still runs.
        bool fill_runs;
        // Set where the run must end with the FIFO empty, even though a command announces more
        // words than were queued.
        bool stop_at_next;
    } cases[] = {
        {"unaligned NEXT_CMD", [](SvgaBench &b) { b.fifo()[SVGA_FIFO_NEXT_CMD] += 2; }, false, false},
        {"NEXT_CMD past MAX", [](SvgaBench &b) { b.fifo()[SVGA_FIFO_NEXT_CMD] = 0x9000; }, false, false},
        {"NEXT_CMD before MIN", [](SvgaBench &b) { b.fifo()[SVGA_FIFO_NEXT_CMD] = 8; }, false, false},
        {"STOP past the region", [](SvgaBench &b) { b.fifo()[SVGA_FIFO_STOP] = 0x20000; }, false, false},
        {"MAX past the region", [](SvgaBench &b) { b.fifo()[SVGA_FIFO_MAX] = 0x20000; }, false, false},
        {"MIN moved to zero", [](SvgaBench &b) { b.fifo()[SVGA_FIFO_MIN] = 0; }, false, false},
        {"huge alpha cursor", [](SvgaBench &b) { b.push({SVGA_CMD_DEFINE_ALPHA_CURSOR, 0, 0, 0, 0xffffffff, 0xffffffff}); },
         true, true},
        {"huge glyph", [](SvgaBench &b) { b.push({SVGA_CMD_DRAW_GLYPH_CLIPPED, 0, 0, 0xfffffff0}); }, true, true},
        {"huge cursor", [](SvgaBench &b) { b.push({SVGA_CMD_DEFINE_CURSOR, 0, 0, 0, 0xffffffff, 0xffffffff, 0, 32}); },
         true, true},
        {"short fill", [](SvgaBench &b) { b.push({SVGA_CMD_RECT_FILL, 7, 0, 0}); }, true, true},
        {"rop copy cut short", [](SvgaBench &b) { b.push({SVGA_CMD_RECT_ROP_COPY, 1, 2, 3}); }, true, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        SvgaBench b;
        b.mode(64, 32);
        // First byte after the 64 x 32 frame of 4-byte pixels.
        uint8_t *canary = b.s->vga.vram + 64 * 32 * 4;
        memset(canary, 0x5a, 256);
        // Covers the whole frame, so its last pixel, 63,31, tells whether the command ran to the
        // end.
        b.push({SVGA_CMD_RECT_FILL, 0x00ff0000, 0, 0, 64, 32});
        testing::internal::CaptureStdout();
        c.spoil(b);
        // Read after spoiling, because some cases queue further words and so move NEXT_CMD.
        uint32_t next = b.fifo()[SVGA_FIFO_NEXT_CMD];
        // Refreshed twice, so that the state left by a refused or cut-short run is itself run
        // again.
        vmsvga_refresh(b.s);
        vmsvga_refresh(b.s);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(b.vram_pixel(63, 31), c.fill_runs ? 0x00ff0000u : 0u);
        if (c.stop_at_next) {
            EXPECT_EQ(b.fifo()[SVGA_FIFO_STOP], next);
        }
        for (int i = 0; i < 256; i++)
            ASSERT_EQ(canary[i], 0x5a) << i;
        // The adapter still answers.
        EXPECT_EQ(b.reg_read(SVGA_REG_ID), 0x90000002u);
    }
}

TEST_F(SvgaTest, SkippedCommandsStayInStepAcrossTheWrap)
{
    SvgaBench b;
    b.mode(64, 32);
    // Start near MAX, so that the skipped words wrap to MIN.
    b.fifo()[SVGA_FIFO_NEXT_CMD] = b.fifo()[SVGA_FIFO_STOP] = FIFO_MAX - 8;
    testing::internal::CaptureStdout();
    // Starting 8 bytes before MAX, only the command and its first argument fit; the third word
    // already lands at MIN. The commands that follow are skipped too, and a wrong argument count
    // in one would make the next start on a data word and change the messages.
    b.push({SVGA_CMD_SURFACE_ALPHA_BLEND, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    b.push({SVGA_CMD_RECT_ROP_FILL, 1, 2, 3, 4, 5, 6});
    b.push({SVGA_CMD_DRAW_GLYPH_CLIPPED, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    // The cursor is 2 x 1, so two pixel words follow its header and must be skipped along with it.
    b.push({SVGA_CMD_DEFINE_ALPHA_CURSOR, 0, 0, 0, 2, 1, 0xaa, 0xbb});
    // A number with no known length is taken as one word.
    b.push({99});
    // Five one-word commands that are passed over silently: none of them appears in the expected
    // output.
    b.push({0, 26, 27, 29, 30});
    // Runs only if everything before it was skipped by the right number of words. Pixel 2,2 is the
    // far corner of its 2 x 2 area.
    b.push({SVGA_CMD_RECT_FILL, 0x00123456, 1, 1, 2, 2});
    vmsvga_refresh(b.s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "vmsvga_fifo_run: Unknown command 0x1c in SVGA command FIFO\n"
              "vmsvga_fifo_run: Unknown command 0x0d in SVGA command FIFO\n"
              "vmsvga_fifo_run: Unknown command 0x18 in SVGA command FIFO\n"
              "vmsvga_fifo_run: Unknown command 0x16 in SVGA command FIFO\n"
              "vmsvga_fifo_run: Unknown command 0x63 in SVGA command FIFO\n");
    EXPECT_EQ(b.vram_pixel(2, 2), 0x00123456u);
    EXPECT_EQ(b.fifo()[SVGA_FIFO_STOP], b.fifo()[SVGA_FIFO_NEXT_CMD]);
}

TEST_F(SvgaTest, DefineCursorHandsImageAndInvertedMaskToTheHub)
{
    SvgaBench b;
    b.mode(64, 32);
    // 40x2 at 32 bpp: 2 mask words and 40 image words per row.
    std::vector<uint32_t> words = {SVGA_CMD_DEFINE_CURSOR, 1, 3, 4, 40, 2, 0, 32};
    // The mask comes first, two words for each of two rows, with a different value in each word so
    // that a swapped order is noticed.
    for (int i = 0; i < 4; i++)
        words.push_back(0xf0f0f0f0u + uint32_t(i));
    for (int i = 0; i < 80; i++)
        words.push_back(0x1000u + uint32_t(i));
    // push takes an initializer list, so a vector has to be queued word by word.
    for (uint32_t w : words)
        b.push({w});
    // Placed right behind the cursor data, so it runs only if exactly the 84 data words were
    // consumed.
    b.push({SVGA_CMD_RECT_FILL, 0x00777777, 0, 0, 1, 1});
    // 64x64 is over the hub's 2048 pixels: skipped with the message, the FIFO stays in step.
    b.push({SVGA_CMD_DEFINE_CURSOR, 2, 0, 0, 64, 64, 0, 1});
    // At one bit per pixel a row of 64 takes 2 words, so mask and image together need 64 x 2 x 2 =
    // 256 words.
    for (int i = 0; i < 64 * 2 * 2; i++)
        b.push({0});
    b.push({SVGA_CMD_RECT_FILL, 0x00888888, 1, 0, 1, 1});
    testing::internal::CaptureStdout();
    vmsvga_refresh(b.s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "vmsvga_fifo_run: Unknown command 0x13 in SVGA command FIFO\n");
    ASSERT_EQ(b.rec.cursors.size(), 1u);
    const auto &c = b.rec.cursors[0];
    EXPECT_EQ(c.w, 40); EXPECT_EQ(c.h, 2); EXPECT_EQ(c.bpp, 32); EXPECT_EQ(c.hx, 3); EXPECT_EQ(c.hy, 4);
    // The hub gets the complement of the mask sent by the guest, while the image words pass
    // unchanged.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(c.mask[i], ~(0xf0f0f0f0u + uint32_t(i)));
    for (int i = 0; i < 80; i++)
        EXPECT_EQ(c.image[i], 0x1000u + uint32_t(i));
    EXPECT_EQ(b.vram_pixel(0, 0), 0x00777777u);
    EXPECT_EQ(b.vram_pixel(1, 0), 0x00888888u);
}

TEST_F(SvgaTest, SavedStateRoundTripAndHostileSections)
{
    MemoryTransport saved;
    {
        SvgaBench a;
        a.mode(320, 200);
        a.reg(SVGA_REG_GUEST_ID, 0x1234);
        a.reg(SVGA_SCRATCH_BASE + 7, 0xdeadbeef);
        a.reg(SVGA_REG_CURSOR_X, 9);
        a.reg(SVGA_REG_CURSOR_ID, 3);
        StateStream *w = saved.writer();
        // Only the adapter's own fields are written. Video memory and FIFO contents are not in
        // this stream, as the size check below shows.
        vmstate_save_fields(w, &vmstate_vmware_vga_internal, a.s);
        stream_close(w);
    }
    // Eight values, the 32768 scratch registers and six more values, each 4 bytes long.
    EXPECT_EQ(saved.bytes.size(), 4u * 8 + 4u * 32768 + 4u * 6);
    SvgaBench b;
    // Has to come before loading: the saved CONFIG_DONE is kept only if the target's FIFO header
    // is sound.
    b.fifo_setup();
    StateStream *r = saved.reader();
    ASSERT_EQ(vmstate_load_fields(r, &vmstate_vmware_vga_internal, b.s, 0), 0);
    stream_close(r);
    EXPECT_EQ(b.reg_read(SVGA_REG_GUEST_ID), 0x1234u);
    EXPECT_EQ(b.reg_read(SVGA_SCRATCH_BASE + 7), 0xdeadbeefu);
    EXPECT_EQ(b.reg_read(SVGA_REG_CURSOR_X), 9u);
    EXPECT_EQ(b.reg_read(SVGA_REG_CONFIG_DONE), 1u);
    EXPECT_EQ(b.reg_read(SVGA_REG_FB_SIZE), 320u * 200 * 4);
    // The loaded mode is still a request at this point; the refresh adopts it and resizes the
    // surface.
    vmsvga_refresh(b.s);
    EXPECT_EQ(b.s->width, 320);
    EXPECT_EQ(b.s->vga.display->surface->width, 320);
    {
        // "config" is checked against the FIFO found after loading.
        SvgaBench c;
        MemoryTransport again;
        // Copies only the bytes into a new transport, so this reader starts from the beginning
        // instead of where the first one ended.
        again.bytes = saved.bytes;
        StateStream *r2 = again.reader();
        ASSERT_EQ(vmstate_load_fields(r2, &vmstate_vmware_vga_internal, c.s, 0), 0);
        stream_close(r2);
        // This bench never wrote a FIFO header, so the load succeeds but drops the configured
        // state.
        EXPECT_EQ(c.reg_read(SVGA_REG_CONFIG_DONE), 0u);
    }

    struct {
        const char *what;
        // Changes one field of a live adapter before it is saved, so the stream keeps its proper
        // layout and only that value is wrong. The mode of 4096 x 4096 needs 64 MB against 8 MB of
        // video memory, and fb_size is one byte beyond that memory.
        void (*spoil)(SVGAState *s);
    } cases[] = {
        {"depth", [](SVGAState *s) { s->depth = 16; }},
        {"index", [](SVGAState *s) { s->index = 0x33; }},
        {"oversized mode", [](SVGAState *s) { s->enable = 1, s->new_width = 4096, s->new_height = 4096; }},
        {"fb_size", [](SVGAState *s) { s->fb_size = 0x800001; }},
    };
    for (auto &c : cases) {
        MemoryTransport bad;
        {
            SvgaBench x;
            c.spoil(x.s);
            StateStream *bw = bad.writer();
            vmstate_save_fields(bw, &vmstate_vmware_vga_internal, x.s);
            stream_close(bw);
        }
        // Loaded into a new adapter, so no earlier state can influence the refusal.
        SvgaBench y;
        StateStream *br = bad.reader();
        EXPECT_NE(vmstate_load_fields(br, &vmstate_vmware_vga_internal, y.s, 0), 0) << c.what;
        stream_close(br);
    }
}

// The PCI function on a test bus: its identity and configuration bytes, and the three BARs.
struct PciSvgaTest : SvgaTest {
    // The bus is built with the fixture, before the inherited SetUp clears the consoles and before
    // the device registers its own.
    pcitest::TestBus tb;
};

TEST_F(PciSvgaTest, IdentityAndBars)
{
    // The device is created by name below, so its kind has to be registered first.
    pcitest::register_device_kinds();
    PCIDevice *dev = pci_new_device(tb.bus, -1, "vmware-svga");
    odev_init_or_exit(&dev->odev);
    // A 32-bit read gives the device id 0x0405 in the upper half and the vendor id 0x15ad in the
    // lower.
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_VENDOR_ID, 4), 0x040515adu);
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_SUBSYSTEM_VENDOR_ID, 4), 0x040515adu);
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_CLASS_DEVICE, 2), 0x0300u);
    // I/O decoding, memory decoding and bus mastering are already on after init, so the BARs take
    // effect as soon as they are given addresses.
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_COMMAND, 2), 0x07u);
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_CACHE_LINE_SIZE, 1), 0x08u);
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_LATENCY_TIMER, 1), 0x40u);
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_INTERRUPT_LINE, 1), 0xffu);
    // Writing all ones sizes a BAR: address bits below its size read back as 0. Here 0xfffffff1
    // means 16 bytes of I/O space, with bit 0 marking I/O.
    pcitest::cfg_write(dev, PCI_BASE_ADDRESS_0, 0xffffffff, 4);
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_BASE_ADDRESS_0, 4), 0xfffffff1u);
    // 0xff800008 is 8 MB, the video memory, and bit 3 marks it prefetchable.
    pcitest::cfg_write(dev, PCI_BASE_ADDRESS_0 + 4, 0xffffffff, 4);
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_BASE_ADDRESS_0 + 4, 4), 0xff800008u);
    // 0xffff0008 is 64 KB, the FIFO memory, also prefetchable.
    pcitest::cfg_write(dev, PCI_BASE_ADDRESS_0 + 8, 0xffffffff, 4);
    EXPECT_EQ(pcitest::cfg_read(dev, PCI_BASE_ADDRESS_0 + 8, 4), 0xffff0008u);
    // Sizing left all ones in the registers, so real addresses are written before the memory is
    // used. The adapter must learn both of them.
    pcitest::cfg_write(dev, PCI_BASE_ADDRESS_0 + 4, 0xd0000000, 4);
    pcitest::cfg_write(dev, PCI_BASE_ADDRESS_0 + 8, 0xd1000000, 4);
    SVGAState *s = static_cast<SVGAState *>(consoles[0]->hw_opaque);
    EXPECT_EQ(s->fb_start, 0xd0000000u);
    EXPECT_EQ(s->mem_start, 0xd1000000u);
    // A store to the guest physical address must land in video memory at the same offset, in
    // little-endian byte order.
    phys_store_u32(0xd0000100, 0x12345678);
    EXPECT_EQ(memcmp(s->vga.vram + 0x100, "\x78\x56\x34\x12", 4), 0);
    // Byte offset 8 is FIFO word 2, so a driver can move NEXT_CMD through this BAR.
    phys_store_u32(0xd1000008, 0x40);
    EXPECT_EQ(reinterpret_cast<uint32_t *>(s->fifo)[2], 0x40u);
}

}  // namespace
