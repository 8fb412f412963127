// 64-bit arithmetic helpers the code generator offers to generated code: shifts (count taken
// modulo 64) and signed/unsigned division and remainder through the compiler's routines.
#include "tcg/tcg.h"

uint64_t tcg_helper_shl_i64(uint64_t value, int64_t count)
{
    return value << (count & 63);
}

uint64_t tcg_helper_shr_i64(uint64_t value, int64_t count)
{
    return value >> (count & 63);
}

int64_t tcg_helper_sar_i64(int64_t value, int64_t count)
{
    return value >> (count & 63);
}

int64_t tcg_helper_div_i64(int64_t a, int64_t b)
{
    return a / b;
}

int64_t tcg_helper_rem_i64(int64_t a, int64_t b)
{
    return a % b;
}

uint64_t tcg_helper_divu_i64(uint64_t a, uint64_t b)
{
    return a / b;
}

uint64_t tcg_helper_remu_i64(uint64_t a, uint64_t b)
{
    return a % b;
}
