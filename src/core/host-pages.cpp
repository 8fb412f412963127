// host_pages_untouched, from the kernel's page map of the process: one 64-bit record per virtual
// page, bit 63 "present", bit 62 "swapped" (any other non-empty entry counts as swapped too). An
// entry with neither is a page never touched or dropped since, which private anonymous memory
// fills with zeros when it is next touched.
#include "core/host-pages.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/osdep.h"

namespace {

constexpr uint64_t PAGEMAP_PRESENT = uint64_t(1) << 63;
constexpr uint64_t PAGEMAP_SWAPPED = uint64_t(1) << 62;
constexpr unsigned HOST_PAGE_SHIFT = 12;

int pagemap_fd = -2; // -2: not opened yet, -1: cannot be read

} // namespace

uint64_t host_pages_untouched(const void *addr, unsigned count)
{
    if (pagemap_fd == -2)
        pagemap_fd = sysconf(_SC_PAGESIZE) == (1L << HOST_PAGE_SHIFT) ? open_cloexec("/proc/self/pagemap", O_RDONLY)
                                                                      : -1;
    if (pagemap_fd < 0 || count == 0 || count > 64)
        return 0;
    uint64_t entries[64];
    const off_t at = off_t(reinterpret_cast<uintptr_t>(addr) >> HOST_PAGE_SHIFT) * off_t(sizeof(uint64_t));
    const size_t want = count * sizeof(uint64_t);
    ssize_t got;
    do {
        got = pread(pagemap_fd, entries, want, at);
    } while (got < 0 && errno == EINTR);
    if (got != ssize_t(want))
        return 0;
    uint64_t mask = 0;
    for (unsigned i = 0; i < count; i++)
        if (!(entries[i] & (PAGEMAP_PRESENT | PAGEMAP_SWAPPED)))
            mask |= uint64_t(1) << i;
    return mask;
}
