// A rotate by a constant, which the translator writes as two shifts of one value and an or,
// becomes the host's rotate; shapes that only look like one keep their shifts.
#include <algorithm>

#include "tcg_test.h"

namespace {

using RotateTest = TcgTest;

uint32_t rotl(uint32_t x, uint32_t n)
{
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
}

struct RotateCase {
    const char *what;
    TcgOpcode first, second;    // x shifted by k into p, then by m into y
    uint32_t k, m;
    bool same_count_temp;       // the second shift reuses the first's count temporary
    bool or_swapped;            // or reads (p, y) instead of (y, p)
    bool p_read_after;          // p is read again after the or
    bool x_is_global;           // the source is global g1, shifted in place the second time
    bool rotates;               // the host code holds a rotate instead of the shifts
};

constexpr TcgOpcode L = TCG_OP_SHL_I32, R = TCG_OP_SHR_I32;

const RotateCase kCases[] = {
    {"right by 6", R, L, 6, 26, false, false, false, false, true},
    {"left by 7", L, R, 7, 25, false, false, false, false, true},
    {"or operands the other way", R, L, 13, 19, false, true, false, false, true},
    {"by 16 with one count", R, L, 16, 16, true, false, false, false, true},
    {"a global rotated in place", R, L, 2, 30, false, false, false, true, true},
    {"counts that do not make 32", R, L, 6, 25, false, false, false, false, false},
    {"the first shift's result read again", L, R, 10, 22, false, false, true, false, false},
    {"both shifts the same way", L, L, 10, 22, false, false, false, false, false},
};

TEST_F(RotateTest, ConstantRotatesAgreeWithTheirShiftsAndUseTheHostsRotate)
{
    const uint32_t values[] = {0x80000001u, 0x12345678u, 0xdeadbeefu, 0, 0xffffffffu};
    for (const RotateCase &c : kCases)
        for (uint32_t v : values) {
            tcg_test_setup();
            tcg_begin_block(&tcg_ctx);
            test_env.g[1] = v;
            test_env.g[4] = 1000;
            const int x = c.x_is_global ? tcg_g[1] : tcg_new_temp32(0);
            if (!c.x_is_global)
                tcg_emit_op(TCG_OP_MOV_I32, x, tcg_g[1]);
            const int p = tcg_new_temp32(0), y = c.x_is_global ? x : tcg_new_temp32(0);
            const int kc = tcg_const_temp32(c.k);
            tcg_emit_op(c.first, p, x, kc);
            int mc = kc;
            if (!c.same_count_temp) {
                mc = tcg_new_temp32(0);
                tcg_emit_op(TCG_OP_MOVI_I32, mc, c.m);
            }
            tcg_emit_op(c.second, y, x, mc);
            if (c.or_swapped)
                tcg_emit_op(TCG_OP_OR_I32, y, p, y);
            else
                tcg_emit_op(TCG_OP_OR_I32, y, y, p);
            tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], y);
            if (c.p_read_after)
                tcg_emit_op(TCG_OP_ADD_I32, tcg_g[3], p, tcg_g[4]);
            if (!c.x_is_global)
                tcg_emit_op(TCG_OP_MOV_I32, tcg_g[5], x); // the source stays readable
            tcg_emit_op(TCG_OP_EXIT_TB, 0);

            auto shift = [](int opc, uint32_t a, uint32_t n) {
                return opc == TCG_OP_SHL_I32 ? a << (n & 31) : a >> (n & 31);
            };
            const uint32_t pv = shift(c.first, v, c.k), want = shift(c.second, v, c.m) | pv;
            uint8_t *code = test_code_buffer();
            const int size = test_generate(code);
            test_run();
            EXPECT_EQ(test_env.g[2], want) << c.what << " of " << std::hex << v;
            if (c.rotates) {
                EXPECT_EQ(want, rotl(v, c.first == TCG_OP_SHL_I32 ? c.k : 32 - c.k)) << c.what;
            }
            if (c.p_read_after) {
                EXPECT_EQ(test_env.g[3], pv + 1000) << c.what;
            }
            if (c.x_is_global) {
                EXPECT_EQ(test_env.g[1], want) << c.what;
            } else {
                EXPECT_EQ(test_env.g[5], v) << c.what;
            }

            const std::vector<std::string> text = test_objdump(code, size_t(size));
            if (text.empty())
                continue; // no objdump: the values alone
            auto has = [&](const char *mnemonic) {
                return std::any_of(text.begin(), text.end(),
                                   [&](const std::string &t) { return t.rfind(mnemonic, 0) == 0; });
            };
            const bool rotated = has("ror ") || has("rol ");
            EXPECT_EQ(rotated, c.rotates) << c.what;
            if (c.rotates) {
                EXPECT_FALSE(has("shl ") || has("shr ")) << c.what;
            }
        }
}

} // namespace
