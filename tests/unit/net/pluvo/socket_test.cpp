// The stack's host sockets: the refusal of this process's own sockets, descriptors select
// cannot watch, host forwards and their removal, the closing of everything with the stack,
// and, in network and mount namespaces of the test's own, the emulated ping and the name
// server read from resolv.conf.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netns.h"
#include "stack_bench.h"
#include "state/savevm.h"

namespace {

sockaddr_in addr_of(const char *ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip4(ip);
    a.sin_port = htons(port);
    return a;
}

// A socket of the given type bound to ip (port 0: any free one); its port through *port.
int bound_socket(int family, int type, const char *ip, uint16_t *port, bool listening)
{
    int fd = socket(family, type, 0);
    if (family == AF_INET) {
        sockaddr_in a = addr_of(ip, 0);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
            return -1;
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
            close(fd);
            return -1;
        }
    }
    if (listening)
        listen(fd, 1);
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return fd;
}

TEST(PluvoSockets, OwnListenersAndDatagramSocketsAreRecognised)
{
    uint16_t tcp_port, udp_port, any_port, conn_port;
    int tcp = bound_socket(AF_INET, SOCK_STREAM, "127.0.0.1", &tcp_port, true);
    int udp = bound_socket(AF_INET, SOCK_DGRAM, "0.0.0.0", &udp_port, false);
    int any = bound_socket(AF_INET, SOCK_STREAM, "0.0.0.0", &any_port, true);
    int unlistened = bound_socket(AF_INET, SOCK_STREAM, "127.0.0.1", &conn_port, false);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(udp, 0);
    ASSERT_GE(any, 0);
    struct {
        const char *ip;
        uint16_t port;
        int is_udp;
        bool own;
    } cases[] = {
        {"127.0.0.1", tcp_port, 0, true},    // the listener itself
        {"127.0.0.2", tcp_port, 0, false},   // bound to 127.0.0.1 only
        {"127.0.0.1", tcp_port, 1, false},   // no datagram socket there
        {"127.0.0.1", udp_port, 1, true},
        {"127.5.6.7", udp_port, 1, true},    // bound to every address
        {"127.0.0.1", any_port, 0, true},
        {"192.0.2.1", any_port, 0, false},   // not an address of this host
        {"127.0.0.1", conn_port, 0, false},  // bound but not listening
        {"127.0.0.1", 0, 1, false},
    };
    for (const auto &c : cases) {
        sockaddr_in dst = addr_of(c.ip, c.port);
        EXPECT_EQ(pluvo_is_own_socket(&dst, c.is_udp), c.own) << c.ip << ":" << c.port << " udp " << c.is_udp;
    }
    // A dual-stack IPv6 listener takes IPv4 connections too.
    uint16_t v6_port;
    int v6 = bound_socket(AF_INET6, SOCK_STREAM, nullptr, &v6_port, true);
    if (v6 >= 0) {
        sockaddr_in dst = addr_of("127.0.0.1", v6_port);
        int v6only = 0;
        socklen_t l = sizeof v6only;
        getsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &l);
        EXPECT_EQ(pluvo_is_own_socket(&dst, 0), !v6only);
        close(v6);
    }
    for (int fd : {tcp, udp, any, unlistened})
        close(fd);
    sockaddr_in gone = addr_of("127.0.0.1", tcp_port);
    EXPECT_FALSE(pluvo_is_own_socket(&gone, 0));
}

TEST(PluvoSockets, DescriptorsSelectCannotWatchAreRefused)
{
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max <= rlim_t(FD_SETSIZE) + 1)
        GTEST_SKIP() << "the descriptor limit stays below FD_SETSIZE here";
    rlimit raised = lim;
    raised.rlim_cur = FD_SETSIZE + 2;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int high = dup2(fd, FD_SETSIZE);
    ASSERT_EQ(high, FD_SETSIZE);
    errno = 0;
    EXPECT_EQ(pluvo_fd_check(high), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(fcntl(high, F_GETFD), -1);   // closed
    EXPECT_EQ(pluvo_fd_check(fd), fd);
    close(fd);
    setrlimit(RLIMIT_NOFILE, &lim);
}

// A port nothing uses now.
uint16_t free_port(int type)
{
    uint16_t port;
    int fd = bound_socket(AF_INET, type, "127.0.0.1", &port, false);
    close(fd);
    return port;
}

bool port_taken(int type, uint16_t port)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a = addr_of("0.0.0.0", port);
    bool taken = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0;
    close(fd);
    return taken;
}

TEST(PluvoSockets, HostForwardsListenAndGoWithRemovalOrTheStack)
{
    uint16_t tport = free_port(SOCK_STREAM), uport = free_port(SOCK_DGRAM);
    {
        StackBench s;
        PluvoInstance *p = s.pluvo();
        in_addr any{}, lo{htonl(INADDR_LOOPBACK)}, guest{};
        ASSERT_EQ(pluvo_add_hostfwd(p, 0, any, tport, guest, 22), 0);
        ASSERT_EQ(pluvo_add_hostfwd(p, 1, lo, uport, guest, 53), 0);
        EXPECT_TRUE(port_taken(SOCK_STREAM, tport));
        EXPECT_EQ(pluvo_add_hostfwd(p, 0, any, tport, guest, 23), -1);   // the port is taken
        PluvoSocket *t = pluvo_sock_of(p->tcp_sockets.next);
        EXPECT_EQ(t->guest_addr.s_addr, ip4("10.0.2.15"));
        EXPECT_EQ(t->guest_port, htons(22));
        EXPECT_EQ(t->peer_addr.s_addr, ip4("10.0.2.2"));
        EXPECT_EQ(t->state, SOCK_HOST_FORWARD | SOCK_LISTENING);
        PluvoSocket *u = pluvo_sock_of(p->udp_sockets.next);
        EXPECT_EQ(u->expire, 0u);
        EXPECT_EQ(u->state, SOCK_HOST_FORWARD | SOCK_CONNECTED);

        // The removal names exactly the bound address.
        EXPECT_EQ(pluvo_remove_hostfwd(p, 0, lo, tport), -1);
        EXPECT_EQ(pluvo_remove_hostfwd(p, 1, any, uport), -1);
        EXPECT_EQ(pluvo_remove_hostfwd(p, 0, any, tport), 0);
        EXPECT_FALSE(port_taken(SOCK_STREAM, tport));
        EXPECT_EQ(pluvo_remove_hostfwd(p, 0, any, tport), -1);
        EXPECT_TRUE(port_taken(SOCK_DGRAM, uport));
    }
    // The stack's end closes the rest of its sockets.
    EXPECT_FALSE(port_taken(SOCK_DGRAM, uport));
}

TEST(PluvoSockets, ASecondStackTakesTheNextSavedStateInstance)
{
    StackBench s;
    ASSERT_EQ(add_client("user,vlan=1"), 0);
    EXPECT_EQ(savevm_find_section("pluvo", 0)->opaque, s.pluvo());
    EXPECT_EQ(savevm_find_section("pluvo", 1)->opaque, usernet_first_stack()->next->pluvo);
}

// ---- in namespaces of the test's own ----

// Echoes every datagram on port 7 of both addresses and reports, on the pipe, which one got it.
// The first answer comes 200 ms late, as from a loaded host: the stack's loop has passed many
// times by then, and the stack still waits for it.
[[noreturn]] void echo_peer(int report)
{
    int fds[2];
    const char *addrs[2] = {"10.9.9.9", "10.9.9.10"};
    for (int i = 0; i < 2; i++) {
        fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = addr_of(addrs[i], 7);
        if (bind(fds[i], reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
            _exit(1);
    }
    if (write(report, "R", 1) != 1)
        _exit(1);
    int answered = 0;
    for (;;) {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(fds[0], &r);
        FD_SET(fds[1], &r);
        if (select(fds[1] + 1, &r, nullptr, nullptr, nullptr) < 0)
            continue;
        for (int i = 0; i < 2; i++)
            if (FD_ISSET(fds[i], &r)) {
                char buf[512];
                sockaddr_in from;
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(fds[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n <= 0)
                    continue;
                if (!answered++)
                    usleep(200000);
                sendto(fds[i], buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
                if (write(report, i ? "B" : "A", 1) != 1)
                    _exit(1);
            }
    }
}

void write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    CHILD_CHECK(fd >= 0);
    CHILD_CHECK(write(fd, text.data(), text.size()) == ssize_t(text.size()));
    close(fd);
}

// The peer letters reported so far; waits a little for the first one, since the answer can
// reach the stack before the peer has written its report.
std::string read_reports(int fd, int wait_ms = 2000)
{
    pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, wait_ms);
    std::string got;
    char c;
    while (read(fd, &c, 1) == 1)
        got += c;
    return got;
}

[[noreturn]] void namespace_scenario()
{
    std::string conf = enter_test_namespace("# test\nnameserver 10.9.9.9\n");
    int report[2];
    CHILD_CHECK(pipe(report) == 0);
    pid_t peer = fork();
    if (peer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(report[0]);
        echo_peer(report[1]);
    }
    close(report[1]);
    char ready;
    CHILD_CHECK(read(report[0], &ready, 1) == 1);
    fcntl(report[0], F_SETFL, O_NONBLOCK);
    pluvo_dns_forget();

    StackBench s;
    s.learn_mac();
    auto ping = [&](const char *dst, uint16_t seq) {
        IpFields f;
        f.dst = ip4(dst);
        s.send_ip(ipv4(f, icmp_echo(0x77, seq, pattern(24))));
    };
    auto answer = [&](unsigned type, int seconds = 5) {
        std::vector<Seen> got;
        pump_until([&] {
            for (Seen &x : s.take_ip())
                got.push_back(x);
            return !got.empty();
        }, seconds);
        return got.size() == 1 && got[0].type() == type ? got[0] : Seen{};
    };

    // An outside host answers on its echo port.
    ping("10.9.9.9", 1);
    Seen r = answer(0);
    CHILD_CHECK(!r.ip.empty() && r.src() == ip4("10.9.9.9") && r.dst() == ip4("10.0.2.15"));
    CHILD_CHECK(read_reports(report[0]) == "A");

    // The virtual name server is the host's first name server.
    ping("10.0.2.3", 2);
    r = answer(0);
    CHILD_CHECK(!r.ip.empty() && r.src() == ip4("10.0.2.3"));
    CHILD_CHECK(read_reports(report[0]) == "A");

    // An edited resolv.conf is seen once the second the stack keeps its reading for has passed
    // (on a loaded host that second can come late, so how long it took is not judged here).
    write_file(conf, "nameserver bogus\nnameserver 10.9.9.10\nnameserver 10.9.9.9\n");
    std::string seen;
    for (uint16_t seq = 3; seen.find('B') == std::string::npos && seq < 100; seq++) {
        ping("10.0.2.3", seq);
        answer(0, 1);
        seen += read_reports(report[0], 0);
        pump_until([] { return false; }, 0);
        usleep(100000);
    }
    CHILD_CHECK(seen.find('B') != std::string::npos);

    // A socket of this very process behind the host's loopback is refused as a closed port.
    int own = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = addr_of("127.0.0.1", 7);
    CHILD_CHECK(bind(own, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
    ping("10.0.2.9", 50);
    r = answer(3);
    CHILD_CHECK(!r.ip.empty() && r.code() == 3 && r.src() == ip4("10.0.2.2"));
    char junk[256];
    CHILD_CHECK(recv(own, junk, sizeof junk, MSG_DONTWAIT) < 0);   // nothing reached it

    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    umount("/etc/resolv.conf");
    unlink(conf.c_str());
    _exit(0);
}

TEST(PluvoSockets, EmulatedPingAndTheNameServerInNamespaces)
{
    run_namespace_scenario(namespace_scenario);
}

} // namespace
