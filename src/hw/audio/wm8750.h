// The WM8750 stereo codec: 9-bit control registers written over I2C (volumes, mutes, signal
// paths, sample rate, interface format, power) turned into three capture and three playback
// voices of the audio core, and the functions through which a board's digital audio interface
// moves 16-bit stereo samples as 32-bit words.
#pragma once

#include <cstdint>

#include "audio/audio.h"
#include "hw/core/i2c.h"

constexpr int WM8750_BUFFER_SIZE = 4096;
constexpr int WM8750_ADC_VOICES = 3;
constexpr int WM8750_DAC_VOICES = 3;

// The board's data request: playback space and capture samples available, in 32-bit samples.
using WM8750DataRequest = void (*)(void *opaque, int free_out, int avail_in);

struct WM8750State {
    i2c_slave i2c;
    uint8_t i2c_data[2];
    int32_t i2c_len;
    SoundCard card;
    SoftVoiceIn *adc_voice[WM8750_ADC_VOICES];   // input 1 to 3
    SoftVoiceOut *dac_voice[WM8750_DAC_VOICES];  // speaker, headphone, mono mix
    int32_t enable;
    WM8750DataRequest data_req;
    void *opaque;
    uint8_t data_in[WM8750_BUFFER_SIZE];
    uint8_t data_out[WM8750_BUFFER_SIZE];
    int32_t idx_in, req_in, idx_out, req_out;
    int out_sel;     // the playback voice: always the speaker
    int in_sel[2];   // the left and right capture voices
    uint8_t outvol[7], outmute[2];
    uint8_t invol[4], inmute[2];
    uint8_t diff[2], pol, ds, monomix[2], alc, mute;
    uint8_t path[4], mpath[2], power, format;
    int rate;        // row of the rate table
    uint8_t rate_vmstate;
    int32_t adc_hz, dac_hz, ext_adc_hz, ext_dac_hz, master;
};
ODEV_CHECK_EMBEDDED(WM8750State, i2c);

// wm8750.cpp
extern const StateDescription vmstate_wm8750;
void wm8750_set_data_request(i2c_slave *dev, WM8750DataRequest callback, void *opaque);
void wm8750_put_sample(i2c_slave *dev, uint32_t sample);
// Room for samples 32-bit samples at the playback position (fewer when the buffer has less room:
// the position never passes its end); the caller fills it, then commits.
uint8_t *wm8750_playback_buffer(i2c_slave *dev, int samples);
void wm8750_playback_commit(i2c_slave *dev);
uint32_t wm8750_get_sample(i2c_slave *dev);
void wm8750_set_bit_clock(i2c_slave *dev, int hz);
// The volume byte of a 7-bit output volume register value.
uint8_t wm8750_out_volume(int x);
