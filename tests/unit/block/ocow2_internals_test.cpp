// ocow2 internals through the driver state: L1 growth steps, lookup runs, the L2 cache's
// counts, byte allocation for compressed data, reference-count table growth and the
// compressed-descriptor layout per cluster size.
#include <cerrno>
#include <cstring>

#include "block/ocow2.h"
#include "block_test_util.h"
#include "core/option.h"

using namespace blocktest;

namespace {

class Ocow2Internals : public ::testing::Test {
protected:
    void SetUp() override { init_block_layer(); }

    BlockDeviceState *make(uint64_t size, const char *opts)
    {
        BlockDriver *drv = bdrv_find_format("ocow2");
        ImageOptionParam *p = image_options_parse(opts, drv->create_options, nullptr);
        image_option_set_int(p, "size", size);
        path = dir.file("img.ocow2");
        EXPECT_EQ(bdrv_create(drv, path.c_str(), p), 0);
        image_options_free(p);
        BlockDeviceState *bs = bdrv_new("");
        EXPECT_EQ(bdrv_open(bs, path.c_str(), BDRV_OPEN_WRITEBACK), 0);
        return bs;
    }
    Ocow2State *state(BlockDeviceState *bs) { return static_cast<Ocow2State *>(bs->driver_state); }

    ScratchDir dir;
    std::string path;
};

TEST_F(Ocow2Internals, GrowL1InSteps)
{
    BlockDeviceState *bs = make(0, "cluster_size=4096");
    Ocow2State *s = state(bs);
    ASSERT_EQ(s->l1_size, 0);
    ASSERT_EQ(ocow2_grow_l1(s, 1), 0);
    EXPECT_EQ(s->l1_size, 1);
    ASSERT_EQ(ocow2_grow_l1(s, 10), 0);
    EXPECT_EQ(s->l1_size, 12); // 1, 2, 3, 5, 8, 12
    ASSERT_EQ(ocow2_grow_l1(s, 101), 0);
    EXPECT_EQ(s->l1_size, 140); // 12, 18, 27, 41, 62, 93, 140
    EXPECT_EQ(ocow2_grow_l1(s, 5), 0) << "never shrinks";
    EXPECT_EQ(s->l1_size, 140);
    auto f = read_file(path);
    uint32_t l1_size = uint32_t(f[36]) << 24 | uint32_t(f[37]) << 16 | uint32_t(f[38]) << 8 | f[39];
    EXPECT_EQ(int(l1_size), s->l1_size) << "the header names the new table";
    EXPECT_EQ(bdrv_check_image(bs), 0);
    bdrv_delete(bs);
}

TEST_F(Ocow2Internals, LookupRunsAndL2CacheCounts)
{
    BlockDeviceState *bs = make(64 << 20, "cluster_size=4096");
    Ocow2State *s = state(bs);
    // One L1 entry covers 4096 * 512 = 2 MiB; the last sector of its range answers for itself.
    int n = 100;
    EXPECT_EQ(ocow2_lookup_cluster(s, (2 << 20) - 512, &n), 0u);
    EXPECT_EQ(n, 1);
    auto p = pattern(16 * 512, 1);
    ASSERT_EQ(bdrv_write(bs, 0, p.data(), 16), 0); // two clusters, allocated together
    n = 64;
    uint64_t first = ocow2_lookup_cluster(s, 0, &n);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(n, 16) << "a contiguous run answers as one";
    n = 64;
    EXPECT_EQ(ocow2_lookup_cluster(s, 16 * 512, &n), 0u);
    EXPECT_EQ(n, 64);

    // The cache's counts halve when one reaches the top.
    uint64_t l2 = s->l1_table[0] & ~OFLAG_COPIED;
    ASSERT_NE(ocow2_l2_load(s, l2), nullptr);
    int slot = -1;
    for (int i = 0; i < OCOW2_L2_CACHE_SIZE; i++)
        if (s->l2_cache_offsets[i] == l2)
            slot = i;
    ASSERT_GE(slot, 0);
    s->l2_cache_hits[slot] = 0xfffffffe;
    s->l2_cache_hits[(slot + 1) % OCOW2_L2_CACHE_SIZE] = 10;
    ASSERT_NE(ocow2_l2_load(s, l2), nullptr);
    EXPECT_EQ(s->l2_cache_hits[slot], 0x7fffffffu);
    EXPECT_EQ(s->l2_cache_hits[(slot + 1) % OCOW2_L2_CACHE_SIZE], 5u);
    bdrv_delete(bs);
}

TEST_F(Ocow2Internals, BytesForCompressedData)
{
    BlockDeviceState *bs = make(1 << 20, "cluster_size=4096");
    Ocow2State *s = state(bs);
    int64_t c = ocow2_alloc_bytes(s, 1000);
    ASSERT_GT(c, 0);
    EXPECT_EQ(c % 4096, 0);
    EXPECT_EQ(ocow2_alloc_bytes(s, 1000), c + 1000);
    EXPECT_EQ(ocow2_alloc_bytes(s, 1000), c + 2000);
    EXPECT_EQ(ocow2_get_refcount(s, c >> 12), 3);
    // 3000 more bytes do not fit: the next free cluster follows, so the chunk spans both.
    int64_t d = ocow2_alloc_bytes(s, 3000);
    EXPECT_EQ(d, c + 3000);
    EXPECT_EQ(ocow2_get_refcount(s, c >> 12), 4);
    EXPECT_EQ(ocow2_get_refcount(s, (c >> 12) + 1), 1);

    // Freeing a free cluster fails inside and changes nothing.
    int64_t free_cluster = (s->free_cluster_index + 10) << 12;
    ocow2_free_clusters(s, free_cluster, 4096);
    EXPECT_EQ(ocow2_get_refcount(s, free_cluster >> 12), 0);
    bdrv_delete(bs);
}

TEST_F(Ocow2Internals, ReferenceCountTableGrows)
{
    // 512-byte clusters: one block counts 256 clusters and the one-cluster table names 64
    // blocks, so 16384 clusters fill it.
    BlockDeviceState *bs = make(1 << 20, "cluster_size=512");
    Ocow2State *s = state(bs);
    uint64_t old_table = s->refcount_table_offset;
    uint32_t old_size = s->refcount_table_size;
    ASSERT_EQ(old_size, 64u);
    refcount_write_deferred = 1; // keep the test quick: blocks are written whole when swapped
    std::vector<int64_t> got;
    for (int i = 0; i < 17000; i++) {
        int64_t o = ocow2_alloc_clusters(s, 512);
        ASSERT_GE(o, 0) << i;
        got.push_back(o);
    }
    refcount_write_deferred = 0;
    ASSERT_EQ(ocow2_write_refcount_block(s), 0);
    EXPECT_GT(s->refcount_table_size, old_size);
    EXPECT_NE(s->refcount_table_offset, old_table);
    EXPECT_EQ(ocow2_get_refcount(s, int64_t(old_table >> 9)), 0) << "the old table's cluster is free";
    for (int64_t o : {got.front(), got[16000], got.back()})
        EXPECT_EQ(ocow2_get_refcount(s, o >> 9), 1);
    // The new table and every block it names count themselves once.
    int64_t table_clusters = (int64_t(s->refcount_table_size) * 8 + 511) / 512;
    for (int64_t c = 0; c < table_clusters; c++)
        EXPECT_EQ(ocow2_get_refcount(s, int64_t(s->refcount_table_offset >> 9) + c), 1) << c;
    for (uint32_t i = 0; i < s->refcount_table_size; i++)
        if (s->refcount_table[i]) {
            EXPECT_EQ(ocow2_get_refcount(s, int64_t(s->refcount_table[i] >> 9)), 1) << i;
        }
    auto f = read_file(path);
    uint64_t hdr_table = 0;
    for (int i = 0; i < 8; i++)
        hdr_table = hdr_table << 8 | f[size_t(48 + i)];
    EXPECT_EQ(hdr_table, s->refcount_table_offset);
    bdrv_delete(bs);

    // The grown table is read back at open.
    bs = bdrv_new("");
    ASSERT_EQ(bdrv_open(bs, path.c_str(), 0), 0);
    s = state(bs);
    EXPECT_EQ(ocow2_get_refcount(s, got.back() >> 9), 1);
    EXPECT_EQ(ocow2_get_refcount(s, int64_t(old_table >> 9)), 0);
    bdrv_delete(bs);
}

TEST_F(Ocow2Internals, CompressedDescriptorLayout)
{
    struct {
        const char *opts;
        int size_shift;
    } cases[] = {{"cluster_size=512", 61}, {"cluster_size=65536", 54}, {"cluster_size=2M", 49}};
    for (auto &k : cases) {
        BlockDeviceState *bs = make(1 << 20, k.opts);
        Ocow2State *s = state(bs);
        EXPECT_EQ(s->compressed_size_shift, k.size_shift) << k.opts;
        EXPECT_EQ(s->compressed_offset_mask, (uint64_t(1) << k.size_shift) - 1);
        EXPECT_EQ(uint64_t(s->compressed_size_mask) << s->compressed_size_shift & OFLAG_COMPRESSED, 0u)
            << "the sector count stops below the compressed flag";
        bdrv_delete(bs);
    }
}

} // namespace
