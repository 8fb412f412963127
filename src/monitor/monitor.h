// Monitor: events to control-mode monitors.
#pragma once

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
