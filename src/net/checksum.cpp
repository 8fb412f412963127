// IPv4 TCP and UDP checksums: 16-bit one's complement sums in network byte order.
#include "net/net.h"

uint32_t net_checksum_add(int len, const uint8_t *buf)
{
    uint32_t sum = 0;
    for (int i = 0; i < len; i++)
        sum += (i & 1) ? buf[i] : static_cast<uint32_t>(buf[i]) << 8;
    return sum;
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
