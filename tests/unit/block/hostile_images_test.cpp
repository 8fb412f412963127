// Images made to harm the process that opens them: backing chains that loop or never end, a
// vmdk whose parent is another format, sizes from headers beyond what the format or this process
// can address, and snapshot tables that would exhaust memory. Each is refused at open (or where
// the size is first used) with a message, and nothing crashes.
#include <fcntl.h>

#include "block/ocow2.h"
#include "readonly_fixtures.h"

using namespace blocktest;

namespace {

class HostileImagesTest : public ImageFormatTest {
protected:
    // The image's open error, and what it printed.
    std::pair<int, std::string> open_error(const std::string &name, int flags = 0)
    {
        testing::internal::CaptureStderr();
        int err = 0;
        BlockDeviceState *bs = open_image(dir.file(name), nullptr, flags, &err);
        std::string said = testing::internal::GetCapturedStderr();
        if (bs)
            bdrv_delete(bs);
        return {err, said};
    }
    // A vmdk image whose descriptor's parent hint is hint (created over a vmdk parent, then
    // the hint rewritten).
    void make_vmdk_child(const std::string &name, const std::string &hint)
    {
        ASSERT_EQ(create_image("vmdk", dir.file("parent.vmdk"), 65536), 0);
        ASSERT_EQ(create_image("vmdk", dir.file(name), 65536, ("backing_file=" + dir.file("parent.vmdk")).c_str()), 0);
        auto image = read_file(dir.file(name));
        std::string desc(image.begin() + 512, image.begin() + 1024);
        size_t at = desc.find("parentFileNameHint=\"");
        ASSERT_NE(at, std::string::npos);
        std::string replaced = hint + "\"";
        put_bytes(image, 512 + at + 20, replaced.data(), replaced.size());
        write_file(dir.file(name), image);
    }
};

TEST_F(HostileImagesTest, BackingChainsThatComeBackAreRefusedNamingTheFile)
{
    // Each image is created with its backing name before that file exists.
    ASSERT_EQ(create_image("ocow2", dir.file("self.ocow2"), 65536, "backing_file=self.ocow2"), 0);
    ASSERT_EQ(create_image("ocow2", dir.file("a.ocow2"), 65536, "backing_file=b.ocow"), 0);
    ASSERT_EQ(create_image("ocow", dir.file("b.ocow"), 65536, "backing_file=a.ocow2"), 0);
    ASSERT_EQ(create_image("ocow2", dir.file("via-link.ocow2"), 65536, "backing_file=link"), 0);
    ASSERT_EQ(symlink("via-link.ocow2", dir.file("link").c_str()), 0);
    // A vmdk follows its parent hint itself: one that names the image.
    make_vmdk_child("self.vmdk", "self.vmdk");
    // vmdk answers -1 for any parent that does not open.
    const struct {
        const char *image, *looping;
        int error;
    } cases[] = {
        {"self.ocow2", "self.ocow2", -ELOOP},
        {"a.ocow2", "a.ocow2", -ELOOP},
        {"b.ocow", "b.ocow", -ELOOP},
        {"via-link.ocow2", "link", -ELOOP},
        {"self.vmdk", "self.vmdk", -1},
    };
    for (const auto &c : cases) {
        auto [err, said] = open_error(c.image);
        EXPECT_EQ(err, c.error) << c.image;
        EXPECT_NE(said.find("orva: " + dir.file(c.looping) + ": the backing file chain comes back to this image\n"),
                  std::string::npos)
            << c.image << ": " << said;
    }
    // With snapshot=on the overlay's backing is the image itself, followed once.
    auto [err, said] = open_error("self.ocow2", BDRV_OPEN_SNAPSHOT);
    EXPECT_EQ(err, -ELOOP) << said;
}

TEST_F(HostileImagesTest, BackingChainsAreBoundedInLength)
{
    write_file(dir.file("c0"), std::vector<uint8_t>(65536, 0x5a));
    for (size_t i = 1; i <= BDRV_MAX_CHAIN_DEPTH; i++)
        ASSERT_EQ(create_image("ocow2", dir.file("c" + std::to_string(i)), 65536,
                               ("backing_file=c" + std::to_string(i - 1)).c_str()),
                  0);
    // c31 is 32 images deep: it opens and reads through to the raw one at the bottom.
    std::string last_allowed = "c" + std::to_string(BDRV_MAX_CHAIN_DEPTH - 1);
    BlockDeviceState *bs = open_image(dir.file(last_allowed), nullptr);
    ASSERT_NE(bs, nullptr);
    uint8_t sector[512];
    ASSERT_EQ(bdrv_read(bs, 100, sector, 1), 0);
    EXPECT_EQ(sector[0], 0x5a);
    bdrv_delete(bs);
    auto [err, said] = open_error("c" + std::to_string(BDRV_MAX_CHAIN_DEPTH));
    EXPECT_EQ(err, -ELOOP);
    EXPECT_NE(said.find(": the backing file chain is longer than 32 images\n"), std::string::npos) << said;
}

// The first read of an unallocated grain checked the parent's content ID through the parent's
// driver state as if it were a vmdk's.
TEST_F(HostileImagesTest, VmdkParentOfAnotherFormatIsRefused)
{
    write_file(dir.file("raw-parent"), std::vector<uint8_t>(65536, 1));
    make_vmdk_child("child.vmdk", "raw-parent");
    auto [err, said] = open_error("child.vmdk");
    EXPECT_LT(err, 0);
    EXPECT_NE(said.find("vmdk: " + dir.file("child.vmdk") + ": parent image is not a vmdk image\n"), std::string::npos)
        << said;
}

// A bochs redo log: its header and a catalog of unallocated extents.
std::vector<uint8_t> bochs_image(uint32_t entries, uint32_t extent_bytes, uint64_t disk_size)
{
    std::vector<uint8_t> f = bochs_fixture(0x00020000).image;
    f.resize(512);
    put_le32(f, 72, entries);
    put_le32(f, 76, std::max<uint32_t>(512, extent_bytes / 512 / 8));
    put_le32(f, 80, extent_bytes);
    put_le64(f, 88, disk_size);
    f.resize(512 + size_t(entries) * 4, 0xff);
    return f;
}

// A bochs redo log may declare any 64-bit disk size: one beyond its catalog is refused, and a
// device too large for a dirty bitmap (block migration's) refuses tracking instead of
// overflowing the bitmap's size.
TEST_F(HostileImagesTest, SizesBeyondWhatTheFormatAndTheHostAddress)
{
    write_file(dir.file("huge.bochs"), bochs_image(4, 8192, uint64_t(1) << 62));
    auto [err, said] = open_error("huge.bochs");
    EXPECT_EQ(err, -EINVAL);
    EXPECT_NE(said.find("disk size larger than the catalog covers"), std::string::npos) << said;
    // Under snapshot=on it is refused before an overlay is made for it.
    std::tie(err, said) = open_error("huge.bochs", BDRV_OPEN_SNAPSHOT);
    EXPECT_EQ(err, -EINVAL);

    // 2^18 + 1 extents of 2 GiB: 512 TiB and 2 GiB, one chunk's bit more than the bitmap holds.
    const uint32_t entries = (1u << 18) + 1;
    write_file(dir.file("large.bochs"), bochs_image(entries, 1u << 31, uint64_t(entries) << 31));
    BlockDeviceState *bs = open_image(dir.file("large.bochs"), nullptr);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_set_dirty_tracking(bs, 1), -EFBIG);
    EXPECT_EQ(bs->dirty_bitmap, nullptr);
    uint8_t sector[512];
    EXPECT_EQ(bdrv_read(bs, bs->total_sectors - 1, sector, 1), 0);
    bdrv_delete(bs);
    write_file(dir.file("small.bochs"), bochs_image(4, 1u << 31, uint64_t(4) << 31));
    bs = open_image(dir.file("small.bochs"), nullptr);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_set_dirty_tracking(bs, 1), 0);
    EXPECT_EQ(bs->dirty_chunks, 4 * 2048);
    bdrv_set_dirty_tracking(bs, 0);
    bdrv_delete(bs);
}

// The overlay of snapshot=on is an ocow2 image as large as the disk: an L1 table beyond what
// an open accepts is not created (it was sized in 32 bits and allocated whole).
TEST_F(HostileImagesTest, Ocow2CreationRefusesAnL1TableItCouldNotOpen)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_image("ocow2", dir.file("huge.ocow2"), uint64_t(1) << 61), -EFBIG);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("ocow2: disk size too large for 65536-byte clusters"), std::string::npos) << said;
    EXPECT_NE(access(dir.file("huge.ocow2").c_str(), F_OK), 0) << "nothing is left behind";
    // With larger clusters the same disk needs a table that fits.
    EXPECT_EQ(create_image("ocow2", dir.file("huge.ocow2"), uint64_t(1) << 56, "cluster_size=2M"), 0);
    BlockDeviceState *bs = open_image(dir.file("huge.ocow2"), nullptr);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->total_sectors, int64_t(1) << 47);
    bdrv_delete(bs);
}

// Snapshots whose ids and names are 64 KiB each, in a sparse file: 65536 of them would be 8 GiB
// of names held at open; 600 already pass the table's bound.
TEST_F(HostileImagesTest, Ocow2SnapshotTableIsBounded)
{
    ASSERT_EQ(create_image("ocow2", dir.file("snaps.ocow2"), 65536), 0);
    auto f = read_file(dir.file("snaps.ocow2"));
    const uint32_t count = 600;
    put_be32(f, 60, count);     // snapshot count
    put_be64(f, 64, 1u << 20); // table offset
    write_file(dir.file("snaps.ocow2"), f);
    int fd = open(dir.file("snaps.ocow2").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint8_t entry[40] = {};
    entry[12] = entry[13] = entry[14] = entry[15] = 0xff; // id and name 65535 bytes each
    uint64_t at = 1u << 20;
    for (uint32_t i = 0; i < count; i++) {
        ASSERT_EQ(pwrite(fd, entry, sizeof entry, int64_t(at)), ssize_t(sizeof entry));
        at = (at + sizeof entry + 2 * 65535 + 7) & ~uint64_t(7);
    }
    ASSERT_EQ(ftruncate(fd, int64_t(at) + 4096), 0);
    close(fd);
    auto [err, said] = open_error("snaps.ocow2");
    EXPECT_EQ(err, -EINVAL);
    EXPECT_NE(said.find("snapshot table cannot be read"), std::string::npos) << said;
}

} // namespace
