// The rate-limited migration stream: a state stream over a migration job's non-blocking
// descriptor that sends at most a tenth of the bandwidth per 100 ms tick, keeps what it could not
// send, freezes while the descriptor refuses data and drives the job's next pass after each tick.
#pragma once

#include <cstdint>

#include "state/state-stream.h"

struct ClockTimer;

using RateLimitedWriteFn = int (*)(void *opaque, const uint8_t *data, int size);
using RateLimitedPassFn = void (*)(void *opaque);
using RateLimitedCloseFn = int (*)(void *opaque);

constexpr int RATE_LIMITED_TICK_MS = 100;

struct RateLimitedStream {
    RateLimitedWriteFn write_out;      // bytes written, -EAGAIN when it would block, else < 0
    RateLimitedPassFn next_pass;
    RateLimitedPassFn wait_writable;
    RateLimitedCloseFn close_job;
    void *opaque;
    StateStream *stream;
    int failed;
    int frozen;
    unsigned bytes_sent;               // since the last tick
    uint64_t total_sent;               // since the stream was opened
    unsigned limit;                    // bytes per tick
    uint8_t *pending;                  // oldest first
    unsigned pending_len;
    unsigned pending_room;
    ClockTimer *tick_timer;            // real-time clock
};

// rate-limited-stream.cpp
StateStream *rate_limited_stream_open(void *opaque, uint64_t bytes_per_second, RateLimitedWriteFn write_out,
                                      RateLimitedPassFn next_pass, RateLimitedPassFn wait_writable,
                                      RateLimitedCloseFn close_job);
int rate_limited_stream_put(void *opaque, const uint8_t *data, int64_t pos, int size);
int rate_limited_stream_is_limited(void *opaque);
int64_t rate_limited_stream_set_rate(void *opaque, int64_t bytes_per_second);
int64_t rate_limited_stream_get_rate(void *opaque);
int rate_limited_stream_close(void *opaque);
uint64_t rate_limited_stream_total_sent(void *opaque);
void rate_limited_stream_tick(void *opaque);
// The record behind a stream made by rate_limited_stream_open, or null for any other stream.
RateLimitedStream *rate_limited_stream_of(StateStream *s);
// Gives up what is still pending, so that closing never waits for a stalled peer (cancel and
// failure).
void rate_limited_stream_abandon(StateStream *s);
