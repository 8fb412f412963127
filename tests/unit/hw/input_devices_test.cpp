// The TSC2005 controller fed serial words as its board would, with pointer events through the
// core's input hooks and conversions on the manual virtual clock; the keyboard-driven gamepad on
// the core's keyboard handler. Saved states of both, with corrupt streams refused.
#include <gtest/gtest.h>

#include <string>

#include "hw/input/input-devices.h"
#include "pc_test_util.h"
#include "ui/input.h"

namespace {

struct TscBench : ::testing::Test {
    ManualVirtualClock clock;
    LineRecorder lines;
    TSC2005Controller *s = nullptr;

    void SetUp() override { s = tsc2005_create(lines.lines[0]); }
    void TearDown() override { tsc2005_free(s); }
    // A register read: the access byte, then two bytes clocked out.
    uint16_t read_reg(int reg) { return uint16_t(tsc2005_txrx(s, uint32_t(0x01 | reg << 3) << 16, 24)); }
    void write_reg(int reg, uint16_t v) { tsc2005_txrx(s, uint32_t(reg << 3) << 16 | v, 24); }
    std::string command(uint8_t byte)
    {
        return output_of(2, [&] { tsc2005_txrx(s, byte, 8); });
    }
};

TEST_F(TscBench, ConversionStartsOnTouchAndEndsAfterOneOver128Seconds)
{
    EXPECT_STREQ(input_current_mouse()->name, "ORVA TSC2005-driven Touchscreen");
    input_put_mouse_event(0x1230, 0x2340, 0, 1);
    EXPECT_EQ(command(0x80), "tsc2005_txrx_word: touchscreen sense enabled\n");
    EXPECT_EQ(s->busy, 1);
    EXPECT_EQ(s->function, 0);
    EXPECT_EQ(read_reg(0xf), 1);  // the running function
    EXPECT_EQ(read_reg(0xc) & 0x4000, 0);
    input_put_mouse_event(0, 0, 0, 0);  // released while converting
    clock.advance(7812499);
    EXPECT_EQ(s->dav, 0);
    clock.advance(1);
    EXPECT_EQ(s->dav, 0xf000);
    EXPECT_EQ(s->function, -1);
    EXPECT_EQ(lines.level[0], 1);  // pin function 0: data and no touch
    // With the creation defaults, 10-bit X is (-x) >> 6 and Y is y >> 6 (noise aside).
    uint16_t x = read_reg(0x0), y = read_reg(0x1);
    EXPECT_EQ(x, uint16_t(((-0x1230) >> 6) + 0));
    EXPECT_EQ(y, uint16_t((0x2340 >> 6) ^ 1));
    EXPECT_EQ(s->dav, 0x3000);
    uint16_t first = read_reg(0x7), second = read_reg(0x7);
    EXPECT_EQ(first & 0x80, 0);
    EXPECT_EQ(second & 0x80, 0x80);
    // The unread Z results end sensing again at once (pin update of functions 0 and 1).
    EXPECT_EQ(command(0x80), "tsc2005_txrx_word: touchscreen sense enabled\n");
    EXPECT_EQ(s->enabled, 0);
    EXPECT_EQ(s->busy, 0);
}

TEST_F(TscBench, RegistersAndTheirMessages)
{
    write_reg(0x8, 0x0abc);
    write_reg(0xb, 0x0123);
    EXPECT_EQ(read_reg(0x8), 0x0abc);
    EXPECT_EQ(read_reg(0xb), 0x0123);
    write_reg(0xd, 0xffff);
    EXPECT_EQ(read_reg(0xd), 0xf07);
    write_reg(0xe, 0x8005);
    EXPECT_EQ(s->pin_func, 2);
    EXPECT_EQ(read_reg(0xe), 0x8005);
    std::string err = output_of(2, [&] { write_reg(0x7, 0x1234); });
    EXPECT_EQ(err, "tsc2005_write: write into read-only register 7\n");
    EXPECT_EQ(read_reg(0x7) & 0xff00, 0);
    err = output_of(2, [&] { write_reg(0xc, 0x1800 | 0x2000); });
    EXPECT_EQ(err, "tsc2005_write: touchscreen sense enabled\ntsc2005_write: illegal conversion clock setting\n");
    EXPECT_EQ(s->nextprecision, 1);
    // 24 bits are three bytes, most significant first; 12 bits are one byte.
    EXPECT_EQ(tsc2005_txrx(s, 0x000000, 12), 0u);
    EXPECT_EQ(s->state, 0);
    tsc2005_txrx(s, (0x01 | 0x8 << 3), 12);
    EXPECT_EQ(s->state, 1);
    EXPECT_EQ(tsc2005_txrx(s, 0, 8), 0x0a);
    EXPECT_EQ(tsc2005_txrx(s, 0, 8), 0xbc);
    EXPECT_EQ(s->state, 0);
    // A reset command brings the defaults back.
    tsc2005_txrx(s, 0x82, 8);
    EXPECT_EQ(read_reg(0x8), 0xfff);
}

TEST_F(TscBench, CalibrationRefusesZeroDivisors)
{
    TSC2005Calibration ok = {800, 480, {2048, 10, 4096, 0, 2048, 8192, 2}};
    ASSERT_EQ(tsc2005_set_transform(s, &ok), 0);
    EXPECT_EQ(s->tr[0], 0);
    EXPECT_EQ(s->tr[1], (-2 * 800) >> 11);
    EXPECT_EQ(s->tr[2], 2048);
    EXPECT_EQ(s->tr[3], (-4096 / 2048) << 4);
    EXPECT_EQ(s->tr[6], 2048);
    int before[8];
    std::copy(std::begin(s->tr), std::end(s->tr), before);
    TSC2005Calibration bad[] = {{800, 480, {2048, 10, 0, 0, 0, 0, 2}}, {800, 480, {0, 0, 0, 0, 0, 0, 2}},
                                {800, 480, {1, 5, 0, 0, 0, 0, 2}}};
    for (const TSC2005Calibration &c : bad) {
        EXPECT_EQ(tsc2005_set_transform(s, &c), -1);
        EXPECT_TRUE(std::equal(std::begin(before), std::end(before), s->tr));
    }
}

TEST_F(TscBench, SavedStateRoundTripAndBadIndices)
{
    input_put_mouse_event(0x3000, 0x1000, 0, 1);
    tsc2005_txrx(s, 0x8c, 8);  // function 1, 12-bit
    clock.advance(1000000);
    SavevmSection *se = raw_section_of("tsc2005", s);
    ASSERT_NE(se, nullptr);
    StateBytes m;
    m.save(se);
    TSC2005Controller *b = tsc2005_create(nullptr);
    ASSERT_EQ(m.load(raw_section_of("tsc2005", b), 0), 0);
    EXPECT_EQ(b->busy, 1);
    EXPECT_EQ(b->function, 1);
    EXPECT_EQ(b->x, 0x3000);
    clock.advance(7000000);
    EXPECT_EQ(b->dav, s->dav);
    EXPECT_EQ(b->dav, 0xc000);
    EXPECT_EQ(uint16_t(tsc2005_txrx(b, 0x010000, 24)), uint16_t(tsc2005_txrx(s, 0x010000, 24)));
    // state at byte 5, reg at 6, function at 23 and nextfunction at 24 (after the dav, data and
    // timer words and two flags); a running conversion of no function is refused too.
    struct Bad {
        size_t at;
        uint8_t value;
    } bad[] = {{5, 3}, {6, 16}, {23, 16}, {24, 16}, {23, 0xff}};
    for (const Bad &c : bad) {
        StateBytes corrupt = m;
        corrupt.bytes[c.at] = c.value;
        EXPECT_EQ(corrupt.load(raw_section_of("tsc2005", b), 0), -22) << c.at;
    }
    tsc2005_free(b);
}

// ---- gamepad ----

TEST(Gamepad, KeysDriveTheirLinesOnce)
{
    LineRecorder lines;
    IrqLine *l[3] = {lines.lines[0], lines.lines[1], lines.lines[2]};
    int codes[3] = {0x1e, 0xc8, 0xe0};  // A, the up arrow (0xe0 0x48), and key 0xe0 & 0x7f | 0x80
    GamepadState *g = gamepad_create(3, l, codes);
    input_put_scancode(0x1e);
    input_put_scancode(0x1e);  // held: repeated make codes
    EXPECT_EQ(lines.rises(0), 1);
    input_put_scancode(0x9e);
    EXPECT_EQ(lines.level[0], 0);
    input_put_scancode(0x48);  // without the prefix: a different key
    EXPECT_EQ(lines.rises(1), 0);
    input_put_scancode(0xe0);
    input_put_scancode(0x48);
    EXPECT_EQ(lines.level[1], 1);
    input_put_scancode(0xe0);
    input_put_scancode(0xc8);
    EXPECT_EQ(lines.level[1], 0);
    // Two prefixes: the second is key 0xe0 with the extension, then the extension ends.
    input_put_scancode(0xe0);
    input_put_scancode(0xe0);
    EXPECT_EQ(g->extension, 0);
    EXPECT_EQ(lines.level[2], 0);  // 0xe0 has bit 7 set: a release
    input_put_scancode(0x1e);
    input_put_scancode(0xe0);
    EXPECT_EQ(g->extension, 0x80);

    SavevmSection *se = raw_section_of("zozoraviv_gamepad", g);
    ASSERT_NE(se, nullptr);
    StateBytes m;
    m.save(se);
    EXPECT_EQ(m.bytes, (std::vector<uint8_t>{0, 0, 0, 0x80, 1, 0, 0}));
    g->buttons[0].pressed = 0;
    g->extension = 0;
    EXPECT_EQ(m.load(se, 0), -22);
    ASSERT_EQ(m.load(se, 1), 0);
    EXPECT_EQ(g->buttons[0].pressed, 1);
    EXPECT_EQ(g->extension, 0x80);
}

}  // namespace
