// The virtio network card's device half: its network configuration (properties "mac", "vlan",
// "netdev" of "virtio-net-pci"), creation and removal. Receive and transmit queues, the control
// queue (RX modes, MAC table, VLAN filter), mergeable receive buffers, transmit mitigation, and
// the virtio net header passed through to a tap that carries it.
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
