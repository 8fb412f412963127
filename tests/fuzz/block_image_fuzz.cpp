// Harness: disk images as a user hands them to orva. The input holds up to four files (the image
// "img" and the images "b1".."b3" its backing chain may name), cut apart by the word ORVAFILE,
// after a first byte that picks the format (probing or one of format=), snapshot=on, read-only
// and the image check. The image is opened as -drive opens it, listed as `info block` lists
// it, and read, written and read again through its tables at its start, middle and end, with
// the dirty bitmap of block migration on; its snapshots are listed and, when asked, the image
// checked.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "block/block.h"
#include "json/json-emitter.h"
#include "json/ostring.h"

namespace {

// format= values the first byte's low nibble picks from; 0 (and any index past the table) probes.
constexpr const char *FORMATS[] = {nullptr, "raw",  "ocow2", "ocow",  "cow",      "vdi",
                                   "vmdk",  "vpc",  "cloop", "dmg",   "bochs",    "parallels"};
constexpr uint8_t MODE_SNAPSHOT = 0x10, MODE_READ_ONLY = 0x20, MODE_CHECK = 0x40;
constexpr char SEPARATOR[] = "ORVAFILE";
constexpr const char *FILE_NAMES[] = {"img", "b1", "b2", "b3"};

std::string dir;

bool write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

// Lays the input's files into the scratch directory; files it does not hold are removed.
void lay_files(const uint8_t *data, size_t size)
{
    size_t n = 0;
    const size_t sep = sizeof SEPARATOR - 1;
    while (n < std::size(FILE_NAMES)) {
        const uint8_t *end = static_cast<const uint8_t *>(memmem(data, size, SEPARATOR, sep));
        size_t len = end ? size_t(end - data) : size;
        if (!write_file(dir + "/" + FILE_NAMES[n], data, len))
            abort();
        n++;
        if (!end)
            break;
        data = end + sep;
        size -= len + sep;
    }
    for (; n < std::size(FILE_NAMES); n++)
        unlink((dir + "/" + FILE_NAMES[n]).c_str());
}

bool utf8_valid(const unsigned char *p)
{
    while (*p) {
        int extra = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0)
            return false;
        for (int i = 1; i <= extra; i++)
            if ((p[i] & 0xC0) != 0x80)
                return false;
        p += 1 + extra;
    }
    return true;
}

// What `info block` answers a control client must be valid UTF-8 whatever the image names.
void list_devices()
{
    OObject *data = nullptr;
    bdrv_info(nullptr, &data);
    OString *json = oobject_render_json(data);
    if (!utf8_valid(reinterpret_cast<const unsigned char *>(ostring_cstr(json)))) {
        fprintf(stderr, "info block made invalid UTF-8: %s\n", ostring_cstr(json));
        abort();
    }
    oobject_decref(json);
    oobject_decref(data);
}

void exercise(BlockDeviceState *bs, bool check)
{
    if (bdrv_key_required(bs))
        bdrv_set_key(bs, "fuzz-password");
    list_devices();
    bdrv_set_dirty_tracking(bs, 1);
    int64_t total = bs->total_sectors;
    std::vector<uint8_t> buf(16 * BDRV_SECTOR_SIZE), pattern(16 * BDRV_SECTOR_SIZE);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = uint8_t(i * 7 + 3);
    const int64_t at[] = {0, 1, 7, 63, 128, 4095, total / 3, total / 2, total - 16, total - 1};
    for (int64_t s : at) {
        if (s < 0 || s >= total)
            continue;
        int n = int(total - s < 16 ? total - s : 16), pnum = 0;
        bdrv_is_allocated(bs, s, n, &pnum);
        // As block migration reads a chunk: the read clears its dirty bits.
        if (bdrv_read(bs, s, buf.data(), n) == 0)
            bdrv_reset_dirty(bs, s, n);
        bdrv_get_dirty(bs, s);
    }
    if (!bs->read_only)
        for (int64_t s : {int64_t(1), int64_t(8), total / 2, total - 1}) {
            if (s < 0 || s >= total)
                continue;
            int n = int(total - s < 16 ? total - s : 16);
            if (bdrv_write(bs, s, pattern.data(), n) == 0)
                bdrv_read(bs, s, buf.data(), n);
        }
    bdrv_flush(bs);
    SnapshotInfo *snapshots = nullptr;
    if (bdrv_snapshot_list(bs, &snapshots) >= 0)
        free(snapshots);
    BlockDriverInfo info;
    bdrv_get_info(bs, &info);
    // The check prints a line for every damaged entry, a hundred thousand for a table of noise:
    // only inputs that ask for it.
    if (check)
        bdrv_check_image(bs);
    bdrv_set_dirty_tracking(bs, 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Under TMPDIR, which run-fuzz.py puts in memory where it can. Snapshot overlays go there too.
    const char *tmp = getenv("TMPDIR");
    dir = std::string(tmp ? tmp : "/tmp") + "/orva-block-image-XXXXXX";
    if (!mkdtemp(dir.data()))
        abort();
    setenv("TMPDIR", dir.c_str(), 1);
    atexit([] {
        for (const char *name : FILE_NAMES)
            unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    });
    // An image that makes a driver write without end fails its write instead of filling the disk.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit fsize = {64u << 20, 64u << 20};
    setrlimit(RLIMIT_FSIZE, &fsize);
    bdrv_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t mode = data[0];
    lay_files(data + 1, size - 1);
    unsigned index = mode & 0x0f;
    BlockDriver *drv = index < std::size(FORMATS) && FORMATS[index] ? bdrv_find_format(FORMATS[index]) : nullptr;
    BlockDeviceState *bs = bdrv_new("fuzz0");
    bs->read_only = (mode & MODE_READ_ONLY) != 0;
    int flags = mode & MODE_SNAPSHOT ? BDRV_OPEN_SNAPSHOT | BDRV_OPEN_WRITEBACK : 0;
    if (bdrv_open_fmt(bs, (dir + "/img").c_str(), flags, drv) >= 0)
        exercise(bs, mode & MODE_CHECK);
    bdrv_delete(bs);
    return 0;
}
