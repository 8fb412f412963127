// Watchdog core: the model list (newest first), the action keywords, -watchdog selection and
// what an expiry does.
#include "hw/pc/watchdog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/option.h"
#include "core/run-state.h"

WatchdogAction watchdog_action = WDT_RESET;
static WatchdogModel *watchdog_models;

void watchdog_register_model(WatchdogModel *model)
{
    model->next = watchdog_models;
    watchdog_models = model;
}

int watchdog_parse_action(const char *keyword)
{
    static const struct {
        const char *keyword;
        WatchdogAction action;
    } actions[] = {{"reset", WDT_RESET}, {"shutdown", WDT_SHUTDOWN}, {"poweroff", WDT_POWEROFF},
                   {"pause", WDT_PAUSE}, {"debug", WDT_DEBUG},       {"none", WDT_NONE}};
    for (const auto &a : actions) {
        if (!strcasecmp(keyword, a.keyword)) {
            watchdog_action = a.action;
            return 0;
        }
    }
    return -1;
}

static void watchdog_list_models()
{
    for (WatchdogModel *m = watchdog_models; m; m = m->next)
        fprintf(stderr, "\t%s\t%s\n", m->wdt_name, m->wdt_description);
}

int watchdog_model_select(const char *arg)
{
    if (!strcmp(arg, "?")) {
        watchdog_list_models();
        return 2;
    }
    for (WatchdogModel *m = watchdog_models; m; m = m->next) {
        if (!strcasecmp(arg, m->wdt_name)) {
            // The model's own name: device kinds are looked up by exact name, so "IB700" as
            // typed would be selected here and then refused as an unknown device.
            OptionSet *opts = orva_opts_create(&orva_device_opts, nullptr, 0);
            orva_opt_set(opts, "driver", m->wdt_name);
            return 0;
        }
    }
    fprintf(stderr, "Unknown -watchdog device. Supported devices are:\n");
    watchdog_list_models();
    return 1;
}

void watchdog_perform_action()
{
    switch (watchdog_action) {
    case WDT_RESET:
        request_reset();
        break;
    case WDT_SHUTDOWN:
        request_powerdown();
        break;
    case WDT_POWEROFF:
        exit(0);
    case WDT_PAUSE:
        vm_stop(0);
        break;
    case WDT_DEBUG:
        fprintf(stderr, "watchdog: timer fired\n");
        break;
    case WDT_NONE:
        break;
    }
}
