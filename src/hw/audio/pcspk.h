// The PC speaker: system control port 0x61 (the speaker gate and data bits, the refresh toggle
// and the interval timer's channel 2 output) and the synthesiser that plays channel 2's square
// wave on the voice "pcspk" (32000 Hz, mono, U8) once the "pcspk" sound row is enabled.
#pragma once

#include <cstdint>

struct PitState;

constexpr int PCSPK_BUF_LEN = 1792;
constexpr int PCSPK_SAMPLE_RATE = 32000;
// Counts below this give a tone above half the sample rate; they are played as silence.
constexpr unsigned PCSPK_MIN_COUNT = (1193182 + 15999) / 16000;

// ---- pcspk.cpp ----
// Keeps the timer whose channel 2 the speaker follows and registers port 0x61.
void pcspk_register_port(PitState *pit);
// The sound row's init: registers the card "pcspk" and opens its voice; -1 when the voice
// cannot be opened.
int pcspk_audio_init(void *bus);
// Builds the square wave for channel 2 count n (0: silence) into buf; returns the valid samples,
// a whole number of periods.
unsigned pcspk_build_samples(uint8_t buf[PCSPK_BUF_LEN], unsigned n);
