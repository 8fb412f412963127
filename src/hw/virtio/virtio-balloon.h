// Virtio memory balloon: pages the guest hands in are given back to the host (madvise), and the
// host's target reaches the guest through the configuration.
#pragma once

#include <cstdint>

struct DeviceState;
struct VirtioDeviceState;

// virtio-balloon.cpp
VirtioDeviceState *virtio_balloon_create(DeviceState *dev);
// The balloon handler: sets the target (bytes, 0 = only ask) and returns the guest's current size.
uint64_t virtio_balloon_retarget(void *opaque, uint64_t target);
