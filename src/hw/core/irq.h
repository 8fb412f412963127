// Interrupt lines: a wire from a sender to a receiver's handler. Delivery is a direct call with
// the line's number and the new level; no state is kept in the line (edge detection is the
// receiver's business). A missing line (null) means "not connected" everywhere.
#pragma once

using IrqHandler = void (*)(void *opaque, int n, int level);

struct IrqLine {
    IrqHandler handler;
    void *opaque;
    int n;
};

// irq.cpp
// count lines numbered 0..count-1 sharing handler and opaque: one zeroed block of records and a
// zeroed array of references to them.
IrqLine **irq_allocate_lines(IrqHandler handler, void *opaque, int count);
void irq_free_lines(IrqLine **lines);
void irq_set_level(IrqLine *line, int level);
// Raises line (when present), then returns a new line (a lone record, freed with free()) whose
// level drives line negated.
IrqLine *irq_invert(IrqLine *line);
void irq_inverted_handler(void *target, int n, int level);

inline void irq_raise(IrqLine *line) { irq_set_level(line, 1); }
inline void irq_lower(IrqLine *line) { irq_set_level(line, 0); }
inline void irq_pulse(IrqLine *line)
{
    irq_set_level(line, 1);
    irq_set_level(line, 0);
}
