// The SCSI bus: the CDB tables (lengths, transfer lengths, block addresses, directions), the
// request dump, and target ids with legacy attachment.
#include <gtest/gtest.h>

#include <string>

#include "scsi_test_util.h"

using namespace scsitest;

namespace {

// One row of the decode table: the command bytes and device type go in, and len, xfer, mode and
// lba are the values expected in req.cmd. In a row with len -1 the last three are placeholders
// that the loop does not compare.
struct DecodeCase {
    const char *what;
    std::vector<uint8_t> cdb;
    int type;  // device type
    int len;   // -1: refused
    uint32_t xfer;
    int mode;
    uint64_t lba;
};

// Each row is decoded on a fresh device and request, so nothing carries over from one row to the
// next.
TEST(ScsiCdb, DecodeTable)
{
    // Expected values follow from the bytes. READ(6) takes its address from bytes 1-3, so 0x1f,
    // 0x12, 0x34 give 0x1f1234. The tape rows get an lba the same way: with the fixed bit set,
    // byte 1 is 0x01 and the lba comes out as 0x10000. In the refused WRITE(16), bytes 10-13 hold
    // 0x00400000 blocks; times 512 that is 2^31 bytes, one more than a signed 32-bit length can
    // hold.
    const DecodeCase cases[] = {
        {"READ(6) count 0 is 256 blocks", {0x08, 0x1f, 0x12, 0x34, 0x00, 0}, 0, 6, 256 * 512, SCSI_XFER_FROM_DEV,
         0x1f1234},
        {"WRITE(6) count 4", {0x0a, 0, 0, 9, 4, 0}, 0, 6, 4 * 512, SCSI_XFER_TO_DEV, 9},
        {"INQUIRY uses bytes 3-4", {0x12, 0, 0, 0x01, 0x02, 0}, 0, 6, 0x102, SCSI_XFER_FROM_DEV, 1},
        {"RESERVE moves to the device", {0x16, 0, 0, 0, 0, 0}, 0, 6, 256, SCSI_XFER_TO_DEV, 0},
        {"TEST UNIT READY has no data", {0x00, 0, 0, 0, 0, 0}, 0, 6, 0, SCSI_XFER_NONE, 0},
        {"REQUEST SENSE keeps byte 4", {0x03, 0, 0, 0, 18, 0}, 0, 6, 18, SCSI_XFER_FROM_DEV, 0},
        {"READ CAPACITY is 8 bytes", {0x25, 0, 0, 0, 0, 5, 0, 0, 0, 0}, 0, 10, 8, SCSI_XFER_FROM_DEV, 5},
        {"READ(10)", {0x28, 0, 0x12, 0x34, 0x56, 0x78, 0, 0x01, 0x00, 0}, 0, 10, 256 * 2048, SCSI_XFER_FROM_DEV,
         0x12345678},
        {"MODE SENSE(10) allocation", {0x5a, 0, 0x3f, 0, 0, 0, 0, 0x10, 0x00, 0}, 0, 10, 0x1000, SCSI_XFER_FROM_DEV,
         0x3f000000},
        {"READ(16) 64-bit address", {0x88, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0}, 0, 16, 3 * 512,
         SCSI_XFER_FROM_DEV, 0x100000002ull},
        {"READ(12)", {0xa8, 0, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0}, 0, 12, 2 * 512, SCSI_XFER_FROM_DEV, 7},
        {"0xbc keeps the group 5 length", {0xbc, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0, 0}, 0, 12, 0x100,
         SCSI_XFER_FROM_DEV, 0},
        {"MEDIUM SCAN counts 8 bytes", {0x38, 0, 0, 0, 0, 0, 0, 0, 3, 0}, 0, 10, 24, SCSI_XFER_TO_DEV, 0},
        {"SEND VOLUME TAG counts 40 bytes", {0xb6, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, 0, 12, 80, SCSI_XFER_TO_DEV, 0},
        {"stream READ(6) without the fixed bit counts bytes", {0x08, 0x00, 0x01, 0x02, 0x03, 0}, 1, 6, 0x10203,
         SCSI_XFER_FROM_DEV, 0x102},
        {"stream READ(6) with the fixed bit counts blocks", {0x08, 0x01, 0, 0, 2, 0}, 1, 6, 2 * 512,
         SCSI_XFER_FROM_DEV, 0x10000},
        {"stream REWIND", {0x01, 0, 0, 0, 0, 0}, 1, 6, 0, SCSI_XFER_NONE, 0},
        {"group 3 is refused", {0x60, 0, 0, 0, 0, 0}, 0, -1, 0, 0, 0},
        {"0xc0 is refused", {0xc0, 0, 0, 0, 0, 0}, 0, -1, 0, 0, 0},
        {"WRITE(16) beyond 31 bits of bytes is refused", {0x8a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x40, 0, 0, 0, 0}, 0,
         -1, 0, 0, 0},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.what);
        SCSIDevice dev{};
        dev.type = c.type;
        // READ(10) gets 2048-byte blocks so that its row, 256 * 2048, shows the transfer length
        // scaled by the device's block size and not by a fixed 512.
        dev.blocksize = c.cdb[0] == 0x28 ? 2048 : 512;
        SCSIRequest req{};
        req.dev = &dev;
        // The rows hold 6 to 16 bytes. Copying them into a zeroed 16-byte array gives the decoder
        // a full-sized command whatever length it derives from the opcode. A row longer than 16
        // bytes would overrun this array.
        uint8_t cdb[16] = {};
        std::copy(c.cdb.begin(), c.cdb.end(), cdb);
        int rc = scsi_req_decode(&req, cdb);
        if (c.len < 0) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        // A wrong return code ends the whole test here, so later rows do not run; the mismatches
        // below are reported and the loop goes on.
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(req.cmd.len, c.len);
        EXPECT_EQ(req.cmd.xfer, c.xfer);
        EXPECT_EQ(req.cmd.mode, c.mode);
        EXPECT_EQ(req.cmd.lba, c.lba);
    }
}

TEST(ScsiCdb, DumpNamesTheCommandAndDirection)
{
    ScsiHost host;
    ScsiDrive drive(64, host.bus.busnr, 2);
    SCSIDevice *dev = host.attach(drive, 2);
    ASSERT_NE(dev, nullptr);
    SCSIRequest *req = scsi_req_new(sizeof(SCSIRequest), dev, 5, 0);
    // Address 1, count 2: with the drive's 512-byte blocks the dump must say len=1024.
    const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 1, 0, 0, 2, 0};
    ASSERT_EQ(scsi_req_decode(req, read10), 0);
    testing::internal::CaptureStderr();
    scsi_req_dump(req);
    // Opcode 0x02 has no name, yet it still decodes as a 6-byte command. Its byte 4 is taken as a
    // plain byte count, hence len=4 with no block size applied, and the direction comes out as
    // from-dev.
    const uint8_t unknown[6] = {0x02, 1, 2, 3, 4, 5};
    // The same request is decoded again, which replaces the READ(10) fields, so the first dump has
    // to come before this.
    scsi_req_decode(req, unknown);
    scsi_req_dump(req);
    // The name is read from the bus because the expected text must match whatever name this host's
    // bus was given.
    std::string name = host.bus.qbus.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[" + name + " id=2] READ_10 0x00 0x00 0x00 0x00 0x01 0x00 0x00 0x02 0x00 - from-dev len=1024\n[" +
                  name + " id=2] *UNKNOWN* 0x01 0x02 0x03 0x04 0x05 - from-dev len=4\n");
    EXPECT_STREQ(scsi_command_name(0xea), "WRITE_LONG_2");
    EXPECT_STREQ(scsi_command_name(0xeb), "*UNKNOWN*");
    scsi_req_release(req);
    // This was the device's one request, so releasing it must leave the list empty.
    EXPECT_EQ(dev->requests, nullptr);
}

TEST(ScsiBus, IdsAreAssignedCheckedAndReplaced)
{
    ScsiHost host;
    ScsiDrive d0(8, host.bus.busnr, 0, false, "sd0"), d1(8, host.bus.busnr, 1, false, "sd1");
    // The first free id when none is given.
    DeviceState *a = odev_create(&host.bus.qbus, "scsi-disk");
    // No "scsi-id" is set on this device or the next, which leaves the choice to the bus: 0 first,
    // then 1 because 0 is taken.
    odev_prop_set_drive(a, "drive", d0.conf);
    ASSERT_EQ(odev_init(a), 0);
    EXPECT_EQ(odev_outer<SCSIDevice>(a)->id, 0u);
    DeviceState *b = odev_create(&host.bus.qbus, "scsi-disk");
    odev_prop_set_drive(b, "drive", d1.conf);
    ASSERT_EQ(odev_init(b), 0);
    EXPECT_EQ(odev_outer<SCSIDevice>(b)->id, 1u);

    // An id beyond the bus's seven fails.
    ScsiDrive d7(8, host.bus.busnr, 7, false, "sd7");
    testing::internal::CaptureStderr();
    EXPECT_EQ(host.attach(d7, 7), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad scsi device id: 7\n");
    // The attach failed, so no device took this drive. The legacy test makes the same call for its
    // two unattached drives.
    d7.forget();

    // An explicit id already in use destroys the device there.
    ScsiDrive d1b(8, host.bus.busnr, 1, true, "sd1b");
    odev_outer<SCSIDevice>(b)->conf->bdrv->driver = nullptr;  // the first device's drive goes with it
    // From here on b points to a destroyed device and must not be used.
    SCSIDevice *c = host.attach(d1b, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(host.bus.devs[1], c);
    // 2048-byte blocks show that the CD-ROM now holds the slot; the disk it replaced had 512.
    EXPECT_EQ(c->blocksize, 2048);

    // Without a drive the disk refuses to initialise and leaves the slot empty.
    DeviceState *e = odev_create(&host.bus.qbus, "scsi-disk");
    // A fixed id tells the test which slot to find empty after the failure.
    odev_prop_set_uint32(e, "scsi-id", 4);
    testing::internal::CaptureStderr();
    EXPECT_LT(odev_init(e), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "scsi-disk: drive property not set\n");
    EXPECT_EQ(host.bus.devs[4], nullptr);
}

TEST(ScsiBus, LegacyAttachTakesUnitsZeroToSix)
{
    ScsiHost host;
    ScsiDrive u0(8, host.bus.busnr, 0, false, "la0"), u6(8, host.bus.busnr, 6, true, "la6");
    ScsiDrive u7(8, host.bus.busnr, 7, false, "la7");
    // Unit 3 on the next bus number: slot 3 of this bus must stay empty, which shows that the bus
    // number is matched as well as the unit.
    ScsiDrive other(8, host.bus.busnr + 1, 3, false, "la-other");
    // The drives must exist before this call, which makes devices for those registered under this
    // bus's number.
    scsi_bus_legacy_attach(&host.bus);
    ASSERT_NE(host.bus.devs[0], nullptr);
    ASSERT_NE(host.bus.devs[6], nullptr);
    EXPECT_EQ(host.bus.devs[6]->blocksize, 2048);
    for (int id : {1, 2, 3, 4, 5, 7})
        EXPECT_EQ(host.bus.devs[id], nullptr) << id;
    u7.forget();
    other.forget();
}

} // namespace
