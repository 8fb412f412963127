// "piix3-ide" and "piix4-ide": the PCI IDE functions of the PIIX south bridges, two channels at
// the legacy ports and ISA interrupts 14 and 15, and their bus-master block behind BAR 4.
#include <cerrno>

#include "core/module.h"
#include "core/run-state.h"
#include "exec/ioport.h"
#include "hw/core/isa.h"
#include "hw/ide/ide.h"
#include "hw/ide/internal.h"
#include "hw/pci/pci.h"
#include "state/savevm.h"

namespace {

struct PCIIDEController {
    PCIDevice dev;
    IDEBus bus[2];
    BMDMAState bmdma[2];
};
ODEV_CHECK_EMBEDDED(PCIIDEController, dev);

PCIIDEController *piix_from_pci(PCIDevice *dev) { return reinterpret_cast<PCIIDEController *>(dev); }

// The DMA unit of a channel names a drive position, or none; a request kept for a restart
// needs a position with a medium.
int piix_ide_post_load(void *opaque, int)
{
    auto *c = static_cast<PCIIDEController *>(opaque);
    for (int i = 0; i < 2; i++) {
        BMDMAState &bm = c->bmdma[i];
        c->bus[i].unit &= 1;
        if (bm.unit > 1 && bm.unit != IDE_UNIT_NONE)
            return -EINVAL;
        if ((bm.status & (BM_STATUS_DMA_RETRY | BM_STATUS_PIO_RETRY)) &&
            (bm.unit > 1 || !c->bus[i].ifs[bm.unit].bdev))
            return -EINVAL;
    }
    return 0;
}

constexpr StateField piix_structs(const char *name, size_t offset, size_t element, int count,
                                  const StateDescription *sub, int first_version)
{
    return {.name = name, .offset = offset, .size = element, .count = count, .flags = FIELD_STRUCT | FIELD_ARRAY,
            .sub = sub, .first_version = first_version};
}

const StateField piix_ide_fields[] = {
    piix_structs("dev", offsetof(PCIIDEController, dev), sizeof(PCIDevice), 1, &vmstate_pci_device, 0),
    piix_structs("bmdma", offsetof(PCIIDEController, bmdma), sizeof(BMDMAState), 2, &vmstate_bmdma, 0),
    piix_structs("bus", offsetof(PCIIDEController, bus), sizeof(IDEBus), 2, &vmstate_ide_bus, 1),
    piix_structs("bus[0].ifs", offsetof(PCIIDEController, bus[0].ifs), sizeof(IDEDriveState), 2, &vmstate_ide_drive,
                 3),
    piix_structs("bus[1].ifs", offsetof(PCIIDEController, bus[1].ifs), sizeof(IDEDriveState), 2, &vmstate_ide_drive,
                 3),
    {},
};

const StateDescription vmstate_piix_ide = {
    .name = "ide", .version_id = 3, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .post_load = piix_ide_post_load, .fields = piix_ide_fields};

void bmdma_region_map(PCIDevice *dev, int, uint64_t addr, uint64_t, int)
{
    PCIIDEController *c = piix_from_pci(dev);
    for (int i = 0; i < 2; i++) {
        BMDMAState *bm = &c->bmdma[i];
        uint32_t a = uint32_t(addr) + 8 * i;
        c->bus[i].bmdma = bm;
        bm->owner = &dev->odev;
        bm->bus = &c->bus[i];
        // One listener per channel for its whole life, however often the guest moves BAR 4.
        if (!bm->restart_listener)
            bm->restart_listener = runstate_listener_add(bmdma_restart_on_run, bm);
        register_ioport_write(a, 1, 1, bmdma_command_write, bm);
        register_ioport_write(a + 1, 3, 1, bmdma_status_write, bm);
        register_ioport_read(a, 4, 1, bmdma_status_read, bm);
        register_ioport_read(a + 4, 4, 1, bmdma_prd_addr_readb, bm);
        register_ioport_read(a + 4, 4, 2, bmdma_prd_addr_readw, bm);
        register_ioport_read(a + 4, 4, 4, bmdma_prd_addr_readl, bm);
        register_ioport_write(a + 4, 4, 1, bmdma_prd_addr_writeb, bm);
        register_ioport_write(a + 4, 4, 2, bmdma_prd_addr_writew, bm);
        register_ioport_write(a + 4, 4, 4, bmdma_prd_addr_writel, bm);
    }
}

void piix_ide_reset(void *opaque)
{
    auto *c = static_cast<PCIIDEController *>(opaque);
    for (int i = 0; i < 2; i++) {
        ide_bus_reset_all(&c->bus[i]);
        bmdma_reset(&c->bmdma[i]);
    }
    uint8_t *cfg = c->dev.config;
    cfg[0x04] = 0x00;
    cfg[0x05] = 0x00;
    cfg[0x06] = 0x80;
    cfg[0x07] = 0x02;
    cfg[0x20] = 0x01;
}

int piix_ide_init_common(PCIDevice *dev)
{
    PCIIDEController *c = piix_from_pci(dev);
    dev->config[PCI_CLASS_PROG] = 0x80;
    pci_set_word(dev->config + PCI_CLASS_DEVICE, PCI_CLASS_STORAGE_IDE);
    dev->config[PCI_HEADER_TYPE] = 0x00;
    reset_handler_add(piix_ide_reset, c);
    pci_declare_bar(dev, 4, 16, PCI_BAR_SPACE_IO, bmdma_region_map);
    vmstate_register_description(0, &vmstate_piix_ide, c);
    for (int i = 0; i < 2; i++) {
        c->bmdma[i].unit = IDE_UNIT_NONE;
        c->bmdma[i].bus = &c->bus[i];
        c->bmdma[i].owner = &dev->odev;
        ide_bus_init(&c->bus[i], &dev->odev);
    }
    ide_bus_register_ports(&c->bus[0], 0x1F0, 0x3F6);
    ide_bus_register_ports(&c->bus[1], 0x170, 0x376);
    ide_bus_setup(&c->bus[0], nullptr, nullptr, isa_claim_irq(14));
    ide_bus_setup(&c->bus[1], nullptr, nullptr, isa_claim_irq(15));
    return 0;
}

int piix3_ide_init(PCIDevice *dev)
{
    pci_set_word(dev->config + PCI_VENDOR_ID, 0x8086);
    pci_set_word(dev->config + PCI_DEVICE_ID, 0x7010);
    return piix_ide_init_common(dev);
}

int piix4_ide_init(PCIDevice *dev)
{
    pci_set_word(dev->config + PCI_VENDOR_ID, 0x8086);
    pci_set_word(dev->config + PCI_DEVICE_ID, 0x7111);
    return piix_ide_init_common(dev);
}

PCIDeviceKind piix_ide_kinds[] = {
    {.odev = {.name = "piix3-ide", .size = sizeof(PCIIDEController), .no_user = 1}, .pci_init = piix3_ide_init},
    {.odev = {.name = "piix4-ide", .size = sizeof(PCIIDEController), .no_user = 1}, .pci_init = piix4_ide_init},
    {},
};

void piix_ide_register() { pci_register_kinds(piix_ide_kinds); }

__attribute__((constructor)) void piix_ide_module() { module_init_add(piix_ide_register, MODULE_INIT_DEVICE); }

void piix_ide_create(PCIBusState *bus, DriveConfig *drives[4], int devfn, const char *name)
{
    PCIIDEController *c = piix_from_pci(pci_new_device_init(bus, devfn, name));
    for (int i = 0; i < 4; i++)
        if (drives[i])
            ide_bus_create_drive(&c->bus[i / 2], i % 2, drives[i]);
}

} // namespace

void piix3_ide_create(PCIBusState *bus, DriveConfig *drives[4], int devfn)
{
    piix_ide_create(bus, drives, devfn, "piix3-ide");
}

void piix4_ide_create(PCIBusState *bus, DriveConfig *drives[4], int devfn)
{
    piix_ide_create(bus, drives, devfn, "piix4-ide");
}
