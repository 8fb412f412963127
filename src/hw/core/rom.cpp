// The ROM list: entries from files and buffers kept in address order, the overlap check at
// finalisation, the copy into guest memory at every reset, and the "info roms" listing.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/cutils.h"
#include "core/error.h"
#include "core/registry.h"
#include "core/run-state.h"
#include "exec/memory.h"
#include "hw/core/loader.h"
#include "hw/fw_cfg.h"
#include "monitor/monitor-io.h"

int rom_option_roms_enabled;

static RomEntry *roms;
static int roms_loaded;
static FirmwareConfigState *rom_fw_cfg;

RomEntry *rom_list() { return roms; }

static void rom_free(RomEntry *rom);

// The list is fixed once finalised: a device added at run time (device_add) gets the refusal
// and decides, instead of the process ending.
static int rom_insert(RomEntry *rom)
{
    if (roms_loaded) {
        orva_error("ROM images must be loaded at startup\n");
        rom_free(rom);
        return -1;
    }
    RomEntry **p = &roms;
    while (*p && (*p)->addr <= rom->addr)
        p = &(*p)->next;
    rom->next = *p;
    *p = rom;
    return 0;
}

static void rom_free(RomEntry *rom)
{
    mem_free(rom->name);
    mem_free(rom->path);
    mem_free(rom->data);
    mem_free(rom->fw_dir);
    mem_free(rom->fw_file);
    mem_free(rom);
}

void rom_remove(RomEntry *rom)
{
    for (RomEntry **p = &roms; *p; p = &(*p)->next)
        if (*p == rom) {
            *p = rom->next;
            rom_free(rom);
            return;
        }
}

int rom_add_from_file(const char *file, const char *fw_dir, uint64_t addr)
{
    auto *rom = static_cast<RomEntry *>(mem_alloc_zeroed(sizeof(RomEntry)));
    rom->name = str_dup(file);
    rom->path = data_file_lookup(DATA_FILE_BIOS, rom->name);
    if (!rom->path)
        rom->path = str_dup(file);

    int fd = open(rom->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Could not open option rom '%s': %s\n", rom->path, strerror(errno));
        rom_free(rom);
        return -1;
    }
    if (fw_dir) {
        rom->fw_dir = str_dup(fw_dir);
        rom->fw_file = str_dup(file);
    }
    rom->addr = addr;
    off_t size = lseek(fd, 0, SEEK_END);
    // A ROM entry's size is 32 bits; a larger (or unseekable) file cannot be one.
    if (size < 0 || static_cast<uint64_t>(size) > UINT32_MAX) {
        fprintf(stderr, "rom: file %-20s: read error: rc=%d (expected %zd)\n", rom->name, -1,
                static_cast<ssize_t>(size));
        close(fd);
        rom_free(rom);
        return -1;
    }
    rom->romsize = static_cast<uint32_t>(size);
    rom->data = static_cast<uint8_t *>(mem_alloc_zeroed(rom->romsize));
    int64_t rc = image_pread(fd, 0, rom->data, rom->romsize);
    close(fd);
    if (rc != static_cast<int64_t>(rom->romsize)) {
        fprintf(stderr, "rom: file %-20s: read error: rc=%d (expected %zd)\n", rom->name, static_cast<int>(rc),
                static_cast<ssize_t>(rom->romsize));
        rom_free(rom);
        return -1;
    }
    if (rom_insert(rom) < 0)
        return -1;
    if (rom->fw_file && rom_fw_cfg)
        fw_cfg_add_file(rom_fw_cfg, rom->fw_dir, rom->fw_file, rom->data, rom->romsize);
    return 0;
}

int rom_add_option_file(const char *file)
{
    if (!rom_option_roms_enabled)
        return 0;
    return rom_add_from_file(file, "genroms", 0);
}

int rom_add_vga_file(const char *file)
{
    if (!rom_option_roms_enabled)
        return 0;
    return rom_add_from_file(file, "vgaroms", 0);
}

int rom_add_blob(const char *name, const void *blob, size_t len, uint64_t addr)
{
    auto *rom = static_cast<RomEntry *>(mem_alloc_zeroed(sizeof(RomEntry)));
    rom->name = str_dup(name);
    rom->addr = addr;
    rom->romsize = static_cast<uint32_t>(len);
    rom->data = static_cast<uint8_t *>(mem_alloc(len));
    memcpy(rom->data, blob, len);
    return rom_insert(rom);
}

void rom_add_string(const char *name, uint64_t addr, int size, const char *text)
{
    if (size <= 0)
        return;
    const void *nul = memchr(text, '\0', static_cast<size_t>(size));
    if (nul) {
        rom_add_blob(name, text, static_cast<size_t>(static_cast<const char *>(nul) - text) + 1, addr);
        return;
    }
    if (rom_add_blob(name, text, static_cast<size_t>(size), addr) < 0)
        return;
    *static_cast<char *>(rom_host_pointer(addr + static_cast<uint64_t>(size) - 1)) = '\0';
}

void rom_set_fw_cfg(FirmwareConfigState *state) { rom_fw_cfg = state; }

int rom_finalize()
{
    uint64_t free_addr = 0;
    for (RomEntry *rom = roms; rom; rom = rom->next) {
        if (rom->fw_file)
            continue;
        if (free_addr > rom->addr) {
            fprintf(stderr, "rom: requested regions overlap (rom %s. free=0x%016" PRIx64 ", addr=0x%016" PRIx64 ")\n",
                    rom->name, free_addr, rom->addr);
            return -1;
        }
        free_addr = rom->addr + rom->romsize;
        if ((phys_page_lookup(rom->addr) & 0x18) == PHYS_ROM)
            rom->isrom = 1;
    }
    reset_handler_add(rom_reset_copy, nullptr);
    roms_loaded = 1;
    return 0;
}

void rom_reset_copy(void *)
{
    for (RomEntry *rom = roms; rom; rom = rom->next) {
        if (rom->fw_file || !rom->data)
            continue;
        // In pieces, since the physical write takes an int length.
        for (uint32_t done = 0; done < rom->romsize;) {
            uint32_t piece = std::min<uint32_t>(rom->romsize - done, 1u << 20);
            phys_mem_write_rom(rom->addr + done, rom->data + done, static_cast<int>(piece));
            done += piece;
        }
        if (rom->isrom) {
            // ROM pages keep what was written once; RAM-backed images are restored every reset.
            mem_free(rom->data);
            rom->data = nullptr;
        }
    }
}

void *rom_host_pointer(uint64_t addr)
{
    for (RomEntry *rom = roms; rom; rom = rom->next) {
        if (rom->fw_file)
            continue;
        if (addr < rom->addr || addr - rom->addr >= rom->romsize)
            continue;
        return rom->data ? rom->data + (addr - rom->addr) : nullptr;
    }
    return nullptr;
}

size_t rom_copy_range(uint8_t *dest, uint64_t addr, size_t size)
{
    uint64_t end = addr + size;
    uint8_t *copied_end = dest;
    for (RomEntry *rom = roms; rom; rom = rom->next) {
        if (rom->fw_file)
            continue;
        if (rom->addr + rom->romsize < addr)
            continue;
        if (rom->addr > end)
            break;
        if (!rom->data)
            continue;
        const uint8_t *src;
        uint8_t *to;
        uint64_t len;
        if (rom->addr < addr) {
            uint64_t skip = addr - rom->addr;
            if (skip >= rom->romsize)
                continue;
            src = rom->data + skip;
            to = dest;
            len = rom->romsize - skip;
        } else {
            src = rom->data;
            to = dest + (rom->addr - addr);
            len = rom->romsize;
        }
        uint64_t room = static_cast<uint64_t>(dest + size - to);
        if (len > room)
            len = room;
        if (len == 0)
            continue;
        memcpy(to, src, static_cast<size_t>(len));
        copied_end = to + len;
    }
    return static_cast<size_t>(copied_end - dest);
}

void rom_info(Monitor *mon)
{
    for (RomEntry *rom = roms; rom; rom = rom->next) {
        if (rom->fw_file)
            monitor_printf(mon, "fw=%s/%s size=0x%06zx name=\"%s\" \n", rom->fw_dir, rom->fw_file,
                           static_cast<size_t>(rom->romsize), rom->name);
        else
            monitor_printf(mon, "addr=%016" PRIx64 " size=0x%06zx mem=%s name=\"%s\" \n", rom->addr,
                           static_cast<size_t>(rom->romsize), rom->isrom ? "rom" : "ram", rom->name);
    }
}
