// Fixtures of the read-only formats, written byte by byte: cloop, dmg, bochs and parallels
// images with known contents. The format tests and the fuzz harness's seeds use them.
#pragma once

#include <zlib.h>

#include "image_fixture.h"

namespace blocktest {

inline std::vector<uint8_t> deflate_zlib(const std::vector<uint8_t> &in)
{
    uLongf len = compressBound(uLong(in.size()));
    std::vector<uint8_t> out(len);
    EXPECT_EQ(compress2(out.data(), &len, in.data(), uLong(in.size()), 9), Z_OK);
    out.resize(len);
    return out;
}

// A version 2.0 cloop image of data in blocks of block_size bytes (the last block zero-padded).
inline std::vector<uint8_t> cloop_image(const std::vector<uint8_t> &data, uint32_t block_size)
{
    static const char preamble[] = "#!/bin/sh\n#V2.0 Format\nmodprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n";
    std::vector<uint8_t> f(128, 0);
    memcpy(f.data(), preamble, sizeof preamble - 1);
    uint32_t n = uint32_t((data.size() + block_size - 1) / block_size);
    put_be32(f, 128, block_size);
    put_be32(f, 132, n);
    uint64_t at = 136 + 8 * (uint64_t(n) + 1);
    std::vector<uint8_t> blocks;
    for (uint32_t i = 0; i < n; i++) {
        std::vector<uint8_t> b(block_size, 0);
        size_t take = std::min<size_t>(block_size, data.size() - size_t(i) * block_size);
        memcpy(b.data(), data.data() + size_t(i) * block_size, take);
        put_be64(f, 136 + 8 * i, at + blocks.size());
        auto z = deflate_zlib(b);
        blocks.insert(blocks.end(), z.begin(), z.end());
    }
    put_be64(f, 136 + 8 * n, at + blocks.size());
    f.insert(f.end(), blocks.begin(), blocks.end());
    return f;
}

struct DmgChunk {
    uint32_t type;
    uint64_t sector, count, offset, length;
};

// A dmg image: the chunk data, then the resource information with one block table per entry of
// tables (each closed by an end entry) and a resource of another kind, then the 512-byte
// trailer whose field 40 names the information.
inline std::vector<uint8_t> dmg_image(const std::vector<uint8_t> &data, const std::vector<std::vector<DmgChunk>> &tables)
{
    std::vector<uint8_t> f = data;
    uint64_t info = f.size();
    std::vector<uint8_t> res(256, 0);
    put_be32(res, 0, 0x100);
    auto add_resource = [&res](uint32_t type, const std::vector<uint8_t> &body) {
        size_t at = res.size();
        put_be32(res, at, uint32_t(4 + body.size()));
        put_be32(res, at + 4, type);
        put_bytes(res, at + 8, body.data(), body.size());
    };
    add_resource(0x706c7374, std::vector<uint8_t>(12, 0xab)); // skipped
    for (const auto &table : tables) {
        std::vector<uint8_t> body(200, 0);
        auto add = [&body](const DmgChunk &c) {
            size_t at = body.size();
            put_be32(body, at, c.type);
            put_be32(body, at + 4, 0);
            put_be64(body, at + 8, c.sector);
            put_be64(body, at + 16, c.count);
            put_be64(body, at + 24, c.offset);
            put_be64(body, at + 32, c.length);
        };
        for (const DmgChunk &c : table)
            add(c);
        add({0xffffffff, 0, 0, 0, 0});
        add_resource(0x6d697368, body);
    }
    put_be32(res, 4, uint32_t(res.size()));
    f.insert(f.end(), res.begin(), res.end());
    std::vector<uint8_t> trailer(512, 0);
    memcpy(trailer.data(), "koly", 4);
    put_be64(trailer, 40, info);
    f.insert(f.end(), trailer.begin(), trailer.end());
    return f;
}

// Two block tables: zlib, zero and stored chunks in the first, zlib and stored ones in the
// second, whose sectors count from the end of the first and whose offsets are file positions.
struct DmgFixture {
    std::vector<uint8_t> image, expected;
};

inline DmgFixture dmg_fixture()
{
    DmgFixture fx;
    auto a = pattern(8 * 512, 11), b = pattern(4 * 512, 12), c = pattern(4 * 512, 13), d = pattern(2 * 512, 14);
    for (size_t i = 0; i < a.size(); i += 3)
        a[i] = 0; // compressible
    auto za = deflate_zlib(a), zc = deflate_zlib(c);
    std::vector<uint8_t> data;
    auto append = [&data](const std::vector<uint8_t> &v) {
        uint64_t at = data.size();
        data.insert(data.end(), v.begin(), v.end());
        return at;
    };
    uint64_t oa = append(za), ob = append(b), oc = append(zc), od = append(d);
    std::vector<std::vector<DmgChunk>> tables = {
        {{0x80000005, 0, 8, oa, za.size()}, {0x7ffffffe, 0, 0, 0, 0}, {2, 8, 4, 0, 0}, {1, 12, 4, ob, b.size()}},
        {{0x80000005, 0, 4, oc, zc.size()}, {1, 4, 2, od, d.size()}},
    };
    fx.image = dmg_image(data, tables);
    fx.expected = a;
    fx.expected.resize(fx.expected.size() + 4 * 512, 0);
    for (const auto *v : {&b, &c, &d})
        fx.expected.insert(fx.expected.end(), v->begin(), v->end());
    return fx;
}

// A bochs growing image: 4 extents of 16 sectors, extent 0 in slot 1 with every sector present,
// extent 2 in slot 0 with sectors 0 and 5 present, extents 1 and 3 unallocated.
struct BochsFixture {
    std::vector<uint8_t> image, expected;
};

inline BochsFixture bochs_fixture(uint32_t version)
{
    BochsFixture fx;
    std::vector<uint8_t> &f = fx.image;
    f.assign(512, 0);
    strcpy(reinterpret_cast<char *>(&f[0]), "Bochs Virtual HD Image");
    strcpy(reinterpret_cast<char *>(&f[32]), "Redolog");
    strcpy(reinterpret_cast<char *>(&f[48]), "Growing");
    put_le32(f, 64, version);
    put_le32(f, 68, 512);
    put_le32(f, 72, 4);
    put_le32(f, 76, 512);
    put_le32(f, 80, 8192);
    put_le64(f, version == 0x00010000 ? 84 : 88, 4 * 8192);
    const uint32_t catalog[4] = {1, 0xffffffff, 0, 0xffffffff};
    for (int i = 0; i < 4; i++)
        put_le32(f, 512 + 4 * size_t(i), catalog[i]);
    size_t slots = 512 + 16, slot_bytes = 17 * 512;
    f.resize(slots + 2 * slot_bytes, 0);
    fx.expected.assign(4 * 8192, 0);
    auto e0 = pattern(8192, 21);
    memset(&f[slots + slot_bytes], 0xff, 2);
    put_bytes(f, slots + slot_bytes + 512, e0.data(), e0.size());
    memcpy(&fx.expected[0], e0.data(), 8192);
    auto e2 = pattern(8192, 22);
    f[slots] = 0x21; // sectors 0 and 5
    put_bytes(f, slots + 512, e2.data(), e2.size());
    memcpy(&fx.expected[2 * 8192], e2.data(), 512);
    memcpy(&fx.expected[2 * 8192 + 5 * 512], e2.data() + 5 * 512, 512);
    return fx;
}

inline std::vector<uint8_t> parallels_image(std::vector<uint8_t> &expected)
{
    std::vector<uint8_t> f(512, 0);
    memcpy(f.data(), "WithoutFreeSpace", 16);
    put_le32(f, 16, 2);
    put_le32(f, 20, 16);
    put_le32(f, 24, 1);
    put_le32(f, 28, 8);
    put_le32(f, 32, 3);
    put_le32(f, 36, 24);
    put_le32(f, 64, 9);
    put_le32(f, 68, 0);
    put_le32(f, 72, 1);
    auto d = pattern(16 * 512, 31);
    put_bytes(f, 512, d.data(), d.size());
    expected.assign(24 * 512, 0);
    memcpy(&expected[0], d.data() + 8 * 512, 8 * 512);
    memcpy(&expected[16 * 512], d.data(), 8 * 512);
    return f;
}

} // namespace blocktest
