// The migration core: settings, the outgoing job's state machine over the rate-limited stream,
// the migrate commands with info migrate, and the dispatch of an incoming migration by URI.
#include "migration/migration.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/select.h>
#include <unistd.h>

#include "block/aio.h"
#include "block/block.h"
#include "core/event-loop.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "exec/ram-section.h"
#include "json/json-parser.h"
#include "json/odict.h"
#include "json/oobject.h"
#include "migration/block-migration.h"
#include "migration/rate-limited-stream.h"
#include "monitor/monitor-io.h"
#include "net/announce.h"
#include "state/savevm.h"

namespace {

uint64_t migration_max_downtime = 30000000;
uint32_t migration_max_bandwidth = MIGRATION_DEFAULT_BANDWIDTH;
MigrationJob *current_migration;

StreamMigrationJob *stream_job(MigrationJob *job)
{
    return reinterpret_cast<StreamMigrationJob *>(job);
}

void stream_migration_remove_handlers(StreamMigrationJob *s)
{
    if (s->fd != -1)
        fd_handler_set_polled(s->fd, nullptr, nullptr, nullptr, nullptr);
}

void stream_migration_release_monitor(StreamMigrationJob *s)
{
    if (s->monitor) {
        monitor_input_release(s->monitor);
        s->monitor = nullptr;
    }
}

// Cleanup that reports how the transport ended: 0, negative on failure, 1 when the transport
// learns later (the monitor stays held until then).
int stream_migration_close_all(StreamMigrationJob *s)
{
    stream_migration_remove_handlers(s);
    int ret = 0;
    if (s->stream) {
        // Only a completing job waits for its data to leave; a cancelled or failed one drops it.
        if (s->state != MIG_STATE_ACTIVE)
            rate_limited_stream_abandon(s->stream);
        ret = stream_close(s->stream);
        s->stream = nullptr;
    }
    if (s->fd != -1) {
        int r = s->close_transport(s);
        if (ret == 0)
            ret = r;
    }
    if (ret != 1)
        stream_migration_release_monitor(s);
    s->fd = -1;
    return ret;
}

void migrate_put_status(ODict *dict, const char *name, uint64_t sent, uint64_t left, uint64_t total)
{
    odict_store_obj(dict, name,
                    json_parse_formatted("{ 'transferred': %lld, 'remaining': %lld, 'total': %lld }",
                                         (long long)sent, (long long)left, (long long)total));
}

void migrate_print_status(Monitor *mon, const char *name, const ODict *status)
{
    monitor_printf(mon, "transferred %s: %llu kbytes\n", name,
                   (unsigned long long)odict_get_int64(status, "transferred") >> 10);
    monitor_printf(mon, "remaining %s: %llu kbytes\n", name,
                   (unsigned long long)odict_get_int64(status, "remaining") >> 10);
    monitor_printf(mon, "total %s: %llu kbytes\n", name, (unsigned long long)odict_get_int64(status, "total") >> 10);
}

bool migration_has_prefix(const char *uri, const char *prefix, const char **rest)
{
    size_t n = strlen(prefix);
    if (strncmp(uri, prefix, n))
        return false;
    *rest = uri + n;
    return true;
}

} // namespace

uint64_t migration_downtime_limit()
{
    return migration_max_downtime;
}

void migration_set_downtime_limit(uint64_t ns)
{
    migration_max_downtime = ns;
}

static const RamMigrationHooks migration_ram_hooks = {migration_downtime_limit};

__attribute__((constructor)) static void migration_ram_hooks_install() { ram_migration_hooks = &migration_ram_hooks; }

uint32_t migration_bandwidth_limit()
{
    return migration_max_bandwidth;
}

MigrationJob *migration_current_job()
{
    return current_migration;
}

// A value past 32 bits saturates: "4G" cut to 32 bits would be 0 and stop the stream for good.
uint32_t migration_parse_speed(const char *text)
{
    char *end;
    double d = strtod(text, &end);
    switch (*end) {
    case 'G':
    case 'g':
        d *= 1073741824.0;
        break;
    case 'M':
    case 'm':
        d *= 1048576.0;
        break;
    case 'K':
    case 'k':
        d *= 1024.0;
        break;
    default:
        break;
    }
    if (!(d > 0))
        return 0;
    if (d >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(d);
}

uint64_t migration_parse_downtime(const char *text)
{
    char *end;
    double d = strtod(text, &end);
    if (!strcmp(end, "ms"))
        d *= 1e6;
    else if (!strcmp(end, "us"))
        d *= 1e3;
    else if (strcmp(end, "ns"))
        d *= 1e9;
    if (!(d > 0))
        return 0;
    if (d >= 18446744073709551615.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(d);
}

void do_migrate(Monitor *mon, const ODict *args, OObject **)
{
    int detach = static_cast<int>(odict_get_int64_default(args, "detach", 0));
    int blk = static_cast<int>(odict_get_int64_default(args, "blk", 0));
    int inc = static_cast<int>(odict_get_int64_default(args, "inc", 0));
    const char *uri = odict_get_string(args, "uri");

    if (current_migration && current_migration->status(current_migration) == MIG_STATE_ACTIVE) {
        monitor_printf(mon, "migration already in progress\n");
        return;
    }
    // A control monitor cannot wait for the end: the migration runs detached and the reply is
    // plain success instead of an error about the notice it could not print.
    if (mon->control)
        detach = 1;

    using OpenFn = MigrationJob *(*)(Monitor *, const char *, uint64_t, int, int, int);
    static const struct {
        const char *prefix;
        OpenFn open;
    } transports[] = {
        {"tcp:", migration_open_tcp},
        {"exec:", migration_open_exec},
        {"unix:", migration_open_unix},
        {"fd:", migration_open_fd},
    };
    const char *rest = nullptr;
    OpenFn open = nullptr;
    for (const auto &t : transports)
        if (migration_has_prefix(uri, t.prefix, &rest)) {
            open = t.open;
            break;
        }
    if (!open) {
        monitor_printf(mon, "unknown migration protocol: %s\n", uri);
        monitor_printf(mon, "migration failed\n");
        return;
    }
    MigrationJob *job = open(mon, rest, migration_max_bandwidth, detach, blk, inc);
    if (!job) {
        monitor_printf(mon, "migration failed\n");
        return;
    }
    if (current_migration)
        current_migration->release(current_migration);
    current_migration = job;
}

void do_migrate_cancel(Monitor *, const ODict *, OObject **)
{
    if (current_migration)
        current_migration->cancel(current_migration);
}

void do_migrate_set_speed(Monitor *, const ODict *args)
{
    migration_max_bandwidth = migration_parse_speed(odict_get_string(args, "value"));
    if (current_migration) {
        StreamMigrationJob *s = stream_job(current_migration);
        if (s->stream)
            stream_set_rate_limit(s->stream, migration_max_bandwidth);
    }
}

void do_migrate_set_downtime(Monitor *, const ODict *args)
{
    migration_max_downtime = migration_parse_downtime(odict_get_string(args, "value"));
}

void do_info_migrate(Monitor *, OObject **ret_data)
{
    if (!current_migration)
        return;
    switch (current_migration->status(current_migration)) {
    case MIG_STATE_COMPLETED:
        *ret_data = json_parse_formatted("{ 'status': 'completed' }");
        break;
    case MIG_STATE_CANCELLED:
        *ret_data = json_parse_formatted("{ 'status': 'cancelled' }");
        break;
    case MIG_STATE_ERROR:
        *ret_data = json_parse_formatted("{ 'status': 'failed' }");
        break;
    case MIG_STATE_ACTIVE: {
        OObject *obj = json_parse_formatted("{ 'status': 'active' }");
        ODict *dict = oobject_as_odict(obj);
        migrate_put_status(dict, "ram", ram_migration_bytes_sent(), ram_migration_bytes_left(),
                           ram_migration_bytes_total());
        if (block_migration_active())
            migrate_put_status(dict, "disk", block_migration_bytes_sent(), block_migration_bytes_left(),
                               block_migration_bytes_total());
        *ret_data = obj;
        break;
    }
    default:
        break;
    }
}

void do_info_migrate_print(Monitor *mon, const OObject *data)
{
    const ODict *d = oobject_as_odict(const_cast<OObject *>(data));
    monitor_printf(mon, "Migration status: %s\n", odict_get_string(d, "status"));
    for (const char *name : {"ram", "disk"})
        if (odict_has_key(d, name))
            migrate_print_status(mon, name, oobject_as_odict(odict_lookup(d, name)));
}

// ---- the job ----

StreamMigrationJob *stream_migration_new(uint64_t bandwidth, int, int blk, int inc)
{
    auto *s = static_cast<StreamMigrationJob *>(calloc(1, sizeof(StreamMigrationJob)));
    if (!s)
        abort();
    s->job.cancel = stream_migration_cancel;
    s->job.status = stream_migration_status;
    s->job.release = stream_migration_release;
    s->job.copy_disks = blk;
    s->job.shared_base = inc;
    s->rate_bytes_per_sec = bandwidth;
    s->fd = -1;
    s->state = MIG_STATE_ACTIVE;
    s->last_errno = stream_migration_errno;
    return s;
}

int stream_migration_errno(StreamMigrationJob *)
{
    return errno;
}

int stream_migration_fd_write(StreamMigrationJob *s, const void *buf, int size)
{
    return static_cast<int>(write(s->fd, buf, size));
}

int stream_migration_fd_close(StreamMigrationJob *s)
{
    if (s->fd != -1) {
        close(s->fd);
        s->fd = -1;
    }
    return 0;
}

void stream_migration_begin(StreamMigrationJob *s)
{
    s->stream = rate_limited_stream_open(s, s->rate_bytes_per_sec, stream_migration_write,
                                         stream_migration_put_ready, stream_migration_wait_writable,
                                         stream_migration_close);
    if (savevm_begin(s->monitor, s->stream, s->job.copy_disks, s->job.shared_base) < 0) {
        stream_migration_fail(s);
        return;
    }
    stream_migration_put_ready(s);
}

void stream_migration_put_ready(void *opaque)
{
    auto *s = static_cast<StreamMigrationJob *>(opaque);
    if (s->state != MIG_STATE_ACTIVE || s->finish_pending)
        return;
    int ret = savevm_iterate(s->monitor, s->stream);
    if (ret < 0) {
        stream_migration_fail(s);
        return;
    }
    if (ret != 1)
        return;

    int was_running = vm_running;
    vm_stop(0);
    aio_drain_all();
    bdrv_flush_all();
    if (savevm_complete(s->monitor, s->stream) < 0) {
        stream_migration_fail(s);
    } else {
        int closed = stream_migration_close_all(s);
        if (closed == 1) {
            s->finish_pending = 1;
            s->resume_on_failure = was_running;
            return;
        }
        s->state = closed < 0 ? MIG_STATE_ERROR : MIG_STATE_COMPLETED;
    }
    if (s->state == MIG_STATE_ERROR && was_running)
        vm_start();
}

void stream_migration_transport_done(StreamMigrationJob *s, int result)
{
    if (!s->finish_pending)
        return;
    s->finish_pending = 0;
    s->state = result < 0 ? MIG_STATE_ERROR : MIG_STATE_COMPLETED;
    stream_migration_release_monitor(s);
    if (s->state == MIG_STATE_ERROR && s->resume_on_failure)
        vm_start();
}

void stream_migration_fail(StreamMigrationJob *s)
{
    s->state = MIG_STATE_ERROR;
    stream_migration_cleanup(s);
}

void stream_migration_cleanup(StreamMigrationJob *s)
{
    stream_migration_close_all(s);
}

void stream_migration_cancel(MigrationJob *job)
{
    StreamMigrationJob *s = stream_job(job);
    if (s->state != MIG_STATE_ACTIVE)
        return;
    s->state = MIG_STATE_CANCELLED;
    if (s->stream)
        savevm_cancel(s->monitor, s->stream);
    stream_migration_cleanup(s);
    if (s->finish_pending) {
        // The final pass was sent but the command has not ended: the source takes over again.
        s->finish_pending = 0;
        if (s->free_transport)
            s->free_transport(s);
        stream_migration_release_monitor(s);
        if (s->resume_on_failure)
            vm_start();
    }
}

int stream_migration_status(MigrationJob *job)
{
    return stream_job(job)->state;
}

void stream_migration_release(MigrationJob *job)
{
    StreamMigrationJob *s = stream_job(job);
    if (s->state == MIG_STATE_ACTIVE)
        stream_migration_cancel(job);
    if (s->free_transport)
        s->free_transport(s);
    if (current_migration == job)
        current_migration = nullptr;
    free(s);
}

int stream_migration_write(void *opaque, const uint8_t *data, int size)
{
    auto *s = static_cast<StreamMigrationJob *>(opaque);
    int ret;
    do {
        ret = s->write_transport(s, data, size);
    } while (ret == -1 && s->last_errno(s) == EINTR);
    if (ret == -1) {
        ret = -s->last_errno(s);
        if (ret == -EAGAIN)
            fd_handler_set_polled(s->fd, nullptr, nullptr, stream_migration_writable, s);
    }
    return ret;
}

void stream_migration_writable(void *opaque)
{
    auto *s = static_cast<StreamMigrationJob *>(opaque);
    stream_migration_remove_handlers(s);
    stream_put_notify(s->stream);
    // No pass follows a failed stream's tick: the failure is taken up here.
    if (s->state == MIG_STATE_ACTIVE && stream_has_error(s->stream))
        stream_migration_fail(s);
}

void stream_migration_wait_writable(void *opaque)
{
    auto *s = static_cast<StreamMigrationJob *>(opaque);
    if (s->state != MIG_STATE_ACTIVE || s->fd < 0 || s->fd >= FD_SETSIZE)
        return;
    int ret;
    do {
        fd_set wfds;
        FD_ZERO(&wfds);
        FD_SET(s->fd, &wfds);
        ret = select(s->fd + 1, nullptr, &wfds, nullptr, nullptr);
    } while (ret == -1 && errno == EINTR);
}

int stream_migration_close(void *opaque)
{
    auto *s = static_cast<StreamMigrationJob *>(opaque);
    stream_migration_remove_handlers(s);
    return s->close_transport(s);
}

void stream_migration_hold_monitor(StreamMigrationJob *s, Monitor *mon)
{
    if (monitor_input_hold(mon) == 0) {
        s->monitor = mon;
        return;
    }
    if (!mon->control)
        monitor_printf(mon, "terminal does not allow synchronous migration, continuing detached\n");
}

// ---- incoming ----

int migration_incoming_load(StateStream *f)
{
    int ret = savevm_load_stream(f);
    if (ret < 0)
        fprintf(stderr, "load of migration failed\n");
    return ret;
}

void migration_incoming_done(int start)
{
    net_announce_self();
    if (start && settings.autostart)
        vm_start();
}

int migration_listen_incoming(const char *uri)
{
    const char *rest;
    if (migration_has_prefix(uri, "tcp:", &rest))
        return migration_listen_tcp(rest);
    if (migration_has_prefix(uri, "exec:", &rest))
        return migration_listen_exec(rest);
    if (migration_has_prefix(uri, "unix:", &rest))
        return migration_listen_unix(rest);
    if (migration_has_prefix(uri, "fd:", &rest))
        return migration_listen_fd(rest);
    fprintf(stderr, "unknown migration protocol: %s\n", uri);
    return -EPROTONOSUPPORT;
}
