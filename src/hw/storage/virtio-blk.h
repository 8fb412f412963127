// Virtio block device: requests of one queue turned into block-layer reads, writes (batched and
// merged) and flushes, SCSI pass-through with SG_IO, error actions that stop the machine and
// resubmit on the next run, and the identify page when the drive has a serial.
#pragma once

struct DeviceState;
struct DriveConfig;
struct VirtioDeviceState;

// virtio-blk.cpp
VirtioDeviceState *virtio_blk_init(DeviceState *dev, DriveConfig *drive);
// Undoes what init registered (saved state, run-state listener); the record stays allocated.
void virtio_blk_exit(VirtioDeviceState *vdev);
