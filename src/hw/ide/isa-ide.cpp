// "isa-ide": one IDE channel on the ISA bus, without a bus-master block.
#include "core/module.h"
#include "hw/core/isa.h"
#include "hw/ide/ide.h"
#include "hw/ide/internal.h"
#include "state/savevm.h"

namespace {

struct ISAIDEController {
    ISADeviceState dev;
    IDEBus bus;
    uint32_t iobase;
    uint32_t iobase2;
    uint32_t isairq;
    IrqLine *irq;
};
ODEV_CHECK_EMBEDDED(ISAIDEController, dev);

const StateField isa_ide_fields[] = {
    {.name = "bus", .offset = offsetof(ISAIDEController, bus), .size = sizeof(IDEBus), .count = 1,
     .flags = FIELD_STRUCT | FIELD_ARRAY, .sub = &vmstate_ide_bus, .first_version = 1},
    {.name = "bus.ifs", .offset = offsetof(ISAIDEController, bus.ifs), .size = sizeof(IDEDriveState), .count = 2,
     .flags = FIELD_STRUCT | FIELD_ARRAY, .sub = &vmstate_ide_drive, .first_version = 3},
    {},
};

const StateDescription vmstate_isa_ide = {
    .name = "isa-ide", .version_id = 3, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .fields = isa_ide_fields};

int isa_ide_init(ISADeviceState *dev)
{
    auto *c = reinterpret_cast<ISAIDEController *>(dev);
    ide_bus_init(&c->bus, &dev->odev);
    ide_bus_register_ports(&c->bus, c->iobase, c->iobase2);
    isa_init_irq(dev, &c->irq, int(c->isairq));
    ide_bus_setup(&c->bus, nullptr, nullptr, c->irq);
    // The ISA-only PC has two of these: the second one saves under the next instance number.
    vmstate_register_description(-1, &vmstate_isa_ide, c);
    return 0;
}

void isa_ide_reset(DeviceState *dev)
{
    ide_bus_reset_all(&odev_outer<ISAIDEController>(dev)->bus);
}

const DeviceProperty isa_ide_props[] = {
    ODEV_PROP("iobase", prop_type_hex32, ISAIDEController, iobase, &odev_default<uint32_t, 0x1F0>),
    ODEV_PROP("iobase2", prop_type_hex32, ISAIDEController, iobase2, &odev_default<uint32_t, 0x3F6>),
    ODEV_PROP("irq", prop_type_uint32, ISAIDEController, isairq, &odev_default<uint32_t, 14>),
    ODEV_PROP_END,
};

ISADeviceKind isa_ide_kind = {
    .odev = {
        .name = "isa-ide",
        .size = sizeof(ISAIDEController),
        .props = isa_ide_props,
        .reset = isa_ide_reset,
    },
    .init = isa_ide_init,
};

void isa_ide_register() { isa_register_kind(&isa_ide_kind); }

__attribute__((constructor)) void isa_ide_module() { module_init_add(isa_ide_register, MODULE_INIT_DEVICE); }

} // namespace

int isa_ide_create(int iobase, int iobase2, int irq, DriveConfig *drive0, DriveConfig *drive1)
{
    ISADeviceState *dev = isa_new_device("isa-ide");
    odev_prop_set_uint32(&dev->odev, "iobase", uint32_t(iobase));
    odev_prop_set_uint32(&dev->odev, "iobase2", uint32_t(iobase2));
    odev_prop_set_uint32(&dev->odev, "irq", uint32_t(irq));
    if (odev_init(&dev->odev) < 0)
        return -1;
    auto *c = reinterpret_cast<ISAIDEController *>(dev);
    if (drive0)
        ide_bus_create_drive(&c->bus, 0, drive0);
    if (drive1)
        ide_bus_create_drive(&c->bus, 1, drive1);
    return 0;
}
