// "rtl8139": the RTL8139C+ Fast Ethernet card on PCI. The register window (I/O and memory), the
// 93C46 station-address EEPROM, ring-buffer and C+ descriptor receive, the four transmit slots,
// loopback and the tally dump; the C+ transmit ring with its checksum and large-send offloads is
// in rtl8139-cplus.cpp. The timer (TCTR) counts nothing and raises no interrupt.
#pragma once

#include <cstdint>

#include "hw/pci/pci.h"
#include "net/net.h"

// Register offsets in the 256-byte window.
enum : uint32_t {
    RTL8139_IDR0 = 0x00, RTL8139_MAR0 = 0x08, RTL8139_TX_STATUS0 = 0x10, RTL8139_TX_ADDR0 = 0x20,
    RTL8139_RX_BUF = 0x30, RTL8139_CHIP_CMD = 0x37, RTL8139_CAPR = 0x38, RTL8139_CBR = 0x3A,
    RTL8139_INTR_MASK = 0x3C, RTL8139_INTR_STATUS = 0x3E, RTL8139_TX_CONFIG = 0x40, RTL8139_RX_CONFIG = 0x44,
    RTL8139_TCTR = 0x48, RTL8139_RX_MISSED = 0x4C, RTL8139_CFG9346 = 0x50, RTL8139_CONFIG0 = 0x51,
    RTL8139_CONFIG1 = 0x52, RTL8139_TIMER_INT = 0x54, RTL8139_MEDIA_STATUS = 0x58, RTL8139_CONFIG3 = 0x59,
    RTL8139_CONFIG4 = 0x5A, RTL8139_HLT_CLK = 0x5B, RTL8139_MULTI_INTR = 0x5C, RTL8139_PCI_REVISION = 0x5E,
    RTL8139_TSAD = 0x60, RTL8139_BASIC_MODE_CTRL = 0x62, RTL8139_BASIC_MODE_STATUS = 0x64,
    RTL8139_NWAY_ADVERT = 0x66, RTL8139_NWAY_LPAR = 0x68, RTL8139_NWAY_EXPANSION = 0x6A, RTL8139_CSCR = 0x74,
    RTL8139_CONFIG5 = 0xD8, RTL8139_TX_POLL = 0xD9, RTL8139_CP_CMD = 0xE0, RTL8139_INTR_MITIGATE = 0xE2,
    RTL8139_RX_RING_ADDR_LO = 0xE4, RTL8139_RX_RING_ADDR_HI = 0xE8, RTL8139_TX_THRESH = 0xEC,
};

// Interrupt causes, command bits and C+ command bits.
constexpr uint32_t RTL8139_INT_ROK = 0x0001, RTL8139_INT_TOK = 0x0004, RTL8139_INT_RXOVW = 0x0010;
constexpr uint32_t RTL8139_CMD_BUFE = 0x01, RTL8139_CMD_TE = 0x04, RTL8139_CMD_RE = 0x08, RTL8139_CMD_RST = 0x10;
constexpr uint32_t RTL8139_CP_TX = 0x0001, RTL8139_CP_RX = 0x0002;

// Descriptor bits shared by the C+ receive and transmit rings (word 0).
constexpr uint32_t RTL8139_DESC_OWN = 1u << 31, RTL8139_DESC_EOR = 1u << 30, RTL8139_DESC_FS = 1u << 29,
                   RTL8139_DESC_LS = 1u << 28;

constexpr int RTL8139_EEPROM_WORDS = 64;
constexpr uint32_t RTL8139_CPLUS_TX_RING = 64;       // descriptors of the C+ transmit ring
constexpr uint32_t RTL8139_TX_ASSEMBLY_MAX = 65536;  // largest frame the C+ transmit assembles

// The 93C46 EEPROM behind Cfg9346. Modes: 0 idle, 1 waiting for the start bit, 2 reading a
// command, 3 shifting data out.
struct Rtl8139Eeprom {
    uint16_t contents[RTL8139_EEPROM_WORDS];
    int32_t mode;
    uint32_t tick;
    uint8_t address;
    uint16_t input, output;
    uint8_t eecs, eesk, eedi, eedo;
};

// The tally counters; dumped to the guest as the 64-byte little-endian record.
struct Rtl8139Tally {
    uint64_t TxOk, RxOk, TxERR;
    uint32_t RxERR;
    uint16_t MissPkt, FAE;
    uint32_t Tx1Col, TxMCol;
    uint64_t RxOkPhy, RxOkBrd;
    uint32_t RxOkMul;
    uint16_t TxAbt, TxUndrn;
};

struct Rtl8139Card {
    PCIDevice dev;
    uint8_t phys[6];
    uint8_t mult[8];
    uint32_t TxStatus[4];
    uint32_t TxAddr[4];
    uint32_t RxBuf, RxBufferSize, RxBufPtr, RxBufAddr;
    uint16_t IntrStatus, IntrMask;
    uint32_t TxConfig, RxConfig, RxMissed;
    uint16_t CSCR;
    uint8_t Cfg9346, Config0, Config1, Config3, Config4, Config5;
    uint8_t clock_enabled;
    uint8_t bChipCmdState;
    uint16_t MultiIntr;
    uint16_t BasicModeCtrl, BasicModeStatus, NWayAdvert, NWayLPAR, NWayExpansion;
    uint16_t CpCmd;
    uint8_t TxThresh;
    NICState *nic;
    NicProperties conf;
    int32_t rtl8139_mmio_io_addr;
    int32_t saved_mmio_io_addr;   // what the saved state carries in its place
    uint32_t currTxDesc, cplus_enabled, currCPlusRxDesc, currCPlusTxDesc;
    uint32_t RxRingAddrLO, RxRingAddrHI;
    Rtl8139Eeprom eeprom;
    uint32_t TCTR, TimerInt;
    int64_t TCTR_base;
    Rtl8139Tally tally_counters;
    uint8_t *tx_assembly;       // C+ transmit assembly buffer (rtl8139-cplus.cpp)
    int tx_assembly_len, tx_assembly_offset;
    uint8_t tx_assembly_dropped;  // the frame outgrew the buffer: the rest of its chain is skipped
    uint32_t io_base;           // where BAR 0 is mapped
};

// ---- rtl8139.cpp ----
extern const StateDescription vmstate_rtl8139;
// Register accesses at an offset of the window (only its low 8 bits count).
uint32_t rtl8139_readb(Rtl8139Card *s, uint32_t addr);
uint32_t rtl8139_readw(Rtl8139Card *s, uint32_t addr);
uint32_t rtl8139_readl(Rtl8139Card *s, uint32_t addr);
void rtl8139_writeb(Rtl8139Card *s, uint32_t addr, uint32_t val);
void rtl8139_writew(Rtl8139Card *s, uint32_t addr, uint32_t val);
void rtl8139_writel(Rtl8139Card *s, uint32_t addr, uint32_t val);
void rtl8139_update_irq(Rtl8139Card *s);
// Sends a frame out, or into the card's own receive path in loopback; size 0 sends nothing.
void rtl8139_transfer_frame(Rtl8139Card *s, const uint8_t *buf, int size, bool do_interrupt);

// ---- rtl8139-cplus.cpp ----
// The C+ transmit ring walk of a TPPoll write.
void rtl8139_cplus_transmit(Rtl8139Card *s);
