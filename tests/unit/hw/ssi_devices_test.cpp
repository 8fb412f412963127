// The SSI slaves driven through ssi_transfer on a test bus: the ADS7846 touch-screen converter
// with pointer events through the core's input hooks, and the MAX1110/MAX1111 converters; saved
// states of each, with corrupt streams refused.
#include <gtest/gtest.h>

#include <vector>

#include "core/module.h"
#include "hw/input/input-devices.h"
#include "hw/misc/max111x.h"
#include "pc_test_util.h"
#include "ui/input.h"

namespace {

struct SSIBench : ::testing::Test {
    DeviceBus *bus = nullptr;
    LineRecorder lines;

    void SetUp() override
    {
        if (!odev_find_kind("ads7846"))
            module_init_run(MODULE_INIT_DEVICE);
        bus = ssi_bus_create(nullptr, nullptr);
    }
    void TearDown() override
    {
        odev_bus_free(bus);
        for (DeviceBus *b : more)
            odev_bus_free(b);
    }
    std::vector<DeviceBus *> more;  // one slave per bus
    template <typename T> T *make_on_new_bus(const char *kind)
    {
        more.push_back(ssi_bus_create(nullptr, nullptr));
        return odev_outer<T>(ssi_create_slave(more.back(), kind));
    }
    template <typename T> T *make(const char *kind)
    {
        DeviceState *dev = ssi_create_slave(bus, kind);
        odev_connect_gpio_out(dev, 0, lines.lines[0]);
        return odev_outer<T>(dev);
    }
    std::vector<uint32_t> xfer(std::initializer_list<uint32_t> words)
    {
        std::vector<uint32_t> out;
        for (uint32_t w : words)
            out.push_back(ssi_transfer(bus, w));
        return out;
    }
};

using W = std::vector<uint32_t>;

TEST_F(SSIBench, Ads7846ConversionsFollowThePointer)
{
    auto *s = make<ADS7846State>("ads7846");
    EXPECT_EQ(input_current_mouse()->absolute, 1);
    EXPECT_STREQ(input_current_mouse()->name, "ORVA ADS7846-driven Touchscreen");
    // Fixed channels: temperature 0 (channel 0) at 2000, temperature 1 (channel 7) at 3000.
    EXPECT_EQ(xfer({0x80, 0}), (W{2000, 2000}));
    EXPECT_EQ(xfer({0xf0, 0}), (W{3000, 3000}));
    EXPECT_EQ(s->noise, 6);

    irq_set_level(lines.lines[0], 1);
    input_put_mouse_event(0x7fff, 0x4000, 0, 1);  // touch at the left edge
    EXPECT_EQ(s->pressure, 1);
    EXPECT_EQ(lines.level[0], 0);
    EXPECT_EQ(s->input[1], 290);
    EXPECT_EQ(s->input[5], 200 + ((3450 * 0x4000) >> 15));
    EXPECT_EQ(s->input[4], 600 + 6000 / 290);
    // 12-bit X: the channel plus this conversion's noise term (noise 1, XOR 2 = 3).
    EXPECT_EQ(xfer({0x90, 0}), (W{293, 293}));
    // 8-bit X: the next conversion's noise is 4, XOR 2 = 6: (290 + 6) >> 4.
    EXPECT_EQ(xfer({0x98}), (W{(290 + 6) >> 4}));
    // Without the start bit the previous result comes back and nothing starts.
    EXPECT_EQ(xfer({0, 0x10, 0x10}), (W{18, 18, 18}));
    EXPECT_EQ(s->noise, 4);
    // Release: the pen interrupt goes high again, the channels keep their values.
    input_put_mouse_event(0, 0, 0, 0);
    EXPECT_EQ(lines.level[0], 1);
    EXPECT_EQ(s->input[1], 290);
}

TEST_F(SSIBench, Ads7846SavedState)
{
    auto *a = make<ADS7846State>("ads7846");
    input_put_mouse_event(0x1000, 0x2000, 0, 1);
    xfer({0xd0});
    SavevmSection *se = raw_section_of("ads7846", a);
    ASSERT_NE(se, nullptr);
    StateBytes m;
    m.save(se);
    EXPECT_EQ(m.bytes.size(), 11u * 4);
    ADS7846State saved = *a;
    odev_bus_free(bus);
    bus = ssi_bus_create(nullptr, nullptr);
    auto *b = make<ADS7846State>("ads7846");
    irq_set_level(lines.lines[0], 0);
    ASSERT_EQ(m.load(raw_section_of("ads7846", b), 0), 0);
    EXPECT_EQ(b->input[5], saved.input[5]);
    EXPECT_EQ(b->noise, saved.noise);
    EXPECT_EQ(b->cycle, 1);
    EXPECT_EQ(b->pressure, 0);
    EXPECT_EQ(lines.level[0], 1);
    // The next exchange ends the conversion; the one after starts a new one as the saved one would.
    int next_noise = (saved.noise + 3) & 7;
    EXPECT_EQ(xfer({0, 0xd0}), (W{uint32_t(saved.output), uint32_t(saved.input[5] + (next_noise ^ 5))}));
}

TEST_F(SSIBench, Max111xConversions)
{
    struct Case {
        const char *kind;
        int line;
        uint8_t level;
        uint32_t control;
        W out;
    } cases[] = {
        {"max1111", 0, 0xf0, 0x8e, {0x00, 0x3c, 0x00, 0x00}},  // channel 0, unipolar, single-ended
        {"max1111", 2, 0x40, 0xae, {0x00, 0x10, 0x00, 0x00}},  // SEL1: channel 2 of four
        {"max1110", 2, 0x40, 0xae, {0x00, 0x2c, 0x00, 0x00}},  // SEL1: channel 4 (0xb0) of eight
        {"max1110", 0, 0x55, 0x8a, {0x00, 0x1d, 0x40, 0x00}},  // differential unipolar: 0x55 - 0xe0
        {"max1110", 0, 0xe0, 0x82, {0x00, 0x20, 0x00, 0x00}},  // differential bipolar of equal inputs
        {"max1110", 0, 0x00, 0x8c, {0x00, 0x00, 0x00, 0x00}},  // powered down: all zero
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind + std::to_string(c.control));
        odev_bus_free(bus);
        bus = ssi_bus_create(nullptr, nullptr);
        auto *s = make<MAX111xState>(c.kind);
        max111x_set_input(&s->ssi, c.line, c.level);
        std::vector<uint32_t> got;
        got.push_back(ssi_transfer(bus, c.control));
        for (int i = 0; i < 3; i++)
            got.push_back(ssi_transfer(bus, 0));
        EXPECT_EQ(got, c.out);
        EXPECT_EQ(lines.level[0], (c.control & 0x02) ? 1 : 0);
        lines.level[0] = 0;
    }
}

TEST_F(SSIBench, Max111xSavedStateAndInputChecks)
{
    auto *a = make<MAX111xState>("max1110");
    max111x_set_input(&a->ssi, 7, 0x12);
    xfer({0x8e});
    StateBytes m;
    m.save(raw_section_of("max111x", a));
    EXPECT_EQ(m.bytes.size(), 3u + 8 + 8);
    auto *b = make_on_new_bus<MAX111xState>("max1110");
    ASSERT_EQ(m.load(raw_section_of("max111x", b), 0), 0);
    EXPECT_EQ(b->input[7], 0x12);
    EXPECT_EQ(b->tb1, 0x8e);
    // The byte count is not saved: from the next control byte on both answer alike.
    for (uint32_t w : {0xfeu, 0u, 0u, 0u})
        EXPECT_EQ(ssi_transfer(more.back(), w), ssi_transfer(bus, w)) << w;
    auto *c = make_on_new_bus<MAX111xState>("max1111");
    EXPECT_EQ(m.load(raw_section_of("max111x", c), 0), -22);  // eight inputs saved, four here
    EXPECT_DEATH(max111x_set_input(&c->ssi, 4, 0), "line >= 0 && line < s->inputs");
}

}  // namespace
