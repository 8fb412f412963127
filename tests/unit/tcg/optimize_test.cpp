// The op rewrites made before and during liveness: each op list is generated, run and checked
// against the meaning of the list as written, and its dump shows that the rewrite happened
// (or, where a copy must not be read at its source, that it did not).
#include <cstddef>
#include <functional>

#include "tcg_test.h"

namespace {

using OptimizeTest = TcgTest;

#define NOINLINE __attribute__((noinline))
// Called from generated code through its address, it changes g15 without any op naming g15, so the
// rewriter has to learn of the write from the call itself.
NOINLINE void bump_g15()
{
    test_env.g[15] += 0x100;
}

// One op list with its meaning in plain C++. The test runs each case once per row of kInputs, so
// build and expect must hold for any starting globals, with g5 as the guest address the test puts
// there.
struct RewriteCase {
    const char *name;
    // Runs right after tcg_begin_block, so temporaries are numbered from tmp0 in order of
    // creation. Those made by tcg_const_temp32 count too, and adding or reordering one changes the
    // names the dump strings look for.
    std::function<void()> build;                  // emits the ops (exit_tb follows)
    // The second array arrives as a copy of the first, so a case sets just the globals its ops
    // change. One left out is still compared, and must have kept its value.
    std::function<void(const uint32_t *, uint32_t *)> expect; // globals before -> after
    // Pieces are searched for one by one, and their order in the dump is not checked. The newline
    // closing a piece fixes its last operand: without it "g1" would also match "g15".
    const char *dump_has;                          // lines the rewritten list contains, "|" between
    // A single substring, not split at "|". It can be a bare op name to ban the op altogether, or
    // include an operand to ban one instance of it.
    const char *dump_lacks;                        // and one it must not (or null)
};

int temp() { return tcg_new_temp32(0); }
int g(int i) { return tcg_g[i]; }

const RewriteCase kCases[] = {
    {"a product whose high word is dead is a plain multiply",
     [] {
         int lo = temp(), hi = temp();
         tcg_emit_op(TCG_OP_MULU2_I32, lo, hi, g(0), g(1));
         tcg_emit_op(TCG_OP_MOV_I32, g(2), lo);
     },
     [](const uint32_t *in, uint32_t *out) { out[2] = in[0] * in[1]; },
     " mul_i32 tmp0,g0,g1\n", "mulu2"},
    {"a product whose high word is read stays whole",
     [] {
         // Differs from the case above in the read of hi alone, and that read is what must keep
         // the two-word multiply.
         int lo = temp(), hi = temp();
         tcg_emit_op(TCG_OP_MULU2_I32, lo, hi, g(0), g(1));
         tcg_emit_op(TCG_OP_MOV_I32, g(2), lo);
         tcg_emit_op(TCG_OP_MOV_I32, g(3), hi);
     },
     [](const uint32_t *in, uint32_t *out) {
         // Widened before multiplying, or the high word would be lost. Of the inputs just the
         // second row gives a nonzero high word: the third has g1 = 0xffffffff + 1 = 0, and the
         // fourth multiplies 7 by 1.
         uint64_t p = uint64_t(in[0]) * in[1];
         out[2] = uint32_t(p);
         out[3] = uint32_t(p >> 32);
     },
     " mulu2_i32 tmp0,tmp1,g0,g1\n", nullptr},
    {"a copy is read at its source",
     [] {
         int t = temp(), r = temp();
         tcg_emit_op(TCG_OP_MOV_I32, t, g(0));
         tcg_emit_op(TCG_OP_ADD_I32, r, g(1), t);
         tcg_emit_op(TCG_OP_MOV_I32, g(2), r);
         // The second reader of t. Once it and the add both read g0, the move into t has no reader
         // left and goes. The stored word is not among the globals compared here;
         // CopiedValueReachesGuestMemory checks such a store in memory.
         tcg_emit_op(TCG_OP_ORVA_ST32, t, g(5), 0);
     },
     [](const uint32_t *in, uint32_t *out) { out[2] = in[0] + in[1]; },
     " orva_st32 g0,g5,$0x0\n", " mov_i32 tmp0,g0\n"},
    {"a copy outlives a new value of its source",
     [] {
         int t = temp();
         tcg_emit_op(TCG_OP_MOV_I32, t, g(0));
         // From here g0 no longer equals t. With the second input row g0 becomes 0xacf13569 while
         // g2 must still get 0x12345678, so reading t at its source would show in the result.
         tcg_emit_op(TCG_OP_ADD_I32, g(0), g(0), g(1));
         tcg_emit_op(TCG_OP_MOV_I32, g(2), t);
     },
     [](const uint32_t *in, uint32_t *out) {
         out[0] = in[0] + in[1];
         out[2] = in[0];
     },
     " mov_i32 g2,tmp0\n", nullptr},
    {"a helper that may write globals ends copies of them",
     [] {
         int t = temp();
         tcg_emit_op(TCG_OP_MOV_I32, t, g(15));
         // The address travels as a 32-bit constant, which holds it whole where pointers are 32
         // bits wide.
         int fn = tcg_const_temp32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bump_g15)));
         tcg_emit_call(&tcg_ctx, fn, 0, 0, -1, 0, nullptr);
         // Read at g15 instead, this would give the value after the call, too large by 0x100.
         tcg_emit_op(TCG_OP_MOV_I32, g(4), t);
     },
     [](const uint32_t *in, uint32_t *out) {
         out[15] = in[15] + 0x100;
         out[4] = in[15];
     },
     " mov_i32 g4,tmp0\n", nullptr},
    {"a host store into a global's home ends copies of it",
     [] {
         int t = temp(), k = temp();
         tcg_emit_op(TCG_OP_MOV_I32, t, g(3));
         tcg_emit_op(TCG_OP_MOVI_I32, k, 0x55);
         // The op names tcg_env and a byte offset, not g3, so the overlap has to be found from the
         // offset: 3 * 4 = 12 bytes into g is the home of g3.
         tcg_emit_op(TCG_OP_ST_I32, k, tcg_env, offsetof(TestEnv, g) + 3 * 4);
         tcg_emit_op(TCG_OP_MOV_I32, g(4), t);
     },
     [](const uint32_t *in, uint32_t *out) {
         out[3] = 0x55;
         out[4] = in[3];
     },
     " mov_i32 g4,tmp0\n", nullptr},
    {"a label ends copies: the path that changed the source joins there",
     [] {
         // Made with 1 where the other cases pass 0, since its value is read beyond the label; it
         // dumps as loc0 rather than tmp0.
         int t = tcg_new_temp32(1);
         int skip = tcg_new_label();
         tcg_emit_op(TCG_OP_MOV_I32, t, g(0));
         int zero = tcg_const_temp32(0);
         // Taken for the third input row alone, where g1 is 0xffffffff + 1 = 0. In the other rows
         // g0 becomes 9, and g2 read at g0 would be 9 too.
         tcg_emit_op(TCG_OP_BRCOND_I32, g(1), zero, COND_EQ, skip);
         tcg_emit_op(TCG_OP_MOVI_I32, g(0), 9);
         tcg_emit_op(TCG_OP_SET_LABEL, skip);
         tcg_emit_op(TCG_OP_MOV_I32, g(2), t);
     },
     [](const uint32_t *in, uint32_t *out) {
         if (in[1] != 0)
             out[0] = 9;
         out[2] = in[0];
     },
     " mov_i32 g2,loc0\n", nullptr},
    {"a mask keeping every bit a byte load can set is a copy",
     [] {
         int t = temp(), r = temp(), m = temp();
         // Loads from the home of g6, 6 * 4 bytes into g. A zero-extended byte has no bit above 7,
         // so the and with 0xff cannot change it, and g2 can take tmp0 directly.
         tcg_emit_op(TCG_OP_LD8U_I32, t, tcg_env, offsetof(TestEnv, g) + 6 * 4);
         tcg_emit_op(TCG_OP_MOVI_I32, m, 0xff);
         tcg_emit_op(TCG_OP_AND_I32, r, t, m);
         tcg_emit_op(TCG_OP_MOV_I32, g(2), r);
     },
     [](const uint32_t *in, uint32_t *out) { out[2] = in[6] & 0xff; },
     " mov_i32 g2,tmp0\n", "and_i32"},
    {"a mask narrower than the loaded bits stays",
     [] {
         int t = temp(), r = temp(), m = temp();
         // Here bits 8 to 15 may be set. In the second input row g6 ends in 0x036e, so g2 must be
         // 0x6e, while dropping the mask would leave 0x36e.
         tcg_emit_op(TCG_OP_LD16U_I32, t, tcg_env, offsetof(TestEnv, g) + 6 * 4);
         tcg_emit_op(TCG_OP_MOVI_I32, m, 0xff);
         tcg_emit_op(TCG_OP_AND_I32, r, t, m);
         tcg_emit_op(TCG_OP_MOV_I32, g(2), r);
     },
     [](const uint32_t *in, uint32_t *out) { out[2] = in[6] & 0xff; },
     "and_i32", nullptr},
    {"operations on constants fold",
     [] {
         int a = temp(), b = temp(), r = temp(), s = temp();
         tcg_emit_op(TCG_OP_MOVI_I32, a, 0x80000010);
         tcg_emit_op(TCG_OP_MOVI_I32, b, 36); // counts are taken modulo 32, as the host does
         // 36 modulo 32 is 4, and shifting 0x80000010 right by 4 with the sign copied in gives
         // 0xf8000001.
         tcg_emit_op(TCG_OP_SAR_I32, r, a, b);
         tcg_emit_op(TCG_OP_MOV_I32, g(2), r);
         tcg_emit_op(TCG_OP_SUB_I32, s, b, a);
         tcg_emit_op(TCG_OP_MOV_I32, g(3), s);
     },
     [](const uint32_t *, uint32_t *out) {
         out[2] = 0xf8000001;
         out[3] = 36 - 0x80000010u;
     },
     " movi_i32 g2,$0xf8000001\n", "sar_i32"},
    {"a constant operand that changes nothing makes a copy, one that decides the result a constant",
     [] {
         int z = temp(), k = temp(), r = temp(), p = temp(), q = temp();
         tcg_emit_op(TCG_OP_MOVI_I32, z, 0);
         tcg_emit_op(TCG_OP_MOVI_I32, k, 32); // a count of 32 is one of 0, as on the host
         // The zero is the left operand here and the right one in the multiply below, so both
         // positions are tried.
         tcg_emit_op(TCG_OP_OR_I32, r, z, g(0));
         tcg_emit_op(TCG_OP_MOV_I32, g(2), r);
         tcg_emit_op(TCG_OP_MUL_I32, p, g(1), z);
         tcg_emit_op(TCG_OP_MOV_I32, g(3), p);
         tcg_emit_op(TCG_OP_SHR_I32, q, g(4), k);
         tcg_emit_op(TCG_OP_MOV_I32, g(6), q);
     },
     [](const uint32_t *in, uint32_t *out) {
         out[2] = in[0];
         out[3] = 0;
         out[6] = in[4];
     },
     " mov_i32 g2,g0\n| movi_i32 g3,$0x0\n| mov_i32 g6,g4\n", "shr_i32"},
    {"a guest register is worked on in its own register",
     [] {
         int t = temp();
         tcg_emit_op(TCG_OP_MOV_I32, t, g(0));
         // t is both input and output. Working in g0 directly is right because t goes back to g0
         // next; the later read of t for g2 must then see the difference, not the old g0.
         tcg_emit_op(TCG_OP_SUB_I32, t, t, g(1));
         tcg_emit_op(TCG_OP_MOV_I32, g(0), t);
         tcg_emit_op(TCG_OP_MOV_I32, g(2), t);
     },
     [](const uint32_t *in, uint32_t *out) {
         out[0] = in[0] - in[1];
         out[2] = in[0] - in[1];
     },
     " sub_i32 g0,g0,g1\n", nullptr},
    {"in place with the register as both operands",
     [] {
         int t = temp();
         tcg_emit_op(TCG_OP_MOV_I32, t, g(0));
         // Both inputs have to be renamed together with the output: one left as t would read a
         // temporary that no longer gets a value.
         tcg_emit_op(TCG_OP_ADD_I32, t, t, t);
         tcg_emit_op(TCG_OP_MOV_I32, g(0), t);
     },
     [](const uint32_t *in, uint32_t *out) { out[0] = in[0] * 2; },
     " add_i32 g0,g0,g0\n", nullptr},
    {"a difference plus its subtrahend is the minuend (a compare's lazy operands added up)",
     [] {
         int t = temp(), u = temp(), k = temp(), w = temp();
         tcg_emit_op(TCG_OP_MOV_I32, t, g(0));
         tcg_emit_op(TCG_OP_MOV_I32, g(8), g(1));
         tcg_emit_op(TCG_OP_SUB_I32, g(9), t, g(1));
         // g8 is a copy of g1, so this is (g0 - g1) + g1. It holds across wraparound: in the
         // second row 0x12345678 - 0x9abcdef1 is 0x77777787, and adding 0x9abcdef1 gives
         // 0x12345678 again.
         tcg_emit_op(TCG_OP_ADD_I32, u, g(9), g(8));
         tcg_emit_op(TCG_OP_MOV_I32, g(2), u);
         // A constant subtrahend, and the sum written the other way round.
         tcg_emit_op(TCG_OP_MOVI_I32, k, 0xff);
         // The same constant set a second time in another place, so the subtrahend must be
         // recognized by its value: the subtraction reads k, the sum reads g10.
         tcg_emit_op(TCG_OP_MOVI_I32, g(10), 0xff);
         tcg_emit_op(TCG_OP_SUB_I32, g(11), g(3), k);
         tcg_emit_op(TCG_OP_ADD_I32, w, g(10), g(11));
         tcg_emit_op(TCG_OP_MOV_I32, g(4), w);
     },
     [](const uint32_t *in, uint32_t *out) {
         out[8] = in[1];
         out[9] = in[0] - in[1];
         out[2] = in[0];
         out[10] = 0xff;
         out[11] = in[3] - 0xff;
         out[4] = in[3];
     },
     " mov_i32 g2,g0\n| mov_i32 g4,g3\n", "add_i32"},
    {"a minuend changed since is read from the temporary that kept it",
     [] {
         int t = temp(), u = temp();
         tcg_emit_op(TCG_OP_MOV_I32, t, g(0));
         tcg_emit_op(TCG_OP_SUB_I32, g(9), t, g(1));
         tcg_emit_op(TCG_OP_ADD_I32, g(0), g(0), g(0));
         // Equals the old g0, which now lives in t alone. The sum would have been written to tmp1,
         // hence the banned text; the doubling of g0 is an add that stays.
         tcg_emit_op(TCG_OP_ADD_I32, u, g(9), g(1));
         tcg_emit_op(TCG_OP_MOV_I32, g(2), u);
     },
     [](const uint32_t *in, uint32_t *out) {
         out[9] = in[0] - in[1];
         out[0] = in[0] * 2;
         out[2] = in[0];
     },
     " mov_i32 g2,tmp0\n", "add_i32 tmp1"},
    {"a subtrahend copied before it changed still makes the minuend (cc_src after a compare)",
     [] {
         int u = temp();
         tcg_emit_op(TCG_OP_MOV_I32, g(8), g(1));
         tcg_emit_op(TCG_OP_SUB_I32, g(9), g(0), g(1));
         tcg_emit_op(TCG_OP_ADD_I32, g(1), g(1), g(1));
         // g1 has been doubled, but g8 still holds the subtrahend used, and g0 is unchanged, so
         // the sum can be read from g0. It is the one add into a temporary here.
         tcg_emit_op(TCG_OP_ADD_I32, u, g(9), g(8));
         tcg_emit_op(TCG_OP_MOV_I32, g(2), u);
     },
     [](const uint32_t *in, uint32_t *out) {
         out[8] = in[1];
         out[9] = in[0] - in[1];
         out[1] = in[1] * 2;
         out[2] = in[0];
     },
     " mov_i32 g2,g0\n", "add_i32 tmp"},
    {"a comparison of constants is a constant, and selects one value as a copy",
     [] {
         int a = temp(), b = temp(), t = temp(), u = temp();
         tcg_emit_op(TCG_OP_MOVI_I32, a, 5);
         tcg_emit_op(TCG_OP_MOVI_I32, b, 0xfffffff0);
         tcg_emit_op(TCG_OP_SETCOND_I32, t, a, b, COND_LT); // signed: -16 is below 5
         tcg_emit_op(TCG_OP_MOV_I32, g(2), t);
         // Unsigned, 5 is below 0xfffffff0, so g3 is chosen, the opposite outcome to the signed
         // compare above. The banned "cond_i32" matches both setcond_i32 and movcond_i32.
         tcg_emit_op(TCG_OP_MOVCOND_I32, u, a, b, g(3), g(4), COND_LTU);
         tcg_emit_op(TCG_OP_MOV_I32, g(5), u);
     },
     [](const uint32_t *in, uint32_t *out) {
         out[2] = 0;
         out[5] = in[3];
     },
     " movi_i32 g2,$0x0\n| mov_i32 g5,g3\n", "cond_i32"},
    {"a subtrahend or minuend changed since keeps the sum",
     [] {
         int u = temp(), w = temp();
         tcg_emit_op(TCG_OP_SUB_I32, g(9), g(0), g(1));
         tcg_emit_op(TCG_OP_ADD_I32, g(1), g(1), g(1));
         // With the fourth row g0 = 7 and g1 = 1: g9 is 6, g1 becomes 2, and the sum is 8, not the
         // minuend 7.
         tcg_emit_op(TCG_OP_ADD_I32, u, g(9), g(1));
         tcg_emit_op(TCG_OP_MOV_I32, g(2), u);
         tcg_emit_op(TCG_OP_SUB_I32, g(10), g(3), g(4));
         tcg_emit_op(TCG_OP_ADD_I32, g(3), g(3), g(3));
         // This sum does equal the old g3, but g3 was doubled and no temporary kept the earlier
         // value, so there is nothing to copy from and the add must stay.
         tcg_emit_op(TCG_OP_ADD_I32, w, g(10), g(4));
         tcg_emit_op(TCG_OP_MOV_I32, g(5), w);
     },
     [](const uint32_t *in, uint32_t *out) {
         out[9] = in[0] - in[1];
         out[1] = in[1] * 2;
         out[2] = in[0] - in[1] + in[1] * 2;
         out[10] = in[3] - in[4];
         out[3] = in[3] * 2;
         out[5] = in[3];
     },
     " add_i32 tmp0,g9,g1\n| add_i32 tmp1,g10,g4\n", nullptr},
    {"an address add reads its input at its source past the move of the value stored",
     [] {
         int t = temp(), v = temp();
         tcg_emit_op(TCG_OP_MOV_I32, t, g(5));
         tcg_emit_op(TCG_OP_ADD_I32, t, t, tcg_const_temp32(8));
         tcg_emit_op(TCG_OP_MOV_I32, v, g(1));
         tcg_emit_op(TCG_OP_ORVA_ST32, v, t, 0);
         int u = temp(), w = temp();
         // The address is built a second time from g5, so g3 matches g1 when the store and the
         // load both reach g5 + 8.
         tcg_emit_op(TCG_OP_ADD_I32, u, g(5), tcg_const_temp32(8));
         tcg_emit_op(TCG_OP_ORVA_LD32U, w, u, 0);
         tcg_emit_op(TCG_OP_MOV_I32, g(3), w);
     },
     [](const uint32_t *in, uint32_t *out) { out[3] = in[1]; },
     " add_i32 tmp0,g5,tmp2\n| orva_st32 g1,tmp0,$0x0\n", nullptr},
    {"a zero-extending and, or an add or sub of a constant, reads a copied input at its source",
     [] {
         // (an and with another mask is no zero-extension: its copy stays)
         const struct {
             TcgOpcode opc;
             uint32_t k;
             int from, to;
         } rows[] = {{TCG_OP_AND_I32, 0xffff, 0, 2}, {TCG_OP_ADD_I32, 5, 1, 3}, {TCG_OP_SUB_I32, 3, 4, 6},
                     {TCG_OP_AND_I32, 0xff00, 7, 8}};
         // Each row makes t and then its constant, which gives the pairs tmp0 and tmp1 up to tmp6
         // and tmp7 in the dump. The last row, with mask 0xff00, must keep tmp6 as its own input.
         for (const auto &r : rows) {
             int t = temp();
             tcg_emit_op(TCG_OP_MOV_I32, t, g(r.from));
             tcg_emit_op(r.opc, t, t, tcg_const_temp32(r.k));
             tcg_emit_op(TCG_OP_MOV_I32, g(r.to), t);
         }
         tcg_emit_op(TCG_OP_ADD_I32, g(9), g(0), g(1)); // the sources live on
     },
     [](const uint32_t *in, uint32_t *out) {
         out[2] = in[0] & 0xffff;
         out[3] = in[1] + 5;
         out[6] = in[4] - 3;
         out[8] = in[7] & 0xff00;
         out[9] = in[0] + in[1];
     },
     " and_i32 tmp0,g0,tmp1\n| add_i32 tmp2,g1,tmp3\n| sub_i32 tmp4,g4,tmp5\n| and_i32 tmp6,tmp6,tmp7\n",
     " and_i32 tmp0,tmp0,"},
    {"an index shifted by 1, 2 or 3 and added is one scaled add, the shift dropped",
     [] {
         for (uint32_t k = 1; k <= 3; k++) {
             int t = temp(), r = temp();
             // Scale 1 << k: for k = 2 the result is g7 = g0 + g2 * 4, dumped as add_x4. Three
             // temporaries per round make the results tmp1, tmp4 and tmp7.
             tcg_emit_op(TCG_OP_SHL_I32, t, g(int(k)), tcg_const_temp32(k));
             tcg_emit_op(TCG_OP_ADD_I32, r, t, g(0)); // the shifted operand first
             tcg_emit_op(TCG_OP_MOV_I32, g(int(k) + 5), r);
         }
     },
     [](const uint32_t *in, uint32_t *out) {
         for (int k = 1; k <= 3; k++)
             out[k + 5] = in[0] + (in[k] << k);
     },
     " add_x2_i32 tmp1,g0,g1\n| add_x4_i32 tmp4,g0,g2\n| add_x8_i32 tmp7,g0,g3\n", "shl_i32"},
    {"a shifted index still read, or changed before the add, keeps its shift",
     [] {
         int t = temp(), r = temp(), u = temp(), w = temp();
         tcg_emit_op(TCG_OP_SHL_I32, t, g(1), tcg_const_temp32(2));
         tcg_emit_op(TCG_OP_ADD_I32, r, g(0), t);
         tcg_emit_op(TCG_OP_MOV_I32, g(6), r);
         // This read keeps the shift alive. The add above may still become a scaled one, since g1
         // is unchanged there, so the dump holds both.
         tcg_emit_op(TCG_OP_MOV_I32, g(7), t);
         tcg_emit_op(TCG_OP_SHL_I32, u, g(2), tcg_const_temp32(3));
         // After this g2 is no longer the index that was shifted; a scaled add reading it would
         // use g2 + g3.
         tcg_emit_op(TCG_OP_ADD_I32, g(2), g(2), g(3));
         tcg_emit_op(TCG_OP_ADD_I32, w, g(0), u);
         tcg_emit_op(TCG_OP_MOV_I32, g(8), w);
         // a shift by 4 is no scale
         int a = temp(), b = temp();
         tcg_emit_op(TCG_OP_SHL_I32, a, g(4), tcg_const_temp32(4));
         tcg_emit_op(TCG_OP_ADD_I32, b, g(0), a);
         tcg_emit_op(TCG_OP_MOV_I32, g(9), b);
     },
     [](const uint32_t *in, uint32_t *out) {
         out[6] = in[0] + (in[1] << 2);
         out[7] = in[1] << 2;
         out[2] = in[2] + in[3];
         out[8] = in[0] + (in[2] << 3);
         out[9] = in[0] + (in[4] << 4);
     },
     " add_x4_i32 tmp1,g0,g1\n| shl_i32 tmp0,g1,tmp4\n| add_i32 tmp3,g0,tmp2\n| add_i32 tmp7,g0,tmp6\n", nullptr},
};

// Three seed words per row, spread over all globals by the test. The rows cover zeros, large
// values that wrap, all ones, and small numbers.
const uint32_t kInputs[][3] = {{0, 0, 0}, {0x12345678, 0x9abcdef0, 0x80}, {0xffffffff, 0xffffffff, 0x1ff},
                               {7, 0, 0xabcd}};

TEST_F(OptimizeTest, RewrittenListsComputeWhatTheyWereWrittenFor)
{
    for (const RewriteCase &c : kCases)
        for (const auto &in3 : kInputs) {
            // Done again for each input as well as each case, so that values, ops and temporary
            // numbers left by one run do not carry into the next.
            tcg_test_setup();
            tcg_begin_block(&tcg_ctx);
            uint32_t in[TEST_NB_GLOBALS];
            // The seeds repeat every three globals with a growing factor, and adding i tells them
            // apart even in the all-zero row, where g4 is 4. In the second row g4 is 0x9abcdef0 *
            // 2 + 4 = 0x3579bde4 after wrapping.
            for (int i = 0; i < TEST_NB_GLOBALS; i++)
                in[i] = in3[i % 3] * (i / 3 + 1) + static_cast<uint32_t>(i);
            for (int i = 0; i < TEST_NB_GLOBALS; i++)
                test_env.g[i] = in[i];
            // g5 addresses a word of the test's guest RAM
            in[5] = test_env.g[5] = TEST_GUEST_BASE + 0x100;
            c.build();
            tcg_emit_op(TCG_OP_EXIT_TB, 0);
            test_run();
            uint32_t want[TEST_NB_GLOBALS];
            for (int i = 0; i < TEST_NB_GLOBALS; i++)
                want[i] = in[i];
            c.expect(in, want);
            for (int i = 0; i < TEST_NB_GLOBALS; i++)
                EXPECT_EQ(test_env.g[i], want[i]) << c.name << ": g" << i << " with g0 = " << in[0];
            // Taken after the run, when the list has been through the rewrites; before it, the
            // dump would show the ops as built.
            std::string dump = test_dump_ops();
            std::string wanted = c.dump_has;
            // The last piece has no bar after it, so bar is set to the end of the string and the
            // next at, one beyond, stops the loop.
            for (size_t at = 0, bar; at <= wanted.size(); at = bar + 1) {
                bar = wanted.find('|', at);
                if (bar == std::string::npos)
                    bar = wanted.size();
                EXPECT_NE(dump.find(wanted.substr(at, bar - at)), std::string::npos) << c.name << "\n" << dump;
            }
            if (c.dump_lacks) {
                EXPECT_EQ(dump.find(c.dump_lacks), std::string::npos) << c.name << "\n" << dump;
            }
        }
}

TEST_F(OptimizeTest, CopiedValueReachesGuestMemory)
{
    test_env.g[0] = 0xcafef00d;
    test_env.g[5] = TEST_GUEST_BASE + 0x40;
    int t = temp();
    tcg_emit_op(TCG_OP_MOV_I32, t, g(0));
    tcg_emit_op(TCG_OP_ORVA_ST32, t, g(5), 0);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    test_run();
    uint32_t stored;
    // Offset 0x40 in the host array matches TEST_GUEST_BASE + 0x40 in g5.
    memcpy(&stored, test_guest_ram + 0x40, 4);
    EXPECT_EQ(stored, 0xcafef00du);
}

} // namespace

namespace {

TEST_F(OptimizeTest, SpillGivesUpAValueWhoseMemoryCopyIsCurrent)
{
    // t and five globals read as operands fill the six registers; the load of g6 then needs
    // one: a global read from memory costs nothing to give up, t would cost a spill-frame store.
    for (int i = 0; i < 8; i++)
        test_env.g[i] = 0x1000u << i;
    int t = tcg_new_temp32(0), u = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_MOVI_I32, t, 0);
    for (int k = 1; k <= 5; k++)
        tcg_emit_op(TCG_OP_ADD_I32, t, t, tcg_g[k]);
    tcg_emit_op(TCG_OP_MOV_I32, u, tcg_g[6]);
    tcg_emit_op(TCG_OP_ADD_I32, u, u, t);
    // t is needed once more after the load of g6, so it cannot simply be dropped to free a
    // register. With t = 0x3e000 and g6 = 0x40000, u is 0x7e000 and g7 is 0xbc000.
    tcg_emit_op(TCG_OP_ADD_I32, tcg_g[7], u, t);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    test_run();
    uint32_t sum = 0;
    for (int k = 1; k <= 5; k++)
        sum += 0x1000u << k;
    EXPECT_EQ(test_env.g[7], (0x1000u << 6) + 2 * sum);
    // The sum comes out right even if t is spilled and reloaded, so the choice of register shows
    // just here, in the words of the spill frame.
    for (uint32_t word : test_env.scratch)
        EXPECT_EQ(word, 0u) << "a block temporary went to the spill frame";
}

} // namespace
