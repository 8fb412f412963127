/* The CPU benchmark's work: integer loops, sorting, string instructions and calls, with no
   library and no host service, so the same code runs as a guest BIOS and as a host program. */
#include "cpu-kernel.h"

#define ITEMS 16384
#define BUFFER 65536

static uint32_t items[ITEMS];
static unsigned char src[BUFFER], dst[BUFFER];
static uint32_t rng_state;

static uint32_t rng(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

/* Multiplies, divides, shifts and branches that the compiler cannot fold away. */
static uint32_t integer_loops(uint32_t seed)
{
    uint32_t h = seed | 1;
    for (uint32_t i = 1; i < 400000; i++) {
        h = h * 2654435761u + (i ^ (h >> 7));
        if (h & 0x100)
            h ^= h / (i | 3);
        else
            h += (h % 251) << (i & 7);
    }
    return h;
}

static void swap(uint32_t *a, uint32_t *b)
{
    uint32_t t = *a;
    *a = *b;
    *b = t;
}

/* Quicksort with recursive calls; short ranges by insertion. */
static void sort(uint32_t *a, int n)
{
    while (n > 16) {
        uint32_t pivot = a[n / 2];
        int i = 0, j = n - 1;
        while (i <= j) {
            while (a[i] < pivot)
                i++;
            while (a[j] > pivot)
                j--;
            if (i <= j)
                swap(&a[i++], &a[j--]);
        }
        if (j + 1 < n - i) {
            sort(a, j + 1);
            a += i;
            n -= i;
        } else {
            sort(a + i, n - i);
            n = j + 1;
        }
    }
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && a[j - 1] > a[j]; j--)
            swap(&a[j - 1], &a[j]);
}

static uint32_t sorting(void)
{
    for (int i = 0; i < ITEMS; i++)
        items[i] = rng();
    sort(items, ITEMS);
    uint32_t sum = 0;
    for (int i = 0; i < ITEMS; i++)
        sum = sum * 31 + items[i];
    return sum;
}

/* REP MOVS, REP STOS, REPE CMPS and REPNE SCAS over the buffers. */
static uint32_t strings(void)
{
    uint32_t sum = 0;
    for (int i = 0; i < BUFFER; i++)
        src[i] = (unsigned char)(rng() % 255 + 1);
    src[BUFFER - 1] = 0;
    for (int pass = 0; pass < 64; pass++) {
        unsigned off = pass * 3;
        void *d = dst, *s = src + off;
        unsigned n = BUFFER - off;
        __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
        d = dst + (pass & 15);
        n = 256;
        __asm__ volatile("rep stosl" : "+D"(d), "+c"(n) : "a"(0x01010101u * pass) : "memory");
        d = dst;
        s = src + off;
        n = BUFFER - off;
        __asm__ volatile("repe cmpsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory", "cc");
        sum = sum * 33 + n;
        d = src + off;
        n = BUFFER;
        __asm__ volatile("repne scasb" : "+D"(d), "+c"(n) : "a"(0) : "memory", "cc");
        sum = sum * 33 + n;
    }
    return sum;
}

/* Many small calls: recursion and calls through a table of function pointers. */
static __attribute__((noinline)) uint32_t fib(uint32_t n)
{
    return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

static __attribute__((noinline)) uint32_t op_add(uint32_t a, uint32_t b) { return a + b; }
static __attribute__((noinline)) uint32_t op_xor(uint32_t a, uint32_t b) { return a ^ (b << 1); }
static __attribute__((noinline)) uint32_t op_mix(uint32_t a, uint32_t b) { return a * 3 - b; }

static uint32_t calls(void)
{
    static uint32_t (*const ops[])(uint32_t, uint32_t) = {op_add, op_xor, op_mix};
    uint32_t acc = fib(22);
    for (uint32_t i = 0; i < 100000; i++)
        acc = ops[i % 3](acc, i);
    return acc;
}

uint32_t bench_cpu_kernel(unsigned rounds)
{
    uint32_t sum = 0;
    rng_state = 2463534242u;
    for (unsigned r = 0; r < rounds; r++) {
        sum = sum * 7 + integer_loops(r);
        sum = sum * 7 + sorting();
        sum = sum * 7 + strings();
        sum = sum * 7 + calls();
    }
    return sum;
}
