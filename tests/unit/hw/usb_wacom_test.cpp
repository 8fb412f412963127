// "usb-wacom-tablet": relative HID reports, the switch to the tablet's absolute mode by a class
// SET_REPORT, its scaling and button bytes.
#include <gtest/gtest.h>

#include "ui/input.h"
#include "usb_test_util.h"

using namespace usbtest;

namespace {

struct Wacom : testing::Test {
    RootPorts root{2};
    USBDeviceState *dev = nullptr;

    void SetUp() override
    {
        dev = root.create("usb-wacom-tablet");
        usb_send_msg(dev, USB_MSG_RESET);
    }
    void TearDown() override { odev_destroy(&dev->odev); }
    int report(uint8_t *buf, int len) { return packet(dev, USB_TOKEN_IN, 0, 1, buf, len); }
};

TEST_F(Wacom, RelativeReportsClampAtMinus128)
{
    uint8_t buf[8];
    ASSERT_EQ(report(buf, 4), 4);   // the first report takes the pointer
    EXPECT_FALSE(input_mouse_is_absolute());
    EXPECT_STREQ(input_current_mouse()->name, "ORVA PenPartner tablet");
    EXPECT_EQ(report(buf, 4), USB_RET_NAK);
    input_put_mouse_event(-200, 5, 0, 2);
    ASSERT_EQ(report(buf, 4), 4);
    EXPECT_EQ(buf[0], 0x02);
    EXPECT_EQ(int8_t(buf[1]), -128);
    EXPECT_EQ(int8_t(buf[2]), 5);
    // The rest of the motion comes with the next report, which only the idle rate asks for.
    EXPECT_EQ(control(dev, 0, 0x21, 0x0a, 0x0100, 0, 0).status, 0);
    ASSERT_EQ(report(buf, 3), 3);
    EXPECT_EQ(int8_t(buf[1]), -72);
}

TEST_F(Wacom, TabletModeScalesAndEncodesButtons)
{
    uint8_t buf[8];
    ASSERT_EQ(report(buf, 4), 4);
    EXPECT_EQ(control(dev, 0, 0x21, 0x09, 0, 0, 1, {2}).status, 0);   // SET_REPORT: Wacom mode
    EXPECT_EQ(report(buf, 7), USB_RET_NAK);   // nothing changed since
    // GET_REPORT answers in the new mode and takes the pointer again, now absolute.
    ControlResult r0 = control(dev, 0, 0xa1, 0x01, 0, 0, 8);
    ASSERT_EQ(r0.data.size(), 7u);
    EXPECT_EQ(r0.data[0], 2);
    EXPECT_TRUE(input_mouse_is_absolute());

    struct Case {
        int x, y, buttons;
        int want_x, want_y;
        uint8_t b5, b6;
    };
    const Case cases[] = {
        {0x7fff, 0x7fff, 0, 5040, 3780, 0x00, 0x81},
        {0x4000, 0x2000, 1, 2520, 945, 0x00, 0x00},   // left: the pen tip
        {0, 0, 2, 0, 0, 0x40, 0x81},                  // right: the side switch
        {0, 0, 4, 0, 0, 0x20, 0x00},                  // middle: the eraser
    };
    for (const Case &c : cases) {
        input_put_mouse_event(c.x, c.y, 0, c.buttons);
        ASSERT_EQ(report(buf, 8), 7);
        EXPECT_EQ(buf[0], 2);
        EXPECT_EQ(buf[1] | buf[2] << 8, c.want_x) << c.x;
        EXPECT_EQ(buf[3] | buf[4] << 8, c.want_y) << c.y;
        EXPECT_EQ(buf[5], c.b5) << c.buttons;
        EXPECT_EQ(buf[6], c.b6) << c.buttons;
    }
    input_put_mouse_event(1, 1, 0, 0);
    EXPECT_EQ(report(buf, 6), 0);   // a packet too short for the tablet's report
    ControlResult r = control(dev, 0, 0xa1, 0x01, 0, 0, 8);
    EXPECT_EQ(r.data.size(), 7u);
    // A port reset goes back to the mouse mode.
    usb_send_msg(dev, USB_MSG_RESET);
    EXPECT_EQ(control(dev, 0, 0x21, 0x09, 0, 0, 1, {1}).status, 0);
    EXPECT_EQ(control(dev, 0, 0xa1, 0x01, 0, 0, 8).data.size(), 4u);
    EXPECT_FALSE(input_mouse_is_absolute());
}

TEST_F(Wacom, Descriptors)
{
    ControlResult d = control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18);
    ASSERT_EQ(d.data.size(), 18u);
    EXPECT_EQ(d.data[8] | d.data[9] << 8, 0x056a);
    ControlResult c = control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0200, 0, 255);
    EXPECT_EQ(c.data.size(), 34u);
    ControlResult s = control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0302, 0, 255);
    EXPECT_EQ(s.data.size(), 2u + 2 * 16);   // "Wacom PenPartner"
    EXPECT_EQ(control(dev, 0, 0x81, USB_REQ_GET_DESCRIPTOR, 0x2200, 0, 110).status, USB_RET_STALL);
    EXPECT_EQ(control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0306, 0, 255).status, USB_RET_STALL);
}

}  // namespace
