// The MMCONFIG window of a PCI Express host bridge: bus, slot and function decoded from the offset
// into the window, 4096 bytes of configuration space per function.
#include "core/cutils.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"

namespace {

// The window is mapped with region offset 0, so addr is the offset from window_base.
PCIDevice *function_for_offset(PCIeHostBridge *host, uint32_t o)
{
    return pci_function_find(host->host.bus, int((o >> 20) & 0x1FF), int((o >> 15) & 0x1F), int((o >> 12) & 7));
}

template <int Len> uint32_t window_read(void *opaque, uint64_t addr)
{
    auto *host = static_cast<PCIeHostBridge *>(opaque);
    const uint32_t o = uint32_t(addr);
    PCIDevice *dev = function_for_offset(host, o);
    if (!dev)
        return 0xFFFFFFFFu;
    return dev->cfg_read_hook(dev, o & 0xFFF, Len);
}

template <int Len> void window_write(void *opaque, uint64_t addr, uint32_t value)
{
    auto *host = static_cast<PCIeHostBridge *>(opaque);
    const uint32_t o = uint32_t(addr);
    if (PCIDevice *dev = function_for_offset(host, o))
        dev->cfg_write_hook(dev, o & 0xFFF, value, Len);
}

} // namespace

int pcie_host_setup(PCIeHostBridge *host)
{
    host->window_base = ~uint64_t(0);
    static const IoMemReadFn reads[3] = {window_read<1>, window_read<2>, window_read<4>};
    static const IoMemWriteFn writes[3] = {window_write<1>, window_write<2>, window_write<4>};
    host->window_io_slot = io_mem_register(reads, writes, host);
    return host->window_io_slot < 0 ? -1 : 0;
}

void pcie_host_mmcfg_map(PCIeHostBridge *host, uint64_t base, uint32_t size)
{
    ORVA_ASSERT(!(size & (size - 1)));
    ORVA_ASSERT(size >= (1ULL << 20));
    ORVA_ASSERT(size <= (1ULL << 28));
    host->window_base = base;
    host->window_size = size;
    phys_mem_register_range(base, size, uint32_t(host->window_io_slot), 0);
}

void pcie_host_window_unmap(PCIeHostBridge *host)
{
    if (host->window_base == ~uint64_t(0))
        return;
    phys_mem_register_range(host->window_base, uint32_t(host->window_size), PHYS_UNASSIGNED, 0);
    host->window_base = ~uint64_t(0);
}

void pcie_host_window_update(PCIeHostBridge *host, int enable, uint64_t base, uint32_t size)
{
    pcie_host_window_unmap(host);
    if (enable)
        pcie_host_mmcfg_map(host, base, size);
}
