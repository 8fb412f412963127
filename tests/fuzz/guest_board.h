// The guest-driven device harnesses' board: a "pc" machine built once per process with the devices
// a harness adds, reset before every input, and the input read as what a guest does: register
// accesses in the devices' windows, bytes in guest RAM, configuration-space writes, frames from
// the network and time passing (timers, bottom halves, block completions).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "block/drive.h"

struct NetVlan;
struct PCIDevice;

namespace fuzzboard {

// Guest RAM the RAM actions write: descriptors, rings and buffers belong here, at addresses a
// mutation finds (the rest of RAM is there too, but only devices write it).
constexpr uint32_t DMA_WINDOW = 0x10000;

enum class Space { PORT, MEMORY };
// A register window the actions reach: an input's region number n picks regions[n % count], and
// its offset is taken modulo the size.
struct Region {
    Space space;
    uint32_t base;
    uint32_t size;
};

// What a harness puts on the board.
struct BoardSpec {
    // Adds the harness's devices (and drives) before the board is built, and those that need the
    // built board after it.
    void (*before_board)() = nullptr;
    void (*after_board)() = nullptr;
    // After every reset: places the functions' windows at the regions' bases and enables them.
    void (*place)() = nullptr;
    // The PCI functions the configuration-space action reaches (none: every function on bus 0).
    std::vector<PCIDevice *> (*functions)() = nullptr;
    std::vector<Region> regions;
    // A client on VLAN 0 sends the frames of the frame action.
    bool network_peer = false;
    // After the time action's timers: what a front-end does as time passes (a display refresh).
    void (*time_passed)() = nullptr;
};

// The actions an input is made of; each begins with one byte that picks the action (modulo the
// count) and takes the bytes it needs from what follows (zeros once the input has ended).
enum Action : uint8_t {
    RAM_BYTES,   // u16 offset, u8 n: n + 1 bytes into the DMA window
    RAM_DWORD,   // u16 offset, u32 value
    REG_WRITE,   // u8 region, u32 offset, u8 width (0: 1 byte, 1: 2, else 4), u32 value
    REG_READ,    // u8 region, u32 offset, u8 width
    TIME,        // u8 t: (t + 1) * 50 us of virtual time, then what became ready
    CFG_WRITE,   // u8 function, u8 offset, u8 width, u32 value
    CFG_READ,    // u8 function, u8 offset, u8 width
    FRAME,       // u16 length, then that many bytes (at most 1600): a frame from the network
    ACTION_COUNT,
};

// Writes actions in the input's encoding (the seed corpora are made with it).
struct ActionWriter {
    std::vector<uint8_t> bytes;
    void u8(uint32_t v) { bytes.push_back(uint8_t(v)); }
    void u16(uint32_t v) { u8(v), u8(v >> 8); }
    void u32(uint32_t v) { u16(v), u16(v >> 16); }
    static uint32_t width_code(int width) { return width == 1 ? 0 : width == 2 ? 1 : 2; }
    void ram(uint32_t offset, const std::vector<uint8_t> &data)
    {
        for (size_t at = 0; at < data.size(); at += 256) {
            size_t n = std::min<size_t>(256, data.size() - at);
            u8(RAM_BYTES), u16(offset + uint32_t(at)), u8(uint32_t(n - 1));
            bytes.insert(bytes.end(), data.begin() + long(at), data.begin() + long(at + n));
        }
    }
    void ram32(uint32_t offset, uint32_t value) { u8(RAM_DWORD), u16(offset), u32(value); }
    void write(int region, uint32_t offset, uint32_t value, int width = 4)
    {
        u8(REG_WRITE), u8(uint32_t(region)), u32(offset), u8(width_code(width)), u32(value);
    }
    void read(int region, uint32_t offset, int width = 4)
    {
        u8(REG_READ), u8(uint32_t(region)), u32(offset), u8(width_code(width));
    }
    void time(uint32_t t = 0) { u8(TIME), u8(t); }
    void cfg_write(int function, uint32_t offset, uint32_t value, int width = 4)
    {
        u8(CFG_WRITE), u8(uint32_t(function)), u8(offset), u8(width_code(width)), u32(value);
    }
    void cfg_read(int function, uint32_t offset, int width = 4)
    {
        u8(CFG_READ), u8(uint32_t(function)), u8(offset), u8(width_code(width));
    }
    void frame(const std::vector<uint8_t> &data)
    {
        u8(FRAME), u16(uint32_t(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
};

// Each harness defines what it puts on the board; guest_board.cpp builds it once (libFuzzer's
// initialisation) and runs every input on it, reset.
BoardSpec harness_board();

// ---- for the harnesses' set-up ----
// A drive on a raw image of sectors sectors in a private temporary directory, in the drive list
// as type/bus/unit (IF_NONE for a device's "drive" property).
DriveConfig *drive_image(DriveInterfaceType type, int bus, int unit, uint32_t sectors, bool cdrom = false);
// A drive on an image that exists (one a drive_image made, for a card added again).
DriveConfig *drive_open(const std::string &path, DriveInterfaceType type, int bus, int unit, bool cdrom = false);
// VLAN 0, where network cards join the frame action's client.
NetVlan *vlan();
// A PCI function of a kind at slot, with its network or drive property when given, initialised.
PCIDevice *pci_add(const char *kind, int slot, DriveConfig *drive = nullptr, bool nic = false);
// The function on bus 0 with these identifiers (the board's own), or null.
PCIDevice *pci_find(uint16_t vendor, uint16_t device);
// A configuration write as the guest makes it through the function's hooks.
void cfg_write(PCIDevice *dev, uint32_t offset, uint32_t value, int len);
// BAR n at addr, then I/O, memory and bus mastering on.
void bar_place(PCIDevice *dev, int bar, uint32_t addr);
void function_enable(PCIDevice *dev);

} // namespace fuzzboard
