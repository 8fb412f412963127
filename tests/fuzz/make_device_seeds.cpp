// Writes the seed corpora of the guest-driven device harnesses and the kernel and option-ROM
// loaders: small valid sessions a driver would have with each device (written in the harnesses'
// action encoding with the devices' own register names), kernel images made to the boot
// protocols, and option ROMs. Usage: make_device_seeds CORPUS_DIR [MULTIBOOT_ELF...]
// (CORPUS_DIR is tests/fuzz/corpus; the ELF files, multiboot kernels the tree builds, are copied
// into the kernel corpus).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "guest_board.h"
#include "hw/net/e1000.h"
#include "hw/net/rtl8139.h"
#include "hw/virtio/virtio-pci.h"
#include "seeds.h"

using fuzzboard::ActionWriter;
using Bytes = std::vector<uint8_t>;

namespace {

std::string corpus;

void put(const std::string &harness, const std::string &name, const Bytes &bytes)
{
    write_seed(corpus + "/" + harness, name, bytes);
}

using seeds::frame;
using seeds::le;

// ---- e1000: region 0 the register window, 1 the I/O window ----

void e1000_seeds()
{
    constexpr uint32_t RING = 0x1000, BUF = 0x2000, CTRL_RST = 1u << 26;
    constexpr uint32_t TCTL_EN = 0x2, TCTL_PSP = 0x8, RCTL_EN = 0x2, RCTL_UPE = 0x8, RCTL_BAM = 0x8000;
    constexpr uint32_t EOP = 0x01000000, IFCS = 0x02000000, RS = 0x08000000, TSE = 0x04000000,
                       DEXT = 0x20000000, DTYP_D = 0x00100000, CTX_IP = 0x02000000, CTX_TCP = 0x01000000;
    auto tx_ring = [&](ActionWriter &w, uint32_t descriptors) {
        w.write(0, E1000_TDBAL, RING);
        w.write(0, E1000_TDBAH, 0);
        w.write(0, E1000_TDLEN, 16 * descriptors);
        w.write(0, E1000_TDH, 0);
        w.write(0, E1000_TCTL, TCTL_EN | TCTL_PSP);
    };
    auto descriptor = [](ActionWriter &w, uint32_t n, uint64_t addr, uint32_t lower, uint32_t upper) {
        Bytes d;
        le(d, 0, addr, 8), le(d, 8, lower, 4), le(d, 12, upper, 4);
        w.ram(RING + 16 * n, d);
    };
    {
        ActionWriter w;
        w.write(0, E1000_CTRL, CTRL_RST);
        w.write(0, E1000_IMS, E1000_ICR_TXDW | E1000_ICR_RXT0);
        tx_ring(w, 8);
        w.ram(BUF, frame(true));
        descriptor(w, 0, BUF, 64 | EOP | IFCS | RS, 0);
        w.write(0, E1000_TDT, 1);
        w.time();
        w.read(0, E1000_ICR);
        put("e1000", "transmit", w.bytes);
    }
    {
        // A TCP segmentation: context descriptor, then a header and payload in two data descriptors.
        ActionWriter w;
        tx_ring(w, 8);
        Bytes f = frame(false, 54 + 3000);
        f[23] = 6, f[46] = 0x50;  // TCP, header length 20
        w.ram(BUF, f);
        descriptor(w, 0, uint64_t(14) | uint64_t(14 + 10) << 8 | uint64_t(14 + 20 - 1) << 16 | uint64_t(34) << 32 |
                              uint64_t(34 + 16) << 40 | uint64_t(0) << 48,
                   3000 | DEXT | TSE | CTX_IP | CTX_TCP, 1460u << 16 | 54u << 8);
        descriptor(w, 1, BUF, 54 | DEXT | DTYP_D | TSE, 0x3 << 8);
        descriptor(w, 2, BUF + 54, 3000 | DEXT | DTYP_D | TSE | EOP | RS, 0x3 << 8);
        w.write(0, E1000_TDT, 3);
        w.time();
        put("e1000", "tso", w.bytes);
    }
    {
        ActionWriter w;
        w.write(0, E1000_RDBAL, RING);
        w.write(0, E1000_RDLEN, 16 * 8);
        w.write(0, E1000_RDH, 0);
        for (uint32_t n = 0; n < 8; n++)
            w.ram32(RING + 16 * n, BUF + 0x800 * n);
        w.write(0, E1000_RDT, 7);
        w.write(0, E1000_RCTL, RCTL_EN | RCTL_UPE | RCTL_BAM);
        w.frame(frame(false));
        w.frame(frame(true, 1514));
        w.time();
        w.read(0, E1000_ICR);
        w.read(0, E1000_RDH);
        put("e1000", "receive", w.bytes);
    }
    {
        // The EEPROM and PHY through their registers; the I/O window's address and data ports.
        ActionWriter w;
        w.write(0, E1000_EERD, 1 | 2 << 8);
        w.read(0, E1000_EERD);
        w.write(0, E1000_MDIC, 1u << 21 | 2u << 16 | 2u << 26);
        w.read(0, E1000_MDIC);
        w.write(1, 0, E1000_STATUS);
        w.read(1, 4);
        w.read(0, E1000_GPRC);
        put("e1000", "registers", w.bytes);
    }
}

// ---- RTL8139: region 0 the I/O window, 1 the memory window ----

void rtl8139_seeds()
{
    constexpr uint32_t BUF = 0x2000, RX = 0x8000;
    {
        ActionWriter w;
        w.write(0, RTL8139_CHIP_CMD, RTL8139_CMD_RST, 1);
        w.write(0, RTL8139_CHIP_CMD, RTL8139_CMD_TE | RTL8139_CMD_RE, 1);
        w.write(0, RTL8139_INTR_MASK, 0xffff, 2);
        w.write(0, RTL8139_TX_CONFIG, 0x03000700);
        w.ram(BUF, frame(true));
        w.write(0, RTL8139_TX_ADDR0, BUF);
        w.write(0, RTL8139_TX_STATUS0, 64);
        w.time();
        w.read(0, RTL8139_TX_STATUS0);
        w.read(0, RTL8139_INTR_STATUS, 2);
        put("rtl8139", "transmit", w.bytes);
    }
    {
        ActionWriter w;
        w.write(0, RTL8139_CHIP_CMD, RTL8139_CMD_RE, 1);
        w.write(0, RTL8139_RX_BUF, RX);
        w.write(0, RTL8139_RX_CONFIG, 0x0000f78f);  // accept all, 8 KB + 16 ring, wrap
        w.frame(frame(false));
        w.frame(frame(true, 1514));
        w.read(0, RTL8139_CBR, 2);
        w.write(0, RTL8139_CAPR, 0x40 - 16, 2);
        w.read(0, RTL8139_INTR_STATUS, 2);
        w.write(0, RTL8139_INTR_STATUS, 0xffff, 2);
        put("rtl8139", "receive", w.bytes);
    }
    {
        // C+ mode: the transmit and receive descriptor rings.
        constexpr uint32_t TX_RING = 0x1000, RX_RING = 0x1800;
        ActionWriter w;
        w.write(1, RTL8139_CP_CMD, RTL8139_CP_TX | RTL8139_CP_RX, 2);
        w.write(1, RTL8139_CHIP_CMD, RTL8139_CMD_TE | RTL8139_CMD_RE, 1);
        w.write(1, RTL8139_TX_ADDR0, TX_RING);
        w.write(1, RTL8139_TX_ADDR0 + 4, 0);
        w.write(1, RTL8139_RX_RING_ADDR_LO, RX_RING);
        w.write(1, RTL8139_RX_RING_ADDR_HI, 0);
        w.write(1, RTL8139_RX_CONFIG, 0x0000000f);
        Bytes d;
        le(d, 0, RTL8139_DESC_OWN | RTL8139_DESC_EOR | RTL8139_DESC_FS | RTL8139_DESC_LS | 64, 4);
        le(d, 8, BUF, 8);
        w.ram(TX_RING, d);
        w.ram(BUF, frame(true));
        Bytes r;
        le(r, 0, RTL8139_DESC_OWN | RTL8139_DESC_EOR | 1536, 4);
        le(r, 8, 0x4000, 8);
        w.ram(RX_RING, r);
        w.write(1, RTL8139_TX_POLL, 0x40, 1);
        w.frame(frame(false));
        w.time();
        put("rtl8139", "cplus", w.bytes);
    }
}

// ---- virtio: regions 0-3 the I/O windows of net, blk, balloon, console; 4-7 their MSI-X ----

// Sets the queue of a device up at ring_page with size entries; returns its available and used
// ring addresses.
struct Queue {
    uint32_t desc, avail, used;
};
Queue virtio_queue(ActionWriter &w, int region, uint32_t index, uint32_t size, uint32_t ring_page)
{
    w.write(region, VIRTIO_PCI_QUEUE_SEL, index, 2);
    w.read(region, VIRTIO_PCI_QUEUE_NUM, 2);
    w.write(region, VIRTIO_PCI_QUEUE_PFN, ring_page >> 12);
    uint32_t avail = ring_page + 16 * size;
    return {ring_page, avail, (avail + 4 + 2 * size + 4095) & ~4095u};
}
void virtio_desc(ActionWriter &w, const Queue &q, uint32_t n, uint64_t addr, uint32_t len, uint16_t flags,
                 uint16_t next)
{
    Bytes d;
    le(d, 0, addr, 8), le(d, 8, len, 4), le(d, 12, flags, 2), le(d, 14, next, 2);
    w.ram(q.desc + 16 * n, d);
}
void virtio_avail(ActionWriter &w, const Queue &q, std::vector<uint16_t> heads)
{
    Bytes a;
    le(a, 2, heads.size(), 2);
    for (size_t i = 0; i < heads.size(); i++)
        le(a, 4 + 2 * i, heads[i], 2);
    w.ram(q.avail, a);
}

void virtio_driver_ok(ActionWriter &w, int region)
{
    w.write(region, VIRTIO_PCI_STATUS, 1, 1);
    w.write(region, VIRTIO_PCI_STATUS, 3, 1);
    w.read(region, VIRTIO_PCI_HOST_FEATURES);
    w.write(region, VIRTIO_PCI_GUEST_FEATURES, 0);
}

// The block device at region: a read of two sectors, a write, and a request through an indirect
// table, notified.
void virtio_block_requests(ActionWriter &w, int region)
{
    constexpr uint16_t NEXT = 1, WRITE = 2, INDIRECT = 4;
    virtio_driver_ok(w, region);
    Queue q = virtio_queue(w, region, 0, 128, 0x1000);
    Bytes header;
    le(header, 0, 0, 4), le(header, 8, 2, 8);  // read, sector 2
    w.ram(0x6000, header);
    virtio_desc(w, q, 0, 0x6000, 16, NEXT, 1);
    virtio_desc(w, q, 1, 0x7000, 1024, NEXT | WRITE, 2);
    virtio_desc(w, q, 2, 0x6100, 1, WRITE, 0);
    Bytes write_header;
    le(write_header, 0, 1, 4), le(write_header, 8, 4, 8);
    w.ram(0x6200, write_header);
    virtio_desc(w, q, 3, 0x6200, 16, NEXT, 4);
    virtio_desc(w, q, 4, 0x7000, 512, NEXT, 5);
    virtio_desc(w, q, 5, 0x6101, 1, WRITE, 0);
    Bytes table;
    le(table, 0, 0x6000, 8), le(table, 8, 16, 4), le(table, 12, NEXT, 2), le(table, 14, 1, 2);
    le(table, 16, 0x8000, 8), le(table, 24, 512, 4), le(table, 28, NEXT | WRITE, 2), le(table, 30, 2, 2);
    le(table, 32, 0x6102, 8), le(table, 40, 1, 4), le(table, 44, WRITE, 2);
    w.ram(0x6400, table);
    virtio_desc(w, q, 6, 0x6400, 48, INDIRECT, 0);
    virtio_avail(w, q, {0, 3, 6});
    w.write(region, VIRTIO_PCI_STATUS, 7, 1);
    w.write(region, VIRTIO_PCI_QUEUE_NOTIFY, 0, 2);
}

// The network card at region: receive buffers, a frame in, a frame out.
void virtio_net_traffic(ActionWriter &w, int region)
{
    constexpr uint16_t NEXT = 1, WRITE = 2;
    virtio_driver_ok(w, region);
    Queue rx = virtio_queue(w, region, 0, 256, 0x1000);
    Queue tx = virtio_queue(w, region, 1, 256, 0x4000);
    for (uint16_t n = 0; n < 2; n++)
        virtio_desc(w, rx, n, 0x8000 + 0x800 * n, 0x800, WRITE, 0);
    virtio_avail(w, rx, {0, 1});
    w.ram(0x9000, Bytes(10, 0));
    w.ram(0x900a, frame(true));
    virtio_desc(w, tx, 0, 0x9000, 10, NEXT, 1);
    virtio_desc(w, tx, 1, 0x900a, 64, 0, 0);
    virtio_avail(w, tx, {0});
    w.write(region, VIRTIO_PCI_STATUS, 7, 1);
    w.write(region, VIRTIO_PCI_QUEUE_NOTIFY, 0, 2);
    w.frame(frame(false));
    w.write(region, VIRTIO_PCI_QUEUE_NOTIFY, 1, 2);
    w.time();
    w.read(region, 20 + 6, 2);  // the link status in the device configuration
}

void virtio_seeds()
{
    {
        ActionWriter w;
        virtio_block_requests(w, 1);
        w.time();
        w.read(1, VIRTIO_PCI_ISR, 1);
        put("virtio", "block", w.bytes);
    }
    {
        ActionWriter w;
        virtio_net_traffic(w, 0);
        put("virtio", "network", w.bytes);
    }
    {
        // The balloon's inflate list and the console's output, with MSI-X vectors.
        ActionWriter w;
        virtio_driver_ok(w, 2);
        Queue inflate = virtio_queue(w, 2, 0, 128, 0x1000);
        Bytes pages;
        for (uint32_t i = 0; i < 4; i++)
            le(pages, 4 * i, 0x100 + i, 4);
        w.ram(0x6000, pages);
        virtio_desc(w, inflate, 0, 0x6000, 16, 0, 0);
        virtio_avail(w, inflate, {0});
        w.write(2, VIRTIO_PCI_STATUS, 7, 1);
        w.write(2, VIRTIO_PCI_QUEUE_NOTIFY, 0, 2);
        virtio_driver_ok(w, 3);
        w.write(7, 0, 0xfee00000);
        w.write(7, 8, 0x41);
        w.write(7, 12, 0);
        w.write(3, 20, 0, 2);  // the configuration vector
        Queue out = virtio_queue(w, 3, 1, 128, 0x4000);
        w.write(3, 22, 0, 2);  // the queue's vector
        w.ram(0x7000, {'h', 'e', 'l', 'l', 'o', '\n'});
        virtio_desc(w, out, 0, 0x7000, 6, 0, 0);
        virtio_avail(w, out, {0});
        w.write(3, VIRTIO_PCI_STATUS, 7, 1);
        w.write(3, VIRTIO_PCI_QUEUE_NOTIFY, 1, 2);
        w.time();
        put("virtio", "balloon-console", w.bytes);
    }
}

// ---- IDE: regions 0/1 the primary's task file and control, 2/3 the secondary's, 4 bus master ----

void ide_seeds()
{
    constexpr uint32_t PRD = 0x1000, BUF = 0x2000;
    auto lba = [](ActionWriter &w, int channel, uint32_t sector, uint8_t count) {
        w.write(channel, 6, 0xe0, 1);
        w.write(channel, 2, count, 1);
        w.write(channel, 3, sector & 0xff, 1);
        w.write(channel, 4, sector >> 8 & 0xff, 1);
        w.write(channel, 5, sector >> 16 & 0xff, 1);
    };
    auto prd = [](ActionWriter &w, uint32_t at, uint32_t addr, uint32_t bytes, bool last) {
        Bytes e;
        le(e, 0, addr, 4), le(e, 4, (bytes & 0xffff) | (last ? 0x80000000u : 0), 4);
        w.ram(at, e);
    };
    {
        ActionWriter w;
        w.write(0, 7, 0xec, 1);  // IDENTIFY DEVICE
        for (int i = 0; i < 256; i++)
            w.read(0, 0, 2);
        lba(w, 0, 3, 2);
        w.write(0, 7, 0x20, 1);  // READ SECTORS
        for (int i = 0; i < 512; i++)
            w.read(0, 0, 2);
        lba(w, 0, 8, 1);
        w.write(0, 7, 0x30, 1);  // WRITE SECTORS
        for (int i = 0; i < 128; i++)
            w.write(0, 0, 0x12345678, 4);
        w.read(0, 7, 1);
        put("ide", "pio", w.bytes);
    }
    // READ DMA of two sectors over a table of two 512- or 1024-byte entries, started.
    auto read_dma = [&](ActionWriter &w, uint32_t entry) {
        prd(w, PRD, BUF, entry, false);
        prd(w, PRD + 8, BUF + 0x1000, entry, true);
        w.write(4, 4, PRD);
        lba(w, 0, 5, 2);
        w.write(0, 7, 0xc8, 1);
        w.write(4, 0, 0x09, 1);  // START, to memory
    };
    {
        ActionWriter w;
        read_dma(w, 512);
        w.time();
        w.read(4, 2, 1);
        w.write(4, 2, 0x04, 1);
        w.write(4, 0, 0x00, 1);
        lba(w, 0, 9, 1);
        w.write(4, 4, PRD + 8);
        w.write(0, 7, 0xca, 1);  // WRITE DMA
        w.write(4, 0, 0x01, 1);
        w.write(1, 0, 0x04, 1);  // a software reset in the middle
        w.write(1, 0, 0x00, 1);
        w.time();
        put("ide", "dma", w.bytes);
    }
    {
        // ATAPI: TEST UNIT READY, READ CAPACITY by PIO, READ(10) by DMA, READ TOC.
        ActionWriter w;
        auto packet = [&](Bytes p, bool dma) {
            p.resize(12);
            w.write(2, 6, 0xa0, 1);
            w.write(2, 1, dma ? 1 : 0, 1);
            w.write(2, 4, 0xfe, 1);
            w.write(2, 5, 0xff, 1);
            w.write(2, 7, 0xa0, 1);
            for (int i = 0; i < 6; i++)
                w.write(2, 0, uint32_t(p[size_t(2 * i)] | p[size_t(2 * i + 1)] << 8), 2);
        };
        packet({0x00}, false);
        packet({0x25}, false);
        for (int i = 0; i < 4; i++)
            w.read(2, 0, 2);
        prd(w, PRD, BUF, 4096, true);
        w.write(4, 8 + 4, PRD);
        packet({0x28, 0, 0, 0, 0, 1, 0, 0, 2}, true);
        w.write(4, 8, 0x09, 1);
        w.time();
        packet({0x43, 0, 0, 0, 0, 0, 0, 0, 0x40}, false);
        for (int i = 0; i < 16; i++)
            w.read(2, 0, 2);
        put("ide", "atapi", w.bytes);
    }
    {
        // Found: DEVICE RESET aborted a disk's command while its DMA was in flight; the guest
        // then wrote a count of 1, the completion took 2 sectors from it, and the next pass over
        // the table sized its list from the wrapped count.
        ActionWriter w;
        read_dma(w, 1024);
        w.write(0, 7, 0x08, 1);
        lba(w, 0, 5, 1);
        w.time();
        w.time();
        put("ide", "regress-device-reset-mid-dma", w.bytes);
    }
}

// ---- LSI53C895A: region 0 the I/O registers, 1 the memory registers, 2 the script RAM ----

// The LSI with its ports at region io and its script RAM (at script_ram) at region ram: select
// target 0, MESSAGE OUT identify, COMMAND cdb, DATA IN of length bytes, STATUS, MESSAGE IN, wait
// for the disconnect, then an interrupt; the moves table-indirect from DSA.
void lsi_command(ActionWriter &w, int io, int ram, uint32_t script_ram, const Bytes &cdb, uint32_t length)
{
    constexpr uint32_t TABLE = 0x1000, BUF = 0x2000;
    Bytes table;
    le(table, 0, 1, 4), le(table, 4, BUF, 4);                   // message out
    le(table, 8, cdb.size(), 4), le(table, 12, BUF + 0x10, 4);  // command
    le(table, 16, length, 4), le(table, 20, BUF + 0x100, 4);    // data
    le(table, 24, 1, 4), le(table, 28, BUF + 0x40, 4);          // status
    le(table, 32, 1, 4), le(table, 36, BUF + 0x50, 4);          // message in
    w.ram(TABLE, table);
    w.ram(BUF, {0x80});
    w.ram(BUF + 0x10, cdb);
    constexpr uint32_t TI = 1u << 28;
    const std::vector<uint32_t> script = {
        0x40000000u | 0 << 16 | 1 << 3, script_ram + 0x100,  // select id 0 with ATN
        TI | 6u << 24, 0, TI | 2u << 24, 8, TI | 1u << 24, 16, TI | 3u << 24, 24, TI | 7u << 24, 32,
        0x48000000u, 0,                                      // wait disconnect
        0x98080000u, 0x600d};                                // interrupt
    for (size_t i = 0; i < script.size(); i++)
        w.write(ram, uint32_t(4 * i), script[i]);
    w.write(io, 0x39, 0x04, 1);     // DIEN: SCRIPTS interrupts
    w.write(io, 0x10, TABLE);       // DSA
    w.write(io, 0x2c, script_ram);  // DSP: start
}

void lsi_seeds()
{
    constexpr uint32_t SCRIPT_RAM = 0xfeb02000, TABLE = 0x1000, BUF = 0x2000;
    {
        // An INQUIRY, answered at once.
        ActionWriter w;
        lsi_command(w, 0, 2, SCRIPT_RAM, {0x12, 0, 0, 0, 36, 0}, 36);
        w.time();
        w.read(0, 0x14, 1);
        w.read(0, 0x0c, 1);
        w.read(0, 0x30);
        put("lsi", "inquiry", w.bytes);
    }
    {
        // A memory move, a load and a store, register arithmetic and a loop closed by the guard;
        // the script in guest RAM.
        ActionWriter w;
        Bytes s;
        const std::vector<uint32_t> words = {0xc0000000u | 0x1000, BUF, BUF + 0x4000,  // memory move
                                             0xe1000000u | 0x5c << 16 | 4, TABLE,       // load SCRATCHB
                                             0xe0000000u | 0x5c << 16 | 4, TABLE + 8,   // store it
                                             0x7e340100u, 0,                            // SCRATCHA0 += 1
                                             0x80080000u, 0x3000};                      // jump back
        for (size_t i = 0; i < words.size(); i++)
            le(s, 4 * i, words[i], 4);
        w.ram(0x3000, s);
        w.write(1, 0x2c, 0x3000);
        w.time();
        w.read(1, 0x34);
        w.write(1, 0x14, 0x80, 1);  // abort
        put("lsi", "memory-move", w.bytes);
    }
}

// ---- UHCI: region 0 the controller's 32 ports ----

void uhci_seeds()
{
    constexpr uint32_t FRAMES = 0x1000, QH = 0x2000, TD = 0x2100, BUF = 0x3000;
    constexpr uint32_t TERM = 1, IS_QH = 2, DEPTH = 4, ACTIVE = 1u << 23, IOC = 1u << 24;
    auto token = [](uint32_t pid, uint32_t addr, uint32_t ep, uint32_t len) {
        return pid | addr << 8 | ep << 15 | ((len - 1) & 0x7ff) << 21;
    };
    auto td = [&](ActionWriter &w, uint32_t n, uint32_t link, uint32_t token_word, uint32_t buf) {
        Bytes d;
        le(d, 0, link, 4), le(d, 4, ACTIVE | IOC | 3u << 27, 4), le(d, 8, token_word, 4), le(d, 12, buf, 4);
        w.ram(TD + 16 * n, d);
    };
    for (int port = 0; port < 2; port++) {
        // Port reset and enable, then GET_DESCRIPTOR (device) to address 0 through a queue head
        // in every frame.
        ActionWriter w;
        w.write(0, 0x10 + 2 * uint32_t(port), 0x0200, 2);
        w.time(255);
        w.write(0, 0x10 + 2 * uint32_t(port), 0x0004, 2);
        Bytes list;
        for (uint32_t i = 0; i < 1024; i++)
            le(list, 4 * i, QH | IS_QH, 4);
        w.ram(FRAMES, list);
        Bytes qh;
        le(qh, 0, TERM, 4), le(qh, 4, TD, 4);
        w.ram(QH, qh);
        w.ram(BUF, {0x80, 6, 0, 1, 0, 0, 18, 0});
        td(w, 0, (TD + 16) | DEPTH, token(0x2d, 0, 0, 8), BUF);
        td(w, 1, (TD + 32) | DEPTH, token(0x69, 0, 0, 18) | 1u << 19, BUF + 0x40);
        td(w, 2, TERM, token(0xe1, 0, 0, 0x800) | 1u << 19, 0);
        w.write(0, 8, FRAMES);
        w.write(0, 4, 0x0f, 2);
        w.write(0, 0, 0x01, 2);  // run
        w.time(255);
        w.read(0, 2, 2);
        w.read(0, 6, 2);
        w.write(0, 0, 0x00, 2);
        put("uhci", port ? "get-descriptor-hub-port" : "get-descriptor", w.bytes);
    }
}

// ---- pci: configuration space of every function (function = devfn), the memory hole, ports ----

void pci_seeds()
{
    {
        // Size BAR 0 of slot 4 (the e1000), move it, enable it, read its status register, move it
        // again and switch it off.
        ActionWriter w;
        uint32_t devfn = 4 << 3;
        w.cfg_write(int(devfn), 0x10, 0xffffffff);
        w.cfg_read(int(devfn), 0x10);
        w.cfg_write(int(devfn), 0x10, 0xe0000000);
        w.cfg_write(int(devfn), 0x04, 0x07, 2);
        w.read(0, E1000_STATUS);
        w.cfg_write(int(devfn), 0x10, 0xe1000000);
        w.read(0, 0x1000000 + E1000_STATUS);
        w.cfg_write(int(devfn), 0x04, 0x00, 2);
        put("pci", "bar-move", w.bytes);
    }
    {
        // A small memory BAR (the RTL8139's 256 bytes) moved from page to page, two functions'
        // windows on one page, and an I/O BAR.
        ActionWriter w;
        uint32_t rtl = 5 << 3, esb = 12 << 3;
        w.cfg_write(int(rtl), 0x04, 0x07, 2);
        w.cfg_write(int(esb), 0x04, 0x07, 2);
        for (uint32_t i = 0; i < 8; i++) {
            w.cfg_write(int(rtl), 0x14, 0xe0000000 + 0x1000 * i);
            w.read(0, 0x1000 * i);
        }
        w.cfg_write(int(esb), 0x10, 0xe0007100);
        w.read(0, 0x7100 + 0xc, 2);
        w.cfg_write(int(rtl), 0x10, 0xc001);
        w.read(1, 0xc000);
        w.cfg_read(0, 0x00);
        put("pci", "small-bars", w.bytes);
    }
}

// ---- nics: regions 0/1 the PCnet's ports and memory window, 2 the PCI NE2000's ports, 3 the ISA
// NE2000's ----

// The PCnet at region (its I/O ports): an initialisation block at 0x1000 (32-bit software style)
// with one-entry rings, INIT and START, a frame out and one in.
void pcnet_traffic(ActionWriter &w, int region)
{
    constexpr uint32_t INIT = 0x1000, RX = 0x1100, TX = 0x1200, BUF = 0x2000;
    w.read(region, 0x14, 2);       // reset
    w.write(region, 0x12, 20, 2);  // RAP: BCR20, software style
    w.write(region, 0x16, 2, 2);
    Bytes init;
    le(init, 0, 0, 2);                     // mode
    le(init, 2, 0, 1), le(init, 3, 0, 1);  // ring lengths: log2 0, one entry each
    for (int i = 0; i < 6; i++)
        le(init, 4 + size_t(i), uint64_t(0x52 + i), 1);
    le(init, 20, RX, 4), le(init, 24, TX, 4);
    w.ram(INIT, init);
    Bytes rx;
    le(rx, 0, BUF + 0x800, 4), le(rx, 4, 0x8000f000u | (uint32_t(-1536) & 0xfff), 4);
    w.ram(RX, rx);
    Bytes tx;
    le(tx, 0, BUF, 4), le(tx, 4, 0x83000000u | 0xf000 | (uint32_t(-64) & 0xfff), 4);
    w.ram(TX, tx);
    w.ram(BUF, frame(true));
    w.write(region, 0x12, 1, 2), w.write(region, 0x10, INIT & 0xffff, 2);
    w.write(region, 0x12, 2, 2), w.write(region, 0x10, INIT >> 16, 2);
    w.write(region, 0x12, 0, 2), w.write(region, 0x10, 0x0043, 2);  // INIT, START, interrupts on
    w.time();
    w.write(region, 0x10, 0x0008, 2);  // TDMD
    w.frame(frame(false));
    w.time();
    w.read(region, 0x10, 2);
}

void nics_seeds()
{
    {
        ActionWriter w;
        pcnet_traffic(w, 0);
        put("nics", "pcnet", w.bytes);
    }
    for (int region : {2, 3}) {
        // NE2000: ring at pages 0x46-0x80, receive on, a frame in, then read back by remote DMA.
        ActionWriter w;
        w.write(region, 0x00, 0x21, 1);    // stop, page 0
        w.write(region, 0x0e, 0x49, 1);    // DCR
        w.write(region, 0x01, 0x46, 1);    // PSTART
        w.write(region, 0x02, 0x80, 1);    // PSTOP
        w.write(region, 0x03, 0x46, 1);    // BNRY
        w.write(region, 0x0c, 0x04, 1);    // RCR: broadcast
        w.write(region, 0x0d, 0x00, 1);    // TCR
        w.write(region, 0x00, 0x61, 1);    // page 1
        w.write(region, 0x07, 0x47, 1);    // CURR
        w.write(region, 0x00, 0x22, 1);    // page 0, start
        w.frame(frame(true));
        w.read(region, 0x07, 1);           // ISR
        w.write(region, 0x08, 0x00, 1), w.write(region, 0x09, 0x46, 1);  // remote start address
        w.write(region, 0x0a, 0x40, 1), w.write(region, 0x0b, 0x00, 1);  // remote byte count
        w.write(region, 0x00, 0x0a, 1);    // remote read
        for (int i = 0; i < 32; i++)
            w.read(region, 0x10, 2);
        put("nics", region == 2 ? "ne2000-pci" : "ne2000-isa", w.bytes);
    }
}

// ---- pc-ports: regions 0 PM, 1 SMBus, 2 APM, 3 GPE, 4 hot-plug and eject, 5 the 8042, 6 the UART,
// 7 the parallel port, 8 the IB700, 9 the i6300ESB's window, 10-12 the hot-plugged PCnet, virtio
// network card and virtio disk, 13 the hot-plugged e1000's registers, 14 the backdoor port, 15
// the CPU's registers (EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI a dword each); function 0 the
// i6300ESB ----

void pc_ports_seeds()
{
    {
        // The PM timer's overflow interrupt, ACPI enabled through APM, a sleep type the board does
        // not act on; the SMBus reading a byte and a block from the first SPD EEPROM and writing
        // a block to it.
        ActionWriter w;
        w.write(0, 0x02, 0x0101, 2);       // PMEN: timer overflow, power button
        w.read(0, 0x08, 4);                // PM timer
        for (int i = 0; i < 4; i++)
            w.time(255);
        w.read(0, 0x00, 2);
        w.write(0, 0x00, 0x0001, 2);       // clear TMROF
        w.write(2, 0, 0xf1, 1);            // APM: ACPI enable
        w.write(0, 0x04, 5 << 10 | 1 << 13, 2);
        auto smbus = [&w](uint32_t addr, uint32_t cmd, uint32_t protocol) {
            w.write(1, 0x00, 0xff, 1);     // status
            w.write(1, 0x04, addr, 1);
            w.write(1, 0x03, cmd, 1);
            w.write(1, 0x02, protocol << 2 | 0x40, 1);  // protocol, start
            w.read(1, 0x00, 1);
        };
        smbus(0xa1, 0, 2);                 // read byte
        w.read(1, 0x05, 1);
        smbus(0xa1, 0, 5);                 // read block
        w.read(1, 0x02, 1);                // the block index back to 0
        for (int i = 0; i < 4; i++)
            w.read(1, 0x07, 1);
        w.write(1, 0x05, 4, 1);            // block write of four bytes
        w.read(1, 0x02, 1);
        for (uint32_t i = 0; i < 4; i++)
            w.write(1, 0x07, 0x10 + i, 1);
        smbus(0xa0, 8, 5);
        put("pc-ports", "pm-smbus", w.bytes);
    }
    {
        // Both hot-plugged cards busy with their rings, then ejected one after the other while
        // frames keep arriving.
        ActionWriter w;
        w.write(3, 2, 0x02, 1);            // GPE enable: PCI hot-plug
        pcnet_traffic(w, 10);
        virtio_net_traffic(w, 11);
        w.read(4, 0, 4), w.read(4, 4, 4);  // up, down
        w.write(4, 8, 1u << 8);            // eject slot 8: the PCnet
        w.frame(frame(true));
        w.time();
        w.write(4, 8, 1u << 9);            // eject slot 9: the virtio card
        w.frame(frame(true));
        w.time(255);
        w.read(10, 0x10, 2), w.read(11, 0, 4);
        w.read(3, 0, 1);
        put("pc-ports", "hotplug-eject", w.bytes);
    }
    {
        // The virtio disk ejected with its requests just notified.
        ActionWriter w;
        virtio_block_requests(w, 12);
        w.write(4, 8, 1u << 10);
        w.time();
        put("pc-ports", "regress-eject-virtio-disk-in-flight", w.bytes);
    }
    {
        // The e1000 receiving with no descriptors posted, so that frames are held back for it,
        // then ejected.
        ActionWriter w;
        w.write(13, E1000_RCTL, 0x2 | 0x8000);  // receive on, broadcasts
        w.frame(frame(true)), w.frame(frame(true));
        w.write(4, 8, 1u << 12);
        w.frame(frame(true));
        w.time();
        put("pc-ports", "eject-nic-holding-frames", w.bytes);
    }
    {
        // The backdoor's version, then the vmmouse: its id read through the data command,
        // absolute mode, its status, and a data request past what it holds.
        ActionWriter w;
        auto backdoor = [&w](uint32_t command, uint32_t ebx) {
            w.write(15, 0, 0x564d5868), w.write(15, 4, command), w.write(15, 12, ebx);
            w.read(14, 0), w.read(15, 0), w.read(15, 12);
        };
        backdoor(10, 0);                   // version
        backdoor(41, 0x45414552);          // vmmouse: read id
        backdoor(40, 0);                   // status: one word queued
        backdoor(39, 1);                   // data: the id
        backdoor(41, 0x53424152);          // absolute
        backdoor(39, 4);                   // more than it holds
        put("pc-ports", "backdoor-vmmouse", w.bytes);
    }
    {
        // The 8042's self-test, command byte and A20 line, the keyboard's reset and the mouse
        // enabled; the UART in loopback with its FIFO; a byte out of the parallel port.
        ActionWriter w;
        w.write(5, 4, 0xaa, 1), w.read(5, 0, 1);  // self-test
        w.write(5, 4, 0x20, 1), w.read(5, 0, 1);  // command byte
        w.write(5, 4, 0x60, 1), w.write(5, 0, 0x47, 1);
        w.write(5, 0, 0xff, 1), w.read(5, 0, 1), w.read(5, 0, 1);  // keyboard reset
        w.write(5, 4, 0xa8, 1), w.write(5, 4, 0xd4, 1), w.write(5, 0, 0xf4, 1), w.read(5, 0, 1);
        w.write(5, 4, 0xd1, 1), w.write(5, 0, 0xdf, 1);  // output port: A20 on
        w.read(5, 4, 1);
        w.write(6, 3, 0x80, 1), w.write(6, 0, 1, 1), w.write(6, 1, 0, 1);  // divisor 1
        w.write(6, 3, 0x03, 1), w.write(6, 2, 0xc7, 1);  // 8N1, FIFO on
        w.write(6, 4, 0x1b, 1), w.write(6, 1, 0x0f, 1);  // loopback, every interrupt
        for (uint32_t c : {'h', 'i', '\n'})
            w.write(6, 0, c, 1);
        w.time();
        w.read(6, 2, 1), w.read(6, 5, 1), w.read(6, 0, 1), w.read(6, 0, 1), w.read(6, 6, 1);
        w.write(7, 0, 0x55, 1), w.write(7, 2, 0x0c, 1), w.read(7, 1, 1), w.write(7, 2, 0x0d, 1);
        w.read(7, 1, 1);
        put("pc-ports", "kbd-uart-lpt", w.bytes);
    }
    {
        // The IB700 armed for no time and stopped; the i6300ESB unlocked, preloaded, enabled and
        // left to expire through both stages.
        ActionWriter w;
        w.write(8, 2, 15, 1);              // IB700: arm, 0 s
        w.time();
        w.write(8, 0, 0, 1);
        w.cfg_write(0, 0x60, 0x04, 2);     // 1 MHz scale
        w.write(9, 0x0c, 0x80, 2), w.write(9, 0x0c, 0x86, 2);
        w.write(9, 0x00, 10, 4);           // stage 1 preload
        w.write(9, 0x0c, 0x80, 2), w.write(9, 0x0c, 0x86, 2);
        w.write(9, 0x04, 10, 4);           // stage 2 preload
        w.cfg_write(0, 0x68, 0x02, 1);     // enable
        w.write(9, 0x0c, 0x80, 2), w.write(9, 0x0c, 0x86, 2), w.write(9, 0x0c, 0x100, 2);  // reload
        for (int i = 0; i < 4; i++)
            w.time(255);
        w.read(9, 0x0c, 2);
        w.cfg_read(0, 0x68, 1);
        put("pc-ports", "watchdogs", w.bytes);
    }
}

// ---- kernel: flags, u16 command-line length, line, u32 kernel length, kernel, RAM disk ----

Bytes kernel_input(uint8_t flags, const std::string &cmdline, const Bytes &kernel, const Bytes &initrd)
{
    Bytes in{flags};
    le(in, 1, cmdline.size(), 2);
    in.insert(in.end(), cmdline.begin(), cmdline.end());
    size_t at = in.size();
    le(in, at, kernel.size(), 4);
    in.insert(in.end(), kernel.begin(), kernel.end());
    in.insert(in.end(), initrd.begin(), initrd.end());
    return in;
}

// A Linux image to the boot protocol: setup sectors, the "HdrS" header of a version, load flags.
Bytes linux_image(int setup_sects, uint16_t version, uint8_t loadflags, uint32_t initrd_max, size_t kernel_bytes)
{
    Bytes k(size_t(setup_sects + 1) * 512 + kernel_bytes, 0x90);
    k[0x1f1] = uint8_t(setup_sects);
    le(k, 0x1fe, 0xaa55, 2);
    le(k, 0x202, 0x53726448, 4);
    le(k, 0x206, version, 2);
    k[0x211] = loadflags;
    le(k, 0x22c, initrd_max, 4);
    return k;
}

// A multiboot kernel with an address header (the a.out kludge).
Bytes multiboot_image(uint32_t header_offset, uint32_t load_addr, size_t size)
{
    Bytes k(size, 0xf4);
    constexpr uint32_t MAGIC = 0x1badb002, FLAGS = 1u << 16;
    le(k, header_offset, MAGIC, 4);
    le(k, header_offset + 4, FLAGS, 4);
    le(k, header_offset + 8, uint32_t(-(MAGIC + FLAGS)), 4);
    le(k, header_offset + 12, load_addr + header_offset, 4);  // header address
    le(k, header_offset + 16, load_addr, 4);                  // load address
    le(k, header_offset + 28, load_addr + 0x100, 4);          // entry
    return k;
}

void kernel_seeds(const std::vector<std::string> &elves)
{
    Bytes ramdisk(4096, 0x1f);
    put("kernel", "linux-2.04-initrd", kernel_input(1, "console=ttyS0 vga=ext", linux_image(4, 0x204, 1, 0x37ffffff, 8192), ramdisk));
    put("kernel", "linux-2.01-low", kernel_input(0, "root=/dev/hda", linux_image(8, 0x201, 0, 0, 4096), {}));
    put("kernel", "linux-old-no-header", kernel_input(0, "", Bytes(2048 + 512, 0), {}));
    put("kernel", "multiboot-modules", kernel_input(3, "mb", multiboot_image(0x40, 0x100000, 0x2000), ramdisk));
    for (const std::string &elf : elves) {
        std::ifstream f(elf, std::ios::binary);
        Bytes k((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (k.empty()) {
            fprintf(stderr, "make_device_seeds: cannot read %s\n", elf.c_str());
            exit(1);
        }
        std::string base = elf.substr(elf.rfind('/') + 1);
        put("kernel", "elf-" + base.substr(0, base.find('.')), kernel_input(1, "loglevel=3", k, ramdisk));
    }
}

// ---- option-rom: files of a head byte, a name, a u16 size and the contents ----

void option_rom_seeds()
{
    auto file = [](Bytes &in, bool vga, const std::string &name, const Bytes &contents) {
        in.push_back(uint8_t((vga ? 0x80 : 0) | (name.size() - 1)));
        in.insert(in.end(), name.begin(), name.end());
        size_t at = in.size();
        le(in, at, contents.size(), 2);
        in.insert(in.end(), contents.begin(), contents.end());
    };
    Bytes rom(2048, 0);
    rom[0] = 0x55, rom[1] = 0xaa, rom[2] = 4;
    Bytes in;
    file(in, false, "-boot.bin", rom);
    file(in, true, "-vga.bin", rom);
    file(in, false, "-boot.bin", Bytes(512, 1));  // the same name again
    put("option-rom", "two-roms-and-a-repeat", in);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: make_device_seeds CORPUS_DIR [MULTIBOOT_ELF...]\n");
        return 2;
    }
    corpus = argv[1];
    e1000_seeds();
    rtl8139_seeds();
    virtio_seeds();
    ide_seeds();
    lsi_seeds();
    uhci_seeds();
    pci_seeds();
    nics_seeds();
    pc_ports_seeds();
    kernel_seeds(std::vector<std::string>(argv + 2, argv + argc));
    option_rom_seeds();
    return 0;
}
