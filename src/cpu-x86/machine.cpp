// The "cpu" saved-state description: the fields a snapshot or migration carries per CPU, the
// x87 register formats of old and new streams, and the work around saving and loading.
#include "cpu-x86/cpu.h"
#include "exec/breakpoint.h"
#include "exec/softmmu.h"
#include "state/savevm.h"

namespace {

// "fpreg": the 64-bit significand, then the 16-bit sign and exponent.
int get_fpreg(StateStream *s, void *element, size_t)
{
    X86FpReg *r = static_cast<X86FpReg *>(element);
    // Mantissa first, then exponent, ten bytes a register. put_fpreg writes the same order, and
    // the two must change together or every field after "fpregs" is read from the wrong place in
    // the stream.
    r->bits.mant = stream_get_be64(s);
    r->bits.exp = (uint16_t)stream_get_be16(s);
    return 0;
}

void put_fpreg(StateStream *s, void *element, size_t)
{
    const X86FpReg *r = static_cast<const X86FpReg *>(element);
    stream_put_be64(s, r->bits.mant);
    stream_put_be16(s, r->bits.exp);
}

// Older streams carried 64-bit registers: MMX values as they are...
int get_fpreg_1_mmx(StateStream *s, void *element, size_t)
{
    X86FpReg *r = static_cast<X86FpReg *>(element);
    r->mmx.q[0] = stream_get_be64(s);
    // An MMX write on x86 sets the sign and exponent bits of the x87 register it aliases to all
    // ones. The old format did not carry those bits, so they are restored here.
    r->bits.exp = 0xffff;
    return 0;
}

// ... and x87 values as doubles, widened here.
int get_fpreg_1_no_mmx(StateStream *s, void *element, size_t)
{
    X86FpReg *r = static_cast<X86FpReg *>(element);
    uint64_t v = stream_get_be64(s);
    // A double keeps its leading 1 implicit while the 80-bit format stores it as bit 63. The shift
    // by 11 moves the 52 fraction bits up to just below that bit and pushes the sign and most of
    // the exponent out; the OR sets the integer bit.
    r->bits.mant = (v << 11) | (1ULL << 63);
    // The exponent bias goes from 1023 to 16383, a difference of 0x3c00, and the sign moves from
    // bit 63 to bit 15. For 1.0, v is 0x3ff0000000000000, so mant becomes 0x8000000000000000 and
    // exp 0x3ff + 0x3c00 = 0x3fff. For -2.0, exp is 0x400 + 0x3c00 with the sign added, 0xc000.
    r->bits.exp = (uint16_t)((((v >> 52) & 0x7ff) + 0x3c00) | ((v >> 63) << 15));
    return 0;
}

// Fills the writer slot of the two old formats. cpu_pre_save sets fpregs_format_vmstate to 0,
// which makes both of their predicates false during a save, so reaching this marks the stream as
// failed instead of writing a layout that no current reader expects.
void put_never(StateStream *s, void *, size_t)
{
    // These formats are only ever read; the writer always uses "fpreg".
    stream_set_error(s);
}

const StateFieldType fpreg_type = {"fpreg", get_fpreg, put_fpreg};
const StateFieldType fpreg_1_mmx_type = {"fpreg_1_mmx", get_fpreg_1_mmx, put_never};
const StateFieldType fpreg_1_no_mmx_type = {"fpreg_1_no_mmx", get_fpreg_1_no_mmx, put_never};

const X86CPUState *state(void *opaque)
{
    return static_cast<const X86CPUState *>(opaque);
}

// The three fpregs predicates look at fields that come earlier in cpu_fields. On a load they see
// the values just read from the stream, on a save those that cpu_pre_save computed.
bool fpregs_80bit(void *opaque, int)
{
    return state(opaque)->fpregs_format_vmstate == 0;
}

// MMX use: every register valid and the stack top at 0.
bool fpregs_were_mmx(const X86CPUState *env)
{
    // Works on the stream form of the tags, where a set bit means a valid register. It therefore
    // has to run before cpu_post_load inverts fptag_vmstate. Bits 11 to 13 of the status word are
    // the stack top, so 0xff with status 0x0000 counts as MMX, while 0xff with 0x3800 (top 7)
    // counts as x87.
    return env->fptag_vmstate == 0xff && ((env->fpus_vmstate >> 11) & 7) == 0;
}

bool fpregs_64bit_mmx(void *opaque, int)
{
    return state(opaque)->fpregs_format_vmstate == 1 && fpregs_were_mmx(state(opaque));
}

bool fpregs_64bit_x87(void *opaque, int)
{
    return state(opaque)->fpregs_format_vmstate == 1 && !fpregs_were_mmx(state(opaque));
}

// For a field that a single version carried. first_version cannot express this, as it gives a
// lower bound and no upper one.
bool only_version_5(void *, int version_id)
{
    return version_id == 5;
}

// The size given by the typed wrappers below is that of the struct member, so the wrapper has to
// match the member's real width; nothing here checks it against the offset.
constexpr StateField scalar(const char *name, size_t offset, size_t size, const StateFieldType *type,
                            int first_version)
{
    return {.name = name, .offset = offset, .size = size, .type = type, .flags = FIELD_SINGLE,
            .first_version = first_version};
}
constexpr StateField u8(const char *name, size_t offset, int first_version = 0)
{
    return scalar(name, offset, 1, &vmstate_info_uint8, first_version);
}
constexpr StateField u16(const char *name, size_t offset, int first_version = 0)
{
    return scalar(name, offset, 2, &vmstate_info_uint16, first_version);
}
constexpr StateField u32(const char *name, size_t offset, int first_version = 0)
{
    return scalar(name, offset, 4, &vmstate_info_uint32, first_version);
}
constexpr StateField i32(const char *name, size_t offset, int first_version = 0)
{
    return scalar(name, offset, 4, &vmstate_info_int32, first_version);
}
constexpr StateField u64(const char *name, size_t offset, int first_version = 0)
{
    return scalar(name, offset, 8, &vmstate_info_uint64, first_version);
}

// The size is that of one element and count gives the number of elements, so "regs" is 4 and 8,
// not 32.
constexpr StateField array_of(const char *name, size_t offset, size_t element, int count, const StateFieldType *type,
                              int first_version = 0)
{
    return {.name = name, .offset = offset, .size = element, .count = count, .type = type, .flags = FIELD_ARRAY,
            .first_version = first_version};
}

// A nested description: version 1, all versions from 1 accepted.
constexpr StateDescription nested(const char *name, const StateField *fields)
{
    return {.name = name, .version_id = 1, .minimum_version_id = 1, .minimum_version_id_old = 1, .fields = fields};
}

// Offsets are relative to one X86SegmentCache, not to the CPU record, which lets the same table
// describe the six segs entries as well as ldt, tr, gdt and idt. The empty entry ends the list.
const StateField segment_fields[] = {
    u32("selector", offsetof(X86SegmentCache, selector)),
    u32("base", offsetof(X86SegmentCache, base)),
    u32("limit", offsetof(X86SegmentCache, limit)),
    u32("flags", offsetof(X86SegmentCache, flags)),
    {},
};
const StateDescription segment_vmsd = nested("segment", segment_fields);

// Offsets 0 and 8 are the two 64-bit halves of one X86Vec128.
const StateField xmm_fields[] = {u64("_q[0]", 0), u64("_q[1]", 8), {}};
const StateDescription xmm_vmsd = nested("xmm_reg", xmm_fields);

const StateField mtrr_var_fields[] = {u64("base", offsetof(X86MtrrVar, base)), u64("mask", offsetof(X86MtrrVar, mask)), {}};
const StateDescription mtrr_var_vmsd = nested("mtrr_var", mtrr_var_fields);

// A count of 1 yields a single struct and anything larger an array, so segment() and the
// eight-entry "xmm_regs" share this builder.
constexpr StateField structs(const char *name, size_t offset, size_t element, int count, const StateDescription *sub,
                             int first_version = 0)
{
    return {.name = name, .offset = offset, .size = element, .count = count,
            .flags = FIELD_STRUCT | (count > 1 ? FIELD_ARRAY : FIELD_SINGLE), .sub = sub,
            .first_version = first_version};
}

// The three entries built with this share name, offset and count and differ only in format and
// predicate. The predicates exclude one another, so at most one of them applies to a given stream.
constexpr StateField fpregs_as(const StateFieldType *type, bool (*exists)(void *, int))
{
    return {.name = "fpregs", .offset = offsetof(X86CPUState, fpregs), .size = sizeof(X86FpReg), .count = 8,
            .type = type, .flags = FIELD_ARRAY, .exists = exists};
}

constexpr StateField segment(const char *name, size_t offset)
{
    return structs(name, offset, sizeof(X86SegmentCache), 1, &segment_vmsd);
}


// Order matters here: fpus_vmstate, fptag_vmstate and fpregs_format_vmstate must stay ahead of the
// three "fpregs" entries, whose predicates read them. The last argument of an entry is the version
// that introduced it, and these numbers do not rise steadily: the version 11 event fields stand
// before the version 10 machine-check fields. The 40 words of mce_banks are ten banks of four.
const StateField cpu_fields[] = {
    array_of("regs", offsetof(X86CPUState, regs), 4, 8, &vmstate_info_uint32),
    u32("eip", offsetof(X86CPUState, eip)),
    u32("eflags", offsetof(X86CPUState, eflags)),
    u32("hflags", offsetof(X86CPUState, hflags)),
    u16("fpuc", offsetof(X86CPUState, fpuc)),
    u16("fpus_vmstate", offsetof(X86CPUState, fpus_vmstate)),
    u16("fptag_vmstate", offsetof(X86CPUState, fptag_vmstate)),
    u16("fpregs_format_vmstate", offsetof(X86CPUState, fpregs_format_vmstate)),
    fpregs_as(&fpreg_type, fpregs_80bit),
    fpregs_as(&fpreg_1_mmx_type, fpregs_64bit_mmx),
    fpregs_as(&fpreg_1_no_mmx_type, fpregs_64bit_x87),
    structs("segs", offsetof(X86CPUState, segs), sizeof(X86SegmentCache), 6, &segment_vmsd),
    segment("ldt", offsetof(X86CPUState, ldt)),
    segment("tr", offsetof(X86CPUState, tr)),
    segment("gdt", offsetof(X86CPUState, gdt)),
    segment("idt", offsetof(X86CPUState, idt)),
    u32("sysenter_cs", offsetof(X86CPUState, sysenter_cs)),
    u32("sysenter_esp", offsetof(X86CPUState, sysenter_esp)),
    u32("sysenter_eip", offsetof(X86CPUState, sysenter_eip)),
    u32("cr[0]", offsetof(X86CPUState, cr[0])),
    u32("cr[2]", offsetof(X86CPUState, cr[2])),
    u32("cr[3]", offsetof(X86CPUState, cr[3])),
    u32("cr[4]", offsetof(X86CPUState, cr[4])),
    array_of("dr", offsetof(X86CPUState, dr), 4, 8, &vmstate_info_uint32),
    i32("a20_mask", offsetof(X86CPUState, a20_mask)),
    u32("mxcsr", offsetof(X86CPUState, mxcsr)),
    structs("xmm_regs", offsetof(X86CPUState, xmm_regs), sizeof(X86Vec128), 8, &xmm_vmsd),
    u32("smbase", offsetof(X86CPUState, smbase), 4),
    u64("pat", offsetof(X86CPUState, pat), 5),
    u32("hflags2", offsetof(X86CPUState, hflags2), 5),
    {.name = "halted", .offset = offsetof(X86CPUState, halted), .size = 4, .type = &vmstate_info_uint32,
     .flags = FIELD_SINGLE, .exists = only_version_5},
    u64("vm_hsave", offsetof(X86CPUState, vm_hsave), 5),
    u64("vm_vmcb", offsetof(X86CPUState, vm_vmcb), 5),
    u64("tsc_offset", offsetof(X86CPUState, tsc_offset), 5),
    u64("intercept", offsetof(X86CPUState, intercept), 5),
    u16("intercept_cr_read", offsetof(X86CPUState, intercept_cr_read), 5),
    u16("intercept_cr_write", offsetof(X86CPUState, intercept_cr_write), 5),
    u16("intercept_dr_read", offsetof(X86CPUState, intercept_dr_read), 5),
    u16("intercept_dr_write", offsetof(X86CPUState, intercept_dr_write), 5),
    u32("intercept_exceptions", offsetof(X86CPUState, intercept_exceptions), 5),
    u8("v_tpr", offsetof(X86CPUState, v_tpr), 5),
    array_of("mtrr_fixed", offsetof(X86CPUState, mtrr_fixed), 8, 11, &vmstate_info_uint64, 8),
    u64("mtrr_deftype", offsetof(X86CPUState, mtrr_deftype), 8),
    structs("mtrr_var", offsetof(X86CPUState, mtrr_var), sizeof(X86MtrrVar), 8, &mtrr_var_vmsd, 8),
    i32("interrupt_injected", offsetof(X86CPUState, interrupt_injected), 9),
    u32("mp_state", offsetof(X86CPUState, mp_state), 9),
    u64("tsc", offsetof(X86CPUState, tsc), 9),
    i32("exception_injected", offsetof(X86CPUState, exception_injected), 11),
    u8("soft_interrupt", offsetof(X86CPUState, soft_interrupt), 11),
    u8("nmi_injected", offsetof(X86CPUState, nmi_injected), 11),
    u8("nmi_pending", offsetof(X86CPUState, nmi_pending), 11),
    u8("has_error_code", offsetof(X86CPUState, has_error_code), 11),
    u32("sipi_vector", offsetof(X86CPUState, sipi_vector), 11),
    u64("mcg_cap", offsetof(X86CPUState, mcg_cap), 10),
    u64("mcg_status", offsetof(X86CPUState, mcg_status), 10),
    u64("mcg_ctl", offsetof(X86CPUState, mcg_ctl), 10),
    array_of("mce_banks", offsetof(X86CPUState, mce_banks), 8, 40, &vmstate_info_uint64, 10),
    u64("tsc_aux", offsetof(X86CPUState, tsc_aux), 11),
    u64("system_time_msr", offsetof(X86CPUState, system_time_msr), 11),
    u64("wall_clock_msr", offsetof(X86CPUState, wall_clock_msr), 11),
    {},
};

// Derives the stream-only fields from the live FPU state, so the fields marked vmstate need not be
// kept current while the CPU runs.
void cpu_pre_save(void *opaque)
{
    X86CPUState *env = static_cast<X86CPUState *>(opaque);
    env->fpus_vmstate = x86_fpu_status_word(env);
    // In fptags 0 means valid, in the stream a set bit does. With only registers 0 and 1 in use,
    // valid becomes 0x03.
    uint16_t valid = 0;
    for (int i = 0; i < 8; i++)
        valid |= (env->fptags[i] == 0) << i;
    env->fptag_vmstate = valid;
    env->fpregs_format_vmstate = 0;
}

int cpu_pre_load(void *)
{
    return 0;
}

// Rebuilds what the stream does not hold directly: the split FPU status, the softfloat rounding
// mode, the tags, the debug entries and the TLB.
int cpu_post_load(void *opaque, int)
{
    X86CPUState *env = static_cast<X86CPUState *>(opaque);
    // The stream has the stack top merged into the status word, while the CPU record keeps it
    // apart. A loaded 0x3800 gives fptop 7 and fpus 0.
    env->fptop = (env->fpus_vmstate >> 11) & 7;
    env->fpus = env->fpus_vmstate & ~0x3800;
    // x87_fpstatus is a copy of the rounding choice in bits 10 and 11 of fpuc. Loading fpuc alone
    // would leave arithmetic on the rounding mode used before the load.
    fp_set_rounding_mode(env->fpuc & 0xc00, &env->x87_fpstatus);
    // Back to the sense of fptags, where 1 means empty: a stream value of 0x03 becomes 0xfc, so
    // registers 0 and 1 get tag 0 and the rest get 1. The field stays inverted until cpu_pre_save
    // computes it afresh.
    env->fptag_vmstate ^= 0xff;
    for (int i = 0; i < 8; i++)
        env->fptags[i] = (env->fptag_vmstate >> i) & 1;

    // The debug registers' engine entries follow the loaded DR7.
    breakpoint_remove_all(env, BP_CPU);
    // Both kinds of BP_CPU entry are dropped before the four registers are inserted again,
    // otherwise entries from the state before the load would remain beside the new ones.
    watchpoint_remove_all(env, BP_CPU);
    for (int i = 0; i < 4; i++)
        x86_hw_breakpoint_insert(env, i);
    // Cached translations were made under the CR0, CR3, CR4 and A20 mask that the load has just
    // replaced.
    tlb_flush_all(env);
    return 0;
}

} // namespace

// A const object at namespace scope has internal linkage unless it is declared extern, hence the
// keyword. Streams of versions 3 to 11 are accepted and version 11 is written, which equals the
// highest first version in cpu_fields.
extern const StateDescription vmstate_x86_cpu = {
    .name = "cpu",
    .version_id = 11,
    .minimum_version_id = 3,
    .minimum_version_id_old = 3,
    .pre_load = cpu_pre_load,
    .post_load = cpu_post_load,
    .pre_save = cpu_pre_save,
    .fields = cpu_fields,
};
