// Harness: option ROM files as the board hands them to the firmware: up to four files, with
// names of the input's choosing, through the option-ROM loader into the firmware configuration's
// file directory ("genroms" and "vgaroms"), then read back through its ports as our BIOS reads
// them. Each directory entry must give the size and bytes of the first file added under its
// name. The files and directory entries go again before the next input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "exec/ioport.h"
#include "hw/core/loader.h"
#include "hw/fw_cfg.h"
#include "scratch_dir.h"

namespace {

constexpr uint32_t SELECT_PORT = 0x510, DATA_PORT = 0x511;
FirmwareConfigState *fw_cfg;
std::string dir;

std::vector<uint8_t> item(uint16_t key)
{
    ioport_write_word(SELECT_PORT, key);
    std::vector<uint8_t> bytes;
    for (FwCfgEntry *e = &fw_cfg->entries[0][key & FW_CFG_ENTRY_MASK]; bytes.size() < e->len;)
        bytes.push_back(uint8_t(ioport_read_byte(DATA_PORT)));
    return bytes;
}

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

[[noreturn]] void wrong(const char *what, const std::string &name)
{
    fprintf(stderr, "option ROM '%s': %s\n", name.c_str(), what);
    abort();
}

// The directory as the firmware reads it, against what was added.
void check(const std::map<std::string, std::string> &first_under)
{
    if (!fw_cfg->files)
        return;
    std::vector<uint8_t> d = item(FW_CFG_FILE_DIR);
    uint32_t count = be32(d.data());
    if (count > FW_CFG_FILE_SLOTS)
        wrong("directory count past its slots", "");
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *slot = d.data() + 4 + 64 * i;
        std::string name(reinterpret_cast<const char *>(slot + 8), strnlen(reinterpret_cast<const char *>(slot + 8), 56));
        auto it = first_under.find(name);
        if (it == first_under.end())
            wrong("listed but never added", name);
        std::vector<uint8_t> data = item(uint16_t(slot[4] << 8 | slot[5]));
        if (be32(slot) != it->second.size() || std::string(data.begin(), data.end()) != it->second)
            wrong("size or bytes differ from the file", name);
    }
}

void directory_clear()
{
    if (!fw_cfg->files)
        return;
    memset(fw_cfg->files, 0, FW_CFG_DIR_SIZE);
    for (int i = 0; i < FW_CFG_FILE_SLOTS; i++)
        fw_cfg->entries[0][FW_CFG_FILE_FIRST + i] = {};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dir = fuzzscratch::scratch_dir();
    fw_cfg = fw_cfg_create(SELECT_PORT, DATA_PORT, 0, 0);
    rom_set_fw_cfg(fw_cfg);
    rom_option_roms_enabled = 1;
    return 0;
}

// Input: files, each a byte (bit 7: a VGA ROM; bits 0-6: the name's length), the name (after
// "rom"; letters outside [a-z0-9._-] become '_'), a u16 size and the contents.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::set<RomEntry *> before;
    for (RomEntry *r = rom_list(); r; r = r->next)
        before.insert(r);
    std::map<std::string, std::string> first_under;
    size_t at = 0;
    for (int n = 0; n < 4 && at < size; n++) {
        uint8_t head = data[at++];
        std::string name = "rom";
        for (size_t i = 0; i < (head & 0x7fu) % 70 + 1 && at < size; i++, at++) {
            char c = char(data[at]);
            name += (isalnum(uint8_t(c)) && !isupper(uint8_t(c))) || c == '.' || c == '-' ? c : '_';
        }
        size_t len = at + 2 <= size ? size_t(data[at] | data[at + 1] << 8) : 0;
        at = std::min(at + 2, size);
        len = std::min(len, size - at);
        std::string contents(reinterpret_cast<const char *>(data + at), len);
        at += len;
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        if (!f || fwrite(contents.data(), 1, len, f) != len)
            abort();
        fclose(f);
        bool vga = head & 0x80;
        if ((vga ? rom_add_vga_file(path.c_str()) : rom_add_option_file(path.c_str())) == 0)
            first_under.emplace(std::string(vga ? "vgaroms/" : "genroms/").append(name).substr(0, 55), contents);
        unlink(path.c_str());
    }
    check(first_under);
    directory_clear();
    for (RomEntry *r = rom_list(), *next; r; r = next) {
        next = r->next;
        if (!before.count(r))
            rom_remove(r);
    }
    return 0;
}
