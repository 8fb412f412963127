// "pcnet": the PCnet-PCI II (LANCE family) Ethernet card. The controller's CSRs and BCRs behind
// the address port in word or dword I/O mode, the address PROM, the initialisation block, the
// three descriptor styles, the descriptor poll timer, receive with its address filters, transmit
// chains and loopback (pcnet.cpp); the PCI function with its I/O and memory windows
// (pcnet-pci.cpp). No MII PHY, no EEPROM and no external loopback test modes beyond the two CRC
// forms.
#pragma once

#include <cstdint>

#include "hw/pci/pci.h"
#include "net/net.h"

struct ClockTimer;
struct IrqLine;

constexpr int PCNET_BUFFER_SIZE = 4096;

// CSR0 bits.
constexpr uint16_t PCNET_CSR0_INIT = 0x0001, PCNET_CSR0_STRT = 0x0002, PCNET_CSR0_STOP = 0x0004,
                   PCNET_CSR0_TDMD = 0x0008, PCNET_CSR0_TXON = 0x0010, PCNET_CSR0_RXON = 0x0020,
                   PCNET_CSR0_INEA = 0x0040, PCNET_CSR0_INTR = 0x0080, PCNET_CSR0_IDON = 0x0100,
                   PCNET_CSR0_TINT = 0x0200, PCNET_CSR0_RINT = 0x0400, PCNET_CSR0_MISS = 0x1000,
                   PCNET_CSR0_ERR = 0x8000;

// The controller; the PCI function embeds it after its PCIDevice.
struct PcnetCore {
    NICState *nic;
    NicProperties conf;
    ClockTimer *poll_timer;
    int32_t rap, isr, lnkst;
    uint32_t rdra, tdra;
    uint8_t prom[16];
    uint16_t csr[128];
    uint16_t bcr[32];
    uint64_t timer;
    int32_t mmio_slot;
    int32_t xmit_pos;
    uint8_t buffer[PCNET_BUFFER_SIZE];
    int32_t tx_busy;
    IrqLine *irq;
    int32_t loop_mode;   // 0 normal, 1 loopback with the CRC appended, 2 with the CRC compared
    uint8_t reserved[4]; // the version-2 stream's unused bytes
    bool rx_held;        // the network core holds frames back until the guest owns us a descriptor
};

struct PcnetPciDevice {
    PCIDevice pci_dev;
    PcnetCore state;
    uint32_t io_base;
};

// ---- pcnet-pci.cpp ----
extern const StateDescription vmstate_pcnet_pci;

// ---- pcnet.cpp ----
extern const StateDescription vmstate_pcnet_core;
// The register ports at offset 0x0-0xF of the register half of the window (RDP, RAP, RESET,
// BDP), 16- or 32-bit wide; each access polls first and updates the interrupt afterwards.
uint32_t pcnet_ioport_read(PcnetCore *s, uint32_t offset, int bytes);
void pcnet_ioport_write(PcnetCore *s, uint32_t offset, uint32_t val, int bytes);
// The address PROM bytes (writable while BCR2 bit 7 is set).
uint32_t pcnet_aprom_read(PcnetCore *s, uint32_t offset);
void pcnet_aprom_write(PcnetCore *s, uint32_t offset, uint32_t val);
void pcnet_hardware_reset(PcnetCore *s);
// The poll step: the poll timer's work, also run by every register access.
void pcnet_poll_step(PcnetCore *s);
void pcnet_core_init(PcnetCore *s, IrqLine *irq, const char *model, const char *name);
void pcnet_core_cleanup(PcnetCore *s);
