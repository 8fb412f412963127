// The e1000 card's transmit ring: legacy, context and data descriptors, TCP segmentation,
// IP and TCP/UDP checksum insertion and VLAN tag insertion.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/checksum.h"
#include "exec/memory.h"
#include "hw/net/e1000.h"

namespace {

constexpr uint32_t R(uint32_t offset) { return offset >> 2; }

constexpr uint32_t TXD_EOP = 0x01000000, TXD_TSE = 0x04000000, TXD_RS = 0x08000000, TXD_RPS = 0x10000000,
                   TXD_DEXT = 0x20000000, TXD_VLE = 0x40000000, TXD_DTYP_D = 0x00100000,
                   TXD_DTYP_MASK = 0x00F00000;
constexpr uint32_t TXD_CTX_TCP = 0x01000000, TXD_CTX_IP = 0x02000000;
constexpr uint8_t POPTS_IXSM = 0x01, POPTS_TXSM = 0x02;
constexpr uint32_t TXD_STAT_DD = 0x1, TXD_STAT_MASK = 0xf;
constexpr uint32_t TCTL_EN = 1u << 1;
constexpr uint32_t CTRL_VME = 1u << 30;

uint16_t get_be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void put_be16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
uint32_t get_le32(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

// Stores the Internet checksum of [start, end] (end 0: to the end) at location. Start and the
// field both lie inside the frame, or nothing is stored.
void put_checksum(uint8_t *data, uint32_t size, uint32_t location, uint32_t start, uint32_t end)
{
    uint32_t n = (end && end < size) ? end + 1 : size;
    if (start >= n || location + 2 > size || location >= n - 1)
        return;
    put_be16(data + location, net_checksum_finish(net_checksum_add(int(n - start), data + start)));
}

void send_segment(E1000State *s)
{
    E1000TxState &tx = s->tx;
    uint8_t *data = tx.data();
    uint32_t size = tx.size;
    if (tx.ctx_tse && tx.data_tse) {
        uint32_t css = tx.ipcss;
        if (tx.ip && css + 6 <= size) {
            put_be16(data + css + 2, size - css);
            put_be16(data + css + 4, get_be16(data + css + 4) + tx.tso_frames);
        } else if (!tx.ip && css + 6 <= size) {
            put_be16(data + css + 4, size - css);
        }
        css = tx.tucss;
        uint32_t len = size - css;
        if (css + 14 <= size && tx.tcp) {
            uint32_t sent = uint32_t(tx.tso_frames) * tx.mss;
            uint8_t *seq = data + css + 4;
            uint32_t v = (uint32_t(seq[0]) << 24 | seq[1] << 16 | seq[2] << 8 | seq[3]) + sent;
            seq[0] = uint8_t(v >> 24);
            seq[1] = uint8_t(v >> 16);
            seq[2] = uint8_t(v >> 8);
            seq[3] = uint8_t(v);
            if (tx.paylen - sent > tx.mss)
                data[css + 13] &= uint8_t(~0x09);   // PSH and FIN go on the last segment only
        } else if (css + 6 <= size && !tx.tcp) {
            put_be16(data + css + 4, len);
        }
        if ((tx.sum_needed & POPTS_TXSM) && css <= size && tx.tucso + 2u <= size) {
            // The pseudo-header sum the driver left there lacks this segment's length.
            uint32_t sum = get_be16(data + tx.tucso) + len;
            sum = (sum >> 16) + (sum & 0xffff);
            put_be16(data + tx.tucso, sum);
        }
        tx.tso_frames++;
    }
    if (tx.sum_needed & POPTS_TXSM)
        put_checksum(data, size, tx.tucso, tx.tucss, tx.tucse);
    if (tx.sum_needed & POPTS_IXSM)
        put_checksum(data, size, tx.ipcso, tx.ipcss, tx.ipcse);
    if (s->nic) {
        if (tx.insert_tag && size >= 12) {
            memmove(tx.frame, data, 12);
            memcpy(tx.frame + 12, tx.tag, 4);
            net_send_packet(&s->nic->nc, tx.frame, int(size + 4));
        } else {
            net_send_packet(&s->nic->nc, data, int(size));
        }
    }
    s->mac_reg[R(E1000_TPT)]++;
    s->mac_reg[R(E1000_GPTC)]++;
    e1000_count_octets(s, E1000_TOTL, size);
}

void load_context(E1000TxState &tx, const uint8_t *d)
{
    uint32_t cmd = get_le32(d + 8);
    tx.ipcss = d[0];
    tx.ipcso = d[1];
    tx.ipcse = uint16_t(d[2] | d[3] << 8);
    tx.tucss = d[4];
    tx.tucso = d[5];
    tx.tucse = uint16_t(d[6] | d[7] << 8);
    tx.paylen = cmd & 0xfffff;
    tx.hdr_len = d[13];
    tx.mss = uint16_t(d[14] | d[15] << 8);
    tx.ip = (cmd & TXD_CTX_IP) ? 1 : 0;
    tx.tcp = (cmd & TXD_CTX_TCP) ? 1 : 0;
    tx.ctx_tse = (cmd & TXD_TSE) ? 1 : 0;
    tx.tso_frames = 0;
    if (tx.tucso == 0)
        tx.tucso = uint8_t(tx.tucss + (tx.tcp ? 16 : 6));
}

// The rest of the chain up to its EOP is skipped: it would not fit the assembly buffer.
void drop_chain(E1000TxState &tx) { tx.chain_dropped = 1; }

void process_tx_desc(E1000State *s, const uint8_t *d)
{
    E1000TxState &tx = s->tx;
    uint64_t addr;
    memcpy(&addr, d, 8);
    uint32_t lower = get_le32(d + 8), upper = get_le32(d + 12);
    uint32_t dtype = lower & (TXD_DEXT | TXD_DTYP_MASK);
    if (dtype == TXD_DEXT) {
        load_context(tx, d);
        return;
    }
    if (dtype == (TXD_DEXT | TXD_DTYP_D)) {
        tx.sum_needed = uint8_t(upper >> 8);
        tx.data_tse = (lower & TXD_TSE) ? 1 : 0;
    } else {
        tx.data_tse = 0;
    }
    if ((s->mac_reg[R(E1000_CTRL)] & CTRL_VME) && (lower & TXD_VLE) && (tx.data_tse || (lower & TXD_EOP))) {
        tx.insert_tag = 1;
        put_be16(tx.tag, s->mac_reg[R(E1000_VET)]);
        put_be16(tx.tag + 2, upper >> 16);
    }

    uint32_t len = lower & 0xffff;
    if (tx.chain_dropped) {
        // nothing more of this chain is assembled
    } else if (tx.ctx_tse && tx.data_tse) {
        uint32_t hdr = tx.hdr_len, msh = hdr + tx.mss;
        // A segment must fit the buffer (and its 16-bit size) and a zero segment size would never
        // end the copy.
        if (msh >= E1000_TX_DATA || !tx.mss || tx.size >= msh) {
            drop_chain(tx);
        } else {
            while (len) {
                uint32_t bytes = std::min(len, msh - tx.size);
                phys_mem_read(addr, tx.data() + tx.size, int(bytes));
                uint32_t sz = tx.size + bytes;
                if (sz >= hdr && tx.size < hdr)
                    memcpy(tx.header, tx.data(), hdr);
                tx.size = uint16_t(sz);
                addr += bytes;
                len -= bytes;
                if (sz == msh) {
                    send_segment(s);
                    memcpy(tx.data(), tx.header, hdr);
                    tx.size = uint16_t(hdr);
                }
            }
        }
    } else if (tx.data_tse) {
        fprintf(stderr, "e1000: TCP segmentaion Error\n");
    } else if (tx.size + len >= E1000_TX_DATA) {
        drop_chain(tx);
    } else {
        phys_mem_read(addr, tx.data() + tx.size, int(len));
        tx.size = uint16_t(tx.size + len);
    }

    if (!(lower & TXD_EOP))
        return;
    // A TSO chain whose payload ended exactly on a segment has only the restored header left:
    // that is no segment of its own.
    bool tso = tx.ctx_tse && tx.data_tse;
    if (!tx.chain_dropped && !(tso && (tx.size < tx.hdr_len || (tx.size == tx.hdr_len && tx.tso_frames))))
        send_segment(s);
    tx.tso_frames = 0;
    tx.sum_needed = 0;
    tx.insert_tag = 0;
    tx.size = 0;
    tx.data_tse = 0;
    tx.chain_dropped = 0;
}

}  // namespace

void e1000_start_xmit(E1000State *s)
{
    uint32_t *mac = s->mac_reg;
    if (!(mac[R(E1000_TCTL)] & TCTL_EN))
        return;
    uint32_t cause = E1000_ICR_TXQE;
    // Each descriptor is visited at most once a pass; with no ring, or a head outside it,
    // nothing is sent.
    uint32_t ring = mac[R(E1000_TDLEN)] / 16;
    if (ring && mac[R(E1000_TDH)] < ring) {
        uint32_t start = mac[R(E1000_TDH)];
        uint64_t base = (uint64_t(mac[R(E1000_TDBAH)]) << 32) + mac[R(E1000_TDBAL)];
        while (mac[R(E1000_TDH)] != mac[R(E1000_TDT)]) {
            uint64_t desc_addr = base + 16ull * mac[R(E1000_TDH)];
            uint8_t desc[16];
            phys_mem_read(desc_addr, desc, 16);
            process_tx_desc(s, desc);
            uint32_t lower = get_le32(desc + 8);
            if (lower & (TXD_RS | TXD_RPS)) {
                uint32_t upper = (get_le32(desc + 12) & ~TXD_STAT_MASK) | TXD_STAT_DD;
                uint8_t out[4] = {uint8_t(upper), uint8_t(upper >> 8), uint8_t(upper >> 16), uint8_t(upper >> 24)};
                phys_mem_write(desc_addr + 12, out, 4);
                cause |= E1000_ICR_TXDW;
            }
            if (++mac[R(E1000_TDH)] >= ring)
                mac[R(E1000_TDH)] = 0;
            if (mac[R(E1000_TDH)] == start) {
                fprintf(stderr, "e1000: TDH wraparound @%x, TDT %x, TDLEN %x\n", start, mac[R(E1000_TDT)],
                        mac[R(E1000_TDLEN)]);
                break;
            }
        }
    }
    e1000_set_ics(s, cause);
}
