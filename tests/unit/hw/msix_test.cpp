// MSI-X: set-up errors and the capability, the table page through the function's BAR, vector
// masking, pending bits, delivery into the local APIC window, reset and saved state.
#include <gtest/gtest.h>

#include <vector>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/pc/apic.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci.h"
#include "pc_test_util.h"
#include "pci_test_util.h"

using namespace pcitest;

namespace {

// Exercises a PCI function's MSI-X support from the guest's side: config writes turn it on,
// physical loads and stores reach its table, and msix_signal plays the device. In the fixture a
// recorder is mapped over the local APIC's window, so a delivered message shows up as an entry in
// one shared list that the tests compare. Signals reach that list only after the table is mapped,
// the entry programmed and the vector claimed. The last test runs without the fixture and checks
// that a message sets the request bit in a real local APIC.
constexpr uint64_t APIC_WINDOW = 0xFEE00000;
constexpr uint64_t TABLE_BASE = 0xFEB00000;

struct Message {
    uint64_t addr;
    uint32_t data;
};

// The recorder is registered with a null opaque pointer, so its callback needs a list it can reach
// globally. SetUp empties it, otherwise the counts of one test would carry into the next.
std::vector<Message> &messages()
{
    static std::vector<Message> m;
    return m;
}

// Stands in for the local APIC's window: every 32-bit write is one message.
uint32_t window_read(void *, uint64_t) { return 0; }
// The callback gets an offset within the window, so the base is added back: offset 0x1000 is
// recorded as 0xFEE01000, the address the table entry held.
void window_write(void *, uint64_t addr, uint32_t value) { messages().push_back({APIC_WINDOW + addr, value}); }

// The default handler goes first, so the MSI-X hook acts on config space that already holds the
// new bytes.
void msix_test_write_config(PCIDevice *dev, uint32_t offset, uint32_t value, int len)
{
    pci_default_write_config(dev, offset, value, len);
    msix_config_written(dev, offset, value, len);
}

class Msix : public ::testing::Test {
protected:
    TestBus tb;
    PCIDevice *dev = nullptr;
    int window_slot = -1;
    uint32_t saved_window = PHYS_UNASSIGNED;  // a real local APIC's window, put back afterwards

    void SetUp() override
    {
        msix_available = 1;
        messages().clear();
        static const IoMemReadFn reads[3] = {window_read, window_read, window_read};
        static const IoMemWriteFn writes[3] = {window_write, window_write, window_write};
        // This lookup must come before the recorder is mapped, or TearDown would put back the
        // recorder's own slot.
        saved_window = phys_page_lookup(APIC_WINDOW);
        window_slot = io_mem_register(reads, writes, nullptr);
        // The megabyte covers every value of address bits 12 to 19, where an MSI address carries
        // the destination APIC ID.
        phys_mem_register_range(APIC_WINDOW, 0x100000, uint32_t(window_slot), 0);
        dev = pci_register_plain_device(tb.bus, "msix-function", sizeof(PCIDevice), pci_devfn(4, 0), nullptr,
                                        msix_test_write_config);
    }
    // Both address ranges are remapped before the slot is unregistered, so no page still refers to
    // it. Some tests have already torn down MSI-X on dev when they get here, so msix_teardown must
    // accept a second call.
    void TearDown() override
    {
        phys_mem_register_range(APIC_WINDOW, 0x100000, saved_window, 0);
        phys_mem_register_range(TABLE_BASE, 0x10000, PHYS_UNASSIGNED, 0);
        msix_teardown(dev);
        io_mem_unregister(window_slot);
    }

    // MSI-X with n vectors in BAR 1, which the guest maps at TABLE_BASE with MSI-X enabled.
    void enable(int n)
    {
        // A region size of 0 means the BAR holds nothing but the MSI-X page, so the table starts
        // at TABLE_BASE itself.
        ASSERT_EQ(msix_setup(dev, uint16_t(n), 1, 0), 0);
        pci_declare_bar(dev, 1, msix_region_size_get(dev), 0, msix_region_map);
        cfg_write(dev, 0x14, uint32_t(TABLE_BASE), 4);
        // The BAR address is decoded only while the memory bit of the command register is set;
        // table accesses before this would not reach the device.
        cfg_write(dev, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
        // The control word sits at capability offset 2, so offset 3 is its high byte, with the
        // enable and function-mask bits.
        cfg_write(dev, dev->msix_cap_offset + 3, MSIX_ENABLE_MASK, 1);
    }
    static uint64_t entry(unsigned v, uint32_t field) { return TABLE_BASE + v * MSIX_ENTRY_SIZE + field; }
    // Each vector gets its own address, for instance 0xFEE02000 for vector 2, so a message can be
    // traced to its entry. The control word is written last, so unmasking happens with address and
    // data in place.
    static void program(unsigned v, uint32_t data, bool masked)
    {
        phys_store_u32(entry(v, MSIX_ENTRY_LOWER_ADDR), 0xFEE00000 | v << 12);
        phys_store_u32(entry(v, MSIX_ENTRY_UPPER_ADDR), 0);
        phys_store_u32(entry(v, MSIX_ENTRY_DATA), data);
        phys_store_u32(entry(v, MSIX_ENTRY_VECTOR_CTRL), masked ? 1 : 0);
    }
    // Bit v of this dword belongs to vector v.
    static uint32_t pending() { return phys_load_u32(TABLE_BASE + MSIX_PAGE_PENDING); }
};

TEST_F(Msix, SetupErrorsAndTheCapability)
{
    msix_available = 0;
    EXPECT_EQ(msix_setup(dev, 2, 1, 0), -95) << "no local APIC yet";
    msix_available = 1;
    EXPECT_EQ(msix_setup(dev, 33, 1, 0), -22);
    EXPECT_EQ(msix_setup(dev, 0, 1, 0), -22);
    // A table page behind a region this large would need a 4 GB BAR, a size that does not fit in
    // 32 bits.
    EXPECT_EQ(msix_setup(dev, 2, 1, 0x80001000u), -28);
    EXPECT_EQ(pci_capability_find(dev, PCI_CAP_ID_MSIX), 0) << "failures leave no capability";
    EXPECT_FALSE(msix_is_present(dev));
    EXPECT_EQ(msix_region_size_get(dev), 0u);

    struct Case {
        unsigned region;
        uint32_t table_offset;
        // The table starts at the region's size rounded up to a page, and the BAR grows to a power
        // of two that holds both. Region 100 puts the table at 4096 in an 8192-byte BAR; region
        // 0x10000 needs 0x11000 bytes and so gets 0x20000.
        uint32_t new_size;
    } cases[] = {{0, 0, 4096}, {100, 4096, 8192}, {4096, 4096, 8192}, {0x10000, 0x10000, 0x20000}};
    for (const Case &c : cases) {
        ASSERT_EQ(msix_setup(dev, 2, 1, c.region), 0);
        const uint8_t cap = dev->msix_cap_offset;
        EXPECT_EQ(cap, pci_capability_find(dev, PCI_CAP_ID_MSIX));
        // The size field holds the vector count minus one, so two vectors read as 1.
        EXPECT_EQ(pci_get_word(dev->config + cap + MSIX_CONTROL_OFFSET), 1u);
        // The low three bits of this dword name the BAR, here 1; the rest is the page-aligned
        // offset.
        EXPECT_EQ(pci_get_long(dev->config + cap + MSIX_TABLE_OFFSET), c.table_offset | 1);
        EXPECT_EQ(pci_get_long(dev->config + cap + MSIX_PBA_OFFSET), (c.table_offset + 0x800) | 1);
        EXPECT_EQ(msix_region_size_get(dev), c.new_size);
        // Only the enable and function-mask bits are the guest's.
        cfg_write(dev, cap + 2, 0xFFFF, 2);
        EXPECT_EQ(pci_get_word(dev->config + cap + MSIX_CONTROL_OFFSET), 0xC001u);
        cfg_write(dev, cap + 4, 0, 4);
        EXPECT_EQ(pci_get_long(dev->config + cap + MSIX_TABLE_OFFSET), c.table_offset | 1);
        EXPECT_EQ(msix_teardown(dev), 0);
        EXPECT_EQ(pci_capability_find(dev, PCI_CAP_ID_MSIX), 0);
    }
}

TEST_F(Msix, MaskedVectorsPendUntilUnmasked)
{
    enable(4);
    EXPECT_TRUE(msix_is_enabled(dev));
    EXPECT_EQ(phys_load_u32(entry(3, MSIX_ENTRY_VECTOR_CTRL)), 1u) << "entries start masked";
    program(0, 0x4041, false);
    program(1, 0x4042, true);

    // Vector 0 is already programmed and unmasked, so the missing claim is the only thing that
    // holds it back.
    msix_signal(dev, 0);
    EXPECT_TRUE(messages().empty()) << "a vector nobody claimed stays silent";
    EXPECT_EQ(pending(), 0u);

    ASSERT_EQ(msix_vector_claim(dev, 0), 0);
    ASSERT_EQ(msix_vector_claim(dev, 1), 0);
    EXPECT_EQ(msix_vector_claim(dev, 4), -22);
    msix_signal(dev, 0);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].addr, 0xFEE00000u);
    EXPECT_EQ(messages()[0].data, 0x4041u);

    msix_signal(dev, 1);
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_EQ(pending(), 0x2u);
    phys_store_u32(entry(1, MSIX_ENTRY_VECTOR_CTRL), 0);  // unmask: delivered once
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[1].addr, 0xFEE01000u);
    EXPECT_EQ(messages()[1].data, 0x4042u);
    EXPECT_EQ(pending(), 0u);
    // A repeated unmask finds no pending bit and must not send the message again.
    phys_store_u32(entry(1, MSIX_ENTRY_VECTOR_CTRL), 0);
    EXPECT_EQ(messages().size(), 2u);

    phys_store_u32(entry(1, MSIX_ENTRY_VECTOR_CTRL), 1);
    msix_signal(dev, 1);
    EXPECT_EQ(pending(), 0x2u);
    // Vector 1 was claimed once, so this single release brings its use count to zero.
    msix_vector_release(dev, 1);
    EXPECT_EQ(pending(), 0u) << "releasing the last use clears the pending bit";
}

TEST_F(Msix, FunctionMaskHoldsEveryVectorAndItsClearingDeliversInOrder)
{
    enable(4);
    for (unsigned v = 0; v < 4; v++) {
        program(v, 0x50 + v, v == 2);
        msix_vector_claim(dev, v);
    }
    const uint32_t control = dev->msix_cap_offset + 3u;
    cfg_write(dev, control, MSIX_ENABLE_MASK | MSIX_MASKALL_MASK, 1);
    // INTA is raised while MSI-X is already enabled, which gives the later control write a level
    // to drop.
    irq_set_level(dev->intx[0], 1);
    // Signalled as 3, 0, 2 to show that delivery follows vector number, not arrival. Vector 1 is
    // left out, so the pending bits are 0, 2 and 3, or 0xD.
    for (unsigned v : {3u, 0u, 2u})
        msix_signal(dev, v);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(pending(), 0xDu);
    phys_store_u32(entry(0, MSIX_ENTRY_DATA), 0x60);  // table writes deliver nothing while all are masked
    EXPECT_TRUE(messages().empty());

    cfg_write(dev, control, MSIX_ENABLE_MASK, 1);
    ASSERT_EQ(messages().size(), 2u);
    // The data is 0x60, not the 0x50 present when the vector was signalled: a pending vector keeps
    // only its bit, and the message is read from the table on delivery.
    EXPECT_EQ(messages()[0].data, 0x60u) << "vector 0 first";
    EXPECT_EQ(messages()[1].data, 0x53u);
    EXPECT_EQ(pending(), 0x4u) << "vector 2 keeps its own mask";
    EXPECT_EQ(dev->irq_state & 1, 0) << "enabling MSI-X lowers INTA";
}

TEST_F(Msix, NarrowAndOutOfTableAccessesAreRefused)
{
    enable(2);
    program(0, 0x1234, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(phys_load_u16(entry(0, MSIX_ENTRY_DATA)), 0u);
    phys_store_u8(entry(0, MSIX_ENTRY_DATA), 0xFF);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("MSI-X: only dword read is allowed!\n"), std::string::npos) << err;
    EXPECT_NE(err.find("MSI-X: only dword write is allowed!\n"), std::string::npos) << err;
    EXPECT_EQ(phys_load_u32(entry(0, MSIX_ENTRY_DATA)), 0x1234u);

    // A BAR larger than the page: the bytes past the page are not a second copy of the table.
    msix_teardown(dev);
    PCIDevice *big = pci_register_plain_device(tb.bus, "msix-big", sizeof(PCIDevice), pci_devfn(5, 0), nullptr,
                                               msix_test_write_config);
    // The table lands at 0x2000 in a 0x4000-byte BAR, which leaves the page at 0x3000 inside the
    // BAR but behind the table.
    ASSERT_EQ(msix_setup(big, 2, 0, 0x2000), 0);
    pci_declare_bar(big, 0, msix_region_size_get(big), 0, msix_region_map);
    cfg_write(big, 0x10, uint32_t(TABLE_BASE), 4);
    cfg_write(big, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    const uint64_t table = TABLE_BASE + 0x2000;
    phys_store_u32(table + MSIX_ENTRY_DATA, 0x77);
    EXPECT_EQ(phys_load_u32(table + MSIX_ENTRY_DATA), 0x77u);
    phys_store_u32(table + 0x1000 + MSIX_ENTRY_DATA, 0x99);
    EXPECT_EQ(phys_load_u32(table + 0x1000 + MSIX_ENTRY_DATA), 0u);
    EXPECT_EQ(phys_load_u32(table + MSIX_ENTRY_DATA), 0x77u);
    // TearDown knows only dev, so the second function is torn down here.
    msix_teardown(big);
}

TEST_F(Msix, ResetAndSavedState)
{
    enable(3);
    program(2, 0xAB, true);
    msix_vector_claim(dev, 2);
    msix_signal(dev, 2);
    EXPECT_EQ(pending(), 0x4u);

    StateBytes bytes;
    StateStream *s = stream_open_ops(&bytes, StateBytes::put, nullptr, nullptr, nullptr, nullptr, nullptr);
    msix_state_save(dev, s);
    stream_close(s);
    // Three 16-byte entries plus one byte of pending bits make 49 bytes.
    EXPECT_EQ(bytes.bytes.size(), 3u * 16 + 1);

    // Resetting between save and load clears the table and pending bits, so the values checked
    // afterwards must come from the stream.
    msix_reset_state(dev);
    EXPECT_FALSE(msix_is_enabled(dev));
    EXPECT_EQ(phys_load_u32(entry(2, MSIX_ENTRY_DATA)), 0u);
    EXPECT_EQ(dev->msix_table[2 * 16 + 12], 1) << "entries masked again";
    EXPECT_EQ(dev->msix_use_count[2], 0);

    s = stream_open_ops(&bytes, nullptr, StateBytes::get, nullptr, nullptr, nullptr, nullptr);
    msix_state_load(dev, s);
    stream_close(s);
    EXPECT_EQ(pci_get_long(dev->msix_table + 2 * 16 + MSIX_ENTRY_DATA), 0xABu);
    EXPECT_EQ(dev->msix_table[MSIX_PAGE_PENDING], 0x4);
    EXPECT_EQ(dev->msix_use_count[2], 0) << "the owner claims its vectors again";
}

TEST(MsixApic, MessagesBecomeLocalApicInterrupts)
{
    X86CPUState **cpus = test_cpus_with_apics();
    EXPECT_EQ(msix_available, 1) << "creating a local APIC makes MSI-X available";
    for (int i = 0; i < TEST_CPU_COUNT; i++) {
        apic_reset(apic_of(cpus[i]));
        // All local APICs answer at the same address, and cpu_current selects whose registers the
        // store reaches, so each one is enabled in turn.
        cpu_current = cpus[i];
        phys_store_u32(APIC_WINDOW_BASE + 0xF0, 0x1FF);  // software enable
        cpu_current = nullptr;
    }
    TestBus tb;
    PCIDevice *dev = pci_register_plain_device(tb.bus, "msix-function", sizeof(PCIDevice), pci_devfn(4, 0), nullptr,
                                               msix_test_write_config);
    ASSERT_EQ(msix_setup(dev, 2, 0, 0), 0);
    pci_declare_bar(dev, 0, msix_region_size_get(dev), 0, msix_region_map);
    cfg_write(dev, 0x10, uint32_t(TABLE_BASE), 4);
    cfg_write(dev, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    cfg_write(dev, dev->msix_cap_offset + 3, MSIX_ENABLE_MASK, 1);
    // Vector 1: to APIC ID 1, vector 0x45, fixed delivery.
    phys_store_u32(TABLE_BASE + 16 + MSIX_ENTRY_LOWER_ADDR, 0xFEE01000);
    phys_store_u32(TABLE_BASE + 16 + MSIX_ENTRY_DATA, 0x45);
    phys_store_u32(TABLE_BASE + 16 + MSIX_ENTRY_VECTOR_CTRL, 0);
    msix_vector_claim(dev, 1);
    msix_signal(dev, 1);
    ApicState *target = apic_of(cpus[1]);
    // The request register is split into 32-bit words: vector 0x45 is word 2, bit 5. The same bit
    // must stay clear on CPU 0, which shows that the destination in the address was honoured.
    EXPECT_TRUE(target->irr[0x45 >> 5] & (1u << (0x45 & 31)));
    EXPECT_FALSE(apic_of(cpus[0])->irr[0x45 >> 5] & (1u << (0x45 & 31)));
    // No fixture cleans up here, so the test unmaps the table page itself before tearing MSI-X
    // down.
    phys_mem_register_range(TABLE_BASE, 0x1000, PHYS_UNASSIGNED, 0);
    msix_teardown(dev);
}

} // namespace
