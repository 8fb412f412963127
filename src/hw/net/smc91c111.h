// "smc91c111": the SMSC 91C111 Ethernet controller as a system-bus device: a 16-byte register
// window in four banks, four 2048-byte packet buffers behind an MMU with its allocation,
// transmit, receive and transmit-done FIFOs, and one interrupt line. No PC board creates one;
// the PHY, the multicast table and the EEPROM are not modelled.
#pragma once

#include <cstdint>

#include "hw/core/sysbus.h"
#include "net/net.h"

struct IrqLine;
struct LegacyNicSlot;

constexpr int SMC91C111_PACKETS = 4;
constexpr int SMC91C111_PACKET_SIZE = 2048;
constexpr int SMC91C111_NONE = 0x80;   // no packet: allocation failed, FIFO empty

enum : uint8_t { SMC91C111_INT_RCV = 0x01, SMC91C111_INT_TX = 0x02, SMC91C111_INT_TX_EMPTY = 0x04,
                 SMC91C111_INT_ALLOC = 0x08 };

struct Smc91c111Card {
    SysBusDevice busdev;
    NICState *nic;
    NicProperties conf;
    uint16_t tcr, rcr, cr, ctr, gpr, ptr, early_rx;
    IrqLine *irq;
    int bank;
    int packet_number;
    int alloc_result;
    int allocated_mask;   // bit n: packet n is allocated
    int tx_count;
    int tx_queue[SMC91C111_PACKETS];
    int rx_count;
    int rx_queue[SMC91C111_PACKETS];
    int tx_done_count;
    int tx_done_queue[SMC91C111_PACKETS];
    uint8_t packet_memory[SMC91C111_PACKETS][SMC91C111_PACKET_SIZE];
    uint8_t int_status;
    uint8_t int_mask;
    int mmio_slot;
};

// ---- smc91c111.cpp ----
// Byte, word and long access at an offset of the window.
uint32_t smc91c111_read(Smc91c111Card *s, uint32_t offset, int size);
void smc91c111_write(Smc91c111Card *s, uint32_t offset, uint32_t val, int size);
// A board's card for the NIC slot (its model must be "smc91c111") at base, wired to irq.
DeviceState *smc91c111_init(LegacyNicSlot *nd, uint64_t base, IrqLine *irq);
