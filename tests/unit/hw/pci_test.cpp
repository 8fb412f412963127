// PCI functions and buses: configuration masks, BAR sizing and remapping (I/O, 32- and 64-bit
// memory, ROM), bridge windows, INTx sharing and routing, capabilities, slot allocation, bus
// reset and saved state.
#include <gtest/gtest.h>

#include <cstring>

#include "core/run-state.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/pci/pci.h"
#include "hw_test_util.h"
#include "pc_test_util.h"
#include "pci_test_util.h"

using namespace pcitest;

namespace {

// The map hook of an I/O BAR that puts the device on its ports, as a device model does.
uint32_t marker_read(void *, uint32_t port) { return 0xA0 | (port & 0xF); }
// Records the mapping, then answers byte reads on the new ports with 0xA0 plus the low four bits
// of the port, so port 0xC003 reads 0xA3. It has no undo: when the BAR moves or is switched off,
// the PCI code puts the old ports back to their defaults.
void map_ports(PCIDevice *dev, int region, uint64_t addr, uint64_t size, int type)
{
    record_map(dev, region, addr, size, type);
    register_ioport_read(uint32_t(addr), uint32_t(size), 1, marker_read, dev);
}

// The stream is opened for output only, with StateBytes as its sink, and the function's state goes
// in without a wrapper: a 4-byte version, then configuration space, then the pins. The test that
// alters single bytes depends on that layout.
void save_function(StateBytes *bytes, PCIDevice *dev)
{
    StateStream *s = stream_open_ops(bytes, StateBytes::put, nullptr, nullptr, nullptr, nullptr, nullptr);
    pci_device_state_save(dev, s);
    stream_close(s);
}

// Rewinds the buffer first, so one saved image can be loaded into several functions. The loader's
// result is passed on: 0, or a negative code such as -22 for an image it refuses.
int load_function(StateBytes *bytes, PCIDevice *dev)
{
    bytes->pos = 0;
    StateStream *s = stream_open_ops(bytes, nullptr, StateBytes::get, nullptr, nullptr, nullptr, nullptr);
    int ret = pci_device_state_load(dev, s);
    stream_close(s);
    return ret;
}

// The log of map calls and the port table are shared by the tests in the process, so the log is
// emptied before a test and the ports, which may hold handlers for its devices, are reset after
// it.
class PciCore : public ::testing::Test {
protected:
    void SetUp() override { map_calls().clear(); }
    void TearDown() override { ioport_reset_range(0, IOPORT_COUNT); }
};

TEST_F(PciCore, WriteMasksProtectReadOnlyFieldsAndFillDefaults)
{
    TestBus tb;
    PCIDevice *dev = make_function(tb.bus, pci_devfn(3, 0), 0x8086, 0x7010, 0x0101);
    EXPECT_EQ(cfg_read(dev, PCI_SUBSYSTEM_VENDOR_ID, 2), 0x1AF4u);
    EXPECT_EQ(cfg_read(dev, PCI_SUBSYSTEM_ID, 2), 0x1100u);

    struct Case {
        uint32_t offset;
        int len;
        uint32_t value;
        uint32_t expected;
    } cases[] = {
        {PCI_VENDOR_ID, 4, 0xFFFFFFFF, 0x70108086},   // ids are read-only
        {PCI_CLASS_DEVICE, 2, 0xFFFF, 0x0101},
        {PCI_HEADER_TYPE, 1, 0xFF, 0x00},
        {PCI_COMMAND, 2, 0xFFFF, 0x0007},             // only I/O, memory and bus master
        {PCI_STATUS, 2, 0xFFFF, 0x0000},
        {PCI_CACHE_LINE_SIZE, 1, 0x5A, 0x5A},
        {PCI_INTERRUPT_LINE, 1, 0x0B, 0x0B},
        {PCI_INTERRUPT_PIN, 1, 0x01, 0x00},
        {PCI_CAPABILITY_LIST, 1, 0x40, 0x00},
        {PCI_PRIMARY_BUS, 4, 0xFFFFFFFF, 0x00000000},  // bridge registers of a normal header
        {0x40, 4, 0xDEADBEEF, 0xDEADBEEF},            // device-specific area
        {0xFC, 4, 0x11223344, 0x11223344},
    };
    for (const Case &c : cases) {
        cfg_write(dev, c.offset, c.value, c.len);
        EXPECT_EQ(cfg_read(dev, c.offset, c.len), c.expected) << "offset 0x" << std::hex << c.offset;
    }
}

TEST_F(PciCore, AccessesReachingPastTheEndTouchOnlyTheBytesInside)
{
    TestBus tb;
    PCIDevice *dev = make_function(tb.bus, pci_devfn(1, 0));
    cfg_write(dev, 0xFC, 0, 4);
    // Of 0xAABBCCDD, stored low byte first, 0xDD lands at 0xFE and 0xCC at 0xFF; the other two
    // bytes would fall past the 256-byte space and are dropped. Reads fill the places past the end
    // with 0.
    cfg_write(dev, 0xFE, 0xAABBCCDD, 4);
    EXPECT_EQ(cfg_read(dev, 0xFC, 4), 0xCCDD0000u);
    EXPECT_EQ(cfg_read(dev, 0xFE, 4), 0x0000CCDDu);
    EXPECT_EQ(cfg_read(dev, 0xFF, 2), 0x00CCu);
}

// A guest learns a BAR's size by writing all ones and reading back: the address bits below the
// size stay 0 and the type bits keep their value. For 0x100 I/O ports that is 0xFFFFFF00 | 1 =
// 0xFFFFFF01; for the 1 MB 64-bit prefetchable BAR it is 0xFFF00000 | 0xC.
TEST_F(PciCore, BarSizingReadsTheSizeMaskBack)
{
    TestBus tb;
    PCIDevice *dev = make_function(tb.bus, pci_devfn(2, 0));
    pci_declare_bar(dev, 0, 0x100, PCI_BAR_SPACE_IO, record_map);
    pci_declare_bar(dev, 1, 0x1000, 0, record_map);
    pci_declare_bar(dev, 2, 0x100000, PCI_BAR_MEM_TYPE_64 | PCI_BAR_MEM_PREFETCH, record_map);
    pci_declare_bar(dev, PCI_ROM_SLOT, 0x10000, 0, record_map);
    struct Case {
        uint32_t offset;
        uint32_t before;
        uint32_t sized;
    } cases[] = {
        {0x10, 0x00000001, 0xFFFFFF01},
        {0x14, 0x00000000, 0xFFFFF000},
        {0x18, 0x0000000C, 0xFFF0000C},  // 64-bit prefetchable: type bits stay
        {0x1C, 0x00000000, 0xFFFFFFFF},  // its upper half
        {0x20, 0x00000000, 0x00000000},  // no BAR 4
        {0x30, 0x00000000, 0xFFFF0001},  // ROM: the enable bit is writable
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cfg_read(dev, c.offset, 4), c.before) << std::hex << c.offset;
        cfg_write(dev, c.offset, 0xFFFFFFFF, 4);
        EXPECT_EQ(cfg_read(dev, c.offset, 4), c.sized) << std::hex << c.offset;
    }
    EXPECT_TRUE(map_calls().empty()) << "decoding is off: sizing maps nothing";
}

TEST_F(PciCore, IoBarFollowsTheCommandRegisterAndEveryReprogramming)
{
    TestBus tb;
    PCIDevice *dev = make_function(tb.bus, pci_devfn(2, 0));
    pci_declare_bar(dev, 0, 0x10, PCI_BAR_SPACE_IO, map_ports);
    cfg_write(dev, 0x10, 0xC000, 4);
    EXPECT_TRUE(map_calls().empty());
    EXPECT_EQ(ioport_read_byte(0xC003), 0xFFu);

    cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO, 2);
    ASSERT_EQ(map_calls().size(), 1u);
    EXPECT_EQ(map_calls()[0].addr, 0xC000u);
    EXPECT_EQ(map_calls()[0].size, 0x10u);
    EXPECT_EQ(dev->bars[0].addr, 0xC000u);
    EXPECT_EQ(ioport_read_byte(0xC003), 0xA3u);

    // Bit 0 is the read-only I/O type bit, so writing 0xD001 programs address 0xD000.
    cfg_write(dev, 0x10, 0xD001, 4);  // move: the old ports go back to the defaults
    ASSERT_EQ(map_calls().size(), 2u);
    EXPECT_EQ(map_calls()[1].addr, 0xD000u);
    EXPECT_EQ(ioport_read_byte(0xC003), 0xFFu);
    EXPECT_EQ(ioport_read_byte(0xD00F), 0xAFu);

    // A one-byte write reaches the low half of the command, where the decode bits are. Unmapping
    // does not call the hook, so the count is still 2 here and reaches 3 on the next mapping.
    cfg_write(dev, PCI_COMMAND, 0, 1);
    EXPECT_EQ(dev->bars[0].addr, PCI_BAR_UNMAPPED);
    EXPECT_EQ(ioport_read_byte(0xD00F), 0xFFu);
    cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO, 1);
    EXPECT_EQ(dev->bars[0].addr, 0xD000u) << "mapped back at the address still in the BAR";
    EXPECT_EQ(map_calls().size(), 3u);

    cfg_write(dev, PCI_COMMAND + 1, 0xFF, 1);  // the command's high byte alone does not remap
    cfg_write(dev, PCI_CACHE_LINE_SIZE, 0x10, 1);
    EXPECT_EQ(map_calls().size(), 3u);
}

TEST_F(PciCore, UnusableAddressesLeaveTheBarUnmapped)
{
    // Region n has its register at 0x10 + 4 * n and the ROM at 0x30, so offset has to agree with
    // region. The 32-bit row fails on its last byte: 0xFFFFF000 + 0xFFF is 0xFFFFFFFF.
    struct Case {
        const char *what;
        int region;
        uint64_t size;
        uint8_t type;
        uint32_t offset;
        uint32_t value;
        uint16_t command;
    } cases[] = {
        {"I/O BAR at 0", 0, 0x100, PCI_BAR_SPACE_IO, 0x10, 0x0000, PCI_COMMAND_IO},
        {"I/O BAR past port 0xFFFF", 0, 0x100, PCI_BAR_SPACE_IO, 0x10, 0x10000, PCI_COMMAND_IO},
        {"I/O BAR with memory decoding only", 0, 0x100, PCI_BAR_SPACE_IO, 0x10, 0xC000, PCI_COMMAND_MEMORY},
        {"32-bit BAR ending at 4 GB", 1, 0x1000, 0, 0x14, 0xFFFFF000, PCI_COMMAND_MEMORY},
        {"memory BAR with I/O decoding only", 1, 0x1000, 0, 0x14, 0xE0000000, PCI_COMMAND_IO},
        {"ROM BAR without its enable bit", PCI_ROM_SLOT, 0x10000, 0, 0x30, 0xE0000000, PCI_COMMAND_MEMORY},
    };
    for (const Case &c : cases) {
        TestBus tb;
        map_calls().clear();
        PCIDevice *dev = make_function(tb.bus, pci_devfn(4, 0));
        pci_declare_bar(dev, c.region, c.size, c.type, record_map);
        cfg_write(dev, c.offset, c.value, 4);
        cfg_write(dev, PCI_COMMAND, c.command, 2);
        EXPECT_EQ(dev->bars[c.region].addr, PCI_BAR_UNMAPPED) << c.what;
        EXPECT_TRUE(map_calls().empty()) << c.what;
    }
}

TEST_F(PciCore, MemoryBarsMapIncludingSixtyFourBitAndRom)
{
    TestBus tb;
    PCIDevice *dev = make_function(tb.bus, pci_devfn(5, 0));
    pci_declare_bar(dev, 0, 0x1000, 0, record_map);
    pci_declare_bar(dev, 2, 0x100000, PCI_BAR_MEM_TYPE_64, record_map);
    pci_declare_bar(dev, PCI_ROM_SLOT, 0x8000, 0, record_map);
    cfg_write(dev, 0x10, 0xE0001000, 4);
    cfg_write(dev, 0x18, 0x00200000, 4);
    // The upper half in 0x1C supplies bits 32 to 63: 2 << 32 plus 0x00200000 makes 0x200200000.
    cfg_write(dev, 0x1C, 0x00000002, 4);
    cfg_write(dev, 0x30, 0xE0010001, 4);
    cfg_write(dev, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(dev->bars[0].addr, 0xE0001000u);
    EXPECT_EQ(dev->bars[2].addr, 0x200200000ull);
    EXPECT_EQ(dev->bars[2].mapped_size, 0x100000u);
    EXPECT_EQ(dev->bars[PCI_ROM_SLOT].addr, 0xE0010000u);
    ASSERT_EQ(map_calls().size(), 3u);
    EXPECT_EQ(map_calls()[1].region, 2);
    EXPECT_EQ(map_calls()[1].addr, 0x200200000ull);

    // A 64-bit BAR may end at 0xFFFFFFFF (it is not bounded by 4 GB); all ones never maps.
    cfg_write(dev, 0x1C, 0, 4);
    // 0xFFF00000 + 0x100000 - 1 is 0xFFFFFFFF, an end that a 32-bit BAR is refused.
    cfg_write(dev, 0x18, 0xFFF00000, 4);
    EXPECT_EQ(dev->bars[2].addr, 0xFFF00000u);
    cfg_write(dev, 0x1C, 0xFFFFFFFF, 4);
    EXPECT_EQ(dev->bars[2].addr, PCI_BAR_UNMAPPED);
}

TEST_F(PciCore, BridgeWindowsClipTheBarsBehindThem)
{
    register_device_kinds();
    TestBus tb;
    PCIBusState *sec = pci_bridge_create(tb.bus, pci_devfn(1, 0), 0x8086, 0x244E, nullptr, "pci.1");
    PCIDevice *br = sec->bridge;
    EXPECT_EQ(cfg_read(br, PCI_CLASS_DEVICE, 2), 0x0604u);
    EXPECT_EQ(cfg_read(br, PCI_HEADER_TYPE, 1), 1u);
    cfg_write(br, PCI_SECONDARY_BUS, 0x0101, 2);  // secondary and subordinate bus 1
    EXPECT_EQ(pci_bus_number(sec), 1);
    EXPECT_EQ(pci_bus_find(tb.bus, 1), sec);
    EXPECT_EQ(pci_bus_find(tb.bus, 2), nullptr);

    PCIDevice *dev = make_function(sec, pci_devfn(0, 0));
    EXPECT_EQ(pci_function_find(tb.bus, 1, 0, 0), dev);
    pci_declare_bar(dev, 0, 0x200000, 0, record_map);
    pci_declare_bar(dev, 1, 0x100, PCI_BAR_SPACE_IO, record_map);
    cfg_write(dev, 0x10, 0xE0000000, 4);
    cfg_write(dev, 0x14, 0xC001, 4);
    cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(dev->bars[0].addr, PCI_BAR_UNMAPPED) << "the bridge does not forward memory yet";
    EXPECT_EQ(dev->bars[0].mapped_size, 0u);

    // Memory window [0xE0100000, 0xE01FFFFF] and I/O window [0xC000, 0xCFFF].
    cfg_write(br, PCI_MEMORY_BASE, 0xE010, 2);
    // The window registers hold the upper 12 address bits of a megabyte range: base 0xE010 means
    // 0xE0100000, and the same value as limit means 0xE01FFFFF, because the low 20 bits of a limit
    // count as ones.
    cfg_write(br, PCI_MEMORY_LIMIT, 0xE010, 2);
    // One word sets both bytes, base 0xC0 in the low one and limit 0xC0 in the high one, for
    // 0xC000 to 0xCFFF.
    cfg_write(br, PCI_IO_BASE, 0xC0C0, 2);
    cfg_write(br, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
    // The 2 MB BAR spans 0xE0000000 to 0xE01FFFFF; its overlap with the window is the upper
    // megabyte, and addr and mapped_size describe that part. The writes to the bridge were enough
    // to remap the device behind it.
    EXPECT_EQ(dev->bars[0].addr, 0xE0100000u);
    EXPECT_EQ(dev->bars[0].mapped_size, 0x100000u);
    EXPECT_EQ(dev->bars[1].addr, 0xC000u);
    EXPECT_EQ(dev->bars[1].mapped_size, 0x100u);

    // The base 0xF0000000 is now above the limit 0xE01FFFFF, so the memory window is empty. The
    // I/O window is separate and keeps its BAR mapped.
    cfg_write(br, PCI_MEMORY_BASE, 0xF000, 2);  // window above the BAR: nothing left
    EXPECT_EQ(dev->bars[0].addr, PCI_BAR_UNMAPPED);
    EXPECT_EQ(dev->bars[0].mapped_size, 0u);
    EXPECT_EQ(dev->bars[1].addr, 0xC000u);

    MonitorCapture mc;
    pci_info_print(&mc.mon);
    std::string text = mc.text();
    // The ranges are printed as programmed, even when the base exceeds the limit, as the memory
    // window does here.
    EXPECT_NE(text.find("      BUS 1.\n      secondary bus 1.\n      subordinate bus 1.\n"
                        "      IO range [0xc000, 0xcfff]\n"
                        "      memory range [0xf0000000, 0xe01fffff]\n"
                        "      prefetchable memory range [0x00000000, 0x000fffff]\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  Bus  1, device   0, function 0:\n"), std::string::npos) << "the bus behind the bridge";
}

TEST_F(PciCore, FunctionsSharingALineKeepItHighUntilTheLastLowers)
{
    TestBus tb;
    PCIDevice *a = make_function(tb.bus, pci_devfn(1, 0));  // INTA -> line 1
    PCIDevice *b = make_function(tb.bus, pci_devfn(2, 0));  // INTD -> line (2 + 3) & 3 = 1
    irq_set_level(a->intx[0], 1);
    irq_set_level(b->intx[3], 1);
    irq_set_level(a->intx[0], 1);  // no change: the hook is not called
    EXPECT_EQ(cfg_read(a, PCI_STATUS, 1) & PCI_STATUS_INTERRUPT, PCI_STATUS_INTERRUPT);
    irq_set_level(a->intx[0], 0);
    EXPECT_EQ(cfg_read(a, PCI_STATUS, 1) & PCI_STATUS_INTERRUPT, 0u);
    EXPECT_EQ(tb.bus->irq_count[1], 1);
    irq_set_level(b->intx[3], 0);
    EXPECT_EQ(tb.bus->irq_count[1], 0);
    const std::vector<std::pair<int, int>> expected = {{1, 1}, {1, 1}, {1, 1}, {1, 0}};
    ASSERT_EQ(tb.changes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(tb.changes[i].line, expected[i].first) << i;
        EXPECT_EQ(tb.changes[i].level, expected[i].second) << i;
    }

    // Any level other than 0 counts as 1, so a line driven with 2 still comes back down.
    irq_set_level(a->intx[1], 2);
    // irq_state has one bit per pin, so pin 1 is 0x2; on the bus it raises line (1 + 1) & 3 = 2.
    EXPECT_EQ(a->irq_state, 0x2);
    irq_set_level(a->intx[1], 0);
    EXPECT_EQ(tb.bus->irq_count[2], 0);
    EXPECT_EQ(tb.changes.back().level, 0);
}

// The pin is mapped once per bus on its way up. In slot 1 behind the bridge pin 0 becomes (0 + 1)
// & 3 = 1, and for the bridge in slot 2 on the root bus that becomes (2 + 1) & 3 = 3.
TEST_F(PciCore, PinsBehindABridgeTravelThroughItsMapping)
{
    register_device_kinds();
    TestBus tb;
    // Behind the bridge the pins rotate by the slot, then the bridge's own pin goes to the root.
    auto swizzle = [](PCIDevice *dev, int pin) { return (pin + pci_slot(dev->devfn)) & 3; };
    PCIBusState *sec = pci_bridge_create(tb.bus, pci_devfn(2, 0), 0x8086, 0x244E, swizzle, "pci.1");
    PCIDevice *dev = make_function(sec, pci_devfn(1, 0));
    irq_set_level(dev->intx[0], 1);  // pin 1 on the bridge in slot 2: line 3
    ASSERT_EQ(tb.changes.size(), 1u);
    EXPECT_EQ(tb.changes[0].line, 3);
    EXPECT_EQ(tb.changes[0].level, 1);
}

TEST_F(PciCore, CapabilitiesChainFindAndRemove)
{
    TestBus tb;
    PCIDevice *dev = make_function(tb.bus, pci_devfn(1, 0));
    EXPECT_EQ(pci_capability_find(dev, 0x11), 0);
    // Capabilities start right after the header at 0x40 and the call returns the offset it chose;
    // 12 bytes put the next one at 0x4C.
    EXPECT_EQ(pci_capability_add(dev, 0x11, 12), 0x40);
    EXPECT_EQ(dev->config[PCI_CAPABILITY_LIST], 0x40);
    EXPECT_EQ(dev->config[PCI_STATUS] & PCI_STATUS_CAP_LIST, PCI_STATUS_CAP_LIST);
    // A new capability becomes the head of the list. Its second byte holds the offset of the next
    // one, hence 0x40 at 0x4D.
    EXPECT_EQ(pci_capability_add(dev, 0x09, 12), 0x4C);
    EXPECT_EQ(dev->config[PCI_CAPABILITY_LIST], 0x4C);
    EXPECT_EQ(dev->config[0x4D], 0x40) << "the new capability links to the first";
    EXPECT_EQ(pci_capability_find(dev, 0x11), 0x40);
    EXPECT_EQ(pci_capability_find(dev, 0x09), 0x4C);
    cfg_write(dev, 0x44, 0xFFFFFFFF, 4);
    EXPECT_EQ(cfg_read(dev, 0x44, 4), 0u) << "capability bytes are read-only";

    pci_capability_remove(dev, 0x09, 12);
    EXPECT_EQ(dev->config[PCI_CAPABILITY_LIST], 0x40);
    cfg_write(dev, 0x50, 0xAB, 1);
    EXPECT_EQ(cfg_read(dev, 0x50, 1), 0xABu) << "removed bytes are writable again";
    pci_capability_remove(dev, 0x11, 12);
    EXPECT_EQ(dev->config[PCI_STATUS] & PCI_STATUS_CAP_LIST, 0);

    pci_capability_reserve(dev, 0x40, 0xC0);
    EXPECT_EQ(pci_capability_add(dev, 0x11, 12), -28) << "no room left";
    // A looping list (as a loaded image could hold) ends the search.
    dev->config[PCI_STATUS] |= PCI_STATUS_CAP_LIST;
    dev->config[PCI_CAPABILITY_LIST] = 0x40;
    dev->config[0x40] = 0x05;
    // Byte 0x41 is the link of the capability at 0x40 and points back to it; a search that just
    // followed links would never end.
    dev->config[0x41] = 0x40;
    EXPECT_EQ(pci_capability_find(dev, 0x11), 0);
}

TEST_F(PciCore, SlotsAreAllocatedAndBoundsRefused)
{
    TestBus tb(8);
    // A devfn of -1 asks for the first free slot from first_devfn, here 8, and takes function 0 of
    // it: slot 1 and then slot 2, devfn 16.
    PCIDevice *a = make_function(tb.bus, -1);
    PCIDevice *b = make_function(tb.bus, -1);
    EXPECT_EQ(a->devfn, 8);
    EXPECT_EQ(b->devfn, 16);
    EXPECT_EQ(pci_function_find(tb.bus, 0, 2, 0), b);
    EXPECT_EQ(pci_function_find(tb.bus, 0, 2, 1), nullptr);

    PCIDevice extra[3] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(pci_function_attach(&extra[0], tb.bus, "second", 16, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(pci_function_attach(&extra[1], tb.bus, "far", 256, nullptr, nullptr, 0), nullptr);
    // Fills slots 3 to 31. Slot 0 and the higher functions are still free, yet the next automatic
    // request fails, as it looks at function 0 from first_devfn upwards.
    for (int slot = 3; slot < 32; slot++)
        make_function(tb.bus, -1);
    EXPECT_EQ(pci_function_attach(&extra[2], tb.bus, "last", -1, nullptr, nullptr, 0), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("PCI: devfn 16 not available for second, in use by test-function\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("PCI: devfn 256 out of range for far"), std::string::npos) << err;
    EXPECT_NE(err.find("PCI: no devfn available for last, all in use\n"), std::string::npos) << err;
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        if (tb.bus->slots[devfn]) {
            EXPECT_EQ(pci_func(devfn), 0) << "automatic allocation only hands out function 0";
        }
    }
}

TEST_F(PciCore, BusResetDisablesDecodingAndClearsPins)
{
    TestBus tb;
    PCIDevice *dev = make_function(tb.bus, pci_devfn(1, 0));
    pci_declare_bar(dev, 0, 0x10, PCI_BAR_SPACE_IO, map_ports);
    cfg_write(dev, 0x10, 0xC000, 4);
    cfg_write(dev, PCI_CACHE_LINE_SIZE, 0x10, 1);
    cfg_write(dev, PCI_INTERRUPT_LINE, 11, 1);
    cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MASTER, 2);
    irq_set_level(dev->intx[0], 1);
    size_t hook_calls = tb.changes.size();
    EXPECT_EQ(ioport_read_byte(0xC001), 0xA1u);

    // The raised pin and its line count are cleared directly, without lowering the pin through the
    // hook, so code behind the hook is not told. Decoding goes off too, which unmaps the BAR and
    // returns its ports to the defaults.
    pci_bus_on_reset(tb.bus);
    EXPECT_EQ(cfg_read(dev, PCI_COMMAND, 2), 0u);
    EXPECT_EQ(cfg_read(dev, 0x10, 4), 1u) << "the BAR holds only its type bits";
    EXPECT_EQ(cfg_read(dev, PCI_CACHE_LINE_SIZE, 1), 0u);
    EXPECT_EQ(cfg_read(dev, PCI_INTERRUPT_LINE, 1), 0u);
    EXPECT_EQ(cfg_read(dev, PCI_STATUS, 1) & PCI_STATUS_INTERRUPT, 0u);
    EXPECT_EQ(dev->irq_state, 0);
    EXPECT_EQ(tb.bus->irq_count[1], 0);
    EXPECT_EQ(tb.changes.size(), hook_calls) << "reset does not call the interrupt hook";
    EXPECT_EQ(dev->bars[0].addr, PCI_BAR_UNMAPPED);
    EXPECT_EQ(ioport_read_byte(0xC001), 0xFFu);
}

TEST_F(PciCore, SavedStateChecksReadOnlyBitsAndRemaps)
{
    TestBus tb;
    PCIDevice *src = make_function(tb.bus, pci_devfn(1, 0));
    PCIDevice *dst = make_function(tb.bus, pci_devfn(2, 0));
    for (PCIDevice *d : {src, dst})
        pci_declare_bar(d, 1, 0x1000, 0, record_map);
    cfg_write(src, 0x14, 0xE0002000, 4);
    cfg_write(src, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    cfg_write(src, 0x60, 0x5A5A, 2);
    irq_set_level(src->intx[2], 1);

    StateBytes bytes;
    save_function(&bytes, src);
    ASSERT_EQ(load_function(&bytes, dst), 0) << "only writable bits and the pins differ";
    EXPECT_EQ(cfg_read(dst, 0x60, 2), 0x5A5Au);
    EXPECT_EQ(dst->bars[1].addr, 0xE0002000u) << "a load remaps";
    EXPECT_EQ(dst->irq_state, 0x4);
    EXPECT_EQ(cfg_read(dst, PCI_STATUS, 1) & PCI_STATUS_INTERRUPT, PCI_STATUS_INTERRUPT);
    // Saving clears the interrupt status bit for the image and then puts it back; loading sets it
    // again from the pins.
    EXPECT_EQ(cfg_read(src, PCI_STATUS, 1) & PCI_STATUS_INTERRUPT, PCI_STATUS_INTERRUPT) << "restored after saving";
    EXPECT_EQ(bytes.bytes[4 + PCI_STATUS] & PCI_STATUS_INTERRUPT, 0) << "the image carries the bit clear";

    PCIDevice *other = make_function(tb.bus, pci_devfn(3, 0), 0x1AF4);
    cfg_write(other, 0x60, 0x1111, 2);
    // The vendor id is read-only, so a difference there is enough to refuse the image.
    EXPECT_EQ(load_function(&bytes, other), -22) << "vendor id differs";
    EXPECT_EQ(cfg_read(other, 0x60, 2), 0x1111u) << "a refused image changes nothing";

    // The pin values follow the configuration space: a value above 1 is refused.
    StateBytes bad = bytes;
    // Pins are stored as four bytes, high byte first, so + 3 is the low byte of the first pin and
    // the value read is 2.
    bad.bytes[4 + PCI_CONFIG_SPACE_SIZE + 3] = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_function(&bad, dst), -22);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "irq state 2: must be 0 or 1.\n");

    StateBytes old_version = bytes;
    // Byte 3 is the low byte of the version at the start of the image; the function's own version
    // is 2, so 1 is too old.
    old_version.bytes[3] = 1;
    EXPECT_EQ(load_function(&old_version, dst), -22) << "a version below the function's own";
}

// A device model's own state embeds the function's as its "dev" sub-structure.
struct ModelState {
    // This member has to be first: pci_register_plain_device returns a PCIDevice pointer for a
    // block of the given size, and the test casts it to ModelState.
    PCIDevice dev;
    uint32_t reg;
};

TEST_F(PciCore, FunctionStateEmbedsInADeviceModelsState)
{
    static const StateField fields[] = {
        {.name = "dev", .offset = offsetof(ModelState, dev), .size = sizeof(PCIDevice), .flags = FIELD_STRUCT,
         .sub = &vmstate_pci_device},
        {.name = "reg", .offset = offsetof(ModelState, reg), .size = 4, .type = &vmstate_info_uint32,
         .flags = FIELD_SINGLE},
        {},
    };
    static const StateDescription model = {.name = "model", .version_id = 1, .minimum_version_id = 1,
                                           .minimum_version_id_old = 1, .fields = fields};
    TestBus tb;
    auto *a = reinterpret_cast<ModelState *>(
        pci_register_plain_device(tb.bus, "model", sizeof(ModelState), pci_devfn(1, 0), nullptr, nullptr));
    auto *b = reinterpret_cast<ModelState *>(
        pci_register_plain_device(tb.bus, "model", sizeof(ModelState), pci_devfn(2, 0), nullptr, nullptr));
    cfg_write(&a->dev, 0x80, 0xCAFE, 2);
    irq_set_level(a->dev.intx[3], 1);
    a->reg = 77;
    StateBytes bytes;
    bytes.save(&model, a);
    ASSERT_EQ(bytes.load(&model, b, 1), 0);
    EXPECT_EQ(cfg_read(&b->dev, 0x80, 2), 0xCAFEu);
    // Pin 3 is bit 3, 0x8. The reg field comes after dev in the image, so a correct 77 also shows
    // that the load consumed exactly the bytes the save wrote for dev.
    EXPECT_EQ(b->dev.irq_state, 0x8);
    EXPECT_EQ(b->reg, 77u);
}

TEST_F(PciCore, BusStateCarriesTheLineCounts)
{
    TestBus tb;
    PCIDevice *dev = make_function(tb.bus, pci_devfn(1, 0));
    irq_set_level(dev->intx[0], 1);
    StateBytes bytes;
    bytes.save(&vmstate_pci_bus, tb.bus);
    // Five 4-byte values: the number of lines and the counts of the four lines.
    EXPECT_EQ(bytes.bytes.size(), 4u * 5);

    TestBus copy;
    ASSERT_EQ(bytes.load(&vmstate_pci_bus, copy.bus, 1), 0);
    EXPECT_EQ(copy.bus->irq_count[1], 1);

    // This bus has 2 lines, so the image of a bus with 4 does not fit it.
    PCIBusState *two = pci_bus_create_with_routing(nullptr, nullptr, TestBus::set_irq, TestBus::map_irq, &copy, 0, 2);
    EXPECT_EQ(bytes.load(&vmstate_pci_bus, two, 1), -22) << "another number of lines";
}

} // namespace
