// The device-state stream: exact bytes of the staged writer, and the reader's refusals.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../core/memory_transport.h"
#include "core/run-state.h"
#include "state/savevm.h"

namespace {


int load_bytes(const std::vector<uint8_t> &bytes, std::string *err = nullptr)
{
    MemoryTransport m;
    m.bytes = bytes;
    StateStream *s = m.reader();
    testing::internal::CaptureStderr();
    int ret = savevm_load_stream(s);
    std::string e = testing::internal::GetCapturedStderr();
    if (err)
        *err = e;
    stream_close(s);
    return ret;
}

std::vector<uint8_t> be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<uint8_t> HEADER = cat({be32(STREAM_MAGIC), be32(3)});

// A live section that needs two passes, as RAM does, and a plain one saved by callback.
struct LiveCounter {
    int passes_left = 2;
    std::vector<int> stages;
    uint8_t loaded = 0;
};

int live_save(Monitor *, StateStream *s, int stage, void *opaque)
{
    auto *c = static_cast<LiveCounter *>(opaque);
    c->stages.push_back(stage);
    if (stage == -1)
        return 0;
    stream_put_u8(s, 0xa0 + stage);
    if (stage == 2)
        return --c->passes_left <= 0;
    return 1;
}

int live_load(StateStream *s, void *opaque, int)
{
    static_cast<LiveCounter *>(opaque)->loaded = stream_get_u8(s);
    return 0;
}

void plain_save(StateStream *s, void *opaque)
{
    stream_put_be32(s, *static_cast<uint32_t *>(opaque));
}

int plain_load(StateStream *s, void *opaque, int version)
{
    *static_cast<uint32_t *>(opaque) = stream_get_be32(s) + (version == 1 ? 1000 : 0);
    return 0;
}

} // namespace

TEST(SavevmFormat, WholeSaveIsByteExact)
{
    LiveCounter live;
    uint32_t plain = 0x11223344;
    savevm_register_live_section("live", 0, 1, nullptr, live_save, nullptr, live_load, &live);
    savevm_register_section("plain", 7, 2, plain_save, plain_load, &plain);
    int live_id = savevm_find_section("live", 0)->section_id;
    int plain_id = savevm_find_section("plain", 7)->section_id;

    MemoryTransport m;
    StateStream *s = m.writer();
    EXPECT_EQ(savevm_save_all(nullptr, s), 0);
    stream_close(s);

    auto start = cat({{1}, be32(live_id), {4, 'l', 'i', 'v', 'e'}, be32(0), be32(1), {0xa1}});
    auto part = cat({{2}, be32(live_id), {0xa2}});
    auto end = cat({{3}, be32(live_id), {0xa3}});
    auto full = cat({{4}, be32(plain_id), {5, 'p', 'l', 'a', 'i', 'n'}, be32(7), be32(2), be32(0x11223344)});
    EXPECT_EQ(m.bytes, cat({HEADER, start, part, part, end, full, {0}}));
    EXPECT_EQ(live.stages, (std::vector<int>{1, 2, 2, 3}));

    // Loading the same bytes back runs each loader with its record's version.
    plain = 0;
    EXPECT_EQ(load_bytes(m.bytes), 0);
    EXPECT_EQ(plain, 0x11223344u);
    EXPECT_EQ(live.loaded, 0xa3);

    // An older FULL record reaches the loader with its own version.
    auto old_full = cat({{4}, be32(plain_id), {5, 'p', 'l', 'a', 'i', 'n'}, be32(7), be32(1), be32(5)});
    EXPECT_EQ(load_bytes(cat({HEADER, old_full, {0}})), 0);
    EXPECT_EQ(plain, 1005u);

    savevm_unregister_section("live", &live);
    savevm_unregister_section("plain", &plain);
}

TEST(SavevmFormat, ReaderRefusals)
{
    uint32_t plain = 0;
    savevm_register_section("plain", 0, 2, plain_save, plain_load, &plain);
    auto full = [](const char *id, uint32_t instance, uint32_t version) {
        std::vector<uint8_t> r = {4, 0, 0, 0, 9, uint8_t(strlen(id))};
        r.insert(r.end(), id, id + strlen(id));
        return cat({r, be32(instance), be32(version), be32(1)});
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int result;
        const char *message;
    } cases[] = {
        {"empty stream", cat({HEADER, {0}}), 0, ""},
        {"bad magic", cat({be32(0x4f52564e), be32(3), {0}}), -EINVAL, ""},
        {"version 2", cat({be32(STREAM_MAGIC), be32(2), {0}}), -ENOTSUP,
         "SaveVM v2 format is obsolete and don't work anymore\n"},
        {"version 4", cat({be32(STREAM_MAGIC), be32(4), {0}}), -ENOTSUP, ""},
        {"unknown section", cat({HEADER, full("nosuch", 0, 1), {0}}), -EINVAL,
         "Unknown savevm section or instance 'nosuch' 0\n"},
        {"unknown instance", cat({HEADER, full("plain", 1, 1), {0}}), -EINVAL,
         "Unknown savevm section or instance 'plain' 1\n"},
        {"newer version", cat({HEADER, full("plain", 0, 3), {0}}), -EINVAL,
         "savevm: unsupported version 3 for 'plain' v2\n"},
        {"part without start", cat({HEADER, {2}, be32(77), {0}}), -EINVAL, "Unknown savevm section 77\n"},
        {"unknown record type", cat({HEADER, {9}}), -EINVAL, "Unknown savevm section type 9\n"},
        {"truncated record", cat({HEADER, {4, 0, 0}}), -EIO, ""},
        {"missing end byte", cat({HEADER, full("plain", 0, 2)}), -EIO, ""},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(load_bytes(c.bytes, &err), c.result) << c.what;
        if (*c.message) {
            EXPECT_EQ(err, c.message) << c.what;
        }
    }
    savevm_unregister_section("plain", &plain);
}

// A stream that fails after a section was loaded puts every device back to its reset state;
// one refused before any section leaves them alone.
TEST(SavevmFormat, FailedLoadResetsTheDevicesItReached)
{
    uint32_t plain = 0;
    int resets = 0;
    auto count_reset = [](void *opaque) { ++*static_cast<int *>(opaque); };
    savevm_register_section("plain", 0, 2, plain_save, plain_load, &plain);
    reset_handler_add(count_reset, &resets);
    auto full = cat({{4, 0, 0, 0, 9, 5}, {'p', 'l', 'a', 'i', 'n'}, be32(0), be32(2), be32(7)});
    EXPECT_EQ(load_bytes(cat({HEADER, full, {0}})), 0);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(load_bytes(cat({be32(STREAM_MAGIC), be32(4), {0}})), -ENOTSUP);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(load_bytes(cat({HEADER, full, {9}})), -EINVAL);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(load_bytes(cat({HEADER, full})), -EIO);
    EXPECT_EQ(resets, 2);
    reset_handler_remove(count_reset, &resets);
    savevm_unregister_section("plain", &plain);
}

TEST(SavevmFormat, LongestIdStringRoundTrips)
{
    std::string id(255, 'x');
    uint32_t v = 0xdeadbeef;
    savevm_register_section(id.c_str(), 0, 2, plain_save, plain_load, &v);
    MemoryTransport m;
    StateStream *s = m.writer();
    EXPECT_EQ(savevm_save_all(nullptr, s), 0);
    stream_close(s);
    ASSERT_GT(m.bytes.size(), 14u);
    EXPECT_EQ(m.bytes[13], 255);
    v = 0;
    EXPECT_EQ(load_bytes(m.bytes), 0);
    EXPECT_EQ(v, 0xdeadbeefu);
    savevm_unregister_section(id.c_str(), &v);
}

TEST(SavevmFormat, WriteFailureIsReportedAndLiveSectionsCancelled)
{
    LiveCounter live;
    savevm_register_live_section("live", 0, 1, nullptr, live_save, nullptr, live_load, &live);
    StateStream *s = stream_open_ops(
        nullptr, [](void *, const uint8_t *, int64_t, int) { return -EIO; }, nullptr, nullptr, nullptr, nullptr,
        nullptr);
    stream_set_error(s);
    EXPECT_EQ(savevm_begin(nullptr, s, 0, 0), -EIO);
    EXPECT_EQ(live.stages.back(), -1);
    stream_close(s);
    savevm_unregister_section("live", &live);
}
