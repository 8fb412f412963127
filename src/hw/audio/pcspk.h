// The PC speaker: system control port 0x61 (the speaker gate and data bits, the refresh toggle
// and the interval timer's channel 2 output). The square-wave synthesiser that plays channel 2
// on an audio voice is not built yet, so the speaker is silent.
#pragma once

struct PitState;

// ---- pcspk.cpp ----
// Keeps the timer whose channel 2 the speaker follows and registers port 0x61.
void pcspk_register_port(PitState *pit);
