// Drivers made for the block-layer tests: an in-memory image format with allocation tracking,
// an optional backing image, keys and a read-only mode; a format that claims images by a magic
// header; and a format with only asynchronous slots over a real file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "block/block.h"

namespace blocktest {

struct MemDisk {
    std::vector<uint8_t> data;
    std::vector<bool> allocated;
    std::string backing;     // backing image name stored in the "header"
    std::string backing_fmt;
    bool encrypted = false;
    bool refuse_rdwr = false; // behaves like a file on a read-only file system
    int reads = 0;           // sector reads served
    std::vector<int64_t> read_sectors;
    explicit MemDisk(int sectors = 64) : data(size_t(sectors) * 512), allocated(size_t(sectors)) {}
};

// Images of the "memdisk" format live here, by the name after "memdisk:".
std::map<std::string, MemDisk> &memdisks();

// Registers the test drivers once (after the real ones).
void register_test_drivers();

extern const char MAGIC_HEADER[9]; // "MAGICIMG": what the magic format's probe claims

} // namespace blocktest
