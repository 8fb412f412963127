// The NAND chip driven through its pins, in each storage layout: RAM, an "mtd" image of data pages
// (OOB in RAM) holding JFFS2 images made by mkfs.jffs2 and read back by jffs2dump, and an image
// with the OOB areas; read id, status and write protection, erase, columns past the page, the
// saved state; and the ECC accumulator against every single-bit error of a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../block/block_test_util.h"
#include "block/block.h"
#include "block/drive.h"
#include "core/cutils.h"
#include "hw/storage/ecc.h"
#include "hw/storage/nand.h"
#include "pc_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

void sh(const std::string &cmd) { ASSERT_EQ(system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

// A chip and the board side of its pins. With an image path the image is drive "mtd" 0.
struct Chip {
    NANDChipState *s;
    DriveConfig *drive = nullptr;
    int wp = 1, gnd = 0;
    int P, OOB;
    bool lp;

    explicit Chip(int id, const std::string &image = "", int manf = 0xec)
    {
        if (!image.empty()) {
            blocktest::init_block_layer();
            drive = static_cast<DriveConfig *>(mem_alloc_zeroed(sizeof(DriveConfig)));
            drive->bdrv = bdrv_new("");
            EXPECT_EQ(bdrv_open(drive->bdrv, image.c_str(), BDRV_OPEN_RDWR | BDRV_OPEN_WRITEBACK), 0) << image;
            drive->type = IF_MTD;
            drive_list_append(drive);
        }
        s = nand_init(manf, id);
        P = 1 << s->page_shift;
        OOB = 1 << s->oob_shift;
        lp = s->addr_shift == 16;
        pins(0, 0);
    }
    ~Chip()
    {
        nand_release(s);  // closes and deletes the image's block device
        if (drive) {
            drive_list_remove(drive);
            mem_free(drive);
        }
    }
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    void pins(int cle, int ale) { nand_pins_set(s, cle, ale, 0, wp, gnd); }
    void cmd(uint8_t c)
    {
        pins(1, 0);
        nand_io_write(s, c);
        pins(0, 0);
    }
    void addr(const Bytes &cycles)
    {
        pins(0, 1);
        for (uint8_t b : cycles)
            nand_io_write(s, b);
        pins(0, 0);
    }
    // Column and page cycles of a read or program.
    Bytes address(uint32_t page, uint32_t column) const
    {
        if (lp)
            return {uint8_t(column), uint8_t(column >> 8), uint8_t(page), uint8_t(page >> 8)};
        return {uint8_t(column), uint8_t(page), uint8_t(page >> 8)};
    }
    Bytes read(size_t n)
    {
        Bytes out;
        for (size_t i = 0; i < n; i++)
            out.push_back(nand_io_read(s));
        return out;
    }
    Bytes read_page(uint32_t page, uint32_t column = 0, uint8_t command = 0x00, size_t n = 0)
    {
        cmd(command);
        addr(address(page, column));
        if (lp)
            cmd(0x30);
        return read(n ? n : size_t(P + OOB));
    }
    void program(uint32_t page, const uint8_t *data, size_t n, uint32_t column = 0)
    {
        cmd(0x80);
        addr(address(page, column));
        for (size_t i = 0; i < n; i++)
            nand_io_write(s, data[i]);
        cmd(0x10);
    }
    void erase(uint32_t page)
    {
        cmd(0x60);
        addr({uint8_t(page), uint8_t(page >> 8)});  // the row cycles
        cmd(0xd0);
    }
    Bytes id()
    {
        cmd(0x90);
        addr({0});
        return read(4);
    }
    uint8_t status()
    {
        cmd(0x70);
        return read(1)[0];
    }
};

TEST(Nand, ReadIdStatusAndWriteProtection)
{
    {
        Chip c(0x76);
        EXPECT_EQ(c.id(), (Bytes{0xec, 0x76, 0x4f, 0xc0}));
        EXPECT_EQ(c.status(), 0x80);
        c.wp = 0;
        EXPECT_EQ(c.status(), 0x00);
        Bytes zeros(512, 0);
        c.program(5, zeros.data(), zeros.size());
        EXPECT_EQ(c.read_page(5), Bytes(528, 0xff)) << "no program with WP low";
        c.wp = 1;
        c.program(5, zeros.data(), zeros.size());
        c.wp = 0;
        c.erase(0);
        EXPECT_EQ(c.read_page(5, 0, 0x00, 4), Bytes(4, 0)) << "no erase with WP low";
        c.cmd(0xff);  // reset keeps only the protection bit
        EXPECT_EQ(c.s->cmd, 0x00);
    }
    Chip big(0xda, "", 0x98);
    EXPECT_EQ(big.id(), (Bytes{0x98, 0xda, 0x4f, 0x15}));
    EXPECT_EQ(big.s->pages, 256 * 1024 / 2);
}

TEST(Nand, RamChipPagesOobReadOffsetsAndErase)
{
    Chip c(0x73);  // 16 MB, 512-byte pages, 32 pages a block
    Bytes page = blocktest::pattern(512 + 16, 3);
    c.program(3, page.data(), page.size());
    EXPECT_EQ(c.read_page(3), page) << "data then OOB";
    c.gnd = 1;
    EXPECT_EQ(c.read_page(3, 0, 0x00, 512), Bytes(page.begin(), page.begin() + 512)) << "data only";
    EXPECT_EQ(c.read(16), Bytes(16, 0xff)) << "then the next page's data";
    c.gnd = 0;
    EXPECT_EQ(c.read_page(3, 0, 0x01, 16), Bytes(page.begin() + 256, page.begin() + 272)) << "READ1: from 256";
    EXPECT_EQ(c.read_page(3, 0, 0x50, 16), Bytes(page.begin() + 512, page.end())) << "READ2: the OOB area";
    // Reading on continues with the next page.
    Bytes two = c.read_page(3, 0, 0x00, 528 * 2);
    EXPECT_EQ(Bytes(two.begin() + 528, two.end()), Bytes(528, 0xff));
    // Erasing block 0 (pages 0-31) gives 0xff data and OOB.
    c.program(0, page.data(), page.size());
    c.erase(0);
    EXPECT_EQ(c.read_page(0), Bytes(528, 0xff));
    EXPECT_EQ(c.read_page(3), Bytes(528, 0xff));
    // Programming replaces bytes.
    Bytes ones(528, 0xff);
    c.program(40, page.data(), page.size());
    c.program(40, ones.data(), 10);
    EXPECT_EQ(c.read_page(40, 0, 0x00, 12), (Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                page[10], page[11]}));
    // A page past the chip reads nothing.
    EXPECT_EQ(c.read_page(0xffff, 0, 0x00, 4), Bytes(4, 0));
}

// A JFFS2 image of a directory with a few files, padded with 0xff to the chip's size.
std::string jffs2_image(const blocktest::ScratchDir &dir, const std::string &name, unsigned seed, int pad)
{
    std::string root = dir.file(name + "-root");
    sh("mkdir -p '" + root + "/sub'");
    blocktest::write_file(root + "/a.bin", blocktest::pattern(30000, seed));
    blocktest::write_file(root + "/sub/b.txt", Bytes{'o', 'r', 'v', 'a', '\n'});
    std::string out = dir.file(name + ".jffs2");
    sh("mkfs.jffs2 -l -n -q -e 16KiB --pad=" + std::to_string(pad) + " -r '" + root + "' -o '" + out + "'");
    return out;
}

TEST(Nand, Jffs2ImagesOnTheMtdDriveWithOobInRam)
{
    blocktest::ScratchDir dir;
    std::string first = jffs2_image(dir, "first", 1, 16 << 20);
    Bytes want = blocktest::read_file(first);
    ASSERT_EQ(want.size(), 16u << 20);
    {
        Chip c(0x73, first);
        EXPECT_EQ(c.s->mem_oob, 1);
        // Every page through the pins, with GND high (data only) and as one continued read.
        c.gnd = 1;
        Bytes all = c.read_page(0, 0, 0x00, want.size());
        EXPECT_TRUE(all == want) << "every page equals the file";
        c.gnd = 0;
        EXPECT_EQ(c.read_page(7, 0, 0x50, 16), Bytes(16, 0xff)) << "OOB in RAM, erased";
    }

    // An erased chip programmed with a second image's pages.
    std::string second = jffs2_image(dir, "second", 2, 16 << 20);
    Bytes image = blocktest::read_file(second);
    std::string target = dir.file("target.img");
    blocktest::write_file(target, Bytes(16 << 20, 0x00));
    {
        Chip c(0x73, target);
        for (uint32_t block = 0; block < 1024; block++)
            c.erase(block * 32);
        for (uint32_t page = 0; page < 32768; page++) {
            const uint8_t *p = image.data() + size_t(page) * 512;
            if (std::any_of(p, p + 512, [](uint8_t b) { return b != 0xff; }))
                c.program(page, p, 512);
        }
    }
    EXPECT_EQ(system(("cmp '" + second + "' '" + target + "'").c_str()), 0);
    std::string dump = dir.file("dump.txt");
    EXPECT_EQ(system(("jffs2dump -l -c '" + target + "' > '" + dump + "' 2>&1").c_str()), 0);
    std::vector<uint8_t> text = blocktest::read_file(dump);
    std::string t(text.begin(), text.end());
    EXPECT_NE(t.find("b.txt"), std::string::npos) << t.substr(0, 2000);
    EXPECT_EQ(t.find("Wrong"), std::string::npos) << t.substr(0, 2000);
}

TEST(Nand, ImagesHoldingTheOobAreasForSmallAndLargePages)
{
    blocktest::ScratchDir dir;
    // 1 MB of 256-byte pages: 4096 pages of 264 bytes, 16 pages a block.
    std::string small = dir.file("small.img");
    blocktest::write_file(small, Bytes(4096 * 264, 0x00));
    Bytes page = blocktest::pattern(264, 5);
    {
        Chip c(0xec, small);
        EXPECT_EQ(c.s->mem_oob, 0);
        c.program(17, page.data(), page.size());
        EXPECT_EQ(c.read_page(17), page);
        c.erase(16);  // block 1: pages 16-31
        EXPECT_EQ(c.read_page(17), Bytes(264, 0xff));
    }
    Bytes file = blocktest::read_file(small);
    EXPECT_EQ(Bytes(file.begin() + 16 * 264, file.begin() + 32 * 264), Bytes(16 * 264, 0xff));
    EXPECT_EQ(file[16 * 264 - 1], 0x00) << "the block before stays";
    EXPECT_EQ(file[32 * 264], 0x00) << "the block after stays";

    // 64 MB of 2048-byte pages with their OOB areas, in a sparse image; the last page too.
    std::string large = dir.file("large.img");
    sh("truncate -s " + std::to_string(32768u * 2112) + " '" + large + "'");
    Bytes big = blocktest::pattern(2112, 9);
    Chip c(0xf2, large);
    EXPECT_EQ(c.s->mem_oob, 0);
    for (uint32_t p : {0u, 1u, 32767u}) {
        c.program(p, big.data(), big.size());
        EXPECT_EQ(c.read_page(p), big) << p;
    }
    // Random data output: 0x05, a column, 0xe0.
    c.read_page(1, 0, 0x00, 1);
    c.cmd(0x05);
    c.addr({0x00, 0x08});  // column 2048: the OOB area
    c.cmd(0xe0);
    EXPECT_EQ(c.read(64), Bytes(big.begin() + 2048, big.end()));

    // Columns past the page and its OOB area: nothing read, nothing stored outside the page.
    EXPECT_EQ(c.read_page(2, 0xffff, 0x00, 8), Bytes(8, 0));
    Bytes junk(2112, 0x5a);
    c.program(2, junk.data(), junk.size(), 2100);  // 12 bytes fit the OOB area
    Bytes back = c.read_page(2);
    EXPECT_EQ(Bytes(back.begin() + 2100, back.end()), Bytes(12, 0x5a));
    EXPECT_EQ(c.read_page(3), Bytes(2112, 0x00)) << "the next page untouched";
    // Copy-back data at a column near the end stays inside the buffer and the page.
    c.read_page(4, 0, 0x00, 1000);
    c.cmd(0x85);
    c.addr(c.address(4, 2111));
    for (int i = 0; i < 4000; i++)
        nand_io_write(c.s, 0x33);
    c.cmd(0x10);
    EXPECT_EQ(c.read_page(5), Bytes(2112, 0x00)) << "the next page untouched";
    EXPECT_EQ(c.id(), (Bytes{0xec, 0xf2, 0x4f, 0x15}));
}

TEST(Nand, SavedStateMidReadAndCraftedPointers)
{
    Chip c(0x76);
    Bytes page = blocktest::pattern(528, 21);
    c.program(9, page.data(), page.size());
    c.read_page(9, 0, 0x00, 100);
    SavevmSection *se = raw_section_of("nand", c.s);
    ASSERT_NE(se, nullptr);
    StateBytes saved;
    saved.save(se);
    EXPECT_EQ(c.read(28), Bytes(page.begin() + 100, page.begin() + 128));
    ASSERT_EQ(saved.load(se, 0), 0);
    EXPECT_EQ(c.read(428), Bytes(page.begin() + 100, page.end())) << "the rest of the page after the load";
    EXPECT_EQ(saved.load(se, 1), -EINVAL);

    // The pointer (after the pins and the buffer) outside the buffer, or with too long a rest.
    size_t at = 5 + NAND_IO_SIZE;
    for (auto [pos, len] : {std::pair<uint32_t, uint32_t>{NAND_IO_SIZE + 1, 0}, {3000, 200}, {0, 0x80000000u}}) {
        StateBytes crafted = saved;
        for (int i = 0; i < 4; i++) {
            crafted.bytes[at + size_t(i)] = uint8_t(pos >> (24 - 8 * i));
            crafted.bytes[at + 4 + size_t(i)] = uint8_t(len >> (24 - 8 * i));
        }
        EXPECT_EQ(crafted.load(se, 0), -EINVAL) << pos << " " << len;
    }
}

TEST(NandDeathTest, UnsupportedChipStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(nand_init(0xec, 0x00), "nand_init: Unsupported NAND chip ID.");
}

TEST(NandEcc, ZeroBlockAndEverySingleBitErrorLocated)
{
    ECCState e;
    ecc_clear(&e);
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(ecc_feed(&e, 0), 0);
    EXPECT_EQ(e.cp, 0);
    EXPECT_EQ(e.lp[0], 0);
    EXPECT_EQ(e.lp[1], 0);
    EXPECT_EQ(e.count, 256);

    Bytes block = blocktest::pattern(256, 31);
    auto ecc_of = [](const Bytes &b) {
        ECCState s;
        ecc_clear(&s);
        for (uint8_t v : b)
            ecc_feed(&s, v);
        return s;
    };
    ECCState good = ecc_of(block);
    for (int byte = 0; byte < 256; byte++) {
        for (int bit = 0; bit < 8; bit++) {
            Bytes bad = block;
            bad[size_t(byte)] ^= uint8_t(1 << bit);
            ECCState e2 = ecc_of(bad);
            uint8_t cp = good.cp ^ e2.cp;
            uint16_t lp0 = good.lp[0] ^ e2.lp[0], lp1 = good.lp[1] ^ e2.lp[1];
            // A single-bit error: the line parities differ in complementary bits and name the byte;
            // the odd column parities name the bit.
            ASSERT_EQ(uint16_t(lp0 ^ lp1), 0xffff) << byte << " " << bit;
            EXPECT_EQ(lp1, byte);
            int located = (cp >> 1 & 1) | (cp >> 3 & 1) << 1 | (cp >> 5 & 1) << 2;
            EXPECT_EQ(located, bit) << byte;
        }
    }

    // The accumulator's own state through a stream.
    StateBytes b;
    StateStream *f = stream_open_ops(&b, StateBytes::put, nullptr, nullptr, nullptr, nullptr, nullptr);
    ecc_state_put(f, &good);
    stream_close(f);
    EXPECT_EQ(b.bytes.size(), 7u);
    ECCState back;
    f = stream_open_ops(&b, nullptr, StateBytes::get, nullptr, nullptr, nullptr, nullptr);
    ecc_state_get(f, &back);
    stream_close(f);
    EXPECT_EQ(back.cp, good.cp);
    EXPECT_EQ(back.lp[0], good.lp[0]);
    EXPECT_EQ(back.lp[1], good.lp[1]);
    EXPECT_EQ(back.count, good.count);
}

}  // namespace
