// Bounded output queues for non-blocking descriptors.
#include "chardev/chardev-outq.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace {

// Bytes written, or -1 on a failure other than a full descriptor.
ssize_t chr_outq_put(int fd, const uint8_t *buf, size_t len)
{
    // A result shorter than len means the descriptor is full for now, which is not an error; the
    // caller keeps the rest. An interrupted write is simply repeated.
    size_t done = 0;
    while (done < len) {
        ssize_t r = write(fd, buf + done, len - done);
        if (r > 0) {
            done += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        break;
    }
    return ssize_t(done);
}

} // namespace

int chr_outq_flush(ChrOutQueue *q, int fd)
{
    ssize_t n = chr_outq_put(fd, q->bytes.data() + q->head, q->size());
    if (n < 0)
        return -1;
    q->head += size_t(n);
    // A drained queue starts over at offset 0. Otherwise written bytes stay in front until head
    // reaches CHR_OUTQ_PAUSE, so small flushes do not each shift the whole vector.
    if (q->empty()) {
        q->bytes.clear();
        q->head = 0;
    } else if (q->head >= CHR_OUTQ_PAUSE) {
        q->bytes.erase(q->bytes.begin(), q->bytes.begin() + long(q->head));
        q->head = 0;
    }
    return 0;
}

int chr_outq_write(ChrOutQueue *q, int fd, const uint8_t *buf, size_t len)
{
    // Older bytes go first, and buf is written directly only if none remain, which keeps the
    // stream in order.
    if (!q->empty() && chr_outq_flush(q, fd) < 0)
        return -1;
    size_t done = 0;
    if (q->empty()) {
        ssize_t n = chr_outq_put(fd, buf, len);
        if (n < 0)
            return -1;
        done = size_t(n);
    }
    // Only the unwritten rest counts: 1000000 queued plus 100000 left over exceeds 1048576 and is
    // refused, while landing exactly on the limit is accepted.
    if (q->size() + (len - done) > CHR_OUTQ_LIMIT)
        return -1;
    q->bytes.insert(q->bytes.end(), buf + done, buf + len);
    return 0;
}

// Leaves dropped alone, so the lossy writers can still report the count afterwards.
void chr_outq_clear(ChrOutQueue *q)
{
    q->bytes.clear();
    q->bytes.shrink_to_fit();
    q->head = 0;
}

namespace {

void chr_outq_drop(ChrOutQueue *q, const char *who, size_t len)
{
    // A zero count marks the start of a dropping spell, so the warning appears once per spell.
    if (q->dropped == 0)
        fprintf(stderr, "chardev: %s: the reader does not take the output; it is dropped until it does\n", who);
    q->dropped += len;
}

void chr_outq_report_drained(ChrOutQueue *q, const char *who)
{
    if (q->empty() && q->dropped) {
        fprintf(stderr, "chardev: %s: %" PRIu64 " bytes of output were dropped\n", who, q->dropped);
        q->dropped = 0;
    }
}

} // namespace

void chr_outq_write_lossy(ChrOutQueue *q, int fd, const char *who, const uint8_t *buf, size_t len)
{
    if (chr_outq_write(q, fd, buf, len) < 0) {
        // The part of buf written before the refusal is not told apart: the count is what was
        // offered, which is what a user reading it needs.
        chr_outq_drop(q, who, len);
    }
    chr_outq_report_drained(q, who);
}

void chr_outq_flush_lossy(ChrOutQueue *q, int fd, const char *who)
{
    if (chr_outq_flush(q, fd) < 0) {
        // The size must be taken before the clear, which makes it 0. As the queue is then empty,
        // the total is reported in this same call.
        chr_outq_drop(q, who, q->size());
        chr_outq_clear(q);
    }
    chr_outq_report_drained(q, who);
}

int64_t chr_outq_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void chr_outq_drain(ChrOutQueue *q, int fd, int64_t deadline_ms)
{
    // At least one flush is tried even if the deadline has passed. The second emptiness test
    // avoids polling for a queue that just drained, and an interrupted poll goes round again with
    // the time left recomputed.
    while (!q->empty() && chr_outq_flush(q, fd) == 0 && !q->empty()) {
        int64_t left = deadline_ms - chr_outq_now_ms();
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, int(left)) < 0 && errno != EINTR)
            break;
    }
    chr_outq_clear(q);
}
