// The IDE channel model driven through its register handlers: task-file rules, SMART, the drive
// error actions with stop and restart, ATAPI medium change through the block layer, and saved
// states taken mid-PIO and mid-DMA, with crafted streams refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

#include "core/settings.h"
#include "hw/ide/internal.h"
#include "hw/storage/cdrom.h"
#include "pc_test_util.h"
#include "storage_test_util.h"

using namespace storagetest;

namespace {

// The descriptor table and the data buffer are fixed places in guest RAM, far enough apart that
// the transfers of up to 1024 bytes used here never overwrite the table.
constexpr uint32_t PRD_ADDR = 0x8000;
constexpr uint32_t DATA_ADDR = 0x40000;

// One channel with its bus-master block, set up as the PCI controller does, without ports.
struct Channel {
    // bus and bm point at each other, and the interrupt line carries the address of this object,
    // so a Channel has to stay where it was constructed: a copy would still refer to the original.
    IDEBus bus{};
    BMDMAState bm{};
    IrqLine **irq = irq_allocate_lines(set_level, this, 1);
    // Initialised before the constructor body runs, so a level change made by ide_bus_setup is
    // kept.
    int level = 0;

    Channel(DriveConfig *d0, DriveConfig *d1)
    {
        bus.bmdma = &bm;
        bm.bus = &bus;
        // Zero-initialisation would leave unit 0, which names the first position; a channel with
        // no transfer must hold the "none" value.
        bm.unit = IDE_UNIT_NONE;
        ide_bus_setup(&bus, d0, d1, irq[0]);
    }
    static void set_level(void *opaque, int, int level) { static_cast<Channel *>(opaque)->level = level; }

    IDEDriveState &drive(int unit) { return bus.ifs[unit]; }
    void reg(int r, uint8_t v) { ide_tf_write(&bus, uint32_t(r), v); }
    uint8_t reg(int r) { return uint8_t(ide_tf_read(&bus, uint32_t(r))); }
    // Reading register 7 also acknowledges the interrupt and lowers level. Where the line must
    // stay as it is, the tests use ide_altstatus_read instead.
    uint8_t status() { return reg(7); }
    uint16_t data() { return uint16_t(ide_data_read16(&bus, 0)); }
    void data(uint16_t v) { ide_data_write16(&bus, 0, v); }
    // Fills the task file but issues nothing; the caller writes the command to register 7
    // afterwards. The top four address bits share register 6 with the unit: unit 1 and lba
    // 0x1234567 give 0xF1 there, then 0x67, 0x45 and 0x23 in registers 3 to 5.
    void lba28(int unit, uint32_t lba, uint8_t count)
    {
        reg(6, uint8_t(0xE0 | unit << 4 | (lba >> 24 & 0x0F)));
        reg(2, count);
        reg(3, uint8_t(lba));
        reg(4, uint8_t(lba >> 8));
        reg(5, uint8_t(lba >> 16));
    }
    // Word i carries base + i modulo 65536, so data from different calls can be told apart on the
    // disk. 256 words make one sector.
    void write_words(int n, uint16_t base)
    {
        for (int i = 0; i < n; i++)
            data(uint16_t(base + i));
    }
    // One PRD entry over guest RAM at DATA_ADDR, then START (direction bit for reads).
    void start_dma(uint32_t bytes, bool read)
    {
        uint8_t *ram = guest_memory();
        // The second word holds the byte count in its low 16 bits and the end-of-table mark in bit
        // 31: 1024 bytes give 0x80000400. A count of 65536 would be stored as 0, which the PRD
        // format reads as 64 KiB.
        uint32_t e[2] = {DATA_ADDR, (bytes & 0xFFFF) | 0x80000000u};
        memcpy(ram + PRD_ADDR, e, 8);
        bmdma_prd_addr_writel(&bm, 4, PRD_ADDR);
        // Bit 0 is START and bit 3 the direction, set when the disk is read into memory. The
        // transfer may stay pending after this call; run_bottom_halves lets it complete.
        bmdma_command_write(&bm, 0, read ? 0x09 : 0x01);
    }
};

struct Ide : ::testing::Test {
    uint8_t *ram = guest_memory();
};

TEST_F(Ide, RegistersWithoutDrivesAndSelectRules)
{
    Channel empty(nullptr, nullptr);
    EXPECT_EQ(empty.reg(0), 0xFF);
    for (int r = 1; r <= 7; r++)
        EXPECT_EQ(empty.reg(r), 0) << "register " << r;
    EXPECT_EQ(ide_altstatus_read(&empty.bus, 0), 0u);

    TestDrive disk(64);
    Channel ch(&disk.config, nullptr);
    // One write to register 6 reaches both positions: each keeps its own unit bit, so 0xE0 is
    // stored as 0xE0 in the master and 0xF0 in the slave.
    ch.reg(6, 0xE0);
    EXPECT_EQ(ch.drive(0).select, 0xE0);
    EXPECT_EQ(ch.drive(1).select, 0xF0);
    // A write to another task-file register drops bit 7 of select in both positions: 0xE0 becomes
    // 0x60 and 0xF0 becomes 0x70.
    ch.reg(2, 5);
    EXPECT_EQ(ch.drive(0).select, 0x60);
    EXPECT_EQ(ch.drive(1).select, 0x70);
    // The empty slave reads 0 in error and status.
    ch.reg(6, 0xB0);
    EXPECT_EQ(ch.status(), 0);
    EXPECT_EQ(ch.reg(1), 0);
}

TEST_F(Ide, StatusReadsLowerTheInterruptAndCommandsWaitForDrq)
{
    TestDrive disk(64);
    Channel ch(&disk.config, nullptr);
    ch.lba28(0, 1, 2);
    ch.reg(7, 0x20);
    EXPECT_EQ(ch.level, 1);
    // The alternate status shows the same ready-with-data value, 0x58, but leaves the interrupt
    // raised; the status read further down is what lowers it.
    EXPECT_EQ(ide_altstatus_read(&ch.bus, 0), 0x58u);
    EXPECT_EQ(ch.level, 1);
    ch.reg(7, 0xEC);  // ignored while DRQ is set
    // The command started at sector 1, so the first word comes from byte 512, low byte first.
    // Getting it here shows that the IDENTIFY did not replace the buffer.
    EXPECT_EQ(ch.data(), uint16_t(disk.disk.data[512] | disk.disk.data[513] << 8));
    EXPECT_EQ(ch.status(), 0x58);
    EXPECT_EQ(ch.level, 0);
}

TEST_F(Ide, SmartSelfTestLogWrapsAndPagesCarryTheirChecksum)
{
    TestDrive disk(64);
    Channel ch(&disk.config, nullptr);
    // 0x4F and 0xC2 in the cylinder registers are the signature ATA requires of SMART commands.
    // They are written again for each call because the registers are shared with other commands.
    auto smart = [&](uint8_t feature, uint8_t sector) {
        ch.reg(1, feature);
        ch.reg(3, sector);
        ch.reg(4, 0x4F);
        ch.reg(5, 0xC2);
        ch.reg(7, 0xB0);
    };
    for (int i = 0; i < 22; i++)
        smart(0xD4, uint8_t(i % 3));
    // A count of 1 after 22 self-tests means the log took 21 entries and then started over.
    EXPECT_EQ(ch.drive(0).selftest_count, 1);
    EXPECT_EQ(ch.drive(0).selftest_log[2], 21 % 3);  // entry 1 rewritten by the 22nd test
    smart(0xD5, 0x06);
    ASSERT_EQ(ch.status(), 0x58);
    uint8_t page[512];
    // The whole page has to be drained: while DRQ is set, the SMART command that follows would be
    // ignored. Words arrive low byte first.
    for (int i = 0; i < 256; i++) {
        uint16_t w = ch.data();
        page[2 * i] = uint8_t(w);
        page[2 * i + 1] = uint8_t(w >> 8);
    }
    // The last byte of the page is chosen so that all 512 bytes add up to 0 modulo 256.
    uint8_t sum = 0;
    for (uint8_t b : page)
        sum = uint8_t(sum + b);
    EXPECT_EQ(sum, 0);
    // Byte 508 of the log page is the index of the latest entry, matching selftest_count above.
    EXPECT_EQ(page[508], 1);
    smart(0xD3, 0);
    EXPECT_EQ(ch.status(), 0x41);
}

// The IDENTIFY page is built once: a later SET MULTIPLE is not seen in word 59, while SET
// FEATURES 0x03 edits the cached transfer-mode words.
TEST_F(Ide, IdentifyPageIsCachedAndTransferModesEditIt)
{
    TestDrive disk(64);
    Channel ch(&disk.config, nullptr);
    // Reads all 256 words so that DRQ falls; otherwise the next command would be ignored and later
    // reads would return the rest of this page.
    auto identify = [&] {
        std::vector<uint16_t> page;
        ch.reg(6, 0xA0);
        ch.reg(7, 0xEC);
        for (int i = 0; i < 256; i++)
            page.push_back(ch.data());
        return page;
    };
    auto command = [&](uint8_t code, uint8_t feature, uint8_t count) {
        ch.reg(1, feature);
        ch.reg(2, count);
        ch.reg(7, code);
        return ch.status();
    };
    EXPECT_EQ(command(0xC6, 0, 8), 0x50);
    // The low byte is the sector count per block, here 8, and bit 8 marks it as valid. The first
    // identify() fixes the page, so the later setting of 4 still reads as 8.
    EXPECT_EQ(identify()[59], 0x0108);
    EXPECT_EQ(command(0xC6, 0, 4), 0x50);
    EXPECT_EQ(identify()[59], 0x0108);
    // The count byte holds the kind of mode in its upper five bits and the mode number in the
    // lower three: 0x42 is kind 8, mode 2, while 0x22 further down is kind 4, mode 2.
    EXPECT_EQ(command(0xEF, 0x03, 0x42), 0x50);  // Ultra DMA mode 2
    std::vector<uint16_t> page = identify();
    EXPECT_EQ(page[62], 0x0007);
    EXPECT_EQ(page[63], 0x0007);
    // The low byte lists the supported modes 0 to 5 and the high byte the selected one: mode 2
    // sets bit 8 + 2, so 0x003F becomes 0x043F. Word 63 works the same way and has no selected bit
    // while Ultra DMA is chosen.
    EXPECT_EQ(page[88], 0x043F);
    EXPECT_EQ(command(0xEF, 0x03, 0x22), 0x50);  // multiword DMA mode 2
    EXPECT_EQ(identify()[63], 0x0407);
    EXPECT_EQ(command(0xEF, 0x03, 0x18), 0x41);  // kind 3 is no transfer mode
    EXPECT_EQ(command(0xEF, 0x77, 0), 0x41);
}

// 48-bit counts: both count bytes 0 mean 65536; READ NATIVE MAX ADDRESS EXT puts the last
// sector into all six address bytes.
TEST_F(Ide, Lba48CountsAndNativeMaxAddress)
{
    TestDrive disk(64);
    Channel ch(&disk.config, nullptr);
    ch.reg(6, 0x40);
    // A 48-bit command takes its count from two writes to the same register, high byte first.
    // Writing 1 and then 0, as below, therefore gives 0x0100, or 256 sectors.
    for (int i = 0; i < 2; i++)
        ch.reg(2, 0);
    // READ VERIFY SECTORS EXT moves no data, so the decoded count can be inspected in nsector
    // straight after the command.
    ch.reg(7, 0x42);
    EXPECT_EQ(ch.status(), 0x50);
    EXPECT_EQ(ch.drive(0).nsector, 65536u);
    ch.reg(2, 1);
    ch.reg(2, 0);
    ch.reg(7, 0x42);
    EXPECT_EQ(ch.drive(0).nsector, 256u);
    ch.reg(7, 0x27);
    // The disk has 64 sectors, numbered from 0, so the last address is 63.
    EXPECT_EQ(ide_tf_get_sector(&ch.drive(0)), 63);
    EXPECT_EQ(ch.reg(3), 63);
}

// With -win2k-hack every 16th write interrupt comes 1 ms late, from the drive's timer.
TEST_F(Ide, Win2kHackDelaysEverySixteenthWriteInterrupt)
{
    TestDrive disk(64);
    Channel ch(&disk.config, nullptr);
    // A global setting that must be put back at the end. The checks in between are all EXPECT: an
    // ASSERT returning early would leave the hack on for later tests.
    settings.win2k_hack = 1;
    ch.lba28(0, 0, 32);
    ch.reg(7, 0x30);
    std::vector<int> late;
    for (int chunk = 1; chunk <= 32; chunk++) {
        // Without this read, level could still be 1 from the chunk before, and a late interrupt
        // would go unnoticed.
        ch.status();  // acknowledges the previous interrupt
        ch.write_words(256, uint16_t(chunk));
        if (!ch.level) {
            late.push_back(chunk);
            EXPECT_TRUE(timer_is_armed(ch.drive(0).irq_delay_timer));
            // The timer is disarmed and its callback called by hand, so the test neither waits for
            // the clock nor gets the same interrupt a second time.
            timer_cancel(ch.drive(0).irq_delay_timer);
            ide_irq_delay_timer_cb(&ch.drive(0));
            EXPECT_EQ(ch.level, 1);
        }
    }
    settings.win2k_hack = 0;
    EXPECT_EQ(late, (std::vector<int>{16, 32}));
    EXPECT_EQ(ch.status(), 0x50);
}

// The error actions, for PIO and DMA, reads and writes: report aborts, ignore goes on, the stop
// actions keep the request and run it again when the machine continues.
struct ErrorCase {
    // Becomes the end of the generated test's name, so it must be unique and made of characters
    // valid in an identifier.
    const char *name;
    bool dma, read;
    DriveErrorAction action;
    // Negative errno that the test disk returns for the failing direction.
    int error;
    enum { REPORT, IGNORE, STOP } outcome;
};

class IdeErrorActions : public Ide, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(IdeErrorActions, FollowTheDriveConfiguration)
{
    const ErrorCase &c = GetParam();
    TestDrive disk(64);
    (c.read ? disk.config.on_read_error : disk.config.on_write_error) = c.action;
    Channel ch(&disk.config, nullptr);
    (c.read ? disk.disk.read_error : disk.disk.write_error) = c.error;
    // Known contents for a DMA write, so that the disk can later be compared with guest RAM. 1024
    // bytes are the two sectors of the request.
    memset(ram + DATA_ADDR, 0x77, 1024);
    std::vector<uint8_t> before = disk.disk.data;

    ch.lba28(0, 10, 2);
    if (c.dma) {
        ch.reg(7, c.read ? 0xC8 : 0xCA);
        ch.start_dma(1024, c.read);
        run_bottom_halves();
    } else {
        ch.reg(7, c.read ? 0x20 : 0x30);
        // A PIO write reaches the disk once a full sector has been handed over, so the error needs
        // 256 words first. A PIO read fails on the command itself.
        if (!c.read)
            ch.write_words(256, 0x1000);
    }
    // The state kept for a restart: one bit for the kind of transfer, plus the direction bit for
    // reads. A DMA write has neither the PIO bit nor the read bit.
    uint8_t retry = uint8_t((c.dma ? BM_STATUS_DMA_RETRY : BM_STATUS_PIO_RETRY) | (c.read ? BM_STATUS_RETRY_READ : 0));
    switch (c.outcome) {
    case ErrorCase::REPORT:
        EXPECT_EQ(ch.status(), 0x41);
        EXPECT_EQ(ch.reg(1), 0x04);
        // A reported error must leave no retry bit behind, or continuing the machine would run a
        // command the guest has already seen fail.
        EXPECT_EQ(ch.bm.status & (BM_STATUS_DMA_RETRY | BM_STATUS_PIO_RETRY), 0);
        return;
    case ErrorCase::IGNORE:
        EXPECT_NE(ch.status() & 0x01, 0x01);
        return;
    case ErrorCase::STOP: break;
    }
    // 0x38 covers the three retry bits, so this also catches a wrong extra one.
    EXPECT_EQ(ch.bm.status & 0x38, retry);
    EXPECT_EQ(ch.bm.unit, 0);
    EXPECT_EQ(disk.disk.data, before);  // nothing moved yet

    // Continue with the medium fixed: the request runs again and the command completes.
    disk.disk.read_error = disk.disk.write_error = 0;
    // Called directly in place of the machine's change to the running state; the bottom halves
    // then carry out the kept request.
    bmdma_restart_on_run(&ch.bm, 1, 0);
    run_bottom_halves();
    EXPECT_EQ(ch.bm.status & 0x38, 0);
    if (!c.dma) {
        // The error struck before any word was read, so both sectors, 512 words, are still to
        // come.
        if (c.read) {
            for (int i = 0; i < 512; i++)
                ch.data();
        } else {
            // The first sector was kept in the drive's buffer and written by the restart. What
            // remains is the second sector's 256 words.
            ch.write_words(256, 0x2000);
        }
    }
    run_bottom_halves();
    EXPECT_EQ(ch.status(), 0x50);
    EXPECT_EQ(ch.drive(0).nsector, 0u);
    if (!c.read) {
        EXPECT_NE(disk.disk.data, before);
    }
    if (c.dma) {  // the guest buffer and the disk agree, whichever way the data went
        EXPECT_EQ(0, memcmp(ram + DATA_ADDR, &disk.disk.data[10 * 512], 1024));
    }
}

constexpr int NOSPC = -ENOSPC, IOERR = -EIO;
// The action that stops on ENOSPC appears with both errors: -ENOSPC keeps the request, while -EIO
// under the same action is reported to the guest.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdeErrorActions,
    ::testing::Values(ErrorCase{"PioWriteEnospcStops", false, false, DRIVE_ERROR_STOP_ENOSPC, NOSPC, ErrorCase::STOP},
                      ErrorCase{"PioWriteEnospcReportsEio", false, false, DRIVE_ERROR_STOP_ENOSPC, IOERR,
                                ErrorCase::REPORT},
                      ErrorCase{"PioReadStop", false, true, DRIVE_ERROR_STOP, IOERR, ErrorCase::STOP},
                      ErrorCase{"PioReadReport", false, true, DRIVE_ERROR_REPORT, IOERR, ErrorCase::REPORT},
                      ErrorCase{"DmaWriteStop", true, false, DRIVE_ERROR_STOP, IOERR, ErrorCase::STOP},
                      ErrorCase{"DmaWriteEnospcStops", true, false, DRIVE_ERROR_STOP_ENOSPC, NOSPC, ErrorCase::STOP},
                      ErrorCase{"DmaReadStop", true, true, DRIVE_ERROR_STOP, IOERR, ErrorCase::STOP},
                      ErrorCase{"DmaReadIgnore", true, true, DRIVE_ERROR_IGNORE, IOERR, ErrorCase::IGNORE},
                      ErrorCase{"DmaReadReport", true, true, DRIVE_ERROR_REPORT, IOERR, ErrorCase::REPORT}),
    [](const ::testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

// ---- ATAPI ----

struct CdImage {
    std::string path;
    explicit CdImage(int sectors, uint8_t fill)
    {
        // mkstemp replaces the X characters in place, so the name needs a writable array and is
        // copied to path afterwards.
        char name[] = "/tmp/orva-cd-XXXXXX";
        int fd = mkstemp(name);
        std::vector<uint8_t> bytes(size_t(sectors) * 2048, fill);
        // EXPECT rather than ASSERT: the fatal form contains a return that a constructor does not
        // allow.
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        path = name;
    }
    ~CdImage() { unlink(path.c_str()); }
};

struct AtapiReply {
    uint8_t status = 0, error = 0;
    std::vector<uint8_t> data;
};

// Sends one packet command by PIO and collects the reply until DRQ falls. A refused command offers
// no data, so data comes back empty and status and error tell why.
AtapiReply atapi(Channel &ch, std::vector<uint8_t> packet)
{
    // Packets are always 12 bytes; callers give the leading bytes and the rest become 0.
    packet.resize(12);
    ch.reg(6, 0xA0);
    ch.reg(1, 0);
    // Registers 4 and 5 hold the byte count limit, 0xFFFE here: the largest even value, which
    // suits transfers by words.
    ch.reg(4, 0xFE);
    ch.reg(5, 0xFF);
    ch.reg(7, 0xA0);
    for (int i = 0; i < 6; i++)
        ch.data(uint16_t(packet[2 * i] | packet[2 * i + 1] << 8));
    AtapiReply r;
    // Polling the alternate status leaves the interrupt pending; the status read after the loop
    // acknowledges it.
    while (ide_altstatus_read(&ch.bus, 0) & IDE_STATUS_DRQ) {
        uint16_t w = ch.data();
        r.data.push_back(uint8_t(w));
        r.data.push_back(uint8_t(w >> 8));
    }
    r.status = ch.status();
    r.error = ch.reg(1);
    return r;
}

struct Atapi : Ide {
    // TearDown runs before the members are destroyed, so the device is deleted before the image
    // files are removed.
    CdImage first{100, 0x11};
    CdImage second{300, 0x22};
    BlockDeviceState *bs = bdrv_new("cd0");
    DriveConfig config{};

    void SetUp() override
    {
        // Formats are registered once per process, and an earlier test may already have done it.
        if (!bdrv_find_format("raw"))
            bdrv_init();
        bdrv_set_type_hint(bs, BDRV_KIND_CDROM);
        ASSERT_EQ(bdrv_open(bs, first.path.c_str(), 0), 0);
        config.bdrv = bs;
        config.type = IF_IDE;
        drive_list_append(&config);
    }
    void TearDown() override
    {
        drive_list_remove(&config);
        // The test's Channel was a local object and is already gone, so its medium-change callback
        // is removed before the device is deleted.
        bdrv_set_change_cb(bs, nullptr, nullptr);
        bdrv_delete(bs);
    }
    // The first byte is widened before the shift: as a plain int, a value of 0x80 or more shifted
    // by 24 would run into the sign bit.
    static uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
};

TEST_F(Atapi, MediumChangeGivesUnitAttentionThenNotReadyThenTheNewDisc)
{
    Channel ch(&config, nullptr);
    // READ CAPACITY returns the address of the last sector, not the count: 100 sectors give 99,
    // and the second disc's 300 give 299.
    EXPECT_EQ(be32(atapi(ch, {0x25}).data.data()), 99u);

    bdrv_close(bs);
    ASSERT_EQ(bdrv_open(bs, second.path.c_str(), 0), 0);
    // The interrupt comes from the medium change alone; no command has been issued since the last
    // reply.
    EXPECT_EQ(ch.level, 1);

    AtapiReply tur = atapi(ch, {0x00});
    EXPECT_EQ(tur.status, 0x01);
    // The upper four bits of the error register are the sense key: 0x60 is key 6, unit attention,
    // and 0x20 further down is key 2, not ready.
    EXPECT_EQ(tur.error, 0x60);
    // INQUIRY is answered while the unit attention is pending and does not consume it, as the
    // sense data fetched next still shows key 6.
    AtapiReply inquiry = atapi(ch, {0x12, 0, 0, 0, 36});
    ASSERT_EQ(inquiry.data.size(), 36u);
    EXPECT_EQ(std::string(inquiry.data.begin() + 16, inquiry.data.begin() + 28), "ORVA DVD-ROM");
    // Fetching the sense data retires the unit attention, so the next TEST UNIT READY moves on to
    // the not-ready step.
    AtapiReply sense = atapi(ch, {0x03, 0, 0, 0, 18});
    ASSERT_EQ(sense.data.size(), 18u);
    EXPECT_EQ(sense.data[2], 6);
    EXPECT_EQ(sense.data[12], 0x28);
    tur = atapi(ch, {0x00});
    EXPECT_EQ(tur.status, 0x41);
    EXPECT_EQ(tur.error, 0x20);  // not ready, medium not present: once
    EXPECT_EQ(atapi(ch, {0x00}).status, 0x50);
    EXPECT_EQ(be32(atapi(ch, {0x25}).data.data()), 299u);
    // Sector 5, two sectors of 2048 bytes: 4096 bytes, all with the second image's fill.
    AtapiReply read = atapi(ch, {0x28, 0, 0, 0, 0, 5, 0, 0, 2});
    EXPECT_EQ(read.status, 0x50);
    EXPECT_EQ(read.data, std::vector<uint8_t>(4096, 0x22));
}

TEST_F(Atapi, ReadsPastTheEndOrTooLongAreRefusedBeforeReading)
{
    Channel ch(&config, nullptr);
    struct {
        std::vector<uint8_t> packet;
        // Expected additional sense code: 0x21 for an address out of range, 0x24 for an invalid
        // field in the packet. The sense key is 5, illegal request, in all four cases.
        uint8_t asc;
    } cases[] = {
        {{0x28, 0, 0, 0, 0, 100, 0, 0, 1}, 0x21},                   // first sector past the end
        {{0x28, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1}, 0x21},         // a start that wraps in 32 bits
        {{0xA8, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0x24},      // more bytes than a transfer counts
        {{0xBE, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x18}, 0x24},      // a READ CD field that is not known
    };
    for (auto &c : cases) {
        AtapiReply r = atapi(ch, c.packet);
        EXPECT_EQ(r.status, 0x41);
        EXPECT_TRUE(r.data.empty());
        AtapiReply sense = atapi(ch, {0x03, 0, 0, 0, 18});
        EXPECT_EQ(sense.data[2], 5);
        EXPECT_EQ(sense.data[12], c.asc);
    }
}

TEST(CdromToc, FormattedAndRawTablesOfAHundredSectorDisc)
{
    uint8_t buf[48];
    // The length field excludes its own two bytes, so a 20-byte table says 0x12. Two 8-byte
    // descriptors follow the 4-byte header: track 1 at sector 0 and the lead-out, 0xAA, at sector
    // 100 (0x64).
    const uint8_t lba[20] = {0x00, 0x12, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x00, 0x16, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x64};
    ASSERT_EQ(cdrom_build_toc(100, buf, 0, 1), 20);
    EXPECT_EQ(0, memcmp(buf, lba, 20));
    // Starting at 0xAA leaves out track 1: 4 + 8 = 12 bytes, with a length field of 10.
    ASSERT_EQ(cdrom_build_toc(100, buf, 1, 0xAA), 12);
    const uint8_t leadout_msf[12] = {0x00, 0x0A, 0x01, 0x01, 0x00, 0x16, 0xAA, 0x00, 0x00, 0x00, 0x03, 0x19};
    EXPECT_EQ(0, memcmp(buf, leadout_msf, 12));  // sector 100 + 150 is 0:03:25
    // The disc has a single track, and 2 is neither that track nor the lead-out.
    EXPECT_EQ(cdrom_build_toc(100, buf, 0, 2), -1);
    // The raw form is a 4-byte header and four 11-byte descriptors, 48 bytes in all, with 46 in
    // the length field. The offsets below are 4 + 11 * index + byte, so 33 is the fourth
    // descriptor.
    ASSERT_EQ(cdrom_build_raw_toc(100, buf, 0, 1), 48);
    EXPECT_EQ(buf[1], 46);
    EXPECT_EQ(buf[4 + 3], 0xA0);
    EXPECT_EQ(buf[4 + 33 + 3], 0x01);
    EXPECT_EQ(buf[4 + 22 + 10], 0x64);  // lead-out at the capacity
}

// ---- saved state ----

// The channel's own state and its two positions, as the controllers embed them.
void save_channel(StateBytes &s, Channel &ch)
{
    // The pieces are written back to back, so load_channel must read them in this same order.
    s.save(&vmstate_bmdma, &ch.bm);
    s.save(&vmstate_ide_bus, &ch.bus);
    for (IDEDriveState &d : ch.bus.ifs)
        s.save(&vmstate_ide_drive, &d);
}

int load_channel(StateBytes &s, Channel &ch)
{
    // Rewinds to the first byte saved. Loading stops at the first piece that fails and returns its
    // code, but the stream is closed either way.
    s.pos = 0;
    StateStream *st = stream_open_ops(&s, nullptr, StateBytes::get, nullptr, nullptr, nullptr, nullptr);
    int ret = vmstate_load_fields(st, &vmstate_bmdma, &ch.bm, vmstate_bmdma.version_id);
    if (!ret)
        ret = vmstate_load_fields(st, &vmstate_ide_bus, &ch.bus, vmstate_ide_bus.version_id);
    for (IDEDriveState &d : ch.bus.ifs)
        if (!ret)
            ret = vmstate_load_fields(st, &vmstate_ide_drive, &d, vmstate_ide_drive.version_id);
    stream_close(st);
    return ret;
}

// Runs the PIO command of the channel to its end: the words read, or 0xBEEF written.
std::vector<uint16_t> finish_pio(Channel &ch, bool write)
{
    std::vector<uint16_t> words;
    // The drive itself ends the loop by dropping DRQ after its last sector; the alternate status
    // keeps the final interrupt unacknowledged.
    while (ide_altstatus_read(&ch.bus, 0) & IDE_STATUS_DRQ) {
        if (write)
            ch.data(0xBEEF);
        else
            words.push_back(ch.data());
    }
    return words;
}

TEST_F(Ide, SavedMidPioTheLoadedChannelGoesOnIdentically)
{
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "WRITE MULTIPLE" : "READ SECTORS");
        TestDrive disk(64, write ? "memdisk-w" : "memdisk-r");
        Channel a(&disk.config, nullptr);
        a.lba28(0, 3, 6);
        a.reg(7, write ? 0xC5 : 0x20);
        // 300 words are one full sector and 44 words of the next, so the state is saved inside a
        // sector. Of the 1536 words in the command, 1236 remain.
        for (int i = 0; i < 300; i++) {
            if (write)
                a.data(uint16_t(i));
            else
                a.data();
        }
        StateBytes bytes;
        save_channel(bytes, a);
        Channel b(&disk.config, nullptr);
        ASSERT_EQ(load_channel(bytes, b), 0);

        // Both channels share one disk. Putting the image back to the moment of saving makes the
        // second run start from the same contents as the first.
        std::vector<uint8_t> at_save = disk.disk.data;
        std::vector<uint16_t> words_a = finish_pio(a, write);
        std::vector<uint8_t> image_a = disk.disk.data;
        disk.disk.data = at_save;
        std::vector<uint16_t> words_b = finish_pio(b, write);
        EXPECT_EQ(words_b, words_a);
        EXPECT_EQ(disk.disk.data, image_a);
        for (Channel *ch : {&a, &b}) {
            EXPECT_EQ(ch->status(), 0x50);
            // Six sectors from sector 3 end with the address on the one after the last, 9.
            EXPECT_EQ(ide_tf_get_sector(&ch->drive(0)), 9);
        }
        if (write)
            EXPECT_EQ(disk.disk.data[3 * 512 + 2 * 299], 299 & 0xFF);
        else
            EXPECT_EQ(words_a.size(), 6u * 256 - 300);
    }
}

TEST_F(Ide, SavedWhileStoppedMidDmaTheLoadedChannelRedoesTheCommand)
{
    TestDrive disk(64);
    disk.config.on_write_error = DRIVE_ERROR_STOP;
    Channel a(&disk.config, nullptr);
    disk.disk.write_error = -EIO;
    for (int i = 0; i < 1024; i++)
        ram[DATA_ADDR + i] = uint8_t(i ^ 0x5A);
    a.lba28(0, 20, 2);
    a.reg(7, 0xCA);
    a.start_dma(1024, false);
    run_bottom_halves();
    ASSERT_EQ(a.bm.status & BM_STATUS_DMA_RETRY, BM_STATUS_DMA_RETRY);

    StateBytes bytes;
    save_channel(bytes, a);
    Channel b(&disk.config, nullptr);
    ASSERT_EQ(load_channel(bytes, b), 0);
    // The loaded bus master is still active, so the restart needs no new START from the guest. The
    // descriptor table and data are still in guest RAM, which this state does not include.
    EXPECT_EQ(b.bm.status & BM_STATUS_ACTIVE, BM_STATUS_ACTIVE);
    disk.disk.write_error = 0;
    bmdma_restart_on_run(&b.bm, 1, 0);
    run_bottom_halves();
    EXPECT_EQ(b.status(), 0x50);
    EXPECT_EQ(b.bm.status & (BM_STATUS_ACTIVE | BM_STATUS_INT), BM_STATUS_INT);
    EXPECT_EQ(0, memcmp(&disk.disk.data[20 * 512], ram + DATA_ADDR, 1024));
}

// A software reset, or a DEVICE RESET (taken even while busy; on a disk it aborts the command),
// ends the DMA transfer the drive was in: its request is cancelled then, so a command the guest
// issues afterwards runs alone, and cancelling that one through START leaves nothing to complete
// later. A command armed before the reset never runs.
TEST_F(Ide, ResetsAbandonTheDmaTransferInFlight)
{
    TestDrive disk(64);
    Channel ch(&disk.config, nullptr);
    auto software_reset = [&] {
        ide_devctl_write(&ch.bus, 0, 0x04);
        ide_devctl_write(&ch.bus, 0, 0x00);
    };
    struct Case {
        const char *name;
        std::function<void()> reset;
        // Status expected right after the reset: 0x50 is ready without error, 0x41 ready with the
        // error bit set.
        uint8_t status_after;
    } cases[] = {
        {"software reset", software_reset, 0x50},
        {"DEVICE RESET", [&] { ch.reg(7, 0x08); }, 0x41},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int requests = disk.disk.requests;
        ch.lba28(0, 4, 2);
        ch.reg(7, 0xC8);
        ch.start_dma(1024, true);
        // No bottom halves have run yet, so the request is still in flight when the reset arrives.
        ASSERT_EQ(disk.disk.pending, 1);
        c.reset();
        EXPECT_EQ(disk.disk.pending, 0);
        EXPECT_EQ(ch.status(), c.status_after);
        // The task file is the guest's again: a count written now must not meet the old transfer.
        ch.lba28(0, 6, 1);
        ch.reg(7, 0xC8);  // the channel is still ACTIVE: the transfer starts at once
        EXPECT_EQ(disk.disk.pending, 1);
        // Clears START and leaves the direction bit, which cancels the running transfer.
        bmdma_command_write(&ch.bm, 0, 0x08);
        EXPECT_EQ(disk.disk.pending, 0);
        run_bottom_halves();
        EXPECT_EQ(ch.status(), 0xD8) << "a cancelled command leaves the drive busy";
        // One request before the reset and one after it: neither was submitted again after being
        // cancelled.
        EXPECT_EQ(disk.disk.requests, requests + 2);
        // Takes the drive out of the busy state so that the next case can issue commands.
        software_reset();
    }

    memset(ram + DATA_ADDR, 0, 1024);
    ch.lba28(0, 8, 2);
    ch.reg(7, 0xC8);
    ch.start_dma(1024, true);
    run_bottom_halves();
    EXPECT_EQ(ch.status(), 0x50);
    EXPECT_EQ(ch.bm.status & (BM_STATUS_ACTIVE | BM_STATUS_INT), BM_STATUS_INT);
    EXPECT_EQ(0, memcmp(ram + DATA_ADDR, &disk.disk.data[8 * 512], 1024));

    int requests = disk.disk.requests;
    ch.lba28(0, 12, 2);
    // The previous transfer has completed and the channel is inactive, so this command only waits
    // for START, and the reset then discards it.
    ch.reg(7, 0xC8);
    software_reset();
    // START is still set from the previous transfer; it has to go to 0 first so that start_dma
    // sets it anew.
    bmdma_command_write(&ch.bm, 0, 0x00);
    ch.start_dma(1024, true);
    run_bottom_halves();
    EXPECT_EQ(disk.disk.requests, requests);
    EXPECT_EQ(ch.status(), 0x50);
    bmdma_command_write(&ch.bm, 0, 0x00);
}

// Streams that would put the PIO window, the end function, a size or the bus-master unit outside
// what the channel holds.
TEST_F(Ide, CraftedDriveStreamsAreRefused)
{
    TestDrive disk(64);
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas below cannot capture anything.
        void (*craft)(IDEDriveState &);
    } cases[] = {
        {"window past the buffer", [](IDEDriveState &d) { d.cur_io_buffer_offset = IDE_IO_BUFFER_SIZE; d.cur_io_buffer_len = 2; }},
        {"window longer than the buffer", [](IDEDriveState &d) { d.cur_io_buffer_offset = 0; d.cur_io_buffer_len = IDE_IO_BUFFER_SIZE + 2; }},
        {"negative window", [](IDEDriveState &d) { d.cur_io_buffer_offset = -4; d.cur_io_buffer_len = 2; }},
        {"end function 5", [](IDEDriveState &d) { d.end_transfer_fn_idx = 5; }},
        {"window without end function", [](IDEDriveState &d) { d.end_transfer_fn_idx = 255; d.cur_io_buffer_len = 2; }},
        {"PIO chunk past the buffer", [](IDEDriveState &d) { d.req_nb_sectors = 257; }},
        {"MULTIPLE block past the buffer", [](IDEDriveState &d) { d.mult_sectors = 1000; }},
        {"ATAPI block past the buffer", [](IDEDriveState &d) { d.elementary_transfer_size = IDE_IO_BUFFER_SIZE + 1; }},
    };
    StateDescription raw = vmstate_ide_drive;
    raw.pre_save = nullptr;  // keeps the crafted fields as they are
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Channel src(&disk.config, nullptr);
        IDEDriveState &d = src.drive(0);
        // A valid starting point with an empty window, so that the refusal comes from what the
        // case changes.
        d.end_transfer_fn_idx = 0;
        d.cur_io_buffer_offset = 0;
        d.cur_io_buffer_len = 0;
        c.craft(d);
        StateBytes bytes;
        bytes.save(&raw, &d);
        Channel dst(&disk.config, nullptr);
        EXPECT_EQ(bytes.load(&vmstate_ide_drive, &dst.drive(0), 4), -EINVAL);
    }
    // A data window of a sector transfer on a position without a medium.
    {
        Channel src(&disk.config, nullptr);
        StateBytes bytes;
        IDEDriveState &d = src.drive(0);
        d.end_transfer_fn_idx = 0;
        d.cur_io_buffer_offset = 0;
        // One sector lies well within the buffer; what makes this stream unacceptable is that the
        // receiving position has no medium.
        d.cur_io_buffer_len = 512;
        bytes.save(&raw, &d);
        Channel empty(nullptr, nullptr);
        EXPECT_EQ(bytes.load(&vmstate_ide_drive, &empty.drive(0), 4), -EINVAL);
    }
    // A channel whose unit names no position, or a retry without a unit.
    struct ChannelCase {
        // The positions are 0 and 1, so 2 is the first unit out of range. The "none" value is
        // refused here because a retry bit needs a drive to run the request again.
        uint8_t unit, status;
    } channel_cases[] = {{2, 0}, {0x80, BM_STATUS_ACTIVE}, {IDE_UNIT_NONE, BM_STATUS_DMA_RETRY | BM_STATUS_ACTIVE},
                         {IDE_UNIT_NONE, BM_STATUS_PIO_RETRY}};
    for (const ChannelCase &c : channel_cases) {
        SCOPED_TRACE(c.unit);
        BMDMAState bm{};
        bm.unit = c.unit;
        bm.status = c.status;
        StateBytes bytes;
        bytes.save(&vmstate_bmdma, &bm);
        BMDMAState loaded{};
        EXPECT_EQ(bytes.load(&vmstate_bmdma, &loaded, 3), -EINVAL);
    }
    // The same stream, uncrafted, loads.
    Channel src(&disk.config, nullptr);
    StateBytes bytes;
    bytes.save(&vmstate_ide_drive, &src.drive(0));
    Channel dst(&disk.config, nullptr);
    EXPECT_EQ(bytes.load(&vmstate_ide_drive, &dst.drive(0), 4), 0);
}

} // namespace
