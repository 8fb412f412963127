// The read-only formats: cloop images made by create_compressed_fs and by a fixture writer,
// dmg fixtures with zlib, stored and zero chunks in two block tables (one from the test's own
// Python writer, confirmed by dmg2img), bochs growing images of
// both versions and parallels images, each with its malformed headers and a mutation run.
#include "readonly_fixtures.h"

using namespace blocktest;

namespace {

class ReadOnlyFormatsTest : public ImageFormatTest {};

TEST_F(ReadOnlyFormatsTest, CloopFromCreateCompressedFsReadsLikeItsSource)
{
    std::string raw = dir.file("source.raw"), img = dir.file("image.cloop");
    auto data = pattern(300000, 7);
    data.resize(400000, 0); // compressible tail: blocks of both kinds
    write_file(raw, data);
    ASSERT_EQ(run("create_compressed_fs -q -t 1 -B 65536 '" + raw + "' '" + img + "' >/dev/null 2>&1"), 0)
        << "create_compressed_fs (cloop-utils) is needed";
    BlockDeviceState *bs = open_image(img, nullptr);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->driver->format_name, "cloop");
    EXPECT_TRUE(bdrv_is_read_only(bs));
    EXPECT_EQ(bs->total_sectors, 7 * 128);
    auto got = read_all(bs);
    data.resize(got.size(), 0);
    EXPECT_TRUE(got == data);
    uint8_t sector[512];
    EXPECT_LT(bdrv_write(bs, 0, sector, 1), 0);
    bdrv_delete(bs);
}

TEST_F(ReadOnlyFormatsTest, CloopFixtureLastBlockProbeAndMalformedHeaders)
{
    std::string img = dir.file("fixture.cloop");
    auto data = pattern(5 * 4096 + 1024, 3);
    auto good = cloop_image(data, 4096);
    write_file(img, good);
    BlockDeviceState *bs = open_image(img, nullptr);
    ASSERT_NE(bs, nullptr);
    // The last block ends at the final offset entry.
    uint8_t sector[512];
    ASSERT_EQ(bdrv_read(bs, 5 * 8 + 1, sector, 1), 0);
    EXPECT_EQ(memcmp(sector, data.data() + 5 * 4096 + 512, 512), 0);
    bdrv_delete(bs);
    // Data shorter than the preamble that matches its first bytes still scores.
    BlockDriver *cloop = bdrv_find_format("cloop");
    EXPECT_EQ(cloop->probe(good.data(), 10, "x"), 2);
    EXPECT_EQ(cloop->probe(reinterpret_cast<const uint8_t *>("#!/bin/bash"), 11, "x"), 0);

    std::vector<MalformedCase> cases = {
        {"block size 0", [](std::vector<uint8_t> &f) { put_be32(f, 128, 0); }, -EINVAL},
        {"block size not a multiple of 512", [](std::vector<uint8_t> &f) { put_be32(f, 128, 4000); }, -EINVAL},
        {"block size too large", [](std::vector<uint8_t> &f) { put_be32(f, 128, 0x80000000u); }, -EFBIG},
        {"n + 1 overflows", [](std::vector<uint8_t> &f) { put_be32(f, 132, 0xffffffffu); }, -EFBIG},
        {"offset table past the file", [](std::vector<uint8_t> &f) { put_be32(f, 132, 100000); }, -EINVAL},
        {"offsets decrease", [](std::vector<uint8_t> &f) { put_be64(f, 136 + 16, 150); }, -EINVAL},
        {"offset past the file", [](std::vector<uint8_t> &f) { put_be64(f, 136 + 48, 1u << 30); }, -EINVAL},
        {"truncated header", [](std::vector<uint8_t> &f) { f.resize(130); }, -EINVAL},
    };
    expect_refused(img, "cloop", good, cases);
    // A block whose stream does not inflate to a whole block fails its read only.
    auto bad = good;
    bad[size_t(get_be64(good, 136 + 8 * 2)) + 4] ^= 0x55;
    write_file(img, bad);
    bs = open_image(img, "cloop");
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_read(bs, 0, sector, 1), 0);
    EXPECT_LT(bdrv_read(bs, 2 * 8, sector, 1), 0);
    bdrv_delete(bs);
    mutation_run(img, "cloop", good, 136 + 8 * 7 + 64, false);
}

TEST_F(ReadOnlyFormatsTest, DmgChunksOfEveryKindInTwoTables)
{
    auto fx = dmg_fixture();
    std::string img = dir.file("disk.dmg");
    write_file(img, fx.image);
    BlockDeviceState *bs = open_image(img, nullptr);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->driver->format_name, "dmg");
    // The size comes from the chunk table: up to the end of its last chunk.
    EXPECT_EQ(bs->total_sectors, 22);
    EXPECT_TRUE(read_all(bs) == fx.expected);
    // Backwards across chunks, one sector at a time.
    for (int64_t s = 21; s >= 0; s--) {
        uint8_t sector[512];
        ASSERT_EQ(bdrv_read(bs, s, sector, 1), 0);
        EXPECT_EQ(memcmp(sector, fx.expected.data() + s * 512, 512), 0) << s;
    }
    bdrv_delete(bs);
    // Only the name says dmg: the same bytes under another name are not claimed.
    BlockDriver *dmg = bdrv_find_format("dmg");
    EXPECT_EQ(dmg->probe(fx.image.data(), 512, "disk.img"), 0);
    EXPECT_EQ(dmg->probe(fx.image.data(), 512, ".dmg"), 0);
    EXPECT_EQ(dmg->probe(fx.image.data(), 512, "a.dmg"), 2);
}

TEST_F(ReadOnlyFormatsTest, DmgFromTheTestWriterReadsLikeDmg2img)
{
    std::string img = dir.file("writer.dmg"), disk = dir.file("writer.raw"), out = dir.file("dmg2img.raw");
    ASSERT_EQ(run(std::string("/usr/bin/python3 ") + ORVA_SOURCE_DIR + "/tests/unit/block/dmg_writer.py '" + img +
                  "' '" + disk + "'"),
              0);
    ASSERT_EQ(run("dmg2img -s -i '" + img + "' -o '" + out + "' >/dev/null 2>&1"), 0) << "dmg2img is needed";
    auto expected = read_file(disk);
    ASSERT_TRUE(read_file(out) == expected);
    BlockDeviceState *bs = open_image(img, nullptr);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->driver->format_name, "dmg");
    EXPECT_TRUE(read_all(bs) == expected);
    bdrv_delete(bs);
}

TEST_F(ReadOnlyFormatsTest, DmgMalformedTablesAreRefused)
{
    auto fx = dmg_fixture();
    std::string img = dir.file("bad.dmg");
    // Where the fields sit: the information, its first block table and that table's chunks.
    static size_t info, table1, chunk0;
    info = size_t(get_be64(fx.image, fx.image.size() - 472));
    table1 = info + 256 + 4 + 16; // after the skipped resource (4 + 4 + 12 bytes)
    chunk0 = table1 + 4 + 204;
    std::vector<MalformedCase> cases = {
        {"information offset 0", [](std::vector<uint8_t> &f) { put_be64(f, f.size() - 472, 0); }, -EINVAL},
        {"information offset beyond 32 bits",
         [](std::vector<uint8_t> &f) { put_be64(f, f.size() - 472, (1ULL << 32) + info); }, -EINVAL},
        {"no 0x100", [](std::vector<uint8_t> &f) { put_be32(f, info, 0x200); }, -EINVAL},
        {"information length 0", [](std::vector<uint8_t> &f) { put_be32(f, info + 4, 0); }, -EINVAL},
        {"resource length below 8", [](std::vector<uint8_t> &f) { put_be32(f, table1, 4); }, -EINVAL},
        {"resource length 0", [](std::vector<uint8_t> &f) { put_be32(f, table1, 0); }, -EINVAL},
        {"sector count beyond 32 bits", [](std::vector<uint8_t> &f) { put_be64(f, chunk0 + 16, 1ULL << 33); }, -EINVAL},
        // A count whose 512-byte expansion would size the inflate buffer past what it can hold.
        {"sector count too large", [](std::vector<uint8_t> &f) { put_be64(f, chunk0 + 16, 0x7fffffff); }, -EFBIG},
        {"chunk data past the file", [](std::vector<uint8_t> &f) { put_be64(f, chunk0 + 24, 1u << 30); }, -EINVAL},
        {"chunks not sorted", [](std::vector<uint8_t> &f) { put_be64(f, chunk0 + 80 + 8, 2); }, -EINVAL},
        {"file shorter than its trailer", [](std::vector<uint8_t> &f) { f.resize(100); }, -EINVAL},
    };
    expect_refused(img, "dmg", fx.image, cases);
    // A damaged zlib chunk fails its own reads only.
    auto bad = fx.image;
    bad[20] ^= 0x5a;
    write_file(img, bad);
    BlockDeviceState *bs = open_image(img, "dmg");
    ASSERT_NE(bs, nullptr);
    uint8_t sector[512];
    EXPECT_LT(bdrv_read(bs, 0, sector, 1), 0);
    EXPECT_EQ(bdrv_read(bs, 9, sector, 1), 0);
    bdrv_delete(bs);
    mutation_run(img, "dmg", fx.image, fx.image.size(), false);
}

TEST_F(ReadOnlyFormatsTest, BochsBothVersionsExtentsBitmapsAndMalformedHeaders)
{
    std::string img = dir.file("disk.bochs");
    for (uint32_t version : {0x00010000u, 0x00020000u}) {
        SCOPED_TRACE(version);
        auto fx = bochs_fixture(version);
        write_file(img, fx.image);
        BlockDeviceState *bs = open_image(img, nullptr);
        ASSERT_NE(bs, nullptr);
        EXPECT_STREQ(bs->driver->format_name, "bochs");
        EXPECT_TRUE(bdrv_is_read_only(bs));
        EXPECT_EQ(bs->total_sectors, 64);
        EXPECT_TRUE(read_all(bs) == fx.expected);
        bdrv_delete(bs);
    }
    auto good = bochs_fixture(0x00020000).image;
    std::vector<MalformedCase> cases = {
        {"extent size 0", [](std::vector<uint8_t> &f) { put_le32(f, 80, 0); }, -EINVAL},
        {"bitmap size 0", [](std::vector<uint8_t> &f) { put_le32(f, 76, 0); }, -EINVAL},
        {"bitmap smaller than its extent", [](std::vector<uint8_t> &f) { put_le32(f, 80, 0x800000); }, -EINVAL},
        {"catalog too large", [](std::vector<uint8_t> &f) { put_le32(f, 72, 0x40000000); }, -EFBIG},
        {"catalog past the file", [](std::vector<uint8_t> &f) { put_le32(f, 68, 1u << 30); }, -EINVAL},
        {"version 3", [](std::vector<uint8_t> &f) { put_le32(f, 64, 0x00030000); }, -EINVAL},
        {"truncated header", [](std::vector<uint8_t> &f) { f.resize(300); }, -EINVAL},
    };
    expect_refused(img, "bochs", good, cases);
    // A slot far past the end of the file fails its reads, not the process.
    auto far = good;
    put_le32(far, 512, 0xfffffffe);
    write_file(img, far);
    BlockDeviceState *bs = open_image(img, "bochs");
    ASSERT_NE(bs, nullptr);
    uint8_t sector[512];
    EXPECT_LT(bdrv_read(bs, 0, sector, 1), 0);
    bdrv_delete(bs);
    mutation_run(img, "bochs", good, 600, false);
}

TEST_F(ReadOnlyFormatsTest, ParallelsCatalogAndMalformedHeaders)
{
    std::string img = dir.file("disk.hdd");
    std::vector<uint8_t> expected;
    auto good = parallels_image(expected);
    write_file(img, good);
    BlockDeviceState *bs = open_image(img, nullptr);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->driver->format_name, "parallels");
    EXPECT_TRUE(bdrv_is_read_only(bs));
    EXPECT_TRUE(read_all(bs) == expected);
    bdrv_delete(bs);
    std::vector<MalformedCase> cases = {
        {"sectors per entry 0", [](std::vector<uint8_t> &f) { put_le32(f, 28, 0); }, -EINVAL},
        {"catalog too large", [](std::vector<uint8_t> &f) { put_le32(f, 32, 0x40000000); }, -EFBIG},
        {"catalog past the file", [](std::vector<uint8_t> &f) { put_le32(f, 32, 0x100000); }, -EINVAL},
        {"version 3", [](std::vector<uint8_t> &f) { put_le32(f, 16, 3); }, -EINVAL},
        {"truncated header", [](std::vector<uint8_t> &f) { f.resize(40); }, -EINVAL},
    };
    expect_refused(img, "parallels", good, cases);
    mutation_run(img, "parallels", good, 80, false);
}

} // namespace
