// The stack on its own, with a stand-in owner installed through pluvo's owner hooks: what it
// answers goes out through the owner with the owner's opaque, and waits in the output queue
// while the owner cannot take it.
#include <gtest/gtest.h>

#include <vector>

#include "core/event-loop.h"
#include "frames.h"
#include "pluvo/pluvo.h"
#include "pluvo/stack.h"

namespace {

inline const uint8_t ETH_ZERO[6] = {};

struct StandInOwner {
    std::vector<Bytes> frames;
    int ready = 1;

    static void output(void *opaque, const uint8_t *frame, int length)
    {
        static_cast<StandInOwner *>(opaque)->frames.emplace_back(frame, frame + length);
    }
    static int can_output(void *opaque) { return static_cast<StandInOwner *>(opaque)->ready; }
    static constexpr PluvoOwnerHooks hooks = {output, can_output};
};

struct OwnerTest : testing::Test {
    StandInOwner owner;
    const PluvoOwnerHooks *saved = pluvo_owner_hooks;
    PluvoInstance *stack = nullptr;

    void SetUp() override
    {
        pluvo_owner_hooks = &StandInOwner::hooks;
        in_addr net{ip4("10.0.2.0")}, mask{ip4("255.255.255.0")}, host{ip4("10.0.2.2")};
        in_addr dhcp{ip4("10.0.2.15")}, dns{ip4("10.0.2.3")};
        stack = pluvo_init(0, net, mask, host, nullptr, nullptr, nullptr, dhcp, dns, &owner);
        ASSERT_NE(stack, nullptr);
    }
    void TearDown() override
    {
        pluvo_cleanup(stack);
        pluvo_owner_hooks = saved;
    }
    void send(const Bytes &frame) { pluvo_input(stack, frame.data(), int(frame.size())); }
};

TEST_F(OwnerTest, AnswersGoOutThroughTheOwner)
{
    send(eth(ETH_ZERO, GUEST_MAC, 0x0806, arp(1, GUEST_MAC, ip4("10.0.2.15"), ETH_ZERO, ip4("10.0.2.2"))));
    ASSERT_EQ(owner.frames.size(), 1u);
    const Bytes &reply = owner.frames[0];
    ASSERT_EQ(reply.size(), 42u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), Bytes(GUEST_MAC, GUEST_MAC + 6));
    EXPECT_EQ(get16(reply, 12), 0x0806u);
    EXPECT_EQ(get16(reply, 20), 2u) << "an ARP reply";
    uint32_t sender;
    memcpy(&sender, &reply[28], 4);
    EXPECT_EQ(sender, ip4("10.0.2.2"));
}

TEST_F(OwnerTest, RepliesWaitWhileTheOwnerCannotTakeThem)
{
    // The ARP exchange teaches the stack the guest's address and the guest the stack's.
    send(eth(ETH_ZERO, GUEST_MAC, 0x0806, arp(1, GUEST_MAC, ip4("10.0.2.15"), ETH_ZERO, ip4("10.0.2.2"))));
    ASSERT_EQ(owner.frames.size(), 1u);
    const uint8_t *stack_mac = &owner.frames[0][22];
    Bytes echo = eth(stack_mac, GUEST_MAC, 0x0800, ipv4(IpFields{}, icmp_echo(0x1234, 1, pattern(8))));
    owner.frames.clear();
    owner.ready = 0;
    send(echo);
    main_loop_wait(0);
    EXPECT_TRUE(owner.frames.empty()) << "held in the stack's output queue";
    owner.ready = 1;
    main_loop_wait(0);
    ASSERT_EQ(owner.frames.size(), 1u);
    const Bytes &reply = owner.frames[0];
    ASSERT_GE(reply.size(), 14u + 28u);
    EXPECT_EQ(get16(reply, 12), 0x0800u);
    EXPECT_EQ(reply[14 + 20], 0) << "an echo reply";
}

// A datagram leaves behind the Ethernet header, which goes into its buffer's headroom where
// there is room and into a copy where there is not: the guest gets the same frame either way.
TEST_F(OwnerTest, DatagramsGetTheirLinkHeaderWithOrWithoutHeadroom)
{
    memcpy(stack->client_mac, GUEST_MAC, 6);
    const Bytes datagram = ipv4(IpFields{}, icmp_echo(0x1234, 1, pattern(1400)));
    const uint8_t stack_mac[6] = {0x52, 0x55, 10, 0, 2, 2};
    const Bytes expected = eth(GUEST_MAC, stack_mac, 0x0800, datagram);
    for (int headroom : {PLUVO_BUF_HEADROOM, PLUVO_ETH_HLEN, PLUVO_ETH_HLEN - 1, 0}) {
        SCOPED_TRACE(headroom);
        PluvoBuf *b = pluvo_buf_get(stack);
        ASSERT_NE(b, nullptr);
        pluvo_buf_grow(b, headroom + int(datagram.size()));
        b->data = pluvo_buf_storage(b) + headroom;
        memcpy(b->data, datagram.data(), datagram.size());
        b->len = int(datagram.size());
        owner.frames.clear();
        pluvo_link_output(stack, b);
        EXPECT_EQ(Bytes(b->data, b->data + b->len), datagram) << "the datagram itself is left as it was";
        pluvo_buf_free(b);
        ASSERT_EQ(owner.frames.size(), 1u);
        EXPECT_EQ(owner.frames[0], expected);
    }
}

} // namespace
