// The mixing engine's conversions, clipping, silence and rate converter, as one table of cases
// with the arithmetic's quirks (unsigned midpoint 127, clip threshold 0x7effffff, interpolation
// weight 0xffffffff - t).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio-int.h"

namespace {

// Unity volume in fixed point with 32 fraction bits: sample * ONE >> 32 gives the sample back.
constexpr int64_t ONE = int64_t(1) << 32;

// The last index is a size code: 0 for 8 bits, 1 for 16, and 2 for anything else, which the cases
// use for 32.
int index_of(int stereo, int sign, int swap, int bits)
{
    return mixeng_index(stereo, sign, swap, bits == 8 ? 0 : bits == 16 ? 1 : 2);
}

// src must hold whole frames: the division drops a remainder. With 16-bit stereo a frame is 4
// bytes, so 8 bytes give two mix frames.
std::vector<MixSample> conv(int stereo, int sign, int swap, int bits, const std::vector<uint8_t> &src,
                            MixVolume vol = nominal_volume)
{
    int frame = bits / 8 * (stereo ? 2 : 1);
    // Filled with -1 so that a frame the routine fails to write shows up in the comparison.
    std::vector<MixSample> out(src.size() / frame, MixSample{-1, -1});
    mixeng_conv[index_of(stereo, sign, swap, bits)](out.data(), src.data(), static_cast<int>(out.size()), &vol);
    return out;
}

std::vector<uint8_t> clip(int stereo, int sign, int swap, int bits, const std::vector<MixSample> &src)
{
    // One 16-bit stereo frame needs 1 * 16 / 8 * 2 = 4 bytes; the 0xcc filling exposes bytes left
    // unwritten.
    std::vector<uint8_t> out(src.size() * bits / 8 * (stereo ? 2 : 1), 0xcc);
    mixeng_clip[index_of(stereo, sign, swap, bits)](out.data(), src.data(), static_cast<int>(src.size()));
    return out;
}

// Low byte first, whatever the machine's own order: -0x4000 becomes 0x00 0xc0. Only the low 16
// bits count, so unsigned values such as 0x8000 work as well.
std::vector<uint8_t> s16(std::initializer_list<int> values)
{
    std::vector<uint8_t> b;
    for (int v : values) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    return b;
}

struct Case {
    const char *what;
    std::function<void()> check;
};

void expect_mix(const std::vector<MixSample> &got, const std::vector<MixSample> &want)
{
    // ASSERT leaves this helper before the loop could index past the shorter vector.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].l, want[i].l) << "frame " << i << " left";
        EXPECT_EQ(got[i].r, want[i].r) << "frame " << i << " right";
    }
}

// Mix samples are on a 32-bit scale held in 64 bits: a 16-bit sample is shifted up by 16 and an
// 8-bit one by 24, which leaves room for sums beyond the range until clipping.
const Case CASES[] = {
    {"S16 stereo (0x4000, -0x4000) at unity and back",
     [] {
         auto m = conv(1, 1, 0, 16, s16({0x4000, -0x4000}));
         expect_mix(m, {{0x40000000, -0x40000000}});
         EXPECT_EQ(clip(1, 1, 0, 16, m), s16({0x4000, -0x4000}));
     }},
    {"U8 0x80 widens to 1 << 24, 0 to -127 << 24; mix 0 clips to U8 127",
     [] {
         // The midpoint is 127, so 0x80 is 0x80 - 127 = 1 before the shift, and 0 is -127.
         expect_mix(conv(0, 0, 0, 8, {0x80, 0x00}), {{1 << 24, 1 << 24}, {-127LL << 24, -127LL << 24}});
         EXPECT_EQ(clip(0, 0, 0, 8, {{0, 0}}), std::vector<uint8_t>{127});
     }},
    {"0x7effffff + 1 saturates S8 and S16; 0x7effffff itself gives 0x7eff",
     [] {
         EXPECT_EQ(clip(1, 1, 0, 8, {{0x7f000000, 0x7f000000}}), (std::vector<uint8_t>{127, 127}));
         // 0x7f000000 is the first value past the threshold and jumps to 32767, while 0x7effffff
         // is still shifted down to 0x7eff.
         EXPECT_EQ(clip(1, 1, 0, 16, {{0x7f000000, 0x7effffff}}), s16({32767, 0x7eff}));
         // The lower limit is the exact minimum: one step beyond it and the minimum itself both
         // give -32768.
         EXPECT_EQ(clip(1, 1, 0, 16, {{-0x80000001LL, -0x80000000LL}}), s16({-32768, -32768}));
     }},
    {"mono clipping sums both channels and saturates",
     [] { EXPECT_EQ(clip(0, 1, 0, 16, {{0x40000000, 0x40000000}}), s16({32767})); }},
    {"half volume halves both channels of a mono source",
     [] {
         MixVolume half = {0, ONE / 2, ONE / 2};
         expect_mix(conv(0, 1, 0, 16, s16({0x4000}), half), {{0x20000000, 0x20000000}});
     }},
    {"stereo takes the left factor first and the right second; mute zeroes",
     [] {
         MixVolume vol = {0, ONE / 4, ONE / 2};
         // Equal input makes the factors visible: the first sample is halved by the third value of
         // vol, the second quartered by the second value.
         expect_mix(conv(1, 1, 0, 16, s16({0x4000, 0x4000}), vol), {{0x20000000, 0x10000000}});
         MixVolume mute = {1, ONE, ONE};
         // Both factors are at unity, so the zeroes can come only from the mute flag.
         expect_mix(conv(1, 1, 0, 16, s16({0x4000, 0x4000}), mute), {{0, 0}});
     }},
    {"swapped 16- and 32-bit formats reverse bytes both ways, saturated values too",
     [] {
         expect_mix(conv(0, 1, 1, 16, {0x12, 0x34}), {{0x12340000, 0x12340000}});
         // The swap comes after saturation: 0x7f000000 becomes 0x7fff and is stored as 0x7f, 0xff.
         EXPECT_EQ(clip(0, 1, 1, 16, {{0x12340000, 0}, {0x7f000000, 0}}),
                   (std::vector<uint8_t>{0x12, 0x34, 0x7f, 0xff}));
         // Read high byte first this is 0x80000000, one above the midpoint 2147483647.
         expect_mix(conv(0, 0, 1, 32, {0x80, 0, 0, 0}), {{1, 1}});
         EXPECT_EQ(clip(0, 0, 1, 32, {{0x7f000000, 0}}), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff}));
     }},
    {"the 8-bit swapped entries are the plain routines",
     [] {
         for (int stereo = 0; stereo < 2; stereo++)
             for (int sign = 0; sign < 2; sign++) {
                 EXPECT_EQ(mixeng_conv[mixeng_index(stereo, sign, 1, 0)], mixeng_conv[mixeng_index(stereo, sign, 0, 0)]);
                 EXPECT_EQ(mixeng_clip[mixeng_index(stereo, sign, 1, 0)], mixeng_clip[mixeng_index(stereo, sign, 0, 0)]);
                 // The 16-bit entries must differ, which shows that the index does honour swap and
                 // the equalities above are not trivial.
                 EXPECT_NE(mixeng_conv[mixeng_index(stereo, sign, 1, 1)], mixeng_conv[mixeng_index(stereo, sign, 0, 1)]);
             }
     }},
    {"unsigned 16 and 32 bits: midpoint 32767 and 2147483647",
     [] {
         // 0x8000 - 32767 = 1, shifted up by 16.
         expect_mix(conv(0, 0, 0, 16, s16({0x8000})), {{1 << 16, 1 << 16}});
         EXPECT_EQ(clip(0, 0, 0, 16, {{0, 0}, {-0x80000001LL, 0}}), s16({0x7fff, 0}));
         EXPECT_EQ(clip(0, 0, 0, 32, {{0x7f000000, 0}}), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff}));
     }},
    {"equal rates copy min(n_in, n_out) frames and keep the position",
     [] {
         RateConverter *rate = st_rate_start(44100, 44100);
         // out starts at 10 because this variant adds to what is there: 10 + 1 = 11. A plain copy
         // would give 1.
         std::vector<MixSample> in = {{1, 2}, {3, 4}, {5, 6}}, out(2, MixSample{10, 10});
         // Both counts go in as what is available and come back as what was used: of 3 input
         // frames and room for 2, 2 and 2.
         int isamp = 3, osamp = 2;
         st_rate_flow_mix(rate, in.data(), out.data(), &isamp, &osamp);
         EXPECT_EQ(isamp, 2);
         EXPECT_EQ(osamp, 2);
         expect_mix(out, {{11, 12}, {13, 14}});
         EXPECT_EQ(rate->opos, 0u);
         EXPECT_EQ(rate->ipos, 0u);
         st_rate_stop(rate);
     }},
    {"22050 to 44100 Hz: two frames out per frame in, weight 0xffffffff - t",
     [] {
         RateConverter *rate = st_rate_start(22050, 44100);
         // The step is the input rate over the output rate in units of 2^32: 22050 / 44100 is one
         // half, or 2^31.
         EXPECT_EQ(rate->opos_inc, 1ULL << 31);
         std::vector<MixSample> in = {{0x40000000, 0}, {0x20000000, 0}, {0, 0}}, out(4);
         int isamp = 3, osamp = 4;
         st_rate_flow(rate, in.data(), out.data(), &isamp, &osamp);
         EXPECT_EQ(osamp, 4);
         EXPECT_EQ(isamp, 2);   // the third frame is the current one, not yet consumed
         // At t = 0 the weight is 0xffffffff and not 2^32, so even an exact hit comes out one
         // lower than 0x40000000.
         EXPECT_EQ(out[0].l, 0x3fffffff);
         // (0x40000000 * (2^32 - 1 - 2^31) + 0x20000000 * 2^31) >> 32
         EXPECT_EQ(out[1].l, (0x40000000LL * 0x7fffffffLL + 0x20000000LL * 0x80000000LL) >> 32);
         EXPECT_EQ(out[2].l, (0x20000000LL * 0xffffffffLL) >> 32);
         st_rate_stop(rate);
     }},
    {"one input frame is kept in ilast and produces nothing until more comes",
     [] {
         RateConverter *rate = st_rate_start(22050, 44100);
         std::vector<MixSample> in = {{0x40000000, 0x40000000}}, out(4);
         int isamp = 1, osamp = 4;
         st_rate_flow(rate, in.data(), out.data(), &isamp, &osamp);
         EXPECT_EQ(isamp, 1);
         EXPECT_EQ(osamp, 0);
         // The held frame is the left end of the next interpolation, so it has to survive between
         // calls.
         EXPECT_EQ(rate->ilast.l, 0x40000000);
         std::vector<MixSample> more = {{0, 0}};
         // The previous call overwrote both counts, so they are set again before the next one.
         isamp = 1;
         osamp = 4;
         st_rate_flow(rate, more.data(), out.data(), &isamp, &osamp);
         EXPECT_EQ(osamp, 2);
         EXPECT_EQ(out[0].l, 0x3fffffff);
         st_rate_stop(rate);
     }},
    {"silence: 3 frames of U16 stereo are six 0x7fff, swapped 0xff7f; U8 0x80; signed zeros",
     [] {
         AudioPcmInfo info;
         AudioSettings as = {44100, 2, AUD_FMT_U16, 0};
         audio_pcm_init_info(&info, &as);
         // 3 frames of 2 channels and 2 bytes.
         std::vector<uint8_t> buf(12, 0);
         audio_pcm_info_clear_buf(&info, buf.data(), 3);
         EXPECT_EQ(buf, s16({0x7fff, 0x7fff, 0x7fff, 0x7fff, 0x7fff, 0x7fff}));
         as.endianness = 1;
         // The info is derived from the settings, so a change to as has no effect until it is
         // built again.
         audio_pcm_init_info(&info, &as);
         audio_pcm_info_clear_buf(&info, buf.data(), 3);
         // -129 is stored as 0x7f 0xff, which is 0x7fff high byte first.
         EXPECT_EQ(buf, s16({-129, -129, -129, -129, -129, -129}));
         buf.assign(12, 0xff);
         as = {44100, 1, AUD_FMT_U8, 0};
         audio_pcm_init_info(&info, &as);
         audio_pcm_info_clear_buf(&info, buf.data(), 2);
         EXPECT_EQ(buf[0], 0x80);
         EXPECT_EQ(buf[1], 0x80);
         // Two mono bytes were asked for, so the third keeps its filling.
         EXPECT_EQ(buf[2], 0xff);
         as = {44100, 1, AUD_FMT_S16, 0};
         audio_pcm_init_info(&info, &as);
         audio_pcm_info_clear_buf(&info, buf.data(), 1);
         EXPECT_EQ(buf[0], 0);
         EXPECT_EQ(buf[1], 0);
         // A length of zero must not touch the buffer.
         audio_pcm_info_clear_buf(&info, buf.data() + 2, 0);
         EXPECT_EQ(buf[2], 0xff);
     }},
};

TEST(AudioMixeng, Cases)
{
    // A failed ASSERT ends only its own check, so the cases after it still run.
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.what);
        c.check();
    }
}

}  // namespace
