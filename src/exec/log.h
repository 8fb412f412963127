// The log facility: a mask of named items selecting what is traced to one log file, and the
// disassembly front end that prints guest and host instructions through libopcodes.
#pragma once

#include <cstdint>
#include <cstdio>

struct X86CPUState;

constexpr int LOG_OUT_ASM = 0x001;
constexpr int LOG_IN_ASM = 0x002;
constexpr int LOG_OP = 0x004;
constexpr int LOG_OP_OPT = 0x008;
constexpr int LOG_INT = 0x010;
constexpr int LOG_EXEC = 0x020;
constexpr int LOG_PCALL = 0x040;
constexpr int LOG_CPU = 0x100;
constexpr int LOG_CPU_RESET = 0x200;

struct LogItem {
    const char *name;
    int mask;
    const char *help;
};
// The named items, ending with a row of mask 0.
extern const LogItem log_items[];

// ---- log.cpp ----
// The items in force (0 at start) and the open log file (none while the mask is 0).
extern int log_mask;
extern FILE *log_file;

// "item,item,..." or "all" to a mask; 0 when any item is unknown (or empty).
int log_items_parse(const char *items);
// Sets the mask; a non-zero mask opens the log file ("w" the first time, "a" later). When the
// file cannot be opened: exits with status 1 (start-up), or with exit_on_error 0 prints the
// reason and returns -1 leaving the log closed (the monitor at run time).
int log_set_mask(int mask, int exit_on_error = 1);
// Renames the log file; an open log is closed and reopened under the new name.
int log_set_filename(const char *name, int exit_on_error = 1);
const char *log_filename();
// Closes the log (the fatal abort does this after its last words).
void log_close();

// ---- disas.cpp ----
// A loaded image's symbols, newest first; lookup answers "" when it has no name for the address.
struct DisasSymbolTable {
    const char *(*lookup)(DisasSymbolTable *table, uint32_t address);
    void *symbols;
    uint32_t count;
    const char *strings;
    DisasSymbolTable *next;
};
extern DisasSymbolTable *disas_symbol_tables;
const char *disas_symbol_lookup(uint32_t address);
// Host instructions (32-bit) at host, size bytes.
void disas_host_code(FILE *stream, const void *host, unsigned long size);
// Guest instructions of the current CPU at pc; mode 2 = 64-bit, 1 = 16-bit, else 32-bit.
void disas_target_code(FILE *stream, uint32_t pc, uint32_t size, int mode);
// count guest instructions of cpu at address to the monitor (physical or virtual address).
using DisasPrintFn = void (*)(void *opaque, const char *fmt, ...);
void disas_for_monitor(DisasPrintFn print, void *opaque, X86CPUState *cpu, uint32_t address, int count,
                       int is_physical, int mode);
