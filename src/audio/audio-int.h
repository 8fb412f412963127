// Inside the audio subsystem: the driver record and its voice operations, the host and soft
// voice records, the core's one state and configuration, and the helpers the drivers share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/audio.h"
#include "audio/mixeng.h"
#include "core/cutils.h"

struct ClockTimer;
struct Monitor;
struct StateStream;

// Sample counts are frames; byte counts are frames shifted left by `shift`.
struct AudioPcmInfo {
    int bits;
    int sign;
    int freq;
    int nchannels;
    int align;              // bytes per frame minus 1
    int shift;              // log2 of bytes per frame
    int bytes_per_second;
    int swap_endianness;    // the host is little-endian
};

struct HostVoiceOut;
struct HostVoiceIn;
struct SoftCaptureVoice;

enum : int { VOICE_ENABLE = 1, VOICE_DISABLE = 2 };

struct AudioPcmOps {
    int (*init_out)(HostVoiceOut *hw, const AudioSettings *as);
    void (*fini_out)(HostVoiceOut *hw);
    int (*run_out)(HostVoiceOut *hw, int live);
    int (*write)(SoftVoiceOut *sw, const void *buf, int bytes);
    int (*ctl_out)(HostVoiceOut *hw, int cmd, int try_poll);
    int (*init_in)(HostVoiceIn *hw, const AudioSettings *as);
    void (*fini_in)(HostVoiceIn *hw);
    int (*run_in)(HostVoiceIn *hw);
    int (*read)(SoftVoiceIn *sw, void *buf, int bytes);
    int (*ctl_in)(HostVoiceIn *hw, int cmd, int try_poll);
};

enum AudioOptionTag : int { AUD_OPT_INT = 0, AUD_OPT_FMT = 1, AUD_OPT_STR = 2, AUD_OPT_BOOL = 3 };

// One option read from ORVA_<PREFIX>_<NAME>; arrays end with a null name.
struct AudioOption {
    const char *name;
    int tag;
    void *valp;
    const char *descr;
    int *overriddenp;   // null: the descriptor's own flag
    int overridden;
};

struct AudioDriver {
    const char *name;
    const char *descr;
    AudioOption *options;
    void *(*init)();
    void (*fini)(void *opaque);
    const AudioPcmOps *pcm_ops;
    int can_be_default;
    int max_voices_out;
    int max_voices_in;
    int voice_size_out;
    int voice_size_in;
};

struct AudioCallback {
    void *opaque;
    AudioCallbackFn fn;
};

struct HostVoiceOut {
    int enabled;
    int poll_mode;
    int pending_disable;
    AudioPcmInfo info;
    MixClipFn clip;
    int rpos;
    uint64_t sample_clock;    // samples played
    MixSample *mix_buf;
    int samples;
    SoftVoiceOut *sw_head;
    SoftCaptureVoice *cap_head;
    const AudioPcmOps *pcm_ops;
    HostVoiceOut *next;
};

struct HostVoiceIn {
    int enabled;
    int poll_mode;
    AudioPcmInfo info;
    MixConvFn conv;
    int wpos;
    int total_samples_captured;
    uint64_t sample_clock;    // samples captured
    MixSample *conv_buf;
    int samples;
    SoftVoiceIn *sw_head;
    const AudioPcmOps *pcm_ops;
    HostVoiceIn *next;
};

struct SoftVoiceOut {
    SoundCard *card;
    AudioPcmInfo info;
    MixConvFn conv;
    int64_t ratio;            // 32.32: host frequency / card frequency
    MixSample *buf;           // work buffer: hw->samples mix samples
    RateConverter *rate;
    int total_hw_samples_mixed;
    int active;
    int empty;
    HostVoiceOut *hw;
    char *name;
    MixVolume vol;
    AudioCallback callback;
    SoftVoiceOut *next;
};

struct SoftVoiceIn {
    SoundCard *card;
    int active;
    AudioPcmInfo info;
    int64_t ratio;            // 32.32: card frequency / host frequency
    RateConverter *rate;
    int total_hw_samples_acquired;
    MixSample *buf;           // work buffer: what one read can yield
    MixClipFn clip;
    HostVoiceIn *hw;
    char *name;
    MixVolume vol;
    AudioCallback callback;
    SoftVoiceIn *next;
};

struct CaptureCallback {
    AudioCaptureOps ops;
    void *opaque;
    CaptureCallback *next;
};

constexpr int CAPTURE_SAMPLES = 16384;

// A tap on the mixed playback; of its host part it uses enabled, info, clip, rpos, mix buffer,
// samples and the soft voice list.
struct CaptureVoice {
    HostVoiceOut hw;
    void *buf;
    CaptureCallback *cb_head;
    CaptureVoice *next;
};

// Feeds one host playback voice into one capture point.
struct SoftCaptureVoice {
    SoftVoiceOut sw;            // first: the capture point's soft voice list holds these
    CaptureVoice *cap;
    HostVoiceOut *source;       // the host playback voice whose capture list holds this
    SoftCaptureVoice *next;
};

// The fixed host settings of one direction.
struct AudioFixedSettings {
    int enabled;
    int nb_voices;
    int greedy;
    AudioSettings settings;
};

struct AudioConfig {
    AudioFixedSettings fixed_out;
    AudioFixedSettings fixed_in;
    int period_hertz;       // the option; initialisation turns it into period_ns
    int64_t period_ns;
    int plive;
    int log_to_monitor;
    int try_poll_out;
    int try_poll_in;
};

struct AudioCore {
    const AudioDriver *drv;
    void *drv_opaque;
    ClockTimer *ts;
    SoundCard *card_head;
    HostVoiceIn *hw_head_in;
    HostVoiceOut *hw_head_out;
    CaptureVoice *cap_head;
    int nb_hw_voices_out;
    int nb_hw_voices_in;
    int vm_running;
    int initialised;
};

extern AudioCore audio_core;
extern AudioConfig audio_conf;
extern const MixVolume nominal_volume;

// Singly linked lists with insertion at the head, for every record with a `next` link.
template <typename T>
void audio_list_insert_head(T *&head, T *item)
{
    item->next = head;
    head = item;
}

template <typename T>
void audio_list_remove(T *&head, T *item)
{
    for (T **p = &head; *p; p = &(*p)->next) {
        if (*p == item) {
            *p = item->next;
            item->next = nullptr;
            return;
        }
    }
}

// ---- audio.cpp ----
extern const AudioDriver *const audio_drivers[];
extern const int audio_driver_count;
void audio_process_options(const char *prefix, AudioOption *opts);
void audio_print_options(const char *prefix, AudioOption *opts);
void audio_print_settings(const AudioSettings *as);
int audio_check_failed(const char *funcname, int cond);
void *audio_calloc(const char *funcname, int nmemb, size_t size);
int audio_validate_settings(const AudioSettings *as);
// A host rate or channel count read from the environment or a device: logs a bad one and puts
// the fallback in its place.
void audio_check_host_settings(const char *tag, const char *what, int *freq, int *nchannels, int def_freq,
                               int def_nchannels);
void audio_reset_timer();
// The monitor that LOG_TO_MONITOR and the capture writer print to; none prints nothing.
Monitor *audio_monitor();
// "U8" .. "S32"; an out-of-range code is logged and named "S16".
const char *audio_format_name(int fmt);

// ---- audio-voice.cpp ----
void audio_pcm_init_info(AudioPcmInfo *info, const AudioSettings *as);
int audio_pcm_info_eq(const AudioPcmInfo *info, const AudioSettings *as);
int audio_bits_to_index(int bits);
int audio_pcm_sw_write(SoftVoiceOut *sw, const void *buf, int bytes);
int audio_pcm_sw_read(SoftVoiceIn *sw, void *buf, int bytes);
int audio_pcm_hw_get_live_in(HostVoiceIn *hw);
int audio_pcm_hw_get_live_out(HostVoiceOut *hw, int *nb_live);
int audio_pcm_hw_clip_out(HostVoiceOut *hw, void *pcm_buf, int live, int pending);
void audio_run_out();
void audio_run_in();

// ---- audio-capture.cpp ----
void audio_attach_capture(HostVoiceOut *hw);
void audio_detach_capture(HostVoiceOut *hw);
void audio_capture_maybe_changed(CaptureVoice *cap, int enabled);
void audio_recalc_and_notify_capture(CaptureVoice *cap);
void audio_capture_mix_and_clear(HostVoiceOut *hw, int rpos, int samples);
void audio_run_capture();

// ---- mixeng.cpp ----
void audio_pcm_info_clear_buf(const AudioPcmInfo *info, void *buf, int samples);

// ---- wav-capture.cpp: the 44-byte header both WAV writers start with ----
constexpr int WAV_HEADER_SIZE = 44;
// The largest data length whose RIFF length (data + 36) still fits in 32 bits.
constexpr int64_t WAV_DATA_MAX = 0xffffffffLL - 36;
void wav_header_fill(uint8_t *hdr, int nchannels, int freq, int bits);
// Finishes a file: the RIFF and data lengths for `data_bytes`, then closes it.
void wav_file_finish(StateStream *f, uint32_t data_bytes);
// Appends pcm bytes, flushed, keeping the data length below the RIFF limit. Returns the bytes
// written: 0 after a failed write (logged once through *failed) or at the limit.
int wav_file_append(StateStream *f, const void *buf, int bytes, int64_t written, int *failed, const char *path);

// ---- the drivers ----
extern const AudioDriver oss_audio_driver;
extern const AudioDriver no_audio_driver;
extern const AudioDriver wav_audio_driver;
extern const AudioDriver sdl_audio_driver;
