// "ne2k_isa": the NE2000 core on the ISA bus at its I/O base and IRQ, and the board's creator
// for a NIC slot. It keeps no saved state and has no reset handler of its own.
#include "core/module.h"
#include "hw/core/isa.h"
#include "hw/net/ne2000.h"

namespace {

struct Ne2000IsaCard {
    ISADeviceState dev;
    uint32_t iobase;
    uint32_t irq_number;
    Ne2000Core ne2000;
};
ODEV_CHECK_EMBEDDED(Ne2000IsaCard, dev);

int ne2000_isa_init(ISADeviceState *dev)
{
    auto *card = odev_outer<Ne2000IsaCard>(&dev->odev);
    Ne2000Core *s = &card->ne2000;
    ne2000_register_ports(s, card->iobase, false);
    isa_init_irq(dev, &s->irq, int(card->irq_number));
    ne2000_core_init(s, &dev->odev);
    return 0;
}

const DeviceProperty ne2000_isa_props[] = {
    ODEV_PROP("iobase", prop_type_hex32, Ne2000IsaCard, iobase, &odev_default<uint32_t, 0x300>),
    ODEV_PROP("irq", prop_type_uint32, Ne2000IsaCard, irq_number, &odev_default<uint32_t, 9>),
    ODEV_PROP("mac", prop_type_macaddr, Ne2000IsaCard, ne2000.conf.macaddr, nullptr),
    ODEV_PROP("vlan", prop_type_vlan, Ne2000IsaCard, ne2000.conf.vlan, nullptr),
    ODEV_PROP("netdev", prop_type_netdev, Ne2000IsaCard, ne2000.conf.peer, nullptr),
    ODEV_PROP_END,
};

ISADeviceKind ne2000_isa_kind = {
    .odev = {.name = "ne2k_isa", .size = sizeof(Ne2000IsaCard), .props = ne2000_isa_props},
    .init = ne2000_isa_init,
};

void ne2000_isa_register() { isa_register_kind(&ne2000_isa_kind); }

__attribute__((constructor)) void ne2000_isa_module() { module_init_add(ne2000_isa_register, MODULE_INIT_DEVICE); }

}  // namespace

void ne2k_isa_create(uint32_t base, int irq, LegacyNicSlot *nd)
{
    net_check_single_nic_model(nd, "ne2k_isa");
    ISADeviceState *dev = isa_new_device("ne2k_isa");
    odev_prop_set_uint32(&dev->odev, "iobase", base);
    odev_prop_set_uint32(&dev->odev, "irq", uint32_t(irq));
    odev_apply_nic_config(&dev->odev, nd);
    odev_init_or_exit(&dev->odev);
}
