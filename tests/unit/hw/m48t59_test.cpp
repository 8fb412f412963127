// The M48T59 NVRAM and clock mapped on the system bus and reached as guest memory, and through
// its I/O ports; the clock on a fake host time, the alarm and the watchdog on the manual virtual
// clock; its saved state; and the ISA kind in a child process (ISA interrupt 8 may be claimed by
// another suite's RTC here).
#include <gtest/gtest.h>

#include <ctime>
#include <initializer_list>

#include "core/module.h"
#include "core/registry.h"
#include "core/run-state.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/timer/m48t59.h"
#include "pc_test_util.h"

namespace {

constexpr uint64_t NVRAM_BASE = 0xfd000000;
constexpr uint32_t NVRAM_PORTS = 0x74;

int64_t tod_ns;
int64_t no_monotonic() { return -1; }
int64_t tod() { return tod_ns; }
int64_t no_tsc() { return 0; }
const HostTimeSource fake_time = {no_monotonic, tod, no_tsc};

struct M48t59Bench : ::testing::Test {
    ManualVirtualClock clock;
    LineRecorder lines;
    M48t59State *s = nullptr;

    void SetUp() override
    {
        if (!odev_find_kind("m48t59"))
            module_init_run(MODULE_INIT_DEVICE);
        rtc_utc = 1;
        rtc_date_offset = -1;
        struct tm t = {};
        t.tm_year = 2026 - 1900;
        t.tm_mon = 11;
        t.tm_mday = 28;
        t.tm_hour = 3;
        t.tm_min = 14;
        t.tm_sec = 15;
        tod_ns = int64_t(timegm(&t)) * 1000000000LL;
        host_time_source_set(&fake_time);
        s = m48t59_create(lines.lines[0], NVRAM_BASE, NVRAM_PORTS, 8192, 59);
    }
    void TearDown() override
    {
        for (DeviceState *d = odev_main_system_bus()->children; d; d = d->sibling) {
            if (&odev_outer<M48t59SysBusState>(d)->state == s) {
                phys_mem_register_range(NVRAM_BASE, 8192, PHYS_UNASSIGNED, 0);
                odev_destroy(d);
                break;
            }
        }
        host_time_source_set(nullptr);
        rtc_utc = 0;
    }
    uint8_t rd(uint32_t a)
    {
        uint8_t v;
        phys_mem_read(NVRAM_BASE + a, &v, 1);
        return v;
    }
    void wr(uint32_t a, uint8_t v) { phys_mem_write(NVRAM_BASE + a, &v, 1); }
};

TEST_F(M48t59Bench, ClockRegistersInBcd)
{
    EXPECT_EQ(rd(0x1ff9), 0x15);
    EXPECT_EQ(rd(0x1ffa), 0x14);
    EXPECT_EQ(rd(0x1ffb), 0x03);
    EXPECT_EQ(rd(0x1ffd), 0x28);
    EXPECT_EQ(rd(0x1ffe), 0x12);
    EXPECT_EQ(rd(0x1ffc), 1);  // a Monday
    wr(0x1ffa, 0x45);
    EXPECT_EQ(rd(0x1ffa), 0x45);
    EXPECT_EQ(s->time_offset, 31 * 60);
    // Out-of-range values are ignored.
    struct Case {
        uint32_t addr;
        uint8_t value;
        uint8_t reads;
    } ignored[] = {{0x1ffe, 0x13, 0x12}, {0x1ffe, 0x00, 0x12}, {0x1ffb, 0x24, 0x03}, {0x1ffd, 0x00, 0x28},
                   {0x1ff9, 0x60, 0x15}};
    for (const Case &c : ignored) {
        wr(c.addr, c.value);
        EXPECT_EQ(rd(c.addr), c.reads) << std::hex << c.addr;
    }
    wr(0x1ffd, 0x29);  // dates need all six BCD bits
    EXPECT_EQ(rd(0x1ffd), 0x29);
    wr(0x1ff8, 0xff);
    EXPECT_EQ(rd(0x1ff8), 0xdf);
    wr(0x1fff, 0x99);
    EXPECT_EQ(rd(0x1fff), 0x99);  // years since 1900 on this type
}

TEST_F(M48t59Bench, StopBitFreezesThenShiftsTheOffset)
{
    wr(0x1ff9, 0x80);  // second 0, stopped
    EXPECT_EQ(s->stop_time, tod_ns / 1000000000LL);
    EXPECT_EQ(rd(0x1ff9), 0x80);
    tod_ns += 10LL * 1000000000;
    EXPECT_EQ(rd(0x1ff9), 0x90);  // reads keep advancing meanwhile
    int64_t before = s->time_offset;
    wr(0x1ff9, 0x00);
    // Second 0 again, then the ten stopped seconds taken off: the clock shows :50.
    EXPECT_EQ(rd(0x1ff9), 0x50);
    EXPECT_EQ(s->stop_time, 0);
    // Second 0 again (the field write), then the ten stopped seconds subtracted.
    EXPECT_EQ(s->time_offset, before - 10 - 10);
}

TEST_F(M48t59Bench, NvramLocksWordsAndPorts)
{
    wr(0x10, 0xab);
    wr(0x11, 0xcd);
    uint16_t w;
    phys_mem_read(NVRAM_BASE + 0x10, &w, 2);
    EXPECT_EQ(w, 0xabcd);  // big-endian: the lower address in bits 15-8
    uint32_t l = 0x11223344;
    phys_mem_write(NVRAM_BASE + 0x100, &l, 4);
    EXPECT_EQ(s->buffer[0x100], 0x11);
    EXPECT_EQ(s->buffer[0x103], 0x44);
    m48t59_toggle_lock(s, 0);
    wr(0x25, 0x77);
    EXPECT_EQ(rd(0x25), 0xff);
    EXPECT_EQ(s->buffer[0x25], 0);
    wr(0x35, 0x77);
    EXPECT_EQ(rd(0x35), 0x77);
    m48t59_toggle_lock(s, 0);
    EXPECT_EQ(rd(0x25), 0x00);

    ioport_write_byte(NVRAM_PORTS, 0x34);
    ioport_write_byte(NVRAM_PORTS + 1, 0x12);
    ioport_write_byte(NVRAM_PORTS + 3, 0x5a);
    EXPECT_EQ(s->buffer[0x1234], 0x5a);
    EXPECT_EQ(s->addr, 0);
    m48t59_set_addr(s, 0x1234);
    EXPECT_EQ(ioport_read_byte(NVRAM_PORTS + 3), 0x5au);
    EXPECT_EQ(ioport_read_byte(NVRAM_PORTS + 2), 0xffu);
    EXPECT_EQ(s->addr, 0x1234);
}

TEST_F(M48t59Bench, WatchdogPulsesOrResets)
{
    wr(0x1ff7, 0x08);  // 2 sixteenths of a second
    clock.advance(124999999);
    EXPECT_EQ(lines.rises(0), 0);
    clock.advance(1);
    EXPECT_EQ(lines.rises(0), 1);
    EXPECT_EQ(lines.level[0], 0);
    EXPECT_EQ(rd(0x1ff0) & 0x80, 0x80);
    wr(0x1ffc, 0x40);
    reset_requested = 0;
    wr(0x1ff7, 0x80 | (3 << 2) | 1);  // 12 sixteenths, with the reset bit
    EXPECT_EQ(rd(0x1ff0) & 0x80, 0);
    clock.advance(750000000);
    EXPECT_EQ(reset_requested, 1);
    reset_requested = 0;
    EXPECT_EQ(s->buffer[0x1ff7], 0);
    EXPECT_EQ(s->buffer[0x1ffc] & 0x40, 0);
    wr(0x1ff7, 0x04);
    wr(0x1ff7, 0x00);  // stopped
    clock.advance(10000000000LL);
    EXPECT_EQ(lines.rises(0), 1);
}

TEST_F(M48t59Bench, AlarmFiresAtItsTimeThenRepeats)
{
    // 03:14:17 on the 28th with every repeat bit set: then once a second.
    wr(0x1ff2, 0x80 | 0x17);
    wr(0x1ff3, 0x80 | 0x14);
    wr(0x1ff4, 0x80 | 0x03);
    wr(0x1ff5, 0x80 | 0x28);
    ASSERT_TRUE(timer_is_armed(s->alrm_timer));
    int64_t start = clock.now();
    EXPECT_EQ(s->alrm_timer->expiry - start, 2000000000LL);
    // The host time moves with the virtual clock here.
    auto advance = [&](int64_t ns) {
        tod_ns += ns;
        clock.advance(ns);
    };
    advance(2000000000LL - 1);
    EXPECT_EQ(lines.rises(0), 0);
    advance(1);
    EXPECT_EQ(lines.rises(0), 1);
    advance(3000000000LL);
    EXPECT_EQ(lines.rises(0), 4);
    EXPECT_EQ(lines.rise_times(0)[1], start + 3000000000LL);
    wr(0x1ff5, 0x00);  // date 0: refused, the alarm stays
    EXPECT_EQ(s->alarm.tm_mday, 28);
    // Date and hour bits only: once an hour after the next match, which is now a month away.
    wr(0x1ff2, 0x17);
    wr(0x1ff3, 0x14);
    EXPECT_EQ(s->alrm_timer->expiry - clock.now(), 31LL * 86400 * 1000000000 - 3000000000LL);
}

TEST_F(M48t59Bench, SavedStateRoundTrip)
{
    wr(0x42, 0x99);
    wr(0x1ff6, 0x5a);
    m48t59_toggle_lock(s, 1);
    m48t59_set_addr(s, 0x0101);
    SavevmSection *se = raw_section_of("m48t59", s);
    ASSERT_NE(se, nullptr);
    StateBytes m;
    m.save(se);
    EXPECT_EQ(m.bytes.size(), 3u + 8192);
    // A fresh device, not mapped and without ports, takes the state.
    M48t59State *b = m48t59_create(nullptr, 0, 0, 8192, 59);
    SavevmSection *be = raw_section_of("m48t59", b);
    EXPECT_EQ(m.load(be, 0), -22);
    ASSERT_EQ(m.load(be, 1), 0);
    EXPECT_EQ(m48t59_read(b, 0x42), 0x99u);
    EXPECT_EQ(m48t59_read(b, 0x1ff6), 0x5au);
    EXPECT_EQ(b->lock, 2);
    EXPECT_EQ(b->addr, 0x0101);
    // Both go on alike: the lock hides the same range, the clock reads the same.
    for (M48t59State *d : {s, b}) {
        m48t59_write(d, 0x35, 0x11);
        EXPECT_EQ(m48t59_read(d, 0x35), 0xffu);
    }
    EXPECT_EQ(m48t59_read(b, 0x1ffa), m48t59_read(s, 0x1ffa));
    for (DeviceState *d = odev_main_system_bus()->children; d; d = d->sibling) {
        if (&odev_outer<M48t59SysBusState>(d)->state == b) {
            odev_destroy(d);
            break;
        }
    }
}

TEST(M48t59Kinds, RefusedWithoutSizeAndTypeAndTheIsaKind)
{
    if (!odev_find_kind("m48t59"))
        module_init_run(MODULE_INIT_DEVICE);
    struct Case {
        const char *size;
        const char *type;
    } bad[] = {{nullptr, "59"}, {"8192", nullptr}, {"8192", "7"}, {"0", "59"}};
    for (const Case &c : bad) {
        DeviceState *dev = odev_create(odev_main_system_bus(), "m48t59");
        if (c.size)
            odev_prop_set_uint32(dev, "size", uint32_t(atoi(c.size)));
        if (c.type)
            odev_prop_set_uint32(dev, "type", uint32_t(atoi(c.type)));
        std::string err = output_of(2, [&] { EXPECT_LT(odev_init(dev), 0); });
        EXPECT_NE(err.find("m48t59: "), std::string::npos);
    }
    EXPECT_EQ(odev_find_kind("m48t59_isa")->no_user, 1);
    EXPECT_EQ(odev_find_kind("m48t59")->no_user, 1);
    // The ISA kind: interrupt 8 and its ports, in a child process.
    EXPECT_EXIT(
        {
            if (!isa_bus_get())
                isa_bus_create(nullptr);
            LineRecorder isa(16);
            isa_bus_set_irqs(isa.lines);
            M48t59State *n = m48t59_create_isa(0x70, 2048, 2);
            ioport_write_byte(0x70, 0x20);
            ioport_write_byte(0x71, 0x00);
            ioport_write_byte(0x73, 0x66);
            int ok = n->buffer[0x20] == 0x66 && n->size == 2048;
            // A type-2 device decodes the clock at 0x7f8 and has no bytes at 0x1ff0.
            m48t59_write(n, 0x7f8, 0xff);
            ok = ok && n->buffer[0x7f8] == 0xdf;
            m48t59_set_addr(n, 0x1ff2);
            ok = ok && ioport_read_byte(0x73) == 0xff;
            ioport_write_byte(0x70, 0xf2);
            ioport_write_byte(0x71, 0x1f);
            ioport_write_byte(0x73, 0x12);
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
