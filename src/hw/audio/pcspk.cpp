// The PC speaker's port 0x61 over the interval timer's channel 2.
#include "hw/audio/pcspk.h"

#include <cstdint>

#include "core/timer.h"
#include "exec/ioport.h"
#include "hw/pc/i8254.h"

namespace {

// One speaker per process, as there is one system control port.
struct PcSpeakerState {
    PitState *pit;
    int data_on;          // bit 1 of the last write
    int refresh_toggle;   // bit 4, flipped by every read
};

PcSpeakerState pcspk;

constexpr int PCSPK_CHANNEL = 2;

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
    s->data_on = (value >> 1) & 1;
    pit_channel_set_gate(s->pit, PCSPK_CHANNEL, value & 1);
}

}  // namespace

void pcspk_register_port(PitState *pit)
{
    pcspk.pit = pit;
    register_ioport_read(0x61, 1, 1, pcspk_port_read, &pcspk);
    register_ioport_write(0x61, 1, 1, pcspk_port_write, &pcspk);
}
