// WAV files from the "wav" driver and the WAV capture writer: headers, lengths finished at exit
// for a voice stopped long before, the 8-bit and 32-bit formats, refused capture settings and a
// failed write reported once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio-int.h"
#include "audio_bench.h"

using namespace audio_test;

namespace {

using WavBench = FreshAudioTest;

std::string sox_info(const std::string &path, const char *what)
{
    std::string cmd = "sox --i " + std::string(what) + " " + path + " 2>&1";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, p))
            out += line;
        pclose(p);
    }
    return out;
}

// The voice plays 0.5 s, is stopped, and the machine runs on for 1.5 s before the process ends:
// the exit hook still finishes the file (and the capture's), which sox then reads whole.
TEST_F(WavBench, VoiceStoppedLongBeforeExitLeavesAWholeFile)
{
    // A fork of this process, which has not started the core: the child writes the files the
    // parent then reads, at the paths named here.
    GTEST_FLAG_SET(death_test_style, "fast");
    std::string wav = temp_path("stopped.wav"), cap = temp_path("stopped-capture.wav");
    EXPECT_EXIT(
        {
            setenv("ORVA_AUDIO_DRV", "wav", 1);
            setenv("ORVA_WAV_PATH", wav.c_str(), 1);
            bench_clocks_init();
            ToneCard card;
            if (!card.open("card", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.5))
                _exit(2);
            CaptureState cs = {};
            if (wav_capture_start(&cs, cap.c_str(), 44100, 16, 2))
                _exit(3);
            AUD_activate_out(card.voice, 1);
            vm_start();
            run_virtual(500000000);
            AUD_activate_out(card.voice, 0);
            run_virtual(1500000000);
            exit(card.voice->hw->enabled ? 4 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    for (const std::string &path : {wav, cap}) {
        SCOPED_TRACE(path);
        std::vector<uint8_t> data = read_file(path);
        ASSERT_GE(data.size(), 44u);
        EXPECT_EQ(le32(data, 40), data.size() - 44);
        EXPECT_EQ(le32(data, 4), data.size() - 8);
        // 0.5 s and what was mixed ahead, within 30 ms.
        double seconds = strtod(sox_info(path, "-D").c_str(), nullptr);
        EXPECT_NEAR(seconds, 0.5 + 1024.0 / 44100, 0.03);
        SoxStat tone = sox_band("-t wav " + path, 800, 1200, "remix 1");
        EXPECT_NEAR(tone.freq, 1000, 5);
        if (!HasFailure())
            unlink(path.c_str());
    }
}

AUDIO_FRESH_TEST(WavBench, EightBitFormatHasBlockAlignTwoInStereo)
{
    std::string wav = temp_path("u8.wav");
    setenv("ORVA_AUDIO_DRV", "wav", 1);
    setenv("ORVA_WAV_PATH", wav.c_str(), 1);
    setenv("ORVA_WAV_FORMAT", "u8", 1);
    bench_clocks_init();
    ToneCard card;
    ASSERT_TRUE(card.open("card", {22050, 1, AUD_FMT_S16, 0}, 1000, 0.5));
    AUD_close_out(&card.card, card.voice);
    std::vector<uint8_t> data = read_file(wav);
    ASSERT_EQ(data.size(), 44u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le16(data, 20), 1);
    EXPECT_EQ(le16(data, 22), 2);
    EXPECT_EQ(le32(data, 24), 44100u);
    EXPECT_EQ(le32(data, 28), 88200u);
    EXPECT_EQ(le16(data, 32), 2);
    EXPECT_EQ(le16(data, 34), 8);
    EXPECT_EQ(std::string(data.begin() + 36, data.begin() + 40), "data");
    EXPECT_EQ(le32(data, 4), 36u);
    EXPECT_EQ(le32(data, 40), 0u);
    unlink(wav.c_str());
}

AUDIO_FRESH_TEST(WavBench, ThirtyTwoBitFormatFailsEveryOpen)
{
    setenv("ORVA_AUDIO_DRV", "wav", 1);
    setenv("ORVA_WAV_FORMAT", "s32", 1);
    bench_clocks_init();
    testing::internal::CaptureStderr();
    ToneCard card;
    EXPECT_FALSE(card.open("card", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.5));
    // Tried twice: a new host voice of the fixed settings, then any new one.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "wav: WAVE files can not handle 32bit formats\nwav: WAVE files can not handle 32bit formats\n"
              "audio: Failed to create voice `card'\n");
}

AUDIO_FRESH_TEST(WavBench, CaptureHeaderSilenceAndRefusedSettings)
{
    setenv("ORVA_AUDIO_DRV", "none", 1);
    bench_clocks_init();
    ToneCard card;
    ASSERT_TRUE(card.open("card", {44100, 2, AUD_FMT_S16, 0}, 0, 0));

    CaptureState cs = {};
    std::string refused = temp_path("refused.wav");
    EXPECT_EQ(wav_capture_start(&cs, refused.c_str(), 44100, 24, 2), -1);
    EXPECT_EQ(wav_capture_start(&cs, refused.c_str(), 44100, 16, 3), -1);
    EXPECT_TRUE(read_file(refused).empty());
    EXPECT_EQ(wav_capture_start(&cs, "/nonexistent/dir/x.wav", 44100, 16, 2), -1);

    std::string stereo = temp_path("s16.wav"), silence = temp_path("u8.wav");
    CaptureState s16 = {}, u8 = {};
    ASSERT_EQ(wav_capture_start(&s16, stereo.c_str(), 44100, 16, 2), 0);
    ASSERT_EQ(wav_capture_start(&u8, silence.c_str(), 8000, 8, 1), 0);
    AUD_activate_out(card.voice, 1);
    vm_start();
    run_virtual(100000000);
    s16.destroy(s16.opaque);
    u8.destroy(u8.opaque);

    std::vector<uint8_t> a = read_file(stereo);
    ASSERT_GE(a.size(), 44u);
    EXPECT_EQ(le32(a, 28), 176400u);
    EXPECT_EQ(le16(a, 32), 4);
    uint32_t n = le32(a, 40);
    EXPECT_GT(n, 0u);
    EXPECT_EQ(n, a.size() - 44);
    EXPECT_EQ(le32(a, 4), n + 36);

    // An 8-bit capture is unsigned: silence (a mix value of 0) is written as 127.
    std::vector<uint8_t> b = read_file(silence);
    ASSERT_GT(b.size(), 44u);
    for (size_t i = 44; i < b.size(); i++)
        ASSERT_EQ(b[i], 127) << "byte " << i;
    unlink(stereo.c_str());
    unlink(silence.c_str());
}

AUDIO_FRESH_TEST(WavBench, FailedCaptureWriteIsReportedOnce)
{
    setenv("ORVA_AUDIO_DRV", "none", 1);
    bench_clocks_init();
    ToneCard card;
    ASSERT_TRUE(card.open("card", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.5));
    CaptureState cs = {};
    ASSERT_EQ(wav_capture_start(&cs, "/dev/full", 44100, 16, 2), 0);
    AUD_activate_out(card.voice, 1);
    vm_start();
    testing::internal::CaptureStderr();
    run_virtual(500000000);
    std::string out = testing::internal::GetCapturedStderr();
    size_t at = out.find("wav: Failed to write ");
    EXPECT_EQ(at, 0u) << out;
    EXPECT_EQ(out.find("Failed to write", at + 6), std::string::npos) << out;
    cs.destroy(cs.opaque);
}

}  // namespace
