// The PC speaker's square-wave buffer for a channel 2 count: a whole number of periods of the
// 0xe0/0x20 square, or silence for counts above half the sample rate.
#include <gtest/gtest.h>

#include <cstdint>

#include "hw/audio/pcspk.h"

namespace {

TEST(PcSpeaker, SquareWaveBufferForCount)
{
    uint8_t buf[PCSPK_BUF_LEN];
    // Count 1193 is about 1000 Hz: 32 samples per period, 16 high then 16 low, 56 periods.
    ASSERT_EQ(pcspk_build_samples(buf, 1193), 1792u);
    for (unsigned i = 0; i < 1792; i++)
        ASSERT_EQ(buf[i], (i % 32) < 16 ? 0xe0 : 0x20) << "sample " << i;
    // The longest period (a count of 0 is 0x10000): one that fits, 1758 samples.
    EXPECT_EQ(pcspk_build_samples(buf, 0x10000), 1758u);
    EXPECT_EQ(buf[0], 0xe0);
    EXPECT_EQ(buf[1757], 0x20);
    // Count 0 stands for counts below PCSPK_MIN_COUNT (60 is 19.9 kHz): the whole buffer silent.
    EXPECT_EQ(PCSPK_MIN_COUNT, 75u);
    ASSERT_EQ(pcspk_build_samples(buf, 0), 1792u);
    for (uint8_t b : buf)
        ASSERT_EQ(b, 0x80);
}

}  // namespace
