// The Sound Blaster 16 through its ports and the ISA DMA controller: DSP replies, the interrupt
// commands and their acknowledgement, mixer writes, the silence timer, auto-initialised and
// single-cycle playback, the DMA's pace at the sample rate, a state saved mid-block and
// continued in a fresh card, and the loads
// whose values would index past the card's stacks, registers or channels.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hw/audio/sb16.h"
#include "hw/pc/dma.h"
#include "sound_test_util.h"

namespace {

using soundtest::isa_lines;

struct SB16 : ::testing::Test {
    ManualVirtualClock clock;
    uint8_t *ram = storagetest::guest_memory();
    SB16State *s = nullptr;
    uint32_t base = 0x220;
    int irq = 5;

    void SetUp() override
    {
        soundtest::audio_bench_init();
        isa_lines();
        if (!isa_dma)
            isa_dma_create(0);
        // A card of its own for each test: a card made at other resources takes over the DMA
        // channels, and a destroyed one gives them back with its interrupt.
        card.reset(create(base, irq));
        s = card.get();
        dsp({0xd0});
        reset();
        in(0xa);
        isa_lines().changes.clear();
    }

    struct Destroy {
        void operator()(SB16State *c) const { odev_destroy(&c->dev.odev); }
    };
    using Card = std::unique_ptr<SB16State, Destroy>;
    Card card;
    void TearDown() override { card.reset(); }

    static SB16State *create(uint32_t iobase, int line)
    {
        ISADeviceState *dev = isa_new_device("sb16");
        odev_prop_set_uint32(&dev->odev, "iobase", iobase);
        odev_prop_set_uint32(&dev->odev, "irq", uint32_t(line));
        EXPECT_EQ(odev_init(&dev->odev), 0);
        return odev_outer<SB16State>(&dev->odev);
    }

    void out(uint32_t off, uint8_t v) { ioport_write_byte(base + off, v); }
    uint8_t in(uint32_t off) { return uint8_t(ioport_read_byte(base + off)); }
    void dsp(std::initializer_list<uint8_t> bytes)
    {
        for (uint8_t b : bytes)
            out(0xc, b);
    }
    void reset()
    {
        out(0x6, 1);
        out(0x6, 0);
    }
    int line() { return isa_lines().level[irq]; }

    // Channel 1 reads n bytes of guest memory at addr (below 16 MB), auto-initialised or not.
    static void program_dma1(uint32_t addr, uint32_t n, bool autoinit)
    {
        ioport_write_byte(0x0a, 0x05);  // mask channel 1
        ioport_write_byte(0x0c, 0);
        ioport_write_byte(0x02, addr & 0xff);
        ioport_write_byte(0x02, (addr >> 8) & 0xff);
        ioport_write_byte(0x83, (addr >> 16) & 0xff);
        ioport_write_byte(0x03, (n - 1) & 0xff);
        ioport_write_byte(0x03, ((n - 1) >> 8) & 0xff);
        ioport_write_byte(0x0b, autoinit ? 0x59 : 0x49);
        ioport_write_byte(0x0a, 0x01);  // unmask
    }
    static int dma1_position() { return isa_dma->controllers[0].regs[1].now[DMA_COUNT]; }
};

TEST_F(SB16, DspRepliesThroughTheDataPort)
{
    reset();
    EXPECT_EQ(in(0xe), 0x80);  // a byte is waiting
    EXPECT_EQ(in(0xa), 0xaa);
    EXPECT_EQ(in(0xe), 0x00);
    EXPECT_EQ(in(0xc), 0x00);  // ready for a command

    dsp({0xe1});  // major, then minor
    EXPECT_EQ(in(0xa), 0x04);
    EXPECT_EQ(in(0xa), 0x05);
    dsp({0xe0, 0x55});
    EXPECT_EQ(in(0xa), 0xaa);
    dsp({0xe4, 0x3c, 0xe8});
    EXPECT_EQ(in(0xa), 0x3c);

    dsp({0xe3});
    std::string text;
    for (int i = 0; i < 44; i++)
        text += char(in(0xa));
    EXPECT_EQ(text, "COPYRIGHT (C) CREATIVE TECHNOLOGY LTD, 1992.");
    EXPECT_EQ(in(0xa), 0);
    EXPECT_EQ(in(0xa), 0);  // empty: the last byte read again

    dsp({0x40, 0xd3, 0xc6, 0x10, 0xff, 0x03});
    EXPECT_EQ(s->freq, 22222);  // (1000000 + 22) / 45
    EXPECT_EQ(s->block_size, 1024);
    EXPECT_EQ(s->fmt, uint32_t(AUD_FMT_S8));
    dsp({0xd0});
    EXPECT_EQ(s->dma_running, 0);
}

TEST_F(SB16, InterruptCommandsAndAcknowledge)
{
    reset();
    in(0xa);
    testing::internal::CaptureStderr();
    dsp({0xf2});
    EXPECT_EQ(line(), 1);
    EXPECT_EQ(s->mixer_regs[0x82], 0x01);
    EXPECT_EQ(in(0xa), 0xaa);
    EXPECT_EQ(in(0xf), 0xff);  // the 16-bit acknowledge leaves an 8-bit interrupt
    EXPECT_EQ(line(), 1);
    in(0xe);
    EXPECT_EQ(line(), 0);
    dsp({0xf3});
    EXPECT_EQ(line(), 1);
    EXPECT_EQ(s->mixer_regs[0x82] & 2, 2);
    in(0xf);
    EXPECT_EQ(line(), 0);
    EXPECT_EQ(s->mixer_regs[0x82], 0x02);

    // Mixer: a bad interrupt magic keeps the irq; the status register is not writable.
    out(0x4, 0x80);
    out(0x5, 3);
    EXPECT_EQ(s->irq, 5u);
    out(0x5, 8);
    EXPECT_EQ(s->irq, 10u);
    EXPECT_EQ(in(0x5), 8);
    ioport_write_word(base + 0x4, 0x5582);
    EXPECT_EQ(s->mixer_regs[0x82], 0x02);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("sb16: bad irq magic 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("sb16: attempt to write into IRQ status register (val=0x55)\n"), std::string::npos) << log;

    // A mixer reset gives the default volumes and keeps the interrupt and DMA selection.
    out(0x4, 0x00);
    out(0x5, 0x00);
    EXPECT_EQ(s->mixer_regs[0x22], 0x88);
    EXPECT_EQ(s->mixer_regs[0x30], 0x20);
    EXPECT_EQ(s->mixer_regs[0x81], 0x22);  // DMA 1 and 5
}

TEST_F(SB16, SilenceRaisesTheInterruptAtOnceOrFromTheTimer)
{
    reset();
    dsp({0x80, 0x00, 0x00});  // one sample at 11025 Hz: about 90 us
    EXPECT_EQ(line(), 1);
    in(0xe);
    reset();
    EXPECT_EQ(line(), 0);
    dsp({0x80, 0x26, 0x02});  // 551 samples: 50 ms
    EXPECT_EQ(line(), 0);
    ManualVirtualClock::advance(49000000);
    EXPECT_EQ(line(), 0);
    ManualVirtualClock::advance(2000000);
    EXPECT_EQ(line(), 1);
    EXPECT_EQ(s->can_write, 1);
}

TEST_F(SB16, AutoInitialisedBlocksInterruptAtEachEnd)
{
    for (int i = 0; i < 4096; i++)
        ram[0x20000 + i] = uint8_t(i);
    reset();
    program_dma1(0x20000, 4096, true);
    isa_lines().changes.clear();
    dsp({0x41, 0x2b, 0x11});  // 11025 Hz
    dsp({0xc6, 0x10, 0xff, 0x03});  // 8-bit signed mono, 1024-byte blocks
    ASSERT_EQ(s->dma_running, 1);
    int blocks = 0;
    int64_t start = ManualVirtualClock::now();
    ASSERT_TRUE(soundtest::run_until(
        [&] {
            isa_dma_run();
            if (line()) {
                EXPECT_EQ(s->mixer_regs[0x82] & 1, 1);
                blocks++;
                in(0xe);  // acknowledge
                EXPECT_EQ(line(), 0);
            }
        },
        [&] { return blocks == 5; }));
    // 5 blocks of 1024 bytes take the time of 5120 samples at 11025 Hz (464 ms), and the DMA
    // area has wrapped around.
    EXPECT_NEAR(double(ManualVirtualClock::now() - start), 464e6, 40e6);
    EXPECT_EQ(s->dma_running, 1);
    dsp({0xd0});
    EXPECT_EQ(s->dma_running, 0);
}

// The DMA moves at the sample rate, whatever room the host voice has: never ahead of it, and
// once the voice has told the card of its room (its first callback, within one audio period)
// exactly at it.
TEST_F(SB16, DmaMovesAtTheSampleRate)
{
    reset();
    program_dma1(0x20000, 4096, true);
    dsp({0x41, 0x2b, 0x11});        // 11025 Hz
    dsp({0xc6, 0x10, 0xff, 0x0f});  // 8-bit signed mono, 4096-byte blocks
    ASSERT_EQ(s->dma_running, 1);
    for (int ms = 1; ms <= 100; ms++) {
        ManualVirtualClock::advance(1000000);
        isa_dma_run();
        double due = ms * 11.025;
        EXPECT_LE(double(dma1_position()), due) << "at " << ms << " ms";
        if (ms > 4) {
            EXPECT_NEAR(double(dma1_position()), due, 1.0) << "at " << ms << " ms";
        }
    }
    dsp({0xd0});
}

TEST_F(SB16, SavedMidBlockContinuesInAFreshCard)
{
    reset();
    program_dma1(0x30000, 8192, false);
    dsp({0x41, 0x2b, 0x11});        // 11025 Hz
    dsp({0xc0, 0x00, 0xff, 0x0f});  // 8-bit unsigned mono, single cycle, 4096 bytes
    auto step = [] { isa_dma_run(); };
    ASSERT_TRUE(soundtest::run_until(step, [&] { return dma1_position() > 1000; }));
    ASSERT_EQ(s->dma_running, 1);
    StateBytes card, controller;
    card.save(&vmstate_sb16, s);
    SavevmSection *dma_section = section_of("dma", &isa_dma->controllers[0]);
    ASSERT_NE(dma_section, nullptr);
    controller.save(dma_section->vmsd, &isa_dma->controllers[0]);

    // The original plays to the end of its block: interrupt, DMA stopped at the block's end.
    ASSERT_TRUE(soundtest::run_until(step, [&] { return s->dma_running == 0; }));
    EXPECT_EQ(line(), 1);
    EXPECT_EQ(dma1_position(), 4096);
    StateBytes original_end;
    original_end.save(&vmstate_sb16, s);

    // A fresh card at another interrupt, loaded from the mid-block state with the controller as it
    // was, plays the same rest of the block and ends in the same state.
    ASSERT_EQ(controller.load(dma_section->vmsd, &isa_dma->controllers[0], 1), 0);
    Card fresh_card(create(0x240, 9));
    SB16State *fresh = fresh_card.get();
    ASSERT_EQ(card.load(&vmstate_sb16, fresh, 1), 0);
    EXPECT_EQ(fresh->dma_running, 1);
    EXPECT_NE(fresh->voice, nullptr);
    ASSERT_TRUE(soundtest::run_until(step, [&] { return fresh->dma_running == 0; }));
    EXPECT_EQ(isa_lines().level[9], 1);
    EXPECT_EQ(dma1_position(), 4096);
    StateBytes fresh_end;
    fresh_end.save(&vmstate_sb16, fresh);
    EXPECT_EQ(fresh_end.bytes, original_end.bytes);
}

TEST_F(SB16, LoadsIndexingPastTheCardAreRefused)
{
    Card target_card(create(0x260, 10));
    SB16State *target = target_card.get();
    struct Case {
        const char *what;
        void (*spoil)(SB16State *);
    } cases[] = {
        {"in_index 11", [](SB16State *c) { c->in_index = 11; }},
        {"out_data_len 51", [](SB16State *c) { c->out_data_len = 51; }},
        {"mixer_nreg 256", [](SB16State *c) { c->mixer_nreg = 256; }},
        {"time_const 256", [](SB16State *c) { c->time_const = 256; }},
        {"time_const -2", [](SB16State *c) { c->time_const = -2; }},
        {"dma 8", [](SB16State *c) { c->dma = 8; }},
        {"hdma 9", [](SB16State *c) { c->hdma = 9; }},
    };
    std::vector<uint8_t> copy(sizeof(SB16State));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        memcpy(copy.data(), s, sizeof(SB16State));
        auto *spoilt = reinterpret_cast<SB16State *>(copy.data());
        c.spoil(spoilt);
        StateBytes bytes;
        bytes.save(&vmstate_sb16, spoilt);
        EXPECT_EQ(bytes.load(&vmstate_sb16, target, 1), -EINVAL);
    }
    // The limits themselves load.
    memcpy(copy.data(), s, sizeof(SB16State));
    auto *edge = reinterpret_cast<SB16State *>(copy.data());
    edge->in_index = 10;
    edge->out_data_len = 50;
    edge->mixer_nreg = 255;
    edge->time_const = 255;
    edge->dma_running = 0;
    StateBytes bytes;
    bytes.save(&vmstate_sb16, edge);
    EXPECT_EQ(bytes.load(&vmstate_sb16, target, 1), 0);
}

}  // namespace
