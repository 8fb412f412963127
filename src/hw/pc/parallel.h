// The PC printer port: SPP registers with an emulated printer handshake that writes each strobed
// byte to the back-end, or, when the back-end is a host parallel port that answers the status
// request, every register access passed through to it, with the EPP data and address windows
// and the (inert) ECP window. The "isa-parallel" ISA device and a memory-mapped emulated form.
// No saved state.
#pragma once

#include <cstdint>

#include "hw/core/isa.h"

struct CharDevice;
struct IrqLine;

constexpr int PARALLEL_PORTS = 3;

enum : uint8_t {
    PARA_STS_TMOUT = 0x01,
    PARA_STS_ERROR = 0x08,
    PARA_STS_SELECT = 0x10,
    PARA_STS_PAPER = 0x20,
    PARA_STS_ACK = 0x40,
    PARA_STS_BUSY = 0x80,  // set: not busy
};

enum : uint8_t {
    PARA_CTR_STROBE = 0x01,
    PARA_CTR_AUTOLF = 0x02,
    PARA_CTR_INIT = 0x04,  // active when clear
    PARA_CTR_SELECT = 0x08,
    PARA_CTR_INTEN = 0x10,
    PARA_CTR_DIR = 0x20,   // set: input
    PARA_CTR_SIGNAL = PARA_CTR_SELECT | PARA_CTR_INIT | PARA_CTR_AUTOLF | PARA_CTR_STROBE,
};

struct ParallelPortState {
    uint8_t data_out;
    uint8_t data_in;
    uint8_t status;
    uint8_t control;
    IrqLine *irq;
    int irq_pending;
    CharDevice *chardev;
    int host_passthrough;
    int epp_timeout;
    int last_read_register;  // -1 after a write; diagnostics only
    int reg_shift;           // memory-mapped form: register = address >> reg_shift
    uint32_t iobase;         // register = port - iobase (0x3bc is not a multiple of 8)
};

// The "isa-parallel" device record: its properties, then the port.
struct ISAParallelState {
    ISADeviceState dev;
    uint32_t index;
    uint32_t iobase;
    uint32_t isairq;
    ParallelPortState state;
};
ODEV_CHECK_EMBEDDED(ISAParallelState, dev);

// ---- parallel.cpp ----
void parallel_reset(void *opaque);
// The emulated and the pass-through register models (register = (port - iobase) & 7).
uint32_t parallel_emu_read(void *opaque, uint32_t addr);
void parallel_emu_write(void *opaque, uint32_t addr, uint32_t value);
uint32_t parallel_host_read(void *opaque, uint32_t addr);
void parallel_host_write(void *opaque, uint32_t addr, uint32_t value);

// "isa-parallel" with that index and back-end, initialised; none when initialisation fails.
ParallelPortState *parallel_create(int index, CharDevice *chr);
// Emulated registers at base + (register << reg_shift).
ParallelPortState *parallel_mm_create(uint64_t base, int reg_shift, IrqLine *irq, CharDevice *chr);
