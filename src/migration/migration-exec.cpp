// Migration through a shell command: "exec:command" writes the stream to the command's standard
// input, or at the destination reads it from its standard output. The command's exit status
// counts: a command that fails makes the migration fail even when it took or gave all the data.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/alarm-timer.h"
#include "core/event-loop.h"
#include "core/osdep.h"
#include "core/timer.h"
#include "migration/migration.h"
#include "state/state-stream.h"

namespace {

constexpr int EXEC_POLL_MS = 10;

struct ExecTransport {
    int pid;
    ClockTimer *poll;   // waits for the command's end after the last byte was handed over
};

struct ExecIncoming {
    StateStream *stream;
    int pid;
    char *command;
};

ExecTransport *exec_transport(StreamMigrationJob *s)
{
    return static_cast<ExecTransport *>(s->opaque);
}

int exec_status_result(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -EIO;
}

void exec_report_status(const char *command, int status)
{
    if (WIFEXITED(status))
        fprintf(stderr, "migration command '%s' exited with status %d\n", command, WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        fprintf(stderr, "migration command '%s' was ended by signal %d\n", command, WTERMSIG(status));
}

void exec_poll(void *opaque)
{
    auto *s = static_cast<StreamMigrationJob *>(opaque);
    ExecTransport *t = exec_transport(s);
    int status;
    int r = child_watch_take(t->pid, &status);
    if (r == 0) {
        timer_arm(t->poll, clock_read(rt_clock) + EXEC_POLL_MS);
        return;
    }
    t->pid = -1;
    stream_migration_transport_done(s, r < 0 ? -ECHILD : exec_status_result(status));
}

// A completing job learns from the command's status whether the data arrived; a cancelled or
// failed one leaves the command to be reaped whenever it ends, so nothing waits for it.
int exec_close(StreamMigrationJob *s)
{
    ExecTransport *t = exec_transport(s);
    stream_migration_fd_close(s);
    if (t->pid <= 0)
        return 0;
    if (s->state != MIG_STATE_ACTIVE) {
        child_watch_forget(t->pid);
        t->pid = -1;
        return 0;
    }
    int status;
    int r = child_watch_take(t->pid, &status);
    if (r == 0) {
        timer_arm(t->poll, clock_read(rt_clock) + EXEC_POLL_MS);
        return 1;
    }
    t->pid = -1;
    return r < 0 ? -ECHILD : exec_status_result(status);
}

void exec_free(StreamMigrationJob *s)
{
    ExecTransport *t = exec_transport(s);
    if (!t)
        return;
    timer_cancel(t->poll);
    timer_release(t->poll);
    if (t->pid > 0)
        child_watch_forget(t->pid);
    delete t;
    s->opaque = nullptr;
}

void migration_load_exec(void *opaque)
{
    auto *in = static_cast<ExecIncoming *>(opaque);
    int fd = stream_fd(in->stream);
    fd_handler_set_polled(fd, nullptr, nullptr, nullptr, nullptr);
    int ret = migration_incoming_load(in->stream);
    stream_close(in->stream);
    int status;
    if (child_watch_wait(in->pid, &status) == 0 && exec_status_result(status) < 0) {
        exec_report_status(in->command, status);
        if (ret >= 0)
            fprintf(stderr, "load of migration failed\n");
        ret = -EIO;
    }
    if (ret >= 0)
        migration_incoming_done(1);
    free(in->command);
    delete in;
}

// Everything from descriptor 3 up is closed in the child, whatever its close-on-exec flag.
void exec_close_inherited()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3, ~0U, 0) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = 3; fd < max; fd++)
        close(fd);
}

} // namespace

int migration_spawn_command(const char *command, int for_write, int *pid_out)
{
    int fds[2];
    if (pipe_cloexec(fds) < 0)
        return -1;
    int ours = for_write ? fds[1] : fds[0];
    int theirs = for_write ? fds[0] : fds[1];
    child_watch_hold(1);
    int pid = fork();
    if (pid == 0) {
        int target = for_write ? STDIN_FILENO : STDOUT_FILENO;
        if (theirs == target)
            fcntl(theirs, F_SETFD, 0);
        else if (dup2(theirs, target) < 0)
            _exit(127);
        exec_close_inherited();
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
        _exit(127);
    }
    int saved = errno;
    if (pid > 0 && child_watch_add(pid) < 0) {
        kill(pid, SIGKILL);
        pid = -1;
        saved = EAGAIN;
    }
    child_watch_hold(0);
    close(theirs);
    if (pid < 0) {
        close(ours);
        errno = saved;
        return -1;
    }
    *pid_out = pid;
    return ours;
}

MigrationJob *migration_open_exec(Monitor *mon, const char *command, uint64_t bandwidth, int detach, int blk,
                                  int inc)
{
    int pid;
    int fd = migration_spawn_command(command, 1, &pid);
    if (fd < 0)
        return nullptr;
    fd_set_nonblocking(fd);
    StreamMigrationJob *s = stream_migration_new(bandwidth, detach, blk, inc);
    auto *t = new ExecTransport{pid, nullptr};
    t->poll = timer_alloc(rt_clock, exec_poll, s);
    s->opaque = t;
    s->fd = fd;
    s->write_transport = stream_migration_fd_write;
    s->close_transport = exec_close;
    s->free_transport = exec_free;
    if (!detach)
        stream_migration_hold_monitor(s, mon);
    stream_migration_begin(s);
    return &s->job;
}

int migration_listen_exec(const char *command)
{
    int pid;
    int fd = migration_spawn_command(command, 0, &pid);
    if (fd < 0)
        return -errno;
    StateStream *f = orva_fdopen(fd, "rb");
    if (!f) {
        int err = errno;
        close(fd);
        child_watch_forget(pid);
        return -err;
    }
    auto *in = new ExecIncoming{f, pid, strdup(command)};
    fd_handler_set_polled(fd, nullptr, migration_load_exec, nullptr, in);
    return 0;
}
