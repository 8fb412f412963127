// Guest accesses with a page-memo hint: the memo is compared first and its addend used on a
// match, a memo miss that hits the TLB fills the memo it asked for only (its slot, its mode),
// an unaligned access on the memo's page is served by it as an aligned one, and everything the
// memo cannot serve (another page, an access across pages, a flagged tag) reaches the slow path
// with the MMU index as unhinted accesses pass it.
#include <cstring>

#include "tcg_test.h"

namespace {

using PageMemoTest = TcgTest;

const TestAccess kAccesses[] = {
    {TCG_OP_ORVA_LD8U, 1, false}, {TCG_OP_ORVA_LD16S, 2, false}, {TCG_OP_ORVA_LD32U, 4, false},
    {TCG_OP_ORVA_LD64, 8, false}, {TCG_OP_ORVA_ST8, 1, true},     {TCG_OP_ORVA_ST32, 4, true},
    {TCG_OP_ORVA_ST64, 8, true},
};

// What the memo holds before the access.
enum MemoSetup {
    MEMO_EMPTY,          // TLB hit: served inline, memo filled from the entry
    MEMO_OTHER_ADDEND,   // memo holds the page with another host page: that one is used
    OTHER_MODE_MEMO,     // only the other mode's memo holds the page: the TLB serves it
    OTHER_SLOT_MEMO,     // only another memo of this mode holds it: the same
    MEMO_AND_TLB_MISS,   // neither holds the page: slow path, memo stays empty
    UNALIGNED,           // memo holds the page with another host page, the access is not aligned
                         // but on the page: that host page is used, as for MEMO_OTHER_ADDEND
    ACROSS_PAGES,        // the same, the access running into the next page: slow path
    FLAGGED,             // memo and TLB tags carry the not-dirty flag (stores) or none (loads: I/O)
};

constexpr uint32_t kPage = TEST_GUEST_BASE + 0x5000;
constexpr uint32_t kOtherHost = 0x9000; // offset in test_guest_ram the stale memo points to
constexpr int kSlot = TCG_MEMO_SLOTS - 1, kOtherSlot = 2; // the last slot uses the field's top bit

// The access at g1 with the memo hint: a load's value goes to g4 (and g5), a store writes g2
// (and g3).
void emit_hinted(const TestAccess &a, uint32_t mode)
{
    const uint32_t arg = mode | tcg_mem_memo(kSlot);
    if (a.store) {
        if (a.size == 8)
            tcg_emit_op(a.opc, tcg_g[2], tcg_g[3], tcg_g[1], arg);
        else
            tcg_emit_op(a.opc, tcg_g[2], tcg_g[1], arg);
    } else if (a.size == 8) {
        int r = tcg_new_temp64(0);
        tcg_emit_op(a.opc, r, r + 1, tcg_g[1], arg);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[4], r);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[5], r + 1);
    } else {
        int r = tcg_new_temp32(0);
        tcg_emit_op(a.opc, r, tcg_g[1], arg);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[4], r);
    }
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
}

uint64_t read_ram(uint32_t off, int size)
{
    uint64_t v = 0;
    memcpy(&v, test_guest_ram + off, size);
    return v;
}

TEST_F(PageMemoTest, MemoServesItsPageAndModeOnlyAndFillsFromTheTlb)
{
    const uint8_t here[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const uint8_t there[8] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18};
    for (const TestAccess &a : kAccesses)
        for (MemoSetup setup : {MEMO_EMPTY, MEMO_OTHER_ADDEND, OTHER_MODE_MEMO, OTHER_SLOT_MEMO, MEMO_AND_TLB_MISS,
                                     UNALIGNED, ACROSS_PAGES, FLAGGED})
            for (uint32_t mode = 0; mode < 2; mode++) {
                if ((setup == UNALIGNED || setup == ACROSS_PAGES) && a.size == 1)
                    continue;
                const std::string what = std::string(tcg_op_defs[a.opc].name) + " setup " +
                                         std::to_string(setup) + " mode " + std::to_string(mode);
                tcg_test_setup();
                tcg_begin_block(&tcg_ctx);
                const uint32_t addr = setup == ACROSS_PAGES ? kPage + 0x1000 - a.size / 2
                                                            : kPage + 0x40 + (setup == UNALIGNED ? 1 : 0);
                const uint32_t off = addr - TEST_GUEST_BASE;
                memcpy(test_guest_ram + off, here, sizeof here);
                memcpy(test_guest_ram + kOtherHost + (addr & 0xfff), there, sizeof there);
                TestTlbEntry &entry = test_env.tlb[mode][(kPage >> 12) & 0xff];
                TestTlbEntry stale = entry;
                stale.addend = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(test_guest_ram + kOtherHost) - kPage);
                TestTlbEntry &own = test_env.memo[mode][kSlot];
                if (setup == MEMO_OTHER_ADDEND || setup == UNALIGNED || setup == ACROSS_PAGES)
                    own = stale;
                if (setup == OTHER_MODE_MEMO)
                    test_env.memo[mode ^ 1][kSlot] = stale;
                if (setup == OTHER_SLOT_MEMO)
                    test_env.memo[mode][kOtherSlot] = stale;
                if (setup == MEMO_AND_TLB_MISS)
                    entry.read_tag = entry.write_tag = 0xffffffff;
                if (setup == FLAGGED) {
                    (a.store ? entry.write_tag : entry.read_tag) |= a.store ? 0x10 : 0x20;
                    own = entry;
                }
                const TestTlbEntry entry_before = entry;
                TestEnv before;
                memcpy(before.memo, test_env.memo, sizeof before.memo);
                test_env.g[1] = addr;
                test_env.g[2] = 0x5a6b7c8d;
                test_env.g[3] = 0x01020304;
                emit_hinted(a, mode);
                test_run();

                const bool slow = setup == MEMO_AND_TLB_MISS || setup == ACROSS_PAGES || setup == FLAGGED;
                const bool used_stale = setup == MEMO_OTHER_ADDEND || setup == UNALIGNED;
                EXPECT_EQ(test_slow_loads + test_slow_stores, slow ? 1 : 0) << what;
                if (slow) {
                    EXPECT_EQ(test_last_slow_mode, int(mode)) << what << ": the hint never reaches the slow path";
                }
                const uint32_t at = used_stale ? kOtherHost + (addr & 0xfff) : off;
                if (a.store) {
                    const uint64_t want = (uint64_t(0x01020304) << 32 | 0x5a6b7c8d) & (a.size == 8 ? ~0ull : (1ull << 8 * a.size) - 1);
                    EXPECT_EQ(read_ram(at, a.size), want) << what;
                    // The host page not chosen is untouched.
                    const uint32_t other = used_stale ? off : kOtherHost + (addr & 0xfff);
                    EXPECT_EQ(memcmp(test_guest_ram + other, used_stale ? here : there, 8), 0) << what;
                } else {
                    uint64_t want = read_ram(at, a.size);
                    if (a.opc == TCG_OP_ORVA_LD16S)
                        want = static_cast<uint32_t>(static_cast<int16_t>(want));
                    const uint64_t got = test_env.g[4] | (a.size == 8 ? uint64_t(test_env.g[5]) << 32 : 0);
                    EXPECT_EQ(got, want) << what;
                }
                // A memo miss that hit the TLB copied the entry into the memo asked for; nothing else
                // writes any memo, and the TLB is never written.
                const TestTlbEntry &memo = own;
                if (setup == MEMO_EMPTY || setup == OTHER_MODE_MEMO || setup == OTHER_SLOT_MEMO) {
                    EXPECT_EQ(memo.read_tag, entry.read_tag) << what;
                    EXPECT_EQ(memo.write_tag, entry.write_tag) << what;
                    EXPECT_EQ(memo.addend, entry.addend) << what;
                } else if (setup == MEMO_AND_TLB_MISS) {
                    EXPECT_EQ(memo.read_tag, 0xffffffffu) << what;
                    EXPECT_EQ(memo.write_tag, 0xffffffffu) << what;
                }
                memcpy(&before.memo[mode][kSlot], &own, sizeof own);
                EXPECT_EQ(memcmp(before.memo, test_env.memo, sizeof before.memo), 0) << what;
                EXPECT_EQ(memcmp(&entry, &entry_before, sizeof entry), 0) << what;
            }
}

// Two hinted accesses in one block, the first filling the memo: the second is served by it, and
// a load with write intent compares the write tag.
TEST_F(PageMemoTest, LaterAccessesOfTheBlockUseTheFilledMemo)
{
    for (bool write_tag_flagged : {false, true}) {
        tcg_test_setup();
        tcg_begin_block(&tcg_ctx);
        const uint32_t a = kPage + 0x100;
        const uint32_t v = 0xdeadbeef;
        memcpy(test_guest_ram + (a - TEST_GUEST_BASE) + 4, &v, 4);
        TestTlbEntry &entry = test_env.tlb[0][(kPage >> 12) & 0xff];
        if (write_tag_flagged)
            entry.write_tag |= 0x10;
        test_env.g[1] = a;
        int r = tcg_new_temp32(0), addr2 = tcg_new_temp32(0);
        tcg_emit_op(TCG_OP_ORVA_LD32U, r, tcg_g[1], tcg_mem_memo(kSlot));
        tcg_emit_op(TCG_OP_ADD_I32, addr2, tcg_g[1], tcg_const_temp32(4));
        tcg_emit_op(TCG_OP_ORVA_LD32U, r, addr2, tcg_mem_memo(kSlot) | TCG_MEM_WRITE_INTENT);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[4], r);
        tcg_emit_op(TCG_OP_EXIT_TB, 0);
        test_run();
        EXPECT_EQ(test_env.g[4], v);
        EXPECT_EQ(test_slow_loads, write_tag_flagged ? 1 : 0);
        if (write_tag_flagged) {
            EXPECT_EQ(test_last_slow_mode, int(TCG_MEM_WRITE_INTENT));
        }
        EXPECT_EQ(test_env.memo[0][kSlot].addend, entry.addend);
    }
}

} // namespace
