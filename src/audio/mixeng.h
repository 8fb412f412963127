// Mixing engine: pcm samples of every format to the 64-bit mix format (with volume) and back
// (with saturation), and the linear-interpolating rate converter. Integer arithmetic only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// A full-scale sample fills the low 32 bits; sums of several voices may exceed them and are
// saturated only when converted out.
struct MixSample {
    int64_t l;
    int64_t r;
};

// 32.32 fixed-point factors: 1 << 32 is unity gain.
struct MixVolume {
    int mute;
    int64_t r;
    int64_t l;
};

struct RateConverter {
    uint64_t opos;       // 32.32 output position, in input samples
    uint64_t opos_inc;   // 32.32 input samples per output sample
    uint32_t ipos;       // index of the next input sample since the start
    MixSample ilast;     // the last input sample read
};

using MixConvFn = void (*)(MixSample *dst, const void *src, int samples, const MixVolume *vol);
using MixClipFn = void (*)(void *dst, const MixSample *src, int samples);

constexpr int MIXENG_ROUTINES = 24;
constexpr int64_t MIXENG_UNITY = int64_t(1) << 32;

// The index of a format's routine: stereo * 12 + sign * 6 + swap * 3 + size (0, 1, 2 for 8, 16,
// 32 bits).
constexpr int mixeng_index(int stereo, int sign, int swap, int size)
{
    return stereo * 12 + sign * 6 + swap * 3 + size;
}

// ---- mixeng.cpp ----
extern const std::array<MixConvFn, MIXENG_ROUTINES> mixeng_conv;
extern const std::array<MixClipFn, MIXENG_ROUTINES> mixeng_clip;
void mixeng_clear(MixSample *buf, int samples);

RateConverter *st_rate_start(int in_freq, int out_freq);
void st_rate_stop(RateConverter *rate);
// Resamples and adds into the output (playback).
void st_rate_flow_mix(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp, int *osamp);
// Resamples and overwrites the output (capture).
void st_rate_flow(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp, int *osamp);
