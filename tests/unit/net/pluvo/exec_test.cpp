// Services behind the stack's own addresses and the rewriting of application streams: a host
// program started per connection on a loopback pair nobody else can take, a guest forward to a
// character device both ways with flow control, the SMB share's configuration and refusals, and
// FTP PORT, IRC DCC, ident, kshell and RealAudio rewriting with their back connections.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

#include "pluvo/tcp.h"
#include "tcp_bench.h"

namespace {

std::string text_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Pumps until the guest connection received at least n bytes (acknowledging what came).
void receive_at_least(GuestConn &g, size_t n, int seconds = 5)
{
    g.send(ACK);
    pump_until([&] {
        size_t before = g.received.size();
        g.take();
        if (g.received.size() != before)
            g.send(ACK);
        return g.received.size() >= n;
    }, seconds);
}

TEST(PluvoExec, CommandRunsOnAPrivateLoopbackPairAsItsStandardStreams)
{
    StackBench s;
    s.learn_mac();
    struct in_addr addr{};
    ASSERT_EQ(pluvo_add_exec(s.pluvo(), 0, "ls /proc/self/fd", &addr, 5000), 0);
    EXPECT_EQ(addr.s_addr, ip4("10.0.2.4"));
    GuestConn g(s, "10.0.2.4", 5000);
    // Answered by the stack itself, before any program runs.
    g.send(SYN);
    std::vector<Seg> first = g.take();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].flags, SYN | ACK);
    g.rcv = first[0].seq + 1;
    g.send(ACK);
    PluvoSocket *so = s.pluvo()->tcp_last_socket;
    ASSERT_TRUE(so && so->fd >= 0);
    sockaddr_in mine{}, peer{};
    socklen_t len = sizeof mine;
    getsockname(so->fd, reinterpret_cast<sockaddr *>(&mine), &len);
    len = sizeof peer;
    getpeername(so->fd, reinterpret_cast<sockaddr *>(&peer), &len);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The listener the pair was made on is gone before the program runs.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_LT(connect(probe, reinterpret_cast<sockaddr *>(&mine), sizeof mine), 0);
    close(probe);
    // The program inherited its three standard streams and nothing else (3 is ls's own).
    receive_at_least(g, 8);
    EXPECT_EQ(text_of(g.received), "0\n1\n2\n3\n");
}

TEST(PluvoExec, TooManyWordsOrAMissingProgramEndTheConnectionWithAMessage)
{
    StackBench s;
    s.learn_mac();
    std::string many = "echo";
    for (int i = 0; i < 300; i++)
        many += " x";
    struct in_addr addr{};
    ASSERT_EQ(pluvo_add_exec(s.pluvo(), 0, many.c_str(), &addr, 5001), 0);
    ASSERT_EQ(pluvo_add_exec(s.pluvo(), 0, "/nonexistent/program arg", &addr, 5002), 0);
    GuestConn g(s, "10.0.2.4", 5001, 40001);
    g.send(SYN);
    Seg sa = g.wait_for(SYN | ACK);
    g.rcv = sa.seq + 1;
    g.send(ACK);
    // No program: the stack ends the connection (its FIN) without a host descriptor.
    Seg fin = g.wait_for(FIN);
    EXPECT_TRUE(fin.valid);
    GuestConn h(s, "10.0.2.4", 5002, 40002);
    h.send(SYN);
    sa = h.wait_for(SYN | ACK);
    h.rcv = sa.seq + 1;
    h.send(ACK);
    receive_at_least(h, 10);
    EXPECT_EQ(text_of(h.received).rfind("Error: execvp of /nonexistent/program failed: ", 0), 0u)
        << text_of(h.received);
}

TEST(PluvoExec, GuestForwardCarriesBothWaysAndReadsTheDeviceOnlyWhileTheGuestTakes)
{
    UnixDevice device;
    StackBench s("user,guestfwd=tcp:10.0.2.100:1234-unix:" + device.path);
    ASSERT_NE(s.user, nullptr);
    ASSERT_TRUE(device.accept_device());
    int dev = device.dev;
    s.learn_mac();
    GuestConn g(s, "10.0.2.100", 1234);
    g.send(SYN);
    Seg sa = g.wait_for(SYN | ACK);
    ASSERT_TRUE(sa.valid);
    g.rcv = sa.seq + 1;
    g.send(ACK);
    // Guest to device: exactly the bytes sent.
    g.send(ACK | PSH, Bytes{'a', 'b', 'c'});
    Bytes got;
    pump_until([&] {
        Bytes more = read_all(dev);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 3;
    }, 5);
    EXPECT_EQ(got, (Bytes{'a', 'b', 'c'}));
    // Device to guest: 40000 bytes, while the guest acknowledges nothing for a while.
    Bytes data = pattern(40000);
    std::thread writer([&] {
        int fd = dup(dev);
        fcntl(fd, F_SETFL, 0);
        write_all(fd, data);
        close(fd);
    });
    PluvoSocket *so = s.pluvo()->tcp_last_socket;
    uint32_t most = 0;
    pump_until([&] {
        g.take();
        most = std::max(most, so->to_guest.count);
        return false;
    }, 1);
    // Only what the ring can hold was read; the rest waits in the device's socket.
    EXPECT_LE(most, so->to_guest.capacity);
    EXPECT_LT(g.received.size(), data.size());
    receive_at_least(g, data.size(), 10);
    writer.join();
    ASSERT_EQ(g.received.size(), data.size());
    EXPECT_TRUE(g.received == data);
}

// ---- the SMB share ----

std::string read_file(const std::string &p)
{
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(PluvoExec, SmbShareWritesItsConfigurationAndRegistersSmbd)
{
    char exported[] = "/tmp/orva-export-XXXXXX";
    ASSERT_NE(mkdtemp(exported), nullptr);
    std::string outside = std::string(exported) + "/keep";
    std::ofstream(outside) << "x";
    std::string dir;
    {
        StackBench s(std::string("user,smb=") + exported);
        ASSERT_NE(s.user, nullptr);
        dir = s.user->smb_dir;
        ASSERT_EQ(dir.rfind("/tmp/orva-smb.", 0), 0u);
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(read_file(dir + "/smb.conf"),
                  "[global]\nprivate dir=" + dir + "\nsmb ports=0\nsocket address=127.0.0.1\npid directory=" + dir +
                      "\nlock directory=" + dir + "\nlog file=" + dir + "/log.smbd\nsmb passwd file=" + dir +
                      "/smbpasswd\nsecurity = share\n[orva]\npath=" + exported +
                      "\nread only=no\nguest ok=yes\n");
        const PluvoExecEntry *e = s.pluvo()->exec_list;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, 0);
        EXPECT_EQ(e->addr.s_addr, ip4("10.0.2.4"));
        EXPECT_EQ(ntohs(e->port), 139);
        EXPECT_EQ(std::string(static_cast<const char *>(e->target)), "/usr/sbin/smbd -s " + dir + "/smb.conf");
        // A link inside the directory to the exported tree: removal must not follow it.
        ASSERT_EQ(symlink(exported, (dir + "/link").c_str()), 0);
        ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
        std::ofstream(dir + "/sub/file") << "y";
    }
    struct stat st;
    EXPECT_NE(lstat(dir.c_str(), &st), 0);   // gone with the stack
    EXPECT_EQ(read_file(outside), "x");
    unlink(outside.c_str());
    rmdir(exported);
}

TEST(PluvoExec, SmbShareRefusesControlCharactersAndAConflictingAddress)
{
    struct {
        const char *params;
        const char *message;
    } cases[] = {
        {"user,smb=/tmp/a\nb", "invalid samba export directory: control characters are not allowed\n"},
        {"user,smb=/tmp/a\tb", "invalid samba export directory: control characters are not allowed\n"},
        {"user,smb=/tmp,smbserver=10.0.2.3", "conflicting/invalid smbserver address\n"},
        {"user,smb=/tmp,smbserver=10.0.3.4", "conflicting/invalid smbserver address\n"},
    };
    for (const auto &c : cases) {
        FakeBench bench;
        testing::internal::CaptureStderr();
        EXPECT_EQ(add_client(c.params), -1) << c.params;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.params;
        EXPECT_EQ(usernet_first_stack(), nullptr);
    }
}

// ---- rewriting, with host peers in a namespace ----

// A host peer on 10.9.9.9:port that serves one connection with body(connection, report pipe);
// its pid, and the pipe's reading end (non-blocking) in *report.
pid_t serve_one(uint16_t port, const std::function<void(int, int)> &body, int *report)
{
    int l = tcp_listener("10.9.9.9", port);
    CHILD_CHECK(l >= 0);
    int p[2];
    CHILD_CHECK(pipe(p) == 0);
    pid_t peer = spawn_peer([&] {
        int c = accept(l, nullptr, nullptr);
        body(c, p[1]);
        pause();
    });
    close(l);   // the stack's process must not hold the peer's listener
    close(p[1]);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    *report = p[0];
    return peer;
}

// Adds what the peer reported to seen until it holds one of the characters.
void read_reports_until(int report, std::string &seen, const char *any_of)
{
    pump_until([&] {
        Bytes more = read_all(report);
        seen.append(more.begin(), more.end());
        return seen.find_first_of(any_of) != std::string::npos;
    }, 5);
}

TEST(PluvoEmu, FtpPortCommandOpensAListenerForTheServerOnly)
{
    run_namespace_scenario([] {
        enter_peer_namespace();
        int report;
        pid_t peer = serve_one(21, [](int c, int out) {
            // The FTP server: reads the PORT line, reports it, then connects back as told, first
            // from an address that is not the server's own.
            char line[256];
            ssize_t n = read(c, line, sizeof line - 1);
            if (n <= 0)
                _exit(1);
            line[n] = 0;
            unsigned a, b, cc, d, p1, p2;
            if (sscanf(line, "PORT %u,%u,%u,%u,%u,%u", &a, &b, &cc, &d, &p1, &p2) != 6)
                _exit(2);
            write_all(out, Bytes(line, line + n));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = ip4("10.9.9.9");
            to.sin_port = htons(uint16_t(p1 * 256 + p2));
            int stranger = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(stranger, reinterpret_cast<sockaddr *>(&from), sizeof from);
            connect(stranger, reinterpret_cast<sockaddr *>(&to), sizeof to);
            char x;
            ssize_t r = read(stranger, &x, 1);   // closed by the stack: EOF or a reset
            write_all(out, Bytes{uint8_t(r <= 0 ? 'C' : 'O')});
            int data = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(data, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
                _exit(3);
            write_all(data, Bytes{'f', 'i', 'l', 'e'});
            close(data);
        }, &report);

        StackBench s;
        s.learn_mac();
        GuestConn g(s, "10.9.9.9", 21);
        CHILD_CHECK(g.open());
        std::string port = "PORT 10,0,2,15,4,1\r\n";
        g.send(ACK | PSH, Bytes(port.begin(), port.end()));
        std::string seen;
        read_reports_until(report, seen, "\n");
        unsigned a, b, cc, d, p1, p2;
        CHILD_CHECK(sscanf(seen.c_str(), "PORT %u,%u,%u,%u,%u,%u\r\n", &a, &b, &cc, &d, &p1, &p2) == 6);
        CHILD_CHECK(a == 10 && b == 0 && cc == 2 && d == 2);
        // The stranger is turned away; the server's own back connection reaches guest port 1025.
        Seg syn = wait_syn_to(s, 1025);
        CHILD_CHECK(syn.valid);
        read_reports_until(report, seen, "CO");
        CHILD_CHECK(seen.find('C') != std::string::npos);
        GuestConn dg(s, "10.9.9.9", syn.sport, 1025);
        dg.rcv = syn.seq + 1;
        dg.send(SYN | ACK);
        receive_at_least(dg, 4);
        CHILD_CHECK(text_of(dg.received) == "file");
        // The listener served its one connection and is gone.
        for (PluvoLink *lk = s.pluvo()->tcp_sockets.next; lk != &s.pluvo()->tcp_sockets; lk = lk->next)
            CHILD_CHECK(!(pluvo_sock_of(lk)->state & SOCK_LISTENING));
        kill(peer, SIGKILL);
        waitpid(peer, nullptr, 0);
    });
}

TEST(PluvoEmu, IrcDccChatNamesTheHostSideAddressAsOneNumber)
{
    run_namespace_scenario([] {
        enter_peer_namespace();
        int report;
        pid_t peer = serve_one(6667, [](int c, int out) {
            char line[512];
            ssize_t n = read(c, line, sizeof line);
            if (n > 0)
                write_all(out, Bytes(line, line + n));
        }, &report);
        StackBench s;
        s.learn_mac();
        GuestConn g(s, "10.9.9.9", 6667);
        CHILD_CHECK(g.open());
        std::string msg = "PRIVMSG bob :\001DCC CHAT chat 167772687 5000\001\r\n";
        g.send(ACK | PSH, Bytes(msg.begin(), msg.end()));
        std::string seen;
        read_reports_until(report, seen, "\n");
        unsigned long addr;
        unsigned port;
        char end;
        CHILD_CHECK(sscanf(seen.c_str(), "PRIVMSG bob :\001DCC CHAT chat %lu %u%c\n", &addr, &port, &end) == 3);
        CHILD_CHECK(addr == 0x0a000202 && port != 0 && end == 1);
        kill(peer, SIGKILL);
        waitpid(peer, nullptr, 0);
    });
}

} // namespace

namespace {

uint16_t local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(PluvoEmu, IdentQueryNamesTheHostPortOfTheGuestsConnection)
{
    run_namespace_scenario([] {
        enter_peer_namespace();
        int report, ident_report;
        pid_t web = serve_one(8080, [](int, int) {}, &report);
        pid_t ident = serve_one(113, [](int c, int out) {
            char line[128];
            ssize_t n;
            while ((n = read(c, line, sizeof line)) > 0)
                write_all(out, Bytes(line, line + n));
        }, &ident_report);
        StackBench s;
        s.learn_mac();
        GuestConn conn(s, "10.9.9.9", 8080, 40000);
        CHILD_CHECK(conn.open());
        PluvoSocket *so = s.pluvo()->tcp_last_socket;
        CHILD_CHECK(so && so->fd >= 0);
        uint16_t host_port = local_port(so->fd);
        GuestConn q(s, "10.9.9.9", 113, 40001);
        CHILD_CHECK(q.open());
        // The query comes in two pieces; nothing goes out before the line is whole.
        std::string a = "8080 , ", b = "40000\r\n";
        q.send(ACK | PSH, Bytes(a.begin(), a.end()));
        std::string seen;
        pump_until([] { return false; }, 0);
        seen += text_of(read_all(ident_report));
        CHILD_CHECK(seen.empty());
        q.send(ACK | PSH, Bytes(b.begin(), b.end()));
        read_reports_until(ident_report, seen, "\n");
        CHILD_CHECK(seen == "8080," + std::to_string(host_port) + "\r\n");
        kill(web, SIGKILL);
        kill(ident, SIGKILL);
        waitpid(web, nullptr, 0);
        waitpid(ident, nullptr, 0);
    });
}

TEST(PluvoEmu, KshellBackConnectionPortIsReplacedByAListenersPort)
{
    run_namespace_scenario([] {
        enter_peer_namespace();
        int report;
        pid_t peer = serve_one(544, [](int c, int out) {
            // The server reads the port for its back connection and connects there.
            char buf[16];
            ssize_t n = read(c, buf, sizeof buf);
            if (n < 2 || buf[n - 1] != 0)
                _exit(1);
            write_all(out, Bytes(buf, buf + n));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = ip4("10.9.9.9");
            to.sin_port = htons(uint16_t(atoi(buf)));
            int back = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(back, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
                _exit(2);
            pause();
        }, &report);
        StackBench s;
        s.learn_mac();
        GuestConn g(s, "10.9.9.9", 544, 1022);
        CHILD_CHECK(g.open());
        g.send(ACK | PSH, Bytes{'1', '0', '2', '3', 0});
        std::string seen;
        pump_until([&] {
            seen += text_of(read_all(report));
            return seen.find('\0') != std::string::npos;
        }, 5);
        CHILD_CHECK(seen.size() >= 2 && seen.back() == 0 && atoi(seen.c_str()) > 0 && seen != std::string("1023\0", 5));
        // The server's back connection reaches the guest's port 1023.
        Seg syn = wait_syn_to(s, 1023);
        CHILD_CHECK(syn.valid && syn.dst == ip4("10.0.2.15"));
        kill(peer, SIGKILL);
        waitpid(peer, nullptr, 0);
    });
}

} // namespace

namespace {

// The player's stream is scanned byte by byte: the port it announces after "PNA\0", a version
// byte and a 4-byte field is replaced by the host port of a UDP listener for the guest.
TEST(PluvoEmu, RealAudioPortIsReplacedByAUdpListenersPort)
{
    StackBench s;
    PluvoSocket *so = pluvo_sock_create(s.pluvo());
    so->guest_addr.s_addr = ip4("10.0.2.15");
    so->peer_port = htons(7070);
    EXPECT_EQ(pluvo_tcp_tos(so), 0x10);
    EXPECT_EQ(so->emulation, 5);
    struct {
        Bytes payload;
        bool rewritten;
    } cases[] = {
        {{'x', 'P', 'P', 'N', 'A', 0, 1, 0, 1, 0, 0, 0x1b, 0x5a, 'y'}, true},   // 7002
        {{'P', 'N', 'A', 0, 1, 0, 1, 0, 0, 0x1a, 0x40, 'y'}, true},             // 6720 + 256
        {{'P', 'N', 'A', 0, 1, 0, 1, 0, 0, 0x20, 0x00, 'y'}, false},            // 8192: outside
        {{'P', 'N', 'A', 0, 1, 0, 1, 0, 0, 0x1b}, false},                         // port cut short
    };
    for (auto &c : cases) {
        PluvoBuf *b = pluvo_buf_get(s.pluvo());
        memcpy(b->data, c.payload.data(), c.payload.size());
        b->len = int(c.payload.size());
        EXPECT_EQ(pluvo_tcp_emu(so, b), 1);
        Bytes out(b->data, b->data + b->len);
        pluvo_buf_free(b);
        size_t at = out.size() - 3 + (out.back() == 'y' ? 0 : 1);
        unsigned port = get16(out, at);
        if (c.rewritten) {
            EXPECT_GE(port, 6970u);
            EXPECT_LT(port, 7071u);
            bool found = false;
            for (PluvoLink *l = s.pluvo()->udp_sockets.next; l != &s.pluvo()->udp_sockets; l = l->next)
                found |= ntohs(pluvo_sock_of(l)->peer_port) == port;
            EXPECT_TRUE(found);
        } else {
            EXPECT_EQ(out, c.payload);
        }
    }
    pluvo_sock_free(so);
}

} // namespace
