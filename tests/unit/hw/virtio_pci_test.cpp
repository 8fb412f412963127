// Virtio PCI transport and the balloon and block devices, driven as a guest driver would: the
// function's BAR 0 mapped at a port, registers programmed through port accesses, rings in test RAM.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <scsi/sg.h>
#include <string>
#include <utility>
#include <vector>

#include "chardev/chardev.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "exec/ioport.h"
#include "hw/pci/msix.h"
#include "hw/virtio/virtio-balloon.h"
#include "hw/virtio/virtio-pci.h"
#include "net/net.h"
#include "pc_test_util.h"
#include "pci_test_util.h"
#include "virtio_test_util.h"

using namespace pcitest;
using namespace virtiotest;

namespace {

constexpr uint32_t IO_BASE = 0xc000;

// The guest's side of one virtio PCI function.
struct Driver {
    PCIDevice *dev;
    explicit Driver(PCIDevice *d) : dev(d)
    {
        cfg_write(dev, PCI_BASE_ADDRESS_0, IO_BASE, 4);
        cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MASTER, 2);
    }
    uint32_t r32(uint32_t off) const { return ioport_read_long(IO_BASE + off); }
    uint32_t r16(uint32_t off) const { return ioport_read_word(IO_BASE + off); }
    uint32_t r8(uint32_t off) const { return ioport_read_byte(IO_BASE + off); }
    void w32(uint32_t off, uint32_t v) const { ioport_write_long(IO_BASE + off, v); }
    void w16(uint32_t off, uint32_t v) const { ioport_write_word(IO_BASE + off, v); }
    void w8(uint32_t off, uint32_t v) const { ioport_write_byte(IO_BASE + off, v); }
    // Selects queue n, places its ring at base (a page) and returns the guest's view of it.
    GuestRing queue(unsigned n, uint64_t base) const
    {
        w16(VIRTIO_PCI_QUEUE_SEL, n);
        unsigned size = r16(VIRTIO_PCI_QUEUE_NUM);
        w32(VIRTIO_PCI_QUEUE_PFN, uint32_t(base >> 12));
        return GuestRing(base, size);
    }
    uint32_t bar_size(int bar) const
    {
        uint32_t off = PCI_BASE_ADDRESS_0 + 4 * uint32_t(bar);
        uint32_t old = cfg_read(dev, off, 4);
        cfg_write(dev, off, 0xffffffff, 4);
        uint32_t mask = cfg_read(dev, off, 4) & ~0xfu;
        cfg_write(dev, off, old, 4);
        return ~mask + 1;
    }
};

VirtioPciFunction *function(PCIDevice *dev) { return odev_outer<VirtioPciFunction>(&dev->odev); }

struct VirtioPci : ::testing::Test {
    TestBus tb;
    uint8_t *ram = storagetest::guest_memory();
    int saved_msix = msix_available;
    // The functions' register layouts are those of a board without MSI-X: the local APICs that
    // earlier tests of the process made turn it on.
    void SetUp() override
    {
        register_device_kinds();
        msix_available = 0;
    }
    void TearDown() override { msix_available = saved_msix; }
    PCIDevice *make(const char *kind, int slot = 4)
    {
        PCIDevice *dev = pci_new_device(tb.bus, pci_devfn(slot, 0), kind);
        return odev_init(&dev->odev) == 0 ? dev : nullptr;
    }
};

TEST_F(VirtioPci, BalloonRegistersResetAndInterruptStatus)
{
    PCIDevice *dev = make("virtio-balloon-pci");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(cfg_read(dev, PCI_VENDOR_ID, 4), 0x10021af4u);
    EXPECT_EQ(cfg_read(dev, PCI_SUBSYSTEM_ID, 2), 5u);
    EXPECT_EQ(cfg_read(dev, PCI_CLASS_DEVICE, 2), 0x0500u);
    EXPECT_EQ(cfg_read(dev, PCI_INTERRUPT_PIN, 1), 1u);
    Driver d(dev);
    EXPECT_EQ(d.bar_size(0), 32u);  // 20 + 8 rounded up
    EXPECT_EQ(d.r32(VIRTIO_PCI_HOST_FEATURES), 0x51000000u);
    EXPECT_EQ(d.r16(VIRTIO_PCI_QUEUE_NUM), 128u);
    d.w16(VIRTIO_PCI_QUEUE_SEL, 1);
    d.w16(VIRTIO_PCI_QUEUE_SEL, 16);  // ignored
    EXPECT_EQ(d.r16(VIRTIO_PCI_QUEUE_SEL), 1u);
    EXPECT_EQ(d.r32(VIRTIO_PCI_QUEUE_NOTIFY), 0xFFFFFFFFu);
    EXPECT_EQ(d.r32(1), 0xFFFFFFFFu);  // no register starts there
    d.w32(VIRTIO_PCI_GUEST_FEATURES, 1u << 30);
    EXPECT_EQ(d.r32(VIRTIO_PCI_GUEST_FEATURES), 0u);  // bad feature without a hook
    d.w32(VIRTIO_PCI_QUEUE_PFN, 0x123);
    EXPECT_EQ(d.r32(VIRTIO_PCI_QUEUE_PFN), 0x123u);
    d.w8(VIRTIO_PCI_STATUS, 0);  // reset
    EXPECT_EQ(d.r16(VIRTIO_PCI_QUEUE_SEL), 0u);
    d.w16(VIRTIO_PCI_QUEUE_SEL, 1);
    EXPECT_EQ(d.r32(VIRTIO_PCI_QUEUE_PFN), 0u);

    testing::internal::CaptureStderr();
    d.w32(VIRTIO_PCI_HOST_FEATURES, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "virtio_ioport_write: unexpected address 0x0 value 0x1\n");

    // Configuration changes reach the guest as interrupt status 3 on INTx, read once.
    uint32_t saved_ram = settings.ram_size;
    settings.ram_size = 128u << 20;
    d.w8(VIRTIO_PCI_STATUS, VIRTIO_STATUS_DRIVER_OK);
    tb.changes.clear();
    EXPECT_EQ(virtio_balloon_retarget(function(dev)->device, 96u << 20), 128u << 20);
    EXPECT_EQ(d.r32(20), 8192u);  // target pages
    ASSERT_FALSE(tb.changes.empty());
    EXPECT_EQ(tb.changes.back().level, 1);
    EXPECT_EQ(d.r8(VIRTIO_PCI_ISR), 3u);
    EXPECT_EQ(d.r8(VIRTIO_PCI_ISR), 0u);
    EXPECT_EQ(tb.changes.back().level, 0);
    d.w32(24, 8192);  // actual pages
    EXPECT_EQ(virtio_balloon_retarget(function(dev)->device, 0), 96u << 20);
    EXPECT_EQ(virtio_balloon_retarget(function(dev)->device, 1u << 30), 96u << 20);
    EXPECT_EQ(d.r32(20), 0u);  // clamped to the RAM size

    // Clearing bus mastering clears DRIVER_OK; a write at offset 5 does not.
    cfg_write(dev, PCI_COMMAND + 1, 0, 1);
    EXPECT_EQ(d.r8(VIRTIO_PCI_STATUS), VIRTIO_STATUS_DRIVER_OK);
    cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_EQ(d.r8(VIRTIO_PCI_STATUS), 0u);
    settings.ram_size = saved_ram;
    odev_unplug_free(&dev->odev);
}

TEST_F(VirtioPci, BalloonAdvisesRamPagesAndConsumesWholeNumbers)
{
    PCIDevice *dev = make("virtio-balloon-pci");
    ASSERT_NE(dev, nullptr);
    Driver d(dev);
    GuestRing inflate = d.queue(0, 0x100000);
    d.w8(VIRTIO_PCI_STATUS, VIRTIO_STATUS_DRIVER_OK);
    uint32_t pages[3] = {0x200, 0x201, 0xfffff};  // two RAM pages, one far outside RAM
    memcpy(ram + 0x300000, pages, sizeof(pages));
    memset(ram + 0x200000, 0x5a, 0x3000);
    // 10 bytes: two whole numbers, the trailing two bytes ignored.
    inflate.post({{0x300000, 6, false}, {0x300006, 4, false}});
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    EXPECT_EQ(inflate.used_idx(), 1);
    EXPECT_EQ(inflate.used_len(0), 8u);
    EXPECT_EQ(ram[0x200000], 0);  // given back to the host: reads as a fresh page
    EXPECT_EQ(ram[0x202000], 0x5a);
    EXPECT_EQ(d.r8(VIRTIO_PCI_ISR), 1u);
    odev_unplug_free(&dev->odev);
}

TEST_F(VirtioPci, ConsoleWithoutBackEndIsRefused)
{
    testing::internal::CaptureStderr();
    PCIDevice *dev = pci_new_device(tb.bus, pci_devfn(5, 0), "virtio-console-pci");
    EXPECT_NE(odev_init(&dev->odev), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no character back-end"), std::string::npos);
    odev_legacy_tables_rewind();
}

}  // namespace

namespace {

// The block device on an in-memory test disk, with requests built as the guest driver does.
struct VirtioBlk : VirtioPci {
    storagetest::TestDrive drive{64};
    PCIDevice *dev = nullptr;
    void SetUp() override
    {
        VirtioPci::SetUp();
        dev = pci_new_device(tb.bus, pci_devfn(7, 0), "virtio-blk-pci");
        odev_prop_set_drive(&dev->odev, "drive", &drive.config);
        ASSERT_EQ(odev_init(&dev->odev), 0);
    }
    void TearDown() override
    {
        if (dev) {
            function(dev)->drive = nullptr;  // the test owns the drive
            odev_unplug_free(&dev->odev);
        }
        VirtioPci::TearDown();
    }
    // A request of the given type at sector: header, then data of len bytes (device-readable for
    // writes), then the status byte; returns the status byte's guest address.
    static uint64_t post(GuestRing &g, uint32_t type, uint64_t sector, uint32_t len, uint64_t slot)
    {
        uint64_t hdr = 0x300000 + slot * 0x2000;
        phys_store_u32(hdr, type);
        phys_store_u32(hdr + 4, 0);
        phys_store_u64(hdr + 8, sector);
        phys_store_u8(hdr + 0x1000, 0xee);
        g.post({{hdr, 16, false}, {0x340000 + slot * 0x1000, len, !(type & 1)}, {hdr + 0x1000, 1, true}});
        return hdr + 0x1000;
    }
};

TEST_F(VirtioBlk, FeaturesConfigurationAndAReadIntoGuestMemory)
{
    Driver d(dev);
    uint32_t features = d.r32(VIRTIO_PCI_HOST_FEATURES);
    EXPECT_EQ(features & 0x1b4, 0x94u);  // segment limit, geometry, SCSI; no identify, writable
    EXPECT_EQ(d.bar_size(0), 64u);       // 20 + 20 bytes of configuration
    EXPECT_EQ(d.r32(20), 64u);           // capacity in sectors
    EXPECT_EQ(d.r32(32), 126u);          // segments per request
    GuestRing g = d.queue(0, 0x100000);
    d.w8(VIRTIO_PCI_STATUS, VIRTIO_STATUS_DRIVER_OK);
    uint64_t status = post(g, 0, 3, 512, 0);
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    storagetest::run_bottom_halves();
    EXPECT_EQ(phys_load_u8(status), 0u);
    EXPECT_EQ(g.used_idx(), 1);
    EXPECT_EQ(g.used_len(0), 513u);
    EXPECT_EQ(memcmp(ram + 0x340000, drive.disk.data.data() + 3 * 512, 512), 0);
}

TEST_F(VirtioBlk, ScsiOnAReadOnlyDriveIsRefusedWithoutReachingTheHost)
{
    drive.bs->read_only = 1;
    Driver d(dev);
    EXPECT_TRUE(d.r32(VIRTIO_PCI_HOST_FEATURES) & (1u << 5));
    GuestRing g = d.queue(0, 0x100000);
    phys_store_u32(0x300000, 2);  // SCSI command
    phys_store_u8(0x301000, 0xee);
    g.post({{0x300000, 16, false}, {0x300100, 6, false}, {0x300200, 32, true}, {0x300300, 16, true},
            {0x301000, 1, true}});
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    EXPECT_EQ(phys_load_u8(0x301000), 2u);
    EXPECT_EQ(g.used_len(0), 1u);
    drive.bs->read_only = 0;
}

TEST_F(VirtioBlk, StopActionParksTheFailedReadUntilTheMachineRunsAgain)
{
    drive.config.on_read_error = DRIVE_ERROR_STOP;
    drive.disk.read_error = -EIO;
    Driver d(dev);
    GuestRing g = d.queue(0, 0x100000);
    uint64_t status = post(g, 0, 1, 512, 0);
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    storagetest::run_bottom_halves();
    EXPECT_EQ(phys_load_u8(status), 0xeeu);  // the guest sees no status while stopped
    EXPECT_EQ(g.used_idx(), 0);
    drive.disk.read_error = 0;
    vm_start();
    storagetest::run_bottom_halves();
    EXPECT_EQ(phys_load_u8(status), 0u);
    EXPECT_EQ(g.used_idx(), 1);
    drive.config.on_read_error = DRIVE_ERROR_REPORT;
}

// A guest may eject the function while a read is in flight: the read completes before the
// function goes, not afterwards into its freed state.
TEST_F(VirtioBlk, UnplugWithAReadInFlightCompletesItFirst)
{
    Driver d(dev);
    GuestRing g = d.queue(0, 0x100000);
    d.w8(VIRTIO_PCI_STATUS, VIRTIO_STATUS_DRIVER_OK);
    uint64_t status = post(g, 0, 3, 512, 0);
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    EXPECT_EQ(phys_load_u8(status), 0xeeu);  // still in flight
    function(dev)->drive = nullptr;
    odev_unplug_free(&dev->odev);
    dev = nullptr;
    EXPECT_EQ(phys_load_u8(status), 0u);
    EXPECT_EQ(g.used_idx(), 1);
    storagetest::run_bottom_halves();
}

TEST_F(VirtioBlk, MalformedRequestBreaksTheDeviceNotTheProgram)
{
    Driver d(dev);
    GuestRing g = d.queue(0, 0x100000);
    g.post({{0x300000, 8, false}, {0x301000, 1, true}});  // header shorter than 16 bytes
    testing::internal::CaptureStderr();
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "virtio-blk header not in correct element\n");
    EXPECT_TRUE(function(dev)->device->broken);
    d.w8(VIRTIO_PCI_STATUS, 0);
    EXPECT_FALSE(function(dev)->device->broken);
}

// Writes taken in one notification go to the block layer in batches of 32, where adjacent ones
// merge into one request: 33 one-sector writes to sectors 0-32 are a request of 32 sectors and
// one of 1. A flush sends the batch before it on its own first, so the writes on either side of
// it are not merged across it.
TEST_F(VirtioBlk, TheThirtyThirdWriteStartsABatchAndAFlushEndsOne)
{
    Driver d(dev);
    GuestRing g = d.queue(0, 0x100000);
    d.w8(VIRTIO_PCI_STATUS, VIRTIO_STATUS_DRIVER_OK);
    auto status_of = [](unsigned i) { return 0x230000 + uint64_t(i); };
    auto request = [&](unsigned i, uint32_t type, uint64_t sector) {
        uint64_t hdr = 0x200000 + 16ull * i, data = 0x240000 + 512ull * i;
        phys_store_u32(hdr, type);
        phys_store_u32(hdr + 4, 0);
        phys_store_u64(hdr + 8, sector);
        phys_store_u8(status_of(i), 0xee);
        if (type == 4) {
            g.post({{hdr, 16, false}, {status_of(i), 1, true}});
            return;
        }
        memset(ram + data, 0x80 + int(i), 512);
        g.post({{hdr, 16, false}, {data, 512, false}, {status_of(i), 1, true}});
    };
    for (unsigned i = 0; i < 33; i++)
        request(i, 1, i);
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    storagetest::run_bottom_halves();
    EXPECT_EQ(drive.disk.sectors, (std::vector<int>{32, 1}));
    EXPECT_EQ(g.used_idx(), 33);
    for (unsigned i = 0; i < 33; i++) {
        EXPECT_EQ(phys_load_u8(status_of(i)), 0u) << "write " << i;
        EXPECT_EQ(drive.disk.data[512 * i + 511], uint8_t(0x80 + i)) << "sector " << i;
    }

    drive.disk.sectors.clear();
    request(33, 1, 40);
    request(34, 4, 0);  // flush
    request(35, 1, 41);
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    storagetest::run_bottom_halves();
    EXPECT_EQ(drive.disk.sectors, (std::vector<int>{1, 0, 1}));  // write, flush, write
    EXPECT_EQ(g.used_idx(), 36);
    for (unsigned i = 33; i < 36; i++)
        EXPECT_EQ(phys_load_u8(status_of(i)), 0u) << "request " << i;
    EXPECT_EQ(drive.disk.data[40 * 512], 0x80 + 33);
    EXPECT_EQ(drive.disk.data[41 * 512], 0x80 + 35);
}

}  // namespace

namespace {

// The console on a test back-end that records every write and offers input through the handlers.
struct VirtioConsole : VirtioPci {
    static inline std::vector<std::string> writes;
    CharDevice *chr = chardev_new();
    PCIDevice *dev = nullptr;
    static int record(CharDevice *, const uint8_t *buf, int len)
    {
        writes.emplace_back(reinterpret_cast<const char *>(buf), size_t(len));
        return len;
    }
    void SetUp() override
    {
        VirtioPci::SetUp();
        writes.clear();
        chr->chr_write = record;
        virtcon_chardevs[0] = chr;
        odev_legacy_tables_rewind();
        dev = pci_new_device(tb.bus, pci_devfn(8, 0), "virtio-console-pci");
        int rc = odev_init(&dev->odev);
        if (rc != 0)
            dev = nullptr;  // a failed init destroys the device itself
        ASSERT_EQ(rc, 0);
    }
    void TearDown() override
    {
        if (dev)
            odev_unplug_free(&dev->odev);
        virtcon_chardevs[0] = nullptr;
        odev_legacy_tables_rewind();
        VirtioPci::TearDown();
    }
};

// The start-up table holds one console back-end, taken once per process: one test covers both ways.
TEST_F(VirtioConsole, OutputBufferByBufferInputByReadinessAndSplitReads)
{
    Driver d(dev);
    EXPECT_EQ(d.bar_size(0), 32u);  // 20 rounded up
    GuestRing out = d.queue(1, 0x110000);
    memcpy(ram + 0x300000, "abcdefgh", 8);
    out.post({{0x300000, 3, false}, {0x300003, 5, false}});
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 1);
    EXPECT_EQ(writes, (std::vector<std::string>{"abc", "defgh"}));
    EXPECT_EQ(out.used_len(0), 8u);

    // Input: readiness follows the posted buffers, and a read splits across requests.
    GuestRing in = d.queue(0, 0x100000);
    in.post({{0x300000, 2048, true}});
    in.post({{0x301000, 2048, true}});
    EXPECT_EQ(chardev_can_read(chr), 0);  // driver not up yet
    d.w8(VIRTIO_PCI_STATUS, VIRTIO_STATUS_DRIVER_OK);
    EXPECT_EQ(chardev_can_read(chr), 4096);
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 3);
    d.r8(VIRTIO_PCI_ISR);  // takes the output's interrupt
    tb.changes.clear();
    chr->chr_read(chr->handler_opaque, data.data(), int(data.size()));
    EXPECT_EQ(in.used_len(0), 2048u);
    EXPECT_EQ(in.used_len(1), 952u);
    EXPECT_EQ(memcmp(ram + 0x301000, data.data() + 2048, 952), 0);
    int rises = 0;
    for (const LineChange &c : tb.changes)
        rises += c.level;
    EXPECT_EQ(rises, 1);  // one interrupt after the whole read
    in.post({{0x302000, 100, true}});
    EXPECT_EQ(chardev_can_read(chr), 1);
}

}  // namespace

namespace {

TEST_F(VirtioPci, BlockClassIsKeptOnlyWhenItIsAStorageClass)
{
    for (auto [asked, got] : {std::pair{0x0180u, 0x0180u}, std::pair{0x0200u, 0x0100u}}) {
        storagetest::TestDrive drive(8, "memdisk-class");
        PCIDevice *dev = pci_new_device(tb.bus, pci_devfn(9, 0), "virtio-blk-pci");
        odev_prop_set_drive(&dev->odev, "drive", &drive.config);
        odev_prop_set_uint32(&dev->odev, "class", asked);
        ASSERT_EQ(odev_init(&dev->odev), 0);
        EXPECT_EQ(cfg_read(dev, PCI_CLASS_DEVICE, 2), got);
        function(dev)->drive = nullptr;  // the test owns the drive
        odev_unplug_free(&dev->odev);
    }
    testing::internal::CaptureStderr();
    PCIDevice *dev = pci_new_device(tb.bus, pci_devfn(9, 0), "virtio-blk-pci");
    EXPECT_NE(odev_init(&dev->odev), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "virtio-blk-pci: drive property not set\n");
}

}  // namespace

namespace {

constexpr uint64_t APIC_WINDOW = 0xFEE00000;
constexpr uint64_t TABLE_BASE = 0xFEB00000;

std::vector<std::pair<uint64_t, uint32_t>> &messages()
{
    static std::vector<std::pair<uint64_t, uint32_t>> m;
    return m;
}

// Stands in for the local APIC's window: every 32-bit write is one message.
uint32_t apic_window_read(void *, uint64_t) { return 0; }
void apic_window_write(void *, uint64_t addr, uint32_t value) { messages().push_back({APIC_WINDOW + addr, value}); }

// Block functions with MSI-X available, their table page mapped at TABLE_BASE.
struct VirtioBlkMsix : VirtioPci {
    int saved_available = msix_available;
    uint32_t saved_window = PHYS_UNASSIGNED;  // a real local APIC's window, put back afterwards
    int window_slot = -1;
    void SetUp() override
    {
        VirtioPci::SetUp();
        msix_available = 1;
        messages().clear();
        static const IoMemReadFn reads[3] = {apic_window_read, apic_window_read, apic_window_read};
        static const IoMemWriteFn writes[3] = {apic_window_write, apic_window_write, apic_window_write};
        saved_window = phys_page_lookup(APIC_WINDOW);
        window_slot = io_mem_register(reads, writes, nullptr);
        phys_mem_register_range(APIC_WINDOW, 0x100000, uint32_t(window_slot), 0);
    }
    void TearDown() override
    {
        phys_mem_register_range(APIC_WINDOW, 0x100000, saved_window, 0);
        phys_mem_register_range(TABLE_BASE, 0x10000, PHYS_UNASSIGNED, 0);
        io_mem_unregister(window_slot);
        msix_available = saved_available;
        VirtioPci::TearDown();
    }
    PCIDevice *make_blk(storagetest::TestDrive &drive, int slot)
    {
        PCIDevice *dev = pci_new_device(tb.bus, pci_devfn(slot, 0), "virtio-blk-pci");
        odev_prop_set_drive(&dev->odev, "drive", &drive.config);
        odev_prop_set_uint32(&dev->odev, "vectors", 3);
        return odev_init(&dev->odev) == 0 ? dev : nullptr;
    }
    static void free_blk(PCIDevice *dev)
    {
        function(dev)->drive = nullptr;  // the test owns the drive
        odev_unplug_free(&dev->odev);
    }
    // Maps the table page, enables MSI-X and points vector v at the local APIC with data.
    static void enable_msix(PCIDevice *dev)
    {
        cfg_write(dev, PCI_BASE_ADDRESS_0 + 4, uint32_t(TABLE_BASE), 4);
        cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
        cfg_write(dev, dev->msix_cap_offset + 3, MSIX_ENABLE_MASK, 1);
    }
    static void program(unsigned v, uint32_t data)
    {
        uint64_t entry = TABLE_BASE + v * MSIX_ENTRY_SIZE;
        phys_store_u32(entry + MSIX_ENTRY_LOWER_ADDR, uint32_t(APIC_WINDOW));
        phys_store_u32(entry + MSIX_ENTRY_UPPER_ADDR, 0);
        phys_store_u32(entry + MSIX_ENTRY_DATA, data);
        phys_store_u32(entry + MSIX_ENTRY_VECTOR_CTRL, 0);
    }
};

TEST_F(VirtioBlkMsix, VectorsBeyondTheFunctionsReadBackAsNoneAndTheConfigurationMoves)
{
    storagetest::TestDrive drive(64, "memdisk-msix");
    PCIDevice *dev = make_blk(drive, 10);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(function(dev)->vectors, 3u);
    Driver d(dev);
    EXPECT_EQ(d.bar_size(0), 64u);  // 24 + 20 rounded up
    EXPECT_EQ(d.bar_size(1), 4096u);
    // MSI-X present but not enabled: the configuration still starts at 20.
    EXPECT_EQ(d.r32(20), 64u);
    enable_msix(dev);
    EXPECT_EQ(d.r32(24), 64u);   // capacity
    EXPECT_EQ(d.r32(36), 126u);  // segments per request
    EXPECT_EQ(d.r16(VIRTIO_MSI_CONFIG_VECTOR), 0xFFFFu);

    GuestRing g = d.queue(0, 0x100000);
    for (auto [asked, got] : {std::pair{5u, 0xFFFFu}, std::pair{3u, 0xFFFFu}, std::pair{2u, 2u}}) {
        d.w16(VIRTIO_MSI_QUEUE_VECTOR, asked);
        EXPECT_EQ(d.r16(VIRTIO_MSI_QUEUE_VECTOR), got) << "vector " << asked;
    }
    d.w16(VIRTIO_MSI_CONFIG_VECTOR, 7);
    EXPECT_EQ(d.r16(VIRTIO_MSI_CONFIG_VECTOR), 0xFFFFu);
    d.w16(VIRTIO_MSI_CONFIG_VECTOR, 0);
    EXPECT_EQ(d.r16(VIRTIO_MSI_CONFIG_VECTOR), 0u);

    // A completed request is one message through vector 2, and INTx stays low.
    program(2, 0x4142);
    d.w8(VIRTIO_PCI_STATUS, VIRTIO_STATUS_DRIVER_OK);
    tb.changes.clear();
    uint64_t status = VirtioBlk::post(g, 0, 3, 512, 0);
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    storagetest::run_bottom_halves();
    EXPECT_EQ(phys_load_u8(status), 0u);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], (std::pair<uint64_t, uint32_t>{APIC_WINDOW, 0x4142}));
    for (const LineChange &c : tb.changes)
        EXPECT_EQ(c.level, 0);

    // MSI-X off again: the vector registers give way to the configuration.
    cfg_write(dev, dev->msix_cap_offset + 3, 0, 1);
    EXPECT_EQ(d.r32(20), 64u);
    free_blk(dev);
}

}  // namespace

namespace {

// A drive with a serial: the 536-byte configuration whose identify page the guest reads as words.
TEST_F(VirtioPci, BlockWithASerialOffersTheIdentifyPage)
{
    storagetest::TestDrive drive(64, "memdisk-serial");
    const char serial[] = "ABCDEFGHIJKLMNOPQRST";  // the longest a drive keeps
    memcpy(drive.config.serial, serial, sizeof(serial));
    PCIDevice *dev = pci_new_device(tb.bus, pci_devfn(11, 0), "virtio-blk-pci");
    odev_prop_set_drive(&dev->odev, "drive", &drive.config);
    ASSERT_EQ(odev_init(&dev->odev), 0);
    Driver d(dev);
    EXPECT_EQ(d.r32(VIRTIO_PCI_HOST_FEATURES) & 0x1b4, 0x194u);  // identify offered
    EXPECT_EQ(d.bar_size(0), 1024u);                             // 20 + 536 rounded up
    EXPECT_EQ(d.r32(20 + 20), 0u);                               // reserved
    auto word = [&](unsigned w) { return d.r16(20 + 24 + 2 * w); };
    auto text = [&](unsigned first_word, unsigned bytes) {
        std::string s;
        for (unsigned i = 0; i < bytes; i++)
            s += char(d.r8(20 + 24 + 2 * first_word + i));
        return s;
    };
    EXPECT_EQ(text(10, 20), serial);  // plain byte order
    EXPECT_EQ(text(23, 8), std::string("0.12.5\0\0", 8));
    EXPECT_EQ(text(27, 40), std::string("ORVA VIRT_BLK") + std::string(27, '\0'));
    const std::pair<unsigned, unsigned> words[] = {
        {0, 0},        {9, 0},        {20, 0},       {47, 0x80ff}, {49, 0x0b00}, {59, 0x01ff}, {80, 0x01f0},
        {81, 0x0016},  {82, 0x0400},  {83, 0x0400},  {100, 64},    {101, 0},     {102, 0},     {103, 0},
        {255, 0},
    };
    for (auto [w, value] : words)
        EXPECT_EQ(word(w), value) << "word " << w;
    EXPECT_EQ(d.r8(20 + 536), 0xFFu);  // past the configuration
    function(dev)->drive = nullptr;    // the test owns the drive
    odev_unplug_free(&dev->odev);
}

}  // namespace

namespace {

// The saved-state section a virtio function registered under idstr.
SavevmSection *section_of(PCIDevice *dev, const char *idstr)
{
    for (SavevmSection *se = savevm_first_section(); se; se = se->next)
        if (!strcmp(se->idstr, idstr) && se->opaque == function(dev)->device)
            return se;
    return nullptr;
}

StateBytes save_section(PCIDevice *dev, const char *idstr)
{
    StateBytes b;
    SavevmSection *se = section_of(dev, idstr);
    StateStream *s = stream_open_ops(&b, StateBytes::put, nullptr, nullptr, nullptr, nullptr, nullptr);
    se->save_state(s, se->opaque);
    stream_close(s);
    return b;
}

int load_section(PCIDevice *dev, const char *idstr, StateBytes b, int version)
{
    b.pos = 0;
    SavevmSection *se = section_of(dev, idstr);
    StateStream *s = stream_open_ops(&b, nullptr, StateBytes::get, nullptr, nullptr, nullptr, nullptr);
    int ret = se->load_state(s, se->opaque, version);
    stream_close(s);
    return ret;
}

StateBytes save_blk(PCIDevice *dev) { return save_section(dev, "virtio-blk"); }
int load_blk(PCIDevice *dev, StateBytes b, int version = 2) { return load_section(dev, "virtio-blk", std::move(b), version); }

// The whole section: the function's configuration space and MSI-X table, the vectors, the device
// registers and the queue, loaded into a fresh function that then saves the same bytes.
TEST_F(VirtioBlkMsix, SavedStateRoundTripsIntoAFreshFunctionAndCraftedStreamsAreRefused)
{
    storagetest::TestDrive drive_a(64, "memdisk-save-a"), drive_b(64, "memdisk-save-b");
    PCIDevice *dev = make_blk(drive_a, 12);
    ASSERT_NE(dev, nullptr);
    Driver d(dev);
    enable_msix(dev);
    program(2, 0x4142);
    GuestRing g = d.queue(0, 0x100000);
    d.w16(VIRTIO_MSI_QUEUE_VECTOR, 2);
    d.w16(VIRTIO_MSI_CONFIG_VECTOR, 1);
    d.w32(VIRTIO_PCI_GUEST_FEATURES, 0x14);
    d.w8(VIRTIO_PCI_STATUS, VIRTIO_STATUS_DRIVER_OK);
    VirtioBlk::post(g, 0, 3, 512, 0);
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    storagetest::run_bottom_halves();
    ASSERT_EQ(g.used_idx(), 1);
    StateBytes saved = save_blk(dev);
    cfg_write(dev, PCI_BASE_ADDRESS_0, IO_BASE + 0x100, 4);  // the fresh function takes over IO_BASE

    PCIDevice *fresh = make_blk(drive_b, 13);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(load_blk(fresh, saved), 0);
    VirtioDeviceState *y = function(fresh)->device;
    EXPECT_EQ(y->status, VIRTIO_STATUS_DRIVER_OK);
    EXPECT_EQ(y->driver_features, 0x14u);
    EXPECT_EQ(y->config_msix_vector, 1);
    EXPECT_EQ(virtio_queue_vector_get(y, 0), 2);
    EXPECT_EQ(virtio_queue_ring_addr(y, 0), 0x100000u);
    EXPECT_EQ(y->queues[0].last_avail_index, 1);
    EXPECT_TRUE(msix_is_enabled(fresh));
    EXPECT_EQ(d.r16(VIRTIO_MSI_QUEUE_VECTOR), 2u);  // through the fresh function's window
    EXPECT_EQ(save_blk(fresh).bytes, saved.bytes);

    // Crafted streams: each is refused, not taken in part as a working device.
    StateBytes vector5 = saved;  // the queue's vector sits just before the end marker
    vector5.bytes[vector5.bytes.size() - 3] = 0;
    vector5.bytes[vector5.bytes.size() - 2] = 5;
    StateBytes truncated = saved;
    truncated.bytes.pop_back();
    EXPECT_NE(load_blk(fresh, vector5), 0);
    EXPECT_EQ(load_blk(fresh, truncated), -EINVAL);
    EXPECT_EQ(load_blk(fresh, saved, 1), -EINVAL);
    free_blk(fresh);
    free_blk(dev);
}

}  // namespace

namespace {

// A transport that counts how often the loader asked it for more.
struct CountingBytes : StateBytes {
    int gets = 0;
    static int get(void *o, uint8_t *buf, int64_t pos, int size)
    {
        static_cast<CountingBytes *>(o)->gets++;
        return StateBytes::get(o, buf, pos, size);
    }
};

// A MAC table larger than the card's is skipped, as a newer card's stream may carry one; a count
// that runs past the stream's end fails the load there instead of reading on for 24 GiB.
TEST_F(VirtioPci, NetSectionWithAHugeMacTableCountFailsAtTheStreamsEnd)
{
    PCIDevice *dev = make("virtio-net-pci", 8);
    ASSERT_NE(dev, nullptr);
    StateBytes saved = save_section(dev, "virtio-net");
    // The empty table's count, then the VLAN bitmap, has_vnet_hdr and the seven flag bytes.
    size_t count_at = saved.bytes.size() - (512 + 4 + 7) - 4;
    ASSERT_EQ(load_section(dev, "virtio-net", saved, 11), 0);

    CountingBytes hostile;
    hostile.bytes.assign(saved.bytes.begin(), saved.bytes.begin() + long(count_at));
    hostile.bytes.insert(hostile.bytes.end(), {0xff, 0xff, 0xff, 0xff, 1, 2, 3});
    SavevmSection *se = section_of(dev, "virtio-net");
    StateStream *s = stream_open_ops(&hostile, nullptr, CountingBytes::get, nullptr, nullptr, nullptr, nullptr);
    EXPECT_LT(se->load_state(s, se->opaque, 11), 0);
    EXPECT_TRUE(stream_has_error(s));
    EXPECT_LE(hostile.gets, 2);
    stream_close(s);
    odev_unplug_free(&dev->odev);
}

// The balloon's section: the transport and device registers, the queue, and both page counts,
// loaded into a fresh function that then answers and saves the same.
TEST_F(VirtioPci, BalloonSavedStateRoundTripsAndOtherVersionsAreRefused)
{
    uint32_t saved_ram = settings.ram_size;
    settings.ram_size = 128u << 20;
    PCIDevice *dev = make("virtio-balloon-pci", 8);
    ASSERT_NE(dev, nullptr);
    Driver d(dev);
    GuestRing inflate = d.queue(0, 0x100000);
    d.w8(VIRTIO_PCI_STATUS, VIRTIO_STATUS_DRIVER_OK);
    EXPECT_EQ(virtio_balloon_retarget(function(dev)->device, 96u << 20), 128u << 20);
    d.w32(24, 4096);  // the guest holds half of the 8192 pages asked for
    uint32_t page = 0x200;
    memcpy(ram + 0x300000, &page, sizeof(page));
    inflate.post({{0x300000, 4, false}});
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    ASSERT_EQ(inflate.used_idx(), 1);
    EXPECT_EQ(d.r32(20), 8192u);  // the configuration buffer is filled on reads, and saved as it is
    StateBytes saved = save_section(dev, "virtio-balloon");
    cfg_write(dev, PCI_BASE_ADDRESS_0, IO_BASE + 0x100, 4);  // the fresh function takes over IO_BASE

    PCIDevice *fresh = make("virtio-balloon-pci", 9);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(load_section(fresh, "virtio-balloon", saved, 1), 0);
    VirtioDeviceState *y = function(fresh)->device;
    EXPECT_EQ(y->status, VIRTIO_STATUS_DRIVER_OK);
    EXPECT_EQ(virtio_queue_ring_addr(y, 0), 0x100000u);
    EXPECT_EQ(y->queues[0].last_avail_index, 1);
    EXPECT_EQ(d.r32(20), 8192u);  // through the fresh function's window
    EXPECT_EQ(d.r32(24), 4096u);
    EXPECT_EQ(virtio_balloon_retarget(y, 0), (128u << 20) - 4096u * 4096u);
    EXPECT_EQ(save_section(fresh, "virtio-balloon").bytes, saved.bytes);
    EXPECT_EQ(load_section(fresh, "virtio-balloon", saved, 2), -EINVAL);
    odev_unplug_free(&fresh->odev);
    odev_unplug_free(&dev->odev);
    settings.ram_size = saved_ram;
}

}  // namespace

namespace {

// A stand-in for a host generic-SCSI node under the block device: SG_IO with the data in a list
// of buffers (as virtio-blk hands the guest's buffers over), answering INQUIRY with a 36-byte
// page and anything else with CHECK CONDITION and fixed-format sense.
struct SgNode {
    int calls = 0;
    std::vector<uint8_t> cdb;
    int direction = 0;
};
SgNode sg_node;

int sg_node_ioctl(BlockDeviceState *, unsigned long req, void *buf)
{
    if (req != SG_IO)
        return -ENOTTY;
    auto *h = static_cast<sg_io_hdr_t *>(buf);
    sg_node.calls++;
    sg_node.cdb.assign(h->cmdp, h->cmdp + h->cmd_len);
    sg_node.direction = h->dxfer_direction;
    h->status = 0;
    h->sb_len_wr = 0;
    h->resid = 0;
    if (h->cmdp[0] == 0x12) {
        uint8_t page[36] = {0, 0, 5, 2, 31};
        memcpy(page + 8, "ORVATEST", 8);
        auto *iov = static_cast<sg_iovec_t *>(h->dxferp);
        size_t done = 0;
        for (int i = 0; i < h->iovec_count && done < sizeof(page); i++) {
            size_t n = std::min(iov[i].iov_len, sizeof(page) - done);
            memcpy(iov[i].iov_base, page + done, n);
            done += n;
        }
        h->resid = int(h->dxfer_len - done);
        return 0;
    }
    static const uint8_t sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20};
    h->status = 2;
    h->sb_len_wr = uint8_t(std::min<int>(sizeof(sense), h->mx_sb_len));
    memcpy(h->sbp, sense, h->sb_len_wr);
    return 0;
}

// SCSI requests reach the host node with the guest's buffers as the data list; the result record
// (errors, data length, sense length, residual) and the status byte follow what the node said.
TEST_F(VirtioBlk, ScsiRequestsReachTheHostNodeWithTheGuestsBuffers)
{
    BlockDriver node_driver = storagetest::memdisk_driver;
    node_driver.ioctl = sg_node_ioctl;
    drive.bs->driver = &node_driver;
    sg_node = {};
    Driver d(dev);
    GuestRing g = d.queue(0, 0x100000);
    d.w8(VIRTIO_PCI_STATUS, VIRTIO_STATUS_DRIVER_OK);
    // INQUIRY of 60 bytes into two buffers of 20 and 40; sense room 96, the result, the status.
    phys_store_u32(0x300000, 2);
    static const uint8_t inquiry[6] = {0x12, 0, 0, 0, 60, 0};
    phys_mem_write(0x300100, inquiry, 6);
    memset(ram + 0x310000, 0xcc, 0x100);
    phys_store_u8(0x301000, 0xee);
    g.post({{0x300000, 16, false}, {0x300100, 6, false}, {0x310000, 20, true}, {0x310080, 40, true},
            {0x300200, 96, true}, {0x300300, 16, true}, {0x301000, 1, true}});
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    storagetest::run_bottom_halves();
    ASSERT_EQ(sg_node.calls, 1);
    EXPECT_EQ(sg_node.cdb, std::vector<uint8_t>(inquiry, inquiry + 6));
    EXPECT_EQ(sg_node.direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(phys_load_u8(0x301000), 0u);  // VIRTIO_BLK_S_OK
    EXPECT_EQ(memcmp(ram + 0x310008, "ORVATEST", 8), 0);
    EXPECT_EQ(ram[0x310080], 0u);           // byte 20 of the page went to the second buffer
    EXPECT_EQ(ram[0x310080 + 16], 0xccu);   // past the 36 bytes nothing was written
    EXPECT_EQ(phys_load_u32(0x300300), 0u);        // errors
    EXPECT_EQ(phys_load_u32(0x300304), 60u);       // data length
    EXPECT_EQ(phys_load_u32(0x300308), 0u);        // sense length
    EXPECT_EQ(phys_load_u32(0x30030c), 24u);       // residual

    // TEST UNIT READY, no data: CHECK CONDITION with its sense comes back as an I/O error.
    phys_store_u32(0x302000, 2);
    phys_mem_write(0x302100, std::vector<uint8_t>(6, 0).data(), 6);
    phys_store_u8(0x303000, 0xee);
    g.post({{0x302000, 16, false}, {0x302100, 6, false}, {0x302200, 96, true}, {0x302300, 16, true},
            {0x303000, 1, true}});
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    storagetest::run_bottom_halves();
    ASSERT_EQ(sg_node.calls, 2);
    EXPECT_EQ(sg_node.direction, SG_DXFER_NONE);
    EXPECT_EQ(phys_load_u8(0x303000), 1u);  // VIRTIO_BLK_S_IOERR
    EXPECT_EQ(phys_load_u32(0x302300), 2u);  // the SCSI status
    EXPECT_EQ(phys_load_u32(0x302308), 18u);
    EXPECT_EQ(phys_load_u8(0x302200), 0x70u);
    EXPECT_EQ(phys_load_u8(0x302200 + 12), 0x20u);  // invalid command operation code
    EXPECT_EQ(g.used_idx(), 2);
    drive.bs->driver = &storagetest::memdisk_driver;
}

}  // namespace

namespace {

// The network card on VLAN 0 with a recording peer, INTx only (vectors=0: configuration at 20).
struct Peer {
    static std::vector<std::string> frames;
    static ssize_t answer;   // what receive reports (0: the back-end is busy)
    static std::string reply;   // sent back from inside receive, as the user-mode stack answers
    static ssize_t receive(VLANClientState *nc, const uint8_t *buf, size_t size)
    {
        if (answer == 0)
            return 0;
        frames.emplace_back(reinterpret_cast<const char *>(buf), size);
        if (!reply.empty()) {
            std::string r;
            r.swap(reply);
            net_send_packet(nc, reinterpret_cast<const uint8_t *>(r.data()), int(r.size()));
        }
        return ssize_t(size);
    }
    static NetClientKind kind;
};
std::vector<std::string> Peer::frames;
ssize_t Peer::answer = 1;
std::string Peer::reply;
NetClientKind Peer::kind = {.type = NET_CLIENT_TYPE_SOCKET, .size = sizeof(VLANClientState), .receive = Peer::receive};

constexpr uint64_t RXQ = 0x100000, TXQ = 0x110000, CTRLQ = 0x120000, BUFS = 0x200000;
constexpr uint32_t F_MRG_RXBUF = 1u << 15;

struct VirtioNet : VirtioPci {
    PCIDevice *dev = nullptr;
    VLANClientState *peer = nullptr;
    const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
    uint64_t next_buf = BUFS;

    void start(uint32_t features)
    {
        net_delete_all_clients();
        net_reset_lists();
        Peer::frames.clear();
        Peer::answer = 1;
        NetVlan *vlan = net_find_or_create_vlan(0, 1);
        dev = pci_new_device(tb.bus, pci_devfn(7, 0), "virtio-net-pci");
        odev_prop_set_vlan(&dev->odev, "vlan", vlan);
        odev_prop_set_macaddr(&dev->odev, "mac", mac);
        odev_prop_set_uint32(&dev->odev, "vectors", 0);
        testing::internal::CaptureStderr();   // the missing boot ROM's message
        ASSERT_EQ(odev_init(&dev->odev), 0);
        testing::internal::GetCapturedStderr();
        peer = orva_new_net_client(&Peer::kind, vlan, nullptr, "peer", "peer");
        Driver d(dev);
        d.w32(VIRTIO_PCI_GUEST_FEATURES, features);
        d.w8(VIRTIO_PCI_STATUS, VIRTIO_STATUS_DRIVER_OK);
    }
    void TearDown() override
    {
        if (dev)
            odev_unplug_free(&dev->odev);
        net_delete_all_clients();
        net_reset_lists();
        VirtioPci::TearDown();
    }
    Driver drv() { return Driver(dev); }
    uint64_t buffer(uint32_t len)
    {
        uint64_t b = next_buf;
        next_buf += (len + 15) & ~15u;
        return b;
    }
    ssize_t deliver(const std::string &f)
    {
        return net_send_packet_async(peer, reinterpret_cast<const uint8_t *>(f.data()), int(f.size()), nullptr);
    }
    std::string frame_to(const uint8_t *dst, size_t size, int vlan = -1)
    {
        std::string f(size, '\0');
        memcpy(f.data(), dst, 6);
        for (size_t i = 12; i < size; i++)
            f[i] = char(i * 3);
        f[12] = 0x08;
        f[13] = 0x00;
        if (vlan >= 0) {
            f[12] = char(0x81);
            f[13] = 0;
            f[14] = char(vlan >> 8);
            f[15] = char(vlan);
        }
        return f;
    }
    // One control command: class, command and data buffers; the ack byte.
    uint8_t control(GuestRing &ctrl, uint8_t cls, uint8_t cmd, const std::vector<std::string> &data)
    {
        uint64_t hdr = buffer(2), ack = buffer(1);
        phys_store_u16(hdr, uint32_t(cls | cmd << 8));
        phys_store_u8(ack, 0xee);
        std::vector<Buf> bufs{{hdr, 2, false}};
        for (const std::string &d : data) {
            uint64_t b = buffer(uint32_t(d.size()));
            phys_mem_write(b, d.data(), int(d.size()));
            bufs.push_back({b, uint32_t(d.size()), false});
        }
        bufs.push_back({ack, 1, true});
        ctrl.post(bufs);
        drv().w16(VIRTIO_PCI_QUEUE_NOTIFY, 2);
        return uint8_t(phys_load_u8(ack));
    }
};

std::string mac_list(const std::vector<std::array<uint8_t, 6>> &macs, uint32_t count)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[size_t(i)] = char(count >> (8 * i));
    for (const auto &m : macs)
        s.append(reinterpret_cast<const char *>(m.data()), 6);
    return s;
}

TEST_F(VirtioNet, FeaturesConfigurationAndFilteringFromTheControlQueue)
{
    start(1u << 17 | 1u << 18 | 1u << 19);
    Driver d = drv();
    EXPECT_EQ(cfg_read(dev, PCI_DEVICE_ID, 2), 0x1000u);
    EXPECT_EQ(cfg_read(dev, PCI_CLASS_DEVICE, 2), 0x0200u);
    EXPECT_EQ(d.r32(VIRTIO_PCI_HOST_FEATURES), 0x51000000u | 0x1F8020u);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(d.r8(20 + uint32_t(i)), mac[i]);
    EXPECT_EQ(d.r16(26), 1u);   // link up
    GuestRing rx = d.queue(0, RXQ), ctrl = d.queue(2, CTRLQ);
    EXPECT_EQ(rx.size, 256u);
    EXPECT_EQ(ctrl.size, 64u);

    auto post_rx = [&](unsigned n) {
        for (unsigned i = 0; i < n; i++)
            rx.post({{buffer(10), 10, true}, {buffer(1514), 1514, true}});
        d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    };
    post_rx(16);
    // Promiscuous after reset: a frame for another station arrives, after a zeroed header.
    const uint8_t other[6] = {0x52, 0x54, 0, 0, 0, 9};
    std::string f = frame_to(other, 100);
    EXPECT_EQ(deliver(f), 100);
    ASSERT_EQ(rx.used_idx(), 1u);
    EXPECT_EQ(rx.used_len(0), 110u);
    std::string got(100, '\0');
    phys_mem_read(BUFS + 16, got.data(), 100);
    EXPECT_EQ(got, f);

    EXPECT_EQ(control(ctrl, 0, 0, {std::string(1, '\0')}), 0);   // promiscuous off
    struct Case {
        std::string frame;
        bool arrives;
    };
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, group[6] = {0x01, 0, 0x5e, 0, 0, 1};
    auto check = [&](const std::vector<Case> &cases, const char *what) {
        for (const Case &c : cases) {
            uint16_t before = rx.used_idx();
            deliver(c.frame);
            EXPECT_EQ(rx.used_idx() != before, c.arrives) << what << ": to " << std::hex << int(uint8_t(c.frame[5]));
        }
    };
    check({{frame_to(other, 60), false}, {frame_to(mac, 60), true}, {frame_to(bcast, 60), true},
           {frame_to(group, 60), false}},
          "own address only");

    // The table: one unicast and one multicast entry; then 65 unicast entries overflow it.
    std::array<uint8_t, 6> o{}, g{};
    memcpy(o.data(), other, 6);
    memcpy(g.data(), group, 6);
    EXPECT_EQ(control(ctrl, 1, 0, {mac_list({o}, 1), mac_list({g}, 1)}), 0);
    check({{frame_to(other, 60), true}, {frame_to(group, 60), true}}, "table");
    std::vector<std::array<uint8_t, 6>> many(65, o);
    EXPECT_EQ(control(ctrl, 1, 0, {mac_list(many, 65), mac_list({}, 0)}), 0);
    const uint8_t stranger[6] = {0x52, 0x54, 0, 0, 0, 0x77};
    check({{frame_to(stranger, 60), true}, {frame_to(group, 60), false}}, "unicast overflow");

    // A count whose 6-byte entries wrap 32 bits is refused, not copied.
    EXPECT_EQ(control(ctrl, 1, 0, {mac_list({o}, 0x2AAAAAABu), mac_list({}, 0)}), 1);

    // VLAN 5 frames pass only once VLAN 5 is in the table.
    check({{frame_to(mac, 64, 5), false}}, "vlan 5 unknown");
    EXPECT_EQ(control(ctrl, 2, 0, {std::string("\x05\x00", 2)}), 0);
    check({{frame_to(mac, 64, 5), true}, {frame_to(mac, 64, 6), false}}, "vlan 5 added");
    EXPECT_EQ(control(ctrl, 2, 0, {std::string("\x00\x10", 2)}), 1);   // 4096
    EXPECT_EQ(control(ctrl, 2, 7, {std::string("\x05\x00", 2)}), 1);
    EXPECT_EQ(control(ctrl, 9, 0, {}), 1);
    // Back to promiscuous: the VLAN filter no longer applies.
    EXPECT_EQ(control(ctrl, 0, 0, {std::string(1, '\1')}), 0);
    check({{frame_to(mac, 64, 6), true}}, "promiscuous");
}

TEST_F(VirtioNet, MergeableBuffersCarryTheCountAndFramesWaitForBuffers)
{
    start(F_MRG_RXBUF);
    Driver d = drv();
    GuestRing rx = d.queue(0, RXQ);
    std::string f = frame_to(mac, 1400);
    EXPECT_EQ(deliver(f), 0);   // no buffers yet: the queue keeps the frame
    uint64_t first = buffer(600), second = buffer(600), third = buffer(600);
    for (uint64_t b : {first, second, third})
        rx.post({{b, 600, true}});
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);   // the kick flushes the kept frame
    ASSERT_EQ(rx.used_idx(), 3u);
    EXPECT_EQ(rx.used_len(0), 600u);
    EXPECT_EQ(rx.used_len(1), 600u);
    EXPECT_EQ(rx.used_len(2), 1400u - 588 - 600);
    EXPECT_EQ(phys_load_u16(first + 10), 3u);   // num_buffers
    std::string got(1400, '\0');
    phys_mem_read(first + 12, got.data(), 588);
    phys_mem_read(second, got.data() + 588, 600);
    phys_mem_read(third, got.data() + 1188, 212);
    EXPECT_EQ(got, f);
}

TEST_F(VirtioNet, TransmitAtEachNotificationBusyBackEndAndMalformedRequests)
{
    start(0);
    Driver d = drv();
    GuestRing tx = d.queue(1, TXQ);
    std::string f = frame_to(mac, 80);
    auto post_tx = [&]() {
        uint64_t hdr = buffer(10), data = buffer(80);
        phys_mem_write(data, f.data(), 80);
        tx.post({{hdr, 10, false}, {data, 80, false}});
    };
    // Each kick sends at once and leaves notifications on, so the guest's next frame comes
    // with a kick of its own rather than waiting for a timer.
    uint64_t used_flags = tx.used();
    post_tx();
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 1);
    ASSERT_EQ(Peer::frames.size(), 1u);
    EXPECT_EQ(Peer::frames[0], f);   // the header stays in the device
    EXPECT_EQ(tx.used_idx(), 1u);
    EXPECT_EQ(tx.used_len(0), 90u);
    EXPECT_EQ(phys_load_u16(used_flags) & VRING_USED_F_NO_NOTIFY, 0u);
    post_tx();
    EXPECT_EQ(Peer::frames.size(), 1u);
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 1);
    EXPECT_EQ(Peer::frames.size(), 2u);
    EXPECT_EQ(tx.used_idx(), 2u);
    EXPECT_EQ(phys_load_u16(used_flags) & VRING_USED_F_NO_NOTIFY, 0u);

    // A busy back-end keeps the request until it has taken the frame.
    Peer::answer = 0;
    post_tx();
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 1);
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 1);
    EXPECT_EQ(tx.used_idx(), 2u);
    Peer::answer = 1;
    net_flush_queued_packets(peer);
    EXPECT_EQ(Peer::frames.size(), 3u);
    EXPECT_EQ(tx.used_idx(), 3u);

    // A header element of the wrong size: the message, and the device stops using its queues
    // until the guest resets it (the program goes on).
    tx.post({{buffer(8), 8, false}, {buffer(80), 80, false}});
    testing::internal::CaptureStderr();
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 1);
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "virtio-net header not in first element\n");
    post_tx();
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 1);
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 1);
    EXPECT_EQ(Peer::frames.size(), 3u);
    d.w8(VIRTIO_PCI_STATUS, 0);
    EXPECT_FALSE(function(dev)->device->broken);
}

TEST_F(VirtioNet, AnAnswerFromInsideTheSendIsReceivedAndTheTransmitCompletes)
{
    start(0);
    Driver d = drv();
    GuestRing rx = d.queue(0, RXQ), tx = d.queue(1, TXQ);
    // Two receive chains, the first taken by an earlier frame, so the answer lands in a chain
    // whose head differs from the transmit request's.
    rx.post({{buffer(10), 10, true}, {buffer(1514), 1514, true}});
    uint64_t answer_hdr = buffer(10);
    unsigned rx_head = rx.post({{answer_hdr, 10, true}, {buffer(1514), 1514, true}});
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 0);
    std::string f = frame_to(mac, 80), answer = frame_to(mac, 70);
    deliver(frame_to(mac, 60));
    unsigned heads[2];
    for (unsigned &head : heads) {
        uint64_t hdr = buffer(10), data = buffer(80);
        phys_mem_write(data, f.data(), 80);
        head = tx.post({{hdr, 10, false}, {data, 80, false}});
    }
    ASSERT_NE(heads[0], rx_head);
    Peer::reply = answer;
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 1);
    d.w16(VIRTIO_PCI_QUEUE_NOTIFY, 1);
    // Both frames went, each transmit request came back as itself, the answer filled the receive buffer.
    EXPECT_EQ(Peer::frames.size(), 2u);
    ASSERT_EQ(tx.used_idx(), 2u);
    for (unsigned e = 0; e < 2; e++) {
        EXPECT_EQ(tx.used_id(e), heads[e]);
        EXPECT_EQ(tx.used_len(e), 90u);
    }
    ASSERT_EQ(rx.used_idx(), 2u);
    EXPECT_EQ(rx.used_id(1), rx_head);
    EXPECT_EQ(rx.used_len(1), 80u);
    std::string got(70, '\0');
    phys_mem_read(answer_hdr + 16, got.data(), 70);
    EXPECT_EQ(got, answer);
    EXPECT_FALSE(function(dev)->device->broken);
}

TEST_F(VirtioNet, SavedStateRoundTripsAndStreamsTheBackEndCannotServeAreRefused)
{
    start(1u << 17);
    Driver d = drv();
    GuestRing ctrl = d.queue(2, CTRLQ);
    std::array<uint8_t, 6> o{{0x52, 0x54, 0, 0, 0, 9}}, g{{0x01, 0, 0x5e, 0, 0, 1}};
    EXPECT_EQ(control(ctrl, 1, 0, {mac_list({o}, 1), mac_list({g}, 1)}), 0);
    EXPECT_EQ(control(ctrl, 2, 0, {std::string("\x05\x00", 2)}), 0);
    EXPECT_EQ(control(ctrl, 0, 5, {std::string(1, '\1')}), 0);   // nobcast
    StateBytes saved = save_section(dev, "virtio-net");
    cfg_write(dev, PCI_BASE_ADDRESS_0, IO_BASE + 0x100, 4);   // the fresh function takes over IO_BASE

    PCIDevice *fresh = make("virtio-net-pci", 9);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(load_section(fresh, "virtio-net", saved, 11), 0);
    EXPECT_EQ(save_section(fresh, "virtio-net").bytes, saved.bytes);
    EXPECT_EQ(load_section(fresh, "virtio-net", saved, 12), -EINVAL);
    EXPECT_EQ(load_section(fresh, "virtio-net", saved, 1), -EINVAL);

    // has_vnet_hdr (the be32 before the seven flag bytes) set, against a peer that is no tap.
    StateBytes vnet = saved;
    vnet.bytes[vnet.bytes.size() - 8] = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_section(fresh, "virtio-net", vnet, 11), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "virtio-net: saved image requires vnet_hdr=on\n");
    // has_ufo (the last byte) set: the back-end has no UFO.
    StateBytes ufo = saved;
    ufo.bytes.back() = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_section(fresh, "virtio-net", ufo, 11), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "virtio-net: saved image requires TUN_F_UFO support\n");
    odev_unplug_free(&fresh->odev);
}

}  // namespace
