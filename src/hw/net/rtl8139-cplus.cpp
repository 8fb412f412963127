// The RTL8139's C+ transmit ring: descriptors assembled into one frame, then for IPv4 the IP
// header checksum, the TCP or UDP checksum and TCP large send (segmentation into frames that fit
// a 1500-byte MTU).
#include <cstdlib>
#include <cstring>

#include "core/checksum.h"
#include "exec/memory.h"
#include "hw/net/rtl8139.h"

namespace {

constexpr uint32_t TXD_LGSEN = 1u << 27, TXD_IPCS = 1u << 18, TXD_UDPCS = 1u << 17, TXD_TCPCS = 1u << 16;
constexpr uint32_t TXD_WRITEBACK_KEEP = 0x7d0fffff;   // clears OWN, UNF, TES, OWC, LNKF and EXC
constexpr int ETH_HLEN = 14;
constexpr uint8_t TCP_PSH = 0x08, TCP_FIN = 0x01;

uint16_t get_be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void put_be16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
uint32_t get_be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void put_be32(uint8_t *p, uint32_t v)
{
    put_be16(p, v >> 16);
    put_be16(p + 2, v);
}
uint32_t get_le32(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

uint16_t internet_checksum(const uint8_t *p, int len) { return net_checksum_finish(net_checksum_add(len, p)); }

void set_ip_checksum(uint8_t *ip, int hlen)
{
    ip[10] = ip[11] = 0;
    put_be16(ip + 10, internet_checksum(ip, hlen));
}

// The pseudo-header of the transport checksum, over the 12 bytes in front of the transport
// header (inside the IP header, which the caller restores afterwards).
void put_pseudo_header(uint8_t *transport, const uint8_t *saved_ip, uint8_t protocol, uint32_t length)
{
    uint8_t *ph = transport - 12;
    memcpy(ph, saved_ip + 12, 8);
    ph[8] = 0;
    ph[9] = protocol;
    put_be16(ph + 10, length);
}

// Large send: the TCP payload leaves in segments that fit a 1500-byte MTU, each with its own IP
// length, identification and checksums and the sequence number of its first byte; PSH and FIN
// go on the last segment only.
void large_send(Rtl8139Card *s, uint8_t *frame, uint8_t *ip, int hlen, int tcp_hlen, int payload)
{
    uint8_t saved_ip[60];
    memcpy(saved_ip, ip, size_t(hlen));
    uint8_t *tcp = ip + hlen, *data = tcp + tcp_hlen;
    const int chunk = 1500 - hlen - tcp_hlen;
    const uint8_t flags = tcp[13];
    const uint16_t ip_id = get_be16(ip + 4);
    for (int offset = 0, segment = 0; offset < payload; offset += chunk, segment++) {
        bool last = offset + chunk >= payload;
        int len = last ? payload - offset : chunk;
        put_pseudo_header(tcp, saved_ip, 6, uint32_t(tcp_hlen + len));
        if (offset)
            memmove(data, data + offset, size_t(len));
        tcp[13] = last ? flags : uint8_t(flags & ~(TCP_PSH | TCP_FIN));
        tcp[16] = tcp[17] = 0;
        put_be16(tcp + 16, internet_checksum(tcp - 12, 12 + tcp_hlen + len));
        memcpy(ip, saved_ip, size_t(hlen));
        put_be16(ip + 2, uint32_t(hlen + tcp_hlen + len));
        put_be16(ip + 4, uint32_t(ip_id + segment));
        set_ip_checksum(ip, hlen);
        rtl8139_transfer_frame(s, frame, ETH_HLEN + hlen + tcp_hlen + len, false);
        put_be32(tcp + 4, get_be32(tcp + 4) + uint32_t(len));
    }
}

// The offloads of an assembled IPv4 frame. Every header field the guest wrote is checked against
// the frame: an offload whose headers or data would lie past its end is not done. A large send
// leaves *size 0: its segments have gone out.
void offload(Rtl8139Card *s, uint8_t *frame, int *size, uint32_t txdw0)
{
    if (*size < ETH_HLEN + 20 || get_be16(frame + 12) != 0x0800)
        return;
    uint8_t *ip = frame + ETH_HLEN;
    if ((ip[0] >> 4) != 4)
        return;
    int hlen = (ip[0] & 0x0f) * 4;
    if (hlen < 20 || hlen > *size - ETH_HLEN)
        return;
    if (txdw0 & TXD_IPCS)
        set_ip_checksum(ip, hlen);

    int protocol = ip[9];
    int ipdata = get_be16(ip + 2) - hlen;
    if (ipdata < 0 || ETH_HLEN + hlen + ipdata > *size)
        return;
    uint8_t *transport = ip + hlen;
    if ((txdw0 & TXD_LGSEN) && protocol == 6 && ipdata >= 20) {
        int tcp_hlen = (transport[12] >> 4) * 4;
        if (tcp_hlen >= 20 && ipdata > tcp_hlen) {
            large_send(s, frame, ip, hlen, tcp_hlen, ipdata - tcp_hlen);
            *size = 0;
            return;
        }
    }
    int field;
    if ((txdw0 & TXD_TCPCS) && protocol == 6)
        field = 16;
    else if ((txdw0 & TXD_UDPCS) && protocol == 17)
        field = 6;
    else
        return;
    if (ipdata < field + 2)
        return;
    uint8_t saved_ip[60];
    memcpy(saved_ip, ip, size_t(hlen));
    put_pseudo_header(transport, saved_ip, uint8_t(protocol), uint32_t(ipdata));
    transport[field] = transport[field + 1] = 0;
    put_be16(transport + field, internet_checksum(transport - 12, 12 + ipdata));
    memcpy(ip, saved_ip, size_t(hlen));
}

// One descriptor of the ring; false when there is none to take.
bool transmit_one(Rtl8139Card *s)
{
    if (!(s->bChipCmdState & RTL8139_CMD_TE) || !(s->CpCmd & RTL8139_CP_TX))
        return false;
    uint64_t desc_addr = (uint64_t(s->TxAddr[1]) << 32 | s->TxAddr[0]) + 16ull * s->currCPlusTxDesc;
    uint8_t desc[16];
    phys_mem_read(desc_addr, desc, 16);
    uint32_t txdw0 = get_le32(desc);
    uint64_t buf_addr = uint64_t(get_le32(desc + 12)) << 32 | get_le32(desc + 8);
    if (!(txdw0 & RTL8139_DESC_OWN))
        return false;
    if (txdw0 & RTL8139_DESC_FS) {
        s->tx_assembly_offset = 0;
        s->tx_assembly_dropped = 0;
    }
    if (!s->tx_assembly) {
        s->tx_assembly = static_cast<uint8_t *>(malloc(RTL8139_TX_ASSEMBLY_MAX));
        if (!s->tx_assembly) {
            s->tally_counters.TxERR++;
            s->tally_counters.TxAbt++;
            return false;
        }
        s->tx_assembly_len = int(RTL8139_TX_ASSEMBLY_MAX);
        s->tx_assembly_offset = 0;
    }
    // A frame never grows past the assembly buffer: the rest of its chain is taken from the
    // ring and the frame is dropped as aborted.
    uint32_t len = txdw0 & 0xffff;
    if (!s->tx_assembly_dropped && uint32_t(s->tx_assembly_offset) + len > uint32_t(s->tx_assembly_len)) {
        s->tx_assembly_dropped = 1;
        s->tally_counters.TxERR++;
        s->tally_counters.TxAbt++;
    }
    if (!s->tx_assembly_dropped) {
        phys_mem_read(buf_addr, s->tx_assembly + s->tx_assembly_offset, int(len));
        s->tx_assembly_offset += int(len);
    }

    if ((txdw0 & RTL8139_DESC_EOR) || ++s->currCPlusTxDesc >= RTL8139_CPLUS_TX_RING)
        s->currCPlusTxDesc = 0;
    uint8_t w0[4];
    uint32_t done = txdw0 & TXD_WRITEBACK_KEEP;
    for (int i = 0; i < 4; i++)
        w0[i] = uint8_t(done >> (8 * i));
    phys_mem_write(desc_addr, w0, 4);
    if (!(txdw0 & RTL8139_DESC_LS))
        return true;

    // The card gives its buffer up while the frame goes out: a transmit started meanwhile (a
    // guest can reach the card's own registers by DMA) assembles in a buffer of its own.
    uint8_t *frame = s->tx_assembly;
    int size = s->tx_assembly_offset;
    bool dropped = s->tx_assembly_dropped;
    s->tx_assembly = nullptr;
    s->tx_assembly_len = s->tx_assembly_offset = 0;
    s->tx_assembly_dropped = 0;
    if (!dropped) {
        if (txdw0 & (TXD_IPCS | TXD_UDPCS | TXD_TCPCS | TXD_LGSEN))
            offload(s, frame, &size, txdw0);
        s->tally_counters.TxOk++;
        rtl8139_transfer_frame(s, frame, size, true);
    }
    if (!s->tx_assembly) {
        s->tx_assembly = frame;
        s->tx_assembly_len = int(RTL8139_TX_ASSEMBLY_MAX);
        s->tx_assembly_offset = 0;
    } else {
        free(frame);
    }
    return true;
}

}  // namespace

void rtl8139_cplus_transmit(Rtl8139Card *s)
{
    // A pass takes each descriptor of the ring at most once: a ring the card cannot write back to
    // (in ROM, say) keeps its OWN bits and would otherwise be walked for ever.
    uint32_t handled = 0;
    while (handled < RTL8139_CPLUS_TX_RING && transmit_one(s))
        handled++;
    if (!handled)
        return;
    s->IntrStatus |= RTL8139_INT_TOK;
    rtl8139_update_irq(s);
}
