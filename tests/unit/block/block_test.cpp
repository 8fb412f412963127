// The block core: registry order, probing and the raw-probe write guard, backing chains, the
// read-only retry, emulated halves with nested contexts, merged writes, the dirty bitmap, byte
// I/O, media, keys, commit, geometry guessing and the snapshot table line.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>

#include "block_test_util.h"
#include "core/cutils.h"
#include "core/iov.h"
#include "test_drivers.h"

using namespace blocktest;

namespace {

class BlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The memory disks live in one table shared by the tests. Without the clear, an emplace
        // under a name used before would keep the old disk and its contents.
        register_test_drivers();
        memdisks().clear();
    }
    ScratchDir dir;
};

// Gives the names in the order in which the registry is walked, which is what the order checks
// compare.
std::vector<std::string> format_list()
{
    std::vector<std::string> names;
    bdrv_foreach_format([](void *opaque, const char *name) { static_cast<std::vector<std::string> *>(opaque)->push_back(name); },
                        &names);
    return names;
}

TEST_F(BlockTest, RegistryOrderAndLookups)
{
    auto names = format_list();
    // Head insertion: the host group registers raw first, so it ends the list.
    auto pos = [&](const char *n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    // A name that is not listed gets names.size() as its position, so this proves host_cdrom is
    // present before the positions are compared.
    ASSERT_LT(pos("host_cdrom"), long(names.size()));
    EXPECT_LT(pos("host_cdrom"), pos("host_floppy"));
    EXPECT_LT(pos("host_floppy"), pos("host_device"));
    EXPECT_LT(pos("host_device"), pos("raw"));
    EXPECT_EQ(bdrv_find_format("nonesuch"), nullptr);
    EXPECT_EQ(bdrv_find_allowed_format("raw"), bdrv_find_format("raw"));
    BlockDriver *raw = bdrv_find_format("raw");
    EXPECT_NE(raw->aio_flush, nullptr);
    // Registering the drivers again (two suites that each set the layer up) changes nothing.
    bdrv_init();
    EXPECT_EQ(format_list(), names);

    // Missing halves are filled with the emulations.
    BlockDriver *mem = bdrv_find_format("memdisk");
    // memdisk brings only synchronous calls and asyncfile only asynchronous ones, so between them
    // both directions of the emulation are checked.
    EXPECT_EQ(mem->aio_readv, &bdrv_aio_readv_em);
    EXPECT_EQ(mem->aio_flush, &bdrv_aio_flush_em);
    BlockDriver *async = bdrv_find_format("asyncfile");
    EXPECT_EQ(async->read, &bdrv_read_em);
    EXPECT_EQ(async->write, &bdrv_write_em);

    // Named devices are listed in creation order; unnamed ones never.
    BlockDeviceState *a = bdrv_new("a"), *b = bdrv_new("b"), *hidden = bdrv_new("");
    EXPECT_EQ(bdrv_find("a"), a);
    EXPECT_EQ(bdrv_find("b"), b);
    EXPECT_EQ(bdrv_find(""), nullptr);
    std::vector<BlockDeviceState *> seen;
    bdrv_foreach_device([](void *o, BlockDeviceState *bs) { static_cast<std::vector<BlockDeviceState *> *>(o)->push_back(bs); },
                        &seen);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), hidden), seen.end());
    EXPECT_LT(std::find(seen.begin(), seen.end(), a), std::find(seen.begin(), seen.end(), b));
    BlockDeviceState *long_name = bdrv_new("a-name-that-is-longer-than-31-characters");
    // The name given has 40 characters; the device keeps the first 31.
    EXPECT_EQ(strlen(bdrv_get_device_name(long_name)), 31u);
    for (BlockDeviceState *bs : {a, b, hidden, long_name})
        bdrv_delete(bs);
    EXPECT_EQ(bdrv_find("a"), nullptr);
}

TEST_F(BlockTest, ChoosingADriver)
{
    std::string plain = dir.file("plain.img");
    write_file(plain, std::vector<uint8_t>(8 * 512, 0));
    BlockDeviceState *bs = bdrv_new("");
    // A null format marks a case whose open must fail and leave the device without a driver.
    struct {
        std::string name;
        int flags;
        int ret;
        const char *format;
    } cases[] = {
        {plain, 0, 0, "raw"},                                  // no format claims it
        {"xyz:" + plain, 0, -ENOENT, nullptr},                 // unknown protocol
        {"xyz:" + plain, BDRV_OPEN_PROTOCOL, -ENOENT, nullptr},
        {dir.file("missing.img"), 0, -ENOENT, nullptr},        // cannot be read for probing
        {"memdisk:absent", BDRV_OPEN_PROTOCOL, -ENOENT, nullptr},
    };
    memdisks().emplace("m1", MemDisk(16));
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        // One device serves all the cases, so a failed open must leave it fit for the next, and
        // the bdrv_close at the end of the loop also runs on a device with no driver.
        EXPECT_EQ(bdrv_open(bs, k.name.c_str(), k.flags), k.ret);
        if (k.format) {
            char fmt[32];
            bdrv_get_format_name(bs, fmt, sizeof fmt);
            EXPECT_STREQ(fmt, k.format);
        } else {
            EXPECT_EQ(bs->driver, nullptr);
        }
        bdrv_close(bs);
    }
    // The protocol prefix picks the driver when nothing claims the content.
    EXPECT_EQ(bdrv_open(bs, "memdisk:m1", 0), 0);
    // The prefix alone chose this driver: the 16 blank sectors match no format, and the size comes
    // from the memory disk.
    EXPECT_STREQ(bs->driver->format_name, "memdisk");
    EXPECT_EQ(bs->total_sectors, 16);
    bdrv_close(bs);

    // A claimed image goes to its format (which here refuses to open).
    std::vector<uint8_t> magic(4096, 0);
    memcpy(magic.data(), MAGIC_HEADER, 8);
    write_file(dir.file("magic.img"), magic);
    // Opened as raw, this file would have given 0, so the error shows that probing passed it to
    // the format that claims the magic.
    EXPECT_EQ(bdrv_open(bs, dir.file("magic.img").c_str(), 0), -EINVAL);
    bdrv_delete(bs);
}

TEST_F(BlockTest, ReadOnlyRetry)
{
    MemDisk &d = memdisks().emplace("ro", MemDisk(8)).first->second;
    d.refuse_rdwr = true;
    BlockDeviceState *bs = bdrv_new("");
    // The first attempt is read-write even though the flags are 0. The disk refuses it, and the
    // second, read-only attempt succeeds.
    EXPECT_EQ(bdrv_open_fmt(bs, "memdisk:ro", 0, bdrv_find_format("memdisk")), 0);
    EXPECT_EQ(bs->read_only, 1);
    EXPECT_EQ(bs->open_flags & BDRV_OPEN_RDWR, BDRV_OPEN_RDWR) << "keeps the flags of the first attempt";
    uint8_t buf[512] = {};
    EXPECT_EQ(bdrv_write(bs, 0, buf, 1), -EACCES);
    bdrv_close(bs);
    bs->read_only = 0;
    // With BDRV_OPEN_PROTOCOL there is no read-only second attempt, so the refusal comes straight
    // back. read_only is cleared first so that the device starts as a writable one.
    EXPECT_EQ(bdrv_open(bs, "memdisk:ro", BDRV_OPEN_PROTOCOL | BDRV_OPEN_RDWR), -EACCES);
    bdrv_delete(bs);
}

TEST_F(BlockTest, RawProbedImageRefusesBecomingAFormat)
{
    std::string path = dir.file("guest.img");
    BlockDeviceState *bs = open_blank_image(path, 64 * 512, "hd0");
    ASSERT_NE(bs, nullptr);
    ASSERT_STREQ(bs->driver->format_name, "raw");

    std::vector<uint8_t> header(4 * 512, 0);
    memcpy(header.data(), MAGIC_HEADER, 8);
    std::vector<uint8_t> mbr(512, 0);
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    // Sector 0 turned into a header: refused synchronously, asynchronously and in a byte write.
    EXPECT_EQ(bdrv_write(bs, 0, header.data(), 4), -EPERM);
    // The 8-byte magic is split 3 and 5 between the two elements, so a check that looked only at
    // the first element would miss it.
    struct iovec iov[2] = {{header.data(), 3}, {header.data() + 3, 4 * 512 - 3}};
    IOVector qiov;
    orva_iovec_wrap_array(&qiov, iov, 2);
    // Refusal happens at submission: a null request comes back instead of an error through the
    // callback.
    EXPECT_EQ(bdrv_aio_writev(bs, 0, &qiov, 4, [](void *, int) {}, nullptr), nullptr);
    EXPECT_EQ(bdrv_pwrite(bs, 0, MAGIC_HEADER, 8), -EPERM);
    // Ordinary boot sectors and data elsewhere are written.
    EXPECT_EQ(bdrv_write(bs, 0, mbr.data(), 1), 0);
    // The same header is harmless at sector 4, because probing looks at the start of the image.
    EXPECT_EQ(bdrv_write(bs, 4, header.data(), 1), 0);
    bdrv_delete(bs);
    auto file = read_file(path);
    EXPECT_EQ(file[510], 0x55);
    EXPECT_NE(0, memcmp(file.data(), MAGIC_HEADER, 8));

    // The operator who names the format takes the responsibility: no guard.
    bs = bdrv_new("");
    // Naming the driver skips probing, and the guard applies only to an image that was found to be
    // raw by probing.
    ASSERT_EQ(bdrv_open_fmt(bs, path.c_str(), 0, bdrv_find_format("raw")), 0);
    EXPECT_EQ(bdrv_write(bs, 0, header.data(), 1), 0);
    bdrv_delete(bs);
}

TEST_F(BlockTest, BackingChainAndCommit)
{
    std::string base = dir.file("base.img");
    write_file(base, pattern(32 * 512, 5));
    // None of the 32 sectors of the overlay is allocated yet, so reads fall through to the base
    // until something is written.
    MemDisk &top = memdisks().emplace("top", MemDisk(32)).first->second;
    top.backing = base; // absolute: used as is

    BlockDeviceState *bs = bdrv_new("");
    ASSERT_EQ(bdrv_open_fmt(bs, "memdisk:top", 0, bdrv_find_format("memdisk")), 0);
    ASSERT_NE(bs->backing_device, nullptr);
    char name[1024];
    bdrv_get_backing_file_name(bs, name, sizeof name);
    EXPECT_EQ(name, base);
    uint8_t buf[512];
    // Sector 7 is not in the overlay, so the data must be the base's bytes from 7 * 512 = 3584 on.
    ASSERT_EQ(bdrv_read(bs, 7, buf, 1), 0);
    EXPECT_EQ(0, memcmp(buf, pattern(32 * 512, 5).data() + 7 * 512, 512));

    auto data = pattern(3 * 512, 6);
    // Sectors 10 to 12 now exist only in the overlay. The commit must copy them to bytes 5120 to
    // 6655 of the base and leave the 5120 bytes before them alone.
    ASSERT_EQ(bdrv_write(bs, 10, data.data(), 3), 0);
    EXPECT_EQ(read_file(base)[10 * 512], pattern(32 * 512, 5)[10 * 512]) << "the base is untouched before commit";
    EXPECT_EQ(bdrv_commit(bs), 0);
    auto after = read_file(base);
    EXPECT_EQ(0, memcmp(after.data() + 10 * 512, data.data(), data.size()));
    EXPECT_EQ(0, memcmp(after.data(), pattern(32 * 512, 5).data(), 10 * 512));
    EXPECT_FALSE(top.allocated[10]) << "make_empty ran";

    // A commit that would give the raw base a format header is refused there.
    std::vector<uint8_t> header(512, 0);
    memcpy(header.data(), MAGIC_HEADER, 8);
    // The overlay takes the header because its driver was named, not probed. It is the write to
    // the base that gets refused, and commit reports that as -EIO.
    ASSERT_EQ(bdrv_write(bs, 0, header.data(), 1), 0);
    EXPECT_EQ(bdrv_commit(bs), -EIO);
    EXPECT_NE(0, memcmp(read_file(base).data(), MAGIC_HEADER, 8));
    bdrv_delete(bs);

    // Errors of commit itself.
    BlockDeviceState *empty = bdrv_new("");
    // The three errors show the order of the checks: no medium first, then read-only, then no
    // backing image. The last call proves it, since "alone" still has no backing file when
    // read_only turns -ENOTSUP into -EACCES.
    EXPECT_EQ(bdrv_commit(empty), -ENOMEDIUM);
    memdisks().emplace("alone", MemDisk(4));
    ASSERT_EQ(bdrv_open_fmt(empty, "memdisk:alone", 0, bdrv_find_format("memdisk")), 0);
    EXPECT_EQ(bdrv_commit(empty), -ENOTSUP);
    empty->read_only = 1;
    EXPECT_EQ(bdrv_commit(empty), -EACCES);
    bdrv_delete(empty);

    // A backing open that fails closes the image and returns the error.
    MemDisk &orphan = memdisks().emplace("orphan", MemDisk(4)).first->second;
    orphan.backing = "does-not-exist.img";
    BlockDeviceState *o = bdrv_new("");
    // The overlay itself opens before its backing file is tried, so this failure has to undo an
    // open that had already worked, down to a null driver.
    EXPECT_EQ(bdrv_open_fmt(o, "memdisk:orphan", 0, bdrv_find_format("memdisk")), -ENOENT);
    EXPECT_EQ(o->driver, nullptr);
    bdrv_delete(o);
}

TEST_F(BlockTest, PathCombine)
{
    // The directory part of base runs through its last slash or, failing that, its protocol colon.
    // An absolute name replaces base altogether, and ".." is kept as written, not resolved.
    struct {
        const char *base, *name, *expect;
    } cases[] = {
        {"dir/a.img", "b.img", "dir/b.img"}, {"nbd:x", "y", "nbd:y"},        {"a.img", "b.img", "b.img"},
        {"dir/a.img", "/abs/b.img", "/abs/b.img"}, {"/d/e/a.img", "../b", "/d/e/../b"},
    };
    for (auto &k : cases) {
        char out[64];
        path_combine(out, sizeof out, k.base, k.name);
        EXPECT_STREQ(out, k.expect) << k.base << " + " << k.name;
    }
    char small[6];
    path_combine(small, sizeof small, "longdir/a.img", "b.img");
    // The full result would be "longdir/b.img"; six bytes hold five characters and the terminating
    // zero.
    EXPECT_STREQ(small, "longd");
    EXPECT_TRUE(path_is_absolute("/x"));
    // A protocol prefix is skipped before looking for the leading slash.
    EXPECT_TRUE(path_is_absolute("nbd:/x"));
    EXPECT_FALSE(path_is_absolute("x/y"));
}

// Counts the calls in first and keeps the latest status in second. The pairs start as {0, 1}, so a
// callback that never ran cannot be taken for a success, whose status is 0.
void store_ret(void *opaque, int ret)
{
    auto *p = static_cast<std::pair<int, int> *>(opaque);
    p->first++;
    p->second = ret;
}

TEST_F(BlockTest, EmulatedHalvesAndNestedContexts)
{
    std::string path = dir.file("async.img");
    write_file(path, pattern(16 * 512, 7));
    BlockDeviceState *bs = bdrv_new("");
    // This driver has only asynchronous calls, so each bdrv_read and bdrv_write on bs runs through
    // the emulation, which waits for completion in a context of its own.
    ASSERT_EQ(bdrv_open_fmt(bs, path.c_str(), 0, bdrv_find_format("asyncfile")), 0);
    EXPECT_EQ(bs->total_sectors, 16);

    // An asynchronous request started outside stays queued while a synchronous call (a nested
    // context over the asynchronous driver) runs, then completes in the outer context.
    BlockDeviceState *raw = bdrv_new("");
    ASSERT_EQ(bdrv_open(raw, path.c_str(), 0), 0);
    uint8_t outer_buf[512];
    struct iovec iov = {outer_buf, 512};
    IOVector qiov;
    orva_iovec_wrap_array(&qiov, &iov, 1);
    std::pair<int, int> outer{0, 1};
    // Started before the synchronous calls and not drained, so that its completion is pending
    // while they wait for theirs.
    ASSERT_NE(bdrv_aio_readv(raw, 2, &qiov, 1, store_ret, &outer), nullptr);

    uint8_t buf[4 * 512];
    // The wait inside this call must deliver its own completion but not the outer one. Running the
    // outer callback here would surprise a caller that expects it only from its own event loop.
    ASSERT_EQ(bdrv_read(bs, 4, buf, 4), 0);
    EXPECT_EQ(0, memcmp(buf, pattern(16 * 512, 7).data() + 4 * 512, sizeof buf));
    auto data = pattern(2 * 512, 8);
    ASSERT_EQ(bdrv_write(bs, 1, data.data(), 2), 0);
    EXPECT_EQ(outer.first, 0) << "the outer completion waits for its own context";
    aio_drain_all();
    EXPECT_EQ(outer.first, 1);
    EXPECT_EQ(outer.second, 0);
    bdrv_delete(raw);
    EXPECT_EQ(0, memcmp(read_file(path).data() + 512, data.data(), data.size()));

    // Over a synchronous driver the asynchronous calls finish their transfer at once and
    // complete from a bottom half; a cancelled one never completes.
    memdisks().emplace("sync", MemDisk(8));
    BlockDeviceState *mem = bdrv_new("");
    ASSERT_EQ(bdrv_open_fmt(mem, "memdisk:sync", 0, bdrv_find_format("memdisk")), 0);
    uint8_t wbuf[512];
    memset(wbuf, 0x42, sizeof wbuf);
    struct iovec wiov = {wbuf, 512};
    IOVector wq;
    orva_iovec_wrap_array(&wq, &wiov, 1);
    std::pair<int, int> w{0, 1}, c{0, 1}, f{0, 1}, small{0, 1};
    ASSERT_NE(bdrv_aio_writev(mem, 3, &wq, 1, store_ret, &w), nullptr);
    BlockAIOCB *acb = bdrv_aio_writev(mem, 4, &wq, 1, store_ret, &c);
    ASSERT_NE(acb, nullptr);
    bdrv_aio_cancel(acb);
    ASSERT_NE(bdrv_aio_flush(mem, store_ret, &f), nullptr);
    // A vector too small for its sector count is refused, not overrun.
    ASSERT_NE(bdrv_aio_writev(mem, 5, &wq, 2, store_ret, &small), nullptr);
    // The bytes have already been transferred, yet the callback must not run from inside the
    // submitting call; it waits for the drain.
    EXPECT_EQ(w.first, 0);
    aio_drain_all();
    EXPECT_EQ(w, std::make_pair(1, 0));
    EXPECT_EQ(c.first, 0);
    EXPECT_EQ(f, std::make_pair(1, 0));
    // The vector describes 512 bytes and two sectors need 1024. Unlike the write guard's refusal,
    // this error arrives through the callback, and sector 5 stays unallocated.
    EXPECT_EQ(small, std::make_pair(1, -EINVAL));
    EXPECT_FALSE(memdisks().at("sync").allocated[5]);
    bdrv_delete(mem);
    bdrv_delete(bs);
}

TEST_F(BlockTest, MergedWrites)
{
    std::string path = dir.file("merge.img");
    BlockDeviceState *bs = open_blank_image(path, 256 * 512);
    ASSERT_NE(bs, nullptr);

    // Requests are merged where their ranges touch or overlap. In the last case 80-83, 82-85 and
    // 80 form one run, and 90-91 and 91-93 another, so five requests become two.
    struct Case {
        std::vector<std::pair<int, int>> reqs; // sector, count (given in this order)
        uint64_t operations;                  // host requests submitted
    } cases[] = {
        {{{16, 8}, {8, 8}}, 1},               // adjacent: one 16-sector request
        {{{0, 8}, {100, 8}}, 2},              // far apart: separate
        {{{0, 8}, {4, 8}}, 1},                // overlapping
        {{{4, 8}, {0, 8}}, 1},                // overlapping, the later one lower
        {{{0, 16}, {4, 2}}, 1},               // wholly inside: the run keeps its tail
        {{{4, 2}, {0, 16}}, 1},               // wholly covered by a later one
        {{{40, 1}, {41, 1}, {42, 1}, {60, 2}}, 2},
        {{{80, 4}, {90, 2}, {82, 4}, {80, 1}, {91, 3}}, 2},
    };
    // A model of the expected disk, kept up to date across all the batches and never reset, so a
    // stray write from an earlier batch would also show up later.
    auto image = read_file(path);
    for (auto &k : cases) {
        uint64_t before = bs->wr_operations;
        std::vector<std::vector<uint8_t>> bufs;
        // iovs, vecs, done and reqs get their full size up front because the requests hold
        // pointers into them until the drain; growing them would leave those pointers dangling.
        // bufs may grow, as moving an inner vector keeps its storage.
        std::vector<struct iovec> iovs(k.reqs.size());
        std::vector<IOVector> vecs(k.reqs.size());
        std::vector<std::pair<int, int>> done(k.reqs.size(), {0, 1});
        std::vector<MergedWriteRequest> reqs(k.reqs.size());
        for (size_t i = 0; i < k.reqs.size(); i++) {
            // The seed mixes the sector with the index, so requests that overlap carry different
            // data and the comparison shows whose bytes ended on top.
            bufs.push_back(pattern(size_t(k.reqs[i].second) * 512, unsigned(k.reqs[i].first * 7 + i)));
            iovs[i] = {bufs[i].data(), bufs[i].size()};
            orva_iovec_wrap_array(&vecs[i], &iovs[i], 1);
            reqs[i] = {k.reqs[i].first, k.reqs[i].second, &vecs[i], store_ret, &done[i], 0};
            // The batch leaves the disk as the same writes made one by one, in order.
            std::copy(bufs[i].begin(), bufs[i].end(), image.begin() + k.reqs[i].first * 512);
        }
        ASSERT_EQ(bdrv_aio_write_merged(bs, reqs.data(), int(reqs.size())), 0);
        for (auto &d : done)
            EXPECT_EQ(d.first, 0) << "no callback before every part finished";
        aio_drain_all();
        for (auto &d : done)
            EXPECT_EQ(d, std::make_pair(1, 0));
        // wr_operations runs on from batch to batch, so only the difference belongs to this one.
        EXPECT_EQ(bs->wr_operations - before, k.operations) << k.reqs[0].first;
        EXPECT_TRUE(read_file(path) == image) << "batch starting at sector " << k.reqs[0].first;
    }

    // Nothing can start: every request gets -EIO in its error field and no callback.
    bs->read_only = 1;
    uint8_t b[512];
    struct iovec iov = {b, 512};
    IOVector q;
    orva_iovec_wrap_array(&q, &iov, 1);
    std::pair<int, int> d{0, 1};
    // Both requests share d, so a callback from either of them would be noticed.
    MergedWriteRequest r[2] = {{0, 1, &q, store_ret, &d, 0}, {1, 1, &q, store_ret, &d, 0}};
    EXPECT_EQ(bdrv_aio_write_merged(bs, r, 2), -1);
    EXPECT_EQ(r[0].error, -EIO);
    EXPECT_EQ(r[1].error, -EIO);
    EXPECT_EQ(d.first, 0);
    bdrv_delete(bs);
}

TEST_F(BlockTest, DirtyBitmap)
{
    std::string path = dir.file("dirty.img");
    // Dirty state is kept in chunks of 2048 sectors. 5000 sectors make three: 0-2047, 2048-4095
    // and a short one, 4096-4999.
    BlockDeviceState *bs = open_blank_image(path, 5000 * 512);
    ASSERT_NE(bs, nullptr);
    uint8_t buf[2 * 512] = {};
    EXPECT_EQ(bdrv_get_dirty(bs, 0), 0);
    bdrv_set_dirty_tracking(bs, 1);
    // c0, c1 and c2 tell which chunks must be dirty. A two-sector write at 2047 covers 2047 and
    // 2048 and so marks two of them.
    struct {
        int64_t sector;
        int count;
        bool c0, c1, c2;
    } cases[] = {
        {2047, 1, true, false, false},
        {2048, 1, false, true, false},
        {2047, 2, true, true, false},
        {4999, 1, false, false, true},
    };
    for (auto &k : cases) {
        // Cleared for each case, or the marks of the one before would still be set.
        bdrv_reset_dirty(bs, 0, 5000);
        ASSERT_EQ(bdrv_write(bs, k.sector, buf, k.count), 0);
        EXPECT_EQ(bdrv_get_dirty(bs, 0) != 0, k.c0) << k.sector;
        EXPECT_EQ(bdrv_get_dirty(bs, 2048) != 0, k.c1) << k.sector;
        EXPECT_EQ(bdrv_get_dirty(bs, 4096) != 0, k.c2) << k.sector;
    }
    // 5000 / 2048 = 2, the same chunk as sector 4999, which the last case has just dirtied. The 0
    // therefore comes from the check against the disk's size, not from a clean chunk.
    EXPECT_EQ(bdrv_get_dirty(bs, 5000), 0) << "past the end";
    // Asynchronous writes mark their chunks too.
    bdrv_reset_dirty(bs, 0, 5000);
    struct iovec iov = {buf, 512};
    IOVector q;
    orva_iovec_wrap_array(&q, &iov, 1);
    ASSERT_NE(bdrv_aio_writev(bs, 3000, &q, 1, [](void *, int) {}, nullptr), nullptr);
    // Looked up before the drain: the mark is already there once the write has been submitted.
    EXPECT_NE(bdrv_get_dirty(bs, 2048), 0);
    aio_drain_all();
    bdrv_set_dirty_tracking(bs, 0);
    EXPECT_EQ(bs->dirty_bitmap, nullptr);
    bdrv_delete(bs);
}

TEST_F(BlockTest, ByteReadsTouchOnlyTheirSectors)
{
    MemDisk &d = memdisks().emplace("bytes", MemDisk(8)).first->second;
    BlockDeviceState *bs = bdrv_new("");
    ASSERT_EQ(bdrv_open_fmt(bs, "memdisk:bytes", 0, bdrv_find_format("memdisk")), 0);
    // For 1000 bytes at offset 100 the read takes 412 bytes from sector 0, all 512 of sector 1 and
    // 76 from sector 2. A length of 0 reads no sector and returns 0.
    struct {
        int64_t offset;
        int len;
        std::vector<int64_t> sectors;
    } cases[] = {
        {511, 1, {0}}, {511, 2, {0, 1}}, {512, 1024, {1, 2}}, {100, 1000, {0, 1, 2}}, {0, 0, {}},
    };
    for (auto &k : cases) {
        // The disk logs each sector read, including any read while opening or in the case before,
        // so the log starts empty here.
        d.read_sectors.clear();
        uint8_t buf[2048];
        EXPECT_EQ(bdrv_pread(bs, k.offset, buf, k.len), k.len);
        EXPECT_EQ(d.read_sectors, k.sectors) << k.offset << "+" << k.len;
    }
    // Read-modify-write keeps the neighbouring bytes.
    ASSERT_EQ(bdrv_pwrite(bs, 510, "xyzw", 4), 4);
    uint8_t sector[1024];
    ASSERT_EQ(bdrv_read(bs, 0, sector, 2), 0);
    EXPECT_EQ(0, memcmp(sector + 510, "xyzw", 4));
    EXPECT_EQ(sector[509], 0);
    EXPECT_EQ(sector[514], 0);
    // On success this variant returns 0, where bdrv_pwrite returns the byte count.
    EXPECT_EQ(bdrv_pwrite_sync(bs, 0, "ab", 2), 0);
    bdrv_delete(bs);
}

TEST_F(BlockTest, MediaAndKeys)
{
    MemDisk &enc = memdisks().emplace("enc", MemDisk(8)).first->second;
    enc.encrypted = true;
    int changes = 0;
    BlockDeviceState *bs = bdrv_new("cd");
    bdrv_set_type_hint(bs, BDRV_KIND_CDROM);
    EXPECT_EQ(bdrv_is_removable(bs), 1);
    bdrv_set_change_cb(bs, [](void *o) { ++*static_cast<int *>(o); }, &changes);
    EXPECT_EQ(bdrv_is_inserted(bs), 0);
    EXPECT_EQ(bdrv_set_key(bs, "secret"), -1) << "no medium";

    // The medium is in, but its contents are unreadable until a key is accepted, so the change
    // callback is held back until then.
    ASSERT_EQ(bdrv_open_fmt(bs, "memdisk:enc", 0, bdrv_find_format("memdisk")), 0);
    EXPECT_EQ(changes, 0) << "an encrypted image is announced once its key is set";
    EXPECT_EQ(bdrv_key_required(bs), 1);
    EXPECT_STREQ(bdrv_encrypted_name(bs), "memdisk:enc");
    // A rejected key must not announce the medium.
    EXPECT_EQ(bdrv_set_key(bs, "wrong"), -22);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(bdrv_set_key(bs, "secret"), 0);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(bdrv_key_required(bs), 0);
    EXPECT_EQ(bdrv_set_key(bs, "secret"), 0);
    EXPECT_EQ(changes, 1) << "only the first valid key notifies";
    // Asking clears the flag, so a second query without a new change gives 0.
    EXPECT_EQ(bdrv_media_changed(bs), 1);
    EXPECT_EQ(bdrv_media_changed(bs), 0);

    bdrv_set_locked(bs, 1);
    // While locked, the eject is refused and the medium stays open. Once unlocked, the same call
    // closes it, runs the callback and sets the changed flag again.
    EXPECT_EQ(bdrv_eject(bs, 1), -EBUSY);
    EXPECT_NE(bs->driver, nullptr);
    bdrv_set_locked(bs, 0);
    EXPECT_EQ(bdrv_eject(bs, 1), 0);
    EXPECT_EQ(bs->driver, nullptr);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(bdrv_media_changed(bs), 1);

    // An unencrypted image over an encrypted backing image: the key goes to the backing image.
    MemDisk &plain = memdisks().emplace("over", MemDisk(8)).first->second;
    plain.backing = "enc"; // relative to "memdisk:over"
    plain.backing_fmt = "memdisk";
    ASSERT_EQ(bdrv_open_fmt(bs, "memdisk:over", 0, bdrv_find_format("memdisk")), 0);
    EXPECT_EQ(bdrv_key_required(bs), 1);
    EXPECT_EQ(bdrv_is_encrypted(bs), 1);
    EXPECT_STREQ(bdrv_encrypted_name(bs), "enc") << "the backing name as the image records it";
    EXPECT_EQ(bdrv_set_key(bs, "secret"), 0);
    EXPECT_EQ(bdrv_key_required(bs), 0);
    // The set_key above succeeded on the backing image alone. Its own key_valid is what
    // bdrv_key_required goes by here, so the 0 in the top image is no sign of a missing key.
    EXPECT_EQ(bs->key_valid, 0) << "the top image was not asked";
    bdrv_delete(bs);
}

TEST_F(BlockTest, GeometryGuess)
{
    // With 16 heads and 63 sectors a cylinder has 1008 sectors: 20160 give 20 cylinders, while
    // 1000 would give 0 and are raised to 2. A partition ending at head 3, sector 32 means 4
    // heads, so 12800 / 128 = 100. The last case would need 143437 cylinders and is held at 16383.
    struct {
        int sectors;
        int end_head, end_sector; // -1: no partition table
        int translation;
        int cyls, heads, secs, translation_after;
    } cases[] = {
        {20 * 16 * 63, -1, 0, BIOS_TRANSLATION_AUTO, 20, 16, 63, BIOS_TRANSLATION_AUTO},
        {1000, -1, 0, BIOS_TRANSLATION_AUTO, 2, 16, 63, BIOS_TRANSLATION_AUTO},
        {100 * 4 * 32, 3, 32, BIOS_TRANSLATION_AUTO, 100, 4, 32, BIOS_TRANSLATION_NONE},
        {100 * 4 * 32, 3, 32, BIOS_TRANSLATION_LBA, 100, 4, 32, BIOS_TRANSLATION_LBA},
        {300 * 255 * 63, 254, 63, BIOS_TRANSLATION_AUTO, 300 * 255 / 16, 16, 63, BIOS_TRANSLATION_LARGE},
        {9000 * 255 * 63, 254, 63, BIOS_TRANSLATION_AUTO, 16383, 16, 63, BIOS_TRANSLATION_LBA},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.sectors);
        memdisks().clear();
        // The memory image is sparse here only in intent: keep the big cases' storage small.
        MemDisk &d = memdisks().emplace("g", MemDisk(1)).first->second;
        d.data.resize(512);
        if (k.end_head >= 0) {
            // Only the first sector is read for the partition table, so at most 64 sectors get
            // real storage even where the disk is meant to have millions.
            d.data.resize(size_t(std::min(k.sectors, 64)) * 512);
            d.allocated.assign(d.data.size() / 512, false);
            uint8_t *p = d.data.data();
            p[510] = 0x55;
            p[511] = 0xaa;
            // The partition table starts at byte 446; within its first entry, byte 5 is the last
            // head, byte 6 the last sector and bytes 12 to 15 the sector count. Heads count from
            // 0, so 254 stands for 255 heads.
            p[446 + 5] = uint8_t(k.end_head);
            p[446 + 6] = uint8_t(k.end_sector);
            uint32_t n = uint32_t(k.sectors - 1);
            memcpy(p + 446 + 12, &n, 4);
            // Without this mark the disk would treat sector 0 as unallocated and the table would
            // not be read.
            d.allocated[0] = true;
        }
        BlockDeviceState *bs = bdrv_new("");
        ASSERT_EQ(bdrv_open_fmt(bs, "memdisk:g", 0, bdrv_find_format("memdisk")), 0);
        // Set after the open, which took the size from the small storage. The guess must see the
        // size the case describes.
        bs->total_sectors = k.sectors;
        bdrv_set_translation_hint(bs, k.translation);
        int c, h, s;
        bdrv_guess_geometry(bs, &c, &h, &s);
        EXPECT_EQ(c, k.cyls);
        EXPECT_EQ(h, k.heads);
        EXPECT_EQ(s, k.secs);
        EXPECT_EQ(bdrv_get_translation_hint(bs), k.translation_after);
        // The guess is kept as the hint and returned unchanged next time.
        bdrv_set_translation_hint(bs, BIOS_TRANSLATION_AUTO);
        int c2, h2, s2;
        // With the hint back at AUTO, a fresh guess would choose a translation again, as in the
        // cases with a partition table. That it stays AUTO shows the stored geometry was returned.
        bdrv_guess_geometry(bs, &c2, &h2, &s2);
        EXPECT_EQ(c2, c);
        EXPECT_EQ(bdrv_get_translation_hint(bs), BIOS_TRANSLATION_AUTO);
        bdrv_delete(bs);
    }
}

TEST_F(BlockTest, SizesAndSnapshotLine)
{
    // Values below 1000 are printed plainly. From there on they are divided by 1024, with one
    // decimal below ten units: 1000 / 1024 = 0.98 prints as "1.0K". T is the largest unit, so
    // 5000T does not go further.
    struct {
        int64_t bytes;
        const char *text;
    } sizes[] = {{0, "0"}, {999, "999"}, {1000, "1.0K"}, {10240, "10K"}, {1536, "1.5K"},
                 {1048576, "1.0M"}, {500 * 1048576LL, "500M"}, {3LL << 40, "3.0T"}, {5000LL << 40, "5000T"}};
    for (auto &k : sizes) {
        char buf[32];
        EXPECT_STREQ(size_to_human(buf, sizeof buf, k.bytes), k.text) << k.bytes;
    }
    char line[256];
    // A null snapshot gives the column headings instead of a row.
    bdrv_snapshot_dump(line, sizeof line, nullptr);
    EXPECT_EQ(strlen(line), 72u);
    EXPECT_EQ(std::string(line).substr(0, 12), "ID        TA");
    SnapshotInfo sn = {};
    strcpy(sn.id, "1");
    strcpy(sn.name, "boot");
    sn.vm_state_size = 2048;
    // 25 hours and 61 seconds plus 5 ms print as 25:01:01.005: hours are not turned into days.
    sn.vm_clock_ns = (25 * 3600 + 61) * 1000000000ULL + 5 * 1000000;
    bdrv_snapshot_dump(line, sizeof line, &sn);
    std::string l(line);
    EXPECT_EQ(l.substr(0, 30), "1         boot                ");
    EXPECT_NE(l.find("   2.0K"), std::string::npos);
    EXPECT_EQ(l.substr(l.size() - 15), "   25:01:01.005");

    BlockDeviceState *bs = bdrv_new("");
    SnapshotInfo *list;
    BlockDriverInfo bdi;
    // The missing medium is found before the driver is asked. Once a disk is open the same call
    // gives -ENOTSUP, because this driver has no snapshot support.
    EXPECT_EQ(bdrv_snapshot_list(bs, &list), -ENOMEDIUM);
    EXPECT_EQ(bdrv_get_info(bs, &bdi), -ENOMEDIUM);
    memdisks().emplace("s", MemDisk(4));
    ASSERT_EQ(bdrv_open_fmt(bs, "memdisk:s", 0, bdrv_find_format("memdisk")), 0);
    EXPECT_EQ(bdrv_snapshot_list(bs, &list), -ENOTSUP);
    EXPECT_EQ(bdrv_snapshot_create(bs, &sn), -ENOTSUP);
    EXPECT_EQ(bdrv_save_vmstate(bs, nullptr, 0, 0), -ENOTSUP);
    EXPECT_EQ(bdrv_check_image(bs), -ENOTSUP);
    bdrv_delete(bs);
}

} // namespace
