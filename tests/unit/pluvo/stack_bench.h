// A user-mode stack on VLAN 0 with a fake guest NIC beside it, and builders and readers for the
// frames they exchange (Ethernet, ARP, IPv4, ICMP, UDP and TCP, written out byte by byte).
#pragma once

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/timer.h"
#include "fake_client.h"
#include "net/usernet.h"
#include "pluvo/stack.h"

using Bytes = std::vector<uint8_t>;

inline const uint8_t GUEST_MAC[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

inline uint32_t ip4(const char *text)
{
    in_addr a;
    inet_aton(text, &a);
    return a.s_addr;
}

inline void put16(Bytes &b, size_t at, unsigned v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
inline unsigned get16(const Bytes &b, size_t at) { return (b[at] << 8) | b[at + 1]; }

inline uint16_t sum16(const uint8_t *p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i < n; i++)
        s += (i & 1) ? p[i] : p[i] << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return uint16_t(~s);
}

inline Bytes eth(const uint8_t dst[6], const uint8_t src[6], unsigned type, const Bytes &payload)
{
    Bytes f(dst, dst + 6);
    f.insert(f.end(), src, src + 6);
    f.push_back(uint8_t(type >> 8));
    f.push_back(uint8_t(type));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

inline Bytes arp(int op, const uint8_t sha[6], uint32_t spa, const uint8_t tha[6], uint32_t tpa)
{
    Bytes a = {0, 1, 8, 0, 6, 4, 0, uint8_t(op)};
    a.insert(a.end(), sha, sha + 6);
    a.insert(a.end(), reinterpret_cast<uint8_t *>(&spa), reinterpret_cast<uint8_t *>(&spa) + 4);
    a.insert(a.end(), tha, tha + 6);
    a.insert(a.end(), reinterpret_cast<uint8_t *>(&tpa), reinterpret_cast<uint8_t *>(&tpa) + 4);
    return a;
}

struct IpFields {
    uint32_t src = ip4("10.0.2.15");
    uint32_t dst = ip4("10.0.2.2");
    uint8_t proto = 1;
    uint8_t ttl = 64;
    uint8_t tos = 0;
    uint16_t id = 0x1234;
    uint16_t frag = 0;   // flags and offset in 8-byte units, as on the wire
};

inline Bytes ipv4(const IpFields &f, const Bytes &payload)
{
    Bytes h(20, 0);
    h[0] = 0x45;
    h[1] = f.tos;
    put16(h, 2, unsigned(20 + payload.size()));
    put16(h, 4, f.id);
    put16(h, 6, f.frag);
    h[8] = f.ttl;
    h[9] = f.proto;
    memcpy(&h[12], &f.src, 4);
    memcpy(&h[16], &f.dst, 4);
    put16(h, 10, sum16(h.data(), 20));
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
}

inline Bytes icmp_echo(uint16_t id, uint16_t seq, const Bytes &data, int type = 8)
{
    Bytes m = {uint8_t(type), 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(seq >> 8), uint8_t(seq)};
    m.insert(m.end(), data.begin(), data.end());
    put16(m, 2, sum16(m.data(), m.size()));
    return m;
}

inline Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 7 + 3);
    return b;
}

// The ones-complement sum of a UDP or TCP segment with its pseudo header (0 when the checksum in
// it is right).
inline uint16_t pseudo_header_sum(uint32_t src, uint32_t dst, uint8_t proto, const Bytes &segment)
{
    Bytes pseudo(12, 0);
    memcpy(&pseudo[0], &src, 4);
    memcpy(&pseudo[4], &dst, 4);
    pseudo[9] = proto;
    put16(pseudo, 10, unsigned(segment.size()));
    pseudo.insert(pseudo.end(), segment.begin(), segment.end());
    if (pseudo.size() & 1)
        pseudo.push_back(0);
    return sum16(pseudo.data(), pseudo.size());
}

inline uint16_t udp_sum(uint32_t src, uint32_t dst, const Bytes &udp) { return pseudo_header_sum(src, dst, 17, udp); }

// A UDP datagram (header and payload) with its checksum, or with 0 there when asked.
inline Bytes udp(uint16_t sport, uint16_t dport, const Bytes &payload, uint32_t src = ip4("10.0.2.15"),
                 uint32_t dst = ip4("10.0.2.2"), bool checksum = true)
{
    Bytes u(8, 0);
    put16(u, 0, sport);
    put16(u, 2, dport);
    put16(u, 4, unsigned(8 + payload.size()));
    u.insert(u.end(), payload.begin(), payload.end());
    if (checksum) {
        uint16_t c = udp_sum(src, dst, u);
        put16(u, 6, c ? c : 0xffff);
    }
    return u;
}

enum : uint8_t { FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 16, URG = 32 };

inline Bytes tcp_segment(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
                         uint8_t flags, uint16_t win, const Bytes &data, const Bytes &opts = {}, uint16_t urp = 0)
{
    Bytes t(20 + opts.size(), 0);
    put16(t, 0, sport);
    put16(t, 2, dport);
    put16(t, 4, seq >> 16);
    put16(t, 6, seq & 0xffff);
    put16(t, 8, ack >> 16);
    put16(t, 10, ack & 0xffff);
    t[12] = uint8_t(((20 + opts.size()) / 4) << 4);
    t[13] = flags;
    put16(t, 14, win);
    put16(t, 18, urp);
    std::copy(opts.begin(), opts.end(), t.begin() + 20);
    t.insert(t.end(), data.begin(), data.end());
    put16(t, 16, pseudo_header_sum(src, dst, 6, t));
    return t;
}

inline Bytes text_bytes(const std::string &t) { return Bytes(t.begin(), t.end()); }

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
