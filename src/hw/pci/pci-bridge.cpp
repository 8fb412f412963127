// The "pci-bridge" device kind: a PCI-to-PCI bridge function with its secondary bus embedded, and
// pci_bridge_create, through which board code builds bridged buses.
#include "core/cutils.h"
#include "core/module.h"
#include "hw/pci/pci.h"

int pci_bridge_kind_init(PCIDevice *dev)
{
    auto *br = reinterpret_cast<PCIBridge *>(dev);
    uint8_t *c = dev->config;
    pci_set_word(c + PCI_VENDOR_ID, uint16_t(br->vendorid));
    pci_set_word(c + PCI_DEVICE_ID, uint16_t(br->deviceid));
    pci_set_word(c + PCI_STATUS, 0x00A0);  // 66 MHz capable, fast back-to-back
    pci_set_word(c + PCI_CLASS_DEVICE, PCI_CLASS_BRIDGE_PCI);
    c[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_BRIDGE;
    pci_set_word(c + PCI_SEC_STATUS, 0x00A0);
    return 0;
}

// Releases the secondary bus from the bus tree. A bridge made through "-device" never had it
// linked, so there is nothing more to do for it.
static int pci_unregister_secondary_bus(PCIDevice *dev)
{
    auto *br = reinterpret_cast<PCIBridge *>(dev);
    PCIBusState *bus = &br->sec_bus;
    ORVA_ASSERT(bus->child == nullptr);
    for (PCIBusState **p = &dev->bus->child; *p; p = &(*p)->sibling_link) {
        if (*p == bus) {
            *p = bus->sibling_link;
            bus->sibling_link = nullptr;
            break;
        }
    }
    return 0;
}

static const DeviceProperty pci_bridge_props[] = {
    ODEV_PROP("vendorid", prop_type_hex32, PCIBridge, vendorid, &odev_default<uint32_t, 0>),
    ODEV_PROP("deviceid", prop_type_hex32, PCIBridge, deviceid, &odev_default<uint32_t, 0>),
    ODEV_PROP_END,
};

static PCIDeviceKind pci_bridge_kind = {
    .odev = {.name = "pci-bridge", .size = sizeof(PCIBridge), .props = pci_bridge_props},
    .pci_init = pci_bridge_kind_init,
    .pci_exit = pci_unregister_secondary_bus,
    .cfg_write_hook = pci_bridge_config_write,
    .header_type = PCI_HEADER_TYPE_BRIDGE,
};

PCIBusState *pci_bridge_create(PCIBusState *bus, int devfn, uint16_t vendor, uint16_t device,
                               PCIMapIrqHook irq_map_hook, const char *name)
{
    DeviceState *odev = odev_create(&bus->qbus, "pci-bridge");
    odev_prop_set_uint32(odev, "addr", uint32_t(devfn));
    odev_prop_set_uint32(odev, "vendorid", vendor);
    odev_prop_set_uint32(odev, "deviceid", device);
    odev_init_or_exit(odev);
    auto *br = reinterpret_cast<PCIBridge *>(odev);
    PCIBusState *sec = &br->sec_bus;
    odev_bus_init_inplace(&sec->qbus, &pci_bus_kind, odev, name);
    sec->child = nullptr;
    sec->bridge = &br->dev;
    sec->irq_map_hook = irq_map_hook;
    sec->sibling_link = bus->child;
    bus->child = sec;
    return sec;
}

static void pci_bridge_register() { pci_register_kind(&pci_bridge_kind); }

__attribute__((constructor)) static void pci_bridge_module() { module_init_add(pci_bridge_register, MODULE_INIT_DEVICE); }
