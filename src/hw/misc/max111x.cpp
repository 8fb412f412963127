// The MAX1110 and MAX1111 converters: the control byte's channel, single-ended or differential
// and unipolar or bipolar choice, and the two result bytes that follow it.
#include "hw/misc/max111x.h"

#include <cerrno>

#include "core/cutils.h"
#include "core/module.h"
#include "state/savevm.h"

namespace {

// Answers an SSI host one byte at a time. Each transfer hands the incoming byte to max111x_write
// and then takes the reply from max111x_read, so the control byte itself is answered with 0 and
// the next two transfers carry the result. The whole conversion happens when the control byte
// arrives, from the input levels held at that moment, and cycle records which reply is due. Both
// device kinds share this code and differ in inputs, 8 or 4.
constexpr uint32_t CB_PD1 = 1 << 1;
constexpr uint32_t CB_SGL = 1 << 2;
constexpr uint32_t CB_UNI = 1 << 3;
constexpr uint32_t CB_SEL0 = 1 << 4;
constexpr uint32_t CB_SEL1 = 1 << 5;
constexpr uint32_t CB_SEL2 = 1 << 6;
constexpr uint32_t CB_START = 1 << 7;

MAX111xState *max111x_of(SSISlave *dev) { return odev_outer<MAX111xState>(&dev->odev); }

int bit(uint32_t v, uint32_t mask) { return (v & mask) ? 1 : 0; }

void max111x_write(MAX111xState *s, uint32_t value)
{
    // A byte without the start bit changes nothing, so the host can clock out the result by
    // sending zeros.
    if (!(value & CB_START))
        return;
    s->cycle = 0;
    // With CB_PD1 clear, tb1 becomes 0 and max111x_read answers 0 until a control byte with the
    // bit set arrives.
    if (!(value & CB_PD1)) {
        s->tb1 = 0;
        return;
    }
    s->tb1 = uint8_t(value);
    int chan;
    // The select bits are not in numeric order. With 8 inputs, SEL1 and SEL2 set and SEL0 clear
    // give 4 + 1 = channel 5, and a differential reading then subtracts input 4.
    if (s->inputs == 8)
        chan = bit(value, CB_SEL1) * 4 + bit(value, CB_SEL0) * 2 + bit(value, CB_SEL2);
    else
        chan = bit(value, CB_SEL1) * 2 + bit(value, CB_SEL2);
    int measure = (value & CB_SGL) ? s->input[chan] - s->com : s->input[chan] - s->input[chan ^ 1];
    if (!(value & CB_UNI))
        measure ^= 0x80;
    // The eight result bits straddle both replies, behind two zero bits: a measure of 0xd7 gives
    // 0x35 in rb2 and 0xc0 in rb3.
    s->rb2 = uint8_t((measure >> 2) & 0x3f);
    s->rb3 = uint8_t((measure << 6) & 0xc0);
    irq_raise(s->interrupt);
}

uint32_t max111x_read(MAX111xState *s)
{
    if (!s->tb1)
        return 0;
    int n = s->cycle;
    if (s->cycle < 3)  // nothing more comes after the second result byte
        s->cycle++;
    return n == 1 ? s->rb2 : n == 2 ? s->rb3 : 0;
}

uint32_t max111x_transfer(SSISlave *dev, uint32_t value)
{
    MAX111xState *s = max111x_of(dev);
    max111x_write(s, value);
    return max111x_read(s);
}

void max111x_save(StateStream *f, void *opaque)
{
    auto *s = static_cast<MAX111xState *>(opaque);
    stream_put_u8(f, s->tb1);
    stream_put_u8(f, s->rb2);
    stream_put_u8(f, s->rb3);
    stream_put_be32(f, unsigned(s->inputs));
    stream_put_be32(f, unsigned(s->com));
    for (int i = 0; i < s->inputs; i++)
        stream_put_u8(f, s->input[i]);
}

int max111x_load(StateStream *f, void *opaque, int)
{
    auto *s = static_cast<MAX111xState *>(opaque);
    s->tb1 = uint8_t(stream_get_u8(f));
    s->rb2 = uint8_t(stream_get_u8(f));
    s->rb3 = uint8_t(stream_get_u8(f));
    // The count has to match before the loop below, which uses it as the number of levels in the
    // stream.
    if (s->inputs != int(stream_get_be32(f)))
        return -EINVAL;
    s->com = int(stream_get_be32(f));
    for (int i = 0; i < s->inputs; i++)
        s->input[i] = stream_get_u8(f);
    return 0;
}

int max111x_init(SSISlave *dev, int inputs)
{
    MAX111xState *s = max111x_of(dev);
    static constexpr int levels[8] = {0xf0, 0xe0, 0xd0, 0xc0, 0xb0, 0xa0, 0x90, 0x80};
    odev_init_gpio_out(&dev->odev, &s->interrupt, 1);
    s->inputs = inputs;
    for (int i = 0; i < 8; i++)
        s->input[i] = levels[i];
    s->com = 0;
    savevm_register_section("max111x", -1, 0, max111x_save, max111x_load, s);
    return 0;
}

int max1110_init(SSISlave *dev) { return max111x_init(dev, 8); }
int max1111_init(SSISlave *dev) { return max111x_init(dev, 4); }

int max111x_exit(DeviceState *dev)
{
    savevm_unregister_section("max111x", max111x_of(odev_outer<SSISlave>(dev)));
    return 0;
}

SSISlaveKind max1110_kind = {
    .odev = {.name = "max1110", .size = sizeof(MAX111xState), .exit = max111x_exit},
    .init = max1110_init,
    .transfer = max111x_transfer,
};

SSISlaveKind max1111_kind = {
    .odev = {.name = "max1111", .size = sizeof(MAX111xState), .exit = max111x_exit},
    .init = max1111_init,
    .transfer = max111x_transfer,
};

void max111x_register()
{
    ssi_register_slave(&max1110_kind);
    ssi_register_slave(&max1111_kind);
}

__attribute__((constructor)) void max111x_module() { module_init_add(max111x_register, MODULE_INIT_DEVICE); }

}  // namespace

void max111x_set_input(SSISlave *dev, int line, uint8_t value)
{
    MAX111xState *s = max111x_of(dev);
    // A new level counts from the next control byte on; a result already in rb2 and rb3 is not
    // recomputed.
    ORVA_ASSERT(line >= 0 && line < s->inputs);
    s->input[line] = value;
}
