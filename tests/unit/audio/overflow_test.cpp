// Soft voices at card rates far above and far below the host's 44100 Hz, with full buffers:
// built with the audio sources under AddressSanitizer, so a conversion past a work buffer (as
// playback at 48000 Hz and capture at 1 Hz once did) ends the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "audio/audio-int.h"
#include "audio_bench.h"

using namespace audio_test;

// The core keeps its voices and the cards' names until the process ends: not leaks to report.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}

namespace {

struct Reader {
    SoundCard card = {};
    SoftVoiceIn *voice = nullptr;
    int64_t bytes = 0;
    static void callback(void *opaque, int avail)
    {
        auto *r = static_cast<Reader *>(opaque);
        // Ask for far more than is there: the voice hands over only what one read yields.
        std::vector<uint8_t> buf(static_cast<size_t>(avail) + 65536);
        // "none" hands out silence itself: read through the converting path every other driver uses.
        r->bytes += audio_pcm_sw_read(r->voice, buf.data(), static_cast<int>(buf.size()));
    }
};

struct OverflowBench : FreshAudioTest {
    void start() override
    {
        setenv("ORVA_AUDIO_DRV", "none", 1);
        setenv("ORVA_AUDIO_ADC_VOICES", "2", 1);
        bench_clocks_init();
    }
};

TEST_F(OverflowBench, PlaybackAbove44100WithFullBuffers)
{
    in_fresh_process([] {
        ToneCard fast;
        ASSERT_TRUE(fast.open("fast", {48000, 2, AUD_FMT_S16, 0}, 1000, 0.5));
        AUD_activate_out(fast.voice, 1);
        // The free space told to the card is more frames than the mix buffer holds: a write is capped
        // at the work buffer and the rest goes next time.
        std::vector<uint8_t> big(static_cast<size_t>(AUD_out_buffer_bytes(fast.voice)) * 4, 0x11);
        int taken = AUD_write_out(fast.voice, big.data(), static_cast<int>(big.size()));
        EXPECT_GT(taken, 0);
        EXPECT_LE(taken, AUD_out_buffer_bytes(fast.voice));
        vm_start();
        run_virtual(1000000000);
        // About a virtual second of frames (each pass drops its fraction of a host frame).
        EXPECT_NEAR(static_cast<double>(fast.frames), 48000, 48000 * 3 / 100);
    });
}

// At 1 Hz a card may write only once 44100 host frames are free, which a 1024-frame voice never
// has: nothing is taken, and nothing breaks.
TEST_F(OverflowBench, PlaybackAt1HzWithFullBuffers)
{
    in_fresh_process([] {
        ToneCard slow;
        ASSERT_TRUE(slow.open("slow", {1, 1, AUD_FMT_U8, 0}, 0.25, 0.5));
        AUD_activate_out(slow.voice, 1);
        std::vector<uint8_t> big(65536, 0x11);
        EXPECT_EQ(AUD_write_out(slow.voice, big.data(), static_cast<int>(big.size())), 0);
        vm_start();
        run_virtual(2000000000);
        EXPECT_EQ(slow.frames, 0);
    });
}

TEST_F(OverflowBench, CaptureAt1HzAndAbove44100WithFullBuffers)
{
    in_fresh_process([] {
        Reader slow, fast;
        AudioSettings as_slow = {1, 2, AUD_FMT_S16, 0}, as_fast = {48000, 2, AUD_FMT_S16, 0};
        AUD_register_soundcard("slow", &slow.card);
        AUD_register_soundcard("fast", &fast.card);
        slow.voice = AUD_open_in(&slow.card, nullptr, "slow", &slow, Reader::callback, &as_slow);
        fast.voice = AUD_open_in(&fast.card, nullptr, "fast", &fast, Reader::callback, &as_fast);
        ASSERT_NE(slow.voice, nullptr);
        ASSERT_NE(fast.voice, nullptr);
        AUD_activate_in(slow.voice, 1);
        AUD_activate_in(fast.voice, 1);
        vm_start();
        run_virtual(2000000000);
        EXPECT_NEAR(static_cast<double>(fast.bytes), 2 * 48000 * 4, 2 * 48000 * 4 / 100);
        // A read yields live * 1 / 44100 frames: under a frame while at most 1024 host frames wait,
        // so the 1 Hz voice (its work buffer one frame) gets nothing, and nothing breaks.
        EXPECT_EQ(slow.bytes, 0);
        std::vector<uint8_t> buf(1 << 20);
        EXPECT_EQ(audio_pcm_sw_read(slow.voice, buf.data(), static_cast<int>(buf.size())), 0);
    });
}

}  // namespace
