// IPv4 TCP and UDP checksums: 16-bit one's complement sums in network byte order.
#include "core/checksum.h"

#include <emmintrin.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the sum reads words in host order");

// The sum of each even-offset byte times 256 and each odd-offset byte, in 32 bits. Every frame a
// NIC sends with checksum offload and every segment the user-mode stack takes in or makes passes
// through here, so 16 bytes are taken a step: the even bytes masked out of the 16-bit lanes and
// the odd ones shifted down, each half's eight bytes added up by PSADBW into a 64-bit lane.
uint32_t net_checksum_add(int len, const uint8_t *buf)
{
    uint32_t even = 0, odd = 0;
    int i = 0;
    if (len >= 16) {
        const __m128i low_bytes = _mm_set1_epi16(0x00ff), zero = _mm_setzero_si128();
        __m128i even_sums = zero, odd_sums = zero;
        for (; len - i >= 16; i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + i));
            even_sums = _mm_add_epi64(even_sums, _mm_sad_epu8(_mm_and_si128(v, low_bytes), zero));
            odd_sums = _mm_add_epi64(odd_sums, _mm_sad_epu8(_mm_srli_epi16(v, 8), zero));
        }
        even = uint32_t(_mm_cvtsi128_si32(even_sums)) + uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(even_sums, 8)));
        odd = uint32_t(_mm_cvtsi128_si32(odd_sums)) + uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(odd_sums, 8)));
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
