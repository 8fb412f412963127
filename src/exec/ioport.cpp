// The I/O port space: 65536 ports with a handler per access size and direction, one opaque
// pointer per port, the ports' block readers and writers, and the defaults used where no device
// registered.
#include "exec/ioport.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "core/run-state.h"
#include "exec/cpu-loop.h"

namespace {

struct IoPortTables {
    IoPortReadFn read[3][IOPORT_COUNT];
    IoPortWriteFn write[3][IOPORT_COUNT];
    void *opaque[IOPORT_COUNT];
    IoPortReadBlockFn read_block[IOPORT_COUNT];
    IoPortWriteBlockFn write_block[IOPORT_COUNT];
};

IoPortTables ioport_tables;

int size_index(int size) { return size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : -1; }

uint32_t default_read_byte(uint32_t) { return 0xff; }

uint32_t read_byte(uint32_t port)
{
    port &= 0xffff;
    IoPortReadFn fn = ioport_tables.read[0][port];
    return fn ? fn(ioport_tables.opaque[port], port) : default_read_byte(port);
}

void write_byte(uint32_t port, uint32_t value)
{
    port &= 0xffff;
    IoPortWriteFn fn = ioport_tables.write[0][port];
    if (fn)
        fn(ioport_tables.opaque[port], port, value & 0xff);
}

// Shared by the read and write registration: Table is the handler table of one direction.
template <typename Fn>
int register_ioport(const char *name, Fn (&tables)[3][IOPORT_COUNT], uint32_t start, uint32_t length, int size,
                    Fn fn, void *opaque)
{
    int k = size_index(size);
    if (k < 0)
        hardware_error_abort("%s: invalid size", name);
    int result = 0;
    for (uint64_t p = start; p < uint64_t(start) + length; p += unsigned(size)) {
        // Ports past the table (a guest may place an I/O BAR near the top) are refused.
        if (p >= IOPORT_COUNT) {
            result = -1;
            break;
        }
        // A port that belongs to another device keeps its owner. A guest can ask for this (an
        // I/O BAR programmed over the interrupt controller's ports), so it must not end the
        // machine; the registration reports the refused ports with -1.
        if (ioport_tables.opaque[p] && ioport_tables.opaque[p] != opaque) {
            static bool warned;
            if (!warned) {
                fprintf(stderr, "orva: %s: port 0x%x already belongs to another device\n", name, unsigned(p));
                warned = true;
            }
            result = -1;
            continue;
        }
        tables[k][p] = fn;
        ioport_tables.opaque[p] = opaque;
        // A block reader or writer stands for the handlers it was registered beside.
        if constexpr (std::is_same_v<Fn, IoPortReadFn>)
            ioport_tables.read_block[p] = nullptr;
        else
            ioport_tables.write_block[p] = nullptr;
    }
    return result;
}

} // namespace

int register_ioport_read(uint32_t start, uint32_t length, int size, IoPortReadFn fn, void *opaque)
{
    return register_ioport("register_ioport_read", ioport_tables.read, start, length, size, fn, opaque);
}

int register_ioport_write(uint32_t start, uint32_t length, int size, IoPortWriteFn fn, void *opaque)
{
    return register_ioport("register_ioport_write", ioport_tables.write, start, length, size, fn, opaque);
}

namespace {

template <typename Handler, typename Block>
int register_block(Handler (&handlers)[3][IOPORT_COUNT], Block (&blocks)[IOPORT_COUNT], uint32_t port, Block fn,
                   void *opaque)
{
    if (port >= IOPORT_COUNT || ioport_tables.opaque[port] != opaque ||
        !(handlers[0][port] || handlers[1][port] || handlers[2][port]))
        return -1;
    blocks[port] = fn;
    return 0;
}

template <typename Handler, typename Block>
Block block_fn(Handler (&handlers)[3][IOPORT_COUNT], Block (&blocks)[IOPORT_COUNT], uint32_t port, uint32_t size,
               void **opaque)
{
    port &= 0xffff;
    const int k = size_index(int(size));
    *opaque = ioport_tables.opaque[port];
    return k >= 0 && handlers[k][port] ? blocks[port] : nullptr;
}

} // namespace

int register_ioport_read_block(uint32_t port, IoPortReadBlockFn fn, void *opaque)
{
    return register_block(ioport_tables.read, ioport_tables.read_block, port, fn, opaque);
}

int register_ioport_write_block(uint32_t port, IoPortWriteBlockFn fn, void *opaque)
{
    return register_block(ioport_tables.write, ioport_tables.write_block, port, fn, opaque);
}

void ioport_reset_range(uint32_t start, uint32_t count)
{
    for (uint64_t p = start; p < uint64_t(start) + count && p < IOPORT_COUNT; p++) {
        ioport_tables.opaque[p] = nullptr;
        ioport_tables.read_block[p] = nullptr;
        ioport_tables.write_block[p] = nullptr;
        for (int k = 0; k < 3; k++) {
            ioport_tables.read[k][p] = nullptr;
            ioport_tables.write[k][p] = nullptr;
        }
    }
}

int ioport_claimed(uint32_t port, void **opaque)
{
    port &= 0xffff;
    int claimed = 0;
    for (int k = 0; k < 3; k++) {
        claimed |= ioport_tables.read[k][port] ? 1 : 0;
        claimed |= ioport_tables.write[k][port] ? 2 : 0;
    }
    *opaque = ioport_tables.opaque[port];
    return claimed;
}

uint32_t ioport_read_byte(uint32_t port) { return read_byte(port); }

IoPortReadBlockFn ioport_read_block_fn(uint32_t port, uint32_t size, void **opaque)
{
    return block_fn(ioport_tables.read, ioport_tables.read_block, port, size, opaque);
}

IoPortWriteBlockFn ioport_write_block_fn(uint32_t port, uint32_t size, void **opaque)
{
    return block_fn(ioport_tables.write, ioport_tables.write_block, port, size, opaque);
}

uint32_t ioport_read_word(uint32_t port)
{
    port &= 0xffff;
    IoPortReadFn fn = ioport_tables.read[1][port];
    if (fn)
        return fn(ioport_tables.opaque[port], port);
    return read_byte(port) | (read_byte((port + 1) & 0xffff) << 8);
}

uint32_t ioport_read_long(uint32_t port)
{
    port &= 0xffff;
    IoPortReadFn fn = ioport_tables.read[2][port];
    return fn ? fn(ioport_tables.opaque[port], port) : 0xffffffffu;
}

void ioport_write_byte(uint32_t port, uint32_t value) { write_byte(port, value); }

void ioport_write_word(uint32_t port, uint32_t value)
{
    port &= 0xffff;
    IoPortWriteFn fn = ioport_tables.write[1][port];
    if (fn) {
        fn(ioport_tables.opaque[port], port, value & 0xffff);
        return;
    }
    write_byte(port, value & 0xff);
    write_byte((port + 1) & 0xffff, (value >> 8) & 0xff);
}

void ioport_write_long(uint32_t port, uint32_t value)
{
    port &= 0xffff;
    IoPortWriteFn fn = ioport_tables.write[2][port];
    if (fn)
        fn(ioport_tables.opaque[port], port, value);
}
