// Harness: the direct kernel boot's loader on a hostile kernel file: the Linux boot protocol's
// setup header (every protocol version, setup sizes, the command line's place, vga= modes, the
// initial RAM disk's fit), and multiboot kernels by address header or as ELF files (program and
// section headers, symbols) with their modules. What one input leaves behind (the keys' buffers,
// ELF segments in the ROM list, symbol tables) is taken back before the next.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>

#include "core/cutils.h"
#include "core/settings.h"
#include "exec/log.h"
#include "hw/core/loader.h"
#include "hw/fw_cfg.h"
#include "hw/pc/kernel-boot.h"
#include "scratch_dir.h"

namespace {

FirmwareConfigState *fw_cfg;
std::string dir;

// Input: a flags byte (bit 0: an initial RAM disk or module follows the kernel; bit 1: two
// modules with arguments; bit 2: 128 MiB of RAM instead of 32 MiB), a u16 command-line length and
// the line, a u32 kernel length and the kernel; the rest is the RAM disk or module.
struct Input {
    uint8_t flags = 0;
    std::string cmdline, kernel, initrd;
};

Input split(const uint8_t *data, size_t size)
{
    Input in;
    size_t at = 0;
    auto take = [&](size_t n) {
        n = std::min(n, size - at);
        std::string s(reinterpret_cast<const char *>(data + at), n);
        at += n;
        return s;
    };
    auto number = [&](int bytes) {
        uint32_t v = 0;
        std::string b = take(size_t(bytes));
        for (size_t i = 0; i < b.size(); i++)
            v |= uint32_t(uint8_t(b[i])) << (8 * i);
        return v;
    };
    in.flags = uint8_t(number(1));
    in.cmdline = take(number(2) % 4096);
    in.cmdline = in.cmdline.substr(0, strnlen(in.cmdline.c_str(), in.cmdline.size()));
    in.kernel = take(number(4));
    in.initrd = take(size);
    return in;
}

std::string write_file(const char *name, const std::string &bytes)
{
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        abort();
    fclose(f);
    return path;
}

// The keys the loader stores, each with a buffer of its own.
void keys_clear()
{
    for (uint16_t key : {FW_CFG_KERNEL_ADDR, FW_CFG_KERNEL_SIZE, FW_CFG_KERNEL_ENTRY, FW_CFG_KERNEL_DATA,
                         FW_CFG_INITRD_ADDR, FW_CFG_INITRD_SIZE, FW_CFG_INITRD_DATA, FW_CFG_CMDLINE_ADDR,
                         FW_CFG_CMDLINE_SIZE, FW_CFG_CMDLINE_DATA, FW_CFG_SETUP_ADDR, FW_CFG_SETUP_SIZE,
                         FW_CFG_SETUP_DATA}) {
        FwCfgEntry &e = fw_cfg->entries[0][key];
        mem_free(e.data);
        e.data = nullptr;
        e.len = 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dir = fuzzscratch::scratch_dir();
    fw_cfg = fw_cfg_create(0, 0, 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in = split(data, size);
    std::string kernel = write_file("kernel", in.kernel);
    std::string extra = write_file("module", in.initrd);
    std::string list = extra;
    if (in.flags & 2)
        list = extra + " first=1 " + in.cmdline.substr(0, 16) + "," + extra + " second";
    const char *initrd = in.flags & 1 ? list.c_str() : nullptr;
    uint64_t ram = in.flags & 4 ? 128ull << 20 : 32ull << 20;

    std::set<RomEntry *> roms_before;
    for (RomEntry *r = rom_list(); r; r = r->next)
        roms_before.insert(r);
    DisasSymbolTable *symbols_before = disas_symbol_tables;
    settings.nb_option_roms = 0;

    pc_kernel_load(fw_cfg, kernel.c_str(), initrd, in.cmdline.c_str(), ram);

    keys_clear();
    for (RomEntry *r = rom_list(), *next; r; r = next) {
        next = r->next;
        if (!roms_before.count(r))
            rom_remove(r);
    }
    while (disas_symbol_tables != symbols_before) {
        DisasSymbolTable *t = disas_symbol_tables;
        disas_symbol_tables = t->next;
        free(t->symbols);
        free(const_cast<char *>(t->strings));
        mem_free(t);
    }
    return 0;
}
