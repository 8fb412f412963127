// "usb-storage" driven by bulk packets as a host's mass-storage driver sends them: command and
// status wrappers, data stages that wait for the SCSI disk, short transfers, direction mismatches,
// protocol errors, cancel, the class requests and the disk: parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "block/drive.h"
#include "scsi_test_util.h"
#include "usb_test_util.h"

using namespace usbtest;

namespace {

// 64 sectors of 512 bytes make a 32 KiB disk. The number doubles as the first block address past
// the end, and it must fit one byte because a test puts it straight into a command block.
constexpr int SECTORS = 64;

// A packet the device may answer later: its completion is recorded.
struct Pending {
    USBRequestPacket p{};
    std::vector<uint8_t> buf;
    // A counter and not a flag, so that a packet completed twice shows as 2.
    int completions = 0;

    // The packet keeps pointers to buf and to this object, so a Pending must not be copied or
    // moved and has to outlive the transfer, until it is completed or cancelled.
    Pending(int pid, int ep, int len) : buf(size_t(len))
    {
        p.pid = pid;
        p.devep = uint8_t(ep);
        p.data = buf.data();
        p.len = len;
        // The lambda captures nothing, so it converts to the plain function pointer the packet
        // wants; the object comes back through complete_opaque.
        p.complete_cb = [](USBRequestPacket *, void *opaque) { static_cast<Pending *>(opaque)->completions++; };
        p.complete_opaque = this;
    }
};

// A storage device on its own root ports, backed by a disk in memory. The helpers play the host's
// side of one command: send_cbw, then read_in or write_out for the data stage if there is one,
// then read_csw. The device expects that order, and a stage left out makes the next helper fail.
struct Msd : testing::Test {
    RootPorts root{2};
    scsitest::ScsiDrive *drive = new scsitest::ScsiDrive(SECTORS, 0, 0);
    USBDeviceState *dev = nullptr;

    void SetUp() override
    {
        dev = usb_create(&root.bus, "usb-storage");
        // The drive is set between create and init, so that init finds its backing disk in place.
        odev_prop_set_drive(&dev->odev, "drive", drive->conf);
        ASSERT_EQ(odev_init(&dev->odev), 0);
        usb_send_msg(dev, USB_MSG_RESET);
    }
    void TearDown() override
    {
        // Deferred disk work runs first, while the device, the disk and the packets' targets still
        // exist. Only then is the disk detached, the device destroyed and the disk deleted.
        storagetest::run_bottom_halves();
        // The test disk is not the block device's to free.
        drive->bs->driver = nullptr;
        drive->bs->driver_state = nullptr;
        odev_destroy(&dev->odev);
        delete drive;
    }
    // Returns the live contents, not a copy. A test that wants to show that nothing was written
    // takes its own copy first.
    std::vector<uint8_t> &disk() { return drive->disk.data; }

    // Builds the 31-byte command wrapper: signature, tag at byte 4, data length at 8, direction at
    // 12, LUN at 13, command length at 14 and the command from 15 on, which leaves room for 16
    // command bytes. The result is the device's answer, 31 when the wrapper was taken. size may be
    // less than 31 but not more, as the buffer ends there.
    int send_cbw(uint32_t tag, uint32_t data_len, bool in, std::initializer_list<uint8_t> cdb, int lun = 0,
                 int size = 31)
    {
        std::vector<uint8_t> cbw(31, 0);
        const uint8_t head[] = {0x55, 0x53, 0x42, 0x43};
        std::copy(head, head + 4, cbw.begin());
        // Tag and length go out lowest byte first: a length of 4096 (0x1000) becomes 00 10 00 00
        // at bytes 8 to 11.
        for (int i = 0; i < 4; i++) {
            cbw[size_t(4 + i)] = uint8_t(tag >> (8 * i));
            cbw[size_t(8 + i)] = uint8_t(data_len >> (8 * i));
        }
        cbw[12] = in ? 0x80 : 0;
        cbw[13] = uint8_t(lun);
        cbw[14] = uint8_t(cdb.size());
        std::copy(cdb.begin(), cdb.end(), cbw.begin() + 15);
        return packet(dev, USB_TOKEN_OUT, 0, 2, cbw.data(), size);
    }
    // Bulk IN packets of 64 bytes until len bytes came, waiting for the disk where one is deferred.
    std::vector<uint8_t> read_in(int len)
    {
        std::vector<uint8_t> out;
        while (int(out.size()) < len) {
            // The last packet asks only for what is left, so the helper does not run into the
            // status that follows the data.
            Pending in(USB_TOKEN_IN, 1, std::min(64, len - int(out.size())));
            int ret = dev->info->handle_packet(dev, &in.p);
            // A deferred packet is finished by the disk's bottom halves, and the number of bytes
            // moved is then in the packet's len, not in the return value.
            if (ret == USB_RET_ASYNC) {
                storagetest::run_bottom_halves();
                EXPECT_EQ(in.completions, 1);
                ret = in.p.len;
            }
            // A stall, a NAK or an empty answer adds no bytes, so without the break the loop would
            // not end.
            if (ret <= 0) {
                ADD_FAILURE() << "IN answered " << ret;
                break;
            }
            out.insert(out.end(), in.buf.begin(), in.buf.begin() + ret);
        }
        return out;
    }
    // Sends the data stage in packets of up to 64 bytes and returns how many of them had to wait
    // for the disk. Zero means that the device took all the data without disk work.
    int write_out(const std::vector<uint8_t> &data)
    {
        int deferred = 0;
        for (size_t pos = 0; pos < data.size(); pos += 64) {
            Pending out(USB_TOKEN_OUT, 2, int(std::min<size_t>(64, data.size() - pos)));
            std::copy(data.begin() + long(pos), data.begin() + long(pos) + out.p.len, out.buf.begin());
            int ret = dev->info->handle_packet(dev, &out.p);
            if (ret == USB_RET_ASYNC) {
                deferred++;
                storagetest::run_bottom_halves();
                EXPECT_EQ(out.completions, 1);
                ret = out.p.len;
            }
            EXPECT_EQ(ret, out.p.len);
        }
        return deferred;
    }
    // The 13-byte status wrapper taken apart: three little-endian words and the status byte.
    // residue is the part of the announced data length that was not moved.
    struct Csw {
        uint32_t sig, tag, residue;
        int status;
    };
    Csw read_csw()
    {
        Pending in(USB_TOKEN_IN, 1, 13);
        int ret = dev->info->handle_packet(dev, &in.p);
        // The status itself can be deferred when the command is still running after its last data
        // packet.
        if (ret == USB_RET_ASYNC) {
            storagetest::run_bottom_halves();
            EXPECT_EQ(in.completions, 1);
            ret = in.p.len;
        }
        EXPECT_EQ(ret, 13);
        // Each byte is widened to uint32_t before the shift; as a plain int, a byte of 0x80 or
        // more shifted by 24 would run into the sign bit.
        auto le32 = [&](int o) {
            return uint32_t(in.buf[size_t(o)]) | uint32_t(in.buf[size_t(o + 1)]) << 8 |
                   uint32_t(in.buf[size_t(o + 2)]) << 16 | uint32_t(in.buf[size_t(o + 3)]) << 24;
        };
        return {le32(0), le32(4), le32(8), in.buf[12]};
    }
};

TEST_F(Msd, ReadWaitsForTheDiskThenReportsStatus)
{
    // In a READ(10) bytes 2 to 5 are the block address and bytes 7 and 8 the count: block 8, 8
    // blocks, so 8 * 512 = 4096 bytes, which has to agree with the wrapper's length.
    ASSERT_EQ(send_cbw(0x11, 4096, true, {0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0}), 31);
    // The first IN is deferred until the read completes.
    Pending first(USB_TOKEN_IN, 1, 64);
    // The packet is handed over directly and not through read_in, because the test has to look at
    // it between the deferral and the completion.
    ASSERT_EQ(dev->info->handle_packet(dev, &first.p), USB_RET_ASYNC);
    EXPECT_EQ(first.completions, 0);
    storagetest::run_bottom_halves();
    ASSERT_EQ(first.completions, 1);
    EXPECT_EQ(first.p.len, 64);
    std::vector<uint8_t> got(first.buf.begin(), first.buf.end());
    std::vector<uint8_t> rest = read_in(4096 - 64);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), disk().begin() + 8 * 512));
    Csw csw = read_csw();
    // The bytes 55 53 42 53, "USBS", read as a little-endian word.
    EXPECT_EQ(csw.sig, 0x53425355u);
    EXPECT_EQ(csw.tag, 0x11u);
    EXPECT_EQ(csw.residue, 0u);
    EXPECT_EQ(csw.status, 0);
}

TEST_F(Msd, WriteEndsWithAStatusReadThatWaits)
{
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(0xa5 ^ i);
    // WRITE(10) to block 3 for 2 blocks, matching the 1024 bytes of data.
    ASSERT_EQ(send_cbw(7, 1024, false, {0x2a, 0, 0, 0, 0, 3, 0, 0, 2, 0}), 31);
    write_out(data);
    Csw csw = read_csw();
    EXPECT_EQ(csw.tag, 7u);
    EXPECT_EQ(csw.status, 0);
    EXPECT_EQ(csw.residue, 0u);
    // The disk is compared only after the status came, as the status is what tells the host that
    // the write is done.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), disk().begin() + 3 * 512));
}

TEST_F(Msd, CommandsWithoutDataAndShortTransfers)
{
    // TEST UNIT READY: the status is there at once.
    ASSERT_EQ(send_cbw(1, 0, false, {0x00, 0, 0, 0, 0, 0}), 31);
    uint8_t buf[13];
    // This uses packet() and not read_csw(), so a deferred status would fail the test instead of
    // being waited for.
    ASSERT_EQ(packet(dev, USB_TOKEN_IN, 0, 1, buf, 13), 13);
    EXPECT_EQ(buf[12], 0);

    // INQUIRY answers 36 bytes of a 64-byte stage: the rest of the packet is zeros and the
    // status counts what did not come.
    ASSERT_EQ(send_cbw(2, 64, true, {0x12, 0, 0, 0, 36, 0}), 31);
    std::vector<uint8_t> got = read_in(64);
    EXPECT_EQ(std::string(got.begin() + 8, got.begin() + 12), "ORVA");
    EXPECT_TRUE(std::all_of(got.begin() + 36, got.end(), [](uint8_t b) { return b == 0; }));
    Csw csw = read_csw();
    // 64 bytes announced less 36 answered leaves 28.
    EXPECT_EQ(csw.residue, 28u);
    EXPECT_EQ(csw.status, 0);

    // A read past the disk fails: status 1 and the whole stage as residue; sense data follow.
    ASSERT_EQ(send_cbw(3, 512, true, {0x28, 0, 0, 0, 0, SECTORS, 0, 0, 1, 0}), 31);
    // Block 64 is the first one past the end. The host still gets the 512 bytes it announced,
    // filled with zeros, so that the stage ends and the status can be read.
    got = read_in(512);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }));
    csw = read_csw();
    EXPECT_EQ(csw.status, 1);
    EXPECT_EQ(csw.residue, 512u);
}

TEST_F(Msd, DirectionMismatchMovesNoDeviceData)
{
    std::vector<uint8_t> before = disk();
    // A read command under an OUT wrapper: the guest's bytes must not reach the disk.
    ASSERT_EQ(send_cbw(5, 512, false, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 31);
    // The device has to accept the bytes to keep the protocol in step, but a count of 0 shows that
    // none of the packets waited for the disk.
    EXPECT_EQ(write_out(std::vector<uint8_t>(512, 0xee)), 0);
    Csw csw = read_csw();
    EXPECT_EQ(csw.status, 1);
    EXPECT_EQ(csw.residue, 512u);
    EXPECT_EQ(disk(), before);

    // A write command under an IN wrapper: the host gets zeros, not a buffer never filled.
    ASSERT_EQ(send_cbw(6, 512, true, {0x2a, 0, 0, 0, 0, 1, 0, 0, 1, 0}), 31);
    std::vector<uint8_t> got = read_in(512);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }));
    csw = read_csw();
    EXPECT_EQ(csw.status, 1);
    EXPECT_EQ(csw.residue, 512u);
    EXPECT_EQ(disk(), before);

    // The device goes on with the next command.
    ASSERT_EQ(send_cbw(8, 512, true, {0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0}), 31);
    got = read_in(512);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), disk().begin() + 2 * 512));
    EXPECT_EQ(read_csw().status, 0);
}

TEST_F(Msd, ProtocolErrorsStall)
{
    struct Case {
        int size, lun;
        uint8_t sig0;
        const char *message;
    };
    // Each row breaks one field and leaves the others valid, so the message tells which check
    // fired. The bad signature is the bytes 00 53 42 43 read as a little-endian word, hence
    // 43425300.
    const Case cases[] = {
        {30, 0, 0x55, "usb-msd: Bad CBW size"},
        {31, 1, 0x55, "usb-msd: Bad LUN 1\n"},
        {31, 0, 0x00, "usb-msd: Bad signature 43425300\n"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> cbw = {c.sig0, 0x53, 0x42, 0x43};
        cbw.resize(31);
        cbw[13] = uint8_t(c.lun);
        testing::internal::CaptureStderr();
        EXPECT_EQ(packet(dev, USB_TOKEN_OUT, 0, 2, cbw.data(), c.size), USB_RET_STALL) << c.message;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    uint8_t buf[64];
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 1, buf, 13), USB_RET_STALL);   // no status due
    EXPECT_EQ(packet(dev, USB_TOKEN_OUT, 0, 1, buf, 31), USB_RET_STALL);  // wrong endpoint
    // A command without data makes a status due, so the stall that follows comes from the length
    // of 12 alone and not from a missing status.
    ASSERT_EQ(send_cbw(9, 0, false, {0x00}), 31);
    EXPECT_EQ(packet(dev, USB_TOKEN_IN, 0, 1, buf, 12), USB_RET_STALL);   // too short for the status
}

TEST_F(Msd, CancelledPacketIsNeverCompleted)
{
    ASSERT_EQ(send_cbw(0x20, 512, true, {0x28, 0, 0, 0, 0, 4, 0, 0, 1, 0}), 31);
    Pending in(USB_TOKEN_IN, 1, 64);
    ASSERT_EQ(dev->info->handle_packet(dev, &in.p), USB_RET_ASYNC);
    // The cancel callback is filled in by the device when it defers the packet, and the host side
    // may use it from then on.
    ASSERT_NE(in.p.cancel_cb, nullptr);
    in.p.cancel_cb(&in.p, in.p.cancel_opaque);
    // The bottom halves run after the cancel on purpose: a completion still on its way would be
    // counted here.
    storagetest::run_bottom_halves();
    EXPECT_EQ(in.completions, 0);
    // The Bulk-Only reset request brings the device back to waiting for a command.
    EXPECT_EQ(control(dev, 0, 0x00, 0xff, 0, 0, 0).status, 0);
    ASSERT_EQ(send_cbw(0x21, 512, true, {0x28, 0, 0, 0, 0, 4, 0, 0, 1, 0}), 31);
    std::vector<uint8_t> got = read_in(512);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), disk().begin() + 4 * 512));
    // The new tag shows that the status belongs to the second command and is not left over from
    // the cancelled one with tag 0x20.
    EXPECT_EQ(read_csw().tag, 0x21u);
}

TEST_F(Msd, DescriptorsAndClassRequests)
{
    ControlResult d = control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18);
    ASSERT_EQ(d.data.size(), 18u);
    EXPECT_EQ(d.data[14], 1);
    // The configuration comes with its interface and endpoints: 9 + 9 + 7 + 7 = 32 bytes. The
    // interface starts at 9, so its class is at 9 + 5 = 14 and its protocol at 9 + 7 = 16.
    ControlResult c = control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0200, 0, 255);
    ASSERT_EQ(c.data.size(), 32u);
    EXPECT_EQ(c.data[14], 0x08);   // mass storage
    EXPECT_EQ(c.data[16], 0x50);   // bulk-only
    ControlResult s = control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0302, 0x409, 255);
    // Two header bytes and 18 characters of two bytes each, so the first character is at byte 2.
    ASSERT_EQ(s.data.size(), 2u + 2 * 18);
    EXPECT_EQ(s.data[2], 'O');
    EXPECT_EQ(control(dev, 0, 0x80, USB_REQ_GET_DESCRIPTOR, 0x0304, 0, 255).status, USB_RET_STALL);
    // The highest-LUN request with request type 0 answers; the class-type forms stall.
    EXPECT_EQ(control(dev, 0, 0x00, 0xfe, 0, 0, 0).status, 0);
    EXPECT_EQ(control(dev, 0, 0xa1, 0xfe, 0, 0, 1).status, USB_RET_STALL);
    EXPECT_EQ(control(dev, 0, 0x21, 0xff, 0, 0, 0).status, USB_RET_STALL);
    EXPECT_EQ(control(dev, 0, 0x02, USB_REQ_CLEAR_FEATURE, 0, 0x02, 0).status, USB_RET_STALL);
    EXPECT_EQ(control(dev, 0, 0x02, USB_REQ_CLEAR_FEATURE, 0, 0x81, 0).status, 0);
}

// This test does not use the Msd fixture: the text form finds its bus by itself, and the fixture's
// root would be a second candidate.
TEST(MsdLegacy, DiskTextMakesADriveAndTheDevice)
{
    RootPorts root(2);
    ASSERT_EQ(usb_bus_find(-1), &root.bus) << "another test left a USB bus behind";
    // Block formats are registered once per process, so this depends on whether an earlier test
    // already did it.
    if (!bdrv_find_format("raw"))
        bdrv_init();
    char path[] = "/tmp/orva-msd-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    // Has to come after mkstemp, which replaces the XXXXXX in path. The option stands between the
    // first two colons and the rest is the file name.
    std::string text = std::string("disk:format=raw:") + path;
    testing::internal::CaptureStderr();
    USBDeviceState *dev = usb_legacy_device_add(text.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(dev, nullptr) << err;
    EXPECT_STREQ(dev->info->odev.name, "usb-storage");
    // The legacy text names no drive, so the id is one the device code makes up: usb0 for this
    // one.
    DriveConfig *drive = drive_lookup_by_id("usb0");
    ASSERT_NE(drive, nullptr);
    EXPECT_STREQ(drive->bdrv->driver->format_name, "raw");
    odev_destroy(&dev->odev);
    unlink(path);

    struct Case {
        const char *text, *message;
    };
    // The third row has a valid option but nothing after it, so it ends in the same message as the
    // empty text. The unknown option is reported with everything that follows it.
    const Case cases[] = {
        {"disk:", "block device specification needed\n"},
        {"disk:bogus=1:/tmp/x", "unrecognized USB mass-storage option bogus=1:/tmp/x\n"},
        {"disk:format=raw:", "block device specification needed\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(usb_legacy_device_add(c.text), nullptr) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.text;
    }
    // Covers both halves of the test: the destroyed device gave its port back, and the rejected
    // texts did not take one.
    EXPECT_EQ(root.bus.nused, 0);
}

}  // namespace
