// I/O memory slots (the handlers behind device pages of the physical map) and the flat
// 65536-port I/O space with its per-port, per-size handler tables.
#pragma once

#include <cstdint>

using IoMemReadFn = uint32_t (*)(void *opaque, uint64_t addr);
using IoMemWriteFn = void (*)(void *opaque, uint64_t addr, uint32_t value);
using IoPortReadFn = uint32_t (*)(void *opaque, uint32_t port);
using IoPortWriteFn = void (*)(void *opaque, uint32_t port, uint32_t value);
// Up to count accesses of size bytes (1, 2 or 4) to a port in one call, the elements packed in
// order at dst or src: returns how many it did, each with the value and the effect on the device
// that the single access of that size has, and no other effect (no CPU state). One that raises an
// interrupt or asks for an exit is the last it does, so that the caller sees it where the single
// accesses would; 0 leaves the element to the single access.
using IoPortReadBlockFn = uint32_t (*)(void *opaque, uint32_t port, uint32_t size, uint8_t *dst, uint32_t count);
using IoPortWriteBlockFn = uint32_t (*)(void *opaque, uint32_t port, uint32_t size, const uint8_t *src,
                                        uint32_t count);

// ---- I/O memory slots (iomem.cpp) ----
constexpr unsigned IO_MEM_SLOT_COUNT = 512;

struct IoMemSlot {
    IoMemReadFn read[3];    // byte, word, long; null = none
    IoMemWriteFn write[3];
    void *opaque;
    uint8_t in_use;
};

extern IoMemSlot io_mem_slots[IO_MEM_SLOT_COUNT];
// Offset word of the watchpoint slot (-1 when none could be claimed).
extern int io_mem_watch_slot;

// Claims the lowest free slot and returns slot << 3, with PHYS_SUBWIDTH when any handler is
// null; -1 when all 512 slots are in use.
int io_mem_register(const IoMemReadFn read[3], const IoMemWriteFn write[3], void *opaque);
// The slot's handlers become the unassigned ones and the slot is free again.
void io_mem_unregister(int value);

// Dispatch of one access of 1, 2 or 4 bytes (size index 0, 1, 2) to a slot's handler; a
// missing handler behaves as unassigned (reads 0, writes dropped).
uint32_t io_mem_read(unsigned slot, unsigned size_index, uint64_t addr);
void io_mem_write(unsigned slot, unsigned size_index, uint64_t addr, uint32_t value);

// Installs the fixed slots (RAM, ROM, unassigned, not-dirty, reserved, watch) and the page
// map root; runs once, on first use or at engine start.
void memory_init();

// ---- I/O ports (ioport.cpp) ----
constexpr uint32_t IOPORT_COUNT = 65536;

// Installs the handler on ports start, start + size, ... below start + length. A bad size, a
// port at or past 65536, or a port already owned by another opaque is a fatal error.
int register_ioport_read(uint32_t start, uint32_t length, int size, IoPortReadFn fn, void *opaque);
int register_ioport_write(uint32_t start, uint32_t length, int size, IoPortWriteFn fn, void *opaque);
// Gives the port a block reader (writer) beside the handlers the same opaque registered on it
// (else -1); registering another handler of that direction there or resetting the port drops it.
int register_ioport_read_block(uint32_t port, IoPortReadBlockFn fn, void *opaque);
int register_ioport_write_block(uint32_t port, IoPortWriteBlockFn fn, void *opaque);
// Back to the defaults for [start, start + count).
void ioport_reset_range(uint32_t start, uint32_t count);
// Which directions have a handler of some size on the port (bit 0 read, bit 1 write), with the
// port's owner in *opaque; what a board's layout is checked against.
int ioport_claimed(uint32_t port, void **opaque);

// Port numbers are taken modulo 65536.
uint32_t ioport_read_byte(uint32_t port);
// The port's block reader (writer) for accesses of size bytes and its opaque, or null where the
// port has none or no handler of that size; what REP INS and OUTS use for runs of RAM.
IoPortReadBlockFn ioport_read_block_fn(uint32_t port, uint32_t size, void **opaque);
IoPortWriteBlockFn ioport_write_block_fn(uint32_t port, uint32_t size, void **opaque);
uint32_t ioport_read_word(uint32_t port);
uint32_t ioport_read_long(uint32_t port);
void ioport_write_byte(uint32_t port, uint32_t value);
void ioport_write_word(uint32_t port, uint32_t value);
void ioport_write_long(uint32_t port, uint32_t value);
