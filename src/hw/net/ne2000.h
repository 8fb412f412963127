// The NE2000 card: a DP8390 network interface controller with 32 KiB of packet memory behind a
// remote-DMA data port, its receive ring and the station address PROM. Two fronts share the
// core: "ne2k_isa" (I/O base and IRQ properties) and "ne2k_pci" (the RTL8029 ids, 32-bit data
// port and saved state). Loopback, the tally counters and the FIFO threshold are not modelled.
#pragma once

#include <cstdint>

#include "hw/core/odev.h"
#include "net/net.h"
#include "state/savevm.h"

struct IrqLine;
struct LegacyNicSlot;

constexpr uint32_t NE2000_MEM_SIZE = 0xC000;   // PROM at 0, packet memory 0x4000-0xBFFF
constexpr uint32_t NE2000_PMEM_START = 0x4000;
constexpr uint32_t NE2000_PROM_SIZE = 32;

// Command register bits.
enum : uint8_t { E8390_STOP = 0x01, E8390_START = 0x02, E8390_TRANS = 0x04, E8390_RREAD = 0x08,
                 E8390_RWRITE = 0x10 };
// Interrupt status bits; bit 7 (reset) never reaches the line.
enum : uint8_t { ENISR_RX = 0x01, ENISR_TX = 0x02, ENISR_OVER = 0x10, ENISR_RDC = 0x40, ENISR_RESET = 0x80 };

struct Ne2000Core {
    uint8_t cmd;
    uint32_t start, stop;   // receive ring bounds in bytes
    uint8_t boundary;
    uint8_t tsr;
    uint8_t tpsr;
    uint16_t tcnt;
    uint16_t rcnt;
    uint32_t rsar;
    uint8_t rsr;
    uint8_t rxcr;
    uint8_t isr;
    uint8_t dcfg;
    uint8_t imr;
    uint8_t phys[6];
    uint8_t curpag;
    uint8_t mult[8];
    IrqLine *irq;
    NICState *nic;
    NicProperties conf;
    uint8_t mem[NE2000_MEM_SIZE];
};

// ---- ne2000.cpp ----
extern const StateDescription vmstate_ne2000;   // the core alone, nested by the PCI front
// The register file (port offsets 0x00-0x0F of the current page).
void ne2000_ioport_write(Ne2000Core *s, uint32_t addr, uint32_t val);
uint32_t ne2000_ioport_read(Ne2000Core *s, uint32_t addr);
// The data port: a byte or word (by DCR) per access, or 4 bytes through the 32-bit port.
void ne2000_asic_write(Ne2000Core *s, uint32_t val);
uint32_t ne2000_asic_read(Ne2000Core *s);
void ne2000_asic_writel(Ne2000Core *s, uint32_t val);
uint32_t ne2000_asic_readl(Ne2000Core *s);
void ne2000_reset(Ne2000Core *s);
// Claims the ports at base (offset 0x1F resets the card); with_long adds the 32-bit data port.
void ne2000_register_ports(Ne2000Core *s, uint32_t base, bool with_long);
// Default MAC, reset and the client named after the device.
void ne2000_core_init(Ne2000Core *s, DeviceState *dev);
void ne2000_core_exit(Ne2000Core *s);
int ne2000_can_receive(VLANClientState *nc);
ssize_t ne2000_receive(VLANClientState *nc, const uint8_t *buf, size_t size);

// ---- ne2000-isa.cpp ----
// The card of the NIC slot at that I/O base and ISA IRQ (its model must be "ne2k_isa").
void ne2k_isa_create(uint32_t base, int irq, LegacyNicSlot *nd);
