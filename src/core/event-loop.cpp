// Descriptor handlers, bottom halves and their contexts, the poll sources, the event-notify pipe
// and one pass of the event loop.
#include "core/event-loop.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/alarm-timer.h"
#include "core/cutils.h"
#include "core/osdep.h"
#include "core/run-state.h"
#include "core/timer.h"

FdHandler *fd_handlers;
VmTimersHeldQuery event_loop_vm_timers_held;
static PollSource *poll_sources;

void poll_source_add(PollSource *source)
{
    PollSource **pp = &poll_sources;
    while (*pp)
        pp = &(*pp)->next;
    source->next = nullptr;
    *pp = source;
}

int fd_handler_set_polled(int fd, FdPollOperation fd_read_poll, FdOperation fd_read, FdOperation fd_write,
                          void *opaque)
{
    // select() cannot watch such a descriptor, and FD_SET on it would write past the set.
    if ((fd_read || fd_write) && (fd < 0 || fd >= FD_SETSIZE)) {
        fprintf(stderr, "orva: descriptor %d cannot be watched (limit %d)\n", fd, FD_SETSIZE);
        return -1;
    }
    FdHandler *h = fd_handlers;
    while (h && h->fd != fd)
        h = h->next;
    if (!fd_read && !fd_write) {
        if (h)
            h->deleted = 1;
        return 0;
    }
    if (!h) {
        h = mem_new_zeroed<FdHandler>();
        h->next = fd_handlers;
        fd_handlers = h;
    }
    h->fd = fd;
    h->fd_read_poll = fd_read_poll;
    h->fd_read = fd_read;
    h->fd_write = fd_write;
    h->opaque = opaque;
    h->deleted = 0;
    return 0;
}

int fd_handler_set(int fd, FdOperation fd_read, FdOperation fd_write, void *opaque)
{
    return fd_handler_set_polled(fd, nullptr, fd_read, fd_write, opaque);
}

static void fd_handlers_free_deleted()
{
    for (FdHandler **pp = &fd_handlers; *pp;) {
        FdHandler *h = *pp;
        if (h->deleted) {
            *pp = h->next;
            mem_free(h);
        } else {
            pp = &h->next;
        }
    }
}

// ---- bottom halves ----

static BhContext bh_outermost;
static BhContext *bh_current = &bh_outermost;

BottomHalf *bh_new(BhOperation cb, void *opaque)
{
    auto *bh = mem_new_zeroed<BottomHalf>();
    bh->cb = cb;
    bh->opaque = opaque;
    bh->next = bh_current->first_bh;
    bh_current->first_bh = bh;
    return bh;
}

void bh_schedule(BottomHalf *bh)
{
    if (bh->scheduled)
        return;
    bh->scheduled = 1;
    bh->idle = 0;
    // The CPU leaves its loop so that the main loop comes round to run it.
    main_loop_kick_cpu();
}

void bh_schedule_idle(BottomHalf *bh)
{
    if (bh->scheduled)
        return;
    bh->scheduled = 1;
    bh->idle = 1;
}

void bh_cancel(BottomHalf *bh)
{
    bh->scheduled = 0;
}

void bh_delete(BottomHalf *bh)
{
    bh->scheduled = 0;
    bh->deleted = 1;
}

int bh_run_pending()
{
    int ran = 0;
    BhContext *ctx = bh_current;
    for (BottomHalf *bh = ctx->first_bh; bh;) {
        if (!bh->deleted && bh->scheduled) {
            bh->scheduled = 0;
            if (!bh->idle)
                ran = 1;
            bh->idle = 0;
            bh->cb(bh->opaque);
        }
        // Read after the call: the operation may flag itself or others as deleted.
        bh = bh->next;
    }
    for (BottomHalf **pp = &ctx->first_bh; *pp;) {
        BottomHalf *bh = *pp;
        if (bh->deleted) {
            *pp = bh->next;
            mem_free(bh);
        } else {
            pp = &bh->next;
        }
    }
    return ran;
}

void bh_update_timeout(int *timeout)
{
    for (BottomHalf *bh = bh_current->first_bh; bh; bh = bh->next) {
        if (bh->deleted || !bh->scheduled)
            continue;
        if (!bh->idle) {
            *timeout = 0;
            return;
        }
        if (*timeout > 10)
            *timeout = 10;
    }
}

void bh_context_enter()
{
    auto *ctx = mem_new_zeroed<BhContext>();
    ctx->id = bh_current->id + 1;
    ctx->parent = bh_current;
    bh_current = ctx;
}

void bh_context_leave()
{
    while (bh_run_pending())
        ;
    BhContext *ctx = bh_current;
    if (!ctx->parent) {
        fprintf(stderr, "orva: leaving the outermost bottom-half context\n");
        abort();
    }
    bh_current = ctx->parent;
    // Bottom halves still in the left context (unscheduled or idle ones) may be held by their
    // owners, who may schedule or delete them later: they move to the parent context rather than
    // be freed under them.
    if (ctx->first_bh) {
        BottomHalf *last = ctx->first_bh;
        while (last->next)
            last = last->next;
        last->next = bh_current->first_bh;
        bh_current->first_bh = ctx->first_bh;
    }
    mem_free(ctx);
    // Completions that arrived during the nested wait belong to the outer context: run them
    // from there on the next pass.
    auto **cell = static_cast<BottomHalf **>(mem_alloc(sizeof(BottomHalf *)));
    *cell = bh_new(bh_run_aio_completions, cell);
    bh_schedule(*cell);
}

int bh_context_id()
{
    return bh_current->id;
}

void bh_run_aio_completions(void *opaque)
{
    auto **cell = static_cast<BottomHalf **>(opaque);
    bh_delete(*cell);
    mem_free(cell);
    for (PollSource *source = poll_sources; source; source = source->next)
        if (source->resume)
            source->resume(source->opaque);
}

// ---- event-notify pipe ----

void event_notify_drain(void *opaque)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(opaque));
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}

int event_notify_init()
{
    int fds[2];
    if (pipe_cloexec(fds) < 0)
        return -1;
    fd_set_nonblocking(fds[0]);
    fd_set_nonblocking(fds[1]);
    fd_handler_set(fds[0], event_notify_drain, nullptr, reinterpret_cast<void *>(intptr_t(fds[0])));
    event_notify_wfd = fds[1];
    return 0;
}

// ---- one pass ----

void main_loop_wait(int timeout)
{
    bh_update_timeout(&timeout);

    fd_set rfds, wfds, xfds;
    FD_ZERO(&rfds);
    FD_ZERO(&wfds);
    FD_ZERO(&xfds);
    int nfds = -1;
    for (FdHandler *h = fd_handlers; h; h = h->next) {
        if (h->deleted)
            continue;
        if (h->fd_read && (!h->fd_read_poll || h->fd_read_poll(h->opaque) != 0)) {
            FD_SET(h->fd, &rfds);
            if (h->fd > nfds)
                nfds = h->fd;
        }
        if (h->fd_write) {
            FD_SET(h->fd, &wfds);
            if (h->fd > nfds)
                nfds = h->fd;
        }
    }

    struct timeval tv;
    tv.tv_sec = timeout / 1000;
    tv.tv_usec = (timeout % 1000) * 1000;
    for (PollSource *source = poll_sources; source; source = source->next)
        if (source->fill)
            source->fill(source->opaque, &nfds, &rfds, &wfds, &xfds);
    // Time waited here is the machine's own, not time the host took from it.
    int64_t wait_start = timeout > 0 ? host_clock_ns() : 0;
    if (timeout > 0 && host_wait_begin(wait_start))
        alarm_timer_rearm(alarm_timer);
    int ret = select(nfds + 1, &rfds, &wfds, &xfds, &tv);
    if (timeout > 0)
        host_wait_done(host_clock_ns() - wait_start);
    if (ret > 0) {
        for (FdHandler *h = fd_handlers; h; h = h->next) {
            if (h->deleted)
                continue;
            if (h->fd_read && FD_ISSET(h->fd, &rfds))
                h->fd_read(h->opaque);
            if (!h->deleted && h->fd_write && FD_ISSET(h->fd, &wfds))
                h->fd_write(h->opaque);
        }
    }
    // Also after a pass with nothing ready: a record flagged since the last walk would otherwise
    // stay until some descriptor turns ready, and come back to life for a new descriptor that
    // takes the same number, at its old place in the walk.
    fd_handlers_free_deleted();
    for (PollSource *source = poll_sources; source; source = source->next)
        if (source->poll)
            source->poll(source->opaque, &rfds, &wfds, &xfds, ret < 0);

    if (alarm_timer && (alarm_timer->flags & ALARM_FLAG_EXPIRED)) {
        alarm_timer->flags &= ~ALARM_FLAG_EXPIRED;
        alarm_timer_rearm(alarm_timer);
    }

    if (vm_running && !(event_loop_vm_timers_held && event_loop_vm_timers_held()))
        timers_run_expired(vm_clock);
    timers_run_expired(rt_clock);
    timers_run_expired(host_clock);

    bh_run_pending();
}
