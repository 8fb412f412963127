// The i8042 controller with its PS/2 keyboard and mouse, through the controller's registers and
// the core's input hooks: controller commands and replies, keyboard bytes ahead of mouse bytes,
// the disable bit, the output port (A20 and reset), translation, the keyboard and mouse command
// sets, motion packets, remote mode and the queue threshold, wheel detection, wrap mode, reset,
// saved state with corrupt queues refused, the "i8042" device on its ports and the
// memory-mapped variant.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/run-state.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/core/irq.h"
#include "hw/core/isa.h"
#include "hw/pc/pckbd.h"
#include "hw/pc/ps2.h"
#include "hw/pc/vmmouse.h"
#include "pc_test_util.h"
#include "state/savevm.h"
#include "ui/input.h"

namespace {

using Bytes = std::vector<int>;

// A controller core with fresh PS/2 devices whose lines go to a recorder (0: IRQ 1, 1: IRQ 12).
struct Controller {
    LineRecorder lines{2};
    KbdControllerState s{};

    Controller()
    {
        s.irq_kbd = lines.lines[0];
        s.irq_mouse = lines.lines[1];
        s.kbd = ps2_kbd_create(i8042_kbd_line, &s);
        s.mouse = ps2_mouse_create(i8042_aux_line, &s);
        i8042_reset(&s);
    }
    ~Controller()
    {
        input_remove_mouse_handler(s.mouse->entry);
        vmstate_unregister_description(&vmstate_ps2_keyboard, s.kbd);
        vmstate_unregister_description(&vmstate_ps2_mouse, s.mouse);
        reset_handler_remove(ps2_kbd_reset, s.kbd);
        reset_handler_remove(ps2_mouse_reset, s.mouse);
        input_set_keyboard_handler(nullptr, nullptr);
    }
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    void cmd(int v) { i8042_write_command(&s, 0, uint32_t(v)); }
    void data(int v) { i8042_write_data(&s, 0, uint32_t(v)); }
    int read() { return int(i8042_read_data(&s, 0)); }
    int status() { return int(i8042_read_status(&s, 0)); }
    void to_mouse(std::initializer_list<int> bytes)
    {
        for (int b : bytes) {
            cmd(0xd4);
            data(b);
        }
    }
    // Everything queued, keyboard and mouse bytes in the order the guest reads them.
    Bytes drain()
    {
        Bytes out;
        while (status() & KBD_STAT_OBF)
            out.push_back(read());
        return out;
    }
    int irq1() const { return lines.level[0]; }
    int irq12() const { return lines.level[1]; }
};

X86CPUState *test_first_cpu()
{
    X86CPUState *env = first_cpu ? first_cpu : x86_cpu_create("orva32");
    x86_set_a20(env, 1);
    return env;
}

TEST(I8042, ControllerCommandReplies)
{
    test_first_cpu();
    struct Case {
        int command;
        Bytes reply;
    } cases[] = {
        {0x20, {0x03}},  // the mode byte after reset
        {0xa9, {0x00}},
        {0xaa, {0x55}},
        {0xab, {0x00}},
        {0xc0, {0x00}},
        {0xd0, {0x03}},  // output port: reset line high, A20 on, nothing pending
        {0xa7, {}},
        {0xa8, {}},
        {0xff, {}},
    };
    for (const Case &c : cases) {
        Controller k;
        k.cmd(c.command);
        EXPECT_EQ(k.drain(), c.reply) << std::hex << c.command;
    }
    Controller k;
    EXPECT_EQ(k.status(), 0x18);
    k.cmd(0xaa);
    EXPECT_EQ(k.status() & KBD_STAT_SELFTEST, KBD_STAT_SELFTEST);
    k.drain();
    EXPECT_EQ(k.status(), 0x1c);  // the system flag stays until reset
    k.cmd(0xa7);
    k.cmd(0x20);
    EXPECT_EQ(k.drain(), Bytes{0x23});
    k.cmd(0xa8);
    k.cmd(0x60);
    k.data(0x47);
    k.cmd(0x20);
    EXPECT_EQ(k.drain(), Bytes{0x47});
}

TEST(I8042, UnknownCommandsPrintAndChangeNothing)
{
    Controller k;
    testing::internal::CaptureStderr();
    k.cmd(0xff);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    k.cmd(0xc1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "orva: unsupported keyboard cmd=0xc1\n");
    EXPECT_EQ(k.status(), 0x18);
    EXPECT_EQ(k.drain(), Bytes{});
}

TEST(I8042, KeyboardBytesComeAheadOfMouseBytes)
{
    Controller k;
    k.cmd(0xd3);
    k.data(0x91);
    EXPECT_EQ(k.status(), 0x18 | KBD_STAT_OBF | KBD_STAT_MOUSE_OBF);
    EXPECT_EQ(k.irq12(), 1);
    k.cmd(0xd2);
    k.data(0x11);
    k.cmd(0xd3);
    k.data(0x92);
    k.cmd(0xd2);
    k.data(0x12);
    // Both have data: the mouse line drops and the keyboard's bytes go first.
    EXPECT_EQ(k.irq12(), 0);
    EXPECT_EQ(k.irq1(), 1);
    EXPECT_EQ(k.status() & KBD_STAT_MOUSE_OBF, 0);
    EXPECT_EQ(k.read(), 0x11);
    EXPECT_EQ(k.irq12(), 0);
    EXPECT_EQ(k.read(), 0x12);
    EXPECT_EQ(k.irq1(), 0);
    EXPECT_EQ(k.irq12(), 1);  // only now
    EXPECT_EQ(k.read(), 0x91);
    EXPECT_EQ(k.read(), 0x92);
    EXPECT_EQ(k.irq12(), 0);
    EXPECT_EQ(k.status(), 0x18);
    // Nothing queued: the keyboard's last byte comes again and nothing changes.
    EXPECT_EQ(k.read(), 0x12);
    EXPECT_EQ(k.status(), 0x18);
}

TEST(I8042, DisableBitKeepsIrq1LowButSetsTheOutputBuffer)
{
    Controller k;
    k.cmd(0xad);
    input_put_scancode(0x1e);
    EXPECT_EQ(k.status() & KBD_STAT_OBF, KBD_STAT_OBF);
    EXPECT_EQ(k.irq1(), 0);
    k.cmd(0xae);
    EXPECT_EQ(k.irq1(), 1);  // at once, for the byte that waits
    // Without the interrupt-enable bit the line stays low too.
    k.cmd(0x60);
    k.data(0x00);
    EXPECT_EQ(k.irq1(), 0);
    EXPECT_EQ(k.read(), 0x1c);
}

TEST(I8042, OutputPortReplyQueuesBehindAPendingKey)
{
    test_first_cpu();
    Controller k;
    input_put_scancode(0x1e);
    k.cmd(0xd0);
    EXPECT_EQ(k.read(), 0x1c);
    EXPECT_EQ(k.read(), 0x13);  // reset line, A20, output buffer full when it was asked
}

TEST(I8042, OutputPortDrivesA20AndTheResetLine)
{
    X86CPUState *env = test_first_cpu();
    struct Case {
        int command;
        int data;  // -1: none
        int a20;
        int reset;
    } cases[] = {
        {0xd1, 0xdf, 1, 0}, {0xd1, 0xde, 1, 1}, {0xd1, 0xdd, 0, 0}, {0xd1, 0xdc, 0, 1},
        {0xdd, -1, 0, 0},   {0xdf, -1, 1, 0},   {0xfe, -1, 1, 1},
    };
    for (const Case &c : cases) {
        Controller k;
        x86_set_a20(env, c.command == 0xdf ? 0 : 1);
        reset_requested = 0;
        k.cmd(c.command);
        if (c.data >= 0)
            k.data(c.data);
        EXPECT_EQ(pc_get_a20(), c.a20) << std::hex << c.command << " " << c.data;
        EXPECT_EQ(int(reset_requested), c.reset) << std::hex << c.command << " " << c.data;
        EXPECT_EQ((env->a20_mask >> 20) & 1, c.a20);
    }
    reset_requested = 0;
    x86_set_a20(env, 1);
}

TEST(I8042, TranslationBitDecidesScancodeConversion)
{
    Controller k;
    struct Case {
        int mode;
        int scancode;
        Bytes queued;
    } cases[] = {
        {0x03, 0x1e, {0x1c}},        {0x03, 0x9e, {0xf0, 0x1c}},  {0x03, 0xe0, {0xe0}},
        {0x03, 0x01, {0x76}},        {0x43, 0x1e, {0x1e}},        {0x43, 0x9e, {0x9e}},
        {0x43, 0xe0, {0xe0}},
    };
    for (const Case &c : cases) {
        k.cmd(0x60);
        k.data(c.mode);
        input_put_scancode(c.scancode);
        EXPECT_EQ(k.drain(), c.queued) << std::hex << c.mode << " " << c.scancode;
    }
}

TEST(Ps2Keyboard, CommandReplies)
{
    struct Case {
        int translate;
        Bytes sent;
        Bytes replies;
    } cases[] = {
        {0, {0xf2}, {0xfa, 0xab, 0x83}},
        {1, {0xf2}, {0xfa, 0xab, 0x41}},
        {0, {0xee}, {0xee}},
        {0, {0x05}, {0xfe}},
        {0, {0x00}, {0xfa}},
        {0, {0x42}, {0xfa}},
        {0, {0xed, 0x07}, {0xfa, 0xfa}},
        {0, {0xf3, 0x20}, {0xfa, 0xfa}},
        {0, {0xf0, 0x00}, {0xfa, 0x02}},  // set 2's identifier 0x41, converted
        {1, {0xf0, 0x00}, {0xfa, 0x41}},
        {0, {0xf0, 0x01, 0xf0, 0x00}, {0xfa, 0xfa, 0xfa, 0x43}},
        {0, {0xf0, 0x03, 0xf0, 0x00}, {0xfa, 0xfa, 0xfa, 0x3f}},
        {0, {0xf0, 0x07, 0xf0, 0x00}, {0xfa, 0xfa, 0xfa, 0x02}},  // set unchanged
        {0, {0xff}, {0xfa, 0xaa}},
        {0, {0xf4}, {0xfa}},
        {0, {0xf5}, {0xfa}},
        {0, {0xf6}, {0xfa}},
    };
    for (const Case &c : cases) {
        Controller k;
        k.cmd(0x60);
        k.data(c.translate ? 0x43 : 0x03);
        for (int b : c.sent)
            k.data(b);
        EXPECT_EQ(k.drain(), c.replies) << std::hex << c.sent[0];
    }
    Controller k;
    k.data(0xf5);
    EXPECT_EQ(k.s.kbd->scan_enabled, 0);
    k.data(0xff);
    EXPECT_EQ(k.s.kbd->scan_enabled, 1);
}

TEST(Ps2Keyboard, SystemResetLeavesNoScancodeSetUntilTheGuestPicksOne)
{
    Controller k;
    k.cmd(0xaa);
    input_put_scancode(0x1e);
    ps2_kbd_reset(k.s.kbd);
    ps2_mouse_reset(k.s.mouse);
    i8042_reset(&k.s);
    EXPECT_EQ(k.s.pending, 0);
    EXPECT_EQ(k.irq1(), 0);
    EXPECT_EQ(k.status(), 0x18);
    EXPECT_EQ(k.s.mode, 0x03);
    input_put_scancode(0x1e);
    EXPECT_EQ(k.drain(), Bytes{0x1e});  // set 0: no conversion
    k.data(0xf6);
    k.drain();
    input_put_scancode(0x1e);
    EXPECT_EQ(k.drain(), Bytes{0x1c});
}

struct CallbackCount {
    int calls = 0;
    int level = 0;
    static void update(void *o, int level)
    {
        auto *c = static_cast<CallbackCount *>(o);
        c->calls++;
        c->level = level;
    }
};

TEST(Ps2Keyboard, FullQueueDropsTheByteWithoutACallback)
{
    CallbackCount count;
    PS2Keyboard *kbd = ps2_kbd_create(CallbackCount::update, &count);
    for (int i = 0; i < PS2_QUEUE_SIZE; i++)
        ps2_enqueue(&kbd->common, i);
    EXPECT_EQ(count.calls, PS2_QUEUE_SIZE);
    ps2_enqueue(&kbd->common, 0x77);
    EXPECT_EQ(count.calls, PS2_QUEUE_SIZE);
    EXPECT_EQ(kbd->common.queue.count, PS2_QUEUE_SIZE);
    for (int i = 0; i < PS2_QUEUE_SIZE; i++)
        ASSERT_EQ(ps2_dequeue(&kbd->common), uint32_t(i));
    EXPECT_EQ(count.level, 0);
    // The controller's replies share the queue and are dropped the same way.
    vmstate_unregister_description(&vmstate_ps2_keyboard, kbd);
    reset_handler_remove(ps2_kbd_reset, kbd);
    Controller k;
    for (int i = 0; i < PS2_QUEUE_SIZE + 4; i++) {
        k.cmd(0xd2);
        k.data(i & 0xff);
    }
    Bytes got = k.drain();
    ASSERT_EQ(got.size(), size_t(PS2_QUEUE_SIZE));
    EXPECT_EQ(got.back(), 0xff);
}

TEST(Ps2Mouse, CommandReplies)
{
    struct Case {
        Bytes sent;
        Bytes replies;
    } cases[] = {
        {{0xf2}, {0xfa, 0x00}},
        {{0xe9}, {0xfa, 0x00, 0x00, 0x00}},
        {{0xf6, 0xe9}, {0xfa, 0xfa, 0x00, 0x02, 100}},
        {{0xe7, 0xf4, 0xf0, 0xe9}, {0xfa, 0xfa, 0xfa, 0xfa, 0x70, 0x00, 0x00}},
        {{0xe7, 0xe6, 0xe9}, {0xfa, 0xfa, 0xfa, 0x00, 0x00, 0x00}},
        {{0xe8, 0x03, 0xf3, 40, 0xe9}, {0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0x00, 0x03, 40}},
        {{0xff}, {0xfa, 0xaa, 0x00}},
        {{0xf0, 0xea, 0xe9}, {0xfa, 0xfa, 0xfa, 0x00, 0x00, 0x00}},
        {{0xf4, 0xf5, 0xe9}, {0xfa, 0xfa, 0xfa, 0x00, 0x00, 0x00}},
        {{0x42, 0xec, 0xed, 0xef, 0xf1, 0xf7, 0xfe}, {}},  // ignored: no reply
        {{0xeb}, {0xfa, 0x08, 0x00, 0x00}},                // a packet in any mode
    };
    for (const Case &c : cases) {
        Controller k;
        for (int b : c.sent)
            k.to_mouse({b});
        EXPECT_EQ(k.drain(), c.replies) << std::hex << c.sent[0];
    }
}

TEST(Ps2Mouse, WrapModeEchoesAllButItsTwoCommands)
{
    Controller k;
    k.to_mouse({0xee, 0x12, 0xe9, 0xf4, 0xff, 0x34, 0xec, 0xf2});
    EXPECT_EQ(k.drain(), (Bytes{0xfa, 0x12, 0xe9, 0xf4, 0xfa, 0xaa, 0x00, 0x34, 0xfa, 0xfa, 0x00}));
}

TEST(Ps2Mouse, MotionPacketsAreClampedAndRaiseIrq12)
{
    struct Case {
        int dx, dy, dz, buttons;
        Bytes packets;
    } cases[] = {
        {300, 0, 0, 0, {0x08, 127, 0, 0x08, 127, 0, 0x08, 46, 0}},
        {0, 5, 0, 0, {0x28, 0x00, 0xfb}},          // down on the host is negative PS/2 dy
        {-3, -2, 0, 0x01, {0x19, 0xfd, 0x02}},
        {0, 0, 0, 0x05, {0x0d, 0x00, 0x00}},       // a button change alone
        {0, 0, 4, 0, {0x08, 0x00, 0x00}},          // a three-byte mouse drops the wheel
        {0, 0, 0, 0, {}},                          // nothing at all
    };
    for (const Case &c : cases) {
        Controller k;
        k.to_mouse({0xf4});
        k.drain();
        input_put_mouse_event(c.dx, c.dy, c.dz, c.buttons);
        EXPECT_EQ(k.irq12(), c.packets.empty() ? 0 : 1);
        EXPECT_EQ(k.drain(), c.packets) << c.dx << "," << c.dy << "," << c.dz;
        EXPECT_EQ(k.s.mouse->mouse_dx, 0);
        EXPECT_EQ(k.s.mouse->mouse_dz, 0);
    }
}

TEST(Ps2Mouse, DisabledReportingLosesMotionAndRemoteModeKeepsIt)
{
    Controller k;
    input_put_mouse_event(10, 0, 0, 0);
    EXPECT_EQ(k.s.mouse->mouse_dx, 0);
    EXPECT_EQ(k.drain(), Bytes{});
    k.to_mouse({0xf4, 0xf0});
    k.drain();
    input_put_mouse_event(100, -10, 0, 0);
    input_put_mouse_event(100, 0, 0, 0);
    EXPECT_EQ(k.drain(), Bytes{});
    EXPECT_EQ(k.s.mouse->mouse_dx, 200);
    k.to_mouse({0xeb});
    EXPECT_EQ(k.drain(), (Bytes{0xfa, 0x08, 127, 10}));
    k.to_mouse({0xeb});
    EXPECT_EQ(k.drain(), (Bytes{0xfa, 0x08, 73, 0}));
}

TEST(Ps2Mouse, NearlyFullQueueHoldsMotionBack)
{
    Controller k;
    k.to_mouse({0xf4});
    k.drain();
    for (int i = 0; i < PS2_MOUSE_QUEUE_HIGH; i++) {
        k.cmd(0xd3);
        k.data(0x55);
    }
    input_put_mouse_event(7, 0, 0, 0);
    EXPECT_EQ(k.s.mouse->common.queue.count, PS2_MOUSE_QUEUE_HIGH);
    EXPECT_EQ(k.s.mouse->mouse_dx, 7);
    EXPECT_EQ(k.drain().size(), size_t(PS2_MOUSE_QUEUE_HIGH));
    input_put_mouse_event(1, 0, 0, 0);  // the next event reports both
    EXPECT_EQ(k.drain(), (Bytes{0x08, 8, 0}));
}

TEST(Ps2Mouse, RateSequencesSelectTheWheelMice)
{
    struct Case {
        Bytes rates;
        int type;
        int dz, buttons;
        Bytes packet;
    } cases[] = {
        {{200, 100, 80}, 3, -2, 0, {0x08, 0x00, 0x00, 0xfe}},
        {{200, 100, 80}, 3, 300, 0, {0x08, 0x00, 0x00, 127, 0x08, 0x00, 0x00, 127, 0x08, 0x00, 0x00, 46}},
        {{200, 200, 80}, 4, -9, 0x18, {0x08, 0x00, 0x00, 0x39, 0x08, 0x00, 0x00, 0x3e}},
        {{200, 200, 80}, 4, 3, 0x08, {0x08, 0x00, 0x00, 0x13}},
        {{200, 80, 80}, 0, 0, 0x01, {0x09, 0x00, 0x00}},
        {{100, 200, 100, 80}, 3, 1, 0, {0x08, 0x00, 0x00, 0x01}},
    };
    for (const Case &c : cases) {
        Controller k;
        for (int rate : c.rates)
            k.to_mouse({0xf3, rate});
        k.to_mouse({0xf2});
        Bytes expected(c.rates.size() * 2, 0xfa);
        expected.push_back(0xfa);
        expected.push_back(c.type);
        EXPECT_EQ(k.drain(), expected);
        k.to_mouse({0xf4});
        k.drain();
        input_put_mouse_event(0, 0, c.dz, c.buttons);
        EXPECT_EQ(k.drain(), c.packet) << c.type << " " << c.dz;
    }
    // Only the reset command gives the standard mouse back.
    Controller k;
    k.to_mouse({0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf6, 0xff});
    k.drain();
    EXPECT_EQ(k.s.mouse->mouse_type, 0);
}

// Saves each of the three records into a buffer and loads them into a second controller.
TEST(I8042, SavedStateRoundTripGoesOnAlike)
{
    Controller a;
    a.cmd(0x60);
    a.data(0x61);
    a.cmd(0xaa);
    a.cmd(0xd2);
    a.data(0x42);
    a.to_mouse({0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf4, 0xf0});
    input_put_mouse_event(4, 2, 1, 0x02);
    a.data(0xf0);  // the keyboard's scancode-set command: its parameter is awaited
    a.cmd(0xd4);   // and the controller awaits a byte for the mouse
    Controller b;
    StateBytes kbd_state, kbd_dev, mouse_dev;
    kbd_state.save(&vmstate_kbd, &a.s);
    EXPECT_EQ(kbd_state.bytes.size(), 4u);
    kbd_dev.save(&vmstate_ps2_keyboard, a.s.kbd);
    mouse_dev.save(&vmstate_ps2_mouse, a.s.mouse);
    ASSERT_EQ(kbd_state.load(&vmstate_kbd, &b.s, 3), 0);
    ASSERT_EQ(kbd_dev.load(&vmstate_ps2_keyboard, b.s.kbd, 3), 0);
    ASSERT_EQ(mouse_dev.load(&vmstate_ps2_mouse, b.s.mouse, 2), 0);

    for (Controller *k : {&a, &b}) {
        k->data(0xeb);  // the awaited mouse byte: a poll of the remote-mode wheel mouse
        k->data(0x03);  // the keyboard's set parameter
        k->cmd(0x20);
    }
    Bytes out_a = a.drain(), out_b = b.drain();
    EXPECT_EQ(out_a, out_b);
    Bytes expected = {0x55, 0x42, 0xfa, 0xfa, 0x61};  // keyboard bytes first
    expected.insert(expected.end(), 9, 0xfa);
    expected.insert(expected.end(), {0x2a, 0x04, 0xfe, 0x01});
    EXPECT_EQ(out_a, expected);
    EXPECT_EQ(b.s.kbd->scancode_set, 3);
    EXPECT_EQ(b.s.kbd->translate, 1);

    // A version-2 keyboard section has no scancode set: set 2 is assumed.
    kbd_dev.bytes.resize(kbd_dev.bytes.size() - 4);
    b.s.kbd->scancode_set = 3;
    ASSERT_EQ(kbd_dev.load(&vmstate_ps2_keyboard, b.s.kbd, 2), 0);
    EXPECT_EQ(b.s.kbd->scancode_set, 2);
}

void put_be32(std::vector<uint8_t> &b, size_t at, int32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = uint8_t(uint32_t(v) >> (24 - 8 * i));
}

TEST(Ps2Queue, CorruptSavedQueuesAreRefused)
{
    struct Case {
        int32_t rptr, wptr, count;
        bool accepted;
    } cases[] = {
        {0, 3, 3, true},      {250, 2, 8, true},   {5, 5, 0, true},   {5, 5, 256, true},
        {256, 0, 0, false},   {0, 256, 0, false},  {-1, 0, 1, false}, {0, -4, 4, false},
        {0, 0, 257, false},   {0, 0, -1, false},   {0, 3, 2, false},  {5, 5, 128, false},
        {0x7fffffff, 0, 1, false},
    };
    for (const Case &c : cases) {
        Controller k;
        StateBytes st;
        st.save(&vmstate_ps2_keyboard, k.s.kbd);
        // "PS2 Common State": write_cmd, rptr, wptr, count, then the data.
        put_be32(st.bytes, 4, c.rptr);
        put_be32(st.bytes, 8, c.wptr);
        put_be32(st.bytes, 12, c.count);
        int ret = st.load(&vmstate_ps2_keyboard, k.s.kbd, 3);
        EXPECT_EQ(ret == 0, c.accepted) << c.rptr << " " << c.wptr << " " << c.count;
        PS2Queue &q = k.s.kbd->common.queue;
        if (!c.accepted) {
            EXPECT_EQ(q.rptr, 0);
            EXPECT_EQ(q.wptr, 0);
            EXPECT_EQ(q.count, 0);
        }
        // Whatever was loaded, the queue stays within its bounds.
        for (int i = 0; i < 300; i++)
            ps2_enqueue(&k.s.kbd->common, 1);
        for (int i = 0; i < 300; i++)
            ps2_dequeue(&k.s.kbd->common);
        EXPECT_EQ(q.count, 0);
    }
}

// The ISA device on the board's ports and ISA IRQs 1 and 12, in a child process of its own so
// that its ports and lines are the only ones.
[[noreturn]] void isa_controller_child()
{
    static LineRecorder isa_lines(ISA_NUM_IRQ);
    if (!odev_find_kind("i8042"))
        module_init_run(MODULE_INIT_DEVICE);
    if (!isa_bus_get())
        isa_bus_create(nullptr);
    isa_bus_set_irqs(isa_lines.lines);
    isa_new_device_init("i8042");
    int bad = 0;
    bad += (isa_bus_get()->assigned & 0x1002) != 0x1002;
    bad += ioport_read_byte(0x64) != 0x18;
    ioport_write_byte(0x64, 0xaa);
    bad += isa_lines.level[1] != 1;
    bad += ioport_read_byte(0x60) != 0x55;
    bad += isa_lines.level[1] != 0;
    ioport_write_byte(0x64, 0xd3);
    ioport_write_byte(0x60, 0x9a);
    bad += isa_lines.level[12] != 1;
    bad += ioport_read_byte(0x64) != 0x3d;
    bad += ioport_read_byte(0x60) != 0x9a;
    // The device's section is the core's four bytes, loaded back through the device.
    SavevmSection *se = savevm_find_section("pckbd", 0);
    bad += se == nullptr;
    StateBytes st;
    st.save(se->vmsd, se->opaque);
    const std::vector<uint8_t> saved = {0x00, 0x1c, 0x03, 0x00};
    bad += st.bytes != saved;
    st.bytes[2] = 0x43;
    bad += st.load(se->vmsd, se->opaque, 3) != 0;
    ioport_write_byte(0x64, 0x20);
    bad += ioport_read_byte(0x60) != 0x43;
    bad += savevm_find_section("ps2kbd", 0) == nullptr;
    bad += savevm_find_section("ps2mouse", 0) == nullptr;
    bad += savevm_find_section("vmmouse", 0) == nullptr;
    bad += strcmp(input_current_mouse()->name, "ORVA PS/2 Mouse") != 0;
    exit(bad);
}

TEST(I8042Isa, PortsInterruptsAndSection)
{
    EXPECT_EXIT(isa_controller_child(), ::testing::ExitedWithCode(0), "");
}

TEST(I8042Mm, MaskSelectsStatusOrData)
{
    EXPECT_EXIT(
        {
            static LineRecorder lines(2);
            const uint64_t base = 0xe0002000;
            i8042_mm_create(lines.lines[0], lines.lines[1], base, 0x1000, 4);
            int bad = 0;
            bad += phys_load_u8(base + 4) != 0x18;
            phys_store_u8(base + 4, 0xaa);
            bad += lines.level[0] != 1;
            bad += phys_load_u32(base + 4) != 0x1d;
            bad += phys_load_u16(base) != 0x55;
            phys_store_u32(base + 0x0c, 0x1234'56d2);  // bit 2 set: a command, low byte only
            phys_store_u8(base + 8, 0x61);
            bad += phys_load_u8(base) != 0x61;
            bad += savevm_find_section("pckbd", 0) == nullptr;
            exit(bad);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
