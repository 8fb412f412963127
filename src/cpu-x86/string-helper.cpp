// Runs of REP string elements done by the host in one call: the elements of MOVS, STOS, SCAS and
// CMPS that lie inside one page of RAM on each side, as the soft TLB maps it now, and those of
// INS and OUTS whose memory is mapped RAM, each with its own port access. The translated REP
// frame calls these before its per-element code, which still does every element they leave:
// one that crosses a page, touches I/O or watched memory, needs a TLB fill or faults, a write
// over translated code, and the element that ends a comparing REP (so its flags come from there).
#include <cstring>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "exec/softmmu.h"
#include "exec/tb.h"

namespace {

// The soft-TLB entry that maps a's page for the access, in the page's slot or else among the
// victims, with the I/O word kept beside it; null when neither holds it. A run only reads the
// entries: a source and a destination whose pages share a slot, where every element of the
// per-element code would take the other one's place, are both found, one of them a victim.
// Writes take a not-dirty tag too (tracked is then set).
const SoftTlbEntry *mapped_entry(X86CPUState *cpu, int mode, uint32_t a, bool write, uint64_t *io)
{
    const uint32_t page = a & 0xfffff000u;
    auto maps = [&](const SoftTlbEntry &e) {
        const uint32_t tag = write ? e.write_tag : e.read_tag;
        return tag == page || (write && tag == (page | TLB_NOTDIRTY));
    };
    const unsigned i = tlb_index(a);
    if (maps(cpu->tlb[mode][i])) {
        *io = cpu->io_tlb[mode][i];
        return &cpu->tlb[mode][i];
    }
    for (unsigned k = 0; k < SOFT_TLB_VICTIMS; k++) {
        if (maps(cpu->tlb_victim[mode][k])) {
            *io = cpu->io_tlb_victim[mode][k];
            return &cpu->tlb_victim[mode][k];
        }
    }
    return nullptr;
}

// Host address of linear address a when the soft TLB maps its page as plain RAM for reading (a
// tag with no flag bits), else null.
uint8_t *plain_ram(X86CPUState *cpu, int mode, uint32_t a)
{
    uint64_t io;
    const SoftTlbEntry *e = mapped_entry(cpu, mode, a, false, &io);
    return e ? reinterpret_cast<uint8_t *>(uintptr_t(a + uint32_t(e->addend))) : nullptr;
}

// The destination of a run: RAM the soft TLB maps for writing, directly or through the not-dirty
// trap (a page that holds translated code or whose writes someone records). The latter is
// written here too, like the trap would, as long as no translated code lies under the bytes.
struct RunTarget {
    uint8_t *host = nullptr;
    uint32_t ram = 0;
    bool tracked = false;
};

RunTarget write_target(X86CPUState *cpu, int mode, uint32_t a)
{
    RunTarget t;
    uint64_t io;
    const SoftTlbEntry *e = mapped_entry(cpu, mode, a, true, &io);
    if (!e)
        return t;
    const uint32_t page = a & PHYS_PAGE_MASK;
    t.host = reinterpret_cast<uint8_t *>(uintptr_t(a + uint32_t(e->addend)));
    if (e->write_tag != page) {
        t.tracked = true;
        t.ram = (uint32_t(io + page) & PHYS_PAGE_MASK) | (a & 0xfff);
    }
    return t;
}

// Whether len bytes at ram may be written without invalidating translated code. A page with
// code and no bitmap yet is left to the per-element code, whose writes build one.
bool free_of_code(uint32_t ram, uint32_t len)
{
    return (ram_dirty_get(ram) & DIRTY_CODE) || !tb_code_may_lie_under(ram, len);
}

uint32_t elements_in_page(uint32_t a, uint32_t bytes) { return (0x1000 - (a & 0xfff)) / bytes; }

// How many of the n elements from p compare to value (a, or the elements from q) with the
// outcome that lets the REP go on, up to the first that stops it.
template <typename T>
uint32_t run_length(const uint8_t *p, const uint8_t *q, uint32_t value, uint32_t n, bool stop_if_equal)
{
    if (sizeof(T) == 1 && !q && stop_if_equal) {
        const void *hit = memchr(p, int(value), n);
        return hit ? uint32_t(static_cast<const uint8_t *>(hit) - p) : n;
    }
    uint32_t i = 0;
    for (; i < n; i++) {
        T a, b = T(value);
        memcpy(&a, p + i * sizeof(T), sizeof(T));
        if (q)
            memcpy(&b, q + i * sizeof(T), sizeof(T));
        if ((a == b) == stop_if_equal)
            break;
    }
    return i;
}

// STOS: n elements of value (already cut to the element) from d. A value whose bytes are all
// alike, zero above all (the kernel clears its pages with REP STOSD), is a memset; the others
// are a store loop of the element's own width.
template <typename T>
void fill_with(uint8_t *d, T value, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        memcpy(d + i * sizeof(T), &value, sizeof(T));
}

void fill(uint8_t *d, uint32_t value, uint32_t bytes, uint32_t n)
{
    const uint32_t spread = (value & 0xff) * 0x01010101u;
    if (bytes == 1 || value == (bytes == 2 ? spread & 0xffff : spread))
        memset(d, int(value & 0xff), n * bytes);
    else if (bytes == 2)
        fill_with<uint16_t>(d, uint16_t(value), n);
    else
        fill_with<uint32_t>(d, value, n);
}

uint32_t run_length(uint32_t bytes, const uint8_t *p, const uint8_t *q, uint32_t value, uint32_t n, bool stop_if_equal)
{
    switch (bytes) {
    case 1: return run_length<uint8_t>(p, q, value, n, stop_if_equal);
    case 2: return run_length<uint16_t>(p, q, value, n, stop_if_equal);
    default: return run_length<uint32_t>(p, q, value, n, stop_if_equal);
    }
}

} // namespace

void x86_rep_string_run(uint32_t desc)
{
    X86CPUState *cpu = cpu_current;
    const unsigned kind = desc & 0xf;
    const uint32_t bytes = 1u << ((desc >> 4) & 3);
    const int mode = int((desc >> 8) & 1);
    const unsigned src_seg = (desc >> 12) & 7;
    const bool es_base = (desc >> 16) & 1;
    const bool compares = kind == X86_REP_SCASZ || kind == X86_REP_SCASNZ || kind == X86_REP_CMPSZ ||
                          kind == X86_REP_CMPSNZ;
    if (cpu->dir_step != 1)
        return;
    uint32_t n = cpu->regs[R_ECX];
    if (compares) {
        if (n <= 1)
            return;
        n--;
    }
    const uint32_t dst = cpu->regs[R_EDI] + (es_base ? cpu->segs[R_ES].base : 0);
    const bool writes = kind == X86_REP_MOVS || kind == X86_REP_STOS;
    const RunTarget target = writes ? write_target(cpu, mode, dst) : RunTarget{plain_ram(cpu, mode, dst)};
    uint8_t *d = target.host;
    if (!d)
        return;
    if (elements_in_page(dst, bytes) < n)
        n = elements_in_page(dst, bytes);
    const uint8_t *s = nullptr;
    if (kind == X86_REP_MOVS || kind == X86_REP_CMPSZ || kind == X86_REP_CMPSNZ) {
        const uint32_t src = cpu->regs[R_ESI] + (src_seg < 6 ? cpu->segs[src_seg].base : 0);
        s = plain_ram(cpu, mode, src);
        if (!s)
            return;
        if (elements_in_page(src, bytes) < n)
            n = elements_in_page(src, bytes);
    }
    if (target.tracked && !free_of_code(target.ram, n * bytes))
        return;
    const uint32_t value = bytes == 4 ? cpu->regs[R_EAX] : cpu->regs[R_EAX] & ((1u << (8 * bytes)) - 1);
    uint32_t done = 0;
    switch (kind) {
    case X86_REP_MOVS:
        if (d > s && d < s + n * bytes) {
            // Forward copies into an overlapping higher destination repeat what they wrote,
            // which memmove would not; bytewise it is the same as elementwise once the two are
            // at least an element apart.
            if (uint32_t(d - s) < bytes)
                return;
            for (uint32_t i = 0; i < n * bytes; i++)
                d[i] = s[i];
        } else {
            memmove(d, s, n * bytes);
        }
        done = n;
        break;
    case X86_REP_STOS:
        fill(d, value, bytes, n);
        done = n;
        break;
    case X86_REP_SCASZ:
    case X86_REP_SCASNZ:
        done = run_length(bytes, d, nullptr, value, n, kind == X86_REP_SCASNZ);
        break;
    default: // CMPS: source against destination
        done = run_length(bytes, s, d, 0, n, kind == X86_REP_CMPSNZ);
        break;
    }
    if (target.tracked)
        ram_dirty_record_write(target.ram);
    if (s)
        cpu->regs[R_ESI] += done * bytes;
    cpu->regs[R_EDI] += done * bytes;
    cpu->regs[R_ECX] -= done;
}

namespace {

// reg with its low 16 bits (mask 0xffff) or all of it (mask ~0) replaced by those of value.
uint32_t index_merge(uint32_t reg, uint32_t value, uint32_t mask) { return (reg & ~mask) | (value & mask); }

uint32_t port_in(int size, uint32_t port) { return size == 0 ? inb(port) : size == 1 ? inw(port) : inl(port); }

void port_out(int size, uint32_t port, uint32_t value)
{
    if (size == 0)
        outb(port, value);
    else if (size == 1)
        outw(port, value);
    else
        outl(port, value);
}

// An unchained block (an interrupt or exit request made since it was entered) or an exit request
// ends the pass at the element boundary, as the per-element frame would.
bool pass_must_end(const X86CPUState *cpu) { return !cpu->current_block || cpu->exit_requested; }

} // namespace

// Each element does what the per-element INS or OUTS body does, in its order: INS reads the port
// only once the destination is known writable and stores through the TLB entry as it is after
// the read (a device may have flushed it); OUTS reads RAM, then writes the port. The registers
// are updated after every element, so devices that look at them see what they see today. A
// forward run between plain RAM and a port with a block reader or writer for its element size
// takes as much of the rest of the page as the device does at once.
__attribute__((noinline)) uint32_t x86_rep_port_run(uint32_t desc)
{
    const uintptr_t host_pc = uintptr_t(__builtin_return_address(0)) - 1;
    X86CPUState *cpu = cpu_current;
    const bool input = (desc & 0xf) == X86_REP_INS;
    const int size = int((desc >> 4) & 3);
    const uint32_t bytes = 1u << size;
    const int mode = int((desc >> 8) & 1);
    const unsigned seg = input ? ((desc >> 16) & 1 ? unsigned(R_ES) : 7u) : (desc >> 12) & 7;
    const uint32_t mask = (desc >> 17) & 1 ? 0xffffffffu : 0xffffu;
    const int index = input ? R_EDI : R_ESI;
    const uint32_t base = seg < 6 ? cpu->segs[seg].base : 0;
    const uint32_t step = uint32_t(cpu->dir_step) << size;
    if (pass_must_end(cpu))
        return 0;
    while (cpu->regs[R_ECX] & mask) {
        const uint32_t a = base + (cpu->regs[index] & mask);
        if ((a & 0xfff) > 0x1000 - bytes)
            return 0;
        const uint32_t page = a & PHYS_PAGE_MASK;
        const SoftTlbEntry &e = cpu->tlb[mode][tlb_index(a)];
        const uint32_t port = cpu->regs[R_EDX] & 0xffff;
        if (input ? e.write_tag != page && e.write_tag != (page | TLB_NOTDIRTY) : e.read_tag != page)
            return 0;
        if (step == bytes && (!input || e.write_tag == page)) {
            // Up to the page's end, the count, and the 16-bit index's wrap.
            uint32_t n = elements_in_page(a, bytes);
            n = (cpu->regs[R_ECX] & mask) < n ? cpu->regs[R_ECX] & mask : n;
            if (mask == 0xffff && (0x10000 - (cpu->regs[index] & mask)) / bytes < n)
                n = (0x10000 - (cpu->regs[index] & mask)) / bytes;
            uint8_t *ram = reinterpret_cast<uint8_t *>(uintptr_t(a + uint32_t(e.addend)));
            void *opaque = nullptr;
            uint32_t done = 0;
            if (n && input) {
                if (IoPortReadBlockFn block = ioport_read_block_fn(port, bytes, &opaque))
                    done = block(opaque, port, bytes, ram, n);
            } else if (n) {
                if (IoPortWriteBlockFn block = ioport_write_block_fn(port, bytes, &opaque))
                    done = block(opaque, port, bytes, ram, n);
            }
            if (done) {
                cpu->regs[index] = index_merge(cpu->regs[index], cpu->regs[index] + done * bytes, mask);
                cpu->regs[R_ECX] = index_merge(cpu->regs[R_ECX], cpu->regs[R_ECX] - done, mask);
                if (pass_must_end(cpu))
                    return 1;
                continue;
            }
        }
        if (input) {
            const uint32_t value = port_in(size, port);
            if (e.write_tag == page)
                memcpy(reinterpret_cast<void *>(uintptr_t(a + uint32_t(e.addend))), &value, bytes);
            else
                mmu_store_for(a, value, size, mode, host_pc);
        } else {
            uint32_t value = 0;
            memcpy(&value, reinterpret_cast<const void *>(uintptr_t(a + uint32_t(e.addend))), bytes);
            port_out(size, port, value);
        }
        cpu->regs[index] = index_merge(cpu->regs[index], cpu->regs[index] + step, mask);
        cpu->regs[R_ECX] = index_merge(cpu->regs[R_ECX], cpu->regs[R_ECX] - 1, mask);
        if (pass_must_end(cpu))
            return 1;
    }
    return 0;
}
