// MSI-X: capability set-up and removal, the table page and its handlers, masking and pending
// bits, vector use counts, message delivery, configuration-write reaction, reset and saved state.
#include "hw/pci/msix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/cutils.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/pci/pci.h"
#include "state/state-stream.h"

// Gives a PCI function MSI-X interrupts through a page of vector entries and pending bits that the
// guest programs in a memory BAR. msix_setup builds the page and the capability, then sets the
// presence flag that later calls test. A device claims a vector before signalling it; a signal
// becomes a 32-bit memory write, or a pending bit while the vector is masked. Held-back messages
// go out when a table or configuration write lifts the mask. Load and reset zero the use counts,
// so claims have to be made again afterwards.
int msix_available;

namespace {

uint8_t *msix_control_high(PCIDevice *dev) { return dev->config + dev->msix_cap_offset + MSIX_CONTROL_OFFSET + 1; }

bool msix_function_masked(PCIDevice *dev) { return *msix_control_high(dev) & MSIX_MASKALL_MASK; }

bool msix_vector_masked(PCIDevice *dev, unsigned v)
{
    return msix_function_masked(dev) ||
           (dev->msix_table[v * MSIX_ENTRY_SIZE + MSIX_ENTRY_VECTOR_CTRL] & MSIX_VECTOR_MASK);
}

// One bit per vector, lowest first: vector 10 is mask 0x04 in page byte 0x801.
uint8_t *msix_pending_byte(PCIDevice *dev, unsigned v) { return dev->msix_table + MSIX_PAGE_PENDING + v / 8; }
uint8_t msix_pending_bit(unsigned v) { return uint8_t(1u << (v % 8)); }
bool msix_is_pending(PCIDevice *dev, unsigned v) { return *msix_pending_byte(dev, v) & msix_pending_bit(v); }
void msix_set_pending(PCIDevice *dev, unsigned v) { *msix_pending_byte(dev, v) |= msix_pending_bit(v); }
void msix_clear_pending(PCIDevice *dev, unsigned v) { *msix_pending_byte(dev, v) &= uint8_t(~msix_pending_bit(v)); }

void msix_mask_all_entries(PCIDevice *dev)
{
    for (int v = 0; v < dev->msix_vector_count; v++)
        dev->msix_table[unsigned(v) * MSIX_ENTRY_SIZE + MSIX_ENTRY_VECTOR_CTRL] |= MSIX_VECTOR_MASK;
}

void msix_free_page(PCIDevice *dev)
{
    mem_free(dev->msix_table);
    dev->msix_table = nullptr;
    mem_free(dev->msix_use_count);
    dev->msix_use_count = nullptr;
}

} // namespace

// ---- the table page ----

// The range mapped for the page may be longer than the page; what lies beyond it is not the
// table and reads as 0.
uint32_t msix_table_read32(void *opaque, uint64_t addr)
{
    auto *dev = static_cast<PCIDevice *>(opaque);
    if (addr >= MSIX_PAGE_SIZE || !dev->msix_table)
        return 0;
    return pci_get_long(dev->msix_table + (addr & 0xFFC));
}

void msix_table_write32(void *opaque, uint64_t addr, uint32_t value)
{
    auto *dev = static_cast<PCIDevice *>(opaque);
    if (addr >= MSIX_PAGE_SIZE || !dev->msix_table)
        return;
    const uint32_t o = uint32_t(addr) & 0xFFC;
    pci_set_long(dev->msix_table + o, value);
    // While the whole function is masked nothing can be sent. msix_config_written goes through the
    // pending vectors once that mask is lifted.
    if (msix_function_masked(dev))
        return;
    const unsigned v = o / MSIX_ENTRY_SIZE;
    if (v >= unsigned(dev->msix_vector_count))
        return;
    // Tested after the store, so the write that unmasks a vector also sends its pending message,
    // using the entry's new contents.
    if (!msix_vector_masked(dev, v) && msix_is_pending(dev, v)) {
        msix_clear_pending(dev, v);
        msix_signal(dev, v);
    }
}

uint32_t msix_table_read_refused(void *, uint64_t)
{
    fprintf(stderr, "MSI-X: only dword read is allowed!\n");
    return 0;
}

void msix_table_write_refused(void *, uint64_t, uint32_t)
{
    fprintf(stderr, "MSI-X: only dword write is allowed!\n");
}

// ---- set-up and removal ----

int msix_setup(PCIDevice *dev, unsigned short vectors, unsigned bar_number, unsigned region_size)
{
    if (!msix_available)
        return -EOPNOTSUPP;
    if (vectors > MSIX_MAX_VECTORS)
        return -EINVAL;
    dev->msix_use_count = mem_new_zeroed<int>(MSIX_MAX_VECTORS);
    dev->msix_table = static_cast<uint8_t *>(mem_alloc_zeroed(MSIX_PAGE_SIZE));
    dev->msix_vector_count = vectors;
    msix_mask_all_entries(dev);
    static const IoMemReadFn reads[3] = {msix_table_read_refused, msix_table_read_refused, msix_table_read32};
    static const IoMemWriteFn writes[3] = {msix_table_write_refused, msix_table_write_refused, msix_table_write32};
    dev->msix_io_slot = io_mem_register(reads, writes, dev);
    if (dev->msix_io_slot == -1) {
        dev->msix_vector_count = 0;
        msix_free_page(dev);
        return -EBUSY;
    }
    int ret;
    uint32_t table_offset, new_size;
    // The count is at most 32 here, so this catches 0 alone: 0 - 1 in 16 bits is 65535.
    if (uint16_t(vectors - 1) >= 2048) {
        ret = -EINVAL;
    } else if (region_size > 0x80000000u) {
        ret = -ENOSPC;
    } else {
        // The table goes behind the BAR's existing contents. A size of 0 gives offset 0 in a
        // 0x1000 BAR, 0x800 gives offset 0x1000 in 0x2000, and 0x4000 gives offset 0x4000 in
        // 0x8000.
        if (region_size == 0) {
            table_offset = 0;
            new_size = MSIX_PAGE_SIZE;
        } else if (region_size < MSIX_PAGE_SIZE) {
            table_offset = MSIX_PAGE_SIZE;
            new_size = 2 * MSIX_PAGE_SIZE;
        } else {
            table_offset = region_size;
            new_size = 2 * region_size;
        }
        ret = pci_capability_add(dev, PCI_CAP_ID_MSIX, MSIX_CAP_LENGTH);
        if (ret >= 0) {
            const uint32_t cap = uint32_t(ret);
            dev->msix_region_size = new_size;
            // The size field holds the count less one. The low three bits of both offset words
            // carry the BAR number: a table at 0x4000 in BAR 1 gives 0x4001, and 0x4801 for the
            // pending bits.
            pci_set_word(dev->config + cap + MSIX_CONTROL_OFFSET, uint16_t(vectors - 1));
            pci_set_long(dev->config + cap + MSIX_TABLE_OFFSET, table_offset | bar_number);
            pci_set_long(dev->config + cap + MSIX_PBA_OFFSET, (table_offset + MSIX_PAGE_PENDING) | bar_number);
            dev->msix_cap_offset = uint8_t(cap);
            dev->write_mask[cap + MSIX_CONTROL_OFFSET + 1] |= MSIX_ENABLE_MASK | MSIX_MASKALL_MASK;
            dev->cap_flags |= PCI_CAP_FLAG_MSIX;
            return 0;
        }
    }
    dev->msix_vector_count = 0;
    io_mem_unregister(dev->msix_io_slot);
    dev->msix_io_slot = 0;
    msix_free_page(dev);
    return ret;
}

uint32_t msix_region_size_get(PCIDevice *dev) { return msix_is_present(dev) ? dev->msix_region_size : 0; }

void msix_region_map(PCIDevice *dev, int region, uint64_t addr, uint64_t size, int)
{
    if (!msix_is_present(dev))
        return;
    // Reads back what msix_setup stored: the BAR number in the low three bits, the page offset
    // above them. Another BAR, or one that ends before the page, maps nothing.
    const uint32_t t = pci_get_long(dev->config + dev->msix_cap_offset + MSIX_TABLE_OFFSET);
    if (uint32_t(region) != (t & 7))
        return;
    const uint32_t off = t & ~uint32_t(0xFFF);
    if (size <= off)
        return;
    phys_mem_register_range(addr + off, uint32_t(size - off), uint32_t(dev->msix_io_slot), 0);
}

int msix_teardown(PCIDevice *dev)
{
    if (!msix_is_present(dev))
        return 0;
    pci_capability_remove(dev, PCI_CAP_ID_MSIX, MSIX_CAP_LENGTH);
    dev->msix_cap_offset = 0;
    // Has to run while the presence flag is set and the page and vector count still exist: it
    // returns at once without the flag, and it clears pending bits in the page.
    msix_release_all_vectors(dev);
    dev->msix_vector_count = 0;
    io_mem_unregister(dev->msix_io_slot);
    dev->msix_io_slot = 0;
    msix_free_page(dev);
    dev->cap_flags &= ~PCI_CAP_FLAG_MSIX;
    return 0;
}

int msix_is_present(PCIDevice *dev) { return (dev->cap_flags & PCI_CAP_FLAG_MSIX) != 0; }

int msix_is_enabled(PCIDevice *dev) { return msix_is_present(dev) && (*msix_control_high(dev) & MSIX_ENABLE_MASK); }

// ---- vectors and delivery ----

int msix_vector_claim(PCIDevice *dev, unsigned vector)
{
    if (vector >= unsigned(dev->msix_vector_count))
        return -EINVAL;
    // Claims are counted, so several users can share a vector. msix_signal ignores a vector whose
    // count is 0.
    dev->msix_use_count[vector]++;
    return 0;
}

void msix_vector_release(PCIDevice *dev, unsigned vector)
{
    if (vector >= unsigned(dev->msix_vector_count) || !dev->msix_use_count[vector])
        return;
    // The last release drops a pending message, so a later claimant does not get one meant for the
    // previous user.
    if (--dev->msix_use_count[vector] == 0)
        msix_clear_pending(dev, vector);
}

void msix_release_all_vectors(PCIDevice *dev)
{
    if (!msix_is_present(dev))
        return;
    for (int v = 0; v < dev->msix_vector_count; v++) {
        dev->msix_use_count[v] = 0;
        msix_clear_pending(dev, unsigned(v));
    }
}

void msix_signal(PCIDevice *dev, unsigned vector)
{
    if (vector >= unsigned(dev->msix_vector_count) || !dev->msix_use_count[vector])
        return;
    if (msix_vector_masked(dev, vector)) {
        // Repeated signals while masked merge into one bit, and so into one message.
        msix_set_pending(dev, vector);
        return;
    }
    const uint8_t *entry = dev->msix_table + vector * MSIX_ENTRY_SIZE;
    const uint64_t address = uint64_t(pci_get_long(entry + MSIX_ENTRY_UPPER_ADDR)) << 32 |
                             pci_get_long(entry + MSIX_ENTRY_LOWER_ADDR);
    phys_store_u32(address, pci_get_long(entry + MSIX_ENTRY_DATA));
}

void msix_config_written(PCIDevice *dev, uint32_t offset, uint32_t, int length)
{
    if (!msix_is_present(dev))
        return;
    const uint32_t control_high = dev->msix_cap_offset + MSIX_CONTROL_OFFSET + 1;
    // Goes on only if the write covered the byte with the enable and mask-all bits. With the
    // capability at 0x40 that byte is 0x43: a two-byte write at 0x42 reaches it, a one-byte write
    // there does not. The new value is taken from config, so it must already be stored.
    if (offset > control_high || uint64_t(offset) + uint32_t(length) <= control_high)
        return;
    if (!msix_is_enabled(dev))
        return;
    // With MSI-X enabled the function signals by messages, so a level left on its INTx line is
    // dropped.
    irq_set_level(dev->intx[0], 0);
    if (msix_function_masked(dev))
        return;
    for (int v = 0; v < dev->msix_vector_count; v++) {
        if (!msix_vector_masked(dev, unsigned(v)) && msix_is_pending(dev, unsigned(v))) {
            msix_clear_pending(dev, unsigned(v));
            msix_signal(dev, unsigned(v));
        }
    }
}

// ---- reset and saved state ----

void msix_reset_state(PCIDevice *dev)
{
    if (!msix_is_present(dev))
        return;
    msix_release_all_vectors(dev);
    const uint32_t control_high = dev->msix_cap_offset + MSIX_CONTROL_OFFSET + 1;
    dev->config[control_high] &= uint8_t(~dev->write_mask[control_high]);
    memset(dev->msix_table, 0, MSIX_PAGE_SIZE);
    // The memset left the vector control words 0, which means unmasked, so the mask bits have to
    // be set after it.
    msix_mask_all_entries(dev);
}

void msix_state_save(PCIDevice *dev, StateStream *s)
{
    if (!msix_is_present(dev))
        return;
    const int n = dev->msix_vector_count;
    stream_put_bytes(s, dev->msix_table, n * int(MSIX_ENTRY_SIZE));
    // Rounded up to whole bytes: 9 vectors take 2. No count is stored, so the loading side needs
    // the same vector count.
    stream_put_bytes(s, dev->msix_table + MSIX_PAGE_PENDING, (n + 7) / 8);
}

void msix_state_load(PCIDevice *dev, StateStream *s)
{
    if (!msix_is_present(dev))
        return;
    // Comes before the reads because it clears the pending bits and would wipe the loaded ones. It
    // also zeroes the use counts, which the stream does not hold.
    msix_release_all_vectors(dev);
    const int n = dev->msix_vector_count;
    stream_get_bytes(s, dev->msix_table, n * int(MSIX_ENTRY_SIZE));
    stream_get_bytes(s, dev->msix_table + MSIX_PAGE_PENDING, (n + 7) / 8);
}
