// The Intel 8255x Fast Ethernet family ("i82550" ... "i82562"): the System Control Block through
// a memory window and I/O ports, the command unit walking command blocks in guest memory, the
// receive unit filling receive frame descriptors, PORT, the PHY behind MDI, statistics dumps and
// the 64-word serial EEPROM. Flow control, wake-up, the multicast list and microcode are
// accepted and not modelled; unsupported requests print the missing-feature message.
#pragma once

#include <cstdint>

#include "hw/net/eeprom93xx.h"
#include "hw/pci/pci.h"
#include "net/net.h"
#include "state/savevm.h"

constexpr uint32_t EEPRO100_MEM_SIZE = 4096;
constexpr int EEPRO100_TX_BUFFER = 2600;
// A command list reads at most about this many descriptors (command blocks, simplified-mode pairs
// and transmit buffer descriptors) per CU command, then the CU suspends as if the last block had
// S: a list linked back on itself without EL or S would otherwise never end, and one of blocks
// with hundreds of empty descriptors each would hold orva for seconds.
constexpr int EEPRO100_MAX_DESCRIPTORS = 16384;
// The simplified-mode walk of (address, size) pairs reads at most this many.
constexpr int EEPRO100_MAX_PAIRS = 255;

// SCB offsets.
enum : uint32_t { SCB_STATUS = 0, SCB_ACK = 1, SCB_CMD = 2, SCB_INT_MASK = 3, SCB_POINTER = 4, SCB_PORT = 8,
                  SCB_EEPROM = 14, SCB_MDI = 16, SCB_GEN_STATUS = 29 };
// Interrupt causes (the acknowledge byte).
enum : uint8_t { EEPRO100_INT_CX = 0x80, EEPRO100_INT_FR = 0x40, EEPRO100_INT_CNA = 0x20, EEPRO100_INT_RNR = 0x10,
                 EEPRO100_INT_MDI = 0x08, EEPRO100_INT_SWI = 0x04 };
enum : uint8_t { EEPRO100_CU_IDLE = 0, EEPRO100_CU_SUSPENDED = 1, EEPRO100_CU_ACTIVE = 2 };
enum : uint8_t { EEPRO100_RU_IDLE = 0, EEPRO100_RU_SUSPENDED = 1, EEPRO100_RU_NO_RESOURCES = 2,
                 EEPRO100_RU_READY = 4 };

// The counters in their dump order; the completion word follows them in guest memory.
struct Eepro100Stats {
    uint32_t tx_good_frames, tx_max_collisions, tx_late_collisions, tx_underruns, tx_lost_crs, tx_deferred,
        tx_single_collisions, tx_multiple_collisions, tx_total_collisions;
    uint32_t rx_good_frames, rx_crc_errors, rx_alignment_errors, rx_resource_errors, rx_overrun_errors,
        rx_cdt_errors, rx_short_frame_errors;
    uint32_t fc_xmt_pause, fc_rcv_pause, fc_rcv_unsupported;
    uint16_t xmt_tco_frames, rcv_tco_frames;
    uint32_t complete;
};
static_assert(sizeof(Eepro100Stats) == 84);

// The header of the command block being run.
struct Eepro100Tx {
    uint16_t status;
    uint16_t command;
    uint32_t link;
    uint32_t tbd_array;
    uint16_t tcb_byte_count;
    uint8_t threshold;
    uint8_t tbd_number;
};

struct Eepro100Card {
    PCIDevice dev;
    uint8_t mult[8];        // multicast hash filter; no command loads it
    int mmio_slot;
    NICState *nic;
    NicProperties conf;     // conf.macaddr is the individual address
    uint8_t scb_stat;       // latched interrupt status
    uint8_t int_stat;       // 1 while the line is raised
    uint32_t region[3];     // BAR addresses
    uint16_t mdimem[32];    // PHY registers
    Eeprom93xx *eeprom;
    uint32_t device;        // variant code, 0x82550 ... 0x82562
    uint32_t pointer;
    uint32_t cu_base, cu_offset;
    uint32_t ru_base, ru_offset;
    uint32_t statsaddr;
    Eepro100Tx tx;
    uint32_t block_address;
    Eepro100Stats statistics;
    uint8_t configuration[22];
    uint8_t mem[EEPRO100_MEM_SIZE];   // the register window, SCB first, little-endian
    uint16_t stats_size;
    bool extended_tcb;
    StateDescription vmstate;         // named after the model
};

// ---- eepro100.cpp ----
// Register access at an offset of the window (the same for the memory BAR and the I/O BAR).
uint32_t eepro100_read(Eepro100Card *s, uint32_t offset, int size);
void eepro100_write(Eepro100Card *s, uint32_t offset, uint32_t val, int size);
ssize_t eepro100_receive(VLANClientState *nc, const uint8_t *buf, size_t size);
int eepro100_can_receive(VLANClientState *nc);
