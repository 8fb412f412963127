// A scripted guest TCP peer for the user-mode stack's bench: segment reader, a guest
// connection that tracks its sequence numbers, and host peers in a network namespace of the
// test's own (forked child, addresses added to lo).
#pragma once

#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netns.h"
#include "stack_bench.h"

struct Seg {
    uint32_t src = 0, dst = 0;
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0, tos = 0;
    uint16_t win = 0, urp = 0;
    Bytes opts, data;
    bool valid = false;   // a TCP segment with a right checksum
};

inline Seg parse_tcp(const Bytes &ip)
{
    Seg s;
    if (ip.size() < 40 || ip[9] != 6)
        return s;
    int hlen = (ip[0] & 15) * 4;
    Bytes t(ip.begin() + hlen, ip.begin() + get16(ip, 2));
    memcpy(&s.src, &ip[12], 4);
    memcpy(&s.dst, &ip[16], 4);
    s.tos = ip[1];
    s.sport = uint16_t(get16(t, 0));
    s.dport = uint16_t(get16(t, 2));
    s.seq = (uint32_t(get16(t, 4)) << 16) | get16(t, 6);
    s.ack = (uint32_t(get16(t, 8)) << 16) | get16(t, 10);
    int off = (t[12] >> 4) * 4;
    s.flags = t[13];
    s.win = uint16_t(get16(t, 14));
    s.urp = uint16_t(get16(t, 18));
    s.opts.assign(t.begin() + 20, t.begin() + off);
    s.data.assign(t.begin() + off, t.end());
    Bytes check = tcp_segment(s.src, s.dst, s.sport, s.dport, s.seq, s.ack, s.flags, s.win, s.data, s.opts, s.urp);
    s.valid = check == t;
    return s;
}

// One guest connection seen from the guest: the sequence numbers it sends and expects.
struct GuestConn {
    StackBench &s;
    uint32_t addr, peer;
    uint16_t port, peer_port;
    uint32_t snd = 1000;   // next sequence the guest sends
    uint32_t rcv = 0;      // next sequence the guest expects
    uint16_t win = 8192;
    Bytes received;        // in-order payload from the stack
    std::vector<Seg> seen;

    GuestConn(StackBench &bench, const char *peer_ip, uint16_t peer_port_, uint16_t port_ = 40000)
        : s(bench), addr(ip4("10.0.2.15")), peer(ip4(peer_ip)), port(port_), peer_port(peer_port_)
    {
    }
    void send(uint8_t flags, const Bytes &data = {}, int64_t seq = -1, const Bytes &opts = {}, uint16_t urp = 0)
    {
        IpFields f;
        f.src = addr;
        f.dst = peer;
        f.proto = 6;
        uint32_t q = seq < 0 ? snd : uint32_t(seq);
        s.send_ip(ipv4(f, tcp_segment(addr, peer, port, peer_port, q, (flags & ACK) ? rcv : 0, flags, win, data, opts,
                                      urp)));
        if (seq < 0)
            snd += uint32_t(data.size()) + ((flags & (SYN | FIN)) ? 1 : 0);
    }
    // The segments of this connection the stack sent since the last call (in-order data kept).
    std::vector<Seg> take()
    {
        std::vector<Seg> out;
        for (const Seen &x : s.take_ip()) {
            Seg g = parse_tcp(x.ip);
            if (!g.valid || g.dport != port || g.sport != peer_port)
                continue;
            if (!g.data.empty() && g.seq == rcv) {
                received.insert(received.end(), g.data.begin(), g.data.end());
                rcv += uint32_t(g.data.size());
            }
            if (g.flags & FIN && g.seq + g.data.size() == rcv)
                rcv++;
            out.push_back(g);
            seen.push_back(g);
        }
        return out;
    }
    // Pumps the main loop until the stack sent a segment with these flags; that segment.
    Seg wait_for(uint8_t flags, int seconds = 5)
    {
        Seg got;
        pump_until([&] {
            for (const Seg &g : take())
                if ((g.flags & flags) == flags && !got.valid)
                    got = g;
            return got.valid;
        }, seconds);
        return got;
    }
    // SYN, the stack's SYN+ACK after its host connect, the ACK; whether it got that far.
    bool open(int seconds = 5)
    {
        send(SYN, {}, -1, {2, 4, 0x05, 0xb4});
        Seg sa = wait_for(SYN | ACK, seconds);
        if (!sa.valid)
            return false;
        rcv = sa.seq + 1;
        send(ACK);
        return true;
    }
};

// Pumps until the stack sends a SYN to the guest's port (a connection it opens towards the
// guest); that SYN (not valid when none came).
inline Seg wait_syn_to(StackBench &s, uint16_t guest_port, int seconds = 5)
{
    Seg syn;
    pump_until([&] {
        for (const Seen &x : s.take_ip()) {
            Seg t = parse_tcp(x.ip);
            if (t.valid && (t.flags & SYN) && t.dport == guest_port)
                syn = t;
        }
        return syn.valid;
    }, seconds);
    return syn;
}

// Forks a host peer (killed with its parent); its pid.
inline pid_t spawn_peer(const std::function<void()> &body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        body();
        _exit(0);
    }
    return pid;
}

inline int tcp_listener(const char *ip, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip4(ip);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(fd, 4) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline Bytes read_all(int fd)
{
    Bytes got;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        got.insert(got.end(), buf, buf + n);
    return got;
}

inline void write_all(int fd, const Bytes &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// The device of a guest-forward rule "unix:<path>": a listener in a directory of its own that
// the stack's device connects to when the rule is installed; dev is the test's end of it.
struct UnixDevice {
    std::string dir, path;
    int listener = -1, dev = -1;
    UnixDevice()
    {
        char t[] = "/tmp/orva-gfwd-XXXXXX";
        dir = mkdtemp(t) ? t : "";
        path = dir + "/s";
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un ua{};
        ua.sun_family = AF_UNIX;
        snprintf(ua.sun_path, sizeof ua.sun_path, "%s", path.c_str());
        if (bind(listener, reinterpret_cast<sockaddr *>(&ua), sizeof ua) == 0)
            listen(listener, 1);
    }
    // Once the stack made its device: the connection, non-blocking; false when none came.
    bool accept_device()
    {
        dev = accept(listener, nullptr, nullptr);
        if (dev >= 0)
            fcntl(dev, F_SETFL, O_NONBLOCK);
        return dev >= 0;
    }
    ~UnixDevice()
    {
        if (dev >= 0)
            close(dev);
        close(listener);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

// The start of a namespace scenario (netns.h): a network namespace of its own whose lo is up
// and also holds 10.9.9.9, the host peers' address; exits 77 when none can be made.
inline void enter_peer_namespace()
{
    if (unshare(CLONE_NEWNET) < 0)
        _exit(77);
    if (system("ip link set lo up && ip addr add 10.9.9.9/32 dev lo") != 0)
        _exit(77);
}
