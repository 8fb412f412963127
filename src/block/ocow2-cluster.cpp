// ocow2 cluster mapping (L1/L2 lookup through a 16-slot L2 cache, L1 growth, private L2 tables,
// decompression, sector encryption, synchronous reads) and cluster allocation with the two-phase
// copy-on-write of write steps.
#include <cerrno>
#include <cstring>

#include "block/ocow2.h"
#include "block/table-cache.h"
#include "core/cutils.h"

// Maps guest offsets to places in the image file and prepares that mapping for writes. A lookup
// goes from the L1 table, held in host byte order, to an L2 table whose cached copy stays
// big-endian as on disk. A write has two phases: ocow2_alloc_cluster_offset reserves clusters and
// lists them in cluster_allocs; ocow2_commit_allocation later copies the untouched sectors and
// switches the L2 entries; ocow2_finish_allocation then unlists them and restarts waiting
// requests. Until the switch, reads still follow the old entries. The shared buffers cluster_data
// and cluster_cache serve one operation at a time.
int ocow2_write_table_sync(BlockDeviceState *file, int64_t offset, uint64_t *table, int64_t entries)
{
    for (int64_t i = 0; i < entries; i++)
        table[i] = host_to_be64(table[i]);
    int ret = bdrv_pwrite_sync(file, offset, table, int(entries * 8));
    for (int64_t i = 0; i < entries; i++)
        table[i] = be64_to_host(table[i]);
    return ret;
}

namespace {

int l2_victim(Ocow2State *s)
{
    return table_cache_victim(s->l2_cache_hits);
}

// The cache is one flat array of l2_size-entry tables, so slot 3 starts at entry 3 * l2_size. The
// pointer stays valid as memory, but its contents change once the slot is chosen as a victim.
uint64_t *l2_slot(Ocow2State *s, int i)
{
    return s->l2_cache + size_t(i) * size_t(s->l2_size);
}

// Both align helpers need a to be a power of two, since they work by masking the low bits: with a
// = 512, 560 goes down to 512 and up to 1024.
int64_t align_down(int64_t v, int64_t a) { return v & ~(a - 1); }
int64_t align_up(int64_t v, int64_t a) { return (v + a - 1) & ~(a - 1); }

// Gives an L1 entry a table of its own: a zeroed one if the entry was empty, otherwise a copy of
// the old table. The caller uses it only for entries without OFLAG_COPIED, so old_l2_offset can
// serve directly as a file offset.
uint64_t *ocow2_new_l2(Ocow2State *s, int l1_index)
{
    uint64_t old_l2_offset = s->l1_table[l1_index];
    int64_t l2_offset = ocow2_alloc_clusters(s, int64_t(s->l2_size) * 8);
    if (l2_offset < 0)
        return nullptr;
    int victim = l2_victim(s);
    uint64_t *l2_table = l2_slot(s, victim);
    int bytes = s->l2_size * 8;
    // The slot is being overwritten: it holds no valid table until this completes.
    s->l2_cache_offsets[victim] = 0;
    s->l2_cache_hits[victim] = 0;
    if (old_l2_offset == 0) {
        memset(l2_table, 0, size_t(bytes));
    } else if (bdrv_pread(s->file, int64_t(old_l2_offset), l2_table, bytes) != bytes) {
        goto fail;
    }
    // The table must be on disk before the L1 entry that points to it; the other way round, an
    // interruption could leave L1 pointing at a cluster without a valid table.
    if (bdrv_pwrite_sync(s->file, l2_offset, l2_table, bytes) < 0)
        goto fail;
    // A newly allocated cluster has exactly one reference, which is the condition for
    // OFLAG_COPIED.
    s->l1_table[l1_index] = uint64_t(l2_offset) | OFLAG_COPIED;
    if (ocow2_write_l1_sector(s, l1_index) < 0)
        goto fail;
    // Only now does the slot claim to hold this table, so a failure above cannot leave a cache hit
    // on a half-built one.
    s->l2_cache_offsets[victim] = uint64_t(l2_offset);
    s->l2_cache_hits[victim] = 1;
    return l2_table;
fail:
    // The L1 entry in memory goes back to its old value, so later lookups use the old table again.
    s->l1_table[l1_index] = old_l2_offset;
    ocow2_l2_cache_reset(s);
    return nullptr;
}

// Copies sectors [n_start, n_end) of the cluster at guest sector start_sect from the current
// mapping into the newly allocated cluster at cluster_offset.
int copy_untouched_sectors(BlockDeviceState *bs, uint64_t start_sect, uint64_t cluster_offset, int n_start,
                           int n_end)
{
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    int n = n_end - n_start;
    if (n <= 0)
        return 0;
    // The read goes through the guest mapping, so it returns the old contents only as long as the
    // L2 entries have not been switched. Holes, backing data and compressed clusters are all
    // resolved by it.
    int ret = ocow2_read_sync(bs, int64_t(start_sect) + n_start, s->cluster_data, n);
    if (ret < 0)
        return ret;
    // The read returned plain text, so it is encrypted again in place. The key stream depends on
    // the guest sector number passed here, not on the position in the file.
    if (s->cipher_active)
        ocow2_crypt_sectors(s, int64_t(start_sect) + n_start, s->cluster_data, s->cluster_data, n, 1,
                            &s->encrypt_key);
    return bdrv_write_sync(s->file, int64_t(cluster_offset >> 9) + n_start, s->cluster_data, n);
}

// The listed flag makes a second call harmless, and the null links let the same ClusterAllocation
// be queued again later.
void allocs_unlink(Ocow2State *s, ClusterAllocation *m)
{
    if (!m->listed)
        return;
    if (m->prev)
        m->prev->next = m->next;
    else
        s->cluster_allocs = m->next;
    if (m->next)
        m->next->prev = m->prev;
    m->prev = m->next = nullptr;
    m->listed = false;
}

} // namespace

// Drops every cached table. Callers use it after a failed metadata write, when a table in memory
// may differ from the one on disk; the next access reads it again.
void ocow2_l2_cache_reset(Ocow2State *s)
{
    memset(s->l2_cache, 0, size_t(s->l2_size) * OCOW2_L2_CACHE_SIZE * 8);
    memset(s->l2_cache_offsets, 0, sizeof s->l2_cache_offsets);
    memset(s->l2_cache_hits, 0, sizeof s->l2_cache_hits);
}

// Returns the table in big-endian order, from its slot or from disk. A later load may reuse the
// slot, so callers that do other table work in between must fetch the pointer again.
uint64_t *ocow2_l2_load(Ocow2State *s, uint64_t l2_offset)
{
    int hit = table_cache_hit(s->l2_cache_offsets, s->l2_cache_hits, l2_offset);
    if (hit >= 0)
        return l2_slot(s, hit);
    int victim = l2_victim(s);
    uint64_t *l2_table = l2_slot(s, victim);
    int bytes = s->l2_size * 8;
    if (bdrv_pread(s->file, int64_t(l2_offset), l2_table, bytes) != bytes) {
        // The slot's contents no longer match what it records.
        s->l2_cache_offsets[victim] = 0;
        s->l2_cache_hits[victim] = 0;
        return nullptr;
    }
    s->l2_cache_offsets[victim] = l2_offset;
    s->l2_cache_hits[victim] = 1;
    return l2_table;
}

// Writes the whole 512-byte sector that holds the entry: for l1_index 70, entries 64 to 127. The
// table's memory must therefore extend to a multiple of 64 entries, which ocow2_grow_l1 ensures by
// rounding its allocation up.
int ocow2_write_l1_sector(Ocow2State *s, int l1_index)
{
    uint64_t buf[64];
    int first = l1_index & ~63;
    for (int i = 0; i < 64; i++)
        buf[i] = host_to_be64(s->l1_table[first + i]);
    return bdrv_pwrite_sync(s->file, int64_t(s->l1_offset) + 8 * first, buf, sizeof buf) < 0 ? -EIO : 0;
}

int ocow2_grow_l1(Ocow2State *s, int64_t min_size)
{
    if (min_size <= s->l1_size)
        return 0;
    int64_t new_size = s->l1_size ? s->l1_size : 1;
    // Grows by about half each round until min_size fits: from 4 entries with min_size 8 it goes
    // to 6, then 9. The + 1 is needed to get from 1 to 2, as 3 / 2 would stay at 1.
    while (min_size > new_size)
        new_size = (new_size * 3 + 1) / 2;
    if (uint64_t(new_size) * 8 > OCOW2_MAX_L1_BYTES)
        return -EFBIG;
    size_t new_bytes = size_t(align_up(new_size * 8, 512));
    auto *new_table = static_cast<uint64_t *>(mem_alloc_zeroed(new_bytes));
    memcpy(new_table, s->l1_table, size_t(s->l1_size) * 8);

    int64_t new_offset = ocow2_alloc_clusters(s, new_size * 8);
    if (new_offset < 0) {
        mem_free(new_table);
        return int(new_offset);
    }
    // The order is new table first, then the header that refers to it. Until the header write
    // succeeds, the old table stays in force both on disk and in memory.
    int ret = ocow2_write_table_sync(s->file, new_offset, new_table, new_size);
    if (ret >= 0) {
        // Size and offset go out in a single 12-byte write, so the header fields change together:
        // four bytes of entry count, then eight bytes of file offset.
        uint8_t data[12];
        store_be32(data, uint32_t(new_size));
        store_be64(data + 4, uint64_t(new_offset));
        ret = bdrv_pwrite_sync(s->file, 36, data, sizeof data);
    }
    if (ret < 0) {
        mem_free(new_table);
        ocow2_free_clusters(s, new_offset, new_size * 8);
        return ret;
    }
    // The old clusters are released only after the header has stopped referring to them.
    ocow2_free_clusters(s, int64_t(s->l1_offset), int64_t(s->l1_size) * 8);
    mem_free(s->l1_table);
    s->l1_table = new_table;
    s->l1_offset = uint64_t(new_offset);
    s->l1_size = int32_t(new_size);
    return 0;
}

int ocow2_count_contiguous(uint64_t nb_clusters, int cluster_size, const uint64_t *l2_table, uint64_t start,
                           uint64_t mask)
{
    // The first entry is the base of the comparison even when start is not 0. With 65536-byte
    // clusters and a base of A, the entry at index 3 must equal A + 196608. Bits in mask are
    // ignored on both sides; bits left out of it must match too.
    uint64_t first = be64_to_host(l2_table[0]) & ~mask;
    if (!first)
        return 0;
    uint64_t i;
    for (i = start; i < start + nb_clusters; i++)
        if (first + i * uint64_t(cluster_size) != (be64_to_host(l2_table[i]) & ~mask))
            break;
    return int(i - start);
}

// Counts the leading zero entries. Zero reads the same in either byte order, so no conversion is
// needed.
int ocow2_count_free(uint64_t nb_clusters, const uint64_t *l2_table)
{
    uint64_t i = 0;
    while (i < nb_clusters && !l2_table[i])
        i++;
    return int(i);
}

// On entry *num is the number of sectors wanted from offset; after a successful lookup it is how
// many of them share one kind of mapping, either one contiguous run or one hole. The result is the
// entry of the first cluster without OFLAG_COPIED, still carrying OFLAG_COMPRESSED if set, or 0
// for a hole.
uint64_t ocow2_lookup_cluster(Ocow2State *s, uint64_t offset, int *num)
{
    int index_in_cluster = int((offset >> 9) & uint64_t(s->cluster_sectors - 1));
    // From here on sectors are counted from the start of the cluster, so that whole clusters can
    // be compared; index_in_cluster is taken off again at the end.
    int64_t nb_needed = int64_t(*num) + index_in_cluster;
    int l1_bits = s->l2_shift + s->cluster_shift;
    // Sectors from the start of offset's cluster to the end of its L1 entry's range.
    int64_t nb_available = int64_t((uint64_t(1) << l1_bits) - (offset & ((uint64_t(1) << l1_bits) - 1))) >> 9;
    nb_available += index_in_cluster;
    if (nb_needed > nb_available)
        nb_needed = nb_available;

    uint64_t l1_index = offset >> l1_bits;
    uint64_t cluster_offset = 0;
    int c;
    // With no L2 table, everything up to the end of this L1 entry's range is one hole.
    if (l1_index >= uint64_t(s->l1_size) || !s->l1_table[l1_index]) {
        *num = int(nb_needed - index_in_cluster);
        return 0;
    }
    uint64_t l2_offset = s->l1_table[l1_index] & ~OFLAG_COPIED;
    uint64_t *l2_table = ocow2_l2_load(s, l2_offset);
    if (!l2_table)
        return 0;
    {
        int l2_index = int((offset >> s->cluster_shift) & uint64_t(s->l2_size - 1));
        cluster_offset = be64_to_host(l2_table[l2_index]);
        int64_t nb_clusters = (nb_needed * 512 + s->cluster_size - 1) >> s->cluster_shift;
        if (nb_clusters > s->l2_size - l2_index)
            nb_clusters = s->l2_size - l2_index;
        if (cluster_offset)
            c = ocow2_count_contiguous(uint64_t(nb_clusters), s->cluster_size, &l2_table[l2_index], 0, OFLAG_COPIED);
        else
            c = ocow2_count_free(uint64_t(nb_clusters), &l2_table[l2_index]);
    }
    {
        // With 128 sectors per cluster, a start at sector 100 and 60 sectors wanted, nb_needed is
        // 160. If only one cluster matches, run is 128 and *num becomes 28; with two it is cut to
        // 160 and *num stays 60.
        int64_t run = int64_t(c) * s->cluster_sectors;
        if (run > nb_needed)
            run = nb_needed;
        *num = int(run - index_in_cluster);
    }
    return cluster_offset & ~OFLAG_COPIED;
}

// Delivers an L2 table that may be modified in place, growing L1 or making a private table where
// needed. Only the table becomes private; the data clusters its entries name are left as they are.
int ocow2_get_l2_for_write(Ocow2State *s, uint64_t offset, uint64_t **new_l2_table, uint64_t *new_l2_offset,
                           int *new_l2_index)
{
    uint64_t l1_index = offset >> (s->l2_shift + s->cluster_shift);
    if (l1_index >= uint64_t(s->l1_size)) {
        int ret = ocow2_grow_l1(s, int64_t(l1_index) + 1);
        if (ret < 0)
            return ret;
    }
    uint64_t l2_offset = s->l1_table[l1_index];
    uint64_t *l2_table;
    // The flag means that nothing else refers to this table, so it can be changed where it lies.
    if (l2_offset & OFLAG_COPIED) {
        l2_offset &= ~OFLAG_COPIED;
        l2_table = ocow2_l2_load(s, l2_offset);
        if (!l2_table)
            return -EIO;
    } else {
        if (l2_offset)
            ocow2_free_clusters(s, int64_t(l2_offset), int64_t(s->l2_size) * 8);
        l2_table = ocow2_new_l2(s, int(l1_index));
        if (!l2_table)
            return -EIO;
        // ocow2_new_l2 has stored the new offset in L1, so it is read back from there.
        l2_offset = s->l1_table[l1_index] & ~OFLAG_COPIED;
    }
    *new_l2_table = l2_table;
    *new_l2_offset = l2_offset;
    *new_l2_index = int((offset >> s->cluster_shift) & uint64_t(s->l2_size - 1));
    return 0;
}

// Leaves the inflated cluster in cluster_cache and remembers its file offset, so that consecutive
// small reads of one cluster inflate it once. It uses cluster_data for the compressed input and so
// overwrites what was there.
int ocow2_inflate_cluster(Ocow2State *s, uint64_t cluster_offset)
{
    uint64_t coffset = cluster_offset & s->compressed_offset_mask;
    if (s->cluster_cache_offset == coffset)
        return 0;
    // The entry stores the number of sectors after the first. For data at byte 1000 with a stored
    // value of 2, three sectors are read from sector 1, skip is 488 and csize is 1048, an upper
    // limit for the input rather than its exact length.
    int nb_csectors = int((cluster_offset >> s->compressed_size_shift) & uint64_t(s->compressed_size_mask)) + 1;
    int skip = int(coffset & 511);
    int csize = nb_csectors * 512 - skip;
    if (bdrv_read(s->file, int64_t(coffset >> 9), s->cluster_data, nb_csectors) < 0 ||
        ocow2_inflate_cluster_bytes(s->cluster_data + skip, csize, s->cluster_cache, s->cluster_size) < 0)
        return -1;
    s->cluster_cache_offset = coffset;
    return 0;
}

void ocow2_crypt_sectors(Ocow2State *, int64_t sector_num, uint8_t *out_buf, const uint8_t *in_buf, int nb_sectors,
                         int enc, const AesKey *key)
{
    aes_crypt_sectors(sector_num, out_buf, in_buf, nb_sectors, enc, key);
}

// Returns how many sectors the backing device can supply and zeroes the rest of buf. With 100
// sectors in the backing device, a request for 8 from sector 96 returns 4 and clears the last 4;
// one starting at or after 100 returns 0.
int ocow2_backing_clip(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    if (sector_num + nb_sectors <= bs->total_sectors)
        return nb_sectors;
    int n1 = sector_num >= bs->total_sectors ? 0 : int(bs->total_sectors - sector_num);
    memset(buf + 512 * n1, 0, size_t(512) * size_t(nb_sectors - n1));
    return n1;
}

// Handles one uniform piece per round, as ocow2_lookup_cluster cuts it, so a request may mix
// holes, compressed and plain clusters.
int ocow2_read_sync(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    while (nb_sectors > 0) {
        int n = nb_sectors;
        uint64_t cluster_offset = ocow2_lookup_cluster(s, uint64_t(sector_num) << 9, &n);
        int index_in_cluster = int(sector_num & (s->cluster_sectors - 1));
        if (n <= 0)
            return -1;
        if (!cluster_offset) {
            if (bs->backing_device) {
                int n1 = ocow2_backing_clip(bs->backing_device, sector_num, buf, n);
                if (n1 > 0 && bdrv_read(bs->backing_device, sector_num, buf, n1) < 0)
                    return -1;
            } else {
                memset(buf, 0, size_t(512) * size_t(n));
            }
        } else if (cluster_offset & OFLAG_COMPRESSED) {
            if (ocow2_inflate_cluster(s, cluster_offset) < 0)
                return -1;
            memcpy(buf, s->cluster_cache + index_in_cluster * 512, size_t(512) * size_t(n));
        } else {
            // A plain cluster starts on a sector boundary at least; an entry with lower bits set
            // is corrupt and fails the read.
            if (cluster_offset & 511)
                return -1;
            if (bdrv_pread(s->file, int64_t(cluster_offset) + index_in_cluster * 512, buf, n * 512) != n * 512)
                return -1;
            // Only plain clusters are decrypted; the compressed branch copies its data out as
            // inflated.
            if (s->cipher_active)
                ocow2_crypt_sectors(s, sector_num, buf, buf, n, 0, &s->decrypt_key);
        }
        nb_sectors -= n;
        sector_num += n;
        buf += n * 512;
    }
    return 0;
}

// First phase of a write. n_start and n_end are sectors counted from the start of offset's
// cluster. It fills m and sets *num to the sectors that can be written now; *num = 0 with
// depends_on set means waiting for another allocation. The L2 entries are not touched yet.
int ocow2_alloc_cluster_offset(BlockDeviceState *bs, uint64_t offset, int n_start, int n_end, int *num,
                               ClusterAllocation *m)
{
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    uint64_t *l2_table;
    uint64_t l2_offset;
    int l2_index;
    int ret = ocow2_get_l2_for_write(s, offset, &l2_table, &l2_offset, &l2_index);
    if (ret < 0)
        return ret;

    int nb_clusters = int((int64_t(n_end) * 512 + s->cluster_size - 1) >> s->cluster_shift);
    if (nb_clusters > s->l2_size - l2_index)
        nb_clusters = s->l2_size - l2_index;
    uint64_t cluster_offset = be64_to_host(l2_table[l2_index]);

    if (cluster_offset & OFLAG_COPIED) {
        // With a mask of 0 the flag takes part in the comparison, so the run ends at the first
        // cluster that may not be overwritten in place.
        nb_clusters = ocow2_count_contiguous(uint64_t(nb_clusters), s->cluster_size, &l2_table[l2_index], 0, 0);
        cluster_offset &= ~OFLAG_COPIED;
        // Zero clusters tells the commit that there is no mapping to change.
        m->nb_clusters = 0;
        m->depends_on = nullptr;
        goto out;
    }

    if (cluster_offset & OFLAG_COMPRESSED)
        nb_clusters = 1;

    {
        int i = 0;
        while (i < nb_clusters) {
            // Collects clusters to replace, both holes and shared ones. After a hole, an entry
            // must continue the sequence set by the first one: A, A + 65536, 0, A + 196608 gives
            // 4, while any other value in fourth place stops it at 3.
            i += ocow2_count_contiguous(uint64_t(nb_clusters - i), s->cluster_size, &l2_table[l2_index], uint64_t(i), 0);
            if (i >= nb_clusters || be64_to_host(l2_table[l2_index + i]) != 0)
                break;
            i += ocow2_count_free(uint64_t(nb_clusters - i), &l2_table[l2_index + i]);
            if (i >= nb_clusters)
                break;
            uint64_t e = be64_to_host(l2_table[l2_index + i]);
            if ((e & OFLAG_COPIED) || (e & OFLAG_COMPRESSED))
                break;
        }
        if (i < 1)
            i = 1;
        nb_clusters = i;
    }

    // Wait for, or stop short of, any allocation in flight over an overlapping range.
    for (ClusterAllocation *old = s->cluster_allocs; old; old = old->next) {
        uint64_t end_offset = offset + uint64_t(nb_clusters) * uint64_t(s->cluster_size);
        uint64_t old_offset = old->offset;
        uint64_t old_end_offset = old->offset + uint64_t(old->nb_clusters) * uint64_t(s->cluster_size);
        if (end_offset < old_offset || offset > old_end_offset)
            continue;
        // For cluster-aligned offsets, a request for clusters 4 to 7 against an allocation
        // starting at cluster 6 is shortened to 2 clusters. Starting inside the other allocation
        // leaves nothing to do but wait.
        if (offset < old_offset)
            nb_clusters = int((old_offset - offset) >> s->cluster_shift);
        else
            nb_clusters = 0;
        if (nb_clusters == 0) {
            m->depends_on = old;
            m->nb_clusters = 0;
            *num = 0;
            return 0;
        }
    }

    m->next = s->cluster_allocs;
    m->prev = nullptr;
    if (s->cluster_allocs)
        s->cluster_allocs->prev = m;
    s->cluster_allocs = m;
    m->listed = true;
    {
        int64_t c = ocow2_alloc_clusters(s, int64_t(nb_clusters) * s->cluster_size);
        if (c < 0) {
            allocs_unlink(s, m);
            return int(c);
        }
        cluster_offset = uint64_t(c);
    }
    m->offset = offset;
    m->start_sector = n_start;
    m->nb_clusters = nb_clusters;
    m->depends_on = nullptr;

out:
    m->cluster_offset = cluster_offset;
    // With 128 sectors per cluster, n_start 100, n_end 300 and 2 clusters, sectors_available is
    // 256 and *num is 156.
    m->sectors_available = nb_clusters * s->cluster_sectors < n_end ? nb_clusters * s->cluster_sectors : n_end;
    *num = m->sectors_available - n_start;
    return 0;
}

// Second phase: fills the parts of the new clusters that the request does not cover, then makes
// the L2 entries point to them. It must precede ocow2_finish_allocation, which lets waiting
// requests plan on the new mapping.
int ocow2_commit_allocation(BlockDeviceState *bs, ClusterAllocation *m)
{
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    if (m->nb_clusters == 0)
        return 0;
    uint64_t start_sect = (m->offset & ~uint64_t(s->cluster_size - 1)) >> 9;
    int ret;
    if (m->start_sector > 0) {
        ret = copy_untouched_sectors(bs, start_sect, m->cluster_offset, 0, m->start_sector);
        if (ret < 0)
            return ret;
    }
    // The last cluster is only partly covered. With 128 sectors per cluster and sectors_available
    // 200, end is 128 and sectors 72 to 127 of the second cluster are copied.
    if (m->sectors_available & (s->cluster_sectors - 1)) {
        int end = m->sectors_available & ~(s->cluster_sectors - 1);
        ret = copy_untouched_sectors(bs, start_sect + uint64_t(end), m->cluster_offset + uint64_t(end) * 512,
                                     m->sectors_available - end, s->cluster_sectors);
        if (ret < 0)
            return ret;
    }

    uint64_t *l2_table, l2_offset;
    int l2_index;
    // The table is fetched again, as its cache slot may have been reused since the first phase.
    ret = ocow2_get_l2_for_write(s, m->offset, &l2_table, &l2_offset, &l2_index);
    if (ret < 0)
        return ret;
    auto *old_cluster = static_cast<uint64_t *>(mem_alloc(size_t(m->nb_clusters) * 8));
    int j = 0;
    for (int i = 0; i < m->nb_clusters; i++) {
        if (l2_table[l2_index + i])
            old_cluster[j++] = be64_to_host(l2_table[l2_index + i]);
        l2_table[l2_index + i] = host_to_be64((m->cluster_offset + uint64_t(i) * uint64_t(s->cluster_size)) | OFLAG_COPIED);
    }
    // Only the sectors holding changed entries are written: l2_index 70 with 3 clusters covers
    // bytes 560 to 583, so bytes 512 to 1023 go out.
    int start = int(align_down(int64_t(l2_index) * 8, 512));
    int end = int(align_up(int64_t(l2_index + m->nb_clusters) * 8, 512));
    ret = bdrv_pwrite_sync(s->file, int64_t(l2_offset) + start, reinterpret_cast<uint8_t *>(l2_table) + start,
                           end - start);
    if (ret < 0) {
        // The cached table already has the new entries but the disk may not, so the cache is
        // dropped.
        ocow2_l2_cache_reset(s);
        mem_free(old_cluster);
        return ret;
    }
    // Old clusters lose their reference only once the new entries are on disk; freed earlier, they
    // could be reused while the disk still maps them. OFLAG_COMPRESSED is kept because it decides
    // how the entry is freed.
    for (int i = 0; i < j; i++)
        ocow2_free_any_clusters(s, old_cluster[i] & ~OFLAG_COPIED, 1);
    mem_free(old_cluster);
    return 0;
}

void ocow2_finish_allocation(Ocow2State *s, ClusterAllocation *m)
{
    if (m->nb_clusters != 0)
        allocs_unlink(s, m);
    // Each waiting request plans its step again; the list is read before every restart since a
    // restarted request may queue itself on another allocation.
    Ocow2Request *req = m->dependent_requests;
    m->dependent_requests = nullptr;
    ocow2_restart_dependents(req);
}

// Reserves file space for one compressed cluster and records it in L2 at once, without the two
// phases. The returned entry carries the offset, OFLAG_COMPRESSED and the sector count; 0 means
// failure.
uint64_t ocow2_alloc_compressed_cluster(BlockDeviceState *bs, uint64_t offset, int compressed_size)
{
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    uint64_t *l2_table, l2_offset;
    int l2_index;
    if (ocow2_get_l2_for_write(s, offset, &l2_table, &l2_offset, &l2_index) < 0)
        return 0;
    uint64_t cluster_offset = be64_to_host(l2_table[l2_index]);
    if (cluster_offset & OFLAG_COPIED)
        return cluster_offset & ~OFLAG_COPIED; // the caller writes such clusters uncompressed
    if (cluster_offset)
        ocow2_free_any_clusters(s, cluster_offset, 1);
    int64_t p = ocow2_alloc_bytes(s, compressed_size);
    if (p < 0)
        return 0;
    // Sectors touched after the first one: for p = 1000 and 600 bytes, 1599 >> 9 is 3 and 1000 >>
    // 9 is 1, so 2 is stored. Readers add 1 again.
    uint64_t nb_csectors = uint64_t(((p + compressed_size - 1) >> 9) - (p >> 9));
    cluster_offset = uint64_t(p) | OFLAG_COMPRESSED | (nb_csectors << s->compressed_size_shift);
    l2_table[l2_index] = host_to_be64(cluster_offset);
    if (bdrv_pwrite_sync(s->file, int64_t(l2_offset) + int64_t(l2_index) * 8, &l2_table[l2_index], 8) < 0)
        return 0;
    return cluster_offset;
}
