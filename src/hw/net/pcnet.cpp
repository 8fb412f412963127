// The PCnet controller: CSR and BCR access, stop, init and start, resets, the interrupt, the
// descriptor poll and its timer, receive and transmit over the descriptor rings, and the
// controller's saved state. The PCI function is in pcnet-pci.cpp.
#include "hw/net/pcnet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/run-state.h"
#include "core/timer.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/pc/state-fields.h"

namespace {

// CSR numbers of the ring state.
enum : int {
    CSR_NRDA = 26, CSR_CRDA = 28, CSR_CXDA = 34, CSR_NNRD = 36, CSR_CRBC = 40, CSR_CRST = 41, CSR_CXBC = 42,
    CSR_CXST = 43, CSR_NRBC = 44, CSR_NRST = 45, CSR_POLL = 46, CSR_PINT = 47, CSR_RCVRC = 72, CSR_XMTRC = 74,
    CSR_RCVRL = 76, CSR_XMTRL = 78, CSR_MISSC = 112,
};
constexpr int BCR_MC = 2, BCR_BSBC = 18, BCR_SWS = 20;

// Receive descriptor status, transmit status and misc bits.
constexpr uint16_t RMD_BAM = 0x0010, RMD_LAFM = 0x0020, RMD_PAM = 0x0040, RMD_ENP = 0x0100, RMD_STP = 0x0200,
                   RMD_BUFF = 0x0400, RMD_CRC = 0x0800, RMD_OFLO = 0x1000, RMD_ERR = 0x4000, RMD_OWN = 0x8000;
constexpr uint16_t TMD_ENP = 0x0100, TMD_STP = 0x0200, TMD_LTINT = 0x1000, TMD_ADD_FCS = 0x2000, TMD_ERR = 0x4000,
                   TMD_OWN = 0x8000;
constexpr uint32_t TMD_MISC_UFLO = 1u << 30, TMD_MISC_BUFF = 1u << 31;

bool stopped(const PcnetCore *s) { return s->csr[0] & PCNET_CSR0_STOP; }
bool suspended(const PcnetCore *s) { return s->csr[5] & 0x0001; }
bool stopped_or_suspended(const PcnetCore *s) { return stopped(s) || suspended(s); }
bool ssize32(const PcnetCore *s) { return s->bcr[BCR_SWS] & 0x0100; }
int swstyle(const PcnetCore *s) { return s->bcr[BCR_SWS] & 0xff; }
uint32_t desc_size(const PcnetCore *s) { return swstyle(s) ? 16 : 8; }
uint32_t csr32(const PcnetCore *s, int n) { return s->csr[n] | uint32_t(s->csr[n + 1]) << 16; }
void set_csr32(PcnetCore *s, int n, uint32_t v)
{
    s->csr[n] = uint16_t(v);
    s->csr[n + 1] = uint16_t(v >> 16);
}
// A ring address as the guest wrote it: in the 16-bit styles CSR2's high byte supplies bits 24-31.
uint32_t phys_addr(const PcnetCore *s, uint32_t a)
{
    return ssize32(s) ? a : a | uint32_t(s->csr[2] & 0xff00) << 16;
}

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
void put16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

// ---- descriptors, normalised from the three layouts ----

struct Descriptor {
    uint32_t addr;
    int16_t length;    // BCNT as a negative count, ONES in bits 12-15
    uint16_t status;
    uint32_t word;     // receive: MCNT and ZEROS; transmit: misc
};

// Style 0 keeps the status high byte in the address word and, for transmit, the misc word's high
// half in the last 16 bits.
Descriptor desc_load(const PcnetCore *s, uint32_t addr, bool transmit)
{
    Descriptor d;
    if (!ssize32(s)) {
        uint8_t b[8];
        phys_mem_read(addr, b, 8);
        uint32_t w0 = le32(b);
        d.addr = w0 & 0x00ffffff;
        d.status = uint16_t((w0 >> 16) & 0xff00);
        d.length = int16_t(le16(b + 4));
        d.word = transmit ? uint32_t(le16(b + 6)) << 16 : le16(b + 6);
        return d;
    }
    uint8_t b[12];
    phys_mem_read(addr, b, 12);
    bool swapped = swstyle(s) == 3;
    d.addr = le32(b + (swapped ? 8 : 0));
    d.length = int16_t(le16(b + 4));
    d.status = le16(b + 6);
    d.word = le32(b + (swapped ? 0 : 8));
    return d;
}

void desc_store(const PcnetCore *s, uint32_t addr, const Descriptor &d, bool transmit)
{
    if (!ssize32(s)) {
        uint8_t b[8];
        put32(b, (d.addr & 0x00ffffff) | uint32_t(d.status & 0xff00) << 16);
        put16(b + 4, uint16_t(d.length));
        put16(b + 6, transmit ? d.word >> 16 : d.word);
        phys_mem_write(addr, b, 8);
        return;
    }
    uint8_t b[12];
    bool swapped = swstyle(s) == 3;
    put32(b + (swapped ? 8 : 0), d.addr);
    put16(b + 4, uint16_t(d.length));
    put16(b + 6, d.status);
    put32(b + (swapped ? 0 : 8), d.word);
    phys_mem_write(addr, b, 12);
}

bool rmd_valid(const Descriptor &d) { return (uint16_t(d.length) >> 12) == 0xf && (d.word >> 12 & 0xf) == 0; }
bool tmd_valid(const Descriptor &d) { return (uint16_t(d.length) >> 12) == 0xf; }
uint32_t byte_count(const Descriptor &d) { return 4096 - (uint16_t(d.length) & 0xfff); }

// ---- the interrupt, stop, init, start ----

void update_irq(PcnetCore *s)
{
    int isr = 0;
    uint16_t *csr = s->csr;
    csr[0] &= uint16_t(~PCNET_CSR0_INTR);
    if ((csr[0] & ~csr[3] & 0x5f00) || ((csr[4] >> 1) & ~csr[4] & 0x0115) || ((csr[5] >> 1) & csr[5] & 0x0048)) {
        isr = (csr[0] & PCNET_CSR0_INEA) ? 1 : 0;
        csr[0] |= PCNET_CSR0_INTR;
    }
    if ((csr[4] & 0x0080) && (csr[0] & PCNET_CSR0_INEA)) {
        csr[4] = uint16_t((csr[4] & ~0x0080) | 0x0040);
        csr[0] |= PCNET_CSR0_INTR;
        isr = 1;
    }
    if ((csr[5] >> 1) & csr[5] & 0x0500) {
        isr = 1;
        csr[0] |= PCNET_CSR0_INTR;
    }
    irq_set_level(s->irq, isr);
    s->isr = isr;
}

void pcnet_stop(PcnetCore *s)
{
    s->csr[0] = uint16_t((s->csr[0] & 0x8014) | 0x0014);
    s->csr[4] &= uint16_t(~0x02c2);
    s->csr[5] &= uint16_t(~0x0011);
    pcnet_poll_step(s);
}

// A ring length code: 2^code descriptors, at most 512.
uint16_t ring_length(uint32_t code) { return uint16_t(code < 9 ? 1u << code : 512); }

void pcnet_init(PcnetCore *s)
{
    uint32_t iadr = csr32(s, 1);
    uint32_t rlen, tlen, rdra, tdra;
    uint16_t mode, padr[3], ladrf[4];
    if (ssize32(s)) {
        uint8_t b[28];
        phys_mem_read(iadr, b, 28);
        mode = le16(b);
        rlen = b[2] >> 4;
        tlen = b[3] >> 4;
        for (int i = 0; i < 3; i++)
            padr[i] = le16(b + 4 + 2 * i);
        for (int i = 0; i < 4; i++)
            ladrf[i] = le16(b + 12 + 2 * i);
        rdra = le32(b + 20);
        tdra = le32(b + 24);
    } else {
        uint8_t b[24];
        phys_mem_read(iadr, b, 24);
        mode = le16(b);
        for (int i = 0; i < 3; i++)
            padr[i] = le16(b + 2 + 2 * i);
        for (int i = 0; i < 4; i++)
            ladrf[i] = le16(b + 8 + 2 * i);
        rdra = le32(b + 16);
        tdra = le32(b + 20);
        rlen = rdra >> 29;
        tlen = tdra >> 29;
        rdra &= 0x00ffffff;
        tdra &= 0x00ffffff;
    }
    s->csr[CSR_RCVRL] = ring_length(rlen);
    s->csr[CSR_XMTRL] = ring_length(tlen);
    s->csr[6] = uint16_t(tlen << 12 | rlen << 8);
    s->csr[15] = mode;
    for (int i = 0; i < 4; i++)
        s->csr[8 + i] = ladrf[i];
    for (int i = 0; i < 3; i++)
        s->csr[12 + i] = padr[i];
    s->rdra = phys_addr(s, rdra);
    s->tdra = phys_addr(s, tdra);
    s->csr[CSR_RCVRC] = s->csr[CSR_RCVRL];
    s->csr[CSR_XMTRC] = s->csr[CSR_XMTRL];
    s->csr[0] = uint16_t((s->csr[0] | PCNET_CSR0_IDON | PCNET_CSR0_INIT) & ~PCNET_CSR0_STOP);
}

void pcnet_start(PcnetCore *s)
{
    if (!(s->csr[15] & 0x0002))
        s->csr[0] |= PCNET_CSR0_TXON;
    if (!(s->csr[15] & 0x0001))
        s->csr[0] |= PCNET_CSR0_RXON;
    s->csr[0] = uint16_t((s->csr[0] & ~PCNET_CSR0_STOP) | PCNET_CSR0_STRT);
    pcnet_poll_step(s);
}

void software_reset(PcnetCore *s)
{
    uint16_t *csr = s->csr;
    s->lnkst = 0x40;
    s->rdra = s->tdra = 0;
    s->rap = 0;
    s->bcr[BCR_BSBC] &= uint16_t(~0x0080);
    csr[0] = 0x0004;
    csr[3] = 0;
    csr[4] = 0x0115;
    csr[5] = csr[6] = 0;
    csr[8] = csr[9] = csr[10] = csr[11] = 0;
    for (int i = 0; i < 3; i++)
        csr[12 + i] = le16(s->prom + 2 * i);
    csr[15] &= 0x21c4;
    csr[72] = csr[74] = csr[76] = csr[78] = 1;
    csr[80] = 0x1410;
    csr[88] = 0x1003;   // the PCnet-PCI II chip id, with CSR89
    csr[89] = 0x0262;
    csr[94] = 0;
    csr[100] = 0x0200;
    csr[103] = 0x0105;
    csr[112] = csr[114] = csr[122] = csr[124] = 0;
    s->tx_busy = 0;
}

// ---- the descriptor polls ----

// The address of receive ring entry idx (counted down from RCVRL to 1); the ring has at least
// one entry (the callers check).
uint32_t rdra_addr(const PcnetCore *s, int idx)
{
    int rcvrl = s->csr[CSR_RCVRL];
    while (idx < 1)
        idx += rcvrl;
    return s->rdra + uint32_t(rcvrl - idx) * desc_size(s);
}

bool rmd_at_valid(const PcnetCore *s, uint32_t addr) { return rmd_valid(desc_load(s, addr, false)); }

// The byte count and status CSRs of the descriptor whose address is in CSR addr (0: none).
void load_counts(PcnetCore *s, int addr, int count, int status, bool transmit)
{
    Descriptor d{};
    if (uint32_t a = csr32(s, addr))
        d = desc_load(s, a, transmit);
    s->csr[count] = uint16_t(d.length);
    s->csr[status] = d.status;
}

void rdte_poll(PcnetCore *s)
{
    set_csr32(s, CSR_CRDA, 0);
    // A ring length of 0 (written while stopped) is no ring.
    if (s->rdra && s->csr[CSR_RCVRL]) {
        int rcvrc = s->csr[CSR_RCVRC];
        uint32_t crda = rdra_addr(s, rcvrc), nrda = rdra_addr(s, rcvrc - 1), nnrd = rdra_addr(s, rcvrc - 2);
        if (rmd_at_valid(s, crda)) {
            if (!rmd_at_valid(s, nrda) || nrda == crda)
                nrda = 0;
            if (!rmd_at_valid(s, nnrd) || nnrd == crda)
                nnrd = 0;
            set_csr32(s, CSR_CRDA, crda);
            set_csr32(s, CSR_NRDA, nrda);
            set_csr32(s, CSR_NNRD, nnrd);
        }
    }
    load_counts(s, CSR_CRDA, CSR_CRBC, CSR_CRST, false);
    load_counts(s, CSR_NRDA, CSR_NRBC, CSR_NRST, false);
}

bool tdte_poll(PcnetCore *s)
{
    set_csr32(s, CSR_CXDA, 0);
    if (s->tdra && s->csr[CSR_XMTRL]) {
        uint32_t cxda = s->tdra + uint32_t(s->csr[CSR_XMTRL] - s->csr[CSR_XMTRC]) * desc_size(s);
        if (tmd_valid(desc_load(s, cxda, true))) {
            s->csr[60] = s->csr[CSR_CXDA];
            s->csr[61] = s->csr[CSR_CXDA + 1];
            s->csr[62] = s->csr[CSR_CXBC];
            s->csr[63] = s->csr[CSR_CXST];
            set_csr32(s, CSR_CXDA, cxda);
        }
    }
    load_counts(s, CSR_CXDA, CSR_CXBC, CSR_CXST, true);
    return s->csr[CSR_CXST] & TMD_OWN;
}

// A ring counter counts down from its ring length to 1 and then starts again.
void count_down(uint16_t &counter, uint16_t length) { counter = counter <= 1 ? length : uint16_t(counter - 1); }

// ---- transmit ----

void send_frame(PcnetCore *s, bool add_crc, const Descriptor &last);
ssize_t pcnet_receive_frame(PcnetCore *s, const uint8_t *buf, size_t size);

// Marks a chain's first descriptor as failed, with these misc bits.
void fail_chain(PcnetCore *s, uint32_t first, uint32_t misc)
{
    Descriptor d = desc_load(s, first, true);
    d.word |= misc;
    d.status = uint16_t((d.status | TMD_ERR) & ~TMD_OWN);
    desc_store(s, first, d, true);
}

void pcnet_transmit(PcnetCore *s)
{
    // A transmit never starts inside another: a guest can point descriptors at the card's own
    // registers, whose accesses poll, and the poll transmits.
    if (s->tx_busy)
        return;
    s->xmit_pos = -1;
    if (!(s->csr[0] & PCNET_CSR0_TXON)) {
        s->csr[0] &= uint16_t(~PCNET_CSR0_TDMD);
        return;
    }
    s->tx_busy = 1;
    uint32_t first = 0;
    bool add_crc = false;
    int count = s->csr[CSR_XMTRL] - 1;
    for (;;) {
        if (tdte_poll(s)) {
            uint32_t cxda = csr32(s, CSR_CXDA);
            Descriptor d = desc_load(s, cxda, true);
            if (d.status & TMD_STP) {
                s->xmit_pos = 0;
                first = cxda;
                if (swstyle(s) != 1)
                    add_crc = d.status & TMD_ADD_FCS;
            }
            if (s->xmit_pos >= 0) {
                // A chain longer than the assembly buffer is dropped: its first descriptor says
                // so and the rest of it is passed over.
                uint32_t n = byte_count(d);
                if (uint32_t(s->xmit_pos) + n > PCNET_BUFFER_SIZE) {
                    fail_chain(s, first, TMD_MISC_BUFF);
                    s->xmit_pos = -1;
                    d = desc_load(s, cxda, true);
                } else {
                    phys_mem_read(phys_addr(s, d.addr), s->buffer + s->xmit_pos, int(n));
                    s->xmit_pos += int(n);
                    if (d.status & TMD_ENP)
                        send_frame(s, add_crc, d);
                }
            }
            d.status &= uint16_t(~TMD_OWN);
            desc_store(s, cxda, d, true);
            if (!(s->csr[5] & 0x8000) || ((s->csr[5] & 0x4000) && (d.status & TMD_LTINT)))
                s->csr[0] |= PCNET_CSR0_TINT;
            count_down(s->csr[CSR_XMTRC], s->csr[CSR_XMTRL]);
            if (count-- > 0)
                continue;
        } else if (s->xmit_pos >= 0) {
            // The ring ran dry in the middle of a frame: underflow.
            fail_chain(s, first, TMD_MISC_BUFF | TMD_MISC_UFLO);
            s->csr[0] |= PCNET_CSR0_TINT;
            s->xmit_pos = -1;
            if (!(s->csr[3] & 0x0040))
                s->csr[0] &= uint16_t(~PCNET_CSR0_TXON);
            else if (count-- > 0)
                continue;
        }
        break;
    }
    s->tx_busy = 0;
}

void send_frame(PcnetCore *s, bool add_crc, const Descriptor &last)
{
    if (s->csr[15] & 0x0004) {   // LOOP
        if (swstyle(s) == 1)
            add_crc = !(last.status & TMD_ADD_FCS);   // NOFCS in this style
        s->loop_mode = add_crc ? 1 : 2;
        pcnet_receive_frame(s, s->buffer, size_t(s->xmit_pos));
        s->loop_mode = 0;
    } else if (s->nic) {
        net_send_packet(&s->nic->nc, s->buffer, s->xmit_pos);
    }
    s->csr[0] &= uint16_t(~PCNET_CSR0_TDMD);
    s->csr[4] |= 0x0004;   // TXSTRT
    s->xmit_pos = -1;
}

void pcnet_poll(PcnetCore *s)
{
    if (s->csr[0] & PCNET_CSR0_RXON)
        rdte_poll(s);
    if ((s->csr[0] & PCNET_CSR0_TDMD) ||
        ((s->csr[0] & PCNET_CSR0_TXON) && !(s->csr[4] & 0x1000) && tdte_poll(s))) {
        if (s->tx_busy)
            return;
        pcnet_transmit(s);
    }
}

// ---- receive ----

// The reflected CRC-32 register (no final inversion) the address filter and the loopback FCS use.
uint32_t crc_register(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < n; i++) {
        uint8_t data = p[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc >> 1) ^ (((crc ^ data) & 1) ? 0xedb88320u : 0);
            data >>= 1;
        }
    }
    return crc;
}

bool padr_match(const PcnetCore *s, const uint8_t *buf)
{
    uint8_t padr[6];
    for (int i = 0; i < 3; i++)
        put16(padr + 2 * i, s->csr[12 + i]);
    return !(s->csr[15] & 0x2000) && !memcmp(buf, padr, 6);
}

bool bcast_match(const PcnetCore *s, const uint8_t *buf)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return !(s->csr[15] & 0x4000) && !memcmp(buf, bcast, 6);
}

bool ladr_match(const PcnetCore *s, const uint8_t *buf)
{
    if (!(buf[0] & 1) || !(s->csr[8] | s->csr[9] | s->csr[10] | s->csr[11]))
        return false;
    uint8_t ladr[8];
    for (int i = 0; i < 4; i++)
        put16(ladr + 2 * i, s->csr[8 + i]);
    uint32_t index = crc_register(buf, 6) >> 26;
    return ladr[index >> 3] & (1 << (index & 7));
}

// The receive counter of the first descriptor the card owns further round the ring than the
// current one, as receive looks for one when the current is not its own; 0 when there is none.
int rx_owned_further(const PcnetCore *s)
{
    int rcvrl = s->csr[CSR_RCVRL], rcvrc = s->csr[CSR_RCVRC] - 1;
    if (!s->rdra || !rcvrl)
        return 0;
    for (int i = rcvrl - 1; i > 0; i--, rcvrc--) {
        if (rcvrc <= 1)
            rcvrc = rcvrl;
        if (desc_load(s, s->rdra + uint32_t(rcvrl - rcvrc) * desc_size(s), false).status & RMD_OWN)
            return rcvrc;
    }
    return 0;
}

// Whether a frame offered now finds a descriptor the card owns: the current one (valid, as the
// descriptor poll wants it) or one further round the ring. Reads the ring only.
bool rx_descriptor_owned(const PcnetCore *s)
{
    if (!s->rdra || !s->csr[CSR_RCVRL])
        return false;   // no ring (a length of 0 would also never end rdra_addr's wrap)
    Descriptor d = desc_load(s, rdra_addr(s, s->csr[CSR_RCVRC]), false);
    return (rmd_valid(d) && (d.status & RMD_OWN)) || rx_owned_further(s);
}

ssize_t pcnet_receive_frame(PcnetCore *s, const uint8_t *buf_in, size_t size_in)
{
    if ((s->csr[15] & 0x0001) || stopped_or_suspended(s) || !size_in)
        return -1;
    uint8_t padded[60];
    const uint8_t *buf = buf_in;
    size_t size = size_in;
    if (size < 60) {
        memset(padded, 0, sizeof(padded));
        memcpy(padded, buf_in, size);
        buf = padded;
        size = 60;
    }
    bool prom = s->csr[15] & 0x8000, is_padr = false, is_bcast = false, is_ladr = false;
    if (prom || (is_padr = padr_match(s, buf)) || (is_bcast = bcast_match(s, buf)) || (is_ladr = ladr_match(s, buf))) {
        rdte_poll(s);
        if (!(s->csr[CSR_CRST] & RMD_OWN)) {
            if (int rcvrc = rx_owned_further(s)) {
                s->csr[CSR_RCVRC] = uint16_t(rcvrc);
                rdte_poll(s);
            }
        }
        // No descriptor for it yet: the network core keeps the frame until the guest hands some
        // back. Without a ring (a receiver programmed wrongly) the frame is missed.
        if (!(s->csr[CSR_CRST] & RMD_OWN) && s->rdra && s->csr[CSR_RCVRL]) {
            s->rx_held = true;
            update_irq(s);
            return 0;
        }
        // The staged frame and its 4 check bytes must fit the buffer: a larger one is missed.
        if (!(s->csr[CSR_CRST] & RMD_OWN) || size + 4 > PCNET_BUFFER_SIZE) {
            s->csr[0] |= PCNET_CSR0_MISS;
            s->csr[CSR_MISSC]++;
        } else {
            uint8_t *src = s->buffer;
            memmove(src, buf, size);
            bool crc_err = false;
            if (!s->loop_mode) {
                memset(src + size, 0, 4);
                size += 4;
            } else if (s->loop_mode == 1 || !(s->csr[15] & 0x0008) || size < 64) {
                uint32_t fcs = crc_register(src, size);
                for (int i = 0; i < 4; i++)
                    src[size + size_t(i)] = uint8_t(fcs >> (24 - 8 * i));
                size += 4;
            } else {
                const uint8_t *fcs = src + size - 4;
                crc_err = (uint32_t(fcs[0]) << 24 | fcs[1] << 16 | fcs[2] << 8 | fcs[3]) != crc_register(src, size - 4);
            }

            uint32_t crda = csr32(s, CSR_CRDA);
            Descriptor d = desc_load(s, crda, false);
            d.status |= RMD_STP;
            size_t remaining = size;
            int used = 0;
            auto store = [&] {
                size_t n = std::min<size_t>(byte_count(d), remaining);
                phys_mem_write(phys_addr(s, d.addr), src, int(n));
                src += n;
                remaining -= n;
                d.status &= uint16_t(~RMD_OWN);
                desc_store(s, crda, d, false);
                used++;
            };
            store();
            // At most two more descriptors take the rest: the next and the one after.
            for (int next : {CSR_NRDA, CSR_NNRD}) {
                uint32_t a = csr32(s, next);
                if (!remaining || !a)
                    break;
                d = desc_load(s, a, false);
                if (!(d.status & RMD_OWN))
                    break;
                crda = a;
                store();
            }
            d = desc_load(s, crda, false);
            if (!remaining) {
                d.word = (d.word & ~0xfffu) | uint32_t(size & 0xfff);
                d.status |= RMD_ENP;
                if (!prom) {
                    d.status = uint16_t((d.status & ~(RMD_PAM | RMD_LAFM | RMD_BAM)) | (is_padr ? RMD_PAM : 0) |
                                        (is_ladr ? RMD_LAFM : 0) | (is_bcast ? RMD_BAM : 0));
                }
                if (crc_err)
                    d.status |= RMD_CRC | RMD_ERR;
            } else {
                d.status |= RMD_OFLO | RMD_BUFF | RMD_ERR;
            }
            desc_store(s, crda, d, false);
            s->csr[0] |= PCNET_CSR0_RINT;
            while (used--)
                count_down(s->csr[CSR_RCVRC], s->csr[CSR_RCVRL]);
            rdte_poll(s);
        }
    }
    pcnet_poll(s);
    update_irq(s);
    return ssize_t(size_in);
}

PcnetCore *core_of(VLANClientState *nc) { return static_cast<PcnetCore *>(reinterpret_cast<NICState *>(nc)->opaque); }

ssize_t pcnet_receive(VLANClientState *nc, const uint8_t *buf, size_t size)
{
    return pcnet_receive_frame(core_of(nc), buf, size);
}

// While the guest owns the card no receive descriptor, the network core keeps the frames (and the
// back-ends stop reading) instead of their being missed: a full ring under a burst of segments
// would otherwise cost TCP a retransmission timeout each time. A receiver that is off or has no
// ring still takes frames and drops them as before.
int pcnet_can_receive(VLANClientState *nc)
{
    PcnetCore *s = core_of(nc);
    if (!stopped_or_suspended(s) &&
        ((s->csr[15] & 0x0001) || !s->rdra || !s->csr[CSR_RCVRL] || rx_descriptor_owned(s)))
        return 1;
    s->rx_held = true;
    return 0;
}

// The guest may have handed descriptors back (it writes them in memory, then touches a register
// or the poll timer runs): frames held back come in now, and the main loop comes round so that
// stopped back-ends go on.
void release_held_frames(PcnetCore *s)
{
    if (!s->rx_held || !s->nic || stopped_or_suspended(s) || !rx_descriptor_owned(s))
        return;
    s->rx_held = false;
    net_flush_queued_packets(&s->nic->nc);
    main_loop_kick_cpu();
}

void pcnet_cleanup(VLANClientState *nc) { core_of(nc)->nic = nullptr; }

NetClientKind pcnet_client_kind = {
    .type = NET_CLIENT_TYPE_NIC,
    .size = sizeof(NICState),
    .receive = pcnet_receive,
    .can_receive = pcnet_can_receive,
    .cleanup = pcnet_cleanup,
};

// ---- registers ----

uint32_t bcr_read(PcnetCore *s, uint32_t rap)
{
    rap &= 127;
    switch (rap) {
    case 4: case 5: case 6: case 7: {   // link status and LEDs
        uint32_t v = s->bcr[rap] & ~0x8000u;
        return v | ((v & 0x017f & uint32_t(s->lnkst)) ? 0x8000 : 0);
    }
    default: return rap < 32 ? s->bcr[rap] : 0;
    }
}

void bcr_write(PcnetCore *s, uint32_t rap, uint32_t val)
{
    rap &= 127;
    val &= 0xffff;
    switch (rap) {
    case BCR_SWS:
        if (!stopped_or_suspended(s))
            return;
        val &= ~0x0300u;
        switch (val & 0xff) {
        case 0: val |= 0x0200; break;
        case 1: val |= 0x0100; break;
        case 2: case 3: val |= 0x0300; break;
        default:
            printf("Bad SWSTYLE=0x%02x\n", val & 0xff);
            val = 0x0200;
            break;
        }
        s->bcr[rap] = uint16_t(val);
        break;
    case BCR_MC: case 4: case 5: case 6: case 7: case 9: case BCR_BSBC: case 19: case 22:
        s->bcr[rap] = uint16_t(val);
        break;
    default: break;
    }
}

uint32_t csr_read(PcnetCore *s, uint32_t rap)
{
    switch (rap) {
    case 0: {
        update_irq(s);
        uint32_t v = s->csr[0];
        return v | ((v & 0x7800) ? PCNET_CSR0_ERR : 0);
    }
    case 16: return csr_read(s, 1);
    case 17: return csr_read(s, 2);
    case 58: return bcr_read(s, BCR_SWS);
    case 88: return uint32_t(s->csr[89]) << 16 | s->csr[88];
    default: return s->csr[rap & 127];
    }
}

void csr_write(PcnetCore *s, uint32_t rap, uint32_t v)
{
    uint16_t val = uint16_t(v);
    uint16_t *csr = s->csr;
    switch (rap) {
    case 0: {
        csr[0] &= uint16_t(~(val & 0x7f00));
        csr[0] = uint16_t((csr[0] & ~PCNET_CSR0_INEA) | (val & 0x0048));
        uint16_t cmd = val & 0x7f;
        if ((cmd & 7) == 7)
            cmd &= uint16_t(~3);   // STOP with STRT and INIT only stops
        if (!(csr[0] & PCNET_CSR0_STOP) && (cmd & PCNET_CSR0_STOP))
            pcnet_stop(s);
        if (!(csr[0] & PCNET_CSR0_INIT) && (cmd & PCNET_CSR0_INIT))
            pcnet_init(s);
        if (!(csr[0] & PCNET_CSR0_STRT) && (cmd & PCNET_CSR0_STRT))
            pcnet_start(s);
        if (csr[0] & PCNET_CSR0_TDMD)
            pcnet_transmit(s);
        return;
    }
    case 1: case 2: case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15:
    case 18 ... 47: case 72: case 74: case 76: case 78: case 112:
        if (!stopped_or_suspended(s))
            return;
        break;
    case 3: break;
    case 4:
        csr[4] &= uint16_t(~(val & 0x026a));
        val = uint16_t((val & ~0x026a) | (csr[4] & 0x026a));
        break;
    case 5:
        csr[5] &= uint16_t(~(val & 0x0a90));
        val = uint16_t((val & ~0x0a90) | (csr[5] & 0x0a90));
        break;
    case 16: csr_write(s, 1, val); return;
    case 17: csr_write(s, 2, val); return;
    case 58: bcr_write(s, BCR_SWS, val); break;
    default: return;
    }
    csr[rap] = val;
}

bool dword_io(const PcnetCore *s) { return s->bcr[BCR_BSBC] & 0x0080; }

void poll_timer_expired(void *opaque) { pcnet_poll_step(static_cast<PcnetCore *>(opaque)); }

// ---- saved state ----

using namespace pcfield;

bool is_version_2(void *, int version_id) { return version_id == 2; }

#define CORE(kind, f) kind(#f, offsetof(PcnetCore, f))

const StateField pcnet_core_fields[] = {
    CORE(i32, rap), CORE(i32, isr), CORE(i32, lnkst), CORE(u32, rdra), CORE(u32, tdra),
    buffer("prom", offsetof(PcnetCore, prom), 16),
    array("csr", offsetof(PcnetCore, csr), 2, 128, &vmstate_info_uint16),
    array("bcr", offsetof(PcnetCore, bcr), 2, 32, &vmstate_info_uint16),
    CORE(u64, timer), CORE(i32, xmit_pos),
    buffer("buffer", offsetof(PcnetCore, buffer), PCNET_BUFFER_SIZE),
    {.name = "reserved", .offset = offsetof(PcnetCore, reserved), .size = 4, .type = &vmstate_info_unused_buffer,
     .flags = FIELD_BUFFER, .exists = is_version_2},
    CORE(i32, tx_busy),
    timer("poll_timer", offsetof(PcnetCore, poll_timer)),
    {},
};

#undef CORE

// rap indexes the register arrays and xmit_pos the assembly buffer: a stream with either out of
// range fails.
int pcnet_core_post_load(void *opaque, int)
{
    auto *s = static_cast<PcnetCore *>(opaque);
    if (s->rap < 0 || s->rap > 127 || s->xmit_pos < -1 || s->xmit_pos > PCNET_BUFFER_SIZE)
        return -EINVAL;
    s->rx_held = true;   // frames the network core kept before the load are let in at the next poll
    return 0;
}

}  // namespace

const StateDescription vmstate_pcnet_core = {
    .name = "pcnet", .version_id = 3, .minimum_version_id = 2, .minimum_version_id_old = 2,
    .post_load = pcnet_core_post_load, .fields = pcnet_core_fields};

void pcnet_poll_step(PcnetCore *s)
{
    timer_cancel(s->poll_timer);
    if (s->csr[0] & PCNET_CSR0_TDMD)
        pcnet_transmit(s);
    release_held_frames(s);
    update_irq(s);
    if (stopped_or_suspended(s) || (s->csr[4] & 0x1000))   // DPOLL: no descriptor polling
        return;
    uint64_t now = uint64_t(clock_read(vm_clock)) * 33;
    if (!s->timer || !now) {
        s->timer = now;
    } else {
        uint64_t t = now - s->timer + s->csr[CSR_POLL];
        if (t > 0xffff) {
            pcnet_poll(s);
            s->csr[CSR_POLL] = s->csr[CSR_PINT];
        } else {
            s->csr[CSR_POLL] = uint16_t(t);
        }
    }
    int64_t current = clock_read(vm_clock);
    int64_t ticks = 65536 - (suspended(s) ? 0 : s->csr[CSR_POLL]);
    int64_t next = current + ticks * 1000000000 / 33000000;
    timer_arm(s->poll_timer, next > current ? next : current + 1);
}

uint32_t pcnet_ioport_read(PcnetCore *s, uint32_t offset, int bytes)
{
    pcnet_poll_step(s);
    uint32_t v = bytes == 2 ? 0xffff : 0xffffffff;
    offset &= 0xf;
    if ((bytes == 4) == dword_io(s)) {
        uint32_t unit = uint32_t(bytes);   // the four ports are 2 bytes apart, or 4 in dword I/O
        switch (offset / unit) {
        case 0: v = csr_read(s, uint32_t(s->rap)); break;
        case 1: v = uint32_t(s->rap); break;
        case 2:
            software_reset(s);
            v = 0;
            break;
        case 3: v = bcr_read(s, uint32_t(s->rap)); break;
        default: break;
        }
        if (offset % unit)
            v = bytes == 2 ? 0xffff : 0xffffffff;
        if (bytes == 2)
            v &= 0xffff;
    }
    update_irq(s);
    return v;
}

void pcnet_ioport_write(PcnetCore *s, uint32_t offset, uint32_t val, int bytes)
{
    pcnet_poll_step(s);
    offset &= 0xf;
    if ((bytes == 4) == dword_io(s)) {
        uint32_t unit = uint32_t(bytes);
        if (offset % unit == 0) {
            switch (offset / unit) {
            case 0: csr_write(s, uint32_t(s->rap), val & 0xffff); break;
            case 1: s->rap = int32_t(val & 0x7f); break;
            case 3: bcr_write(s, uint32_t(s->rap), val & 0xffff); break;
            default: break;
            }
        }
    } else if (bytes == 4 && offset == 0) {
        // The drivers' way into dword I/O: a 32-bit write to RDP while in word mode.
        bcr_write(s, BCR_BSBC, bcr_read(s, BCR_BSBC) | 0x0080);
    }
    update_irq(s);
}

uint32_t pcnet_aprom_read(PcnetCore *s, uint32_t offset) { return s->prom[offset & 15]; }

void pcnet_aprom_write(PcnetCore *s, uint32_t offset, uint32_t val)
{
    if (s->bcr[BCR_MC] & 0x0080)   // APROMWE
        s->prom[offset & 15] = uint8_t(val);
}

void pcnet_hardware_reset(PcnetCore *s)
{
    memcpy(s->prom, s->conf.macaddr, 6);
    s->prom[12] = s->prom[13] = 0x00;
    s->prom[14] = s->prom[15] = 0x57;   // "W"
    uint16_t sum = 0;
    for (uint8_t b : s->prom)
        sum = uint16_t(sum + b);
    put16(s->prom + 12, sum);

    s->bcr[0] = s->bcr[1] = 0x0005;
    s->bcr[BCR_MC] = 0x0002;
    s->bcr[4] = 0x00c0;
    s->bcr[5] = 0x0084;
    s->bcr[6] = 0x0088;
    s->bcr[7] = 0x0090;
    s->bcr[9] = 0x0000;
    s->bcr[BCR_BSBC] = 0x9001;
    s->bcr[19] = 0x0002;
    s->bcr[BCR_SWS] = 0x0200;
    s->bcr[22] = 0xff06;
    software_reset(s);
    update_irq(s);
    pcnet_poll_step(s);
}

void pcnet_core_init(PcnetCore *s, IrqLine *irq, const char *model, const char *name)
{
    s->irq = irq;
    s->poll_timer = timer_alloc(vm_clock, poll_timer_expired, s);
    net_set_default_macaddr(s->conf.macaddr);
    s->nic = orva_new_nic(&pcnet_client_kind, &s->conf, model, name, s);
    net_format_nic_info_str(&s->nic->nc, s->conf.macaddr);
    s->xmit_pos = -1;
    pcnet_hardware_reset(s);
}

void pcnet_core_cleanup(PcnetCore *s)
{
    timer_cancel(s->poll_timer);
    timer_release(s->poll_timer);
    s->poll_timer = nullptr;
    if (s->nic)
        net_delete_client(&s->nic->nc);
}
