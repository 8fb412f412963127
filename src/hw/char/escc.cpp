// The ESCC: register pointer and command decoding, the interrupt vector and pending bits shared
// between the two channels, the serial parameters passed to the character device, and the Sun
// keyboard and mouse channels with their receive queues.
#include "hw/char/escc.h"

#include <cerrno>
#include <cstddef>

#include "chardev/chardev.h"
#include "core/module.h"
#include "exec/ioport.h"
#include "hw/pc/state-fields.h"
#include "ui/input.h"

namespace {

using namespace pcfield;

// Emulates a two-channel serial controller that a guest drives through a control and a data port
// per channel. A control write loads the register pointer, the next control access uses it, and
// the pointer falls back to 0. Received bytes, from a character device or from the queue the
// keyboard and mouse handlers fill, pass through serial_receive_byte, which raises the receive
// interrupt; a data read takes the byte and drops that interrupt. The channels share one vector
// and one set of pending bits, so outside a reset the set_ and clr_ functions keep these in step
// with the line.
enum : int { CHN_A = 0, CHN_B = 1 };

// W_ names index wregs and R_ names index rregs, so the same number can mean two registers: 1 is
// W_INTR when written and R_SPEC when read.
enum Reg : uint32_t {
    W_CMD = 0, W_INTR = 1, W_RXCTRL = 3, W_TXCTRL1 = 4, W_TXCTRL2 = 5, W_MINTR = 9, W_CLOCK = 11,
    W_BRGLO = 12, W_BRGHI = 13, W_MISC2 = 14, W_EXTINT = 15,
    R_STATUS = 0, R_SPEC = 1, R_IVEC = 2, R_INTR = 3,
};

// A command byte holds the pointer in bits 0 to 2 and the command in bits 3 to 5. CMD_HI doubles
// as bit 3 of the pointer, which is how registers 8 to 15 are reached.
constexpr uint8_t CMD_PTR_MASK = 0x07, CMD_CMD_MASK = 0x38, CMD_HI = 0x08, CMD_CLR_TXINT = 0x28,
                  CMD_CLR_IUS = 0x38;
constexpr uint8_t INTR_TXINT = 0x02, INTR_RXMODEMSK = 0x18, INTR_RXINT1ST = 0x08, INTR_RXINTALL = 0x10;
constexpr uint8_t RXCTRL_RXEN = 0x01, TXCTRL2_TXEN = 0x08;
constexpr uint8_t MINTR_STATUSHI = 0x10, MINTR_RST_MASK = 0xc0, MINTR_RST_B = 0x40, MINTR_RST_A = 0x80,
                  MINTR_RST_ALL = 0xc0;
constexpr uint8_t EXTINT_BRKINT = 0x80;
constexpr uint8_t STATUS_RXAV = 0x01, STATUS_TXEMPTY = 0x04, STATUS_DCD = 0x08, STATUS_SYNC = 0x10,
                  STATUS_CTS = 0x20, STATUS_TXUNDRN = 0x40, STATUS_BRK = 0x80;
constexpr uint8_t SPEC_ALLSENT = 0x01, SPEC_BITS8 = 0x06;
// The HI codes are the LO codes mirrored, with bits 1, 2 and 3 moved to 6, 5 and 4: 0x0c (bits 2
// and 3) becomes 0x30 (bits 5 and 4).
constexpr uint8_t IVEC_TXINTB = 0x00, IVEC_LONOINT = 0x06, IVEC_LORXINTA = 0x0c, IVEC_LORXINTB = 0x04,
                  IVEC_LOTXINTA = 0x08, IVEC_HINOINT = 0x60, IVEC_HIRXINTA = 0x30, IVEC_HIRXINTB = 0x20,
                  IVEC_HITXINTA = 0x10;
constexpr uint8_t INTR_TXINTB = 0x02, INTR_RXINTB = 0x04, INTR_TXINTA = 0x10, INTR_RXINTA = 0x20;

constexpr uint8_t sunkbd_keycodes[128] = {
    0x7f, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2b, 0x35,
    0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40, 0x41, 0x59, 0x4c, 0x4d, 0x4e,
    0x4f, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x2a, 0x63, 0x58, 0x64, 0x65, 0x66, 0x67,
    0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x2f, 0x13, 0x79, 0x77, 0x05, 0x06, 0x08, 0x0a, 0x0c,
    0x0e, 0x10, 0x11, 0x12, 0x07, 0x62, 0x17, 0x44, 0x45, 0x46, 0x47, 0x5b, 0x5c, 0x5d, 0x7d, 0x70,
    0x71, 0x72, 0x5e, 0x32, 0x00, 0x00, 0x7c, 0x09, 0x0b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x5a, 0x00, 0x2e, 0x16, 0x0d, 0x6f, 0x34, 0x14, 0x60, 0x18, 0x1c, 0x4a, 0x1b, 0x7b, 0x2c, 0x42,
    0x00, 0x2d, 0x02, 0x04, 0x30, 0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x7a, 0x43,
};

constexpr uint8_t sunkbd_e0_keycodes[128] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5a, 0x4c, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x6d, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44, 0x45, 0x46, 0x00, 0x5b, 0x00, 0x5d, 0x00, 0x70,
    0x71, 0x72, 0x5e, 0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x03, 0x19, 0x1a, 0x31, 0x34, 0x48, 0x49, 0x61, 0x63, 0x6f, 0x76, 0x78, 0x7a, 0x43, 0x00,
};

// rxint and txint are latched whatever the enable bits say; the masking happens here. With both
// receive mode bits set (0x18) neither comparison matches, so a received byte does not assert the
// line. A break has no latch of its own and counts for as long as STATUS_BRK stands.
bool escc_irq_condition(const ESCCChannel *s)
{
    uint8_t rxmode = s->wregs[W_INTR] & INTR_RXMODEMSK;
    return ((s->wregs[W_INTR] & INTR_TXINT) && s->txint == 1) ||
           ((rxmode == INTR_RXINT1ST || rxmode == INTR_RXINTALL) && s->rxint == 1) ||
           ((s->wregs[W_EXTINT] & EXTINT_BRKINT) && (s->rregs[R_STATUS] & STATUS_BRK));
}

// Both channels are tested because their outputs may be wired to one line, as
// escc_create_sun_input does. Looking at s alone would let a channel that goes quiet drop the line
// while the other still needs it.
void escc_update_irq(ESCCChannel *s)
{
    irq_set_level(s->irq, escc_irq_condition(s) || escc_irq_condition(s->otherchn));
}

bool status_hi(const ESCCChannel *s) { return s->wregs[W_MINTR] & MINTR_STATUSHI; }

// Channel A's vector lives in channel B's RR2, channel B's pending bits in channel A's RR3.
uint8_t &ivec_of(ESCCChannel *s) { return s->chn == CHN_A ? s->otherchn->rregs[R_IVEC] : s->rregs[R_IVEC]; }
uint8_t &pending_of(ESCCChannel *s) { return s->chn == CHN_A ? s->rregs[R_INTR] : s->otherchn->rregs[R_INTR]; }

void set_rxint(ESCCChannel *s);
void set_txint(ESCCChannel *s);

// The flag and the pending bit are set in each case, but the shared vector changes only if this
// channel has no transmit interrupt in service. A receive interrupt held back this way gets its
// vector when clr_txint calls this function again.
void set_rxint(ESCCChannel *s)
{
    s->rxint = 1;
    if (!s->txint_under_svc) {
        s->rxint_under_svc = 1;
        if (s->chn == CHN_A)
            ivec_of(s) = status_hi(s) ? IVEC_HIRXINTA : IVEC_LORXINTA;
        else
            ivec_of(s) = status_hi(s) ? IVEC_HIRXINTB : IVEC_LORXINTB;
    }
    pending_of(s) |= s->chn == CHN_A ? INTR_RXINTA : INTR_RXINTB;
    escc_update_irq(s);
}

// The mirror of set_rxint: while a receive interrupt is in service, txint and the pending bit are
// recorded and the vector is left alone until clr_rxint comes back here.
void set_txint(ESCCChannel *s)
{
    s->txint = 1;
    if (!s->rxint_under_svc) {
        s->txint_under_svc = 1;
        if (s->chn == CHN_A)
            ivec_of(s) = status_hi(s) ? IVEC_HITXINTA : IVEC_LOTXINTA;
        else
            ivec_of(s) = IVEC_TXINTB;
    }
    pending_of(s) |= s->chn == CHN_A ? INTR_TXINTA : INTR_TXINTB;
    escc_update_irq(s);
}

void clr_rxint(ESCCChannel *s)
{
    s->rxint = 0;
    s->rxint_under_svc = 0;
    // The no-interrupt vector has to be written before the waiting transmit interrupt is raised
    // again, otherwise it would overwrite the vector set_txint has just stored.
    ivec_of(s) = status_hi(s) ? IVEC_HINOINT : IVEC_LONOINT;
    pending_of(s) &= uint8_t(~(s->chn == CHN_A ? INTR_RXINTA : INTR_RXINTB));
    if (s->txint)
        set_txint(s);
    escc_update_irq(s);
}

void clr_txint(ESCCChannel *s)
{
    s->txint = 0;
    s->txint_under_svc = 0;
    ivec_of(s) = status_hi(s) ? IVEC_HINOINT : IVEC_LONOINT;
    pending_of(s) &= uint8_t(~(s->chn == CHN_A ? INTR_TXINTA : INTR_TXINTB));
    // A byte that arrived while the transmit interrupt was in service left rxint set without a
    // vector; raising it again supplies the vector and marks it in service.
    if (s->rxint)
        set_rxint(s);
    escc_update_irq(s);
}

void clear_queue(ESCCChannel *s)
{
    s->queue.rptr = s->queue.wptr = s->queue.count = 0;
}

// Returns registers, latches, keyboard modes and the queue to their starting state. The wiring and
// settings (irq, otherchn, chr, type, clock, disabled) are left alone, since escc_init does not
// run again after a guest reset.
void escc_reset_chn(ESCCChannel *s)
{
    s->reg = 0;
    for (int i = 0; i < ESCC_SERIAL_REGS; i++)
        s->rregs[i] = s->wregs[i] = 0;
    s->wregs[W_TXCTRL1] = 0x04;
    s->wregs[W_MINTR] = MINTR_RST_ALL;
    s->wregs[W_CLOCK] = 0x08;
    s->wregs[W_MISC2] = 0x30;
    s->wregs[W_EXTINT] = 0xf8;
    // A disabled channel reports DCD, SYNC and CTS as set in addition to the two transmitter bits.
    s->rregs[R_STATUS] = s->disabled ? STATUS_TXEMPTY | STATUS_DCD | STATUS_SYNC | STATUS_CTS | STATUS_TXUNDRN
                                     : STATUS_TXEMPTY | STATUS_TXUNDRN;
    s->rregs[R_SPEC] = SPEC_BITS8 | SPEC_ALLSENT;
    s->rx = s->tx = 0;
    s->rxint = s->txint = 0;
    s->rxint_under_svc = s->txint_under_svc = 0;
    s->e0_mode = s->led_mode = s->caps_lock_mode = s->num_lock_mode = 0;
    clear_queue(s);
}

void escc_reset(DeviceState *dev)
{
    auto *s = odev_outer<ESCCState>(dev);
    for (ESCCChannel &c : s->chn)
        escc_reset_chn(&c);
}

// Common entry for received data. Keyboard and mouse channels pass 0 as ch, because their real
// bytes stay in the queue and escc_mem_readb fetches them from there instead of from rx.
void serial_receive_byte(ESCCChannel *s, uint8_t ch)
{
    s->rregs[R_STATUS] |= STATUS_RXAV;
    s->rx = ch;
    set_rxint(s);
}

void put_queue(ESCCChannel *s, int b)
{
    auto &q = s->queue;
    // When the queue is full the new byte is dropped and the older ones are kept. count tells full
    // from empty, since rptr equals wptr in both cases.
    if (q.count >= ESCC_SERIO_QUEUE_SIZE)
        return;
    q.data[q.wptr] = uint8_t(b);
    q.wptr = (q.wptr + 1) % ESCC_SERIO_QUEUE_SIZE;
    q.count++;
    serial_receive_byte(s, 0);
}

uint8_t get_queue(ESCCChannel *s)
{
    auto &q = s->queue;
    if (q.count == 0)
        return 0;
    uint8_t v = q.data[q.rptr];
    q.rptr = (q.rptr + 1) % ESCC_SERIO_QUEUE_SIZE;
    q.count--;
    // One interrupt covers one byte, so if more are waiting the status bit and the interrupt are
    // raised again for the next. The byte being returned is already in v.
    if (q.count > 0)
        serial_receive_byte(s, 0);
    return v;
}

// Runs after a write to any of the four registers it reads, so the back-end also sees the
// intermediate settings while a guest programs them one by one. Channels with no back-end, or not
// of the serial type, have no line to set.
void escc_update_parameters(ESCCChannel *s)
{
    if (!s->chr || s->type != ESCC_SERIAL)
        return;
    SerialSetParams ssp;
    ssp.parity = (s->wregs[W_TXCTRL1] & 0x01) ? ((s->wregs[W_TXCTRL1] & 0x02) ? 'E' : 'O') : 'N';
    ssp.stop_bits = (s->wregs[W_TXCTRL1] & 0x0c) == 0x0c ? 2 : 1;
    // The two-bit field does not count upwards: 1 means 7 bits and 2 means 6. A W_TXCTRL2 of 0x68
    // gives field 3, hence 8 bits.
    static constexpr int data_bits[4] = {5, 7, 6, 8};
    ssp.data_bits = data_bits[(s->wregs[W_TXCTRL2] >> 5) & 3];
    // With clock 2457600 and a divisor of 14 the result is 2457600 / 16 = 153600; a W_TXCTRL1 of
    // 0x44 then selects 16, giving 9600 baud. Adding 2 also keeps a zero divisor from dividing by
    // zero.
    int speed = s->clock / ((s->wregs[W_BRGLO] | s->wregs[W_BRGHI] << 8) + 2);
    static constexpr int clock_divisor[4] = {1, 16, 32, 64};
    ssp.speed = speed / clock_divisor[s->wregs[W_TXCTRL1] >> 6];
    chardev_ioctl(s->chr, CHR_IOCTL_SERIAL_SET_PARAMS, &ssp);
}

void handle_kbd_command(ESCCChannel *s, uint8_t val)
{
    // Tested ahead of the switch because the byte after command 0x0e is data: an LED value of 0x01
    // must not be taken for a reset.
    if (s->led_mode) {  // the LED byte
        s->led_mode = 0;
        return;
    }
    switch (val) {
    case 0x01:  // reset: the type code
        // Emptying the queue first makes the reply the next thing the guest reads, ahead of older
        // key codes.
        clear_queue(s);
        put_queue(s, 0xff);
        put_queue(s, 0x04);
        put_queue(s, 0x7f);
        break;
    case 0x0e:
        s->led_mode = 1;
        break;
    case 0x07:
    case 0x0f:  // layout
        clear_queue(s);
        put_queue(s, 0xfe);
        put_queue(s, 0x00);
        break;
    default:
        break;
    }
}

void escc_ctrl_write(ESCCState *serial, ESCCChannel *s, uint8_t val)
{
    uint32_t newreg = 0;
    switch (s->reg) {
    case W_CMD:
        newreg = val & CMD_PTR_MASK;
        switch (val & CMD_CMD_MASK) {
        // Writing 0x0b here gives pointer 3 plus 8, so the next control access reaches register
        // 11.
        case CMD_HI:
            newreg |= CMD_HI;
            break;
        case CMD_CLR_TXINT:
            clr_txint(s);
            break;
        case CMD_CLR_IUS:
            // Ends one service per command, receive first. The else matters: clr_rxint may put a
            // waiting transmit interrupt in service, and a second plain test would clear that one
            // as well.
            if (s->rxint_under_svc)
                clr_rxint(s);
            else if (s->txint_under_svc)
                clr_txint(s);
            break;
        default:
            break;
        }
        break;
    case W_TXCTRL1:
    case W_TXCTRL2:
        s->wregs[s->reg] = val;
        escc_update_parameters(s);
        break;
    // The divisor bytes are copied to rregs too, so the guest can read back what it wrote.
    case W_BRGLO:
    case W_BRGHI:
        s->wregs[s->reg] = val;
        s->rregs[s->reg] = val;
        escc_update_parameters(s);
        break;
    case W_MINTR:
        switch (val & MINTR_RST_MASK) {
        // chn[0] is channel B and chn[1] is channel A, as numbered in escc_init.
        case MINTR_RST_B:
            escc_reset_chn(&serial->chn[0]);
            return;
        case MINTR_RST_A:
            escc_reset_chn(&serial->chn[1]);
            return;
        case MINTR_RST_ALL:
            escc_reset(&serial->busdev.odev);
            return;
        default:
            break;
        }
        break;
    default:
        s->wregs[s->reg] = val;
        break;
    }
    // Only a write to register 0 can leave a non-zero pointer. After a write to another register
    // the pointer returns to 0, so each register access needs its own selection.
    s->reg = s->reg == 0 ? newreg : 0;
}

uint32_t escc_mem_readb(void *opaque, uint64_t addr)
{
    auto *serial = static_cast<ESCCState *>(opaque);
    // With it_shift 1, offset 0 is channel B control, 2 is B data, 4 is A control and 6 is A data.
    ESCCChannel *s = &serial->chn[(addr >> (serial->it_shift + 1)) & 1];
    if (((addr >> serial->it_shift) & 1) == 0) {
        uint8_t ret = s->rregs[s->reg];
        s->reg = 0;
        return ret;
    }
    // The status bit and interrupt are cleared before the byte is taken, because get_queue sets
    // both again when more bytes are queued. Clearing afterwards would leave the rest of the queue
    // unannounced.
    s->rregs[R_STATUS] &= ~STATUS_RXAV;
    clr_rxint(s);
    uint8_t ret = (s->type == ESCC_KBD || s->type == ESCC_MOUSE) ? get_queue(s) : s->rx;
    // The back-end is told last: it may deliver a new byte at once, which would replace rx before
    // it had been read.
    if (s->chr)
        chardev_accept_input(s->chr);
    return ret;
}

void escc_mem_writeb(void *opaque, uint64_t addr, uint32_t value)
{
    auto *serial = static_cast<ESCCState *>(opaque);
    ESCCChannel *s = &serial->chn[(addr >> (serial->it_shift + 1)) & 1];
    uint8_t val = uint8_t(value);
    if (((addr >> serial->it_shift) & 1) == 0) {
        escc_ctrl_write(serial, s, val);
        return;
    }
    // Sending takes no emulated time. The byte is handed on within this call, then the empty and
    // all-sent bits are set and the transmit interrupt is raised, so the guest never waits for a
    // busy transmitter.
    s->tx = val;
    if (s->wregs[W_TXCTRL2] & TXCTRL2_TXEN) {
        if (s->chr)
            chardev_write(s->chr, &s->tx, 1);
        else if (s->type == ESCC_KBD && !s->disabled)
            handle_kbd_command(s, val);
    }
    s->rregs[R_STATUS] |= STATUS_TXEMPTY;
    s->rregs[R_SPEC] |= SPEC_ALLSENT;
    set_txint(s);
}

// Offers room for one byte at most: the receiver must be enabled and the previous byte read, since
// rx holds a single byte. serial_receive1 therefore looks at buf[0] alone.
int serial_can_receive(void *opaque)
{
    auto *s = static_cast<ESCCChannel *>(opaque);
    return (s->wregs[W_RXCTRL] & RXCTRL_RXEN) && !(s->rregs[R_STATUS] & STATUS_RXAV);
}

void serial_receive1(void *opaque, const uint8_t *buf, int size)
{
    if (size > 0)
        serial_receive_byte(static_cast<ESCCChannel *>(opaque), buf[0]);
}

void serial_event(void *opaque, int event)
{
    auto *s = static_cast<ESCCChannel *>(opaque);
    if (event == CHR_EVENT_BREAK) {
        s->rregs[R_STATUS] |= STATUS_BRK;
        escc_update_irq(s);
    }
}

void sunkbd_event(void *opaque, int ch)
{
    auto *s = static_cast<ESCCChannel *>(opaque);
    int release = ch & 0x80;
    switch (ch) {
    case 0x3a:  // caps lock press: the second of two presses is dropped
        // Bit 0 flips on a press and bit 1 on a release. From 0, two full strokes give 1 (press
        // sent), 3 (release dropped), 2 (press dropped) and 0 (release sent), so the guest sees
        // one long press spanning both strokes. Num lock works the same way.
        s->caps_lock_mode ^= 1;
        if (s->caps_lock_mode == 2)
            return;
        break;
    case 0x45:
        s->num_lock_mode ^= 1;
        if (s->num_lock_mode == 2)
            return;
        break;
    case 0xba:  // caps lock release: the first of two releases is dropped
        s->caps_lock_mode ^= 2;
        if (s->caps_lock_mode == 3)
            return;
        break;
    case 0xc5:
        s->num_lock_mode ^= 2;
        if (s->num_lock_mode == 3)
            return;
        break;
    case 0xe0:
        // The prefix queues nothing itself; it selects the other table for the next code and is
        // then forgotten.
        s->e0_mode = 1;
        return;
    default:
        break;
    }
    uint8_t code;
    if (s->e0_mode) {
        s->e0_mode = 0;
        code = sunkbd_e0_keycodes[ch & 0x7f];
    } else {
        code = sunkbd_keycodes[ch & 0x7f];
    }
    // Bit 7 marks a release on both sides, so it is masked off for the table lookup and put back
    // here.
    put_queue(s, code | release);
}

int clamp127(int v) { return v > 127 ? 127 : v < -127 ? -127 : v; }

// Queues a five-byte packet, with all movement in the first pair of deltas and zeros in the
// second. In the start byte a cleared button bit means pressed: buttons 1 gives 0x83, buttons 3
// gives 0x82. A dx of 200 is sent as 0x7f, and a dy of 5, its sign flipped, as 0xfb.
void sunmouse_event(void *opaque, int dx, int dy, int, int buttons)
{
    auto *s = static_cast<ESCCChannel *>(opaque);
    int ch = 0x87;  // start byte, no button pressed
    if (buttons & 1)
        ch ^= 0x4;
    if (buttons & 2)
        ch ^= 0x1;
    if (buttons & 4)
        ch ^= 0x2;
    put_queue(s, ch);
    put_queue(s, clamp127(dx) & 0xff);
    put_queue(s, clamp127(-dy) & 0xff);
    put_queue(s, 0);
    put_queue(s, 0);
}

// The properties must already be set, as this reads the types, back-ends, frequency and it_shift.
// Interrupt outputs are created in array order, so output 0 belongs to channel B and output 1 to
// channel A.
int escc_init(SysBusDevice *dev)
{
    auto *s = odev_outer<ESCCState>(&dev->odev);
    for (int i = 0; i < 2; i++) {
        ESCCChannel &c = s->chn[i];
        c.disabled = int(s->disabled);
        sysbus_init_irq(dev, &c.irq);
        c.chn = 1 - i;
        // Halved here once, so escc_update_parameters can divide by the divisor plus 2 with no
        // further factor.
        c.clock = int(s->frequency / 2);
        if (c.chr)
            chardev_set_handlers(c.chr, serial_can_receive, serial_receive1, serial_event, &c);
    }
    s->chn[0].otherchn = &s->chn[1];
    s->chn[1].otherchn = &s->chn[0];
    static const IoMemReadFn reads[3] = {escc_mem_readb, nullptr, nullptr};
    static const IoMemWriteFn writes[3] = {escc_mem_writeb, nullptr, nullptr};
    s->mmio_index = io_mem_register(reads, writes, s);
    // Four ports spaced 1 << it_shift bytes apart: it_shift 1 makes the region 8 bytes long.
    sysbus_init_mmio(dev, 4u << s->it_shift, s->mmio_index);
    if (s->chn[0].type == ESCC_MOUSE)
        s->mouse = input_add_mouse_handler(sunmouse_event, &s->chn[0], 0, "ORVA Sun Mouse");
    if (s->chn[1].type == ESCC_KBD)
        input_set_keyboard_handler(sunkbd_event, &s->chn[1]);
    // Has to follow the loop, since the reset status depends on each channel's disabled flag.
    escc_reset(&dev->odev);
    return 0;
}

int escc_exit(DeviceState *dev)
{
    auto *s = odev_outer<ESCCState>(dev);
    if (s->mouse)
        input_remove_mouse_handler(s->mouse);
    for (ESCCChannel &c : s->chn)
        if (c.chr)
            chardev_set_handlers(c.chr, nullptr, nullptr, nullptr, nullptr);
    io_mem_unregister(s->mmio_index);
    return 0;
}

const StateField escc_chn_fields[] = {
    u32("vmstate_dummy", offsetof(ESCCChannel, vmstate_dummy)),
    u32("reg", offsetof(ESCCChannel, reg)),
    u32("rxint", offsetof(ESCCChannel, rxint)),
    u32("txint", offsetof(ESCCChannel, txint)),
    u32("rxint_under_svc", offsetof(ESCCChannel, rxint_under_svc)),
    u32("txint_under_svc", offsetof(ESCCChannel, txint_under_svc)),
    u8("rx", offsetof(ESCCChannel, rx)),
    u8("tx", offsetof(ESCCChannel, tx)),
    buffer("wregs", offsetof(ESCCChannel, wregs), ESCC_SERIAL_REGS),
    buffer("rregs", offsetof(ESCCChannel, rregs), ESCC_SERIAL_REGS),
    {},
};

const StateDescription vmstate_escc_chn = {
    .name = "escc_chn", .version_id = 2, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .fields = escc_chn_fields};

const StateField escc_fields[] = {
    {.name = "chn", .offset = offsetof(ESCCState, chn), .size = sizeof(ESCCChannel), .count = 2,
     .flags = FIELD_STRUCT | FIELD_ARRAY, .sub = &vmstate_escc_chn, .first_version = 2},
    {},
};

// The register pointer selects one of sixteen registers: a stream with another is refused.
int escc_post_load(void *opaque, int)
{
    auto *s = static_cast<ESCCState *>(opaque);
    for (ESCCChannel &c : s->chn) {
        // reg indexes rregs and wregs directly, so a larger value would reach outside the arrays.
        // It is set to 0 before failing, which leaves the channel with a usable pointer.
        if (c.reg >= ESCC_SERIAL_REGS) {
            c.reg = 0;
            return -EINVAL;
        }
    }
    // The line level is not among the saved fields and is worked out afresh. This waits until both
    // channels have been checked, because each level depends on the two together.
    for (ESCCChannel &c : s->chn)
        escc_update_irq(&c);
    return 0;
}

const DeviceProperty escc_props[] = {
    ODEV_PROP("frequency", prop_type_uint32, ESCCState, frequency, nullptr),
    ODEV_PROP("it_shift", prop_type_uint32, ESCCState, it_shift, nullptr),
    ODEV_PROP("disabled", prop_type_uint32, ESCCState, disabled, nullptr),
    ODEV_PROP("chnBtype", prop_type_uint32, ESCCState, chn[0].type, nullptr),
    ODEV_PROP("chnAtype", prop_type_uint32, ESCCState, chn[1].type, nullptr),
    ODEV_PROP("chrB", prop_type_chr, ESCCState, chn[0].chr, nullptr),
    ODEV_PROP("chrA", prop_type_chr, ESCCState, chn[1].chr, nullptr),
    ODEV_PROP_END,
};

SysBusDeviceKind escc_kind = {
    .odev = {.name = "escc", .size = sizeof(ESCCState), .props = escc_props, .reset = escc_reset,
             .vmsd = &vmstate_escc, .exit = escc_exit},
    .init = escc_init,
};

void escc_register() { sysbus_register_withprop(&escc_kind); }

__attribute__((constructor)) void escc_module() { module_init_add(escc_register, MODULE_INIT_DEVICE); }

}  // namespace

const StateDescription vmstate_escc = {
    .name = "escc", .version_id = 2, .minimum_version_id = 1, .minimum_version_id_old = 1,
    .post_load = escc_post_load, .fields = escc_fields};

namespace {

// An "escc" with its channel kinds and back-ends, initialised; output 0 is channel B's line.
SysBusDevice *escc_make(int disabled, int clock, int it_shift, uint32_t type_a, uint32_t type_b, CharDevice *chr_a,
                        CharDevice *chr_b)
{
    DeviceState *dev = odev_create(odev_main_system_bus(), "escc");
    odev_prop_set_uint32(dev, "disabled", uint32_t(disabled));
    odev_prop_set_uint32(dev, "frequency", uint32_t(clock));
    odev_prop_set_uint32(dev, "it_shift", uint32_t(it_shift));
    odev_prop_set_chr(dev, "chrB", chr_b);
    odev_prop_set_chr(dev, "chrA", chr_a);
    odev_prop_set_uint32(dev, "chnBtype", type_b);
    odev_prop_set_uint32(dev, "chnAtype", type_a);
    // Initialisation comes after all the property calls because escc_init reads their values.
    odev_init_or_exit(dev);
    return sysbus_from_odev(dev);
}

}  // namespace

int escc_create(uint64_t base, IrqLine *irqA, IrqLine *irqB, CharDevice *chrA, CharDevice *chrB, int clock,
                int it_shift)
{
    SysBusDevice *sb = escc_make(0, clock, it_shift, ESCC_SERIAL, ESCC_SERIAL, chrA, chrB);
    sysbus_connect_irq(sb, 0, irqB);
    sysbus_connect_irq(sb, 1, irqA);
    // A base of 0 leaves the region unmapped; the returned index lets the caller place it.
    if (base)
        sysbus_mmio_map(sb, 0, base);
    return odev_outer<ESCCState>(&sb->odev)->mmio_index;
}

// Channel A becomes the keyboard and channel B the mouse, both on the same line. A non-zero
// disabled makes the keyboard ignore commands and changes the reset status of both channels.
void escc_create_sun_input(uint64_t base, IrqLine *irq, int disabled, int clock, int it_shift)
{
    SysBusDevice *sb = escc_make(disabled, clock, it_shift, ESCC_KBD, ESCC_MOUSE, nullptr, nullptr);
    sysbus_connect_irq(sb, 0, irq);
    sysbus_connect_irq(sb, 1, irq);
    sysbus_mmio_map(sb, 0, base);
}
