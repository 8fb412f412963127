// Packet buffers and byte rings: the pool, trimming, growth, concatenation, bounded copies, the
// lookup from an inner pointer, and the ring's wrap-around, drops, copies and reservations.
#include <gtest/gtest.h>

#include "stack_bench.h"

namespace {

TEST(PluvoBuf, PoolReusesAndReleasesOnce)
{
    StackBench s;
    PluvoInstance *p = s.pluvo();
    PluvoBuf *a = pluvo_buf_get(p);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, PLUVO_BUF_INLINE);
    EXPECT_EQ(a->flags, BUF_ON_USED_LIST);
    EXPECT_EQ(p->buf_count, 1);
    pluvo_buf_free(a);
    pluvo_buf_free(a);   // a second release changes nothing
    EXPECT_EQ(a->flags, BUF_ON_FREE_LIST);
    PluvoBuf *b = pluvo_buf_get(p);
    EXPECT_EQ(b, a);
    EXPECT_EQ(b->flags, BUF_ON_USED_LIST);
    PluvoBuf *c = pluvo_buf_get(p);
    EXPECT_NE(c, a);
    EXPECT_TRUE(pluvo_list_empty(&p->buf_free_list));
    pluvo_buf_free(b);
    pluvo_buf_free(c);
    // Beyond 30 heap buffers, the extra ones go back to the heap when released.
    std::vector<PluvoBuf *> held;
    for (int i = 0; i < 40; i++)
        held.push_back(pluvo_buf_get(p));
    EXPECT_EQ(p->buf_count, 40);
    EXPECT_TRUE(held.back()->flags & BUF_RETURN_TO_HEAP);
    EXPECT_FALSE(held.front()->flags & BUF_RETURN_TO_HEAP);
    for (PluvoBuf *h : held)
        pluvo_buf_free(h);
    EXPECT_EQ(p->buf_count, 30);
}

TEST(PluvoBuf, TrimGrowCatCopyAndFind)
{
    StackBench s;
    PluvoInstance *p = s.pluvo();
    PluvoBuf *b = pluvo_buf_get(p);
    Bytes ten = pattern(10);
    memcpy(b->data, ten.data(), 10);
    b->len = 10;
    pluvo_buf_trim(b, -4);
    EXPECT_EQ(Bytes(b->data, b->data + b->len), Bytes(ten.begin(), ten.begin() + 6));
    b->len = 10;
    uint8_t *before = b->data;
    pluvo_buf_trim(b, 4);
    EXPECT_EQ(b->data, before + 4);
    EXPECT_EQ(Bytes(b->data, b->data + b->len), Bytes(ten.begin() + 4, ten.end()));

    // Growth keeps the contents and the offset of the data in the storage.
    pluvo_buf_grow(b, 5000);
    EXPECT_TRUE(b->flags & BUF_EXTERNAL);
    EXPECT_EQ(b->size, 5000);
    EXPECT_EQ(b->data, pluvo_buf_storage(b) + 4);
    EXPECT_EQ(Bytes(b->data, b->data + b->len), Bytes(ten.begin() + 4, ten.end()));
    EXPECT_EQ(pluvo_buf_find(p, b->data + 4000), b);
    EXPECT_EQ(pluvo_buf_find(p, pluvo_buf_storage(b) + 5000), nullptr);

    // Appending more than 4096 bytes past the free room still fits.
    PluvoBuf *big = pluvo_buf_get(p);
    pluvo_buf_grow(big, 12000);
    Bytes data = pattern(11000);
    memcpy(big->data, data.data(), data.size());
    big->len = int(data.size());
    pluvo_buf_cat(b, big);
    ASSERT_EQ(b->len, 11006);
    EXPECT_EQ(Bytes(b->data + 6, b->data + b->len), data);

    // Copies are bounded by both the source's contents and the destination's room.
    PluvoBuf *d = pluvo_buf_get(p);
    EXPECT_EQ(pluvo_buf_copy(d, b, 6, 100), 0);
    EXPECT_EQ(Bytes(d->data, d->data + d->len), Bytes(data.begin(), data.begin() + 100));
    EXPECT_EQ(pluvo_buf_copy(d, b, 11000, 7), -1);
    EXPECT_EQ(pluvo_buf_copy(d, b, -1, 2), -1);
    EXPECT_EQ(pluvo_buf_copy(d, b, 0, 1500), -1);   // more than d's room
    EXPECT_EQ(d->len, 100);
    pluvo_buf_free(d);
    pluvo_buf_free(b);
}

TEST(PluvoRing, WrapDropCopyAndReserve)
{
    PluvoRing r{};
    pluvo_ring_reserve(&r, 16);
    ASSERT_EQ(r.capacity, 16u);
    Bytes a = pattern(12);
    EXPECT_EQ(pluvo_ring_put(&r, a.data(), 12), 12u);
    pluvo_ring_drop(&r, 10);
    // Six more wrap around the end of the storage.
    Bytes b = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(pluvo_ring_put(&r, b.data(), 6), 6u);
    EXPECT_EQ(r.count, 8u);
    EXPECT_EQ(r.write_pos, r.storage + 2);
    uint8_t out[32] = {};
    EXPECT_EQ(pluvo_ring_copy_out(&r, 0, 8, out), 8u);
    EXPECT_EQ(Bytes(out, out + 8), Bytes({a[10], a[11], 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(pluvo_ring_copy_out(&r, 5, 10, out), 3u);   // only what is held after the offset
    EXPECT_EQ(Bytes(out, out + 3), Bytes({4, 5, 6}));
    EXPECT_EQ(pluvo_ring_copy_out(&r, 8, 4, out), 0u);
    EXPECT_EQ(r.count, 8u);
    // The ring never takes more than its free room.
    Bytes many = pattern(20);
    EXPECT_EQ(pluvo_ring_put(&r, many.data(), 20), 8u);
    EXPECT_EQ(r.count, 16u);
    EXPECT_EQ(pluvo_ring_put(&r, many.data(), 1), 0u);
    pluvo_ring_drop(&r, 100);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.read_pos, r.write_pos);

    pluvo_ring_put(&r, a.data(), 3);
    pluvo_ring_reserve(&r, 16);   // the same size keeps what is held
    EXPECT_EQ(r.count, 3u);
    pluvo_ring_reserve(&r, 32);   // any other size starts empty
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.capacity, 32u);
    EXPECT_EQ(r.read_pos, r.storage);
    pluvo_ring_release(&r);
    EXPECT_EQ(r.storage, nullptr);
}

} // namespace
