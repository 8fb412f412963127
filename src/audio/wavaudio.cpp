// The "wav" host driver: everything the guest plays goes into a WAV file, at the pace of the
// virtual clock. One playback voice, no capture; chosen only when named.
#include <cerrno>
#include <climits>
#include <cstring>

#include "audio/audio-int.h"
#include "core/settings.h"
#include "core/timer.h"
#include "state/state-stream.h"

namespace {

struct WavVoiceOut {
    // Must stay first, because the driver functions cast the HostVoiceOut pointer to WavVoiceOut.
    HostVoiceOut hw;
    StateStream *f;
    int64_t old_ticks;       // virtual-clock time of the previous run
    void *pcm_buf;           // hw.samples frames
    int64_t total_bytes;     // pcm bytes that reached the file
    int stopped;             // a failed write or the size limit: nothing more is written
};

struct WavConfig {
    AudioSettings settings;
    const char *wav_path;
};

// Defaults that the options below overwrite in place through their pointers.
WavConfig wav_conf = {{44100, 2, AUD_FMT_S16, 0}, "orva.wav"};

AudioOption wav_options[] = {
    {"FREQUENCY", AUD_OPT_INT, &wav_conf.settings.freq, "Frequency"},
    {"FORMAT", AUD_OPT_FMT, &wav_conf.settings.fmt, "Format"},
    {"DAC_FIXED_CHANNELS", AUD_OPT_INT, &wav_conf.settings.nchannels, "Number of channels (1 - mono, 2 - stereo)"},
    {"PATH", AUD_OPT_STR, &wav_conf.wav_path, "Path to wave file"},
    {nullptr, 0, nullptr, nullptr},
};

// Turns elapsed virtual time into a number of samples due and writes at most that many. At 176400
// bytes per second, 10 ms gives 1764 bytes, or 441 frames of 4 bytes.
int wav_run_out(HostVoiceOut *hw, int live)
{
    auto *wav = reinterpret_cast<WavVoiceOut *>(hw);
    int64_t now = clock_read(vm_clock);
    int64_t ticks = now - wav->old_ticks;
    // A clock that stood still or went back yields 0 bytes, and the test also keeps a negative
    // value out of the unsigned cast.
    uint64_t bytes = ticks > 0 ? u64_mul_div(static_cast<uint64_t>(ticks), hw->info.bytes_per_second, 1000000000) : 0;
    // Clamped before the cast, since a long gap between runs can give more bytes than an int
    // holds.
    int samples = bytes > INT_MAX ? INT_MAX >> hw->info.shift : static_cast<int>(bytes) >> hw->info.shift;
    // Moves on even when fewer samples were live than the time allowed, so an idle spell is not
    // made up later in a burst.
    wav->old_ticks = now;

    int decr = live < samples ? live : samples;
    int rpos = hw->rpos;
    for (int left = decr; left > 0;) {
        int till_end = hw->samples - rpos;
        // Splits at the ring's end: from rpos 900 of 1024, 300 samples go out as 124 and then 176
        // from the start.
        int n = left < till_end ? left : till_end;
        // pcm_buf uses the same positions as the mix buffer, which is why it needs room for
        // hw->samples frames.
        uint8_t *dst = static_cast<uint8_t *>(wav->pcm_buf) + (rpos << hw->info.shift);
        hw->clip(dst, hw->mix_buf + rpos, n);
        wav->total_bytes += wav_file_append(wav->f, dst, n << hw->info.shift, wav->total_bytes, &wav->stopped,
                                            wav_conf.wav_path);
        rpos = (rpos + n) % hw->samples;
        left -= n;
    }
    hw->rpos = rpos;
    // Returned in full even once the file has stopped taking data, so the guest's playback keeps
    // its pace.
    return decr;
}

// The card's settings are ignored: the file has the configured ones.
int wav_init_out(HostVoiceOut *hw, const AudioSettings *)
{
    auto *wav = reinterpret_cast<WavVoiceOut *>(hw);
    AudioSettings wav_as = wav_conf.settings;
    int bits;
    switch (wav_as.fmt) {
    case AUD_FMT_S8:
    case AUD_FMT_U8: bits = 8; break;
    case AUD_FMT_S16:
    case AUD_FMT_U16: bits = 16; break;
    // Refused before anything is allocated or opened, so there is nothing to undo.
    default: AUD_log("wav", "WAVE files can not handle 32bit formats\n"); return -1;
    }
    wav_as.endianness = 0;
    // Has to come before the allocation, which takes the frame size from info.shift: 1024 frames
    // of 4 bytes are 4096 bytes.
    audio_pcm_init_info(&hw->info, &wav_as);
    hw->samples = 1024;
    wav->pcm_buf = audio_calloc("wav_init_out", hw->samples, size_t(1) << hw->info.shift);
    if (!wav->pcm_buf) {
        AUD_log("wav", "Could not allocate buffer (%d bytes)\n", hw->samples << hw->info.shift);
        return -1;
    }
    uint8_t hdr[WAV_HEADER_SIZE];
    wav_header_fill(hdr, hw->info.nchannels, hw->info.freq, bits);
    wav->f = orva_fopen(wav_conf.wav_path, "wb");
    if (!wav->f) {
        AUD_log("wav", "Failed to open wave file `%s'\nReason: %s\n", wav_conf.wav_path, strerror(errno));
        mem_free(wav->pcm_buf);
        // Cleared after the free so that no stale pointer stays in the voice.
        wav->pcm_buf = nullptr;
        return -1;
    }
    stream_put_bytes(wav->f, hdr, WAV_HEADER_SIZE);
    return 0;
}

// Both pointers are cleared after release, so the stream cannot be finished twice. The byte count
// fits 32 bits because the append stops at WAV_DATA_MAX.
void wav_fini_out(HostVoiceOut *hw)
{
    auto *wav = reinterpret_cast<WavVoiceOut *>(hw);
    if (wav->f) {
        wav_file_finish(wav->f, static_cast<uint32_t>(wav->total_bytes));
        wav->f = nullptr;
    }
    mem_free(wav->pcm_buf);
    wav->pcm_buf = nullptr;
}

// Enabling or disabling needs no action: there is no device, and data moves only when wav_run_out
// is called.
int wav_ctl_out(HostVoiceOut *, int, int)
{
    return 0;
}

void *wav_audio_init()
{
    audio_check_host_settings("wav", "WAV", &wav_conf.settings.freq, &wav_conf.settings.nchannels, 44100, 2);
    return &wav_conf;
}

// The state handed out by wav_audio_init is the static wav_conf, so there is nothing to free.
void wav_audio_fini(void *) {}

const AudioPcmOps wav_pcm_ops = {
    .init_out = wav_init_out,
    .fini_out = wav_fini_out,
    .run_out = wav_run_out,
    .write = audio_pcm_sw_write,
    .ctl_out = wav_ctl_out,
};

}  // namespace

// One voice at most: every voice would open the same configured path.
const AudioDriver wav_audio_driver = {
    .name = "wav",
    .descr = "WAV renderer http://wikipedia.org/wiki/WAV",
    .options = wav_options,
    .init = wav_audio_init,
    .fini = wav_audio_fini,
    .pcm_ops = &wav_pcm_ops,
    .can_be_default = 0,
    .max_voices_out = 1,
    .max_voices_in = 0,
    .voice_size_out = sizeof(WavVoiceOut),
    .voice_size_in = 0,
};
