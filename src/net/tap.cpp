// The tap back-end: a VLAN or a -netdev peer joined to a host TAP interface, with its
// configuration scripts, the virtio network header and flow control in both directions.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/cutils.h"
#include "core/error.h"
#include "core/event-loop.h"
#include "core/option.h"
#include "core/osdep.h"
#include "monitor/monitor-io.h"
#include "net/net.h"
#include "net/tap-linux.h"

constexpr size_t TAP_BUFSIZE = 0x11000;   // a 65536-byte frame with room for its headers
constexpr size_t TAP_VNET_HDR_LEN = 10;   // flags, GSO type, header length, GSO size, csum start/offset

struct TapBackendState {
    VLANClientState nc;
    int fd;
    char down_script[1024];
    char down_script_arg[128];
    uint8_t buf[TAP_BUFSIZE];
    unsigned read_poll : 1;
    unsigned write_poll : 1;
    unsigned has_vnet_hdr : 1;
    unsigned using_vnet_hdr : 1;
    unsigned has_ufo : 1;
};

static void tap_send(void *opaque);
static void tap_writable(void *opaque);

static int tap_can_send(void *opaque)
{
    auto *s = static_cast<TapBackendState *>(opaque);
    return net_can_send_packet(&s->nc);
}

static void tap_update_fd_handler(TapBackendState *s)
{
    fd_handler_set_polled(s->fd, s->read_poll ? tap_can_send : nullptr, s->read_poll ? tap_send : nullptr,
                          s->write_poll ? tap_writable : nullptr, s);
}

static void tap_read_poll(TapBackendState *s, int enable)
{
    s->read_poll = enable ? 1 : 0;
    tap_update_fd_handler(s);
}

static void tap_write_poll(TapBackendState *s, int enable)
{
    s->write_poll = enable ? 1 : 0;
    tap_update_fd_handler(s);
}

static void tap_writable(void *opaque)
{
    auto *s = static_cast<TapBackendState *>(opaque);
    tap_write_poll(s, 0);
    net_flush_queued_packets(&s->nc);
}

// ---- to the host ----

static ssize_t tap_write_packet(TapBackendState *s, const struct iovec *iov, int iovcnt)
{
    ssize_t len;
    do {
        len = writev(s->fd, iov, iovcnt);
    } while (len == -1 && errno == EINTR);
    if (len == -1 && errno == EAGAIN) {
        // The kernel's queue is full: keep the frame queued and go on when it drains.
        tap_write_poll(s, 1);
        return 0;
    }
    return len;
}

// With a header the host expects and the peer does not write, the frame gets an empty one.
static ssize_t tap_receive_iov(VLANClientState *nc, const struct iovec *iov, int iovcnt)
{
    auto *s = reinterpret_cast<TapBackendState *>(nc);
    if (!s->has_vnet_hdr || s->using_vnet_hdr)
        return tap_write_packet(s, iov, iovcnt);
    uint8_t hdr[TAP_VNET_HDR_LEN] = {};
    std::vector<struct iovec> parts(static_cast<size_t>(iovcnt) + 1);
    parts[0] = {hdr, sizeof hdr};
    std::copy(iov, iov + iovcnt, parts.begin() + 1);
    return tap_write_packet(s, parts.data(), iovcnt + 1);
}

static ssize_t tap_receive_raw(VLANClientState *nc, const uint8_t *buf, size_t size)
{
    auto *s = reinterpret_cast<TapBackendState *>(nc);
    uint8_t hdr[TAP_VNET_HDR_LEN] = {};
    struct iovec iov[2];
    int n = 0;
    if (s->has_vnet_hdr)
        iov[n++] = {hdr, sizeof hdr};
    iov[n++] = {const_cast<uint8_t *>(buf), size};
    return tap_write_packet(s, iov, n);
}

static ssize_t tap_receive(VLANClientState *nc, const uint8_t *buf, size_t size)
{
    auto *s = reinterpret_cast<TapBackendState *>(nc);
    if (s->has_vnet_hdr && !s->using_vnet_hdr)
        return tap_receive_raw(nc, buf, size);
    struct iovec iov = {const_cast<uint8_t *>(buf), size};
    return tap_write_packet(s, &iov, 1);
}

// ---- from the host ----

static void tap_send_completed(VLANClientState *nc, ssize_t)
{
    tap_read_poll(reinterpret_cast<TapBackendState *>(nc), 1);
}

static void tap_send(void *opaque)
{
    auto *s = static_cast<TapBackendState *>(opaque);
    ssize_t sent;
    do {
        ssize_t size = read(s->fd, s->buf, sizeof s->buf);
        if (size <= 0)
            break;
        const uint8_t *frame = s->buf;
        if (s->has_vnet_hdr && !s->using_vnet_hdr) {
            // A read shorter than its header carries no frame at all.
            if (size < static_cast<ssize_t>(TAP_VNET_HDR_LEN)) {
                sent = 1;
                continue;
            }
            frame += TAP_VNET_HDR_LEN;
            size -= TAP_VNET_HDR_LEN;
        }
        sent = net_send_packet_async(&s->nc, frame, static_cast<int>(size), tap_send_completed);
        if (sent == 0)
            tap_read_poll(s, 0);   // the receiver is full: wait for its flush
    } while (sent > 0 && net_can_send_packet(&s->nc));
}

// ---- scripts ----

// Runs the script with the interface's name, the whole program waiting for it. SIGCHLD is
// blocked so that the program's own reaper cannot take the child's status first.
static int launch_script(const char *setup_script, const char *ifname, int fd)
{
    sigset_t mask, oldmask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigprocmask(SIG_BLOCK, &mask, &oldmask);
    pid_t pid = fork();
    if (pid == 0) {
        // Everything but the standard descriptors and the tap: close_range takes no time, where a
        // loop up to a high open-file limit took seconds.
        if (fd > 3)
            close_range(3, static_cast<unsigned>(fd - 1), 0);
        close_range(static_cast<unsigned>(fd < 3 ? 3 : fd + 1), ~0u, 0);
        char *args[3] = {const_cast<char *>(setup_script), const_cast<char *>(ifname), nullptr};
        execv(setup_script, args);
        _exit(1);
    }
    int ok = 0;
    if (pid > 0) {
        int status;
        pid_t r;
        do {
            r = waitpid(pid, &status, 0);
        } while (r != pid && (r >= 0 || errno == EINTR));
        ok = r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    sigprocmask(SIG_SETMASK, &oldmask, nullptr);
    if (ok)
        return 0;
    fprintf(stderr, "%s: could not launch network script\n", setup_script);
    return -1;
}

static void tap_cleanup(VLANClientState *nc)
{
    auto *s = reinterpret_cast<TapBackendState *>(nc);
    net_purge_queued_packets(nc);
    if (s->down_script[0])
        launch_script(s->down_script, s->down_script_arg, s->fd);
    tap_read_poll(s, 0);
    tap_write_poll(s, 0);
    close(s->fd);
}

static NetClientKind net_tap_info = {
    .type = NET_CLIENT_TYPE_TAP,
    .size = sizeof(TapBackendState),
    .receive = tap_receive,
    .receive_raw = tap_receive_raw,
    .receive_iov = tap_receive_iov,
    .cleanup = tap_cleanup,
};

static TapBackendState *tap_of(VLANClientState *nc)
{
    ORVA_ASSERT(nc->info->type == NET_CLIENT_TYPE_TAP);
    return reinterpret_cast<TapBackendState *>(nc);
}

int tap_has_vnet_hdr(VLANClientState *nc)
{
    return tap_of(nc)->has_vnet_hdr;
}

int tap_has_ufo(VLANClientState *nc)
{
    return tap_of(nc)->has_ufo;
}

void tap_using_vnet_hdr(VLANClientState *nc, int using_vnet_hdr)
{
    TapBackendState *s = tap_of(nc);
    ORVA_ASSERT(s->has_vnet_hdr == static_cast<unsigned>(using_vnet_hdr));
    s->using_vnet_hdr = using_vnet_hdr ? 1 : 0;
}

void tap_set_offload(VLANClientState *nc, int csum, int tso4, int tso6, int ecn, int ufo)
{
    tap_fd_set_offload(tap_of(nc)->fd, csum, tso4, tso6, ecn, ufo);
}

// ---- creation ----

// Opens the tap of the options and runs its configuration script; the interface's name goes
// back into "ifname".
static int net_tap_init(OptionSet *opts, int *vnet_hdr)
{
    if (!orva_opt_get(opts, "script"))
        orva_opt_set(opts, "script", "/etc/orva-ifup");
    if (!orva_opt_get(opts, "downscript"))
        orva_opt_set(opts, "downscript", "/etc/orva-ifdown");
    char ifname[128];
    str_copy_bounded(ifname, sizeof ifname, orva_opt_get(opts, "ifname") ? orva_opt_get(opts, "ifname") : "");
    *vnet_hdr = orva_opt_get_bool(opts, "vnet_hdr", 1);
    int required = orva_opt_get(opts, "vnet_hdr") && *vnet_hdr;
    int fd;
    do {
        fd = tap_open(ifname, sizeof ifname, vnet_hdr, required);
    } while (fd == -1 && errno == EINTR);
    if (fd < 0)
        return -1;
    const char *setup_script = orva_opt_get(opts, "script");
    if (setup_script[0] && strcmp(setup_script, "no") && launch_script(setup_script, ifname, fd) < 0) {
        close(fd);
        return -1;
    }
    orva_opt_set(opts, "ifname", ifname);
    return fd;
}

int net_init_tap(OptionSet *opts, Monitor *mon, const char *name, NetVlan *vlan)
{
    int fd, vnet_hdr = 0;
    if (const char *fd_param = orva_opt_get(opts, "fd")) {
        if (orva_opt_get(opts, "ifname") || orva_opt_get(opts, "script") || orva_opt_get(opts, "downscript") ||
            orva_opt_get(opts, "vnet_hdr")) {
            orva_error("ifname=, script=, downscript= and vnet_hdr= is invalid with fd=\n");
            return -1;
        }
        fd = net_handle_fd_param(mon, fd_param);
        if (fd == -1)
            return -1;
        fd_set_nonblocking(fd);
        vnet_hdr = tap_probe_vnet_hdr(fd);
    } else {
        fd = net_tap_init(opts, &vnet_hdr);
        if (fd == -1)
            return -1;
    }

    auto *s = reinterpret_cast<TapBackendState *>(orva_new_net_client(&net_tap_info, vlan, nullptr, "tap", name));
    s->fd = fd;
    s->has_vnet_hdr = vnet_hdr ? 1 : 0;
    s->using_vnet_hdr = 0;
    s->has_ufo = tap_probe_has_ufo(fd) ? 1 : 0;
    tap_fd_set_offload(fd, 0, 0, 0, 0, 0);
    tap_read_poll(s, 1);

    if (tap_set_sndbuf(fd, static_cast<long long>(orva_opt_get_size(opts, "sndbuf", 1048576)),
                       orva_opt_get(opts, "sndbuf") != nullptr) < 0)
        return -1;   // the client stays, as the interface itself is fine

    if (orva_opt_get(opts, "fd")) {
        snprintf(s->nc.info_str, sizeof s->nc.info_str, "fd=%d", fd);
    } else {
        const char *ifname = orva_opt_get(opts, "ifname");
        const char *script = orva_opt_get(opts, "script");
        const char *downscript = orva_opt_get(opts, "downscript");
        snprintf(s->nc.info_str, sizeof s->nc.info_str, "ifname=%s,script=%s,downscript=%s", ifname, script,
                 downscript);
        if (strcmp(downscript, "no")) {
            str_copy_bounded(s->down_script, sizeof s->down_script, downscript);
            str_copy_bounded(s->down_script_arg, sizeof s->down_script_arg, ifname);
        }
    }
    return 0;
}
