// Host files and host devices: the "raw", "host_device", "host_floppy" and "host_cdrom" drivers
// over one shared implementation (synchronous seek plus read/write, asynchronous requests through
// the worker pool, O_DIRECT with an aligned bounce buffer, the floppy's open-on-use descriptor and
// the CD-ROM's tray and door).
#include "block/raw.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "block/aio.h"
#include "block/block-int.h"
#include "core/cutils.h"
#include "core/iov.h"
#include "core/module.h"
#include "core/option.h"
#include "core/osdep.h"
#include "core/timer.h"

namespace {

// Four driver tables lead into one set of functions that work on RawState. Each open function sets
// the file type and then calls raw_open_common, which settles the host flags and the descriptor.
// Synchronous and asynchronous transfers first pass through fd_open, which acts only for floppies.
// Synchronous ones then seek and transfer, through aligned_buf if the caller's buffer does not
// suit O_DIRECT, while asynchronous ones hand the descriptor to the worker pool.
constexpr int ALIGNED_BUFFER_SIZE = 16384;
constexpr int64_t FLOPPY_OPEN_MS = 1000; // an idle floppy descriptor is closed after this
constexpr int64_t FLOPPY_RETRY_MS = 1000; // no new open attempt this soon after a failure

RawState *state_of(BlockDeviceState *bs)
{
    return static_cast<RawState *>(bs->driver_state);
}

// Opens the descriptor for every driver here. Returns 0 or a negative errno value, and on failure
// leaves fd at -1, which raw_close takes as nothing to release.
int raw_open_common(BlockDeviceState *bs, const char *filename, int bdrv_flags, int open_flags)
{
    RawState *s = state_of(bs);
    // Access mode bits from the caller are dropped, since bdrv_flags alone decides between reading
    // and writing. The result is stored because the floppy code opens the device again with it.
    s->host_open_flags = open_flags & ~O_ACCMODE;
    if (bdrv_flags & BDRV_OPEN_RDWR) {
        s->host_open_flags |= O_RDWR;
    } else {
        s->host_open_flags |= O_RDONLY;
        bs->read_only = 1;
    }
    // BDRV_OPEN_NOCACHE wins if write-back is asked for as well. With neither flag, O_DSYNC makes
    // each write wait until its data has reached the device.
    if (bdrv_flags & BDRV_OPEN_NOCACHE)
        s->host_open_flags |= O_DIRECT;
    else if (!(bdrv_flags & BDRV_OPEN_WRITEBACK))
        s->host_open_flags |= O_DSYNC;

    s->fd = -1;
    int fd = open_cloexec(filename, s->host_open_flags, 0644);
    if (fd < 0) {
        int ret = -errno;
        // A read-only file system: the block core retries read-only.
        return ret == -EROFS ? -EACCES : ret;
    }
    s->fd = fd;
    // A non-null aligned_buf also serves as the sign that the file was opened with O_DIRECT; the
    // read, write and submit paths test it.
    s->aligned_buf = nullptr;
    if (bdrv_flags & BDRV_OPEN_NOCACHE)
        s->aligned_buf = static_cast<uint8_t *>(bdrv_alloc_aligned(bs, ALIGNED_BUFFER_SIZE));
    if (paio_init() < 0) {
        // Saved first, because freeing and closing may overwrite errno; a zero errno becomes -EIO
        // so that the failure is still reported.
        int ret = -errno;
        mem_free_aligned(s->aligned_buf);
        s->aligned_buf = nullptr;
        close(fd);
        s->fd = -1;
        return ret ? ret : -EIO;
    }
    return 0;
}

// The floppy is opened on use: this (re)opens it and tracks medium changes; other kinds keep
// their descriptor and pass.
int fd_open(BlockDeviceState *bs)
{
    RawState *s = state_of(bs);
    if (s->file_type != RAW_FILE_FLOPPY)
        return 0;
    int64_t now = clock_read(rt_clock);
    // Taken before the expiry test, so a descriptor that has merely timed out still counts as a
    // medium. Reopening it successfully then reports no change, while failing to reopen it does.
    int last_media_present = s->fd >= 0;
    // The age runs from the last use, as each successful call renews fd_open_time. With uses at
    // 5000, 5900 and 6800 the descriptor is kept; a use at 7800 closes and reopens it.
    if (s->fd >= 0 && now - s->fd_open_time >= FLOPPY_OPEN_MS) {
        close(s->fd);
        s->fd = -1;
    }
    if (s->fd < 0) {
        // Spares the drive a new attempt on each request. After a failure at 5000, a call at 6000
        // still fails at once and one at 6001 tries again.
        if (s->fd_got_error && now - s->fd_error_time <= FLOPPY_RETRY_MS)
            return -EIO;
        // Without O_NONBLOCK, unlike the open in floppy_open, so an empty drive shows up as a
        // failed open; floppy_is_inserted depends on that.
        s->fd = open_cloexec(bs->file_name, s->host_open_flags & ~O_NONBLOCK, 0);
        if (s->fd < 0) {
            s->fd_error_time = now;
            s->fd_got_error = 1;
            if (last_media_present)
                s->fd_media_changed = 1;
            return -EIO;
        }
    }
    if (!last_media_present)
        s->fd_media_changed = 1;
    s->fd_open_time = now;
    s->fd_got_error = 0;
    return 0;
}

// Returns the number of bytes read, which may be fewer than count, or a negative value on failure.
// A negative offset skips the seek and reads at the current position.
int raw_pread_aligned(BlockDeviceState *bs, int64_t offset, uint8_t *buf, int count)
{
    RawState *s = state_of(bs);
    int ret = fd_open(bs);
    if (ret < 0)
        return ret;
    if (offset >= 0 && lseek(s->fd, offset, SEEK_SET) == (off_t)-1)
        return -1;
    ret = int(read(s->fd, buf, size_t(count)));
    if (ret == count)
        return ret;
    if (ret >= 0 && bs->growable) {
        // Container files read as zeros past their end.
        int64_t length = lseek(s->fd, 0, SEEK_END);
        // Pads only if the read stopped at the end of the file. For a 1000-byte file, 1024 bytes
        // wanted at 0 yield 1000; the last 24 are zeroed and the full 1024 reported.
        if (length >= 0 && offset + ret >= length) {
            memset(buf + ret, 0, size_t(count - ret));
            return count;
        }
    }
    if (ret >= 0 && bs->kind == BDRV_KIND_CDROM) {
        // A CD-ROM may need a second try after a medium change.
        for (int tries = 0; tries < 2 && ret != count; tries++) {
            // The previous attempt may have moved the file position, so each retry seeks back and
            // reads the whole request again.
            if (offset >= 0 && lseek(s->fd, offset, SEEK_SET) == (off_t)-1)
                return -1;
            ret = int(read(s->fd, buf, size_t(count)));
            if (ret < 0)
                break;
        }
    }
    return ret < 0 ? -errno : ret;
}

// Makes a single write call; a short count is handed up for the caller to deal with.
int raw_pwrite_aligned(BlockDeviceState *bs, int64_t offset, const uint8_t *buf, int count)
{
    RawState *s = state_of(bs);
    int ret = fd_open(bs);
    if (ret < 0)
        return ret;
    if (offset >= 0 && lseek(s->fd, offset, SEEK_SET) == (off_t)-1)
        return -EIO;
    ret = int(write(s->fd, buf, size_t(count)));
    return ret < 0 ? -errno : ret;
}

bool misaligned(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) % 512 != 0;
}

// Returns 0 for a complete transfer, a negative value on error, and the positive byte count for a
// short one, so callers must not take every non-negative result as success. raw_write follows the
// same convention.
int raw_read(BlockDeviceState *bs, int64_t sector_num, uint8_t *buf, int nb_sectors)
{
    RawState *s = state_of(bs);
    int64_t offset = sector_num * 512;
    int count = nb_sectors * 512, ret;
    if (s->aligned_buf && misaligned(buf)) {
        int done = 0;
        // Goes through the bounce buffer piece by piece: 40 sectors, 20480 bytes, become one read
        // of 16384 and one of 4096.
        while (done < count) {
            int size = (count - done + 511) & ~511;
            if (size > ALIGNED_BUFFER_SIZE)
                size = ALIGNED_BUFFER_SIZE;
            ret = raw_pread_aligned(bs, offset + done, s->aligned_buf, size);
            if (ret < 0)
                return ret;
            int n = ret < count - done ? ret : count - done;
            memcpy(buf + done, s->aligned_buf, size_t(n));
            done += n;
            if (ret < size)
                break; // end of file: report the bytes read so far
        }
        ret = done;
    } else {
        ret = raw_pread_aligned(bs, offset, buf, count);
    }
    return ret == count ? 0 : ret;
}

int raw_write(BlockDeviceState *bs, int64_t sector_num, const uint8_t *buf, int nb_sectors)
{
    RawState *s = state_of(bs);
    int64_t offset = sector_num * 512;
    int count = nb_sectors * 512, ret;
    if (s->aligned_buf && misaligned(buf)) {
        int done = 0;
        while (done < count) {
            // The remainder stays a multiple of 512 here, because the count is in whole sectors
            // and a short write ends the loop.
            int size = (count - done) & ~511;
            if (size > ALIGNED_BUFFER_SIZE)
                size = ALIGNED_BUFFER_SIZE;
            memcpy(s->aligned_buf, buf + done, size_t(size));
            ret = raw_pwrite_aligned(bs, offset + done, s->aligned_buf, size);
            if (ret < 0)
                return ret;
            done += ret;
            if (ret < size)
                break;
        }
        ret = done;
    } else {
        ret = raw_pwrite_aligned(bs, offset, buf, count);
    }
    return ret == count ? 0 : ret;
}

// Returns null, without any callback from here, when the floppy cannot be opened.
BlockAIOCB *raw_aio_submit(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                           BlockCompletionFunc *cb, void *opaque, int type)
{
    RawState *s = state_of(bs);
    if (fd_open(bs) < 0)
        return nullptr;
    // O_DIRECT needs each buffer aligned and whole sectors long; the worker's bounce buffer
    // stands in for a vector with any other.
    if (s->aligned_buf)
        for (int i = 0; i < qiov->niov; i++)
            if (misaligned(qiov->iov[i].iov_base) || qiov->iov[i].iov_len % 512 != 0) {
                type |= PAIO_MISALIGNED;
                break;
            }
    return paio_submit(bs, s->fd, sector_num, qiov, nb_sectors, cb, opaque, type);
}

BlockAIOCB *raw_aio_readv(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                          BlockCompletionFunc *cb, void *opaque)
{
    return raw_aio_submit(bs, sector_num, qiov, nb_sectors, cb, opaque, PAIO_READ);
}

BlockAIOCB *raw_aio_writev(BlockDeviceState *bs, int64_t sector_num, IOVector *qiov, int nb_sectors,
                           BlockCompletionFunc *cb, void *opaque)
{
    return raw_aio_submit(bs, sector_num, qiov, nb_sectors, cb, opaque, PAIO_WRITE);
}

BlockAIOCB *raw_aio_flush(BlockDeviceState *bs, BlockCompletionFunc *cb, void *opaque)
{
    if (fd_open(bs) < 0)
        return nullptr;
    // A flush carries no data, hence sector 0, no vector and a count of 0.
    return paio_submit(bs, state_of(bs)->fd, 0, nullptr, 0, cb, opaque, PAIO_FLUSH);
}

void raw_close(BlockDeviceState *bs)
{
    RawState *s = state_of(bs);
    if (s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
        mem_free_aligned(s->aligned_buf);
        s->aligned_buf = nullptr;
    }
}

// A floppy whose descriptor is closed at the moment is passed over, not reopened.
void raw_flush(BlockDeviceState *bs)
{
    RawState *s = state_of(bs);
    if (s->fd >= 0)
        fd_sync_data(s->fd);
}

int64_t raw_getlength(BlockDeviceState *bs)
{
    int ret = fd_open(bs);
    if (ret < 0)
        return ret;
    // Seeking to the end also works for block devices, whose stat size is 0. It moves the file
    // position, which the synchronous transfers set again for each non-negative offset.
    off_t end = lseek(state_of(bs)->fd, 0, SEEK_END);
    return end == (off_t)-1 ? -errno : int64_t(end);
}

int raw_truncate(BlockDeviceState *bs, int64_t offset)
{
    RawState *s = state_of(bs);
    // Floppy and CD-ROM are refused. hdev_open uses the plain type too, but its driver table has
    // no truncate entry.
    if (s->file_type != RAW_FILE_PLAIN)
        return -ENOTSUP;
    if (ftruncate(s->fd, offset) < 0)
        return -errno;
    return 0;
}

// Walks the list up to the entry with a null name. The size is in bytes, and 0 if the list is null
// or has no such option.
uint64_t size_option(ImageOptionParam *options)
{
    for (; options && options->name; options++)
        if (!strcmp(options->name, "size"))
            return options->value.n;
    return 0;
}

int raw_create(const char *filename, ImageOptionParam *options)
{
    // Rounds down to whole sectors, so a size of 1000 makes a file of 512 bytes.
    int64_t total_sectors = int64_t(size_option(options) / 512);
    int fd = open_cloexec(filename, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -errno;
    int ret = 0;
    // Sets the length without writing data; the new file reads as zeros.
    if (ftruncate(fd, total_sectors * 512) != 0)
        ret = -errno;
    // Close can report a delayed write error, but it must not hide an earlier one.
    if (close(fd) != 0 && !ret)
        ret = -errno;
    return ret;
}

// Host devices are not created: the device must exist and be large enough.
int hdev_create(const char *filename, ImageOptionParam *options)
{
    int64_t total_size = int64_t(size_option(options) / 512) * 512;
    int fd = open_cloexec(filename, O_WRONLY, 0);
    if (fd < 0)
        return -EIO;
    int ret = 0;
    struct stat st;
    // The type is tested before the size, so a regular file gives -EIO however long it is. Nothing
    // is written, and the device keeps its old contents.
    if (fstat(fd, &st) < 0 || (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)))
        ret = -EIO;
    else if (lseek(fd, 0, SEEK_END) < total_size)
        ret = -ENOSPC;
    close(fd);
    return ret;
}

int raw_open(BlockDeviceState *bs, const char *filename, int flags)
{
    RawState *s = state_of(bs);
    s->file_type = RAW_FILE_PLAIN;
    // BDRV_OPEN_CREATE asks for truncation too, so the contents of an existing file are lost.
    return raw_open_common(bs, filename, flags, (flags & BDRV_OPEN_CREATE) ? O_CREAT | O_TRUNC : 0);
}

int hdev_probe_device(const char *filename)
{
    // Such names score 50 here but 100 in cdrom_probe_device, whose shorter prefix they match as
    // well.
    if (!strncmp(filename, "/dev/cdrom", 10))
        return 50;
    struct stat st;
    if (stat(filename, &st) >= 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
        return 100;
    return 0;
}

int hdev_open(BlockDeviceState *bs, const char *filename, int flags)
{
    RawState *s = state_of(bs);
    if (!strncmp(filename, "/dev/sg", 7))
        bs->scsi_generic = 1;
    // The plain type makes fd_open return at once, so the descriptor stays open until raw_close.
    s->file_type = RAW_FILE_PLAIN;
    return raw_open_common(bs, filename, flags, 0);
}

// Passes on the result of ioctl itself: a failure is -1 with the reason in errno, not a negative
// errno value.
int hdev_ioctl(BlockDeviceState *bs, unsigned long int req, void *buf)
{
    return ioctl(state_of(bs)->fd, req, buf);
}

BlockAIOCB *hdev_aio_ioctl(BlockDeviceState *bs, unsigned long int req, void *buf, BlockCompletionFunc *cb,
                           void *opaque)
{
    if (fd_open(bs) < 0)
        return nullptr;
    return paio_ioctl(bs, state_of(bs)->fd, req, buf, cb, opaque);
}

int floppy_probe_device(const char *filename)
{
    return strncmp(filename, "/dev/fd", 7) ? 0 : 100;
}

// The first open only proves that the device can be opened with these flags; O_NONBLOCK lets it
// succeed with an empty drive.
int floppy_open(BlockDeviceState *bs, const char *filename, int flags)
{
    RawState *s = state_of(bs);
    s->file_type = RAW_FILE_FLOPPY;
    int ret = raw_open_common(bs, filename, flags, O_NONBLOCK);
    if (ret)
        return ret;
    // The drive is opened on use; the first use reports a medium change.
    close(s->fd);
    s->fd = -1;
    s->fd_media_changed = 1;
    return 0;
}

// Judged by whether the drive opens, so the answer can lag: a descriptor used less than a second
// ago counts as a medium, and a recent failure counts as none.
int floppy_is_inserted(BlockDeviceState *bs)
{
    return fd_open(bs) >= 0;
}

int floppy_media_changed(BlockDeviceState *bs)
{
    RawState *s = state_of(bs);
    // Called for its effect on fd_media_changed; its result does not matter, since a failed open
    // can itself mean a change.
    fd_open(bs);
    int ret = s->fd_media_changed;
    // Reading the flag clears it, so each change is reported once.
    s->fd_media_changed = 0;
    return ret;
}

int floppy_eject(BlockDeviceState *bs, int)
{
    RawState *s = state_of(bs);
    // Linux refuses FDEJECT while another descriptor holds the drive open, so the driver's own one
    // goes first.
    if (s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
    // Opened without blocking, so the ioctl can be sent whatever the drive holds. A failure is
    // printed at most; the function returns 0 either way.
    int fd = open_cloexec(bs->file_name, s->host_open_flags | O_NONBLOCK, 0);
    if (fd >= 0) {
        if (ioctl(fd, FDEJECT, 0) < 0)
            perror("FDEJECT");
        close(fd);
    }
    return 0;
}

int cdrom_probe_device(const char *filename)
{
    return strncmp(filename, "/dev/cd", 7) ? 0 : 100;
}

int cdrom_open(BlockDeviceState *bs, const char *filename, int flags)
{
    RawState *s = state_of(bs);
    s->file_type = RAW_FILE_CDROM;
    // Non-blocking, so the open works with an empty drive.
    return raw_open_common(bs, filename, flags, O_NONBLOCK);
}

int cdrom_is_inserted(BlockDeviceState *bs)
{
    // Every other status, an error included, counts as no disc.
    return ioctl(state_of(bs)->fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) == CDS_DISC_OK;
}

// A non-zero flag opens the tray and zero closes it. Failures are printed under the same name in
// both cases, and the result is still 0.
int cdrom_eject(BlockDeviceState *bs, int eject_flag)
{
    RawState *s = state_of(bs);
    if (ioctl(s->fd, eject_flag ? CDROMEJECT : CDROMCLOSETRAY, nullptr) < 0)
        perror("CDROMEJECT");
    return 0;
}

void cdrom_set_locked(BlockDeviceState *bs, int locked)
{
    ioctl(state_of(bs)->fd, CDROM_LOCKDOOR, locked);
}

ImageOptionParam raw_create_options[] = {
    {"size", IMAGE_OPT_SIZE, {0}, "Virtual disk size"},
    {nullptr, 0, {0}, nullptr},
};

BlockDriver bdrv_raw = {
    .format_name = "raw",
    .instance_size = sizeof(RawState),
    .open = raw_open,
    .read = raw_read,
    .write = raw_write,
    .close = raw_close,
    .create = raw_create,
    .flush = raw_flush,
    .aio_readv = raw_aio_readv,
    .aio_writev = raw_aio_writev,
    .aio_flush = raw_aio_flush,
    .truncate = raw_truncate,
    .getlength = raw_getlength,
    .create_options = raw_create_options,
};

// The host-device drivers share the plain file's I/O paths; only how they probe, open and handle
// removable media differs.
constexpr BlockDriver raw_host_driver(const char *format_name, int (*probe_device)(const char *filename),
                                      int (*open)(BlockDeviceState *bs, const char *filename, int flags))
{
    // The truncate callback is left out. no_zero_init is set because hdev_create leaves old data
    // on the device, so a new image there cannot be assumed to read as zeros.
    BlockDriver d = {
        .format_name = format_name,
        .instance_size = sizeof(RawState),
        .probe_device = probe_device,
        .open = open,
        .read = raw_read,
        .write = raw_write,
        .close = raw_close,
        .create = hdev_create,
        .flush = raw_flush,
        .aio_readv = raw_aio_readv,
        .aio_writev = raw_aio_writev,
        .aio_flush = raw_aio_flush,
        .getlength = raw_getlength,
        .create_options = raw_create_options,
        .no_zero_init = 1,
    };
    return d;
}

// constinit makes the compiler build the table, so it is complete before any start-up constructor
// runs.
constinit BlockDriver bdrv_host_device = [] {
    BlockDriver d = raw_host_driver("host_device", hdev_probe_device, hdev_open);
    d.ioctl = hdev_ioctl;
    d.aio_ioctl = hdev_aio_ioctl;
    return d;
}();

constinit BlockDriver bdrv_host_floppy = [] {
    BlockDriver d = raw_host_driver("host_floppy", floppy_probe_device, floppy_open);
    d.is_inserted = floppy_is_inserted;
    d.media_changed = floppy_media_changed;
    d.eject = floppy_eject;
    return d;
}();

constinit BlockDriver bdrv_host_cdrom = [] {
    BlockDriver d = raw_host_driver("host_cdrom", cdrom_probe_device, cdrom_open);
    d.is_inserted = cdrom_is_inserted;
    d.eject = cdrom_eject;
    d.set_locked = cdrom_set_locked;
    d.ioctl = hdev_ioctl;
    d.aio_ioctl = hdev_aio_ioctl;
    return d;
}();

void bdrv_raw_init(void)
{
    bdrv_register(&bdrv_raw);
    bdrv_register(&bdrv_host_device);
    bdrv_register(&bdrv_host_floppy);
    bdrv_register(&bdrv_host_cdrom);
}

// Runs before main and only queues bdrv_raw_init; the four tables are registered when that
// function is called.
__attribute__((constructor(BLOCK_INIT_PRIORITY_RAW))) void raw_module_register(void)
{
    module_init_add(bdrv_raw_init, MODULE_INIT_BLOCK);
}

} // namespace
