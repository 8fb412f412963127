// Devices from "device" option sets: bus paths, every refusal with its exact messages, the "?"
// listing, device_add / device_del, and the "otree" and "odm" listings of a small test tree.
#include <gtest/gtest.h>

#include <string>

#include "core/option.h"
#include "hw/core/odev.h"
#include "hw/core/sysbus.h"
#include "hw_test_util.h"
#include "json/odict.h"
#include "json/ostring.h"

namespace {

// The one bus kind that the test buses use: both buses of the host and the bus inside tb-bridge
// are made with it, and every leaf kind except tb-orphan asks for it.
BusKind tbus_kind = {.name = "TBus", .size = sizeof(DeviceBus)};
// No bus of this kind is ever created here, so a device asking for it finds no parent.
BusKind lonely_bus_kind = {.name = "NoBus", .size = sizeof(DeviceBus)};

// The SysBusDevice has to stay the first member, because host_init and child() turn a base pointer
// into a HostDevice with reinterpret_cast.
struct HostDevice {
    SysBusDevice busdev;
    DeviceBus *buses[2];
};
ODEV_CHECK_EMBEDDED(HostDevice, busdev);

struct LeafDevice {
    DeviceState odev;
    uint32_t val;
    char *label;
};
ODEV_CHECK_EMBEDDED(LeafDevice, odev);

void ignore_input(void *, int, int) {}

// Builds what the tree listing later shows for the host: a region of 0x1000 bytes that is given no
// address (printed as all f's), two input lines and two child buses.
int host_init(SysBusDevice *dev)
{
    auto *h = reinterpret_cast<HostDevice *>(dev);
    sysbus_init_mmio(dev, 0x1000, 0);
    odev_init_gpio_in(&dev->odev, ignore_input, 2);
    // A null name lets the bus be named after the device's id plus a counter, giving "host.0" and
    // then "host.1". Buses are searched and listed newest first, so host.1 comes ahead of host.0
    // in the expected texts.
    h->buses[0] = odev_bus_create(&tbus_kind, &dev->odev, nullptr);
    h->buses[1] = odev_bus_create(&tbus_kind, &dev->odev, nullptr);
    return 0;
}

int ok_init(DeviceState *, DeviceKind *) { return 0; }
// The negative result makes the add fail after the device has already been created and its
// properties set.
int fail_init(DeviceState *, DeviceKind *) { return -1; }
// Gives the bridge exactly one child bus with a fixed name, so it can be reached both as "inner"
// and through a path that ends at the bridge itself.
int bridge_init(DeviceState *dev, DeviceKind *)
{
    odev_bus_create(&tbus_kind, dev, "inner");
    return 0;
}

// An unset "val" reads as 3, while "label" has no default and stays null, which the tree listing
// prints as <null>.
const DeviceProperty leaf_props[] = {
    ODEV_PROP("val", prop_type_uint32, LeafDevice, val, &odev_default<uint32_t, 3>),
    ODEV_PROP("label", prop_type_string, LeafDevice, label, nullptr),
    ODEV_PROP_END,
};

SysBusDeviceKind host_kind = {.odev = {.name = "tb-host", .size = sizeof(HostDevice)}, .init = host_init};
// Among the test kinds, only this one has an unplug hook, which is why the device_del test uses
// it.
DeviceKind leaf_kind = {.name = "tb-leaf", .desc = "a leaf", .size = sizeof(LeafDevice), .props = leaf_props,
                        .init = ok_init, .unplug = odev_unplug_free, .bus_info = &tbus_kind};
// The no_user flag blocks creation from an option set, yet the kind still appears in the listing,
// marked "no-user".
DeviceKind nouser_kind = {.name = "tb-nouser", .size = sizeof(LeafDevice), .no_user = 1, .init = ok_init,
                          .bus_info = &tbus_kind};
// The alias works as a driver name, and the failure message repeats the name as typed: "failer",
// not "tb-fail".
DeviceKind fail_kind = {.name = "tb-fail", .alias = "failer", .size = sizeof(LeafDevice), .init = fail_init,
                        .bus_info = &tbus_kind};
DeviceKind bridge_kind = {.name = "tb-bridge", .size = sizeof(LeafDevice), .init = bridge_init,
                          .bus_info = &tbus_kind};
DeviceKind orphan_kind = {.name = "tb-orphan", .size = sizeof(LeafDevice), .init = ok_init,
                          .bus_info = &lonely_bus_kind};

class DeviceAddTest : public ::testing::Test {
protected:
    // Kinds are registered once for the whole suite. Listings run from the newest registration to
    // the oldest, so reordering these calls changes the text expected by both listing tests.
    static void SetUpTestSuite()
    {
        sysbus_register_withprop(&host_kind);
        odev_register(&leaf_kind);
        odev_register(&nouser_kind);
        odev_register(&fail_kind);
        odev_register(&bridge_kind);
        odev_register(&orphan_kind);
    }
    void SetUp() override
    {
        host = odev_create(nullptr, "tb-host");
        // The id must be set before init, since host_init creates the buses whose names are
        // derived from it.
        host->id = "host";
        odev_init_or_exit(host);
    }
    void TearDown() override { odev_destroy(host); }

    // Runs one "-device" text; returns the device and leaves the messages in `errors`.
    DeviceState *add(const char *text)
    {
        // "driver" is the key given to a leading word without "=", so "tb-leaf,id=b1" means
        // driver=tb-leaf. A text such as "bus=host.0" therefore has no driver at all.
        OptionSet *opts = orva_opts_parse(&orva_device_opts, text, "driver");
        EXPECT_NE(opts, nullptr) << text;
        if (!opts)
            return nullptr;
        // Capture starts after parsing, so `errors` holds only what the add itself prints.
        testing::internal::CaptureStderr();
        DeviceState *dev = odev_device_add(opts);
        errors = testing::internal::GetCapturedStderr();
        // A refused add leaves the option set with the caller, and it is deleted here. After a
        // success the device holds it in dev->opts, so it must not be deleted.
        if (!dev)
            orva_opts_del(opts);
        return dev;
    }
    DeviceBus *child(int n) { return reinterpret_cast<HostDevice *>(host)->buses[n]; }

    DeviceState *host = nullptr;
    std::string errors;
};

TEST_F(DeviceAddTest, RefusalsReportTheirExactMessages)
{
    // These two devices are fixtures for the table: the "nodev" case lists them newest first, and
    // the "host.0/plain" case needs a leaf without a child bus.
    ASSERT_NE(add("tb-leaf,bus=host.0,id=plain"), nullptr);
    ASSERT_NE(add("tb-bridge,bus=host.0"), nullptr);
    struct {
        const char *text;
        const char *messages;
    } cases[] = {
        {"bus=host.0", "-device: no driver specified\n"},
        {"nosuch", "The nosuch device has not been found\n"},
        {"tb-nouser", "device \"tb-nouser\" can't be added via command line\n"},
        {"tb-orphan", "Did not find NoBus bus for tb-orphan\n"},
        {"tb-leaf,bus=main-system-bus", "Did not find main-system-bus bus for tb-leaf\n"},
        {"tb-leaf,nosuch=1",
         "property \"tb-leaf.nosuch\" not found\ncan't set property \"nosuch\" to \"1\" for \"tb-leaf\"\n"},
        {"tb-leaf,val=x",
         "property \"tb-leaf.val\": failed to parse \"x\"\ncan't set property \"val\" to \"x\" for \"tb-leaf\"\n"},
        {"failer", "Error initializing device failer\n"},
        {"tb-leaf,bus=nobus", "bus \"nobus\" not found\nDid not find nobus bus for tb-leaf\n"},
        {"tb-leaf,bus=/", "path parse error (\"/\" pos 0)\nDid not find / bus for tb-leaf\n"},
        {"tb-leaf,bus=host.0/", "path parse error (\"host.0/\" pos 6)\nDid not find host.0/ bus for tb-leaf\n"},
        {"tb-leaf,bus=/host/host.0/nodev",
         "device \"nodev\" not found\ndevices at \"host.0\": \"tb-bridge\", \"tb-leaf\"/\"plain\"\n"
         "Did not find /host/host.0/nodev bus for tb-leaf\n"},
        {"tb-leaf,bus=/host",
         "device has multiple child busses (/host)\nchild busses at \"host\": \"host.1\", \"host.0\"\n"
         "Did not find /host bus for tb-leaf\n"},
        {"tb-leaf,bus=/tb-host/host.7",
         "child bus \"host.7\" not found\nchild busses at \"host\": \"host.1\", \"host.0\"\n"
         "Did not find /tb-host/host.7 bus for tb-leaf\n"},
        {"tb-leaf,bus=host.0/plain",
         "device has no child bus (host.0/plain)\nDid not find host.0/plain bus for tb-leaf\n"},
    };
    // Parse errors give the offset where reading stopped: in "host.0/" the name takes offsets 0 to
    // 5, so the trailing slash is reported at pos 6.
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(add(c.text), nullptr);
        EXPECT_EQ(errors, c.messages);
    }
    // Nothing was left behind on the buses: only the two devices made first.
    EXPECT_EQ(child(0)->children->sibling->sibling, nullptr);
    // Refused cases without a "bus" option, such as "failer", would have landed on host.1, the
    // first match, so an empty list shows that half-made devices were removed.
    EXPECT_EQ(child(1)->children, nullptr);
}

TEST_F(DeviceAddTest, BusPathsAndOptionsPlaceAndConfigureTheDevice)
{
    // Without "bus": the first bus of the kind in depth-first, newest-first order.
    DeviceState *a = add("tb-leaf");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->parent_bus, child(1));
    // The first path element may be a kind name, as here, or an id, as in "/host/host.0/br" below.
    DeviceState *b = add("tb-leaf,id=b1,bus=/tb-host/host.0,val=0x20,label=hi");
    ASSERT_NE(b, nullptr) << errors;
    EXPECT_EQ(b->parent_bus, child(0));
    EXPECT_STREQ(b->id, "b1");
    EXPECT_EQ(odev_outer<LeafDevice>(b)->val, 32u);
    EXPECT_STREQ(odev_outer<LeafDevice>(b)->label, "hi");
    EXPECT_EQ(b->state, DEV_STATE_READY);
    EXPECT_NE(b->opts, nullptr);
    // A device with one child bus stands for that bus; a relative path starts anywhere.
    DeviceState *br = add("tb-bridge,id=br,bus=host.0");
    ASSERT_NE(br, nullptr);
    DeviceState *c = add("tb-leaf,bus=/host/host.0/br");
    ASSERT_NE(c, nullptr) << errors;
    EXPECT_STREQ(c->parent_bus->name, "inner");
    DeviceState *d = add("tb-leaf,bus=inner");
    ASSERT_NE(d, nullptr) << errors;
    EXPECT_EQ(d->parent_bus, c->parent_bus);
    // The search starts at the root and goes down through the host's buses, as b1 is not directly
    // on the main system bus.
    EXPECT_EQ(odev_find_by_id(odev_main_system_bus(), "b1"), b);
    EXPECT_EQ(odev_bus_find(odev_main_system_bus(), "inner", &tbus_kind), c->parent_bus);
    // The kind is part of the match: the right name with another kind finds nothing.
    EXPECT_EQ(odev_bus_find(odev_main_system_bus(), "inner", &system_bus_kind), nullptr);
}

TEST_F(DeviceAddTest, MonitorAddRetriesWithTheSameIdAndDeleteNeedsHotplug)
{
    MonitorCapture m;
    auto args = [](const char *key, const char *value) {
        ODict *d = odict_create();
        odict_store_obj(d, key, ostring_create_from_cstr(value));
        return d;
    };
    testing::internal::CaptureStderr();
    odev_device_add_command(&m.mon, args("config", "tb-leaf,id=again,val=nope"));
    testing::internal::GetCapturedStderr();
    // The failed add must also drop its option set, or the id "again" would still be taken when
    // the next command reuses it.
    EXPECT_EQ(orva_opts_find(&orva_device_opts, "again"), nullptr);
    odev_device_add_command(&m.mon, args("config", "tb-leaf,id=again,bus=host.0"));
    DeviceState *dev = odev_find_by_id(odev_main_system_bus(), "again");
    ASSERT_NE(dev, nullptr);

    testing::internal::CaptureStderr();
    odev_device_del_command(&m.mon, args("id", "again"));
    odev_device_del_command(&m.mon, args("id", "ghost"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Bus host.0 does not support hotplugging\nDevice 'ghost' not found\n");
    // The refused deletion must leave the very same device in place.
    EXPECT_EQ(odev_find_by_id(odev_main_system_bus(), "again"), dev);
    child(0)->allow_hotplug = 1;
    // With hotplug allowed, the unplug hook frees the device, so `dev` dangles from here on.
    odev_device_del_command(&m.mon, args("id", "again"));
    EXPECT_EQ(odev_find_by_id(odev_main_system_bus(), "again"), nullptr);
    EXPECT_EQ(orva_opts_find(&orva_device_opts, "again"), nullptr);  // went with the device
}

TEST_F(DeviceAddTest, AfterStartUpOnlyHotplugBusesTakeNewDevices)
{
    // The machine-created flag never goes back, so this runs in a child process.
    EXPECT_EXIT(
        {
            odev_mark_machine_created();
            child(1)->allow_hotplug = 1;
            auto device_add = [](const char *text) {
                // The set is not deleted after a refusal, unlike in add(), because the child
                // process exits right afterwards.
                return odev_device_add(orva_opts_parse(&orva_device_opts, text, "driver"));
            };
            DeviceState *late = device_add("tb-leaf,bus=host.1");
            bool ok = late && late->hotplugged && !device_add("tb-leaf,bus=host.0");
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^Bus host.0 does not support hotplugging\n$");
}

TEST_F(DeviceAddTest, QuestionMarkListsEveryKindAndEndsStartUpSuccessfully)
{
    // The expected text is a regular expression searched for in stderr, not an exact comparison,
    // and its order is the reverse of registration.
    EXPECT_EXIT(odev_device_add(orva_opts_parse(&orva_device_opts, "?", "driver")), testing::ExitedWithCode(0),
                "name \"tb-orphan\", bus NoBus\n"
                "name \"tb-bridge\", bus TBus\n"
                "name \"tb-fail\", bus TBus, alias \"failer\"\n"
                "name \"tb-nouser\", bus TBus, no-user\n"
                "name \"tb-leaf\", bus TBus, desc \"a leaf\"\n"
                "name \"tb-host\", bus System\n");
}

TEST_F(DeviceAddTest, KindListingIsCutAt256Bytes)
{
    static std::string long_desc(400, 'd');
    // Never registered, so it does not show up in the model listing checked below.
    static DeviceKind wordy = {.name = "wordy", .desc = long_desc.c_str(), .size = sizeof(LeafDevice),
                               .no_user = 1, .init = ok_init, .bus_info = &tbus_kind};
    char line[256];
    odev_kind_describe(&wordy, line, sizeof(line));
    // 255 characters plus the terminator fill the buffer. The text before the description takes
    // 30, so 225 of the 400 d's fit, and the closing quote and the no-user mark are lost.
    EXPECT_EQ(strlen(line), 255u);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(std::string(line).rfind("name \"wordy\", bus TBus, desc \"ddd", 0), 0u);

    MonitorCapture m;
    odev_info_models(&m.mon);
    std::string text = m.text();
    EXPECT_EQ(text.rfind("name \"tb-orphan\", bus NoBus\nname \"tb-bridge\", bus TBus\n", 0), 0u) << text;
}

TEST_F(DeviceAddTest, TreeListingShowsBusesDevicesPropertiesAndHooks)
{
    ASSERT_NE(add("tb-leaf,id=l1,bus=host.0,val=9,label=x"), nullptr);
    ASSERT_NE(add("tb-leaf,bus=host.1"), nullptr);
    MonitorCapture m;
    odev_info_tree(&m.mon);
    // The host is the newest device on the main system bus, so it is listed first.
    std::string tree = m.text();
    // The host's own "\n  dev: " begins at offset 34, so searching from 40 skips it. Nested
    // devices are indented further and cannot match, which leaves the next device on the main
    // system bus, if there is one.
    size_t next_top_level = tree.find("\n  dev: ", 40);
    // The +1 keeps the newline that ends the host's last line; without a further device, npos
    // takes the whole text.
    EXPECT_EQ(tree.substr(0, next_top_level == std::string::npos ? next_top_level : next_top_level + 1),
              "bus: main-system-bus\n"
              "  type System\n"
              "  dev: tb-host, id \"host\"\n"
              "    gpio-in 2\n"
              "    mmio ffffffffffffffff/0000000000001000\n"
              "    bus: host.1\n"
              "      type TBus\n"
              "      dev: tb-leaf, id \"\"\n"
              "        dev-prop: val = 3\n"
              "        dev-prop: label = <null>\n"
              "    bus: host.0\n"
              "      type TBus\n"
              "      dev: tb-leaf, id \"l1\"\n"
              "        dev-prop: val = 9\n"
              "        dev-prop: label = \"x\"\n");
}

}  // namespace
