// The ESCC mapped on the system bus and reached as guest memory: register pointer and commands,
// interrupts and vectors, a serial channel on a back-end the test reads and feeds, the Sun
// keyboard and mouse through the core's input hooks, and the saved state with a bad pointer
// refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chardev/chardev.h"
#include "core/module.h"
#include "exec/memory.h"
#include "hw/char/escc.h"
#include "pc_test_util.h"
#include "ui/input.h"

namespace {

constexpr uint64_t ESCC_BASE = 0xfd800000;
// it_shift 1: control B at 0, data B at 2, control A at 4, data A at 6.
constexpr uint32_t CTRL_B = 0, DATA_B = 2, CTRL_A = 4, DATA_A = 6;

struct Backend {
    CharDevice chr{};
    std::string out;
    std::vector<SerialSetParams> params;
    int accepted = 0;
    Backend()
    {
        chr.opaque = this;
        chr.chr_write = [](CharDevice *c, const uint8_t *buf, int len) {
            static_cast<Backend *>(c->opaque)->out.append(reinterpret_cast<const char *>(buf), len);
            return len;
        };
        chr.chr_ioctl = [](CharDevice *c, int cmd, void *arg) {
            if (cmd != CHR_IOCTL_SERIAL_SET_PARAMS)
                return -1;
            static_cast<Backend *>(c->opaque)->params.push_back(*static_cast<SerialSetParams *>(arg));
            return 0;
        };
        chr.chr_accept_input = [](CharDevice *c) { static_cast<Backend *>(c->opaque)->accepted++; };
    }
};

struct ESCCBench : ::testing::Test {
    LineRecorder lines;
    Backend a, b;
    ESCCState *s = nullptr;

    void SetUp() override
    {
        if (!odev_find_kind("escc"))
            module_init_run(MODULE_INIT_DEVICE);
    }
    void TearDown() override
    {
        if (s) {
            phys_mem_register_range(ESCC_BASE, 4096, PHYS_UNASSIGNED, 0);
            odev_destroy(&s->busdev.odev);
        }
    }
    static ESCCState *newest()
    {
        return odev_outer<ESCCState>(odev_main_system_bus()->children);
    }
    static constexpr int A_LINE = 0, B_LINE = 1;
    void make_serial()
    {
        escc_create(ESCC_BASE, lines.lines[A_LINE], lines.lines[B_LINE], &a.chr, &b.chr, 4915200, 1);
        s = newest();
    }
    uint8_t rd(uint32_t off)
    {
        uint8_t v;
        phys_mem_read(ESCC_BASE + off, &v, 1);
        return v;
    }
    void wr(uint32_t off, uint8_t v) { phys_mem_write(ESCC_BASE + off, &v, 1); }
    // A write register through the pointer.
    void wreg(uint32_t ctrl, int reg, uint8_t v)
    {
        if (reg >= 8) {
            wr(ctrl, uint8_t((reg & 7) | 0x08));
        } else if (reg) {
            wr(ctrl, uint8_t(reg));
        }
        wr(ctrl, v);
    }
    uint8_t rreg(uint32_t ctrl, int reg)
    {
        if (reg)
            wr(ctrl, uint8_t(reg));
        return rd(ctrl);
    }
};

TEST_F(ESCCBench, ResetValuesPointerAndResetCommands)
{
    make_serial();
    EXPECT_EQ(rd(CTRL_A), 0x44);
    EXPECT_EQ(rd(CTRL_B), 0x44);
    EXPECT_EQ(rreg(CTRL_A, 1), 0x07);
    EXPECT_EQ(s->chn[1].wregs[9], 0xc0);
    EXPECT_EQ(s->chn[1].wregs[15], 0xf8);
    wr(CTRL_A, 0x02);
    wr(CTRL_A, 0x12);
    EXPECT_EQ(s->chn[1].wregs[2], 0x12);
    EXPECT_EQ(s->chn[1].reg, 0u);
    wreg(CTRL_A, 14, 0x55);  // "point high" reaches registers 8 to 15
    EXPECT_EQ(s->chn[1].wregs[14], 0x55);
    // Reset channel B through channel A: A keeps pointing at register 9.
    wreg(CTRL_B, 2, 0x77);
    wr(CTRL_A, 0x09);
    wr(CTRL_A, 0x40);
    EXPECT_EQ(s->chn[0].wregs[2], 0);
    EXPECT_EQ(s->chn[1].reg, 9u);
    EXPECT_EQ(s->chn[1].wregs[2], 0x12);
    wr(CTRL_A, 0xc0);  // the whole device
    EXPECT_EQ(s->chn[1].wregs[2], 0);
    EXPECT_EQ(s->chn[1].reg, 0u);
}

TEST_F(ESCCBench, SerialChannelTransmitReceiveAndParameters)
{
    make_serial();
    wreg(CTRL_A, 5, 0x68);  // transmitter on, 8 bits
    wr(DATA_A, 'h');
    EXPECT_EQ(lines.level[A_LINE], 0);  // transmit interrupts not enabled
    wreg(CTRL_A, 1, 0x02);
    wr(DATA_A, 'i');
    EXPECT_EQ(a.out, "hi");
    EXPECT_EQ(b.out, "");
    EXPECT_EQ(lines.level[A_LINE], 1);
    EXPECT_EQ(rreg(CTRL_B, 2), 0x08);  // vector: transmit A
    EXPECT_EQ(rreg(CTRL_A, 3), 0x10);
    wr(CTRL_A, 0x28);
    EXPECT_EQ(lines.level[A_LINE], 0);
    EXPECT_EQ(rreg(CTRL_B, 2), 0x06);

    // Receiving needs the receiver on and no byte waiting.
    EXPECT_EQ(chardev_can_read(&a.chr), 0);
    wreg(CTRL_A, 3, 0x01);
    EXPECT_EQ(chardev_can_read(&a.chr), 1);
    wreg(CTRL_A, 1, 0x10);  // interrupt on every received byte
    const uint8_t byte = 'x';
    chardev_deliver_input(&a.chr, &byte, 1);
    EXPECT_EQ(chardev_can_read(&a.chr), 0);
    EXPECT_EQ(rd(CTRL_A) & 0x01, 0x01);
    EXPECT_EQ(lines.level[A_LINE], 1);
    EXPECT_EQ(rreg(CTRL_B, 2), 0x0c);
    EXPECT_EQ(rd(DATA_A), 'x');
    EXPECT_EQ(a.accepted, 1);
    EXPECT_EQ(lines.level[A_LINE], 0);
    EXPECT_EQ(chardev_can_read(&a.chr), 1);
    // Break from the back-end with the break interrupt enabled.
    chardev_event(&a.chr, CHR_EVENT_BREAK);
    EXPECT_EQ(rd(CTRL_A) & 0x80, 0x80);
    EXPECT_EQ(lines.level[A_LINE], 1);

    // 4915200 / 2 / (6 + 2) / 16 with the x16 clock, even parity, 2 stop bits, 7 bits.
    a.params.clear();
    wreg(CTRL_A, 12, 6);
    wreg(CTRL_A, 13, 0);
    wreg(CTRL_A, 4, 0x4f);
    wreg(CTRL_A, 5, 0x28);
    ASSERT_FALSE(a.params.empty());
    SerialSetParams p = a.params.back();
    EXPECT_EQ(p.speed, 19200);
    EXPECT_EQ(p.parity, 'E');
    EXPECT_EQ(p.stop_bits, 2);
    EXPECT_EQ(p.data_bits, 7);
    EXPECT_EQ(rreg(CTRL_A, 12), 6);
}

TEST_F(ESCCBench, SunKeyboardAndMouse)
{
    escc_create_sun_input(ESCC_BASE, lines.lines[0], 0, 4915200, 1);
    s = newest();
    EXPECT_STREQ(input_current_mouse()->name, "ORVA Sun Mouse");
    wreg(CTRL_A, 5, 0x08);
    wr(DATA_A, 0x01);  // keyboard reset
    EXPECT_EQ(rd(DATA_A), 0xff);
    EXPECT_EQ(rd(DATA_A), 0x04);
    EXPECT_EQ(rd(DATA_A), 0x7f);
    EXPECT_EQ(rd(DATA_A), 0x00);
    wr(DATA_A, 0x0e);  // LEDs: the next byte is the LED byte
    wr(DATA_A, 0x01);
    EXPECT_EQ(s->chn[1].queue.count, 0);
    wr(DATA_A, 0x0f);
    EXPECT_EQ(rd(DATA_A), 0xfe);
    EXPECT_EQ(rd(DATA_A), 0x00);

    // Keys: set-1 codes translated; caps lock twice gives the first press and the second release.
    for (int code : {0x1e, 0x9e, 0xe0, 0x48, 0x3a, 0xba, 0x3a, 0xba})
        input_put_scancode(code);
    std::vector<int> got;
    while (s->chn[1].queue.count)
        got.push_back(rd(DATA_A));
    EXPECT_EQ(got, (std::vector<int>{0x4d, 0xcd, 0x45, 0x77, 0xf7}));

    input_put_mouse_event(200, 10, 0, 1);
    got.clear();
    while (s->chn[0].queue.count)
        got.push_back(rd(DATA_B));
    EXPECT_EQ(got, (std::vector<int>{0x83, 0x7f, 0xf6, 0x00, 0x00}));
    // A full queue drops bytes.
    for (int i = 0; i < 60; i++)
        input_put_mouse_event(1, 1, 0, 0);
    EXPECT_EQ(s->chn[0].queue.count, 256);
}

TEST_F(ESCCBench, DisabledChannelsAndInputWithoutReceiver)
{
    escc_create_sun_input(ESCC_BASE, lines.lines[0], 1, 4915200, 1);
    s = newest();
    EXPECT_EQ(rd(CTRL_A), 0x7c);
    wreg(CTRL_A, 5, 0x08);
    wr(DATA_A, 0x01);  // a disabled keyboard takes no commands
    EXPECT_EQ(s->chn[1].queue.count, 0);
}

TEST_F(ESCCBench, SavedStateRoundTripAndBadPointer)
{
    make_serial();
    wreg(CTRL_A, 1, 0x12);
    wreg(CTRL_A, 5, 0x08);
    wr(DATA_A, 'z');
    wr(CTRL_B, 0x05);  // channel B's pointer left at 5
    StateBytes m;
    m.save(&vmstate_escc, s);
    EXPECT_EQ(m.bytes.size(), 2u * (6 * 4 + 2 + 32));
    ESCCState copy = *s;
    s->busdev.odev.info->reset(&s->busdev.odev);  // the device reset
    ASSERT_EQ(m.load(&vmstate_escc, s, 2), 0);
    EXPECT_EQ(s->chn[0].reg, 5u);
    EXPECT_EQ(s->chn[1].txint, copy.chn[1].txint);
    EXPECT_EQ(memcmp(s->chn[1].wregs, copy.chn[1].wregs, 16), 0);
    EXPECT_EQ(lines.level[A_LINE], 1);  // the transmit interrupt again
    EXPECT_EQ(m.load(&vmstate_escc, s, 1), 0);  // version 1 carries no channels
    StateBytes bad = m;
    bad.bytes[4 + 3] = 16;  // channel B's pointer
    EXPECT_EQ(bad.load(&vmstate_escc, s, 2), -EINVAL);
    EXPECT_LT(s->chn[0].reg, 16u);
}

}  // namespace
