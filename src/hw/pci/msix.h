// MSI-X for any PCI function: the capability, the 4096-byte table page (vector entries, then the
// pending bits from 0x800) in one of the function's memory BARs, masking and pending rules, vector
// use counts, delivery as a 32-bit memory write (which the local APIC window turns into an
// interrupt), the reaction to configuration writes, reset and saved state. At most 32 vectors.
#pragma once

#include <cstdint>

struct PCIDevice;
struct StateStream;

constexpr uint8_t PCI_CAP_ID_MSIX = 0x11;
constexpr uint8_t MSIX_CAP_LENGTH = 12;
constexpr int MSIX_MAX_VECTORS = 32;
constexpr uint32_t MSIX_PAGE_SIZE = 0x1000;
constexpr uint32_t MSIX_PAGE_PENDING = 0x800;
constexpr uint32_t MSIX_ENTRY_SIZE = 16;
constexpr uint32_t MSIX_ENTRY_LOWER_ADDR = 0;
constexpr uint32_t MSIX_ENTRY_UPPER_ADDR = 4;
constexpr uint32_t MSIX_ENTRY_DATA = 8;
constexpr uint32_t MSIX_ENTRY_VECTOR_CTRL = 12;
constexpr uint8_t MSIX_VECTOR_MASK = 0x1;
// Capability fields, offsets from the capability.
constexpr uint32_t MSIX_CONTROL_OFFSET = 2;
constexpr uint32_t MSIX_TABLE_OFFSET = 4;
constexpr uint32_t MSIX_PBA_OFFSET = 8;
// Bits of the message control word's high byte (capability byte +3).
constexpr uint8_t MSIX_ENABLE_MASK = 0x80;
constexpr uint8_t MSIX_MASKALL_MASK = 0x40;

// Set to 1 by every local APIC initialisation; set-up is refused while no APIC can receive.
extern int msix_available;

// msix.cpp
int msix_setup(PCIDevice *dev, unsigned short vectors, unsigned bar_number, unsigned region_size);
uint32_t msix_region_size_get(PCIDevice *dev);
void msix_region_map(PCIDevice *dev, int region, uint64_t addr, uint64_t size, int type);
int msix_teardown(PCIDevice *dev);
int msix_is_present(PCIDevice *dev);
int msix_is_enabled(PCIDevice *dev);
int msix_vector_claim(PCIDevice *dev, unsigned vector);
void msix_vector_release(PCIDevice *dev, unsigned vector);
void msix_release_all_vectors(PCIDevice *dev);
void msix_signal(PCIDevice *dev, unsigned vector);
void msix_config_written(PCIDevice *dev, uint32_t offset, uint32_t value, int length);
void msix_state_save(PCIDevice *dev, StateStream *s);
void msix_state_load(PCIDevice *dev, StateStream *s);
void msix_reset_state(PCIDevice *dev);

// The table page's handlers (opaque: the function; addr: its low 12 bits are the page offset).
uint32_t msix_table_read32(void *opaque, uint64_t addr);
void msix_table_write32(void *opaque, uint64_t addr, uint32_t value);
uint32_t msix_table_read_refused(void *opaque, uint64_t addr);
void msix_table_write_refused(void *opaque, uint64_t addr, uint32_t value);
