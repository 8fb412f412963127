// A test bench for the audio core: virtual time moved by hand, a test card that plays a sine
// tone on one voice in any format (advancing only by the bytes the core takes, so the tone stays
// continuous however the core paces it), and sox to measure what came out.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "../core/fake_host_time.h"
#include "../core/fresh_process.h"
#include "audio/audio-int.h"
#include "audio/audio.h"
#include "core/run-state.h"
#include "core/timer.h"

namespace audio_test {

// Virtual time starts at 0 and stands still until the machine runs.
inline void bench_clocks_init()
{
    host_time_source_set(&FakeHostTime::source);
    clocks_init();
    timers_state = {};
}

// Moves virtual time in steps of step_ns, running due timers (the audio timer) after each step.
inline void run_virtual(int64_t total_ns, int64_t step_ns = 1000000)
{
    for (int64_t t = 0; t < total_ns; t += step_ns) {
        FakeHostTime::advance_ns(step_ns);
        timers_run_expired(vm_clock);
    }
}

// The core starts once per process and stays (its exit hook finishes the host voices' files), so
// a test that starts it runs in a fresh image of the test program: start() and the body run in
// the child, and the parent keeps neither the core nor the environment a test set.
struct FreshAudioTest : ::testing::Test {
    // What every test of a fixture does first, in the child.
    virtual void start() {}
    template <typename Body> void in_fresh_process(Body body)
    {
        freshproc::run_in_fresh_process([&] {
            ASSERT_FALSE(audio_core.initialised) << "the audio core was started before the test";
            start();
            body();
        });
    }
};

// A test of fixture `suite` whose body runs in a fresh process (see FreshAudioTest).
#define AUDIO_FRESH_TEST(suite, name)                                          \
    void suite##_##name##_body();                                              \
    TEST_F(suite, name) { in_fresh_process(suite##_##name##_body); }           \
    void suite##_##name##_body()

struct ToneCard {
    SoundCard card = {};
    SoftVoiceOut *voice = nullptr;
    AudioSettings as = {};
    double tone_hz = 0;
    double amplitude = 0;    // of full scale
    int64_t frames = 0;      // frames the core has taken
    int64_t bytes_offered = 0;
    std::vector<uint8_t> buf;

    int frame_bytes() const
    {
        int bytes = as.fmt >= AUD_FMT_U32 ? 4 : as.fmt >= AUD_FMT_U16 ? 2 : 1;
        return bytes * as.nchannels;
    }

    // One sample of the tone at frame f in the card's format, stored little- or big-endian.
    void put_sample(uint8_t *p, int64_t f) const
    {
        double v = amplitude * std::sin(2 * M_PI * tone_hz * static_cast<double>(f) / as.freq);
        int width = as.fmt >= AUD_FMT_U32 ? 4 : as.fmt >= AUD_FMT_U16 ? 2 : 1;
        bool is_signed = as.fmt & 1;
        double full = std::ldexp(1.0, 8 * width - 1);
        int64_t value = std::llround(v * (full - 1)) + (is_signed ? 0 : static_cast<int64_t>(full));
        for (int i = 0; i < width; i++) {
            int shift = as.endianness ? 8 * (width - 1 - i) : 8 * i;
            p[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> shift);
        }
    }

    static void callback(void *opaque, int free)
    {
        auto *c = static_cast<ToneCard *>(opaque);
        c->bytes_offered += free;
        int fb = c->frame_bytes();
        int n = free / fb;
        c->buf.resize(static_cast<size_t>(n) * fb);
        for (int i = 0; i < n; i++)
            for (int ch = 0; ch < c->as.nchannels; ch++)
                c->put_sample(c->buf.data() + static_cast<size_t>(i) * fb + ch * (fb / c->as.nchannels), c->frames + i);
        int taken = AUD_write_out(c->voice, c->buf.data(), n * fb);
        c->frames += taken / fb;
    }

    // Registers the card and opens its voice "name"; false when the core gave no voice.
    bool open(const char *name, AudioSettings settings, double hz, double amp)
    {
        as = settings;
        tone_hz = hz;
        amplitude = amp;
        AUD_register_soundcard(name, &card);
        voice = AUD_open_out(&card, nullptr, name, this, callback, &as);
        return voice != nullptr;
    }
};

// A capture card that keeps everything it reads.
struct RecordCard {
    SoundCard card = {};
    SoftVoiceIn *voice = nullptr;
    std::vector<uint8_t> data;
    int reads = 0;

    static void callback(void *opaque, int avail)
    {
        auto *r = static_cast<RecordCard *>(opaque);
        std::vector<uint8_t> buf(avail, 0x55);
        int got = AUD_read_in(r->voice, buf.data(), avail);
        r->data.insert(r->data.end(), buf.begin(), buf.begin() + got);
        r->reads++;
    }

    // Registers the card and opens its capture voice "name"; false when the core gave no voice.
    bool open(const char *name, AudioSettings as)
    {
        AUD_register_soundcard(name, &card);
        voice = AUD_open_in(&card, nullptr, name, this, callback, &as);
        return voice != nullptr;
    }
};

// What sox's stat effect says about one band of a file: RMS amplitude (of full scale) and the
// rough frequency counted from zero crossings.
struct SoxStat {
    double rms = -1;
    double freq = -1;
};

// input: sox's description of the input ("-t wav file" or "-t raw -r ... file"); effects run
// before the band-pass (remix, trim).
inline SoxStat sox_band(const std::string &input, double lo, double hi, const std::string &effects = "")
{
    std::string cmd = "sox " + input + " -n " + effects + " sinc -t 50 " + std::to_string(lo) + "-" + std::to_string(hi) +
                      " stat 2>&1";
    SoxStat st;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return st;
    char line[256];
    while (fgets(line, sizeof line, p)) {
        double v;
        if (sscanf(line, "RMS     amplitude: %lf", &v) == 1)
            st.rms = v;
        if (sscanf(line, "Rough   frequency: %lf", &v) == 1)
            st.freq = v;
    }
    pclose(p);
    return st;
}

inline double db(double ratio)
{
    return 20 * std::log10(ratio);
}

// The file's bytes, empty when it cannot be read.
inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> data;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        uint8_t chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
            data.insert(data.end(), chunk, chunk + n);
        fclose(f);
    }
    return data;
}

inline uint32_t le32(const std::vector<uint8_t> &d, size_t off)
{
    return d[off] | d[off + 1] << 8 | d[off + 2] << 16 | static_cast<uint32_t>(d[off + 3]) << 24;
}

inline uint16_t le16(const std::vector<uint8_t> &d, size_t off)
{
    return static_cast<uint16_t>(d[off] | d[off + 1] << 8);
}

// A fresh path in the test's temporary directory.
inline std::string temp_path(const std::string &name)
{
    const char *dir = getenv("TMPDIR");
    std::string base = std::string(dir ? dir : "/tmp") + "/orva-audio-" + std::to_string(getpid()) + "-" + name;
    unlink(base.c_str());
    return base;
}

}  // namespace audio_test
