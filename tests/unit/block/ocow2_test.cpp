// The ocow2 format on real files: creation layout, data across cluster boundaries (synchronous and
// asynchronous), snapshots, backing chains, snapshot mode with commit, compressed and encrypted
// clusters, machine state, the consistency check on damaged images, malformed headers and a
// bounded random-mutation run over header and table parsing.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <sys/uio.h>
#include <zlib.h>

#include "block/ocow2.h"
#include "block_test_util.h"
#include "core/iov.h"
#include "core/option.h"

using namespace blocktest;

namespace {

// Drives the ocow2 format through the public block calls on files in a scratch directory and
// checks both what reads return and which bytes land in the file. Layout and damage tests read or
// patch the big-endian fields straight in a copy of the file's bytes. Data tests mirror their
// writes in an in-memory model and compare the entire disk with it, often followed by the
// consistency check. The damage, malformed-header and mutation tests all start from the same small
// image, change a copy of its bytes, write that out and open it again.
class Ocow2Test : public ::testing::Test {
protected:
    void SetUp() override { init_block_layer(); }

    BlockDriver *drv() { return bdrv_find_format("ocow2"); }

    int create(const std::string &path, uint64_t size, const char *extra = "")
    {
        ImageOptionParam *opts = image_options_parse(extra, drv()->create_options, nullptr);
        EXPECT_NE(opts, nullptr);
        // The size goes in as a number after the option string is parsed, so the tests only spell
        // out the options they are interested in. The result of the creation is returned unchecked
        // because some tests expect an error.
        image_option_set_int(opts, "size", size);
        int ret = bdrv_create(drv(), path.c_str(), opts);
        image_options_free(opts);
        return ret;
    }

    BlockDeviceState *open(const std::string &path, int flags = 0)
    {
        BlockDeviceState *bs = bdrv_new("");
        // No format is forced, so the open also depends on the image being recognised by its
        // content.
        int ret = bdrv_open(bs, path.c_str(), flags);
        EXPECT_EQ(ret, 0) << path;
        if (ret < 0) {
            bdrv_delete(bs);
            return nullptr;
        }
        return bs;
    }

    // A new image, opened; null, with the failure recorded, when creating or opening it fails.
    BlockDeviceState *create_and_open(const std::string &path, uint64_t size, const char *extra, int flags = 0)
    {
        int ret = create(path, size, extra);
        EXPECT_EQ(ret, 0) << path;
        return ret == 0 ? open(path, flags) : nullptr;
    }

    ScratchDir dir;
};

uint32_t be32_at(const std::vector<uint8_t> &f, size_t o)
{
    // Numbers in the file are big-endian. There is no bounds check: the caller must make sure that
    // four bytes exist at the offset.
    return uint32_t(f[o]) << 24 | uint32_t(f[o + 1]) << 16 | uint32_t(f[o + 2]) << 8 | f[o + 3];
}

uint64_t be64_at(const std::vector<uint8_t> &f, size_t o)
{
    return uint64_t(be32_at(f, o)) << 32 | be32_at(f, o + 4);
}

void put_be32(std::vector<uint8_t> &f, size_t o, uint32_t v)
{
    // Writes the highest byte first, with shifts of 24, 16, 8 and 0: 0x01020304 is stored as 01 02
    // 03 04.
    for (int i = 0; i < 4; i++)
        f[o + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

void put_be64(std::vector<uint8_t> &f, size_t o, uint64_t v)
{
    put_be32(f, o, uint32_t(v >> 32));
    put_be32(f, o + 4, uint32_t(v));
}

TEST_F(Ocow2Test, CreationLayout)
{
    std::string path = dir.file("a.ocow2");
    ASSERT_EQ(create(path, 1ULL << 30), 0);
    auto f = read_file(path);
    // Four clusters of 65536 bytes: the header, the L1 table, the reference-count table and one
    // reference-count block, in this order.
    EXPECT_EQ(f.size(), 262144u);
    EXPECT_EQ(be32_at(f, 0), 0x4F4649FBu);
    EXPECT_EQ(be32_at(f, 4), 2u);
    EXPECT_EQ(be32_at(f, 20), 16u);
    EXPECT_EQ(be64_at(f, 24), 1ULL << 30);
    // An L2 table fills one cluster with 8192 entries of 8 bytes, each mapping 64 KiB. One L1
    // entry therefore covers 512 MiB, and 1 GiB needs two.
    EXPECT_EQ(be32_at(f, 36), 2u);           // l1_size
    EXPECT_EQ(be64_at(f, 40), 65536u);       // l1_offset
    EXPECT_EQ(be64_at(f, 48), 131072u);      // reftable
    EXPECT_EQ(be32_at(f, 56), 1u);
    EXPECT_EQ(be64_at(f, 131072), 196608u);  // the one block
    // Counts are 16-bit and big-endian. Each of the four clusters in the file is counted once, and
    // the fifth count, for the cluster just past the end, must be 0.
    for (int c = 0; c < 4; c++)
        EXPECT_EQ((f[196608 + 2 * c] << 8) | f[196608 + 2 * c + 1], 1) << c;
    EXPECT_EQ((f[196608 + 8] << 8) | f[196608 + 9], 0);

    BlockDeviceState *bs = open(path);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->driver->format_name, "ocow2");
    EXPECT_EQ(bdrv_check_image(bs), 0);
    BlockDriverInfo bdi;
    ASSERT_EQ(bdrv_get_info(bs, &bdi), 0);
    EXPECT_EQ(bdi.cluster_size, 65536);
    // Machine state is placed directly behind the guest's disk, so for this image it starts at 1
    // GiB.
    EXPECT_EQ(bdi.vm_state_offset, 1LL << 30);
    bdrv_delete(bs);

    // Sizes, cluster sizes and a backing name with its format.
    ASSERT_EQ(create(dir.file("b"), 1000), 0);
    f = read_file(dir.file("b"));
    // The size is rounded down to whole sectors: 1000 bytes become 512.
    EXPECT_EQ(be64_at(f, 24), 512u);
    EXPECT_EQ(be32_at(f, 36), 1u);
    ASSERT_EQ(create(dir.file("c"), 0), 0);
    f = read_file(dir.file("c"));
    // An empty disk needs no L1 entries and gets no L1 cluster, which moves the reference-count
    // table up from the third cluster to the second.
    EXPECT_EQ(be32_at(f, 36), 0u);
    EXPECT_EQ(be64_at(f, 48), 65536u) << "the reference-count table follows the header cluster";
    ASSERT_EQ(create(dir.file("d"), 1 << 20, "cluster_size=4096"), 0);
    EXPECT_EQ(be32_at(read_file(dir.file("d")), 20), 12u);
    // 3000 is not a power of two, and 4M is a power of two beyond the accepted range.
    EXPECT_EQ(create(dir.file("e"), 1 << 20, "cluster_size=3000"), -EINVAL);
    EXPECT_EQ(create(dir.file("e"), 1 << 20, "cluster_size=4M"), -EINVAL);
    EXPECT_EQ(create(dir.file("e"), 1 << 20, "preallocation=full"), -EINVAL);
    // Preallocating metadata marks the whole disk as allocated, so reads would never fall through
    // to a backing file; the two options exclude each other.
    EXPECT_EQ(create(dir.file("e"), 1 << 20, "preallocation=metadata,backing_file=x"), -EINVAL);
    ASSERT_EQ(create(dir.file("g"), 1 << 20, "backing_file=base.img,backing_fmt=raw"), 0);
    f = read_file(dir.file("g"));
    EXPECT_EQ(be32_at(f, 72), 0xE2792ACAu);
    EXPECT_EQ(be32_at(f, 76), 3u);
    // The header takes 72 bytes and the extension's type and length 8 more. The three letters of
    // the format name are padded to 8, so the backing name starts at 72 + 8 + 8 = 88.
    EXPECT_EQ(be64_at(f, 8), 88u);
    EXPECT_EQ(be32_at(f, 16), 8u);
    EXPECT_EQ(std::string(f.begin() + 88, f.begin() + 96), "base.img");
    ASSERT_EQ(create(dir.file("h"), 1 << 20, "encryption"), 0);
    EXPECT_EQ(be32_at(read_file(dir.file("h")), 32), 1u);
}

TEST_F(Ocow2Test, GuestCannotTurnARawDiskIntoAnImageOfAHostFile)
{
    // A guest writes a valid ocow2 header, with a host file as backing image, over its raw disk.
    std::string header_src = dir.file("evil.ocow2");
    ASSERT_EQ(create(header_src, 1 << 20, "backing_file=/etc/passwd,backing_fmt=raw"), 0);
    auto evil = read_file(header_src);
    // Cut down to the four sectors that the first write below sends.
    evil.resize(2048);

    std::string disk = dir.file("guest.img");
    BlockDeviceState *bs = open_blank_image(disk, 1 << 20, "hd0");
    ASSERT_NE(bs, nullptr);
    ASSERT_STREQ(bs->driver->format_name, "raw");
    EXPECT_EQ(bdrv_write(bs, 0, evil.data(), 4), -EPERM);
    EXPECT_EQ(bdrv_write(bs, 0, evil.data(), 1), -EPERM) << "the first sector alone is enough to be refused";
    // The first sector is split into 100 and 412 bytes, so a check that looked only at the first
    // element of the vector would not see the whole header.
    std::vector<struct iovec> iov = {{evil.data(), 100}, {evil.data() + 100, 412}};
    IOVector q;
    orva_iovec_wrap_array(&q, iov.data(), 2);
    // The asynchronous path refuses at submission by returning null.
    EXPECT_EQ(bdrv_aio_writev(bs, 0, &q, 1, [](void *, int) {}, nullptr), nullptr);
    bdrv_delete(bs);

    // The disk still probes as raw: no backing file is ever opened.
    bs = bdrv_new("hd0");
    // Opened by probing on purpose: this is the moment at which a planted header would change how
    // the disk is interpreted.
    ASSERT_EQ(bdrv_open(bs, disk.c_str(), 0), 0);
    EXPECT_STREQ(bs->driver->format_name, "raw");
    EXPECT_EQ(bs->backing_device, nullptr);
    bdrv_delete(bs);
}

TEST_F(Ocow2Test, MetadataPreallocation)
{
    std::string path = dir.file("pre.ocow2");
    BlockDeviceState *bs = create_and_open(path, 1 << 20, "cluster_size=4096,preallocation=metadata");
    ASSERT_NE(bs, nullptr);
    int n;
    EXPECT_EQ(bdrv_is_allocated(bs, 0, 2048, &n), 1);
    // All 2048 sectors are reported as a single run, although nothing was written to the disk.
    EXPECT_EQ(n, 2048);
    EXPECT_EQ(bdrv_check_image(bs), 0);
    bdrv_delete(bs);
    // The mapped clusters must lie inside the file, which therefore has at least the size of the
    // disk.
    EXPECT_GE(read_file(path).size(), (1u << 20));
}

// Writes a reference copy and the image alike, then compares them whole.
struct Model {
    // Starts out as zeros, which is also what never-written sectors of an image without a backing
    // file must read as.
    std::vector<uint8_t> data;
    explicit Model(size_t bytes) : data(bytes, 0) {}
};

void write_both(BlockDeviceState *bs, Model &m, int64_t sector, int count, unsigned seed)
{
    auto p = pattern(size_t(count) * 512, seed);
    // When the write fails, the assertion returns before the model is touched. It leaves only this
    // helper, so the calling test carries on.
    ASSERT_EQ(bdrv_write(bs, sector, p.data(), count), 0) << sector << "+" << count;
    memcpy(m.data.data() + sector * 512, p.data(), p.size());
}

void expect_same(BlockDeviceState *bs, const Model &m)
{
    std::vector<uint8_t> all(m.data.size());
    ASSERT_EQ(bdrv_read(bs, 0, all.data(), int(all.size() / 512)), 0);
    // Compared one sector at a time so that a failure names the first sector that differs.
    for (size_t i = 0; i < all.size(); i += 512)
        ASSERT_EQ(0, memcmp(all.data() + i, m.data.data() + i, 512)) << "sector " << i / 512;
}

TEST_F(Ocow2Test, DataAcrossClustersSyncAndAsync)
{
    std::string path = dir.file("data.ocow2");
    BlockDeviceState *bs = create_and_open(path, 4 << 20, "cluster_size=4096");
    ASSERT_NE(bs, nullptr);
    Model m(4 << 20);
    // A cluster holds 8 sectors here. {7, 2} straddles two clusters, {8, 8} fills exactly one,
    // {8000, 192} ends at the last sector of the disk and {1100, 1} overwrites part of an earlier
    // write. {4090, 16} crosses sector 4096, where the range of the first L2 table (512 entries of
    // 4 KiB) ends.
    struct {
        int64_t sector;
        int count;
    } writes[] = {{3, 3}, {7, 2}, {8, 8}, {15, 20}, {0, 1}, {8000, 192}, {1000, 300}, {1100, 1}, {4090, 16}};
    unsigned seed = 1;
    // A new seed for each write gives overlapping writes different data, so stale sectors are
    // noticed.
    for (auto &w : writes)
        write_both(bs, m, w.sector, w.count, seed++);
    expect_same(bs, m);

    // Hundreds of asynchronous writes in flight, several on the same clusters, over vectors of
    // two elements; then the whole disk is compared.
    std::mt19937 rng(42);
    constexpr int N = 200;
    // All arrays get their full size up front. Requests in flight hold pointers to these elements,
    // and a vector that grew would move them.
    std::vector<std::vector<uint8_t>> bufs(N);
    std::vector<std::array<struct iovec, 2>> iovs(N);
    std::vector<IOVector> vecs(N);
    std::vector<int> done(N, 0);
    std::vector<std::pair<int64_t, int>> ranges(N);
    for (int i = 0; i < N; i++) {
        int count = 1 + int(rng() % 24);
        // The remainder keeps sector plus count below 8192, so each request stays inside the disk.
        int64_t sector = int64_t(rng() % (8192 - uint32_t(count)));
        // Keep the requests of one batch disjoint so the model's outcome is unambiguous.
        bool overlap = false;
        // Two half-open ranges overlap when each starts before the other one ends.
        for (int j = 0; j < i; j++)
            overlap |= sector < ranges[j].first + ranges[j].second && ranges[j].first < sector + count;
        if (overlap) {
            // A skipped request leaves an empty range at 0. No sector is below 0 + 0, so it can't
            // collide with later requests, and the zero count excludes it from the completion
            // check.
            ranges[i] = {0, 0};
            continue;
        }
        ranges[i] = {sector, count};
        bufs[i] = pattern(size_t(count) * 512, 1000u + unsigned(i));
        memcpy(m.data.data() + sector * 512, bufs[i].data(), bufs[i].size());
        // Five bytes past the middle, so the boundary between the two elements falls inside a
        // sector: for one sector the parts have 261 and 251 bytes.
        size_t split = size_t(count) * 512 / 2 + 5;
        iovs[i][0] = {bufs[i].data(), split};
        iovs[i][1] = {bufs[i].data() + split, bufs[i].size() - split};
        orva_iovec_wrap_array(&vecs[i], iovs[i].data(), 2);
        // Success is stored as 1 and an error as its own value, so a 0 left in the slot means the
        // callback never ran.
        ASSERT_NE(bdrv_aio_writev(bs, sector, &vecs[i], count, [](void *o, int r) { *static_cast<int *>(o) = r == 0 ? 1 : r; },
                                  &done[i]),
                  nullptr);
    }
    // Needs to come before the results are read or the buffers go away: the requests use both
    // until they have completed.
    aio_drain_all();
    for (int i = 0; i < N; i++)
        if (ranges[i].second) {
            EXPECT_EQ(done[i], 1) << i;
        }
    expect_same(bs, m);

    // Two writes into the same fresh cluster at once: the second waits for the first's mapping.
    uint8_t a[512], b[512];
    memset(a, 0xa1, sizeof a);
    memset(b, 0xb2, sizeof b);
    struct iovec ia = {a, 512}, ib = {b, 512};
    IOVector qa, qb;
    orva_iovec_wrap_array(&qa, &ia, 1);
    orva_iovec_wrap_array(&qb, &ib, 1);
    int da = 0, dbn = 0;
    auto cb = [](void *o, int r) { *static_cast<int *>(o) = r == 0 ? 1 : r; };
    ASSERT_NE(bdrv_aio_writev(bs, 8100, &qa, 1, cb, &da), nullptr);
    ASSERT_NE(bdrv_aio_writev(bs, 8101, &qb, 1, cb, &dbn), nullptr);
    aio_drain_all();
    EXPECT_EQ(da, 1);
    EXPECT_EQ(dbn, 1);
    memcpy(m.data.data() + 8100 * 512, a, 512);
    memcpy(m.data.data() + 8101 * 512, b, 512);
    expect_same(bs, m);
    EXPECT_EQ(bdrv_check_image(bs), 0);
    bdrv_delete(bs);

    // And after reopening.
    bs = open(path);
    ASSERT_NE(bs, nullptr);
    // The mapping now has to come from the tables in the file, not from what the previous device
    // kept in memory.
    expect_same(bs, m);
    EXPECT_EQ(bdrv_check_image(bs), 0);
    bdrv_delete(bs);
}

TEST_F(Ocow2Test, CancelledRequestsNeverCompleteAndReleaseTheirWaiters)
{
    std::string path = dir.file("cancel.ocow2");
    BlockDeviceState *bs = create_and_open(path, 1 << 20, "cluster_size=4096");
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> a(512, 0xaa), b(512, 0xbb), r(4096);
    struct iovec ia = {a.data(), 512}, ib = {b.data(), 512}, ir = {r.data(), 4096};
    IOVector qa, qb, qr;
    orva_iovec_wrap_array(&qa, &ia, 1);
    orva_iovec_wrap_array(&qb, &ib, 1);
    orva_iovec_wrap_array(&qr, &ir, 1);
    // The result of b starts at 1, a value a successful request does not deliver, so the 0
    // expected later must come from the callback.
    int calls_a = 0, calls_b = 0, calls_r = 0, ret_b = 1;
    // b waits for a's allocation of the same fresh cluster; cancelling a must restart b.
    BlockAIOCB *acb_a = bdrv_aio_writev(bs, 16, &qa, 1, [](void *o, int) { ++*static_cast<int *>(o); }, &calls_a);
    ASSERT_NE(acb_a, nullptr);
    // Bundles the call counter and the result slot, since the callback gets only one pointer. The
    // pair lives on the stack and must outlast the request.
    std::pair<int *, int *> pb{&calls_b, &ret_b};
    ASSERT_NE(bdrv_aio_writev(bs, 17, &qb, 1,
                              [](void *o, int ret) {
                                  auto *p = static_cast<std::pair<int *, int *> *>(o);
                                  ++*p->first;
                                  *p->second = ret;
                              },
                              &pb),
              nullptr);
    bdrv_aio_cancel(acb_a);
    // A read of an unallocated range completes from a bottom half; cancelled first, never.
    BlockAIOCB *acb_r = bdrv_aio_readv(bs, 100, &qr, 8, [](void *o, int) { ++*static_cast<int *>(o); }, &calls_r);
    ASSERT_NE(acb_r, nullptr);
    bdrv_aio_cancel(acb_r);
    // Lets pending work finish before counting, so a callback that had survived the cancellation
    // would show up in the counters.
    aio_drain_all();
    EXPECT_EQ(calls_a, 0);
    EXPECT_EQ(calls_r, 0);
    EXPECT_EQ(calls_b, 1);
    EXPECT_EQ(ret_b, 0);
    ASSERT_EQ(bdrv_read(bs, 16, r.data(), 2), 0);
    // Only sector 17, the one written by b, is compared: after its cancellation, the write to
    // sector 16 may or may not have reached the disk.
    EXPECT_EQ(0, memcmp(r.data() + 512, b.data(), 512));
    bdrv_delete(bs);
}

TEST_F(Ocow2Test, EveryCacheModeOverTheContainer)
{
    for (int flags : {0, int(BDRV_OPEN_WRITEBACK), int(BDRV_OPEN_NOCACHE)}) {
        SCOPED_TRACE(flags);
        // A separate file for each mode, so no mode starts from data another one left behind.
        std::string path = dir.file("cache" + std::to_string(flags) + ".ocow2");
        BlockDeviceState *bs = create_and_open(path, 1 << 20, "cluster_size=4096", flags);
        ASSERT_NE(bs, nullptr);
        Model m(1 << 20);
        write_both(bs, m, 3, 11, 1);
        write_both(bs, m, 100, 40, 2);
        expect_same(bs, m);
        SnapshotInfo sn = {};
        ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
        // After the snapshot, sectors 5 and 6 lie in a cluster that it shares. The write must move
        // to a new cluster and bring along sectors 3, 4 and 7 from the old one.
        write_both(bs, m, 5, 2, 3);
        expect_same(bs, m);
        EXPECT_EQ(bdrv_check_image(bs), 0);
        bdrv_delete(bs);
    }
}

TEST_F(Ocow2Test, SnapshotsRevertAndDelete)
{
    std::string path = dir.file("snap.ocow2");
    BlockDeviceState *bs = create_and_open(path, 1 << 20, "cluster_size=4096");
    ASSERT_NE(bs, nullptr);
    Model m(1 << 20);
    write_both(bs, m, 0, 64, 1);
    write_both(bs, m, 500, 30, 2);
    // A full copy of the model taken with each snapshot is what the disk must match after
    // reverting to it.
    Model at_first = m;

    SnapshotInfo sn = {};
    strcpy(sn.name, "first");
    sn.vm_clock_ns = 123;
    ASSERT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    EXPECT_STREQ(sn.id, "1");
    EXPECT_EQ(bdrv_check_image(bs), 0);
    // Creating the snapshot filled in the id, so this copy asks for id "1" a second time and is
    // refused.
    SnapshotInfo dup = sn;
    EXPECT_EQ(bdrv_snapshot_create(bs, &dup), -ENOENT);

    // Sectors 10 to 29 are shared with the first snapshot and have to be copied on write, while
    // 900 to 999 were never allocated.
    write_both(bs, m, 10, 20, 3);
    write_both(bs, m, 900, 100, 4);
    expect_same(bs, m);
    EXPECT_EQ(bdrv_check_image(bs), 0);

    SnapshotInfo second = {};
    strcpy(second.name, "second");
    ASSERT_EQ(bdrv_snapshot_create(bs, &second), 0);
    EXPECT_STREQ(second.id, "2");
    Model at_second = m;
    // Written after the second snapshot and never saved: reverting must discard it, which is why
    // the later comparisons use the copy from before this write.
    write_both(bs, m, 0, 8, 5);

    SnapshotInfo *list = nullptr;
    ASSERT_EQ(bdrv_snapshot_list(bs, &list), 2);
    EXPECT_STREQ(list[0].name, "first");
    EXPECT_EQ(list[0].vm_clock_ns, 123u);
    EXPECT_STREQ(list[1].id, "2");
    // The list is allocated for the caller, who has to release it with free.
    free(list);

    // Snapshots can be named either way: this call finds one by its name, the next one by its id.
    ASSERT_EQ(bdrv_snapshot_goto(bs, "first"), 0);
    expect_same(bs, at_first);
    EXPECT_EQ(bdrv_check_image(bs), 0);
    ASSERT_EQ(bdrv_snapshot_goto(bs, "2"), 0);
    expect_same(bs, at_second);
    EXPECT_EQ(bdrv_snapshot_goto(bs, "nonesuch"), -ENOENT);

    ASSERT_EQ(bdrv_snapshot_delete(bs, "1"), 0);
    EXPECT_EQ(bdrv_check_image(bs), 0);
    SnapshotInfo third = {};
    ASSERT_EQ(bdrv_snapshot_create(bs, &third), 0);
    // The new id is one above the highest in use. Snapshot 1 is already gone, but its number isn't
    // handed out again while 2 exists.
    EXPECT_STREQ(third.id, "3");
    ASSERT_EQ(bdrv_snapshot_delete(bs, "2"), 0);
    ASSERT_EQ(bdrv_snapshot_delete(bs, "3"), 0);
    EXPECT_EQ(bdrv_check_image(bs), 0);
    // Deleting snapshots must only drop their own references; clusters the current disk still uses
    // keep their data.
    expect_same(bs, at_second);
    bdrv_delete(bs);

    // The snapshot table survives a reopen.
    bs = open(path);
    ASSERT_NE(bs, nullptr);
    // Three snapshots were created and three deleted, so the table read back from the file is
    // empty.
    EXPECT_EQ(bdrv_snapshot_list(bs, &list), 0);
    bdrv_delete(bs);
}

TEST_F(Ocow2Test, MachineState)
{
    std::string path = dir.file("vm.ocow2");
    BlockDeviceState *bs = create_and_open(path, 1 << 20, "cluster_size=4096");
    ASSERT_NE(bs, nullptr);
    // 100000 bytes are neither whole sectors nor whole clusters: 195 sectors make 99840 and leave
    // 160 bytes, so the last piece is a partial one.
    auto state = pattern(100000, 77);
    ASSERT_EQ(bdrv_save_vmstate(bs, state.data(), 0, int(state.size())), int(state.size()));
    std::vector<uint8_t> back(state.size());
    ASSERT_EQ(bdrv_load_vmstate(bs, back.data(), 0, int(back.size())), int(back.size()));
    EXPECT_EQ(back, state);
    // Machine state lies beyond the end of the disk, but that permission must not outlast the
    // save: the read of sector 2048 below has to hit the normal limit.
    EXPECT_EQ(bs->growable, 0);
    // The disk itself is untouched.
    uint8_t sector[512];
    // The disk has 2048 sectors, so 2047 is the last one and 2048 the first that is out of range.
    ASSERT_EQ(bdrv_read(bs, 2047, sector, 1), 0);
    EXPECT_EQ(sector[0], 0);
    EXPECT_EQ(bdrv_read(bs, 2048, sector, 1), -EIO);
    EXPECT_EQ(bdrv_check_image(bs), 0);
    bdrv_delete(bs);
}

TEST_F(Ocow2Test, BackingChainSnapshotModeAndCommit)
{
    std::string base = dir.file("base.img");
    auto base_data = pattern(256 * 512, 9);
    write_file(base, base_data);
    std::string top = dir.file("top.ocow2");
    // The backing name has no directory. It is resolved against the place of the new image and not
    // the working directory, as the full name checked below shows.
    BlockDeviceState *bs = create_and_open(top, 300 * 512, "backing_file=base.img,cluster_size=4096");
    ASSERT_NE(bs, nullptr);
    ASSERT_NE(bs->backing_device, nullptr);
    EXPECT_STREQ(bs->backing_device->file_name, base.c_str());
    // Reads fall through, and past the shorter base they are zeros.
    std::vector<uint8_t> buf(8 * 512);
    // The base has 256 sectors, so 252 to 255 come from it and 256 to 259 must be zeros.
    ASSERT_EQ(bdrv_read(bs, 252, buf.data(), 8), 0);
    EXPECT_EQ(0, memcmp(buf.data(), base_data.data() + 252 * 512, 4 * 512));
    for (size_t i = 4 * 512; i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0);
    // A partial write copies the rest of its cluster from the base.
    auto p = pattern(512, 10);
    // Sector 13 is the sixth of the cluster covering 8 to 15. Sectors 8 to 12 before it and 14 and
    // 15 after it have to be filled in from the base.
    ASSERT_EQ(bdrv_write(bs, 13, p.data(), 1), 0);
    ASSERT_EQ(bdrv_read(bs, 8, buf.data(), 8), 0);
    EXPECT_EQ(0, memcmp(buf.data(), base_data.data() + 8 * 512, 5 * 512));
    EXPECT_EQ(0, memcmp(buf.data() + 5 * 512, p.data(), 512));
    EXPECT_EQ(0, memcmp(buf.data() + 6 * 512, base_data.data() + 14 * 512, 2 * 512));
    EXPECT_EQ(read_file(base), base_data);
    bdrv_delete(bs);

    // Snapshot mode: writes go to a hidden overlay; the base is untouched until commit.
    std::string disk = dir.file("disk.img");
    write_file(disk, base_data);
    BlockDeviceState *sbs = bdrv_new("hd0");
    ASSERT_EQ(bdrv_open(sbs, disk.c_str(), BDRV_OPEN_SNAPSHOT | BDRV_OPEN_WRITEBACK), 0);
    EXPECT_EQ(sbs->temporary, 1);
    EXPECT_STREQ(sbs->driver->format_name, "ocow2");
    // The file is unlinked while open: it lives on through its descriptor and vanishes when that
    // is closed.
    EXPECT_NE(access(sbs->file_name, F_OK), 0) << "the overlay has no name any more";
    char backing[1024];
    bdrv_get_backing_file_name(sbs, backing, sizeof backing);
    char real[4096];
    ASSERT_NE(realpath(disk.c_str(), real), nullptr);
    // The overlay lies in another directory than the disk, so it records the resolved absolute
    // path.
    EXPECT_STREQ(backing, real);
    auto w = pattern(20 * 512, 11);
    ASSERT_EQ(bdrv_write(sbs, 100, w.data(), 20), 0);
    ASSERT_EQ(bdrv_read(sbs, 100, buf.data(), 8), 0);
    EXPECT_EQ(0, memcmp(buf.data(), w.data(), 8 * 512));
    EXPECT_EQ(read_file(disk), base_data);
    ASSERT_EQ(bdrv_commit(sbs), 0);
    auto committed = read_file(disk);
    EXPECT_EQ(0, memcmp(committed.data() + 100 * 512, w.data(), w.size()));
    // Commit may only bring over what the overlay holds, so the 100 sectors before the write must
    // be unchanged.
    EXPECT_EQ(0, memcmp(committed.data(), base_data.data(), 100 * 512));
    bdrv_delete(sbs);
}

TEST_F(Ocow2Test, SnapshotOverlayLeavesNothingInTmpdir)
{
    std::string disk = dir.file("disk.img");
    write_file(disk, std::vector<uint8_t>(64 * 512, 0));
    const char *saved = getenv("TMPDIR");
    // Copied right away, because the pointer from getenv may no longer be valid after setenv.
    std::string saved_value = saved ? saved : "";
    std::string tmp = dir.file("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    setenv("TMPDIR", tmp.c_str(), 1);
    BlockDeviceState *bs = bdrv_new("");
    ASSERT_EQ(bdrv_open(bs, disk.c_str(), BDRV_OPEN_SNAPSHOT), 0);
    EXPECT_EQ(strncmp(bs->file_name, tmp.c_str(), tmp.size()), 0);
    // rmdir succeeds only on an empty directory, so this one call shows that nothing is left
    // behind.
    EXPECT_EQ(rmdir(tmp.c_str()), 0) << "the overlay and its private directory are gone once open";
    uint8_t buf[512] = {1};
    // The overlay no longer has a name but must still take writes through its open descriptor.
    EXPECT_EQ(bdrv_write(bs, 0, buf, 1), 0);
    bdrv_delete(bs);

    // No usable place for the overlay: the open fails and creates nothing anywhere.
    setenv("TMPDIR", dir.file("no-such-dir").c_str(), 1);
    bs = bdrv_new("");
    EXPECT_EQ(bdrv_open(bs, disk.c_str(), BDRV_OPEN_SNAPSHOT), -ENOENT);
    bdrv_delete(bs);
    // The environment belongs to the whole process, so later tests need the old value back. A
    // variable that was not set before is removed rather than set to an empty string.
    if (saved)
        setenv("TMPDIR", saved_value.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST_F(Ocow2Test, CompressedClusters)
{
    std::string path = dir.file("z.ocow2");
    BlockDeviceState *bs = create_and_open(path, 1 << 20, "cluster_size=4096");
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> text(4096);
    // An 18-byte phrase repeated over the cluster compresses well, unlike the random pattern used
    // next.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = uint8_t("compressible data "[i % 18]);
    ASSERT_EQ(bdrv_write_compressed(bs, 16, text.data(), 8), 0);
    auto random = pattern(4096, 5);
    ASSERT_EQ(bdrv_write_compressed(bs, 24, random.data(), 8), 0);
    // Seven sectors are 3584 bytes, less than a cluster; compressed writes take whole clusters
    // only.
    EXPECT_EQ(bdrv_write_compressed(bs, 32, random.data(), 7), -EINVAL);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(bdrv_read(bs, 16, back.data(), 8), 0);
    EXPECT_EQ(back, text);
    ASSERT_EQ(bdrv_read(bs, 24, back.data(), 8), 0);
    EXPECT_EQ(back, random);
    EXPECT_EQ(bdrv_check_image(bs), 0);

    // The stored cluster is a raw deflate stream that zlib itself inflates; its L2 entry says so.
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    int n = 8;
    uint64_t entry = ocow2_lookup_cluster(s, 16 * 512, &n);
    ASSERT_TRUE(entry & OFLAG_COMPRESSED);
    int n2 = 8;
    EXPECT_FALSE(ocow2_lookup_cluster(s, 24 * 512, &n2) & OFLAG_COMPRESSED) << "random data is stored plain";
    // A compressed entry carries flags and a length in its upper bits, so the mask has to strip
    // them to leave the byte position in the file.
    uint64_t at = entry & s->compressed_offset_mask;
    auto f = read_file(path);
    z_stream z = {};
    std::vector<uint8_t> out(4096);
    // The negative value tells zlib to expect raw deflate data without header or checksum, with a
    // window of 2^12 = 4096 bytes, one cluster.
    ASSERT_EQ(inflateInit2(&z, -12), Z_OK);
    z.next_in = f.data() + at;
    // The exact compressed length is not known here, so the input runs to the end of the file and
    // inflate stops by itself.
    z.avail_in = uInt(f.size() - at);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int zr = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    // Z_BUF_ERROR is accepted as well: the output can be full before inflate has read the end
    // marker. The comparison below decides whether the data is right.
    EXPECT_TRUE(zr == Z_STREAM_END || zr == Z_BUF_ERROR);
    EXPECT_EQ(out, text);

    // A cluster the test compresses itself and places through the allocation call is read
    // back by the driver; overwriting part of it copies the rest out of the compressed data.
    std::vector<uint8_t> mine(4096);
    for (size_t i = 0; i < mine.size(); i++)
        mine[i] = uint8_t(i / 64);
    std::vector<uint8_t> packed(8192);
    z_stream d = {};
    ASSERT_EQ(deflateInit2(&d, 9, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY), Z_OK);
    d.next_in = mine.data();
    d.avail_in = uInt(mine.size());
    d.next_out = packed.data();
    d.avail_out = uInt(packed.size());
    ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
    int packed_len = int(d.total_out);
    deflateEnd(&d);
    // This call reserves the space and enters the mapping, but stores no data. The test has to
    // write the compressed bytes before sector 40 can be read.
    uint64_t desc = ocow2_alloc_compressed_cluster(bs, 40 * 512, packed_len);
    ASSERT_TRUE(desc & OFLAG_COMPRESSED);
    // Goes to the underlying file at the allocated position and so bypasses the image's own
    // mapping and compression.
    ASSERT_EQ(bdrv_pwrite(s->file, int64_t(desc & s->compressed_offset_mask), packed.data(), packed_len), packed_len);
    ASSERT_EQ(bdrv_read(bs, 40, back.data(), 8), 0);
    EXPECT_EQ(back, mine);
    auto one = pattern(512, 6);
    ASSERT_EQ(bdrv_write(bs, 42, one.data(), 1), 0);
    ASSERT_EQ(bdrv_read(bs, 40, back.data(), 8), 0);
    // Sector 42 is the third of the cluster that starts at 40, so it replaces bytes 1024 to 1535.
    memcpy(mine.data() + 2 * 512, one.data(), 512);
    EXPECT_EQ(back, mine);
    EXPECT_EQ(bdrv_check_image(bs), 0);
    bdrv_delete(bs);
}

TEST_F(Ocow2Test, EncryptedImage)
{
    std::string path = dir.file("enc.ocow2");
    ASSERT_EQ(create(path, 1 << 20, "cluster_size=4096,encryption"), 0);
    BlockDeviceState *bs = bdrv_new("enc");
    ASSERT_EQ(bdrv_open(bs, path.c_str(), 0), 0);
    EXPECT_EQ(bdrv_key_required(bs), 1);
    ASSERT_EQ(bdrv_set_key(bs, "a password longer than sixteen"), 0);
    std::vector<uint8_t> plain(3 * 512);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = uint8_t("plain text "[i % 11]);
    ASSERT_EQ(bdrv_write(bs, 5, plain.data(), 3), 0);
    std::vector<uint8_t> back(plain.size());
    ASSERT_EQ(bdrv_read(bs, 5, back.data(), 3), 0);
    EXPECT_EQ(back, plain);
    auto f = read_file(path);
    // Looks for 22 bytes, two full rounds of the 11-byte phrase, anywhere in the file, metadata
    // included.
    EXPECT_EQ(std::search(f.begin(), f.end(), plain.begin(), plain.begin() + 22), f.end())
        << "no plaintext reaches the file";
    bdrv_delete(bs);

    // The first 16 bytes are the key: a password with the same first 16 bytes reads the data.
    bs = bdrv_new("");
    ASSERT_EQ(bdrv_open(bs, path.c_str(), 0), 0);
    ASSERT_EQ(bdrv_set_key(bs, "a password longer"), 0);
    ASSERT_EQ(bdrv_read(bs, 5, back.data(), 3), 0);
    EXPECT_EQ(back, plain);
    ASSERT_EQ(bdrv_set_key(bs, "wrong"), 0) << "a wrong password is accepted and yields wrong data";
    // The read itself succeeds because the format has nothing to verify a key against; only the
    // content shows that it is the wrong one.
    ASSERT_EQ(bdrv_read(bs, 5, back.data(), 3), 0);
    EXPECT_NE(back, plain);
    bdrv_delete(bs);
}

// Writes a small image, then returns its bytes for damaging.
std::vector<uint8_t> small_image(Ocow2Test *, const std::string &path)
{
    BlockDriver *drv = bdrv_find_format("ocow2");
    ImageOptionParam *opts = image_options_parse("cluster_size=512", drv->create_options, nullptr);
    image_option_set_int(opts, "size", 64 * 1024);
    EXPECT_EQ(bdrv_create(drv, path.c_str(), opts), 0);
    image_options_free(opts);
    BlockDeviceState *bs = bdrv_new("");
    EXPECT_EQ(bdrv_open(bs, path.c_str(), 0), 0);
    auto p = pattern(4 * 512, 3);
    // With 512-byte clusters each sector has its own cluster, so this write allocates four.
    EXPECT_EQ(bdrv_write(bs, 10, p.data(), 4), 0);
    SnapshotInfo sn = {};
    strcpy(sn.name, "s");
    EXPECT_EQ(bdrv_snapshot_create(bs, &sn), 0);
    // Rewriting sector 11 after the snapshot gives it a cluster of its own, while 10, 12 and 13
    // remain shared. The image thus contains both kinds of reference count for the tests to
    // damage.
    EXPECT_EQ(bdrv_write(bs, 11, p.data(), 1), 0);
    bdrv_delete(bs);
    return read_file(path);
}

TEST_F(Ocow2Test, CheckFindsDamage)
{
    std::string path = dir.file("check.ocow2");
    auto good = small_image(this, path);
    BlockDeviceState *bs = open(path);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_check_image(bs), 0);
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    int n = 1;
    // The positions are collected from the intact image and then reused for each damaged copy,
    // which works because every copy starts from the same bytes.
    uint64_t data_cluster = ocow2_lookup_cluster(s, 11 * 512, &n);
    ASSERT_NE(data_cluster, 0u);
    uint64_t block = s->refcount_table[0];
    uint64_t l2 = s->l1_table[0] & ~OFLAG_COPIED;
    bdrv_delete(bs);

    struct Damage {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> apply;
    } damages[] = {
        {"count of a used cluster dropped to 0",
         [&](std::vector<uint8_t> &f) {
             // Clusters have 512 bytes and counts two, so a data cluster at offset 5120 has index
             // 10 and its count sits 20 bytes into the block.
             size_t slot = block + 2 * (data_cluster >> 9);
             f[slot] = f[slot + 1] = 0;
         }},
        {"a leaked cluster",
         [&](std::vector<uint8_t> &f) {
             size_t slot = block + 2 * ((f.size() >> 9) - 1);
             f[slot] = 0;
             f[slot + 1] = 1;
             // Adds a cluster at the end of the file that no table refers to, then gives it a
             // count of 1 in the low byte of its entry.
             f.resize(f.size() + 512);
             size_t leak = block + 2 * ((f.size() >> 9) - 1);
             f[leak + 1] = 1;
         }},
        {"an L2 entry past the end of the file",
         [&](std::vector<uint8_t> &f) {
             // A 512-byte L2 table has 64 entries. The first unused one is taken, so the existing
             // mappings stay intact and the new entry is the only damage.
             for (size_t i = 0; i < 64; i++)
                 if (!be64_at(f, l2 + 8 * i)) {
                     put_be64(f, l2 + 8 * i, (uint64_t(f.size()) + 512 * 100) | OFLAG_COPIED);
                     break;
                 }
         }},
        {"copied flag on a compressed entry",
         [&](std::vector<uint8_t> &f) {
             for (size_t i = 0; i < 64; i++)
                 if (!be64_at(f, l2 + 8 * i)) {
                     put_be64(f, l2 + 8 * i, OFLAG_COPIED | OFLAG_COMPRESSED | 512);
                     break;
                 }
         }},
    };
    for (auto &d : damages) {
        SCOPED_TRACE(d.what);
        // Each kind of damage is applied to a fresh copy, so the problems found belong to that
        // kind alone.
        auto f = good;
        d.apply(f);
        write_file(path, f);
        bs = open(path);
        ASSERT_NE(bs, nullptr);
        int problems = bdrv_check_image(bs);
        EXPECT_GT(problems, 0);
        bdrv_delete(bs);
        EXPECT_EQ(read_file(path), f) << "the check changes nothing";
    }
}

TEST_F(Ocow2Test, MalformedHeadersAreRefused)
{
    std::string path = dir.file("bad.ocow2");
    auto good = small_image(this, path);
    // Each case patches one or two fields of an otherwise good header. Several values aim at
    // arithmetic that wraps: an L1 size of 0x20000001 times 8 bytes is 0x100000008, which would
    // shrink to 8 in 32 bits and look harmless.
    struct Bad {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> apply;
    } cases[] = {
        {"version 3", [](auto &f) { put_be32(f, 4, 3); }},
        {"cluster shift 8", [](auto &f) { put_be32(f, 20, 8); }},
        {"cluster shift 22", [](auto &f) { put_be32(f, 20, 22); }},
        {"cluster shift huge", [](auto &f) { put_be32(f, 20, 0xffffffff); }},
        {"cipher 2", [](auto &f) { put_be32(f, 32, 2); }},
        {"l1 shorter than the disk", [](auto &f) { put_be32(f, 36, 0); }},
        {"disk size huge", [](auto &f) { put_be64(f, 24, ~0ULL); }},
        {"disk size needing a huge L1", [](auto &f) { put_be64(f, 24, 1ULL << 50); }},
        {"l1 size huge", [](auto &f) { put_be32(f, 36, 0xffffffff); }},
        {"l1 size times 8 wraps 32 bits", [](auto &f) { put_be32(f, 36, 0x20000001); }},
        {"l1 offset past the end", [](auto &f) { put_be64(f, 40, 1ULL << 62); }},
        {"l1 offset wrapping", [](auto &f) { put_be64(f, 40, ~0ULL - 4); }},
        {"reftable huge", [](auto &f) { put_be32(f, 56, 0xffffffff); }},
        {"reftable offset wrapping", [](auto &f) { put_be64(f, 48, ~0ULL - 100); }},
        {"snapshot count huge", [](auto &f) { put_be32(f, 60, 0xffffffff); }},
        {"snapshot table past the end", [](auto &f) { put_be64(f, 64, 1ULL << 40); }},
        {"backing format extension too long",
         [](auto &f) {
             put_be32(f, 72, 0xE2792ACA);
             put_be32(f, 76, 16);
         }},

        {"backing name offset wrapping",
         [](auto &f) {
             // The offset is 2^64 - 3, so adding the length of 100 wraps round to 97, which would
             // pass a simple comparison with a limit.
             put_be64(f, 8, ~0ULL - 2);
             put_be32(f, 16, 100);
         }},
        {"header cut inside the cluster size", [](auto &f) { f.resize(22); }},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        auto f = good;
        k.apply(f);
        write_file(path, f);
        BlockDeviceState *bs = bdrv_new("");
        // The format is forced so that a broken header is judged by the ocow2 driver; with
        // probing, another format might accept the file.
        int ret = bdrv_open_fmt(bs, path.c_str(), 0, bdrv_find_format("ocow2"));
        EXPECT_LT(ret, 0);
        EXPECT_EQ(bs->driver, nullptr);
        bdrv_delete(bs);
    }

    // An unknown extension whose length runs past the extension area (and would wrap a 32-bit
    // offset) is skipped as a whole: the image opens.
    auto f = good;
    put_be32(f, 72, 0x12345678);
    // The extension's data starts at byte 80, and 80 + 0xfffffff0 would wrap to 64 in 32 bits,
    // back inside the header.
    put_be32(f, 76, 0xfffffff0);
    write_file(path, f);
    BlockDeviceState *bs = bdrv_new("");
    EXPECT_EQ(bdrv_open_fmt(bs, path.c_str(), 0, bdrv_find_format("ocow2")), 0);
    bdrv_delete(bs);
}

TEST_F(Ocow2Test, RandomMutationsNeverCrash)
{
    std::string path = dir.file("fuzz.ocow2");
    auto good = small_image(this, path);
    // ORVA_FUZZ_ROUNDS and ORVA_FUZZ_SEED run longer or other campaigns by hand.
    const char *rounds_env = getenv("ORVA_FUZZ_ROUNDS"), *seed_env = getenv("ORVA_FUZZ_SEED");
    int rounds = rounds_env ? atoi(rounds_env) : 300;
    // Base 0 lets the seed be given in decimal, octal or hexadecimal.
    unsigned seed = seed_env ? unsigned(strtoul(seed_env, nullptr, 0)) : 20261227u;
    // One generator runs through all rounds, so repeating a failing round means starting with the
    // same seed and going through the rounds before it.
    std::mt19937 rng(seed);
    // The first eight 512-byte clusters, or the whole file if it is shorter.
    size_t meta = std::min<size_t>(good.size(), 8 * 512);
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        auto f = good;
        int flips = 1 + int(rng() % 8);
        for (int i = 0; i < flips; i++) {
            // Mostly the header and the tables behind it, sometimes anywhere in the file.
            size_t at = rng() % (round % 4 == 3 ? good.size() : meta);
            // Flips a single bit, sets a random byte or sets 0xff; the last makes very large sizes
            // and offsets likely.
            switch (rng() % 3) {
            case 0: f[at] ^= uint8_t(1u << (rng() % 8)); break;
            case 1: f[at] = uint8_t(rng()); break;
            default: f[at] = 0xff; break;
            }
        }
        write_file(path, f);
        BlockDeviceState *bs = bdrv_new("");
        // A refused open is a good outcome, and the results of the calls below are ignored as
        // well: on damaged tables they may fail, but they must return.
        if (bdrv_open_fmt(bs, path.c_str(), 0, bdrv_find_format("ocow2")) == 0) {
            uint8_t buf[16 * 512];
            bdrv_read(bs, 0, buf, 16);
            // In the undamaged image, sectors 12 and 13 are shared with the snapshot, so this
            // write leads through allocation and reference counting on the damaged tables.
            bdrv_write(bs, 12, buf, 2);
            bdrv_check_image(bs);
            SnapshotInfo *list = nullptr;
            if (bdrv_snapshot_list(bs, &list) > 0)
                free(list);
        }
        bdrv_delete(bs);
    }
}

} // namespace
