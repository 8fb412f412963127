// Segment loads and their checks, LAR/LSL/VERR/VERW, LTR/LLDT, and the far transfers: real-mode
// CALL and IRET, protected-mode RET/IRET across levels and into virtual-8086 mode, call gates
// with parameter copy, jumps through gates, ENTER's nesting copy and the I/O bitmap.
#include <gtest/gtest.h>

#include <functional>

#include "cpu-x86/cpu.h"
#include "exec/softmmu.h"
#include "test-support.h"

namespace {

// Builds a small protected-mode machine in guest RAM and calls the CPU's segment helpers on it
// directly, with no guest code running. The fixture writes a GDT, a TSS and gates, then set_level
// puts flat segments, a stack pointer and an EIP into the register state. A test adjusts either
// side and calls a helper through run, which reports whether it raised, with the vector and error
// code. Results are read back from the CPU state or guest RAM. Both persist between calls within a
// test, so later steps can depend on earlier ones.
constexpr uint32_t GDT = 0x10000, TSS = 0x12000, TSS2 = 0x15000, RING0_ESP = 0x9000;
// Selectors are byte offsets into the GDT with the RPL in the low two bits: UCODE 0x1b is the
// descriptor at 0x18 with RPL 3. The last descriptor, 0x80, ends at byte 0x87, hence GDT_LIMIT;
// one added after it needs a higher limit or its lookup fails.
enum : uint32_t {
    KCODE = 0x08, KDATA = 0x10, UCODE = 0x1b, UDATA = 0x23, TSS_SEL = 0x28, CONFORMING = 0x30, EXEC_ONLY = 0x38,
    ABSENT_DATA = 0x40, GATE32 = 0x48, GATE_CONF = 0x50, LDT_SEL = 0x58, TSS_FREE = 0x60, BIG_G = 0x68,
    BIG_BYTES = 0x70, TSS16 = 0x78, ABSENT_STACK = 0x80, GDT_LIMIT = 0x87,
};

// SetUp runs afresh for each test, so a test may rewrite descriptors, the TSS or TR without
// restoring them.
class SegTest : public testing::Test {
protected:
    X86CPUState *env;

    void SetUp() override
    {
        test_ram_ensure();
        test_ram_clear(0, 0x40000);
        env = test_cpu_start("coreduo");
        // With CC_OP_EFLAGS the arithmetic flags stand in cc_src itself, which is where
        // DescriptorExamination reads ZF and CF.
        env->cc_op = CC_OP_EFLAGS;
        env->cc_src = 0;
        // In these flags 0x9b is present, readable DPL 0 code and 0x93 writable data; 0xfb and
        // 0xf3 are the same at DPL 3. The c nibble sets G and the 32-bit size bit, so limit
        // 0xfffff counts 4 KiB pages and spans 4 GiB.
        desc(KCODE, 0, 0xfffff, 0x00c09b00);
        desc(KDATA, 0, 0xfffff, 0x00c09300);
        desc(UCODE, 0, 0xfffff, 0x00c0fb00);
        desc(UDATA, 0, 0xfffff, 0x00c0f300);
        // Limit 0x2067 leaves 0x2000 bytes after the 0x68-byte TSS, one bit for each of the 65536
        // I/O ports.
        desc(TSS_SEL, TSS, 0x2067, 0x00008900);
        desc(CONFORMING, 0, 0xfffff, 0x00c09e00);
        desc(EXEC_ONLY, 0, 0xfffff, 0x00c09800);
        // 0x13 is 0x93 with the present bit clear.
        desc(ABSENT_DATA, 0, 0xfffff, 0x00c01300);
        gate(GATE32, KCODE, 0x00401000, 12, 3, 2);
        gate(GATE_CONF, CONFORMING, 0x2000, 12, 3, 0);
        desc(LDT_SEL, 0x13000, 0x17, 0x00008200);
        desc(TSS_FREE, TSS2, 0x67, 0x00008900);
        desc(BIG_G, 0, 0xfffff, 0x00c09300);
        desc(BIG_BYTES, 0, 0xfffff, 0x00409300);
        desc(TSS16, TSS2, 0x2b, 0x00008100);
        desc(ABSENT_STACK, 0, 0xfffff, 0x00c01300);
        // Offsets 4 and 8 of a 32-bit TSS hold ESP0 and SS0, the stack that a call gate into level
        // 0 switches to.
        phys_store_u32(TSS + 4, RING0_ESP);
        phys_store_u32(TSS + 8, KDATA);
        env->cr[0] = CR0_PE_MASK | CR0_ET_MASK;
        env->hflags |= HFLAG_PE;
        env->gdt = {0, GDT, GDT_LIMIT, 0};
        // TR is filled in without LTR, so the descriptor of TSS_SEL in memory stays type 9,
        // available.
        env->tr = {TSS_SEL, TSS, 0x2067, 0x00008900};
        set_level(0);
    }
    void TearDown() override { cpu_current = nullptr; }

    void desc(uint32_t sel, uint32_t base, uint32_t limit, uint32_t flags, uint32_t table = GDT)
    {
        test_put_descriptor(table, sel, base, limit, flags);
    }
    // A gate splits its offset around the selector and attributes. GATE32 becomes 0x00081000 and
    // 0x0040ec02: selector 8, offset 0x00401000, present, DPL 3, type 12 (32-bit call gate), two
    // parameters.
    void gate(uint32_t sel, uint32_t target, uint32_t offset, int type, int dpl, int count)
    {
        phys_store_u32(GDT + (sel & ~7u), (target << 16) | (offset & 0xffff));
        phys_store_u32(GDT + (sel & ~7u) + 4, (offset & 0xffff0000) | 0x8000 | (dpl << 13) | (type << 8) | count);
    }
    // Reads guest RAM rather than a cached segment, so it shows accessed and busy bits that a
    // helper wrote back. TI is masked off with the RPL: the lookup is in the GDT even for an LDT
    // selector.
    uint32_t high_word(uint32_t sel) { return phys_load_u32(GDT + (sel & ~7u) + 4); }

    // Flat 32-bit segments of the given level, stack at 0x30000.
    void set_level(int cpl)
    {
        // Any nonzero cpl selects the ring 3 segments, so pass 0 or 3 to keep them in step with
        // the CPL bits set below.
        uint32_t data = cpl ? UDATA : KDATA, code = cpl ? UCODE : KCODE;
        uint32_t df = cpl ? 0x00cff300 : 0x00cf9300, cf = cpl ? 0x00cffb00 : 0x00cf9b00;
        for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS})
            x86_cpu_load_seg_cache(env, seg, data, 0, 0xffffffff, df);
        x86_cpu_load_seg_cache(env, R_CS, code, 0, 0xffffffff, cf);
        env->hflags = (env->hflags & ~HFLAG_CPL_MASK) | (uint32_t)cpl;
        env->regs[R_ESP] = 0x30000;
        // IF and the fixed bit 1. This drops VM, NT and IOPL left by an earlier step, so a test
        // sets such bits after calling set_level.
        env->eflags = 0x202;
        env->eip = 0x5000;
    }

    Raised run(const std::function<void()> &f)
    {
        // Starts with no earlier exception on record, so that several faults in one test are
        // judged separately and not as a fault during another's delivery.
        env->exc_previous = -1;
        return catch_raise(env, f);
    }
};

struct LoadCase {
    const char *what;
    int cpl, seg;
    uint32_t selector;
    int vector;  // -1: loads
    int error;
};

TEST_F(SegTest, SegmentLoadChecks)
{
    // Error codes are the selector without its RPL, so KDATA | 3 reports KDATA. ABSENT_DATA | 2
    // gives #GP and not #NP because privilege is checked before presence. The two limit cases
    // straddle the edge: 0x80 + 7 = 0x87 is still inside the table and gets as far as #NP, while
    // 0x88 fails the lookup.
    const LoadCase cases[] = {
        {"null SS", 0, R_SS, 0x0000, EXCP0D_GPF, 0},
        {"data at CPL 0", 0, R_DS, KDATA, -1, 0},
        {"kernel data from CPL 3", 3, R_DS, KDATA, EXCP0D_GPF, KDATA},
        {"user data with RPL 3", 0, R_ES, UDATA, -1, 0},
        {"readable conforming code from CPL 3", 3, R_DS, CONFORMING | 3, -1, 0},
        {"execute-only code", 0, R_DS, EXEC_ONLY, EXCP0D_GPF, EXEC_ONLY},
        {"system descriptor", 0, R_DS, TSS_SEL, EXCP0D_GPF, TSS_SEL},
        {"SS with RPL 3 at CPL 0", 0, R_SS, KDATA | 3, EXCP0D_GPF, KDATA},
        {"SS from code", 0, R_SS, KCODE, EXCP0D_GPF, KCODE},
        {"absent stack", 0, R_SS, ABSENT_STACK, EXCP0C_STACK, ABSENT_STACK},
        {"absent data", 0, R_FS, ABSENT_DATA, EXCP0B_NOSEG, ABSENT_DATA},
        {"data with RPL above DPL", 0, R_FS, ABSENT_DATA | 2, EXCP0D_GPF, ABSENT_DATA},
        {"last descriptor at the limit", 0, R_GS, ABSENT_STACK + 0, EXCP0B_NOSEG, ABSENT_STACK},
        {"one past the limit", 0, R_GS, GDT_LIMIT + 1, EXCP0D_GPF, GDT_LIMIT + 1},
        {"LDT selector with an empty LDT", 0, R_DS, 0x0c, EXCP0D_GPF, 0x0c},
    };
    for (const LoadCase &c : cases) {
        set_level(c.cpl);
        X86SegmentCache before = env->segs[c.seg];
        Raised r = run([&] { load_seg(c.seg, c.selector); });
        if (c.vector < 0) {
            EXPECT_FALSE(r.jumped) << c.what;
            EXPECT_EQ(env->segs[c.seg].selector, c.selector) << c.what;
        } else {
            EXPECT_EQ(r.pending, c.vector) << c.what;
            EXPECT_EQ(r.error_code, c.error) << c.what;
            EXPECT_EQ(env->segs[c.seg].selector, before.selector) << c.what << ": the register is unchanged";
        }
    }

    // A null DS keeps its RPL and an empty cache; a load sets the accessed bit in memory.
    set_level(0);
    run([&] { load_seg(R_DS, 0x0003); });
    EXPECT_EQ(env->segs[R_DS].selector, 3u);
    EXPECT_EQ(env->segs[R_DS].flags, 0u);
    // With G clear the limit stays 0xfffff bytes. The nonzero base is what makes ADDSEG necessary
    // below, since DS can no longer be treated as flat.
    desc(BIG_BYTES, 0x123000, 0xfffff, 0x00409200);  // accessed bit clear
    run([&] { load_seg(R_DS, BIG_BYTES); });
    EXPECT_EQ(high_word(BIG_BYTES) & DESC_A_MASK, DESC_A_MASK);
    EXPECT_EQ(env->segs[R_DS].flags & DESC_A_MASK, DESC_A_MASK);
    EXPECT_EQ(env->segs[R_DS].base, 0x123000u);
    EXPECT_EQ(env->segs[R_DS].limit, 0xfffffu);
    EXPECT_TRUE(env->hflags & HFLAG_ADDSEG);
}

TEST_F(SegTest, DescriptorExamination)
{
    struct Case {
        const char *what;
        int cpl;
        uint32_t selector;
        bool lar_ok, lsl_ok, verr_ok, verw_ok;
        uint32_t limit;
    } cases[] = {
        {"G set", 0, BIG_G, true, true, true, true, 0xffffffff},
        {"G clear", 0, BIG_BYTES, true, true, true, true, 0x000fffff},
        {"32-bit call gate", 3, GATE32 | 3, true, false, false, false, 0},
        {"execute-only code", 0, EXEC_ONLY, true, true, false, false, 0xffffffff},
        {"conforming code from CPL 3", 3, CONFORMING | 3, true, true, true, false, 0xffffffff},
        {"kernel data from CPL 3", 3, KDATA | 3, false, false, false, false, 0},
        {"TSS", 0, TSS_SEL, true, true, false, false, 0x2067},
        {"LDT", 0, LDT_SEL, true, true, false, false, 0x17},
        {"null", 0, 0, false, false, false, false, 0},
        {"past the GDT", 0, 0x100, false, false, false, false, 0},
    };
    for (const Case &c : cases) {
        set_level(c.cpl);
        // CF is set beforehand to show that the four helpers change ZF and leave the other flag
        // alone.
        env->cc_src = CC_C;
        uint32_t v = 0x1234;
        run([&] { v = lar(c.selector); });
        EXPECT_EQ(bool(env->cc_src & CC_Z), c.lar_ok) << c.what << " lar";
        EXPECT_EQ(env->cc_src & CC_C, CC_C) << c.what;
        // The mask keeps the access byte and the G, size and AVL bits but drops limit bits 16 to
        // 19: BIG_G's 0x00cf9300 gives 0x00c09300.
        if (c.lar_ok)
            EXPECT_EQ(v, high_word(c.selector) & 0x00f0ff00) << c.what;
        else
            EXPECT_EQ(v, 0u) << c.what;
        run([&] { v = lsl(c.selector); });
        EXPECT_EQ(bool(env->cc_src & CC_Z), c.lsl_ok) << c.what << " lsl";
        // LSL returns the limit in bytes: with G set, 0xfffff becomes 0xffffffff. A gate has no
        // limit, so LAR accepts it and LSL does not.
        EXPECT_EQ(v, c.lsl_ok ? c.limit : 0u) << c.what;
        run([&] { verr(c.selector); });
        EXPECT_EQ(bool(env->cc_src & CC_Z), c.verr_ok) << c.what << " verr";
        run([&] { verw(c.selector); });
        EXPECT_EQ(bool(env->cc_src & CC_Z), c.verw_ok) << c.what << " verw";
    }
}

TEST_F(SegTest, TaskAndLdtRegisters)
{
    env->tr = {};
    run([&] { ltr(TSS_FREE); });
    EXPECT_EQ(env->tr.selector, (uint32_t)TSS_FREE);
    EXPECT_EQ(env->tr.base, TSS2);
    EXPECT_EQ((env->tr.flags >> 8) & 0xf, 9u);  // the cache keeps the available type
    EXPECT_EQ((high_word(TSS_FREE) >> 8) & 0xf, 11u);
    Raised r = run([&] { ltr(TSS_FREE); });  // now busy
    EXPECT_EQ(r.pending, EXCP0D_GPF);
    EXPECT_EQ(r.error_code, TSS_FREE);
    EXPECT_EQ(run([&] { ltr(KDATA); }).pending, EXCP0D_GPF);
    EXPECT_EQ(run([&] { ltr(0x2c); }).error_code, 0x2c);  // TI set

    // A null LLDT empties the table but leaves the cached flags; this marker shows they are not
    // touched.
    env->ldt.flags = 0x1234;
    run([&] { lldt(0); });
    EXPECT_EQ(env->ldt.flags, 0x1234u);
    EXPECT_EQ(env->ldt.limit, 0u);
    run([&] { lldt(LDT_SEL); });
    EXPECT_EQ(env->ldt.base, 0x13000u);
    EXPECT_EQ(env->ldt.limit, 0x17u);
    EXPECT_EQ(run([&] { lldt(TSS_SEL); }).pending, EXCP0D_GPF);

    // An LDT descriptor then serves TI selectors.
    desc(0x0c, 0, 0xfffff, 0x00c09300, 0x13000);
    // Selector 0x0c is entry 1 of the LDT, at 0x13008. This relies on the refused LLDT just above
    // having left the loaded LDT in place.
    EXPECT_FALSE(run([&] { load_seg(R_ES, 0x0c); }).jumped);
    EXPECT_EQ(env->segs[R_ES].selector, 0x0cu);

    // The task switch's loads: an absent stack is #NP, not #SS; a null CS is #TS(0).
    r = run([&] { x86_tss_load_seg(env, R_SS, ABSENT_STACK); });
    EXPECT_EQ(r.pending, EXCP0B_NOSEG);
    EXPECT_EQ(r.error_code, ABSENT_STACK);
    r = run([&] { x86_tss_load_seg(env, R_CS, 0); });
    EXPECT_EQ(r.pending, EXCP0A_TSS);
    EXPECT_EQ(r.error_code, 0);
    // The same selector gives #GP through load_seg; in a task switch the fault is #TS with the
    // same error code.
    r = run([&] { x86_tss_load_seg(env, R_DS, EXEC_ONLY); });
    EXPECT_EQ(r.pending, EXCP0A_TSS);
    EXPECT_EQ(r.error_code, EXEC_ONLY);
}

TEST_F(SegTest, RealModeCallAndIret)
{
    x86_cpu_reset(env);
    env->cc_op = CC_OP_EFLAGS;
    env->segs[R_SS].base = 0x20000;
    // SP is 0, so the pushes wrap to 0xfffe and 0xfffc inside the 64 KiB segment. The upper half,
    // 0x7777, has to survive.
    env->regs[R_ESP] = 0x77770000;
    env->segs[R_CS].selector = 0x1000;
    run([&] { lcall_real(0x2000, 0x0100, 0, 0x1234); });
    EXPECT_EQ(phys_load_u16(0x2fffe), 0x1000u);
    EXPECT_EQ(phys_load_u16(0x2fffc), 0x1234u);
    EXPECT_EQ(env->regs[R_ESP], 0x7777fffcu);
    EXPECT_EQ(env->segs[R_CS].base, 0x20000u);
    EXPECT_EQ(env->eip, 0x100u);

    // A 32-bit IRET in virtual-8086 mode cannot change IOPL.
    env->eflags = 0x2 | VM_MASK;
    env->regs[R_ESP] = 0x100;
    phys_store_u32(0x20100, 0x5678);
    phys_store_u32(0x20104, 0x3000);
    // The popped image asks for IOPL 3, IF and NT; IOPL stays at 0 and the other two are taken.
    phys_store_u32(0x20108, 0x3202 | NT_MASK);
    run([&] { iret_real(1); });
    EXPECT_EQ(env->eip, 0x5678u);
    EXPECT_EQ(env->segs[R_CS].base, 0x30000u);
    EXPECT_EQ(env->regs[R_ESP], 0x10cu);
    EXPECT_EQ(env->eflags & (IOPL_MASK | IF_MASK | NT_MASK), IF_MASK | NT_MASK);
}

TEST_F(SegTest, ReturnToAnOuterLevel)
{
    // Frame of a RET 8 from CPL 0 to 3: EIP, CS, 8 bytes of arguments, ESP, SS.
    const uint32_t sp = 0x30000 - 0x20;
    const uint32_t frame[] = {0x08048000, UCODE, 0xaaaa, 0xbbbb, 0xbfff0000, UDATA};
    for (int i = 0; i < 6; i++)
        phys_store_u32(sp + 4 * i, frame[i]);
    env->regs[R_ESP] = sp;
    // DPL 0 like DS and GS, but conforming, which exempts it from the clearing of segments on the
    // way out to level 3.
    x86_cpu_load_seg_cache(env, R_ES, CONFORMING, 0, 0xffffffff, 0x00cf9e00);
    x86_cpu_load_seg_cache(env, R_FS, 0, 0, 0, 0);
    Raised r = run([&] { lret_protected(1, 8); });
    EXPECT_FALSE(r.jumped);
    EXPECT_EQ(env->hflags & HFLAG_CPL_MASK, 3u);
    EXPECT_EQ(env->eip, 0x08048000u);
    EXPECT_EQ(env->segs[R_SS].selector, (uint32_t)UDATA);
    EXPECT_EQ(env->regs[R_ESP], 0xbfff0008u);  // the immediate is released on the new stack too
    EXPECT_EQ(env->segs[R_DS].selector, 0u);           // DPL 0 data the new level may not use
    EXPECT_EQ(env->segs[R_GS].selector, 0u);
    EXPECT_EQ(env->segs[R_ES].selector, (uint32_t)CONFORMING);  // conforming code stays
    EXPECT_EQ(env->segs[R_FS].selector, 0u);

    // Returning to a more privileged level is refused.
    phys_store_u32(0x30000 - 0x10, 0x1000);
    phys_store_u32(0x30000 - 0xc, KCODE);
    // The CPU is still at CPL 3 from the return above, which is what makes KCODE, with RPL 0, an
    // inward return.
    env->regs[R_ESP] = 0x30000 - 0x10;
    x86_cpu_load_seg_cache(env, R_SS, UDATA, 0, 0xffffffff, 0x00cff300);
    r = run([&] { lret_protected(1, 0); });
    EXPECT_EQ(r.pending, EXCP0D_GPF);
    EXPECT_EQ(r.error_code, KCODE);
}

TEST_F(SegTest, IretFlagsAndTasks)
{
    // Pushes EIP, CS and EFLAGS for a return to the current CS, so the level stays the same. Call
    // it after set_level, which resets ESP.
    auto iret_frame = [&](uint32_t eflags) {
        const uint32_t sp = 0x30000 - 12;
        phys_store_u32(sp, 0x6000);
        phys_store_u32(sp + 4, env->segs[R_CS].selector);
        phys_store_u32(sp + 8, eflags);
        env->regs[R_ESP] = sp;
    };
    // CPL 3 with IOPL 0: IF and IOPL stay.
    set_level(3);
    env->eflags = 0x202;
    // IF is clear and IOPL is 3 in this image. At CPL 3 with IOPL 0 both are ignored and just TF
    // gets through, giving 0x302.
    iret_frame(0x2 | IOPL_MASK | TF_MASK);
    run([&] { iret_protected(1, 0); });
    EXPECT_EQ(env->eflags, 0x202u | TF_MASK);
    // VM in the popped flags at CPL 3 does not enter virtual-8086 mode.
    iret_frame(0x202 | VM_MASK);
    run([&] { iret_protected(1, 0); });
    EXPECT_FALSE(env->eflags & VM_MASK);
    EXPECT_EQ(env->eip, 0x6000u);
    // CPL 0: both change; the NMI block is lifted.
    set_level(0);
    env->hflags2 |= HFLAG2_NMI;
    iret_frame(0x2 | IOPL_MASK);
    run([&] { iret_protected(1, 0); });
    EXPECT_EQ(env->eflags, 0x2u | IOPL_MASK);
    EXPECT_FALSE(env->hflags2 & HFLAG2_NMI);

    // CPL 0 with VM set: a virtual-8086 frame of nine words.
    set_level(0);
    const uint32_t sp = 0x30000 - 36;
    // In order: EIP, CS, EFLAGS, ESP, SS, ES, DS, FS, GS. EIP is cut to 16 bits, 0x12345 to
    // 0x2345, and the segment bases are the selectors times 16.
    const uint32_t frame[] = {0x12345, 0x1000, 0x20202 | VM_MASK, 0xfffe, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000};
    for (int i = 0; i < 9; i++)
        phys_store_u32(sp + 4 * i, frame[i]);
    env->regs[R_ESP] = sp;
    run([&] { iret_protected(1, 0); });
    EXPECT_TRUE(env->eflags & VM_MASK);
    EXPECT_EQ(env->hflags & HFLAG_CPL_MASK, 3u);
    EXPECT_EQ(env->eip, 0x2345u);
    EXPECT_EQ(env->segs[R_CS].base, 0x10000u);
    EXPECT_EQ(env->segs[R_SS].selector, 0x2000u);
    EXPECT_EQ(env->segs[R_GS].base, 0x60000u);
    EXPECT_EQ(env->regs[R_ESP], 0xfffeu);

    // NT set with a back link naming an available TSS: #TS with the link.
    set_level(0);
    env->eflags |= NT_MASK;
    // The back link is the first word of the current TSS. A nested return needs a busy TSS there,
    // and TSS_FREE is type 9, available.
    phys_store_u16(TSS, TSS_FREE);
    Raised r = run([&] { iret_protected(1, 0x5003); });
    EXPECT_EQ(r.pending, EXCP0A_TSS);
    EXPECT_EQ(r.error_code, TSS_FREE);
}

TEST_F(SegTest, CallGates)
{
    set_level(3);
    env->regs[R_ESP] = 0x7000;
    phys_store_u32(0x7000, 0x1111);  // parameter 0
    phys_store_u32(0x7004, 0x2222);  // parameter 1
    Raised r = run([&] { lcall_protected(GATE32 | 3, 0, 1, 7); });
    EXPECT_FALSE(r.jumped);
    EXPECT_EQ(env->hflags & HFLAG_CPL_MASK, 0u);
    EXPECT_EQ(env->segs[R_CS].selector, (uint32_t)KCODE);
    EXPECT_EQ(env->segs[R_SS].selector, (uint32_t)KDATA);
    EXPECT_EQ(env->eip, 0x00401000u);
    EXPECT_EQ(env->regs[R_ESP], RING0_ESP - 24);
    // Listed from the top of the new stack down: old SS and ESP, the two parameters in their
    // original order, then CS and the return EIP, 0x5000 + 7. Six dwords make the 24 bytes.
    const uint32_t want[] = {UDATA, 0x7000, 0x2222, 0x1111, UCODE, 0x5007};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(phys_load_u32(RING0_ESP - 4 - 4 * i), want[i]) << "word " << i;

    // To conforming code: the level and the stack stay.
    set_level(3);
    run([&] { lcall_protected(GATE_CONF | 3, 0, 1, 7); });
    EXPECT_EQ(env->hflags & HFLAG_CPL_MASK, 3u);
    EXPECT_EQ(env->segs[R_CS].selector, (uint32_t)(CONFORMING | 3));
    EXPECT_EQ(env->regs[R_ESP], 0x30000u - 8);
    EXPECT_EQ(env->eip, 0x2000u);

    // Through a gate before LTR (TR as reset leaves it): refused with #TS.
    set_level(3);
    // With base 0, SS0 comes from address 8, which SetUp cleared, so the new stack selector is
    // null. TR keeps this value from here on; the remaining cases stay at level 0 and need no
    // stack from it.
    env->tr = {0, 0, 0xffff, 0x8b00};
    r = run([&] { lcall_protected(GATE32 | 3, 0, 1, 7); });
    EXPECT_EQ(r.pending, EXCP0A_TSS);
    EXPECT_EQ(env->hflags & HFLAG_CPL_MASK, 3u);

    // A jump through a gate whose offset is past the target's limit.
    set_level(0);
    desc(BIG_BYTES, 0, 0xfff, 0x00409b00);
    gate(GATE_CONF, BIG_BYTES, 0x2000, 12, 0, 0);
    r = run([&] { ljmp_protected(GATE_CONF, 0, 7); });
    EXPECT_EQ(r.pending, EXCP0D_GPF);
    EXPECT_EQ(r.error_code, 0);
    // A direct far jump and call at the same level.
    EXPECT_FALSE(run([&] { ljmp_protected(KCODE, 0x1234, 7); }).jumped);
    EXPECT_EQ(env->eip, 0x1234u);
    // Nonconforming code must have a DPL equal to the CPL, so even level 0 cannot jump out to
    // level 3.
    EXPECT_EQ(run([&] { ljmp_protected(UCODE, 0x1234, 7); }).pending, EXCP0D_GPF);
    env->eip = 0x5000;
    // A 16-bit call: CS and IP are pushed as words, at 0x2fffe and 0x2fffc.
    run([&] { lcall_protected(KCODE, 0x4444, 0, 5); });
    EXPECT_EQ(phys_load_u16(0x30000 - 2), (uint32_t)KCODE);
    EXPECT_EQ(phys_load_u16(0x30000 - 4), 0x5005u);
    EXPECT_EQ(env->eip, 0x4444u);
}

TEST_F(SegTest, EnterNestingAndIoBitmap)
{
    env->regs[R_EBP] = 0x20000;
    env->regs[R_ESP] = 0x1fff0;
    phys_store_u32(0x20000 - 4, 0xaaaa);
    phys_store_u32(0x20000 - 8, 0xbbbb);
    // Level 3 copies two frame pointers from below EBP, then stores the new one, 0x1ffec. The slot
    // at ESP - 4 is skipped; it is where ENTER pushes EBP.
    run([&] { enter_level(3, 1, 0x1ffec); });
    EXPECT_EQ(phys_load_u32(0x1fff0 - 8), 0xaaaau);
    EXPECT_EQ(phys_load_u32(0x1fff0 - 12), 0xbbbbu);
    EXPECT_EQ(phys_load_u32(0x1fff0 - 16), 0x1ffecu);
    phys_store_u32(0x1fff0 - 8, 0);
    run([&] { enter_level(1, 1, 0x5555); });
    EXPECT_EQ(phys_load_u32(0x1fff0 - 8), 0x5555u);  // level 1 copies nothing

    // Bitmap at 0x68 in a TSS that covers it.
    phys_store_u16(TSS + 0x66, 0x68);
    // Byte 0x7f covers ports 0x3f8 to 0x3ff, and bit 1 is 0x3f9. A word access at 0x3f8 touches
    // both ports, so one denied bit refuses it.
    phys_store_u8(TSS + 0x68 + 0x3f8 / 8, 0x02);  // port 0x3f9 denied
    EXPECT_FALSE(run([] { check_iob(0x3f8); }).jumped);
    EXPECT_EQ(run([] { check_iow(0x3f8); }).pending, EXCP0D_GPF);
    EXPECT_EQ(run([] { check_iob(0x3f9); }).pending, EXCP0D_GPF);
    phys_store_u8(TSS + 0x68 + 0x400 / 8, 0x01);  // crossing into the next byte
    // Ports 0x3fe to 0x401 span two bitmap bytes, and the denied one, 0x400, is in the second.
    EXPECT_EQ(run([] { check_iol(0x3fe); }).pending, EXCP0D_GPF);
    // The TSS now ends at 0x67, before the bitmap, so port 0x3f8, allowed a moment ago, is
    // refused.
    env->tr.limit = 103;
    EXPECT_EQ(run([] { check_iob(0x3f8); }).pending, EXCP0D_GPF);
    // A 16-bit TSS has no I/O bitmap, so the access is refused.
    env->tr = {TSS16, TSS2, 0x2b, 0x00008100};
    EXPECT_EQ(run([] { check_iob(0x10); }).pending, EXCP0D_GPF);
}

} // namespace
