// The 93Cxx serial EEPROM driven bit by bit: reads with the dummy zero, the write-enable latch,
// writes that only clear bits, erases, address wrap and the saved state's size checks.
#include <gtest/gtest.h>

#include <vector>

#include "hw/net/eeprom93xx.h"
#include "pc_test_util.h"

namespace {

// A guest's bit-banging of one chip-select cycle.
struct Wires {
    Eeprom93xx *e;
    void clock(int di)
    {
        eeprom93xx_write(e, 1, 0, di);
        eeprom93xx_write(e, 1, 1, di);
    }
    // Start bits, the 2-bit opcode and the address, most significant bit first.
    void begin(int opcode, unsigned address, int addrbits, bool long_start = false)
    {
        eeprom93xx_write(e, 0, 0, 0);
        eeprom93xx_write(e, 1, 0, 0);
        clock(0);
        if (long_start)
            clock(0);
        clock(1);
        clock((opcode >> 1) & 1);
        clock(opcode & 1);
        for (int i = addrbits - 1; i >= 0; i--)
            clock((address >> i) & 1);
    }
    void end() { eeprom93xx_write(e, 0, 0, 0); }
    // The dummy bit and the 16 data bits of a read, as the guest samples DO after each rising clock.
    std::vector<int> read_bits()
    {
        std::vector<int> bits{eeprom93xx_read(e)};
        for (int i = 0; i < 16; i++) {
            clock(0);
            bits.push_back(eeprom93xx_read(e));
        }
        return bits;
    }
    uint16_t read(unsigned address, int addrbits)
    {
        begin(2, address, addrbits);
        std::vector<int> bits = read_bits();
        end();
        uint16_t v = 0;
        for (int i = 1; i <= 16; i++)
            v = uint16_t(v << 1 | bits[size_t(i)]);
        return v;
    }
    void write(unsigned address, uint16_t value, int addrbits)
    {
        begin(1, address, addrbits);
        for (int i = 15; i >= 0; i--)
            clock((value >> i) & 1);
        end();
    }
    void extended(int sub, int addrbits)
    {
        begin(0, unsigned(sub) << (addrbits - 2), addrbits);
        end();
    }
};

TEST(Eeprom93xx, ReadGivesTheDummyZeroThenTheWordMostSignificantBitFirst)
{
    Eeprom93xx *e = eeprom93xx_new(64);
    eeprom93xx_data(e)[5] = 0xA55A;
    Wires w{e};
    EXPECT_EQ(eeprom93xx_read(e), 1);   // floats high while idle
    w.begin(2, 5, 6, true);             // a start bit longer than needed is accepted
    std::vector<int> bits = w.read_bits();
    std::vector<int> want{0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0};
    EXPECT_EQ(bits, want);
    w.end();
    EXPECT_EQ(eeprom93xx_read(e), 1);
    eeprom93xx_free(e);
}

TEST(Eeprom93xx, WritesAndErasesNeedWriteEnableAndWritesOnlyClearBits)
{
    for (uint16_t words : {16, 64, 128, 256}) {
        SCOPED_TRACE(words);
        int bits = words <= 64 ? 6 : 8;
        Eeprom93xx *e = eeprom93xx_new(words);
        uint16_t *d = eeprom93xx_data(e);
        d[3] = 0xF0F0;
        Wires w{e};
        w.write(3, 0x0000, bits);
        EXPECT_EQ(d[3], 0xF0F0);       // write-disabled
        w.begin(3, 3, bits);           // erase
        w.end();
        EXPECT_EQ(d[3], 0xF0F0);
        w.extended(3, bits);           // write enable
        w.write(3, 0x3C3C, bits);
        EXPECT_EQ(d[3], 0x3030);       // AND: only cleared bits take
        EXPECT_EQ(w.read(3, bits), 0x3030);
        w.begin(3, 3, bits);
        w.end();
        EXPECT_EQ(d[3], 0xFFFF);
        w.begin(0, 1u << (bits - 2), bits);   // write all: needs the 16 data bits clocked
        for (int i = 15; i >= 0; i--)
            w.clock((0x0FF0 >> i) & 1);
        w.end();
        EXPECT_EQ(d[0], 0x0000);
        EXPECT_EQ(d[3], 0x0FF0);
        w.extended(2, bits);           // erase all
        for (int i = 0; i < words; i++)
            ASSERT_EQ(d[i], 0xFFFF) << i;
        w.extended(0, bits);           // write disable
        w.write(7, 0, bits);
        EXPECT_EQ(d[7], 0xFFFF);
        // An address beyond a 16-word part wraps; 8 address bits on the larger parts.
        d[1] = 0x1234;
        EXPECT_EQ(w.read(words == 16 ? 17 : words + 1, bits), 0x1234);
        eeprom93xx_free(e);
    }
}

TEST(Eeprom93xx, SavedStateChecksTheSizeInBothForms)
{
    Eeprom93xx *a = eeprom93xx_new(64), *b = eeprom93xx_new(64), *small = eeprom93xx_new(16);
    // A second and third EEPROM save under the next instance numbers.
    EXPECT_NE(section_of("eeprom", b)->instance_id, section_of("eeprom", a)->instance_id);
    EXPECT_EQ(section_of("eeprom", small)->instance_id, section_of("eeprom", a)->instance_id + 2);
    const StateDescription *vmsd = section_of("eeprom", a)->vmsd;
    for (int i = 0; i < 64; i++)
        eeprom93xx_data(a)[i] = uint16_t(i * 3);
    a->tick = 7;
    StateBytes m;
    m.save(vmsd, a);
    ASSERT_EQ(m.load(vmsd, b, vmsd->version_id), 0);
    EXPECT_EQ(b->tick, 7);
    EXPECT_EQ(eeprom93xx_data(b)[63], 189);
    EXPECT_NE(m.load(vmsd, small, vmsd->version_id), 0);

    // The 20061112 form: the size as one byte and a pad byte.
    std::vector<uint8_t> old(m.bytes.begin(), m.bytes.begin() + 8);
    old.insert(old.end(), {64, 0});
    old.insert(old.end(), m.bytes.begin() + 10, m.bytes.end());
    StateBytes o;
    o.bytes = old;
    EXPECT_EQ(o.load(vmsd, b, 20061112), 0);
    EXPECT_EQ(eeprom93xx_data(b)[62], 186);
    // Loaded into the 16-word part it would have written 64 words past its 16.
    uint16_t guard = eeprom93xx_data(small)[15] = 0x5555;
    EXPECT_NE(o.load(vmsd, small, 20061112), 0);
    EXPECT_EQ(eeprom93xx_data(small)[15], guard);
    eeprom93xx_free(a);
    eeprom93xx_free(b);
    eeprom93xx_free(small);
    EXPECT_EQ(section_of("eeprom", a), nullptr);
}

TEST(Eeprom93xxDeath, UnsupportedSizeStops)
{
    EXPECT_DEATH(eeprom93xx_new(32), "Unsupported EEPROM size, fallback to 64 words!");
}

}  // namespace
