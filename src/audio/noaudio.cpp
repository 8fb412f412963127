// The "none" host driver: plays into nothing and captures silence, at the pace of the virtual
// clock, so guests see their sound cards progress; the fallback when no other driver works.
#include <climits>

#include "audio/audio-int.h"
#include "core/timer.h"

namespace {

struct NoVoiceOut {
    HostVoiceOut hw;
    int64_t old_ticks;   // virtual-clock time of the previous run
};

struct NoVoiceIn {
    HostVoiceIn hw;
    int64_t old_ticks;
};

// The frames due since the previous run, at the voice's byte rate (at most 2^31 - 1 bytes).
int no_frames_due(int64_t *old_ticks, const AudioPcmInfo &info)
{
    int64_t now = clock_read(vm_clock);
    int64_t ticks = now - *old_ticks;
    uint64_t bytes = ticks > 0 ? u64_mul_div(static_cast<uint64_t>(ticks), info.bytes_per_second, 1000000000) : 0;
    if (bytes > INT_MAX)
        bytes = INT_MAX;
    *old_ticks = now;
    return static_cast<int>(bytes) >> info.shift;
}

int no_run_out(HostVoiceOut *hw, int live)
{
    auto *no = reinterpret_cast<NoVoiceOut *>(hw);
    int samples = no_frames_due(&no->old_ticks, hw->info);
    int decr = live < samples ? live : samples;
    hw->rpos = (hw->rpos + decr) % hw->samples;
    return decr;
}

int no_init_out(HostVoiceOut *hw, const AudioSettings *as)
{
    audio_pcm_init_info(&hw->info, as);
    hw->samples = 1024;
    return 0;
}

void no_fini_out(HostVoiceOut *) {}

int no_ctl_out(HostVoiceOut *, int, int)
{
    return 0;
}

int no_init_in(HostVoiceIn *hw, const AudioSettings *as)
{
    audio_pcm_init_info(&hw->info, as);
    hw->samples = 1024;
    return 0;
}

void no_fini_in(HostVoiceIn *) {}

// The frames counted as captured are whatever the conversion buffer holds: zeros.
int no_run_in(HostVoiceIn *hw)
{
    auto *no = reinterpret_cast<NoVoiceIn *>(hw);
    int live = audio_pcm_hw_get_live_in(hw);
    int dead = hw->samples - live;
    if (!dead)
        return 0;
    int samples = no_frames_due(&no->old_ticks, hw->info);
    return samples < dead ? samples : dead;
}

int no_read(SoftVoiceIn *sw, void *buf, int size)
{
    int samples = size >> sw->info.shift;
    int total = sw->hw->total_samples_captured - sw->total_hw_samples_acquired;
    int to_clear = samples < total ? samples : total;
    if (to_clear <= 0)
        return 0;
    audio_pcm_info_clear_buf(&sw->info, buf, to_clear);
    sw->total_hw_samples_acquired += to_clear;
    return to_clear << sw->info.shift;
}

int no_ctl_in(HostVoiceIn *, int, int)
{
    return 0;
}

int no_state;

void *no_audio_init()
{
    return &no_state;
}

void no_audio_fini(void *) {}

const AudioPcmOps no_pcm_ops = {
    .init_out = no_init_out,
    .fini_out = no_fini_out,
    .run_out = no_run_out,
    .write = audio_pcm_sw_write,
    .ctl_out = no_ctl_out,
    .init_in = no_init_in,
    .fini_in = no_fini_in,
    .run_in = no_run_in,
    .read = no_read,
    .ctl_in = no_ctl_in,
};

}  // namespace

const AudioDriver no_audio_driver = {
    .name = "none",
    .descr = "Timer based audio emulation",
    .options = nullptr,
    .init = no_audio_init,
    .fini = no_audio_fini,
    .pcm_ops = &no_pcm_ops,
    .can_be_default = 1,
    .max_voices_out = INT_MAX,
    .max_voices_in = INT_MAX,
    .voice_size_out = sizeof(NoVoiceOut),
    .voice_size_in = sizeof(NoVoiceIn),
};
