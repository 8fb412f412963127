// Memory, string and number utilities used everywhere: allocation that never returns null,
// bounded string copies, the UTC time conversion, bit scans and 128-bit multiplication.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Checks a programming-error condition in every build type (not only with assertions on):
// prints the failed expression and aborts.
[[noreturn]] void orva_assert_fail(const char *expr, const char *file, int line);
#define ORVA_ASSERT(expr) ((expr) ? (void)0 : orva_assert_fail(#expr, __FILE__, __LINE__))

// cutils.cpp: memory. Every allocation failure aborts; nothing returns null.
void *mem_alloc(size_t size);
void *mem_alloc_zeroed(size_t size);
void *mem_realloc(void *ptr, size_t size);
void mem_free(void *ptr);
char *str_dup(const char *text);
char *str_dup_bounded(const char *text, size_t n);
void *mem_alloc_aligned(size_t alignment, size_t size);
void *mem_alloc_pages(size_t size);
void mem_free_aligned(void *ptr);
void *mmap_placement_hint(size_t size);

// Typed forms of the allocators, for records: never null, freed with mem_free.
template <typename T>
T *mem_new_zeroed(size_t count = 1)
{
    return static_cast<T *>(mem_alloc_zeroed(sizeof(T) * count));
}

// cutils.cpp: strings and numbers.
void str_copy_bounded(char *buf, int size, const char *text);
void str_append_bounded(char *buf, int size, const char *text);
int str_skip_prefix(const char *text, const char *prefix, const char **after);
int str_skip_prefix_nocase(const char *text, const char *prefix, const char **after);
int str_nlen(const char *text, int max);
// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);
// One diagnostic line: prefix, the formatted text, a newline.
void vprint_line(FILE *f, const char *prefix, const char *fmt, va_list ap);

// Seconds since 1970-01-01 00:00 UTC of a broken-down time (year since 1900, month 0-11, day,
// hours, minutes, seconds); 64-bit so that dates after 2038 do not wrap.
int64_t mktime_utc(const struct tm *tm);

int fls(uint32_t value);
void mulu64(uint64_t *plow, uint64_t *phigh, uint64_t a, uint64_t b);
void muls64(uint64_t *plow, uint64_t *phigh, int64_t a, int64_t b);
