// Monitor core. So far: events to control-mode monitors, and the error-sink stack with stream
// sinks: every subsystem reports errors through orva_error, which prints on the sink at the top.
#pragma once

#include <cstdio>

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
