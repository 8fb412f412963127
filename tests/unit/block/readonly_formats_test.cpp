// The read-only formats: cloop images made by create_compressed_fs and by a fixture writer,
// dmg fixtures with zlib, stored and zero chunks in two block tables (one from the test's own
// Python writer, confirmed by dmg2img), bochs growing images of
// both versions and parallels images, each with its malformed headers and a mutation run.
#include "image_fixture.h"

#include <zlib.h>

using namespace blocktest;

namespace {

class ReadOnlyFormatsTest : public ImageFormatTest {};

std::vector<uint8_t> deflate_zlib(const std::vector<uint8_t> &in)
{
    uLongf len = compressBound(uLong(in.size()));
    std::vector<uint8_t> out(len);
    EXPECT_EQ(compress2(out.data(), &len, in.data(), uLong(in.size()), 9), Z_OK);
    out.resize(len);
    return out;
}

// A version 2.0 cloop image of data in blocks of block_size bytes (the last block zero-padded).
std::vector<uint8_t> cloop_image(const std::vector<uint8_t> &data, uint32_t block_size)
{
    static const char preamble[] = "#!/bin/sh\n#V2.0 Format\nmodprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n";
    std::vector<uint8_t> f(128, 0);
    memcpy(f.data(), preamble, sizeof preamble - 1);
    uint32_t n = uint32_t((data.size() + block_size - 1) / block_size);
    put_be32(f, 128, block_size);
    put_be32(f, 132, n);
    uint64_t at = 136 + 8 * (uint64_t(n) + 1);
    std::vector<uint8_t> blocks;
    for (uint32_t i = 0; i < n; i++) {
        std::vector<uint8_t> b(block_size, 0);
        size_t take = std::min<size_t>(block_size, data.size() - size_t(i) * block_size);
        memcpy(b.data(), data.data() + size_t(i) * block_size, take);
        put_be64(f, 136 + 8 * i, at + blocks.size());
        auto z = deflate_zlib(b);
        blocks.insert(blocks.end(), z.begin(), z.end());
    }
    put_be64(f, 136 + 8 * n, at + blocks.size());
    f.insert(f.end(), blocks.begin(), blocks.end());
    return f;
}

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

struct DmgChunk {
    uint32_t type;
    uint64_t sector, count, offset, length;
};

// A dmg image: the chunk data, then the resource information with one block table per entry of
// tables (each closed by an end entry) and a resource of another kind, then the 512-byte
// trailer whose field 40 names the information.
std::vector<uint8_t> dmg_image(const std::vector<uint8_t> &data, const std::vector<std::vector<DmgChunk>> &tables)
{
    std::vector<uint8_t> f = data;
    uint64_t info = f.size();
    std::vector<uint8_t> res(256, 0);
    put_be32(res, 0, 0x100);
    auto add_resource = [&res](uint32_t type, const std::vector<uint8_t> &body) {
        size_t at = res.size();
        put_be32(res, at, uint32_t(4 + body.size()));
        put_be32(res, at + 4, type);
        put_bytes(res, at + 8, body.data(), body.size());
    };
    add_resource(0x706c7374, std::vector<uint8_t>(12, 0xab)); // skipped
    for (const auto &table : tables) {
        std::vector<uint8_t> body(200, 0);
        auto add = [&body](const DmgChunk &c) {
            size_t at = body.size();
            put_be32(body, at, c.type);
            put_be32(body, at + 4, 0);
            put_be64(body, at + 8, c.sector);
            put_be64(body, at + 16, c.count);
            put_be64(body, at + 24, c.offset);
            put_be64(body, at + 32, c.length);
        };
        for (const DmgChunk &c : table)
            add(c);
        add({0xffffffff, 0, 0, 0, 0});
        add_resource(0x6d697368, body);
    }
    put_be32(res, 4, uint32_t(res.size()));
    f.insert(f.end(), res.begin(), res.end());
    std::vector<uint8_t> trailer(512, 0);
    memcpy(trailer.data(), "koly", 4);
    put_be64(trailer, 40, info);
    f.insert(f.end(), trailer.begin(), trailer.end());
    return f;
}

// Two block tables: zlib, zero and stored chunks in the first, zlib and stored ones in the
// second, whose sectors count from the end of the first and whose offsets are file positions.
struct DmgFixture {
    std::vector<uint8_t> image, expected;
};

DmgFixture dmg_fixture()
{
    DmgFixture fx;
    auto a = pattern(8 * 512, 11), b = pattern(4 * 512, 12), c = pattern(4 * 512, 13), d = pattern(2 * 512, 14);
    for (size_t i = 0; i < a.size(); i += 3)
        a[i] = 0; // compressible
    auto za = deflate_zlib(a), zc = deflate_zlib(c);
    std::vector<uint8_t> data;
    auto append = [&data](const std::vector<uint8_t> &v) {
        uint64_t at = data.size();
        data.insert(data.end(), v.begin(), v.end());
        return at;
    };
    uint64_t oa = append(za), ob = append(b), oc = append(zc), od = append(d);
    std::vector<std::vector<DmgChunk>> tables = {
        {{0x80000005, 0, 8, oa, za.size()}, {0x7ffffffe, 0, 0, 0, 0}, {2, 8, 4, 0, 0}, {1, 12, 4, ob, b.size()}},
        {{0x80000005, 0, 4, oc, zc.size()}, {1, 4, 2, od, d.size()}},
    };
    fx.image = dmg_image(data, tables);
    fx.expected = a;
    fx.expected.resize(fx.expected.size() + 4 * 512, 0);
    for (const auto *v : {&b, &c, &d})
        fx.expected.insert(fx.expected.end(), v->begin(), v->end());
    return fx;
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

// A bochs growing image: 4 extents of 16 sectors, extent 0 in slot 1 with every sector present,
// extent 2 in slot 0 with sectors 0 and 5 present, extents 1 and 3 unallocated.
struct BochsFixture {
    std::vector<uint8_t> image, expected;
};

BochsFixture bochs_fixture(uint32_t version)
{
    BochsFixture fx;
    std::vector<uint8_t> &f = fx.image;
    f.assign(512, 0);
    strcpy(reinterpret_cast<char *>(&f[0]), "Bochs Virtual HD Image");
    strcpy(reinterpret_cast<char *>(&f[32]), "Redolog");
    strcpy(reinterpret_cast<char *>(&f[48]), "Growing");
    put_le32(f, 64, version);
    put_le32(f, 68, 512);
    put_le32(f, 72, 4);
    put_le32(f, 76, 512);
    put_le32(f, 80, 8192);
    put_le64(f, version == 0x00010000 ? 84 : 88, 4 * 8192);
    const uint32_t catalog[4] = {1, 0xffffffff, 0, 0xffffffff};
    for (int i = 0; i < 4; i++)
        put_le32(f, 512 + 4 * size_t(i), catalog[i]);
    size_t slots = 512 + 16, slot_bytes = 17 * 512;
    f.resize(slots + 2 * slot_bytes, 0);
    fx.expected.assign(4 * 8192, 0);
    auto e0 = pattern(8192, 21);
    memset(&f[slots + slot_bytes], 0xff, 2);
    put_bytes(f, slots + slot_bytes + 512, e0.data(), e0.size());
    memcpy(&fx.expected[0], e0.data(), 8192);
    auto e2 = pattern(8192, 22);
    f[slots] = 0x21; // sectors 0 and 5
    put_bytes(f, slots + 512, e2.data(), e2.size());
    memcpy(&fx.expected[2 * 8192], e2.data(), 512);
    memcpy(&fx.expected[2 * 8192 + 5 * 512], e2.data() + 5 * 512, 512);
    return fx;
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

std::vector<uint8_t> parallels_image(std::vector<uint8_t> &expected)
{
    std::vector<uint8_t> f(512, 0);
    memcpy(f.data(), "WithoutFreeSpace", 16);
    put_le32(f, 16, 2);
    put_le32(f, 20, 16);
    put_le32(f, 24, 1);
    put_le32(f, 28, 8);
    put_le32(f, 32, 3);
    put_le32(f, 36, 24);
    put_le32(f, 64, 9);
    put_le32(f, 68, 0);
    put_le32(f, 72, 1);
    auto d = pattern(16 * 512, 31);
    put_bytes(f, 512, d.data(), d.size());
    expected.assign(24 * 512, 0);
    memcpy(&expected[0], d.data() + 8 * 512, 8 * 512);
    memcpy(&expected[16 * 512], d.data(), 8 * 512);
    return f;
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
