// Monitor core. So far: events to control-mode monitors, and the error-sink stack with stream
// sinks: every subsystem reports errors through orva_error, which prints on the sink at the top.
#pragma once

#include <cstdarg>
#include <cstdio>

struct CharDevice;
struct OObject;

enum : int {
    MONITOR_EVENT_DEBUG = 0,
    MONITOR_EVENT_SHUTDOWN = 1,
    MONITOR_EVENT_RESET = 2,
    MONITOR_EVENT_POWERDOWN = 3,
    MONITOR_EVENT_STOP = 4,
};

// Sends the event with a timestamp to every control-mode monitor. No monitor can be created yet,
// so there is nobody to send it to.
inline void monitor_protocol_event(int, OObject *) {}

// monitor.cpp: error sinks.
void error_sink_push_stderr(FILE *stream);
void orva_errors_to_previous();
void orva_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- monitor-output.cpp: the monitor record's leading fields and its output buffer ----
struct CharDevice;

constexpr int MONITOR_FLAG_DEFAULT = 0x02;
constexpr int MONITOR_FLAG_LINE_EDITOR = 0x04;
constexpr int MONITOR_FLAG_CONTROL = 0x10;

// An operator console on a character device. Only the output side exists yet.
struct Monitor {
    CharDevice *chardev;
    int muxed_away;
    int banner_shown;
    int flags;
    int suspend_count;
    char out_buffer[1024];
    int out_len;
};

// Text leaves at every line end (as CR LF) and whenever 1023 bytes have gathered. A null
// monitor prints nothing.
void monitor_vprintf(Monitor *mon, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void monitor_printf(Monitor *mon, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void monitor_flush_output(Monitor *mon);
// A file name with tab, newline and carriage return shown as \t \n \r, and space, double
// quote and backslash escaped with a backslash (the block listings print names so).
void monitor_print_escaped_name(Monitor *mon, const char *name);
// Reports an error of one of the error-class templates (core/oerror.h): the class's human text
// on the stream at the top of the error-sink stack.
void orva_error_internal(const char *file, int linenr, const char *func, const char *fmt, ...);

// Flags of monitor_create.
enum : int { MONITOR_IS_DEFAULT = 1, MONITOR_USE_READLINE = 2, MONITOR_USE_CONTROL = 4 };

// Creates a monitor on the device and installs its front-end handlers. The monitor itself is not
// built yet, so no monitor attaches and the device keeps its other front-ends.
inline void monitor_create(CharDevice *, int) {}

// Takes the descriptor passed to the monitor under that name (the caller owns it), or -1. No
// monitor command receives descriptors yet (getfd comes with the command table), so no name is
// ever known.
inline int monitor_take_passed_fd(Monitor *, const char *) { return -1; }
