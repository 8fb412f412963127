// "scsi-generic" over the stand-in for a host /dev/sg node (sg_stub.h): probes, commands with their
// fix-ups, stored sense, host failures and the commands answered without the host.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "scsi_test_util.h"
#include "sg_stub.h"

using namespace scsitest;
using namespace sgstub;

namespace {

// These are plain ints because status_now and read_all return int, with -1 meaning that no final
// status arrived.
constexpr int GOOD = SCSI_STATUS_GOOD;
constexpr int CHECK = SCSI_STATUS_CHECK_CONDITION;
constexpr int BUSY = SCSI_STATUS_BUSY;

// Members are destroyed in reverse order, so target goes before host. That works because
// ScsiHost::destroy clears the drive's driver pointers before it tears the device down.
struct ScsiGeneric : ::testing::Test {
    ScsiHost host;
    SgTarget target;
    SCSIDevice *dev = nullptr;

    void SetUp() override
    {
        dev = scsi_bus_attach_drive(&host.bus, sg_drive(&target, host.bus.busnr, 0), 0);
        ASSERT_NE(dev, nullptr);
        // Attaching already sent a probe to the target. Dropping its record lets each test count
        // commands and index directions from zero.
        target.cdbs.clear();
        target.directions.clear();
    }
    // Fetches the sense through an ordinary data-in command. The 96 is only the allocation length
    // that send announces; the vector holds what was really delivered, such as 7 or 14 bytes, so
    // callers can compare whole sense blocks.
    std::vector<uint8_t> request_sense()
    {
        EXPECT_EQ(host.send(dev, 30, {0x03, 0, 0, 0, 96, 0}), 96);
        std::vector<uint8_t> data;
        EXPECT_EQ(host.read_all(dev, 30, &data), GOOD);
        return data;
    }
};

TEST(ScsiGenericInit, ProbesOfTheHostDevice)
{
    ScsiHost host;
    struct Case {
        const char *what;
        int type;
        int capacity_blocksize;
        // The expected result: a failed probe (-1) falls back to 512, a reported 0 on CD-ROM or
        // WORM becomes 2048, and a tape takes its size from the mode data instead of
        // capacity_blocksize.
        int blocksize;
    } const cases[] = {
        {"disk", SCSI_TYPE_DISK, 4096, 4096},
        {"disk whose READ CAPACITY fails", SCSI_TYPE_DISK, -1, 512},
        {"CD-ROM reporting 0", SCSI_TYPE_ROM, 0, 2048},
        {"WORM reporting 0", SCSI_TYPE_WORM, 0, 2048},
        {"tape from its block descriptor", SCSI_TYPE_TAPE, 0, 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SgTarget t;
        t.type = c.type;
        t.capacity_blocksize = c.capacity_blocksize;
        t.lun = 0;
        SCSIDevice *d = scsi_bus_attach_drive(&host.bus, sg_drive(&t, host.bus.busnr, 2), 2);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->qdev.info->name, "scsi-generic");
        EXPECT_EQ(d->type, c.type);
        EXPECT_EQ(d->blocksize, c.blocksize);
        // Attaching must cost exactly one host command. For a tape it is MODE SENSE(6) for 12
        // bytes, a 4-byte header plus an 8-byte block descriptor; for the other types it is READ
        // CAPACITY(10).
        ASSERT_EQ(t.cdbs.size(), 1u);
        EXPECT_EQ(t.cdbs[0], c.type == SCSI_TYPE_TAPE ? (std::vector<uint8_t>{0x1a, 0, 0, 0, 12, 0})
                                                      : (std::vector<uint8_t>{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(t.timeouts[0], 6000u);
        // The device has to go before t leaves scope, and unit 2 is needed again by the next case.
        ScsiHost::destroy(d);
    }

    struct Refusal {
        const char *what;
        // Changes either the target or the node flag, and runs before sg_drive so that the drive
        // is built from the changed values.
        void (*set)(SgTarget &t, bool &node);
        const char *message;
    } const refusals[] = {
        {"old interface", [](SgTarget &t, bool &) { t.version = 29999; },
         "scsi-generic: scsi generic interface too old\n"},
        {"no SCSI id", [](SgTarget &t, bool &) { t.id_fails = true; }, "scsi-generic: SG_GET_SCSI_ID ioctl failed\n"},
        {"not a node", [](SgTarget &, bool &node) { node = false; }, "scsi-generic: not /dev/sg*\n"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        SgTarget t;
        bool node = true;
        r.set(t, node);
        DriveConfig *conf = sg_drive(&t, host.bus.busnr, 3, false, node);
        // Creating the device by hand exposes odev_init's own result, and the capture around that
        // call holds just its message.
        DeviceState *d = odev_create(&host.bus.qbus, "scsi-generic");
        odev_prop_set_drive(d, "drive", conf);
        testing::internal::CaptureStderr();
        EXPECT_LT(odev_init(d), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        // A refused device must not stay in the bus's table, since ~ScsiHost destroys every entry
        // it finds there.
        EXPECT_EQ(host.bus.devs[3], nullptr);
        conf->bdrv->driver = nullptr;  // the target is gone with this iteration
        drive_release(conf);
    }
}

TEST_F(ScsiGeneric, WrongLunAndStoredSense)
{
    // A LUN other than the host's is answered at once, and REQUEST SENSE returns the stored bytes
    // without reaching the host.
    EXPECT_EQ(host.send(dev, 1, {0x00, 0, 0, 0, 0, 0}, 1), 0);
    // status_now needs exactly one event, a DONE, and no bottom halves have run, so this also
    // checks that the refusal is synchronous.
    EXPECT_EQ(host.status_now(), CHECK);
    // Here the LUN comes from the CDB: the top three bits of byte 1 give 0x20 >> 5 = 1, while the
    // lun argument stays 0.
    EXPECT_EQ(host.send(dev, 1, {0x00, 0x20, 0, 0, 0, 0}), 0);
    EXPECT_EQ(host.status_now(), CHECK);
    EXPECT_EQ(request_sense(), (std::vector<uint8_t>{0x70, 0, 5, 0, 0, 0, 0}));
    EXPECT_TRUE(target.cdbs.empty());
    // Sense from the host device: CHECK CONDITION, then REQUEST SENSE answers from it.
    target.status = CHECK;
    // Sense key 6 is UNIT ATTENTION, with additional sense code 0x28 in byte 12. All 14 bytes must
    // come back unchanged.
    target.sense = {0x70, 0, 6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x28, 0};
    EXPECT_EQ(host.send(dev, 2, {0x00, 0, 0, 0, 0, 0}), 0);
    // Unlike the wrong-LUN refusal, a command that reaches the host completes from a bottom half.
    storagetest::run_bottom_halves();
    EXPECT_EQ(host.status_now(), CHECK);
    EXPECT_EQ(request_sense(), (std::vector<uint8_t>{0x70, 0, 6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x28, 0}));
    EXPECT_EQ(target.cdbs.size(), 1u);
    // Once read, the sense is gone: the next REQUEST SENSE goes to the host.
    request_sense();
    EXPECT_EQ(target.cdbs.size(), 2u);
    EXPECT_EQ(target.directions[0], SG_DXFER_NONE);
}

TEST_F(ScsiGeneric, ReadsWritesAndTheFixUps)
{
    for (size_t i = 0; i < target.disk.size(); i++)
        target.disk[i] = uint8_t(i * 3);
    // READ(10) with FUA reaches the host without it.
    EXPECT_EQ(host.send(dev, 1, {0x28, 0x08, 0, 0, 0, 2, 0, 0, 4, 0}), 4 * 512);
    std::vector<uint8_t> data;
    EXPECT_EQ(host.read_all(dev, 1, &data), GOOD);
    ASSERT_EQ(target.cdbs.size(), 1u);
    EXPECT_EQ(target.cdbs[0][1], 0);
    EXPECT_EQ(target.directions[0], SG_DXFER_FROM_DEV);
    EXPECT_EQ(data, std::vector<uint8_t>(target.disk.begin() + 1024, target.disk.begin() + 1024 + 2048));
    // A short read reports the shorter count; an empty one completes right after reporting 0.
    target.resid = 1536;
    EXPECT_EQ(host.send(dev, 2, {0x28, 0, 0, 0, 0, 0, 0, 0, 4, 0}), 2048);
    data.clear();
    EXPECT_EQ(host.read_all(dev, 2, &data), GOOD);
    EXPECT_EQ(data.size(), 512u);
    target.resid = 2048;
    EXPECT_EQ(host.send(dev, 3, {0x28, 0, 0, 0, 0, 0, 0, 0, 4, 0}), 2048);
    host.events.clear();
    // Driven by hand because read_all would swallow the zero-length DATA event and show only the
    // final status.
    dev->info->read_data(dev, 3);
    storagetest::run_bottom_halves();
    ASSERT_EQ(host.events.size(), 2u);
    EXPECT_EQ(host.events[0].reason, SCSI_REASON_DATA);
    EXPECT_EQ(host.events[0].arg, 0u);
    EXPECT_EQ(host.events[1].reason, SCSI_REASON_DONE);

    // WRITE(10): the data is asked for, then written with FUA cleared.
    std::vector<uint8_t> out(3 * 512, 0x5c);
    // A negative result means data-out: the command wants 3 * 512 bytes from the caller. Block 10
    // puts them at byte 5120 of the disk.
    EXPECT_EQ(host.send(dev, 4, {0x2a, 0x08, 0, 0, 0, 10, 0, 0, 3, 0}), -3 * 512);
    EXPECT_EQ(host.write_all(dev, 4, out), GOOD);
    EXPECT_EQ(target.cdbs.back()[1], 0);
    EXPECT_EQ(target.directions.back(), SG_DXFER_TO_DEV);
    EXPECT_EQ(std::vector<uint8_t>(target.disk.begin() + 5120, target.disk.begin() + 5120 + 1536), out);
}

TEST_F(ScsiGeneric, HostFailuresAndRefusedCommands)
{
    struct Case {
        const char *what;
        void (*inject)(SgTarget &t);
        int status;
        const char *message;
    } const cases[] = {
        {"the request fails", [](SgTarget &t) { t.ret = -EIO; }, BUSY, ""},
        {"driver timeout", [](SgTarget &t) { t.driver_status = 0x06; }, BUSY, "scsi-generic: Driver Timeout\n"},
        {"the host's status", [](SgTarget &t) { t.status = 0x18; }, 0x18, ""},
        {"cannot start", [](SgTarget &t) { t.refuse_aio = true; }, BUSY,
         "scsi-generic: execute_command: read failed !\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one target and nothing here resets it, so the expectations depend on
        // each injected failure lasting for a single command.
        c.inject(target);
        // send succeeds even in the failing cases; the host is first involved in read_data, which
        // is why the capture starts after this line.
        EXPECT_EQ(host.send(dev, 5, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 512);
        testing::internal::CaptureStderr();
        EXPECT_EQ(host.read_all(dev, 5, nullptr), c.status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    // Undecodable and over-long CDBs never reach the host: ILLEGAL REQUEST, kept for REQUEST SENSE.
    size_t seen = target.cdbs.size();
    testing::internal::CaptureStderr();
    // The top three bits of the opcode select the CDB length; 0xc1 falls in group 6, which is
    // vendor specific and has no standard length.
    EXPECT_EQ(host.send(dev, 6, {0xc1, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(host.status_now(), CHECK);
    // WRITE(16) with a count of 0x7fffffff blocks, about 1 TiB at 512 bytes each, far more than
    // send's int32_t result can express.
    EXPECT_EQ(host.send(dev, 6, {0x8a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff, 0, 0}), 0);
    EXPECT_EQ(host.status_now(), CHECK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "scsi-generic: Unsupported command length, command c1\n"
              "scsi-generic: Unsupported command length, command 8a\n");
    EXPECT_EQ(request_sense()[2], 5);
    EXPECT_EQ(target.cdbs.size(), seen);
    // Refused commands must leave no request queued on the device.
    EXPECT_EQ(dev->requests, nullptr);
}

TEST(ScsiGenericReadOnly, WritesAreRefusedWithDataProtect)
{
    ScsiHost host;
    SgTarget t;
    SCSIDevice *dev = scsi_bus_attach_drive(&host.bus, sg_drive(&t, host.bus.busnr, 0, true), 0);
    ASSERT_NE(dev, nullptr);
    t.cdbs.clear();
    // WRITE(10), FORMAT UNIT and MODE SELECT(6): the refusal covers commands that change the
    // medium or the device's settings, not just block writes.
    for (auto cdb : {std::vector<uint8_t>{0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0}, std::vector<uint8_t>{0x04, 0, 0, 0, 0, 0},
                     std::vector<uint8_t>{0x15, 0x10, 0, 0, 12, 0}}) {
        // ScsiHost::send takes only an initializer list, so its padding to 16 bytes and its
        // clearing of events are repeated here.
        uint8_t buf[16] = {};
        std::copy(cdb.begin(), cdb.end(), buf);
        host.events.clear();
        // The result is 0 even for commands that carry data: they are refused before any data is
        // asked for.
        EXPECT_EQ(dev->info->send_command(dev, 1, buf, 0), 0);
        EXPECT_EQ(host.status_now(), CHECK);
    }
    EXPECT_TRUE(t.cdbs.empty());
    EXPECT_EQ(host.send(dev, 2, {0x03, 0, 0, 0, 18, 0}), 18);
    std::vector<uint8_t> sense;
    EXPECT_EQ(host.read_all(dev, 2, &sense), GOOD);
    ASSERT_EQ(sense.size(), 18u);
    EXPECT_EQ(sense[2], SENSE_DATA_PROTECT);
    // Additional sense code 0x27 means write protected.
    EXPECT_EQ(sense[12], 0x27);
    // Reads still reach the host.
    EXPECT_EQ(host.send(dev, 3, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 512);
    EXPECT_EQ(host.read_all(dev, 3, nullptr), GOOD);
    // Only the READ is counted, so the REQUEST SENSE above was answered from stored sense.
    EXPECT_EQ(t.cdbs.size(), 1u);
}

TEST(ScsiGenericTape, ImmediateRewindAndModeSelectBlockSize)
{
    ScsiHost host;
    SgTarget t;
    t.type = SCSI_TYPE_TAPE;
    SCSIDevice *dev = scsi_bus_attach_drive(&host.bus, sg_drive(&t, host.bus.busnr, 0), 0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->blocksize, 1024);
    // REWIND is sent with byte 1 clear and must reach the host with the immediate bit set there.
    EXPECT_EQ(host.send(dev, 1, {0x01, 0, 0, 0, 0, 0}), 0);
    storagetest::run_bottom_halves();
    EXPECT_EQ(host.status_now(), GOOD);
    EXPECT_EQ(t.cdbs.back(), (std::vector<uint8_t>{0x01, 0x01, 0, 0, 0, 0}));
    // READ(6) in fixed-block mode counts blocks of the tape's size.
    EXPECT_EQ(host.send(dev, 2, {0x08, 0x01, 0, 0, 2, 0}), 2048);
    // Only the computed size matters here, so the request is dropped without being read.
    host.cancel(dev, 2);
    std::vector<uint8_t> mode(12, 0);
    // After the 4-byte header comes the block descriptor, whose last three bytes hold the block
    // length, high byte first: 00 02 00 is 512.
    mode[9] = 0x00;
    mode[10] = 0x02;
    mode[11] = 0x00;
    EXPECT_EQ(host.send(dev, 3, {0x15, 0x10, 0, 0, 12, 0}), -12);
    EXPECT_EQ(host.write_all(dev, 3, mode), GOOD);
    // The device must follow a successful MODE SELECT, or later fixed-block transfers would still
    // be sized with 1024.
    EXPECT_EQ(dev->blocksize, 512);
}

} // namespace
