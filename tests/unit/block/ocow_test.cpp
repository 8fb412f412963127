// ocow version 1 images: creation layouts (with and without backing file, "fat:"), tables and
// clusters appended on first write, a backing image read through, compressed clusters and a
// partial write over one, encrypted clusters, make-empty, malformed headers and a mutation run.
#include "image_fixture.h"

using namespace blocktest;

namespace {

class OcowTest : public ImageFormatTest {};

TEST_F(OcowTest, CreationLayouts)
{
    std::string img = dir.file("disk.ocow");
    ASSERT_EQ(create_image("ocow", img, 4 << 20), 0);
    auto f = read_file(img);
    // 4 KiB clusters, 512-entry tables: one L1 entry covers 2 MiB.
    ASSERT_EQ(f.size(), 48u + 16);
    EXPECT_EQ(get_be32(f, 0), 0x4F4649FBu);
    EXPECT_EQ(get_be32(f, 4), 1u);
    EXPECT_EQ(f[32], 12);
    EXPECT_EQ(f[33], 9);
    EXPECT_EQ(get_be64(f, 40), 48u);
    ASSERT_EQ(create_image("ocow", img, 4 << 20, "backing_file=base.raw,encryption=on"), 0);
    f = read_file(img);
    EXPECT_EQ(get_be64(f, 8), 48u);
    EXPECT_EQ(get_be32(f, 16), 8u);
    EXPECT_EQ(f[32], 9);
    EXPECT_EQ(f[33], 12);
    EXPECT_EQ(get_be32(f, 36), 1u);
    EXPECT_EQ(get_be64(f, 40), 56u);
    ASSERT_EQ(create_image("ocow", img, 4 << 20, "backing_file=fat:"), 0);
    f = read_file(img);
    EXPECT_EQ(get_be64(f, 8), 0u);
    EXPECT_EQ(f[32], 9);
    EXPECT_EQ(f[33], 12);
}

TEST_F(OcowTest, FirstWritesAppendTableAndClusterAndReadThroughTheBacking)
{
    std::string base = dir.file("base.raw"), img = dir.file("over.ocow");
    auto base_data = pattern(4 << 20, 1);
    write_file(base, base_data);
    ASSERT_EQ(create_image("ocow", img, 4 << 20), 0);
    BlockDeviceState *bs = open_image(img, nullptr, BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->driver->format_name, "ocow");
    auto p = pattern(3 * 512, 2);
    ASSERT_EQ(bdrv_write(bs, 9, p.data(), 3), 0);
    int n = 0;
    EXPECT_EQ(bdrv_is_allocated(bs, 9, 100, &n), 1);
    EXPECT_EQ(n, 8 - 1);
    EXPECT_EQ(bdrv_is_allocated(bs, 16, 100, &n), 0);
    bdrv_delete(bs);
    auto f = read_file(img);
    // The L2 table at the first cluster boundary after the L1 table, the data cluster after it.
    ASSERT_EQ(f.size(), 3u * 4096);
    EXPECT_EQ(get_be64(f, 48), 4096u);
    EXPECT_EQ(get_be64(f, 4096 + 8), 8192u);
    EXPECT_EQ(memcmp(&f[8192 + 512], p.data(), p.size()), 0);

    ASSERT_EQ(create_image("ocow", img, 4 << 20, ("backing_file=" + base).c_str()), 0);
    bs = open_image(img, nullptr, BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    ASSERT_EQ(bdrv_write(bs, 5000, p.data(), 3), 0);
    auto expected = base_data;
    memcpy(&expected[5000 * 512], p.data(), p.size());
    EXPECT_TRUE(read_all(bs) == expected);
    // Make-empty drops the overlay's clusters: the backing image shows again.
    ASSERT_EQ(bs->driver->make_empty(bs), 0);
    EXPECT_TRUE(read_all(bs) == base_data);
    bdrv_delete(bs);
}

TEST_F(OcowTest, CompressedClustersAndAPartialWriteOverOne)
{
    std::string img = dir.file("packed.ocow");
    ASSERT_EQ(create_image("ocow", img, 1 << 20), 0);
    BlockDeviceState *bs = open_image(img, nullptr, BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> cluster(4096);
    for (size_t i = 0; i < cluster.size(); i++)
        cluster[i] = uint8_t(i / 64);
    ASSERT_EQ(bdrv_write_compressed(bs, 8, cluster.data(), 8), 0);
    EXPECT_EQ(bdrv_write_compressed(bs, 8, cluster.data(), 4), -EINVAL);
    // A cluster that has an entry cannot be compressed again.
    EXPECT_EQ(bdrv_write_compressed(bs, 8, cluster.data(), 8), -EINVAL);
    uint8_t buf[4096];
    ASSERT_EQ(bdrv_read(bs, 8, buf, 8), 0);
    EXPECT_EQ(memcmp(buf, cluster.data(), 4096), 0);
    size_t size_before = read_file(img).size();
    auto p = pattern(512, 3);
    ASSERT_EQ(bdrv_write(bs, 10, p.data(), 1), 0);
    auto expected = cluster;
    memcpy(&expected[2 * 512], p.data(), 512);
    ASSERT_EQ(bdrv_read(bs, 8, buf, 8), 0);
    EXPECT_EQ(memcmp(buf, expected.data(), 4096), 0);
    bdrv_delete(bs);
    // The whole decompressed cluster went to the next cluster boundary, then the sector over it.
    auto f = read_file(img);
    size_t at = (size_before + 4095) & ~size_t(4095);
    ASSERT_EQ(f.size(), at + 4096);
    EXPECT_EQ(memcmp(&f[at], expected.data(), 4096), 0);
}

TEST_F(OcowTest, EncryptedClustersZeroAroundAPartialFirstWrite)
{
    std::string img = dir.file("secret.ocow");
    ASSERT_EQ(create_image("ocow", img, 1 << 20, "encryption=on"), 0);
    BlockDeviceState *bs = open_image(img, nullptr, BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    EXPECT_TRUE(bdrv_is_encrypted(bs));
    ASSERT_EQ(bdrv_set_key(bs, "sesame"), 0);
    auto p = pattern(512, 4);
    ASSERT_EQ(bdrv_write(bs, 3, p.data(), 1), 0);
    uint8_t buf[4096];
    ASSERT_EQ(bdrv_read(bs, 0, buf, 8), 0);
    std::vector<uint8_t> expected(4096, 0);
    memcpy(&expected[3 * 512], p.data(), 512);
    EXPECT_EQ(memcmp(buf, expected.data(), 4096), 0);
    bdrv_delete(bs);
    auto f = read_file(img);
    ASSERT_EQ(f.size(), 3u * 4096);
    // Stored encrypted: neither the data nor plain zeros appear in the cluster.
    EXPECT_NE(memcmp(&f[8192 + 3 * 512], p.data(), 512), 0);
    EXPECT_FALSE(std::all_of(f.begin() + 8192, f.begin() + 8192 + 512, [](uint8_t b) { return b == 0; }));
    // With another key the sectors do not read back.
    bs = open_image(img, nullptr);
    ASSERT_NE(bs, nullptr);
    ASSERT_EQ(bdrv_set_key(bs, "other"), 0);
    ASSERT_EQ(bdrv_read(bs, 3, buf, 1), 0);
    EXPECT_NE(memcmp(buf, p.data(), 512), 0);
    bdrv_delete(bs);
}

TEST_F(OcowTest, MalformedHeadersAreRefused)
{
    std::string img = dir.file("bad.ocow");
    ASSERT_EQ(create_image("ocow", img, 4 << 20), 0);
    auto good = read_file(img);
    // A 48-byte header with disk size 512 opens; disk size 1 does not.
    auto tiny = good;
    put_be64(tiny, 24, 512);
    write_file(img, tiny);
    BlockDeviceState *bs = open_image(img, "ocow");
    EXPECT_NE(bs, nullptr);
    if (bs)
        bdrv_delete(bs);
    std::vector<MalformedCase> cases = {
        {"disk size 1", [](std::vector<uint8_t> &f) { put_be64(f, 24, 1); }, -1},
        {"cluster_shift 8", [](std::vector<uint8_t> &f) { f[32] = 8; }, -EINVAL},
        {"cluster_shift 40", [](std::vector<uint8_t> &f) { f[32] = 40; }, -EINVAL},
        {"l2_shift 0", [](std::vector<uint8_t> &f) { f[33] = 0; }, -EINVAL},
        {"l2_shift 30", [](std::vector<uint8_t> &f) { f[33] = 30; }, -EINVAL},
        {"L1 count too large", [](std::vector<uint8_t> &f) { put_be64(f, 24, 1ULL << 60); }, -EFBIG},
        {"disk size beyond 63 bits", [](std::vector<uint8_t> &f) { put_be64(f, 24, ~0ULL); }, -EFBIG},
        {"cipher 2", [](std::vector<uint8_t> &f) { put_be32(f, 36, 2); }, -1},
        {"L1 offset out of range", [](std::vector<uint8_t> &f) { put_be64(f, 40, ~0ULL - 4); }, -1},
        {"backing name offset out of range", [](std::vector<uint8_t> &f) { put_be64(f, 8, ~0ULL - 4); }, -1},
        {"version 2", [](std::vector<uint8_t> &f) { put_be32(f, 4, 2); }, -1},
        // Past its end the file reads as zeros: disk size 0.
        {"truncated header", [](std::vector<uint8_t> &f) { f.resize(20); }, -1},
    };
    expect_refused(img, "ocow", good, cases);
    // An image with a table and a cluster, for the mutation run.
    write_file(img, good);
    bs = open_image(img, "ocow", BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    auto p = pattern(4096, 5);
    ASSERT_EQ(bdrv_write(bs, 0, p.data(), 8), 0);
    ASSERT_EQ(bdrv_write_compressed(bs, 16, std::vector<uint8_t>(4096, 7).data(), 8), 0);
    bdrv_delete(bs);
    mutation_run(img, "ocow", read_file(img), 8192, true);
}

} // namespace
