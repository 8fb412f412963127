// Migration over a descriptor: "fd:name" takes a descriptor passed to the monitor with getfd;
// at the destination "fd:N" reads the stream from descriptor N, inherited from the parent.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "core/event-loop.h"
#include "migration/migration.h"
#include "monitor/monitor-io.h"
#include "state/state-stream.h"

namespace {

void migration_load_fd(void *opaque)
{
    auto *f = static_cast<StateStream *>(opaque);
    fd_handler_set_polled(stream_fd(f), nullptr, nullptr, nullptr, nullptr);
    if (migration_incoming_load(f) >= 0)
        migration_incoming_done(1);
    stream_close(f);
}

} // namespace

MigrationJob *migration_open_fd(Monitor *mon, const char *fdname, uint64_t bandwidth, int detach, int blk,
                                int inc)
{
    int fd = monitor_take_passed_fd(mon, fdname);
    if (fd == -1)
        return nullptr;
    if (fcntl(fd, F_SETFL, O_NONBLOCK) == -1) {
        close(fd);
        return nullptr;
    }
    StreamMigrationJob *s = stream_migration_new(bandwidth, detach, blk, inc);
    s->fd = fd;
    s->write_transport = stream_migration_fd_write;
    s->close_transport = stream_migration_fd_close;
    if (!detach)
        stream_migration_hold_monitor(s, mon);
    stream_migration_begin(s);
    return &s->job;
}

int migration_listen_fd(const char *text)
{
    char *end;
    long fd = strtol(text, &end, 0);
    if (end == text || *end || fd < 0 || fd > INT32_MAX)
        return -EINVAL;
    StateStream *f = orva_fdopen(static_cast<int>(fd), "rb");
    if (!f)
        return -errno;
    fd_handler_set_polled(static_cast<int>(fd), nullptr, migration_load_fd, nullptr, f);
    return 0;
}
