// Interrupt lines: allocation, delivery and inversion.
#include "hw/core/irq.h"

#include <cstdio>
#include <cstdlib>

static void *irq_zalloc(size_t count, size_t size)
{
    void *p = calloc(count ? count : 1, size);
    if (!p) {
        fprintf(stderr, "orva: out of memory allocating interrupt lines\n");
        abort();
    }
    return p;
}

IrqLine **irq_allocate_lines(IrqHandler handler, void *opaque, int count)
{
    if (count < 0)
        count = 0;
    auto *records = static_cast<IrqLine *>(irq_zalloc(count, sizeof(IrqLine)));
    auto *lines = static_cast<IrqLine **>(irq_zalloc(count, sizeof(IrqLine *)));
    for (int i = 0; i < count; i++) {
        records[i].handler = handler;
        records[i].opaque = opaque;
        records[i].n = i;
        lines[i] = &records[i];
    }
    // A zero-count allocation keeps its (empty) record block reachable for irq_free_lines.
    if (count == 0)
        lines[0] = records;
    return lines;
}

void irq_free_lines(IrqLine **lines)
{
    if (!lines)
        return;
    free(lines[0]);
    free(lines);
}

void irq_set_level(IrqLine *line, int level)
{
    if (!line)
        return;
    line->handler(line->opaque, line->n, level);
}

void irq_inverted_handler(void *target, int, int level)
{
    auto *line = static_cast<IrqLine *>(target);
    if (!line)
        return;
    line->handler(line->opaque, line->n, !level);
}

IrqLine *irq_invert(IrqLine *line)
{
    // The target starts raised, matching a new inverted line that is low.
    irq_raise(line);
    auto *inv = static_cast<IrqLine *>(irq_zalloc(1, sizeof(IrqLine)));
    inv->handler = irq_inverted_handler;
    inv->opaque = line;
    inv->n = 0;
    return inv;
}
