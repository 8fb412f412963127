// Monitor commands that examine the machine: memory dumps and disassembly, expression printing,
// I/O port reads and writes, the memory checksum, memory saved to files, and the register, CPU,
// page-table and translator listings.
#include <cstring>

#include "core/settings.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "exec/log.h"
#include "exec/memory.h"
#include "exec/tb.h"
#include "json/obool.h"
#include "json/odict.h"
#include "json/oint.h"
#include "json/olist.h"
#include "monitor/monitor.h"

namespace {

// Lets an operator look at guest memory, I/O ports, CPUs and page tables from a monitor. Handlers
// unpack an ODict of arguments and print any result straight to the monitor, while do_info_cpus
// builds a list that monitor_print_cpus turns into text. Virtual accesses go through the CPU that
// monitor_selected_cpu returns and can fail on an unmapped page; physical ones use phys_mem_rw and
// need no CPU. The two dumps share monitor_dump_memory, the two saves share save_memory, and both
// page-table listings read the guest's tables with read_phys_u32.
void monitor_disas_print(void *opaque, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void monitor_disas_print(void *opaque, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    monitor_vprintf(static_cast<Monitor *>(opaque), fmt, ap);
    va_end(ap);
}

// The result is no real stream: it may go only to a printer that casts it back, as
// monitor_print_callback does. A stdio function would read the Monitor as a FILE.
FILE *monitor_as_stream(Monitor *mon) { return reinterpret_cast<FILE *>(mon); }

// Builds the value from the highest byte down, so the bytes count as little-endian whatever the
// host's order. With size 2 and bytes 34 12, v becomes 0x12 and then 0x1234.
uint64_t read_unit(const uint8_t *p, int size)
{
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

int arg_int(const ODict *args, const char *key) { return (int)odict_get_int64(args, key); }

} // namespace

void monitor_print_char(Monitor *mon, int c)
{
    monitor_printf(mon, "'");
    switch (c) {
    case '\n': monitor_printf(mon, "\\n"); break;
    case '\r': monitor_printf(mon, "\\r"); break;
    case '\'': monitor_printf(mon, "\\'"); break;
    case '\\': monitor_printf(mon, "\\\\"); break;
    default:
        // Only printable ASCII goes out unchanged. The mask keeps a negative or wide value to two
        // hex digits: 27 prints as \x1b and -1 as \xff.
        if (c >= 32 && c <= 126)
            monitor_printf(mon, "%c", c);
        else
            monitor_printf(mon, "\\x%02x", c & 0xff);
        break;
    }
    monitor_printf(mon, "'");
}

void monitor_dump_memory(Monitor *mon, int count, int format, int wsize, uint64_t addr, int is_physical)
{
    X86CPUState *cpu = monitor_selected_cpu();
    if (format == 'i') {
        if (!is_physical && !cpu)
            return;
        int mode;
        // An explicit size forces the mode. Otherwise the code segment decides: a clear
        // DESC_B_MASK, which on x86 marks a 16-bit segment, gives 1. Without a CPU, possible for a
        // physical dump, the mode is 0.
        if (wsize == 2)
            mode = 1;
        else if (wsize == 4)
            mode = 0;
        else
            mode = cpu && !(cpu->segs[R_CS].flags & DESC_B_MASK) ? 1 : 0;
        disas_for_monitor(monitor_disas_print, mon, cpu, (uint32_t)addr, count, is_physical, mode);
        return;
    }
    // Multiplied in 64 bits, so a large count cannot overflow int. A zero or negative count leaves
    // the loop below nothing to do.
    int64_t len = (int64_t)wsize * count;
    int line_size = wsize == 1 ? 8 : 16;
    int max_digits = 0;
    // Widths fit the largest value of a unit, so columns line up. Octal digits hold 3 bits,
    // rounded up: 4 bytes give (32 + 2) / 3 = 11. For decimal, 4 bytes give 352 / 33 = 10 and 8
    // bytes give 672 / 33 = 20.
    switch (format) {
    case 'o': max_digits = (wsize * 8 + 2) / 3; break;
    case 'x': max_digits = wsize * 2; break;
    case 'u':
    case 'd': max_digits = (wsize * 80 + 32) / 33; break;
    case 'c': wsize = 1; break;
    default: break;
    }
    // Checked after the switch because 'c' sets the unit to 1 there. A zero wsize would keep the
    // inner loop below from ever advancing.
    if ((wsize != 1 && wsize != 2 && wsize != 4 && wsize != 8) || (!is_physical && !cpu))
        return;
    while (len > 0) {
        if (is_physical)
            monitor_printf(mon, "%016llx:", (unsigned long long)addr);
        else
            monitor_printf(mon, "%08x:", (uint32_t)addr);
        // The last line may be short: 20 bytes in units of 4 give a line of 16 and one of 4. No
        // line exceeds the 16 bytes of buf.
        int l = len > line_size ? line_size : (int)len;
        uint8_t buf[16];
        if (is_physical) {
            phys_mem_rw(addr, buf, l, 0);
        } else if (cpu_debug_mem_rw(cpu, (uint32_t)addr, buf, l, 0) < 0) {
            // An unmapped virtual address ends the dump, but the lines before it have already been
            // printed.
            monitor_printf(mon, " Cannot access memory\n");
            break;
        }
        for (int i = 0; i + wsize <= l; i += wsize) {
            unsigned long long v = read_unit(buf + i, wsize);
            monitor_printf(mon, " ");
            switch (format) {
            case 'o': monitor_printf(mon, "%#*llo", max_digits, v); break;
            case 'x': monitor_printf(mon, "0x%0*llx", max_digits, v); break;
            case 'u': monitor_printf(mon, "%*llu", max_digits, v); break;
            case 'd': monitor_printf(mon, "%*lld", max_digits, (long long)v); break;
            case 'c': monitor_print_char(mon, (int)v); break;
            default: break;
            }
        }
        monitor_printf(mon, "\n");
        addr += l;
        len -= l;
    }
}

void do_memory_dump(Monitor *mon, const ODict *args)
{
    monitor_dump_memory(mon, arg_int(args, "count"), arg_int(args, "format"), arg_int(args, "size"),
                        (uint64_t)odict_get_int64(args, "addr"), 0);
}

void do_physical_memory_dump(Monitor *mon, const ODict *args)
{
    monitor_dump_memory(mon, arg_int(args, "count"), arg_int(args, "format"), arg_int(args, "size"),
                        (uint64_t)odict_get_int64(args, "addr"), 1);
}

void do_print(Monitor *mon, const ODict *args)
{
    int format = arg_int(args, "format");
    long long val = odict_get_int64(args, "val");
    switch (format) {
    case 'c': monitor_print_char(mon, (int)val); break;
    case 'o': monitor_printf(mon, "%#llo", val); break;
    case 'u': monitor_printf(mon, "%llu", val); break;
    case 'x': monitor_printf(mon, "%#llx", val); break;
    default: monitor_printf(mon, "%lld", val); break;
    }
    monitor_printf(mon, "\n");
}

void do_ioport_read(Monitor *mon, const ODict *args)
{
    int size = arg_int(args, "size");
    uint32_t addr = (uint32_t)odict_get_int64(args, "addr");
    // An index turns this into an index/data access: its low byte is written to addr and the value
    // is read from the next port. With addr 0x70 and index 0x10, 0x10 goes to port 0x70 and the
    // read is from 0x71.
    if (odict_has_key(args, "index")) {
        ioport_write_byte(addr & 0xffff, (uint32_t)odict_get_int64(args, "index") & 0xff);
        addr++;
    }
    // Masked after the increment, so a pair that starts at 0xffff reads its data from port 0.
    addr &= 0xffff;
    uint32_t val;
    char suffix;
    switch (size) {
    case 2:
        val = ioport_read_word(addr);
        suffix = 'w';
        break;
    case 4:
        val = ioport_read_long(addr);
        suffix = 'l';
        break;
    default:
        val = ioport_read_byte(addr);
        suffix = 'b';
        break;
    }
    monitor_printf(mon, "port%c[0x%04x] = %#0*x\n", suffix, addr, size * 2, val);
}

void do_ioport_write(Monitor *, const ODict *args)
{
    int size = arg_int(args, "size");
    uint32_t addr = (uint32_t)odict_get_int64(args, "addr") & 0xffff;
    uint32_t val = (uint32_t)odict_get_int64(args, "val");
    // The value is cut to the width of the access, and a size other than 2 or 4 writes one byte.
    switch (size) {
    case 2: ioport_write_word(addr, val & 0xffff); break;
    case 4: ioport_write_long(addr, val); break;
    default: ioport_write_byte(addr, val & 0xff); break;
    }
}

void do_sum(Monitor *mon, const ODict *args)
{
    uint32_t start = (uint32_t)odict_get_int64(args, "start");
    uint32_t end = start + (uint32_t)odict_get_int64(args, "size");
    uint16_t sum = 0;
    uint8_t buf[4096];
    for (uint32_t addr = start; addr < end;) {
        uint32_t n = end - addr > sizeof(buf) ? (uint32_t)sizeof(buf) : end - addr;
        phys_mem_rw(addr, buf, (int)n, 0);
        // Rotates the 16-bit sum right by one bit and adds the next byte, so the order of the
        // bytes matters. The cast drops the carry: bytes 1 and 2 give 1, then 0x8000 + 2 = 0x8002,
        // printed as 32770.
        for (uint32_t i = 0; i < n; i++)
            sum = (uint16_t)(((sum >> 1) | (sum << 15)) + buf[i]);
        addr += n;
    }
    monitor_printf(mon, "%05d\n", sum);
}

namespace {

// A dump is at most the guest's RAM and stays inside the 32-bit address space: a size of -1 would
// otherwise have the main loop write 4 GiB before it served anything again.
bool memory_save_size_ok(Monitor *mon, int64_t addr, int64_t size)
{
    // A negative size must fail before the conversion to unsigned, where it would look huge. The
    // end is computed in 64 bits so that it cannot wrap: 0xfffff000 plus 0x1000 just reaches the
    // limit and passes, one byte more does not.
    if (size >= 0 && size <= int64_t(settings.ram_size) && uint64_t(uint32_t(addr)) + uint64_t(size) <= (1ULL << 32))
        return true;
    monitor_printf(mon, "size %lld from 0x%08x is beyond the guest's memory (%u MB)\n", (long long)size,
                   uint32_t(addr), settings.ram_size >> 20);
    return false;
}

// Copies [addr, addr + size) to the file, read by read_chunk in pieces of 1 KB (an unmapped piece
// leaves what the buffer held, as a debugger would, so the file keeps its offsets) and written
// 64 KB at a time, which keeps a dump of the whole RAM to a few thousand writes.
template <typename ReadChunk>
void save_memory(Monitor *mon, const ODict *args, ReadChunk read_chunk)
{
    int64_t start = odict_get_int64(args, "val"), length = odict_get_int64(args, "size");
    const char *filename = odict_get_string(args, "filename");
    if (!memory_save_size_ok(mon, start, length))
        return;
    uint32_t addr = (uint32_t)start;
    uint32_t size = (uint32_t)length;
    // Opened only once the size has passed, because mode "wb" empties an existing file.
    FILE *f = fopen(filename, "wb");
    if (!f) {
        monitor_printf(mon, "could not open '%s'\n", filename);
        return;
    }
    // Static, so 64 KB stay off the stack. Each caller's lambda type instantiates its own function
    // and so its own buffer, whose contents outlast the call.
    static uint8_t buf[64 * 1024];
    bool written = true;
    while (size != 0 && written) {
        uint32_t l = size > sizeof(buf) ? (uint32_t)sizeof(buf) : size;
        // The last piece may be short: for a size of 66000 the first round reads 64 pieces of
        // 1024, the second a single piece of 464.
        for (uint32_t off = 0; off < l; off += 1024)
            read_chunk(addr + off, buf + off, int(l - off < 1024 ? l - off : 1024));
        // Flushing each block brings a write error to light here, so the loop stops instead of
        // reading the remaining memory.
        written = fwrite(buf, 1, l, f) == l && fflush(f) == 0;
        addr += l;
        size -= l;
    }
    // fclose stands first so that the file is closed after a failed write too; it can also report
    // an error of its own.
    if (fclose(f) != 0 || !written)
        monitor_printf(mon, "could not write '%s'\n", filename);
}

} // namespace

void do_memory_save(Monitor *mon, const ODict *args, OObject **)
{
    X86CPUState *cpu = monitor_selected_cpu();
    if (!cpu)
        return;
    // The lambda passes no result on, so a failed read does not stop the save.
    save_memory(mon, args,
                [cpu](uint32_t addr, uint8_t *buf, int len) { cpu_debug_mem_rw(cpu, addr, buf, len, 0); });
}

void do_physical_memory_save(Monitor *mon, const ODict *args, OObject **)
{
    save_memory(mon, args, [](uint32_t addr, uint8_t *buf, int len) { phys_mem_rw(addr, buf, len, 0); });
}

void do_info_registers(Monitor *mon)
{
    if (X86CPUState *cpu = monitor_selected_cpu())
        x86_cpu_dump_state(cpu, monitor_as_stream(mon), monitor_print_callback, X86_DUMP_FPU);
}

void do_info_cpus(Monitor *mon, OObject **ret_data)
{
    X86CPUState *selected = monitor_selected_cpu();
    (void)mon;
    OList *list = olist_create();
    for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next) {
        ODict *d = odict_create();
        odict_store_obj(d, "CPU", oint_create(cpu->cpu_number));
        odict_store_obj(d, "current", obool_create(cpu == selected));
        odict_store_obj(d, "halted", obool_create(cpu->halted != 0));
        // The linear address, wrapped to 32 bits: base 0xf0000 with eip 0xfff0 gives 0xffff0. The
        // unsigned cast keeps addresses from 0x80000000 up from turning negative in the list.
        odict_store_obj(d, "pc", oint_create((int64_t)(uint32_t)(cpu->eip + cpu->segs[R_CS].base)));
        olist_append_obj(list, d);
    }
    *ret_data = oobject_of(list);
}

void monitor_print_cpus(Monitor *mon, const OObject *data)
{
    // The lambda captures nothing, so the monitor reaches it through the opaque argument.
    olist_foreach(
        oobject_as_olist(const_cast<OObject *>(data)),
        [](OObject *elem, void *opaque) {
            auto *m = static_cast<Monitor *>(opaque);
            ODict *d = oobject_as_odict(elem);
            monitor_printf(m, "%c CPU #%d: ", odict_get_boolean(d, "current") ? '*' : ' ',
                           (int)odict_get_int64(d, "CPU"));
            monitor_printf(m, "pc=0x%08x", (uint32_t)odict_get_int64(d, "pc"));
            if (odict_get_boolean(d, "halted"))
                monitor_printf(m, " (halted)");
            monitor_printf(m, "\n");
        },
        mon);
}

namespace {

uint32_t read_phys_u32(uint32_t addr)
{
    uint8_t b[4];
    phys_mem_rw(addr, b, 4, 0);
    return (uint32_t)read_unit(b, 4);
}

// Entry bits the page walk itself does not use, shown in the listing.
constexpr uint32_t PTE_PWT = 0x008, PTE_PCD = 0x010, PTE_GLOBAL = 0x100;

void print_pte(Monitor *mon, uint32_t addr, uint32_t pte, uint32_t mask)
{
    // Flags print in a fixed order, with '-' for a clear bit. P stands for the page-size bit, not
    // for present: callers pass only present entries. The mask strips the flag bits from the
    // printed entry.
    monitor_printf(mon, "%08x: %08x %c%c%c%c%c%c%c%c\n", addr, pte & mask, pte & PTE_GLOBAL ? 'G' : '-',
                   pte & PG_PSE_MASK ? 'P' : '-', pte & PG_DIRTY_MASK ? 'D' : '-', pte & PG_ACCESSED_MASK ? 'A' : '-',
                   pte & PTE_PCD ? 'C' : '-', pte & PTE_PWT ? 'T' : '-', pte & PG_USER_MASK ? 'U' : '-',
                   pte & PG_RW_MASK ? 'W' : '-');
}

// The page tables of the selected CPU, or null after "PG disabled" (nothing without a CPU).
X86CPUState *paging_cpu(Monitor *mon)
{
    X86CPUState *cpu = monitor_selected_cpu();
    if (cpu && !(cpu->cr[0] & CR0_PG_MASK)) {
        monitor_printf(mon, "PG disabled\n");
        return nullptr;
    }
    return cpu;
}

// A present page never yields 0 under this mask, because the present bit is part of it; 0 can
// therefore stand for unmapped.
constexpr uint32_t PROT_MASK = PG_PRESENT_MASK | PG_RW_MASK | PG_USER_MASK;

// Joins neighbouring pages of equal protection into one line. Calls to at() must come in ascending
// address order, each with the address from which prot holds.
struct ProtRange {
    Monitor *mon;
    uint32_t start = 0;
    uint32_t last_prot = 0;

    // With writable pages at 0x1000 and 0x2000 and nothing at 0x3000, the first call opens a
    // range, the second returns early and the third prints 00001000-00003000 00002000 -rw.
    void at(uint32_t end, uint32_t prot)
    {
        if (prot == last_prot)
            return;
        if (last_prot)
            monitor_printf(mon, "%08x-%08x %08x %c%c%c\n", start, end, end - start,
                           last_prot & PG_USER_MASK ? 'u' : '-', 'r', last_prot & PG_RW_MASK ? 'w' : '-');
        start = end;
        last_prot = prot;
    }
};

} // namespace

void do_info_tlb(Monitor *mon)
{
    X86CPUState *cpu = paging_cpu(mon);
    if (!cpu)
        return;
    // The low 12 bits of CR3 are not part of the directory's address.
    uint32_t dir = cpu->cr[3] & ~0xfffu;
    for (uint32_t l1 = 0; l1 < 1024; l1++) {
        uint32_t pde = read_phys_u32(dir + l1 * 4);
        if (!(pde & PG_PRESENT_MASK))
            continue;
        // An entry maps a 4 MB page by itself only if its size bit is set and CR4 enables such
        // pages; otherwise it points to a table of 1024 entries.
        if ((pde & PG_PSE_MASK) && (cpu->cr[4] & CR4_PSE_MASK)) {
            print_pte(mon, l1 << 22, pde, 0xfff00000);
            continue;
        }
        for (uint32_t l2 = 0; l2 < 1024; l2++) {
            uint32_t pte = read_phys_u32((pde & ~0xfffu) + l2 * 4);
            // In a table entry this bit does not mean page size, so it is cleared to keep
            // print_pte from showing P. Both indexes form the address: l1 768 and l2 1 give
            // 0xc0001000.
            if (pte & PG_PRESENT_MASK)
                print_pte(mon, (l1 << 22) + (l2 << 12), pte & ~PG_PSE_MASK, 0xfffff000);
        }
    }
}

void do_info_mem(Monitor *mon)
{
    X86CPUState *cpu = paging_cpu(mon);
    if (!cpu)
        return;
    uint32_t dir = cpu->cr[3] & ~0xfffu;
    ProtRange range{mon};
    for (uint32_t l1 = 0; l1 < 1024; l1++) {
        uint32_t pde = read_phys_u32(dir + l1 * 4);
        uint32_t end = l1 << 22;
        if (!(pde & PG_PRESENT_MASK)) {
            // A missing table counts as 4 MB of unmapped space and closes a range still open from
            // the entry before.
            range.at(end, 0);
        } else if ((pde & PG_PSE_MASK) && (cpu->cr[4] & CR4_PSE_MASK)) {
            range.at(end, pde & PROT_MASK);
        } else {
            for (uint32_t l2 = 0; l2 < 1024; l2++) {
                uint32_t pte = read_phys_u32((pde & ~0xfffu) + l2 * 4);
                range.at(end + (l2 << 12), pte & PG_PRESENT_MASK ? pte & PROT_MASK : 0);
            }
        }
    }
}

void do_info_jit(Monitor *mon) { tb_stats_dump(monitor_as_stream(mon), monitor_print_callback); }
