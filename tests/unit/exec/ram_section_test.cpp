// The "ram" live section against real RAM blocks: staged saves with pages dirtied between stages,
// same-byte pages, zero pages left unallocated on load, the downtime judged at the transport's
// rate, and hostile streams.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "../core/memory_transport.h"
#include "core/timer.h"
#include "exec/memory.h"
#include "exec/ram-section.h"
#include "state/savevm.h"

namespace {

constexpr uint32_t RAM_SIZE = 64 * PHYS_PAGE_SIZE;

// RAM is process-wide: every test in this file shares one block mapped at guest address 0, and
// the suite gives it back at its end so the suites after it find only their own RAM.
constexpr uint32_t NO_RAM = UINT32_MAX;
uint32_t ram_base = NO_RAM;

uint32_t test_ram()
{
    if (ram_base == NO_RAM) {
        ram_base = ram_block_alloc(RAM_SIZE);
        phys_mem_register_range(0, RAM_SIZE, ram_base, 0);
    }
    return ram_base;
}

struct RamSection : ::testing::Test {
    static void SetUpTestSuite() { test_ram(); }
    static void TearDownTestSuite()
    {
        phys_mem_register_range(0, RAM_SIZE, PHYS_UNASSIGNED, 0);
        ram_blocks_release_from(ram_base);
        ram_base = NO_RAM;
    }
};

std::vector<uint8_t> ram_copy()
{
    std::vector<uint8_t> v(RAM_SIZE);
    phys_mem_read(0, v.data(), RAM_SIZE);
    return v;
}

void ram_fill(uint8_t byte)
{
    std::vector<uint8_t> v(RAM_SIZE, byte);
    phys_mem_write(0, v.data(), RAM_SIZE);
}

// The search for dirty pages goes on where the last save left it, whichever test made that save:
// a test that counts on where stage 1 starts puts the search there, by saving that one page.
void search_from(uint32_t offset)
{
    ram_save_live(nullptr, nullptr, -1, nullptr);
    ram_dirty_reset_range(0, ram_total_size(), DIRTY_MIGRATION);
    ram_dirty_set(offset, ram_dirty_get(offset) | DIRTY_MIGRATION);
    MemoryTransport m;
    StateStream *s = m.writer();
    EXPECT_EQ(ram_save_page(s), 1);
    stream_close(s);
}

// A writer that allows `budget` full buffers before reporting itself rate-limited.
struct LimitedTransport : MemoryTransport {
    int limit_after_bytes = -1;
    static int limited(void *o)
    {
        auto *t = static_cast<LimitedTransport *>(o);
        return t->limit_after_bytes >= 0 && int(t->bytes.size()) >= t->limit_after_bytes;
    }
    StateStream *limited_writer()
    {
        return stream_open_ops(this, put, nullptr, nullptr, limited, nullptr, nullptr);
    }
};

int load_ram(const std::vector<uint8_t> &bytes)
{
    MemoryTransport m;
    m.bytes = bytes;
    StateStream *s = m.reader();
    int ret;
    do
        ret = ram_load(s, nullptr, RAM_SECTION_VERSION);
    while (ret == 0 && stream_tell(s) < int64_t(m.bytes.size()));
    stream_close(s);
    return ret;
}

// Loads a saved stream over RAM filled with another pattern and checks that it brings back RAM
// as it is now.
void expect_stream_restores_ram(const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> expect = ram_copy();
    ram_fill(0x55);
    EXPECT_EQ(load_ram(bytes), 0);
    std::vector<uint8_t> got = ram_copy();
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], expect[i]) << "RAM byte " << i;
}

// A record word as the stream holds it, and two byte strings one after the other.
std::vector<uint8_t> word(uint64_t v)
{
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; i++)
        b[i] = uint8_t(v >> (56 - 8 * i));
    return b;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool page_resident(const void *p)
{
    unsigned char vec = 0;
    mincore(const_cast<void *>(p), PHYS_PAGE_SIZE, &vec);
    return vec & 1;
}

} // namespace

TEST_F(RamSection, StagedSaveWithPagesDirtiedBetweenStages)
{
    test_ram();
    ram_fill(0);
    for (uint32_t i = 0; i < RAM_SIZE; i += 97)
        phys_store_u8(i, static_cast<uint8_t>(i * 7));

    LimitedTransport t;
    t.limit_after_bytes = 10 * 4104;   // stage 1 gets through only part of RAM
    StateStream *s = t.limited_writer();
    EXPECT_EQ(ram_save_live(nullptr, s, 1, nullptr), 0);
    stream_flush(s);
    EXPECT_GT(ram_migration_bytes_left(), 0u);

    // The guest keeps running: pages already sent are written again.
    phys_store_u32(0x10, 0xcafef00d);
    phys_store_u32(RAM_SIZE - 8, 0x12345678);
    t.limit_after_bytes = -1;
    int done = 0;
    for (int pass = 0; pass < 10 && !done; pass++)
        done = ram_save_live(nullptr, s, 2, nullptr);
    EXPECT_EQ(done, 1);   // nothing left: expected downtime 0
    phys_store_u32(0x2000, 0xabad1dea);
    EXPECT_EQ(ram_save_live(nullptr, s, 3, nullptr), 0);
    EXPECT_EQ(ram_migration_bytes_left(), 0u);
    EXPECT_EQ(ram_migration_bytes_total(), RAM_SIZE);
    stream_close(s);

    expect_stream_restores_ram(t.bytes);
}

TEST_F(RamSection, ZeroPagesAreNineBytesAndStayUnallocated)
{
    uint32_t base = test_ram();
    ram_fill(0);
    MemoryTransport m;
    StateStream *s = m.writer();
    ram_save_live(nullptr, s, 1, nullptr);
    ram_save_live(nullptr, s, 3, nullptr);
    stream_close(s);
    // RAM size word, 64 same-byte records of 9 bytes, two end words.
    EXPECT_EQ(m.bytes.size(), 8 + 64 * 9 + 8 + 8);

    ram_fill(0x77);   // makes every page resident
    uint8_t *host = ram_offset_to_host(base);
    ASSERT_TRUE(page_resident(host));
    EXPECT_EQ(load_ram(m.bytes), 0);
    EXPECT_FALSE(page_resident(host + 5 * PHYS_PAGE_SIZE));
    EXPECT_EQ(phys_load_u32(5 * PHYS_PAGE_SIZE), 0u);
}

// Pages the host never handed out go as zero records without being read (which would map the
// host's zero page into each of them); one written after its run was looked up, before it went,
// goes again with its contents.
TEST_F(RamSection, UntouchedPagesGoAsZerosUnread)
{
    if (access("/proc/self/pagemap", R_OK) != 0)
        GTEST_SKIP() << "the host has no page map to tell untouched pages by";
    uint32_t base = test_ram();
    uint8_t *host = ram_offset_to_host(base);
    ram_fill(0x11);
    ASSERT_EQ(madvise(host, RAM_SIZE, MADV_DONTNEED), 0);   // every page zero, none resident
    for (uint32_t page = 0; page < 9; page++)
        phys_store_u32(page * PHYS_PAGE_SIZE + 8, 0xdeadbeef + page);

    search_from(base);
    LimitedTransport t;
    t.limit_after_bytes = 1;   // stage 1 stops at the stream's first flush, a few full pages in
    StateStream *s = t.limited_writer();
    EXPECT_EQ(ram_save_live(nullptr, s, 1, nullptr), 0);
    stream_flush(s);
    ASSERT_LT(ram_migration_bytes_sent(), 10u * PHYS_PAGE_SIZE);
    phys_store_u32(10 * PHYS_PAGE_SIZE + 4, 0x12345678);   // untouched when its run was looked up
    t.limit_after_bytes = -1;
    EXPECT_EQ(ram_save_live(nullptr, s, 3, nullptr), 0);
    stream_close(s);
    EXPECT_FALSE(page_resident(host + 20 * PHYS_PAGE_SIZE));
    EXPECT_FALSE(page_resident(host + (RAM_SIZE - PHYS_PAGE_SIZE)));

    expect_stream_restores_ram(t.bytes);
    EXPECT_EQ(phys_load_u32(8 * PHYS_PAGE_SIZE + 8), 0xdeadbeefu + 8);
    EXPECT_EQ(phys_load_u32(10 * PHYS_PAGE_SIZE + 4), 0x12345678u);
}

// The loader skips dropping zero pages the host never handed out; a page it wrote itself earlier
// in the same chunk is dropped all the same.
TEST_F(RamSection, ZeroRecordsAfterWritesOfTheirPageInOneChunk)
{
    uint32_t base = test_ram();
    uint8_t *host = ram_offset_to_host(base);
    ASSERT_EQ(madvise(host, RAM_SIZE, MADV_DONTNEED), 0);
    const uint64_t p5 = 5 * PHYS_PAGE_SIZE, p6 = 6 * PHYS_PAGE_SIZE, p7 = 7 * PHYS_PAGE_SIZE;
    std::vector<uint8_t> bytes = cat(word(p5 | RAM_SAVE_FLAG_PAGE), std::vector<uint8_t>(PHYS_PAGE_SIZE, 0xab));
    bytes = cat(bytes, cat(word(p5 | RAM_SAVE_FLAG_COMPRESS), {0}));
    bytes = cat(bytes, cat(word(p6 | RAM_SAVE_FLAG_COMPRESS), {0x33}));
    bytes = cat(bytes, cat(word(p6 | RAM_SAVE_FLAG_COMPRESS), {0}));
    bytes = cat(bytes, cat(word(p7 | RAM_SAVE_FLAG_COMPRESS), {0}));
    bytes = cat(bytes, word(RAM_SAVE_FLAG_EOS));
    EXPECT_EQ(load_ram(bytes), 0);
    for (uint64_t page : {p5, p6, p7}) {
        EXPECT_FALSE(page_resident(host + page)) << "page " << page / PHYS_PAGE_SIZE;
        EXPECT_EQ(phys_load_u32(uint32_t(page) + 12), 0u) << "page " << page / PHYS_PAGE_SIZE;
    }
}

TEST_F(RamSection, NoBandwidthMeansNotDone)
{
    test_ram();
    ram_fill(1);
    LimitedTransport t;
    t.limit_after_bytes = 0;   // the stream never takes a page
    StateStream *s = t.limited_writer();
    ram_save_live(nullptr, s, 1, nullptr);
    EXPECT_EQ(ram_save_live(nullptr, s, 2, nullptr), 0);
    ram_save_live(nullptr, s, -1, nullptr);
    stream_close(s);
}

// A transport that takes about ten pages a pass into its buffers at once but sends them on
// slowly (what a pass gave it, every 100 ms of host time, which moves by hand and barely during a
// pass): the section must judge the downtime by that rate, not by how fast the buffers filled,
// and call the bulk done only once what is left would go within the limit (30 ms).
TEST_F(RamSection, DowntimeIsJudgedByWhatTheTransportSent)
{
    static int64_t now_ns;
    static const HostTimeSource manual = {
        .monotonic_ns = [] { return now_ns += 1000; },  // a microsecond a look
        .time_of_day_ns = [] { return now_ns; },
        .tsc = [] { return now_ns; },
    };
    struct SlowLink : LimitedTransport {
        uint64_t sent = 0;
        static uint64_t sent_on(void *o) { return static_cast<SlowLink *>(o)->sent; }
    };
    static const RamMigrationHooks thirty_ms = {[] { return uint64_t(30000000); }};
    const RamMigrationHooks *installed = ram_migration_hooks;
    ram_migration_hooks = &thirty_ms;
    test_ram();
    for (uint32_t i = 0; i < RAM_SIZE; i += 4)
        phys_store_u32(i, i * 2654435761u);  // no page is one repeated byte: 4104 bytes each
    host_time_source_set(&manual);
    SlowLink t;
    StateStream *s = t.limited_writer();
    stream_set_bytes_sent(s, SlowLink::sent_on);
    constexpr int PAGE_RECORD = 8 + PHYS_PAGE_SIZE, PER_PASS = 10;
    t.limit_after_bytes = PER_PASS * PAGE_RECORD;
    ram_save_live(nullptr, s, 1, nullptr);
    int done = 0, passes = 0;
    uint64_t left = 0, sent_in_100ms = 0;
    while (!done && passes < 20) {
        now_ns += 100000000;
        sent_in_100ms = t.bytes.size() - t.sent;
        t.sent = t.bytes.size();  // the link has sent on what the last pass gave it
        t.limit_after_bytes = int(t.bytes.size()) + PER_PASS * PAGE_RECORD;
        done = ram_save_live(nullptr, s, 2, nullptr);
        left = ram_migration_bytes_left();
        passes++;
    }
    EXPECT_EQ(done, 1);
    EXPECT_GT(passes, 1);
    EXPECT_LE(left * 100, sent_in_100ms * 30) << "more than 30 ms of the link's rate was left after " << passes
                                              << " passes";
    ram_save_live(nullptr, s, -1, nullptr);
    stream_close(s);
    host_time_source_set(nullptr);
    ram_migration_hooks = installed;
}

TEST_F(RamSection, HostileAndBrokenStreamsAreRefused)
{
    test_ram();
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int result;
    } cases[] = {
        {"RAM size differs", word((RAM_SIZE * 2) | RAM_SAVE_FLAG_MEM_SIZE), -EINVAL},
        {"page beyond RAM", cat(word(RAM_SIZE | RAM_SAVE_FLAG_COMPRESS), {0}), -EINVAL},
        {"huge offset in the low word", cat(word(0xfffff000ull | RAM_SAVE_FLAG_PAGE), {}), -EINVAL},
        {"no end word", cat(word(RAM_SIZE | RAM_SAVE_FLAG_MEM_SIZE), cat(word(RAM_SAVE_FLAG_COMPRESS), {3})), -EIO},
        {"truncated page", cat(word(RAM_SAVE_FLAG_PAGE), std::vector<uint8_t>(100, 1)), -EIO},
    };
    for (const Case &c : cases) {
        MemoryTransport m;
        m.bytes = c.bytes;
        StateStream *s = m.reader();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ram_load(s, nullptr, RAM_SECTION_VERSION), c.result) << c.what;
        testing::internal::GetCapturedStderr();
        stream_close(s);
    }
    MemoryTransport m;
    StateStream *s = m.reader();
    EXPECT_EQ(ram_load(s, nullptr, 2), -EINVAL);
    stream_close(s);
}

namespace {

uint64_t ram_hash()
{
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : ram_copy())
        h = (h ^ b) * 1099511628211ull;
    return h;
}

} // namespace

// The receiving side of the test below: when started with ORVA_TEST_RAM_STREAM, this test
// binary loads the stream into fresh RAM, prints a hash of it and exits before any test runs.
__attribute__((constructor)) static void ram_stream_receiver()
{
    const char *path = getenv("ORVA_TEST_RAM_STREAM");
    if (!path)
        return;
    test_ram();
    StateStream *s = orva_fopen(path, "rb");
    if (!s)
        _exit(2);
    int ret;
    do
        ret = ram_load(s, nullptr, RAM_SECTION_VERSION);
    while (ret == 0 && stream_get_u8(s) == 1);   // one marker byte between the stages
    stream_close(s);
    printf("ram-load %d hash %016llx\n", ret, static_cast<unsigned long long>(ram_hash()));
    fflush(stdout);
    _exit(ret == 0 ? 0 : 1);
}

TEST_F(RamSection, SecondProcessLoadsIdenticalMemory)
{
    test_ram();
    for (uint32_t a = 0; a < RAM_SIZE; a += 4)
        phys_store_u32(a, a ^ 0x5a5a1234);
    char path[] = "/tmp/orva-ram-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    StateStream *s = orva_fopen(path, "wb");
    ASSERT_NE(s, nullptr);
    ram_save_live(nullptr, s, 1, nullptr);
    stream_put_u8(s, 1);
    // Pages change between the stages, as a running guest would change them.
    for (int pass = 0; pass < 3; pass++) {
        phys_store_u32(pass * 8 * PHYS_PAGE_SIZE + 12, 0xf00d0000 + pass);
        ram_save_live(nullptr, s, 2, nullptr);
        stream_put_u8(s, 1);
    }
    phys_store_u8(RAM_SIZE - 1, 0x99);
    ram_save_live(nullptr, s, 3, nullptr);
    stream_put_u8(s, 0);
    ASSERT_FALSE(stream_has_error(s));
    stream_close(s);

    std::string cmd = std::string("ORVA_TEST_RAM_STREAM=") + path + " " +
                      program_invocation_name + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char line[512];
    while (fgets(line, sizeof(line), p))
        out += line;
    EXPECT_EQ(pclose(p), 0) << out;
    unlink(path);
    char expect[64];
    snprintf(expect, sizeof(expect), "ram-load 0 hash %016llx", static_cast<unsigned long long>(ram_hash()));
    EXPECT_NE(out.find(expect), std::string::npos) << out;
}
