// What the system-bus network cards share: their properties, their exit, and the board creation
// of a card of one model for a NIC slot, its window mapped and its interrupt wired.
#pragma once

#include <cstdint>

#include "exec/ioport.h"
#include "hw/core/odev.h"
#include "net/net.h"

struct IrqLine;
struct LegacyNicSlot;

// ---- sysbus-nic.cpp ----
// The slot's model must be `model` ("?" lists it and exits 0, another exits 1).
DeviceState *sysbus_nic_create(const char *model, LegacyNicSlot *nd, uint64_t base, IrqLine *irq);

// The properties of a card record with `conf` (NicProperties).
template <typename Card>
inline const DeviceProperty sysbus_nic_props[] = {
    ODEV_PROP("mac", prop_type_macaddr, Card, conf.macaddr, nullptr),
    ODEV_PROP("vlan", prop_type_vlan, Card, conf.vlan, nullptr),
    ODEV_PROP("netdev", prop_type_netdev, Card, conf.peer, nullptr),
    ODEV_PROP_END,
};

// The exit of a card record with `mmio_slot` and `nic`: the card's client goes before the card,
// since its cleanup writes into the card's record.
template <typename Card> int sysbus_nic_exit(DeviceState *dev)
{
    Card *s = odev_outer<Card>(dev);
    io_mem_unregister(s->mmio_slot);
    if (s->nic)
        net_delete_client(&s->nic->nc);
    return 0;
}
