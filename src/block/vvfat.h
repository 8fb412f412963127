// The virtual FAT disk over a host directory: the state of an open "fat:" device, its directory
// entries and cluster-run mappings, and what its two modules share (vvfat.cpp builds the layout
// and serves reads; vvfat-write.cpp takes writes, checks the guest's file system and commits it
// to the host directory). Only the driver record is visible to the rest of the system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "block/block.h"

enum : uint32_t { VVFAT_MODE_UNDEFINED = 0, VVFAT_MODE_NORMAL = 1, VVFAT_MODE_DIRECTORY = 4, VVFAT_MODE_DELETED = 0x10 };

enum : uint8_t {
    VVFAT_ATTR_READ_ONLY = 0x01,
    VVFAT_ATTR_LONG_NAME = 0x0F,
    VVFAT_ATTR_DIRECTORY = 0x10,
    VVFAT_ATTR_VOLUME = 0x28,
    VVFAT_ATTR_FILE = 0x20,
};

constexpr uint32_t VVFAT_NO_CLUSTER = 0xFFFFFFFF;

// One 32-byte directory entry in the FAT layout (little-endian fields, as this host is).
struct __attribute__((packed)) VvfatDirEntry {
    uint8_t name[11];
    uint8_t attributes;
    uint8_t reserved;
    uint8_t ctime_tenths; // the checksum in long-name entries
    uint16_t ctime, cdate, adate;
    uint16_t begin_hi;
    uint16_t mtime, mdate;
    uint16_t begin;
    uint32_t size;
};
static_assert(sizeof(VvfatDirEntry) == 32);

// One run of consecutive clusters of a host file or directory.
struct VvfatMapping {
    uint32_t begin, end;
    int32_t dir_index;       // the short entry that names the object
    int32_t first_run_index; // -1 for a first run
    int32_t parent_index;    // directories: the parent directory's mapping, -1 for the root
    int32_t first_dir_index; // directories: the first entry of this run in `directory`
    uint32_t offset;         // files: byte offset of this run in the host file
    std::string path;        // host path; every run of an object carries the same one
    uint32_t mode;
    bool write_protected;
    bool through_link; // reached through a symbolic link at open: everything below is protected
};

enum { VVFAT_ACTION_RENAME = 0, VVFAT_ACTION_WRITEOUT = 1, VVFAT_ACTION_NEW_FILE = 2, VVFAT_ACTION_MKDIR = 3 };

struct VvfatCommit {
    std::string path; // empty exactly for a writeout
    uint32_t cluster; // rename, new file, mkdir: the object's first cluster
    int32_t dir_index; // writeout: the file's short entry
    uint32_t modified_offset; // writeout: byte offset of the first changed cluster
    int action;
};

struct VvfatState {
    BlockDeviceState *bdev;
    uint32_t boot_area_sectors;
    uint8_t boot_area[64 * 512];
    int fat_type;
    std::vector<uint8_t> fat; // the FAT's bytes as the guest reads them
    std::vector<VvfatDirEntry> directory;
    std::vector<VvfatMapping> mapping;
    uint32_t cluster_size;
    uint32_t sectors_per_cluster;
    uint32_t sectors_per_fat;
    uint32_t root_directory_sectors;
    uint32_t root_directory_clusters;
    uint32_t data_start_sector;
    uint32_t sector_count;
    uint32_t cluster_count;
    uint32_t end_of_chain_value;
    int current_fd; // 0: none
    int current_mapping; // index in `mapping`, -1: none
    const uint8_t *cluster;
    std::vector<uint8_t> read_buffer;
    uint32_t cached_cluster;
    BlockDeviceState *overlay;
    std::vector<uint8_t> modified_fat;
    std::vector<uint8_t> used_clusters;
    std::vector<VvfatCommit> commits;
    std::string root_path;
    int root_fd; // the shared directory, opened once: every host change goes through it
    bool lowercase_short_names;
    // The commit command writes every sector to the companion device: after one check with no
    // guest write since, the others would find the same and answer the same.
    bool checked_since_write;
    int last_check;
};

// vvfat.cpp
int vvfat_read(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors);
void vvfat_close_current_file(VvfatState *s);
int vvfat_find_mapping_for_cluster(VvfatState *s, uint32_t cluster);
uint8_t vvfat_lfn_checksum(const uint8_t *name);
void vvfat_fat_entry_set(VvfatState *s, uint32_t cluster, uint32_t value);
uint32_t vvfat_entry_begin(const VvfatDirEntry &e);
void vvfat_entry_set_begin(VvfatDirEntry &e, uint32_t begin);
bool vvfat_entry_is_free(const VvfatDirEntry &e);
bool vvfat_entry_is_dot(const VvfatDirEntry &e);
bool vvfat_entry_is_long_name(const VvfatDirEntry &e);
bool vvfat_entry_is_short_name(const VvfatDirEntry &e);
bool vvfat_entry_is_directory(const VvfatDirEntry &e);
inline uint32_t vvfat_entries_per_cluster(const VvfatState *s) { return 16 * s->sectors_per_cluster; }

// vvfat-write.cpp
int vvfat_enable_overlay(VvfatState *s);
int vvfat_write(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors);
// 1 for the boot sector: its dirty-state byte is taken even when the device is read-only.
int vvfat_read_only_write_allowed(BlockDeviceState *bs, int64_t sector_num, int nb_sectors);
void vvfat_free_write_support(VvfatState *s);
