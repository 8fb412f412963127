// Two test cards, 1000 Hz at 22050 Hz mono S16 and 440 Hz at 11025 Hz stereo U8 at half volume,
// mixed into the host voice over 2 s of virtual time: sox measures each tone's frequency and
// level in the "wav" driver's file, in a WAV capture at 22050 Hz 8-bit mono, and in the "sdl"
// driver's disk output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/audio-int.h"
#include "audio_bench.h"

using namespace audio_test;

namespace {

using AudioTones = FreshAudioTest;
using AudioSdl = FreshAudioTest;

constexpr double TONE1_HZ = 1000, TONE1_AMP = 0.25;
constexpr double TONE2_HZ = 440, TONE2_AMP = 0.4, TONE2_VOLUME = 128.0 / 255.0;

struct TwoCards {
    ToneCard c1, c2;

    void open()
    {
        ASSERT_TRUE(c1.open("tone1000", {22050, 1, AUD_FMT_S16, 0}, TONE1_HZ, TONE1_AMP));
        ASSERT_TRUE(c2.open("tone440", {11025, 2, AUD_FMT_U8, 0}, TONE2_HZ, TONE2_AMP));
        AUD_volume_out(c2.voice, 0, 128, 128);
        AUD_activate_out(c1.voice, 1);
        AUD_activate_out(c2.voice, 1);
    }
    void close()
    {
        AUD_close_out(&c1.card, c1.voice);
        AUD_close_out(&c2.card, c2.voice);
    }
};

// Each tone, band-passed, at its frequency within 0.5 % and its level within 0.5 dB; `gain` is
// what the path does to both (2 for a mono sum of two equal channels).
void expect_tones(const std::string &input, const std::string &effects, double gain)
{
    SCOPED_TRACE(input);
    SoxStat t1 = sox_band(input, 800, 1200, effects);
    SoxStat t2 = sox_band(input, 340, 540, effects);
    EXPECT_NEAR(t1.freq, TONE1_HZ, TONE1_HZ * 0.005);
    EXPECT_NEAR(t2.freq, TONE2_HZ, TONE2_HZ * 0.005);
    EXPECT_NEAR(db(t1.rms / (gain * TONE1_AMP / M_SQRT2)), 0, 0.5) << "RMS " << t1.rms;
    EXPECT_NEAR(db(t2.rms / (gain * TONE2_AMP * TONE2_VOLUME / M_SQRT2)), 0, 0.5) << "RMS " << t2.rms;
}

AUDIO_FRESH_TEST(AudioTones, MixedIntoWavDriverAndCapture)
{
    std::string wav = temp_path("mix.wav"), cap = temp_path("capture.wav");
    setenv("ORVA_AUDIO_DRV", "wav", 1);
    setenv("ORVA_WAV_PATH", wav.c_str(), 1);
    bench_clocks_init();
    TwoCards cards;
    cards.open();
    CaptureState cs = {};
    ASSERT_EQ(wav_capture_start(&cs, cap.c_str(), 22050, 8, 1), 0);
    vm_start();
    run_virtual(2000000000);
    cards.close();
    cs.destroy(cs.opaque);

    // The host voice is the fixed 44100 Hz stereo S16; 2 s of it, within a timer period.
    std::vector<uint8_t> data = read_file(wav);
    ASSERT_GE(data.size(), 44u);
    EXPECT_EQ(le16(data, 22), 2);
    EXPECT_EQ(le32(data, 24), 44100u);
    EXPECT_NEAR(le32(data, 40), 2 * 176400, 176400 / 100);
    EXPECT_EQ(le32(data, 4), le32(data, 40) + 36);
    EXPECT_EQ(data.size(), le32(data, 40) + 44u);
    expect_tones("-t wav " + wav, "remix 1", 1);

    std::vector<uint8_t> capdata = read_file(cap);
    ASSERT_GE(capdata.size(), 44u);
    EXPECT_EQ(le16(capdata, 22), 1);
    EXPECT_EQ(le32(capdata, 24), 22050u);
    EXPECT_EQ(le16(capdata, 34), 8);
    EXPECT_NEAR(le32(capdata, 40), 2 * 22050, 22050 / 100);
    expect_tones("-t wav " + cap, "", 2);
    if (!::testing::Test::HasFailure()) {
        unlink(wav.c_str());
        unlink(cap.c_str());
    }
}

// The SDL driver is not in the table: the core starts on "none" and the test puts the SDL record
// in its place before the first voice, as a listed driver would be. Null when SDL fails.
void *use_sdl_driver()
{
    setenv("ORVA_AUDIO_DRV", "none", 1);
    bench_clocks_init();
    static SoundCard boot = {};
    AUD_register_soundcard("bench", &boot);
    void *opaque = sdl_audio_driver.init();
    if (opaque) {
        audio_core.drv = &sdl_audio_driver;
        audio_core.drv_opaque = opaque;
        audio_core.nb_hw_voices_out = 1;
    }
    return opaque;
}

AUDIO_FRESH_TEST(AudioTones, MixedIntoSdlDiskOutput)
{
    std::string raw = temp_path("sdl.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    void *opaque = use_sdl_driver();
    ASSERT_NE(opaque, nullptr);

    TwoCards cards;
    cards.open();
    vm_start();
    // SDL's thread takes what each pass hands over; the cards only advance by what the core
    // takes, so the tones stay whole however the two threads interleave.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cards.c1.frames < int64_t(2.3 * 22050) && std::chrono::steady_clock::now() < deadline) {
        run_virtual(4000000);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_GE(cards.c1.frames, int64_t(2.3 * 22050));
    cards.close();
    sdl_audio_driver.fini(opaque);
    audio_core.drv = nullptr;

    // SDL writes silence while the device is paused (before the voice starts): the tones begin at
    // the first sound.
    std::vector<uint8_t> data = read_file(raw);
    size_t first = 0;
    while (first < data.size() && !data[first])
        first++;
    ASSERT_GE(data.size() - first, 2u * 176400);
    double start = static_cast<double>(first / 4) / 44100 + 0.05;
    expect_tones("-t raw -r 44100 -e signed -b 16 -c 2 " + raw, "trim " + std::to_string(start) + " 2 remix 1", 1);
    if (!::testing::Test::HasFailure())
        unlink(raw.c_str());
}

// With nothing handed over the callback waits on the semaphore; closing wakes it, and it returns
// without touching the buffer.
AUDIO_FRESH_TEST(AudioSdl, CloseWakesWaitingCallback)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    void *opaque = use_sdl_driver();
    ASSERT_NE(opaque, nullptr);
    ToneCard card;
    ASSERT_TRUE(card.open("quiet", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.1));
    EXPECT_EQ(card.voice->hw->info.freq, 44100);
    EXPECT_GT(card.voice->hw->samples, 0);
    // Give SDL's thread time to enter the callback and block.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        AUD_close_out(&card.card, card.voice);
        closed = true;
    });
    for (int i = 0; i < 500 && !closed; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(closed) << "closing the voice did not wake the callback";
    if (closed)
        closer.join();
    else
        closer.detach();
    sdl_audio_driver.fini(opaque);
    audio_core.drv = nullptr;
}

}  // namespace
