// The x86 CPU: the state record of one virtual IA-32 processor, its lazy condition codes, models
// and CPUID, reset, paging, control registers, A20 and exception delivery. No 64-bit long mode.
#pragma once

#include <array>
#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "exec/cpu-common.h"

struct X86CPUState;
struct DeviceState;

// ---- Value types shared with the floating-point and SIMD helpers ----

// Guest single and double values cross every function boundary as their bit patterns: on i386 a
// float or double returned by value travels through the x87 stack, whose load quiets a
// signalling NaN, so a value kept as float would depend on what the optimiser inlines. Inside a
// function they convert to the host type for arithmetic (always inlined, never through x87).
template <class Host, class Bits> struct FpHolder {
    Bits bits;
    FpHolder() = default;
    [[gnu::always_inline]] constexpr FpHolder(Host v) : bits(__builtin_bit_cast(Bits, v)) {}
    [[gnu::always_inline]] constexpr operator Host() const { return __builtin_bit_cast(Host, bits); }
};
typedef FpHolder<float, uint32_t> Fp32;
typedef FpHolder<double, uint64_t> Fp64;
static_assert(sizeof(Fp32) == 4 && sizeof(Fp64) == 8);
typedef long double Fp80;

// Rounding directions: the x87 control word's RC field left in place, which is also what the C
// library's fesetround takes on an x86 host.
constexpr int32_t FP_ROUND_NEAREST = 0x000;
constexpr int32_t FP_ROUND_DOWN = 0x400;
constexpr int32_t FP_ROUND_UP = 0x800;
constexpr int32_t FP_ROUND_TOWARD_ZERO = 0xc00;

struct FpStatus {
    int32_t rounding_mode;
};

union X86Vec64 {
    uint8_t b[8];
    int8_t sb[8];
    uint16_t w[4];
    int16_t sw[4];
    uint32_t l[2];
    int32_t sl[2];
    uint64_t q[1];
    float fs[2];
};

union X86Vec128 {
    uint8_t b[16];
    int8_t sb[16];
    uint16_t w[8];
    int16_t sw[8];
    uint32_t l[4];
    int32_t sl[4];
    uint64_t q[2];
    int64_t sq[2];
    float fs[4];
    double fd[2];
    uint64_t _q[2];  // the saved-state spelling of the quadword view
};

// One x87 register slot: the 80-bit value in its first ten bytes; the MMX view of register n is the
// first eight bytes (the significand) of slot n.
union X86FpReg {
    Fp80 d;
    X86Vec64 mmx;
    struct {
        uint64_t mant;
        uint16_t exp;
    } bits;
    uint8_t raw[16];
};
static_assert(sizeof(X86FpReg) == 16);

// ---- Segment caches ----

struct X86SegmentCache {
    uint32_t selector;
    uint32_t base;
    uint32_t limit;
    uint32_t flags;  // descriptor high doubleword as read (protected mode) or set by the loader
};

enum {
    R_EAX = 0, R_ECX = 1, R_EDX = 2, R_EBX = 3, R_ESP = 4, R_EBP = 5, R_ESI = 6, R_EDI = 7,
};
enum { R_ES = 0, R_CS = 1, R_SS = 2, R_DS = 3, R_FS = 4, R_GS = 5 };

// Descriptor high-doubleword bits kept in X86SegmentCache::flags.
constexpr uint32_t DESC_A_MASK = 1u << 8;
constexpr uint32_t DESC_R_MASK = 1u << 9; // readable (code)
constexpr uint32_t DESC_W_MASK = 1u << 9; // writable (data)
constexpr uint32_t DESC_C_MASK = 1u << 10; // conforming (code)
constexpr uint32_t DESC_E_MASK = 1u << 10; // expand-down (data)
constexpr uint32_t DESC_CS_MASK = 1u << 11; // code segment
constexpr uint32_t DESC_S_MASK = 1u << 12;
constexpr uint32_t DESC_DPL_SHIFT = 13;
constexpr uint32_t DESC_DPL_MASK = 3u << 13;
constexpr uint32_t DESC_P_MASK = 1u << 15;
constexpr uint32_t DESC_AVL_MASK = 1u << 20;
constexpr uint32_t DESC_L_MASK = 1u << 21;
constexpr uint32_t DESC_B_MASK = 1u << 22;
constexpr uint32_t DESC_G_MASK = 1u << 23;
constexpr uint32_t DESC_TYPE_SHIFT = 8;
constexpr uint32_t DESC_TYPE_MASK = 15u << 8;
constexpr uint32_t DESC_TSS_BUSY_MASK = 1u << 9;

// An instruction longer than this raises #GP, as on hardware.
constexpr uint32_t X86_MAX_INSN_LENGTH = 15;

// ---- EFLAGS, hflags, hflags2 ----

constexpr uint32_t CC_C = 0x0001, CC_P = 0x0004, CC_A = 0x0010, CC_Z = 0x0040, CC_S = 0x0080, CC_O = 0x0800;
constexpr uint32_t CC_ALL = 0x08d5;
constexpr uint32_t TF_MASK = 0x00000100, IF_MASK = 0x00000200, DF_MASK = 0x00000400, IOPL_MASK = 0x00003000;
constexpr uint32_t NT_MASK = 0x00004000, RF_MASK = 0x00010000, VM_MASK = 0x00020000, AC_MASK = 0x00040000;
constexpr uint32_t VIF_MASK = 0x00080000, VIP_MASK = 0x00100000, ID_MASK = 0x00200000;

constexpr uint32_t HFLAG_CPL_MASK = 3u << 0;
constexpr uint32_t HFLAG_SOFTMMU = 1u << 2;
constexpr uint32_t HFLAG_IRQ_SHADOW = 1u << 3;
constexpr uint32_t HFLAG_CS32 = 1u << 4;
constexpr uint32_t HFLAG_SS32 = 1u << 5;
constexpr uint32_t HFLAG_ADDSEG = 1u << 6;
constexpr uint32_t HFLAG_PE = 1u << 7;
constexpr uint32_t HFLAG_MP = 1u << 9;
constexpr uint32_t HFLAG_EM = 1u << 10;
constexpr uint32_t HFLAG_TS = 1u << 11;
constexpr uint32_t HFLAG_LMA = 1u << 14;
constexpr uint32_t HFLAG_SMM = 1u << 19;
constexpr uint32_t HFLAG_SVME = 1u << 20;
constexpr uint32_t HFLAG_SVMI = 1u << 21;
constexpr uint32_t HFLAG_OSFXSR = 1u << 22;

constexpr uint32_t HFLAG2_GIF = 1u << 0;
constexpr uint32_t HFLAG2_HIF = 1u << 1;
constexpr uint32_t HFLAG2_NMI = 1u << 2;
constexpr uint32_t HFLAG2_VINTR = 1u << 3;

// Block flags take TF, IOPL, RF and VM from EFLAGS on top of hflags, and X86_BLOCK_UNPAGED (a bit
// hflags leaves unused) while CR0.PG is clear: no guest load can fault then, so a block made so
// need not keep the guest state exact at its loads.
constexpr uint32_t X86_BLOCK_EFLAGS_MASK = 0x33100;
constexpr uint32_t X86_BLOCK_UNPAGED = 1u << 23;
static_assert(!(X86_BLOCK_UNPAGED & X86_BLOCK_EFLAGS_MASK));

// Control-register bits the CPU core looks at.
constexpr uint32_t CR0_PE_MASK = 1u << 0, CR0_MP_MASK = 1u << 1, CR0_EM_MASK = 1u << 2;
constexpr uint32_t CR0_TS_MASK = 1u << 3;
constexpr uint32_t CR0_ET_MASK = 1u << 4, CR0_NE_MASK = 1u << 5, CR0_WP_MASK = 1u << 16;
constexpr uint32_t CR0_AM_MASK = 1u << 18;
constexpr uint32_t CR0_NW_MASK = 1u << 29, CR0_CD_MASK = 1u << 30, CR0_PG_MASK = 1u << 31;
constexpr uint32_t CR4_VME_MASK = 1u << 0, CR4_PVI_MASK = 1u << 1, CR4_TSD_MASK = 1u << 2;
constexpr uint32_t CR4_DE_MASK = 1u << 3;
constexpr uint32_t CR4_PSE_MASK = 1u << 4, CR4_PAE_MASK = 1u << 5, CR4_MCE_MASK = 1u << 6;
constexpr uint32_t CR4_PGE_MASK = 1u << 7;
constexpr uint32_t CR4_PCE_MASK = 1u << 8, CR4_OSFXSR_MASK = 1u << 9, CR4_OSXMMEXCPT_MASK = 1u << 10;
constexpr uint64_t EFER_SCE = 1u << 0, EFER_LME = 1u << 8, EFER_LMA = 1u << 10, EFER_NXE = 1u << 11;
constexpr uint64_t EFER_SVME = 1u << 12, EFER_FFXSR = 1u << 14;

// CPUID feature bits tested by the core.
constexpr uint32_t CPUID_FP87 = 1u << 0, CPUID_VME = 1u << 1, CPUID_DE = 1u << 2, CPUID_PSE = 1u << 3;
constexpr uint32_t CPUID_TSC = 1u << 4, CPUID_MSR = 1u << 5, CPUID_PAE = 1u << 6, CPUID_MCE = 1u << 7;
constexpr uint32_t CPUID_CX8 = 1u << 8, CPUID_APIC = 1u << 9, CPUID_SEP = 1u << 11, CPUID_MTRR = 1u << 12;
constexpr uint32_t CPUID_PGE = 1u << 13, CPUID_MCA = 1u << 14, CPUID_CMOV = 1u << 15, CPUID_PAT = 1u << 16;
constexpr uint32_t CPUID_PSE36 = 1u << 17, CPUID_CLFLUSH = 1u << 19, CPUID_MMX = 1u << 23;
constexpr uint32_t CPUID_FXSR = 1u << 24, CPUID_SSE = 1u << 25, CPUID_SSE2 = 1u << 26, CPUID_HT = 1u << 28;
constexpr uint32_t CPUID_EXT_SSE3 = 1u << 0, CPUID_EXT_MONITOR = 1u << 3, CPUID_EXT_SSSE3 = 1u << 9;
constexpr uint32_t CPUID_EXT_CX16 = 1u << 13, CPUID_EXT_SSE41 = 1u << 19, CPUID_EXT_SSE42 = 1u << 20;
constexpr uint32_t CPUID_EXT_POPCNT = 1u << 23, CPUID_EXT_HYPERVISOR = 1u << 31;
constexpr uint32_t CPUID_EXT2_SYSCALL = 1u << 11, CPUID_EXT2_NX = 1u << 20, CPUID_EXT2_MMXEXT = 1u << 22;
constexpr uint32_t CPUID_EXT2_FFXSR = 1u << 25, CPUID_EXT2_RDTSCP = 1u << 27, CPUID_EXT2_LM = 1u << 29;
constexpr uint32_t CPUID_EXT2_3DNOWEXT = 1u << 30, CPUID_EXT2_3DNOW = 1u << 31;
constexpr uint32_t CPUID_EXT3_LAHF_LM = 1u << 0, CPUID_EXT3_CMP_LEG = 1u << 1, CPUID_EXT3_SVM = 1u << 2;
constexpr uint32_t CPUID_EXT3_ABM = 1u << 5, CPUID_EXT3_SSE4A = 1u << 6, CPUID_EXT3_3DNOWPREFETCH = 1u << 8;
constexpr uint32_t CPUID_EXT3_CR8LEGACY = 1u << 4, CPUID_EXT3_SKINIT = 1u << 12;

// Exception vectors.
enum {
    EXCP00_DIVZ = 0, EXCP01_DB = 1, EXCP02_NMI = 2, EXCP03_INT3 = 3, EXCP04_INTO = 4,
    EXCP05_BOUND = 5, EXCP06_ILLOP = 6, EXCP07_PREX = 7, EXCP08_DBLE = 8, EXCP09_XERR = 9,
    EXCP0A_TSS = 10, EXCP0B_NOSEG = 11, EXCP0C_STACK = 12, EXCP0D_GPF = 13, EXCP0E_PAGE = 14,
    EXCP10_COPR = 16, EXCP11_ALGN = 17, EXCP12_MCHK = 18,
};

// ---- Lazy condition codes ----

enum CCOp : uint32_t {
    CC_OP_DYNAMIC, CC_OP_EFLAGS,
    CC_OP_MULB, CC_OP_MULW, CC_OP_MULL, CC_OP_MULQ,
    CC_OP_ADDB, CC_OP_ADDW, CC_OP_ADDL, CC_OP_ADDQ,
    CC_OP_ADCB, CC_OP_ADCW, CC_OP_ADCL, CC_OP_ADCQ,
    CC_OP_SUBB, CC_OP_SUBW, CC_OP_SUBL, CC_OP_SUBQ,
    CC_OP_SBBB, CC_OP_SBBW, CC_OP_SBBL, CC_OP_SBBQ,
    CC_OP_LOGICB, CC_OP_LOGICW, CC_OP_LOGICL, CC_OP_LOGICQ,
    CC_OP_INCB, CC_OP_INCW, CC_OP_INCL, CC_OP_INCQ,
    CC_OP_DECB, CC_OP_DECW, CC_OP_DECL, CC_OP_DECQ,
    CC_OP_SHLB, CC_OP_SHLW, CC_OP_SHLL, CC_OP_SHLQ,
    CC_OP_SARB, CC_OP_SARW, CC_OP_SARL, CC_OP_SARQ,
    CC_OP_NB,
};
static_assert(CC_OP_NB == 42);

// ---- The CPU state record ----

struct X86MtrrVar {
    uint64_t base;
    uint64_t mask;
};

// One hardware-breakpoint slot of DR0-DR3: whichever engine record currently stands for it.
union X86HwBreakpoint {
    BreakpointRecord *bp;
    WatchpointRecord *wp;
};

struct X86CPUState {
    // --- x86 architectural and helper fields (zeroed by reset) ---
    uint32_t regs[8];
    uint32_t eip;
    uint32_t eflags;
    uint32_t cc_src;
    uint32_t cc_dst;
    uint32_t cc_op;
    int32_t dir_step;
    uint32_t hflags;
    uint32_t hflags2;
    X86SegmentCache segs[6];
    X86SegmentCache ldt;
    X86SegmentCache tr;
    X86SegmentCache gdt;
    X86SegmentCache idt;
    uint32_t cr[5];
    int32_t a20_mask;
    uint32_t fptop;
    uint16_t fpus;
    uint16_t fpuc;
    uint8_t fptags[8];
    X86FpReg fpregs[8];
    FpStatus x87_fpstatus;
    Fp80 ft0;
    FpStatus mmx_fpstatus;
    FpStatus sse_fpstatus;
    uint32_t mxcsr;
    X86Vec128 xmm_regs[8];
    X86Vec128 xmm_temp;
    X86Vec64 mmx_temp;
    uint32_t cc_tmp;
    uint32_t sysenter_cs;
    uint32_t sysenter_esp;
    uint32_t sysenter_eip;
    uint64_t efer;
    uint64_t star;
    uint64_t vm_hsave;
    uint64_t vm_vmcb;
    uint64_t tsc_offset;
    uint64_t intercept;
    uint16_t intercept_cr_read;
    uint16_t intercept_cr_write;
    uint16_t intercept_dr_read;
    uint16_t intercept_dr_write;
    uint32_t intercept_exceptions;
    uint8_t v_tpr;
    uint8_t pad_v_tpr[3];  // keeps the 64-bit fields below on 4-byte boundaries, as i386 lays them out
    uint64_t system_time_msr;
    uint64_t wall_clock_msr;
    uint64_t tsc;
    uint64_t pat;
    int32_t exc_error_code;
    int32_t exc_is_int;
    uint32_t exc_next_eip;
    uint32_t dr[8];
    X86HwBreakpoint hw_breakpoints[4];
    uint32_t smbase;
    int32_t exc_previous;

    // --- the engine's common per-CPU fields ---
    TranslatedBlock *current_block;
    // The block whose guarded exit went on into the dispatch blocks share (block-end.cpp): not
    // current_block, which an exit request may clear meanwhile
    TranslatedBlock *dispatch_source;
    uintptr_t mem_io_host_pc;
    uint32_t mem_io_guest_addr;
    uint32_t halted;
    uint32_t stop_request;
    uint32_t stopped;
    uint32_t interrupt_request;
    volatile sig_atomic_t exit_requested;
    SoftTlbEntry tlb[SOFT_TLB_MODES][SOFT_TLB_SIZE];
    uint64_t io_tlb[SOFT_TLB_MODES][SOFT_TLB_SIZE];
    SoftTlbEntry tlb_victim[SOFT_TLB_MODES][SOFT_TLB_VICTIMS];
    uint64_t io_tlb_victim[SOFT_TLB_MODES][SOFT_TLB_VICTIMS];
    uint32_t tlb_victim_next[SOFT_TLB_MODES];
    // Per mode and page memo (one per guest base register, eight for base and index pairs), a
    // copy of the entry the last access of generated code asking for it found in the table:
    // such accesses compare it before the table. A copy stays valid while its page's mapping
    // does, so it goes at a flush of the page or all, or an install of its page in its mode; a
    // page losing its dirty state loses it here too.
    SoftTlbEntry page_memo[SOFT_TLB_MODES][SOFT_TLB_MEMOS];
    // Where generated code made without paging reads RAM directly (the direct window of
    // exec/memory.h): at address + direct_ram_addend while address - 1 MB is below
    // direct_ram_limit, which leaves room for an 8-byte access and is 0 while A20 is masked.
    // Kept by every full TLB flush.
    uint32_t direct_ram_limit;
    uint32_t direct_ram_addend;
    // Set bits name the TLB slots, and the jump cache's groups of 64 entries (one per page hash),
    // known to be empty since the last full flush, which then rewrites only the others; filling
    // a slot or an entry clears its bit. Reset's zero fill means "not known", so the flush after
    // it clears everything.
    uint32_t tlb_empty_slots[SOFT_TLB_MODES][SOFT_TLB_SIZE / 32];
    // Set bits name the TLB slots last filled with a global page (CR4.PGE on): a CR3 write
    // leaves those (tlb_flush_nonglobal).
    uint32_t tlb_global_slots[SOFT_TLB_MODES][SOFT_TLB_SIZE / 32];
    uint64_t jump_cache_empty_groups;
    TranslatedBlock *jump_cache[JUMP_CACHE_SIZE];
    // Set bits name the jump cache entries filled since the last flush (jump_cache_used) and
    // those last filled with a block made from one page that a global TLB entry maps
    // (jump_cache_global): a CR3 write leaves these, as it leaves the translation.
    uint32_t jump_cache_used[JUMP_CACHE_SIZE / 32];
    uint32_t jump_cache_global[JUMP_CACHE_SIZE / 32];
    // The walks of recent address spaces (tlb-context.cpp); tlb_context_current is the index + 1
    // of the one the running space records into, 0 for none.
    TlbContext tlb_contexts[TLB_CONTEXTS];
    uint32_t tlb_context_current;
    uint32_t tlb_context_clock;
    uint32_t codegen_scratch[128];
    int64_t insn_budget_extra;
    union {
        uint32_t insn_counter;
        struct {
            uint16_t low;   // instructions left in the current slice
            uint16_t high;  // 0xffff forces the next block start to exit
        } insn_counter_half;
    };
    uint32_t io_allowed;
    // Pages other than their own and the next that blocks in the jump cache were made from (a
    // called function made part of a block): a TLB flush of one of them empties the jump cache.
    // A count above the array's size stands for any page.
    uint32_t jump_cache_far_pages[JUMP_CACHE_FAR_PAGES];
    uint32_t jump_cache_far_count;
    BreakpointList breakpoint_list;  // reset zero-fills everything before this field
    int single_step_mode;
    WatchpointList watchpoint_list;
    WatchpointRecord *hit_watchpoint;
    void *debug_reg_sets;
    sigjmp_buf loop_jump_buffer;
    int32_t pending_exception;
    X86CPUState *cpu_next;
    int cpu_number;
    int numa_node_id;
    int core_count;
    int thread_count;
    char *model_name;

    // --- model, MTRR, machine-check and save-format fields (survive reset) ---
    uint32_t cpuid_level;
    uint32_t cpuid_vendor1;
    uint32_t cpuid_vendor2;
    uint32_t cpuid_vendor3;
    uint32_t cpuid_version;
    uint32_t cpuid_features;
    uint32_t cpuid_ext_features;
    uint32_t cpuid_xlevel;
    uint32_t cpuid_model_id[12];
    uint32_t cpuid_ext2_features;
    uint32_t cpuid_ext3_features;
    uint32_t cpuid_apic_id;
    uint64_t mtrr_fixed[11];
    uint64_t mtrr_deftype;
    X86MtrrVar mtrr_var[8];
    uint32_t mp_state;
    int32_t exception_injected;
    int32_t interrupt_injected;
    uint8_t soft_interrupt;
    uint8_t nmi_injected;
    uint8_t nmi_pending;
    uint8_t has_error_code;
    uint32_t sipi_vector;
    DeviceState *apic_dev;
    uint64_t mcg_cap;
    uint64_t mcg_status;
    uint64_t mcg_ctl;
    uint64_t mce_banks[40];
    uint64_t tsc_aux;
    uint16_t fpus_vmstate;
    uint16_t fptag_vmstate;
    uint16_t fpregs_format_vmstate;
};

// Generated code and the code generator's globals reach these fields by offset from env; the
// hot ones sit within a signed 8-bit displacement.
static_assert(std::is_standard_layout_v<X86CPUState>);
static_assert(offsetof(X86CPUState, regs) == 0);
static_assert(offsetof(X86CPUState, eip) == 32);
static_assert(offsetof(X86CPUState, eflags) == 36);
static_assert(offsetof(X86CPUState, cc_src) == 40);
static_assert(offsetof(X86CPUState, cc_dst) == 44);
static_assert(offsetof(X86CPUState, cc_op) == 48);
static_assert(offsetof(X86CPUState, dir_step) == 52);
static_assert(offsetof(X86CPUState, hflags) == 56);
static_assert(offsetof(X86CPUState, hflags2) == 60);
static_assert(offsetof(X86CPUState, segs) == 64);
static_assert(sizeof(X86SegmentCache) == 16);
static_assert(offsetof(X86SegmentCache, selector) == 0 && offsetof(X86SegmentCache, base) == 4 &&
              offsetof(X86SegmentCache, limit) == 8 && offsetof(X86SegmentCache, flags) == 12);
static_assert(offsetof(X86CPUState, ldt) == 160);
static_assert(offsetof(X86CPUState, tr) == 176);
static_assert(offsetof(X86CPUState, gdt) == 192);
static_assert(offsetof(X86CPUState, idt) == 208);
static_assert(offsetof(X86CPUState, cr) == 224);
static_assert(offsetof(X86CPUState, a20_mask) == 244);
static_assert(offsetof(X86CPUState, fpregs) % 4 == 0);
static_assert(offsetof(X86CPUState, xmm_regs) % 4 == 0);
static_assert(sizeof(X86Vec128) == 16 && sizeof(X86Vec64) == 8);
static_assert(offsetof(X86CPUState, efer) % 4 == 0 && offsetof(X86CPUState, system_time_msr) % 4 == 0);
// The soft TLB of mode 1 follows that of mode 0 right after its last entry; entries are 32 bytes.
static_assert(sizeof(SoftTlbEntry) == 32);
static_assert(offsetof(X86CPUState, tlb[1]) - offsetof(X86CPUState, tlb[0]) == SOFT_TLB_SIZE * 32);
static_assert(offsetof(X86CPUState, io_tlb[1]) - offsetof(X86CPUState, io_tlb[0]) == SOFT_TLB_SIZE * 8);
static_assert(sizeof(((X86CPUState *)nullptr)->jump_cache) == 4096 * sizeof(void *));
static_assert(offsetof(X86CPUState, insn_counter_half.high) == offsetof(X86CPUState, insn_counter) + 2);

// The full status word: fpus with the stack top in bits 11-13.
static inline uint16_t x86_fpu_status_word(const X86CPUState *env)
{
    return (uint16_t)((env->fpus & ~0x3800) | ((env->fptop & 7) << 11));
}

// Soft-TLB mode of the current privilege: 1 at CPL 3, else 0.
static inline int x86_mmu_index(const X86CPUState *env)
{
    return (env->hflags & HFLAG_CPL_MASK) == 3 ? 1 : 0;
}

// Key flags of a translated block.
static inline uint32_t x86_block_flags(const X86CPUState *env)
{
    return env->hflags | (env->eflags & X86_BLOCK_EFLAGS_MASK) | ((env->cr[0] & CR0_PG_MASK) ? 0 : X86_BLOCK_UNPAGED);
}

// ---- cpu.cpp: segment caches ----

// Stores a segment cache and recomputes the CS32, SS32 and ADDSEG hidden flags.
void x86_cpu_load_seg_cache(X86CPUState *env, int seg_reg, uint32_t selector, uint32_t base,
                            uint32_t limit, uint32_t flags);

// ---- cc-helper.cpp: lazy condition codes ----

// 0x004 (PF) when the byte has an even number of set bits.
extern const std::array<uint8_t, 256> parity_table;
extern const char *const cc_op_names[CC_OP_NB];

uint32_t x86_cc_compute_all(const X86CPUState *env, uint32_t op);
uint32_t x86_cc_compute_c(const X86CPUState *env, uint32_t op);
// CF of the lazy record (kind op, cc_src src, cc_dst dst); generated code calls it (regparm(3))
// for the kinds it does not work out inline.
__attribute__((regparm(3))) uint32_t x86_cc_carry_of(uint32_t op, uint32_t src, uint32_t dst);

// Run-time helpers (they reach the running CPU through the current-CPU pointer).
uint32_t cc_compute_all(uint32_t op);
uint32_t cc_compute_c(uint32_t op);
uint32_t read_eflags(void);

// Full EFLAGS from the lazy form.
static inline uint32_t x86_compute_eflags(const X86CPUState *env)
{
    return env->eflags | x86_cc_compute_all(env, env->cc_op) | ((uint32_t)env->dir_step & DF_MASK);
}

// Splits a full EFLAGS value back into the lazy form; the caller records CC_OP_EFLAGS.
static inline void x86_load_eflags(X86CPUState *env, uint32_t value, uint32_t update_mask)
{
    env->cc_src = value & CC_ALL;
    env->dir_step = 1 - (int32_t)((value >> 10) & 1) * 2;
    env->eflags = (env->eflags & ~update_mask) | (value & update_mask) | 0x2;
}

// The execution loop enters and leaves the lazy form around running a CPU.
void x86_cpu_enter_lazy_flags(X86CPUState *env);
void x86_cpu_leave_lazy_flags(X86CPUState *env);

// ---- models.cpp: models, CPUID, reset, register dump ----

struct X86CPUModelDef {
    const char *name;
    uint32_t level;
    uint32_t vendor1, vendor2, vendor3;
    int family;
    int model;
    int stepping;
    uint32_t features, ext_features, ext2_features, ext3_features;
    uint32_t xlevel;
    char model_id[48];
};

extern const X86CPUModelDef x86_cpu_models[8];
// Feature names by word: CPUID.1 EDX, CPUID.1 ECX, 0x80000001 EDX, 0x80000001 ECX.
extern const char *const x86_feature_names[4][32];

typedef int (*CpuPrintFn)(FILE *stream, const char *format, ...);

void x86_cpu_list_models(FILE *stream, CpuPrintFn print);
X86CPUState *x86_cpu_create(const char *model);
void x86_cpu_reset(X86CPUState *env);
void x86_cpu_handle_init(X86CPUState *env);
void x86_cpu_deliver_sipi(X86CPUState *env);

struct X86CpuidResult {
    uint32_t eax, ebx, ecx, edx;
};
X86CpuidResult x86_cpu_cpuid(const X86CPUState *env, uint32_t leaf, uint32_t subleaf);

int x86_get_descriptor_debug(X86CPUState *env, uint32_t selector, uint32_t *base, uint32_t *limit,
                             uint32_t *flags);

enum { X86_DUMP_FPU = 1, X86_DUMP_CCOP = 2 };
void x86_cpu_dump_state(X86CPUState *env, FILE *stream, CpuPrintFn print, int flags);

// A -cpu string taken apart: the chosen row with its settings applied, and the features to add
// and remove per feature word.
struct X86CpuModelChoice {
    X86CPUModelDef def;
    uint32_t plus[4];
    uint32_t minus[4];
};
// Parses a -cpu model string; returns 0, or -1 after printing why (nothing for an unknown model).
int x86_cpu_parse_model(const char *model, X86CpuModelChoice *choice);
// Sets the CPUID identity, PAT and machine-check registers from a parsed choice.
void x86_cpu_apply_model(X86CPUState *env, const X86CpuModelChoice *choice);

// ---- debug-helper.cpp: debug registers ----

// Installs / removes the engine breakpoint or watchpoint standing for DRi under the current DR7.
void x86_hw_breakpoint_insert(X86CPUState *env, int i);
void x86_hw_breakpoint_remove(X86CPUState *env, int i);
// Sets DR6's B0-B3 for the debug registers that match; true when an enabled one does. DR6 is
// written only then, or when force is set.
int x86_check_hw_breakpoints(X86CPUState *env, int force);
void movl_drN_T0(int reg, uint32_t value);
[[noreturn]] void single_step(void);
[[noreturn]] void debug(void);

// The engine calls it with the CPU when the loop stops for a debug event.
void x86_debug_exception_hook(X86CPUState *env);
// The hook that was installed before it, called for debug stops that are not the CPU's own.
void (*x86_previous_debug_exception_hook())(X86CPUState *env);

// ---- paging.cpp: page walk, control registers, A20 ----

enum { X86_ACCESS_READ = 0, X86_ACCESS_WRITE = 1, X86_ACCESS_FETCH = 2 };
enum { PAGE_READ = 1, PAGE_WRITE = 2, PAGE_EXEC = 4, PAGE_GLOBAL = 8 };
constexpr uint32_t PG_PRESENT_MASK = 0x001, PG_RW_MASK = 0x002, PG_USER_MASK = 0x004;
constexpr uint32_t PG_ACCESSED_MASK = 0x020;
constexpr uint32_t PG_DIRTY_MASK = 0x040, PG_PSE_MASK = 0x080, PG_GLOBAL_MASK = 0x100;
constexpr uint32_t PG_ERROR_P_MASK = 0x01, PG_ERROR_W_MASK = 0x02, PG_ERROR_U_MASK = 0x04;
constexpr uint32_t PG_ERROR_RSVD_MASK = 0x08, PG_ERROR_I_D_MASK = 0x10;

// The result of translating one linear address: what the soft TLB gets, or the fault.
struct X86PageTranslation {
    uint32_t vaddr;      // page-aligned linear address
    uint64_t paddr;      // 4 KB physical page (36 bits under PAE)
    int prot;            // PAGE_READ | PAGE_WRITE | PAGE_EXEC
    uint32_t page_size;  // 4 KB, 2 MB or 4 MB
    int fault;           // 0, or 1 with error_code set
    uint32_t error_code;
    // The page-table entries the walk went through (PDPTE, PDE, PTE; fewer for large pages or
    // legacy paging), as they stand after its accessed and dirty updates, with their host
    // addresses (null for an entry outside RAM): a translation saved for an address space is
    // valid again later only while each still holds its value.
    int levels;
    const void *entry_host[3];
    uint64_t entry_value[3];
};

// Walks the page tables with rights checks and accessed/dirty updates; records nothing in env.
X86PageTranslation x86_page_translate(X86CPUState *env, uint32_t addr, int access, int mmu_idx);
int x86_page_walk(X86CPUState *env, uint32_t addr, int access, int mmu_idx);
uint64_t x86_debug_page_walk(X86CPUState *env, uint32_t addr);
void x86_update_cr0(X86CPUState *env, uint32_t value);
void x86_update_cr3(X86CPUState *env, uint32_t value);
void x86_update_cr4(X86CPUState *env, uint32_t value);
void x86_set_a20(X86CPUState *env, int enabled);

// ---- excp-helper.cpp: exceptions and interrupt delivery ----

// Vectors that push an error code in protected mode: #DF, #TS, #NP, #SS, #GP, #PF, #AC.
constexpr uint32_t X86_ERROR_CODE_VECTORS = 0x27d00;

[[noreturn]] void x86_raise_interrupt_core(X86CPUState *env, int vector, int is_int, int error_code,
                                           int next_eip_offset);
[[noreturn]] void x86_raise_exception(X86CPUState *env, int vector);
[[noreturn]] void x86_raise_exception_err(X86CPUState *env, int vector, int error_code);
// Classifies a new exception against the one under delivery; returns the vector to deliver
// (possibly #DF) or EXIT_HALT_INSN after a triple fault. Records nothing but exc_previous.
int x86_check_exception(X86CPUState *env, int vector, int *error_code);
void x86_deliver_interrupt(X86CPUState *env, int vector, int is_int, int error_code,
                           uint32_t next_eip, int is_hw);

[[noreturn]] void raise_exception(int vector);
[[noreturn]] void raise_interrupt(int vector, int next_eip_offset);
void into(int next_eip_offset);

// ---- sys-helper.cpp: system instructions and MSRs ----

// The MSR an RDMSR/WRMSR of index reaches; unknown MSRs read as 0 and ignore writes.
uint64_t x86_msr_read(X86CPUState *env, uint32_t index);
void x86_msr_write(X86CPUState *env, uint32_t index, uint64_t value);
// A machine-check event for bank, as the monitor injects it.
void x86_inject_mce(X86CPUState *env, int bank, uint64_t status, uint64_t mcg_status, uint64_t addr, uint64_t misc);

void lock(void);
void unlock(void);
void write_eflags(uint32_t value, uint32_t update_mask);
void aam(int base);
void aad(int base);
void clts(void);
void reset_rf(void);
void cli(void);
void sti(void);
void set_inhibit_irq(void);
void reset_inhibit_irq(void);
void sysenter(void);
void sysexit(void);
void rdmsr(void);
void wrmsr(void);
void rdtsc(void);
void rdtscp(void);
void rdpmc(void);
void cpuid(void);
uint32_t read_crN(int reg);
void write_crN(int reg, uint32_t value);
void lmsw(uint32_t value);
[[noreturn]] void hlt(int next_eip_offset);
void monitor(uint32_t address);
void mwait(int next_eip_offset);
uint32_t inb(uint32_t port);
uint32_t inw(uint32_t port);
uint32_t inl(uint32_t port);
void outb(uint32_t port, uint32_t value);
void outw(uint32_t port, uint32_t value);
void outl(uint32_t port, uint32_t value);

// ---- int-helper.cpp: integer helpers ----

// (count AND 31) modulo 17 (row 0, words) and modulo 9 (row 1, bytes).
extern const std::array<std::array<uint8_t, 32>, 2> rcl_count_table;

// REP string runs done by the host (string-helper.cpp). desc: kind in bits 0-3, log2 of the
// element size in 4-5, the soft-TLB mode in 8, the source segment in 12-14 (7: no base) and the
// ES base flag in 16. Advances ESI, EDI and ECX past the elements it did; does nothing it cannot
// do without a fault, a TLB fill or a device.
enum X86RepKind : uint32_t {
    X86_REP_MOVS, X86_REP_STOS, X86_REP_SCASZ, X86_REP_SCASNZ, X86_REP_CMPSZ, X86_REP_CMPSNZ, X86_REP_INS, X86_REP_OUTS
};
void x86_rep_string_run(uint32_t desc);
// The same for INS and OUTS (any direction, bit 17 of desc set for 32-bit addressing), element by
// element through the port helpers while each element's memory is RAM the soft TLB maps. Returns
// 1 when it stopped after an element because an exit or interrupt request unchained the block:
// the REP frame then does no element of its own before it jumps back.
uint32_t x86_rep_port_run(uint32_t desc);

void divb_AL(uint32_t divisor);
void idivb_AL(uint32_t divisor);
void divw_AX(uint32_t divisor);
void idivw_AX(uint32_t divisor);
void divl_EAX(uint32_t divisor);
void idivl_EAX(uint32_t divisor);
// The out-of-line part of an inline 32-bit DIV or IDIV, called from its block where the host's
// division could fault (regparm(3): EDX:EAX as its low and high halves, the divisor): the
// quotient in the low half of the result (eax) and the remainder in the high half (edx), or the
// divide error raised at the instruction, its state restored from the caller's address.
__attribute__((regparm(3), noinline)) uint64_t x86_divl_out_of_line(uint32_t low, uint32_t high, uint32_t divisor);
__attribute__((regparm(3), noinline)) uint64_t x86_idivl_out_of_line(uint32_t low, uint32_t high, uint32_t divisor);
uint32_t rclb(uint32_t value, uint32_t count);
uint32_t rclw(uint32_t value, uint32_t count);
uint32_t rcll(uint32_t value, uint32_t count);
uint32_t rcrb(uint32_t value, uint32_t count);
uint32_t rcrw(uint32_t value, uint32_t count);
uint32_t rcrl(uint32_t value, uint32_t count);
void daa(void);
void das(void);
void aaa(void);
void aas(void);
uint32_t bsf(uint32_t x);
uint32_t bsr(uint32_t x);
uint32_t lzcnt(uint32_t x, int width);
uint32_t popcnt(uint32_t x, int size_code);
uint32_t crc32(uint32_t crc, uint32_t value, int bits);
void cmpxchg8b(uint32_t address);
void boundw(uint32_t address, uint32_t index);
void boundl(uint32_t address, uint32_t index);

// ---- seg-helper.cpp: segment descriptors ----

// The descriptor a selector names in the GDT or LDT; false when it lies past the table's limit.
bool x86_load_descriptor(X86CPUState *env, uint32_t selector, uint32_t *e1, uint32_t *e2);
uint32_t x86_desc_base(uint32_t e1, uint32_t e2);
// The limit with granularity applied.
uint32_t x86_desc_limit(uint32_t e1, uint32_t e2);
// The task switch's load of one segment register, with #TS/#NP for what it may not hold.
void x86_tss_load_seg(X86CPUState *env, int seg, uint32_t selector);
void load_seg(int seg, uint32_t selector);
void verr(uint32_t selector);
void verw(uint32_t selector);
uint32_t lar(uint32_t selector);
uint32_t lsl(uint32_t selector);
void ltr(uint32_t selector);
void lldt(uint32_t selector);

// ---- far-helper.cpp: far control transfer ----

// SS:ESP for privilege level `level` from the current TSS; #TS when TR cannot provide one.
void x86_tss_inner_stack(X86CPUState *env, int level, uint32_t *ss, uint32_t *esp);
void lcall_real(uint32_t new_cs, uint32_t new_eip, int shift, uint32_t next_eip);
void iret_real(int shift);
void lret_protected(int shift, uint32_t addend);
void iret_protected(int shift, uint32_t next_eip);
void ljmp_protected(uint32_t new_cs, uint32_t new_eip, int next_eip_addend);
void lcall_protected(uint32_t new_cs, uint32_t new_eip, int shift, int next_eip_addend);
void enter_level(int level, int data32, uint32_t frame);
void check_iob(uint32_t port);
void check_iow(uint32_t port);
void check_iol(uint32_t port);

// ---- simd-helper.cpp: MMX and SSE integer helpers ----

// (destination, source) pointers into the CPU state: a register, or mmx_temp / xmm_temp.
void psrlw_mmx(X86Vec64 *d, X86Vec64 *s);
void psrlw_xmm(X86Vec128 *d, X86Vec128 *s);
void psraw_mmx(X86Vec64 *d, X86Vec64 *s);
void psraw_xmm(X86Vec128 *d, X86Vec128 *s);
void psllw_mmx(X86Vec64 *d, X86Vec64 *s);
void psllw_xmm(X86Vec128 *d, X86Vec128 *s);
void psrld_mmx(X86Vec64 *d, X86Vec64 *s);
void psrld_xmm(X86Vec128 *d, X86Vec128 *s);
void psrad_mmx(X86Vec64 *d, X86Vec64 *s);
void psrad_xmm(X86Vec128 *d, X86Vec128 *s);
void pslld_mmx(X86Vec64 *d, X86Vec64 *s);
void pslld_xmm(X86Vec128 *d, X86Vec128 *s);
void psrlq_mmx(X86Vec64 *d, X86Vec64 *s);
void psrlq_xmm(X86Vec128 *d, X86Vec128 *s);
void psllq_mmx(X86Vec64 *d, X86Vec64 *s);
void psllq_xmm(X86Vec128 *d, X86Vec128 *s);
void paddb_mmx(X86Vec64 *d, X86Vec64 *s);
void paddb_xmm(X86Vec128 *d, X86Vec128 *s);
void paddw_mmx(X86Vec64 *d, X86Vec64 *s);
void paddw_xmm(X86Vec128 *d, X86Vec128 *s);
void paddl_mmx(X86Vec64 *d, X86Vec64 *s);
void paddl_xmm(X86Vec128 *d, X86Vec128 *s);
void paddq_mmx(X86Vec64 *d, X86Vec64 *s);
void paddq_xmm(X86Vec128 *d, X86Vec128 *s);
void psubb_mmx(X86Vec64 *d, X86Vec64 *s);
void psubb_xmm(X86Vec128 *d, X86Vec128 *s);
void psubw_mmx(X86Vec64 *d, X86Vec64 *s);
void psubw_xmm(X86Vec128 *d, X86Vec128 *s);
void psubl_mmx(X86Vec64 *d, X86Vec64 *s);
void psubl_xmm(X86Vec128 *d, X86Vec128 *s);
void psubq_mmx(X86Vec64 *d, X86Vec64 *s);
void psubq_xmm(X86Vec128 *d, X86Vec128 *s);
void paddusb_mmx(X86Vec64 *d, X86Vec64 *s);
void paddusb_xmm(X86Vec128 *d, X86Vec128 *s);
void paddsb_mmx(X86Vec64 *d, X86Vec64 *s);
void paddsb_xmm(X86Vec128 *d, X86Vec128 *s);
void psubusb_mmx(X86Vec64 *d, X86Vec64 *s);
void psubusb_xmm(X86Vec128 *d, X86Vec128 *s);
void psubsb_mmx(X86Vec64 *d, X86Vec64 *s);
void psubsb_xmm(X86Vec128 *d, X86Vec128 *s);
void paddusw_mmx(X86Vec64 *d, X86Vec64 *s);
void paddusw_xmm(X86Vec128 *d, X86Vec128 *s);
void paddsw_mmx(X86Vec64 *d, X86Vec64 *s);
void paddsw_xmm(X86Vec128 *d, X86Vec128 *s);
void psubusw_mmx(X86Vec64 *d, X86Vec64 *s);
void psubusw_xmm(X86Vec128 *d, X86Vec128 *s);
void psubsw_mmx(X86Vec64 *d, X86Vec64 *s);
void psubsw_xmm(X86Vec128 *d, X86Vec128 *s);
void pminub_mmx(X86Vec64 *d, X86Vec64 *s);
void pminub_xmm(X86Vec128 *d, X86Vec128 *s);
void pmaxub_mmx(X86Vec64 *d, X86Vec64 *s);
void pmaxub_xmm(X86Vec128 *d, X86Vec128 *s);
void pminsw_mmx(X86Vec64 *d, X86Vec64 *s);
void pminsw_xmm(X86Vec128 *d, X86Vec128 *s);
void pmaxsw_mmx(X86Vec64 *d, X86Vec64 *s);
void pmaxsw_xmm(X86Vec128 *d, X86Vec128 *s);
void pand_mmx(X86Vec64 *d, X86Vec64 *s);
void pand_xmm(X86Vec128 *d, X86Vec128 *s);
void pandn_mmx(X86Vec64 *d, X86Vec64 *s);
void pandn_xmm(X86Vec128 *d, X86Vec128 *s);
void por_mmx(X86Vec64 *d, X86Vec64 *s);
void por_xmm(X86Vec128 *d, X86Vec128 *s);
void pxor_mmx(X86Vec64 *d, X86Vec64 *s);
void pxor_xmm(X86Vec128 *d, X86Vec128 *s);
void pcmpgtb_mmx(X86Vec64 *d, X86Vec64 *s);
void pcmpgtb_xmm(X86Vec128 *d, X86Vec128 *s);
void pcmpgtw_mmx(X86Vec64 *d, X86Vec64 *s);
void pcmpgtw_xmm(X86Vec128 *d, X86Vec128 *s);
void pcmpgtl_mmx(X86Vec64 *d, X86Vec64 *s);
void pcmpgtl_xmm(X86Vec128 *d, X86Vec128 *s);
void pcmpeqb_mmx(X86Vec64 *d, X86Vec64 *s);
void pcmpeqb_xmm(X86Vec128 *d, X86Vec128 *s);
void pcmpeqw_mmx(X86Vec64 *d, X86Vec64 *s);
void pcmpeqw_xmm(X86Vec128 *d, X86Vec128 *s);
void pcmpeql_mmx(X86Vec64 *d, X86Vec64 *s);
void pcmpeql_xmm(X86Vec128 *d, X86Vec128 *s);
void pmullw_mmx(X86Vec64 *d, X86Vec64 *s);
void pmullw_xmm(X86Vec128 *d, X86Vec128 *s);
void pmulhuw_mmx(X86Vec64 *d, X86Vec64 *s);
void pmulhuw_xmm(X86Vec128 *d, X86Vec128 *s);
void pmulhw_mmx(X86Vec64 *d, X86Vec64 *s);
void pmulhw_xmm(X86Vec128 *d, X86Vec128 *s);
void pavgb_mmx(X86Vec64 *d, X86Vec64 *s);
void pavgb_xmm(X86Vec128 *d, X86Vec128 *s);
void pavgw_mmx(X86Vec64 *d, X86Vec64 *s);
void pavgw_xmm(X86Vec128 *d, X86Vec128 *s);
void pmuludq_mmx(X86Vec64 *d, X86Vec64 *s);
void pmuludq_xmm(X86Vec128 *d, X86Vec128 *s);
void pmaddwd_mmx(X86Vec64 *d, X86Vec64 *s);
void pmaddwd_xmm(X86Vec128 *d, X86Vec128 *s);
void psadbw_mmx(X86Vec64 *d, X86Vec64 *s);
void psadbw_xmm(X86Vec128 *d, X86Vec128 *s);
void packsswb_mmx(X86Vec64 *d, X86Vec64 *s);
void packsswb_xmm(X86Vec128 *d, X86Vec128 *s);
void packuswb_mmx(X86Vec64 *d, X86Vec64 *s);
void packuswb_xmm(X86Vec128 *d, X86Vec128 *s);
void packssdw_mmx(X86Vec64 *d, X86Vec64 *s);
void packssdw_xmm(X86Vec128 *d, X86Vec128 *s);
void punpcklbw_mmx(X86Vec64 *d, X86Vec64 *s);
void punpcklbw_xmm(X86Vec128 *d, X86Vec128 *s);
void punpcklwd_mmx(X86Vec64 *d, X86Vec64 *s);
void punpcklwd_xmm(X86Vec128 *d, X86Vec128 *s);
void punpckldq_mmx(X86Vec64 *d, X86Vec64 *s);
void punpckldq_xmm(X86Vec128 *d, X86Vec128 *s);
void punpckhbw_mmx(X86Vec64 *d, X86Vec64 *s);
void punpckhbw_xmm(X86Vec128 *d, X86Vec128 *s);
void punpckhwd_mmx(X86Vec64 *d, X86Vec64 *s);
void punpckhwd_xmm(X86Vec128 *d, X86Vec128 *s);
void punpckhdq_mmx(X86Vec64 *d, X86Vec64 *s);
void punpckhdq_xmm(X86Vec128 *d, X86Vec128 *s);
void psrldq_xmm(X86Vec128 *d, X86Vec128 *s);
void pslldq_xmm(X86Vec128 *d, X86Vec128 *s);
void punpcklqdq_xmm(X86Vec128 *d, X86Vec128 *s);
void punpckhqdq_xmm(X86Vec128 *d, X86Vec128 *s);
void pshufw_mmx(X86Vec64 *d, X86Vec64 *s, int imm);
void pshufd_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void pshuflw_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void pshufhw_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void shufps(X86Vec128 *d, X86Vec128 *s, int imm);
void shufpd(X86Vec128 *d, X86Vec128 *s, int imm);
uint32_t pmovmskb_mmx(X86Vec64 *s);
uint32_t pmovmskb_xmm(X86Vec128 *s);
void movq(X86Vec64 *d, X86Vec64 *s);
void movl_mm_T0_mmx(X86Vec64 *d, uint32_t value);
void movl_mm_T0_xmm(X86Vec128 *d, uint32_t value);
void enter_mmx();
void emms();

// ---- smm-helper.cpp: system management mode ----

// Enters SMM on an SMI (the loop calls it); never raises.
void x86_smm_enter(X86CPUState *env);
void rsm();

// ---- sse-helper.cpp: SSE floating-point helpers ----

void addps(X86Vec128 *d, X86Vec128 *s);
void addss(X86Vec128 *d, X86Vec128 *s);
void addpd(X86Vec128 *d, X86Vec128 *s);
void addsd(X86Vec128 *d, X86Vec128 *s);
void subps(X86Vec128 *d, X86Vec128 *s);
void subss(X86Vec128 *d, X86Vec128 *s);
void subpd(X86Vec128 *d, X86Vec128 *s);
void subsd(X86Vec128 *d, X86Vec128 *s);
void mulps(X86Vec128 *d, X86Vec128 *s);
void mulss(X86Vec128 *d, X86Vec128 *s);
void mulpd(X86Vec128 *d, X86Vec128 *s);
void mulsd(X86Vec128 *d, X86Vec128 *s);
void divps(X86Vec128 *d, X86Vec128 *s);
void divss(X86Vec128 *d, X86Vec128 *s);
void divpd(X86Vec128 *d, X86Vec128 *s);
void divsd(X86Vec128 *d, X86Vec128 *s);
void minps(X86Vec128 *d, X86Vec128 *s);
void minss(X86Vec128 *d, X86Vec128 *s);
void minpd(X86Vec128 *d, X86Vec128 *s);
void minsd(X86Vec128 *d, X86Vec128 *s);
void maxps(X86Vec128 *d, X86Vec128 *s);
void maxss(X86Vec128 *d, X86Vec128 *s);
void maxpd(X86Vec128 *d, X86Vec128 *s);
void maxsd(X86Vec128 *d, X86Vec128 *s);
void sqrtps(X86Vec128 *d, X86Vec128 *s);
void sqrtss(X86Vec128 *d, X86Vec128 *s);
void sqrtpd(X86Vec128 *d, X86Vec128 *s);
void sqrtsd(X86Vec128 *d, X86Vec128 *s);
void rcpps(X86Vec128 *d, X86Vec128 *s);
void rsqrtps(X86Vec128 *d, X86Vec128 *s);
void rcpss(X86Vec128 *d, X86Vec128 *s);
void rsqrtss(X86Vec128 *d, X86Vec128 *s);
void cmpeqps(X86Vec128 *d, X86Vec128 *s);
void cmpeqss(X86Vec128 *d, X86Vec128 *s);
void cmpeqpd(X86Vec128 *d, X86Vec128 *s);
void cmpeqsd(X86Vec128 *d, X86Vec128 *s);
void cmpltps(X86Vec128 *d, X86Vec128 *s);
void cmpltss(X86Vec128 *d, X86Vec128 *s);
void cmpltpd(X86Vec128 *d, X86Vec128 *s);
void cmpltsd(X86Vec128 *d, X86Vec128 *s);
void cmpleps(X86Vec128 *d, X86Vec128 *s);
void cmpless(X86Vec128 *d, X86Vec128 *s);
void cmplepd(X86Vec128 *d, X86Vec128 *s);
void cmplesd(X86Vec128 *d, X86Vec128 *s);
void cmpunordps(X86Vec128 *d, X86Vec128 *s);
void cmpunordss(X86Vec128 *d, X86Vec128 *s);
void cmpunordpd(X86Vec128 *d, X86Vec128 *s);
void cmpunordsd(X86Vec128 *d, X86Vec128 *s);
void cmpneqps(X86Vec128 *d, X86Vec128 *s);
void cmpneqss(X86Vec128 *d, X86Vec128 *s);
void cmpneqpd(X86Vec128 *d, X86Vec128 *s);
void cmpneqsd(X86Vec128 *d, X86Vec128 *s);
void cmpnltps(X86Vec128 *d, X86Vec128 *s);
void cmpnltss(X86Vec128 *d, X86Vec128 *s);
void cmpnltpd(X86Vec128 *d, X86Vec128 *s);
void cmpnltsd(X86Vec128 *d, X86Vec128 *s);
void cmpnleps(X86Vec128 *d, X86Vec128 *s);
void cmpnless(X86Vec128 *d, X86Vec128 *s);
void cmpnlepd(X86Vec128 *d, X86Vec128 *s);
void cmpnlesd(X86Vec128 *d, X86Vec128 *s);
void cmpordps(X86Vec128 *d, X86Vec128 *s);
void cmpordss(X86Vec128 *d, X86Vec128 *s);
void cmpordpd(X86Vec128 *d, X86Vec128 *s);
void cmpordsd(X86Vec128 *d, X86Vec128 *s);
void comiss(X86Vec128 *d, X86Vec128 *s);
void ucomiss(X86Vec128 *d, X86Vec128 *s);
void comisd(X86Vec128 *d, X86Vec128 *s);
void ucomisd(X86Vec128 *d, X86Vec128 *s);
void haddps(X86Vec128 *d, X86Vec128 *s);
void hsubps(X86Vec128 *d, X86Vec128 *s);
void haddpd(X86Vec128 *d, X86Vec128 *s);
void hsubpd(X86Vec128 *d, X86Vec128 *s);
void addsubps(X86Vec128 *d, X86Vec128 *s);
void addsubpd(X86Vec128 *d, X86Vec128 *s);
uint32_t movmskps(X86Vec128 *s);
uint32_t movmskpd(X86Vec128 *s);
void cvtsi2ss(X86Vec128 *d, int32_t v);
void cvtsi2sd(X86Vec128 *d, int32_t v);
void cvtpi2ps(X86Vec128 *d, X86Vec64 *s);
void cvtpi2pd(X86Vec128 *d, X86Vec64 *s);
void cvtdq2ps(X86Vec128 *d, X86Vec128 *s);
void cvtdq2pd(X86Vec128 *d, X86Vec128 *s);
void cvtss2sd(X86Vec128 *d, X86Vec128 *s);
void cvtsd2ss(X86Vec128 *d, X86Vec128 *s);
void cvtps2pd(X86Vec128 *d, X86Vec128 *s);
void cvtpd2ps(X86Vec128 *d, X86Vec128 *s);
uint32_t cvtss2si(X86Vec128 *s);
uint32_t cvtsd2si(X86Vec128 *s);
uint32_t cvttss2si(X86Vec128 *s);
uint32_t cvttsd2si(X86Vec128 *s);
void cvtps2pi(X86Vec64 *d, X86Vec128 *s);
void cvttps2pi(X86Vec64 *d, X86Vec128 *s);
void cvtpd2pi(X86Vec64 *d, X86Vec128 *s);
void cvttpd2pi(X86Vec64 *d, X86Vec128 *s);
void cvtps2dq(X86Vec128 *d, X86Vec128 *s);
void cvttps2dq(X86Vec128 *d, X86Vec128 *s);
void cvtpd2dq(X86Vec128 *d, X86Vec128 *s);
void cvttpd2dq(X86Vec128 *d, X86Vec128 *s);
void roundps_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void roundss_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void roundpd_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void roundsd_xmm(X86Vec128 *d, X86Vec128 *s, int imm);

// ---- sse4-helper.cpp: SSSE3, SSE4.1, SSE4.2 and SSE4a helpers ----

void pshufb_mmx(X86Vec64 *d, X86Vec64 *s);
void pshufb_xmm(X86Vec128 *d, X86Vec128 *s);
void phaddw_mmx(X86Vec64 *d, X86Vec64 *s);
void phaddw_xmm(X86Vec128 *d, X86Vec128 *s);
void phaddd_mmx(X86Vec64 *d, X86Vec64 *s);
void phaddd_xmm(X86Vec128 *d, X86Vec128 *s);
void phaddsw_mmx(X86Vec64 *d, X86Vec64 *s);
void phaddsw_xmm(X86Vec128 *d, X86Vec128 *s);
void phsubw_mmx(X86Vec64 *d, X86Vec64 *s);
void phsubw_xmm(X86Vec128 *d, X86Vec128 *s);
void phsubd_mmx(X86Vec64 *d, X86Vec64 *s);
void phsubd_xmm(X86Vec128 *d, X86Vec128 *s);
void phsubsw_mmx(X86Vec64 *d, X86Vec64 *s);
void phsubsw_xmm(X86Vec128 *d, X86Vec128 *s);
void pmaddubsw_mmx(X86Vec64 *d, X86Vec64 *s);
void pmaddubsw_xmm(X86Vec128 *d, X86Vec128 *s);
void pmulhrsw_mmx(X86Vec64 *d, X86Vec64 *s);
void pmulhrsw_xmm(X86Vec128 *d, X86Vec128 *s);
void pabsb_mmx(X86Vec64 *d, X86Vec64 *s);
void pabsb_xmm(X86Vec128 *d, X86Vec128 *s);
void pabsw_mmx(X86Vec64 *d, X86Vec64 *s);
void pabsw_xmm(X86Vec128 *d, X86Vec128 *s);
void pabsd_mmx(X86Vec64 *d, X86Vec64 *s);
void pabsd_xmm(X86Vec128 *d, X86Vec128 *s);
void psignb_mmx(X86Vec64 *d, X86Vec64 *s);
void psignb_xmm(X86Vec128 *d, X86Vec128 *s);
void psignw_mmx(X86Vec64 *d, X86Vec64 *s);
void psignw_xmm(X86Vec128 *d, X86Vec128 *s);
void psignd_mmx(X86Vec64 *d, X86Vec64 *s);
void psignd_xmm(X86Vec128 *d, X86Vec128 *s);
void palignr_mmx(X86Vec64 *d, X86Vec64 *s, int imm);
void palignr_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void pblendvb_xmm(X86Vec128 *d, X86Vec128 *s);
void blendvps_xmm(X86Vec128 *d, X86Vec128 *s);
void blendvpd_xmm(X86Vec128 *d, X86Vec128 *s);
void ptest_xmm(X86Vec128 *d, X86Vec128 *s);
void pmovsxbw_xmm(X86Vec128 *d, X86Vec128 *s);
void pmovsxbd_xmm(X86Vec128 *d, X86Vec128 *s);
void pmovsxbq_xmm(X86Vec128 *d, X86Vec128 *s);
void pmovsxwd_xmm(X86Vec128 *d, X86Vec128 *s);
void pmovsxwq_xmm(X86Vec128 *d, X86Vec128 *s);
void pmovsxdq_xmm(X86Vec128 *d, X86Vec128 *s);
void pmovzxbw_xmm(X86Vec128 *d, X86Vec128 *s);
void pmovzxbd_xmm(X86Vec128 *d, X86Vec128 *s);
void pmovzxbq_xmm(X86Vec128 *d, X86Vec128 *s);
void pmovzxwd_xmm(X86Vec128 *d, X86Vec128 *s);
void pmovzxwq_xmm(X86Vec128 *d, X86Vec128 *s);
void pmovzxdq_xmm(X86Vec128 *d, X86Vec128 *s);
void pmuldq_xmm(X86Vec128 *d, X86Vec128 *s);
void pcmpeqq_xmm(X86Vec128 *d, X86Vec128 *s);
void packusdw_xmm(X86Vec128 *d, X86Vec128 *s);
void pminsb_xmm(X86Vec128 *d, X86Vec128 *s);
void pminsd_xmm(X86Vec128 *d, X86Vec128 *s);
void pminuw_xmm(X86Vec128 *d, X86Vec128 *s);
void pminud_xmm(X86Vec128 *d, X86Vec128 *s);
void pmaxsb_xmm(X86Vec128 *d, X86Vec128 *s);
void pmaxsd_xmm(X86Vec128 *d, X86Vec128 *s);
void pmaxuw_xmm(X86Vec128 *d, X86Vec128 *s);
void pmaxud_xmm(X86Vec128 *d, X86Vec128 *s);
void pmulld_xmm(X86Vec128 *d, X86Vec128 *s);
void phminposuw_xmm(X86Vec128 *d, X86Vec128 *s);
void pcmpgtq_xmm(X86Vec128 *d, X86Vec128 *s);
void blendps_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void blendpd_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void pblendw_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void dpps_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void dppd_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void mpsadbw_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void pcmpestri_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void pcmpestrm_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void pcmpistri_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void pcmpistrm_xmm(X86Vec128 *d, X86Vec128 *s, int imm);
void extrq_r(X86Vec128 *d, X86Vec128 *s);
void extrq_i(X86Vec128 *d, int index, int length);
void insertq_r(X86Vec128 *d, X86Vec128 *s);
void insertq_i(X86Vec128 *d, int index, int length);

// ---- amd3dnow-helper.cpp: 3DNow! and the masked byte stores ----

void pi2fw(X86Vec64 *d, X86Vec64 *s);
void pi2fd(X86Vec64 *d, X86Vec64 *s);
void pf2iw(X86Vec64 *d, X86Vec64 *s);
void pf2id(X86Vec64 *d, X86Vec64 *s);
void pfnacc(X86Vec64 *d, X86Vec64 *s);
void pfpnacc(X86Vec64 *d, X86Vec64 *s);
void pfacc(X86Vec64 *d, X86Vec64 *s);
void pfcmpge(X86Vec64 *d, X86Vec64 *s);
void pfcmpgt(X86Vec64 *d, X86Vec64 *s);
void pfcmpeq(X86Vec64 *d, X86Vec64 *s);
void pfmin(X86Vec64 *d, X86Vec64 *s);
void pfmax(X86Vec64 *d, X86Vec64 *s);
void pfrcp(X86Vec64 *d, X86Vec64 *s);
void pfrsqrt(X86Vec64 *d, X86Vec64 *s);
void pfsub(X86Vec64 *d, X86Vec64 *s);
void pfsubr(X86Vec64 *d, X86Vec64 *s);
void pfadd(X86Vec64 *d, X86Vec64 *s);
void pfmul(X86Vec64 *d, X86Vec64 *s);
void pmulhrw_mmx(X86Vec64 *d, X86Vec64 *s);
void pswapd(X86Vec64 *d, X86Vec64 *s);
// Stores the bytes of data whose mask byte has bit 7 set, at addr + i, through the soft TLB.
void maskmov_mmx(X86Vec64 *data, X86Vec64 *mask, uint32_t addr);
void maskmov_xmm(X86Vec128 *data, X86Vec128 *mask, uint32_t addr);

// ---- machine.cpp: saved state ----

struct StateDescription;
// The "cpu" section's fields, run by the engine's save and load of each CPU.
extern const StateDescription vmstate_x86_cpu;

// ---- task-switch.cpp: hardware task switch ----

enum { SWITCH_TSS_JMP = 0, SWITCH_TSS_IRET = 1, SWITCH_TSS_CALL = 2 };
// Switches to the task a TSS descriptor or task gate (e1, e2) names; next_eip is the outgoing
// task's return point.
void x86_switch_tss(X86CPUState *env, uint32_t selector, uint32_t e1, uint32_t e2, int source, uint32_t next_eip);

// ---- svm-helper.cpp: secure virtual machine intercepts ----

constexpr uint32_t SVM_EXIT_READ_CR0 = 0x000, SVM_EXIT_WRITE_CR0 = 0x010, SVM_EXIT_READ_DR0 = 0x020,
                   SVM_EXIT_WRITE_DR0 = 0x030, SVM_EXIT_EXCP_BASE = 0x040, SVM_EXIT_INTR = 0x060,
                   SVM_EXIT_SWINT = 0x075, SVM_EXIT_MSR = 0x07c, SVM_EXIT_SHUTDOWN = 0x07f;
// Ends the instruction with #VMEXIT when a guest in SVM guest mode intercepts the event.
void x86_svm_check_intercept(X86CPUState *env, uint32_t exit_code, uint64_t param);
[[noreturn]] void x86_vmexit(X86CPUState *env, uint32_t exit_code, uint64_t exit_info_1);
void svm_check_intercept_param(uint32_t exit_code, uint64_t param);
void svm_check_io(uint32_t port, uint32_t param, int next_eip_addend);
void vmrun(int next_eip_offset);
[[noreturn]] void vmexit(uint32_t exit_code, uint64_t exit_info_1);
void vmload();
void vmsave();
void stgi();
void clgi();
[[noreturn]] void skinit();
[[noreturn]] void vmmcall();
void invlpga();
void invlpg(uint32_t address);

// ---- fpu.cpp: the floating-point operations layer ----

enum { FP_LESS = -1, FP_EQUAL = 0, FP_GREATER = 1, FP_UNORDERED = 2 };

// Makes mode (an FP_ROUND_ value) the current rounding direction of every floating-point helper.
void fp_set_rounding_mode(int32_t mode, FpStatus *status);
Fp32 fp_i32_to_fp32(int32_t v, FpStatus *s);
Fp32 fp_u32_to_fp32(uint32_t v, FpStatus *s);
Fp64 fp_i32_to_fp64(int32_t v, FpStatus *s);
Fp64 fp_u32_to_fp64(uint32_t v, FpStatus *s);
Fp80 fp_i32_to_fp80(int32_t v, FpStatus *s);
Fp32 fp_i64_to_fp32(int64_t v, FpStatus *s);
Fp32 fp_u64_to_fp32(uint64_t v, FpStatus *s);
Fp64 fp_i64_to_fp64(int64_t v, FpStatus *s);
Fp64 fp_u64_to_fp64(uint64_t v, FpStatus *s);
Fp80 fp_i64_to_fp80(int64_t v, FpStatus *s);
Fp64 fp32_to_fp64(Fp32 v, FpStatus *s);
Fp80 fp32_to_fp80(Fp32 v, FpStatus *s);
Fp80 fp64_to_fp80(Fp64 v, FpStatus *s);
Fp32 fp64_to_fp32(Fp64 v, FpStatus *s);
Fp32 fp80_to_fp32(Fp80 v, FpStatus *s);
Fp64 fp80_to_fp64(Fp80 v, FpStatus *s);
// Signed results: the integer indefinite when out of range, infinite or NaN.
int32_t fp32_to_i32(Fp32 v, FpStatus *s);
int32_t fp64_to_i32(Fp64 v, FpStatus *s);
int32_t fp80_to_i32(Fp80 v, FpStatus *s);
int32_t fp32_to_i32_trunc(Fp32 v, FpStatus *s);
int32_t fp64_to_i32_trunc(Fp64 v, FpStatus *s);
int32_t fp80_to_i32_trunc(Fp80 v, FpStatus *s);
int64_t fp32_to_i64(Fp32 v, FpStatus *s);
int64_t fp64_to_i64(Fp64 v, FpStatus *s);
int64_t fp80_to_i64(Fp80 v, FpStatus *s);
int64_t fp32_to_i64_trunc(Fp32 v, FpStatus *s);
int64_t fp64_to_i64_trunc(Fp64 v, FpStatus *s);
int64_t fp80_to_i64_trunc(Fp80 v, FpStatus *s);
uint32_t fp32_to_u32(Fp32 v, FpStatus *s);
uint32_t fp64_to_u32(Fp64 v, FpStatus *s);
uint32_t fp32_to_u32_trunc(Fp32 v, FpStatus *s);
uint32_t fp64_to_u32_trunc(Fp64 v, FpStatus *s);
uint64_t fp64_to_u64(Fp64 v, FpStatus *s);
uint64_t fp64_to_u64_trunc(Fp64 v, FpStatus *s);
// FP_LESS, FP_EQUAL, FP_GREATER or FP_UNORDERED; the quiet forms behave the same.
int fp32_compare(Fp32 a, Fp32 b, FpStatus *s);
int fp32_compare_quiet(Fp32 a, Fp32 b, FpStatus *s);
int fp64_compare(Fp64 a, Fp64 b, FpStatus *s);
int fp64_compare_quiet(Fp64 a, Fp64 b, FpStatus *s);
int fp80_compare(Fp80 a, Fp80 b, FpStatus *s);
int fp80_compare_quiet(Fp80 a, Fp80 b, FpStatus *s);
int fp32_is_nan(Fp32 v);
int fp32_is_signaling_nan(Fp32 v);
int fp64_is_nan(Fp64 v);
int fp64_is_signaling_nan(Fp64 v);
int fp80_is_nan(Fp80 v);
int fp80_is_signaling_nan(Fp80 v);
Fp32 fp32_sqrt(Fp32 v, FpStatus *s);
Fp64 fp64_sqrt(Fp64 v, FpStatus *s);
Fp80 fp80_sqrt(Fp80 v, FpStatus *s);
Fp32 fp32_remainder(Fp32 a, Fp32 b, FpStatus *s);
Fp64 fp64_remainder(Fp64 a, Fp64 b, FpStatus *s);
Fp80 fp80_remainder(Fp80 a, Fp80 b, FpStatus *s);
Fp32 fp32_round_to_int(Fp32 v, FpStatus *s);
Fp64 fp64_round_to_int(Fp64 v, FpStatus *s);
Fp80 fp80_round_to_int(Fp80 v, FpStatus *s);
Fp64 fp64_trunc_to_int(Fp64 v);
// An Fp80 as its 64-bit significand and 16-bit sign/exponent word, and back.
void fp80_split(Fp80 v, uint64_t *mant, uint16_t *exp);
Fp80 fp80_join(uint64_t mant, uint16_t exp);

// ---- fpu-helper.cpp: x87 helpers ----

// ORs exception bits into the status word, with ES and B when one of them is unmasked.
void x87_set_exception(X86CPUState *env, uint32_t bits);
void fpush();
void fpop();
void fdecstp();
void fincstp();
void ffree_STN(int n);
void fmov_ST0_FT0();
void fmov_FT0_STN(int n);
void fmov_ST0_STN(int n);
void fmov_STN_ST0(int n);
void fxchg_ST0_STN(int n);
void flds_ST0(uint32_t bits);
void flds_FT0(uint32_t bits);
void fldl_ST0(uint64_t bits);
void fldl_FT0(uint64_t bits);
void fildl_ST0(int32_t v);
void fildl_FT0(int32_t v);
void fildll_ST0(int64_t v);
void fldz_FT0();
void fld1_ST0();
void fldl2t_ST0();
void fldl2e_ST0();
void fldpi_ST0();
void fldlg2_ST0();
void fldln2_ST0();
void fldz_ST0();
uint32_t fsts_ST0();
uint64_t fstl_ST0();
int32_t fistl_ST0();
int32_t fist_ST0();
int64_t fistll_ST0();
int32_t fisttl_ST0();
int32_t fistt_ST0();
int64_t fisttll_ST0();
void fadd_ST0_FT0();
void fmul_ST0_FT0();
void fsub_ST0_FT0();
void fsubr_ST0_FT0();
void fdiv_ST0_FT0();
void fdivr_ST0_FT0();
void fadd_STN_ST0(int n);
void fmul_STN_ST0(int n);
void fsub_STN_ST0(int n);
void fsubr_STN_ST0(int n);
void fdiv_STN_ST0(int n);
void fdivr_STN_ST0(int n);
void fchs_ST0();
void fabs_ST0();
uint32_t fnstsw();
uint32_t fnstcw();
void fldcw(uint32_t value);
void fclex();
void fninit();
void fwait();
void fxam_ST0();
void fxtract();
void fsqrt();
void fsin();
void fcos();
void fsincos();
void fptan();
void fpatan();
void f2xm1();
void fyl2x();
void fyl2xp1();
void fscale();
void frndint();
void fprem();
void fprem1();
void fcom_ST0_FT0();
void fucom_ST0_FT0();
void fcomi_ST0_FT0();
void fucomi_ST0_FT0();
void fstenv(uint32_t address, int data32);
void fldenv(uint32_t address, int data32);
void fsave(uint32_t address, int data32);
void frstor(uint32_t address, int data32);
void fxsave(uint32_t address, int data64);
void fxrstor(uint32_t address, int data64);
void fldt_ST0(uint32_t address);
void fstt_ST0(uint32_t address);
void fbld_ST0(uint32_t address);
void fbst_ST0(uint32_t address);
