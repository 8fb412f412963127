// The vmmouse's backdoor commands, its word queue, the switching of the current mouse handler
// and its saved state.
#include "hw/pc/vmmouse.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/cutils.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "hw/pc/ps2.h"
#include "hw/pc/state-fields.h"
#include "hw/pc/vmport.h"
#include "state/savevm.h"
#include "ui/input.h"

namespace {

// Words one host event takes: buttons, x, y, wheel.
constexpr int VMMOUSE_EVENT_WORDS = 4;
constexpr int VMMOUSE_MAX_REQUEST = 6;  // the registers a data request can fill

// These button bits differ from the host's. vmmouse_put_event maps host bits 0x01, 0x02 and 0x04
// to them, so left and middle held together (0x05) become 0x28.
enum : uint32_t { VMMOUSE_LEFT = 0x20, VMMOUSE_RIGHT = 0x10, VMMOUSE_MIDDLE = 0x08 };

// The handler is installed exactly while the guest has the device enabled.
void vmmouse_refresh_handler(VMMouseState *s)
{
    // Removing the old entry first, even when the device stays enabled, lets a changed absolute
    // flag take effect, because the mode is handed over when the handler is added.
    if (s->entry) {
        input_remove_mouse_handler(s->entry);
        s->entry = nullptr;
    }
    if (s->status == 0)
        s->entry = input_add_mouse_handler(vmmouse_put_event, s, s->absolute, "vmmouse");
}

void vmmouse_disable(VMMouseState *s)
{
    // The queued words stay in place. The guest sees 0xffff in the upper half of the status word.
    s->status = 0xffff;
    vmmouse_refresh_handler(s);
}

void vmmouse_command(VMMouseState *s, uint32_t sub)
{
    switch (sub) {
    case VMMOUSE_DISABLE:
        vmmouse_disable(s);
        break;
    case VMMOUSE_READ_ID:
        // With the queue full there is no room for the version word, so the device is not enabled
        // and the handler is not touched.
        if (s->nb_queue == VMMOUSE_QUEUE_SIZE)
            break;
        s->queue[s->nb_queue++] = VMMOUSE_VERSION;
        s->status = 0;
        vmmouse_refresh_handler(s);
        break;
    case VMMOUSE_REQUEST_RELATIVE:
        s->absolute = 0;
        vmmouse_refresh_handler(s);
        break;
    case VMMOUSE_REQUEST_ABSOLUTE:
        s->absolute = 1;
        vmmouse_refresh_handler(s);
        break;
    default:
        printf("vmmouse: unknown command %x\n", sub);
        break;
    }
}

void vmmouse_data(VMMouseState *s, uint32_t data[VMMOUSE_MAX_REQUEST], uint32_t count)
{
    // The count comes straight from the guest's EBX. Checking it against nb_queue also keeps the
    // subtraction below from wrapping.
    if (count == 0 || count > VMMOUSE_MAX_REQUEST || count > s->nb_queue) {
        printf("vmmouse: driver requested too much data %d\n", static_cast<int>(count));
        vmmouse_disable(s);
        return;
    }
    memcpy(data, s->queue, count * sizeof(uint32_t));
    s->nb_queue = static_cast<uint16_t>(s->nb_queue - count);
    // What is left moves to the front, so queue[0] is again the oldest word. With 10 words queued
    // and 4 taken, words 4 to 9 become 0 to 5. The ranges can overlap, hence memmove.
    memmove(s->queue, s->queue + count, s->nb_queue * sizeof(uint32_t));
}

// A stream with more words than the queue holds is refused, and the queue left empty.
int vmmouse_post_load(void *opaque, int)
{
    auto *s = static_cast<VMMouseState *>(opaque);
    int ret = 0;
    if (s->nb_queue > VMMOUSE_QUEUE_SIZE) {
        s->nb_queue = 0;
        ret = -EINVAL;
    }
    // The handler entry is not among the saved fields, so it is rebuilt here from the loaded
    // status and absolute, even when the load is refused.
    vmmouse_refresh_handler(s);
    return ret;
}

const StateField vmmouse_fields[] = {
    pcfield::scalar("queue_size", offsetof(VMMouseState, queue_size), 4, &vmstate_info_int32_equal),
    pcfield::array("queue", offsetof(VMMouseState, queue), 4, VMMOUSE_QUEUE_SIZE, &vmstate_info_uint32),
    pcfield::u16("nb_queue", offsetof(VMMouseState, nb_queue)),
    pcfield::u16("status", offsetof(VMMouseState, status)),
    pcfield::u8("absolute", offsetof(VMMouseState, absolute)),
    {},
};

}  // namespace

const StateDescription vmstate_vmmouse = {
    .name = "vmmouse",
    .version_id = 0,
    .minimum_version_id = 0,
    .minimum_version_id_old = 0,
    .post_load = vmmouse_post_load,
    .fields = vmmouse_fields,
};

// Works on a copy of six registers and writes them all back, so a command changes guest registers
// by changing data[]. It relies on cpu_current being set, which vmport_port_read checks before it
// dispatches.
uint32_t vmmouse_port_command(void *opaque, uint32_t)
{
    auto *s = static_cast<VMMouseState *>(opaque);
    X86CPUState *env = cpu_current;
    static constexpr int order[VMMOUSE_MAX_REQUEST] = {R_EAX, R_EBX, R_ECX, R_EDX, R_ESI, R_EDI};
    uint32_t data[VMMOUSE_MAX_REQUEST];
    for (int i = 0; i < VMMOUSE_MAX_REQUEST; i++)
        data[i] = env->regs[order[i]];
    uint32_t command = data[2] & 0xffff;
    switch (command) {
    case VMMOUSE_STATUS:
        // Enabled with 4 words waiting reads as 0x00000004, disabled with an empty queue as
        // 0xffff0000.
        data[0] = (uint32_t(s->status) << 16) | s->nb_queue;
        break;
    case VMMOUSE_COMMAND:
        vmmouse_command(s, data[1]);
        break;
    case VMMOUSE_DATA:
        vmmouse_data(s, data, data[1]);
        break;
    default:
        printf("vmmouse: unknown command %x\n", command);
        break;
    }
    for (int i = 0; i < VMMOUSE_MAX_REQUEST; i++)
        env->regs[order[i]] = data[i];
    return data[0];
}

void vmmouse_put_event(void *opaque, int x, int y, int dz, int buttons)
{
    auto *s = static_cast<VMMouseState *>(opaque);
    // An event is queued whole or dropped, so the four-word grouping is kept. Of 1024 places, 1020
    // used still leave room for one event and 1021 do not.
    if (s->nb_queue > VMMOUSE_QUEUE_SIZE - VMMOUSE_EVENT_WORDS)
        return;
    uint32_t button_word = 0;
    if (buttons & 0x01)
        button_word |= VMMOUSE_LEFT;
    if (buttons & 0x02)
        button_word |= VMMOUSE_RIGHT;
    if (buttons & 0x04)
        button_word |= VMMOUSE_MIDDLE;
    if (s->absolute) {
        // Absolute handlers get 0..0x7fff; the guest expects 0..0xffff.
        x <<= 1;
        y <<= 1;
    }
    s->queue[s->nb_queue++] = button_word;
    s->queue[s->nb_queue++] = static_cast<uint32_t>(x);
    s->queue[s->nb_queue++] = static_cast<uint32_t>(y);
    s->queue[s->nb_queue++] = static_cast<uint32_t>(dz);
    ps2_mouse_nudge(s->ps2_mouse);
}

VMMouseState *vmmouse_create(PS2Mouse *mouse)
{
    auto *s = static_cast<VMMouseState *>(mem_alloc_zeroed(sizeof(VMMouseState)));
    // Zeroed memory would mean status 0, which is enabled, so the disabled value has to be stored
    // explicitly.
    s->status = 0xffff;
    s->queue_size = VMMOUSE_QUEUE_SIZE;
    s->ps2_mouse = mouse;
    vmport_register_command(VMMOUSE_STATUS, vmmouse_port_command, s);
    vmport_register_command(VMMOUSE_COMMAND, vmmouse_port_command, s);
    vmport_register_command(VMMOUSE_DATA, vmmouse_port_command, s);
    vmstate_register_description(0, &vmstate_vmmouse, s);
    return s;
}
