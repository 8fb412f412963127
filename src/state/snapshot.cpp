// savevm, loadvm, delvm and the snapshot listing over the drive list and the block layer.
#include "state/snapshot.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/time.h>

#include "block/aio.h"
#include "block/block.h"
#include "block/drive.h"
#include "core/cutils.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "json/odict.h"
#include "monitor/monitor-io.h"
#include "state/savevm.h"

namespace {

// The drive that holds the machine state, chosen by snapshot_vmstate_drive and null until a usable
// one is found. It is told apart from a later drive at the same address by the serial below.
BlockDeviceState *vmstate_drive;
uint64_t vmstate_drive_serial;

// Streams over the VM-state area of the drive's image.
int vmstate_drive_put_buffer(void *opaque, const uint8_t *buf, int64_t pos, int size)
{
    // Any result that is not negative is reported as the full size, so the stream sees either a
    // complete write or an error code.
    int ret = bdrv_save_vmstate(static_cast<BlockDeviceState *>(opaque), buf, pos, size);
    // A failed write must flag the stream, or a truncated snapshot would look complete.
    return ret < 0 ? ret : size;
}

int vmstate_drive_get_buffer(void *opaque, uint8_t *buf, int64_t pos, int size)
{
    return bdrv_load_vmstate(static_cast<BlockDeviceState *>(opaque), buf, pos, size);
}

// Nothing to release: the stream only borrows the block device, which goes on being used after the
// stream is closed.
int vmstate_drive_close(void *)
{
    return 0;
}

StateStream *vmstate_drive_open(BlockDeviceState *bs, bool write)
{
    // Only the callback for the requested direction is set, so a stream is either for writing or
    // for reading.
    return stream_open_ops(bs, write ? vmstate_drive_put_buffer : nullptr, write ? nullptr : vmstate_drive_get_buffer,
                           vmstate_drive_close, nullptr, nullptr, nullptr);
}

// Calls fn for each usable drive in list order. The callback cannot end the walk; a caller that
// wants to stop must make its remaining calls do nothing, as savevm_snapshot does with its failed
// flag.
template <typename Fn>
void for_each_snapshot_drive(Fn fn)
{
    for (DriveConfig *d = drive_list_first(); d; d = d->next)
        if (d->bdrv && snapshot_drive_usable(d->bdrv))
            fn(d->bdrv);
}

// Owns the array that bdrv_snapshot_list hands back through items and frees it on every return
// path. It must not be copied, since both copies would free the same array.
struct SnapshotList {
    SnapshotInfo *items = nullptr;
    int count = 0;
    ~SnapshotList() { mem_free(items); }
};

// A snapshot matches a name when its id string or its name equals it.
bool snapshot_find(BlockDeviceState *bs, const char *name, SnapshotInfo *out)
{
    SnapshotList list;
    // A negative error count skips the loop, so a drive whose list cannot be read counts as not
    // having the snapshot.
    list.count = bdrv_snapshot_list(bs, &list.items);
    for (int i = 0; i < list.count; i++) {
        // The first match in list order wins, so with the name "2" an entry with id "2" hides a
        // later entry that is named "2".
        if (!strcmp(list.items[i].id, name) || !strcmp(list.items[i].name, name)) {
            *out = list.items[i];
            return true;
        }
    }
    return false;
}

// Saves every section of the machine (the VM is stopped).
int savevm_whole_machine(Monitor *mon, StateStream *s)
{
    // Stopping comes before flushing and saving, so that the guest does not go on changing memory
    // and disks while they are being captured.
    vm_stop(0);
    bdrv_flush_all();
    return savevm_save_all(mon, s);
}

} // namespace

// Accepts null and answers false, which callers rely on for drive entries without a block device.
bool snapshot_drive_usable(BlockDeviceState *bs)
{
    return bs && !bdrv_is_removable(bs) && !bdrv_is_read_only(bs);
}

BlockDeviceState *snapshot_vmstate_drive()
{
    // The choice is kept for the life of the process, but only while the drive still exists:
    // a removed drive's block device is freed, and a later one may get its address.
    for (DriveConfig *d = drive_list_first(); d && vmstate_drive; d = d->next)
        if (d->bdrv == vmstate_drive && d->bdrv->serial == vmstate_drive_serial)
            return vmstate_drive;
    // Reached when nothing was chosen yet or the chosen drive is gone. Clearing first makes the
    // function return null when no drive qualifies.
    vmstate_drive = nullptr;
    for (DriveConfig *d = drive_list_first(); d; d = d->next) {
        // The first usable drive wins: with a removable drive, a read-only disk and a writable
        // fixed disk in that order, the third is taken.
        if (snapshot_drive_usable(d->bdrv)) {
            vmstate_drive = d->bdrv;
            vmstate_drive_serial = d->bdrv->serial;
            break;
        }
    }
    return vmstate_drive;
}

void savevm_snapshot(Monitor *mon, const ODict *args)
{
    // The name is optional. Without one, no older snapshot is looked up or deleted.
    const char *name = args ? odict_try_get_string(args, "name") : nullptr;
    BlockDeviceState *bs = snapshot_vmstate_drive();
    if (!bs) {
        monitor_printf(mon, "No block device can accept snapshots\n");
        return;
    }
    aio_drain_all();
    // Read before vm_stop, so that the end of the function restarts only a machine that was
    // running on entry.
    bool was_running = vm_running;
    vm_stop(0);

    SnapshotInfo sn = {};
    if (name) {
        SnapshotInfo old;
        // An existing snapshot is replaced under its own name and id: if "3" matches the id of a
        // snapshot named "boot", the new one is again "boot" with id "3". This has to be copied
        // before the deletion below removes the entry.
        if (snapshot_find(bs, name, &old)) {
            memcpy(sn.name, old.name, sizeof(sn.name));
            memcpy(sn.id, old.id, sizeof(sn.id));
        } else {
            str_copy_bounded(sn.name, sizeof(sn.name), name);
        }
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    sn.date_seconds = uint32_t(tv.tv_sec);
    // Microseconds to nanoseconds: 250000 becomes 250000000, and the largest value, 999999000,
    // still fits in 32 bits.
    sn.date_nanoseconds = uint32_t(tv.tv_usec * 1000);
    sn.vm_clock_ns = uint64_t(clock_read(vm_clock));

    bool failed = false;
    if (name) {
        for_each_snapshot_drive([&](BlockDeviceState *b) {
            SnapshotInfo found;
            // After the first failed deletion the remaining drives are left alone, and the failed
            // flag also prevents the new state from being written.
            if (failed || !snapshot_find(b, name, &found))
                return;
            if (bdrv_snapshot_delete(b, name) < 0) {
                monitor_printf(mon, "Error while deleting snapshot on '%s'\n", bdrv_get_device_name(b));
                failed = true;
            }
        });
    }
    if (!failed) {
        StateStream *s = vmstate_drive_open(bs, true);
        int ret = savevm_whole_machine(mon, s);
        // Taken while the stream is still open; the final position is the number of bytes written.
        uint32_t vm_state_size = uint32_t(stream_tell(s));
        stream_close(s);
        if (ret < 0) {
            monitor_printf(mon, "Error %d while writing VM\n", ret);
        } else {
            // Snapshots are created only once the state has been written without error. A drive
            // that fails here is reported, and the others are still tried.
            for_each_snapshot_drive([&](BlockDeviceState *b) {
                // Only the drive that holds the state records its size. The 0 on the others marks
                // a disk-only snapshot, which loadvm_snapshot refuses as a source of machine
                // state.
                sn.vm_state_size = b == bs ? vm_state_size : 0;
                if (bdrv_snapshot_create(b, &sn) < 0)
                    monitor_printf(mon, "Error while creating snapshot on '%s'\n", bdrv_get_device_name(b));
            });
        }
    }
    if (was_running)
        vm_start();
}

// Switches the disks to the snapshot first, then loads the machine state from the state drive.
// Returns 0 or a negative error.
int loadvm_snapshot(Monitor *mon, const char *name)
{
    BlockDeviceState *bs = snapshot_vmstate_drive();
    if (!bs) {
        monitor_printf(mon, "No block device supports snapshots\n");
        return -EINVAL;
    }
    aio_drain_all();
    // Written out instead of using for_each_snapshot_drive because a failure on the state drive
    // must return from the function in the middle of the walk.
    for (DriveConfig *d = drive_list_first(); d; d = d->next) {
        BlockDeviceState *b = d->bdrv;
        if (!snapshot_drive_usable(b))
            continue;
        int ret = bdrv_snapshot_goto(b, name);
        if (ret >= 0)
            continue;
        // A failure on any other drive is only a warning; this prefix and the text printed next
        // form one message.
        if (b != bs)
            monitor_printf(mon, "Warning: ");
        if (ret == -ENOTSUP)
            monitor_printf(mon, "Snapshots not supported on device '%s'\n", bdrv_get_device_name(b));
        else if (ret == -ENOENT)
            monitor_printf(mon, "Could not find snapshot '%s' on device '%s'\n", name, bdrv_get_device_name(b));
        else
            monitor_printf(mon, "Error %d while activating snapshot on '%s'\n", ret, bdrv_get_device_name(b));
        // Without its snapshot the state drive has no matching machine state to load, so going on
        // would be pointless.
        if (b == bs)
            return ret;
    }

    SnapshotInfo sn;
    if (snapshot_find(bs, name, &sn) && sn.vm_state_size == 0)
        return -EINVAL;   // a disk-only snapshot has no machine state to load

    StateStream *s = vmstate_drive_open(bs, false);
    int ret = savevm_load_stream(s);
    stream_close(s);
    if (ret < 0) {
        monitor_printf(mon, "Error %d while loading VM state\n", ret);
        return ret;
    }
    return 0;
}

// Deletes the named snapshot on every usable drive. Unlike the deletion in savevm_snapshot, an
// error on one drive does not keep the others from being tried.
void snapshot_delete_all(Monitor *mon, const ODict *args)
{
    const char *name = odict_get_string(args, "name");
    if (!snapshot_vmstate_drive()) {
        monitor_printf(mon, "No block device supports snapshots\n");
        return;
    }
    for_each_snapshot_drive([&](BlockDeviceState *b) {
        int ret = bdrv_snapshot_delete(b, name);
        if (ret == -ENOTSUP)
            monitor_printf(mon, "Snapshots not supported on device '%s'\n", bdrv_get_device_name(b));
        else if (ret < 0)
            monitor_printf(mon, "Error %d while deleting snapshot on '%s'\n", ret, bdrv_get_device_name(b));
    });
}

// Lists the snapshots of the state drive only; one that exists solely on another drive does not
// appear.
void snapshot_info_list(Monitor *mon)
{
    BlockDeviceState *bs = snapshot_vmstate_drive();
    if (!bs) {
        monitor_printf(mon, "No available block device supports snapshots\n");
        return;
    }
    monitor_printf(mon, "Snapshot devices:");
    monitor_printf(mon, " %s", bdrv_get_device_name(bs));
    monitor_printf(mon, "\n");
    SnapshotList list;
    list.count = bdrv_snapshot_list(bs, &list.items);
    if (list.count < 0) {
        monitor_printf(mon, "bdrv_snapshot_list: error %d\n", list.count);
        list.count = 0;   // nothing for the destructor to free
        return;
    }
    monitor_printf(mon, "Snapshot list (from %s):\n", bdrv_get_device_name(bs));
    char buf[256];
    monitor_printf(mon, "%s\n", bdrv_snapshot_dump(buf, sizeof(buf), nullptr));
    for (int i = 0; i < list.count; i++)
        monitor_printf(mon, "%s\n", bdrv_snapshot_dump(buf, sizeof(buf), &list.items[i]));
}
