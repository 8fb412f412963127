// The rate-limited migration stream over a scripted descriptor: the per-tick budget, what stays
// pending, the freeze on a refusing descriptor and the resume, a failed write, and the close that
// drains (or, abandoned, does not wait).
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "../core/fake_host_time.h"
#include "core/timer.h"
#include "migration/rate-limited-stream.h"

namespace {

// A descriptor that follows a script: each write takes the next answer (a byte count limit, or
// an error); an empty script takes everything.
struct ScriptedDescriptor {
    std::vector<uint8_t> written;
    std::deque<int> script;     // > 0: take at most this many; <= 0: return it
    int passes = 0;
    int waits = 0;
    int closes = 0;
    size_t written_at_close = 0;
    bool accept_after_wait = true;

    static int write_out(void *o, const uint8_t *data, int size)
    {
        auto *d = static_cast<ScriptedDescriptor *>(o);
        int take = size;
        if (!d->script.empty()) {
            int a = d->script.front();
            d->script.pop_front();
            if (a <= 0)
                return a;
            take = a < size ? a : size;
        }
        d->written.insert(d->written.end(), data, data + take);
        return take;
    }
    static void next_pass(void *o) { static_cast<ScriptedDescriptor *>(o)->passes++; }
    static void wait_writable(void *o)
    {
        auto *d = static_cast<ScriptedDescriptor *>(o);
        d->waits++;
        if (d->accept_after_wait)
            d->script.clear();
    }
    static int close_job(void *o)
    {
        auto *d = static_cast<ScriptedDescriptor *>(o);
        d->closes++;
        d->written_at_close = d->written.size();
        return 0;
    }
};

struct RateLimitedStreamTest : ::testing::Test {
    ScriptedDescriptor d;
    StateStream *s = nullptr;

    void SetUp() override
    {
        host_time_source_set(&FakeHostTime::source);
        clocks_init();
    }
    void TearDown() override { host_time_source_set(nullptr); }

    void open(uint64_t rate)
    {
        s = rate_limited_stream_open(&d, rate, ScriptedDescriptor::write_out, ScriptedDescriptor::next_pass,
                                     ScriptedDescriptor::wait_writable, ScriptedDescriptor::close_job);
    }
    RateLimitedStream *rec() { return rate_limited_stream_of(s); }
    void tick()
    {
        FakeHostTime::advance_ns(RATE_LIMITED_TICK_MS * 1000000LL);
        timers_run_expired(rt_clock);
    }
    void put(size_t n, uint8_t seed = 0)
    {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; i++)
            data[i] = uint8_t(i * 13 + seed);
        stream_put_bytes(s, data.data(), int(n));
        stream_flush(s);
    }
};

TEST_F(RateLimitedStreamTest, LimitIsATenthOfTheBandwidthAndNeverZero)
{
    open(33554432);
    EXPECT_EQ(stream_get_rate_limit(s), 3355443);
    EXPECT_EQ(stream_set_rate_limit(s, 100), 10);
    // Below ten bytes a second the budget would be 0 and the stream would never move again.
    EXPECT_EQ(stream_set_rate_limit(s, 5), 1);
    EXPECT_EQ(stream_set_rate_limit(s, 0), 1);
    EXPECT_EQ(stream_set_rate_limit(s, 4294967295LL), 429496729);
    EXPECT_EQ(stream_close(s), 0);
}

TEST_F(RateLimitedStreamTest, BigPutSendsJustPastTheLimitThenTicksSendTheRest)
{
    open(3276800);   // 327680 bytes a tick
    d.script = {100000, 100000, 100000, 100000, 100000};
    std::vector<uint8_t> data(10 << 20);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 13);
    RateLimitedStream *r = rec();
    EXPECT_EQ(rate_limited_stream_put(r, data.data(), 0, int(data.size())), int(data.size()));
    EXPECT_EQ(r->bytes_sent, 400000u);
    EXPECT_EQ(d.written.size(), r->bytes_sent);
    EXPECT_EQ(d.written.size() + r->pending_len, size_t(10 << 20));
    EXPECT_TRUE(stream_rate_limited(s));
    EXPECT_EQ(stream_bytes_sent(s), 400000u) << "what left, not what the put handed over";

    // A tick empties the pending buffer (flushing is not counted) and asks for the next pass.
    tick();
    EXPECT_EQ(d.passes, 1);
    EXPECT_EQ(r->pending_len, 0u);
    EXPECT_EQ(d.written.size(), size_t(10 << 20));
    EXPECT_EQ(stream_bytes_sent(s), uint64_t(10 << 20));
    EXPECT_FALSE(stream_rate_limited(s));
    for (size_t i = 0; i < d.written.size(); i += 4099)
        ASSERT_EQ(d.written[i], uint8_t(i * 13)) << i;
    EXPECT_EQ(stream_close(s), 0);
    EXPECT_EQ(d.closes, 1);
}

TEST_F(RateLimitedStreamTest, RefusingDescriptorFreezesTheStreamUntilItIsWritable)
{
    open(33554432);
    d.script = {1000, -EAGAIN};
    put(5000);
    RateLimitedStream *r = rec();
    EXPECT_TRUE(r->frozen);
    EXPECT_EQ(d.written.size(), 1000u);
    EXPECT_EQ(r->pending_len, 4000u);
    EXPECT_TRUE(stream_rate_limited(s));

    // While frozen a tick only re-arms the timer.
    tick();
    EXPECT_EQ(d.passes, 0);
    EXPECT_TRUE(timer_is_armed(r->tick_timer));
    EXPECT_EQ(d.written.size(), 1000u);

    // The descriptor became writable: a put of nothing unfreezes and flushes.
    stream_put_notify(s);
    EXPECT_FALSE(r->frozen);
    EXPECT_EQ(r->pending_len, 0u);
    EXPECT_EQ(d.written.size(), 5000u);
    tick();
    EXPECT_EQ(d.passes, 1);
    EXPECT_EQ(stream_close(s), 0);
}

TEST_F(RateLimitedStreamTest, FailedWriteStopsPutsAndTicks)
{
    open(33554432);
    d.script = {-EPIPE};
    put(100);
    RateLimitedStream *r = rec();
    EXPECT_TRUE(r->failed);
    EXPECT_TRUE(stream_has_error(s));
    EXPECT_EQ(rate_limited_stream_put(r, nullptr, 0, 0), -EINVAL);
    EXPECT_FALSE(stream_rate_limited(s));
    tick();
    EXPECT_EQ(d.passes, 0);
    EXPECT_FALSE(timer_is_armed(r->tick_timer));
    // The job's close still runs, and the close reports the lost data.
    EXPECT_LT(stream_close(s), 0);
    EXPECT_EQ(d.closes, 1);
}

TEST_F(RateLimitedStreamTest, CloseDrainsPendingDataBeforeTheJobCloses)
{
    open(33554432);
    d.script = {10, -EAGAIN, -EAGAIN};
    put(3000);
    EXPECT_EQ(rec()->pending_len, 2990u);
    EXPECT_EQ(stream_close(s), 0);
    EXPECT_GE(d.waits, 1);
    EXPECT_EQ(d.written_at_close, 3000u);
}

TEST_F(RateLimitedStreamTest, AbandonedStreamClosesWithoutWaitingForAStalledPeer)
{
    open(33554432);
    d.accept_after_wait = false;
    d.script = {-EAGAIN};
    put(3000);
    std::vector<uint8_t> more(100, 7);
    stream_put_bytes(s, more.data(), 100);   // still in the stream's own buffer
    rate_limited_stream_abandon(s);
    stream_close(s);
    EXPECT_EQ(d.waits, 0);
    EXPECT_EQ(d.closes, 1);
    EXPECT_EQ(d.written.size(), 0u);
}

} // namespace
