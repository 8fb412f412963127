// Live migration core: the settings shared by every migration.
#include "migration/migration.h"

#include "monitor/monitor.h"

namespace {
uint64_t migration_max_downtime = 30000000;
}

uint64_t migration_downtime_limit()
{
    return migration_max_downtime;
}

void migration_set_downtime_limit(uint64_t ns)
{
    migration_max_downtime = ns;
}

void do_migrate(Monitor *mon, const ODict *, OObject **) { monitor_printf(mon, "migrate: not available yet\n"); }

void do_migrate_cancel(Monitor *mon, const ODict *, OObject **)
{
    monitor_printf(mon, "migrate_cancel: not available yet\n");
}

void do_migrate_set_speed(Monitor *mon, const ODict *)
{
    monitor_printf(mon, "migrate_set_speed: not available yet\n");
}

void do_migrate_set_downtime(Monitor *mon, const ODict *)
{
    monitor_printf(mon, "migrate_set_downtime: not available yet\n");
}

void do_info_migrate(Monitor *mon, OObject **) { monitor_printf(mon, "info migrate: not available yet\n"); }

void do_info_migrate_print(Monitor *, const OObject *) {}
