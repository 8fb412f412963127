// The i6300ESB PCI watchdog: two stages counted from 20-bit preloads at a 1 kHz or 1 MHz scale of
// the 33 MHz reference, the preloads and the ping behind an 0x80, 0x86 unlock sequence, enable,
// free-run and lock in configuration register 0x68, and the previous-reboot flag at BAR offset
// 0x0c. Stage 1 would interrupt the guest; no interrupt is delivered, the expiry is only reported.
// There is no reset handler: a reset leaves the watchdog and its timer running.
#include <cstddef>
#include <cstdio>

#include "core/module.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/pc/state-fields.h"
#include "hw/pc/watchdog.h"

namespace {

using namespace pcfield;

// Two address spaces are mixed here: 0x60 and 0x68 are configuration registers, while the timer
// and reload registers are offsets into the memory BAR.
enum : uint32_t {
    ESB_CONFIG_REG = 0x60,  // 2 bytes
    ESB_LOCK_REG = 0x68,    // 1 byte
    ESB_TIMER1_REG = 0x00,
    ESB_TIMER2_REG = 0x04,
    ESB_RELOAD_REG = 0x0c,
};

// The bit values are per register and overlap: 0x04 selects the 1 MHz scale in ESB_CONFIG_REG but
// free-run in ESB_LOCK_REG.
constexpr uint32_t ESB_WDT_REBOOT = 0x20;  // set: no reboot at stage 2
constexpr uint32_t ESB_WDT_FREQ = 0x04;    // 1 MHz scale
constexpr uint32_t ESB_WDT_INTTYPE = 0x11;
constexpr uint32_t ESB_WDT_FUNC = 0x04;    // free-run
constexpr uint32_t ESB_WDT_ENABLE = 0x02;
constexpr uint32_t ESB_WDT_LOCK = 0x01;
constexpr uint32_t ESB_WDT_RELOAD = 0x100;
constexpr uint32_t ESB_WDT_TIMEOUT = 0x200;
constexpr uint32_t ESB_WDT_TIMEOUT2 = 0x1000;
// Both timeout bits together, 0x200 | 0x1000; writing either of them back to the reload register
// clears the flag.
constexpr uint32_t ESB_FLAG_READ = 0x1200;
constexpr uint32_t ESB_UNLOCK1 = 0x80;
constexpr uint32_t ESB_UNLOCK2 = 0x86;

I6300State *esb_of(void *opaque) { return static_cast<I6300State *>(opaque); }

void esb_disable_timer(I6300State *d) { timer_cancel(d->timer); }

// Stage 1 always leads on to stage 2. Stage 2 performs the action if reboots are enabled, then
// starts over at stage 1 in free-run mode. Without free-run the timer stays stopped, though
// enabled is still set, until the guest pings.
void i6300esb_timer_expired(void *opaque)
{
    I6300State *d = esb_of(opaque);
    if (d->stage == 1) {
        // One message per enabling: the mark is cleared when enabled goes from 0 to 1, so a
        // free-running watchdog does not repeat it each round.
        if (!d->stage1_reported) {
            if (d->int_type == 0)
                fprintf(stderr, "i6300esb_timer_expired: I would send APIC 1 INT 10 here if I knew how (XXX)\n");
            else if (d->int_type == 2)
                fprintf(stderr, "i6300esb_timer_expired: I would send SMI here if I knew how (XXX)\n");
            d->stage1_reported = 1;
        }
        i6300esb_restart_timer(d, 2);
        return;
    }
    if (d->reboot_enabled) {
        // Set before the action, which may restart the guest; the guest then finds the flag
        // through esb_mem_readw.
        d->previous_reboot_flag = 1;
        watchdog_perform_action();
        esb_disable_timer(d);
    }
    if (d->free_run)
        i6300esb_restart_timer(d, 1);
}

void esb_config_write(PCIDevice *dev, uint32_t offset, uint32_t value, int length)
{
    I6300State *d = odev_outer<I6300State>(&dev->odev);
    // Offset and width must both match; an access of another width goes to the generic handler and
    // leaves these fields alone. A new clock scale counts from the next timer start, as a running
    // timer is not re-armed.
    if (offset == ESB_CONFIG_REG && length == 2) {
        d->reboot_enabled = !(value & ESB_WDT_REBOOT);
        d->clock_scale = (value & ESB_WDT_FREQ) ? 1 : 0;
        d->int_type = int32_t(value & ESB_WDT_INTTYPE);
    } else if (offset == ESB_LOCK_REG && length == 1) {
        // Once locked, the whole write is dropped, the lock bit included, so the guest cannot
        // unlock or disable the watchdog through this register.
        if (d->locked)
            return;
        // The lock binds later writes only: a value of 0x03 both enables the watchdog and locks
        // it.
        d->locked = (value & ESB_WDT_LOCK) ? 1 : 0;
        d->free_run = (value & ESB_WDT_FUNC) ? 1 : 0;
        int old = d->enabled;
        d->enabled = (value & ESB_WDT_ENABLE) ? 1 : 0;
        // Only the change from off to on starts the count; writing the enable bit again is no
        // ping.
        if (!old && d->enabled) {
            d->stage1_reported = 0;
            i6300esb_restart_timer(d, 1);
        } else if (!d->enabled) {
            esb_disable_timer(d);
        }
    } else {
        pci_default_write_config(dev, offset, value, length);
    }
}

uint32_t esb_config_read(PCIDevice *dev, uint32_t offset, int length)
{
    I6300State *d = odev_outer<I6300State>(&dev->odev);
    // Rebuilt from the fields, because matching writes never reach the stored configuration bytes.
    // After initialisation both registers read 0, as the reboot bit is inverted.
    if (offset == ESB_CONFIG_REG && length == 2)
        return (d->reboot_enabled ? 0 : ESB_WDT_REBOOT) | (d->clock_scale ? ESB_WDT_FREQ : 0) | uint32_t(d->int_type);
    if (offset == ESB_LOCK_REG && length == 1)
        return (d->free_run ? ESB_WDT_FUNC : 0) | (d->locked ? ESB_WDT_LOCK : 0) | (d->enabled ? ESB_WDT_ENABLE : 0);
    return pci_default_read_config(dev, offset, length);
}

// Byte and long reads see nothing, so the guest cannot read its preloads back.
uint32_t esb_mem_read_zero(void *, uint64_t) { return 0; }

uint32_t esb_mem_readw(void *opaque, uint64_t addr)
{
    if (addr == ESB_RELOAD_REG && esb_of(opaque)->previous_reboot_flag)
        return ESB_FLAG_READ;
    return 0;
}

// The unlock steps, shared by every width: true when the write was one of them.
bool esb_unlock_step(I6300State *d, uint64_t addr, uint32_t value)
{
    if (addr != ESB_RELOAD_REG)
        return false;
    // Accepted in any state, so 0x80 restarts the sequence. Unrelated writes between 0x80 and 0x86
    // do not break it.
    if (value == ESB_UNLOCK1) {
        d->unlock_state = 1;
        return true;
    }
    if (value == ESB_UNLOCK2 && d->unlock_state == 1) {
        d->unlock_state = 2;
        return true;
    }
    return false;
}

void esb_mem_writeb(void *opaque, uint64_t addr, uint32_t value)
{
    // Byte writes can advance the unlock but carry no command, so the result is ignored.
    esb_unlock_step(esb_of(opaque), addr, value);
}

void esb_mem_writew(void *opaque, uint64_t addr, uint32_t value)
{
    I6300State *d = esb_of(opaque);
    // The step must be tried first: the 0x86 that completes the sequence returns here, leaving
    // state 2 for the next write. Writing 0x80, 0x86 and 0x100 to offset 0x0c thus restarts stage
    // 1.
    if (esb_unlock_step(d, addr, value) || d->unlock_state != 2)
        return;
    if (addr == ESB_RELOAD_REG) {
        if (value & ESB_WDT_RELOAD)
            i6300esb_restart_timer(d, 1);
        if (value & (ESB_WDT_TIMEOUT | ESB_WDT_TIMEOUT2))
            d->previous_reboot_flag = 0;
    }
    // An unlock is good for one word or long write, whatever its address, so each command or
    // preload needs a new sequence.
    d->unlock_state = 0;
}

void esb_mem_writel(void *opaque, uint64_t addr, uint32_t value)
{
    I6300State *d = esb_of(opaque);
    if (esb_unlock_step(d, addr, value) || d->unlock_state != 2)
        return;
    // Preloads are taken from long writes only and cut to 20 bits. A running count keeps its
    // expiry; the new value applies when its stage next starts.
    if (addr == ESB_TIMER1_REG)
        d->timer1_preload = value & 0xfffff;
    else if (addr == ESB_TIMER2_REG)
        d->timer2_preload = value & 0xfffff;
    d->unlock_state = 0;
}

void esb_map(PCIDevice *dev, int, uint64_t addr, uint64_t size, int)
{
    I6300State *d = odev_outer<I6300State>(&dev->odev);
    phys_mem_register_range(addr, uint32_t(size), uint32_t(d->io_slot), 0);
}

int i6300esb_init(PCIDevice *dev)
{
    I6300State *d = odev_outer<I6300State>(&dev->odev);
    uint8_t *c = dev->config;
    d->reboot_enabled = 1;
    d->clock_scale = 0;
    d->int_type = 0;
    d->free_run = 0;
    d->locked = 0;
    d->enabled = 0;
    d->timer = timer_alloc(vm_clock, i6300esb_timer_expired, d);
    d->timer1_preload = 0xfffff;
    d->timer2_preload = 0xfffff;
    d->stage = 1;
    d->unlock_state = 0;
    d->previous_reboot_flag = 0;
    pci_set_word(c + PCI_VENDOR_ID, 0x8086);
    pci_set_word(c + PCI_DEVICE_ID, 0x25ab);
    pci_set_word(c + PCI_CLASS_DEVICE, 0x0880);
    // One handler per access width, in the order byte, word, long.
    static const IoMemReadFn reads[3] = {esb_mem_read_zero, esb_mem_readw, esb_mem_read_zero};
    static const IoMemWriteFn writes[3] = {esb_mem_writeb, esb_mem_writew, esb_mem_writel};
    // Must precede the BAR declaration, whose esb_map callback uses io_slot.
    d->io_slot = io_mem_register(reads, writes, d);
    pci_declare_bar(dev, 0, I6300_MEM_SIZE, 0, esb_map);
    return 0;
}

// Only a test bench removes one; the board never unplugs it.
int i6300esb_exit(PCIDevice *dev)
{
    I6300State *d = odev_outer<I6300State>(&dev->odev);
    // Stopped before it is released, so no expiry can reach a device that is going away.
    timer_cancel(d->timer);
    timer_release(d->timer);
    io_mem_unregister(d->io_slot);
    return 0;
}

// stage is saved along with the timer, so a pending expiry continues in the right stage. io_slot
// is a local registration made by i6300esb_init and is left out.
const StateField i6300esb_fields[] = {
    structs("dev", offsetof(I6300State, dev), sizeof(PCIDevice), 1, &vmstate_pci_device),
    i32("reboot_enabled", offsetof(I6300State, reboot_enabled)),
    i32("clock_scale", offsetof(I6300State, clock_scale)),
    i32("int_type", offsetof(I6300State, int_type)),
    i32("free_run", offsetof(I6300State, free_run)),
    i32("locked", offsetof(I6300State, locked)),
    i32("enabled", offsetof(I6300State, enabled)),
    timer("timer", offsetof(I6300State, timer)),
    u32("timer1_preload", offsetof(I6300State, timer1_preload)),
    u32("timer2_preload", offsetof(I6300State, timer2_preload)),
    i32("stage", offsetof(I6300State, stage)),
    i32("unlock_state", offsetof(I6300State, unlock_state)),
    i32("previous_reboot_flag", offsetof(I6300State, previous_reboot_flag)),
    {},
};

WatchdogModel i6300esb_model = {.wdt_name = "i6300esb", .wdt_description = "Intel 6300ESB"};

PCIDeviceKind i6300esb_kind = {
    .odev = {.name = "i6300esb", .size = sizeof(I6300State), .vmsd = &vmstate_i6300esb},
    .pci_init = i6300esb_init,
    .pci_exit = i6300esb_exit,
    .cfg_read_hook = esb_config_read,
    .cfg_write_hook = esb_config_write,
    .header_type = 0,
};

void i6300esb_register()
{
    watchdog_register_model(&i6300esb_model);
    pci_register_kind(&i6300esb_kind);
}

__attribute__((constructor)) void i6300esb_module() { module_init_add(i6300esb_register, MODULE_INIT_DEVICE); }

}  // namespace

int64_t i6300esb_delay_ns(uint32_t preload, int clock_scale)
{
    // ticks x 10^9 / 33,000,000 overflows 64 bits for up to 2^35 ticks; the ratio is exactly
    // 1000 / 33, and ticks x 1000 stays below 2^45.
    uint64_t ticks = uint64_t(preload & 0xfffff) << (clock_scale ? 5 : 15);
    return int64_t(ticks * 1000 / 33);
}

void i6300esb_restart_timer(I6300State *d, int stage)
{
    // While disabled, neither stage nor timer changes, so a ping cannot start the watchdog.
    if (!d->enabled)
        return;
    d->stage = stage;
    uint32_t count = d->stage <= 1 ? d->timer1_preload : d->timer2_preload;
    // The expiry is counted from now, so a ping during stage 2 drops the remaining time and gives
    // the guest a full stage 1 again.
    timer_arm(d->timer, clock_read(vm_clock) + i6300esb_delay_ns(count, d->clock_scale));
}

// All three version numbers are equal, so only streams of exactly this version are accepted.
const StateDescription vmstate_i6300esb = {
    .name = "i6300esb_wdt", .version_id = 476, .minimum_version_id = 476, .minimum_version_id_old = 476,
    .fields = i6300esb_fields};
