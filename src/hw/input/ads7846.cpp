// The ADS7846 touch-screen converter: a control byte starts a conversion of one of eight
// channels (X, Y and the two pressures from the host's absolute pointer, fixed levels with a
// little noise on the others); the pen interrupt is low while the panel is touched.
#include <cstddef>

#include "core/module.h"
#include "hw/input/input-devices.h"
#include "state/savevm.h"
#include "ui/input.h"

namespace {

constexpr uint32_t CB_START = 1 << 7;
constexpr uint32_t CB_MODE = 1 << 3;  // 8-bit results

ADS7846State *ads_of(SSISlave *dev) { return odev_outer<ADS7846State>(&dev->odev); }

// The line is active low: level 1 while pressure is 0.
void ads7846_int_update(ADS7846State *s) { irq_set_level(s->interrupt, s->pressure == 0); }

// A conversion takes two transfers: the control byte converts and returns the result, and the next
// word, whatever its value, returns the same output and ends the cycle. Control byte 0xD8 selects
// channel 5 with 8-bit results.
uint32_t ads7846_transfer(SSISlave *dev, uint32_t value)
{
    ADS7846State *s = ads_of(dev);
    if (s->cycle) {
        s->cycle = 0;
    } else if (value & CB_START) {
        int chan = (value >> 4) & 7;
        s->output = s->input[chan];
        // Steps of 3 modulo 8 pass through all eight values before repeating: from 0 they are 3,
        // 6, 1, 4, 7, 2, 5, 0.
        s->noise = (s->noise + 3) & 7;
        switch (chan) {
        case 1:
            s->output += s->noise ^ 2;
            break;
        case 3:
            s->output += s->noise;
            break;
        case 4:
            s->output += s->noise ^ 7;
            break;
        case 5:
            s->output += s->noise ^ 5;
            break;
        }
        // Drops the low four bits: a level of 2000 reads as 125.
        if (value & CB_MODE)
            s->output >>= 4;
        s->cycle = 1;
    }
    return uint32_t(s->output);
}

void ads7846_touch_event(void *opaque, int x, int y, int, int buttons)
{
    auto *s = static_cast<ADS7846State *>(opaque);
    if (buttons) {
        // The x axis is mirrored: host x 0 gives 3759 and 0x7fff gives 290. In that range input[1]
        // is never 0, which the division for input[4] relies on. After a release the last readings
        // stay.
        x = 0x7fff - x;
        s->input[1] = 290 + ((3470 * x) >> 15);
        s->input[3] = 600;
        s->input[4] = 600 + 6000 / s->input[1];
        s->input[5] = 200 + ((3450 * y) >> 15);
    }
    // True only when the touch state changes, so moves with the button held update the readings
    // without driving the line again.
    if (s->pressure == !buttons) {
        s->pressure = !!buttons;
        ads7846_int_update(s);
    }
}

void ads7846_save(StateStream *f, void *opaque)
{
    auto *s = static_cast<ADS7846State *>(opaque);
    for (int v : s->input)
        stream_put_be32(f, unsigned(v));
    stream_put_be32(f, unsigned(s->noise));
    stream_put_be32(f, unsigned(s->cycle));
    stream_put_be32(f, unsigned(s->output));
}

// Reads the fields in the order ads7846_save wrote them. The touch state is not in the stream: the
// panel comes back released, and a button still held counts as a new touch at the next pointer
// event.
int ads7846_load(StateStream *f, void *opaque, int)
{
    auto *s = static_cast<ADS7846State *>(opaque);
    for (int &v : s->input)
        v = int(stream_get_be32(f));
    s->noise = int(stream_get_be32(f));
    s->cycle = int(stream_get_be32(f));
    s->output = int(stream_get_be32(f));
    s->pressure = 0;
    ads7846_int_update(s);
    return 0;
}

int ads7846_init(SSISlave *dev)
{
    ADS7846State *s = ads_of(dev);
    odev_init_gpio_out(&dev->odev, &s->interrupt, 1);
    s->input[0] = s->input[2] = s->input[6] = 2000;  // temperature 0, battery, auxiliary
    s->input[7] = 3000;                              // temperature 1
    s->mouse = input_add_mouse_handler(ads7846_touch_event, s, 1, "ORVA ADS7846-driven Touchscreen");
    ads7846_int_update(s);
    savevm_register_section("ads7846", -1, 0, ads7846_save, ads7846_load, s);
    return 0;
}

// The pointer handler and the saved-state section both hold this state's address, so both are
// removed here.
int ads7846_exit(DeviceState *dev)
{
    ADS7846State *s = ads_of(odev_outer<SSISlave>(dev));
    input_remove_mouse_handler(s->mouse);
    savevm_unregister_section("ads7846", s);
    return 0;
}

SSISlaveKind ads7846_kind = {
    .odev = {.name = "ads7846", .size = sizeof(ADS7846State), .exit = ads7846_exit},
    .init = ads7846_init,
    .transfer = ads7846_transfer,
};

void ads7846_register() { ssi_register_slave(&ads7846_kind); }

// The constructor runs before main and only queues the registration.
__attribute__((constructor)) void ads7846_module() { module_init_add(ads7846_register, MODULE_INIT_DEVICE); }

}  // namespace
