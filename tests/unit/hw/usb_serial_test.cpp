// "usb-serial" and "usb-braille" against a recording character device: the 384-byte ring, the
// FTDI status bytes, break, modem lines, the vendor requests and the legacy parsers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "chardev/chardev.h"
#include "usb_test_util.h"

using namespace usbtest;

namespace {

// A back-end that keeps what the device writes and the line settings it asks for.
struct TestChardev {
    CharDevice *chr = chardev_new();
    std::string written;
    std::vector<SerialSetParams> params;
    int tiocm = CHR_TIOCM_CTS | CHR_TIOCM_RI;
    bool modem = false;   // answers the modem-line requests

    TestChardev()
    {
        chr->opaque = this;
        chr->chr_write = [](CharDevice *c, const uint8_t *buf, int len) {
            self(c)->written.append(reinterpret_cast<const char *>(buf), size_t(len));
            return len;
        };
        chr->chr_ioctl = [](CharDevice *c, int cmd, void *arg) {
            TestChardev *t = self(c);
            switch (cmd) {
            case CHR_IOCTL_SERIAL_SET_PARAMS:
                t->params.push_back(*static_cast<SerialSetParams *>(arg));
                return 0;
            case CHR_IOCTL_SERIAL_GET_TIOCM:
                if (!t->modem)
                    return -95;
                *static_cast<int *>(arg) = t->tiocm;
                return 0;
            case CHR_IOCTL_SERIAL_SET_TIOCM:
                if (!t->modem)
                    return -95;
                t->tiocm = *static_cast<int *>(arg);
                return 0;
            default:
                return -95;
            }
        };
        chr->chr_close = [](CharDevice *) {};
        chardev_list_append(chr);
    }
    static TestChardev *self(CharDevice *c) { return static_cast<TestChardev *>(c->opaque); }
    // Offers bytes as a back-end does: only what the front-end can take.
    int input(const std::string &bytes)
    {
        int n = std::min(int(bytes.size()), chardev_can_read(chr));
        if (n > 0)
            chardev_deliver_input(chr, reinterpret_cast<const uint8_t *>(bytes.data()), n);
        return n;
    }
};

struct UsbSerial : testing::Test {
    RootPorts root{2};
    TestChardev *cd = new TestChardev;   // closed (and freed) with the device
    USBDeviceState *dev = nullptr;

    void SetUp() override
    {
        dev = usb_create(&root.bus, "usb-serial");
        odev_prop_set_chr(&dev->odev, "chardev", cd->chr);
        ASSERT_EQ(odev_init(&dev->odev), 0);
        usb_send_msg(dev, USB_MSG_RESET);
    }
    void TearDown() override
    {
        odev_destroy(&dev->odev);
        delete cd;
    }
    int in(uint8_t *buf, int len = 64) { return packet(dev, USB_TOKEN_IN, 0, 1, buf, len); }
    int vendor(int request, int value, int index = 0) { return control(dev, 0, 0x40, request, value, index, 0).status; }
};

TEST_F(UsbSerial, RingTakes384AndWrapsUnderReads)
{
    std::string data;
    for (int i = 0; i < 500; i++)
        data += char(i * 13 + 1);
    EXPECT_EQ(cd->input(data), 384);   // can-read admits what the ring holds
    EXPECT_EQ(cd->input(data.substr(384)), 0);
    std::string got;
    uint8_t buf[64];
    // Three reads of 62, then the remaining 116 fit again and wrap around the ring's end.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(in(buf), 64);
        EXPECT_EQ(buf[0], 0xb1);   // no modem-line support: CTS, DSR and carrier, and bit 0
        EXPECT_EQ(buf[1], 0);
        got.append(reinterpret_cast<char *>(buf + 2), 62);
    }
    EXPECT_EQ(cd->input(data.substr(384)), 116);
    int n;
    while ((n = in(buf)) > 0)
        got.append(reinterpret_cast<char *>(buf + 2), size_t(n - 2));
    EXPECT_EQ(n, USB_RET_NAK);
    EXPECT_EQ(got, data);
    EXPECT_EQ(in(buf, 2), USB_RET_NAK);   // no room for data behind the status bytes
}

TEST_F(UsbSerial, BreakAndModemLines)
{
    chardev_event(cd->chr, CHR_EVENT_BREAK);
    cd->input("ab");
    uint8_t buf[64];
    ASSERT_EQ(in(buf), 2);   // the break first, with no data
    EXPECT_EQ(buf[1], 0x10);
    ASSERT_EQ(in(buf), 4);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 2), 2), "ab");

    cd->modem = true;
    ControlResult st = control(dev, 0, 0xc0, 0x05, 0, 0, 2);
    ASSERT_EQ(st.data.size(), 2u);
    EXPECT_EQ(st.data[0], 0x10 | 0x40 | 1);   // CTS and RI
    EXPECT_EQ(st.data[1] & 0x40, 0x40);       // the transmitter is always empty
    // RTS on (mask and value), DTR untouched, then DTR off.
    EXPECT_EQ(vendor(0x01, 0x0202), 0);
    EXPECT_EQ(cd->tiocm, CHR_TIOCM_CTS | CHR_TIOCM_RI | CHR_TIOCM_RTS);
    cd->tiocm |= CHR_TIOCM_DTR;
    EXPECT_EQ(vendor(0x01, 0x0100), 0);
    EXPECT_EQ(cd->tiocm, CHR_TIOCM_CTS | CHR_TIOCM_RI | CHR_TIOCM_RTS);
}

TEST_F(UsbSerial, LineSettingsAndVendorRequests)
{
    struct Baud {
        int value, index, speed;
    };
    const Baud bauds[] = {{0x4138, 0, 9600}, {0x001a, 0, 115384}, {0x0001, 0, 2000000}, {0x0000, 0, 3000000}};
    for (const Baud &b : bauds) {
        cd->params.clear();
        EXPECT_EQ(vendor(0x03, b.value, b.index), 0);
        ASSERT_EQ(cd->params.size(), 1u);
        EXPECT_EQ(cd->params[0].speed, b.speed) << std::hex << b.value;
    }
    cd->params.clear();
    EXPECT_EQ(vendor(0x04, 0x1208), 0);   // 8 bits, even, two stop bits
    ASSERT_EQ(cd->params.size(), 1u);
    EXPECT_EQ(cd->params[0].parity, 'E');
    EXPECT_EQ(cd->params[0].stop_bits, 2);
    EXPECT_EQ(vendor(0x04, 0x0308), USB_RET_STALL);   // mark parity
    EXPECT_EQ(vendor(0x04, 0x0808), USB_RET_STALL);   // 1.5 stop bits

    EXPECT_EQ(vendor(0x09, 16), 0);
    ControlResult lat = control(dev, 0, 0xc0, 0x0a, 0, 0, 1);
    ASSERT_EQ(lat.data.size(), 1u);
    EXPECT_EQ(lat.data[0], 16);
    cd->input("xyz");
    EXPECT_EQ(vendor(0x00, 1), 0);   // purge RX
    uint8_t buf[64];
    EXPECT_EQ(in(buf), USB_RET_NAK);
    EXPECT_EQ(control(dev, 0, 0x40, 0x0b, 0, 0, 0).status, USB_RET_STALL);

    uint8_t out[] = {'h', 'i'};
    EXPECT_EQ(packet(dev, USB_TOKEN_OUT, 0, 2, out, 2), 0);
    EXPECT_EQ(cd->written, "hi");
    ControlResult d = control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18);
    ASSERT_EQ(d.data.size(), 18u);
    EXPECT_EQ(d.data[8] | d.data[9] << 8, 0x0403);
    EXPECT_EQ(d.data[10] | d.data[11] << 8, 0x6001);
    ControlResult status = control(dev, 0, 0x80, USB_REQ_GET_STATUS, 0, 0, 2);
    EXPECT_EQ(status.data, std::vector<uint8_t>({0, 0}));   // bus powered
}

TEST(UsbSerialLegacy, ParserTextsAndMissingChardev)
{
    RootPorts root(2);
    ASSERT_EQ(usb_bus_find(-1), &root.bus) << "another test left a USB bus behind";
    testing::internal::CaptureStderr();
    USBDeviceState *dev = usb_legacy_device_add("serial:vendorid=1234,productid=5678:null");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(dev, nullptr) << err;
    EXPECT_STREQ(dev->info->odev.name, "usb-serial");
    usb_send_msg(dev, USB_MSG_RESET);
    ControlResult d = control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18);
    ASSERT_EQ(d.data.size(), 18u);
    EXPECT_EQ(d.data[8] | d.data[9] << 8, 0x1234);
    EXPECT_EQ(d.data[10] | d.data[11] << 8, 0x5678);
    odev_destroy(&dev->odev);

    struct Case {
        const char *text, *message;
    };
    const Case cases[] = {
        {"serial:vendorid=12x4:null", "bogus vendor ID vendorid=12x4:null\n"},
        {"serial:productid=:null", "bogus product ID productid=:null\n"},
        {"serial:speed=9600:null", "unrecognized serial USB option speed=9600:null\n"},
        {"serial:vendorid=1234", "character device specification needed\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(usb_legacy_device_add(c.text), nullptr) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.text;
    }
    // No BrlAPI server here: braille fails with the library's reason.
    testing::internal::CaptureStderr();
    EXPECT_EQ(usb_legacy_device_add("braille"), nullptr);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::MatchesRegex("braille: .+\nchardev: opening backend \"braille\" failed\n"));
    // A device made without its character device fails init with a message.
    for (const char *kind : {"usb-serial", "usb-braille"}) {
        USBDeviceState *bare = usb_create(&root.bus, kind);
        testing::internal::CaptureStderr();
        EXPECT_LT(odev_init(&bare->odev), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kind) + ": chardev property not set\n");
    }
    EXPECT_EQ(root.bus.nused, 0);
}

}  // namespace
