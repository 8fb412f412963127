// ocow2 internal snapshots (the table in memory and on disk, create, revert, delete, list, the
// snapshot-wide reference pass) and the machine-state area past the virtual disk.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "block/ocow2.h"
#include "core/cutils.h"

namespace {

// Rounds up to a multiple of 8: 61 becomes 64 and 64 stays 64. Entries in the snapshot table start
// on such offsets, so the reader, the size computation and the writer all go through this function
// and must keep agreeing.
int64_t align8(int64_t v)
{
    return (v + 7) & ~int64_t(7);
}

// Goes through the ids completely before looking at names, so a snapshot named "2" cannot hide the
// one whose id is "2". The result points into s->snapshots and becomes stale once the array is
// reallocated or its entries are moved.
Ocow2Snapshot *find_snapshot(Ocow2State *s, const char *text)
{
    for (int i = 0; i < s->snapshot_count; i++)
        if (!strcmp(s->snapshots[i].id, text))
            return &s->snapshots[i];
    for (int i = 0; i < s->snapshot_count; i++)
        if (!strcmp(s->snapshots[i].name, text))
            return &s->snapshots[i];
    return nullptr;
}

// Reads the snapshot table in pieces of 64 KiB: a table may hold 65536 entries of three fields
// each, which one read a field would take some 200 000 system calls to open.
class TableReader {
public:
    explicit TableReader(BlockDeviceState *file) : file_(file), buf_(64 * 1024) {}
    // Copies n bytes out of the buffered window, refilling it as often as needed. A 40-byte read
    // starting 16 bytes before the window's end takes 16 bytes, refills at the new offset and
    // takes the other 24. A length of 0, as for an empty name, succeeds without touching the file.
    bool read(uint64_t offset, void *dst, size_t n)
    {
        auto *out = static_cast<uint8_t *>(dst);
        while (n) {
            if (offset < at_ || offset >= at_ + have_) {
                // The subtraction keeps the end of the refill within int64_t, the type bdrv_pread
                // takes. A count short of the whole buffer fails the read.
                if (offset > uint64_t(INT64_MAX) - buf_.size() ||
                    bdrv_pread(file_, int64_t(offset), buf_.data(), int(buf_.size())) != int(buf_.size()))
                    return false;
                at_ = offset;
                have_ = buf_.size();
            }
            size_t take = std::min<uint64_t>(n, at_ + have_ - offset);
            memcpy(out, buf_.data() + (offset - at_), take);
            out += take;
            offset += take;
            n -= take;
        }
        return true;
    }

private:
    BlockDeviceState *file_;
    std::vector<uint8_t> buf_;
    // The window covers file offsets from at_ up to at_ + have_. With have_ at 0 it contains no
    // offset, so the first read has to fill it.
    uint64_t at_ = 0;
    size_t have_ = 0;
};

// Takes the highest numeric id plus one: "1", "7" and "abc" give "8", because strtoul yields 0 for
// text without digits, and an empty list gives "1". Gaps left by deleted snapshots are not filled.
void new_snapshot_id(Ocow2State *s, char *id, int id_size)
{
    int64_t max = 0;
    for (int i = 0; i < s->snapshot_count; i++) {
        int64_t v = int64_t(strtoul(s->snapshots[i].id, nullptr, 10));
        if (v > max)
            max = v;
    }
    snprintf(id, size_t(id_size), "%d", int(max + 1));
}

// Writes the whole active L1 table, big-endian, at its file offset.
int write_active_l1(Ocow2State *s)
{
    size_t bytes = size_t(s->l1_size) * 8;
    // A separate buffer takes the big-endian values because s->l1_table stays in host order for
    // lookups. An empty table still gets an 8-byte buffer but writes nothing.
    auto *buf = static_cast<uint64_t *>(mem_alloc(bytes ? bytes : 8));
    for (int i = 0; i < s->l1_size; i++)
        buf[i] = host_to_be64(s->l1_table[i]);
    int ret = bytes ? bdrv_pwrite_sync(s->file, int64_t(s->l1_offset), buf, int(bytes)) : 0;
    mem_free(buf);
    return ret;
}

} // namespace

// Expects snapshot_count and snapshot_table_offset to be set from the header already, as
// ocow2_open does. On failure the partly built list is released and the count drops to 0.
int ocow2_read_snapshots(Ocow2State *s)
{
    s->snapshots = nullptr;
    s->snapshot_table_size = 0;
    if (!s->snapshot_count)
        return 0;
    // Zeroed because the failure path goes over all snapshot_count entries, including those whose
    // id and name were not reached yet; their pointers must be null rather than garbage.
    s->snapshots = static_cast<Ocow2Snapshot *>(mem_alloc_zeroed(size_t(s->snapshot_count) * sizeof(Ocow2Snapshot)));
    uint64_t offset = s->snapshot_table_offset;
    TableReader table(s->file);
    for (int i = 0; i < s->snapshot_count; i++) {
        offset = uint64_t(align8(int64_t(offset)));
        uint8_t h[OCOW2_SNAPSHOT_HEADER_SIZE];
        // With the offset held below INT64_MAX here, the unsigned additions that follow (the
        // header, up to 4 GiB of extra data and two 16-bit lengths) cannot wrap before the table
        // limit is tested.
        if (offset > uint64_t(INT64_MAX) - (1u << 20) || !table.read(offset, h, sizeof h))
            goto fail;
        offset += sizeof h;
        {
            Ocow2Snapshot *sn = &s->snapshots[i];
            sn->l1_offset = load_be64(h);
            sn->l1_size = int32_t(load_be32(h + 8));
            // Both lengths are 16-bit big-endian, so the bytes 01 02 mean 258. The strings have no
            // terminator on disk, which is why each allocation below adds one byte.
            int id_len = (h[12] << 8) | h[13];
            int name_len = (h[14] << 8) | h[15];
            sn->date_seconds = load_be32(h + 16);
            sn->date_nanoseconds = load_be32(h + 20);
            sn->vm_clock_ns = load_be64(h + 24);
            sn->vm_state_size = load_be32(h + 32);
            uint32_t extra = load_be32(h + 36);
            // A stored size of 2^31 or more turns negative in int32_t and is refused. The limit
            // also bounds what later reference passes and reverts allocate and read for this
            // snapshot.
            if (sn->l1_size < 0 || uint64_t(uint32_t(sn->l1_size)) * 8 > OCOW2_MAX_L1_BYTES)
                goto fail;
            // Extra data between the header and the id is skipped without being interpreted; its
            // length still counts towards the table limit.
            offset += extra;
            // Every id and name is held in memory: the table they come from is bounded, else
            // 65536 snapshots of 64 KiB names in a sparse file would take 8 GiB.
            if (offset + uint64_t(id_len) + uint64_t(name_len) - s->snapshot_table_offset > OCOW2_MAX_SNAPSHOT_TABLE_BYTES)
                goto fail;
            sn->id = static_cast<char *>(mem_alloc(size_t(id_len) + 1));
            if (!table.read(offset, sn->id, size_t(id_len)))
                goto fail;
            sn->id[id_len] = 0;
            offset += uint64_t(id_len);
            sn->name = static_cast<char *>(mem_alloc(size_t(name_len) + 1));
            if (!table.read(offset, sn->name, size_t(name_len)))
                goto fail;
            sn->name[name_len] = 0;
            offset += uint64_t(name_len);
        }
    }
    if (offset - s->snapshot_table_offset > uint64_t(INT32_MAX))
        goto fail;
    // The size covers everything from the table's start to the last name, padding included.
    // ocow2_write_snapshots needs it to free this table once a new one has replaced it.
    s->snapshot_table_size = int32_t(offset - s->snapshot_table_offset);
    return 0;
fail:
    ocow2_free_snapshots(s);
    return -1;
}

// Writes the list in memory as a new table in new clusters, points the header at it, and then
// frees the old table. Callers change s->snapshots and snapshot_count first, since these are the
// source of what is written.
int ocow2_write_snapshots(Ocow2State *s)
{
    int64_t size = 0;
    // Has to follow the same steps as the writing loop, or the entries would outgrow the
    // allocation. With a 40-byte header, id "1" and name "ab", the first entry ends at 43 and the
    // next one starts at 48.
    for (int i = 0; i < s->snapshot_count; i++)
        size = align8(size) + OCOW2_SNAPSHOT_HEADER_SIZE + int64_t(strlen(s->snapshots[i].id)) +
               int64_t(strlen(s->snapshots[i].name));
    int64_t snapshots_offset = ocow2_alloc_clusters(s, size);
    if (snapshots_offset < 0)
        return int(snapshots_offset);
    int64_t offset = snapshots_offset;
    for (int i = 0; i < s->snapshot_count; i++) {
        Ocow2Snapshot *sn = &s->snapshots[i];
        offset = align8(offset);
        // Zeroing matters for the extra-data length at byte 36, which is not stored below: 0 tells
        // the reader that the id follows the header directly.
        uint8_t h[OCOW2_SNAPSHOT_HEADER_SIZE] = {};
        size_t id_len = strlen(sn->id), name_len = strlen(sn->name);
        store_be64(h, sn->l1_offset);
        store_be32(h + 8, uint32_t(sn->l1_size));
        h[12] = uint8_t(id_len >> 8);
        h[13] = uint8_t(id_len);
        h[14] = uint8_t(name_len >> 8);
        h[15] = uint8_t(name_len);
        store_be32(h + 16, sn->date_seconds);
        store_be32(h + 20, sn->date_nanoseconds);
        store_be64(h + 24, sn->vm_clock_ns);
        store_be32(h + 32, sn->vm_state_size);
        if (bdrv_pwrite_sync(s->file, offset, h, sizeof h) < 0)
            return -1;
        offset += sizeof h;
        if (bdrv_pwrite_sync(s->file, offset, sn->id, int(id_len)) < 0)
            return -1;
        offset += int64_t(id_len);
        if (bdrv_pwrite_sync(s->file, offset, sn->name, int(name_len)) < 0)
            return -1;
        offset += int64_t(name_len);
    }
    uint8_t data[8];
    store_be64(data, uint64_t(snapshots_offset));
    // Bytes 64 and 60 are the table offset and snapshot count in the layout given by
    // for_each_header_field in ocow2.cpp. They change after all entries are written, so the header
    // does not point at a half-written table.
    if (bdrv_pwrite_sync(s->file, 64, data, 8) < 0)
        return -1;
    store_be32(data, uint32_t(s->snapshot_count));
    if (bdrv_pwrite_sync(s->file, 60, data, 4) < 0)
        return -1;
    // The old clusters are given up once the header no longer refers to them. The call needs the
    // old offset and size, so the two assignments must come after it.
    ocow2_free_clusters(s, int64_t(s->snapshot_table_offset), s->snapshot_table_size);
    s->snapshot_table_offset = uint64_t(snapshots_offset);
    s->snapshot_table_size = int32_t(size);
    return 0;
}

// Copes with a count but no array, the state left when ocow2_open fails between reading the header
// and reading the table. Clearing the pointer and the count makes a second call harmless.
void ocow2_free_snapshots(Ocow2State *s)
{
    for (int i = 0; i < s->snapshot_count && s->snapshots; i++) {
        mem_free(s->snapshots[i].id);
        mem_free(s->snapshots[i].name);
    }
    mem_free(s->snapshots);
    s->snapshots = nullptr;
    s->snapshot_count = 0;
}

// Walks an L1 table and its L2 tables, adds addend to the count of each cluster they refer to, and
// recomputes OFLAG_COPIED, which marks a count of exactly 1. Create uses +1 and delete -1; an
// addend of 0 leaves the counts alone and just brings the flags up to date.
int ocow2_update_snapshot_refcount(Ocow2State *s, uint64_t l1_table_offset, int l1_size, int addend)
{
    // The pass reads and rewrites L2 tables directly in the file, so cached copies would keep
    // outdated flags.
    ocow2_l2_cache_reset(s);
    // Stays set for the whole pass. Every path from here leaves through the out label, which
    // clears it and then calls ocow2_write_refcount_block; a direct return would leave the
    // deferral switched on.
    refcount_write_deferred = 1;
    uint64_t *l1_table = nullptr;
    bool l1_allocated = false, l1_modified = false, failed = false;
    auto *l2_table = static_cast<uint64_t *>(mem_alloc(size_t(s->l2_size) * 8));
    int l2_bytes = s->l2_size * 8;

    // The offset tells whether this is the active table. That one is edited in place in
    // s->l1_table, so lookups see the new flags at once; a snapshot's table is loaded into a
    // private copy, freed at the end.
    if (l1_table_offset != s->l1_offset) {
        size_t bytes = (size_t(l1_size) * 8 + 511) & ~size_t(511);
        l1_table = static_cast<uint64_t *>(mem_alloc_zeroed(bytes ? bytes : 512));
        l1_allocated = true;
        if (l1_size && bdrv_pread(s->file, int64_t(l1_table_offset), l1_table, l1_size * 8) != l1_size * 8) {
            failed = true;
            goto out;
        }
        for (int i = 0; i < l1_size; i++)
            l1_table[i] = be64_to_host(l1_table[i]);
    } else {
        if (l1_size != s->l1_size) {
            fprintf(stderr, "ocow2_update_snapshot_refcount: L1 size mismatch\n");
            abort();
        }
        l1_table = s->l1_table;
    }

    for (int i = 0; i < l1_size; i++) {
        uint64_t l2_offset = l1_table[i];
        if (!l2_offset)
            continue;
        uint64_t old_l2_offset = l2_offset;
        l2_offset &= ~OFLAG_COPIED;
        if (bdrv_pread(s->file, int64_t(l2_offset), l2_table, l2_bytes) != l2_bytes) {
            failed = true;
            goto out;
        }
        bool l2_modified = false;
        for (int j = 0; j < s->l2_size; j++) {
            uint64_t offset = be64_to_host(l2_table[j]);
            if (!offset)
                continue;
            uint64_t old_offset = offset;
            offset &= ~OFLAG_COPIED;
            if (offset & OFLAG_COMPRESSED) {
                // Compressed data is counted by its sector range, as it need not fill a cluster.
                // With 64 KiB clusters the size field starts at bit 54, and a field of 2 means 3
                // sectors, or 1536 bytes from the rounded-down offset. These entries do not get
                // the flag, so an addend of 0 leaves nothing to do.
                if (addend != 0) {
                    int nb_csectors =
                        int((offset >> s->compressed_size_shift) & uint64_t(s->compressed_size_mask)) + 1;
                    if (ocow2_update_refcount(s, int64_t(offset & s->compressed_offset_mask) & ~int64_t(511),
                                              int64_t(nb_csectors) * 512, addend) < 0) {
                        failed = true;
                        goto out;
                    }
                }
            } else {
                int refcount = addend ? ocow2_update_cluster_refcount(s, int64_t(offset >> s->cluster_shift), addend)
                                      : ocow2_get_refcount(s, int64_t(offset >> s->cluster_shift));
                if (refcount == 1)
                    offset |= OFLAG_COPIED;
            }
            if (offset != old_offset) {
                l2_table[j] = host_to_be64(offset);
                l2_modified = true;
            }
        }
        // Written before the table's own count changes below, because an addend of -1 may bring
        // that count to 0 and release the cluster. The L2 table's own flag is kept in the L1
        // entry.
        if (l2_modified && bdrv_pwrite_sync(s->file, int64_t(l2_offset), l2_table, l2_bytes) < 0) {
            failed = true;
            goto out;
        }
        int refcount = addend ? ocow2_update_cluster_refcount(s, int64_t(l2_offset >> s->cluster_shift), addend)
                              : ocow2_get_refcount(s, int64_t(l2_offset >> s->cluster_shift));
        if (refcount == 1)
            l2_offset |= OFLAG_COPIED;
        if (l2_offset != old_l2_offset) {
            l1_table[i] = l2_offset;
            l1_modified = true;
        }
    }
    if (l1_modified) {
        int ret = ocow2_write_table_sync(s->file, int64_t(l1_table_offset), l1_table, l1_size);
        if (ret < 0)
            failed = true;
    }
out:
    if (l1_allocated)
        mem_free(l1_table);
    mem_free(l2_table);
    refcount_write_deferred = 0;
    ocow2_write_refcount_block(s);
    return failed ? -EIO : 0;
}

int ocow2_snapshot_create(BlockDeviceState *bs, SnapshotInfo *sn_info)
{
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    // An empty id asks for a generated one, which is stored in sn_info so the caller learns it.
    if (sn_info->id[0] == 0)
        new_snapshot_id(s, sn_info->id, sizeof sn_info->id);
    for (int i = 0; i < s->snapshot_count; i++)
        if (!strcmp(s->snapshots[i].id, sn_info->id))
            return -ENOENT;

    // Counts that were 1 become 2, which clears OFLAG_COPIED in the active tables. The snapshot's
    // L1 is copied after this pass, so it carries the cleared flags too.
    if (ocow2_update_snapshot_refcount(s, s->l1_offset, s->l1_size, 1) < 0)
        return -1;
    int64_t l1_offset = ocow2_alloc_clusters(s, int64_t(s->l1_size) * 8);
    if (l1_offset < 0)
        return -1;
    {
        size_t bytes = size_t(s->l1_size) * 8;
        auto *buf = static_cast<uint64_t *>(mem_alloc(bytes ? bytes : 8));
        for (int i = 0; i < s->l1_size; i++)
            buf[i] = host_to_be64(s->l1_table[i]);
        int ret = bytes ? bdrv_pwrite_sync(s->file, l1_offset, buf, int(bytes)) : 0;
        mem_free(buf);
        if (ret < 0)
            return -1;
    }
    s->snapshots = static_cast<Ocow2Snapshot *>(
        mem_realloc(s->snapshots, size_t(s->snapshot_count + 1) * sizeof(Ocow2Snapshot)));
    // The count grows before ocow2_write_snapshots runs, which is how the new entry gets into the
    // table. The entry owns its duplicated id and name.
    Ocow2Snapshot *sn = &s->snapshots[s->snapshot_count++];
    sn->l1_offset = uint64_t(l1_offset);
    sn->l1_size = s->l1_size;
    sn->id = str_dup(sn_info->id);
    sn->name = str_dup(sn_info->name);
    sn->vm_state_size = sn_info->vm_state_size;
    sn->date_seconds = sn_info->date_seconds;
    sn->date_nanoseconds = sn_info->date_nanoseconds;
    sn->vm_clock_ns = sn_info->vm_clock_ns;
    return ocow2_write_snapshots(s) < 0 ? -1 : 0;
}

// Drops the active tree's references, replaces the active L1 with the snapshot's, and takes
// references for the new contents. A cluster shared with the snapshot goes 2, 1, 2, while one
// written since then goes from 1 to 0 and is released.
int ocow2_snapshot_goto(BlockDeviceState *bs, const char *snapshot_id)
{
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    Ocow2Snapshot *sn = find_snapshot(s, snapshot_id);
    if (!sn)
        return -ENOENT;
    if (ocow2_update_snapshot_refcount(s, s->l1_offset, s->l1_size, -1) < 0)
        return -EIO;
    // The snapshot may have a longer L1 than the active one; the read below needs room for
    // sn->l1_size entries in s->l1_table.
    if (ocow2_grow_l1(s, sn->l1_size) < 0)
        return -EIO;
    // Entries past the snapshot's length had their references dropped: clear them rather than
    // leave them for a later open to find again.
    memset(s->l1_table, 0, size_t(s->l1_size) * 8);
    if (sn->l1_size > 0 &&
        bdrv_pread(s->file, int64_t(sn->l1_offset), s->l1_table, sn->l1_size * 8) != sn->l1_size * 8)
        return -EIO;
    for (int i = 0; i < sn->l1_size; i++)
        s->l1_table[i] = be64_to_host(s->l1_table[i]);
    // The pass that follows writes the L1 only if a flag changes, so the new contents must reach
    // the file here.
    if (write_active_l1(s) < 0)
        return -EIO;
    if (ocow2_update_snapshot_refcount(s, s->l1_offset, s->l1_size, 1) < 0)
        return -EIO;
    return 0;
}

int ocow2_snapshot_delete(BlockDeviceState *bs, const char *snapshot_id)
{
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    Ocow2Snapshot *sn = find_snapshot(s, snapshot_id);
    if (!sn)
        return -ENOENT;
    int ret = ocow2_update_snapshot_refcount(s, sn->l1_offset, sn->l1_size, -1);
    if (ret < 0)
        return ret;
    // Clusters shared by the active disk and this snapshot alone have just gone from 2 to 1, but
    // the active entries still lack OFLAG_COPIED. This second pass, with addend 0, sets it.
    ret = ocow2_update_snapshot_refcount(s, s->l1_offset, s->l1_size, 0);
    if (ret < 0)
        return ret;
    ocow2_free_clusters(s, int64_t(sn->l1_offset), int64_t(sn->l1_size) * 8);
    mem_free(sn->id);
    mem_free(sn->name);
    // Closes the gap: with 4 snapshots, deleting index 1 moves two entries down, and deleting the
    // last moves none. The id and name are freed beforehand because the move overwrites their
    // pointers.
    int index = int(sn - s->snapshots);
    memmove(sn, sn + 1, size_t(s->snapshot_count - index - 1) * sizeof(Ocow2Snapshot));
    s->snapshot_count--;
    ret = ocow2_write_snapshots(s);
    return ret < 0 ? ret : 0;
}

// Returns the number of snapshots and hands the caller a newly allocated array, or null when there
// are none. Ids and names are copied within the fixed size of the SnapshotInfo fields.
int ocow2_snapshot_list(BlockDeviceState *bs, SnapshotInfo **psn_tab)
{
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    if (!s->snapshot_count) {
        *psn_tab = nullptr;
        return 0;
    }
    auto *tab = static_cast<SnapshotInfo *>(mem_alloc_zeroed(size_t(s->snapshot_count) * sizeof(SnapshotInfo)));
    for (int i = 0; i < s->snapshot_count; i++) {
        Ocow2Snapshot *sn = &s->snapshots[i];
        str_copy_bounded(tab[i].id, sizeof tab[i].id, sn->id);
        str_copy_bounded(tab[i].name, sizeof tab[i].name, sn->name);
        tab[i].vm_state_size = sn->vm_state_size;
        tab[i].date_seconds = sn->date_seconds;
        tab[i].date_nanoseconds = sn->date_nanoseconds;
        tab[i].vm_clock_ns = sn->vm_clock_ns;
    }
    *psn_tab = tab;
    return s->snapshot_count;
}

// The machine state lies past the end of the disk, from the L1 entry vm_state_l1_index on: io
// gets the byte offset of pos there and runs with the device growable so it may reach it.
template <typename Io>
static int vmstate_io(BlockDeviceState *bs, int64_t pos, Io io)
{
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    int growable = bs->growable;
    bs->growable = 1;
    // With 64 KiB clusters one L1 entry covers 2^29 bytes, so a 1 GiB disk has index 2 and its
    // state starts at 1 GiB. The previous growable value is put back whatever io returns.
    int ret = io((int64_t(s->vm_state_l1_index) << (s->cluster_shift + s->l2_shift)) + pos);
    bs->growable = growable;
    return ret;
}

int ocow2_save_vmstate(BlockDeviceState *bs, const uint8_t *buf, int64_t pos, int size)
{
    // Goes through bs rather than s->file, so the state is mapped by the L1 and L2 tables like
    // disk data, and a snapshot of the active L1 includes it.
    return vmstate_io(bs, pos, [&](int64_t offset) { return bdrv_pwrite(bs, offset, buf, size); });
}

int ocow2_load_vmstate(BlockDeviceState *bs, uint8_t *buf, int64_t pos, int size)
{
    return vmstate_io(bs, pos, [&](int64_t offset) { return bdrv_pread(bs, offset, buf, size); });
}
