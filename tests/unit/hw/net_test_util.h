// Test helpers for the network cards: a bench with guest RAM, the card on VLAN 0 and a client
// beside it that records what it is sent; big-endian field readers, the one's complement sum,
// and IPv4 TCP/UDP frames to send.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/timer.h"
#include "net/net.h"
#include "pci_test_util.h"
#include "storage_test_util.h"

namespace nettest {

// The recording client; a test clears `frames` before it sends.
struct Peer {
    static std::vector<std::string> &frames()
    {
        static std::vector<std::string> f;
        return f;
    }
    static ssize_t receive(VLANClientState *, const uint8_t *buf, size_t size)
    {
        frames().emplace_back(reinterpret_cast<const char *>(buf), size);
        return ssize_t(size);
    }
    static NetClientKind *kind()
    {
        static NetClientKind k = {.type = NET_CLIENT_TYPE_SOCKET, .size = sizeof(VLANClientState), .receive = receive};
        return &k;
    }
    static VLANClientState *join(NetVlan *vlan)
    {
        frames().clear();
        return orva_new_net_client(kind(), vlan, nullptr, "peer", "peer");
    }
};

// Guest RAM, one card of a kind on VLAN 0 with the address `mac`, and the recording peer.
struct NicBench {
    pcitest::TestBus tb;
    uint8_t *ram = storagetest::guest_memory();
    PCIDevice *dev = nullptr;
    VLANClientState *peer = nullptr;
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

    void create(const char *kind)
    {
        if (!vm_clock)
            clocks_init();
        pcitest::register_device_kinds();
        net_delete_all_clients();
        net_reset_lists();
        NetVlan *vlan = net_find_or_create_vlan(0, 1);
        dev = pci_new_device(tb.bus, pci_devfn(3, 0), kind);
        odev_prop_set_vlan(&dev->odev, "vlan", vlan);
        odev_prop_set_macaddr(&dev->odev, "mac", mac);
        testing::internal::CaptureStderr();   // the missing boot ROM's message
        ASSERT_EQ(odev_init(&dev->odev), 0);
        testing::internal::GetCapturedStderr();
        peer = Peer::join(vlan);
        memset(ram, 0, 0x300000);
    }
    void destroy()
    {
        odev_destroy(&dev->odev);
        net_delete_all_clients();
        net_reset_lists();
    }
    // A second card of the kind on the same VLAN (a saved state's destination).
    PCIDevice *another(const char *kind)
    {
        PCIDevice *other = pci_new_device(tb.bus, pci_devfn(4, 0), kind);
        odev_prop_set_vlan(&other->odev, "vlan", net_find_or_create_vlan(0, 1));
        testing::internal::CaptureStderr();
        EXPECT_EQ(odev_init(&other->odev), 0);
        testing::internal::GetCapturedStderr();
        return other;
    }

    int line() { return tb.changes.empty() ? 0 : tb.changes.back().level; }
    void put_le(uint64_t addr, uint64_t v, int n)
    {
        for (int i = 0; i < n; i++)
            ram[addr + uint64_t(i)] = uint8_t(v >> (8 * i));
    }
    uint64_t get_le(uint64_t addr, int n)
    {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; i--)
            v = v << 8 | ram[addr + uint64_t(i)];
        return v;
    }
    std::string mem(uint64_t addr, size_t n) { return std::string(reinterpret_cast<char *>(ram + addr), n); }
    ssize_t deliver(const std::string &f)
    {
        return net_send_packet_async(peer, reinterpret_cast<const uint8_t *>(f.data()), int(f.size()), nullptr);
    }
};

inline uint16_t be16(const std::string &f, size_t off) { return uint16_t(uint8_t(f[off]) << 8 | uint8_t(f[off + 1])); }
inline uint32_t be32(const std::string &f, size_t off) { return uint32_t(be16(f, off)) << 16 | be16(f, off + 2); }

// The one's complement sum over bytes, folded; 0xffff over data that carries its own checksum.
inline uint16_t fold_sum(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i < n; i++)
        sum += (i & 1) ? p[i] : uint32_t(p[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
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

inline const uint8_t IP_ADDRS[8] = {10, 0, 2, 15, 10, 0, 2, 2};

// An Ethernet frame to dst carrying IPv4 with a TCP (protocol 6) or UDP (17) header and payload
// bytes i * 13 + 1; checksums are left zero. TCP: sequence 0x10000000, flags ACK|PSH|FIN.
inline std::string ip_frame(const uint8_t *dst, uint8_t protocol, uint32_t payload, int ip_hlen = 20,
                            int tcp_hlen = 20, uint16_t ip_id = 0x1230)
{
    int thlen = protocol == 6 ? tcp_hlen : 8;
    std::string f(size_t(14 + ip_hlen + thlen) + payload, '\0');
    auto *p = reinterpret_cast<uint8_t *>(f.data());
    memcpy(p, dst, 6);
    p[6] = 0x52;
    p[7] = 0x54;
    p[11] = 0x02;
    p[12] = 0x08;
    uint8_t *ip = p + 14;
    ip[0] = uint8_t(0x40 | ip_hlen / 4);
    uint32_t total = uint32_t(ip_hlen + thlen) + payload;
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    ip[4] = uint8_t(ip_id >> 8);
    ip[5] = uint8_t(ip_id);
    ip[8] = 64;
    ip[9] = protocol;
    memcpy(ip + 12, IP_ADDRS, 8);
    uint8_t *t = ip + ip_hlen;
    if (protocol == 6) {
        t[4] = 0x10;
        t[12] = uint8_t(tcp_hlen / 4 << 4);
        t[13] = 0x18 | 0x01;
    } else {
        t[4] = uint8_t((8 + payload) >> 8);
        t[5] = uint8_t(8 + payload);
    }
    for (uint32_t i = 0; i < payload; i++)
        t[thlen + int(i)] = uint8_t(i * 13 + 1);
    return f;
}

}  // namespace nettest
