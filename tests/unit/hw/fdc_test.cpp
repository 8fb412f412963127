// The floppy controller on a bench (registers driven directly, transfers by programmed I/O): media
// geometry from the format table and the geometry hint, a single-sided medium track by track,
// READ ID's delayed answer and the reset that ends it, medium changes through the block layer,
// runaway parameter phases, saved state mid-transfer and crafted streams; and the two system-bus
// kinds on the main system bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "block/block.h"
#include "block/drive.h"
#include "core/cutils.h"
#include "core/module.h"
#include "core/timer.h"
#include "exec/memory.h"
#include "hw/core/odev.h"
#include "hw/pc/dma.h"
#include "hw/storage/fdc.h"
#include "pc_test_util.h"

namespace {

// The images of one test process, removed when it exits.
std::string &scratch_path()
{
    static std::string dir;
    return dir;
}

std::string scratch_dir()
{
    std::string &dir = scratch_path();
    if (dir.empty()) {
        std::string base = std::string(ORVA_BUILD_DIR) + "/tests/scratch";
        mkdir(base.c_str(), 0755);
        dir = base + "/orva-fdc-XXXXXX";
        if (!mkdtemp(dir.data()))
            abort();
        // Only by this process: a forked child that ends with exit() runs the hook too.
        static pid_t owner = getpid();
        atexit([] {
            if (getpid() == owner)
                std::filesystem::remove_all(scratch_path());
        });
    }
    return dir;
}

// An image of n sectors in which every dword of sector i holds i.
std::string numbered_image(const std::string &name, uint32_t sectors)
{
    std::string path = scratch_dir() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    std::vector<uint32_t> sector(128);
    for (uint32_t i = 0; i < sectors; i++) {
        std::fill(sector.begin(), sector.end(), i);
        fwrite(sector.data(), 4, sector.size(), f);
    }
    fclose(f);
    return path;
}

uint32_t dword_at(const std::vector<uint8_t> &bytes, size_t at)
{
    uint32_t v;
    memcpy(&v, bytes.data() + at, 4);
    return v;
}

void init_once()
{
    static bool done;
    if (done)
        return;
    done = true;
    bdrv_init();
    clocks_init();
    if (!odev_find_kind("isa-fdc"))
        module_init_run(MODULE_INIT_DEVICE);
}

// A drive bound to an image file, as -drive makes it.
struct TestDrive {
    DriveConfig config{};
    explicit TestDrive(const std::string &path, int cyls = 0, int heads = 0, int secs = 0)
    {
        init_once();
        config.bdrv = bdrv_new("");
        bdrv_set_type_hint(config.bdrv, BDRV_KIND_FLOPPY);
        EXPECT_EQ(bdrv_open(config.bdrv, path.c_str(), BDRV_OPEN_RDWR), 0) << path;
        if (cyls)
            bdrv_set_geometry_hint(config.bdrv, cyls, heads, secs);
    }
    ~TestDrive() { bdrv_delete(config.bdrv); }
    TestDrive(const TestDrive &) = delete;
    TestDrive &operator=(const TestDrive &) = delete;
};

// A controller without DMA and its interrupt line, reset as at power-on.
struct Bench {
    FDCtrlState *s;
    LineRecorder irq{1};

    explicit Bench(TestDrive *a, TestDrive *b = nullptr)
    {
        init_once();
        s = mem_new_zeroed<FDCtrlState>();
        s->irq = irq.lines[0];
        s->dma_channel = -1;
        s->drives[0].drive_config = a ? &a->config : nullptr;
        s->drives[1].drive_config = b ? &b->config : nullptr;
        fdc_init_common(s, -1);
        fdc_reset(s, 0);
    }
    ~Bench() { fdc_exit_common(s); }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    uint8_t msr() { return uint8_t(fdc_read_reg(s, 4)); }
    void command(std::initializer_list<int> bytes)
    {
        for (int b : bytes) {
            ASSERT_EQ(msr() & 0xC0, 0x80) << "command byte " << b;
            fdc_write_reg(s, 5, uint32_t(b));
        }
    }
    std::vector<uint8_t> result(int n)
    {
        std::vector<uint8_t> out;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(msr() & 0xD0, 0xD0) << "result byte " << i;
            out.push_back(uint8_t(fdc_read_reg(s, 5)));
        }
        EXPECT_EQ(msr() & 0xD0, 0x80) << "back in the command phase";
        return out;
    }
    // A READ of sectors r..eot on one head and track by programmed I/O; bytes are read while
    // the controller offers them (at most limit).
    std::vector<uint8_t> pio_read(int drive, int c, int h, int r, int eot, size_t limit = ~size_t(0))
    {
        command({0x46, h << 2 | drive, c, h, r, 2, eot, 0x1b, 0xff});
        std::vector<uint8_t> data;
        while (data.size() < limit && (msr() & 0xE0) == 0xE0)
            data.push_back(uint8_t(fdc_read_reg(s, 5)));
        return data;
    }
    void pio_write(int drive, int c, int h, int r, int eot, const std::vector<uint8_t> &data)
    {
        command({0x45, h << 2 | drive, c, h, r, 2, eot, 0x1b, 0xff});
        for (uint8_t b : data) {
            ASSERT_EQ(msr() & 0xE0, 0xA0);
            fdc_write_reg(s, 5, b);
        }
    }
    uint8_t dir() { return uint8_t(fdc_read_reg(s, 7)); }
};

TEST(FloppyGeometry, FormatTableAndGeometryHint)
{
    init_once();
    struct Case {
        const char *what;
        uint32_t sectors;
        int first_kind;     // the drive's kind before the medium is seen
        int cyls, heads, secs;  // geometry hint, 0: none
        int kind, last_sector, max_track, double_sided;
    } cases[] = {
        {"1.44 MB", 2880, FDRIVE_DRV_NONE, 0, 0, 0, FDRIVE_DRV_144, 18, 80, 1},
        {"2.88 MB (row 8)", 5760, FDRIVE_DRV_NONE, 0, 0, 0, FDRIVE_DRV_288, 36, 80, 1},
        {"360 kB 5.25-inch (row 26)", 720, FDRIVE_DRV_NONE, 0, 0, 0, FDRIVE_DRV_120, 9, 40, 1},
        {"unlisted size: row 0", 1000, FDRIVE_DRV_NONE, 0, 0, 0, FDRIVE_DRV_144, 18, 80, 1},
        {"geometry hint, kind kept", 2880, FDRIVE_DRV_NONE, 80, 2, 18, FDRIVE_DRV_NONE, 18, 80, 1},
        {"single-sided 360 kB in a 1.44 MB drive", 720, FDRIVE_DRV_144, 0, 0, 0, FDRIVE_DRV_144, 9, 80, 0},
        {"kind fixed by the first medium", 2880, FDRIVE_DRV_288, 0, 0, 0, FDRIVE_DRV_288, 36, 80, 1},
        {"180 kB single-sided", 360, FDRIVE_DRV_NONE, 0, 0, 0, FDRIVE_DRV_120, 9, 40, 0},
    };
    for (const Case &c : cases) {
        TestDrive d(numbered_image("geometry.img", c.sectors), c.cyls, c.heads, c.secs);
        FDriveState drv{};
        drv.bdev = d.config.bdrv;
        drv.kind = c.first_kind;
        fdrive_revalidate(&drv);
        EXPECT_EQ(drv.kind, c.kind) << c.what;
        EXPECT_EQ(drv.last_sector, c.last_sector) << c.what;
        EXPECT_EQ(drv.max_track, c.max_track) << c.what;
        EXPECT_EQ(drv.double_sided, c.double_sided) << c.what;
    }
    // An empty position keeps kind 3, which the CMOS byte reports as no drive.
    TestDrive a(numbered_image("a.img", 2880));
    Bench b(&a);
    EXPECT_EQ(fdctrl_drive_type(b.s, 0), FDRIVE_DRV_144);
    EXPECT_EQ(fdctrl_drive_type(b.s, 1), FDRIVE_DRV_NONE);
    EXPECT_EQ(b.s->drives[1].last_sector, 0);
    EXPECT_EQ(fdc_read_reg(b.s, 0), FD_SRA_NDRV2);
}

// Every track of a 180 kB single-sided medium is its own nine sectors of the image.
TEST(FloppyController, SingleSidedMediumReadsEveryTrackAtItsOwnOffset)
{
    TestDrive a(numbered_image("single.img", 360));
    Bench b(&a);
    ASSERT_EQ(b.s->drives[0].double_sided, 0);
    for (int track = 0; track < 40; track++) {
        std::vector<uint8_t> data = b.pio_read(0, track, 0, 1, 9);
        ASSERT_EQ(data.size(), 9u * 512) << "track " << track;
        for (int sect = 0; sect < 9; sect++)
            EXPECT_EQ(dword_at(data, size_t(sect) * 512 + 300), uint32_t(track * 9 + sect))
                << "track " << track << " sector " << sect + 1;
        std::vector<uint8_t> res = b.result(7);
        EXPECT_EQ(res[0] & 0xC0, 0) << "track " << track;
    }
    // The second head does not exist: abnormal end, the position asked for in the result.
    b.command({0x46, 0x04, 3, 1, 1, 2, 9, 0x1b, 0xff});
    EXPECT_EQ(b.result(7), (std::vector<uint8_t>{0x40, 0x00, 0x00, 3, 1, 1, 2}));
}

TEST(FloppyController, MediumChangeThroughTheBlockLayer)
{
    TestDrive a(numbered_image("change-a.img", 2880));
    Bench b(&a);
    EXPECT_EQ(b.dir(), 0x80);  // the medium opened at start-up
    EXPECT_EQ(b.dir(), 0x00);
    ASSERT_EQ(bdrv_eject(a.config.bdrv, 1), 0);
    EXPECT_EQ(b.dir(), 0x80);
    EXPECT_EQ(b.dir(), 0x00);
    EXPECT_EQ(b.s->drives[0].last_sector, 0);
    b.command({0x46, 0x00, 0, 0, 1, 2, 1, 0x1b, 0xff});
    EXPECT_EQ(b.result(7), (std::vector<uint8_t>{0x40, 0x80, 0x00, 0, 0, 1, 2}));

    // A 720 kB medium in the same 1.44 MB drive: 9 sectors a track from then on.
    ASSERT_EQ(bdrv_open(a.config.bdrv, numbered_image("change-b.img", 1440).c_str(), BDRV_OPEN_RDWR), 0);
    EXPECT_EQ(b.dir(), 0x80);
    EXPECT_EQ(b.s->drives[0].last_sector, 9);
    EXPECT_EQ(b.s->drives[0].max_track, 80);
    std::vector<uint8_t> data = b.pio_read(0, 2, 1, 9, 9);
    ASSERT_EQ(data.size(), 512u);
    EXPECT_EQ(dword_at(data, 0), uint32_t((2 * 2 + 1) * 9 + 8));
    b.result(7);
    b.command({0x46, 0x04, 2, 1, 10, 2, 10, 0x1b, 0xff});
    EXPECT_EQ(b.result(7), (std::vector<uint8_t>{0x44, 0x80, 0x00, 2, 1, 10, 2}));
}

TEST(FloppyController, ResetPollsCommandsWithoutResultsAndMessages)
{
    TestDrive a(numbered_image("cmd.img", 2880));
    Bench b(&a);
    // The system reset owes no polls.
    b.command({0x08});
    EXPECT_EQ(b.result(2), (std::vector<uint8_t>{0x20, 0}));
    fdc_write_reg(b.s, 2, 0x00);
    fdc_write_reg(b.s, 2, 0x0C);
    EXPECT_EQ(b.irq.level[0], 1);
    for (int i = 0; i < 4; i++) {
        b.command({0x08});
        EXPECT_EQ(b.result(2), (std::vector<uint8_t>{uint8_t(0xC0 + i), 0}));
        EXPECT_EQ(b.irq.level[0], 0);
    }
    b.command({0x08});
    EXPECT_EQ(b.result(2), (std::vector<uint8_t>{0x20, 0}));

    // With boot select, drive number 0 is the second drive: an empty position.
    fdc_write_reg(b.s, 3, 0x04);
    b.command({0x46, 0x00, 0, 0, 1, 2, 1, 0x1b, 0xff});
    EXPECT_EQ(b.result(7)[1], 0x80);
    fdc_write_reg(b.s, 3, 0x00);

    std::string printed = output_of(1, [&] {
        b.command({0x16, 0, 0, 0, 1, 2, 1, 0x1b, 0xff});  // VERIFY
        EXPECT_EQ(b.result(1), (std::vector<uint8_t>{0x80}));
        b.command({0x4C, 0, 0, 0, 1, 2, 1, 0x1b, 0xff});  // READ DELETED DATA
        EXPECT_EQ(b.result(7)[0], 0x60);
        fdc_read_reg(b.s, 5);
    });
    EXPECT_EQ(printed, "FLOPPY ERROR: fdctrl_unimplemented: unimplemented command 0x16\n"
                       "FLOPPY ERROR: fdctrl_start_transfer_del: fdctrl_start_transfer_del() unimplemented\n"
                       "FLOPPY ERROR: fdctrl_read_data: controller not ready for reading\n");

    // SPECIFY, CONFIGURE, LOCK and a seek, read back through DUMPREG.
    b.command({0x03, 0xA1, 0x03});
    b.command({0x13, 0x00, 0x57, 0x09});
    b.command({0x94});
    EXPECT_EQ(b.result(1), (std::vector<uint8_t>{0x10}));
    b.command({0x0F, 0x00, 33});
    b.command({0x08});
    EXPECT_EQ(b.result(2), (std::vector<uint8_t>{0x20, 33}));
    b.command({0x0E});
    EXPECT_EQ(b.result(10), (std::vector<uint8_t>{33, 0, 0, 0, 0x0A, 0x02, 18, 0x80, 0x57, 0x09}));
    b.command({0x0F, 0x00, 81});  // beyond the medium's last track
    b.command({0x08});
    EXPECT_EQ(b.result(2), (std::vector<uint8_t>{0x20, 33}));
    EXPECT_EQ(b.s->status0, FD_SR0_RDYCHG);
}

// READ ID answers after the medium has turned; a reset before then ends the command, so its
// answer never comes into the reset controller's command phase.
TEST(FloppyController, ReadIdAnswersLaterAndAResetEndsIt)
{
    TestDrive a(numbered_image("readid.img", 2880));
    Bench b(&a);
    ManualVirtualClock clock;
    b.command({0x4A, 0x00});
    clock.advance(1000000);
    EXPECT_EQ(b.irq.level[0], 0) << "no answer while the medium turns";
    clock.advance(24000000);
    EXPECT_EQ(b.irq.level[0], 1);
    std::vector<uint8_t> id = b.result(7);
    EXPECT_EQ(id[0] & 0xC0, 0);
    EXPECT_EQ(id[6], 2);  // 512-byte sectors

    b.command({0x4A, 0x00});
    fdc_write_reg(b.s, 2, 0x00);
    fdc_write_reg(b.s, 2, 0x0C);
    for (int i = 0; i < 4; i++) {
        b.command({0x08});
        b.result(2);
    }
    clock.advance(25000000);
    EXPECT_EQ(b.msr() & 0xD0, 0x80);
    EXPECT_EQ(b.irq.level[0], 0);
}

// A programmed-I/O transfer longer than what is left of the track ends at the track's end with
// "end of cylinder", the way out of its execution phase.
TEST(FloppyController, PioTransferPastTheTrackEndEndsAtIt)
{
    TestDrive a(numbered_image("past-end.img", 2880));
    Bench b(&a);
    // The read that finds no third sector answers 0 and ends the transfer.
    std::vector<uint8_t> data = b.pio_read(0, 4, 1, 17, 20);
    ASSERT_EQ(data.size(), 1025u);
    EXPECT_EQ(data[1024], 0);
    EXPECT_EQ(dword_at(data, 512), uint32_t((4 * 2 + 1) * 18 + 17));
    EXPECT_EQ(b.result(7), (std::vector<uint8_t>{0x44, 0x80, 0x00, 5, 1, 1, 2}));

    b.pio_write(0, 6, 0, 18, 19, std::vector<uint8_t>(512, 0xEE));
    EXPECT_EQ(b.result(7), (std::vector<uint8_t>{0x40, 0x80, 0x00, 7, 0, 1, 2}));
    std::vector<uint8_t> back(512);
    ASSERT_EQ(bdrv_read(a.config.bdrv, 6 * 36 + 17, back.data(), 1), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(512, 0xEE));
}

// A DRIVE SPECIFICATION whose parameters never end keeps the command phase going, inside the FIFO.
TEST(FloppyController, EndlessParameterRunStaysInsideTheFifo)
{
    TestDrive a(numbered_image("run.img", 2880));
    Bench b(&a);
    fdc_write_reg(b.s, 5, 0x8E);
    for (int i = 0; i < 200000; i++)
        fdc_write_reg(b.s, 5, uint32_t(i & 0x7F));
    EXPECT_EQ(b.msr() & 0xC0, 0x80);
    EXPECT_EQ(b.s->data_pos, 200001u);
    // A software reset through DSR ends it.
    fdc_write_reg(b.s, 4, 0x80);
    for (int i = 0; i < 4; i++) {
        b.command({0x08});
        b.result(2);
    }
    b.command({0x10});
    EXPECT_EQ(b.result(1), (std::vector<uint8_t>{0x90}));
    // A run that ends with bits 7 and 6 answers four bytes.
    b.command({0x8E, 0x11, 0x22, 0x33, 0x44, 0xC0});
    EXPECT_EQ(b.result(4), (std::vector<uint8_t>{0x11, 0x11, 0, 0}));
}

// A programmed-I/O read and write stopped halfway, saved and resumed in a fresh controller, end
// as the uninterrupted ones do.
TEST(FloppyController, SavedStateMidTransferResumes)
{
    TestDrive a(numbered_image("state-a.img", 2880));
    TestDrive a2(numbered_image("state-a2.img", 2880));
    Bench one(&a);
    one.command({0x0F, 0x00, 7});
    one.command({0x08});
    one.result(2);
    std::vector<uint8_t> first = one.pio_read(0, 7, 1, 4, 6, 700);
    ASSERT_EQ(first.size(), 700u);
    StateBytes saved;
    saved.save(&vmstate_fdc, one.s);

    Bench two(&a2);
    ASSERT_EQ(saved.load(&vmstate_fdc, two.s, 2), 0);
    for (Bench *b : {&one, &two}) {
        std::vector<uint8_t> rest;
        while ((b->msr() & 0xE0) == 0xE0)
            rest.push_back(uint8_t(fdc_read_reg(b->s, 5)));
        ASSERT_EQ(rest.size(), 3u * 512 - 700);
        EXPECT_EQ(dword_at(rest, 0), uint32_t((7 * 2 + 1) * 18 + 4));
        EXPECT_EQ(dword_at(rest, 3 * 512 - 700 - 4), uint32_t((7 * 2 + 1) * 18 + 5));
        EXPECT_EQ(b->result(7), (std::vector<uint8_t>{0x24, 0, 0, 7, 1, 6, 2}));
    }

    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7 + 1);
    std::vector<uint8_t> half(data.begin(), data.begin() + 600);
    one.pio_write(0, 9, 0, 2, 3, half);
    saved = StateBytes();
    saved.save(&vmstate_fdc, one.s);
    ASSERT_EQ(saved.load(&vmstate_fdc, two.s, 2), 0);
    for (Bench *b : {&one, &two}) {
        for (size_t i = 600; i < data.size(); i++)
            fdc_write_reg(b->s, 5, data[i]);
        EXPECT_EQ(b->result(7), (std::vector<uint8_t>{0x20, 0, 0, 10, 0, 1, 2}));
    }
    // The first sector went to the first image before the save; the second to both.
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(bdrv_read(a.config.bdrv, 9 * 36 + 1, back.data(), 2), 0);
    EXPECT_EQ(back, data);
    ASSERT_EQ(bdrv_read(a2.config.bdrv, 9 * 36 + 2, back.data(), 1), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 512, data.begin() + 512));
}

TEST(FloppyController, CraftedStreamsAreRefusedOrStayInsideTheFifo)
{
    TestDrive a(numbered_image("crafted.img", 2880));
    Bench src(&a), dst(&a);
    StateBytes saved;

    src.s->data_dir = 5;
    saved.save(&vmstate_fdc, src.s);
    EXPECT_EQ(saved.load(&vmstate_fdc, dst.s, 2), -EINVAL);

    src.s->data_dir = FD_DIR_READ;
    src.s->num_floppies = 3;
    saved = StateBytes();
    saved.save(&vmstate_fdc, src.s);
    EXPECT_LT(saved.load(&vmstate_fdc, dst.s, 2), 0);
    EXPECT_EQ(saved.load(&vmstate_fdc, dst.s, 1), -EINVAL) << "below the minimum version";

    // A result phase far past the FIFO reads the byte its position takes modulo 512; a non-DMA
    // write there lands inside it as well.
    src.s->num_floppies = 2;
    src.s->msr = FD_MSR_RQM | FD_MSR_DIO | FD_MSR_CMDBUSY;
    src.s->data_pos = 0xFFFFFF10;
    src.s->data_len = 0xFFFFFFFF;
    src.s->fifo[0x110] = 0x5A;
    saved = StateBytes();
    saved.save(&vmstate_fdc, src.s);
    ASSERT_EQ(saved.load(&vmstate_fdc, dst.s, 2), 0);
    EXPECT_EQ(fdc_read_reg(dst.s, 5), 0x5Au);
    EXPECT_EQ(dst.s->data_pos, 0xFFFFFF11u);
    dst.s->msr = FD_MSR_RQM | FD_MSR_NONDMA;
    fdc_write_reg(dst.s, 5, 0xA5);
    EXPECT_EQ(dst.s->fifo[0x111], 0xA5);
    // A format step carried by the stream: parameters 6-8 come from the FIFO, never past it.
    src.s->msr = FD_MSR_RQM;
    src.s->data_state = FD_STATE_FORMAT;
    src.s->data_pos = 0x7FFFFFFF;
    src.s->data_len = 0x80000000;
    saved = StateBytes();
    saved.save(&vmstate_fdc, src.s);
    ASSERT_EQ(saved.load(&vmstate_fdc, dst.s, 2), 0);
    memset(dst.s->fifo, 0, FD_SECTOR_LEN);
    dst.s->fifo[8] = 19;  // C 0 H 0 R 19: no such sector, an abnormal end
    fdc_write_reg(dst.s, 5, 0x00);
    EXPECT_EQ(dst.s->msr & 0xD0, 0xD0);
    EXPECT_EQ(fdc_read_reg(dst.s, 5), 0x40u);
    EXPECT_EQ(fdc_read_reg(dst.s, 5), 0x80u);
}

// The system-bus kinds, made by their constructors on the main system bus.
TEST(FloppySysBus, SysbusFdcAndFdtwoAnswerThroughTheirWindows)
{
    init_once();
    TestDrive a(numbered_image("sysbus.img", 2880));
    LineRecorder lines(2);
    constexpr uint64_t BASE = 0xd0200000, BASE2 = 0xd0300000;
    DriveConfig *fds[2] = {&a.config, nullptr};
    FDCtrlState *s = sysbus_fdc_create(lines.lines[0], 2, BASE, fds);
    fdc_reset(s, 0);  // what the system reset does
    EXPECT_EQ(s->dma_channel, -1);
    EXPECT_EQ(fdc_read_reg(s, 9), 0xFFFFFFFFu);
    EXPECT_EQ(phys_load_u8(BASE + 6), 0xFFu);
    EXPECT_EQ(phys_load_u8(BASE + 0), unsigned(FD_SRA_NDRV2));
    EXPECT_EQ(phys_load_u32(BASE + 4), 0x80u);  // MSR through a 4-byte access
    phys_store_u8(BASE + 5, 0x10);
    EXPECT_EQ(lines.level[0], 1);
    EXPECT_EQ(phys_load_u8(BASE + 0) & FD_SRA_INTPEND, unsigned(FD_SRA_INTPEND));
    EXPECT_EQ(phys_load_u8(BASE + 5), 0x90u);
    EXPECT_EQ(lines.level[0], 0);
    // Without DMA controllers a transfer asked for by DMA runs by programmed I/O.
    std::string printed = output_of(1, [&] {
        for (int b : {0x03, 0xDF, 0x02, 0x46, 0x00, 0, 0, 3, 2, 3, 0x1b, 0xff})
            phys_store_u8(BASE + 5, uint32_t(b));
    });
    EXPECT_EQ(printed, "FLOPPY ERROR: fdctrl_start_transfer: dma_mode=-1 direction=1\n");
    EXPECT_EQ(phys_load_u8(BASE + 4) & 0xE0, 0xE0u);
    std::vector<uint8_t> data;
    for (int i = 0; i < 512; i++)
        data.push_back(uint8_t(phys_load_u8(BASE + 5)));
    EXPECT_EQ(dword_at(data, 0), 2u);

    IrqLine *tc = nullptr;
    FDCtrlState *two = fdtwo_create(lines.lines[1], BASE2, fds, &tc);
    fdc_reset(two, 0);
    ASSERT_NE(tc, nullptr);
    irq_set_level(tc, 1);  // the terminal count changes nothing
    EXPECT_EQ(two->sparc_mode, 1);
    EXPECT_EQ(two->dma_channel, 0);
    EXPECT_EQ(two->drives[0].last_sector, 18);
    // Byte accesses only; the result phase comes without an interrupt, MSR reads with DIO.
    EXPECT_EQ(phys_load_u8(BASE2 + 4), 0xC0u);
    phys_store_u8(BASE2 + 5, 0x10);
    EXPECT_EQ(lines.level[1], 0);
    EXPECT_EQ(two->status0, 0);
    EXPECT_EQ(phys_load_u8(BASE2 + 5), 0x90u);

    // Both go with the test: they hold its drive and its interrupt lines.
    DeviceBus *main_bus = odev_main_system_bus();
    for (DeviceState **p = &main_bus->children; *p;) {
        if (!strcmp((*p)->info->name, "sysbus-fdc") || !strcmp((*p)->info->name, "SUNW,fdtwo"))
            odev_destroy(*p);
        else
            p = &(*p)->sibling;
    }
    EXPECT_EQ(phys_load_u8(BASE + 4), 0u) << "the window is given back";
}

}  // namespace
