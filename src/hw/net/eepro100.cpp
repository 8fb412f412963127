// The 8255x card family: SCB registers, interrupts, the command and receive units, PORT, MDI,
// the EEPROM wires, reset, saved state and the twelve PCI kinds.
#include "hw/net/eepro100.h"

#include <cstdio>
#include <cstring>

#include "core/module.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/net/mcast-hash.h"
#include "hw/pc/state-fields.h"

namespace {

constexpr uint16_t STATUS_C = 0x8000, STATUS_OK = 0x2000;
constexpr uint16_t COMMAND_EL = 0x8000, COMMAND_S = 0x4000, COMMAND_I = 0x2000, COMMAND_NC = 0x0010;
constexpr uint8_t EEPROM_SK = 0x01, EEPROM_CS = 0x02, EEPROM_DI = 0x04, EEPROM_DO = 0x08;
constexpr uint32_t MDI_READY = 1u << 28, MDI_IE = 1u << 29;
constexpr uint32_t NO_TBD_ARRAY = 0xFFFFFFFF;
constexpr size_t MAX_ETH_FRAME_SIZE = 1518;

constexpr uint16_t mdi_default[32] = {
    0x3000, 0x780D, 0x02A8, 0x0154, 0x05E1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x0003, 0, 0x0001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

void missing(const char *what) { fprintf(stderr, "eepro100: feature is missing in this emulation: %s\n", what); }

Eepro100Card *card_of(VLANClientState *nc)
{
    return static_cast<Eepro100Card *>(reinterpret_cast<NICState *>(nc)->opaque);
}

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) { return uint32_t(get16(p)) | uint32_t(get16(p + 2)) << 16; }

uint16_t guest_u16(uint64_t addr)
{
    uint8_t b[2];
    phys_mem_read(addr, b, 2);
    return get16(b);
}
uint32_t guest_u32(uint64_t addr)
{
    uint8_t b[4];
    phys_mem_read(addr, b, 4);
    return get32(b);
}
void guest_put_u16(uint64_t addr, uint16_t v)
{
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    phys_mem_write(addr, b, 2);
}
void guest_put_u32(uint64_t addr, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    phys_mem_write(addr, b, 4);
}

uint8_t cu_state(const Eepro100Card *s) { return uint8_t(s->mem[SCB_STATUS] >> 6); }
void set_cu_state(Eepro100Card *s, uint8_t state) { s->mem[SCB_STATUS] = uint8_t((s->mem[SCB_STATUS] & 0x3f) | state << 6); }
uint8_t ru_state(const Eepro100Card *s) { return uint8_t((s->mem[SCB_STATUS] >> 2) & 0x0f); }
void set_ru_state(Eepro100Card *s, uint8_t state)
{
    s->mem[SCB_STATUS] = uint8_t((s->mem[SCB_STATUS] & ~0x3c) | state << 2);
}

void set_line(Eepro100Card *s, int level)
{
    if (s->int_stat == level)
        return;
    s->int_stat = uint8_t(level);
    irq_set_level(s->dev.intx[0], level);
}

void interrupt(Eepro100Card *s, uint8_t cause)
{
    s->mem[SCB_ACK] |= cause;
    s->scb_stat = s->mem[SCB_ACK];
    uint8_t mask = uint8_t(~s->mem[SCB_INT_MASK]);
    set_line(s, (s->scb_stat & (mask | 0x0f)) && (mask & 1));
}

// The receive unit leaves the ready state: RNR says so, a driver learns of it from nothing else.
void ru_stop(Eepro100Card *s, uint8_t state)
{
    set_ru_state(s, state);
    interrupt(s, EEPRO100_INT_RNR);
}

void acknowledge(Eepro100Card *s)
{
    s->scb_stat &= uint8_t(~s->mem[SCB_ACK]);
    s->mem[SCB_ACK] = s->scb_stat;
    if (!s->scb_stat)
        set_line(s, 0);
}

void write_mask(Eepro100Card *s)
{
    if (s->mem[SCB_INT_MASK] & 0x02)
        interrupt(s, EEPRO100_INT_SWI);
    interrupt(s, 0);
}

void reset_mdi(Eepro100Card *s)
{
    s->mdimem[0] = mdi_default[0];
    s->mdimem[1] = mdi_default[1];
}

void card_reset(Eepro100Card *s)
{
    uint16_t *words = eeprom93xx_data(s->eeprom);
    const uint8_t *mac = s->conf.macaddr;
    for (int i = 0; i < 3; i++)
        words[i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
    words[10] = 0x4000;
    if (s->device == 0x82557B || s->device == 0x82557C)
        words[5] = 0x0100;
    uint16_t sum = 0;
    for (int i = 0; i < 63; i++)
        sum = uint16_t(sum + words[i]);
    words[63] = uint16_t(0xBABA - sum);

    memset(s->mem, 0, sizeof(s->mem));
    uint32_t mdi = 0x00200000;
    memcpy(s->mem + SCB_MDI, &mdi, 4);
    memcpy(s->mdimem, mdi_default, sizeof(s->mdimem));
    // Nothing is pending once the window is cleared.
    s->scb_stat = 0;
    set_line(s, 0);
}

// ---- command unit ----

void dump_statistics(Eepro100Card *s, uint32_t completion)
{
    phys_mem_write(s->statsaddr, &s->statistics, s->stats_size);
    guest_put_u32(uint64_t(s->statsaddr) + s->stats_size, completion);
}

// Appends one buffer, cut to the room left.
void append(uint8_t *buf, uint16_t &size, uint32_t address, uint32_t bytes)
{
    if (bytes > uint32_t(EEPRO100_TX_BUFFER - size))
        bytes = uint32_t(EEPRO100_TX_BUFFER - size);
    phys_mem_read(address, buf + size, int(bytes));
    size = uint16_t(size + bytes);
}

// Flexible-mode descriptors (address u32, size u16, flags u16) from tbd_address until `used`
// reaches limit or one has flags bit 0 (the last), each cut to the room left; *read counts them.
void take_tbds(uint8_t *buf, uint16_t &size, uint32_t tbd_address, unsigned &used, unsigned limit, int *read)
{
    for (; used < limit; used++, tbd_address += 8) {
        ++*read;
        uint32_t address = guest_u32(tbd_address);
        uint16_t bytes = guest_u16(tbd_address + 4);
        uint16_t flags = guest_u16(tbd_address + 6);
        append(buf, size, address, bytes);
        if (flags & 1)
            break;   // the last one is not counted, so the array still starts at its first
    }
}

// Sends the block's frame; *read counts the descriptors it read.
void transmit(Eepro100Card *s, int *read)
{
    uint8_t buf[EEPRO100_TX_BUFFER];
    uint16_t size = 0;
    uint32_t tcb_bytes = s->tx.tcb_byte_count & 0x3fff;
    if (tcb_bytes > EEPRO100_TX_BUFFER)
        tcb_bytes = EEPRO100_TX_BUFFER;
    uint32_t tbd_address = s->block_address + 16;
    // Simplified mode: (address, size) pairs until the byte count is collected; pairs of size 0
    // make no progress, so their number is bounded.
    for (int pairs = 0; size < tcb_bytes && pairs < EEPRO100_MAX_PAIRS; pairs++) {
        ++*read;
        uint32_t address = guest_u32(tbd_address);
        uint16_t bytes = guest_u16(tbd_address + 4);
        tbd_address += 8;
        append(buf, size, address, bytes);
    }
    if (s->tx.tbd_array != NO_TBD_ARRAY) {
        // Flexible mode: with extended blocks two descriptors inside the block come first.
        unsigned used = 0;
        if (s->extended_tcb && !(s->configuration[6] & 0x10))
            take_tbds(buf, size, tbd_address, used, 2, read);
        take_tbds(buf, size, s->tx.tbd_array, used, s->tx.tbd_number, read);
    }
    // An empty frame is not sent: a receiver taking 0 bytes reads as "not now" to the packet
    // queue, which would then hold back every later frame.
    if (!size)
        return;
    if (s->nic)
        net_send_packet(&s->nic->nc, buf, size);
    s->statistics.tx_good_frames++;
}

// Runs the block at block_address; false when it failed. *read counts the descriptors it read.
bool run_block(Eepro100Card *s, int *read)
{
    switch (s->tx.command & 7) {
    case 0: return true;
    case 1:
        phys_mem_read(uint64_t(s->block_address) + 8, s->conf.macaddr, 6);
        return true;
    case 2:
        phys_mem_read(uint64_t(s->block_address) + 8, s->configuration, sizeof(s->configuration));
        return true;
    case 3: return true;   // the multicast list is taken and not loaded
    case 4:
        if (s->tx.command & COMMAND_NC) {
            missing("CmdTx: NC = 0");
            return false;
        }
        transmit(s, read);
        return true;
    case 5: return true;   // microcode or TDR: nothing to do
    default:
        missing("undefined command");
        return false;
    }
}

void action_command(Eepro100Card *s)
{
    for (int read = 0;; read++) {
        if (read >= EEPRO100_MAX_DESCRIPTORS) {
            set_cu_state(s, EEPRO100_CU_SUSPENDED);
            interrupt(s, EEPRO100_INT_CNA);
            return;
        }
        s->block_address = s->cu_base + s->cu_offset;
        uint8_t h[16];
        phys_mem_read(s->block_address, h, sizeof(h));
        s->tx = {.status = get16(h), .command = get16(h + 2), .link = get32(h + 4), .tbd_array = get32(h + 8),
                 .tcb_byte_count = get16(h + 12), .threshold = h[14], .tbd_number = h[15]};
        s->cu_offset = s->tx.link;
        bool ok = run_block(s, &read);
        guest_put_u16(s->block_address, uint16_t(s->tx.status | STATUS_C | (ok ? STATUS_OK : 0)));
        if (s->tx.command & COMMAND_I)
            interrupt(s, EEPRO100_INT_CX);
        if (s->tx.command & COMMAND_EL) {
            set_cu_state(s, EEPRO100_CU_IDLE);
            interrupt(s, EEPRO100_INT_CNA);
            return;
        }
        if (s->tx.command & COMMAND_S) {
            set_cu_state(s, EEPRO100_CU_SUSPENDED);
            interrupt(s, EEPRO100_INT_CNA);
            return;
        }
    }
}

void ru_command(Eepro100Card *s, uint8_t cmd)
{
    switch (cmd) {
    case 0: break;
    case 1:
        set_ru_state(s, EEPRO100_RU_READY);
        s->ru_offset = s->pointer;
        break;
    case 2: set_ru_state(s, EEPRO100_RU_READY); break;
    case 6: s->ru_base = s->pointer; break;
    default: missing("Undefined SU command"); break;
    }
}

void cu_command(Eepro100Card *s, uint8_t cmd)
{
    switch (cmd) {
    case 0x00: break;
    case 0x10:
        set_cu_state(s, EEPRO100_CU_ACTIVE);
        s->cu_offset = s->pointer;
        action_command(s);
        break;
    case 0x20:
        if (cu_state(s) != EEPRO100_CU_SUSPENDED)
            set_cu_state(s, EEPRO100_CU_SUSPENDED);
        set_cu_state(s, EEPRO100_CU_ACTIVE);
        action_command(s);
        break;
    case 0x40: s->statsaddr = s->pointer; break;
    case 0x50: dump_statistics(s, 0xA005); break;
    case 0x60: s->cu_base = s->pointer; break;
    case 0x70:
        dump_statistics(s, 0xA007);
        memset(&s->statistics, 0, sizeof(s->statistics));
        break;
    case 0xA0: missing("CU static resume"); break;
    default: missing("Undefined CU command"); break;
    }
}

void write_command(Eepro100Card *s, uint8_t val)
{
    ru_command(s, val & 0x0f);
    cu_command(s, val & 0xf0);
    s->mem[SCB_CMD] = 0;
}

// ---- PORT, MDI and EEPROM wires ----

void port_command(Eepro100Card *s, uint32_t val)
{
    uint32_t address = val & ~0xfu;
    switch (val & 0xf) {
    case 0:
    case 2: card_reset(s); break;
    case 1:
        guest_put_u32(address, 0xFFFFFFFF);   // signature
        guest_put_u32(uint64_t(address) + 4, 0);   // result: passed
        break;
    default: missing("unknown port selection"); break;
    }
}

void mdi_operation(Eepro100Card *s, uint32_t val)
{
    uint16_t data = uint16_t(val);
    uint32_t reg = (val >> 16) & 0x1f, phy = (val >> 21) & 0x1f, opcode = (val >> 26) & 3;
    if (phy != 1 || (opcode != 1 && opcode != 2) || reg > 6) {
        data = 0;
    } else {
        if (opcode == 1) {
            switch (reg) {
            case 0:
                if (data & 0x8000) {
                    reset_mdi(s);
                    data = s->mdimem[0];
                } else {
                    data &= uint16_t(~0x0200);
                }
                break;
            case 1:
                missing("not writable");
                data = s->mdimem[1];
                break;
            case 2: case 3: case 6: missing("not implemented"); break;
            default: break;
            }
            s->mdimem[reg] = data;
        } else {
            switch (reg) {
            case 0:
                if (s->mdimem[0] & 0x8000)
                    reset_mdi(s);
                break;
            case 1: s->mdimem[1] |= 0x0020; break;   // autonegotiation complete
            case 5: s->mdimem[5] = 0x41FE; break;
            case 6: s->mdimem[6] = 0x0001; break;
            default: break;
            }
            data = s->mdimem[reg];
        }
        s->mem[SCB_ACK] |= EEPRO100_INT_MDI;
        val |= MDI_READY;
        if (val & MDI_IE)
            interrupt(s, EEPRO100_INT_MDI);
    }
    uint32_t stored = (val & 0xffff0000) | data;
    memcpy(s->mem + SCB_MDI, &stored, 4);
}

void eeprom_wires(Eepro100Card *s, uint8_t val)
{
    eeprom93xx_write(s->eeprom, (val & EEPROM_CS) != 0, (val & EEPROM_SK) != 0, (val & EEPROM_DI) != 0);
}

uint8_t eeprom_byte(Eepro100Card *s)
{
    uint8_t v = uint8_t(s->mem[SCB_EEPROM] & ~EEPROM_DO);
    if (eeprom93xx_read(s->eeprom))
        v |= EEPROM_DO;
    return v;
}

uint32_t stored(const Eepro100Card *s, uint32_t offset, int size)
{
    uint32_t v = 0;
    for (int i = 0; i < size; i++)
        if (offset + uint32_t(i) < EEPRO100_MEM_SIZE)
            v |= uint32_t(s->mem[offset + uint32_t(i)]) << (8 * i);
    return v;
}

// ---- the PCI function ----

uint32_t mmio_read8(void *opaque, uint64_t addr)
{
    auto *s = static_cast<Eepro100Card *>(opaque);
    return eepro100_read(s, uint32_t(addr & (EEPRO100_MEM_SIZE - 1)), 1);
}
uint32_t mmio_read16(void *opaque, uint64_t addr)
{
    auto *s = static_cast<Eepro100Card *>(opaque);
    return eepro100_read(s, uint32_t(addr & (EEPRO100_MEM_SIZE - 1)), 2);
}
uint32_t mmio_read32(void *opaque, uint64_t addr)
{
    auto *s = static_cast<Eepro100Card *>(opaque);
    return eepro100_read(s, uint32_t(addr & (EEPRO100_MEM_SIZE - 1)), 4);
}
void mmio_write8(void *opaque, uint64_t addr, uint32_t val)
{
    auto *s = static_cast<Eepro100Card *>(opaque);
    eepro100_write(s, uint32_t(addr & (EEPRO100_MEM_SIZE - 1)), val, 1);
}
void mmio_write16(void *opaque, uint64_t addr, uint32_t val)
{
    auto *s = static_cast<Eepro100Card *>(opaque);
    eepro100_write(s, uint32_t(addr & (EEPRO100_MEM_SIZE - 1)), val, 2);
}
void mmio_write32(void *opaque, uint64_t addr, uint32_t val)
{
    auto *s = static_cast<Eepro100Card *>(opaque);
    eepro100_write(s, uint32_t(addr & (EEPRO100_MEM_SIZE - 1)), val, 4);
}

template <int Size> uint32_t io_read(void *opaque, uint32_t port)
{
    auto *s = static_cast<Eepro100Card *>(opaque);
    return eepro100_read(s, port - s->region[1], Size);
}
template <int Size> void io_write(void *opaque, uint32_t port, uint32_t val)
{
    auto *s = static_cast<Eepro100Card *>(opaque);
    eepro100_write(s, port - s->region[1], val, Size);
}

void mmio_map(PCIDevice *dev, int, uint64_t addr, uint64_t size, int)
{
    auto *s = odev_outer<Eepro100Card>(&dev->odev);
    s->region[0] = uint32_t(addr);
    phys_mem_register_range(addr, uint32_t(size), uint32_t(s->mmio_slot), 0);
}

void io_map(PCIDevice *dev, int, uint64_t addr, uint64_t size, int)
{
    auto *s = odev_outer<Eepro100Card>(&dev->odev);
    s->region[1] = uint32_t(addr);
    register_ioport_write(uint32_t(addr), uint32_t(size), 1, io_write<1>, s);
    register_ioport_read(uint32_t(addr), uint32_t(size), 1, io_read<1>, s);
    register_ioport_write(uint32_t(addr), uint32_t(size), 2, io_write<2>, s);
    register_ioport_read(uint32_t(addr), uint32_t(size), 2, io_read<2>, s);
    register_ioport_write(uint32_t(addr), uint32_t(size), 4, io_write<4>, s);
    register_ioport_read(uint32_t(addr), uint32_t(size), 4, io_read<4>, s);
}

// The flash window is declared and never mapped.
void flash_map(PCIDevice *, int, uint64_t, uint64_t, int) {}

void eepro100_cleanup(VLANClientState *nc) { card_of(nc)->nic = nullptr; }

NetClientKind eepro100_client_kind = {
    .type = NET_CLIENT_TYPE_NIC,
    .size = sizeof(NICState),
    .receive = eepro100_receive,
    .can_receive = eepro100_can_receive,
    .cleanup = eepro100_cleanup,
};

using namespace pcfield;
#define EE_FIELD(kind, f) kind(#f, offsetof(Eepro100Card, f))
#define EE_STAT(f) u32("statistics." #f, offsetof(Eepro100Card, statistics.f))

constexpr StateField reserved(size_t size)
{
    return {.name = "unused", .offset = 0, .size = size, .type = &vmstate_info_unused_buffer,
            .flags = FIELD_BUFFER};
}

const StateField eepro100_fields[] = {
    structs("dev", offsetof(Eepro100Card, dev), sizeof(PCIDevice), 1, &vmstate_pci_device),
    reserved(32),
    buffer("mult", offsetof(Eepro100Card, mult), 8),
    buffer("mem", offsetof(Eepro100Card, mem), EEPRO100_MEM_SIZE),
    EE_FIELD(u8, scb_stat), EE_FIELD(u8, int_stat),
    reserved(12),
    buffer("conf.macaddr", offsetof(Eepro100Card, conf.macaddr), 6),
    reserved(76),
    array("mdimem", offsetof(Eepro100Card, mdimem), 2, 32, &vmstate_info_uint16),
    EE_FIELD(u32, device), EE_FIELD(u32, pointer), EE_FIELD(u32, cu_base), EE_FIELD(u32, cu_offset),
    EE_FIELD(u32, ru_base), EE_FIELD(u32, ru_offset), EE_FIELD(u32, statsaddr),
    EE_STAT(tx_good_frames), EE_STAT(tx_max_collisions), EE_STAT(tx_late_collisions), EE_STAT(tx_underruns),
    EE_STAT(tx_lost_crs), EE_STAT(tx_deferred), EE_STAT(tx_single_collisions), EE_STAT(tx_multiple_collisions),
    EE_STAT(tx_total_collisions), EE_STAT(rx_good_frames), EE_STAT(rx_crc_errors), EE_STAT(rx_alignment_errors),
    EE_STAT(rx_resource_errors), EE_STAT(rx_overrun_errors), EE_STAT(rx_cdt_errors),
    EE_STAT(rx_short_frame_errors), EE_STAT(fc_xmt_pause), EE_STAT(fc_rcv_pause), EE_STAT(fc_rcv_unsupported),
    u16("statistics.xmt_tco_frames", offsetof(Eepro100Card, statistics.xmt_tco_frames)),
    u16("statistics.rcv_tco_frames", offsetof(Eepro100Card, statistics.rcv_tco_frames)),
    buffer("configuration", offsetof(Eepro100Card, configuration), 22),
    {},
};

#undef EE_FIELD
#undef EE_STAT

const StateDescription vmstate_eepro100 = {
    .name = "eepro100", .version_id = 3, .minimum_version_id = 2, .minimum_version_id_old = 2,
    .fields = eepro100_fields};

// ---- the twelve kinds ----

struct Eepro100Variant {
    const char *name;
    const char *romfile;
    uint32_t device;
    uint16_t device_id;
    uint16_t status;
    uint8_t revision;
    bool extended_tcb;
    bool power_management;
};

constexpr Eepro100Variant variants[] = {
    {"i82550", "pxe-i82550.bin", 0x82550, 0x1209, 0x2800, 0x0E, true, true},
    {"i82551", "pxe-i82551.bin", 0x82551, 0x1209, 0x2800, 0x0F, true, true},
    {"i82557a", "pxe-i82557a.bin", 0x82557A, 0x1229, 0x2800, 0x01, false, false},
    {"i82557b", "pxe-i82557b.bin", 0x82557B, 0x1229, 0x2800, 0x02, false, false},
    {"i82557c", "pxe-i82557c.bin", 0x82557C, 0x1229, 0x2800, 0x03, false, false},
    {"i82558a", "pxe-i82558a.bin", 0x82558A, 0x1229, 0x0290, 0x04, true, true},
    {"i82558b", "pxe-i82558b.bin", 0x82558B, 0x1229, 0x0290, 0x05, true, true},
    {"i82559a", "pxe-i82559a.bin", 0x82559A, 0x1229, 0x0290, 0x06, true, true},
    {"i82559b", "pxe-i82559b.bin", 0x82559B, 0x1229, 0x0290, 0x07, true, true},
    {"i82559c", "pxe-i82559c.bin", 0x82559C, 0x1229, 0x0290, 0x0C, true, false},
    {"i82559er", "pxe-i82559er.bin", 0x82559E, 0x1209, 0x0290, 0x09, true, true},
    {"i82562", "pxe-i82562.bin", 0x82562, 0x1209, 0x2800, 0x0E, true, true},
};
constexpr int VARIANT_COUNT = int(sizeof(variants) / sizeof(variants[0]));

const Eepro100Variant *variant_of(PCIDevice *dev)
{
    for (const Eepro100Variant &v : variants)
        if (!strcmp(v.name, dev->odev.info->name))
            return &v;
    return nullptr;
}

void eepro100_reset(DeviceState *d) { card_reset(odev_outer<Eepro100Card>(d)); }

int eepro100_init(PCIDevice *dev)
{
    auto *s = odev_outer<Eepro100Card>(&dev->odev);
    const Eepro100Variant *v = variant_of(dev);
    uint8_t *cfg = dev->config;
    pci_set_word(cfg + PCI_VENDOR_ID, 0x8086);
    pci_set_word(cfg + PCI_DEVICE_ID, v->device_id);
    pci_set_word(cfg + PCI_COMMAND, 0);
    pci_set_word(cfg + PCI_STATUS, v->status);
    cfg[PCI_REVISION_ID] = v->revision;
    cfg[PCI_CLASS_PROG] = 0;
    pci_set_word(cfg + PCI_CLASS_DEVICE, 0x0200);
    cfg[PCI_LATENCY_TIMER] = 0x20;
    pci_set_word(cfg + PCI_ROM_ADDRESS, 0);
    cfg[PCI_CAPABILITY_LIST] = v->device == 0x82557A || v->device == 0x82557B || v->device == 0x82557C ? 0 : 0xDC;
    cfg[PCI_INTERRUPT_PIN] = 1;
    cfg[0x3E] = 0x08;   // minimum grant
    cfg[0x3F] = 0x18;   // maximum latency
    if (v->power_management) {
        cfg[0xDC] = 0x01;
        pci_set_word(cfg + 0xDE, 0x7E21);
    }
    if (v->device == 0x82559C) {
        pci_set_word(cfg + PCI_SUBSYSTEM_VENDOR_ID, 0x8086);
        pci_set_word(cfg + PCI_SUBSYSTEM_ID, 0x0040);
    }
    s->device = v->device;
    s->extended_tcb = v->extended_tcb;
    s->configuration[6] |= 0x20;   // standard statistics counters
    s->stats_size = 64;
    s->eeprom = eeprom93xx_new(64);

    static constexpr IoMemReadFn reads[3] = {mmio_read8, mmio_read16, mmio_read32};
    static constexpr IoMemWriteFn writes[3] = {mmio_write8, mmio_write16, mmio_write32};
    s->mmio_slot = io_mem_register(reads, writes, s);
    pci_declare_bar(dev, 0, EEPRO100_MEM_SIZE, PCI_BAR_MEM_PREFETCH, mmio_map);
    pci_declare_bar(dev, 1, 64, PCI_BAR_SPACE_IO, io_map);
    pci_declare_bar(dev, 2, 0x20000, 0, flash_map);

    net_set_default_macaddr(s->conf.macaddr);
    card_reset(s);
    s->nic = orva_new_nic(&eepro100_client_kind, &s->conf, dev->odev.info->name, dev->odev.id, s);
    net_format_nic_info_str(&s->nic->nc, s->conf.macaddr);

    s->vmstate = vmstate_eepro100;
    s->vmstate.name = v->name;
    vmstate_register_description(-1, &s->vmstate, s);
    return 0;
}

int eepro100_exit(PCIDevice *dev)
{
    auto *s = odev_outer<Eepro100Card>(&dev->odev);
    io_mem_unregister(s->mmio_slot);
    vmstate_unregister_description(&s->vmstate, s);
    eeprom93xx_free(s->eeprom);
    s->eeprom = nullptr;
    if (s->nic)
        net_delete_client(&s->nic->nc);
    return 0;
}

const DeviceProperty eepro100_props[] = {
    ODEV_PROP("mac", prop_type_macaddr, Eepro100Card, conf.macaddr, nullptr),
    ODEV_PROP("vlan", prop_type_vlan, Eepro100Card, conf.vlan, nullptr),
    ODEV_PROP("netdev", prop_type_netdev, Eepro100Card, conf.peer, nullptr),
    ODEV_PROP_END,
};

PCIDeviceKind eepro100_kinds[VARIANT_COUNT + 1];

void eepro100_register()
{
    for (int i = 0; i < VARIANT_COUNT; i++)
        eepro100_kinds[i] = {
            .odev = {.name = variants[i].name, .size = sizeof(Eepro100Card), .props = eepro100_props,
                     .reset = eepro100_reset},
            .pci_init = eepro100_init,
            .pci_exit = eepro100_exit,
            .default_romfile = variants[i].romfile,
        };
    pci_register_kinds(eepro100_kinds);
}

__attribute__((constructor)) void eepro100_module() { module_init_add(eepro100_register, MODULE_INIT_DEVICE); }

}  // namespace

uint32_t eepro100_read(Eepro100Card *s, uint32_t offset, int size)
{
    switch (size) {
    case 1:
        switch (offset) {
        case SCB_STATUS: case SCB_ACK: case SCB_CMD: case SCB_INT_MASK: case 11: return s->mem[offset];
        case SCB_EEPROM: return eeprom_byte(s);
        case 27: return 0;   // power management
        case SCB_GEN_STATUS: return 0x07;   // 100 Mbit/s, full duplex, link up
        default: missing("unknown byte read"); break;
        }
        break;
    case 2:
        switch (offset) {
        case SCB_STATUS: case SCB_CMD: return stored(s, offset, 2);
        case SCB_EEPROM: return uint32_t(eeprom_byte(s)) | uint32_t(s->mem[SCB_EEPROM + 1]) << 8;
        default: missing("unknown word read"); break;
        }
        break;
    default:
        switch (offset) {
        case SCB_STATUS: case SCB_POINTER: return stored(s, offset, 4);
        case SCB_PORT: return 0;
        case SCB_MDI: return stored(s, offset, 4) | MDI_READY;
        default: missing("unknown longword read"); break;
        }
        break;
    }
    return stored(s, offset, size);
}

void eepro100_write(Eepro100Card *s, uint32_t offset, uint32_t val, int size)
{
    for (int i = 0; i < size; i++)
        if (offset + uint32_t(i) < EEPRO100_MEM_SIZE)
            s->mem[offset + uint32_t(i)] = uint8_t(val >> (8 * i));
    switch (size) {
    case 1:
        switch (offset) {
        case SCB_STATUS: case 11: case 24: case 25: case 26: case 27: break;
        case SCB_ACK: acknowledge(s); break;
        case SCB_CMD: write_command(s, uint8_t(val)); break;
        case SCB_INT_MASK: write_mask(s); break;
        case SCB_EEPROM: eeprom_wires(s, uint8_t(val)); break;
        default: missing("unknown byte write"); break;
        }
        break;
    case 2:
        switch (offset) {
        case SCB_STATUS: acknowledge(s); break;
        case SCB_CMD:
            write_command(s, uint8_t(val));
            write_mask(s);
            break;
        case SCB_EEPROM: eeprom_wires(s, uint8_t(val)); break;
        default: missing("unknown word write"); break;
        }
        break;
    default:
        switch (offset) {
        case SCB_STATUS: break;
        case SCB_POINTER: s->pointer = val; break;
        case SCB_PORT: port_command(s, val); break;
        case SCB_MDI: mdi_operation(s, val); break;
        default: missing("unknown longword write"); break;
        }
        break;
    }
}

int eepro100_can_receive(VLANClientState *nc) { return ru_state(card_of(nc)) == EEPRO100_RU_READY; }

ssize_t eepro100_receive(VLANClientState *nc, const uint8_t *buf, size_t size)
{
    Eepro100Card *s = card_of(nc);
    static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t *config = s->configuration;
    uint16_t status = 0xA000;
    if (config[20] & 0x40) {
        missing("Multiple IA bit");
        return -1;
    }
    if (config[8] & 0x80)
        return -1;   // CSMA disabled
    if (size < 64 && (config[7] & 0x01)) {
        s->statistics.rx_short_frame_errors++;
    } else if (size > MAX_ETH_FRAME_SIZE && !(config[18] & 0x08)) {
        return -1;
    } else if (size < 6) {
        return -1;   // no destination to filter on (and 0 would read as "not now")
    } else if (!memcmp(buf, s->conf.macaddr, 6)) {
    } else if (!memcmp(buf, broadcast, 6)) {
        status |= 0x0002;
    } else if (buf[0] & 1) {
        if (config[21] & 0x08)
            missing("Multicast All bit");
        unsigned index = nic_mcast_index(buf);
        if (!(s->mult[index >> 3] & (1 << (index & 7))))
            return ssize_t(size);
        status |= 0x0002;
    } else if (config[15] & 0x01) {
        status |= 0x0004;   // promiscuous
    } else {
        return ssize_t(size);
    }
    if (ru_state(s) != EEPRO100_RU_READY) {
        s->statistics.rx_resource_errors++;
        return -1;
    }
    uint64_t rfd = uint64_t(s->ru_base) + s->ru_offset;
    uint8_t h[16];
    phys_mem_read(rfd, h, sizeof(h));
    uint16_t rfd_command = get16(h + 2);
    uint32_t link = get32(h + 4);
    uint16_t room = get16(h + 14);
    // A last descriptor without room is where a driver holds the unit while it refills the
    // list (Linux's e100 keeps one there and moves it along): the unit stops at it without
    // completing it and says so, by its state and RNR, so that the driver starts it again.
    if (room == 0 && (rfd_command & 0x8000)) {
        s->statistics.rx_resource_errors++;
        ru_stop(s, EEPRO100_RU_NO_RESOURCES);
        return -1;
    }
    size_t length = size;
    if (size > room)
        size = room;
    if (size < 64)
        status |= 0x0080;
    guest_put_u16(rfd, status);
    guest_put_u16(rfd + 12, uint16_t(size));
    if (config[18] & 0x04) {
        missing("Receive CRC Transfer");
        return -1;
    }
    phys_mem_write(rfd + 16, buf, int(size));
    s->statistics.rx_good_frames++;
    interrupt(s, EEPRO100_INT_FR);
    s->ru_offset = link;
    if (rfd_command & 0x8000)
        ru_stop(s, EEPRO100_RU_NO_RESOURCES);
    else if (rfd_command & 0x4000)
        ru_stop(s, EEPRO100_RU_SUSPENDED);
    // A descriptor without room (not the list's end) stores nothing but still takes the frame:
    // answering 0 would tell the packet queue "not now" and hold back every later frame.
    return ssize_t(size ? size : length);
}
