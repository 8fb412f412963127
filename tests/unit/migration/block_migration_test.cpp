// The live "block" section against image files: the records of the bulk and final passes with
// their progress, the short last chunk, chunks written during the bulk copy sent again, -i over
// a shared base, the section switched off or with no disk, and hostile records refused before
// they touch a disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../block/block_test_util.h"
#include "../core/memory_transport.h"
#include "block/block.h"
#include "core/option.h"
#include "migration/block-migration.h"

using namespace blocktest;

namespace {

constexpr int64_t CHUNK = BLOCK_MIG_CHUNK_SIZE;

// A writer whose budget is a few chunks a tick, as a migration at some speed would give.
struct BudgetTransport : MemoryTransport {
    int64_t per_tick = 3 * CHUNK;
    static int64_t rate(void *o) { return static_cast<BudgetTransport *>(o)->per_tick; }
    StateStream *budget_writer() { return stream_open_ops(this, put, nullptr, nullptr, nullptr, nullptr, rate); }
};

struct Record {
    uint64_t flags;
    uint64_t value;
    std::string name;
    size_t data;   // offset of the chunk's bytes in the stream
};

std::vector<Record> parse_records(const std::vector<uint8_t> &b)
{
    std::vector<Record> out;
    size_t p = 0;
    while (p + 8 <= b.size()) {
        uint64_t w = 0;
        for (int i = 0; i < 8; i++)
            w = w << 8 | b[p + i];
        p += 8;
        Record r{w & 0x1ff, w >> 9, "", 0};
        if (r.flags == BLK_MIG_FLAG_DEVICE_BLOCK) {
            size_t len = b.at(p++);
            r.name.assign(reinterpret_cast<const char *>(&b.at(p)), len);
            p += len;
            r.data = p;
            p += CHUNK;
        }
        out.push_back(r);
    }
    return out;
}

class BlockMigrationTest : public ::testing::Test {
protected:
    void SetUp() override { init_block_layer(); }
    void TearDown() override
    {
        for (BlockDeviceState *bs : devices)
            bdrv_delete(bs);
    }

    BlockDeviceState *open_disk(const std::string &path, const char *name, int kind = BDRV_KIND_DISK,
                                int flags = BDRV_OPEN_RDWR)
    {
        BlockDeviceState *bs = bdrv_new(name);
        EXPECT_EQ(bdrv_open(bs, path.c_str(), flags), 0) << path;
        bdrv_set_type_hint(bs, kind);
        devices.push_back(bs);
        return bs;
    }
    void close_disk(BlockDeviceState *bs)
    {
        std::erase(devices, bs);
        bdrv_delete(bs);
    }

    // Runs the section as a migration would: stage 1, stage 2 passes (with `between` called
    // after each) until it reports its live passes done, stage 3.
    void migrate(BudgetTransport &t, int blk, int shared, const std::function<void(int)> &between = {})
    {
        StateStream *f = t.budget_writer();
        block_migration_set_params(blk, shared, nullptr);
        block_migration_save_live(nullptr, f, 1, nullptr);
        for (int pass = 0;; pass++) {
            ASSERT_LT(pass, 1000);
            aio_drain_all();
            if (between)
                between(pass);
            if (block_migration_save_live(nullptr, f, 2, nullptr))
                break;
        }
        EXPECT_TRUE(block_migration_active() == 0 || blk || shared);
        block_migration_save_live(nullptr, f, 3, nullptr);
        EXPECT_FALSE(block_migration_active());
        EXPECT_FALSE(stream_has_error(f));
        stream_close(f);
    }

    // Loads every pass in the stream, as the section's records would arrive one by one.
    int load(MemoryTransport &t)
    {
        StateStream *f = t.reader();
        int ret;
        do {
            ret = block_migration_load(f, nullptr, 1);
        } while (ret == 0 && (t.pos < t.bytes.size() || f->buf_index < f->buf_size));
        stream_close(f);
        return ret;
    }

    // The source disk gives way to a blank one of its name, which the stream must make equal.
    void expect_arrives(BlockDeviceState *src, MemoryTransport &t, const std::vector<uint8_t> &image)
    {
        close_disk(src);
        write_file(dir.file("dst"), std::vector<uint8_t>(image.size(), 0));
        open_disk(dir.file("dst"), "hd0");
        EXPECT_EQ(load(t), 0);
        EXPECT_EQ(read_file(dir.file("dst")), image);
    }

    ScratchDir dir;
    std::vector<BlockDeviceState *> devices;
};

TEST_F(BlockMigrationTest, TenMegabyteDiskTravelsInChunksWithProgressAndArrivesWhole)
{
    auto image = pattern(10 << 20, 1);
    write_file(dir.file("src"), image);
    BlockDeviceState *src = open_disk(dir.file("src"), "hd0");
    BudgetTransport t;
    migrate(t, 1, 0);

    std::vector<uint64_t> progress;
    std::vector<uint64_t> sectors;
    for (const Record &r : parse_records(t.bytes)) {
        if (r.flags == BLK_MIG_FLAG_PROGRESS)
            progress.push_back(r.value);
        if (r.flags == BLK_MIG_FLAG_DEVICE_BLOCK) {
            EXPECT_EQ(r.name, "hd0");
            sectors.push_back(r.value);
        }
    }
    EXPECT_EQ(progress, (std::vector<uint64_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    // Chunks leave in the order their reads completed.
    std::sort(sectors.begin(), sectors.end());
    ASSERT_EQ(sectors.size(), 10u);
    for (size_t i = 0; i < sectors.size(); i++)
        EXPECT_EQ(sectors[i], i * 2048);

    expect_arrives(src, t, image);
}

TEST_F(BlockMigrationTest, ShortLastChunkCarriesZerosThatAreNotWritten)
{
    auto image = pattern(3 << 19, 2);   // 1.5 MB
    write_file(dir.file("src"), image);
    BlockDeviceState *src = open_disk(dir.file("src"), "hd0");
    BudgetTransport t;
    migrate(t, 1, 0);
    std::vector<Record> blocks;
    for (const Record &r : parse_records(t.bytes))
        if (r.flags == BLK_MIG_FLAG_DEVICE_BLOCK)
            blocks.push_back(r);
    ASSERT_EQ(blocks.size(), 2u);
    if (blocks[0].value == 2048)
        std::swap(blocks[0], blocks[1]);
    EXPECT_EQ(blocks[1].value, 2048u);
    std::vector<uint8_t> tail(t.bytes.begin() + blocks[1].data + 1024 * 512,
                              t.bytes.begin() + blocks[1].data + CHUNK);
    EXPECT_EQ(tail, std::vector<uint8_t>(tail.size(), 0));

    expect_arrives(src, t, image);
}

TEST_F(BlockMigrationTest, ChunksWrittenDuringTheBulkCopyTravelAgain)
{
    auto image = pattern(8 << 20, 3);
    write_file(dir.file("src"), image);
    BlockDeviceState *src = open_disk(dir.file("src"), "hd0");
    BudgetTransport t;
    t.per_tick = CHUNK;   // one chunk a pass
    auto fresh = pattern(4096, 4);
    migrate(t, 1, 0, [&](int pass) {
        // Chunk 0 went in the first pass; the guest then rewrites part of it and of chunk 5.
        if (pass == 2) {
            ASSERT_EQ(bdrv_write(src, 8, fresh.data(), 8), 0);
            ASSERT_EQ(bdrv_write(src, 5 * 2048 + 100, fresh.data(), 8), 0);
            memcpy(&image[8 * 512], fresh.data(), 4096);
            memcpy(&image[(5 * 2048 + 100) * 512], fresh.data(), 4096);
        }
    });
    int chunk0 = 0;
    for (const Record &r : parse_records(t.bytes))
        chunk0 += r.flags == BLK_MIG_FLAG_DEVICE_BLOCK && r.value == 0;
    EXPECT_EQ(chunk0, 2);

    expect_arrives(src, t, image);
}

TEST_F(BlockMigrationTest, SharedBaseSendsOnlyWhatTheOverlayHolds)
{
    write_file(dir.file("base"), pattern(4 << 20, 5));
    BlockDriver *ocow2 = bdrv_find_format("ocow2");
    ImageOptionParam *opts = image_options_parse("backing_file=base,backing_fmt=raw", ocow2->create_options, nullptr);
    ASSERT_NE(opts, nullptr);
    image_option_set_int(opts, "size", 4 << 20);
    ASSERT_EQ(bdrv_create(ocow2, dir.file("top").c_str(), opts), 0);
    image_options_free(opts);
    BlockDeviceState *top = open_disk(dir.file("top"), "hd0");

    BudgetTransport empty;
    migrate(empty, 0, 1);
    std::vector<uint64_t> progress;
    for (const Record &r : parse_records(empty.bytes)) {
        EXPECT_NE(r.flags, BLK_MIG_FLAG_DEVICE_BLOCK);
        if (r.flags == BLK_MIG_FLAG_PROGRESS)
            progress.push_back(r.value);
    }
    EXPECT_EQ(progress, (std::vector<uint64_t>{100, 100}));   // the bulk step, then the final pass

    auto data = pattern(512, 6);
    ASSERT_EQ(bdrv_write(top, 3 * 2048 + 1, data.data(), 1), 0);
    BudgetTransport one;
    migrate(one, 0, 1);
    std::vector<uint64_t> sent;
    for (const Record &r : parse_records(one.bytes))
        if (r.flags == BLK_MIG_FLAG_DEVICE_BLOCK)
            sent.push_back(r.value);
    EXPECT_EQ(sent, (std::vector<uint64_t>{3 * 2048}));
}

TEST_F(BlockMigrationTest, SwitchedOffOrWithoutDisksTheSectionEndsAtOnce)
{
    // Off: one end-of-pass record per pass, done at once.
    BudgetTransport off;
    StateStream *f = off.budget_writer();
    block_migration_set_params(0, 0, nullptr);
    EXPECT_EQ(block_migration_save_live(nullptr, f, 1, nullptr), 1);
    EXPECT_EQ(block_migration_save_live(nullptr, f, 2, nullptr), 1);
    stream_close(f);
    ASSERT_EQ(parse_records(off.bytes).size(), 2u);
    EXPECT_EQ(parse_records(off.bytes)[0].flags, BLK_MIG_FLAG_EOS);

    // On, but only a CD-ROM and a read-only hard disk: nothing to copy counts as all copied.
    write_file(dir.file("cd"), pattern(1 << 20, 7));
    open_disk(dir.file("cd"), "cd0", BDRV_KIND_CDROM, 0);
    write_file(dir.file("ro"), pattern(1 << 20, 9));
    BlockDeviceState *ro = bdrv_new("hd1");
    bdrv_set_read_only(ro, 1);   // as readonly=on gives it
    EXPECT_EQ(bdrv_open(ro, dir.file("ro").c_str(), 0), 0);
    bdrv_set_type_hint(ro, BDRV_KIND_DISK);
    devices.push_back(ro);
    BudgetTransport none;
    migrate(none, 1, 0);
    std::vector<uint64_t> progress;
    for (const Record &r : parse_records(none.bytes)) {
        EXPECT_NE(r.flags, BLK_MIG_FLAG_DEVICE_BLOCK);
        if (r.flags == BLK_MIG_FLAG_PROGRESS)
            progress.push_back(r.value);
    }
    EXPECT_EQ(progress, (std::vector<uint64_t>{100, 100}));
}

// One record built by hand: the word, then for a device block the name and `data` bytes.
std::vector<uint8_t> record(uint64_t word, const std::string &name = "", size_t data = 0)
{
    std::vector<uint8_t> b;
    for (int i = 7; i >= 0; i--)
        b.push_back(uint8_t(word >> (8 * i)));
    if ((word & 0x1ff) == BLK_MIG_FLAG_DEVICE_BLOCK) {
        b.push_back(uint8_t(name.size()));
        b.insert(b.end(), name.begin(), name.end());
        b.insert(b.end(), data, 0xee);
    }
    return b;
}

TEST_F(BlockMigrationTest, HostileRecordsAreRefusedBeforeAnyWrite)
{
    auto image = pattern(2 << 20, 8);   // 4096 sectors
    write_file(dir.file("hd"), image);
    write_file(dir.file("ro"), image);
    write_file(dir.file("cd"), image);
    open_disk(dir.file("hd"), "hd0");
    bdrv_set_read_only(open_disk(dir.file("ro"), "ro0"), 1);
    open_disk(dir.file("cd"), "cd0", BDRV_KIND_CDROM);
    const uint64_t BLOCK = BLK_MIG_FLAG_DEVICE_BLOCK;
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int ret;
    } cases[] = {
        {"unknown flag", record(0x08), -EINVAL},
        {"two flags at once", record(BLOCK | BLK_MIG_FLAG_EOS), -EINVAL},
        {"unknown device", record(BLOCK, "nosuch", CHUNK), -EINVAL},
        {"read-only disk", record(BLOCK, "ro0", CHUNK), -EINVAL},
        {"CD-ROM", record(BLOCK, "cd0", CHUNK), -EINVAL},
        {"sector at the end", record(uint64_t(4096) << 9 | BLOCK, "hd0", CHUNK), -EINVAL},
        {"sector times 512 overflowing", record(uint64_t(1) << 54 << 9 | BLOCK, "hd0", CHUNK), -EINVAL},
        {"data cut short", record(BLOCK, "hd0", 1000), -EIO},
        {"name cut short", {0, 0, 0, 0, 0, 0, 0, 1, 200, 'h', 'd'}, -EIO},
        {"no end-of-pass record", record(BLK_MIG_FLAG_PROGRESS | 50 << 9), -EIO},
    };
    for (const Case &c : cases) {
        MemoryTransport t;
        t.bytes = c.bytes;
        EXPECT_EQ(load(t), c.ret) << c.what;
        EXPECT_EQ(read_file(dir.file("hd")), image) << c.what;
        EXPECT_EQ(read_file(dir.file("ro")), image) << c.what;
        EXPECT_EQ(read_file(dir.file("cd")), image) << c.what;
    }

    // A chunk that starts a sector before the end writes only that sector.
    MemoryTransport last;
    last.bytes = record(uint64_t(4095) << 9 | BLOCK, "hd0", CHUNK);
    auto eos = record(BLK_MIG_FLAG_EOS);
    last.bytes.insert(last.bytes.end(), eos.begin(), eos.end());
    EXPECT_EQ(load(last), 0);
    auto after = read_file(dir.file("hd"));
    ASSERT_EQ(after.size(), image.size());
    EXPECT_TRUE(std::equal(after.begin(), after.end() - 512, image.begin()));
    EXPECT_EQ(std::vector<uint8_t>(after.end() - 512, after.end()), std::vector<uint8_t>(512, 0xee));
}

} // namespace
