// Output waiting for a non-blocking descriptor whose peer does not read: what the descriptor
// does not take at once is kept here, so the main loop never waits on the peer. The queue is
// bounded; its owner decides what reaching and passing the bounds means for its peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// While this much waits, a back-end reads no more input: a client that sends requests without
// reading the replies is not served further until it reads.
constexpr size_t CHR_OUTQ_PAUSE = 64 * 1024;
// Output that would make the queue hold more than this is refused.
constexpr size_t CHR_OUTQ_LIMIT = 1024 * 1024;

struct ChrOutQueue {
    std::vector<uint8_t> bytes;
    size_t head = 0;        // first byte not yet written
    uint64_t dropped = 0;   // output refused since the queue last drained (the lossy writers)

    size_t size() const { return bytes.size() - head; }
    bool empty() const { return size() == 0; }
    bool full() const { return size() >= CHR_OUTQ_PAUSE; }
};

// chardev-outq.cpp
// Writes what fd takes now behind what is already queued and queues the rest. Returns 0, or -1
// when the rest would pass CHR_OUTQ_LIMIT or the descriptor failed (nothing of buf is queued then).
int chr_outq_write(ChrOutQueue *q, int fd, const uint8_t *buf, size_t len);
// Writes queued bytes while fd takes them. Returns 0, or -1 when the descriptor failed.
int chr_outq_flush(ChrOutQueue *q, int fd);
void chr_outq_clear(ChrOutQueue *q);

// For a peer whose output may be lost but which is never let go (a console on a pipe, a
// terminal): output the queue cannot hold, or a descriptor that failed, drops the bytes, counted
// and told on stderr as "chardev: WHO: ..." when the dropping starts and when the queue drains.
void chr_outq_write_lossy(ChrOutQueue *q, int fd, const char *who, const uint8_t *buf, size_t len);
void chr_outq_flush_lossy(ChrOutQueue *q, int fd, const char *who);
// Writes the queue out, waiting for fd to take it until deadline (a monotonic clock_gettime
// time in milliseconds); what is left then is discarded. For the process's end.
void chr_outq_drain(ChrOutQueue *q, int fd, int64_t deadline_ms);
int64_t chr_outq_now_ms();
