// The stack's BOOTP/DHCP server from a fake guest NIC: leases by MAC address, DISCOVER, REQUEST
// and plain BOOTP, the OFFER, ACK and NAK replies with their options, restricted mode, the host
// name and boot file, and lease addresses that never leave the network or hit its own addresses.
#include <gtest/gtest.h>

#include <map>

#include "stack_bench.h"

namespace {

struct Request {
    int type = 1;                // option 53; 0: none
    bool cookie = true;
    uint32_t requested = 0;      // option 50 when nonzero
    uint32_t ciaddr = 0;
    uint8_t mac_last = 0x56;     // the client's MAC is GUEST_MAC with this last byte
    uint32_t xid = 0x11223344;
    size_t size = 300;           // what clients send
};

Bytes mac_of(uint8_t last)
{
    Bytes m(GUEST_MAC, GUEST_MAC + 6);
    m[5] = last;
    return m;
}

Bytes bootp_message(const Request &r)
{
    Bytes m(r.size, 0);
    m[0] = 1;
    m[1] = 1;
    m[2] = 6;
    for (int i = 0; i < 4; i++)
        m[4 + i] = uint8_t(r.xid >> (24 - 8 * i));
    memcpy(&m[12], &r.ciaddr, 4);
    Bytes mac = mac_of(r.mac_last);
    memcpy(&m[28], mac.data(), 6);
    if (r.cookie) {
        Bytes v = {99, 130, 83, 99};
        if (r.type)
            v.insert(v.end(), {53, 1, uint8_t(r.type)});
        if (r.requested) {
            v.insert(v.end(), {50, 4});
            v.insert(v.end(), reinterpret_cast<const uint8_t *>(&r.requested),
                     reinterpret_cast<const uint8_t *>(&r.requested) + 4);
        }
        v.push_back(255);
        memcpy(&m[236], v.data(), v.size());
    }
    return m;
}

struct Reply {
    Seen seen;
    Bytes msg;                        // the BOOTP message
    std::map<int, Bytes> options;
    int type() const { return options.count(53) ? options.at(53)[0] : -1; }
    uint32_t yiaddr() const { uint32_t a; memcpy(&a, &msg[16], 4); return a; }
    uint32_t addr_option(int code) const
    {
        uint32_t a = 0;
        if (options.count(code) && options.at(code).size() == 4)
            memcpy(&a, options.at(code).data(), 4);
        return a;
    }
    std::string text_option(int code) const
    {
        return options.count(code) ? std::string(options.at(code).begin(), options.at(code).end()) : "";
    }
};

struct DhcpBench : StackBench {
    using StackBench::StackBench;
    std::vector<Reply> ask(const Request &r, const Bytes &raw = {})
    {
        IpFields f;
        f.src = 0;
        f.dst = ip4("255.255.255.255");
        f.proto = 17;
        Bytes m = raw.empty() ? bootp_message(r) : raw;
        Bytes frame = eth(ETH_BCAST, mac_of(r.mac_last).data(), 0x0800, ipv4(f, udp(68, 67, m, f.src, f.dst)));
        send(frame);
        std::vector<Reply> out;
        for (Seen &s : take_ip()) {
            Reply rep;
            rep.seen = s;
            rep.msg = s.payload();
            if (rep.msg.size() >= 240 && Bytes(rep.msg.begin() + 236, rep.msg.begin() + 240) == Bytes{99, 130, 83, 99})
                for (size_t i = 240; i < rep.msg.size() && rep.msg[i] != 255;) {
                    if (rep.msg[i] == 0) {
                        i++;
                        continue;
                    }
                    int code = rep.msg[i], len = rep.msg[i + 1];
                    rep.options[code] = Bytes(rep.msg.begin() + long(i) + 2, rep.msg.begin() + long(i) + 2 + len);
                    i += 2 + size_t(len);
                }
            out.push_back(rep);
        }
        return out;
    }
    // The one reply expected; a failed check leaves an empty record.
    Reply ask_one(const Request &r)
    {
        std::vector<Reply> got = ask(r);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Reply{} : got[0];
    }
};

TEST(PluvoDhcp, TheFirstDiscoverIsOfferedTheFirstLeaseWithTheNetworksSettings)
{
    DhcpBench s;
    Reply r = s.ask_one({});
    ASSERT_FALSE(r.msg.empty());
    // Broadcast from the server port to the client port, low delay, a valid checksum.
    EXPECT_EQ(r.seen.src(), ip4("10.0.2.2"));
    EXPECT_EQ(r.seen.dst(), ip4("255.255.255.255"));
    EXPECT_EQ(r.seen.sport(), 67u);
    EXPECT_EQ(r.seen.dport(), 68u);
    EXPECT_EQ(r.seen.tos(), 0x10u);
    EXPECT_TRUE(r.seen.udp_checksum_ok());
    EXPECT_EQ(r.msg.size(), 548u);
    EXPECT_EQ(r.msg[0], 2);
    EXPECT_EQ(r.msg[1], 1);
    EXPECT_EQ(r.msg[2], 6);
    EXPECT_EQ(Bytes(r.msg.begin() + 4, r.msg.begin() + 8), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(Bytes(r.msg.begin() + 28, r.msg.begin() + 34), mac_of(0x56));
    EXPECT_EQ(r.yiaddr(), ip4("10.0.2.15"));
    uint32_t siaddr;
    memcpy(&siaddr, &r.msg[20], 4);
    EXPECT_EQ(siaddr, ip4("10.0.2.2"));
    EXPECT_EQ(r.type(), 2);
    EXPECT_EQ(r.addr_option(54), ip4("10.0.2.2"));
    EXPECT_EQ(r.addr_option(1), ip4("255.255.255.0"));
    EXPECT_EQ(r.addr_option(3), ip4("10.0.2.2"));
    EXPECT_EQ(r.addr_option(6), ip4("10.0.2.3"));
    EXPECT_EQ(r.options[51], (Bytes{0, 1, 0x51, 0x80}));   // 86400 s
    EXPECT_EQ(r.options.count(12), 0u);
    EXPECT_EQ(r.msg[108], 0);   // no boot file
    // The request taught the stack the guest's MAC: the reply went straight to it.
    EXPECT_EQ(memcmp(s.pluvo()->client_mac, GUEST_MAC, 6), 0);
}

TEST(PluvoDhcp, LeasesGoByMacAddress)
{
    DhcpBench s;
    EXPECT_EQ(s.ask_one({}).yiaddr(), ip4("10.0.2.15"));
    EXPECT_EQ(s.ask_one({.mac_last = 0x57}).yiaddr(), ip4("10.0.2.16"));
    // A MAC asks again and gets its own lease again.
    EXPECT_EQ(s.ask_one({}).yiaddr(), ip4("10.0.2.15"));

    // A REQUEST for a lease: acknowledged for its holder, refused for another MAC.
    Reply ack = s.ask_one({.type = 3, .requested = ip4("10.0.2.15")});
    EXPECT_EQ(ack.type(), 5);
    EXPECT_EQ(ack.yiaddr(), ip4("10.0.2.15"));
    Reply nak = s.ask_one({.type = 3, .requested = ip4("10.0.2.15"), .mac_last = 0x57});
    EXPECT_EQ(nak.type(), 6);
    EXPECT_EQ(nak.yiaddr(), 0u);
    EXPECT_EQ(nak.text_option(56), "requested address not available");
    EXPECT_EQ(nak.options.count(54) + nak.options.count(1) + nak.options.count(3), 0u);

    // Without a requested address: a known MAC gets its lease, an unknown one the next free.
    EXPECT_EQ(s.ask_one({.type = 3, .mac_last = 0x57}).yiaddr(), ip4("10.0.2.16"));
    Reply fresh = s.ask_one({.type = 3, .mac_last = 0x58});
    EXPECT_EQ(fresh.type(), 5);
    EXPECT_EQ(fresh.yiaddr(), ip4("10.0.2.17"));
    // A renewing client names its address only in the client-address field.
    EXPECT_EQ(s.ask_one({.type = 3, .ciaddr = ip4("10.0.2.16"), .mac_last = 0x57}).type(), 5);
    EXPECT_EQ(s.ask_one({.type = 3, .ciaddr = ip4("10.0.2.16"), .mac_last = 0x58}).type(), 6);
    // A DISCOVER for an address outside the 16 leases is offered the first free one.
    EXPECT_EQ(s.ask_one({.requested = ip4("10.0.2.99"), .mac_last = 0x59}).yiaddr(), ip4("10.0.2.18"));
    // A DISCOVER for a free lease gets that one.
    EXPECT_EQ(s.ask_one({.requested = ip4("10.0.2.25"), .mac_last = 0x5a}).yiaddr(), ip4("10.0.2.25"));

    // Other message types are not answered; neither are replies.
    EXPECT_TRUE(s.ask({.type = 7}).empty());
    Bytes reply_op = bootp_message({});
    reply_op[0] = 2;
    EXPECT_TRUE(s.ask({}, reply_op).empty());
}

TEST(PluvoDhcp, SixteenLeasesAndNoAnswerForTheSeventeenthMac)
{
    DhcpBench s;
    for (int i = 0; i < 16; i++) {
        char want[24];
        snprintf(want, sizeof want, "10.0.2.%d", 15 + i);
        EXPECT_EQ(s.ask_one({.mac_last = uint8_t(0x60 + i)}).yiaddr(), ip4(want)) << i;
    }
    EXPECT_TRUE(s.ask({.mac_last = 0x70}).empty());
    EXPECT_TRUE(s.ask({.type = 3, .mac_last = 0x70}).empty());
    EXPECT_EQ(s.ask({.type = 3, .requested = ip4("10.0.2.20"), .mac_last = 0x70}).at(0).type(), 6);
}

TEST(PluvoDhcp, PlainBootpIsAnsweredAsAnAck)
{
    DhcpBench s;
    // No cookie at all, and a cookie without a type option: both count as a request.
    Reply none = s.ask_one({.type = 0, .cookie = false});
    EXPECT_EQ(none.type(), 5);
    EXPECT_EQ(none.yiaddr(), ip4("10.0.2.15"));
    Reply untyped = s.ask_one({.type = 0, .ciaddr = ip4("10.0.2.20"), .mac_last = 0x57});
    EXPECT_EQ(untyped.type(), 5);
    EXPECT_EQ(untyped.yiaddr(), ip4("10.0.2.16"));   // the client address counts only in a typed REQUEST
    // A message shorter than the vendor area's start is read as far as it came.
    EXPECT_EQ(s.ask_one({.type = 0, .cookie = false, .mac_last = 0x58, .size = 236}).yiaddr(), ip4("10.0.2.17"));
}

TEST(PluvoDhcp, AnOptionRunningPastTheVendorAreaEndsTheScan)
{
    DhcpBench s;
    Bytes m = bootp_message({.size = 548});
    // Pad options up to the last two bytes of the area, then a type option whose value would lie
    // beyond it: the scan stops there, so the message is plain BOOTP.
    std::fill(m.begin() + 240, m.end(), 0);
    m[546] = 53;
    m[547] = 1;
    std::vector<Reply> got = s.ask({}, m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type(), 5);
    // A requested-address option that is cut by the area's end is not read either.
    Bytes r = bootp_message({.mac_last = 0x57, .size = 548});
    std::fill(r.begin() + 243, r.end(), 0);
    r[543] = 50;
    r[544] = 4;
    memcpy(&r[545], "\x0a\x00\x02", 3);
    got = s.ask({.mac_last = 0x57}, r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type(), 2);
    EXPECT_EQ(got[0].yiaddr(), ip4("10.0.2.16"));
}

TEST(PluvoDhcp, RestrictedRepliesCarryNoRouterOrNameServer)
{
    DhcpBench s("user,restrict=y");
    Reply r = s.ask_one({});
    EXPECT_EQ(r.type(), 2);
    EXPECT_EQ(r.yiaddr(), ip4("10.0.2.15"));
    EXPECT_EQ(r.options.count(3), 0u);
    EXPECT_EQ(r.options.count(6), 0u);
    EXPECT_EQ(r.addr_option(1), ip4("255.255.255.0"));
}

TEST(PluvoDhcp, HostNameCutTo32AndTheBootFile)
{
    std::string name(40, 'h');
    for (size_t i = 0; i < name.size(); i++)
        name[i] = char('a' + i % 26);
    std::string file(150, 'f');
    DhcpBench s("user,hostname=" + name + ",bootfile=" + file);
    Reply r = s.ask_one({.type = 3});
    EXPECT_EQ(r.text_option(12), name.substr(0, 32));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.msg[108])), file.substr(0, 127));
    EXPECT_EQ(r.msg[108 + 127], 0);
}

TEST(PluvoDhcp, LeaseAddressesStayInsideTheNetworkAndOffItsOwnAddresses)
{
    struct {
        const char *params;
        std::vector<const char *> offered;   // in order, until no answer
    } cases[] = {
        // With carry: .250 to .254, then the broadcast and the next network are never offered.
        {"user,dhcpstart=10.0.2.250", {"10.0.2.250", "10.0.2.251", "10.0.2.252", "10.0.2.253", "10.0.2.254"}},
        // The name server and the host address inside the range are skipped.
        {"user,net=10.0.2.0/28,host=10.0.2.14,dns=10.0.2.9,dhcpstart=10.0.2.5",
         {"10.0.2.5", "10.0.2.6", "10.0.2.7", "10.0.2.8", "10.0.2.10", "10.0.2.11", "10.0.2.12", "10.0.2.13"}},
    };
    for (const auto &c : cases) {
        DhcpBench s(c.params);
        ASSERT_NE(s.user, nullptr) << c.params;
        std::vector<std::string> got;
        for (int i = 0; i < 17; i++) {
            std::vector<Reply> r = s.ask({.mac_last = uint8_t(0x80 + i)});
            if (r.empty())
                break;
            char text[16];
            uint32_t a = r[0].yiaddr();
            inet_ntop(AF_INET, &a, text, sizeof text);
            got.push_back(text);
        }
        EXPECT_EQ(got, std::vector<std::string>(c.offered.begin(), c.offered.end())) << c.params;
        // Asking for one of the skipped addresses is refused.
        std::vector<Reply> r = s.ask({.type = 3, .requested = ip4("10.0.2.255"), .mac_last = 0x99});
        ASSERT_EQ(r.size(), 1u) << c.params;
        EXPECT_EQ(r[0].type(), 6) << c.params;
    }
}

} // namespace
