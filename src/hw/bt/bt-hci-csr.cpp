// The CSR-style UART transport: a character-device back-end that a guest UART drives with H4
// packets and the chip's own link negotiation, alive and vendor packets. HCI traffic goes to a
// controller from bt_next_hci; output to the guest is paced at the baud rate on the virtual
// clock, and two input lines (reset, wake-up) gate the chip.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/timer.h"
#include "hw/bt/bt.h"
#include "hw/core/irq.h"

namespace {

// The ring normally wraps at 4096, but a packet that starts below that mark may run on into the
// upper half of the 8192-byte buffer, so each packet lies in one piece.
constexpr int OUT_WRAP = 4096;
constexpr int OUT_BUFFER = 8192;
constexpr int IN_BUFFER = 4096;
// Stands in in_hdr and in_needed for a length not worked out yet; real ones stay far below it, at
// most 5 + 65535 for an ACL packet.
constexpr int LEN_UNKNOWN = 0x7fffffff;
// One second in nanoseconds, the pace that holds after a reset until SET_PARAMS brings a speed
// above 0.
constexpr int64_t RESET_BAUD_DELAY = 1000000000;

enum : uint8_t { H4_CMD = 1, H4_ACL = 2, H4_SCO = 3, H4_EVT = 4, H4_NEG = 6, H4_ALIVE = 7 };
enum : int { CSR_PIN_RESET = 0, CSR_PIN_WAKEUP = 1 };

struct CsrHciState {
    int enable;
    IrqLine **pins;
    int pin_state;
    int modem;
    CharDevice chr;
    // out_start is the read index, out_len the bytes queued, and out_size the index where the
    // reader goes back to 0: OUT_WRAP, or further out when a packet ran across it.
    int out_start, out_len, out_size;
    uint8_t out_buf[OUT_BUFFER];
    uint8_t in_buf[IN_BUFFER];
    int in_len, in_hdr, in_needed;
    int in_skip;   // bytes still to drop of a packet too long for in_buf
    ClockTimer *out_timer;
    int64_t baud_delay;   // ns a byte
    uint8_t bd_addr[6];
    BtHciInterface *hci;
};

// Hands the guest at most one byte a call and rearms the timer while bytes remain, so the ring
// drains through csrhci_out_tick. If the guest can't read yet, the byte stays queued and is tried
// again one delay later. A disabled chip neither delivers nor rearms.
void csrhci_fifo_wake(CsrHciState *s)
{
    if (!s->enable || !s->out_len)
        return;
    if (s->chr.chr_can_read && chardev_can_read(&s->chr)) {
        chardev_deliver_input(&s->chr, s->out_buf + s->out_start, 1);
        s->out_start++;
        s->out_len--;
        // The end of a stretched lap: the next one starts at 0 with the usual wrap point again.
        if (s->out_start >= s->out_size) {
            s->out_start = 0;
            s->out_size = OUT_WRAP;
        }
    }
    if (s->out_len)
        timer_arm(s->out_timer, clock_read(vm_clock) + s->baud_delay);
}

// Room for size bytes at the ring's end, or null (the packet is then dropped).
uint8_t *csrhci_out_packet(CsrHciState *s, int size)
{
    int off = s->out_start + s->out_len;
    uint8_t *at;
    // off counts on past the wrap point, so out_size is subtracted to get the real index. With
    // out_start 4000, out_len 200 and out_size 4150 the new packet starts at 50.
    if (off >= OUT_WRAP) {
        if (s->out_len + size > s->out_size)
            at = nullptr;
        else
            at = s->out_buf + off - s->out_size;
    } else if (off + size > OUT_WRAP) {
        // The packet would cross 4096, so it stays whole and the wrap point moves to its end: off
        // 4050 and size 100 make out_size 4150, and a packet queued right after it starts at index
        // 0.
        at = off + size <= OUT_BUFFER ? s->out_buf + off : nullptr;
        if (at)
            s->out_size = off + size;
    } else {
        at = s->out_buf + off;
    }
    if (!at) {
        fprintf(stderr, "%s: can't alloc %i bytes\n", "csrhci_out_packet", size);
        return nullptr;
    }
    // The bytes count as queued before they are written, so a caller must fill all of them before
    // csrhci_fifo_wake can run.
    s->out_len += size;
    return at;
}

// Only queues the bytes. Delivery starts with the csrhci_fifo_wake call at the end of
// csrhci_in_packet.
void csrhci_out_bytes(CsrHciState *s, const uint8_t *data, int len)
{
    if (uint8_t *p = csrhci_out_packet(s, len))
        memcpy(p, data, size_t(len));
}

// {type, packet}, padded with a zero byte to an even length.
void csrhci_out_hci_packet(CsrHciState *s, uint8_t type, const uint8_t *data, int len)
{
    // Four data bytes make 5 with the type byte and are padded to 6; five make 6 and need no
    // padding.
    int total = 1 + len;
    int padded = (total + 1) & ~1;
    uint8_t *p = csrhci_out_packet(s, padded);
    if (!p)
        return;
    p[0] = type;
    memcpy(p + 1, data, size_t(len));
    if (padded > total)
        p[total] = 0;
    csrhci_fifo_wake(s);
}

// The data is copied into the ring before this returns, so the controller may reuse its event
// buffer for the next event.
void csrhci_out_event(void *opaque, const uint8_t *data, int len)
{
    csrhci_out_hci_packet(static_cast<CsrHciState *>(opaque), H4_EVT, data, len);
}

void csrhci_out_acl(void *opaque, const uint8_t *data, int len)
{
    csrhci_out_hci_packet(static_cast<CsrHciState *>(opaque), H4_ACL, data, len);
}

void csrhci_in_packet_vendor(CsrHciState *s, int ocf, const uint8_t *pkt, int len)
{
    if (ocf != 0) {
        fprintf(stderr, "%s: got a bad CMD packet\n", "csrhci_in_packet_vendor");
        return;
    }
    // The firmware download carries the address in its key 0x0001 record.
    if (len > 29 && pkt[16] == 1 && pkt[17] == 0) {
        // The highest index read is 29, hence the length test above. The address bytes are not in
        // sequence, and bytes 23 and 27 take no part.
        const uint8_t addr[6] = {pkt[29], pkt[28], pkt[26], pkt[22], pkt[25], pkt[24]};
        memcpy(s->bd_addr, addr, 6);
        s->hci->bdaddr_set(s->hci, s->bd_addr);
        fprintf(stderr, "%s: bd_address loaded from firmware: %02x:%02x:%02x:%02x:%02x:%02x\n",
                "csrhci_in_packet_vendor", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
    }
    // An event packet with code 0xff and length 0x0b; the 11 parameter bytes are left zero, which
    // makes 14 in all. It is sent whether or not an address was found.
    const uint8_t reply[14] = {0x04, 0xff, 0x0b};
    csrhci_out_bytes(s, reply, 14);
}

void csrhci_in_packet(CsrHciState *s, const uint8_t *pkt, int len)
{
    static constexpr uint8_t neg_request[12] = {0x06, 0x0a, 0x00, 0xa0, 0x01, 0x00,
                                                0x00, 0x4c, 0x00, 0x96, 0x00, 0x00};
    static constexpr uint8_t neg_reply[12] = {0x06, 0x0a, 0x20, 0xa0, 0x01, 0x00,
                                              0x00, 0x4c, 0x00, 0x96, 0xff, 0xff};
    static constexpr uint8_t alive_request[4] = {0x07, 0x02, 0x55, 0x00};
    static constexpr uint8_t alive_reply[4] = {0x07, 0x02, 0xcc, 0x00};
    switch (pkt[0]) {
    case H4_CMD: {
        // Little-endian opcode: the top 6 bits are the group, the low 10 the command. 0xfc00 gives
        // group 0x3f and command 0, the one command the vendor handler accepts.
        unsigned opcode = unsigned(pkt[1] | pkt[2] << 8);
        if ((opcode >> 10) == 0x3f)
            csrhci_in_packet_vendor(s, int(opcode & 0x3ff), pkt, len);
        else
            s->hci->cmd_send(s->hci, pkt + 1, len - 1);
        break;
    }
    case H4_ACL:
        s->hci->acl_send(s->hci, pkt + 1, len - 1);
        break;
    case H4_SCO:
        s->hci->sco_send(s->hci, pkt + 1, len - 1);
        break;
    case H4_NEG:
        if (len == 12 && !memcmp(pkt, neg_request, 12))
            csrhci_out_bytes(s, neg_reply, 12);
        else
            fprintf(stderr, "%s: got a bad NEG packet\n", "csrhci_in_packet");
        break;
    case H4_ALIVE:
        if (len == 4 && !memcmp(pkt, alive_request, 4))
            csrhci_out_bytes(s, alive_reply, 4);
        else
            fprintf(stderr, "%s: got a bad ALIVE packet\n", "csrhci_in_packet");
        break;
    default:   // events do not come from the host
        fprintf(stderr, "%s: got a bad packet\n", "csrhci_in_packet");
        break;
    }
    // Starts delivery of the NEG, ALIVE and vendor replies, which were only queued above.
    csrhci_fifo_wake(s);
}

// Header length (type byte included) of the packet starting the buffer, or -1 for a type the
// chip does not know.
int csrhci_header_len(const uint8_t *pkt)
{
    switch (pkt[0]) {
    case H4_CMD: return 4;
    case H4_ACL: return 5;
    case H4_SCO: return 4;
    case H4_EVT: return 3;
    // The second byte counts what follows it, so the whole packet is taken as header and
    // csrhci_data_len adds 0. A count of 0x0a gives 12, the length that csrhci_in_packet checks
    // for.
    case H4_NEG: return pkt[1] + 2;
    case H4_ALIVE: return 4;
    default: return -1;
    }
}

int csrhci_data_len(const uint8_t *pkt)
{
    switch (pkt[0]) {
    // For opcode 0xfc00 the length byte is rounded up to an even number, 5 to 6; for other
    // commands it is used as it stands.
    case H4_CMD:
        // The vendor firmware command counts 16-bit words.
        return (pkt[1] | pkt[2] << 8) == 0xfc00 ? (pkt[3] + 1) & ~1 : pkt[3];
    case H4_ACL: return pkt[3] | pkt[4] << 8;
    case H4_SCO: return pkt[3];
    case H4_EVT: return pkt[2];
    default: return 0;
    }
}

void csrhci_in_reset_lengths(CsrHciState *s) { s->in_hdr = s->in_needed = LEN_UNKNOWN; }

void csrhci_in_drop_front(CsrHciState *s, int n)
{
    memmove(s->in_buf, s->in_buf + n, size_t(s->in_len - n));
    s->in_len -= n;
}

// Takes as many whole packets off the front of in_buf as it holds. in_hdr and in_needed keep their
// values between calls, so a packet may arrive in pieces of any size.
void csrhci_in_parse(CsrHciState *s)
{
    for (;;) {
        if (s->in_hdr == LEN_UNKNOWN) {
            // Two bytes are needed because a NEG packet has its length in the second.
            if (s->in_len < 2)
                return;
            int hdr = csrhci_header_len(s->in_buf);
            if (hdr < 0) {   // not a packet start: look at the next byte
                csrhci_in_drop_front(s, 1);
                continue;
            }
            s->in_hdr = hdr;
        }
        if (s->in_needed == LEN_UNKNOWN) {
            if (s->in_len < s->in_hdr)
                return;
            s->in_needed = s->in_hdr + csrhci_data_len(s->in_buf);
        }
        if (s->in_needed > IN_BUFFER) {
            fprintf(stderr, "%s: dropped a %i-byte packet\n", "csrhci_write", s->in_needed);
            // What has arrived is discarded and the remainder is left for csrhci_write to swallow.
            // With 3000 bytes of a 5005-byte packet here, 2005 are still to be skipped.
            s->in_skip = s->in_needed - s->in_len;
            s->in_len = 0;
            csrhci_in_reset_lengths(s);
            return;
        }
        if (s->in_len < s->in_needed)
            return;
        int n = s->in_needed;
        csrhci_in_packet(s, s->in_buf, n);
        csrhci_in_drop_front(s, n);
        csrhci_in_reset_lengths(s);
    }
}

int csrhci_write(CharDevice *chr, const uint8_t *buf, int len)
{
    auto *s = static_cast<CsrHciState *>(chr->opaque);
    if (!s->enable)
        return 0;
    int taken = 0;
    while (taken < len) {
        if (s->in_skip) {
            int n = std::min(s->in_skip, len - taken);
            s->in_skip -= n;
            taken += n;
            continue;
        }
        // The parser leaves less than one full packet behind, and none it keeps is longer than
        // in_buf, so there is room for at least one byte and the loop moves on.
        int n = std::min(IN_BUFFER - s->in_len, len - taken);
        memcpy(s->in_buf + s->in_len, buf + taken, size_t(n));
        s->in_len += n;
        taken += n;
        csrhci_in_parse(s);
    }
    return len;
}

int csrhci_ioctl(CharDevice *chr, int cmd, void *arg)
{
    auto *s = static_cast<CsrHciState *>(chr->opaque);
    switch (cmd) {
    case CHR_IOCTL_SERIAL_SET_PARAMS: {
        auto *params = static_cast<SerialSetParams *>(arg);
        if (params->speed > 0)   // a speed of 0 keeps the last delay
            s->baud_delay = 1000000000 / params->speed;
        s->modem |= CHR_TIOCM_CTS;
        return 0;
    }
    case CHR_IOCTL_SERIAL_SET_TIOCM: {
        int prev = s->modem;
        s->modem = *static_cast<int *>(arg);
        // Only a falling RTS takes CTS down with it; otherwise CTS is whatever the guest passed
        // in. SET_PARAMS raises it again.
        if ((prev & CHR_TIOCM_RTS) && !(s->modem & CHR_TIOCM_RTS))
            s->modem &= ~CHR_TIOCM_CTS;
        return 0;
    }
    case CHR_IOCTL_SERIAL_GET_TIOCM:
        *static_cast<int *>(arg) = s->modem;
        return 0;
    default:
        return -95;
    }
}

// Leaves the chip disabled, so csrhci_write returns 0 until csrhci_pins sees both lines high. Only
// this copy of the address is cleared, not the controller's.
void csrhci_reset(CsrHciState *s)
{
    s->out_len = 0;
    s->out_size = OUT_WRAP;
    s->in_len = 0;
    s->in_skip = 0;
    s->baud_delay = RESET_BAUD_DELAY;
    s->enable = 0;
    csrhci_in_reset_lengths(s);
    s->modem = CHR_TIOCM_CTS;
    memset(s->bd_addr, 0, 6);
}

void csrhci_pins(void *opaque, int line, int level)
{
    auto *s = static_cast<CsrHciState *>(opaque);
    int prev = s->pin_state;
    if (level)
        s->pin_state |= 1 << line;
    else
        s->pin_state &= ~(1 << line);
    // Reset acts on the falling edge of its line, so holding it low does not reset again.
    if (line == CSR_PIN_RESET && (prev & 1) && !level)
        csrhci_reset(s);
    // Bits 0 and 1 both set make 3. Enabling takes the change to that state; lowering wake-up
    // alone does not disable the chip.
    if (s->pin_state == 3 && prev != 3)
        s->enable = 1;
}

void csrhci_out_tick(void *opaque) { csrhci_fifo_wake(static_cast<CsrHciState *>(opaque)); }

}  // namespace

CharDevice *csrhci_create()
{
    auto *s = mem_new_zeroed<CsrHciState>();
    // The character device is embedded in the state, and opaque leads back to it for the write,
    // ioctl and pin functions.
    s->chr.opaque = s;
    s->chr.chr_write = csrhci_write;
    s->chr.chr_ioctl = csrhci_ioctl;
    s->hci = bt_next_hci();
    s->hci->opaque = s;
    s->hci->evt_recv = csrhci_out_event;
    s->hci->acl_recv = csrhci_out_acl;
    s->out_timer = timer_alloc(vm_clock, csrhci_out_tick, s);
    s->pins = irq_allocate_lines(csrhci_pins, s, 2);
    csrhci_reset(s);
    return &s->chr;
}

IrqLine **csrhci_get_pins(CharDevice *chr) { return static_cast<CsrHciState *>(chr->opaque)->pins; }
