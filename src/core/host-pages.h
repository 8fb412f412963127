// Which pages of the process's private anonymous memory were never touched: the host hands such a
// page out as zeros on its first access, so a reader that only wants to know its bytes need not
// fault it in.
#pragma once

#include <cstdint>

// For the count (at most 64) host pages from the page-aligned addr, a mask with bit i set where
// page i is neither resident nor swapped out: in private anonymous memory it reads as zeros. 0
// where the host cannot tell (no /proc/self/pagemap), which makes callers read every page.
uint64_t host_pages_untouched(const void *addr, unsigned count);
