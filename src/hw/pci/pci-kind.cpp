// PCI device kinds: the "PCI" bus kind with its properties, kind registration, the generic init,
// exit and unplug, option ROMs loaded into ROM BARs, and PCI network cards from the NIC slots.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/cutils.h"
#include "core/error.h"
#include "core/registry.h"
#include "exec/memory.h"
#include "hw/core/loader.h"
#include "hw/pci/pci.h"
#include "net/net.h"

static const DeviceProperty pci_bus_props[] = {
    ODEV_PROP("addr", prop_type_pci_devfn, PCIDevice, devfn, &odev_default<int32_t, -1>),
    ODEV_PROP("romfile", prop_type_string, PCIDevice, romfile, nullptr),
    ODEV_PROP("rombar", prop_type_uint32, PCIDevice, rombar, &odev_default<uint32_t, 1>),
    ODEV_PROP_END,
};

BusKind pci_bus_kind = {
    .name = "PCI",
    .size = sizeof(PCIBusState),
    .print_dev = pci_bus_print_device,
    .props = pci_bus_props,
};

void pci_register_kind(PCIDeviceKind *kind)
{
    kind->odev.init = pci_kind_init;
    kind->odev.unplug = pci_kind_unplug;
    kind->odev.exit = pci_kind_exit;
    kind->odev.bus_info = &pci_bus_kind;
    odev_register(&kind->odev);
}

void pci_register_kinds(PCIDeviceKind *kinds)
{
    for (PCIDeviceKind *k = kinds; k->odev.name; k++)
        pci_register_kind(k);
}

int pci_kind_init(DeviceState *odev, DeviceKind *base)
{
    PCIDevice *dev = pci_from_odev(odev);
    auto *kind = odev_outer<PCIDeviceKind>(base);
    PCIBusState *bus = pci_bus_from_odev(odev->parent_bus);
    if (kind->is_express)
        dev->cap_flags |= PCI_CAP_FLAG_EXPRESS;
    if (!pci_function_attach(dev, bus, base->name, dev->devfn, kind->cfg_read_hook, kind->cfg_write_hook,
                             kind->header_type))
        return -1;
    if (int rc = kind->pci_init(dev)) {
        // The device model core frees a device whose init failed without running its exit, so
        // the slot must not keep pointing at it.
        pci_function_detach(dev);
        return rc;
    }
    if (!dev->romfile && kind->default_romfile)
        dev->romfile = str_dup(kind->default_romfile);
    pci_add_option_rom(dev);
    if (odev->hotplugged && bus->hotplug_hook)
        bus->hotplug_hook(dev, 1);
    return 0;
}

int pci_kind_exit(DeviceState *odev)
{
    PCIDevice *dev = pci_from_odev(odev);
    auto *kind = odev_outer<PCIDeviceKind>(odev->info);
    if (kind->pci_exit) {
        if (int rc = kind->pci_exit(dev))
            return rc;
    }
    pci_function_detach(dev);
    return 0;
}

int pci_kind_unplug(DeviceState *odev)
{
    PCIDevice *dev = pci_from_odev(odev);
    PCIBusState *bus = pci_bus_from_odev(odev->parent_bus);
    if (bus->hotplug_hook)
        bus->hotplug_hook(dev, 0);
    return 0;
}

// ---- option ROMs ----

void pci_rom_bar_map(PCIDevice *dev, int, uint64_t addr, uint64_t size, int)
{
    phys_mem_register_range(addr, uint32_t(size), dev->rom_ram_offset, 0);
}

int pci_add_option_rom(PCIDevice *dev)
{
    if (!dev->romfile || !*dev->romfile)
        return 0;
    if (!dev->rombar) {
        if (pci_get_word(dev->config + PCI_CLASS_DEVICE) == PCI_CLASS_DISPLAY_VGA)
            rom_add_vga_file(dev->romfile);
        else
            rom_add_option_file(dev->romfile);
        return 0;
    }
    char *path = data_file_lookup(DATA_FILE_BIOS, dev->romfile);
    if (!path)
        path = str_dup(dev->romfile);
    int size = image_file_size(path);
    if (size < 0) {
        orva_error("%s: failed to find romfile \"%s\"\n", "pci_add_option_rom", dev->romfile);
        mem_free(path);
        return -1;
    }
    uint64_t bar_size = uint32_t(size);
    if (bar_size & (bar_size - 1)) {
        int bits = 32 - __builtin_clz(uint32_t(size));
        // Past 1 GiB the doubled size no longer fits the signed size the BAR check receives,
        // which therefore refuses it.
        bar_size = bits >= 31 ? uint64_t(int64_t(INT32_MIN)) : uint64_t(1) << bits;
    }
    if (bar_size & (bar_size - 1))
        pci_declare_bar(dev, PCI_ROM_SLOT, bar_size, 0, pci_rom_bar_map);  // reports and exits
    if (!bar_size) {
        mem_free(path);
        return 0;  // an empty file has nothing to show
    }
    dev->rom_ram_offset = ram_block_alloc(uint32_t(bar_size));
    image_read_whole(path, ram_offset_to_host(dev->rom_ram_offset), size_t(bar_size));
    mem_free(path);
    pci_declare_bar(dev, PCI_ROM_SLOT, bar_size, 0, pci_rom_bar_map);
    return 0;
}

// ---- creating devices ----

PCIDevice *pci_new_device(PCIBusState *bus, int devfn, const char *name)
{
    DeviceState *dev = odev_create(&bus->qbus, name);
    odev_prop_set_uint32(dev, "addr", uint32_t(devfn));
    return pci_from_odev(dev);
}

PCIDevice *pci_new_device_init(PCIBusState *bus, int devfn, const char *name)
{
    PCIDevice *dev = pci_new_device(bus, devfn, name);
    odev_init_or_exit(&dev->odev);
    return dev;
}

// Accepted NIC model names, and the kind each creates, index for index.
static const char *const pci_nic_models[] = {
    "ne2k_pci", "i82551", "i82557b", "i82559er", "rtl8139", "e1000", "pcnet", "virtio", nullptr,
};
static const char *const pci_nic_names[] = {
    "ne2k_pci", "i82551", "i82557b", "i82559er", "rtl8139", "e1000", "pcnet", "virtio-net-pci", nullptr,
};
static_assert(std::size(pci_nic_models) == std::size(pci_nic_names));

PCIDevice *pci_nic_create(LegacyNicSlot *slot, const char *default_model, const char *default_address)
{
    const char *address = slot->devaddr ? slot->devaddr : default_address;
    int i = net_find_nic_model_index(slot, pci_nic_models, default_model);
    if (i < 0)
        return nullptr;
    // A card added at run time must not end the process because its model is not built.
    if (!odev_find_kind(pci_nic_names[i])) {
        orva_error("%s is not built yet\n", pci_nic_names[i]);
        return nullptr;
    }
    int devfn;
    PCIBusState *bus = pci_bus_for_address(&devfn, address);
    if (!bus) {
        orva_error("Invalid PCI device address %s for device %s\n", address ? address : "", pci_nic_names[i]);
        return nullptr;
    }
    PCIDevice *dev = pci_new_device(bus, devfn, pci_nic_names[i]);
    if (slot->name)
        dev->odev.id = str_dup(slot->name);
    odev_apply_nic_config(&dev->odev, slot);
    if (odev_init(&dev->odev) < 0)
        return nullptr;
    return dev;
}

PCIDevice *pci_nic_init_or_exit(LegacyNicSlot *slot, const char *default_model, const char *default_address)
{
    if (net_print_nic_models_if_help(slot->model ? slot->model : default_model, pci_nic_models))
        exit(0);
    PCIDevice *dev = pci_nic_create(slot, default_model, default_address);
    if (!dev)
        exit(1);
    return dev;
}
