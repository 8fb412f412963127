// The USB framework, hub and HID devices driven by packets as a host controller sends them: the
// bus topology with automatic hubs, legacy names, the generic control pipe, hub port features
// and forwarding, HID reports made from input events, and devices added and removed by name.
#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "core/settings.h"
#include "hw_test_util.h"
#include "json/json-parser.h"
#include "json/odict.h"
#include "ui/input.h"
#include "usb_test_util.h"

using namespace usbtest;

namespace {

// Port reset and, when asked, an address: what a host does before it talks to a new device.
void enumerate(USBDeviceState *dev, int addr = 0)
{
    usb_send_msg(dev, USB_MSG_RESET);
    if (addr) {
        ASSERT_EQ(control(dev, 0, 0x00, USB_REQ_SET_ADDRESS, addr, 0, 0).status, 0);
    }
}

std::vector<uint8_t> bytes(std::initializer_list<int> v)
{
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back(uint8_t(b));
    return out;
}

TEST(UsbBus, HubsKeepAPortFreeAndTakeTheirDevicesAlong)
{
    RootPorts root(2);
    std::vector<USBDeviceState *> mice;
    for (int i = 0; i < 9; i++)
        mice.push_back(root.create("usb-mouse"));

    // The first device on root port 1; the second brought a hub onto root port 2.
    EXPECT_EQ(root.port_of(mice[0]), &root.ports[0]);
    USBDeviceState *hub1 = root.ports[1].dev;
    ASSERT_NE(hub1, nullptr);
    EXPECT_STREQ(hub1->info->odev.name, "usb-hub");
    for (int i = 1; i < 8; i++) {
        USBPortSlot *p = root.port_of(mice[size_t(i)]);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->opaque, hub1) << "device " << i + 1;
        EXPECT_EQ(p->index, i - 1) << "device " << i + 1;
    }
    // The ninth: a second hub on the first hub's last port, the device on its first.
    USBPortSlot *p9 = root.port_of(mice[8]);
    ASSERT_NE(p9, nullptr);
    auto *hub2 = static_cast<USBDeviceState *>(p9->opaque);
    EXPECT_EQ(p9->index, 0);
    EXPECT_STREQ(hub2->info->odev.name, "usb-hub");
    EXPECT_EQ(root.port_of(hub2)->opaque, hub1);
    EXPECT_EQ(root.port_of(hub2)->index, 7);
    EXPECT_EQ(root.bus.nused, 11);
    EXPECT_EQ(root.bus.nfree, 7);

    // Removing the first hub frees everything behind it.
    odev_destroy(&hub1->odev);
    EXPECT_EQ(root.bus.nused, 1);
    EXPECT_EQ(root.bus.nfree, 1);
    int children = 0;
    for (DeviceState *d = root.bus.qbus.children; d; d = d->sibling)
        children++;
    EXPECT_EQ(children, 1);
}

TEST(UsbBus, AttachDetachWarningsAndABusWithoutPorts)
{
    RootPorts root(2);
    USBDeviceState *mouse = root.create("usb-mouse");
    EXPECT_EQ(mouse->state, USB_STATE_ATTACHED);
    testing::internal::CaptureStderr();
    EXPECT_EQ(usb_device_attach(mouse), 0);
    EXPECT_EQ(usb_device_detach(mouse), 0);
    EXPECT_EQ(mouse->state, USB_STATE_NOTATTACHED);
    EXPECT_EQ(usb_device_detach(mouse), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: tried to attach usb device ORVA USB Mouse twice\n"
              "Warning: tried to detach unattached usb device ORVA USB Mouse\n");
    EXPECT_EQ(usb_device_attach(mouse), 0);
    EXPECT_EQ(root.port_of(mouse)->opaque, root.ports[1].dev);   // the hub's first port came first

    // A bus whose controller registered no port refuses the device instead of using a null port.
    RootPorts none(0);
    testing::internal::CaptureStderr();
    USBDeviceState *dev = usb_create(&none.bus, "usb-kbd");
    EXPECT_LT(odev_init(&dev->odev), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no free port"), std::string::npos);
    EXPECT_EQ(none.bus.qbus.children, nullptr);
}

TEST(UsbBus, LegacyNamesInfoAndDeleteByAddress)
{
    RootPorts root(2);
    ASSERT_EQ(usb_bus_find(-1), &root.bus) << "another test left a USB bus behind";
    testing::internal::CaptureStderr();
    USBDeviceState *kbd = usb_legacy_device_add("keyboard");
    USBDeviceState *bad = usb_legacy_device_add("mouse:x");
    USBDeviceState *unknown = usb_legacy_device_add("nosuch");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(kbd, nullptr);
    EXPECT_STREQ(kbd->info->odev.name, "usb-kbd");
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(err, "usb_create: no bus specified, using \"usb.0\" for \"usb-kbd\"\n"
                   "usbdevice mouse accepts no params\n");

    USBDeviceState *tablet = root.create("usb-tablet");   // behind the hub it brings
    enumerate(tablet, 7);
    MonitorCapture mon;
    usb_do_info(&mon.mon);
    char line[128];
    snprintf(line, sizeof(line), "  Device %d.0, Speed 12 Mb/s, Product ORVA USB Keyboard\n", root.bus.busnr);
    std::string text = mon.text();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    snprintf(line, sizeof(line), "  Device %d.7, Speed 12 Mb/s, Product ORVA USB Tablet\n", root.bus.busnr);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("Product ORVA USB Hub"), std::string::npos) << text;

    usb_bus_print_device(&mon.mon, &tablet->odev, 2);
    snprintf(line, sizeof(line), "  addr %d.7, speed 12, name ORVA USB Tablet, attached\n", root.bus.busnr);
    EXPECT_EQ(mon.text(), line);

    EXPECT_EQ(usb_delete_by_address(root.bus.busnr, 9), -1);
    EXPECT_EQ(usb_delete_by_address(root.bus.busnr + 100, 7), -1);
    EXPECT_EQ(usb_delete_by_address(root.bus.busnr, 7), 0);
    EXPECT_EQ(root.port_of(tablet), nullptr);
}

TEST(UsbBus, NoControllerNoDevicesAndNoListing)
{
    pcitest::register_device_kinds();
    ASSERT_EQ(usb_bus_find(-1), nullptr) << "another test left a USB bus behind";
    EXPECT_EQ(usb_legacy_device_add("mouse"), nullptr);   // fails, as usb_add must, without ending orva
    MonitorCapture mon;
    usb_do_info(&mon.mon);
    EXPECT_EQ(mon.text(), "USB support not enabled\n");
}

struct ControlPipe : ::testing::Test {
    RootPorts root{2};
    std::vector<Recorder::Call> calls;
    USBDeviceState *dev = nullptr;
    Recorder *rec = nullptr;
    void SetUp() override
    {
        register_recorder();
        dev = root.create("usb-test-recorder");
        rec = recorder_of(dev);
        rec->calls = &calls;
    }
};

TEST_F(ControlPipe, AddressesAndMalformedSetup)
{
    uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    // Attached but not reset: no address answers yet.
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 0, 0, setup, 8), USB_RET_NODEV);
    enumerate(dev);
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 0, 0, setup, 7), USB_RET_STALL);
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 0, setup, 8), USB_RET_STALL);   // no request open
    EXPECT_EQ(packet(dev, 0x5a, 0, 0, setup, 8), USB_RET_STALL);

    ASSERT_EQ(control(dev, 0, 0x00, USB_REQ_SET_ADDRESS, 5, 0, 0).status, 0);
    EXPECT_EQ(dev->addr, 5);
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 0, 0, setup, 8), USB_RET_NODEV);
    EXPECT_GE(packet(dev, USB_TOKEN_SETUP, 5, 0, setup, 8), 0);
    // A port reset takes the address away again.
    usb_send_msg(dev, USB_MSG_RESET);
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 5, 0, setup, 8), USB_RET_NODEV);
}

TEST_F(ControlPipe, DeviceToHostOverSmallPackets)
{
    enumerate(dev);
    rec->control_result = 18;
    ControlResult r = control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 255);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.data.size(), 18u);
    EXPECT_EQ(r.data[17], 17);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, 0x8006);
    EXPECT_EQ(calls[0].value, 0x0100);
    EXPECT_EQ(calls[0].length, 255);

    // The packets one by one: 8, 8, 2, then the status stage.
    std::vector<uint8_t> setup = setup_bytes(0x80, 6, 0x0100, 0, 255);
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 0, 0, setup.data(), 8), 18);
    uint8_t buf[8];
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 0, buf, 8), 8);
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 0, buf, 8), 8);
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 0, buf, 8), 2);
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 0, buf, 8), 0);   // status-stage length, any number of times
    EXPECT_EQ(packet(dev, USB_TOKEN_OUT, 0, 0, buf, 0), 0);
    EXPECT_EQ(packet(dev, USB_TOKEN_OUT, 0, 0, buf, 0), USB_RET_STALL);   // back to idle

    // A request longer than the data buffer reaches the device with the buffer's size, and a
    // longer answer is cut to it.
    calls.clear();
    rec->control_result = 2000;
    setup = setup_bytes(0xc0, 1, 0, 0, 65535);
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 0, 0, setup.data(), 8), USB_DATA_BUF_SIZE);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].length, USB_DATA_BUF_SIZE);
    EXPECT_EQ(dev->setup_len, USB_DATA_BUF_SIZE);

    // Errors of the request come back at the SETUP stage.
    rec->control_result = USB_RET_STALL;
    EXPECT_EQ(control(dev, 0, 0x80, 0x07, 0, 0, 4).status, USB_RET_STALL);
}

TEST_F(ControlPipe, HostToDeviceRunsAtTheStatusStage)
{
    enumerate(dev);
    rec->control_result = 4;
    std::vector<uint8_t> setup = setup_bytes(0x21, 9, 0x0200, 1, 4);
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 0, 0, setup.data(), 8), 0);
    uint8_t data[4] = {9, 8, 7, 6};
    EXPECT_EQ(packet(dev, USB_TOKEN_OUT, 0, 0, data, 3), 3);
    EXPECT_EQ(packet(dev, USB_TOKEN_OUT, 0, 0, data + 3, 8), 1);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 0, nullptr, 0), 0);   // a positive result reads as 0
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, 0x2109);
    EXPECT_EQ(calls[0].index, 1);
    EXPECT_EQ(calls[0].data, bytes({9, 8, 7, 6}));

    // An IN in the middle of a host-to-device data stage stalls and ends the request.
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 0, 0, setup.data(), 8), 0);
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 0, data, 8), USB_RET_STALL);
    EXPECT_EQ(packet(dev, USB_TOKEN_OUT, 0, 0, data, 4), USB_RET_STALL);

    // A data stage longer than the data buffer is refused at SETUP, before any byte arrives.
    setup = setup_bytes(0x40, 1, 0, 0, 65535);
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 0, 0, setup.data(), 8), USB_RET_STALL);
    setup = setup_bytes(0x40, 1, 0, 0, USB_DATA_BUF_SIZE + 1);
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 0, 0, setup.data(), 8), USB_RET_STALL);
    EXPECT_EQ(packet(dev, USB_TOKEN_OUT, 0, 0, data, 4), USB_RET_STALL);
    EXPECT_EQ(calls.size(), 1u);
}

// A SETUP that is refused in the middle of another request's data stage ends that request too:
// no data stage may follow on the refused request's direction and length, which would copy a
// packet's worth of bytes into or out of the data buffer past its end.
TEST_F(ControlPipe, ARefusedSetupEndsTheRequestBeforeIt)
{
    enumerate(dev);
    uint8_t data[2047] = {};
    std::vector<uint8_t> setup = setup_bytes(0x21, 9, 0, 0, 4);
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 0, 0, setup.data(), 8), 0);
    setup = setup_bytes(0x40, 1, 0, 0, 65535);
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 0, 0, setup.data(), 8), USB_RET_STALL);
    EXPECT_EQ(packet(dev, USB_TOKEN_OUT, 0, 0, data, sizeof data), USB_RET_STALL);

    rec->control_result = 18;
    setup = setup_bytes(0x80, 6, 0x0100, 0, 18);
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 0, 0, setup.data(), 8), 18);
    rec->control_result = USB_RET_STALL;
    setup = setup_bytes(0xc0, 1, 0, 0, 65535);
    EXPECT_EQ(packet(dev, USB_TOKEN_SETUP, 0, 0, setup.data(), 8), USB_RET_STALL);
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 0, data, sizeof data), USB_RET_STALL);
}

TEST(UsbDescriptors, StringsAndStandardRequests)
{
    RootPorts root(2);
    USBDeviceState *kbd = root.create("usb-kbd");
    enumerate(kbd);
    ControlResult r = control(kbd, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 64);
    EXPECT_EQ(r.data, bytes({0x12, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x27, 0x06, 0x01, 0x00, 0x00,
                             0x00, 0x03, 0x02, 0x01, 0x01}));
    r = control(kbd, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0200, 0, 255);
    ASSERT_EQ(r.data.size(), 34u);
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 9, r.data.begin() + 18),
              bytes({0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x07}));
    EXPECT_EQ(control(kbd, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0300, 0, 255).data, bytes({4, 3, 9, 4}));
    EXPECT_EQ(control(kbd, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0301, 0, 255).data, bytes({4, 3, '1', 0}));
    r = control(kbd, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0302, 0, 255);
    ASSERT_EQ(r.data.size(), 36u);   // "ORVA USB Keyboard", 17 characters
    EXPECT_EQ(r.data[0], 36);
    EXPECT_EQ(r.data[2], 'O');
    EXPECT_EQ(r.data[3], 0);
    EXPECT_EQ(control(kbd, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0307, 0, 255).data.size(), 50u);
    EXPECT_EQ(control(kbd, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0308, 0, 255).status, USB_RET_STALL);
    EXPECT_EQ(control(kbd, 0, 0x81, USB_REQ_GET_DESCRIPTOR, 0x2200, 0, 255).data.size(), 63u);
    EXPECT_EQ(control(kbd, 0, 0x81, USB_REQ_GET_DESCRIPTOR, 0x2100, 0, 255).status, USB_RET_STALL);

    EXPECT_EQ(control(kbd, 0, 0x80, USB_REQ_GET_STATUS, 0, 0, 2).data, bytes({1, 0}));
    EXPECT_EQ(control(kbd, 0, 0x00, USB_REQ_SET_FEATURE, 1, 0, 0).status, 0);
    EXPECT_EQ(control(kbd, 0, 0x80, USB_REQ_GET_STATUS, 0, 0, 2).data, bytes({3, 0}));
    EXPECT_EQ(control(kbd, 0, 0x00, USB_REQ_SET_FEATURE, 2, 0, 0).status, USB_RET_STALL);
    EXPECT_EQ(control(kbd, 0, 0x80, USB_REQ_GET_CONFIGURATION, 0, 0, 1).data, bytes({1}));
    EXPECT_EQ(control(kbd, 0, 0x80, USB_REQ_GET_INTERFACE, 0, 0, 1).data, bytes({0}));
    EXPECT_EQ(control(kbd, 0, 0xa1, 0x03, 0, 0, 1).data, bytes({1}));      // GET_PROTOCOL
    EXPECT_EQ(control(kbd, 0, 0x21, 0x0b, 0, 0, 0).status, 0);             // SET_PROTOCOL boot
    EXPECT_EQ(control(kbd, 0, 0xa1, 0x03, 0, 0, 1).data, bytes({0}));
    EXPECT_EQ(control(kbd, 0, 0x21, 0x09, 0x0200, 0, 1, {0x02}).status, 0);   // SET_REPORT: LEDs

    USBDeviceState *mouse = root.create("usb-mouse");   // on a hub port
    enumerate(mouse);
    EXPECT_EQ(control(mouse, 0, 0xa1, 0x03, 0, 0, 1).status, USB_RET_STALL);
    EXPECT_EQ(control(mouse, 0, 0x21, 0x09, 0x0200, 0, 1, {0x02}).status, USB_RET_STALL);
    EXPECT_EQ(control(mouse, 0, 0x81, USB_REQ_GET_DESCRIPTOR, 0x2200, 0, 255).data.size(), 52u);
    r = control(mouse, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0200, 0, 255);
    EXPECT_EQ(r.data, bytes({0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x04, 0xa0, 0x32, 0x09, 0x04, 0x00,
                             0x00, 0x01, 0x03, 0x01, 0x02, 0x07, 0x09, 0x21, 0x01, 0x00, 0x00, 0x01,
                             0x22, 0x34, 0x00, 0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0a}));
}

// ---- hub ----

struct Hub : ::testing::Test {
    RootPorts root{2};
    USBDeviceState *first = nullptr;
    USBDeviceState *hub = nullptr;
    std::vector<USBDeviceState *> behind;   // on hub ports 1, 2 and 3
    void SetUp() override
    {
        register_recorder();
        first = root.create("usb-mouse");
        for (int i = 0; i < 3; i++)
            behind.push_back(root.create("usb-test-recorder"));
        hub = root.ports[1].dev;
        ASSERT_NE(hub, nullptr);
        enumerate(hub, 2);
    }
    ControlResult port_request(int type, int request, int value, int index, int length)
    {
        return control(hub, 2, type, request, value, index, length);
    }
    std::vector<uint8_t> port_status(int port) { return port_request(0xa3, 0, 0, port, 4).data; }
    int status_in(uint8_t *buf, int len) { return packet(hub, USB_TOKEN_IN, 2, 1, buf, len); }
};

TEST_F(Hub, DescriptorsAndHubRequests)
{
    ControlResult r = control(hub, 2, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18);
    EXPECT_EQ(r.data, bytes({0x12, 0x01, 0x10, 0x01, 0x09, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01,
                             0x01, 0x03, 0x02, 0x01, 0x01}));
    r = control(hub, 2, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0200, 0, 255);
    EXPECT_EQ(r.data, bytes({0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00, 0x09, 0x04, 0x00, 0x00,
                             0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0xff}));
    EXPECT_EQ(control(hub, 2, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0301, 0, 255).data,
              bytes({14, 3, '3', 0, '1', 0, '4', 0, '1', 0, '5', 0, '9', 0}));
    EXPECT_EQ(control(hub, 2, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0304, 0, 255).status, USB_RET_STALL);
    EXPECT_EQ(port_request(0xa0, 6, 0x2900, 0, 255).data,
              bytes({10, 0x29, 8, 0x0a, 0x00, 0x01, 0x00, 0x00, 0x00, 0xff}));
    EXPECT_EQ(port_request(0xa0, 0, 0, 0, 4).data, bytes({0, 0, 0, 0}));
    EXPECT_EQ(port_request(0x20, 3, 1, 0, 0).status, 0);
    EXPECT_EQ(port_request(0x20, 3, 2, 0, 0).status, USB_RET_STALL);
    EXPECT_EQ(port_request(0x02, 1, 0, 0x81, 0).status, 0);
    EXPECT_EQ(port_request(0x02, 1, 0, 0x01, 0).status, USB_RET_STALL);
    EXPECT_EQ(port_request(0xa3, 0, 0, 0, 4).status, USB_RET_STALL);
    EXPECT_EQ(port_request(0xa3, 0, 0, 9, 4).status, USB_RET_STALL);
    EXPECT_EQ(port_request(0x23, 3, 99, 1, 0).status, USB_RET_STALL);
    EXPECT_EQ(port_request(0x23, 1, 99, 1, 0).status, USB_RET_STALL);
}

TEST_F(Hub, PortFeaturesAndTheStatusEndpoint)
{
    // Connected, powered, change pending on ports 1-3; port 4 empty.
    EXPECT_EQ(port_status(3), bytes({0x01, 0x01, 0x01, 0x00}));
    EXPECT_EQ(port_status(4), bytes({0x00, 0x01, 0x00, 0x00}));
    uint8_t buf[4] = {};
    EXPECT_EQ(status_in(buf, 8), 2);
    EXPECT_EQ(buf[0], 0x0e);
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(status_in(buf, 1), 1);
    EXPECT_EQ(status_in(buf, 0), USB_RET_BABBLE);
    EXPECT_EQ(packet(hub, USB_TOKEN_OUT, 2, 1, buf, 1), USB_RET_STALL);
    EXPECT_EQ(packet(hub, USB_TOKEN_IN, 2, 2, buf, 2), USB_RET_STALL);
    for (int port = 1; port <= 3; port++)
        EXPECT_EQ(port_request(0x23, 1, 16, port, 0).status, 0);   // C_PORT_CONNECTION
    EXPECT_EQ(status_in(buf, 8), USB_RET_NAK);

    // A reset of port 3 enables it with the reset change; an empty port's reset does nothing.
    EXPECT_EQ(port_request(0x23, 3, 4, 3, 0).status, 0);
    EXPECT_EQ(port_status(3), bytes({0x03, 0x01, 0x10, 0x00}));
    EXPECT_EQ(behind[2]->state, USB_STATE_DEFAULT);
    EXPECT_EQ(status_in(buf, 8), 2);
    EXPECT_EQ(buf[0], 0x08);
    EXPECT_EQ(port_request(0x23, 3, 4, 4, 0).status, 0);
    EXPECT_EQ(port_status(4), bytes({0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(port_request(0x23, 1, 20, 3, 0).status, 0);   // C_PORT_RESET
    EXPECT_EQ(port_request(0x23, 3, 2, 3, 0).status, 0);    // PORT_SUSPEND
    EXPECT_EQ(port_status(3), bytes({0x07, 0x01, 0x00, 0x00}));
    EXPECT_EQ(port_request(0x23, 1, 2, 3, 0).status, 0);
    EXPECT_EQ(port_request(0x23, 1, 1, 3, 0).status, 0);    // PORT_ENABLE off
    EXPECT_EQ(port_status(3), bytes({0x01, 0x01, 0x00, 0x00}));

    // Unplugging a device from an enabled port reports both changes.
    EXPECT_EQ(port_request(0x23, 3, 4, 2, 0).status, 0);
    odev_destroy(&behind[1]->odev);
    EXPECT_EQ(port_status(2), bytes({0x00, 0x01, 0x13, 0x00}));
}

TEST_F(Hub, ForwardsToEnabledPortsOnceItHasAnAddress)
{
    USBDeviceState *dev = behind[2];
    recorder_of(dev)->control_result = 18;
    uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    EXPECT_EQ(port_request(0x23, 3, 4, 3, 0).status, 0);   // reset port 3: enabled, device at address 0

    // Without an address of its own the hub forwards nothing: address 0 is the hub itself.
    usb_send_msg(hub, USB_MSG_RESET);
    EXPECT_EQ(packet(hub, USB_TOKEN_SETUP, 5, 0, setup, 8), USB_RET_NODEV);
    EXPECT_EQ(packet(hub, USB_TOKEN_SETUP, 0, 0, setup, 8), 18);   // the hub's own device descriptor
    EXPECT_EQ(dev->setup_state, USB_SETUP_IDLE);

    enumerate(hub, 2);
    EXPECT_EQ(control(hub, 0, 0x00, USB_REQ_SET_ADDRESS, 5, 0, 0).status, 0);
    EXPECT_EQ(dev->addr, 5);
    EXPECT_EQ(packet(hub, USB_TOKEN_SETUP, 5, 0, setup, 8), 18);
    EXPECT_EQ(packet(hub, USB_TOKEN_SETUP, 6, 0, setup, 8), USB_RET_NODEV);
    // A device behind a disabled port gets nothing.
    EXPECT_EQ(port_request(0x23, 1, 1, 3, 0).status, 0);
    EXPECT_EQ(packet(hub, USB_TOKEN_SETUP, 5, 0, setup, 8), USB_RET_NODEV);
}

// ---- HID ----

struct Hid : ::testing::Test {
    RootPorts root{2};
    USBDeviceState *create(const char *kind)
    {
        USBDeviceState *dev = root.create(kind);
        usb_send_msg(dev, USB_MSG_RESET);
        return dev;
    }
    static std::vector<uint8_t> poll(USBDeviceState *dev, int len = 8)
    {
        uint8_t buf[64];
        int n = packet(dev, USB_TOKEN_IN, 0, 1, buf, len);
        if (n < 0)
            return {uint8_t(-n), 0xee};   // a result code, marked
        return std::vector<uint8_t>(buf, buf + n);
    }
    static std::vector<uint8_t> nak() { return {uint8_t(-USB_RET_NAK), 0xee}; }
};

TEST_F(Hid, MouseReportsTakeThePointerAndSplitLargeMotion)
{
    USBDeviceState *mouse = create("usb-mouse");
    MouseHandlerEntry *before = input_current_mouse();
    input_put_mouse_event(5, 5, 0, 0);   // not yet ours
    EXPECT_EQ(input_current_mouse(), before);
    EXPECT_EQ(poll(mouse), bytes({0, 0, 0, 0}));   // the first poll reports and takes the pointer
    ASSERT_NE(input_current_mouse(), nullptr);
    EXPECT_STREQ(input_current_mouse()->name, "ORVA USB Mouse");
    EXPECT_FALSE(input_mouse_is_absolute());
    EXPECT_EQ(poll(mouse), nak());

    // +300 goes out as 127, 127, 46; SET_IDLE with a duration makes every poll report.
    input_put_mouse_event(300, -2, 1, 1);
    EXPECT_EQ(poll(mouse), bytes({1, 127, 0xfe, 0xff}));
    EXPECT_EQ(poll(mouse), nak());
    EXPECT_EQ(control(mouse, 0, 0x21, 0x0a, 0x0400, 0, 0).status, 0);
    EXPECT_EQ(control(mouse, 0, 0xa1, 0x02, 0, 0, 1).data, bytes({4}));
    EXPECT_EQ(poll(mouse), bytes({1, 127, 0, 0}));
    EXPECT_EQ(poll(mouse), bytes({1, 46, 0, 0}));
    EXPECT_EQ(poll(mouse), bytes({1, 0, 0, 0}));
    EXPECT_EQ(control(mouse, 0, 0x21, 0x0a, 0, 0, 0).status, 0);
    EXPECT_EQ(poll(mouse), nak());

    // A short packet gets what fits; GET_REPORT reports without a pending change.
    input_put_mouse_event(-400, 0, 0, 5);
    EXPECT_EQ(poll(mouse, 3), bytes({5, 0x81, 0}));
    EXPECT_EQ(poll(mouse), nak());
    EXPECT_EQ(control(mouse, 0, 0xa1, 1, 0x0100, 0, 4).data, bytes({5, 0x81, 0, 0}));
    EXPECT_EQ(packet(mouse, USB_TOKEN_IN, 0, 2, nullptr, 0), USB_RET_STALL);

    // Removing the device gives the pointer back.
    odev_destroy(&mouse->odev);
    EXPECT_EQ(input_current_mouse(), before);
}

TEST_F(Hid, TabletReportsAbsolutePositions)
{
    USBDeviceState *tablet = create("usb-tablet");
    EXPECT_EQ(poll(tablet).size(), 6u);
    EXPECT_TRUE(input_mouse_is_absolute());
    EXPECT_STREQ(input_current_mouse()->name, "ORVA USB Tablet");
    input_put_mouse_event(0x3fff, 0x3fff, -200, 4);
    EXPECT_EQ(poll(tablet), bytes({4, 0xff, 0x3f, 0xff, 0x3f, 127}));
    input_put_mouse_event(0x7fff, 0, 0, 0);
    EXPECT_EQ(poll(tablet), bytes({0, 0xff, 0x7f, 0, 0, 73}));
    EXPECT_EQ(control(tablet, 0, 0x81, USB_REQ_GET_DESCRIPTOR, 0x2200, 0, 255).data.size(), 74u);
    odev_destroy(&tablet->odev);
}

TEST_F(Hid, KeyboardUsagesModifiersRolloverAndPause)
{
    USBDeviceState *kbd = create("usb-kbd");
    EXPECT_EQ(poll(kbd), bytes({0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(poll(kbd), nak());
    auto keys = [](std::initializer_list<int> codes) {
        for (int c : codes)
            input_put_scancode(c);
    };

    keys({0x1e, 0x30});   // a, b
    EXPECT_EQ(poll(kbd), bytes({0, 0, 0x04, 0x05, 0, 0, 0, 0}));
    keys({0x2e, 0x20, 0x12, 0x21, 0x22});   // c d e f g: seven held
    EXPECT_EQ(poll(kbd), bytes({0, 0, 1, 1, 1, 1, 1, 1}));
    keys({0x9e});   // a released: its place goes to the last key held
    EXPECT_EQ(poll(kbd), bytes({0, 0, 0x0a, 0x05, 0x06, 0x07, 0x08, 0x09}));
    keys({0x9e, 0x1e + 0x80});   // released again: nothing changes
    EXPECT_EQ(poll(kbd), nak());
    keys({0xb0, 0xae, 0xa0, 0x92, 0xa1, 0xa2});
    EXPECT_EQ(poll(kbd), bytes({0, 0, 0, 0, 0, 0, 0, 0}));

    // Modifiers change the report's first byte, but signal no report of their own.
    keys({0xe0, 0x1d, 0x2a});   // right Ctrl, left Shift
    EXPECT_EQ(poll(kbd), nak());
    EXPECT_EQ(control(kbd, 0, 0xa1, 1, 0x0100, 0, 8).data, bytes({0x12, 0, 0, 0, 0, 0, 0, 0}));
    keys({0xe0, 0x9d, 0xaa});
    // Pause: E1 1D 45 is usage 0x48; its release E1 9D C5 takes it away.
    keys({0xe1, 0x1d, 0x45});
    EXPECT_EQ(poll(kbd), bytes({0, 0, 0x48, 0, 0, 0, 0, 0}));
    keys({0xe1, 0x9d, 0xc5});
    EXPECT_EQ(poll(kbd), bytes({0, 0, 0, 0, 0, 0, 0, 0}));
    keys({0xe0, 0x48});   // cursor up
    EXPECT_EQ(poll(kbd, 3), bytes({0, 0, 0x52}));
    EXPECT_EQ(control(kbd, 0, 0xa1, 1, 0x0100, 0, 1).data.size(), 0u);   // too short for a report
    keys({0x54});         // no usage
    EXPECT_EQ(poll(kbd), nak());

    // Sixteen keys are stored; more are not.
    for (int c = 0x10; c < 0x22; c++)
        keys({c});
    for (int c = 0x10; c < 0x22; c++)
        keys({c | 0x80});
    EXPECT_EQ(poll(kbd), bytes({0, 0, 0x52, 0, 0, 0, 0, 0}));
}

TEST_F(Hid, DataInCallbackFollowsEveryChange)
{
    USBDeviceState *kbd = create("usb-kbd");
    int calls = 0;
    usb_hid_datain_cb(kbd, &calls, [](void *opaque) { ++*static_cast<int *>(opaque); });
    input_put_scancode(0x1e);
    input_put_scancode(0x1e);   // held already: no change
    input_put_scancode(0x9e);
    input_put_scancode(0x2a);   // a modifier
    EXPECT_EQ(calls, 2);
}

TEST(UsbNames, NeedUsbAndAModel)
{
    error_sink_push_stderr(stderr);
    settings.usb_enabled = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(usb_option_add("tablet"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "orva: could not add USB device 'tablet'\n");
    settings.usb_enabled = 1;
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
    settings.usb_enabled = 0;
}

}  // namespace
