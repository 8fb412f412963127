// PCI addresses typed by the user ("[[domain:]bus:]slot") and the listings: the device-tree lines
// of PCI functions and the "info" item "pci".
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/pci/pci.h"
#include "monitor/monitor-io.h"

// ---- addresses ----

int pci_address_parse(const char *text, int *domain, int *bus, unsigned *slot)
{
    // Numbers are kept in typing order and given a meaning only once the count is known, because
    // the last one is the slot whatever precedes it: "1f" fills one entry, "0:1f" two, "0:0:1f"
    // three.
    unsigned long parts[3];
    int count = 0;
    const char *p = text;
    for (;;) {
        char *end;
        unsigned long v = strtoul(p, &end, 16);
        // No digits were read. This covers empty text as well as a trailing or doubled colon, as
        // in "1:" or "0::3".
        if (end == p)
            return -1;
        parts[count++] = v;
        p = end;
        // Stopping at three numbers keeps the array in bounds; a further colon stays unread and is
        // rejected after the loop.
        if (*p != ':' || count == 3)
            break;
        p++;
    }
    if (*p)
        return -1;
    unsigned long dom = 0, b = 0, s = parts[count - 1];
    if (count >= 2)
        b = parts[count - 2];
    if (count == 3)
        dom = parts[0];
    // The limits are 16 bits of domain, 8 of bus and 5 of slot, tested before the narrowing casts
    // so that a large number cannot wrap into range.
    if (dom > 0xFFFF || b > 0xFF || s > 0x1F)
        return -1;
    // The bus must exist now, under the number its bridge currently holds. An unknown domain gives
    // a null root, for which pci_bus_find returns null too. The outputs are written only past this
    // point, so a failure leaves them untouched.
    if (!pci_bus_find(pci_root_bus_find(int(dom)), int(b)))
        return -1;
    *domain = int(dom);
    *bus = int(b);
    *slot = unsigned(s);
    return 0;
}

int pci_monitor_address_parse(Monitor *mon, const char *text, int *domain, int *bus, unsigned *slot)
{
    // Nine is the length of the optional prefix; text without it is parsed as it stands.
    if (!strncmp(text, "pci_addr=", 9))
        text += 9;
    if (pci_address_parse(text, domain, bus, slot) < 0) {
        monitor_printf(mon, "Invalid pci address\n");
        return -1;
    }
    return 0;
}

PCIBusState *pci_bus_for_address(int *devfn, const char *text)
{
    // Without an address, -1 travels through the "addr" property to pci_function_attach, which
    // then picks the first free slot.
    if (!text) {
        *devfn = -1;
        return pci_bus_find(pci_root_bus_find(0), 0);
    }
    int domain, bus;
    unsigned slot;
    if (pci_address_parse(text, &domain, &bus, &slot) < 0)
        return nullptr;
    *devfn = int(slot) * 8;
    return pci_bus_find(pci_root_bus_find(0), bus);
}

// ---- class names ----

namespace {

struct PCIClassName {
    uint16_t cls;
    const char *text;
};

// Rows match on the whole 16-bit code, so those ending in 80 are not catch-alls: 0x0105 has no row
// and comes out as "Class 0105", not as "Storage controller".
constexpr PCIClassName pci_class_names[] = {
    {0x0100, "SCSI controller"},     {0x0101, "IDE controller"},     {0x0102, "Floppy controller"},
    {0x0103, "IPI controller"},      {0x0104, "RAID controller"},    {0x0106, "SATA controller"},
    {0x0107, "SAS controller"},      {0x0180, "Storage controller"}, {0x0200, "Ethernet controller"},
    {0x0201, "Token Ring controller"}, {0x0202, "FDDI controller"},  {0x0203, "ATM controller"},
    {0x0280, "Network controller"},  {0x0300, "VGA controller"},     {0x0301, "XGA controller"},
    {0x0302, "3D controller"},       {0x0380, "Display controller"}, {0x0400, "Video controller"},
    {0x0401, "Audio controller"},    {0x0402, "Phone"},              {0x0480, "Multimedia controller"},
    {0x0500, "RAM controller"},      {0x0501, "Flash controller"},   {0x0580, "Memory controller"},
    {0x0600, "Host bridge"},         {0x0601, "ISA bridge"},         {0x0602, "EISA bridge"},
    {0x0603, "MC bridge"},           {0x0604, "PCI bridge"},         {0x0605, "PCMCIA bridge"},
    {0x0606, "NUBUS bridge"},        {0x0607, "CARDBUS bridge"},     {0x0608, "RACEWAY bridge"},
    {0x0680, "Bridge"},              {0x0C03, "USB controller"},
};

uint16_t pci_class_of(const PCIDevice *dev) { return pci_get_word(dev->config + PCI_CLASS_DEVICE); }

// The "%llx" conversions need exactly unsigned long long, which uint64_t is not on every platform.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

} // namespace

void pci_class_text(const PCIDevice *dev, char *buf, size_t len)
{
    const uint16_t cls = pci_class_of(dev);
    for (const PCIClassName &row : pci_class_names) {
        if (row.cls == cls) {
            snprintf(buf, len, "%s", row.text);
            return;
        }
    }
    snprintf(buf, len, "Class %04x", cls);
}

// ---- listings ----

void pci_bus_print_device(Monitor *mon, DeviceState *odev, int indent)
{
    PCIDevice *dev = pci_from_odev(odev);
    const uint8_t *c = dev->config;
    char cls[64];
    pci_class_text(dev, cls, sizeof(cls));
    monitor_printf(mon, "%*sclass %s, addr %02x:%02x.%x, pci id %04x:%04x (sub %04x:%04x)\n", indent, "", cls,
                   pci_bus_number(dev->bus), pci_slot(dev->devfn), pci_func(dev->devfn),
                   pci_get_word(c + PCI_VENDOR_ID), pci_get_word(c + PCI_DEVICE_ID),
                   pci_get_word(c + PCI_SUBSYSTEM_VENDOR_ID), pci_get_word(c + PCI_SUBSYSTEM_ID));
    for (int r = 0; r < PCI_NUM_REGIONS; r++) {
        const PCIBarRegion &region = dev->bars[r];
        if (!region.size)
            continue;
        monitor_printf(mon, "%*sbar %d: %s at 0x%llx [0x%llx]\n", indent, "", r,
                       region.type & PCI_BAR_SPACE_IO ? "i/o" : "mem", ull(region.addr),
                       ull(region.addr + region.size - 1));
    }
}

// These two and pci_info_print_function call each other in a ring: a bridge prints its secondary
// bus, whose functions may be bridges again, so the recursion goes as deep as the bus tree.
static void pci_info_print_bus_below(Monitor *mon, PCIBusState *bus, int number);
static void pci_info_print_functions(Monitor *mon, PCIBusState *b);

// The bus passed in must be the one dev sits on, because the bus behind a bridge is looked up
// among its children.
void pci_info_print_function(Monitor *mon, PCIBusState *bus, PCIDevice *dev)
{
    const uint8_t *c = dev->config;
    monitor_printf(mon, "  Bus %2d, device %3d, function %d:\n", pci_bus_number(dev->bus), pci_slot(dev->devfn),
                   pci_func(dev->devfn));
    char cls[64];
    pci_class_text(dev, cls, sizeof(cls));
    monitor_printf(mon, "    %s: PCI device %04x:%04x\n", cls, pci_get_word(c + PCI_VENDOR_ID),
                   pci_get_word(c + PCI_DEVICE_ID));
    // A zero pin register means the function uses no INTx pin, so its line register says nothing.
    if (c[PCI_INTERRUPT_PIN])
        monitor_printf(mon, "      IRQ %d.\n", c[PCI_INTERRUPT_LINE]);
    const bool bridge = pci_class_of(dev) == PCI_CLASS_BRIDGE_PCI;
    if (bridge) {
        monitor_printf(mon, "      BUS %d.\n", c[PCI_SECONDARY_BUS]);
        monitor_printf(mon, "      secondary bus %d.\n", c[PCI_SECONDARY_BUS]);
        monitor_printf(mon, "      subordinate bus %d.\n", c[PCI_SUBORDINATE_BUS]);
        uint64_t base, limit;
        // The type argument selects the window: I/O here, then 0 for plain memory, then
        // prefetchable memory.
        pci_bridge_window(dev, PCI_BAR_SPACE_IO, &base, &limit);
        monitor_printf(mon, "      IO range [0x%04llx, 0x%04llx]\n", ull(base), ull(limit));
        pci_bridge_window(dev, 0, &base, &limit);
        monitor_printf(mon, "      memory range [0x%08llx, 0x%08llx]\n", ull(base), ull(limit));
        pci_bridge_window(dev, PCI_BAR_MEM_PREFETCH, &base, &limit);
        monitor_printf(mon, "      prefetchable memory range [0x%08llx, 0x%08llx]\n", ull(base), ull(limit));
    }
    for (int r = 0; r < PCI_NUM_REGIONS; r++) {
        const PCIBarRegion &region = dev->bars[r];
        if (!region.size)
            continue;
        monitor_printf(mon, "      BAR%d: ", r);
        const uint64_t last = region.addr + region.size - 1;
        if (region.type & PCI_BAR_SPACE_IO)
            monitor_printf(mon, "I/O at 0x%04llx [0x%04llx].\n", ull(region.addr), ull(last));
        else
            monitor_printf(mon, "%s%s memory at 0x%08llx [0x%08llx].\n",
                           region.type & PCI_BAR_MEM_TYPE_64 ? "64 bit" : "32 bit",
                           region.type & PCI_BAR_MEM_PREFETCH ? " prefetchable" : "", ull(region.addr), ull(last));
    }
    monitor_printf(mon, "      id \"%s\"\n", dev->odev.id ? dev->odev.id : "");
    // Secondary bus 0 is what a bridge holds until the guest numbers it, so there is no bus to
    // look up yet.
    if (bridge && c[PCI_SECONDARY_BUS])
        pci_info_print_bus_below(mon, bus, c[PCI_SECONDARY_BUS]);
}

static void pci_info_print_functions(Monitor *mon, PCIBusState *b)
{
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++)
        if (PCIDevice *dev = b->slots[devfn])
            pci_info_print_function(mon, b, dev);
}

// Only buses strictly below the bridge's own bus are searched, so the walk descends the tree
// and ends even when a guest gives a bridge the number of a bus above it.
static void pci_info_print_bus_below(Monitor *mon, PCIBusState *bus, int number)
{
    // Each child is searched together with its subtree, and the first bus with the number ends the
    // walk, so a number the guest gave out twice is printed once per bridge.
    for (PCIBusState *c = bus->child; c; c = c->sibling_link) {
        if (PCIBusState *b = pci_bus_find(c, number)) {
            pci_info_print_functions(mon, b);
            return;
        }
    }
}

// Starts from the registered roots, newest first. A bus without a bridge has number 0, so the
// search returns it at once, and deeper buses are reached through their bridges.
void pci_info_print(Monitor *mon)
{
    for (PciRootEntry *e = pci_root_list(); e; e = e->next)
        if (PCIBusState *b = pci_bus_find(e->bus, 0))
            pci_info_print_functions(mon, b);
}
