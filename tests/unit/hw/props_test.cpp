// Device properties: every type's parser and printer from one table of texts, the typed setters,
// and the order in which kind, bus, global and option values reach a device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../core/fresh_process.h"
#include "block/drive.h"
#include "chardev/chardev.h"
#include "hw/core/odev.h"
#include "net/net.h"

namespace {

struct PropDevice {
    DeviceState odev;
    uint8_t guard_lo;
    uint8_t u8;
    uint8_t guard_hi;
    uint16_t u16;
    uint32_t u32;
    int32_t i32;
    uint32_t h32;
    uint64_t u64;
    uint64_t h64;
    char *str;
    DriveConfig *drive;
    CharDevice *chr;
    VLANClientState *netdev;
    NetVlan *vlan;
    void *ptr;
    MACAddr mac;
    uint32_t devfn;
    uint64_t taddr;
    uint32_t busprop;
};
ODEV_CHECK_EMBEDDED(PropDevice, odev);

const char *const default_text = "preset";

const DeviceProperty prop_rows[] = {
    ODEV_PROP("u8", prop_type_uint8, PropDevice, u8, &odev_default<uint8_t, 7>),
    ODEV_PROP("u16", prop_type_uint16, PropDevice, u16, nullptr),
    ODEV_PROP("u32", prop_type_uint32, PropDevice, u32, nullptr),
    ODEV_PROP("i32", prop_type_int32, PropDevice, i32, &odev_default<int32_t, -3>),
    ODEV_PROP("h32", prop_type_hex32, PropDevice, h32, nullptr),
    ODEV_PROP("u64", prop_type_uint64, PropDevice, u64, nullptr),
    ODEV_PROP("h64", prop_type_hex64, PropDevice, h64, nullptr),
    ODEV_PROP("str", prop_type_string, PropDevice, str, &default_text),
    ODEV_PROP("drive", prop_type_drive, PropDevice, drive, nullptr),
    ODEV_PROP("chr", prop_type_chr, PropDevice, chr, nullptr),
    ODEV_PROP("netdev", prop_type_netdev, PropDevice, netdev, nullptr),
    ODEV_PROP("vlan", prop_type_vlan, PropDevice, vlan, nullptr),
    ODEV_PROP("ptr", prop_type_ptr, PropDevice, ptr, nullptr),
    ODEV_PROP("mac", prop_type_macaddr, PropDevice, mac, nullptr),
    ODEV_PROP("addr", prop_type_pci_devfn, PropDevice, devfn, &odev_default<uint32_t, 0xffffffffu>),
    ODEV_PROP("taddr", prop_type_taddr, PropDevice, taddr, nullptr),
    ODEV_PROP_END,
};

const DeviceProperty bus_rows[] = {
    ODEV_PROP("busprop", prop_type_uint32, PropDevice, busprop, &odev_default<uint32_t, 11>),
    ODEV_PROP_END,
};

BusKind prop_bus_kind = {.name = "PropBus", .size = sizeof(DeviceBus), .props = bus_rows};

int prop_init(DeviceState *, DeviceKind *) { return 0; }

DeviceKind props_kind = {.name = "props", .size = sizeof(PropDevice), .props = prop_rows, .init = prop_init,
                         .bus_info = &prop_bus_kind};
DeviceKind other_kind = {.name = "other", .size = sizeof(PropDevice), .props = prop_rows, .init = prop_init,
                         .bus_info = &prop_bus_kind};

DriveConfig drive0 = {.id = const_cast<char *>("d0")};
CharDevice serial0 = {.label = const_cast<char *>("serial0")};
ssize_t netdev_receive(VLANClientState *, const uint8_t *, size_t size)
{
    return ssize_t(size);
}
NetClientKind netdev_kind = {.type = NET_CLIENT_TYPE_TAP, .size = sizeof(VLANClientState), .receive = netdev_receive};

class PropTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        odev_register(&props_kind);
        odev_register(&other_kind);
        drive_list_append(&drive0);
        chardev_list_append(&serial0);
        orva_new_net_client(&netdev_kind, nullptr, nullptr, "tap", "n0");
    }
    void SetUp() override { bus = odev_bus_create(&prop_bus_kind, nullptr, "propbus"); }
    void TearDown() override { odev_bus_free(bus); }

    PropDevice *create(const char *kind = "props") { return odev_outer<PropDevice>(odev_create(bus, kind)); }
    static std::string print(PropDevice *d, const char *name)
    {
        const DeviceProperty *p = odev_prop_find(&d->odev, name);
        char buf[64];
        int n = p->info->print(&d->odev, p, buf, sizeof(buf));
        EXPECT_EQ(n, static_cast<int>(strlen(buf)));
        return buf;
    }
    DeviceBus *bus = nullptr;
};

struct ParseCase {
    const char *prop;
    const char *text;
    const char *printed;  // null: the parse fails
};

const ParseCase parse_cases[] = {
    {"u8", "300", "44"},
    {"u8", "0x1F", "31"},
    {"u8", "0X10", "16"},
    {"u8", " 9", "9"},
    {"u8", "-1", "255"},
    {"u8", "abc", nullptr},
    {"u16", "70000", "4464"},
    {"u16", "0xffff", "65535"},
    {"u32", "12abc", "12"},
    {"u32", "abc", nullptr},
    {"u32", "0x80000000", "2147483648"},
    {"i32", "-42", "-42"},
    {"i32", "x1", nullptr},
    {"h32", "ff", "0xff"},
    {"h32", "0x10", "0x10"},
    {"h32", "g", nullptr},
    {"u64", "18446744073709551615", "18446744073709551615"},
    {"u64", "0x100000000", "4294967296"},
    {"u64", "q", nullptr},
    {"h64", "123456789a", "0x123456789a"},
    {"h64", "-", nullptr},
    {"str", "hello", "\"hello\""},
    {"str", "", "\"\""},
    {"drive", "d0", "d0"},
    {"drive", "d1", nullptr},
    {"chr", "serial0", "serial0"},
    {"chr", "serial1", nullptr},
    {"netdev", "n0", "n0"},
    {"netdev", "n1", nullptr},
    {"vlan", "5", "5"},
    {"vlan", "five", nullptr},
    {"mac", "52:54:00-12:34:56", "52:54:00:12:34:56"},
    {"mac", "AA-bb-CC-dd-EE-ff", "aa:bb:cc:dd:ee:ff"},
    {"mac", "52:54:00:12:34:5", nullptr},
    {"mac", "52:54:00:12:34:567", nullptr},
    {"mac", "52:54:00:12:34+56", nullptr},
    {"mac", "52:54:00:12:34:5g", nullptr},
    {"addr", "1f.3", "1f.3"},
    {"addr", "3", "03.0"},
    {"addr", "3.8", nullptr},
    {"addr", "3.1x", nullptr},
    {"addr", "20.0", nullptr},  // past the 32 slots of a bus
    {"addr", "", nullptr},
    {"taddr", "fee00000", "0x00000000fee00000"},
    {"taddr", "0x10", "0x0000000000000010"},
    {"taddr", "zz", "0x0000000000000000"},
};

TEST_F(PropTest, EveryTypeParsesAndPrintsItsTexts)
{
    for (const ParseCase &c : parse_cases) {
        SCOPED_TRACE(std::string(c.prop) + " <- \"" + c.text + "\"");
        PropDevice *d = create();
        testing::internal::CaptureStderr();
        int rc = odev_prop_parse(&d->odev, c.prop, c.text);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.printed) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(err, "");
            EXPECT_EQ(print(d, c.prop), c.printed);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, std::string("property \"props.") + c.prop + "\": failed to parse \"" + c.text + "\"\n");
        }
        EXPECT_EQ(d->guard_lo, 0);
        EXPECT_EQ(d->guard_hi, 0);
        odev_destroy(&d->odev);
    }
}

TEST_F(PropTest, DefaultsFailedLookupsAndPartialMacs)
{
    PropDevice *d = create();
    EXPECT_EQ(d->u8, 7);
    EXPECT_EQ(d->i32, -3);
    EXPECT_EQ(print(d, "str"), "\"preset\"");
    EXPECT_NE(d->str, default_text);  // the device owns a copy it may free
    EXPECT_EQ(print(d, "addr"), "<unset>");
    EXPECT_EQ(print(d, "drive"), "<null>");
    EXPECT_EQ(print(d, "chr"), "<null>");
    EXPECT_EQ(print(d, "netdev"), "<null>");
    EXPECT_EQ(print(d, "vlan"), "<null>");
    EXPECT_EQ(d->busprop, 11u);

    ASSERT_EQ(odev_prop_parse(&d->odev, "addr", "1f.3"), 0);
    EXPECT_EQ(d->devfn, 251u);
    ASSERT_EQ(odev_prop_parse(&d->odev, "drive", "d0"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(odev_prop_parse(&d->odev, "drive", "gone"), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(d->drive, nullptr);  // a failed lookup empties the field

    testing::internal::CaptureStderr();
    EXPECT_EQ(odev_prop_parse(&d->odev, "mac", "11:22:33:44:55:5g"), -1);
    testing::internal::GetCapturedStderr();
    const uint8_t partial[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(memcmp(d->mac.a, partial, 5), 0);

    ASSERT_EQ(odev_prop_parse(&d->odev, "vlan", "77"), 0);
    EXPECT_EQ(d->vlan, net_find_or_create_vlan(77, 0));
    EXPECT_EQ(d->vlan->id, 77);
    odev_destroy(&d->odev);
}

TEST_F(PropTest, LookupErrorsNameTheKindAndProperty)
{
    PropDevice *d = create();
    struct {
        const char *name, *text, *message;
    } cases[] = {
        {"nosuch", "1", "property \"props.nosuch\" not found\n"},
        {"ptr", "0x1234", "property \"props.ptr\" has no parser\n"},
    };
    for (auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(odev_prop_parse(&d->odev, c.name, c.text), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    EXPECT_EQ(odev_prop_exists(&d->odev, "busprop"), 1);
    EXPECT_EQ(odev_prop_exists(&d->odev, "nosuch"), 0);
    odev_destroy(&d->odev);
}

TEST_F(PropTest, TypedSettersCheckNameAndCode)
{
    PropDevice *d = create();
    odev_prop_set_uint8(&d->odev, "u8", 200);
    odev_prop_set_uint32(&d->odev, "h32", 0xabc);
    odev_prop_set_uint32(&d->odev, "addr", 0x19);
    odev_prop_set_uint64(&d->odev, "h64", 1ull << 40);
    odev_prop_set_taddr(&d->odev, "taddr", 0xfec00000);
    odev_prop_set_int32(&d->odev, "i32", -9);
    odev_prop_set_chr(&d->odev, "chr", &serial0);
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    odev_prop_set_macaddr(&d->odev, "mac", mac);
    odev_prop_set_uint32(&d->odev, "busprop", 99);
    EXPECT_EQ(print(d, "u8"), "200");
    EXPECT_EQ(print(d, "h32"), "0xabc");
    EXPECT_EQ(print(d, "addr"), "03.1");
    EXPECT_EQ(print(d, "h64"), "0x10000000000");
    EXPECT_EQ(print(d, "taddr"), "0x00000000fec00000");
    EXPECT_EQ(print(d, "i32"), "-9");
    EXPECT_EQ(print(d, "chr"), "serial0");
    EXPECT_EQ(print(d, "mac"), "01:02:03:04:05:06");
    EXPECT_EQ(d->busprop, 99u);
    EXPECT_DEATH(odev_prop_set_uint16(&d->odev, "u8", 1), "odev_prop_set: property \"props.u8\" type mismatch");
    EXPECT_DEATH(odev_prop_set_uint8(&d->odev, "nosuch", 1), "odev_prop_set: property \"props.nosuch\" not found");
    odev_destroy(&d->odev);
}

TEST_F(PropTest, GlobalsOverrideDefaultsAndOptionsOverrideGlobals)
{
    // The global list is the process's for good: these rows stay in a process of their own.
    freshproc::run_in_fresh_process([this] {
        static GlobalPropertyDefault compat[] = {
            {"PropBus", "busprop", "20"},  // bus kind name: every device on such a bus
            {"props", "u32", "1"},
            {"props", "h32", "aa"},
            {},
        };
        static GlobalPropertyDefault from_command_line[] = {{"props", "u32", "2"}, {"PropBus", "busprop", "21"}};
        odev_global_prop_add_list(compat);
        odev_global_prop_add(&from_command_line[0]);
        odev_global_prop_add(&from_command_line[1]);

        PropDevice *d = create();
        EXPECT_EQ(d->u32, 2u);       // "-global" wins over the compatibility row
        EXPECT_EQ(d->h32, 0xaau);    // compatibility row over the kind's zero
        EXPECT_EQ(d->busprop, 21u);  // over the bus kind's default 11
        EXPECT_EQ(d->u8, 7);         // untouched default
        ASSERT_EQ(odev_prop_parse(&d->odev, "u32", "3"), 0);  // an option, applied after creation
        EXPECT_EQ(d->u32, 3u);

        PropDevice *o = create("other");
        EXPECT_EQ(o->u32, 0u);
        EXPECT_EQ(o->busprop, 21u);
        odev_destroy(&d->odev);
        odev_destroy(&o->odev);
    });
}

TEST_F(PropTest, BrokenGlobalStopsTheFirstMatchingCreation)
{
    struct {
        GlobalPropertyDefault row;
        const char *message;
    } cases[] = {
        {{"other", "nosuch", "1"}, "property \"other.nosuch\" not found\n"},
        {{"other", "ptr", "1"}, "property \"other.ptr\" has no parser\n"},
        {{"other", "u8", "zz"}, "property \"other.u8\": failed to parse \"zz\"\n"},
    };
    for (auto &c : cases) {
        EXPECT_EXIT(
            {
                odev_global_prop_add(&c.row);
                odev_destroy(&create("props")->odev);  // not matching: fine
                create("other");
            },
            testing::ExitedWithCode(1), testing::HasSubstr(c.message));
    }
}

}  // namespace
