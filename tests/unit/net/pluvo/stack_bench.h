// A user-mode stack on VLAN 0 with a fake guest NIC beside it, and readers for the frames they
// exchange (the builders are in tests/unit/pluvo/frames.h).
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "../../pluvo/frames.h"
#include "core/timer.h"
#include "fake_client.h"
#include "net/usernet.h"
#include "pluvo/stack.h"

// A clock the test moves (host_time_source_set(&fake_clock)): the stack's time in pluvo_now.
inline int64_t fake_ns;
inline int64_t fake_now() { return fake_ns; }
inline const HostTimeSource fake_clock = {fake_now, fake_now, fake_now};

// One IPv4 frame as the guest received it.
struct Seen {
    Bytes ip;   // from the IP header on
    unsigned type() const { return ip.size() > 20 ? ip[20] : 256; }
    unsigned code() const { return ip[21]; }
    unsigned frag() const { return get16(ip, 6); }
    unsigned tos() const { return ip[1]; }
    uint32_t src() const { uint32_t a; memcpy(&a, &ip[12], 4); return a; }
    uint32_t dst() const { uint32_t a; memcpy(&a, &ip[16], 4); return a; }
    // UDP fields (IP header of 20 bytes, as the stack sends them).
    bool is_udp() const { return ip.size() >= 28 && ip[9] == 17; }
    unsigned sport() const { return get16(ip, 20); }
    unsigned dport() const { return get16(ip, 22); }
    unsigned udp_checksum() const { return get16(ip, 26); }
    Bytes udp_datagram() const { return Bytes(ip.begin() + 20, ip.begin() + 20 + get16(ip, 24)); }
    Bytes payload() const { return Bytes(ip.begin() + 28, ip.begin() + 20 + get16(ip, 24)); }
    bool udp_checksum_ok() const { return udp_sum(src(), dst(), udp_datagram()) == 0; }
};

struct StackBench {
    FakeBench bench;
    VLANClientState *guest;
    UsernetState *user = nullptr;

    explicit StackBench(const std::string &params = "user", NetClientKind *kind = &FakeBench::kind)
    {
        guest = bench.add("guest", 0, kind);
        if (add_client(params) == 0)
            user = usernet_first_stack();
    }
    PluvoInstance *pluvo() { return user->pluvo; }
    void send(const Bytes &frame)
    {
        FakeBench::send(guest, std::string(frame.begin(), frame.end()));
    }
    void send_ip(const Bytes &datagram) { send(eth(ETH_STACK, GUEST_MAC, 0x0800, datagram)); }
    // A UDP datagram from the guest's address and port to dst:dport.
    void send_udp(uint16_t sport, const char *dst, uint16_t dport, const Bytes &payload, uint8_t tos = 0)
    {
        IpFields f;
        f.dst = ip4(dst);
        f.proto = 17;
        f.tos = tos;
        send_ip(ipv4(f, udp(sport, dport, payload, f.src, f.dst)));
    }
    // Teaches the stack the guest's MAC with an ARP request for the host address.
    void learn_mac()
    {
        send(eth(ETH_BCAST, GUEST_MAC, 0x0806, arp(1, GUEST_MAC, ip4("10.0.2.15"), ETH_ZERO, ip4("10.0.2.2"))));
        take();
    }
    // Every frame received since the last call.
    std::vector<Bytes> take()
    {
        std::vector<Bytes> out;
        for (const std::string &f : bench.of(guest).frames)
            out.emplace_back(f.begin(), f.end());
        bench.of(guest).frames.clear();
        bench.log.clear();
        return out;
    }
    // The IPv4 frames received since the last call.
    std::vector<Seen> take_ip()
    {
        std::vector<Seen> out;
        for (const Bytes &f : take())
            if (f.size() >= 34 && get16(f, 12) == 0x0800)
                out.push_back({Bytes(f.begin() + 14, f.end())});
        return out;
    }
    static constexpr uint8_t ETH_BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static constexpr uint8_t ETH_ZERO[6] = {};
    static constexpr uint8_t ETH_STACK[6] = {0x52, 0x55, 10, 0, 2, 2};
};
