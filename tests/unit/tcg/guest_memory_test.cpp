// Guest memory ops: the inline soft-TLB probe's hit path, and the slow paths on misses,
// unaligned accesses and flagged tags, in both MMU modes.
#include <cstdlib>
#include <cstring>

#include "cpu-x86/cpu.h"
#include "tcg_test.h"

namespace {

using GuestMemoryTest = TcgTest;

// A guest load op with the width and signedness from which the expected value is computed
// independently of the generated code.
struct LoadCase {
    TcgOpcode opc;
    int size; // bytes
    bool sign;
};

const LoadCase kLoads[] = {
    {TCG_OP_ORVA_LD8U, 1, false},  {TCG_OP_ORVA_LD8S, 1, true},  {TCG_OP_ORVA_LD16U, 2, false},
    {TCG_OP_ORVA_LD16S, 2, true}, {TCG_OP_ORVA_LD32U, 4, false}, {TCG_OP_ORVA_LD64, 8, false},
};

// Computes what the load should leave in g4 and g5. Signed loads extend to 32 bits, not 64,
// because their destination is one 32-bit register: a byte 0x80 becomes 0xffffff80 and the upper
// half of the result stays 0.
uint64_t expected_load(const LoadCase &l, const uint8_t *p)
{
    uint64_t v = 0;
    // Copying into the low bytes of a zeroed integer relies on a little-endian host, and works for
    // a misaligned p. The bytes 80 ff give 0xff80.
    memcpy(&v, p, l.size);
    if (l.sign && l.size == 1)
        return static_cast<uint32_t>(static_cast<int8_t>(v));
    if (l.sign && l.size == 2)
        return static_cast<uint32_t>(static_cast<int16_t>(v));
    return v;
}

// The load at the address in g1 with the given memory index, its value to g4 (and g5), then
// the block's end.
void emit_load_to_g4(const LoadCase &l, uint32_t mem_index)
{
    // The 64-bit load has two outputs, the halves r and r + 1 of one 64-bit temporary, so its
    // argument list is one longer than that of the other loads.
    if (l.opc == TCG_OP_ORVA_LD64) {
        int r = tcg_new_temp64(0);
        tcg_emit_op(l.opc, r, r + 1, tcg_g[1], mem_index);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[4], r);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[5], r + 1);
    } else {
        int r = tcg_new_temp32(0);
        tcg_emit_op(l.opc, r, tcg_g[1], mem_index);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[4], r);
    }
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
}

// HIT leaves the TLB entry valid. The other three each defeat the inline compare in a different
// way: by the low address bits, by an empty tag, or by an extra flag bit in a tag whose page is
// right.
enum Path { HIT, UNALIGNED, MISSING_PAGE, FLAGGED_TAG };

TEST_F(GuestMemoryTest, LoadsMatchMemoryOnEveryPath)
{
    // The first two bytes have their top bit set, so a sign-extending load gives a different value
    // from a zero-extending one at both widths.
    const uint8_t pattern[] = {0x80, 0xff, 0x7f, 0x01, 0xfe, 0x00, 0x81, 0x92, 0xa3, 0xb4};
    for (const LoadCase &l : kLoads)
        for (Path path : {HIT, UNALIGNED, MISSING_PAGE, FLAGGED_TAG})
            for (int mode = 0; mode < 2; mode++) {
                // A single byte is aligned at any address, so this combination has no slow path to
                // test.
                if (path == UNALIGNED && l.size == 1)
                    continue;
                // Every combination starts afresh, as the checks below expect counters of exactly
                // 0 or 1 and tags that a previous round has not altered.
                tcg_test_setup();
                tcg_begin_block(&tcg_ctx);
                uint32_t addr = TEST_GUEST_BASE + 0x3000 + (path == UNALIGNED ? 1 : 0);
                uint8_t *host = test_guest_ram + (addr - TEST_GUEST_BASE);
                memcpy(host, pattern, sizeof pattern);
                // The TLB is direct-mapped: the page number, cut to the table size, selects the
                // entry, and each MMU mode has its own table.
                TestTlbEntry &e = test_env.tlb[mode][((addr) >> 12) & (TCG_TLB_SIZE - 1)];
                if (path == MISSING_PAGE)
                    e.read_tag = 0xffffffff;
                // The bit lies inside the page offset, which the probe clears from the address
                // before comparing. The tag can then no longer match, although the page is mapped
                // and the slow routine can still deliver the data.
                if (path == FLAGGED_TAG)
                    e.read_tag |= 0x20;
                test_env.g[1] = addr;
                emit_load_to_g4(l, uint32_t(mode));
                test_run();
                // g5 counts only for the 64-bit load; narrower loads do not write it.
                uint64_t got = test_env.g[4] | (l.size == 8 ? static_cast<uint64_t>(test_env.g[5]) << 32 : 0);
                EXPECT_EQ(got, expected_load(l, host)) << tcg_op_defs[l.opc].name << " path " << path << " mode " << mode;
                EXPECT_EQ(test_slow_loads, path == HIT ? 0 : 1) << tcg_op_defs[l.opc].name << " path " << path;
                if (path != HIT) {
                    EXPECT_EQ(test_last_slow_mode, mode);
                }
                EXPECT_EQ(test_env.g[1], addr) << "the address global survives the access";
            }
}

TEST_F(GuestMemoryTest, StoresReachMemoryOnEveryPath)
{
    // Every byte differs, so swapped halves or a wrong width show up in the comparison.
    const uint64_t value = 0x8877665544332211ull;
    const TcgOpcode ops[] = {TCG_OP_ORVA_ST8, TCG_OP_ORVA_ST16, TCG_OP_ORVA_ST32, TCG_OP_ORVA_ST64};
    // s is the base-2 logarithm of the access size as well as the index into ops: 0 to 3 stand for
    // 1, 2, 4 and 8 bytes.
    for (int s = 0; s < 4; s++)
        for (Path path : {HIT, UNALIGNED, MISSING_PAGE, FLAGGED_TAG})
            for (int mode = 0; mode < 2; mode++) {
                if (path == UNALIGNED && s == 0)
                    continue;
                tcg_test_setup();
                tcg_begin_block(&tcg_ctx);
                // Offset 2 misaligns the 4- and 8-byte stores but not the 2-byte one, which
                // therefore gets 2 + 1 = 3.
                uint32_t addr = TEST_GUEST_BASE + 0x5000 + (path == UNALIGNED ? 2 + (s == 1) : 0);
                uint8_t *host = test_guest_ram + (addr - TEST_GUEST_BASE);
                TestTlbEntry &e = test_env.tlb[mode][((addr) >> 12) & (TCG_TLB_SIZE - 1)];
                if (path == MISSING_PAGE)
                    e.write_tag = 0xffffffff;
                if (path == FLAGGED_TAG)
                    e.write_tag |= 0x10;
                test_env.g[1] = addr;
                test_env.g[2] = static_cast<uint32_t>(value);
                test_env.g[3] = static_cast<uint32_t>(value >> 32);
                if (s == 3)
                    tcg_emit_op(ops[s], tcg_g[2], tcg_g[3], tcg_g[1], mode);
                else
                    tcg_emit_op(ops[s], tcg_g[2], tcg_g[1], mode);
                tcg_emit_op(TCG_OP_EXIT_TB, 0);
                test_store64_entry_esp = 0;
                test_run();
                int size = 1 << s;
                uint64_t got = 0;
                memcpy(&got, host, size);
                // The 8-byte case stands apart because shifting a 64-bit value by 64 is undefined.
                // For 2 bytes the mask is 0xffff and the expected value 0x2211.
                uint64_t want = size == 8 ? value : value & ((1ull << (8 * size)) - 1);
                EXPECT_EQ(got, want) << tcg_op_defs[ops[s]].name << " path " << path;
                // Relies on guest memory behind the access being zero before the run.
                EXPECT_EQ(host[size], 0) << "wrote past the access";
                EXPECT_EQ(test_slow_stores, path == HIT ? 0 : 1) << tcg_op_defs[ops[s]].name << " path " << path;
                if (path != HIT) {
                    EXPECT_EQ(test_last_slow_mode, mode);
                }
                if (s == 3 && path != HIT) {
                    // The routine is entered like any C function: esp + 4 is 16-byte aligned.
                    EXPECT_EQ((test_store64_entry_esp + 4) % 16, 0u) << std::hex << test_store64_entry_esp;
                }
            }
}

// A load with write intent probes the write tag: a page whose entry allows reading but not
// (yet) writing takes the slow path, handed the memory index with the intent bit; the read tag
// plays no part.
TEST_F(GuestMemoryTest, WriteIntentLoadsProbeTheWriteTag)
{
    // States of the two tags of one entry and whether the load must then leave the inline path.
    // slow follows the write tag alone: the last row has no valid read tag and still hits.
    struct TagCase {
        const char *name;
        bool read_ok, write_ok, write_flagged;
        bool slow;
    };
    const TagCase tag_cases[] = {
        {"readable and writable", true, true, false, false},
        {"readable only", true, false, false, true},
        {"write tag not-dirty", true, true, true, true},
        {"writable, read tag empty", false, true, false, false},
    };
    const uint8_t pattern[] = {0x80, 0xff, 0x7f, 0x01, 0xfe, 0x00, 0x81, 0x92};
    for (const LoadCase &l : kLoads)
        for (const TagCase &t : tag_cases)
            for (int mode = 0; mode < 2; mode++) {
                tcg_test_setup();
                tcg_begin_block(&tcg_ctx);
                uint32_t addr = TEST_GUEST_BASE + 0x7000;
                uint8_t *host = test_guest_ram + (addr - TEST_GUEST_BASE);
                memcpy(host, pattern, sizeof pattern);
                TestTlbEntry &e = test_env.tlb[mode][((addr) >> 12) & (TCG_TLB_SIZE - 1)];
                if (!t.read_ok)
                    e.read_tag = 0xffffffff;
                if (!t.write_ok)
                    e.write_tag = 0xffffffff;
                if (t.write_flagged)
                    e.write_tag |= 0x10;
                test_env.g[1] = addr;
                // The intent bit travels in the memory index next to the mode. The slow routine is
                // handed the combined value, so the check below compares with index and not with
                // mode.
                const uint32_t index = uint32_t(mode) | TCG_MEM_WRITE_INTENT;
                emit_load_to_g4(l, index);
                test_run();
                const std::string what = std::string(tcg_op_defs[l.opc].name) + ", " + t.name + ", mode " +
                                         std::to_string(mode);
                uint64_t got = test_env.g[4] | (l.size == 8 ? static_cast<uint64_t>(test_env.g[5]) << 32 : 0);
                EXPECT_EQ(got, expected_load(l, host)) << what;
                EXPECT_EQ(test_slow_loads, t.slow ? 1 : 0) << what;
                if (t.slow) {
                    EXPECT_EQ(test_last_slow_mode, int(index)) << what;
                }
            }
}

// Every register the allocator may give the 64-bit load's destination halves, emitted directly.
TEST_F(GuestMemoryTest, SixtyFourBitLoadIntoEveryDestinationPair)
{
    // All general registers but esp, the stack pointer, and ebp, which points to the CPU state.
    // With lo and hi distinct this gives 30 ordered pairs, each run as a hit and as a miss.
    const int regs[] = {TCG_REG_EAX, TCG_REG_ECX, TCG_REG_EDX, TCG_REG_EBX, TCG_REG_ESI, TCG_REG_EDI};
    for (int lo : regs)
        for (int hi : regs)
            for (int miss = 0; miss < 2; miss++) {
                if (lo == hi)
                    continue;
                tcg_test_setup();
                uint32_t addr = TEST_GUEST_BASE + 0x1008;
                const uint64_t v = 0xfedcba9876543210ull;
                memcpy(test_guest_ram + 0x1008, &v, 8);
                // miss is 0 or 1 and serves again below as the expected number of slow loads.
                if (miss)
                    test_env.tlb[0][((addr) >> 12) & (TCG_TLB_SIZE - 1)].read_tag = 0xffffffff;
                test_env.g[1] = addr;
                uint8_t *code = test_code_buffer();
                tcg_ctx.code_buf = tcg_ctx.code_ptr = code;
                tcg_ctx.nb_slow_paths = 0;
                // The address in the first register the rules allow that is not a destination.
                int addr_reg = -1;
                // eax and edx are left out because the probe overwrites them while it still needs
                // the address. The two destinations can rule out at most two of these four
                // candidates, so one is always found.
                for (int r : {TCG_REG_ECX, TCG_REG_EBX, TCG_REG_ESI, TCG_REG_EDI})
                    if (addr_reg == -1 && r != lo && r != hi)
                        addr_reg = r;
                // The code is entered with ebp at the test state, where each global takes four
                // bytes: g1 is at +4, and the two halves go to g4 and g5 at +16 and +20.
                tcg_out_ld(&tcg_ctx, addr_reg, TCG_REG_EBP, offsetof(TestEnv, g) + 4);
                const uint32_t args[] = {static_cast<uint32_t>(lo), static_cast<uint32_t>(hi),
                                         static_cast<uint32_t>(addr_reg), 0};
                const int consts[4] = {};
                tcg_out_op(&tcg_ctx, TCG_OP_ORVA_LD64, args, consts);
                tcg_out_st(&tcg_ctx, lo, TCG_REG_EBP, offsetof(TestEnv, g) + 16);
                tcg_out_st(&tcg_ctx, hi, TCG_REG_EBP, offsetof(TestEnv, g) + 20);
                const uint32_t exit_args[] = {0};
                tcg_out_op(&tcg_ctx, TCG_OP_EXIT_TB, exit_args, consts);
                // Comes after the block's exit, so that execution on the hit path cannot run into
                // the miss code.
                tcg_out_slow_paths(&tcg_ctx);
                tcg_enter_code(&test_env, code);
                EXPECT_EQ(test_env.g[4], static_cast<uint32_t>(v)) << "lo " << lo << " hi " << hi << " miss " << miss;
                EXPECT_EQ(test_env.g[5], static_cast<uint32_t>(v >> 32)) << "lo " << lo << " hi " << hi << " miss " << miss;
                EXPECT_EQ(test_slow_loads, miss);
            }
}

// The miss paths lie out of line after the block's code; the search variant still maps the
// return address of each slow-path call (less one, as the routines record it) to its access.
TEST_F(GuestMemoryTest, SearchMapsMissPathsToTheirAccess)
{
    const uint32_t addr = TEST_GUEST_BASE + 0x4010;
    // The ops are emitted again before every generation, so the search walks the same list that
    // produced the code. The numbers beside the ops are the indices the search has to return.
    auto build = [] {
        tcg_begin_block(&tcg_ctx);
        int t = tcg_new_temp32(0), u = tcg_new_temp32(0);
        tcg_emit_op(TCG_OP_ORVA_LD32U, t, tcg_g[1], 0);   // op 0
        tcg_emit_op(TCG_OP_ADD_I32, t, t, tcg_g[3]);      // op 1
        tcg_emit_op(TCG_OP_ORVA_ST32, t, tcg_g[1], 0);    // op 2
        tcg_emit_op(TCG_OP_ORVA_LD8U, u, tcg_g[2], 1);    // op 3
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[4], u);
        tcg_emit_op(TCG_OP_EXIT_TB, 0);
        tcg_emit_end();
    };
    memcpy(test_guest_ram + 0x4010, "\x05\x00\x00\x00", 4);
    TestTlbEntry &e = test_env.tlb[0][((addr) >> 12) & (TCG_TLB_SIZE - 1)];
    // All three accesses must miss: the load and the store through mode 0, and the byte load
    // through the separate mode 1 table.
    e.read_tag = e.write_tag = 0xffffffff;
    test_env.tlb[1][((addr) >> 12) & (TCG_TLB_SIZE - 1)].read_tag = 0xffffffff;
    test_env.g[1] = test_env.g[2] = addr;
    test_env.g[3] = 2;
    uint8_t *code = test_code_buffer();
    build();
    int size = tcg_generate_code(&tcg_ctx, code);
    test_slow_returns.clear();
    tcg_enter_code(&test_env, code);
    // 5 from memory plus 2 from g3 is stored, and the byte load then reads the 7 back, which also
    // shows that the slow calls ran in program order.
    EXPECT_EQ(test_env.g[4], 7u);
    ASSERT_EQ(test_slow_returns.size(), 3u);
    // Op 1 is the add, which makes no call, so it does not appear.
    const int want[3] = {0, 2, 3};
    for (int k = 0; k < 3; k++) {
        // A return address is the first byte after the call. Less one, it falls inside the call
        // instruction and so belongs to the miss path that made it.
        long offset = long(test_slow_returns[k] - 1 - reinterpret_cast<uintptr_t>(code));
        ASSERT_GT(offset, 0);
        ASSERT_LT(offset, size);
        build();
        EXPECT_EQ(tcg_generate_code_search(&tcg_ctx, code, offset), want[k]) << "slow call " << k;
    }
}

// A slow routine may fault and read the guest state, so the globals' homes hold their current
// values when it runs: those in registers and those kept as constants, at each access anew.
TEST_F(GuestMemoryTest, MissPathsFindTheGlobalsInMemory)
{
    // Different pages, hence different TLB entries, so that either access can be made to miss
    // without the other.
    const uint32_t load_addr = TEST_GUEST_BASE + 0x6000, store_addr = TEST_GUEST_BASE + 0x8000;
    enum { NONE, LOAD, STORE };
    for (int miss : {NONE, LOAD, STORE}) {
        tcg_test_setup();
        tcg_begin_block(&tcg_ctx);
        if (miss == LOAD)
            test_env.tlb[0][(load_addr >> 12) & 0xff].read_tag = 0xffffffff;
        if (miss == STORE)
            test_env.tlb[0][(store_addr >> 12) & 0xff].write_tag = 0xffffffff;
        memcpy(test_guest_ram + 0x6000, "\x11\x22\x33\x44", 4);
        test_env.g[1] = load_addr;
        test_env.g[2] = store_addr;
        test_env.g[3] = 100;
        int t = tcg_new_temp32(0);
        // g3 now holds 105 in a register, while g5 is set to a constant on the next line. Neither
        // is certain to be in memory unless the miss path or the code before the access puts it
        // there.
        tcg_emit_op(TCG_OP_ADD_I32, tcg_g[3], tcg_g[3], tcg_const_temp32(5));
        tcg_emit_op(TCG_OP_MOVI_I32, tcg_g[5], 77);
        tcg_emit_op(TCG_OP_ORVA_LD32U, t, tcg_g[1], 0);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[4], t);
        // g3 changes again between the two accesses, so homes written for the load are stale at
        // the store: 105 must be seen by the first and 106 by the second.
        tcg_emit_op(TCG_OP_ADD_I32, tcg_g[3], tcg_g[3], tcg_const_temp32(1));
        tcg_emit_op(TCG_OP_ORVA_ST32, tcg_g[3], tcg_g[2], 0);
        tcg_emit_op(TCG_OP_EXIT_TB, 0);
        memset(test_slow_globals, 0, sizeof test_slow_globals);
        test_run();
        EXPECT_EQ(test_slow_loads + test_slow_stores, miss == NONE ? 0 : 1);
        if (miss == LOAD) {
            EXPECT_EQ(test_slow_globals[3], 105u);
            EXPECT_EQ(test_slow_globals[5], 77u);
        }
        if (miss == STORE) {
            EXPECT_EQ(test_slow_globals[3], 106u);
            EXPECT_EQ(test_slow_globals[4], 0x44332211u);
            EXPECT_EQ(test_slow_globals[5], 77u);
        }
        EXPECT_EQ(test_env.g[3], 106u);
        EXPECT_EQ(test_env.g[4], 0x44332211u);
        EXPECT_EQ(test_env.g[5], 77u);
        uint32_t stored;
        memcpy(&stored, test_guest_ram + 0x8000, 4);
        EXPECT_EQ(stored, 106u);
    }
}

// The probe leaves ecx alone (one with a page memo eax too) and the miss paths save and
// restore what it leaves around their calls, so the values the allocator keeps in those
// registers across an access (block temporaries and globals alike) come through hits, memo
// misses and slow paths, of loads and stores.
TEST_F(GuestMemoryTest, ValuesInEcxAndEaxSurviveTheAccess)
{
    // MEMO_HIT finds its entry in the page memo, MEMO_MISS has to fall back to the TLB, and SLOW
    // finds the page in neither. TLB_HIT uses a plain memory index with no memo.
    enum { TLB_HIT, MEMO_HIT, MEMO_MISS, SLOW };
    const uint32_t addr = TEST_GUEST_BASE + 0x9000;
    for (bool store : {false, true})
        for (int path : {TLB_HIT, MEMO_HIT, MEMO_MISS, SLOW}) {
            const bool memo = path != TLB_HIT;
            const std::string what = std::string(store ? "store" : "load") + " path " + std::to_string(path);
            tcg_test_setup();
            tcg_begin_block(&tcg_ctx);
            TestTlbEntry &entry = test_env.tlb[0][((addr) >> 12) & (TCG_TLB_SIZE - 1)];
            if (path == MEMO_HIT)
                test_env.memo[0][3] = entry;
            if (path == SLOW)
                entry.read_tag = entry.write_tag = 0xffffffff;
            memcpy(test_guest_ram + 0x9000, "\x00\x00\x00\x10", 4);
            test_env.g[0] = addr;
            // Gives 0x10, 0x200, 0x3000, 0x40000 and 0x500000. Each value has a hex digit of its
            // own, so a lost or doubled register can be read off the final sum.
            for (int i = 1; i <= 5; i++)
                test_env.g[i] = uint32_t(i) << (4 * i);
            // Temporaries fill ebx, esi, edi, ecx (and past a memo probe eax), in the
            // allocator's order; g1 is changed in a register too.
            const int nb = memo ? 5 : 4;
            int t[5];
            for (int i = 0; i < nb; i++) {
                t[i] = tcg_new_temp32(0);
                tcg_emit_op(TCG_OP_ADD_I32, t[i], tcg_g[i + 1], tcg_const_temp32(1));
            }
            tcg_emit_op(TCG_OP_ADD_I32, tcg_g[1], tcg_g[1], tcg_const_temp32(0x100));
            const uint32_t mem_index = memo ? tcg_mem_memo(3) : 0;
            int v = tcg_new_temp32(0);
            if (store) {
                tcg_emit_op(TCG_OP_ORVA_ST32, tcg_g[1], tcg_g[0], mem_index);
                // The same number the load case reads from memory, so both cases share one
                // expected sum.
                tcg_emit_op(TCG_OP_MOVI_I32, v, 0x10000000u);
            } else {
                tcg_emit_op(TCG_OP_ORVA_LD32U, v, tcg_g[0], mem_index);
            }
            // Using every temporary after the access keeps them all live across it; otherwise the
            // allocator would be free to drop them beforehand.
            for (int i = 0; i < nb; i++)
                tcg_emit_op(TCG_OP_ADD_I32, v, v, t[i]);
            tcg_emit_op(TCG_OP_ADD_I32, v, v, tcg_g[1]);
            tcg_emit_op(TCG_OP_MOV_I32, tcg_g[6], v);
            tcg_emit_op(TCG_OP_EXIT_TB, 0);
            test_run();
            EXPECT_EQ(test_slow_loads + test_slow_stores, path == SLOW ? 1 : 0) << what;
            // Each temporary is its global plus 1, taken before g1 grew to 0x110. The sum is
            // 0x10043324 without a memo and 0x10543325 with the fifth temporary.
            uint32_t want = 0x10000000u + (0x10 + 1) + (0x200 + 1) + (0x3000 + 1) + (0x40000 + 1) + 0x110;
            if (memo)
                want += 0x500000 + 1;
            EXPECT_EQ(test_env.g[6], want) << what;
            EXPECT_EQ(test_env.g[1], 0x110u) << what;
            if (store) {
                uint32_t stored;
                memcpy(&stored, test_guest_ram + 0x9000, 4);
                EXPECT_EQ(stored, 0x110u) << what;
            }
        }
}

// The probe's default layout is the CPU state's own soft TLB.
TEST_F(GuestMemoryTest, ProbeHitsInTheCpuStateTlb)
{
    auto *cpu = static_cast<X86CPUState *>(calloc(1, sizeof(X86CPUState)));
    ASSERT_NE(cpu, nullptr);
    // Kept for the end of the test, as the context is shared and its layout is about to be
    // changed.
    TcgGuestMemory test_layout = tcg_ctx.guest;
    TcgGuestMemory engine_layout = test_layout;
    engine_layout.tlb_offset = offsetof(X86CPUState, tlb);
    tcg_set_guest_memory(&tcg_ctx, engine_layout);
    // The spill frame is addressed from ebp, which will point to cpu here, so its offset has to
    // change together with that of the TLB.
    tcg_set_spill_frame(&tcg_ctx, TCG_REG_EBP, offsetof(X86CPUState, codegen_scratch), sizeof cpu->codegen_scratch);

    uint32_t addr = TEST_GUEST_BASE + 0x2004;
    const uint32_t v = 0xc0ffee11;
    memcpy(test_guest_ram + 0x2004, &v, 4);
    for (int mode = 0; mode < 2; mode++) {
        SoftTlbEntry &e = cpu->tlb[mode][((addr) >> 12) & (TCG_TLB_SIZE - 1)];
        e.read_tag = e.write_tag = addr & ~0xfffu;
        // The addend turns a guest address into a host address by plain addition: the page's host
        // address minus its guest address. Wrapping in the subtraction cancels out when the probe
        // adds it.
        e.addend = reinterpret_cast<uintptr_t>(test_guest_ram + 0x2000) - (addr & ~0xfffu);
    }
    // Globals g0.. lie at the start of the state, over its general registers.
    for (int mode = 0; mode < 2; mode++) {
        tcg_begin_block(&tcg_ctx);
        memcpy(reinterpret_cast<uint8_t *>(cpu) + 4, &addr, 4); // g1
        int r = tcg_new_temp32(0);
        tcg_emit_op(TCG_OP_ORVA_LD32U, r, tcg_g[1], mode);
        // Each mode reads the word, adds 1 and stores it, so the second round starts from the
        // first one's result and the word ends at v + 2.
        tcg_emit_op(TCG_OP_ADD_I32, r, r, tcg_const_temp32(1));
        tcg_emit_op(TCG_OP_ORVA_ST32, r, tcg_g[1], mode);
        tcg_emit_op(TCG_OP_EXIT_TB, 0);
        uint8_t *code = test_code_buffer();
        test_generate(code);
        tcg_enter_code(cpu, code);
    }
    uint32_t got;
    memcpy(&got, test_guest_ram + 0x2004, 4);
    EXPECT_EQ(got, v + 2);
    // The right value alone could also come through the slow routines; this shows that all four
    // accesses hit inline.
    EXPECT_EQ(test_slow_loads + test_slow_stores, 0);

    // Both settings go back to the test state before cpu is freed, so later tests do not run with
    // offsets meant for another structure.
    tcg_set_guest_memory(&tcg_ctx, test_layout);
    tcg_set_spill_frame(&tcg_ctx, TCG_REG_EBP, offsetof(TestEnv, scratch), sizeof test_env.scratch);
    free(cpu);
}

} // namespace
