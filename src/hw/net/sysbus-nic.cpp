// Creating a system-bus network card for a board's NIC slot.
#include "hw/net/sysbus-nic.h"

#include "hw/core/sysbus.h"
#include "net/net.h"

DeviceState *sysbus_nic_create(const char *model, LegacyNicSlot *nd, uint64_t base, IrqLine *irq)
{
    net_check_single_nic_model(nd, model);
    DeviceState *dev = odev_create(nullptr, model);
    odev_apply_nic_config(dev, nd);
    odev_init_or_exit(dev);
    SysBusDevice *sb = sysbus_from_odev(dev);
    sysbus_mmio_map(sb, 0, base);
    sysbus_connect_irq(sb, 0, irq);
    return dev;
}
