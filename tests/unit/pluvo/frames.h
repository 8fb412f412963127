// Builders for the frames a guest sends the user-mode stack: Ethernet, ARP, IPv4, ICMP, UDP and
// TCP, written out byte by byte, with the checksums a guest computes.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
