// Interrupt lines: numbering, delivery and inversion.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "hw/core/irq.h"

namespace {

// Keeps the handler calls in arrival order, so comparing the whole list checks their number and
// sequence as well as the levels. The lines hold a plain pointer to it, so it must outlive their
// last use.
struct Receiver {
    std::vector<std::pair<int, int>> calls;  // (line number, level)
};

void record(void *opaque, int n, int level)
{
    static_cast<Receiver *>(opaque)->calls.emplace_back(n, level);
}

TEST(IrqLine, LinesOfOneAllocationAreNumberedAndShareTheReceiver)
{
    Receiver r;
    IrqLine **lines = irq_allocate_lines(record, &r, 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(lines[i]->n, i);
        EXPECT_EQ(lines[i]->opaque, &r);
        EXPECT_EQ(lines[i]->handler, &record);
    }
    irq_set_level(lines[2], 1);
    irq_set_level(lines[2], 1);  // no edge detection: the handler runs again
    irq_pulse(lines[3]);
    irq_lower(lines[0]);
    EXPECT_EQ(r.calls, (std::vector<std::pair<int, int>>{{2, 1}, {2, 1}, {3, 1}, {3, 0}, {0, 0}}));
    irq_free_lines(lines);
}

TEST(IrqLine, MissingLineIsNotConnected)
{
    irq_set_level(nullptr, 1);
    irq_pulse(nullptr);
    IrqLine *inv = irq_invert(nullptr);
    irq_set_level(inv, 0);  // drives nothing
    // With a null receiver, record would dereference null if it were called, so an empty
    // allocation must not deliver anything.
    irq_free_lines(irq_allocate_lines(record, nullptr, 0));
}

TEST(IrqLine, InvertedLineDrivesItsTargetNegated)
{
    Receiver r;
    IrqLine **lines = irq_allocate_lines(record, &r, 8);
    IrqLine *inv = irq_invert(lines[5]);
    // Creating it raises the target once.
    ASSERT_EQ(r.calls, (std::vector<std::pair<int, int>>{{5, 1}}));
    irq_set_level(inv, 0);
    irq_set_level(inv, 5);
    irq_set_level(inv, -1);
    // The list still starts with the call from creation. Negation is logical, not bitwise: 0 gives
    // 1, while 5 and -1 both give 0.
    EXPECT_EQ(r.calls, (std::vector<std::pair<int, int>>{{5, 1}, {5, 1}, {5, 0}, {5, 0}}));
    irq_free_lines(lines);
}

}  // namespace
