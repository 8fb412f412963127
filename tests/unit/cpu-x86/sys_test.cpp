// System instruction helpers: MSRs, EFER's writable bits per model, machine-check banks and
// injection, counters and their privilege checks, SYSENTER/SYSEXIT, control registers, HLT.
#include <gtest/gtest.h>

#include "core/run-state.h"
#include "cpu-x86/cpu.h"
#include "test-support.h"

namespace {

// Calls the system-instruction helpers directly on newly created CPUs and checks the registers,
// flags and pending exception they leave. MSR numbers and values travel through ECX and EDX:EAX,
// as the instructions take them. Helpers that may raise run under catch_raise, which makes the CPU
// current for the call and reports what was pending when it jumped out. State carries over from
// step to step within a test, so the order of steps matters; exc_previous goes back to -1 where a
// second #GP would otherwise count as a double fault.
X86CPUState *fresh(const char *model)
{
    X86CPUState *env = x86_cpu_create(model);
    x86_cpu_reset(env);
    return env;
}

// Joins the halves RDMSR leaves in EDX:EAX. What catch_raise returns is dropped, so a test that
// cares about a fault must call rdmsr itself.
uint64_t rd(X86CPUState *env, uint32_t msr)
{
    env->regs[R_ECX] = msr;
    catch_raise(env, [] { rdmsr(); });
    return ((uint64_t)env->regs[R_EDX] << 32) | env->regs[R_EAX];
}

// WRMSR takes the value in two halves: 0x180000000 goes in as EAX 0x80000000 and EDX 1.
void wr(X86CPUState *env, uint32_t msr, uint64_t value)
{
    env->regs[R_ECX] = msr;
    env->regs[R_EAX] = (uint32_t)value;
    env->regs[R_EDX] = (uint32_t)(value >> 32);
    catch_raise(env, [] { wrmsr(); });
}

TEST(Msrs, StoredAndIgnoredRegisters)
{
    X86CPUState *env = fresh("coreduo");
    struct Case {
        uint32_t msr;
        uint64_t written, read;
    } cases[] = {
        {0x10, 0x1234, 0},                       // the time-stamp counter is not served
        {0x174, 0x12345678, 0x5678},             // SYSENTER_CS keeps 16 bits
        {0x175, 0xaabbccdd11223344, 0x11223344}, // SYSENTER_ESP and EIP keep 32
        {0x176, 0x0000000180000000, 0x80000000},
        {0xfe, 0, 0x508},                        // MTRRcap: the model has MTRRs
        {0x179, 0, 0x10a},                       // MCG_CAP is read-only
        {0x17a, 4, 4},
        {0x198, 0, 0x00000400000003e8},
        {0x200, 0x80000006, 0x80000006},
        {0x20f, 0xfff00800, 0xfff00800},
        {0x250, 0x0606060606060606, 0x0606060606060606},
        {0x259, 0x0101, 0x0101},
        {0x26f, 0x0505, 0x0505},
        {0x277, 0x0007010600070106, 0x0007010600070106},
        {0x2ff, 0xc06, 0xc06},
        {0xc0000081, 0x0023001000000000, 0x0023001000000000},
        {0xc0000103, 0x77, 0x77},                // TSC_AUX reads back what RDTSCP returns
        {0xc0010117, 0x123000, 0x123000},
        {0x401, 0xb200000000000000, 0xb200000000000000},
        {0x427, 9, 9},
        {0x428, 9, 0},                           // past the tenth bank
    };
    // Bank registers start at 0x400, four to a bank, so 0x427 = 0x400 + 4 * 9 + 3 is the last one
    // of the tenth bank. All cases share one CPU, which keeps the written values for the field
    // checks below.
    for (const Case &c : cases) {
        wr(env, c.msr, c.written);
        EXPECT_EQ(rd(env, c.msr), c.read) << std::hex << "MSR 0x" << c.msr;
    }
    EXPECT_EQ(env->tsc_aux, 0x77u);
    // Variable MTRRs alternate base and mask from 0x200, so 0x20f is the mask of pair 7. The fixed
    // ones are packed across gaps in the numbering: 0x250 is entry 0, 0x259 entry 2 and 0x26f
    // entry 10.
    EXPECT_EQ(env->mtrr_var[0].base, 0x80000006u);
    EXPECT_EQ(env->mtrr_var[7].mask, 0xfff00800u);
    EXPECT_EQ(env->mtrr_fixed[2], 0x0101u);
    EXPECT_EQ(env->mtrr_fixed[10], 0x0505u);
    EXPECT_EQ(rd(fresh("486"), 0xfe), 0u);
}

TEST(Msrs, BankAndGlobalControlTakeOnlyAllOrNothing)
{
    X86CPUState *env = fresh("coreduo");
    // A partial mask does not survive: 5 reads back as all ones, while 0 stays 0.
    wr(env, 0x400, 0x5);
    EXPECT_EQ(rd(env, 0x400), ~0ull);
    wr(env, 0x400, 0);
    EXPECT_EQ(rd(env, 0x400), 0ull);
    wr(env, 0x17b, 0x5);
    EXPECT_EQ(rd(env, 0x17b), ~0ull);
    wr(env, 0x17b, 0);
    EXPECT_EQ(rd(env, 0x17b), 0ull);
    // Without MCG_CTL the register reads 0 and takes nothing.
    X86CPUState *old = fresh("pentium");
    wr(old, 0x17b, ~0ull);
    EXPECT_EQ(rd(old, 0x17b), 0ull);
    EXPECT_EQ(rd(old, 0x400), 0ull);
}

TEST(Msrs, BankCountFromALoadedStateStaysInTheArray)
{
    X86CPUState *env = fresh("coreduo");
    env->mcg_cap = 0xff;  // as a hostile snapshot could set it
    // A field outside the banks serves as witness: its value must be the same after the write to
    // bank 200.
    const uint64_t guard = env->tsc_aux;
    // Bank 200 is below the claimed count of 255 but beyond the ten banks the model has, so the
    // claimed count alone must not admit the access.
    wr(env, 0x400 + 4 * 200, 0x1234);
    EXPECT_EQ(rd(env, 0x400 + 4 * 200), 0u);
    EXPECT_EQ(env->tsc_aux, guard);
    x86_inject_mce(env, 100, 1ull << 63, 0, 0, 0);
    wr(env, 0x427, 5);
    EXPECT_EQ(rd(env, 0x427), 5u);
}

TEST(Msrs, EferWritableBitsFollowTheModel)
{
    struct Case {
        const char *model;
        uint64_t efer;
    } cases[] = {
        {"orva32", 0}, {"athlon", 0}, {"pentium3", 0}, {"coreduo", EFER_NXE}, {"n270", EFER_NXE},
        {"orva32,+svm", EFER_SVME}, {"orva32,+syscall,+lm,+fxsr_opt", EFER_SCE | EFER_LME | EFER_FFXSR},
    };
    for (const Case &c : cases) {
        X86CPUState *env = fresh(c.model);
        // Writing all ones exposes the writable mask in a single read: whatever the model does not
        // offer comes back 0.
        wr(env, 0xc0000080, ~0ull);
        EXPECT_EQ(rd(env, 0xc0000080), c.efer) << c.model;
        // The SVME copy in hflags must follow EFER; bool() compares presence, since the two masks
        // need not use the same bit.
        EXPECT_EQ(bool(env->hflags & HFLAG_SVME), bool(c.efer & EFER_SVME)) << c.model;
    }
}

TEST(MachineChecks, InjectionRules)
{
    X86CPUState *env = fresh("coreduo");
    const uint64_t VAL = 1ull << 63, OVER = 1ull << 62, UC = 1ull << 61;
    // On x86 a machine check with CR4.MCE clear shuts the processor down instead of being
    // delivered, so the bit is set before injecting.
    env->cr[4] |= CR4_MCE_MASK;
    env->interrupt_request = 0;
    x86_inject_mce(env, 10, VAL | UC, 4, 0, 0);  // no such bank
    x86_inject_mce(env, 1, UC, 4, 0, 0);         // not valid
    EXPECT_EQ(env->interrupt_request, 0u);

    x86_inject_mce(env, 1, VAL | UC | 0x17, 5, 0x1000, 0x2);
    // mce_banks is flat with four words per bank: control, status, address, misc. Bank 1 therefore
    // starts at 4 and bank 3 at 12.
    EXPECT_EQ(env->mce_banks[4 + 1], VAL | UC | 0x17);
    EXPECT_EQ(env->mce_banks[4 + 2], 0x1000u);
    EXPECT_EQ(env->mce_banks[4 + 3], 0x2u);
    // 5 has bit 2, MCIP, set. The reset step further down relies on it still being there.
    EXPECT_EQ(env->mcg_status, 5u);
    EXPECT_TRUE(env->interrupt_request & INTREQ_MCE);

    // A corrected error behind the uncorrected one only records the overflow.
    x86_inject_mce(env, 1, VAL | 0x3, 0, 0x9999, 0);
    EXPECT_EQ(env->mce_banks[4 + 1], VAL | UC | OVER | 0x17);
    EXPECT_EQ(env->mce_banks[4 + 2], 0x1000u);

    // A second uncorrected error while MCIP is still set resets the machine.
    reset_requested = 0;
    testing::internal::CaptureStderr();
    x86_inject_mce(env, 2, VAL | UC, 5, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "injects mce exception while previous one is in progress!\n");
    EXPECT_EQ(reset_requested, 1);
    reset_requested = 0;

    // Corrected errors in a fresh bank are stored without an interrupt; a second one overflows.
    env->interrupt_request = 0;
    x86_inject_mce(env, 3, VAL | 0x1, 0, 0x10, 0x20);
    x86_inject_mce(env, 3, VAL | 0x2, 0, 0x30, 0x40);
    // Unlike the uncorrected error in bank 1, a stored corrected error gives way: status and
    // address are now the second one's, with OVER added.
    EXPECT_EQ(env->mce_banks[12 + 1], VAL | OVER | 0x2);
    EXPECT_EQ(env->mce_banks[12 + 2], 0x30u);
    EXPECT_EQ(env->interrupt_request, 0u);
}

TEST(SystemHelpers, CounterPrivilegeChecks)
{
    X86CPUState *env = fresh("coreduo");
    // At ring 0 the privilege check passes and RDPMC ends in #UD, so #UD below means "allowed" and
    // #GP means "refused".
    EXPECT_EQ(catch_raise(env, [] { rdpmc(); }).pending, EXCP06_ILLOP);
    // The low two bits of hflags are the CPL; this moves the CPU to ring 3.
    env->hflags |= 3;
    Raised r = catch_raise(env, [] { rdpmc(); });
    EXPECT_EQ(r.pending, EXCP0D_GPF);
    EXPECT_EQ(r.error_code, 0);
    env->cr[4] |= CR4_PCE_MASK;
    EXPECT_EQ(catch_raise(env, [] { rdpmc(); }).pending, EXCP06_ILLOP);

    env->exc_previous = -1;
    env->cr[4] |= CR4_TSD_MASK;
    EXPECT_EQ(catch_raise(env, [] { rdtsc(); }).pending, EXCP0D_GPF);
    env->exc_previous = -1;
    // Back in ring 0, where CR4.TSD, still set, does not stop RDTSCP.
    env->hflags &= ~3u;
    env->tsc_offset = 1ull << 40;
    env->tsc_aux = 0xabc;
    EXPECT_FALSE(catch_raise(env, [] { rdtscp(); }).jumped);
    // EDX is the counter shifted right by 32, and the offset 2^40 alone contributes 2^8 = 0x100
    // there. A lower bound is used because the running count adds to it.
    EXPECT_GE(env->regs[R_EDX], 0x100u);
    EXPECT_EQ(env->regs[R_ECX], 0xabcu);
}

TEST(SystemHelpers, SysenterAndSysexit)
{
    X86CPUState *env = fresh("coreduo");
    env->cr[0] |= CR0_PE_MASK;
    // Protected mode is already on, so this #GP comes from SYSENTER_CS still being 0.
    EXPECT_EQ(catch_raise(env, [] { sysenter(); }).pending, EXCP0D_GPF);
    env->exc_previous = -1;
    env->sysenter_cs = 0x10;
    env->sysenter_esp = 0x9000;
    env->sysenter_eip = 0xc0001000;
    env->hflags |= 3;
    // Of these flags TF must survive, while IF, VM and RF must be cleared.
    env->eflags = 0x2 | IF_MASK | VM_MASK | RF_MASK | TF_MASK;
    catch_raise(env, [] { sysenter(); });
    EXPECT_EQ(env->hflags & HFLAG_CPL_MASK, 0u);
    EXPECT_EQ(env->segs[R_CS].selector, 0x10u);
    EXPECT_EQ(env->segs[R_CS].flags, 0x00c09b00u);
    // SS is not configured separately: it is SYSENTER_CS + 8.
    EXPECT_EQ(env->segs[R_SS].selector, 0x18u);
    EXPECT_EQ(env->regs[R_ESP], 0x9000u);
    EXPECT_EQ(env->eip, 0xc0001000u);
    EXPECT_EQ(env->eflags, 0x2u | TF_MASK);
    EXPECT_TRUE(env->hflags & HFLAG_CS32);

    env->regs[R_ECX] = 0xbfff0000;
    env->regs[R_EDX] = 0x08048000;
    catch_raise(env, [] { sysexit(); });
    // SYSEXIT derives both selectors from SYSENTER_CS and adds RPL 3: 0x10 + 16 + 3 = 0x23 for CS,
    // 0x10 + 24 + 3 = 0x2b for SS.
    EXPECT_EQ(env->segs[R_CS].selector, 0x23u);
    EXPECT_EQ(env->segs[R_SS].selector, 0x2bu);
    // The access byte goes from 0x9b to 0xfb: the DPL bits, 0x60, are now 3.
    EXPECT_EQ(env->segs[R_CS].flags, 0x00c0fb00u);
    EXPECT_EQ(env->hflags & HFLAG_CPL_MASK, 3u);
    EXPECT_EQ(env->regs[R_ESP], 0xbfff0000u);
    EXPECT_EQ(env->eip, 0x08048000u);
    // Not from ring 3.
    EXPECT_EQ(catch_raise(env, [] { sysexit(); }).pending, EXCP0D_GPF);
}

TEST(SystemHelpers, ControlRegistersCpuidAndHalt)
{
    X86CPUState *env = fresh("coreduo");
    env->cr[0] = 0x60000011;
    catch_raise(env, [] { lmsw(0); });
    EXPECT_EQ(env->cr[0], 0x60000011u);  // PE stays
    // LMSW reaches the low four bits and can set PE but not clear it: 0x11 with 0xe gives 0x1f.
    // CLTS then drops bit 3, giving 0x17.
    catch_raise(env, [] { lmsw(0xe); });
    EXPECT_EQ(env->cr[0], 0x6000001fu);
    catch_raise(env, [] { clts(); });
    EXPECT_EQ(env->cr[0], 0x60000017u);
    EXPECT_FALSE(env->hflags & HFLAG_TS);

    catch_raise(env, [] { write_crN(2, 0x1234); });
    EXPECT_EQ(env->cr[2], 0x1234u);
    uint32_t v = 0;
    catch_raise(env, [&] { v = read_crN(2); });
    EXPECT_EQ(v, 0x1234u);
    // CR8 holds four bits, so 0x3c is cut to 0xc.
    catch_raise(env, [] { write_crN(8, 0x3c); });
    EXPECT_EQ(env->v_tpr, 0xc);
    env->hflags2 |= HFLAG2_VINTR;
    catch_raise(env, [&] { v = read_crN(8); });
    EXPECT_EQ(v, 0xcu);

    env->regs[R_EAX] = 0;
    catch_raise(env, [] { cpuid(); });
    EXPECT_EQ(env->regs[R_EAX], 10u);
    EXPECT_EQ(env->regs[R_EBX], 0x756e6547u);

    // A nonzero ECX is refused by both MWAIT and MONITOR.
    env->regs[R_ECX] = 1;
    EXPECT_EQ(catch_raise(env, [] { mwait(3); }).pending, EXCP0D_GPF);
    env->exc_previous = -1;
    EXPECT_EQ(catch_raise(env, [] { monitor(0); }).pending, EXCP0D_GPF);
    env->regs[R_ECX] = 0;
    env->exc_previous = -1;
    env->eip = 0x100;
    // With a second CPU MWAIT only steps over itself.
    fresh("orva32");
    EXPECT_FALSE(catch_raise(env, [] { mwait(3); }).jumped);
    EXPECT_EQ(env->eip, 0x103u);
    EXPECT_EQ(env->halted, 0u);

    env->hflags |= HFLAG_IRQ_SHADOW;
    // The argument is the instruction length: EIP goes from 0x103 to 0x104. HLT leaves by the same
    // jump as an exception, with an exit code pending.
    Raised r = catch_raise(env, [] { hlt(1); });
    EXPECT_EQ(r.pending, EXIT_HALT_INSN);
    EXPECT_EQ(env->eip, 0x104u);
    EXPECT_EQ(env->halted, 1u);
    EXPECT_FALSE(env->hflags & HFLAG_IRQ_SHADOW);
}

TEST(SystemHelpers, FlagsAndAsciiAdjust)
{
    X86CPUState *env = fresh("orva32");
    // These helpers are called without catch_raise, so the current CPU has to be set here and
    // cleared at the end.
    cpu_current = env;
    // The value is split three ways: the arithmetic flags 0x8d5 go to cc_src, DF becomes dir_step
    // -1, and IF stays in eflags. TF is in the mask but not in the value.
    write_eflags(0x00000ed7, IF_MASK | TF_MASK);
    EXPECT_EQ(env->cc_src, 0x8d5u);
    EXPECT_EQ(env->dir_step, -1);
    EXPECT_EQ(env->eflags, 0x2u | IF_MASK);  // only the masked bits and bit 1
    cli();
    EXPECT_FALSE(env->eflags & IF_MASK);
    sti();
    EXPECT_TRUE(env->eflags & IF_MASK);
    env->eflags |= RF_MASK;
    reset_rf();
    EXPECT_FALSE(env->eflags & RF_MASK);
    set_inhibit_irq();
    EXPECT_TRUE(env->hflags & HFLAG_IRQ_SHADOW);
    reset_inhibit_irq();
    EXPECT_FALSE(env->hflags & HFLAG_IRQ_SHADOW);

    env->regs[R_EAX] = 0x12340063;  // AL = 99
    aam(10);
    // 99 / 10 leaves quotient 9 in AH and remainder 9 in AL. AAD reverses it, 9 * 10 + 9 = 0x63,
    // and the upper half of EAX is untouched by both.
    EXPECT_EQ(env->regs[R_EAX], 0x12340909u);
    EXPECT_EQ(env->cc_dst, 9u);
    aad(10);
    EXPECT_EQ(env->regs[R_EAX], 0x12340063u);
    env->regs[R_EAX] = 0xff;  // AL = 255 is unsigned
    aam(16);
    EXPECT_EQ(env->regs[R_EAX], 0x0f0fu);
    cpu_current = nullptr;
}

} // namespace
