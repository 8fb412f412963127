// The live "block" section: bulk copy of every hard disk during the live passes (asynchronous
// reads within the stream's budget), the final pass with the chunks written since they were
// sent, and the loader that checks every record before it writes a disk.
#include "migration/block-migration.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "block/aio.h"
#include "block/block.h"
#include "core/cutils.h"
#include "core/iov.h"
#include "monitor/monitor-io.h"
#include "state/savevm.h"
#include "state/state-stream.h"

namespace {

// Copies disks through a migration stream in fixed-size chunks and writes them on the receiving
// side. Stage 1 lists the disks and turns on write tracking; live passes submit asynchronous
// reads, whose callback queues each chunk until a flush sends and frees it. Stage 3 waits for the
// remaining reads, finishes the bulk copy synchronously and resends chunks written since they were
// read. Everything on the sending side shares one global state, and cleanup must wait for reads in
// flight before it frees chunks or devices.
struct BlockMigrationDevice {
    BlockDeviceState *bs;
    int bulk_completed;
    // Nonzero makes the bulk copy skip ranges the image itself does not hold.
    int shared_base;
    int64_t cur_sector;         // where the bulk copy continues
    // Position at the start of the latest bulk step, or the total once done. It feeds the progress
    // figures and so trails cur_sector by up to a chunk.
    int64_t completed_sectors;
    // Taken once at setup, in 512-byte sectors.
    int64_t total_sectors;
};

struct BlockMigrationChunk {
    uint8_t *buf;
    BlockMigrationDevice *dev;
    // First sector of the chunk, a multiple of the chunk size.
    int64_t sector;
    // The vectors live in the chunk because an asynchronous read needs them until it completes.
    struct iovec iov;
    IOVector qiov;
    BlockAIOCB *aiocb;
    // Result of the read, set by the callback and examined when the chunk is about to be sent.
    int ret;
};

struct BlockMigrationState {
    int enabled;
    int shared_base;
    std::vector<BlockMigrationDevice *> devices;
    std::deque<BlockMigrationChunk *> finished;   // completion order
    int submitted;                                 // reads in flight
    // Kept equal to the length of the finished queue.
    int read_done;                                 // finished, not yet sent
    int transferred;                               // chunks sent
    int64_t total_sector_sum;
    // Last percentage reported; -1 before the first report.
    int prev_progress;
};

BlockMigrationState block_mig_state;

BlockMigrationChunk *blk_chunk_new(BlockMigrationDevice *dev, int64_t sector)
{
    auto *blk = new BlockMigrationChunk{};
    blk->buf = static_cast<uint8_t *>(bdrv_alloc_aligned(dev->bs, BLOCK_MIG_CHUNK_SIZE));
    // The tail of a chunk past the end of the disk travels as zeros.
    memset(blk->buf, 0, BLOCK_MIG_CHUNK_SIZE);
    blk->dev = dev;
    blk->sector = sector;
    return blk;
}

void blk_chunk_free(BlockMigrationChunk *blk)
{
    mem_free_aligned(blk->buf);
    delete blk;
}

void blk_send(StateStream *f, BlockMigrationChunk *blk)
{
    // The low 9 bits carry flags and the rest the sector number, so sector 2048 becomes 1048576
    // (2048 * 512) plus the flag.
    stream_put_be64(f, (uint64_t(blk->sector) << 9) | BLK_MIG_FLAG_DEVICE_BLOCK);
    const char *name = bdrv_get_device_name(blk->dev->bs);
    size_t len = strlen(name);
    // One byte holds the length, so the format has room for names of up to 255 bytes.
    stream_put_u8(f, static_cast<int>(len));
    stream_put_bytes(f, reinterpret_cast<const uint8_t *>(name), static_cast<int>(len));
    // A full chunk goes out even at the end of a disk, which keeps device records at a fixed data
    // size for the loader.
    stream_put_bytes(f, blk->buf, BLOCK_MIG_CHUNK_SIZE);
}

// Queues the chunk whether the read worked or not; sending and error handling are left to
// flush_blks, which has the stream.
void blk_mig_read_cb(void *opaque, int ret)
{
    auto *blk = static_cast<BlockMigrationChunk *>(opaque);
    blk->ret = ret;
    block_mig_state.finished.push_back(blk);
    block_mig_state.submitted--;
    block_mig_state.read_done++;
    if (block_mig_state.submitted < 0)
        abort();
}

// Sectors to read from start, cut short at the end of the disk; start must lie below the total.
int chunk_sectors(const BlockMigrationDevice *dev, int64_t start)
{
    int64_t left = dev->total_sectors - start;
    return left < BLOCK_MIG_CHUNK_SECTORS ? static_cast<int>(left) : BLOCK_MIG_CHUNK_SECTORS;
}

// One chunk of a device's bulk copy; 1 when the device's bulk is done.
int block_migration_read_chunk(Monitor *mon, StateStream *f, BlockMigrationDevice *dev, bool async)
{
    int64_t total = dev->total_sectors;
    if (dev->shared_base) {
        // Only what the image holds above its base travels.
        while (dev->cur_sector < total) {
            int pnum = 0;
            // When the range is unallocated, pnum is the length to skip. A count of zero or less
            // ends the search, as the loop could not advance.
            if (bdrv_is_allocated(dev->bs, dev->cur_sector, 65536, &pnum) || pnum <= 0)
                break;
            dev->cur_sector += pnum;
        }
    }
    // Reached when skipping unallocated ranges ran to the end: no chunk is sent, and the device
    // counts as fully copied.
    if (dev->cur_sector >= total) {
        dev->cur_sector = dev->completed_sectors = total;
        return 1;
    }
    dev->completed_sectors = dev->cur_sector;
    // Skipping may stop in the middle of a chunk, so the start is rounded down to a chunk
    // boundary. The mask needs a power-of-two chunk size. The previous step ended on a boundary,
    // so rounding does not go back into a chunk already read.
    int64_t start = dev->cur_sector & ~int64_t(BLOCK_MIG_CHUNK_SECTORS - 1);
    int nr = chunk_sectors(dev, start);

    BlockMigrationChunk *blk = blk_chunk_new(dev, start);
    if (async) {
        blk->iov.iov_base = blk->buf;
        blk->iov.iov_len = size_t(nr) * 512;
        orva_iovec_wrap_array(&blk->qiov, &blk->iov, 1);
        blk->aiocb = bdrv_aio_readv(dev->bs, start, &blk->qiov, nr, blk_mig_read_cb, blk);
        if (!blk->aiocb)
            goto error;
        // Counts just accepted requests. The callback lowers this counter and aborts below zero,
        // so it must not run before this line.
        block_mig_state.submitted++;
    } else {
        if (bdrv_read(dev->bs, start, blk->buf, nr) < 0)
            goto error;
        blk_send(f, blk);
        blk_chunk_free(blk);
    }
    // A guest write after this point marks the chunk dirty again, and the final pass then sends it
    // a second time.
    bdrv_reset_dirty(dev->bs, start, nr);
    dev->cur_sector = start + nr;
    return dev->cur_sector >= total;

error:
    // The position stays where it was and the device stays incomplete; the failure reaches the
    // callers through the stream's error state.
    monitor_printf(mon, "Error reading sector %lld\n", (long long)start);
    stream_set_error(f);
    blk_chunk_free(blk);
    return 0;
}

// One bulk step over the device list; true when a device took a chunk step.
bool blk_mig_save_bulked_block(Monitor *mon, StateStream *f, bool async)
{
    int64_t completed_sum = 0;
    bool worked = false;
    for (BlockMigrationDevice *dev : block_mig_state.devices) {
        if (!dev->bulk_completed) {
            // A step that only finds the end of the disk still counts as work, so the caller comes
            // back for the next device.
            if (block_migration_read_chunk(mon, f, dev, async) == 1)
                dev->bulk_completed = 1;
            completed_sum += dev->completed_sectors;
            worked = true;
            // Disks are copied one after another. Those behind this one have completed nothing
            // yet, so leaving them out does not change the sum.
            break;
        }
        completed_sum += dev->completed_sectors;
    }
    // No disk to copy counts as all of it copied.
    int64_t total = block_mig_state.total_sector_sum;
    // For example, 300 of 1200 sectors give 25. A record is written just when the whole percentage
    // changes.
    int progress = total ? static_cast<int>(completed_sum * 100 / total) : 100;
    if (progress != block_mig_state.prev_progress) {
        block_mig_state.prev_progress = progress;
        stream_put_be64(f, (uint64_t(progress) << 9) | BLK_MIG_FLAG_PROGRESS);
        monitor_printf(mon, "Completed %d %%\r", progress);
        monitor_flush_output(mon);
    }
    return worked;
}

void flush_blks(StateStream *f, bool limited)
{
    while (!block_mig_state.finished.empty()) {
        // The limit is tested between chunks; unsent ones stay queued for a later call.
        if (limited && stream_rate_limited(f))
            break;
        BlockMigrationChunk *blk = block_mig_state.finished.front();
        // A failed read comes to light here. Its chunk stays at the front of the queue, where
        // cleanup frees it.
        if (blk->ret < 0) {
            stream_set_error(f);
            break;
        }
        blk_send(f, blk);
        block_mig_state.finished.pop_front();
        blk_chunk_free(blk);
        block_mig_state.read_done--;
        block_mig_state.transferred++;
        if (block_mig_state.read_done < 0)
            abort();
    }
}

void blk_mig_save_dirty_blocks(Monitor *mon, StateStream *f)
{
    for (BlockMigrationDevice *dev : block_mig_state.devices) {
        // Covers what the bulk copy has passed, including ranges skipped for a shared base, which
        // need sending if the guest has written them since.
        for (int64_t sector = 0; sector < dev->cur_sector; sector += BLOCK_MIG_CHUNK_SECTORS) {
            // Only the first sector is asked about, so the answer must stand for the whole chunk.
            if (!bdrv_get_dirty(dev->bs, sector))
                continue;
            int nr = chunk_sectors(dev, sector);
            BlockMigrationChunk *blk = blk_chunk_new(dev, sector);
            if (bdrv_read(dev->bs, sector, blk->buf, nr) < 0) {
                monitor_printf(mon, "Error reading sector %lld\n", (long long)sector);
                stream_set_error(f);
                blk_chunk_free(blk);
                return;
            }
            blk_send(f, blk);
            blk_chunk_free(blk);
            bdrv_reset_dirty(dev->bs, sector, nr);
        }
    }
}

// Reads still in flight write into their chunks: they end before anything is freed.
void blk_mig_wait_reads()
{
    // Waiting lets the completion callbacks run, and they lower the counter.
    while (block_mig_state.submitted > 0)
        aio_wait();
}

// Serves success, failure and cancellation alike. It may run again after an earlier cleanup,
// because the lists are then empty. Clearing the device list also makes the migration count as
// inactive.
void blk_mig_cleanup(Monitor *mon)
{
    blk_mig_wait_reads();
    for (BlockMigrationDevice *dev : block_mig_state.devices) {
        bdrv_set_dirty_tracking(dev->bs, 0);
        delete dev;
    }
    block_mig_state.devices.clear();
    for (BlockMigrationChunk *blk : block_mig_state.finished)
        blk_chunk_free(blk);
    block_mig_state.finished.clear();
    block_mig_state.read_done = 0;
    // Progress lines end in a carriage return, so this moves the monitor to a fresh line.
    monitor_printf(mon, "\n");
}

void init_blk_migration_it(void *opaque, BlockDeviceState *bs)
{
    auto *mon = static_cast<Monitor *>(opaque);
    // A read-only disk cannot change, and the destination (which opens the same image read-only)
    // refuses records for it: sending it would only fail the migration.
    if (bdrv_get_type_hint(bs) != BDRV_KIND_DISK || bdrv_is_read_only(bs) || !bdrv_is_inserted(bs))
        return;
    // Rounds down to whole 512-byte sectors: 1000 bytes give 1. A negative length stays negative
    // after the shift, so the test below skips the device as it does an empty one.
    int64_t sectors = bdrv_getlength(bs) >> 9;
    if (sectors <= 0)
        return;
    auto *dev = new BlockMigrationDevice{bs, 0, block_mig_state.shared_base, 0, 0, sectors};
    block_mig_state.devices.push_back(dev);
    block_mig_state.total_sector_sum += sectors;
    if (dev->shared_base)
        monitor_printf(mon, "Start migration for %s with shared base image\n", bdrv_get_device_name(bs));
    else
        monitor_printf(mon, "Start full migration for %s\n", bdrv_get_device_name(bs));
}

// False when a device is too large to track its writes (its size may come from an image
// header); the migration then fails instead of sending a disk it cannot keep up to date.
bool init_blk_migration(Monitor *mon)
{
    block_mig_state.submitted = 0;
    block_mig_state.read_done = 0;
    block_mig_state.transferred = 0;
    block_mig_state.total_sector_sum = 0;
    // No percentage equals -1, so the first step reports even 0.
    block_mig_state.prev_progress = -1;
    // Fills the device list, which the loop below needs in order to turn on tracking before any
    // bulk read.
    bdrv_foreach_device(init_blk_migration_it, mon);
    for (BlockMigrationDevice *dev : block_mig_state.devices)
        if (bdrv_set_dirty_tracking(dev->bs, 1) < 0) {
            monitor_printf(mon, "Block migration: %s is too large to track its writes\n",
                           bdrv_get_device_name(dev->bs));
            // Devices listed so far stay in place; the caller's cleanup turns tracking off and
            // frees them.
            return false;
        }
    return true;
}

// True when no read is in flight and each disk has been through the bulk copy. Chunks still queued
// or dirty do not hold it back, as the final stage sends them.
bool is_stage2_completed()
{
    if (block_mig_state.submitted > 0)
        return false;
    for (BlockMigrationDevice *dev : block_mig_state.devices)
        if (!dev->bulk_completed)
            return false;
    return true;
}

} // namespace

// Asking for a shared base also enables the block copy.
void block_migration_set_params(int blk, int shared, void *)
{
    block_mig_state.enabled = blk || shared;
    block_mig_state.shared_base = shared;
}

// A negative stage cancels. The result is 1 when the section is disabled or stage 2 finds the bulk
// done; 0 means either more to do, a finished stage 3 or a failure, which the stream's error state
// tells apart.
int block_migration_save_live(Monitor *mon, StateStream *f, int stage, void *)
{
    if (stage < 0) {
        blk_mig_cleanup(mon);
        return 0;
    }
    if (!block_mig_state.enabled) {
        // Even a disabled section writes the end marker, since the loader reads until it finds
        // one.
        stream_put_be64(f, BLK_MIG_FLAG_EOS);
        return 1;
    }
    if (stage == 1 && !init_blk_migration(mon)) {
        stream_set_error(f);
        blk_mig_cleanup(mon);
        return 0;
    }

    // Sending finished chunks first lowers read_done, which makes room in the budget for new
    // reads.
    flush_blks(f, true);
    if (stream_has_error(f)) {
        blk_mig_cleanup(mon);
        return 0;
    }
    if (stage != 3) {
        // The reads follow the stream's budget: at most a tick's worth of chunks at a time.
        while (int64_t(block_mig_state.submitted + block_mig_state.read_done) * BLOCK_MIG_CHUNK_SIZE <
               stream_get_rate_limit(f)) {
            // With a budget of four chunks and three pending, one more is read and the loop ends.
            // A false result means no disk has bulk left.
            if (!blk_mig_save_bulked_block(mon, f, true))
                break;
        }
        // Picks up reads that have completed since the first flush.
        flush_blks(f, true);
        if (stream_has_error(f)) {
            blk_mig_cleanup(mon);
            return 0;
        }
    } else {
        // The guest is stopped: every chunk read so far goes now, whatever the budget, since its
        // dirty bits were cleared when it was read.
        blk_mig_wait_reads();
        flush_blks(f, false);
        // Finishes the bulk copy with synchronous reads. It has to come before the dirty pass,
        // which looks only below each disk's cur_sector.
        while (!stream_has_error(f) && blk_mig_save_bulked_block(mon, f, false)) {
        }
        if (!stream_has_error(f))
            blk_mig_save_dirty_blocks(mon, f);
        // The device list is no longer needed: the two records still to be written carry no device
        // data.
        blk_mig_cleanup(mon);
        stream_put_be64(f, (uint64_t(100) << 9) | BLK_MIG_FLAG_PROGRESS);
        if (stream_has_error(f))
            return 0;
        monitor_printf(mon, "Block migration completed\n");
    }
    stream_put_be64(f, BLK_MIG_FLAG_EOS);
    return stage == 2 && is_stage2_completed();
}

// Every record comes from the peer: each is checked before anything is written.
int block_migration_load(StateStream *f, void *, int)
{
    // Static, so the banner appears once per process, however many times the loader is called.
    static bool banner_printed;
    std::vector<uint8_t> buf;
    for (;;) {
        uint64_t word = stream_get_be64(f);
        // Undoes the sender's packing: low 9 bits flags, the rest a sector number or a percentage.
        uint64_t flags = word & 0x1ff;
        uint64_t value = word >> 9;
        if (stream_has_error(f))
            return -EIO;
        if (flags == BLK_MIG_FLAG_DEVICE_BLOCK) {
            int len = stream_get_u8(f);
            char name[256];
            // The length is at most 255, so the name and its NUL fit the buffer.
            if (stream_get_bytes(f, reinterpret_cast<uint8_t *>(name), len) != len)
                return -EIO;
            name[len] = '\0';
            BlockDeviceState *bs = bdrv_find(name);
            if (!bs) {
                fprintf(stderr, "Error unknown block device %s\n", name);
                return -EINVAL;
            }
            if (bdrv_get_type_hint(bs) != BDRV_KIND_DISK || bdrv_is_read_only(bs) || !bdrv_is_inserted(bs)) {
                fprintf(stderr, "Error block device %s is not a writable hard disk\n", name);
                return -EINVAL;
            }
            int64_t total = bdrv_getlength(bs) >> 9;
            // Compared as unsigned before the conversion to a signed sector, so the value is
            // already known to be below the total.
            if (total <= 0 || value >= static_cast<uint64_t>(total)) {
                fprintf(stderr, "Error sector %llu is beyond the end of %s\n", (unsigned long long)value, name);
                return -EINVAL;
            }
            auto sector = static_cast<int64_t>(value);
            // Near the end of the disk fewer sectors are written than received; the rest of the
            // chunk is padding.
            int nr = total - sector < BLOCK_MIG_CHUNK_SECTORS ? static_cast<int>(total - sector)
                                                               : BLOCK_MIG_CHUNK_SECTORS;
            buf.resize(BLOCK_MIG_CHUNK_SIZE);
            // The full chunk is consumed whatever nr is, or the next record would be read from the
            // wrong place.
            if (stream_get_bytes(f, buf.data(), BLOCK_MIG_CHUNK_SIZE) != BLOCK_MIG_CHUNK_SIZE)
                return -EIO;
            if (bdrv_write(bs, sector, buf.data(), nr) < 0) {
                fprintf(stderr, "Error writing sector %lld of %s\n", (long long)sector, name);
                return -EIO;
            }
        } else if (flags == BLK_MIG_FLAG_PROGRESS) {
            if (!banner_printed) {
                banner_printed = true;
                printf("Receiving block device images\n");
            }
            // Larger values are capped at 100, which ends the line; lower ones return the cursor
            // to overwrite it.
            int progress = static_cast<int>(value > 100 ? 100 : value);
            printf("Completed %d %%%c", progress, progress == 100 ? '\n' : '\r');
            fflush(stdout);
        } else if (flags != BLK_MIG_FLAG_EOS) {
            fprintf(stderr, "Unknown flags\n");
            return -EINVAL;
        }
        // Catches stream errors raised while the record was being handled, before an end marker
        // can be taken as success.
        if (stream_has_error(f))
            return -EIO;
        if (flags == BLK_MIG_FLAG_EOS)
            return 0;
    }
}

// The list is filled in stage 1 and emptied by cleanup, so it doubles as the activity flag.
int block_migration_active()
{
    return !block_mig_state.devices.empty();
}

// Derived from bulk positions: ranges skipped for a shared base count as sent, and resent chunks
// are not added. It falls back to 0 after cleanup.
uint64_t block_migration_bytes_sent()
{
    uint64_t sum = 0;
    for (BlockMigrationDevice *dev : block_mig_state.devices)
        sum += uint64_t(dev->completed_sectors) * 512;
    return sum;
}

uint64_t block_migration_bytes_total()
{
    uint64_t sum = 0;
    for (BlockMigrationDevice *dev : block_mig_state.devices)
        sum += uint64_t(dev->total_sectors) * 512;
    return sum;
}

uint64_t block_migration_bytes_left()
{
    // Cannot wrap, since a disk's completed sectors do not exceed its total.
    return block_migration_bytes_total() - block_migration_bytes_sent();
}

void block_migration_register()
{
    block_mig_state.devices.clear();
    block_mig_state.finished.clear();
    // No context pointer is passed, because the handlers work on the global state.
    savevm_register_live_section("block", 0, BLOCK_MIG_SECTION_VERSION, block_migration_set_params,
                                 block_migration_save_live, nullptr, block_migration_load, nullptr);
}
