// "ne2k_pci": the NE2000 core as a Realtek RTL8029 PCI function, its ports in an I/O BAR with a
// 32-bit data port, and its saved state.
#include "core/module.h"
#include "hw/net/ne2000.h"
#include "hw/pc/state-fields.h"
#include "hw/pci/pci.h"

namespace {

struct Ne2000PciCard {
    PCIDevice dev;
    Ne2000Core ne2000;
};
ODEV_CHECK_EMBEDDED(Ne2000PciCard, dev);

void ne2000_pci_map(PCIDevice *dev, int, uint64_t addr, uint64_t, int)
{
    ne2000_register_ports(&odev_outer<Ne2000PciCard>(&dev->odev)->ne2000, uint32_t(addr), true);
}

using namespace pcfield;

const StateField ne2000_pci_fields[] = {
    structs("dev", offsetof(Ne2000PciCard, dev), sizeof(PCIDevice), 1, &vmstate_pci_device),
    structs("ne2000", offsetof(Ne2000PciCard, ne2000), sizeof(Ne2000Core), 1, &vmstate_ne2000),
    {},
};

const StateDescription vmstate_pci_ne2000 = {
    .name = "ne2000", .version_id = 3, .minimum_version_id = 3, .minimum_version_id_old = 3,
    .fields = ne2000_pci_fields};

int ne2000_pci_init(PCIDevice *dev)
{
    auto *card = odev_outer<Ne2000PciCard>(&dev->odev);
    uint8_t *cfg = dev->config;
    pci_set_word(cfg + PCI_VENDOR_ID, 0x10EC);
    pci_set_word(cfg + PCI_DEVICE_ID, 0x8029);
    pci_set_word(cfg + PCI_CLASS_DEVICE, 0x0200);
    cfg[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_NORMAL;
    cfg[PCI_INTERRUPT_PIN] = 1;
    pci_declare_bar(dev, 0, 0x100, PCI_BAR_SPACE_IO, ne2000_pci_map);
    Ne2000Core *s = &card->ne2000;
    s->irq = dev->intx[0];
    ne2000_core_init(s, &dev->odev);
    return 0;
}

int ne2000_pci_exit(PCIDevice *dev)
{
    ne2000_core_exit(&odev_outer<Ne2000PciCard>(&dev->odev)->ne2000);
    return 0;
}

const DeviceProperty ne2000_pci_props[] = {
    ODEV_PROP("mac", prop_type_macaddr, Ne2000PciCard, ne2000.conf.macaddr, nullptr),
    ODEV_PROP("vlan", prop_type_vlan, Ne2000PciCard, ne2000.conf.vlan, nullptr),
    ODEV_PROP("netdev", prop_type_netdev, Ne2000PciCard, ne2000.conf.peer, nullptr),
    ODEV_PROP_END,
};

PCIDeviceKind ne2000_pci_kind = {
    .odev = {.name = "ne2k_pci", .size = sizeof(Ne2000PciCard), .props = ne2000_pci_props,
             .vmsd = &vmstate_pci_ne2000},
    .pci_init = ne2000_pci_init,
    .pci_exit = ne2000_pci_exit,
    .default_romfile = "pxe-ne2k_pci.bin",
};

void ne2000_pci_register() { pci_register_kind(&ne2000_pci_kind); }

__attribute__((constructor)) void ne2000_pci_module() { module_init_add(ne2000_pci_register, MODULE_INIT_DEVICE); }

}  // namespace
