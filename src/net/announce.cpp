// Post-migration announcement: five rounds of reverse-ARP broadcasts per guest network card.
#include "net/announce.h"

#include <cstring>

#include "core/timer.h"
#include "net/net.h"

namespace {

// Sends a broadcast frame carrying each guest card's own MAC address, in rounds spaced further and
// further apart. net_announce_self runs the first round directly; each round then re-arms the same
// timer until the shared counter runs out, and the last one releases it.
int announce_rounds_left = ANNOUNCE_ROUNDS;   // once per process: never reset

void announce_nic(NICState *nic, void *)
{
    uint8_t frame[ANNOUNCE_FRAME_SIZE];
    announce_frame_build(frame, nic->conf->macaddr);
    net_send_packet_raw(&nic->nc, frame, ANNOUNCE_FRAME_SIZE);
}

void net_announce_round(void *opaque)
{
    auto *timer = static_cast<ClockTimer *>(opaque);
    net_for_each_nic_client(announce_nic, nullptr);
    if (--announce_rounds_left > 0) {
        // The first round leaves 4, giving a delay of 50 + (5 - 1 - 4) * 100 = 50 ms; the next
        // delays are 150, 250 and 350.
        timer_arm(timer, clock_read(rt_clock) + 50 + (ANNOUNCE_ROUNDS - 1 - announce_rounds_left) * 100);
    } else {
        timer_cancel(timer);
        timer_release(timer);
    }
}

} // namespace

void announce_frame_build(uint8_t frame[ANNOUNCE_FRAME_SIZE], const uint8_t mac[6])
{
    static const uint8_t rarp_header[] = {
        0x08, 0x35,   // reverse ARP
        0x00, 0x01,   // Ethernet hardware
        0x08, 0x00,   // IPv4
        6, 4,         // address lengths
        0x00, 0x03,   // reverse request
    };
    memset(frame, 0, ANNOUNCE_FRAME_SIZE);
    memset(frame, 0xff, 6);
    memcpy(frame + 6, mac, 6);
    memcpy(frame + 12, rarp_header, sizeof rarp_header);
    memcpy(frame + 22, mac, 6);
    memcpy(frame + 32, mac, 6);
}

void net_announce_self()
{
    ClockTimer *timer = timer_alloc(rt_clock, net_announce_round, nullptr);
    // The timer is its own argument, so the round can re-arm or release it.
    timer->opaque = timer;
    net_announce_round(timer);
}
