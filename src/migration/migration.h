// Live migration core. For now it holds the migration settings that other subsystems read; the
// transports and the "migrate" commands are built on top of them.
#pragma once

#include <cstdint>

// The longest pause of the guest that a live migration may cause when it stops the machine for
// its last pass, in nanoseconds (30 ms unless changed).
uint64_t migration_downtime_limit();
void migration_set_downtime_limit(uint64_t ns);

struct Monitor;
struct ODict;
struct OObject;

// The monitor's migration commands and "info migrate". Migration itself is not built yet: each
// says so.
void do_migrate(Monitor *mon, const ODict *args, OObject **ret_data);
void do_migrate_cancel(Monitor *mon, const ODict *args, OObject **ret_data);
void do_migrate_set_speed(Monitor *mon, const ODict *args);
void do_migrate_set_downtime(Monitor *mon, const ODict *args);
void do_info_migrate(Monitor *mon, OObject **ret_data);
void do_info_migrate_print(Monitor *mon, const OObject *data);
