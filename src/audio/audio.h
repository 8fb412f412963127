// Audio core: what sound-card models, capture clients and the command line use. Cards register
// as a SoundCard, open soft voices in their own format and rate, and are called back by the run
// loops with the bytes they may write or read; one host driver, chosen from the environment,
// plays the mixed result. Capture points tap the mixed playback (the WAV capture writer, VNC).
#pragma once

#include <cstdarg>
#include <cstdint>

// Sample formats of AudioSettings.
enum AudioFormat : int {
    AUD_FMT_U8 = 0,
    AUD_FMT_S8 = 1,
    AUD_FMT_U16 = 2,
    AUD_FMT_S16 = 3,
    AUD_FMT_U32 = 4,
    AUD_FMT_S32 = 5,
};

struct AudioSettings {
    int freq;         // Hz, above 0
    int nchannels;    // 1 or 2
    int fmt;          // AudioFormat
    int endianness;   // 0 little, 1 big
};

// The name record a card registers before opening voices; the card owns the storage.
struct SoundCard {
    char *name;
    SoundCard *next;
};

struct SoftVoiceOut;
struct SoftVoiceIn;
struct CaptureVoice;

// A card's routine: the bytes it may now write (playback) or read (capture).
using AudioCallbackFn = void (*)(void *opaque, int bytes);

// A capture client's operations: notify(0) when the capture becomes enabled, notify(1) when it
// becomes disabled; capture with converted pcm data; destroy when removed or at exit.
struct AudioCaptureOps {
    void (*notify)(void *opaque, int command);
    void (*capture)(void *opaque, void *buf, int bytes);
    void (*destroy)(void *opaque);
};

// The monitor's record of one running capture, filled by wav_capture_start.
struct CaptureState {
    void *opaque;
    void (*info)(void *opaque);
    void (*destroy)(void *opaque);
    CaptureState *next;
};

// ---- audio.cpp: registration, options, logging, -audio-help ----
void AUD_register_soundcard(const char *name, SoundCard *card);
void AUD_unregister_soundcard(SoundCard *card);
void audio_print_help();
void audio_run(const char *tag);
void AUD_log(const char *tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void AUD_vlog(const char *tag, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// ---- audio-voice.cpp: the voice API ----
SoftVoiceOut *AUD_open_out(SoundCard *card, SoftVoiceOut *sw, const char *name, void *callback_opaque,
                           AudioCallbackFn callback_fn, const AudioSettings *as);
SoftVoiceIn *AUD_open_in(SoundCard *card, SoftVoiceIn *sw, const char *name, void *callback_opaque,
                         AudioCallbackFn callback_fn, const AudioSettings *as);
void AUD_close_out(SoundCard *card, SoftVoiceOut *sw);
void AUD_close_in(SoundCard *card, SoftVoiceIn *sw);
int AUD_write_out(SoftVoiceOut *sw, const void *buf, int bytes);
int AUD_read_in(SoftVoiceIn *sw, void *buf, int bytes);
void AUD_activate_out(SoftVoiceOut *sw, int on);
void AUD_activate_in(SoftVoiceIn *sw, int on);
// left and right are 0..255; the capture side only stores them.
void AUD_volume_out(SoftVoiceOut *sw, int mute, uint8_t left, uint8_t right);
void AUD_volume_in(SoftVoiceIn *sw, int mute, uint8_t left, uint8_t right);
int AUD_active_out(SoftVoiceOut *sw);
int AUD_active_in(SoftVoiceIn *sw);
void AUD_stamp_out(SoftVoiceOut *sw, uint64_t *stamp);
void AUD_stamp_in(SoftVoiceIn *sw, uint64_t *stamp);
uint64_t AUD_elapsed_usec_out(SoftVoiceOut *sw, const uint64_t *stamp);
uint64_t AUD_elapsed_usec_in(SoftVoiceIn *sw, const uint64_t *stamp);
int AUD_out_buffer_bytes(SoftVoiceOut *sw);

// ---- audio-capture.cpp: capture points ----
CaptureVoice *AUD_add_capture(const AudioSettings *as, const AudioCaptureOps *ops, void *opaque);
void AUD_remove_capture(CaptureVoice *cap, void *opaque);

// ---- wav-capture.cpp: the monitor's wavcapture ----
// Messages go to the current monitor. 0, or -1 when the capture could not start.
int wav_capture_start(CaptureState *s, const char *path, int freq, int bits, int nchannels);
