// Host configuration access: the address and data registers at ports 0xCF8/0xCFC in every access
// size, their memory-mapped forms, and the MMCONFIG window.
#include <gtest/gtest.h>

#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "pci_test_util.h"

using namespace pcitest;

namespace {

// Puts a host bridge, with its address register at port 0xCF8 and its data register at 0xCFC, in
// front of a test bus holding two functions. A test first stores a configuration address, which
// the bridge keeps in config_address, and then reads or writes the data ports, which act on that
// address. The port table outlives the fixture while the bridge is a member of it, so TearDown
// gives ports 0xCF8 to 0xCFF back.
class PciHostPorts : public ::testing::Test {
protected:
    TestBus tb;
    PCIHostBridge host{};
    PCIDevice *fn30 = nullptr;  // slot 3, function 0
    PCIDevice *fn00 = nullptr;

    void SetUp() override
    {
        host.bus = tb.bus;
        pci_host_addr_port_register(0xCF8, &host);
        pci_host_data_port_register(0xCFC, &host);
        fn00 = make_function(tb.bus, pci_devfn(0, 0), 0x8086, 0x1237, 0x0600);
        fn30 = make_function(tb.bus, pci_devfn(3, 0), 0x10EC, 0x8139, 0x0200);
        fn30->config[PCI_REVISION_ID] = 0x20;
    }
    void TearDown() override { ioport_reset_range(0xCF8, 8); }
};

TEST_F(PciHostPorts, DataRegisterReadsInEverySize)
{
    // Bit 31 of the address enables the access, bits 16 to 23 hold the bus, 8 to 15 the devfn and
    // 0 to 7 the register. 0x80001808 is therefore bus 0, devfn 0x18 (slot 3, function 0),
    // register 8.
    struct Case {
        uint32_t address;
        uint32_t port;
        int len;
        uint32_t expected;
    } cases[] = {
        {0x80001808, 0xCFC, 4, 0x02000020},  // revision 0x20, class 0x0200 of 00:03.0
        {0x80000000, 0xCFE, 1, 0x37},        // device id low byte of 00:00.0
        {0x80000000, 0xCFE, 2, 0x1237},
        {0x80000000, 0xCFC, 2, 0x8086},
        {0x80000003, 0xCFD, 1, 0x12},        // low bits 3 | offset 1: register 3, not 4
        {0x80001800, 0xCFC, 4, 0x813910EC},
        {0x80002000, 0xCFC, 4, 0xFFFFFFFF},  // empty slot 4
        {0x80002000, 0xCFC, 1, 0xFFFFFFFF},  // all ones in every width
        {0x80010000, 0xCFC, 4, 0xFFFFFFFF},  // bus 1 does not exist
        {0x00001808, 0xCFC, 2, 0xFFFF},      // enable bit clear
        {0x00001808, 0xCFC, 1, 0xFF},
        {0x00001808, 0xCFC, 4, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        ioport_write_long(0xCF8, c.address);
        // The value is compared without narrowing: a byte read of an empty slot gives 0xFFFFFFFF,
        // but 0xFF when the enable bit is clear.
        uint32_t v = c.len == 1 ? ioport_read_byte(c.port) : c.len == 2 ? ioport_read_word(c.port)
                                                                          : ioport_read_long(c.port);
        EXPECT_EQ(v, c.expected) << std::hex << c.address << " port " << c.port << " len " << c.len;
    }
}

TEST_F(PciHostPorts, DataRegisterWritesReachConfigurationSpace)
{
    ioport_write_long(0xCF8, 0x80001840);
    ioport_write_long(0xCFC, 0x11223344);
    ioport_write_byte(0xCFF, 0xAA);
    // The long leaves 0x11223344, the byte at offset 3 makes it 0xAA223344 and this word replaces
    // the low half, giving 0xAA22BEEF.
    ioport_write_word(0xCFC, 0xBEEF);
    EXPECT_EQ(pci_get_long(fn30->config + 0x40), 0xAA22BEEFu);

    ioport_write_long(0xCF8, 0x00001840);  // disabled: writes vanish
    ioport_write_long(0xCFC, 0);
    EXPECT_EQ(pci_get_long(fn30->config + 0x40), 0xAA22BEEFu);

    ioport_write_long(0xCF8, 0x80001800);  // the write masks still apply
    ioport_write_long(0xCFC, 0xFFFFFFFF);
    EXPECT_EQ(pci_get_long(fn30->config), 0x813910ECu);
}

TEST_F(PciHostPorts, AddressRegisterIsThirtyTwoBitsOnly)
{
    ioport_write_long(0xCF8, 0x80001808);
    EXPECT_EQ(ioport_read_long(0xCF8), 0x80001808u);
    ioport_write_byte(0xCF8, 0);  // byte and word accesses are not the register's
    ioport_write_word(0xCF8, 0);
    EXPECT_EQ(host.config_address, 0x80001808u);
    // The register's low byte is 0x08, so 0xFF shows that the read fell through to the default of
    // an unclaimed port.
    EXPECT_EQ(ioport_read_byte(0xCF8), 0xFFu);
}

TEST_F(PciHostPorts, MemoryMappedRegistersBehaveAsThePorts)
{
    // Any free place: not the I/O APIC's window, which other tests keep mapped.
    constexpr uint64_t REGS = 0xFE800000;
    int addr_slot = pci_host_addr_mmio_register(&host);
    int data_slot = pci_host_data_mmio_register(&host);
    ASSERT_GE(addr_slot, 0);
    ASSERT_GE(data_slot, 0);
    phys_mem_register_range(REGS, 4, uint32_t(addr_slot), 0);
    phys_mem_register_range(REGS + 0x1000, 4, uint32_t(data_slot), 0);
    phys_store_u16(REGS, 0x1808);  // any width stores the whole value
    EXPECT_EQ(host.config_address, 0x1808u);
    phys_store_u32(REGS, 0x80000000);
    EXPECT_EQ(phys_load_u32(REGS), 0x80000000u);
    // Offset 2 in the data register is added to register 0, which reaches the device id 0x1237 of
    // 00:00.0.
    EXPECT_EQ(phys_load_u8(REGS + 0x1002), 0x37u);
    EXPECT_EQ(phys_load_u16(REGS + 0x1002), 0x1237u);
    // Unmap both pages before the slots are released, so that no page still points at a freed
    // slot.
    phys_mem_register_range(REGS, 0x2000, PHYS_UNASSIGNED, 0);
    io_mem_unregister(addr_slot);
    io_mem_unregister(data_slot);
}

// An offset into the window holds the bus from bit 20, the slot in bits 15 to 19, the function in
// bits 12 to 14 and the register below. 0x00119000 splits into bus 1 and 0x19, which is slot 3,
// function 1.
TEST(PciMmconfig, WindowDecodesBusSlotFunctionAndRegister)
{
    register_device_kinds();
    TestBus tb;
    PCIeHostBridge host{};
    host.host.bus = tb.bus;
    ASSERT_EQ(pcie_host_setup(&host), 0);
    EXPECT_EQ(host.window_base, ~uint64_t(0));

    PCIBusState *sec = pci_bridge_create(tb.bus, pci_devfn(1, 0), 0x8086, 0x244E, nullptr, "pci.1");
    sec->bridge->config[PCI_SECONDARY_BUS] = 1;
    sec->bridge->config[PCI_SUBORDINATE_BUS] = 1;
    PCIDevice *fn = make_function(sec, pci_devfn(3, 1), 0x1AF4, 0x1000);

    const uint64_t base = 0xE0000000;
    pcie_host_mmcfg_map(&host, base, 1u << 28);
    EXPECT_EQ(phys_load_u32(base + 0x00119000), 0x10001AF4u);
    EXPECT_EQ(phys_load_u16(base + 0x00119002), 0x1000u);
    phys_store_u16(base + 0x00119004, 0x0006);
    EXPECT_EQ(phys_load_u32(base + 0x00119004), 0x00000006u) << "register 0x004 of 01:03.1";
    EXPECT_EQ(pci_get_word(fn->config + PCI_COMMAND), 0x6);
    EXPECT_EQ(phys_load_u32(base + 0x00119100), 0u) << "past a 256-byte space reads 0";
    EXPECT_EQ(phys_load_u32(base + 0x00218000), 0xFFFFFFFFu) << "no function at 02:03.0";
    EXPECT_EQ(phys_load_u8(base + 0x00008000), 0x86u) << "the bridge at 00:01.0";

    // One megabyte covers bus 0 alone, and offset 0x8000 still reaches the bridge in slot 1.
    pcie_host_window_update(&host, 1, 0xD0000000, 1u << 20);
    EXPECT_EQ(phys_page_lookup(base), PHYS_UNASSIGNED) << "the old window is gone";
    EXPECT_EQ(phys_load_u16(0xD0008000), 0x8086u);
    pcie_host_window_unmap(&host);
    EXPECT_EQ(host.window_base, ~uint64_t(0));
    EXPECT_EQ(phys_page_lookup(0xD0008000), PHYS_UNASSIGNED);

    // The size must be at least 1 MB and a power of two: 0x80000 is half a megabyte, and 3 MB
    // fails because 0x300000 & 0x2FFFFF leaves 0x200000.
    EXPECT_DEATH(pcie_host_mmcfg_map(&host, base, 0x80000), "size >= \\(1ULL << 20\\)");
    EXPECT_DEATH(pcie_host_mmcfg_map(&host, base, 3u << 20), "size & \\(size - 1\\)");
}

} // namespace
