// The event loop: host descriptor handlers, bottom halves (deferred calls) with nested contexts,
// the event-notify pipe, the poll sources higher floors register, and main_loop_wait, one pass
// of descriptors, poll sources, timers and bottom halves.
#pragma once

#include <sys/select.h>

using FdPollOperation = int (*)(void *opaque);
using FdOperation = void (*)(void *opaque);
using BhOperation = void (*)(void *opaque);

// One per host descriptor. Removal only flags the record; a pass frees flagged records after its
// walk, so operations may register and remove handlers freely.
struct FdHandler {
    int fd;
    FdPollOperation fd_read_poll; // while it returns 0 the descriptor is not watched for reading
    FdOperation fd_read;
    FdOperation fd_write;
    int deleted;
    void *opaque;
    FdHandler *next;
};

struct BottomHalf {
    BhOperation cb;
    void *opaque;
    int scheduled;
    int idle;
    int deleted;
    BottomHalf *next;
};

struct BhContext {
    int id; // 0 for the outermost context
    BottomHalf *first_bh;
    BhContext *parent;
};

// event-loop.cpp: descriptor handlers (the list is newest first). 0, or -1 for a descriptor that
// select() cannot watch (negative or at least FD_SETSIZE).
extern FdHandler *fd_handlers;
int fd_handler_set_polled(int fd, FdPollOperation fd_read_poll, FdOperation fd_read, FdOperation fd_write,
                          void *opaque);
int fd_handler_set(int fd, FdOperation fd_read, FdOperation fd_write, void *opaque);

// event-loop.cpp: bottom halves of the current context.
BottomHalf *bh_new(BhOperation cb, void *opaque);
void bh_schedule(BottomHalf *bh);
void bh_schedule_idle(BottomHalf *bh);
void bh_cancel(BottomHalf *bh);
void bh_delete(BottomHalf *bh);
int bh_run_pending();
void bh_update_timeout(int *timeout);
void bh_context_enter();
void bh_context_leave();
int bh_context_id();
// Runs the poll sources' resume operations (the block layer's completions); cell holds the
// bottom half that called it, which it deletes.
void bh_run_aio_completions(void *cell);

// A source of work a pass serves besides the descriptor handlers (the user-mode IP stack's
// sockets, the block layer's asynchronous completions). Any operation may be null.
struct PollSource {
    // Before the wait: adds the source's descriptors to the sets, raising *nfds to the highest.
    void (*fill)(void *opaque, int *nfds, fd_set *readfds, fd_set *writefds, fd_set *xfds);
    // After the wait and the descriptor handlers: serves what is ready (select_error: the wait
    // failed).
    void (*poll)(void *opaque, fd_set *readfds, fd_set *writefds, fd_set *xfds, int select_error);
    // In the outer context after a nested bottom-half context was left: serves the completions
    // that arrived meanwhile and were kept for the outer context.
    void (*resume)(void *opaque);
    void *opaque;
    PollSource *next;
};

// event-loop.cpp: poll sources, served in the order they were added.
void poll_source_add(PollSource *source);

// event-loop.cpp: the event-notify pipe the alarm handler writes to; 0 or -1.
void event_notify_drain(void *opaque);
int event_notify_init();

// event-loop.cpp: one pass of the event loop with a timeout in milliseconds.
void main_loop_wait(int timeout);
// Whether a pass leaves the virtual clock's timers alone while the machine runs: the main loop
// installs it (a CPU single-stepped with timers off keeps guest time still). None: they run.
using VmTimersHeldQuery = bool (*)();
extern VmTimersHeldQuery event_loop_vm_timers_held;
