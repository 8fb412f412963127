// The ROM list: ordering, strings, range copies, the overlap check, the copy into RAM and ROM at
// reset, the "info roms" listing and the refusal of entries once the list is closed. Finalising is once per process and sees every entry the
// process made, so those cases run in a child process each and need a fresh list (ctest runs
// every test in its own process).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/run-state.h"
#include "exec/memory.h"
#include "hw/core/loader.h"
#include "hw/fw_cfg.h"
#include "hw_test_util.h"

namespace {

using testing::HasSubstr;

RomEntry *find_rom(const char *name)
{
    for (RomEntry *r = rom_list(); r; r = r->next)
        if (!strcmp(r->name, name))
            return r;
    return nullptr;
}

TEST(RomList, EntriesStayInAddressOrderAndEqualAddressesInAdditionOrder)
{
    const uint8_t b[4] = {1, 2, 3, 4};
    rom_add_blob("order-c", b, 4, 0x7003000);
    rom_add_blob("order-a", b, 4, 0x7001000);
    rom_add_blob("order-b1", b, 4, 0x7002000);
    rom_add_blob("order-b2", b, 4, 0x7002000);
    std::string seen;
    for (RomEntry *r = rom_list(); r; r = r->next)
        if (!strncmp(r->name, "order-", 6))
            seen += std::string(r->name + 6) + " ";
    EXPECT_EQ(seen, "a b1 b2 c ");
}

TEST(RomList, StringsAreCutAndTerminated)
{
    rom_add_string("str-short", 0x7100000, 16, "hello");
    rom_add_string("str-long", 0x7200000, 4, "abcdefgh");
    rom_add_string("str-none", 0x7300000, 0, "ignored");
    ASSERT_NE(find_rom("str-short"), nullptr);
    EXPECT_EQ(find_rom("str-short")->romsize, 6u);
    RomEntry *l = find_rom("str-long");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->romsize, 4u);
    EXPECT_STREQ(reinterpret_cast<char *>(l->data), "abc");
    EXPECT_EQ(find_rom("str-none"), nullptr);
    EXPECT_EQ(rom_host_pointer(0x7200003), l->data + 3);
    EXPECT_EQ(rom_host_pointer(0x7200004), nullptr);
}

TEST(RomList, CopyRangeTakesWhatTheListHolds)
{
    const uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t b[4] = {9, 9, 9, 9};
    rom_add_blob("copy-a", a, 8, 0x7400000);
    rom_add_blob("copy-b", b, 4, 0x740000c);
    uint8_t buf[16];
    memset(buf, 0xee, sizeof(buf));
    // Partly covered by one entry: the result is just past the copied piece.
    EXPECT_EQ(rom_copy_range(buf, 0x7400004, 2), 2u);
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(buf[1], 6);
    EXPECT_EQ(buf[2], 0xee);
    memset(buf, 0xee, sizeof(buf));
    EXPECT_EQ(rom_copy_range(buf, 0x7400004, 16), 12u);
    const uint8_t want[16] = {5, 6, 7, 8, 0xee, 0xee, 0xee, 0xee, 9, 9, 9, 9, 0xee, 0xee, 0xee, 0xee};
    EXPECT_EQ(memcmp(buf, want, 16), 0);
    EXPECT_EQ(rom_copy_range(buf, 0x7500000, 16), 0u);
}

TEST(RomList, OptionRomsNeedTheEnableFlag)
{
    rom_option_roms_enabled = 0;
    EXPECT_EQ(rom_add_option_file("/nonexistent/never-opened.rom"), 0);
    EXPECT_EQ(rom_add_vga_file("/nonexistent/never-opened.rom"), 0);
    rom_option_roms_enabled = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rom_add_option_file("/nonexistent/missing.rom"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not open option rom '/nonexistent/missing.rom': No such file or directory\n");
    rom_option_roms_enabled = 0;
}

struct OverlapCase {
    uint64_t a_addr, a_size, b_addr;
    int status;
    const char *message;
};

TEST(RomList, OverlapsStopFinalisation)
{
    // The children are fresh images of the program: a fork would copy what tests before put in
    // this process's ROM list.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const OverlapCase cases[] = {
        {0x1000, 0x1000, 0x2000, 0, ""},
        {0x1000, 0x1000, 0x1fff, 1,
         "rom: requested regions overlap (rom B. free=0x0000000000002000, addr=0x0000000000001fff)\n"},
        {0x3000, 0x10, 0x3000, 1,
         "rom: requested regions overlap (rom B. free=0x0000000000003010, addr=0x0000000000003000)\n"},
    };
    static uint8_t bytes[0x1000];
    for (const OverlapCase &c : cases) {
        EXPECT_EXIT(
            {
                rom_add_blob("A", bytes, c.a_size, c.a_addr);
                rom_add_blob("B", bytes, 0x10, c.b_addr);
                exit(rom_finalize() == 0 ? 0 : 1);
            },
            testing::ExitedWithCode(c.status), HasSubstr(c.message));
    }
}

std::string temp_file(const std::string &contents)
{
    char path[] = "/tmp/orva-rom-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
    return path;
}

// Runs in the child: RAM at 0-64 KB, ROM at 0xf0000, a RAM image, a ROM image, a file handed to
// the firmware, and two resets. The listing goes to standard error for the parent to check.
void reset_scenario(const std::string &file)
{
    uint32_t ram = ram_block_alloc(0x10000);
    phys_mem_register_range(0, 0x10000, ram, 0);
    uint32_t rom = ram_block_alloc(0x10000);
    phys_mem_register_range(0xf0000, 0x10000, rom | PHYS_ROM, 0);
    FirmwareConfigState *fw = fw_cfg_create(0, 0, 0, 0);
    rom_set_fw_cfg(fw);
    rom_option_roms_enabled = 1;

    rom_add_blob("ram-image", "RAMDATA", 7, 0x1000);
    rom_add_blob("bios", "ROMDATA", 7, 0xf0000);
    if (rom_add_option_file(file.c_str()) != 0 || rom_finalize() != 0)
        exit(2);
    reset_handlers_run();
    uint8_t *host = ram_offset_to_host(ram);
    bool ok = !memcmp(host + 0x1000, "RAMDATA", 7) && !memcmp(ram_offset_to_host(rom), "ROMDATA", 7) &&
              host[0] == 0 && rom_host_pointer(0xf0000) == nullptr && rom_host_pointer(0x1000) != nullptr &&
              fw->files && fw->files[3] == 1;
    memset(host + 0x1000, 0, 7);
    reset_handlers_run();  // RAM images come back on every reset
    ok = ok && !memcmp(host + 0x1000, "RAMDATA", 7);
    MonitorCapture m;
    rom_info(&m.mon);
    fprintf(stderr, "%s", m.text().c_str());
    if (!ok)
        exit(3);
    // The list is closed: what a device added at run time asks for is refused, and the list
    // stays as it was.
    if (rom_add_blob("late", "x", 1, 0x5000) != -1 || rom_add_option_file(file.c_str()) != -1 || find_rom("late"))
        exit(4);
    int entries = 0;
    for (RomEntry *r = rom_list(); r; r = r->next)
        entries++;
    exit(entries == 3 ? 0 : 5);
}

TEST(RomList, ResetCopiesImagesAndTheListingShowsWhereTheyLive)
{
    if (rom_list())
        GTEST_SKIP() << "needs a fresh ROM list";
    std::string file = temp_file("OPTIONROM");
    std::string base = file.substr(file.rfind('/') + 1);
    EXPECT_EXIT(reset_scenario(file), testing::ExitedWithCode(0),
                HasSubstr("fw=genroms/" + file + " size=0x000009 name=\"" + file + "\" \n"
                          "addr=0000000000001000 size=0x000007 mem=ram name=\"ram-image\" \n"
                          "addr=00000000000f0000 size=0x000007 mem=rom name=\"bios\" \n"
                          "ROM images must be loaded at startup\n"
                          "ROM images must be loaded at startup\n"));
    unlink(file.c_str());
}

}  // namespace
