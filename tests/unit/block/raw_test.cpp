// Host-file drivers and the worker pool on real files: every cache mode (O_DIRECT with unaligned
// buffers included), hundreds of asynchronous requests in flight, completion on the main thread,
// short transfers, cancellation and buffers that do not match their sector count.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <sys/uio.h>

#include "block/raw.h"
#include "block_test_util.h"
#include "core/cutils.h"
#include "core/event-loop.h"
#include "core/iov.h"
#include "core/option.h"
#include "core/timer.h"

using namespace blocktest;

namespace {

struct CacheMode {
    const char *name;
    int flags;
    int host_flag; // expected in the host open flags
};

const CacheMode CACHE_MODES[] = {
    {"writethrough", 0, O_DSYNC},
    {"writeback", BDRV_OPEN_WRITEBACK, 0},
    {"none", BDRV_OPEN_NOCACHE, O_DIRECT},
};

class RawTest : public ::testing::Test {
protected:
    void SetUp() override { init_block_layer(); }
    ScratchDir dir;
};

TEST_F(RawTest, SyncReadWriteEveryCacheModeAlignedAndUnaligned)
{
    for (const CacheMode &mode : CACHE_MODES) {
        SCOPED_TRACE(mode.name);
        std::string path = dir.file(std::string("disk-") + mode.name);
        write_file(path, std::vector<uint8_t>(64 * 1024, 0));
        BlockDeviceState *bs = bdrv_new("");
        ASSERT_EQ(bdrv_open_fmt(bs, path.c_str(), mode.flags, bdrv_find_format("raw")), 0);
        auto *s = static_cast<RawState *>(bs->driver_state);
        EXPECT_EQ(s->host_open_flags & mode.host_flag, mode.host_flag);
        EXPECT_EQ(s->aligned_buf != nullptr, (mode.flags & BDRV_OPEN_NOCACHE) != 0);
        EXPECT_EQ(bs->write_cache, mode.flags ? 1 : 0);
        EXPECT_EQ(bs->total_sectors, 128);

        // 40 sectors through a buffer misaligned by 1 byte (more than the 16 KiB bounce buffer),
        // and 8 through an aligned one.
        std::vector<uint8_t> storage(41 * 512 + 512);
        uint8_t *unaligned = storage.data() + (512 - reinterpret_cast<uintptr_t>(storage.data()) % 512) + 1;
        auto data = pattern(40 * 512, 1);
        memcpy(unaligned, data.data(), data.size());
        EXPECT_EQ(bdrv_write(bs, 3, unaligned, 40), 0);
        auto *aligned = static_cast<uint8_t *>(bdrv_alloc_aligned(bs, 8 * 512));
        auto data2 = pattern(8 * 512, 2);
        memcpy(aligned, data2.data(), data2.size());
        EXPECT_EQ(bdrv_write(bs, 100, aligned, 8), 0);

        memset(unaligned, 0xee, 40 * 512);
        EXPECT_EQ(bdrv_read(bs, 3, unaligned, 40), 0);
        EXPECT_EQ(0, memcmp(unaligned, data.data(), data.size()));
        memset(aligned, 0, 8 * 512);
        EXPECT_EQ(bdrv_read(bs, 100, aligned, 8), 0);
        EXPECT_EQ(0, memcmp(aligned, data2.data(), data2.size()));

        // Byte I/O across sector boundaries goes through the same paths.
        const char text[] = "across a boundary";
        EXPECT_EQ(bdrv_pwrite(bs, 511 * 1 + 512 * 60, text, sizeof text), int(sizeof text));
        char back[sizeof text] = {};
        EXPECT_EQ(bdrv_pread(bs, 511 + 512 * 60, back, sizeof back), int(sizeof back));
        EXPECT_STREQ(back, text);
        mem_free_aligned(aligned);
        bdrv_delete(bs);

        auto file = read_file(path);
        ASSERT_EQ(file.size(), 64u * 1024);
        EXPECT_EQ(0, memcmp(file.data() + 3 * 512, data.data(), data.size()));
        EXPECT_EQ(0, memcmp(file.data() + 100 * 512, data2.data(), data2.size()));
    }
}

TEST_F(RawTest, RangeChecksAndGrowableContainer)
{
    std::string path = dir.file("small");
    write_file(path, pattern(4 * 512, 3));
    BlockDeviceState *bs = bdrv_new("");
    ASSERT_EQ(bdrv_open(bs, path.c_str(), BDRV_OPEN_RDWR), 0);
    uint8_t buf[1024];
    EXPECT_EQ(bdrv_read(bs, 3, buf, 1), 0);
    EXPECT_EQ(bdrv_read(bs, 4, buf, 1), -EIO);
    EXPECT_EQ(bdrv_read(bs, 3, buf, 2), -EIO);
    EXPECT_EQ(bdrv_read(bs, -1, buf, 1), -EIO);
    struct iovec iov = {buf, 512};
    IOVector qiov;
    orva_iovec_wrap_array(&qiov, &iov, 1);
    EXPECT_EQ(bdrv_aio_readv(bs, 4, &qiov, 1, [](void *, int) { FAIL(); }, nullptr), nullptr);
    bdrv_delete(bs);

    // A container file opened with bdrv_file_open grows and reads zeros past its end.
    BlockDeviceState *file;
    ASSERT_EQ(bdrv_file_open(&file, path.c_str(), BDRV_OPEN_RDWR), 0);
    EXPECT_EQ(file->growable, 1);
    memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(bdrv_read(file, 10, buf, 2), 0);
    for (uint8_t b : buf)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(bdrv_write(file, 10, buf, 1), 0);
    EXPECT_EQ(bdrv_getlength(file), 11 * 512);
    EXPECT_EQ(bdrv_truncate(file, 2048), 0);
    EXPECT_EQ(bdrv_getlength(file), 2048);
    bdrv_delete(file);
}

struct Completion {
    int calls = 0;
    int ret = 1;
    bool on_main_thread = false;
};

pthread_t main_thread;

void record_completion(void *opaque, int ret)
{
    auto *c = static_cast<Completion *>(opaque);
    c->calls++;
    c->ret = ret;
    c->on_main_thread = pthread_equal(pthread_self(), main_thread);
}

TEST_F(RawTest, HundredsOfAsyncRequestsEveryCacheMode)
{
    main_thread = pthread_self();
    constexpr int N = 300; // more than 64 workers' worth
    for (const CacheMode &mode : CACHE_MODES) {
        SCOPED_TRACE(mode.name);
        std::string path = dir.file(std::string("async-") + mode.name);
        write_file(path, std::vector<uint8_t>(N * 4 * 512, 0));
        BlockDeviceState *bs = bdrv_new("");
        ASSERT_EQ(bdrv_open_fmt(bs, path.c_str(), mode.flags, bdrv_find_format("raw")), 0);

        // Each request writes 4 sectors from two elements, the first one misaligned, so the
        // O_DIRECT mode goes through the worker's bounce buffer.
        std::vector<std::vector<uint8_t>> data(N);
        std::vector<std::vector<uint8_t>> storage(N);
        std::vector<std::array<struct iovec, 2>> iovs(N);
        std::vector<IOVector> vectors(N);
        std::vector<Completion> done(N);
        for (int i = 0; i < N; i++) {
            data[i] = pattern(4 * 512, 100 + i);
            storage[i].assign(4 * 512 + 8, 0);
            memcpy(storage[i].data() + 3, data[i].data(), data[i].size());
            iovs[i][0] = {storage[i].data() + 3, 1000};
            iovs[i][1] = {storage[i].data() + 1003, 4 * 512 - 1000};
            orva_iovec_wrap_array(&vectors[i], iovs[i].data(), 2);
            ASSERT_NE(bdrv_aio_writev(bs, i * 4, &vectors[i], 4, record_completion, &done[i]), nullptr);
        }
        int cur, idle;
        paio_thread_counts(&cur, &idle);
        EXPECT_LE(cur, PAIO_MAX_THREADS);
        EXPECT_GE(cur, 1);
        wait_until([&] {
            for (auto &c : done)
                if (!c.calls)
                    return false;
            return true;
        });
        for (int i = 0; i < N; i++) {
            EXPECT_EQ(done[i].calls, 1) << i;
            EXPECT_EQ(done[i].ret, 0) << i;
            EXPECT_TRUE(done[i].on_main_thread);
        }
        EXPECT_EQ(bs->wr_operations, uint64_t(N));
        EXPECT_EQ(bs->wr_bytes, uint64_t(N) * 4 * 512);

        // Read everything back with one aligned single-element request each.
        std::vector<uint8_t *> bufs(N);
        std::vector<struct iovec> riov(N);
        std::vector<IOVector> rvec(N);
        std::vector<Completion> rdone(N);
        for (int i = 0; i < N; i++) {
            bufs[i] = static_cast<uint8_t *>(bdrv_alloc_aligned(bs, 4 * 512));
            riov[i] = {bufs[i], 4 * 512};
            orva_iovec_wrap_array(&rvec[i], &riov[i], 1);
            ASSERT_NE(bdrv_aio_readv(bs, i * 4, &rvec[i], 4, record_completion, &rdone[i]), nullptr);
        }
        aio_drain_all();
        for (int i = 0; i < N; i++) {
            EXPECT_EQ(rdone[i].calls, 1);
            EXPECT_EQ(rdone[i].ret, 0);
            EXPECT_EQ(0, memcmp(bufs[i], data[i].data(), 4 * 512)) << i;
            mem_free_aligned(bufs[i]);
        }
        Completion flushed;
        ASSERT_NE(bdrv_aio_flush(bs, record_completion, &flushed), nullptr);
        aio_drain_all();
        EXPECT_EQ(flushed.calls, 1);
        EXPECT_EQ(flushed.ret, 0);
        bdrv_delete(bs);
    }
}

// Element lists as the devices' DMA hands them over, each carved from one buffer in an order of
// its own: requests move through every element in list order, and bytes of elements past the
// request's sectors stay as they were, in memory and in the file.
TEST_F(RawTest, VectoredRequestsFollowTheirElements)
{
    main_thread = pthread_self();
    struct Shape {
        const char *name;
        std::vector<size_t> lengths;
        int sectors;
    };
    const Shape shapes[] = {
        {"600 sectors, one an element", std::vector<size_t>(600, 512), 600},
        {"odd lengths", {100, 412, 1000, 24, 512, 1500, 2048}, 10},
        {"elements past the sectors", {4096, 4096, 4096}, 17},
        {"an empty element between", {2048, 0, 2048}, 8},
    };
    for (const CacheMode &mode : CACHE_MODES)
        for (const Shape &shape : shapes) {
            SCOPED_TRACE(std::string(mode.name) + ": " + shape.name);
            std::string path = dir.file("vectored");
            const auto before = pattern(700 * 512, 7);
            write_file(path, before);
            BlockDeviceState *bs = bdrv_new("");
            ASSERT_EQ(bdrv_open_fmt(bs, path.c_str(), mode.flags, bdrv_find_format("raw")), 0);

            // Each element at the start of its own 4 KiB-aligned slot (so that only its length can
            // be what O_DIRECT refuses), the slots back to front: list order is not memory order.
            size_t total = 0, room = 0;
            for (size_t len : shape.lengths) {
                total += len;
                room += (len + 4095) & ~size_t(4095);
            }
            auto *mem = static_cast<uint8_t *>(bdrv_alloc_aligned(bs, room));
            std::vector<struct iovec> iov(shape.lengths.size());
            size_t end = room;
            for (size_t i = 0; i < iov.size(); i++) {
                end -= (shape.lengths[i] + 4095) & ~size_t(4095);
                iov[i] = {mem + end, shape.lengths[i]};
            }
            IOVector qiov;
            orva_iovec_wrap_array(&qiov, iov.data(), int(iov.size()));
            auto gather = [&] {
                std::vector<uint8_t> out;
                for (const auto &e : iov)
                    out.insert(out.end(), static_cast<uint8_t *>(e.iov_base),
                               static_cast<uint8_t *>(e.iov_base) + e.iov_len);
                return out;
            };
            const size_t bytes = size_t(shape.sectors) * 512;

            const auto data = pattern(total, 8);
            for (size_t i = 0, at = 0; i < iov.size(); at += iov[i].iov_len, i++)
                memcpy(iov[i].iov_base, data.data() + at, iov[i].iov_len);
            Completion wrote;
            ASSERT_NE(bdrv_aio_writev(bs, 5, &qiov, shape.sectors, record_completion, &wrote), nullptr);
            aio_drain_all();
            EXPECT_EQ(wrote.calls, 1);
            EXPECT_EQ(wrote.ret, 0);

            memset(mem, 0xee, room);
            Completion read;
            ASSERT_NE(bdrv_aio_readv(bs, 5, &qiov, shape.sectors, record_completion, &read), nullptr);
            aio_drain_all();
            EXPECT_EQ(read.calls, 1);
            EXPECT_EQ(read.ret, 0);
            const auto back = gather();
            EXPECT_EQ(0, memcmp(back.data(), data.data(), bytes));
            for (size_t i = bytes; i < total; i++)
                ASSERT_EQ(back[i], 0xee) << "byte " << i << " of the elements is past the sectors";
            mem_free_aligned(mem);
            bdrv_delete(bs);

            auto file = read_file(path);
            ASSERT_EQ(file.size(), before.size());
            EXPECT_EQ(0, memcmp(file.data(), before.data(), 5 * 512));
            EXPECT_EQ(0, memcmp(file.data() + 5 * 512, data.data(), bytes));
            EXPECT_EQ(0, memcmp(file.data() + 5 * 512 + bytes, before.data() + 5 * 512 + bytes,
                                before.size() - 5 * 512 - bytes));
        }
}

TEST_F(RawTest, ShortReadMismatchedBuffersAndCancel)
{
    std::string path = dir.file("short");
    write_file(path, pattern(3 * 512, 9));
    BlockDeviceState *file;
    ASSERT_EQ(bdrv_file_open(&file, path.c_str(), BDRV_OPEN_RDWR), 0);
    uint8_t buf[8 * 512 + 16];

    // Past the end of the file: fewer bytes than asked, which fails the request.
    struct iovec iov = {buf, 4 * 512};
    IOVector qiov;
    orva_iovec_wrap_array(&qiov, &iov, 1);
    Completion c;
    ASSERT_NE(bdrv_aio_readv(file, 1, &qiov, 4, record_completion, &c), nullptr);
    aio_drain_all();
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.ret, -EINVAL);

    // The same past the end over several elements.
    struct iovec parts[3] = {{buf, 1024}, {buf + 1024, 512}, {buf + 1536, 512}};
    IOVector split;
    orva_iovec_wrap_array(&split, parts, 3);
    Completion s;
    ASSERT_NE(bdrv_aio_readv(file, 1, &split, 4, record_completion, &s), nullptr);
    aio_drain_all();
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.ret, -EINVAL);

    // Buffers smaller than the sector count are refused without touching them; larger ones
    // move only the sectors asked for.
    struct {
        size_t len;
        int type;
        int expect;
    } cases[] = {
        {100, PAIO_READ, -EINVAL},
        {512 + 100, PAIO_READ | PAIO_MISALIGNED, -EINVAL},
        {512 + 100, PAIO_WRITE, -EINVAL},
        {3 * 512 + 13, PAIO_READ | PAIO_MISALIGNED, 0},
        {3 * 512 + 13, PAIO_READ, 0},
    };
    auto *state = static_cast<RawState *>(file->driver_state);
    for (auto &k : cases) {
        memset(buf, 0xaa, sizeof buf);
        struct iovec v = {buf, k.len};
        IOVector q;
        orva_iovec_wrap_array(&q, &v, 1);
        Completion d;
        paio_submit(file, state->fd, 0, &q, k.len >= 3 * 512 ? 3 : 2, record_completion, &d, k.type);
        aio_drain_all();
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.ret, k.expect) << k.len << " " << k.type;
        if (k.expect == -EINVAL && (k.type & PAIO_READ)) {
            EXPECT_EQ(buf[0], 0xaa);
        }
        EXPECT_EQ(buf[3 * 512], 0xaa) << "nothing past the sectors is written";
    }

    // A request cancelled before a worker took it, or while it runs, never completes.
    std::vector<Completion> cancelled(200);
    std::vector<BlockAIOCB *> acbs;
    for (auto &k : cancelled)
        acbs.push_back(bdrv_aio_readv(file, 0, &qiov, 1, record_completion, &k));
    for (BlockAIOCB *acb : acbs)
        bdrv_aio_cancel(acb);
    aio_drain_all();
    for (auto &k : cancelled)
        EXPECT_EQ(k.calls, 0);
    bdrv_delete(file);
}

TEST_F(RawTest, CreateAndMissingDeviceNodes)
{
    std::string path = dir.file("created");
    BlockDriver *raw = bdrv_find_format("raw");
    ImageOptionParam *options = image_options_parse("", raw->create_options, nullptr);
    ASSERT_EQ(image_option_set_int(options, "size", 1 << 20), 0);
    EXPECT_EQ(bdrv_create(raw, path.c_str(), options), 0);
    EXPECT_EQ(read_file(path).size(), 1u << 20);
    // A host driver refuses to "create" a regular file.
    EXPECT_EQ(bdrv_create(bdrv_find_format("host_device"), path.c_str(), options), -EIO);
    image_options_free(options);

    // Host device names go to the host drivers by name, and a missing node fails the open.
    struct {
        const char *name;
        const char *driver;
    } claims[] = {{"/dev/cdrom", "host_cdrom"}, {"/dev/fd0", "host_floppy"}, {"/dev/null", "host_device"}};
    for (auto &k : claims) {
        BlockDriver *best = nullptr;
        int best_score = 0;
        for (const char *name : {"host_cdrom", "host_floppy", "host_device"}) {
            BlockDriver *drv = bdrv_find_format(name);
            int score = drv->probe_device(k.name);
            if (score > best_score) {
                best_score = score;
                best = drv;
            }
        }
        ASSERT_NE(best, nullptr) << k.name;
        EXPECT_STREQ(best->format_name, k.driver);
        struct stat st;
        if (stat(k.name, &st) != 0) {
            BlockDeviceState *bs = bdrv_new("");
            EXPECT_EQ(bdrv_open(bs, k.name, 0), -ENOENT) << k.name;
            EXPECT_EQ(bs->driver, nullptr);
            bdrv_delete(bs);
        }
    }
}

// Every worker thread runs with the completion and alarm signals blocked, so they always reach
// the main thread.
TEST_F(RawTest, WorkersBlockTheMainThreadsSignals)
{
    std::string path = dir.file("sig.img");
    BlockDeviceState *bs = open_blank_image(path, 64 * 512);
    ASSERT_NE(bs, nullptr);
    uint8_t buf[512];
    struct iovec iov = {buf, 512};
    IOVector q;
    orva_iovec_wrap_array(&q, &iov, 1);
    int done = 0;
    ASSERT_NE(bdrv_aio_readv(bs, 0, &q, 1, [](void *o, int) { ++*static_cast<int *>(o); }, &done), nullptr);
    aio_drain_all();
    ASSERT_EQ(done, 1);
    int cur, idle;
    paio_thread_counts(&cur, &idle);
    ASSERT_GE(cur, 1) << "an idle worker stays for a while";

    pid_t main_tid = pid_t(gettid());
    int workers = 0;
    DIR *tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    while (struct dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == main_tid)
            continue;
        FILE *f = fopen((std::string("/proc/self/task/") + e->d_name + "/status").c_str(), "r");
        if (!f)
            continue;
        char line[256];
        unsigned long long blocked = 0;
        while (fgets(line, sizeof line, f))
            if (!strncmp(line, "SigBlk:", 7))
                blocked = strtoull(line + 7, nullptr, 16);
        fclose(f);
        workers++;
        for (int sig : {SIGUSR2, SIGALRM, SIGIO, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
            EXPECT_TRUE(blocked & (1ULL << (sig - 1))) << "thread " << e->d_name << " signal " << sig;
    }
    closedir(tasks);
    EXPECT_GE(workers, 1);
    bdrv_delete(bs);
}

// Completions reach the main loop through the completion pipe: its pass runs them.
TEST_F(RawTest, MainLoopRunsCompletions)
{
    clocks_init();
    std::string path = dir.file("loop.img");
    auto data = pattern(64 * 512, 8);
    write_file(path, data);
    BlockDeviceState *bs = bdrv_new("");
    ASSERT_EQ(bdrv_open(bs, path.c_str(), 0), 0);
    constexpr int N = 100;
    std::vector<std::vector<uint8_t>> bufs(N, std::vector<uint8_t>(512));
    std::vector<struct iovec> iovs(N);
    std::vector<IOVector> qs(N);
    int done = 0;
    for (int i = 0; i < N; i++) {
        iovs[i] = {bufs[i].data(), 512};
        orva_iovec_wrap_array(&qs[i], &iovs[i], 1);
        ASSERT_NE(bdrv_aio_readv(bs, i % 64, &qs[i], 1, [](void *o, int ret) { *static_cast<int *>(o) += ret == 0; },
                                 &done),
                  nullptr);
    }
    for (int pass = 0; pass < 1000 && done < N; pass++)
        main_loop_wait(100);
    EXPECT_EQ(done, N);
    for (int i = 0; i < N; i++)
        EXPECT_EQ(0, memcmp(bufs[i].data(), data.data() + (i % 64) * 512, 512)) << i;
    bdrv_delete(bs);
}

int64_t fake_now_ns;

int64_t fake_monotonic_ns()
{
    return fake_now_ns;
}

int64_t fake_time_of_day_ns()
{
    return fake_now_ns;
}

int64_t fake_tsc()
{
    return fake_now_ns;
}

const HostTimeSource FAKE_TIME = {fake_monotonic_ns, fake_time_of_day_ns, fake_tsc};

// The floppy drive is opened on use and closed when idle; a regular file stands in for the
// medium, which the test takes away and brings back while driving time by hand.
TEST_F(RawTest, FloppyOpenOnUseMediumChangesAndRetryDelay)
{
    host_time_source_set(&FAKE_TIME);
    clocks_init();
    fake_now_ns = 5'000'000'000LL;
    auto advance_ms = [](int64_t ms) { fake_now_ns += ms * 1'000'000; };

    std::string path = dir.file("floppy.img");
    auto data = pattern(2880 * 512, 4);
    write_file(path, data);
    BlockDeviceState *bs = bdrv_new("floppy0");
    bdrv_set_type_hint(bs, BDRV_KIND_FLOPPY);
    ASSERT_EQ(bdrv_open_fmt(bs, path.c_str(), 0, bdrv_find_format("host_floppy")), 0);
    auto *s = static_cast<RawState *>(bs->driver_state);
    EXPECT_EQ(bs->total_sectors, 2880) << "the length query opened the drive";
    EXPECT_EQ(bdrv_media_changed(bs), 1) << "a medium was found";
    EXPECT_EQ(bdrv_media_changed(bs), 0);

    uint8_t buf[512];
    ASSERT_EQ(bdrv_read(bs, 7, buf, 1), 0);
    EXPECT_EQ(0, memcmp(buf, data.data() + 7 * 512, 512));
    EXPECT_GE(s->fd, 0);
    EXPECT_EQ(bdrv_media_changed(bs), 0);

    // Idle for a second: the descriptor is closed and reopened by the next use, same medium.
    advance_ms(1000);
    ASSERT_EQ(bdrv_read(bs, 8, buf, 1), 0);
    EXPECT_EQ(bdrv_media_changed(bs), 0);

    // The medium goes away: the next use fails, and for 1000 ms nothing tries the drive again.
    ASSERT_EQ(rename(path.c_str(), (path + ".out").c_str()), 0);
    advance_ms(1000);
    EXPECT_EQ(bdrv_read(bs, 0, buf, 1), -EIO);
    EXPECT_EQ(bdrv_is_inserted(bs), 0);
    EXPECT_EQ(s->fd_got_error, 1);
    ASSERT_EQ(rename((path + ".out").c_str(), path.c_str()), 0);
    advance_ms(500);
    EXPECT_EQ(bdrv_read(bs, 0, buf, 1), -EIO) << "still within the retry delay";
    advance_ms(501);
    EXPECT_EQ(bdrv_is_inserted(bs), 1);
    ASSERT_EQ(bdrv_read(bs, 0, buf, 1), 0);
    EXPECT_EQ(bdrv_media_changed(bs), 1) << "a medium is back";
    EXPECT_EQ(bdrv_media_changed(bs), 0);
    bdrv_delete(bs);
    host_time_source_set(nullptr);
}

} // namespace
