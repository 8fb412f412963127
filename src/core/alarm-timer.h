// Alarm timers and signals: the host mechanism (POSIX timer, /dev/hpet, /dev/rtc, interval timer)
// that interrupts the guest when the earliest ClockTimer is due, -clock selection, the alarm
// handler with its notify pipe, and the process's other signal dispositions.
#pragma once

#include <csignal>

enum : int {
    ALARM_FLAG_DYNTICKS = 0x1,   // re-programmed for each deadline
    ALARM_FLAG_EXPIRED = 0x2,    // the signal fired since the last rearm
};

struct AlarmTimer {
    const char *name;            // a row without a name ends the table
    int flags;
    int (*start)(AlarmTimer *t); // 0 on success, -1 on failure
    void (*stop)(AlarmTimer *t);
    void (*rearm)(AlarmTimer *t);
    long priv;                   // the POSIX timer id or the device descriptor
};

constexpr int ALARM_TIMER_ROWS = 4;

// Alarm timers (alarm-timer.cpp)
extern AlarmTimer alarm_timers[ALARM_TIMER_ROWS + 1];   // in order of precedence
extern AlarmTimer *alarm_timer;                          // in use, none before start-up chose one
extern volatile sig_atomic_t alarm_pending;             // read and cleared by the CPU pass
extern volatile sig_atomic_t event_notify_wfd;          // -1 until the notify pipe exists
// The signal the POSIX timer raises: SIGALRM, unless a process that keeps SIGALRM for itself (a
// fuzzing harness, whose per-input time limit uses it) names another before the timer starts.
extern int alarm_timer_signal;

// The longest turn, in microseconds, that the one-shot deadline gives the running processor
// while another has work too (0: no limit); the main loop sets it before each turn.
extern long alarm_turn_limit_us;

void alarm_timer_rearm(AlarmTimer *t);
void alarm_timer_list_print();
// -clock with anything but "?": reorders the table; 0 when at least one row is kept, -1 when
// nothing valid was named (the caller lists and exits 1).
int alarm_timer_select(const char *methods);
// Tries the rows in order; 0 with the chosen timer in alarm_timer, -1 when none starts.
int alarm_timer_init();
void alarm_timer_quit();
void alarm_signal_handler(int signo);

int dynticks_start(AlarmTimer *t);
void dynticks_stop(AlarmTimer *t);
void dynticks_rearm(AlarmTimer *t);
int hpet_alarm_start(AlarmTimer *t);
int rtc_alarm_start(AlarmTimer *t);
void device_alarm_stop(AlarmTimer *t);
int unix_alarm_start(AlarmTimer *t);
void unix_alarm_stop(AlarmTimer *t);
void sigio_alarm_enable(int fd);
// The one-shot deadline, in microseconds, that dynticks_rearm programs for the armed timers.
long dynticks_deadline_us();

// Signals (alarm-timer.cpp)
void termsig_request_shutdown(int signo);
void sigchld_reap(int signo);
// SIGINT, SIGHUP and SIGTERM request a shutdown; SIGCHLD reaps children.
void signals_install_termination();

// Children whose exit status their owner needs (a migration's command): the SIGCHLD reaper keeps
// it for them. Hold SIGCHLD (child_watch_hold) from before the fork until child_watch_add, so the
// reaper cannot take the child first. Watches are few; -1 when none is free.
void child_watch_hold(int hold);
int child_watch_add(int pid);
// 1 with the wait status once the child has ended (the watch is gone), 0 while it runs, -1 for a
// pid that is not watched.
int child_watch_take(int pid, int *status);
// Blocks until the watched child ends; 0 with its wait status, -1 for a pid that is not watched.
int child_watch_wait(int pid, int *status);
// The owner no longer cares: the child is reaped quietly whenever it ends.
void child_watch_forget(int pid);
