// CPU models: the built-in model table, -cpu string parsing and listing, CPU creation, CPUID,
// power-on reset, INIT and start-up IPI, descriptor reads for the debugger and the register dump.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cutils.h"
#include "core/run-state.h"
#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/board-hooks.h"
#include "exec/breakpoint.h"
#include "exec/cpu-loop.h"
#include "exec/log.h"
#include "exec/memory.h"
#include "exec/softmmu.h"

namespace {

// Each constant holds four characters of the 12-character CPUID vendor string, the first in the
// low byte, the same packing that pack_le produces.
constexpr uint32_t AMD_VENDOR1 = 0x68747541, AMD_VENDOR2 = 0x69746e65, AMD_VENDOR3 = 0x444d4163;
constexpr uint64_t X86_PAT_POWER_ON = 0x0007040600070406ULL;
constexpr uint32_t INTEL_VENDOR1 = 0x756e6547, INTEL_VENDOR2 = 0x49656e69, INTEL_VENDOR3 = 0x6c65746e;

} // namespace

// The columns after the name are level, three vendor words, family, model, stepping, the four
// feature words in the row order of x86_feature_names, xlevel and the model string. Vendor words
// of 0 select the Intel ones in x86_cpu_apply_model. An xlevel of 0 means the model has no
// extended leaves, so x86_cpu_cpuid answers such requests as the highest basic leaf.
const X86CPUModelDef x86_cpu_models[8] = {
    {"orva32", 4, 0, 0, 0, 6, 3, 3, 0x0781abfd, 0x00800001, 0, 0, 0, "ORVA Virtual CPU version 0.12.5"},
    {"coreduo", 10, 0, 0, 0, 6, 14, 8, 0x0789fbff, 0x00000009, 0x00100000, 0, 0x80000008,
     "Genuine Intel(R) CPU           T2600  @ 2.16GHz"},
    {"486", 0, 0, 0, 0, 4, 0, 0, 0x0000000b, 0, 0, 0, 0, ""},
    {"pentium", 1, 0, 0, 0, 5, 4, 3, 0x008001bf, 0, 0, 0, 0, ""},
    {"pentium2", 2, 0, 0, 0, 6, 5, 2, 0x0183f9ff, 0, 0, 0, 0, ""},
    {"pentium3", 2, 0, 0, 0, 6, 7, 3, 0x0383f9ff, 0, 0, 0, 0, ""},
    {"athlon", 2, AMD_VENDOR1, AMD_VENDOR2, AMD_VENDOR3, 6, 2, 3, 0x0783fbff, 0, 0xc1c1a3fd, 0, 0x80000008,
     "ORVA Virtual CPU version 0.12.5"},
    {"n270", 5, 0, 0, 0, 6, 28, 2, 0x0789fbff, 0x00000209, 0x0191a3fd, 0, 0x8000000a,
     "Intel(R) Atom(TM) CPU N270   @ 1.60GHz"},
};

// The row is the feature word (features, ext, ext2, ext3) and the column the bit number, so a
// name's position is its meaning: "nx" at column 20 of row 2 is bit 20 of ext2_features. A null
// entry keeps the later names on their columns, and its bit cannot be requested by name.
const char *const x86_feature_names[4][32] = {
    {"fpu", "vme", "de", "pse", "tsc", "msr", "pae", "mce", "cx8", "apic", nullptr, "sep", "mtrr", "pge",
     "mca", "cmov", "pat", "pse36", "pn", "clflush", nullptr, "ds", "acpi", "mmx", "fxsr", "sse", "sse2",
     "ss", "ht", "tm", "ia64", "pbe"},
    {"pni", nullptr, nullptr, "monitor", "ds_cpl", "vmx", nullptr, "est", "tm2", "ssse3", "cid", nullptr,
     nullptr, "cx16", "xtpr", nullptr, nullptr, nullptr, "dca", nullptr, nullptr, nullptr, nullptr,
     "popcnt", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "hypervisor"},
    {"fpu", "vme", "de", "pse", "tsc", "msr", "pae", "mce", "cx8", "apic", nullptr, "syscall", "mtrr",
     "pge", "mca", "cmov", "pat", "pse36", nullptr, nullptr, "nx", nullptr, "mmxext", "mmx", "fxsr",
     "fxsr_opt", "pdpe1gb", "rdtscp", nullptr, "lm", "3dnowext", "3dnow"},
    {"lahf_lm", "cmp_legacy", "svm", "extapic", "cr8legacy", "abm", "sse4a", "misalignsse",
     "3dnowprefetch", "osvw", nullptr, nullptr, "skinit", "wdt", nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr},
};

void x86_cpu_list_models(FILE *stream, CpuPrintFn print)
{
    for (const X86CPUModelDef &def : x86_cpu_models)
        print(stream, "x86 %16s\n", def.name);
}

namespace {

// Sets the bit of every table entry equal to name in that table's mask; false when none is.
bool feature_lookup(const char *name, uint32_t masks[4])
{
    bool found = false;
    for (int word = 0; word < 4; word++)
        for (int bit = 0; bit < 32; bit++)
            if (x86_feature_names[word][bit] && strcmp(x86_feature_names[word][bit], name) == 0) {
                // The search goes on after a match because some names stand in two rows: "mmx"
                // sets bit 23 in both word 0 and word 2. The unsigned 1u matters for bit 31, where
                // "hypervisor" sits.
                masks[word] |= 1u << bit;
                found = true;
            }
    return found;
}

// Unsigned number with automatic base, accepted only when non-empty and wholly consumed.
bool parse_number(const char *text, unsigned long *value)
{
    // strtoul reports 0 for an empty string and leaves end at the terminator, so without this test
    // "level=" would pass as 0.
    if (!*text)
        return false;
    char *end;
    // strtoul sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure. Base 0 reads "0x10" as 16 and "010" as 8.
    errno = 0;
    *value = strtoul(text, &end, 0);
    return *end == '\0' && errno == 0;
}

// Reads exactly four bytes, low byte first: "Genu" gives 0x756e6547, the value of INTEL_VENDOR1.
// The caller must make sure that four characters are there.
uint32_t pack_le(const char *text)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= (uint32_t)(uint8_t)text[i] << (8 * i);
    return v;
}

// Applies one key=value piece to the working model row; false after printing why it failed.
bool apply_setting(X86CPUModelDef *def, const std::string &key, const std::string &value)
{
    unsigned long n = 0;
    const char *v = value.c_str();
    auto bad_number = [&] {
        fprintf(stderr, "bad numerical value %s\n", v);
        return false;
    };
    if (key == "family") {
        if (!parse_number(v, &n))
            return bad_number();
        def->family = (int)n;
    } else if (key == "model") {
        // The limit is what the version word can hold: x86_cpu_apply_model splits the model into
        // two 4-bit halves, and the stepping checked below gets a single 4-bit field.
        if (!parse_number(v, &n) || n > 255)
            return bad_number();
        def->model = (int)n;
    } else if (key == "stepping") {
        if (!parse_number(v, &n) || n > 15)
            return bad_number();
        def->stepping = (int)n;
    } else if (key == "level") {
        if (!parse_number(v, &n))
            return bad_number();
        def->level = (uint32_t)n;
    } else if (key == "xlevel") {
        if (!parse_number(v, &n))
            return bad_number();
        // Extended leaves start at 0x80000000, so a short form is accepted: "xlevel=8" becomes
        // 0x80000008, and a value already in that range stays as it is.
        if (n < 0x80000000)
            n += 0x80000000;
        def->xlevel = (uint32_t)n;
    } else if (key == "vendor") {
        // The exact length keeps the three pack_le calls, at offsets 0, 4 and 8, inside the string
        // and leaves no vendor word partly filled.
        if (value.size() != 12) {
            fprintf(stderr, "vendor string must be 12 chars long\n");
            return false;
        }
        def->vendor1 = pack_le(v);
        def->vendor2 = pack_le(v + 4);
        def->vendor3 = pack_le(v + 8);
    } else if (key == "model_id") {
        str_copy_bounded(def->model_id, sizeof(def->model_id), v);
    } else {
        fprintf(stderr, "unrecognized feature %s\n", key.c_str());
        return false;
    }
    return true;
}

} // namespace

// The first comma-separated piece must equal a table name; later ones are +name, -name or
// key=value. Returns 0 on success and -1 on failure, when choice may be partly filled. For
// "pentium3,+sse2,-hypervisor,model=8" the row is copied with model 8 in place of 7, bit 26 is set
// in plus[0] and bit 31 in minus[1]. Flags are only collected here; x86_cpu_apply_model merges
// them.
int x86_cpu_parse_model(const char *model, X86CpuModelChoice *choice)
{
    std::string text = model;
    size_t pos = 0;
    bool first = true;
    *choice = X86CpuModelChoice{};
    // Every model reports a hypervisor unless the string removes it.
    feature_lookup("hypervisor", choice->plus);
    for (;;) {
        size_t comma = text.find(',', pos);
        // A trailing comma leaves one empty piece at the end, which matches no accepted form, so
        // "pentium," is rejected.
        std::string piece = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (first) {
            const X86CPUModelDef *found = nullptr;
            for (const X86CPUModelDef &def : x86_cpu_models)
                if (piece == def.name)
                    found = &def;
            if (!found)
                return -1;
            // A copy, so key=value settings change this choice and never the shared table.
            choice->def = *found;
            first = false;
        } else if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
            // An unknown flag name is reported and skipped, while a bad key, a bad value or a
            // malformed piece ends parsing with -1. The sign is tested before the '=', so a piece
            // that starts with + or - is always taken as a flag.
            if (!feature_lookup(piece.c_str() + 1, piece[0] == '+' ? choice->plus : choice->minus))
                fprintf(stderr, "CPU feature %s not found\n", piece.c_str() + 1);
        } else if (size_t eq = piece.find('='); eq != std::string::npos) {
            // The split is at the first '=', so a value may itself contain one. It cannot contain
            // a comma, since the pieces were cut there already.
            if (!apply_setting(&choice->def, piece.substr(0, eq), piece.substr(eq + 1)))
                return -1;
        } else {
            fprintf(stderr, "feature string `%s' not in format (+feature|-feature|feature=xyz)\n", piece.c_str());
            return -1;
        }
        if (comma == std::string::npos)
            return 0;
        pos = comma + 1;
    }
}

// Turns a parsed choice into the CPUID fields that x86_cpu_cpuid later reads, and sets PAT and the
// machine-check registers. It overwrites those fields in full, so nothing of an earlier model
// remains in them.
void x86_cpu_apply_model(X86CPUState *env, const X86CpuModelChoice *choice)
{
    const X86CPUModelDef &def = choice->def;
    // Removal wins whatever the order of the requests in the string.
    auto word = [&](uint32_t base, int i) { return (base | choice->plus[i]) & ~choice->minus[i]; };
    env->cpuid_features = word(def.features, 0);
    env->cpuid_ext_features = word(def.ext_features, 1);
    env->cpuid_ext2_features = word(def.ext2_features, 2);
    env->cpuid_ext3_features = word(def.ext3_features, 3);
    // Only the first word is tested. A table row has all three or none, and a "vendor=" setting
    // writes all three together.
    if (def.vendor1) {
        env->cpuid_vendor1 = def.vendor1;
        env->cpuid_vendor2 = def.vendor2;
        env->cpuid_vendor3 = def.vendor3;
    } else {
        env->cpuid_vendor1 = INTEL_VENDOR1;
        env->cpuid_vendor2 = INTEL_VENDOR2;
        env->cpuid_vendor3 = INTEL_VENDOR3;
    }
    env->cpuid_level = def.level;
    uint32_t family = (uint32_t)def.family, model = (uint32_t)def.model;
    // Families of 16 and above put 15 in the base field and the rest in the extended field from
    // bit 20; the model is split between bits 4 to 7 and 16 to 19. "coreduo" (6, 14, 8) gives
    // 0x6e8, "n270" (6, 28, 2) gives 0x106c2, and family 20 puts 0x500f00 in the family bits.
    env->cpuid_version = (family < 16 ? family << 8 : 0xf00 | (family - 15) << 20) | (uint32_t)def.stepping |
                         (model >> 4) << 16 | (model & 0xf) << 4;
    env->cpuid_xlevel = def.xlevel;
    // The loop below ORs characters into the words, so they must start at zero. A short string
    // then also leaves zero padding for leaves 0x80000002 to 0x80000004.
    memset(env->cpuid_model_id, 0, sizeof(env->cpuid_model_id));
    for (size_t i = 0; i < sizeof(def.model_id) && def.model_id[i]; i++)
        env->cpuid_model_id[i / 4] |= (uint32_t)(uint8_t)def.model_id[i] << (8 * (i % 4));
    env->pat = X86_PAT_POWER_ON;

    // Machine checks: ten banks with MCG_CTL on family 6 and later models that have MCE and MCA.
    env->mcg_cap = env->mcg_ctl = 0;
    memset(env->mce_banks, 0, sizeof(env->mce_banks));
    // Tests the base family field of the finished version word; a family above 15 reads as 15
    // there and so passes. The feature bits tested are the merged ones, so "-mce" or "-mca" in the
    // model string turns the banks off.
    if (((env->cpuid_version >> 8) & 0xf) > 5 && (env->cpuid_features & CPUID_MCE) &&
        (env->cpuid_features & CPUID_MCA)) {
        // The low byte, 0x0a, is the bank count and bit 8 announces MCG_CTL. The count has to
        // agree with the loop below.
        env->mcg_cap = 0x10a;
        env->mcg_ctl = ~0ULL;
        // Each bank takes four words of mce_banks, and the first of them is its control register,
        // so words 0, 4, 8 and on to 36 are set to all ones.
        for (int bank = 0; bank < 10; bank++)
            env->mce_banks[bank * 4] = ~0ULL;
    }
}

namespace {
// Process-wide and set by the first CPU created; later CPUs share the same translator and hook.
bool translator_ready;
CpuDebugExceptionHook previous_debug_hook;
} // namespace

// Returns a pointer to a function that takes an X86CPUState. The result is null until the first
// x86_cpu_create has installed the x86 hook, and afterwards it is whatever that installation
// returned.
void (*x86_previous_debug_exception_hook())(X86CPUState *)
{
    return previous_debug_hook;
}

X86CPUState *x86_cpu_create(const char *model)
{
    // The string is parsed before the record exists, so a bad string leaves nothing behind on the
    // engine's CPU list.
    X86CpuModelChoice choice;
    if (x86_cpu_parse_model(model, &choice) < 0)
        return nullptr;

    X86CPUState *env = (X86CPUState *)mem_alloc_zeroed(sizeof(X86CPUState));
    env->model_name = str_dup(model);
    cpu_register_new(env);
    // Done once only. Installing the hook for a second CPU would return x86_debug_exception_hook
    // itself as the previous one, and the hook that was there before would be lost.
    if (!translator_ready) {
        translator_ready = true;
        x86_translator_init();
        previous_debug_hook = cpu_set_debug_exception_hook(x86_debug_exception_hook);
    }
    // Needs a record that already exists, and fills the CPUID fields that x86_cpu_reset relies on
    // for EDX. This function does not call x86_cpu_reset itself.
    x86_cpu_apply_model(env, &choice);
    cpu_apply_topology(env);
    return env;
}

void x86_cpu_reset(X86CPUState *env)
{
    // Logged before anything is cleared, so the dump shows the state the CPU had when the reset
    // came.
    if (log_mask & LOG_CPU_RESET) {
        fprintf(log_file, "CPU Reset (CPU %d)\n", env->cpu_number);
        x86_cpu_dump_state(env, log_file, fprintf, X86_DUMP_FPU | X86_DUMP_CCOP);
    }

    // Clears the record only up to breakpoint_list, which makes member order in X86CPUState part
    // of the reset: a member placed before that point is zeroed here, one placed after it
    // survives. Members whose reset value is not zero are set below.
    memset(env, 0, offsetof(X86CPUState, breakpoint_list));
    env->a20_mask = ~0; // before the flush, which opens the direct window by it
    tlb_flush_all(env);

    env->hflags |= HFLAG_SOFTMMU;
    env->hflags2 |= HFLAG2_GIF;
    // 0 is a valid exception vector, the divide error, so -1 stands for no previous exception.
    env->exc_previous = -1;

    // PE and PG are clear in this value, so the CPU starts in real mode without paging.
    env->cr[0] = 0x60000010;
    env->smbase = 0x30000;
    // PAT lies in the zeroed part but has a power-on value of its own.
    env->pat = X86_PAT_POWER_ON;

    env->idt.limit = 0xffff;
    env->gdt.limit = 0xffff;
    // Types 2 and 11 are the entries "LDT" and "TSS32-busy" in system_type_names. Both registers
    // are marked present with base 0 and a 64K limit.
    env->ldt = {0, 0, 0xffff, DESC_P_MASK | (2u << DESC_TYPE_SHIFT)};
    env->tr = {0, 0, 0xffff, DESC_P_MASK | (11u << DESC_TYPE_SHIFT)};

    const uint32_t data = DESC_P_MASK | DESC_S_MASK | DESC_W_MASK | DESC_A_MASK;
    // The CS base is 0xffff0000 and not the 0xf0000 that real mode would derive from selector
    // 0xf000. Together with the EIP of 0xfff0 set below, the first instruction is fetched from
    // 0xfffffff0.
    x86_cpu_load_seg_cache(env, R_CS, 0xf000, 0xffff0000, 0xffff, data | DESC_CS_MASK);
    x86_cpu_load_seg_cache(env, R_DS, 0, 0, 0xffff, data);
    x86_cpu_load_seg_cache(env, R_ES, 0, 0, 0xffff, data);
    x86_cpu_load_seg_cache(env, R_SS, 0, 0, 0xffff, data);
    x86_cpu_load_seg_cache(env, R_FS, 0, 0, 0xffff, data);
    x86_cpu_load_seg_cache(env, R_GS, 0, 0, 0xffff, data);

    env->eip = 0xfff0;
    // x86 processors report their version word in EDX after reset. It is read here after the
    // memset, so it depends on cpuid_version not being among the cleared members.
    env->regs[R_EDX] = env->cpuid_version;
    env->eflags = 0x2;

    // A tag of 1 means empty. The memset left 0, which would mark all eight registers as valid.
    for (uint8_t &tag : env->fptags)
        tag = 1;
    env->fpuc = 0x37f;
    // The rounding bits 0xc00 are clear in 0x37f, which is round to nearest. The softfloat status
    // holds its own copy and must be set along with the control word.
    fp_set_rounding_mode(FP_ROUND_NEAREST, &env->x87_fpstatus);
    env->mxcsr = 0x1f80;

    env->dr[6] = 0xffff0ff0;
    env->dr[7] = 0x400;
    // No enable bit is set in the DR7 value 0x400, so the engine's entries for the old debug
    // registers are removed and none are inserted in their place.
    breakpoint_remove_all(env, BP_CPU);
    watchpoint_remove_all(env, BP_CPU);

    env->mcg_status = 0;
}

// Of the requests pending before INIT only a start-up IPI is kept, so one that has already arrived
// is not lost. It is saved before the reset and written back after it, and the APIC hook runs
// last, on a CPU record that is already reset.
void x86_cpu_handle_init(X86CPUState *env)
{
    uint32_t sipi = env->interrupt_request & INTREQ_SIPI;
    x86_cpu_reset(env);
    env->interrupt_request = sipi;
    cpu_board_hooks->apic_reset_for_init(env);
}

void x86_cpu_deliver_sipi(X86CPUState *env)
{
    cpu_board_hooks->apic_startup_ipi(env);
}

// The result is in the order EAX, EBX, ECX, EDX. Nothing in env is changed; counts and flags that
// depend on the topology are worked out on each call.
X86CpuidResult x86_cpu_cpuid(const X86CPUState *env, uint32_t leaf, uint32_t subleaf)
{
    // Leaves past the highest one answer as the highest basic leaf.
    if (leaf & 0x80000000) {
        // For "pentium3", with xlevel 0 and level 2, leaf 0x80000000 is answered as leaf 2. Its
        // EAX of 1 is below 0x80000000, which tells the guest that there are no extended leaves.
        if (leaf > env->cpuid_xlevel)
            leaf = env->cpuid_level;
    } else if (leaf > env->cpuid_level) {
        leaf = env->cpuid_level;
    }
    const uint32_t cores = (uint32_t)env->core_count, threads = (uint32_t)env->thread_count;
    // With 2 cores of 2 threads each, logical is 4: leaf 1 reports 4 from bit 16 of EBX, leaf 4
    // has 1 << 26 in EAX, and leaf 0x80000008 returns 3 in ECX. With one core and one thread all
    // of these stay 0.
    const uint32_t logical = cores * threads;
    const uint32_t core_field = cores > 1 ? (cores - 1) << 26 : 0;
    const bool intel = env->cpuid_vendor1 == INTEL_VENDOR1 && env->cpuid_vendor2 == INTEL_VENDOR2 &&
                       env->cpuid_vendor3 == INTEL_VENDOR3;
    switch (leaf) {
    case 0:
        // The vendor words go to EBX, EDX and ECX in string order, so the third one stands before
        // the second in this EAX, EBX, ECX, EDX list.
        return {env->cpuid_level, env->cpuid_vendor1, env->cpuid_vendor3, env->cpuid_vendor2};
    case 1:
        return {env->cpuid_version, (env->cpuid_apic_id << 24) | 0x800 | (logical > 1 ? logical << 16 : 0),
                env->cpuid_ext_features, env->cpuid_features | (logical > 1 ? CPUID_HT : 0)};
    case 2:
        return {1, 0, 0, 0x2c307d};
    case 4:
        // One cache per subleaf, with ways, line size and sets each stored minus one. Subleaf 0 is
        // 8 ways of 64 bytes in 64 sets, 32 KB; subleaf 2 is 16 ways of 64 bytes in 4096 sets, 4
        // MB. Only the latter is reported as shared between threads. The zero result of the
        // default case has cache type 0, which ends the guest's enumeration.
        switch (subleaf) {
        case 0: return {0x121 | core_field, 0x1c0003f, 0x3f, 1};
        case 1: return {0x122 | core_field, 0x1c0003f, 0x3f, 1};
        case 2: return {0x143 | core_field | (threads > 1 ? (threads - 1) << 14 : 0), 0x3c0003f, 0xfff, 1};
        default: return {0, 0, 0, 0};
        }
    case 5:
        return {0, 0, 3, 0};
    case 0x80000000:
        return {env->cpuid_xlevel, env->cpuid_vendor1, env->cpuid_vendor3, env->cpuid_vendor2};
    case 0x80000001:
        // The legacy multi-core flag is added only when the vendor words are not the Intel ones,
        // so a "vendor=" setting can change this leaf too.
        return {env->cpuid_version, 0,
                env->cpuid_ext3_features | (logical > 1 && !intel ? CPUID_EXT3_CMP_LEG : 0),
                env->cpuid_ext2_features};
    case 0x80000002:
    case 0x80000003:
    case 0x80000004: {
        // Each leaf returns four of the twelve words: 0x80000003 starts at word 4 and yields
        // characters 16 to 31 of the string.
        const uint32_t *w = &env->cpuid_model_id[(leaf - 0x80000002) * 4];
        return {w[0], w[1], w[2], w[3]};
    }
    case 0x80000005:
        return {0x01ff01ff, 0x01ff01ff, 0x40020140, 0x40020140};
    case 0x80000006:
        return {0, 0x42004200, 0x02008140, 0};
    case 0x80000008: {
        // Physical and linear address sizes: 36-bit physical pages come with PSE-36.
        uint32_t sizes = (env->cpuid_ext2_features & CPUID_EXT2_LM) ? 0x3028
                         : (env->cpuid_features & CPUID_PSE36)     ? 0x24
                                                                    : 0x20;
        // The low byte is the physical address size in bits and the next one the linear size: 0x24
        // is 36, 0x20 is 32, and 0x3028 is 40 physical with 48 linear.
        return {sizes, 0, logical > 1 ? logical - 1 : 0, 0};
    }
    case 0x8000000a:
        return {1, 0x10, 0, 0};
    default:
        // Leaves 3, 6-10, 0x80000007, 0x80000009 and anything a raised xlevel reaches.
        return {0, 0, 0, 0};
    }
}

// Returns 1 with all three outputs set, or 0 with none of them touched when the selector lies
// outside its table or the memory cannot be read.
int x86_get_descriptor_debug(X86CPUState *env, uint32_t selector, uint32_t *base, uint32_t *limit,
                             uint32_t *flags)
{
    // Bit 2 of a selector chooses the LDT, and the low two bits are the requested privilege level,
    // which plays no part in the lookup.
    const X86SegmentCache *table = (selector & 4) ? &env->ldt : &env->gdt;
    // Setting the low three bits gives the offset of the descriptor's last byte, so the whole
    // 8-byte entry must fit. With limit 0x17, selector 0x10 passes (0x17) and 0x18 fails (0x1f).
    if ((selector | 7) > table->limit)
        return 0;
    uint32_t addr = table->base + (selector & ~7u), low, high;
    if (cpu_debug_mem_rw(env, addr, &low, 4, 0) != 0 || cpu_debug_mem_rw(env, addr + 4, &high, 4, 0) != 0)
        return 0;
    *base = (high & 0xff000000) | (low >> 16) | ((high & 0xff) << 16);
    // The limit is 20 bits in two parts, and with the granularity bit it counts 4K pages. Low
    // 0x0000ffff and high 0x00cf9a00 give 0xfffff, scaled to 0xffffffff, with base 0. The flags
    // result is the high word unmasked, so it still contains base and limit bits.
    uint32_t lim = (high & 0xf0000) | (low & 0xffff);
    if (high & DESC_G_MASK)
        lim = (lim << 12) | 0xfff;
    *limit = lim;
    *flags = high;
    return 1;
}

namespace {

// Indexed by the 4-bit type field of a descriptor whose S bit is clear. dump_segment takes the
// second table when HFLAG_LMA is set, as long mode gives several types another meaning.
const char *const system_type_names[16] = {
    "Reserved",  "TSS16-avl", "LDT",       "TSS16-busy", "CallGate16", "TaskGate",  "IntGate16", "TrapGate16",
    "Reserved",  "TSS32-avl", "Reserved",  "TSS32-busy", "CallGate32", "Reserved",  "IntGate32", "TrapGate32",
};
const char *const system_type_names_lma[16] = {
    "<hiword>", "Reserved", "LDT",        "Reserved",   "Reserved",  "Reserved", "Reserved",  "Reserved",
    "Reserved", "TSS64-avl", "Reserved",  "TSS64-busy", "CallGate64", "Reserved", "IntGate64", "TrapGate64",
};

void dump_segment(X86CPUState *env, FILE *f, CpuPrintFn print, const char *name, const X86SegmentCache *sc)
{
    print(f, "%-3s=%04x %08x %08x %08x", name, sc->selector, sc->base, sc->limit, sc->flags);
    // Outside protected mode, or for a segment that is not present, the attribute bits are not
    // decoded and the line ends after the raw values.
    if ((env->hflags & HFLAG_PE) && (sc->flags & DESC_P_MASK)) {
        print(f, " DPL=%d ", (int)((sc->flags & DESC_DPL_MASK) >> DESC_DPL_SHIFT));
        if (sc->flags & DESC_S_MASK) {
            if (sc->flags & DESC_CS_MASK) {
                // The L bit is tested first, so a 64-bit code segment shows as CS64 whatever its B
                // bit says. In protected mode, flags of 0x00cf9a00 print as DPL=0 CS32 [-R-].
                print(f, "%s", (sc->flags & DESC_L_MASK) ? "CS64" : (sc->flags & DESC_B_MASK) ? "CS32" : "CS16");
                print(f, " [%c%c", (sc->flags & DESC_C_MASK) ? 'C' : '-', (sc->flags & DESC_R_MASK) ? 'R' : '-');
            } else {
                print(f, "%s", (sc->flags & DESC_B_MASK) ? "DS  " : "DS16");
                print(f, " [%c%c", (sc->flags & DESC_E_MASK) ? 'E' : '-', (sc->flags & DESC_W_MASK) ? 'W' : '-');
            }
            print(f, "%c]", (sc->flags & DESC_A_MASK) ? 'A' : '-');
        } else {
            const char *const *names = (env->hflags & HFLAG_LMA) ? system_type_names_lma : system_type_names;
            print(f, "%s", names[(sc->flags & DESC_TYPE_MASK) >> DESC_TYPE_SHIFT]);
        }
    }
    print(f, "\n");
}

} // namespace

// Only reads the state, so x86_cpu_reset can call it before clearing. The print argument is called
// like fprintf, with f as its stream.
void x86_cpu_dump_state(X86CPUState *env, FILE *f, CpuPrintFn print, int flags)
{
    const uint32_t ef = env->eflags;
    // The flag letters come from the stored eflags; pending lazy condition codes are not folded
    // in, and X86_DUMP_CCOP shows those separately. II and SMM are bits 3 and 19 of hflags. A20 is
    // bit 20 of the address mask, so it prints 1 after a reset, which sets the mask to all ones.
    print(f,
          "EAX=%08x EBX=%08x ECX=%08x EDX=%08x\n"
          "ESI=%08x EDI=%08x EBP=%08x ESP=%08x\n"
          "EIP=%08x EFL=%08x [%c%c%c%c%c%c%c] CPL=%d II=%d A20=%d SMM=%d HLT=%d\n",
          env->regs[R_EAX], env->regs[R_EBX], env->regs[R_ECX], env->regs[R_EDX], env->regs[R_ESI],
          env->regs[R_EDI], env->regs[R_EBP], env->regs[R_ESP], env->eip, ef, ef & CC_O ? 'O' : '-',
          ef & DF_MASK ? 'D' : '-', ef & CC_S ? 'S' : '-', ef & CC_Z ? 'Z' : '-', ef & CC_A ? 'A' : '-',
          ef & CC_P ? 'P' : '-', ef & CC_C ? 'C' : '-', (int)(env->hflags & HFLAG_CPL_MASK),
          (int)((env->hflags >> 3) & 1), (int)((env->a20_mask >> 20) & 1), (int)((env->hflags >> 19) & 1),
          (int)env->halted);

    static const char *const seg_names[6] = {"ES", "CS", "SS", "DS", "FS", "GS"};
    for (int i = 0; i < 6; i++)
        dump_segment(env, f, print, seg_names[i], &env->segs[i]);
    dump_segment(env, f, print, "LDT", &env->ldt);
    dump_segment(env, f, print, "TR", &env->tr);
    print(f, "GDT=     %08x %08x\n", env->gdt.base, env->gdt.limit);
    print(f, "IDT=     %08x %08x\n", env->idt.base, env->idt.limit);
    print(f, "CR0=%08x CR2=%08x CR3=%08x CR4=%08x\n", env->cr[0], env->cr[2], env->cr[3], env->cr[4]);
    for (int i = 0; i < 4; i++)
        print(f, "DR%d=%08x ", i, env->dr[i]);
    print(f, "\nDR6=%08x DR7=%08x\n", env->dr[6], env->dr[7]);

    if (flags & X86_DUMP_CCOP) {
        char name[32];
        // cc_op is checked before it indexes cc_op_names, so a value outside the table prints as a
        // number in brackets.
        if (env->cc_op < CC_OP_NB)
            snprintf(name, sizeof(name), "%s", cc_op_names[env->cc_op]);
        else
            snprintf(name, sizeof(name), "[%d]", (int)env->cc_op);
        print(f, "CCS=%08x CCD=%08x CCO=%-8s\n", env->cc_src, env->cc_dst, name);
    }
    if (flags & X86_DUMP_FPU) {
        // The same mask as in cpu_pre_save, with a set bit for each valid register, so FTW prints
        // as 00 right after a reset.
        unsigned valid = 0;
        for (int i = 0; i < 8; i++)
            valid |= (env->fptags[i] == 0) << i;
        print(f, "FCW=%04x FSW=%04x [ST=%d] FTW=%02x MXCSR=%08x\n", env->fpuc, x86_fpu_status_word(env),
              (int)env->fptop, valid, env->mxcsr);
        // Registers appear by their index in fpregs, not as ST(0) to ST(7); the ST value printed
        // above says which one is the stack top.
        for (int i = 0; i < 8; i++)
            print(f, "FPR%d=%016llx %04x%s", i, (unsigned long long)env->fpregs[i].bits.mant,
                  env->fpregs[i].bits.exp, (i & 1) ? "\n" : " ");
        for (int i = 0; i < 8; i++) {
            const X86Vec128 &x = env->xmm_regs[i];
            // The highest 32-bit part comes first, so the four groups read as one 128-bit
            // hexadecimal number.
            print(f, "XMM%02d=%08x%08x%08x%08x%s", i, x.l[3], x.l[2], x.l[1], x.l[0], (i & 1) ? "\n" : " ");
        }
    }
}
