// The PC speaker's port 0x61 over the interval timer's channel 2, and the square-wave
// synthesiser that plays channel 2 in mode 3 on an audio voice.
#include "hw/audio/pcspk.h"

#include <algorithm>
#include <cstdint>

#include "audio/audio.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "hw/pc/i8254.h"

namespace {

// One speaker per process, as there is one system control port.
struct PcSpeakerState {
    uint8_t sample_buf[PCSPK_BUF_LEN];
    SoundCard card;
    SoftVoiceOut *voice;    // null until the sound row opens it
    PitState *pit;
    unsigned pit_count;     // the count the buffer was built for
    unsigned samples;       // valid samples in the buffer; 0 before the first build
    unsigned play_pos;
    int data_on;            // bit 1 of the last write
    int refresh_toggle;     // bit 4, flipped by every read
};

PcSpeakerState pcspk;

constexpr int PCSPK_CHANNEL = 2;

void pcspk_callback(void *opaque, int free)
{
    auto *s = static_cast<PcSpeakerState *>(opaque);
    if (pit_channel_mode(s->pit, PCSPK_CHANNEL) != 3)
        return;
    auto n = static_cast<unsigned>(pit_channel_count(s->pit, PCSPK_CHANNEL));
    if (n < PCSPK_MIN_COUNT)
        n = 0;
    if (n != s->pit_count || !s->samples) {
        s->pit_count = n;
        s->play_pos = 0;
        s->samples = pcspk_build_samples(s->sample_buf, n);
    }
    while (free > 0) {
        int k = static_cast<int>(std::min(s->samples - s->play_pos, static_cast<unsigned>(free)));
        int taken = AUD_write_out(s->voice, &s->sample_buf[s->play_pos], k);
        if (taken <= 0)
            break;
        s->play_pos = (s->play_pos + static_cast<unsigned>(taken)) % s->samples;
        free -= taken;
    }
}

uint32_t pcspk_port_read(void *opaque, uint32_t)
{
    auto *s = static_cast<PcSpeakerState *>(opaque);
    s->refresh_toggle ^= 1 << 4;
    int out = pit_channel_output(s->pit, PCSPK_CHANNEL, clock_read(vm_clock));
    return static_cast<uint32_t>(pit_channel_gate(s->pit, PCSPK_CHANNEL) | (s->data_on << 1) | s->refresh_toggle |
                                 (out << 5));
}

void pcspk_port_write(void *opaque, uint32_t, uint32_t value)
{
    auto *s = static_cast<PcSpeakerState *>(opaque);
    int gate = value & 1;
    s->data_on = (value >> 1) & 1;
    pit_channel_set_gate(s->pit, PCSPK_CHANNEL, gate);
    if (s->voice) {
        if (gate)
            s->play_pos = 0;  // a new beep starts at the beginning of a period
        AUD_activate_out(s->voice, gate & s->data_on);
    }
}

}  // namespace

unsigned pcspk_build_samples(uint8_t buf[PCSPK_BUF_LEN], unsigned n)
{
    if (!n) {
        std::fill(buf, buf + PCSPK_BUF_LEN, 0x80);
        return PCSPK_BUF_LEN;
    }
    // 32-bit arithmetic throughout: m fits for every count up to 0x10000.
    const uint32_t m = PCSPK_SAMPLE_RATE * n;
    const auto step = static_cast<uint32_t>((static_cast<uint64_t>(PIT_FREQ) << 32) / m);
    // A whole number of wave periods that fits in the buffer, so the loop has no seam.
    const uint32_t samples = ((PCSPK_BUF_LEN * PIT_FREQ / m) * m / (PIT_FREQ >> 1) + 1) >> 1;
    for (uint32_t i = 0; i < samples; i++)
        buf[i] = ((step * i) & 0x80000000u) ? 0x20 : 0xe0;
    return samples;
}

void pcspk_register_port(PitState *pit)
{
    pcspk.pit = pit;
    register_ioport_read(0x61, 1, 1, pcspk_port_read, &pcspk);
    register_ioport_write(0x61, 1, 1, pcspk_port_write, &pcspk);
}

int pcspk_audio_init(void *)
{
    AUD_register_soundcard("pcspk", &pcspk.card);
    AudioSettings as = {PCSPK_SAMPLE_RATE, 1, AUD_FMT_U8, 0};
    pcspk.voice = AUD_open_out(&pcspk.card, pcspk.voice, "pcspk", &pcspk, pcspk_callback, &as);
    if (!pcspk.voice) {
        AUD_log("pcspk", "Could not open voice\n");
        return -1;
    }
    return 0;
}
