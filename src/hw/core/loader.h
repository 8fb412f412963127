// The ROM list and the image loaders. Everything loaded into guest memory before the guest runs
// (firmware, option ROMs, kernels and their segments, boot strings) is one ROM entry, copied
// into guest physical memory at every system reset; option ROMs the firmware loads itself are
// handed to it as firmware-configuration files instead. The loaders (raw, ELF, U-Boot legacy,
// a.out) only add entries; they check every size and offset a file gives before using it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exec/log.h"

struct FirmwareConfigState;
struct Monitor;

struct RomEntry {
    char *name;
    char *path;        // the file actually opened (file entries only)
    uint32_t romsize;
    uint8_t *data;     // null once copied into ROM memory
    int isrom;         // the address lies in a page mapped as ROM
    char *fw_dir;      // firmware-configuration directory, or null
    char *fw_file;     // set: handed to the firmware as a file, never placed in memory
    uint64_t addr;
    RomEntry *next;    // ascending addr; equal addresses keep the order of addition
};

// ---- rom.cpp ----
// Set by the board once its firmware and option-ROM area are mapped.
extern int rom_option_roms_enabled;

// The adding functions return 0, or -1 with a message: an unreadable file, or a list already
// finalised (a device created at run time).
int rom_add_from_file(const char *file, const char *fw_dir, uint64_t addr);
int rom_add_option_file(const char *file);
int rom_add_vga_file(const char *file);
int rom_add_blob(const char *name, const void *blob, size_t len, uint64_t addr);
void rom_add_string(const char *name, uint64_t addr, int size, const char *text);
// Takes an entry out of the list and frees it (before finalisation: what a load that failed
// midway had added).
void rom_remove(RomEntry *rom);
void rom_set_fw_cfg(FirmwareConfigState *state);
int rom_finalize();
void rom_reset_copy(void *opaque);
void *rom_host_pointer(uint64_t addr);
size_t rom_copy_range(uint8_t *dest, uint64_t addr, size_t size);
RomEntry *rom_list();
// The "info roms" listing.
void rom_info(Monitor *mon);

// ---- loader.cpp: raw, U-Boot legacy and a.out images ----
// Reads up to len bytes at offset, retrying short reads; the count read (less only at the end of
// the file), or -1 on an error before anything was read.
int64_t image_pread(int fd, uint64_t offset, void *buf, uint64_t len);
// The whole file into buf of buf_size bytes; -1 when it cannot be read whole or is larger.
int image_read_whole(const char *file, uint8_t *buf, size_t buf_size);
int image_file_size(const char *file);
int image_load_at(const char *file, uint64_t addr);

constexpr uint32_t UIMAGE_MAGIC = 0x27051956;
constexpr int UIMAGE_HEADER_SIZE = 64;
constexpr uint32_t UIMAGE_GUNZIP_MAX = 0x800000;
int uimage_load(const char *file, uint64_t *entry, uint64_t *load_address, int *is_linux);

int aout_load(const char *file, uint64_t addr, int64_t max_size, int swap, uint64_t page_size);

// ---- loader-elf.cpp ----
// A loaded ELF file's function symbols, as the log's disassembly asks for them.
using ElfSymbolTable = DisasSymbolTable;

int elf_load(const char *file, int64_t offset, uint64_t *entry, uint64_t *low, uint64_t *high, int big_endian,
             int machine, int clear_lsb);
// elf_load for a guest whose memory ends at limit: a loadable segment that would reach past it
// refuses the file (-1) before anything is read or added.
int elf_load_below(const char *file, int64_t offset, uint64_t *entry, uint64_t *low, uint64_t *high, int big_endian,
                   int machine, int clear_lsb, uint64_t limit);
