// The 16550A UART core (registers, FIFOs, interrupt identification, transmit timing, modem
// lines, saved state) and its three forms: the "isa-serial" device, the device-less port-mapped
// UART and the memory-mapped UART.
#include "hw/pc/serial.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/module.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/core/isa.h"
#include "state/savevm.h"

namespace {

constexpr int64_t SERIAL_MODEM_POLL_NS = 10 * 1000 * 1000;  // 100 polls a second
constexpr int SERIAL_TIMEOUT_CHARS = 4;                    // character timeout after 4 idle characters

// The three UART timers run on this same clock, so deadlines computed from it can be passed to
// timer_arm directly.
int64_t serial_now() { return clock_read(vm_clock); }

// Leaves the trigger level itl alone; only serial_write_fcr sets it.
void fifo_clear(SerialFifo *f)
{
    for (uint8_t &b : f->data)
        b = 0;
    f->count = 0;
    f->head = 0;
    f->tail = 0;
}

// False when the FIFO is full: the byte is not stored.
bool fifo_put(SerialFifo *f, uint8_t value)
{
    if (f->count >= UART_FIFO_LENGTH)
        return false;
    f->data[f->head] = value;
    // The head wraps to 0 after the last slot. Head and tail are equal both when empty and when
    // full, so count is what decides.
    f->head = (f->head + 1) % UART_FIFO_LENGTH;
    f->count++;
    return true;
}

uint8_t fifo_get(SerialFifo *f)
{
    // A guest that reads an empty receive FIFO gets 0, and the indices don't move.
    if (f->count == 0)
        return 0;
    uint8_t value = f->data[f->tail];
    f->tail = (f->tail + 1) % UART_FIFO_LENGTH;
    f->count--;
    return value;
}

bool fifo_mode(const SerialState *s) { return s->fcr & UART_FCR_FE; }

// Works out the one interrupt to report from the current registers and drives the line to match,
// so it must run after a change to any of them. The order of the tests is the priority: a lower
// source shows up only once the higher ones are cleared.
void serial_update_irq(SerialState *s)
{
    uint8_t id = UART_IIR_NO_INT;
    if ((s->ier & UART_IER_RLSI) && (s->lsr & UART_LSR_INT_ANY))
        id = UART_IIR_RLSI;
    else if ((s->ier & UART_IER_RDI) && s->timeout_ipending)
        id = UART_IIR_CTI;
    else if ((s->ier & UART_IER_RDI) && (s->lsr & UART_LSR_DR) &&
             (!fifo_mode(s) || s->recv_fifo.count >= s->recv_fifo.itl))
        id = UART_IIR_RDI;
    else if ((s->ier & UART_IER_THRI) && s->thr_ipending)
        id = UART_IIR_THRI;
    else if ((s->ier & UART_IER_MSI) && (s->msr & UART_MSR_ANY_DELTA))
        id = UART_IIR_MSI;
    // The upper four bits hold the FIFO-enabled flags set by serial_write_fcr and must survive
    // each change of the identification.
    s->iir = id | (s->iir & 0xf0);
    irq_set_level(s->irq, id != UART_IIR_NO_INT);
}

// Derives the character time from divisor and line control and passes the settings to the
// back-end. With a base of 115200, divisor 12 and 8N1: 115200 / 12 = 9600 baud, 104166 ns a bit,
// times 10 bits gives 1041660 ns.
void serial_update_parameters(SerialState *s)
{
    // The guest writes the divisor one byte at a time, so it can pass through 0; the previous
    // timing then stays.
    if (s->divider == 0)
        return;
    int speed = static_cast<int>(s->baudbase / s->divider);
    int parity = 'N';
    int parity_bits = 0;
    if (s->lcr & UART_LCR_PARITY) {
        parity = (s->lcr & UART_LCR_EPS) ? 'E' : 'O';
        parity_bits = 1;
    }
    // The two word-length bits count up from 5 data bits, so 3 means 8.
    int data_bits = (s->lcr & UART_LCR_WLEN) + 5;
    int stop_bits = (s->lcr & UART_LCR_STOP) ? 2 : 1;
    // A divisor above the baud base gives speed 0: keep the last character time rather than divide by it.
    if (speed == 0)
        return;
    s->char_transmit_time = (1000000000ull / static_cast<unsigned>(speed)) *
                            static_cast<uint64_t>(1 + parity_bits + data_bits + stop_bits);
    SerialSetParams params = {speed, parity, data_bits, stop_bits};
    chardev_ioctl(s->chr, CHR_IOCTL_SERIAL_SET_PARAMS, &params);
}

// Reads the modem lines from the back-end into the MSR and records what changed. The timer is
// cancelled first because this also runs from register accesses, and is armed again only while
// polling is on.
void serial_update_msl(SerialState *s)
{
    timer_cancel(s->modem_status_poll);
    int flags = 0;
    if (chardev_ioctl(s->chr, CHR_IOCTL_SERIAL_GET_TIOCM, &flags) == -ENOTSUP) {
        // A back-end without modem lines is not asked again: -1 turns off polling and the MSR
        // refresh until serial_reset sets it back to 0.
        s->poll_msl = -1;
        return;
    }
    uint8_t omsr = s->msr;
    s->msr = (flags & CHR_TIOCM_CTS) ? s->msr | UART_MSR_CTS : s->msr & ~UART_MSR_CTS;
    s->msr = (flags & CHR_TIOCM_DSR) ? s->msr | UART_MSR_DSR : s->msr & ~UART_MSR_DSR;
    s->msr = (flags & CHR_TIOCM_CAR) ? s->msr | UART_MSR_DCD : s->msr & ~UART_MSR_DCD;
    s->msr = (flags & CHR_TIOCM_RI) ? s->msr | UART_MSR_RI : s->msr & ~UART_MSR_RI;
    if (s->msr != omsr) {
        // Each line's change bit sits four places below the line itself, so CTS going from 0 to 1
        // (0x10) yields 0x01.
        uint8_t delta = static_cast<uint8_t>(((s->msr ^ omsr) >> 4) & UART_MSR_ANY_DELTA);
        // Ring indication reports the trailing edge only: RI going from 1 to 0.
        if (!((omsr & UART_MSR_RI) && !(s->msr & UART_MSR_RI)))
            delta &= ~UART_MSR_TERI;
        // Changes are merged with earlier ones, so one the guest hasn't read yet isn't lost;
        // reading the MSR clears them.
        s->msr |= delta;
        serial_update_irq(s);
    }
    // The value is 1 only while the guest has modem-status interrupts enabled; otherwise the lines
    // are read on demand.
    if (s->poll_msl == 1)
        timer_arm(s->modem_status_poll, serial_now() + SERIAL_MODEM_POLL_NS);
}

void serial_modem_poll_tick(void *opaque) { serial_update_msl(static_cast<SerialState *>(opaque)); }

// Takes bytes from the back-end and, in loopback, from serial_transmit. The interrupt is evaluated
// once, after the whole batch is stored.
void serial_receive_bytes(SerialState *s, const uint8_t *buf, int size)
{
    if (fifo_mode(s)) {
        for (int i = 0; i < size; i++)
            if (!fifo_put(&s->recv_fifo, buf[i]))
                s->lsr |= UART_LSR_OE;  // a full FIFO loses the byte, as the chip does
        s->lsr |= UART_LSR_DR;
        // Each arrival restarts the idle period, so the timeout fires only after a pause: four
        // characters at 9600 baud 8N1 are about 4.2 ms.
        timer_arm(s->fifo_timeout_timer, serial_now() + int64_t(s->char_transmit_time) * SERIAL_TIMEOUT_CHARS);
    } else if (size > 0) {
        // Without the FIFO there is one holding register, so only the first byte is kept;
        // serial_can_receive offers room for no more than one in this mode.
        s->rbr = buf[0];
        s->lsr |= UART_LSR_DR;
    }
    serial_update_irq(s);
}

// Moves one byte into the shift register and on to the back-end or, in loopback, the receiver. A
// guest write calls it directly, so a byte written to an idle transmitter has left before the
// write returns.
void serial_transmit(SerialState *s)
{
    if (fifo_mode(s)) {
        // A FIFO emptied by a reset leaves nothing to send: never invent a byte.
        if (s->xmit_fifo.count == 0) {
            s->lsr |= UART_LSR_THRE;
        } else {
            s->tsr = fifo_get(&s->xmit_fifo);
            if (s->xmit_fifo.count == 0)
                s->lsr |= UART_LSR_THRE;
            if (s->mcr & UART_MCR_LOOP)
                serial_receive_bytes(s, &s->tsr, 1);
            else
                chardev_write(s->chr, &s->tsr, 1);  // a byte the back-end refuses is lost
        }
    } else {
        s->tsr = s->thr;
        s->lsr |= UART_LSR_THRE;
        if (s->mcr & UART_MCR_LOOP)
            serial_receive_bytes(s, &s->tsr, 1);
        else
            chardev_write(s->chr, &s->tsr, 1);
    }
    // The byte has already been delivered; what is timed is the gap before the next one in the
    // FIFO.
    int64_t now = serial_now();
    s->last_xmit_ts = now;
    if (!(s->lsr & UART_LSR_THRE)) {
        timer_arm(s->transmit_timer, now + int64_t(s->char_transmit_time));
    } else {
        // Nothing is left to send, so the transmitter reports itself fully empty and the transmit
        // interrupt becomes pending.
        s->lsr |= UART_LSR_TEMT;
        s->thr_ipending = 1;
        serial_update_irq(s);
    }
}

void serial_transmit_tick(void *opaque) { serial_transmit(static_cast<SerialState *>(opaque)); }

void serial_timeout_tick(void *opaque)
{
    auto *s = static_cast<SerialState *>(opaque);
    // If the guest has emptied the FIFO in the meantime, there is nothing to time out.
    if (s->recv_fifo.count) {
        s->timeout_ipending = 1;
        serial_update_irq(s);
    }
}

// Applies a FIFO control write: resets first, then mode and trigger level, and last the interrupt,
// which depends on them.
void serial_write_fcr(SerialState *s, uint8_t v)
{
    // Rewriting the stored value has no effect, which matters to serial_post_load: it needs the
    // old fcr still in place to see a change.
    if (v == s->fcr)
        return;
    // Turning the FIFOs on or off empties both, so bytes from one mode don't surface in the other.
    if ((v ^ s->fcr) & UART_FCR_FE)
        v |= UART_FCR_RFR | UART_FCR_XFR;
    if (v & UART_FCR_RFR) {
        // The timeout belongs to the bytes being discarded, so both its timer and its pending flag
        // go with them.
        timer_cancel(s->fifo_timeout_timer);
        s->timeout_ipending = 0;
        fifo_clear(&s->recv_fifo);
        // The data LSR reported is gone with the FIFO; left set, the next read would hand the
        // guest a byte that never arrived.
        if ((v | s->fcr) & UART_FCR_FE)
            s->lsr &= ~UART_LSR_DR;
    }
    if (v & UART_FCR_XFR)
        fifo_clear(&s->xmit_fifo);
    if (v & UART_FCR_FE) {
        s->iir |= UART_IIR_FE;
        static constexpr uint8_t levels[4] = {1, 4, 8, 14};
        // The top two bits choose the trigger level: 0xc1 >> 6 = 3, so the interrupt waits for 14
        // bytes.
        s->recv_fifo.itl = levels[v >> 6];
    } else {
        s->iir &= ~UART_IIR_FE;
    }
    s->fcr = v & UART_FCR_KEPT;
    serial_update_irq(s);
}

int serial_can_receive(void *opaque)
{
    auto *s = static_cast<SerialState *>(opaque);
    if (fifo_mode(s)) {
        // Offers room only up to the trigger level, giving the guest a chance to answer the
        // interrupt: with a level of 8, a count of 3 gives 5 and a count of 8 gives 0. Above the
        // level it offers one byte at a time.
        if (s->recv_fifo.count < UART_FIFO_LENGTH)
            return s->recv_fifo.count <= s->recv_fifo.itl ? s->recv_fifo.itl - s->recv_fifo.count : 1;
        return 0;
    }
    // Without the FIFO there is room for one byte, once the guest has read the previous one.
    return !(s->lsr & UART_LSR_DR);
}

void serial_receive(void *opaque, const uint8_t *buf, int size)
{
    serial_receive_bytes(static_cast<SerialState *>(opaque), buf, size);
}

void serial_event(void *opaque, int event)
{
    auto *s = static_cast<SerialState *>(opaque);
    if (event != CHR_EVENT_BREAK)
        return;
    // A break is received as a zero byte with the break bit set. It goes to both the holding
    // register and the FIFO, so the guest finds it in either mode.
    s->rbr = 0;
    if (!fifo_put(&s->recv_fifo, 0))
        s->lsr |= UART_LSR_OE;
    s->lsr |= UART_LSR_BI | UART_LSR_DR;
    serial_update_irq(s);
}

void serial_pre_save(void *opaque)
{
    auto *s = static_cast<SerialState *>(opaque);
    // The register travels in a separate field because loading it straight into fcr would make
    // serial_write_fcr see no change and return early.
    s->fcr_vmstate = s->fcr;
}

int serial_post_load(void *opaque, int version_id)
{
    auto *s = static_cast<SerialState *>(opaque);
    // Streams before version 3 have no FIFO control field, so the FIFOs come up disabled.
    if (version_id < 3)
        s->fcr_vmstate = 0;
    // Through the register write, so FIFO resets, trigger level and IIR FIFO bits follow.
    serial_ioport_write(s, 2, s->fcr_vmstate);
    return 0;
}

template <typename T> StateField serial_field(const char *name, size_t offset, const StateFieldType *type,
                                              int first_version = 0)
{
    return {.name = name, .offset = offset, .size = sizeof(T), .type = type, .flags = FIELD_SINGLE,
            .first_version = first_version};
}

// The FIFO contents and timers are not part of the saved state; mode and trigger level are rebuilt
// from fcr_vmstate after a load.
const StateField serial_fields[] = {
    serial_field<uint16_t>("divider", offsetof(SerialState, divider), &vmstate_info_uint16, 2),
    serial_field<uint8_t>("rbr", offsetof(SerialState, rbr), &vmstate_info_uint8),
    serial_field<uint8_t>("ier", offsetof(SerialState, ier), &vmstate_info_uint8),
    serial_field<uint8_t>("iir", offsetof(SerialState, iir), &vmstate_info_uint8),
    serial_field<uint8_t>("lcr", offsetof(SerialState, lcr), &vmstate_info_uint8),
    serial_field<uint8_t>("mcr", offsetof(SerialState, mcr), &vmstate_info_uint8),
    serial_field<uint8_t>("lsr", offsetof(SerialState, lsr), &vmstate_info_uint8),
    serial_field<uint8_t>("msr", offsetof(SerialState, msr), &vmstate_info_uint8),
    serial_field<uint8_t>("scr", offsetof(SerialState, scr), &vmstate_info_uint8),
    serial_field<uint8_t>("fcr_vmstate", offsetof(SerialState, fcr_vmstate), &vmstate_info_uint8, 3),
    {},
};

// The UART core set up for any of the three forms: back-end check, timers, reset, back-end
// handlers and the saved state.
void serial_init_core(SerialState *s, int instance)
{
    if (!s->chr) {
        fprintf(stderr, "Can't create serial device, empty char device\n");
        exit(1);
    }
    // The timers come before serial_reset below, which cancels two of them. The caller must have
    // set irq, baudbase and chr by now.
    s->modem_status_poll = timer_alloc(vm_clock, serial_modem_poll_tick, s);
    s->fifo_timeout_timer = timer_alloc(vm_clock, serial_timeout_tick, s);
    s->transmit_timer = timer_alloc(vm_clock, serial_transmit_tick, s);
    reset_handler_add(serial_reset, s);
    chardev_set_handlers(s->chr, serial_can_receive, serial_receive, serial_event, s);
    vmstate_register_description(instance, &vmstate_serial, s);
    serial_reset(s);  // sane registers before the first system reset
}

// Undoes serial_init_core: nothing of the UART is reached after its record is gone.
void serial_exit_core(SerialState *s)
{
    // Timers, reset list, back-end and saved state each hold a pointer to this record, so each has
    // to let go of it.
    for (ClockTimer *t : {s->modem_status_poll, s->fifo_timeout_timer, s->transmit_timer})
        timer_release(t);
    reset_handler_remove(serial_reset, s);
    chardev_set_handlers(s->chr, nullptr, nullptr, nullptr, nullptr);
    vmstate_unregister_description(&vmstate_serial, s);
}

// ---- "isa-serial" ----

struct ISASerialState {
    // The device header is first because init and exit cast a pointer to it back to the whole
    // record.
    ISADeviceState dev;
    uint32_t index;
    uint32_t iobase;
    uint32_t isairq;
    SerialState state;
};
ODEV_CHECK_EMBEDDED(ISASerialState, dev);

struct IsaSerialDefault {
    uint32_t iobase;
    uint32_t irq;
};
// Indexed by port number. Ports 0 and 2 share interrupt 4, and ports 1 and 3 share interrupt 3.
constexpr IsaSerialDefault isa_serial_defaults[MAX_SERIAL_PORTS] = {
    {0x3f8, 4}, {0x2f8, 3}, {0x3e8, 4}, {0x2e8, 3},
};

int isa_serial_next_index;  // ports created with no index given take the next one

int serial_isa_initfn(ISADeviceState *dev)
{
    auto *isa = reinterpret_cast<ISASerialState *>(dev);
    SerialState *s = &isa->state;
    // The property default uint32_t(-1) means not given. The index is settled first because the
    // default port and interrupt are looked up by it.
    if (isa->index == uint32_t(-1))
        isa->index = static_cast<uint32_t>(isa_serial_next_index);
    // Tested after the automatic choice too, so a port beyond the table fails here instead of
    // reading past its end.
    if (isa->index >= MAX_SERIAL_PORTS)
        return -1;
    if (isa->iobase == uint32_t(-1))
        isa->iobase = isa_serial_defaults[isa->index].iobase;
    if (isa->isairq == uint32_t(-1))
        isa->isairq = isa_serial_defaults[isa->index].irq;
    // Ports with an explicit index count as well: if the first port is created with index 2, the
    // next one without an index gets 1.
    isa_serial_next_index++;
    s->baudbase = SERIAL_BAUD_BASE;
    // The interrupt line has to exist before serial_init_core, whose reset lowers it.
    isa_init_irq(dev, &s->irq, static_cast<int>(isa->isairq));
    // The I/O base doubles as the saved-state instance number, which tells the ports apart in a
    // stream.
    serial_init_core(s, static_cast<int>(isa->iobase));
    register_ioport_write(isa->iobase, 8, 1, serial_ioport_write, s);
    register_ioport_read(isa->iobase, 8, 1, serial_ioport_read, s);
    return 0;
}

int serial_isa_exitfn(ISADeviceState *dev)
{
    auto *isa = reinterpret_cast<ISASerialState *>(dev);
    serial_exit_core(&isa->state);
    ioport_reset_range(isa->iobase, 8);
    return 0;
}

// Defaults of uint32_t(-1) mark values serial_isa_initfn fills in. The chardev has no default, so
// it must be supplied.
const DeviceProperty isa_serial_props[] = {
    ODEV_PROP("index", prop_type_uint32, ISASerialState, index, &odev_default<uint32_t, uint32_t(-1)>),
    ODEV_PROP("iobase", prop_type_hex32, ISASerialState, iobase, &odev_default<uint32_t, uint32_t(-1)>),
    ODEV_PROP("irq", prop_type_uint32, ISASerialState, isairq, &odev_default<uint32_t, uint32_t(-1)>),
    ODEV_PROP("chardev", prop_type_chr, ISASerialState, state.chr, nullptr),
    ODEV_PROP_END,
};

ISADeviceKind isa_serial_kind = {
    .odev = {
        .name = "isa-serial",
        .size = sizeof(ISASerialState),
        .props = isa_serial_props,
    },
    .init = serial_isa_initfn,
    .exit = serial_isa_exitfn,
};

void isa_serial_register() { isa_register_kind(&isa_serial_kind); }

// Runs before main and only queues the registration, which takes place in the device stage of
// module start-up.
__attribute__((constructor)) void isa_serial_module() { module_init_add(isa_serial_register, MODULE_INIT_DEVICE); }

// ---- memory-mapped registers ----

template <uint32_t Mask> uint32_t serial_mm_read(void *opaque, uint64_t addr)
{
    // The shift spreads the registers out: with it_shift 2 they are four bytes apart, and offset
    // 0x14 reads register 5. Register values fit in eight bits, so wider reads have zero upper
    // bytes.
    auto *s = static_cast<SerialState *>(opaque);
    return serial_ioport_read(s, static_cast<uint32_t>(addr >> s->it_shift)) & Mask;
}

// Every width writes the byte register.
void serial_mm_write(void *opaque, uint64_t addr, uint32_t value)
{
    auto *s = static_cast<SerialState *>(opaque);
    serial_ioport_write(s, static_cast<uint32_t>(addr >> s->it_shift), value & 0xff);
}

}  // namespace

const StateDescription vmstate_serial = {
    .name = "serial",
    .version_id = 3,
    .minimum_version_id = 2,
    .minimum_version_id_old = 2,
    .post_load = serial_post_load,
    .pre_save = serial_pre_save,
    .fields = serial_fields,
};

// Reads have side effects: they can clear status bits and pending interrupts. The returned value
// is therefore captured before the clearing.
uint32_t serial_ioport_read(void *opaque, uint32_t addr)
{
    auto *s = static_cast<SerialState *>(opaque);
    uint32_t ret = 0;
    switch (addr & 7) {
    case 0:
        // While the divisor latch bit is set, registers 0 and 1 give access to the divisor, and
        // the receive data is left untouched.
        if (s->lcr & UART_LCR_DLAB) {
            ret = s->divider & 0xff;
            break;
        }
        if (fifo_mode(s)) {
            ret = fifo_get(&s->recv_fifo);
            // Data-ready falls only with the last byte. If bytes remain, the idle period starts
            // again, so a guest that stops reading midway gets another timeout interrupt.
            if (s->recv_fifo.count == 0)
                s->lsr &= ~(UART_LSR_DR | UART_LSR_BI);
            else
                timer_arm(s->fifo_timeout_timer,
                          serial_now() + int64_t(s->char_transmit_time) * SERIAL_TIMEOUT_CHARS);
            s->timeout_ipending = 0;
        } else {
            ret = s->rbr;
            s->lsr &= ~(UART_LSR_DR | UART_LSR_BI);
        }
        serial_update_irq(s);
        // In loopback the received bytes come from the UART's own transmitter, so the back-end
        // isn't asked for more.
        if (!(s->mcr & UART_MCR_LOOP))
            chardev_accept_input(s->chr);  // room again: let the back-end deliver more
        break;
    case 1:
        ret = (s->lcr & UART_LCR_DLAB) ? (s->divider >> 8) & 0xff : s->ier;
        break;
    case 2:
        ret = s->iir;
        // Reading the identification acknowledges the transmit interrupt; the value returned still
        // shows what was pending.
        s->thr_ipending = 0;
        serial_update_irq(s);
        break;
    case 3:
        ret = s->lcr;
        break;
    case 4:
        ret = s->mcr;
        break;
    case 5:
        ret = s->lsr;
        // The break bit is reported once and then dropped, which may also lower the interrupt it
        // raised.
        if (s->lsr & UART_LSR_BI) {
            s->lsr &= ~UART_LSR_BI;
            serial_update_irq(s);
        }
        break;
    case 6:
        if (s->mcr & UART_MCR_LOOP) {
            // The outputs wired back: RTS to CTS, DTR to DSR, OUT1 to RI, OUT2 to DCD.
            ret = ((s->mcr & 0x0c) << 4) | ((s->mcr & 0x02) << 3) | ((s->mcr & 0x01) << 5);
        } else {
            // The lines are sampled at the moment of the read, so the guest sees current values
            // even when polling is off.
            if (s->poll_msl >= 0)
                serial_update_msl(s);
            ret = s->msr;
            if (s->msr & UART_MSR_ANY_DELTA) {
                // The change bits are cleared by the read; the line states stay.
                s->msr &= ~UART_MSR_ANY_DELTA;
                serial_update_irq(s);
            }
        }
        break;
    case 7:
        ret = s->scr;
        break;
    }
    return ret;
}

void serial_ioport_write(void *opaque, uint32_t addr, uint32_t value)
{
    auto *s = static_cast<SerialState *>(opaque);
    uint8_t v = static_cast<uint8_t>(value);
    switch (addr & 7) {
    case 0:
        if (s->lcr & UART_LCR_DLAB) {
            s->divider = static_cast<uint16_t>((s->divider & 0xff00) | v);
            serial_update_parameters(s);
            break;
        }
        s->thr = v;
        if (fifo_mode(s)) {
            fifo_put(&s->xmit_fifo, v);  // a byte written to a full FIFO is lost
            s->lsr &= ~(UART_LSR_THRE | UART_LSR_TEMT);
        } else {
            s->lsr &= ~UART_LSR_THRE;
        }
        // Dropping the pending interrupt before sending lowers its request, and serial_transmit
        // sets it again when the byte is gone, so the guest gets a fresh one for each byte.
        s->thr_ipending = 0;
        serial_update_irq(s);
        serial_transmit(s);
        break;
    case 1:
        if (s->lcr & UART_LCR_DLAB) {
            s->divider = static_cast<uint16_t>((s->divider & 0x00ff) | (v << 8));
            serial_update_parameters(s);
            break;
        }
        s->ier = v & 0x0f;
        // Modem lines are polled only while their interrupt is enabled, and never for a back-end
        // that reported no support.
        if (s->poll_msl >= 0) {
            if (s->ier & UART_IER_MSI) {
                s->poll_msl = 1;
                serial_update_msl(s);
            } else {
                timer_cancel(s->modem_status_poll);
                s->poll_msl = 0;
            }
        }
        // A guest that enables the transmit interrupt while the transmitter is idle gets it at
        // once; drivers rely on this to start sending.
        if (s->lsr & UART_LSR_THRE) {
            s->thr_ipending = 1;
            serial_update_irq(s);
        }
        break;
    case 2:
        serial_write_fcr(s, v);
        break;
    case 3: {
        s->lcr = v;
        serial_update_parameters(s);
        // Bit 6 holds the line in break. The back-end hears only about changes, so rewriting the
        // format with the bit unchanged sends nothing.
        int break_enable = (v >> 6) & 1;
        if (break_enable != s->last_break_enable) {
            s->last_break_enable = break_enable;
            chardev_ioctl(s->chr, CHR_IOCTL_SERIAL_SET_BREAK, &break_enable);
        }
        break;
    }
    case 4: {
        uint8_t old_mcr = s->mcr;
        s->mcr = v & 0x1f;
        // In loopback the outputs are cut off from the outside, so nothing is passed on. Leaving
        // loopback changes the register and so brings the real lines up to date.
        if ((s->mcr & UART_MCR_LOOP) || s->poll_msl < 0 || old_mcr == s->mcr)
            break;
        int flags = 0;
        // The current flags are fetched first so that only RTS and DTR change.
        chardev_ioctl(s->chr, CHR_IOCTL_SERIAL_GET_TIOCM, &flags);
        flags &= ~(CHR_TIOCM_RTS | CHR_TIOCM_DTR);
        if (s->mcr & UART_MCR_RTS)
            flags |= CHR_TIOCM_RTS;
        if (s->mcr & UART_MCR_DTR)
            flags |= CHR_TIOCM_DTR;
        chardev_ioctl(s->chr, CHR_IOCTL_SERIAL_SET_TIOCM, &flags);
        // The lines the far end drives may follow ours: look again after one character.
        timer_arm(s->modem_status_poll, serial_now() + int64_t(s->char_transmit_time));
        break;
    }
    case 5:
    case 6:
        break;  // line and modem status are read-only
    case 7:
        s->scr = v;
        break;
    }
}

// Returns the registers to their power-on values but keeps the wiring: irq, chr and baudbase
// belong to the creator.
void serial_reset(void *opaque)
{
    auto *s = static_cast<SerialState *>(opaque);
    s->divider = 12;  // 9600 baud
    s->rbr = 0;
    s->ier = 0;
    s->iir = UART_IIR_NO_INT;
    s->lcr = 0;
    s->lsr = UART_LSR_TEMT | UART_LSR_THRE;
    // CTS, DSR and DCD read as active until the back-end reports otherwise, so a back-end without
    // modem lines looks connected.
    s->msr = UART_MSR_DCD | UART_MSR_DSR | UART_MSR_CTS;
    s->mcr = UART_MCR_OUT2;
    s->scr = 0;
    s->tsr = 0;
    // Ten bits at 9600 baud, 1041660 ns, which fits the divisor above.
    s->char_transmit_time = (1000000000ull / 9600) * 10;
    // A back-end marked as having no modem lines is tried again after a reset.
    s->poll_msl = 0;
    fifo_clear(&s->recv_fifo);
    fifo_clear(&s->xmit_fifo);
    // Bytes queued before the reset are gone; their timers must not fire on the new state.
    timer_cancel(s->transmit_timer);
    timer_cancel(s->fifo_timeout_timer);
    s->timeout_ipending = 0;
    s->last_xmit_ts = serial_now();
    s->thr_ipending = 0;
    s->last_break_enable = 0;
    irq_lower(s->irq);
}

void serial_set_baud_base(SerialState *s, uint32_t frequency)
{
    // The divisor stays the same, so speed and character time have to be recomputed from the new
    // base.
    s->baudbase = frequency;
    serial_update_parameters(s);
}

SerialState *serial_isa_create(int index, CharDevice *chr)
{
    ISADeviceState *dev = isa_new_device("isa-serial");
    // Properties have to be set before odev_init, which runs serial_isa_initfn on them.
    odev_prop_set_uint32(&dev->odev, "index", static_cast<uint32_t>(index));
    odev_prop_set_chr(&dev->odev, "chardev", chr);
    if (odev_init(&dev->odev) < 0)
        return nullptr;
    // The result points inside the device record, so it lives as long as the device and must not
    // be freed on its own.
    return &reinterpret_cast<ISASerialState *>(dev)->state;
}

SerialState *serial_legacy_create(uint32_t base, IrqLine *irq, uint32_t baudbase, CharDevice *chr)
{
    auto *s = static_cast<SerialState *>(mem_alloc_zeroed(sizeof(SerialState)));
    // serial_init_core uses these fields at once, and the ports are registered after it, so the
    // guest can't reach a UART that is half set up.
    s->irq = irq;
    s->baudbase = baudbase;
    s->chr = chr;
    serial_init_core(s, static_cast<int>(base));
    register_ioport_write(base, 8, 1, serial_ioport_write, s);
    register_ioport_read(base, 8, 1, serial_ioport_read, s);
    return s;
}

SerialState *serial_mm_create(uint64_t base, int it_shift, IrqLine *irq, uint32_t baudbase, CharDevice *chr,
                              int ioregister)
{
    auto *s = static_cast<SerialState *>(mem_alloc_zeroed(sizeof(SerialState)));
    s->it_shift = it_shift;
    s->irq = irq;
    s->baudbase = baudbase;
    s->chr = chr;
    serial_init_core(s, static_cast<int>(base));
    // With ioregister zero nothing is mapped here, and the guest's accesses must be routed to the
    // UART by the caller.
    if (ioregister) {
        // One handler each for byte, word and long accesses.
        const IoMemReadFn reads[3] = {serial_mm_read<0xff>, serial_mm_read<0xffff>, serial_mm_read<0xffffffff>};
        const IoMemWriteFn writes[3] = {serial_mm_write, serial_mm_write, serial_mm_write};
        int slot = io_mem_register(reads, writes, s);
        // The window covers eight registers at their spacing: 32 bytes for it_shift 2. Without a
        // free slot the UART is still returned, just unmapped.
        if (slot >= 0)
            phys_mem_register_range(base, 8u << it_shift, static_cast<uint32_t>(slot), 0);
    }
    // Takes the first reading of the modem lines, which also finds out whether the back-end has
    // them.
    serial_update_msl(s);
    return s;
}
