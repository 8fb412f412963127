// IOVector: growth, concatenation cut at a byte count, gather and scatter, and caller arrays.
#include <gtest/gtest.h>

#include <cstring>

#include "core/iov.h"

namespace {

// Checks the descriptor list of an IOVector from three sides: how its array grows, how
// concatenation and scattering cut at a byte count, and what changes when the array belongs to the
// caller. A vector is allocated, filled with address and length pairs and destroyed, and its size
// tracks the sum of the lengths. The stack buffers must stay alive while a vector points at them.
TEST(IOVector, GrowsFromZeroAsTwiceAllocPlusOne)
{
    IOVector v;
    orva_iovec_alloc(&v, 0);
    char buf[16];
    int expect_alloc[] = {1, 3, 3, 7, 7, 7, 7, 15};
    for (int i = 0; i < 8; i++) {
        orva_iovec_add(&v, buf + i, 2);
        EXPECT_EQ(v.nalloc, expect_alloc[i]) << i;
    }
    EXPECT_EQ(v.niov, 8);
    EXPECT_EQ(v.size, 16u);
    orva_iovec_reset(&v);
    EXPECT_EQ(v.niov, 0);
    EXPECT_EQ(v.size, 0u);
    orva_iovec_destroy(&v);
}

TEST(IOVector, ConcatCutsTheLastDescriptor)
{
    char a[4], b[4];
    IOVector src, dst;
    orva_iovec_alloc(&src, 2);
    orva_iovec_add(&src, a, 4);
    orva_iovec_add(&src, b, 4);
    struct {
        size_t bytes;
        int niov;
        size_t last;
    } cases[] = {{5, 2, 1}, {4, 1, 4}, {8, 2, 4}, {100, 2, 4}, {0, 0, 0}};
    // With two 4-byte sources, 5 bytes take all of a and 1 byte of b. 100 is clamped to the 8
    // available, and 0 adds no descriptor, so there is no last length to check.
    for (auto &c : cases) {
        orva_iovec_alloc(&dst, 1);
        orva_iovec_concat(&dst, &src, c.bytes);
        EXPECT_EQ(dst.niov, c.niov) << c.bytes;
        EXPECT_EQ(dst.size, std::min<size_t>(c.bytes, 8)) << c.bytes;
        if (c.niov) {
            EXPECT_EQ(dst.iov[c.niov - 1].iov_len, c.last) << c.bytes;
        }
        orva_iovec_destroy(&dst);
    }
    orva_iovec_destroy(&src);
}

TEST(IOVector, GatherAndScatterFollowTheDescriptors)
{
    char a[3], b[1], c[5];
    IOVector v;
    orva_iovec_alloc(&v, 1);
    orva_iovec_add(&v, a, sizeof a);
    orva_iovec_add(&v, nullptr, 0);  // a guest's empty buffer has no address
    orva_iovec_add(&v, b, sizeof b);
    orva_iovec_add(&v, c, sizeof c);
    memset(c, '.', sizeof c);
    orva_iovec_scatter_from(&v, "abcdef", 6); // runs out inside c
    EXPECT_EQ(memcmp(a, "abc", 3), 0);
    EXPECT_EQ(b[0], 'd');
    EXPECT_EQ(memcmp(c, "ef...", 5), 0);
    // The nine gathered bytes leave the tenth as the zero terminator that the string comparison
    // needs.
    char flat[10] = {};
    orva_iovec_gather_to(&v, flat);
    EXPECT_STREQ(flat, "abcdef...");
    orva_iovec_destroy(&v);
}

TEST(IOVector, CallerArrayIsSizedAndCannotGrow)
{
    char a[2], b[6];
    struct iovec arr[2] = {{a, sizeof a}, {b, sizeof b}};
    IOVector v;
    orva_iovec_wrap_array(&v, arr, 2);
    // An nalloc of -1 marks an array the vector does not own.
    EXPECT_EQ(v.nalloc, -1);
    EXPECT_EQ(v.size, 8u);
    EXPECT_DEATH(orva_iovec_add(&v, a, 1), "oiov->nalloc != -1");
    IOVector dst;
    EXPECT_DEATH(orva_iovec_concat(&v, &dst, 1), "dst->nalloc != -1");
}

} // namespace
