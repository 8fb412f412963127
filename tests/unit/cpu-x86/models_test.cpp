// CPU models: -cpu strings, CPUID answers per model, the power-on reset state, INIT and the
// register dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpu-x86/cpu.h"
#include "exec/cpu-loop.h"

namespace {

// Returns null when the model string is rejected, and resets the CPU otherwise. Tests about
// creation itself, such as ModelStrings, call x86_cpu_create directly instead.
X86CPUState *create(const char *model)
{
    X86CPUState *env = x86_cpu_create(model);
    if (env)
        x86_cpu_reset(env);
    return env;
}

// Expected registers are listed in EAX, EBX, ECX, EDX order. A leaf 0 row therefore reads GENU,
// NTEL, INEI, although the vendor string runs through EBX, EDX, ECX.
struct LeafRow {
    uint32_t leaf, subleaf, eax, ebx, ecx, edx;
};

// The model is a whole -cpu string, so one base model can appear several times with different
// edits, as pentium3 does.
struct ModelRows {
    const char *model;
    std::vector<LeafRow> rows;
};

// ASSERT_NE returns from this helper only, so a model that cannot be created is reported and the
// caller's loop goes on to the next one.
void expect_leaves(const ModelRows &m)
{
    X86CPUState *env = create(m.model);
    ASSERT_NE(env, nullptr) << m.model;
    for (const LeafRow &r : m.rows) {
        X86CpuidResult got = x86_cpu_cpuid(env, r.leaf, r.subleaf);
        EXPECT_EQ(got.eax, r.eax) << m.model << " leaf 0x" << std::hex << r.leaf << " EAX";
        EXPECT_EQ(got.ebx, r.ebx) << m.model << " leaf 0x" << std::hex << r.leaf << " EBX";
        EXPECT_EQ(got.ecx, r.ecx) << m.model << " leaf 0x" << std::hex << r.leaf << " ECX";
        EXPECT_EQ(got.edx, r.edx) << m.model << " leaf 0x" << std::hex << r.leaf << " EDX";
    }
}

// Vendor strings are packed four characters to a register, lowest byte first: 0x756e6547 holds the
// bytes 47 65 6e 75, which spell "Genu".
constexpr uint32_t GENU = 0x756e6547, INEI = 0x49656e69, NTEL = 0x6c65746e;
constexpr uint32_t AUTH = 0x68747541, ENTI = 0x69746e65, CAMD = 0x444d4163;
constexpr uint32_t HV = 0x80000000;  // CPUID.1 ECX hypervisor bit every model reports

// Out-of-range leaves matter as much as the valid ones. A leaf above the basic level, or an
// extended leaf above xlevel, gets the answer of the highest basic leaf. The 486 has level 0, so
// leaf 1 and leaf 0x80000001 both repeat its vendor row, and pentium2 answers leaf 3 with its leaf
// 2 data.
TEST(CpuModels, CpuidLeavesPerModel)
{
    // The pentium3 rows for leaf 0x80000008 show two conditions at work. With +pse36 alone the
    // leaf is still out of range and returns leaf 2; xlevel=8 makes it reachable and gives 0x24,
    // that is 36 physical address bits. With +lm the answer is 0x3028: 0x28 is 40 physical bits
    // and 0x30 is 48 linear bits.
    const ModelRows models[] = {
        {"orva32",
         {{0, 0, 4, GENU, NTEL, INEI},
          {1, 0, 0x633, 0x800, 0x00800001 | HV, 0x0781abfd},
          {2, 0, 1, 0, 0, 0x2c307d},
          {3, 0, 0, 0, 0, 0},
          {4, 0, 0x121, 0x1c0003f, 0x3f, 1},
          {4, 1, 0x122, 0x1c0003f, 0x3f, 1},
          {4, 2, 0x143, 0x3c0003f, 0xfff, 1},
          {4, 3, 0, 0, 0, 0},
          // Past the basic level (4), and every extended leaf with xlevel 0: the level-4 answer.
          {5, 0, 0x121, 0x1c0003f, 0x3f, 1},
          {0x80000000, 0, 0x121, 0x1c0003f, 0x3f, 1}}},
        {"coreduo",
         {{0, 0, 10, GENU, NTEL, INEI},
          {1, 0, 0x6e8, 0x800, 0x00000009 | HV, 0x0789fbff},
          {5, 0, 0, 0, 3, 0},
          {6, 0, 0, 0, 0, 0},
          {10, 0, 0, 0, 0, 0},
          {11, 0, 0, 0, 0, 0},
          {0x80000000, 0, 0x80000008, GENU, NTEL, INEI},
          {0x80000001, 0, 0x6e8, 0, 0, 0x00100000},
          {0x80000002, 0, 0x756e6547, 0x20656e69, 0x65746e49, 0x2952286c},
          {0x80000005, 0, 0x01ff01ff, 0x01ff01ff, 0x40020140, 0x40020140},
          {0x80000006, 0, 0, 0x42004200, 0x02008140, 0},
          {0x80000007, 0, 0, 0, 0, 0},
          // 32-bit physical addresses: no PSE-36 (EDX bit 17) and no long mode.
          {0x80000008, 0, 0x20, 0, 0, 0},
          {0x80000009, 0, 0, 0, 0, 0}}},
        {"486",
         {{0, 0, 0, GENU, NTEL, INEI}, {1, 0, 0, GENU, NTEL, INEI}, {0x80000001, 0, 0, GENU, NTEL, INEI}}},
        {"pentium", {{0, 0, 1, GENU, NTEL, INEI}, {1, 0, 0x543, 0x800, HV, 0x008001bf}}},
        {"pentium2", {{1, 0, 0x652, 0x800, HV, 0x0183f9ff}, {3, 0, 1, 0, 0, 0x2c307d}}},
        {"pentium3,+pse36", {{0x80000008, 0, 1, 0, 0, 0x2c307d}}},
        {"pentium3,+pse36,xlevel=8", {{0x80000008, 0, 0x24, 0, 0, 0}}},
        {"pentium3,+lm,xlevel=8", {{0x80000008, 0, 0x3028, 0, 0, 0}}},
        {"pentium3", {{1, 0, 0x673, 0x800, HV, 0x0383f9ff}}},
        {"athlon",
         {{0, 0, 2, AUTH, CAMD, ENTI},
          {1, 0, 0x623, 0x800, HV, 0x0783fbff},
          {0x80000000, 0, 0x80000008, AUTH, CAMD, ENTI},
          {0x80000001, 0, 0x623, 0, 0, 0xc1c1a3fd}}},
        {"n270",
         {{0, 0, 5, GENU, NTEL, INEI},
          {1, 0, 0x106c2, 0x800, 0x00000209 | HV, 0x0789fbff},
          {0x80000001, 0, 0x106c2, 0, 0, 0x0191a3fd},
          {0x80000008, 0, 0x20, 0, 0, 0},
          {0x8000000a, 0, 1, 0x10, 0, 0}}},
    };
    for (const ModelRows &m : models)
        expect_leaves(m);
}

// Joins the brand text from three leaves of four registers with four characters each, 48 bytes in
// total. Zero bytes are skipped rather than ending the string, so stray text after a terminator
// would show up in the result.
std::string brand_string(X86CPUState *env)
{
    std::string s;
    for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; leaf++) {
        X86CpuidResult r = x86_cpu_cpuid(env, leaf, 0);
        // Brand text runs through the registers in plain EAX to EDX order, unlike the vendor
        // string, and each register is unpacked from its lowest byte.
        for (uint32_t w : {r.eax, r.ebx, r.ecx, r.edx})
            for (int i = 0; i < 4; i++)
                if (char c = (char)(w >> (8 * i)))
                    s += c;
    }
    return s;
}

// Runs of spaces inside the names are part of the expected text, because brand_string drops only
// zero bytes.
TEST(CpuModels, BrandStrings)
{
    EXPECT_EQ(brand_string(create("coreduo")), "Genuine Intel(R) CPU           T2600  @ 2.16GHz");
    EXPECT_EQ(brand_string(create("athlon")), "ORVA Virtual CPU version 0.12.5");
    EXPECT_EQ(brand_string(create("n270")), "Intel(R) Atom(TM) CPU N270   @ 1.60GHz");
    // A short model_id must also clear the rest of the 48 bytes; leftovers of the default name
    // would be appended to "Tiny".
    EXPECT_EQ(brand_string(create("coreduo,model_id=Tiny")), "Tiny");
    // 60 characters are cut to 47, which leaves the last of the 48 bytes as the terminating zero.
    std::string long_id(60, 'x');
    EXPECT_EQ(brand_string(create(("coreduo,model_id=" + long_id).c_str())), std::string(47, 'x'));
}

// The counts are set after creation and reset, so these answers depend on CPUID reading the fields
// at the time of the query.
TEST(CpuModels, TopologyInCpuid)
{
    X86CPUState *env = create("athlon");
    env->core_count = 2;
    env->thread_count = 2;
    X86CpuidResult r1 = x86_cpu_cpuid(env, 1, 0);
    // Two cores with two threads make 4 logical processors, reported from EBX bit 16 upwards. A
    // count above one also turns on EDX bit 28, checked next.
    EXPECT_EQ(r1.ebx, 0x800u | (4u << 16));
    EXPECT_EQ(r1.edx, 0x0783fbffu | 0x10000000u);
    X86CpuidResult r4 = x86_cpu_cpuid(env, 4, 2);  // athlon level 2: answered as leaf 2
    EXPECT_EQ(r4.eax, 1u);
    EXPECT_EQ(x86_cpu_cpuid(env, 0x80000001, 0).ecx, 2u);  // not GenuineIntel: CMP_LEGACY
    // The low bits of ECX hold the number of logical processors minus one: 2 * 2 - 1 = 3.
    EXPECT_EQ(x86_cpu_cpuid(env, 0x80000008, 0).ecx, 3u);

    X86CPUState *intel = create("coreduo");
    intel->core_count = 2;
    intel->thread_count = 2;
    // The APIC id goes to the top byte of leaf 1 EBX, hence 0x03000000 in the expected value.
    intel->cpuid_apic_id = 3;
    EXPECT_EQ(x86_cpu_cpuid(intel, 1, 0).ebx, 0x03000800u | (4u << 16));
    // Bits 26 and up hold the core count minus one, so two cores add 1 << 26.
    EXPECT_EQ(x86_cpu_cpuid(intel, 4, 0).eax, 0x121u | (1u << 26));
    // Subleaf 2 additionally reports that two threads share the cache, stored as 2 - 1 from bit
    // 14. Subleaf 0 above must not carry that bit.
    EXPECT_EQ(x86_cpu_cpuid(intel, 4, 2).eax, 0x143u | (1u << 26) | (1u << 14));
    // Same topology as the athlon above, but with a GenuineIntel vendor CMP_LEGACY stays clear.
    EXPECT_EQ(x86_cpu_cpuid(intel, 0x80000001, 0).ecx, 0u);
}

// Success and message are independent: an unknown +flag prints a message yet still creates the
// CPU, while an unknown model name fails without printing anything here.
struct StringCase {
    const char *model;
    bool ok;
    const char *message;  // expected on standard error ("" for none)
};

TEST(CpuModels, ModelStrings)
{
    // The rows pin both sides of each limit: model 255 is accepted and 256 refused, stepping 15 is
    // accepted and 16 refused. Model names are case-sensitive, a trailing comma counts as an empty
    // feature, and the refused vendor has 11 characters.
    const StringCase cases[] = {
        {"orva32", true, ""},
        {"Orva32", false, ""},
        {"nosuch", false, ""},
        {"orva32,foo", false, "feature string `foo' not in format (+feature|-feature|feature=xyz)\n"},
        {"orva32,", false, "feature string `' not in format (+feature|-feature|feature=xyz)\n"},
        {"orva32,foo=1", false, "unrecognized feature foo\n"},
        {"orva32,+foo", true, "CPU feature foo not found\n"},
        {"orva32,model=256", false, "bad numerical value 256\n"},
        {"orva32,stepping=16", false, "bad numerical value 16\n"},
        {"orva32,level=", false, "bad numerical value \n"},
        {"orva32,family=0x1g", false, "bad numerical value 0x1g\n"},
        {"orva32,vendor=AuthenticAM", false, "vendor string must be 12 chars long\n"},
        {"orva32,model=255,stepping=15,family=010", true, ""},
    };
    for (const StringCase &c : cases) {
        // The capture spans the creation call alone, and its whole text is compared, so an extra
        // line fails the case. It has to end before the next pass because googletest allows one
        // stderr capture at a time.
        testing::internal::CaptureStderr();
        X86CPUState *env = x86_cpu_create(c.model);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(env != nullptr, c.ok) << c.model;
        EXPECT_EQ(err, c.message) << c.model;
    }
}

// Counts relative to the starting length, since the CPU list is global and tests run earlier in
// the same process may have added to it.
TEST(CpuModels, FailedCreationLeavesNoCpuBehind)
{
    int before = 0;
    for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next)
        before++;
    testing::internal::CaptureStderr();
    // One failure comes from the feature list and one from the model name, so both ways of
    // refusing a string are checked for leftovers.
    EXPECT_EQ(x86_cpu_create("orva32,bogus"), nullptr);
    EXPECT_EQ(x86_cpu_create("nosuch"), nullptr);
    // The text is not needed here, but the call is: it ends the capture and restores standard
    // error.
    testing::internal::GetCapturedStderr();
    int after = 0;
    for (X86CPUState *cpu = first_cpu; cpu; cpu = cpu->cpu_next)
        after++;
    EXPECT_EQ(after, before);
    X86CPUState *env = x86_cpu_create("486");
    ASSERT_NE(env, nullptr);
    // Numbers start at 0 and follow the list length, so the refused creations must not have used
    // one up.
    EXPECT_EQ(env->cpu_number, before);
    EXPECT_STREQ(env->model_name, "486");
}

// Removals win whatever the order: both mixes of +hypervisor and -hypervisor end with the bit
// clear. A name found in several feature words is set in each, so +mmx also sets bit 23 of the
// ext2 word. Family values above 15 overflow into the extended field: 16 is stored as 0xf plus 1
// << 20. Model 0x1f is split likewise, with 0xf at bit 4 and 1 at bit 16.
TEST(CpuModels, FeatureEditsAndSettings)
{
    // The pointer to member lets one table check different CPU fields; its type limits the table
    // to uint32_t members.
    struct Case {
        const char *model;
        uint32_t X86CPUState::*field;
        uint32_t value;
    } cases[] = {
        {"orva32,-hypervisor", &X86CPUState::cpuid_ext_features, 0x00800001},
        {"orva32,+hypervisor,-hypervisor", &X86CPUState::cpuid_ext_features, 0x00800001},
        {"orva32,-hypervisor,+hypervisor", &X86CPUState::cpuid_ext_features, 0x00800001},
        {"pentium,+mmx", &X86CPUState::cpuid_features, 0x008001bf},
        {"pentium,+mmx", &X86CPUState::cpuid_ext2_features, 0x00800000},
        {"pentium,+fpu,+nx", &X86CPUState::cpuid_ext2_features, 0x00100001},
        {"pentium,+svm", &X86CPUState::cpuid_ext3_features, 0x4},
        {"orva32,-fpu", &X86CPUState::cpuid_features, 0x0781abfc},
        {"coreduo,family=15", &X86CPUState::cpuid_version, 0x00000fe8},
        {"coreduo,family=16", &X86CPUState::cpuid_version, 0x00100fe8},
        {"orva32,model=0x1f,stepping=7", &X86CPUState::cpuid_version, 0x000106f7},
        {"orva32,xlevel=8", &X86CPUState::cpuid_xlevel, 0x80000008},
        {"orva32,xlevel=0x80000004", &X86CPUState::cpuid_xlevel, 0x80000004},
        {"orva32,level=2", &X86CPUState::cpuid_level, 2},
        {"orva32,vendor=AuthenticAMD", &X86CPUState::cpuid_vendor1, AUTH},
        {"orva32,vendor=AuthenticAMD", &X86CPUState::cpuid_vendor2, ENTI},
        {"orva32,vendor=AuthenticAMD", &X86CPUState::cpuid_vendor3, CAMD},
    };
    // A small xlevel is taken as an offset from 0x80000000, so xlevel=8 and a full value such as
    // 0x80000004 are both accepted forms.
    for (const Case &c : cases) {
        X86CPUState *env = create(c.model);
        ASSERT_NE(env, nullptr) << c.model;
        EXPECT_EQ(env->*c.field, c.value) << c.model;
    }
    // The table checks the stored vendor words; this checks how they reach CPUID leaf 0, with the
    // second word in EDX and the third in ECX.
    X86CPUState *amd = create("orva32,vendor=AuthenticAMD");
    X86CpuidResult r = x86_cpu_cpuid(amd, 0, 0);
    EXPECT_EQ(r.ebx, AUTH);
    EXPECT_EQ(r.edx, ENTI);
    EXPECT_EQ(r.ecx, CAMD);
}

TEST(CpuModels, MachineCheckBanks)
{
    X86CPUState *with = create("coreduo");
    // The low byte, 0x0a, is the bank count of 10 that the loop below relies on.
    EXPECT_EQ(with->mcg_cap, 0x10aull);
    EXPECT_EQ(with->mcg_ctl, ~0ull);
    // Each bank takes four consecutive words, hence the stride of 4. The first word of a bank
    // starts as all ones and the second as zero.
    for (int bank = 0; bank < 10; bank++) {
        EXPECT_EQ(with->mce_banks[bank * 4], ~0ull);
        EXPECT_EQ(with->mce_banks[bank * 4 + 1], 0ull);
    }
    EXPECT_EQ(create("pentium")->mcg_cap, 0ull);      // family 5
    EXPECT_EQ(create("coreduo,-mca")->mcg_cap, 0ull);  // no MCA
    // PAT holds its power-on value after creation and after every reset.
    X86CPUState *env = create("orva32");
    EXPECT_EQ(env->pat, 0x0007040600070406ull);
    // Cleared first, so that the next check can pass only if reset itself writes the value.
    env->pat = 0;
    x86_cpu_reset(env);
    EXPECT_EQ(env->pat, 0x0007040600070406ull);
}

TEST(CpuModels, ListsEveryModel)
{
    char *buf = nullptr;
    size_t len = 0;
    // The buffer pointer and length become valid once the stream is flushed or closed, so buf is
    // read after fclose. The memory then belongs to the caller and must be freed.
    FILE *f = open_memstream(&buf, &len);
    x86_cpu_list_models(f, fprintf);
    fclose(f);
    // Names are right-aligned in 16 columns after "x86 ". The exact comparison also fixes the
    // listing order, so adding or moving a model means updating this string.
    EXPECT_STREQ(buf, "x86           orva32\nx86          coreduo\nx86              486\nx86          pentium\n"
                      "x86         pentium2\nx86         pentium3\nx86           athlon\nx86             n270\n");
    free(buf);
}

// create has already reset the CPU once. The fields are then dirtied so that the second reset has
// something to clear, or, for mtrr_deftype, something to preserve.
TEST(CpuReset, PowerOnState)
{
    X86CPUState *env = create("orva32");
    env->regs[R_EAX] = 0x1234;
    env->cr[4] = 0x20;
    env->mtrr_deftype = 0xc06;
    env->mcg_status = 4;
    env->interrupt_request = INTREQ_HARD;
    x86_cpu_reset(env);

    EXPECT_EQ(env->regs[R_EAX], 0u);
    // EDX receives the CPU signature, the same value as cpuid_version, while the other register
    // checked here is zeroed.
    EXPECT_EQ(env->regs[R_EDX], 0x633u);
    EXPECT_EQ(env->eip, 0xfff0u);
    // Bit 1 of EFLAGS always reads as one on x86, so the cleared state is 2 and not 0.
    EXPECT_EQ(env->eflags, 2u);
    EXPECT_EQ(env->hflags, HFLAG_SOFTMMU | HFLAG_ADDSEG);
    EXPECT_EQ(env->hflags2, HFLAG2_GIF);
    EXPECT_EQ(env->exc_previous, -1);
    EXPECT_EQ(env->cr[0], 0x60000010u);
    EXPECT_EQ(env->cr[4], 0u);
    // All bits set means that no address line is masked, so A20 starts enabled.
    EXPECT_EQ(env->a20_mask, -1);
    EXPECT_EQ(env->smbase, 0x30000u);
    EXPECT_EQ(env->segs[R_CS].selector, 0xf000u);
    EXPECT_EQ(env->segs[R_CS].base, 0xffff0000u);
    EXPECT_EQ(env->segs[R_CS].limit, 0xffffu);
    EXPECT_EQ(env->segs[R_CS].flags, 0x9b00u);
    // The first fetch is 16 bytes below 4 GB. The hidden CS base makes this possible: it is
    // 0xffff0000, not the 0xf0000 that selector 0xf000 would give in real mode.
    EXPECT_EQ(env->segs[R_CS].base + env->eip, 0xfffffff0u);
    for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS}) {
        EXPECT_EQ(env->segs[seg].selector, 0u);
        EXPECT_EQ(env->segs[seg].limit, 0xffffu);
        EXPECT_EQ(env->segs[seg].flags, 0x9300u);
    }
    EXPECT_EQ(env->ldt.flags, 0x8200u);
    EXPECT_EQ(env->tr.flags, 0x8b00u);
    EXPECT_EQ(env->gdt.limit, 0xffffu);
    EXPECT_EQ(env->idt.limit, 0xffffu);
    // One byte per x87 register, where 1 means empty. The dump test relies on this too: it sets
    // one tag to 0 and expects a single bit in FTW.
    for (uint8_t tag : env->fptags)
        EXPECT_EQ(tag, 1);
    EXPECT_EQ(env->fpuc, 0x37f);
    EXPECT_EQ(env->x87_fpstatus.rounding_mode, FP_ROUND_NEAREST);
    EXPECT_EQ(env->mxcsr, 0x1f80u);
    EXPECT_EQ(env->dr[6], 0xffff0ff0u);
    EXPECT_EQ(env->dr[7], 0x400u);
    EXPECT_EQ(env->interrupt_request, 0u);
    EXPECT_EQ(env->mcg_status, 0u);
    // The model identity, MTRRs and list heads survive.
    EXPECT_EQ(env->cpuid_version, 0x633u);
    EXPECT_EQ(env->mtrr_deftype, 0xc06u);
    // An empty list's last points back at its own first member, so zeroing these fields would not
    // leave a valid empty list.
    EXPECT_EQ(env->breakpoint_list.last, &env->breakpoint_list.first);
    // Every soft-TLB entry is empty.
    for (int mode = 0; mode < SOFT_TLB_MODES; mode++)
        for (int i = 0; i < SOFT_TLB_SIZE; i += 37) {
            // An all-ones tag marks an unused entry. The stride of 37 samples each mode's table
            // instead of reading every slot.
            EXPECT_EQ(env->tlb[mode][i].read_tag, 0xffffffffu);
            EXPECT_EQ(env->tlb[mode][i].write_tag, 0xffffffffu);
            EXPECT_EQ(env->tlb[mode][i].code_tag, 0xffffffffu);
        }
}

// INIT acts as a reset, shown by EIP returning to 0xfff0, except that a pending SIPI must survive
// it. Losing the SIPI would leave a processor waiting for a startup request that had already
// arrived.
TEST(CpuReset, InitKeepsOnlyAPendingStartup)
{
    X86CPUState *env = create("orva32");
    env->interrupt_request = INTREQ_SIPI | INTREQ_NMI | INTREQ_HARD;
    env->eip = 0x1234;
    x86_cpu_handle_init(env);
    EXPECT_EQ(env->interrupt_request, INTREQ_SIPI);
    EXPECT_EQ(env->eip, 0xfff0u);
    // Without a SIPI nothing stays pending, and the INIT request itself is consumed as well.
    env->interrupt_request = INTREQ_NMI | INTREQ_INIT;
    x86_cpu_handle_init(env);
    EXPECT_EQ(env->interrupt_request, 0u);
}

TEST(CpuSegments, HiddenFlagsFollowSegmentLoads)
{
    X86CPUState *env = create("orva32");
    // Written straight into cr[0], so hflags still has ADDSEG from reset and the segment loads
    // below have to clear it.
    env->cr[0] |= CR0_PE_MASK;
    // Bit 22 (0x00400000) selects 32-bit size. It drives CS32 and SS32 here, and the last load in
    // this test leaves it out.
    const uint32_t code32 = 0x00cf9b00, data32 = 0x00cf9300;
    x86_cpu_load_seg_cache(env, R_DS, 0x10, 0, 0xffffffff, data32);
    x86_cpu_load_seg_cache(env, R_ES, 0x10, 0, 0xffffffff, data32);
    x86_cpu_load_seg_cache(env, R_SS, 0x10, 0, 0xffffffff, data32);
    x86_cpu_load_seg_cache(env, R_CS, 0x08, 0, 0xffffffff, code32);
    EXPECT_TRUE(env->hflags & HFLAG_CS32);
    EXPECT_TRUE(env->hflags & HFLAG_SS32);
    EXPECT_FALSE(env->hflags & HFLAG_ADDSEG);
    // Nonzero FS and GS bases must not set ADDSEG; the flag follows DS, ES and SS, as the DS load
    // below shows.
    x86_cpu_load_seg_cache(env, R_FS, 0x18, 0x1000, 0xffff, data32);
    x86_cpu_load_seg_cache(env, R_GS, 0x18, 0x2000, 0xffff, data32);
    EXPECT_FALSE(env->hflags & HFLAG_ADDSEG);
    x86_cpu_load_seg_cache(env, R_DS, 0x18, 0x1000, 0xffff, data32);
    EXPECT_TRUE(env->hflags & HFLAG_ADDSEG);
    x86_cpu_load_seg_cache(env, R_DS, 0x10, 0, 0xffffffff, data32);
    EXPECT_FALSE(env->hflags & HFLAG_ADDSEG);
    // In virtual-8086 mode ADDSEG is set even though the bases are all zero. The flag is
    // recomputed during a segment load, so DS is loaded again after VM changes.
    env->eflags |= VM_MASK;
    x86_cpu_load_seg_cache(env, R_DS, 0x10, 0, 0xffffffff, data32);
    EXPECT_TRUE(env->hflags & HFLAG_ADDSEG);
    env->eflags &= ~VM_MASK;
    x86_cpu_load_seg_cache(env, R_SS, 0x10, 0, 0xffff, 0x00009300);
    EXPECT_FALSE(env->hflags & HFLAG_SS32);
}

TEST(CpuDump, RegisterDumpLines)
{
    X86CPUState *env = create("orva32");
    env->regs[R_EAX] = 0x11111111;
    env->eflags = 0x2 | CC_O | CC_Z | CC_C;
    env->cc_op = CC_OP_SUBL;
    env->cc_src = 5;
    // The top-of-stack bits in fpus say 7 while fptop says 5. The dump must use fptop: 0x2800 |
    // 0x41 gives FSW=2841.
    env->fptop = 5;
    env->fpus = 0x3800 | 0x41;
    // Marks register 0 as in use. FTW prints the opposite sense of the tags, with a set bit for a
    // used register, so the expected value is 01.
    env->fptags[0] = 0;
    env->fpregs[1].bits.mant = 0x8000000000000000ull;
    env->fpregs[1].bits.exp = 0x3fff;
    // Element 3 is the most significant word and is therefore printed first.
    env->xmm_regs[1].l[3] = 0xdeadbeef;
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    x86_cpu_dump_state(env, f, fprintf, X86_DUMP_FPU | X86_DUMP_CCOP);
    fclose(f);
    std::string s = buf;
    free(buf);
    // Each line is searched for on its own, so the order of lines is not tested, and a failure
    // prints the full dump.
    EXPECT_NE(s.find("EAX=11111111 EBX=00000000 ECX=00000000 EDX=00000633\n"), std::string::npos) << s;
    EXPECT_NE(s.find("EIP=0000fff0 EFL=00000843 [O--Z--C] CPL=0 II=0 A20=1 SMM=0 HLT=0\n"), std::string::npos) << s;
    EXPECT_NE(s.find("CS =f000 ffff0000 0000ffff 00009b00\n"), std::string::npos) << s;
    EXPECT_NE(s.find("LDT=0000 00000000 0000ffff 00008200\n"), std::string::npos) << s;
    EXPECT_NE(s.find("TR =0000 00000000 0000ffff 00008b00\n"), std::string::npos) << s;
    EXPECT_NE(s.find("GDT=     00000000 0000ffff\n"), std::string::npos) << s;
    EXPECT_NE(s.find("CR0=60000010 CR2=00000000 CR3=00000000 CR4=00000000\n"), std::string::npos) << s;
    EXPECT_NE(s.find("DR0=00000000 DR1=00000000 DR2=00000000 DR3=00000000 \nDR6=ffff0ff0 DR7=00000400\n"),
              std::string::npos) << s;
    EXPECT_NE(s.find("CCS=00000005 CCD=00000000 CCO=SUBL    \n"), std::string::npos) << s;
    EXPECT_NE(s.find("FCW=037f FSW=2841 [ST=5] FTW=01 MXCSR=00001f80\n"), std::string::npos) << s;
    EXPECT_NE(s.find("FPR0=0000000000000000 0000 FPR1=8000000000000000 3fff\n"), std::string::npos) << s;
    EXPECT_NE(s.find("XMM00=00000000000000000000000000000000 XMM01=deadbeef000000000000000000000000\n"),
              std::string::npos) << s;

    // Protected mode adds the descriptor decoding.
    env->hflags |= HFLAG_PE;
    // No name exists for this value, so the dump falls back to the number in brackets.
    env->cc_op = 77;
    // CS and SS get 32-bit descriptors while ES keeps its reset flags, which lets one dump show
    // both the DS and DS16 forms.
    env->segs[R_CS].flags = 0x00cf9b00;
    env->segs[R_SS].flags = 0x00cf9300;
    env->tr.flags = 0x00008b00;
    f = open_memstream(&buf, &len);
    x86_cpu_dump_state(env, f, fprintf, X86_DUMP_CCOP);
    fclose(f);
    s = buf;
    free(buf);
    EXPECT_NE(s.find("CS =f000 ffff0000 0000ffff 00cf9b00 DPL=0 CS32 [-RA]\n"), std::string::npos) << s;
    EXPECT_NE(s.find("SS =0000 00000000 0000ffff 00cf9300 DPL=0 DS   [-WA]\n"), std::string::npos) << s;
    EXPECT_NE(s.find("ES =0000 00000000 0000ffff 00009300 DPL=0 DS16 [-WA]\n"), std::string::npos) << s;
    EXPECT_NE(s.find("TR =0000 00000000 0000ffff 00008b00 DPL=0 TSS32-busy\n"), std::string::npos) << s;
    EXPECT_NE(s.find("CCO=[77]    \n"), std::string::npos) << s;
    // The second dump did not request X86_DUMP_FPU, so the FPU lines must be absent.
    EXPECT_EQ(s.find("FCW="), std::string::npos);
}

// The status word takes its top-of-stack field from fptop and the other bits from fpus. The stale
// 7 in 0x3800 must be replaced, not merged: ORing it with 5 would still read 7.
TEST(CpuControl, StatusWordAndRounding)
{
    X86CPUState *env = create("orva32");
    env->fpus = 0x3800 | 0x4000;
    env->fptop = 5;
    EXPECT_EQ(x86_fpu_status_word(env), 0x4000 | (5 << 11));
    env->fpus = 0;
    EXPECT_EQ(x86_fpu_status_word(env), 5 << 11);
}

} // namespace
