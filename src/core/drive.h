// Drives: a disk image (or an empty removable medium) joined to a place on an emulated
// controller (interface type, bus, unit). Only the drive list and its lookups exist yet; drive
// creation from "drive" option sets is still to come.
#pragma once

struct BlockDeviceState;
struct OptionSet;

enum DriveInterfaceType : int {
    IF_NONE = 0,
    IF_IDE = 1,
    IF_SCSI = 2,
    IF_FLOPPY = 3,
    IF_PFLASH = 4,
    IF_MTD = 5,
    IF_SD = 6,
    IF_VIRTIO = 7,
    IF_XEN = 8,
};
constexpr int DRIVE_IF_COUNT = 9;

struct DriveConfig {
    BlockDeviceState *bdrv;
    char *id;
    char *devaddr;  // the "addr" value (virtio only), or null
    DriveInterfaceType type;
    int bus;
    int unit;
    OptionSet *opts;
    int on_read_error;
    int on_write_error;
    char serial[21];
    DriveConfig *next;  // drive list, definition order
};

// drive.cpp
DriveConfig *drive_list_first();
void drive_list_append(DriveConfig *drive);
void drive_list_remove(DriveConfig *drive);
DriveConfig *drive_lookup(DriveInterfaceType type, int bus, int unit);
DriveConfig *drive_lookup_by_id(const char *id);

// drive-add.cpp: a new "drive" option set from a formatted parameter string (with "file" set
// when a file is given), and the start-up callback that sets each drive up. Drive set-up from
// option sets is not built yet, so the callback refuses every drive.
struct MachineType;
OptionSet *drive_add(const char *file, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int drive_init_from_opts(OptionSet *opts, void *machine);
