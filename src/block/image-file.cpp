// Host-file helpers of the image-format drivers.
#include "block/image-file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/osdep.h"

// Gives image drivers complete positioned reads, uniform refusal messages and host-file opening,
// with no state shared between calls.
bool image_pread_full(int fd, void *buf, size_t count, uint64_t offset)
{
    auto *p = static_cast<uint8_t *>(buf);
    // Written as a subtraction because offset + count could wrap around.
    if (offset > uint64_t(INT64_MAX) - count)
        return false;
    while (count > 0) {
        ssize_t n = pread(fd, p, count, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before count bytes arrived.
        if (n <= 0)
            return false;
        p += n;
        count -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

int image_refuse(const char *format, const char *filename, int err, const char *what)
{
    fprintf(stderr, "%s: %s: %s\n", format, filename, what);
    return err;
}

int image_open_host_file(const char *filename, bool try_write)
{
    int fd = -1;
    if (try_write)
        fd = open_cloexec(filename, O_RDWR | O_LARGEFILE);
    // Also reached when the read-write open failed, for whatever reason.
    if (fd < 0)
        fd = open_cloexec(filename, O_RDONLY | O_LARGEFILE);
    return fd < 0 ? -errno : fd;
}
