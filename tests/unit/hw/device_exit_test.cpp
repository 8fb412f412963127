// ISA devices destroyed while their timers are armed: the device's exit takes its timers off the
// clocks, gives back its ports, its interrupt and its back-end's handlers, so virtual time run
// long past the expiries reaches nothing of the freed record (the sanitizer build sees any touch),
// and the same device can be made again at the same resources.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include "chardev/chardev.h"
#include "core/timer.h"
#include "exec/ioport.h"
#include "../core/fresh_process.h"
#include "hw/core/isa.h"
#include "hw/pc/dma.h"
#include "hw/pc/mc146818rtc.h"
#include "sound_test_util.h"

namespace {

std::set<ClockTimer *> armed_timers()
{
    std::set<ClockTimer *> armed;
    for (Clock *clock : {rt_clock, vm_clock, host_clock})
        for (ClockTimer *t = clock_first_timer(clock); t; t = t->next)
            armed.insert(t);
    return armed;
}

CharDevice serial_backend = {
    .chr_write = [](CharDevice *, const uint8_t *, int len) { return len; },
};

struct Case {
    const char *kind;
    uint32_t port;  // one the device claims
    int irq;
    DeviceState *(*make)();
    void (*arm)();
};

DeviceState *make_plain(const char *kind) { return &isa_new_device_init(kind)->odev; }

const Case cases[] = {
    {"mc146818rtc", 0x71, 8, [] { return &rtc_create(2000)->dev.odev; },
     [] {
         ioport_write_byte(0x70, RTC_REG_B);
         ioport_write_byte(0x71, REG_B_24H | REG_B_PIE);  // periodic interrupts at the rate of register A
     }},
    {"ib700", 0x443, -1, [] { return make_plain("ib700"); }, [] { ioport_write_byte(0x443, 0); }},
    {"sb16", 0x22c, 5, [] { return make_plain("sb16"); },
     [] {
         for (uint8_t b : {0x80, 0xff, 0xff})  // 65536 samples of silence, then an interrupt
             ioport_write_byte(0x22c, b);
     }},
    {"isa-serial", 0x3f8, 4,
     [] {
         ISADeviceState *dev = isa_new_device("isa-serial");
         odev_prop_set_uint32(&dev->odev, "index", 0);
         odev_prop_set_chr(&dev->odev, "chardev", &serial_backend);
         EXPECT_EQ(odev_init(&dev->odev), 0);
         return &dev->odev;
     },
     [] {
         ioport_write_byte(0x3f8 + 2, 0x01);  // FIFO on: a byte received starts the character timeout
         const uint8_t byte = 'x';
         chardev_deliver_input(&serial_backend, &byte, 1);
     }},
    {"isa-fdc", 0x3f5, 6, [] { return make_plain("isa-fdc"); },
     [] {
         ioport_write_byte(0x3f2, 0x0c);  // out of reset
         ioport_write_byte(0x3f5, 0x4a);  // READ ID answers once the medium has turned
         ioport_write_byte(0x3f5, 0x00);
     }},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.kind; }

class DeviceExit : public ::testing::TestWithParam<Case> {};

TEST_P(DeviceExit, DestroyedWithTimersArmedLeavesNothingBehind)
{
    const Case &c = GetParam();
    freshproc::run_in_fresh_process([&c] {
        soundtest::audio_bench_init();  // the clocks, the device kinds and the audio core
        soundtest::isa_lines();
        rtc_clock = vm_clock;
        isa_dma_create(0);
        ManualVirtualClock clock;
        const std::set<ClockTimer *> before = armed_timers();
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(std::string(c.kind) + (round ? ", made again" : ""));
            DeviceState *dev = c.make();
            ASSERT_NE(dev, nullptr);
            c.arm();
            ASSERT_GT(armed_timers().size(), before.size()) << "the device armed none of its timers";
            odev_destroy(dev);
            EXPECT_EQ(armed_timers(), before);
            void *owner = nullptr;
            EXPECT_EQ(ioport_claimed(c.port, &owner), 0);
            if (c.irq >= 0) {
                EXPECT_EQ(isa_bus_get()->assigned & (1u << c.irq), 0u);
            }
            EXPECT_EQ(serial_backend.chr_read, nullptr);
            clock.advance(100LL * 1000000000);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(IsaKinds, DeviceExit, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string name = info.param.kind;
                             for (char &ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

}  // namespace
