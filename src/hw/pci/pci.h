// PCI functions and buses: configuration space with its write, check and used masks, base address
// registers mapped into the port or physical space whenever the guest reprograms them (clipped by
// the windows of the bridges above), the four INTx pins routed through the buses, capabilities,
// bus reset and saved state; the PCI device kinds with their generic init, exit and unplug,
// option ROMs in ROM BARs, the "pci-bridge", address parsing, board NICs and the listings.
// Not modelled: PCI domains other than 0 carrying functions, MSI (only MSI-X, see msix.h),
// bridged buses other than those made by pci_bridge_create. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/core/odev.h"

struct Monitor;
struct OObject;
struct PCIBusState;
struct PCIDevice;
struct StateFieldType;
struct StateStream;
struct LegacyNicSlot;

// ---- configuration-space layout ----
constexpr uint32_t PCI_CONFIG_SPACE_SIZE = 256;
constexpr uint32_t PCIE_CONFIG_SPACE_SIZE = 4096;
constexpr uint32_t PCI_CONFIG_HEADER_SIZE = 0x40;
constexpr int PCI_NUM_REGIONS = 7;  // BARs 0-5 and the expansion ROM
constexpr int PCI_ROM_SLOT = 6;
constexpr int PCI_NUM_PINS = 4;
constexpr int PCI_DEVFN_MAX = 256;
constexpr int PCI_SLOT_COUNT = 32;

enum PCIConfigOffset : uint32_t {
    PCI_VENDOR_ID = 0x00,
    PCI_DEVICE_ID = 0x02,
    PCI_COMMAND = 0x04,
    PCI_STATUS = 0x06,
    PCI_REVISION_ID = 0x08,
    PCI_CLASS_PROG = 0x09,
    PCI_CLASS_DEVICE = 0x0A,
    PCI_CACHE_LINE_SIZE = 0x0C,
    PCI_LATENCY_TIMER = 0x0D,
    PCI_HEADER_TYPE = 0x0E,
    PCI_BASE_ADDRESS_0 = 0x10,
    PCI_PRIMARY_BUS = 0x18,
    PCI_SECONDARY_BUS = 0x19,
    PCI_SUBORDINATE_BUS = 0x1A,
    PCI_IO_BASE = 0x1C,
    PCI_IO_LIMIT = 0x1D,
    PCI_SEC_STATUS = 0x1E,
    PCI_MEMORY_BASE = 0x20,
    PCI_MEMORY_LIMIT = 0x22,
    PCI_PREF_MEMORY_BASE = 0x24,
    PCI_PREF_MEMORY_LIMIT = 0x26,
    PCI_PREF_BASE_UPPER32 = 0x28,
    PCI_PREF_LIMIT_UPPER32 = 0x2C,
    PCI_SUBSYSTEM_VENDOR_ID = 0x2C,
    PCI_SUBSYSTEM_ID = 0x2E,
    PCI_ROM_ADDRESS = 0x30,
    PCI_IO_BASE_UPPER16 = 0x30,
    PCI_IO_LIMIT_UPPER16 = 0x32,
    PCI_CAPABILITY_LIST = 0x34,
    PCI_ROM_ADDRESS1 = 0x38,  // bridge header
    PCI_INTERRUPT_LINE = 0x3C,
    PCI_INTERRUPT_PIN = 0x3D,
    PCI_BRIDGE_CONTROL = 0x3E,
};

constexpr uint16_t PCI_COMMAND_IO = 0x1;
constexpr uint16_t PCI_COMMAND_MEMORY = 0x2;
constexpr uint16_t PCI_COMMAND_MASTER = 0x4;
constexpr uint8_t PCI_STATUS_INTERRUPT = 0x08;
constexpr uint8_t PCI_STATUS_CAP_LIST = 0x10;
constexpr uint8_t PCI_HEADER_TYPE_NORMAL = 0;
constexpr uint8_t PCI_HEADER_TYPE_BRIDGE = 1;
constexpr uint8_t PCI_HEADER_TYPE_MULTI_FUNCTION = 0x80;

constexpr uint8_t PCI_BAR_SPACE_IO = 0x01;
constexpr uint8_t PCI_BAR_MEM_TYPE_64 = 0x04;
constexpr uint8_t PCI_BAR_MEM_PREFETCH = 0x08;
constexpr uint32_t PCI_ROM_ADDRESS_ENABLE = 0x01;
constexpr uint64_t PCI_BAR_UNMAPPED = ~uint64_t(0);

constexpr uint16_t PCI_CLASS_STORAGE_IDE = 0x0101;
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

constexpr uint16_t PCI_DEFAULT_SUBSYSTEM_VENDOR = 0x1AF4;
constexpr uint16_t PCI_DEFAULT_SUBSYSTEM = 0x1100;

constexpr uint32_t PCI_CAP_FLAG_MSIX = 0x1;
constexpr uint32_t PCI_CAP_FLAG_EXPRESS = 0x2;

constexpr int pci_slot(int devfn) { return (devfn >> 3) & 0x1f; }
constexpr int pci_func(int devfn) { return devfn & 7; }
constexpr int pci_devfn(int slot, int func) { return (slot & 0x1f) << 3 | (func & 7); }

// ---- records ----
using PCIMapHook = void (*)(PCIDevice *dev, int region, uint64_t addr, uint64_t size, int type);
using PCIConfigReadHook = uint32_t (*)(PCIDevice *dev, uint32_t offset, int length);
using PCIConfigWriteHook = void (*)(PCIDevice *dev, uint32_t offset, uint32_t value, int length);
using PCISetIrqHook = void (*)(void *arg, int irq, int level);
using PCIMapIrqHook = int (*)(PCIDevice *dev, int pin);
using PCIHotplugHook = int (*)(PCIDevice *dev, int state);

struct PCIBarRegion {
    uint64_t addr;         // PCI_BAR_UNMAPPED when not mapped
    uint64_t size;         // power of two; 0: the BAR does not exist
    uint64_t mapped_size;  // after the bridge windows; 0 when they removed the whole range
    uint8_t type;          // PCI_BAR_SPACE_IO, PCI_BAR_MEM_TYPE_64, PCI_BAR_MEM_PREFETCH
    PCIMapHook map_hook;
};

struct PCIDevice {
    DeviceState odev;
    uint8_t *config;      // 256 or 4096 bytes, little-endian fields
    uint8_t *check_mask;  // bits a loaded image must reproduce (unless guest-writable)
    uint8_t *write_mask;  // bits a configuration write may change
    uint8_t *used_map;    // 0xFF for every byte a capability occupies
    PCIBusState *bus;
    int32_t devfn;        // property "addr"; -1: automatic
    char name[64];
    PCIBarRegion bars[PCI_NUM_REGIONS];
    PCIConfigReadHook cfg_read_hook;
    PCIConfigWriteHook cfg_write_hook;
    IrqLine **intx;       // INTA..INTD, handled by pci_intx_set
    uint8_t irq_state;    // bit n: pin n asserted
    uint32_t cap_flags;
    // MSI-X (msix.h); zero without it.
    uint8_t msix_cap_offset;
    int msix_vector_count;
    uint8_t *msix_table;  // one 4096-byte page: the table, then the pending bits from 0x800
    int msix_io_slot;
    int *msix_use_count;  // 32 entries
    uint32_t msix_region_size;
    int32_t version_id;
    char *romfile;        // property "romfile"
    uint32_t rom_ram_offset;
    uint32_t rombar;      // property "rombar"
};
ODEV_CHECK_EMBEDDED(PCIDevice, odev);

struct PCIBusState {
    DeviceBus qbus;
    int first_devfn;
    PCISetIrqHook irq_set_hook;  // root buses only; others forward through their bridge
    PCIMapIrqHook irq_map_hook;
    PCIHotplugHook hotplug_hook;
    void *irq_hook_arg;
    PCIDevice *slots[PCI_DEVFN_MAX];
    PCIDevice *bridge;           // null for a root bus
    PCIBusState *child;          // buses bridged from this one, newest first
    PCIBusState *sibling_link;
    int nirq;
    int *irq_count;              // per bus line, the asserted pins routed to it
};
ODEV_CHECK_EMBEDDED(PCIBusState, qbus);

struct PciRootEntry {
    int domain;
    PCIBusState *bus;
    PciRootEntry *next;
};

struct PCIDeviceKind {
    DeviceKind odev;
    int (*pci_init)(PCIDevice *dev);
    int (*pci_exit)(PCIDevice *dev);
    PCIConfigReadHook cfg_read_hook;
    PCIConfigWriteHook cfg_write_hook;
    uint8_t header_type;
    int is_express;
    const char *default_romfile;
};
ODEV_CHECK_EMBEDDED(PCIDeviceKind, odev);

inline PCIDevice *pci_from_odev(DeviceState *dev) { return odev_outer<PCIDevice>(dev); }
inline PCIBusState *pci_bus_from_odev(DeviceBus *bus) { return odev_outer<PCIBusState>(bus); }

inline uint32_t pci_config_size(const PCIDevice *dev)
{
    return dev->cap_flags & PCI_CAP_FLAG_EXPRESS ? PCIE_CONFIG_SPACE_SIZE : PCI_CONFIG_SPACE_SIZE;
}

// Little-endian fields of configuration space (and of any byte array).
inline uint16_t pci_get_word(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t pci_get_long(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t pci_get_quad(const uint8_t *p) { return pci_get_long(p) | uint64_t(pci_get_long(p + 4)) << 32; }
inline void pci_set_word(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void pci_set_long(uint8_t *p, uint32_t v)
{
    pci_set_word(p, uint16_t(v));
    pci_set_word(p + 2, uint16_t(v >> 16));
}
inline void pci_set_quad(uint8_t *p, uint64_t v)
{
    pci_set_long(p, uint32_t(v));
    pci_set_long(p + 4, uint32_t(v >> 32));
}

// ---- pci.cpp: buses ----
extern BusKind pci_bus_kind;  // "PCI" (pci-kind.cpp)

void pci_bus_init_inplace(PCIBusState *bus, DeviceState *parent, const char *name, int first_devfn);
PCIBusState *pci_bus_create(DeviceState *parent, const char *name, int first_devfn);
void pci_bus_set_irq_routing(PCIBusState *bus, PCISetIrqHook irq_set_hook, PCIMapIrqHook irq_map_hook, void *arg,
                             int nirq);
PCIBusState *pci_bus_create_with_routing(DeviceState *parent, const char *name, PCISetIrqHook irq_set_hook,
                                         PCIMapIrqHook irq_map_hook, void *arg, int first_devfn, int nirq);
void pci_bus_enable_hotplug(PCIBusState *bus, PCIHotplugHook hook);
int pci_bus_number(PCIBusState *bus);
PCIDevice *pci_bus_bridge(PCIBusState *bus);
// Slots whose function 0 is free, where an automatic placement can still put a device.
int pci_bus_free_slots(const PCIBusState *bus);
PciRootEntry *pci_root_list();
PCIBusState *pci_root_bus_find(int domain);
PCIBusState *pci_bus_find(PCIBusState *bus, int number);
PCIDevice *pci_function_find(PCIBusState *bus, int bus_number, int slot, int function);
void pci_bus_for_each_function(PCIBusState *bus, int number, void (*callback)(PCIBusState *bus, PCIDevice *dev));
void pci_bus_on_reset(void *bus);
void pci_bus_tree_remap(PCIBusState *bus);

// ---- pci.cpp: functions ----
PCIDevice *pci_function_attach(PCIDevice *dev, PCIBusState *bus, const char *name, int devfn,
                               PCIConfigReadHook read_hook, PCIConfigWriteHook write_hook, uint8_t header_type);
PCIDevice *pci_register_plain_device(PCIBusState *bus, const char *name, size_t record_size, int devfn,
                                     PCIConfigReadHook read_hook, PCIConfigWriteHook write_hook);
// Releases what pci_function_attach set up: mappings, pins, slot and arrays (the generic exit).
void pci_function_detach(PCIDevice *dev);
void pci_declare_bar(PCIDevice *dev, int region, uint64_t size, uint8_t type, PCIMapHook map_hook);
uint32_t pci_bar_offset(const PCIDevice *dev, int region);
uint32_t pci_default_read_config(PCIDevice *dev, uint32_t offset, int length);
void pci_default_write_config(PCIDevice *dev, uint32_t offset, uint32_t value, int length);
void pci_bridge_config_write(PCIDevice *dev, uint32_t offset, uint32_t value, int length);
void pci_update_bar_mappings(PCIDevice *dev);
void pci_intx_set(void *dev, int pin, int level);

// The forwarding window of a bridge for a region of that type: [*base, *limit].
void pci_bridge_window(const PCIDevice *bridge, uint8_t type, uint64_t *base, uint64_t *limit);

int pci_capability_add(PCIDevice *dev, uint8_t id, uint8_t size);
void pci_capability_remove(PCIDevice *dev, uint8_t id, uint8_t size);
uint8_t pci_capability_find(PCIDevice *dev, uint8_t id);
void pci_capability_reserve(PCIDevice *dev, uint32_t offset, uint32_t size);

// Saved state: "PCIDevice" (inside device models' own state) and "PCIBUS".
extern const StateFieldType vmstate_info_pci_config;
extern const StateFieldType vmstate_info_pci_irq_state;
extern const StateDescription vmstate_pci_device;
extern const StateDescription vmstate_pcie_device;
extern const StateDescription vmstate_pci_bus;
void pci_device_state_save(PCIDevice *dev, StateStream *s);
int pci_device_state_load(PCIDevice *dev, StateStream *s);

// ---- pci-kind.cpp: device kinds, option ROMs, NICs ----
void pci_register_kind(PCIDeviceKind *kind);
void pci_register_kinds(PCIDeviceKind *kinds);
int pci_kind_init(DeviceState *dev, DeviceKind *kind);
int pci_kind_exit(DeviceState *dev);
int pci_kind_unplug(DeviceState *dev);
int pci_add_option_rom(PCIDevice *dev);
void pci_rom_bar_map(PCIDevice *dev, int region, uint64_t addr, uint64_t size, int type);
PCIDevice *pci_new_device(PCIBusState *bus, int devfn, const char *name);
PCIDevice *pci_new_device_init(PCIBusState *bus, int devfn, const char *name);
PCIDevice *pci_nic_create(LegacyNicSlot *slot, const char *default_model, const char *default_address);
PCIDevice *pci_nic_init_or_exit(LegacyNicSlot *slot, const char *default_model, const char *default_address);

// ---- pci-bridge.cpp ----
struct PCIBridge {
    PCIDevice dev;
    PCIBusState sec_bus;
    uint32_t vendorid;
    uint32_t deviceid;
};
ODEV_CHECK_EMBEDDED(PCIBridge, dev);

int pci_bridge_kind_init(PCIDevice *dev);
PCIBusState *pci_bridge_create(PCIBusState *bus, int devfn, uint16_t vendor, uint16_t device,
                               PCIMapIrqHook irq_map_hook, const char *name);

// ---- pci-info.cpp: addresses and listings ----
int pci_address_parse(const char *text, int *domain, int *bus, unsigned *slot);
int pci_monitor_address_parse(Monitor *mon, const char *text, int *domain, int *bus, unsigned *slot);
PCIBusState *pci_bus_for_address(int *devfn, const char *text);
// Class text of a function: the class table's name or "Class %04x".
void pci_class_text(const PCIDevice *dev, char *buf, size_t len);
void pci_bus_print_device(Monitor *mon, DeviceState *dev, int indent);
// The "info" item "pci" ("show PCI info").
void pci_info_print(Monitor *mon);
void pci_info_print_function(Monitor *mon, PCIBusState *bus, PCIDevice *dev);

// pci-hotplug.cpp: the monitor's hot-plug commands (pci_add, pci_del, drive_add), a drive made
// from a drive option text for the current machine, and attaching a drive to a PCI SCSI adapter
// (0, or -1 after the message; with report set "OK bus %d, unit %d" is said).
DriveConfig *hotplug_drive_create(const char *opts_text);
int hotplug_scsi_attach(DeviceState *adapter, DriveConfig *drive, int report);
int pci_hot_remove(Monitor *mon, const char *address);
void pci_device_hot_add(Monitor *mon, const ODict *args, OObject **ret_data);
void pci_device_hot_add_print(Monitor *mon, const OObject *data);
void pci_device_hot_remove_command(Monitor *mon, const ODict *args, OObject **ret_data);
void pci_drive_add_command(Monitor *mon, const ODict *args);
