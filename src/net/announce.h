// The announcement a machine makes once it has been received by migration: reverse-ARP frames
// from every guest network card, so switches learn where its MAC addresses now live.
#pragma once

#include <cstdint>

constexpr int ANNOUNCE_FRAME_SIZE = 60;
constexpr int ANNOUNCE_ROUNDS = 5;

// Builds one 60-byte broadcast reverse-ARP request for the MAC address.
void announce_frame_build(uint8_t frame[ANNOUNCE_FRAME_SIZE], const uint8_t mac[6]);
// Sends the first round now and the other four at 50, 200, 450 and 800 ms (real-time clock).
void net_announce_self();
