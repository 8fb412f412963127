// Virtio console: a paravirtual serial line between the guest's input and output queues and one
// character back-end (the first -virtioconsole one).
#pragma once

struct DeviceState;
struct VirtioDeviceState;

// virtio-console.cpp
// The console device, or none (after a message) when no character back-end is left for it.
VirtioDeviceState *virtio_console_create(DeviceState *dev);
