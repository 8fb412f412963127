// The PCnet card's PCI function: configuration header, the 32-byte I/O window (address PROM,
// then the register ports), the same layout in a memory window, the device kind and its saved
// state.
#include <cstring>

#include "core/module.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/loader.h"
#include "hw/net/pcnet.h"
#include "hw/pc/state-fields.h"

namespace {

PcnetPciDevice *device_of(void *opaque) { return static_cast<PcnetPciDevice *>(opaque); }

uint32_t io_aprom_readb(void *opaque, uint32_t port)
{
    PcnetPciDevice *d = device_of(opaque);
    return pcnet_aprom_read(&d->state, port - d->io_base);
}
void io_aprom_writeb(void *opaque, uint32_t port, uint32_t val)
{
    PcnetPciDevice *d = device_of(opaque);
    pcnet_aprom_write(&d->state, port - d->io_base, val);
}
// Bytes selects how the core decodes the port. A read at io_base + 0x14 reaches it as 0x14, masked
// to 4: as a word in word mode that is 4 / 2 = port 2, which resets the controller, and as a dword
// in dword mode 4 / 4 = port 1, the register pointer. A width that does not match the mode reads
// as all ones.
template <int Bytes> uint32_t io_read(void *opaque, uint32_t port)
{
    PcnetPciDevice *d = device_of(opaque);
    return pcnet_ioport_read(&d->state, port - d->io_base, Bytes);
}
template <int Bytes> void io_write(void *opaque, uint32_t port, uint32_t val)
{
    PcnetPciDevice *d = device_of(opaque);
    pcnet_ioport_write(&d->state, port - d->io_base, val, Bytes);
}

void pcnet_io_map(PCIDevice *pci, int, uint64_t addr, uint64_t, int)
{
    auto *d = odev_outer<PcnetPciDevice>(&pci->odev);
    // Set before the handlers are registered, since they subtract it from the port they are given.
    d->io_base = uint32_t(addr);
    // The PROM half takes byte accesses only here, unlike the memory window.
    register_ioport_write(d->io_base, 16, 1, io_aprom_writeb, d);
    register_ioport_read(d->io_base, 16, 1, io_aprom_readb, d);
    register_ioport_write(d->io_base + 0x10, 0x10, 2, io_write<2>, d);
    register_ioport_read(d->io_base + 0x10, 0x10, 2, io_read<2>, d);
    // Both widths stay registered in either mode, because the core checks the mode on each access.
    // The 32-bit write at 0x10 has to get through in word mode: it is what turns dword I/O on.
    register_ioport_write(d->io_base + 0x10, 0x10, 4, io_write<4>, d);
    register_ioport_read(d->io_base + 0x10, 0x10, 4, io_read<4>, d);
}

// The memory window: the PROM in its first 16 bytes (any width, little-endian), the register
// ports in the second 16 for 16- and 32-bit accesses.
template <int Bytes> uint32_t mmio_read(void *opaque, uint64_t addr)
{
    PcnetCore *s = &device_of(opaque)->state;
    // A 32-byte BAR is aligned to 32, so the mask gives the same offset for a full address and for
    // one relative to the window.
    uint32_t offset = uint32_t(addr) & 0x1f;
    if (offset < 16) {
        uint32_t v = 0;
        // Going from the highest byte down leaves the lowest offset in the low bits: bytes 0x52,
        // 0x54 read as 0x5452. An access running past offset 15 wraps to the start of the PROM, as
        // the core masks with 15.
        for (int i = Bytes - 1; i >= 0; i--)
            v = v << 8 | pcnet_aprom_read(s, offset + uint32_t(i));
        return v;
    }
    // Byte accesses to the registers never reach the core, so they do not run its poll step
    // either.
    if (Bytes == 1)
        return 0xffffffff;
    return pcnet_ioport_read(s, offset - 16, Bytes);
}
template <int Bytes> void mmio_write(void *opaque, uint64_t addr, uint32_t val)
{
    PcnetCore *s = &device_of(opaque)->state;
    uint32_t offset = uint32_t(addr) & 0x1f;
    if (offset < 16) {
        // The bytes only stick while the guest has set the PROM write enable in BCR2.
        for (int i = 0; i < Bytes; i++)
            pcnet_aprom_write(s, offset + uint32_t(i), (val >> (8 * i)) & 0xff);
        return;
    }
    if (Bytes != 1)
        pcnet_ioport_write(s, offset - 16, val, Bytes);
}

void pcnet_mmio_map(PCIDevice *pci, int, uint64_t addr, uint64_t, int)
{
    auto *d = odev_outer<PcnetPciDevice>(&pci->odev);
    phys_mem_register_range(addr, 32, uint32_t(d->state.mmio_slot), 0);
}

// Rebuilds the PROM from the configured MAC, so what the guest wrote there is lost.
void pcnet_device_reset(DeviceState *dev) { pcnet_hardware_reset(&odev_outer<PcnetPciDevice>(dev)->state); }

int pcnet_pci_init(PCIDevice *pci)
{
    auto *d = odev_outer<PcnetPciDevice>(&pci->odev);
    uint8_t *cfg = pci->config;
    pci_set_word(cfg + PCI_VENDOR_ID, 0x1022);
    pci_set_word(cfg + PCI_DEVICE_ID, 0x2000);
    pci_set_word(cfg + PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
    pci_set_word(cfg + PCI_STATUS, 0x0280);
    cfg[PCI_REVISION_ID] = 0x10;
    cfg[PCI_CLASS_PROG] = 0;
    pci_set_word(cfg + PCI_CLASS_DEVICE, 0x0200);
    cfg[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_NORMAL;
    cfg[PCI_INTERRUPT_PIN] = 1;
    cfg[0x3e] = 0x06;   // minimum grant
    cfg[0x3f] = 0xff;   // maximum latency

    // Ordered by access width: 1, 2, then 4 bytes.
    static constexpr IoMemReadFn reads[3] = {mmio_read<1>, mmio_read<2>, mmio_read<4>};
    static constexpr IoMemWriteFn writes[3] = {mmio_write<1>, mmio_write<2>, mmio_write<4>};
    // The slot must exist before the memory BAR is mapped, since pcnet_mmio_map hands it on.
    d->state.mmio_slot = io_mem_register(reads, writes, d);
    pci_declare_bar(pci, 0, 32, PCI_BAR_SPACE_IO, pcnet_io_map);
    pci_declare_bar(pci, 1, 32, 0, pcnet_mmio_map);

    // The boot ROM is offered once, however many cards there are.
    static bool rom_added;
    // A hot-plugged card neither adds the ROM nor uses up the flag.
    if (!pci->odev.hotplugged && !rom_added) {
        rom_added = true;
        rom_add_option_file("pxe-pcnet.bin");
    }
    // Resets the card as its last step, which already drives the interrupt line, here the one for
    // the pin 1 set above.
    pcnet_core_init(&d->state, pci->intx[0], pci->odev.info->name, pci->odev.id);
    return 0;
}

// Undoes pcnet_pci_init. The core cleanup also cancels the poll timer, which holds a pointer into
// this device.
int pcnet_pci_exit(PCIDevice *pci)
{
    auto *d = odev_outer<PcnetPciDevice>(&pci->odev);
    io_mem_unregister(d->state.mmio_slot);
    pcnet_core_cleanup(&d->state);
    return 0;
}

using namespace pcfield;

// io_base and mmio_slot are not listed: they belong to the running process and are set by mapping
// and init.
const StateField pcnet_pci_fields[] = {
    structs("pci_dev", offsetof(PcnetPciDevice, pci_dev), sizeof(PCIDevice), 1, &vmstate_pci_device),
    structs("state", offsetof(PcnetPciDevice, state), sizeof(PcnetCore), 1, &vmstate_pcnet_core),
    {},
};

// The values land in state.conf, which pcnet_core_init uses to create the network client, so they
// have to be set before init.
const DeviceProperty pcnet_props[] = {
    ODEV_PROP("mac", prop_type_macaddr, PcnetPciDevice, state.conf.macaddr, nullptr),
    ODEV_PROP("vlan", prop_type_vlan, PcnetPciDevice, state.conf.vlan, nullptr),
    ODEV_PROP("netdev", prop_type_netdev, PcnetPciDevice, state.conf.peer, nullptr),
    ODEV_PROP_END,
};

PCIDeviceKind pcnet_kind = {
    .odev = {.name = "pcnet", .size = sizeof(PcnetPciDevice), .props = pcnet_props, .reset = pcnet_device_reset,
             .vmsd = &vmstate_pcnet_pci},
    .pci_init = pcnet_pci_init,
    .pci_exit = pcnet_pci_exit,
};

void pcnet_register() { pci_register_kind(&pcnet_kind); }

// Runs before main, so it only queues the registration for the device stage.
__attribute__((constructor)) void pcnet_module() { module_init_add(pcnet_register, MODULE_INIT_DEVICE); }

}  // namespace

// The version range matches that of the nested core, whose table has a field present only in
// version 2.
const StateDescription vmstate_pcnet_pci = {
    .name = "pcnet", .version_id = 3, .minimum_version_id = 2, .minimum_version_id_old = 2,
    .fields = pcnet_pci_fields};
