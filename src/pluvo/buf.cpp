// Packet buffers pooled per instance, and the byte rings that hold a socket's stream data.
#include <cstdlib>
#include <cstring>

#include "core/cutils.h"
#include "pluvo/stack.h"

PluvoBuf *pluvo_buf_get(PluvoInstance *pluvo)
{
    PluvoBuf *b;
    int flags = 0;
    if (!pluvo_list_empty(&pluvo->buf_free_list)) {
        b = pluvo_buf_of(pluvo->buf_free_list.next);
        pluvo_list_remove(&b->link);
    } else {
        b = static_cast<PluvoBuf *>(malloc(sizeof(PluvoBuf)));
        if (!b)
            return nullptr;
        pluvo->buf_count++;
        if (pluvo->buf_count > PLUVO_BUF_POOL_MAX)
            flags = BUF_RETURN_TO_HEAP;
    }
    b->flags = BUF_ON_USED_LIST | flags;
    b->instance = pluvo;
    pluvo_list_insert_after(&pluvo->buf_used_list, &b->link);
    b->size = PLUVO_BUF_INLINE;
    b->data = b->inline_storage;
    b->len = 0;
    b->next_pkt = b->prev_pkt = nullptr;
    b->owner = nullptr;
    return b;
}

void pluvo_buf_free(PluvoBuf *b)
{
    if (!b)
        return;
    // A buffer already pooled stays pooled once: a second release changes nothing.
    if (b->flags & BUF_ON_FREE_LIST)
        return;
    if (b->flags & BUF_ON_USED_LIST)
        pluvo_list_remove(&b->link);
    if (b->flags & BUF_EXTERNAL)
        free(b->external);
    if (b->flags & BUF_RETURN_TO_HEAP) {
        b->instance->buf_count--;
        free(b);
        return;
    }
    b->flags = BUF_ON_FREE_LIST;
    b->size = PLUVO_BUF_INLINE;
    b->data = b->inline_storage;
    b->len = 0;
    pluvo_list_insert_after(&b->instance->buf_free_list, &b->link);
}

void pluvo_buf_trim(PluvoBuf *b, int n)
{
    if (!b)
        return;
    if (n >= 0) {
        n = n > b->len ? b->len : n;
        b->data += n;
        b->len -= n;
    } else {
        n = -n > b->len ? b->len : -n;
        b->len -= n;
    }
}

void pluvo_buf_grow(PluvoBuf *b, int n)
{
    if (b->size >= n)
        return;
    ptrdiff_t off = b->data - pluvo_buf_storage(b);
    uint8_t *block;
    if (b->flags & BUF_EXTERNAL) {
        block = static_cast<uint8_t *>(realloc(b->external, size_t(n)));
        if (!block)
            abort();
    } else {
        block = static_cast<uint8_t *>(malloc(size_t(n)));
        if (!block)
            abort();
        memcpy(block, b->inline_storage, size_t(b->size));
        b->flags |= BUF_EXTERNAL;
    }
    b->external = block;
    b->data = block + off;
    b->size = n;
}

void pluvo_buf_cat(PluvoBuf *dst, PluvoBuf *src)
{
    // Grow by what the appended data needs (at least the usual 4096), so large fragments fit.
    int room = pluvo_buf_room(dst);
    if (room < src->len) {
        int need = dst->size + (src->len - room);
        pluvo_buf_grow(dst, need > dst->size + 4096 ? need : dst->size + 4096);
    }
    memcpy(dst->data + dst->len, src->data, size_t(src->len));
    dst->len += src->len;
    pluvo_buf_free(src);
}

int pluvo_buf_copy(PluvoBuf *dst, PluvoBuf *src, int offset, int n)
{
    if (offset < 0 || n < 0 || offset > src->len || n > src->len - offset)
        return -1;
    if (pluvo_buf_room(dst) < n)
        return -1;
    memcpy(dst->data + dst->len, src->data + offset, size_t(n));
    dst->len += n;
    return 0;
}

PluvoBuf *pluvo_buf_find(PluvoInstance *pluvo, const void *p)
{
    const uint8_t *q = static_cast<const uint8_t *>(p);
    for (PluvoLink *l = pluvo->buf_used_list.next; l != &pluvo->buf_used_list; l = l->next) {
        PluvoBuf *b = pluvo_buf_of(l);
        uint8_t *start = pluvo_buf_storage(b);
        if (q >= start && q < start + b->size)
            return b;
    }
    return nullptr;
}

// ---- rings ----

void pluvo_ring_reserve(PluvoRing *r, uint32_t n)
{
    if (r->storage && r->capacity == n)
        return;
    uint8_t *block = static_cast<uint8_t *>(realloc(r->storage, n ? n : 1));
    r->count = 0;
    if (!block) {
        free(r->storage);
        r->storage = r->write_pos = r->read_pos = nullptr;
        r->capacity = 0;
        return;
    }
    r->storage = r->write_pos = r->read_pos = block;
    r->capacity = n;
}

void pluvo_ring_release(PluvoRing *r)
{
    free(r->storage);
    *r = PluvoRing{};
}

static uint8_t *ring_advance(const PluvoRing *r, uint8_t *p, uint32_t n)
{
    uint32_t off = uint32_t(p - r->storage) + n;
    if (r->capacity)
        off %= r->capacity;
    return r->storage + off;
}

void pluvo_ring_drop(PluvoRing *r, uint32_t n)
{
    if (n > r->count)
        n = r->count;
    r->count -= n;
    r->read_pos = ring_advance(r, r->read_pos, n);
}

uint32_t pluvo_ring_copy_out(PluvoRing *r, uint32_t offset, uint32_t n, uint8_t *dst)
{
    // Only what is held after the offset is copied: the copy never reads stale storage.
    if (offset >= r->count)
        return 0;
    if (n > r->count - offset)
        n = r->count - offset;
    uint8_t *from = ring_advance(r, r->read_pos, offset);
    uint32_t first = uint32_t(r->storage + r->capacity - from);
    if (first > n)
        first = n;
    memcpy(dst, from, first);
    if (n > first)
        memcpy(dst + first, r->storage, n - first);
    return n;
}

uint32_t pluvo_ring_put(PluvoRing *r, const uint8_t *bytes, uint32_t n)
{
    uint32_t free_space = r->capacity - r->count;
    if (n > free_space)
        n = free_space;
    uint32_t first = uint32_t(r->storage + r->capacity - r->write_pos);
    if (first > n)
        first = n;
    memcpy(r->write_pos, bytes, first);
    if (n > first)
        memcpy(r->storage, bytes + first, n - first);
    r->count += n;
    r->write_pos = ring_advance(r, r->write_pos, n);
    return n;
}
