// VDI images: creation layout (dynamic and static), block allocation on first write with the
// header and map written after the block, a write to a block whose allocation is in flight
// (over a file protocol that completes held writes newest first), the map check, malformed
// headers and a mutation run.
#include "block/aio.h"
#include "core/event-loop.h"
#include "core/iov.h"
#include "image_fixture.h"

using namespace blocktest;

namespace {

// Checks VDI images from two sides: through the block layer, and by reading header and map fields
// straight from the file's bytes at fixed offsets. One test replaces the file with the "held"
// protocol driver, whose callbacks and the test share the global held_disk. The test fills its
// bytes before opening the device, sets hold to collect writes, then clears it and completes them
// by hand. Other held requests finish from a bottom half, so the event loop has to run for them.
class VdiTest : public ImageFormatTest {};

TEST_F(VdiTest, CreationLayoutDynamicAndStatic)
{
    std::string img = dir.file("disk.vdi");
    ASSERT_EQ(create_image("vdi", img, 10 << 20), 0);
    auto f = read_file(img);
    // The header takes 512 bytes and the map one more sector; the fields at 340 and 344 give the
    // offsets of the map and the data. No data block exists yet.
    ASSERT_EQ(f.size(), 1024u);
    EXPECT_EQ(get_le32(f, 64), 0xBEDA107Fu);
    EXPECT_EQ(get_le32(f, 68), 0x00010001u);
    EXPECT_EQ(get_le32(f, 340), 512u);
    EXPECT_EQ(get_le32(f, 344), 1024u);
    // 10 MiB in blocks of 1 MiB gives 10 map entries; the field at 388 counts those that have a
    // data block.
    EXPECT_EQ(get_le32(f, 384), 10u);
    EXPECT_EQ(get_le32(f, 388), 0u);
    // 0xffffffff marks a block without data.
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
    // A block of 1 MiB has 2048 sectors, so sector 2055 is sector 7 of block 1.
    ASSERT_EQ(bdrv_write(bs, 2048 + 7, p.data(), 1), 0); // block 1 first
    auto q = pattern(4 * 512, 2);
    // Sectors 6142 and 6143 end block 2; 6144 and 6145 begin block 3. One request therefore
    // allocates two blocks.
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
    // Data blocks are numbered in the order of first write, not by virtual position: block 0 stays
    // without data, and blocks 1, 2 and 3 get data blocks 0, 1 and 2.
    EXPECT_EQ(get_le32(f, 512), 0xffffffffu);
    EXPECT_EQ(get_le32(f, 516), 0u);
    EXPECT_EQ(get_le32(f, 520), 1u);
    EXPECT_EQ(get_le32(f, 524), 2u);
    // Data block 0 holds virtual block 1, zero around the written sector.
    EXPECT_EQ(memcmp(&f[1024 + 7 * 512], p.data(), 512), 0);
    EXPECT_TRUE(std::all_of(f.begin() + 1024, f.begin() + 1024 + 7 * 512, [](uint8_t b) { return b == 0; }));
}

// A file protocol ("held:") over memory whose asynchronous writes can be held back and then
// completed newest first, so a later request's write lands before an earlier one's.
struct HeldWrite {
    // Has to stay the first member, since pointers are cast between BlockAIOCB and HeldWrite.
    BlockAIOCB common;
    int64_t sector;
    // Owned by the request: held_request allocates it and held_release deletes it.
    std::vector<uint8_t> *data;
    // Null until schedule_completion sets it; a write completed by hand from the held list never
    // has one.
    BottomHalf *bh;
};

// A single global disk, because held_open ignores the file name and keeps no state in the device.
struct HeldDisk {
    std::vector<uint8_t> bytes;
    bool hold = false;
    std::vector<HeldWrite *> held;
} held_disk;

void held_release(HeldWrite *w)
{
    delete w->data;
    if (w->bh)
        bh_delete(w->bh);
    bdrv_aiocb_release(w);
}

// Drops the request without storing its data or calling its callback.
void held_cancel(BlockAIOCB *acb)
{
    held_release(reinterpret_cast<HeldWrite *>(acb));
}

AIOCBPool held_pool = {held_cancel, sizeof(HeldWrite), nullptr};

void held_store(int64_t sector, const uint8_t *buf, size_t n)
{
    // Reads finish through held_complete too, with an empty buffer, and must leave the disk as it
    // is.
    if (n == 0)
        return;
    size_t at = size_t(sector) * 512;
    // Writing past the end grows the disk, with zeros in any gap. A 1 MiB block stored at sector 2
    // takes a 1024-byte image to 1024 bytes plus 1 MiB.
    if (held_disk.bytes.size() < at + n)
        held_disk.bytes.resize(at + n, 0);
    memcpy(&held_disk.bytes[at], buf, n);
}

int held_open(BlockDeviceState *bs, const char *, int)
{
    // Fixed at open, while held_getlength follows the disk as it grows.
    bs->total_sectors = int64_t(held_disk.bytes.size() / 512);
    return 0;
}

int held_read(BlockDeviceState *, int64_t sector, uint8_t *buf, int n)
{
    for (int i = 0; i < n * 512; i++) {
        size_t at = size_t(sector) * 512 + size_t(i);
        buf[i] = at < held_disk.bytes.size() ? held_disk.bytes[at] : 0;
    }
    return 0;
}

int held_write(BlockDeviceState *, int64_t sector, const uint8_t *buf, int n)
{
    // Synchronous writes ignore hold and land at once.
    held_store(sector, buf, size_t(n) * 512);
    return 0;
}

int64_t held_getlength(BlockDeviceState *)
{
    return int64_t(held_disk.bytes.size());
}

void held_close(BlockDeviceState *) {}

void held_complete(HeldWrite *w)
{
    // The data lands before the callback runs, so requests started from the callback already see
    // it. The release comes last because the callback and its argument are read from the request.
    held_store(w->sector, w->data->data(), w->data->size());
    w->common.cb(w->common.opaque, 0);
    held_release(w);
}

void held_complete_bh(void *opaque)
{
    held_complete(static_cast<HeldWrite *>(opaque));
}

HeldWrite *held_request(BlockDeviceState *bs, int64_t sector, size_t bytes, BlockCompletionFunc *cb, void *opaque)
{
    auto *w = static_cast<HeldWrite *>(bdrv_aiocb_alloc(&held_pool, bs, cb, opaque));
    w->sector = sector;
    w->data = new std::vector<uint8_t>(bytes);
    w->bh = nullptr;
    return w;
}

void schedule_completion(HeldWrite *w)
{
    // Completing from the event loop lets the submitting call return its handle before the
    // callback runs.
    w->bh = bh_new(held_complete_bh, w);
    bh_schedule(w->bh);
}

BlockAIOCB *held_aio_writev(BlockDeviceState *bs, int64_t sector, IOVector *qiov, int n, BlockCompletionFunc *cb,
                            void *opaque)
{
    HeldWrite *w = held_request(bs, sector, size_t(n) * 512, cb, opaque);
    // Copied at submission, so a held write later stores the bytes the buffer had at this moment.
    orva_iovec_gather_to(qiov, w->data->data());
    if (held_disk.hold)
        held_disk.held.push_back(w);
    else
        schedule_completion(w);
    return &w->common;
}

// Reads are served at once and complete from a bottom half; they write nothing back.
BlockAIOCB *held_aio_readv(BlockDeviceState *bs, int64_t sector, IOVector *qiov, int n, BlockCompletionFunc *cb,
                           void *opaque)
{
    std::vector<uint8_t> buf(size_t(n) * 512);
    held_read(bs, sector, buf.data(), n);
    orva_iovec_scatter_from(qiov, buf.data(), buf.size());
    HeldWrite *w = held_request(bs, 0, 0, cb, opaque);
    schedule_completion(w);
    return &w->common;
}

BlockDriver held_driver = {
    .format_name = "held",
    .instance_size = sizeof(int),
    .open = held_open,
    .read = held_read,
    .write = held_write,
    .close = held_close,
    .aio_readv = held_aio_readv,
    .aio_writev = held_aio_writev,
    .protocol_name = "held",
    .getlength = held_getlength,
};

TEST_F(VdiTest, AWriteToABlockBeingAllocatedWaitsForItsWholeBlockWrite)
{
    // Keeps the driver from being registered again if the test is repeated in the same process.
    static bool registered = false;
    if (!registered) {
        bdrv_register(&held_driver);
        registered = true;
    }
    std::string img = dir.file("race.vdi");
    ASSERT_EQ(create_image("vdi", img, 2 << 20), 0);
    // The image is created as a real file, then its bytes become the held disk; the device opened
    // below works on this copy.
    held_disk.bytes = read_file(img);
    BlockDeviceState *bs = open_image("held:race", "vdi", BDRV_OPEN_RDWR);
    ASSERT_NE(bs, nullptr);
    auto a = pattern(512, 3), b = pattern(512, 4);
    struct iovec va = {a.data(), 512}, vb = {b.data(), 512};
    IOVector qa, qb;
    orva_iovec_wrap_array(&qa, &va, 1);
    orva_iovec_wrap_array(&qb, &vb, 1);
    int counts[2] = {0, 0};
    // Counts completions in the first slot and failures in the second. It captures nothing, so it
    // converts to a plain function pointer.
    auto cb = [](void *opaque, int ret) {
        auto *c = static_cast<int *>(opaque);
        c[0]++;
        if (ret < 0)
            c[1]++;
    };
    // The first request allocates block 0 and its whole zero-filled block write is held; the
    // second writes into that block meanwhile. Held writes then complete newest first.
    held_disk.hold = true;
    // Sectors 10 and 20 both lie in block 0, which covers sectors 0 to 2047.
    ASSERT_NE(bdrv_aio_writev(bs, 10, &qa, 1, cb, counts), nullptr);
    ASSERT_NE(bdrv_aio_writev(bs, 20, &qb, 1, cb, counts), nullptr);
    // The second waits for the block: only the whole-block write is out.
    EXPECT_EQ(held_disk.held.size(), 1u);
    // Cleared before anything completes, so writes that follow from the callbacks go to a bottom
    // half instead of back into the list being drained.
    held_disk.hold = false;
    while (!held_disk.held.empty()) {
        HeldWrite *w = held_disk.held.back();
        // Taken off the list first, because held_complete releases the request.
        held_disk.held.pop_back();
        held_complete(w);
    }
    wait_until([&] { return counts[0] == 2; });
    EXPECT_EQ(counts[1], 0);
    uint8_t buf[512];
    ASSERT_EQ(bdrv_read(bs, 10, buf, 1), 0);
    EXPECT_EQ(memcmp(buf, a.data(), 512), 0);
    // Had the second write gone out while the block write was held, newest-first completion would
    // have stored it first and the zero-filled block would then have wiped sector 20.
    ASSERT_EQ(bdrv_read(bs, 20, buf, 1), 0);
    EXPECT_EQ(memcmp(buf, b.data(), 512), 0);
    EXPECT_EQ(bdrv_check_image(bs), 0);
    bdrv_delete(bs);
}

TEST_F(VdiTest, MalformedHeadersAndTheMapCheck)
{
    std::string img = dir.file("bad.vdi");
    // A static image has all 4 map entries in use and a count of 4, so a count of 5 or a map entry
    // of 4 is just out of range.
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
             // Times 4 bytes per entry this is 2^32, which would wrap to 0 in 32 bits.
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
    // Entry 1 now names data block 0, which entry 0 already uses. All four entries still count as
    // allocated, so the 3 written next is wrong as well: two errors, both found by the check and
    // not by open.
    put_le32(dup, 516, 0);
    put_le32(dup, 388, 3);
    write_file(img, dup);
    BlockDeviceState *bs = open_image(img, "vdi");
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_check_image(bs), 2);
    bdrv_delete(bs);
    // Turns the static image into one without data: cut after the map, all four entries
    // unallocated and the count back to 0.
    auto dynamic = good;
    dynamic.resize(1024);
    for (int i = 0; i < 4; i++)
        put_le32(dynamic, 512 + 4 * size_t(i), 0xffffffff);
    put_le32(dynamic, 388, 0);
    mutation_run(img, "vdi", dynamic, 1024, true);
}

} // namespace
