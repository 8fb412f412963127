// The firmware configuration interface as the guest sees it through ports 0x510 and 0x511 (and
// through memory registers): items, the architecture table, the file directory, the write
// direction, reset and saved state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../core/memory_transport.h"
#include "core/run-state.h"
#include "core/settings.h"
#include "exec/ioport.h"
#include "exec/memory.h"
#include "hw/fw_cfg.h"
#include "state/savevm.h"

namespace {

// Created once for the suite and shared by its tests, so an item stored by one test is still there
// for the tests that run after it.
FirmwareConfigState *ported;  // the one state behind the PC ports in this process

class FwCfgTest : public ::testing::Test {
protected:
    // The arguments are a pair of ports followed by a pair of memory addresses. The pair that is
    // not wanted is passed as 0, the other way round in MemoryRegistersWorkLikeThePorts.
    static void SetUpTestSuite() { ported = fw_cfg_create(0x510, 0x511, 0, 0); }

    static void select(uint16_t key) { ioport_write_word(0x510, key); }
    // Reads n bytes one at a time from the item selected last. It does not select anything itself,
    // so two calls in a row continue through the same item.
    static std::vector<uint8_t> read(int n)
    {
        std::vector<uint8_t> out;
        for (int i = 0; i < n; i++)
            out.push_back(static_cast<uint8_t>(ioport_read_byte(0x511)));
        return out;
    }
    // The caller must have i + 3 inside the vector. The first byte is widened to unsigned before
    // the shift, because a byte of 0x80 or more shifted by 24 would not fit in an int. Bytes 0, 0,
    // 0, 16 give 16.
    static uint32_t be32_at(const std::vector<uint8_t> &b, size_t i)
    {
        return static_cast<uint32_t>(b[i]) << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3];
    }
};

TEST_F(FwCfgTest, SignatureAndMachineItemsReadByteByByte)
{
    select(FW_CFG_SIGNATURE);
    EXPECT_EQ(read(6), (std::vector<uint8_t>{'O', 'R', 'V', 'A', 0, 0}));  // past the end: 0, no wrap
    select(FW_CFG_NB_CPUS);
    // The count is a 16-bit item with its low byte first, so 2 CPUs read as 2, 0.
    EXPECT_EQ(read(2), (std::vector<uint8_t>{static_cast<uint8_t>(settings.smp_cpus), static_cast<uint8_t>(settings.smp_cpus >> 8)}));
    select(FW_CFG_MAX_CPUS);
    EXPECT_EQ(read(2)[0], static_cast<uint8_t>(settings.max_cpus));
    select(FW_CFG_NOGRAPHIC);
    EXPECT_EQ(read(2), (std::vector<uint8_t>{settings.display_type == DT_NOGRAPHIC ? uint8_t(1) : uint8_t(0), 0}));
    select(FW_CFG_UUID);
    EXPECT_EQ(read(17).size(), 17u);
    select(0x0030);  // index 48: nothing selected
    EXPECT_EQ(ported->cur_entry, FW_CFG_INVALID);
    EXPECT_EQ(read(3), (std::vector<uint8_t>{0, 0, 0}));
    // This holds only until ArchitectureBitSelectsTheSecondTable stores a 64-bit value under key
    // 1, so this test has to run first.
    select(0x0001);  // a valid index nobody stored
    EXPECT_EQ(read(1), (std::vector<uint8_t>{0}));
}

// The data port's block reader (what a REP INSB into RAM takes) gives the bytes that as many
// single reads give, and leaves the item's offset where they leave it: from the start, mid-item,
// across the item's end, past it, and with nothing selected.
TEST_F(FwCfgTest, BlockReadsGiveWhatByteReadsGive)
{
    static uint8_t item[300];
    // Neighbouring bytes differ by 7 and the pattern repeats only after 256 bytes, so a block read
    // that starts one byte off cannot match.
    for (unsigned i = 0; i < sizeof item; i++)
        item[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(fw_cfg_store_bytes(ported, FW_CFG_KERNEL_DATA, item, sizeof item), 1);
    void *opaque = nullptr;
    IoPortReadBlockFn block = ioport_read_block_fn(0x511, 1, &opaque);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(opaque, ported);
    struct Case {
        uint16_t key;
        int skip, count;
    };
    // With skip 250 and count 80, the 300-byte item supplies 50 bytes and the remaining 30 are
    // zeros.
    for (const Case c : {Case{FW_CFG_KERNEL_DATA, 0, 300}, Case{FW_CFG_KERNEL_DATA, 17, 100},
                         Case{FW_CFG_KERNEL_DATA, 250, 80}, Case{FW_CFG_KERNEL_DATA, 300, 5}, Case{0x0030, 0, 9}}) {
        select(c.key);
        read(c.skip);
        const std::vector<uint8_t> singly = read(c.count);
        const uint32_t offset = ported->cur_offset;
        // Selecting the key again takes the offset back to the start, so the block read begins
        // from the same place as the single reads.
        select(c.key);
        read(c.skip);
        // The filler is not 0, so a byte that the block reader leaves unwritten past the item's
        // end differs from the 0 a single read gives.
        std::vector<uint8_t> at_once(size_t(c.count), 0xee);
        EXPECT_EQ(block(opaque, 0x511, 1, at_once.data(), uint32_t(c.count)), uint32_t(c.count));
        EXPECT_EQ(at_once, singly) << "skip " << c.skip << ", count " << c.count;
        EXPECT_EQ(ported->cur_offset, offset) << "skip " << c.skip;
    }
}

TEST_F(FwCfgTest, ArchitectureBitSelectsTheSecondTable)
{
    // The same index 1 is filled in both tables with different values, so a store or select that
    // dropped the architecture bit would show the wrong bytes below. A store returns 1 when
    // accepted and 0 when refused, as index 48 is, since the last index is 47.
    ASSERT_EQ(fw_cfg_store_u32(ported, FW_CFG_ARCH_LOCAL | 1, 0x11223344), 1);
    ASSERT_EQ(fw_cfg_store_u64(ported, 1, 0x0102030405060708ull), 1);
    EXPECT_EQ(fw_cfg_store_u16(ported, FW_CFG_ARCH_LOCAL | 48, 1), 0);
    EXPECT_EQ(fw_cfg_store_bytes(ported, 0x7fff, nullptr, 0), 0);
    select(FW_CFG_ARCH_LOCAL | 1);
    EXPECT_EQ(read(5), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0}));
    select(1);
    EXPECT_EQ(read(3), (std::vector<uint8_t>{8, 7, 6}));
}

std::vector<std::string> written;
// Takes exactly three bytes, since the data has no terminator, so it suits only items of that
// length. The opaque pointer must be a C string, which becomes the prefix.
void record_write(void *opaque, uint8_t *data)
{
    written.push_back(static_cast<const char *>(opaque) + std::string(":") +
                      std::string(reinterpret_cast<char *>(data), 3));
}

TEST_F(FwCfgTest, WriteDirectionFillsTheItemAndCallsBack)
{
    // Guest writes land directly in this buffer, and the shared state outlives the test, so it
    // must be static.
    static uint8_t buf[3] = {'a', 'b', 'c'};
    static uint8_t plain[2] = {1, 2};
    EXPECT_EQ(fw_cfg_store_callback(ported, 0x1a, record_write, nullptr, buf, 3), 0);  // no write bit
    // A length of 0x10000 is one more than 16 bits can hold, and is refused.
    EXPECT_EQ(fw_cfg_store_callback(ported, FW_CFG_WRITE_CHANNEL | 0x1a, record_write, nullptr, buf, 0x10000), 0);
    ASSERT_EQ(fw_cfg_store_callback(ported, FW_CFG_WRITE_CHANNEL | 0x1a, record_write, const_cast<char *>("cb"),
                                    buf, 3),
              1);
    ASSERT_EQ(fw_cfg_store_bytes(ported, FW_CFG_WRITE_CHANNEL | 0x1b, plain, 2), 1);
    written.clear();
    select(FW_CFG_WRITE_CHANNEL | 0x1a);
    // The third byte fills the item and triggers the callback with xyz. Then p and q overwrite the
    // first two bytes, leaving pqz, and no second callback comes because the item is not full
    // again.
    for (uint8_t b : {'x', 'y', 'z', 'p', 'q'})
        ioport_write_byte(0x511, b);
    EXPECT_EQ(written, (std::vector<std::string>{"cb:xyz"}));
    EXPECT_EQ(memcmp(buf, "pqz", 3), 0);  // the offset went back to 0 after the callback
    select(0x1a);  // read direction: writes are ignored
    ioport_write_byte(0x511, 'R');
    EXPECT_EQ(buf[0], 'p');
    select(FW_CFG_WRITE_CHANNEL | 0x1b);  // no callback: nothing changes
    ioport_write_byte(0x511, 9);
    EXPECT_EQ(plain[0], 1);
}

TEST_F(FwCfgTest, FileDirectoryIsBigEndianWithSixteenSlots)
{
    static uint8_t payload[17][4];
    std::string names[17];
    for (int i = 0; i < 17; i++) {
        names[i] = "/some/dir/rom" + std::to_string(i) + ".bin";
        memset(payload[i], i, sizeof(payload[i]));
    }
    ASSERT_EQ(fw_cfg_add_file(ported, "genroms", names[0].c_str(), payload[0], 4), 1);
    // Only the part after the last slash is kept, so this is genroms/rom0.bin again. The call
    // still returns 1, but the first entry keeps its size of 4 and no slot is used.
    ASSERT_EQ(fw_cfg_add_file(ported, "genroms", "elsewhere/rom0.bin", payload[1], 2), 1);  // same name again
    for (int i = 1; i < 16; i++)
        ASSERT_EQ(fw_cfg_add_file(ported, "vgaroms", names[i].c_str(), payload[i], 3 + i), 1);
    testing::internal::CaptureStderr();
    // One name from rom0 and fifteen from the loop fill the sixteen slots, so this seventeenth
    // name is refused.
    EXPECT_EQ(fw_cfg_add_file(ported, "genroms", names[16].c_str(), payload[16], 4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fw_cfg: out of file slots\n");

    select(FW_CFG_FILE_DIR);
    std::vector<uint8_t> dir = read(FW_CFG_DIR_SIZE + 1);
    EXPECT_EQ(dir.back(), 0);
    // The directory starts with a 4-byte count, followed by 64-byte entries: size at offset 4,
    // item key at 8 and name at 12 for the first one. Slot n has key 0x20 + n, so slot 15 has
    // 0x2f, the highest index.
    EXPECT_EQ(be32_at(dir, 0), 16u);
    EXPECT_EQ(be32_at(dir, 4), 4u);
    EXPECT_EQ(dir[8], 0x00);
    EXPECT_EQ(dir[9], 0x20);
    EXPECT_STREQ(reinterpret_cast<const char *>(&dir[12]), "genroms/rom0.bin");
    EXPECT_EQ(be32_at(dir, 4 + 64), 4u);  // rom1.bin took the slot the duplicate left
    EXPECT_EQ(dir[8 + 64 + 1], 0x21);
    EXPECT_STREQ(reinterpret_cast<const char *>(&dir[12 + 64]), "vgaroms/rom1.bin");
    EXPECT_EQ(dir[8 + 64 * 15 + 1], 0x2f);
    // The file items themselves.
    select(0x21);
    EXPECT_EQ(read(5), (std::vector<uint8_t>{1, 1, 1, 1, 0}));
}

TEST_F(FwCfgTest, LongFileNamesAreCutTo55Characters)
{
    // A state of its own has an empty directory, so the name lands in the first slot whether or
    // not the shared directory is already full.
    FirmwareConfigState *s = fw_cfg_create(0, 0, 0, 0);
    std::string longname(80, 'n');
    static uint8_t one = 1;
    ASSERT_EQ(fw_cfg_add_file(s, "genroms", longname.c_str(), &one, 1), 1);
    const char *name = reinterpret_cast<const char *>(s->files + 12);
    // An entry has 64 bytes, of which 8 precede the name. That leaves 56: 55 characters and the
    // terminator, here "genroms/" and 47 letters.
    EXPECT_EQ(strlen(name), 55u);
    EXPECT_EQ(std::string(name), "genroms/" + std::string(47, 'n'));
}

TEST_F(FwCfgTest, MemoryRegistersWorkLikeThePorts)
{
    constexpr uint64_t SEL = 0xfef00000, DATA = 0xfef00010;
    FirmwareConfigState *s = fw_cfg_create(0, 0, SEL, DATA);
    phys_store_u16(SEL, FW_CFG_SIGNATURE);
    std::string sig;
    for (int i = 0; i < 4; i++)
        sig += static_cast<char>(phys_load_u8(DATA));
    EXPECT_EQ(sig, "ORVA");
    EXPECT_EQ(s->cur_offset, 4u);
}

// A machine reset runs every reset handler of the process, so it runs in a fresh image of the
// test program, where the handlers are this suite's alone.
TEST_F(FwCfgTest, ResetSelectsTheSignatureAgain)
{
    // In this style the child process starts the test program again and runs only this test, so
    // the suite setup creates the state anew there. Expectations that fail in the child reach the
    // parent only through the exit code, which is why it ends with HasFailure().
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            select(FW_CFG_NB_CPUS);
            read(1);
            reset_handlers_run();
            EXPECT_EQ(ported->cur_entry, FW_CFG_SIGNATURE);
            EXPECT_EQ(ported->cur_offset, 0u);
            EXPECT_EQ(read(1), (std::vector<uint8_t>{'O'}));
            exit(testing::Test::HasFailure());
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(FwCfgTest, SavedStateCarriesTheSelectionInBothVersions)
{
    SavevmSection *se = nullptr;
    // Other tests create further states, so the name alone may match several sections. The opaque
    // pointer picks the one for the shared state.
    for (SavevmSection *e = savevm_first_section(); e; e = e->next)
        if (!strcmp(e->idstr, "fw_cfg") && e->opaque == ported)
            se = e;
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->version_id, 2);

    select(FW_CFG_SIGNATURE);
    read(2);
    MemoryTransport saved;
    StateStream *w = saved.writer();
    vmstate_save_section(w, se);
    stream_close(w);
    // Two bytes of key, then four of offset, both big-endian: key 0 and offset 2 after the two
    // reads.
    EXPECT_EQ(saved.bytes, (std::vector<uint8_t>{0, 0, 0, 0, 0, 2}));

    struct {
        std::vector<uint8_t> bytes;
        int version;
        uint16_t entry;
        uint32_t offset;
    } cases[] = {
        {{0x00, 0x05, 0x00, 0x00, 0x00, 0x01}, 2, 0x0005, 1},
        {{0x80, 0x01, 0x00, 0x03}, 1, 0x8001, 3},  // version 1: a 16-bit offset
        {{0x00, 0x30, 0x00, 0x00, 0x00, 0x00}, 2, FW_CFG_INVALID, 0},  // out of range: nothing selected
        {{0x7f, 0xff, 0x00, 0x00}, 1, FW_CFG_INVALID, 0},
    };
    for (auto &c : cases) {
        MemoryTransport m;
        m.bytes = c.bytes;
        StateStream *r = m.reader();
        // A key out of range does not fail the load. It returns 0 and leaves nothing selected.
        ASSERT_EQ(vmstate_load_section(r, se, c.version), 0);
        stream_close(r);
        EXPECT_EQ(ported->cur_entry, c.entry);
        EXPECT_EQ(ported->cur_offset, c.offset);
    }
    // The last load left nothing selected, so this checks that an ordinary select works
    // afterwards, at the highest index of the architecture table, where nothing is stored.
    select(FW_CFG_ARCH_LOCAL | 0x2f);
    EXPECT_EQ(read(1), (std::vector<uint8_t>{0}));
}

}  // namespace
