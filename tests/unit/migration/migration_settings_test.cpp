// The text forms of migrate_set_speed and migrate_set_downtime.
#include <gtest/gtest.h>

#include "migration/migration.h"

namespace {

TEST(MigrationSettings, SpeedTakesUnitsAndSaturatesAt32Bits)
{
    struct {
        const char *text;
        uint32_t bytes;
    } cases[] = {
        {"1G", 1073741824u}, {"1g", 1073741824u}, {"100", 100u}, {"1.5k", 1536u}, {"32M", 33554432u},
        {"10m", 10485760u},
        // 4G is one past 32 bits: it saturates instead of wrapping to a speed of 0.
        {"4G", 4294967295u}, {"1e30", 4294967295u}, {"4294967295", 4294967295u},
        {"7x", 7u}, {"x", 0u}, {"-5", 0u}, {"", 0u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(migration_parse_speed(c.text), c.bytes) << c.text;
}

TEST(MigrationSettings, DowntimeSuffixesMustBeExact)
{
    struct {
        const char *text;
        uint64_t ns;
    } cases[] = {
        {"0.5", 500000000u}, {"10ms", 10000000u}, {"10msx", 10000000000u}, {"7us", 7000u}, {"3ns", 3u},
        {"2", 2000000000u}, {"1s", 1000000000u}, {"0", 0u}, {"-1", 0u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(migration_parse_downtime(c.text), c.ns) << c.text;
}

} // namespace
