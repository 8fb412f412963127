// The ES1370 through its register file: reset values, the memory-page window, rates and formats
// opening the channels' voices, the circular-buffer transfer with its sample count and interrupt,
// a current word written past the buffer, interrupt enables lowering the line, the channels'
// pace at their sample rates, a state saved mid-playback continued in a fresh card, and loads
// with impossible channel values.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "audio/audio-int.h"
#include "hw/audio/es1370.h"
#include "pci_test_util.h"
#include "sound_test_util.h"

namespace {

using pcitest::TestBus;

constexpr uint32_t DAC1_EN = 0x40, DAC2_EN = 0x20, P1_INTEN = 0x100, P2_INTEN = 0x200;

struct ES1370 : ::testing::Test {
    TestBus tb;
    ManualVirtualClock clock;
    uint8_t *ram = storagetest::guest_memory();
    ES1370State *s = nullptr;

    void SetUp() override
    {
        soundtest::audio_bench_init();
        s = create(3);
    }
    std::vector<ES1370State *> cards;

    // The cards go with the bench: their voices would otherwise call them after the bus is gone.
    void TearDown() override
    {
        for (ES1370State *c : cards)
            odev_destroy(&c->dev.odev);
    }
    ES1370State *create(int slot)
    {
        cards.push_back(soundtest::pci_card<ES1370State>(tb.bus, slot, "ES1370"));
        return cards.back();
    }
    uint32_t rd(uint32_t a, int size) { return es1370_read(s, a, size); }
    void wr(uint32_t a, uint32_t v, int size) { es1370_write(s, a, v, size); }
    int line() { return tb.changes.empty() ? 0 : tb.changes.back().level; }

    // DAC1 over size_words 32-bit words at addr, count samples per interrupt, format fmt.
    static void program_dac1(ES1370State *c, uint32_t addr, uint32_t size_words, uint32_t count, uint32_t fmt)
    {
        es1370_write(c, ES1370_REG_MEMPAGE, 0x0c, 4);
        es1370_write(c, 0x30, addr, 4);
        es1370_write(c, 0x34, size_words - 1, 4);
        es1370_write(c, ES1370_REG_DAC1_SCOUNT, count - 1, 4);
        es1370_write(c, ES1370_REG_SERIAL_CONTROL, fmt | P1_INTEN, 4);
        es1370_write(c, ES1370_REG_CONTROL, 0x3000 | DAC1_EN, 4);  // 44100 Hz
    }
};

TEST_F(ES1370, ResetValuesRatesAndVoices)
{
    EXPECT_EQ(rd(ES1370_REG_STATUS, 4), 0x60u);
    EXPECT_EQ(rd(0x1b, 1), 5u);
    EXPECT_EQ(rd(ES1370_REG_CONTROL, 4), 1u);
    EXPECT_EQ(rd(0x08, 4), 0xffffffffu);  // not a register
    EXPECT_EQ(s->dac_voice[0], nullptr);  // no voice before a format or rate change

    wr(ES1370_REG_SERIAL_CONTROL, 3, 4);  // DAC1 16-bit stereo
    wr(ES1370_REG_CONTROL, 0x3000 | DAC1_EN, 4);
    ASSERT_NE(s->dac_voice[0], nullptr);
    EXPECT_STREQ(s->dac_voice[0]->name, "es1370.dac1");
    EXPECT_EQ(s->dac_voice[0]->info.freq, 44100);
    EXPECT_EQ(s->dac_voice[0]->info.nchannels, 2);
    EXPECT_EQ(s->dac_voice[0]->info.bits, 16);
    EXPECT_TRUE(AUD_active_out(s->dac_voice[0]));
    EXPECT_EQ(s->chan[0].shift, 2u);

    // DAC2's divider 30: 1411200 / 32; written by halves.
    wr(ES1370_REG_CONTROL + 2, 30, 2);
    ASSERT_NE(s->dac_voice[1], nullptr);
    EXPECT_EQ(s->dac_voice[1]->info.freq, 44100);
    EXPECT_EQ(s->dac_voice[1]->info.nchannels, 1);
    EXPECT_EQ(s->dac_voice[1]->info.bits, 8);
    EXPECT_FALSE(AUD_active_out(s->dac_voice[1]));
    wr(ES1370_REG_SERIAL_CONTROL + 1, 0x08, 1);  // pause DAC1
    EXPECT_FALSE(AUD_active_out(s->dac_voice[0]));

    // The memory page picks which frame registers 0x30-0x3f show.
    s->chan[0].frame_cnt = 0x11111111;
    s->chan[2].frame_cnt = 0x22222222;
    wr(ES1370_REG_MEMPAGE, 0x0c, 4);
    EXPECT_EQ(rd(0x34, 4), 0x11111111u);
    wr(ES1370_REG_MEMPAGE, 0x0d, 4);
    EXPECT_EQ(rd(0x34, 4), 0x22222222u);
    EXPECT_EQ(rd(0x36, 2), 0x2222u);
    EXPECT_EQ(rd(ES1370_REG_MEMPAGE, 4), 0x0du);
}

TEST_F(ES1370, SampleCountCompletesAndWordIndexWraps)
{
    for (int i = 0; i < 16; i++)
        ram[0x40000 + i] = uint8_t(i);
    program_dac1(s, 0x40000, 4, 4, 3);  // 16 bytes of 16-bit stereo, 4 frames per interrupt
    s->chan[0].scount = 0x00030003;
    tb.changes.clear();
    // The clock set to where n frames at 44100 Hz are due since the channel started, without
    // running its timers: the transfers are this test's calls alone, bounded by the room they
    // give and by the frames due.
    auto frames_due = [&](uint64_t n) { timers_state.cpu_clock_offset = s->pace[0].start + int64_t((n * 1000000000 + 44099) / 44100); };
    frames_due(4);
    es1370_run_channel(s, 0, 64);
    EXPECT_EQ(s->chan[0].scount, 0x00030003u);
    EXPECT_EQ(s->chan[0].frame_cnt, 3u);  // the word index restarted at 0
    EXPECT_EQ(s->chan[0].leftover, 0u);
    EXPECT_EQ(rd(ES1370_REG_STATUS, 4), 0x80000064u);
    EXPECT_EQ(line(), 1);

    // Clearing the interrupt enable drops the channel's status bit and the line.
    wr(ES1370_REG_SERIAL_CONTROL, 3, 4);
    EXPECT_EQ(rd(ES1370_REG_STATUS, 4), 0x60u);
    EXPECT_EQ(line(), 0);

    // A count written with a long write sets only the low half: the first transfer moves the
    // old high half + 1 frames; part of a count leaves the rest in the high half.
    wr(ES1370_REG_DAC1_SCOUNT, 0xffff0001, 4);
    EXPECT_EQ(s->chan[0].scount, 0x00030001u);
    frames_due(5);
    es1370_run_channel(s, 0, 6);  // one whole frame of the 6 bytes
    EXPECT_EQ(s->chan[0].scount, 0x00020001u);
    EXPECT_EQ(rd(ES1370_REG_DAC1_SCOUNT + 2, 2), 2u);
    EXPECT_EQ(s->chan[0].frame_cnt, 0x00010003u);

    // A current word written past the buffer's end restarts at the beginning.
    wr(ES1370_REG_MEMPAGE, 0x0c, 4);
    wr(0x34, 0x00400003, 4);
    frames_due(8);
    es1370_run_channel(s, 0, 16);
    EXPECT_EQ(s->chan[0].frame_cnt, 0x00030003u);
    EXPECT_EQ(s->chan[0].leftover, 0u);
}

// Each channel moves at its own rate from its first frame, whatever room the host voice has: the
// position read back is the frames due by now, and each sample count interrupts once its last
// frame is due, without a register read to bring it about. DAC1 at 44100 Hz in 16-bit stereo,
// DAC2 at 1411200 / 176 = 8018 Hz in 8-bit mono.
TEST_F(ES1370, PlaybackMovesAtTheChannelRates)
{
    constexpr uint32_t COUNT = 300;  // frames per interrupt: 6.8 ms at 44100 Hz, 37.4 ms at 8018 Hz
    struct Case {
        int chan;
        uint32_t rate, fmt, shift, en, inten, status_bit, frameadr, framecnt, scount, ctl;
    };
    const Case cases[] = {
        {0, 44100, 3, 2, DAC1_EN, P1_INTEN, 4, ES1370_REG_DAC1_FRAMEADR, ES1370_REG_DAC1_FRAMECNT,
         ES1370_REG_DAC1_SCOUNT, 0x3000},
        {1, 8018, 0, 0, DAC2_EN, P2_INTEN, 2, ES1370_REG_DAC2_FRAMEADR, ES1370_REG_DAC2_FRAMECNT,
         ES1370_REG_DAC2_SCOUNT, 174u << 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        es1370_write(s, ES1370_REG_CONTROL, 1, 4);
        wr(ES1370_REG_MEMPAGE, c.frameadr >> 8, 4);
        wr(c.frameadr & 0xff, 0x40000, 4);
        wr(c.framecnt & 0xff, 0xffff, 4);  // 256 KB: no wrap within the test
        wr(c.scount, COUNT - 1, 4);
        s->chan[c.chan].scount = (COUNT - 1) * 0x10001;
        wr(ES1370_REG_SERIAL_CONTROL, (c.fmt << (2 * c.chan)) | c.inten, 4);
        wr(ES1370_REG_CONTROL, c.ctl | c.en, 4);
        ASSERT_EQ(s->dac_voice[c.chan]->info.freq, int(c.rate));
        uint32_t interrupts = 0;
        for (uint32_t ms = 1; ms <= 100; ms++) {
            ManualVirtualClock::advance(1000000);
            uint64_t due = uint64_t(ms) * c.rate / 1000;
            if (rd(ES1370_REG_STATUS, 4) & c.status_bit) {
                interrupts++;
                wr(ES1370_REG_SERIAL_CONTROL, c.fmt << (2 * c.chan), 4);  // acknowledge
                wr(ES1370_REG_SERIAL_CONTROL, (c.fmt << (2 * c.chan)) | c.inten, 4);
            }
            EXPECT_EQ(interrupts, due / COUNT) << "at " << ms << " ms";
            uint32_t framecnt = rd(c.framecnt & 0xff, 4);
            uint64_t played = ((framecnt >> 16) * 4 + s->chan[c.chan].leftover) >> c.shift;
            EXPECT_NEAR(double(played), double(due), 1.0) << "at " << ms << " ms";
        }
    }
}

TEST_F(ES1370, SavedMidPlaybackContinuesInAFreshCard)
{
    for (int i = 0; i < 4096; i++)
        ram[0x50000 + i] = uint8_t(i * 7);
    program_dac1(s, 0x50000, 1024, 300, 3);
    auto index = [](ES1370State *c) { return c->chan[0].frame_cnt >> 16; };
    ASSERT_TRUE(soundtest::run_until([] {}, [&] { return index(s) > 100; }));
    StateBytes saved;
    saved.save(&vmstate_es1370, s);
    ES1370State *fresh = create(4);
    ASSERT_EQ(saved.load(&vmstate_es1370, fresh, 2), 0);
    ASSERT_NE(fresh->dac_voice[0], nullptr);
    EXPECT_TRUE(AUD_active_out(fresh->dac_voice[0]));

    // Both play on; where each completed its next sample counts must agree.
    std::vector<uint32_t> at[2];
    ES1370State *cards[2] = {s, fresh};
    auto step = [&] {
        for (int k = 0; k < 2; k++) {
            ES1370State *c = cards[k];
            if (c->status & 4) {
                at[k].push_back(c->chan[0].frame_cnt);
                es1370_write(c, ES1370_REG_SERIAL_CONTROL, 3, 4);  // acknowledge
                es1370_write(c, ES1370_REG_SERIAL_CONTROL, 3 | P1_INTEN, 4);
            }
        }
    };
    ASSERT_TRUE(soundtest::run_until(step, [&] { return at[0].size() >= 4 && at[1].size() >= 4; }));
    at[0].resize(4);
    at[1].resize(4);
    EXPECT_EQ(at[0], at[1]);
}

TEST_F(ES1370, LoadsWithImpossibleChannelValuesAreRefused)
{
    ES1370State *target = create(5);
    for (auto spoil : {+[](ES1370Channel *c) { c->shift = 3; }, +[](ES1370Channel *c) { c->leftover = 4; }}) {
        std::vector<uint8_t> copy(sizeof(ES1370State));
        memcpy(copy.data(), s, sizeof(ES1370State));
        auto *spoilt = reinterpret_cast<ES1370State *>(copy.data());
        spoil(&spoilt->chan[1]);
        StateBytes bytes;
        bytes.save(&vmstate_es1370, spoilt);
        EXPECT_EQ(bytes.load(&vmstate_es1370, target, 2), -EINVAL);
    }
}

}  // namespace
