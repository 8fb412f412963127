// The SD card driven as a card controller would, one command and one data byte at a time, over
// FAT images made by mkfs.fat and mcopy (64 MB standard capacity, a sparse 2 GiB high-capacity
// card), the same card in SPI mode behind "ssi-sd" on an SSI bus, the error paths, the card's
// saved state and the adapter's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "../block/block_test_util.h"
#include "block/block.h"
#include "block/drive.h"
#include "core/cutils.h"
#include "hw/core/odev.h"
#include "hw/core/ssi.h"
#include "hw/storage/sd.h"
#include "pc_test_util.h"
#include "pci_test_util.h"
#include "state/savevm.h"
#include "storage_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

void sh(const std::string &cmd) { ASSERT_EQ(system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

// A FAT image of mib MiB (FAT32, so that both sizes take the same tools) holding DATA.BIN.
struct FatImage {
    std::string path;
    Bytes file;
    FatImage(const blocktest::ScratchDir &dir, const std::string &name, int mib, size_t file_size)
        : path(dir.file(name)), file(blocktest::pattern(file_size, unsigned(mib)))
    {
        blocktest::write_file(dir.file("DATA.BIN"), file);
        sh("truncate -s " + std::to_string(mib) + "M '" + path + "'");
        sh("mkfs.fat -F 32 -n ORVASD '" + path + "'");
        sh("mcopy -i '" + path + "' '" + dir.file("DATA.BIN") + "' ::DATA.BIN");
    }
    // The byte offset of the file's first byte (mkfs.fat leaves the data area near the start).
    uint64_t file_offset() const
    {
        Bytes head(16 << 20);
        int fd = open(path.c_str(), O_RDONLY);
        ssize_t n = pread(fd, head.data(), head.size(), 0);
        close(fd);
        head.resize(size_t(std::max<ssize_t>(n, 0)));
        auto at = std::search(head.begin(), head.end(), file.begin(), file.begin() + 512);
        EXPECT_NE(at, head.end());
        return uint64_t(at - head.begin());
    }
};

BlockDeviceState *open_image(const std::string &path)
{
    blocktest::init_block_layer();
    BlockDeviceState *bs = bdrv_new("");
    EXPECT_EQ(bdrv_open(bs, path.c_str(), BDRV_OPEN_RDWR), 0) << path;
    return bs;
}

// A card and the controller side of it.
struct Host {
    SDCardState *sd;
    uint16_t rca = 0;
    explicit Host(BlockDeviceState *bs, int spi = 0) : sd(sd_card_new(bs, spi)) {}
    ~Host() { sd_card_free(sd); }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    Bytes cmd(int n, uint32_t arg)
    {
        SDRequest req{uint8_t(n), arg};
        uint8_t rsp[16];
        int len = sd_card_command(sd, &req, rsp);
        return Bytes(rsp, rsp + len);
    }
    Bytes acmd(int n, uint32_t arg)
    {
        cmd(55, uint32_t(rca) << 16);
        return cmd(n, arg);
    }
    static uint32_t be32(const Bytes &r) { return r.size() < 4 ? 0xdeadbeef : uint32_t(r[0] << 24 | r[1] << 16 | r[2] << 8 | r[3]); }
    // Idle to the transfer state the way a host identifies a card; the OCR it reported.
    uint32_t identify()
    {
        EXPECT_EQ(cmd(0, 0).size(), 0u);
        EXPECT_EQ(be32(cmd(8, 0x1aa)), 0x1aau);
        uint32_t ocr = be32(acmd(41, 0x40ff8000));
        EXPECT_EQ(sd->state, SD_STATE_READY);
        EXPECT_EQ(cmd(2, 0).size(), 16u);
        Bytes r6 = cmd(3, 0);
        rca = uint16_t(r6[0] << 8 | r6[1]);
        EXPECT_EQ(rca, 0x4567);
        EXPECT_EQ(cmd(7, uint32_t(rca) << 16).size(), 4u);
        EXPECT_EQ(sd->state, SD_STATE_TRANSFER);
        return ocr;
    }
    Bytes read(size_t n)
    {
        Bytes out;
        for (size_t i = 0; i < n; i++)
            out.push_back(sd_read_data(sd));
        return out;
    }
    void write(const uint8_t *p, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            sd_write_data(sd, p[i]);
    }
    uint32_t status() { return be32(cmd(13, uint32_t(rca) << 16)); }
};

TEST(SdCard, CommandCrcAndRegistersOfA64MbCard)
{
    // Known frames: CMD0 with CRC 0x95, CMD8 0x1aa with 0x87.
    const uint8_t cmd0[5] = {0x40, 0, 0, 0, 0}, cmd8[5] = {0x48, 0, 0, 0x01, 0xaa};
    EXPECT_EQ(sd_crc7(cmd0, 5) << 1 | 1, 0x95);
    EXPECT_EQ(sd_crc7(cmd8, 5) << 1 | 1, 0x87);

    blocktest::ScratchDir dir;
    FatImage img(dir, "card.img", 64, 40000);
    Host h(open_image(img.path));
    EXPECT_EQ(h.identify(), 0x80ffff00u) << "standard capacity";
    h.cmd(7, 0);  // deselect, to read the registers in standby
    Bytes cid = h.cmd(10, uint32_t(h.rca) << 16);
    ASSERT_EQ(cid.size(), 16u);
    EXPECT_EQ(Bytes(cid.begin(), cid.begin() + 8), (Bytes{0xaa, 'X', 'Y', 'O', 'R', 'V', 'A', '!'}));
    EXPECT_EQ(cid[15], sd_crc7(cid.data(), 15) << 1 | 1);
    Bytes csd = h.cmd(9, uint32_t(h.rca) << 16);
    ASSERT_EQ(csd.size(), 16u);
    uint32_t c = uint32_t((csd[6] & 3) << 10 | csd[7] << 2 | csd[8] >> 6);
    EXPECT_EQ(c, 64u * 4 - 1) << "device size in 256 KB units";
    EXPECT_EQ(csd[0], 0x00);
    EXPECT_EQ(csd[15], sd_crc7(csd.data(), 15) << 1 | 1);
    EXPECT_EQ(h.cmd(9, 0x1234u << 16).size(), 0u) << "another card's RCA";
    h.cmd(7, uint32_t(h.rca) << 16);

    // SCR, switch status and the number of written blocks through the data path.
    EXPECT_EQ(h.acmd(51, 0).size(), 4u);
    EXPECT_EQ(h.read(8), (Bytes{0x00, 0x2f, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(h.sd->state, SD_STATE_TRANSFER);
    h.cmd(6, 0x80fffff1);
    Bytes sw = h.read(64);
    EXPECT_EQ(sw[13], 0x03);
    EXPECT_EQ(sw[14], 0xf1) << "group 1 function 1 (low nibble), group 2 unchanged (high)";
    EXPECT_EQ(h.sd->function_group[0], 1);
    // CMD8 with two voltage bits: no answer outside SPI.
    h.cmd(0, 0);
    EXPECT_EQ(h.cmd(8, 0x3aa).size(), 0u);
}

TEST(SdCard, BlockReadsAndMultipleBlockWritesOfAnotherImagesChanges)
{
    blocktest::ScratchDir dir;
    FatImage img(dir, "card.img", 64, 40000);
    uint64_t at = img.file_offset();
    Host h(open_image(img.path));
    h.identify();

    // The file by READ_MULTIPLE_BLOCK from its first sector, stopped after its last.
    h.cmd(18, uint32_t(at));
    Bytes got = h.read((img.file.size() + 511) / 512 * 512);
    EXPECT_EQ(h.cmd(12, 0).size(), 4u);
    EXPECT_TRUE(std::equal(img.file.begin(), img.file.end(), got.begin()));
    // A 100-byte block across a sector boundary.
    h.cmd(16, 100);
    h.cmd(17, uint32_t(at + 450));
    EXPECT_EQ(h.read(100), Bytes(img.file.begin() + 450, img.file.begin() + 550));
    EXPECT_EQ(h.sd->state, SD_STATE_TRANSFER);
    h.cmd(16, 512);

    // A copy changed by mtools; its changed sectors written as runs of WRITE_MULTIPLE_BLOCK.
    std::string other = dir.file("other.img");
    sh("cp '" + img.path + "' '" + other + "'");
    blocktest::write_file(dir.file("NEW.TXT"), Bytes{'w', 'r', 'i', 't', 't', 'e', 'n', '\n'});
    sh("mcopy -i '" + other + "' '" + dir.file("NEW.TXT") + "' ::NEW.TXT");
    Bytes a = blocktest::read_file(img.path), b = blocktest::read_file(other);
    ASSERT_EQ(a.size(), b.size());
    int runs = 0;
    for (size_t s = 0; s < a.size() / 512;) {
        if (!memcmp(&a[s * 512], &b[s * 512], 512)) {
            s++;
            continue;
        }
        size_t e = s;
        while (e < a.size() / 512 && memcmp(&a[e * 512], &b[e * 512], 512))
            e++;
        ASSERT_EQ(h.cmd(25, uint32_t(s * 512)).size(), 4u);
        h.write(&b[s * 512], (e - s) * 512);
        EXPECT_EQ(h.sd->state, SD_STATE_RECEIVING_DATA);
        h.cmd(12, 0);
        runs++;
        s = e;
    }
    EXPECT_GE(runs, 2) << "directory and data at least";
    EXPECT_EQ(h.acmd(22, 0).size(), 4u);
    Bytes written = h.read(4);
    EXPECT_GT(written[0], 0);
    EXPECT_EQ(system(("cmp '" + img.path + "' '" + other + "'").c_str()), 0);
    EXPECT_EQ(system(("mtype -i '" + img.path + "' ::NEW.TXT | grep -q written").c_str()), 0);
}

TEST(SdCard, HighCapacityCardOnASparse2GiBImage)
{
    blocktest::ScratchDir dir;
    FatImage img(dir, "big.img", 2048, 5000);
    uint64_t at = img.file_offset();
    Host h(open_image(img.path));
    EXPECT_EQ(h.identify(), 0xc0ffff00u) << "OCR bit 30";
    h.cmd(7, 0);
    Bytes csd = h.cmd(9, uint32_t(h.rca) << 16);
    EXPECT_EQ(csd[0], 0x40);
    EXPECT_EQ(uint32_t(csd[7] << 16 | csd[8] << 8 | csd[9]), 4095u) << "512 KB units";
    h.cmd(7, uint32_t(h.rca) << 16);
    // Block addresses: the argument is the block number.
    h.cmd(17, uint32_t(at / 512));
    EXPECT_EQ(h.read(512), Bytes(img.file.begin(), img.file.begin() + 512));
    // A block written near the end, past the first GiB.
    uint32_t block = (2048u << 11) - 8;
    Bytes data = blocktest::pattern(512, 77);
    h.cmd(24, block);
    h.write(data.data(), data.size());
    Bytes back(512);
    int fd = open(img.path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, back.data(), 512, off_t(block) * 512), 512);
    close(fd);
    EXPECT_EQ(back, data);
}

// A card saved in the middle of a multiple-block read, with a protected group and a password,
// loaded into a fresh card on the same image: both read on identically and end in the same
// state. Values that would index past the card's buffers, and a card on an image of another
// size, are refused.
TEST(SdCard, SavedMidReadContinuesInAFreshCard)
{
    blocktest::ScratchDir dir;
    FatImage img(dir, "card.img", 64, 40000);
    uint64_t at = img.file_offset();
    Host a(open_image(img.path));
    a.identify();
    a.cmd(28, 2u << 20);  // protect the second group
    a.cmd(16, 3);
    a.cmd(42, 0);
    const uint8_t set_password[3] = {0x01, 1, 'p'};
    a.write(set_password, 3);
    a.cmd(16, 512);
    a.cmd(18, uint32_t(at));
    EXPECT_EQ(a.read(700), Bytes(img.file.begin(), img.file.begin() + 700));
    StateBytes saved;
    saved.save(&vmstate_sd_card, a.sd);

    Host b(open_image(img.path));
    ASSERT_EQ(saved.load(&vmstate_sd_card, b.sd, 1), 0);
    b.rca = a.rca;
    Bytes from_a = a.read(1000), from_b = b.read(1000);
    EXPECT_EQ(from_b, Bytes(img.file.begin() + 700, img.file.begin() + 1700));
    EXPECT_EQ(from_a, from_b);
    EXPECT_EQ(a.cmd(12, 0), b.cmd(12, 0));
    EXPECT_EQ(b.status(), a.status());
    a.cmd(30, 0);
    b.cmd(30, 0);
    Bytes protect = b.read(4);
    EXPECT_EQ(protect, a.read(4));
    EXPECT_EQ(protect[0], 0x02) << "the second group's protection came across";
    EXPECT_EQ(b.sd->pwd_len, 1);
    StateBytes end_a, end_b;
    end_a.save(&vmstate_sd_card, a.sd);
    end_b.save(&vmstate_sd_card, b.sd);
    EXPECT_EQ(end_a.bytes, end_b.bytes);

    struct Case {
        const char *what;
        void (*spoil)(SDCardState *);
    } cases[] = {
        {"state 9", [](SDCardState *c) { c->state = 9; }},
        {"mode 3", [](SDCardState *c) { c->mode = 3; }},
        {"block length 513", [](SDCardState *c) { c->blk_len = 513; }},
        {"password length 17", [](SDCardState *c) { c->pwd_len = 17; }},
        {"data offset 513", [](SDCardState *c) { c->data_offset = 513; }},
        {"command 64", [](SDCardState *c) { c->current_cmd = 64; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SDCardState copy = *a.sd;
        c.spoil(&copy);
        StateBytes bytes;
        bytes.save(&vmstate_sd_card, &copy);
        EXPECT_EQ(output_of(2, [&] { EXPECT_EQ(bytes.load(&vmstate_sd_card, b.sd, 1), -EINVAL); }).rfind(
                      "SD: saved state out of range", 0),
                  0u);
        EXPECT_EQ(b.sd->state, SD_STATE_IDLE) << "reset, not left with the stream's values";
        EXPECT_EQ(b.sd->pwd_len, 0);
    }
    FatImage larger(dir, "large.img", 128, 3000);
    Host c(open_image(larger.path));
    EXPECT_EQ(saved.load(&vmstate_sd_card, c.sd, 1), -EINVAL) << "another number of protection groups";
}

TEST(SdCard, ErrorPaths)
{
    storagetest::MemDisk disk;
    disk.data.resize(4 << 20);  // 4 MB: two write-protect groups
    for (size_t i = 0; i < disk.data.size(); i++)
        disk.data[i] = uint8_t(i / 512);
    BlockDeviceState *bs = bdrv_new("memsd");
    bs->driver = &storagetest::memdisk_driver;
    bs->driver_state = &disk;
    bs->total_sectors = int64_t(disk.data.size() / 512);
    Host h(bs);

    std::string out = output_of(2, [&] { EXPECT_EQ(h.cmd(17, 0).size(), 0u); });
    EXPECT_EQ(out, "SD: CMD17 in a wrong state\n");
    out = output_of(2, [&] { EXPECT_EQ(h.cmd(50, 0).size(), 0u); });
    EXPECT_EQ(out, "SD: Unknown CMD50\n");
    h.identify();
    EXPECT_EQ(h.status() & SD_ILLEGAL_COMMAND, 0u) << "cleared by the next command";

    EXPECT_NE(Host::be32(h.cmd(16, 513)) & SD_BLOCK_LEN_ERROR, 0u);
    EXPECT_EQ(h.sd->blk_len, 512);
    EXPECT_EQ(h.status() & SD_BLOCK_LEN_ERROR, 0u) << "cleared once reported";

    // Past the end: ADDRESS_ERROR in the answer, then zeros and no access to the disk.
    EXPECT_NE(Host::be32(h.cmd(17, uint32_t(disk.data.size()))) & SD_ADDRESS_ERROR, 0u);
    EXPECT_EQ(h.read(4), (Bytes{0, 0, 0, 0}));
    h.cmd(12, 0);
    // A multiple-block read reaching the end.
    h.cmd(18, uint32_t(disk.data.size() - 1024));
    Bytes tail = h.read(1024);
    EXPECT_EQ(tail[0], uint8_t(disk.data.size() / 512 - 2));
    EXPECT_EQ(h.read(4), (Bytes{0, 0, 0, 0}));
    EXPECT_NE(Host::be32(h.cmd(12, 0)) & SD_ADDRESS_ERROR, 0u);

    // Write protection: group 1 protected, a write there refused and left undone.
    h.cmd(28, 2 << 20);
    h.cmd(30, 0);
    EXPECT_EQ(h.read(4), (Bytes{0x02, 0, 0, 0}));
    EXPECT_NE(Host::be32(h.cmd(24, (2 << 20) + 512)) & SD_WP_VIOLATION, 0u);
    Bytes ones(1024, 0xff);
    h.write(ones.data(), 512);
    EXPECT_EQ(disk.data[(2 << 20) + 512], uint8_t(((2 << 20) + 512) / 512));
    EXPECT_EQ(h.sd->state, SD_STATE_RECEIVING_DATA) << "until the host stops it";
    h.cmd(12, 0);
    // A multiple-block write running into the protected group stops there.
    h.cmd(25, (2 << 20) - 512);
    out = output_of(2, [&] { h.write(ones.data(), 1024); });
    EXPECT_EQ(h.sd->state, SD_STATE_PROGRAMMING);
    EXPECT_NE(out.find("sd_write_data: not in Receiving-Data state\n"), std::string::npos);
    EXPECT_NE(Host::be32(h.cmd(12, 0)) & SD_WP_VIOLATION, 0u);
    EXPECT_EQ(disk.data[(2 << 20) - 1], 0xff);
    EXPECT_EQ(disk.data[2 << 20], uint8_t((2 << 20) / 512));
    // Erase over the protected group reports the skip.
    h.cmd(32, 512);
    h.cmd(33, (2 << 20) + 512);
    EXPECT_NE(Host::be32(h.cmd(38, 0)) & SD_WP_ERASE_SKIP, 0u);
    h.cmd(29, 2 << 20);

    // The password lock: set and lock, then only classes 0 and 7 (CMD42 itself) are taken.
    auto cmd42 = [&](uint8_t flags, const std::string &pwd) {
        h.cmd(16, 2 + uint32_t(pwd.size()));
        h.cmd(42, 0);
        Bytes d{flags, uint8_t(pwd.size())};
        d.insert(d.end(), pwd.begin(), pwd.end());
        h.write(d.data(), d.size());
        return h.status();
    };
    EXPECT_EQ(cmd42(0x05, "sesame") & SD_LOCK_UNLOCK_FAILED, 0u);
    EXPECT_NE(h.status() & SD_CARD_IS_LOCKED, 0u);
    out = output_of(2, [&] { EXPECT_EQ(h.cmd(17, 0).size(), 0u); });
    EXPECT_EQ(out, "SD: Card is locked\n");
    EXPECT_NE(cmd42(0x00, "wrong!") & SD_LOCK_UNLOCK_FAILED, 0u) << "a wrong password";
    EXPECT_NE(h.status() & SD_CARD_IS_LOCKED, 0u);
    EXPECT_EQ(cmd42(0x00, "sesame") & SD_LOCK_UNLOCK_FAILED, 0u) << "unlocked with its password";
    EXPECT_EQ(h.status() & SD_CARD_IS_LOCKED, 0u);
    h.cmd(16, 512);
    EXPECT_EQ(h.cmd(17, 0).size(), 4u);
    EXPECT_EQ(h.read(512)[0], 0);

    // Host errors from the disk's driver.
    disk.read_error = -EIO;
    out = output_of(2, [&] {
        h.cmd(17, 512 * 3);
        h.read(512);
    });
    EXPECT_EQ(out, "sd_blk_read: read error on host side\n");
    disk.read_error = 0;
    disk.write_error = -EIO;
    out = output_of(2, [&] {
        h.cmd(24, 512 * 3);
        h.write(ones.data(), 512);
    });
    EXPECT_EQ(out, "sd_blk_write: write error on host side\n");
    disk.write_error = 0;

    // A medium change resets the card.
    sd_media_changed(h.sd);
    EXPECT_EQ(h.sd->state, SD_STATE_IDLE);
    bs->driver = nullptr;
    bs->driver_state = nullptr;
}

// The SPI adapter on an SSI bus with its card on the next "sd" drive.
struct SpiBench {
    DeviceBus *bus;
    DeviceState *dev;
    explicit SpiBench(const std::string &image)
    {
        pcitest::register_device_kinds();
        auto *conf = static_cast<DriveConfig *>(mem_alloc_zeroed(sizeof(DriveConfig)));
        conf->bdrv = open_image(image);
        conf->type = IF_SD;
        // The first "sd" drive, taken off the list again once the card holds it.
        odev_legacy_tables_rewind();
        drive_list_append(conf);
        bus = ssi_bus_create(nullptr, "ssi");
        dev = ssi_create_slave(bus, "ssi-sd");
        drive_list_remove(conf);
    }
    uint8_t x(uint8_t v) { return uint8_t(ssi_transfer(bus, v)); }
    // A command frame; the response bytes up to the first that is not 0xff.
    Bytes command(int n, uint32_t arg, int extra = 0)
    {
        x(0xff);  // the byte after a response ends it
        for (uint8_t v : {uint8_t(0x40 | n), uint8_t(arg >> 24), uint8_t(arg >> 16), uint8_t(arg >> 8), uint8_t(arg)})
            EXPECT_EQ(x(v), 0xff);
        EXPECT_EQ(x(0x95), 0xff);  // the CRC byte runs the command
        Bytes r{x(0xff)};
        for (int i = 0; i < extra; i++)
            r.push_back(x(0xff));
        return r;
    }
};

TEST(SsiSd, SpiModeCommandsDataTokensAndSavedState)
{
    blocktest::ScratchDir dir;
    FatImage img(dir, "spi.img", 64, 3000);
    uint64_t at = img.file_offset();
    SpiBench spi(img.path);

    EXPECT_EQ(spi.command(0, 0), Bytes{0x01}) << "idle";
    EXPECT_EQ(spi.command(8, 0x1aa), Bytes{0x01});
    EXPECT_EQ(spi.command(1, 0), Bytes{0x01}) << "the state before the command";
    EXPECT_EQ(spi.command(13, 0, 1), (Bytes{0x01, 0x00})) << "two status bytes, the state before CMD1's end";
    EXPECT_EQ(spi.command(13, 0, 1), (Bytes{0x00, 0x00})) << "ready";
    EXPECT_EQ(spi.command(58, 0), Bytes{0x04}) << "not a card command";
    std::string out = output_of(2, [&] { EXPECT_EQ(spi.command(24, 0), Bytes{0x04}); });
    EXPECT_EQ(out, "SD: CMD24 not implemented in SPI mode\n");

    // A block read: the status, the start token, the block.
    EXPECT_EQ(spi.command(17, uint32_t(at)), Bytes{0x00});
    EXPECT_EQ(spi.x(0xff), 0xff);
    EXPECT_EQ(spi.x(0xff), 0xfe);
    Bytes block;
    for (int i = 0; i < 512; i++)
        block.push_back(spi.x(0xff));
    EXPECT_EQ(block, Bytes(img.file.begin(), img.file.begin() + 512));
    EXPECT_EQ(spi.x(0xff), 0xff) << "back in command mode";
    // The CSD as data in SPI mode; a multiple-block read stopped by CMD12 with its delay byte.
    EXPECT_EQ(spi.command(9, 0), Bytes{0x00});
    spi.x(0xff);
    EXPECT_EQ(spi.x(0xff), 0xfe);
    EXPECT_EQ(spi.x(0xff), 0x00) << "CSD byte 0";
    for (int i = 1; i < 16; i++)
        spi.x(0xff);
    EXPECT_EQ(spi.command(18, uint32_t(at)), Bytes{0x00});
    spi.x(0xff);
    spi.x(0xff);
    EXPECT_EQ(spi.x(0xff), img.file[0]);
    EXPECT_EQ(spi.x(0x4c), 0xff) << "CMD12 while reading";
    for (uint8_t v : {0, 0, 0, 0, 0x61})
        EXPECT_EQ(spi.x(v), 0xff);
    EXPECT_EQ(spi.x(0xff), 0xff) << "the delay byte";
    EXPECT_EQ(spi.x(0xff), 0x00);

    // The adapter's bytes mid-command round-trip; crafted lengths are refused.
    spi.x(0xff);
    spi.x(0x4d);
    spi.x(0);
    spi.x(0);
    SavevmSection *se = raw_section_of("ssi_sd", spi.dev);
    ASSERT_NE(se, nullptr);
    StateBytes saved;
    saved.save(se);
    for (int i = 0; i < 3; i++)
        spi.x(0x11);  // the rest of the frame, run
    EXPECT_EQ(saved.load(se, 1), 0);
    for (uint8_t v : {0, 0, 0x61})
        EXPECT_EQ(spi.x(v), 0xff);
    EXPECT_EQ(spi.x(0xff), 0x00) << "CMD13 ran from the loaded bytes";
    EXPECT_EQ(saved.load(se, 2), -EINVAL);
    StateBytes crafted = saved;
    crafted.bytes[4 * 11 + 3] = 7;  // the argument length, past the four argument bytes
    EXPECT_EQ(crafted.load(se, 1), -EINVAL);
    crafted = saved;
    crafted.bytes[4 * 12 + 3] = 9;  // the response position
    EXPECT_EQ(crafted.load(se, 1), -EINVAL);
}

}  // namespace
