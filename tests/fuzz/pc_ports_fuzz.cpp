// Harness: the board's port devices a guest programs: the PIIX4 power-management function (PM1
// status, enable and control with sleep states, the PM timer), its SMBus host with the SPD
// EEPROMs behind it, the APM ports, the GPE block and the PCI hot-plug and eject ports (with
// three hot-plugged cards to eject while busy: a PCnet and a virtio network card with rings,
// frames and timers, a virtio disk with requests in flight), the 8042 with its keyboard and
// mouse, the first UART and parallel port, and both watchdogs.
#include <cstdlib>
#include <string>

#include "block/block.h"
#include "chardev/chardev.h"
#include "guest_board.h"
#include "hw/core/isa.h"
#include "hw/pc/piix4.h"
#include "hw/pc/watchdog.h"
#include "hw/pci/pci.h"

namespace fuzzboard {

namespace {

constexpr uint32_t PM_BASE = 0xb000, SMB_BASE = 0xb100, ESB_MMIO = 0xfeb10000, PCNET_IO = 0xc300,
                   VIRTIO_NET_IO = 0xc400, VIRTIO_BLK_IO = 0xc500;
constexpr int PCNET_SLOT = 8, VIRTIO_NET_SLOT = 9, VIRTIO_BLK_SLOT = 10;
PCIDevice *esb;
std::string disk;  // the virtio disk's image, opened again for each card added

// A hot-plugged card at slot, added again when an eject removed it.
void hotplug_card(const char *kind, int slot, uint32_t io_base)
{
    PCIDevice *dev = pci_root_bus_find(0)->slots[pci_devfn(slot, 0)];
    if (!dev) {
        bool nic = kind != std::string("virtio-blk-pci");
        DriveConfig *drive = nullptr;
        if (!nic) {
            drive = disk.empty() ? drive_image(IF_NONE, 0, 0, 2048) : drive_open(disk, IF_NONE, 0, 0);
            disk = drive->bdrv->file_name;
        }
        dev = pci_add(kind, slot, drive, nic);
    }
    bar_place(dev, 0, io_base);
    function_enable(dev);
}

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
    };
    spec.network_peer = true;
    return spec;
}

} // namespace fuzzboard
