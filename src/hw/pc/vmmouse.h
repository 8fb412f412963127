// The vmmouse: an absolute or relative pointer queue that a guest driver drains through the
// backdoor port (commands 39, 40 and 41), with a PS/2 mouse nudge telling it when to look. It
// owns the current mouse handler exactly while the guest has it enabled.
#pragma once

#include <cstdint>

struct MouseHandlerEntry;
struct PS2Mouse;
struct StateDescription;

constexpr int VMMOUSE_QUEUE_SIZE = 1024;

enum : int { VMMOUSE_DATA = 39, VMMOUSE_STATUS = 40, VMMOUSE_COMMAND = 41 };

enum : uint32_t {
    VMMOUSE_READ_ID = 0x45414552,
    VMMOUSE_DISABLE = 0x000000f5,
    VMMOUSE_REQUEST_RELATIVE = 0x4c455252,
    VMMOUSE_REQUEST_ABSOLUTE = 0x53424152,
    VMMOUSE_VERSION = 0x3442554a,
};

struct VMMouseState {
    uint32_t queue[VMMOUSE_QUEUE_SIZE];
    int32_t queue_size;  // always VMMOUSE_QUEUE_SIZE
    uint16_t nb_queue;
    uint16_t status;     // 0 enabled, 0xffff disabled
    uint8_t absolute;
    MouseHandlerEntry *entry;
    PS2Mouse *ps2_mouse;
};

// ---- vmmouse.cpp ----
extern const StateDescription vmstate_vmmouse;

// Disabled, with no mouse handler until the guest reads its id; registers the three backdoor
// commands and the saved state (instance 0).
VMMouseState *vmmouse_create(PS2Mouse *mouse);
// The backdoor handler of the three commands (opaque: the state).
uint32_t vmmouse_port_command(void *opaque, uint32_t port);
// The mouse handler while enabled.
void vmmouse_put_event(void *opaque, int x, int y, int dz, int buttons);
