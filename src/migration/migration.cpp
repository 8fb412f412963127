// Live migration core: the settings shared by every migration.
#include "migration/migration.h"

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
