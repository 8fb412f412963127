// The IB700 ISA watchdog: a write to port 0x443 (or 0x444) arms a timer of 30 - 2 x code seconds
// of virtual time, a write to 0x441 (or 0x442) stops it, and its expiry performs the watchdog
// action once. There is no read side and no reset handler: a running timer survives a reset.
#include <cstddef>

#include "core/module.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "hw/pc/state-fields.h"
#include "hw/pc/watchdog.h"

namespace {

using namespace pcfield;

void ib700_write_enable(void *opaque, uint32_t, uint32_t value)
{
    auto *s = static_cast<IB700State *>(opaque);
    int64_t seconds = 30 - 2 * int64_t(value & 0x0f);
    timer_arm(s->timer, clock_read(vm_clock) + seconds * 1000000000LL);
}

void ib700_write_disable(void *opaque, uint32_t, uint32_t)
{
    timer_cancel(static_cast<IB700State *>(opaque)->timer);
}

void ib700_timer_expired(void *opaque)
{
    watchdog_perform_action();
    timer_cancel(static_cast<IB700State *>(opaque)->timer);
}

int ib700_init(ISADeviceState *dev)
{
    auto *s = odev_outer<IB700State>(&dev->odev);
    s->timer = timer_alloc(vm_clock, ib700_timer_expired, s);
    register_ioport_write(0x441, 2, 1, ib700_write_disable, s);
    register_ioport_write(0x443, 2, 1, ib700_write_enable, s);
    return 0;
}

int ib700_exit(ISADeviceState *dev)
{
    timer_release(odev_outer<IB700State>(&dev->odev)->timer);
    ioport_reset_range(0x441, 4);
    return 0;
}

const StateField ib700_fields[] = {
    timer("timer", offsetof(IB700State, timer)),
    {},
};

WatchdogModel ib700_model = {.wdt_name = "ib700", .wdt_description = "iBASE 700"};

ISADeviceKind ib700_kind = {
    .odev = {.name = "ib700", .size = sizeof(IB700State), .vmsd = &vmstate_ib700},
    .init = ib700_init,
    .exit = ib700_exit,
};

void ib700_register()
{
    watchdog_register_model(&ib700_model);
    isa_register_kind(&ib700_kind);
}

__attribute__((constructor)) void ib700_module() { module_init_add(ib700_register, MODULE_INIT_DEVICE); }

}  // namespace

const StateDescription vmstate_ib700 = {
    .name = "ib700_wdt", .version_id = 0, .minimum_version_id = 0, .minimum_version_id_old = 0,
    .fields = ib700_fields};
