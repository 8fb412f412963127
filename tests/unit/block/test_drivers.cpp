// The block-layer tests' own drivers (see test_drivers.h).
#include "test_drivers.h"

#include <cerrno>
#include <cstring>

#include "block_test_util.h"

namespace blocktest {

// Supplies three block drivers and registers them with the block core. Opening a memdisk image
// looks its name up in the map behind memdisks() and keeps a pointer to the entry in the device's
// driver state, so the device and the test work on the same MemDisk. The magic driver wins its
// probe and then fails to open, while asyncfile passes its calls on to a nested device.
// register_test_drivers() has to run before a test opens an image through any of them.
const char MAGIC_HEADER[9] = "MAGICIMG";

// Built on the first call. A std::map keeps its elements in place when others are added, so the
// pointers mem_open stores stay valid until their own entry is erased.
std::map<std::string, MemDisk> &memdisks()
{
    static std::map<std::string, MemDisk> disks;
    return disks;
}

namespace {

struct MemState {
    MemDisk *disk;
};

MemDisk *disk_of(BlockDeviceState *bs)
{
    return static_cast<MemState *>(bs->driver_state)->disk;
}

int mem_open(BlockDeviceState *bs, const char *filename, int flags)
{
    // Splits at the first colon: "memdisk:a" looks up "a", and a name without a colon is looked up
    // whole.
    const char *name = strchr(filename, ':');
    auto it = memdisks().find(name ? name + 1 : filename);
    if (it == memdisks().end())
        return -ENOENT;
    MemDisk &d = it->second;
    if (d.refuse_rdwr && (flags & BDRV_OPEN_RDWR))
        return -EACCES;
    static_cast<MemState *>(bs->driver_state)->disk = &d;
    bs->total_sectors = int64_t(d.data.size() / 512);
    bs->encrypted = d.encrypted;
    snprintf(bs->backing_file, sizeof bs->backing_file, "%s", d.backing.c_str());
    snprintf(bs->backing_format, sizeof bs->backing_format, "%s", d.backing_fmt.c_str());
    return 0;
}

int mem_read(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    MemDisk *d = disk_of(bs);
    for (int i = 0; i < nb_sectors; i++) {
        int64_t s = sector_num + i;
        // Counted before the source is chosen, so sectors served from the backing image or as
        // zeros count too; a read of 4 sectors adds 4.
        d->reads++;
        d->read_sectors.push_back(s);
        // A sector past the end fails the bound and falls through to the backing image or zeros
        // instead of returning an error.
        if (size_t(s) < d->allocated.size() && d->allocated[size_t(s)]) {
            memcpy(buf + i * 512, d->data.data() + s * 512, 512);
        } else if (bs->backing_device) {
            // One sector at a time, because neighbouring sectors can come from different layers.
            int ret = bdrv_read(bs->backing_device, s, buf + i * 512, 1);
            if (ret < 0)
                return ret;
        } else {
            memset(buf + i * 512, 0, 512);
        }
    }
    return 0;
}

int mem_write(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    MemDisk *d = disk_of(bs);
    for (int i = 0; i < nb_sectors; i++) {
        size_t s = size_t(sector_num + i);
        // Sectors before the bad one stay written: on a 64-sector disk, 4 sectors at 62 store 62
        // and 63, then fail at 64.
        if (s >= d->allocated.size())
            return -EIO;
        memcpy(d->data.data() + s * 512, buf + i * 512, 512);
        d->allocated[s] = true;
    }
    return 0;
}

// Nothing to free: the MemDisk belongs to the map, so its contents are still there when the image
// is opened again.
void mem_close(BlockDeviceState *) {}

// Returns the state of the first sector and sets pnum to the length of the run sharing it. With
// only sectors 0 to 3 allocated, asking for 10 from sector 2 gives 1 and a run of 2.
int mem_is_allocated(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, int *pnum)
{
    MemDisk *d = disk_of(bs);
    if (size_t(sector_num) >= d->allocated.size()) {
        *pnum = 0;
        return 0;
    }
    bool first = d->allocated[size_t(sector_num)];
    int n = 0;
    while (n < nb_sectors && size_t(sector_num + n) < d->allocated.size() && d->allocated[size_t(sector_num + n)] == first)
        n++;
    *pnum = n;
    return first;
}

int mem_make_empty(BlockDeviceState *bs)
{
    MemDisk *d = disk_of(bs);
    // Only the map is cleared. The old bytes remain in data, but mem_read no longer reaches them.
    d->allocated.assign(d->allocated.size(), false);
    return 0;
}

int mem_set_key(BlockDeviceState *, const char *key)
{
    return strcmp(key, "secret") ? -22 : 0;
}

BlockDriver bdrv_memdisk = {
    .format_name = "memdisk",
    .instance_size = sizeof(MemState),
    .open = mem_open,
    .read = mem_read,
    .write = mem_write,
    .close = mem_close,
    .is_allocated = mem_is_allocated,
    .set_key = mem_set_key,
    .make_empty = mem_make_empty,
    .protocol_name = "memdisk",
};

int magic_probe(const uint8_t *buf, int buf_size, const char *)
{
    // The length is tested first so a short buffer is never compared; 8 leaves out the array's
    // terminating null.
    return buf_size >= 8 && !memcmp(buf, MAGIC_HEADER, 8) ? 100 : 0;
}

int magic_open(BlockDeviceState *, const char *, int)
{
    return -EINVAL;
}

BlockDriver bdrv_magic = {
    .format_name = "magic",
    .instance_size = 1,
    .probe = magic_probe,
    .open = magic_open,
    .close = mem_close,
};

// Only the asynchronous half, over a real file: its synchronous calls run through the nested
// wait of the block core.
struct AsyncState {
    // Opened by async_open and deleted by async_close.
    BlockDeviceState *file;
};

int async_open(BlockDeviceState *bs, const char *filename, int flags)
{
    auto *s = static_cast<AsyncState *>(bs->driver_state);
    return bdrv_file_open(&s->file, filename, flags);
}

void async_close(BlockDeviceState *bs)
{
    bdrv_delete(static_cast<AsyncState *>(bs->driver_state)->file);
}

int64_t async_getlength(BlockDeviceState *bs)
{
    return bdrv_getlength(static_cast<AsyncState *>(bs->driver_state)->file);
}

BlockAIOCB *async_readv(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                        BlockCompletionFunc *cb, void *opaque)
{
    // The callback goes down unchanged and the handle returned is the nested device's own, so no
    // request state is kept here.
    return bdrv_aio_readv(static_cast<AsyncState *>(bs->driver_state)->file, sector_num, qiov, nb_sectors, cb, opaque);
}

BlockAIOCB *async_writev(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                         BlockCompletionFunc *cb, void *opaque)
{
    return bdrv_aio_writev(static_cast<AsyncState *>(bs->driver_state)->file, sector_num, qiov, nb_sectors, cb,
                           opaque);
}

BlockDriver bdrv_asyncfile = {
    .format_name = "asyncfile",
    .instance_size = sizeof(AsyncState),
    .open = async_open,
    .close = async_close,
    .aio_readv = async_readv,
    .aio_writev = async_writev,
    .getlength = async_getlength,
};

} // namespace

void register_test_drivers()
{
    static bool done = false;
    if (done)
        return;
    init_block_layer();
    bdrv_register(&bdrv_memdisk);
    bdrv_register(&bdrv_magic);
    bdrv_register(&bdrv_asyncfile);
    done = true;
}

} // namespace blocktest
