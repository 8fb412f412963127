// The "ram" live section: stage 1 starts dirty tracking, stage 2 sends dirty pages within the
// stream's rate limit until the rest fits in the allowed downtime at the rate the transport
// sends, stage 3 sends what is left.
#include "exec/ram-section.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>

#include "core/host-pages.h"
#include "core/timer.h"
#include "exec/memory.h"
#include "state/savevm.h"

namespace {

uint64_t ram_bytes_sent;
uint32_t ram_page_cursor;   // where the next search starts; kept across stages and migrations
// A run of dirty pages has its dirty bits reset together, in one pass over the soft TLBs (which
// must stop the guest's writes to a page going straight, and a full TLB holds thousands of
// entries): [ram_reset_next, ram_reset_end) are pages of that run still to be sent.
constexpr uint32_t RAM_RESET_RUN = 64 * PHYS_PAGE_SIZE;
uint32_t ram_reset_next, ram_reset_end;
// The run's pages that the host never handed out, from ram_reset_start on (bit i: the i-th
// page), looked up just after the run's reset: they read as zeros, and reading them would only
// fault in the host's zero page, a few microseconds a page in a pass that holds the guest up. A
// page the guest writes after the look-up is dirty again and goes once more.
uint32_t ram_reset_start;
uint64_t ram_reset_untouched;
// The transport's rate is measured from one pass to the next: what it sent on between the two
// over the time between them. A pass itself only fills the stream's buffers, far faster than
// they drain, so timing the pass would take the rate for many times what the link carries.
int64_t ram_rate_mark_ns;
uint64_t ram_rate_mark_sent;

// Bytes a nanosecond the transport sent since the last mark (0 when it sent nothing), and a new
// mark.
double ram_transport_rate(StateStream *s)
{
    int64_t now = host_clock_ns();
    uint64_t sent = stream_bytes_sent(s);
    double rate = now > ram_rate_mark_ns ? double(sent - ram_rate_mark_sent) / double(now - ram_rate_mark_ns) : 0.0;
    ram_rate_mark_ns = now;
    ram_rate_mark_sent = sent;
    return rate;
}

// The end of the RAM block holding offset: one reset stays within one host mapping.
uint32_t ram_block_end(uint32_t offset)
{
    for (RamBlockEntry *b = ram_block_list(); b; b = b->next)
        if (offset >= b->offset && offset - b->offset < b->length)
            return b->offset + b->length;
    return offset + PHYS_PAGE_SIZE;
}

// True when every byte of the page equals its first byte.
bool ram_page_is_same_byte(const uint8_t *page)
{
    uint32_t pattern = page[0] * 0x01010101u;
    const auto *words = reinterpret_cast<const uint32_t *>(page);
    for (unsigned i = 0; i < PHYS_PAGE_SIZE / 4; i++)
        if (words[i] != pattern)
            return false;
    return true;
}

// The next page to send, its dirty bit reset (with those of the dirty pages after it, up to a
// run's length, that are not sent yet), or false when no page is dirty. A page written again
// after its reset is dirty again and goes once more.
bool ram_next_page(uint32_t total, uint32_t *offset)
{
    if (ram_reset_next < ram_reset_end && ram_reset_end <= total) {
        *offset = ram_reset_next;
        ram_reset_next += PHYS_PAGE_SIZE;
        return true;
    }
    uint32_t start = ram_page_cursor % total;
    uint32_t at = start;
    do {
        if (ram_dirty_get(at) & DIRTY_MIGRATION) {
            const uint32_t limit = std::min(ram_block_end(at), at + RAM_RESET_RUN);
            uint32_t end = at + PHYS_PAGE_SIZE;
            while (end < limit && (ram_dirty_get(end) & DIRTY_MIGRATION))
                end += PHYS_PAGE_SIZE;
            ram_dirty_reset_range(at, end, DIRTY_MIGRATION);
            ram_reset_start = at;
            ram_reset_untouched = host_pages_untouched(ram_offset_to_host(at), (end - at) / PHYS_PAGE_SIZE);
            *offset = at;
            ram_reset_next = at + PHYS_PAGE_SIZE;
            ram_reset_end = end;
            return true;
        }
        at = (at + PHYS_PAGE_SIZE) % total;
    } while (at != start);
    ram_page_cursor = start;
    return false;
}

// Sends pages until none is dirty or, when limited, the stream asks the writer to pause.
void ram_send_dirty_pages(StateStream *s, bool rate_limited)
{
    while (!(rate_limited && stream_rate_limited(s))) {
        if (!ram_save_page(s))
            break;
        ram_bytes_sent += PHYS_PAGE_SIZE;
    }
}

// The loader's record of which host pages near its last zero record are untouched, so that a run
// of zero records (most of a fresh guest's RAM) costs one look-up of the host's page map for 64
// pages instead of a madvise call each. The loader's own writes clear their page's bit.
struct UntouchedWindow {
    static constexpr uintptr_t SPAN = 64 * PHYS_PAGE_SIZE;
    uintptr_t base = 1; // no page's window: nothing looked up yet
    uint64_t mask = 0;

    bool untouched(const uint8_t *page)
    {
        const auto at = reinterpret_cast<uintptr_t>(page);
        if ((at & ~(SPAN - 1)) != base) {
            base = at & ~(SPAN - 1);
            mask = host_pages_untouched(reinterpret_cast<const void *>(base), SPAN / PHYS_PAGE_SIZE);
        }
        return mask >> ((at - base) / PHYS_PAGE_SIZE) & 1;
    }
    void written(const uint8_t *page)
    {
        const auto at = reinterpret_cast<uintptr_t>(page);
        if ((at & ~(SPAN - 1)) == base)
            mask &= ~(uint64_t(1) << ((at - base) / PHYS_PAGE_SIZE));
    }
};

} // namespace

int ram_save_page(StateStream *s)
{
    uint32_t total = ram_total_size(), offset;
    if (!total || !ram_next_page(total, &offset))
        return 0;
    const uint8_t *page = ram_offset_to_host(offset);
    const uint32_t in_run = (offset - ram_reset_start) / PHYS_PAGE_SIZE;
    const bool untouched = offset >= ram_reset_start && offset < ram_reset_end && (ram_reset_untouched >> in_run & 1);
    if (untouched || ram_page_is_same_byte(page)) {
        stream_put_be64(s, offset | RAM_SAVE_FLAG_COMPRESS);
        stream_put_u8(s, untouched ? 0 : page[0]);
    } else {
        stream_put_be64(s, offset | RAM_SAVE_FLAG_PAGE);
        stream_put_bytes(s, page, PHYS_PAGE_SIZE);
    }
    ram_page_cursor = offset;
    return 1;
}

const RamMigrationHooks *ram_migration_hooks;

uint64_t ram_migration_bytes_sent()
{
    return ram_bytes_sent;
}

uint64_t ram_migration_bytes_left()
{
    uint32_t total = ram_total_size();
    uint32_t dirty = 0;
    for (uint32_t offset = 0; offset < total; offset += PHYS_PAGE_SIZE)
        if (ram_dirty_get(offset) & DIRTY_MIGRATION)
            dirty++;
    // the reset pages of the run not sent yet, unless written again since (counted above)
    for (uint32_t offset = ram_reset_next; offset < ram_reset_end && offset < total; offset += PHYS_PAGE_SIZE)
        if (!(ram_dirty_get(offset) & DIRTY_MIGRATION))
            dirty++;
    return uint32_t(dirty * PHYS_PAGE_SIZE);
}

uint64_t ram_migration_bytes_total()
{
    return ram_total_size();
}

int ram_save_live(Monitor *, StateStream *s, int stage, void *)
{
    if (stage < 0) {
        phys_dirty_tracking_set(0);
        ram_reset_next = ram_reset_end = 0;
        return 0;
    }
    if (phys_dirty_sync_range(0, UINT64_MAX) < 0) {
        stream_set_error(s);
        return 0;
    }
    uint32_t total = ram_total_size();
    if (stage == 1) {
        ram_bytes_sent = 0;
        ram_reset_next = ram_reset_end = 0; // every page is marked dirty just below
        for (uint32_t offset = 0; offset < total; offset += PHYS_PAGE_SIZE)
            if (!(ram_dirty_get(offset) & DIRTY_MIGRATION))
                ram_dirty_set(offset, DIRTY_ALL);
        phys_dirty_tracking_set(1);
        stream_put_be64(s, uint64_t(total) | RAM_SAVE_FLAG_MEM_SIZE);
    }

    double bandwidth = ram_transport_rate(s);
    ram_send_dirty_pages(s, true);

    if (stage == 3) {
        ram_send_dirty_pages(s, false);
        phys_dirty_tracking_set(0);
    }
    stream_put_be64(s, RAM_SAVE_FLAG_EOS);

    if (stage == 2) {
        uint64_t left = ram_migration_bytes_left();
        if (!left)
            return 1;
        uint64_t limit = ram_migration_hooks ? ram_migration_hooks->downtime_limit() : 0;
        return bandwidth > 0 && double(left) / bandwidth <= double(limit);
    }
    return 0;
}

int ram_load(StateStream *s, void *, int version_id)
{
    if (version_id != RAM_SECTION_VERSION)
        return -EINVAL;
    UntouchedWindow window;
    for (;;) {
        // RAM offsets are 32-bit: the loader looks at the low word only.
        auto word = static_cast<uint32_t>(stream_get_be64(s));
        uint32_t offset = word & PHYS_PAGE_MASK;
        uint32_t flags = word & ~PHYS_PAGE_MASK;
        if (flags & RAM_SAVE_FLAG_MEM_SIZE) {
            if (offset != ram_total_size())
                return -EINVAL;
        } else if (flags & (RAM_SAVE_FLAG_COMPRESS | RAM_SAVE_FLAG_PAGE)) {
            // The offset comes from the stream: it must name a page of our RAM.
            if (offset >= ram_total_size()) {
                fprintf(stderr, "orva: ram: page offset 0x%x beyond the RAM size 0x%x\n", offset,
                        ram_total_size());
                return -EINVAL;
            }
            uint8_t *page = ram_offset_to_host(offset);
            if (flags & RAM_SAVE_FLAG_COMPRESS) {
                int byte = stream_get_u8(s);
                // A zero page need not hold host memory: RAM is anonymous, so dropping the page
                // makes it read back as zeros without touching it here.
                if (byte != 0) {
                    memset(page, byte, PHYS_PAGE_SIZE);
                    window.written(page);
                } else if (!window.untouched(page)) {
                    madvise(page, PHYS_PAGE_SIZE, MADV_DONTNEED);
                }
            } else {
                stream_get_bytes(s, page, PHYS_PAGE_SIZE);
                window.written(page);
            }
        }
        if (stream_has_error(s))
            return -EIO;
        if (flags & RAM_SAVE_FLAG_EOS)
            return 0;
    }
}

void ram_section_register()
{
    savevm_register_live_section("ram", 0, RAM_SECTION_VERSION, nullptr, ram_save_live, nullptr, ram_load,
                                 nullptr);
}
