// A sound card's frame clock: the pace at which its converter uses samples, in virtual time.
// A card's DMA moves no more than its clock has used, whatever room the host voice has, so its
// buffers empty (and interrupt) at the card's own rate.
#pragma once

#include <cstdint>

struct ClockTimer;

struct FrameClock {
    int64_t start;    // virtual time the clock started from
    uint64_t moved;   // bytes moved since then
};

// ---- frame-clock.cpp ----
// Starts again from now, nothing moved.
void frame_clock_restart(FrameClock *c);
// Bytes (whole frames of frame_bytes at rate frames a second) used by now and not moved yet. At
// most a tenth of a second is owed: beyond it (a host voice that stalled) the card falls behind
// rather than rushing through the guest's buffers later.
int frame_clock_due(FrameClock *c, uint32_t rate, uint32_t frame_bytes);
// The virtual time when `more` bytes beyond those moved will have been used.
int64_t frame_clock_time_of(const FrameClock *c, uint32_t rate, uint32_t frame_bytes, uint64_t more);
// Arms timer for that time, or cancels it when the time has come already (the bytes are due, and
// the voice's callbacks take them) or rate is 0.
void frame_clock_arm(const FrameClock *c, ClockTimer *timer, uint32_t rate, uint32_t frame_bytes, uint64_t more);
