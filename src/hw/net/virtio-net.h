// The virtio network card's device half: its network configuration (properties "mac", "vlan",
// "netdev" of "virtio-net-pci") and creation. The card itself is not built yet: creation refuses.
#pragma once

#include <cstdint>

struct DeviceState;
struct NetVlan;
struct VLANClientState;
struct VirtioDeviceState;

struct VirtioNicConf {
    uint8_t mac[6];
    NetVlan *vlan;
    VLANClientState *netdev;
};

// virtio-net.cpp
VirtioDeviceState *virtio_net_create(DeviceState *dev, VirtioNicConf *conf);
void virtio_net_destroy(VirtioDeviceState *vdev);
