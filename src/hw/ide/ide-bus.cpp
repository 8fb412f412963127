// The "IDE" bus and its "ide-drive" device, which binds a configured drive to a position, and
// the set-up of a channel: its I/O ports and its two drive positions.
#include <cstdio>
#include <cstring>

#include "block/drive.h"
#include "core/module.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "hw/ide/internal.h"

BusKind ide_bus_kind = {
    .name = "IDE",
    .size = sizeof(IDEBus),
};

namespace {

struct IDEDriveDevice {
    DeviceState qdev;
    uint32_t unit;
    DriveConfig *drive;
    char *ver;
};
ODEV_CHECK_EMBEDDED(IDEDriveDevice, qdev);

int ide_serial_counter = 1;  // positions are numbered in creation order, two per channel

int ide_device_init(DeviceState *dev, DeviceKind *kind)
{
    auto *d = odev_outer<IDEDriveDevice>(dev);
    auto *bus = odev_outer<IDEBus>(dev->parent_bus);
    if (!d->drive) {
        fprintf(stderr, "%s: no drive specified\n", kind->name);
        return -1;
    }
    if (d->unit == uint32_t(-1))
        d->unit = bus->master ? 1 : 0;
    switch (d->unit) {
    case 0:
        if (bus->master) {
            fprintf(stderr, "ide: tried to assign master twice\n");
            return -1;
        }
        bus->master = dev;
        break;
    case 1:
        if (bus->slave) {
            fprintf(stderr, "ide: tried to assign slave twice\n");
            return -1;
        }
        bus->slave = dev;
        break;
    default: return -1;
    }
    ide_drive_setup(&bus->ifs[d->unit], d->drive, d->ver);
    return 0;
}

const DeviceProperty ide_drive_props[] = {
    ODEV_PROP("unit", prop_type_uint32, IDEDriveDevice, unit, &odev_default<uint32_t, uint32_t(-1)>),
    ODEV_PROP("drive", prop_type_drive, IDEDriveDevice, drive, nullptr),
    ODEV_PROP("ver", prop_type_string, IDEDriveDevice, ver, nullptr),
    ODEV_PROP_END,
};

DeviceKind ide_drive_kind = {
    .name = "ide-drive",
    .size = sizeof(IDEDriveDevice),
    .props = ide_drive_props,
    .init = ide_device_init,
    .bus_info = &ide_bus_kind,
};

void ide_drive_register() { odev_register(&ide_drive_kind); }

__attribute__((constructor)) void ide_drive_module() { module_init_add(ide_drive_register, MODULE_INIT_DEVICE); }

} // namespace

void ide_bus_init(IDEBus *bus, DeviceState *parent)
{
    odev_bus_init_inplace(&bus->qbus, &ide_bus_kind, parent, nullptr);
}

void ide_bus_register_ports(IDEBus *bus, uint32_t iobase, uint32_t iobase2)
{
    register_ioport_write(iobase, 8, 1, ide_tf_write, bus);
    register_ioport_read(iobase, 8, 1, ide_tf_read, bus);
    if (iobase2) {
        register_ioport_read(iobase2, 1, 1, ide_altstatus_read, bus);
        register_ioport_write(iobase2, 1, 1, ide_devctl_write, bus);
    }
    register_ioport_write(iobase, 2, 2, ide_data_write16, bus);
    register_ioport_read(iobase, 2, 2, ide_data_read16, bus);
    register_ioport_write(iobase, 4, 4, ide_data_write32, bus);
    register_ioport_read(iobase, 4, 4, ide_data_read32, bus);
}

void ide_bus_setup(IDEBus *bus, DriveConfig *drive0, DriveConfig *drive1, IrqLine *irq)
{
    DriveConfig *drives[2] = {drive0, drive1};
    for (int i = 0; i < 2; i++) {
        IDEDriveState *s = &bus->ifs[i];
        s->bus = bus;
        s->unit = uint8_t(i);
        s->serial_index = ide_serial_counter++;
        s->io_buffer = static_cast<uint8_t *>(bdrv_alloc_aligned(drives[i] ? drives[i]->bdrv : nullptr,
                                                                 IDE_IO_BUFFER_SIZE));
        s->io_buffer_total = IDE_IO_BUFFER_SIZE;
        memset(s->io_buffer, 0, IDE_IO_BUFFER_SIZE);
        s->selftest_log = static_cast<uint8_t *>(bdrv_alloc_aligned(nullptr, 512));
        memset(s->selftest_log, 0, 512);
        s->irq_delay_timer = timer_alloc(vm_clock, ide_irq_delay_timer_cb, s);
        ide_drive_setup(s, drives[i], nullptr);
    }
    bus->irq = irq;
}

DeviceState *ide_bus_create_drive(IDEBus *bus, int unit, DriveConfig *drive)
{
    DeviceState *dev = odev_create(&bus->qbus, "ide-drive");
    odev_prop_set_uint32(dev, "unit", uint32_t(unit));
    odev_prop_set_drive(dev, "drive", drive);
    return odev_init(dev) < 0 ? nullptr : dev;
}
