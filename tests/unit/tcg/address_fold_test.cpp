// An add of a constant to the address a guest access reads for the last time is folded into the
// access: the access takes the add's input as its base and the constant as a displacement, in
// its probe, its hit path and its miss paths alike.
#include <cstring>

#include "tcg_test.h"

namespace {

using AddressFoldTest = TcgTest;

const TestAccess kAccesses[] = {
    {TCG_OP_ORVA_LD8U, 1, false}, {TCG_OP_ORVA_LD16S, 2, false}, {TCG_OP_ORVA_LD32U, 4, false},
    {TCG_OP_ORVA_LD64, 8, false}, {TCG_OP_ORVA_ST8, 1, true},     {TCG_OP_ORVA_ST16, 2, true},
    {TCG_OP_ORVA_ST32, 4, true},  {TCG_OP_ORVA_ST64, 8, true},
};

// How the address is made from g1 (or from g1 + g2 with g2 = 0).
enum Base {
    GLOBAL_PLUS,     // add t, g1, c
    COPY_PLUS,       // mov t, g1; add t, t, c (the translator's form)
    DYING_TEMP_PLUS, // x = g1 + g2; add t, x, c: x ends at the add
    LOAD_INTO_BASE,  // add t, g1, c; load into g1 itself (loads only)
};

// The paths the access takes.
enum Path { TLB_HIT, MEMO_HIT, MEMO_MISS, TLB_MISS };

constexpr uint32_t kBase = TEST_GUEST_BASE + 0x3ff0; // 16 bytes before a page's end

// Emits the access at g1 + disp (made as base says), a load's value to g4 (and g5) or g1, a
// store's from g6 (and g7), and the block's end.
void emit_access(const TestAccess &a, Base base, int32_t disp, uint32_t mem_index)
{
    int t = tcg_new_temp32(0);
    const int c = tcg_const_temp32(static_cast<uint32_t>(disp));
    switch (base) {
    case GLOBAL_PLUS:
    case LOAD_INTO_BASE:
        tcg_emit_op(TCG_OP_ADD_I32, t, tcg_g[1], c);
        break;
    case COPY_PLUS:
        tcg_emit_op(TCG_OP_MOV_I32, t, tcg_g[1]);
        tcg_emit_op(TCG_OP_ADD_I32, t, t, c);
        break;
    case DYING_TEMP_PLUS: {
        int x = tcg_new_temp32(0);
        tcg_emit_op(TCG_OP_ADD_I32, x, tcg_g[1], tcg_g[2]);
        tcg_emit_op(TCG_OP_ADD_I32, t, x, c);
        break;
    }
    }
    if (a.store) {
        if (a.size == 8)
            tcg_emit_op(a.opc, tcg_g[6], tcg_g[7], t, mem_index);
        else
            tcg_emit_op(a.opc, tcg_g[6], t, mem_index);
    } else if (a.size == 8) {
        const int lo = base == LOAD_INTO_BASE ? tcg_g[1] : tcg_g[4];
        tcg_emit_op(a.opc, lo, tcg_g[5], t, mem_index);
    } else {
        tcg_emit_op(a.opc, base == LOAD_INTO_BASE ? tcg_g[1] : tcg_g[4], t, mem_index);
    }
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
}

uint64_t read_ram(uint32_t addr, int size)
{
    uint64_t v = 0;
    memcpy(&v, test_guest_ram + (addr - TEST_GUEST_BASE), size);
    return v;
}

TEST_F(AddressFoldTest, AccessesReachBasePlusDisplacementOnEveryPath)
{
    // within the base's page, before it, on the next page (which the memo of the base's page
    // must not serve), and across the two (from its last byte)
    const int32_t disps[] = {0x8, -0x24, 0x10, 0x7fc, 0xf};
    for (const TestAccess &a : kAccesses)
        for (Base base : {GLOBAL_PLUS, COPY_PLUS, DYING_TEMP_PLUS, LOAD_INTO_BASE})
            for (Path path : {TLB_HIT, MEMO_HIT, MEMO_MISS, TLB_MISS})
                for (int32_t disp : disps) {
                    if (base == LOAD_INTO_BASE && a.store)
                        continue;
                    const uint32_t addr = kBase + static_cast<uint32_t>(disp);
                    const std::string what = std::string(tcg_op_defs[a.opc].name) + " base " + std::to_string(base) +
                                             " path " + std::to_string(path) + " disp " + std::to_string(disp);
                    tcg_test_setup();
                    tcg_begin_block(&tcg_ctx);
                    for (uint32_t k = 0; k < 0x1000; k++)
                        test_guest_ram[0x3800 + k] = static_cast<uint8_t>(k * 7 + 3);
                    const uint32_t page = addr & ~0xfffu;
                    TestTlbEntry &entry = test_env.tlb[0][((page) >> 12) & (TCG_TLB_SIZE - 1)];
                    // The memo holds the base's page: right for addresses on it, and for those on
                    // the next page a page the probe must see is another one.
                    TestTlbEntry &base_entry = test_env.tlb[0][((kBase) >> 12) & (TCG_TLB_SIZE - 1)];
                    if (path == MEMO_HIT)
                        test_env.memo[0][5] = base_entry;
                    if (path == TLB_MISS)
                        entry.read_tag = entry.write_tag = 0xffffffff;
                    const bool memo = path != TLB_HIT;
                    test_env.g[1] = kBase;
                    test_env.g[2] = 0;
                    test_env.g[6] = 0x89abcdef;
                    test_env.g[7] = 0x01234567;
                    const uint64_t before = read_ram(addr, a.size);
                    emit_access(a, base, disp, memo ? tcg_mem_memo(5) : 0);
                    test_run();

                    const bool same_page = page == (kBase & ~0xfffu);
                    const bool unaligned = addr & uint32_t(a.size - 1);
                    const bool across = ((addr ^ (addr + a.size - 1)) & ~0xfffu) != 0;
                    // an unaligned access on one page goes through a memo as an aligned one does
                    const bool slow = path == TLB_MISS || across || (unaligned && path == TLB_HIT);
                    EXPECT_EQ(test_slow_loads + test_slow_stores, slow ? 1 : 0) << what;
                    if (a.store) {
                        const uint64_t want = (uint64_t(0x01234567) << 32 | 0x89abcdef) &
                                              (a.size == 8 ? ~0ull : (1ull << 8 * a.size) - 1);
                        EXPECT_EQ(read_ram(addr, a.size), want) << what;
                    } else {
                        uint64_t want = before;
                        if (a.opc == TCG_OP_ORVA_LD16S)
                            want = static_cast<uint32_t>(static_cast<int16_t>(want));
                        const uint32_t lo = base == LOAD_INTO_BASE ? test_env.g[1] : test_env.g[4];
                        const uint64_t got = lo | (a.size == 8 ? uint64_t(test_env.g[5]) << 32 : 0);
                        EXPECT_EQ(got, want) << what;
                    }
                    if (base != LOAD_INTO_BASE) {
                        EXPECT_EQ(test_env.g[1], kBase) << what;
                    }
                    // A memo miss that hit the TLB filled the memo with the access's own page.
                    if (!across && (path == MEMO_MISS || (path == MEMO_HIT && !same_page))) {
                        EXPECT_EQ(test_env.memo[0][5].addend, entry.addend) << what;
                    }
                }
}

// The folded access's own instruction carries the displacement; no add is left before it.
TEST_F(AddressFoldTest, TheAccessCarriesTheDisplacement)
{
    emit_access(kAccesses[2], GLOBAL_PLUS, 0x7c, tcg_mem_memo(5));
    uint8_t *code = test_code_buffer();
    const int size = test_generate(code);
    const std::vector<std::string> text = test_objdump(code, static_cast<size_t>(size));
    if (text.empty())
        GTEST_SKIP() << "objdump is not available";
    bool displaced_load = false, add = false;
    for (const std::string &line : text) {
        displaced_load |= line.find("mov") == 0 && line.find("+0x7c]") != std::string::npos;
        add |= line.find("add") == 0 && line.find("0x7c") != std::string::npos;
    }
    EXPECT_TRUE(displaced_load);
    EXPECT_FALSE(add);
}

} // namespace
