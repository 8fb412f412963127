// Live migration core. For now it holds the migration settings that other subsystems read; the
// transports and the "migrate" commands are built on top of them.
#pragma once

#include <cstdint>

// The longest pause of the guest that a live migration may cause when it stops the machine for
// its last pass, in nanoseconds (30 ms unless changed).
uint64_t migration_downtime_limit();
void migration_set_downtime_limit(uint64_t ns);
