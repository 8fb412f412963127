// The "vdi" driver: VDI images (a 512-byte header, a map of 32-bit block indices, 1 MiB data
// blocks allocated on first write) served asynchronously over the image file's own device, with
// dynamic and static creation and a check of the block map.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <uuid/uuid.h>
#include <vector>

#include "block/block-int.h"
#include "block/block.h"
#include "block/image-bytes.h"
#include "block/image-file.h"
#include "core/cutils.h"
#include "core/event-loop.h"
#include "core/iov.h"
#include "core/module.h"
#include "core/option.h"
#include "core/osdep.h"

namespace {

// Maps guest blocks to data blocks through an in-memory block map and turns each request into a
// chain of file requests, one step per block. Every callback advances the request's VdiAIOCB and
// starts the next step, until finish reports the result and releases it. The first write to a
// block claims the next unused data block; once all data steps are done, the header and then the
// changed map sectors are written. VdiState holds the map, the header and the list of blocks whose
// first write is in flight, which all requests share.
constexpr char VDI_TEXT[] = "<<< ORVA VM Virtual Disk Image >>>\n";
constexpr uint32_t VDI_SIGNATURE = 0xBEDA107F;
constexpr uint32_t VDI_VERSION_1_1 = 0x00010001;
constexpr uint32_t VDI_TYPE_DYNAMIC = 1, VDI_TYPE_STATIC = 2;
constexpr uint32_t VDI_BLOCK_SIZE = 0x100000;
constexpr uint32_t VDI_UNALLOCATED = 0xFFFFFFFF;
constexpr int VDI_HEADER_SIZE = 512;

// Holds the numbers in host byte order. It is converted field by field by header_from_bytes and
// header_to_bytes, never copied to or from the file as a whole.
struct VdiHeader {
    char text[64];
    uint32_t signature, version, header_size, image_type, image_flags;
    char description[256];
    uint32_t offset_bmap, offset_data, cylinders, heads, sectors, sector_size, unused1;
    uint64_t disk_size;
    uint32_t block_size, block_extra, blocks_in_image, blocks_allocated;
    uuid_t uuid_image, uuid_last_snap, uuid_link, uuid_parent;
};

// The header's layout, written once for both directions: f(byte offset, field).
template <typename Header, typename F>
void for_each_number(Header &h, F &&f)
{
    // Header is a template parameter so that a const header can be walked for writing as well. The
    // callbacks choose a 4-byte or 8-byte access by the size of the field, so changing a field's
    // type changes the file layout.
    f(64, h.signature);
    f(68, h.version);
    f(72, h.header_size);
    f(76, h.image_type);
    f(80, h.image_flags);
    f(340, h.offset_bmap);
    f(344, h.offset_data);
    f(348, h.cylinders);
    f(352, h.heads);
    f(356, h.sectors);
    f(360, h.sector_size);
    f(364, h.unused1);
    f(368, h.disk_size);
    f(376, h.block_size);
    f(380, h.block_extra);
    f(384, h.blocks_in_image);
    f(388, h.blocks_allocated);
}

// The UUIDs are byte arrays, which the number callbacks cannot handle, so their offsets stand
// apart, in the order of the pointer arrays in both conversions.
constexpr int UUID_OFFSETS[4] = {392, 408, 424, 440};

// Image UUIDs are stored with their first three fields byte-reversed.
void uuid_swap(uint8_t *u)
{
    // The swap undoes itself, so reading and writing share it: 00 11 22 33 becomes 33 22 11 00 and
    // back. The last 8 bytes stay as they are.
    std::swap(u[0], u[3]);
    std::swap(u[1], u[2]);
    std::swap(u[4], u[5]);
    std::swap(u[6], u[7]);
}

VdiHeader header_from_bytes(const uint8_t *b)
{
    VdiHeader h = {};
    memcpy(h.text, b, sizeof h.text);
    memcpy(h.description, b + 84, sizeof h.description);
    for_each_number(h, [b](int offset, auto &field) {
        if constexpr (sizeof field == 8)
            field = load_le64(b + offset);
        else
            field = load_le32(b + offset);
    });
    uint8_t *uuids[4] = {h.uuid_image, h.uuid_last_snap, h.uuid_link, h.uuid_parent};
    for (int i = 0; i < 4; i++) {
        memcpy(uuids[i], b + UUID_OFFSETS[i], 16);
        uuid_swap(uuids[i]);
    }
    return h;
}

void header_to_bytes(const VdiHeader &h, uint8_t *b)
{
    // Clears the bytes that no field covers, such as those from 456 to the end of the sector. The
    // caller's buffer must hold 512 bytes.
    memset(b, 0, VDI_HEADER_SIZE);
    memcpy(b, h.text, sizeof h.text);
    memcpy(b + 84, h.description, sizeof h.description);
    for_each_number(h, [b](int offset, auto field) {
        if constexpr (sizeof field == 8)
            store_le64(b + offset, field);
        else
            store_le32(b + offset, field);
    });
    const uint8_t *uuids[4] = {h.uuid_image, h.uuid_last_snap, h.uuid_link, h.uuid_parent};
    for (int i = 0; i < 4; i++) {
        memcpy(b + UUID_OFFSETS[i], uuids[i], 16);
        uuid_swap(b + UUID_OFFSETS[i]);
    }
}

struct VdiAIOCB;

// A block whose first write (the whole zero-filled block) is still in flight; writes to it from
// other requests wait here, else the whole-block write could land over theirs.
struct PendingBlock {
    // The guest's block number, not the data block it maps to.
    uint32_t block;
    VdiAIOCB *waiting; // newest first
    PendingBlock *next;
};

struct VdiState {
    // Owned: opened by vdi_open and deleted by vdi_close or refuse.
    BlockDeviceState *file;
    // Kept in the file's little-endian form so that whole sectors can be written straight from it;
    // read entries with map_entry.
    uint32_t *block_map;
    uint32_t block_size;
    uint32_t block_sectors;
    uint32_t block_map_sector;
    // Its blocks_allocated doubles as the number of the next data block to hand out, and grows as
    // writes allocate.
    VdiHeader header;
    PendingBlock *pending_blocks;
};

struct VdiAIOCB {
    // Must stay the first member: vdi_aio_cancel casts the pointer it receives to the whole
    // structure.
    BlockAIOCB common;
    int64_t next_sector;
    IOVector *vector;
    // Position of the current step in the request's contiguous buffer; moves along with
    // next_sector.
    uint8_t *data;
    int32_t sectors_left;
    // Sectors of the step in flight. It is 0 when a callback has no data to account for: at the
    // start of a read and after the header and map writes.
    int32_t step_sectors;
    // First and last guest block whose map entry this request has set; VDI_UNALLOCATED in
    // bmap_first means no map write is due.
    uint32_t bmap_first;
    uint32_t bmap_last;
    // One block long, used again for each allocating step and at the end for the header sector.
    uint8_t *new_block_buffer;
    uint8_t *bounce_buffer;
    int header_modified;
    BlockAIOCB *file_request;
    struct iovec step_buffer;
    // Lives here and not on the stack because the file request may use it after start_file_io has
    // returned.
    IOVector step_vector;
    BottomHalf *completion_bh;
    int is_write;
    int starting;     // the start call is still running: a completion is deferred
    int deferred_ret;
    uint32_t allocating_block; // the block whose whole first write is in flight, or unallocated
    VdiAIOCB *next_waiting;    // in a pending block's waiting list
};

void vdi_aio_cancel(BlockAIOCB *blockacb);
AIOCBPool vdi_pool = {vdi_aio_cancel, sizeof(VdiAIOCB), nullptr};

VdiState *state_of(BlockDeviceState *bs)
{
    return static_cast<VdiState *>(bs->driver_state);
}

// Looks at the signature only; vdi_open checks the version and the rest of the layout.
int vdi_probe(const uint8_t *buf, int buf_size, const char *)
{
    return buf_size >= VDI_HEADER_SIZE && load_le32(buf + 64) == VDI_SIGNATURE ? 100 : 0;
}

int refuse(VdiState *s, const char *filename, int err, const char *what)
{
    mem_free(s->block_map);
    s->block_map = nullptr;
    bdrv_delete(s->file);
    s->file = nullptr;
    return image_refuse("vdi", filename, err, what);
}

// Size of the map in whole sectors: 129 blocks need 516 bytes and get 1024. The 64-bit arithmetic
// keeps large block counts from wrapping.
uint64_t map_bytes(uint32_t blocks)
{
    return (uint64_t(blocks) * 4 + 511) & ~uint64_t(511);
}

int vdi_open(BlockDeviceState *bs, const char *filename, int flags)
{
    VdiState *s = state_of(bs);
    int ret = bdrv_file_open(&s->file, filename, flags);
    if (ret < 0)
        return ret;
    uint8_t raw[VDI_HEADER_SIZE];
    if (bdrv_read(s->file, 0, raw, 1) < 0)
        return refuse(s, filename, -1, "header cannot be read");
    VdiHeader &h = s->header;
    h = header_from_bytes(raw);
    // Rounds up to a whole sector, so 1000 becomes 1024, before the size is compared with the
    // blocks.
    if (h.disk_size % 512)
        h.disk_size = (h.disk_size + 511) & ~uint64_t(511);
    if (h.version != VDI_VERSION_1_1)
        return refuse(s, filename, -1, "unsupported version");
    if (h.offset_bmap % 512)
        return refuse(s, filename, -1, "block map offset is not a multiple of 512");
    if (h.offset_data % 512)
        return refuse(s, filename, -1, "data offset is not a multiple of 512");
    if (h.sector_size != 512)
        return refuse(s, filename, -1, "sector size is not 512");
    if (h.block_size != VDI_BLOCK_SIZE)
        return refuse(s, filename, -1, "block size is not 1 MiB");
    // Ensures that each sector of the disk falls in a block that the map covers.
    if (h.disk_size > uint64_t(h.blocks_in_image) * VDI_BLOCK_SIZE)
        return refuse(s, filename, -1, "disk size larger than its blocks");
    if (!uuid_is_null(h.uuid_link))
        return refuse(s, filename, -1, "link UUID is not zero");
    if (!uuid_is_null(h.uuid_parent))
        return refuse(s, filename, -1, "parent UUID is not zero");
    if (map_bytes(h.blocks_in_image) > IMAGE_MAX_TABLE_BYTES)
        return refuse(s, filename, -EFBIG, "blocks in image too many for the block map");
    if (h.blocks_allocated > h.blocks_in_image)
        return refuse(s, filename, -EINVAL, "blocks allocated exceeds blocks in image");
    bs->total_sectors = int64_t(h.disk_size / 512);
    s->block_size = h.block_size;
    s->block_sectors = h.block_size / 512;
    s->block_map_sector = h.offset_bmap / 512;
    size_t bytes = size_t(map_bytes(h.blocks_in_image));
    // An image without blocks still gets a buffer, so no allocation of size 0 is made.
    s->block_map = static_cast<uint32_t *>(mem_alloc(bytes ? bytes : 512));
    if (bytes && bdrv_read(s->file, s->block_map_sector, reinterpret_cast<uint8_t *>(s->block_map), int(bytes / 512)) < 0)
        return refuse(s, filename, -1, "block map cannot be read");
    // Checked once here, so that reads and writes can turn an entry into a file position without a
    // further test. Two blocks sharing one entry are not refused; vdi_check reports them.
    for (uint32_t i = 0; i < h.blocks_in_image; i++) {
        uint32_t entry = load_le32(reinterpret_cast<uint8_t *>(s->block_map + i));
        if (entry != VDI_UNALLOCATED && entry >= h.blocks_in_image)
            return refuse(s, filename, -EINVAL, "block map entry beyond blocks in image");
    }
    s->pending_blocks = nullptr;
    return 0;
}

void vdi_close(BlockDeviceState *bs)
{
    VdiState *s = state_of(bs);
    mem_free(s->block_map);
    s->block_map = nullptr;
    bdrv_delete(s->file);
    s->file = nullptr;
}

void vdi_flush(BlockDeviceState *bs)
{
    bdrv_flush(state_of(bs)->file);
}

// Does no bounds check: the caller must make sure that block is below blocks_in_image.
uint32_t map_entry(const VdiState *s, uint64_t block)
{
    return load_le32(reinterpret_cast<const uint8_t *>(s->block_map + block));
}

int vdi_is_allocated(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, int *pnum)
{
    VdiState *s = state_of(bs);
    uint64_t block = uint64_t(sector_num) / s->block_sectors;
    // The answer holds only up to the end of the block. With 2048 sectors per block, 100 sectors
    // from sector 2000 give a count of 48.
    int left = int(s->block_sectors - uint64_t(sector_num) % s->block_sectors);
    *pnum = nb_sectors < left ? nb_sectors : left;
    return block < s->header.blocks_in_image && map_entry(s, block) != VDI_UNALLOCATED;
}

int vdi_make_empty(BlockDeviceState *)
{
    return 0;
}

int vdi_get_info(BlockDeviceState *bs, BlockDriverInfo *bdi)
{
    bdi->cluster_size = int(state_of(bs)->block_size);
    bdi->vm_state_offset = 0;
    return 0;
}

// Requests.

void finish(VdiAIOCB *acb, int ret);

void deferred_finish(void *opaque)
{
    auto *acb = static_cast<VdiAIOCB *>(opaque);
    bh_delete(acb->completion_bh);
    acb->completion_bh = nullptr;
    finish(acb, acb->deferred_ret);
}

void release_pending(VdiState *s, VdiAIOCB *acb);

// Ends a request with its one callback. Unless the completion is deferred, the control block is
// gone afterwards, so callers return without touching it.
void finish(VdiAIOCB *acb, int ret)
{
    if (acb->starting) {
        // The caller has not seen the control block yet: complete from a bottom half.
        acb->starting = 0;
        // With starting cleared, the second call, from deferred_finish, goes through to the end.
        acb->deferred_ret = ret;
        acb->completion_bh = bh_new(deferred_finish, acb);
        bh_schedule(acb->completion_bh);
        return;
    }
    release_pending(state_of(acb->common.device), acb);
    // Comes before the callback, since the caller may reuse its vector as soon as it is told of
    // the completion.
    bdrv_request_buffer_release(acb->vector, acb->is_write, &acb->bounce_buffer);
    mem_free_aligned(acb->new_block_buffer);
    acb->new_block_buffer = nullptr;
    acb->common.cb(acb->common.opaque, ret);
    bdrv_aiocb_release(acb);
}

// Wraps the buffer in a one-element vector and sends it to the image file. On a null result no
// request is running, and the caller has to finish the request itself.
BlockAIOCB *start_file_io(VdiAIOCB *acb, int64_t sector, uint8_t *buf, int n, BlockCompletionFunc *cb)
{
    VdiState *s = state_of(acb->common.device);
    acb->step_buffer.iov_base = buf;
    acb->step_buffer.iov_len = size_t(n) * 512;
    orva_iovec_wrap_array(&acb->step_vector, &acb->step_buffer, 1);
    acb->file_request = acb->is_write ? bdrv_aio_writev(s->file, sector, &acb->step_vector, n, cb, acb)
                                      : bdrv_aio_readv(s->file, sector, &acb->step_vector, n, cb, acb);
    return acb->file_request;
}

void vdi_aio_read_cb(void *opaque, int ret);

void read_bh(void *opaque)
{
    auto *acb = static_cast<VdiAIOCB *>(opaque);
    bh_delete(acb->completion_bh);
    // Cleared before going on, because vdi_aio_read_cb fails the request if a bottom half is still
    // set.
    acb->completion_bh = nullptr;
    vdi_aio_read_cb(acb, 0);
}

// Both starts a read and continues it after each step. The first call comes with step_sectors at
// 0, so it accounts for nothing and goes on to the first step; an empty request finishes there.
void vdi_aio_read_cb(void *opaque, int ret)
{
    auto *acb = static_cast<VdiAIOCB *>(opaque);
    VdiState *s = state_of(acb->common.device);
    acb->file_request = nullptr;
    if (ret < 0) {
        finish(acb, ret);
        return;
    }
    acb->sectors_left -= acb->step_sectors;
    if (acb->sectors_left == 0) {
        finish(acb, 0);
        return;
    }
    acb->next_sector += acb->step_sectors;
    acb->data += size_t(acb->step_sectors) * 512;
    // With 2048 sectors per block, sector 5000 is sector 904 of block 2, and the step covers at
    // most the 1144 sectors left in it.
    uint64_t block = uint64_t(acb->next_sector) / s->block_sectors;
    uint32_t in_block = uint32_t(uint64_t(acb->next_sector) % s->block_sectors);
    acb->step_sectors = int32_t(s->block_sectors - in_block);
    if (acb->step_sectors > acb->sectors_left)
        acb->step_sectors = acb->sectors_left;
    uint32_t entry = block < s->header.blocks_in_image ? map_entry(s, block) : VDI_UNALLOCATED;
    if (entry == VDI_UNALLOCATED) {
        memset(acb->data, 0, size_t(acb->step_sectors) * 512);
        if (acb->completion_bh) {
            finish(acb, -EIO);
            return;
        }
        // Goes on from the event loop instead of calling itself, so a long run of unallocated
        // blocks does not deepen the stack.
        acb->completion_bh = bh_new(read_bh, acb);
        bh_schedule(acb->completion_bh);
        return;
    }
    // With data at byte 1024, entry 3 and sector 904 in the block, this is 2 + 6144 + 904 = 7050.
    int64_t sector = int64_t(s->header.offset_data / 512) + int64_t(entry) * s->block_sectors + in_block;
    if (!start_file_io(acb, sector, acb->data, acb->step_sectors, vdi_aio_read_cb))
        finish(acb, -EIO);
}

PendingBlock *find_pending(VdiState *s, uint32_t block)
{
    for (PendingBlock *p = s->pending_blocks; p; p = p->next)
        if (p->block == block)
            return p;
    return nullptr;
}

void write_step(VdiAIOCB *acb);

// The request's whole-block write has landed (or failed): writes that waited on it go on.
void release_pending(VdiState *s, VdiAIOCB *acb)
{
    // Lets the write callback, finish and cancel all call this without knowing whether the request
    // holds a pending block.
    if (acb->allocating_block == VDI_UNALLOCATED)
        return;
    for (PendingBlock **pp = &s->pending_blocks; *pp; pp = &(*pp)->next)
        if ((*pp)->block == acb->allocating_block) {
            // The entry must be off the list before any waiter restarts; otherwise write_step
            // would find the block still pending and queue the waiter again.
            PendingBlock *p = *pp;
            *pp = p->next;
            acb->allocating_block = VDI_UNALLOCATED;
            VdiAIOCB *w = p->waiting;
            mem_free(p);
            while (w) {
                // Read first, since write_step can finish the waiter and release its control
                // block.
                VdiAIOCB *next = w->next_waiting;
                w->next_waiting = nullptr;
                write_step(w);
                w = next;
            }
            return;
        }
    acb->allocating_block = VDI_UNALLOCATED;
}

void vdi_aio_write_cb(void *opaque, int ret);

// Starts the write of the step at next_sector.
void write_step(VdiAIOCB *acb)
{
    VdiState *s = state_of(acb->common.device);
    uint64_t block = uint64_t(acb->next_sector) / s->block_sectors;
    uint32_t in_block = uint32_t(uint64_t(acb->next_sector) % s->block_sectors);
    acb->step_sectors = int32_t(s->block_sectors - in_block);
    if (acb->step_sectors > acb->sectors_left)
        acb->step_sectors = acb->sectors_left;
    // A write past the map fails, whereas a read there yields zeros.
    if (block >= s->header.blocks_in_image) {
        finish(acb, -EIO);
        return;
    }
    uint32_t entry = map_entry(s, block);
    int64_t data_sector = int64_t(s->header.offset_data / 512);
    BlockAIOCB *started;
    if (entry == VDI_UNALLOCATED) {
        if (s->header.blocks_allocated >= s->header.blocks_in_image) {
            finish(acb, -EIO);
            return;
        }
        // Map and count change in memory before the data is written. A second write to this block
        // therefore finds an entry and waits on the pending block, and does not allocate another
        // one.
        entry = s->header.blocks_allocated++;
        store_le32(reinterpret_cast<uint8_t *>(s->block_map + block), entry);
        // Done at the request's first allocation only; later ones reuse the buffer and just move
        // bmap_last. Steps run in ascending order, so the two bounds enclose every changed entry.
        if (!acb->new_block_buffer) {
            acb->new_block_buffer = static_cast<uint8_t *>(bdrv_alloc_aligned(acb->common.device, s->block_size));
            acb->bmap_first = uint32_t(block);
            acb->header_modified = 1;
        }
        acb->bmap_last = uint32_t(block);
        // The whole block is written, so sectors outside the request read as zeros. Clearing it
        // each time also removes the data of an earlier step.
        memset(acb->new_block_buffer, 0, s->block_size);
        memcpy(acb->new_block_buffer + size_t(in_block) * 512, acb->data, size_t(acb->step_sectors) * 512);
        auto *p = static_cast<PendingBlock *>(mem_alloc(sizeof(PendingBlock)));
        *p = {uint32_t(block), nullptr, s->pending_blocks};
        s->pending_blocks = p;
        acb->allocating_block = uint32_t(block);
        started = start_file_io(acb, data_sector + int64_t(entry) * s->block_sectors, acb->new_block_buffer,
                                int(s->block_sectors), vdi_aio_write_cb);
    } else if (PendingBlock *p = find_pending(s, uint32_t(block))) {
        // No file request runs while the write waits, and its position has not moved, so
        // release_pending can simply call write_step again to work out the same step.
        acb->next_waiting = p->waiting;
        p->waiting = acb;
        return;
    } else {
        // An allocated block is overwritten in place and needs no header or map write.
        started = start_file_io(acb, data_sector + int64_t(entry) * s->block_sectors + in_block, acb->data,
                                acb->step_sectors, vdi_aio_write_cb);
    }
    if (!started)
        finish(acb, -EIO);
}

// Takes a write through its phases: the data steps, one header write if blocks were allocated, one
// map write, then completion. Each phase clears its own mark before starting, so the next call
// moves on to the following one. An error in any phase ends the request.
void vdi_aio_write_cb(void *opaque, int ret)
{
    auto *acb = static_cast<VdiAIOCB *>(opaque);
    VdiState *s = state_of(acb->common.device);
    acb->file_request = nullptr;
    // Waiting writes resume as soon as the block's data is done; they do not wait for the header
    // and the map.
    release_pending(s, acb);
    if (ret < 0) {
        finish(acb, ret);
        return;
    }
    acb->sectors_left -= acb->step_sectors;
    acb->next_sector += acb->step_sectors;
    acb->data += size_t(acb->step_sectors) * 512;
    // The header and map writes come back through this function too, and must not be counted as
    // data.
    acb->step_sectors = 0;
    if (acb->sectors_left > 0) {
        write_step(acb);
        return;
    }
    if (acb->header_modified) {
        // The header sector goes out from the block buffer, then the changed map sectors.
        header_to_bytes(s->header, acb->new_block_buffer);
        acb->header_modified = 0;
        if (!start_file_io(acb, 0, acb->new_block_buffer, 1, vdi_aio_write_cb))
            finish(acb, -EIO);
        return;
    }
    if (acb->bmap_first != VDI_UNALLOCATED) {
        mem_free_aligned(acb->new_block_buffer);
        acb->new_block_buffer = nullptr;
        // A sector holds 128 entries: changes to blocks 100 through 300 touch map sectors 0 to 2,
        // so 3 sectors are written.
        uint32_t first = acb->bmap_first / 128, last = acb->bmap_last / 128;
        acb->bmap_first = VDI_UNALLOCATED;
        // Sent from the live map, so entries that other requests have set in the same sectors go
        // out as well.
        if (!start_file_io(acb, int64_t(s->block_map_sector) + first,
                           reinterpret_cast<uint8_t *>(s->block_map) + size_t(first) * 512, int(last - first + 1),
                           vdi_aio_write_cb))
            finish(acb, -EIO);
        return;
    }
    finish(acb, 0);
}

// Sets up the state that both directions start from. bdrv_request_buffer supplies one contiguous
// buffer for the vector, which the steps then walk through.
VdiAIOCB *request_new(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                      BlockCompletionFunc *cb, void *opaque, int is_write)
{
    auto *acb = static_cast<VdiAIOCB *>(bdrv_aiocb_alloc(&vdi_pool, bs, cb, opaque));
    acb->next_sector = sector_num;
    acb->vector = qiov;
    acb->sectors_left = nb_sectors;
    acb->step_sectors = 0;
    acb->bmap_first = acb->bmap_last = VDI_UNALLOCATED;
    acb->new_block_buffer = nullptr;
    acb->header_modified = 0;
    acb->file_request = nullptr;
    acb->completion_bh = nullptr;
    acb->is_write = is_write;
    acb->allocating_block = VDI_UNALLOCATED;
    acb->next_waiting = nullptr;
    acb->data = bdrv_request_buffer(bs, qiov, size_t(nb_sectors) * 512, is_write, &acb->bounce_buffer);
    // Stays set until the start call is about to return and makes finish defer, so the control
    // block is still valid when its address is handed to the caller.
    acb->starting = 1;
    return acb;
}

BlockAIOCB *vdi_aio_readv(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                          BlockCompletionFunc *cb, void *opaque)
{
    VdiAIOCB *acb = request_new(bs, sector_num, qiov, nb_sectors, cb, opaque, 0);
    vdi_aio_read_cb(acb, 0);
    acb->starting = 0;
    return &acb->common;
}

BlockAIOCB *vdi_aio_writev(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                           BlockCompletionFunc *cb, void *opaque)
{
    VdiAIOCB *acb = request_new(bs, sector_num, qiov, nb_sectors, cb, opaque, 1);
    // An empty write has no step to start, so it completes directly, by way of the deferred path.
    if (nb_sectors > 0)
        write_step(acb);
    else
        finish(acb, 0);
    acb->starting = 0;
    return &acb->common;
}

// Drops the request without calling its callback. The file request goes first, because it still
// uses the buffers freed below.
void vdi_aio_cancel(BlockAIOCB *blockacb)
{
    auto *acb = reinterpret_cast<VdiAIOCB *>(blockacb);
    VdiState *s = state_of(acb->common.device);
    if (acb->file_request)
        bdrv_aio_cancel(acb->file_request);
    acb->file_request = nullptr;
    if (acb->completion_bh)
        bh_delete(acb->completion_bh);
    acb->completion_bh = nullptr;
    // A cancelled write must leave the waiting list, or release_pending would later restart a
    // released control block. It can wait on one block at most.
    for (PendingBlock *p = s->pending_blocks; p; p = p->next)
        for (VdiAIOCB **w = &p->waiting; *w; w = &(*w)->next_waiting)
            if (*w == acb) {
                *w = acb->next_waiting;
                break;
            }
    // If this request was itself the first writer of a block, the writes queued behind it have to
    // go on.
    release_pending(s, acb);
    mem_free_aligned(acb->bounce_buffer);
    acb->bounce_buffer = nullptr;
    mem_free_aligned(acb->new_block_buffer);
    acb->new_block_buffer = nullptr;
    bdrv_aiocb_release(acb);
}

ImageOptionParam vdi_create_options[] = {
    {"size", IMAGE_OPT_SIZE, {0}, "Virtual disk size"},
    {"static", IMAGE_OPT_FLAG, {0}, "VDI static (pre-allocated) image"},
    {nullptr, 0, {0}, nullptr},
};

int vdi_create(const char *filename, ImageOptionParam *options)
{
    uint64_t size = 0;
    uint32_t type = VDI_TYPE_DYNAMIC;
    for (; options && options->name; options++) {
        if (!strcmp(options->name, "size"))
            size = options->value.n;
        else if (!strcmp(options->name, "static") && options->value.n)
            type = VDI_TYPE_STATIC;
    }
    // Rounds up, so a size of 1.5 MiB gets 2 blocks.
    uint64_t blocks = (size + VDI_BLOCK_SIZE - 1) / VDI_BLOCK_SIZE;
    // The second test also catches counts that the conversion to 32 bits cut short in the first.
    // It keeps every block number below the VDI_UNALLOCATED marker.
    if (map_bytes(uint32_t(blocks)) > IMAGE_MAX_TABLE_BYTES || blocks > 0xfffffffeu) {
        fprintf(stderr, "vdi: disk size too large\n");
        return -EFBIG;
    }
    int fd = open_cloexec(filename, O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
    if (fd < 0)
        return -errno;
    int result = 0;
    size_t bmap_bytes = size_t(map_bytes(uint32_t(blocks)));
    VdiHeader h = {};
    memcpy(h.text, VDI_TEXT, sizeof VDI_TEXT - 1);
    h.signature = VDI_SIGNATURE;
    h.version = VDI_VERSION_1_1;
    h.header_size = 0x180;
    h.image_type = type;
    h.offset_bmap = VDI_HEADER_SIZE;
    // Data starts right after the map: with 2 blocks the map takes one sector and the data begins
    // at byte 1024.
    h.offset_data = uint32_t(VDI_HEADER_SIZE + bmap_bytes);
    h.sector_size = 512;
    h.disk_size = size;
    h.block_size = VDI_BLOCK_SIZE;
    h.blocks_in_image = uint32_t(blocks);
    // In a static image all blocks count as allocated and the map below sends each block to
    // itself, so writes never have to allocate.
    h.blocks_allocated = type == VDI_TYPE_STATIC ? uint32_t(blocks) : 0;
    uuid_generate(h.uuid_image);
    uuid_generate(h.uuid_last_snap);
    uint8_t raw[VDI_HEADER_SIZE];
    header_to_bytes(h, raw);
    // A failed write is only recorded, so that the function still reaches the close at its end.
    if (write(fd, raw, sizeof raw) != ssize_t(sizeof raw))
        result = -errno;
    if (bmap_bytes) {
        // Zeroed, because the last sector can extend beyond the final entry.
        auto *bmap = static_cast<uint8_t *>(mem_alloc_zeroed(bmap_bytes));
        for (uint32_t i = 0; i < blocks; i++)
            store_le32(bmap + 4 * size_t(i), type == VDI_TYPE_STATIC ? i : VDI_UNALLOCATED);
        if (write(fd, bmap, bmap_bytes) != ssize_t(bmap_bytes))
            result = -errno;
        mem_free(bmap);
    }
    // Extends a static image to its full length without writing the data blocks; a dynamic image
    // ends after its map.
    if (type == VDI_TYPE_STATIC && ftruncate(fd, off_t(VDI_HEADER_SIZE + bmap_bytes + blocks * VDI_BLOCK_SIZE)) < 0)
        result = -errno;
    if (close(fd) < 0)
        result = -errno;
    return result;
}

// Examines the map in memory, prints each problem and returns their number; it repairs nothing.
int vdi_check(BlockDeviceState *bs)
{
    VdiState *s = state_of(bs);
    uint32_t blocks = s->header.blocks_in_image;
    int errors = 0;
    uint32_t allocated = 0;
    // Indexed by data block: remembers which guest block first claimed it, so a second claim
    // stands out.
    std::vector<uint32_t> owner(blocks, VDI_UNALLOCATED);
    for (uint32_t block = 0; block < blocks; block++) {
        uint32_t entry = map_entry(s, block);
        if (entry == VDI_UNALLOCATED)
            continue;
        if (entry >= blocks) {
            fprintf(stderr, "ERROR: block index %u too large, is %u\n", block, entry);
            errors++;
            continue;
        }
        allocated++;
        if (owner[entry] != VDI_UNALLOCATED) {
            fprintf(stderr, "ERROR: block index %u also used by %u\n", entry, entry);
            errors++;
        } else {
            owner[entry] = block;
        }
    }
    // Duplicates are included in the count. With 4 blocks, entries 0, 1, 1 and unallocated, and a
    // header count of 3, the numbers agree and only the duplicate is reported.
    if (allocated != s->header.blocks_allocated) {
        fprintf(stderr, "ERROR: allocated blocks mismatch, is %u, should be %u\n", allocated,
                s->header.blocks_allocated);
        errors++;
    }
    return errors;
}

BlockDriver bdrv_vdi = {
    .format_name = "vdi",
    .instance_size = sizeof(VdiState),
    .probe = vdi_probe,
    .open = vdi_open,
    .close = vdi_close,
    .create = vdi_create,
    .flush = vdi_flush,
    .is_allocated = vdi_is_allocated,
    .make_empty = vdi_make_empty,
    .aio_readv = vdi_aio_readv,
    .aio_writev = vdi_aio_writev,
    .get_info = vdi_get_info,
    .create_options = vdi_create_options,
    .check = vdi_check,
};

void bdrv_vdi_init(void)
{
    bdrv_register(&bdrv_vdi);
}

// Runs before main and only queues the init function, which registers the driver when it is
// called.
__attribute__((constructor(BLOCK_INIT_PRIORITY_VDI))) void vdi_module_register(void)
{
    module_init_add(bdrv_vdi_init, MODULE_INIT_BLOCK);
}

} // namespace
