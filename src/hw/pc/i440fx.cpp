// The i440FX host bridge with its PAM and SMRAM remapping of the legacy area, and the PIIX3
// ISA bridge with its PIRQ routing, reset values and saved states.
#include "hw/pc/i440fx.h"

#include <cerrno>
#include <cstddef>

#include "core/cutils.h"
#include "core/module.h"
#include "core/run-state.h"
#include "exec/memory.h"
#include "hw/core/isa.h"
#include "hw/pc/state-fields.h"
#include "hw/pci/pci_host.h"
#include "state/savevm.h"

namespace {

// The casts from DeviceState and SysBusDevice pointers to this type hold only while host is the
// first member, so new fields go after it.
struct I440fxHost {
    PCIHostBridge host;
};
ODEV_CHECK_EMBEDDED(I440fxHost, host);

// Also the guest address that isa_page_descs[0] stands for: page 0xf0000 has index 80 and the last
// page, 0xff000, index 95.
constexpr uint32_t LEGACY_BASE = 0xa0000;

// One PAM field's setting for [start, start + size): 1 read-only RAM, 3 RAM, else the recorded
// mapping (write-only, 2, behaves as 0). RAM offsets below 1 MB equal guest addresses.
void update_pam(I440fxState *d, uint32_t start, uint32_t size, int mode)
{
    switch (mode) {
    case 1:
        phys_mem_register_range(start, size, start | PHYS_ROM, 0);
        break;
    case 3:
        phys_mem_register_range(start, size, start | PHYS_RAM, 0);
        break;
    default:
        // Goes page by page because each page has its own recorded descriptor. The range must lie
        // within 0xa0000-0xfffff, or the index leaves isa_page_descs.
        for (uint32_t addr = start; addr < start + size; addr += PHYS_PAGE_SIZE)
            phys_mem_register_range(addr, PHYS_PAGE_SIZE, d->isa_page_descs[(addr - LEGACY_BASE) >> 12], 0);
        break;
    }
}

void i440fx_write_config(PCIDevice *dev, uint32_t address, uint32_t val, int len)
{
    auto *d = reinterpret_cast<I440fxState *>(dev);
    // Store first: i440fx_update_memory_mappings reads the PAM and SMRAM bytes back from config,
    // so the reverse order would apply the old values.
    pci_default_write_config(dev, address, val, len);
    if ((address >= I440FX_PAM && address <= I440FX_PAM + 6) || address == I440FX_SMRAM)
        i440fx_update_memory_mappings(d);
}

int i440fx_initfn(PCIDevice *dev)
{
    uint8_t *c = dev->config;
    pci_set_word(c + PCI_VENDOR_ID, 0x8086);
    pci_set_word(c + PCI_DEVICE_ID, 0x1237);
    c[PCI_REVISION_ID] = 0x02;
    pci_set_word(c + PCI_CLASS_DEVICE, 0x0600);
    c[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_NORMAL;
    // Neither G_SMRAME (0x08) nor D_OPEN (0x40) is set in 0x02, so the SMRAM window starts closed.
    c[I440FX_SMRAM] = 0x02;
    return 0;
}

int i440fx_post_load(void *opaque, int)
{
    // The stream holds the registers and the SMM flag but not the mapping derived from them, so it
    // is rebuilt once they are loaded.
    i440fx_update_memory_mappings(static_cast<I440fxState *>(opaque));
    return 0;
}

// Streams of versions 1 and 2: the function, the SMM flag and (version 2) the PIIX3's PIRQ
// levels as big-endian words.
int i440fx_load_old(StateStream *s, void *opaque, int version_id)
{
    auto *d = static_cast<I440fxState *>(opaque);
    if (version_id > 2)
        return -EINVAL;
    int ret = pci_device_state_load(&d->dev, s);
    if (ret < 0)
        return ret;
    i440fx_update_memory_mappings(d);
    d->smm_enabled = uint8_t(stream_get_u8(s));
    // In version 2 the PIIX3's levels travel in this device's stream, so d->piix3 must already be
    // linked. A version 1 stream has none, and the levels stay as they are.
    if (version_id == 2)
        for (int32_t &level : d->piix3->pci_irq_levels)
            level = int32_t(stream_get_be32(s));
    return 0;
}

using namespace pcfield;

// isa_page_descs and piix3 are not saved; i440fx_map_memory and i440fx_create set them up on the
// loading side.
const StateField i440fx_fields[] = {
    structs("dev", offsetof(I440fxState, dev), sizeof(PCIDevice), 1, &vmstate_pci_device),
    u8("smm_enabled", offsetof(I440fxState, smm_enabled)),
    {},
};

const StateDescription vmstate_i440fx = {
    .name = "I440FX",
    .version_id = 3,
    .minimum_version_id = 3,
    .minimum_version_id_old = 1,
    .load_state_old = i440fx_load_old,
    .post_load = i440fx_post_load,
    .fields = i440fx_fields,
};

// A version 2 stream is still accepted without pci_irq_levels, hence first_version 3; for that
// generation i440fx_load_old fills the levels in.
const StateField piix3_fields[] = {
    structs("dev", offsetof(Piix3State, dev), sizeof(PCIDevice), 1, &vmstate_pci_device),
    {.name = "pci_irq_levels", .offset = offsetof(Piix3State, pci_irq_levels), .size = 4, .count = 4,
     .type = &vmstate_info_int32, .flags = FIELD_ARRAY, .first_version = 3},
    {},
};

const StateDescription vmstate_piix3 = {
    .name = "PIIX3",
    .version_id = 3,
    .minimum_version_id = 2,
    .minimum_version_id_old = 2,
    .fields = piix3_fields,
};

void piix3_reset(void *opaque)
{
    auto *d = static_cast<Piix3State *>(opaque);
    // Only the listed offsets are rewritten, so the IDs, class and header type from piix3_initfn
    // survive a reset. The value 0x80 at 0x60-0x63 has bit 7 set, which leaves all four PIRQs
    // unrouted until the guest programs them.
    static constexpr struct {
        uint8_t offset, value;
    } regs[] = {
        {0x04, 0x07}, {0x05, 0x00}, {0x06, 0x00}, {0x07, 0x02}, {0x4c, 0x4d}, {0x4e, 0x03},
        {0x4f, 0x00}, {0x60, 0x80}, {0x61, 0x80}, {0x62, 0x80}, {0x63, 0x80}, {0x69, 0x02},
        {0x70, 0x80}, {0x76, 0x0c}, {0x77, 0x0c}, {0x78, 0x02}, {0x79, 0x00}, {0x80, 0x00},
        {0x82, 0x00}, {0xa0, 0x08}, {0xa2, 0x00}, {0xa3, 0x00}, {0xa4, 0x00}, {0xa5, 0x00},
        {0xa6, 0x00}, {0xa7, 0x00}, {0xa8, 0x0f}, {0xaa, 0x00}, {0xab, 0x00}, {0xac, 0x00},
        {0xae, 0x00},
    };
    for (const auto &r : regs)
        d->dev.config[r.offset] = r.value;
    for (int32_t &level : d->pci_irq_levels)
        level = 0;
}

int piix3_initfn(PCIDevice *dev)
{
    auto *d = reinterpret_cast<Piix3State *>(dev);
    uint8_t *c = dev->config;
    isa_bus_create(&dev->odev);
    pci_set_word(c + PCI_VENDOR_ID, 0x8086);
    pci_set_word(c + PCI_DEVICE_ID, 0x7000);
    pci_set_word(c + PCI_CLASS_DEVICE, 0x0601);
    c[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_NORMAL | PCI_HEADER_TYPE_MULTI_FUNCTION;
    // Called directly as well as registered, so the registers hold their reset values as soon as
    // the device exists.
    piix3_reset(d);
    reset_handler_add(piix3_reset, d);
    return 0;
}

// Runs inside odev_init_or_exit, by which time i440fx_create has already set host.bus. The guest
// selects a configuration address through 0xcf8 and moves the data through 0xcfc.
int i440fx_pcihost_initfn(SysBusDevice *dev)
{
    auto *s = reinterpret_cast<I440fxHost *>(dev);
    pci_host_addr_port_register(0xcf8, &s->host);
    pci_host_data_port_register(0xcfc, &s->host);
    return 0;
}

// i440fx_create asks for this kind by its name, and .size must cover the whole I440fxHost because
// the created device is cast to it.
SysBusDeviceKind i440fx_pcihost_kind = {
    .odev = {.name = "i440FX-pcihost", .size = sizeof(I440fxHost), .no_user = 1},
    .init = i440fx_pcihost_initfn,
};

// The empty last entry ends the list. The PIIX3 has no write hook: piix3_set_irq reads the route
// registers afresh at each level change, so a new route counts from the next change on.
PCIDeviceKind i440fx_kinds[] = {
    {
        .odev = {.name = "i440FX", .desc = "Host bridge", .size = sizeof(I440fxState), .no_user = 1,
                 .vmsd = &vmstate_i440fx},
        .pci_init = i440fx_initfn,
        .cfg_write_hook = i440fx_write_config,
    },
    {
        .odev = {.name = "PIIX3", .desc = "ISA bridge", .size = sizeof(Piix3State), .no_user = 1,
                 .vmsd = &vmstate_piix3},
        .pci_init = piix3_initfn,
        .header_type = PCI_HEADER_TYPE_MULTI_FUNCTION,
    },
    {},
};

void i440fx_register()
{
    sysbus_register_withprop(&i440fx_pcihost_kind);
    pci_register_kinds(i440fx_kinds);
}

// Runs before main, so it only queues i440fx_register for the device initialisation stage.
__attribute__((constructor)) void i440fx_module() { module_init_add(i440fx_register, MODULE_INIT_DEVICE); }

}  // namespace

// Applies the whole state anew on each call, so callers need not know what changed. The recorded
// mapping must exist first, since closed areas fall back to it.
void i440fx_update_memory_mappings(I440fxState *d)
{
    const uint8_t *c = d->dev.config;
    update_pam(d, 0xf0000, 0x10000, (c[I440FX_PAM] >> 4) & 3);
    for (int i = 0; i < 12; i++) {
        // Each of PAM1-PAM6 serves two 16 KB segments, the even one in bits 0-1 and the odd one in
        // bits 4-5. For i = 5 the segment is 0xd4000 and the register 0x5c; if that holds 0x31,
        // the field is 3 (RAM), while i = 4 at 0xd0000 gets 1 (read-only).
        uint8_t reg = c[I440FX_PAM + 1 + (i >> 1)];
        update_pam(d, 0xc0000 + 0x4000 * uint32_t(i), 0x4000, (i & 1) ? (reg >> 4) & 3 : reg & 3);
    }
    uint8_t smram = c[I440FX_SMRAM];
    // D_OPEN opens the window whatever the CPU's mode, G_SMRAME only during SMM. With 0x0a, RAM
    // shows at 0xa0000-0xbffff only while smm_enabled is set.
    if ((d->smm_enabled && (smram & I440FX_SMRAM_G_SMRAME)) || (smram & I440FX_SMRAM_D_OPEN))
        phys_mem_register_range(LEGACY_BASE, 0x20000, LEGACY_BASE | PHYS_RAM, 0);
    else
        update_pam(d, LEGACY_BASE, 0x20000, 0);
}

// Must run before PAM or SMRAM first remaps the area; otherwise it would record their RAM or ROM
// setting as the fallback, and closing a segment would no longer bring the initial mapping back.
void i440fx_map_memory(I440fxState *d)
{
    for (int i = 0; i < I440FX_LEGACY_PAGES; i++)
        d->isa_page_descs[i] = phys_page_lookup(LEGACY_BASE + (uint32_t(i) << 12));
}

void i440fx_set_smm(I440fxState *d, int val)
{
    // Any nonzero val becomes 1, so the comparison sees only real changes and a repeated call
    // costs no remapping.
    uint8_t smm = val != 0;
    if (smm != d->smm_enabled) {
        d->smm_enabled = smm;
        i440fx_update_memory_mappings(d);
    }
}

int pci_slot_get_pirq(PCIDevice *dev, int pin)
{
    // Slot 1 pin 0 gives 0 and slot 3 pin 2 gives 4 & 3 = 0, so they share PIRQA. The mask also
    // turns slot 0's -1 into 3.
    return (pci_slot(dev->devfn) - 1 + pin) & 3;
}

void piix3_set_irq(void *opaque, int irq_num, int level)
{
    auto *d = static_cast<Piix3State *>(opaque);
    if (irq_num < 0 || irq_num >= 4)
        return;
    // Recorded even when the PIRQ is unrouted, so that a later evaluation of a shared line sees
    // the true level.
    d->pci_irq_levels[irq_num] = level;
    // A route register with bit 7 set (>= 16) drives nothing.
    int pic_irq = d->dev.config[PIIX3_PIRQ_ROUTE + irq_num];
    if (pic_irq >= 16)
        return;
    int pic_level = 0;
    for (int i = 0; i < 4; i++)
        if (pic_irq == d->dev.config[PIIX3_PIRQ_ROUTE + i])
            pic_level |= d->pci_irq_levels[i] != 0;
    irq_set_level(d->pic[pic_irq], pic_level);
}

PCIBusState *i440fx_create(I440fxState **result, int *piix3_devfn, IrqLine **pic)
{
    DeviceState *host_dev = odev_create(nullptr, "i440FX-pcihost");
    auto *host = reinterpret_cast<I440fxHost *>(host_dev);
    PCIBusState *bus = pci_bus_create(host_dev, nullptr, 0);
    // The bus has to be in place before initialisation, which hands the host bridge to the
    // configuration ports.
    host->host.bus = bus;
    odev_init_or_exit(host_dev);

    auto *d = reinterpret_cast<I440fxState *>(pci_new_device_init(bus, 0, "i440FX"));
    *result = d;
    // Unlike the i440FX, the PIIX3 is created without being initialised, which leaves room to set
    // pic before piix3_initfn runs.
    auto *piix3 = reinterpret_cast<Piix3State *>(pci_new_device(bus, -1, "PIIX3"));
    piix3->pic = pic;
    odev_init_or_exit(&piix3->dev.odev);
    pci_bus_set_irq_routing(bus, piix3_set_irq, pci_slot_get_pirq, piix3, 4);
    // i440fx_load_old reaches the PIIX3 through this link.
    d->piix3 = piix3;
    *piix3_devfn = piix3->dev.devfn;
    return bus;
}
