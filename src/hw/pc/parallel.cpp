// The parallel port's emulated printer handshake, its pass-through to a host port, the
// "isa-parallel" device and the memory-mapped form.
#include "hw/pc/parallel.h"

#include <cstdio>
#include <cstdlib>

#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/module.h"
#include "core/run-state.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/core/isa.h"

namespace {

// The control settings under which an EPP cycle may run: direction, initialise and no strobe,
// auto feed or select.
constexpr uint8_t PARA_EPP_MASK = PARA_CTR_DIR | PARA_CTR_SIGNAL;
// EPP direction is judged from the control register alone: a read cycle needs the direction bit
// set, a write cycle needs it clear, and both need initialise set.
constexpr uint8_t PARA_EPP_READ = PARA_CTR_DIR | PARA_CTR_INIT;
constexpr uint8_t PARA_EPP_WRITE = PARA_CTR_INIT;
constexpr uint32_t PARA_ECP_OFFSET = 0x400;

// Gives the register number 0 to 7 within the port. With iobase 0x378, port 0x37a gives 2. The
// memory-mapped form leaves iobase at zero, so a register number passed as the address comes
// through unchanged.
int parallel_reg_index(const ParallelPortState *s, uint32_t port) { return int((port - s->iobase) & 7); }

// An exact comparison under the mask, so a single extra signal, such as strobe, blocks the cycle.
// Control bits outside the mask have no influence.
bool epp_allowed(const ParallelPortState *s, uint8_t wanted) { return (s->control & PARA_EPP_MASK) == wanted; }

// One EPP transfer of count bytes; a failure is kept in the timeout bit.
bool epp_transfer(ParallelPortState *s, int request, void *buffer, int count)
{
    ParallelIOArg arg = {buffer, count};
    if (chardev_ioctl(s->chardev, request, &arg) == 0)
        return true;
    // Sticky: later successful transfers do not clear it. It goes away when the guest writes a one
    // to the timeout bit of the status register, or at reset.
    s->epp_timeout = 1;
    return false;
}

// The EPP data window's 16- and 32-bit accesses at base + 4.
template <typename T> uint32_t parallel_epp_read_wide(void *opaque, uint32_t)
{
    auto *s = static_cast<ParallelPortState *>(opaque);
    // ~T(0) is computed as int for a 16-bit T, so the cast brings it back to 0xffff. This is also
    // the answer when the control settings forbid a read cycle, in which case the host is not
    // asked.
    T value = static_cast<T>(~T(0));
    if (epp_allowed(s, PARA_EPP_READ) && !epp_transfer(s, CHR_IOCTL_PP_EPP_READ, &value, sizeof(T)))
        value = static_cast<T>(~T(0));
    return value;
}

template <typename T> void parallel_epp_write_wide(void *opaque, uint32_t, uint32_t value)
{
    auto *s = static_cast<ParallelPortState *>(opaque);
    T v = static_cast<T>(value);
    // A write under the wrong control settings is dropped without setting the timeout bit; only a
    // transfer that was tried and failed sets it.
    if (epp_allowed(s, PARA_EPP_WRITE))
        epp_transfer(s, CHR_IOCTL_PP_EPP_WRITE, &v, sizeof(T));
}

// The ECP range is claimed but has no registers behind it: reads give all ones and writes are
// ignored.
uint32_t parallel_ecp_read(void *, uint32_t) { return 0xff; }
void parallel_ecp_write(void *, uint32_t, uint32_t) {}

// ---- memory-mapped form ----

uint32_t parallel_mm_read(void *opaque, uint64_t addr)
{
    auto *s = static_cast<ParallelPortState *>(opaque);
    // The shift removes the register spacing: with reg_shift 2, offset 8 becomes register 2. The
    // emulated handler then subtracts iobase, which must be zero here for the number to survive.
    return parallel_emu_read(s, static_cast<uint32_t>(addr >> s->reg_shift) & 7);
}

// Mask limits the value to the access width, with one instantiation for each width. The emulated
// registers keep only the low byte in any case.
template <uint32_t Mask> void parallel_mm_write(void *opaque, uint64_t addr, uint32_t value)
{
    auto *s = static_cast<ParallelPortState *>(opaque);
    parallel_emu_write(s, static_cast<uint32_t>(addr >> s->reg_shift) & 7, value & Mask);
}

// ---- "isa-parallel" ----

constexpr uint32_t isa_parallel_io[PARALLEL_PORTS] = {0x378, 0x278, 0x3bc};
// Only the first port has a line of its own: all three on IRQ 7 would collide, so the others
// work polled unless an "irq" property names one.
constexpr int PARALLEL_FIRST_IRQ = 7;
constexpr uint32_t PARALLEL_NO_IRQ = uint32_t(-1);

int parallel_next_index;  // ports created with no index given take the next one

// Settles index, base and interrupt first, then resets the state, probes the host and installs the
// port handlers that suit the result. A port without a character device ends the program, while an
// index outside the table only fails this device.
int parallel_isa_initfn(ISADeviceState *dev)
{
    auto *isa = reinterpret_cast<ISAParallelState *>(dev);
    ParallelPortState *s = &isa->state;
    if (!s->chardev) {
        fprintf(stderr, "Can't create parallel device, empty char device\n");
        exit(1);
    }
    // All ones is the property default and means that no index was given.
    if (isa->index == uint32_t(-1))
        isa->index = static_cast<uint32_t>(parallel_next_index);
    if (isa->index >= PARALLEL_PORTS)
        return -1;
    if (isa->iobase == uint32_t(-1))
        isa->iobase = isa_parallel_io[isa->index];
    // Ports with an explicit index are counted too: after one created with index 0, a port with no
    // index takes 1 and so base 0x278.
    parallel_next_index++;
    if (isa->isairq == PARALLEL_NO_IRQ && isa->index == 0)
        isa->isairq = PARALLEL_FIRST_IRQ;
    if (isa->isairq != PARALLEL_NO_IRQ)
        isa_init_irq(dev, &s->irq, static_cast<int>(isa->isairq));
    reset_handler_add(parallel_reset, s);
    // Must come before the host probe, because parallel_reset clears host_passthrough and
    // overwrites status.
    parallel_reset(s);  // sane registers before the first system reset

    uint8_t host_status;
    // The probe chooses the mode: a character device that answers a status request is treated as a
    // real parallel port, and any other gets the emulated printer.
    if (chardev_ioctl(s->chardev, CHR_IOCTL_PP_READ_STATUS, &host_status) == 0) {
        s->host_passthrough = 1;
        s->status = host_status;
    }
    uint32_t base = isa->iobase;
    // The handlers turn port numbers into registers by subtracting this, and parallel_isa_exitfn
    // uses it to find the ports to give back.
    s->iobase = base;
    if (s->host_passthrough) {
        register_ioport_read(base, 8, 1, parallel_host_read, s);
        register_ioport_write(base, 8, 1, parallel_host_write, s);
        // Only the EPP data register takes wide accesses, so a single port is registered for each
        // width; the byte handlers above cover all eight registers.
        register_ioport_read(base + 4, 1, 2, parallel_epp_read_wide<uint16_t>, s);
        register_ioport_write(base + 4, 1, 2, parallel_epp_write_wide<uint16_t>, s);
        register_ioport_read(base + 4, 1, 4, parallel_epp_read_wide<uint32_t>, s);
        register_ioport_write(base + 4, 1, 4, parallel_epp_write_wide<uint32_t>, s);
        register_ioport_read(base + PARA_ECP_OFFSET, 8, 1, parallel_ecp_read, s);
        register_ioport_write(base + PARA_ECP_OFFSET, 8, 1, parallel_ecp_write, s);
    } else {
        register_ioport_read(base, 8, 1, parallel_emu_read, s);
        register_ioport_write(base, 8, 1, parallel_emu_write, s);
    }
    return 0;
}

int parallel_isa_exitfn(ISADeviceState *dev)
{
    ParallelPortState *s = &reinterpret_cast<ISAParallelState *>(dev)->state;
    // The reset list holds a pointer into this device, so the entry must go before the device
    // does.
    reset_handler_remove(parallel_reset, s);
    ioport_reset_range(s->iobase, 8);
    if (s->host_passthrough)
        ioport_reset_range(s->iobase + PARA_ECP_OFFSET, 8);
    return 0;
}

const DeviceProperty isa_parallel_props[] = {
    ODEV_PROP("index", prop_type_uint32, ISAParallelState, index, &odev_default<uint32_t, uint32_t(-1)>),
    ODEV_PROP("iobase", prop_type_hex32, ISAParallelState, iobase, &odev_default<uint32_t, uint32_t(-1)>),
    ODEV_PROP("irq", prop_type_uint32, ISAParallelState, isairq, &odev_default<uint32_t, PARALLEL_NO_IRQ>),
    ODEV_PROP("chardev", prop_type_chr, ISAParallelState, state.chardev, nullptr),
    ODEV_PROP_END,
};

// There is no reset entry here because parallel_isa_initfn puts parallel_reset on the reset list
// itself, as parallel_mm_create does.
ISADeviceKind isa_parallel_kind = {
    .odev = {
        .name = "isa-parallel",
        .size = sizeof(ISAParallelState),
        .props = isa_parallel_props,
    },
    .init = parallel_isa_initfn,
    .exit = parallel_isa_exitfn,
};

void isa_parallel_register() { isa_register_kind(&isa_parallel_kind); }

// Runs before main and only queues the registration, which happens when the device modules are
// initialised.
__attribute__((constructor)) void isa_parallel_module()
{
    module_init_add(isa_parallel_register, MODULE_INIT_DEVICE);
}

}  // namespace

void parallel_reset(void *opaque)
{
    auto *s = static_cast<ParallelPortState *>(opaque);
    s->data_in = 0xff;
    s->data_out = 0xff;
    s->status = PARA_STS_BUSY | PARA_STS_ACK | PARA_STS_SELECT | PARA_STS_ERROR | PARA_STS_TMOUT;
    // The two top bits have no signal behind them and are kept at one, here and in both control
    // write handlers.
    s->control = PARA_CTR_SELECT | PARA_CTR_INIT | 0xc0;
    s->irq_pending = 0;
    s->host_passthrough = 0;
    s->epp_timeout = 0;
    s->last_read_register = -1;
}

// ---- emulated printer ----

void parallel_emu_write(void *opaque, uint32_t addr, uint32_t value)
{
    auto *s = static_cast<ParallelPortState *>(opaque);
    switch (parallel_reg_index(s, addr)) {
    case 0:
        // The byte is only latched; nothing reaches the character device until the guest raises
        // the strobe.
        s->data_out = static_cast<uint8_t>(value);
        irq_set_level(s->irq, s->irq_pending);
        break;
    case 2: {
        uint8_t v = static_cast<uint8_t>(value | 0xc0);
        // Initialise is active when its bit is clear: the printer returns to ready, and select and
        // strobe in the same write have no effect.
        if (!(v & PARA_CTR_INIT)) {
            s->status = PARA_STS_BUSY | PARA_STS_ACK | PARA_STS_SELECT | PARA_STS_ERROR;
        } else if (v & PARA_CTR_SELECT) {
            if (v & PARA_CTR_STROBE) {
                // The busy bit is inverted: clear means the printer is busy.
                s->status &= ~PARA_STS_BUSY;
                if (!(s->control & PARA_CTR_STROBE))  // a rising strobe prints the byte
                    chardev_write(s->chardev, &s->data_out, 1);
            } else if (s->control & PARA_CTR_INTEN) {
                // Dropping the strobe completes the byte. The enable bit is taken from the
                // previous control value, so a write that sets it for the first time does not
                // raise the interrupt itself.
                s->irq_pending = 1;
            }
        }
        irq_set_level(s->irq, s->irq_pending);
        // Stored last, because the strobe edge and interrupt enable tests above need the previous
        // value.
        s->control = v;
        break;
    }
    default:
        break;
    }
}

uint32_t parallel_emu_read(void *opaque, uint32_t addr)
{
    auto *s = static_cast<ParallelPortState *>(opaque);
    switch (parallel_reg_index(s, addr)) {
    case 0:
        return (s->control & PARA_CTR_DIR) ? s->data_in : s->data_out;
    case 1: {
        // Taken before the stepping below, so each read reports the current state and prepares the
        // next.
        uint32_t ret = s->status;
        s->irq_pending = 0;
        // After a strobe, successive reads step through busy, the acknowledge pulse and ready.
        if (!(s->status & PARA_STS_BUSY) && !(s->control & PARA_CTR_STROBE)) {
            // Once the strobe is dropped, the first read returns busy with ACK set, the second
            // busy with ACK clear, and the third ready with both bits set. While the strobe is
            // held, the status does not move.
            if (s->status & PARA_STS_ACK)
                s->status &= ~PARA_STS_ACK;
            else
                s->status |= PARA_STS_ACK | PARA_STS_BUSY;
        }
        irq_set_level(s->irq, 0);
        return ret;
    }
    case 2:
        return s->control;
    default:
        return 0xff;
    }
}

// ---- pass-through ----

uint32_t parallel_host_read(void *opaque, uint32_t addr)
{
    auto *s = static_cast<ParallelPortState *>(opaque);
    int reg = parallel_reg_index(s, addr);
    // All ones is what the guest sees for registers without a case and for EPP cycles that the
    // control settings forbid.
    uint8_t value = 0xff;
    s->last_read_register = reg;
    switch (reg) {
    case 0:
        chardev_ioctl(s->chardev, CHR_IOCTL_PP_READ_DATA, &value);
        s->data_in = value;
        break;
    case 1:
        chardev_ioctl(s->chardev, CHR_IOCTL_PP_READ_STATUS, &value);
        // The host's own timeout bit is replaced by the one kept here, so the guest sees failures
        // of its own EPP transfers and can clear them.
        value = static_cast<uint8_t>((value & ~PARA_STS_TMOUT) | (s->epp_timeout ? PARA_STS_TMOUT : 0));
        s->status = value;
        break;
    case 2:
        // A nonzero stored control value is returned without asking the host.
        if (s->control) {
            value = s->control;
        } else {
            chardev_ioctl(s->chardev, CHR_IOCTL_PP_READ_CONTROL, &value);
            s->control = value;
        }
        break;
    case 3:
        if (epp_allowed(s, PARA_EPP_READ))
            epp_transfer(s, CHR_IOCTL_PP_EPP_READ_ADDR, &value, 1);
        break;
    case 4:
        if (epp_allowed(s, PARA_EPP_READ))
            epp_transfer(s, CHR_IOCTL_PP_EPP_READ, &value, 1);
        break;
    default:
        break;
    }
    return value;
}

void parallel_host_write(void *opaque, uint32_t addr, uint32_t value)
{
    auto *s = static_cast<ParallelPortState *>(opaque);
    uint8_t byte = static_cast<uint8_t>(value);
    s->last_read_register = -1;
    switch (parallel_reg_index(s, addr)) {
    case 0:
        // A repeat of the last byte written is not sent to the host again.
        if (byte != s->data_out) {
            chardev_ioctl(s->chardev, CHR_IOCTL_PP_WRITE_DATA, &byte);
            s->data_out = byte;
        }
        break;
    case 1:
        if (byte & PARA_STS_TMOUT)
            s->epp_timeout = 0;
        break;
    case 2: {
        uint8_t v = byte | 0xc0;
        if (v == s->control)
            break;
        // A change of direction has its own host request, so the bit is taken out of the byte
        // before the control write that follows.
        if ((v ^ s->control) & PARA_CTR_DIR) {
            int dir = (v & PARA_CTR_DIR) != 0;
            chardev_ioctl(s->chardev, CHR_IOCTL_PP_DATA_DIR, &dir);
            byte &= ~PARA_CTR_DIR;
        }
        chardev_ioctl(s->chardev, CHR_IOCTL_PP_WRITE_CONTROL, &byte);
        // The stored copy has the two top bits set, while the host received the byte as the guest
        // wrote it.
        s->control = v;
        break;
    }
    case 3:
        if (epp_allowed(s, PARA_EPP_WRITE))
            epp_transfer(s, CHR_IOCTL_PP_EPP_WRITE_ADDR, &byte, 1);
        break;
    case 4:
        if (epp_allowed(s, PARA_EPP_WRITE))
            epp_transfer(s, CHR_IOCTL_PP_EPP_WRITE, &byte, 1);
        break;
    default:
        break;
    }
}

// An index of -1 converts to the property's default and lets the device pick the next free number.
// The returned state lies inside the device, which owns it; null means that initialisation failed.
ParallelPortState *parallel_create(int index, CharDevice *chr)
{
    ISADeviceState *dev = isa_new_device("isa-parallel");
    odev_prop_set_uint32(&dev->odev, "index", static_cast<uint32_t>(index));
    odev_prop_set_chr(&dev->odev, "chardev", chr);
    if (odev_init(&dev->odev) < 0)
        return nullptr;
    return &reinterpret_cast<ISAParallelState *>(dev)->state;
}

// This form never probes the host, so it always acts as the emulated printer, whatever the
// character device is.
ParallelPortState *parallel_mm_create(uint64_t base, int reg_shift, IrqLine *irq, CharDevice *chr)
{
    // Zeroed memory matters: iobase stays 0, which the register arithmetic of this form relies on.
    auto *s = static_cast<ParallelPortState *>(mem_alloc_zeroed(sizeof(ParallelPortState)));
    s->irq = irq;
    s->chardev = chr;
    s->reg_shift = reg_shift;
    reset_handler_add(parallel_reset, s);
    parallel_reset(s);
    // One entry for each access width of 1, 2 and 4 bytes. Reads share one function because a
    // register value fits in a byte.
    const IoMemReadFn reads[3] = {parallel_mm_read, parallel_mm_read, parallel_mm_read};
    const IoMemWriteFn writes[3] = {parallel_mm_write<0xff>, parallel_mm_write<0xffff>, parallel_mm_write<0xffffffff>};
    int slot = io_mem_register(reads, writes, s);
    if (slot >= 0)
        phys_mem_register_range(base, 8u << reg_shift, static_cast<uint32_t>(slot), 0);
    return s;
}
