// The watchdogs: the model list and -watchdog selection, the six actions, the IB700 through its
// ports and the i6300ESB through its configuration registers and its memory BAR, on the manual
// virtual clock; saved states of both.
#include <gtest/gtest.h>

#include <string>

#include "core/option.h"
#include "core/run-state.h"
#include "exec/memory.h"
#include "hw/pc/watchdog.h"
#include "pc_test_util.h"
#include "pci_test_util.h"
#include "storage_test_util.h"

namespace {

// Address programmed into BAR 0 of the device in slot 5. The register offsets in the tests below
// count from here, so mem_write and mem_read reach that device and not one that make() places in
// another slot.
constexpr uint64_t ESB_BAR = 0xfe000000;

// Runs fn with the action set to debug and says whether the watchdog fired meanwhile.
template <typename Fn> bool fired_during(Fn fn)
{
    // With the debug action an expiry prints one line instead of resetting the machine, so it can
    // be counted in the captured output. Afterwards the action becomes WDT_RESET, whatever it was
    // before; a caller that needs another action must set it again.
    watchdog_action = WDT_DEBUG;
    std::string err = output_of(2, fn);
    watchdog_action = WDT_RESET;
    size_t n = 0;
    // The search resumes one character past the start of the last match, so each printed line
    // counts once.
    for (size_t p = 0; (p = err.find("watchdog: timer fired\n", p)) != std::string::npos; p++)
        n++;
    // Two or more firings fail the test here and also make the function return false, so it suits
    // only spans with at most one expiry. The free-run test counts the lines itself.
    EXPECT_LE(n, 1u) << err;
    return n == 1;
}

TEST(WatchdogCore, ListsIb700FirstAndSelectsCaseBlind)
{
    pcitest::register_device_kinds();
    int r = 0;
    std::string out = output_of(2, [&] { r = watchdog_model_select("?"); });
    EXPECT_EQ(r, 2);
    EXPECT_EQ(out, "\tib700\tiBASE 700\n\ti6300esb\tIntel 6300ESB\n");

    out = output_of(2, [&] { r = watchdog_model_select("IB700"); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "");
    std::string drivers;
    // Selecting a model adds a device option instead of creating the device. The option list is
    // global and may hold other entries, hence the search for "ib700;" below rather than a
    // comparison of the whole string.
    orva_opts_foreach(&orva_device_opts, [](OptionSet *o, void *p) {
        if (const char *d = orva_opt_get(o, "driver"))
            *static_cast<std::string *>(p) += std::string(d) + ";";
        return 0;
    }, &drivers, 0);
    EXPECT_NE(drivers.find("ib700;"), std::string::npos) << drivers;  // the kind's own name

    out = output_of(2, [&] { r = watchdog_model_select("i8042"); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, "Unknown -watchdog device. Supported devices are:\n\tib700\tiBASE 700\n\ti6300esb\tIntel 6300ESB\n");
}

// The action is one global variable, so each step parses a name and then performs it. A name that
// isn't known returns -1 and leaves the variable alone.
TEST(WatchdogCore, ParsesActionsAndPerformsThem)
{
    EXPECT_EQ(watchdog_parse_action("PoWeRoFf"), 0);
    EXPECT_EQ(watchdog_action, WDT_POWEROFF);
    EXPECT_EQ(watchdog_parse_action("explode"), -1);
    EXPECT_EQ(watchdog_action, WDT_POWEROFF);  // unchanged
    // The poweroff action ends the process. EXPECT_EXIT runs it in a child, so the remaining steps
    // still execute here.
    EXPECT_EXIT(watchdog_perform_action(), testing::ExitedWithCode(0), "");

    ASSERT_EQ(watchdog_parse_action("reset"), 0);
    // The request flag is cleared before the call, so that the 1 can only come from it, and again
    // afterwards, so that no later test sees a pending reset.
    reset_requested = 0;
    watchdog_perform_action();
    EXPECT_EQ(reset_requested, 1);
    reset_requested = 0;

    ASSERT_EQ(watchdog_parse_action("shutdown"), 0);
    powerdown_requested = 0;
    watchdog_perform_action();
    EXPECT_EQ(powerdown_requested, 1);
    powerdown_requested = 0;

    // Through the run state both ways, so its listeners (the audio core) follow.
    ASSERT_EQ(watchdog_parse_action("pause"), 0);
    // The machine is started first so that the pause is a real change from running to stopped; the
    // earlier state is put back afterwards.
    int was_running = vm_running;
    vm_start();
    watchdog_perform_action();
    EXPECT_EQ(vm_running, 0);
    if (was_running)
        vm_start();

    ASSERT_EQ(watchdog_parse_action("debug"), 0);
    EXPECT_EQ(output_of(2, watchdog_perform_action), "watchdog: timer fired\n");
    ASSERT_EQ(watchdog_parse_action("none"), 0);
    EXPECT_EQ(output_of(2, watchdog_perform_action), "");
    watchdog_action = WDT_RESET;
}

// The stage delay: count << 15 (1 kHz) or << 5 (1 MHz) ticks of 33 MHz, without overflow.
TEST(WatchdogCore, I6300esbDelays)
{
    // Results are truncated to whole nanoseconds: preload 1 at scale 0 is 32768 ticks, and 32768 *
    // 1000 / 33 = 992969.69, so 992969. The largest preload gives 34359705600 ticks; multiplying
    // that by 1000000000 before dividing would exceed 64 bits.
    struct Case {
        uint32_t preload;
        int scale;
        int64_t ns;
    } cases[] = {
        {0xfffff, 0, 1041203200000LL}, {0xfffff, 1, 1016800000LL}, {1, 0, 992969}, {1, 1, 969}, {0, 0, 0},
        {1000, 1, 969696},
    };
    for (const Case &c : cases)
        EXPECT_EQ(i6300esb_delay_ns(c.preload, c.scale), c.ns) << c.preload << " scale " << c.scale;
}

class IB700 : public ::testing::Test {
protected:
    ManualVirtualClock clock;
    // Creates the device on first use and keeps it for the life of the process. The tests of this
    // fixture therefore share one timer and its state, and the ISA bus is created only if nothing
    // else has done so.
    static IB700State *dev()
    {
        static IB700State *s;
        if (!s) {
            pcitest::register_device_kinds();
            if (!isa_bus_get())
                isa_bus_create(nullptr);
            s = odev_outer<IB700State>(&isa_new_device_init("ib700")->odev);
        }
        return s;
    }
    // A write to 0x441 disarms the shared timer whatever the value, so no countdown is left for
    // the next test, which starts with a new clock.
    void TearDown() override { ioport_write_byte(0x441, 0); }
};

TEST_F(IB700, CodeSetsTheDelayAndExpiryActsOnce)
{
    dev();
    // The low four bits of the code set the delay, two seconds for each step below 15. For 0x35
    // the low bits are 5, so (15 - 5) * 2 = 20 s; the upper bits don't count.
    struct Case {
        uint8_t code;
        int64_t seconds;
    } cases[] = {{0x0f, 0}, {0x0e, 2}, {0x00, 30}, {0x35, 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        ioport_write_byte(0x443, c.code);
        // A zero delay has no moment just before its expiry, and the clock would be moved by -1.
        if (c.seconds) {
            EXPECT_FALSE(fired_during([&] { clock.advance(c.seconds * 1000000000LL - 1); }));
        }
        EXPECT_TRUE(fired_during([&] { clock.advance(1); }));
        EXPECT_FALSE(timer_is_armed(dev()->timer));
        // One minute is longer than the greatest delay, 30 s, so a timer that had been armed again
        // would show up here.
        EXPECT_FALSE(fired_during([&] { clock.advance(60000000000LL); }));
    }
    // The second enable port and the second disable port act the same.
    ioport_write_byte(0x444, 0x0e);
    EXPECT_TRUE(fired_during([&] { clock.advance(2000000000LL); }));
}

TEST_F(IB700, DisableOrReloadInTimePreventsTheAction)
{
    dev();
    ioport_write_byte(0x443, 0x0f);
    // Code 0x0f means no delay, yet the action waits for the clock to move. Disabling before that
    // still cancels it.
    ioport_write_byte(0x441, 0x55);
    EXPECT_FALSE(fired_during([&] { clock.advance(40000000000LL); }));
    ioport_write_byte(0x443, 0x0e);
    clock.advance(1500000000LL);
    ioport_write_byte(0x443, 0x0e);  // reload: 2 s from now
    // This ends 3.499999999 s after the first write, well past the original 2 s expiry, and one
    // nanosecond before the reloaded one.
    EXPECT_FALSE(fired_during([&] { clock.advance(1999999999LL); }));
    ioport_write_byte(0x442, 0);
    EXPECT_FALSE(fired_during([&] { clock.advance(10000000000LL); }));
    EXPECT_EQ(ioport_read_byte(0x443), 0xffu);  // nothing to read
}

TEST_F(IB700, SavedTimerSurvivesARoundTrip)
{
    IB700State *s = dev();
    ioport_write_byte(0x443, 0x0a);  // 10 s
    int64_t expiry = s->timer->expiry;
    StateBytes m;
    m.save(&vmstate_ib700, s);
    // Disarming between save and load ensures that the armed timer found below comes from the
    // loaded state. The clock stands still meanwhile, so the expiry must match exactly.
    ioport_write_byte(0x441, 0);
    ASSERT_EQ(m.load(&vmstate_ib700, s, 0), 0);
    ASSERT_TRUE(timer_is_armed(s->timer));
    EXPECT_EQ(s->timer->expiry, expiry);
    EXPECT_TRUE(fired_during([&] { clock.advance(10000000000LL); }));
}

// Each test gets its own device on its own bus, unlike the IB700 fixture. The usual order is
// preloads, then start(), then moving the clock; the timer's stages run only through that clock.
class I6300ESB : public ::testing::Test {
protected:
    ManualVirtualClock clock;
    pcitest::TestBus tb;
    PCIDevice *pci = nullptr;
    I6300State *d = nullptr;

    void SetUp() override
    {
        storagetest::guest_memory();
        pcitest::register_device_kinds();
        pci = make(pci_devfn(5, 0));
        d = odev_outer<I6300State>(&pci->odev);
    }
    // Destroys whatever pci points to at that time. A test that replaces the device must update
    // pci, and one that makes a second device must destroy that one itself.
    void TearDown() override { odev_destroy(&pci->odev); }

    PCIDevice *make(int devfn)
    {
        PCIDevice *p = pci_new_device_init(tb.bus, devfn, "i6300esb");
        // Each devfn gets its own 16 bytes, the size of the BAR. Slot 6 is 8 devfns above slot 5,
        // so its registers start at 0xfe000080 and don't overlap.
        p->cfg_write_hook(p, PCI_BASE_ADDRESS_0, uint32_t(ESB_BAR + (devfn - pci_devfn(5, 0)) * 16), 4);
        // Bit 0x02 turns on memory decoding; without it the BAR would not answer the mem_write and
        // mem_read calls.
        p->cfg_write_hook(p, PCI_COMMAND, 0x02, 2);
        return p;
    }
    // The type T sets the width of the access, which matters because the device treats byte, word
    // and long writes differently.
    template <typename T> void mem_write(uint32_t off, T v) { phys_mem_write(ESB_BAR + off, &v, sizeof(T)); }
    template <typename T> T mem_read(uint32_t off)
    {
        T v{};
        phys_mem_read(ESB_BAR + off, &v, sizeof(T));
        return v;
    }
    // The two keys take unlock_state from 0 to 1 to 2. The next word or long register write uses
    // the unlock up, so it has to be repeated before each protected write.
    void unlock()
    {
        mem_write<uint16_t>(0x0c, 0x80);
        mem_write<uint16_t>(0x0c, 0x86);
    }
    void set_preloads(uint32_t t1, uint32_t t2)
    {
        unlock();
        mem_write<uint32_t>(0x00, t1);
        unlock();
        mem_write<uint32_t>(0x04, t2);
    }
    // Bit 0x100 in an unlocked word write restarts the countdown at stage 1, also when stage 2 is
    // already running.
    void ping()
    {
        unlock();
        mem_write<uint16_t>(0x0c, 0x100);
    }
    // The 1 MHz scale with the given reboot setting, then the lock register.
    void start(uint8_t lock_reg, uint16_t config = 0x04)
    {
        // The scale goes in first, because the enable bit in register 0x68 starts stage 1 and its
        // length depends on the scale.
        pci->cfg_write_hook(pci, 0x60, config, 2);
        pci->cfg_write_hook(pci, 0x68, lock_reg, 1);
    }
};

TEST_F(I6300ESB, IdentityAndDefaults)
{
    EXPECT_EQ(pci_get_word(pci->config + PCI_VENDOR_ID), 0x8086);
    EXPECT_EQ(pci_get_word(pci->config + PCI_DEVICE_ID), 0x25ab);
    EXPECT_EQ(pci_get_word(pci->config + PCI_CLASS_DEVICE), 0x0880);
    EXPECT_EQ(pci->config[PCI_HEADER_TYPE] & 0x7f, 0);
    EXPECT_EQ(pci->bars[0].size, 16u);
    EXPECT_EQ(d->timer1_preload, 0xfffffu);
    EXPECT_EQ(d->timer2_preload, 0xfffffu);
    EXPECT_EQ(d->stage, 1);
    EXPECT_EQ(pci->cfg_read_hook(pci, 0x60, 2), 0u);
    EXPECT_EQ(pci->cfg_read_hook(pci, 0x68, 1), 0u);
    // 0x35 splits into 0x20 (reboot disabled), 0x04 (1 MHz scale) and 0x11 (the interrupt type
    // bits), which the three fields below show.
    pci->cfg_write_hook(pci, 0x60, 0x35, 2);
    EXPECT_EQ(pci->cfg_read_hook(pci, 0x60, 2), 0x35u);
    EXPECT_EQ(d->reboot_enabled, 0);
    EXPECT_EQ(d->clock_scale, 1);
    EXPECT_EQ(d->int_type, 0x11);
    EXPECT_EQ(pci->config[0x60], 0);  // the fields, not configuration space, hold the value
    pci->cfg_write_hook(pci, 0x68, 0x06, 1);
    EXPECT_EQ(pci->cfg_read_hook(pci, 0x68, 1), 0x06u);
}

TEST_F(I6300ESB, PreloadsAndPingNeedTheUnlockSequence)
{
    // The steps run in order on one device, each starting from the unlock_state the last one left.
    // The keys count in different widths: a byte 0x80 and then a long 0x86 complete the unlock,
    // which the long preload write then spends.
    struct Step {
        const char *what;
        uint32_t off;
        int width;
        uint32_t value;
        int unlock_after;
    } steps[] = {
        {"long without unlock", 0x00, 4, 5, 0},
        {"first key", 0x0c, 1, 0x80, 1},
        {"second key before the first is not a key", 0x0c, 4, 0x86, 2},
        {"preload after the unlock", 0x00, 4, 0xfff005, 0},
        {"second key alone", 0x0c, 2, 0x86, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.width == 1)
            mem_write<uint8_t>(s.off, uint8_t(s.value));
        else if (s.width == 2)
            mem_write<uint16_t>(s.off, uint16_t(s.value));
        else
            mem_write<uint32_t>(s.off, s.value);
        EXPECT_EQ(d->unlock_state, s.unlock_after);
    }
    EXPECT_EQ(d->timer1_preload, 0xff005u);  // 20 bits kept; the first write without unlock did nothing
    mem_write<uint32_t>(0x04, 7);              // the unlock was used up
    EXPECT_EQ(d->timer2_preload, 0xfffffu);
    unlock();
    mem_write<uint8_t>(0x04, 7);               // a byte write is ignored and keeps the unlock
    EXPECT_EQ(d->unlock_state, 2);
    mem_write<uint16_t>(0x08, 0x100);          // a word elsewhere uses it up without effect
    EXPECT_EQ(d->unlock_state, 0);
    EXPECT_EQ(d->timer2_preload, 0xfffffu);
    EXPECT_EQ(mem_read<uint8_t>(0x0c), 0);
    EXPECT_EQ(mem_read<uint32_t>(0x0c), 0u);
}

TEST_F(I6300ESB, TwoStagesThenTheActionAndTheRebootFlag)
{
    set_preloads(1000, 2000);
    start(0x02);
    // The stages last 969696 ns and 1939393 ns. Each is tested one nanosecond short of its end and
    // then at its end.
    int64_t t1 = i6300esb_delay_ns(1000, 1), t2 = i6300esb_delay_ns(2000, 1);
    std::string err;
    bool fired = fired_during([&] { err = output_of(2, [&] { clock.advance(t1 - 1); }); });
    EXPECT_FALSE(fired);
    EXPECT_EQ(d->stage, 1);
    err = output_of(2, [&] { clock.advance(1); });
    // The end of stage 1 only reports the interrupt and starts stage 2 with the second preload;
    // the watchdog action belongs to the end of stage 2.
    EXPECT_EQ(err, "i6300esb_timer_expired: I would send APIC 1 INT 10 here if I knew how (XXX)\n");
    EXPECT_EQ(d->stage, 2);
    EXPECT_FALSE(fired_during([&] { clock.advance(t2 - 1); }));
    EXPECT_TRUE(fired_during([&] { clock.advance(1); }));
    EXPECT_FALSE(timer_is_armed(d->timer));
    // Once the action has run, a word read of this register includes the reboot flag, bit 0x200,
    // together with 0x1000.
    EXPECT_EQ(mem_read<uint16_t>(0x0c), 0x1200);
    // The flag stays until an unlocked word write with bit 0x200; a plain read or ping keeps it.
    ping();
    EXPECT_EQ(mem_read<uint16_t>(0x0c), 0x1200);
    mem_write<uint16_t>(0x0c, 0x200);  // not unlocked
    EXPECT_EQ(mem_read<uint16_t>(0x0c), 0x1200);
    unlock();
    mem_write<uint16_t>(0x0c, 0x200);
    EXPECT_EQ(mem_read<uint16_t>(0x0c), 0);
}

TEST_F(I6300ESB, PingInTimePreventsTheAction)
{
    set_preloads(1000, 1000);
    start(0x02);
    int64_t t = i6300esb_delay_ns(1000, 1);
    // Five half periods add up to 2.5 times the stage length, so without the pings both stages
    // would have run out.
    for (int i = 0; i < 5; i++) {
        clock.advance(t / 2);
        ping();
    }
    // Reaching stage 2 and pinging there starts stage 1 again.
    std::string err = output_of(2, [&] { clock.advance(t); });
    EXPECT_NE(err.find("I would send APIC"), std::string::npos);
    ping();
    EXPECT_EQ(d->stage, 1);
    EXPECT_FALSE(fired_during([&] { clock.advance(t / 2); }));
    pci->cfg_write_hook(pci, 0x68, 0x00, 1);  // disable
    EXPECT_FALSE(timer_is_armed(d->timer));
    EXPECT_FALSE(fired_during([&] { clock.advance(100 * t); }));
    EXPECT_EQ(d->previous_reboot_flag, 0);
}

TEST_F(I6300ESB, LockKeepsItRunningAndFreeRunReportsStageOneOncePerEnable)
{
    set_preloads(10, 10);
    start(0x07, 0x14);  // lock, enable, free-run; SMI stage-1 type 0x10 is "none"
    EXPECT_EQ(d->int_type, 0x10);
    // The lock bit makes this attempt to disable the timer have no effect; the register still
    // reads 0x07.
    pci->cfg_write_hook(pci, 0x68, 0x00, 1);
    EXPECT_EQ(d->enabled, 1);
    EXPECT_EQ(pci->cfg_read_hook(pci, 0x68, 1), 0x07u);
    int64_t t = i6300esb_delay_ns(10, 1);
    watchdog_action = WDT_DEBUG;
    // In free-run mode the end of stage 2 starts stage 1 again. With both stages t long, the
    // action comes at 2t, 4t and 6t, hence three lines; interrupt type 0x10 adds no stage-1
    // message.
    std::string err = output_of(2, [&] { clock.advance(6 * t); });
    watchdog_action = WDT_RESET;
    EXPECT_EQ(err, "watchdog: timer fired\nwatchdog: timer fired\nwatchdog: timer fired\n");

    // Unlocked, with the APIC interrupt type: the stage-1 message once while free-running, and
    // again after the next enable. (The type is masked with 0x11, so the SMI type 2 never occurs.)
    odev_destroy(&pci->odev);
    // The locked device can't be disabled by the register write, so a new one takes its slot. Both
    // pci and d must follow, since the helpers and TearDown use them.
    pci = make(pci_devfn(5, 0));
    d = odev_outer<I6300State>(&pci->odev);
    set_preloads(10, 10);
    start(0x06, 0x06);
    EXPECT_EQ(d->int_type, 0);
    // No action output is wanted here: the captured text then holds nothing but stage-1 messages.
    // The 6t span passes the end of stage 1 three times, but one message is expected.
    watchdog_action = WDT_NONE;
    const char *apic = "i6300esb_timer_expired: I would send APIC 1 INT 10 here if I knew how (XXX)\n";
    err = output_of(2, [&] { clock.advance(6 * t); });
    EXPECT_EQ(err, apic);
    pci->cfg_write_hook(pci, 0x68, 0x00, 1);
    start(0x06, 0x06);
    err = output_of(2, [&] { clock.advance(2 * t); });
    watchdog_action = WDT_RESET;
    EXPECT_EQ(err, apic);
}

TEST_F(I6300ESB, NoRebootAtStageTwoWhenDisabledByConfig)
{
    set_preloads(10, 10);
    start(0x02, 0x24);  // reboot disabled
    // Ten delays of 9696 ns run well past the end of both stages; with bit 0x20 set in the
    // configuration, the reboot flag must still be clear.
    EXPECT_FALSE(fired_during([&] { output_of(2, [&] { clock.advance(10 * i6300esb_delay_ns(10, 1)); }); }));
    EXPECT_EQ(d->previous_reboot_flag, 0);
}

TEST_F(I6300ESB, SavedStateRoundTrip)
{
    set_preloads(300, 400);
    start(0x02);
    // Moves the clock off the start of the countdown, so a load that restarted the full delay
    // would give an expiry 1000 ns later than the saved one.
    clock.advance(1000);
    // Sends only the first key, so that a half-finished unlock is part of the saved state.
    mem_write<uint16_t>(0x0c, 0x80);
    StateBytes m;
    m.save(&vmstate_i6300esb, d);
    PCIDevice *other = make(pci_devfn(6, 0));
    auto *o = odev_outer<I6300State>(&other->odev);
    ASSERT_EQ(m.load(&vmstate_i6300esb, o, 476), 0);
    EXPECT_EQ(o->timer1_preload, 300u);
    EXPECT_EQ(o->timer2_preload, 400u);
    EXPECT_EQ(o->enabled, 1);
    EXPECT_EQ(o->clock_scale, 1);
    EXPECT_EQ(o->unlock_state, 1);
    ASSERT_TRUE(timer_is_armed(o->timer));
    EXPECT_EQ(o->timer->expiry, d->timer->expiry);
    // The full 290909 ns stage is longer than the 289909 ns left, so both devices enter stage 2.
    // Their equal expiry afterwards shows that the second preload and the scale work in the loaded
    // device too.
    std::string err = output_of(2, [&] { clock.advance(i6300esb_delay_ns(300, 1)); });
    EXPECT_EQ(d->stage, 2);
    EXPECT_EQ(o->stage, 2);
    EXPECT_EQ(o->timer->expiry, d->timer->expiry);
    odev_destroy(&other->odev);
}

}  // namespace
