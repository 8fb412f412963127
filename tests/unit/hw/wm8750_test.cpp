// The WM8750 codec on a test I2C bus with the audio core on its "none" driver: register messages,
// the voices it opens with their rates and volumes, the sample buffers, and its saved state.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "audio/audio-int.h"
#include "hw/audio/wm8750.h"
#include "sound_test_util.h"

namespace {

struct WM8750Bench : ::testing::Test {
    ManualVirtualClock clock;
    i2c_bus *bus = nullptr;
    WM8750State *s = nullptr;

    void SetUp() override
    {
        soundtest::audio_bench_init();
        bus = i2c_bus_create(nullptr, nullptr);
        s = make(0x1b);
    }
    void TearDown() override { odev_bus_free(&bus->odev); }
    WM8750State *make(uint8_t address) { return odev_outer<WM8750State>(i2c_create_slave(bus, "wm8750", address)); }
    // One register write: the 7-bit register and the 9-bit value as the codec's two bytes.
    void reg(int r, unsigned value, uint8_t address = 0x1b)
    {
        send(address, {int((r << 1) | (value >> 8)), int(value & 0xff)});
    }
    void send(uint8_t address, std::initializer_list<int> bytes)
    {
        ASSERT_EQ(i2c_begin_transfer(bus, address, 0), 0);
        for (int b : bytes)
            EXPECT_EQ(i2c_send_byte(bus, uint8_t(b)), 0);
        i2c_finish_transfer(bus);
    }
    static int64_t vol(uint8_t v) { return nominal_volume.l * v / 255; }
};

TEST_F(WM8750Bench, ResetThenPowerOpensSixVoicesAt48k)
{
    send(0x1b, {0x1e, 0x00});  // register 0x0f: reset
    for (auto *v : s->adc_voice)
        EXPECT_EQ(v, nullptr);
    send(0x1b, {0x32, 0xc0});  // register 0x19, value 0x0c0: power on
    EXPECT_EQ(s->enable, 1);
    for (auto *v : s->adc_voice) {
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->info.freq, 48000);
        EXPECT_EQ(v->info.nchannels, 2);
    }
    for (auto *v : s->dac_voice) {
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->info.freq, 48000);
    }
    EXPECT_TRUE(AUD_active_out(s->dac_voice[0]));
    EXPECT_TRUE(AUD_active_in(s->adc_voice[0]));
    EXPECT_FALSE(AUD_active_out(s->dac_voice[1]));
    reg(0x19, 0x040);  // power off: voices closed
    for (auto *v : s->dac_voice)
        EXPECT_EQ(v, nullptr);
    EXPECT_EQ(i2c_begin_transfer(bus, 0x1b, 1), 0);
    EXPECT_EQ(i2c_recv_byte(bus), 0);  // registers are write-only
    i2c_finish_transfer(bus);
}

TEST_F(WM8750Bench, RateRowsAndTheExternalBitClock)
{
    reg(0x19, 0x0c0);
    struct Case {
        unsigned value;
        int adc, dac;
    } rows[] = {{0x20, 44100, 44100}, {0x04, 48000, 8000}, {0x0a, 8000, 48000}, {0x28, 8018, 44100},
                {0x3e, 88200, 88200}, {0x1c, 96000, 96000}};
    for (const Case &c : rows) {
        reg(0x08, c.value);
        EXPECT_EQ(s->adc_voice[0]->info.freq, c.adc) << c.value;
        EXPECT_EQ(s->dac_voice[0]->info.freq, c.dac) << c.value;
    }
    reg(0x08, 0x20);
    wm8750_set_bit_clock(&s->i2c, 32000);  // slave: the bit clock sets the rates
    EXPECT_EQ(s->dac_voice[0]->info.freq, 32000);
    EXPECT_EQ(s->adc_voice[2]->info.freq, 32000);
    reg(0x07, 0x040);  // master: the row's rates, taken by the voices at their next set-up
    EXPECT_EQ(s->dac_hz, 44100);
    EXPECT_EQ(s->dac_voice[0]->info.freq, 32000);
    reg(0x08, 0x20);
    EXPECT_EQ(s->dac_voice[0]->info.freq, 44100);
    EXPECT_EQ(s->format, 0x40);
}

TEST_F(WM8750Bench, VolumesMutesAndCapturePaths)
{
    reg(0x19, 0x0c0);
    reg(0x28, 0x7f);
    EXPECT_EQ(s->dac_voice[0]->vol.l, vol(255));
    reg(0x28, 0x00);
    EXPECT_EQ(s->dac_voice[0]->vol.l, vol(2));
    EXPECT_EQ(wm8750_out_volume(0x79), 203);
    reg(0x2a, 0x64);  // mono out on both sides: (127 - 100) / 3 = 9 -> 90
    EXPECT_EQ(s->dac_voice[2]->vol.l, vol(90));
    EXPECT_EQ(s->dac_voice[2]->vol.r, vol(90));
    reg(0x02, 0x7f);  // LOUT1 is the headphone's left
    EXPECT_EQ(s->dac_voice[1]->vol.l, vol(255));
    EXPECT_EQ(s->dac_voice[0]->vol.mute, 1);  // soft mute after reset
    reg(0x05, 0x000);
    EXPECT_EQ(s->dac_voice[0]->vol.mute, 0);

    reg(0x00, 0x080 | 0x10);  // left input muted, its volume kept
    EXPECT_EQ(s->invol[0], 0x10);
    EXPECT_EQ(s->inmute[0], 1);
    for (auto *v : s->adc_voice) {
        EXPECT_EQ(v->vol.l, 0);
        EXPECT_EQ(v->vol.r, vol(0x17 * 4));
    }
    // Differential input follows ds; a plain path selects its voice.
    reg(0x20, 0x0c0);
    EXPECT_EQ(s->diff[0], 1);
    EXPECT_EQ(s->in_sel[0], 0);
    reg(0x1f, 0x100);
    EXPECT_EQ(s->in_sel[0], 1);
    reg(0x21, 0x080);
    EXPECT_EQ(s->in_sel[1], 2);
    reg(0x20, 0x040);
    EXPECT_EQ(s->in_sel[0], 1);
    EXPECT_EQ(s->diff[0], 0);
}

TEST_F(WM8750Bench, LongMessagesAreCountedNotStored)
{
    std::string out = output_of(1, [&] { send(0x1b, {0x50, 0x7f, 0x11, 0x22}); });
    EXPECT_EQ(out, "wm8750_tx: long message (2 bytes)\nwm8750_tx: long message (3 bytes)\n");
    EXPECT_EQ(s->i2c_len, 4);
    EXPECT_EQ(s->outvol[4], 0x7f);  // the first two bytes made the message
    EXPECT_EQ(s->i2c_data[0], 0x50);
    EXPECT_EQ(s->i2c_data[1], 0x7f);
    reg(0x2b, 0x1ff);  // beyond the register file: ignored
    EXPECT_EQ(s->i2c_len, 2);
}

TEST_F(WM8750Bench, SamplesMoveThroughTheBuffers)
{
    reg(0x19, 0x0c0);
    int requests = 0, last_free = -1;
    wm8750_set_data_request(&s->i2c, [](void *o, int free_out, int) {
        auto *p = static_cast<std::pair<int *, int *> *>(o);
        ++*p->first;
        *p->second = free_out;
    }, new std::pair<int *, int *>(&requests, &last_free));
    ASSERT_TRUE(soundtest::run_until([] {}, [&] { return requests > 0 && last_free > 0; }));
    EXPECT_EQ(s->req_out, last_free * 4);
    // Samples fill the playback buffer until the host's room is used, then go to the voice.
    int room = std::min(s->req_out / 4, WM8750_BUFFER_SIZE / 4);
    for (int i = 0; i < room - 1; i++)
        wm8750_put_sample(&s->i2c, 0x00010002u + i);
    EXPECT_EQ(s->idx_out, (room - 1) * 4);
    wm8750_put_sample(&s->i2c, 0);
    EXPECT_EQ(s->idx_out, 0);
    // The place handed to a board never runs past the buffer.
    uint8_t *p = wm8750_playback_buffer(&s->i2c, 5000);
    EXPECT_EQ(p, s->data_out);
    EXPECT_EQ(s->idx_out, WM8750_BUFFER_SIZE);
    wm8750_playback_commit(&s->i2c);
    EXPECT_EQ(s->idx_out, 0);
    // Capture with nothing offered reads silence and stays inside the buffer.
    s->req_in = 0;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(wm8750_get_sample(&s->i2c), 0u);
    EXPECT_EQ(s->idx_in, WM8750_BUFFER_SIZE);
    // With bytes on offer the buffer is refilled from its end backwards.
    s->req_in = 64;
    wm8750_get_sample(&s->i2c);
    EXPECT_EQ(s->idx_in, WM8750_BUFFER_SIZE - 64 + 4);
    EXPECT_EQ(s->req_in, 60);
}

TEST_F(WM8750Bench, SavedStateRoundTripAndBadPositions)
{
    reg(0x08, 20 << 1);
    reg(0x28, 0x33);
    reg(0x00, 0x09f);
    StateBytes m;
    m.save(&vmstate_wm8750, s);
    WM8750State *b = make(0x1a);
    ASSERT_EQ(m.load(&vmstate_wm8750, b, 0), 0);
    EXPECT_EQ(b->rate, 20);
    EXPECT_EQ(b->outvol[4], 0x33);
    EXPECT_EQ(b->invol[0], 0x1f);
    EXPECT_EQ(b->inmute[0], 1);
    EXPECT_EQ(b->i2c.address, 0x1b);
    EXPECT_EQ(b->dac_voice[0], nullptr);  // loading opens no voice
    // Both go on alike (the copy back at its own address).
    b->i2c.address = 0x1a;
    reg(0x19, 0x0c0);
    reg(0x19, 0x0c0, 0x1a);
    ASSERT_NE(s->dac_voice[0], nullptr);
    ASSERT_NE(b->dac_voice[0], nullptr);
    EXPECT_EQ(b->dac_voice[0]->info.freq, s->dac_voice[0]->info.freq);
    EXPECT_EQ(b->adc_voice[0]->info.freq, 8018);
    EXPECT_EQ(b->dac_voice[0]->vol.l, s->dac_voice[0]->vol.l);
    // i2c_data (2 bytes), then i2c_len, enable, idx_in, req_in, idx_out as 32-bit words.
    struct Bad {
        size_t at;
        uint32_t value;
    } bad[] = {{2, 0xffffffff}, {10, 4097}, {10, 0x80000000}, {18, 4100}, {18, 0xfffffffc}};
    for (const Bad &c : bad) {
        StateBytes corrupt = m;
        for (int i = 0; i < 4; i++)
            corrupt.bytes[c.at + i] = uint8_t(c.value >> (24 - 8 * i));
        EXPECT_LT(corrupt.load(&vmstate_wm8750, b, 0), 0) << c.at << " " << c.value;
    }
}

}  // namespace
