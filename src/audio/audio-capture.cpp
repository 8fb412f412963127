// Capture points: taps on the mixed playback. Every host playback voice feeds each capture point
// through a soft capture voice that resamples what it plays into the point's own mix buffer; each
// audio pass converts that into the capture's format and hands it to the clients.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "audio/audio-int.h"

namespace {

// capture_voice_of turns a pointer to `sw` into a pointer to the whole record. That holds just as
// long as `sw` is the first member of a standard-layout type, so moving it must break the build.
static_assert(std::is_standard_layout_v<SoftCaptureVoice> && offsetof(SoftCaptureVoice, sw) == 0);

// Use it on voices taken from a capture point's own `sw_head`: audio_attach_capture fills that
// list with embedded `sw` members. An ordinary soft voice has no surrounding record.
SoftCaptureVoice *capture_voice_of(SoftVoiceOut *sw)
{
    return reinterpret_cast<SoftCaptureVoice *>(sw);
}

// The played mix samples are already in the mix format: nothing to convert.
void noop_conv(MixSample *, const void *, int, const MixVolume *) {}

enum : int { AUD_CNOTIFY_ENABLE = 0, AUD_CNOTIFY_DISABLE = 1 };

// A match lets AUD_add_capture share one point between clients that want the same format; null
// means a new point is needed.
CaptureVoice *audio_pcm_capture_find_specific(const AudioSettings *as)
{
    for (CaptureVoice *cap = audio_core.cap_head; cap; cap = cap->next) {
        if (audio_pcm_info_eq(&cap->hw.info, as))
            return cap;
    }
    return nullptr;
}

// Frees memory and nothing else. The point must be off the core's list, or not yet on it, and have
// no callbacks or soft voices left.
void capture_point_free(CaptureVoice *cap)
{
    mem_free(cap->hw.mix_buf);
    mem_free(cap->buf);
    mem_free(cap);
}

}  // namespace

// Clients hear of changes, not of repeated states, so callers may report the same state as often
// as they like.
void audio_capture_maybe_changed(CaptureVoice *cap, int enabled)
{
    if (cap->hw.enabled == enabled)
        return;
    cap->hw.enabled = enabled;
    for (CaptureCallback *cb = cap->cb_head; cb; cb = cb->next)
        cb->ops.notify(cb->opaque, enabled ? AUD_CNOTIFY_ENABLE : AUD_CNOTIFY_DISABLE);
}

// The point counts as enabled while at least one of its soft voices is active. Call it after a
// voice has gone inactive or been unlinked.
void audio_recalc_and_notify_capture(CaptureVoice *cap)
{
    int enabled = 0;
    for (SoftVoiceOut *sw = cap->hw.sw_head; sw; sw = sw->next) {
        if (sw->active) {
            enabled = 1;
            break;
        }
    }
    audio_capture_maybe_changed(cap, enabled);
}

// Each soft capture voice sits in two lists, the point's and the host voice's, and must leave both
// before it is freed.
void audio_detach_capture(HostVoiceOut *hw)
{
    SoftCaptureVoice *next;
    for (SoftCaptureVoice *sc = hw->cap_head; sc; sc = next) {
        next = sc->next;
        CaptureVoice *cap = sc->cap;
        // Read before the free, because the recalculation below must run after the voice has left
        // the point's list.
        int was_active = sc->sw.active;
        if (sc->sw.rate)
            st_rate_stop(sc->sw.rate);
        audio_list_remove(cap->hw.sw_head, &sc->sw);
        audio_list_remove(hw->cap_head, sc);
        mem_free(sc);
        // This may have been the capture's only active voice.
        if (was_active)
            audio_recalc_and_notify_capture(cap);
    }
}

// Detaching first makes this repeatable: a host voice that already has taps gets a fresh set
// instead of a second tap per point.
void audio_attach_capture(HostVoiceOut *hw)
{
    audio_detach_capture(hw);
    for (CaptureVoice *cap = audio_core.cap_head; cap; cap = cap->next) {
        auto *sc = static_cast<SoftCaptureVoice *>(audio_calloc("audio_attach_capture", 1, sizeof(SoftCaptureVoice)));
        if (!sc) {
            AUD_log("audio", "Could not allocate soft capture voice (%zu bytes)\n", sizeof(SoftCaptureVoice));
            return;
        }
        sc->cap = cap;
        sc->source = hw;
        SoftVoiceOut *sw = &sc->sw;
        sw->hw = &cap->hw;
        // The input is the host voice's own mix, so byte counts passed to audio_pcm_sw_write use
        // that voice's shift.
        sw->info = hw->info;
        sw->empty = 1;
        sw->active = hw->enabled;
        sw->conv = noop_conv;
        sw->vol = nominal_volume;
        // 32.32 fixed point: a 22050 Hz voice feeding a 44100 Hz point gives 2 << 32, two point
        // samples per played sample.
        sw->ratio = (static_cast<int64_t>(cap->hw.info.freq) << 32) / sw->info.freq;
        sw->rate = st_rate_start(sw->info.freq, cap->hw.info.freq);
        if (!sw->rate) {
            AUD_log("audio", "Could not start rate conversion for `%s'\n", "unknown");
            mem_free(sc);
            return;
        }
        // Linked once the converter exists, so the failure paths above have nothing to unlink.
        audio_list_insert_head(cap->hw.sw_head, sw);
        audio_list_insert_head(hw->cap_head, sc);
        if (sw->active)
            audio_capture_maybe_changed(cap, 1);
    }
}

// Handles the span just played, which starts at the read position from before playback. It must
// run before new data is mixed there, since mixing adds to what the buffer holds.
void audio_capture_mix_and_clear(HostVoiceOut *hw, int rpos, int samples)
{
    if (hw->enabled) {
        for (SoftCaptureVoice *sc = hw->cap_head; sc; sc = sc->next) {
            SoftVoiceOut *sw = &sc->sw;
            int rpos2 = rpos;
            int n = samples;
            while (n > 0) {
                // A span that wraps goes in two pieces: with 1024 samples, rpos 900 and 300
                // played, 124 come from position 900 and 176 from position 0.
                int till_end = hw->samples - rpos2;
                int to_write = till_end < n ? till_end : n;
                int bytes = to_write << hw->info.shift;
                // The work buffer is borrowed from the played mix, which is why no source buffer
                // is passed below and why the pointer is reset after the loop.
                sw->buf = hw->mix_buf + rpos2;
                int written = audio_pcm_sw_write(sw, nullptr, bytes);
                // A short write means the point's buffer is full. The rest of this span is dropped
                // for this point; the other points still get theirs.
                if (written != bytes) {
                    AUD_log("audio", "Could not mix %d bytes into a capture buffer, mixed %d\n", bytes, written);
                    break;
                }
                n -= to_write;
                rpos2 = (rpos2 + to_write) % hw->samples;
            }
            sw->buf = nullptr;
        }
    }
    // Clearing happens for a disabled voice too, and splits like the loop above. Without a wrap
    // the second call clears zero samples.
    int n = samples < hw->samples - rpos ? samples : hw->samples - rpos;
    mixeng_clear(hw->mix_buf + rpos, n);
    mixeng_clear(hw->mix_buf, samples - n);
}

void audio_run_capture()
{
    for (CaptureVoice *cap = audio_core.cap_head; cap; cap = cap->next) {
        HostVoiceOut *hw = &cap->hw;
        // The smallest count among the contributing voices, so a sample is delivered once they
        // have all mixed into it.
        int live = audio_pcm_hw_get_live_out(hw, nullptr);
        // `live` runs down to zero in the loop; the voices' counts need the original amount.
        int captured = live;
        int rpos = hw->rpos;
        while (live > 0) {
            int left = hw->samples - rpos;
            int to_capture = live < left ? live : left;
            MixSample *src = hw->mix_buf + rpos;
            // Convert before clearing: the next voices add to this region and need it to start
            // from silence.
            hw->clip(cap->buf, src, to_capture);
            mixeng_clear(src, to_capture);
            for (CaptureCallback *cb = cap->cb_head; cb; cb = cb->next)
                cb->ops.capture(cb->opaque, cap->buf, to_capture << hw->info.shift);
            rpos = (rpos + to_capture) % hw->samples;
            live -= to_capture;
        }
        hw->rpos = rpos;

        for (SoftVoiceOut *sw = hw->sw_head; sw; sw = sw->next) {
            // An inactive voice that still has mixed samples is counted down until it is empty.
            if (!sw->active && sw->empty)
                continue;
            if (audio_check_failed("audio_run_capture", captured > sw->total_hw_samples_mixed)) {
                AUD_log("audio", "captured=%d sw->total_hw_samples_mixed=%d\n", captured, sw->total_hw_samples_mixed);
                captured = sw->total_hw_samples_mixed;
            }
            sw->total_hw_samples_mixed -= captured;
            sw->empty = sw->total_hw_samples_mixed == 0;
        }
    }
}

// The returned point may be shared with earlier clients, so `cb_opaque` is what tells them apart
// on removal.
CaptureVoice *AUD_add_capture(const AudioSettings *as, const AudioCaptureOps *ops, void *cb_opaque)
{
    if (audio_validate_settings(as)) {
        AUD_log("audio", "Invalid settings were passed when trying to add capture\n");
        audio_print_settings(as);
        return nullptr;
    }
    auto *cb = static_cast<CaptureCallback *>(audio_calloc("AUD_add_capture", 1, sizeof(CaptureCallback)));
    if (!cb) {
        AUD_log("audio", "Could not allocate capture callback information, size %zu\n", sizeof(CaptureCallback));
        return nullptr;
    }
    cb->ops = *ops;
    cb->opaque = cb_opaque;

    if (CaptureVoice *cap = audio_pcm_capture_find_specific(as)) {
        audio_list_insert_head(cap->cb_head, cb);
        return cap;
    }

    auto *cap = static_cast<CaptureVoice *>(audio_calloc("AUD_add_capture", 1, sizeof(CaptureVoice)));
    if (!cap) {
        AUD_log("audio", "Could not allocate capture voice, size %zu\n", sizeof(CaptureVoice));
        mem_free(cb);
        return nullptr;
    }
    HostVoiceOut *hw = &cap->hw;
    hw->samples = CAPTURE_SAMPLES;
    hw->mix_buf = static_cast<MixSample *>(audio_calloc("AUD_add_capture", hw->samples, sizeof(MixSample)));
    if (!hw->mix_buf) {
        AUD_log("audio", "Could not allocate capture mix buffer (%d samples)\n", hw->samples);
        capture_point_free(cap);
        mem_free(cb);
        return nullptr;
    }
    // Must precede the next allocation, which takes its frame size from `info.shift`.
    audio_pcm_init_info(&hw->info, as);
    cap->buf = audio_calloc("AUD_add_capture", hw->samples, size_t(1) << hw->info.shift);
    if (!cap->buf) {
        AUD_log("audio", "Could not allocate capture buffer (%d samples, each %d bytes)\n", hw->samples, 1 << hw->info.shift);
        capture_point_free(cap);
        mem_free(cb);
        return nullptr;
    }
    hw->clip = mixeng_clip[mixeng_index(hw->info.nchannels == 2, hw->info.sign, hw->info.swap_endianness,
                                        audio_bits_to_index(hw->info.bits))];
    // The point must be listed before the attach loop, which finds points through this list. The
    // callback is linked first too, so it hears the enable notice when a host voice is already
    // running.
    audio_list_insert_head(audio_core.cap_head, cap);
    audio_list_insert_head(cap->cb_head, cb);
    for (HostVoiceOut *out = audio_core.hw_head_out; out; out = out->next)
        audio_attach_capture(out);
    return cap;
}

// Removes the first client with this opaque pointer. When it was the last one, the point itself is
// freed and `cap` is no longer valid.
void AUD_remove_capture(CaptureVoice *cap, void *cb_opaque)
{
    CaptureCallback *cb = cap->cb_head;
    while (cb && cb->opaque != cb_opaque)
        cb = cb->next;
    if (!cb)
        return;
    cb->ops.destroy(cb_opaque);
    audio_list_remove(cap->cb_head, cb);
    mem_free(cb);
    // Other clients still use the point, so its taps and buffers stay.
    if (cap->cb_head)
        return;
    SoftVoiceOut *next;
    // Freeing `sc` also frees `sw`, its first member, hence the early read of `next`.
    for (SoftVoiceOut *sw = cap->hw.sw_head; sw; sw = next) {
        next = sw->next;
        SoftCaptureVoice *sc = capture_voice_of(sw);
        if (sw->rate)
            st_rate_stop(sw->rate);
        audio_list_remove(cap->hw.sw_head, sw);
        audio_list_remove(sc->source->cap_head, sc);
        mem_free(sc);
    }
    audio_list_remove(audio_core.cap_head, cap);
    capture_point_free(cap);
}
