// -net and -netdev options with their messages, the legacy NIC slots, MAC addresses, checksums,
// and the monitor's network commands printing through a monitor on a file character device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "chardev/chardev.h"
#include "core/checksum.h"
#include "core/cutils.h"
#include "core/option.h"
#include "fake_client.h"
#include "json/odict.h"
#include "json/oint.h"
#include "json/ostring.h"
#include "monitor/monitor-io.h"

namespace {

void clear_option_list(OptionList *list)
{
    while (list->head)
        orva_opts_del(list->head);
}

void reset_network()
{
    net_delete_all_clients();
    net_reset_lists();
    clear_option_list(&orva_net_opts);
    clear_option_list(&orva_netdev_opts);
    for (LegacyNicSlot &slot : nd_table) {
        for (char *text : {slot.model, slot.name, slot.devaddr})
            mem_free(text);
        slot = LegacyNicSlot{};
    }
    nb_nics = 0;
}

struct OptionCase {
    std::vector<std::string> net;      // -net arguments
    std::vector<std::string> netdev;   // -netdev arguments
    int result;
    const char *message;               // everything printed on standard error
};

const OptionCase option_cases[] = {
    {{"none"}, {}, 0, ""},
    {{}, {"tap,id=net1,vlan=1"}, -1, "The 'vlan' parameter is not valid with -netdev\n"},
    {{}, {"dump,id=d"}, -1, "The 'dump' network backend type is not valid with -netdev\n"},
    {{}, {"tap"}, -1, "The id= parameter is required with -netdev\n"},
    {{}, {"socket,id=s,name=x"}, -1, "The 'name' parameter is not valid with -netdev\n"},
    {{}, {"id=x"}, -1, "No type specified for -netdev\n"},
    {{"vlan=1"}, {}, -1, "No type specified for -net\n"},
    {{"bogus"}, {}, -1, "Invalid -net type 'bogus'\n"},
    {{"nic,colour=red"}, {}, -1, "option \"colour\" is not valid for net\n"},
    {{"nic,vlan=x"}, {}, -1, "Option 'vlan' needs a number as parameter\n"},
    {{"nic", "nic", "nic", "nic", "nic", "nic", "nic", "nic", "nic"}, {}, -1, "Too Many NICs\n"},
    {{"nic,netdev=nope"}, {}, -1, "netdev 'nope' not found\n"},
    {{"nic,macaddr=52:54:00:ab:cd"}, {}, -1, "invalid syntax for ethernet address\n"},
    {{"nic,vectors=-2"}, {}, -1, "invalid # of vectors: -2\n"},
    {{"nic,vectors=134217728"}, {}, -1, "invalid # of vectors: 134217728\n"},
    {{"nic,vectors=0", "nic,vectors=0x7ffffff"}, {}, 0, ""},
    {{"user"}, {}, 0, ""},
    {{"user,net=10.0.2.0/33"}, {}, -1, ""},
    {{"user,hostfwd=icmp::5555-:22"}, {}, -1, "invalid host forwarding rule 'icmp::5555-:22'\n"},
};

class NetOptionTable : public ::testing::TestWithParam<OptionCase> {};

TEST_P(NetOptionTable, StartUpCreation)
{
    reset_network();
    const OptionCase &c = GetParam();
    for (const std::string &arg : c.net)
        ASSERT_EQ(net_parse_client_option(&orva_net_opts, arg.c_str()), 0) << arg;
    for (const std::string &arg : c.netdev)
        ASSERT_EQ(net_parse_client_option(&orva_netdev_opts, arg.c_str()), 0) << arg;
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_init_clients_from_options(), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    reset_network();
}

INSTANTIATE_TEST_SUITE_P(Net, NetOptionTable, ::testing::ValuesIn(option_cases));

TEST(NetOptions, NetNoneMakesVlanZeroAndNoClient)
{
    reset_network();
    ASSERT_EQ(net_parse_client_option(&orva_net_opts, "none"), 0);
    ASSERT_EQ(net_init_clients_from_options(), 0);
    NetVlan *vlan = net_find_or_create_vlan(0, 0);
    ASSERT_NE(vlan, nullptr);
    EXPECT_EQ(vlan->clients_head, nullptr);
    EXPECT_EQ(nb_nics, 0);
    reset_network();
}

TEST(NetOptions, NicSlotsTakeTheirOptions)
{
    reset_network();
    ASSERT_EQ(net_parse_client_option(&orva_net_opts, "nic,vlan=3,macaddr=0x123456,model=rtl8139,name=lan,addr=5"), 0);
    ASSERT_EQ(net_parse_client_option(&orva_net_opts, "nic"), 0);
    ASSERT_EQ(net_init_clients_from_options(), 0);
    EXPECT_EQ(nb_nics, 2);
    const LegacyNicSlot &first = nd_table[0];
    EXPECT_EQ(first.used, 1);
    EXPECT_EQ(0, memcmp(first.macaddr, "\x52\x54\x00\x12\x34\x56", 6));
    EXPECT_STREQ(first.model, "rtl8139");
    EXPECT_STREQ(first.name, "lan");
    EXPECT_STREQ(first.devaddr, "5");
    EXPECT_EQ(first.vlan, net_find_or_create_vlan(3, 0));
    EXPECT_EQ(first.nvectors, -1);
    const LegacyNicSlot &second = nd_table[1];
    EXPECT_EQ(0, memcmp(second.macaddr, "\x52\x54\x00\x12\x34\x57", 6));
    EXPECT_EQ(second.vlan, net_find_or_create_vlan(0, 0));
    EXPECT_EQ(second.model, nullptr);
    reset_network();
}

TEST(NetOptions, NicModelChecks)
{
    const char *const models[] = {"ne2k_pci", "e1000", nullptr};
    LegacyNicSlot slot{};
    EXPECT_EQ(net_find_nic_model_index(&slot, models, "e1000"), 1);
    EXPECT_STREQ(slot.model, "e1000");
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_print_nic_models_if_help("?", models), 1);
    EXPECT_EQ(net_print_nic_models_if_help("e1000", models), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "orva: Supported NIC models: ne2k_pci,e1000\n");

    LegacyNicSlot help{};
    help.model = strdup("?");
    EXPECT_EXIT(net_check_single_nic_model(&help, "smc91c111"), testing::ExitedWithCode(0),
                "^orva: Supported NIC models: smc91c111\n$");
    LegacyNicSlot other{};
    other.model = strdup("e1000");
    EXPECT_EXIT(net_check_single_nic_model(&other, "smc91c111"), testing::ExitedWithCode(1),
                "^orva: Unsupported NIC model: e1000\n$");
    LegacyNicSlot none{};
    net_check_single_nic_model(&none, "smc91c111");
    EXPECT_STREQ(none.model, "smc91c111");
    for (LegacyNicSlot *s : {&slot, &help, &other, &none})
        free(s->model);
}

TEST(NetOptions, MacAddressForms)
{
    struct {
        const char *text;
        int result;
        const char *mac;   // six bytes after parsing over 52:54:00:12:34:56
    } cases[] = {
        {"0x123456", 0, "\x52\x54\x00\x12\x34\x56"},
        {"0xabcdef", 0, "\x52\x54\x00\xab\xcd\xef"},
        {"52:54:00:ab:cd:ef", 0, "\x52\x54\x00\xab\xcd\xef"},
        {"02-00-00-ab-CD-eF", 0, "\x02\x00\x00\xab\xcd\xef"},
        {"52:54:00:ab:cd", -1, nullptr},
        {"52:54:00:ab:cd:ef:", -1, nullptr},
        {"52:54:00:ab:cd:efx", -1, nullptr},
        {"52.54.00.ab.cd.ef", -1, nullptr},
        {"", -1, nullptr},
    };
    for (const auto &c : cases) {
        uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
        EXPECT_EQ(net_parse_macaddr(mac, c.text), c.result) << c.text;
        if (c.mac) {
            EXPECT_EQ(0, memcmp(mac, c.mac, 6)) << c.text;
        }
    }
}

TEST(NetOptions, DescriptorParameters)
{
    EXPECT_EQ(net_handle_fd_param(nullptr, "5"), 5);
    EXPECT_EQ(net_handle_fd_param(nullptr, "0x10"), 16);
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_handle_fd_param(nullptr, "mytap"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No file descriptor named mytap found\n");
}

// An Ethernet frame with an IPv4 header (no options) and the transport bytes given.
std::vector<uint8_t> ip_frame(uint8_t proto, std::vector<uint8_t> transport, int ip_total_len = -1)
{
    std::vector<uint8_t> f(14, 0);
    f[12] = 0x08;
    int total = ip_total_len >= 0 ? ip_total_len : 20 + int(transport.size());
    std::vector<uint8_t> ip = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, 64, proto, 0, 0,
                               10, 0, 2, 15, 192, 168, 7, 1};
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), transport.begin(), transport.end());
    return f;
}

// The one's complement sum written out the long way, as the reference.
uint16_t reference_checksum(const std::vector<uint8_t> &frame, uint8_t proto, size_t len)
{
    uint32_t sum = proto + uint32_t(len);
    for (int i = 26; i < 34; i += 2)
        sum += frame[i] << 8 | frame[i + 1];
    for (size_t i = 0; i < len; i += 2)
        sum += frame[34 + i] << 8 | (i + 1 < len ? frame[34 + i + 1] : 0);
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// The four-bytes-at-a-time sum against the byte loop it replaces, to the bit: every length up to
// 70 at every alignment, and long runs that fill its lanes (0xff) past the point where they are
// emptied.
TEST(NetChecksum, SumEqualsTheByteLoopAtAnyLengthAndAlignment)
{
    auto byte_sum = [](const uint8_t *p, int len) {
        uint32_t sum = 0;
        for (int i = 0; i < len; i++)
            sum += (i & 1) ? p[i] : uint32_t(p[i]) << 8;
        return sum;
    };
    std::vector<uint8_t> bytes(80);
    uint32_t seed = 12345;
    for (auto &b : bytes)
        b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
    for (int offset = 0; offset < 4; offset++)
        for (int len = 0; len <= 70; len++)
            EXPECT_EQ(net_checksum_add(len, bytes.data() + offset), byte_sum(bytes.data() + offset, len))
                << "length " << len << " at offset " << offset;
    for (uint8_t fill : {uint8_t(0xff), uint8_t(0x80), uint8_t(0)}) {
        std::vector<uint8_t> run(65535, fill);
        for (int len : {65535, 65534, 1025, 1024, 1023})
            EXPECT_EQ(net_checksum_add(len, run.data()), byte_sum(run.data(), len))
                << "length " << len << " of 0x" << std::hex << int(fill);
    }
}

TEST(NetChecksum, TcpAndUdpFieldsAndFramesLeftAlone)
{
    // A bare TCP header: ports, sequence numbers, data offset 5, flags SYN, a window.
    std::vector<uint8_t> tcp = {0x04, 0x00, 0x00, 0x50, 1, 2, 3, 4, 0, 0, 0, 0, 0x50, 0x02, 0x72, 0x10,
                                0xaa, 0xbb, 0, 0};
    auto frame = ip_frame(6, tcp);
    net_checksum_calculate(frame.data(), int(frame.size()));
    uint16_t got = frame[34 + 16] << 8 | frame[34 + 17];
    frame[34 + 16] = frame[34 + 17] = 0;
    EXPECT_EQ(got, reference_checksum(frame, 6, 20));

    std::vector<uint8_t> udp = {0x00, 0x44, 0x00, 0x43, 0x00, 0x09, 0x12, 0x34, 0x7f};
    auto dgram = ip_frame(17, udp);
    net_checksum_calculate(dgram.data(), int(dgram.size()));
    got = dgram[34 + 6] << 8 | dgram[34 + 7];
    dgram[34 + 6] = dgram[34 + 7] = 0;
    EXPECT_EQ(got, reference_checksum(dgram, 17, 9));

    // Fewer than 8 transport bytes by the IP length: untouched.
    auto short_udp = ip_frame(17, udp, 20 + 7);
    auto before = short_udp;
    net_checksum_calculate(short_udp.data(), int(short_udp.size()));
    EXPECT_EQ(short_udp, before);
    // An IP length reaching past the frame's end: untouched, and nothing beyond it is read.
    auto long_claim = ip_frame(6, tcp, 1500);
    before = long_claim;
    net_checksum_calculate(long_claim.data(), int(long_claim.size()));
    EXPECT_EQ(long_claim, before);
    // A frame cut inside the IP header.
    auto cut = ip_frame(6, tcp);
    before = cut;
    net_checksum_calculate(cut.data(), 20);
    EXPECT_EQ(cut, before);
}

// ---- the monitor commands ----

class NetMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_network();
        char name[] = "/tmp/orva-net-monitor-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        path = name;
        chr = fdchr_open(-1, fd);
        mon.chardev = chr;
    }
    void TearDown() override
    {
        reset_network();
        chardev_close(chr);  // and its descriptor with it
        unlink(path.c_str());
        unlink(dump_path().c_str());
    }
    // What the monitor printed since the last call.
    std::string output()
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string all = ss.str();
        std::string fresh = all.substr(seen);
        seen = all.size();
        return fresh;
    }
    std::string dump_path() const { return path + ".pcap"; }
    static ODict *args(std::initializer_list<std::pair<const char *, const char *>> strings)
    {
        ODict *d = odict_create();
        for (const auto &[k, v] : strings)
            odict_store_obj(d, k, ostring_create_from_cstr(v));
        return d;
    }
    void run(void (*handler)(Monitor *, const ODict *), ODict *a)
    {
        handler(&mon, a);
        oobject_decref(a);
    }
    void remove(int vlan, const char *device)
    {
        ODict *a = args({{"device", device}});
        odict_store_obj(a, "vlan_id", oint_create(vlan));
        run(net_host_net_remove, a);
    }

    std::string path;
    size_t seen = 0;
    CharDevice *chr = nullptr;
    Monitor mon{};
};

NetClientKind monitor_nic_kind = {.type = NET_CLIENT_TYPE_NIC, .size = sizeof(NICState),
                                  .receive = FakeBench::receive, .link_status_changed = FakeBench::link_changed};

TEST_F(NetMonitor, HostNetAddRemoveAndTheListing)
{
    FakeBench bench;
    std::string add_opts = "vlan=2,file=" + dump_path();
    run(net_host_net_add, args({{"device", "dump"}, {"opts", add_opts.c_str()}}));
    EXPECT_EQ(output(), "");
    NicProperties conf = {.vlan = net_find_or_create_vlan(2, 1)};
    orva_new_nic(&monitor_nic_kind, &conf, "e1000", nullptr, nullptr);
    auto *nic = bench.add_standalone("nic");
    auto *peer = bench.add_standalone("back", nic);
    snprintf(peer->info_str, sizeof peer->info_str, "a test peer");

    net_do_info_network(&mon);
    EXPECT_EQ(output(), "VLAN 2 devices:\r\n"
                        "  dump.0: dump to " + dump_path() + " (len=65536)\r\n"
                        "  e1000.0: \r\n"
                        "Devices not on any VLAN:\r\n"
                        "  nic:  peer=back\r\n"
                        "  back: a test peer peer=nic\r\n");

    run(net_host_net_add, args({{"device", "tulip"}}));
    EXPECT_EQ(output(), "invalid host network device tulip\r\n");
    run(net_host_net_add, args({{"device", "dump"}, {"opts", "len=x"}}));
    EXPECT_EQ(output(), "adding host network device dump failed\r\n");
    run(net_host_net_add, args({{"device", "dump"}, {"opts", "file=/nonexistent/dir/x.pcap,id=d1"}}));
    EXPECT_EQ(output(), "adding host network device dump failed\r\n");
    // The failed attempt left no option set behind, so its id is free; a second one is not.
    std::string named = "file=" + dump_path() + ",id=d1";
    run(net_host_net_add, args({{"device", "dump"}, {"opts", named.c_str()}}));
    EXPECT_EQ(output(), "");
    run(net_host_net_add, args({{"device", "dump"}, {"opts", named.c_str()}}));
    EXPECT_EQ(output(), "parsing network options '" + named + "' failed\r\n");

    remove(7, "dump.0");
    EXPECT_EQ(output(), "unknown VLAN 7\r\n");
    remove(2, "nothere");
    EXPECT_EQ(output(), "can't find device nothere on VLAN 2\r\n");
    remove(2, "e1000.0");
    EXPECT_EQ(output(), "invalid host network device e1000.0\r\n");
    remove(2, "dump.0");
    EXPECT_EQ(output(), "");
    remove(0, "d1");
    net_do_info_network(&mon);
    EXPECT_EQ(output(), "VLAN 2 devices:\r\n"
                        "  e1000.0: \r\n"
                        "VLAN 0 devices:\r\n"
                        "Devices not on any VLAN:\r\n"
                        "  nic:  peer=back\r\n"
                        "  back: a test peer peer=nic\r\n");
}

TEST_F(NetMonitor, SetLink)
{
    FakeBench bench;
    auto *a = bench.add("a", 0);
    auto *nic = bench.add_standalone("nic");
    auto *back = bench.add_standalone("back", nic);
    run(net_do_set_link, args({{"name", "nic"}, {"up_or_down", "down"}}));
    EXPECT_EQ(nic->link_down, 1);
    EXPECT_EQ(back->link_down, 0);   // only that client's end changes
    run(net_do_set_link, args({{"name", "nic"}, {"up_or_down", "Up"}}));
    EXPECT_EQ(output(), "invalid link status 'Up'; only 'up' or 'down' valid\r\n");
    EXPECT_EQ(nic->link_down, 1);
    run(net_do_set_link, args({{"name", "nic"}, {"up_or_down", "up"}}));
    EXPECT_EQ(nic->link_down, 0);
    run(net_do_set_link, args({{"name", "a"}, {"up_or_down", "down"}}));
    EXPECT_EQ(a->link_down, 1);
    // Every change, refused words included, is told to the client.
    EXPECT_EQ(bench.log, "nic! nic! nic! a!");
    run(net_do_set_link, args({{"name", "zz"}, {"up_or_down", "up"}}));
    EXPECT_EQ(output(), "could not find network device 'zz'\r\n");
}

}  // namespace
