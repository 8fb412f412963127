// The AC'97 controller through its two register files: codec reset values, the VRA/VRM rate
// rules and rates at both ends of the range, CAS, GLOB_STA, a PCM-out list of two descriptors
// with its interrupts and the underrun fill, the pace of a list at the codec's rate, a state
// saved mid-list continued in a fresh function, and a version-2 stream.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "audio/audio-int.h"
#include "hw/audio/ac97.h"
#include "pci_test_util.h"
#include "sound_test_util.h"

namespace {

using pcitest::TestBus;

constexpr uint32_t PO = 0x10;  // the PCM-out box in NABM

struct AC97 : ::testing::Test {
    TestBus tb;
    ManualVirtualClock clock;
    uint8_t *ram = storagetest::guest_memory();
    AC97LinkState *s = nullptr;

    void SetUp() override
    {
        soundtest::audio_bench_init();
        s = create(3);
    }
    std::vector<AC97LinkState *> cards;

    // The cards go with the bench: their voices would otherwise call them after the bus is gone.
    void TearDown() override
    {
        for (AC97LinkState *c : cards)
            odev_destroy(&c->dev.odev);
    }
    AC97LinkState *create(int slot)
    {
        cards.push_back(soundtest::pci_card<AC97LinkState>(tb.bus, slot, "AC97"));
        return cards.back();
    }
    uint32_t nam(uint32_t reg) { return ac97_nam_read(s, reg, 2); }
    void nam_set(uint32_t reg, uint32_t v) { ac97_nam_write(s, reg, v, 2); }
    int line() { return tb.changes.empty() ? 0 : tb.changes.back().level; }

    // n descriptors at list, buffer i at buf + i * 0x10000 with samples 16-bit samples each.
    void write_list(uint32_t list, uint32_t buf, int n, uint32_t samples, uint32_t flags)
    {
        for (int i = 0; i < n; i++) {
            uint32_t addr = buf + uint32_t(i) * 0x10000, ctl = samples | flags;
            memcpy(ram + list + 8 * i, &addr, 4);
            memcpy(ram + list + 8 * i + 4, &ctl, 4);
        }
    }
    static void start_po(AC97LinkState *c, uint32_t list, int lvi)
    {
        ac97_nabm_write(c, PO + AC97_BDBAR, list, 4);
        ac97_nabm_write(c, PO + AC97_LVI, uint32_t(lvi), 1);
        ac97_nabm_write(c, PO + AC97_CR, AC97_CR_RPBM | AC97_CR_IOCE | AC97_CR_LVBIE, 1);
    }
};

TEST_F(AC97, CodecResetRatesCasAndGlobalStatus)
{
    EXPECT_EQ(nam(AC97_Vendor_ID1), 0x8384u);
    EXPECT_EQ(nam(AC97_Vendor_ID2), 0x7600u);
    EXPECT_EQ(nam(AC97_PCM_Front_DAC_Rate), 0xbb80u);
    EXPECT_EQ(nam(AC97_Extended_Audio_ID), 0x0809u);
    EXPECT_EQ(nam(AC97_Powerdown_Ctrl_Stat), 0x000fu);
    EXPECT_EQ(nam(0xff), 0xffffu);  // past the registers
    EXPECT_EQ(ac97_nam_read(s, AC97_Vendor_ID1, 1), 0xffu);
    nam_set(AC97_Vendor_ID1, 0x1234);
    nam_set(AC97_Powerdown_Ctrl_Stat, 0xff00);  // the low 4 status bits stay
    EXPECT_EQ(nam(AC97_Vendor_ID1), 0x8384u);
    EXPECT_EQ(nam(AC97_Powerdown_Ctrl_Stat), 0xff0fu);

    // Without VRA the DAC rate stays at 48000; clearing VRA and VRM resets all three rates.
    nam_set(AC97_MIC_ADC_Rate, 8000);
    EXPECT_EQ(nam(AC97_MIC_ADC_Rate), 8000u);  // VRM is set after reset
    nam_set(AC97_Extended_Audio_Ctrl_Stat, 0);
    EXPECT_EQ(nam(AC97_MIC_ADC_Rate), 0xbb80u);
    nam_set(AC97_PCM_Front_DAC_Rate, 22050);
    EXPECT_EQ(nam(AC97_PCM_Front_DAC_Rate), 0xbb80u);
    ASSERT_NE(s->voice_po, nullptr);
    EXPECT_EQ(s->voice_po->info.freq, 48000);
    nam_set(AC97_Extended_Audio_Ctrl_Stat, 1);
    nam_set(AC97_PCM_Front_DAC_Rate, 22050);
    EXPECT_EQ(s->voice_po->info.freq, 22050);
    EXPECT_EQ(s->voice_po->info.nchannels, 2);
    EXPECT_STREQ(s->voice_po->name, "ac97.po");

    // CAS: 0 on the first read, 1 after, until a codec access.
    EXPECT_EQ(ac97_nabm_read(s, AC97_CAS, 1), 0u);
    EXPECT_EQ(ac97_nabm_read(s, AC97_CAS, 1), 1u);
    nam(AC97_Reset);
    EXPECT_EQ(ac97_nabm_read(s, AC97_CAS, 1), 0u);

    EXPECT_EQ(ac97_nabm_read(s, AC97_GLOB_STA, 4), 0x100u);
    ac97_nabm_write(s, AC97_GLOB_STA, 0x30000, 4);
    EXPECT_EQ(ac97_nabm_read(s, AC97_GLOB_STA, 4), 0x30100u);
    ac97_nabm_write(s, AC97_GLOB_STA, 0x10000, 4);
    EXPECT_EQ(ac97_nabm_read(s, AC97_GLOB_STA, 4), 0x10100u);
    ac97_nabm_write(s, AC97_GLOB_CNT, 0xff, 4);
    EXPECT_EQ(ac97_nabm_read(s, AC97_GLOB_CNT, 4), 0u);  // a reset request: nothing stored
    ac97_nabm_write(s, AC97_GLOB_CNT, 0xf9, 4);
    EXPECT_EQ(ac97_nabm_read(s, AC97_GLOB_CNT, 4), 0x39u);
    EXPECT_EQ(ac97_nabm_read(s, 0x38, 4), 0xffffffffu);
}

TEST_F(AC97, TwoDescriptorListInterruptsThenUnderrunFill)
{
    // Buffers of 0x4000 samples (85 ms at 48000 Hz): more than one callback takes.
    write_list(0x60000, 0x61000, 2, 0x4000, AC97_BD_IOC | AC97_BD_BUP);
    for (int i = 0; i < 0x18000; i++)
        ram[0x61000 + i] = uint8_t(i * 13);
    start_po(s, 0x60000, 1);
    int interrupts = 0;
    std::vector<std::pair<int, uint32_t>> seen;  // civ and status at each interrupt
    auto step = [&] {
        if (line()) {
            interrupts++;
            seen.push_back({s->bm_regs[1].civ, s->bm_regs[1].sr});
            EXPECT_EQ(ac97_nabm_read(s, AC97_GLOB_STA, 4) & 0x40, 0x40u);
            ac97_nabm_write(s, PO + AC97_SR, 0x1c, 1);
            EXPECT_EQ(line(), 0);
            EXPECT_EQ(ac97_nabm_read(s, AC97_GLOB_STA, 4) & 0x40, 0u);
        }
    };
    ASSERT_TRUE(soundtest::run_until(step, [&] { return interrupts == 2; }));
    EXPECT_EQ(seen[0].first, 1);  // after the first buffer: moved on to descriptor 1
    EXPECT_EQ(seen[0].second & (AC97_SR_BCIS | AC97_SR_DCH), AC97_SR_BCIS);
    EXPECT_EQ(seen[1].second & 0x1f, AC97_SR_BCIS | AC97_SR_LVBCI | AC97_SR_DCH | AC97_SR_CELV);
    uint32_t last;
    memcpy(&last, ram + 0x71000 + 0x8000 - 4, 4);
    EXPECT_EQ(s->last_samp, last);
    // Halted but running: the voice gets the last sample repeated (BUP) from the silence buffer.
    soundtest::run_until([] {}, [] { return false; }, 20000000);
    EXPECT_EQ(s->bup_flag, 3);
    uint32_t fill;
    memcpy(&fill, s->silence + 64, 4);
    EXPECT_EQ(fill, last);
    EXPECT_EQ(ac97_nabm_read(s, PO + AC97_CIV, 4) & 0xffff, 0x0101u);
    // Stopping and resetting the box: DCH set, the list forgotten, the control bits kept.
    ac97_nabm_write(s, PO + AC97_CR, AC97_CR_RR, 1);
    EXPECT_EQ(ac97_nabm_read(s, PO + AC97_BDBAR, 4), 0u);
    EXPECT_EQ(ac97_nabm_read(s, PO + AC97_SR, 2), AC97_SR_DCH);
    EXPECT_EQ(ac97_nabm_read(s, PO + AC97_CR, 1), AC97_CR_IOCE | AC97_CR_LVBIE);
}

// The list moves at the codec's rate from its first frame, whatever room the host voice has: the
// position read back is the frames due by now, and each buffer interrupts once its last frame is
// due, without a register read to bring it about. At 48000 Hz and at 8000 Hz with VRA.
TEST_F(AC97, PlaybackMovesAtTheCodecRate)
{
    constexpr uint32_t FRAMES = 500;  // per buffer: 10.4 ms at 48000 Hz, 62.5 ms at 8000 Hz
    write_list(0x90000, 0x91000, 32, 2 * FRAMES, AC97_BD_IOC);
    for (uint32_t rate : {48000u, 8000u}) {
        SCOPED_TRACE(rate);
        if (rate != 48000) {
            nam_set(AC97_Extended_Audio_Ctrl_Stat, 1);
            nam_set(AC97_PCM_Front_DAC_Rate, rate);
        }
        ac97_nabm_write(s, PO + AC97_CR, AC97_CR_RR, 1);
        ac97_nabm_write(s, PO + AC97_SR, 0x1c, 1);
        start_po(s, 0x90000, 31);
        uint32_t interrupts = 0;
        for (uint32_t ms = 1; ms <= 100; ms++) {
            ManualVirtualClock::advance(1000000);
            uint64_t due = uint64_t(ms) * rate / 1000;
            if (line()) {
                interrupts++;
                ac97_nabm_write(s, PO + AC97_SR, 0x1c, 1);
            }
            EXPECT_EQ(interrupts, due / FRAMES) << "at " << ms << " ms";
            uint32_t civ = ac97_nabm_read(s, PO + AC97_CIV, 1);
            uint32_t picb = ac97_nabm_read(s, PO + AC97_PICB, 2);
            uint64_t played = uint64_t(civ) * FRAMES + (2 * FRAMES - picb) / 2;
            EXPECT_NEAR(double(played), double(due), 1.0) << "at " << ms << " ms";
        }
    }
}

TEST_F(AC97, RatesAtBothEndsOfTheRange)
{
    write_list(0x70000, 0x71000, 32, 0xfffe, AC97_BD_IOC);
    nam_set(AC97_Extended_Audio_Ctrl_Stat, 1);
    for (uint32_t rate : {1u, 65535u}) {
        SCOPED_TRACE(rate);
        nam_set(AC97_PCM_Front_DAC_Rate, rate);
        ASSERT_NE(s->voice_po, nullptr);
        EXPECT_EQ(s->voice_po->info.freq, int(rate));
        ac97_nabm_write(s, PO + AC97_CR, AC97_CR_RR, 1);
        start_po(s, 0x70000, 31);
        uint32_t before = s->bm_regs[1].picb;
        ManualVirtualClock::advance(200000000);
        uint32_t played = before - s->bm_regs[1].picb;
        // 0.2 s: about 13107 frames (2 samples each) at 65535 Hz, none or one at 1 Hz.
        if (rate == 1)
            EXPECT_LE(played, 4u);
        else
            EXPECT_NEAR(double(played), 2 * 13107, 6000);
    }
}

TEST_F(AC97, SavedMidListContinuesInAFreshFunction)
{
    write_list(0x80000, 0x81000, 32, 512, AC97_BD_IOC);
    start_po(s, 0x80000, 31);
    ASSERT_TRUE(soundtest::run_until([] {}, [&] { return s->bm_regs[1].civ >= 3; }));
    StateBytes saved;
    saved.save(&vmstate_ac97, s);
    AC97LinkState *fresh = create(4);
    ASSERT_EQ(saved.load(&vmstate_ac97, fresh, 3), 0);
    ASSERT_NE(fresh->voice_po, nullptr);
    EXPECT_TRUE(AUD_active_out(fresh->voice_po));
    EXPECT_FALSE(AUD_active_in(fresh->voice_pi));

    // Both play on to the end of the list and stop in the same place, with the same last sample.
    ASSERT_TRUE(soundtest::run_until(
        [] {}, [&] { return (s->bm_regs[1].sr & AC97_SR_DCH) && (fresh->bm_regs[1].sr & AC97_SR_DCH); }));
    EXPECT_EQ(s->bm_regs[1].civ, 31);
    EXPECT_EQ(s->bm_regs[1].bd.addr, 0x81000u + 31 * 0x10000 + 1024);
    EXPECT_EQ(memcmp(&s->bm_regs[1], &fresh->bm_regs[1], sizeof(AC97BusMasterRegs)), 0);
    EXPECT_EQ(s->last_samp, fresh->last_samp);
    EXPECT_EQ(s->glob_sta, fresh->glob_sta);

    // A version-2 stream carries three more bytes at its end and loads as well.
    StateBytes v2 = saved;
    v2.bytes.insert(v2.bytes.end(), {1, 1, 0});
    AC97LinkState *old = create(5);
    ASSERT_EQ(v2.load(&vmstate_ac97, old, 2), 0);
    EXPECT_EQ(v2.pos, v2.bytes.size());
    EXPECT_EQ(memcmp(old->mixer_data, s->mixer_data, sizeof old->mixer_data), 0);
}

}  // namespace
