// I/O memory slots (the handlers behind device pages of the physical map) and the flat
// 65536-port I/O space with its per-port, per-size handler tables.
#pragma once

#include <cstdint>

using IoMemReadFn = uint32_t (*)(void *opaque, uint64_t addr);
using IoMemWriteFn = void (*)(void *opaque, uint64_t addr, uint32_t value);
using IoPortReadFn = uint32_t (*)(void *opaque, uint32_t port);
using IoPortWriteFn = void (*)(void *opaque, uint32_t port, uint32_t value);
// count reads of a byte port in one call: the same bytes, and the same effect on the device, as
// count byte reads in a row, and no other effect (no interrupt or exit request, no CPU state).
using IoPortReadBlockFn = void (*)(void *opaque, uint32_t port, uint8_t *dst, uint32_t count);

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
// Gives the byte port a block reader beside the byte handler the same opaque registered on it
// (else -1); registering another byte handler there or resetting the port drops it.
int register_ioport_read_block(uint32_t port, IoPortReadBlockFn fn, void *opaque);
// Back to the defaults for [start, start + count).
void ioport_reset_range(uint32_t start, uint32_t count);
// Which directions have a handler of some size on the port (bit 0 read, bit 1 write), with the
// port's owner in *opaque; what a board's layout is checked against.
int ioport_claimed(uint32_t port, void **opaque);

// Port numbers are taken modulo 65536.
uint32_t ioport_read_byte(uint32_t port);
// The port's block reader and its opaque, or null; what REP INSB uses for runs of RAM.
IoPortReadBlockFn ioport_read_block_fn(uint32_t port, void **opaque);
uint32_t ioport_read_word(uint32_t port);
uint32_t ioport_read_long(uint32_t port);
void ioport_write_byte(uint32_t port, uint32_t value);
void ioport_write_word(uint32_t port, uint32_t value);
void ioport_write_long(uint32_t port, uint32_t value);
