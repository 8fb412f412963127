/* Freestanding string and memory functions (the compiler also emits calls to these). */
#include "io.h"

/* Freestanding memory and string primitives that work a byte at a time; lengths are byte counts,
   and a zero length touches nothing. memmove hands its forward copies to memcpy, and strcmp is
   strncmp with the largest possible limit. */
void *memset(void *s, int c, size_t n)
{
    uint8_t *p = s;
    while (n--)
        *p++ = (uint8_t)c;
    return s;
}

void *memcpy(void *d, const void *s, size_t n)
{
    void *ret = d;
    __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return ret;
}

void *memmove(void *d, const void *s, size_t n)
{
    uint8_t *dp = d;
    const uint8_t *sp = s;
    /* A forward copy is right when the destination starts lower or past the source. Otherwise the
       tail is copied first: with d = s + 1 and n = 3, going forward would smear s[0] over
       everything. */
    if (dp <= sp || dp >= sp + n)
        return memcpy(d, s, n);
    while (n--)
        dp[n] = sp[n];
    return d;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const uint8_t *x = a, *y = b;
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

size_t strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

int strncmp(const char *a, const char *b, size_t n)
{
    for (; n; n--, a++, b++) {
        if (*a != *b)
            return (uint8_t)*a - (uint8_t)*b;
        if (!*a)
            return 0;
    }
    return 0;
}

int strcmp(const char *a, const char *b) { return strncmp(a, b, (size_t)-1); }

uint8_t checksum8(const void *p, size_t len)
{
    const uint8_t *b = p;
    uint8_t sum = 0;
    while (len--)
        sum += *b++;
    /* Storing the negated sum makes the block total 0 modulo 256: bytes 0x10 and 0xf8 sum to 0x08,
       giving 0xf8. */
    return (uint8_t)-sum;
}
