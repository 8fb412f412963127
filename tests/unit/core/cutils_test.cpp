// Allocators, bounded strings, mktime_utc, fls, 128-bit products and the module-init lists.
#include <gtest/gtest.h>

#include <cstring>

#include "core/cutils.h"
#include "core/module.h"

namespace {

TEST(Cutils, ZeroSizedAllocationsAreDistinctAndFreeable)
{
    // Both blocks are live at once, so a shared pointer for size zero would fail here, as a null
    // would.
    void *a = mem_alloc(0), *b = mem_alloc(0);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    mem_free(a);
    mem_free(b);
    mem_free(nullptr);
    auto *z = static_cast<unsigned char *>(mem_alloc_zeroed(64));
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(z[i], 0);
    // z takes the result because the old pointer may not be used after a resize. Whether null or a
    // block comes back, mem_free accepts it.
    z = static_cast<unsigned char *>(mem_realloc(z, 0));
    mem_free(z);
    void *pg = mem_alloc_pages(100);
    // 100 bytes is no multiple of 4096, so the alignment has to come from the allocator and not
    // from the size asked for.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pg) % 4096, 0u);
    mem_free_aligned(pg);
}

TEST(Cutils, BoundedCopies)
{
    char buf[8];
    // The fill makes stray writes visible: size 0 must leave byte 0 alone, and size 1 has room for
    // the terminator only, so byte 1 stays 'x'.
    memset(buf, 'x', sizeof buf);
    str_copy_bounded(buf, 0, "abc");
    EXPECT_EQ(buf[0], 'x');
    str_copy_bounded(buf, 1, "abc");
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'x');
    str_copy_bounded(buf, 8, "abcdefghij");
    EXPECT_STREQ(buf, "abcdefg");
    str_append_bounded(buf, 8, "zz"); // already full: unchanged
    EXPECT_STREQ(buf, "abcdefg");
    str_copy_bounded(buf, 8, "ab");
    // The size is that of the whole buffer, terminator included: 8 - 1 - 2 leaves room for five
    // characters, "cdefg".
    str_append_bounded(buf, 8, "cdefghij");
    EXPECT_STREQ(buf, "abcdefg");

    // Here the limit counts characters without the terminator, so 3 keeps "hel", where a buffer
    // size of 3 would keep two.
    char *d = str_dup_bounded("hello", 3);
    EXPECT_STREQ(d, "hel");
    mem_free(d);
    d = str_dup_bounded("hi", 30);
    EXPECT_STREQ(d, "hi");
    mem_free(d);
    EXPECT_EQ(str_nlen("abcdef", 4), 4);
    EXPECT_EQ(str_nlen("ab", 4), 2);
}

TEST(Cutils, SkipPrefix)
{
    const char *after = nullptr;
    EXPECT_EQ(str_skip_prefix("file=a", "file=", &after), 1);
    EXPECT_STREQ(after, "a");
    // The text ends inside the prefix; agreeing as far as "fi" is not a match.
    EXPECT_EQ(str_skip_prefix("fi", "file", &after), 0);
    EXPECT_EQ(str_skip_prefix("FILE=x", "file=", nullptr), 0);
    EXPECT_EQ(str_skip_prefix_nocase("FILE=x", "file=", &after), 1);
    EXPECT_STREQ(after, "x");
}

TEST(Cutils, HexDigitValueTakesBothCasesAndRefusesTheNeighbours)
{
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('f'), 15);
    EXPECT_EQ(hex_digit_value('A'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    // In ASCII these sit just outside the three accepted ranges: '/' and ':' around the digits,
    // '@' and 'G' around A-F, '`' and 'g' around a-f. An off-by-one bound fails on one of them.
    for (char c : {'/', ':', '`', 'g', '@', 'G', ' ', '\0'})
        EXPECT_EQ(hex_digit_value(c), -1) << int(c);
}

TEST(Cutils, MktimeUtc)
{
    // Fields follow struct tm: years count from 1900 and months from 0, so {100, 2, 1} is 1 March
    // 2000, one second after the leap-day row.
    struct Case {
        int year, mon, mday, hour, min, sec;
        int64_t seconds;
    } cases[] = {
        {70, 0, 1, 0, 0, 0, 0},
        {100, 2, 1, 0, 0, 0, 951868800},
        {100, 1, 29, 23, 59, 59, 951868799},  // leap day of 2000
        {138, 0, 19, 3, 14, 8, 2147483648LL}, // one second past the 32-bit limit
        {200, 0, 1, 0, 0, 0, 4102444800LL},
    };
    for (const Case &c : cases) {
        struct tm tm = {};
        tm.tm_year = c.year;
        tm.tm_mon = c.mon;
        tm.tm_mday = c.mday;
        tm.tm_hour = c.hour;
        tm.tm_min = c.min;
        tm.tm_sec = c.sec;
        EXPECT_EQ(mktime_utc(&tm), c.seconds) << c.year << "-" << c.mon;
    }
}

TEST(Cutils, Fls)
{
    EXPECT_EQ(fls(0), 0);
    EXPECT_EQ(fls(1), 1);
    EXPECT_EQ(fls(0x80000000u), 32);
    // The result is the one-based position of the highest set bit: 0x12345 has bit 16 on top,
    // giving 17, which leaves 0 free to mean no bit set.
    EXPECT_EQ(fls(0x00012345u), 17);
}

TEST(Cutils, Multiply128)
{
    // The low half comes first. The second row is (2^64 - 1)^2 = 2^128 - 2^65 + 1, so the low half
    // is 1 and the high half 2^64 - 2.
    struct Case {
        uint64_t a, b, lo, hi;
    } ucases[] = {
        {0, ~0ULL, 0, 0},
        {~0ULL, ~0ULL, 1, ~0ULL - 1},
        {1ULL << 63, 2, 0, 1},
        {0x123456789abcdef0ULL, 0x0fedcba987654321ULL, 0x2236d88fe5618cf0ULL, 0x0121fa00ad77d742ULL},
    };
    for (const Case &c : ucases) {
        uint64_t lo, hi;
        mulu64(&lo, &hi, c.a, c.b);
        EXPECT_EQ(lo, c.lo) << std::hex << c.a << " * " << c.b;
        EXPECT_EQ(hi, c.hi) << std::hex << c.a << " * " << c.b;
    }
    // The halves form one two's complement number: INT64_MIN * 2 is -2^64, a zero low half under
    // an all-ones high half. INT64_MIN * -1 is 2^63, too big for int64_t, and the zero high half
    // keeps it positive.
    struct SCase {
        int64_t a, b;
        uint64_t lo, hi;
    } scases[] = {
        {-1, 1, ~0ULL, ~0ULL},
        {-1, -1, 1, 0},
        {INT64_MIN, 2, 0, ~0ULL},
        {INT64_MIN, -1, 1ULL << 63, 0},
        {3, -5, uint64_t(-15), ~0ULL},
    };
    for (const SCase &c : scases) {
        uint64_t lo, hi;
        muls64(&lo, &hi, c.a, c.b);
        EXPECT_EQ(lo, c.lo) << c.a << " * " << c.b;
        EXPECT_EQ(hi, c.hi) << c.a << " * " << c.b;
    }
}

int module_order[8];
// Both the number of calls so far and the next free slot in module_order.
int module_calls;
void module_a() { module_order[module_calls++] = 1; }
void module_b() { module_order[module_calls++] = 2; }

// Registration from a start-up constructor, as drivers do.
__attribute__((constructor)) void module_test_register()
{
    // This runs before main, so both entries are listed before a test starts. The order of these
    // two calls is the one the test below expects.
    module_init_add(module_a, MODULE_INIT_MACHINE);
    module_init_add(module_b, MODULE_INIT_MACHINE);
}

TEST(ModuleInit, RunsOneKindInRegistrationOrder)
{
    module_calls = 0;
    module_init_run(MODULE_INIT_BLOCK); // other kinds untouched
    EXPECT_EQ(module_calls, 0);
    module_init_run(MODULE_INIT_MACHINE);
    // Stops the test on a wrong count, so the slots below are read only after both functions have
    // filled them.
    ASSERT_EQ(module_calls, 2);
    EXPECT_EQ(module_order[0], 1);
    EXPECT_EQ(module_order[1], 2);
}

} // namespace
