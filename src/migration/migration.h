// Live migration: the outgoing job over a non-blocking descriptor with its state machine, the
// monitor commands that start, cancel, tune and report migrations, the transports ("tcp:",
// "exec:", "unix:", "fd:") in both directions, and the incoming dispatch used at start-up.
#pragma once

#include <cstdint>

struct Monitor;
struct ODict;
struct OObject;
struct StateStream;

enum : int {
    MIG_STATE_ERROR = -1,
    MIG_STATE_COMPLETED = 0,
    MIG_STATE_CANCELLED = 1,
    MIG_STATE_ACTIVE = 2,
};

struct MigrationJob {
    void (*cancel)(MigrationJob *job);
    int (*status)(MigrationJob *job);
    void (*release)(MigrationJob *job);
    int copy_disks;
    int shared_base;
};

struct StreamMigrationJob {
    MigrationJob job;
    uint64_t rate_bytes_per_sec;
    StateStream *stream;
    int fd;
    Monitor *monitor;
    int state;
    int (*last_errno)(StreamMigrationJob *s);
    int (*close_transport)(StreamMigrationJob *s);
    int (*write_transport)(StreamMigrationJob *s, const void *buf, int size);
    void *opaque;
    // A transport whose close only learns later whether the peer took everything (a command's
    // exit status) returns 1 from close_transport and calls stream_migration_transport_done.
    int finish_pending;
    int resume_on_failure;   // the machine ran before the final pass
    // Frees what the transport keeps beyond the descriptor (may be null).
    void (*free_transport)(StreamMigrationJob *s);
};

// ---- migration.cpp: settings, the job, the commands ----
constexpr uint32_t MIGRATION_DEFAULT_BANDWIDTH = 33554432;   // 32 MiB/s

uint64_t migration_downtime_limit();
void migration_set_downtime_limit(uint64_t ns);
uint32_t migration_bandwidth_limit();
MigrationJob *migration_current_job();
// The text forms of migrate_set_speed (bytes per second, saturating at 4294967295) and
// migrate_set_downtime (nanoseconds).
uint32_t migration_parse_speed(const char *text);
uint64_t migration_parse_downtime(const char *text);

void do_migrate(Monitor *mon, const ODict *args, OObject **ret_data);
void do_migrate_cancel(Monitor *mon, const ODict *args, OObject **ret_data);
void do_migrate_set_speed(Monitor *mon, const ODict *args);
void do_migrate_set_downtime(Monitor *mon, const ODict *args);
void do_info_migrate(Monitor *mon, OObject **ret_data);
void do_info_migrate_print(Monitor *mon, const OObject *data);

// A new job in state 2 with the generic operations; the transport fills in the rest.
StreamMigrationJob *stream_migration_new(uint64_t bandwidth, int detach, int blk, int inc);
void stream_migration_begin(StreamMigrationJob *s);
void stream_migration_put_ready(void *opaque);
void stream_migration_fail(StreamMigrationJob *s);
void stream_migration_cleanup(StreamMigrationJob *s);
void stream_migration_cancel(MigrationJob *job);
int stream_migration_status(MigrationJob *job);
void stream_migration_release(MigrationJob *job);
int stream_migration_write(void *opaque, const uint8_t *data, int size);
void stream_migration_writable(void *opaque);
void stream_migration_wait_writable(void *opaque);
int stream_migration_close(void *opaque);
void stream_migration_hold_monitor(StreamMigrationJob *s, Monitor *mon);
void stream_migration_transport_done(StreamMigrationJob *s, int result);
int stream_migration_errno(StreamMigrationJob *s);
// The write and close of a transport over a plain descriptor (unix:, fd:, exec:'s pipe).
int stream_migration_fd_write(StreamMigrationJob *s, const void *buf, int size);
int stream_migration_fd_close(StreamMigrationJob *s);

int migration_listen_incoming(const char *uri);

// ---- migration-socket.cpp: "tcp:" and "unix:" ----
MigrationJob *migration_open_tcp(Monitor *mon, const char *host_port, uint64_t bandwidth, int detach, int blk,
                                 int inc);
MigrationJob *migration_open_unix(Monitor *mon, const char *path, uint64_t bandwidth, int detach, int blk,
                                  int inc);
int migration_listen_tcp(const char *host_port);
int migration_listen_unix(const char *path);

// ---- migration-exec.cpp: "exec:" ----
// Starts "/bin/sh -c command" with its standard input (for_write) or output on a pipe; the
// command inherits only that pipe and the standard three. Returns our end, or -1.
int migration_spawn_command(const char *command, int for_write, int *pid);
MigrationJob *migration_open_exec(Monitor *mon, const char *command, uint64_t bandwidth, int detach, int blk,
                                  int inc);
int migration_listen_exec(const char *command);

// ---- migration-fd.cpp: "fd:" ----
MigrationJob *migration_open_fd(Monitor *mon, const char *fdname, uint64_t bandwidth, int detach, int blk,
                                int inc);
int migration_listen_fd(const char *text);
// ---- migration.cpp: the incoming side shared by the transports ----
// Loads a whole stream that arrived at the destination, with the message on failure; 0 or
// negative. Once a load counts as good: the announcement, and with start the machine runs
// unless -S kept it stopped.
int migration_incoming_load(StateStream *f);
void migration_incoming_done(int start);
