// Harness: the board's port devices a guest programs: the PIIX4 power-management function (PM1
// status, enable and control with sleep states, the PM timer), its SMBus host with the SPD
// EEPROMs behind it, the APM ports, the GPE block and the PCI hot-plug and eject ports (with
// hot-plugged cards to eject while busy: a PCnet, a virtio network card and an e1000 with rings,
// frames held back and timers, a virtio disk with requests in flight), the 8042 with its keyboard and mouse, the backdoor port with the vmmouse behind it,
// the first UART and parallel port, and both watchdogs.
#include <cstdlib>
#include <string>

#include "block/block.h"
#include "chardev/chardev.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "guest_board.h"
#include "hw/core/isa.h"
#include "hw/pc/piix4.h"
#include "hw/pc/vmport.h"
#include "hw/pc/watchdog.h"
#include "hw/pci/pci.h"

namespace fuzzboard {

namespace {

constexpr uint32_t PM_BASE = 0xb000, SMB_BASE = 0xb100, ESB_MMIO = 0xfeb10000, PCNET_IO = 0xc300,
                   VIRTIO_NET_IO = 0xc400, VIRTIO_BLK_IO = 0xc500, E1000_MMIO = 0xfeb40000,
                   CPU_REGS_PORT = 0xc800;
constexpr int PCNET_SLOT = 8, VIRTIO_NET_SLOT = 9, VIRTIO_BLK_SLOT = 10, E1000_SLOT = 12;
PCIDevice *esb;
// The virtio disk's image, opened again for each card added.
std::string virtio_disk;

DriveConfig *disk_drive(std::string &path)
{
    DriveConfig *drive = path.empty() ? drive_image(IF_NONE, 0, 0, 2048) : drive_open(path, IF_NONE, 0, 0);
    path = drive->bdrv->file_name;
    return drive;
}

// A hot-plugged card at slot, added again when an eject removed it.
PCIDevice *hotplug_card(const char *kind, int slot, uint32_t base)
{
    PCIDevice *dev = pci_root_bus_find(0)->slots[pci_devfn(slot, 0)];
    if (!dev) {
        std::string name = kind;
        bool nic = name == "pcnet" || name == "virtio-net-pci" || name == "e1000";
        dev = pci_add(kind, slot, name == "virtio-blk-pci" ? disk_drive(virtio_disk) : nullptr, nic);
    }
    bar_place(dev, 0, base);
    function_enable(dev);
    return dev;
}

// The backdoor port takes its command and arguments from the CPU's registers, which a guest sets
// before its IN; the CPU never runs here, so these ports set and read them (a dword each).
void cpu_reg_write(void *, uint32_t port, uint32_t value) { first_cpu->regs[(port - CPU_REGS_PORT) / 4] = value; }
uint32_t cpu_reg_read(void *, uint32_t port) { return first_cpu->regs[(port - CPU_REGS_PORT) / 4]; }

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.before_board = [] {
        serial_chardevs[0] = chardev_open("serial0", "null", nullptr);
        parallel_chardevs[0] = chardev_open("parallel0", "null", nullptr);
        if (!serial_chardevs[0] || !parallel_chardevs[0])
            abort();
    };
    spec.after_board = [] {
        esb = pci_add("i6300esb", 7);
        isa_new_device_init("ib700");
        cpu_current = first_cpu;
        register_ioport_write(CPU_REGS_PORT, 32, 4, cpu_reg_write, nullptr);
        register_ioport_read(CPU_REGS_PORT, 32, 4, cpu_reg_read, nullptr);
    };
    spec.place = [] {
        // The PM registers where the firmware puts them.
        cfg_write(&piix4_pm->dev, 0x40, PM_BASE | 1, 4);
        cfg_write(&piix4_pm->dev, 0x80, 1, 1);
        bar_place(esb, 0, ESB_MMIO);
        function_enable(esb);
        hotplug_card("pcnet", PCNET_SLOT, PCNET_IO);
        hotplug_card("virtio-net-pci", VIRTIO_NET_SLOT, VIRTIO_NET_IO);
        hotplug_card("virtio-blk-pci", VIRTIO_BLK_SLOT, VIRTIO_BLK_IO);
        hotplug_card("e1000", E1000_SLOT, E1000_MMIO);
    };
    // Moving the PM base would leave its handlers over other ports for the inputs after: the
    // configuration action reaches the watchdog only.
    spec.functions = [] { return std::vector<PCIDevice *>{esb}; };
    spec.regions = {
        {Space::PORT, PM_BASE, 64},
        {Space::PORT, SMB_BASE, 16},
        {Space::PORT, 0xb2, 2},
        {Space::PORT, PIIX4_GPE_BASE, 4},
        {Space::PORT, PIIX4_PCI_SLOTS_BASE, 12},
        {Space::PORT, 0x60, 5},
        {Space::PORT, 0x3f8, 8},
        {Space::PORT, 0x378, 8},
        {Space::PORT, 0x441, 4},
        {Space::MEMORY, ESB_MMIO, I6300_MEM_SIZE},
        {Space::PORT, PCNET_IO, 32},
        {Space::PORT, VIRTIO_NET_IO, 0x100},
        {Space::PORT, VIRTIO_BLK_IO, 0x100},
        {Space::MEMORY, E1000_MMIO, 0x20000},
        {Space::PORT, VMPORT_PORT, 4},
        {Space::PORT, CPU_REGS_PORT, 32},
    };
    spec.network_peer = true;
    return spec;
}

} // namespace fuzzboard
