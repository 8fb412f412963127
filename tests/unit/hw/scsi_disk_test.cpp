// "scsi-disk" driven through its target operations as an adapter would: the emulated answers,
// reads and writes in 128 KB chunks, range checks, and read and write errors with the error
// actions (a stopped machine retries the write when it runs again).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/run-state.h"
#include "scsi_test_util.h"

using namespace scsitest;

namespace {

constexpr int GOOD = SCSI_STATUS_GOOD;
constexpr int CHECK = SCSI_STATUS_CHECK_CONDITION;

struct ScsiDisk : ::testing::Test {
    ScsiHost host;
    ScsiDrive drive{1024, host.bus.busnr, 0, false, "sd-test"};
    ScsiDrive cd{400, host.bus.busnr, 1, true, "cd-test"};  // 100 blocks of 2048 bytes
    SCSIDevice *disk = host.attach(drive, 0);
    SCSIDevice *rom = host.attach(cd, 1);

    // An emulated command's answer: the length send_command announced and the bytes.
    std::vector<uint8_t> answer(SCSIDevice *dev, std::initializer_list<uint8_t> cdb, int lun = 0)
    {
        int32_t n = host.send(dev, 9, cdb, lun);
        std::vector<uint8_t> data;
        if (n <= 0)
            return data;
        EXPECT_EQ(host.read_all(dev, 9, &data), GOOD);
        EXPECT_EQ(data.size(), size_t(n));
        return data;
    }
    // The status and sense key of a command that ends without data.
    std::pair<int, int> refused(SCSIDevice *dev, std::initializer_list<uint8_t> cdb, int lun = 0)
    {
        EXPECT_EQ(host.send(dev, 9, cdb, lun), 0);
        return {host.status_now(), dev->sense};
    }
};

TEST_F(ScsiDisk, InquiryStandardAndVitalProductData)
{
    std::vector<uint8_t> d = answer(disk, {0x12, 0, 0, 0, 36, 0});
    ASSERT_EQ(d.size(), 36u);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], 0);
    EXPECT_EQ(d[2], 3);
    EXPECT_EQ(d[4], 0x1f);
    EXPECT_EQ(d[7], 0x12);  // tagged queueing on this bus
    EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 36), "ORVA    ORVA HARDDISK   0.12");
    d = answer(disk, {0x12, 0, 0, 0, 96, 0});
    ASSERT_EQ(d.size(), 96u);
    EXPECT_EQ(d[4], 91);
    d = answer(rom, {0x12, 0, 0, 0x01, 0x00, 0});  // 256 at most
    ASSERT_EQ(d.size(), 256u);
    EXPECT_EQ(d[0], 5);
    EXPECT_EQ(d[1], 0x80);
    EXPECT_EQ(std::string(d.begin() + 16, d.begin() + 32), "ORVA CD-ROM     ");
    // LUN 1 has no device; INQUIRY says so, other commands are refused.
    d = answer(disk, {0x12, 0, 0, 0, 36, 0}, 1);
    ASSERT_EQ(d.size(), 36u);
    EXPECT_EQ(d[0], 0x7f);
    EXPECT_EQ(refused(disk, {0x00, 0x20, 0, 0, 0, 0}), std::make_pair(CHECK, 5));
    // The "ver" property (the pc-0.11 machine sets "0.11") gives the revision, four characters.
    ScsiDrive old(8, host.bus.busnr, 4, false, "sd-old");
    DeviceState *q = odev_create(&host.bus.qbus, "scsi-disk");
    odev_prop_set_uint32(q, "scsi-id", 4);
    odev_prop_set_drive(q, "drive", old.conf);
    ASSERT_EQ(odev_prop_parse(q, "ver", "0.11.9"), 0);
    ASSERT_EQ(odev_init(q), 0);
    d = answer(odev_outer<SCSIDevice>(q), {0x12, 0, 0, 0, 36, 0});
    ASSERT_EQ(d.size(), 36u);
    EXPECT_EQ(std::string(d.begin() + 32, d.end()), "0.11");
    EXPECT_EQ(d[7], 0x12);
    ScsiHost untagged(0);
    ScsiDrive plain(8, untagged.bus.busnr, 0, false, "sd-plain");
    SCSIDevice *p = untagged.attach(plain, 0);
    ASSERT_NE(p, nullptr);
    ASSERT_GT(untagged.send(p, 1, {0x12, 0, 0, 0, 36, 0}), 0);
    EXPECT_EQ(p->info->get_buf(p, 1)[7], 0x10);  // no tagged queueing on that bus

    EXPECT_EQ(answer(disk, {0x12, 1, 0x00, 0, 4, 0}), (std::vector<uint8_t>{0, 0, 0, 3, 0x00, 0x80, 0x83}));
    EXPECT_EQ(answer(disk, {0x12, 1, 0x80, 0, 255, 0}), (std::vector<uint8_t>{0, 0x80, 0, 0}));
    d = answer(rom, {0x12, 1, 0x83, 0, 255, 0});
    ASSERT_EQ(d.size(), 8u + strlen("cd-test"));
    EXPECT_EQ(d[0], 5);
    EXPECT_EQ(d[3], 3 + strlen("cd-test"));
    EXPECT_EQ(d[4], 2);
    EXPECT_EQ(std::string(d.begin() + 8, d.end()), "cd-test");

    testing::internal::CaptureStderr();
    EXPECT_EQ(refused(disk, {0x12, 1, 0x81, 0, 255, 0}), std::make_pair(CHECK, 5));
    EXPECT_EQ(refused(disk, {0x12, 1, 0x00, 0, 3, 0}), std::make_pair(CHECK, 5));
    EXPECT_EQ(refused(disk, {0x12, 0, 0x01, 0, 36, 0}), std::make_pair(CHECK, 5));
    EXPECT_EQ(refused(disk, {0x12, 0, 0, 0, 4, 0}), std::make_pair(CHECK, 5));
    EXPECT_EQ(refused(disk, {0x12, 2, 0, 0, 36, 0}), std::make_pair(CHECK, 5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "scsi-disk: Error: unsupported Inquiry (EVPD[81]) buffer size 255\n"
              "scsi-disk: Error: Inquiry (EVPD[00]) buffer size 3 is less than 4\n"
              "scsi-disk: Error: Inquiry (STANDARD) page or code is non-zero [01]\n"
              "scsi-disk: Error: Inquiry (STANDARD) buffer size 4 is less than 5\n"
              "scsi-disk: optional INQUIRY command support request not implemented\n");
}

TEST_F(ScsiDisk, CapacityModeSenseTocAndLuns)
{
    EXPECT_EQ(answer(disk, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
              (std::vector<uint8_t>{0, 0, 0x03, 0xff, 0, 0, 0x02, 0}));
    EXPECT_EQ(answer(rom, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), (std::vector<uint8_t>{0, 0, 0, 99, 0, 0, 0x08, 0}));

    // A 4 TB disk: READ CAPACITY(10) saturates, READ CAPACITY(16) gives the true last block.
    ScsiDrive big(int64_t(1) << 33, host.bus.busnr, 2, false, "sd-big");
    SCSIDevice *large = host.attach(big, 2);
    EXPECT_EQ(answer(large, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
              (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0, 0, 0x02, 0}));
    std::vector<uint8_t> d = answer(large, {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0});
    ASSERT_EQ(d.size(), 32u);
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 12),
              (std::vector<uint8_t>{0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0, 0, 0x02, 0}));
    // An allocation length beyond the request buffer gets the buffer's worth.
    EXPECT_EQ(host.send(large, 3, {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0}), 131072);
    host.cancel(large, 3);
    EXPECT_EQ(refused(large, {0x9e, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}), std::make_pair(CHECK, 5));

    // MODE SENSE: header, block descriptor (unless DBD), then the pages; a disk has no page 0x2a.
    d = answer(disk, {0x1a, 0, 0x3f, 0, 255, 0});
    ASSERT_EQ(d.size(), 32u);
    EXPECT_EQ(d[0], 28);
    EXPECT_EQ(d[2], 0);
    EXPECT_EQ(d[3], 8);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 4, d.begin() + 12), (std::vector<uint8_t>{0, 0, 0x03, 0xff, 0, 0, 0x02, 0}));
    EXPECT_EQ(d[12], 0x08);
    EXPECT_EQ(d[13], 0x12);
    d = answer(disk, {0x1a, 0x08, 0x08, 0, 255, 0});
    ASSERT_EQ(d.size(), 24u);
    EXPECT_EQ(d[3], 0);
    EXPECT_EQ(d[4], 0x08);
    d = answer(rom, {0x5a, 0x08, 0x2a, 0, 0, 0, 0, 0, 255, 0});
    ASSERT_EQ(d.size(), 26u);
    EXPECT_EQ(d[2], 0x80);  // write-protected
    EXPECT_EQ(d[4], 0x2a);
    EXPECT_EQ(d[10], 0x2d);
    EXPECT_EQ(answer(disk, {0x1a, 0x08, 0x04, 0, 2, 0}).size(), 2u);  // cut to the allocation length

    // READ TOC: format 0 from track 0 and 0xaa; start track 2 is refused.
    d = answer(rom, {0x43, 0, 0, 0, 0, 0, 0, 0, 255, 0});
    ASSERT_EQ(d.size(), 20u);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 16, d.end()), (std::vector<uint8_t>{0, 0, 0, 100}));
    EXPECT_EQ(answer(rom, {0x43, 0, 1, 0, 0, 0, 0, 0, 255, 0}),
              (std::vector<uint8_t>{0, 0x0a, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(refused(rom, {0x43, 0, 0, 0, 0, 0, 2, 0, 255, 0}), std::make_pair(CHECK, 5));
    EXPECT_EQ(refused(rom, {0x43, 0, 3, 0, 0, 0, 0, 0, 255, 0}), std::make_pair(CHECK, 5));

    EXPECT_EQ(answer(disk, {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}),
              (std::vector<uint8_t>{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(refused(disk, {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 0, 0}), std::make_pair(CHECK, 5));
    EXPECT_EQ(answer(disk, {0x46, 0, 0, 0, 0, 0, 0, 0, 8, 0}), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 8}));
    EXPECT_EQ(refused(disk, {0x16, 1, 0, 0, 0, 0}), std::make_pair(CHECK, 5));
    EXPECT_EQ(refused(disk, {0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0}), std::make_pair(GOOD, 0));
    testing::internal::CaptureStderr();
    EXPECT_EQ(refused(disk, {0x7f, 0, 0, 0, 0, 0}), std::make_pair(CHECK, 5));
    EXPECT_EQ(refused(disk, {0x2e, 0, 0, 0, 0, 0, 0, 0, 1, 0}), std::make_pair(CHECK, 5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "scsi-disk: Unsupported command length, command 7f\n");
}

TEST_F(ScsiDisk, NotReadyAndRequestSense)
{
    ScsiDrive empty(0, host.bus.busnr, 3, true, "cd-empty");
    SCSIDevice *none = host.attach(empty, 3);
    EXPECT_EQ(refused(none, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), std::make_pair(CHECK, 2));
    std::vector<uint8_t> d = answer(none, {0x03, 0, 0, 0, 18, 0});
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 0xf0);
    EXPECT_EQ(d[2], 2);
    EXPECT_EQ(d[7], 10);
    EXPECT_EQ(d[12], 0x3a);
    EXPECT_EQ(answer(none, {0x03, 0, 0, 0, 18, 0}), (std::vector<uint8_t>{0xf0, 0, 0, 0}));
    EXPECT_EQ(refused(none, {0x03, 0, 0, 0, 3, 0}), std::make_pair(CHECK, 5));
    EXPECT_EQ(refused(disk, {0x00, 0, 0, 0, 0, 0}), std::make_pair(GOOD, 0));
}

// An opcode the disk lacks (WRITE SAME (10), a 12-byte one, a vendor one) is refused with the
// sense code of an invalid operation code, which Linux needs to stop sending it; a field it
// refuses in a known command leaves the code clear.
TEST_F(ScsiDisk, UnknownOpcodeSenseNamesTheOpcode)
{
    auto refused_as_unknown = [&](std::initializer_list<uint8_t> cdb) {
        EXPECT_EQ(refused(disk, cdb), std::make_pair(CHECK, 5));
        // Fixed format, key 5, 10 more bytes, code 0x20.
        EXPECT_EQ(answer(disk, {0x03, 0, 0, 0, 32, 0}),
                  (std::vector<uint8_t>{0xf0, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0}));
        EXPECT_EQ(answer(disk, {0x03, 0, 0, 0, 18, 0}), (std::vector<uint8_t>{0xf0, 0, 0, 0}));
    };
    testing::internal::CaptureStderr();
    refused_as_unknown({0x41, 0, 0, 0, 0x22, 0xf8, 0, 0, 8, 0});
    refused_as_unknown({0xa3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    refused_as_unknown({0xc5, 0, 0, 0, 0, 0});
    testing::internal::GetCapturedStderr();
    // Told it has only 4 bytes, REQUEST SENSE answers the key alone.
    EXPECT_EQ(refused(disk, {0x41, 0, 0, 0, 0, 0, 0, 0, 8, 0}), std::make_pair(CHECK, 5));
    EXPECT_EQ(answer(disk, {0x03, 0, 0, 0, 4, 0}), (std::vector<uint8_t>{0xf0, 0, 5, 0}));
    EXPECT_EQ(refused(disk, {0x16, 1, 0, 0, 0, 0}), std::make_pair(CHECK, 5));
    EXPECT_EQ(answer(disk, {0x03, 0, 0, 0, 18, 0}), (std::vector<uint8_t>{0xf0, 0, 5, 0}));
}

TEST_F(ScsiDisk, ReadsInChunksOfTheRequestBuffer)
{
    // 300 sectors from sector 3: 256, then 44.
    EXPECT_EQ(host.send(disk, 1, {0x28, 0, 0, 0, 0, 3, 0, 0x01, 0x2c, 0}), 300 * 512);
    std::vector<uint8_t> data;
    EXPECT_EQ(host.read_all(disk, 1, &data), GOOD);
    ASSERT_EQ(data.size(), 300u * 512);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), drive.disk.data.begin() + 3 * 512));
    EXPECT_EQ(drive.disk.sectors, (std::vector<int>{256, 44}));
    // READ(6) with count 0 reads 256 blocks; a CD-ROM block is four sectors.
    EXPECT_EQ(host.send(disk, 2, {0x08, 0, 0, 0, 0, 0}), 256 * 512);
    host.cancel(disk, 2);
    EXPECT_EQ(host.send(rom, 2, {0x28, 0, 0, 0, 0, 99, 0, 0, 1, 0}), 2048);
    data.clear();
    EXPECT_EQ(host.read_all(rom, 2, &data), GOOD);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), cd.disk.data.begin() + 396 * 512));
}

TEST_F(ScsiDisk, RangesPastTheLastBlockAreHardwareErrors)
{
    struct Case {
        const char *what;
        std::initializer_list<uint8_t> cdb;
    } const cases[] = {
        {"start past the end", {0x28, 0, 0, 0, 0x04, 0x00, 0, 0, 1, 0}},
        {"end past the end", {0x28, 0, 0, 0, 0x03, 0xff, 0, 0, 2, 0}},
        {"write past the end", {0x2a, 0, 0, 0, 0x03, 0xf0, 0, 0, 0x20, 0}},
        {"bytes beyond 31 bits", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x40, 0, 0, 0, 0}},
        {"READ(12) of 2^32 - 1 blocks", {0xa8, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refused(disk, c.cdb), std::make_pair(CHECK, 4));
    }
    EXPECT_EQ(drive.disk.requests, 0);
    // The last block itself is fine.
    EXPECT_EQ(host.send(disk, 1, {0x28, 0, 0, 0, 0x03, 0xff, 0, 0, 1, 0}), 512);
    EXPECT_EQ(host.read_all(disk, 1, nullptr), GOOD);
}

TEST_F(ScsiDisk, WritesInChunksAndReadErrors)
{
    std::vector<uint8_t> data(300 * 512);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 13);
    EXPECT_EQ(host.send(disk, 4, {0x2a, 0, 0, 0, 0, 10, 0, 0x01, 0x2c, 0}), -300 * 512);
    EXPECT_EQ(host.write_all(disk, 4, data), GOOD);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), drive.disk.data.begin() + 10 * 512));
    EXPECT_EQ(host.send(disk, 5, {0x2a, 0, 0, 0, 0, 10, 0, 0, 0, 0}), 0);  // nothing to write
    EXPECT_EQ(host.status_now(), GOOD);

    // A failed read reports no data, then CHECK CONDITION with NO SENSE.
    drive.disk.read_error = -EIO;
    EXPECT_EQ(host.send(disk, 6, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 512);
    host.events.clear();
    disk->info->read_data(disk, 6);
    storagetest::run_bottom_halves();
    ASSERT_EQ(host.events.size(), 2u);
    EXPECT_EQ(host.events[0].reason, SCSI_REASON_DATA);
    EXPECT_EQ(host.events[0].arg, 0u);
    EXPECT_EQ(host.events[1].reason, SCSI_REASON_DONE);
    EXPECT_EQ(host.events[1].arg, uint32_t(CHECK));
    EXPECT_EQ(disk->sense, 0);
    drive.disk.read_error = 0;

    // A refused block request is a hardware error.
    drive.disk.refuse_from = drive.disk.requests;
    EXPECT_EQ(host.send(disk, 7, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 512);
    EXPECT_EQ(host.read_all(disk, 7, nullptr), CHECK);
    EXPECT_EQ(disk->sense, 4);
    drive.disk.refuse_from = -1;

    testing::internal::CaptureStderr();
    disk->info->read_data(disk, 77);
    EXPECT_EQ(disk->info->write_data(disk, 77), 1);
    EXPECT_EQ(disk->info->get_buf(disk, 77), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "scsi-disk: Bad read tag 0x4d\nscsi-disk: Bad write tag 0x4d\nscsi-disk: Bad buffer tag 0x4d\n");
}

TEST_F(ScsiDisk, WriteErrorsFollowTheErrorAction)
{
    std::vector<uint8_t> data(512, 0xa5);
    // report: a hardware error.
    drive.conf->on_write_error = DRIVE_ERROR_REPORT;
    drive.disk.write_error = -EIO;
    host.send(disk, 1, {0x2a, 0, 0, 0, 0, 1, 0, 0, 1, 0});
    EXPECT_EQ(host.write_all(disk, 1, data), CHECK);
    EXPECT_EQ(disk->sense, 4);
    // ignore: completes as if written.
    drive.conf->on_write_error = DRIVE_ERROR_IGNORE;
    host.send(disk, 2, {0x2a, 0, 0, 0, 0, 1, 0, 0, 1, 0});
    EXPECT_EQ(host.write_all(disk, 2, data), GOOD);
    // enospc with another error: reported.
    drive.conf->on_write_error = DRIVE_ERROR_STOP_ENOSPC;
    host.send(disk, 3, {0x2a, 0, 0, 0, 0, 1, 0, 0, 1, 0});
    EXPECT_EQ(host.write_all(disk, 3, data), CHECK);

    // enospc with -ENOSPC: the machine stops, the write completes only after it runs again.
    vm_start();
    drive.disk.write_error = -ENOSPC;
    host.send(disk, 4, {0x2a, 0, 0, 0, 0, 2, 0, 0, 1, 0});
    EXPECT_EQ(host.write_all(disk, 4, data), -1);
    EXPECT_FALSE(vm_running);
    EXPECT_TRUE(host.events.empty());
    drive.disk.write_error = 0;
    vm_start();
    storagetest::run_bottom_halves();
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].reason, SCSI_REASON_DONE);
    EXPECT_EQ(host.events[0].arg, uint32_t(GOOD));
    EXPECT_EQ(drive.disk.data[2 * 512], 0xa5);
}

TEST_F(ScsiDisk, ATagInUseCancelsTheOldRequest)
{
    EXPECT_EQ(host.send(disk, 1, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 512);
    disk->info->read_data(disk, 1);  // at the block layer
    testing::internal::CaptureStderr();
    EXPECT_EQ(host.send(disk, 1, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}), 512);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "scsi-disk: Tag 0x1 already in use\n");
    EXPECT_EQ(drive.disk.pending, 0);
    std::vector<uint8_t> data;
    EXPECT_EQ(host.read_all(disk, 1, &data), GOOD);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), drive.disk.data.begin() + 512));
}

} // namespace
