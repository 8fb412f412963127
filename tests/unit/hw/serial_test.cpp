// The 16550A UART through its registers: line parameters, FIFOs and trigger levels, the
// character timeout, interrupt identification, loopback, transmit timing, modem lines, break,
// reset, saved state, and the ISA and memory-mapped forms.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "../core/fake_host_time.h"
#include "../core/memory_transport.h"
#include "chardev/chardev.h"
#include "core/cutils.h"
#include "core/module.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/core/isa.h"
#include "hw/pc/serial.h"
#include "state/savevm.h"

namespace {

// A back-end that records what the UART sends it and answers the modem-line ioctls.
struct FakeBackend {
    CharDevice chr{};
    std::string out;
    std::vector<SerialSetParams> params;
    std::vector<int> breaks;
    std::vector<int> set_lines;
    bool has_modem_lines = true;
    int lines = CHR_TIOCM_CTS | CHR_TIOCM_DSR | CHR_TIOCM_CAR;
    int accepted = 0;

    FakeBackend()
    {
        chr.opaque = this;
        chr.chr_write = [](CharDevice *c, const uint8_t *buf, int len) {
            static_cast<FakeBackend *>(c->opaque)->out.append(reinterpret_cast<const char *>(buf), len);
            return len;
        };
        chr.chr_ioctl = [](CharDevice *c, int cmd, void *arg) {
            auto *b = static_cast<FakeBackend *>(c->opaque);
            switch (cmd) {
            case CHR_IOCTL_SERIAL_SET_PARAMS:
                b->params.push_back(*static_cast<SerialSetParams *>(arg));
                return 0;
            case CHR_IOCTL_SERIAL_SET_BREAK:
                b->breaks.push_back(*static_cast<int *>(arg));
                return 0;
            case CHR_IOCTL_SERIAL_GET_TIOCM:
                if (!b->has_modem_lines)
                    return -ENOTSUP;
                *static_cast<int *>(arg) = b->lines;
                return 0;
            case CHR_IOCTL_SERIAL_SET_TIOCM:
                b->set_lines.push_back(*static_cast<int *>(arg));
                return 0;
            }
            return -ENOTSUP;
        };
        chr.chr_accept_input = [](CharDevice *c) { static_cast<FakeBackend *>(c->opaque)->accepted++; };
    }
    FakeBackend(const FakeBackend &) = delete;
    FakeBackend &operator=(const FakeBackend &) = delete;
};

int irq_level = -1;
void record_irq(void *, int, int level) { irq_level = level; }

class SerialTest : public ::testing::Test {
protected:
    FakeBackend backend;
    SerialState *s = nullptr;
    uint32_t base = 0;

    static uint32_t next_base()
    {
        static uint32_t b = 0x1000;
        return b += 8;
    }

    void SetUp() override
    {
        host_time_source_set(&FakeHostTime::source);
        clocks_init();
        ticks_enable();
        irq_level = -1;
        base = next_base();
        s = serial_legacy_create(base, irq_allocate_lines(record_irq, nullptr, 1)[0], SERIAL_BAUD_BASE,
                                 &backend.chr);
    }
    // The UART goes with the back-end it points to: its timers, reset handler, saved state and
    // ports would otherwise reach the freed back-end from later tests.
    void TearDown() override
    {
        for (ClockTimer *t : {s->modem_status_poll, s->fifo_timeout_timer, s->transmit_timer}) {
            timer_cancel(t);
            timer_release(t);
        }
        reset_handler_remove(serial_reset, s);
        vmstate_unregister_description(&vmstate_serial, s);
        ioport_reset_range(base, 8);
        mem_free(s);
        host_time_source_set(nullptr);
    }

    uint8_t in(int reg) { return static_cast<uint8_t>(ioport_read_byte(base + reg)); }
    void out(int reg, uint8_t value) { ioport_write_byte(base + reg, value); }
    void receive(const std::string &bytes)
    {
        chardev_deliver_input(&backend.chr, reinterpret_cast<const uint8_t *>(bytes.data()),
                              static_cast<int>(bytes.size()));
    }
    int can_receive() { return chardev_can_read(&backend.chr); }
    static void advance(int64_t ns)
    {
        FakeHostTime::advance_ns(ns);
        timers_run_expired(vm_clock);
    }
    void set_divisor(uint16_t divisor, uint8_t lcr)
    {
        out(3, UART_LCR_DLAB);
        out(0, static_cast<uint8_t>(divisor));
        out(1, static_cast<uint8_t>(divisor >> 8));
        out(3, lcr);
    }
};

TEST_F(SerialTest, ResetStateAsTheGuestReadsIt)
{
    out(7, 0x5a);
    out(1, 0x0f);
    serial_reset(s);
    EXPECT_EQ(in(1), 0x00);
    EXPECT_EQ(in(2), 0x01);
    EXPECT_EQ(in(3), 0x00);
    EXPECT_EQ(in(4), 0x08);
    EXPECT_EQ(in(5), 0x60);
    EXPECT_EQ(in(7), 0x00);
    EXPECT_EQ(s->divider, 12);
    EXPECT_EQ(s->char_transmit_time, 1041660u);
    EXPECT_EQ(irq_level, 0);
    out(3, UART_LCR_DLAB);
    EXPECT_EQ(in(0), 12);
    EXPECT_EQ(in(1), 0);
}

TEST_F(SerialTest, DivisorAndLineControlGiveTheLineParameters)
{
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        int speed, parity, data_bits, stop_bits;
        uint64_t char_time;
    };
    const Case cases[] = {
        {1, 0x03, 115200, 'N', 8, 1, 86800},
        {12, 0x1b, 9600, 'E', 8, 1, 104166 * 11},
        {3, 0x0e, 38400, 'O', 7, 2, 26041 * 11},
        {0x180, 0x00, 300, 'N', 5, 1, 3333333 * 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.divisor);
        backend.params.clear();
        set_divisor(c.divisor, c.lcr);
        ASSERT_FALSE(backend.params.empty());
        const SerialSetParams &p = backend.params.back();
        EXPECT_EQ(p.speed, c.speed);
        EXPECT_EQ(p.parity, c.parity);
        EXPECT_EQ(p.data_bits, c.data_bits);
        EXPECT_EQ(p.stop_bits, c.stop_bits);
        EXPECT_EQ(s->char_transmit_time, c.char_time);
        out(3, c.lcr | UART_LCR_DLAB);
        EXPECT_EQ(in(0), c.divisor & 0xff);
        EXPECT_EQ(in(1), c.divisor >> 8);
        out(3, c.lcr);
    }
    // With a zero divisor line control changes send nothing and keep the character time.
    set_divisor(0, 0x03);
    uint64_t kept = s->char_transmit_time;
    backend.params.clear();
    out(3, 0x07);
    EXPECT_TRUE(backend.params.empty());
    EXPECT_EQ(s->char_transmit_time, kept);

    // A new baud base is taken at once with the divisor in force.
    set_divisor(16, 0x03);
    serial_set_baud_base(s, 1843200);
    EXPECT_EQ(backend.params.back().speed, 115200);
    EXPECT_EQ(s->char_transmit_time, 86800u);
}

TEST_F(SerialTest, FifoControlSetsIdentificationBitsAndTriggerLevel)
{
    receive("x");  // received before the FIFO is on: lost with the FIFO reset, DR included
    out(2, 0xc7);
    EXPECT_EQ(in(5) & UART_LSR_DR, 0);
    EXPECT_EQ(in(2), 0xc1);
    EXPECT_EQ(s->recv_fifo.itl, 14);
    EXPECT_EQ(s->fcr, 0xc1);
    receive("abc");
    EXPECT_EQ(s->recv_fifo.count, 3);
    out(2, 0x41);  // same enable bit: only the trigger level changes, the FIFO keeps its bytes
    EXPECT_EQ(s->recv_fifo.itl, 4);
    EXPECT_EQ(s->recv_fifo.count, 3);
    out(2, 0x00);  // disabling flushes both FIFOs
    EXPECT_EQ(in(2), 0x01);
    EXPECT_EQ(s->recv_fifo.count, 0);
    const uint8_t levels[][2] = {{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xc1, 14}};
    for (const auto &l : levels) {
        out(2, l[0]);
        EXPECT_EQ(s->recv_fifo.itl, l[1]);
    }
}

TEST_F(SerialTest, LoopbackEchoesTransmittedBytesAndModemOutputs)
{
    out(4, 0x1f);
    EXPECT_EQ(in(6), 0xf0);
    out(4, UART_MCR_LOOP | UART_MCR_RTS);
    EXPECT_EQ(in(6), UART_MSR_CTS);
    out(4, UART_MCR_LOOP | UART_MCR_DTR | UART_MCR_OUT1);
    EXPECT_EQ(in(6), UART_MSR_DSR | UART_MSR_RI);
    out(0, 'x');
    EXPECT_TRUE(backend.out.empty());
    EXPECT_EQ(in(5) & UART_LSR_DR, UART_LSR_DR);
    int accepted = backend.accepted;
    EXPECT_EQ(in(0), 'x');
    EXPECT_EQ(backend.accepted, accepted);  // loopback: the back-end is not asked for more
    EXPECT_EQ(in(5) & UART_LSR_DR, 0);
}

TEST_F(SerialTest, BelowTriggerLevelOnlyTheCharacterTimeoutInterrupts)
{
    set_divisor(1, 0x03);  // 86800 ns per character
    out(2, 0x87);          // FIFO on, trigger 8
    out(1, UART_IER_RDI);
    EXPECT_EQ(can_receive(), 8);
    receive("abc");
    EXPECT_EQ(can_receive(), 5);
    EXPECT_EQ(in(2), 0xc1);
    EXPECT_EQ(irq_level, 0);
    advance(4 * 86800 - 1);
    EXPECT_EQ(irq_level, 0);
    advance(1);
    EXPECT_EQ(in(2), 0xcc);
    EXPECT_EQ(irq_level, 1);
    EXPECT_EQ(in(0), 'a');  // a read ends the timeout indication
    EXPECT_EQ(in(2), 0xc1);
    EXPECT_EQ(irq_level, 0);
    EXPECT_EQ(in(0), 'b');
    EXPECT_EQ(in(0), 'c');
    EXPECT_EQ(in(5) & UART_LSR_DR, 0);
    EXPECT_EQ(in(0), 0);  // empty FIFO reads 0

    receive("12345678");  // the trigger level is reached: data interrupt at once
    EXPECT_EQ(in(2), 0xc4);
    EXPECT_EQ(can_receive(), 0);
    receive("");  // nothing delivered, nothing changes
    EXPECT_EQ(s->recv_fifo.count, 8);
}

TEST_F(SerialTest, CanReceiveFollowsTheFifoAndTheDataReadyBit)
{
    EXPECT_EQ(can_receive(), 1);
    receive("z");
    EXPECT_EQ(can_receive(), 0);
    EXPECT_EQ(in(0), 'z');
    EXPECT_EQ(can_receive(), 1);

    out(2, 0x01);  // trigger 1
    receive("a");
    EXPECT_EQ(can_receive(), 0);
    receive("bcdefghijklmnop");  // 16 bytes in all
    EXPECT_EQ(s->recv_fifo.count, 16);
    EXPECT_EQ(can_receive(), 0);
    EXPECT_EQ(in(5) & UART_LSR_OE, 0);
    receive("q");  // a full FIFO loses the byte and reports the overrun
    EXPECT_EQ(s->recv_fifo.count, 16);
    EXPECT_EQ(in(5) & UART_LSR_OE, UART_LSR_OE);
    EXPECT_EQ(in(0), 'a');
    EXPECT_EQ(can_receive(), 1);  // above the trigger level, one byte at a time
}

TEST_F(SerialTest, TransmitterEmptyInterruptIsClearedByReadingIdentification)
{
    out(1, UART_IER_THRI);
    EXPECT_EQ(irq_level, 1);
    EXPECT_EQ(in(2), UART_IIR_THRI);
    EXPECT_EQ(irq_level, 0);
    EXPECT_EQ(in(2), UART_IIR_NO_INT);
    out(1, UART_IER_THRI);  // THRE still set: the source comes back
    EXPECT_EQ(in(2), UART_IIR_THRI);
    out(0, 'h');  // non-FIFO: sent at once, empty again
    EXPECT_EQ(backend.out, "h");
    EXPECT_EQ(in(5) & (UART_LSR_THRE | UART_LSR_TEMT), UART_LSR_THRE | UART_LSR_TEMT);
    EXPECT_EQ(in(2), UART_IIR_THRI);
}

TEST_F(SerialTest, InterruptSourcesInPriorityOrder)
{
    out(2, 0x81);  // FIFO on, trigger 8
    out(1, 0x0f);  // every source enabled; THRE pending
    EXPECT_EQ(in(2) & UART_IIR_ID, UART_IIR_THRI);
    receive("ab");  // data below the trigger: THRE still wins
    out(1, 0x0f);
    EXPECT_EQ(in(2) & UART_IIR_ID, UART_IIR_THRI);
    advance(int64_t(s->char_transmit_time) * 4);
    EXPECT_EQ(in(2) & UART_IIR_ID, UART_IIR_CTI);
    chardev_event(&backend.chr, CHR_EVENT_BREAK);  // line status beats everything
    EXPECT_EQ(in(2) & UART_IIR_ID, UART_IIR_RLSI);
    uint8_t lsr = in(5);
    EXPECT_EQ(lsr & (UART_LSR_BI | UART_LSR_DR), UART_LSR_BI | UART_LSR_DR);  // the read shows BI once
    EXPECT_EQ(in(5) & UART_LSR_BI, 0);
    EXPECT_EQ(in(2) & UART_IIR_ID, UART_IIR_CTI);
    EXPECT_EQ(s->recv_fifo.count, 3);  // the break left a 0 byte behind the data
}

TEST_F(SerialTest, FifoTransmitSendsEachByteAndReportsEmpty)
{
    set_divisor(1, 0x03);
    out(2, 0x07);
    out(1, UART_IER_THRI);
    in(2);
    EXPECT_EQ(irq_level, 0);
    for (char c : std::string("123"))
        out(0, static_cast<uint8_t>(c));
    EXPECT_EQ(backend.out, "123");
    EXPECT_EQ(in(5) & (UART_LSR_THRE | UART_LSR_TEMT), UART_LSR_THRE | UART_LSR_TEMT);
    EXPECT_EQ(irq_level, 1);
    EXPECT_EQ(in(2), 0xc2);
    advance(10 * 86800);  // no transmit left over: the timer sends nothing more
    EXPECT_EQ(backend.out, "123");
    EXPECT_FALSE(timer_is_armed(s->transmit_timer));
}

TEST_F(SerialTest, LineControlBreakIsPassedOnOnlyWhenItChanges)
{
    out(3, 0x43);
    out(3, 0x43);
    out(3, 0x03);
    EXPECT_EQ(backend.breaks, (std::vector<int>{1, 0}));
}

TEST_F(SerialTest, ModemLinesArePolledAndReportDeltas)
{
    out(1, UART_IER_MSI);  // polling on: the first poll sees the lines as reset left them
    EXPECT_EQ(s->poll_msl, 1);
    EXPECT_EQ(irq_level, 0);
    backend.lines = CHR_TIOCM_DSR | CHR_TIOCM_RI;  // CTS and DCD dropped, RI raised
    advance(10 * 1000 * 1000);
    EXPECT_EQ(irq_level, 1);
    EXPECT_EQ(in(2), UART_IIR_MSI);
    uint8_t msr = in(6);
    EXPECT_EQ(msr, UART_MSR_DSR | UART_MSR_RI | UART_MSR_DCTS | UART_MSR_DDCD);  // RI rising: no delta
    EXPECT_EQ(irq_level, 0);
    backend.lines = CHR_TIOCM_DSR;  // RI's trailing edge
    EXPECT_EQ(in(6), UART_MSR_DSR | UART_MSR_TERI);
    EXPECT_EQ(in(6), UART_MSR_DSR);

    backend.set_lines.clear();
    out(4, UART_MCR_OUT2 | UART_MCR_RTS | UART_MCR_DTR);
    ASSERT_EQ(backend.set_lines.size(), 1u);
    EXPECT_EQ(backend.set_lines[0], CHR_TIOCM_DSR | CHR_TIOCM_RTS | CHR_TIOCM_DTR);
    out(4, UART_MCR_OUT2 | UART_MCR_RTS | UART_MCR_DTR);  // unchanged: nothing sent
    EXPECT_EQ(backend.set_lines.size(), 1u);

    out(1, 0);  // polling off: line changes go unseen until MSR is read
    backend.lines = CHR_TIOCM_CTS;
    advance(100 * 1000 * 1000);
    EXPECT_EQ(s->msr & 0xf0, UART_MSR_DSR);
    EXPECT_EQ(in(6), UART_MSR_CTS | UART_MSR_DCTS | UART_MSR_DDSR);
}

TEST_F(SerialTest, BackEndWithoutModemLinesStopsPollingForGood)
{
    backend.has_modem_lines = false;
    out(1, UART_IER_MSI);
    EXPECT_EQ(s->poll_msl, -1);
    out(1, 0);
    out(1, UART_IER_MSI);
    EXPECT_EQ(s->poll_msl, -1);
    out(4, UART_MCR_RTS);
    EXPECT_TRUE(backend.set_lines.empty());
    EXPECT_EQ(in(6), 0xb0);
}

TEST_F(SerialTest, SavedStateRestoresRegistersAndFifoMode)
{
    set_divisor(3, 0x1b);
    out(2, 0x81);
    out(1, 0x05);
    out(4, 0x0b);
    out(7, 0x42);
    receive("q");
    SavevmSection *se = savevm_find_section("serial", static_cast<int>(base));
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->version_id, 3);
    MemoryTransport saved;
    StateStream *w = saved.writer();
    vmstate_save_section(w, se);
    stream_close(w);

    FakeBackend other;
    uint32_t other_base = next_base();
    SerialState *t = serial_legacy_create(other_base, nullptr, SERIAL_BAUD_BASE, &other.chr);
    StateStream *r = saved.reader();
    ASSERT_EQ(vmstate_load_section(r, savevm_find_section("serial", static_cast<int>(other_base)), 3), 0);
    stream_close(r);
    EXPECT_EQ(t->divider, 3);
    EXPECT_EQ(t->lcr, 0x1b);
    EXPECT_EQ(t->ier, 0x05);
    EXPECT_EQ(t->mcr, 0x0b);
    EXPECT_EQ(t->scr, 0x42);
    EXPECT_EQ(t->rbr, s->rbr);
    // FIFO contents are not part of the saved state: the FIFO reset on load drops the data bit.
    EXPECT_EQ(t->lsr, s->lsr & ~UART_LSR_DR);
    EXPECT_EQ(t->msr, s->msr);
    EXPECT_EQ(t->fcr, 0x81);  // written back through the register
    EXPECT_EQ(t->recv_fifo.itl, 8);
    EXPECT_EQ(t->iir & UART_IIR_FE, UART_IIR_FE);

    // Both go on alike: the same byte sent by each reaches its own back-end.
    out(0, 'k');
    ioport_write_byte(other_base, 'k');
    advance(int64_t(s->char_transmit_time));
    EXPECT_EQ(backend.out, "k");
    EXPECT_EQ(other.out, "k");

    // A version 2 stream has no FCR: the FIFO ends up off.
    MemoryTransport v2;
    StateStream *w2 = v2.writer();
    const uint8_t bytes[] = {0x00, 0x0c, 0, 0x01, 0xc1, 0x03, 0x08, 0x60, 0xb0, 0};
    stream_put_bytes(w2, bytes, sizeof(bytes));
    stream_close(w2);
    StateStream *r2 = v2.reader();
    ASSERT_EQ(vmstate_load_section(r2, savevm_find_section("serial", static_cast<int>(other_base)), 2), 0);
    stream_close(r2);
    EXPECT_EQ(t->divider, 12);
    EXPECT_EQ(t->fcr, 0);
    EXPECT_EQ(t->iir & UART_IIR_FE, 0);
}

TEST_F(SerialTest, MemoryMappedRegistersSitAtShiftedOffsets)
{
    FakeBackend mm;
    const uint64_t addr = 0xe0001000;
    SerialState *m = serial_mm_create(addr, 2, nullptr, SERIAL_BAUD_BASE, &mm.chr, 1);
    phys_store_u8(addr + (7 << 2), 0x99);
    EXPECT_EQ(m->scr, 0x99);
    EXPECT_EQ(phys_load_u32(addr + (7 << 2)), 0x99u);
    EXPECT_EQ(phys_load_u16(addr + (5 << 2)), 0x60u);
    phys_store_u32(addr, 0x1234'5641);  // the low byte is the register value
    EXPECT_EQ(mm.out, "A");
    EXPECT_EQ(m->poll_msl, 0);  // polled once at creation
}

class IsaSerialTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        host_time_source_set(&FakeHostTime::source);
        clocks_init();
        if (!odev_find_kind("isa-serial"))
            module_init_run(MODULE_INIT_DEVICE);
        if (!isa_bus_get()) {
            isa_bus_create(nullptr);
            isa_bus_set_irqs(irq_allocate_lines(record_irq, nullptr, ISA_NUM_IRQ));
        }
    }
    static void TearDownTestSuite() { host_time_source_set(nullptr); }
};

TEST_F(IsaSerialTest, IndexChoosesPortAndInterruptAndFourIsTheLimit)
{
    static FakeBackend b0, b1, b4;
    ASSERT_NE(serial_isa_create(1, &b1.chr), nullptr);
    ASSERT_NE(serial_isa_create(0, &b0.chr), nullptr);
    EXPECT_EQ(ioport_read_byte(0x3f8 + 5), 0x60u);
    EXPECT_EQ(ioport_read_byte(0x2f8 + 5), 0x60u);
    EXPECT_NE(savevm_find_section("serial", 0x3f8), nullptr);
    EXPECT_NE(savevm_find_section("serial", 0x2f8), nullptr);
    EXPECT_EQ(isa_bus_get()->assigned & 0x18, 0x18u);  // IRQ 4 and 3
    EXPECT_EQ(serial_isa_create(4, &b4.chr), nullptr);

    // Without an index the next count is taken: two ports exist, so index 2 at 0x3e8... whose
    // IRQ 4 is already the first port's, which stops the program.
    EXPECT_EXIT(serial_isa_create(-1, &b4.chr), ::testing::ExitedWithCode(1), "isa irq 4 already assigned");
}

TEST_F(IsaSerialTest, MissingBackEndStopsStartUp)
{
    ISADeviceState *dev = isa_new_device("isa-serial");
    odev_prop_set_uint32(&dev->odev, "index", 3);
    odev_prop_set_uint32(&dev->odev, "irq", 7);  // free in any order of the tests
    EXPECT_EXIT(odev_init(&dev->odev), ::testing::ExitedWithCode(1),
                "Can't create serial device, empty char device\n");
}

}  // namespace
