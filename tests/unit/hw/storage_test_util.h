// Test helpers for the storage controllers: an in-memory disk driver whose requests complete
// from a bottom half and which can fail or refuse them on demand, and guest RAM at 0 with a
// device window (which DMA reaches only through the bounce buffer) above it.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "block/block.h"
#include "block/drive.h"
#include "core/event-loop.h"
#include "core/iov.h"
#include "exec/ioport.h"
#include "exec/memory.h"

namespace storagetest {

constexpr uint32_t RAM_SIZE = 0x400000;    // 4 MB at 0
constexpr uint64_t MMIO_BASE = 0x10000000; // a 64 KB device window backed by mmio_bytes

inline std::vector<uint8_t> &mmio_bytes()
{
    static std::vector<uint8_t> bytes(0x10000);
    return bytes;
}

// A test that maps the window's page a second time, at a low address, reaches it with offsets
// from that address: the window repeats every 64 KB, so no offset leaves its bytes.
template <unsigned Size> uint32_t mmio_read(void *, uint64_t addr)
{
    uint32_t v = 0;
    memcpy(&v, &mmio_bytes()[addr & 0xffff & ~uint64_t(Size - 1)], Size);
    return v;
}
template <unsigned Size> void mmio_write(void *, uint64_t addr, uint32_t value)
{
    memcpy(&mmio_bytes()[addr & 0xffff & ~uint64_t(Size - 1)], &value, Size);
}

// Maps the RAM and the window (made once per process) at their addresses again, since other
// tests of the process map their own memory there; returns the host address of guest address 0.
inline uint8_t *guest_memory()
{
    static uint32_t off = ram_block_alloc(RAM_SIZE);
    static constexpr IoMemReadFn reads[3] = {mmio_read<1>, mmio_read<2>, mmio_read<4>};
    static constexpr IoMemWriteFn writes[3] = {mmio_write<1>, mmio_write<2>, mmio_write<4>};
    static uint32_t window = uint32_t(io_mem_register(reads, writes, nullptr));
    phys_mem_register_range(0, RAM_SIZE, off | PHYS_RAM, 0);
    phys_mem_register_range(MMIO_BASE, 0x10000, window, 0);
    return ram_offset_to_host(off);
}

// ---- the "memdisk" test driver ----

struct MemDisk {
    std::vector<uint8_t> data;
    int read_error = 0;       // negative errno for every read, 0 = none
    int write_error = 0;
    int refuse_from = -1;     // asynchronous requests from this one on (0-based) are refused
    int requests = 0;         // asynchronous requests started
    std::vector<int> niov;    // buffers of each asynchronous request
    std::vector<int> sectors; // sectors of each asynchronous request
    int pending = 0;          // started and not completed or cancelled
};

struct MemDiskAIOCB {
    BlockAIOCB common;
    MemDisk *disk;
    BottomHalf *bh;
    int result;
};

inline MemDisk *memdisk_of(BlockDeviceState *bs) { return static_cast<MemDisk *>(bs->driver_state); }

inline int memdisk_read(BlockDeviceState *bs, int64_t sector, uint8_t *buf, int n)
{
    MemDisk *d = memdisk_of(bs);
    if (d->read_error)
        return d->read_error;
    memcpy(buf, &d->data[size_t(sector) * 512], size_t(n) * 512);
    return 0;
}

inline int memdisk_write(BlockDeviceState *bs, int64_t sector, const uint8_t *buf, int n)
{
    MemDisk *d = memdisk_of(bs);
    if (d->write_error)
        return d->write_error;
    memcpy(&d->data[size_t(sector) * 512], buf, size_t(n) * 512);
    return 0;
}

inline void memdisk_cancel(BlockAIOCB *blockacb)
{
    auto *acb = reinterpret_cast<MemDiskAIOCB *>(blockacb);
    bh_delete(acb->bh);
    acb->disk->pending--;
    bdrv_aiocb_release(acb);
}

inline AIOCBPool memdisk_pool = {memdisk_cancel, sizeof(MemDiskAIOCB), nullptr};

inline void memdisk_done(void *opaque)
{
    auto *acb = static_cast<MemDiskAIOCB *>(opaque);
    bh_delete(acb->bh);
    acb->disk->pending--;
    BlockCompletionFunc *cb = acb->common.cb;
    void *cb_opaque = acb->common.opaque;
    int result = acb->result;
    bdrv_aiocb_release(acb);
    cb(cb_opaque, result);
}

inline BlockAIOCB *memdisk_aio(BlockDeviceState *bs, int64_t sector, IOVector *qiov, int n, BlockCompletionFunc *cb,
                               void *opaque, bool is_write)
{
    MemDisk *d = memdisk_of(bs);
    int index = d->requests++;
    d->niov.push_back(qiov->niov);
    d->sectors.push_back(n);
    if (d->refuse_from >= 0 && index >= d->refuse_from)
        return nullptr;
    auto *acb = static_cast<MemDiskAIOCB *>(bdrv_aiocb_alloc(&memdisk_pool, bs, cb, opaque));
    acb->disk = d;
    acb->result = is_write ? d->write_error : d->read_error;
    // A flush comes with no sectors and an empty vector: there is nothing to copy.
    if (!acb->result && n > 0) {
        std::vector<uint8_t> flat(qiov->size);
        if (is_write) {
            orva_iovec_gather_to(qiov, flat.data());
            memcpy(&d->data[size_t(sector) * 512], flat.data(), size_t(n) * 512);
        } else {
            memcpy(flat.data(), &d->data[size_t(sector) * 512], std::min<size_t>(flat.size(), size_t(n) * 512));
            orva_iovec_scatter_from(qiov, flat.data(), size_t(n) * 512);
        }
    }
    acb->bh = bh_new(memdisk_done, acb);
    bh_schedule(acb->bh);
    d->pending++;
    return &acb->common;
}

inline BlockAIOCB *memdisk_aio_readv(BlockDeviceState *bs, int64_t sector, IOVector *qiov, int n,
                                     BlockCompletionFunc *cb, void *opaque)
{
    return memdisk_aio(bs, sector, qiov, n, cb, opaque, false);
}

inline BlockAIOCB *memdisk_aio_writev(BlockDeviceState *bs, int64_t sector, IOVector *qiov, int n,
                                      BlockCompletionFunc *cb, void *opaque)
{
    return memdisk_aio(bs, sector, qiov, n, cb, opaque, true);
}

inline BlockAIOCB *memdisk_aio_flush(BlockDeviceState *bs, BlockCompletionFunc *cb, void *opaque)
{
    IOVector empty{};
    return memdisk_aio(bs, 0, &empty, 0, cb, opaque, true);
}

inline BlockDriver memdisk_driver = {
    .format_name = "memdisk",
    .read = memdisk_read,
    .write = memdisk_write,
    .aio_readv = memdisk_aio_readv,
    .aio_writev = memdisk_aio_writev,
    .aio_flush = memdisk_aio_flush,
};

// A block device over a MemDisk of `sectors` sectors whose byte i holds (i * 7 + i / 512) & 0xff.
struct TestDrive {
    MemDisk disk;
    BlockDeviceState *bs;
    DriveConfig config{};

    explicit TestDrive(int sectors, const char *name = "memdisk0")
    {
        disk.data.resize(size_t(sectors) * 512);
        for (size_t i = 0; i < disk.data.size(); i++)
            disk.data[i] = uint8_t(i * 7 + i / 512);
        bs = bdrv_new(name);
        bs->driver = &memdisk_driver;
        bs->driver_state = &disk;
        bs->total_sectors = sectors;
        config.bdrv = bs;
        config.type = IF_IDE;
        config.on_read_error = DRIVE_ERROR_REPORT;
        config.on_write_error = DRIVE_ERROR_STOP_ENOSPC;
        drive_list_append(&config);
    }
    ~TestDrive()
    {
        drive_list_remove(&config);
        bs->driver = nullptr;
        bs->driver_state = nullptr;
        bdrv_delete(bs);
    }
    TestDrive(const TestDrive &) = delete;
    TestDrive &operator=(const TestDrive &) = delete;
};

// Runs bottom halves until none is left.
inline void run_bottom_halves()
{
    for (int i = 0; i < 1000 && bh_run_pending(); i++) {
    }
}

} // namespace storagetest
