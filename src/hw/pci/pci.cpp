// PCI buses and functions: slot allocation, configuration space and its masks, BAR mapping with
// bridge windows, INTx routing, capabilities, bus reset and the saved state of functions and buses.
#include "hw/pci/pci.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cutils.h"
#include "core/error.h"
#include "core/run-state.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "state/savevm.h"

// Keeps a table of 256 functions per bus and, for each function, a configuration space with masks
// that say which bits the guest may write and which a loaded image must match. Attaching a
// function allocates those arrays and takes a slot; BARs and capabilities come afterwards because
// they edit the arrays. A guest write passes the write mask, and one that touches a BAR or the
// command register has the BARs decoded again, clipped to the bridge windows and remapped.
// Interrupt pins climb from bridge to bridge until a bus has a set hook, which sees one level per
// shared line.
static PciRootEntry *pci_roots;  // newest first

// ---- buses ----

void pci_bus_init_inplace(PCIBusState *bus, DeviceState *parent, const char *name, int first_devfn)
{
    // The bus must outlive this call for good: the root list, the saved-state registration and the
    // reset handler all keep a pointer to it.
    odev_bus_init_inplace(&bus->qbus, &pci_bus_kind, parent, name);
    bus->first_devfn = first_devfn;
    bus->child = nullptr;
    auto *root = mem_new_zeroed<PciRootEntry>();
    // Buses registered here share domain 0, so pci_root_bus_find(0) returns the one added last.
    root->domain = 0;
    root->bus = bus;
    root->next = pci_roots;
    pci_roots = root;
    vmstate_register_description(-1, &vmstate_pci_bus, bus);
    reset_handler_add(pci_bus_on_reset, bus);
}

PCIBusState *pci_bus_create(DeviceState *parent, const char *name, int first_devfn)
{
    // Zeroed memory matters because the in-place init leaves the bridge, hooks and irq_count
    // alone; pci_bus_set_irq_routing frees irq_count and so needs it null or previously allocated.
    auto *bus = mem_new_zeroed<PCIBusState>();
    bus->qbus.framework_allocated = 1;
    pci_bus_init_inplace(bus, parent, name, first_devfn);
    return bus;
}

// Routing may be replaced, but the line counts restart at zero. Do it only while no pin is
// asserted: lowering an older pin would take its count to -1, which the set hook would see as a
// raised line.
void pci_bus_set_irq_routing(PCIBusState *bus, PCISetIrqHook irq_set_hook, PCIMapIrqHook irq_map_hook, void *arg,
                             int nirq)
{
    bus->irq_set_hook = irq_set_hook;
    bus->irq_map_hook = irq_map_hook;
    bus->irq_hook_arg = arg;
    bus->nirq = nirq;
    mem_free(bus->irq_count);
    // With no lines the array stays null. That is enough, since pci_intx_set drops pins at or
    // above nirq and the reset loop runs zero times.
    bus->irq_count = nirq > 0 ? mem_new_zeroed<int>(size_t(nirq)) : nullptr;
}

PCIBusState *pci_bus_create_with_routing(DeviceState *parent, const char *name, PCISetIrqHook irq_set_hook,
                                         PCIMapIrqHook irq_map_hook, void *arg, int first_devfn, int nirq)
{
    PCIBusState *bus = pci_bus_create(parent, name, first_devfn);
    pci_bus_set_irq_routing(bus, irq_set_hook, irq_map_hook, arg, nirq);
    return bus;
}

// The hook gets 1 from pci_kind_init once a hotplugged device is ready, and 0 from pci_kind_unplug
// when its removal is requested.
void pci_bus_enable_hotplug(PCIBusState *bus, PCIHotplugHook hook)
{
    bus->qbus.allow_hotplug = 1;
    bus->hotplug_hook = hook;
}

// The number is read from the bridge on each call, so it follows guest writes at once and must not
// be cached. A bus without a bridge is number 0.
int pci_bus_number(PCIBusState *bus)
{
    return bus->bridge ? bus->bridge->config[PCI_SECONDARY_BUS] : 0;
}

PCIDevice *pci_bus_bridge(PCIBusState *bus) { return bus->bridge; }

int pci_bus_free_slots(const PCIBusState *bus)
{
    int n = 0;
    // Steps by 8 to look at function 0 of each slot, the same candidates automatic placement
    // tries. With first_devfn 24 that is slots 3 to 31, at most 29.
    for (int devfn = bus->first_devfn; devfn < PCI_DEVFN_MAX; devfn += 8)
        n += !bus->slots[devfn];
    return n;
}

PciRootEntry *pci_root_list() { return pci_roots; }

PCIBusState *pci_root_bus_find(int domain)
{
    // The list is newest first, so among roots of one domain the latest registered wins.
    for (PciRootEntry *e = pci_roots; e; e = e->next)
        if (e->domain == domain)
            return e->bus;
    return nullptr;
}

// Descends only into the child whose bridge forwards the number (secondary..subordinate), so a
// guest that programs the bus numbers inconsistently cannot send the search round in circles.
PCIBusState *pci_bus_find(PCIBusState *bus, int number)
{
    // A null bus is allowed and simply finds nothing; pci_address_parse relies on this for unknown
    // domains.
    while (bus) {
        if (pci_bus_number(bus) == number)
            return bus;
        PCIBusState *next = nullptr;
        for (PCIBusState *c = bus->child; c; c = c->sibling_link) {
            const uint8_t *cfg = c->bridge->config;
            // The first child whose range holds the number is taken and its siblings are not
            // revisited. With secondary 1 and subordinate 3, a search for 3 enters that child,
            // sees number 1, and goes on among the child's own children.
            if (number >= cfg[PCI_SECONDARY_BUS] && number <= cfg[PCI_SUBORDINATE_BUS]) {
                next = c;
                break;
            }
        }
        bus = next;
    }
    return nullptr;
}

PCIDevice *pci_function_find(PCIBusState *bus, int bus_number, int slot, int function)
{
    PCIBusState *b = pci_bus_find(bus, bus_number);
    if (!b)
        return nullptr;
    // A table index is slot times 8 plus function, so slot 3, function 2 is entry 26. The masks
    // keep the index inside the 256 entries.
    return b->slots[(slot * 8 + (function & 7)) & 0xff];
}

// The callback receives the bus that was found, not the one the search began at. An unknown number
// calls nothing.
void pci_bus_for_each_function(PCIBusState *bus, int number, void (*callback)(PCIBusState *bus, PCIDevice *dev))
{
    PCIBusState *b = pci_bus_find(bus, number);
    if (!b)
        return;
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++)
        if (b->slots[devfn])
            callback(b, b->slots[devfn]);
}

// A BAR's placement depends on every bridge above it, so a change in one bridge has to be carried
// down through all the buses below.
void pci_bus_tree_remap(PCIBusState *bus)
{
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++)
        if (bus->slots[devfn])
            pci_update_bar_mappings(bus->slots[devfn]);
    for (PCIBusState *c = bus->child; c; c = c->sibling_link)
        pci_bus_tree_remap(c);
}

void pci_bus_on_reset(void *opaque)
{
    auto *bus = static_cast<PCIBusState *>(opaque);
    // The counts are cleared together with the pin states below. Clearing only one of the two
    // would leave the next pin change off by one. The set hook is not called for this.
    for (int i = 0; i < bus->nirq; i++)
        bus->irq_count[i] = 0;
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        PCIDevice *dev = bus->slots[devfn];
        if (!dev)
            continue;
        dev->irq_state = 0;
        dev->config[PCI_STATUS] &= uint8_t(~PCI_STATUS_INTERRUPT);
        // With I/O and memory decoding off, bar_decode reports each region as unmapped, so the
        // update at the end of this loop body releases whatever was mapped. The update must
        // therefore come last.
        dev->config[PCI_COMMAND] &= uint8_t(~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER));
        dev->config[PCI_CACHE_LINE_SIZE] = 0;
        dev->config[PCI_INTERRUPT_LINE] = 0;
        for (int r = 0; r < PCI_NUM_REGIONS; r++)
            if (dev->bars[r].size)
                pci_set_long(dev->config + pci_bar_offset(dev, r), dev->bars[r].type);
        pci_update_bar_mappings(dev);
    }
}

// ---- attaching functions ----

namespace {

void mask_fill(uint8_t *mask, uint32_t offset, uint32_t width, uint64_t value)
{
    // Bytes go in little-endian order, as configuration space stores them: 0xFFF0 with width 2
    // becomes F0, FF.
    for (uint32_t i = 0; i < width; i++)
        mask[offset + i] = uint8_t(value >> (8 * i));
}

struct MaskRow {
    uint32_t offset;
    uint32_t width;
    uint64_t value;
};

// Identity registers. A loaded image that differs here describes another device and is refused by
// get_pci_config_device.
constexpr MaskRow pci_check_rows[] = {
    {PCI_VENDOR_ID, 2, 0xFFFF},   {PCI_DEVICE_ID, 2, 0xFFFF},       {PCI_STATUS, 1, PCI_STATUS_CAP_LIST},
    {PCI_REVISION_ID, 1, 0xFF},   {PCI_CLASS_PROG, 1, 0xFF},        {PCI_CLASS_DEVICE, 2, 0xFFFF},
    {PCI_HEADER_TYPE, 1, 0xFF},   {PCI_CAPABILITY_LIST, 1, 0xFF},
};
// The header bits a guest may change on any function; the BAR bits are added later by
// pci_declare_bar, once sizes are known.
constexpr MaskRow pci_write_rows[] = {
    {PCI_COMMAND, 2, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER},
    {PCI_CACHE_LINE_SIZE, 1, 0xFF},
    {PCI_INTERRUPT_LINE, 1, 0xFF},
};
// The low four bits of the window registers stay read-only because they are not address bits:
// pci_bridge_window reads bit 0 as the sign that an upper half exists. The 4-byte row at the
// primary bus number also covers the secondary and subordinate numbers.
constexpr MaskRow pci_bridge_write_rows[] = {
    {PCI_PRIMARY_BUS, 4, 0xFFFFFFFF},       {PCI_IO_BASE, 1, 0xF0},
    {PCI_IO_LIMIT, 1, 0xF0},                {PCI_MEMORY_BASE, 2, 0xFFF0},
    {PCI_MEMORY_LIMIT, 2, 0xFFF0},          {PCI_PREF_MEMORY_BASE, 2, 0xFFF0},
    {PCI_PREF_MEMORY_LIMIT, 2, 0xFFF0},     {PCI_PREF_BASE_UPPER32, 8, ~uint64_t(0)},
    {PCI_BRIDGE_CONTROL, 2, 0xFFFF},
};

template <size_t N> void mask_apply(uint8_t *mask, const MaskRow (&rows)[N])
{
    // Rows assign whole bytes and do not OR them in, so where rows meet on a byte the later one
    // wins.
    for (const MaskRow &row : rows)
        mask_fill(mask, row.offset, row.width, row.value);
}

// Whether [offset, offset + length) overlaps [lo, hi].
bool range_overlaps(uint32_t offset, int length, uint32_t lo, uint32_t hi)
{
    // The sum is 64 bits wide so that an offset near the 32-bit limit cannot wrap. A 4-byte write
    // at 0x02 ends before 0x06 and so overlaps the command register at 0x04.
    return offset <= hi && uint64_t(offset) + uint32_t(length) > lo;
}

} // namespace

// Every failure returns null before anything is allocated or the slot is taken, so there is
// nothing to undo. After success dev owns its four arrays and its interrupt lines until
// pci_function_detach.
PCIDevice *pci_function_attach(PCIDevice *dev, PCIBusState *bus, const char *name, int devfn,
                               PCIConfigReadHook read_hook, PCIConfigWriteHook write_hook, uint8_t header_type)
{
    if (devfn < 0) {
        // Automatic placement takes function 0 of the first slot whose function 0 is free, hence
        // the step of 8.
        for (devfn = bus->first_devfn; devfn < PCI_DEVFN_MAX; devfn += 8)
            if (!bus->slots[devfn])
                break;
        if (devfn >= PCI_DEVFN_MAX) {
            orva_error("PCI: no devfn available for %s, all in use\n", name);
            return nullptr;
        }
    } else if (devfn >= PCI_DEVFN_MAX) {
        // The bus has 256 function slots; board code may hand over any number.
        orva_error("PCI: devfn %d out of range for %s (slot above 31)\n", devfn, name);
        return nullptr;
    } else if (bus->slots[devfn]) {
        // Occupancy is per function, so an explicit devfn can still add function 1 to a slot whose
        // function 0 exists.
        orva_error("PCI: devfn %d not available for %s, in use by %s\n", devfn, name, bus->slots[devfn]->name);
        return nullptr;
    }
    dev->bus = bus;
    dev->devfn = devfn;
    snprintf(dev->name, sizeof(dev->name), "%s", name);
    dev->irq_state = 0;
    // The size depends on the express flag, so pci_kind_init sets that flag before attaching.
    // Changing it later would trip the size asserts when state is saved or loaded.
    const uint32_t size = pci_config_size(dev);
    dev->config = static_cast<uint8_t *>(mem_alloc_zeroed(size));
    dev->check_mask = static_cast<uint8_t *>(mem_alloc_zeroed(size));
    dev->write_mask = static_cast<uint8_t *>(mem_alloc_zeroed(size));
    dev->used_map = static_cast<uint8_t *>(mem_alloc_zeroed(size));
    // The multi-function bit says nothing about the layout and is dropped before comparing.
    const uint8_t kind = header_type & uint8_t(~PCI_HEADER_TYPE_MULTI_FUNCTION);
    if (kind == PCI_HEADER_TYPE_NORMAL) {
        // Only a normal header has the subsystem IDs at these offsets; in a bridge header the same
        // bytes belong to the prefetchable window and the I/O window.
        pci_set_word(dev->config + PCI_SUBSYSTEM_VENDOR_ID, PCI_DEFAULT_SUBSYSTEM_VENDOR);
        pci_set_word(dev->config + PCI_SUBSYSTEM_ID, PCI_DEFAULT_SUBSYSTEM);
    }
    mask_apply(dev->check_mask, pci_check_rows);
    mask_apply(dev->write_mask, pci_write_rows);
    // Everything past the header starts out guest-writable; pci_capability_add makes the bytes it
    // claims read-only.
    memset(dev->write_mask + PCI_CONFIG_HEADER_SIZE, 0xFF, size - PCI_CONFIG_HEADER_SIZE);
    if (kind == PCI_HEADER_TYPE_BRIDGE)
        mask_apply(dev->write_mask, pci_bridge_write_rows);
    dev->cfg_read_hook = read_hook ? read_hook : pci_default_read_config;
    dev->cfg_write_hook = write_hook ? write_hook : pci_default_write_config;
    bus->slots[devfn] = dev;
    // Each line calls pci_intx_set with this device and the pin number, so device code only has to
    // raise or lower its line.
    dev->intx = irq_allocate_lines(pci_intx_set, dev, PCI_NUM_PINS);
    // Matches the version of the saved-state descriptions, since pci_device_state_load passes this
    // value on as the version to load.
    dev->version_id = 2;
    return dev;
}

PCIDevice *pci_register_plain_device(PCIBusState *bus, const char *name, size_t record_size, int devfn,
                                     PCIConfigReadHook read_hook, PCIConfigWriteHook write_hook)
{
    // A device's record begins with its PCIDevice, so record_size is the size of the whole record
    // and is raised to at least that of the base.
    auto *dev = static_cast<PCIDevice *>(mem_alloc_zeroed(std::max(record_size, sizeof(PCIDevice))));
    if (!pci_function_attach(dev, bus, name, devfn, read_hook, write_hook, PCI_HEADER_TYPE_NORMAL))
        hardware_error_abort("PCI: can't register device\n");
    return dev;
}

// Needs the order it has: regions are unmapped first, then pins lowered while the bus and
// configuration are still there, then lines, slot and arrays are given up. Map hooks are not told.
void pci_function_detach(PCIDevice *dev)
{
    for (int r = 0; r < PCI_NUM_REGIONS; r++) {
        PCIBarRegion &region = dev->bars[r];
        if (!region.size || region.addr == PCI_BAR_UNMAPPED)
            continue;
        if (region.type == PCI_BAR_SPACE_IO)
            ioport_reset_range(uint32_t(region.addr), uint32_t(region.mapped_size));
        else
            phys_mem_register_range(region.addr, uint32_t(region.mapped_size), PHYS_UNASSIGNED, 0);
        region.addr = PCI_BAR_UNMAPPED;
    }
    // A function removed with a pin asserted would otherwise hold its bus line high for good.
    for (int pin = 0; pin < PCI_NUM_PINS; pin++)
        if (dev->irq_state & (1u << pin))
            pci_intx_set(dev, pin, 0);
    // Freed only now because lowering a pin still updates the status byte in the configuration and
    // walks the bus.
    irq_free_lines(dev->intx);
    dev->intx = nullptr;
    // The slot is cleared only if it still points at this device, so another occupant is left
    // alone.
    if (dev->bus && dev->devfn >= 0 && dev->devfn < PCI_DEVFN_MAX && dev->bus->slots[dev->devfn] == dev)
        dev->bus->slots[dev->devfn] = nullptr;
    for (uint8_t **array : {&dev->config, &dev->check_mask, &dev->write_mask, &dev->used_map}) {
        mem_free(*array);
        *array = nullptr;
    }
}

// ---- BARs ----

uint32_t pci_bar_offset(const PCIDevice *dev, int region)
{
    if (region != PCI_ROM_SLOT)
        return PCI_BASE_ADDRESS_0 + 4 * uint32_t(region);
    // The layout is read from the configuration itself, so a device must store its header type
    // before it declares a ROM BAR.
    const uint8_t kind = dev->config[PCI_HEADER_TYPE] & uint8_t(~PCI_HEADER_TYPE_MULTI_FUNCTION);
    return kind == PCI_HEADER_TYPE_BRIDGE ? PCI_ROM_ADDRESS1 : PCI_ROM_ADDRESS;
}

// Call this after attaching, since it edits the configuration and masks. The region stays unmapped
// until the guest programs an address and enables decoding.
void pci_declare_bar(PCIDevice *dev, int region, uint64_t size, uint8_t type, PCIMapHook map_hook)
{
    // The unsigned comparison rejects negative region numbers along with those above the ROM slot.
    if (unsigned(region) > unsigned(PCI_ROM_SLOT))
        return;
    // A power of two shares no bit with its predecessor: 0x1000 & 0xFFF is 0, while 0x1800 &
    // 0x17FF is 0x1000 and ends the process. Size 0 passes, and the region then counts as absent.
    if (size & (size - 1)) {
        fprintf(stderr, "ERROR: PCI region size must be pow2 type=0x%x, size=0x%llx\n", type,
                static_cast<unsigned long long>(size));
        exit(1);
    }
    PCIBarRegion &r = dev->bars[region];
    r.addr = PCI_BAR_UNMAPPED;
    r.size = size;
    r.mapped_size = size;
    r.type = type;
    r.map_hook = map_hook;
    const uint32_t off = pci_bar_offset(dev, region);
    pci_set_long(dev->config + off, type);
    // The I/O bit is part of the test so that only a memory BAR can be 64 bits wide. Such a BAR
    // also occupies the next register, so region + 1 must stay undeclared.
    if ((type & (PCI_BAR_SPACE_IO | PCI_BAR_MEM_TYPE_64)) == PCI_BAR_MEM_TYPE_64) {
        pci_set_quad(dev->write_mask + off, ~(size - 1));
        pci_set_quad(dev->check_mask + off, ~uint64_t(0));
    } else {
        // Leaves only the address bits writable, which is how a guest learns the size: for 0x1000
        // bytes the mask is 0xFFFFF000, so writing all ones reads back as that plus the type bits.
        uint32_t mask = uint32_t(~(size - 1));
        // The enable bit lies below the address bits and would be read-only without this.
        if (region == PCI_ROM_SLOT)
            mask |= PCI_ROM_ADDRESS_ENABLE;
        pci_set_long(dev->write_mask + off, mask);
        pci_set_long(dev->check_mask + off, 0xFFFFFFFF);
    }
}

// Both ends are inclusive, and a base above the limit means the window is closed. The limit
// register names the last block, so its low bits are filled with ones.
void pci_bridge_window(const PCIDevice *bridge, uint8_t type, uint64_t *base, uint64_t *limit)
{
    const uint8_t *c = bridge->config;
    if (type & PCI_BAR_SPACE_IO) {
        // I/O windows have 4 KiB steps: base 0xC0 and limit 0xD0 give 0xC000 to 0xDFFF.
        uint64_t b = uint64_t(c[PCI_IO_BASE] & 0xF0) << 8;
        if (c[PCI_IO_BASE] & 1)
            b |= uint64_t(pci_get_word(c + PCI_IO_BASE_UPPER16)) << 16;
        uint64_t l = uint64_t(c[PCI_IO_LIMIT] & 0xF0) << 8;
        if (c[PCI_IO_LIMIT] & 1)
            l |= uint64_t(pci_get_word(c + PCI_IO_LIMIT_UPPER16)) << 16;
        *base = b;
        *limit = l | 0xFFF;
    } else if (type & PCI_BAR_MEM_PREFETCH) {
        // Memory windows have 1 MiB steps: base 0xE000 and limit 0xE010 give 0xE0000000 to
        // 0xE01FFFFF. Bit 0 adds the upper 32 address bits.
        const uint16_t bw = pci_get_word(c + PCI_PREF_MEMORY_BASE), lw = pci_get_word(c + PCI_PREF_MEMORY_LIMIT);
        uint64_t b = uint64_t(bw & 0xFFF0) << 16;
        if (bw & 1)
            b |= uint64_t(pci_get_long(c + PCI_PREF_BASE_UPPER32)) << 32;
        uint64_t l = uint64_t(lw & 0xFFF0) << 16;
        if (lw & 1)
            l |= uint64_t(pci_get_long(c + PCI_PREF_LIMIT_UPPER32)) << 32;
        *base = b;
        *limit = l | 0xFFFFF;
    } else {
        *base = uint64_t(pci_get_word(c + PCI_MEMORY_BASE) & 0xFFF0) << 16;
        *limit = (uint64_t(pci_get_word(c + PCI_MEMORY_LIMIT) & 0xFFF0) << 16) | 0xFFFFF;
    }
}

namespace {

// An addr of PCI_BAR_UNMAPPED means no mapping, and size then does not describe a range.
struct BarPlacement {
    uint64_t addr;
    uint64_t size;
};

// Where the guest's BAR value and the command register put region r, before the bridges.
BarPlacement bar_decode(const PCIDevice *dev, int r)
{
    const PCIBarRegion &region = dev->bars[r];
    // Carries the full size because pci_declare_bar sets mapped_size the same way, so a region
    // that stays unmapped compares as unchanged.
    const BarPlacement unmapped = {PCI_BAR_UNMAPPED, region.size};
    const uint16_t cmd = pci_get_word(dev->config + PCI_COMMAND);
    const uint8_t *bar = dev->config + pci_bar_offset(dev, r);
    const uint64_t mask = ~(region.size - 1);
    if (region.type & PCI_BAR_SPACE_IO) {
        if (!(cmd & PCI_COMMAND_IO))
            return unmapped;
        uint64_t start = pci_get_long(bar) & uint32_t(mask);
        uint64_t last = start + region.size - 1;
        // Rejects wrapped ranges, an unset address and anything beyond the 64 KiB port space. The
        // last covers a guest sizing the BAR: all ones with 0x20 ports gives 0xFFFFFFE0, which
        // must not be mapped.
        if (last <= start || start == 0 || last > 0xFFFF)
            return unmapped;
        return {start, region.size};
    }
    if (!(cmd & PCI_COMMAND_MEMORY))
        return unmapped;
    const bool wide = (region.type & (PCI_BAR_SPACE_IO | PCI_BAR_MEM_TYPE_64)) == PCI_BAR_MEM_TYPE_64;
    uint64_t value = wide ? pci_get_quad(bar) : pci_get_long(bar);
    // The ROM needs its own enable bit as well as memory decoding in the command register.
    if (r == PCI_ROM_SLOT && !(value & PCI_ROM_ADDRESS_ENABLE))
        return unmapped;
    uint64_t start = value & mask;
    uint64_t last = start + region.size - 1;
    // A range ending at the very top is what remains after a sizing write of all ones, so it is
    // not mapped: a 32-bit BAR of 0x1000 bytes would give 0xFFFFF000 to 0xFFFFFFFF.
    if (last <= start || start == 0 || last == ~uint64_t(0) || (!wide && last >= 0xFFFFFFFF))
        return unmapped;
    return {start, region.size};
}

// Narrows a placement to the windows of every bridge above the function.
BarPlacement bar_clip(const PCIDevice *dev, uint8_t type, BarPlacement p)
{
    if (p.addr == PCI_BAR_UNMAPPED || !dev->bus->bridge)
        return p;
    uint64_t base = p.addr, limit = p.addr + p.size - 1;
    const uint16_t enable = type & PCI_BAR_SPACE_IO ? PCI_COMMAND_IO : PCI_COMMAND_MEMORY;
    for (const PCIDevice *br = dev->bus->bridge; br; br = br->bus->bridge) {
        // One bridge that does not forward this kind of access cuts off the function, whatever the
        // other bridges allow.
        if (!(pci_get_word(br->config + PCI_COMMAND) & enable))
            return {PCI_BAR_UNMAPPED, 0};
        uint64_t wb, wl;
        pci_bridge_window(br, type, &wb, &wl);
        // Intersects the range with each window in turn. A BAR at 0xE0000000 to 0xE01FFFFF behind
        // a window ending at 0xE00FFFFF keeps only its first 0x100000 bytes.
        base = std::max(base, wb);
        limit = std::min(limit, wl);
    }
    if (base > limit)
        return {PCI_BAR_UNMAPPED, 0};
    return {base, limit - base + 1};
}

// Works from the stored address and mapped size, so it has to run before pci_update_bar_mappings
// overwrites them.
void bar_release(PCIDevice *dev, const PCIBarRegion &region)
{
    if (region.type & PCI_BAR_SPACE_IO) {
        // An IDE controller's 4-port BAR shares its other ports with the legacy drive ports; only
        // its alternate-status port is its own.
        if (pci_get_word(dev->config + PCI_CLASS_DEVICE) == PCI_CLASS_STORAGE_IDE && region.size == 4)
            ioport_reset_range(uint32_t(region.addr) + 2, 1);
        else
            ioport_reset_range(uint32_t(region.addr), uint32_t(region.mapped_size));
    } else {
        phys_mem_register_range(region.addr, uint32_t(region.mapped_size), PHYS_UNASSIGNED, 0);
        mmio_range_hint_remove(region.addr, uint32_t(region.mapped_size));
    }
}

} // namespace

// Can be called at any time after a possible change, since regions whose placement is the same are
// skipped. For the others the old range is released first, and the new placement is stored before
// the map hook runs.
void pci_update_bar_mappings(PCIDevice *dev)
{
    for (int r = 0; r < PCI_NUM_REGIONS; r++) {
        PCIBarRegion &region = dev->bars[r];
        if (!region.size)
            continue;
        BarPlacement p = bar_clip(dev, region.type, bar_decode(dev, r));
        if (p.addr == region.addr && p.size == region.mapped_size)
            continue;
        if (region.addr != PCI_BAR_UNMAPPED)
            bar_release(dev, region);
        region.addr = p.addr;
        region.mapped_size = p.size;
        if (p.addr != PCI_BAR_UNMAPPED && region.map_hook)
            region.map_hook(dev, r, p.addr, p.size, region.type);
    }
}

// ---- configuration access ----

uint32_t pci_default_read_config(PCIDevice *dev, uint32_t offset, int len)
{
    ORVA_ASSERT(len == 1 || len == 2 || len == 4);
    const uint32_t size = pci_config_size(dev);
    uint32_t value = 0;
    // Builds the value from little-endian bytes; those past the end read as 0. Four bytes at 0xFE
    // of a 256-byte space yield two real bytes and a zero upper half.
    for (int i = 0; i < len; i++)
        if (uint64_t(offset) + unsigned(i) < size)
            value |= uint32_t(dev->config[offset + unsigned(i)]) << (8 * i);
    return value;
}

void pci_default_write_config(PCIDevice *dev, uint32_t offset, uint32_t value, int length)
{
    const uint32_t size = pci_config_size(dev);
    uint32_t v = value;
    // The value moves down a byte per step, and bytes beyond the end of the space are dropped.
    for (int i = 0; i < length && uint64_t(offset) + unsigned(i) < size; i++, v >>= 8) {
        const uint32_t a = offset + unsigned(i);
        const uint8_t wm = dev->write_mask[a];
        // Read-only bits keep their old value: 0x08 under mask 0xF0, written with 0xFF, becomes
        // 0xF8.
        dev->config[a] = uint8_t((dev->config[a] & ~wm) | (v & wm));
    }
    // Both possible ROM register positions are tested whatever the header type; a needless update
    // changes nothing. The low command byte is enough because both decode enables are in it.
    if (range_overlaps(offset, length, PCI_BASE_ADDRESS_0, 0x27) ||
        range_overlaps(offset, length, PCI_ROM_ADDRESS, PCI_ROM_ADDRESS + 3) ||
        range_overlaps(offset, length, PCI_ROM_ADDRESS1, PCI_ROM_ADDRESS1 + 3) ||
        range_overlaps(offset, length, PCI_COMMAND, PCI_COMMAND))
        pci_update_bar_mappings(dev);
}

// The registers are stored first because the remap reads the new windows from them. The range up
// to 0x33 takes in the upper halves of the I/O window, and BARs that are not affected compare as
// unchanged.
void pci_bridge_config_write(PCIDevice *dev, uint32_t offset, uint32_t value, int length)
{
    pci_default_write_config(dev, offset, value, length);
    // The command register gates forwarding as much as the windows do: enabling or disabling
    // it moves every BAR behind the bridge too.
    if (range_overlaps(offset, length, PCI_IO_BASE, PCI_IO_LIMIT) ||
        range_overlaps(offset, length, PCI_MEMORY_BASE, 0x33) || range_overlaps(offset, length, PCI_COMMAND, PCI_COMMAND))
        pci_bus_tree_remap(dev->bus);
}

// ---- INTx ----

static void pci_status_interrupt_update(PCIDevice *dev);

void pci_intx_set(void *opaque, int pin, int level)
{
    auto *dev = static_cast<PCIDevice *>(opaque);
    // Any level other than 0 asserts the pin: a caller passing e.g. 2 must not leave the bus
    // count one higher than the lowering can take back.
    const int new_level = level ? 1 : 0;
    // Is +1, -1 or 0. Repeating the current level stops here, so a device counts at most once per
    // pin on a shared line.
    const int change = new_level - ((dev->irq_state >> pin) & 1);
    if (!change)
        return;
    if (new_level)
        dev->irq_state |= uint8_t(1u << pin);
    else
        dev->irq_state &= uint8_t(~(1u << pin));
    pci_status_interrupt_update(dev);

    PCIBusState *bus;
    for (;;) {
        bus = dev->bus;
        // Each bus translates the pin for the step upward; without a map hook it keeps its number.
        pin = bus->irq_map_hook ? bus->irq_map_hook(dev, pin) : pin;
        // The climb ends at the first bus that can deliver, or at the top. Otherwise the bridge
        // stands in as the device that raises the pin on its own bus.
        if (bus->irq_set_hook || !bus->bridge)
            break;
        dev = bus->bridge;
    }
    if (!bus->irq_set_hook || pin < 0 || pin >= bus->nirq)
        return;  // a bus without routing has nowhere to deliver
    // Devices sharing a line are counted: two raising it give 1 then 2, and the line drops only
    // when both have lowered it.
    bus->irq_count[pin] += change;
    bus->irq_set_hook(bus->irq_hook_arg, pin, bus->irq_count[pin] != 0);
}

// ---- capabilities ----

int pci_capability_add(PCIDevice *dev, uint8_t id, uint8_t size)
{
    const uint32_t end = pci_config_size(dev);
    uint32_t offset = PCI_CONFIG_HEADER_SIZE;
    bool found = false;
    // Finds the first run of size free bytes, where offset is the start of the current run. With
    // 0x40 to 0x4F used and size 8, the run starts at 0x50 and is complete when i reaches 0x57.
    for (uint32_t i = PCI_CONFIG_HEADER_SIZE; i < end; i++) {
        if (dev->used_map[i]) {
            offset = i + 1;
        } else if (i - offset + 1 == size) {
            found = true;
            break;
        }
    }
    // Capability pointers are one byte, so the start must lie in the first 256 bytes even in a
    // larger express space.
    if (!found || offset >= PCI_CONFIG_SPACE_SIZE || !size)
        return -ENOSPC;
    dev->config[offset] = id;
    // The new capability goes to the head of the list, so the old head has to be copied before the
    // next line replaces it.
    dev->config[offset + 1] = dev->config[PCI_CAPABILITY_LIST];
    dev->config[PCI_CAPABILITY_LIST] = uint8_t(offset);
    dev->config[PCI_STATUS] |= PCI_STATUS_CAP_LIST;
    memset(dev->used_map + offset, 0xFF, size);
    // The guest cannot write the new bytes, so a device that wants writable control bits must open
    // them after this call.
    memset(dev->write_mask + offset, 0, size);
    memset(dev->check_mask + offset, 0xFF, size);
    return int(offset);
}

namespace {

// The offset of capability id and the byte that points to it; 0 when absent. Stops after as
// many links as there are bytes, so a loaded image with a looping list cannot hang us.
uint8_t capability_lookup(PCIDevice *dev, uint8_t id, uint8_t *prev)
{
    if (!(dev->config[PCI_STATUS] & PCI_STATUS_CAP_LIST))
        return 0;
    // Holds the offset of the pointer byte, not of the capability, so the caller can unlink an
    // entry; for the first entry that is the list head register.
    uint8_t link = PCI_CAPABILITY_LIST;
    for (int steps = 0; steps < int(PCI_CONFIG_SPACE_SIZE); steps++) {
        uint8_t cap = dev->config[link];
        if (!cap)
            return 0;
        if (dev->config[cap] == id) {
            if (prev)
                *prev = link;
            return cap;
        }
        if (cap == 0xFF)
            return 0;  // its next pointer would lie past the 256-byte list area
        link = uint8_t(cap + 1);
    }
    return 0;
}

} // namespace

uint8_t pci_capability_find(PCIDevice *dev, uint8_t id) { return capability_lookup(dev, id, nullptr); }

void pci_capability_remove(PCIDevice *dev, uint8_t id, uint8_t size)
{
    uint8_t prev = 0;
    uint8_t cap = capability_lookup(dev, id, &prev);
    if (!cap)
        return;
    // Works for the head as well, because prev is then the list head register itself.
    dev->config[prev] = dev->config[cap + 1];
    const uint32_t n = std::min<uint32_t>(size, pci_config_size(dev) - cap);
    // Puts the bytes back as attaching left them: writable, unchecked and free. The size should be
    // the one given to pci_capability_add, or part of the range stays claimed.
    memset(dev->write_mask + cap, 0xFF, n);
    memset(dev->check_mask + cap, 0, n);
    memset(dev->used_map + cap, 0, n);
    // An empty list must not be advertised in the status register.
    if (!dev->config[PCI_CAPABILITY_LIST])
        dev->config[PCI_STATUS] &= uint8_t(~PCI_STATUS_CAP_LIST);
}

// Only keeps pci_capability_add away from the range; the write and check masks are not changed.
// The part beyond the configuration space is cut off.
void pci_capability_reserve(PCIDevice *dev, uint32_t offset, uint32_t size)
{
    const uint32_t end = pci_config_size(dev);
    if (offset >= end)
        return;
    memset(dev->used_map + offset, 0xFF, std::min(size, end - offset));
}

// ---- saved state ----

namespace {

// The state code hands over the address of the config pointer field, not of the bytes it points
// to, so the device is found by stepping back over the field's offset.
PCIDevice *device_of_config_field(void *element)
{
    return reinterpret_cast<PCIDevice *>(static_cast<uint8_t *>(element) - offsetof(PCIDevice, config));
}

void put_pci_config_device(StateStream *s, void *element, size_t size)
{
    PCIDevice *dev = device_of_config_field(element);
    ORVA_ASSERT(size == pci_config_size(dev));
    stream_put_bytes(s, dev->config, int(size));
}

int get_pci_config_device(StateStream *s, void *element, size_t size)
{
    PCIDevice *dev = device_of_config_field(element);
    ORVA_ASSERT(size == pci_config_size(dev));
    // Sized for the larger express space and filled before anything is compared, so a refused
    // image leaves the configuration as it was.
    uint8_t loaded[PCIE_CONFIG_SPACE_SIZE];
    stream_get_bytes(s, loaded, int(size));
    // Refuses a differing bit only if it is checked and the guest could not have changed it. For a
    // BAR, another address is fine, but different type or size bits are not.
    for (size_t i = 0; i < size; i++)
        if ((loaded[i] ^ dev->config[i]) & dev->check_mask[i] & ~dev->write_mask[i])
            return -EINVAL;
    memcpy(dev->config, loaded, size);
    // The copy bypassed the configuration write path, so the mappings have to catch up here.
    pci_update_bar_mappings(dev);
    return 0;
}

PCIDevice *device_of_irq_field(void *element)
{
    return reinterpret_cast<PCIDevice *>(static_cast<uint8_t *>(element) - offsetof(PCIDevice, irq_state));
}

void put_pci_irq_state(StateStream *s, void *element, size_t)
{
    PCIDevice *dev = device_of_irq_field(element);
    for (int pin = 0; pin < PCI_NUM_PINS; pin++)
        stream_put_be32(s, (dev->irq_state >> pin) & 1);
}

// Only the pin bits are restored and no hook is called; the matching line counts come back with
// the bus's own state.
int get_pci_irq_state(StateStream *s, void *element, size_t)
{
    PCIDevice *dev = device_of_irq_field(element);
    uint32_t values[PCI_NUM_PINS];
    for (uint32_t &v : values)
        v = stream_get_be32(s);
    // All pins are checked before the state changes, so a bad value leaves irq_state alone.
    for (int pin = 0; pin < PCI_NUM_PINS; pin++) {
        if (values[pin] > 1) {
            fprintf(stderr, "irq state %d: must be 0 or 1.\n", values[pin]);
            return -EINVAL;
        }
    }
    uint8_t state = dev->irq_state & 0xF0;
    for (int pin = 0; pin < PCI_NUM_PINS; pin++)
        state |= uint8_t(values[pin] << pin);
    dev->irq_state = state;
    return 0;
}

} // namespace

const StateFieldType vmstate_info_pci_config = {"pci config", get_pci_config_device, put_pci_config_device};
const StateFieldType vmstate_info_pci_irq_state = {"pci irq state", get_pci_irq_state, put_pci_irq_state};

namespace {

// The function's fields for a configuration space of ConfigSize bytes.
template <uint32_t ConfigSize>
constexpr StateField pci_device_fields[] = {
    {.name = "version_id", .offset = offsetof(PCIDevice, version_id), .size = 4, .type = &vmstate_info_int32_le,
     .flags = FIELD_SINGLE, .first_version = 1},
    {.name = "config", .offset = offsetof(PCIDevice, config), .size = ConfigSize, .type = &vmstate_info_pci_config,
     .flags = FIELD_SINGLE, .first_version = 1},
    {.name = "irq_state", .offset = offsetof(PCIDevice, irq_state), .size = 4 * PCI_NUM_PINS,
     .type = &vmstate_info_pci_irq_state, .flags = FIELD_SINGLE, .first_version = 2},
    {},
};

// nirq has to equal the running bus's value because it is also the length of the irq_count array
// being filled.
const StateField pci_bus_fields[] = {
    {.name = "nirq", .offset = offsetof(PCIBusState, nirq), .size = 4, .type = &vmstate_info_int32_equal,
     .flags = FIELD_SINGLE},
    {.name = "irq_count", .offset = offsetof(PCIBusState, irq_count), .size = 4, .count_offset = offsetof(PCIBusState, nirq),
     .type = &vmstate_info_int32, .flags = FIELD_VARRAY_INT32 | FIELD_POINTER},
    {},
};

} // namespace

// Version 1 images are still accepted; they lack the pin states, which were added in version 2.
const StateDescription vmstate_pci_device = {
    .name = "PCIDevice", .version_id = 2, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .fields = pci_device_fields<PCI_CONFIG_SPACE_SIZE>};
// Differs from the plain description only in the configuration size, and must be chosen by the
// express flag to agree with pci_config_size.
const StateDescription vmstate_pcie_device = {
    .name = "PCIDevice", .version_id = 2, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .fields = pci_device_fields<PCIE_CONFIG_SPACE_SIZE>};
const StateDescription vmstate_pci_bus = {
    .name = "PCIBUS", .version_id = 1, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .fields = pci_bus_fields};

// The status bit is set while at least one pin is asserted, so it has to be recomputed after each
// change of irq_state.
static void pci_status_interrupt_update(PCIDevice *dev)
{
    if (dev->irq_state)
        dev->config[PCI_STATUS] |= PCI_STATUS_INTERRUPT;
    else
        dev->config[PCI_STATUS] &= uint8_t(~PCI_STATUS_INTERRUPT);
}

void pci_device_state_save(PCIDevice *dev, StateStream *s)
{
    // The interrupt-status bit is derived from the pins, so the image carries it clear.
    dev->config[PCI_STATUS] &= uint8_t(~PCI_STATUS_INTERRUPT);
    vmstate_save_fields(s, dev->cap_flags & PCI_CAP_FLAG_EXPRESS ? &vmstate_pcie_device : &vmstate_pci_device, dev);
    // Saving must not disturb a running device, so the bit cleared above is put back from the
    // pins.
    pci_status_interrupt_update(dev);
}

int pci_device_state_load(PCIDevice *dev, StateStream *s)
{
    int ret = vmstate_load_fields(s, dev->cap_flags & PCI_CAP_FLAG_EXPRESS ? &vmstate_pcie_device : &vmstate_pci_device,
                                  dev, dev->version_id);
    // Runs after a failed load too, so the status bit agrees with the pins in either case.
    pci_status_interrupt_update(dev);
    return ret;
}
