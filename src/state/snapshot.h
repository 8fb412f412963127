// Snapshots of the whole machine kept inside disk images: the machine state goes into the image of
// one drive (the VM-state drive); every snapshot-capable drive takes a disk snapshot of the same name.
#pragma once

struct BlockDeviceState;
struct Monitor;
struct ODict;

// The first drive with a block device that is neither removable nor read-only, remembered once found.
BlockDeviceState *snapshot_vmstate_drive();
bool snapshot_drive_usable(BlockDeviceState *bs);

// Monitor commands "savevm" ([tag|id]), "loadvm", "delvm" and "info snapshots".
void savevm_snapshot(Monitor *mon, const ODict *args);
int loadvm_snapshot(Monitor *mon, const char *name);
void snapshot_delete_all(Monitor *mon, const ODict *args);
void snapshot_info_list(Monitor *mon);
