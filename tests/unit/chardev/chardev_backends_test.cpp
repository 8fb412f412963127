// Character device back-ends against real peers: TCP servers (wait and nowait) and clients,
// telnet, UNIX sockets with descriptor passing, UDP, pseudo-terminals set up by stty, files and
// pipes; the serial rate table, the telnet filter and parallel-port requests on a stand-in port.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "../core/loopback.h"
#include "chardev/chardev-host.h"
#include "chardev/chardev.h"
#include "chardev_frontend.h"
#include "core/option.h"
#include "core/settings.h"
#include "core/timer.h"

namespace {

// A scratch directory for the process, removed when it exits; a forked child that ends with
// exit() (to run the exit hooks under test) leaves it to the process that made it.
struct ScratchDir {
    // Stays empty until tmpdir_path makes the directory, and an empty path removes nothing at
    // exit.
    std::string path;
    pid_t owner = 0;
    ~ScratchDir()
    {
        if (!path.empty() && getpid() == owner)
            (void)!system(("rm -rf '" + path + "'").c_str());
    }
};

std::string tmpdir_path()
{
    // Made on the first call and destroyed when the process runs its static destructors. The
    // process that makes the first call becomes the owner, so a test whose children end with
    // _exit(), which runs no destructors, has to call this in the parent first; otherwise the
    // directory stays behind.
    static ScratchDir dir;
    if (dir.path.empty()) {
        // mkdtemp writes the chosen name over the six X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/orva-chardev-test-XXXXXX";
        dir.path = mkdtemp(tmpl);
        dir.owner = getpid();
    }
    return dir.path;
}

// Opening from a spec string leaves an option set in orva_chardev_opts under the label, even when
// the back-end fails to open. A test that expects a device back ends with close_dev and the same
// label.
CharDevice *open_dev(const std::string &label, const std::string &spec)
{
    return chardev_open(label.c_str(), spec.c_str(), nullptr);
}

// The option set outlives the device, so it is looked up by label and deleted separately, after
// the device is closed.
void close_dev(CharDevice *chr, const std::string &label)
{
    chardev_close(chr);
    orva_opts_del(orva_opts_find(&orva_chardev_opts, label.c_str()));
}

int listen_tcp(int *port)
{
    // Port 0 leaves the choice to the kernel, so tests do not depend on a fixed port being free;
    // local_port then tells which one was picked.
    int fd = tcp_listen_v4(0);
    *port = local_port(fd);
    return fd;
}

// Reads what the peer socket has within about a second.
std::string read_some(int fd, size_t want)
{
    std::string got;
    // At most 100 rounds of a 10 ms wait. Waiting in the main loop rather than sleeping matters,
    // because the device under test lives in this process and may need the loop to send its bytes.
    // The result can be shorter than want on a timeout, or longer, as one recv takes up to 256
    // bytes.
    for (int i = 0; i < 100 && got.size() < want; i++) {
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, n);
        else
            main_loop_wait(10);
    }
    return got;
}

int port_of(CharDevice *chr)
{
    const char *p = strrchr(chr->filename, ':');
    return atoi(p + 1);
}

struct ClockSetUp : ::testing::Test {
    void SetUp() override
    {
        // Goes back to the default time source before the clocks start, so nothing set by an
        // earlier test carries over. Tests declared with plain TEST do not get this; the children
        // of the ChardevOutput tests make the same two calls themselves.
        host_time_source_set(nullptr);
        clocks_init();
    }
};

using ChardevSocket = ClockSetUp;

TEST_F(ChardevSocket, TcpServerNowaitExchangesBytesAndReturnsToAccepting)
{
    testing::internal::CaptureStderr();
    // The spec asks for port 0, and the name checked below carries the port really bound, which
    // port_of needs to connect.
    CharDevice *chr = open_dev("tcps", "tcp:127.0.0.1:0,server,nowait");
    testing::internal::GetCapturedStderr();
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(std::string(chr->filename).rfind("tcp:127.0.0.1:", 0), 0u) << chr->filename;
    EXPECT_NE(std::string(chr->filename).find(",server"), std::string::npos);
    TestFrontEnd fe;
    fe.attach(chr);
    // Nothing connected: writes vanish but count as written.
    EXPECT_EQ(chardev_write(chr, reinterpret_cast<const uint8_t *>("lost"), 4), 4);

    // The second round proves that the server listens again after its client leaves. Events and
    // bytes add up in the same front-end, so the expected values grow with the round: one opened
    // event and 5 bytes, then two and 10.
    for (int round = 0; round < 2; round++) {
        int peer = tcp_connect_v4(port_of(chr));
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(pump_until([&] { return count_events(fe.events, CHR_EVENT_OPENED) == round + 1; }));
        ASSERT_EQ(send(peer, "hello", 5, 0), 5);
        ASSERT_TRUE(pump_until([&] { return fe.got.size() == 5u * (round + 1); }));
        EXPECT_EQ(chardev_write(chr, reinterpret_cast<const uint8_t *>("world"), 5), 5);
        EXPECT_EQ(read_some(peer, 5), "world");
        close(peer);
        ASSERT_TRUE(pump_until([&] { return count_events(fe.events, CHR_EVENT_CLOSED) == round + 1; }));
    }
    EXPECT_EQ(fe.got, "hellohello");
    close_dev(chr, "tcps");
}

// A peer that sends without reading what it is sent: writing to it never waits, its input is
// left unread while much of its output waits, it gets every byte in order once it reads, and
// output past the queue's bound lets it go (the server then takes the next client).
TEST_F(ChardevSocket, PeerThatDoesNotReadNeitherStallsNorGrowsWithoutBound)
{
    // A UNIX socket: its buffer has a fixed size, where loopback TCP grows to megabytes.
    std::string path = tmpdir_path() + "/slow";
    CharDevice *chr = open_dev("unixq", "unix:" + path + ",server,nowait");
    ASSERT_NE(chr, nullptr);
    TestFrontEnd fe;
    fe.attach(chr);
    auto connect_unix = [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un un = {};
        un.sun_family = AF_UNIX;
        strcpy(un.sun_path, path.c_str());
        return connect(fd, reinterpret_cast<sockaddr *>(&un), sizeof(un)) == 0 ? fd : -1;
    };
    int peer = connect_unix();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(pump_until([&] { return count_events(fe.events, CHR_EVENT_OPENED) == 1; }));

    // Numbered lines make a lost, repeated or swapped piece show up in the comparison, which a run
    // of equal bytes would hide.
    std::string out;
    for (int i = 0; out.size() < 512 * 1024; i++)
        out += "reply " + std::to_string(i) + "\n";
    // The whole half megabyte is reported as taken although the peer has read nothing, so what
    // does not fit the socket's buffer has to wait in the device.
    EXPECT_EQ(chardev_write(chr, reinterpret_cast<const uint8_t *>(out.data()), int(out.size())), int(out.size()));
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    // Gives the loop time to deliver "abc" if it were going to. The bytes must stay in the socket
    // while so much output is queued; they arrive further down, once the peer has drained it.
    pump(20);
    EXPECT_EQ(fe.got, "");

    std::string got;
    // The test plays both ends in one thread, so the peer reads inside the pump condition: each
    // read frees room, and the next turn of the loop lets the device send more.
    ASSERT_TRUE(pump_until([&] {
        char buf[65536];
        ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, size_t(n));
        return got.size() >= out.size();
    }));
    EXPECT_TRUE(got == out);
    ASSERT_TRUE(pump_until([&] { return fe.got == "abc"; }));

    std::string flood(256 * 1024, 'x');
    // Eight blocks of 256 KiB make 2 MiB with no read in between, which passes the queue's bound.
    // The device may let the peer go partway through, so the results of the single writes are not
    // compared.
    for (int i = 0; i < 8; i++)
        chardev_write(chr, reinterpret_cast<const uint8_t *>(flood.data()), int(flood.size()));
    ASSERT_TRUE(pump_until([&] { return count_events(fe.events, CHR_EVENT_CLOSED) == 1; }));
    char buf[65536];
    ssize_t n;
    // A blocking read: it first returns what was left in the socket's buffer and then 0 at the end
    // of the stream. If the device kept its side open, the loop would hang here instead of
    // finishing.
    while ((n = recv(peer, buf, sizeof(buf), 0)) > 0) {
    }
    EXPECT_EQ(n, 0);   // the dropped peer sees its end
    close(peer);

    int next = connect_unix();
    ASSERT_GE(next, 0);
    ASSERT_TRUE(pump_until([&] { return count_events(fe.events, CHR_EVENT_OPENED) == 2; }));
    EXPECT_EQ(chardev_write(chr, reinterpret_cast<const uint8_t *>("again"), 5), 5);
    EXPECT_EQ(read_some(next, 5), "again");
    close(next);
    close_dev(chr, "unixq");
}

// Starts a command with its standard output on a pipe; returns the pid and the read end.
pid_t spawn_reader(const std::vector<std::string> &argv, int *out_fd)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Descriptor 1 becomes the pipe before both originals are closed, so the command holds
        // just one copy of the write end.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit keeps the child from running the parent's exit
        // handlers and static destructors, and 127 is the shell's usual status for a command that
        // was not found.
        _exit(127);
    }
    // While the parent held a write end, reading would never report end of file, even after the
    // command had exited.
    close(fds[1]);
    // The caller reads from inside a pump condition, where a blocking read would stop the main
    // loop that the command is waiting on.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    *out_fd = fds[0];
    return pid;
}

TEST_F(ChardevSocket, PythonClientTalksToATelnetServer)
{
    CharDevice *chr = open_dev("pyserver", "telnet:127.0.0.1:0,server,nowait");
    ASSERT_NE(chr, nullptr);
    TestFrontEnd fe;
    fe.attach(chr);
    // The client reads the 12 negotiation bytes, sends data with an escaped 0xff, and prints
    // what comes back once the device answers.
    std::string script = "import socket,sys\n"
                         "s=socket.create_connection(('127.0.0.1'," + std::to_string(port_of(chr)) + "))\n"
                         "n=b''\n"
                         "while len(n)<12: n+=s.recv(12-len(n))\n"
                         "s.sendall(b'py\\xff\\xffdata')\n"
                         "r=b''\n"
                         "while len(r)<5: r+=s.recv(5-len(r))\n"
                         "sys.stdout.write(n.hex()+' '+r.decode())\n";
    int out = -1;
    pid_t pid = spawn_reader({"python3", "-c", script}, &out);
    ASSERT_GT(pid, 0);
    // Seven bytes: "py", one 0xff left from the escaped pair, and "data". The eight bytes the
    // client sent therefore lose one in the telnet filter.
    ASSERT_TRUE(pump_until([&] { return fe.got.size() == 7; })) << fe.got;
    EXPECT_EQ(fe.got, "py\xff" "data");
    chardev_write(chr, reinterpret_cast<const uint8_t *>("reply"), 5);
    std::string printed;
    int status = -1;
    // WNOHANG keeps the loop turning while the client is still running, since the device may need
    // it to deliver the reply. The output is read on the way so that it is not all left to the
    // end.
    pump_until([&] {
        char buf[128];
        ssize_t n = read(out, buf, sizeof(buf));
        if (n > 0)
            printed.append(buf, n);
        return waitpid(pid, &status, WNOHANG) == pid;
    });
    char buf[128];
    ssize_t n;
    // The client can print between the last read and the moment waitpid reports it gone, so the
    // rest is collected here. Its write end is closed by now, so this loop ends.
    while ((n = read(out, buf, sizeof(buf))) > 0)
        printed.append(buf, n);
    close(out);
    EXPECT_EQ(printed, "fffb01fffb03fffb00fffd00 reply");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close_dev(chr, "pyserver");
}

TEST_F(ChardevSocket, TcpServerWaitBlocksForItsClient)
{
    int probe;
    int lfd = listen_tcp(&probe);
    close(lfd);   // a port that was free a moment ago
    // Opening a server without nowait does not return until a client connects, so the client has
    // to be another process, started before the open.
    pid_t child = fork();
    if (child == 0) {
        // The child may run before the parent is listening. It tries up to 200 times with 10 ms
        // between tries, about two seconds, and exits with 1 if no connection is ever made.
        for (int i = 0; i < 200; i++) {
            int fd = tcp_connect_v4(probe);
            if (fd >= 0) {
                send(fd, "x", 1, 0);
                // Holds the connection open for a while, so that the parent can attach its
                // front-end and take the "x" before the peer goes away.
                sleep(1);
                _exit(0);
            }
            usleep(10000);
        }
        _exit(1);
    }
    testing::internal::CaptureStdout();
    CharDevice *chr = open_dev("tcpw", "tcp:127.0.0.1:" + std::to_string(probe) + ",server");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(out, "ORVA waiting for connection on: tcp:127.0.0.1:" + std::to_string(probe) + ",server\n");
    TestFrontEnd fe;
    fe.attach(chr);
    EXPECT_TRUE(pump_until([&] { return fe.got == "x"; }));
    close_dev(chr, "tcpw");
    int status;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ChardevSocket, TcpClientSeesItsPeerLeave)
{
    int port;
    int lfd = listen_tcp(&port);
    // The kernel completes a connection to a listening socket before accept is called, so one
    // thread can open the client first and accept its peer afterwards.
    CharDevice *chr = open_dev("tcpc", "tcp:127.0.0.1:" + std::to_string(port));
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(std::string(chr->filename), "tcp:127.0.0.1:" + std::to_string(port));
    TestFrontEnd fe;
    fe.attach(chr);
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    send(peer, "abc", 3, 0);
    ASSERT_TRUE(pump_until([&] { return fe.got == "abc"; }));
    // The connection was made before the front-end was attached, yet the front-end is still told
    // once that the device is open.
    EXPECT_EQ(count_events(fe.events, CHR_EVENT_OPENED), 1);
    close(peer);
    ASSERT_TRUE(pump_until([&] { return count_events(fe.events, CHR_EVENT_CLOSED) == 1; }));
    close_dev(chr, "tcpc");
    close(lfd);
}

TEST_F(ChardevSocket, TelnetNegotiatesAndFiltersCommands)
{
    CharDevice *chr = open_dev("tel", "telnet:127.0.0.1:0,server,nowait");
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(std::string(chr->filename).rfind("telnet:127.0.0.1:", 0), 0u);
    TestFrontEnd fe;
    fe.attach(chr);
    int peer = tcp_connect_v4(port_of(chr));
    ASSERT_GE(peer, 0);
    // The length is given because the expected bytes include zeros, at which a plain C string
    // would end.
    EXPECT_EQ(read_some(peer, 12), std::string("\xff\xfb\x01\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00", 12));
    // Traced through the filter: ff ff becomes one ff, "A" passes, ff f3 turns into a break event,
    // "B" passes, the three bytes ff fb 01 vanish, and "C" passes. The literals are split because
    // a hex escape would otherwise take the letters A, B and C as further digits.
    const char input[] = "\xff\xff" "A" "\xff\xf3" "B" "\xff\xfb\x01" "C";
    send(peer, input, sizeof(input) - 1, 0);
    ASSERT_TRUE(pump_until([&] { return fe.got.size() >= 4; }));
    EXPECT_EQ(fe.got, "\xff" "ABC");
    EXPECT_EQ(count_events(fe.events, CHR_EVENT_BREAK), 1);
    close(peer);
    close_dev(chr, "tel");
}

TEST(TelnetFilter, Table)
{
    struct Case {
        std::string in, out;
        int breaks;
    };
    const Case cases[] = {
        {"\xff\xff" "A", "\xff" "A", 0},
        {"\xff\xf3" "B", "B", 1},
        {"\xff\xfb\x01" "C", "C", 0},
        {"plain", "plain", 0},
        {std::string("\xff\xfd\x00" "x", 4), "x", 0},
    };
    for (const Case &c : cases) {
        // The filter reports breaks through the device's event handler, so a zeroed device with
        // only that handler and its opaque pointer filled in is enough; no back-end is opened.
        CharDevice chr = {};
        TestFrontEnd fe;
        chr.chr_event = TestFrontEnd::event;
        chr.handler_opaque = &fe;
        // State 1 means that no command is pending. Each case ends on a complete command or plain
        // data, so the state must be back at 1 afterwards.
        int state = 1;
        std::string buf = c.in;
        // The filter works in place: it moves the kept bytes to the front of the buffer and
        // returns how many there are. What lies beyond that count is leftover and is cut off
        // before comparing.
        int n = telnet_filter(&chr, &state, reinterpret_cast<uint8_t *>(buf.data()), (int)buf.size());
        EXPECT_EQ(buf.substr(0, n), c.out);
        EXPECT_EQ(count_events(fe.events, CHR_EVENT_BREAK), c.breaks);
        EXPECT_EQ(state, 1);
    }
}

TEST_F(ChardevSocket, UnixSocketPassesDescriptors)
{
    std::string path = tmpdir_path() + "/unix-sock";
    CharDevice *chr = open_dev("unixs", "unix:" + path + ",server,nowait");
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(std::string(chr->filename), "unix:" + path + ",server");
    // Adds a read handler that also fetches the passed descriptor. The other two handlers come
    // from TestFrontEnd and receive the same untyped pointer, so the base part has to sit at the
    // start of this object.
    struct Receiver : TestFrontEnd {
        CharDevice *chr;
        int copied = -1;
        static void read(void *opaque, const uint8_t *buf, int size)
        {
            auto *r = static_cast<Receiver *>(opaque);
            r->got.append(reinterpret_cast<const char *>(buf), size);
            // Has to be asked for inside the read handler, because the device gives up the
            // descriptor once the bytes that came with it are handled; the check for -1 further
            // down pins that.
            int fd = chardev_get_msgfd(r->chr);
            if (fd >= 0)
                r->copied = dup(fd);   // the device closes its own after the bytes
        }
    } fe;
    fe.chr = chr;
    chardev_set_handlers(chr, TestFrontEnd::can_read, Receiver::read, TestFrontEnd::event, &fe);

    int peer = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    strcpy(un.sun_path, path.c_str());
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&un), sizeof(un)), 0);
    ASSERT_TRUE(pump_until([&] { return count_events(fe.events, CHR_EVENT_OPENED) == 1; }));

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // On a stream socket a descriptor has to travel with at least one byte of data, hence the "m",
    // which also triggers the read handler.
    ASSERT_EQ(send_with_fd(peer, "m", 1, pipefd[1]), 1);
    ASSERT_TRUE(pump_until([&] { return fe.got == "m"; }));
    ASSERT_GE(fe.copied, 0);
    EXPECT_EQ(chardev_get_msgfd(chr), -1) << "released once the bytes were handled";
    // The received descriptor works: what the receiver writes arrives at the pipe.
    ASSERT_EQ(write(fe.copied, "via", 3), 3);
    char buf[8] = {};
    EXPECT_EQ(read(pipefd[0], buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "via");
    close(fe.copied);
    close(pipefd[0]);
    close(pipefd[1]);
    close(peer);
    close_dev(chr, "unixs");
}

TEST_F(ChardevSocket, UdpExchangesDatagrams)
{
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks one, and getsockname below fills it
    // in for the device's spec.
    bind(peer, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    socklen_t len = sizeof(sin);
    getsockname(peer, reinterpret_cast<sockaddr *>(&sin), &len);
    int peer_port = ntohs(sin.sin_port);

    CharDevice *chr = open_dev("udp", "udp:127.0.0.1:" + std::to_string(peer_port));
    ASSERT_NE(chr, nullptr);
    TestFrontEnd fe;
    fe.attach(chr);
    EXPECT_EQ(chardev_write(chr, reinterpret_cast<const uint8_t *>("dgram"), 5), 5);
    char buf[16];
    sockaddr_in from;
    socklen_t flen = sizeof(from);
    // Also records the address the device sends from. The spec names only the peer's port, so this
    // is how the test learns where to send its answer.
    ASSERT_EQ(recvfrom(peer, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &flen), 5);
    // A front-end that takes two bytes at a time gets the rest on later polls.
    fe.accept = 2;
    sendto(peer, "abcdef", 6, 0, reinterpret_cast<sockaddr *>(&from), flen);
    ASSERT_TRUE(pump_until([&] { return fe.got == "abcdef"; }));
    EXPECT_TRUE(fe.events.empty()) << "no opened event for udp";
    close_dev(chr, "udp");
    close(peer);
}

TEST_F(ChardevSocket, PtyConnectsWhenTheSlaveIsOpened)
{
    testing::internal::CaptureStderr();
    CharDevice *chr = open_dev("pty", "pty");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(chr, nullptr);
    // Drops the four characters "pty:" from the name, leaving the path of the slave side.
    std::string slave = std::string(chr->filename).substr(4);
    EXPECT_EQ(std::string(chr->filename).rfind("pty:/dev/pts/", 0), 0u) << chr->filename;
    EXPECT_EQ(err, "char device redirected to " + slave + "\n");
    EXPECT_EQ(std::string(orva_opt_get(orva_opts_find(&orva_chardev_opts, "pty"), "path")), slave);
    TestFrontEnd fe;
    fe.attach(chr);
    // Unlike the socket server without a client, which counts the bytes as written, a
    // pseudo-terminal without a slave reports 0.
    EXPECT_EQ(chardev_write(chr, reinterpret_cast<const uint8_t *>("early"), 5), 0) << "no slave yet";

    int sfd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(sfd, 0);
    // In the default line mode the slave's reader would wait for a newline that "to slave" does
    // not have, and echo would send the device's own output back to it as input.
    std::string stty = "stty -F " + slave + " raw -echo 9600";
    ASSERT_EQ(system(stty.c_str()), 0);
    ASSERT_EQ(write(sfd, "from slave", 10), 10);
    ASSERT_TRUE(pump_until([&] { return fe.got == "from slave"; }));
    ASSERT_TRUE(pump_until([&] { return count_events(fe.events, CHR_EVENT_OPENED) == 1; }));
    EXPECT_EQ(chardev_write(chr, reinterpret_cast<const uint8_t *>("to slave"), 8), 8);
    char buf[32] = {};
    fcntl(sfd, F_SETFL, O_NONBLOCK);
    std::string got;
    for (int i = 0; i < 100 && got.size() < 8; i++) {
        ssize_t n = read(sfd, buf, sizeof(buf));
        if (n > 0)
            got.append(buf, n);
        else
            usleep(10000);
    }
    EXPECT_EQ(got, "to slave");
    close(sfd);
    close_dev(chr, "pty");
}

TEST_F(ChardevSocket, FileAndPipeContents)
{
    std::string dir = tmpdir_path();
    std::string file = dir + "/out.log";
    CharDevice *chr = open_dev("file", "file:" + file);
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(chardev_write(chr, reinterpret_cast<const uint8_t *>("line one\n"), 9), 9);
    chardev_printf(chr, "%s %d\n", "line", 2);
    SerialSetParams params = {9600, 'N', 8, 1};
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_SERIAL_SET_PARAMS, &params), -95);
    // The device is closed before the file is read, so the comparison sees the finished contents.
    close_dev(chr, "file");
    FILE *f = fopen(file.c_str(), "r");
    char text[64] = {};
    fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    EXPECT_STREQ(text, "line one\nline 2\n");

    // path.in and path.out as two named pipes.
    std::string p = dir + "/fifo";
    ASSERT_EQ(mkfifo((p + ".in").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((p + ".out").c_str(), 0600), 0);
    chr = open_dev("pipe", "pipe:" + p);
    ASSERT_NE(chr, nullptr);
    TestFrontEnd fe;
    fe.attach(chr);
    // A non-blocking open of a named pipe for writing fails when nobody has it open for reading,
    // so a valid descriptor here also shows that the device holds path.in.
    int in = open((p + ".in").c_str(), O_WRONLY | O_NONBLOCK);
    int out = open((p + ".out").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    ASSERT_EQ(write(in, "ping", 4), 4);
    ASSERT_TRUE(pump_until([&] { return fe.got == "ping"; }));
    EXPECT_EQ(chardev_write(chr, reinterpret_cast<const uint8_t *>("pong"), 4), 4);
    char buf[8] = {};
    EXPECT_EQ(read(out, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "pong");
    close(in);
    close(out);
    close_dev(chr, "pipe");

    // Without path.in the path itself serves both directions.
    std::string single = dir + "/single";
    ASSERT_EQ(mkfifo(single.c_str(), 0600), 0);
    chr = open_dev("pipe1", "pipe:" + single);
    ASSERT_NE(chr, nullptr);
    // Written before a front-end is attached. The bytes wait in the named pipe and come back to
    // the same device as input, because it reads and writes the one path.
    EXPECT_EQ(chardev_write(chr, reinterpret_cast<const uint8_t *>("loop"), 4), 4);
    TestFrontEnd fe1;
    fe1.attach(chr);
    ASSERT_TRUE(pump_until([&] { return fe1.got == "loop"; }));
    close_dev(chr, "pipe1");

    // A path whose ".in" and ".out" names do not fit: a file planted where the names would be cut
    // to is left alone, and the path itself serves both directions.
    std::string longpath = dir + "/" + std::string(255 - dir.size(), 'p');
    // The directory, a slash and 255 minus the directory's length add up to 256. With the
    // 29-character scratch name that is 29 + 1 + 226, and 226 still fits the usual 255-byte limit
    // on a single file name.
    ASSERT_EQ(longpath.size(), 256u);
    // The first 255 characters, which is what a 256-byte buffer would keep of path.in or path.out
    // if the name were simply cut to fit.
    std::string cut = longpath.substr(0, 255);
    FILE *planted = fopen(cut.c_str(), "w");
    ASSERT_NE(planted, nullptr);
    fputs("keep", planted);
    fclose(planted);
    ASSERT_EQ(mkfifo(longpath.c_str(), 0600), 0);
    chr = open_dev("pipelong", "pipe:" + longpath);
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(chardev_write(chr, reinterpret_cast<const uint8_t *>("data"), 4), 4);
    close_dev(chr, "pipelong");
    struct stat st;
    ASSERT_EQ(stat(cut.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    planted = fopen(cut.c_str(), "r");
    char kept[8] = {};
    fread(kept, 1, sizeof(kept) - 1, planted);
    fclose(planted);
    // The size alone would prove little, since "data" written over "keep" is also four bytes long;
    // the contents settle it.
    EXPECT_STREQ(kept, "keep");

    testing::internal::CaptureStderr();
    OptionSet *nopath = orva_opts_create(&orva_chardev_opts, "nopath", 1);
    orva_opt_set(nopath, "backend", "pipe");
    EXPECT_EQ(chardev_open_opts(nopath, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "chardev: pipe: no filename given\nchardev: opening backend \"pipe\" failed\n");
    orva_opts_del(nopath);
}

// In a child, where a stall ends it by SIGALRM: a back-end gets 4 MB of output while its reader
// reads nothing. Every write returns at once with all its bytes taken; once the reader reads, it
// gets an unbroken first part of the output, stderr tells how many bytes after it were dropped,
// and what is written then arrives whole. Returns 0, or the step that failed.
int unread_output_round(const std::string &backend)
{
    // The default action of SIGALRM ends the process, so a write that blocks makes the test fail
    // after 20 seconds instead of hanging it.
    alarm(20);
    std::string dir = tmpdir_path();
    std::string errpath = dir + "/" + backend + ".err";
    int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error goes to a file so that the messages about dropped output can be read back
    // while the child is still running.
    dup2(err, 2);
    host_time_source_set(nullptr);
    clocks_init();
    std::string label = "unread-" + backend;
    CharDevice *chr = nullptr;
    int reader = -1;
    TestFrontEnd fe;
    if (backend == "pipe") {
        std::string p = dir + "/unread";
        mkfifo((p + ".in").c_str(), 0600);
        mkfifo((p + ".out").c_str(), 0600);
        chr = open_dev(label, "pipe:" + p);
        reader = open((p + ".out").c_str(), O_RDONLY | O_NONBLOCK);
    } else if (backend == "pty") {
        chr = open_dev(label, "pty");
        if (chr)
            reader = open(chr->filename + 4, O_RDWR | O_NOCTTY | O_NONBLOCK);
    } else {
        int fds[2];
        if (pipe(fds) != 0)
            return 1;
        // The stdio back-end writes to descriptor 1, so the pipe has to be in place there before
        // the device is opened. Descriptor 0 becomes /dev/null for the same reason, which keeps
        // the test's own input out of it.
        dup2(fds[1], 1);
        close(fds[1]);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        reader = fds[0];
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        chr = open_dev(label, "stdio");
    }
    if (!chr || reader < 0)
        return 2;
    fe.attach(chr);
    if (backend == "pty") {
        // The back-end takes output once it has seen the slave held.
        if (write(reader, "x", 1) != 1 || !pump_until([&] { return fe.got == "x"; }))
            return 3;
    }

    std::string out;
    // Each line is 13 bytes, so the loop ends after 322639 lines with 4194307 bytes. The writes
    // below go in blocks of 4096, 1024 of them, and the last 3 bytes are never sent; that is why
    // the written count is rounded down to 4194304.
    for (int i = 0; out.size() < 4 * 1024 * 1024; i++) {
        char line[32];
        snprintf(line, sizeof(line), "line %07d\n", i);
        out += line;
    }
    for (size_t at = 0; at + 4096 <= out.size(); at += 4096)
        if (chardev_write(chr, reinterpret_cast<const uint8_t *>(out.data() + at), 4096) != 4096)
            return 4;
    size_t written = out.size() / 4096 * 4096;

    std::string got;
    auto drain = [&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(reader, buf, sizeof(buf))) > 0)
            got.append(buf, size_t(n));
    };
    // Reads the file afresh on each call, as messages are added while the loop runs. A file that
    // cannot be opened gives an empty text.
    auto err_text = [&] {
        std::string text;
        FILE *f = fopen(errpath.c_str(), "r");
        char buf[512];
        while (f && fgets(buf, sizeof(buf), f))
            text += buf;
        if (f)
            fclose(f);
        return text;
    };
    std::string dropped_line = "chardev: " + label + ": ";
    // Draining frees room, and that is what lets the device notice the reader again and report the
    // count, so both have to happen in the same loop.
    if (!pump_until([&] {
            drain();
            return err_text().find(" bytes of output were dropped\n") != std::string::npos;
        }))
        return 5;
    drain();
    // A pipe's or standard output's reader that reads nothing frees no room, so what it gets is
    // a first part of the output. A pseudo-terminal's line discipline takes bytes from the master
    // on its own time, so room can come back between two writes: a write dropped before that is
    // followed by one that goes through. Either way what arrives is whole writes in their order.
    if (got.empty())
        return 6;
    size_t at = 0;
    // Walks the blocks in the order written and matches them against what arrived. If blocks 0, 1
    // and 3 came through, two matches bring at to 8192, block 2 does not match, and block 3 then
    // does. Skipping is allowed only for the pseudo-terminal and only on a block boundary;
    // elsewhere the first mismatch fails. The last block may be partial.
    for (size_t from = 0; at < got.size() && from < written; from += 4096) {
        size_t n = std::min<size_t>(4096, got.size() - at);
        if (got.compare(at, n, out, from, n) == 0)
            at += n;
        else if (backend != "pty" || at % 4096 != 0)
            return 6;
    }
    // Bytes left over after the last block was tried match nothing that was written in that order.
    if (at != got.size())
        return 6;
    // The count in the message must make up the exact difference: received bytes plus dropped
    // bytes equal the bytes written.
    std::string expect = dropped_line + "the reader does not take the output; it is dropped until it does\n" +
                         dropped_line + std::to_string(written - got.size()) + " bytes of output were dropped\n";
    std::string text = err_text();   // after what the back-end says at its opening
    // Only the end of the text is compared, because a back-end may print lines of its own when it
    // opens.
    if (text.size() < expect.size() || text.substr(text.size() - expect.size()) != expect)
        return 7;
    size_t before = got.size();
    if (chardev_write(chr, reinterpret_cast<const uint8_t *>("after\n"), 6) != 6)
        return 8;
    if (!pump_until([&] {
            drain();
            return got.size() >= before + 6;
        }) || got.substr(before) != "after\n")
        return 9;
    close_dev(chr, label);
    return 0;
}

TEST(ChardevOutput, AReaderThatDoesNotReadNeitherStallsNorGrowsWithoutBound)
{
    tmpdir_path();   // made here, so it goes when the test's process ends
    for (const char *backend : {"pipe", "pty", "stdio"}) {
        SCOPED_TRACE(backend);
        // The round runs in a forked child, so its changed descriptors and alarm do not touch the
        // test process. A failed step shows as its number in the exit status, and a death by
        // SIGALRM fails too, as a normal exit with 0 is required.
        EXPECT_EXIT(_exit(unread_output_round(backend)), testing::ExitedWithCode(0), "");
    }
}

// Output still queued when the process ends reaches a reader that reads only then: a console's
// last lines are not lost.
TEST(ChardevOutput, QueuedOutputGoesOutAtTheEnd)
{
    int data[2], ready[2];
    // The second pipe is only a signal: the child writes one byte to it when its whole output has
    // been accepted.
    ASSERT_EQ(pipe(data), 0);
    ASSERT_EQ(pipe(ready), 0);
    std::string out;
    for (int i = 0; out.size() < 256 * 1024; i++)
        out += "last line " + std::to_string(i) + "\n";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        dup2(data[1], 1);
        close(data[0]);
        close(data[1]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 2);
        host_time_source_set(nullptr);
        clocks_init();
        CharDevice *chr = open_dev("last", "stdio");
        if (!chr || chardev_write(chr, reinterpret_cast<const uint8_t *>(out.data()), int(out.size())) != int(out.size()))
            _exit(2);
        (void)!write(ready[1], "w", 1);
        // exit and not _exit, because the queued output is sent by what runs at process exit. The
        // status is 0 only if that completes before the alarm.
        exit(0);
    }
    // Without closing these copies the read loop below would never see the end of the data, and a
    // child that failed early would leave the parent waiting for the ready byte.
    close(data[1]);
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);   // all written, most of it still queued
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(data[0], buf, sizeof(buf))) > 0)
        got.append(buf, size_t(n));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(got == out) << got.size() << " of " << out.size() << " bytes";
    close(data[0]);
    close(ready[0]);
}

TEST(TtySerial, RateTable)
{
    struct Case {
        int speed, rate;
    };
    // A rate still answers for speeds slightly more than a tenth above it: 9600 * 1.1 is 10560,
    // 10561 still gives 9600, and 10562 moves on to 19200. At the top, 4400001 still gives
    // 4000000, while anything higher falls back to 115200. A speed of 0 gives 50.
    const Case cases[] = {{9600, 9600},       {10561, 9600},      {10562, 19200},   {115200, 115200},
                          {50, 50},           {4400001, 4000000}, {4400002, 115200}, {10000000, 115200},
                          {0, 50}};
    for (const Case &c : cases)
        EXPECT_EQ(tty_serial_rate(c.speed), c.rate) << c.speed;
}

TEST(TtySerial, ConfiguresALine)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave side can be opened only after grantpt and unlockpt have been called on the master.
    grantpt(master);
    unlockpt(master);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(tty_serial_configure(slave, 19200, 'E', 7, 2), 0);
    struct termios t;
    tcgetattr(slave, &t);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B19200);
    // A pseudo-terminal keeps no character size or parity (it forces CS8): those are not checked.
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_TRUE(t.c_oflag & OPOST);
    close(slave);
    close(master);
}

// A stand-in parallel port: remembers the registers and what moved through the data path.
struct FakePort {
    // All state is static because ParportHostOps holds plain function pointers, which carry no
    // object. It therefore lasts from one use to the next, and reset has to be called before each
    // new scenario.
    static inline std::map<unsigned long, int> calls;
    static inline uint8_t data, control, status = 0x5a;
    static inline int mode = IEEE1284_MODE_COMPAT, dir;
    static inline bool refuse_mode, claimed;
    static inline std::string written, to_read;

    static void reset()
    {
        calls.clear();
        data = control = 0;
        status = 0x5a;
        mode = IEEE1284_MODE_COMPAT;
        dir = 0;
        refuse_mode = claimed = false;
        written.clear();
        to_read.clear();
    }
    static int ioctl(int, unsigned long req, void *arg)
    {
        calls[req]++;
        switch (req) {
        case PPCLAIM:
            claimed = true;
            return 0;
        case PPRELEASE:
            claimed = false;
            return 0;
        case PPSETMODE:
            // A refused switch leaves mode as it was but is still counted in calls.
            if (refuse_mode)
                return -1;
            mode = *static_cast<int *>(arg);
            return 0;
        case PPRDATA:
            *static_cast<uint8_t *>(arg) = data;
            return 0;
        case PPWDATA:
            data = *static_cast<uint8_t *>(arg);
            return 0;
        case PPRCONTROL:
            *static_cast<uint8_t *>(arg) = control;
            return 0;
        case PPWCONTROL:
            control = *static_cast<uint8_t *>(arg);
            return 0;
        case PPRSTATUS:
            *static_cast<uint8_t *>(arg) = status;
            return 0;
        case PPDATADIR:
            dir = *static_cast<int *>(arg);
            return 0;
        default:
            errno = ENOTTY;
            return -1;
        }
    }
    static ssize_t read(int, void *buf, size_t n)
    {
        // Hands out no more than was prepared and removes it, so asking for more than to_read
        // holds produces a short transfer.
        size_t k = std::min(n, to_read.size());
        memcpy(buf, to_read.data(), k);
        to_read.erase(0, k);
        return (ssize_t)k;
    }
    static ssize_t write(int, const void *buf, size_t n)
    {
        written.append(static_cast<const char *>(buf), n);
        return (ssize_t)n;
    }
};

TEST(Parport, RequestsOnAStandInPort)
{
    // There is no parallel port on this machine: the real open fails.
    if (access("/dev/parport0", F_OK) != 0) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(chardev_open("pp-real", "/dev/parport0", nullptr), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "chardev: opening backend \"parport\" failed\n");
        orva_opts_del(orva_opts_find(&orva_chardev_opts, "pp-real"));
    }

    static const ParportHostOps fake = {FakePort::ioctl, FakePort::read, FakePort::write};
    FakePort::reset();
    // Has to come before the open, because the port is claimed while the device is being opened.
    parport_host_ops_set(&fake);
    OptionSet *opts = orva_opts_create(&orva_chardev_opts, "pp", 1);
    orva_opt_set(opts, "backend", "parport");
    orva_opt_set(opts, "path", "/dev/null");   // any file stands for the device node
    CharDevice *chr = chardev_open_opts(opts, nullptr);
    ASSERT_NE(chr, nullptr);
    EXPECT_TRUE(FakePort::claimed);
    // The bytes count as written but never reach the port: the later check that written is exactly
    // "eppepp" would fail if "gone" had gone through.
    EXPECT_EQ(chardev_write(chr, reinterpret_cast<const uint8_t *>("gone"), 4), 4);

    uint8_t b = 0x42;
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_PP_WRITE_DATA, &b), 0);
    b = 0;
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_PP_READ_DATA, &b), 0);
    EXPECT_EQ(b, 0x42);
    b = 0x0c;
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_PP_WRITE_CONTROL, &b), 0);
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_PP_READ_CONTROL, &b), 0);
    // The control value 0x0c written above comes back with the top two bits set: 0x0c | 0xc0 is
    // 0xcc.
    EXPECT_EQ(b, 0xcc) << "direction bits reported set";
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_PP_READ_STATUS, &b), 0);
    EXPECT_EQ(b, 0x5a);
    int dir = 1;
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_PP_DATA_DIR, &dir), 0);
    EXPECT_EQ(FakePort::dir, 1);

    // EPP transfers switch the mode once per change.
    char wbuf[] = "epp";
    ParallelIOArg warg = {wbuf, 3};
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_PP_EPP_WRITE, &warg), 0);
    EXPECT_EQ(FakePort::mode, IEEE1284_MODE_EPP);
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_PP_EPP_WRITE, &warg), 0);
    // Two transfers but one mode request, as the second finds the port already in EPP mode.
    EXPECT_EQ(FakePort::calls[PPSETMODE], 1);
    EXPECT_EQ(FakePort::written, "eppepp");
    FakePort::to_read = "ad";
    char rbuf[4] = {};
    ParallelIOArg rarg = {rbuf, 2};
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_PP_EPP_READ_ADDR, &rarg), 0);
    // An address read needs the address flag on top of the EPP mode, so this call switches again
    // although the port was in EPP already.
    EXPECT_EQ(FakePort::mode, IEEE1284_MODE_EPP | IEEE1284_ADDR);
    EXPECT_STREQ(rbuf, "ad");
    rarg.count = 4;   // only two bytes come: a short transfer
    FakePort::to_read = "xy";
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_PP_EPP_READ_ADDR, &rarg), -5);
    FakePort::refuse_mode = true;
    // The port is still in address mode, so a data read needs a switch, which is refused here. The
    // request then returns 0 without touching the buffer.
    EXPECT_EQ(chardev_ioctl(chr, CHR_IOCTL_PP_EPP_READ, &rarg), 0) << "no transfer when the mode fails";
    EXPECT_EQ(chardev_ioctl(chr, 99, &rarg), -95);
    // Switching has to work again before the close, which puts the port back into compatibility
    // mode; that is checked right after it.
    FakePort::refuse_mode = false;

    close_dev(chr, "pp");
    EXPECT_EQ(FakePort::mode, IEEE1284_MODE_COMPAT);
    EXPECT_FALSE(FakePort::claimed);

    // A port that cannot be claimed does not open.
    FakePort::reset();
    static const ParportHostOps refusing = {[](int, unsigned long, void *) { return -1; }, FakePort::read,
                                            FakePort::write};
    parport_host_ops_set(&refusing);
    opts = orva_opts_create(&orva_chardev_opts, "pp2", 1);
    orva_opt_set(opts, "backend", "parport");
    orva_opt_set(opts, "path", "/dev/null");
    testing::internal::CaptureStderr();
    EXPECT_EQ(chardev_open_opts(opts, nullptr), nullptr);
    testing::internal::GetCapturedStderr();
    // A failed open leaves the option set with the caller, so it is deleted here directly rather
    // than through close_dev.
    orva_opts_del(opts);
    // The operations are global to the process, so the real ones are put back for whatever runs
    // next.
    parport_host_ops_set(nullptr);
}

} // namespace

namespace {

// In a child whose descriptor 0 is a pseudo-terminal: opens "stdio" and reports, through its
// exit status, whether the terminal was set up raw (signals as asked) and restored at close.
int stdio_terminal_round(DisplayType display, bool want_isig)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    // The stdio back-end works on descriptor 0, so the terminal has to be there before the open,
    // and its settings are saved first to have something to compare with after the close.
    dup2(slave, 0);
    struct termios before;
    tcgetattr(0, &before);
    // Read while the device opens, to decide whether the terminal keeps turning Ctrl-C into a
    // signal, so it must be set beforehand.
    settings.display_type = display;
    CharDevice *chr = chardev_open("stdio-round", "stdio", nullptr);
    if (!chr)
        return 2;
    struct termios raw;
    tcgetattr(0, &raw);
    if (raw.c_lflag & (ICANON | ECHO))
        return 3;
    if (((raw.c_lflag & ISIG) != 0) != want_isig)
        return 4;
    if (!(fcntl(0, F_GETFL) & O_NONBLOCK))
        return 5;
    chardev_close(chr);
    struct termios after;
    tcgetattr(0, &after);
    // Only the local and input flags are compared, which cover line mode, echo and signals.
    if (after.c_lflag != before.c_lflag || after.c_iflag != before.c_iflag)
        return 6;
    return 0;
}

TEST(ChardevStdio, TerminalIsRawWhileOpenAndRestoredAfter)
{
    // With a display Ctrl-C keeps stopping the emulator; under -nographic it goes to the guest.
    EXPECT_EXIT(_exit(stdio_terminal_round(DT_SDL, true)), testing::ExitedWithCode(0), "");
    // Both rounds run in children of their own, so the replaced descriptor 0 and the changed
    // display setting never reach the test process or each other.
    EXPECT_EXIT(_exit(stdio_terminal_round(DT_NOGRAPHIC, false)), testing::ExitedWithCode(0), "");
}

} // namespace
