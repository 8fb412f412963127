// Block device services beyond plain I/O: removable media, encryption keys, commit, flushing
// every device, internal snapshots and machine state, the snapshot table line, geometry guessing.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "block/block.h"

namespace {

// Sets the flag before the callback runs, so a callback that asks bdrv_media_changed already sees
// the change.
void notify_change(BlockDeviceState *bs)
{
    bs->media_changed = 1;
    if (bs->change_cb)
        bs->change_cb(bs->change_opaque);
}

// Runs one of the driver's optional operations: -ENOMEDIUM without a medium, -ENOTSUP when the
// format lacks the operation.
template <typename Op, typename... Args>
int call_driver(BlockDeviceState *bs, Op BlockDriver::*op, Args... args)
{
    if (!bs->driver)
        return -ENOMEDIUM;
    if (!(bs->driver->*op))
        return -ENOTSUP;
    return (bs->driver->*op)(bs, args...);
}

// Upper limit, in sectors, for one is_allocated query in bdrv_commit. An image of 70000 sectors is
// asked about as 65536 and then 4464 if the driver answers in full runs.
constexpr int COMMIT_RUN = 65536;

// The geometry a DOS-style partition table implies, when its first usable entry gives one.
bool geometry_from_partition_table(BlockDeviceState *bs, uint64_t total, int *pcyls, int *pheads, int *psecs)
{
    uint8_t buf[BDRV_SECTOR_SIZE];
    if (bdrv_read(bs, 0, buf, 1) < 0)
        return false;
    // A boot sector that holds a partition table ends in these two signature bytes. Without them
    // the bytes at 446 are not read as entries.
    if (buf[510] != 0x55 || buf[511] != 0xaa)
        return false;
    for (int i = 0; i < 4; i++) {
        // Four entries of 16 bytes start at offset 446, so the last one ends at 510, right before
        // the signature.
        const uint8_t *p = buf + 446 + 16 * i;
        // The entry's sector count is stored little-endian. Building it byte by byte works on any
        // host byte order and needs no aligned access.
        uint32_t nr_sects = uint32_t(p[12]) | uint32_t(p[13]) << 8 | uint32_t(p[14]) << 16 | uint32_t(p[15]) << 24;
        int end_head = p[5];
        if (!nr_sects || !end_head)
            continue;
        // Heads are numbered from zero, so an end head of 15 means 16 heads. This relies on the
        // partition ending on a cylinder boundary, where its last head is the highest one.
        int heads = end_head + 1;
        // Only the low six bits are the sector number, which counts from 1; the upper two belong
        // to the cylinder. Zero is therefore no valid count, and skipping it also keeps the
        // division below from dividing by zero.
        int sectors = p[6] & 63;
        if (sectors == 0)
            continue;
        // The whole disk is divided, not just the partition: 1032192 sectors with 16 heads and 63
        // sectors give 1024 cylinders. A result outside 1 to 16383 rejects this entry and the next
        // one is tried.
        uint64_t cylinders = total / uint64_t(heads * sectors);
        if (cylinders < 1 || cylinders > 16383)
            continue;
        *pheads = heads;
        *psecs = sectors;
        *pcyls = int(cylinders);
        return true;
    }
    return false;
}

} // namespace

// Removable media.

int bdrv_is_inserted(BlockDeviceState *bs)
{
    BlockDriver *drv = bs->driver;
    if (!drv)
        return 0;
    // A driver without this hook has no notion of an absent medium, so an open image counts as
    // inserted.
    if (!drv->is_inserted)
        return 1;
    return drv->is_inserted(bs);
}

int bdrv_media_changed(BlockDeviceState *bs)
{
    BlockDriver *drv = bs->driver;
    int ret;
    // The driver's own answer wins. The stored flag is used only when there is no driver, no hook,
    // or the hook returns -ENOTSUP.
    if (!drv || !drv->media_changed || (ret = drv->media_changed(bs)) == -ENOTSUP)
        ret = bs->media_changed;
    // Reading consumes the event: the flag is cleared even when the driver supplied the answer, so
    // a second call does not report the same stored change again.
    bs->media_changed = 0;
    return ret;
}

int bdrv_is_locked(BlockDeviceState *bs)
{
    return bs->locked;
}

void bdrv_set_locked(BlockDeviceState *bs, int locked)
{
    // Recorded even when the driver has no lock hook, because bdrv_eject checks this field and not
    // the driver.
    bs->locked = locked;
    if (bs->driver && bs->driver->set_locked)
        bs->driver->set_locked(bs, locked);
}

int bdrv_eject(BlockDeviceState *bs, int eject_flag)
{
    if (bs->locked)
        return -EBUSY;
    BlockDriver *drv = bs->driver;
    if (drv && drv->eject) {
        int ret = drv->eject(bs, eject_flag);
        // Any other result, success or error, is final. Only -ENOTSUP falls through to the generic
        // eject, which closes the image, or does nothing and returns 0 when eject_flag is zero.
        if (ret != -ENOTSUP)
            return ret;
    }
    if (eject_flag)
        bdrv_close(bs);
    return 0;
}

// Encryption keys.

int bdrv_is_encrypted(BlockDeviceState *bs)
{
    if (bs->backing_device && bs->backing_device->encrypted)
        return 1;
    return bs->encrypted;
}

// Nonzero while this image or its direct backing image is encrypted and still lacks an accepted
// key.
int bdrv_key_required(BlockDeviceState *bs)
{
    BlockDeviceState *backing = bs->backing_device;
    if (backing && backing->encrypted && !backing->key_valid)
        return 1;
    return bs->encrypted && !bs->key_valid;
}

// The backing image is named first, in the order bdrv_set_key handles the two. The name is
// returned whether or not a key has already been accepted, and is null when neither image is
// encrypted.
const char *bdrv_encrypted_name(BlockDeviceState *bs)
{
    if (bs->backing_device && bs->backing_device->encrypted)
        return bs->backing_file;
    if (bs->encrypted)
        return bs->file_name;
    return nullptr;
}

int bdrv_set_key(BlockDeviceState *bs, const char *key)
{
    // The backing image gets the key first, and a failure there leaves this image untouched. When
    // both are encrypted, the same key goes to both.
    if (bs->backing_device && bs->backing_device->encrypted) {
        int ret = bdrv_set_key(bs->backing_device, key);
        if (ret < 0)
            return ret;
        if (!bs->encrypted)
            return 0;
    }
    if (!bs->encrypted || !bs->driver || !bs->driver->set_key)
        return -1;
    int ret = bs->driver->set_key(bs, key);
    // A refused key also invalidates one accepted earlier, so bdrv_key_required asks again. The
    // notification goes out only on the step from invalid to valid; setting a key again while one
    // is valid stays silent.
    if (ret < 0) {
        bs->key_valid = 0;
    } else if (!bs->key_valid) {
        bs->key_valid = 1;
        // The medium-change notification that open held back.
        notify_change(bs);
    }
    return ret;
}

// Commit.

int bdrv_commit(BlockDeviceState *bs)
{
    BlockDriver *drv = bs->driver;
    if (!drv)
        return -ENOMEDIUM;
    if (bs->read_only)
        return -EACCES;
    if (!bs->backing_device)
        return -ENOTSUP;
    if (!drv->is_allocated)
        return -ENOTSUP;

    uint8_t sector[BDRV_SECTOR_SIZE];
    int64_t total_sectors = bdrv_getlength(bs) >> BDRV_SECTOR_BITS;
    for (int64_t i = 0; i < total_sectors;) {
        int n = 0;
        int run = total_sectors - i < COMMIT_RUN ? int(total_sectors - i) : COMMIT_RUN;
        // The driver reports in n how many sectors from i share the same state. Allocated ones are
        // copied down one by one; the others are skipped, since the backing image already provides
        // them.
        if (drv->is_allocated(bs, i, run, &n)) {
            for (int j = 0; j < n; j++) {
                if (bdrv_read(bs, i, sector, 1) != 0)
                    return -EIO;
                if (bdrv_write(bs->backing_device, i, sector, 1) != 0)
                    return -EIO;
                i++;
            }
        } else {
            i += n;
        }
        if (n <= 0)
            i++; // a driver that answers no run at all must not stall the walk
    }
    // Emptying comes after the copy loop, as a failed read or write returns earlier and leaves
    // this image's data in place.
    if (drv->make_empty)
        return drv->make_empty(bs);
    return 0;
}

void bdrv_flush_all(void)
{
    bdrv_foreach_device(
        [](void *, BlockDeviceState *bs) {
            // Skips devices with nothing to write back: no driver, read-only, or a removable drive
            // without a medium.
            if (bs->driver && !bs->read_only && (!bdrv_is_removable(bs) || bdrv_is_inserted(bs)))
                bdrv_flush(bs);
        },
        nullptr);
}

// Snapshots and machine state.

int bdrv_snapshot_create(BlockDeviceState *bs, SnapshotInfo *sn_info)
{
    return call_driver(bs, &BlockDriver::snapshot_create, sn_info);
}

int bdrv_snapshot_goto(BlockDeviceState *bs, const char *snapshot_id)
{
    return call_driver(bs, &BlockDriver::snapshot_goto, snapshot_id);
}

int bdrv_snapshot_delete(BlockDeviceState *bs, const char *snapshot_id)
{
    return call_driver(bs, &BlockDriver::snapshot_delete, snapshot_id);
}

int bdrv_snapshot_list(BlockDeviceState *bs, SnapshotInfo **psn_info)
{
    return call_driver(bs, &BlockDriver::snapshot_list, psn_info);
}

int bdrv_save_vmstate(BlockDeviceState *bs, const uint8_t *buf, int64_t pos, int size)
{
    return call_driver(bs, &BlockDriver::save_vmstate, buf, pos, size);
}

int bdrv_load_vmstate(BlockDeviceState *bs, uint8_t *buf, int64_t pos, int size)
{
    return call_driver(bs, &BlockDriver::load_vmstate, buf, pos, size);
}

int bdrv_get_info(BlockDeviceState *bs, BlockDriverInfo *bdi)
{
    // Cleared first, so fields the driver does not fill, and the whole structure when there is no
    // driver or hook, read as zero.
    memset(bdi, 0, sizeof *bdi);
    return call_driver(bs, &BlockDriver::get_info, bdi);
}

int bdrv_check_image(BlockDeviceState *bs)
{
    return call_driver(bs, &BlockDriver::check);
}

// Formats into the caller's buffer and returns it, so the call can stand directly as a printf
// argument.
char *size_to_human(char *buf, int buf_size, int64_t size)
{
    static const char suffixes[] = "KMGT";
    if (size <= 999) {
        snprintf(buf, size_t(buf_size), "%" PRId64, size);
        return buf;
    }
    int64_t base = 1024;
    for (int i = 0; i < 4; i++) {
        // Below ten units one decimal is kept, so 1536 gives 1.5K. From there up to 1000 units the
        // value is rounded to a whole number by adding half a unit: 10240 gives 10K. The last
        // suffix takes everything larger.
        if (size < 10 * base) {
            snprintf(buf, size_t(buf_size), "%0.1f%c", double(size) / double(base), suffixes[i]);
            break;
        }
        if (size < 1000 * base || i == 3) {
            snprintf(buf, size_t(buf_size), "%" PRId64 "%c", (size + (base >> 1)) / base, suffixes[i]);
            break;
        }
        base *= 1024;
    }
    return buf;
}

char *bdrv_snapshot_dump(char *buf, int buf_size, SnapshotInfo *sn)
{
    // A null snapshot asks for the header line. It uses the same column widths as the rows, so the
    // two must be changed together.
    if (!sn) {
        snprintf(buf, size_t(buf_size), "%-10s%-20s%7s%20s%15s", "ID", "TAG", "VM SIZE", "DATE", "VM CLOCK");
        return buf;
    }
    char date_buf[128], clock_buf[128], size_buf[128];
    time_t ti = time_t(sn->date_seconds);
    struct tm tm;
    localtime_r(&ti, &tm);
    strftime(date_buf, sizeof date_buf, "%Y-%m-%d %H:%M:%S", &tm);
    // Splits nanoseconds into hours, minutes, seconds and milliseconds: 3723004000000 becomes
    // 01:02:03.004. Hours are not wrapped into days.
    uint64_t secs = sn->vm_clock_ns / 1000000000ULL;
    snprintf(clock_buf, sizeof clock_buf, "%02d:%02d:%02d.%03d", int(secs / 3600), int((secs / 60) % 60),
             int(secs % 60), int((sn->vm_clock_ns / 1000000) % 1000));
    snprintf(buf, size_t(buf_size), "%-10s%-20s%7s%20s%15s", sn->id, sn->name,
             size_to_human(size_buf, sizeof size_buf, sn->vm_state_size), date_buf, clock_buf);
    return buf;
}

// Geometry.

void bdrv_guess_geometry(BlockDeviceState *bs, int *pcyls, int *pheads, int *psecs)
{
    uint64_t nb_sectors;
    bdrv_get_geometry(bs, &nb_sectors);
    int cylinders, heads, secs;
    bdrv_get_geometry_hint(bs, &cylinders, &heads, &secs);
    // A geometry already set, by the user or by an earlier call, takes precedence and the disk is
    // not read.
    if (cylinders != 0) {
        *pcyls = cylinders;
        *pheads = heads;
        *psecs = secs;
        return;
    }
    int translation = bdrv_get_translation_hint(bs);
    bool guessed = geometry_from_partition_table(bs, nb_sectors, &cylinders, &heads, &secs);
    if (guessed && heads <= 16) {
        if (translation == BIOS_TRANSLATION_AUTO)
            bdrv_set_translation_hint(bs, BIOS_TRANSLATION_NONE);
    } else {
        // No table, or one written under LBA translation (more than 16 heads).
        uint64_t c = nb_sectors / (16 * 63);
        // Assumes 16 heads and 63 sectors, 1008 sectors per cylinder, and clamps the count to 2
        // through 16383: 20000000 sectors would give 19841 and become 16383.
        cylinders = c > 16383 ? 16383 : c < 2 ? 2 : int(c);
        heads = 16;
        secs = 63;
        // Only an automatic translation is replaced; an explicit choice stays. With 16 heads, up
        // to 8192 cylinders select LARGE and more select LBA. Without a usable table the hint
        // remains automatic.
        if (guessed && translation == BIOS_TRANSLATION_AUTO)
            bdrv_set_translation_hint(bs, cylinders * heads <= 131072 ? BIOS_TRANSLATION_LARGE : BIOS_TRANSLATION_LBA);
    }
    // Both branches leave a nonzero cylinder count, so storing it makes later calls take the early
    // return above.
    bdrv_set_geometry_hint(bs, cylinders, heads, secs);
    *pcyls = cylinders;
    *pheads = heads;
    *psecs = secs;
}
