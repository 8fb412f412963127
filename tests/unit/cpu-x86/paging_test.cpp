// The page walk over page tables built in guest RAM: presence, user/supervisor, read/write with
// CR0.WP, PSE and PAE large pages, NX, accessed and dirty bits, error codes; control-register
// writes and the A20 gate with their TLB flushes.
#include <gtest/gtest.h>

#include "cpu-x86/cpu.h"
#include "exec/memory.h"
#include "exec/softmmu.h"
#include "test-support.h"

namespace {

// Flag bits shared by directory and table entries, except PS, which the tests set only in
// directory entries.
constexpr uint32_t P = 0x1, RW = 0x2, US = 0x4, A = 0x20, D = 0x40, PS = 0x80;
// Bit 63 exists only in the 64-bit PAE entries, so the legacy tests cannot use it.
constexpr uint64_t NX = 1ULL << 63;
constexpr int R = X86_ACCESS_READ, W = X86_ACCESS_WRITE, X = X86_ACCESS_FETCH;
// These values also index the first dimension of env->tlb.
constexpr int SUP = 0, USER = 1;

class PagingTest : public testing::Test {
protected:
    X86CPUState *env;

    // googletest runs this before each test, and several tests call it again to get a fresh CPU
    // and empty tables. Accessed and dirty bits from one case would otherwise leak into the next.
    void SetUp() override
    {
        test_ram_ensure();
        env = x86_cpu_create("coreduo");
        ASSERT_NE(env, nullptr);
        x86_cpu_reset(env);
        // Page tables live between 1 MB and 2 MB.
        test_ram_clear(0x100000, 0x200000);
        // Page 0 is cleared too because A20MasksTheWalk puts a page directory there.
        test_ram_clear(0, 0x1000);
        // Set directly, without x86_update_cr0. CR0.WP stays clear, so a test that needs write
        // protection for supervisor code has to add it.
        env->cr[0] = CR0_PE_MASK | CR0_PG_MASK | CR0_ET_MASK;
    }

    // Legacy two-level tables: directory at 1 MB, one table at 1 MB + 4 KB.
    void legacy(uint32_t vaddr, uint32_t pde_flags, uint32_t pte_flags, uint32_t frame = 0x00345000)
    {
        // Writes one directory entry and one table entry. For 0x00c12345 the directory index is 3
        // and the table index 0x12, so the entries land at 0x10000c and 0x101048.
        env->cr[3] = 0x100000;
        env->cr[4] = 0;
        phys_store_u32(0x100000 + (vaddr >> 22) * 4, 0x101000 | pde_flags);
        phys_store_u32(0x101000 + ((vaddr >> 12) & 0x3ff) * 4, frame | pte_flags);
    }
    uint32_t legacy_pde(uint32_t vaddr) { return phys_load_u32(0x100000 + (vaddr >> 22) * 4); }
    uint32_t legacy_pte(uint32_t vaddr) { return phys_load_u32(0x101000 + ((vaddr >> 12) & 0x3ff) * 4); }

    // PAE three-level tables: PDPT at 1 MB, directory at 1 MB + 4 KB, table at 1 MB + 8 KB.
    void pae(uint32_t vaddr, uint64_t pde_flags, uint64_t pte_flags, uint64_t frame = 0x00345000, bool nxe = true)
    {
        // For 0x40212345 the three indexes are 1, 1 and 0x12, and entries take 8 bytes, so they
        // land at 0x100008, 0x101008 and 0x102090. The top-level entry carries only P; access
        // rights come from the two lower levels.
        env->cr[3] = 0x100000;
        env->cr[4] = CR4_PAE_MASK;
        env->efer = nxe ? EFER_NXE : 0;
        phys_store_u64(0x100000 + (vaddr >> 30) * 8, 0x101000 | P);
        phys_store_u64(0x101000 + ((vaddr >> 21) & 0x1ff) * 8, 0x102000 | pde_flags);
        phys_store_u64(0x102000 + ((vaddr >> 12) & 0x1ff) * 8, frame | pte_flags);
    }
    uint64_t pae_pte(uint32_t vaddr) { return phys_load_u64(0x102000 + ((vaddr >> 12) & 0x1ff) * 8); }
    uint64_t pae_pde(uint32_t vaddr) { return phys_load_u64(0x101000 + ((vaddr >> 21) & 0x1ff) * 8); }
};

// The error field is compared only when a fault is expected, and prot only when none is.
struct WalkCase {
    const char *what;
    uint32_t pde, pte;
    int access, mmu;
    bool wp;
    int fault;          // expected fault
    uint32_t error;     // its error code
    int prot;           // protection on success
    uint32_t pte_after; // low flag bits of the PTE afterwards
};

// Error codes add up from 1 for a present page, 2 for a write and 4 for user mode, so a user write
// refused by rights gives 7. Rights need both levels to agree. A clean page that is merely read
// gets no PAGE_WRITE, so that the first write walks the tables again and can set the dirty bit.
TEST_F(PagingTest, LegacyRights)
{
    const WalkCase cases[] = {
        {"directory entry absent", 0, P | RW | US, R, SUP, false, 1, 0x0, 0, P | RW | US},
        {"absent, user write", 0, P | RW | US, W, USER, false, 1, 0x6, 0, P | RW | US},
        {"table entry absent, user read", P | RW | US, 0, R, USER, false, 1, 0x4, 0, 0},
        {"directory lacks U: user write", P | RW, P | RW | US, W, USER, false, 1, 0x7, 0, P | RW | US},
        {"user read of a clean page maps it read-only", P | RW | US, P | RW | US, R, USER, false, 0, 0,
         PAGE_READ | PAGE_EXEC, P | RW | US | A},
        {"user write sets accessed and dirty", P | RW | US, P | RW | US, W, USER, false, 0, 0,
         PAGE_READ | PAGE_WRITE | PAGE_EXEC, P | RW | US | A | D},
        {"user read of a dirty page maps it writable", P | RW | US, P | RW | US | A | D, R, USER, false, 0, 0,
         PAGE_READ | PAGE_WRITE | PAGE_EXEC, P | RW | US | A | D},
        {"user write to a read-only page", P | RW | US, P | US, W, USER, false, 1, 0x7, 0, P | US},
        {"user write, directory read-only", P | US, P | RW | US, W, USER, false, 1, 0x7, 0, P | RW | US},
        {"user read of a supervisor page", P | RW | US, P | RW, R, USER, false, 1, 0x5, 0, P | RW},
        {"supervisor write to read-only, WP clear", P | RW | US, P | US, W, SUP, false, 0, 0,
         PAGE_READ | PAGE_WRITE | PAGE_EXEC, P | US | A | D},
        {"supervisor write to read-only, WP set", P | RW | US, P | US, W, SUP, true, 1, 0x3, 0, P | US},
        {"supervisor read of dirty read-only, WP set", P | RW | US, P | US | D, R, SUP, true, 0, 0,
         PAGE_READ | PAGE_EXEC, P | US | A | D},
        {"supervisor fetch", P | RW, P | RW, X, SUP, false, 0, 0, PAGE_READ | PAGE_EXEC, P | RW | A},
    };
    const uint32_t vaddr = 0x00c12345;
    for (const WalkCase &c : cases) {
        SetUp();
        legacy(vaddr, c.pde, c.pte);
        // Changed after SetUp, which starts every case with WP clear.
        if (c.wp)
            env->cr[0] |= CR0_WP_MASK;
        X86PageTranslation t = x86_page_translate(env, vaddr, c.access, c.mmu);
        EXPECT_EQ(t.fault, c.fault) << c.what;
        if (c.fault) {
            EXPECT_EQ(t.error_code, c.error) << c.what;
        } else {
            EXPECT_EQ(t.prot, c.prot) << c.what;
            // The walk returns page bases, so the offset 0x345 is missing from both addresses.
            EXPECT_EQ(t.paddr, 0x00345000u) << c.what;
            EXPECT_EQ(t.vaddr, 0x00c12000u) << c.what;
            EXPECT_EQ(legacy_pde(vaddr) & A, A) << c.what;
        }
        // Checked for faults as well: a refused access must leave the entry untouched, without
        // accessed or dirty bits.
        EXPECT_EQ(legacy_pte(vaddr) & 0xfff, c.pte_after) << c.what;
    }
}

// Follows one page through both steps: the read must withhold write permission, and the later
// write must grant it and set the dirty bit. If the read granted it, the write could hit the TLB
// and D would stay clear.
TEST_F(PagingTest, FirstWriteAfterReadSetsDirty)
{
    legacy(0x00401000, P | RW | US, P | RW | US);
    X86PageTranslation t = x86_page_translate(env, 0x00401000, R, USER);
    EXPECT_EQ(t.prot & PAGE_WRITE, 0);
    EXPECT_EQ(legacy_pte(0x00401000) & (A | D), A);
    t = x86_page_translate(env, 0x00401000, W, USER);
    EXPECT_EQ(t.prot & PAGE_WRITE, PAGE_WRITE);
    EXPECT_EQ(legacy_pte(0x00401000) & (A | D), A | D);
}

TEST_F(PagingTest, FourMegabytePages)
{
    const uint32_t vaddr = 0x00c12345;
    env->cr[3] = 0x100000;
    // Index 3 covers 0x00c00000 to 0x00ffffff. The offset inside that range is 0x12345, so the 4
    // KB page found is 0x00800000 + 0x12000.
    phys_store_u32(0x100000 + 3 * 4, 0x00800000 | P | RW | US | PS);
    env->cr[4] = CR4_PSE_MASK;
    X86PageTranslation t = x86_page_translate(env, vaddr, W, USER);
    ASSERT_EQ(t.fault, 0);
    EXPECT_EQ(t.paddr, 0x00812000u);
    EXPECT_EQ(t.page_size, 4u << 20);
    // A large page has no table entry, so the dirty bit goes into the directory entry.
    EXPECT_EQ(phys_load_u32(0x100000 + 3 * 4) & (A | D), A | D);
    EXPECT_EQ(x86_debug_page_walk(env, vaddr), 0x00812000u);

    // Without CR4.PSE the size bit is ignored and the entry points at a page table.
    SetUp();
    env->cr[3] = 0x100000;
    phys_store_u32(0x100000 + 3 * 4, 0x00101000 | P | RW | US | PS);
    phys_store_u32(0x101000 + 0x12 * 4, 0x00777000 | P | RW | US);
    t = x86_page_translate(env, vaddr, R, USER);
    ASSERT_EQ(t.fault, 0);
    EXPECT_EQ(t.paddr, 0x00777000u);
    EXPECT_EQ(t.page_size, 4096u);
}

// Adds the EFER.NXE setting to the case, since it decides whether bit 63 forbids execution or
// counts as a reserved bit.
struct PaeCase {
    const char *what;
    uint64_t pde, pte;
    bool nxe;
    int access, mmu;
    int fault;
    uint32_t error;
    int prot;
};

// Two more error bits appear here: 0x10 for a fetch, reported only with NXE on, and 8 for a
// reserved bit. A user fetch refused by NX is 0x10 + 4 + 1 = 0x15. With NXE off a set NX bit
// faults on any access, so even a supervisor read gives 9.
TEST_F(PagingTest, PaeRightsAndNoExecute)
{
    const PaeCase cases[] = {
        {"fetch from NX page, NXE on", P | RW | US, P | RW | US | NX, true, X, SUP, 1, 0x11, 0},
        {"read of NX page, NXE on", P | RW | US, P | RW | US | D | NX, true, R, SUP, 0, 0, PAGE_READ | PAGE_WRITE},
        {"NX in the directory, NXE on", P | RW | US | NX, P | RW | US, true, X, USER, 1, 0x15, 0},
        {"NX with NXE off: reserved", P | RW | US, P | RW | US | NX, false, R, SUP, 1, 0x9, 0},
        {"NX with NXE off, user write", P | RW | US, P | RW | US | NX, false, W, USER, 1, 0xf, 0},
        {"NX directory with NXE off", P | RW | US | NX, P | RW | US, false, X, SUP, 1, 0x9, 0},
        {"absent table entry, fetch with NXE", P | RW | US, 0, true, X, USER, 1, 0x14, 0},
        {"absent, fetch without NXE", P | RW | US, 0, false, X, USER, 1, 0x4, 0},
        {"user write to a supervisor page", P | RW, P | RW | US, true, W, USER, 1, 0x7, 0},
        {"plain user write", P | RW | US, P | RW | US, true, W, USER, 0, 0, PAGE_READ | PAGE_WRITE | PAGE_EXEC},
    };
    // Chosen so that the index is nonzero at all three levels; a level that was skipped or misread
    // would find an empty entry.
    const uint32_t vaddr = 0x40212345;
    for (const PaeCase &c : cases) {
        SetUp();
        pae(vaddr, c.pde, c.pte, 0x00345000, c.nxe);
        X86PageTranslation t = x86_page_translate(env, vaddr, c.access, c.mmu);
        EXPECT_EQ(t.fault, c.fault) << c.what;
        if (c.fault)
            EXPECT_EQ(t.error_code, c.error) << c.what;
        else
            EXPECT_EQ(t.prot, c.prot) << c.what;
    }
}

TEST_F(PagingTest, PaeLargePagesAndHighFrames)
{
    const uint32_t vaddr = 0x40212345;
    // A frame above 4 GB, which is lost if any step keeps the address in 32 bits.
    pae(vaddr, P | RW | US, P | RW | US, 0x300345000ULL);
    X86PageTranslation t = x86_page_translate(env, vaddr, W, SUP);
    ASSERT_EQ(t.fault, 0);
    EXPECT_EQ(t.paddr, 0x300345000ULL);  // bits 32-35 of the entry are kept
    EXPECT_EQ(pae_pte(vaddr) & (A | D), (uint64_t)(A | D));
    EXPECT_EQ(pae_pte(vaddr) >> 32, 3u);  // the dirty update writes only the low half
    EXPECT_EQ(x86_debug_page_walk(env, vaddr), 0x300345000ULL);

    SetUp();
    // The helper ORs 0x102000 into the entry, but those bits lie below the 2 MB page size and drop
    // out of the base. What remains is 0x00c00000 plus the offset 0x12000.
    pae(vaddr, 0x00c00000 | P | RW | US | PS, 0);
    t = x86_page_translate(env, vaddr, R, USER);
    ASSERT_EQ(t.fault, 0);
    EXPECT_EQ(t.page_size, 2u << 20);
    EXPECT_EQ(t.paddr, 0x00c12000u);
    EXPECT_EQ(pae_pde(vaddr) & (A | D), (uint64_t)A);
    EXPECT_EQ(x86_debug_page_walk(env, vaddr), 0x00c12000u);

    // An absent PDPT entry.
    EXPECT_EQ(x86_page_translate(env, 0x80000000, R, SUP).fault, 1);
    EXPECT_EQ(x86_debug_page_walk(env, 0x80000000), ~0ULL);
}

// The debug walk must give the same address as a real one without touching accessed or dirty bits,
// so that inspecting memory does not alter the guest. It returns all ones when nothing is mapped.
TEST_F(PagingTest, DebugWalkChangesNothing)
{
    legacy(0x00c12345, P | RW, P | RW);
    EXPECT_EQ(x86_debug_page_walk(env, 0x00c12345), 0x00345000u);
    EXPECT_EQ(legacy_pde(0x00c12345) & A, 0u);
    EXPECT_EQ(legacy_pte(0x00c12345) & (A | D), 0u);
    EXPECT_EQ(x86_debug_page_walk(env, 0x00812345), ~0ULL);
    // With paging off the address maps to itself, cut to its page.
    env->cr[0] &= ~CR0_PG_MASK;
    EXPECT_EQ(x86_debug_page_walk(env, 0x00c12345), 0x00c12000u);
    x86_set_a20(env, 0);
    // With A20 off bit 20 is cleared, so 0x00112000 becomes 0x00012000.
    EXPECT_EQ(x86_debug_page_walk(env, 0x00112345), 0x00012000u);
}

// The two directories map the same address to different frames, so the result shows which one was
// read. With A20 off, CR3 = 0x100000 loses bit 20 and the walk starts at 0.
TEST_F(PagingTest, A20MasksTheWalk)
{
    // Directory at 0 (what a walk of CR3 = 1 MB reads with A20 off) and at 1 MB.
    phys_store_u32(0x000000 + 3 * 4, 0x00d00000 | P | RW | US | PS);
    phys_store_u32(0x100000 + 3 * 4, 0x00400000 | P | RW | US | PS);
    env->cr[3] = 0x100000;
    env->cr[4] = CR4_PSE_MASK;
    EXPECT_EQ(x86_page_translate(env, 0x00c12345, R, SUP).paddr, 0x00412000u);
    x86_set_a20(env, 0);
    EXPECT_EQ(env->a20_mask, ~(1 << 20));
    // Asks the running translated block to exit, because the meaning of addresses has just
    // changed.
    EXPECT_TRUE(env->interrupt_request & INTREQ_EXITTB);
    // The page base 0x00d00000 loses bit 20 as well.
    EXPECT_EQ(x86_page_translate(env, 0x00c12345, R, SUP).paddr, 0x00c12000u);
    // The accessed bit has to be written through the masked address too, into the entry that was
    // actually read.
    EXPECT_EQ(phys_load_u32(0x000000 + 3 * 4) & A, A);
    EXPECT_EQ(phys_load_u32(0x100000 + 3 * 4) & A, A);  // from the walk before A20 went off
    x86_set_a20(env, 1);
    EXPECT_EQ(env->a20_mask, -1);
    env->cr[0] &= ~CR0_PG_MASK;
    X86PageTranslation t = x86_page_translate(env, 0x00112345, W, USER);
    EXPECT_EQ(t.paddr, 0x00112000u);
    EXPECT_EQ(t.prot, PAGE_READ | PAGE_WRITE | PAGE_EXEC);
}

// x86_page_translate only returns its result, while x86_page_walk acts on it: a fault is recorded
// in the CPU state and a success fills the TLB.
TEST_F(PagingTest, WalkRecordsFaultsAndFillsTheTlb)
{
    legacy(0x00c12345, P | RW | US, P | US | D);
    env->cr[2] = 0x1111;
    EXPECT_EQ(x86_page_walk(env, 0x00c12345, W, USER), 1);
    EXPECT_EQ(env->cr[2], 0x00c12345u);
    EXPECT_EQ(env->exc_error_code, 7);
    EXPECT_EQ(env->pending_exception, EXCP0E_PAGE);

    // An SVM guest intercepting #PF: the address goes to EXITINFO2 and CR2 stays.
    env->vm_vmcb = 0x180000;
    env->intercept_exceptions = 1u << EXCP0E_PAGE;
    env->cr[2] = 0x2222;
    EXPECT_EQ(x86_page_walk(env, 0x00c12345, W, USER), 1);
    EXPECT_EQ(env->cr[2], 0x2222u);
    EXPECT_EQ(phys_load_u64(0x180000 + 0x80), 0x00c12345u);
    env->intercept_exceptions = 0;

    EXPECT_EQ(x86_page_walk(env, 0x00c12345, R, USER), 0);
    const SoftTlbEntry &e = env->tlb[USER][tlb_index(0x00c12345)];
    // The low 12 bits are masked off because only the page part of the tag is under test.
    EXPECT_EQ(e.read_tag & ~0xfffu, 0x00c12000u);
    EXPECT_EQ(e.code_tag & ~0xfffu, 0x00c12000u);
    // The entry has D set but lacks RW, so the dirty bit alone must not make the page writable.
    EXPECT_EQ(e.write_tag, 0xffffffffu);  // read-only page
    // Only the mode that made the access is filled; otherwise supervisor lookups could hit an
    // entry checked for user rights.
    EXPECT_EQ(env->tlb[SUP][tlb_index(0x00c12345)].read_tag, 0xffffffffu);
}

// Looks at the single slot that plant fills: page 0x5000 has index 5, in mode 0. It says something
// about a flush only after a plant.
bool flushed(X86CPUState *env)
{
    return env->tlb[0][5].read_tag == 0xffffffffu;
}

// Through the installer: a full flush rewrites only the slots filled since the one before.
void plant(X86CPUState *env)
{
    tlb_install_entry(env, 0x5000, 0x5000, TLB_PROT_READ, 0);
}

TEST_F(PagingTest, ControlRegisterWritesAndFlushes)
{
    env->cr[0] = 0x60000010;
    // ADDSEG is left out on purpose, so its presence after the first CR0 write shows that the flag
    // was recomputed.
    env->hflags = HFLAG_SOFTMMU;
    plant(env);
    // MP and TS do not affect address translation, so the TLB entry must survive.
    x86_update_cr0(env, 0x60000010 | CR0_MP_MASK | CR0_TS_MASK);
    EXPECT_FALSE(flushed(env));
    EXPECT_EQ(env->hflags, HFLAG_SOFTMMU | HFLAG_ADDSEG | HFLAG_MP | HFLAG_TS);
    // Changing PE flushes. ET is not in the written value but stays set in CR0, and MP and TS
    // vanish from hflags because this write clears them.
    x86_update_cr0(env, CR0_PE_MASK | CR0_EM_MASK);
    EXPECT_TRUE(flushed(env));
    EXPECT_EQ(env->cr[0], CR0_PE_MASK | CR0_EM_MASK | CR0_ET_MASK);
    // Entering protected mode keeps ADDSEG until the next segment load.
    EXPECT_EQ(env->hflags, HFLAG_SOFTMMU | HFLAG_ADDSEG | HFLAG_PE | HFLAG_EM);
    plant(env);
    // Only WP changes here. It alters which pages supervisor code may write, so cached rights are
    // stale.
    x86_update_cr0(env, CR0_PE_MASK | CR0_EM_MASK | CR0_WP_MASK);
    EXPECT_TRUE(flushed(env));

    plant(env);
    x86_update_cr3(env, 0x200000);
    EXPECT_FALSE(flushed(env));  // paging off
    EXPECT_EQ(env->cr[3], 0x200000u);
    EXPECT_TRUE(x86_block_flags(env) & X86_BLOCK_UNPAGED) << "blocks made now: no load can fault";
    x86_update_cr0(env, CR0_PE_MASK | CR0_PG_MASK);
    EXPECT_FALSE(x86_block_flags(env) & X86_BLOCK_UNPAGED) << "loads may fault under paging";
    plant(env);
    // The same kind of write as above, now with paging on, so the old translations must go.
    x86_update_cr3(env, 0x100000);
    EXPECT_TRUE(flushed(env));

    plant(env);
    // OSFXSR concerns SSE state and not translation, so it updates hflags without a flush.
    x86_update_cr4(env, CR4_OSFXSR_MASK);
    EXPECT_FALSE(flushed(env));
    EXPECT_TRUE(env->hflags & HFLAG_OSFXSR);
    x86_update_cr4(env, CR4_OSFXSR_MASK | CR4_PSE_MASK);
    EXPECT_TRUE(flushed(env));
    // XOR flips a single bit relative to the current CR4, so each flush can be blamed on that bit
    // alone. The entry is planted again on every pass because the previous one was flushed.
    for (uint32_t bit : {CR4_PAE_MASK, CR4_PGE_MASK}) {
        plant(env);
        x86_update_cr4(env, env->cr[4] ^ bit);
        EXPECT_TRUE(flushed(env)) << bit;
    }

    // A model without SSE never sets OSFXSR.
    X86CPUState *old = x86_cpu_create("486");
    x86_cpu_reset(old);
    x86_update_cr4(old, CR4_OSFXSR_MASK | CR4_PSE_MASK);
    // The unsupported bit is dropped from CR4 itself, not just from hflags, while PSE in the same
    // write is kept.
    EXPECT_EQ(old->cr[4], CR4_PSE_MASK);
    EXPECT_FALSE(old->hflags & HFLAG_OSFXSR);
}

// Reset leaves A20 enabled, so enabling it again must neither flush nor request an exit. The same
// holds for the second disable, where a replanted entry has to survive.
TEST_F(PagingTest, A20OnlyActsOnChange)
{
    plant(env);
    env->interrupt_request = 0;
    x86_set_a20(env, 1);
    EXPECT_FALSE(flushed(env));
    EXPECT_EQ(env->interrupt_request, 0u);
    x86_set_a20(env, 0);
    EXPECT_TRUE(flushed(env));
    plant(env);
    x86_set_a20(env, 0);
    EXPECT_FALSE(flushed(env));
}

} // namespace
