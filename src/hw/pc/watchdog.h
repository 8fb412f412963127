// Watchdog core: the registry of watchdog models, the action an expiry takes, and the -watchdog
// selection that turns a model name into a "device" request.
#pragma once

struct WatchdogModel {
    WatchdogModel *next;
    const char *wdt_name;
    const char *wdt_description;
};

enum WatchdogAction {
    WDT_RESET = 1,
    WDT_SHUTDOWN = 2,
    WDT_POWEROFF = 3,
    WDT_PAUSE = 4,
    WDT_DEBUG = 5,
    WDT_NONE = 6,
};

// watchdog.cpp
extern WatchdogAction watchdog_action;
void watchdog_register_model(WatchdogModel *model);
int watchdog_parse_action(const char *keyword);
int watchdog_model_select(const char *arg);
