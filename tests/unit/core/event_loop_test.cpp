// The event loop: descriptor handlers with deferred deletion, bottom-half order and contexts,
// the timeout a pass uses, held virtual-clock timers and the poll sources.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/event-loop.h"
#include "core/run-state.h"
#include "core/timer.h"

namespace {

// A pipe with one byte waiting, so its read end is readable and its write end writable.
struct ReadyPipe {
    int fd[2];
    ReadyPipe()
    {
        EXPECT_EQ(pipe(fd), 0);
        EXPECT_EQ(write(fd[1], "x", 1), 1);
    }
    ~ReadyPipe()
    {
        fd_handler_set(fd[0], nullptr, nullptr, nullptr);
        fd_handler_set(fd[1], nullptr, nullptr, nullptr);
        main_loop_wait(0); // frees the flagged records while the descriptors are still open
        close(fd[0]);
        close(fd[1]);
    }
};

std::string events;

struct Handler {
    const char *name;
    int fd;
    bool remove_self = false;
    int remove_other = -1;
};

void on_read(void *o)
{
    auto *h = static_cast<Handler *>(o);
    events += std::string(h->name) + ".r ";
    if (h->remove_self)
        fd_handler_set(h->fd, nullptr, nullptr, nullptr);
    if (h->remove_other >= 0)
        fd_handler_set(h->remove_other, nullptr, nullptr, nullptr);
}

void on_write(void *o)
{
    events += std::string(static_cast<Handler *>(o)->name) + ".w ";
}

int poll_no(void *) { return 0; }

FdHandler *record_of(int fd)
{
    for (FdHandler *h = fd_handlers; h; h = h->next)
        if (h->fd == fd)
            return h;
    return nullptr;
}

TEST(FdHandlers, HandlerRemovedByAnotherIsNotCalled)
{
    ReadyPipe a, b;
    Handler hb{"b", b.fd[0]};
    Handler ha{"a", a.fd[0], false, b.fd[0]};
    fd_handler_set(b.fd[0], on_read, nullptr, &hb);
    fd_handler_set(a.fd[0], on_read, nullptr, &ha); // newest: walked first
    events.clear();
    main_loop_wait(0);
    EXPECT_EQ(events, "a.r ");
    EXPECT_EQ(record_of(b.fd[0]), nullptr) << "flagged records are freed after the walk";
}

TEST(FdHandlers, FlaggedRecordIsFreedByAPassWithNothingReady)
{
    int fd[2];
    ASSERT_EQ(pipe(fd), 0);
    Handler h{"idle", fd[0]};
    fd_handler_set(fd[0], on_read, nullptr, &h);
    fd_handler_set(fd[0], nullptr, nullptr, nullptr);
    events.clear();
    main_loop_wait(0);
    EXPECT_EQ(events, "");
    EXPECT_EQ(record_of(fd[0]), nullptr);
    close(fd[0]);
    close(fd[1]);
}

TEST(FdHandlers, ReadRemovingItselfSkipsItsWrite)
{
    // One descriptor both readable and writable: a socket pair's end with data waiting.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    Handler h{"s", sv[0], true};
    fd_handler_set(sv[0], on_read, on_write, &h);
    events.clear();
    main_loop_wait(0);
    EXPECT_EQ(events, "s.r ");

    // A read-poll result of 0 keeps the read out, and the write is still served.
    Handler k{"k", sv[0]};
    fd_handler_set_polled(sv[0], poll_no, on_read, on_write, &k);
    events.clear();
    main_loop_wait(0);
    EXPECT_EQ(events, "k.w ");
    fd_handler_set(sv[0], nullptr, nullptr, nullptr);
    main_loop_wait(0);
    close(sv[0]);
    close(sv[1]);
}

TEST(FdHandlers, DescriptorsSelectCannotWatchAreRefused)
{
    Handler h{"x", FD_SETSIZE};
    testing::internal::CaptureStderr();
    EXPECT_EQ(fd_handler_set(FD_SETSIZE, on_read, nullptr, &h), -1);
    EXPECT_EQ(fd_handler_set(-1, nullptr, on_write, &h), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(record_of(FD_SETSIZE), nullptr);
    EXPECT_EQ(fd_handler_set(FD_SETSIZE, nullptr, nullptr, nullptr), 0);
}

TEST(FdHandlers, ReAddBeforeAPassRevivesTheRecordInPlace)
{
    ReadyPipe a, b;
    Handler ha{"a", a.fd[0]}, hb{"b", b.fd[0]}, hb2{"b2", b.fd[0]};
    fd_handler_set(b.fd[0], on_read, nullptr, &hb);
    fd_handler_set(a.fd[0], on_read, nullptr, &ha);
    FdHandler *rec = record_of(b.fd[0]);
    fd_handler_set(b.fd[0], nullptr, nullptr, nullptr);
    EXPECT_EQ(rec->deleted, 1);
    fd_handler_set(b.fd[0], on_read, nullptr, &hb2);
    EXPECT_EQ(record_of(b.fd[0]), rec);
    EXPECT_EQ(rec->deleted, 0);
    EXPECT_EQ(fd_handlers->fd, a.fd[0]); // still behind a
    events.clear();
    main_loop_wait(0);
    EXPECT_EQ(events, "a.r b2.r ");
}

struct Bh {
    const char *name;
    BottomHalf *bh = nullptr;
    BottomHalf *schedule = nullptr; // scheduled from inside the operation
    bool delete_self = false;
};

void bh_op(void *o)
{
    auto *b = static_cast<Bh *>(o);
    events += std::string(b->name) + " ";
    if (b->schedule)
        bh_schedule(b->schedule);
    if (b->delete_self)
        bh_delete(b->bh);
}

TEST(BottomHalves, RunNewestFirstAndSchedulingFromABottomHalf)
{
    Bh a{"A"}, b{"B"}, c{"C"};
    a.bh = bh_new(bh_op, &a);
    b.bh = bh_new(bh_op, &b);
    c.bh = bh_new(bh_op, &c); // list: C B A
    bh_schedule(a.bh);
    bh_schedule(b.bh);
    events.clear();
    EXPECT_EQ(bh_run_pending(), 1);
    EXPECT_EQ(events, "B A ");
    EXPECT_EQ(bh_run_pending(), 0);

    // B schedules A (after it in the list: same run) and C (before it: next run).
    b.schedule = a.bh;
    bh_schedule(b.bh);
    events.clear();
    bh_run_pending();
    EXPECT_EQ(events, "B A ");
    b.schedule = c.bh;
    bh_schedule(b.bh);
    events.clear();
    bh_run_pending();
    EXPECT_EQ(events, "B ");
    events.clear();
    bh_run_pending();
    EXPECT_EQ(events, "C ");

    // A bottom half created during a run waits for the next run.
    c.delete_self = true;
    bh_schedule(c.bh);
    events.clear();
    bh_run_pending();
    bh_run_pending();
    EXPECT_EQ(events, "C ");
    bh_cancel(b.bh);
    bh_delete(a.bh);
    bh_delete(b.bh);
    bh_run_pending();
}

TEST(BottomHalves, TimeoutFollowsScheduledKinds)
{
    Bh a{"A"};
    a.bh = bh_new(bh_op, &a);
    int t = 5000;
    bh_update_timeout(&t);
    EXPECT_EQ(t, 5000);
    bh_schedule_idle(a.bh);
    bh_update_timeout(&t);
    EXPECT_EQ(t, 10);
    t = 3;
    bh_update_timeout(&t);
    EXPECT_EQ(t, 3);
    events.clear();
    EXPECT_EQ(bh_run_pending(), 0) << "an idle bottom half is not progress";
    EXPECT_EQ(events, "A ");
    bh_schedule(a.bh);
    t = 5000;
    bh_update_timeout(&t);
    EXPECT_EQ(t, 0);
    // A pass with a scheduled bottom half polls and runs it.
    events.clear();
    main_loop_wait(60000);
    EXPECT_EQ(events, "A ");
    bh_delete(a.bh);
    bh_run_pending();
}

TEST(BottomHalves, NestedContextsRunOnlyTheirOwn)
{
    Bh outer{"outer"}, inner{"inner"}, inner2{"inner2"};
    outer.bh = bh_new(bh_op, &outer);
    bh_schedule(outer.bh);
    EXPECT_EQ(bh_context_id(), 0);
    bh_context_enter();
    EXPECT_EQ(bh_context_id(), 1);
    inner.bh = bh_new(bh_op, &inner);
    inner2.bh = bh_new(bh_op, &inner2);
    inner.schedule = inner2.bh; // scheduled for the next run: leaving runs until nothing ran
    bh_schedule(inner.bh);
    bh_context_enter();
    EXPECT_EQ(bh_context_id(), 2);
    events.clear();
    EXPECT_EQ(bh_run_pending(), 0);
    bh_context_leave();
    EXPECT_EQ(bh_context_id(), 1);
    events.clear();
    EXPECT_EQ(bh_run_pending(), 1);
    EXPECT_EQ(events, "inner ") << "the outer bottom half waits for its own context";
    // inner2 (left pending by that run) and inner run, then the inner2 that inner scheduled again
    // in a further run: leaving repeats runs until one ran nothing.
    bh_schedule(inner.bh);
    events.clear();
    bh_context_leave();
    EXPECT_EQ(events, "inner2 inner inner2 ");
    EXPECT_EQ(bh_context_id(), 0);
    // The outer context gets its own run, with the completion pass queued by the leave.
    events.clear();
    EXPECT_EQ(bh_run_pending(), 1);
    EXPECT_EQ(events, "outer ");
    EXPECT_EQ(bh_run_pending(), 0);
    bh_delete(outer.bh);
    bh_run_pending();
}

TEST(BottomHalves, UnscheduledBottomHalvesOutliveTheirContext)
{
    Bh kept{"kept"};
    bh_context_enter();
    kept.bh = bh_new(bh_op, &kept);
    bh_context_leave();
    // Its owner still holds it: scheduling it now runs it in the outer context.
    bh_schedule(kept.bh);
    events.clear();
    while (bh_run_pending())
        ;
    EXPECT_EQ(events, "kept ");
    bh_delete(kept.bh);
    bh_run_pending();
}

TEST(BottomHalves, LeavingTheOutermostContextAborts)
{
    EXPECT_DEATH(bh_context_leave(), "");
}

} // namespace

namespace {

void timer_op(void *o)
{
    events += static_cast<const char *>(o);
    events += " ";
}

TEST(EventPass, RunsDueTimersOfTheClocksAndThenBottomHalves)
{
    clocks_init();
    ClockTimer *rt = timer_alloc(rt_clock, timer_op, (void *)"rt");
    ClockTimer *vm = timer_alloc(vm_clock, timer_op, (void *)"vm");
    ClockTimer *host = timer_alloc(host_clock, timer_op, (void *)"host");
    Bh b{"bh"};
    b.bh = bh_new(bh_op, &b);
    int saved_running = vm_running;
    vm_running = 0;
    timer_arm(rt, clock_read(rt_clock));
    timer_arm(vm, clock_read(vm_clock));
    timer_arm(host, clock_read(host_clock));
    bh_schedule(b.bh);
    events.clear();
    main_loop_wait(0);
    EXPECT_EQ(events, "rt host bh ") << "virtual-clock timers wait while the machine is stopped";
    vm_running = 1;
    events.clear();
    main_loop_wait(0);
    EXPECT_EQ(events, "vm ");
    vm_running = saved_running;
    bh_delete(b.bh);
    bh_run_pending();
    for (ClockTimer *t : {rt, vm, host})
        timer_release(t);
}

TEST(EventPass, HeldVirtualTimersWaitWhileTheMachineRuns)
{
    clocks_init();
    ClockTimer *vm = timer_alloc(vm_clock, timer_op, (void *)"vm");
    int saved_running = vm_running;
    vm_running = 1;
    timer_arm(vm, clock_read(vm_clock));
    event_loop_vm_timers_held = [] { return true; };
    events.clear();
    main_loop_wait(0);
    EXPECT_EQ(events, "");
    event_loop_vm_timers_held = [] { return false; };
    main_loop_wait(0);
    EXPECT_EQ(events, "vm ");
    event_loop_vm_timers_held = nullptr;
    vm_running = saved_running;
    timer_release(vm);
}

// A poll source that watches one descriptor for reading while it is active.
struct WatchingSource {
    int fd = -1;
    PollSource source = {.fill = fill, .poll = poll, .resume = resume, .opaque = this};

    static void fill(void *o, int *nfds, fd_set *readfds, fd_set *, fd_set *)
    {
        auto *w = static_cast<WatchingSource *>(o);
        if (w->fd < 0)
            return;
        FD_SET(w->fd, readfds);
        if (w->fd > *nfds)
            *nfds = w->fd;
        events += "fill ";
    }
    static void poll(void *o, fd_set *readfds, fd_set *, fd_set *, int select_error)
    {
        auto *w = static_cast<WatchingSource *>(o);
        if (w->fd >= 0)
            events += std::string(FD_ISSET(w->fd, readfds) ? "ready" : "idle") + (select_error ? "! " : " ");
    }
    static void resume(void *o)
    {
        if (static_cast<WatchingSource *>(o)->fd >= 0)
            events += "resume ";
    }
};

TEST(PollSources, FillBeforeTheWaitPollAfterTheHandlersResumeAfterANestedContext)
{
    static WatchingSource watcher;   // sources stay registered
    poll_source_add(&watcher.source);
    ReadyPipe mine, other;
    Handler h{"h", other.fd[0]};
    fd_handler_set(other.fd[0], on_read, nullptr, &h);
    watcher.fd = mine.fd[0];
    events.clear();
    main_loop_wait(0);
    EXPECT_EQ(events, "fill h.r ready ") << "the select saw the source's descriptor";
    char byte;
    ASSERT_EQ(read(mine.fd[0], &byte, 1), 1);
    fd_handler_set(other.fd[0], nullptr, nullptr, nullptr);
    events.clear();
    main_loop_wait(0);
    EXPECT_EQ(events, "fill idle ");

    // Leaving a nested context queues a run of the sources' resume operations in the outer one.
    bh_context_enter();
    bh_context_leave();
    events.clear();
    EXPECT_EQ(bh_run_pending(), 1);
    EXPECT_EQ(events, "resume ");
    watcher.fd = -1;
}

} // namespace
