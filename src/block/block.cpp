// Block devices and the driver registry: registration, the device list, choosing a driver for a
// name (format, host-device claim, protocol prefix or content probe), the snapshot overlay, the
// backing chain, closing, the plain accessors and the path helpers.
#include "block/block.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "block/block-int.h"
#include "core/cutils.h"
#include "core/module.h"
#include "core/option.h"

namespace {

// Linked through BlockDriver::next with the latest registration in front. The probes keep the
// first driver that reaches the best score, so of two drivers with equal scores the later
// registered one wins.
BlockDriver *first_driver;
// Holds named devices only, in creation order. The devices made here with an empty name for
// probing, protocol access and backing images stay out, so bdrv_find and bdrv_foreach_device don't
// meet them.
BlockDeviceState *first_device;
int whitelist_enabled;

// The content probe looks at this many bytes at the start of an image.
constexpr int PROBE_BYTES = 2048;

// The images being opened, outermost first: a backing chain (the generic one and a driver's own,
// such as vmdk's parent) is followed by nested opens, so an image that names itself, or two that
// name each other, would recurse until the stack ends. A host file is known by its device and
// inode, whatever name reaches it; any other name by its text.
struct OpeningImage {
    dev_t dev;
    ino_t ino;
    // Empty when dev and ino identify the file; otherwise those two are zero and the text alone is
    // compared.
    std::string name;
};
// Works as a stack shared by nested opens: a ChainLink pushes its entry and pops the last one, so
// links must end in the reverse order of their creation, as nested calls do.
std::vector<OpeningImage> opening;

OpeningImage image_identity(const char *filename)
{
    struct stat st;
    // A name with ':' goes to a protocol driver, so it isn't looked up as a path. A name that stat
    // can't resolve is compared by text as well.
    if (!strchr(filename, ':') && stat(filename, &st) == 0)
        return {st.st_dev, st.st_ino, ""};
    return {0, 0, filename};
}

// Holds an image's place in the chain of opens for as long as its open runs.
class ChainLink {
public:
    // The outcome is left in error(), which the creator must check. A refused link has pushed
    // nothing, and held_ stays false so that the destructor doesn't pop an outer image's entry.
    explicit ChainLink(const char *filename)
    {
        OpeningImage me = image_identity(filename);
        for (const OpeningImage &o : opening)
            if (o.dev == me.dev && o.ino == me.ino && o.name == me.name) {
                fprintf(stderr, "orva: %s: the backing file chain comes back to this image\n", filename);
                error_ = -ELOOP;
                return;
            }
        // Tested before the push: with 32 images already being opened, the 33rd is refused.
        if (opening.size() >= BDRV_MAX_CHAIN_DEPTH) {
            fprintf(stderr, "orva: %s: the backing file chain is longer than %d images\n", filename,
                    int(BDRV_MAX_CHAIN_DEPTH));
            error_ = -ELOOP;
            return;
        }
        opening.push_back(std::move(me));
        held_ = true;
    }
    ~ChainLink()
    {
        if (held_)
            opening.pop_back();
    }
    ChainLink(const ChainLink &) = delete;
    ChainLink &operator=(const ChainLink &) = delete;
    int error() const { return error_; }

private:
    int error_ = 0;
    bool held_ = false;
};

// Formats allowed when the whitelist is on; fixed at build time, and empty: every format.
constexpr const char *FORMAT_WHITELIST[] = {nullptr};

// Names must match exactly, and the list ends at its nullptr. With nullptr as the first entry
// every format passes, even after bdrv_init_restricted.
bool format_is_whitelisted(const char *format_name)
{
    if (!FORMAT_WHITELIST[0])
        return true;
    for (const char *const *p = FORMAT_WHITELIST; *p; p++)
        if (!strcmp(*p, format_name))
            return true;
    return false;
}

// The driver that serves a name by its "protocol:" prefix; a name without ':' is a plain file.
BlockDriver *find_protocol(const char *filename)
{
    // The first colon ends the prefix, so "fat:floppy:dir" looks for the protocol "fat". A prefix
    // that no driver serves gives nullptr, not the raw driver.
    const char *colon = strchr(filename, ':');
    if (!colon)
        return bdrv_find_format("raw");
    char protocol[128];
    size_t len = size_t(colon - filename);
    // A prefix over 127 bytes is cut to leave room for the terminator.
    if (len > sizeof protocol - 1)
        len = sizeof protocol - 1;
    memcpy(protocol, filename, len);
    protocol[len] = 0;
    for (BlockDriver *drv = first_driver; drv; drv = drv->next)
        if (drv->protocol_name && !strcmp(drv->protocol_name, protocol))
            return drv;
    return nullptr;
}

// The highest positive score wins and zero claims nothing. When no driver claims the name, the
// nullptr sends open_fmt on to the content probe.
BlockDriver *find_host_device(const char *filename)
{
    int best = 0;
    BlockDriver *chosen = nullptr;
    for (BlockDriver *drv = first_driver; drv; drv = drv->next)
        if (drv->probe_device) {
            int score = drv->probe_device(filename);
            if (score > best) {
                best = score;
                chosen = drv;
            }
        }
    return chosen;
}

// Writes *chosen only for a score above zero, so the caller must set it beforehand. Image opening
// and the write guard share this function, which makes the guard judge a write by the same rules
// as a later probe.
int probe_buffer(const uint8_t *buf, int len, const char *filename, BlockDriver **chosen)
{
    int best = 0;
    for (BlockDriver *drv = first_driver; drv; drv = drv->next)
        if (drv->probe) {
            int score = drv->probe(buf, len, filename);
            if (score > best) {
                best = score;
                *chosen = drv;
            }
        }
    return best;
}

// Content probe: the best-scoring driver for the first 2048 bytes of the file, or the name's
// protocol driver when no format claims them. *fell_back tells which of the two it was.
int find_image_format(const char *filename, BlockDriver **pdrv, int *fell_back)
{
    *fell_back = 0;
    BlockDriver *drv = find_protocol(filename);
    // Taken by name alone: the content is not read and *fell_back stays 0.
    if (drv && !strcmp(drv->format_name, "vvfat")) {
        *pdrv = drv;
        return 0;
    }
    BlockDeviceState *bs;
    // A protocol open picks its driver by the name's prefix and never probes, so this call can't
    // lead back here. The device serves only to read the first bytes and is deleted before the
    // format driver opens the image.
    if (bdrv_file_open(&bs, filename, 0) < 0)
        return -ENOENT;
    uint8_t buf[PROBE_BYTES] = {};
    int ret = bdrv_pread(bs, 0, buf, sizeof buf);
    bdrv_delete(bs);
    if (ret < 0)
        return -ENOENT;
    BlockDriver *probed = nullptr;
    if (probe_buffer(buf, ret, filename, &probed) > 0) {
        drv = probed;
    } else {
        *fell_back = 1;
    }
    if (!drv)
        return -ENOENT;
    *pdrv = drv;
    return 0;
}

// The flag is set before the callback runs, so a callback that looks at it sees the change. Used
// for a medium that arrives and for one that goes.
void notify_change(BlockDeviceState *bs)
{
    bs->media_changed = 1;
    if (bs->change_cb)
        bs->change_cb(bs->change_opaque);
}

} // namespace

// The snapshot overlay lives in a fresh private directory: nobody else can replace its name
// between its creation and the overlay driver opening it, whatever TMPDIR points at.
int bdrv_make_temp_file(char *filename, int size, char *dir, int dir_size)
{
    const char *tmpdir = getenv("TMPDIR");
    if (!tmpdir)
        tmpdir = "/tmp";
    snprintf(dir, size_t(dir_size), "%s/vl.XXXXXX", tmpdir);
    if (!mkdtemp(dir)) {
        // An empty string tells bdrv_remove_temp_file that there is no directory to remove.
        dir[0] = 0;
        return -errno;
    }
    snprintf(filename, size_t(size), "%s/vl.XXXXXX", dir);
    int fd = mkstemp(filename);
    if (fd < 0) {
        // errno is saved first because rmdir may overwrite it.
        int err = -errno;
        rmdir(dir);
        dir[0] = 0;
        return err;
    }
    // Only the descriptor goes; the empty file stays and keeps the name taken until the overlay is
    // created there.
    close(fd);
    return 0;
}

void bdrv_remove_temp_file(const char *overlay_name, char *overlay_dir)
{
    // The file goes first, since rmdir removes only an empty directory. Clearing overlay_dir keeps
    // a second call from removing the directory again.
    unlink(overlay_name);
    if (overlay_dir[0]) {
        rmdir(overlay_dir);
        overlay_dir[0] = 0;
    }
}

// Returns 0 to let a write pass and -EPERM to refuse it. It matters only where raw was the
// fallback choice and the write begins in the first four sectors (2048 / 512). The data comes from
// buf, or from qiov when buf is null.
int bdrv_probe_guard(BlockDeviceState *bs, int64_t sector_num, int nb_sectors, const uint8_t *buf,
                     IOVector *qiov)
{
    constexpr int probe_sectors = PROBE_BYTES / BDRV_SECTOR_SIZE;
    if (!bs->probed_raw || sector_num >= probe_sectors || nb_sectors <= 0)
        return 0;
    // What a later probe would read: the current first sectors with this write laid over them.
    uint8_t head[PROBE_BYTES] = {};
    // For an image shorter than four sectors the rest of head stays zero.
    int64_t have = bs->total_sectors < probe_sectors ? bs->total_sectors : probe_sectors;
    // Only sectors that the write leaves alone are read: a write of 2 sectors at sector 1 reads
    // sectors 0 and 3. If one can't be read, the result can't be judged and the write is refused.
    for (int64_t s = 0; s < have; s++)
        if (s < sector_num || s >= sector_num + nb_sectors)
            if (bs->driver->read(bs, s, head + s * BDRV_SECTOR_SIZE, 1) < 0)
                return -EPERM;
    // Example: 8 sectors written at sector 3 give at = 1536 and n = 4096, which is cut to the 512
    // bytes left in head. The early return keeps at below PROBE_BYTES, so the subtraction can't
    // wrap.
    size_t at = size_t(sector_num) * BDRV_SECTOR_SIZE;
    size_t n = size_t(nb_sectors) * BDRV_SECTOR_SIZE;
    if (n > PROBE_BYTES - at)
        n = PROBE_BYTES - at;
    if (buf)
        memcpy(head + at, buf, n);
    else
        bdrv_iovec_gather_bounded(qiov, head + at, n);
    BlockDriver *drv = nullptr;
    // A start that no format claims, or that the device's own driver claims, is let through.
    if (probe_buffer(head, PROBE_BYTES, bs->file_name, &drv) > 0 && drv != bs->driver) {
        // The message appears once per device; later refusals are silent but still return -EPERM.
        if (!bs->probe_guard_warned++)
            fprintf(stderr, "orva: refused a write to the start of raw image %s that would make it look like a %s image\n",
                bs->file_name, drv->format_name);
        return -EPERM;
    }
    return 0;
}

// Needed because this name comes from the image's content, not from the user. A name that begins
// with "nbd:" gives -EINVAL, while "base.img" gives 0 and is left to the normal open.
int bdrv_check_backing_name(const char *image, const char *backing_name)
{
    for (const char *prefix : {"fat:", "nbd:"})
        if (!strncmp(backing_name, prefix, strlen(prefix))) {
            fprintf(stderr, "orva: %s: refused the backing file %s named by the image: a \"%s\" name is opened only when given by the user\n",
                    image, backing_name, prefix);
            return -EINVAL;
        }
    return 0;
}

// Registry.

void bdrv_register(BlockDriver *driver)
{
    // A second registration would make the driver list a cycle that every probe walks for ever.
    for (BlockDriver *drv = first_driver; drv; drv = drv->next)
        if (drv == driver)
            return;
    // A driver may bring only the synchronous or only the asynchronous pair, and the other is
    // filled with emulations. The read slot stands for its pair in the test, so a driver must set
    // both or neither. The slots are written into the driver's own structure, which has to outlive
    // the registry.
    if (!driver->aio_readv) {
        driver->aio_readv = bdrv_aio_readv_em;
        driver->aio_writev = bdrv_aio_writev_em;
    } else if (!driver->read) {
        driver->read = bdrv_read_em;
        driver->write = bdrv_write_em;
    }
    if (!driver->aio_flush)
        driver->aio_flush = bdrv_aio_flush_em;
    driver->next = first_driver;
    first_driver = driver;
}

void bdrv_init(void)
{
    module_init_run(MODULE_INIT_BLOCK);
}

void bdrv_init_restricted(void)
{
    // The flag doesn't keep drivers from registering; it is consulted when an image is opened.
    whitelist_enabled = 1;
    bdrv_init();
}

BlockDriver *bdrv_find_format(const char *format_name)
{
    for (BlockDriver *drv = first_driver; drv; drv = drv->next)
        if (!strcmp(drv->format_name, format_name))
            return drv;
    return nullptr;
}

// Applies the format list whether or not whitelist_enabled is set.
BlockDriver *bdrv_find_allowed_format(const char *format_name)
{
    BlockDriver *drv = bdrv_find_format(format_name);
    if (drv && format_is_whitelisted(format_name))
        return drv;
    return nullptr;
}

void bdrv_foreach_format(void (*fn)(void *opaque, const char *format_name), void *opaque)
{
    for (BlockDriver *drv = first_driver; drv; drv = drv->next)
        fn(opaque, drv->format_name);
}

int bdrv_create(BlockDriver *driver, const char *filename, ImageOptionParam *options)
{
    if (!driver->create)
        return -ENOTSUP;
    return driver->create(filename, options);
}

// Device list.

BlockDeviceState *bdrv_new(const char *device_name)
{
    static uint64_t last_serial;
    // Zeroed memory is the closed state: bdrv_close takes a null driver to mean that nothing is
    // open.
    auto *bs = static_cast<BlockDeviceState *>(mem_alloc_zeroed(sizeof(BlockDeviceState)));
    // Counts from 1, so a serial of 0 belongs to no device made here.
    bs->serial = ++last_serial;
    str_copy_bounded(bs->device_name, sizeof bs->device_name, device_name);
    if (device_name[0]) {
        // Walking the links rather than the devices lets the empty list and the tail be handled by
        // the same assignment.
        BlockDeviceState **p = &first_device;
        while (*p)
            p = &(*p)->next;
        *p = bs;
    }
    return bs;
}

BlockDeviceState *bdrv_find(const char *name)
{
    for (BlockDeviceState *bs = first_device; bs; bs = bs->next)
        if (!strcmp(bs->device_name, name))
            return bs;
    return nullptr;
}

void bdrv_foreach_device(void (*fn)(void *opaque, BlockDeviceState *bs), void *opaque)
{
    for (BlockDeviceState *bs = first_device; bs; bs = bs->next)
        fn(opaque, bs);
}

const char *bdrv_get_device_name(BlockDeviceState *bs)
{
    return bs->device_name;
}

// The device leaves the list before it is closed, so a change callback run by the close can't find
// it by name. An unlisted device simply isn't met in the loop. Closing also deletes the backing
// device, so one call releases the whole chain.
void bdrv_delete(BlockDeviceState *bs)
{
    for (BlockDeviceState **p = &first_device; *p; p = &(*p)->next)
        if (*p == bs) {
            *p = bs->next;
            break;
        }
    bdrv_close(bs);
    mem_free(bs->dirty_bitmap);
    mem_free(bs);
}

// Opening and closing.

namespace {

// Declared ahead because the two functions call each other: the wrapper calls open_fmt, which
// opens probe and backing devices through the wrapper.
int open_fmt(BlockDeviceState *bs, const char *filename, int flags, BlockDriver *drv);

} // namespace

// Callers that report with errno (strerror, perror) find the error there too.
int bdrv_open_fmt(BlockDeviceState *bs, const char *filename, int flags, BlockDriver *drv)
{
    int ret = open_fmt(bs, filename, flags, drv);
    if (ret < 0)
        errno = -ret;
    return ret;
}

namespace {

// Works in stages: for a snapshot, swap the image for a new overlay backed by it; choose a driver;
// open it; open the backing image by a nested call; announce the medium. The device must be closed
// on entry, since driver and driver_state are overwritten without being released.
int open_fmt(BlockDeviceState *bs, const char *filename, int flags, BlockDriver *drv)
{
    char overlay_name[4096], overlay_dir[4096] = "";
    int ret, fell_back = 0;

    // Clears what an earlier open of the same device left. read_only is kept, because it is an
    // input: it decides below whether the image is opened for writing.
    bs->temporary = 0;
    bs->encrypted = 0;
    bs->key_valid = 0;
    bs->probed_raw = 0;
    bs->buffer_alignment = 512;

    if (flags & BDRV_OPEN_SNAPSHOT) {
        BlockDeviceState *probe_bs = bdrv_new("");
        ret = bdrv_open_fmt(probe_bs, filename, 0, drv);
        if (ret < 0) {
            bdrv_delete(probe_bs);
            return ret;
        }
        // Despite its name this counts sectors: 1000000 bytes become 1953, and the size option
        // below becomes 1953 * 512 = 999936.
        int64_t total_size = bdrv_getlength(probe_bs) >> BDRV_SECTOR_BITS;
        bool is_protocol = probe_bs->driver->protocol_name != nullptr;
        bdrv_delete(probe_bs);

        // Without a private place for the overlay nothing is created by a guessable name.
        ret = bdrv_make_temp_file(overlay_name, sizeof overlay_name, overlay_dir, sizeof overlay_dir);
        if (ret < 0)
            return ret;

        char backing_filename[PATH_MAX];
        // A relative path would be looked up from the overlay's directory, so a plain file name is
        // made absolute. A protocol name is not a path and is kept as written.
        if (is_protocol) {
            str_copy_bounded(backing_filename, sizeof backing_filename, filename);
        } else if (!realpath(filename, backing_filename)) {
            ret = -errno;
            bdrv_remove_temp_file(overlay_name, overlay_dir);
            return ret;
        }

        BlockDriver *ocow2 = bdrv_find_format("ocow2");
        ImageOptionParam *options = ocow2 ? image_options_parse("", ocow2->create_options, nullptr) : nullptr;
        if (!ocow2 || !ocow2->create || !options) {
            image_options_free(options);
            bdrv_remove_temp_file(overlay_name, overlay_dir);
            return -ENOTSUP;
        }
        image_option_set_int(options, "size", uint64_t(total_size) * 512);
        image_option_set(options, "backing_file", backing_filename);
        // Recorded only when the caller chose the driver; otherwise the overlay names no format
        // for its backing image.
        if (drv)
            image_option_set(options, "backing_fmt", drv->format_name);
        ret = bdrv_create(ocow2, overlay_name, options);
        image_options_free(options);
        if (ret < 0) {
            bdrv_remove_temp_file(overlay_name, overlay_dir);
            return ret;
        }
        filename = overlay_name;
        drv = ocow2;
        // Set only once the overlay exists, because the fail label takes it to mean that both
        // overlay names are filled in. The failures above clean up for themselves.
        bs->temporary = 1;
    }

    str_copy_bounded(bs->file_name, sizeof bs->file_name, filename);
    // A protocol open ignores the caller's drv and goes by the name alone. Otherwise a given
    // driver wins, then a host-device claim, then the content probe.
    if (flags & BDRV_OPEN_PROTOCOL) {
        drv = find_protocol(filename);
        if (!drv) {
            ret = -ENOENT;
            goto fail;
        }
    } else if (!drv) {
        drv = find_host_device(filename);
        if (!drv) {
            ret = find_image_format(filename, &drv, &fell_back);
            if (ret < 0)
                goto fail;
            // The fallback may also be a protocol driver, so the name is tested too. A raw driver
            // that the caller gave leaves this at 0, and its writes are not guarded.
            bs->probed_raw = fell_back && !strcmp(drv->format_name, "raw");
        }
    }

    {
        // Lives until this block is left by return or goto, so it covers the driver's open and the
        // nested backing open. Protocol opens take no place: a file opened at protocol level
        // beneath its own format driver would look like a cycle.
        std::optional<ChainLink> link;
        if (!(flags & BDRV_OPEN_PROTOCOL)) {
            link.emplace(filename);
            if ((ret = link->error()) < 0)
                goto fail;
        }
        bs->driver = drv;
        bs->driver_state = mem_alloc_zeroed(size_t(drv->instance_size));
        if (flags & (BDRV_OPEN_NOCACHE | BDRV_OPEN_WRITEBACK))
            bs->write_cache = 1;

        int open_flags;
        // A protocol open passes on the caller's flags. A format open keeps only the cache bits
        // and derives write access from the device: SNAPSHOT with NOCACHE (0x28) becomes 0x20 |
        // 0x02 = 0x22. An overlay is writable even on a read-only device.
        if (flags & BDRV_OPEN_PROTOCOL)
            open_flags = flags & ~(BDRV_OPEN_SNAPSHOT | BDRV_OPEN_PROTOCOL);
        else
            open_flags = (flags & BDRV_OPEN_CACHE_MASK) | ((!bs->read_only || bs->temporary) ? BDRV_OPEN_RDWR : 0);
        bs->open_flags = open_flags;

        // Tested here, after the choice, so that it holds for a driver picked in any of the ways
        // above.
        if (whitelist_enabled && !format_is_whitelisted(drv->format_name)) {
            ret = -ENOTSUP;
        } else {
            ret = drv->open(bs, filename, open_flags);
            // An image that may not be written is tried again without write access, and the device
            // then counts as read-only. A protocol open returns the error to its caller instead.
            if ((ret == -EACCES || ret == -EPERM) && !(flags & BDRV_OPEN_PROTOCOL)) {
                ret = drv->open(bs, filename, open_flags & ~BDRV_OPEN_RDWR);
                bs->read_only = 1;
            }
        }
        // With driver null again, a later bdrv_close or bdrv_delete won't call the close of a
        // driver that failed to open.
        if (ret < 0) {
            mem_free(bs->driver_state);
            bs->driver_state = nullptr;
            bs->driver = nullptr;
            bs->probed_raw = 0;
            goto fail;
        }
        // Without getlength, total_sectors stays as the driver's open left it.
        if (drv->getlength)
            bs->total_sectors = bdrv_getlength(bs) >> BDRV_SECTOR_BITS;
        // The overlay lives on through the open descriptor only.
        if (bs->temporary)
            bdrv_remove_temp_file(overlay_name, overlay_dir);

        // A driver that follows its own parent chain has opened the backing device itself.
        if (bs->backing_file[0] && !bs->backing_device) {
            // The snapshot overlay's backing name is the user's own.
            if (!bs->temporary && (ret = bdrv_check_backing_name(filename, bs->backing_file)) < 0) {
                // From here on the driver is open, so errors go through bdrv_close rather than the
                // fail label, which doesn't close it.
                bdrv_close(bs);
                return ret;
            }
            BlockDeviceState *backing = bdrv_new("");
            // Attached before it is opened, so that bdrv_close on the failure path deletes it too.
            bs->backing_device = backing;
            backing->read_only = bs->read_only;
            char backing_name[4096];
            // The overlay's backing name is used as written: an absolute path, or a protocol
            // name ("fat:floppy:dir") that the overlay's directory must not be put before.
            if (bs->temporary)
                str_copy_bounded(backing_name, sizeof backing_name, bs->backing_file);
            else
                path_combine(backing_name, sizeof backing_name, filename, bs->backing_file);
            // No recorded format, or one that isn't registered, gives nullptr, and the nested open
            // then chooses the driver itself.
            BlockDriver *backing_drv = bs->backing_format[0] ? bdrv_find_format(bs->backing_format) : nullptr;
            ret = bdrv_open_fmt(backing, backing_name, open_flags, backing_drv);
            if (ret < 0) {
                bdrv_close(bs);
                return ret;
            }
        }

        // While a key is still missing, the medium is not announced here.
        if (!bdrv_key_required(bs))
            notify_change(bs);
        return 0;
    }

fail:
    if (bs->temporary)
        bdrv_remove_temp_file(overlay_name, overlay_dir);
    return ret;
}

} // namespace

int bdrv_open(BlockDeviceState *bs, const char *filename, int flags)
{
    return bdrv_open_fmt(bs, filename, flags, nullptr);
}

// On success the caller owns the new unlisted device and must release it with bdrv_delete. On
// failure *pbs is not written.
int bdrv_file_open(BlockDeviceState **pbs, const char *filename, int flags)
{
    BlockDeviceState *bs = bdrv_new("");
    int ret = bdrv_open_fmt(bs, filename, flags | BDRV_OPEN_PROTOCOL, nullptr);
    if (ret < 0) {
        bdrv_delete(bs);
        return ret;
    }
    bs->growable = 1;
    *pbs = bs;
    return 0;
}

void bdrv_close(BlockDeviceState *bs)
{
    // A device never opened, or already closed, returns here without a change notice.
    if (!bs->driver)
        return;
    if (bs->backing_device) {
        bdrv_delete(bs->backing_device);
        bs->backing_device = nullptr;
    }
    // The driver's close still needs driver_state, so the memory is freed only afterwards.
    bs->driver->close(bs);
    mem_free(bs->driver_state);
    bs->driver_state = nullptr;
    bs->driver = nullptr;
    bs->probed_raw = 0;
    // Comes last, so the callback finds the device already without a driver.
    notify_change(bs);
}

// Accessors.

void bdrv_set_geometry_hint(BlockDeviceState *bs, int cylinders, int heads, int sectors)
{
    bs->cylinders = cylinders;
    bs->heads = heads;
    bs->sectors = sectors;
}

void bdrv_get_geometry_hint(BlockDeviceState *bs, int *pcylinders, int *pheads, int *psectors)
{
    *pcylinders = bs->cylinders;
    *pheads = bs->heads;
    *psectors = bs->sectors;
}

void bdrv_set_translation_hint(BlockDeviceState *bs, int translation) { bs->translation = translation; }
int bdrv_get_translation_hint(BlockDeviceState *bs) { return bs->translation; }

void bdrv_set_type_hint(BlockDeviceState *bs, int kind)
{
    bs->kind = kind;
    // Derived anew from each kind, so a device set back to disk stops being removable.
    bs->removable = (kind == BDRV_KIND_CDROM || kind == BDRV_KIND_FLOPPY);
}

int bdrv_get_type_hint(BlockDeviceState *bs) { return bs->kind; }
int bdrv_is_removable(BlockDeviceState *bs) { return bs->removable; }
int bdrv_is_read_only(BlockDeviceState *bs) { return bs->read_only; }

// Returns the former value so that a caller can put it back. The open_flags of an image already
// open don't change; the next open uses the new value.
int bdrv_set_read_only(BlockDeviceState *bs, int read_only)
{
    int old = bs->read_only;
    bs->read_only = read_only;
    return old;
}

int bdrv_is_scsi_passthrough(BlockDeviceState *bs) { return bs->scsi_generic; }
int bdrv_enable_write_cache(BlockDeviceState *bs) { return bs->write_cache; }

void bdrv_set_change_cb(BlockDeviceState *bs, void (*change_cb)(void *opaque), void *opaque)
{
    bs->change_cb = change_cb;
    bs->change_opaque = opaque;
}

void bdrv_get_format_name(BlockDeviceState *bs, char *buf, int buf_size)
{
    // A closed device gives an empty name.
    str_copy_bounded(buf, buf_size, bs->driver ? bs->driver->format_name : "");
}

void bdrv_get_backing_file_name(BlockDeviceState *bs, char *buf, int buf_size)
{
    // The stored name is given only while a backing device is attached.
    str_copy_bounded(buf, buf_size, bs->backing_device ? bs->backing_file : "");
}

// Paths.

int path_is_absolute(const char *path)
{
    // Looks at the character after the first colon, so "fat:/dir" counts as absolute and "fat:dir"
    // doesn't.
    const char *p = strchr(path, ':');
    p = p ? p + 1 : path;
    return *p == '/';
}

void path_combine(char *dest, int dest_size, const char *base_path, const char *filename)
{
    if (dest_size <= 0)
        return;
    if (path_is_absolute(filename)) {
        str_copy_bounded(dest, dest_size, filename);
        return;
    }
    // Keeps the base up to its last '/' or its first ':', whichever comes later. "/img/a.img" with
    // "b.raw" keeps 5 characters and gives "/img/b.raw"; "fat:dir" with "x" gives "fat:x". A base
    // with neither is dropped entirely.
    const char *p = strchr(base_path, ':');
    p = p ? p + 1 : base_path;
    const char *p1 = strrchr(base_path, '/');
    p1 = p1 ? p1 + 1 : base_path;
    if (p1 > p)
        p = p1;
    long len = p - base_path;
    // Cut to leave room for the terminator that the append relies on.
    if (len > dest_size - 1)
        len = dest_size - 1;
    memcpy(dest, base_path, size_t(len));
    dest[len] = 0;
    str_append_bounded(dest, dest_size, filename);
}

void make_temp_file_name(char *filename, int size)
{
    const char *tmpdir = getenv("TMPDIR");
    if (!tmpdir)
        tmpdir = "/tmp";
    snprintf(filename, size_t(size), "%s/vl.XXXXXX", tmpdir);
    // mkstemp replaces the X's in filename and creates the file, which stays after the close and
    // keeps the name taken.
    int fd = mkstemp(filename);
    if (fd >= 0)
        close(fd);
}
