// The socket back-end: a VLAN joined to another process by a TCP stream of length-prefixed
// frames (listening, connecting or adopted), by a UDP multicast group, or by an inherited
// datagram socket.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/cutils.h"
#include "core/error.h"
#include "core/event-loop.h"
#include "core/option.h"
#include "core/osdep.h"
#include "monitor/monitor-io.h"
#include "net/net.h"

// Joins a VLAN to other processes through sockets. net_init_socket picks one of four ways to get a
// descriptor, and net_socket_fd_init turns a descriptor into a client according to its socket
// type; a listener does that once per accepted connection. Frames from the VLAN enter through the
// kind's receive callback and are written out, while incoming data wakes an event-loop handler
// that passes whole frames to net_send_packet. A stream carries each frame behind a 4-byte
// big-endian length; a datagram is one frame. Whoever opened a descriptor closes it if no client
// results; afterwards the client owns it.
constexpr int SOCKET_FRAME_MAX = 4096;

struct SocketBackendState {
    // Has to stay the first member: the callbacks are handed a VLANClientState pointer and cast it
    // straight back to the whole state.
    VLANClientState nc;
    int fd;            // -1 once the connection has ended
    int state;         // 0 reading a length, 1 reading frame data
    // Bytes of the current prefix or frame already collected in buf; back to 0 whenever state
    // changes.
    int index;
    // Taken from a checked prefix, so it lies between 0 and SOCKET_FRAME_MAX; it has meaning only
    // in state 1.
    int packet_len;
    // Holds the length prefix first and then, from offset 0 again, the frame data written over it.
    // The datagram reader receives into it directly.
    uint8_t buf[SOCKET_FRAME_MAX];
    // The multicast group and port that the datagram kind sends to; stream clients do not use it.
    struct sockaddr_in dgram_dst;
    // The unsent rest of a stream frame whose write would have blocked; while it is there the
    // client refuses frames, and the VLAN's queue keeps them until the socket is writable.
    uint8_t *send_rest;
    // Size of the whole kept block. The bytes still to send run from send_rest_off up to this, and
    // both are 0 while send_rest is null.
    size_t send_rest_len;
    size_t send_rest_off;
};

// What net_socket_accept needs to build a client for each connection. It is not a VLAN client
// itself, so the VLAN gains nothing until a peer connects.
struct SocketListenState {
    NetVlan *vlan;
    char *model;
    char *name;
    int fd;
};

// Reads errno, so it has to run before any other call, such as close, that could overwrite the
// failure's value.
static void net_socket_error(const char *what)
{
    orva_error("%s: %s\n", what, strerror(errno));
}

// Ends a stream connection: the client stays on its VLAN without a descriptor, so nothing is
// ever written to a number the process has since reused.
static void net_socket_close_connection(SocketBackendState *s)
{
    // Lets cleanup run on a client whose connection has already ended, or whose descriptor
    // net_socket_watch has handed back to the caller.
    if (s->fd < 0)
        return;
    // The handlers go first; after the close the event loop would be watching a number that no
    // longer belongs to this client.
    fd_handler_set(s->fd, nullptr, nullptr, nullptr);
    close(s->fd);
    s->fd = -1;
    s->state = 0;
    s->index = 0;
    mem_free(s->send_rest);
    s->send_rest = nullptr;
    s->send_rest_len = s->send_rest_off = 0;
}

// ---- stream ----

static void net_socket_send(void *opaque);

// Installed only while send_rest exists. Each run sends as much as the socket takes and moves
// send_rest_off on, so a rest of 5000 bytes of which 3000 go out continues at offset 3000 on the
// next event.
static void net_socket_writable(void *opaque)
{
    auto *s = static_cast<SocketBackendState *>(opaque);
    while (s->send_rest_off < s->send_rest_len) {
        ssize_t n = send(s->fd, s->send_rest + s->send_rest_off, s->send_rest_len - s->send_rest_off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // The socket is full again: the handler stays installed and the offset keeps the place.
        if (n < 0 && errno == EAGAIN)
            return;
        // The close has to come before the flush: with fd at -1 net_socket_receive reports each
        // frame as taken, which empties the queue.
        if (n <= 0) {
            net_socket_close_connection(s);
            net_flush_queued_packets(&s->nc);   // the kept frames now go nowhere
            return;
        }
        s->send_rest_off += static_cast<size_t>(n);
    }
    // The rest is cleared before the flush, since net_socket_receive refuses frames while
    // send_rest is set.
    mem_free(s->send_rest);
    s->send_rest = nullptr;
    s->send_rest_len = s->send_rest_off = 0;
    // Write interest is dropped before the flush too. A flushed frame may itself be cut short and
    // install net_socket_writable again; resetting the handlers afterwards would wipe that out and
    // leave its rest stuck.
    fd_handler_set(s->fd, net_socket_send, nullptr, s);
    net_flush_queued_packets(&s->nc);
}

// Sends prefix and frame with one sendmsg. Returning size means the frame is taken, even if part
// of it is only kept in send_rest; 0 asks the VLAN to queue it, and -1 reports an error.
static ssize_t net_socket_receive(VLANClientState *nc, const uint8_t *buf, size_t size)
{
    auto *s = reinterpret_cast<SocketBackendState *>(nc);
    if (s->fd < 0)
        return static_cast<ssize_t>(size);   // the connection has ended: the frame goes nowhere
    // A new frame must not overtake the rest of the previous one, or the peer would read its bytes
    // as part of the older frame.
    if (s->send_rest)
        return 0;
    uint32_t len_be = htonl(static_cast<uint32_t>(size));
    struct iovec iov[2] = {{&len_be, 4}, {const_cast<uint8_t *>(buf), size}};
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n;
    do {
        n = sendmsg(s->fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN)
        return -1;
    // EAGAIN means nothing was sent, so prefix and frame are kept whole.
    size_t done = n < 0 ? 0 : static_cast<size_t>(n);
    size_t total = 4 + size;
    if (done < total) {
        // Keep the rest and wait for the socket to drain, instead of spinning until a stalled
        // peer reads again.
        s->send_rest_len = total - done;
        s->send_rest_off = 0;
        s->send_rest = static_cast<uint8_t *>(mem_alloc(s->send_rest_len));
        // head is the number of prefix bytes still unsent. For a 100-byte frame (total 104) with
        // done = 2, the rest is 102 bytes: the last 2 of the prefix, then the frame from offset 0.
        // With done = 50, head is 0 and the rest is the 54 frame bytes from offset 46.
        size_t head = done < 4 ? 4 - done : 0;
        memcpy(s->send_rest, reinterpret_cast<uint8_t *>(&len_be) + (4 - head), head);
        memcpy(s->send_rest + head, buf + (done > 4 ? done - 4 : 0), s->send_rest_len - head);
        // Reading goes on while the rest waits, so a peer that is slow to read can still be heard.
        fd_handler_set(s->fd, net_socket_send, net_socket_writable, s);
    }
    return static_cast<ssize_t>(size);
}

// The stream reader: length prefixes and frame data, several frames or parts of one per recv.
static void net_socket_send(void *opaque)
{
    auto *s = static_cast<SocketBackendState *>(opaque);
    uint8_t buf[SOCKET_FRAME_MAX];
    ssize_t size = recv(s->fd, buf, sizeof buf, 0);
    if (size < 0) {
        // Nothing to read right now is not an end; the collected part stays in s->buf and the next
        // event carries on from index.
        if (errno == EAGAIN || errno == EINTR)
            return;
        net_socket_close_connection(s);
        return;
    }
    // Zero bytes on a stream means the peer has closed its side; a half-collected frame is
    // discarded with the connection.
    if (size == 0) {
        net_socket_close_connection(s);
        return;
    }
    const uint8_t *p = buf;
    size_t left = static_cast<size_t>(size);
    // Each pass finishes or extends a prefix, then does the same for the data. With 2 prefix bytes
    // already held and 10 received, 2 complete the prefix and the other 8 start the frame.
    while (left > 0) {
        if (s->state == 0) {
            size_t n = 4 - static_cast<size_t>(s->index);
            if (n > left)
                n = left;
            memcpy(s->buf + s->index, p, n);
            p += n;
            left -= n;
            s->index += static_cast<int>(n);
            if (s->index == 4) {
                // Network byte order, matching the htonl on the sending side: bytes 0, 0, 1, 44
                // give 300.
                uint32_t len = static_cast<uint32_t>(s->buf[0]) << 24 | s->buf[1] << 16 | s->buf[2] << 8 | s->buf[3];
                s->index = 0;
                // Checked unsigned and before any data is copied: a length with the top bit set
                // would otherwise pass a signed comparison.
                if (len > SOCKET_FRAME_MAX) {
                    fprintf(stderr, "serious error: oversized packet received,connection terminated.\n");
                    net_socket_close_connection(s);
                    return;
                }
                s->packet_len = static_cast<int>(len);
                s->state = 1;
            }
        }
        // Not an else: it runs in the same pass that completed the prefix. A zero-length frame is
        // therefore delivered at once, even when no bytes are left to start another pass.
        if (s->state == 1) {
            size_t n = static_cast<size_t>(s->packet_len - s->index);
            if (n > left)
                n = left;
            memcpy(s->buf + s->index, p, n);
            p += n;
            left -= n;
            s->index += static_cast<int>(n);
            if (s->index == s->packet_len) {
                net_send_packet(&s->nc, s->buf, s->packet_len);
                s->index = 0;
                s->state = 0;
            }
        }
    }
}

// ---- datagram ----

static ssize_t net_socket_receive_dgram(VLANClientState *nc, const uint8_t *buf, size_t size)
{
    auto *s = reinterpret_cast<SocketBackendState *>(nc);
    return sendto(s->fd, buf, size, 0, reinterpret_cast<struct sockaddr *>(&s->dgram_dst), sizeof s->dgram_dst);
}

// One datagram per event, with no state carried over; receive errors are ignored and the client
// stays.
static void net_socket_send_dgram(void *opaque)
{
    auto *s = static_cast<SocketBackendState *>(opaque);
    // MSG_TRUNC reports a datagram's real length, so one too long for a frame is dropped whole
    // rather than passed on cut.
    ssize_t size = recv(s->fd, s->buf, sizeof s->buf, MSG_TRUNC);
    if (size <= 0 || size > SOCKET_FRAME_MAX)
        return;   // an empty datagram is no end of anything on a datagram socket
    net_send_packet(&s->nc, s->buf, static_cast<int>(size));
}

static void net_socket_cleanup(VLANClientState *nc)
{
    auto *s = reinterpret_cast<SocketBackendState *>(nc);
    net_socket_close_connection(s);
}

// size covers the whole SocketBackendState, which is what makes the casts from the embedded client
// valid.
static NetClientKind net_socket_stream_info = {
    .type = NET_CLIENT_TYPE_SOCKET,
    .size = sizeof(SocketBackendState),
    .receive = net_socket_receive,
    .cleanup = net_socket_cleanup,
};

// Differs from the stream kind only in how a frame is sent.
static NetClientKind net_socket_dgram_info = {
    .type = NET_CLIENT_TYPE_SOCKET,
    .size = sizeof(SocketBackendState),
    .receive = net_socket_receive_dgram,
    .cleanup = net_socket_cleanup,
};

// ---- sockets and addresses ----

int net_parse_host_port(struct sockaddr_in *saddr, const char *str)
{
    const char *colon = strchr(str, ':');
    if (!colon)
        return -1;
    char host[512];
    size_t host_len = static_cast<size_t>(colon - str);
    // Leaves room for the terminator, so the longest host part is 511 characters.
    if (host_len >= sizeof host)
        return -1;
    memcpy(host, str, host_len);
    host[host_len] = '\0';
    memset(saddr, 0, sizeof *saddr);
    saddr->sin_family = AF_INET;
    // An empty host, as in ":1234", gives the wildcard address, which lets a listener accept on
    // all interfaces.
    if (host[0] == '\0') {
        saddr->sin_addr.s_addr = 0;
    } else if (host[0] >= '0' && host[0] <= '9') {
        // A leading digit means a numeric address; such a host is never looked up as a name.
        if (!inet_aton(host, &saddr->sin_addr))
            return -1;
    } else {
        struct hostent *he = gethostbyname(host);
        if (!he || he->h_addrtype != AF_INET)
            return -1;
        memcpy(&saddr->sin_addr, he->h_addr_list[0], sizeof saddr->sin_addr);
    }
    char *end;
    // Base 0 also takes hexadecimal and octal, so "0x50" is port 80.
    long port = strtol(colon + 1, &end, 0);
    if (end == colon + 1)
        return -1;
    saddr->sin_port = htons(static_cast<uint16_t>(port));
    return 0;
}

// Returns a non-blocking socket bound to the group and joined to it, or -1 with nothing left open.
// It binds to the group address itself, which is how net_socket_fd_init_dgram can later learn the
// group of an inherited socket from getsockname.
static int net_socket_mcast_create(const struct sockaddr_in *mcastaddr)
{
    if (!IN_MULTICAST(ntohl(mcastaddr->sin_addr.s_addr))) {
        orva_error("orva: error: specified mcastaddr \"%s\" (0x%08x) does not contain a multicast address\n",
                   inet_ntoa(mcastaddr->sin_addr), ntohl(mcastaddr->sin_addr.s_addr));
        return -1;
    }
    int fd = socket_cloexec(PF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        net_socket_error("socket(PF_INET, SOCK_DGRAM)");
        return -1;
    }
    int val = 1;
    struct ip_mreq imr = {};
    imr.imr_multiaddr = mcastaddr->sin_addr;
    imr.imr_interface.s_addr = htonl(INADDR_ANY);
    const char *failed = nullptr;
    // The chain stops at the first failure, so errno still belongs to the step named in failed.
    // SO_REUSEADDR has to precede bind for several processes on one host to share the port, and
    // the loop option lets them hear each other.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &val, sizeof val) < 0)
        failed = "setsockopt(SOL_SOCKET, SO_REUSEADDR)";
    else if (bind(fd, reinterpret_cast<const struct sockaddr *>(mcastaddr), sizeof *mcastaddr) < 0)
        failed = "bind";
    else if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &imr, sizeof imr) < 0)
        failed = "setsockopt(IP_ADD_MEMBERSHIP)";
    else if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &val, sizeof val) < 0)
        failed = "setsockopt(SOL_IP, IP_MULTICAST_LOOP)";
    if (failed) {
        net_socket_error(failed);
        close(fd);
        return -1;
    }
    fd_set_nonblocking(fd);
    return fd;
}

// Sets only the descriptor, so state and index must be 0 and send_rest null as the client is
// allocated.
static SocketBackendState *net_socket_new(NetClientKind *kind, NetVlan *vlan, const char *model, const char *name,
                                          int fd)
{
    auto *s = reinterpret_cast<SocketBackendState *>(orva_new_net_client(kind, vlan, nullptr, model, name));
    s->fd = fd;
    return s;
}

// Installs the descriptor's handlers; a descriptor the main loop cannot watch takes the new
// client away again (the caller still owns and closes the descriptor).
static bool net_socket_watch(SocketBackendState *s, FdOperation read, FdOperation write)
{
    if (fd_handler_set(s->fd, read, write, s) == 0)
        return true;
    // Detaches the descriptor before the deletion, so the cleanup callback does not close what the
    // caller is about to close. The client must not be touched afterwards.
    s->fd = -1;
    net_delete_client(&s->nc);
    return false;
}

// is_connected here means an inherited socket whose group must be found; 0 means one that
// net_socket_mcast_init has just made.
static SocketBackendState *net_socket_fd_init_dgram(NetVlan *vlan, const char *model, const char *name, int fd,
                                                    int is_connected)
{
    struct sockaddr_in saddr = {};
    // An inherited socket shares its group with the parent: this process takes a fresh
    // membership of its own on the same descriptor number, so it gets its own copy of the
    // group's datagrams.
    if (is_connected) {
        socklen_t len = sizeof saddr;
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&saddr), &len) != 0) {
            fprintf(stderr, "orva: error: init_dgram: fd=%d failed getsockname(): %s\n", fd, strerror(errno));
            return nullptr;
        }
        // A wildcard address names no group, so there would be nowhere to send.
        if (saddr.sin_addr.s_addr == 0) {
            fprintf(stderr, "orva: error: init_dgram: fd=%d unbound, cannot setup multicast dst addr\n", fd);
            return nullptr;
        }
        int newfd = net_socket_mcast_create(&saddr);
        if (newfd < 0)
            return nullptr;   // the caller closes the inherited descriptor
        // The new socket takes over the caller's descriptor number, so the caller's copy of fd
        // stays valid; the spare number is then closed.
        dup2(newfd, fd);
        close(newfd);
    }
    SocketBackendState *s = net_socket_new(&net_socket_dgram_info, vlan, model, name, fd);
    if (!net_socket_watch(s, net_socket_send_dgram, nullptr))
        return nullptr;
    // This text remains only for inherited sockets. With is_connected 0, saddr is still all zero
    // and net_socket_mcast_init replaces the string.
    snprintf(s->nc.info_str, sizeof s->nc.info_str, "socket: fd=%d (%s mcast=%s:%d)", fd,
             is_connected ? "cloned" : "", inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
    if (is_connected)
        s->dgram_dst = saddr;
    return s;
}

// Runs once, when a pending connect has finished, and swaps itself for the reader. A failed
// attempt also makes the socket writable; its error then comes out of recv, which ends the
// connection.
static void net_socket_connected(void *opaque)
{
    auto *s = static_cast<SocketBackendState *>(opaque);
    fd_handler_set(s->fd, net_socket_send, nullptr, s);
}

static SocketBackendState *net_socket_fd_init_stream(NetVlan *vlan, const char *model, const char *name, int fd,
                                                     int is_connected)
{
    // Sends never block: a frame that does not fit waits in the client (see the receive).
    fd_set_nonblocking(fd);
    SocketBackendState *s = net_socket_new(&net_socket_stream_info, vlan, model, name, fd);
    // A socket still connecting is watched for writing only; reading starts in
    // net_socket_connected.
    if (!net_socket_watch(s, is_connected ? net_socket_send : nullptr, is_connected ? nullptr : net_socket_connected))
        return nullptr;
    snprintf(s->nc.info_str, sizeof s->nc.info_str, "socket: fd=%d", fd);
    return s;
}

// Chooses by the real socket type, as a descriptor given with fd= may be either. On null the
// caller still owns fd and has to close it.
static SocketBackendState *net_socket_fd_init(NetVlan *vlan, const char *model, const char *name, int fd,
                                              int is_connected)
{
    int so_type = -1;
    socklen_t optlen = sizeof so_type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &so_type, &optlen) < 0) {
        fprintf(stderr, "orva: error: getsockopt(SO_TYPE) for fd=%d failed\n", fd);
        return nullptr;
    }
    switch (so_type) {
    case SOCK_DGRAM: return net_socket_fd_init_dgram(vlan, model, name, fd, is_connected);
    case SOCK_STREAM: return net_socket_fd_init_stream(vlan, model, name, fd, is_connected);
    default:
        fprintf(stderr, "orva: warning: socket type=%d for fd=%d is not SOCK_DGRAM or SOCK_STREAM\n", so_type, fd);
        return net_socket_fd_init_stream(vlan, model, name, fd, is_connected);
    }
}

// The listener stays registered, so each connection becomes a further client on the same VLAN,
// under the same model and name.
static void net_socket_accept(void *opaque)
{
    auto *s = static_cast<SocketListenState *>(opaque);
    struct sockaddr_in saddr;
    socklen_t len;
    int fd;
    do {
        // accept overwrites len with the address size, so each retry starts from the full size.
        len = sizeof saddr;
        fd = accept_cloexec(s->fd, reinterpret_cast<struct sockaddr *>(&saddr), &len);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    // An accepted socket is already connected, so its reader is installed at once.
    SocketBackendState *client = net_socket_fd_init(s->vlan, s->model, s->name, fd, 1);
    if (!client) {
        close(fd);
        return;
    }
    snprintf(client->nc.info_str, sizeof client->nc.info_str, "socket: connection from %s:%d",
             inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
}

// The address parsed and a non-blocking TCP socket made for it; -1 after the message.
static int net_socket_tcp_open(struct sockaddr_in *saddr, const char *host_str)
{
    if (net_parse_host_port(saddr, host_str) < 0)
        return -1;
    int fd = socket_cloexec(PF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        net_socket_error("socket");
        return -1;
    }
    // Set before connect, which then returns EINPROGRESS instead of stalling the program.
    fd_set_nonblocking(fd);
    return fd;
}

static int net_socket_listen_init(NetVlan *vlan, const char *model, const char *name, const char *host_str)
{
    struct sockaddr_in saddr;
    int fd = net_socket_tcp_open(&saddr, host_str);
    if (fd < 0)
        return -1;
    int val = 1;
    // Lets the port be bound again while old connections on it linger in TIME_WAIT. Its result is
    // not needed, as a port that cannot be had shows up in bind.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &val, sizeof val);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&saddr), sizeof saddr) < 0) {
        net_socket_error("bind");
        close(fd);
        return -1;
    }
    if (listen(fd, 0) < 0) {
        net_socket_error("listen");
        close(fd);
        return -1;
    }
    // Lives on after this function as the handler's argument, hence the copies of model and name.
    auto *s = mem_new_zeroed<SocketListenState>();
    s->vlan = vlan;
    s->model = str_dup(model);
    s->name = name ? str_dup(name) : nullptr;
    s->fd = fd;
    if (fd_handler_set(fd, net_socket_accept, nullptr, s) < 0) {
        close(fd);
        return -1;
    }
    return 0;
}

static int net_socket_connect_init(NetVlan *vlan, const char *model, const char *name, const char *host_str)
{
    struct sockaddr_in saddr;
    int fd = net_socket_tcp_open(&saddr, host_str);
    if (fd < 0)
        return -1;
    // Stays 0 when the connect is still under way; net_socket_fd_init then waits for writability
    // before reading.
    int connected = 0;
    for (;;) {
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&saddr), sizeof saddr) == 0) {
            connected = 1;
            break;
        }
        if (errno == EINTR || errno == EAGAIN)
            continue;
        if (errno == EINPROGRESS)
            break;
        net_socket_error("connect");
        close(fd);
        return -1;
    }
    SocketBackendState *s = net_socket_fd_init(vlan, model, name, fd, connected);
    if (!s) {
        close(fd);
        return -1;
    }
    snprintf(s->nc.info_str, sizeof s->nc.info_str, "socket: connect to %s:%d", inet_ntoa(saddr.sin_addr),
             ntohs(saddr.sin_port));
    return 0;
}

static int net_socket_mcast_init(NetVlan *vlan, const char *model, const char *name, const char *host_str)
{
    struct sockaddr_in saddr;
    if (net_parse_host_port(&saddr, host_str) < 0)
        return -1;
    int fd = net_socket_mcast_create(&saddr);
    if (fd < 0)
        return -1;
    SocketBackendState *s = net_socket_fd_init(vlan, model, name, fd, 0);
    if (!s) {
        close(fd);
        return -1;
    }
    // net_socket_fd_init_dgram fills in the destination only for inherited sockets, so it is set
    // here.
    s->dgram_dst = saddr;
    snprintf(s->nc.info_str, sizeof s->nc.info_str, "socket: mcast=%s:%d", inet_ntoa(saddr.sin_addr),
             ntohs(saddr.sin_port));
    return 0;
}

// Returns 0 or -1. Each branch rejects only the options tested after it, because the earlier ones
// are known to be absent by then: fd= with listen= fails in the first branch, listen= with mcast=
// in the second. With listen= success means a listener, not yet a client.
int net_init_socket(OptionSet *opts, Monitor *mon, const char *name, NetVlan *vlan)
{
    const char *fd_param = orva_opt_get(opts, "fd");
    const char *listen_param = orva_opt_get(opts, "listen");
    const char *connect_param = orva_opt_get(opts, "connect");
    const char *mcast_param = orva_opt_get(opts, "mcast");
    if (fd_param) {
        if (listen_param || connect_param || mcast_param) {
            orva_error("listen=, connect= and mcast= is invalid with fd=\n");
            return -1;
        }
        int fd = net_handle_fd_param(mon, fd_param);
        if (fd == -1)
            return -1;
        // The 1 declares a stream already connected, or a datagram socket already bound to its
        // group.
        if (!net_socket_fd_init(vlan, "socket", name, fd, 1)) {
            close(fd);
            return -1;
        }
        return 0;
    }
    if (listen_param) {
        if (connect_param || mcast_param) {
            orva_error("fd=, connect= and mcast= is invalid with listen=\n");
            return -1;
        }
        return net_socket_listen_init(vlan, "socket", name, listen_param);
    }
    if (connect_param) {
        if (mcast_param) {
            orva_error("fd=, listen= and mcast= is invalid with connect=\n");
            return -1;
        }
        return net_socket_connect_init(vlan, "socket", name, connect_param);
    }
    if (mcast_param)
        return net_socket_mcast_init(vlan, "socket", name, mcast_param);
    orva_error("-socket requires fd=, listen=, connect= or mcast=\n");
    return -1;
}
