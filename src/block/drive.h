// Drives: a disk image (or an empty removable medium) joined to a place on an emulated
// controller (interface type, bus, unit). "drive" option sets (from -drive, its shorthands, the
// default drives and the monitor) become configured drives with an opened block device; the
// board and the storage controllers look them up by place, id or block device.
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

enum DriveErrorAction : int {
    DRIVE_ERROR_REPORT = 0,
    DRIVE_ERROR_IGNORE = 1,
    DRIVE_ERROR_STOP_ENOSPC = 2, // stop on -ENOSPC, report otherwise
    DRIVE_ERROR_STOP = 3,
};

enum { DRIVE_SERIAL_MAX = 20 };

struct DriveConfig {
    BlockDeviceState *bdrv;
    char *id;
    char *devaddr;  // the "addr" value (virtio only), or null
    DriveInterfaceType type;
    int bus;
    int unit;
    OptionSet *opts;
    int on_read_error;  // DriveErrorAction
    int on_write_error; // DriveErrorAction
    char serial[DRIVE_SERIAL_MAX + 1];
    DriveConfig *next;  // drive list, definition order
};

// drive.cpp
DriveConfig *drive_list_first();
void drive_list_append(DriveConfig *drive);
void drive_list_remove(DriveConfig *drive);
DriveConfig *drive_lookup(DriveInterfaceType type, int bus, int unit);
DriveConfig *drive_lookup_by_id(const char *id);
int drive_highest_bus(DriveInterfaceType type);
const char *drive_serial_of(BlockDeviceState *bdrv);
DriveErrorAction drive_error_action_of(BlockDeviceState *bdrv, int is_read);
// Commits every drive's image to its backing file, in list order; the results are ignored (a
// drive without a medium or a backing file has nothing to commit).
void drive_commit_all();
void drive_release(DriveConfig *drive);

// drive-add.cpp: a new "drive" option set from a formatted parameter string (with "file" set
// when a file is given); setting a drive up from its option set (null with *fatal_error 0 when
// the place is taken or there is no medium, null with 1 after a message); the start-up callback
// over every option set (the machine is a MachineType), 1 to stop at a fatal error.
struct MachineType;
OptionSet *drive_add(const char *file, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
DriveConfig *drive_setup(OptionSet *opts, MachineType *machine, int *fatal_error);
int drive_init_from_opts(OptionSet *opts, void *machine);
