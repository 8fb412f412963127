// 3DNow! helpers on their worked cases and the masked byte stores, including a store that
// crosses into a page that faults.
#include <gtest/gtest.h>

#include <cmath>

#include "cpu-x86/cpu.h"
#include "exec/softmmu.h"
#include "test-support.h"

namespace {

// Fills vector operands lane by lane, calls the instruction helpers directly and checks the lanes
// or RAM bytes they leave. The first test passes the same d to call after call, so a check sees
// what the latest call or assignment wrote. The second builds its own page table and runs each
// store under catch_raise, which reports a guest fault as a value. Both clear cpu_current at the
// end.
X86Vec64 floats(float a, float b)
{
    X86Vec64 v;
    v.fs[0] = a;
    v.fs[1] = b;
    return v;
}

TEST(Amd3dnow, ConversionsReciprocalsAndCompares)
{
    X86CPUState *env = x86_cpu_create("athlon");
    x86_cpu_reset(env);
    cpu_current = env;

    // 40000 lies outside the signed 16-bit range, so it is clamped to 32767 and then sign-extended
    // to fill the 32-bit lane; -40000 becomes 0xffff8000 the same way.
    X86Vec64 d{}, s = floats(40000.0f, -40000.0f);
    pf2iw(&d, &s);
    EXPECT_EQ(d.l[0], 0x00007fffu);
    EXPECT_EQ(d.l[1], 0xffff8000u);
    s = floats(1.9f, 3e9f);
    pf2iw(&d, &s);
    EXPECT_EQ(d.l[0], 1u);
    EXPECT_EQ(d.l[1], 0xffff8000u);
    pf2id(&d, &s);
    EXPECT_EQ(d.l[1], 0x80000000u);
    s = floats(NAN, -2.9f);
    pf2iw(&d, &s);
    EXPECT_EQ(d.l[0], 0xffff8000u);
    EXPECT_EQ(d.sl[1], -2);

    // Words 0 and 2 are converted; the 99s sit in the upper halves of the dwords and must not show
    // up.
    X86Vec64 w{.sw = {-5, 99, 7, 99}};
    pi2fw(&d, &w);
    EXPECT_EQ(d.fs[0], -5.0f);
    EXPECT_EQ(d.fs[1], 7.0f);
    X86Vec64 i{.sl = {-3, 16777217}};
    pi2fd(&d, &i);
    EXPECT_EQ(d.fs[0], -3.0f);
    EXPECT_EQ(d.fs[1], 16777216.0f);

    s = floats(2.0f, 99.0f);
    pfrcp(&d, &s);
    EXPECT_EQ(d.fs[0], 0.5f);
    EXPECT_EQ(d.fs[1], 0.5f);
    s = floats(-0.0f, 1.0f);
    pfrcp(&d, &s);
    EXPECT_TRUE(std::isinf(d.fs[0]) && d.fs[0] < 0);
    s = floats(-4.0f, 1.0f);
    pfrsqrt(&d, &s);
    EXPECT_EQ(d.fs[0], -0.5f);
    EXPECT_EQ(d.fs[1], -0.5f);

    // A comparison with NaN is false, so pfmin keeps the destination lane: 1.0 stays 1.0 against a
    // NaN source, and a NaN destination stays NaN against 2.0.
    d = floats(1.0f, NAN);
    s = floats(NAN, 2.0f);
    pfmin(&d, &s);
    EXPECT_EQ(d.fs[0], 1.0f);
    EXPECT_TRUE(std::isnan(d.fs[1]));
    d = floats(1.0f, 5.0f);
    s = floats(3.0f, 2.0f);
    pfmax(&d, &s);
    EXPECT_EQ(d.fs[0], 3.0f);
    EXPECT_EQ(d.fs[1], 5.0f);
    d = floats(1.0f, NAN);
    s = floats(1.0f, NAN);
    pfcmpge(&d, &s);
    EXPECT_EQ(d.l[0], 0xffffffffu);
    EXPECT_EQ(d.l[1], 0u);
    d = floats(3.0f, 4.0f);
    s = floats(1.0f, 2.0f);
    pfpnacc(&d, &s);
    EXPECT_EQ(d.fs[0], -1.0f);
    EXPECT_EQ(d.fs[1], 3.0f);
    d = floats(3.0f, 4.0f);
    pfsubr(&d, &s);
    EXPECT_EQ(d.fs[0], -2.0f);

    // Lane 3 proves the rounding: -1 * 1 + 0x8000 is 0x7fff, whose high word is 0, where the
    // unrounded product would give 0xffff.
    X86Vec64 a{.sw = {0x4000, -32768, 3, -1}}, b{.sw = {0x4000, -32768, 0x7fff, 1}};
    pmulhrw_mmx(&a, &b);
    EXPECT_EQ(a.w[0], 0x1000);
    EXPECT_EQ(a.w[1], 0x4000);
    EXPECT_EQ(a.w[2], 1);
    EXPECT_EQ(a.w[3], 0);
    X86Vec64 sw{.l = {1, 2}};
    pswapd(&sw, &sw);
    EXPECT_EQ(sw.l[0], 2u);
    EXPECT_EQ(sw.l[1], 1u);
    cpu_current = nullptr;
}

TEST(Amd3dnow, MaskedStoresStopAtAFault)
{
    test_ram_ensure();
    test_ram_clear(0x100000, 0x104000);
    test_ram_clear(0x5000, 0x7000);
    X86CPUState *env = test_cpu_start("coreduo");
    // Page 5 writable, page 6 read-only.
    phys_store_u32(0x100000, 0x101000 | 0x7);
    phys_store_u32(0x101000 + 5 * 4, 0x5000 | 0x7 | 0x40);
    phys_store_u32(0x101000 + 6 * 4, 0x6000 | 0x5);
    env->cr[3] = 0x100000;
    // With WP set, a store at supervisor level faults on the read-only page 6 too.
    env->cr[0] |= CR0_PE_MASK | CR0_PG_MASK | CR0_WP_MASK;
    tlb_flush_all(env);

    X86Vec128 data, mask{};
    for (int i = 0; i < 16; i++)
        data.b[i] = (uint8_t)(0xa0 + i);
    mask.b[0] = 0x80;
    mask.b[3] = 0xff;
    mask.b[4] = 0x7f;  // bit 7 clear: not stored
    EXPECT_FALSE(catch_raise(env, [&] { maskmov_xmm(&data, &mask, 0x5100); }).jumped);
    EXPECT_EQ(phys_load_u8(0x5100), 0xa0u);
    EXPECT_EQ(phys_load_u8(0x5103), 0xa3u);
    EXPECT_EQ(phys_load_u8(0x5104), 0u);
    EXPECT_EQ(phys_load_u8(0x5101), 0u);

    // Eight bytes from 0x5ffc: four land on page 5, then page 6 faults.
    X86Vec64 d8{.q = {0x1122334455667788ull}}, m8{.q = {0x8080808080808080ull}};
    Raised r = catch_raise(env, [&] { maskmov_mmx(&d8, &m8, 0x5ffc); });
    EXPECT_EQ(r.pending, EXCP0E_PAGE);
    EXPECT_EQ(phys_load_u32(0x5ffc), 0x55667788u);
    EXPECT_EQ(phys_load_u8(0x6000), 0u);
    // With no mask bit set, the same read-only page must raise nothing.
    X86Vec64 none{};
    EXPECT_FALSE(catch_raise(env, [&] { maskmov_mmx(&d8, &none, 0x6000); }).jumped);
    cpu_current = nullptr;
}

} // namespace
