// Block migration: the live "block" section that copies the guest's hard disks in 1 MB chunks
// while tracking the chunks the guest writes meanwhile, and writes received chunks into the
// destination's disks of the same names.
#pragma once

#include <cstdint>

struct Monitor;
struct StateStream;

constexpr int BLOCK_MIG_CHUNK_SECTORS = 2048;
constexpr int BLOCK_MIG_CHUNK_SIZE = BLOCK_MIG_CHUNK_SECTORS * 512;
constexpr int BLOCK_MIG_SECTION_VERSION = 1;
// Record flags in the low 9 bits of each record's 64-bit word; the value is the word >> 9.
constexpr uint64_t BLK_MIG_FLAG_DEVICE_BLOCK = 0x01;
constexpr uint64_t BLK_MIG_FLAG_EOS = 0x02;
constexpr uint64_t BLK_MIG_FLAG_PROGRESS = 0x04;

// block-migration.cpp
void block_migration_register();
void block_migration_set_params(int blk, int shared, void *opaque);
int block_migration_save_live(Monitor *mon, StateStream *f, int stage, void *opaque);
int block_migration_load(StateStream *f, void *opaque, int version_id);
int block_migration_active();
uint64_t block_migration_bytes_sent();
uint64_t block_migration_bytes_left();
uint64_t block_migration_bytes_total();
