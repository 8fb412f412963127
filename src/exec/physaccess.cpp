// Guest physical access without a CPU's TLB: byte-range copies, fixed-size loads and stores,
// ROM loading, the debugger's virtual copy, and DMA mappings with the single bounce buffer.
#include <cstdlib>
#include <cstring>

#include "cpu-x86/cpu.h"
#include "exec/cpu-target.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "exec/tb.h"

namespace {

// Where a guest physical page leads: its offset word and the address its slot handler sees
// for the page's first byte.
struct PageTarget {
    uint32_t word;
    uint64_t io_base;
};

PageTarget page_target(uint64_t addr)
{
    if (PhysPageEntry *p = phys_page_find(addr))
        return {p->offset_word, p->region_offset};
    // No leaf: the unassigned slot, which sees absolute addresses.
    return {PHYS_UNASSIGNED, addr & ~uint64_t(0xfff)};
}

uint8_t *ram_host(uint32_t word, uint64_t addr) { return ram_offset_to_host((word & PHYS_PAGE_MASK) | uint32_t(addr & 0xfff)); }

// A write into plain RAM: drop the translated code it covers and mark the page dirty.
void ram_written(uint32_t ram, uint32_t len)
{
    if (!ram_dirty_is_full(ram)) {
        tb_invalidate_range(ram, uint64_t(ram) + len, 0);
        ram_dirty_record_write(ram);
    }
}

// One device access of the widest aligned size that fits; returns the bytes moved.
unsigned io_access(unsigned slot, uint64_t a, uint8_t *buf, unsigned l, bool is_write)
{
    unsigned k, n;
    if (l >= 4 && !(a & 3))
        k = 2, n = 4;
    else if (l >= 2 && !(a & 1))
        k = 1, n = 2;
    else
        k = 0, n = 1;
    if (is_write) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; i++)
            v |= uint32_t(buf[i]) << (8 * i);
        io_mem_write(slot, k, a, v);
    } else {
        uint32_t v = io_mem_read(slot, k, a);
        for (unsigned i = 0; i < n; i++)
            buf[i] = uint8_t(v >> (8 * i));
    }
    return n;
}

struct BounceBuffer {
    uint8_t *buffer;
    uint64_t addr;
    uint32_t len;
};

BounceBuffer bounce;
PhysMapClient *map_clients;
// Clients being called back after a release; a callback may unregister one of them.
PhysMapClient *map_clients_calling;

} // namespace

void phys_mem_rw(uint64_t addr, void *buffer, int len, int is_write)
{
    uint8_t *buf = static_cast<uint8_t *>(buffer);
    while (len > 0) {
        unsigned l = 4096 - unsigned(addr & 0xfff);
        if (int(l) > len)
            l = unsigned(len);
        PageTarget t = page_target(addr);
        if (is_write ? !phys_word_is_ram(t.word) : phys_word_is_io(t.word)) {
            // Device pages, and ROM or ROM devices for writes (ROM drops them in its slot).
            l = io_access(phys_word_slot(t.word), (addr & 0xfff) + t.io_base, buf, l, is_write);
        } else if (is_write) {
            uint32_t ram = (t.word & PHYS_PAGE_MASK) | uint32_t(addr & 0xfff);
            memcpy(ram_offset_to_host(ram), buf, l);
            ram_written(ram, l);
        } else {
            memcpy(buf, ram_host(t.word, addr), l);
        }
        len -= int(l);
        buf += l;
        addr += l;
    }
}

void phys_mem_write_rom(uint64_t addr, const void *buffer, int len)
{
    const uint8_t *buf = static_cast<const uint8_t *>(buffer);
    while (len > 0) {
        unsigned l = 4096 - unsigned(addr & 0xfff);
        if (int(l) > len)
            l = unsigned(len);
        uint32_t word = page_target(addr).word;
        if (phys_word_is_ram(word) || (word & 0xfff) == PHYS_ROM || (word & PHYS_ROMD))
            memcpy(ram_host(word, addr), buf, l);
        len -= int(l);
        buf += l;
        addr += l;
    }
}

uint32_t phys_load_u8(uint64_t addr)
{
    uint8_t v;
    phys_mem_rw(addr, &v, 1, 0);
    return v;
}

// Devices read and write their rings' 16-bit fields many times a frame: RAM inside one page
// is reached directly, as phys_mem_rw would reach it; the rest goes through phys_mem_rw.
uint32_t phys_load_u16(uint64_t addr)
{
    PageTarget t = page_target(addr);
    if (phys_word_is_io(t.word) || (addr & 0xfff) > 4094) {
        uint8_t b[2];
        phys_mem_rw(addr, b, 2, 0);
        return b[0] | (uint32_t(b[1]) << 8);
    }
    uint16_t v;
    memcpy(&v, ram_host(t.word, addr), 2);
    return v;
}

const uint8_t *phys_ram_pointer(uint64_t addr, unsigned len)
{
    PhysPageEntry *p = phys_page_find(addr);
    if (!p || phys_word_is_io(p->offset_word) || (addr & 0xfff) + len > 4096)
        return nullptr;
    return ram_host(p->offset_word, addr);
}

uint32_t phys_load_u32(uint64_t addr)
{
    PageTarget t = page_target(addr);
    if (phys_word_is_io(t.word))
        return io_mem_read(phys_word_slot(t.word), 2, (addr & 0xfff) + t.io_base);
    // A 4-byte access that runs past the page must not read beyond the RAM block behind it.
    if ((addr & 0xfff) > 4092) {
        uint8_t b[4];
        phys_mem_rw(addr, b, 4, 0);
        return b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    }
    uint32_t v;
    memcpy(&v, ram_host(t.word, addr), 4);
    return v;
}

uint64_t phys_load_u64(uint64_t addr)
{
    PageTarget t = page_target(addr);
    if (phys_word_is_io(t.word)) {
        uint64_t a = (addr & 0xfff) + t.io_base;
        uint64_t lo = io_mem_read(phys_word_slot(t.word), 2, a);
        uint64_t hi = io_mem_read(phys_word_slot(t.word), 2, a + 4);
        return lo | (hi << 32);
    }
    if ((addr & 0xfff) > 4088) {
        uint8_t b[8];
        phys_mem_rw(addr, b, 8, 0);
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--)
            v = (v << 8) | b[i];
        return v;
    }
    uint64_t v;
    memcpy(&v, ram_host(t.word, addr), 8);
    return v;
}

void phys_store_u8(uint64_t addr, uint32_t value)
{
    uint8_t v = uint8_t(value);
    phys_mem_rw(addr, &v, 1, 1);
}

void phys_store_u16(uint64_t addr, uint32_t value)
{
    PageTarget t = page_target(addr);
    if (!phys_word_is_ram(t.word) || (addr & 0xfff) > 4094) {
        uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
        phys_mem_rw(addr, b, 2, 1);
        return;
    }
    uint32_t ram = (t.word & PHYS_PAGE_MASK) | uint32_t(addr & 0xfff);
    uint16_t v = uint16_t(value);
    memcpy(ram_offset_to_host(ram), &v, 2);
    ram_written(ram, 2);
}

void phys_store_u64(uint64_t addr, uint64_t value)
{
    uint8_t b[8];
    for (int i = 0; i < 8; i++)
        b[i] = uint8_t(value >> (8 * i));
    phys_mem_rw(addr, b, 8, 1);
}

namespace {

template <bool Notdirty>
void store_u32(uint64_t addr, uint32_t value)
{
    PageTarget t = page_target(addr);
    if (!phys_word_is_ram(t.word)) {
        io_mem_write(phys_word_slot(t.word), 2, (addr & 0xfff) + t.io_base, value);
        return;
    }
    if ((addr & 0xfff) > 4092) {
        uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        phys_mem_rw(addr, b, 4, 1);
        return;
    }
    uint32_t ram = (t.word & PHYS_PAGE_MASK) | uint32_t(addr & 0xfff);
    memcpy(ram_offset_to_host(ram), &value, 4);
    if (!Notdirty || phys_dirty_tracking_get())
        ram_written(ram, 4);
}

} // namespace

void phys_store_u32(uint64_t addr, uint32_t value) { store_u32<false>(addr, value); }
void phys_store_u32_notdirty(uint64_t addr, uint32_t value) { store_u32<true>(addr, value); }

void *phys_mem_map(uint64_t addr, uint64_t *length, int is_write)
{
    uint64_t remaining = *length, done = 0;
    uint8_t *result = nullptr;
    while (remaining > 0) {
        uint64_t l = 4096 - (addr & 0xfff);
        if (l > remaining)
            l = remaining;
        uint32_t word = page_target(addr).word;
        uint8_t *ptr;
        if (!phys_word_is_ram(word)) {
            if (done || bounce.buffer)
                break;
            void *p = nullptr;
            if (posix_memalign(&p, 4096, 4096) != 0)
                abort();
            bounce.buffer = static_cast<uint8_t *>(p);
            bounce.addr = addr;
            bounce.len = uint32_t(l);
            if (!is_write)
                phys_mem_rw(addr, bounce.buffer, int(l), 0);
            ptr = bounce.buffer;
        } else {
            ptr = ram_host(word, addr);
        }
        if (!done)
            result = ptr;
        else if (ptr != result + done)
            break;
        remaining -= l;
        addr += l;
        done += l;
        // The bounce buffer mirrors one page at most.
        if (ptr == bounce.buffer)
            break;
    }
    *length = done;
    return result;
}

void phys_mem_unmap(void *host, uint64_t length, int is_write, uint64_t access_len)
{
    uint8_t *p = static_cast<uint8_t *>(host);
    // Never past what was mapped: beyond it may lie another block, or no RAM at all.
    if (access_len > length)
        access_len = length;
    if (!bounce.buffer || p != bounce.buffer) {
        // Page by page through the host pointer: host-adjacent pages may sit in different blocks.
        while (is_write && access_len > 0) {
            uint32_t ram = ram_host_to_offset(p);
            uint32_t l = 4096 - (ram & 0xfff);
            if (l > access_len)
                l = uint32_t(access_len);
            ram_written(ram, l);
            p += l;
            access_len -= l;
        }
        return;
    }
    if (is_write) {
        if (access_len > bounce.len)
            access_len = bounce.len;
        phys_mem_rw(bounce.addr, bounce.buffer, int(access_len), 1);
    }
    free(bounce.buffer);
    bounce.buffer = nullptr;
    // Each waiting client is called once; one that registers again from its callback waits
    // for the next release instead of being called in a loop.
    map_clients_calling = map_clients;
    map_clients = nullptr;
    while (PhysMapClient *c = map_clients_calling) {
        map_clients_calling = c->next;
        if (c->next)
            c->next->prev = nullptr;
        c->callback(c->opaque);
        delete c;
    }
}

PhysMapClient *phys_map_client_register(void *opaque, void (*callback)(void *opaque))
{
    PhysMapClient *c = new PhysMapClient{opaque, callback, map_clients, nullptr};
    if (map_clients)
        map_clients->prev = c;
    map_clients = c;
    return c;
}

void phys_map_client_unregister(PhysMapClient *client)
{
    if (client->prev)
        client->prev->next = client->next;
    else if (map_clients == client)
        map_clients = client->next;
    else if (map_clients_calling == client)
        map_clients_calling = client->next;
    if (client->next)
        client->next->prev = client->prev;
    delete client;
}

int cpu_debug_mem_rw(X86CPUState *cpu, uint32_t vaddr, void *buffer, int len, int is_write)
{
    uint8_t *buf = static_cast<uint8_t *>(buffer);
    while (len > 0) {
        uint32_t page = vaddr & PHYS_PAGE_MASK;
        uint64_t phys = cpu_target_hooks->debug_page_walk(cpu, page);
        if (phys == ~uint64_t(0))
            return -1;
        int l = int(page + PHYS_PAGE_SIZE - vaddr);
        if (l > len)
            l = len;
        phys += vaddr & 0xfff;
        if (is_write) {
            // Debugger writes reach ROM, and like any RAM write they drop the translated code
            // they cover and mark the pages dirty.
            phys_mem_write_rom(phys, buf, l);
            uint32_t word = page_target(phys).word;
            if (phys_word_is_ram(word))
                ram_written((word & PHYS_PAGE_MASK) | uint32_t(phys & 0xfff), uint32_t(l));
        } else {
            phys_mem_rw(phys, buf, l, 0);
        }
        len -= l;
        buf += l;
        vaddr += uint32_t(l);
    }
    return 0;
}
