// The probes of the foreign and older formats: the header each claims and a byte short of it,
// the block core's guard refusing a guest write that would turn a probed-raw disk into one of
// them, and the drivers that hold their own descriptor keeping it close-on-exec.
#include <dirent.h>
#include <fcntl.h>
#include <zlib.h>

#include "image_fixture.h"

using namespace blocktest;

namespace {

// Builds one table of image headers, some cut from freshly created images and some written by
// hand, and runs it through three checks. The first calls each driver's probe directly and then
// opens the header as a file. The second writes the same headers as a guest would to a disk that
// was probed as raw. The third extends some of them into small images that open, and inspects the
// descriptors the process then holds. Members are public because the free function that builds the
// table calls them.
class FormatProbeTest : public ImageFormatTest {
public:
    // The first 2048 bytes of a new image of the format, zero-padded.
    std::vector<uint8_t> created_head(const char *format, const char *extra = "")
    {
        std::string path = dir.file(std::string("head.") + format);
        // EXPECT is used because the ASSERT macros return without a value, which a function
        // returning a vector cannot do.
        EXPECT_EQ(create_image(format, path, 1 << 20, extra), 0) << format;
        auto f = read_file(path);
        f.resize(2048, 0);
        return f;
    }
};

struct Claim {
    const char *format;
    std::vector<uint8_t> head;
    // The exact value the probe must return for the full 2048 bytes.
    int score;
    int needed; // bytes the probe must see
};

// The order matters: the descriptor test picks cloop, bochs and parallels by their positions 5, 6
// and 7, so new rows belong at the end. Each call creates the images again in the test's scratch
// directory.
std::vector<Claim> claims(FormatProbeTest *t)
{
    static const char cloop[] = "#!/bin/sh\n#V2.0 Format\nmodprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n";
    std::vector<uint8_t> cloop_head(2048, 0);
    // The terminating zero of the literal is left out of the copied length.
    memcpy(cloop_head.data(), cloop, sizeof cloop - 1);
    std::vector<uint8_t> bochs(2048, 0);
    strcpy(reinterpret_cast<char *>(&bochs[0]), "Bochs Virtual HD Image");
    strcpy(reinterpret_cast<char *>(&bochs[32]), "Redolog");
    strcpy(reinterpret_cast<char *>(&bochs[48]), "Growing");
    put_le32(bochs, 64, 0x00020000);
    std::vector<uint8_t> parallels(2048, 0);
    memcpy(parallels.data(), "WithoutFreeSpace", 16);
    put_le32(parallels, 16, 2);
    return {
        {"ocow", t->created_head("ocow"), 100, 48},
        {"cow", t->created_head("cow"), 100, 1048},
        {"vdi", t->created_head("vdi"), 100, 512},
        {"vmdk", t->created_head("vmdk"), 100, 4},
        {"vpc", t->created_head("vpc"), 100, 8},
        {"cloop", cloop_head, 2, 1},
        {"bochs", bochs, 100, 512},
        {"parallels", parallels, 100, 64},
    };
}

TEST_F(FormatProbeTest, EachProbeClaimsItsHeaderAndOnlyWithEnoughBytes)
{
    for (const Claim &c : claims(this)) {
        SCOPED_TRACE(c.format);
        BlockDriver *drv = bdrv_find_format(c.format);
        ASSERT_NE(drv, nullptr);
        EXPECT_EQ(drv->probe(c.head.data(), 2048, "disk.img"), c.score);
        // A needed length of 1 leaves no shorter non-empty input to try, so cloop skips this
        // check.
        if (c.needed > 1) {
            EXPECT_EQ(drv->probe(c.head.data(), c.needed - 1, "disk.img"), 0);
        }
        // No other format claims it more strongly.
        std::string path = dir.file(std::string("probe.") + c.format);
        auto f = c.head;
        if (!strcmp(c.format, "cloop"))
            f.resize(2048, 0);
        write_file(path, f);
        BlockDeviceState *bs = bdrv_new("");
        // The result is ignored on purpose: a bare header need not be an image that opens. Only
        // when some driver took the file must it be the expected one.
        bdrv_open(bs, path.c_str(), 0);
        if (bs->driver) {
            EXPECT_STREQ(bs->driver->format_name, c.format);
        }
        bdrv_delete(bs);
    }
}

TEST_F(FormatProbeTest, AGuestCannotTurnAProbedRawDiskIntoAnotherFormat)
{
    std::string path = dir.file("guest.img");
    for (const Claim &c : claims(this)) {
        SCOPED_TRACE(c.format);
        // Every round starts from a zeroed file, so data written in the round before cannot
        // influence the probe.
        write_file(path, std::vector<uint8_t>(64 * 512, 0));
        BlockDeviceState *bs = open_image(path, nullptr, BDRV_OPEN_RDWR);
        ASSERT_NE(bs, nullptr);
        ASSERT_STREQ(bs->driver->format_name, "raw");
        // Four sectors are 2048 bytes, the whole header, written at sector 0 where a later probe
        // would look.
        EXPECT_LT(bdrv_write(bs, 0, c.head.data(), 4), 0);
        // Other data at the start is written as usual.
        auto other = pattern(4 * 512, 1);
        EXPECT_EQ(bdrv_write(bs, 0, other.data(), 4), 0);
        bdrv_delete(bs);
        // Compared after the device is deleted, through the file itself.
        EXPECT_TRUE(std::equal(other.begin(), other.end(), read_file(path).begin()));
    }
}

// Descriptors of this process that name path.
std::vector<int> descriptors_of(const std::string &path)
{
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    while (struct dirent *e = readdir(d)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminator, so the string is built from the returned length. The "."
        // and ".." entries are not links, fail here and are skipped.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == path)
            fds.push_back(atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

TEST_F(FormatProbeTest, DriversWithTheirOwnDescriptorOpenItCloseOnExec)
{
    char real[4096];
    // The links in /proc show resolved paths, so a scratch directory reached through a symlink
    // would otherwise match no descriptor.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    std::string base = real;
    std::string cow = base + "/d.cow", cloop = base + "/d.cloop", dmg = base + "/d.dmg";
    ASSERT_EQ(create_image("cow", cow, 1 << 20), 0);
    // The smallest images these open: one cloop block, a dmg with one zero chunk.
    std::vector<uint8_t> c = claims(this)[5].head;
    // The block size and block count follow at 128 and 132, then two offsets at 136 and 144 for
    // the start and end of the one block, whose data begins at 152.
    c.resize(128);
    put_be32(c, 128, 512);
    put_be32(c, 132, 1);
    uint8_t block[512] = {};
    uLongf zlen = compressBound(512);
    std::vector<uint8_t> z(zlen);
    // compress2 replaces the worst-case bound in zlen with the real length, so the lines below use
    // zlen and not z.size().
    ASSERT_EQ(compress2(z.data(), &zlen, block, 512, 9), Z_OK);
    put_be64(c, 136, 152);
    put_be64(c, 144, 152 + zlen);
    put_bytes(c, 152, z.data(), zlen);
    write_file(cloop, c);
    std::vector<uint8_t> m(256 + 4 + 204 + 40, 0);
    put_be32(m, 0, 0x100);
    put_be32(m, 4, uint32_t(m.size()));
    put_be32(m, 256, 204 + 40);
    put_be32(m, 260, 0x6d697368);
    put_be32(m, 256 + 4 + 204, 2);
    put_be64(m, 256 + 4 + 204 + 16, 8);
    // This shifts everything by 512, so it has to come after the stores above, which use offsets
    // from the unshifted start.
    m.insert(m.begin(), 512, 0); // the information may not start at offset 0
    m.resize(m.size() + 512, 0);
    // The vector is now 504 + 512 + 512 = 1528 bytes, so this lands at 1056, 40 bytes into the
    // last 512, and points to the information at 512.
    put_be64(m, m.size() - 472, 512);
    write_file(dmg, m);
    std::vector<uint8_t> bochs = claims(this)[6].head, parallels = claims(this)[7].head;
    bochs.resize(512);
    put_le32(bochs, 68, 512);
    put_le32(bochs, 76, 512);
    put_le32(bochs, 80, 4096);
    parallels.resize(64);
    put_le32(parallels, 28, 8);
    write_file(base + "/d.bochs", bochs);
    write_file(base + "/d.hdd", parallels);
    for (const std::string &p : {cow, cloop, dmg, base + "/d.bochs", base + "/d.hdd"}) {
        SCOPED_TRACE(p);
        BlockDeviceState *bs = open_image(p, nullptr);
        ASSERT_NE(bs, nullptr);
        auto fds = descriptors_of(p);
        // Without this, an empty list would let the loop below pass with nothing checked.
        ASSERT_FALSE(fds.empty());
        for (int fd : fds)
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        bdrv_delete(bs);
    }
}

} // namespace
