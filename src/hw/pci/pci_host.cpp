// The configuration-address and configuration-data register pair of a PCI host bridge, as I/O
// ports and as memory-mapped registers.
#include "hw/pci/pci_host.h"

#include "core/cutils.h"
#include "exec/ioport.h"
#include "hw/pci/pci.h"

namespace {

// Splits the address into bus (bits 16-23), slot (bits 11-15) and function (bits 8-10). For
// example, 0x80010B10 selects bus 1, slot 1, function 3, and leaves offset 0x10 for the caller.
PCIDevice *function_for_address(PCIBusState *bus, uint32_t a)
{
    return pci_function_find(bus, int((a >> 16) & 0xFF), int((a >> 11) & 0x1F), int((a >> 8) & 7));
}

// Four bytes need their own case because shifting a 32-bit value by 32 is undefined. Lengths 1 and
// 2 give 0xFF and 0xFFFF.
constexpr uint32_t width_ones(int len) { return len == 4 ? 0xFFFFFFFFu : (1u << (8 * len)) - 1; }

// Data-register access of len bytes at byte k of the register.
uint32_t data_read(PCIHostBridge *host, unsigned k, int len)
{
    // With the enable bit clear, the read never reaches the bus and returns ones in the width of
    // the access.
    if (!(host->config_address & PCI_CONFIG_ADDRESS_ENABLE))
        return width_ones(len);
    // The latched address names a dword and k picks the byte in it: offset 0x3C with k = 1 reads
    // 0x3D, the interrupt pin.
    return pci_data_read(host->bus, host->config_address | k, len);
}

void data_write(PCIHostBridge *host, unsigned k, uint32_t value, int len)
{
    if (host->config_address & PCI_CONFIG_ADDRESS_ENABLE)
        pci_data_store(host->bus, host->config_address | k, value, len);
}

// The low two port bits serve as the byte index, so the register's base port must be a multiple of
// four.
template <int Len> uint32_t data_port_read(void *opaque, uint32_t port)
{
    return data_read(static_cast<PCIHostBridge *>(opaque), port & 3, Len);
}
template <int Len> void data_port_write(void *opaque, uint32_t port, uint32_t value)
{
    data_write(static_cast<PCIHostBridge *>(opaque), port & 3, value, Len);
}
template <int Len> uint32_t data_mmio_read(void *opaque, uint64_t addr)
{
    return data_read(static_cast<PCIHostBridge *>(opaque), unsigned(addr & 3), Len);
}
template <int Len> void data_mmio_write(void *opaque, uint64_t addr, uint32_t value)
{
    data_write(static_cast<PCIHostBridge *>(opaque), unsigned(addr & 3), value, Len);
}

uint32_t addr_port_read(void *opaque, uint32_t) { return static_cast<PCIHostBridge *>(opaque)->config_address; }
void addr_port_write(void *opaque, uint32_t, uint32_t value)
{
    static_cast<PCIHostBridge *>(opaque)->config_address = value;
}
uint32_t addr_mmio_read(void *opaque, uint64_t) { return static_cast<PCIHostBridge *>(opaque)->config_address; }
void addr_mmio_write(void *opaque, uint64_t, uint32_t value)
{
    static_cast<PCIHostBridge *>(opaque)->config_address = value;
}

} // namespace

// Does not test the enable bit; data_read does that before calling. An absent function yields 32
// one bits whatever len is.
uint32_t pci_data_read(PCIBusState *bus, uint32_t address, int len)
{
    ORVA_ASSERT(len == 1 || len == 2 || len == 4);
    PCIDevice *dev = function_for_address(bus, address);
    if (!dev)
        return 0xFFFFFFFFu;
    // The mask limits this path to the first 256 bytes, even for a function with a 4096-byte
    // configuration space.
    return dev->cfg_read_hook(dev, address & 0xFF, len);
}

// A write to an absent function is dropped silently.
void pci_data_store(PCIBusState *bus, uint32_t address, uint32_t value, int len)
{
    PCIDevice *dev = function_for_address(bus, address);
    if (dev)
        dev->cfg_write_hook(dev, address & 0xFF, value, len);
}

// Registers the address port for four-byte accesses only, unlike the data port, which takes all
// three widths. The host becomes the handlers' opaque pointer, so it must outlive the
// registration.
void pci_host_addr_port_register(uint32_t port, PCIHostBridge *host)
{
    register_ioport_write(port, 4, 4, addr_port_write, host);
    register_ioport_read(port, 4, 4, addr_port_read, host);
}

void pci_host_data_port_register(uint32_t port, PCIHostBridge *host)
{
    register_ioport_write(port, 4, 1, data_port_write<1>, host);
    register_ioport_write(port, 4, 2, data_port_write<2>, host);
    register_ioport_write(port, 4, 4, data_port_write<4>, host);
    register_ioport_read(port, 4, 1, data_port_read<1>, host);
    register_ioport_read(port, 4, 2, data_port_read<2>, host);
    register_ioport_read(port, 4, 4, data_port_read<4>, host);
}

// One handler fills all three width entries, since it ignores the address and moves the whole
// register.
int pci_host_addr_mmio_register(PCIHostBridge *host)
{
    static const IoMemReadFn reads[3] = {addr_mmio_read, addr_mmio_read, addr_mmio_read};
    static const IoMemWriteFn writes[3] = {addr_mmio_write, addr_mmio_write, addr_mmio_write};
    return io_mem_register(reads, writes, host);
}

// Entries run in the order 1, 2, 4 bytes, and each handler's Len must match its position.
int pci_host_data_mmio_register(PCIHostBridge *host)
{
    static const IoMemReadFn reads[3] = {data_mmio_read<1>, data_mmio_read<2>, data_mmio_read<4>};
    static const IoMemWriteFn writes[3] = {data_mmio_write<1>, data_mmio_write<2>, data_mmio_write<4>};
    return io_mem_register(reads, writes, host);
}
