// Scatter-gather lists and the DMA helpers: a list of guest ranges becomes a series of block
// requests over host mappings of those ranges, each a whole number of sectors.
#include "hw/storage/dma-helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/cutils.h"
#include "core/event-loop.h"
#include "exec/memory.h"

// ---- scatter-gather lists ----

void sglist_init(SGList *list, int capacity)
{
    // The capacity is a hint the list grows past; one from a guest's count must not make the
    // first allocation wrap or take more than a guest's table can fill.
    capacity = std::clamp(capacity, 0, SGLIST_INITIAL_MAX);
    list->entries = static_cast<SGEntry *>(mem_alloc(sizeof(SGEntry) * size_t(capacity)));
    list->count = 0;
    list->capacity = capacity;
    list->total = 0;
}

void sglist_append(SGList *list, uint64_t base, uint64_t length)
{
    if (list->count == list->capacity) {
        list->capacity = 2 * list->capacity + 1;
        list->entries = static_cast<SGEntry *>(mem_realloc(list->entries, sizeof(SGEntry) * size_t(list->capacity)));
    }
    list->entries[list->count] = {base, length};
    list->total += length;
    list->count++;
}

// The array goes; a second free of the same list is harmless.
void sglist_free(SGList *list)
{
    mem_free(list->entries);
    list->entries = nullptr;
}

namespace {

void dma_disk_step(void *opaque, int result);

AIOCBPool dma_aiocb_pool = {
    .cancel = dma_disk_cancel,
    .aiocb_size = sizeof(DMAAIOCB),
};

int dma_map_write_flag(const DMAAIOCB *acb) { return acb->to_device ? 0 : 1; }

void dma_unmap_vector(DMAAIOCB *acb)
{
    if (!acb->staged)
        for (int i = 0; i < acb->vector.niov; i++)
            phys_mem_unmap(acb->vector.iov[i].iov_base, acb->vector.iov[i].iov_len, dma_map_write_flag(acb),
                           acb->vector.iov[i].iov_len);
    acb->staged = 0;
    orva_iovec_reset(&acb->vector);
}

// Bytes of the list from the cursor to its end.
uint64_t dma_bytes_left(const DMAAIOCB *acb)
{
    uint64_t left = 0;
    for (int i = acb->cur_index; i < acb->list->count; i++)
        left += acb->list->entries[i].length;
    return left - acb->cur_offset;
}

// Moves the cursor back over bytes that were mapped but will not move in this chunk.
void dma_rewind(DMAAIOCB *acb, uint64_t bytes)
{
    while (bytes > 0) {
        if (acb->cur_offset == 0) {
            acb->cur_index--;
            acb->cur_offset = acb->list->entries[acb->cur_index].length;
        }
        uint64_t d = std::min(bytes, acb->cur_offset);
        acb->cur_offset -= d;
        bytes -= d;
    }
}

void dma_advance(DMAAIOCB *acb, uint64_t bytes)
{
    acb->cur_offset += bytes;
    while (acb->cur_index < acb->list->count && acb->cur_offset >= acb->list->entries[acb->cur_index].length) {
        acb->cur_offset -= acb->list->entries[acb->cur_index].length;
        acb->cur_index++;
    }
}

// Copies len bytes between buf and the list from (index, offset) on, through the memory map's
// plain copy (device pages through their handlers).
void dma_copy_list(const SGList *list, int index, uint64_t offset, uint8_t *buf, uint64_t len, int to_guest)
{
    while (len > 0 && index < list->count) {
        const SGEntry &e = list->entries[index];
        uint64_t l = std::min(len, e.length - offset);
        phys_mem_rw(e.base + offset, buf, int(l), to_guest);
        buf += l;
        len -= l;
        offset += l;
        if (offset >= e.length) {
            index++;
            offset = 0;
        }
    }
}

// Cuts the vector down to whole sectors, giving back the tail's mappings and cursor.
void dma_trim_to_sectors(DMAAIOCB *acb)
{
    uint64_t excess = acb->vector.size % BDRV_SECTOR_SIZE;
    dma_rewind(acb, excess);
    while (excess > 0) {
        iovec &last = acb->vector.iov[acb->vector.niov - 1];
        uint64_t cut = std::min<uint64_t>(excess, last.iov_len);
        last.iov_len -= cut;
        acb->vector.size -= cut;
        excess -= cut;
        if (last.iov_len == 0) {
            phys_mem_unmap(last.iov_base, cut, dma_map_write_flag(acb), 0);
            acb->vector.niov--;
        }
    }
}

// A chunk of exactly one sector through the request's own buffer.
void dma_stage_sector(DMAAIOCB *acb)
{
    if (!acb->sector_buf)
        acb->sector_buf = static_cast<uint8_t *>(mem_alloc_aligned(BDRV_SECTOR_SIZE, BDRV_SECTOR_SIZE));
    acb->staged = 1;
    acb->staged_index = acb->cur_index;
    acb->staged_offset = acb->cur_offset;
    if (acb->to_device)
        dma_copy_list(acb->list, acb->cur_index, acb->cur_offset, acb->sector_buf, BDRV_SECTOR_SIZE, 0);
    dma_advance(acb, BDRV_SECTOR_SIZE);
    orva_iovec_add(&acb->vector, acb->sector_buf, BDRV_SECTOR_SIZE);
}

void dma_release(DMAAIOCB *acb)
{
    orva_iovec_destroy(&acb->vector);
    mem_free_aligned(acb->sector_buf);
    acb->sector_buf = nullptr;
    bdrv_aiocb_release(acb);
}

void dma_complete(DMAAIOCB *acb, int result)
{
    acb->common.cb(acb->common.opaque, result);
    dma_release(acb);
}

void dma_disk_resume(void *opaque)
{
    auto *acb = static_cast<DMAAIOCB *>(opaque);
    bh_delete(acb->retry_bh);
    acb->retry_bh = nullptr;
    dma_disk_step(acb, 0);
}

void dma_disk_map_retry(void *opaque)
{
    auto *acb = static_cast<DMAAIOCB *>(opaque);
    acb->map_client = nullptr;  // the memory map forgets its clients once called
    acb->retry_bh = bh_new(dma_disk_resume, acb);
    bh_schedule(acb->retry_bh);
}

// Maps as much of the list as the memory map allows and starts one block request over it.
void dma_disk_step(void *opaque, int result)
{
    auto *acb = static_cast<DMAAIOCB *>(opaque);
    acb->inner = nullptr;
    acb->sector += int64_t(acb->vector.size / BDRV_SECTOR_SIZE);
    if (acb->staged && !acb->to_device && result >= 0)
        dma_copy_list(acb->list, acb->staged_index, acb->staged_offset, acb->sector_buf, BDRV_SECTOR_SIZE, 1);
    dma_unmap_vector(acb);

    // A tail shorter than a sector cannot move: the transfer ends with what did.
    if (result >= 0 && acb->cur_index < acb->list->count && dma_bytes_left(acb) < BDRV_SECTOR_SIZE)
        acb->cur_index = acb->list->count;
    if (acb->cur_index == acb->list->count || result < 0) {
        dma_complete(acb, result);
        return;
    }

    bool mapped_any = false;
    while (acb->cur_index < acb->list->count) {
        const SGEntry &e = acb->list->entries[acb->cur_index];
        if (acb->cur_offset >= e.length) {  // empty entries are skipped
            acb->cur_index++;
            acb->cur_offset = 0;
            continue;
        }
        uint64_t len = e.length - acb->cur_offset;
        void *host = phys_mem_map(e.base + acb->cur_offset, &len, dma_map_write_flag(acb));
        if (!host || len == 0)
            break;
        mapped_any = true;
        orva_iovec_add(&acb->vector, host, size_t(len));
        dma_advance(acb, len);
    }
    dma_trim_to_sectors(acb);

    if (acb->vector.size == 0) {
        if (!mapped_any) {  // the bounce buffer is busy
            acb->map_client = phys_map_client_register(acb, dma_disk_map_retry);
            return;
        }
        dma_stage_sector(acb);
    }

    int nb = int(acb->vector.size / BDRV_SECTOR_SIZE);
    acb->inner = acb->to_device
                     ? bdrv_aio_writev(acb->bdev, acb->sector, &acb->vector, nb, dma_disk_step, acb)
                     : bdrv_aio_readv(acb->bdev, acb->sector, &acb->vector, nb, dma_disk_step, acb);
    if (acb->inner) {
        acb->chunks_started++;
        return;
    }
    dma_unmap_vector(acb);
    // A refused first chunk is reported by the start function's null result; a later one ends
    // the transfer, so the caller is not left waiting.
    if (acb->chunks_started > 0)
        dma_complete(acb, -EIO);
}

BlockAIOCB *dma_disk_start(BlockDeviceState *bdev, SGList *list, int64_t sector, BlockCompletionFunc *completion,
                           void *opaque, int to_device)
{
    auto *acb = static_cast<DMAAIOCB *>(bdrv_aiocb_alloc(&dma_aiocb_pool, bdev, completion, opaque));
    acb->inner = nullptr;
    acb->bdev = bdev;
    acb->list = list;
    acb->sector = sector;
    acb->cur_index = 0;
    acb->cur_offset = 0;
    acb->to_device = to_device;
    acb->retry_bh = nullptr;
    acb->map_client = nullptr;
    acb->chunks_started = 0;
    acb->staged = 0;
    acb->sector_buf = nullptr;
    orva_iovec_alloc(&acb->vector, std::max(list->count, 1));
    // A list without one whole sector has nothing to move: refused like a failed first chunk,
    // so the first step never completes before the caller has the request.
    if (dma_bytes_left(acb) < BDRV_SECTOR_SIZE) {
        dma_release(acb);
        return nullptr;
    }
    dma_disk_step(acb, 0);
    if (acb->inner || acb->map_client)
        return &acb->common;
    dma_release(acb);  // the block layer refused the first chunk
    return nullptr;
}

} // namespace

BlockAIOCB *dma_disk_read(BlockDeviceState *bdev, SGList *list, int64_t sector, BlockCompletionFunc *completion,
                          void *opaque)
{
    return dma_disk_start(bdev, list, sector, completion, opaque, 0);
}

BlockAIOCB *dma_disk_write(BlockDeviceState *bdev, SGList *list, int64_t sector, BlockCompletionFunc *completion,
                           void *opaque)
{
    return dma_disk_start(bdev, list, sector, completion, opaque, 1);
}

// Final in every state: the inner request, a pending map retry and the current mappings are
// all given back, and the completion is never called.
void dma_disk_cancel(BlockAIOCB *request)
{
    auto *acb = reinterpret_cast<DMAAIOCB *>(request);
    if (acb->inner)
        bdrv_aio_cancel(acb->inner);
    acb->inner = nullptr;
    if (acb->map_client)
        phys_map_client_unregister(acb->map_client);
    acb->map_client = nullptr;
    if (acb->retry_bh)
        bh_delete(acb->retry_bh);
    acb->retry_bh = nullptr;
    dma_unmap_vector(acb);
    dma_release(acb);
}
