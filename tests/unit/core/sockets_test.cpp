// Socket helpers against real loopback peers: address parsing, the port walk, IPv6 listeners
// taking IPv4 clients, UDP, and UNIX sockets with temporary and occupied paths.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "core/option.h"
#include "core/sockets.h"
#include "loopback.h"

namespace {

// Gives an unset option a visible marker, so the tables can tell it from an option that is set,
// and no std::string is built from a null pointer.
std::string opt(OptionSet *s, const char *name)
{
    const char *v = orva_opt_get(s, name);
    return v ? v : "<none>";
}

TEST(Sockets, InetParse)
{
    // The option fields are compared only when the expected result is 0, so failing rows can leave
    // them null. err is a piece of text to look for on stderr; a row without one requires stderr
    // to stay silent.
    struct Case {
        const char *str;
        int result;
        const char *host, *port, *to, *ipv4, *ipv6;
        const char *err;
    };
    // The form of the host sets the address family: brackets turn ipv6 on, a dotted address turns
    // ipv4 on, and a name sets neither unless an option after it does.
    const Case cases[] = {
        {":5900", 0, "", "5900", "<none>", "<none>", "<none>", ""},
        {"[::1]:5900", 0, "::1", "5900", "<none>", "<none>", "on", ""},
        {"127.0.0.1:80,server", 0, "127.0.0.1", "80", "<none>", "on", "<none>", ""},
        {"example.org:22", 0, "example.org", "22", "<none>", "<none>", "<none>", ""},
        {"example.org:5900,to=5910", 0, "example.org", "5900", "5910", "<none>", "<none>", ""},
        {"example.org:5900,ipv6,to=5901", 0, "example.org", "5900", "5901", "<none>", "on", ""},
        // `to` must be the last item: the number check refuses "5910,ipv4" and leaves it unset.
        {"example.org:5900,to=5910,ipv4", 0, "example.org", "5900", "<none>", "on", "<none>",
         "Failed to parse"},
        {":", -1, nullptr, nullptr, nullptr, nullptr, nullptr, "inet_parse: portonly parse error (:)\n"},
        {"[::1]5900", -1, nullptr, nullptr, nullptr, nullptr, nullptr, "inet_parse: ipv6 parse error ([::1]5900)\n"},
        {"10.0.0.1", -1, nullptr, nullptr, nullptr, nullptr, nullptr, "inet_parse: ipv4 parse error (10.0.0.1)\n"},
        {"host", -1, nullptr, nullptr, nullptr, nullptr, nullptr, "inet_parse: hostname parse error (host)\n"},
    };
    for (const Case &c : cases) {
        // A new set for each row, so options parsed from one string cannot show up in the next.
        OptionSet *s = orva_opts_create(&orva_dummy_opts, nullptr, 0);
        testing::internal::CaptureStderr();
        int r = inet_parse(s, c.str);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.str;
        if (c.result == 0) {
            EXPECT_EQ(opt(s, "host"), c.host) << c.str;
            EXPECT_EQ(opt(s, "port"), c.port) << c.str;
            EXPECT_EQ(opt(s, "to"), c.to) << c.str;
            EXPECT_EQ(opt(s, "ipv4"), c.ipv4) << c.str;
            EXPECT_EQ(opt(s, "ipv6"), c.ipv6) << c.str;
        }
        if (*c.err)
            EXPECT_NE(err.find(c.err), std::string::npos) << c.str << ": " << err;
        else
            EXPECT_EQ(err, "") << c.str;
        orva_opts_del(s);
    }
}

TEST(Sockets, ListenerWalksThePortRangeAndReportsWhatItBound)
{
    // Five busy ports in a row somewhere in the unprivileged range.
    std::vector<int> busy;
    int base = 0;
    // Up to 50 random places are tried. A try that meets a taken port stops short of five sockets,
    // and the next one closes what it had opened before starting again.
    for (int attempt = 0; attempt < 50 && busy.size() < 5; attempt++) {
        for (int fd : busy)
            close(fd);
        busy.clear();
        // From 20000 to 49999, so even base + 10 stays well below the 65535 limit.
        base = 20000 + (rand() % 30000);
        for (int i = 0; i < 5; i++) {
            int fd = tcp_listen_v4(base + i);
            if (fd < 0)
                break;
            busy.push_back(fd);
        }
    }
    ASSERT_EQ(busy.size(), 5u);

    std::string addr = "127.0.0.1:" + std::to_string(base) + ",server,to=" + std::to_string(base + 10);
    char out[128];
    // The buffer receives the address with the port that was really bound; the text after the port
    // is kept as given, as the comparison below shows.
    int fd = inet_listen_string(addr.c_str(), out, sizeof(out), SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The walk passes the five busy ports; another program on the host may hold the next ones.
    int bound = local_port(fd);
    EXPECT_GE(bound, base + 5);
    EXPECT_LE(bound, base + 10);
    std::string want = "127.0.0.1:" + std::to_string(bound) + ",server,to=" + std::to_string(base + 10);
    EXPECT_STREQ(out, want.c_str());
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);

    // With an offset the written-back port has the offset taken off again.
    addr = "127.0.0.1:" + std::to_string(base - 5900) + ",to=" + std::to_string(base + 10 - 5900);
    fd = inet_listen_string(addr.c_str(), out, sizeof(out), SOCK_STREAM, 5900);
    ASSERT_GE(fd, 0);
    bound = local_port(fd);
    EXPECT_GE(bound, base + 5);
    EXPECT_LE(bound, base + 10);
    EXPECT_EQ(std::string(out).substr(0, 10 + std::to_string(bound - 5900).size()),
              "127.0.0.1:" + std::to_string(bound - 5900));
    close(fd);

    // Without a range a busy port fails with the bind message.
    addr = "127.0.0.1:" + std::to_string(base);
    testing::internal::CaptureStderr();
    // No buffer is passed, as the address is not wanted back.
    fd = inet_listen_string(addr.c_str(), nullptr, 0, SOCK_STREAM, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fd, -1);
    EXPECT_NE(err.find("inet_listen_opts: bind(ipv4,127.0.0.1," + std::to_string(base) + "): "), std::string::npos);
    EXPECT_NE(err.find("inet_listen_opts: FAILED\n"), std::string::npos);
    for (int b : busy)
        close(b);
}

TEST(Sockets, ConnectAndIpv6ListenerTakesIpv4)
{
    OptionSet *s = orva_opts_create(&orva_dummy_opts, nullptr, 0);
    orva_opt_set(s, "host", "::");
    // Port 0 lets the kernel choose; the chosen number is written back into the option set and
    // read from there below.
    orva_opt_set(s, "port", "0");
    orva_opt_set(s, "ipv6", "on");
    // Captured only to keep the output quiet on hosts without IPv6; the text is thrown away.
    testing::internal::CaptureStderr();
    int lfd = inet_listen_opts(s, 0);
    testing::internal::GetCapturedStderr();
    if (lfd < 0) {
        orva_opts_del(s);
        GTEST_SKIP() << "no IPv6 on this host";
    }
    // After binding, the options describe the socket that resulted: ipv4 was never set above and
    // now reads "off".
    EXPECT_EQ(opt(s, "ipv6"), "on");
    EXPECT_EQ(opt(s, "ipv4"), "off");
    int port = atoi(opt(s, "port").c_str());
    EXPECT_EQ(port, local_port(lfd));
    // An IPv6 socket that is not restricted to IPv6 takes IPv4 clients as mapped addresses. The
    // connection completes from the listen queue, so nobody has to call accept.
    int c = tcp_connect_v4(port);
    EXPECT_GE(c, 0) << "an IPv4 client reaches the IPv6 listener";
    close(c);
    orva_opts_del(s);
    close(lfd);

    int v4 = tcp_listen_v4(0);
    // The listener was given port 0, so its real number has to be asked for before the address can
    // be built.
    std::string addr = "127.0.0.1:" + std::to_string(local_port(v4));
    int fd = inet_connect_string(addr.c_str());
    EXPECT_GE(fd, 0);
    close(fd);
    close(v4);
}

TEST(Sockets, DatagramWithoutLocalPortBindsAnyPort)
{
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, so the kernel picks a free port for the peer.
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);

    OptionSet *s = orva_opts_create(&orva_chardev_opts, nullptr, 0);
    orva_opt_set(s, "host", "127.0.0.1");
    orva_opt_set(s, "port", std::to_string(local_port(peer)).c_str());
    int fd = inet_dgram_opts(s);
    ASSERT_GE(fd, 0);
    // No local port was given, yet the socket must already have one.
    EXPECT_NE(local_port(fd), 0);
    // send takes no address, so this works only because inet_dgram_opts has connected the socket
    // to the peer.
    ASSERT_EQ(send(fd, "ping", 4, 0), 4);
    char buf[8];
    EXPECT_EQ(recv(peer, buf, sizeof(buf), 0), 4);
    close(fd);

    // No port: refused.
    OptionSet *none = orva_opts_create(&orva_chardev_opts, nullptr, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(inet_dgram_opts(none), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "inet_dgram: port not specified\n");
    orva_opts_del(none);
    orva_opts_del(s);
    close(peer);
}

TEST(Sockets, UnixListenerPaths)
{
    char tmpl[] = "/tmp/orva-sockets-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // Points generated socket names at the private directory, which makes their prefix known and
    // lets the final cleanup catch them.
    setenv("TMPDIR", dir.c_str(), 1);

    // No path: a fresh name under TMPDIR, reported in the buffer with the options after it.
    char out[256];
    int fd = unix_listen_path(",server,nowait", out, sizeof(out));
    ASSERT_GE(fd, 0);
    std::string got = out;
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(got.rfind(dir + "/orva-socket-", 0), 0u) << got;
    // Guards the subtraction below: 14 is the length of ",server,nowait", and a shorter string
    // would make the unsigned result wrap.
    ASSERT_GE(got.size(), 14u);
    EXPECT_EQ(got.substr(got.size() - 14), ",server,nowait");
    std::string path = got.substr(0, got.size() - 14);
    // Connecting proves that the reported name is the one really bound.
    int c = unix_connect_path(path.c_str());
    EXPECT_GE(c, 0);
    close(c);
    close(fd);

    // A stale socket at the path is replaced.
    std::string sock_path = dir + "/s";
    fd = unix_listen_path(sock_path.c_str(), out, sizeof(out));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::string(out), sock_path);
    // Closing a UNIX socket leaves its file behind, so the next call finds the path occupied by a
    // socket nobody listens on.
    close(fd);
    fd = unix_listen_path(sock_path.c_str(), nullptr, 0);
    EXPECT_GE(fd, 0);
    close(fd);

    // A regular file is never removed: the bind fails and the file keeps its contents.
    std::string file_path = dir + "/precious";
    FILE *f = fopen(file_path.c_str(), "w");
    // Four bytes without a newline, matched by the size check below.
    fputs("keep", f);
    fclose(f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(unix_listen_path(file_path.c_str(), nullptr, 0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("bind(unix:" + file_path + "): "), std::string::npos) << err;
    struct stat st;
    // The type is checked as well as the size, since a socket put in place of the file would be a
    // loss too.
    ASSERT_EQ(stat(file_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 4);

    testing::internal::CaptureStderr();
    EXPECT_EQ(unix_connect_path((dir + "/nothing").c_str()), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("connect(unix:" + dir + "/nothing): "), std::string::npos);
    // The variable belongs to the whole process, and later tests should not be sent to a directory
    // that is about to vanish.
    unsetenv("TMPDIR");
    // The socket files are still there, so the directory is removed with all its contents; rmdir
    // would refuse it.
    std::string cleanup = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

} // namespace
