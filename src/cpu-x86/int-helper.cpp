// Integer helpers: division with its divide-error rules, rotate through carry, the decimal and
// ASCII adjustments, bit scans and counts, CRC-32C, CMPXCHG8B and BOUND.
#include <array>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"
#include "exec/softmmu.h"
#include "exec/tb.h"

namespace {

[[noreturn]] void divide_error(X86CPUState *env)
{
    x86_raise_exception(env, EXCP00_DIVZ);
}

// The divide error of an inline division: its block's state restored to the instruction from
// the out-of-line call's host address first.
[[noreturn]] void divide_error_from(X86CPUState *env, uintptr_t host_pc)
{
    if (TranslatedBlock *tb = tb_find_by_host_pc(host_pc))
        tb_restore_state(tb, env, host_pc);
    divide_error(env);
}

// The quotient in the low half (eax) and the remainder in the high half (edx).
uint64_t quotient_and_remainder(uint32_t q, uint32_t r) { return uint64_t(r) << 32 | q; }

// The out-of-line call's address in its block: a point inside the division's code.
#define DIVISION_RETADDR (uintptr_t(__builtin_return_address(0)) - 1)

// (count AND 31) modulo 17 for words and modulo 9 for bytes.
constexpr std::array<uint8_t, 32> rcl_counts(unsigned modulus)
{
    std::array<uint8_t, 32> t{};
    for (unsigned i = 0; i < 32; i++)
        t[i] = (uint8_t)(i % modulus);
    return t;
}

template <int W> uint32_t reduce_count(uint32_t count)
{
    if constexpr (W == 32)
        return count & 31;
    else
        return rcl_count_table[W == 16 ? 0 : 1][count & 31];
}

template <int W> constexpr uint32_t width_mask = W == 32 ? 0xffffffffu : (1u << W) - 1;

template <int W, bool Left> uint32_t rotate_through_carry(uint32_t value, uint32_t count)
{
    X86CPUState *env = cpu_current;
    const uint32_t c = reduce_count<W>(count);
    if (c == 0) {
        env->cc_tmp = (uint32_t)-1;
        return value;
    }
    const uint32_t f = x86_cc_compute_all(env, env->cc_op);
    const uint32_t v = value & width_mask<W>;
    const uint32_t cf = f & CC_C;
    uint32_t result, new_cf;
    if (Left) {
        result = (v << c) | (cf << (c - 1));
        if (c > 1)
            result |= v >> (W + 1 - c);
        new_cf = (v >> (W - c)) & 1;
    } else {
        result = (v >> c) | (cf << (W - c));
        if (c > 1)
            result |= v << (W + 1 - c);
        new_cf = (v >> (c - 1)) & 1;
    }
    const uint32_t of = ((v ^ result) >> (W - 1)) & 1 ? CC_O : 0;
    env->cc_tmp = (f & ~(CC_C | CC_O)) | of | new_cf;
    return result;
}

uint32_t al(const X86CPUState *env)
{
    return env->regs[R_EAX] & 0xff;
}

void set_al(X86CPUState *env, uint32_t v)
{
    env->regs[R_EAX] = (env->regs[R_EAX] & ~0xffu) | (v & 0xff);
}

uint32_t result_flags(uint32_t al)
{
    return (al == 0 ? CC_Z : 0) | parity_table[al] | (al & CC_S);
}

// AAA and AAS: a low digit above 9 (or a pending half carry) moves 6 into or out of AL and a
// carry into or out of AH; AL keeps only its low digit either way.
template <bool Subtract> void ascii_adjust()
{
    X86CPUState *env = cpu_current;
    uint32_t f = x86_cc_compute_all(env, env->cc_op);
    uint32_t a = al(env), ah = (env->regs[R_EAX] >> 8) & 0xff;
    if ((a & 0xf) > 9 || (f & CC_A)) {
        if constexpr (Subtract) {
            ah = (ah - 1 - (a < 6)) & 0xff;
            a = (a - 6) & 0x0f;
        } else {
            ah = (ah + 1 + (a > 0xf9)) & 0xff;
            a = (a + 6) & 0x0f;
        }
        f |= CC_C | CC_A;
    } else {
        a &= 0x0f;
        f &= ~(CC_C | CC_A);
    }
    env->regs[R_EAX] = (env->regs[R_EAX] & ~0xffffu) | (ah << 8) | a;
    env->cc_src = f;
}

// BOUND: the signed index against the signed pair of bounds at address, each of T's width.
template <typename T> void check_bound(uint32_t address, uint32_t index)
{
    X86CPUState *env = cpu_current;
    const int mode = x86_mmu_index(env);
    auto load = [&](uint32_t a) { return sizeof(T) == 2 ? mmu_load_u16(a, mode) : mmu_load_u32(a, mode); };
    int32_t low = (T)load(address);
    int32_t high = (T)load(address + sizeof(T));
    int32_t i = (T)index;
    if (i < low || i > high)
        x86_raise_exception(env, EXCP05_BOUND);
}

} // namespace

const std::array<std::array<uint8_t, 32>, 2> rcl_count_table = {rcl_counts(17), rcl_counts(9)};



void divb_AL(uint32_t divisor)
{
    X86CPUState *env = cpu_current;
    uint32_t num = env->regs[R_EAX] & 0xffff, den = divisor & 0xff;
    if (den == 0)
        divide_error(env);
    uint32_t q = num / den;
    if (q > 0xff)
        divide_error(env);
    env->regs[R_EAX] = (env->regs[R_EAX] & ~0xffffu) | ((num % den) << 8) | q;
}

void idivb_AL(uint32_t divisor)
{
    X86CPUState *env = cpu_current;
    int32_t num = (int16_t)env->regs[R_EAX], den = (int8_t)divisor;
    if (den == 0)
        divide_error(env);
    int32_t q = num / den;
    if (q != (int8_t)q)
        divide_error(env);
    int32_t r = num % den;
    env->regs[R_EAX] = (env->regs[R_EAX] & ~0xffffu) | (((uint32_t)r & 0xff) << 8) | ((uint32_t)q & 0xff);
}

void divw_AX(uint32_t divisor)
{
    X86CPUState *env = cpu_current;
    uint32_t num = (env->regs[R_EAX] & 0xffff) | (env->regs[R_EDX] << 16), den = divisor & 0xffff;
    if (den == 0)
        divide_error(env);
    uint32_t q = num / den;
    if (q > 0xffff)
        divide_error(env);
    env->regs[R_EAX] = (env->regs[R_EAX] & ~0xffffu) | q;
    env->regs[R_EDX] = (env->regs[R_EDX] & ~0xffffu) | (num % den);
}

void idivw_AX(uint32_t divisor)
{
    X86CPUState *env = cpu_current;
    // 64-bit arithmetic: 0x80000000 / -1 must be a range failure, not a host trap.
    int64_t num = (int32_t)((env->regs[R_EAX] & 0xffff) | (env->regs[R_EDX] << 16)), den = (int16_t)divisor;
    if (den == 0)
        divide_error(env);
    int64_t q = num / den;
    if (q != (int16_t)q)
        divide_error(env);
    int64_t r = num % den;
    env->regs[R_EAX] = (env->regs[R_EAX] & ~0xffffu) | ((uint32_t)q & 0xffff);
    env->regs[R_EDX] = (env->regs[R_EDX] & ~0xffffu) | ((uint32_t)r & 0xffff);
}

void divl_EAX(uint32_t divisor)
{
    X86CPUState *env = cpu_current;
    const uint32_t high = env->regs[R_EDX], low = env->regs[R_EAX];
    // The quotient fits in 32 bits exactly when the high half is below the divisor, and then
    // the host's own 64-by-32 division does it (the compiler would call a 64-bit routine).
    if (divisor == 0 || high >= divisor)
        divide_error(env);
#if defined(__i386__) || defined(__x86_64__)
    uint32_t q, r;
    __asm__("divl %4" : "=a"(q), "=d"(r) : "a"(low), "d"(high), "rm"(divisor));
    env->regs[R_EAX] = q;
    env->regs[R_EDX] = r;
#else
    const uint64_t num = ((uint64_t)high << 32) | low;
    env->regs[R_EAX] = (uint32_t)(num / divisor);
    env->regs[R_EDX] = (uint32_t)(num % divisor);
#endif
}

void idivl_EAX(uint32_t divisor)
{
    X86CPUState *env = cpu_current;
    int64_t num = (int64_t)(((uint64_t)env->regs[R_EDX] << 32) | env->regs[R_EAX]);
    int64_t den = (int32_t)divisor;
    if (den == 0)
        divide_error(env);
    // -2^63 / -1 overflows the host's 64-bit division too: it can only be a range failure.
    if (num == INT64_MIN && den == -1)
        divide_error(env);
    int64_t q = num / den;
    if (q != (int32_t)q)
        divide_error(env);
    env->regs[R_EAX] = (uint32_t)q;
    env->regs[R_EDX] = (uint32_t)(num % den);
}

uint64_t x86_divl_out_of_line(uint32_t low, uint32_t high, uint32_t divisor)
{
    if (divisor == 0 || high >= divisor)
        divide_error_from(cpu_current, DIVISION_RETADDR);
    const uint64_t num = uint64_t(high) << 32 | low;
    return quotient_and_remainder(uint32_t(num / divisor), uint32_t(num % divisor));
}

uint64_t x86_idivl_out_of_line(uint32_t low, uint32_t high, uint32_t divisor)
{
    const int64_t num = int64_t(uint64_t(high) << 32 | low), den = int32_t(divisor);
    // -2^63 / -1 overflows the host's 64-bit division too: it can only be a range failure.
    if (den == 0 || (num == INT64_MIN && den == -1))
        divide_error_from(cpu_current, DIVISION_RETADDR);
    const int64_t q = num / den;
    if (q != int32_t(q))
        divide_error_from(cpu_current, DIVISION_RETADDR);
    return quotient_and_remainder(uint32_t(q), uint32_t(num % den));
}

uint32_t rclb(uint32_t value, uint32_t count) { return rotate_through_carry<8, true>(value, count); }
uint32_t rclw(uint32_t value, uint32_t count) { return rotate_through_carry<16, true>(value, count); }
uint32_t rcll(uint32_t value, uint32_t count) { return rotate_through_carry<32, true>(value, count); }
uint32_t rcrb(uint32_t value, uint32_t count) { return rotate_through_carry<8, false>(value, count); }
uint32_t rcrw(uint32_t value, uint32_t count) { return rotate_through_carry<16, false>(value, count); }
uint32_t rcrl(uint32_t value, uint32_t count) { return rotate_through_carry<32, false>(value, count); }

void daa(void)
{
    X86CPUState *env = cpu_current;
    const uint32_t f = x86_cc_compute_all(env, env->cc_op), old = al(env);
    uint32_t v = old, n = 0;
    if ((v & 0xf) > 9 || (f & CC_A)) {
        v = (v + 6) & 0xff;
        n |= CC_A;
    }
    // The second step looks at AL as it was on entry, as the processor does.
    if (old > 0x99 || (f & CC_C)) {
        v = (v + 0x60) & 0xff;
        n |= CC_C;
    }
    set_al(env, v);
    env->cc_src = n | result_flags(v);
}

void das(void)
{
    X86CPUState *env = cpu_current;
    const uint32_t f = x86_cc_compute_all(env, env->cc_op), old = al(env);
    uint32_t v = old, n = 0;
    if ((v & 0xf) > 9 || (f & CC_A)) {
        n |= CC_A;
        if (v < 6 || (f & CC_C))
            n |= CC_C;
        v = (v - 6) & 0xff;
    }
    if (old > 0x99 || (f & CC_C)) {
        v = (v - 0x60) & 0xff;
        n |= CC_C;
    }
    set_al(env, v);
    env->cc_src = n | result_flags(v);
}

void aaa(void) { ascii_adjust<false>(); }
void aas(void) { ascii_adjust<true>(); }

uint32_t bsf(uint32_t x)
{
    uint32_t n = 0;
    while (!(x & 1)) {
        x >>= 1;
        n++;
    }
    return n;
}

uint32_t bsr(uint32_t x)
{
    uint32_t n = 31;
    while (!(x & 0x80000000u)) {
        x <<= 1;
        n--;
    }
    return n;
}

uint32_t lzcnt(uint32_t x, int width)
{
    if (width == 0)
        return bsr(x);
    if (x == 0)
        return (uint32_t)width;
    return (uint32_t)width - 1 - bsr(x);
}

uint32_t popcnt(uint32_t x, int size_code)
{
    cpu_current->cc_src = x == 0 ? CC_Z : 0;
    uint32_t v = x;
    v = (v & 0x55555555) + ((v >> 1) & 0x55555555);
    v = (v & 0x33333333) + ((v >> 2) & 0x33333333);
    v = (v & 0x0f0f0f0f) + ((v >> 4) & 0x0f0f0f0f);
    v = (v & 0x00ff00ff) + ((v >> 8) & 0x00ff00ff);
    return size_code == 1 ? (v & 0xffff) : (v & 0xffff) + (v >> 16);
}

uint32_t crc32(uint32_t crc, uint32_t value, int bits)
{
    crc ^= value & (0xffffffffu >> (32 - bits));
    for (int i = 0; i < bits; i++)
        crc = (crc >> 1) ^ ((crc & 1) ? 0x82f63b78u : 0);
    return crc;
}

void cmpxchg8b(uint32_t address)
{
    X86CPUState *env = cpu_current;
    const int mode = x86_mmu_index(env);
    uint32_t f = x86_cc_compute_all(env, env->cc_op);
    uint64_t d = mmu_load_u64(address, mode | MMU_WRITE_INTENT);
    if (d == (((uint64_t)env->regs[R_EDX] << 32) | env->regs[R_EAX])) {
        mmu_store_u64(address, ((uint64_t)env->regs[R_ECX] << 32) | env->regs[R_EBX], mode);
        f |= CC_Z;
    } else {
        // The write-back makes a read-only page fault whatever the comparison gives.
        mmu_store_u64(address, d, mode);
        env->regs[R_EDX] = (uint32_t)(d >> 32);
        env->regs[R_EAX] = (uint32_t)d;
        f &= ~CC_Z;
    }
    env->cc_src = f;
}

void boundw(uint32_t address, uint32_t index) { check_bound<int16_t>(address, index); }
void boundl(uint32_t address, uint32_t index) { check_bound<int32_t>(address, index); }

