// Guest-physical scatter-gather lists and the DMA helpers that move them to and from a block
// device as asynchronous requests: guest RAM in place, other ranges through the bounce buffer.
#pragma once

#include <cstdint>

#include "block/block.h"
#include "core/iov.h"

struct BottomHalf;
struct PhysMapClient;

struct SGEntry {
    uint64_t base;
    uint64_t length;
};

// A list owned by the controller record that embeds it.
struct SGList {
    SGEntry *entries;
    int32_t count;
    int32_t capacity;
    uint64_t total;
};

// One DMA-helper request: the common control-block head, then the transfer's cursor.
struct DMAAIOCB {
    BlockAIOCB common;
    BlockDeviceState *bdev;
    BlockAIOCB *inner;         // block request of the current chunk, null while none is
    SGList *list;              // the caller's; valid until completion
    int64_t sector;            // where the next chunk starts
    int32_t to_device;         // 1: guest memory to disk
    int32_t cur_index;         // entry being mapped
    uint64_t cur_offset;       // bytes of that entry already moved
    IOVector vector;           // host buffers of the current chunk
    BottomHalf *retry_bh;      // resumes after a mapping retry
    PhysMapClient *map_client; // registered while waiting for the bounce buffer
    int32_t chunks_started;
    // A chunk that maps less than one sector moves that sector through this buffer instead
    // (guest memory copied in or out by hand), from the cursor saved in staged_index/offset.
    int32_t staged;
    int32_t staged_index;
    uint64_t staged_offset;
    uint8_t *sector_buf;
};

// dma-helpers.cpp
// A list starts with room for capacity entries (at most SGLIST_INITIAL_MAX; it grows as needed).
constexpr int SGLIST_INITIAL_MAX = 512;
void sglist_init(SGList *list, int capacity);
void sglist_append(SGList *list, uint64_t base, uint64_t length);
void sglist_free(SGList *list);

BlockAIOCB *dma_disk_read(BlockDeviceState *bdev, SGList *list, int64_t sector, BlockCompletionFunc *completion,
                          void *opaque);
BlockAIOCB *dma_disk_write(BlockDeviceState *bdev, SGList *list, int64_t sector, BlockCompletionFunc *completion,
                           void *opaque);
void dma_disk_cancel(BlockAIOCB *request);
