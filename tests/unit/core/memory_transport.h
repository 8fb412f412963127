// An in-memory state-stream transport for tests: writes append, reads consume from the front.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "state/state-stream.h"

// Keeps a state stream's data in a vector, so that what a writer stream puts in can be read back
// by a reader stream. Both streams carry a pointer to this object, which must outlive them.
struct MemoryTransport {
    std::vector<uint8_t> bytes;
    size_t pos = 0;

    static int put(void *o, const uint8_t *buf, int64_t, int size)
    {
        auto *m = static_cast<MemoryTransport *>(o);
        m->bytes.insert(m->bytes.end(), buf, buf + size);
        return size;
    }
    static int get(void *o, uint8_t *buf, int64_t, int size)
    {
        auto *m = static_cast<MemoryTransport *>(o);
        // A request past the end is cut short: with 5 bytes left, asking for 8 returns 5, and the
        // next call returns 0.
        int n = static_cast<int>(std::min<size_t>(size, m->bytes.size() - m->pos));
        if (n > 0)
            memcpy(buf, m->bytes.data() + m->pos, n);
        m->pos += n;
        return n;
    }
    StateStream *writer() { return stream_open_ops(this, put, nullptr, nullptr, nullptr, nullptr, nullptr); }
    StateStream *reader() { return stream_open_ops(this, nullptr, get, nullptr, nullptr, nullptr, nullptr); }
};
