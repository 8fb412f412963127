// The post-migration announcement: the reverse-ARP frame byte by byte, and five rounds per NIC at
// 0, 50, 200, 450 and 800 ms on the real-time clock.
#include <gtest/gtest.h>

#include <vector>

#include "../core/fake_host_time.h"
#include "core/timer.h"
#include "net/announce.h"
#include "net/net.h"

namespace {

struct Received {
    int64_t at_ms;
    std::vector<uint8_t> frame;
};
std::vector<Received> received;

ssize_t capture(VLANClientState *, const uint8_t *buf, size_t size)
{
    received.push_back({clock_read(rt_clock), std::vector<uint8_t>(buf, buf + size)});
    return ssize_t(size);
}

ssize_t never_called(VLANClientState *, const uint8_t *, size_t)
{
    ADD_FAILURE() << "a NIC received its own or another NIC's announcement through the plain path";
    return 0;
}

NetClientKind nic_kind = {.type = NET_CLIENT_TYPE_NIC, .size = sizeof(NICState), .receive = never_called,
                          .receive_raw = capture};
NetClientKind sink_kind = {.type = NET_CLIENT_TYPE_SOCKET, .size = sizeof(VLANClientState), .receive = capture};

} // namespace

TEST(Announce, FrameLayout)
{
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    uint8_t frame[ANNOUNCE_FRAME_SIZE];
    announce_frame_build(frame, mac);
    const std::vector<uint8_t> expect = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x08, 0x35, 0x00, 0x01,
        0x08, 0x00, 6,    4,    0x00, 0x03, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0,    0,    0,    0,
        0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + ANNOUNCE_FRAME_SIZE), expect);
}

TEST(Announce, FiveRoundsFromEveryNic)
{
    host_time_source_set(&FakeHostTime::source);
    clocks_init();
    NetVlan *vlan = net_find_or_create_vlan(0, 1);
    NicProperties conf_a = {{0x52, 0x54, 0, 0x12, 0x34, 0x56}, vlan, nullptr};
    NicProperties conf_b = {{0x52, 0x54, 0, 0x12, 0x34, 0x57}, vlan, nullptr};
    orva_new_nic(&nic_kind, &conf_a, "e1000", nullptr, nullptr);
    orva_new_nic(&nic_kind, &conf_b, "e1000", nullptr, nullptr);
    orva_new_net_client(&sink_kind, vlan, nullptr, "socket", nullptr);

    received.clear();
    int64_t start = clock_read(rt_clock);
    net_announce_self();
    for (int ms = 1; ms <= 1000; ms++) {
        FakeHostTime::advance_ns(1000000);
        timers_run_expired(rt_clock);
    }
    // Each round: the first NIC's frame reaches the second NIC (raw) and the sink, then the
    // second NIC's frame reaches the first NIC and the sink.
    ASSERT_EQ(received.size(), 5u * 4u);
    const int64_t rounds[] = {0, 50, 200, 450, 800};
    for (int r = 0; r < 5; r++) {
        for (int k = 0; k < 4; k++) {
            const Received &got = received[r * 4 + k];
            EXPECT_EQ(got.at_ms - start, rounds[r]) << "round " << r;
            ASSERT_EQ(got.frame.size(), size_t(ANNOUNCE_FRAME_SIZE));
            EXPECT_EQ(got.frame[11], k < 2 ? 0x56 : 0x57) << "round " << r << " frame " << k;
        }
    }
    EXPECT_EQ(clock_first_timer(rt_clock), nullptr) << "the announcement timer is gone after the fifth round";
    host_time_source_set(nullptr);
}
