// "sb16": the Creative Sound Blaster 16 on the ISA bus. The DSP (reset, command and data ports),
// the mixer register file, 8- and 16-bit DMA playback through the ISA DMA controller and its
// interrupt line; audio goes out on the voice "sb16". Recording, MIDI and ADPCM are logged and
// ignored.
#pragma once

#include <cstdint>

#include "audio/audio.h"
#include "hw/audio/frame-clock.h"
#include "hw/core/isa.h"

struct ClockTimer;
struct StateDescription;

struct SB16State {
    ISADeviceState dev;
    SoundCard card;
    IrqLine *pic;
    uint32_t irq;
    uint32_t dma;
    uint32_t hdma;
    uint32_t port;
    uint32_t ver;

    int32_t in_index;       // parameter bytes received
    int32_t out_data_len;   // reply bytes waiting to be read
    int32_t fmt_stereo;
    int32_t fmt_signed;
    int32_t fmt_bits;
    uint32_t fmt;           // AudioFormat
    int32_t dma_auto;
    int32_t block_size;
    int32_t fifo;
    int32_t freq;
    int32_t time_const;     // -1 when unset
    int32_t speaker;
    int32_t needed_bytes;   // parameters still expected
    int32_t cmd;            // the command collecting parameters, -1 none
    int32_t use_hdma;
    int32_t highspeed;
    int32_t can_write;
    int32_t v2x6;           // the last value written to the reset port

    uint8_t csp_param;
    uint8_t csp_value;
    uint8_t csp_mode;
    uint8_t csp_regs[256];
    uint8_t csp_index;
    uint8_t csp_reg83[4];
    int32_t csp_reg83r;
    int32_t csp_reg83w;

    uint8_t in2_data[10];   // parameter stack
    uint8_t out_data[50];   // reply stack
    uint8_t test_reg;
    uint8_t last_read_byte;
    int32_t nzero;
    int32_t left_till_irq;
    int32_t dma_running;
    int32_t bytes_per_second;
    int32_t align;
    int32_t audio_free;     // bytes the voice accepts, from its callback
    FrameClock pace;        // the DMA at the sample rate, restarted as it starts
    SoftVoiceOut *voice;
    ClockTimer *aux_ts;     // the silence timer

    int32_t mixer_nreg;
    uint8_t mixer_regs[256];
};

// ---- sb16.cpp ----
extern const StateDescription vmstate_sb16;
// The sound row's init: an "sb16" with default properties on the ISA bus.
int sb16_soundhw_init(void *gsi);
// The voice's callback and the DMA channels' handler, as the audio core and the DMA controller
// call them.
void sb16_audio_callback(void *opaque, int free);
int sb16_read_dma(void *opaque, int nchan, int dma_pos, int dma_len);
