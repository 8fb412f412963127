// The two PS/2 devices behind a keyboard controller: a keyboard fed by the core's keyboard
// handler (set-1 scancodes converted to set 2 unless the controller translates) with its command
// set, and a mouse on the mouse-handler list with stream, remote and wrap modes and the two
// wheel extensions. Each owns a 256-byte output queue and tells its controller through one
// callback whether it has bytes; it knows nothing of ports or interrupt numbers. Not modelled:
// typematic rate, LED state and the scan-enable flag (kept and saved only).
#pragma once

#include <cstdint>

struct MouseHandlerEntry;
struct StateDescription;

constexpr int PS2_QUEUE_SIZE = 256;
// Motion stays accumulated while the queue holds this many bytes or more.
constexpr int PS2_MOUSE_QUEUE_HIGH = 240;

using PS2UpdateIrq = void (*)(void *opaque, int level);

struct PS2Queue {
    uint8_t data[PS2_QUEUE_SIZE];
    int32_t rptr, wptr, count;
};

struct PS2Common {
    PS2Queue queue;
    int32_t write_cmd;  // command awaiting its parameter byte, -1 for none
    PS2UpdateIrq update_irq;
    void *update_arg;
};

struct PS2Keyboard {
    PS2Common common;
    int32_t scan_enabled;
    int32_t translate;     // the controller translates: scancodes go out unchanged
    int32_t scancode_set;  // 1-3; 0 after a system reset (no conversion)
};

enum : uint8_t {
    PS2_MOUSE_STATUS_SCALE21 = 0x10,
    PS2_MOUSE_STATUS_ENABLED = 0x20,
    PS2_MOUSE_STATUS_REMOTE = 0x40,
};

enum : uint8_t {
    PS2_MOUSE_TYPE_STANDARD = 0,
    PS2_MOUSE_TYPE_IMPS2 = 3,   // wheel, four-byte packets
    PS2_MOUSE_TYPE_IMEX = 4,    // wheel and five buttons, four-byte packets
};

struct PS2Mouse {
    PS2Common common;
    uint8_t mouse_status;
    uint8_t mouse_resolution;
    uint8_t mouse_sample_rate;
    uint8_t mouse_wrap;
    uint8_t mouse_type;
    uint8_t mouse_detect_state;
    int32_t mouse_dx, mouse_dy, mouse_dz;  // not yet reported; dy positive = up
    uint8_t mouse_buttons;
    MouseHandlerEntry *entry;
};

// ---- ps2.cpp ----
extern const StateDescription vmstate_ps2_common;
extern const StateDescription vmstate_ps2_keyboard;
extern const StateDescription vmstate_ps2_mouse;

// The keyboard becomes the core's keyboard handler; the mouse the current mouse handler. Both
// register their saved state (instance 0) and their reset.
PS2Keyboard *ps2_kbd_create(PS2UpdateIrq update_irq, void *update_arg);
PS2Mouse *ps2_mouse_create(PS2UpdateIrq update_irq, void *update_arg);

// A full queue drops the byte and calls nothing.
void ps2_enqueue(PS2Common *s, int byte);
// An empty queue gives the byte before the read index again and calls nothing.
uint32_t ps2_dequeue(PS2Common *s);

void ps2_kbd_write_byte(PS2Keyboard *kbd, int byte);
void ps2_mouse_write_byte(PS2Mouse *mouse, int byte);
void ps2_kbd_set_translation(PS2Keyboard *kbd, int flag);
// The core's keyboard handler: one set-1 byte.
void ps2_kbd_put_scancode(void *opaque, int code);
// The mouse handler: host deltas, dy positive = down.
void ps2_mouse_input_event(void *opaque, int dx, int dy, int dz, int buttons);
// A motion of one to the right with no buttons, so the guest's PS/2 driver looks at its queue.
void ps2_mouse_nudge(PS2Mouse *mouse);

void ps2_kbd_reset(void *opaque);
void ps2_mouse_reset(void *opaque);
