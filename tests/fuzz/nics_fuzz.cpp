// Harness: the PCnet-PCI II and the NE2000 (a PCI card and an ISA card) driven as their drivers
// would and fed by the network: the PCnet's RAP/RDP/BDP ports in I/O and memory space, its
// initialisation block and descriptor rings in guest RAM; the NE2000's register pages, remote DMA
// through the data port and the receive ring in the card's own memory.
#include <cstdlib>

#include "guest_board.h"
#include "hw/core/isa.h"
#include "hw/core/odev.h"

namespace fuzzboard {

namespace {

constexpr uint32_t PCNET_IO = 0xc000, PCNET_MMIO = 0xfeb00000, NE2K_IO = 0xc200, NE2K_ISA_IO = 0x320;
PCIDevice *pcnet, *ne2k;

void ne2k_isa_card()
{
    static const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x60};
    ISADeviceState *dev = isa_new_device("ne2k_isa");
    odev_prop_set_uint32(&dev->odev, "iobase", NE2K_ISA_IO);
    odev_prop_set_uint32(&dev->odev, "irq", 10);
    odev_prop_set_macaddr(&dev->odev, "mac", mac);
    odev_prop_set_vlan(&dev->odev, "vlan", vlan());
    if (odev_init(&dev->odev) != 0)
        abort();
}

} // namespace

BoardSpec harness_board()
{
    BoardSpec spec;
    spec.after_board = [] {
        pcnet = pci_add("pcnet", 4, nullptr, true);
        ne2k = pci_add("ne2k_pci", 5, nullptr, true);
        ne2k_isa_card();
    };
    spec.place = [] {
        bar_place(pcnet, 0, PCNET_IO);
        bar_place(pcnet, 1, PCNET_MMIO);
        bar_place(ne2k, 0, NE2K_IO);
        for (PCIDevice *dev : {pcnet, ne2k})
            function_enable(dev);
    };
    spec.functions = [] { return std::vector<PCIDevice *>{pcnet, ne2k}; };
    spec.regions = {{Space::PORT, PCNET_IO, 32},
                    {Space::MEMORY, PCNET_MMIO, 32},
                    {Space::PORT, NE2K_IO, 32},
                    {Space::PORT, NE2K_ISA_IO, 32}};
    spec.network_peer = true;
    return spec;
}

} // namespace fuzzboard
