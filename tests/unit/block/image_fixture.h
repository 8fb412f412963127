// Helpers of the image-format tests: byte-order stores into a fixture being built, reading a
// whole device, running an independent tool, and the table of malformed-header cases.
#pragma once

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "block_test_util.h"
#include "core/option.h"

namespace blocktest {

inline void put_le32(std::vector<uint8_t> &f, size_t o, uint32_t v)
{
    if (f.size() < o + 4)
        f.resize(o + 4);
    memcpy(&f[o], &v, 4);
}

inline void put_le64(std::vector<uint8_t> &f, size_t o, uint64_t v)
{
    if (f.size() < o + 8)
        f.resize(o + 8);
    memcpy(&f[o], &v, 8);
}

inline void put_be32(std::vector<uint8_t> &f, size_t o, uint32_t v)
{
    put_le32(f, o, __builtin_bswap32(v));
}

inline void put_be64(std::vector<uint8_t> &f, size_t o, uint64_t v)
{
    put_le64(f, o, __builtin_bswap64(v));
}

inline uint32_t get_le32(const std::vector<uint8_t> &f, size_t o)
{
    uint32_t v;
    memcpy(&v, &f.at(o + 3) - 3, 4);
    return v;
}

inline uint64_t get_be64(const std::vector<uint8_t> &f, size_t o)
{
    uint64_t v;
    memcpy(&v, &f.at(o + 7) - 7, 8);
    return __builtin_bswap64(v);
}

inline uint32_t get_be32(const std::vector<uint8_t> &f, size_t o)
{
    return __builtin_bswap32(get_le32(f, o));
}

inline void put_bytes(std::vector<uint8_t> &f, size_t o, const void *data, size_t n)
{
    if (f.size() < o + n)
        f.resize(o + n);
    memcpy(&f[o], data, n);
}

// The fixture of the image-format tests: the drivers registered and a scratch directory.
class ImageFormatTest : public ::testing::Test {
protected:
    void SetUp() override { init_block_layer(); }
    ScratchDir dir;
};

// Opens a file with the given format (null: probed); null when it does not open, with the
// error in *err.
inline BlockDeviceState *open_image(const std::string &path, const char *format, int flags = 0, int *err = nullptr)
{
    BlockDeviceState *bs = bdrv_new("");
    int ret = bdrv_open_fmt(bs, path.c_str(), flags, format ? bdrv_find_format(format) : nullptr);
    if (err)
        *err = ret;
    if (ret < 0) {
        bdrv_delete(bs);
        return nullptr;
    }
    return bs;
}

inline std::vector<uint8_t> read_all(BlockDeviceState *bs)
{
    std::vector<uint8_t> data(size_t(bs->total_sectors) * 512);
    for (int64_t s = 0; s < bs->total_sectors; s += 128) {
        int n = int(std::min<int64_t>(128, bs->total_sectors - s));
        EXPECT_EQ(bdrv_read(bs, s, data.data() + s * 512, n), 0) << "sector " << s;
    }
    return data;
}

// Creates an image of the format with its "size" and further "name=value,..." options; the
// driver's result.
inline int create_image(const char *format, const std::string &path, uint64_t size, const char *extra = "")
{
    BlockDriver *drv = bdrv_find_format(format);
    ImageOptionParam *opts = image_options_parse(extra, drv->create_options, nullptr);
    EXPECT_NE(opts, nullptr) << extra;
    if (!opts)
        return -EINVAL;
    image_option_set_int(opts, "size", size);
    int ret = bdrv_create(drv, path.c_str(), opts);
    image_options_free(opts);
    return ret;
}

// Runs a shell command line; its exit status.
inline int run(const std::string &command)
{
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One malformed variant of a good fixture and the error its open must answer.
struct MalformedCase {
    const char *what;
    void (*damage)(std::vector<uint8_t> &f);
    int error;
};

// Every case is refused with its error, and the good image opens.
inline void expect_refused(const std::string &path, const char *format, const std::vector<uint8_t> &good,
                           const std::vector<MalformedCase> &cases)
{
    write_file(path, good);
    BlockDeviceState *bs = open_image(path, format);
    ASSERT_NE(bs, nullptr) << "the good " << format << " fixture";
    bdrv_delete(bs);
    for (const MalformedCase &c : cases) {
        auto f = good;
        c.damage(f);
        write_file(path, f);
        int err = 0;
        bs = open_image(path, format, 0, &err);
        EXPECT_EQ(bs, nullptr) << c.what;
        EXPECT_EQ(err, c.error) << c.what;
        if (bs)
            bdrv_delete(bs);
    }
}

// A bounded random-mutation run: damaged copies of the good fixture are opened and read (and
// written, when asked) and must fail cleanly or work, never crash. The fixed seed is printed on
// failure; ORVA_FUZZ_ROUNDS and ORVA_FUZZ_SEED run other campaigns by hand.
inline void mutation_run(const std::string &path, const char *format, const std::vector<uint8_t> &good,
                         size_t hot_bytes, bool write_too)
{
    const char *rounds_env = getenv("ORVA_FUZZ_ROUNDS"), *seed_env = getenv("ORVA_FUZZ_SEED");
    int rounds = rounds_env ? atoi(rounds_env) : 200;
    unsigned seed = seed_env ? unsigned(strtoul(seed_env, nullptr, 0)) : 20261227u;
    std::mt19937 rng(seed);
    hot_bytes = std::min(hot_bytes, good.size());
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(std::string(format) + " seed " + std::to_string(seed) + " round " + std::to_string(round));
        auto f = good;
        int flips = 1 + int(rng() % 6);
        for (int i = 0; i < flips; i++) {
            size_t at = rng() % (round % 4 == 3 ? good.size() : hot_bytes);
            switch (rng() % 3) {
            case 0: f[at] ^= uint8_t(1u << (rng() % 8)); break;
            case 1: f[at] = uint8_t(rng()); break;
            default: f[at] = 0xff; break;
            }
        }
        if (round % 16 == 15)
            f.resize(rng() % f.size());
        write_file(path, f);
        BlockDeviceState *bs = open_image(path, format);
        if (!bs)
            continue;
        std::vector<uint8_t> buf(64 * 512);
        int64_t sectors = std::min<int64_t>(bs->total_sectors, 64);
        if (sectors > 0)
            bdrv_read(bs, 0, buf.data(), int(sectors));
        if (bs->total_sectors > 64)
            bdrv_read(bs, bs->total_sectors - 1, buf.data(), 1);
        if (write_too && sectors > 8 && !bs->read_only)
            bdrv_write(bs, 3, buf.data(), 5);
        bdrv_delete(bs);
    }
}

} // namespace blocktest
