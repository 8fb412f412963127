// The ESP SCSI adapter on a bench: made by esp_create on the main system bus with a DMA engine
// over test memory, driven through its register window, with scsi-disk targets on a CD image made
// by xorriso and on a raw disk file. Commands by DMA and through the FIFO, the select variants,
// the error lines, over-long commands and the saved state mid-command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

#include "../block/block_test_util.h"
#include "block/aio.h"
#include "block/block.h"
#include "block/drive.h"
#include "core/cutils.h"
#include "core/module.h"
#include "core/timer.h"
#include "exec/memory.h"
#include "hw/scsi/esp.h"
#include "pc_test_util.h"
#include "pci_test_util.h"

namespace {

constexpr uint64_t BASE = 0x78000000;
constexpr int SHIFT = 2;

// The board's DMA engine: one buffer and the position the next transfer starts at.
struct DmaEngine {
    std::vector<uint8_t> mem = std::vector<uint8_t>(1 << 20);
    size_t pos = 0;
    static void read(void *opaque, uint8_t *buf, int len)
    {
        auto *d = static_cast<DmaEngine *>(opaque);
        ASSERT_LE(d->pos + size_t(len), d->mem.size());
        memcpy(buf, d->mem.data() + d->pos, size_t(len));
        d->pos += size_t(len);
    }
    static void write(void *opaque, uint8_t *buf, int len)
    {
        auto *d = static_cast<DmaEngine *>(opaque);
        ASSERT_LE(d->pos + size_t(len), d->mem.size());
        memcpy(d->mem.data() + d->pos, buf, size_t(len));
        d->pos += size_t(len);
    }
    void put(std::initializer_list<uint8_t> bytes)
    {
        std::copy(bytes.begin(), bytes.end(), mem.begin());
        pos = 0;
    }
};

void init_once()
{
    static bool done;
    if (done)
        return;
    done = true;
    blocktest::init_block_layer();
    clocks_init();
    pcitest::register_device_kinds();
}

// A SCSI drive over an image file, as -drive if=scsi makes it (the device keeps the records).
DriveConfig *scsi_drive(const std::string &path, bool cdrom)
{
    auto *conf = static_cast<DriveConfig *>(mem_alloc_zeroed(sizeof(DriveConfig)));
    conf->bdrv = bdrv_new("");
    if (cdrom)
        bdrv_set_type_hint(conf->bdrv, BDRV_KIND_CDROM);
    EXPECT_EQ(bdrv_open(conf->bdrv, path.c_str(), cdrom ? 0 : BDRV_OPEN_RDWR), 0) << path;
    conf->type = IF_SCSI;
    conf->on_read_error = DRIVE_ERROR_REPORT;
    conf->on_write_error = DRIVE_ERROR_REPORT;
    return conf;
}

struct Bench {
    DmaEngine dma;
    LineRecorder irq{1};
    IrqLine *reset = nullptr;
    ESPState *s;

    Bench()
    {
        init_once();
        s = esp_create(BASE, SHIFT, DmaEngine::read, DmaEngine::write, &dma, irq.lines[0], &reset);
        esp_chip_reset(s);  // what the system reset does
    }
    // The device goes with its drives and its reset handler, which would reach the freed line.
    ~Bench() { odev_destroy(&s->busdev.odev); }
    void attach(DriveConfig *conf, int id) { ASSERT_NE(scsi_bus_attach_drive(&s->bus, conf, id), nullptr); }

    uint8_t reg(int index) { return uint8_t(phys_load_u8(BASE + (uint64_t(index) << SHIFT))); }
    void set(int index, uint8_t value) { phys_store_u8(BASE + (uint64_t(index) << SHIFT), value); }
    void count(uint32_t n)
    {
        set(ESP_TCLO, uint8_t(n));
        set(ESP_TCMID, uint8_t(n >> 8));
    }
    // A command, then whatever the targets finish on the worker threads.
    void command(uint8_t cmd)
    {
        set(ESP_CMD, cmd);
        aio_drain_all();
    }
    uint8_t intr() { return reg(ESP_RINTR); }

    // Select with ATN by DMA: identify byte (LUN 0) and the CDB from DMA memory at 0.
    void select_dma(int target, const std::vector<uint8_t> &cdb)
    {
        std::vector<uint8_t> bytes{0x80};
        bytes.insert(bytes.end(), cdb.begin(), cdb.end());
        std::copy(bytes.begin(), bytes.end(), dma.mem.begin());
        dma.pos = 0;
        set(ESP_WBUSID, uint8_t(target));
        count(uint32_t(bytes.size()));
        command(0xC2);
    }
    // Transfer information by DMA into (or from) DMA memory at 0.
    void transfer_dma(uint32_t n)
    {
        dma.pos = 0;
        count(n);
        command(0x90);
    }
    // Status and message bytes by DMA, then message accepted: returns the status byte.
    int finish_dma()
    {
        intr();
        dma.pos = 0;
        command(0x91);
        int status = dma.mem[0];
        EXPECT_EQ(dma.mem[1], 0);
        intr();
        command(0x12);
        EXPECT_EQ(intr(), ESP_INTR_DC);
        return status;
    }
    // A whole data-in command by DMA; returns the status byte, the data in *data.
    int read_command(int target, const std::vector<uint8_t> &cdb, uint32_t len, std::vector<uint8_t> *data)
    {
        select_dma(target, cdb);
        EXPECT_EQ(reg(ESP_RSTAT) & 7, ESP_STAT_DI);
        EXPECT_EQ(intr(), ESP_INTR_BS | ESP_INTR_FC);
        transfer_dma(len);
        EXPECT_EQ(reg(ESP_RSTAT) & 7, ESP_STAT_ST) << "status phase after the data";
        data->assign(dma.mem.begin(), dma.mem.begin() + len);
        return finish_dma();
    }
};

std::vector<uint8_t> cdb10(uint8_t op, uint32_t lba, uint16_t blocks)
{
    return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
}

// The CD image: one file of known bytes, found again in the image by its contents.
struct CdImage {
    std::string path;
    std::vector<uint8_t> file = blocktest::pattern(20000, 7);
    uint32_t lba = 0;
    explicit CdImage(const blocktest::ScratchDir &dir)
    {
        std::string root = dir.file("cdroot");
        mkdir(root.c_str(), 0755);
        blocktest::write_file(root + "/DATA.BIN", file);
        path = dir.file("cd.iso");
        std::string cmd = "xorriso -as mkisofs -quiet -R -V ESPTEST -o '" + path + "' '" + root + "' >/dev/null 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0) << "xorriso (Debian package xorriso) must be installed";
        std::vector<uint8_t> iso = blocktest::read_file(path);
        auto at = std::search(iso.begin(), iso.end(), file.begin(), file.begin() + 64);
        EXPECT_NE(at, iso.end());
        lba = uint32_t((at - iso.begin()) / 2048);
    }
};

TEST(Esp, RegistersAfterResetAndTheInterruptRegisterReadOnce)
{
    Bench b;
    EXPECT_EQ(b.reg(ESP_RES3), 4);
    EXPECT_EQ(b.reg(ESP_CFG1), 7);
    EXPECT_EQ(b.reg(ESP_RSTAT), 0);
    b.command(0x03);  // bus reset
    EXPECT_EQ(b.irq.level[0], 1);
    EXPECT_EQ(b.reg(ESP_RSTAT) & ESP_STAT_INT, ESP_STAT_INT);
    EXPECT_EQ(b.intr(), ESP_INTR_RST);
    EXPECT_EQ(b.irq.level[0], 0);
    EXPECT_EQ(b.intr(), 0) << "read twice: 0 the second time";
    EXPECT_EQ(b.reg(ESP_RSEQ), ESP_SEQ_CD);
    // Configuration 1 bit 6 keeps the bus reset quiet.
    b.set(ESP_CFG1, 0x47);
    EXPECT_EQ(b.reg(ESP_CFG1), 0x47);
    b.command(0x03);
    EXPECT_EQ(b.irq.level[0], 0);
    // Configuration 2 and 3 read back; the reset input clears them.
    b.set(11, 0x5a);
    EXPECT_EQ(b.reg(11), 0x5a);
    irq_raise(b.reset);
    EXPECT_EQ(b.reg(11), 0);
    EXPECT_EQ(b.reg(ESP_CFG1), 7);
    // A 32-bit write is a byte write.
    phys_store_u32(BASE + (11 << SHIFT), 0x12345678);
    EXPECT_EQ(b.reg(11), 0x78);
}

TEST(Esp, DmaCommandsOnACdImageAndARawDisk)
{
    blocktest::ScratchDir dir;
    CdImage cd(dir);
    std::vector<uint8_t> disk = blocktest::pattern(64 * 512, 3);
    std::string disk_path = dir.file("disk.raw");
    blocktest::write_file(disk_path, disk);
    Bench b;
    b.attach(scsi_drive(cd.path, true), 2);
    b.attach(scsi_drive(disk_path, false), 0);

    std::vector<uint8_t> data;
    ASSERT_EQ(b.read_command(2, {0x12, 0, 0, 0, 36, 0}, 36, &data), 0);
    EXPECT_EQ(data[0], SCSI_TYPE_ROM);
    EXPECT_EQ(data[1] & 0x80, 0x80) << "removable";
    ASSERT_EQ(b.read_command(0, {0x12, 0, 0, 0, 36, 0}, 36, &data), 0);
    EXPECT_EQ(data[0], SCSI_TYPE_DISK);

    // READ CAPACITY: the last block and the block size.
    ASSERT_EQ(b.read_command(0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, &data), 0);
    EXPECT_EQ(data, (std::vector<uint8_t>{0, 0, 0, 63, 0, 0, 2, 0}));
    uint64_t iso_blocks = blocktest::read_file(cd.path).size() / 2048;
    ASSERT_EQ(b.read_command(2, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, &data), 0);
    EXPECT_EQ(uint32_t(data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3]), iso_blocks - 1);
    EXPECT_EQ(uint32_t(data[4] << 24 | data[5] << 16 | data[6] << 8 | data[7]), 2048u);

    // READ(10) of the file's ten blocks from the CD, compared with the file.
    std::vector<uint8_t> c = cdb10(0x28, cd.lba, 10);
    b.select_dma(2, c);
    EXPECT_EQ(b.intr(), ESP_INTR_BS | ESP_INTR_FC);
    b.transfer_dma(10 * 2048);
    EXPECT_EQ(b.reg(ESP_RSTAT) & 7, ESP_STAT_ST);
    EXPECT_EQ(b.dma.pos, 10u * 2048);
    EXPECT_TRUE(std::equal(cd.file.begin(), cd.file.end(), b.dma.mem.begin()));
    EXPECT_EQ(b.finish_dma(), 0);

    // WRITE(10) of three sectors at 5 to the raw disk, then the file compared by cmp.
    std::vector<uint8_t> written = blocktest::pattern(3 * 512, 11);
    std::vector<uint8_t> w = cdb10(0x2a, 5, 3);
    b.select_dma(0, w);
    EXPECT_EQ(b.reg(ESP_RSTAT) & 7, ESP_STAT_DO);
    EXPECT_EQ(b.intr(), ESP_INTR_BS | ESP_INTR_FC);
    std::copy(written.begin(), written.end(), b.dma.mem.begin());
    b.transfer_dma(3 * 512);
    EXPECT_EQ(b.reg(ESP_RSTAT) & 7, ESP_STAT_ST);
    EXPECT_EQ(b.finish_dma(), 0);
    std::copy(written.begin(), written.end(), disk.begin() + 5 * 512);
    blocktest::write_file(dir.file("expected.raw"), disk);
    std::string cmp = "cmp '" + disk_path + "' '" + dir.file("expected.raw") + "'";
    EXPECT_EQ(system(cmp.c_str()), 0);

}

TEST(Esp, FifoSelectionSelectAndStopAndAbsentTargets)
{
    blocktest::ScratchDir dir;
    std::vector<uint8_t> disk = blocktest::pattern(16 * 512, 5);
    blocktest::write_file(dir.file("disk.raw"), disk);
    Bench b;
    b.attach(scsi_drive(dir.file("disk.raw"), false), 1);

    // FIFO-mode select with ATN: TEST UNIT READY, the first byte (identify) replaced by 0.
    b.set(ESP_WBUSID, 1);
    for (uint8_t x : {0xC7, 0, 0, 0, 0, 0, 0})
        b.set(ESP_FIFO, x);
    b.command(0x42);
    EXPECT_EQ(b.intr(), ESP_INTR_BS | ESP_INTR_FC);
    EXPECT_EQ(b.reg(ESP_RSTAT) & 7, ESP_STAT_ST);
    b.command(0x11);  // status and message through the FIFO
    EXPECT_EQ(b.reg(ESP_RFLAGS), 2);
    EXPECT_EQ(b.reg(ESP_RSTAT) & 7, ESP_STAT_MI);
    EXPECT_EQ(b.reg(ESP_FIFO), 0);
    EXPECT_EQ(b.reg(ESP_FIFO), 0);
    EXPECT_EQ(b.s->ti_size, 0);
    EXPECT_EQ(b.s->ti_wptr, 0u) << "the FIFO positions return to 0 once it empties";

    // Select with ATN and stop by DMA: the identify byte, then the CDB by transfer information.
    b.dma.put({0x80});
    b.set(ESP_WBUSID, 1);
    b.count(1);
    b.command(0xC3);
    EXPECT_EQ(b.reg(ESP_RSTAT) & 0x7f, ESP_STAT_TC | ESP_STAT_CD);
    EXPECT_EQ(b.intr(), ESP_INTR_BS | ESP_INTR_FC);
    EXPECT_EQ(b.s->do_cmd, 1u);
    std::vector<uint8_t> c = cdb10(0x28, 2, 1);
    std::copy(c.begin(), c.end(), b.dma.mem.begin());
    b.transfer_dma(10);
    EXPECT_EQ(b.reg(ESP_RSTAT) & 7, ESP_STAT_DI);
    EXPECT_EQ(b.intr(), ESP_INTR_BS | ESP_INTR_FC);
    b.transfer_dma(512);
    EXPECT_TRUE(std::equal(disk.begin() + 2 * 512, disk.begin() + 3 * 512, b.dma.mem.begin()));
    EXPECT_EQ(b.finish_dma(), 0);

    // The same with the CDB through the FIFO and transfer information without DMA.
    b.set(ESP_WBUSID, 1);
    b.set(ESP_FIFO, 0x80);
    b.command(0x43);
    EXPECT_EQ(b.intr(), ESP_INTR_BS | ESP_INTR_FC);
    c = cdb10(0x28, 7, 1);
    for (uint8_t x : c)
        b.set(ESP_FIFO, x);
    b.command(0x10);
    EXPECT_EQ(b.reg(ESP_RSTAT) & 7, ESP_STAT_DI);
    b.intr();
    b.transfer_dma(512);
    EXPECT_TRUE(std::equal(disk.begin() + 7 * 512, disk.begin() + 8 * 512, b.dma.mem.begin()));
    EXPECT_EQ(b.finish_dma(), 0);

    // Id 7 (the adapter's own) and an empty id: disconnect, sequence step 0.
    for (int id : {7, 3}) {
        b.select_dma(id, {0, 0, 0, 0, 0, 0});
        EXPECT_EQ(b.reg(ESP_RSEQ), ESP_SEQ_0) << id;
        EXPECT_EQ(b.intr(), ESP_INTR_DC) << id;
        EXPECT_EQ(b.s->current_dev, nullptr);
    }

    // A transfer count of 0 means 65536 bytes.
    b.select_dma(1, {0x28, 0, 0, 0, 0, 0, 0, 0, 16, 0});
    b.intr();
    b.transfer_dma(0);
    EXPECT_EQ(b.s->dma_counter, 0x10000u);
    EXPECT_TRUE(std::equal(disk.begin(), disk.end(), b.dma.mem.begin()));
    EXPECT_EQ(b.finish_dma(), 0);
}

TEST(Esp, ErrorLinesAndCommandsLongerThanTheBuffers)
{
    blocktest::ScratchDir dir;
    blocktest::write_file(dir.file("disk.raw"), blocktest::pattern(16 * 512, 9));
    Bench b;
    b.attach(scsi_drive(dir.file("disk.raw"), false), 0);

    std::string out = output_of(1, [&] {
        for (int i = 0; i < 16; i++)
            b.set(ESP_FIFO, uint8_t(i));
    });
    EXPECT_EQ(out, "ESP ERROR: esp_mem_writeb: fifo overrun\n") << "the sixteenth byte";
    EXPECT_EQ(b.s->ti_size, 15);
    b.command(0x01);  // flush: interrupt and flags, the contents stay
    EXPECT_EQ(b.s->ti_size, 15);

    out = output_of(1, [&] { b.command(0x05); });
    EXPECT_EQ(out, "ESP ERROR: esp_mem_writeb: Unhandled ESP command (05)\n");
    out = output_of(1, [&] { esp_mem_writeb(b.s, 16 << SHIFT, 0x1ab); });
    EXPECT_EQ(out, "ESP ERROR: esp_mem_writeb: invalid write of 0xab at [0x10]\n");

    // Data by programmed I/O is not offered.
    b.select_dma(0, {0x12, 0, 0, 0, 36, 0});
    out = output_of(1, [&] { EXPECT_EQ(b.reg(ESP_FIFO), 0); });
    EXPECT_EQ(out, "ESP ERROR: esp_mem_readb: PIO data read not implemented\n");
    b.transfer_dma(35);
    EXPECT_EQ(b.finish_dma(), 0);

    // A select by DMA with a count far past the command buffer: the first 32 bytes are taken.
    std::fill(b.dma.mem.begin(), b.dma.mem.begin() + 4096, 0xee);
    b.dma.put({0x80, 0x12, 0, 0, 0, 36, 0});
    b.set(ESP_WBUSID, 0);
    b.count(4000);
    b.command(0xC2);
    EXPECT_EQ(b.dma.pos, size_t(ESP_FETCH_SIZE));
    EXPECT_EQ(b.intr(), ESP_INTR_BS | ESP_INTR_FC);
    b.transfer_dma(36);
    EXPECT_EQ(b.dma.mem[0], SCSI_TYPE_DISK);
    EXPECT_EQ(b.finish_dma(), 0);

    // Select with ATN and stop, then a CDB far longer than its buffer, by FIFO and by DMA.
    b.set(ESP_WBUSID, 0);
    b.set(ESP_FIFO, 0x80);
    b.command(0x43);
    b.intr();
    for (int i = 0; i < 40; i++)
        b.set(ESP_FIFO, i < 6 ? 0 : 0xee);
    EXPECT_EQ(b.s->cmdlen, uint32_t(ESP_CMDBUF_SIZE));
    b.command(0x10);
    EXPECT_EQ(b.reg(ESP_RSTAT) & 7, ESP_STAT_ST) << "TEST UNIT READY ran";
    EXPECT_EQ(b.finish_dma(), 0);
    b.dma.put({0x80});
    b.set(ESP_WBUSID, 0);
    b.count(1);
    b.command(0xC3);
    b.intr();
    std::fill(b.dma.mem.begin(), b.dma.mem.begin() + 64, 0);
    b.transfer_dma(60);
    EXPECT_EQ(b.dma.pos, size_t(ESP_CMDBUF_SIZE - 1)) << "cut at the command buffer";
    EXPECT_EQ(b.finish_dma(), 0);

    // Without the board's DMA engine a DMA command moves nothing and says so.
    b.s->dma_memory_read = nullptr;
    b.set(ESP_WBUSID, 0);
    b.count(7);
    out = output_of(1, [&] { b.command(0xC2); });
    EXPECT_EQ(out, "ESP ERROR: get_cmd: no DMA engine to read from\n");
    b.s->dma_memory_read = DmaEngine::read;
}

TEST(Esp, SavedStateMidCommandAndCraftedStreams)
{
    blocktest::ScratchDir dir;
    std::vector<uint8_t> disk = blocktest::pattern(16 * 512, 13);
    blocktest::write_file(dir.file("disk.raw"), disk);
    Bench b;
    b.attach(scsi_drive(dir.file("disk.raw"), false), 0);

    // Saved between selection and the data: loaded back, the command runs to its end.
    std::vector<uint8_t> c = cdb10(0x28, 4, 2);
    b.select_dma(0, c);
    StateBytes saved;
    saved.save(&vmstate_esp, b.s);
    int32_t ti_size = b.s->ti_size;
    b.s->ti_size = 0;
    memset(b.s->rregs, 0, sizeof b.s->rregs);
    ASSERT_EQ(saved.load(&vmstate_esp, b.s, 3), 0);
    EXPECT_EQ(b.s->ti_size, ti_size);
    EXPECT_EQ(b.intr(), ESP_INTR_BS | ESP_INTR_FC);
    b.transfer_dma(1024);
    EXPECT_TRUE(std::equal(disk.begin() + 4 * 512, disk.begin() + 6 * 512, b.dma.mem.begin()));
    EXPECT_EQ(b.finish_dma(), 0);

    // Collected command bytes and the FIFO round-trip too.
    b.set(ESP_WBUSID, 0);
    b.set(ESP_FIFO, 0x80);
    b.command(0x43);
    for (uint8_t x : {0x12, 0, 0})
        b.set(ESP_FIFO, x);
    Bench two;
    saved = StateBytes();
    saved.save(&vmstate_esp, b.s);
    ASSERT_EQ(saved.load(&vmstate_esp, two.s, 3), 0);
    EXPECT_EQ(two.s->cmdlen, 4u);
    EXPECT_EQ(two.s->do_cmd, 1u);
    EXPECT_EQ(0, memcmp(two.s->cmdbuf, b.s->cmdbuf, sizeof b.s->cmdbuf));
    EXPECT_EQ(saved.load(&vmstate_esp, two.s, 2), -EINVAL) << "below the minimum version";

    // Positions outside the FIFO or the command buffer, and a size without a magnitude.
    struct Crafted {
        uint32_t rptr, wptr, cmdlen;
        int32_t ti_size;
    } cases[] = {{0, 17, 0, 0}, {17, 17, 0, 0}, {5, 4, 0, 0}, {0, 0, 17, 0}, {0, 0, 0, INT32_MIN}};
    for (const Crafted &k : cases) {
        Bench src;
        src.s->ti_rptr = k.rptr;
        src.s->ti_wptr = k.wptr;
        src.s->cmdlen = k.cmdlen;
        src.s->ti_size = k.ti_size;
        saved = StateBytes();
        saved.save(&vmstate_esp, src.s);
        EXPECT_LT(saved.load(&vmstate_esp, two.s, 3), 0) << k.rptr << " " << k.wptr << " " << k.cmdlen;
    }
}

}  // namespace
