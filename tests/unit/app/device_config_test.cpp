// Deferred devices: serial back-ends with "none" and a full table.
#include <gtest/gtest.h>

#include "app/device-config.h"
#include "chardev/chardev.h"

namespace {

TEST(DeviceConfig, SerialNoneTakesNoPortAndTheFifthIsRefused)
{
    EXPECT_EQ(serial_open("none"), 0);
    EXPECT_EQ(serial_open("null"), 0);
    ASSERT_NE(serial_chardevs[0], nullptr);
    EXPECT_STREQ(serial_chardevs[0]->label, "serial0");
    for (int i = 1; i < MAX_SERIAL_PORTS; i++)
        EXPECT_EQ(serial_open("null"), 0);
    EXPECT_EXIT(serial_open("null"), testing::ExitedWithCode(1), "^orva: too many serial ports\n$");
}

} // namespace
