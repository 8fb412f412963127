// The drive list, its lookups by place, id and block device, committing every drive and
// releasing a drive.
#include "block/drive.h"

#include <cstring>

#include "block/block.h"
#include "core/cutils.h"
#include "core/option.h"

// Keeps all configured drives on one singly linked list, threaded through DriveConfig::next in
// definition order. Lookups walk it from the head and return the first match or null. Since the
// link is inside the drive, a drive can be on the list only once.
static DriveConfig *drive_list;

DriveConfig *drive_list_first()
{
    return drive_list;
}

void drive_list_append(DriveConfig *drive)
{
    // p points at the link to fill, so an empty list needs no special case.
    DriveConfig **p = &drive_list;
    while (*p)
        p = &(*p)->next;
    drive->next = nullptr;
    *p = drive;
}

// A drive that is not on the list leaves it unchanged.
void drive_list_remove(DriveConfig *drive)
{
    for (DriveConfig **p = &drive_list; *p; p = &(*p)->next) {
        if (*p == drive) {
            *p = drive->next;
            drive->next = nullptr;
            return;
        }
    }
}

DriveConfig *drive_lookup(DriveInterfaceType type, int bus, int unit)
{
    for (DriveConfig *d = drive_list; d; d = d->next)
        if (d->type == type && d->bus == bus && d->unit == unit)
            return d;
    return nullptr;
}

DriveConfig *drive_lookup_by_id(const char *id)
{
    for (DriveConfig *d = drive_list; d; d = d->next)
        if (d->id && !strcmp(d->id, id))
            return d;
    return nullptr;
}

// Answers -1 when no drive has this type. Gaps do not matter: drives on buses 0 and 2 give 2.
int drive_highest_bus(DriveInterfaceType type)
{
    int max_bus = -1;
    for (DriveConfig *d = drive_list; d; d = d->next)
        if (d->type == type && d->bus > max_bus)
            max_bus = d->bus;
    return max_bus;
}

static DriveConfig *drive_of(BlockDeviceState *bdrv)
{
    for (DriveConfig *d = drive_list; d; d = d->next)
        if (d->bdrv == bdrv)
            return d;
    return nullptr;
}

// The result points into the drive itself, so it is valid only until drive_release.
const char *drive_serial_of(BlockDeviceState *bdrv)
{
    DriveConfig *d = drive_of(bdrv);
    return d ? d->serial : "";
}

DriveErrorAction drive_error_action_of(BlockDeviceState *bdrv, int is_read)
{
    DriveConfig *d = drive_of(bdrv);
    if (!d)
        return is_read ? DRIVE_ERROR_REPORT : DRIVE_ERROR_STOP_ENOSPC;
    return DriveErrorAction(is_read ? d->on_read_error : d->on_write_error);
}

void drive_commit_all()
{
    for (DriveConfig *d = drive_list; d; d = d->next)
        bdrv_commit(d->bdrv);
}

void drive_release(DriveConfig *drive)
{
    // Unlinked first, so no lookup can return the drive while its parts are being freed.
    drive_list_remove(drive);
    if (drive->opts)
        orva_opts_del(drive->opts);
    bdrv_delete(drive->bdrv);
    mem_free(drive->id);
    mem_free(drive->devaddr);
    mem_free(drive);
}
