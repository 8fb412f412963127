// Block I/O requests: range checks, synchronous sector and byte I/O, asynchronous vectored I/O
// with statistics, the emulations of a missing synchronous or asynchronous half, merged writes,
// control-block pools and the dirty-chunk bitmap.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "block/aio.h"
#include "block/block-int.h"
#include "block/block.h"
#include "core/cutils.h"
#include "core/event-loop.h"
#include "core/iov.h"

namespace {

// Completions report 0 or a negative errno, so this positive value can mark a result that has not
// arrived yet.
constexpr int NOT_DONE = 0x7fffffff;
// Limits the elements of a chained run. A run with overlaps is written from one flat buffer, so
// merge_requests does not apply the limit to it.
constexpr int MERGE_MAX_IOV = 1023;

// Emulated asynchronous request over a synchronous driver: the transfer is done at start, the
// completion is deferred to a bottom half.
struct BlockEmAIOCB {
    // Must stay the first member: cancellation casts a BlockAIOCB pointer to this type, and
    // bdrv_aiocb_release reads the block as a BlockAIOCB.
    BlockAIOCB common;
    // Made by em_acb_new, then deleted and set to null on completion or cancellation, so a block
    // waiting in the pool holds none.
    BottomHalf *bh;
    int ret;
    IOVector *vector;
    uint8_t *bounce;
    int is_write;
    size_t nbytes; // bytes moved: the sector count's worth, never more than the vector holds
};

void bdrv_aio_em_cancel(BlockAIOCB *blockacb);

// The size is that of the whole derived block, so bdrv_aiocb_alloc reserves room for the fields
// after the common part.
AIOCBPool em_pool = {bdrv_aio_em_cancel, sizeof(BlockEmAIOCB), nullptr};

// The transfer was already made when the request started, so cancelling only suppresses the
// callback: written data stays written, and read data never reaches the vector. The bottom half
// goes first, so it cannot fire for a block that has been released and reused.
void bdrv_aio_em_cancel(BlockAIOCB *blockacb)
{
    auto *acb = reinterpret_cast<BlockEmAIOCB *>(blockacb);
    bh_delete(acb->bh);
    acb->bh = nullptr;
    if (acb->bounce) {
        mem_free_aligned(acb->bounce);
        acb->bounce = nullptr;
    }
    bdrv_aiocb_release(acb);
}

// Runs as the bottom half. Data is copied to the caller for successful reads alone; a refused
// request has a negative ret and no bounce buffer, and a flush has no vector.
void bdrv_aio_em_complete(void *opaque)
{
    auto *acb = static_cast<BlockEmAIOCB *>(opaque);
    if (!acb->is_write && acb->vector && acb->ret >= 0)
        orva_iovec_scatter_from(acb->vector, acb->bounce, acb->nbytes);
    if (acb->bounce) {
        mem_free_aligned(acb->bounce);
        acb->bounce = nullptr;
    }
    // Drivers may report a short synchronous transfer as a positive count: success here.
    acb->common.cb(acb->common.opaque, acb->ret > 0 ? 0 : acb->ret);
    // The block goes back to the pool after the callback, so a new emulated request started inside
    // the callback gets a different block.
    bh_delete(acb->bh);
    acb->bh = nullptr;
    bdrv_aiocb_release(acb);
}

// A recycled block still holds its last request's values, so the fields are reset here. is_write
// is not among them: each caller sets it.
BlockEmAIOCB *em_acb_new(BlockDeviceState *bs, BlockCompletionFunc *cb, void *opaque)
{
    auto *acb = static_cast<BlockEmAIOCB *>(bdrv_aiocb_alloc(&em_pool, bs, cb, opaque));
    acb->vector = nullptr;
    acb->bounce = nullptr;
    acb->ret = 0;
    acb->nbytes = 0;
    if (!acb->bh)
        acb->bh = bh_new(bdrv_aio_em_complete, acb);
    return acb;
}

BlockAIOCB *bdrv_aio_rw_em(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                           BlockCompletionFunc *cb, void *opaque, int is_write)
{
    BlockEmAIOCB *acb = em_acb_new(bs, cb, opaque);
    acb->is_write = is_write;
    acb->vector = qiov;
    size_t nbytes = size_t(nb_sectors) * BDRV_SECTOR_SIZE;
    // The refusal takes the same route as a finished transfer: the caller gets a control block now
    // and -EINVAL through its callback later.
    if (nb_sectors < 0 || qiov->size < nbytes) {
        // The buffers cannot hold the sectors asked for: refuse rather than overrun them.
        acb->ret = -EINVAL;
    } else {
        acb->nbytes = nbytes;
        acb->bounce = static_cast<uint8_t *>(bdrv_alloc_aligned(bs, nbytes));
        if (is_write) {
            bdrv_iovec_gather_bounded(qiov, acb->bounce, nbytes);
            // bdrv_write repeats the range, read-only and probe checks but does not count
            // statistics, so a write that came through start_aio_write is counted once.
            acb->ret = bdrv_write(bs, sector_num, acb->bounce, nb_sectors);
        } else {
            acb->ret = bdrv_read(bs, sector_num, acb->bounce, nb_sectors);
        }
    }
    bh_schedule(acb->bh);
    return &acb->common;
}

void sync_request_done(void *opaque, int ret)
{
    *static_cast<int *>(opaque) = ret;
}

// Synchronous request over an asynchronous driver: waits in a nested context, so only this
// request's completions run meanwhile.
int bdrv_rw_em(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors, int is_write)
{
    // The context is entered before the request is submitted, because the worker pool stamps each
    // request with the current context id and paio_process_queue skips those of an enclosing
    // context. Submitted earlier, this request would be skipped by the wait below.
    bh_context_enter();
    int async_ret = NOT_DONE;
    // The element and the vector live on this stack frame, which is sound because the function
    // does not return while the request is in flight.
    struct iovec iov = {buf, size_t(nb_sectors) * BDRV_SECTOR_SIZE};
    IOVector qiov;
    orva_iovec_wrap_array(&qiov, &iov, 1);
    BlockAIOCB *acb = is_write ? bdrv_aio_writev(bs, sector_num, &qiov, nb_sectors, sync_request_done, &async_ret)
                               : bdrv_aio_readv(bs, sector_num, &qiov, nb_sectors, sync_request_done, &async_ret);
    // No control block means the callback will never run; without a result stored here the loop
    // would wait for ever.
    if (!acb)
        async_ret = -1;
    while (async_ret == NOT_DONE)
        aio_wait();
    bh_context_leave();
    return async_ret;
}

// Whether a read-only device refuses the write before its driver sees it.
bool refused_as_read_only(BlockDeviceState *bs, int64_t sector_num, int nb_sectors)
{
    // A read-only device refuses writes unless its driver has the hook and the hook accepts this
    // very range. The caller must have checked that a driver is present.
    return bs->read_only &&
           !(bs->driver->read_only_write_allowed && bs->driver->read_only_write_allowed(bs, sector_num, nb_sectors));
}

// Checks shared by every asynchronous write start (plain and each part of a merged write).
bool aio_write_allowed(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors)
{
    // The driver test comes first because refused_as_read_only dereferences it. The probe guard
    // comes last and is handed the vector, with no flat buffer.
    if (!bs->driver || refused_as_read_only(bs, sector_num, nb_sectors))
        return false;
    if (bdrv_check_request(bs, sector_num, nb_sectors))
        return false;
    return bdrv_probe_guard(bs, sector_num, nb_sectors, nullptr, qiov) == 0;
}

// A null return means the write did not start and cb will not be called.
BlockAIOCB *start_aio_write(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                            BlockCompletionFunc *cb, void *opaque)
{
    if (!aio_write_allowed(bs, sector_num, qiov, nb_sectors))
        return nullptr;
    // Chunks are marked before the driver starts. If the driver then returns null the marks stay,
    // so the bitmap may name too much but does not miss a write.
    if (bs->dirty_bitmap)
        bdrv_set_dirty(bs, sector_num, nb_sectors, 1);
    BlockAIOCB *ret = bs->driver->aio_writev(bs, sector_num, qiov, nb_sectors, cb, opaque);
    // Statistics count requests accepted by the driver, at submission; a later failure does not
    // take them back.
    if (ret) {
        bs->wr_bytes += uint64_t(nb_sectors) * BDRV_SECTOR_SIZE;
        bs->wr_operations++;
    }
    return ret;
}

// Merged writes.

struct MergedWriteEntry {
    // The callback and its argument are copied here so that completion does not depend on the
    // caller's request array.
    BlockCompletionFunc *cb;
    void *opaque;
    // What has to be freed at the end, or null. The slot is just a place to keep the pointer: a
    // run's merged vector and buffer hang on one of its requests but serve all of them.
    IOVector *free_vector;
    void *free_buffer;
};

struct MergedWriteState {
    int error;
    // Runs in flight, plus one reference that bdrv_aio_write_merged holds while it is still
    // submitting.
    int outstanding;
    // The number of original requests, and so of entries, not of merged runs.
    int callbacks;
    MergedWriteEntry entries[];
};

void merged_state_free(MergedWriteState *mcb)
{
    for (int i = 0; i < mcb->callbacks; i++) {
        if (mcb->entries[i].free_vector) {
            orva_iovec_destroy(mcb->entries[i].free_vector);
            mem_free(mcb->entries[i].free_vector);
        }
        mem_free_aligned(mcb->entries[i].free_buffer);
    }
    mem_free(mcb);
}

// Called once per run and once for the submitter's own reference. With two runs the count starts
// at 1, rises to 3, and the third call finishes the batch. The first error is kept and reported to
// every request, including those whose own run succeeded.
void merged_write_done(void *opaque, int ret)
{
    auto *mcb = static_cast<MergedWriteState *>(opaque);
    if (ret < 0 && !mcb->error)
        mcb->error = ret;
    if (--mcb->outstanding > 0)
        return;
    // The callbacks come before the free because their pointers lie inside the state.
    for (int i = 0; i < mcb->callbacks; i++)
        mcb->entries[i].cb(mcb->entries[i].opaque, mcb->error);
    merged_state_free(mcb);
}

// One run of a merged batch: the requests it covers, at order[first..last) of the batch's
// requests sorted by sector.
struct MergeRun {
    // The sectors covered are sector up to but not including end. overlapped selects the flat
    // buffer instead of the chained vector.
    size_t first, last;
    int64_t sector, end;
    bool overlapped;
};

// Writes a run whose requests overlap into one buffer, each request over those given before it,
// so the disk ends as the same writes made one by one would leave it; gaps (runs the driver let
// join across) are zeros.
IOVector *merge_overlapping(BlockDeviceState *bs, const MergedWriteRequest *given, const std::vector<int> &order,
                            const MergeRun &run, MergedWriteEntry *keep)
{
    size_t bytes = size_t(run.end - run.sector) * BDRV_SECTOR_SIZE;
    auto *buf = static_cast<uint8_t *>(bdrv_alloc_aligned(bs, bytes));
    memset(buf, 0, bytes);
    // order is sorted by sector, so the run's indexes are sorted back into the order given. If
    // request 0 writes sectors 10..19 and request 1 writes 5..14, request 1 is copied second and
    // sectors 10..14 hold its data.
    std::vector<int> members(order.begin() + long(run.first), order.begin() + long(run.last));
    std::sort(members.begin(), members.end());
    for (int m : members)
        bdrv_iovec_gather_bounded(given[m].vector, buf + size_t(given[m].sector - run.sector) * BDRV_SECTOR_SIZE,
                                  size_t(given[m].count) * BDRV_SECTOR_SIZE);
    auto *qiov = static_cast<IOVector *>(mem_alloc(sizeof(IOVector)));
    orva_iovec_alloc(qiov, 1);
    orva_iovec_add(qiov, buf, bytes);
    // Vector and buffer now belong to the batch state and are released by merged_state_free once
    // the last run is done.
    keep->free_vector = qiov;
    keep->free_buffer = buf;
    return qiov;
}

// Chains a run of requests that touch without overlapping into one vector, zeros in the gaps.
IOVector *merge_adjacent(BlockDeviceState *bs, const MergedWriteRequest *given, const std::vector<int> &order,
                         const MergeRun &run, MergedWriteState *mcb)
{
    auto *qiov = static_cast<IOVector *>(mem_alloc(sizeof(IOVector)));
    orva_iovec_alloc(qiov, 2 * int(run.last - run.first));
    // The first sector not yet covered by the chain. The run starts at its first request, so no
    // gap can come before that one.
    int64_t at = run.sector;
    for (size_t k = run.first; k < run.last; k++) {
        const MergedWriteRequest &r = given[order[k]];
        // A gap occurs only where the driver's hook agreed to join across it. With 0..7 followed
        // by 10..11, two sectors of zeros go in between. A request has at most one gap in front of
        // it, so its single free_buffer slot is enough.
        if (r.sector > at) {
            size_t zero_bytes = size_t(r.sector - at) * BDRV_SECTOR_SIZE;
            void *buf = bdrv_alloc_aligned(bs, zero_bytes);
            memset(buf, 0, zero_bytes);
            orva_iovec_add(qiov, buf, zero_bytes);
            mcb->entries[order[k]].free_buffer = buf;
        }
        // Limited to the request's sector count, so a vector with room to spare does not push
        // later requests off their sectors.
        orva_iovec_concat(qiov, r.vector, size_t(r.count) * BDRV_SECTOR_SIZE);
        at = r.sector + r.count;
    }
    mcb->entries[order[run.first]].free_vector = qiov;
    return qiov;
}

// Joins the requests into as few runs as possible, in sector order, and leaves the runs in
// reqs[0..runs); returns the number of runs. Requests that overlap always share a run: two runs
// over the same sectors in flight at once land in whatever order the host's workers finish.
int merge_requests(BlockDeviceState *bs, MergedWriteRequest *reqs, int num_reqs, MergedWriteState *mcb)
{
    // The input is copied because the runs are written over the same array while requests are
    // still being read in sector order.
    std::vector<MergedWriteRequest> given(reqs, reqs + num_reqs);
    std::vector<int> order(static_cast<size_t>(num_reqs));
    for (int i = 0; i < num_reqs; i++)
        order[size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return given[a].sector < given[b].sector; });
    int runs = 0;
    // Each pass builds one run, and the inner loop leaves k at the first request that did not
    // join. Given (sector 8, count 8), (0, 8) and (20, 4) and no driver hook, the sorted order is
    // 0, 8, 20: the first run covers 0..15, the second 20..23, and 2 is returned.
    for (size_t k = 0; k < order.size();) {
        const MergedWriteRequest &head = given[order[k]];
        MergeRun run{k, k + 1, head.sector, head.sector + head.count, false};
        int niov = head.vector->niov;
        for (k++; k < order.size(); k++, run.last = k) {
            MergedWriteRequest &r = given[order[k]];
            // An overlap joins without asking the driver or counting elements, since splitting it
            // would put two writes to the same sectors in flight.
            if (r.sector < run.end) {
                run.overlapped = true;
            } else {
                // The run so far is shown to the driver as a single request, so its hook can judge
                // the gap before the next one.
                MergedWriteRequest so_far{run.sector, int(run.end - run.sector), nullptr, nullptr, nullptr, 0};
                bool joins = r.sector == run.end ||
                             (bs->driver->merge_requests && bs->driver->merge_requests(bs, &so_far, &r) != 0);
                // The extra 1 allows for an element of zeros in a gap. With 1000 elements so far,
                // a vector of 22 still fits (1023) and one of 23 starts a new run.
                if (!joins || (!run.overlapped && niov + r.vector->niov + 1 > MERGE_MAX_IOV))
                    break;
            }
            niov += r.vector->niov + 1;
            // The maximum matters when a request lies inside the run: 10..19 joined to 0..99 must
            // not pull the end back.
            run.end = std::max(run.end, r.sector + r.count);
        }
        MergedWriteRequest &out = reqs[runs++];
        out.sector = run.sector;
        out.count = int(run.end - run.sector);
        // A run of one request keeps the caller's vector, so nothing is recorded for freeing.
        if (run.last - run.first == 1)
            out.vector = head.vector;
        else if (run.overlapped)
            out.vector = merge_overlapping(bs, given.data(), order, run, &mcb->entries[order[run.first + 1]]);
        else
            out.vector = merge_adjacent(bs, given.data(), order, run, mcb);
    }
    return runs;
}

} // namespace

// Stops at whichever ends first, the vector or max. The return value is below max when the vector
// is the shorter one, and the rest of buf is then left as it was.
size_t bdrv_iovec_gather_bounded(IOVector *qiov, void *buf, size_t max)
{
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    for (int i = 0; i < qiov->niov && done < max; i++) {
        size_t n = std::min(qiov->iov[i].iov_len, max - done);
        memcpy(p + done, qiov->iov[i].iov_base, n);
        done += n;
    }
    return done;
}

uint8_t *bdrv_request_buffer(BlockDeviceState *bs, IOVector *qiov, size_t bytes, bool is_write,
                             uint8_t **bounce)
{
    *bounce = nullptr;
    // With a single large enough element the driver works directly in the caller's memory, and the
    // null bounce tells the release function that there is nothing to copy or free.
    if (qiov->niov == 1 && qiov->size >= bytes)
        return static_cast<uint8_t *>(qiov->iov[0].iov_base);
    *bounce = static_cast<uint8_t *>(bdrv_alloc_aligned(bs, std::max(bytes, qiov->size)));
    // A read's bounce buffer is not filled here; the caller reads into it, and
    // bdrv_request_buffer_release copies it out. That copy covers the vector's full size, which is
    // why the buffer is sized for the larger of the two.
    if (is_write)
        bdrv_iovec_gather_bounded(qiov, *bounce, bytes);
    return *bounce;
}

// Must be given the same vector and direction as the matching bdrv_request_buffer call. After it
// the pointer returned there may no longer be used if it was a bounce buffer.
void bdrv_request_buffer_release(IOVector *qiov, bool is_write, uint8_t **bounce)
{
    if (!is_write && *bounce)
        orva_iovec_scatter_from(qiov, *bounce, qiov->size);
    mem_free_aligned(*bounce);
    *bounce = nullptr;
}

// Request check.

int bdrv_check_request(BlockDeviceState *bs, int64_t sector_num, int nb_sectors)
{
    if (!bs->driver)
        return -ENOMEDIUM;
    if (bs->driver->is_inserted && !bs->driver->is_inserted(bs))
        return -ENOMEDIUM;
    // Negative ranges (and offsets that do not fit in bytes) are refused on every device, also
    // on growable container files, where a corrupt image could otherwise name them.
    if (sector_num < 0 || nb_sectors < 0 || sector_num > INT64_MAX / BDRV_SECTOR_SIZE)
        return -EIO;
    // A growable device skips only the end-of-device test; the checks above still apply to it.
    if (bs->growable)
        return 0;
    int64_t offset = sector_num * BDRV_SECTOR_SIZE;
    // A failed length query gives a negative errno, which is below any offset accepted so far, so
    // it ends as -EIO.
    int64_t len = bdrv_getlength(bs);
    if (offset < 0 || offset > len)
        return -EIO;
    // Comparing with the room left avoids adding offset and length, which could overflow. On a
    // device of 100 sectors, sector 98 with 2 sectors passes and with 4 fails; sector 100 with 0
    // sectors passes.
    if (len - offset < int64_t(nb_sectors) * BDRV_SECTOR_SIZE)
        return -EIO;
    return 0;
}

// Synchronous, whole sectors.

int bdrv_read(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    if (!bs->driver)
        return -ENOMEDIUM;
    // Whatever the check found is reported as -EIO, including a driver that says no medium is
    // inserted.
    if (bdrv_check_request(bs, sector_num, nb_sectors))
        return -EIO;
    return bs->driver->read(bs, sector_num, buf, nb_sectors);
}

int bdrv_write(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    if (!bs->driver)
        return -ENOMEDIUM;
    // Each kind of refusal has its own code: -EACCES for read-only, -EIO for the range, -EPERM for
    // the probe guard. The guard is asked last because it needs a range already known to be valid.
    if (refused_as_read_only(bs, sector_num, nb_sectors))
        return -EACCES;
    if (bdrv_check_request(bs, sector_num, nb_sectors))
        return -EIO;
    if (bdrv_probe_guard(bs, sector_num, nb_sectors, buf, nullptr))
        return -EPERM;
    // Marked before the driver runs, so a write that fails half way still shows as dirty.
    if (bs->dirty_bitmap)
        bdrv_set_dirty(bs, sector_num, nb_sectors, 1);
    return bs->driver->write(bs, sector_num, buf, nb_sectors);
}

int bdrv_write_compressed(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    if (!bs->driver)
        return -ENOMEDIUM;
    if (!bs->driver->write_compressed)
        return -ENOTSUP;
    if (bdrv_check_request(bs, sector_num, nb_sectors))
        return -EIO;
    if (bs->dirty_bitmap)
        bdrv_set_dirty(bs, sector_num, nb_sectors, 1);
    return bs->driver->write_compressed(bs, sector_num, buf, nb_sectors);
}

int bdrv_write_sync(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    return bdrv_pwrite_sync(bs, sector_num * BDRV_SECTOR_SIZE, buf, nb_sectors * BDRV_SECTOR_SIZE);
}

// Synchronous, bytes.

// Byte I/O in either direction: whole sectors go straight through, a partial head or tail
// sector is read into a bounce sector and copied out (a read) or patched and written back (a write).
template <bool Write, typename Byte>
static int bdrv_prw(BlockDeviceState *bs, int64_t offset, Byte *buf, int count1)
{
    uint8_t tmp_buf[BDRV_SECTOR_SIZE];
    int count = count1, ret;
    if (count < 0)
        return -EINVAL;
    int64_t sector_num = offset >> BDRV_SECTOR_BITS;
    // Handles n bytes at position at of the current sector. It captures sector_num and buf by
    // reference, so the same code serves the head and, after both have advanced, the tail. A write
    // reads the sector first, so the bytes around the patch keep their values.
    auto partial = [&](int at, int n) {
        int r = bdrv_read(bs, sector_num, tmp_buf, 1);
        if (r < 0)
            return r;
        if constexpr (Write) {
            memcpy(tmp_buf + at, buf, size_t(n));
            return bdrv_write(bs, sector_num, tmp_buf, 1);
        } else {
            memcpy(buf, tmp_buf + at, size_t(n));
            return r;
        }
    };
    // The offset inside the first sector. With 512-byte sectors, offset 1000 and count 100 begin
    // in sector 1 at byte 488: 24 bytes finish that sector, no whole sector follows, and the
    // remaining 76 go to the start of sector 2.
    int len = int(offset & (BDRV_SECTOR_SIZE - 1));
    if (len > 0) {
        int n = std::min(BDRV_SECTOR_SIZE - len, count);
        if ((ret = partial(len, n)) < 0)
            return ret;
        count -= n;
        // The request ended inside its first sector.
        if (count == 0)
            return count1;
        sector_num++;
        buf += n;
    }
    int nb_sectors = count >> BDRV_SECTOR_BITS;
    if (nb_sectors > 0) {
        if constexpr (Write)
            ret = bdrv_write(bs, sector_num, buf, nb_sectors);
        else
            ret = bdrv_read(bs, sector_num, buf, nb_sectors);
        if (ret < 0)
            return ret;
        sector_num += nb_sectors;
        len = nb_sectors << BDRV_SECTOR_BITS;
        buf += len;
        count -= len;
    }
    if (count > 0) {
        if ((ret = partial(0, count)) < 0)
            return ret;
    }
    // Success always returns the full count. On an error the negative code is returned instead,
    // though earlier pieces may already have been transferred.
    return count1;
}

int bdrv_pread(BlockDeviceState *bs, int64_t offset, void *buf, int count)
{
    return bdrv_prw<false>(bs, offset, static_cast<uint8_t *>(buf), count);
}

int bdrv_pwrite(BlockDeviceState *bs, int64_t offset, const void *buf, int count)
{
    return bdrv_prw<true>(bs, offset, static_cast<const uint8_t *>(buf), count);
}

// Returns 0 on success, unlike bdrv_pwrite, which returns the byte count.
int bdrv_pwrite_sync(BlockDeviceState *bs, int64_t offset, const void *buf, int count)
{
    int ret = bdrv_pwrite(bs, offset, buf, count);
    if (ret < 0)
        return ret;
    // Write-through devices are opened O_DSYNC: the data is stable already.
    if (bs->open_flags & (BDRV_OPEN_NOCACHE | BDRV_OPEN_WRITEBACK))
        bdrv_flush(bs);
    return 0;
}

// Size and allocation.

int64_t bdrv_getlength(BlockDeviceState *bs)
{
    BlockDriver *drv = bs->driver;
    if (!drv)
        return -ENOMEDIUM;
    // Without a driver hook the size comes from total_sectors. The result can be a negative errno,
    // so callers must test it before using it as a length.
    if (!drv->getlength)
        return bs->total_sectors * BDRV_SECTOR_SIZE;
    return drv->getlength(bs);
}

void bdrv_get_geometry(BlockDeviceState *bs, uint64_t *nb_sectors)
{
    // An unknown length is reported as 0 sectors, and a partial last sector is not counted.
    int64_t length = bdrv_getlength(bs);
    *nb_sectors = length < 0 ? 0 : uint64_t(length) / BDRV_SECTOR_SIZE;
}

int bdrv_truncate(BlockDeviceState *bs, int64_t offset)
{
    BlockDriver *drv = bs->driver;
    if (!drv)
        return -ENOMEDIUM;
    if (!drv->truncate)
        return -ENOTSUP;
    if (bs->read_only)
        return -EACCES;
    return drv->truncate(bs, offset);
}

int bdrv_is_allocated(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, int *pnum)
{
    // The driver is used without a check, so the device must have one.
    if (bs->driver->is_allocated)
        return bs->driver->is_allocated(bs, sector_num, nb_sectors, pnum);
    if (sector_num >= bs->total_sectors) {
        *pnum = 0;
        return 0;
    }
    // Without a driver hook, everything up to the end counts as allocated. With 100 sectors in
    // total, a query for 20 from sector 90 returns 1 and sets *pnum to 10; from sector 100 on it
    // returns 0 and *pnum is 0.
    int64_t n = bs->total_sectors - sector_num;
    *pnum = n < nb_sectors ? int(n) : nb_sectors;
    return 1;
}

void bdrv_flush(BlockDeviceState *bs)
{
    // Follows the chain of backing devices and stops at the first one without a driver. Driver
    // results are not passed on.
    for (; bs && bs->driver; bs = bs->backing_device)
        if (bs->driver->flush)
            bs->driver->flush(bs);
}

// Asynchronous.

BlockAIOCB *bdrv_aio_readv(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                           BlockCompletionFunc *cb, void *opaque)
{
    BlockDriver *drv = bs->driver;
    // As for writes, null means the request was not started and the callback will not be called.
    if (!drv || bdrv_check_request(bs, sector_num, nb_sectors))
        return nullptr;
    BlockAIOCB *ret = drv->aio_readv(bs, sector_num, qiov, nb_sectors, cb, opaque);
    if (ret) {
        bs->rd_bytes += uint64_t(nb_sectors) * BDRV_SECTOR_SIZE;
        bs->rd_operations++;
    }
    return ret;
}

BlockAIOCB *bdrv_aio_writev(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                            BlockCompletionFunc *cb, void *opaque)
{
    return start_aio_write(bs, sector_num, qiov, nb_sectors, cb, opaque);
}

BlockAIOCB *bdrv_aio_flush(BlockDeviceState *bs, BlockCompletionFunc *cb, void *opaque)
{
    if (!bs->driver)
        return nullptr;
    return bs->driver->aio_flush(bs, cb, opaque);
}

int bdrv_ioctl(BlockDeviceState *bs, unsigned long int req, void *buf)
{
    if (bs->driver && bs->driver->ioctl)
        return bs->driver->ioctl(bs, req, buf);
    return -ENOTSUP;
}

BlockAIOCB *bdrv_aio_ioctl(BlockDeviceState *bs, unsigned long int req, void *buf, BlockCompletionFunc *cb,
                           void *opaque)
{
    if (bs->driver && bs->driver->aio_ioctl)
        return bs->driver->aio_ioctl(bs, req, buf, cb, opaque);
    // Null stands for "not supported" here, where bdrv_ioctl returns -ENOTSUP; cb is not called.
    return nullptr;
}

void bdrv_aio_cancel(BlockAIOCB *acb)
{
    // The pool a block came from decides how it is cancelled: emulated requests go to
    // bdrv_aio_em_cancel, those of the worker pool to paio_cancel, which waits for a running
    // system call.
    acb->pool->cancel(acb);
}

// On 0 each request's callback is called exactly once, possibly before this function returns. On
// -1 no callback is called and each request's error is set to -EIO. The array is reused for the
// merged runs, so its sectors, counts and vectors may have changed afterwards.
int bdrv_aio_write_merged(BlockDeviceState *bs, MergedWriteRequest *reqs, int num_reqs)
{
    if (num_reqs == 0)
        return 0;
    size_t state_size = sizeof(MergedWriteState) + size_t(num_reqs) * sizeof(MergedWriteEntry);
    auto *mcb = static_cast<MergedWriteState *>(mem_alloc_zeroed(state_size));
    mcb->callbacks = num_reqs;
    for (int i = 0; i < num_reqs; i++) {
        mcb->entries[i].cb = reqs[i].cb;
        mcb->entries[i].opaque = reqs[i].opaque;
    }
    // Without a driver the requests stay as given, and the first start below fails.
    int runs = bs->driver ? merge_requests(bs, reqs, num_reqs, mcb) : num_reqs;

    // Without this reference, a run that completes while later ones are being submitted could
    // bring the count to zero and free the state under the loop.
    mcb->outstanding = 1; // held until every run is submitted
    for (int i = 0; i < runs; i++) {
        mcb->outstanding++;
        BlockAIOCB *acb = start_aio_write(bs, reqs[i].sector, reqs[i].vector, reqs[i].count, merged_write_done, mcb);
        if (!acb) {
            // Nothing is in flight yet, so the state can be freed directly.
            if (i == 0) {
                for (int j = 0; j < num_reqs; j++)
                    reqs[j].error = -EIO;
                merged_state_free(mcb);
                return -1;
            }
            // Earlier runs are under way and still point to the state. The failed run's reference
            // is given back with -EIO, the remaining runs are not started, and all the callbacks
            // report an error once the earlier runs finish.
            merged_write_done(mcb, -EIO);
            break;
        }
    }
    merged_write_done(mcb, 0);
    return 0;
}

// Memory is zeroed only when a block is first created. A recycled one keeps the driver-specific
// fields of its last use, so the allocating function must set them, as em_acb_new and paio_new do.
void *bdrv_aiocb_alloc(AIOCBPool *pool, BlockDeviceState *bs, BlockCompletionFunc *cb, void *opaque)
{
    BlockAIOCB *acb = pool->free_aiocb;
    if (acb) {
        pool->free_aiocb = acb->next;
    } else {
        acb = static_cast<BlockAIOCB *>(mem_alloc_zeroed(size_t(pool->aiocb_size)));
        acb->pool = pool;
    }
    acb->device = bs;
    acb->cb = cb;
    acb->opaque = opaque;
    return acb;
}

// p must point to a block whose first member is its BlockAIOCB. The block is kept for the next
// request rather than freed, so its contents may change as soon as that request starts.
void bdrv_aiocb_release(void *p)
{
    auto *acb = static_cast<BlockAIOCB *>(p);
    AIOCBPool *pool = acb->pool;
    acb->next = pool->free_aiocb;
    pool->free_aiocb = acb;
}

void *bdrv_alloc_aligned(BlockDeviceState *bs, size_t size)
{
    // A null device or one with no alignment set gets sector alignment.
    size_t align = (bs && bs->buffer_alignment) ? size_t(bs->buffer_alignment) : size_t(BDRV_SECTOR_SIZE);
    return mem_alloc_aligned(align, size);
}

// Emulations.

int bdrv_read_em(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    return bdrv_rw_em(bs, sector_num, buf, nb_sectors, 0);
}

int bdrv_write_em(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    // The cast is needed because a vector element holds a non-const pointer; in the write
    // direction the buffer is only a source.
    return bdrv_rw_em(bs, sector_num, const_cast<uint8_t *>(buf), nb_sectors, 1);
}

BlockAIOCB *bdrv_aio_readv_em(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                              BlockCompletionFunc *cb, void *opaque)
{
    return bdrv_aio_rw_em(bs, sector_num, qiov, nb_sectors, cb, opaque, 0);
}

BlockAIOCB *bdrv_aio_writev_em(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                               BlockCompletionFunc *cb, void *opaque)
{
    return bdrv_aio_rw_em(bs, sector_num, qiov, nb_sectors, cb, opaque, 1);
}

BlockAIOCB *bdrv_aio_flush_em(BlockDeviceState *bs, BlockCompletionFunc *cb, void *opaque)
{
    BlockEmAIOCB *acb = em_acb_new(bs, cb, opaque);
    // Marks the request as having no data to copy back. ret is still 0 from em_acb_new, so the
    // callback reports success.
    acb->is_write = 1;
    bdrv_flush(bs);
    bh_schedule(acb->bh);
    return &acb->common;
}

// Dirty tracking.

void bdrv_set_dirty(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, int dirty)
{
    if (nb_sectors <= 0)
        return;
    int64_t start = sector_num / BDRV_DIRTY_CHUNK_SECTORS;
    // The last chunk touched, inclusive. If a chunk held 8 sectors, sector 6 with 4 sectors would
    // cover 6..9 and touch chunks 0 and 1. A chunk touched in part is set or cleared as a whole.
    int64_t end = (sector_num + nb_sectors - 1) / BDRV_DIRTY_CHUNK_SECTORS;
    // Growable devices accept writes past the length the bitmap was made for.
    if (end >= bs->dirty_chunks)
        end = bs->dirty_chunks - 1;
    for (int64_t c = start; c <= end; c++) {
        uint32_t bit = 1u << (c % 32);
        if (dirty)
            bs->dirty_bitmap[c / 32] |= bit;
        else
            bs->dirty_bitmap[c / 32] &= ~bit;
    }
}

int bdrv_set_dirty_tracking(BlockDeviceState *bs, int enable)
{
    if (enable) {
        // Enabling twice keeps the existing marks.
        if (bs->dirty_bitmap)
            return 0;
        int64_t length = bdrv_getlength(bs);
        int64_t sectors = length > 0 ? length / BDRV_SECTOR_SIZE : 0;
        // Rounded up so a partial last chunk gets a bit. The bits are then rounded up to whole
        // 32-bit words: 33 chunks take 2 words, 8 bytes. A failed length query gives 0 chunks.
        int64_t chunks = (sectors + BDRV_DIRTY_CHUNK_SECTORS - 1) / BDRV_DIRTY_CHUNK_SECTORS;
        // The length may come from an image header: a bitmap this process cannot hold is refused.
        uint64_t bytes = uint64_t((chunks + 31) / 32) * sizeof(uint32_t);
        if (bytes > BDRV_MAX_DIRTY_BITMAP_BYTES)
            return -EFBIG;
        bs->dirty_chunks = chunks;
        bs->dirty_bitmap = static_cast<uint32_t *>(mem_alloc_zeroed(size_t(bytes)));
    } else {
        mem_free(bs->dirty_bitmap);
        bs->dirty_bitmap = nullptr;
        bs->dirty_chunks = 0;
    }
    return 0;
}

int bdrv_get_dirty(BlockDeviceState *bs, int64_t sector)
{
    if (!bs->dirty_bitmap || sector < 0 || sector * BDRV_SECTOR_SIZE >= bdrv_getlength(bs))
        return 0;
    int64_t chunk = sector / BDRV_DIRTY_CHUNK_SECTORS;
    // A device that has grown since tracking began has sectors without a bit; they read as not
    // dirty.
    if (chunk >= bs->dirty_chunks)
        return 0;
    return (bs->dirty_bitmap[chunk / 32] >> (chunk % 32)) & 1;
}

void bdrv_reset_dirty(BlockDeviceState *bs, int64_t cur_sector, int nr_sectors)
{
    // Does nothing while tracking is off, so callers need not check first.
    if (bs->dirty_bitmap && cur_sector >= 0)
        bdrv_set_dirty(bs, cur_sector, nr_sectors, 0);
}
