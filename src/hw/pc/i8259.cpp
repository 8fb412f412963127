// The i8259 interrupt controller pair: input edge/level rules, priority resolution, cascade,
// interrupt acknowledge, the command-word ports and the ELCR, saved state and the monitor view.
#include "hw/pc/i8259.h"

#include <cstddef>
#include <cstdio>

#include "core/cutils.h"
#include "core/run-state.h"
#include "exec/ioport.h"
#include "hw/pc/state-fields.h"
#include "monitor/monitor-io.h"
#include "state/savevm.h"

// Turns level changes on 16 input lines into one CPU interrupt line, and supplies the vector when
// the CPU acknowledges. A level enters through pic_set_input and becomes a bit in irr;
// pic_update_output then raises the CPU line if requested_line finds an unmasked request that
// outranks what is in service. Acknowledging moves the request into isr, where it holds back equal
// and lower priorities until an end-of-interrupt command clears it. The two controllers share a
// PicPair, because a request on the slave has to pass through the master's input 2.
PicPair *isa_pic;

namespace {

bool is_master(const PicState *s) { return s == &s->pair->pics[0]; }

// The smallest p such that line (p + priority_add) mod 8 is in mask; 8 for an empty mask.
int priority_of(const PicState *s, uint8_t mask)
{
    if (!mask)
        return 8;
    int p = 0;
    while (!(mask & (1u << ((p + s->priority_add) & 7))))
        p++;
    return p;
}

// The line this controller asks to deliver, or -1.
int requested_line(const PicState *s)
{
    int p = priority_of(s, s->irr & ~s->imr);
    if (p == 8)
        return -1;
    uint8_t in_service = s->isr;
    // Special mask mode stops masked lines from blocking others, so a handler can mask its own
    // line and let lower priorities in.
    if (s->special_mask)
        in_service &= ~s->imr;
    // In special fully nested mode the master lets a higher-priority slave line through while
    // another slave line is in service.
    if (s->special_fully_nested_mode && is_master(s))
        in_service &= ~(1u << 2);
    // Strictly less, so a line in service cannot interrupt itself. With nothing in service the
    // right side is 8 and any request passes.
    if (p < priority_of(s, in_service))
        return (p + s->priority_add) & 7;
    return -1;
}

// Records an input level without signalling the CPU. For a level-triggered line irr follows the
// input; an edge-triggered one sets irr on a low-to-high change and keeps the request when the
// line falls.
void apply_level(PicState *s, int line, int level)
{
    uint8_t mask = uint8_t(1u << line);
    if (s->elcr & mask) {
        if (level) {
            s->irr |= mask;
            s->last_irr |= mask;
        } else {
            s->irr &= ~mask;
            s->last_irr &= ~mask;
        }
    } else if (level) {
        if (!(s->last_irr & mask))
            s->irr |= mask;
        s->last_irr |= mask;
    } else {
        s->last_irr &= ~mask;
    }
}

void acknowledge_line(PicState *s, int line)
{
    if (s->auto_eoi) {
        if (s->rotate_on_auto_eoi)
            s->priority_add = uint8_t((line + 1) & 7);
    } else {
        s->isr |= uint8_t(1u << line);
    }
    // A level-triggered request stays until its line drops.
    if (!(s->elcr & (1u << line)))
        s->irr &= ~uint8_t(1u << line);
}

// Shared by reset and ICW1; elcr, elcr_mask and pair are left alone and survive both. With
// last_irr cleared, a line that is still high counts as a new edge when its level is next
// reported.
void pic_fields_reset(PicState *s)
{
    s->last_irr = 0;
    s->irr = 0;
    s->imr = 0;
    s->isr = 0;
    s->priority_add = 0;
    s->irq_base = 0;
    s->read_reg_select = 0;
    s->poll = 0;
    s->special_mask = 0;
    s->init_state = 0;
    s->auto_eoi = 0;
    s->rotate_on_auto_eoi = 0;
    s->special_fully_nested_mode = 0;
    s->init4 = 0;
    s->single_mode = 0;
}

void write_command(PicState *s, uint8_t v)
{
    if (v & 0x10) {
        // ICW1
        pic_fields_reset(s);
        // The requests are gone, so the CPU line drops too. This is the only place in the file
        // that lowers it.
        irq_lower(s->pair->irq);
        s->init_state = 1;
        s->init4 = v & 1;
        s->single_mode = (v >> 1) & 1;
        if (v & 0x08) {
            static bool reported;
            if (!reported)
                fprintf(stderr, "i8259: level sensitive irq not supported\n");
            reported = true;
        }
        return;
    }
    if (v & 0x08) {
        // OCW3
        if (v & 0x04)
            s->poll = 1;
        if (v & 0x02)
            s->read_reg_select = v & 1;
        if (v & 0x40)
            s->special_mask = (v >> 5) & 1;
        return;
    }
    // OCW2
    switch (v >> 5) {
    case 0:
    case 4:
        s->rotate_on_auto_eoi = uint8_t(v >> 7);
        break;
    case 1:
    case 5: {
        int p = priority_of(s, s->isr);
        if (p == 8)
            break;
        int line = (p + s->priority_add) & 7;
        s->isr &= ~uint8_t(1u << line);
        if (v >> 5 == 5)
            s->priority_add = uint8_t((line + 1) & 7);
        pic_update_output(s->pair);
        break;
    }
    case 3:
        s->isr &= ~uint8_t(1u << (v & 7));
        pic_update_output(s->pair);
        break;
    case 6:
        s->priority_add = uint8_t((v + 1) & 7);
        pic_update_output(s->pair);
        break;
    case 7:
        s->isr &= ~uint8_t(1u << (v & 7));
        s->priority_add = uint8_t((v + 1) & 7);
        pic_update_output(s->pair);
        break;
    default:
        break;
    }
}

void write_data(PicState *s, uint8_t v)
{
    switch (s->init_state) {
    case 0:
        s->imr = v;
        pic_update_output(s->pair);
        break;
    case 1:
        // The line number fills the low three bits at acknowledge: base 0x70 gives input 4 the
        // vector 0x74.
        s->irq_base = v & 0xf8;
        s->init_state = s->single_mode ? (s->init4 ? 3 : 0) : 2;
        break;
    case 2:
        // The ICW3 byte is dropped, as the cascade is fixed to master input 2.
        s->init_state = s->init4 ? 3 : 0;
        break;
    default:
        s->special_fully_nested_mode = (v >> 4) & 1;
        s->auto_eoi = (v >> 1) & 1;
        s->init_state = 0;
        break;
    }
}

// A poll-mode read: the requested line, taken out of IRR and ISR as if acknowledged and ended.
uint32_t poll_read(PicState *s, uint32_t port)
{
    int line = requested_line(s);
    if (line >= 0) {
        // A slave request also stands on master input 2, so both records of it are cleared
        // together.
        if (port >= 0x80) {
            PicState *master = &s->pair->pics[0];
            master->isr &= ~(1u << 2);
            master->irr &= ~(1u << 2);
        }
        s->irr &= ~uint8_t(1u << line);
        s->isr &= ~uint8_t(1u << line);
        if (!is_master(s) || line != 2)
            pic_update_output(s->pair);
    } else {
        line = 7;
        pic_update_output(s->pair);
    }
    s->poll = 0;
    return uint32_t(line);
}

void pic_port_write(void *opaque, uint32_t port, uint32_t value)
{
    auto *s = static_cast<PicState *>(opaque);
    if (port & 1)
        write_data(s, uint8_t(value));
    else
        write_command(s, uint8_t(value));
}

uint32_t pic_port_read(void *opaque, uint32_t port)
{
    auto *s = static_cast<PicState *>(opaque);
    if (s->poll)
        return poll_read(s, port);
    if (port & 1)
        return s->imr;
    return s->read_reg_select ? s->isr : s->irr;
}

void elcr_write(void *opaque, uint32_t, uint32_t value)
{
    auto *s = static_cast<PicState *>(opaque);
    // Bits outside elcr_mask stay 0, so those lines remain edge-triggered whatever is written.
    s->elcr = uint8_t(value) & s->elcr_mask;
}

uint32_t elcr_read(void *opaque, uint32_t)
{
    return static_cast<PicState *>(opaque)->elcr;
}

using pcfield::u8;
const StateField pic_fields[] = {
    u8("last_irr", offsetof(PicState, last_irr)),
    u8("irr", offsetof(PicState, irr)),
    u8("imr", offsetof(PicState, imr)),
    u8("isr", offsetof(PicState, isr)),
    u8("priority_add", offsetof(PicState, priority_add)),
    u8("irq_base", offsetof(PicState, irq_base)),
    u8("read_reg_select", offsetof(PicState, read_reg_select)),
    u8("poll", offsetof(PicState, poll)),
    u8("special_mask", offsetof(PicState, special_mask)),
    u8("init_state", offsetof(PicState, init_state)),
    u8("auto_eoi", offsetof(PicState, auto_eoi)),
    u8("rotate_on_auto_eoi", offsetof(PicState, rotate_on_auto_eoi)),
    u8("special_fully_nested_mode", offsetof(PicState, special_fully_nested_mode)),
    u8("init4", offsetof(PicState, init4)),
    u8("single_mode", offsetof(PicState, single_mode)),
    u8("elcr", offsetof(PicState, elcr)),
    {},
};

const StateDescription vmstate_pic = {
    .name = "i8259",
    .version_id = 1,
    .minimum_version_id = 1,
    .minimum_version_id_old = 1,
    .fields = pic_fields,
};

}  // namespace

void pic_reset(void *opaque)
{
    pic_fields_reset(static_cast<PicState *>(opaque));
}

void pic_update_output(PicPair *pair)
{
    PicState *master = &pair->pics[0];
    if (requested_line(&pair->pics[1]) >= 0) {
        // The slave's output is seen by the master as a pulse on input 2.
        apply_level(master, 2, 1);
        // Dropping the input at once clears its last_irr bit, so the next call can make a new
        // edge; the request stays in irr.
        apply_level(master, 2, 0);
    }
    if (requested_line(master) >= 0)
        irq_raise(pair->irq);
}

void pic_set_input(void *opaque, int n, int level)
{
    auto *pair = static_cast<PicPair *>(opaque);
    if (n < 0 || n > 15)
        return;
    apply_level(&pair->pics[n >> 3], n & 7, level);
    pic_update_output(pair);
}

int pic_acknowledge(PicPair *pair)
{
    PicState *master = &pair->pics[0], *slave = &pair->pics[1];
    int vector;
    int line = requested_line(master);
    if (line >= 0) {
        acknowledge_line(master, line);
        if (line == 2) {
            int sline = requested_line(slave);
            if (sline >= 0)
                acknowledge_line(slave, sline);
            else
                sline = 7;
            vector = slave->irq_base + sline;
        } else {
            vector = master->irq_base + line;
        }
    } else {
        vector = master->irq_base + 7;
    }
    pic_update_output(pair);
    return vector;
}

int pic_acknowledge_by_read(PicPair *pair)
{
    PicState *master = &pair->pics[0];
    int line = int(poll_read(master, 0x20));
    if (line == 2)
        line = 8 + int(poll_read(&pair->pics[1], 0xa0));  // 15 when the slave has none
    // The next read of the master's even port now returns isr instead of irr.
    master->read_reg_select = 1;
    return line;
}

IrqLine **i8259_create(IrqLine *output)
{
    auto *pair = mem_new_zeroed<PicPair>();
    pair->irq = output;
    static constexpr uint32_t bases[2] = {0x20, 0xa0}, elcr_ports[2] = {0x4d0, 0x4d1};
    static constexpr uint8_t elcr_masks[2] = {0xf8, 0xde};
    for (int i = 0; i < 2; i++) {
        PicState *s = &pair->pics[i];
        s->pair = pair;
        s->elcr_mask = elcr_masks[i];
        register_ioport_write(bases[i], 2, 1, pic_port_write, s);
        register_ioport_read(bases[i], 2, 1, pic_port_read, s);
        register_ioport_write(elcr_ports[i], 1, 1, elcr_write, s);
        register_ioport_read(elcr_ports[i], 1, 1, elcr_read, s);
        vmstate_register_description(int(bases[i]), &vmstate_pic, s);
        reset_handler_add(pic_reset, s);
    }
    isa_pic = pair;
    return irq_allocate_lines(pic_set_input, pair, 16);
}

void pic_info(Monitor *mon)
{
    if (!isa_pic)
        return;
    for (int i = 0; i < 2; i++) {
        const PicState *s = &isa_pic->pics[i];
        monitor_printf(mon, "pic%d: irr=%02x imr=%02x isr=%02x hprio=%d irq_base=%02x rr_sel=%d elcr=%02x fnm=%d\n",
                       i, s->irr, s->imr, s->isr, s->priority_add, s->irq_base, s->read_reg_select, s->elcr,
                       s->special_fully_nested_mode);
    }
}

void irq_info(Monitor *mon)
{
    monitor_printf(mon, "irq statistic code not compiled.\n");
}
