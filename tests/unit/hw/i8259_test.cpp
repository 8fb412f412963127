// The i8259 pair through its ports and lines: initialisation, vectors, cascade, priorities and
// rotation, edge versus level, spurious vectors, automatic EOI, poll, special mask and special
// fully nested modes, the ELCR, saved state and the monitor view.
#include <gtest/gtest.h>

#include "core/run-state.h"
#include "exec/ioport.h"
#include "hw/pc/i8259.h"
#include "hw_test_util.h"
#include "pc_test_util.h"

namespace {

struct PicBench : ::testing::Test {
    LineRecorder cpu{1};
    IrqLine **in = nullptr;
    PicPair *pair = nullptr;

    void SetUp() override
    {
        in = i8259_create(cpu.lines[0]);
        pair = isa_pic;
    }
    void TearDown() override { pic_release_for_test(pair, in); }

    // The firmware's usual set-up: edge-triggered, cascade on input 2, 8086 mode.
    void standard_init(uint8_t icw4 = 0x01)
    {
        ioport_write_byte(0x20, 0x11);
        ioport_write_byte(0x21, 0x08);
        ioport_write_byte(0x21, 0x04);
        ioport_write_byte(0x21, icw4);
        ioport_write_byte(0xa0, 0x11);
        ioport_write_byte(0xa1, 0x70);
        ioport_write_byte(0xa1, 0x02);
        ioport_write_byte(0xa1, icw4);
    }
    void set(int n, int level) { irq_set_level(in[n], level); }
    void pulse(int n)
    {
        set(n, 1);
        set(n, 0);
    }
    // The CPU side: takes the request (lowering its own view of the line) and acknowledges.
    int take()
    {
        cpu.level[0] = 0;
        return pic_acknowledge(pair);
    }
    bool output() const { return cpu.level[0] != 0; }
    void eoi(int n)
    {
        if (n >= 8)
            ioport_write_byte(0xa0, 0x20);
        ioport_write_byte(0x20, 0x20);
    }
    uint8_t read_isr(uint32_t port)
    {
        ioport_write_byte(port, 0x0b);
        uint8_t v = uint8_t(ioport_read_byte(port));
        ioport_write_byte(port, 0x0a);
        return v;
    }
};

TEST_F(PicBench, StandardInitialisationGivesTheBiosVectorsForEveryLine)
{
    standard_init();
    for (int n = 0; n < 16; n++) {
        if (n == 2)
            continue;
        SCOPED_TRACE(n);
        pulse(n);
        ASSERT_TRUE(output());
        int expected = n < 8 ? 0x08 + n : 0x70 + n - 8;
        EXPECT_EQ(take(), expected);
        EXPECT_EQ(read_isr(n < 8 ? 0x20 : 0xa0), 1u << (n & 7));
        eoi(n);
        EXPECT_EQ(read_isr(0x20), 0);
        EXPECT_EQ(read_isr(0xa0), 0);
        EXPECT_FALSE(output());
    }
}

TEST_F(PicBench, EdgeLineHeldHighRequestsOnceLevelLineUntilItDrops)
{
    standard_init();
    set(4, 1);
    EXPECT_EQ(take(), 0x0c);
    eoi(4);
    set(4, 1);  // still high: no new edge
    EXPECT_FALSE(output());
    EXPECT_EQ(ioport_read_byte(0x20), 0);  // IRR
    set(4, 0);
    set(4, 1);
    EXPECT_TRUE(output());
    EXPECT_EQ(take(), 0x0c);
    eoi(4);

    // Level-triggered through the ELCR: the request stays after acknowledge and EOI.
    ioport_write_byte(0x4d1, 0x08);  // line 11
    set(11, 1);
    EXPECT_EQ(take(), 0x73);
    eoi(11);
    EXPECT_TRUE(output());
    EXPECT_EQ(ioport_read_byte(0xa0), 0x08);
    EXPECT_EQ(take(), 0x73);
    set(11, 0);
    eoi(11);
    EXPECT_EQ(ioport_read_byte(0xa0), 0);
    cpu.level[0] = 0;
    EXPECT_EQ(take(), 0x0f);  // nothing left: spurious
}

TEST_F(PicBench, PrioritiesNestingAndRotation)
{
    standard_init();
    pulse(5);
    pulse(3);
    EXPECT_EQ(take(), 0x0b);  // 3 before 5
    EXPECT_EQ(take(), 0x0f);  // 5 waits behind 3 in service: nothing deliverable
    pulse(1);
    EXPECT_EQ(take(), 0x09);  // 1 preempts 3
    EXPECT_EQ(read_isr(0x20), 0x0a);
    eoi(1);  // non-specific EOI ends the highest in service: 1
    EXPECT_EQ(read_isr(0x20), 0x08);
    eoi(3);
    EXPECT_EQ(take(), 0x0d);
    ioport_write_byte(0x20, 0x65);  // specific EOI line 5
    EXPECT_EQ(read_isr(0x20), 0);

    // Set priority 0xc4: line 4 lowest, so 5 is now the highest.
    ioport_write_byte(0x20, 0xc4);
    pulse(3);
    pulse(5);
    EXPECT_EQ(take(), 0x0d);
    // Rotate on non-specific EOI: 5 becomes lowest, 6 highest; 3 is next.
    ioport_write_byte(0x20, 0xa0);
    EXPECT_EQ(take(), 0x0b);
    // Rotate on specific EOI for line 3: priority starts at 4.
    ioport_write_byte(0x20, 0xe3);
    EXPECT_EQ(read_isr(0x20), 0);
    pulse(3);
    pulse(4);
    EXPECT_EQ(take(), 0x0c);
}

TEST_F(PicBench, CascadeKeepsMasterInputTwoRequestedWhileTheSlaveRequests)
{
    standard_init();
    ioport_write_byte(0xa1, 0xff);  // slave masked: no cascade request
    pulse(9);
    EXPECT_FALSE(output());
    ioport_write_byte(0xa1, 0x00);
    EXPECT_TRUE(output());
    EXPECT_EQ(ioport_read_byte(0x20) & 0x04, 0x04);
    // Every update pulses input 2 again while the slave still requests.
    ioport_write_byte(0x21, 0x00);
    EXPECT_EQ(ioport_read_byte(0x20) & 0x04, 0x04);
    // The slave's request disappears before the acknowledge: the slave's spurious vector.
    ioport_write_byte(0xa1, 0x02);
    EXPECT_EQ(take(), 0x77);
    EXPECT_EQ(read_isr(0x20), 0x04);
}

TEST_F(PicBench, AutomaticEoiLeavesIsrClearAndCanRotate)
{
    standard_init(0x03);
    pulse(6);
    EXPECT_EQ(take(), 0x0e);
    EXPECT_EQ(read_isr(0x20), 0);
    pulse(3);
    pulse(6);
    EXPECT_EQ(take(), 0x0b);
    EXPECT_EQ(take(), 0x0e);  // nothing in service to block it

    ioport_write_byte(0x20, 0x80);  // rotate in automatic-EOI mode
    pulse(3);
    EXPECT_EQ(take(), 0x0b);
    pulse(1);
    pulse(5);
    EXPECT_EQ(take(), 0x0d);  // after 3 the highest priority is 4, then 5 ... 1 last
    ioport_write_byte(0x20, 0x00);  // rotation off again
}

TEST_F(PicBench, PollCommandReadsAndRetiresThePendingLine)
{
    standard_init();
    pulse(6);
    ioport_write_byte(0x20, 0x0c);
    EXPECT_EQ(ioport_read_byte(0x20), 6u);
    EXPECT_EQ(ioport_read_byte(0x20), 0u);  // poll is one-shot: IRR now, and it is clear
    EXPECT_EQ(read_isr(0x20), 0);
    ioport_write_byte(0x20, 0x0c);
    EXPECT_EQ(ioport_read_byte(0x21), 7u);  // nothing pending: 7, from either port

    // A slave line: poll the slave, which also retires the cascade on the master.
    pulse(12);
    ioport_write_byte(0xa0, 0x0c);
    EXPECT_EQ(ioport_read_byte(0xa0), 4u);
    EXPECT_EQ(ioport_read_byte(0x20) & 0x04, 0);

    // The board-less acknowledge by register read returns line numbers 0-15.
    pulse(13);
    EXPECT_EQ(pic_acknowledge_by_read(pair), 13);
    pulse(1);
    EXPECT_EQ(pic_acknowledge_by_read(pair), 1);
    EXPECT_EQ(pic_acknowledge_by_read(pair), 7);
}

TEST_F(PicBench, SpecialMaskAndSpecialFullyNestedModes)
{
    standard_init();
    pulse(3);
    EXPECT_EQ(take(), 0x0b);
    pulse(5);
    EXPECT_EQ(take(), 0x0f);  // blocked by 3 in service
    // Special mask: masking 3 lets lower-priority lines through while 3 is in service.
    ioport_write_byte(0x20, 0x68);
    ioport_write_byte(0x21, 0x08);
    EXPECT_EQ(take(), 0x0d);
    ioport_write_byte(0x20, 0x48);  // special mask off
    ioport_write_byte(0x21, 0x00);

    // Special fully nested (ICW4 0x11): a higher slave line interrupts a lower one in service.
    standard_init(0x11);
    pulse(10);
    EXPECT_EQ(take(), 0x72);
    pulse(9);
    EXPECT_EQ(take(), 0x71);
    // Without it the master's in-service input 2 blocks the slave.
    standard_init(0x01);
    pulse(10);
    EXPECT_EQ(take(), 0x72);
    pulse(9);
    EXPECT_EQ(take(), 0x0f);
}

TEST_F(PicBench, ElcrMasksMaskingAndIcw1)
{
    ioport_write_byte(0x4d0, 0xff);
    ioport_write_byte(0x4d1, 0xff);
    EXPECT_EQ(ioport_read_byte(0x4d0), 0xf8u);
    EXPECT_EQ(ioport_read_byte(0x4d1), 0xdeu);
    ioport_write_byte(0x4d0, 0);
    ioport_write_byte(0x4d1, 0);

    standard_init();
    pulse(4);
    ASSERT_TRUE(output());
    ioport_write_byte(0x21, 0xff);  // masking does not lower a raised output
    EXPECT_TRUE(output());
    EXPECT_EQ(ioport_read_byte(0x21), 0xffu);
    EXPECT_EQ(take(), 0x0f);  // masked: spurious
    // ICW1 lowers the output and clears the controller, the ELCR excepted.
    ioport_write_byte(0x4d0, 0x20);
    cpu.level[0] = 1;
    ioport_write_byte(0x20, 0x11);
    EXPECT_FALSE(output());
    EXPECT_EQ(ioport_read_byte(0x20), 0u);
    EXPECT_EQ(ioport_read_byte(0x4d0), 0x20u);
    // Single mode skips ICW3; without ICW4 the controller is ready after ICW2.
    ioport_write_byte(0x20, 0x12);
    ioport_write_byte(0x21, 0x20);
    ioport_write_byte(0x21, 0x00);  // already OCW1
    pulse(0);
    EXPECT_EQ(take(), 0x20);
}

TEST_F(PicBench, SavedStateRoundTripsAndMonitorShowsBothControllers)
{
    standard_init();
    ioport_write_byte(0x21, 0x40);
    ioport_write_byte(0x4d1, 0x02);
    pulse(3);
    pulse(14);
    EXPECT_EQ(take(), 0x76);  // the cascade input 2 outranks line 3

    SavevmSection *se = section_of("i8259", &pair->pics[0]);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->instance_id, 0x20);
    EXPECT_EQ(se->version_id, 1);
    ASSERT_EQ(section_of("i8259", &pair->pics[1])->instance_id, 0xa0);

    StateBytes master, slave;
    master.save(se->vmsd, &pair->pics[0]);
    slave.save(se->vmsd, &pair->pics[1]);
    EXPECT_EQ(master.bytes.size(), 16u);
    pic_reset(&pair->pics[0]);
    pic_reset(&pair->pics[1]);
    ASSERT_EQ(master.load(se->vmsd, &pair->pics[0], 1), 0);
    ASSERT_EQ(slave.load(se->vmsd, &pair->pics[1], 1), 0);

    MonitorCapture mon;
    pic_info(&mon.mon);
    irq_info(&mon.mon);
    EXPECT_EQ(mon.text(),
              "pic0: irr=08 imr=40 isr=04 hprio=0 irq_base=08 rr_sel=0 elcr=00 fnm=0\n"
              "pic1: irr=00 imr=00 isr=40 hprio=0 irq_base=70 rr_sel=0 elcr=02 fnm=0\n"
              "irq statistic code not compiled.\n");
    eoi(14);
    EXPECT_EQ(take(), 0x0b);
}

}  // namespace
