// The "oss" driver against a scripted DSP in place of the host calls (the fragment request, a
// big-endian device, a full device), and against a FIFO as the device path with the real calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/soundcard.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "audio/audio-int.h"
#include "audio/ossaudio.h"
#include "audio_bench.h"
#include "core/event-loop.h"

using namespace audio_test;

namespace {

// One playback device: answers the configuration ioctls, reports free space and takes writes.
struct ScriptedDsp {
    static inline std::vector<unsigned long> requests;
    static inline int reply_fmt = -1;          // the format the device settles on; -1 echoes
    static inline int setfragment = -1;
    static inline int ospace_bytes = 16384;
    static inline int eagain_writes = 0;       // this many writes find the device full
    static inline std::vector<uint8_t> written;
    static inline std::vector<uint8_t> to_read;   // what the device has captured
    static inline std::vector<uint8_t> dma;       // the mapped buffer, when mapping is allowed
    static inline bool mmap_ok = false;
    static inline int optr = 0;                   // the device's play position in the mapping
    static inline std::vector<int> triggers;
    static inline int writes = 0;
    static inline int fds[2] = {-1, -1};

    // A real descriptor, so the event loop can hold the poll handler.
    static int open(const char *, int)
    {
        if (pipe(fds))
            return -1;
        return fds[1];
    }
    static int close(int fd)
    {
        ::close(fds[0]);
        return ::close(fd);
    }
    static int ioctl(int, unsigned long request, void *arg)
    {
        requests.push_back(request);
        switch (request) {
        case SNDCTL_DSP_SETFMT:
            if (reply_fmt >= 0)
                *static_cast<int *>(arg) = reply_fmt;
            return 0;
        case SNDCTL_DSP_SETFRAGMENT: setfragment = *static_cast<int *>(arg); return 0;
        case SNDCTL_DSP_SETTRIGGER: triggers.push_back(*static_cast<int *>(arg)); return 0;
        case SNDCTL_DSP_GETOPTR: {
            auto *info = static_cast<count_info *>(arg);
            info->ptr = optr;
            info->bytes = optr;
            info->blocks = 0;
            return 0;
        }
        case SNDCTL_DSP_GETISPACE:
        case SNDCTL_DSP_GETOSPACE: {
            auto *info = static_cast<audio_buf_info *>(arg);
            info->fragstotal = 4;
            info->fragsize = 4096;
            info->bytes = ospace_bytes;
            info->fragments = ospace_bytes / 4096;
            return 0;
        }
        default: return 0;
        }
    }
    static ssize_t read(int, void *buf, size_t len)
    {
        if (to_read.empty()) {
            errno = EAGAIN;
            return -1;
        }
        size_t n = len < to_read.size() ? len : to_read.size();
        memcpy(buf, to_read.data(), n);
        to_read.erase(to_read.begin(), to_read.begin() + static_cast<long>(n));
        return static_cast<ssize_t>(n);
    }
    static ssize_t write(int, const void *buf, size_t len)
    {
        writes++;
        if (eagain_writes > 0) {
            eagain_writes--;
            errno = EAGAIN;
            return -1;
        }
        auto *p = static_cast<const uint8_t *>(buf);
        written.insert(written.end(), p, p + len);
        return static_cast<ssize_t>(len);
    }
    static void *mmap(void *, size_t len, int, int, int, off_t)
    {
        if (!mmap_ok) {
            errno = ENODEV;
            return MAP_FAILED;
        }
        dma.assign(len, 0xaa);
        return dma.data();
    }
    static int munmap(void *, size_t) { return 0; }

    static constexpr OssHostCalls calls = {open, close, ioctl, read, write, mmap, munmap};
};

struct OssBench : FreshAudioTest {
    void start() override
    {
        unsetenv("ORVA_AUDIO_DRV");
        bench_clocks_init();
        oss_host_calls_set(&ScriptedDsp::calls);
    }
};

using OssFifo = FreshAudioTest;

AUDIO_FRESH_TEST(OssBench, DefaultsAskFourFragmentsOf4096Bytes)
{
    ToneCard card;
    ASSERT_TRUE(card.open("card", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.5));
    EXPECT_STREQ(audio_core.drv->name, "oss");
    EXPECT_EQ(ScriptedDsp::setfragment, 0x4000c);
    EXPECT_EQ(card.voice->hw->samples, 4096);
    const std::vector<unsigned long> order = {SNDCTL_DSP_SETFMT, SNDCTL_DSP_CHANNELS, SNDCTL_DSP_SPEED,
                                              SNDCTL_DSP_NONBLOCK, SNDCTL_DSP_SETFRAGMENT, SNDCTL_DSP_GETOSPACE};
    EXPECT_EQ(ScriptedDsp::requests, order);
}

AUDIO_FRESH_TEST(OssBench, FragmentSizeIsAskedAsItsTrailingZeroBits)
{
    setenv("ORVA_OSS_FRAGSIZE", "3000", 1);
    ToneCard card;
    ASSERT_TRUE(card.open("card", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.5));
    EXPECT_EQ(ScriptedDsp::setfragment, 0x40003);
}

// A device that settles on AFMT_S16_BE: the host voice swaps, so the card's little-endian data
// reaches the device big-endian. In poll mode the descriptor handler runs the passes.
AUDIO_FRESH_TEST(OssBench, BigEndianDeviceGetsSwappedSamplesThroughThePollHandler)
{
    ScriptedDsp::reply_fmt = AFMT_S16_BE;
    ToneCard card;
    ASSERT_TRUE(card.open("card", {44100, 1, AUD_FMT_S16, 0}, 0, 0));
    HostVoiceOut *hw = card.voice->hw;
    EXPECT_EQ(hw->info.swap_endianness, 1);
    AUD_activate_out(card.voice, 1);
    vm_start();
    EXPECT_EQ(hw->poll_mode, 1);
    bool handler = false;
    for (FdHandler *h = fd_handlers; h; h = h->next)
        handler |= h->fd == ScriptedDsp::fds[1] && !h->deleted && h->fd_write && !h->fd_read;
    EXPECT_TRUE(handler);

    const uint8_t frame[2] = {0x34, 0x12};   // 0x1234, little-endian mono
    ASSERT_EQ(AUD_write_out(card.voice, frame, 2), 2);
    audio_run("oss_poll_out");
    ASSERT_GE(ScriptedDsp::written.size(), 4u);
    EXPECT_EQ(ScriptedDsp::written[0], 0x12);
    EXPECT_EQ(ScriptedDsp::written[1], 0x34);
    EXPECT_EQ(ScriptedDsp::written[2], 0x12);
    EXPECT_EQ(ScriptedDsp::written[3], 0x34);
}

AUDIO_FRESH_TEST(OssBench, FullDeviceKeepsPendingFramesQuietly)
{
    setenv("ORVA_AUDIO_DAC_TRY_POLL", "0", 1);
    ToneCard card;
    ASSERT_TRUE(card.open("card", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.5));
    AUD_activate_out(card.voice, 1);
    vm_start();
    audio_run("fill");   // the card fills the mix buffer
    ScriptedDsp::ospace_bytes = 4096;
    ScriptedDsp::eagain_writes = 1;
    testing::internal::CaptureStderr();
    audio_run("full");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(ScriptedDsp::written.empty());
    audio_run("room");
    // The 1024 frames converted in the full pass went out first, then this pass's.
    EXPECT_EQ(ScriptedDsp::written.size(), 2u * 4096);
    EXPECT_EQ(card.voice->hw->sample_clock, 2u * 1024);
}

AUDIO_FRESH_TEST(OssBench, RefusedMappingFallsBackToWrite)
{
    setenv("ORVA_OSS_MMAP", "1", 1);
    testing::internal::CaptureStderr();
    ToneCard card;
    ASSERT_TRUE(card.open("card", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "oss: Failed to map 16384 bytes of DAC\nReason: No such device\n");
    AUD_activate_out(card.voice, 1);
    vm_start();
    audio_run("fill");
    audio_run("play");
    EXPECT_EQ(ScriptedDsp::written.size(), 16384u);
}

// Mapped playback: both triggers at open, silence and the output trigger at enable, and the
// mix converted straight into the mapping up to the device's play position, with no write().
AUDIO_FRESH_TEST(OssBench, MappedVoiceFollowsTheDevicePointer)
{
    setenv("ORVA_OSS_MMAP", "1", 1);
    ScriptedDsp::mmap_ok = true;
    ToneCard card;
    ASSERT_TRUE(card.open("card", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.5));
    EXPECT_EQ(ScriptedDsp::triggers, (std::vector<int>{0, PCM_ENABLE_OUTPUT}));
    AUD_activate_out(card.voice, 1);
    vm_start();
    EXPECT_EQ(ScriptedDsp::triggers, (std::vector<int>{0, PCM_ENABLE_OUTPUT, PCM_ENABLE_OUTPUT}));
    EXPECT_EQ(ScriptedDsp::dma, std::vector<uint8_t>(16384, 0));
    audio_run("fill");
    ScriptedDsp::optr = 1024;   // 256 frames played
    audio_run("play");
    EXPECT_EQ(card.voice->hw->rpos, 256);
    EXPECT_EQ(card.voice->hw->sample_clock, 256u);
    EXPECT_NE(ScriptedDsp::dma[4 * 100], 0);
    EXPECT_EQ(ScriptedDsp::dma[1024 + 4 * 100], 0);
    EXPECT_EQ(ScriptedDsp::writes, 0);
    vm_stop(0);
    EXPECT_EQ(ScriptedDsp::triggers.back(), 0);
}

// What the device captures reaches the card unchanged at the host's own format and rate.
AUDIO_FRESH_TEST(OssBench, CapturedFramesReachTheCard)
{
    RecordCard rec;
    ASSERT_TRUE(rec.open("rec", {44100, 2, AUD_FMT_S16, 0}));
    AUD_activate_in(rec.voice, 1);
    vm_start();
    EXPECT_EQ(rec.voice->hw->poll_mode, 1);
    std::vector<uint8_t> pattern(100 * 4);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    ScriptedDsp::to_read = pattern;
    audio_run("oss_poll_in");
    EXPECT_EQ(rec.data, pattern);
}

// The real host calls on a FIFO: without a reader the non-blocking open fails; with one the
// open succeeds and the first ioctl is refused.
AUDIO_FRESH_TEST(OssFifo, OpenFailsWithoutReaderAndFirstIoctlWithOne)
{
    std::string fifo = temp_path("dsp");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    unsetenv("ORVA_AUDIO_DRV");
    setenv("ORVA_OSS_DAC_DEV", fifo.c_str(), 1);
    bench_clocks_init();
    SoundCard card = {};
    AUD_register_soundcard("card", &card);
    AudioSettings as = {44100, 2, AUD_FMT_S16, 0};
    auto no_callback = [](void *, int) {};

    testing::internal::CaptureStderr();
    EXPECT_EQ(AUD_open_out(&card, nullptr, "card", nullptr, no_callback, &as), nullptr);
    std::string once = "oss: Could not initialize DAC\noss: Failed to open `" + fifo +
                       "'\nReason: No such device or address\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), once + once + "audio: Failed to create voice `card'\n");

    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(AUD_open_out(&card, nullptr, "card", nullptr, no_callback, &as), nullptr);
    once = "oss: Could not initialize DAC\noss: Failed to set sample size 16\nReason: Inappropriate ioctl for device\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), once + once + "audio: Failed to create voice `card'\n");
    close(reader);
    unlink(fifo.c_str());
}

}  // namespace
