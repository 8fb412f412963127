// IPv4 TCP and UDP checksums: 16-bit one's complement sums in network byte order.
#include "core/checksum.h"

#include <algorithm>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the sum reads words in host order");

// The sum of each even-offset byte times 256 and each odd-offset byte, in 32 bits. Every frame a
// NIC sends with checksum offload and every segment the user-mode stack takes in passes through
// here, so the bytes are taken four at a time: two 16-bit lanes gather the even bytes of the
// words and two the odd ones, emptied every 256 words before a lane could overflow.
uint32_t net_checksum_add(int len, const uint8_t *buf)
{
    uint32_t even = 0, odd = 0;
    int i = 0;
    while (len - i >= 4) {
        int words = std::min((len - i) / 4, 256);
        uint32_t even_lanes = 0, odd_lanes = 0;
        for (int k = 0; k < words; k++, i += 4) {
            uint32_t word;
            memcpy(&word, buf + i, 4);
            even_lanes += word & 0x00ff00ff;
            odd_lanes += (word >> 8) & 0x00ff00ff;
        }
        even += (even_lanes & 0xffff) + (even_lanes >> 16);
        odd += (odd_lanes & 0xffff) + (odd_lanes >> 16);
    }
    for (; i < len; i++)
        ((i & 1) ? odd : even) += buf[i];
    return (even << 8) + odd;
}

uint16_t net_checksum_finish(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint16_t net_checksum_tcpudp(uint16_t length, uint16_t proto, const uint8_t *addrs, const uint8_t *buf)
{
    uint32_t sum = net_checksum_add(length, buf);
    sum += length + proto;
    sum += net_checksum_add(8, addrs);
    return net_checksum_finish(sum);
}

// Fills the TCP or UDP checksum of an Ethernet frame carrying IPv4. A frame whose IP header or
// transport length reaches past its end is left alone: the sum would read beyond the frame.
void net_checksum_calculate(uint8_t *data, int length)
{
    constexpr int eth_hlen = 14;
    if (length < eth_hlen + 20)
        return;
    uint8_t *ip = data + eth_hlen;
    if ((ip[0] & 0xf0) != 0x40)
        return;
    int csum_offset;
    switch (ip[9]) {
    case 6: csum_offset = 16; break;   // TCP
    case 17: csum_offset = 6; break;   // UDP
    default: return;
    }
    int hlen = (ip[0] & 0x0f) * 4;
    int plen = ((ip[2] << 8) | ip[3]) - hlen;
    if (plen < csum_offset + 2 || hlen < 20 || eth_hlen + hlen + plen > length)
        return;
    uint8_t *transport = ip + hlen;
    transport[csum_offset] = 0;
    transport[csum_offset + 1] = 0;
    uint16_t csum = net_checksum_tcpudp(static_cast<uint16_t>(plen), ip[9], ip + 12, transport);
    transport[csum_offset] = static_cast<uint8_t>(csum >> 8);
    transport[csum_offset + 1] = static_cast<uint8_t>(csum);
}
