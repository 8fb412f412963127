// Test helpers for PCI: a root bus whose interrupt lines are recorded, plain test functions with
// chosen ids, and a recorder of BAR map-hook calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/module.h"
#include "hw/core/odev.h"
#include "hw/pci/pci.h"

namespace pcitest {

struct MapCall {
    PCIDevice *dev;
    int region;
    uint64_t addr;
    uint64_t size;
};

inline std::vector<MapCall> &map_calls()
{
    static std::vector<MapCall> calls;
    return calls;
}

inline void record_map(PCIDevice *dev, int region, uint64_t addr, uint64_t size, int)
{
    map_calls().push_back({dev, region, addr, size});
}

struct LineChange {
    int line;
    int level;
};

// A root bus with 4 lines; a function's pin goes to line (slot + pin) % 4, as on the PC board.
struct TestBus {
    PCIBusState *bus;
    std::vector<LineChange> changes;

    explicit TestBus(int first_devfn = 0)
    {
        bus = pci_bus_create(nullptr, nullptr, first_devfn);
        pci_bus_set_irq_routing(bus, set_irq, map_irq, this, 4);
    }
    TestBus(const TestBus &) = delete;
    TestBus &operator=(const TestBus &) = delete;

    static void set_irq(void *arg, int irq, int level)
    {
        static_cast<TestBus *>(arg)->changes.push_back({irq, level});
    }
    static int map_irq(PCIDevice *dev, int pin) { return (pci_slot(dev->devfn) + pin) & 3; }
};

// A function with the given ids, attached by the plain registration.
inline PCIDevice *make_function(PCIBusState *bus, int devfn, uint16_t vendor = 0x1234, uint16_t device = 0x5678,
                                uint16_t cls = 0x0200)
{
    PCIDevice *dev = pci_register_plain_device(bus, "test-function", sizeof(PCIDevice), devfn, nullptr, nullptr);
    pci_set_word(dev->config + PCI_VENDOR_ID, vendor);
    pci_set_word(dev->config + PCI_DEVICE_ID, device);
    pci_set_word(dev->config + PCI_CLASS_DEVICE, cls);
    return dev;
}

inline uint32_t cfg_read(PCIDevice *dev, uint32_t offset, int len) { return dev->cfg_read_hook(dev, offset, len); }
inline void cfg_write(PCIDevice *dev, uint32_t offset, uint32_t value, int len)
{
    dev->cfg_write_hook(dev, offset, value, len);
}

// The device kinds registered from start-up constructors ("pci-bridge" and the others), once.
inline void register_device_kinds()
{
    if (!odev_find_kind("pci-bridge"))
        module_init_run(MODULE_INIT_DEVICE);
}

} // namespace pcitest
