// Allocators that abort on failure, bounded strings, mktime_utc, fls and 128-bit products.
#include "core/cutils.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Supplies allocation, string, time and integer helpers that keep no state between calls. A failed
// allocation prints the size and aborts, so callers get a non-null block, and a size of zero is
// raised to one byte. The duplicating functions build on mem_alloc, which leaves their result for
// the caller to release with mem_free. Bounded copy and append count the terminator in the size
// they are given.
void orva_assert_fail(const char *expr, const char *file, int line)
{
    fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
    abort();
}

[[noreturn]] static void mem_out_of_memory(size_t size)
{
    fprintf(stderr, "orva: failed to allocate %zu bytes\n", size);
    abort();
}

void *mem_alloc(size_t size)
{
    if (!size)
        size = 1;
    void *p = malloc(size);
    if (!p)
        mem_out_of_memory(size);
    return p;
}

void *mem_alloc_zeroed(size_t size)
{
    void *p = mem_alloc(size);
    memset(p, 0, size ? size : 1);
    return p;
}

void *mem_realloc(void *ptr, size_t size)
{
    // realloc with size zero may free the block and return null, which the check below would take
    // for exhaustion.
    if (!size)
        size = 1;
    void *p = realloc(ptr, size);
    if (!p)
        mem_out_of_memory(size);
    return p;
}

void mem_free(void *ptr)
{
    free(ptr);
}

char *str_dup(const char *text)
{
    size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(mem_alloc(n));
    memcpy(p, text, n);
    return p;
}

char *str_dup_bounded(const char *text, size_t n)
{
    // Reads at most n bytes, so text needs no terminator within them.
    size_t len = strnlen(text, n);
    char *p = static_cast<char *>(mem_alloc(len + 1));
    memcpy(p, text, len);
    p[len] = 0;
    return p;
}

void *mem_alloc_aligned(size_t alignment, size_t size)
{
    if (!size)
        size = 1;
    // posix_memalign takes only powers of two that are multiples of the pointer size; a small one
    // such as 4 is raised, and the power of two is left to the caller.
    if (alignment < sizeof(void *))
        alignment = sizeof(void *);
    void *p = nullptr;
    if (posix_memalign(&p, alignment, size))
        mem_out_of_memory(size);
    return p;
}

void *mem_alloc_pages(size_t size)
{
    return mem_alloc_aligned(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

void mem_free_aligned(void *ptr)
{
    free(ptr);
}

void *mmap_placement_hint(size_t)
{
    return nullptr;
}

void str_copy_bounded(char *buf, int size, const char *text)
{
    if (size <= 0)
        return;
    char *end = buf + size - 1;
    while (buf < end && *text)
        *buf++ = *text++;
    *buf = 0;
}

void str_append_bounded(char *buf, int size, const char *text)
{
    // With size 8 and "abcde" in buf, len is 5 and the copy gets 3 bytes: two characters and the
    // terminator. Without a terminator inside size, len equals size and buf stays untouched.
    int len = str_nlen(buf, size);
    if (len < size)
        str_copy_bounded(buf + len, size - len, text);
}

template <typename Fold>
static int skip_prefix(const char *text, const char *prefix, const char **after, Fold fold)
{
    const char *p = text, *q = prefix;
    // Text shorter than the prefix stops here, since its terminator differs from the prefix
    // character. An empty prefix matches.
    while (*q && fold(*p) == fold(*q)) {
        p++;
        q++;
    }
    if (*q)
        return 0;
    if (after)
        *after = p;
    return 1;
}

int str_skip_prefix(const char *text, const char *prefix, const char **after)
{
    return skip_prefix(text, prefix, after, [](char c) { return c; });
}

int str_skip_prefix_nocase(const char *text, const char *prefix, const char **after)
{
    return skip_prefix(text, prefix, after, [](char c) { return toupper(static_cast<unsigned char>(c)); });
}

int str_nlen(const char *text, int max)
{
    int len = 0;
    while (len < max && text[len])
        len++;
    return len;
}

void vprint_line(FILE *f, const char *prefix, const char *fmt, va_list ap)
{
    fputs(prefix, f);
    vfprintf(f, fmt, ap);
    fputc('\n', f);
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int64_t mktime_utc(const struct tm *tm)
{
    int64_t y = tm->tm_year + 1900;
    int64_t m = tm->tm_mon + 1;
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the end of the counted year.
    if (m < 3) {
        m += 12;
        y--;
    }
    // The month term gives the days before a month, counted from March: 0 for March, 31 for April,
    // 61 for May. 1 January 1970 becomes month 13 of 1969, and the sum is 0.
    int64_t days = tm->tm_mday + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 719469;
    return 86400 * days + 3600 * int64_t(tm->tm_hour) + 60 * int64_t(tm->tm_min) + tm->tm_sec;
}

int fls(uint32_t value)
{
    // __builtin_clz is undefined for zero, hence the separate case. Bits count from 1: 0x10 gives
    // 5.
    return value ? 32 - __builtin_clz(value) : 0;
}

void mulu64(uint64_t *plow, uint64_t *phigh, uint64_t a, uint64_t b)
{
    // Schoolbook product of 32-bit halves: the host has no 128-bit type.
    uint64_t al = uint32_t(a), ah = a >> 32, bl = uint32_t(b), bh = b >> 32;
    uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    // Three terms below 2^32 cannot overflow 64 bits; the upper half of mid is the carry into the
    // high word.
    uint64_t mid = (ll >> 32) + uint32_t(lh) + uint32_t(hl);
    *plow = (mid << 32) | uint32_t(ll);
    *phigh = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

void muls64(uint64_t *plow, uint64_t *phigh, int64_t a, int64_t b)
{
    bool negative = (a < 0) != (b < 0);
    // Negating as unsigned keeps the most negative value defined: its magnitude is 2^63.
    uint64_t ua = a < 0 ? 0 - uint64_t(a) : uint64_t(a);
    uint64_t ub = b < 0 ? 0 - uint64_t(b) : uint64_t(b);
    mulu64(plow, phigh, ua, ub);
    // The carry reaches the high word only when the new low word is zero, so -1 times 0 comes back
    // as zero in both words.
    if (negative) {
        // Two's complement over the 128 bits.
        *plow = ~*plow + 1;
        *phigh = ~*phigh + (*plow == 0 ? 1 : 0);
    }
}
