// "ES1370": the ENSONIQ AudioPCI ES1370 on PCI. Three bus-master channels walk circular buffers
// in guest memory, DAC1 and DAC2 playing on the voices "es1370.dac1" and "es1370.dac2", the ADC
// recording from "es1370.adc", each interrupting after a programmed number of samples and moving
// at its sample rate in virtual time. The UART, joystick, CODEC serial interface and memory test
// functions are not modelled.
#pragma once

#include <cstdint>

#include "audio/audio.h"
#include "hw/audio/frame-clock.h"
#include "hw/pci/pci.h"

struct ClockTimer;
struct StateDescription;

enum : int { ES1370_DAC1 = 0, ES1370_DAC2 = 1, ES1370_ADC = 2, ES1370_NB_CHANNELS = 3 };

struct ES1370Channel {
    uint32_t shift;       // log2 of the bytes per frame
    uint32_t leftover;    // bytes of a 32-bit word already transferred, 0..3
    uint32_t scount;      // low half: samples per interrupt minus 1; high half: the current count
    uint32_t frame_addr;  // guest physical address of the buffer
    uint32_t frame_cnt;   // low half: buffer size in 32-bit words minus 1; high half: current word
};

struct ES1370State {
    PCIDevice dev;
    SoundCard card;
    ES1370Channel chan[ES1370_NB_CHANNELS];
    SoftVoiceOut *dac_voice[2];
    SoftVoiceIn *adc_voice;
    uint32_t ctl;
    uint32_t status;
    uint32_t mempage;
    uint32_t codec;
    uint32_t sctl;
    FrameClock pace[ES1370_NB_CHANNELS];  // each channel at its rate, restarted as it starts
    // Each channel's timer at the end of its current sample count, so that the count completes
    // (and interrupts) when the converter has used it, not at the next voice callback.
    ClockTimer *count_end[ES1370_NB_CHANNELS];
};

// Register offsets in the I/O BAR (the 0xc30-0xd3f ones are 0x30-0x3f under a memory page).
enum : uint32_t {
    ES1370_REG_CONTROL = 0x00, ES1370_REG_STATUS = 0x04, ES1370_REG_MEMPAGE = 0x0c, ES1370_REG_CODEC = 0x10,
    ES1370_REG_SERIAL_CONTROL = 0x20, ES1370_REG_DAC1_SCOUNT = 0x24, ES1370_REG_DAC2_SCOUNT = 0x28,
    ES1370_REG_ADC_SCOUNT = 0x2c, ES1370_REG_DAC1_FRAMEADR = 0xc30, ES1370_REG_DAC1_FRAMECNT = 0xc34,
    ES1370_REG_DAC2_FRAMEADR = 0xc38, ES1370_REG_DAC2_FRAMECNT = 0xc3c, ES1370_REG_ADC_FRAMEADR = 0xd30,
    ES1370_REG_ADC_FRAMECNT = 0xd34,
};

// ---- es1370.cpp ----
extern const StateDescription vmstate_es1370;
// The sound row's init: an "ES1370" at the first free slot of the bus.
int es1370_soundhw_init(void *bus);
// Register accesses at an offset into the I/O BAR (what the port handlers call).
uint32_t es1370_read(ES1370State *s, uint32_t addr, int size);
void es1370_write(ES1370State *s, uint32_t addr, uint32_t val, int size);
// A channel's voice callback: free (playback) or available (capture) bytes; it moves no more than
// the channel's rate has used since the channel started.
void es1370_run_channel(ES1370State *s, int chan, int free_or_avail);
