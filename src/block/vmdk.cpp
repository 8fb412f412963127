// The "vmdk" driver: sparse VMware images, the older "COWD" format and the "KDMV" monolithic
// sparse extent with its text descriptor, including a parent chain linked by content IDs;
// creation of new images and of children. Synchronous over the image file's own device.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "block/block-int.h"
#include "block/block.h"
#include "block/image-bytes.h"
#include "block/image-file.h"
#include "block/table-cache.h"
#include "core/cutils.h"
#include "core/module.h"
#include "core/option.h"
#include "core/osdep.h"

namespace {

// Maps guest sectors to grains, the fixed-size blocks in which the image file stores data, through
// a two-level lookup: a directory entry gives a grain table, and a table entry gives a grain.
// Opening validates the header, opens the parent chain and loads the directories; after that,
// reads, writes and allocation queries go through vmdk_lookup, which caches tables in memory. A
// sector without a grain reads from the parent, or as zeros without one, and a write to it appends
// a grain to the file. Creation bypasses the block layer and lays out header, descriptor,
// directories and empty tables with plain file calls.
constexpr uint32_t VMDK3_MAGIC = 0x434F5744; // "COWD"
constexpr uint32_t VMDK4_MAGIC = 0x4B444D56; // "KDMV"
constexpr int VMDK_CACHE_SLOTS = 16;
// Byte 512 is sector 1, and 10240 bytes are 20 sectors, so the descriptor fills sectors 1 to 20.
// vmdk_create places its first grain directory at sector 21 for this reason.
constexpr int VMDK_DESC_OFFSET = 512;
constexpr int VMDK_DESC_SIZE = 10240;
// Both header sizes leave out the 4-byte magic, which vmdk_open reads first to tell the formats
// apart. For KDMV, 4 + 73 = 77 bytes reaches just past the 4 check bytes at offset 73.
constexpr int VMDK3_HEADER_SIZE = 40;
constexpr int VMDK4_HEADER_SIZE = 73;
// A grain is copied through memory when a child first writes it.
constexpr uint64_t VMDK_MAX_GRAIN_SECTORS = IMAGE_MAX_TABLE_BYTES / 512;

// KDMV header fields, as offsets from the start of the file (the magic is at 0).
enum {
    // The fields are packed: the 64-bit capacity sits at offset 12, where a plain struct would
    // insert padding. They are therefore loaded and stored by byte offset, little-endian, while
    // the magic is big-endian.
    K_VERSION = 4,
    K_FLAGS = 8,
    K_CAPACITY = 12,
    K_GRANULARITY = 20,
    K_DESC_OFFSET = 28,
    K_DESC_SIZE = 36,
    K_GTES_PER_GT = 44,
    K_DIR = 48,
    K_BACKUP_DIR = 56,
    K_GRAIN_OFFSET = 64,
    K_FILLER = 72,
    K_CHECK = 73,
};

// Per-image state. The directories and cached tables stay in the little-endian form of the file,
// so each access to an entry goes through load_le32 or store_le32.
struct VmdkState {
    BlockDeviceState *file;
    int64_t directory_offset;
    // In bytes, like directory_offset. 0 means the image has no backup directory; backup_directory
    // is then not loaded and table updates go to the primary table alone.
    int64_t backup_directory_offset;
    uint32_t *directory;
    uint32_t *backup_directory;
    uint32_t directory_size;
    // Guest sectors covered by one directory entry: table_size * grain_sectors, for example 512 *
    // 128 = 65536 sectors, or 32 MiB.
    uint64_t directory_entry_sectors;
    uint32_t table_size;
    // One block of VMDK_CACHE_SLOTS tables, slot i starting at entry i * table_size.
    // table_cache_offsets records the file sector each slot was loaded from, and 0 there marks an
    // empty slot.
    uint32_t *table_cache;
    uint32_t table_cache_offsets[VMDK_CACHE_SLOTS];
    uint32_t table_cache_counts[VMDK_CACHE_SLOTS];
    // A power of two, checked at open; the masking in vmdk_write and fill_from_parent depends on
    // it.
    uint32_t grain_sectors;
    // The parent's content ID as this image's descriptor recorded it. Reads that fall through to
    // the parent fail if the parent's own ID differs, because the parent has then changed beneath
    // its child.
    uint32_t parent_cid;
    // Set when the image was opened as another image's parent; vmdk_lookup then refuses to
    // allocate grains in it.
    int is_parent;
    int has_descriptor; // a KDMV image, whose descriptor the content-ID update may rewrite
};

// Describes a grain that vmdk_lookup has just added in memory, so that vmdk_write can record it in
// the file after the data is written. offset and table_offset are sector numbers in the file.
// valid stays 0 when the grain already existed, and no table update is then needed.
struct VmdkAllocation {
    uint32_t offset;
    uint32_t directory_index;
    uint32_t table_index;
    uint32_t table_offset;
    int valid;
};

// Process-wide: a parent open is in progress (so the nested open is read-only and marks its
// image as a parent), and the content ID was already updated by a write of this process.
bool parent_open_in_progress;
bool cid_updated;

VmdkState *state_of(BlockDeviceState *bs)
{
    return static_cast<VmdkState *>(bs->driver_state);
}

int vmdk_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size < 4)
        return 0;
    uint32_t magic = load_be32(buf);
    return magic == VMDK3_MAGIC || magic == VMDK4_MAGIC ? 100 : 0;
}

// The descriptor at byte 512, terminated; false on a short read.
bool read_descriptor(BlockDeviceState *file, char (&desc)[VMDK_DESC_SIZE + 1])
{
    if (bdrv_pread(file, VMDK_DESC_OFFSET, desc, VMDK_DESC_SIZE) != VMDK_DESC_SIZE)
        return false;
    desc[VMDK_DESC_SIZE] = 0;
    return true;
}

// Returns the image's own content ID, or with parent set the one it recorded for its parent; 0 if
// it cannot be found. The plain "CID" search takes the first match, so it relies on the CID line
// standing before parentCID. If parentCID came first, the match would fall inside that word and
// yield the parent's value.
uint32_t vmdk_read_cid(BlockDeviceState *bs, int parent)
{
    char desc[VMDK_DESC_SIZE + 1];
    if (!read_descriptor(state_of(bs)->file, desc))
        return 0;
    const char *key = parent ? "parentCID" : "CID";
    const char *p = strstr(desc, key);
    if (!p)
        return 0;
    p += strlen(key);
    if (*p != '=')
        return 0;
    uint32_t cid;
    return sscanf(p + 1, "%" SCNx32, &cid) == 1 ? cid : 0;
}

// Replaces the content ID in the descriptor and writes the whole descriptor back synchronously.
int vmdk_write_cid(BlockDeviceState *bs, uint32_t cid)
{
    VmdkState *s = state_of(bs);
    char desc[VMDK_DESC_SIZE + 1];
    if (!read_descriptor(s->file, desc))
        return -1;
    // "CID=" also matches inside "parentCID=". If the parent entry comes first, at lands after
    // parent and the check below leaves the descriptor alone.
    char *parent = strstr(desc, "parentCID");
    char *at = strstr(desc, "CID=");
    // Without both entries there is no content ID to update: the image stays as it is.
    if (!parent || !at || at > parent)
        return 0;
    // The new ID may have a different number of hex digits, which shifts everything after it:
    // "CID=1f" becoming "CID=65a0b1c2" moves the rest by 6 bytes. The tail is copied out first
    // because snprintf writes over the same buffer it would otherwise read from.
    std::string kept(parent);
    at += 4;
    snprintf(at, size_t(desc + sizeof desc - at), "%" PRIx32 "\n%s", cid, kept.c_str());
    return bdrv_pwrite_sync(s->file, VMDK_DESC_OFFSET, desc, VMDK_DESC_SIZE) < 0 ? -1 : 0;
}

// Opens the parent named by the descriptor's "parentFileNameHint", if any.
int open_parent(BlockDeviceState *bs, const char *filename)
{
    VmdkState *s = state_of(bs);
    char desc[VMDK_DESC_SIZE + 1];
    if (!read_descriptor(s->file, desc))
        return -1;
    const char *hint = strstr(desc, "parentFileNameHint");
    if (!hint)
        return 0;
    // The key has 18 characters and the two after it are taken to be =" so the name starts at 20.
    // A key at the very end of the descriptor would put name past the terminator, hence the bound
    // check before strchr.
    const char *name = hint + 20;
    if (name > desc + VMDK_DESC_SIZE)
        return image_refuse("vmdk", filename, -EINVAL, "parent file name hint cut short");
    const char *end = strchr(name, '"');
    if (!end || end - name > 1023)
        return image_refuse("vmdk", filename, -EINVAL, "parent file name hint does not fit");
    memcpy(bs->backing_file, name, size_t(end - name));
    bs->backing_file[end - name] = 0;
    if (int ret = bdrv_check_backing_name(filename, bs->backing_file); ret < 0)
        return ret;
    // A relative hint names a file beside the image, whatever the current directory holds.
    char parent_name[4096];
    path_combine(parent_name, sizeof parent_name, filename, bs->backing_file);
    BlockDeviceState *parent = bdrv_new("");
    bs->backing_device = parent;
    // The nested bdrv_open comes back into vmdk_open, which reads this flag. Restoring the saved
    // value instead of false keeps it set for an image that is itself being opened as a parent.
    bool outer = parent_open_in_progress; // a parent of a parent is opened within this
    parent_open_in_progress = true;
    int ret = bdrv_open(parent, parent_name, 0);
    parent_open_in_progress = outer;
    if (ret < 0) {
        bdrv_delete(parent);
        bs->backing_device = nullptr;
        return image_refuse("vmdk", filename, -1, "parent image cannot be opened");
    }
    // Reads below unallocated grains check the parent's content ID in its own descriptor.
    if (parent->driver != bs->driver) {
        // vmdk_read_cid casts the parent's driver_state to VmdkState, which is only valid if the
        // same driver opened it.
        bdrv_delete(parent);
        bs->backing_device = nullptr;
        return image_refuse("vmdk", filename, -EINVAL, "parent image is not a vmdk image");
    }
    return 0;
}

// Common exit for failures in vmdk_open once the file is open: releases the parent, the tables and
// the file, and clears the pointers. A null what returns err without adding a message, as used for
// errors coming from open_parent.
int refuse(VmdkState *s, BlockDeviceState *bs, const char *filename, int err, const char *what)
{
    if (bs->backing_device) {
        bdrv_delete(bs->backing_device);
        bs->backing_device = nullptr;
    }
    mem_free(s->directory);
    mem_free(s->backup_directory);
    mem_free(s->table_cache);
    s->directory = s->backup_directory = s->table_cache = nullptr;
    bdrv_delete(s->file);
    s->file = nullptr;
    return what ? image_refuse("vmdk", filename, err, what) : err;
}

bool is_power_of_two(uint64_t v)
{
    return v && !(v & (v - 1));
}

// Loads directory_size entries into a new buffer. The pointer is stored before the read, so on a
// short read the caller's refuse() still finds the buffer and frees it.
bool read_directory(VmdkState *s, int64_t offset, uint32_t **dir)
{
    int bytes = int(s->directory_size * 4);
    *dir = static_cast<uint32_t *>(mem_alloc(size_t(bytes)));
    if (bdrv_pread(s->file, offset, *dir, bytes) != bytes)
        return false;
    return true;
}

// Each step depends on the one before: the magic selects the header layout, the header gives the
// geometry, and the geometry sizes the directory. Sizes from the file are checked before they are
// narrowed or used for an allocation.
int vmdk_open(BlockDeviceState *bs, const char *filename, int flags)
{
    VmdkState *s = state_of(bs);
    // An image opened as a parent ignores the caller's flags and is opened with 0, that is,
    // read-only.
    int ret = bdrv_file_open(&s->file, filename, parent_open_in_progress ? 0 : flags);
    if (ret < 0)
        return ret;
    uint8_t h[4 + VMDK4_HEADER_SIZE];
    if (bdrv_pread(s->file, 0, h, 4) != 4)
        return refuse(s, bs, filename, -1, "magic cannot be read");
    uint32_t magic = load_be32(h);
    uint64_t granularity;
    if (magic == VMDK3_MAGIC) {
        if (bdrv_pread(s->file, 4, h + 4, VMDK3_HEADER_SIZE) != VMDK3_HEADER_SIZE)
            return refuse(s, bs, filename, -1, "header cannot be read");
        granularity = load_le32(h + 16);
        // For COWD the table and directory sizes are fixed here, and only the capacity, grain size
        // and directory position come from the header. The format also gets no backup directory
        // and no parent.
        s->table_size = 512;
        s->directory_size = 64;
        bs->total_sectors = load_le32(h + 12);
        s->directory_offset = int64_t(load_le32(h + 20)) * 512;
        s->backup_directory_offset = 0;
    } else if (magic == VMDK4_MAGIC) {
        if (bdrv_pread(s->file, 4, h + 4, VMDK4_HEADER_SIZE) != VMDK4_HEADER_SIZE)
            return refuse(s, bs, filename, -1, "header cannot be read");
        uint64_t capacity = load_le64(h + K_CAPACITY);
        granularity = load_le64(h + K_GRANULARITY);
        s->table_size = load_le32(h + K_GTES_PER_GT);
        // The table size is a divisor in vmdk_lookup and a factor of directory_entry_sectors,
        // which is divided by below, so 0 must be stopped here.
        if (s->table_size == 0)
            return refuse(s, bs, filename, -EINVAL, "grain table size is 0");
        // Bounds the whole cache of 16 tables, not a single one: 512 entries need 512 * 4 * 16 =
        // 32768 bytes. The product is formed in 64 bits so it cannot wrap.
        if (uint64_t(s->table_size) * 4 * VMDK_CACHE_SLOTS > IMAGE_MAX_TABLE_BYTES)
            return refuse(s, bs, filename, -EFBIG, "grain table size too large");
        // Keeps the capacity in bytes within a signed 64-bit value; the two directory offsets are
        // limited in the same way before they are multiplied by 512.
        if (capacity > uint64_t(INT64_MAX) / 512)
            return refuse(s, bs, filename, -EFBIG, "capacity too large");
        bs->total_sectors = int64_t(capacity);
        uint64_t dir = load_le64(h + K_DIR), backup = load_le64(h + K_BACKUP_DIR);
        if (dir > uint64_t(INT64_MAX) / 512 || backup > uint64_t(INT64_MAX) / 512)
            return refuse(s, bs, filename, -EINVAL, "grain directory offset out of range");
        s->directory_offset = int64_t(dir) * 512;
        s->backup_directory_offset = int64_t(backup) * 512;
    } else {
        return refuse(s, bs, filename, -1, "not a vmdk image");
    }
    // Writes mask the grain offset where reads divide: both agree only for a power of two.
    if (!is_power_of_two(granularity))
        return refuse(s, bs, filename, -EINVAL, "granularity is not a power of two");
    if (granularity > VMDK_MAX_GRAIN_SECTORS)
        return refuse(s, bs, filename, -EFBIG, "granularity too large");
    s->grain_sectors = uint32_t(granularity);
    s->directory_entry_sectors = uint64_t(s->table_size) * s->grain_sectors;
    if (magic == VMDK4_MAGIC) {
        // Rounded up so that a partly covered last span still gets an entry: 2097152 sectors (1
        // GiB) at 65536 per entry give 32 entries, and one sector more gives 33.
        uint64_t entries = (uint64_t(bs->total_sectors) + s->directory_entry_sectors - 1) / s->directory_entry_sectors;
        if (entries * 4 > IMAGE_MAX_TABLE_BYTES)
            return refuse(s, bs, filename, -EFBIG, "capacity needs a grain directory too large");
        s->directory_size = uint32_t(entries);
        s->is_parent = parent_open_in_progress;
        s->has_descriptor = 1;
        // On failure open_parent has already deleted the parent and reset backing_device, so
        // refuse() does not delete it a second time.
        int pr = open_parent(bs, filename);
        if (pr < 0)
            return refuse(s, bs, filename, pr, nullptr);
        s->parent_cid = vmdk_read_cid(bs, 1);
    }
    if (!read_directory(s, s->directory_offset, &s->directory) ||
        (s->backup_directory_offset && !read_directory(s, s->backup_directory_offset, &s->backup_directory)))
        return refuse(s, bs, filename, -1, "grain directory cannot be read");
    s->table_cache = static_cast<uint32_t *>(mem_alloc_zeroed(size_t(s->table_size) * 4 * VMDK_CACHE_SLOTS));
    return 0;
}

// Copies the parent's whole grain into the new grain at sector grain_sector of this file.
int fill_from_parent(BlockDeviceState *bs, uint64_t offset, uint32_t grain_sector)
{
    VmdkState *s = state_of(bs);
    if (!bs->backing_device)
        return 0;
    if (vmdk_read_cid(bs->backing_device, 0) != s->parent_cid)
        return -1;
    // Rounds down to the start of the grain: with 128-sector grains, sector 70000 gives 69888.
    int64_t first = int64_t(offset / 512) & ~int64_t(s->grain_sectors - 1);
    std::vector<uint8_t> grain(size_t(s->grain_sectors) * 512);
    if (bdrv_read(bs->backing_device, first, grain.data(), int(s->grain_sectors)) < 0)
        return -1;
    return bdrv_write(s->file, grain_sector, grain.data(), int(s->grain_sectors)) < 0 ? -1 : 0;
}

// Returns the byte offset in the file of the grain holding guest byte offset, or 0 if there is
// none or it could not be reached or added. 0 is free for this because the header occupies the
// start of the file. The result is the start of the grain, so callers add the position inside it.
// With allocate set, a missing grain is appended, and m, if given, tells the caller which table
// entry still has to be written to the file.
uint64_t vmdk_lookup(BlockDeviceState *bs, VmdkAllocation *m, uint64_t offset, int allocate)
{
    VmdkState *s = state_of(bs);
    if (m)
        m->valid = 0;
    uint64_t sector = offset / 512;
    // Example with 128-sector grains and 512-entry tables: sector 70000 has directory index 70000
    // / 65536 = 1, grain number 70000 / 128 = 546 and table index 546 % 512 = 34.
    uint64_t dir_index = sector / s->directory_entry_sectors;
    if (dir_index >= s->directory_size)
        return 0;
    uint32_t table_offset = load_le32(reinterpret_cast<uint8_t *>(s->directory + dir_index));
    // An entry of 0 means no table covers this range. Tables are not added here even when allocate
    // is set; vmdk_create lays out all of them in advance.
    if (!table_offset)
        return 0;
    int slot = table_cache_hit(s->table_cache_offsets, s->table_cache_counts, table_offset);
    uint32_t *table;
    if (slot >= 0) {
        table = s->table_cache + size_t(slot) * s->table_size;
    } else {
        slot = table_cache_victim(s->table_cache_counts);
        table = s->table_cache + size_t(slot) * s->table_size;
        int bytes = int(s->table_size * 4);
        if (bdrv_pread(s->file, int64_t(table_offset) * 512, table, bytes) != bytes) {
            // The slot no longer holds what it records.
            s->table_cache_offsets[slot] = 0;
            s->table_cache_counts[slot] = 0;
            return 0;
        }
        s->table_cache_offsets[slot] = table_offset;
        s->table_cache_counts[slot] = 1;
    }
    uint32_t table_index = uint32_t((sector / s->grain_sectors) % s->table_size);
    uint32_t grain = load_le32(reinterpret_cast<uint8_t *>(table + table_index));
    if (grain)
        return uint64_t(grain) * 512;
    if (!allocate || s->is_parent)
        return 0;
    // A new grain starts at the end of the file, rounded up to a sector.
    int64_t length = bdrv_getlength(s->file);
    if (length < 0)
        return 0;
    uint64_t grain_sector = (uint64_t(length) + 511) / 512;
    // Table entries are 32-bit sector numbers, so the end of the new grain must stay within that
    // range.
    if (grain_sector + s->grain_sectors > 0xffffffffu)
        return 0;
    // Extending the file first reserves the space, so the next allocation, which also starts from
    // the file length, lands behind this grain.
    if (bdrv_truncate(s->file, int64_t(grain_sector + s->grain_sectors) * 512) < 0)
        return 0;
    // Changes the cached table only. The entry in the file is written by update_table_entry, after
    // the guest data. If copying from the parent fails, the entry goes back to 0 so that the grain
    // still counts as unallocated.
    store_le32(reinterpret_cast<uint8_t *>(table + table_index), uint32_t(grain_sector));
    if (fill_from_parent(bs, offset, uint32_t(grain_sector)) < 0) {
        store_le32(reinterpret_cast<uint8_t *>(table + table_index), 0);
        return 0;
    }
    if (m) {
        m->offset = uint32_t(grain_sector);
        m->directory_index = uint32_t(dir_index);
        m->table_index = table_index;
        m->table_offset = table_offset;
        m->valid = 1;
    }
    return grain_sector * 512;
}

// Answers for this image's own file alone, without asking the parent. One lookup covers one grain,
// so *pnum stops at the grain's end: for sector 70000 and 128-sector grains at most 16 sectors are
// reported.
int vmdk_is_allocated(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, int *pnum)
{
    VmdkState *s = state_of(bs);
    uint64_t grain = vmdk_lookup(bs, nullptr, uint64_t(sector_num) * 512, 0);
    int left = int(s->grain_sectors - uint64_t(sector_num) % s->grain_sectors);
    *pnum = nb_sectors < left ? nb_sectors : left;
    return grain != 0;
}

// Works grain by grain, since neighbouring guest grains can lie anywhere in the file. 20 sectors
// from 70000 with 128-sector grains are split into 16 up to the grain's end and 4 from the next
// one.
int vmdk_read(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    VmdkState *s = state_of(bs);
    while (nb_sectors > 0) {
        uint64_t grain = vmdk_lookup(bs, nullptr, uint64_t(sector_num) * 512, 0);
        int in_grain = int(uint64_t(sector_num) % s->grain_sectors);
        int n = int(s->grain_sectors) - in_grain;
        if (n > nb_sectors)
            n = nb_sectors;
        if (grain) {
            if (bdrv_pread(s->file, int64_t(grain) + int64_t(in_grain) * 512, buf, n * 512) != n * 512)
                return -1;
        } else if (bs->backing_device) {
            // Checked for each piece taken from the parent, and read afresh from the parent's
            // descriptor, so a change of its ID after open is noticed too.
            if (vmdk_read_cid(bs->backing_device, 0) != s->parent_cid)
                return -1;
            if (bdrv_read(bs->backing_device, sector_num, buf, n) < 0)
                return -1;
        } else {
            memset(buf, 0, size_t(n) * 512);
        }
        nb_sectors -= n;
        sector_num += n;
        buf += size_t(n) * 512;
    }
    return 0;
}

// Writes one new entry to the primary table and, if there is one, to the matching backup table,
// which is found through the backup directory at the same index. With the primary table at sector
// 26 and index 34, the entry goes to byte 26 * 512 + 34 * 4 = 13448.
int update_table_entry(VmdkState *s, const VmdkAllocation &m)
{
    uint8_t entry[4];
    store_le32(entry, m.offset);
    if (bdrv_pwrite_sync(s->file, int64_t(m.table_offset) * 512 + int64_t(m.table_index) * 4, entry, 4) < 0)
        return -1;
    if (s->backup_directory) {
        uint32_t backup_table = load_le32(reinterpret_cast<uint8_t *>(s->backup_directory + m.directory_index));
        if (bdrv_pwrite_sync(s->file, int64_t(backup_table) * 512 + int64_t(m.table_index) * 4, entry, 4) < 0)
            return -1;
    }
    return 0;
}

// For each grain the order is lookup, guest data, table entry. The file's table thus refers to a
// new grain only after its data has been written.
int vmdk_write(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    VmdkState *s = state_of(bs);
    if (sector_num > bs->total_sectors) {
        fprintf(stderr, "(VMDK) Wrong offset: sector_num=0x%llx total_sectors=0x%llx\n",
                (unsigned long long)sector_num, (unsigned long long)bs->total_sectors);
        return -1;
    }
    while (nb_sectors > 0) {
        // The mask equals sector_num % grain_sectors because the grain size is a power of two:
        // 70000 & 127 = 112.
        int in_grain = int(uint64_t(sector_num) & (s->grain_sectors - 1));
        int n = int(s->grain_sectors) - in_grain;
        if (n > nb_sectors)
            n = nb_sectors;
        VmdkAllocation m;
        uint64_t grain = vmdk_lookup(bs, &m, uint64_t(sector_num) * 512, 1);
        if (!grain)
            return -1;
        if (bdrv_pwrite(s->file, int64_t(grain) + int64_t(in_grain) * 512, buf, n * 512) != n * 512)
            return -1;
        if (m.valid && update_table_entry(s, m) < 0)
            return -1;
        nb_sectors -= n;
        sector_num += n;
        buf += size_t(n) * 512;
        // The changed ID lets children made from this image detect that their parent was written
        // to. COWD images skip the descriptor update but still set the flag.
        if (!cid_updated) {
            if (s->has_descriptor)
                vmdk_write_cid(bs, uint32_t(time(nullptr)));
            cid_updated = true;
        }
    }
    return 0;
}

void vmdk_close(BlockDeviceState *bs)
{
    VmdkState *s = state_of(bs);
    // The block core closes the parent before this.
    mem_free(s->directory);
    mem_free(s->backup_directory);
    mem_free(s->table_cache);
    s->directory = s->backup_directory = s->table_cache = nullptr;
    bdrv_delete(s->file);
    s->file = nullptr;
}

void vmdk_flush(BlockDeviceState *bs)
{
    bdrv_flush(state_of(bs)->file);
}

// The extent's file name: the created name after its last '\\', then '/', then ':'.
const char *extent_name(const char *filename)
{
    const char *p = filename;
    for (char sep : {'\\', '/', ':'}) {
        const char *q = strrchr(p, sep);
        if (q)
            p = q + 1;
    }
    return p;
}

// A short write counts as failure and is not continued. Writing at an explicit offset leaves the
// descriptor's file position alone.
bool write_all(int fd, const void *buf, size_t n, off_t at)
{
    return pwrite(fd, buf, n, at) == ssize_t(n);
}

// Makes a child that has the parent's geometry but no grains. It copies the parent's first sector
// and both directories, so the child's tables sit at the same sectors as the parent's, but it does
// not copy the tables themselves.
int create_child(const char *filename, const char *backing_file)
{
    int fd = open_cloexec(filename, O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
    if (fd < 0)
        return -1;
    int pfd = open_cloexec(backing_file, O_RDONLY | O_LARGEFILE);
    if (pfd < 0) {
        close(fd);
        return -1;
    }
    int ret = -1;
    uint8_t h[512];
    char desc[VMDK_DESC_SIZE + 1] = {};
    off_t parent_size = lseek(pfd, 0, SEEK_END);
    if (!image_pread_full(pfd, h, sizeof h, 0) || load_be32(h) != VMDK4_MAGIC ||
        !image_pread_full(pfd, desc, VMDK_DESC_SIZE, VMDK_DESC_OFFSET)) {
        fprintf(stderr, "vmdk: %s: parent is not a readable monolithic sparse image\n", backing_file);
    } else {
        uint64_t capacity = load_le64(h + K_CAPACITY), granularity = load_le64(h + K_GRANULARITY);
        uint64_t grain_offset = load_le64(h + K_GRAIN_OFFSET);
        uint32_t table_size = load_le32(h + K_GTES_PER_GT);
        uint64_t dirs[2] = {load_le64(h + K_DIR), load_le64(h + K_BACKUP_DIR)};
        const char *cid_at = strstr(desc, "CID=");
        uint32_t parent_cid = 0;
        if (cid_at)
            sscanf(cid_at + 4, "%" SCNx32, &parent_cid);
        // Guest sectors per directory entry, as in directory_entry_sectors. It is the divisor for
        // entries below, so a zero table size or granularity is refused first.
        uint64_t span = uint64_t(table_size) * granularity;
        if (capacity > 0xffffffffu) {
            fprintf(stderr, "vmdk: %s: a child of a disk above 2^32 sectors is not supported\n", backing_file);
        } else if (!span || granularity > VMDK_MAX_GRAIN_SECTORS || grain_offset > uint64_t(parent_size) / 512 ||
                   dirs[0] > uint64_t(parent_size) / 512 || dirs[1] > uint64_t(parent_size) / 512) {
            fprintf(stderr, "vmdk: %s: parent header out of range\n", backing_file);
        } else {
            uint64_t entries = (capacity + span - 1) / span;
            char text[1024];
            // The child starts with the parent's current ID both as its own CID and as parentCID;
            // the latter is what later reads compare with the parent's descriptor.
            snprintf(text, sizeof text,
                     "# Disk DescriptorFile\nversion=1\nCID=%" PRIx32 "\nparentCID=%" PRIx32
                     "\ncreateType=\"monolithicSparse\"\nparentFileNameHint=\"%s\"\n\n# Extent description\nRW %u "
                     "SPARSE \"%s\"\n\n# The Disk Data Base \n#DDB\n\n",
                     parent_cid, parent_cid, backing_file, uint32_t(capacity), extent_name(filename));
            std::vector<uint8_t> dir(size_t(entries) * 4);
            // ftruncate extends the file up to the first grain with zeros. Grain tables in that
            // range therefore read as all 0, meaning every grain is unallocated and comes from the
            // parent.
            bool ok = write_all(fd, h, sizeof h, 0) && ftruncate(fd, off_t(grain_offset * 512)) == 0 &&
                      write_all(fd, text, strlen(text), VMDK_DESC_OFFSET);
            for (uint64_t d : dirs)
                ok = ok && image_pread_full(pfd, dir.data(), dir.size(), d * 512) &&
                     write_all(fd, dir.data(), dir.size(), off_t(d * 512));
            ret = ok ? 0 : -1;
        }
    }
    close(pfd);
    close(fd);
    return ret;
}

// The entry with a null name ends the list; loops such as the one in vmdk_create stop there.
ImageOptionParam vmdk_create_options[] = {
    {"size", IMAGE_OPT_SIZE, {0}, "Virtual disk size"},
    {"backing_file", IMAGE_OPT_STRING, {0}, "File name of a base image"},
    {"compat6", IMAGE_OPT_FLAG, {0}, "VMDK version 6 image"},
    {nullptr, 0, {0}, nullptr},
};

// Creates an empty image, or hands over to create_child when a backing file is given; the size and
// compat6 options are then unused, since the geometry comes from the parent.
int vmdk_create(const char *filename, ImageOptionParam *options)
{
    int64_t total = 0;
    const char *backing_file = nullptr;
    bool compat6 = false;
    for (; options && options->name; options++) {
        if (!strcmp(options->name, "size"))
            total = int64_t(options->value.n / 512);
        else if (!strcmp(options->name, "backing_file"))
            backing_file = options->value.s;
        else if (!strcmp(options->name, "compat6"))
            compat6 = options->value.n != 0;
    }
    if (backing_file)
        return create_child(filename, backing_file);
    // Grain tables and directories are written out whole: keep them within what fits here.
    if (uint64_t(total) / 128 / 512 * 4 > IMAGE_MAX_TABLE_BYTES) {
        fprintf(stderr, "vmdk: disk size too large\n");
        return -1;
    }
    int fd = open_cloexec(filename, O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
    if (fd < 0)
        return -1;
    // Layout in sectors: header 0, descriptor 1 to 20, then twice a directory followed by its
    // tables, then grains from a multiple of 128. A table has 512 entries of 4 bytes, or 4
    // sectors. For 1 GiB: 2097152 sectors, 16384 grains, 32 tables and 1 directory sector, so the
    // second directory is at 21 + 1 + 128 = 150 and grains start at 279 rounded up to 384.
    int64_t grains = (total + 127) / 128;
    int64_t tables = (grains + 511) / 512;
    int64_t dir_sectors = (tables * 4 + 511) / 512;
    int64_t first_dir = 21;
    int64_t second_dir = first_dir + dir_sectors + 4 * tables;
    int64_t grain_offset = ((second_dir + dir_sectors + 4 * tables) + 127) & ~int64_t(127);

    uint8_t h[4 + VMDK4_HEADER_SIZE] = {};
    store_be32(h, VMDK4_MAGIC);
    store_le32(h + K_VERSION, 1);
    store_le32(h + K_FLAGS, 3);
    store_le64(h + K_CAPACITY, uint64_t(total));
    store_le64(h + K_GRANULARITY, 128);
    store_le64(h + K_DESC_OFFSET, 1);
    store_le64(h + K_DESC_SIZE, 20);
    store_le32(h + K_GTES_PER_GT, 512);
    store_le64(h + K_DIR, uint64_t(first_dir));
    store_le64(h + K_BACKUP_DIR, uint64_t(second_dir));
    store_le64(h + K_GRAIN_OFFSET, uint64_t(grain_offset));
    h[K_FILLER] = 0;
    const uint8_t check[4] = {0x0A, 0x20, 0x0D, 0x0A};
    memcpy(h + K_CHECK, check, 4);
    // Write errors here are not reported, as before: the image then fails to open.
    bool ok = write_all(fd, h, sizeof h, 0) && ftruncate(fd, off_t(grain_offset * 512)) == 0;
    std::vector<uint8_t> dir(size_t(tables) * 4);
    for (int64_t base : {first_dir, second_dir}) {
        // Each directory points to its own set of tables, placed right behind it. For 1 GiB the
        // first holds 22, 26, 30 and so on, the second 151, 155, 159.
        for (int64_t i = 0; i < tables; i++)
            store_le32(dir.data() + 4 * i, uint32_t(base + dir_sectors + 4 * i));
        ok = ok && write_all(fd, dir.data(), dir.size(), off_t(base * 512));
    }
    char desc[1024];
    // compat6 affects only the virtualHWVersion line, 6 instead of 4; the header version is 1
    // either way. The cylinder count is the size divided by 16 heads * 63 sectors = 1008, rounded
    // down.
    snprintf(desc, sizeof desc,
             "# Disk DescriptorFile\nversion=1\nCID=%x\nparentCID=ffffffff\ncreateType=\"monolithicSparse\"\n\n# "
             "Extent description\nRW %lld SPARSE \"%s\"\n\n# The Disk Data Base \n#DDB\n\nddb.virtualHWVersion = "
             "\"%d\"\nddb.geometry.cylinders = \"%lld\"\nddb.geometry.heads = \"16\"\nddb.geometry.sectors = "
             "\"63\"\nddb.adapterType = \"ide\"\n",
             unsigned(time(nullptr)), (long long)total, extent_name(filename), compat6 ? 6 : 4,
             (long long)(total / 1008));
    ok = ok && write_all(fd, desc, strlen(desc), VMDK_DESC_OFFSET);
    (void)ok;
    close(fd);
    return 0;
}

BlockDriver bdrv_vmdk = {
    .format_name = "vmdk",
    .instance_size = sizeof(VmdkState),
    .probe = vmdk_probe,
    .open = vmdk_open,
    .read = vmdk_read,
    .write = vmdk_write,
    .close = vmdk_close,
    .create = vmdk_create,
    .flush = vmdk_flush,
    .is_allocated = vmdk_is_allocated,
    .create_options = vmdk_create_options,
};

void bdrv_vmdk_init(void)
{
    bdrv_register(&bdrv_vmdk);
}

// Runs before main and only queues bdrv_vmdk_init; the driver itself is registered when the block
// modules are initialised.
__attribute__((constructor(BLOCK_INIT_PRIORITY_VMDK))) void vmdk_module_register(void)
{
    module_init_add(bdrv_vmdk_init, MODULE_INIT_BLOCK);
}

} // namespace
