/* The CPU self-test's instruction kernels: each runs one integer instruction on chosen operands and
   appends a line with the operands, the result and the architecturally defined flags to a text
   buffer. One source, built -m32 and -m16 for the guest and as a native i386 Linux program. */
#include "cpu-kernels.h"

typedef unsigned int u32;

#define F_CF 0x001u
#define F_PF 0x004u
#define F_AF 0x010u
#define F_ZF 0x040u
#define F_SF 0x080u
#define F_DF 0x400u
#define F_OF 0x800u
#define F_ARITH (F_CF | F_PF | F_AF | F_ZF | F_SF | F_OF)

/* ---- output ---- */

#ifdef KERNELS_NATIVE
static void put_char(struct kernel_out *o, char c)
{
    if (o->len < sizeof o->buf - 1)
        o->buf[o->len++] = c;
}
#else
/* Straight to COM1: the harness runs ring 3 with IOPL 3 and gives virtual-8086 mode an I/O bitmap
   that lets the serial ports through, so every mode prints for itself. */
static void put_char(struct kernel_out *o, char c)
{
    unsigned char lsr;
    (void)o;
    do
        __asm__ volatile("inb %w1, %0" : "=a"(lsr) : "Nd"((unsigned short)0x3fd));
    while (!(lsr & 0x20));
    __asm__ volatile("outb %0, %w1" : : "a"(c), "Nd"((unsigned short)0x3f8));
}
#endif

static void put_text(struct kernel_out *o, const char *s)
{
    while (*s)
        put_char(o, *s++);
}

static void put_hex(struct kernel_out *o, u32 v, int digits)
{
    put_char(o, ' ');
    while (digits--)
        put_char(o, "0123456789abcdef"[(v >> (digits * 4)) & 0xf]);
}

/* One result line: the name, the operands and results as hex of the operand width, and the flags
   that are defined for this instruction (mask) as three digits. */
static void emit(struct kernel_out *o, const char *name, int bits, int n, const u32 *v, u32 flags, u32 mask)
{
    put_text(o, name);
    for (int i = 0; i < n; i++)
        put_hex(o, v[i], bits / 4);
    put_hex(o, flags & mask, 3);
    put_char(o, '\n');
}

/* The flags a kernel starts from: the current system flags (IF, IOPL, which POPF must not change at
   ring 3 or in virtual-8086 mode) with every arithmetic flag and DF clear, then the carry asked for. */
static u32 system_flags;

static u32 flags_in(u32 cf)
{
    return system_flags | (cf & F_CF);
}

static u32 read_flags(void)
{
    u32 f;
    __asm__ volatile("pushfl\n\tpopl %0" : "=r"(f));
    return f;
}

/* ---- ALU: two operands, one operand, with every flag outcome ---- */

typedef u32 (*alu_fn)(u32 *a, u32 b, u32 f);

#define ALU2(op)                                                                                     \
    static u32 k_##op##8(u32 *a, u32 b, u32 f)                                                       \
    {                                                                                                \
        __asm__ volatile("pushl %[f]\n\tpopfl\n\t" #op "b %b[b], %b[a]\n\tpushfl\n\tpopl %[f]"       \
                         : [a] "+q"(*a), [f] "+r"(f) : [b] "q"(b) : "cc");                            \
        return f;                                                                                    \
    }                                                                                                \
    static u32 k_##op##16(u32 *a, u32 b, u32 f)                                                      \
    {                                                                                                \
        __asm__ volatile("pushl %[f]\n\tpopfl\n\t" #op "w %w[b], %w[a]\n\tpushfl\n\tpopl %[f]"       \
                         : [a] "+r"(*a), [f] "+r"(f) : [b] "r"(b) : "cc");                            \
        return f;                                                                                    \
    }                                                                                                \
    static u32 k_##op##32(u32 *a, u32 b, u32 f)                                                      \
    {                                                                                                \
        __asm__ volatile("pushl %[f]\n\tpopfl\n\t" #op "l %k[b], %k[a]\n\tpushfl\n\tpopl %[f]"       \
                         : [a] "+r"(*a), [f] "+r"(f) : [b] "r"(b) : "cc");                            \
        return f;                                                                                    \
    }

#define ALU1(op)                                                                                     \
    static u32 k_##op##8(u32 *a, u32 b, u32 f)                                                       \
    {                                                                                                \
        (void)b;                                                                                     \
        __asm__ volatile("pushl %[f]\n\tpopfl\n\t" #op "b %b[a]\n\tpushfl\n\tpopl %[f]"              \
                         : [a] "+q"(*a), [f] "+r"(f) : : "cc");                                       \
        return f;                                                                                    \
    }                                                                                                \
    static u32 k_##op##16(u32 *a, u32 b, u32 f)                                                      \
    {                                                                                                \
        (void)b;                                                                                     \
        __asm__ volatile("pushl %[f]\n\tpopfl\n\t" #op "w %w[a]\n\tpushfl\n\tpopl %[f]"              \
                         : [a] "+r"(*a), [f] "+r"(f) : : "cc");                                       \
        return f;                                                                                    \
    }                                                                                                \
    static u32 k_##op##32(u32 *a, u32 b, u32 f)                                                      \
    {                                                                                                \
        (void)b;                                                                                     \
        __asm__ volatile("pushl %[f]\n\tpopfl\n\t" #op "l %k[a]\n\tpushfl\n\tpopl %[f]"              \
                         : [a] "+r"(*a), [f] "+r"(f) : : "cc");                                       \
        return f;                                                                                    \
    }

ALU2(add) ALU2(adc) ALU2(sub) ALU2(sbb) ALU2(cmp) ALU2(and) ALU2(or) ALU2(xor) ALU2(test)
ALU1(inc) ALU1(dec) ALU1(neg) ALU1(not)

struct alu_op {
    const char *name;
    alu_fn fn[3];
    u32 mask;
};

#define ALU_ROW(op, mask) {#op, {k_##op##8, k_##op##16, k_##op##32}, mask}
static const struct alu_op alu_ops[] = {
    ALU_ROW(add, F_ARITH), ALU_ROW(adc, F_ARITH), ALU_ROW(sub, F_ARITH), ALU_ROW(sbb, F_ARITH),
    ALU_ROW(cmp, F_ARITH),
    /* The logical operations leave AF undefined (OF and CF are cleared). */
    ALU_ROW(and, F_ARITH & ~F_AF), ALU_ROW(or, F_ARITH & ~F_AF), ALU_ROW(xor, F_ARITH & ~F_AF),
    ALU_ROW(test, F_ARITH & ~F_AF),
    ALU_ROW(inc, F_ARITH), ALU_ROW(dec, F_ARITH), ALU_ROW(neg, F_ARITH),
    ALU_ROW(not, F_ARITH), /* NOT changes no flag: every one must come back as it went in */
};

static u32 width_mask(int bits)
{
    return bits == 32 ? 0xffffffffu : (1u << bits) - 1;
}

/* Operand pairs, scaled to the width, that between them give every flag both ways: zero, carry
   and borrow, signed overflow both ways, a nibble carry, parity both ways. */
static void alu_pairs(int bits, int i, u32 *a, u32 *b)
{
    u32 m = width_mask(bits), sign = (m >> 1) + 1, sx = m >> 1;
    static const signed char kinds[][2] = {{0, 0}, {1, -1}, {2, 1}, {3, 3}, {4, 5}, {6, 7}, {3, 1}, {-1, -1}};
    u32 v[2];
    for (int k = 0; k < 2; k++) {
        switch (kinds[i][k]) {
        case 0: v[k] = 0; break;
        case 1: v[k] = 1; break;
        case -1: v[k] = m; break;
        case 2: v[k] = sx; break;
        case 3: v[k] = sign; break;
        case 4: v[k] = 0x0f; break;
        case 5: v[k] = 0x01; break;
        case 6: v[k] = 0x55555555u & m; break;
        default: v[k] = 0xaaaaaaa3u & m; break;
        }
    }
    *a = v[0];
    *b = v[1];
}
#define ALU_PAIRS 8

/* name = the mnemonic with its width letter (w: 0 byte, 1 word, 2 long). */
static void sized_name(char *name, const char *op, int w)
{
    while (*op)
        *name++ = *op++;
    *name++ = "bwl"[w];
    *name = 0;
}

static void run_alu(struct kernel_out *o)
{
    for (unsigned op = 0; op < sizeof alu_ops / sizeof alu_ops[0]; op++)
        for (int w = 0; w < 3; w++) {
            int bits = 8 << w;
            for (int i = 0; i < ALU_PAIRS; i++) {
                u32 a, b;
                alu_pairs(bits, i, &a, &b);
                u32 v[3] = {a, b, 0};
                u32 r = a;
                /* Odd cases enter with CF set: ADC and SBB add it, INC and DEC keep it. */
                u32 f = alu_ops[op].fn[w](&r, b, flags_in(i & 1));
                v[2] = r & width_mask(bits);
                char name[16];
                sized_name(name, alu_ops[op].name, w);
                emit(o, name, bits, 3, v, f, alu_ops[op].mask);
            }
        }
}

/* ---- carry chains: the carry of an ADC or SBB read by the instructions after it ---- */

/* One block: OP1 of the width on (a, b), then a 32-bit OP2 on (c, d) that adds or subtracts the
   carry OP1 left, SETC and JNC on OP2's carry, INC (which keeps it) and JC, OP1 again on (a2, b)
   and SETC on its carry; the flags at the end. */
#define CHAIN(op1, op2, sfx, reg)                                                                     \
    static u32 k_chain_##op1##_##op2##_##sfx(u32 *a, u32 *a2, u32 b, u32 *c, u32 d, u32 *e, u32 *seen,  \
                                             u32 f)                                                   \
    {                                                                                                 \
        unsigned char c1 = 0, c3 = 0;                                                                 \
        u32 j = 0, cv = *c, ev = *e;                                                                  \
        __asm__ volatile("pushl %[f]\n\tpopfl\n\t" #op1 #sfx " %" reg "[b], %" reg "[a]\n\t"         \
                         #op2 "l %[d], %[c]\n\tsetc %[c1]\n\tjnc 1f\n\torl $2, %[j]\n1:\n\t"              \
                         "incl %[e]\n\tjc 2f\n\torl $4, %[j]\n2:\n\t"                                     \
                         #op1 #sfx " %" reg "[b], %" reg "[a2]\n\tsetc %[c3]\n\tpushfl\n\tpopl %[f]"         \
                         : [a] "+q"(*a), [a2] "+q"(*a2), [c] "+m"(cv), [e] "+m"(ev), [c1] "+m"(c1),   \
                           [c3] "+m"(c3), [j] "+m"(j), [f] "+r"(f)                                    \
                         : [b] "q"(b), [d] "r"(d)                                                     \
                         : "cc");                                                                     \
        *c = cv;                                                                                      \
        *e = ev;                                                                                      \
        *seen = j | c1 | (u32)c3 << 8;                                                                \
        return f;                                                                                     \
    }
#define CHAINS(op1, op2) CHAIN(op1, op2, b, "b") CHAIN(op1, op2, w, "w") CHAIN(op1, op2, l, "k")
CHAINS(adc, adc) CHAINS(adc, sbb) CHAINS(sbb, adc) CHAINS(sbb, sbb)

typedef u32 (*chain_fn)(u32 *a, u32 *a2, u32 b, u32 *c, u32 d, u32 *e, u32 *seen, u32 f);
#define CHAIN_ROW(op1, op2)                                                                           \
    {#op1 #op2, {k_chain_##op1##_##op2##_b, k_chain_##op1##_##op2##_w, k_chain_##op1##_##op2##_l}}
static const struct {
    const char *name;
    chain_fn fn[3];
} chain_ops[] = {CHAIN_ROW(adc, adc), CHAIN_ROW(adc, sbb), CHAIN_ROW(sbb, adc), CHAIN_ROW(sbb, sbb)};

/* A shift by CL between: its count (0 keeps the flags) is known only when it runs. */
static u32 k_adc_shl_setc(u32 *a, u32 b, u32 *c, u32 count, u32 *seen, u32 f)
{
    unsigned char c1 = 0;
    __asm__ volatile("pushl %[f]\n\tpopfl\n\tadcl %[b], %[a]\n\tshll %%cl, %[c]\n\tsetc %[c1]\n\t"
                     "pushfl\n\tpopl %[f]"
                     : [a] "+r"(*a), [c] "+r"(*c), [c1] "+m"(c1), [f] "+r"(f)
                     : [b] "r"(b), "c"(count)
                     : "cc");
    *seen = c1;
    return f;
}

static void run_carry_chains(struct kernel_out *o)
{
    for (int i = 0; i < 2 * ALU_PAIRS; i++)
        for (u32 count = 0; count < 2; count++) {
            u32 a, b, c = (i & 2) ? 0x80000001u : 0x00000003u, seen = 0;
            alu_pairs(32, i % ALU_PAIRS, &a, &b);
            u32 f = k_adc_shl_setc(&a, b, &c, count, &seen, flags_in(i >= ALU_PAIRS));
            u32 v[4] = {a, c, count, seen};
            emit(o, "adcshl", 32, 4, v, f, count ? F_CF | F_PF | F_ZF | F_SF : F_ARITH);
        }
    for (unsigned op = 0; op < sizeof chain_ops / sizeof chain_ops[0]; op++)
        for (int w = 0; w < 3; w++) {
            int bits = 8 << w;
            for (int i = 0; i < 2 * ALU_PAIRS; i++) {
                u32 a, b, c, d;
                alu_pairs(bits, i % ALU_PAIRS, &a, &b);
                alu_pairs(32, (i + 3) % ALU_PAIRS, &c, &d);
                u32 a2 = a ^ b, e = (i & 2) ? 0xffffffffu : 0x7fffffffu, seen = 0;
                u32 f = chain_ops[op].fn[w](&a, &a2, b, &c, d, &e, &seen, flags_in(i >= ALU_PAIRS));
                u32 m = width_mask(bits);
                u32 v[5] = {a & m, a2 & m, c, e, seen};
                char name[16];
                sized_name(name, chain_ops[op].name, w);
                emit(o, name, 32, 5, v, f, F_ARITH);
            }
        }
}

/* A compare, then a forward conditional jump that the block runs on past: where it falls
   through, JB, JAE and JBE tell the carry, which the first instruction after it reads (an ADC,
   or the DEC of memory, which keeps it), then an ADC; the flags at the end, whichever way the
   jump went, of each of the two blocks. */
#define RUNON_STEP(jcc, n, first, fo)                                                                 \
    "pushl %[fi]\n\tpopfl\n\tcmpl %[b], %[a]\n\t" #jcc " " #n "f\n\t" first "\n\tadcl $0x10, %[x]\n" #n \
    ":\n\tpushfl\n\tpopl %[" fo "]\n\t"
#define RUNON(jcc)                                                                                    \
    static void k_runon_##jcc(u32 a, u32 b, u32 fi, u32 *v, u32 *fo)                                  \
    {                                                                                                 \
        u32 x = v[0], e = v[1];                                                                       \
        __asm__ volatile(RUNON_STEP(jcc, 1, "adcl $0x10, %[x]", "f0") RUNON_STEP(jcc, 2, "decl %[e]", "f1") \
                         : [x] "+r"(x), [e] "+m"(e), [f0] "=m"(fo[0]), [f1] "=m"(fo[1])               \
                         : [a] "r"(a), [b] "r"(b), [fi] "r"(fi)                                       \
                         : "cc");                                                                     \
        v[0] = x;                                                                                     \
        v[1] = e;                                                                                     \
    }
RUNON(jb) RUNON(jae) RUNON(jbe) RUNON(ja)

static const struct {
    const char *name;
    void (*fn)(u32 a, u32 b, u32 fi, u32 *v, u32 *fo);
} runon_ops[] = {{"runjb", k_runon_jb}, {"runjae", k_runon_jae}, {"runjbe", k_runon_jbe}, {"runja", k_runon_ja}};

/* Z and S after a compare of a byte or a word whose operands have other bits above it: SETZ,
   SETS, CMOVZ and CMOVS, then JZ and JS (a jump not taken moves 1 into its word). */
#define NARROW_ZS(sfx, reg)                                                                           \
    static u32 k_zs_##sfx(u32 a, u32 b)                                                              \
    {                                                                                                 \
        u32 z = 0, sg = 0, mz = 0, ms = 0, jz = 0, js = 0, one = 1;                                   \
        __asm__ volatile("cmp" #sfx " %" reg "[b], %" reg "[a]\n\tsetz %b[z]\n\tsets %b[sg]\n\t"      \
                         "cmovzl %[one], %[mz]\n\tcmovsl %[one], %[ms]\n\tjz 1f\n\tmovl $1, %[jz]\n1:\n\t" \
                         "js 2f\n\tmovl $1, %[js]\n2:"                                                \
                         : [z] "+q"(z), [sg] "+q"(sg), [mz] "+r"(mz), [ms] "+r"(ms), [jz] "+m"(jz),   \
                           [js] "+m"(js)                                                              \
                         : [a] "q"(a), [b] "q"(b), [one] "m"(one)                                     \
                         : "cc");                                                                     \
        return z | sg << 1 | mz << 2 | ms << 3 | jz << 4 | js << 5;                                   \
    }
NARROW_ZS(b, "b") NARROW_ZS(w, "w")

static void run_carry_after_branches(struct kernel_out *o)
{
    for (unsigned op = 0; op < sizeof runon_ops / sizeof runon_ops[0]; op++)
        for (int i = 0; i < ALU_PAIRS; i++) {
            u32 a, b, fo[2];
            u32 v[4] = {0x7ffffff8u, (i & 2) ? 0 : 0x80000000u};
            alu_pairs(32, i % ALU_PAIRS, &a, &b);
            runon_ops[op].fn(a, b, flags_in(0), v, fo);
            v[2] = fo[0] & F_ARITH;
            v[3] = fo[1] & F_ARITH;
            emit(o, runon_ops[op].name, 32, 4, v, 0, 0);
        }
    /* words whose difference is zero in its low byte only, or negative at one width only */
    static const u32 zs_pairs[][2] = {{0x1234, 0x1234}, {0x1300, 0x0200}, {0x0001, 0x0002},
                                      {0x8000, 0x0001}, {0x0080, 0x0001}, {0x0100, 0x0081}};
    for (int w = 0; w < 2; w++)
        for (unsigned i = 0; i < sizeof zs_pairs / sizeof zs_pairs[0]; i++) {
            const u32 m = width_mask(8 << w);
            u32 a = (zs_pairs[i][0] & m) | (0x5a5a5a5au & ~m), b = (zs_pairs[i][1] & m) | (0xa5a5a5a5u & ~m);
            u32 v[3] = {a, b, w ? k_zs_w(a, b) : k_zs_b(a, b)};
            emit(o, w ? "zsw" : "zsb", 32, 3, v, 0, 0);
        }
}

/* ---- shifts and rotates: by 1, by CL and by an immediate ---- */

#define SHIFT_FORMS(op, sfx, reg, cons)                                                              \
    static u32 k_##op##sfx##_1(u32 *a, u32 c, u32 f)                                                 \
    {                                                                                                \
        (void)c;                                                                                     \
        __asm__ volatile("pushl %[f]\n\tpopfl\n\t" #op #sfx " %" reg "[a]\n\tpushfl\n\tpopl %[f]"     \
                         : [a] "+" cons(*a), [f] "+r"(f) : : "cc");                                   \
        return f;                                                                                    \
    }                                                                                                \
    static u32 k_##op##sfx##_cl(u32 *a, u32 c, u32 f)                                                \
    {                                                                                                \
        __asm__ volatile("pushl %[f]\n\tpopfl\n\t" #op #sfx " %%cl, %" reg "[a]\n\tpushfl\n\tpopl %[f]" \
                         : [a] "+" cons(*a), [f] "+r"(f) : "c"(c) : "cc");                            \
        return f;                                                                                    \
    }                                                                                                \
    static u32 k_##op##sfx##_i(u32 *a, u32 c, u32 f)                                                 \
    {                                                                                                \
        (void)c;                                                                                     \
        __asm__ volatile("pushl %[f]\n\tpopfl\n\t" #op #sfx " $5, %" reg "[a]\n\tpushfl\n\tpopl %[f]" \
                         : [a] "+" cons(*a), [f] "+r"(f) : : "cc");                                   \
        return f;                                                                                    \
    }

#define SHIFT(op) SHIFT_FORMS(op, b, "b", "q") SHIFT_FORMS(op, w, "w", "r") SHIFT_FORMS(op, l, "k", "r")
SHIFT(rol) SHIFT(ror) SHIFT(rcl) SHIFT(rcr) SHIFT(shl) SHIFT(shr) SHIFT(sar)

enum { SH_ROT, SH_RC, SH_SHIFT };
struct shift_op {
    const char *name;
    int kind;
    alu_fn fn[3][3]; /* [width][by 1, by CL, by 5] */
};
#define SHIFT_ROW(op, kind)                                                                          \
    {#op, kind, {{k_##op##b_1, k_##op##b_cl, k_##op##b_i}, {k_##op##w_1, k_##op##w_cl, k_##op##w_i}, \
                 {k_##op##l_1, k_##op##l_cl, k_##op##l_i}}}
static const struct shift_op shift_ops[] = {
    SHIFT_ROW(rol, SH_ROT), SHIFT_ROW(ror, SH_ROT), SHIFT_ROW(rcl, SH_RC), SHIFT_ROW(rcr, SH_RC),
    SHIFT_ROW(shl, SH_SHIFT), SHIFT_ROW(shr, SH_SHIFT), SHIFT_ROW(sar, SH_SHIFT),
};

/* The flags a shift or rotate defines for a count (already masked to five bits): none change for a
   count of 0; rotates define only CF and OF, and OF only for a count of 1; shifts leave AF
   undefined, OF defined only for a count of 1, and CF undefined once the count reaches the operand
   width of a byte or word shift (the bit shifted out last is not an operand bit). */
static u32 shift_mask(int kind, int bits, u32 count)
{
    if (count == 0)
        return F_ARITH;
    u32 m = kind == SH_SHIFT ? (F_CF | F_PF | F_ZF | F_SF | F_OF) : (F_CF | F_OF);
    if (count != 1)
        m &= ~F_OF;
    if (kind == SH_SHIFT && bits < 32 && count >= (u32)bits)
        m &= ~F_CF;
    /* ROL and ROR by a multiple of the width rotate nothing but still set CF from the result;
       RCL and RCR count modulo width + 1, which keeps everything defined. */
    return m;
}

static void run_shifts(struct kernel_out *o)
{
    static const unsigned char counts[] = {0, 1, 3, 7, 8, 9, 16, 17, 31, 32, 33};
    for (unsigned op = 0; op < sizeof shift_ops / sizeof shift_ops[0]; op++)
        for (int w = 0; w < 3; w++) {
            int bits = 8 << w;
            u32 m = width_mask(bits);
            u32 vals[2] = {0x81234581u & m, (m >> 1) & 0x6edcba5eu};
            for (int form = 0; form < 3; form++) {
                /* By 1 and by the immediate: both values, each with CF clear and set; by CL: one
                   run per count, the value and the incoming CF alternating. */
                int runs = form == 1 ? (int)sizeof counts : 4;
                for (int k = 0; k < runs; k++) {
                    u32 c = form == 0 ? 1 : form == 1 ? counts[k] : 5;
                    u32 vi = form == 1 ? (u32)k & 1 : (u32)k >> 1, cf = form == 1 ? ((u32)k >> 1) & 1 : (u32)k & 1;
                    u32 r = vals[vi];
                    u32 f = shift_ops[op].fn[w][form](&r, c, flags_in(cf));
                    u32 v[3] = {vals[vi], c, r & m};
                    char name[12];
                    const char *s = shift_ops[op].name;
                    int n = 0;
                    while (*s)
                        name[n++] = *s++;
                    name[n++] = "bwl"[w];
                    name[n++] = "1ci"[form];
                    name[n] = 0;
                    emit(o, name, bits, 3, v, f, shift_mask(shift_ops[op].kind, bits, c & 31));
                }
            }
        }
}

/* SHLD and SHRD by CL: counts above the operand width leave the result undefined for a word, so
   those are not run; CF is defined for counts up to the width, OF for a count of 1, AF never. */
static void run_double_shifts(struct kernel_out *o)
{
    static const unsigned char counts[] = {0, 1, 4, 15, 16, 31};
    for (int w = 0; w < 2; w++) {
        int bits = 16 << w;
        for (unsigned ci = 0; ci < sizeof counts; ci++) {
            u32 c = counts[ci];
            if (c > (u32)bits)
                continue;
            for (int right = 0; right < 2; right++) {
                u32 a = 0x9abc1234u & width_mask(bits), b = 0x8765fedcu & width_mask(bits);
                u32 f = flags_in(1);
                if (w == 0 && !right)
                    __asm__ volatile("pushl %[f]\n\tpopfl\n\tshldw %%cl, %w[b], %w[a]\n\tpushfl\n\tpopl %[f]"
                                     : [a] "+r"(a), [f] "+r"(f) : [b] "r"(b), "c"(c) : "cc");
                else if (w == 0)
                    __asm__ volatile("pushl %[f]\n\tpopfl\n\tshrdw %%cl, %w[b], %w[a]\n\tpushfl\n\tpopl %[f]"
                                     : [a] "+r"(a), [f] "+r"(f) : [b] "r"(b), "c"(c) : "cc");
                else if (!right)
                    __asm__ volatile("pushl %[f]\n\tpopfl\n\tshldl %%cl, %k[b], %k[a]\n\tpushfl\n\tpopl %[f]"
                                     : [a] "+r"(a), [f] "+r"(f) : [b] "r"(b), "c"(c) : "cc");
                else
                    __asm__ volatile("pushl %[f]\n\tpopfl\n\tshrdl %%cl, %k[b], %k[a]\n\tpushfl\n\tpopl %[f]"
                                     : [a] "+r"(a), [f] "+r"(f) : [b] "r"(b), "c"(c) : "cc");
                u32 mask = c == 0 ? F_ARITH : (F_CF | F_PF | F_ZF | F_SF | (c == 1 ? F_OF : 0));
                u32 v[2] = {c, a & width_mask(bits)};
                emit(o, right ? (w ? "shrdl" : "shrdw") : (w ? "shldl" : "shldw"), bits, 2, v, f, mask);
            }
        }
    }
}

/* ---- multiply and divide ---- */

static void run_muldiv(struct kernel_out *o)
{
    static const u32 vals[][2] = {{0x00000003, 0x00000005}, {0x000000ff, 0x000000ff},
                                  {0x0000ffff, 0x00008001}, {0x7fffffff, 0x00000002},
                                  {0xffffffff, 0xffffffff}, {0x80000000, 0x00000001},
                                  {0x12345678, 0x9abcdef1}};
    for (unsigned i = 0; i < sizeof vals / sizeof vals[0]; i++) {
        u32 a = vals[i][0], b = vals[i][1];
        /* One-operand multiplies define CF and OF (the high half is significant); SF, ZF, AF and
           PF are undefined. */
        u32 lo = a, hi = 0, f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\tmulb %b[b]\n\tpushfl\n\tpopl %[f]"
                         : "+a"(lo), [f] "+r"(f) : [b] "q"(b) : "cc");
        u32 v[4] = {a & 0xff, b & 0xff, lo & 0xffff, 0};
        emit(o, "mulb", 16, 3, v, f, F_CF | F_OF);
        lo = a; f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\timulb %b[b]\n\tpushfl\n\tpopl %[f]"
                         : "+a"(lo), [f] "+r"(f) : [b] "q"(b) : "cc");
        v[2] = lo & 0xffff;
        emit(o, "imulb", 16, 3, v, f, F_CF | F_OF);
        lo = a; hi = 0; f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\tmulw %w[b]\n\tpushfl\n\tpopl %[f]"
                         : "+a"(lo), "+d"(hi), [f] "+r"(f) : [b] "r"(b) : "cc");
        v[0] = a & 0xffff; v[1] = b & 0xffff; v[2] = hi & 0xffff; v[3] = lo & 0xffff;
        emit(o, "mulw", 16, 4, v, f, F_CF | F_OF);
        lo = a; hi = 0; f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\timulw %w[b]\n\tpushfl\n\tpopl %[f]"
                         : "+a"(lo), "+d"(hi), [f] "+r"(f) : [b] "r"(b) : "cc");
        v[2] = hi & 0xffff; v[3] = lo & 0xffff;
        emit(o, "imulw", 16, 4, v, f, F_CF | F_OF);
        lo = a; hi = 0; f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\tmull %k[b]\n\tpushfl\n\tpopl %[f]"
                         : "+a"(lo), "+d"(hi), [f] "+r"(f) : [b] "r"(b) : "cc");
        v[0] = a; v[1] = b; v[2] = hi; v[3] = lo;
        emit(o, "mull", 32, 4, v, f, F_CF | F_OF);
        lo = a; hi = 0; f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\timull %k[b]\n\tpushfl\n\tpopl %[f]"
                         : "+a"(lo), "+d"(hi), [f] "+r"(f) : [b] "r"(b) : "cc");
        v[2] = hi; v[3] = lo;
        emit(o, "imull", 32, 4, v, f, F_CF | F_OF);
        /* Two- and three-operand IMUL keep the low half; CF and OF say whether it was truncated. */
        lo = a; f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\timulw %w[b], %w[a]\n\tpushfl\n\tpopl %[f]"
                         : [a] "+r"(lo), [f] "+r"(f) : [b] "r"(b) : "cc");
        v[0] = a & 0xffff; v[1] = b & 0xffff; v[2] = lo & 0xffff;
        emit(o, "imul2w", 16, 3, v, f, F_CF | F_OF);
        lo = a; f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\timull %k[b], %k[a]\n\tpushfl\n\tpopl %[f]"
                         : [a] "+r"(lo), [f] "+r"(f) : [b] "r"(b) : "cc");
        v[0] = a; v[1] = b; v[2] = lo;
        emit(o, "imul2l", 32, 3, v, f, F_CF | F_OF);
        f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\timull $-3, %k[b], %k[a]\n\tpushfl\n\tpopl %[f]"
                         : [a] "=r"(lo), [f] "+r"(f) : [b] "r"(a) : "cc");
        v[0] = a; v[1] = lo;
        emit(o, "imul3l", 32, 2, v, f, F_CF | F_OF);
        f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\timulw $300, %w[b], %w[a]\n\tpushfl\n\tpopl %[f]"
                         : [a] "=r"(lo), [f] "+r"(f) : [b] "r"(a) : "cc");
        v[0] = a & 0xffff; v[1] = lo & 0xffff;
        emit(o, "imul3w", 16, 2, v, f, F_CF | F_OF);
    }
    /* Divisions that fit; every flag is undefined after DIV and IDIV. */
    static const u32 divs[][3] = {{0, 100, 7}, {0, 0xffff, 0xff}, {0x1234, 0x56789abc, 0x9abc}, {0, 7, 0xffffffff},
                                  {0xffffffff, 0xfffffff9, 2}, {0x00000003, 0x00000000, 0x10}};
    for (unsigned i = 0; i < sizeof divs / sizeof divs[0]; i++) {
        u32 hi = divs[i][0], lo = divs[i][1], d = divs[i][2];
        u32 q = lo, r = hi;
        if (hi < d) {
            __asm__ volatile("divl %k[d]" : "+a"(q), "+d"(r) : [d] "r"(d) : "cc");
            u32 v[5] = {hi, lo, d, q, r};
            emit(o, "divl", 32, 5, v, 0, 0);
        }
        /* Every signed case here fits in 32 bits. */
        q = lo; r = hi;
        __asm__ volatile("idivl %k[d]" : "+a"(q), "+d"(r) : [d] "r"(d) : "cc");
        u32 vi[5] = {hi, lo, d, q, r};
        emit(o, "idivl", 32, 5, vi, 0, 0);
        u32 a16 = lo & 0xffff, d8 = d & 0xff;
        if (d8 && (a16 >> 8) < d8) {
            q = a16;
            __asm__ volatile("divb %b[d]" : "+a"(q) : [d] "q"(d8) : "cc");
            u32 v[3] = {a16, d8, q & 0xffff};
            emit(o, "divb", 16, 3, v, 0, 0);
        }
        u32 d16 = d & 0xffff, h16 = hi & 0xffff;
        if (d16 && h16 < d16) {
            q = a16; r = h16;
            __asm__ volatile("divw %w[d]" : "+a"(q), "+d"(r) : [d] "r"(d16) : "cc");
            u32 v[5] = {h16, a16, d16, q & 0xffff, r & 0xffff};
            emit(o, "divw", 16, 5, v, 0, 0);
        }
    }
}

/* ---- decimal adjust ---- */

static void run_bcd(struct kernel_out *o)
{
    static const u32 ax[] = {0x0000, 0x0009, 0x000a, 0x0019, 0x009a, 0x00f0, 0x0199, 0x0f0f};
    for (unsigned i = 0; i < sizeof ax / sizeof ax[0]; i++)
        for (u32 in = 0; in < 4; in++) {
            /* The incoming AF and CF both matter. */
            u32 fin = flags_in(in & 1) | ((in & 2) ? F_AF : 0);
            u32 a, f, v[2] = {ax[i], in};
            /* DAA and DAS leave OF undefined. */
            a = ax[i]; f = fin;
            __asm__ volatile("pushl %[f]\n\tpopfl\n\tdaa\n\tpushfl\n\tpopl %[f]" : "+a"(a), [f] "+r"(f) : : "cc");
            v[1] = a & 0xffff;
            emit(o, in & 2 ? "daa+a" : "daa", 16, 2, v, f, (F_ARITH & ~F_OF));
            a = ax[i]; f = fin;
            __asm__ volatile("pushl %[f]\n\tpopfl\n\tdas\n\tpushfl\n\tpopl %[f]" : "+a"(a), [f] "+r"(f) : : "cc");
            v[1] = a & 0xffff;
            emit(o, in & 2 ? "das+a" : "das", 16, 2, v, f, (F_ARITH & ~F_OF));
            /* AAA and AAS define only AF and CF. */
            a = ax[i]; f = fin;
            __asm__ volatile("pushl %[f]\n\tpopfl\n\taaa\n\tpushfl\n\tpopl %[f]" : "+a"(a), [f] "+r"(f) : : "cc");
            v[1] = a & 0xffff;
            emit(o, in & 2 ? "aaa+a" : "aaa", 16, 2, v, f, F_AF | F_CF);
            a = ax[i]; f = fin;
            __asm__ volatile("pushl %[f]\n\tpopfl\n\taas\n\tpushfl\n\tpopl %[f]" : "+a"(a), [f] "+r"(f) : : "cc");
            v[1] = a & 0xffff;
            emit(o, in & 2 ? "aas+a" : "aas", 16, 2, v, f, F_AF | F_CF);
            if (in)
                continue;
            /* AAM and AAD define SF, ZF and PF; OF, AF and CF are undefined. */
            a = ax[i]; f = fin;
            __asm__ volatile("pushl %[f]\n\tpopfl\n\taam\n\tpushfl\n\tpopl %[f]" : "+a"(a), [f] "+r"(f) : : "cc");
            v[1] = a & 0xffff;
            emit(o, "aam", 16, 2, v, f, F_SF | F_ZF | F_PF);
            a = ax[i]; f = fin;
            __asm__ volatile("pushl %[f]\n\tpopfl\n\taam $16\n\tpushfl\n\tpopl %[f]" : "+a"(a), [f] "+r"(f) : : "cc");
            v[1] = a & 0xffff;
            emit(o, "aam16", 16, 2, v, f, F_SF | F_ZF | F_PF);
            a = ax[i]; f = fin;
            __asm__ volatile("pushl %[f]\n\tpopfl\n\taad\n\tpushfl\n\tpopl %[f]" : "+a"(a), [f] "+r"(f) : : "cc");
            v[1] = a & 0xffff;
            emit(o, "aad", 16, 2, v, f, F_SF | F_ZF | F_PF);
            a = ax[i]; f = fin;
            __asm__ volatile("pushl %[f]\n\tpopfl\n\taad $7\n\tpushfl\n\tpopl %[f]" : "+a"(a), [f] "+r"(f) : : "cc");
            v[1] = a & 0xffff;
            emit(o, "aad7", 16, 2, v, f, F_SF | F_ZF | F_PF);
        }
}

/* ---- bit operations ---- */

static void run_bits(struct kernel_out *o)
{
    static const u32 vals[] = {0x00000000, 0x00000001, 0x80000000, 0x00f0f000, 0xffffffff};
    static const u32 bitno[] = {0, 5, 31, 36};
    for (unsigned i = 0; i < sizeof vals / sizeof vals[0]; i++) {
        for (unsigned j = 0; j < sizeof bitno / sizeof bitno[0]; j++) {
            /* The bit tests define only CF; the register forms take the bit number modulo 32. */
            u32 b = bitno[j], a, f, v[3] = {vals[i], b, 0};
#define BT_REG(insn)                                                                                  \
    a = vals[i]; f = flags_in(0);                                                                    \
    __asm__ volatile("pushl %[f]\n\tpopfl\n\t" insn " %k[b], %k[a]\n\tpushfl\n\tpopl %[f]"            \
                     : [a] "+r"(a), [f] "+r"(f) : [b] "r"(b) : "cc");                                  \
    v[2] = a;                                                                                        \
    emit(o, insn, 32, 3, v, f, F_CF);
            BT_REG("btl") BT_REG("btsl") BT_REG("btrl") BT_REG("btcl")
            /* The memory form with a register bit number addresses beyond the operand. */
            u32 mem[4] = {0x0f0f0f0f, vals[i], 0x12345678, 0};
            f = flags_in(0);
            __asm__ volatile("pushl %[f]\n\tpopfl\n\tbtcl %k[b], %[m]\n\tpushfl\n\tpopl %[f]"
                             : [m] "+m"(mem[1]), [f] "+r"(f) : [b] "r"(b) : "cc", "memory");
            u32 vm[4] = {vals[i], b, mem[1], mem[2]};
            emit(o, "btcl-mem", 32, 4, vm, f, F_CF);
            f = flags_in(0);
            __asm__ volatile("pushl %[f]\n\tpopfl\n\tbtsw %w[b], %[m]\n\tpushfl\n\tpopl %[f]"
                             : [m] "+m"(mem[1]), [f] "+r"(f) : [b] "r"(b) : "cc", "memory");
            vm[2] = mem[1]; vm[3] = mem[2];
            emit(o, "btsw-mem", 32, 4, vm, f, F_CF);
        }
        u32 a = vals[i], f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\tbtsl $33, %k[a]\n\tpushfl\n\tpopl %[f]"
                         : [a] "+r"(a), [f] "+r"(f) : : "cc");
        u32 v[2] = {vals[i], a};
        emit(o, "btsl-imm", 32, 2, v, f, F_CF);
        /* BSF and BSR define ZF only; the destination is undefined for a zero source, so it is
           printed only when the source has a bit set. */
        u32 r = 0x5a5a5a5a;
        f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\tbsfl %k[s], %k[r]\n\tpushfl\n\tpopl %[f]"
                         : [r] "+r"(r), [f] "+r"(f) : [s] "r"(vals[i]) : "cc");
        v[1] = vals[i] ? r : 0;
        emit(o, "bsfl", 32, 2, v, f, F_ZF);
        r = 0x5a5a5a5a;
        f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\tbsrl %k[s], %k[r]\n\tpushfl\n\tpopl %[f]"
                         : [r] "+r"(r), [f] "+r"(f) : [s] "r"(vals[i]) : "cc");
        v[1] = vals[i] ? r : 0;
        emit(o, "bsrl", 32, 2, v, f, F_ZF);
        r = 0x5a5a;
        f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\tbsrw %w[s], %w[r]\n\tpushfl\n\tpopl %[f]"
                         : [r] "+r"(r), [f] "+r"(f) : [s] "r"(vals[i] >> 4) : "cc");
        v[1] = (vals[i] >> 4) & 0xffff ? r & 0xffff : 0;
        emit(o, "bsrw", 32, 2, v, f, F_ZF);
    }
}

/* ---- string operations with REP, both directions ---- */

static unsigned char str_src[64], str_dst[64];

static u32 sum_bytes(const unsigned char *p, int n)
{
    u32 s = 0;
    for (int i = 0; i < n; i++)
        s = (s << 3 | s >> 29) ^ p[i];
    return s;
}

static void str_reset(void)
{
    for (int i = 0; i < 64; i++) {
        str_src[i] = (unsigned char)(i * 7 + 1);
        str_dst[i] = (unsigned char)(0xa0 + i);
    }
}

/* Results of one string instruction: the registers relative to where they started, the count
   left, the flags (all defined by CMPS and SCAS, unchanged by the others) and the buffers. */
static void str_emit(struct kernel_out *o, const char *name, u32 s, u32 d, u32 c, u32 f, u32 s0, u32 d0)
{
    u32 v[5] = {s - s0, d - d0, c, sum_bytes(str_dst, 64), sum_bytes(str_src, 64)};
    emit(o, name, 32, 5, v, f, F_ARITH);
}

#define STR_RUN(name, insn, setup, count, back)                                                       \
    do {                                                                                             \
        str_reset();                                                                                 \
        setup;                                                                                       \
        u32 s0 = (u32)(back ? &str_src[47] : &str_src[8]), d0 = (u32)(back ? &str_dst[47] : &str_dst[8]); \
        u32 s = s0, d = d0, c = count, f = flags_in(0) | (back ? F_DF : 0), a = 0x41;               \
        __asm__ volatile("pushl %[f]\n\tpopfl\n\t" insn "\n\tpushfl\n\tpopl %[f]\n\tcld"            \
                         : "+S"(s), "+D"(d), "+c"(c), "+a"(a), [f] "+r"(f) : : "cc", "memory");        \
        str_emit(o, name, s, d, c, f & ~F_DF, s0, d0);                                               \
        u32 va[1] = {a};                                                                             \
        emit(o, name, 32, 1, va, 0, 0);                                                              \
    } while (0)

static void run_strings(struct kernel_out *o)
{
    STR_RUN("movsb", "rep movsb", (void)0, 13, 0);
    STR_RUN("movsb-d", "rep movsb", (void)0, 13, 1);
    STR_RUN("movsw", "rep movsw", (void)0, 5, 0);
    STR_RUN("movsw-d", "rep movsw", (void)0, 5, 1);
    STR_RUN("movsl", "rep movsl", (void)0, 3, 0);
    STR_RUN("movsl-d", "rep movsl", (void)0, 3, 1);
    STR_RUN("movsb0", "rep movsb", (void)0, 0, 0);
    STR_RUN("stosb", "rep stosb", (void)0, 9, 0);
    STR_RUN("stosl-d", "rep stosl", (void)0, 4, 1);
    STR_RUN("lodsw", "rep lodsw", (void)0, 4, 0);
    STR_RUN("lodsb-d", "lodsb", (void)0, 1, 1);
    /* CMPS and SCAS stop at the first difference or match. */
    STR_RUN("cmpsb", "repe cmpsb", (str_dst[12] = str_src[12], str_dst[8] = str_src[8], str_dst[9] = str_src[9]), 10, 0);
    STR_RUN("cmpsb-d", "repe cmpsb", (str_dst[47] = str_src[47], str_dst[46] = str_src[46]), 10, 1);
    STR_RUN("cmpsw-ne", "repne cmpsw", (str_dst[14] = str_src[14], str_dst[15] = str_src[15]), 10, 0);
    STR_RUN("scasb", "repne scasb", (str_dst[13] = 0x41), 20, 0);
    STR_RUN("scasb-d", "repne scasb", (str_dst[40] = 0x41), 20, 1);
    STR_RUN("scasb-none", "repne scasb", (void)0, 6, 0);
    STR_RUN("scasl-e", "repe scasl", (str_dst[8] = 0x41, str_dst[9] = 0, str_dst[10] = 0, str_dst[11] = 0), 5, 0);
    STR_RUN("cmpsl", "cmpsl", (void)0, 0, 0);
}

/* ---- ENTER and LEAVE with nesting levels ---- */

/* ENTER with level n copies n-1 frame pointers from the old frame, then pushes its own. The old
   frame is a fake one made here, so the copied values are known; what is printed is the stack
   and frame pointers relative to the start and the words ENTER stored. */
#define ENTER_RUN(insn, level, leave, w, name)                                                        \
    do {                                                                                             \
        u32 frame[8] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666,     \
                        0x77777777, 0x88888888};                                                     \
        u32 stack[16], res[4];                                                                      \
        for (int k = 0; k < 16; k++)                                                                 \
            stack[k] = 0;                                                                            \
        u32 ebp0 = (u32)&frame[8], esp0 = (u32)&stack[16];                                           \
        __asm__ volatile("pushl %%ebp\n\tmovl %%esp, %%edx\n\tmovl %[sp], %%esp\n\tmovl %[bp], %%ebp\n\t" \
                         insn "\n\tmovl %%esp, 0(%[r])\n\tmovl %%ebp, 4(%[r])\n\t" leave             \
                         "\n\tmovl %%esp, 8(%[r])\n\tmovl %%ebp, 12(%[r])\n\tmovl %%edx, %%esp\n\tpopl %%ebp" \
                         : : [sp] "r"(esp0), [bp] "r"(ebp0), [r] "S"(res) : "edx", "memory");        \
        u32 v[8] = {level, res[0] - esp0, res[1] - esp0, res[2] - esp0, res[3] - ebp0,               \
                    stack[15], stack[14], stack[13]};                                                \
        if (w) {                                                                                     \
            for (int k = 1; k < 5; k++)                                                              \
                v[k] &= 0xffff;                                                                      \
            unsigned short *h = (unsigned short *)stack;                                             \
            v[5] = h[31]; v[6] = h[30]; v[7] = h[29];                                                \
        }                                                                                            \
        for (int k = 5; k < 8; k++)                                                                  \
            if (enter_slot_holds_pointer(level, k - 5))                                              \
                v[k] = frame_word(v[k], esp0, ebp0, w ? 0xffff : 0xffffffff);                         \
        emit(o, name, 32, 8, v, 0, 0);                                                               \
    } while (0)

/* A word ENTER stored: a frame pointer (a stack address, shown relative to the stack it points into
   with 0xe0000000 or 0xb0000000 above it, so the line does not depend on where the stack is) or
   a value copied from the fake frame. */
static u32 frame_word(u32 x, u32 esp0, u32 ebp0, u32 m)
{
    if (((esp0 - x) & m) <= 64)
        return 0xe0000000u | ((esp0 - x) & m);
    if (((ebp0 - x) & m) <= 64)
        return 0xb0000000u | ((ebp0 - x) & m);
    return x;
}

/* Which of the words ENTER stored holds a frame pointer: the first the old frame pointer, the one
   after the copied ones the new frame. The others are copies from the fake frame or untouched and
   are shown as they are: a copied 0x8888 can lie within 64 of where the stack happens to be in its
   low 16 bits, and would then read as a stack address. */
static int enter_slot_holds_pointer(u32 level, int slot)
{
    level %= 32;
    return slot == 0 || (level > 0 && (u32)slot == level);
}

static void run_enter(struct kernel_out *o)
{
    ENTER_RUN("enterl $8, $0", 0, "leavel", 0, "enterl");
    ENTER_RUN("enterl $8, $1", 1, "leavel", 0, "enterl");
    ENTER_RUN("enterl $4, $2", 2, "leavel", 0, "enterl");
    ENTER_RUN("enterl $0, $4", 4, "leavel", 0, "enterl");
    ENTER_RUN("enterl $2, $33", 33, "leavel", 0, "enterl"); /* the level is taken modulo 32 */
    ENTER_RUN("enterw $6, $0", 0, "leavew", 1, "enterw");
    ENTER_RUN("enterw $6, $3", 3, "leavew", 1, "enterw");
}

/* ---- conditions, exchanges and conversions ---- */

/* The flags for pattern p (0-31): CF, PF, ZF, SF and OF from its five bits. */
static u32 pattern_flags(u32 p)
{
    return flags_in(p & 1) | (p & 2 ? F_PF : 0) | (p & 4 ? F_ZF : 0) | (p & 8 ? F_SF : 0) | (p & 16 ? F_OF : 0);
}

#define CONDITION(cc)                                                                                \
    static void k_set##cc(struct kernel_out *o)                                                      \
    {                                                                                                \
        u32 set = 0, moved = 0;                                                                      \
        for (u32 p = 0; p < 32; p++) {                                                               \
            u32 f = pattern_flags(p), r = 0, m = 0x1111;                                             \
            __asm__ volatile("pushl %[f]\n\tpopfl\n\tset" #cc " %b[r]\n\tcmov" #cc "l %[s], %[m]"  \
                             : [r] "+q"(r), [m] "+r"(m) : [f] "r"(f), [s] "r"(0x2222u) : "cc");       \
            set |= (r & 1) << p;                                                                     \
            moved |= (u32)(m == 0x2222u) << p;                                                            \
        }                                                                                            \
        u32 v[2] = {set, moved};                                                                     \
        emit(o, "set/cmov" #cc, 32, 2, v, 0, 0);                                                     \
    }
CONDITION(o) CONDITION(no) CONDITION(b) CONDITION(ae) CONDITION(e) CONDITION(ne) CONDITION(be)
CONDITION(a) CONDITION(s) CONDITION(ns) CONDITION(p) CONDITION(np) CONDITION(l) CONDITION(ge)
CONDITION(le) CONDITION(g)

static void run_misc(struct kernel_out *o)
{
    /* SETcc and CMOVcc over every combination of the five condition flags: one bit per pattern. */
    k_seto(o); k_setno(o); k_setb(o); k_setae(o); k_sete(o); k_setne(o); k_setbe(o); k_seta(o);
    k_sets(o); k_setns(o); k_setp(o); k_setnp(o); k_setl(o); k_setge(o); k_setle(o); k_setg(o);
    static const u32 vals[] = {0x00000000, 0x0000007f, 0x00008080, 0x80000001, 0xfedcba98};
    for (unsigned i = 0; i < sizeof vals / sizeof vals[0]; i++) {
        u32 x = vals[i], a, b, f, v[4];
        /* XADD sets the flags of the addition; CMPXCHG those of the comparison. */
        a = x; b = 0x7fffff81; f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\txaddl %[b], %[a]\n\tpushfl\n\tpopl %[f]"
                         : [a] "+r"(a), [b] "+r"(b), [f] "+r"(f) : : "cc");
        v[0] = x; v[1] = a; v[2] = b;
        emit(o, "xaddl", 32, 3, v, f, F_ARITH);
        a = x & 0xff; b = 0x81; f = flags_in(1);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\txaddb %b[b], %b[a]\n\tpushfl\n\tpopl %[f]"
                         : [a] "+q"(a), [b] "+q"(b), [f] "+r"(f) : : "cc");
        v[0] = x & 0xff; v[1] = a; v[2] = b;
        emit(o, "xaddb", 32, 3, v, f, F_ARITH);
        for (u32 eq = 0; eq < 2; eq++) {
            u32 mem = x, acc = eq ? x : x ^ 0x10, src = 0x13579bdf;
            f = flags_in(0);
            __asm__ volatile("pushl %[f]\n\tpopfl\n\tcmpxchgl %[s], %[m]\n\tpushfl\n\tpopl %[f]"
                             : [m] "+m"(mem), "+a"(acc), [f] "+r"(f) : [s] "r"(src) : "cc", "memory");
            v[0] = x; v[1] = mem; v[2] = acc;
            emit(o, "cmpxchgl", 32, 3, v, f, F_ARITH);
            u32 mem16 = x, acc16 = eq ? x : x + 1;
            f = flags_in(0);
            __asm__ volatile("pushl %[f]\n\tpopfl\n\tcmpxchgw %w[s], %[m]\n\tpushfl\n\tpopl %[f]"
                             : [m] "+m"(mem16), "+a"(acc16), [f] "+r"(f) : [s] "r"(src) : "cc", "memory");
            v[0] = x; v[1] = mem16; v[2] = acc16;
            emit(o, "cmpxchgw", 32, 3, v, f, F_ARITH);
            /* CMPXCHG8B defines ZF only. */
            unsigned long long q = (unsigned long long)~x << 32 | x;
            u32 lo = eq ? x : 1, hi = ~x, bl = 0xaaaa5555, ch = 0x5555aaaa;
            f = flags_in(0);
            __asm__ volatile("pushl %[f]\n\tpopfl\n\tcmpxchg8b %[q]\n\tpushfl\n\tpopl %[f]"
                             : [q] "+m"(q), "+a"(lo), "+d"(hi), [f] "+r"(f)
                             : "b"(bl), "c"(ch) : "cc", "memory");
            u32 v8[4] = {(u32)q, (u32)(q >> 32), lo, hi};
            emit(o, "cmpxchg8b", 32, 4, v8, f, F_ZF);
        }
        /* Conversions and byte order change no flag. */
        a = x;
        __asm__ volatile("bswapl %0" : "+r"(a));
        v[0] = x; v[1] = a;
        emit(o, "bswapl", 32, 2, v, 0, 0);
        a = x; b = 0x12345678;
        __asm__ volatile("cbtw" : "+a"(a));
        v[1] = a;
        emit(o, "cbw", 32, 2, v, 0, 0);
        a = x;
        __asm__ volatile("cwtl" : "+a"(a));
        v[1] = a;
        emit(o, "cwde", 32, 2, v, 0, 0);
        a = x;
        __asm__ volatile("cwtd" : "+a"(a), "+d"(b));
        v[1] = b;
        emit(o, "cwd", 32, 2, v, 0, 0);
        a = x;
        __asm__ volatile("cltd" : "+a"(a), "=d"(b));
        v[1] = b;
        emit(o, "cdq", 32, 2, v, 0, 0);
        __asm__ volatile("movsbl %b1, %0" : "=r"(a) : "q"(x));
        __asm__ volatile("movswl %w1, %0" : "=r"(b) : "r"(x));
        v[1] = a; v[2] = b;
        __asm__ volatile("movzbw %b1, %w0" : "=r"(a) : "q"(x), "0"(0xdead0000u));
        v[3] = a;
        emit(o, "movsx/zx", 32, 4, v, 0, 0);
        /* LAHF and SAHF move SF, ZF, AF, PF and CF through AH. */
        a = x << 8; f = flags_in(0);
        __asm__ volatile("pushl %[f]\n\tpopfl\n\tsahf\n\tcmc\n\tlahf\n\tpushfl\n\tpopl %[f]"
                         : "+a"(a), [f] "+r"(f) : : "cc");
        v[1] = a;
        emit(o, "sahf/cmc/lahf", 32, 2, v, f, F_ARITH);
    }
}

/* An indirect call that goes to many places in turn, as an interpreter's dispatch does: sixteen
   steps, each folding the running value its own way, chosen by the value itself. Past its first
   few hundred rounds such a call site is found by the jump cache rather than chained; a wrong
   block served there changes the value. */
static u32 step_add(u32 x) { return x + 0x9e3779b9u; }
static u32 step_sub(u32 x) { return x - 0x7f4a7c15u; }
static u32 step_xor(u32 x) { return x ^ 0xa5a5a5a5u; }
static u32 step_mul(u32 x) { return x * 0x01000193u; }
static u32 step_rol(u32 x) { return x << 7 | x >> 25; }
static u32 step_ror(u32 x) { return x >> 11 | x << 21; }
static u32 step_not(u32 x) { return ~x; }
static u32 step_neg(u32 x) { return 0u - x; }
static u32 step_shr(u32 x) { return x ^ x >> 13; }
static u32 step_shl(u32 x) { return x ^ x << 5; }
static u32 step_swap(u32 x) { return x >> 16 | x << 16; }
static u32 step_or(u32 x) { return (x | 0x00100001u) + 3; }
static u32 step_and(u32 x) { return (x & 0xfff0fff0u) ^ 0x1234u; }
static u32 step_dec(u32 x) { return x - 1; }
static u32 step_twice(u32 x) { return x + x + 1; }
static u32 step_mix(u32 x) { return (x ^ 0x5bd1e995u) * 9; }
static u32 (*const steps[16])(u32) = {step_add, step_sub, step_xor, step_mul, step_rol, step_ror,
                                      step_not, step_neg, step_shr, step_shl, step_swap, step_or,
                                      step_and, step_dec, step_twice, step_mix};

static void run_dispatch(struct kernel_out *o)
{
    u32 x = 1, v[2];
    for (u32 round = 1; round <= 4096; round++) {
        x = steps[(x ^ x >> 9 ^ round) & 15](x);
        if ((round & 1023) == 0) {
            v[0] = round;
            v[1] = x;
            emit(o, "dispatch", 32, 2, v, 0, 0);
        }
    }
}

#ifndef KERNELS_NATIVE
/* REP MOVSB with each address size, written so that the lines are the same in every mode: 16-bit
   addressing wraps SI at 64 KB (reading offsets 0xfffe, 0xffff, 0 and 1 of the data segment) and
   keeps the upper halves of ESI, EDI and ECX. Guest only: the host process cannot map the low
   64 KB that 16-bit addressing reaches. */
#ifdef GUEST_CODE16
#define ADDR16 ""
#define ADDR32 "addr32 "
#else
#define ADDR16 "addr16 "
#define ADDR32 ""
#endif

static void address_emit(struct kernel_out *o, const char *name, u32 s, u32 d, u32 c, u32 d0, const unsigned char *b)
{
    u32 v[4] = {s, d - d0, c, (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3]};
    emit(o, name, 32, 4, v, 0, 0);
}

static void run_address_sizes(struct kernel_out *o)
{
    unsigned char buf[8];
    for (int back = 0; back < 2; back++) {
        u32 d0 = 0x77770000u | ((u32)&buf[back ? 3 : 0] & 0xffff);
        u32 s = back ? 0x12340001u : 0x1234fffeu, d = d0, c = 0x55550004u;
        __asm__ volatile("pushfl\n\ttestl %[b], %[b]\n\tjz 1f\n\tstd\n1:\t" ADDR16 "rep movsb\n\tpopfl"
                         : "+S"(s), "+D"(d), "+c"(c) : [b] "r"(back) : "cc", "memory");
        address_emit(o, back ? "cpu-selftest: a16 rep movsb down, wrapping" : "cpu-selftest: a16 rep movsb up, wrapping",
                     s, d, c, d0, buf);
    }
    for (int back = 0; back < 2; back++) {
        u32 d0 = (u32)&buf[back ? 7 : 4];
        u32 s = (u32)&str_src[back ? 20 : 16], d = d0, c = 4;
        str_reset();
        __asm__ volatile("pushfl\n\ttestl %[b], %[b]\n\tjz 1f\n\tstd\n1:\t" ADDR32 "rep movsb\n\tpopfl"
                         : "+S"(s), "+D"(d), "+c"(c) : [b] "r"(back) : "cc", "memory");
        address_emit(o, back ? "cpu-selftest: a32 rep movsb down" : "cpu-selftest: a32 rep movsb up", s - (u32)str_src,
                     d, c, d0, &buf[4]);
    }
}
#endif

void cpu_kernels(struct kernel_out *o)
{
    o->len = 0;
    system_flags = read_flags() & ~(F_ARITH | F_DF | 0x100u);
    run_alu(o);
    run_carry_chains(o);
    run_carry_after_branches(o);
    run_shifts(o);
    run_double_shifts(o);
    run_muldiv(o);
    run_bcd(o);
    run_bits(o);
    run_strings(o);
    run_enter(o);
    run_misc(o);
    run_dispatch(o);
#ifndef KERNELS_NATIVE
    run_address_sizes(o);
#endif
}
