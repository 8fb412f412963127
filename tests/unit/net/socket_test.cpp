// The socket back-end against real peers: a Python peer on the stream form (frames split at
// every byte, several per recv, the 4096-byte limit, oversized lengths, a peer that stops
// reading), two VLANs joined by listen and connect, adopted descriptors, and multicast between
// two VLANs inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/event-loop.h"
#include "core/option.h"
#include "core/timer.h"
#include "fake_client.h"

namespace {

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

// The peer's frames: a 4-byte index, then the index's low byte as fill.
std::string peer_frame(uint32_t index, size_t size)
{
    std::string f(size, char(index & 0xff));
    uint32_t be = htonl(index);
    memcpy(f.data(), &be, 4);
    return f;
}

// socket_peer.py in a child process, with its standard input and output on pipes.
struct PythonPeer {
    pid_t pid = -1;
    int to = -1, from = -1;
    std::string out;

    PythonPeer(int port, const char *mode)
    {
        int in_pipe[2], out_pipe[2];
        if (pipe(in_pipe) || pipe(out_pipe))
            return;
        pid = fork();
        if (pid == 0) {
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            std::string port_text = std::to_string(port);
            execlp("python3", "python3", ORVA_SOURCE_DIR "/tests/unit/net/socket_peer.py", port_text.c_str(), mode,
                   nullptr);
            _exit(127);
        }
        close(in_pipe[0]);
        close(out_pipe[1]);
        to = in_pipe[1];
        from = out_pipe[0];
        fcntl(from, F_SETFL, O_NONBLOCK);
    }
    ~PythonPeer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(to);
        close(from);
    }
    // Pumps the main loop until the peer has printed this line.
    bool wait_line(const std::string &line)
    {
        return pump_until([&] {
            char buf[256];
            ssize_t n;
            while ((n = read(from, buf, sizeof buf)) > 0)
                out.append(buf, n);
            return out.find(line + "\n") != std::string::npos;
        });
    }
    void say(const char *line) { (void)!write(to, line, strlen(line)); }
};

class NetSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vm_clock)
            clocks_init();
    }
    void TearDown() override
    {
        while (orva_net_opts.head)
            orva_opts_del(orva_net_opts.head);
    }
    static int add(const std::string &params) { return add_client(params); }
    static int members(int vlan_id)
    {
        int n = 0;
        for (VLANClientState *nc = net_find_or_create_vlan(vlan_id, 1)->clients_head; nc; nc = nc->next)
            n++;
        return n;
    }
    static VLANClientState *last_member(int vlan_id)
    {
        VLANClientState *last = nullptr;
        for (VLANClientState *nc = net_find_or_create_vlan(vlan_id, 1)->clients_head; nc; nc = nc->next)
            last = nc;
        return last;
    }
};

// "name:frame" entries of the bench log, each frame as the peer made it.
std::string expected_log(const char *name, std::initializer_list<std::pair<uint32_t, size_t>> frames)
{
    std::string log;
    for (auto [index, size] : frames)
        log += std::string(log.empty() ? "" : " ") + name + ":" + peer_frame(index, size);
    return log;
}

TEST_F(NetSocket, StreamFramesInPiecesAndTogetherUpToTheLimitThenAnOversizedLengthEndsIt)
{
    FakeBench bench;
    int port = free_port();
    ASSERT_EQ(add("socket,vlan=1,listen=127.0.0.1:" + std::to_string(port)), 0);
    bench.add("guest", 1);
    EXPECT_EQ(members(1), 1);   // no client before a peer connects
    testing::internal::CaptureStderr();
    PythonPeer peer(port, "frames");
    bool closed = peer.wait_line("closed");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed) << peer.out;
    EXPECT_EQ(err, "serious error: oversized packet received,connection terminated.\n");
    EXPECT_EQ(bench.log, expected_log("guest", {{1, 60}, {2, 64}, {3, 70}, {4, 4096}}));
    // The client stays on the VLAN without its descriptor; frames for it go nowhere.
    ASSERT_EQ(members(1), 2);
    VLANClientState *sock = last_member(1);
    EXPECT_EQ(std::string(sock->info_str).rfind("socket: connection from 127.0.0.1:", 0), 0u) << sock->info_str;
    EXPECT_EQ(FakeBench::send(net_find_or_create_vlan(1, 0)->clients_head->next, "late"), 4);
}

TEST_F(NetSocket, ALengthWithTheTopBitSetEndsTheConnection)
{
    FakeBench bench;
    int port = free_port();
    ASSERT_EQ(add("socket,vlan=1,listen=127.0.0.1:" + std::to_string(port)), 0);
    bench.add("guest", 1);
    testing::internal::CaptureStderr();
    PythonPeer peer(port, "huge");
    bool closed = peer.wait_line("closed");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed) << peer.out;
    EXPECT_EQ(err, "serious error: oversized packet received,connection terminated.\n");
    EXPECT_EQ(bench.log, expected_log("guest", {{1, 60}}));
}

TEST_F(NetSocket, APeerThatStopsReadingStallsNothingAndLaterGetsEveryFrame)
{
    FakeBench bench;
    int port = free_port();
    ASSERT_EQ(add("socket,vlan=1,listen=127.0.0.1:" + std::to_string(port)), 0);
    auto *guest = bench.add("guest", 1);
    PythonPeer peer(port, "stall");
    ASSERT_TRUE(peer.wait_line("connected")) << peer.out;
    ASSERT_TRUE(pump_until([&] { return members(1) == 2; }));

    // Send until the socket refuses (its buffers are full), then some more: each send returns
    // at once, and the refused frames wait in the VLAN's queue.
    uint32_t sent = 0;
    int after_refusal = -1;
    while (after_refusal < 50 && sent < 100000) {
        std::string f = peer_frame(sent, 4000);
        ssize_t r = FakeBench::send(guest, f);
        if (r == 0 && after_refusal < 0)
            after_refusal = 0;
        if (after_refusal >= 0)
            after_refusal++;
        sent++;
    }
    ASSERT_GE(after_refusal, 0) << "the socket never refused a frame";
    EXPECT_GT(net_find_or_create_vlan(1, 0)->send_queue->nq_count, 0);
    for (int i = 0; i < 5; i++)
        main_loop_wait(0);
    FakeBench::send(guest, "tail!");   // the 5-byte end marker
    peer.say("read\n");
    ASSERT_TRUE(peer.wait_line("ok " + std::to_string(sent))) << peer.out;
    EXPECT_EQ(net_find_or_create_vlan(1, 0)->send_queue->nq_count, 0);
}

TEST_F(NetSocket, ListenAndConnectJoinTwoVlans)
{
    FakeBench bench;
    int port = free_port();
    std::string where = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(add("socket,vlan=2,listen=" + where), 0);
    ASSERT_EQ(add("socket,vlan=3,connect=" + where), 0);
    EXPECT_STREQ(last_member(3)->info_str, ("socket: connect to " + where).c_str());
    auto *left = bench.add("left", 2);
    auto *right = bench.add("right", 3);
    ASSERT_TRUE(pump_until([&] { return members(2) == 2; }));
    std::string frame(60, 'x');
    frame[0] = 'L';
    FakeBench::send(left, frame);
    ASSERT_TRUE(pump_until([&] { return bench.log.size() > 0; }));
    EXPECT_EQ(bench.log, "right:" + frame);
    bench.log.clear();
    FakeBench::send(right, std::string(3000, 'r'));
    ASSERT_TRUE(pump_until([&] { return bench.log.size() >= 3005; }));
    EXPECT_EQ(bench.log, "left:" + std::string(3000, 'r'));

    // A second connection is one more client on the listening VLAN.
    ASSERT_EQ(add("socket,vlan=4,connect=" + where), 0);
    EXPECT_TRUE(pump_until([&] { return members(2) == 3; }));
}

TEST_F(NetSocket, AdoptedStreamDescriptorAndOptionErrors)
{
    FakeBench bench;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(add("socket,vlan=5,fd=" + std::to_string(sv[0])), 0);
    EXPECT_STREQ(last_member(5)->info_str, ("socket: fd=" + std::to_string(sv[0])).c_str());
    auto *guest = bench.add("guest", 5);
    bench.of(guest).answers = {3, 1};   // an empty frame's length would read as a refusal
    ASSERT_EQ(write(sv[1], "\0\0\0\3abc\0\0\0\0", 11), 11);   // a frame, then an empty one
    ASSERT_TRUE(pump_until([&] { return bench.log == "guest:abc guest:"; })) << bench.log;
    FakeBench::send(guest, "xyz");
    char back[7] = {};
    ASSERT_EQ(read(sv[1], back, 7), 7);
    EXPECT_EQ(0, memcmp(back, "\0\0\0\3xyz", 7));
    close(sv[1]);
    // The end of the connection closes the descriptor; the client stays.
    ASSERT_TRUE(pump_until([&] { return fcntl(sv[0], F_GETFD) == -1; }));
    EXPECT_EQ(members(5), 2);

    struct {
        const char *params;
        const char *message;
    } errors[] = {
        {"socket,listen=:1234,connect=127.0.0.1:1234", "fd=, connect= and mcast= is invalid with listen=\n"},
        {"socket,fd=3,mcast=230.0.0.1:1234", "listen=, connect= and mcast= is invalid with fd=\n"},
        {"socket,connect=127.0.0.1:1234,mcast=230.0.0.1:1234", "fd=, listen= and mcast= is invalid with connect=\n"},
        {"socket", "-socket requires fd=, listen=, connect= or mcast=\n"},
        {"socket,mcast=10.0.0.1:1234",
         "orva: error: specified mcastaddr \"10.0.0.1\" (0x0a000001) does not contain a multicast address\n"},
        {"socket,fd=mine", "No file descriptor named mine found\n"},
        {"socket,fd=0x7fffffff", "orva: error: getsockopt(SO_TYPE) for fd=2147483647 failed\n"},
        {"socket,listen=127.0.0.1", ""},
    };
    for (const auto &e : errors) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(add(e.params), -1) << e.params;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), e.message) << e.params;
    }
}

TEST_F(NetSocket, HostPortParsing)
{
    sockaddr_in sa;
    ASSERT_EQ(net_parse_host_port(&sa, ":1234"), 0);
    EXPECT_EQ(sa.sin_addr.s_addr, 0u);
    EXPECT_EQ(ntohs(sa.sin_port), 1234);
    ASSERT_EQ(net_parse_host_port(&sa, "10.1.2.3:0x10"), 0);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), 0x0a010203u);
    EXPECT_EQ(ntohs(sa.sin_port), 16);
    ASSERT_EQ(net_parse_host_port(&sa, "localhost:7"), 0);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), 0x7f000001u);
    EXPECT_EQ(net_parse_host_port(&sa, "10.1.2.3"), -1);
    EXPECT_EQ(net_parse_host_port(&sa, "10.1.2.3:"), -1);
    EXPECT_EQ(net_parse_host_port(&sa, "10.1.2.300:5"), -1);
}

// In a child inside a new network namespace whose loopback carries multicast: two VLANs on one
// group see each other's frames, an inherited group socket is cloned, and empty or over-long
// datagrams are passed over without stopping the reading.
int multicast_between_vlans()
{
    if (unshare(CLONE_NEWNET) != 0)
        return 77;
    if (system("ip link set lo up && ip route add 224.0.0.0/4 dev lo") != 0)
        return 78;
    FakeBench bench;
    auto add = [](const std::string &params) { return add_client(params); };
    if (add("socket,vlan=6,mcast=230.0.0.1:4321") != 0 || add("socket,vlan=7,mcast=230.0.0.1:4321") != 0)
        return 2;
    if (strcmp(net_find_or_create_vlan(6, 0)->clients_head->info_str, "socket: mcast=230.0.0.1:4321"))
        return 3;
    auto *one = bench.add("one", 6);
    bench.add("two", 7);
    FakeBench::send(one, "hello");
    // The group's loop brings the frame back to its own VLAN too.
    if (!pump_until([&] { return bench.log.find("two:hello") != std::string::npos; }, 10))
        return 4;

    // An inherited descriptor bound to the group.
    int inherited = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(inherited, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in group = {};
    group.sin_family = AF_INET;
    group.sin_port = htons(4321);
    inet_aton("230.0.0.1", &group.sin_addr);
    if (bind(inherited, reinterpret_cast<sockaddr *>(&group), sizeof group) != 0)
        return 5;
    if (add("socket,vlan=8,fd=" + std::to_string(inherited)) != 0)
        return 6;
    std::string want = "socket: fd=" + std::to_string(inherited) + " (cloned mcast=230.0.0.1:4321)";
    if (want != net_find_or_create_vlan(8, 0)->clients_head->info_str)
        return 7;
    bench.add("three", 8);

    // Empty and over-long datagrams, then a frame: only the frame arrives, on every VLAN.
    int raw = socket(AF_INET, SOCK_DGRAM, 0);
    std::string big(5000, 'b');
    sendto(raw, "", 0, 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
    sendto(raw, big.data(), big.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
    sendto(raw, "after", 5, 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
    bench.log.clear();
    if (!pump_until([&] { return bench.log.find("three:after") != std::string::npos &&
                                 bench.log.find("two:after") != std::string::npos; }, 10))
        return 8;
    if (bench.log.find('b') != std::string::npos)
        return 9;
    return 0;
}

TEST_F(NetSocket, MulticastBetweenTwoVlansInANetworkNamespace)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(multicast_between_vlans());
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace can be made here (unshare: not permitted)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed in the namespace";
}

}  // namespace
