// VMDK sparse images: the creation layout and descriptor, data written by this driver read
// back by libvmdk's tools, a child over its parent with content IDs, the content-ID update,
// COWD images, malformed headers and a mutation run.
#include "../core/fresh_process.h"
#include "image_fixture.h"

using namespace blocktest;

namespace {

class VmdkTest : public ImageFormatTest {
protected:
    void written_image_reads_like_libvmdk();
};

std::string descriptor(const std::vector<uint8_t> &f)
{
    return std::string(reinterpret_cast<const char *>(&f[512]), strnlen(reinterpret_cast<const char *>(&f[512]), 10240));
}

TEST_F(VmdkTest, CreationLayoutAndDescriptor)
{
    std::string img = dir.file("big.vmdk");
    ASSERT_EQ(create_image("vmdk", img, 1ULL << 30), 0);
    auto f = read_file(img);
    ASSERT_EQ(f.size(), 196608u);
    EXPECT_EQ(memcmp(f.data(), "KDMV", 4), 0);
    EXPECT_EQ(get_le32(f, 48), 21u);
    EXPECT_EQ(get_le32(f, 56), 150u);
    EXPECT_EQ(get_le32(f, 64), 384u);
    EXPECT_EQ(get_le32(f, 21 * 512), 22u);     // first grain table behind the first directory
    EXPECT_EQ(get_le32(f, 150 * 512 + 4), 155u); // second table behind the second directory
    std::string d = descriptor(f);
    EXPECT_NE(d.find("RW 2097152 SPARSE \"big.vmdk\""), std::string::npos) << d;
    EXPECT_NE(d.find("ddb.geometry.cylinders = \"2080\""), std::string::npos);
    EXPECT_NE(d.find("ddb.virtualHWVersion = \"4\""), std::string::npos);
    ASSERT_EQ(create_image("vmdk", img, 1 << 20, "compat6=on"), 0);
    EXPECT_NE(descriptor(read_file(img)).find("ddb.virtualHWVersion = \"6\""), std::string::npos);
}

// The content ID changes on the first write of the process to any vmdk image, so this test
// runs in a fresh process of its own: an image written by a test before it keeps its ID.
TEST_F(VmdkTest, WrittenImageReadsLikeLibvmdkAndUpdatesItsContentId)
{
    freshproc::run_in_fresh_process([this] { written_image_reads_like_libvmdk(); });
}

void VmdkTest::written_image_reads_like_libvmdk()
{
    std::string img = dir.file("disk.vmdk"), out = dir.file("libvmdk.raw");
    ASSERT_EQ(create_image("vmdk", img, 8 << 20), 0);
    // A content ID no write can produce, so the update shows even within the creation second.
    auto created = read_file(img);
    size_t cid_at = 512 + descriptor(created).find("CID=") + 4;
    for (size_t i = cid_at; created[i] != '\n'; i++)
        created[i] = '0';
    write_file(img, created);
    std::string before = descriptor(created);
    BlockDeviceState *bs = open_image(img, nullptr, BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->driver->format_name, "vmdk");
    EXPECT_TRUE(read_all(bs) == std::vector<uint8_t>(8 << 20, 0));
    auto p = pattern(300 * 512, 1);
    ASSERT_EQ(bdrv_write(bs, 100, p.data(), 300), 0);
    auto q = pattern(512, 2);
    ASSERT_EQ(bdrv_write(bs, bs->total_sectors - 1, q.data(), 1), 0);
    int n = 0;
    EXPECT_EQ(bdrv_is_allocated(bs, 130, 500, &n), 1);
    EXPECT_EQ(n, 126);
    EXPECT_EQ(bdrv_is_allocated(bs, 1000, 500, &n), 0);
    // A write starting past the end is refused by the driver with its message.
    EXPECT_EQ(bs->driver->write(bs, bs->total_sectors + 1, q.data(), 1), -1);
    auto ours = read_all(bs);
    bdrv_delete(bs);
    EXPECT_EQ(memcmp(&ours[100 * 512], p.data(), p.size()), 0);
    // The first write set the content ID; parentCID and what follows it stay.
    std::string after = descriptor(read_file(img));
    EXPECT_NE(after, before);
    EXPECT_EQ(after.substr(after.find("parentCID")), before.substr(before.find("parentCID")));
    EXPECT_EQ(run("vmdkinfo '" + img + "' >/dev/null"), 0) << "vmdkinfo (libvmdk-utils) is needed";
    ASSERT_EQ(run("/usr/bin/python3 -c \"import pyvmdk,sys; h=pyvmdk.handle(); h.open(sys.argv[1]); "
                  "h.open_extent_data_files(); open(sys.argv[2],'wb').write(h.read_buffer(h.get_media_size()))\" '" +
                  img + "' '" + out + "'"),
              0)
        << "python3-libvmdk is needed";
    EXPECT_TRUE(read_file(out) == ours);
}

TEST_F(VmdkTest, ChildReadsThroughItsParentUntilWrittenAndChecksTheContentId)
{
    std::string parent = dir.file("parent.vmdk"), child = dir.file("child.vmdk");
    ASSERT_EQ(create_image("vmdk", parent, 2 << 20), 0);
    BlockDeviceState *bs = open_image(parent, nullptr, BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    auto p = pattern(2 << 20, 3);
    ASSERT_EQ(bdrv_write(bs, 0, p.data(), 4096), 0);
    bdrv_delete(bs);
    // A relative hint names the parent beside the child.
    std::string cwd_before(4096, 0);
    ASSERT_NE(getcwd(cwd_before.data(), cwd_before.size()), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    int ret = create_image("vmdk", child, 2 << 20, "backing_file=parent.vmdk");
    ASSERT_EQ(chdir(cwd_before.c_str()), 0);
    ASSERT_EQ(ret, 0);
    EXPECT_NE(descriptor(read_file(child)).find("parentFileNameHint=\"parent.vmdk\""), std::string::npos);
    bs = open_image(child, nullptr, BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    ASSERT_NE(bs->backing_device, nullptr);
    EXPECT_TRUE(read_all(bs) == p);
    // The first write of a grain copies the parent's whole grain, then the written sectors.
    auto q = pattern(512, 4);
    ASSERT_EQ(bdrv_write(bs, 130, q.data(), 1), 0);
    auto expected = p;
    memcpy(&expected[130 * 512], q.data(), 512);
    EXPECT_TRUE(read_all(bs) == expected);
    bdrv_delete(bs);
    auto f = read_file(child);
    ASSERT_EQ(f.size() % 512, 0u);
    EXPECT_EQ(memcmp(&f[f.size() - 128 * 512], &expected[128 * 512], 128 * 512), 0);
    // libvmdk reads the child over its parent the same way.
    std::string out = dir.file("libvmdk-child.raw");
    ASSERT_EQ(run("/usr/bin/python3 -c \"import pyvmdk,sys\n"
                  "p=pyvmdk.handle(); p.open(sys.argv[1]); p.open_extent_data_files()\n"
                  "c=pyvmdk.handle(); c.open(sys.argv[2]); c.open_extent_data_files(); c.set_parent(p)\n"
                  "assert c.get_parent_filename() == 'parent.vmdk'\n"
                  "assert c.get_parent_content_identifier() == p.get_content_identifier()\n"
                  "open(sys.argv[3],'wb').write(c.read_buffer(c.get_media_size()))\" '" +
                  parent + "' '" + child + "' '" + out + "'"),
              0);
    EXPECT_TRUE(read_file(out) == expected);

    // A parent whose content ID changed since: unwritten grains no longer read.
    auto pf = read_file(parent);
    std::string d = descriptor(pf);
    size_t at = d.find("CID=") + 4;
    pf[512 + at] = pf[512 + at] == '1' ? '2' : '1';
    write_file(parent, pf);
    bs = open_image(child, nullptr);
    ASSERT_NE(bs, nullptr);
    uint8_t sector[512];
    EXPECT_EQ(bdrv_read(bs, 130, sector, 1), 0);
    EXPECT_LT(bdrv_read(bs, 1000, sector, 1), 0);
    bdrv_delete(bs);
}

// A COWD image: 1024 sectors in grains of 8, the directory at sector 1, one table at sector 2,
// grain 0 at sector 6.
std::vector<uint8_t> cowd_image(std::vector<uint8_t> &grain)
{
    std::vector<uint8_t> f(6 * 512, 0);
    memcpy(f.data(), "COWD", 4);
    put_le32(f, 4, 1);
    put_le32(f, 12, 1024);
    put_le32(f, 16, 8);
    put_le32(f, 20, 1);
    put_le32(f, 24, 64);
    put_le32(f, 512, 2);
    put_le32(f, 1024, 6);
    grain = pattern(8 * 512, 9);
    f.insert(f.end(), grain.begin(), grain.end());
    return f;
}

TEST_F(VmdkTest, CowdImagesReadAndWriteWithoutAContentId)
{
    std::string img = dir.file("old.vmdk");
    std::vector<uint8_t> grain;
    auto good = cowd_image(grain);
    write_file(img, good);
    BlockDeviceState *bs = open_image(img, nullptr, BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->total_sectors, 1024);
    auto all = read_all(bs);
    EXPECT_EQ(memcmp(all.data(), grain.data(), grain.size()), 0);
    EXPECT_TRUE(std::all_of(all.begin() + 8 * 512, all.end(), [](uint8_t b) { return b == 0; }));
    auto q = pattern(512, 8);
    ASSERT_EQ(bdrv_write(bs, 20, q.data(), 1), 0);
    bdrv_delete(bs);
    // The directory and table behind byte 512 are no descriptor: the write left them intact.
    auto f = read_file(img);
    EXPECT_EQ(get_le32(f, 512), 2u);
    EXPECT_EQ(get_le32(f, 1024), 6u);
    EXPECT_EQ(get_le32(f, 1024 + 8), 14u);
    bs = open_image(img, "vmdk");
    ASSERT_NE(bs, nullptr);
    uint8_t sector[512];
    ASSERT_EQ(bdrv_read(bs, 20, sector, 1), 0);
    EXPECT_EQ(memcmp(sector, q.data(), 512), 0);
    bdrv_delete(bs);
}

TEST_F(VmdkTest, MalformedHeadersAreRefused)
{
    std::string img = dir.file("bad.vmdk");
    ASSERT_EQ(create_image("vmdk", img, 4 << 20), 0);
    auto good = read_file(img);
    std::vector<MalformedCase> cases = {
        {"granularity 0", [](std::vector<uint8_t> &f) { put_le64(f, 20, 0); }, -EINVAL},
        {"granularity not a power of two", [](std::vector<uint8_t> &f) { put_le64(f, 20, 96); }, -EINVAL},
        {"granularity too large", [](std::vector<uint8_t> &f) { put_le64(f, 20, 1ULL << 40); }, -EFBIG},
        {"grain table size 0", [](std::vector<uint8_t> &f) { put_le32(f, 44, 0); }, -EINVAL},
        {"grain table size too large", [](std::vector<uint8_t> &f) { put_le32(f, 44, 0x10000000); }, -EFBIG},
        {"capacity too large", [](std::vector<uint8_t> &f) { put_le64(f, 12, 1ULL << 62); }, -EFBIG},
        {"capacity needs a huge directory", [](std::vector<uint8_t> &f) { put_le64(f, 12, 1ULL << 50); }, -EFBIG},
        {"directory offset out of range", [](std::vector<uint8_t> &f) { put_le64(f, 48, 1ULL << 60); }, -EINVAL},
        {"parent hint without its closing quote",
         [](std::vector<uint8_t> &f) {
             std::string hint = "parentFileNameHint=\"";
             memcpy(&f[512 + 200], hint.data(), hint.size());
             memset(&f[512 + 200 + hint.size()], 'a', 10240 - 200 - hint.size());
         },
         -EINVAL},
        {"parent missing",
         [](std::vector<uint8_t> &f) {
             const char hint[] = "parentFileNameHint=\"no-such-parent.vmdk\"\n";
             memcpy(&f[512 + 200], hint, sizeof hint - 1);
         },
         -1},
        // Past its end the file reads as zeros: granularity 0.
        {"truncated header", [](std::vector<uint8_t> &f) { f.resize(40); }, -EINVAL},
    };
    expect_refused(img, "vmdk", good, cases);
    std::vector<uint8_t> grain;
    auto cowd = cowd_image(grain);
    std::vector<MalformedCase> cowd_cases = {
        {"COWD granularity 0", [](std::vector<uint8_t> &f) { put_le32(f, 16, 0); }, -EINVAL},
        {"COWD granularity not a power of two", [](std::vector<uint8_t> &f) { put_le32(f, 16, 12); }, -EINVAL},
    };
    expect_refused(img, "vmdk", cowd, cowd_cases);
    // A directory offset beyond 32 bits of bytes is taken in 64 bits (and reads past the file).
    auto far = cowd;
    put_le32(far, 20, 0x01000000);
    write_file(img, far);
    int err = 0;
    BlockDeviceState *bs = open_image(img, "vmdk", 0, &err);
    if (bs) {
        uint8_t sector[512];
        bdrv_read(bs, 0, sector, 1);
        bdrv_delete(bs);
    }
    mutation_run(img, "vmdk", good, 2048, true);
    mutation_run(img, "vmdk", cowd, 2048, true);
}

} // namespace
