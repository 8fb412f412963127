// The "user" client: network texts with their derived addresses, the address checks, host- and
// guest-forward rules in both syntaxes with their messages, rules waiting for their stack, and
// the monitor's hostfwd_add, hostfwd_remove and "info usernet".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "chardev/chardev.h"
#include "core/option.h"
#include "fake_client.h"
#include "json/odict.h"
#include "json/ostring.h"
#include "monitor/monitor-io.h"
#include "net/usernet.h"
#include "pluvo/stack.h"

namespace {

std::string dotted(in_addr a)
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Binding to port 0 lets the kernel choose, and getsockname tells what it chose. The socket is
// closed before returning so that the code under test can bind the port itself. TCP and UDP ports
// are separate, hence the type argument.
uint16_t free_port(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Rows that expect failure stop after result; their remaining pointers are null and are not read.
// A null info in a row that succeeds means the text is not checked.
struct NetworkCase {
    const char *params;
    int result;
    const char *net, *mask, *host, *dhcp, *dns;
    const char *info;
};

const NetworkCase network_cases[] = {
    {"user", 0, "10.0.2.0", "255.255.255.0", "10.0.2.2", "10.0.2.15", "10.0.2.3", "net=10.0.2.0, restricted=n"},
    {"user,net=192.168.76.0", 0, "192.168.0.0", "255.255.0.0", "192.168.2.2", "192.168.2.15", "192.168.2.3",
     "net=192.168.0.0, restricted=n"},
    {"user,net=10.1.2.3/255.255.255.0", 0, "10.1.2.0", "255.255.255.0", "10.1.2.2", "10.1.2.15", "10.1.2.3",
     nullptr},
    {"user,net=10.0.0.0/8", 0, "10.0.0.0", "255.0.0.0", "10.0.2.2", "10.0.2.15", "10.0.2.3", nullptr},
    {"user,net=172.20.0.0", 0, "172.16.0.0", "255.240.0.0", "172.16.2.2", "172.16.2.15", "172.16.2.3", nullptr},
    {"user,net=198.18.7.0", 0, "198.18.0.0", "255.254.0.0", "198.18.2.2", "198.18.2.15", "198.18.2.3", nullptr},
    {"user,net=200.1.1.0", 0, "200.1.1.0", "255.255.255.0", "200.1.1.2", "200.1.1.15", "200.1.1.3", nullptr},
    {"user,net=230.1.1.0", 0, "230.1.1.0", "255.255.255.240", "230.1.1.2", "230.1.1.15", "230.1.1.3", nullptr},
    {"user,net=10.0.4.0/28,restrict=yes", 0, "10.0.4.0", "255.255.255.240", "10.0.4.2", "10.0.4.15", "10.0.4.3",
     "net=10.0.4.0, restricted=y"},
    {"user,ip=10.0.3.0", 0, "10.0.3.0", "255.255.255.0", "10.0.3.2", "10.0.3.15", "10.0.3.3", nullptr},
    {"user,ip=10.0.3.0,net=10.0.7.0/24", 0, "10.0.7.0", "255.255.255.0", "10.0.7.2", "10.0.7.15", "10.0.7.3",
     nullptr},
    {"user,host=10.0.2.100,dns=10.0.2.200,dhcpstart=10.0.2.50", 0, "10.0.2.0", "255.255.255.0", "10.0.2.100",
     "10.0.2.50", "10.0.2.200", nullptr},
    {"user,restrict=no", 0, "10.0.2.0", "255.255.255.0", "10.0.2.2", "10.0.2.15", "10.0.2.3",
     "net=10.0.2.0, restricted=n"},
    {"user,net=10.0.2.0/33", -1},
    {"user,net=10.0.2.0/3", -1},
    {"user,net=10.0.2/24x", -1},
    {"user,net=10.0.2.0/255.255.x", -1},
    {"user,host=10.0.3.2", -1},
    {"user,host=ten", -1},
    {"user,dhcpstart=10.0.2.2", -1},
    {"user,dhcpstart=10.0.2.3", -1},
    {"user,dhcpstart=10.0.3.15", -1},
    {"user,host=10.0.2.15", -1},   // the default first lease then equals the host
    {"user,dns=10.0.2.2", -1},
    {"user,dns=10.1.2.3", -1},
    {"user,smbserver=x", -1},
};

class UsernetNetworks : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(UsernetNetworks, AddressesAndChecks)
{
    FakeBench bench;
    const NetworkCase &c = GetParam();
    testing::internal::CaptureStderr();
    ASSERT_EQ(add_client(c.params), c.result) << c.params;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.params;   // address errors print nothing
    // A refused configuration must also leave no stack behind in the list.
    if (c.result < 0) {
        EXPECT_EQ(usernet_first_stack(), nullptr);
        return;
    }
    UsernetState *s = usernet_first_stack();
    ASSERT_NE(s, nullptr);
    PluvoInstance *p = s->pluvo;
    EXPECT_EQ(dotted(p->network_addr), c.net) << c.params;
    EXPECT_EQ(dotted(p->netmask), c.mask) << c.params;
    EXPECT_EQ(dotted(p->host_addr), c.host) << c.params;
    EXPECT_EQ(dotted(p->dhcp_start), c.dhcp) << c.params;
    EXPECT_EQ(dotted(p->dns_addr), c.dns) << c.params;
    if (c.info) {
        EXPECT_STREQ(s->nc.info_str, c.info);
    }
    EXPECT_STREQ(s->nc.model, "user");
}

INSTANTIATE_TEST_SUITE_P(Usernet, UsernetNetworks, ::testing::ValuesIn(network_cases),
                         [](const ::testing::TestParamInfo<NetworkCase> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // option text cannot serve. The number is the row's place in the
                             // table, so a row inserted in the middle renames those after it.
                             return "Case" + std::to_string(info.index);
                         });

TEST(Usernet, HostNameTftpAndBootFileDefaults)
{
    FakeBench bench;
    legacy_tftp_root = "/srv/tftp";
    legacy_bootp_filename = "pxelinux.0";
    ASSERT_EQ(add_client("user,hostname=a-very-long-host-name-that-goes-on-and-on"), 0);
    ASSERT_EQ(add_client("user,vlan=1,tftp=/other,bootfile=boot.img"), 0);
    // These are globals that later tests would otherwise inherit, so they are cleared as soon as
    // both clients exist.
    legacy_tftp_root = legacy_bootp_filename = nullptr;
    // Stacks are listed in the order they were made. The first takes its TFTP root and boot file
    // from the globals, while the second has options of its own, which take precedence.
    PluvoInstance *first = usernet_first_stack()->pluvo, *second = usernet_first_stack()->next->pluvo;
    // The name is cut to its first 32 characters.
    EXPECT_STREQ(first->client_hostname, "a-very-long-host-name-that-goes-");
    EXPECT_STREQ(first->tftp_root, "/srv/tftp");
    EXPECT_STREQ(first->boot_filename, "pxelinux.0");
    EXPECT_STREQ(second->tftp_root, "/other");
    EXPECT_STREQ(second->boot_filename, "boot.img");
    EXPECT_EQ(first->restricted, 0);
}

// The host-forward listener of a stack bound to port.
PluvoSocket *forward_on(PluvoLink *head, uint16_t port)
{
    // The list is circular with head as a marker that is not a socket: an empty list has
    // head->next equal to head, and the loop ends on coming back to it.
    for (PluvoLink *l = head->next; l != head; l = l->next) {
        PluvoSocket *so = pluvo_sock_of(l);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // The port is asked of the descriptor, so this finds what is really bound and not what the
        // stack recorded. Both sides of the comparison are in network byte order.
        if ((so->state & SOCK_HOST_FORWARD) && getsockname(so->fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
            a.sin_port == htons(port))
            return so;
    }
    return nullptr;
}

TEST(Usernet, HostForwardRules)
{
    uint16_t t = free_port(SOCK_STREAM), u = free_port(SOCK_DGRAM);
    char buf[128];
    struct Case {
        std::string rule;
        int result;
        std::string message;
        int is_udp;
        const char *bound, *guest;
        uint16_t host_port, guest_port;
    };
    // "%#x" writes the port in hexadecimal, 5555 as 0x15b3 for instance, to show that the host
    // port may be given that way. The text must be ready before the table below copies it.
    snprintf(buf, sizeof buf, "udp:127.0.0.1:%#x-10.0.2.15:53", u);
    std::vector<Case> cases = {
        {"tcp::" + std::to_string(t) + "-:22", 0, "", 0, "0.0.0.0", "10.0.2.15", t, 22},
        {"::" + std::to_string(t) + "-10.0.2.20:0x16", 0, "", 0, "0.0.0.0", "10.0.2.20", t, 22},
        {buf, 0, "", 1, "127.0.0.1", "10.0.2.15", u, 53},
    };
    // The rules cover an unknown protocol, missing fields, host ports outside 1 to 65535, trailing
    // letters, a guest part without its colon, a zero or empty guest port, and a malformed address
    // on either side. All of them get the same message, quoting the rule whole.
    for (const char *bad : {"icmp::5555-:22", "tcp", "tcp:5555-:22", "tcp::5555", "tcp::0-:22", "tcp::65536-:22",
                            "tcp::55x-:22", "tcp::5555-22", "tcp::5555-:0", "tcp::5555-:", "tcp:1.2.x:5555-:22",
                            "tcp::5555-10.0.2.y:22"})
        cases.push_back({bad, -1, std::string("invalid host forwarding rule '") + bad + "'\n"});
    for (const Case &c : cases) {
        // Each case gets a bench of its own. The first two rules use the same TCP port, so the
        // stack of one must be gone before the next is tried.
        FakeBench bench;
        std::string params = "user,hostfwd=" + c.rule;
        testing::internal::CaptureStderr();
        EXPECT_EQ(add_client(params), c.result) << c.rule;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.rule;
        if (c.result < 0) {
            EXPECT_EQ(usernet_first_stack(), nullptr) << c.rule;
            continue;
        }
        PluvoInstance *p = usernet_first_stack()->pluvo;
        PluvoSocket *so = forward_on(c.is_udp ? &p->udp_sockets : &p->tcp_sockets, c.host_port);
        ASSERT_NE(so, nullptr) << c.rule;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // The bound address is read back from the socket, which proves what the host really
        // listens on.
        getsockname(so->fd, reinterpret_cast<sockaddr *>(&a), &len);
        EXPECT_EQ(dotted(a.sin_addr), c.bound) << c.rule;
        EXPECT_EQ(dotted(so->guest_addr), c.guest) << c.rule;
        EXPECT_EQ(ntohs(so->guest_port), c.guest_port) << c.rule;
    }
}

TEST(Usernet, TheLaterOfTwoRulesOnOnePortWinsAndTheClientFails)
{
    FakeBench bench;
    uint16_t t = free_port(SOCK_STREAM);
    std::string first = "tcp::" + std::to_string(t) + "-:22", second = "tcp::" + std::to_string(t) + "-:23";
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_client("user,hostfwd=" + first + ",hostfwd=" + second), -1);
    // The message names the first rule: the rules are set up from the last to the first, so the
    // second already holds the port when the first is tried.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not set up host forwarding rule '" + first + "'\n");
    // One failed rule undoes the whole client, so neither the stack nor its place on the VLAN
    // remains.
    EXPECT_EQ(usernet_first_stack(), nullptr);
    EXPECT_EQ(net_find_or_create_vlan(0, 0)->clients_head, nullptr);
}

TEST(Usernet, LegacyRulesWaitForTheFirstStack)
{
    FakeBench bench;
    uint16_t t = free_port(SOCK_STREAM);
    // The older order of fields is protocol, host port, guest address, guest port. The empty
    // address again stands for the default first lease.
    std::string redir = "tcp:" + std::to_string(t) + "::22";
    ASSERT_EQ(usernet_legacy_redir_option(redir.c_str()), 0);
    int result = -5;
    // No stack exists yet, so this rule and the redirection above are only kept; the first "user"
    // client then takes both.
    ASSERT_EQ(net_parse_client_option(&orva_net_opts, "channel,1234:null"), 0);
    EXPECT_EQ(usernet_parse_legacy_channel(&orva_netdev_opts, "channel,1:null", &result), 0);   // -net only
    // A text that is not a channel is also left alone with 0, so that it can be handled as an
    // ordinary client.
    EXPECT_EQ(usernet_parse_legacy_channel(&orva_net_opts, "user", &result), 0);
    ASSERT_EQ(add_client("user"), 0);
    PluvoInstance *p = usernet_first_stack()->pluvo;
    PluvoSocket *so = forward_on(&p->tcp_sockets, t);
    ASSERT_NE(so, nullptr);   // the same as tcp::PORT-:22
    EXPECT_EQ(dotted(so->guest_addr), "10.0.2.15");
    EXPECT_EQ(ntohs(so->guest_port), 22);
    ASSERT_NE(p->exec_list, nullptr);
    // A channel gives only a port, so the guest address is the stack's default for such forwards,
    // 10.0.2.4.
    EXPECT_EQ(dotted(p->exec_list->addr), "10.0.2.4");
    EXPECT_EQ(ntohs(p->exec_list->port), 1234);
    EXPECT_NE(chardev_find("guestfwd.tcp:1234"), nullptr);
    // A second stack finds no rules left; with a stack, legacy rules apply to the first at once.
    ASSERT_EQ(add_client("user,vlan=1"), 0);
    // The waiting rules were used up by the first stack and are not applied a second time.
    EXPECT_EQ(usernet_first_stack()->next->pluvo->exec_list, nullptr);
    testing::internal::CaptureStderr();
    // Port 0 is refused, and the message quotes the rule without the leading "channel,".
    EXPECT_EQ(net_parse_client_option(&orva_net_opts, "channel,0:null"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "invalid guest forwarding rule '0:null'\n");
    EXPECT_EQ(net_parse_client_option(&orva_net_opts, "channel,1235:null"), 0);
    // The newest forward stands at the head of the list, so the rule for port 1235 now comes
    // before the one for 1234.
    EXPECT_EQ(ntohs(p->exec_list->port), 1235);
}

TEST(Usernet, GuestForwardRules)
{
    struct {
        const char *rule;
        int result;
        const char *message;
    } cases[] = {
        {"tcp:10.0.2.100:1240-null", 0, ""},
        {":10.0.2.100:1241-null", 0, ""},
        {"tcp::1242-null", 0, ""},
        {"udp:10.0.2.100:1243-null", -1, "invalid guest forwarding rule 'udp:10.0.2.100:1243-null'\n"},
        {"tcp:10.0.2.100:0-null", -1, "invalid guest forwarding rule 'tcp:10.0.2.100:0-null'\n"},
        {"tcp:10.0.2.100:0x20-null", -1, "invalid guest forwarding rule 'tcp:10.0.2.100:0x20-null'\n"},
        {"tcp:10.0.2.100-null", -1, "invalid guest forwarding rule 'tcp:10.0.2.100-null'\n"},
        {"tcp:10.0.2.x:1244-null", -1, "invalid guest forwarding rule 'tcp:10.0.2.x:1244-null'\n"},
        {"tcp:10.0.2.2:1245-null", -1, "conflicting/invalid host:port in guest forwarding rule 'tcp:10.0.2.2:1245-null'\n"},
        {"tcp:10.0.2.3:1246-null", -1, "conflicting/invalid host:port in guest forwarding rule 'tcp:10.0.2.3:1246-null'\n"},
        {"tcp:10.9.0.1:1247-null", -1, "conflicting/invalid host:port in guest forwarding rule 'tcp:10.9.0.1:1247-null'\n"},
        {"tcp:10.0.2.100:1248-nosuchbackend", -1, nullptr},
    };
    for (const auto &c : cases) {
        FakeBench bench;
        testing::internal::CaptureStderr();
        EXPECT_EQ(add_client(std::string("user,guestfwd=") + c.rule), c.result) << c.rule;
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_EQ(err, c.message) << c.rule;
        } else {
            // Opening an unknown back-end may print lines of its own too, so the forwarding
            // message is searched for and not compared with the whole output.
            EXPECT_NE(err.find("could not open guest forwarding device 'guestfwd.tcp:1248'\n"), std::string::npos)
                << err;
        }
    }
    // A second rule on one port cannot take the device label the first one has.
    FakeBench bench;
    testing::internal::CaptureStderr();
    // The label is made from the protocol and port, so both rules ask for guestfwd.tcp:1250 and
    // the second open fails before any address conflict is looked at.
    EXPECT_EQ(add_client("user,guestfwd=tcp:10.0.2.100:1250-null,guestfwd=tcp:10.0.2.100:1250-null"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not open guest forwarding device 'guestfwd.tcp:1250'\n"), std::string::npos) << err;
}

// A forward's device goes with its stack, and with a rule that fails after opening it: the
// same rules (and the devices' labels) can be given again once the stack is deleted, the way
// host_net_remove deletes it.
TEST(Usernet, AGuestForwardsDeviceGoesWithItsStack)
{
    FakeBench bench;
    // The second round repeats the first exactly. It succeeds only if deleting the stack freed the
    // label both in the device list and among the character device options.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(add_client("user,guestfwd=tcp:10.0.2.100:1251-null"), 0);
        CharDevice *dev = chardev_find("guestfwd.tcp:1251");
        ASSERT_NE(dev, nullptr);
        // The stack must have attached its handlers to the device, not just opened it.
        EXPECT_NE(dev->chr_can_read, nullptr);
        net_delete_client(&usernet_first_stack()->nc);
        EXPECT_EQ(usernet_first_stack(), nullptr);
        EXPECT_EQ(chardev_find("guestfwd.tcp:1251"), nullptr);
        EXPECT_EQ(orva_opts_find(&orva_chardev_opts, "guestfwd.tcp:1251"), nullptr);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_client("user,guestfwd=tcp:10.0.2.2:1252-null"), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(chardev_find("guestfwd.tcp:1252"), nullptr);
    EXPECT_EQ(add_client("user,guestfwd=tcp:10.0.2.100:1252-null"), 0);
}

// ---- the monitor ----

class UsernetMonitor : public ::testing::Test {
protected:
    // The monitor writes to a temporary file through a character device that has no input side
    // (-1), so a command's output can be read back as plain text. mkstemp fills in the name, which
    // is kept for the unlink in TearDown.
    void SetUp() override
    {
        char name[] = "/tmp/orva-usernet-monitor-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        path = name;
        mon.chardev = fdchr_open(-1, fd);
    }
    void TearDown() override
    {
        chardev_close(mon.chardev);  // and its descriptor with it
        unlink(path.c_str());
    }
    // Returns only what was written since the last call: the whole file is read again and the part
    // already seen is cut off. A check therefore also covers the commands run since the previous
    // one, and a command that should be silent fails the next comparison if it prints.
    std::string output()
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string all = ss.str(), fresh = all.substr(seen);
        seen = all.size();
        return fresh;
    }
    // Calls a command handler directly, with the words stored as arg1, arg2 and arg3 the way the
    // handlers look them up, so at most three words can be given. Text built in the call itself
    // lives until run returns, which is long enough for the c_str() arguments used below.
    void run(void (*handler)(Monitor *, const ODict *), std::initializer_list<const char *> words)
    {
        ODict *d = odict_create();
        const char *keys[] = {"arg1", "arg2", "arg3"};
        int i = 0;
        for (const char *w : words)
            odict_store_obj(d, keys[i++], ostring_create_from_cstr(w));
        handler(&mon, d);
        oobject_decref(d);
    }
    std::string path;
    size_t seen = 0;
    Monitor mon{};
};

TEST_F(UsernetMonitor, HostForwardCommandsAndTheListing)
{
    FakeBench bench;
    uint16_t t = free_port(SOCK_STREAM);
    std::string port = std::to_string(t);
    run(usernet_hostfwd_add, {("tcp::" + port + "-:22").c_str()});
    EXPECT_EQ(output(), "user mode network stack not in use\r\n");
    ASSERT_EQ(add_client("user,name=u0"), 0);
    // A client that exists but has no user stack, to tell "invalid device" from a name that is not
    // found at all.
    bench.add("nic", 0);
    // With one word the rule goes to the first stack; with three, the first two name the VLAN and
    // the client.
    run(usernet_hostfwd_add, {("tcp::" + port + "-:22").c_str()});
    run(usernet_hostfwd_add, {"0", "u0", "udp:127.0.0.1:7777-10.0.2.16:7"});
    run(usernet_hostfwd_add, {"0", "nic", "tcp::1-:1"});
    // This is the first output read since the stack was made, so it also shows that the two
    // successful additions printed nothing.
    EXPECT_EQ(output(), "invalid device specified\r\n");
    run(usernet_hostfwd_add, {"0", "nobody", "tcp::1-:1"});
    EXPECT_EQ(output(), "can't find device nobody on VLAN 0\r\n");

    PluvoInstance *p = usernet_first_stack()->pluvo;
    // Descriptor numbers differ from run to run, so they are taken from the stack's own sockets to
    // build the expected listing.
    int tfd = forward_on(&p->tcp_sockets, t)->fd, ufd = forward_on(&p->udp_sockets, 7777)->fd;
    usernet_do_info(&mon);
    char line[256];
    std::string expect = "VLAN 0 (u0):\r\n"
                         "  Protocol[State]    FD  Source Address  Port   Dest. Address  Port RecvQ SendQ\r\n";
    snprintf(line, sizeof line, "  TCP[HOST_FORWARD] %3d %15s %5d %15s %5d %5d %5d\r\n", tfd, "*", t, "10.0.2.15",
             22, 0, 0);
    expect += line;
    snprintf(line, sizeof line, "  UDP[HOST_FORWARD] %3d %15s %5d %15s %5d %5d %5d\r\n", ufd, "127.0.0.1", 7777,
             "10.0.2.16", 7, 0, 0);
    expect += line;
    EXPECT_EQ(output(), expect);

    run(usernet_hostfwd_remove, {("tcp:127.0.0.1:" + port).c_str()});
    EXPECT_EQ(output(), "host forwarding rule for tcp:127.0.0.1:" + port + " not found\r\n");
    run(usernet_hostfwd_remove, {("tcp::" + port).c_str()});
    EXPECT_EQ(output(), "host forwarding rule for tcp::" + port + " removed\r\n");
    // Removing it again shows that the first removal really took the listener away.
    run(usernet_hostfwd_remove, {("tcp::" + port).c_str()});
    EXPECT_EQ(output(), "host forwarding rule for tcp::" + port + " not found\r\n");
    run(usernet_hostfwd_remove, {"0", "u0", "udp:127.0.0.1:7777"});
    EXPECT_EQ(output(), "host forwarding rule for udp:127.0.0.1:7777 removed\r\n");
    // No forwards are left by now, so "invalid format" instead of "not found" shows that the text
    // is checked before any search. "tcp:5" fails because the host address field, which may be
    // empty, cannot be left out.
    for (const char *bad : {"", "icmp::5", "tcp", "tcp:5", "tcp:1.2.x:5"}) {
        run(usernet_hostfwd_remove, {bad});
        EXPECT_EQ(output(), "invalid format\r\n") << bad;
    }
}

} // namespace
