// The Internet checksum of IPv4, TCP and UDP: 16-bit one's complement sums in network byte
// order, for the network cards' checksum offload and the user-mode IP stack.
#pragma once

#include <cstdint>

// checksum.cpp
uint32_t net_checksum_add(int len, const uint8_t *buf);
uint16_t net_checksum_finish(uint32_t sum);
uint16_t net_checksum_tcpudp(uint16_t length, uint16_t proto, const uint8_t *addrs, const uint8_t *buf);
// Fills in the TCP or UDP checksum of an Ethernet frame carrying IPv4.
void net_checksum_calculate(uint8_t *data, int length);
