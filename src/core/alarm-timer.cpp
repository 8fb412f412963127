// Alarm timers (dynticks, hpet, rtc, unix), -clock selection, the alarm signal handler and the
// termination and child signals.
#include "core/alarm-timer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/hpet.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/run-state.h"
#include "core/timer.h"

AlarmTimer alarm_timers[ALARM_TIMER_ROWS + 1] = {
    {"dynticks", ALARM_FLAG_DYNTICKS, dynticks_start, dynticks_stop, dynticks_rearm, 0},
    {"hpet", 0, hpet_alarm_start, device_alarm_stop, nullptr, 0},
    {"rtc", 0, rtc_alarm_start, device_alarm_stop, nullptr, 0},
    {"unix", 0, unix_alarm_start, unix_alarm_stop, nullptr, 0},
    {nullptr, 0, nullptr, nullptr, nullptr, 0},
};

AlarmTimer *alarm_timer;
long alarm_turn_limit_us;
volatile sig_atomic_t alarm_pending = 1;
volatile sig_atomic_t event_notify_wfd = -1;
int alarm_timer_signal = SIGALRM;

void alarm_timer_rearm(AlarmTimer *t)
{
    if (t && (t->flags & ALARM_FLAG_DYNTICKS))
        t->rearm(t);
}

void alarm_timer_list_print()
{
    printf("Available alarm timers, in order of precedence:\n");
    for (AlarmTimer *t = alarm_timers; t->name; t++)
        printf("%s\n", t->name);
}

int alarm_timer_select(const char *methods)
{
    char *copy = strdup(methods);
    int cur = 0;
    char *save = nullptr;
    for (char *name = strtok_r(copy, ",", &save); name; name = strtok_r(nullptr, ",", &save)) {
        int i = 0;
        while (alarm_timers[i].name && strcmp(alarm_timers[i].name, name) != 0)
            i++;
        if (!alarm_timers[i].name) {
            fprintf(stderr, "Unknown clock %s\n", name);
            continue;
        }
        if (i < cur)
            continue;   // named twice
        AlarmTimer tmp = alarm_timers[i];
        alarm_timers[i] = alarm_timers[cur];
        alarm_timers[cur] = tmp;
        cur++;
    }
    free(copy);
    if (cur == 0)
        return -1;
    // Only the listed mechanisms remain, in the listed order.
    for (int i = cur; i < ALARM_TIMER_ROWS; i++)
        alarm_timers[i].name = nullptr;
    return 0;
}

int alarm_timer_init()
{
    for (AlarmTimer *t = alarm_timers; t->name; t++) {
        if (t->start(t) == 0) {
            alarm_timer = t;
            return 0;
        }
    }
    return -1;
}

void alarm_timer_quit()
{
    AlarmTimer *t = alarm_timer;
    if (!t)
        return;
    t->stop(t);
    alarm_timer = nullptr;
}

// Async-signal-safe: reads clocks and list heads, writes one byte, sets flags and asks the CPUs
// to leave their loops (the engine's kick only takes a try-lock). Virtual time is read as the
// host gives it: holding it back moves the offsets, which only the main thread may do (and a
// timer due by the held-back time is due by the host's too).
void alarm_signal_handler(int)
{
    AlarmTimer *t = alarm_timer;
    bool act = (t && (t->flags & ALARM_FLAG_DYNTICKS)) ||
               (!icount_mode && timer_is_due(clock_first_timer(vm_clock), vm_realtime_read())) ||
               timer_is_due(clock_first_timer(rt_clock), clock_read(rt_clock)) ||
               timer_is_due(clock_first_timer(host_clock), clock_read(host_clock));
    if (!act)
        return;
    int saved_errno = errno;
    int fd = event_notify_wfd;
    if (fd >= 0) {
        char byte = 0;
        ssize_t r = write(fd, &byte, 1);
        (void)r;   // the pipe is non-blocking; a full pipe already wakes select
    }
    if (t)
        t->flags |= ALARM_FLAG_EXPIRED;
    const CpuRunHooks *hooks = cpu_run_hooks;
    if (X86CPUState *cpu = main_loop_cpu_cursor; cpu && hooks)
        hooks->kick(cpu);
    alarm_pending = 1;
    if (hooks)
        hooks->kick(nullptr);   // the CPU executing guest code
    errno = saved_errno;
}

static int alarm_handler_install(int signo)
{
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    sigfillset(&act.sa_mask);
    act.sa_handler = alarm_signal_handler;
    return sigaction(signo, &act, nullptr);
}

namespace {

// The host monotonic time the host timer was last set to fire at (0: never set). The timer
// fires at that time or after it, so while it is still ahead the timer has not fired.
int64_t dynticks_fires_at_ns;

} // namespace

int dynticks_start(AlarmTimer *t)
{
    alarm_handler_install(alarm_timer_signal);
    struct sigevent ev;
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = alarm_timer_signal;
    ev.sigev_value.sival_int = 0;
    timer_t host_timer;
    if (timer_create(CLOCK_REALTIME, &ev, &host_timer) != 0) {
        perror("timer_create");
        fprintf(stderr, "Dynamic Ticks disabled\n");
        return -1;
    }
    t->priv = (long)host_timer;
    dynticks_fires_at_ns = 0;
    return 0;
}

void dynticks_stop(AlarmTimer *t)
{
    timer_delete((timer_t)t->priv);
    dynticks_fires_at_ns = 0;
}

long dynticks_deadline_us()
{
    int64_t delta;
    if (icount_mode) {
        delta = INT32_MAX;
    } else {
        delta = (timers_next_deadline_ns() + 999) / 1000;
    }
    if (ClockTimer *rt = clock_first_timer(rt_clock)) {
        int64_t rtdelta = timer_time_left(rt) * 1000;
        if (rtdelta < delta)
            delta = rtdelta;
    }
    if (alarm_turn_limit_us > 0 && alarm_turn_limit_us < delta)
        delta = alarm_turn_limit_us;
    if (delta < 250)
        delta = 250;
    return (long)delta;
}

[[noreturn]] static void internal_timer_error(const char *prefix)
{
    perror(prefix);
    fprintf(stderr, "Internal timer error: aborting\n");
    exit(1);
}

void dynticks_rearm(AlarmTimer *t)
{
    if (!timers_any_armed())
        return;
    long nearest_us = dynticks_deadline_us();
    // Devices re-arm their timers at nearly every register access, so the host timer's due
    // time is kept here rather than asked of the host each time. A relative timer on the
    // real-time clock runs on the monotonic one, which is what the kept time is read on.
    int64_t now = host_monotonic_ns(), nearest_ns = int64_t(nearest_us) * 1000;
    if (dynticks_fires_at_ns > now && dynticks_fires_at_ns <= now + nearest_ns)
        return;   // fires early enough already
    timer_t host_timer = (timer_t)t->priv;
    struct itimerspec its;
    its.it_interval.tv_sec = 0;
    its.it_interval.tv_nsec = 0;
    its.it_value.tv_sec = nearest_us / 1000000;
    its.it_value.tv_nsec = (nearest_us % 1000000) * 1000;
    if (timer_settime(host_timer, 0, &its, nullptr) != 0)
        internal_timer_error("settime");
    dynticks_fires_at_ns = now + nearest_ns;
}

int unix_alarm_start(AlarmTimer *)
{
    if (alarm_timer_signal != SIGALRM)
        return -1;   // the interval timer raises SIGALRM only
    alarm_handler_install(SIGALRM);
    struct itimerval itv;
    itv.it_interval.tv_sec = 0;
    itv.it_interval.tv_usec = 999;   // 1 kHz with the usual kernel rounding
    itv.it_value.tv_sec = 0;
    itv.it_value.tv_usec = 10 * 1000;
    if (setitimer(ITIMER_REAL, &itv, nullptr) != 0)
        return -1;
    return 0;
}

void unix_alarm_stop(AlarmTimer *)
{
    struct itimerval itv;
    memset(&itv, 0, sizeof(itv));
    setitimer(ITIMER_REAL, &itv, nullptr);
}

void sigio_alarm_enable(int fd)
{
    alarm_handler_install(SIGIO);
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags | O_ASYNC);
    fcntl(fd, F_SETOWN, getpid());
}

int rtc_alarm_start(AlarmTimer *t)
{
    int fd;
    do {
        fd = open("/dev/rtc", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    unsigned long current_rtc_freq = 0;
    ioctl(fd, RTC_IRQP_READ, &current_rtc_freq);
    if (current_rtc_freq != 1024 && ioctl(fd, RTC_IRQP_SET, 1024) < 0) {
        fprintf(stderr, "Could not configure '/dev/rtc' to have a 1024 Hz timer. This is not a fatal\n"
                        "error, but for better emulation accuracy either use a 2.6 host Linux kernel or\n"
                        "type 'echo 1024 > /proc/sys/dev/rtc/max-user-freq' as root.\n");
        close(fd);
        return -1;
    }
    if (ioctl(fd, RTC_PIE_ON, 0) < 0) {
        close(fd);
        return -1;
    }
    sigio_alarm_enable(fd);
    t->priv = fd;
    return 0;
}

int hpet_alarm_start(AlarmTimer *t)
{
    int fd = open("/dev/hpet", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (ioctl(fd, HPET_IRQFREQ, 1024) < 0) {
        fprintf(stderr, "Could not configure '/dev/hpet' to have a 1024Hz timer. This is not a fatal\n"
                        "error, but for better emulation accuracy type:\n"
                        "'echo 1024 > /proc/sys/dev/hpet/max-user-freq' as root.\n");
        close(fd);
        return -1;
    }
    struct hpet_info info;
    if (ioctl(fd, HPET_INFO, &info) < 0) {
        close(fd);
        return -1;
    }
    if (ioctl(fd, HPET_EPI, 0) < 0 && info.hi_flags) {
        close(fd);
        return -1;
    }
    if (ioctl(fd, HPET_IE_ON, 0) < 0) {
        close(fd);
        return -1;
    }
    sigio_alarm_enable(fd);
    t->priv = fd;
    return 0;
}

void device_alarm_stop(AlarmTimer *t) { close((int)t->priv); }

void termsig_request_shutdown(int) { request_shutdown(); }

namespace {

// Written by the reaper, which runs on the main thread only (other threads block every signal).
struct ChildWatch {
    volatile int pid;      // 0: free
    volatile int ended;
    volatile int status;
    volatile int owned;    // 0: nobody waits for the status
};
constexpr int CHILD_WATCH_SLOTS = 8;
ChildWatch child_watches[CHILD_WATCH_SLOTS];

ChildWatch *child_watch_find(int pid)
{
    for (ChildWatch &w : child_watches)
        if (pid > 0 && w.pid == pid)
            return &w;
    return nullptr;
}

} // namespace

// Signals of several children may merge into one, so every ended child is reaped here.
void sigchld_reap(int)
{
    int saved_errno = errno;
    int status;
    int pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        ChildWatch *w = child_watch_find(pid);
        if (!w)
            continue;
        if (w->owned) {
            w->status = status;
            w->ended = 1;
        } else {
            w->pid = 0;
        }
    }
    errno = saved_errno;
}

void child_watch_hold(int hold)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

int child_watch_add(int pid)
{
    for (ChildWatch &w : child_watches) {
        if (w.pid == 0) {
            w.ended = 0;
            w.status = 0;
            w.owned = 1;
            w.pid = pid;
            return 0;
        }
    }
    return -1;
}

int child_watch_take(int pid, int *status)
{
    child_watch_hold(1);
    int ret = -1;
    if (ChildWatch *w = child_watch_find(pid)) {
        ret = 0;
        // Without the reaper installed (or before its signal came) the child is waited for here.
        int st;
        if (!w->ended && waitpid(pid, &st, WNOHANG) == pid) {
            w->status = st;
            w->ended = 1;
        }
        if (w->ended) {
            *status = w->status;
            w->pid = 0;
            ret = 1;
        }
    }
    child_watch_hold(0);
    return ret;
}

int child_watch_wait(int pid, int *status)
{
    child_watch_hold(1);
    int ret = -1;
    if (ChildWatch *w = child_watch_find(pid)) {
        ret = 0;
        int st = 0;
        if (!w->ended) {
            int r;
            do {
                r = waitpid(pid, &st, 0);
            } while (r == -1 && errno == EINTR);
            w->status = st;
        }
        *status = w->status;
        w->pid = 0;
    }
    child_watch_hold(0);
    return ret;
}

void child_watch_forget(int pid)
{
    child_watch_hold(1);
    if (ChildWatch *w = child_watch_find(pid)) {
        int st;
        if (w->ended || waitpid(pid, &st, WNOHANG) == pid)
            w->pid = 0;
        else
            w->owned = 0;
    }
    child_watch_hold(0);
}

void signals_install_termination()
{
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    sigemptyset(&act.sa_mask);
    act.sa_handler = termsig_request_shutdown;
    sigaction(SIGINT, &act, nullptr);
    sigaction(SIGHUP, &act, nullptr);
    sigaction(SIGTERM, &act, nullptr);

    memset(&act, 0, sizeof(act));
    sigemptyset(&act.sa_mask);
    act.sa_handler = sigchld_reap;
    act.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &act, nullptr);
}
