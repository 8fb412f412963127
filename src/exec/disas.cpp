// The disassembly front end: guest and host instructions printed through the x86 printer of
// the binutils opcodes library, for the in_asm and out_asm logs and the monitor.
#include <cstdarg>
#include <cstring>
#include <dis-asm.h>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/log.h"
#include "exec/memory.h"

// Turns machine code into text, one instruction per line behind its address. Each printing entry
// point builds a PrintSink on its own stack, has printer_setup wire it into a disassemble_info,
// and sets the read callback itself before the first decode. Host code is read from a bounded
// buffer, guest code through guest_read and a GuestReader. The decoder returns the bytes it
// consumed, which moves the address on, and a negative count ends the listing. Symbol lookup
// stands apart: it walks a linked list of tables.
DisasSymbolTable *disas_symbol_tables;

// The first table with a non-empty name wins, so list order decides between overlapping tables.
// The result is never null: an unknown address gives an empty string.
const char *disas_symbol_lookup(uint32_t address)
{
    for (DisasSymbolTable *t = disas_symbol_tables; t; t = t->next) {
        const char *name = t->lookup(t, address);
        if (name && name[0])
            return name;
    }
    return "";
}

namespace {

// The printer's output goes to a stdio stream or, for the monitor, to its print function.
struct PrintSink {
    // A non-null stream takes precedence; print and opaque are used only when it is null, so one
    // of the two routes must be set.
    FILE *stream;
    DisasPrintFn print;
    void *opaque;
};

int sink_vprintf(PrintSink *sink, const char *fmt, va_list ap)
{
    if (sink->stream)
        return vfprintf(sink->stream, fmt, ap);
    // Each piece for the monitor is cut to 255 characters, while the returned count is the full
    // length vsnprintf computed.
    char buf[256];
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    // The text goes through "%s" because it may itself hold percent signs, as in the register name
    // %eax, which would otherwise be taken as a format.
    sink->print(sink->opaque, "%s", buf);
    return n;
}

int sink_printf(void *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = sink_vprintf(static_cast<PrintSink *>(stream), fmt, ap);
    va_end(ap);
    return n;
}

// The library wants a second callback that also takes a style; the style is dropped and the output
// is the same as the plain one's.
int sink_styled_printf(void *stream, enum disassembler_style, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = sink_vprintf(static_cast<PrintSink *>(stream), fmt, ap);
    va_end(ap);
    return n;
}

void print_address(bfd_vma addr, struct disassemble_info *info)
{
    info->fprintf_func(info->stream, "0x%llx", (unsigned long long)addr);
}

// Reached when a read callback returns nonzero. guest_read returns 0 on every path, so guest
// listings do not come through here.
void memory_error(int status, bfd_vma addr, struct disassemble_info *info)
{
    if (status == 5)
        info->fprintf_func(info->stream, "Address 0x%llx is out of bounds.\n", (unsigned long long)addr);
    else
        info->fprintf_func(info->stream, "Unknown error %d\n", status);
}

// Guest memory through the debugger path of a CPU (unmapped bytes read as whatever was there:
// the printer is never told of an error), or guest physical memory.
struct GuestReader {
    // May be null, as cpu_current is outside the loop; it is not consulted when physical is set.
    X86CPUState *cpu;
    bool physical;
};

// Without a CPU the buffer is zeroed, so the decoder never works on uninitialised bytes. The CPU
// path cuts the address to 32 bits: a read at 0x100000000, just past the top, starts at 0.
int guest_read(bfd_vma addr, bfd_byte *buf, unsigned int len, struct disassemble_info *info)
{
    const GuestReader *r = static_cast<const GuestReader *>(info->application_data);
    if (r->physical)
        phys_mem_rw(addr, buf, int(len), 0);
    else if (r->cpu)
        cpu_debug_mem_rw(r->cpu, uint32_t(addr), buf, int(len), 0);
    else
        memset(buf, 0, len);
    return 0;
}

unsigned long machine_of(int mode)
{
    return mode == 2 ? bfd_mach_x86_64 : mode == 1 ? bfd_mach_i386_i8086 : bfd_mach_i386_i386;
}

// init_disassemble_info resets the structure, so it must come before the field assignments, and
// disassemble_init_for_target follows them because it looks at the architecture. The structure
// keeps the sink's pointer, so the sink must outlive the printing.
disassembler_ftype printer_setup(struct disassemble_info *info, PrintSink *sink, unsigned long mach)
{
    init_disassemble_info(info, sink, sink_printf, sink_styled_printf);
    info->arch = bfd_arch_i386;
    info->mach = mach;
    info->endian = BFD_ENDIAN_LITTLE;
    info->print_address_func = print_address;
    info->memory_error_func = memory_error;
    disassemble_init_for_target(info);
    return disassembler(bfd_arch_i386, false, mach, nullptr);
}

} // namespace

void disas_host_code(FILE *stream, const void *host, unsigned long size)
{
    PrintSink sink = {stream, nullptr, nullptr};
    struct disassemble_info info;
    disassembler_ftype print = printer_setup(&info, &sink, bfd_mach_i386_i386);
    info.read_memory_func = buffer_read_memory;
    info.buffer = static_cast<bfd_byte *>(const_cast<void *>(host));
    // With the buffer's address set to the real host address, pc serves both as the printed
    // address and as the position to read.
    info.buffer_vma = uintptr_t(host);
    info.buffer_length = size;
    for (uintptr_t pc = uintptr_t(host); pc < uintptr_t(host) + size;) {
        fprintf(stream, "0x%08lx:  ", (unsigned long)pc);
        int count = print(pc, &info);
        fprintf(stream, "\n");
        if (count < 0)
            break;
        pc += unsigned(count);
    }
}

void disas_target_code(FILE *stream, uint32_t pc, uint32_t size, int mode)
{
    PrintSink sink = {stream, nullptr, nullptr};
    // Addresses are read through the CPU now in the loop; with none running, the bytes decode as
    // zeros.
    GuestReader reader = {cpu_current, false};
    struct disassemble_info info;
    disassembler_ftype print = printer_setup(&info, &sink, machine_of(mode));
    info.read_memory_func = guest_read;
    info.application_data = &reader;
    while (size > 0) {
        fprintf(stream, "0x%08x:  ", pc);
        int count = print(pc, &info);
        fprintf(stream, "\n");
        if (count < 0)
            break;
        // The last instruction may run past the block. With 3 bytes left and a count of 5, the
        // subtraction below would wrap to 0xfffffffe and the loop would run on, so it stops here.
        if (uint32_t(count) > size) {
            fprintf(stream, "Disassembler disagrees with translator over instruction decoding\n");
            fprintf(stream, "Please report this with the guest code bytes and the -d in_asm log\n");
            break;
        }
        size -= uint32_t(count);
        pc += uint32_t(count);
    }
}

// Here count is a number of instructions, not bytes: with count 2 at 0x1000 and a first
// instruction of 5 bytes, the second line is for 0x1005.
void disas_for_monitor(DisasPrintFn print_fn, void *opaque, X86CPUState *cpu, uint32_t address, int count,
                       int is_physical, int mode)
{
    PrintSink sink = {nullptr, print_fn, opaque};
    GuestReader reader = {cpu, is_physical != 0};
    struct disassemble_info info;
    disassembler_ftype print = printer_setup(&info, &sink, machine_of(mode));
    info.read_memory_func = guest_read;
    info.application_data = &reader;
    for (; count > 0; count--) {
        print_fn(opaque, "0x%08x:  ", address);
        int n = print(address, &info);
        print_fn(opaque, "\n");
        if (n < 0)
            break;
        address += uint32_t(n);
    }
}
