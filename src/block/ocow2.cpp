// The ocow2 driver: probing, opening with every header check, closing, keys, the asynchronous
// read and write requests as step machines, compressed writes, image creation with metadata
// preallocation, and the driver record.
#include "block/ocow2.h"

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "block/block-int.h"
#include "block/cluster-request.h"
#include "core/cutils.h"
#include "core/event-loop.h"
#include "core/iov.h"
#include "core/module.h"
#include "core/option.h"
#include "core/osdep.h"

// A request, and its part in the allocations that overlapping writes wait for.
struct Ocow2Request {
    ClusterRequest req;
    // Describes the clusters of the current write step. ocow2_alloc_cluster_offset fills it, and
    // the next write_step commits and finishes it before planning again.
    ClusterAllocation allocation;
    Ocow2Request *next_dependent; // in another allocation's dependent_requests
};
// The lower requests' completions hand the step functions the ClusterRequest.
static_assert(offsetof(Ocow2Request, req) == 0);

namespace {

void ocow2_aio_cancel(BlockAIOCB *blockacb);

// The object size is that of the whole Ocow2Request, which is what allows request_new to cast the
// ClusterRequest it gets. Reads use the same pool and leave the allocation unused.
AIOCBPool ocow2_pool = {ocow2_aio_cancel, sizeof(Ocow2Request), nullptr};

Ocow2State *state_of(BlockDeviceState *bs)
{
    return static_cast<Ocow2State *>(bs->driver_state);
}

// The size test comes first so a short buffer is not read past its end. ocow2_open repeats the
// magic and version tests on the header it reads itself.
int ocow2_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size >= OCOW2_HEADER_SIZE && load_be32(buf) == OCOW2_MAGIC && load_be32(buf + 4) == OCOW2_VERSION)
        return 100;
    return 0;
}

// The header's on-disk layout, written once for both directions: f(byte offset, field) for
// every field, 32-bit and 64-bit ones alike, all big-endian.
template <typename Header, typename F>
void for_each_header_field(Header &h, F &&f)
{
    f(0, h.magic);
    f(4, h.version);
    f(8, h.backing_name_offset);
    f(16, h.backing_name_length);
    f(20, h.cluster_shift);
    f(24, h.disk_size);
    f(32, h.cipher);
    f(36, h.l1_size);
    f(40, h.l1_offset);
    f(48, h.reftable_offset);
    f(56, h.reftable_clusters);
    // ocow2_write_snapshots writes this field and the next directly at bytes 60 and 64, so moving
    // them means changing that function as well.
    f(60, h.snapshot_count);
    f(64, h.snapshot_table_offset);
}

Ocow2Header header_from_bytes(const uint8_t *b)
{
    Ocow2Header h;
    // The field's own type chooses between a 32-bit and a 64-bit load, so a header member's width
    // must match its place in the layout. Reading takes the field by reference to fill it in; the
    // writing direction takes it by value.
    for_each_header_field(h, [b](int offset, auto &field) {
        if constexpr (sizeof field == 8)
            field = load_be64(b + offset);
        else
            field = load_be32(b + offset);
    });
    return h;
}

void header_to_bytes(const Ocow2Header &h, uint8_t *b)
{
    for_each_header_field(h, [b](int offset, auto field) {
        if constexpr (sizeof field == 8)
            store_be64(b + offset, field);
        else
            store_be32(b + offset, field);
    });
}

// Walks records of a 4-byte type, a 4-byte length and data padded to 8 bytes, until an end record
// or end_offset. Unknown types are stepped over. With data at offset 80 and a length of 5, the
// next record starts at 88.
int ocow_handle_extension(BlockDeviceState *bs, uint64_t start_offset, uint64_t end_offset)
{
    Ocow2State *s = state_of(bs);
    uint64_t offset = start_offset;
    while (offset < end_offset) {
        uint8_t ext[8];
        if (offset > uint64_t(INT64_MAX) - 8 || bdrv_pread(s->file, int64_t(offset), ext, 8) != 8) {
            fprintf(stderr, "ocow_handle_extension: ERROR: pread fail from offset %llu\n",
                    (unsigned long long)offset);
            return -EINVAL;
        }
        offset += 8;
        uint32_t type = load_be32(ext), len = load_be32(ext + 4);
        if (type == OCOW2_EXT_END)
            return 0;
        if (type == OCOW2_EXT_BACKING_FORMAT) {
            // A length equal to the buffer size is refused as well, because the terminator needs
            // the last byte.
            if (len >= sizeof bs->backing_format) {
                fprintf(stderr, "ERROR: ext_backing_format: len=%u too large (>=%zu)\n", len, sizeof bs->backing_format);
                return -EINVAL;
            }
            if (bdrv_pread(s->file, int64_t(offset), bs->backing_format, int(len)) != int(len))
                return -EINVAL;
            bs->backing_format[len] = 0;
        }
        // 64-bit arithmetic: a 32-bit length cannot wrap the offset.
        offset = (offset + len + 7) & ~uint64_t(7);
    }
    return 0;
}

// Serves both ocow2_close and a failed open, which may arrive before some of these were allocated.
// That relies on the driver state starting out zeroed, so that fields not yet reached are null.
void free_open_state(Ocow2State *s, BlockDeviceState *bs)
{
    ocow2_free_snapshots(s);
    ocow2_refcount_close(bs);
    mem_free(s->l1_table);
    mem_free(s->l2_cache);
    mem_free(s->cluster_cache);
    mem_free(s->cluster_data);
    s->l1_table = nullptr;
    s->l2_cache = nullptr;
    s->cluster_cache = s->cluster_data = nullptr;
    bdrv_delete(s->file);
    s->file = nullptr;
}

// Returns err unchanged, so a failing check can print its reason and set the result in one
// statement.
int refuse(const char *filename, int err, const char *what)
{
    fprintf(stderr, "ocow2: %s: %s\n", filename, what);
    return err;
}

// Opens the file, checks the header fields, then loads the L1 table, reference counts, extensions,
// backing name and snapshots. Each later stage uses geometry computed earlier, so the order
// matters. A failed file open returns directly; failures after it go through fail to release what
// was set up.
int ocow2_open(BlockDeviceState *bs, const char *filename, int flags)
{
    Ocow2State *s = state_of(bs);
    s->bs = bs;
    int ret = bdrv_file_open(&s->file, filename, flags);
    if (ret < 0)
        return ret;

    uint8_t raw[OCOW2_HEADER_SIZE];
    // These are declared up front because C++ does not let a goto jump past an initialised
    // declaration, and the checks below jump to fail.
    Ocow2Header h;
    uint64_t l1_bytes, l1_coverage_bits, ext_end;
    int64_t file_length;
    if (bdrv_pread(s->file, 0, raw, sizeof raw) != int(sizeof raw)) {
        ret = refuse(filename, -EINVAL, "header cannot be read");
        goto fail;
    }
    h = header_from_bytes(raw);
    if (h.magic != OCOW2_MAGIC || h.version != OCOW2_VERSION) {
        ret = refuse(filename, -EINVAL, "not an ocow2 version 2 image");
        goto fail;
    }
    // Must come before the geometry below, which shifts by cluster_shift and by cluster_shift - 8;
    // an unchecked value could make those shifts undefined.
    if (h.cluster_shift < OCOW2_MIN_CLUSTER_BITS || h.cluster_shift > OCOW2_MAX_CLUSTER_BITS) {
        ret = refuse(filename, -EINVAL, "cluster size out of range");
        goto fail;
    }
    if (h.cipher > OCOW2_CIPHER_AES) {
        ret = refuse(filename, -EINVAL, "unknown cipher");
        goto fail;
    }
    if (h.disk_size > uint64_t(INT64_MAX) - (uint64_t(1) << 40)) {
        ret = refuse(filename, -EFBIG, "disk size too large");
        goto fail;
    }
    s->cipher = h.cipher;
    if (s->cipher)
        bs->encrypted = 1;
    s->cluster_shift = int32_t(h.cluster_shift);
    s->cluster_size = 1 << s->cluster_shift;
    s->cluster_sectors = s->cluster_size / 512;
    // An L2 table fills one cluster with 8-byte entries: 64 KiB clusters give a shift of 13 and
    // 8192 entries.
    s->l2_shift = s->cluster_shift - 3;
    s->l2_size = 1 << s->l2_shift;
    // A compressed entry holds a byte offset in its low bits and a sector count above it. With 64
    // KiB clusters the count takes 8 bits from bit 54, leaving 54 bits for the offset; with
    // 512-byte clusters it takes 1 bit at 61.
    s->compressed_size_shift = 62 - (s->cluster_shift - 8);
    s->compressed_size_mask = (1 << (s->cluster_shift - 8)) - 1;
    s->compressed_offset_mask = (uint64_t(1) << s->compressed_size_shift) - 1;
    bs->total_sectors = int64_t(h.disk_size / 512);

    if (uint64_t(h.reftable_clusters) << s->cluster_shift > OCOW2_MAX_REFTABLE_BYTES) {
        ret = refuse(filename, -EFBIG, "reference-count table too large");
        goto fail;
    }
    s->refcount_table_offset = h.reftable_offset;
    // Counted in 8-byte entries rather than bytes: one 64 KiB cluster of table gives 8192. The
    // limit just tested keeps the shift from growing without bound.
    s->refcount_table_size = h.reftable_clusters << (s->cluster_shift - 3);
    s->snapshot_table_offset = h.snapshot_table_offset;
    if (h.snapshot_count > OCOW2_MAX_SNAPSHOTS) {
        ret = refuse(filename, -EFBIG, "too many snapshots");
        goto fail;
    }
    s->snapshot_count = int32_t(h.snapshot_count);

    l1_coverage_bits = uint64_t(s->cluster_shift + s->l2_shift);
    {
        // Number of L1 entries the disk needs, rounded up, which is also the index where the
        // machine state begins. With 64 KiB clusters, 1 GiB gives 2 and one byte more gives 3.
        // Testing the remainder avoids adding to disk_size before the shift.
        uint64_t index = h.disk_size >> l1_coverage_bits;
        if (h.disk_size & ((uint64_t(1) << l1_coverage_bits) - 1))
            index++;
        if (index * 8 > OCOW2_MAX_L1_BYTES) {
            ret = refuse(filename, -EFBIG, "disk size needs an L1 table too large");
            goto fail;
        }
        s->vm_state_l1_index = int32_t(index);
    }
    l1_bytes = uint64_t(h.l1_size) * 8;
    if (l1_bytes > OCOW2_MAX_L1_BYTES) {
        ret = refuse(filename, -EFBIG, "L1 table too large");
        goto fail;
    }
    s->l1_size = int32_t(h.l1_size);
    // A longer table is accepted: entries from vm_state_l1_index on map saved machine state rather
    // than the disk.
    if (s->l1_size < s->vm_state_l1_index) {
        ret = refuse(filename, -EINVAL, "L1 table shorter than the disk");
        goto fail;
    }
    file_length = bdrv_getlength(s->file);
    // The tables must lie inside the file: a damaged offset would otherwise read as zeros.
    if (l1_bytes && (h.l1_offset > uint64_t(file_length) || l1_bytes > uint64_t(file_length) - h.l1_offset)) {
        ret = refuse(filename, -EINVAL, "L1 table outside the file");
        goto fail;
    }
    // The offset is compared first so that the subtraction after it cannot wrap. Comparing the
    // size with what is left of the file also avoids a sum of two header values that might
    // overflow.
    if (h.reftable_clusters && (h.reftable_offset > uint64_t(file_length) ||
                                (uint64_t(h.reftable_clusters) << s->cluster_shift) > uint64_t(file_length) - h.reftable_offset)) {
        ret = refuse(filename, -EINVAL, "reference-count table outside the file");
        goto fail;
    }
    // Tests just the start, since the table's length is not in the header; ocow2_read_snapshots
    // applies the size limit as it goes through the entries.
    if (h.snapshot_count && h.snapshot_table_offset >= uint64_t(file_length)) {
        ret = refuse(filename, -EINVAL, "snapshot table outside the file");
        goto fail;
    }
    s->l1_offset = h.l1_offset;
    if (s->l1_size > 0) {
        size_t buf_bytes = (size_t(l1_bytes) + 511) & ~size_t(511);
        s->l1_table = static_cast<uint64_t *>(mem_alloc_zeroed(buf_bytes));
        if (h.l1_offset > uint64_t(INT64_MAX) - l1_bytes ||
            bdrv_pread(s->file, int64_t(s->l1_offset), s->l1_table, int(l1_bytes)) != int(l1_bytes)) {
            ret = refuse(filename, -EINVAL, "L1 table cannot be read");
            goto fail;
        }
        for (int i = 0; i < s->l1_size; i++)
            s->l1_table[i] = be64_to_host(s->l1_table[i]);
    } else {
        // An image without L1 entries still gets a small zeroed table, so l1_table is not null
        // after an open that succeeds.
        s->l1_table = static_cast<uint64_t *>(mem_alloc_zeroed(512));
    }

    s->l2_cache = static_cast<uint64_t *>(mem_alloc_zeroed(size_t(s->l2_size) * OCOW2_L2_CACHE_SIZE * 8));
    s->cluster_cache = static_cast<uint8_t *>(mem_alloc(size_t(s->cluster_size)));
    s->cluster_data = static_cast<uint8_t *>(mem_alloc(size_t(OCOW2_CRYPT_CLUSTERS) * size_t(s->cluster_size) + 512));
    // All ones is no real cluster offset, so the uninitialised cluster_cache is not mistaken for a
    // decompressed cluster. ocow2_aio_writev uses the same value to drop the cached one.
    s->cluster_cache_offset = ~uint64_t(0);

    if (s->refcount_table_size > 0 && h.reftable_offset > uint64_t(INT64_MAX) - (uint64_t(h.reftable_clusters) << s->cluster_shift)) {
        ret = refuse(filename, -EINVAL, "reference-count table offset out of range");
        goto fail;
    }
    ret = ocow2_refcount_init(bs);
    if (ret < 0) {
        ret = refuse(filename, -EINVAL, "reference-count table cannot be read");
        goto fail;
    }
    s->cluster_allocs = nullptr;

    // Extensions lie between the fixed header and the backing file name. Without a name the walk
    // may go on to the end of the first cluster.
    ext_end = h.backing_name_offset ? h.backing_name_offset : uint64_t(s->cluster_size);
    if (ocow_handle_extension(bs, OCOW2_HEADER_SIZE, ext_end) < 0) {
        ret = refuse(filename, -EINVAL, "bad header extension");
        goto fail;
    }
    if (h.backing_name_offset) {
        // Takes at most 1023 bytes of the name, and the terminator goes in the byte after them. A
        // longer name is cut rather than refused.
        uint32_t len = h.backing_name_length < 1023 ? h.backing_name_length : 1023;
        if (h.backing_name_offset > uint64_t(INT64_MAX) - len ||
            bdrv_pread(s->file, int64_t(h.backing_name_offset), bs->backing_file, int(len)) != int(len)) {
            ret = refuse(filename, -EINVAL, "backing file name cannot be read");
            goto fail;
        }
        bs->backing_file[len] = 0;
    }
    if (ocow2_read_snapshots(s) < 0) {
        ret = refuse(filename, -EINVAL, "snapshot table cannot be read");
        goto fail;
    }
    return 0;

fail:
    free_open_state(s, bs);
    // The flag was set as soon as the cipher field was read, so a failed open has to take it back.
    bs->encrypted = 0;
    return ret;
}

void ocow2_close(BlockDeviceState *bs)
{
    free_open_state(state_of(bs), bs);
}

void ocow2_flush(BlockDeviceState *bs)
{
    bdrv_flush(state_of(bs)->file);
}

int ocow2_set_key(BlockDeviceState *bs, const char *key)
{
    Ocow2State *s = state_of(bs);
    // The request steps test cipher_active, not cipher, so encryption and decryption take effect
    // from this call on. For an image without a cipher the copied value is 0 and data stays plain.
    s->cipher_active = s->cipher;
    return aes_set_image_key(key, &s->encrypt_key, &s->decrypt_key);
}

int ocow2_make_empty(BlockDeviceState *)
{
    return 0;
}

int ocow2_get_info(BlockDeviceState *bs, BlockDriverInfo *bdi)
{
    Ocow2State *s = state_of(bs);
    bdi->cluster_size = s->cluster_size;
    // The same offset that vmstate_io computes for position 0; the two must stay in step.
    bdi->vm_state_offset = int64_t(s->vm_state_l1_index) << (s->cluster_shift + s->l2_shift);
    return 0;
}

int ocow2_is_allocated(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, int *pnum)
{
    *pnum = nb_sectors;
    // pnum goes in as the number of sectors asked for, and the lookup may shorten it to the run
    // the answer holds for. Compressed clusters count as allocated, and the backing file is not
    // consulted.
    uint64_t cluster_offset = ocow2_lookup_cluster(state_of(bs), uint64_t(sector_num) << 9, pnum);
    return cluster_offset != 0;
}

// Asynchronous requests.

void read_step(void *opaque, int ret);

void read_step_bh(void *opaque)
{
    auto *acb = static_cast<ClusterRequest *>(opaque);
    // The bottom half is deleted and the field cleared before the step runs, since read_step may
    // schedule another one and schedule_read_step treats a set field as an error.
    bh_delete(acb->bh);
    acb->bh = nullptr;
    read_step(acb, 0);
}

// Used when a step needed no lower request. Going back to the event loop instead of calling
// read_step directly keeps a long run of zero or compressed clusters from nesting one call per
// step.
void schedule_read_step(ClusterRequest *acb)
{
    if (acb->bh) {
        cluster_request_finish(acb, -EIO);
        return;
    }
    acb->bh = bh_new(read_step_bh, acb);
    bh_schedule(acb->bh);
}

// Runs once to start a read and again each time a step is done. It finishes the previous step,
// then looks up the next run of sectors and serves it from the backing device, as zeros, from the
// decompressed cluster or from the image file.
void read_step(void *opaque, int ret)
{
    auto *acb = static_cast<ClusterRequest *>(opaque);
    BlockDeviceState *bs = acb->common.device;
    Ocow2State *s = state_of(bs);
    acb->lower_request = nullptr;
    if (ret < 0) {
        cluster_request_finish(acb, ret);
        return;
    }
    // Decrypts the previous step in place, and has to do so before cluster_request_advance moves
    // data and next_sector on. Sectors from the backing device have a cluster_offset of 0, so they
    // and compressed clusters are left as they are.
    if (acb->cluster_offset && !(acb->cluster_offset & OFLAG_COMPRESSED) && s->cipher_active)
        ocow2_crypt_sectors(s, acb->next_sector, acb->data, acb->data, acb->step_sectors, 0, &s->decrypt_key);

    if (cluster_request_advance(acb)) {
        cluster_request_finish(acb, 0);
        return;
    }

    // Goes in as all that remains and comes back as the length of the run that one lookup result
    // covers.
    acb->step_sectors = acb->remaining_sectors;
    acb->cluster_offset = ocow2_lookup_cluster(s, uint64_t(acb->next_sector) << 9, &acb->step_sectors);
    if (acb->step_sectors <= 0) {
        cluster_request_finish(acb, -EIO);
        return;
    }
    // cluster_sectors is a power of two, so the mask gives the position within the cluster: with
    // 128 sectors, sector 300 is at 44.
    int index_in_cluster = int(acb->next_sector & (s->cluster_sectors - 1));

    if (!acb->cluster_offset) {
        if (bs->backing_device) {
            // n1 may be less than the step. step_sectors keeps the full length, so the request
            // moves past the whole step and does not ask again for sectors beyond n1.
            int n1 = ocow2_backing_clip(bs->backing_device, acb->next_sector, acb->data, acb->step_sectors);
            if (n1 > 0) {
                if (!cluster_request_start_lower(acb, bs->backing_device, acb->next_sector, acb->data, n1,
                                                 read_step))
                    cluster_request_finish(acb, -EIO);
            } else {
                schedule_read_step(acb);
            }
        } else {
            memset(acb->data, 0, size_t(512) * size_t(acb->step_sectors));
            schedule_read_step(acb);
        }
    } else if (acb->cluster_offset & OFLAG_COMPRESSED) {
        if (ocow2_inflate_cluster(s, acb->cluster_offset) < 0) {
            cluster_request_finish(acb, -EIO);
            return;
        }
        // cluster_cache is shared by all requests on this image, so the sectors are copied out at
        // once, before the event loop can run another request that inflates a different cluster.
        memcpy(acb->data, s->cluster_cache + index_in_cluster * 512, size_t(512) * size_t(acb->step_sectors));
        schedule_read_step(acb);
    } else {
        // The offset becomes a sector number below, and the shift would silently drop these low
        // bits.
        if (acb->cluster_offset & 511) {
            cluster_request_finish(acb, -EIO);
            return;
        }
        if (!cluster_request_start_lower(acb, s->file, int64_t(acb->cluster_offset >> 9) + index_in_cluster,
                                         acb->data, acb->step_sectors, read_step))
            cluster_request_finish(acb, -EIO);
    }
}

// Each run settles the allocation of the step just written and then plans and starts the next. L2
// entries are thus updated after the data they point to has been written.
void write_step(void *opaque, int ret)
{
    auto *w = static_cast<Ocow2Request *>(opaque);
    ClusterRequest *acb = &w->req;
    BlockDeviceState *bs = acb->common.device;
    Ocow2State *s = state_of(bs);
    acb->lower_request = nullptr;
    // A failed write skips the commit, so no L2 entry comes to refer to clusters without their
    // data. The allocation is finished either way, because other writes may be waiting for it. On
    // the first run it is all zeros from request_new.
    if (ret >= 0)
        ret = ocow2_commit_allocation(bs, &w->allocation);
    ocow2_finish_allocation(s, &w->allocation);
    if (ret < 0) {
        cluster_request_finish(acb, ret);
        return;
    }

    if (cluster_request_advance(acb)) {
        cluster_request_finish(acb, 0);
        return;
    }

    int index_in_cluster = int(acb->next_sector & (s->cluster_sectors - 1));
    // Counted in sectors from the start of the first cluster. With 128-sector clusters, sector 300
    // and 200 sectors remaining, the index is 44 and the end 244. An encrypted step is cut to what
    // the cluster_data buffer can hold.
    int n_end = index_in_cluster + acb->remaining_sectors;
    if (s->cipher_active && n_end > OCOW2_CRYPT_CLUSTERS * s->cluster_sectors)
        n_end = OCOW2_CRYPT_CLUSTERS * s->cluster_sectors;
    ret = ocow2_alloc_cluster_offset(bs, uint64_t(acb->next_sector) << 9, index_in_cluster, n_end,
                                     &acb->step_sectors, &w->allocation);
    if (ret < 0) {
        cluster_request_finish(acb, ret);
        return;
    }
    acb->cluster_offset = w->allocation.cluster_offset;

    // Another write in flight is allocating the same clusters. This request puts itself at the
    // head of that allocation's list and returns with no lower request running;
    // ocow2_restart_dependents later calls write_step again.
    if (w->allocation.nb_clusters == 0 && w->allocation.depends_on) {
        // Runs again when the allocation it overlaps has updated its L2 entries.
        w->next_dependent = w->allocation.depends_on->dependent_requests;
        w->allocation.depends_on->dependent_requests = w;
        return;
    }
    if (acb->cluster_offset & 511) {
        // The allocation is finished before the request is completed, since it is stored inside
        // the request and other writes may be queued on it. The failed start below keeps the same
        // order.
        ocow2_finish_allocation(s, &w->allocation);
        cluster_request_finish(acb, -EIO);
        return;
    }
    const uint8_t *src = acb->data;
    if (s->cipher_active) {
        // Allocated at the first encrypted step and reused by the later ones. Encryption goes into
        // this buffer because acb->data must keep the plain text the caller handed over.
        if (!acb->cluster_data)
            acb->cluster_data = static_cast<uint8_t *>(
                bdrv_alloc_aligned(bs, size_t(OCOW2_CRYPT_CLUSTERS) * size_t(s->cluster_size)));
        ocow2_crypt_sectors(s, acb->next_sector, acb->cluster_data, acb->data, acb->step_sectors, 1, &s->encrypt_key);
        src = acb->cluster_data;
    }
    if (!cluster_request_start_lower(acb, s->file, int64_t(acb->cluster_offset >> 9) + index_in_cluster,
                                     const_cast<uint8_t *>(src), acb->step_sectors, write_step)) {
        ocow2_finish_allocation(s, &w->allocation);
        cluster_request_finish(acb, -EIO);
    }
}

// The cast is valid because req is the first member and the pool allocates whole Ocow2Request
// objects. The cleared allocation gives the first write_step nothing to commit and no dependency
// to follow.
Ocow2Request *request_new(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                          BlockCompletionFunc *cb, void *opaque, int is_write)
{
    auto *acb = reinterpret_cast<Ocow2Request *>(
        cluster_request_new(&ocow2_pool, bs, sector_num, qiov, nb_sectors, cb, opaque, is_write));
    acb->next_dependent = nullptr;
    memset(&acb->allocation, 0, sizeof acb->allocation);
    return acb;
}

BlockAIOCB *ocow2_aio_readv(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                            BlockCompletionFunc *cb, void *opaque)
{
    return cluster_request_start(&request_new(bs, sector_num, qiov, nb_sectors, cb, opaque, 0)->req, read_step);
}

BlockAIOCB *ocow2_aio_writev(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                             BlockCompletionFunc *cb, void *opaque)
{
    // The write may replace a cluster whose decompressed contents are cached, so the cache is
    // invalidated before the request starts.
    state_of(bs)->cluster_cache_offset = ~uint64_t(0);
    return cluster_request_start(&request_new(bs, sector_num, qiov, nb_sectors, cb, opaque, 1)->req, write_step);
}

void ocow2_aio_cancel(BlockAIOCB *blockacb)
{
    auto *acb = reinterpret_cast<Ocow2Request *>(blockacb);
    Ocow2State *s = state_of(acb->req.common.device);
    // Stops the lower work first, so that no completion enters a step function while the request
    // is being taken apart.
    cluster_request_stop(&acb->req);
    // Out of the waiting list of the allocation it depends on, and its own allocation out of
    // the in-flight list (the requests waiting for it re-plan).
    if (ClusterAllocation *dep = acb->allocation.depends_on) {
        // Walks pointers to links rather than nodes, so removing the head of the list needs no
        // special case.
        for (Ocow2Request **p = &dep->dependent_requests; *p; p = &(*p)->next_dependent)
            if (*p == acb) {
                *p = acb->next_dependent;
                break;
            }
        acb->allocation.depends_on = nullptr;
    }
    // Finishing may restart writes waiting for this one. It comes before cluster_request_discard
    // because the allocation and its list of waiters are part of the request's own memory.
    ocow2_finish_allocation(s, &acb->allocation);
    acb->allocation.nb_clusters = 0;
    cluster_request_discard(&acb->req);
}

int ocow2_write_compressed(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    Ocow2State *s = state_of(bs);
    // A length of 0 marks the end of a series of compressed writes. Compressed data may end at any
    // byte, so the file is extended to a whole sector: 1000 bytes become 1024.
    if (nb_sectors == 0) {
        int64_t len = bdrv_getlength(s->file);
        if (len >= 0)
            bdrv_truncate(s->file, (len + 511) & ~int64_t(511));
        return 0;
    }
    if (nb_sectors != s->cluster_sectors)
        return -EINVAL;
    // Slightly more than a cluster, because deflate can enlarge data it cannot compress: 65536
    // bytes get a buffer of 65729.
    size_t out_size = size_t(s->cluster_size) + size_t(s->cluster_size) / 1000 + 128;
    auto *out_buf = static_cast<uint8_t *>(mem_alloc(out_size));
    int out_len;
    int ret = ocow2_deflate_cluster(buf, s->cluster_size, out_buf, out_size, &out_len);
    if (ret < 0) {
        mem_free(out_buf);
        return -1;
    }
    int result = 0;
    // Data that does not shrink, or a cluster this image already owns (whose entry cannot
    // become compressed in place), is written as a normal cluster.
    int n = s->cluster_sectors;
    // n is needed as the lookup's length argument; just the mapping of the first sector matters
    // here. A count above 1 means the cluster is shared, for example with a snapshot, and does not
    // count as owned.
    uint64_t existing = ocow2_lookup_cluster(s, uint64_t(sector_num) << 9, &n);
    bool owned = false;
    if (existing && !(existing & OFLAG_COMPRESSED)) {
        int64_t idx = int64_t(existing >> s->cluster_shift);
        owned = ocow2_get_refcount(s, idx) == 1;
    }
    if (!ret || out_len >= s->cluster_size || owned) {
        // Goes through bs, so the ordinary write path allocates the cluster and encrypts it if a
        // key is set.
        result = bdrv_write(bs, sector_num, buf, s->cluster_sectors) < 0 ? -1 : 0;
    } else {
        uint64_t cluster_offset = ocow2_alloc_compressed_cluster(bs, uint64_t(sector_num) << 9, out_len);
        if (!cluster_offset || !(cluster_offset & OFLAG_COMPRESSED)) {
            result = -1;
        } else {
            // Removes the flag and the size field from the L2 entry, leaving the byte offset in
            // the file, which need not be aligned to a sector.
            cluster_offset &= s->compressed_offset_mask;
            if (bdrv_pwrite(s->file, int64_t(cluster_offset), out_buf, out_len) != out_len)
                result = -1;
        }
    }
    mem_free(out_buf);
    return result;
}

} // namespace

// Returns 1 when the whole input was compressed, 0 when the output buffer filled up first, and -1
// on an error. ocow2_write_compressed takes 0 as a reason to store the cluster uncompressed.
int ocow2_deflate_cluster(const uint8_t *in, int size, uint8_t *out, size_t out_size, int *out_len)
{
    z_stream strm = {};
    // Negative window bits select raw deflate, without zlib header or checksum, using a 4 KiB
    // window. ocow2_inflate_cluster_bytes must be set up with the same value.
    if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return -1;
    strm.avail_in = uInt(size);
    strm.next_in = const_cast<uint8_t *>(in);
    strm.avail_out = uInt(out_size);
    strm.next_out = out;
    int ret = deflate(&strm, Z_FINISH);
    *out_len = int(strm.next_out - out);
    deflateEnd(&strm);
    if (ret != Z_STREAM_END && ret != Z_OK)
        return -1;
    return ret == Z_STREAM_END ? 1 : 0;
}

int ocow2_inflate_cluster_bytes(const uint8_t *in, int in_size, uint8_t *out, int out_size)
{
    z_stream strm = {};
    strm.next_in = const_cast<uint8_t *>(in);
    strm.avail_in = uInt(in_size);
    strm.next_out = out;
    strm.avail_out = uInt(out_size);
    if (inflateInit2(&strm, -12) != Z_OK)
        return -1;
    // Z_BUF_ERROR is accepted below because zlib reports it when the output is full before the end
    // marker has been seen. The exact length test then separates a full cluster from truncated
    // input.
    int ret = inflate(&strm, Z_FINISH);
    int out_len = int(strm.next_out - out);
    inflateEnd(&strm);
    // The stream need not be seen to end: a full cluster is all there is to read.
    if ((ret != Z_STREAM_END && ret != Z_BUF_ERROR) || out_len != out_size)
        return -1;
    return 0;
}

namespace {

// Image creation.

ImageOptionParam ocow2_create_options[] = {
    {"size", IMAGE_OPT_SIZE, {0}, "Virtual disk size"},
    {"backing_file", IMAGE_OPT_STRING, {0}, "File name of a base image"},
    {"backing_fmt", IMAGE_OPT_STRING, {0}, "Image format of the base image"},
    {"encryption", IMAGE_OPT_FLAG, {0}, "Encrypt the image"},
    {"cluster_size", IMAGE_OPT_SIZE, {0}, "ocow2 cluster size"},
    {"preallocation", IMAGE_OPT_STRING, {0}, "Preallocation mode (allowed values: off, metadata)"},
    {nullptr, 0, {0}, nullptr},
};

// For x of 0 or more and positive d: 65537 over 65536 gives 2, and 0 gives 0.
int64_t ceil_div(int64_t x, int64_t d)
{
    return (x + d - 1) / d;
}

// Reopens the new image and maps its whole disk, writing tables but no data. It reports nothing to
// the caller and stops at the first failure. The format name is checked because state_of would
// misread another driver's state.
void preallocate(const char *filename)
{
    BlockDeviceState *bs = bdrv_new("");
    if (bdrv_open(bs, filename, BDRV_OPEN_WRITEBACK) < 0 || !bs->driver || strcmp(bs->driver->format_name, "ocow2")) {
        bdrv_delete(bs);
        return;
    }
    Ocow2State *s = state_of(bs);
    int64_t remaining = bdrv_getlength(bs) >> 9;
    uint64_t offset = 0;
    ClusterAllocation meta = {};
    int num = 0;
    while (remaining > 0) {
        // 4194303 sectors are 2147483136 bytes, just within a signed 32-bit count. The allocation
        // call may lower num further, and the loop advances by the value it returns.
        num = remaining > 4194303 ? 4194303 : int(remaining);
        if (ocow2_alloc_cluster_offset(bs, offset, 0, num, &num, &meta) < 0)
            break;
        if (ocow2_commit_allocation(bs, &meta) < 0) {
            // Without a commit no L2 entry refers to these clusters, so they are freed again
            // before the allocation is finished.
            ocow2_free_any_clusters(s, meta.cluster_offset, meta.nb_clusters);
            ocow2_finish_allocation(s, &meta);
            break;
        }
        ocow2_finish_allocation(s, &meta);
        remaining -= num;
        offset += uint64_t(num) * 512;
    }
    // Writes the last sector of the last allocation so that the file reaches that far. With a
    // cluster offset of 327680 and num 128, that is sector 640 + 128 - 1 = 767.
    if (meta.cluster_offset != 0 && num > 0) {
        uint8_t zero[512] = {};
        bdrv_write(s->file, int64_t(meta.cluster_offset >> 9) + num - 1, zero, 1);
    }
    bdrv_delete(bs);
}

} // namespace

void ocow2_restart_dependents(Ocow2Request *req)
{
    while (req) {
        // Saved first, because write_step may complete the request, or queue it on another
        // allocation and overwrite its link.
        Ocow2Request *next = req->next_dependent;
        req->next_dependent = nullptr;
        req->allocation.depends_on = nullptr;
        write_step(req, 0);
        req = next;
    }
}

// Works out the layout in memory, in the order header with extension and backing name, L1 table,
// reference-count table, reference-count blocks, and then writes it. The options are checked
// before the file is opened, so a refused request leaves an existing file untouched.
int ocow2_create(const char *filename, ImageOptionParam *options)
{
    int64_t total_size = 0;
    const char *backing_file = nullptr, *backing_format = nullptr, *prealloc_text = nullptr;
    int flags = 0;
    int64_t cluster_size = OCOW2_DEFAULT_CLUSTER_SIZE;
    for (; options && options->name; options++) {
        if (!strcmp(options->name, "size"))
            total_size = int64_t(options->value.n / 512);
        else if (!strcmp(options->name, "backing_file"))
            backing_file = options->value.s;
        else if (!strcmp(options->name, "backing_fmt"))
            backing_format = options->value.s;
        else if (!strcmp(options->name, "encryption"))
            flags = options->value.n ? 1 : 0;
        else if (!strcmp(options->name, "cluster_size") && options->value.n)
            cluster_size = int64_t(options->value.n);
        else if (!strcmp(options->name, "preallocation"))
            prealloc_text = options->value.s;
    }
    bool prealloc = false;
    if (prealloc_text && strcmp(prealloc_text, "off")) {
        if (strcmp(prealloc_text, "metadata")) {
            fprintf(stderr, "Invalid preallocation mode: '%s'\n", prealloc_text);
            return -EINVAL;
        }
        prealloc = true;
    }
    // Preallocation maps every cluster of the disk, and a mapped cluster is read from this image
    // instead of the backing file, whose contents would be hidden.
    if (backing_file && prealloc) {
        fprintf(stderr, "Backing file and preallocation cannot be used at the same time\n");
        return -EINVAL;
    }
    // The disk must stay within what the L1 table and reference counts can describe here.
    if (total_size > (int64_t(1) << 53)) {
        fprintf(stderr, "ocow2: disk size too large\n");
        return -EFBIG;
    }

    int cluster_bits = 0;
    // Finds the smallest power of two not below the requested size, which the next test compares
    // with it: 65536 gives 16 bits and passes, while 100000 gives 17 bits, or 131072, and is
    // refused.
    while (cluster_bits < 63 && (int64_t(1) << cluster_bits) < cluster_size)
        cluster_bits++;
    if ((int64_t(1) << cluster_bits) != cluster_size || cluster_bits < OCOW2_MIN_CLUSTER_BITS ||
        cluster_bits > OCOW2_MAX_CLUSTER_BITS) {
        fprintf(stderr, "Cluster size must be a power of two between %d and %dk\n", 1 << OCOW2_MIN_CLUSTER_BITS,
                1 << (OCOW2_MAX_CLUSTER_BITS - 10));
        return -EINVAL;
    }
    int64_t C = cluster_size;
    // total_size counts sectors and is at most 2^53, so the product is at most 2^62.
    uint64_t disk_bytes = uint64_t(total_size) * 512;

    Ocow2Header h = {};
    h.magic = OCOW2_MAGIC;
    h.version = OCOW2_VERSION;
    h.disk_size = disk_bytes;
    int64_t header_size = OCOW2_HEADER_SIZE;
    int64_t ext_size = 0;
    // An empty backing format means none: no extension, the name right after the header.
    if (backing_format && !*backing_format)
        backing_format = nullptr;
    if (backing_file) {
        if (backing_format) {
            // Eight bytes of type and length plus the name, padded to 8: a 5-letter format takes
            // 16 bytes. This must match both the padding written below and the steps
            // ocow_handle_extension takes.
            ext_size = (8 + int64_t(strlen(backing_format)) + 7) & ~int64_t(7);
            header_size += ext_size;
        }
        h.backing_name_offset = uint64_t(header_size);
        h.backing_name_length = uint32_t(strlen(backing_file));
        header_size += int64_t(strlen(backing_file));
    }
    h.cluster_shift = uint32_t(cluster_bits);
    header_size = (header_size + 7) & ~int64_t(7);
    h.cipher = flags ? OCOW2_CIPHER_AES : OCOW2_CIPHER_NONE;
    // One L1 entry covers a cluster of L2 entries, each mapping one cluster: 2^29 bytes at 16
    // cluster bits, so a 10 GiB disk needs 20 entries.
    int shift = 2 * cluster_bits - 3;
    int64_t l1_size = int64_t((disk_bytes + (uint64_t(1) << shift) - 1) >> shift);
    // What the open would refuse is not created: the table is also written from memory here.
    if (uint64_t(l1_size) * 8 > OCOW2_MAX_L1_BYTES) {
        fprintf(stderr, "ocow2: disk size too large for %" PRId64 "-byte clusters\n", C);
        return -EFBIG;
    }
    h.l1_size = uint32_t(l1_size);
    int64_t l1_offset = (header_size + C - 1) & ~(C - 1);
    h.l1_offset = uint64_t(l1_offset);
    int64_t offset = l1_offset + ((l1_size * 8 + C - 1) & ~(C - 1));

    int fd = open_cloexec(filename, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;

    auto N = [C](int64_t x) { return ceil_div(x, C); };
    // The blocks hold 2 bytes per cluster and must also count themselves and their table, so the
    // number is recomputed until it settles. With 64 KiB clusters and offset at 131072, one block
    // and one table cluster make 4 clusters in all, which one block still covers.
    int64_t blocks = N(2 * N(offset)), table_clusters;
    for (;;) {
        table_clusters = N(8 * blocks);
        int64_t total = N(offset) + blocks + table_clusters;
        int64_t next = N(2 * total);
        if (next == blocks)
            break;
        blocks = next;
    }
    h.reftable_offset = uint64_t(offset);
    h.reftable_clusters = uint32_t(table_clusters);
    int64_t blocks_offset = offset + table_clusters * C;

    auto *table = static_cast<uint64_t *>(mem_alloc_zeroed(size_t(table_clusters * C)));
    for (int64_t i = 0; i < blocks; i++)
        table[i] = host_to_be64(uint64_t(blocks_offset + i * C));
    // The blocks lie one after another in the file, so a single array indexed by cluster number
    // spans all of them.
    auto *counts = static_cast<uint16_t *>(mem_alloc_zeroed(size_t(blocks * C)));
    auto count_range = [&](int64_t o, int64_t size) {
        // An empty L1 table must not be counted: with size 0 the last byte would fall in the
        // cluster before o.
        if (size <= 0)
            return;
        for (int64_t c = o / C; c <= (o + size - 1) / C; c++)
            counts[c] = host_to_be16(uint16_t(be16_to_host(counts[c]) + 1));
    };
    count_range(0, header_size);
    count_range(l1_offset, l1_size * 8);
    count_range(int64_t(h.reftable_offset), table_clusters * C);
    count_range(blocks_offset, blocks * C);

    uint8_t raw[OCOW2_HEADER_SIZE];
    header_to_bytes(h, raw);
    // The header, extension and name go out in sequence from the file position, so their order and
    // lengths must add up to backing_name_offset. The pwrite calls further down leave that
    // position alone.
    bool ok = write(fd, raw, sizeof raw) == ssize_t(sizeof raw);
    if (backing_file) {
        if (backing_format) {
            uint8_t ext[8];
            store_be32(ext, OCOW2_EXT_BACKING_FORMAT);
            store_be32(ext + 4, uint32_t(strlen(backing_format)));
            ok &= write(fd, ext, 8) == 8;
            size_t fl = strlen(backing_format);
            ok &= write(fd, backing_format, fl) == ssize_t(fl);
            uint8_t pad[8] = {};
            size_t padding = size_t(ext_size) - 8 - fl;
            ok &= write(fd, pad, padding) == ssize_t(padding);
        }
        size_t bl = strlen(backing_file);
        ok &= write(fd, backing_file, bl) == ssize_t(bl);
    }
    if (l1_size > 0) {
        // The empty L1 is written out so that the file covers it; ocow2_open refuses a table that
        // lies outside the file.
        auto *zero = static_cast<uint8_t *>(mem_alloc_zeroed(size_t(l1_size * 8)));
        ok &= pwrite(fd, zero, size_t(l1_size * 8), l1_offset) == ssize_t(l1_size * 8);
        mem_free(zero);
    }
    ok &= pwrite(fd, table, size_t(table_clusters * C), int64_t(h.reftable_offset)) == ssize_t(table_clusters * C);
    ok &= pwrite(fd, counts, size_t(blocks * C), blocks_offset) == ssize_t(blocks * C);
    (void)ok; // layout write errors are not reported, as before; the image then fails to open
    mem_free(table);
    mem_free(counts);
    // Closed before preallocate opens the same file by name.
    close(fd);
    if (prealloc)
        preallocate(filename);
    return 0;
}

namespace {

// instance_size gives the size of the driver_state that state_of casts to, so the two have to name
// the same type.
BlockDriver bdrv_ocow2 = {
    .format_name = "ocow2",
    .instance_size = sizeof(Ocow2State),
    .probe = ocow2_probe,
    .open = ocow2_open,
    .close = ocow2_close,
    .create = ocow2_create,
    .flush = ocow2_flush,
    .is_allocated = ocow2_is_allocated,
    .set_key = ocow2_set_key,
    .make_empty = ocow2_make_empty,
    .aio_readv = ocow2_aio_readv,
    .aio_writev = ocow2_aio_writev,
    .write_compressed = ocow2_write_compressed,
    .snapshot_create = ocow2_snapshot_create,
    .snapshot_goto = ocow2_snapshot_goto,
    .snapshot_delete = ocow2_snapshot_delete,
    .snapshot_list = ocow2_snapshot_list,
    .get_info = ocow2_get_info,
    .save_vmstate = ocow2_save_vmstate,
    .load_vmstate = ocow2_load_vmstate,
    .create_options = ocow2_create_options,
    .check = ocow2_check,
};

void bdrv_ocow2_init(void)
{
    bdrv_register(&bdrv_ocow2);
}

// Runs before main, as a constructor, and just queues bdrv_ocow2_init for the block stage. The
// priority fixes its place among other constructors.
__attribute__((constructor(BLOCK_INIT_PRIORITY_OCOW2))) void ocow2_module_register(void)
{
    module_init_add(bdrv_ocow2_init, MODULE_INIT_BLOCK);
}

} // namespace
