// ocow2 reference counts and file-space allocation (a one-block cache, count updates with undo,
// self-counting new blocks, table growth, cluster and byte allocation) and the consistency check.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block/ocow2.h"
#include "core/cutils.h"

// Keeps a 16-bit reference count for each file cluster and allocates space by searching for counts
// of zero. A cluster index selects a refcount_table entry, which names a block of big-endian
// counts; one such block is cached at a time, and loading another replaces it. Allocation first
// finds clusters, then raises their counts, which may itself need a new block or a larger table
// and so re-enters the search. While this flag is nonzero, changed counts stay in the cache until
// the block is written whole. ocow2_check recounts all references and compares them with the
// stored counts.
int refcount_write_deferred;

namespace {

int64_t div_round_up(int64_t n, int64_t d)
{
    return (n + d - 1) / d;
}

// first and last are inclusive slots of the cached block. For 300 and 520 they become 256 and 768,
// so bytes 512 to 1535 of the block are written.
int write_changed_entries(Ocow2State *s, uint64_t block_offset, int first, int last)
{
    if (refcount_write_deferred)
        return 0;
    // Whole 512-byte sectors of the block: 256 counts each.
    first &= ~255;
    last = (last & ~255) + 256;
    if (bdrv_pwrite_sync(s->file, int64_t(block_offset) + 2 * first, &s->refcount_block_cache[first],
                         2 * (last - first)) < 0)
        return -EIO;
    return 0;
}

// Table size (entries) for at least `blocks` blocks, grown in steps of 1.5.
int64_t table_size_for(Ocow2State *s, int64_t blocks)
{
    // A table entry takes 8 bytes, so a 65536-byte cluster holds 8192 of them, and table sizes are
    // whole clusters.
    int64_t per_cluster = int64_t(1) << (s->cluster_shift - 3);
    int64_t k = int64_t(s->refcount_table_size) >> (s->cluster_shift - 3);
    if (k < 1)
        k = 1;
    // The + 1 makes the result strictly larger than blocks: with 8192 entries per cluster, 8192
    // blocks need k = 2.
    while ((blocks >> (s->cluster_shift - 3)) + 1 > k)
        k = (3 * k + 1) / 2;
    return k * per_cluster;
}

// Replaces the table when cluster_index lies beyond it. The new table and the blocks that count it
// are placed together in a range that no existing block describes, so no further allocation is
// needed for them.
int grow_refcount_table(Ocow2State *s, int64_t cluster_index, uint64_t new_block)
{
    // B is the number of counts in one block, 32768 for 65536-byte clusters.
    int64_t B = int64_t(1) << (s->cluster_shift - 1);
    int64_t t = cluster_index >> (s->cluster_shift - 1);
    int64_t blocks_used = div_round_up(s->free_cluster_index, B);
    // The table must also reach the entry being filled, however far a damaged image points;
    // the new metadata then goes behind that entry's range.
    if (blocks_used <= t)
        blocks_used = t + 1;
    int64_t table_size = table_size_for(s, blocks_used + 1), previous, table_clusters, new_blocks;
    // The table must also have entries for the blocks that count the table itself, so the size is
    // recomputed until it no longer changes. With 65536-byte clusters and 16384 entries, the table
    // takes 2 clusters and new_blocks is 2; if those 4 clusters still fit the size, the loop ends.
    do {
        table_clusters = div_round_up(table_size * 8, s->cluster_size);
        new_blocks = 1 + div_round_up(table_clusters, B);
        previous = table_size;
        table_size = table_size_for(s, blocks_used + div_round_up(table_clusters + new_blocks, B));
    } while (table_size != previous);
    if (uint64_t(table_size) * 8 > OCOW2_MAX_REFTABLE_BYTES || table_size > INT32_MAX / 8) {
        fprintf(stderr, "ocow2: reference-count table would need %" PRId64 " entries\n", table_size);
        return -EFBIG;
    }
    table_clusters = div_round_up(table_size * 8, s->cluster_size);

    int64_t meta_offset = blocks_used * B * s->cluster_size;
    if (meta_offset < s->free_cluster_index * s->cluster_size)
        meta_offset = s->free_cluster_index * s->cluster_size;
    int64_t table_offset = meta_offset + new_blocks * s->cluster_size;

    auto *new_table = static_cast<uint64_t *>(mem_alloc_zeroed(size_t(table_size) * 8));
    memcpy(new_table, s->refcount_table, size_t(s->refcount_table_size) * 8);
    // The block just made by the caller is entered here, since the old table had no room for its
    // index.
    new_table[t] = new_block;
    for (int64_t i = 0; i < new_blocks && blocks_used + i < table_size; i++)
        new_table[blocks_used + i] = uint64_t(meta_offset + i * s->cluster_size);
    // The new blocks count themselves and the new table, which follow each other from
    // meta_offset; their first slots describe exactly those clusters.
    size_t blocks_bytes = size_t(new_blocks) * size_t(s->cluster_size);
    auto *blocks = static_cast<uint16_t *>(mem_alloc_zeroed(blocks_bytes));
    int64_t first_slot = (meta_offset >> s->cluster_shift) - blocks_used * B;
    for (int64_t i = 0; i < table_clusters + new_blocks; i++)
        if (first_slot + i < new_blocks * B)
            blocks[first_slot + i] = host_to_be16(1);

    // Blocks go first, then the table, then the header. The header write is what puts the new
    // table in force, so a failure before it leaves the old one in use.
    int ret = bdrv_pwrite_sync(s->file, meta_offset, blocks, int(blocks_bytes));
    mem_free(blocks);
    if (ret >= 0)
        ret = ocow2_write_table_sync(s->file, table_offset, new_table, table_size);
    if (ret >= 0) {
        // Table offset and size go out in one write, so the header fields change together. The
        // size is given in clusters here, not in entries.
        uint8_t hdr[12];
        store_be64(hdr, uint64_t(table_offset));
        store_be32(hdr + 8, uint32_t(table_clusters));
        ret = bdrv_pwrite_sync(s->file, 48, hdr, sizeof hdr);
    }
    if (ret < 0) {
        mem_free(new_table);
        return ret;
    }

    // The old table is freed after the switch to the new one, because the freeing itself looks up
    // counts through refcount_table.
    uint64_t old_offset = s->refcount_table_offset;
    int64_t old_size = s->refcount_table_size;
    mem_free(s->refcount_table);
    s->refcount_table = new_table;
    s->refcount_table_size = uint32_t(table_size);
    s->refcount_table_offset = uint64_t(table_offset);
    // Freeing lowers free_cluster_index to the old table's first cluster when that is smaller.
    // Restoring it lets the search go on from where it stood.
    int64_t keep = s->free_cluster_index;
    ocow2_free_clusters(s, int64_t(old_offset), old_size * 8);
    s->free_cluster_index = keep;
    // Freeing may have loaded another block, but the caller goes on to change counts of new_block
    // in the cache.
    ret = ocow2_load_refcount_block(s, new_block);
    return ret < 0 ? ret : 0;
}

// Returns the file offset of the block that counts cluster_index and leaves that block in the
// cache, creating it if necessary. Callers depend on the cache side effect, as they then edit
// refcount_block_cache directly.
int64_t alloc_refcount_block(Ocow2State *s, int64_t cluster_index)
{
    int64_t t = cluster_index >> (s->cluster_shift - 1);
    if (t < s->refcount_table_size && s->refcount_table[t]) {
        uint64_t block = s->refcount_table[t];
        if (block != s->refcount_block_cache_offset && ocow2_load_refcount_block(s, block) < 0)
            return -EIO;
        return int64_t(block);
    }

    // The cache is about to be cleared for a new block, so deferred changes must reach the disk
    // first.
    if (refcount_write_deferred && ocow2_write_refcount_block(s) < 0)
        return -EIO;

    int64_t n = ocow2_find_free_clusters(s, s->cluster_size);
    int ret;
    int shift = 2 * s->cluster_shift - 1;
    // One block covers 2^(2 * cluster_shift - 1) bytes, 2 GiB for 65536-byte clusters. If the new
    // block falls in the range it is made for, no other block can hold its count, and asking for
    // one would recurse without end.
    if ((n >> shift) == ((cluster_index * s->cluster_size) >> shift)) {
        // The new block describes its own cluster: it counts itself.
        memset(s->refcount_block_cache, 0, size_t(s->cluster_size));
        s->refcount_block_cache_offset = uint64_t(n);
        int64_t slot = (n >> s->cluster_shift) & ((int64_t(1) << (s->cluster_shift - 1)) - 1);
        s->refcount_block_cache[slot] = host_to_be16(1);
    } else {
        // The new block lies in another block's range, so it is counted there. That call uses the
        // cache, which is why the cache is cleared only afterwards.
        ret = ocow2_update_refcount(s, n, s->cluster_size, 1);
        if (ret < 0)
            goto fail;
        memset(s->refcount_block_cache, 0, size_t(s->cluster_size));
        s->refcount_block_cache_offset = uint64_t(n);
    }
    // The block is written before the table entry that points to it, so the table on disk does not
    // refer to a block without contents.
    ret = bdrv_pwrite_sync(s->file, n, s->refcount_block_cache, s->cluster_size);
    if (ret < 0)
        goto fail;

    if (t < s->refcount_table_size) {
        uint8_t entry[8];
        store_be64(entry, uint64_t(n));
        ret = bdrv_pwrite_sync(s->file, int64_t(s->refcount_table_offset) + 8 * t, entry, 8);
        if (ret < 0)
            goto fail;
        s->refcount_table[t] = uint64_t(n);
        return n;
    }
    ret = grow_refcount_table(s, cluster_index, uint64_t(n));
    if (ret < 0)
        goto fail;
    return n;

fail:
    // The cache may hold a block that never came into use; offset 0 stops it from being taken for
    // a valid one.
    s->refcount_block_cache_offset = 0;
    return ret;
}

} // namespace

int ocow2_refcount_init(BlockDeviceState *bs)
{
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    s->refcount_block_cache = static_cast<uint16_t *>(mem_alloc_zeroed(size_t(s->cluster_size)));
    size_t bytes = size_t(s->refcount_table_size) * 8;
    s->refcount_table = static_cast<uint64_t *>(mem_alloc_zeroed(bytes));
    if (s->refcount_table_size > 0) {
        if (bdrv_pread(s->file, int64_t(s->refcount_table_offset), s->refcount_table, int(bytes)) != int(bytes))
            return -ENOMEM;
        // The table is kept in host byte order, unlike the cached block, whose counts are
        // converted at each access.
        for (uint32_t i = 0; i < s->refcount_table_size; i++)
            s->refcount_table[i] = be64_to_host(s->refcount_table[i]);
    }
    return 0;
}

void ocow2_refcount_close(BlockDeviceState *bs)
{
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    mem_free(s->refcount_block_cache);
    mem_free(s->refcount_table);
    s->refcount_block_cache = nullptr;
    s->refcount_table = nullptr;
}

int ocow2_load_refcount_block(Ocow2State *s, uint64_t refcount_block_offset)
{
    // With deferred writes the cached block may hold the only copy of recent changes, so it is
    // written before being overwritten.
    if (refcount_write_deferred)
        ocow2_write_refcount_block(s);
    if (bdrv_pread(s->file, int64_t(refcount_block_offset), s->refcount_block_cache, s->cluster_size) !=
        s->cluster_size)
        return -EIO;
    s->refcount_block_cache_offset = refcount_block_offset;
    return 0;
}

int ocow2_write_refcount_block(Ocow2State *s)
{
    // Offset 0 means that no block is cached, so there is nothing to write.
    if (!s->refcount_block_cache_offset)
        return 0;
    if (bdrv_pwrite_sync(s->file, int64_t(s->refcount_block_cache_offset), s->refcount_block_cache,
                         s->cluster_size) < 0)
        return -EIO;
    return 0;
}

// A cluster beyond the table, or in a range without a block, counts as 0 and hence as free. This
// lets the search for free clusters run on past the counted part of the file.
int ocow2_get_refcount(Ocow2State *s, int64_t cluster_index)
{
    if (cluster_index < 0)
        return 0;
    int64_t t = cluster_index >> (s->cluster_shift - 1);
    if (t >= s->refcount_table_size)
        return 0;
    uint64_t block = s->refcount_table[t];
    if (!block)
        return 0;
    if (block != s->refcount_block_cache_offset && ocow2_load_refcount_block(s, block) < 0)
        return 1; // an unreadable block makes its clusters look used
    int64_t slot = cluster_index & ((int64_t(1) << (s->cluster_shift - 1)) - 1);
    return be16_to_host(s->refcount_block_cache[slot]);
}

namespace {

// On a failure the counts already changed are taken back; a failure of that undo is left as it
// is (undoing the undo would, with every nested block allocation failing on a full or
// unwritable file, retry without end).
int update_refcount(Ocow2State *s, int64_t offset, int64_t length, int addend, bool undo_on_failure)
{
    if (length < 0)
        return -EINVAL;
    if (length == 0)
        return 0;
    int64_t start = offset & ~int64_t(s->cluster_size - 1);
    // Every cluster touched by the range changes by addend, however small the part. With
    // 65536-byte clusters, offset 65000 and length 1000 reach byte 65999, so clusters 0 and 1 both
    // change.
    int64_t last = (offset + length - 1) & ~int64_t(s->cluster_size - 1);
    int64_t block_offset = 0, old_table_index = -1;
    int first_index = -1, last_index = -1, ret = 0;
    int64_t cluster_offset;
    int64_t B = int64_t(1) << (s->cluster_shift - 1);
    for (cluster_offset = start; cluster_offset <= last; cluster_offset += s->cluster_size) {
        int64_t cluster_index = cluster_offset >> s->cluster_shift;
        int64_t table_index = cluster_index >> (s->cluster_shift - 1);
        // On crossing into the next block, the changes to the previous one are written while it is
        // still in the cache.
        if (table_index != old_table_index) {
            if (block_offset && write_changed_entries(s, uint64_t(block_offset), first_index, last_index) < 0)
                return -EIO;
            first_index = last_index = -1;
        }
        old_table_index = table_index;
        int64_t block = alloc_refcount_block(s, cluster_index);
        if (block < 0) {
            ret = int(block);
            // The cache no longer holds the block that was being changed, so the write after the
            // loop must be skipped.
            block_offset = 0;
            break;
        }
        block_offset = block;
        int slot = int(cluster_index & (B - 1));
        if (first_index == -1 || slot < first_index)
            first_index = slot;
        if (slot > last_index)
            last_index = slot;
        int refcount = be16_to_host(s->refcount_block_cache[slot]) + addend;
        // A count must fit 16 bits; going below zero or above 65535 ends the update before the
        // slot is changed.
        if (refcount < 0 || refcount > 0xffff) {
            ret = -EINVAL;
            break;
        }
        // A cluster that became free in front of the search position pulls that position back, so
        // that it can be found again.
        if (refcount == 0 && cluster_index < s->free_cluster_index)
            s->free_cluster_index = cluster_index;
        s->refcount_block_cache[slot] = host_to_be16(uint16_t(refcount));
    }
    if (block_offset && first_index >= 0 && write_changed_entries(s, uint64_t(block_offset), first_index, last_index) < 0)
        ret = ret < 0 ? ret : -EIO;
    // cluster_offset is the first cluster not changed. Starting at 0 with 65536-byte clusters and
    // failing at 131072, the undo covers bytes 0 to 131071, that is clusters 0 and 1.
    if (ret < 0 && undo_on_failure && cluster_offset > start)
        update_refcount(s, offset, cluster_offset - offset, -addend, false);
    return ret;
}

} // namespace

int ocow2_update_refcount(Ocow2State *s, int64_t offset, int64_t length, int addend)
{
    return update_refcount(s, offset, length, addend, true);
}

int ocow2_update_cluster_refcount(Ocow2State *s, int64_t cluster_index, int addend)
{
    // A length of 1 byte touches just this cluster. The result is the new count, or a negative
    // error.
    int ret = ocow2_update_refcount(s, cluster_index << s->cluster_shift, 1, addend);
    if (ret < 0)
        return ret;
    return ocow2_get_refcount(s, cluster_index);
}

// Finds a run of free clusters but does not reserve it: the counts stay 0 until the caller raises
// them. The search moves free_cluster_index past the run, so a following search does not return
// the same clusters.
int64_t ocow2_find_free_clusters(Ocow2State *s, int64_t size)
{
    int64_t nb_clusters = div_round_up(size, s->cluster_size);
    for (;;) {
        int64_t run = 0;
        while (run < nb_clusters) {
            int64_t i = s->free_cluster_index++;
            // A used cluster ends the run, and the next one starts behind it. From index 10 with 2
            // wanted and 11 in use, 10 is given up, 12 and 13 are taken and the result is the
            // offset of cluster 12.
            if (ocow2_get_refcount(s, i) != 0)
                break;
            run++;
        }
        if (run == nb_clusters)
            break;
    }
    return (s->free_cluster_index - nb_clusters) << s->cluster_shift;
}

int64_t ocow2_alloc_clusters(Ocow2State *s, int64_t size)
{
    int64_t offset = ocow2_find_free_clusters(s, size);
    // Raising the counts may allocate a count block in a nested search; that search begins behind
    // the run just found.
    int ret = ocow2_update_refcount(s, offset, size, 1);
    if (ret < 0)
        return ret;
    return offset;
}

// Packs compressed data of at most one cluster back to back. Each piece holds one reference on
// every cluster it touches, so a shared cluster becomes free only when its last piece is freed.
int64_t ocow2_alloc_bytes(Ocow2State *s, int size)
{
    if (size <= 0 || size > s->cluster_size) {
        fprintf(stderr, "ocow2_alloc_bytes: bad size %d\n", size);
        abort();
    }
    // Zero stands for having no partly filled cluster to continue in.
    if (s->free_byte_offset == 0) {
        int64_t c = ocow2_alloc_clusters(s, s->cluster_size);
        if (c < 0)
            return c;
        s->free_byte_offset = c;
    }
    for (;;) {
        int free_in_cluster = s->cluster_size - int(s->free_byte_offset & (s->cluster_size - 1));
        if (size <= free_in_cluster) {
            int64_t offset = s->free_byte_offset;
            s->free_byte_offset += size;
            if (size == free_in_cluster)
                s->free_byte_offset = 0;
            // The first piece in a cluster uses the reference made by its allocation; a piece
            // starting further in must add its own.
            if (offset & (s->cluster_size - 1)) {
                int ret = ocow2_update_cluster_refcount(s, offset >> s->cluster_shift, 1);
                if (ret < 0)
                    return ret;
            }
            return offset;
        }
        int64_t c = ocow2_alloc_clusters(s, s->cluster_size);
        if (c < 0)
            return c;
        int64_t current = s->free_byte_offset & ~int64_t(s->cluster_size - 1);
        // The new cluster directly follows the current one. With 65536-byte clusters,
        // free_byte_offset 60000 and size 10000, the piece covers 60000 to 69999 and the next
        // starts at 70000.
        if (current + s->cluster_size == c) {
            // The data spans both clusters; the new cluster's count stands for it.
            int64_t offset = s->free_byte_offset;
            int ret = ocow2_update_cluster_refcount(s, offset >> s->cluster_shift, 1);
            if (ret < 0)
                return ret;
            s->free_byte_offset += size;
            return offset;
        }
        // The clusters do not adjoin, so the rest of the old one is left unused. The next round
        // places the piece at the start of the new cluster, where it must fit.
        s->free_byte_offset = c;
    }
}

// Failure is only reported on stderr, so callers cannot tell whether the counts were lowered.
void ocow2_free_clusters(Ocow2State *s, int64_t offset, int64_t size)
{
    int ret = ocow2_update_refcount(s, offset, size, -1);
    if (ret < 0)
        fprintf(stderr, "ocow2_free_clusters failed: %s\n", strerror(-ret));
}

void ocow2_free_any_clusters(Ocow2State *s, uint64_t cluster_offset, int nb_clusters)
{
    // The compressed range is rebuilt in whole sectors. A piece of 10000 bytes at 60000 has 20
    // sectors from byte 59904, ending at 70143, so with 65536-byte clusters both clusters it
    // touches lose one reference.
    if (cluster_offset & OFLAG_COMPRESSED) {
        int nb_csectors = int((cluster_offset >> s->compressed_size_shift) & uint64_t(s->compressed_size_mask)) + 1;
        int64_t offset = int64_t(cluster_offset & s->compressed_offset_mask) & ~int64_t(511);
        ocow2_free_clusters(s, offset, int64_t(nb_csectors) * 512);
        return;
    }
    ocow2_free_clusters(s, int64_t(cluster_offset & ~(OFLAG_COPIED | OFLAG_COMPRESSED)),
                        int64_t(nb_clusters) << s->cluster_shift);
}

// Consistency check.

namespace {

// refs holds the references found by walking the image, one host-order counter for each of the nb
// clusters of the file.
struct CheckState {
    Ocow2State *s;
    uint16_t *refs;
    int64_t nb;
};

// Adds one reference to each cluster touched by the range and returns the number of errors found.
// Clusters beyond the file's end are reported individually and the walk goes on.
int count_references(CheckState *c, int64_t offset, int64_t size)
{
    if (size <= 0)
        return 0;
    // The offsets come from the image's tables: a range that passes the largest file offset
    // is one error, counted by cluster index so that no sum overflows.
    if (offset < 0 || size > INT64_MAX - offset) {
        fprintf(stderr, "ERROR: invalid cluster offset=0x%" PRIx64 "\n", uint64_t(offset));
        return 1;
    }
    int errors = 0;
    int shift = c->s->cluster_shift;
    int64_t last = (offset + size - 1) >> shift;
    for (int64_t k = offset >> shift; k <= last; k++) {
        if (k >= c->nb) {
            fprintf(stderr, "ERROR: invalid cluster offset=0x%" PRIx64 "\n", uint64_t(k) << shift);
            errors++;
            continue;
        }
        // The counter is 16 bits wide, so reaching 0 after an increment means it wrapped from
        // 65535.
        if (++c->refs[k] == 0) {
            fprintf(stderr, "ERROR: overflow cluster offset=0x%" PRIx64 "\n", uint64_t(k) << shift);
            errors++;
        }
    }
    return errors;
}

// The copied flag of an active table entry must be set exactly when its cluster has one
// reference; 1 (after reporting it) when it is not.
int copied_flag_errors(Ocow2State *s, uint64_t entry, const char *what)
{
    int r = ocow2_get_refcount(s, int64_t((entry & ~OFLAG_COPIED) >> s->cluster_shift));
    if ((r == 1) != ((entry & OFLAG_COPIED) != 0)) {
        fprintf(stderr, "ERROR OFLAG_COPIED: %s=%" PRIx64 " refcount=%d\n", what, entry, r);
        return 1;
    }
    return 0;
}

// Walks one L1 table as it is on disk and counts the table, its L2 tables and their data clusters.
// The result is the number of errors, or a negative code when a table cannot be read. check_copied
// is set for the active table only, not for those of snapshots.
int check_refcounts_l1(CheckState *c, uint64_t l1_offset, int l1_size, bool check_copied)
{
    Ocow2State *s = c->s;
    int errors = count_references(c, int64_t(l1_offset), int64_t(l1_size) * 8);
    if (l1_size <= 0)
        return errors;
    auto *l1 = static_cast<uint64_t *>(mem_alloc(size_t(l1_size) * 8));
    auto *l2 = static_cast<uint64_t *>(mem_alloc(size_t(s->l2_size) * 8));
    int ret = errors;
    if (bdrv_pread(s->file, int64_t(l1_offset), l1, l1_size * 8) != l1_size * 8) {
        fprintf(stderr, "ERROR: I/O error in check_refcounts_l1\n");
        ret = -EIO;
        goto out;
    }
    for (int i = 0; i < l1_size; i++) {
        uint64_t e = be64_to_host(l1[i]);
        if (!e)
            continue;
        uint64_t l2_offset = e & ~OFLAG_COPIED;
        if (check_copied)
            ret += copied_flag_errors(s, e, "l2_offset");
        ret += count_references(c, int64_t(l2_offset), s->cluster_size);
        if (l2_offset & uint64_t(s->cluster_size - 1)) {
            fprintf(stderr, "ERROR l2_offset=%" PRIx64 ": Table is not cluster aligned; L1 entry corrupted\n",
                    l2_offset);
            ret++;
        }
        if (bdrv_pread(s->file, int64_t(l2_offset), l2, s->l2_size * 8) != s->l2_size * 8) {
            fprintf(stderr, "ERROR: I/O error in check_refcounts_l1\n");
            ret = -EIO;
            goto out;
        }
        for (int j = 0; j < s->l2_size; j++) {
            uint64_t x = be64_to_host(l2[j]);
            if (!x)
                continue;
            if (x & OFLAG_COMPRESSED) {
                if (x & OFLAG_COPIED) {
                    fprintf(stderr, "ERROR: cluster %" PRId64 ": copied flag must never be set for compressed clusters\n",
                            int64_t((x & ~OFLAG_COPIED) >> s->cluster_shift));
                    // The flag is removed after being reported, so the rest of the entry is
                    // decoded as an ordinary compressed one.
                    x &= ~OFLAG_COPIED;
                    ret++;
                }
                int64_t nb_csectors = int64_t((x >> s->compressed_size_shift) & uint64_t(s->compressed_size_mask)) + 1;
                // The range is rounded to sectors just as in ocow2_free_any_clusters, so both
                // arrive at the same clusters for an entry.
                ret += count_references(c, int64_t(x & s->compressed_offset_mask) & ~int64_t(511), nb_csectors * 512);
            } else {
                uint64_t offset = x & ~OFLAG_COPIED;
                if (check_copied)
                    ret += copied_flag_errors(s, x, "offset");
                ret += count_references(c, int64_t(offset), s->cluster_size);
                if (offset & uint64_t(s->cluster_size - 1)) {
                    fprintf(stderr, "ERROR offset=%" PRIx64 ": Cluster is not properly aligned; L2 entry corrupted.\n",
                            offset);
                    ret++;
                }
            }
        }
    }
out:
    mem_free(l1);
    mem_free(l2);
    return ret;
}

} // namespace

// Returns 0 for a consistent image, the number of errors found, or a negative code if the check
// could not be completed. It reports differences but repairs nothing.
int ocow2_check(BlockDeviceState *bs)
{
    auto *s = static_cast<Ocow2State *>(bs->driver_state);
    int64_t size = bdrv_getlength(s->file);
    if (size < 0)
        return int(size);
    CheckState c{s, nullptr, div_round_up(size, s->cluster_size)};
    // One counter per file cluster: a (sparse) file too long for this process's memory.
    if (c.nb > (int64_t(256) << 20) / 2) {
        fprintf(stderr, "ocow2: image file too large to check (%" PRId64 " clusters)\n", c.nb);
        return -EFBIG;
    }
    c.refs = static_cast<uint16_t *>(mem_alloc_zeroed(size_t(c.nb) * 2));
    // The first cluster holds the header and is referenced by no table, so it is counted by hand.
    int errors = count_references(&c, 0, s->cluster_size);

    int ret = check_refcounts_l1(&c, s->l1_offset, s->l1_size, true);
    if (ret < 0)
        goto out;
    errors += ret;
    // Clusters shared with snapshots are counted once per table that reaches them, which is what
    // their stored counts should add up to.
    for (int i = 0; i < s->snapshot_count; i++) {
        ret = check_refcounts_l1(&c, s->snapshots[i].l1_offset, s->snapshots[i].l1_size, false);
        if (ret < 0)
            goto out;
        errors += ret;
    }
    errors += count_references(&c, int64_t(s->snapshot_table_offset), s->snapshot_table_size);
    errors += count_references(&c, int64_t(s->refcount_table_offset), int64_t(s->refcount_table_size) * 8);
    for (uint32_t i = 0; i < s->refcount_table_size; i++)
        if (s->refcount_table[i])
            errors += count_references(&c, int64_t(s->refcount_table[i]), s->cluster_size);
    // Compared only after all references are in. A stored count above the reference count is a
    // leaked cluster; one below it means the cluster could be freed while still in use.
    for (int64_t i = 0; i < c.nb; i++) {
        int stored = ocow2_get_refcount(s, i);
        if (stored != c.refs[i]) {
            fprintf(stderr, "ERROR cluster %d refcount=%d reference=%d\n", int(i), stored, c.refs[i]);
            errors++;
        }
    }
    ret = errors;
out:
    mem_free(c.refs);
    return ret;
}
