// The device model core: kind lookup, the main system bus, bus naming, init, destroy order,
// hot-plug and GPIO lines, on small test kinds and buses.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/run-state.h"
#include "hw/core/odev.h"
#include "hw/core/sysbus.h"
#include "state/savevm.h"

namespace {

std::vector<std::string> events;

BusKind test_bus_kind = {.name = "TestBus", .size = sizeof(DeviceBus)};
BusKind pci_like_kind = {.name = "PCI", .size = sizeof(DeviceBus)};
BusKind i2c_like_kind = {.name = "I2C", .size = sizeof(DeviceBus)};

struct TestDevice {
    DeviceState odev;
    int marker;
    IrqLine *outs[3];
};
ODEV_CHECK_EMBEDDED(TestDevice, odev);

int fail_next_init;

int test_init(DeviceState *dev, DeviceKind *)
{
    events.push_back(std::string("init ") + dev->info->name);
    return fail_next_init ? -5 : 0;
}

int test_exit(DeviceState *dev)
{
    events.push_back(std::string("exit ") + dev->info->name);
    return 0;
}

void test_reset(DeviceState *dev) { events.push_back(std::string("reset ") + dev->info->name); }

int test_unplug(DeviceState *dev)
{
    events.push_back("unplug");
    odev_destroy(dev);
    return 0;
}

const StateField test_fields[] = {
    {.name = "marker", .offset = offsetof(TestDevice, marker), .size = 4, .type = &vmstate_info_int32,
     .flags = FIELD_SINGLE},
    {},
};
const StateDescription test_vmsd = {.name = "odev-test", .version_id = 1, .fields = test_fields};

DeviceKind kind_old = {.name = "twin", .desc = "older", .size = sizeof(TestDevice), .init = test_init,
                       .bus_info = &test_bus_kind};
DeviceKind kind_new = {.name = "twin", .desc = "newer", .size = sizeof(TestDevice), .init = test_init,
                       .bus_info = &test_bus_kind};
DeviceKind kind_aliased = {.name = "long-name", .alias = "short", .size = sizeof(TestDevice), .init = test_init,
                           .bus_info = &test_bus_kind};
DeviceKind kind_full = {.name = "full", .size = sizeof(TestDevice), .reset = test_reset, .vmsd = &test_vmsd,
                        .init = test_init, .unplug = test_unplug, .exit = test_exit, .bus_info = &test_bus_kind};
DeviceKind kind_leaf = {.name = "leaf", .size = sizeof(TestDevice), .vmsd = &test_vmsd, .init = test_init,
                        .exit = test_exit, .bus_info = &test_bus_kind};
SysBusDeviceKind kind_sys = {.odev = {.name = "sys-test", .size = sizeof(SysBusDevice)},
                             .init = [](SysBusDevice *) { return 0; }};

class OdevTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        odev_register(&kind_old);
        odev_register(&kind_new);
        odev_register(&kind_aliased);
        odev_register(&kind_full);
        odev_register(&kind_leaf);
        sysbus_register_withprop(&kind_sys);
    }
    void SetUp() override
    {
        events.clear();
        fail_next_init = 0;
        bus = odev_bus_create(&test_bus_kind, nullptr, "test-root");
    }
    void TearDown() override { odev_bus_free(bus); }
    DeviceBus *bus = nullptr;
};

TEST_F(OdevTest, LaterKindHidesEarlierOneAndAliasFindsTheKindItself)
{
    DeviceState *a = odev_create(bus, "twin");
    EXPECT_EQ(a->info, &kind_new);
    DeviceState *b = odev_create(bus, "short");
    EXPECT_EQ(b->info, &kind_aliased);
    EXPECT_STREQ(b->info->name, "long-name");
    EXPECT_EQ(a->state, DEV_STATE_CREATED);
    EXPECT_EQ(bus->children, b);  // newest first
    EXPECT_EQ(b->sibling, a);
}

TEST_F(OdevTest, UnknownKindIsAHardwareError)
{
    EXPECT_DEATH(odev_create(bus, "no-such"), "Unknown device 'no-such' for bus 'TestBus'");
}

TEST_F(OdevTest, FirstSystemBusDeviceCreatesTheMainSystemBus)
{
    DeviceState *dev = odev_create(nullptr, "sys-test");
    DeviceBus *root = odev_main_system_bus();
    EXPECT_EQ(dev->parent_bus, root);
    EXPECT_STREQ(root->name, "main-system-bus");
    EXPECT_STREQ(root->info->name, "System");
    EXPECT_EQ(root->parent, nullptr);
    odev_destroy(dev);
}

TEST_F(OdevTest, ChildBusNamesFollowTheParentIdOrTheLowerCasedKindName)
{
    DeviceState *anon = odev_create(bus, "leaf");
    DeviceBus *p0 = odev_bus_create(&pci_like_kind, anon, nullptr);
    DeviceBus *p1 = odev_bus_create(&pci_like_kind, anon, nullptr);
    DeviceBus *i0 = odev_bus_create(&i2c_like_kind, odev_create(bus, "leaf"), nullptr);
    DeviceState *named = odev_create(bus, "leaf");
    named->id = "Nic1";
    DeviceBus *n0 = odev_bus_create(&pci_like_kind, named, nullptr);
    DeviceBus *given = odev_bus_create(&pci_like_kind, named, "Given.Name");
    EXPECT_STREQ(p0->name, "pci.0");
    EXPECT_STREQ(p1->name, "pci.1");
    EXPECT_STREQ(i0->name, "i2c.0");
    EXPECT_STREQ(n0->name, "Nic1.0");  // the id form keeps its case
    EXPECT_STREQ(given->name, "Given.Name");
    EXPECT_EQ(anon->num_child_bus, 2);
    EXPECT_EQ(odev_find_child_bus(anon, "pci.1"), p1);
    EXPECT_EQ(odev_find_child_bus(anon, "pci.2"), nullptr);
    // Freeing a child bus lowers the count, so the next bus may reuse a sibling's name.
    odev_bus_free(p0);
    EXPECT_EQ(anon->num_child_bus, 1);
    DeviceBus *again = odev_bus_create(&pci_like_kind, anon, nullptr);
    EXPECT_STREQ(again->name, "pci.1");
}

TEST_F(OdevTest, ReadyDeviceRegistersResetAndStateAndFailedInitLeavesNoTrace)
{
    // A machine reset runs every reset handler of the process: a fresh image of the test
    // program holds only this test's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [&] {
        DeviceState *dev = odev_create(bus, "full");
        ASSERT_EQ(odev_init(dev), 0);
        EXPECT_EQ(dev->state, DEV_STATE_READY);
        SavevmSection *se = savevm_find_section("odev-test", 0);
        ASSERT_NE(se, nullptr);
        EXPECT_EQ(se->opaque, dev);
        reset_handlers_run();
        EXPECT_EQ(events, (std::vector<std::string>{"init full", "reset full"}));

        events.clear();
        fail_next_init = 1;
        DeviceState *bad = odev_create(bus, "full");
        EXPECT_EQ(odev_init(bad), -5);
        EXPECT_EQ(bus->children, dev);
        EXPECT_EQ(savevm_find_section("odev-test", 1), nullptr);
        reset_handlers_run();
        EXPECT_EQ(events, (std::vector<std::string>{"init full", "reset full"}));  // no exit, one reset
        exit(testing::Test::HasFailure());
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

TEST_F(OdevTest, InitOrExitStopsOnFailure)
{
    fail_next_init = 1;
    DeviceState *dev = odev_create(bus, "full");
    EXPECT_DEATH(odev_init_or_exit(dev), "Initialization of device full failed");
}

TEST_F(OdevTest, DestroyTakesDownTheSubtreeBeforeItsOwnStateAndExit)
{
    // A machine reset runs every reset handler of the process; see above.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [&] {
        DeviceState *top = odev_create(bus, "full");
        ASSERT_EQ(odev_init(top), 0);
        DeviceBus *child = odev_bus_create(&test_bus_kind, top, nullptr);
        DeviceState *leaf = odev_create(child, "leaf");
        ASSERT_EQ(odev_init(leaf), 0);
        ASSERT_NE(savevm_find_section("odev-test", 1), nullptr);
        events.clear();
        odev_destroy(top);
        EXPECT_EQ(events, (std::vector<std::string>{"exit leaf", "exit full"}));
        EXPECT_EQ(savevm_find_section("odev-test", 0), nullptr);
        EXPECT_EQ(savevm_find_section("odev-test", 1), nullptr);
        EXPECT_EQ(bus->children, nullptr);
        events.clear();
        reset_handlers_run();
        EXPECT_TRUE(events.empty());
        exit(testing::Test::HasFailure());
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

TEST_F(OdevTest, HotplugNeedsABusThatAllowsIt)
{
    DeviceState *dev = odev_create(bus, "full");
    ASSERT_EQ(odev_init(dev), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(odev_unplug(dev), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bus test-root does not support hotplugging\n");
    EXPECT_EQ(bus->children, dev);

    // The machine-created flag never goes back, so that half runs in a child process.
    EXPECT_EXIT(
        {
            bus->allow_hotplug = 1;
            odev_mark_machine_created();
            DeviceState *late = odev_create(bus, "leaf");
            bool ok = late->hotplugged == 1 && dev->hotplugged == 0 && odev_unplug(dev) == 0 &&
                      events.back() == "exit full" && bus->children == late;
            bus->allow_hotplug = 0;
            if (ok)
                odev_create(bus, "leaf");  // aborts: no hot-plug on this bus any more
            exit(ok ? 0 : 3);
        },
        testing::KilledBySignal(SIGABRT), "does not allow hot-plug");
}

void gpio_record(void *opaque, int n, int level)
{
    auto *dev = static_cast<DeviceState *>(opaque);
    events.push_back(std::string(dev->info->name) + " in " + std::to_string(n) + "=" + std::to_string(level));
}

TEST_F(OdevTest, GpioLinesConnectOutputsToInputs)
{
    DeviceState *rx = odev_create(bus, "leaf");
    auto *tx = odev_outer<TestDevice>(odev_create(bus, "twin"));
    odev_init_gpio_in(rx, gpio_record, 4);
    odev_init_gpio_out(&tx->odev, tx->outs, 3);
    odev_connect_gpio_out(&tx->odev, 1, odev_get_gpio_in(rx, 3));
    irq_raise(tx->outs[1]);
    irq_set_level(tx->outs[0], 1);  // not connected
    EXPECT_EQ(events, (std::vector<std::string>{"leaf in 3=1"}));
    EXPECT_DEATH(odev_get_gpio_in(rx, 4), "no input line 4");
    EXPECT_DEATH(odev_connect_gpio_out(&tx->odev, 3, nullptr), "no output line 3");
    EXPECT_DEATH(odev_init_gpio_in(rx, gpio_record, 1), "twice");
}

TEST_F(OdevTest, RegistrationChecksSizeAndLink)
{
    static DeviceKind tiny = {.name = "tiny", .size = 4, .bus_info = &test_bus_kind};
    EXPECT_DEATH(odev_register(&tiny), "instance size 4");
    EXPECT_DEATH(odev_register(&kind_full), "registered twice");
    DeviceState *dev = odev_create(bus, "leaf");
    ASSERT_EQ(odev_init(dev), 0);
    EXPECT_DEATH(odev_init(dev), "not freshly created");
}

}  // namespace
