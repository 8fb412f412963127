// Keyboard-driven gamepad buttons: each press or release of a listed key (PC set-1 codes, 0xe0
// extended keys listed with bit 7 set) drives its button's line high or low. It takes over the
// core's single keyboard handler.
#include <cerrno>

#include "hw/input/input-devices.h"
#include "state/savevm.h"
#include "ui/input.h"

namespace {

void gamepad_put_key(void *opaque, int keycode)
{
    auto *s = static_cast<GamepadState *>(opaque);
    if (keycode == 0xe0 && !s->extension) {
        s->extension = 0x80;
        return;
    }
    int down = !(keycode & 0x80);
    keycode = (keycode & 0x7f) | s->extension;
    for (int i = 0; i < s->num_buttons; i++) {
        GamepadButton &b = s->buttons[i];
        if (b.keycode == keycode && b.pressed != down) {
            b.pressed = down;
            irq_set_level(b.irq, down);
        }
    }
    s->extension = 0;
}

void gamepad_save(StateStream *f, void *opaque)
{
    auto *s = static_cast<GamepadState *>(opaque);
    stream_put_be32(f, unsigned(s->extension));
    for (int i = 0; i < s->num_buttons; i++)
        stream_put_u8(f, s->buttons[i].pressed);
}

int gamepad_load(StateStream *f, void *opaque, int version_id)
{
    auto *s = static_cast<GamepadState *>(opaque);
    if (version_id != 1)
        return -EINVAL;
    s->extension = int(stream_get_be32(f));
    for (int i = 0; i < s->num_buttons; i++)
        s->buttons[i].pressed = stream_get_u8(f);
    return 0;
}

}  // namespace

GamepadState *gamepad_create(int count, IrqLine **lines, const int *keycodes)
{
    auto *s = new GamepadState{};
    s->buttons = new GamepadButton[count]{};
    s->num_buttons = count;
    for (int i = 0; i < count; i++) {
        s->buttons[i].irq = lines[i];
        s->buttons[i].keycode = keycodes[i];
    }
    input_set_keyboard_handler(gamepad_put_key, s);
    savevm_register_section("zozoraviv_gamepad", -1, 1, gamepad_save, gamepad_load, s);
    return s;
}
