// The input layer: pointing devices in order with the current one and -portrait's rotation,
// the keyboard and balloon hooks, the monitor's mouse commands, and the serial mouse back-end
// that feeds a character device from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../chardev/chardev_frontend.h"
#include "chardev/chardev.h"
#include "json/json-parser.h"
#include "json/odict.h"
#include "json/oobject.h"
#include "monitor/monitor-io.h"
#include "ui/input.h"

namespace {

// Puts events and commands into the input layer and records what comes out at the handlers. Mouse,
// keyboard and balloon handlers are registered in process-wide state, and the recorders are
// reached through the opaque pointer given at registration. A handler outlives its test unless
// removed, so the tests take theirs away again; later ones rely on starting without a mouse.
struct MouseRecord {
    std::string name;
    std::vector<std::vector<int>> moves;
    static void op(void *opaque, int dx, int dy, int dz, int buttons)
    {
        static_cast<MouseRecord *>(opaque)->moves.push_back({dx, dy, dz, buttons});
    }
};

TEST(Input, MouseHandlersAndCurrentEntry)
{
    MouseRecord a{"A"}, b{"B"}, c{"C"};
    MouseHandlerEntry *ea = input_add_mouse_handler(MouseRecord::op, &a, 0, "A");
    MouseHandlerEntry *eb = input_add_mouse_handler(MouseRecord::op, &b, 1, "B");
    MouseHandlerEntry *ec = input_add_mouse_handler(MouseRecord::op, &c, 0, "C");
    // Adding a mouse makes it the current one.
    EXPECT_EQ(input_current_mouse(), ec);
    input_remove_mouse_handler(ec);
    // Removing the current mouse passes the role to B, not to A at the head; removing A afterwards
    // leaves B current.
    EXPECT_EQ(input_current_mouse(), eb);
    EXPECT_EQ(input_mouse_is_absolute(), 1);
    input_remove_mouse_handler(ea);
    EXPECT_EQ(input_current_mouse(), eb);

    // A returns at the end of the list, so index 0 is now B and index 1 is A.
    ea = input_add_mouse_handler(MouseRecord::op, &a, 0, "A");
    const char *msg = nullptr;
    EXPECT_EQ(input_mouse_set(0, &msg), 0);
    EXPECT_EQ(input_current_mouse(), eb);
    EXPECT_EQ(input_mouse_set(2, &msg), -1);
    EXPECT_STREQ(msg, "Mouse at given index not found\n");

    OObject *info = input_mice_info();
    std::string printed;
    input_mice_info_print(info, [](void *o, const char *t) { *static_cast<std::string *>(o) += t; }, &printed);
    EXPECT_EQ(printed, "* Mouse #0: B\n  Mouse #1: A\n");
    oobject_decref(info);

    // -portrait: a relative move (10, 0) arrives as (799, 10); an absolute (100, 200) as (32567, 100).
    graphic_rotate = 1;
    input_mouse_set(1, &msg);
    input_put_mouse_event(10, 0, 0, 0);
    // Rotation gives (limit - y, x). For the relative mouse that is 799 - 0 and 10; for the
    // absolute one 32767 - 200 = 32567 and 100.
    EXPECT_EQ(a.moves.back(), (std::vector<int>{799, 10, 0, 0}));
    input_mouse_set(0, &msg);
    input_put_mouse_event(100, 200, 0, 0);
    EXPECT_EQ(b.moves.back(), (std::vector<int>{32567, 100, 0, 0}));
    // The flag is global and would rotate the events of later tests.
    graphic_rotate = 0;

    input_remove_mouse_handler(ea);
    input_remove_mouse_handler(eb);
    EXPECT_EQ(input_current_mouse(), nullptr);
    input_put_mouse_event(1, 1, 0, 0);   // dropped
    EXPECT_EQ(input_mouse_set(0, &msg), -1);
    EXPECT_STREQ(msg, "No mouse devices connected\n");
    info = input_mice_info();
    printed.clear();
    input_mice_info_print(info, [](void *o, const char *t) { *static_cast<std::string *>(o) += t; }, &printed);
    EXPECT_EQ(printed, "No mouse devices connected\n");
    oobject_decref(info);
}

uint64_t balloon_size = 1 << 20;
// A target of 0 only reads the size; any other value sets it first.
uint64_t balloon_op(void *, uint64_t target)
{
    if (target)
        balloon_size = target;
    return balloon_size;
}
std::vector<int> scancodes;
void keyboard_op(void *, int code) { scancodes.push_back(code); }

TEST(Input, KeyboardAndBalloonHooks)
{
    input_put_scancode(0x1e);   // no hook: nothing
    EXPECT_EQ(balloon_query_size(), 0u);
    input_set_keyboard_handler(keyboard_op, nullptr);
    input_put_scancode(0x1e);
    // One entry only: the scancode sent before the hook was set is not kept for later.
    EXPECT_EQ(scancodes, std::vector<int>{0x1e});
    balloon_handler_install(balloon_op, nullptr);
    EXPECT_EQ(balloon_query_size(), 1u << 20);
    balloon_set_target(4096);
    EXPECT_EQ(balloon_query_size(), 4096u);
    balloon_handler_install(nullptr, nullptr);
    input_set_keyboard_handler(nullptr, nullptr);
}

// A monitor whose output lands in a string.
struct StringMonitor {
    std::string out;
    CharDevice chr = {};
    Monitor mon = {};
    static int write(CharDevice *c, const uint8_t *buf, int len)
    {
        static_cast<StringMonitor *>(c->opaque)->out.append(reinterpret_cast<const char *>(buf), len);
        return len;
    }
    StringMonitor()
    {
        chr.chr_write = write;
        // Holds the object's own address, so a copied StringMonitor would still write into the
        // original.
        chr.opaque = this;
        mon.chardev = &chr;
    }
};

TEST(Input, MonitorCommands)
{
    StringMonitor m;
    ODict *args = oobject_as_odict(json_parse_formatted("{ 'index': %d }", 0));
    do_mouse_set(&m.mon, args);
    // The message ends in "\n"; the monitor sends it as "\r\n".
    EXPECT_EQ(m.out, "No mouse devices connected\r\n");
    MouseRecord a{"A"}, b{"B"};
    MouseHandlerEntry *ea = input_add_mouse_handler(MouseRecord::op, &a, 0, "Tablet A");
    MouseHandlerEntry *eb = input_add_mouse_handler(MouseRecord::op, &b, 0, "Mouse B");
    m.out.clear();
    // The same arguments serve twice: the command does not take over the reference, which is
    // released further down.
    do_mouse_set(&m.mon, args);
    EXPECT_EQ(m.out, "");
    OObject *data = nullptr;
    do_info_mice(&m.mon, &data);
    do_info_mice_print(&m.mon, data);
    oobject_decref(data);
    // Mouse B was current after registration, so the star on A shows that the silent command
    // worked.
    EXPECT_EQ(m.out, "* Mouse #0: Tablet A\r\n  Mouse #1: Mouse B\r\n");
    oobject_decref(args);
    args = oobject_as_odict(json_parse_formatted("{ 'index': %d }", 2));
    m.out.clear();
    do_mouse_set(&m.mon, args);
    EXPECT_EQ(m.out, "Mouse at given index not found\r\n");
    oobject_decref(args);
    input_remove_mouse_handler(ea);
    input_remove_mouse_handler(eb);
}

TEST(Input, SerialMouseIsTheCurrentPointingDeviceWhileOpen)
{
    // The "msmouse" back-end reaches the input layer through chardev's display hooks.
    CharDevice *chr = chardev_open("mouse", "msmouse", nullptr);
    ASSERT_NE(chr, nullptr);
    TestFrontEnd fe;
    fe.attach(chr);
    input_put_mouse_event(-1, 2, 0, 1);
    // The first byte is 0x40 for the packet start, 0x20 for the left button and 3, the top two
    // bits of -1 as 0xff. Its low six bits follow as 0x3f, then dy as 2. The explicit length keeps
    // the final zero byte.
    EXPECT_EQ(fe.got, std::string("\x63\x3f\x02\x00", 4));
    chardev_close(chr);
    // Closing the device has to remove its mouse handler as well.
    EXPECT_EQ(input_current_mouse(), nullptr);
}

} // namespace
