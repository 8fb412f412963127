// Mixing engine: one conversion and one clipping template over sample width, sign and byte order
// fill the two routine tables; the rate converter interpolates linearly in 32.32 fixed point.
#include "audio/mixeng.h"

#include <array>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "audio/audio-int.h"

namespace {

// Pcm values travel one way through load, widen and volume into MixSample, and the other way
// through clip and store. The index layout of mixeng_index is decoded again at compile time, so a
// caller picks one pointer from mixeng_conv and one from mixeng_clip with the same index and no
// format test runs per sample. Rate conversion works purely on MixSample and keeps its position
// and last frame in the RateConverter, so one stream can be fed in pieces of varying length. A
// converter therefore belongs to one stream, whose frames must arrive in order.
template <typename T>
constexpr int SAMPLE_BITS = int(sizeof(T)) * 8;

// The unsigned formats' midpoint is their maximum halved (127, not 128): the historic mapping,
// so an unsigned 128 widens to 1 << 24 rather than 0.
template <typename T>
constexpr int64_t SAMPLE_HALF = std::is_signed_v<T> ? 0 : int64_t(std::numeric_limits<T>::max() >> 1);

// The one-byte case returns its argument, so the template also compiles for 8-bit types.
template <typename U>
U byte_swap(U v)
{
    if constexpr (sizeof(U) == 2)
        return __builtin_bswap16(v);
    else if constexpr (sizeof(U) == 4)
        return __builtin_bswap32(v);
    else
        return v;
}

// The bytes are copied because p need not be aligned for T, and held unsigned so that swapping
// does not disturb a sign bit.
template <typename T, bool Swap>
T sample_load(const uint8_t *p)
{
    std::make_unsigned_t<T> u;
    memcpy(&u, p, sizeof u);
    if constexpr (Swap)
        u = byte_swap(u);
    return static_cast<T>(u);
}

template <typename T, bool Swap>
void sample_store(uint8_t *p, T v)
{
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    if constexpr (Swap)
        u = byte_swap(u);
    memcpy(p, &u, sizeof u);
}

// Moves the format's top bit to bit 31, so every width shares one scale: a signed 16-bit 0x4000
// becomes 0x40000000. The midpoint is subtracted in 64 bits, so the unsigned 32-bit format cannot
// overflow here.
template <typename T>
int64_t sample_widen(T v)
{
    return (int64_t(v) - SAMPLE_HALF<T>) << (32 - SAMPLE_BITS<T>);
}

// Only bits 32..63 of the 64-bit product are kept; the product wraps (full-scale unsigned 32-bit
// at unity gain) as the fixed-point arithmetic always did, without undefined behaviour.
int64_t volume_apply(int64_t v, int64_t factor)
{
    return static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(factor)) >> 32;
}

// The upper threshold is 0x7effffff, not 0x7fffffff: values just below full scale saturate.
template <typename T>
T sample_clip(int64_t v)
{
    // For signed 8-bit, 0x7effffff shifts down to 126 and the next value up already returns 127,
    // so 127 is reached only through this branch.
    if (v > 0x7effffff)
        return std::numeric_limits<T>::max();
    if (v < -2147483648LL)
        return std::numeric_limits<T>::min();
    return static_cast<T>((v >> (32 - SAMPLE_BITS<T>)) + SAMPLE_HALF<T>);
}

// samples counts frames: a stereo source supplies two values for each, a mono source one.
template <typename T, bool Stereo, bool Swap>
void conv_to_mix(MixSample *dst, const void *src, int samples, const MixVolume *vol)
{
    // Muting still writes the frames, as zeros; returning at once would leave old data in dst for
    // the caller to use.
    if (vol->mute) {
        mixeng_clear(dst, samples);
        return;
    }
    auto *p = static_cast<const uint8_t *>(src);
    for (int i = 0; i < samples; i++) {
        dst[i].l = volume_apply(sample_widen(sample_load<T, Swap>(p)), vol->l);
        p += sizeof(T);
        if constexpr (Stereo) {
            dst[i].r = volume_apply(sample_widen(sample_load<T, Swap>(p)), vol->r);
            p += sizeof(T);
        } else {
            // Mono takes the left factor for both channels; vol->r has no effect.
            dst[i].r = dst[i].l;
        }
    }
}

// The source is left unchanged, and dst needs room for samples whole frames. In mono, two channels
// of 0x30000000 add up to 0x60000000 and pass, while two of 0x50000000 exceed the threshold and
// saturate.
template <typename T, bool Stereo, bool Swap>
void clip_from_mix(void *dst, const MixSample *src, int samples)
{
    auto *p = static_cast<uint8_t *>(dst);
    for (int i = 0; i < samples; i++) {
        if constexpr (Stereo) {
            sample_store<T, Swap>(p, sample_clip<T>(src[i].l));
            sample_store<T, Swap>(p + sizeof(T), sample_clip<T>(src[i].r));
            p += 2 * sizeof(T);
        } else {
            // Mono takes the sum of both channels, not their average.
            int64_t sum = static_cast<int64_t>(static_cast<uint64_t>(src[i].l) + static_cast<uint64_t>(src[i].r));
            sample_store<T, Swap>(p, sample_clip<T>(sum));
            p += sizeof(T);
        }
    }
}

template <int Sign, int Size>
using SampleType = std::conditional_t<
    Size == 0, std::conditional_t<Sign, int8_t, uint8_t>,
    std::conditional_t<Size == 1, std::conditional_t<Sign, int16_t, uint16_t>, std::conditional_t<Sign, int32_t, uint32_t>>>;

// A byte needs no swapping: the 8-bit swapped entries are the plain routines.
template <size_t I>
constexpr MixConvFn conv_entry()
{
    // Undoes mixeng_index. I = 19 gives 19 % 3 = 1 (16 bits), (19 / 3) % 2 = 0 (no swap), (19 / 6)
    // % 2 = 1 (signed) and 19 / 12 = 1 (stereo). A change to that formula must be repeated here
    // and in clip_entry.
    return &conv_to_mix<SampleType<(I / 6) % 2, I % 3>, I / 12 != 0, (I / 3) % 2 != 0 && I % 3 != 0>;
}

template <size_t I>
constexpr MixClipFn clip_entry()
{
    return &clip_from_mix<SampleType<(I / 6) % 2, I % 3>, I / 12 != 0, (I / 3) % 2 != 0 && I % 3 != 0>;
}

template <size_t... I>
constexpr std::array<MixConvFn, sizeof...(I)> conv_table(std::index_sequence<I...>)
{
    return {conv_entry<I>()...};
}

template <size_t... I>
constexpr std::array<MixClipFn, sizeof...(I)> clip_table(std::index_sequence<I...>)
{
    return {clip_entry<I>()...};
}

// Built at compile time, so the exported copies need no run-time initialisation either.
constexpr auto CONV_TABLE = conv_table(std::make_index_sequence<MIXENG_ROUTINES>());
constexpr auto CLIP_TABLE = clip_table(std::make_index_sequence<MIXENG_ROUTINES>());
static_assert(CONV_TABLE.size() == MIXENG_ROUTINES && CLIP_TABLE.size() == MIXENG_ROUTINES);

// ilast weighs 2^32 - 1 - t, not 2^32 - t: the interpolation has always been a hair short of unity.
int64_t interpolate(int64_t last, int64_t cur, uint32_t t)
{
    // Unsigned arithmetic lets products wrap without undefined behaviour. With t = 0 a last of
    // 4096 gives 4095, the small loss described above.
    uint64_t a = static_cast<uint64_t>(last) * (0xffffffffULL - t);
    uint64_t b = static_cast<uint64_t>(cur) * t;
    return static_cast<int64_t>(a + b) >> 32;
}

// On entry *isamp and *osamp are the frames available and the room; on return they are the frames
// consumed and produced. The caller must advance by the returned counts, since either side can run
// out first.
template <bool Mix>
void rate_flow(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp, int *osamp)
{
    // Equal rates give exactly 1 << 32; frames then pass unchanged, without the interpolation
    // loss, and the converter's state is not touched.
    if (rate->opos_inc == (1ULL << 32)) {
        int n = *isamp < *osamp ? *isamp : *osamp;
        for (int i = 0; i < n; i++) {
            if constexpr (Mix) {
                obuf[i].l += ibuf[i].l;
                obuf[i].r += ibuf[i].r;
            } else {
                obuf[i] = ibuf[i];
            }
        }
        *isamp = n;
        *osamp = n;
        return;
    }
    const MixSample *ip = ibuf, *iend = ibuf + *isamp;
    MixSample *op = obuf, *oend = obuf + *osamp;
    MixSample ilast = rate->ilast;
    while (op < oend && ip < iend) {
        bool used_up = false;
        // Reads input until ilast is the frame at the whole part of opos and *ip the one after it.
        // At 22050 to 44100 Hz the step is 0.5: the first output reads frame 0 and blends it with
        // frame 1, the second reads nothing, and the third, at 1.0, moves on to frame 1.
        while (rate->ipos <= (rate->opos >> 32)) {
            ilast = *ip++;
            rate->ipos++;
            // The last frame has been read but has no successor to blend with. It counts as
            // consumed and survives in rate->ilast, so the next call resumes between it and its
            // first new frame.
            if (ip >= iend) {
                used_up = true;
                break;
            }
        }
        if (used_up)
            break;
        const MixSample &icur = *ip;
        // Truncation keeps the low 32 bits, the fraction between the two frames.
        uint32_t t = static_cast<uint32_t>(rate->opos);
        MixSample out = {interpolate(ilast.l, icur.l, t), interpolate(ilast.r, icur.r, t)};
        if constexpr (Mix) {
            op->l += out.l;
            op->r += out.r;
        } else {
            *op = out;
        }
        op++;
        rate->opos += rate->opos_inc;
    }
    *isamp = static_cast<int>(ip - ibuf);
    *osamp = static_cast<int>(op - obuf);
    rate->ilast = ilast;
}

}  // namespace

const std::array<MixConvFn, MIXENG_ROUTINES> mixeng_conv = CONV_TABLE;
const std::array<MixClipFn, MIXENG_ROUTINES> mixeng_clip = CLIP_TABLE;

void mixeng_clear(MixSample *buf, int samples)
{
    // A negative count would turn into a huge size_t in memset.
    if (samples > 0)
        memset(buf, 0, sizeof(MixSample) * samples);
}

RateConverter *st_rate_start(int in_freq, int out_freq)
{
    auto *rate = static_cast<RateConverter *>(audio_calloc("st_rate_start", 1, sizeof(RateConverter)));
    if (!rate) {
        AUD_log("mixeng", "Could not allocate resampler (%zu bytes)\n", sizeof(RateConverter));
        return nullptr;
    }
    // Both rates must be above 0, as out_freq is the divisor. 22050 to 44100 gives 0x80000000,
    // half an input frame per output frame.
    rate->opos_inc = (static_cast<uint64_t>(in_freq) << 32) / static_cast<uint64_t>(out_freq);
    return rate;
}

void st_rate_stop(RateConverter *rate)
{
    mem_free(rate);
}

void st_rate_flow_mix(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp, int *osamp)
{
    rate_flow<true>(rate, ibuf, obuf, isamp, osamp);
}

void st_rate_flow(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp, int *osamp)
{
    rate_flow<false>(rate, ibuf, obuf, isamp, osamp);
}

void audio_pcm_info_clear_buf(const AudioPcmInfo *info, void *buf, int samples)
{
    if (samples <= 0)
        return;
    // samples counts frames, and the wider unsigned fills below go value by value, so channels are
    // multiplied in.
    int values = samples * info->nchannels;
    if (info->sign) {
        memset(buf, 0, static_cast<size_t>(samples) << info->shift);
        return;
    }
    auto *p = static_cast<uint8_t *>(buf);
    switch (info->bits) {
    case 8: memset(buf, 0x80, static_cast<size_t>(samples) << info->shift); break;
    case 16: {
        // 0x7fff is the midpoint that sample_widen subtracts, so this silence mixes as exactly 0;
        // the other constant is the same value with its bytes exchanged.
        uint16_t v = info->swap_endianness ? 0xff7f : 0x7fff;
        for (int i = 0; i < values; i++)
            memcpy(p + 2 * i, &v, 2);
        break;
    }
    case 32: {
        uint32_t v = info->swap_endianness ? 0xffffff7fu : 0x7fffffffu;
        for (int i = 0; i < values; i++)
            memcpy(p + 4 * i, &v, 4);
        break;
    }
    // Any other width is logged and the buffer stays as it was.
    default: AUD_log(nullptr, "audio_pcm_info_clear_buf: invalid bits %d\n", info->bits); break;
    }
}
