// The backdoor port through 32-bit port accesses with the executing CPU's registers: the magic
// check, the command table and its built-in commands, and the vmmouse's protocol, queue limits,
// handler switching and saved state.
#include <gtest/gtest.h>

#include <string>

#include "core/run-state.h"
#include "core/settings.h"
#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/ioport.h"
#include "hw/pc/ps2.h"
#include "hw/pc/vmmouse.h"
#include "hw/pc/vmport.h"
#include "pc_test_util.h"
#include "state/savevm.h"
#include "ui/input.h"

namespace {

struct Backdoor {
    X86CPUState *env;
    X86CPUState *saved_current;

    Backdoor()
    {
        // Every time: a test before may have given the port table back to its defaults.
        vmport_create();
        env = first_cpu ? first_cpu : x86_cpu_create("orva32");
        saved_current = cpu_current;
        cpu_current = env;
    }
    ~Backdoor() { cpu_current = saved_current; }
    Backdoor(const Backdoor &) = delete;
    Backdoor &operator=(const Backdoor &) = delete;

    uint32_t &reg(int r) { return env->regs[r]; }
    // An IN from the port with the magic (or eax) loaded.
    uint32_t in(uint32_t ecx, uint32_t ebx = 0, uint32_t eax = VMPORT_MAGIC)
    {
        reg(R_EAX) = eax;
        reg(R_EBX) = ebx;
        reg(R_ECX) = ecx;
        reg(R_EDX) = VMPORT_PORT;
        return ioport_read_long(VMPORT_PORT);
    }
};

void ps2_ignore(void *, int) {}

// A vmmouse on a PS/2 mouse of its own, whose handlers are taken off the list afterwards.
struct VMMouse {
    Backdoor port;
    PS2Mouse *ps2;
    VMMouseState *s;

    VMMouse()
    {
        ps2 = ps2_mouse_create(ps2_ignore, nullptr);
        s = vmmouse_create(ps2);
    }
    ~VMMouse()
    {
        input_remove_mouse_handler(s->entry);
        input_remove_mouse_handler(ps2->entry);
        vmstate_unregister_description(&vmstate_vmmouse, s);
        vmstate_unregister_description(&vmstate_ps2_mouse, ps2);
        reset_handler_remove(ps2_mouse_reset, ps2);
    }
    VMMouse(const VMMouse &) = delete;
    VMMouse &operator=(const VMMouse &) = delete;

    uint32_t command(uint32_t sub) { return port.in(VMMOUSE_COMMAND, sub); }
    uint32_t status() { return port.in(VMMOUSE_STATUS); }
    uint32_t data(uint32_t count) { return port.in(VMMOUSE_DATA, count); }
    const char *current() { return input_current_mouse()->name; }
};

TEST(Backdoor, MagicAndCommandTable)
{
    Backdoor b;
    uint32_t saved_ram_size = settings.ram_size;
    settings.ram_size = 64u << 20;
    struct Case {
        uint32_t eax, ecx;
        uint32_t result, ebx;
    } cases[] = {
        {0x12345678, 10, 0x12345678, 0x0bad},      // no magic: EAX comes back
        {VMPORT_MAGIC, 10, 6, VMPORT_MAGIC},
        {VMPORT_MAGIC, 0x310a, 6, VMPORT_MAGIC},   // only the low byte chooses
        {VMPORT_MAGIC, 20, 64u << 20, 0x1177},
        {VMPORT_MAGIC, 30, VMPORT_MAGIC, 0x0bad},  // an empty slot
        {VMPORT_MAGIC, 44, VMPORT_MAGIC, 0x0bad},  // past the table
        {VMPORT_MAGIC, 0xff, VMPORT_MAGIC, 0x0bad},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(b.in(c.ecx, 0x0bad, c.eax), c.result) << c.ecx;
        EXPECT_EQ(b.reg(R_EBX), c.ebx) << c.ecx;
    }
    // An OUT runs the same command and leaves its result in EAX.
    b.reg(R_EAX) = VMPORT_MAGIC;
    b.reg(R_ECX) = 10;
    ioport_write_long(VMPORT_PORT, 0);
    EXPECT_EQ(b.reg(R_EAX), 6u);
    // Byte and word accesses do not reach it.
    b.reg(R_EAX) = VMPORT_MAGIC;
    b.reg(R_EBX) = 0;
    ioport_read_byte(VMPORT_PORT);
    ioport_read_word(VMPORT_PORT);
    EXPECT_EQ(b.reg(R_EBX), 0u);
    // Commands above the table are not stored.
    vmport_register_command(50, [](void *, uint32_t) { return 1u; }, nullptr);
    EXPECT_EQ(b.in(50), VMPORT_MAGIC);
    settings.ram_size = saved_ram_size;
}

TEST(VMMouseTest, ReadIdEnablesItAndDataDrainsTheQueue)
{
    VMMouse m;
    EXPECT_EQ(m.status(), 0xffff0000u);
    EXPECT_STREQ(m.current(), "ORVA PS/2 Mouse");
    m.command(VMMOUSE_READ_ID);
    EXPECT_EQ(m.status(), 0x00000001u);
    EXPECT_STREQ(m.current(), "vmmouse");
    EXPECT_EQ(input_mouse_is_absolute(), 0);
    EXPECT_EQ(m.data(1), VMMOUSE_VERSION);
    EXPECT_EQ(m.status(), 0u);

    // Absolute: positions doubled; the PS/2 mouse is nudged so the guest driver looks.
    m.command(VMMOUSE_REQUEST_ABSOLUTE);
    EXPECT_EQ(input_mouse_is_absolute(), 1);
    EXPECT_STREQ(m.current(), "vmmouse");
    m.ps2->mouse_status |= PS2_MOUSE_STATUS_ENABLED;
    input_put_mouse_event(0x7fff, 0x1234, 0, 0x05);
    EXPECT_EQ(m.ps2->common.queue.count, 3);
    EXPECT_EQ(m.status(), 4u);
    EXPECT_EQ(m.data(4), 0x28u);  // left and middle
    EXPECT_EQ(m.port.reg(R_EBX), 0xfffeu);
    EXPECT_EQ(m.port.reg(R_ECX), 0x2468u);
    EXPECT_EQ(m.port.reg(R_EDX), 0u);

    // Relative: the host deltas as they are.
    m.command(VMMOUSE_REQUEST_RELATIVE);
    EXPECT_EQ(input_mouse_is_absolute(), 0);
    input_put_mouse_event(-5, 7, -1, 0x02);
    ASSERT_EQ(m.status(), 4u);
    m.port.reg(R_ESI) = 0x5555;
    EXPECT_EQ(m.data(4), 0x10u);
    EXPECT_EQ(m.port.reg(R_EBX), uint32_t(-5));
    EXPECT_EQ(m.port.reg(R_ECX), 7u);
    EXPECT_EQ(m.port.reg(R_EDX), uint32_t(-1));
    EXPECT_EQ(m.port.reg(R_ESI), 0x5555u);  // registers past the count are left alone

    m.command(VMMOUSE_DISABLE);
    EXPECT_EQ(m.status(), 0xffff0000u);
    EXPECT_STREQ(m.current(), "ORVA PS/2 Mouse");
}

TEST(VMMouseTest, BadRequestsGiveThePointerBackToThePs2Mouse)
{
    struct Case {
        uint32_t queued;  // words queued before the request
        uint32_t count;
        bool refused;
    } cases[] = {{1, 0, true}, {1, 2, true}, {8, 7, true}, {8, 6, false}, {1, 1, false}};
    for (const Case &c : cases) {
        VMMouse m;
        m.command(VMMOUSE_READ_ID);
        for (uint32_t i = 1; i < c.queued; i++)
            m.s->queue[m.s->nb_queue++] = i;
        testing::internal::CaptureStdout();
        m.data(c.count);
        std::string out = testing::internal::GetCapturedStdout();
        if (c.refused) {
            EXPECT_EQ(out, "vmmouse: driver requested too much data " + std::to_string(c.count) + "\n");
            EXPECT_EQ(m.s->status, 0xffff);
            EXPECT_STREQ(m.current(), "ORVA PS/2 Mouse");
            EXPECT_EQ(m.s->nb_queue, c.queued);
        } else {
            EXPECT_EQ(out, "");
            EXPECT_STREQ(m.current(), "vmmouse");
            EXPECT_EQ(m.s->nb_queue, c.queued - c.count);
        }
    }
}

TEST(VMMouseTest, UnknownCommandsOnlyPrint)
{
    VMMouse m;
    m.command(VMMOUSE_READ_ID);
    testing::internal::CaptureStdout();
    uint32_t r = m.port.in(0x128, 0x77);  // slot 0x28 (status), but not the vmmouse's 40
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "vmmouse: unknown command 128\n");
    EXPECT_EQ(r, VMPORT_MAGIC);
    EXPECT_EQ(m.port.reg(R_EBX), 0x77u);
    EXPECT_EQ(m.port.reg(R_ECX), 0x128u);
    testing::internal::CaptureStdout();
    m.command(0x1234);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "vmmouse: unknown command 1234\n");
    EXPECT_EQ(m.s->status, 0);
}

TEST(VMMouseTest, QueueLimits)
{
    VMMouse m;
    m.command(VMMOUSE_READ_ID);
    m.s->nb_queue = 1021;
    input_put_mouse_event(1, 1, 0, 0);
    EXPECT_EQ(m.s->nb_queue, 1021);  // dropped
    m.s->nb_queue = 1020;
    input_put_mouse_event(1, 1, 0, 0);
    EXPECT_EQ(m.s->nb_queue, 1024);
    m.command(VMMOUSE_READ_ID);  // a full queue takes no id
    EXPECT_EQ(m.s->nb_queue, 1024);
    EXPECT_EQ(m.status(), 1024u);
}

TEST(VMMouseTest, SavedStateRoundTripAndCorruptQueuesRefused)
{
    StateBytes st;
    {
        VMMouse a;
        a.command(VMMOUSE_READ_ID);
        a.command(VMMOUSE_REQUEST_ABSOLUTE);
        input_put_mouse_event(100, 200, 0, 1);
        st.save(&vmstate_vmmouse, a.s);
    }
    EXPECT_EQ(st.bytes.size(), 4u + 4 * VMMOUSE_QUEUE_SIZE + 2 + 2 + 1);
    {
        VMMouse b;
        EXPECT_STREQ(b.current(), "ORVA PS/2 Mouse");
        ASSERT_EQ(st.load(&vmstate_vmmouse, b.s, 0), 0);
        EXPECT_STREQ(b.current(), "vmmouse");  // the handler follows the loaded status
        EXPECT_EQ(input_mouse_is_absolute(), 1);
        EXPECT_EQ(b.status(), 5u);
        EXPECT_EQ(b.data(1), VMMOUSE_VERSION);
        EXPECT_EQ(b.data(4), 0x20u);
        EXPECT_EQ(b.port.reg(R_EBX), 200u);
    }
    // More words than the queue holds, or another queue size, is refused.
    struct Case {
        size_t at;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {4 + 4 * VMMOUSE_QUEUE_SIZE, {0x04, 0x01}},  // 1025 words
        {4 + 4 * VMMOUSE_QUEUE_SIZE, {0xff, 0xff}},
        {0, {0x00, 0x00, 0x08, 0x00}},               // queue size 2048
    };
    for (const Case &c : cases) {
        StateBytes bad = st;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.bytes.begin() + long(c.at));
        VMMouse b;
        EXPECT_LT(bad.load(&vmstate_vmmouse, b.s, 0), 0);
        EXPECT_LE(b.s->nb_queue, VMMOUSE_QUEUE_SIZE);
        EXPECT_EQ(b.s->queue_size, VMMOUSE_QUEUE_SIZE);
    }
}

}  // namespace
