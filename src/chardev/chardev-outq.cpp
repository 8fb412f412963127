// Bounded output queues for non-blocking descriptors.
#include "chardev/chardev-outq.h"

#include <cerrno>
#include <unistd.h>

namespace {

// Bytes written, or -1 on a failure other than a full descriptor.
ssize_t chr_outq_put(int fd, const uint8_t *buf, size_t len)
{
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
    if (!q->empty() && chr_outq_flush(q, fd) < 0)
        return -1;
    size_t done = 0;
    if (q->empty()) {
        ssize_t n = chr_outq_put(fd, buf, len);
        if (n < 0)
            return -1;
        done = size_t(n);
    }
    if (q->size() + (len - done) > CHR_OUTQ_LIMIT)
        return -1;
    q->bytes.insert(q->bytes.end(), buf + done, buf + len);
    return 0;
}

void chr_outq_clear(ChrOutQueue *q)
{
    q->bytes.clear();
    q->bytes.shrink_to_fit();
    q->head = 0;
}
