// The direct kernel loader on images the tests write: Linux images of each boot-protocol
// generation with the keys and patched setup bytes they get, the vga= texts, multiboot kernels
// with and without the address header (with modules), and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/settings.h"
#include "hw/core/loader.h"
#include "hw/fw_cfg.h"
#include "hw/pc/kernel-boot.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes &b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }
void put16(Bytes &b, size_t off, uint16_t v) { memcpy(&b[off], &v, 2); }
uint32_t get32(const Bytes &b, size_t off)
{
    uint32_t v;
    memcpy(&v, &b[off], 4);
    return v;
}

// Files written by a test, removed when it ends.
struct TempFiles {
    std::vector<std::string> paths;
    ~TempFiles()
    {
        for (const std::string &p : paths)
            unlink(p.c_str());
    }
    std::string write(const Bytes &data)
    {
        char path[] = "/tmp/orva-kernel-XXXXXX";
        int fd = mkstemp(path);
        EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
        paths.push_back(path);
        return path;
    }
    // A file of that size holding nothing (sparse), for sizes a test never reads.
    std::string sized(off_t size)
    {
        std::string p = write({});
        EXPECT_EQ(truncate(p.c_str(), size), 0);
        return p;
    }
};

// Bytes that show where they came from: byte i of a file made with seed s is (i * 7 + s).
Bytes pattern(size_t size, uint8_t seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

// A Linux image: setup sectors (0: the default four), then a protected-mode part.
Bytes linux_image(int setup_sects, uint16_t version, uint8_t loadflags, uint32_t initrd_max, size_t kernel_size)
{
    size_t setup_size = static_cast<size_t>((setup_sects ? setup_sects : 4) + 1) * 512;
    Bytes b = pattern(setup_size + kernel_size, 1);
    b[0x1f1] = static_cast<uint8_t>(setup_sects);
    if (version) {
        put32(b, 0x202, 0x53726448);
        put16(b, 0x206, version);
        b[0x211] = loadflags;
        put32(b, 0x22c, initrd_max);
    } else {
        // No "HdrS": the pattern must not put one there by chance.
        put32(b, 0x202, 0);
    }
    return b;
}

struct Loaded {
    FirmwareConfigState *fw_cfg;
    Bytes key(uint16_t k) const
    {
        const FwCfgEntry &e = fw_cfg->entries[0][k];
        return Bytes(e.data, e.data + e.len);
    }
    uint32_t u32(uint16_t k) const
    {
        Bytes b = key(k);
        EXPECT_EQ(b.size(), 4u) << "key " << k;
        return b.size() == 4 ? get32(b, 0) : 0;
    }
    bool has(uint16_t k) const { return fw_cfg->entries[0][k].data != nullptr; }
};

Loaded load(const std::string &kernel, const char *initrd, const char *cmdline, uint64_t ram)
{
    settings.nb_option_roms = 0;
    Loaded l{fw_cfg_create(0, 0, 0, 0)};
    EXPECT_EQ(pc_kernel_load(l.fw_cfg, kernel.c_str(), initrd, cmdline, ram), 0);
    EXPECT_EQ(settings.nb_option_roms, 1);
    return l;
}

constexpr uint64_t MB32 = 32u << 20;
constexpr uint64_t GB1 = 1u << 30;

// One row per protocol generation: where each part goes and which setup-header bytes change.
struct LinuxCase {
    const char *name;
    uint16_t version;
    uint8_t loadflags;
    uint32_t initrd_max;
    uint64_t ram;
    size_t initrd_size;  // 0: none
    uint32_t setup_addr, cmdline_addr, kernel_addr, initrd_addr;
    std::vector<std::pair<size_t, uint32_t>> patched16, patched32;  // (offset, value)
    std::vector<std::pair<size_t, uint8_t>> patched8;
};

// The command line "console=ttyS0" is 13 bytes: a 16-byte area below 0x9a000 in the old layout.
const LinuxCase linux_cases[] = {
    {"no_header", 0, 0, 0, MB32, 0, 0x90000, 0x99ff0, 0x10000, 0, {{0x20, 0xa33f}, {0x22, 0x9ff0}}, {}, {}},
    {"v201_low", 0x201, 0, 0, MB32, 0, 0x90000, 0x99ff0, 0x10000, 0,
     {{0x20, 0xa33f}, {0x22, 0x9ff0}, {0x224, 0x9df0}}, {}, {{0x210, 0xb0}, {0x211, 0x80}}},
    {"v201_loaded_high", 0x201, 1, 0, MB32, 0, 0x90000, 0x99ff0, 0x100000, 0,
     {{0x20, 0xa33f}, {0x22, 0x9ff0}, {0x224, 0x9df0}}, {}, {{0x210, 0xb0}, {0x211, 0x81}}},
    // Below 0x203 the highest RAM-disk address is fixed at 0x37ffffff, then capped by the RAM.
    {"v202_initrd", 0x202, 1, 0x1000, MB32, 5000, 0x10000, 0x20000, 0x100000, 0x1fee000,
     {{0x224, 0xfe00}}, {{0x228, 0x20000}, {0x218, 0x1fee000}, {0x21c, 5000}}, {{0x210, 0xb0}, {0x211, 0x81}}},
    {"v204_initrd_limit", 0x204, 1, 0x7fffff, MB32, 5000, 0x10000, 0x20000, 0x100000, 0x7fe000,
     {{0x224, 0xfe00}}, {{0x228, 0x20000}, {0x218, 0x7fe000}, {0x21c, 5000}}, {{0x210, 0xb0}, {0x211, 0x81}}},
    {"v206_all_of_1g", 0x206, 1, 0xffffffff, GB1, 0x3000, 0x10000, 0x20000, 0x100000, 0x3ffec000,
     {{0x224, 0xfe00}}, {{0x228, 0x20000}, {0x218, 0x3ffec000}, {0x21c, 0x3000}}, {{0x210, 0xb0}, {0x211, 0x81}}},
};

class LinuxProtocol : public ::testing::TestWithParam<LinuxCase> {};

TEST_P(LinuxProtocol, KeysAndPatchedSetupHeader)
{
    const LinuxCase &c = GetParam();
    TempFiles files;
    Bytes image = linux_image(0, c.version, c.loadflags, c.initrd_max, 3000);
    std::string kernel = files.write(image);
    Bytes initrd = pattern(c.initrd_size, 9);
    std::string initrd_path = c.initrd_size ? files.write(initrd) : "";
    Loaded l = load(kernel, c.initrd_size ? initrd_path.c_str() : nullptr, "console=ttyS0", c.ram);

    EXPECT_EQ(l.u32(FW_CFG_SETUP_ADDR), c.setup_addr);
    EXPECT_EQ(l.u32(FW_CFG_SETUP_SIZE), 2560u);
    EXPECT_EQ(l.u32(FW_CFG_KERNEL_ADDR), c.kernel_addr);
    EXPECT_EQ(l.u32(FW_CFG_KERNEL_SIZE), 3000u);
    EXPECT_EQ(l.key(FW_CFG_KERNEL_DATA), Bytes(image.begin() + 2560, image.end()));
    EXPECT_EQ(l.u32(FW_CFG_CMDLINE_ADDR), c.cmdline_addr);
    EXPECT_EQ(l.u32(FW_CFG_CMDLINE_SIZE), 14u);
    Bytes line = l.key(FW_CFG_CMDLINE_DATA);
    EXPECT_EQ(std::string(line.begin(), line.end()), std::string("console=ttyS0", 14));
    EXPECT_FALSE(l.has(FW_CFG_KERNEL_ENTRY));
    if (c.initrd_size) {
        EXPECT_EQ(l.u32(FW_CFG_INITRD_ADDR), c.initrd_addr);
        EXPECT_EQ(l.u32(FW_CFG_INITRD_SIZE), c.initrd_size);
        EXPECT_EQ(l.key(FW_CFG_INITRD_DATA), initrd);
        EXPECT_LE(c.initrd_addr + c.initrd_size, c.ram - 0x10000);
    } else {
        EXPECT_FALSE(l.has(FW_CFG_INITRD_ADDR));
    }

    // The setup bytes are the file's, except the fields the loader writes.
    Bytes expected(image.begin(), image.begin() + 2560);
    for (auto [off, v] : c.patched16)
        put16(expected, off, static_cast<uint16_t>(v));
    for (auto [off, v] : c.patched32)
        put32(expected, off, v);
    for (auto [off, v] : c.patched8)
        expected[off] = v;
    Bytes setup = l.key(FW_CFG_SETUP_DATA);
    ASSERT_EQ(setup.size(), expected.size());
    for (size_t i = 0; i < setup.size(); i++)
        EXPECT_EQ(setup[i], expected[i]) << "setup byte 0x" << std::hex << i;
    EXPECT_STREQ(settings.option_rom[0], "linuxboot.bin");
}

INSTANTIATE_TEST_SUITE_P(Versions, LinuxProtocol, ::testing::ValuesIn(linux_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LinuxProtocol, VgaTextsSelectTheVideoMode)
{
    const struct {
        const char *cmdline;
        uint16_t mode;
    } cases[] = {
        {"vga=normal", 0xffff}, {"quiet vga=ext", 0xfffe}, {"vga=ask root=/dev/sda", 0xfffd},
        {"vga=0x317", 0x317},   {"vga=791", 791},          {"vga=0644", 0644},
    };
    TempFiles files;
    Bytes image = linux_image(0, 0x204, 1, 0x37ffffff, 512);
    std::string kernel = files.write(image);
    for (const auto &c : cases) {
        Loaded l = load(kernel, nullptr, c.cmdline, MB32);
        Bytes setup = l.key(FW_CFG_SETUP_DATA);
        EXPECT_EQ(setup[0x1fa] | setup[0x1fb] << 8, c.mode) << c.cmdline;
    }
    // Without vga= the field keeps the file's value.
    Loaded l = load(kernel, nullptr, "quiet", MB32);
    EXPECT_EQ(l.key(FW_CFG_SETUP_DATA)[0x1fa], image[0x1fa]);
}

TEST(LinuxProtocol, SetupSectorsGiveTheSetupSizeAndTheOldLineMovesDown)
{
    TempFiles files;
    // 20 setup sectors; a 40-byte line takes a 48-byte area below 0x9a000.
    std::string kernel = files.write(linux_image(20, 0x201, 1, 0, 4096));
    Loaded l = load(kernel, nullptr, std::string(40, 'x').c_str(), MB32);
    EXPECT_EQ(l.u32(FW_CFG_SETUP_SIZE), 21u * 512);
    EXPECT_EQ(l.u32(FW_CFG_KERNEL_SIZE), 4096u);
    EXPECT_EQ(l.u32(FW_CFG_CMDLINE_ADDR), 0x9a000u - 48);
    EXPECT_EQ(l.key(FW_CFG_SETUP_DATA)[0x22] | l.key(FW_CFG_SETUP_DATA)[0x23] << 8, 0xa000 - 48);
}

TEST(LinuxProtocol, RefusalsNameTheFileAndTheSizes)
{
    TempFiles files;
    std::string old = files.write(linux_image(0, 0x1ff, 0, 0, 1000));
    std::string v204 = files.write(linux_image(0, 0x204, 1, 0x200000, 0x80000));
    std::string big_setup_new = files.write(linux_image(130, 0x204, 1, 0x37ffffff, 100));
    std::string setup_old = files.write(linux_image(60, 0x201, 1, 0, 100));
    Bytes cut = linux_image(10, 0x204, 1, 0, 0);  // 11 setup sectors, of which the file holds 3000 bytes
    cut.resize(3000);
    std::string short_image = files.write(cut);
    std::string empty = files.write({});
    std::string small = files.write(pattern(0x1000, 3));
    std::string too_big = files.sized(64 << 20);
    std::string into_kernel = files.write(pattern(0x90000, 3));
    settings.nb_option_roms = 0;
    FirmwareConfigState *s = fw_cfg_create(0, 0, 0, 0);
    // A refusal returns -1 after its message; start-up then exits with 1, as these do.
    auto fails = [s](const std::string &k, const char *initrd, const std::string &line) {
        exit(pc_kernel_load(s, k.c_str(), initrd, line.c_str(), MB32) < 0 ? 1 : 0);
    };

    EXPECT_EXIT(fails("/nonexistent/bzImage", nullptr, ""), ::testing::ExitedWithCode(1),
                "^orva: could not load kernel '/nonexistent/bzImage': No such file or directory\n");
    EXPECT_EXIT(fails(empty, nullptr, ""), ::testing::ExitedWithCode(1), "^orva: could not load kernel '" + empty);
    EXPECT_EXIT(fails(short_image, nullptr, ""), ::testing::ExitedWithCode(1),
                "^orva: could not load kernel '" + short_image);
    EXPECT_EXIT(fails(old, small.c_str(), ""), ::testing::ExitedWithCode(1),
                "^orva: linux kernel too old to load a ram disk\n");
    EXPECT_EXIT(fails(v204, "/nonexistent/initrd", ""), ::testing::ExitedWithCode(1),
                "^orva: could not load initial ram disk '/nonexistent/initrd': No such file or directory\n");
    // Larger than RAM, and reaching down into the kernel (it ends at 0x180000, the highest
    // address allowed is 0x200000).
    EXPECT_EXIT(fails(v204, too_big.c_str(), ""), ::testing::ExitedWithCode(1),
                "^orva: initial ram disk '" + too_big +
                    "' \\(67108864 bytes\\) does not fit between the kernel's end at 0x180000 and the highest "
                    "ram disk address 0x200000\n");
    EXPECT_EXIT(fails(v204, into_kernel.c_str(), ""), ::testing::ExitedWithCode(1),
                "^orva: initial ram disk '" + into_kernel + "' \\(589824 bytes\\) does not fit between");
    // Old layout: a 61-sector setup ends at 0x97a00; a 10000-byte line would start at 0x97960.
    EXPECT_EXIT(fails(setup_old, nullptr, std::string(10000, 'y')), ::testing::ExitedWithCode(1),
                "^orva: the command line \\(10000 bytes\\) and the setup part of '" + setup_old +
                    "' \\(31232 bytes\\) overlap: there are 40960 bytes between 0x90000 and 0x9a000\n");
    EXPECT_EXIT(fails(big_setup_new, nullptr, ""), ::testing::ExitedWithCode(1),
                "^orva: the setup part of '" + big_setup_new +
                    "' \\(67072 bytes\\) reaches the command line at 0x20000: there are 65536 bytes between "
                    "0x10000 and 0x20000\n");
    // A line that just fits beside the same setup loads.
    EXPECT_EQ(pc_kernel_load(s, setup_old.c_str(), nullptr, std::string(9000, 'y').c_str(), MB32), 0);
    EXPECT_EQ(settings.nb_option_roms, 1);
}

// ---- multiboot ----

constexpr uint32_t MB_MAGIC = 0x1badb002;

// A multiboot image: the header at hdr_off with the address fields given, then pattern bytes.
Bytes multiboot_image(size_t size, size_t hdr_off, uint32_t flags, uint32_t header_addr = 0, uint32_t load_addr = 0,
                      uint32_t entry = 0)
{
    Bytes b = pattern(size, 5);
    put32(b, hdr_off, MB_MAGIC);
    put32(b, hdr_off + 4, flags);
    put32(b, hdr_off + 8, 0u - MB_MAGIC - flags);
    put32(b, hdr_off + 12, header_addr);
    put32(b, hdr_off + 16, load_addr);
    put32(b, hdr_off + 20, 0);
    put32(b, hdr_off + 24, 0);
    put32(b, hdr_off + 28, entry);
    return b;
}

// A 32-bit i386 ELF executable with one loadable segment of the given bytes at paddr.
Bytes elf_image(uint32_t paddr, uint32_t entry, const Bytes &segment, uint32_t memsz)
{
    Bytes b(0x1000 + segment.size());
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    memcpy(&b[0], ident, sizeof(ident));
    put16(b, 16, 2);        // executable
    put16(b, 18, 3);        // i386
    put32(b, 20, 1);
    put32(b, 24, entry);
    put32(b, 28, 52);       // program headers right after the header
    put16(b, 40, 52);
    put16(b, 42, 32);
    put16(b, 44, 1);
    put16(b, 46, 40);
    put32(b, 52 + 0, 1);    // PT_LOAD
    put32(b, 52 + 4, 0x1000);
    put32(b, 52 + 8, paddr);
    put32(b, 52 + 12, paddr);
    put32(b, 52 + 16, static_cast<uint32_t>(segment.size()));
    put32(b, 52 + 20, memsz);
    put32(b, 52 + 24, 5);
    memcpy(&b[0x1000], segment.data(), segment.size());
    return b;
}

void expect_info_header(const Loaded &l, uint64_t ram, uint32_t mods, uint32_t mods_addr, const std::string &line)
{
    EXPECT_EQ(l.u32(FW_CFG_INITRD_ADDR), 0x9500u);
    EXPECT_EQ(l.u32(FW_CFG_INITRD_SIZE), 0x500u);
    Bytes info = l.key(FW_CFG_INITRD_DATA);
    ASSERT_EQ(info.size(), 0x500u);
    EXPECT_EQ(get32(info, 0), 0x4fu);
    EXPECT_EQ(get32(info, 4), 640u);
    EXPECT_EQ(get32(info, 8), ram / 1024 - 1024);
    EXPECT_EQ(get32(info, 12), 0x8001ffffu);
    EXPECT_EQ(get32(info, 16), 0x9700u);
    EXPECT_EQ(get32(info, 20), mods);
    EXPECT_EQ(get32(info, 24), mods_addr);
    EXPECT_EQ(get32(info, 44), 0u);
    EXPECT_EQ(get32(info, 48), 0x9000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&info[0x200])), line);
    EXPECT_STREQ(settings.option_rom[0], "multiboot.bin");
    EXPECT_FALSE(l.has(FW_CFG_SETUP_DATA));
    EXPECT_FALSE(l.has(FW_CFG_CMDLINE_DATA));
}

TEST(Multiboot, AddressHeaderReadsTheTextFromItsOffset)
{
    TempFiles files;
    // Header at 0x1000 whose address is 0x1000 above the load address: the text starts at 0.
    Bytes image = multiboot_image(0x3000, 0x1000, 1 << 16, 0x101000, 0x100000, 0x100020);
    std::string kernel = files.write(image);
    Loaded l = load(kernel, nullptr, "debug", MB32);
    EXPECT_EQ(l.u32(FW_CFG_KERNEL_ENTRY), 0x100020u);
    EXPECT_EQ(l.u32(FW_CFG_KERNEL_ADDR), 0x100000u);
    EXPECT_EQ(l.u32(FW_CFG_KERNEL_SIZE), 0x3000u);
    EXPECT_EQ(l.key(FW_CFG_KERNEL_DATA), image);
    expect_info_header(l, MB32, 0, 0, kernel + " debug");

    // The same header 0x800 above its load address: the text starts 0x800 into the file.
    Bytes shifted = multiboot_image(0x3000, 0x1000, 1 << 16, 0x100800, 0x100000, 0x100000);
    Loaded s = load(files.write(shifted), nullptr, "", MB32);
    EXPECT_EQ(s.u32(FW_CFG_KERNEL_SIZE), 0x2800u);
    EXPECT_EQ(s.key(FW_CFG_KERNEL_DATA), Bytes(shifted.begin() + 0x800, shifted.end()));
}

TEST(Multiboot, ModulesFollowOnPageBoundariesWithTheirCommandLines)
{
    TempFiles files;
    Bytes image = multiboot_image(0x1234, 8, 1 << 16, 0x200008, 0x200000, 0x200000);
    std::string kernel = files.write(image);
    Bytes m1 = pattern(0x2001, 11), m2 = pattern(100, 12);
    std::string p1 = files.write(m1), p2 = files.write(m2);
    std::string list = p1 + " first arg," + p2;
    Loaded l = load(kernel, list.c_str(), "", MB32);

    // Module 1 at the page after the kernel, module 2 at the page after module 1.
    Bytes info = l.key(FW_CFG_INITRD_DATA);
    expect_info_header(l, MB32, 2, 0x9600, kernel + " ");
    EXPECT_EQ(get32(info, 0x100), 0x202000u);
    EXPECT_EQ(get32(info, 0x104), 0x204001u);
    EXPECT_EQ(get32(info, 0x108), 0x9800u);
    EXPECT_EQ(get32(info, 0x10c), 0u);
    EXPECT_EQ(get32(info, 0x110), 0x205000u);
    EXPECT_EQ(get32(info, 0x114), 0x205064u);
    EXPECT_EQ(get32(info, 0x118), 0x9800u + p1.size() + 11);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&info[0x300])), p1 + " first arg");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&info[0x300 + p1.size() + 11])), p2);

    // One blob from the load address to the last module's end, zero between the pieces.
    EXPECT_EQ(l.u32(FW_CFG_KERNEL_SIZE), 0x5064u);
    Bytes blob = l.key(FW_CFG_KERNEL_DATA);
    ASSERT_EQ(blob.size(), 0x5064u);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 0x1234), image);
    EXPECT_EQ(Bytes(blob.begin() + 0x1234, blob.begin() + 0x2000), Bytes(0x2000 - 0x1234, 0));
    EXPECT_EQ(Bytes(blob.begin() + 0x2000, blob.begin() + 0x4001), m1);
    EXPECT_EQ(Bytes(blob.begin() + 0x5000, blob.end()), m2);
}

TEST(Multiboot, ElfKernelIsCopiedBackFromTheRomList)
{
    TempFiles files;
    // The multiboot header without the address bit sits inside the ELF file's first 8 KB.
    Bytes segment = pattern(0x600, 21);
    Bytes elf = elf_image(0x300000, 0x300010, segment, 0x800);
    Bytes mh = multiboot_image(32, 0, 0);
    memcpy(&elf[0x100], mh.data(), 12);
    std::string kernel = files.write(elf);
    std::string module = files.write(pattern(10, 1));
    Loaded l = load(kernel, module.c_str(), "a b", MB32);
    EXPECT_EQ(l.u32(FW_CFG_KERNEL_ENTRY), 0x300010u);
    EXPECT_EQ(l.u32(FW_CFG_KERNEL_ADDR), 0x300000u);
    EXPECT_EQ(l.u32(FW_CFG_KERNEL_SIZE), 0x100au);
    Bytes blob = l.key(FW_CFG_KERNEL_DATA);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 0x600), segment);
    EXPECT_EQ(Bytes(blob.begin() + 0x600, blob.begin() + 0x800), Bytes(0x200, 0));  // bss
    expect_info_header(l, MB32, 1, 0x9600, kernel + " a b");
    EXPECT_EQ(get32(l.key(FW_CFG_INITRD_DATA), 0x100), 0x301000u);
}

TEST(Multiboot, VideoModeIsAnnouncedAndTooManyModulesAreDropped)
{
    TempFiles files;
    std::string kernel = files.write(multiboot_image(0x100, 0, (1 << 16) | (1 << 2), 0x100000, 0x100000, 0x100000));
    std::string module = files.write(pattern(16, 2));
    std::string seventeen = module;
    for (int i = 1; i < 17; i++)
        seventeen += "," + module;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Loaded l = load(kernel, seventeen.c_str(), "", MB32);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "orva: multiboot knows VBE. we don't.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: Too many modules loaded, aborting.\n");
    EXPECT_EQ(get32(l.key(FW_CFG_INITRD_DATA), 20), 16u);

    // The module command lines have 0x200 bytes: a third 200-byte entry does not fit.
    std::string args(200 - module.size() - 1, 'z');
    std::string long_lines = module + " " + args + "," + module + " " + args + "," + module + " " + args;
    testing::internal::CaptureStdout();
    Loaded m = load(kernel, long_lines.c_str(), "", MB32);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: Too many module cmdlines loaded, aborting.\n");
    Bytes info = m.key(FW_CFG_INITRD_DATA);
    EXPECT_EQ(get32(info, 20), 2u);
    EXPECT_EQ(info[0x4ff], 0);  // the cut third line still ends inside the buffer
}

TEST(Multiboot, RefusalsOfHeadersAndSizes)
{
    TempFiles files;
    // Header 0x2000 above the load address, but only 0x1000 into the file.
    std::string before = files.write(multiboot_image(0x2000, 0x1000, 1 << 16, 0x102000, 0x100000));
    // Load address 0x5000 above the header address: the text would start past the 0x2000-byte file.
    std::string past = files.write(multiboot_image(0x2000, 0x1000, 1 << 16, 0x100000, 0x105000));
    std::string high = files.write(multiboot_image(0x2000, 0, 1 << 16, 0x1fff000, 0x1fff000));
    std::string ok = files.write(multiboot_image(0x2000, 0, 1 << 16, 0x100000, 0x100000));
    std::string not_elf = files.write(multiboot_image(0x2000, 0, 0));
    std::string huge = files.sized(40 << 20);
    settings.nb_option_roms = 0;
    FirmwareConfigState *s = fw_cfg_create(0, 0, 0, 0);
    auto fails = [s](const std::string &k, const char *mods) {
        exit(pc_kernel_load(s, k.c_str(), mods, "", MB32) < 0 ? 1 : 0);
    };

    EXPECT_EXIT(fails(before, nullptr), ::testing::ExitedWithCode(1),
                "^orva: multiboot header of '" + before +
                    "' puts the kernel text at file offset -4096, before the file's start\n");
    EXPECT_EXIT(fails(past, nullptr), ::testing::ExitedWithCode(1),
                "^orva: multiboot header of '" + past +
                    "' puts the kernel text at file offset 24576, past the file's end \\(8192 bytes\\)\n");
    EXPECT_EXIT(fails(high, nullptr), ::testing::ExitedWithCode(1),
                "^orva: multiboot kernel '" + high + "' \\(8192 bytes at 0x1fff000\\) does not fit in 33554432 bytes of RAM\n");
    EXPECT_EXIT(fails(ok, huge.c_str()), ::testing::ExitedWithCode(1),
                "^orva: multiboot module '" + huge + "' \\(41943040 bytes at 0x102000\\) does not fit in 33554432 bytes of RAM\n");
    EXPECT_EXIT(fails(ok, "/nonexistent/module arg"), ::testing::ExitedWithCode(1),
                "^orva: could not load multiboot module '/nonexistent/module': No such file or directory\n");
    EXPECT_EXIT(fails(not_elf, nullptr), ::testing::ExitedWithCode(1), "^Error while loading elf kernel\n");
    // A small ELF file whose segment claims 1 GiB: refused before it is allocated or copied.
    Bytes elf = elf_image(0x100000, 0x100000, pattern(0x100, 5), 1u << 30);
    memcpy(&elf[0x100], multiboot_image(32, 0, 0).data(), 12);
    std::string big_bss = files.write(elf);
    EXPECT_EXIT(fails(big_bss, nullptr), ::testing::ExitedWithCode(1), "^Error while loading elf kernel\n");
}

TEST(Multiboot, HeaderOutsideTheFirst8KbMeansAnOldLinuxImage)
{
    TempFiles files;
    // 8144 is the first offset not searched; the image then loads as a version-0 Linux image.
    Bytes image = multiboot_image(0x3000, 8144, 1 << 16, 0x100000, 0x100000);
    image[0x1f1] = 0;
    std::string kernel = files.write(image);
    Loaded l = load(kernel, nullptr, "", MB32);
    EXPECT_STREQ(settings.option_rom[0], "linuxboot.bin");
    EXPECT_EQ(l.u32(FW_CFG_KERNEL_ADDR), 0x10000u);
}

}  // namespace
