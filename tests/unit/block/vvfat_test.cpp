// The virtual FAT disk over a host directory: the layout checked field by field, the disk dumped
// through the driver checked by fsck.fat and read by mtools, a copy changed by mtools written
// back sector by sector and committed to the host, refused writes, the boot sector's dirty-state
// byte, and hostile contents that must leave everything outside the shared directory alone.
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <tuple>

#include "block/image-bytes.h"
#include "block_test_util.h"
#include "core/iov.h"
#include "core/option.h"
#include "host_tool.h"

using namespace blocktest;

namespace {

class VvfatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_block_layer();
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        root = dir.file("shared");
        mkdir(root.c_str(), 0755);
    }

    void put(const std::string &rel, const std::vector<uint8_t> &data)
    {
        std::string path = root + "/" + rel;
        size_t slash = rel.rfind('/');
        if (slash != std::string::npos)
            run_command("mkdir -p '" + root + "/" + rel.substr(0, slash) + "'");
        write_file(path, data);
    }

    BlockDeviceState *open_fat(const std::string &options)
    {
        BlockDeviceState *bs = bdrv_new("");
        std::string name = "fat:" + options + root;
        int ret = bdrv_open(bs, name.c_str(), 0);
        EXPECT_EQ(ret, 0) << name;
        if (ret) {
            bdrv_delete(bs);
            return nullptr;
        }
        return bs;
    }

    // The answered sectors through the driver, padded with zeros to the whole device.
    std::vector<uint8_t> dump(BlockDeviceState *bs, int64_t answered)
    {
        std::vector<uint8_t> img(size_t(bs->total_sectors) * 512, 0);
        EXPECT_EQ(bdrv_read(bs, 0, img.data(), int(answered)), 0);
        return img;
    }

    // The same into a file, and the volume (from sector `first`) into another, without holding
    // the whole disk in memory.
    void dump_to_files(BlockDeviceState *bs, int64_t answered, int64_t first, const std::string &disk,
                       const std::string &volume)
    {
        FILE *d = fopen(disk.c_str(), "wb"), *v = fopen(volume.c_str(), "wb");
        ASSERT_TRUE(d && v);
        std::vector<uint8_t> buf(2048 * 512);
        for (int64_t s = 0; s < answered; s += 2048) {
            int n = int(answered - s < 2048 ? answered - s : 2048);
            ASSERT_EQ(bdrv_read(bs, s, buf.data(), n), 0);
            fwrite(buf.data(), 512, size_t(n), d);
            for (int i = 0; i < n; i++)
                if (s + i >= first)
                    fwrite(buf.data() + size_t(i) * 512, 512, 1, v);
        }
        fclose(d);
        fclose(v);
        ASSERT_EQ(truncate(disk.c_str(), bs->total_sectors * 512), 0);
        // The boot sector counts the geometry's sectors from the volume's start.
        ASSERT_EQ(truncate(volume.c_str(), bs->total_sectors * 512), 0);
    }

    // Every regular file under the host root, relative path -> md5.
    std::map<std::string, std::string> host_tree()
    {
        std::string out;
        run_command("cd '" + root + "' && find . -type f -printf '%P\\n' | sort", &out);
        std::map<std::string, std::string> files;
        size_t at = 0;
        while (at < out.size()) {
            size_t nl = out.find('\n', at);
            std::string rel = out.substr(at, nl - at);
            files[rel] = md5_of(root + "/" + rel);
            at = nl + 1;
        }
        return files;
    }

    // Every file of the FAT image at the byte offset, as mtools sees it, relative path -> md5.
    std::map<std::string, std::string> mtools_tree(const std::string &img, long offset)
    {
        std::string spec = "'" + img + "@@" + std::to_string(offset) + "'";
        std::string out;
        EXPECT_EQ(run_command("mdir -/ -b -i " + spec + " :: 2>&1", &out), 0) << out;
        std::map<std::string, std::string> files;
        size_t at = 0;
        while (at < out.size()) {
            size_t nl = out.find('\n', at);
            std::string path = out.substr(at, nl - at);
            at = nl + 1;
            if (path.size() < 3 || path.compare(0, 3, "::/") || path.back() == '/')
                continue;
            std::string copy = dir.file("mcopy.out");
            std::string rel = path.substr(3);
            if (run_command("mcopy -n -i " + spec + " '::/" + rel + "' '" + copy + "' 2>&1") != 0)
                continue; // a directory
            files[rel] = md5_of(copy);
        }
        return files;
    }

    ScratchDir dir;
    std::string root;
};

TEST_F(VvfatTest, DiskAndFloppyLayouts)
{
    put("readme.txt", pattern(100, 1));
    struct Case {
        const char *options;
        int64_t total_sectors;
        uint32_t boot_sector, sectors_per_fat, root_entries, media, cluster_sectors, data_start;
        const char *fat_name;
    };
    const Case cases[] = {
        {"", 1032192, 63, 252, 512, 0xF8, 16, 568, "FAT16   "},
        {"floppy:", 5760, 0, 9, 64, 0xF9, 2, 19, "FAT12   "},
        {"floppy:12:", 5760, 0, 5, 64, 0xF8, 2, 11, "FAT12   "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        BlockDeviceState *bs = open_fat(c.options);
        ASSERT_NE(bs, nullptr);
        EXPECT_EQ(bs->total_sectors, c.total_sectors);
        EXPECT_TRUE(bdrv_is_read_only(bs));
        uint8_t boot[512];
        ASSERT_EQ(bdrv_read(bs, c.boot_sector, boot, 1), 0);
        EXPECT_EQ(load_le16(boot + 11), 512);
        EXPECT_EQ(boot[13], c.cluster_sectors);
        EXPECT_EQ(load_le16(boot + 17), c.root_entries);
        EXPECT_EQ(boot[21], c.media);
        EXPECT_EQ(load_le16(boot + 22), c.sectors_per_fat);
        EXPECT_EQ(memcmp(boot + 54, c.fat_name, 8), 0);
        EXPECT_EQ(boot[510], 0x55);
        uint8_t fat[512];
        ASSERT_EQ(bdrv_read(bs, c.boot_sector + 1, fat, 1), 0);
        EXPECT_EQ(fat[0], c.media);
        // The root's first entry is the volume label; readme.txt has one long-name entry and the
        // short name README  TXT; its data is the first file cluster, cluster 2.
        std::vector<uint8_t> root_dir(512);
        ASSERT_EQ(bdrv_read(bs, c.data_start, root_dir.data(), 1), 0);
        EXPECT_EQ(memcmp(root_dir.data(), "ORVA VVFAT ", 11), 0);
        EXPECT_EQ(root_dir[11], 0x28);
        EXPECT_EQ(root_dir[32], 0x41);
        EXPECT_EQ(root_dir[32 + 11], 0x0F);
        EXPECT_EQ(memcmp(root_dir.data() + 64, "README  TXT", 11), 0);
        EXPECT_EQ(root_dir[64 + 11], 0x20);
        EXPECT_EQ(load_le16(root_dir.data() + 64 + 26), 2);
        EXPECT_EQ(load_le32(root_dir.data() + 64 + 28), 100u);
        uint8_t data[512];
        ASSERT_EQ(bdrv_read(bs, c.data_start + 2 * c.cluster_sectors, data, 1), 0);
        std::vector<uint8_t> expect = pattern(100, 1);
        EXPECT_EQ(memcmp(data, expect.data(), 100), 0);
        bdrv_delete(bs);
    }
    // The partition table of the disk form.
    BlockDeviceState *bs = open_fat("");
    ASSERT_NE(bs, nullptr);
    uint8_t mbr[512];
    ASSERT_EQ(bdrv_read(bs, 0, mbr, 1), 0);
    EXPECT_EQ(load_le32(mbr + 440), 0xBE1AFDFAu);
    EXPECT_EQ(mbr[446], 0x80);
    EXPECT_EQ(load_le32(mbr + 446 + 8), 63u);
    EXPECT_EQ(load_le32(mbr + 446 + 12), 1032184u - 63);
    EXPECT_EQ(mbr[446 + 4], 0x06);
    // Reads stop at the answered area: sector 1032184 is past it.
    uint8_t sector[512];
    EXPECT_EQ(bdrv_read(bs, 1032183, sector, 1), 0);
    EXPECT_EQ(bdrv_read(bs, 1032184, sector, 1), -1);
    bdrv_delete(bs);
}

TEST_F(VvfatTest, ShortNamesCollisionsAndLongNames)
{
    put("a+b.txt", {1});
    put("a,b.txt", {2});
    put("longfilename", {3});
    put("longfilenames", {4});
    std::string long_name(140, 'x');
    put(long_name, {5});
    BlockDeviceState *bs = open_fat("floppy:");
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> root_dir(4 * 512);
    ASSERT_EQ(bdrv_read(bs, 19, root_dir.data(), 4), 0);
    std::set<std::string> shorts;
    int long_entries_of_long_name = 0;
    for (size_t i = 0; i < root_dir.size(); i += 32) {
        uint8_t *e = root_dir.data() + i;
        if (e[0] == 0)
            break;
        if (e[11] == 0x0F) {
            if ((e[0] & 0x40) && (e[0] & 0x3F) == 10)
                long_entries_of_long_name = 10;
            continue;
        }
        if (e[11] != 0x28)
            shorts.insert(std::string(reinterpret_cast<char *>(e), 11));
    }
    std::set<std::string> expect = {"A_B     TXT", "A_B~~~~0TXT", "LONGFILE   ", "LONGFIL0   ", "XXXXXXXX   "};
    EXPECT_EQ(shorts, expect);
    EXPECT_EQ(long_entries_of_long_name, 10); // 129 bytes kept, in ten entries
    bdrv_delete(bs);
}

TEST_F(VvfatTest, DumpPassesFsckAndMtoolsListsEveryFile)
{
    put("readme.txt", pattern(3000, 1));
    put("a+b.txt", pattern(10, 2));
    put("a,b.txt", pattern(20, 3));
    put("empty", {});
    put("A Long File Name With Spaces.text", pattern(70000, 4));
    put(std::string(135, 'n'), pattern(5, 5));
    put("sub/inner.bin", pattern(9000, 6));
    put("sub/deeper/last one.dat", pattern(1, 7));
    put("sub/deeper/big", pattern(300000, 8));
    std::map<std::string, std::string> host = host_tree();
    std::map<std::string, std::string> host_cut; // mtools sees the long name's first 129 bytes
    for (auto &[rel, md5] : host)
        host_cut[rel.size() > 129 && rel.find('/') == std::string::npos ? rel.substr(0, 129) : rel] = md5;

    struct Form {
        const char *options;
        int64_t answered; // sectors the driver answers
        long offset;      // where the FAT volume starts
    };
    for (const Form &f : {Form{"", 1032184, 63 * 512}, Form{"floppy:", 5759, 0}}) {
        SCOPED_TRACE(f.options);
        BlockDeviceState *bs = open_fat(f.options);
        ASSERT_NE(bs, nullptr);
        std::string path = dir.file("dump.img");
        std::string part = dir.file("part.img");
        dump_to_files(bs, f.answered, f.offset / 512, path, part);
        bdrv_delete(bs);
        std::string out;
        EXPECT_EQ(run_command("fsck.fat -n '" + part + "' 2>&1", &out), 0) << out;
        EXPECT_EQ(mtools_tree(path, f.offset), host_cut);
        EXPECT_EQ(run_command("mdir -i '" + path + "@@" + std::to_string(f.offset) + "' ::sub 2>&1", &out), 0);
        EXPECT_NE(out.find("inner.bin"), std::string::npos) << out;
    }
}

// Writes every sector where the two images differ, in order, through the driver.
void write_changes(BlockDeviceState *bs, const std::vector<uint8_t> &before, const std::vector<uint8_t> &after,
                   int64_t answered)
{
    for (int64_t s = 0; s < answered; s++) {
        if (memcmp(before.data() + s * 512, after.data() + s * 512, 512)) {
            ASSERT_EQ(bdrv_write(bs, s, after.data() + s * 512, 1), 0) << "sector " << s;
        }
    }
}

TEST_F(VvfatTest, MtoolsChangesCommittedToTheHost)
{
    // The floppy form: the disk form's 504 MB copy would only make the test slow.
    put("keep.txt", pattern(5000, 1));
    put("rename-me.txt", pattern(700, 2));
    put("delete-me.bin", pattern(40000, 3));
    put("middle.bin", pattern(20 * 1024, 4));
    put("dir/inside.txt", pattern(100, 5));
    put("olddir/child.txt", pattern(1500, 6));
    {
        bool floppy = true;
        int64_t answered = 5759;
        long offset = 0;
        BlockDeviceState *bs = open_fat("rw:floppy:");
        ASSERT_NE(bs, nullptr);
        EXPECT_FALSE(bdrv_is_read_only(bs));
        std::vector<uint8_t> before = dump(bs, answered);
        std::string img = dir.file("copy.img");
        write_file(img, before);
        std::string spec = "'" + img + "@@" + std::to_string(offset) + "'";
        std::string out;
        write_file(dir.file("new.txt"), pattern(12345, 9));
        ASSERT_EQ(run_command("mcopy -i " + spec + " '" + dir.file("new.txt") + "' '::New File.txt' 2>&1", &out), 0) << out;
        ASSERT_EQ(run_command("mmd -i " + spec + " ::newdir 2>&1", &out), 0) << out;
        ASSERT_EQ(run_command("mcopy -i " + spec + " '" + dir.file("new.txt") + "' ::newdir/nested.txt 2>&1", &out), 0) << out;
        ASSERT_EQ(run_command("mren -i " + spec + " ::rename-me.txt ::renamed.txt 2>&1", &out), 0) << out;
        ASSERT_EQ(run_command("mren -i " + spec + " ::olddir ::newname 2>&1", &out), 0) << out;
        ASSERT_EQ(run_command("mdel -i " + spec + " ::delete-me.bin 2>&1", &out), 0) << out;
        // Change the middle of middle.bin in place: its clusters from mshowfat.
        ASSERT_EQ(run_command("mshowfat -i " + spec + " ::middle.bin 2>&1", &out), 0) << out;
        size_t lt = out.find('<');
        ASSERT_NE(lt, std::string::npos) << out;
        unsigned first_cluster = unsigned(strtoul(out.c_str() + lt + 1, nullptr, 10));
        std::vector<uint8_t> changed = read_file(img);
        uint32_t cluster_bytes = floppy ? 1024 : 8192, data_start = floppy ? 19 : 568;
        // Cluster numbers count from the root directory's first cluster, as the layout does.
        size_t at = size_t(data_start) * 512 + size_t(first_cluster) * cluster_bytes + 10000;
        for (size_t i = 0; i < 100; i++)
            changed[at + i] ^= 0xFF;
        write_file(img, changed);
        std::map<std::string, std::string> wanted = mtools_tree(img, offset);

        write_changes(bs, before, changed, answered);
        // Names mtools stored as bare short names come back lower-cased on the host.
        auto lower = [](const std::map<std::string, std::string> &files) {
            std::map<std::string, std::string> out;
            for (auto &[rel, md5] : files) {
                std::string l = rel;
                for (char &ch : l)
                    ch = char(tolower(uint8_t(ch)));
                out[l] = md5;
            }
            return out;
        };
        EXPECT_EQ(lower(host_tree()), lower(wanted));
        EXPECT_EQ(wanted.count("New File.txt"), 1u);
        EXPECT_EQ(host_tree().count("New File.txt"), 1u);
        struct stat st;
        ASSERT_EQ(stat((root + "/newdir").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_NE(stat((root + "/olddir").c_str(), &st), 0);
        bdrv_delete(bs);
    }
}

TEST_F(VvfatTest, DeletionsAloneReachTheHost)
{
    put("a.txt", pattern(3000, 1));
    put("b.txt", pattern(100, 2));
    put("d/c.txt", pattern(100, 3));
    BlockDeviceState *bs = open_fat("rw:floppy:");
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> before = dump(bs, 5759);
    std::string img = dir.file("copy.img");
    write_file(img, before);
    std::string out;
    ASSERT_EQ(run_command("mdel -i '" + img + "' ::a.txt ::d/c.txt 2>&1", &out), 0) << out;
    write_changes(bs, before, read_file(img), 5759);
    std::map<std::string, std::string> expect = {{"b.txt", md5_of(root + "/b.txt")}};
    EXPECT_EQ(host_tree(), expect);
    std::vector<uint8_t> after = read_file(img);
    ASSERT_EQ(run_command("mrd -i '" + img + "' ::d 2>&1", &out), 0) << out;
    write_changes(bs, after, read_file(img), 5759);
    struct stat st;
    EXPECT_NE(stat((root + "/d").c_str(), &st), 0);
    bdrv_delete(bs);
}

TEST_F(VvfatTest, RefusedWritesChangeNothing)
{
    put("locked.txt", pattern(2000, 1));
    chmod((root + "/locked.txt").c_str(), 0444);
    put("open.txt", pattern(2000, 2));
    BlockDeviceState *bs = open_fat("rw:floppy:");
    ASSERT_NE(bs, nullptr);
    uint8_t sector[512];
    memset(sector, 0xEE, sizeof sector);
    EXPECT_EQ(bdrv_write(bs, 0, sector, 1), -1); // the boot sector
    // locked.txt is the first file cluster (2), open.txt the next file's (cluster 4).
    EXPECT_EQ(bdrv_write(bs, 19 + 2 * 2, sector, 1), -1);
    uint8_t check[512];
    ASSERT_EQ(bdrv_read(bs, 0, check, 1), 0);
    EXPECT_EQ(check[510], 0x55);
    ASSERT_EQ(bdrv_read(bs, 19 + 2 * 2, check, 1), 0);
    std::vector<uint8_t> locked = pattern(2000, 1);
    EXPECT_EQ(memcmp(check, locked.data(), 512), 0);
    EXPECT_TRUE(read_file(root + "/locked.txt") == locked);
    bdrv_delete(bs);
}

// A FAT driver's mount sets the boot sector's dirty-state byte and its unmount clears it: the
// write is taken into the layout's memory in either mode, read-only included, synchronously and
// asynchronously (as the IDE's DMA writes); a write that changes anything else there, and any
// other write to a read-only disk, is still refused.
TEST_F(VvfatTest, DirtyStateByteOfTheBootSectorIsKept)
{
    put("a.txt", pattern(100, 1));
    for (auto [options, boot, data_sector] :
         {std::tuple<std::string, int, int>{"", 63, 568 + 2 * 16}, {"rw:", 63, 568 + 2 * 16},
          {"floppy:", 0, 19 + 2 * 2}, {"rw:floppy:", 0, 19 + 2 * 2}}) {
        SCOPED_TRACE(options);
        BlockDeviceState *bs = open_fat(options);
        ASSERT_NE(bs, nullptr);
        uint8_t sector[512], back[512];
        ASSERT_EQ(bdrv_read(bs, boot, sector, 1), 0);
        EXPECT_EQ(sector[37], 0);
        sector[37] = 0x01;
        EXPECT_EQ(bdrv_write(bs, boot, sector, 1), 0);
        ASSERT_EQ(bdrv_read(bs, boot, back, 1), 0);
        EXPECT_EQ(memcmp(back, sector, 512), 0);

        sector[37] = 0;
        struct iovec iov = {sector, 512};
        IOVector qiov;
        orva_iovec_wrap_array(&qiov, &iov, 1);
        int done = 1;
        ASSERT_NE(bdrv_aio_writev(bs, boot, &qiov, 1, [](void *o, int ret) { *static_cast<int *>(o) = ret; }, &done),
                  nullptr);
        wait_until([&] { return done <= 0; });
        EXPECT_EQ(done, 0);
        ASSERT_EQ(bdrv_read(bs, boot, back, 1), 0);
        EXPECT_EQ(back[37], 0);

        sector[37] = 0x01;
        sector[3] ^= 0xff;  // the OEM name as well
        EXPECT_NE(bdrv_write(bs, boot, sector, 1), 0);
        ASSERT_EQ(bdrv_read(bs, boot, back, 1), 0);
        EXPECT_EQ(back[37], 0);
        EXPECT_NE(back[3], sector[3]);
        if (options.find("rw:") == std::string::npos) {
            EXPECT_EQ(bdrv_write(bs, data_sector, sector, 1), -EACCES);
        }
        bdrv_delete(bs);
    }
}

TEST_F(VvfatTest, HostileContentsStayInside)
{
    std::string outside = dir.file("outside");
    mkdir(outside.c_str(), 0755);
    write_file(outside + "/secret", pattern(3000, 1));
    put("x", pattern(1000, 2));
    put("plain.txt", pattern(1000, 3));
    ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);
    std::map<std::string, std::string> host_before = host_tree();
    std::string outside_before;
    run_command("cd '" + dir.path() + "' && find outside -printf '%p %s\\n' | sort && md5sum outside/*", &outside_before);

    BlockDeviceState *bs = open_fat("rw:floppy:");
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> before = dump(bs, 5759);
    std::string img = dir.file("copy.img");
    auto try_image = [&](const std::function<void(std::vector<uint8_t> &)> &edit) {
        std::vector<uint8_t> changed = before;
        edit(changed);
        for (int64_t s = 1; s < 5759; s++)
            if (memcmp(before.data() + s * 512, changed.data() + s * 512, 512))
                bdrv_write(bs, s, changed.data() + s * 512, 1);
        // Undo, so each case starts from the host's own view.
        for (int64_t s = 1; s < 5759; s++)
            if (memcmp(before.data() + s * 512, changed.data() + s * 512, 512))
                bdrv_write(bs, s, before.data() + s * 512, 1);
    };
    // Renaming x through its long name to "../x" and to "a/b".
    auto rename_long = [&](const char *name) {
        return [name](std::vector<uint8_t> &img) {
            uint8_t *root_dir = img.data() + 19 * 512;
            for (int i = 0; i < 64; i++) {
                uint8_t *e = root_dir + 32 * i;
                if (e[11] == 0x0F && e[1] == 'x' && e[3] == 0) {
                    const char *n = name;
                    static constexpr int offs[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
                    size_t len = strlen(n);
                    for (size_t k = 0; k < 13; k++) {
                        uint16_t v = k < len ? uint8_t(n[k]) : k == len ? 0 : 0xFFFF;
                        store_le16(e + offs[k], v);
                    }
                }
            }
        };
    };
    // The data of a file reached through the link is write-protected.
    write_file(img, before);
    std::string out;
    ASSERT_EQ(run_command("mshowfat -i '" + img + "' ::link/secret 2>&1", &out), 0) << out;
    size_t lt = out.find('<');
    ASSERT_NE(lt, std::string::npos) << out;
    int64_t secret_sector = 19 + 2 * int64_t(strtoul(out.c_str() + lt + 1, nullptr, 10));
    std::vector<uint8_t> junk(512, 0x5A);
    EXPECT_EQ(bdrv_write(bs, secret_sector, junk.data(), 1), -1);
    try_image(rename_long("../x"));
    try_image(rename_long("a/b"));
    try_image(rename_long(".."));
    // x's chain pointing past the disk, and into a loop.
    auto chain = [&](uint16_t value) {
        return [value](std::vector<uint8_t> &img) {
            for (int copy = 0; copy < 2; copy++) {
                uint8_t *fat = img.data() + (1 + 9 * copy) * 512;
                // FAT12 entry of cluster 2 (x's data): low byte and the low nibble of the next.
                fat[3] = uint8_t(value);
                fat[4] = uint8_t((fat[4] & 0xF0) | ((value >> 8) & 0x0F));
            }
        };
    };
    try_image(chain(0xFF0)); // beyond the cluster count
    try_image(chain(2));     // a loop onto itself
    // A new file whose first cluster is a cluster of a file behind the link.
    try_image([](std::vector<uint8_t> &img) {
        uint8_t *root_dir = img.data() + 19 * 512;
        uint8_t *e = root_dir + 32 * 40;
        memcpy(e, "STEAL   TXT", 11);
        e[11] = 0x20;
        store_le16(e + 26, 0x7F0);
        store_le32(e + 28, 10);
    });
    bdrv_delete(bs);
    EXPECT_EQ(host_tree(), host_before);
    std::string outside_after;
    run_command("cd '" + dir.path() + "' && find outside -printf '%p %s\\n' | sort && md5sum outside/*", &outside_after);
    EXPECT_EQ(outside_after, outside_before);
    struct stat st;
    EXPECT_NE(lstat(dir.file("x").c_str(), &st), 0);
    EXPECT_NE(lstat((root + "/a").c_str(), &st), 0);
}

TEST_F(VvfatTest, RootThatOverflowsItsTwoClustersIsRefused)
{
    for (int i = 0; i < 40; i++)
        put("file" + std::to_string(i), {uint8_t(i)});
    BlockDeviceState *bs = bdrv_new("");
    EXPECT_LT(bdrv_open(bs, ("fat:floppy:" + root).c_str(), 0), 0); // 64 root entries
    bdrv_delete(bs);
    bs = open_fat(""); // 512 root entries hold them
    ASSERT_NE(bs, nullptr);
    bdrv_delete(bs);
}

TEST_F(VvfatTest, CommitCommandRunsTheCheck)
{
    put("a.txt", pattern(100, 1));
    BlockDeviceState *bs = open_fat("rw:floppy:");
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_commit(bs), 0);
    bdrv_delete(bs);
}

TEST_F(VvfatTest, BackingNamesFromImagesNeverSelectFatOrNbd)
{
    for (const char *format : {"ocow2", "ocow"}) {
        for (std::string backing : {"fat:" + root, std::string("nbd:unix:/tmp/none.sock")}) {
            SCOPED_TRACE(std::string(format) + " " + backing);
            BlockDriver *drv = bdrv_find_format(format);
            ASSERT_NE(drv, nullptr);
            ImageOptionParam *options = image_options_parse("", drv->create_options, nullptr);
            image_option_set_int(options, "size", 1 << 20);
            image_option_set(options, "backing_file", backing.c_str());
            std::string img = dir.file(std::string("child.") + format);
            ASSERT_EQ(bdrv_create(drv, img.c_str(), options), 0);
            image_options_free(options);
            BlockDeviceState *bs = bdrv_new("");
            EXPECT_EQ(bdrv_open(bs, img.c_str(), 0), -EINVAL);
            bdrv_delete(bs);
        }
    }
    // The user's own name may: a snapshot overlay over the FAT directory, its options in the
    // name too (the first file's data sector on the disk and on the floppy).
    put("a.txt", pattern(100, 1));
    for (auto [options, sector] : {std::pair<std::string, int>{"", 568 + 2 * 16}, {"rw:", 568 + 2 * 16},
                                   {"floppy:", 19 + 2 * 2}, {"rw:floppy:", 19 + 2 * 2}}) {
        SCOPED_TRACE(options);
        BlockDeviceState *bs = bdrv_new("");
        ASSERT_EQ(bdrv_open(bs, ("fat:" + options + root).c_str(), BDRV_OPEN_SNAPSHOT), 0);
        uint8_t data[512];
        ASSERT_EQ(bdrv_read(bs, sector, data, 1), 0);
        std::vector<uint8_t> expect = pattern(100, 1);
        EXPECT_EQ(memcmp(data, expect.data(), 100), 0);
        bdrv_delete(bs);
    }
}

} // namespace
