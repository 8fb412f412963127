// Host and soft voices: opening and closing them, the card's write and read paths with their
// conversion and resampling, activation, volume and time stamps, and the two run loops.
#include <climits>
#include <cstring>
#include <type_traits>

#include "audio/audio-int.h"
#include "core/cutils.h"
#include "core/timer.h"

namespace {

// For log lines with %s, as a soft voice's name may be null.
const char *sw_name(const char *name)
{
    return name ? name : "unknown";
}

// Guards the upper end only; the callers pass byte counts that are not negative.
int clamp_int(int64_t v)
{
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// The same index selects from mixeng_conv (format to mix samples) and mixeng_clip (mix samples to
// format), so both tables must share one layout.
int conv_index(const AudioPcmInfo &info)
{
    return mixeng_index(info.nchannels == 2, info.sign, info.swap_endianness, audio_bits_to_index(info.bits));
}

// The bytes a playback voice may take now: its share of the mix buffer's free room, at its rate.
int audio_get_free(SoftVoiceOut *sw)
{
    // This voice's own count, not the host voice's minimum: a voice that is ahead of the others
    // has less room than they do.
    int live = sw->total_hw_samples_mixed;
    if (audio_check_failed("audio_get_free", live < 0 || live > sw->hw->samples)) {
        AUD_log("audio", "live=%d sw->hw->samples=%d\n", live, sw->hw->samples);
        return 0;
    }
    int64_t dead = sw->hw->samples - live;
    // Host samples become card frames by dividing by the 32.32 ratio, then bytes. With 1024 free
    // samples, a 44100 Hz host and a 22050 Hz card the ratio is 2 << 32, which gives 512 frames,
    // or 2048 bytes in 16-bit stereo.
    return clamp_int(static_cast<int64_t>((static_cast<uint64_t>(dead) << 32) / sw->ratio) << sw->info.shift);
}

// The frames a read can yield from `live` host frames: live * card rate / host rate.
int capture_yield(int live, int64_t ratio)
{
    // The product can exceed 64 bits, so it is formed in two halves and its middle 64 bits are the
    // result after dropping 32 fraction bits. With 1000 live frames and a ratio of one half (1 <<
    // 31) the yield is 500.
    uint64_t lo, hi;
    mulu64(&lo, &hi, static_cast<uint64_t>(live), static_cast<uint64_t>(ratio));
    uint64_t frames = (hi << 32) | (lo >> 32);   // hi stays below 2^31: live < 2^31, ratio < 2^63
    return frames > INT_MAX ? INT_MAX : static_cast<int>(frames);
}

// The bytes a capture voice can read now. Measured in what a read yields (card frames), where
// the count used to be the inverse and overflowed at low card rates, so the card was never called.
int audio_get_avail(SoftVoiceIn *sw)
{
    // Both counters are in host samples and are lowered together by audio_run_in, so their
    // difference is what this voice has not read yet.
    int live = sw->hw->total_samples_captured - sw->total_hw_samples_acquired;
    if (audio_check_failed("audio_get_avail", live < 0 || live > sw->hw->samples)) {
        AUD_log("audio", "live=%d sw->hw->samples=%d\n", live, sw->hw->samples);
        return 0;
    }
    return clamp_int(static_cast<int64_t>(capture_yield(live, sw->ratio)) << sw->info.shift);
}

// The least any active voice has read. Without an active voice it is the full captured count,
// meaning nothing has to be kept for a reader.
int audio_pcm_hw_find_min_in(HostVoiceIn *hw)
{
    int m = hw->total_samples_captured;
    for (SoftVoiceIn *sw = hw->sw_head; sw; sw = sw->next) {
        if (sw->active && sw->total_hw_samples_acquired < m)
            m = sw->total_hw_samples_acquired;
    }
    return m;
}

// ---- soft voice set-up ----

// What differs between the playback and the capture side of the voice machinery.
template <typename SW>
struct VoiceDir;

// Playback side: the host buffer holds mix samples that are clipped to the host format on output.
template <>
struct VoiceDir<SoftVoiceOut> {
    using HW = HostVoiceOut;
    static constexpr const char *OPEN = "AUD_open_out";
    static constexpr const char *CLOSE = "AUD_close_out";
    static constexpr const char *ADD_NEW = "audio_pcm_hw_add_new_out";
    static constexpr const char *ALLOC = "audio_pcm_hw_alloc_resources_out";
    static constexpr const char *PAIR = "audio_pcm_create_voice_pair_out";
    static constexpr const char *BUFFER = "playback";
    static AudioFixedSettings &fixed() { return audio_conf.fixed_out; }
    static HW *&head() { return audio_core.hw_head_out; }
    // Host voices that may still be created. audio_pcm_hw_add_new takes one and audio_pcm_hw_gc
    // gives it back, so the two must stay paired.
    static int &budget() { return audio_core.nb_hw_voices_out; }
    static int voice_size(const AudioDriver *drv) { return drv->voice_size_out; }
    static int hw_init(HW *hw, const AudioSettings *as) { return hw->pcm_ops->init_out(hw, as); }
    static void hw_fini(HW *hw) { hw->pcm_ops->fini_out(hw); }
    static MixSample *&hw_buffer(HW *hw) { return hw->mix_buf; }
    static void hw_routine(HW *hw) { hw->clip = mixeng_clip[conv_index(hw->info)]; }
    // A new playback voice gets a tap for every existing capture point; points added later attach
    // themselves in AUD_add_capture.
    static void hw_attached(HW *hw) { audio_attach_capture(hw); }
    static void hw_detached(HW *hw) { audio_detach_capture(hw); }
};

// Capture side: host input is converted into mix samples, so the routine here is a conv where
// playback has a clip.
template <>
struct VoiceDir<SoftVoiceIn> {
    using HW = HostVoiceIn;
    static constexpr const char *OPEN = "AUD_open_in";
    static constexpr const char *CLOSE = "AUD_close_in";
    static constexpr const char *ADD_NEW = "audio_pcm_hw_add_new_in";
    static constexpr const char *ALLOC = "audio_pcm_hw_alloc_resources_in";
    static constexpr const char *PAIR = "audio_pcm_create_voice_pair_in";
    static constexpr const char *BUFFER = "capture";
    static AudioFixedSettings &fixed() { return audio_conf.fixed_in; }
    static HW *&head() { return audio_core.hw_head_in; }
    static int &budget() { return audio_core.nb_hw_voices_in; }
    static int voice_size(const AudioDriver *drv) { return drv->voice_size_in; }
    static int hw_init(HW *hw, const AudioSettings *as) { return hw->pcm_ops->init_in(hw, as); }
    static void hw_fini(HW *hw) { hw->pcm_ops->fini_in(hw); }
    static MixSample *&hw_buffer(HW *hw) { return hw->conv_buf; }
    static void hw_routine(HW *hw) { hw->conv = mixeng_conv[conv_index(hw->info)]; }
    // Capture points tap playback only, so there is nothing to attach or detach here.
    static void hw_attached(HW *) {}
    static void hw_detached(HW *) {}
};

// Releases what audio_pcm_sw_init acquired but leaves the links and the host voice alone. The
// pointers are nulled because audio_open_voice may reinitialise the voice, fail, and then close
// it, which comes through here a second time.
template <typename SW>
void audio_pcm_sw_fini(SW *sw)
{
    mem_free(sw->buf);
    sw->buf = nullptr;
    if (sw->rate)
        st_rate_stop(sw->rate);
    sw->rate = nullptr;
    mem_free(sw->name);
    sw->name = nullptr;
}

// The work buffer of `frames` mix samples and the converter from `in_freq` to `out_freq`.
template <typename SW>
int audio_pcm_sw_alloc_resources(SW *sw, const char *caller, int64_t frames, int in_freq, int out_freq)
{
    // A count beyond int is turned into -1 so that the narrowing cast below cannot wrap it into a
    // small, plausible size.
    if (frames > INT_MAX)
        frames = -1;
    sw->buf = static_cast<MixSample *>(audio_calloc(caller, static_cast<int>(frames), sizeof(MixSample)));
    if (!sw->buf) {
        AUD_log("audio", "Could not allocate buffer for `%s' (%d samples)\n", sw_name(sw->name), static_cast<int>(frames));
    } else if ((sw->rate = st_rate_start(in_freq, out_freq))) {
        return 0;
    }
    // Reached when either the buffer or the converter is missing. The voice is left without
    // resources, and the caller still has to unlink and free it.
    mem_free(sw->buf);
    sw->buf = nullptr;
    mem_free(sw->name);
    sw->name = nullptr;
    return -1;
}

// Expects a voice without resources: a fresh one, or one that went through audio_pcm_sw_fini. Its
// pointers are overwritten without being released.
int audio_pcm_sw_init(SoftVoiceOut *sw, HostVoiceOut *hw, const char *name, const AudioSettings *as)
{
    audio_pcm_init_info(&sw->info, as);
    sw->hw = hw;
    sw->active = 0;
    // Host rate over card rate in 32.32: a 48000 Hz host and a 24000 Hz card give 2 << 32, two
    // host samples for each card frame.
    sw->ratio = (static_cast<int64_t>(hw->info.freq) << 32) / sw->info.freq;
    sw->total_hw_samples_mixed = 0;
    sw->empty = 1;
    sw->conv = mixeng_conv[conv_index(sw->info)];
    sw->name = name ? str_dup(name) : nullptr;
    // The buffer has the size of the host's mix buffer, which is the limit audio_pcm_sw_write
    // keeps to. Conversion runs from the card's rate to the host's.
    return audio_pcm_sw_alloc_resources(sw, "audio_pcm_sw_alloc_resources_out", hw->samples, sw->info.freq,
                                        hw->info.freq);
}

// The acquired count is not set here; AUD_activate_in sets it when reading begins.
int audio_pcm_sw_init(SoftVoiceIn *sw, HostVoiceIn *hw, const char *name, const AudioSettings *as)
{
    audio_pcm_init_info(&sw->info, as);
    sw->hw = hw;
    sw->active = 0;
    // The inverse of the playback ratio, card over host, so capture_yield multiplies by it where
    // playback divides.
    sw->ratio = (static_cast<int64_t>(sw->info.freq) << 32) / hw->info.freq;
    sw->clip = mixeng_clip[conv_index(sw->info)];
    sw->name = name ? str_dup(name) : nullptr;
    // Sized by what one read yields (host samples * card rate / host rate, rounded up): the
    // inverse asked for hundreds of megabytes at a guest-chosen 1 Hz and overflowed above the
    // host's rate.
    int64_t frames = (static_cast<int64_t>(hw->samples) * sw->info.freq + hw->info.freq - 1) / hw->info.freq;
    // For 1024 host samples at 44100 Hz and an 8000 Hz card, 185.76 frames round up to 186.
    // Conversion runs from the host's rate to the card's.
    return audio_pcm_sw_alloc_resources(sw, "audio_pcm_sw_alloc_resources_in", frames, hw->info.freq,
                                        sw->info.freq);
}

// ---- host voices ----

template <typename SW>
typename VoiceDir<SW>::HW *audio_pcm_hw_add_new(const AudioSettings *as)
{
    using Dir = VoiceDir<SW>;
    using HW = typename Dir::HW;
    const AudioDriver *drv = audio_core.drv;
    // A spent budget is an ordinary outcome, not an error: audio_pcm_hw_add then falls back to
    // sharing a voice.
    if (!Dir::budget())
        return nullptr;
    if (audio_check_failed(Dir::ADD_NEW, !drv)) {
        AUD_log("audio", "No host audio driver\n");
        return nullptr;
    }
    if (audio_check_failed(Dir::ADD_NEW, !drv->pcm_ops)) {
        AUD_log("audio", "Host audio driver without pcm_ops\n");
        return nullptr;
    }
    // The driver gives the size, so its own record can extend the host voice, which has to come
    // first in it.
    auto *hw = static_cast<HW *>(audio_calloc(Dir::ADD_NEW, 1, Dir::voice_size(drv)));
    if (!hw) {
        AUD_log("audio", "Can not allocate voice `%s' size %d\n", drv->name, Dir::voice_size(drv));
        return nullptr;
    }
    hw->pcm_ops = drv->pcm_ops;
    // The driver must fill in `info` and `samples` here, as the steps below read both. When init
    // fails the record is just freed; failures after it also go through the driver's fini.
    if (Dir::hw_init(hw, as)) {
        mem_free(hw);
        return nullptr;
    }
    if (audio_check_failed(Dir::ADD_NEW, hw->samples <= 0)) {
        AUD_log("audio", "hw->samples=%d\n", hw->samples);
    } else {
        // Chosen after init because it depends on the format the driver settled on, which may
        // differ from the requested one.
        Dir::hw_routine(hw);
        Dir::hw_buffer(hw) = static_cast<MixSample *>(audio_calloc(Dir::ALLOC, hw->samples, sizeof(MixSample)));
        if (Dir::hw_buffer(hw)) {
            // The voice becomes visible and uses up budget only once its buffer exists, so the
            // failure paths need not undo either. Taps come last, as they copy the voice's format
            // and rate.
            audio_list_insert_head(Dir::head(), hw);
            Dir::budget()--;
            Dir::hw_attached(hw);
            return hw;
        }
        AUD_log("audio", "Could not allocate %s buffer (%d samples)\n", Dir::BUFFER, hw->samples);
    }
    Dir::hw_fini(hw);
    mem_free(hw);
    return nullptr;
}

// Compares formats alone; whether the voice is enabled or already has users plays no part.
template <typename HW>
HW *audio_pcm_hw_find_specific(HW *head, const AudioSettings *as)
{
    for (HW *hw = head; hw; hw = hw->next) {
        if (audio_pcm_info_eq(&hw->info, as))
            return hw;
    }
    return nullptr;
}

// A new host voice when fixed settings are greedy, else one with these settings, else a new one,
// else any.
template <typename SW>
typename VoiceDir<SW>::HW *audio_pcm_hw_add(const AudioSettings *as)
{
    using Dir = VoiceDir<SW>;
    typename Dir::HW *hw;
    // Greedy asks for a host voice per soft voice. When none can be made, the search below still
    // runs and may share one.
    if (Dir::fixed().enabled && Dir::fixed().greedy && (hw = audio_pcm_hw_add_new<SW>(as)))
        return hw;
    if ((hw = audio_pcm_hw_find_specific(Dir::head(), as)) || (hw = audio_pcm_hw_add_new<SW>(as)))
        return hw;
    // The format may differ from the request. That works because each soft voice converts and
    // resamples between its own settings and the host's. Null when there is no host voice at all.
    return Dir::head();
}

// A host voice without soft voices is collected.
template <typename SW>
void audio_pcm_hw_gc(typename VoiceDir<SW>::HW *hw)
{
    using Dir = VoiceDir<SW>;
    // Callers unlink their soft voice first and then call this, so the last user to leave triggers
    // the release.
    if (hw->sw_head)
        return;
    // Taps hold a pointer back to this voice and must go before it is freed. The driver's fini
    // runs last, while the record is still valid.
    Dir::hw_detached(hw);
    audio_list_remove(Dir::head(), hw);
    Dir::budget()++;
    mem_free(Dir::hw_buffer(hw));
    Dir::hw_buffer(hw) = nullptr;
    Dir::hw_fini(hw);
    mem_free(hw);
}

// The host voice may be freed along with its last soft voice, so callers must not touch it
// afterwards unless they know of another user.
template <typename SW>
void audio_close(SW *sw)
{
    auto *hw = sw->hw;
    audio_pcm_sw_fini(sw);
    audio_list_remove(hw->sw_head, sw);
    audio_pcm_hw_gc<SW>(hw);
    mem_free(sw);
}

template <typename SW>
SW *audio_pcm_create_voice_pair(const char *name, const AudioSettings *as)
{
    using Dir = VoiceDir<SW>;
    // With fixed settings the host voice keeps to the configured format; the soft voice is still
    // set up with the card's own `as`, and resampling bridges the two.
    const AudioSettings *hw_as = Dir::fixed().enabled ? &Dir::fixed().settings : as;
    auto *sw = static_cast<SW *>(audio_calloc(Dir::PAIR, 1, sizeof(SW)));
    if (!sw) {
        AUD_log("audio", "Could not allocate soft voice `%s' (%zu bytes)\n", sw_name(name), sizeof(SW));
        return nullptr;
    }
    auto *hw = audio_pcm_hw_add<SW>(hw_as);
    if (!hw) {
        mem_free(sw);
        return nullptr;
    }
    // Linked before initialisation, so the failure path has to unlink it. The collection that
    // follows also drops a host voice that was created just for this one.
    audio_list_insert_head(hw->sw_head, sw);
    if (audio_pcm_sw_init(sw, hw, name, as)) {
        audio_list_remove(hw->sw_head, sw);
        audio_pcm_hw_gc<SW>(hw);
        mem_free(sw);
        return nullptr;
    }
    return sw;
}

// A null voice is accepted and ignored. A null card is refused, and the voice then stays open.
template <typename SW>
void audio_close_voice(SoundCard *card, SW *sw)
{
    if (!sw)
        return;
    if (audio_check_failed(VoiceDir<SW>::CLOSE, !card)) {
        AUD_log("audio", "card=%p\n", static_cast<void *>(card));
        return;
    }
    audio_close(sw);
}

// `sw` is null or a voice to be reopened with new settings. The caller must replace its pointer
// with the result: the old voice may have been closed, kept for draining, or rebuilt in place, and
// after a null result it must not be used.
template <typename SW>
SW *audio_open_voice(SoundCard *card, SW *sw, const char *name, void *callback_opaque, AudioCallbackFn callback_fn,
                     const AudioSettings *as)
{
    using Dir = VoiceDir<SW>;
    constexpr bool playback = std::is_same_v<SW, SoftVoiceOut>;
    const char *func = Dir::OPEN;
    // The order of these checks matters: `as` has to be known non-null before it is validated.
    bool invalid = audio_check_failed(func, !card || !name || !callback_fn || !as);
    if (invalid) {
        AUD_log("audio", "card=%p name=%p callback_fn=%p as=%p\n", static_cast<void *>(card),
                static_cast<const void *>(name), reinterpret_cast<void *>(callback_fn), static_cast<const void *>(as));
    } else if ((invalid = audio_check_failed(func, audio_validate_settings(as)))) {
        audio_print_settings(as);
    } else if ((invalid = audio_check_failed(func, !audio_core.drv))) {
        AUD_log("audio", "Can not open `%s' (no host audio driver)\n", name);
    }
    if (invalid) {
        audio_close_voice(card, sw);
        return nullptr;
    }
    // An unchanged format returns the voice as it stands, including its name, callback and volume.
    if (sw && audio_pcm_info_eq(&sw->info, as))
        return sw;

    int live = 0;
    SW *old_sw = nullptr;
    if constexpr (playback) {
        // Applies to a stopped playback voice with samples still waiting. Instead of cutting them
        // off, the old voice is left to play out and a new one is opened beside it.
        if (audio_conf.plive && sw && !sw->active && !sw->empty) {
            live = sw->total_hw_samples_mixed;
            if (live) {
                // The old voice stays attached until the playback loop collects it, drained.
                old_sw = sw;
                // A null callback on an inactive voice is the mark audio_run_out looks for when it
                // collects voices.
                old_sw->callback.fn = nullptr;
                sw = nullptr;
            }
        }
    }
    // Without fixed settings the new format may call for another host voice, so the pair is made
    // afresh. With them the host format cannot change, and rebuilding the soft side is enough.
    if (!Dir::fixed().enabled && sw) {
        audio_close_voice(card, sw);
        sw = nullptr;
    }
    if (sw) {
        auto *hw = sw->hw;
        if (!hw) {
            AUD_log("audio", "Internal logic error voice `%s' has no hardware store\n", sw_name(sw->name));
            audio_close_voice(card, sw);
            return nullptr;
        }
        // The host voice and the list link are kept; only the buffer, converter and name are
        // replaced. The voice stays linked throughout, which is why a failure can close it the
        // usual way.
        audio_pcm_sw_fini(sw);
        if (audio_pcm_sw_init(sw, hw, name, as)) {
            audio_close_voice(card, sw);
            return nullptr;
        }
    } else {
        sw = audio_pcm_create_voice_pair<SW>(name, as);
        if (!sw) {
            AUD_log("audio", "Failed to create voice `%s'\n", name);
            return nullptr;
        }
    }
    sw->card = card;
    // A rebuilt or new voice starts at nominal volume, so a card that wants another level has to
    // set it again after opening.
    sw->vol = nominal_volume;
    sw->callback = {callback_opaque, callback_fn};
    if constexpr (playback) {
        if (live) {
            int64_t mixed = (static_cast<int64_t>(live) << old_sw->info.shift) * old_sw->info.bytes_per_second /
                            sw->info.bytes_per_second;
            int64_t total = sw->total_hw_samples_mixed + mixed;
            // Kept within the mix buffer, so the counts stay consistent.
            sw->total_hw_samples_mixed = static_cast<int>(total > sw->hw->samples ? sw->hw->samples : total);
            sw->empty = sw->total_hw_samples_mixed == 0;
        }
    }
    return sw;
}

// Scales the nominal level by left/255 and right/255: 255 gives nominal, 0 gives silence.
// Multiplying before dividing keeps the precision an integer division would lose.
template <typename SW>
void audio_set_volume(SW *sw, int mute, uint8_t left, uint8_t right)
{
    if (!sw)
        return;
    sw->vol.mute = mute;
    sw->vol.l = nominal_volume.l * left / 255;
    sw->vol.r = nominal_volume.r * right / 255;
}

}  // namespace

// ---- pcm info ----

void audio_pcm_init_info(AudioPcmInfo *info, const AudioSettings *as)
{
    // These defaults describe U8, which is also what an unknown format code ends up as.
    int bits = 8, sign = 0;
    switch (as->fmt) {
    case AUD_FMT_S8: sign = 1; break;
    case AUD_FMT_U8: break;
    case AUD_FMT_S16: sign = 1; [[fallthrough]];
    case AUD_FMT_U16: bits = 16; break;
    case AUD_FMT_S32: sign = 1; [[fallthrough]];
    case AUD_FMT_U32: bits = 32; break;
    default: break;
    }
    info->freq = as->freq;
    info->bits = bits;
    info->sign = sign;
    info->nchannels = as->nchannels;
    // Stereo adds one to the log2 of the sample's bytes: 16-bit stereo gives 1 + 1 = 2, so 4 bytes
    // per frame, an align mask of 3 and 176400 bytes per second at 44100 Hz.
    info->shift = (as->nchannels == 2) + (bits == 16) + 2 * (bits == 32);
    info->align = (1 << info->shift) - 1;
    info->bytes_per_second = info->freq << info->shift;
    info->swap_endianness = as->endianness != 0;
}

// Expands the settings first so both sides are in the same terms. Align, shift and bytes per
// second follow from the compared fields and need no test of their own.
int audio_pcm_info_eq(const AudioPcmInfo *info, const AudioSettings *as)
{
    AudioPcmInfo other;
    audio_pcm_init_info(&other, as);
    return info->freq == other.freq && info->nchannels == other.nchannels && info->sign == other.sign &&
           info->bits == other.bits && info->swap_endianness == other.swap_endianness;
}

// The position of a sample width in the conversion tables. An unexpected width is logged and
// treated as 8 bits, so the result is always a valid index.
int audio_bits_to_index(int bits)
{
    switch (bits) {
    case 8: return 0;
    case 16: return 1;
    case 32: return 2;
    default:
        audio_check_failed("bits_to_index", 1);
        AUD_log(nullptr, "invalid bits %d\n", bits);
        return 0;
    }
}

// ---- the write and read paths ----

int audio_pcm_sw_write(SoftVoiceOut *sw, const void *buf, int bytes)
{
    HostVoiceOut *hw = sw->hw;
    int hwsamples = hw->samples;
    int live = sw->total_hw_samples_mixed;
    if (audio_check_failed("audio_pcm_sw_write", live < 0 || live > hwsamples)) {
        AUD_log("audio", "live=%d hw->samples=%d\n", live, hwsamples);
        return 0;
    }
    // Full: the card has to offer the data again after playback has made room.
    if (live == hwsamples)
        return 0;

    // Each voice writes behind its own mixed samples, counted from the shared read position. With
    // 1024 samples, rpos 900 and 300 mixed, writing starts at 176.
    int wpos = (hw->rpos + live) % hwsamples;
    int frames = bytes >> sw->info.shift;
    int dead = hwsamples - live;
    // How many card frames fit in the free room, the same division as in audio_get_free.
    int64_t lim = static_cast<int64_t>((static_cast<uint64_t>(dead) << 32) / sw->ratio);
    // The work buffer holds hwsamples frames: at card rates above the host's, a write is capped
    // there and the rest goes next time (it used to overflow the heap).
    if (lim > hwsamples)
        lim = hwsamples;
    int swlim = lim < frames ? static_cast<int>(lim) : frames;
    if (swlim > 0)
        sw->conv(sw->buf, buf, swlim, &sw->vol);

    int pos = 0, total = 0, ret = 0;
    // Takes more than one pass when the free region wraps: a pass stops at the end of the buffer
    // and the next continues at position 0.
    while (swlim > 0) {
        dead = hwsamples - live;
        int blck = dead < hwsamples - wpos ? dead : hwsamples - wpos;
        // The ring is full. Input left over is not counted in `ret`, so the caller learns that it
        // was not taken.
        if (!blck)
            break;
        int isamp = swlim, osamp = blck;
        // Both counts go in as limits and come back as what was used. The output is added to the
        // mix buffer, which lets several voices share it.
        st_rate_flow_mix(sw->rate, sw->buf + pos, hw->mix_buf + wpos, &isamp, &osamp);
        ret += isamp;
        swlim -= isamp;
        pos += isamp;
        live += osamp;
        wpos = (wpos + osamp) % hwsamples;
        total += osamp;
    }
    // Two units are kept apart here: `total` is in host samples and feeds the fill count, while
    // `ret` is in card frames and becomes the byte count returned.
    sw->total_hw_samples_mixed += total;
    sw->empty = sw->total_hw_samples_mixed == 0;
    return ret << sw->info.shift;
}

int audio_pcm_sw_read(SoftVoiceIn *sw, void *buf, int bytes)
{
    HostVoiceIn *hw = sw->hw;
    int live = hw->total_samples_captured - sw->total_hw_samples_acquired;
    if (audio_check_failed("audio_pcm_sw_get_rpos_in", live < 0 || live > hw->samples)) {
        AUD_log("audio", "live=%d hw->samples=%d\n", live, hw->samples);
        return 0;
    }
    // The oldest unread sample lies `live` behind the write position; adding the buffer size keeps
    // the value positive. With wpos 100, 300 unread and 1024 samples it is 824.
    int rpos = (hw->wpos - live + hw->samples) % hw->samples;
    if (audio_check_failed("audio_pcm_sw_read", live < 0 || live > hw->samples)) {
        AUD_log("audio", "live_in=%d hw->samples=%d\n", live, hw->samples);
        return 0;
    }
    if (!live)
        return 0;
    int want = bytes >> sw->info.shift;
    int yield = capture_yield(live, sw->ratio);
    // The request is cut to what the unread samples can yield, which also keeps the output within
    // the work buffer sized for that in audio_pcm_sw_init.
    int swlim = yield < want ? yield : want;

    int ret = 0, total = 0;
    while (swlim > 0) {
        // The readable stretch runs to the write position, or to the buffer's end when the data
        // wraps. From 824 with wpos 100 that is 200 samples, then 100 from position 0. Equal
        // positions with data unread mean a full ring, which also reads to the end first.
        int isamp = hw->wpos - rpos;
        if (isamp <= 0)
            isamp = hw->samples - rpos;
        // Never past what was captured: when the converter leaves output room after the last
        // live frame, the loop used to read on into old samples and acquire more than there was.
        if (isamp > live - total)
            isamp = live - total;
        if (isamp <= 0)
            break;
        int osamp = swlim;
        if (audio_check_failed("audio_pcm_sw_read", osamp < 0)) {
            AUD_log("audio", "osamp=%d\n", osamp);
            return 0;
        }
        st_rate_flow(sw->rate, hw->conv_buf + rpos, sw->buf + ret, &isamp, &osamp);
        // No progress on either side would repeat forever, so the loop ends.
        if (!isamp && !osamp)
            break;
        swlim -= osamp;
        rpos = (rpos + isamp) % hw->samples;
        ret += osamp;
        total += isamp;
    }
    // Clipping waits until the whole read has been gathered in the work buffer, so volume and
    // format conversion are not part of the loop.
    sw->clip(buf, sw->buf, ret);
    sw->total_hw_samples_acquired += total;
    return ret << sw->info.shift;
}

// Measured from the slowest active reader, so this is the part of the ring that must not be
// overwritten yet.
int audio_pcm_hw_get_live_in(HostVoiceIn *hw)
{
    int live = hw->total_samples_captured - audio_pcm_hw_find_min_in(hw);
    if (audio_check_failed("audio_pcm_hw_get_live_in", live < 0 || live > hw->samples)) {
        AUD_log("audio", "live=%d hw->samples=%d\n", live, hw->samples);
        return 0;
    }
    return live;
}

// The smallest count among voices that are active or still draining: with 512 and 300 mixed, 300
// can be played, since beyond that one voice is missing from the mix. `nb_live` is the number of
// such voices and may be null.
int audio_pcm_hw_get_live_out(HostVoiceOut *hw, int *nb_live)
{
    int m = INT_MAX, n = 0;
    for (SoftVoiceOut *sw = hw->sw_head; sw; sw = sw->next) {
        if (sw->active || !sw->empty) {
            if (sw->total_hw_samples_mixed < m)
                m = sw->total_hw_samples_mixed;
            n++;
        }
    }
    if (nb_live)
        *nb_live = n;
    // Without this the INT_MAX starting value would fail the range check below.
    if (!n)
        return 0;
    if (audio_check_failed("audio_pcm_hw_get_live_out", m < 0 || m > hw->samples)) {
        AUD_log("audio", "live=%d hw->samples=%d\n", m, hw->samples);
        return 0;
    }
    return m;
}

// Converts mix samples into `pcm_buf`, a ring with the same number of frames and the same
// positions as the mix buffer. `pending` frames there are still waiting for the device and may not
// be overwritten.
int audio_pcm_hw_clip_out(HostVoiceOut *hw, void *pcm_buf, int live, int pending)
{
    int left = hw->samples - pending;
    int decr = live < left ? live : left;
    int rpos = hw->rpos, clipped = 0;
    auto *dst = static_cast<uint8_t *>(pcm_buf);
    // With 1024 samples, 200 pending, 1000 live and rpos 900, 824 frames are due: 124 up to the
    // end, then 700 from the start, leaving rpos at 700.
    while (decr > 0) {
        int left_till_end = hw->samples - rpos;
        int n = decr < left_till_end ? decr : left_till_end;
        hw->clip(dst + (rpos << hw->info.shift), hw->mix_buf + rpos, n);
        rpos = (rpos + n) % hw->samples;
        decr -= n;
        clipped += n;
    }
    // Moves the read position but not the soft voices' counts; audio_run_out lowers those by what
    // the driver reports as played.
    hw->rpos = rpos;
    return clipped;
}

// ---- the voice API ----

SoftVoiceOut *AUD_open_out(SoundCard *card, SoftVoiceOut *sw, const char *name, void *callback_opaque,
                           AudioCallbackFn callback_fn, const AudioSettings *as)
{
    return audio_open_voice(card, sw, name, callback_opaque, callback_fn, as);
}

SoftVoiceIn *AUD_open_in(SoundCard *card, SoftVoiceIn *sw, const char *name, void *callback_opaque,
                         AudioCallbackFn callback_fn, const AudioSettings *as)
{
    return audio_open_voice(card, sw, name, callback_opaque, callback_fn, as);
}

void AUD_close_out(SoundCard *card, SoftVoiceOut *sw)
{
    audio_close_voice(card, sw);
}

void AUD_close_in(SoundCard *card, SoftVoiceIn *sw)
{
    audio_close_voice(card, sw);
}

// Without a voice the data counts as fully written, so a card whose voice failed to open does not
// stall. Otherwise the driver's write operation decides how much is taken.
int AUD_write_out(SoftVoiceOut *sw, const void *buf, int bytes)
{
    if (!sw)
        return bytes;
    if (!sw->hw->enabled) {
        AUD_log("audio", "Writing to disabled voice %s\n", sw_name(sw->name));
        return 0;
    }
    return sw->hw->pcm_ops->write(sw, buf, bytes);
}

// Without a voice the full length is reported but `buf` is left as it was.
int AUD_read_in(SoftVoiceIn *sw, void *buf, int bytes)
{
    if (!sw)
        return bytes;
    if (!sw->hw->enabled) {
        AUD_log("audio", "Reading from disabled voice %s\n", sw_name(sw->name));
        return 0;
    }
    return sw->hw->pcm_ops->read(sw, buf, bytes);
}

void AUD_activate_out(SoftVoiceOut *sw, int on)
{
    if (!sw || sw->active == on)
        return;
    HostVoiceOut *hw = sw->hw;
    if (on) {
        // Cancels a stop that was waiting for the last samples to play; otherwise audio_run_out
        // could still act on the old request.
        hw->pending_disable = 0;
        if (!hw->enabled) {
            hw->enabled = 1;
            // While the machine is stopped the voice is only marked as enabled, and the driver is
            // not told here.
            if (audio_core.vm_running) {
                hw->pcm_ops->ctl_out(hw, VOICE_ENABLE, audio_conf.try_poll_out);
                audio_reset_timer();
            }
        }
    } else if (hw->enabled) {
        // `sw` still counts as active, because its flag is written at the end, so a count of one
        // means it is the last. The host voice is not stopped here: audio_run_out does that once
        // the mixed samples have drained.
        int nb_active = 0;
        for (SoftVoiceOut *temp = hw->sw_head; temp; temp = temp->next)
            nb_active += temp->active != 0;
        hw->pending_disable = nb_active == 1;
    }
    // Taps follow the host voice rather than this soft voice, so they go on capturing while it
    // drains and are switched off in audio_run_out.
    for (SoftCaptureVoice *sc = hw->cap_head; sc; sc = sc->next) {
        sc->sw.active = hw->enabled;
        if (hw->enabled)
            audio_capture_maybe_changed(sc->cap, 1);
    }
    sw->active = on;
}

void AUD_activate_in(SoftVoiceIn *sw, int on)
{
    if (!sw || sw->active == on)
        return;
    HostVoiceIn *hw = sw->hw;
    if (on) {
        if (!hw->enabled) {
            hw->enabled = 1;
            if (audio_core.vm_running)
                hw->pcm_ops->ctl_in(hw, VOICE_ENABLE, audio_conf.try_poll_in);
        }
        // Reading starts from now: samples captured before activation are treated as already read.
        sw->total_hw_samples_acquired = hw->total_samples_captured;
    } else if (hw->enabled) {
        int nb_active = 0;
        for (SoftVoiceIn *temp = hw->sw_head; temp; temp = temp->next)
            nb_active += temp->active != 0;
        // `sw` is the last active reader, counted while its flag is still set. Capture has nothing
        // to drain, so the host voice stops at once, unlike playback.
        if (nb_active == 1) {
            hw->enabled = 0;
            hw->pcm_ops->ctl_in(hw, VOICE_DISABLE, audio_conf.try_poll_in);
        }
    }
    sw->active = on;
}

void AUD_volume_out(SoftVoiceOut *sw, int mute, uint8_t left, uint8_t right)
{
    audio_set_volume(sw, mute, left, right);
}

void AUD_volume_in(SoftVoiceIn *sw, int mute, uint8_t left, uint8_t right)
{
    audio_set_volume(sw, mute, left, right);
}

int AUD_active_out(SoftVoiceOut *sw)
{
    return sw ? sw->active : 0;
}

int AUD_active_in(SoftVoiceIn *sw)
{
    return sw ? sw->active : 0;
}

// The stamp is the host voice's sample clock, to be handed back to AUD_elapsed_usec_out later.
// Without a voice it is not written.
void AUD_stamp_out(SoftVoiceOut *sw, uint64_t *stamp)
{
    if (sw)
        *stamp = sw->hw->sample_clock;
}

void AUD_stamp_in(SoftVoiceIn *sw, uint64_t *stamp)
{
    if (sw)
        *stamp = sw->hw->sample_clock;
}

namespace {

// Samples played since the stamp, in microseconds. The historic form multiplied by the rate and
// divided by 10^6, which is no time at all (one second at 44100 Hz gave 1944).
uint64_t elapsed_usec(uint64_t clock, uint64_t stamp, int freq)
{
    uint64_t delta = clock >= stamp ? clock - stamp : UINT64_MAX - stamp + clock;
    if (!delta)
        return 0;
    // Takes the scaling through a 64-bit multiply and divide helper, since the plain product could
    // overflow. At 44100 Hz, 22050 samples give 500000 microseconds.
    return u64_mul_div(delta, 1000000, static_cast<uint32_t>(freq));
}

}  // namespace

// The clock counts host samples, so the host's rate is the right divisor, not the card's.
uint64_t AUD_elapsed_usec_out(SoftVoiceOut *sw, const uint64_t *stamp)
{
    return sw ? elapsed_usec(sw->hw->sample_clock, *stamp, sw->hw->info.freq) : 0;
}

uint64_t AUD_elapsed_usec_in(SoftVoiceIn *sw, const uint64_t *stamp)
{
    return sw ? elapsed_usec(sw->hw->sample_clock, *stamp, sw->hw->info.freq) : 0;
}

// The size is in the host's format: 1024 samples of 16-bit stereo make 4096 bytes, whatever the
// card's own settings are.
int AUD_out_buffer_bytes(SoftVoiceOut *sw)
{
    if (!sw)
        return 0;
    return sw->hw->samples << sw->hw->info.shift;
}

// ---- the run loops ----

void audio_run_out()
{
    AudioCore *s = &audio_core;
    HostVoiceOut *next_hw;
    for (HostVoiceOut *hw = s->hw_head_out; hw; hw = next_hw) {
        // The clean-up below may free this voice.
        next_hw = hw->next;
        if (!hw->enabled)
            continue;
        int nb_live;
        int live = audio_pcm_hw_get_live_out(hw, &nb_live);

        // A requested stop takes effect when no voice is active or still holds samples. The taps
        // are then switched off and their capture points re-evaluated, as other host voices may
        // still feed them.
        if (hw->pending_disable && !nb_live) {
            hw->enabled = 0;
            hw->pending_disable = 0;
            hw->pcm_ops->ctl_out(hw, VOICE_DISABLE, audio_conf.try_poll_out);
            for (SoftCaptureVoice *sc = hw->cap_head; sc; sc = sc->next) {
                sc->sw.active = 0;
                audio_recalc_and_notify_capture(sc->cap);
            }
            continue;
        }

        SoftVoiceOut *next_sw;
        // At least one contributing voice has nothing mixed, so nothing can be played yet. Active
        // voices with room are asked for data and playback is tried again on the next run.
        if (!live) {
            for (SoftVoiceOut *sw = hw->sw_head; sw; sw = next_sw) {
                next_sw = sw->next;
                if (sw->active) {
                    int free = audio_get_free(sw);
                    // An active voice has a callback: audio_open_voice refuses a null one and
                    // clears it on an inactive voice only.
                    if (free > 0)
                        sw->callback.fn(sw->callback.opaque, free);
                }
            }
            continue;
        }

        // The driver moves the read position, and the capture step needs to know where the played
        // span began.
        int prev_rpos = hw->rpos;
        int played = hw->pcm_ops->run_out(hw, live);
        if (audio_check_failed("audio_run_out", hw->rpos >= hw->samples)) {
            AUD_log("audio", "hw->rpos=%d hw->samples=%d played=%d\n", hw->rpos, hw->samples, played);
            hw->rpos = 0;
        }
        if (played > 0) {
            hw->sample_clock += played;
            // Must come before the callbacks below, which may mix new data into the span that is
            // cleared here.
            audio_capture_mix_and_clear(hw, prev_rpos, played);
        }

        bool cleanup = false;
        for (SoftVoiceOut *sw = hw->sw_head; sw; sw = next_sw) {
            next_sw = sw->next;
            if (!sw->active && sw->empty)
                continue;
            // Keeps the count from going below zero. The lowered amount also applies to the voices
            // after this one.
            if (audio_check_failed("audio_run_out", played > sw->total_hw_samples_mixed)) {
                AUD_log("audio", "played=%d sw->total_hw_samples_mixed=%d\n", played, sw->total_hw_samples_mixed);
                played = sw->total_hw_samples_mixed;
            }
            sw->total_hw_samples_mixed -= played;
            if (!sw->total_hw_samples_mixed) {
                sw->empty = 1;
                // An inactive voice without a callback was left behind by audio_open_voice to play
                // out. Closing waits for a separate pass, since it can free the host voice this
                // loop is still using.
                cleanup |= !sw->active && !sw->callback.fn;
            }
            if (sw->active) {
                int free = audio_get_free(sw);
                if (free > 0)
                    sw->callback.fn(sw->callback.opaque, free);
            }
        }

        if (cleanup) {
            for (SoftVoiceOut *sw = hw->sw_head; sw; sw = next_sw) {
                next_sw = sw->next;
                // Closing the last soft voice frees the host voice too: only next_sw is read after.
                if (!sw->active && !sw->callback.fn)
                    audio_close(sw);
            }
        }
    }
}

// Counters are rebased on every run, so they stay small instead of growing with the time captured.
void audio_run_in()
{
    for (HostVoiceIn *hw = audio_core.hw_head_in; hw; hw = hw->next) {
        if (!hw->enabled)
            continue;
        int captured = hw->pcm_ops->run_in(hw);
        // Taken before the new samples are added, so it reflects what the active voices had read
        // up to now.
        int min = audio_pcm_hw_find_min_in(hw);
        // With 500 captured, voices at 300 and 450 and 100 new samples, the minimum of 300 is
        // removed: the total becomes 300 and the voices 0 and 150, leaving 300 and 150 unread.
        hw->total_samples_captured += captured - min;
        hw->sample_clock += captured;
        SoftVoiceIn *next_sw;
        for (SoftVoiceIn *sw = hw->sw_head; sw; sw = next_sw) {
            next_sw = sw->next;
            // Inactive voices are shifted as well, but their count has no meaning until
            // AUD_activate_in sets it again.
            sw->total_hw_samples_acquired -= min;
            if (sw->active) {
                int avail = audio_get_avail(sw);
                if (avail > 0)
                    sw->callback.fn(sw->callback.opaque, avail);
            }
        }
    }
}
