// Deferred devices: serial back-ends with "none" and a full table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "app/device-config.h"
#include "chardev/chardev.h"

namespace {

TEST(DeviceConfig, SerialNoneTakesNoPortAndTheFifthIsRefused)
{
    // Start-up fills the table once per process, so the test fills it in a child: the start-up
    // runs of the tests after it find the table empty, as orva does.
    EXPECT_EXIT(
        {
            bool first = serial_open("none") == 0 && serial_open("null") == 0 && serial_chardevs[0] &&
                         !strcmp(serial_chardevs[0]->label, "serial0");
            bool rest = true;
            for (int i = 1; i < MAX_SERIAL_PORTS; i++)
                rest = serial_open("null") == 0 && rest;
            fprintf(stderr, "%s%s", first ? "" : "no first port after none\n", rest ? "" : "a later port refused\n");
            serial_open("null");
        },
        testing::ExitedWithCode(1), "^orva: too many serial ports\n$");
}

} // namespace
