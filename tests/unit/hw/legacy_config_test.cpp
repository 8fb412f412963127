// The helpers that hand legacy back-end configuration to new devices: NIC slots, the next drive
// of an interface type and the next serial or virtio-console back-end.
#include <gtest/gtest.h>

#include <cstring>

#include "block/drive.h"
#include "chardev/chardev.h"
#include "hw/core/odev.h"
#include "net/net.h"

namespace {

// All four device kinds below give this struct's size as their instance size. The DeviceState is
// embedded in it, and odev_outer leads from there back to the whole struct.
struct NicDevice {
    DeviceState odev;
    MACAddr mac;
    NetVlan *vlan;
    VLANClientState *netdev;
    uint32_t vectors;
};

// Only vectors has a default here, 3, which shows through when a slot gives no count.
const DeviceProperty nic_props[] = {
    ODEV_PROP("mac", prop_type_macaddr, NicDevice, mac, nullptr),
    ODEV_PROP("vlan", prop_type_vlan, NicDevice, vlan, nullptr),
    ODEV_PROP("netdev", prop_type_netdev, NicDevice, netdev, nullptr),
    ODEV_PROP("vectors", prop_type_uint32, NicDevice, vectors, &odev_default<uint32_t, 3>),
    ODEV_PROP_END,
};
// It describes the same struct without vlan, netdev and vectors, so a slot can be applied to a
// device that lacks those properties.
const DeviceProperty plain_nic_props[] = {
    ODEV_PROP("mac", prop_type_macaddr, NicDevice, mac, nullptr),
    ODEV_PROP_END,
};

BusKind lbus_kind = {.name = "LBus", .size = sizeof(DeviceBus)};
int ok_init(DeviceState *, DeviceKind *) { return 0; }
DeviceKind nic_kind = {.name = "test-nic", .size = sizeof(NicDevice), .props = nic_props, .init = ok_init,
                       .bus_info = &lbus_kind};
DeviceKind plain_nic_kind = {.name = "plain-nic", .size = sizeof(NicDevice), .props = plain_nic_props,
                             .init = ok_init, .bus_info = &lbus_kind};
DeviceKind serial_kind = {.name = "serial-like", .size = sizeof(NicDevice), .init = ok_init, .bus_info = &lbus_kind};
// Apart from its name this kind equals serial_kind, yet its devices are expected to draw from
// virtcon_chardevs and not from serial_chardevs.
DeviceKind virtio_kind = {.name = "virtio-console-like", .size = sizeof(NicDevice), .init = ok_init,
                          .bus_info = &lbus_kind};

class LegacyConfigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // odev_create is given a kind's name, so the kinds must be registered before the first
        // test runs. Once per suite is enough, as they are static objects.
        for (DeviceKind *k : {&nic_kind, &plain_nic_kind, &serial_kind, &virtio_kind})
            odev_register(k);
    }
    void SetUp() override { bus = odev_bus_create(&lbus_kind, nullptr, "lbus"); }
    void TearDown() override
    {
        odev_bus_free(bus);
        // The back-end tables are globals that outlive the fixture, so the entries a test put
        // there are taken out again.
        serial_chardevs[0] = serial_chardevs[1] = nullptr;
        virtcon_chardevs[0] = nullptr;
        odev_legacy_tables_rewind();
    }
    DeviceBus *bus = nullptr;
};

TEST_F(LegacyConfigTest, NicSlotFillsMacVlanNetdevAndVectors)
{
    VLANClientState backend = {.name = const_cast<char *>("tap0")};
    LegacyNicSlot slot = {.macaddr = {0x52, 0x54, 0, 0x12, 0x34, 0x56},
                          .vlan = net_find_or_create_vlan(2, 1), .netdev = &backend, .nvectors = 8};
    auto *n = odev_outer<NicDevice>(odev_create(bus, "test-nic"));
    odev_apply_nic_config(&n->odev, &slot);
    EXPECT_EQ(memcmp(n->mac.a, slot.macaddr, 6), 0);
    EXPECT_EQ(n->vlan, slot.vlan);
    EXPECT_EQ(n->netdev, &backend);
    EXPECT_EQ(n->vectors, 8u);

    // Without a "vectors" property, or with the slot's -1, the count is left alone.
    slot.vlan = nullptr;
    // The plain-nic kind has no vlan or netdev property to receive a value, so both slot fields
    // are cleared before the slot is applied to it.
    slot.netdev = nullptr;
    auto *plain = odev_outer<NicDevice>(odev_create(bus, "plain-nic"));
    odev_apply_nic_config(&plain->odev, &slot);
    EXPECT_EQ(plain->vectors, 0u);
    slot.nvectors = -1;
    auto *dflt = odev_outer<NicDevice>(odev_create(bus, "test-nic"));
    odev_apply_nic_config(&dflt->odev, &slot);
    // The slot's -1 leaves the 3 that the property default gave the device at creation.
    EXPECT_EQ(dflt->vectors, 3u);
    EXPECT_EQ(dflt->vlan, nullptr);
}

TEST_F(LegacyConfigTest, DrivesAndBackEndsAreHandedOutInTurn)
{
    // Made-up addresses that this test compares but does not dereference.
    static BlockDeviceState *const fake_bdrv[2] = {reinterpret_cast<BlockDeviceState *>(0x1000),
                                                  reinterpret_cast<BlockDeviceState *>(0x2000)};
    static DriveConfig sd0 = {.bdrv = fake_bdrv[0], .type = IF_SD, .bus = 0, .unit = 0};
    static DriveConfig sd2 = {.bdrv = fake_bdrv[1], .type = IF_SD, .bus = 0, .unit = 2};
    static DriveConfig other_bus = {.bdrv = fake_bdrv[1], .type = IF_SD, .bus = 1, .unit = 1};
    drive_list_append(&sd0);
    drive_list_append(&sd2);
    drive_list_append(&other_bus);
    DeviceState *dev = odev_create(bus, "serial-like");
    // Successive calls ask for units 0, 1 and 2 of bus 0. The position moves on even when a unit
    // has no drive; otherwise the third call would look for unit 1 again and not reach sd2.
    EXPECT_EQ(odev_next_interface_drive(dev, IF_SD), fake_bdrv[0]);
    EXPECT_EQ(odev_next_interface_drive(dev, IF_SD), nullptr);  // unit 1 is on bus 1 only
    EXPECT_EQ(odev_next_interface_drive(dev, IF_SD), fake_bdrv[1]);
    EXPECT_EQ(odev_next_interface_drive(dev, IF_MTD), nullptr);
    for (DriveConfig *d : {&sd0, &sd2, &other_bus})
        drive_list_remove(d);  // their drives are no image's

    static CharDevice s0, s1, v0;
    serial_chardevs[0] = &s0;
    serial_chardevs[1] = &s1;
    virtcon_chardevs[0] = &v0;
    DeviceState *con = odev_create(bus, "virtio-console-like");
    // Serial and virtio-console back-ends are counted separately: the two calls for con in between
    // do not make dev skip s1.
    EXPECT_EQ(odev_take_next_chardev(dev), &s0);
    EXPECT_EQ(odev_take_next_chardev(con), &v0);
    EXPECT_EQ(odev_take_next_chardev(con), nullptr);  // one virtio-console back-end only
    EXPECT_EQ(odev_take_next_chardev(dev), &s1);
    EXPECT_EQ(odev_take_next_chardev(dev), nullptr);
    EXPECT_EQ(odev_take_next_chardev(dev), nullptr);
    // This is the fifth call for dev: two gave back-ends, two met empty entries, and this one must
    // give null without reading beyond the table.
    EXPECT_EQ(odev_take_next_chardev(dev), nullptr);  // past the four serial entries
}

}  // namespace
