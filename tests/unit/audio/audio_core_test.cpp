// The audio core as a new user meets it: the driver choice from ORVA_AUDIO_DRV, the options'
// conversions and messages, the consistency report, and the voice rules (sharing a host voice,
// taking only what fits, lazy disable, pacing by the virtual clock) on the "none" driver.
// Each case that initialises the core runs in a child process: the core initialises once.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/audio-int.h"
#include "audio_bench.h"
#include "core/settings.h"
#include "state/savevm.h"

using namespace audio_test;

namespace {

// One row of a table: env is applied before the core initialises and check runs after it, both in
// the row's own child process, so nothing a row sets can leak into the next one.
struct EnvCase {
    const char *what;
    std::vector<std::pair<const char *, const char *>> env;
    // EXPECT_EXIT accepts a match anywhere in the output, so the rows anchor their pattern with ^
    // and $ to cover all of it; "^$" demands silence.
    const char *stderr_regex;              // what the child printed, as a whole
    std::function<void()> check;           // runs in the child after initialisation
};

// Initialises the core in a child with the case's environment, runs its check (any failure exits
// 1) and matches everything printed on stderr.
void run_env_case(const EnvCase &c)
{
    // The rows share the one EXPECT_EXIT below, so only this trace tells which of them failed.
    SCOPED_TRACE(c.what);
    // The variables must be in place before AUD_register_soundcard, since check already expects
    // the driver and options chosen from them. Expectations that fail in the child are unknown to
    // the parent, so they travel as exit status 1. _exit skips the usual exit-time flushing and
    // destructors, hence the explicit fflush.
    EXPECT_EXIT(
        {
            for (auto &[name, value] : c.env)
                setenv(name, value, 1);
            bench_clocks_init();
            SoundCard card = {};
            AUD_register_soundcard("probe", &card);
            c.check();
            fflush(stderr);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), c.stderr_regex);
}

// The placeholder keeps a core without a driver from being dereferenced and gives the failure
// message something readable.
const char *driver_name()
{
    return audio_core.drv ? audio_core.drv->name : "(none)";
}

void expect_driver(const char *name)
{
    EXPECT_STREQ(driver_name(), name);
}

// In order: rate, channels, format and endianness (0 is little). A frame is 4 bytes, so a second
// is 176400 bytes.
const AudioSettings S16_STEREO = {44100, 2, AUD_FMT_S16, 0};

// For opens that are expected to return null, where a callback has to be passed but has nothing to
// do.
void no_callback(void *, int) {}

TEST(AudioCore, DriverChoice)
{
    const EnvCase cases[] = {
        {"wav is taken when named, though it cannot be a default; its capture budget is 0 silently",
         {{"ORVA_AUDIO_DRV", "wav"}, {"ORVA_WAV_PATH", "/dev/null"}},
         "^$",
         [] {
             expect_driver("wav");
             EXPECT_EQ(audio_core.nb_hw_voices_in, 0);
         }},
        {"none, with the empty \"audio\" section v1",
         {{"ORVA_AUDIO_DRV", "none"}},
         "^$",
         [] {
             expect_driver("none");
             SavevmSection *se = savevm_find_section("audio", 0);
             // A failed ASSERT leaves only this lambda; run_env_case still goes on to report it
             // through the exit status. It also guards the dereference on the next line.
             ASSERT_NE(se, nullptr);
             EXPECT_EQ(se->version_id, 1);
         }},
        {"sdl is not in the table: unknown, then the table's first default, oss",
         {{"ORVA_AUDIO_DRV", "sdl"}},
         "^audio: Unknown audio driver `sdl'\naudio: Run with -audio-help to list available drivers\n$",
         [] { expect_driver("oss"); }},
        // The open is tried twice: for a new host voice of the fixed settings, then for any.
        {"unset: oss, whose missing /dev/dsp fails each voice rather than falling back",
         {{"ORVA_OSS_DAC_DEV", "/nonexistent/dsp"}},
         "^(oss: Could not initialize DAC\noss: Failed to open `/nonexistent/dsp'\n"
         "Reason: No such file or directory\n){2}audio: Failed to create voice `probe'\n$",
         [] {
             // The choice of oss stands even though its device path does not exist; the failure
             // shows up as a null voice from AUD_open_out.
             expect_driver("oss");
             SoundCard card = {};
             EXPECT_EQ(AUD_open_out(&card, nullptr, "probe", nullptr, no_callback, &S16_STEREO), nullptr);
         }},
    };
    // Children inherit this process's environment, so a value left in the shell would otherwise
    // pick the driver in the row that needs the variable absent.
    unsetenv("ORVA_AUDIO_DRV");
    for (const EnvCase &c : cases)
        run_env_case(c);
}

TEST(AudioCore, DefaultDeviceIsDevDsp)
{
    // Without /dev/dsp on the machine the default path gives the same lines.
    if (access("/dev/dsp", F_OK) == 0)
        GTEST_SKIP() << "this machine has /dev/dsp";
    // With no variables given, the path quoted in the message is the evidence for the default
    // device.
    run_env_case({"unset",
                  {},
                  "^(oss: Could not initialize DAC\noss: Failed to open `/dev/dsp'\n"
                  "Reason: No such file or directory\n){2}audio: Failed to create voice `probe'\n$",
                  [] {
                      SoundCard card = {};
                      EXPECT_EQ(AUD_open_out(&card, nullptr, "probe", nullptr, no_callback, &S16_STEREO), nullptr);
                  }});
}

TEST(AudioCore, Options)
{
    // period_ns is one second divided by the rate in Hz: 1000000000 / 250 = 4000000 for the
    // default, and "  +125Hz" is read as 125, giving 8000000. Zero cannot be divided by and ends
    // as 1 ns, so the period stays positive. The voice budgets differ at their lower end: capture
    // may be 0, while playback is raised to 1.
    const EnvCase cases[] = {
        {"TIMER_PERIOD 250 is 4000000 ns", {{"ORVA_AUDIO_DRV", "none"}}, "^$",
         [] { EXPECT_EQ(audio_conf.period_ns, 4000000); }},
        {"TIMER_PERIOD 0 is 1 ns", {{"ORVA_AUDIO_DRV", "none"}, {"ORVA_AUDIO_TIMER_PERIOD", "0"}}, "^$",
         [] { EXPECT_EQ(audio_conf.period_ns, 1); }},
        {"a negative TIMER_PERIOD is 1 ns, with a warning",
         {{"ORVA_AUDIO_DRV", "none"}, {"ORVA_AUDIO_TIMER_PERIOD", "-5"}},
         "^audio: warning: Timer period is negative - -5 treating as zero\n$",
         [] { EXPECT_EQ(audio_conf.period_ns, 1); }},
        {"integers: leading blanks, a sign, digits up to the first other character",
         {{"ORVA_AUDIO_DRV", "none"}, {"ORVA_AUDIO_TIMER_PERIOD", "  +125Hz"}}, "^$",
         [] { EXPECT_EQ(audio_conf.period_ns, 8000000); }},
        {"a format in any case is taken",
         {{"ORVA_AUDIO_DRV", "none"}, {"ORVA_AUDIO_DAC_FIXED_FMT", "u16"}}, "^$",
         [] { EXPECT_EQ(audio_conf.fixed_out.settings.fmt, AUD_FMT_U16); }},
        {"s24 keeps S16 and names it",
         {{"ORVA_AUDIO_DRV", "none"}, {"ORVA_AUDIO_DAC_FIXED_FMT", "s24"}},
         "^audio: Bogus audio format `s24' using S16\n$",
         [] { EXPECT_EQ(audio_conf.fixed_out.settings.fmt, AUD_FMT_S16); }},
        {"ADC_VOICES 0 is reported and allows no capture voice",
         {{"ORVA_AUDIO_DRV", "none"}, {"ORVA_AUDIO_ADC_VOICES", "0"}},
         "^audio: Bogus number of capture voices 0, setting to 0\naudio: Failed to create voice `rec'\n$",
         [] {
             // The expected output spans two moments: the "Bogus number" line comes from
             // initialisation, the "Failed to create" line from the AUD_open_in below, which has
             // no host voice to use.
             EXPECT_EQ(audio_core.nb_hw_voices_in, 0);
             SoundCard card = {};
             EXPECT_EQ(AUD_open_in(&card, nullptr, "rec", nullptr, no_callback, &S16_STEREO), nullptr);
         }},
        {"DAC_VOICES 0 becomes 1",
         {{"ORVA_AUDIO_DRV", "none"}, {"ORVA_AUDIO_DAC_VOICES", "0"}},
         "^audio: Bogus number of playback voices 0, setting to 1\n$",
         [] { EXPECT_EQ(audio_core.nb_hw_voices_out, 1); }},
        {"two playback voices asked of wav: lowered to its one",
         {{"ORVA_AUDIO_DRV", "wav"}, {"ORVA_AUDIO_DAC_VOICES", "2"}, {"ORVA_WAV_PATH", "/dev/null"}},
         "^audio: Driver `wav' does not support 2 playback voices, max 1\n$",
         [] { EXPECT_EQ(audio_core.nb_hw_voices_out, 1); }},
        {"a zero host rate or three host channels keep the defaults (they divided by zero)",
         {{"ORVA_AUDIO_DRV", "none"}, {"ORVA_AUDIO_DAC_FIXED_FREQ", "0"}, {"ORVA_AUDIO_ADC_FIXED_CHANNELS", "3"}},
         "^audio: Bogus DAC frequency 0, using 44100\naudio: Bogus ADC channel count 3, using 2\n$",
         [] {
             // Each rejected value falls back on its own side only: the rate belongs to playback
             // (fixed_out), the channel count to capture (fixed_in).
             EXPECT_EQ(audio_conf.fixed_out.settings.freq, 44100);
             EXPECT_EQ(audio_conf.fixed_in.settings.nchannels, 2);
         }},
    };
    for (const EnvCase &c : cases)
        run_env_case(c);
}

TEST(AudioCore, ConsistencyReport)
{
    // Runs in the test process itself and needs no initialised core. It does need to be the first
    // failing check in the process, because the long apology is printed once.
    testing::internal::CaptureStderr();
    // The condition is handed back unchanged so that callers can test the result: 0 stays 0 and 7
    // comes back as 7, not as 1.
    EXPECT_EQ(audio_check_failed("first_check", 0), 0);
    EXPECT_EQ(audio_check_failed("first_check", 1), 1);
    EXPECT_EQ(audio_check_failed("second_check", 7), 7);
    std::string out = testing::internal::GetCapturedStderr();
    // The call with 0 adds nothing. The first nonzero condition prints the whole text; the second,
    // under another name, prints only its heading and "Context:", so the once-only state is shared
    // by all names.
    EXPECT_EQ(out, "A bug was just triggered in first_check\n"
                   "Save all your work and restart without audio\n"
                   "Please send a bug report to orva-audio@lists.orva.invalid\n"
                   "I am sorry\n"
                   "Context:\n"
                   "A bug was just triggered in second_check\n"
                   "Context:\n");
}

// ---- voices on the "none" driver ----

struct NoneBench : FreshAudioTest {
    // Names the driver and prepares the clocks but opens nothing, so a test body can still set
    // further options before its first open.
    void start() override
    {
        setenv("ORVA_AUDIO_DRV", "none", 1);
        bench_clocks_init();
    }
};

AUDIO_FRESH_TEST(NoneBench, ReopenWithEqualSettingsKeepsVoiceAndVolume)
{
    ToneCard card;
    ASSERT_TRUE(card.open("card", {22050, 1, AUD_FMT_S16, 0}, 1000, 0.5));
    // 0 leaves the voice unmuted; 51 of 255 puts the left side at one fifth of unity, a value that
    // a reset to full volume could not be mistaken for.
    AUD_volume_out(card.voice, 0, 51, 255);
    AudioSettings same = card.as;
    SoftVoiceOut *again = AUD_open_out(&card.card, card.voice, "card", &card, ToneCard::callback, &same);
    // Same pointer and same volume: asking again for equal settings leaves the open voice as it
    // was.
    EXPECT_EQ(again, card.voice);
    EXPECT_EQ(again->vol.l, MIXENG_UNITY * 51 / 255);
    AudioSettings other = {11025, 1, AUD_FMT_S16, 0};
    // A different rate sets the voice up anew, so the volume chosen above is gone and unity is
    // back. The result may be another voice, so the checks below go through the returned pointer
    // and not card.voice.
    SoftVoiceOut *changed = AUD_open_out(&card.card, card.voice, "card", &card, ToneCard::callback, &other);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->info.freq, 11025);
    EXPECT_EQ(changed->vol.l, MIXENG_UNITY);
}

AUDIO_FRESH_TEST(NoneBench, SecondCardSharesTheFixedHostVoiceAndBothMix)
{
    ToneCard a, b;
    ASSERT_TRUE(a.open("a", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.5));
    ASSERT_TRUE(b.open("b", {22050, 1, AUD_FMT_S16, 0}, 1000, 0.5));
    // The host voice runs at the fixed 44100 Hz S16 stereo whatever a card asks for; b's 22050 Hz
    // mono is converted on its way into the shared mix buffer.
    HostVoiceOut *hw = a.voice->hw;
    EXPECT_EQ(b.voice->hw, hw);
    EXPECT_EQ(hw->info.freq, 44100);
    EXPECT_EQ(hw->info.nchannels, 2);
    EXPECT_EQ(hw->info.bits, 16);
    EXPECT_EQ(hw->info.sign, 1);
    EXPECT_EQ(hw->samples, 1024);
    // 1024 host frames of 4 bytes; a has the host's own format, so its byte count needs no
    // conversion.
    EXPECT_EQ(AUD_out_buffer_bytes(a.voice), 4096);
    // Both voices must be active before the writes, since a voice that was never enabled accepts
    // nothing.
    AUD_activate_out(a.voice, 1);
    AUD_activate_out(b.voice, 1);
    // 0x1000 at the host's rate in a, 0x0800 (mono, both channels) at half the rate in b: the
    // mix buffer holds the sum, b's first frame weighed (2^32 - 1) / 2^32 by the converter.
    std::vector<uint8_t> sa = {0x00, 0x10, 0x00, 0x10}, sb = {0x00, 0x08, 0x00, 0x08};
    EXPECT_EQ(AUD_write_out(a.voice, sa.data(), 4), 4);
    // The same 4 bytes are one frame for a but two for b. b needs the second one: the converter
    // holds back its first input frame and produces nothing until another arrives.
    EXPECT_EQ(AUD_write_out(b.voice, sb.data(), 4), 4);
    // 0x1000 << 16 is 0x10000000. b's 0x08000000 times 0xffffffff, shifted down by 32, loses one
    // unit and is 0x07ffffff, so the sum is 0x17ffffff.
    int64_t want = (int64_t(0x1000) << 16) + ((int64_t(0x0800) << 16) * 0xffffffffLL >> 32);
    EXPECT_EQ(hw->mix_buf[0].l, want);
    EXPECT_EQ(hw->mix_buf[0].r, want);
}

AUDIO_FRESH_TEST(NoneBench, WithoutFixedSettingsAnotherRateStillJoinsTheOnlyHostVoice)
{
    unsetenv("ORVA_AUDIO_DRV");
    setenv("ORVA_AUDIO_DRV", "none", 1);
    // Has to come before the first open, which is when the core is set up from the environment.
    setenv("ORVA_AUDIO_DAC_FIXED_SETTINGS", "0", 1);
    ToneCard a, b;
    ASSERT_TRUE(a.open("a", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.5));
    ASSERT_TRUE(b.open("b", {22050, 1, AUD_FMT_S16, 0}, 1000, 0.5));
    // b cannot get a host voice at its own rate, so it joins a's, which keeps the 44100 Hz of the
    // card that opened first.
    EXPECT_EQ(b.voice->hw, a.voice->hw);
    EXPECT_EQ(b.voice->hw->info.freq, 44100);
}

AUDIO_FRESH_TEST(NoneBench, WriteTakesOnlyWhatFitsAndNothingWhileNeverEnabled)
{
    ToneCard card;
    ASSERT_TRUE(card.open("card", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.5));
    // Silence is enough here, as only the accepted byte counts matter.
    std::vector<uint8_t> data(1100 * 4, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(AUD_write_out(card.voice, data.data(), 400), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "audio: Writing to disabled voice card\n");
    AUD_activate_out(card.voice, 1);
    // The virtual machine is never started, so nothing drains between the writes. 1000 of the 1024
    // frames are taken, then 24 of the next 100 (96 bytes), then none.
    EXPECT_EQ(AUD_write_out(card.voice, data.data(), 1000 * 4), 1000 * 4);
    EXPECT_EQ(AUD_write_out(card.voice, data.data(), 100 * 4), 24 * 4);
    EXPECT_EQ(AUD_write_out(card.voice, data.data(), 100 * 4), 0);
}

AUDIO_FRESH_TEST(NoneBench, DeactivatedVoiceKeepsHostVoiceUntilDrained)
{
    ToneCard card;
    ASSERT_TRUE(card.open("card", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.5));
    AUD_activate_out(card.voice, 1);
    vm_start();
    std::vector<uint8_t> data(1000 * 4, 0);
    ASSERT_EQ(AUD_write_out(card.voice, data.data(), 1000 * 4), 1000 * 4);
    // 1000 frames are still unplayed, so this only marks the host voice as pending; switching it
    // off at once would cut off the end of the sound.
    AUD_activate_out(card.voice, 0);
    HostVoiceOut *hw = card.voice->hw;
    EXPECT_TRUE(hw->enabled);
    EXPECT_TRUE(hw->pending_disable);
    // 5 ms at 44100 Hz is 220.5 frames, and the half frame is dropped.
    run_virtual(5000000);   // 220 of the 1000 frames played
    EXPECT_TRUE(hw->enabled);
    EXPECT_EQ(card.voice->total_hw_samples_mixed, 1000 - 220);
    // 780 frames are left and 30 ms is worth 1323, so the buffer runs empty and the delayed
    // disable takes effect.
    run_virtual(30000000);
    EXPECT_FALSE(hw->enabled);
    EXPECT_TRUE(card.voice->empty);
}

AUDIO_FRESH_TEST(NoneBench, DrainsAtTheVirtualByteRateAndNotWhileStopped)
{
    ToneCard card;
    ASSERT_TRUE(card.open("card", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.5));
    AUD_activate_out(card.voice, 1);
    uint64_t stamp;
    // Taken before the clock starts, so the elapsed time read later covers the whole run.
    AUD_stamp_out(card.voice, &stamp);
    vm_start();
    run_virtual(1000000000);
    // The samples played, as time: a virtual second within 1 %.
    EXPECT_NEAR(static_cast<double>(AUD_elapsed_usec_out(card.voice, &stamp)), 1000000, 10000);
    // One virtual second is 44100 frames (176400 bytes), plus the 1024-frame buffer filled ahead;
    // each 4 ms pass drops its fraction of a frame (176 of 176.4), within 1 %.
    EXPECT_NEAR(static_cast<double>(card.frames), 44100 + 1024, 441);
    vm_stop(0);
    audio_run("test");   // plays what was due before the stop
    int64_t before = card.frames;
    // Only host time moves on. Neither the expired timers nor a direct pass may ask the card for
    // more frames, because playback is paced by the virtual clock, which stands still while
    // stopped.
    FakeHostTime::advance_ns(1000000000);
    timers_run_expired(vm_clock);
    audio_run("test");
    EXPECT_EQ(card.frames, before);
}

AUDIO_FRESH_TEST(NoneBench, CaptureReadsSilenceCountedInBytes)
{
    RecordCard rec;
    ASSERT_TRUE(rec.open("rec", {44100, 2, AUD_FMT_S16, 0}));
    AUD_activate_in(rec.voice, 1);
    vm_start();
    run_virtual(100000000);
    // Without at least one read the loop over the data at the end would pass on an empty vector.
    ASSERT_GT(rec.reads, 0);
    // The callback must hand over whole frames, 4 bytes each.
    EXPECT_EQ(rec.data.size() % 4, 0u);
    // 0.1 s at 176400 bytes a second, within the 1024-frame buffer.
    EXPECT_NEAR(static_cast<double>(rec.data.size()), 17640, 4096);
    // Zero is silence for a signed format. ASSERT stops at the first wrong byte and so avoids
    // thousands of failures.
    for (uint8_t b : rec.data)
        ASSERT_EQ(b, 0);
}

// ---- capture points ----

struct CaptureClient {
    std::vector<int> notes;
    int64_t bytes = 0;
    int destroyed = 0;
    // The callbacks are static because the table takes plain function pointers; the opaque pointer
    // given to AUD_add_capture leads back to the client.
    static void notify(void *o, int cmd) { static_cast<CaptureClient *>(o)->notes.push_back(cmd); }
    static void capture(void *o, void *, int n) { static_cast<CaptureClient *>(o)->bytes += n; }
    static void destroy(void *o) { static_cast<CaptureClient *>(o)->destroyed++; }
};

// Filled by position: notify, capture, destroy.
const AudioCaptureOps CLIENT_OPS = {CaptureClient::notify, CaptureClient::capture, CaptureClient::destroy};

AUDIO_FRESH_TEST(NoneBench, CaptureClientsShareAPointAndSeeDataOnlyWhilePlaying)
{
    ToneCard card;
    ASSERT_TRUE(card.open("card", {44100, 2, AUD_FMT_S16, 0}, 1000, 0.5));
    vm_start();
    CaptureClient one, two;
    AudioSettings as = {44100, 2, AUD_FMT_S16, 0};
    CaptureVoice *cap1 = AUD_add_capture(&as, &CLIENT_OPS, &one);
    // Equal settings return the existing point. The clients are told apart by their opaque
    // pointer, which is why AUD_remove_capture takes it too.
    CaptureVoice *cap2 = AUD_add_capture(&as, &CLIENT_OPS, &two);
    ASSERT_NE(cap1, nullptr);
    EXPECT_EQ(cap1, cap2);
    // The clock runs but no voice is active, so the clients get neither a note nor data.
    run_virtual(50000000);
    EXPECT_TRUE(one.notes.empty());
    EXPECT_EQ(one.bytes, 0);

    AUD_activate_out(card.voice, 1);
    // The note arrives during activation itself, before any time passes, and there is exactly one.
    EXPECT_EQ(one.notes, std::vector<int>{0});
    run_virtual(100000000);
    EXPECT_NEAR(static_cast<double>(one.bytes), 17640, 4096 + 800);
    EXPECT_EQ(two.bytes, one.bytes);

    // The point outlives its first client because two still uses it, so cap1 remains valid for the
    // next removal.
    AUD_remove_capture(cap1, &one);
    EXPECT_EQ(one.destroyed, 1);
    EXPECT_EQ(audio_core.cap_head, cap1);
    // The last client takes the point with it: it must leave both the core's list and the host
    // voice's list, and cap1 must not be used afterwards.
    AUD_remove_capture(cap1, &two);
    EXPECT_EQ(audio_core.cap_head, nullptr);
    EXPECT_EQ(card.voice->hw->cap_head, nullptr);
}

AUDIO_FRESH_TEST(NoneBench, InvalidCaptureSettingsAreRefused)
{
    CaptureClient c;
    // Only the rate of 0 is invalid; the other fields are acceptable.
    AudioSettings bad = {0, 2, AUD_FMT_S16, 0};
    testing::internal::CaptureStderr();
    // A refusal is a null result plus two lines, the reason and the settings as they were passed.
    EXPECT_EQ(AUD_add_capture(&bad, &CLIENT_OPS, &c), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "audio: Invalid settings were passed when trying to add capture\n"
              "audio: frequency=0 nchannels=2 fmt=S16 endianness=little\n");
}

}  // namespace
