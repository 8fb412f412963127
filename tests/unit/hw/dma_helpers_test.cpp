// The DMA helpers: scatter-gather lists over guest RAM and a device window, whole-sector chunks,
// failures and refusals, and cancellation in every state of a request.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "hw/storage/dma-helpers.h"
#include "storage_test_util.h"

using namespace storagetest;

namespace {

struct Completion {
    int calls = 0;
    int result = 1;
    static void cb(void *opaque, int result)
    {
        auto *c = static_cast<Completion *>(opaque);
        c->calls++;
        c->result = result;
    }
};

struct DmaHelpers : ::testing::Test {
    uint8_t *ram = guest_memory();
    TestDrive drive{64};
    SGList list{};
    Completion done;

    void SetUp() override { sglist_init(&list, 0); }
    void TearDown() override { sglist_free(&list); }

    // Guest bytes of the list in order (RAM and the device window).
    std::vector<uint8_t> list_bytes()
    {
        std::vector<uint8_t> out;
        for (int i = 0; i < list.count; i++) {
            std::vector<uint8_t> part(list.entries[i].length);
            phys_mem_read(list.entries[i].base, part.data(), int(part.size()));
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
    std::vector<uint8_t> disk_bytes(int sector, size_t len)
    {
        return {drive.disk.data.begin() + sector * 512, drive.disk.data.begin() + sector * 512 + long(len)};
    }
};

TEST_F(DmaHelpers, ListGrowsByDoublingPlusOne)
{
    std::vector<int> capacities;
    for (int i = 0; i < 4; i++) {
        sglist_append(&list, 0x1000 * uint64_t(i), 0x200);
        capacities.push_back(list.capacity);
    }
    EXPECT_EQ(capacities, (std::vector<int>{1, 3, 3, 7}));
    EXPECT_EQ(list.count, 4);
    EXPECT_EQ(list.total, 0x800u);
}

// A capacity worked out from a guest's count is a hint: one whose bytes would pass 4 GiB (or a
// negative one) starts the list at a bounded size that still takes its entries.
TEST_F(DmaHelpers, HugeOrNegativeCapacityStartsABoundedList)
{
    for (int capacity : {0x20000000, -5}) {
        SGList l;
        sglist_init(&l, capacity);
        EXPECT_GE(l.capacity, 0);
        EXPECT_LE(l.capacity, SGLIST_INITIAL_MAX);
        for (int i = 0; i < SGLIST_INITIAL_MAX + 2; i++)
            sglist_append(&l, 0x1000 * uint64_t(i), 0x200);
        EXPECT_EQ(l.count, SGLIST_INITIAL_MAX + 2);
        EXPECT_EQ(l.entries[SGLIST_INITIAL_MAX + 1].base, 0x1000u * (SGLIST_INITIAL_MAX + 1));
        sglist_free(&l);
    }
}

TEST_F(DmaHelpers, RamRangesMoveInOneRequestOfThreeBuffers)
{
    memset(ram + 0x10000, 0, 0x4000);
    sglist_append(&list, 0x10000, 0x200);
    sglist_append(&list, 0x11000, 0x400);
    sglist_append(&list, 0x13000, 0x200);
    ASSERT_NE(dma_disk_read(drive.bs, &list, 3, Completion::cb, &done), nullptr);
    run_bottom_halves();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.result, 0);
    EXPECT_EQ(drive.disk.niov, (std::vector<int>{3}));
    EXPECT_EQ(list_bytes(), disk_bytes(3, 0x800));
}

// A range in the device window goes through the 4096-byte bounce buffer, one request a page;
// a write then lands in the window and a read takes it back out.
TEST_F(DmaHelpers, DeviceWindowMovesAPageAtATime)
{
    sglist_append(&list, MMIO_BASE, 0x3000);
    ASSERT_NE(dma_disk_read(drive.bs, &list, 0, Completion::cb, &done), nullptr);
    run_bottom_halves();
    EXPECT_EQ(done.result, 0);
    EXPECT_EQ(drive.disk.sectors, (std::vector<int>{8, 8, 8}));
    EXPECT_EQ(list_bytes(), disk_bytes(0, 0x3000));

    for (size_t i = 0; i < 0x3000; i++)
        mmio_bytes()[i] = uint8_t(~i);
    ASSERT_NE(dma_disk_write(drive.bs, &list, 30, Completion::cb, &done), nullptr);
    run_bottom_halves();
    EXPECT_EQ(done.calls, 2);
    EXPECT_EQ(disk_bytes(30, 0x3000), list_bytes());
}

// Entries of odd length across RAM and the window: every chunk is cut to whole sectors and the
// next one starts at the cut, also when less than a sector could be mapped at once.
TEST_F(DmaHelpers, ChunksSplitMidSectorKeepEveryByteInPlace)
{
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        sglist_free(&list);
        sglist_init(&list, 0);
        sglist_append(&list, 0x20000 - 0x104, 0x208);   // RAM, then the window's first bytes...
        sglist_append(&list, MMIO_BASE + 0x5000, 0xfc); // ... but the window is elsewhere
        sglist_append(&list, 0x30000, 0x4fc);
        phys_mem_register_range(0x20000, 0x1000, uint32_t(phys_page_lookup(MMIO_BASE)), 0);
        for (size_t i = 0; i < mmio_bytes().size(); i++)
            mmio_bytes()[i] = uint8_t(i * 13);
        memset(ram + 0x30000, 0x3d, 0x4fc);
        memset(ram + 0x20000 - 0x104, 0x5c, 0x104);
        drive.disk.sectors.clear();
        int sector = write ? 40 : 8;
        BlockAIOCB *req = write ? dma_disk_write(drive.bs, &list, sector, Completion::cb, &done)
                                : dma_disk_read(drive.bs, &list, sector, Completion::cb, &done);
        ASSERT_NE(req, nullptr);
        run_bottom_halves();
        EXPECT_EQ(done.result, 0);
        int total = 0;
        for (int n : drive.disk.sectors)
            total += n;
        EXPECT_EQ(total, 4);
        EXPECT_GT(drive.disk.sectors.size(), 1u);
        EXPECT_EQ(list_bytes(), disk_bytes(sector, 0x800));
        phys_mem_register_range(0x20000, 0x1000, ram_host_to_offset(ram + 0x20000) | PHYS_RAM, 0);
    }
}

TEST_F(DmaHelpers, FailedChunkEndsTheTransferWithItsError)
{
    sglist_append(&list, MMIO_BASE, 0x2000);
    drive.disk.read_error = -EIO;
    ASSERT_NE(dma_disk_read(drive.bs, &list, 0, Completion::cb, &done), nullptr);
    run_bottom_halves();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.result, -EIO);
    EXPECT_EQ(drive.disk.requests, 1);  // the second page was never mapped
}

TEST_F(DmaHelpers, RefusedFirstChunkReturnsNullAndRefusedLaterChunkCompletesWithEio)
{
    sglist_append(&list, MMIO_BASE, 0x2000);
    drive.disk.refuse_from = 0;
    EXPECT_EQ(dma_disk_read(drive.bs, &list, 0, Completion::cb, &done), nullptr);
    run_bottom_halves();
    EXPECT_EQ(done.calls, 0);

    drive.disk.requests = 0;
    drive.disk.refuse_from = 1;
    ASSERT_NE(dma_disk_read(drive.bs, &list, 0, Completion::cb, &done), nullptr);
    run_bottom_halves();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.result, -EIO);
    // The bounce buffer was given back: another mapping of the window succeeds.
    uint64_t len = 0x100;
    void *p = phys_mem_map(MMIO_BASE, &len, 0);
    ASSERT_NE(p, nullptr);
    phys_mem_unmap(p, len, 0, 0);
}

TEST_F(DmaHelpers, ListWithoutAWholeSectorIsRefused)
{
    sglist_append(&list, 0x10000, 0x1fe);
    EXPECT_EQ(dma_disk_read(drive.bs, &list, 0, Completion::cb, &done), nullptr);
    EXPECT_EQ(drive.disk.requests, 0);
}

// A request waiting for the bounce buffer that the test holds: cancelled, it never calls back,
// not even when the buffer is freed, and leaves nothing mapped.
TEST_F(DmaHelpers, CancelWhileWaitingForTheBounceBufferIsFinal)
{
    uint64_t len = 0x1000;
    void *held = phys_mem_map(MMIO_BASE + 0x8000, &len, 0);
    ASSERT_NE(held, nullptr);
    sglist_append(&list, MMIO_BASE, 0x1000);
    BlockAIOCB *req = dma_disk_read(drive.bs, &list, 0, Completion::cb, &done);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(drive.disk.requests, 0);
    bdrv_aio_cancel(req);
    phys_mem_unmap(held, len, 0, 0);
    run_bottom_halves();
    EXPECT_EQ(done.calls, 0);
    EXPECT_EQ(drive.disk.requests, 0);

    // Cancelled after the retry was scheduled (the buffer freed, the bottom half not yet run).
    held = phys_mem_map(MMIO_BASE + 0x8000, &len, 0);
    req = dma_disk_read(drive.bs, &list, 0, Completion::cb, &done);
    ASSERT_NE(req, nullptr);
    phys_mem_unmap(held, len, 0, 0);
    bdrv_aio_cancel(req);
    run_bottom_halves();
    EXPECT_EQ(done.calls, 0);
    EXPECT_EQ(drive.disk.requests, 0);
}

TEST_F(DmaHelpers, CancelInFlightReleasesTheMappingAndNeverCallsBack)
{
    sglist_append(&list, MMIO_BASE, 0x1000);
    BlockAIOCB *req = dma_disk_write(drive.bs, &list, 0, Completion::cb, &done);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(drive.disk.pending, 1);
    bdrv_aio_cancel(req);
    EXPECT_EQ(drive.disk.pending, 0);
    run_bottom_halves();
    EXPECT_EQ(done.calls, 0);
    uint64_t len = 0x100;
    void *p = phys_mem_map(MMIO_BASE, &len, 0);
    ASSERT_NE(p, nullptr);  // the bounce buffer is free again
    phys_mem_unmap(p, len, 0, 0);
}

} // namespace
