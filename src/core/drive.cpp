// The drive list and its lookups by place and by id.
#include "core/drive.h"

#include <cstring>

static DriveConfig *drive_list;

DriveConfig *drive_list_first()
{
    return drive_list;
}

void drive_list_append(DriveConfig *drive)
{
    DriveConfig **p = &drive_list;
    while (*p)
        p = &(*p)->next;
    drive->next = nullptr;
    *p = drive;
}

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
