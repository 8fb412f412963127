// The "ram" saved-state section: guest RAM sent in live stages (dirty pages, same-byte pages as one
// byte), used by snapshots and live migration, and the counters of the migration status.
#pragma once

#include <cstdint>

#include "state/state-stream.h"

struct Monitor;

constexpr int RAM_SECTION_VERSION = 3;
// Flags in the low 12 bits of each record's 64-bit word.
constexpr uint64_t RAM_SAVE_FLAG_COMPRESS = 0x02;   // same-byte page: one byte follows
constexpr uint64_t RAM_SAVE_FLAG_MEM_SIZE = 0x04;   // the offset bits hold the RAM size
constexpr uint64_t RAM_SAVE_FLAG_PAGE = 0x08;       // a full page follows
constexpr uint64_t RAM_SAVE_FLAG_EOS = 0x10;        // end of this stage's data

// Registers the live section "ram", version 3, instance 0 (start-up).
void ram_section_register();
int ram_save_live(Monitor *mon, StateStream *s, int stage, void *opaque);
int ram_save_page(StateStream *s);
int ram_load(StateStream *s, void *opaque, int version_id);
uint64_t ram_migration_bytes_sent();
uint64_t ram_migration_bytes_left();
uint64_t ram_migration_bytes_total();

// What the RAM section asks of live migration, which owns the downtime setting and installs
// this when it is linked (migration.cpp). Without it a stage-2 pass ends only once nothing is
// left, as with no downtime tolerated.
struct RamMigrationHooks {
    // migration_downtime_limit: the tolerated downtime in nanoseconds.
    uint64_t (*downtime_limit)();
};
extern const RamMigrationHooks *ram_migration_hooks;   // null without migration
