// The -bt option: its forms with their messages, and the HCI table that holds eight controllers
// and then hands out the null one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hw/bt/bt.h"

namespace {

TEST(BtOption, Forms)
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

// Two emulated controllers with the addresses the table gives, then six null ones, and a ninth
// refused; exits with the test's verdict.
[[noreturn]] void fill_the_hci_table()
{
    EXPECT_EQ(bt_option_parse("hci"), 0);
    EXPECT_EQ(bt_option_parse("hci,vlan=5"), 0);
    for (int i = 2; i < 8; i++)
        EXPECT_EQ(bt_option_parse("hci,null"), 0) << i;
    EXPECT_NE(bt_option_parse("hci,null"), 0);   // its message is the child's whole standard error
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
    exit(testing::Test::HasFailure());
}

TEST(BtOption, HciTableHoldsEightThenTheNullController)
{
    // The table stays full for the rest of a process, so a child fills it: a fresh image of the
    // program, since tests before may have put controllers in this one's table.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fill_the_hci_table(), testing::ExitedWithCode(0), "^orva: Too many bluetooth HCIs \\(max 8\\).\n$");
}

} // namespace
