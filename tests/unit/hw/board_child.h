// Test helpers for whole boards built by pc_init1 in a child process (a board is built once per
// process): a BIOS image whose pages show which part of it a mapping holds, checks that report
// on standard error, and the configuration and firmware-configuration accesses a guest makes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/module.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "hw/core/loader.h"
#include "hw/core/odev.h"
#include "hw/pc/pc.h"

namespace boardchild {

// Board children start from a fresh image of the test program rather than a fork of the running
// one: a fork carries what the tests before it left (the table of APICs, registered kinds, reset
// handlers), and a board is built as orva builds it, in a process that has built nothing yet.
struct FreshBoardChild : testing::Test {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A BIOS image whose every 4 KB page starts with its page number.
inline std::string write_bios(uint32_t size)
{
    char path[] = "/tmp/orva-pc-bios-XXXXXX";
    int fd = mkstemp(path);
    std::vector<uint8_t> image(size);
    for (uint32_t page = 0; page < size / 4096; page++)
        image[page * 4096] = static_cast<uint8_t>(page);
    EXPECT_EQ(write(fd, image.data(), size), static_cast<ssize_t>(size));
    close(fd);
    return path;
}

// Checks inside the child report on standard error and make it exit with status 1.
inline int failures;
#define CHILD_CHECK(cond)                                                      \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
            boardchild::failures++;                                            \
        }                                                                      \
    } while (0)

// The "pc" board with pci set, else "isapc".
inline void build_board(uint32_t bios_size, int pci, uint32_t ram = 32u << 20)
{
    std::string bios = write_bios(bios_size);
    settings.bios_name = strdup(bios.c_str());
    clocks_init();
    if (!odev_find_kind("isabus-bridge"))  // the parent process may have registered the kinds
        module_init_run(MODULE_INIT_DEVICE);
    settings.ram_size = ram;
    if (pci)
        pc_init_pci(settings);
    else
        pc_init_isa(settings);
    unlink(bios.c_str());
    CHILD_CHECK(rom_finalize() == 0);
    reset_handlers_run();
}

[[noreturn]] inline void child_done()
{
    fflush(stderr);
    exit(failures ? 1 : 0);
}

// Configuration-space access through ports 0xcf8/0xcfc, as a guest makes it.
inline uint32_t pci_cfg_address(int slot, int fn, uint32_t offset)
{
    return 0x80000000u | uint32_t(slot) << 11 | uint32_t(fn) << 8 | (offset & 0xfc);
}
inline uint32_t pci_cfg_read(int slot, int fn, uint32_t offset, int len)
{
    ioport_write_long(0xcf8, pci_cfg_address(slot, fn, offset));
    uint32_t port = 0xcfc + (offset & 3);
    return len == 1 ? ioport_read_byte(port) : len == 2 ? ioport_read_word(port) : ioport_read_long(port);
}
inline void pci_cfg_write(int slot, int fn, uint32_t offset, uint32_t value, int len)
{
    ioport_write_long(0xcf8, pci_cfg_address(slot, fn, offset));
    uint32_t port = 0xcfc + (offset & 3);
    if (len == 1)
        ioport_write_byte(port, value);
    else if (len == 2)
        ioport_write_word(port, value);
    else
        ioport_write_long(port, value);
}

// n bytes of a firmware-configuration key, little-endian.
inline std::vector<uint8_t> fw_cfg_key(uint16_t key, size_t n)
{
    ioport_write_word(0x510, key);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(ioport_read_byte(0x511));
    return v;
}

}  // namespace boardchild
