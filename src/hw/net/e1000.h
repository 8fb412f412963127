// "e1000": an 8254x-family gigabit Ethernet card on PCI. The register file, the Microwire EEPROM,
// the PHY behind MDIC, interrupts, receive filters and VLAN strip, and transmit with checksum,
// TSO and VLAN insertion offloads. Wake-up, flow control and the statistics beyond the few
// counters drivers read are not modelled.
#pragma once

#include <cstdint>

#include "hw/pci/pci.h"
#include "net/net.h"

// Register offsets (bytes into the register file).
enum : uint32_t {
    E1000_CTRL = 0x00000, E1000_STATUS = 0x00008, E1000_EECD = 0x00010, E1000_EERD = 0x00014,
    E1000_MDIC = 0x00020, E1000_VET = 0x00038, E1000_ICR = 0x000C0, E1000_ICS = 0x000C8,
    E1000_IMS = 0x000D0, E1000_IMC = 0x000D8, E1000_RCTL = 0x00100, E1000_TCTL = 0x00400,
    E1000_LEDCTL = 0x00E00, E1000_PBA = 0x01000, E1000_RDBAL = 0x02800, E1000_RDBAH = 0x02804,
    E1000_RDLEN = 0x02808, E1000_RDH = 0x02810, E1000_RDT = 0x02818, E1000_TDBAL = 0x03800,
    E1000_TDBAH = 0x03804, E1000_TDLEN = 0x03808, E1000_TDH = 0x03810, E1000_TDT = 0x03818,
    E1000_TXDCTL = 0x03828, E1000_CRCERRS = 0x04000, E1000_MPC = 0x04010, E1000_GPRC = 0x04074,
    E1000_GPTC = 0x04080, E1000_TORL = 0x040C0, E1000_TORH = 0x040C4, E1000_TOTL = 0x040C8,
    E1000_TOTH = 0x040CC, E1000_TPR = 0x040D0, E1000_TPT = 0x040D4, E1000_MTA = 0x05200,
    E1000_RA = 0x05400, E1000_VFTA = 0x05600, E1000_WUFC = 0x05808, E1000_MANC = 0x05820,
    E1000_SWSM = 0x05B50,
};

// Interrupt causes.
enum : uint32_t {
    E1000_ICR_TXDW = 0x01, E1000_ICR_TXQE = 0x02, E1000_ICR_LSC = 0x04, E1000_ICR_RXDMT0 = 0x10,
    E1000_ICR_RXO = 0x40, E1000_ICR_RXT0 = 0x80, E1000_ICR_MDAC = 0x200, E1000_ICR_INT_ASSERTED = 0x80000000,
};

constexpr int E1000_EEPROM_WORDS = 64;
constexpr int E1000_PHY_REGS = 32;
constexpr int E1000_TX_DATA = 65536;
constexpr int E1000_TX_HEADER = 256;

// The transmit state: the frame being assembled and the last context descriptor.
struct E1000TxState {
    uint8_t header[E1000_TX_HEADER];   // the TSO header saved from the first segment
    uint8_t tag[4];
    // The 4 bytes before the data are room for a VLAN tag: the addresses move 4 bytes down
    // and the frame is sent from here.
    uint8_t frame[4 + E1000_TX_DATA];
    uint16_t size;                     // bytes assembled after the room
    uint8_t sum_needed;                // POPTS of the current data descriptor
    uint8_t insert_tag;
    uint8_t ipcss, ipcso;
    uint16_t ipcse;
    uint8_t tucss, tucso;
    uint16_t tucse;
    uint8_t hdr_len;
    uint16_t mss;
    uint32_t paylen;
    uint16_t tso_frames;
    int8_t ctx_tse, ip, tcp, data_tse;
    uint8_t chain_dropped;             // the chain outgrew the buffer: its rest is skipped until EOP
    uint8_t *data() { return frame + 4; }
};

struct E1000EepromState {
    uint32_t val_in;
    uint16_t bitnum_in, bitnum_out, reading;
    uint32_t old_eecd;
};

struct E1000State {
    PCIDevice dev;
    NICState *nic;
    NicProperties conf;
    int mmio_slot;
    uint32_t mac_reg[0x8000];
    uint16_t phy_reg[E1000_PHY_REGS];
    uint16_t eeprom_data[E1000_EEPROM_WORDS];
    uint32_t rxbuf_size;
    uint32_t rxbuf_min_shift;
    uint32_t rx_overrun_armed;
    // Set while frames wait outside the card for descriptors (it answered that it had no room):
    // the next RDT write lets them in. Not saved: the waiting frames are not either.
    bool rx_held;
    uint32_t reserved;   // the saved state's reserved word
    E1000TxState tx;
    E1000EepromState eecd_state;
};

// ---- e1000.cpp ----
extern const StateDescription vmstate_e1000;
uint32_t e1000_mmio_readl(void *opaque, uint64_t addr);
void e1000_mmio_writel(void *opaque, uint64_t addr, uint32_t val);
// Raises these causes and updates the line.
void e1000_set_ics(E1000State *s, uint32_t causes);
// Adds to a 64-bit octet counter (its low register; the high one follows it).
void e1000_count_octets(E1000State *s, uint32_t low_reg, uint32_t bytes);

// ---- e1000-tx.cpp ----
// One transmit pass after a TCTL or TDT write.
void e1000_start_xmit(E1000State *s);
