// Migration over sockets: "tcp:host:port" (IPv4) and "unix:path", the outgoing job's
// non-blocking connect and the incoming listener that accepts and loads a stream.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/event-loop.h"
#include "core/osdep.h"
#include "migration/migration.h"
#include "monitor/monitor-io.h"
#include "net/net.h"
#include "state/state-stream.h"

namespace {

int socket_write(StreamMigrationJob *s, const void *buf, int size)
{
    return static_cast<int>(send(s->fd, buf, size, 0));
}


void migration_socket_connected(void *opaque)
{
    auto *s = static_cast<StreamMigrationJob *>(opaque);
    int val = 0;
    socklen_t len = sizeof(val);
    int ret;
    do {
        ret = getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &val, &len);
    } while (ret == -1 && errno == EINTR);
    if (ret < 0) {
        stream_migration_fail(s);
        return;
    }
    fd_handler_set_polled(s->fd, nullptr, nullptr, nullptr, nullptr);
    if (val == 0)
        stream_migration_begin(s);
    else
        stream_migration_fail(s);
}

// Connects the job's non-blocking socket: at once, later through the write handler, or not at all
// (the job is freed and null returned).
MigrationJob *migration_socket_connect(StreamMigrationJob *s, const struct sockaddr *addr, socklen_t len)
{
    int ret;
    do {
        ret = connect(s->fd, addr, len);
        if (ret == -1)
            ret = -errno;
        if (ret == -EINPROGRESS || ret == -EAGAIN)
            fd_handler_set_polled(s->fd, nullptr, nullptr, migration_socket_connected, s);
    } while (ret == -EINTR);
    if (ret >= 0) {
        stream_migration_begin(s);
    } else if (ret != -EINPROGRESS && ret != -EAGAIN) {
        close(s->fd);
        if (s->monitor)
            monitor_input_release(s->monitor);
        free(s);
        return nullptr;
    }
    return &s->job;
}

StreamMigrationJob *migration_socket_job(int domain, uint64_t bandwidth, int detach, int blk, int inc,
                                         int (*write_fn)(StreamMigrationJob *, const void *, int))
{
    int fd = socket_cloexec(domain, SOCK_STREAM, 0);
    if (fd < 0)
        return nullptr;
    fd_set_nonblocking(fd);
    StreamMigrationJob *s = stream_migration_new(bandwidth, detach, blk, inc);
    s->fd = fd;
    s->write_transport = write_fn;
    s->close_transport = stream_migration_fd_close;
    return s;
}

bool migration_unix_address(struct sockaddr_un *addr, const char *path)
{
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr->sun_path))
        return false;
    strcpy(addr->sun_path, path);
    return true;
}

// Accepts one connection on a listening socket and loads it; tcp then starts the machine, unix
// leaves it stopped. The listener stays until a stream loaded.
void migration_accept(int listen_fd, int start)
{
    int c;
    do {
        c = accept_cloexec(listen_fd, nullptr, nullptr);
    } while (c == -1 && errno == EINTR);
    if (c == -1) {
        fprintf(stderr, "could not accept migration connection\n");
        return;
    }
    StateStream *f = stream_open_socket(c);
    if (!f) {
        fprintf(stderr, "could not orva_fopen socket\n");
        close(c);
        return;
    }
    if (migration_incoming_load(f) >= 0) {
        fd_handler_set_polled(listen_fd, nullptr, nullptr, nullptr, nullptr);
        close(listen_fd);
        migration_incoming_done(start);
    }
    stream_close(f);
    close(c);
}

void migration_accept_tcp(void *opaque)
{
    migration_accept(static_cast<int>(reinterpret_cast<intptr_t>(opaque)), 1);
}

void migration_accept_unix(void *opaque)
{
    migration_accept(static_cast<int>(reinterpret_cast<intptr_t>(opaque)), 0);
}

} // namespace

MigrationJob *migration_open_tcp(Monitor *mon, const char *host_port, uint64_t bandwidth, int detach, int blk,
                                 int inc)
{
    struct sockaddr_in addr;
    if (net_parse_host_port(&addr, host_port) < 0)
        return nullptr;
    StreamMigrationJob *s = migration_socket_job(PF_INET, bandwidth, detach, blk, inc, socket_write);
    if (!s)
        return nullptr;
    if (!detach)
        stream_migration_hold_monitor(s, mon);
    return migration_socket_connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
}

MigrationJob *migration_open_unix(Monitor *mon, const char *path, uint64_t bandwidth, int detach, int blk,
                                  int inc)
{
    struct sockaddr_un addr;
    if (!migration_unix_address(&addr, path))
        return nullptr;
    StreamMigrationJob *s =
        migration_socket_job(PF_UNIX, bandwidth, detach, blk, inc, stream_migration_fd_write);
    if (!s)
        return nullptr;
    // The monitor is held once the connection is established or under way; before that a
    // refused connect frees the job without ever holding it.
    int ret;
    do {
        ret = connect(s->fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
    } while (ret == -1 && errno == EINTR);
    if (ret == -1 && errno != EINPROGRESS && errno != EAGAIN) {
        close(s->fd);
        free(s);
        return nullptr;
    }
    if (!detach)
        stream_migration_hold_monitor(s, mon);
    if (ret == 0)
        stream_migration_begin(s);
    else
        fd_handler_set_polled(s->fd, nullptr, nullptr, migration_socket_connected, s);
    return &s->job;
}

int migration_listen_tcp(const char *host_port)
{
    struct sockaddr_in addr;
    if (net_parse_host_port(&addr, host_port) < 0) {
        fprintf(stderr, "invalid host/port combination: %s\n", host_port);
        return -EINVAL;
    }
    int fd = socket_cloexec(PF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -errno;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0 || listen(fd, 1) < 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    fd_handler_set_polled(fd, nullptr, migration_accept_tcp, nullptr, reinterpret_cast<void *>(intptr_t(fd)));
    return 0;
}

int migration_listen_unix(const char *path)
{
    struct sockaddr_un addr;
    int fd = socket_cloexec(PF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        fprintf(stderr, "Could not open unix socket: %s\n", strerror(errno));
        return -EINVAL;
    }
    if (!migration_unix_address(&addr, path)) {
        fprintf(stderr, "bind(unix:%s): %s\n", path, strerror(ENAMETOOLONG));
        close(fd);
        return -EINVAL;
    }
    // Only a stale socket is taken away: a path naming any other file is left alone, and the
    // bind below then fails.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
        fprintf(stderr, "bind(unix:%s): %s\n", path, strerror(errno));
        close(fd);
        return -EINVAL;
    }
    if (listen(fd, 1) < 0) {
        fprintf(stderr, "listen(unix:%s): %s\n", path, strerror(errno));
        close(fd);
        return -EINVAL;
    }
    fd_handler_set_polled(fd, nullptr, migration_accept_unix, nullptr, reinterpret_cast<void *>(intptr_t(fd)));
    return 0;
}
