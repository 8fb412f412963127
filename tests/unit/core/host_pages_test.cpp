// host_pages_untouched against pages in each state the host can leave them in.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "core/host-pages.h"

TEST(HostPages, OnlyPagesNeverHandedOutCountAsUntouched)
{
    constexpr unsigned PAGES = 8, PAGE = 4096;
    if (sysconf(_SC_PAGESIZE) != long(PAGE) || access("/proc/self/pagemap", R_OK) != 0)
        GTEST_SKIP() << "the host has no page map of 4 KB pages to read";
    auto *mem = static_cast<uint8_t *>(
        mmap(nullptr, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    mem[1 * PAGE] = 1;                              // written: resident
    volatile uint8_t read = mem[2 * PAGE];          // read only: the host's zero page, resident
    (void)read;
    memset(mem + 3 * PAGE, 7, PAGE);                // written, then dropped: zeros again
    ASSERT_EQ(madvise(mem + 3 * PAGE, PAGE, MADV_DONTNEED), 0);
    mem[7 * PAGE + PAGE - 1] = 9;                   // the last byte only

    EXPECT_EQ(host_pages_untouched(mem, PAGES), 0b01111001u);
    EXPECT_EQ(host_pages_untouched(mem + 3 * PAGE, 2), 0b11u);   // from a later page on
    EXPECT_EQ(host_pages_untouched(mem, 0), 0u);
    EXPECT_EQ(host_pages_untouched(mem, 65), 0u);                 // more than a mask holds
    munmap(mem, PAGES * PAGE);
}
