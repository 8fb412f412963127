// Deferred devices: serial back-ends with "none" and a full table, the -bt forms and the HCI
// table, and USB names with USB off or without a USB bus.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "chardev/chardev.h"
#include "app/device-config.h"
#include "json/json-parser.h"
#include "json/odict.h"
#include "core/option.h"
#include "app/startup.h"
#include "hw/bt/bt.h"
#include "monitor/monitor.h"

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

TEST(DeviceConfig, BluetoothForms)
{
    struct Case {
        const char *text;
        int fails;
        const char *err;
    };
    const Case cases[] = {
        {"hcix", 1, "orva: bad bluetooth parameter 'hcix'\n"},
        {"hci,weird", 1, "orva: Unknown bluetooth HCI `weird'.\n"},
        {"vhci,vlan=3x", 1, "orva: bad scatternet '3x'\n"},
        {"vhci,foo", 1, "orva: bad parameter 'foo'\n"},
        {"device:keyboard,vlan=2", 0, "orva: warning: adding a slave device to an empty scatternet 2\n"},
        {"device:keyboard,vlan=4", 0, ""},   // the controller made below is there
        {"device:keyboard,vlan=2z", 1, "orva: unrecognised bluetooth vlan Id\n"},
        {"device:mouse,vlan=0x10", 1,
         "orva: warning: adding a slave device to an empty scatternet 16\norva: unsupported bluetooth device `mouse'\n"},
        {"bogus", 1, "orva: bad bluetooth parameter 'bogus'\n"},
    };
    bt_hci_create(bt_scatternet_find(4));
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        int r = bt_option_parse(c.text);
        EXPECT_EQ(r != 0, c.fails != 0) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.text;
    }
    EXPECT_EQ(bt_scatternet_find(16)->vlan_id, 16);
    EXPECT_EQ(bt_scatternet_find(16), bt_scatternet_find(16));
    // Without a host's virtual HCI device the option ends the process after both attempts.
    EXPECT_EXIT(bt_option_parse("vhci,vlan=9"), testing::ExitedWithCode(255),
                "^orva: warning: adding a VHCI to an empty scatternet 9\n"
                "orva: Can't open `/dev/vhci': .* \\([0-9]+\\)\n"
                "orva: Can't open `/dev/hci_vhci': .* \\([0-9]+\\)\n$");
    testing::internal::CaptureStderr();
    EXPECT_NE(bt_option_parse("hci,host"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "orva: `hci0' not available\n");
}

TEST(DeviceConfig, HciTableHoldsEightThenTheNullController)
{
    // Two emulated controllers with the addresses the table gives, then six null ones.
    EXPECT_EQ(bt_option_parse("hci"), 0);
    EXPECT_EQ(bt_option_parse("hci,vlan=5"), 0);
    for (int i = 2; i < 8; i++)
        EXPECT_EQ(bt_option_parse("hci,null"), 0) << i;
    testing::internal::CaptureStderr();
    EXPECT_NE(bt_option_parse("hci,null"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "orva: Too many bluetooth HCIs (max 8).\n");
    const uint8_t first[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, second[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
    EXPECT_EQ(memcmp(bt_scatternet_find(0)->slaves->bd_addr, first, 6), 0);
    EXPECT_EQ(memcmp(bt_scatternet_find(5)->slaves->bd_addr, second, 6), 0);
    BtHciInterface *null_hci = bt_hci_from_spec("null");
    EXPECT_NE(bt_next_hci(), null_hci);
    EXPECT_NE(bt_next_hci(), null_hci);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(bt_next_hci(), null_hci);   // six null entries, then the null controller itself
    uint8_t addr[6] = {};
    EXPECT_EQ(null_hci->bdaddr_set(null_hci, addr), -95);
}

TEST(DeviceConfig, UsbNamesNeedUsbAndAModel)
{
    error_sink_push_stderr(stderr);
    usb_enabled = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(usb_option_add("tablet"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "orva: could not add USB device 'tablet'\n");
    usb_enabled = 1;
    for (const char *name : {"tablet", "host:1.2", "bt", "bt:null", "weird"})
        EXPECT_EQ(usb_device_add_by_name(name, 0), -1) << name;

    struct Case {
        const char *devname;
        const char *err;
    };
    const Case dels[] = {
        {"host:1.2", "could not delete USB device 'host:1.2'\n"},
        {"nodot", "could not delete USB device 'nodot'\n"},
        {"0.1", "could not delete USB device '0.1'\n"},
    };
    for (const Case &c : dels) {
        ODict *args = oobject_as_odict(json_parse_formatted("{ 'devname': %s }", c.devname));
        testing::internal::CaptureStderr();
        do_usb_del(nullptr, args);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.devname;
        oobject_decref(args);
    }
    ODict *args = oobject_as_odict(json_parse_formatted("{ 'devname': %s }", "mouse"));
    testing::internal::CaptureStderr();
    do_usb_add(nullptr, args);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not add USB device 'mouse'\n");
    oobject_decref(args);
    usb_enabled = 0;
}

} // namespace
