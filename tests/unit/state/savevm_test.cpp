// Saved-state registry and the description walker: every field shape, versions and hostile counts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "../core/memory_transport.h"
#include "state/savevm.h"

namespace {


template <typename Fn>
std::vector<uint8_t> save_with(Fn fn)
{
    MemoryTransport m;
    StateStream *s = m.writer();
    fn(s);
    stream_close(s);
    return m.bytes;
}

template <typename Fn>
int load_with(const std::vector<uint8_t> &bytes, Fn fn)
{
    MemoryTransport m;
    m.bytes = bytes;
    StateStream *s = m.reader();
    int ret = fn(s);
    stream_close(s);
    return ret;
}

struct Inner {
    uint16_t a;
    uint32_t b;
};

const StateField inner_fields[] = {
    {.name = "a", .offset = offsetof(Inner, a), .size = 2, .type = &vmstate_info_uint16, .flags = FIELD_SINGLE},
    {.name = "b", .offset = offsetof(Inner, b), .size = 4, .type = &vmstate_info_uint32, .flags = FIELD_SINGLE},
    {},
};
const StateDescription inner_vmsd = {.name = "inner", .version_id = 1, .fields = inner_fields};

struct Device {
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    uint8_t u8;
    uint64_t u64;
    int32_t nregs;
    uint32_t regs[4];
    uint16_t nwords;
    uint16_t words[3];
    uint8_t blob[5];
    uint32_t vlen;
    uint8_t vbuf[8];
    Inner inner[2];
    Inner *inner_ptrs[2];
    uint8_t *heap;
    uint32_t late;   // exists from version 3 on
};

constexpr int DEVICE_VERSION = 3;

const StateField device_fields[] = {
    {.name = "i8", .offset = offsetof(Device, i8), .size = 1, .type = &vmstate_info_int8, .flags = FIELD_SINGLE},
    {.name = "i16", .offset = offsetof(Device, i16), .size = 2, .type = &vmstate_info_int16, .flags = FIELD_SINGLE},
    {.name = "i32", .offset = offsetof(Device, i32), .size = 4, .type = &vmstate_info_int32, .flags = FIELD_SINGLE},
    {.name = "i64", .offset = offsetof(Device, i64), .size = 8, .type = &vmstate_info_int64, .flags = FIELD_SINGLE},
    {.name = "u8", .offset = offsetof(Device, u8), .size = 1, .type = &vmstate_info_uint8, .flags = FIELD_SINGLE},
    {.name = "u64", .offset = offsetof(Device, u64), .size = 8, .type = &vmstate_info_uint64, .flags = FIELD_SINGLE},
    {.name = "nregs", .offset = offsetof(Device, nregs), .size = 4, .type = &vmstate_info_int32,
     .flags = FIELD_SINGLE},
    {.name = "regs", .offset = offsetof(Device, regs), .size = 4, .count = 4,
     .count_offset = offsetof(Device, nregs), .type = &vmstate_info_uint32, .flags = FIELD_VARRAY_INT32},
    {.name = "nwords", .offset = offsetof(Device, nwords), .size = 2, .type = &vmstate_info_uint16,
     .flags = FIELD_SINGLE},
    {.name = "words", .offset = offsetof(Device, words), .size = 2, .count = 3,
     .count_offset = offsetof(Device, nwords), .type = &vmstate_info_uint16, .flags = FIELD_VARRAY_UINT16},
    {.name = "blob", .offset = offsetof(Device, blob), .size = 5, .type = &vmstate_info_buffer, .flags = FIELD_BUFFER},
    {.name = "vlen", .offset = offsetof(Device, vlen), .size = 4, .type = &vmstate_info_uint32, .flags = FIELD_SINGLE},
    {.name = "vbuf", .offset = offsetof(Device, vbuf), .size = 1, .count = 8, .size_offset = offsetof(Device, vlen),
     .type = &vmstate_info_buffer, .flags = FIELD_VBUFFER},
    {.name = "inner", .offset = offsetof(Device, inner), .size = sizeof(Inner), .count = 2, .flags = FIELD_STRUCT | FIELD_ARRAY,
     .sub = &inner_vmsd},
    {.name = "inner_ptrs", .offset = offsetof(Device, inner_ptrs), .size = sizeof(Inner), .count = 2,
     .flags = FIELD_STRUCT | FIELD_ARRAY | FIELD_ARRAY_OF_POINTER, .sub = &inner_vmsd},
    {.name = "heap", .offset = offsetof(Device, heap), .size = 3, .start = 1, .type = &vmstate_info_buffer,
     .flags = FIELD_POINTER | FIELD_BUFFER},
    {.name = "pad", .size = 1500, .type = &vmstate_info_unused_buffer, .flags = FIELD_BUFFER},
    {.name = "late", .offset = offsetof(Device, late), .size = 4, .type = &vmstate_info_uint32,
     .flags = FIELD_SINGLE, .first_version = 3},
    {},
};

int old_loader_calls;
int device_load_old(StateStream *, void *, int)
{
    old_loader_calls++;
    return 0;
}

const StateDescription device_vmsd = {
    .name = "testdev", .version_id = DEVICE_VERSION, .minimum_version_id = 2, .minimum_version_id_old = 1,
    .load_state_old = device_load_old, .fields = device_fields};

struct DeviceFixture {
    Device d{};
    Inner pointed[2]{};
    uint8_t heap[4]{};
    DeviceFixture()
    {
        d.inner_ptrs[0] = &pointed[0];
        d.inner_ptrs[1] = &pointed[1];
        d.heap = heap;
    }
    void fill()
    {
        d.i8 = -5;
        d.i16 = -300;
        d.i32 = -70000;
        d.i64 = -(int64_t(1) << 40);
        d.u8 = 200;
        d.u64 = 0xfedcba9876543210ULL;
        d.nregs = 3;
        for (int i = 0; i < 4; i++)
            d.regs[i] = 0x1000 + i;
        d.nwords = 2;
        d.words[0] = 7, d.words[1] = 8, d.words[2] = 9;
        memcpy(d.blob, "hello", 5);
        d.vlen = 6;
        memcpy(d.vbuf, "abcdef", 6);
        d.inner[0] = {1, 2}, d.inner[1] = {3, 4};
        pointed[0] = {5, 6}, pointed[1] = {7, 8};
        memcpy(heap, "\0xyz", 4);
        d.late = 42;
    }
};

} // namespace

TEST(Savevm, EveryFieldShapeRoundTrips)
{
    DeviceFixture src;
    src.fill();
    auto bytes = save_with([&](StateStream *s) { vmstate_save_fields(s, &device_vmsd, &src.d); });

    DeviceFixture dst;
    dst.d.nregs = 0;   // the counts arrive in the stream before their arrays
    ASSERT_EQ(load_with(bytes, [&](StateStream *s) { return vmstate_load_fields(s, &device_vmsd, &dst.d, 3); }), 0);
    EXPECT_EQ(dst.d.i8, -5);
    EXPECT_EQ(dst.d.i16, -300);
    EXPECT_EQ(dst.d.i32, -70000);
    EXPECT_EQ(dst.d.i64, -(int64_t(1) << 40));
    EXPECT_EQ(dst.d.u8, 200);
    EXPECT_EQ(dst.d.u64, 0xfedcba9876543210ULL);
    EXPECT_EQ(dst.d.regs[2], 0x1002u);
    EXPECT_EQ(dst.d.regs[3], 0u);   // only nregs elements travel
    EXPECT_EQ(dst.d.words[1], 8);
    EXPECT_EQ(dst.d.words[2], 0);
    EXPECT_EQ(memcmp(dst.d.blob, "hello", 5), 0);
    EXPECT_EQ(memcmp(dst.d.vbuf, "abcdef\0\0", 8), 0);
    EXPECT_EQ(dst.d.inner[1].b, 4u);
    EXPECT_EQ(dst.pointed[1].a, 7);
    EXPECT_EQ(memcmp(dst.heap + 1, "xyz", 3), 0);
    EXPECT_EQ(dst.d.late, 42u);
}

TEST(Savevm, VersionWindowAndOldLoader)
{
    DeviceFixture src;
    src.fill();
    auto bytes = save_with([&](StateStream *s) { vmstate_save_fields(s, &device_vmsd, &src.d); });
    struct Case {
        int version;
        int result;
        int old_calls;
    } cases[] = {{0, -EINVAL, 0}, {4, -EINVAL, 0}, {1, 0, 1}, {2, 0, 0}, {3, 0, 0}};
    for (const Case &c : cases) {
        DeviceFixture dst;
        old_loader_calls = 0;
        int ret = load_with(bytes, [&](StateStream *s) {
            return vmstate_load_fields(s, &device_vmsd, &dst.d, c.version);
        });
        EXPECT_EQ(ret, c.result) << "version " << c.version;
        EXPECT_EQ(old_loader_calls, c.old_calls) << "version " << c.version;
    }
}

TEST(Savevm, FieldOfLaterVersionIsSkippedOnLoadButAlwaysSaved)
{
    DeviceFixture src;
    src.fill();
    auto v3 = save_with([&](StateStream *s) { vmstate_save_fields(s, &device_vmsd, &src.d); });
    // A version-2 stream is the same minus the trailing "late" field.
    std::vector<uint8_t> v2(v3.begin(), v3.end() - 4);
    DeviceFixture dst;
    int ret = load_with(v2, [&](StateStream *s) {
        int r = vmstate_load_fields(s, &device_vmsd, &dst.d, 2);
        EXPECT_FALSE(stream_has_error(s));
        return r;
    });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(dst.d.late, 0u);
}

TEST(Savevm, HostileCountsAreRefused)
{
    // Each case corrupts one count or size that precedes its array in the stream.
    struct Case {
        const char *what;
        void (*corrupt)(Device &);
    } cases[] = {
        {"int32 count above capacity", [](Device &d) { d.nregs = 5; }},
        {"uint16 count above capacity", [](Device &d) { d.nwords = 0xffff; }},
        {"buffer size above capacity", [](Device &d) { d.vlen = 0x7fffffff; }},
    };
    for (const Case &c : cases) {
        DeviceFixture src;
        src.fill();
        // The saver refuses to write such a structure, so the hostile stream is written by hand
        // up to the corrupted count.
        Device bad = src.d;
        c.corrupt(bad);
        auto bytes = save_with([&](StateStream *s) {
            stream_put_u8(s, bad.i8);
            stream_put_be16(s, bad.i16);
            stream_put_be32(s, bad.i32);
            stream_put_be64(s, bad.i64);
            stream_put_u8(s, bad.u8);
            stream_put_be64(s, bad.u64);
            stream_put_be32(s, bad.nregs);
            for (int i = 0; i < std::min<int>(bad.nregs, 4); i++)
                stream_put_be32(s, bad.regs[i]);
            stream_put_be16(s, bad.nwords);
            for (int i = 0; i < std::min<int>(bad.nwords, 3); i++)
                stream_put_be16(s, bad.words[i]);
            stream_put_bytes(s, bad.blob, 5);
            stream_put_be32(s, bad.vlen);
        });
        DeviceFixture dst;
        testing::internal::CaptureStderr();
        int ret = load_with(bytes, [&](StateStream *s) { return vmstate_load_fields(s, &device_vmsd, &dst.d, 3); });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, -EINVAL) << c.what;
        EXPECT_NE(err.find("is larger than its structure"), std::string::npos) << c.what;
    }
}

TEST(Savevm, ZeroUint16CountMovesNothing)
{
    struct Small {
        uint16_t n;
        uint16_t v[2];
    } sm = {0, {11, 12}};
    const StateField fields[] = {
        {.name = "v", .offset = offsetof(Small, v), .size = 2, .count = 2, .count_offset = offsetof(Small, n),
         .type = &vmstate_info_uint16, .flags = FIELD_VARRAY_UINT16},
        {},
    };
    const StateDescription vmsd = {.name = "small", .version_id = 1, .fields = fields};
    auto bytes = save_with([&](StateStream *s) { vmstate_save_fields(s, &vmsd, &sm); });
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(load_with(bytes, [&](StateStream *s) { return vmstate_load_fields(s, &vmsd, &sm, 1); }), 0);
}

TEST(Savevm, CompareRows)
{
    struct Case {
        const StateFieldType *type;
        int element;
        std::vector<uint8_t> stream;
        int result;
    } cases[] = {
        {&vmstate_info_int32_le, 2, {0, 0, 0, 3}, 0},
        {&vmstate_info_int32_le, 2, {0, 0, 0, 1}, -EINVAL},
        {&vmstate_info_int32_le, 2, {0, 0, 0, 2}, 0},
        {&vmstate_info_int32_equal, 2, {0, 0, 0, 2}, 0},
        {&vmstate_info_int32_equal, 2, {0, 0, 0, 3}, -EINVAL},
        {&vmstate_info_uint8_equal, 9, {9}, 0},
        {&vmstate_info_uint8_equal, 9, {8}, -EINVAL},
        {&vmstate_info_uint16_equal, 0x102, {1, 2}, 0},
        {&vmstate_info_uint16_equal, 0x102, {2, 1}, -EINVAL},
    };
    for (const Case &c : cases) {
        uint8_t element[4];
        int32_t v32 = c.element;
        uint16_t v16 = static_cast<uint16_t>(c.element);
        uint8_t v8 = static_cast<uint8_t>(c.element);
        if (c.type == &vmstate_info_uint8_equal)
            memcpy(element, &v8, 1);
        else if (c.type == &vmstate_info_uint16_equal)
            memcpy(element, &v16, 2);
        else
            memcpy(element, &v32, 4);
        int ret = load_with(c.stream, [&](StateStream *s) { return c.type->get(s, element, 4); });
        EXPECT_EQ(ret, c.result) << c.type->name << " element " << c.element;
    }
    EXPECT_STREQ(vmstate_info_int32_equal.name, vmstate_info_int32_le.name);
}

TEST(Savevm, RegistryInstancesAndSectionIds)
{
    int a, b, c;
    savevm_register_section("serial-t", -1, 1, nullptr, nullptr, &a);
    savevm_register_section("serial-t", -1, 1, nullptr, nullptr, &b);
    SavevmSection *s0 = savevm_find_section("serial-t", 0);
    SavevmSection *s1 = savevm_find_section("serial-t", 1);
    ASSERT_TRUE(s0 && s1);
    EXPECT_EQ(s0->opaque, &a);
    EXPECT_EQ(s1->section_id, s0->section_id + 1);
    int last_id = s1->section_id;
    savevm_unregister_section("serial-t", &a);
    EXPECT_EQ(savevm_find_section("serial-t", 0), nullptr);
    savevm_register_section("serial-t", -1, 1, nullptr, nullptr, &c);
    SavevmSection *s2 = savevm_find_section("serial-t", 2);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(s2->section_id, last_id + 1);

    vmstate_register_description(-1, &inner_vmsd, &a);
    SavevmSection *d = savevm_find_section("inner", 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->vmsd, &inner_vmsd);
    EXPECT_EQ(d->version_id, 1);
    vmstate_unregister_description(&inner_vmsd, &a);
    EXPECT_EQ(savevm_find_section("inner", 0), nullptr);
    savevm_unregister_section("serial-t", &b);
    savevm_unregister_section("serial-t", &c);

    // Registration order is kept: a new section goes to the tail.
    savevm_register_section("order-1", 0, 1, nullptr, nullptr, &a);
    savevm_register_section("order-2", 0, 1, nullptr, nullptr, &a);
    SavevmSection *first = nullptr;
    for (SavevmSection *se = savevm_first_section(); se; se = se->next)
        if (!strncmp(se->idstr, "order-", 6)) {
            first = se;
            break;
        }
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->idstr, "order-1");
    ASSERT_NE(first->next, nullptr);
    EXPECT_STREQ(first->next->idstr, "order-2");
    savevm_unregister_section("order-1", &a);
    savevm_unregister_section("order-2", &a);
}
