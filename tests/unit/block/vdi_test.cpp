// VDI images: creation layout (dynamic and static), block allocation on first write with the
// header and map written after the block, concurrent writes to a block being allocated, the
// map check, malformed headers and a mutation run.
#include "image_fixture.h"

#include "block/aio.h"
#include "core/iov.h"

using namespace blocktest;

namespace {

class VdiTest : public ImageFormatTest {};

TEST_F(VdiTest, CreationLayoutDynamicAndStatic)
{
    std::string img = dir.file("disk.vdi");
    ASSERT_EQ(create_image("vdi", img, 10 << 20), 0);
    auto f = read_file(img);
    ASSERT_EQ(f.size(), 1024u);
    EXPECT_EQ(get_le32(f, 64), 0xBEDA107Fu);
    EXPECT_EQ(get_le32(f, 68), 0x00010001u);
    EXPECT_EQ(get_le32(f, 340), 512u);
    EXPECT_EQ(get_le32(f, 344), 1024u);
    EXPECT_EQ(get_le32(f, 384), 10u);
    EXPECT_EQ(get_le32(f, 388), 0u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(get_le32(f, 512 + 4 * size_t(i)), 0xffffffffu);
    ASSERT_EQ(create_image("vdi", img, 10 << 20, "static=on"), 0);
    f = read_file(img);
    ASSERT_EQ(f.size(), 1024u + (10 << 20));
    EXPECT_EQ(get_le32(f, 76), 2u);
    EXPECT_EQ(get_le32(f, 388), 10u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(get_le32(f, 512 + 4 * size_t(i)), uint32_t(i));
    // 1000 bytes make one block and open as 1024 bytes.
    ASSERT_EQ(create_image("vdi", img, 1000), 0);
    BlockDeviceState *bs = open_image(img, nullptr);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->driver->format_name, "vdi");
    EXPECT_EQ(bs->total_sectors, 2);
    bdrv_delete(bs);
}

TEST_F(VdiTest, WritesAllocateWholeBlocksThenHeaderAndMap)
{
    std::string img = dir.file("disk.vdi");
    ASSERT_EQ(create_image("vdi", img, 4 << 20), 0);
    BlockDeviceState *bs = open_image(img, nullptr, BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    auto p = pattern(512, 1);
    ASSERT_EQ(bdrv_write(bs, 2048 + 7, p.data(), 1), 0); // block 1 first
    auto q = pattern(4 * 512, 2);
    ASSERT_EQ(bdrv_write(bs, 3 * 2048 - 2, q.data(), 4), 0); // spans blocks 2 and 3
    std::vector<uint8_t> expected(4 << 20, 0);
    memcpy(&expected[(2048 + 7) * 512], p.data(), 512);
    memcpy(&expected[(3 * 2048 - 2) * 512], q.data(), q.size());
    EXPECT_TRUE(read_all(bs) == expected);
    EXPECT_EQ(bdrv_check_image(bs), 0);
    bdrv_delete(bs);
    auto f = read_file(img);
    EXPECT_EQ(f.size(), 1024u + 3 * (1u << 20));
    EXPECT_EQ(get_le32(f, 388), 3u);
    EXPECT_EQ(get_le32(f, 512), 0xffffffffu);
    EXPECT_EQ(get_le32(f, 516), 0u);
    EXPECT_EQ(get_le32(f, 520), 1u);
    EXPECT_EQ(get_le32(f, 524), 2u);
    // Data block 0 holds virtual block 1, zero around the written sector.
    EXPECT_EQ(memcmp(&f[1024 + 7 * 512], p.data(), 512), 0);
    EXPECT_TRUE(std::all_of(f.begin() + 1024, f.begin() + 1024 + 7 * 512, [](uint8_t b) { return b == 0; }));
}

TEST_F(VdiTest, ConcurrentWritesToABlockBeingAllocatedBothLand)
{
    std::string img = dir.file("race.vdi");
    ASSERT_EQ(create_image("vdi", img, 2 << 20), 0);
    BlockDeviceState *bs = open_image(img, nullptr, BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    auto a = pattern(512, 3), b = pattern(512, 4), c = pattern(512, 5);
    struct iovec va = {a.data(), 512}, vb = {b.data(), 512}, vc = {c.data(), 512};
    IOVector qa, qb, qc;
    orva_iovec_wrap_array(&qa, &va, 1);
    orva_iovec_wrap_array(&qb, &vb, 1);
    orva_iovec_wrap_array(&qc, &vc, 1);
    int done = 0, errors = 0;
    auto cb = [](void *opaque, int ret) {
        auto *counts = static_cast<int *>(opaque);
        counts[0]++;
        if (ret < 0)
            counts[1]++;
    };
    int counts[2] = {0, 0};
    // The first allocates block 0 (a whole zero block with its sector); the others arrive while
    // that write is in flight and must not be overwritten by it.
    ASSERT_NE(bdrv_aio_writev(bs, 10, &qa, 1, cb, counts), nullptr);
    ASSERT_NE(bdrv_aio_writev(bs, 20, &qb, 1, cb, counts), nullptr);
    ASSERT_NE(bdrv_aio_writev(bs, 2048 + 1, &qc, 1, cb, counts), nullptr);
    wait_until([&] { return counts[0] == 3; });
    done = counts[0];
    errors = counts[1];
    EXPECT_EQ(done, 3);
    EXPECT_EQ(errors, 0);
    uint8_t buf[512];
    ASSERT_EQ(bdrv_read(bs, 10, buf, 1), 0);
    EXPECT_EQ(memcmp(buf, a.data(), 512), 0);
    ASSERT_EQ(bdrv_read(bs, 20, buf, 1), 0);
    EXPECT_EQ(memcmp(buf, b.data(), 512), 0);
    ASSERT_EQ(bdrv_read(bs, 2048 + 1, buf, 1), 0);
    EXPECT_EQ(memcmp(buf, c.data(), 512), 0);
    EXPECT_EQ(bdrv_check_image(bs), 0);
    bdrv_delete(bs);
}

TEST_F(VdiTest, MalformedHeadersAndTheMapCheck)
{
    std::string img = dir.file("bad.vdi");
    ASSERT_EQ(create_image("vdi", img, 4 << 20, "static=on"), 0);
    auto good = read_file(img);
    std::vector<MalformedCase> cases = {
        {"version 1.0", [](std::vector<uint8_t> &f) { put_le32(f, 68, 0x00010000); }, -1},
        {"block size 2 MiB", [](std::vector<uint8_t> &f) { put_le32(f, 376, 0x200000); }, -1},
        {"parent UUID", [](std::vector<uint8_t> &f) { f[440] = 1; }, -1},
        {"link UUID", [](std::vector<uint8_t> &f) { f[424] = 1; }, -1},
        {"sector size 4096", [](std::vector<uint8_t> &f) { put_le32(f, 360, 4096); }, -1},
        {"block map offset unaligned", [](std::vector<uint8_t> &f) { put_le32(f, 340, 100); }, -1},
        {"disk size above its blocks", [](std::vector<uint8_t> &f) { put_le64(f, 368, 5 << 20); }, -1},
        {"blocks in image x 4 too large",
         [](std::vector<uint8_t> &f) {
             put_le32(f, 384, 0x40000000);
         },
         -EFBIG},
        {"blocks allocated above blocks in image", [](std::vector<uint8_t> &f) { put_le32(f, 388, 5); }, -EINVAL},
        {"map entry beyond blocks in image", [](std::vector<uint8_t> &f) { put_le32(f, 516, 4); }, -EINVAL},
        {"truncated header", [](std::vector<uint8_t> &f) { f.resize(200); }, -1},
    };
    expect_refused(img, "vdi", good, cases);
    // The check: a data block used twice and a wrong allocated count.
    auto dup = good;
    put_le32(dup, 516, 0);
    put_le32(dup, 388, 3);
    write_file(img, dup);
    BlockDeviceState *bs = open_image(img, "vdi");
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_check_image(bs), 2);
    bdrv_delete(bs);
    auto dynamic = good;
    dynamic.resize(1024);
    for (int i = 0; i < 4; i++)
        put_le32(dynamic, 512 + 4 * size_t(i), 0xffffffff);
    put_le32(dynamic, 388, 0);
    mutation_run(img, "vdi", dynamic, 1024, true);
}

} // namespace
