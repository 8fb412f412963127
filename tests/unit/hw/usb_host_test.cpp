// "usb-host" without usbfs: the probe, scans of a fixture sysfs tree and of a devices file, the
// info usbhost listing with its filters, the host: texts, and hostile descriptor blobs read from
// a fixture device file, which the interface walk must stop on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/timer.h"
#include "hw_test_util.h"
#include "monitor/monitor-io.h"
#include "usb_test_util.h"

using namespace usbtest;
namespace fs = std::filesystem;

namespace {

// A temporary tree with sys, proc and dev below one root, standing in for the three places a scan
// looks. Writing files changes nothing for the scanner until use() points it at the tree. The
// roots are global to the process, so the destructor puts the system paths back after deleting the
// tree.
struct Fixture {
    // The process id keeps test programs running side by side apart. Within one process each
    // Fixture gets the same path and wipes it on construction, so two must not be alive at once.
    fs::path root = fs::temp_directory_path() / ("orva-usbhost-" + std::to_string(getpid()));

    Fixture()
    {
        if (!vm_clock)
            clocks_init();   // the rescan timer runs on the real-time clock
        fs::remove_all(root);
    }
    ~Fixture()
    {
        fs::remove_all(root);
        usb_host_set_roots("/sys/bus/usb/devices", "/proc/bus/usb", "/dev/bus/usb");
    }
    void file(const fs::path &rel, const std::string &text)
    {
        // Parent directories are made on demand, so "dev/001/002" needs no earlier call for dev or
        // dev/001.
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    }
    // Writes the attribute files of one device, each value with a trailing newline as sysfs gives
    // it. The bus number is not an argument: it comes from the directory name, so "usb1" with
    // devnum 1 is listed as 1.1 and "3-2" with devnum 7 as 3.7.
    void device(const char *name, const char *devnum, const char *cls, const char *vid, const char *pid,
                const char *product, const char *speed)
    {
        fs::path d = fs::path("sys") / name;
        file(d / "devnum", std::string(devnum) + "\n");
        file(d / "bDeviceClass", std::string(cls) + "\n");
        file(d / "idVendor", std::string(vid) + "\n");
        file(d / "idProduct", std::string(pid) + "\n");
        // A null product leaves the file out altogether, which is how the listing of a device
        // without a name is tested.
        if (product)
            file(d / "product", std::string(product) + "\n");
        file(d / "speed", std::string(speed) + "\n");
    }
    void use()
    {
        usb_host_set_roots((root / "sys").c_str(), (root / "proc").c_str(), (root / "dev").c_str());
    }
};

// The listing lines of a scan, in the order the directory gave them, sorted for comparison.
std::vector<std::string> device_entries(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    // The four-space filter lines, "    Device *.* ID ...", contain this text too, so the helper
    // suits only listings without auto filters.
    while ((pos = text.find("  Device ", pos)) != std::string::npos) {
        // An entry is two lines: the inner find stops at the end of the first, the outer one at
        // the end of the second. Both newlines stay in the entry, and the search goes on from the
        // second.
        size_t end = text.find("\n", text.find("\n", pos) + 1);
        out.push_back(text.substr(pos, end - pos + 1));
        pos = end;
    }
    // Directory iteration has no fixed order, so the entries are sorted before they are compared
    // with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(UsbHost, SysfsScanListsDevicesAndFilters)
{
    Fixture fx;
    fx.device("usb1", "1", "09", "1d6b", "0001", "UHCI Host Controller", "12");
    fx.device("1-1", "2", "00", "046d", "c52b", "USB Receiver", "12");
    fx.device("2-1", "3", "ff", "1234", "5678", nullptr, "480");
    fx.device("3-2", "7", "e0", "0a12", "0001", "Dongle", "1.5");
    fx.file("sys/1-1:1.0/bInterfaceClass", "03\n");   // an interface, skipped
    // The dev directory exists but stays empty: the devices can be listed from sysfs, while each
    // attempt to open one fails with a missing file.
    fs::create_directories(fx.root / "dev");
    fx.use();
    MonitorCapture mon;
    Monitor *saved = current_monitor;
    // The probe reports on current_monitor and not on the monitor passed in, so both are set to
    // the same capture. The old pointer has to come back because mon is local to this test.
    current_monitor = &mon.mon;
    usb_host_info(&mon.mon);
    current_monitor = saved;
    std::string text = mon.text();
    // rfind with position 0 can match only at the very start, so this checks that the probe line
    // is the first output.
    EXPECT_EQ(text.rfind("husb: using sys file-system with " + (fx.root / "dev").string() + "\n", 0), 0u) << text;
    // The classes cover both ways of printing: 09 and ff have names, 00 and e0 fall back to the
    // number. The device without a product file ends after its ids, with no comma.
    EXPECT_EQ(device_entries(text), (std::vector<std::string>{
                                        "  Device 1.1, speed 12 Mb/s\n    Hub: USB device 1d6b:0001, UHCI Host Controller\n",
                                        "  Device 1.2, speed 12 Mb/s\n    Class 00: USB device 046d:c52b, USB Receiver\n",
                                        "  Device 2.3, speed 480 Mb/s\n    Vendor Specific: USB device 1234:5678\n",
                                        "  Device 3.7, speed 1.5 Mb/s\n    Class e0: USB device 0a12:0001, Dongle\n",
                                    }))
        << text;
    EXPECT_EQ(text.find("Auto filters"), std::string::npos);

    // Filters: the device is unconnected (its file is missing) and the listing shows the filter.
    RootPorts root(2);
    // usb_legacy_device_add takes no bus argument, so the devices below can land on this root only
    // if it is the bus that a search for any number finds.
    ASSERT_EQ(usb_bus_find(-1), &root.bus) << "another test left a USB bus behind";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The filter reads bus.address:vendor:product with * for anything. Vendor 046d fits the
    // receiver at 1.2 and not the hub, whose vendor is 1d6b.
    USBDeviceState *vendor_only = usb_legacy_device_add("host:auto:*.*:046d:*");
    // Bus 3 holds only address 7 in the fixture, so this filter matches nothing and just waits.
    USBDeviceState *by_addr = usb_legacy_device_add("host:3.5");
    USBDeviceState *by_id = usb_legacy_device_add("host:0a12:0001");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // A filter that opens nothing still yields a device, which stays behind unattached; null is
    // kept for text that cannot be parsed.
    ASSERT_NE(vendor_only, nullptr);
    ASSERT_NE(by_addr, nullptr);
    ASSERT_NE(by_id, nullptr);
    // The receiver matched the first filter and was tried, never the hub; the dongle the third.
    EXPECT_NE(out.find("husb: open device 1.2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("husb: open device 3.7\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("husb: open device 1.1\n"), std::string::npos) << out;
    // The device file path is made of bus and address padded to three digits: 1.2 becomes 001/002.
    EXPECT_NE(err.find((fx.root / "dev" / "001" / "002").string() + ": No such file or directory\n"),
              std::string::npos) << err;
    EXPECT_EQ(vendor_only->attached, 0);
    EXPECT_EQ(root.bus.nused, 0);
    MonitorCapture mon2;
    testing::internal::CaptureStdout();
    usb_host_info(&mon2.mon);
    testing::internal::GetCapturedStdout();
    std::string listing = mon2.text();
    // Filters are listed in the order they were added, and the parts a text left out show as *:
    // "host:3.5" gets ID *:* and "host:0a12:0001" gets Device *.*.
    EXPECT_NE(listing.find("  Auto filters:\n    Device *.* ID 046d:*\n    Device 3.5 ID *:*\n"
                           "    Device *.* ID 0a12:0001\n"),
              std::string::npos) << listing;
    EXPECT_EQ(usb_legacy_device_add("host:nonsense"), nullptr);
    EXPECT_EQ(usb_host_close_by_name("1.2"), -1);
    // The devices must go before root leaves scope, and a filter left behind would show up in the
    // listing that the next test compares in full.
    for (USBDeviceState *d : {vendor_only, by_addr, by_id})
        odev_destroy(&d->odev);
}

TEST(UsbHost, DevicesFileAndNoRoots)
{
    Fixture fx;
    // The fixture has no sys directory here, so the scan falls back to this file. Each T: line
    // starts a new device and gives bus, address and speed; D: gives the class, P: the ids and S:
    // Product= the name. The Manufacturer line must not end up in the listing.
    fx.file("proc/devices",
            "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=12   MxCh= 2\n"
            "D:  Ver= 1.10 Cls=09(hub  ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
            "P:  Vendor=1d6b ProdID=0001 Rev= 6.01\n"
            "S:  Product=UHCI Host Controller\n"
            "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  4 Spd=1.5  MxCh= 0\n"
            "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS= 8 #Cfgs=  1\n"
            "P:  Vendor=046d ProdID=c016 Rev= 3.40\n"
            "S:  Manufacturer=Logitech\n"
            "S:  Product=Optical USB Mouse\n"
            "T:  Bus=02 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480  MxCh= 0\n"
            "D:  Ver= 2.00 Cls=08(stor.) Sub=06 Prot=50 MxPS=64 #Cfgs=  1\n"
            "P:  Vendor=0000 ProdID=0000 Rev= 1.00\n");   // no ids: not reported
    fx.use();
    MonitorCapture mon;
    usb_host_info(&mon.mon);
    // Entries come in file order, so no sorting is needed. current_monitor is not redirected for
    // this call, which is why no probe line is expected in mon.
    EXPECT_EQ(mon.text(), "  Device 1.1, speed 12 Mb/s\n    Hub: USB device 1d6b:0001, UHCI Host Controller\n"
                          "  Device 1.4, speed 1.5 Mb/s\n    Class 00: USB device 046d:c016, Optical USB Mouse\n");

    // Nothing to scan at all: the probe says so on the current monitor and a filter stays unconnected.
    usb_host_set_roots((fx.root / "none").c_str(), (fx.root / "none").c_str(), (fx.root / "none").c_str());
    MonitorCapture mon2;
    Monitor *saved = current_monitor;
    current_monitor = &mon2.mon;
    usb_host_info(&mon2.mon);
    current_monitor = saved;
    EXPECT_EQ(mon2.text(), "husb: unable to access USB devices\n");
}

// A fixture device file holds what usbfs would read first: the descriptors. Walks over them stop
// at a zero or over-long length instead of spinning or reading past the blob.
TEST(UsbHost, HostileDescriptorBlobsStopTheWalk)
{
    // An 18-byte device descriptor (0x12) with vendor 046d and product c52b in little-endian
    // order. The cast on 0xc5 is needed because the value does not fit a signed char and would be
    // a narrowing error in the braces.
    const std::string device = {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0x6d, 0x04, 0x2b, char(0xc5), 0, 0, 1, 2, 0, 1};
    struct Case {
        const char *what;
        std::string blob;
    };
    // The lengths are passed explicitly because the blobs contain zero bytes, at which a plain
    // literal would be cut. In the second case the length byte says 255 while 9 bytes are left; in
    // the last a length of 1 does not even cover the length and type bytes.
    const Case cases[] = {
        {"zero-length descriptor", device + std::string("\x00\x04\x00\x00", 4)},
        {"configuration past the end", device + std::string("\xff\x02\x20\x00\x01\x01\x00\x80\x32", 9)},
        {"zero-length device descriptor", std::string(64, '\0')},
        {"descriptor of one byte", device + std::string("\x01\x02", 2)},
    };
    for (const Case &c : cases) {
        Fixture fx;
        fx.device("1-1", "2", "00", "046d", "c52b", "USB Receiver", "12");
        // Unlike in the scan test the device file exists, so opening 1.2 gets as far as reading
        // descriptors.
        fx.file("dev/001/002", c.blob);
        fx.use();
        RootPorts root(2);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Returning from this call is itself part of the test: a walk that adds a length of zero
        // to its position would stay here for good.
        USBDeviceState *dev = usb_legacy_device_add("host:1.2");
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(dev, nullptr) << c.what;
        EXPECT_NE(out.find("husb: open device 1.2\n"), std::string::npos) << c.what << out;
        EXPECT_EQ(dev->attached, 0) << c.what;
        odev_destroy(&dev->odev);
    }
}

}  // namespace
