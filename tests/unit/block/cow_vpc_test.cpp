// The cow overlay (bitmap runs over a backing image, its creation layout, malformed files) and
// dynamic VHD images (creation geometry and layout, block allocation, reads checked by the
// libvhdi tools, malformed headers), each with a mutation run.
#include "image_fixture.h"

using namespace blocktest;

namespace {

class CowVpcTest : public ImageFormatTest {};

TEST_F(CowVpcTest, CowOverlayRunsOverItsBackingImage)
{
    std::string base = dir.file("base.raw"), img = dir.file("over.cow");
    auto base_data = pattern(1 << 20, 1);
    write_file(base, base_data);
    ASSERT_EQ(create_image("cow", img, 1 << 20, ("backing_file=" + base).c_str()), 0);
    auto f = read_file(img);
    ASSERT_EQ(f.size(), 1048u + 256); // header and a 256-byte bitmap, no data yet
    EXPECT_EQ(get_be32(f, 0), 0x4F4F4F4Du);
    EXPECT_EQ(get_be64(f, 1036), 1u << 20);
    EXPECT_NE(get_be32(f, 1032), 0u); // the backing file's time
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&f[8])), base);

    BlockDeviceState *bs = open_image(img, nullptr, BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->driver->format_name, "cow");
    auto p = pattern(512, 2);
    ASSERT_EQ(bdrv_write(bs, 9, p.data(), 1), 0);
    uint8_t buf[3 * 512];
    ASSERT_EQ(bdrv_read(bs, 8, buf, 3), 0);
    EXPECT_EQ(memcmp(buf, &base_data[8 * 512], 512), 0);
    EXPECT_EQ(memcmp(buf + 512, p.data(), 512), 0);
    EXPECT_EQ(memcmp(buf + 1024, &base_data[10 * 512], 512), 0);
    int n = 0;
    EXPECT_EQ(bdrv_is_allocated(bs, 8, 3, &n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(bdrv_is_allocated(bs, 9, 3, &n), 1);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(bdrv_is_allocated(bs, 10, 100, &n), 0);
    EXPECT_EQ(n, 100);
    bdrv_delete(bs);
    // The bit lives in the file through the mapping, the sector at data offset 1536 + 9 x 512.
    f = read_file(img);
    EXPECT_EQ(f[1049], 0x02);
    ASSERT_GE(f.size(), 1536u + 10 * 512);
    EXPECT_EQ(memcmp(&f[1536 + 9 * 512], p.data(), 512), 0);

    // Without a backing image unwritten sectors read as zeros.
    ASSERT_EQ(create_image("cow", img, 64 * 512), 0);
    bs = open_image(img, "cow", BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    EXPECT_TRUE(read_all(bs) == std::vector<uint8_t>(64 * 512, 0));
    bdrv_delete(bs);
    EXPECT_EQ(bdrv_find_format("cow")->probe(f.data(), 1047, "x"), 0);
    EXPECT_EQ(bdrv_find_format("cow")->probe(f.data(), 1048, "x"), 100);
}

TEST_F(CowVpcTest, CowMalformedFilesAreRefused)
{
    std::string img = dir.file("bad.cow");
    ASSERT_EQ(create_image("cow", img, 1 << 20), 0);
    auto good = read_file(img);
    std::vector<MalformedCase> cases = {
        // Mapping past the end of the file would fault on the first bitmap access.
        {"file shorter than its bitmap", [](std::vector<uint8_t> &f) { f.resize(1100); }, -EINVAL},
        {"disk size beyond the file", [](std::vector<uint8_t> &f) { put_be64(f, 1036, 1ULL << 32); }, -EINVAL},
        {"disk size too large", [](std::vector<uint8_t> &f) { put_be64(f, 1036, 1ULL << 50); }, -EFBIG},
        {"version 1", [](std::vector<uint8_t> &f) { put_be32(f, 4, 1); }, -1},
        {"truncated header", [](std::vector<uint8_t> &f) { f.resize(1000); }, -1},
    };
    expect_refused(img, "cow", good, cases);
    mutation_run(img, "cow", good, good.size(), true);
}

// Reads the whole disk through libvhdi's Python binding into out.
int pyvhdi_read(const std::string &img, const std::string &out)
{
    return run("/usr/bin/python3 -c \"import pyvhdi,sys; f=pyvhdi.file(); f.open(sys.argv[1]); "
               "open(sys.argv[2],'wb').write(f.read_buffer(f.get_media_size()))\" '" +
               img + "' '" + out + "'");
}

TEST_F(CowVpcTest, VpcCreationGeometryAndLayout)
{
    std::string img = dir.file("big.vhd");
    ASSERT_EQ(create_image("vpc", img, 1ULL << 30), 0);
    auto f = read_file(img);
    ASSERT_EQ(f.size(), 4608u);
    EXPECT_EQ(memcmp(f.data(), "conectix", 8), 0);
    EXPECT_EQ(f[56] << 8 | f[57], 2081);
    EXPECT_EQ(f[58], 16);
    EXPECT_EQ(f[59], 63);
    EXPECT_EQ(get_be64(f, 48), 2097648ULL * 512);
    EXPECT_EQ(memcmp(&f[4096], f.data(), 512), 0); // the trailing footer
    EXPECT_EQ(memcmp(&f[512], "cxsparse", 8), 0);
    EXPECT_EQ(get_be32(f, 512 + 28), 513u);
    BlockDeviceState *bs = open_image(img, nullptr);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->driver->format_name, "vpc");
    EXPECT_EQ(bs->total_sectors, 2097648);
    bdrv_delete(bs);
    // A size that is already a geometry product keeps it; 0 gives 0/0/0; too large is refused.
    ASSERT_EQ(create_image("vpc", img, 2097648ULL * 512), 0);
    f = read_file(img);
    EXPECT_EQ(get_be64(f, 48), 2097648ULL * 512);
    ASSERT_EQ(create_image("vpc", img, 0), 0);
    f = read_file(img);
    EXPECT_EQ(f[56] | f[57] | f[58] | f[59], 0);
    EXPECT_EQ(create_image("vpc", img, 267382801ULL * 512), -EFBIG);
}

TEST_F(CowVpcTest, VpcWritesAllocateBlocksAndReadLikeLibvhdi)
{
    std::string img = dir.file("disk.vhd"), out = dir.file("libvhdi.raw");
    ASSERT_EQ(create_image("vpc", img, 12 << 20), 0);
    size_t before = read_file(img).size();
    BlockDeviceState *bs = open_image(img, nullptr, BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    EXPECT_TRUE(read_all(bs) == std::vector<uint8_t>(size_t(bs->total_sectors) * 512, 0));
    auto p = pattern(8 * 512, 5);
    ASSERT_EQ(bdrv_write(bs, 4090, p.data(), 8), 0); // across the first block boundary
    auto q = pattern(3 * 512, 6);
    ASSERT_EQ(bdrv_write(bs, bs->total_sectors - 3, q.data(), 3), 0);
    auto ours = read_all(bs);
    bdrv_delete(bs);
    auto f = read_file(img);
    EXPECT_EQ(f.size(), before + 3 * (2u << 20) + 3 * 512);
    EXPECT_EQ(memcmp(&f[f.size() - 512], f.data(), 512), 0);
    EXPECT_EQ(memcmp(&ours[4090 * 512], p.data(), p.size()), 0);
    EXPECT_EQ(memcmp(&ours[ours.size() - q.size()], q.data(), q.size()), 0);
    EXPECT_EQ(run("vhdiinfo '" + img + "' >/dev/null"), 0) << "vhdiinfo (libvhdi-utils) is needed";
    ASSERT_EQ(pyvhdi_read(img, out), 0) << "python3-libvhdi is needed";
    EXPECT_TRUE(read_file(out) == ours);
}

TEST_F(CowVpcTest, VpcMalformedHeadersAreRefused)
{
    std::string img = dir.file("bad.vhd");
    ASSERT_EQ(create_image("vpc", img, 4 << 20), 0);
    auto good = read_file(img);
    // A wrong footer checksum only warns, and the trailing footer keeps it when it moves; the
    // size comes from the geometry, not from the size fields.
    auto warned = good;
    warned[64] ^= 1;
    put_be64(warned, 40, 0);
    put_be64(warned, 48, 0);
    write_file(img, warned);
    BlockDeviceState *bs = open_image(img, "vpc", BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->total_sectors, int64_t(warned[56] << 8 | warned[57]) * warned[58] * warned[59]);
    uint8_t one[512] = {1};
    ASSERT_EQ(bdrv_write(bs, 0, one, 1), 0);
    bdrv_delete(bs);
    auto moved = read_file(img);
    EXPECT_EQ(memcmp(&moved[moved.size() - 512], warned.data(), 512), 0);
    std::vector<MalformedCase> cases = {
        {"block size 0", [](std::vector<uint8_t> &f) { put_be32(f, 512 + 32, 0); }, -EINVAL},
        {"block size not a multiple of 512", [](std::vector<uint8_t> &f) { put_be32(f, 512 + 32, 1000); }, -EINVAL},
        {"table too large", [](std::vector<uint8_t> &f) { put_be32(f, 512 + 28, 0x40000000); }, -EFBIG},
        {"table past the file", [](std::vector<uint8_t> &f) { put_be32(f, 512 + 28, 0x100000); }, -EINVAL},
        {"differencing image", [](std::vector<uint8_t> &f) { put_be32(f, 60, 4); }, -ENOTSUP},
        {"no dynamic header", [](std::vector<uint8_t> &f) { f[512] = 'X'; }, -1},
        {"dynamic header past the file", [](std::vector<uint8_t> &f) { put_be64(f, 16, ~0ULL); }, -1},
    };
    expect_refused(img, "vpc", good, cases);
    // A geometry larger than the table: sectors with no entry read as zeros, writes fail.
    auto wide = good;
    wide[56] = 0xff;
    write_file(img, wide);
    bs = open_image(img, "vpc", BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    uint8_t sector[512] = {};
    EXPECT_EQ(bdrv_read(bs, bs->total_sectors - 1, sector, 1), 0);
    EXPECT_LT(bdrv_write(bs, bs->total_sectors - 1, sector, 1), 0);
    bdrv_delete(bs);
    mutation_run(img, "vpc", good, 2048, true);
}

} // namespace
