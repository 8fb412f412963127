// "lan9118": the SMSC LAN9118 Ethernet controller as a system-bus device: a 256-byte window of
// 32-bit registers, receive and transmit data and status FIFOs in place of descriptors, the MAC
// registers behind a command/data pair, the PHY behind the MAC's MII registers and a 128-byte
// EEPROM holding the MAC address. No PC board creates one; it keeps no saved state.
#pragma once

#include <cstdint>

#include "hw/core/sysbus.h"
#include "net/net.h"

struct IrqLine;
struct LegacyNicSlot;

// Interrupt status bits.
enum : uint32_t {
    LAN9118_INT_RSFL = 0x00000008, LAN9118_INT_TSFF = 0x00000100, LAN9118_INT_TDFO = 0x00000400,
    LAN9118_INT_RXE = 0x00004000, LAN9118_INT_TX_IOC = 0x00200000, LAN9118_INT_RXSTOP = 0x01000000,
    LAN9118_INT_SW = 0x80000000,
};

// Register offsets.
enum : uint32_t {
    LAN9118_RX_DATA = 0x00, LAN9118_TX_DATA = 0x20, LAN9118_RX_STATUS = 0x40, LAN9118_RX_STATUS_PEEK = 0x44,
    LAN9118_TX_STATUS = 0x48, LAN9118_TX_STATUS_PEEK = 0x4C, LAN9118_ID_REV = 0x50, LAN9118_IRQ_CFG = 0x54,
    LAN9118_INT_STS = 0x58, LAN9118_INT_EN = 0x5C, LAN9118_BYTE_TEST = 0x64, LAN9118_FIFO_INT = 0x68,
    LAN9118_RX_CFG = 0x6C, LAN9118_TX_CFG = 0x70, LAN9118_HW_CFG = 0x74, LAN9118_RX_DP_CTRL = 0x78,
    LAN9118_RX_FIFO_INF = 0x7C, LAN9118_TX_FIFO_INF = 0x80, LAN9118_PMT_CTRL = 0x84, LAN9118_GPIO_CFG = 0x88,
    LAN9118_WORD_SWAP = 0x98, LAN9118_FREE_RUN = 0x9C, LAN9118_RX_DROP = 0xA0, LAN9118_MAC_CSR_CMD = 0xA4,
    LAN9118_MAC_CSR_DATA = 0xA8, LAN9118_AFC_CFG = 0xAC, LAN9118_E2P_CMD = 0xB0, LAN9118_E2P_DATA = 0xB4,
};

constexpr int LAN9118_FRAME_SIZE = 2048;
constexpr int LAN9118_EEPROM_SIZE = 128;
constexpr int LAN9118_TX_STATUS_ENTRIES = 512;
constexpr int LAN9118_LENGTH_RING = 1024;

enum : int { LAN9118_TX_IDLE = 0, LAN9118_TX_B = 1, LAN9118_TX_DATA_STATE = 2 };

// The transmit packet being assembled from the data FIFO.
struct Lan9118TxPacket {
    int state;
    uint32_t cmd_a, cmd_b;
    int buffer_size;
    int offset;
    int pad;
    int words_used;
    int len;
    bool dropped;   // it outgrew the frame: the rest is taken and the frame not sent
    uint8_t data[LAN9118_FRAME_SIZE];
};

struct Lan9118Card {
    SysBusDevice busdev;
    NICState *nic;
    NicProperties conf;
    IrqLine *irq;
    int mmio_slot;
    uint32_t irq_cfg, int_sts, int_en, fifo_int, rx_cfg, tx_cfg, hw_cfg, pmt_ctrl, gpio_cfg, word_swap,
        free_run_base, mac_cmd, mac_data, afc_cfg, e2p_cmd, e2p_data, mac_cr, mac_hashh, mac_hashl,
        mac_mii_acc, mac_mii_data, mac_flow, phy_status, phy_control, phy_advertise;
    int eeprom_write_enabled;
    uint8_t eeprom[LAN9118_EEPROM_SIZE];
    int tx_data_fifo_size;
    Lan9118TxPacket tx;
    int tx_status_count, tx_status_head;
    uint32_t tx_status[LAN9118_TX_STATUS_ENTRIES];
    int rx_status_capacity, rx_status_count, rx_status_head;
    uint32_t rx_status[896];
    int rx_data_capacity, rx_data_count, rx_data_head;
    uint32_t rx_data[3360];
    uint32_t rx_lengths[LAN9118_LENGTH_RING];   // words of each received packet
    int rx_length_fill, rx_length_drain;
    int read_offset_words, read_size_words, read_pad_words;
};

// ---- lan9118.cpp ----
uint32_t lan9118_readl(Lan9118Card *s, uint32_t offset);
void lan9118_writel(Lan9118Card *s, uint32_t offset, uint32_t val);
void lan9118_reset(DeviceState *dev);
// A board's card for the NIC slot (its model must be "lan9118") at base, wired to irq.
DeviceState *lan9118_init(LegacyNicSlot *nd, uint64_t base, IrqLine *irq);
