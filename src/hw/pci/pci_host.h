// Host bridges' configuration access: the configuration-address and data register pair (as I/O
// ports or memory-mapped registers) and the memory-mapped PCI Express configuration window
// (MMCONFIG), where every function has its own 4096-byte page.
#pragma once

#include <cstdint>

#include "hw/core/sysbus.h"

struct PCIBusState;

constexpr uint32_t PCI_CONFIG_ADDRESS_ENABLE = 0x80000000u;

struct PCIHostBridge {
    SysBusDevice busdev;
    uint32_t config_address;  // last value written to the address register
    PCIBusState *bus;         // the root bus behind the bridge
};
ODEV_CHECK_EMBEDDED(PCIHostBridge, busdev);

struct PCIeHostBridge {
    PCIHostBridge host;
    uint64_t window_base;  // all ones while the window is not mapped
    uint64_t window_size;
    int window_io_slot;
};
ODEV_CHECK_EMBEDDED(PCIeHostBridge, host);

// pci_host.cpp
void pci_host_addr_port_register(uint32_t port, PCIHostBridge *host);
void pci_host_data_port_register(uint32_t port, PCIHostBridge *host);
int pci_host_addr_mmio_register(PCIHostBridge *host);
int pci_host_data_mmio_register(PCIHostBridge *host);
// One configuration access by a configuration-address value (bus, slot, function, register).
uint32_t pci_data_read(PCIBusState *bus, uint32_t address, int len);
void pci_data_store(PCIBusState *bus, uint32_t address, uint32_t value, int len);

// pcie_host.cpp
int pcie_host_setup(PCIeHostBridge *host);
void pcie_host_mmcfg_map(PCIeHostBridge *host, uint64_t base, uint32_t size);
void pcie_host_window_unmap(PCIeHostBridge *host);
void pcie_host_window_update(PCIeHostBridge *host, int enable, uint64_t base, uint32_t size);
