// Test helpers for network cards: hub 0 with a peer that records every frame it is sent, and a
// PCI card made on a test bus and joined to that hub.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/pci/pci.h"
#include "net/net.h"

namespace nictest {

struct RecordingPeer {
    static std::vector<std::string> &frames()
    {
        static std::vector<std::string> list;
        return list;
    }
    static ssize_t receive(VLANClientState *, const uint8_t *buf, size_t size)
    {
        frames().emplace_back(reinterpret_cast<const char *>(buf), size);
        return ssize_t(size);
    }
    static NetClientKind &kind()
    {
        static NetClientKind k = {.type = NET_CLIENT_TYPE_SOCKET, .size = sizeof(VLANClientState), .receive = receive};
        return k;
    }
};

// Empty client lists, then hub 0.
inline NetVlan *fresh_hub()
{
    net_delete_all_clients();
    net_reset_lists();
    RecordingPeer::frames().clear();
    return net_find_or_create_vlan(0, 1);
}

inline VLANClientState *add_recording_peer(NetVlan *vlan)
{
    return orva_new_net_client(&RecordingPeer::kind(), vlan, nullptr, "peer", "peer");
}

// A card of that kind at devfn on hub 0 with that MAC; null when its init failed.
inline PCIDevice *create_pci_nic(PCIBusState *bus, int devfn, const char *kind, NetVlan *vlan, const uint8_t mac[6])
{
    PCIDevice *dev = pci_new_device(bus, devfn, kind);
    odev_prop_set_vlan(&dev->odev, "vlan", vlan);
    odev_prop_set_macaddr(&dev->odev, "mac", mac);
    testing::internal::CaptureStderr();   // the missing boot ROM's message
    int rc = odev_init(&dev->odev);
    testing::internal::GetCapturedStderr();
    return rc == 0 ? dev : nullptr;
}

inline ssize_t deliver(VLANClientState *peer, const std::string &f)
{
    return net_send_packet_async(peer, reinterpret_cast<const uint8_t *>(f.data()), int(f.size()), nullptr);
}

// A frame of size bytes to dst with a recognisable body.
inline std::string frame_to(const uint8_t *dst, size_t size)
{
    std::string f(size, '\0');
    memcpy(f.data(), dst, 6);
    for (size_t i = 6; i < size; i++)
        f[i] = char(i * 7);
    return f;
}

}  // namespace nictest
