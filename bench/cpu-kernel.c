/* The CPU benchmark's work: integer loops, sorting, string instructions, calls, a sieve, a
   table CRC, byte copies, a matrix product, a bytecode interpreter, pointer chasing and 64-bit
   arithmetic, with no library and no host service, so the same code runs as a guest BIOS and as
   a host program. */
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
static __attribute__((noinline)) uint32_t integer_loops(uint32_t seed)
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

static __attribute__((noinline)) uint32_t sorting(void)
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
static __attribute__((noinline)) uint32_t strings(void)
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

static __attribute__((noinline)) uint32_t calls(void)
{
    static uint32_t (*const ops[])(uint32_t, uint32_t) = {op_add, op_xor, op_mix};
    uint32_t acc = fib(22);
    for (uint32_t i = 0; i < 100000; i++)
        acc = ops[i % 3](acc, i);
    return acc;
}

/* The primes below SIEVE_LIMIT, odd numbers only, one byte each. */
#define SIEVE_LIMIT 262144
static unsigned char composite[SIEVE_LIMIT / 2];

static __attribute__((noinline)) uint32_t sieve(void)
{
    for (int i = 0; i < SIEVE_LIMIT / 2; i++)
        composite[i] = 0;
    uint32_t count = 1;  /* 2 */
    for (uint32_t n = 3; n < SIEVE_LIMIT; n += 2) {
        if (composite[n / 2])
            continue;
        count++;
        for (uint32_t m = n * n; m < SIEVE_LIMIT; m += 2 * n)
            composite[m / 2] = 1;
    }
    return count;
}

/* CRC-32 (reflected, polynomial 0xedb88320) by a 256-entry table, byte at a time. */
static uint32_t crc_table[256];

static __attribute__((noinline)) uint32_t table_crc(void)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
    uint32_t crc = 0xffffffffu;
    for (int pass = 0; pass < 4; pass++)
        for (int i = 0; i < BUFFER; i++)
            crc = crc_table[(crc ^ src[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

/* Byte and word copies and scans in plain loops, as string functions without the string
   instructions are written. */
static __attribute__((noinline)) uint32_t byte_moves(void)
{
    uint32_t sum = 0;
    for (int pass = 0; pass < 8; pass++) {
        const unsigned char *s = src + pass * 7;
        unsigned char *d = dst;
        int n = BUFFER - pass * 7;
        while (n--)
            *d++ = *s++;
        const uint16_t *ws = (const uint16_t *)(src + 2 * pass);
        uint16_t *wd = (uint16_t *)(dst + 1);  /* unaligned stores */
        for (int i = 0; i < BUFFER / 2 - 8; i++)
            wd[i] = ws[i] ^ (uint16_t)i;
        int len = 0;
        while (dst[len] && len < BUFFER - 1)
            len++;
        sum = sum * 33 + (uint32_t)len + dst[pass * 100];
    }
    return sum;
}

/* A product of two integer matrices. */
#define MATRIX 64
static int32_t mat_a[MATRIX][MATRIX], mat_b[MATRIX][MATRIX], mat_c[MATRIX][MATRIX];

static __attribute__((noinline)) uint32_t matrix(void)
{
    for (int i = 0; i < MATRIX; i++)
        for (int j = 0; j < MATRIX; j++) {
            mat_a[i][j] = (int32_t)(rng() & 0xffff) - 0x8000;
            mat_b[i][j] = (int32_t)(rng() & 0xffff) - 0x8000;
        }
    for (int i = 0; i < MATRIX; i++)
        for (int j = 0; j < MATRIX; j++) {
            int32_t s = 0;
            for (int k = 0; k < MATRIX; k++)
                s += mat_a[i][k] * mat_b[k][j];
            mat_c[i][j] = s;
        }
    uint32_t sum = 0;
    for (int i = 0; i < MATRIX; i++)
        sum = sum * 31 + (uint32_t)mat_c[i][(i * 7) % MATRIX];
    return sum;
}

/* A small stack machine run by a switch, which the compiler makes an indirect jump. */
enum { OP_PUSH, OP_ADD, OP_SUB, OP_MUL, OP_DUP, OP_SWAP, OP_JNZ, OP_DEC, OP_XOR, OP_SHR, OP_HALT };

static uint32_t interpret(const unsigned char *code, uint32_t start)
{
    uint32_t stack[16], *sp = stack;
    *sp++ = start;
    for (const unsigned char *pc = code;;) {
        switch (*pc++) {
        case OP_PUSH: *sp++ = *pc++; break;
        case OP_ADD: sp--; sp[-1] += sp[0]; break;
        case OP_SUB: sp--; sp[-1] -= sp[0]; break;
        case OP_MUL: sp--; sp[-1] *= sp[0]; break;
        case OP_DUP: *sp = sp[-1]; sp++; break;
        case OP_SWAP: { uint32_t t = sp[-1]; sp[-1] = sp[-2]; sp[-2] = t; break; }
        case OP_JNZ: { unsigned char back = *pc++; if (*--sp) pc -= back; break; }
        case OP_DEC: sp[-1]--; break;
        case OP_XOR: sp--; sp[-1] ^= sp[0]; break;
        case OP_SHR: sp[-1] >>= 3; break;
        default: return sp[-1];
        }
    }
}

static __attribute__((noinline)) uint32_t bytecode(void)
{
    /* The stack holds acc and n; n times acc = (acc * 33) ^ (acc >> 3), then acc is the result. */
    static const unsigned char program[] = {
        OP_PUSH, 200,                                                  /* acc n */
        OP_SWAP, OP_DUP, OP_PUSH, 33, OP_MUL, OP_SWAP, OP_SHR, OP_XOR, /* n acc' */
        OP_SWAP, OP_DEC, OP_DUP, OP_JNZ, 13,                           /* acc' n-1, back to the SWAP */
        OP_SWAP, OP_HALT,
    };
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 120; i++)
        sum = sum * 7 + interpret(program, i);
    return sum;
}

/* Pointer chasing through a random cycle over the items (a linked list in memory order that the
   caches cannot predict). */
static __attribute__((noinline)) uint32_t chase(void)
{
    for (uint32_t i = 0; i < ITEMS; i++)
        items[i] = i;
    for (uint32_t i = ITEMS - 1; i > 0; i--) {  /* Sattolo's shuffle: one cycle through all */
        uint32_t j = rng() % i;
        swap(&items[i], &items[j]);
    }
    uint32_t p = 0, sum = 0;
    for (int i = 0; i < 8 * ITEMS; i++) {
        p = items[p];
        sum += p ^ (uint32_t)i;
    }
    return sum;
}

/* 64-bit sums, products and shifts (no division: that would need the compiler's library). */
static __attribute__((noinline)) uint32_t wide(uint32_t seed)
{
    uint64_t x = seed | 0x100000001ull, acc = 0;
    for (uint32_t i = 0; i < 100000; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        acc += (x >> 17) ^ (acc << 3);
        if ((int64_t)acc < 0)
            acc = (acc >> 1) | ((uint64_t)i << 40);
    }
    return (uint32_t)acc ^ (uint32_t)(acc >> 32);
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
        sum = sum * 7 + sieve();
        sum = sum * 7 + table_crc();
        sum = sum * 7 + byte_moves();
        sum = sum * 7 + matrix();
        sum = sum * 7 + bytecode();
        sum = sum * 7 + chase();
        sum = sum * 7 + wide(r);
    }
    return sum;
}
