// Test helpers for virtio: a guest-side driver that lays out a legacy ring in test RAM, posts
// direct and indirect chains and reads back the used ring.
#pragma once

#include <cstdint>
#include <vector>

#include "exec/memory.h"
#include "hw/virtio/virtio.h"
#include "storage_test_util.h"

namespace virtiotest {

struct Buf {
    uint64_t addr;
    uint32_t len;
    bool write;  // device-writable
};

// The guest's view of one queue: the ring at base in the test RAM, descriptors handed out in order.
struct GuestRing {
    uint64_t base;
    unsigned size;
    unsigned next_desc = 0;
    uint16_t avail_idx = 0;

    GuestRing(uint64_t base_, unsigned size_) : base(base_), size(size_)
    {
        storagetest::guest_memory();
        std::vector<uint8_t> zero(used() + 4 + 8 * size - base, 0);
        phys_mem_write(base, zero.data(), int(zero.size()));
    }
    uint64_t avail() const { return base + 16ull * size; }
    uint64_t used() const { return (avail() + 4 + 2ull * size + 4095) & ~uint64_t(4095); }

    static void write_desc(uint64_t table, unsigned i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next)
    {
        phys_store_u64(table + 16ull * i, addr);
        phys_store_u32(table + 16ull * i + 8, len);
        phys_store_u16(table + 16ull * i + 12, flags);
        phys_store_u16(table + 16ull * i + 14, next);
    }
    // Writes a chain of descriptors into table (from index first) and returns the head index.
    static void write_chain(uint64_t table, unsigned first, const std::vector<Buf> &bufs)
    {
        for (size_t k = 0; k < bufs.size(); k++) {
            uint16_t flags = uint16_t((bufs[k].write ? VRING_DESC_F_WRITE : 0) | (k + 1 < bufs.size() ? VRING_DESC_F_NEXT : 0));
            write_desc(table, unsigned(first + k), bufs[k].addr, bufs[k].len, flags, uint16_t(first + k + 1));
        }
    }
    void publish(unsigned head)
    {
        phys_store_u16(avail() + 4 + 2ull * (avail_idx % size), head);
        avail_idx++;
        phys_store_u16(avail() + 2, avail_idx);
    }
    // Posts a direct chain; returns its head.
    unsigned post(const std::vector<Buf> &bufs)
    {
        unsigned head = next_desc;
        write_chain(base, head, bufs);
        next_desc = (next_desc + unsigned(bufs.size())) % size;
        publish(head);
        return head;
    }
    // Posts one descriptor pointing at an indirect table at table_addr holding bufs.
    unsigned post_indirect(uint64_t table_addr, const std::vector<Buf> &bufs)
    {
        write_chain(table_addr, 0, bufs);
        unsigned head = next_desc;
        write_desc(base, head, table_addr, uint32_t(16 * bufs.size()), VRING_DESC_F_INDIRECT, 0);
        next_desc = (next_desc + 1) % size;
        publish(head);
        return head;
    }
    void set_avail_flags(uint16_t f) { phys_store_u16(avail(), f); }
    void set_avail_idx(uint16_t idx) { avail_idx = idx; phys_store_u16(avail() + 2, idx); }
    uint16_t used_idx() const { return uint16_t(phys_load_u16(used() + 2)); }
    uint32_t used_id(unsigned e) const { return phys_load_u32(used() + 4 + 8ull * (e % size)); }
    uint32_t used_len(unsigned e) const { return phys_load_u32(used() + 4 + 8ull * (e % size) + 4); }
};

}  // namespace virtiotest
