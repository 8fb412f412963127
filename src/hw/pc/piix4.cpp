// The PIIX4 power-management function: PM1 registers, PM timer and SCI, sleep states, APM ports,
// the SMBus host controller, the PCI hot-plug and eject ports, reset and saved state.
#include "hw/pc/piix4.h"

#include <cstddef>
#include <cstdio>

#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "hw/core/smbus.h"
#include "hw/pc/pc.h"
#include "hw/pc/state-fields.h"
#include "state/savevm.h"

// Serves the guest's power-management, SMBus and hot-plug ports from one Piix4PmState, which
// piix4_pm_create fills and this pointer publishes. PM1 status and enable changes pass through
// pm_update_sci, which sets the interrupt level and arms a timer for the next overflow. The PM
// timer itself is never counted; it is computed from the virtual clock on demand. The PM1 ports
// appear only once the guest enables them in configuration space, or after a load restores that
// setting. Hot-plug state lives in the same record, so piix4_hotplug_create must run after
// piix4_pm_create.
Piix4PmState *piix4_pm;

namespace {

// The PM1 events that may raise the SCI. PIIX4_RSM is not among them: it is reported in the status
// register without an interrupt.
constexpr uint16_t SCI_SOURCES = PIIX4_RTC | PIIX4_PWRBTN | PIIX4_GBL | PIIX4_TMROF;
constexpr uint8_t SMBHSTSTS_DEV_ERR = 0x04;
constexpr uint8_t SMBHSTCNT_START = 0x40;
constexpr uint32_t PM_BASE_REG = 0x40;
constexpr uint32_t PM_IO_ENABLE_REG = 0x80;
constexpr uint8_t APM_CNT_SMI_ENABLE = 0x02;  // configuration byte 0x5b
constexpr uint16_t GPE_PCI_HOTPLUG = 1 << 1;

// The first virtual time at which the PM timer reads ticks or more (rounded up: armed at a time
// rounded down, the timer would find TMROF still clear and arm itself again at the same time).
int64_t pm_ticks_to_ns(int64_t ticks)
{
    return int64_t(u64_mul_div(uint64_t(ticks), 1000000000u, PIIX4_PM_FREQ)) + 1;
}

// Overflow is detected lazily: TMROF is set when someone looks after the overflow time has passed.
// Code that needs a current status must call this instead of reading pmsts.
uint16_t pm_status(Piix4PmState *s)
{
    if (piix4_pm_timer_ticks() >= s->tmr_overflow_time)
        s->pmsts |= PIIX4_TMROF;
    return s->pmsts;
}

void pm_update_sci(Piix4PmState *s)
{
    uint16_t pmsts = pm_status(s);
    // The SCI is a level: it stays up until the guest clears the status bit or its enable bit.
    irq_set_level(s->irq, (pmsts & s->pmen & SCI_SOURCES) != 0);
    // The timer is armed only while the guest waits for the next overflow.
    if ((s->pmen & PIIX4_TMROF) && !(pmsts & PIIX4_TMROF))
        timer_arm(s->tmr_timer, pm_ticks_to_ns(s->tmr_overflow_time));
    else
        timer_cancel(s->tmr_timer);
}

// Nothing is latched here; the update finds the overflow time reached, sets TMROF and raises the
// SCI.
void pm_tmr_timer(void *opaque) { pm_update_sci(static_cast<Piix4PmState *>(opaque)); }

void pm_sleep(Piix4PmState *s, uint16_t val)
{
    // The sleep type is bits 10 to 12: 0x0400 gives 1, suspend, and 0x0000 gives 0, power off.
    // Other types do nothing.
    switch ((val >> 10) & 7) {
    case 0:  // soft off
        request_shutdown();
        break;
    case 1:  // suspend to RAM: the firmware resumes through CMOS byte 0x0f
        // Waking is modelled as a reset, so the resume and power-button bits are set beforehand
        // for the firmware and guest to find; piix4_reset does not touch pmsts.
        s->pmsts |= PIIX4_RSM | PIIX4_PWRBTN;
        request_reset();
        pc_cmos_flag_s3_resume();
        break;
    default:
        break;
    }
}

void pm_ioport_writew(void *opaque, uint32_t port, uint32_t val)
{
    auto *s = static_cast<Piix4PmState *>(opaque);
    // The base is a multiple of 64, so the low six bits are the register offset.
    switch (port & 0x3f) {
    case 0x00: {
        uint16_t pmsts = pm_status(s);
        if (pmsts & val & PIIX4_TMROF)
            s->tmr_overflow_time = (piix4_pm_timer_ticks() + 0x800000) & ~int64_t(0x7fffff);
        // Write 1 to clear: bits written as 0 keep their state.
        s->pmsts &= uint16_t(~val);
        pm_update_sci(s);
        break;
    }
    case 0x02:
        s->pmen = uint16_t(val);
        pm_update_sci(s);
        break;
    case 0x04:
        // The sleep-enable bit is a trigger, not state: it is never stored and so reads back as 0.
        s->pmcntrl = uint16_t(val & ~PIIX4_SLP_EN);
        if (val & PIIX4_SLP_EN)
            pm_sleep(s, uint16_t(val));
        break;
    default:
        break;
    }
}

uint32_t pm_ioport_readw(void *opaque, uint32_t port)
{
    auto *s = static_cast<Piix4PmState *>(opaque);
    switch (port & 0x3f) {
    // Goes through pm_status, so a guest that polls without enabling the interrupt still sees the
    // overflow.
    case 0x00: return pm_status(s);
    case 0x02: return s->pmen;
    case 0x04: return s->pmcntrl;
    default: return 0;
    }
}

// The only 32-bit register read here is the timer, which cannot be written.
void pm_ioport_writel(void *, uint32_t, uint32_t) {}

uint32_t pm_ioport_readl(void *, uint32_t port)
{
    // The tick count is 64 bits wide inside; the guest sees the low 24, which wrap to 0 after
    // 0xffffff.
    return (port & 0x3f) == 0x08 ? uint32_t(piix4_pm_timer_ticks()) & 0xffffff : 0;
}

// Maps the 64 PM ports at the base held in configuration space, once bit 0 of the enable register
// is set. The mask drops the I/O indicator bit and aligns the base: 0xb001 becomes 0xb000.
void pm_io_space_update(Piix4PmState *s)
{
    if (!(s->dev.config[PM_IO_ENABLE_REG] & 1))
        return;
    uint32_t base = pci_get_long(s->dev.config + PM_BASE_REG) & 0xffc0;
    register_ioport_write(base, 64, 2, pm_ioport_writew, s);
    register_ioport_read(base, 64, 2, pm_ioport_readw, s);
    register_ioport_write(base, 64, 4, pm_ioport_writel, s);
    register_ioport_read(base, 64, 4, pm_ioport_readl, s);
}

void pm_write_config(PCIDevice *dev, uint32_t address, uint32_t val, int len)
{
    // The bytes must be stored first, since the update reads the base and enable bit back from the
    // configuration. Writing the base alone maps nothing; the enable write after it does.
    pci_default_write_config(dev, address, val, len);
    if (address == PM_IO_ENABLE_REG)
        pm_io_space_update(reinterpret_cast<Piix4PmState *>(dev));
}

void apm_ioport_writeb(void *opaque, uint32_t port, uint32_t val)
{
    auto *s = static_cast<Piix4PmState *>(opaque);
    // The odd port holds a plain status byte for software; the even port is the command that has
    // side effects.
    if (port & 1) {
        s->apms = uint8_t(val);
        return;
    }
    s->apmc = uint8_t(val);
    if (val == 0xf1)  // ACPI enable
        s->pmcntrl |= PIIX4_SCI_EN;
    else if (val == 0xf0)  // ACPI disable
        s->pmcntrl &= uint16_t(~PIIX4_SCI_EN);
    // The command byte is stored first, so an SMI handler can read which command it was called
    // for. No SMI is raised unless the firmware set the enable bit.
    if ((s->dev.config[0x5b] & APM_CNT_SMI_ENABLE) && first_cpu)
        cpu_request_interrupt(first_cpu, INTREQ_SMI);
}

uint32_t apm_ioport_readb(void *opaque, uint32_t port)
{
    auto *s = static_cast<Piix4PmState *>(opaque);
    return (port & 1) ? s->apms : s->apmc;
}

// Runs a whole transfer inside the guest's write to the control register. Bits 2 to 4 of control
// select the protocol: 0x48 is the start bit plus protocol 2, byte data. The low address bit is
// the direction: 0xa1 means a read from device 0x50.
void smb_transaction(Piix4PmState *s)
{
    uint8_t prot = (s->smb_ctl >> 2) & 0x07;
    uint8_t read = s->smb_addr & 0x01;
    uint8_t cmd = s->smb_cmd;
    uint8_t addr = s->smb_addr >> 1;
    i2c_bus *bus = s->smbus;
    switch (prot) {
    case 0x0:
        smbus_host_quick_command(bus, addr, read);
        break;
    case 0x1:
        if (read)
            s->smb_data0 = smbus_host_receive_byte(bus, addr);
        else
            smbus_host_send_byte(bus, addr, cmd);
        break;
    case 0x2:
        if (read)
            s->smb_data0 = smbus_host_read_byte(bus, addr, cmd);
        else
            smbus_host_write_byte(bus, addr, cmd, s->smb_data0);
        break;
    case 0x3:
        if (read) {
            uint16_t val = smbus_host_read_word(bus, addr, cmd);
            // Low byte first: a word of 0x1234 leaves 0x34 in data 0 and 0x12 in data 1, and the
            // write path joins them the same way.
            s->smb_data0 = uint8_t(val);
            s->smb_data1 = uint8_t(val >> 8);
        } else {
            smbus_host_write_word(bus, addr, cmd, uint16_t(s->smb_data1 << 8 | s->smb_data0));
        }
        break;
    case 0x5:
        if (read) {
            // Data 0 doubles as the block length, and the guest then fetches the bytes through the
            // data port at offset 7.
            s->smb_data0 = uint8_t(smbus_host_read_block(bus, addr, cmd, s->smb_data));
        } else if (s->smb_data0 > PIIX4_SMBUS_BLOCK_MAX) {
            // The block buffer holds 32 bytes: a longer count is the guest's error.
            s->smb_stat |= SMBHSTSTS_DEV_ERR;
        } else {
            smbus_host_write_block(bus, addr, cmd, s->smb_data, s->smb_data0);
        }
        break;
    default:
        s->smb_stat |= SMBHSTSTS_DEV_ERR;
        break;
    }
}

void smb_ioport_writeb(void *opaque, uint32_t port, uint32_t val)
{
    auto *s = static_cast<Piix4PmState *>(opaque);
    // Yields the register offset only if the SMBus base is a multiple of 64.
    switch (port & 0x3f) {
    case 0x00:
        // Any write clears the whole status, whatever its value, and rewinds the block index.
        s->smb_stat = 0;
        s->smb_index = 0;
        break;
    case 0x02:
        s->smb_ctl = uint8_t(val);
        // Command, address and data must already be written, because the transfer uses them right
        // here.
        if (val & SMBHSTCNT_START)
            smb_transaction(s);
        break;
    case 0x03: s->smb_cmd = uint8_t(val); break;
    case 0x04: s->smb_addr = uint8_t(val); break;
    case 0x05: s->smb_data0 = uint8_t(val); break;
    case 0x06: s->smb_data1 = uint8_t(val); break;
    case 0x07:
        s->smb_data[s->smb_index] = uint8_t(val);
        // The index wraps from 31 to 0, so it cannot leave the block buffer.
        s->smb_index = uint8_t((s->smb_index + 1) % PIIX4_SMBUS_BLOCK_MAX);
        break;
    default:
        break;
    }
}

uint32_t smb_ioport_readb(void *opaque, uint32_t port)
{
    auto *s = static_cast<Piix4PmState *>(opaque);
    switch (port & 0x3f) {
    case 0x00: return s->smb_stat;
    case 0x02:
        // Reading control rewinds the block index, so a driver can do this before filling or
        // draining the buffer. The start bit is masked out of the result.
        s->smb_index = 0;
        return s->smb_ctl & 0x1f;
    case 0x03: return s->smb_cmd;
    case 0x04: return s->smb_addr;
    case 0x05: return s->smb_data0;
    case 0x06: return s->smb_data1;
    case 0x07: {
        uint8_t val = s->smb_data[s->smb_index];
        s->smb_index = uint8_t((s->smb_index + 1) % PIIX4_SMBUS_BLOCK_MAX);
        return val;
    }
    default: return 0;
    }
}

void ignore_writel(void *, uint32_t, uint32_t) {}

// Byte 0x5b is in this range, so SMIs on APM commands stay off after a reset until the firmware
// enables them again.
void piix4_reset(void *opaque)
{
    auto *s = static_cast<Piix4PmState *>(opaque);
    for (uint32_t i = 0x58; i <= 0x5b; i++)
        s->dev.config[i] = 0;
}

int piix4_post_load(void *opaque, int)
{
    // Port registrations are not part of the saved state, so they are rebuilt from the
    // configuration bytes just loaded.
    pm_io_space_update(static_cast<Piix4PmState *>(opaque));
    return 0;
}

using namespace pcfield;

// The overflow time is saved beside the timer because pm_status compares against it even when the
// timer is not armed.
const StateField piix4_pm_fields[] = {
    structs("dev", offsetof(Piix4PmState, dev), sizeof(PCIDevice), 1, &vmstate_pci_device),
    u16("pmsts", offsetof(Piix4PmState, pmsts)),
    u16("pmen", offsetof(Piix4PmState, pmen)),
    u16("pmcntrl", offsetof(Piix4PmState, pmcntrl)),
    u8("apmc", offsetof(Piix4PmState, apmc)),
    u8("apms", offsetof(Piix4PmState, apms)),
    timer("tmr_timer", offsetof(Piix4PmState, tmr_timer)),
    i64("tmr_overflow_time", offsetof(Piix4PmState, tmr_overflow_time)),
    {},
};

const StateDescription vmstate_piix4_pm = {
    .name = "piix4_pm",
    .version_id = 1,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .post_load = piix4_post_load,
    .fields = piix4_pm_fields,
};

// ---- PCI hot-plug ----

Piix4Hotplug *hotplug_state() { return piix4_pm ? &piix4_pm->hotplug : nullptr; }

uint32_t gpe_readb(void *opaque, uint32_t port)
{
    auto *h = static_cast<Piix4Hotplug *>(opaque);
    // Bytes 0 and 1 are the status register, 2 and 3 the enable register, low byte first: offset 3
    // is the high byte of enable.
    uint32_t k = port - PIIX4_GPE_BASE;
    uint16_t reg = k < 2 ? h->gpe_sts : h->gpe_en;
    return (reg >> (8 * (k & 1))) & 0xff;
}

void gpe_writeb(void *opaque, uint32_t port, uint32_t val)
{
    auto *h = static_cast<Piix4Hotplug *>(opaque);
    uint32_t k = port - PIIX4_GPE_BASE;
    unsigned shift = 8 * (k & 1);
    if (k < 2)  // write 1 to clear
        h->gpe_sts &= uint16_t(~((val & 0xff) << shift));
    else
        h->gpe_en = uint16_t((h->gpe_en & ~(0xff << shift)) | ((val & 0xff) << shift));
}

uint32_t pcihotplug_read(void *opaque, uint32_t port)
{
    auto *h = static_cast<Piix4Hotplug *>(opaque);
    return port == PIIX4_PCI_SLOTS_BASE ? h->up : h->down;
}

void pcihotplug_write(void *opaque, uint32_t port, uint32_t val)
{
    auto *h = static_cast<Piix4Hotplug *>(opaque);
    (port == PIIX4_PCI_SLOTS_BASE ? h->up : h->down) = val;
}

uint32_t pciej_read(void *, uint32_t) { return 0; }

// Ejects the hot-plugged functions of the slot named by the lowest set bit. Functions present at
// start-up (the host bridge, the PIIX3 with its ISA bus, this function, whose port handler is
// running) are part of the board and stay.
void pciej_write(void *opaque, uint32_t, uint32_t val)
{
    auto *h = static_cast<Piix4Hotplug *>(opaque);
    // The zero test must stay ahead of the bit scan, whose result is undefined for 0.
    if (!val || !h->bus)
        return;
    // One slot per write: 0x28 ejects slot 3 and leaves slot 5.
    int slot = __builtin_ctz(val);
    // Walks every function number, so all hot-plugged functions of a multi-function slot go
    // together.
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        PCIDevice *dev = h->bus->slots[devfn];
        if (dev && pci_slot(devfn) == slot && dev->odev.hotplugged)
            odev_destroy(&dev->odev);
    }
}

}  // namespace

int64_t piix4_pm_timer_ticks()
{
    // Multiplies before dividing and rounds down, so a tick counts only once it is complete.
    return int64_t(u64_mul_div(uint64_t(clock_read(vm_clock)), PIIX4_PM_FREQ, 1000000000u));
}

void piix4_powerdown(void *opaque, int, int)
{
    auto *s = static_cast<Piix4PmState *>(opaque);
    // Without a power-management record there is no button to press, so the machine is shut down
    // directly. With one, the guest decides: it gets the event if it enabled the button, and
    // otherwise nothing happens.
    if (!s) {
        request_shutdown();
    } else if (s->pmen & PIIX4_PWRBTN) {
        s->pmsts |= PIIX4_PWRBTN;
        pm_update_sci(s);
    }
}

i2c_bus *piix4_pm_create(PCIBusState *bus, int devfn, uint32_t smb_io_base, IrqLine *sci_irq)
{
    auto *s = reinterpret_cast<Piix4PmState *>(
        pci_register_plain_device(bus, "PM", sizeof(Piix4PmState), devfn, nullptr, pm_write_config));
    piix4_pm = s;
    uint8_t *c = s->dev.config;
    pci_set_word(c + PCI_VENDOR_ID, 0x8086);
    pci_set_word(c + PCI_DEVICE_ID, 0x7113);
    c[0x06] = 0x80;
    c[0x07] = 0x02;
    c[PCI_REVISION_ID] = 0x03;
    c[PCI_CLASS_PROG] = 0x00;
    pci_set_word(c + PCI_CLASS_DEVICE, 0x0680);
    c[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_NORMAL;
    c[PCI_INTERRUPT_PIN] = 0x01;
    c[PM_BASE_REG] = 0x01;  // the I/O-space indicator of the PM base
    c[0x5f] = parallel_chardevs[0] ? 0x90 : 0x10;
    c[0x63] = 0x60;
    // Reports which serial ports have a backend: the first adds 0x08, the second 0x90, both
    // together 0x98.
    c[0x67] = uint8_t((serial_chardevs[0] ? 0x08 : 0) | (serial_chardevs[1] ? 0x90 : 0));
    // The base is stored low byte first with the I/O indicator in bit 0: 0xb100 becomes 0x01 and
    // 0xb1.
    c[0x90] = uint8_t(smb_io_base | 1);
    c[0x91] = uint8_t(smb_io_base >> 8);
    c[0xd2] = 0x09;

    register_ioport_write(0xb2, 2, 1, apm_ioport_writeb, s);
    register_ioport_read(0xb2, 2, 1, apm_ioport_readb, s);
    register_ioport_write(0xb044, 1, 4, ignore_writel, s);
    register_ioport_write(smb_io_base, 64, 1, smb_ioport_writeb, s);
    register_ioport_read(smb_io_base, 64, 1, smb_ioport_readb, s);

    s->tmr_timer = timer_alloc(vm_clock, pm_tmr_timer, s);
    s->irq = sci_irq;
    // The system power-down line: what a served power-down request raises.
    s->powerdown = irq_allocate_lines(piix4_powerdown, s, 1);
    // The handler gets the line as its argument, and raising it ends in piix4_powerdown.
    powerdown_handler_set([](void *line) { irq_set_level(static_cast<IrqLine *>(line), 1); }, s->powerdown[0]);
    vmstate_register_description(0, &vmstate_piix4_pm, s);
    reset_handler_add(piix4_reset, s);
    piix4_reset(s);
    s->smbus = i2c_bus_create(&s->dev.odev, "i2c");
    return s->smbus;
}

void piix4_hotplug_create(PCIBusState *bus)
{
    Piix4Hotplug *h = hotplug_state();
    if (!h)
        return;
    h->bus = bus;
    register_ioport_write(PIIX4_GPE_BASE, 4, 1, gpe_writeb, h);
    register_ioport_read(PIIX4_GPE_BASE, 4, 1, gpe_readb, h);
    register_ioport_write(PIIX4_PCI_SLOTS_BASE, 8, 4, pcihotplug_write, h);
    register_ioport_read(PIIX4_PCI_SLOTS_BASE, 8, 4, pcihotplug_read, h);
    register_ioport_write(PIIX4_PCI_SLOTS_BASE + 8, 4, 4, pciej_write, h);
    register_ioport_read(PIIX4_PCI_SLOTS_BASE + 8, 4, 4, pciej_read, h);
    // Comes last, so the bus and ports are in place before the first plug event is reported.
    pci_bus_enable_hotplug(bus, piix4_device_hotplug);
}

int piix4_device_hotplug(PCIDevice *dev, int state)
{
    Piix4Hotplug *h = hotplug_state();
    if (!h)
        return 0;
    int slot = pci_slot(dev->devfn);
    // Both registers are cleared first, so they describe the latest event only: plugging slot 3
    // leaves up at 0x08 and down at 0.
    h->up = 0;
    h->down = 0;
    if (state)
        h->up |= 1u << slot;
    else
        h->down |= 1u << slot;
    // The status bit is set even while the event is disabled, so a guest that polls can still find
    // it.
    h->gpe_sts |= GPE_PCI_HOTPLUG;
    if (h->gpe_en & GPE_PCI_HOTPLUG) {
        // The event is signalled as a short pulse, since pm_update_sci derives the level from PM1
        // alone and would not hold it for a hot-plug.
        irq_set_level(piix4_pm->irq, 1);
        irq_set_level(piix4_pm->irq, 0);
        // The pulse must not drop an SCI that a PM1 event still holds.
        pm_update_sci(piix4_pm);
    }
    return 0;
}
