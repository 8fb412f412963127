// Shared helpers of the block-layer tests: a scratch directory, file helpers, driver set-up and
// a loop that runs asynchronous completions until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "block/aio.h"
#include "block/block.h"

namespace blocktest {

// Registers the drivers once per test process.
inline void init_block_layer()
{
    static bool done = false;
    if (!done) {
        bdrv_init();
        done = true;
    }
}

class ScratchDir {
public:
    // Under the build tree: a disk file system, where O_DIRECT works (a tmpfs /tmp may lack it).
    ScratchDir()
    {
        std::string base = std::string(ORVA_BUILD_DIR) + "/tests/scratch";
        mkdir(base.c_str(), 0755);
        path_ = base + "/orva-block-XXXXXX";
        if (!mkdtemp(path_.data()))
            abort();
    }
    ~ScratchDir()
    {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!data.empty()) {
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    fclose(f);
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> data;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

inline std::vector<uint8_t> pattern(size_t size, unsigned seed)
{
    std::vector<uint8_t> v(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return v;
}

// A zero-filled image file of the given size, opened with its format probed as device name;
// null, with the failure recorded, when it does not open.
inline BlockDeviceState *open_blank_image(const std::string &path, size_t bytes, const char *name = "")
{
    write_file(path, std::vector<uint8_t>(bytes, 0));
    BlockDeviceState *bs = bdrv_new(name);
    int ret = bdrv_open(bs, path.c_str(), 0);
    EXPECT_EQ(ret, 0) << path;
    if (ret != 0) {
        bdrv_delete(bs);
        return nullptr;
    }
    return bs;
}

// Runs nested waits until the condition holds (each wait blocks until something completes).
inline void wait_until(const std::function<bool()> &cond)
{
    while (!cond())
        aio_wait();
}

} // namespace blocktest
