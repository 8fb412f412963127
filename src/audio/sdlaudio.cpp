// The "sdl" host driver: playback through SDL 1.2, whose audio thread pulls data through a
// callback under a mutex and a semaphore. Built, but not listed in the driver table.
#include <SDL.h>
#include <climits>
#include <csignal>
#include <pthread.h>

#include "audio/audio-int.h"

namespace {

// Both threads use the fields after hw, and only while holding the mutex in glob_sdl. live carries
// work to the callback and consumed carries the count back.
struct SdlVoiceOut {
    // Must stay the first member: the driver entry points cast a HostVoiceOut pointer straight to
    // SdlVoiceOut.
    HostVoiceOut hw;
    int live;       // mix samples handed over by the last run, not yet taken by the callback
    int consumed;   // samples the callback converted since the last run
    int pending;    // samples the callback may still convert
    int cb_rpos;    // the callback's own read position in the mix buffer
};

struct SdlAudioState {
    int exit;
    SDL_mutex *mutex;
    SDL_sem *sem;
    int initialised;
};

// One shared instance, which fits the limit of one playback voice in sdl_audio_driver.
SdlAudioState glob_sdl;

struct SdlConfig {
    int nb_samples;
};

SdlConfig sdl_conf = {1024};

AudioOption sdl_options[] = {
    {"SAMPLES", AUD_OPT_INT, &sdl_conf.nb_samples, "Size of SDL buffer in samples"},
    {nullptr, 0, nullptr, nullptr},
};

void sdl_logerr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void sdl_logerr(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    AUD_vlog("sdl", fmt, ap);
    va_end(ap);
    AUD_log(nullptr, "Reason: %s\n", SDL_GetError());
}

// Returns 0 with the mutex held. On -1 the mutex is not held, so the caller must leave without
// touching shared fields or unlocking.
int sdl_lock(SdlAudioState *s, const char *forfn)
{
    if (SDL_LockMutex(s->mutex)) {
        sdl_logerr("SDL_LockMutex for %s failed\n", forfn);
        return -1;
    }
    return 0;
}

int sdl_unlock(SdlAudioState *s, const char *forfn)
{
    if (SDL_UnlockMutex(s->mutex)) {
        sdl_logerr("SDL_UnlockMutex for %s failed\n", forfn);
        return -1;
    }
    return 0;
}

int sdl_post(SdlAudioState *s, const char *forfn)
{
    if (SDL_SemPost(s->sem)) {
        sdl_logerr("SDL_SemPost for %s failed\n", forfn);
        return -1;
    }
    return 0;
}

// Returns nothing: after a failed wait the callback goes on, finds pending still 0 if nothing was
// handed over, and waits again.
void sdl_wait(SdlAudioState *s, const char *forfn)
{
    if (SDL_SemWait(s->sem))
        sdl_logerr("SDL_SemWait for %s failed\n", forfn);
}

// Asks for little-endian 16-bit samples whatever the card's byte order. An unlisted format is
// logged and becomes U8, which still plays because sdl_init_out sets up the voice from what SDL
// granted.
int aud_to_sdlfmt(int fmt)
{
    switch (fmt) {
    case AUD_FMT_S8: return AUDIO_S8;
    case AUD_FMT_U8: return AUDIO_U8;
    case AUD_FMT_S16: return AUDIO_S16LSB;
    case AUD_FMT_U16: return AUDIO_U16LSB;
    default: AUD_log("sdl", "Internal logic error: Bad audio format %d\n", fmt); return AUDIO_U8;
    }
}

// Fills both outputs only when it returns 0; an unknown format leaves them as they were.
int sdl_to_audfmt(int sdlfmt, int *fmt, int *endianness)
{
    switch (sdlfmt) {
    case AUDIO_S8: *endianness = 0; *fmt = AUD_FMT_S8; break;
    case AUDIO_U8: *endianness = 0; *fmt = AUD_FMT_U8; break;
    case AUDIO_S16LSB: *endianness = 0; *fmt = AUD_FMT_S16; break;
    case AUDIO_U16LSB: *endianness = 0; *fmt = AUD_FMT_U16; break;
    case AUDIO_S16MSB: *endianness = 1; *fmt = AUD_FMT_S16; break;
    case AUDIO_U16MSB: *endianness = 1; *fmt = AUD_FMT_U16; break;
    default: AUD_log("sdl", "Unrecognized SDL audio format %d\n", sdlfmt); return -1;
    }
    return 0;
}

// Does nothing unless sdl_init_out succeeded, so both fini paths may call it in turn.
void sdl_close(SdlAudioState *s)
{
    if (!s->initialised)
        return;
    sdl_lock(s, "sdl_close");
    s->exit = 1;
    sdl_unlock(s, "sdl_close");
    // The callback may be blocked on the semaphore. It must wake and see exit before
    // SDL_CloseAudio, which waits for the audio thread to end.
    sdl_post(s, "sdl_close");
    SDL_PauseAudio(1);
    SDL_CloseAudio();
    s->initialised = 0;
}

// SDL's audio thread. It converts only samples handed over by the main thread, from its own read
// position; the main thread moves rpos and clears what was played (the callback used to move
// rpos itself, so the run loop cleared samples not yet played).
void sdl_callback(void *opaque, Uint8 *buf, int len)
{
    auto *sdl = static_cast<SdlVoiceOut *>(opaque);
    SdlAudioState *s = &glob_sdl;
    HostVoiceOut *hw = &sdl->hw;
    if (sdl_lock(s, "sdl_callback"))
        return;
    if (s->exit) {
        sdl_unlock(s, "sdl_callback");
        return;
    }
    // Bytes to frames: with 16-bit stereo the shift is 2, so 4096 bytes are 1024 samples.
    int samples = len >> hw->info.shift;
    while (samples > 0) {
        if (!sdl->pending) {
            // The mutex has to be free during the wait, or sdl_run_out could never hand over
            // samples and post.
            sdl_unlock(s, "sdl_callback");
            sdl_wait(s, "sdl_callback");
            if (s->exit)
                return;
            if (sdl_lock(s, "sdl_callback"))
                return;
            // Posts can outnumber hand-overs, so live may be 0 here; the loop then simply waits
            // again.
            sdl->pending += sdl->live;
            sdl->live = 0;
            continue;
        }
        int n = samples < sdl->pending ? samples : sdl->pending;
        for (int left = n; left > 0;) {
            // Stops at the end of the ring. With 1024 samples, cb_rpos 900 and n 300, the first
            // chunk is 124 and the second is 176 from position 0.
            int chunk = left < hw->samples - sdl->cb_rpos ? left : hw->samples - sdl->cb_rpos;
            hw->clip(buf, hw->mix_buf + sdl->cb_rpos, chunk);
            sdl->cb_rpos = (sdl->cb_rpos + chunk) % hw->samples;
            buf += chunk << hw->info.shift;
            left -= chunk;
        }
        sdl->consumed += n;
        sdl->pending -= n;
        samples -= n;
    }
    sdl_unlock(s, "sdl_callback");
}

// Returns how many samples were played since the last run and offers the callback the newly mixed
// ones. With live 1000, consumed 400 and pending 100, it returns 400 and offers 500.
int sdl_run_out(HostVoiceOut *hw, int live)
{
    auto *sdl = reinterpret_cast<SdlVoiceOut *>(hw);
    SdlAudioState *s = &glob_sdl;
    // Returning 0 reports nothing played; consumed keeps its count for the next run.
    if (sdl_lock(s, "sdl_run_out"))
        return 0;
    int decr = sdl->consumed < live ? sdl->consumed : live;
    sdl->consumed = 0;
    hw->rpos = (hw->rpos + decr) % hw->samples;
    // What is mixed beyond the callback's position and not yet promised to it.
    int fresh = live - decr - sdl->pending;
    // Assigned, not added: an offer the callback has not taken yet is counted again in fresh, so
    // adding would promise the same samples twice.
    sdl->live = fresh > 0 ? fresh : 0;
    bool wake = sdl->live > 0;
    sdl_unlock(s, "sdl_run_out");
    // Posted after unlocking, so the woken callback does not run straight into a held mutex.
    if (wake)
        sdl_post(s, "sdl_run_out");
    return decr;
}

// Opens the device, then describes the voice by the format, rate and buffer size SDL granted,
// which may differ from those requested.
int sdl_init_out(HostVoiceOut *hw, const AudioSettings *as)
{
    auto *sdl = reinterpret_cast<SdlVoiceOut *>(hw);
    SdlAudioState *s = &glob_sdl;
    SDL_AudioSpec req = {}, obt = {};
    req.freq = as->freq;
    req.format = static_cast<Uint16>(aud_to_sdlfmt(as->fmt));
    req.channels = static_cast<Uint8>(as->nchannels);
    req.samples = static_cast<Uint16>(sdl_conf.nb_samples);
    req.callback = sdl_callback;
    req.userdata = sdl;

    // SDL's audio thread starts with every signal blocked, so signals reach the main thread.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the mask of its creator, so the block must surround SDL_OpenAudio.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int err = SDL_OpenAudio(&req, &obt);
    // Restored before err is tested, so the failure path gets its signals back too.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err) {
        sdl_logerr("SDL_OpenAudio failed\n");
        return -1;
    }
    AudioSettings obt_as = {obt.freq, obt.channels, 0, 0};
    if (sdl_to_audfmt(obt.format, &obt_as.fmt, &obt_as.endianness)) {
        SDL_CloseAudio();
        return -1;
    }
    audio_check_host_settings("sdl", "SDL", &obt_as.freq, &obt_as.nchannels, as->freq, as->nchannels);
    audio_pcm_init_info(&hw->info, &obt_as);
    hw->samples = obt.samples;
    s->initialised = 1;
    s->exit = 0;
    // SDL opens the device paused. The callback reads hw->info, hw->samples and exit, so all of
    // them must be set before this starts it.
    SDL_PauseAudio(0);
    return 0;
}

// Closes only the device; the mutex and semaphore live on until sdl_audio_fini, so a voice can be
// opened again.
void sdl_fini_out(HostVoiceOut *)
{
    sdl_close(&glob_sdl);
}

int sdl_ctl_out(HostVoiceOut *, int cmd, int)
{
    switch (cmd) {
    case VOICE_ENABLE: SDL_PauseAudio(0); break;
    case VOICE_DISABLE: SDL_PauseAudio(1); break;
    }
    return 0;
}

// Creates what the callback needs before any voice exists. Each failure releases the earlier steps
// in reverse order and returns null.
void *sdl_audio_init()
{
    SdlAudioState *s = &glob_sdl;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO)) {
        sdl_logerr("SDL failed to initialize audio subsystem\n");
        return nullptr;
    }
    s->mutex = SDL_CreateMutex();
    if (!s->mutex) {
        sdl_logerr("Failed to create SDL mutex\n");
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return nullptr;
    }
    s->sem = SDL_CreateSemaphore(0);
    if (!s->sem) {
        sdl_logerr("Failed to create SDL semaphore\n");
        SDL_DestroyMutex(s->mutex);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return nullptr;
    }
    return s;
}

void sdl_audio_fini(void *opaque)
{
    auto *s = static_cast<SdlAudioState *>(opaque);
    // The device must be closed first, since its callback may still be using the semaphore and
    // mutex.
    sdl_close(s);
    SDL_DestroySemaphore(s->sem);
    SDL_DestroyMutex(s->mutex);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

const AudioPcmOps sdl_pcm_ops = {
    .init_out = sdl_init_out,
    .fini_out = sdl_fini_out,
    .run_out = sdl_run_out,
    .write = audio_pcm_sw_write,
    .ctl_out = sdl_ctl_out,
};

}  // namespace

const AudioDriver sdl_audio_driver = {
    .name = "sdl",
    .descr = "SDL http://www.libsdl.org",
    .options = sdl_options,
    .init = sdl_audio_init,
    .fini = sdl_audio_fini,
    .pcm_ops = &sdl_pcm_ops,
    .can_be_default = 1,
    .max_voices_out = 1,
    .max_voices_in = 0,
    .voice_size_out = sizeof(SdlVoiceOut),
    .voice_size_in = 0,
};
