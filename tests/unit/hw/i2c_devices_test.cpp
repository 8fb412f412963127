// The small I2C slaves driven as a board would: transfers on a test bus (and SMBus host commands
// where a board's controller would use them), outputs on a line recorder, the clocks on a fake
// host time, and a saved-state round trip for each with corrupt streams refused.
#include <gtest/gtest.h>

#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/registry.h"
#include "core/run-state.h"
#include "core/timer.h"
#include "hw/core/smbus.h"
#include "hw/i2c/i2c-devices.h"
#include "pc_test_util.h"

namespace {

// The host time of day the clocks read, moved by hand (the monotonic clock stays the host's).
int64_t fake_tod_ns;
int64_t fake_monotonic() { return -1; }
int64_t fake_tod() { return fake_tod_ns; }
int64_t fake_tsc() { return 0; }
const HostTimeSource fake_source = {fake_monotonic, fake_tod, fake_tsc};

struct I2CBench : ::testing::Test {
    i2c_bus *bus = nullptr;
    LineRecorder lines;

    void SetUp() override
    {
        if (!odev_find_kind("max7310"))
            module_init_run(MODULE_INIT_DEVICE);
        bus = i2c_bus_create(nullptr, nullptr);
    }
    void TearDown() override { odev_bus_free(&bus->odev); }

    template <typename T> T *make(const char *kind, uint8_t address)
    {
        return odev_outer<T>(i2c_create_slave(bus, kind, address));
    }
    // One write transfer; the slaves' answers to each byte.
    std::vector<int> write(uint8_t address, std::initializer_list<int> bytes)
    {
        std::vector<int> acks;
        EXPECT_EQ(i2c_begin_transfer(bus, address, 0), 0);
        for (int b : bytes)
            acks.push_back(i2c_send_byte(bus, uint8_t(b)));
        i2c_finish_transfer(bus);
        return acks;
    }
    std::vector<int> read(uint8_t address, int n)
    {
        std::vector<int> out;
        EXPECT_EQ(i2c_begin_transfer(bus, address, 1), 0);
        for (int i = 0; i < n; i++)
            out.push_back(i2c_recv_byte(bus));
        i2c_finish_transfer(bus);
        return out;
    }
};

using V = std::vector<int>;

int to_bcd_for_test(int n) { return ((n / 10) << 4) | (n % 10); }

// ---- MAX7310 ----

TEST_F(I2CBench, Max7310RegistersAndOutputs)
{
    auto *s = make<MAX7310State>("max7310", 0x20);
    for (int i = 0; i < 8; i++)
        max7310_connect_output(&s->i2c, i, lines.lines[i]);
    // After reset every line is an input; reading the input port gives level ^ 0xf0.
    EXPECT_EQ(smbus_host_read_byte(bus, 0x20, 0x00), 0xf0);
    irq_set_level(max7310_input_lines(&s->i2c)[1], 1);
    EXPECT_EQ(smbus_host_read_byte(bus, 0x20, 0x00), 0xf2);
    struct Case {
        uint8_t reg;
        uint8_t value;
    } reads_of_reserved[] = {{0x05, 0}, {0x80, 0}, {0xff, 0}};
    for (const Case &c : reads_of_reserved)
        EXPECT_EQ(smbus_host_read_byte(bus, 0x20, c.reg), 0xff) << int(c.reg);

    EXPECT_EQ(write(0x20, {0x03, 0x0f}), (V{0, 0}));  // lines 4-7 outputs
    EXPECT_EQ(write(0x20, {0x01, 0x55}), (V{0, 0}));
    EXPECT_EQ(lines.level[4], 1);
    EXPECT_EQ(lines.level[6], 1);
    EXPECT_EQ(lines.rises(5) + lines.rises(7) + lines.rises(0), 0);
    EXPECT_EQ(s->level, 0x52);  // input bit 1 kept, the output bits written
    EXPECT_EQ(smbus_host_read_byte(bus, 0x20, 0x01), 0x50);
    // An output ignores its input line; a third byte is refused.
    irq_set_level(max7310_input_lines(&s->i2c)[6], 0);
    EXPECT_EQ(s->level, 0x52);
    EXPECT_EQ(write(0x20, {0x02, 0x11, 0x22}), (V{0, 0, 1}));
    EXPECT_EQ(s->polarity, 0x11);
    EXPECT_EQ(write(0x20, {0x07, 0x00}), (V{0, 1}));  // reserved registers refuse writes
    // Inputs that become outputs start low.
    EXPECT_EQ(write(0x20, {0x03, 0xff}), (V{0, 0}));
    EXPECT_EQ(write(0x20, {0x03, 0x00}), (V{0, 0}));
    EXPECT_EQ(s->level, 0);
    EXPECT_DEATH(max7310_connect_output(&s->i2c, 8, nullptr), "bad GPIO line");
}

TEST_F(I2CBench, Max7310SavedState)
{
    auto *a = make<MAX7310State>("max7310", 0x20);
    write(0x20, {0x03, 0x3c});
    write(0x20, {0x04, 0x07});
    StateBytes m;
    m.save(&vmstate_max7310, a);
    auto *b = make<MAX7310State>("max7310", 0x21);
    ASSERT_EQ(m.load(&vmstate_max7310, b, 0), 0);
    EXPECT_EQ(b->i2c.address, 0x20);
    EXPECT_EQ(b->direction, 0x3c);
    EXPECT_EQ(b->status, 0x07);
    EXPECT_EQ(b->command, 0x04);
}

// ---- TMP105 ----

TEST_F(I2CBench, Tmp105TemperatureAndResolution)
{
    auto *s = make<TMP105State>("tmp105", 0x48);
    odev_connect_gpio_out(&s->i2c.odev, 0, lines.lines[0]);
    struct Case {
        int milli;
        uint16_t stored;
    } cases[] = {{25000, 0x1900}, {-500, 0xff80}, {-30, 0x0000}, {127999, 0x7ff0}, {-128000, 0x8000}};
    for (const Case &c : cases) {
        tmp105_set(&s->i2c, c.milli);
        EXPECT_EQ(uint16_t(s->temperature), c.stored) << c.milli;
    }
    tmp105_set(&s->i2c, 25070);  // 401 sixteenths: 0x1910
    struct Res {
        uint8_t config;
        V bytes;
    } res[] = {{0x00, {0x19, 0x00}}, {0x20, {0x19, 0x00}}, {0x40, {0x19, 0x00}}, {0x60, {0x19, 0x10}}};
    for (const Res &r : res) {
        write(0x48, {0x01, r.config});
        write(0x48, {0x00});
        EXPECT_EQ(read(0x48, 3), (V{r.bytes[0], r.bytes[1], 0xff})) << int(r.config);
    }
    write(0x48, {0x01});
    EXPECT_EQ(read(0x48, 1), (V{0x60}));
    EXPECT_EXIT(tmp105_set(&s->i2c, 128000), testing::ExitedWithCode(255),
                "tmp105_set: values is out of range \\(128.000 C\\)");
    EXPECT_EXIT(tmp105_set(&s->i2c, -128500), testing::ExitedWithCode(255), "\\(-128.-500 C\\)");
}

TEST_F(I2CBench, Tmp105AlarmModes)
{
    auto *s = make<TMP105State>("tmp105", 0x48);
    odev_connect_gpio_out(&s->i2c.odev, 0, lines.lines[0]);
    irq_set_level(s->pin, 1);
    write(0x48, {0x02, 0x10, 0x00});  // low limit 16 C
    write(0x48, {0x03, 0x18, 0x00});  // high limit 24 C
    EXPECT_EQ(s->limit[0], 0x1000);
    EXPECT_EQ(s->limit[1], 0x1800);
    // Comparator mode: the alert (active low) sets at the high limit and clears below the low one.
    struct Step {
        int milli;
        int alarm;
    } steps[] = {{25000, 1}, {20000, 1}, {10000, 0}, {20000, 0}};
    for (const Step &st : steps) {
        tmp105_set(&s->i2c, st.milli);
        EXPECT_EQ(s->alarm, st.alarm) << st.milli;
        EXPECT_EQ(lines.level[0], !st.alarm) << st.milli;
    }
    // Active-high polarity inverts the output.
    write(0x48, {0x01, 0x04});
    tmp105_set(&s->i2c, 30000);
    EXPECT_EQ(lines.level[0], 1);
    // Interrupt mode: set outside the limits, cleared only by a read.
    write(0x48, {0x01, 0x02});
    tmp105_set(&s->i2c, 20000);
    EXPECT_EQ(s->alarm, 1);
    write(0x48, {0x00});
    read(0x48, 2);
    EXPECT_EQ(s->alarm, 0);
    // A limit write with one data byte updates the alarm but not the limit.
    write(0x48, {0x02, 0x7f});
    EXPECT_EQ(s->limit[0], 0x1000);
    // Shutdown freezes the output; the one-shot bit allows one update.
    std::string out = output_of(1, [&] { write(0x48, {0x01, 0x01}); });
    EXPECT_EQ(out, "tmp105_write: TMP105 shutdown\n");
    int level = lines.level[0];
    size_t changes = lines.changes.size();
    tmp105_set(&s->i2c, 30000);
    EXPECT_EQ(lines.changes.size(), changes);
    EXPECT_EQ(lines.level[0], level);
    write(0x48, {0x01, 0x81});
    EXPECT_EQ(s->config, 0x01);  // the one-shot bit cleared by the update
    EXPECT_EQ(s->alarm, 1);
}

TEST_F(I2CBench, Tmp105SavedStateAndCorruptCount)
{
    auto *a = make<TMP105State>("tmp105", 0x48);
    tmp105_set(&a->i2c, 21000);
    write(0x48, {0x03, 0x12, 0x34});
    StateBytes m;
    m.save(&vmstate_tmp105, a);
    auto *b = make<TMP105State>("tmp105", 0x49);
    ASSERT_EQ(m.load(&vmstate_tmp105, b, 0), 0);
    EXPECT_EQ(b->temperature, a->temperature);
    EXPECT_EQ(b->limit[1], 0x1234);
    EXPECT_EQ(b->pointer, 3);
    m.bytes[0] = 200;  // len
    EXPECT_LT(m.load(&vmstate_tmp105, b, 0), 0);
}

// ---- DS1338 ----

struct ClockBench : I2CBench {
    void SetUp() override
    {
        I2CBench::SetUp();
        rtc_utc = 1;
        rtc_date_offset = -1;
        struct tm t = {};
        t.tm_year = 2026 - 1900;
        t.tm_mon = 9;  // October
        t.tm_mday = 27;
        t.tm_hour = 21;
        t.tm_min = 5;
        t.tm_sec = 42;
        fake_tod_ns = int64_t(timegm(&t)) * 1000000000LL;
        host_time_source_set(&fake_source);
    }
    void TearDown() override
    {
        host_time_source_set(nullptr);
        rtc_utc = 0;
        I2CBench::TearDown();
    }
};

TEST_F(ClockBench, Ds1338ShowsTheHostTimeInBcd)
{
    make<DS1338State>("ds1338", 0x68);
    write(0x68, {0x00});
    // 2026-10-27 was a Tuesday (weekday 2, shown as 3).
    EXPECT_EQ(read(0x68, 7), (V{0x42, 0x05, 0x21, 0x03, 0x27, 0x10, 0x26}));
    // 12-hour mode: the hours byte as the clock shows 21:05 there (PM, 9 + 1 = 10), so the time
    // stays; the next refresh keeps the mode.
    write(0x68, {0x02, 0x70});
    write(0x68, {0x00});
    EXPECT_EQ(read(0x68, 3), (V{0x42, 0x05, 0x70}));
    fake_tod_ns += 3LL * 1000000000;
    write(0x68, {0x00});
    EXPECT_EQ(read(0x68, 1), (V{0x45}));
}

TEST_F(ClockBench, Ds1338SetsTheClockAndKeepsRam)
{
    auto *s = make<DS1338State>("ds1338", 0x68);
    write(0x68, {0x01, 0x30, 0x08});  // minutes 30, hours 08 (24-hour mode)
    write(0x68, {0x00});
    V t = read(0x68, 3);
    EXPECT_EQ(t[1], 0x30);
    EXPECT_EQ(t[2], 0x08);
    EXPECT_EQ(s->offset, (8 - 21) * 3600 + (30 - 5) * 60);
    write(0x68, {0x02, 0x71});  // 12-hour: PM, 11 -> hour 22
    write(0x68, {0x02});
    EXPECT_EQ(read(0x68, 1), (V{0x71}));
    write(0x68, {0x06, 0x30});  // year 2030
    write(0x68, {0x06});
    EXPECT_EQ(read(0x68, 1), (V{0x30}));

    write(0x68, {0x20, 0xaa, 0xbb});
    write(0x68, {0x20});
    EXPECT_EQ(read(0x68, 2), (V{0xaa, 0xbb}));
    // The pointer wraps at the end of the 56-byte file, for writes and reads alike.
    write(0x68, {0x37, 0x5a, 0x5b});
    EXPECT_EQ(s->nvram[55], 0x5a);
    EXPECT_EQ(s->reg_pointer, 1);
    write(0x68, {0x37});
    EXPECT_EQ(read(0x68, 2)[0], 0x5a);
    write(0x68, {0xff});  // a pointer past the file lands inside it
    EXPECT_LT(s->reg_pointer, DS1338_NVRAM_SIZE);
}

// ---- LM8323 ----

TEST_F(I2CBench, Lm8323CommandsAndErrors)
{
    auto *s = make<LM8323State>("lm8323", 0x45);
    odev_connect_gpio_out(&s->i2c.odev, 0, lines.lines[0]);
    lm8323_key_event(&s->i2c, 1, 0);  // drives nirq through the recorder from here on
    write(0x45, {0x83, 0xaa});        // reset
    EXPECT_EQ(lines.level[0], 0);     // low until the guest configures it
    write(0x45, {0x80});
    EXPECT_EQ(read(0x45, 2), (V{0x00, 0x04}));
    write(0x45, {0x82});
    EXPECT_EQ(read(0x45, 1), (V{0x10}));
    EXPECT_EQ(s->status, 0x10);  // kept while not initialised
    write(0x45, {0x81, 0x00});   // configuration: status cleared, interrupt high
    EXPECT_EQ(s->status, 0);
    EXPECT_EQ(lines.level[0], 1);

    struct Case {
        const char *what;
        std::vector<int> bytes;
        uint8_t error_bit;
    } cases[] = {
        {"reset with a wrong key", {0x83, 0x83}, 0x01},
        {"a byte after a completed command", {0x8b, 0x10, 0x11}, 0x01},
        {"zero debounce time", {0x8f, 0x00}, 0x01},
        {"key size 0x93", {0x90, 0x93}, 0x01},
        {"key size 0x22", {0x90, 0x22}, 0x01},
        {"PWM address engine 0", {0x95, 0x04}, 0x01},
        {"PWM address 60", {0x96, 0xf1}, 0x01},
        {"stop engine 0", {0x97, 0x00}, 0x01},
        {"command 0xff", {0xff, 0x00}, 0x01},
        {"unknown write command", {0x98, 0x00}, 0x02},
        {"key size 0x33", {0x90, 0x33}, 0},
        {"key size 0x8c", {0x90, 0x8c}, 0},
        {"debounce 5", {0x8f, 0x05}, 0},
        {"clock 0x08", {0x93, 0x08}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        s->error = 0;
        s->status = 0;
        std::string err = output_of(2, [&] {
            EXPECT_EQ(i2c_begin_transfer(bus, 0x45, 0), 0);
            for (int b : c.bytes)
                i2c_send_byte(bus, uint8_t(b));
            i2c_finish_transfer(bus);
        });
        EXPECT_EQ(s->error, c.error_bit);
        EXPECT_EQ(s->status, c.error_bit ? 0x08 : 0);
        if (c.error_bit == 0x02) {
            EXPECT_EQ(err, "lm_kbd_write: unknown command 98\n");
        }
    }
    std::string err = output_of(2, [&] { write(0x45, {0x93, 0x01}); });
    EXPECT_EQ(err, "lm_kbd_write: invalid clock setting in RCPWM\n");
    write(0x45, {0x99});
    err = output_of(2, [&] { EXPECT_EQ(read(0x45, 1), (V{0})); });
    EXPECT_EQ(err, "lm_kbd_read: unknown command 99\n");
    // GPIO words and the PWM script store.
    write(0x45, {0x85, 0x34, 0x12});
    write(0x45, {0x87});
    EXPECT_EQ(read(0x45, 2), (V{0x34, 0x12}));
    write(0x45, {0x95, 0x09, 0xab, 0xcd});
    EXPECT_EQ(s->pwm.file[0x09], 0xabcd);
    write(0x45, {0x96, 0x0a});
    EXPECT_EQ(s->pwm.addr[1], 2);
}

TEST_F(I2CBench, Lm8323FifoAndOverflow)
{
    auto *s = make<LM8323State>("lm8323", 0x45);
    odev_connect_gpio_out(&s->i2c.odev, 0, lines.lines[0]);
    write(0x45, {0x81, 0x00});
    lm8323_key_event(&s->i2c, 0x11, 0);
    lm8323_key_event(&s->i2c, 0x11, 1);
    lm8323_key_event(&s->i2c, 0x22, 0);
    EXPECT_EQ(s->status, 0x01);
    EXPECT_EQ(lines.level[0], 0);
    // The first entry counts as returned already: reads give the later ones.
    write(0x45, {0x8a});
    EXPECT_EQ(read(0x45, 4), (V{0x11, 0x91, 0x22, 0}));
    write(0x45, {0x89});
    EXPECT_EQ(read(0x45, 3), (V{0x91, 0x22, 0}));
    write(0x45, {0x82});
    EXPECT_EQ(read(0x45, 1), (V{0x01}));
    EXPECT_EQ(lines.level[0], 1);

    write(0x45, {0x81, 0x00});
    for (int i = 0; i < 16; i++)
        lm8323_key_event(&s->i2c, i, 0);
    EXPECT_EQ(s->error, 0);
    lm8323_key_event(&s->i2c, 0x30, 0);
    EXPECT_EQ(s->error, 0x40);
    EXPECT_EQ(s->status & 0x08, 0x08);
    write(0x45, {0x89});
    read(0x45, 1);  // room again, but the overflow is still reported
    lm8323_key_event(&s->i2c, 0x31, 0);
    EXPECT_EQ(s->kbd.len, 15);
    write(0x45, {0x81, 0x00});
    lm8323_key_event(&s->i2c, 0x32, 0);
    EXPECT_EQ(s->kbd.len, 1);
    EXPECT_EQ(s->error, 0x40);  // never cleared
}

TEST_F(I2CBench, Lm8323SavedStateAndCorruptRing)
{
    auto *a = make<LM8323State>("lm8323", 0x45);
    write(0x45, {0x81, 0x00});
    for (int i = 0; i < 5; i++)
        lm8323_key_event(&a->i2c, i + 1, 0);
    write(0x45, {0x89});
    read(0x45, 2);
    write(0x45, {0x95, 0x05, 0x12, 0x34});
    StateBytes m;
    m.save(&vmstate_lm8323, a);
    auto *b = make<LM8323State>("lm8323", 0x46);
    ASSERT_EQ(m.load(&vmstate_lm8323, b, 0), 0);
    EXPECT_EQ(b->kbd.start, a->kbd.start);
    EXPECT_EQ(b->kbd.len, a->kbd.len);
    EXPECT_EQ(b->pwm.file[0x05], 0x1234);
    // Both go on alike.
    lm8323_key_event(&a->i2c, 0x40, 1);
    lm8323_key_event(&b->i2c, 0x40, 1);
    for (auto *d : {a, b})
        EXPECT_EQ(d->kbd.fifo[(d->kbd.start + d->kbd.len - 1) & 15], 0xc0);
    // kbd.start and kbd.len follow the 1-byte address, the eight bytes and four words.
    size_t start_at = 1 + 8 + 8 + 2;
    StateBytes bad = m;
    bad.bytes[start_at] = 16;
    EXPECT_LT(bad.load(&vmstate_lm8323, b, 0), 0);
    bad = m;
    bad.bytes[start_at + 1] = 17;
    EXPECT_LT(bad.load(&vmstate_lm8323, b, 0), 0);
}

}  // namespace

// ---- TWL92230 ----

namespace {

struct TwlBench : ClockBench {
    MenelausState *s = nullptr;
    void SetUp() override
    {
        ClockBench::SetUp();
        s = make<MenelausState>("twl92230", 0x72);
        for (int i = 0; i < 4; i++)
            odev_connect_gpio_out(&s->i2c.odev, i, lines.lines[i]);
    }
    uint8_t reg(int r)
    {
        write(0x72, {r});
        return uint8_t(read(0x72, 1)[0]);
    }
    // The real-time clock's timers run as the event loop would, on a ms clock the test moves.
    void run_rt_ms(int64_t ms)
    {
        int64_t target = clock_read(rt_clock) + ms;
        while (ClockTimer *t = clock_first_timer(rt_clock)) {
            if (t->expiry > target)
                break;
            rt_now = t->expiry;
            timers_run_expired(rt_clock);
        }
        rt_now = target;
    }
    static int64_t rt_now;
    static int64_t rt_monotonic() { return rt_now * 1000000; }
    const HostTimeSource rt_source = {rt_monotonic, fake_tod, fake_tsc};
};
int64_t TwlBench::rt_now = 5000;

}  // namespace

TEST_F(TwlBench, RegistersResetAndAutoIncrement)
{
    EXPECT_EQ(reg(0x01), 0x22);
    EXPECT_EQ(reg(0x15), 0x81);
    EXPECT_EQ(lines.level[3], 0);
    write(0x72, {0x17, 0x00, 0x0f});  // mask low byte, then high byte
    EXPECT_EQ(s->mask, 0x0f00);
    struct Case {
        int reg;
        uint8_t value;
        uint8_t reads;
    } cases[] = {{0x02, 0xff, 0x1e}, {0x04, 0x1f, 0x12}, {0x06, 0xff, 0x03}, {0x07, 0xff, 0x3f},
                 {0x0b, 0xff, 0x7f}, {0x0d, 0xff, 0x03}, {0x16, 0xff, 0x7f}, {0x20, 0x00, 0x0d},
                 {0x33, 0xff, 0x1f}, {0x36, 0xff, 0x7f}, {0x38, 0xff, 0x0f}, {0x3a, 0xff, 0x3f}};
    for (const Case &c : cases) {
        write(0x72, {c.reg, c.value});
        EXPECT_EQ(reg(c.reg), c.reads) << std::hex << c.reg;
    }
    std::string out = output_of(1, [&] {
        write(0x72, {0x19, 0x55});
        reg(0x40);
    });
    EXPECT_EQ(out, "menelaus_write: unknown register 19\nmenelaus_read: unknown register 40\n");
    write(0x72, {0x14, 0x01});  // reset
    EXPECT_EQ(s->mask, 0x0fff);
    EXPECT_EQ(reg(0x02), 0x0c);
}

TEST_F(TwlBench, StatusPowerButtonAndUpdateErrors)
{
    write(0x72, {0x17, 0xff, 0x00});  // unmask everything
    irq_set_level(twl92230_pwrbtn_line(&s->i2c), 1);
    EXPECT_EQ(s->status, 0x800);
    EXPECT_EQ(lines.level[3], 1);
    write(0x72, {0x1c, 0x08});  // acknowledge
    EXPECT_EQ(lines.level[3], 0);
    irq_set_level(twl92230_pwrbtn_line(&s->i2c), 1);  // still held: no new event
    EXPECT_EQ(s->status, 0);
    irq_set_level(twl92230_pwrbtn_line(&s->i2c), 0);
    irq_set_level(twl92230_pwrbtn_line(&s->i2c), 1);
    EXPECT_EQ(s->status, 0x800);
    write(0x72, {0x1c, 0xff});
    std::string err = output_of(2, [&] { write(0x72, {0x22, 0x09}); });
    EXPECT_EQ(err, "menelaus_write: bad RTC_UPDATE value 09\n");
    EXPECT_EQ(s->status, 0x400);
    EXPECT_EQ(lines.level[3], 1);
    write(0x72, {0x1c, 0x04});
    write(0x72, {0x18, 0x04});  // bit 10 masked: the error shows only in the status
    output_of(2, [&] { write(0x72, {0x22, 0x0f}); });
    EXPECT_EQ(s->status, 0x400);
    EXPECT_EQ(lines.level[3], 0);
    // GPIO inputs are read back; outputs drive their lines.
    irq_set_level(s->in[1], 1);
    EXPECT_EQ(reg(0x1e), 0x02);
    write(0x72, {0x1d, 0x06});  // line 0 an output
    write(0x72, {0x1f, 0x07});
    EXPECT_EQ(lines.level[0], 1);
    EXPECT_EQ(lines.rises(1), 0);
    EXPECT_EQ(reg(0x1e), 0x03);
}

TEST_F(TwlBench, StagedTimeHoursMonthsAndTheClock)
{
    write(0x72, {0x21, 0x04});        // 12-hour mode, clock stopped
    write(0x72, {0x25, 0x92});        // 12 PM: hour 23
    EXPECT_EQ(s->rtc.new_tm.tm_hour, 23);
    write(0x72, {0x22, 0x03});        // take the hour
    EXPECT_EQ(reg(0x25), 0x92);
    write(0x72, {0x25, 0x01});        // 1 AM: hour 0
    EXPECT_EQ(s->rtc.new_tm.tm_hour, 0);
    write(0x72, {0x27, 0x00});
    EXPECT_EQ(s->rtc.new_tm.tm_mon, 0);
    write(0x72, {0x27, 0x01});
    EXPECT_EQ(s->rtc.new_tm.tm_mon, 0);
    // Everything at once: 2031-05-06 07:08:09, in 24-hour mode.
    write(0x72, {0x21, 0x00});
    write(0x72, {0x23, 0x09, 0x08, 0x07, 0x06, 0x05, 0x31});
    write(0x72, {0x22, 0x08});
    write(0x72, {0x23});
    EXPECT_EQ(read(0x72, 6), (V{0x09, 0x08, 0x07, 0x06, 0x05, 0x31}));
    fake_tod_ns += 61LL * 1000000000;
    EXPECT_EQ(reg(0x24), 0x09);
    // The alarm registers hold calendar years.
    EXPECT_EQ(reg(0x2f), 0x04);
    write(0x72, {0x2f, 0x31});
    EXPECT_EQ(s->rtc.alm.tm_year, 2031);
}

TEST_F(TwlBench, TicksAlarmAndCompensation)
{
    host_time_source_set(&rt_source);
    write(0x72, {0x17, 0x00, 0x00});  // unmask everything
    // The alarm two seconds ahead of the clock.
    struct tm now;
    rtc_broken_down_now(&now, 0);
    time_t t = timegm(&now) + 2;
    struct tm alarm;
    gmtime_r(&t, &alarm);
    write(0x72, {0x2a, to_bcd_for_test(alarm.tm_sec), to_bcd_for_test(alarm.tm_min), to_bcd_for_test(alarm.tm_hour),
                 to_bcd_for_test(alarm.tm_mday), to_bcd_for_test(alarm.tm_mon + 1),
                 to_bcd_for_test(alarm.tm_year - 100)});
    write(0x72, {0x21, 0x03});  // clock and alarm on, a tick interrupt every second
    EXPECT_EQ(s->rtc.alm_sec, 2);
    run_rt_ms(999);
    EXPECT_EQ(s->status, 0);
    run_rt_ms(1);
    EXPECT_EQ(s->status, 0x100);
    EXPECT_EQ(lines.level[3], 1);
    write(0x72, {0x1c, 0x01});
    EXPECT_EQ(lines.level[3], 0);
    run_rt_ms(1000);
    EXPECT_EQ(s->status, 0x300);
    // Stopping keeps the time to the next tick.
    run_rt_ms(300);
    write(0x72, {0x21, 0x00});
    EXPECT_EQ(s->rtc.next, 700);
    write(0x72, {0x21, 0x01});
    EXPECT_EQ(s->rtc.next, rt_now + 700);

    // Compensation: at the end of the countdown the following ticks move 62 ms (either way); the
    // tick already armed stays where it is.
    struct Comp {
        uint16_t comp;
        int64_t shift;
    } comps[] = {{0x0800, -62}, {0xf800, 62}};
    for (const Comp &c : comps) {
        s->rtc.comp = c.comp;
        s->rtc.next_comp = 1;
        int64_t expected = s->rtc.next + 1000 + c.shift;
        run_rt_ms(s->rtc.hz_tm->expiry - rt_now);
        EXPECT_EQ(s->rtc.next, expected);
        EXPECT_EQ(s->rtc.next_comp, 3600);
    }
}

TEST_F(TwlBench, SavedStateKeepsTheStagedAndAlarmMonths)
{
    host_time_source_set(&rt_source);
    write(0x72, {0x27, 0x11});  // staged November
    write(0x72, {0x2e, 0x07});  // alarm July
    write(0x72, {0x24, 0x33});
    write(0x72, {0x21, 0x01});
    run_rt_ms(250);
    StateBytes m;
    m.save(&vmstate_menelaus, s);
    auto *b = make<MenelausState>("twl92230", 0x73);
    ASSERT_EQ(m.load(&vmstate_menelaus, b, 0), 0);
    EXPECT_EQ(b->rtc.new_tm.tm_mon, 10);
    EXPECT_EQ(b->rtc.alm.tm_mon, 6);
    EXPECT_EQ(b->rtc.new_tm.tm_min, 33);
    EXPECT_EQ(b->rtc.alm.tm_year, 2004);
    ASSERT_TRUE(timer_is_armed(b->rtc.hz_tm));
    EXPECT_EQ(b->rtc.next, s->rtc.next);
    run_rt_ms(2000);
    EXPECT_EQ(b->status, s->status);
    EXPECT_EQ(b->rtc.next, s->rtc.next);
}
