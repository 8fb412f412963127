// The rate-limited migration stream: per-tick byte budget, pending buffer, freeze on a refusing
// descriptor and the 100 ms tick that runs the job's next pass.
#include "migration/rate-limited-stream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/timer.h"

namespace {

// Paces a job's output by splitting its bandwidth into timer ticks and queueing whatever cannot
// leave at once. A put first retries the queue, then writes new bytes directly until the tick's
// budget is overrun or the write would block, and appends the rest, so bytes leave in the order
// they came. The timer renews the budget, drains the queue and calls the job for more, unless the
// stream is frozen; the next put then lifts the freeze. A failure is sticky: it stops the ticks
// and makes later puts return an error. Closing drains the queue, closes the job and frees the
// record.
unsigned rate_limited_per_tick(int64_t bytes_per_second)
{
    // A budget of 0 would stop the stream for good; the smallest budget is one byte a tick.
    uint64_t per_tick = static_cast<uint64_t>(bytes_per_second) / (1000 / RATE_LIMITED_TICK_MS);
    // The default 33554432 bytes per second gives 33554432 / 10 = 3355443 bytes a tick. A negative
    // rate turns into a huge unsigned value and ends up at this cap.
    if (per_tick > UINT32_MAX)
        per_tick = UINT32_MAX;
    return per_tick ? static_cast<unsigned>(per_tick) : 1;
}

// The state stream carries the failure too, so a job that only looks at its stream sees it even
// when the write that failed was a flush outside any pass (a tick, or the descriptor becoming
// writable).
void rate_limited_stream_fail(RateLimitedStream *r)
{
    r->failed = 1;
    if (r->stream)
        stream_set_error(r->stream);
}

void rate_limited_stream_flush(RateLimitedStream *r)
{
    if (r->failed)
        return;
    // Bytes sent from the queue count in total_sent but not in bytes_sent, the tick's budget.
    unsigned offset = 0;
    while (offset < r->pending_len) {
        int ret = r->write_out(r->opaque, r->pending + offset, static_cast<int>(r->pending_len - offset));
        if (ret == -EAGAIN) {
            r->frozen = 1;
            break;
        }
        // A write of 0 bytes counts as a failure too, since repeating it could loop here forever.
        if (ret <= 0) {
            rate_limited_stream_fail(r);
            break;
        }
        offset += static_cast<unsigned>(ret);
        r->total_sent += static_cast<unsigned>(ret);
    }
    // Whatever stopped the loop, the bytes already taken by the descriptor must leave the queue,
    // or the next flush would send them twice.
    if (offset > 0) {
        memmove(r->pending, r->pending + offset, r->pending_len - offset);
        r->pending_len -= offset;
    }
}

void rate_limited_stream_append(RateLimitedStream *r, const uint8_t *data, unsigned size)
{
    if (r->pending_room - r->pending_len < size) {
        // Growing by the whole size plus 1024 makes the request fit whatever was free before: an
        // empty queue asked for 4096 bytes gets 5120.
        unsigned room = r->pending_room + size + 1024;
        auto *grown = static_cast<uint8_t *>(realloc(r->pending, room));
        if (!grown) {
            fprintf(stderr, "orva file buffer expansion failed\n");
            exit(1);
        }
        r->pending = grown;
        r->pending_room = room;
    }
    memcpy(r->pending + r->pending_len, data, size);
    r->pending_len += size;
}

void rate_limited_stream_arm(RateLimitedStream *r)
{
    timer_arm(r->tick_timer, clock_read(rt_clock) + RATE_LIMITED_TICK_MS);
}

} // namespace

StateStream *rate_limited_stream_open(void *opaque, uint64_t bytes_per_second, RateLimitedWriteFn write_out,
                                      RateLimitedPassFn next_pass, RateLimitedPassFn wait_writable,
                                      RateLimitedCloseFn close_job)
{
    auto *r = static_cast<RateLimitedStream *>(calloc(1, sizeof(RateLimitedStream)));
    if (!r)
        abort();
    r->opaque = opaque;
    r->write_out = write_out;
    r->next_pass = next_pass;
    r->wait_writable = wait_writable;
    r->close_job = close_job;
    r->limit = rate_limited_per_tick(static_cast<int64_t>(bytes_per_second));
    r->stream = stream_open_ops(r, rate_limited_stream_put, nullptr, rate_limited_stream_close,
                                rate_limited_stream_is_limited, rate_limited_stream_set_rate,
                                rate_limited_stream_get_rate);
    stream_set_bytes_sent(r->stream, rate_limited_stream_total_sent);
    r->tick_timer = timer_alloc(rt_clock, rate_limited_stream_tick, r);
    // The first pass comes one tick after opening, when the caller already holds the stream.
    rate_limited_stream_arm(r);
    return r->stream;
}

int rate_limited_stream_put(void *opaque, const uint8_t *data, int64_t, int size)
{
    auto *r = static_cast<RateLimitedStream *>(opaque);
    if (r->failed)
        return -EINVAL;
    // Every put tries the descriptor again. If the flush freezes the stream once more, the loop
    // below is skipped and the new data queues behind the old.
    r->frozen = 0;
    rate_limited_stream_flush(r);

    int offset = 0;
    while (!r->frozen && offset < size) {
        // The budget is checked before a write, not against its size, so one large write may
        // overshoot it; the next round then stops.
        if (r->bytes_sent > r->limit)
            break;
        int ret = r->write_out(r->opaque, data + offset, size - offset);
        if (ret == -EAGAIN) {
            r->frozen = 1;
            break;
        }
        if (ret <= 0) {
            rate_limited_stream_fail(r);
            return -EINVAL;
        }
        offset += ret;
        r->bytes_sent += static_cast<unsigned>(ret);
        r->total_sent += static_cast<unsigned>(ret);
    }
    if (offset < size)
        rate_limited_stream_append(r, data + offset, static_cast<unsigned>(size - offset));
    // Queued bytes count as accepted, so the caller must not send them again.
    return size;
}

int rate_limited_stream_is_limited(void *opaque)
{
    auto *r = static_cast<RateLimitedStream *>(opaque);
    // A failed stream reports no limit, so a job goes on to its next put and meets the error
    // instead of waiting for a tick that no longer comes.
    if (r->failed)
        return 0;
    if (r->frozen)
        return 1;
    return r->bytes_sent > r->limit;
}

int64_t rate_limited_stream_set_rate(void *opaque, int64_t bytes_per_second)
{
    auto *r = static_cast<RateLimitedStream *>(opaque);
    if (!r->failed)
        r->limit = rate_limited_per_tick(bytes_per_second);
    // The rate comes in as bytes per second, but the result, like that of
    // rate_limited_stream_get_rate, is the budget in bytes per tick.
    return r->limit;
}

uint64_t rate_limited_stream_total_sent(void *opaque)
{
    return static_cast<RateLimitedStream *>(opaque)->total_sent;
}

int64_t rate_limited_stream_get_rate(void *opaque)
{
    return static_cast<RateLimitedStream *>(opaque)->limit;
}

int rate_limited_stream_close(void *opaque)
{
    auto *r = static_cast<RateLimitedStream *>(opaque);
    // The queue must drain before close_job ends the transport. An abandoned stream is marked
    // failed, so it skips this loop.
    while (!r->failed && r->pending_len > 0) {
        rate_limited_stream_flush(r);
        if (r->frozen && !r->failed && r->pending_len > 0) {
            r->wait_writable(r->opaque);
            r->frozen = 0;
        }
    }
    int ret = r->close_job(r->opaque);
    // Bytes that never left make the stream incomplete, whatever the transport says.
    if (r->failed && ret >= 0)
        ret = -EIO;
    timer_cancel(r->tick_timer);
    timer_release(r->tick_timer);
    free(r->pending);
    free(r);
    return ret;
}

void rate_limited_stream_tick(void *opaque)
{
    auto *r = static_cast<RateLimitedStream *>(opaque);
    if (r->failed)
        return;
    // Rearmed before the pass because next_pass may close the stream, which cancels the timer and
    // frees r; nothing may touch r after that call.
    rate_limited_stream_arm(r);
    // While frozen, neither the budget nor the job moves on; a put has to clear the flag first.
    if (r->frozen)
        return;
    r->bytes_sent = 0;
    rate_limited_stream_flush(r);
    r->next_pass(r->opaque);
}

RateLimitedStream *rate_limited_stream_of(StateStream *s)
{
    // The put function serves as the type tag: a stream with another one has a different kind of
    // record in opaque, and the cast would be wrong.
    return s && s->put_buffer == rate_limited_stream_put ? static_cast<RateLimitedStream *>(s->opaque) : nullptr;
}

void rate_limited_stream_abandon(StateStream *s)
{
    RateLimitedStream *r = rate_limited_stream_of(s);
    if (!r)
        return;
    // Besides stopping puts and ticks, this makes a later close return -EIO even when the
    // transport closes well.
    r->failed = 1;
    r->pending_len = 0;
    // The stream's own buffer must not reach the descriptor either.
    s->buf_index = 0;
}
