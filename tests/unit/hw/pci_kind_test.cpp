// PCI device kinds through the device model: generic init, exit and unplug, hot-plug notices,
// option ROMs in ROM BARs, address parsing, board NICs and the two listings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "../core/fresh_process.h"
#include "core/option.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/loader.h"
#include "hw/pci/pci.h"
#include "hw_test_util.h"
#include "net/net.h"
#include "pci_test_util.h"

using namespace pcitest;

namespace {

// Exercises PCI devices created through the device model: a test device is created on a bus, given
// properties, initialised, and then examined through its slot, its BARs and the printed listings.
// The PCIDevice comes first in the structure because test_init and the NIC test cast a PCIDevice
// pointer back to the whole. Properties are filled in before initialisation, so the class and the
// failure switch are already set when test_init runs. Tests that change process-wide state for
// good run in a child process that reports by exit code, or in a fresh process.
struct TestPciDevice {
    PCIDevice dev;
    MACAddr mac;
    uint32_t cls;
    uint32_t fail;
};
ODEV_CHECK_EMBEDDED(TestPciDevice, dev);

// A non-zero fail ends the init before the header or a BAR is touched. Otherwise the ids and the
// class are written straight into configuration space, past the write masks, and the device
// declares 32 I/O ports and a 4 KB prefetchable memory BAR whose hook just records the mapping.
int test_init(PCIDevice *dev)
{
    auto *t = reinterpret_cast<TestPciDevice *>(dev);
    if (t->fail)
        return -5;
    pci_set_word(dev->config + PCI_VENDOR_ID, 0x10EC);
    pci_set_word(dev->config + PCI_DEVICE_ID, 0x8029);
    pci_set_word(dev->config + PCI_CLASS_DEVICE, uint16_t(t->cls));
    dev->config[PCI_INTERRUPT_PIN] = 1;
    pci_declare_bar(dev, 0, 0x20, PCI_BAR_SPACE_IO, record_map);
    pci_declare_bar(dev, 1, 0x1000, PCI_BAR_MEM_PREFETCH, record_map);
    return 0;
}

// Without settings the device is an Ethernet controller (0x0200) that initialises normally. The
// class is read as hexadecimal, so "0300" means 0x0300.
const DeviceProperty test_props[] = {
    ODEV_PROP("mac", prop_type_macaddr, TestPciDevice, mac, nullptr),
    ODEV_PROP("class", prop_type_hex32, TestPciDevice, cls, &odev_default<uint32_t, 0x0200>),
    ODEV_PROP("fail", prop_type_uint32, TestPciDevice, fail, &odev_default<uint32_t, 0>),
    ODEV_PROP_END,
};

PCIDeviceKind test_kinds[] = {
    {.odev = {.name = "pci-test-device", .size = sizeof(TestPciDevice), .props = test_props},
     .pci_init = test_init},
    {},
};

// Stands in for a network card model in the NIC table; registered in a process of its own, since
// it hides the real card from every test after it.
PCIDeviceKind nic_stand_in[] = {
    {.odev = {.name = "ne2k_pci", .size = sizeof(TestPciDevice), .props = test_props}, .pci_init = test_init},
    {},
};

// Nothing clears this log: hotplug_child counts on being the one place whose bus records into it.
std::vector<std::pair<PCIDevice *, int>> &hotplug_calls()
{
    static std::vector<std::pair<PCIDevice *, int>> calls;
    return calls;
}
// The hook accepts the request by returning 0 and does not remove the device itself, which is why
// an unplugged device still holds its slot in hotplug_child.
int record_hotplug(PCIDevice *dev, int state)
{
    hotplug_calls().push_back({dev, state});
    return 0;
}

// Byte i of the file is (i * 7 + 1) mod 256, for example 22 at offset 3, so a test can check bytes
// at chosen offsets without keeping the data. The file stays on disk until the caller unlinks it.
// mkstemp rewrites the X characters, so the path has to be a writable array.
std::string temp_file(size_t size)
{
    char path[] = "/tmp/orva-pci-rom-XXXXXX";
    int fd = mkstemp(path);
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++)
        data[i] = uint8_t(i * 7 + 1);
    EXPECT_EQ(write(fd, data.data(), size), ssize_t(size));
    close(fd);
    return path;
}

class PciKinds : public ::testing::Test {
protected:
    // Kinds are registered for the whole process, so the lookup keeps a second set-up of the suite
    // from registering the test kind again.
    static void SetUpTestSuite()
    {
        register_device_kinds();
        if (!odev_find_kind("pci-test-device"))
            pci_register_kinds(test_kinds);
    }
    void SetUp() override { map_calls().clear(); }
    // BAR hooks may have put handlers on ports with a device as their argument, and the port table
    // is shared by the tests, so the whole range is reset.
    void TearDown() override { ioport_reset_range(0, IOPORT_COUNT); }

    // A test device, not yet initialised.
    static DeviceState *create(PCIBusState *bus, const char *addr = nullptr, const char *id = nullptr)
    {
        DeviceState *d = odev_create(&bus->qbus, "pci-test-device");
        if (addr) {
            EXPECT_EQ(odev_prop_parse(d, "addr", addr), 0);
        }
        // The pointer itself is stored, so the string must live as long as the device; callers
        // pass literals or null.
        d->id = id;
        return d;
    }
    // Child-process bodies of the tests that change what cannot be changed back.
    static void hotplug_child()
    {
        // A device made before the machine is marked created is cold: no notice and no hotplugged
        // flag. One made afterwards brings a notice with state 1. Unplugging sends state 0 and
        // succeeds, yet the slot stays occupied because the notice is just a request.
        TestBus tb;
        pci_bus_enable_hotplug(tb.bus, record_hotplug);
        PCIDevice *cold = make(tb.bus);
        bool ok = hotplug_calls().empty() && !cold->odev.hotplugged;
        odev_mark_machine_created();
        PCIDevice *hot = make(tb.bus);
        ok = ok && hotplug_calls().size() == 1 && hotplug_calls()[0].first == hot &&
             hotplug_calls()[0].second == 1;
        ok = ok && odev_unplug(&hot->odev) == 0 && hotplug_calls().size() == 2 &&
             hotplug_calls()[1].second == 0 && tb.bus->slots[hot->devfn] == hot;
        // Failed expectations in a child process do not reach the parent, so the result travels in
        // the exit code.
        exit(ok ? 0 : 1);
    }
    // With rombar set to 0 the file is not placed in a ROM BAR, whose size stays 0, but joins the
    // ROM list. The class picks the directory: a display device (0x0300) goes to vgaroms, an
    // Ethernet card (0x0200) to genroms.
    static void rombar_off_child()
    {
        TestBus tb;
        rom_option_roms_enabled = 1;
        std::string rom = temp_file(512);
        struct Case {
            const char *cls;
            const char *dir;
        } cases[] = {{"0300", "vgaroms"}, {"0200", "genroms"}};
        bool ok = true;
        for (const Case &c : cases) {
            DeviceState *d = create(tb.bus);
            odev_prop_parse(d, "romfile", rom.c_str());
            odev_prop_parse(d, "rombar", "0");
            odev_prop_parse(d, "class", c.cls);
            ok = ok && odev_init(d) == 0 && pci_from_odev(d)->bars[PCI_ROM_SLOT].size == 0;
            bool listed = false;
            for (RomEntry *e = rom_list(); e; e = e->next)
                listed = listed || (e->fw_dir && !strcmp(e->fw_dir, c.dir));
            ok = ok && listed;
        }
        unlink(rom.c_str());
        exit(ok ? 0 : 1);
    }
    static PCIDevice *make(PCIBusState *bus, const char *addr = nullptr, const char *id = nullptr)
    {
        DeviceState *d = create(bus, addr, id);
        EXPECT_EQ(odev_init(d), 0);
        return pci_from_odev(d);
    }
};

TEST_F(PciKinds, GenericInitPlacesTheFunctionAndItsDeviceTreeLines)
{
    TestBus tb(8);
    PCIDevice *a = make(tb.bus);
    PCIDevice *b = make(tb.bus, "03.0");
    EXPECT_EQ(a->devfn, 8) << "the first free slot at or above first_devfn";
    EXPECT_EQ(b->devfn, 24);
    EXPECT_STREQ(a->name, "pci-test-device");
    EXPECT_EQ(a->rombar, 1u);
    EXPECT_EQ(a->version_id, 2);
    EXPECT_EQ(tb.bus->slots[24], b);

    DeviceState *bad = create(tb.bus);
    EXPECT_NE(odev_prop_parse(bad, "addr", "20.0"), 0) << "slot 0x20 does not exist";
    EXPECT_NE(odev_prop_parse(bad, "addr", "3.8"), 0) << "nor function 8";
    odev_destroy(bad);

    // The address goes in while decoding is off; the command write then maps BAR 0. BAR 1 stays
    // unmapped because memory decoding is not turned on.
    cfg_write(b, 0x10, 0xC100, 4);
    cfg_write(b, PCI_COMMAND, PCI_COMMAND_IO, 2);
    MonitorCapture mc;
    pci_bus_print_device(&mc.mon, &b->odev, 4);
    // The end of a BAR is its address plus size minus 1. Unmapped BAR 1 has an address of all
    // ones, so adding 0x1000 - 1 wraps round to 0xffe.
    EXPECT_EQ(mc.text(),
              "    class Ethernet controller, addr 00:03.0, pci id 10ec:8029 (sub 1af4:1100)\n"
              "    bar 0: i/o at 0xc100 [0xc11f]\n"
              "    bar 1: mem at 0xffffffffffffffff [0xffe]\n");
}

TEST_F(PciKinds, FailedInitsLeaveTheSlotFree)
{
    TestBus tb;
    DeviceState *d = create(tb.bus, "05.0");
    odev_prop_parse(d, "fail", "1");
    EXPECT_EQ(odev_init(d), -5);
    EXPECT_EQ(tb.bus->slots[pci_devfn(5, 0)], nullptr);
    PCIDevice *again = make(tb.bus, "05.0");
    EXPECT_EQ(tb.bus->slots[pci_devfn(5, 0)], again);

    testing::internal::CaptureStderr();
    DeviceState *taken = create(tb.bus, "05.0");
    EXPECT_EQ(odev_init(taken), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "PCI: devfn 40 not available for pci-test-device, in use by pci-test-device\n"),
              std::string::npos);
    EXPECT_EQ(tb.bus->slots[pci_devfn(5, 0)], again);
}

TEST_F(PciKinds, ExitReleasesMappingsPinsAndSlot)
{
    TestBus tb;
    PCIDevice *dev = make(tb.bus, "02.0");
    // Replaces the recording hook of test_init with one that answers on the ports, so that the
    // test can see whether the handler is still there after the device is gone.
    pci_declare_bar(dev, 0, 0x20, PCI_BAR_SPACE_IO, [](PCIDevice *d, int, uint64_t addr, uint64_t size, int) {
        register_ioport_read(uint32_t(addr), uint32_t(size), 1, [](void *, uint32_t) -> uint32_t { return 0x42; }, d);
    });
    cfg_write(dev, 0x10, 0xC200, 4);
    cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_EQ(ioport_read_byte(0xC21F), 0x42u);
    irq_set_level(dev->intx[0], 1);
    EXPECT_EQ(tb.bus->irq_count[2], 1);
    // The pin is still high here, on line (2 + 0) & 3 = 2. The exit has to lower it, or the line's
    // count would stay at 1 with no function left to release it.
    odev_destroy(&dev->odev);
    EXPECT_EQ(ioport_read_byte(0xC21F), 0xFFu);
    EXPECT_EQ(tb.bus->slots[pci_devfn(2, 0)], nullptr);
    EXPECT_EQ(tb.bus->irq_count[2], 0) << "the line does not stay high after the function is gone";
    EXPECT_EQ(tb.changes.back().level, 0);

    // A bridge takes the functions behind it along and leaves its parent's list of buses.
    PCIBusState *sec = pci_bridge_create(tb.bus, pci_devfn(7, 0), 0x8086, 0x244E, nullptr, "pci.7");
    sec->bridge->config[PCI_SECONDARY_BUS] = 3;
    sec->bridge->config[PCI_SUBORDINATE_BUS] = 3;
    PCIDevice *behind = make(sec, "01.0");
    std::vector<PCIDevice *> seen;
    // The lambda below captures nothing, so it reaches seen through this static pointer, which
    // needs no capture.
    static std::vector<PCIDevice *> *sink;
    sink = &seen;
    pci_bus_for_each_function(tb.bus, 3, [](PCIBusState *, PCIDevice *d) { sink->push_back(d); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], behind);
    // The bus sec and the device behind are gone after this, so the checks that follow look at the
    // root bus alone.
    odev_destroy(&sec->bridge->odev);
    EXPECT_EQ(tb.bus->child, nullptr);
    EXPECT_EQ(tb.bus->slots[pci_devfn(7, 0)], nullptr);
    EXPECT_EQ(pci_bus_find(tb.bus, 3), nullptr);
}

TEST_F(PciKinds, HotPlugNoticesAndUnplugRequests)
{
    // Marking the machine built cannot be undone, so this runs in a child process.
    EXPECT_EXIT(hotplug_child(), testing::ExitedWithCode(0), "");
}

TEST_F(PciKinds, OptionRomsGoIntoTheRomBar)
{
    TestBus tb;
    std::string rom = temp_file(40000);
    DeviceState *d = create(tb.bus, "04.0");
    odev_prop_parse(d, "romfile", rom.c_str());
    ASSERT_EQ(odev_init(d), 0);
    PCIDevice *dev = pci_from_odev(d);
    EXPECT_EQ(dev->bars[PCI_ROM_SLOT].size, 65536u) << "raised to the next power of two";
    cfg_write(dev, 0x30, 0xFFFFFFFF, 4);
    // Sizing a 64 KB ROM gives ~0xFFFF = 0xFFFF0000, plus the writable enable bit.
    EXPECT_EQ(cfg_read(dev, 0x30, 4), 0xFFFF0001u);
    // A ROM BAR needs both its own enable bit, bit 0 here, and memory decoding in the command
    // register before it maps.
    cfg_write(dev, 0x30, 0xFEB40001, 4);
    cfg_write(dev, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(dev->bars[PCI_ROM_SLOT].addr, 0xFEB40000u);
    for (uint32_t i : {0u, 1u, 12345u, 39999u})
        EXPECT_EQ(phys_load_u8(0xFEB40000 + i), uint8_t(i * 7 + 1)) << i;
    EXPECT_EQ(phys_load_u8(0xFEB40000 + 40000), 0u);
    phys_store_u8(0xFEB40000 + 3, 0x99);
    EXPECT_EQ(phys_load_u8(0xFEB40000 + 3), 0x99u) << "the ROM is RAM";
    cfg_write(dev, 0x30, 0xFEB40000, 4);
    EXPECT_EQ(dev->bars[PCI_ROM_SLOT].addr, PCI_BAR_UNMAPPED);
    unlink(rom.c_str());

    DeviceState *empty = create(tb.bus, "05.0");
    odev_prop_parse(empty, "romfile", "");
    ASSERT_EQ(odev_init(empty), 0);
    EXPECT_EQ(pci_from_odev(empty)->bars[PCI_ROM_SLOT].size, 0u);

    testing::internal::CaptureStderr();
    DeviceState *missing = create(tb.bus, "06.0");
    odev_prop_parse(missing, "romfile", "/nonexistent/orva-rom.bin");
    EXPECT_EQ(odev_init(missing), 0) << "the device comes up without its ROM";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pci_add_option_rom: failed to find romfile \"/nonexistent/orva-rom.bin\"\n");
    EXPECT_EQ(pci_from_odev(missing)->bars[PCI_ROM_SLOT].size, 0u);
}

TEST_F(PciKinds, RomBarOffHandsTheFileToTheRomList)
{
    // The ROM list cannot be emptied again, so this runs in a child process.
    EXPECT_EXIT(rombar_off_child(), testing::ExitedWithCode(0), "");
}

TEST_F(PciKinds, AddressesParse)
{
    TestBus tb;
    // Numbers are hexadecimal, so 1a is slot 26 and 20 is slot 32, one past the last. Domain and
    // bus may be left out and count as 0, while a trailing colon, a fourth part or stray
    // characters make the parse fail.
    struct Case {
        const char *text;
        int result;
        int bus;
        unsigned slot;
    } cases[] = {
        {"3", 0, 0, 3},     {"0:3", 0, 0, 3},   {"0:0:3", 0, 0, 3}, {"0x1f", 0, 0, 0x1F}, {" 0:1a", 0, 0, 0x1A},
        {"20", -1, 0, 0},   {"0:3:", -1, 0, 0}, {"1:3", -1, 0, 0},  {"x", -1, 0, 0},      {"", -1, 0, 0},
        {"0:", -1, 0, 0},   {"3z", -1, 0, 0},   {"10000:0:3", -1, 0, 0}, {"0:100:3", -1, 0, 0},
        {"0:0:0:3", -1, 0, 0}, {"-1", -1, 0, 0},
    };
    for (const Case &c : cases) {
        int domain = -7, bus = -7;
        unsigned slot = 99;
        EXPECT_EQ(pci_address_parse(c.text, &domain, &bus, &slot), c.result) << '"' << c.text << '"';
        if (c.result == 0) {
            EXPECT_EQ(domain, 0) << c.text;
            EXPECT_EQ(bus, c.bus) << c.text;
            EXPECT_EQ(slot, c.slot) << c.text;
        }
    }

    MonitorCapture mc;
    int domain, bus;
    unsigned slot;
    EXPECT_EQ(pci_monitor_address_parse(&mc.mon, "pci_addr=0:7", &domain, &bus, &slot), 0);
    EXPECT_EQ(slot, 7u);
    EXPECT_EQ(pci_monitor_address_parse(&mc.mon, "pci_addr=0:40", &domain, &bus, &slot), -1);
    EXPECT_EQ(mc.text(), "Invalid pci address\n");

    int devfn = 0;
    // No address means the root bus with devfn -1, the value that asks for automatic placement.
    // "0:5" gives 5 * 8 + 0 = 40.
    EXPECT_EQ(pci_bus_for_address(&devfn, nullptr), tb.bus);
    EXPECT_EQ(devfn, -1);
    EXPECT_EQ(pci_bus_for_address(&devfn, "0:5"), tb.bus);
    EXPECT_EQ(devfn, 40);
    EXPECT_EQ(pci_bus_for_address(&devfn, "5:5"), nullptr);
}

TEST_F(PciKinds, InfoPciListsEveryFunction)
{
    TestBus tb;
    PCIDevice *host = make_function(tb.bus, pci_devfn(0, 0), 0x8086, 0x1237, 0x0600);
    (void)host;
    PCIDevice *nic = make(tb.bus, "03.0", "net0");
    cfg_write(nic, PCI_INTERRUPT_LINE, 11, 1);
    cfg_write(nic, 0x10, 0xC100, 4);
    cfg_write(nic, 0x14, 0xFEBF0000, 4);
    cfg_write(nic, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
    PCIDevice *other = make_function(tb.bus, pci_devfn(5, 1), 0x1234, 0x1111, 0x0C05);
    // This BAR is never programmed: all ones plus 0x4000 - 1 wraps to 0x3ffe, which is the end
    // printed below.
    pci_declare_bar(other, 0, 0x4000, PCI_BAR_MEM_TYPE_64, record_map);
    MonitorCapture mc;
    pci_info_print(&mc.mon);
    // The newest root bus comes first; buses of earlier tests in this process may follow.
    const std::string expected =
              "  Bus  0, device   0, function 0:\n"
              "    Host bridge: PCI device 8086:1237\n"
              "      id \"\"\n"
              "  Bus  0, device   3, function 0:\n"
              "    Ethernet controller: PCI device 10ec:8029\n"
              "      IRQ 11.\n"
              "      BAR0: I/O at 0xc100 [0xc11f].\n"
              "      BAR1: 32 bit prefetchable memory at 0xfebf0000 [0xfebf0fff].\n"
              "      id \"net0\"\n"
              "  Bus  0, device   5, function 1:\n"
              "    Class 0c05: PCI device 1234:1111\n"
              "      BAR0: 64 bit memory at 0xffffffffffffffff [0x00003ffe].\n"
              "      id \"\"\n";
    const std::string text = mc.text();
    EXPECT_EQ(text.substr(0, expected.size()), expected);
}

TEST_F(PciKinds, BoardNicsFromTheLegacySlots)
{
    freshproc::run_in_fresh_process([] {
        pci_register_kinds(nic_stand_in);
        TestBus tb;
        LegacyNicSlot slot{};
        slot.model = strdup("ne2k_pci");
        slot.name = strdup("nic0");
        slot.devaddr = strdup("0:6");
        slot.nvectors = -1;
        // The third byte is zero, so the address is copied by length, not as a string.
        memcpy(slot.macaddr, "\x52\x54\x00\x12\x34\x56", 6);
        PCIDevice *dev = pci_nic_create(&slot, "e1000", nullptr);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->devfn, pci_devfn(6, 0));
        EXPECT_STREQ(dev->odev.id, "nic0");
        EXPECT_EQ(memcmp(reinterpret_cast<TestPciDevice *>(dev)->mac.a, slot.macaddr, 6), 0);

        LegacyNicSlot unset{};
        unset.nvectors = -1;
        PCIDevice *dflt = pci_nic_create(&unset, "ne2k_pci", "0:9");
        ASSERT_NE(dflt, nullptr);
        EXPECT_EQ(dflt->devfn, pci_devfn(9, 0)) << "the caller's default model and address";
        EXPECT_STREQ(unset.model, "ne2k_pci");

        testing::internal::CaptureStderr();
        LegacyNicSlot unknown{};
        unknown.model = strdup("tulip");
        EXPECT_EQ(pci_nic_create(&unknown, "e1000", nullptr), nullptr);
        // This slot names no model, so the message shows the default ne2k_pci; 0:40 asks for slot
        // 64, past the last slot 31.
        LegacyNicSlot far{};
        far.devaddr = strdup("0:40");
        EXPECT_EQ(pci_nic_create(&far, "ne2k_pci", nullptr), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("orva: Unsupported NIC model: tulip\n"), std::string::npos) << err;
        EXPECT_NE(err.find("Invalid PCI device address 0:40 for device ne2k_pci\n"), std::string::npos) << err;
    });
}

// The model list and an unknown model stop the program (no stand-in needed: the table's names).
TEST_F(PciKinds, NicModelListAndUnknownModelStopTheProgram)
{
    LegacyNicSlot unknown{};
    unknown.model = strdup("tulip");
    LegacyNicSlot help{};
    help.model = strdup("?");
    // EXPECT_EXIT runs the call in a child and matches its standard error. Asking for the list
    // leaves with status 0, an unknown model with 1.
    EXPECT_EXIT(pci_nic_init_or_exit(&help, "e1000", nullptr), testing::ExitedWithCode(0),
                "Supported NIC models: ne2k_pci,i82551,i82557b,i82559er,rtl8139,e1000,pcnet,virtio\n");
    EXPECT_EXIT(pci_nic_init_or_exit(&unknown, "e1000", nullptr), testing::ExitedWithCode(1), "tulip");
}

} // namespace
