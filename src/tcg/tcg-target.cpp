// i386 back-end of the code generator: argument rules, instruction encodings, label jumps,
// the inline soft-TLB probe with its out-of-line miss paths, block chaining exits, prologue and epilogue.
#include "tcg/tcg-target.h"

#include <cstddef>
#include <utility>

// The lazy-carry op's inline forms know the kinds of the guest's lazy flag record.
#include "cpu-x86/cpu.h"

// Opcode prefixes folded into the opcode value.
enum : int { P_EXT = 0x100, P_DATA16 = 0x200 };

// Group-1 arithmetic (/n of 0x81/0x83, and (n << 3) | 1 for the register form).
enum : int { ARITH_ADD = 0, ARITH_OR = 1, ARITH_ADC = 2, ARITH_SBB = 3, ARITH_AND = 4,
             ARITH_SUB = 5, ARITH_XOR = 6, ARITH_CMP = 7 };
enum : int { SHIFT_ROL = 0, SHIFT_ROR = 1, SHIFT_SHL = 4, SHIFT_SHR = 5, SHIFT_SAR = 7 };

// i386 condition codes of the ten compare conditions.
static const uint8_t tcg_cond_to_jcc[12] = {0x4, 0x5, 0xC, 0xD, 0xE, 0xF, 0x2, 0x3, 0x6, 0x7, 0x4, 0x5};

const TcgTargetRuleRow tcg_target_rules[] = {
    {TCG_OP_CALL, {"ri"}},
    {TCG_OP_JMP, {"ri"}},
    {TCG_OP_BR, {}},
    {TCG_OP_MOV_I32, {"r", "r"}},
    {TCG_OP_MOVI_I32, {"r"}},
    {TCG_OP_LD8U_I32, {"r", "r"}},
    {TCG_OP_LD8S_I32, {"r", "r"}},
    {TCG_OP_LD16U_I32, {"r", "r"}},
    {TCG_OP_LD16S_I32, {"r", "r"}},
    {TCG_OP_LD_I32, {"r", "r"}},
    {TCG_OP_ST8_I32, {"q", "r"}},
    {TCG_OP_ST16_I32, {"r", "r"}},
    {TCG_OP_ST_I32, {"ri", "r"}},
    {TCG_OP_ADD_I32, {"r", "0", "ri"}},
    {TCG_OP_SUB_I32, {"r", "0", "ri"}},
    {TCG_OP_MUL_I32, {"r", "0", "ri"}},
    {TCG_OP_MULU2_I32, {"a", "d", "a", "r"}},
    {TCG_OP_DIV2_I32, {"a", "d", "0", "1", "r"}},
    {TCG_OP_DIVU2_I32, {"a", "d", "0", "1", "r"}},
    {TCG_OP_AND_I32, {"r", "0", "ri"}},
    {TCG_OP_OR_I32, {"r", "0", "ri"}},
    {TCG_OP_XOR_I32, {"r", "0", "ri"}},
    {TCG_OP_ADD_X2_I32, {"r", "r", "r"}},
    {TCG_OP_ADD_X4_I32, {"r", "r", "r"}},
    {TCG_OP_ADD_X8_I32, {"r", "r", "r"}},
    {TCG_OP_SHL_I32, {"r", "0", "ci"}},
    {TCG_OP_SHR_I32, {"r", "0", "ci"}},
    {TCG_OP_SAR_I32, {"r", "0", "ci"}},
    {TCG_OP_BRCOND_I32, {"r", "ri"}},
    {TCG_OP_BRCOND_FLAGS_I32, {"r"}},
    {TCG_OP_SETCOND_FLAGS_I32, {"q", "r"}},
    {TCG_OP_ADD2_I32, {"r", "r", "0", "1", "ri", "ri"}},
    {TCG_OP_SUB2_I32, {"r", "r", "0", "1", "ri", "ri"}},
    {TCG_OP_BRCOND2_I32, {"r", "r", "ri", "ri"}},
    {TCG_OP_SETCOND_I32, {"q", "r", "ri"}},
    {TCG_OP_MOVCOND_I32, {"r", "r", "ri", "r", "0"}},
    {TCG_OP_LAZY_CARRY_I32, {"r", "r", "r", "r"}},
    {TCG_OP_EXIT_TB, {}},
    {TCG_OP_GOTO_TB, {}},
    {TCG_OP_EXIT_TB_REG, {"r"}},
    {TCG_OP_ORVA_LD8U, {"r", "L"}},
    {TCG_OP_ORVA_LD8S, {"r", "L"}},
    {TCG_OP_ORVA_LD16U, {"r", "L"}},
    {TCG_OP_ORVA_LD16S, {"r", "L"}},
    {TCG_OP_ORVA_LD32U, {"r", "L"}},
    {TCG_OP_ORVA_LD64, {"r", "r", "L"}},
    {TCG_OP_ORVA_ST8, {"cb", "L"}},
    {TCG_OP_ORVA_ST16, {"L", "L"}},
    {TCG_OP_ORVA_ST32, {"L", "L"}},
    {TCG_OP_ORVA_ST64, {"L", "L", "L"}},
    {TCG_OP_ORVA_DIVU2, {"a", "d", "0", "1", "L"}},
    {TCG_OP_ORVA_DIV2, {"a", "d", "0", "1", "L", "L"}},
    {TCG_OP_VEC_I128, {}},
    {TCG_OP_VEC_MASK_I32, {"r"}},
    {TCG_OP_BSF_I32, {"r", "r"}},
    {TCG_OP_BSR_I32, {"r", "r"}},
    {-1, {}},
};

void tcg_target_init(TcgState *s)
{
    s->available_regs = 0xff;
    s->call_clobbered_regs = TCG_CALL_CLOBBERED_REGS;
    s->reserved_regs = 1u << TCG_REG_ESP;
}

// ---- encodings ----

static bool fits_int8(int32_t v)
{
    return v == static_cast<int8_t>(v);
}

static void tcg_out_opc(TcgState *s, int opc)
{
    if (opc & P_DATA16)
        tcg_out8(s, 0x66);
    if (opc & P_EXT)
        tcg_out8(s, 0x0f);
    tcg_out8(s, static_cast<uint8_t>(opc));
}

static void tcg_out_modrm(TcgState *s, int opc, int r, int rm)
{
    tcg_out_opc(s, opc);
    tcg_out8(s, static_cast<uint8_t>(0xc0 | r << 3 | rm));
}

// opc with a memory operand [base + offset]; base -1 is an absolute address, TCG_REG_ENV_ABS
// the CPU state's.
static void tcg_out_modrm_offset(TcgState *s, int opc, int r, int base, int32_t offset)
{
    tcg_out_opc(s, opc);
    if (base == TCG_REG_ENV_ABS) {
        base = -1;
        offset = static_cast<int32_t>(s->env_address + static_cast<uint32_t>(offset));
    }
    if (base == -1) {
        tcg_out8(s, static_cast<uint8_t>(0x05 | r << 3));
        tcg_out32(s, static_cast<uint32_t>(offset));
        return;
    }
    int mod = offset == 0 && base != TCG_REG_EBP ? 0x00 : fits_int8(offset) ? 0x40 : 0x80;
    tcg_out8(s, static_cast<uint8_t>(mod | r << 3 | base));
    if (base == TCG_REG_ESP)
        tcg_out8(s, 0x24);
    if (mod == 0x40)
        tcg_out8(s, static_cast<uint8_t>(offset));
    else if (mod == 0x80)
        tcg_out32(s, static_cast<uint32_t>(offset));
}

void tcg_out_mov(TcgState *s, int dst, int src)
{
    if (dst != src)
        tcg_out_modrm(s, 0x8b, dst, src);
}

void tcg_out_movi(TcgState *s, int reg, uint32_t value)
{
    if (value == 0) {
        tcg_out_modrm(s, 0x31, reg, reg);
    } else {
        tcg_out8(s, static_cast<uint8_t>(0xb8 + reg));
        tcg_out32(s, value);
    }
}

void tcg_out_ld(TcgState *s, int reg, int base, int32_t offset)
{
    tcg_out_modrm_offset(s, 0x8b, reg, base, offset);
}

void tcg_out_st(TcgState *s, int reg, int base, int32_t offset)
{
    tcg_out_modrm_offset(s, 0x89, reg, base, offset);
}

// mov dword [base + offset], imm32: stores a constant without a register.
void tcg_out_sti(TcgState *s, uint32_t value, int base, int32_t offset)
{
    tcg_out_modrm_offset(s, 0xc7, 0, base, offset);
    tcg_out32(s, value);
}

static void tgen_arithi(TcgState *s, int op, int reg, int32_t value)
{
    if (fits_int8(value)) {
        tcg_out_modrm(s, 0x83, op, reg);
        tcg_out8(s, static_cast<uint8_t>(value));
    } else {
        tcg_out_modrm(s, 0x81, op, reg);
        tcg_out32(s, static_cast<uint32_t>(value));
    }
}

void tcg_out_add_imm(TcgState *s, int reg, int32_t value)
{
    if (value != 0)
        tgen_arithi(s, ARITH_ADD, reg, value);
}

// Register or constant second operand of a group-1 operation on reg.
static void tgen_arith(TcgState *s, int op, int reg, uint32_t arg, int is_const)
{
    if (is_const)
        tgen_arithi(s, op, reg, static_cast<int32_t>(arg));
    else
        tcg_out_modrm(s, (op << 3) | 1, static_cast<int>(arg), reg);
}

static void tcg_out_rel32(TcgState *s, uintptr_t target)
{
    tcg_out32(s, static_cast<uint32_t>(target - reinterpret_cast<uintptr_t>(s->code_ptr) - 4));
}

void tcg_out_call(TcgState *s, uint32_t target, bool is_const)
{
    if (is_const) {
        tcg_out8(s, 0xe8);
        tcg_out_rel32(s, target);
    } else {
        tcg_out_modrm(s, 0xff, 2, static_cast<int>(target));
    }
}

static void tcg_out_jmp(TcgState *s, uint32_t target, bool is_const)
{
    if (is_const) {
        tcg_out8(s, 0xe9);
        tcg_out_rel32(s, target);
    } else {
        tcg_out_modrm(s, 0xff, 4, static_cast<int>(target));
    }
}

// ---- labels and branches ----

// One no-op instruction of 0 to 3 bytes (padding before a jump that chaining rewrites).
static void tcg_out_nop(TcgState *s, unsigned bytes)
{
    static const uint8_t nops[3][3] = {{0x90}, {0x66, 0x90}, {0x0f, 0x1f, 0x00}};
    for (unsigned i = 0; i < bytes; i++)
        tcg_out8(s, nops[bytes - 1][i]);
}

// Jump to a label: cc is an i386 condition code, -1 for an unconditional jump.
static void tcg_out_jump_label(TcgState *s, int cc, int label)
{
    const TcgLabelSlot *l = &s->labels[label];
    if (l->placed) {
        int32_t d = static_cast<int32_t>(l->address - reinterpret_cast<uintptr_t>(s->code_ptr));
        if (fits_int8(d - 2)) {
            tcg_out8(s, static_cast<uint8_t>(cc == -1 ? 0xeb : 0x70 + cc));
            tcg_out8(s, static_cast<uint8_t>(d - 2));
        } else if (cc == -1) {
            tcg_out8(s, 0xe9);
            tcg_out32(s, static_cast<uint32_t>(d - 5));
        } else {
            tcg_out8(s, 0x0f);
            tcg_out8(s, static_cast<uint8_t>(0x80 + cc));
            tcg_out32(s, static_cast<uint32_t>(d - 6));
        }
        return;
    }
    if (cc == -1) {
        tcg_out8(s, 0xe9);
    } else {
        tcg_out8(s, 0x0f);
        tcg_out8(s, static_cast<uint8_t>(0x80 + cc));
    }
    tcg_out32(s, 0);
    tcg_out_label_ref(s, s->code_ptr - 4, 2, label, -4);
}

// cmp a, b (test a, a against zero), or test a, b for TSTEQ and TSTNE, for a jcc, setcc or cmov
// of cond after it.
static void tcg_out_compare(TcgState *s, uint32_t cond, int a, uint32_t b, int b_const)
{
    if (cond > COND_TSTNE)
        tcg_abort();
    if (cond >= COND_TSTEQ) {
        if (!b_const) {
            tcg_out_modrm(s, 0x85, static_cast<int>(b), a);
        } else if (b == 0xff && a < 4) {
            tcg_out_modrm(s, 0x84, a, a); // the register's low byte against itself
        } else if (b == 0xffff) {
            tcg_out_modrm(s, P_DATA16 | 0x85, a, a);
        } else {
            tcg_out_modrm(s, 0xf7, 0, a);
            tcg_out32(s, b);
        }
        return;
    }
    if (!b_const)
        tcg_out_modrm(s, 0x39, static_cast<int>(b), a);
    else if (b == 0)
        tcg_out_modrm(s, 0x85, a, a);
    else
        tgen_arithi(s, ARITH_CMP, a, static_cast<int32_t>(b));
}

// jcc to the label on the flags the code just before left, or, for the block's exit slot, the
// slot's patched jump.
static void tcg_out_branch(TcgState *s, uint32_t cond, int label)
{
    if (s->branch_slot < 0) {
        tcg_out_jump_label(s, tcg_cond_to_jcc[cond], label);
        return;
    }
    // The jump of the block's exit slot: its displacement, which chaining rewrites with one
    // store, is kept within a 16-byte unit of the (16-byte aligned) block and so within a cache
    // line; it goes to the label's exit code until chained.
    const unsigned at = static_cast<unsigned>(s->code_ptr - s->code_buf + 2) & 15;
    if (at > 12)
        tcg_out_nop(s, 16 - at);
    tcg_out8(s, 0x0f);
    tcg_out8(s, static_cast<uint8_t>(0x80 + tcg_cond_to_jcc[cond]));
    s->jump_patch_offset[s->branch_slot] = static_cast<uint16_t>(s->code_ptr - s->code_buf);
    tcg_out32(s, 0);
    tcg_out_label_ref(s, s->code_ptr - 4, 2, label, -4);
    s->branch_slot_label = label;
}

static void tcg_out_compare_branch(TcgState *s, uint32_t cond, int a, uint32_t b, int b_const,
                                   int label)
{
    tcg_out_compare(s, cond, a, b, b_const);
    tcg_out_branch(s, cond, label);
}

static void tcg_out_compare_branch64(TcgState *s, const uint32_t *args, const int *const_args)
{
    int al = static_cast<int>(args[0]), ah = static_cast<int>(args[1]);
    uint32_t bl = args[2], bh = args[3];
    uint32_t cond = args[4];
    int label = static_cast<int>(args[5]);
    int next = tcg_new_label();
    // (high-word condition, low-word condition) of the ordered comparisons
    static const uint8_t split[10][2] = {
        {0, 0}, {0, 0},
        {COND_LT, COND_LTU}, {COND_GT, COND_GEU}, {COND_LT, COND_LEU}, {COND_GT, COND_GTU},
        {COND_LTU, COND_LTU}, {COND_GTU, COND_GEU}, {COND_LTU, COND_LEU}, {COND_GTU, COND_GTU},
    };
    switch (cond) {
    case COND_EQ:
        tcg_out_compare_branch(s, COND_NE, al, bl, const_args[2], next);
        tcg_out_compare_branch(s, COND_EQ, ah, bh, const_args[3], label);
        break;
    case COND_NE:
        tcg_out_compare_branch(s, COND_NE, al, bl, const_args[2], label);
        tcg_out_compare_branch(s, COND_NE, ah, bh, const_args[3], label);
        break;
    default:
        if (cond > COND_GTU)
            tcg_abort();
        tcg_out_compare_branch(s, split[cond][0], ah, bh, const_args[3], label);
        tcg_out_jump_label(s, tcg_cond_to_jcc[COND_NE], next);
        tcg_out_compare_branch(s, split[cond][1], al, bl, const_args[2], label);
        break;
    }
    tcg_place_label(s, next, s->code_ptr);
}

// ---- guest memory access through the soft TLB ----

// opc with the memory operand [base + (index << shift) + disp].
static void tcg_out_modrm_sib(TcgState *s, int opc, int r, int base, int index, int32_t disp, int shift = 0)
{
    tcg_out_opc(s, opc);
    if (base == TCG_REG_ENV_ABS) {
        // [index + the state's address + disp]: the index alone as the base, no SIB byte
        if (index == TCG_REG_ESP || shift)
            tcg_abort();
        tcg_out8(s, static_cast<uint8_t>(0x80 | r << 3 | index));
        tcg_out32(s, s->env_address + static_cast<uint32_t>(disp));
        return;
    }
    int mod = disp == 0 && base != TCG_REG_EBP ? 0x00 : fits_int8(disp) ? 0x40 : 0x80;
    tcg_out8(s, static_cast<uint8_t>(mod | r << 3 | 4));
    tcg_out8(s, static_cast<uint8_t>(shift << 6 | index << 3 | base));
    if (mod == 0x40)
        tcg_out8(s, static_cast<uint8_t>(disp));
    else if (mod == 0x80)
        tcg_out32(s, static_cast<uint32_t>(disp));
}

// The operands of a guest load or store: the data register (and its high half for 64 bits),
// the address register and the MMU index. The guest address is the address register plus
// s->access_disp (an add the allocator folded into the access).
struct GuestAccessArgs {
    int data, data_hi, addr, mem_index;
};

static GuestAccessArgs guest_access_args(bool is64, const uint32_t *args)
{
    return {static_cast<int>(args[0]), is64 ? static_cast<int>(args[1]) : -1,
            static_cast<int>(args[is64 ? 2 : 1]), static_cast<int>(args[is64 ? 3 : 2])};
}

// The TLB entries of an access's mode.
static int32_t tlb_mode_offset(const TcgState *s, uint32_t mem_index)
{
    return static_cast<int32_t>(s->guest.tlb_offset + (mem_index & TCG_MEM_INDEX_MASK) * TCG_TLB_MODE_STRIDE);
}

// The page memo an access asks for, or 0 for none.
static int memo_slot(const TcgState *s, uint32_t mem_index)
{
    return s->guest.memo_offset ? static_cast<int>((mem_index & TCG_MEM_MEMO_FIELD) >> TCG_MEM_MEMO_SHIFT) : 0;
}

static int32_t memo_mode_offset(const TcgState *s, uint32_t mem_index)
{
    return static_cast<int32_t>(s->guest.memo_offset + (mem_index & TCG_MEM_INDEX_MASK) * TCG_MEMO_MODE_STRIDE +
                                (memo_slot(s, mem_index) - 1) * 32);
}

// edx = the byte offset of the entry in its mode's table of the address in addr.
static void tcg_out_tlb_index(TcgState *s, int addr)
{
    tcg_out_mov(s, TCG_REG_EDX, addr);
    tcg_out_modrm(s, 0xc1, SHIFT_SHR, TCG_REG_EDX);
    tcg_out8(s, 12 - 5);
    tcg_out_modrm(s, 0x81, ARITH_AND, TCG_REG_EDX);
    tcg_out32(s, (TCG_TLB_SIZE - 1) << 5);
}

// dst = base + disp (a move when disp is 0).
static void tcg_out_lea(TcgState *s, int dst, int base, int32_t disp)
{
    if (disp)
        tcg_out_modrm_offset(s, 0x8d, dst, base, disp);
    else
        tcg_out_mov(s, dst, base);
}

bool tcg_target_access_keeps_eax(const TcgState *s, uint32_t mem_index) { return memo_slot(s, mem_index) != 0; }

// The probe shared by loads and stores: index the TLB with the address, compare its page (and
// alignment bits) with the tag at tag_offset, jump to the out-of-line miss path when they
// differ, and leave in edx the entry's addend, so that the hit path accesses [address + edx].
// An access with the memo hint compares the page memo instead, in edx alone, so a value in eax
// lives across it; its addend load does not wait for the address, and its miss path probes the
// TLB (see tcg_out_slow_path); the first access of a page group checks instead that both ends
// of the group's span lie on the memo's page under its read tag (under its page for reads and
// writes alike, rw_tag, for a group that stores), or, for a group whose accesses all share its
// address and size, makes its own compare (with rw_tag, for a group that stores after a plain
// load).
// Records the miss path and returns true; the caller emits the access and then calls
// tcg_slow_path_resume. A later access of a page group only loads the memo's addend into edx and
// has no miss path (false).
// lea edx, [addr + disp]; and edx, mask; cmp edx, [state + field]
static void tcg_out_masked_compare(TcgState *s, int addr, int32_t disp, uint32_t mask, int32_t field)
{
    tcg_out_lea(s, TCG_REG_EDX, addr, disp);
    tcg_out_modrm(s, 0x81, ARITH_AND, TCG_REG_EDX);
    tcg_out32(s, mask);
    tcg_out_modrm_offset(s, 0x3b, TCG_REG_EDX, s->env_base, field);
}

// The x86 condition codes a probe's jump to its miss path takes.
constexpr uint8_t JCC_JAE = 0x3, JCC_JNE = 0x5, JCC_JA = 0x7;

// jcc rel32 to the miss path, whose displacement field it returns for the miss path to patch.
static uint8_t *tcg_out_jcc_to_miss(TcgState *s, uint8_t jcc)
{
    tcg_out8(s, 0x0f);
    tcg_out8(s, 0x80 | jcc);
    tcg_out32(s, 0);
    return s->code_ptr - 4;
}

// The bits a probe compares for an access of 1 << size bytes: its page, and its alignment so
// that an access across pages misses.
static uint32_t access_page_mask(int size) { return 0xfffff000u | ((1u << size) - 1); }

// A forward jump's 8- or 32-bit displacement field (none: nullptr) patched to land here.
static void tcg_land_rel8(TcgState *s, uint8_t *field)
{
    if (field)
        *field = static_cast<uint8_t>(s->code_ptr - (field + 1));
}

static void tcg_land_rel32(TcgState *s, uint8_t *field)
{
    if (!field)
        return;
    const int32_t d = static_cast<int32_t>(s->code_ptr - (field + 4));
    memcpy(field, &d, 4);
}

// disp + n as the 32-bit address arithmetic of the host code has it (a guest displacement
// takes any value).
static int32_t disp_plus(int32_t disp, int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(disp) + static_cast<uint32_t>(n)); }

static bool tcg_out_tlb_probe(TcgState *s, int opc, const GuestAccessArgs &a, int tag_offset)
{
    if (s->nb_slow_paths >= TCG_MAX_OPS)
        tcg_abort();
    const uint32_t mem_index = static_cast<uint32_t>(a.mem_index), page_mask = access_page_mask(guest_access_size(opc));
    const bool memo = memo_slot(s, mem_index) != 0;
    // the rules keep the address out of the probe's registers (a memo's probe leaves eax alone)
    if ((a.addr == TCG_REG_EAX && !memo) || a.addr == TCG_REG_EDX)
        tcg_abort();
    const int32_t entry = tlb_mode_offset(s, mem_index), memo_entry = memo ? memo_mode_offset(s, mem_index) : 0;
    const int32_t disp = s->access_disp;
    const uint8_t role = memo ? tcg_page_group_role(s, s->current_op) : TCG_GROUP_NONE;
    const TcgPageGroupMark &group = s->page_group[s->current_op];
    if (role == TCG_GROUP_MEMBER) {
        // mov edx, [state + memo addend], unless an earlier access of the group left it there
        // and the register allocator has not given edx to anything since
        if (!s->addend_reuse)
            tcg_out_modrm_offset(s, 0x8b, TCG_REG_EDX, s->env_base, memo_entry + TCG_TLB_ADDEND);
        return false;
    }
    uint8_t *group_jump = nullptr;
    const bool direct = memo && role == TCG_GROUP_NONE && tag_offset == TCG_TLB_READ_TAG && s->direct_ram_loads &&
                        s->guest.direct_ram_offset;
    if (direct) {
        // lea edx, [addr + disp - 1 MB]; cmp edx, [state + limit]; jae miss (an address below
        // 1 MB wraps above any limit)
        tcg_out_lea(s, TCG_REG_EDX, a.addr, disp_plus(disp, -int32_t(TCG_DIRECT_WINDOW_START)));
        tcg_out_modrm_offset(s, 0x3b, TCG_REG_EDX, s->env_base, int32_t(s->guest.direct_ram_offset));
    } else if (role == TCG_GROUP_FIRST && group.exact) {
        // the access's own compare; a group that stores after a plain load compares with the
        // page for reads and writes alike
        const bool reads_and_writes = group.writes && tag_offset != TCG_TLB_WRITE_TAG;
        tcg_out_masked_compare(s, a.addr, disp, page_mask, memo_entry + (reads_and_writes ? TCG_TLB_RW_TAG : tag_offset));
    } else if (role == TCG_GROUP_FIRST) {
        // The whole span on the page of the memo's read tag (for a group that stores, of its tag
        // for reads and writes alike): the tag a plain page, no flag bits below its page bits,
        // and the span's low end less the tag within the page's size less the span, one
        // unsigned compare for both ends (an address below the page wraps above the limit):
        // test [tag], 0xfff; jnz miss; lea edx, [low end]; sub edx, [tag]; cmp edx, limit; ja miss
        // (the ja follows below)
        const int tag = group.writes ? TCG_TLB_RW_TAG : TCG_TLB_READ_TAG;
        tcg_out_modrm_offset(s, 0xf7, 0, s->env_base, memo_entry + tag);
        tcg_out32(s, 0xfff);
        group_jump = tcg_out_jcc_to_miss(s, JCC_JNE);
        tcg_out_lea(s, TCG_REG_EDX, a.addr, disp - group.below);
        tcg_out_modrm_offset(s, 0x2b, TCG_REG_EDX, s->env_base, memo_entry + tag);
        tcg_out_modrm(s, 0x81, ARITH_CMP, TCG_REG_EDX);
        tcg_out32(s, 0xfffu - uint32_t(group.below + group.above));
    } else if (memo) {
        tcg_out_masked_compare(s, a.addr, disp, page_mask, memo_entry + tag_offset);
    } else {
        // The table's index (tcg_out_tlb_index) is worked out interleaved with the masked address.
        tcg_out_lea(s, TCG_REG_EDX, a.addr, disp);
        tcg_out_lea(s, TCG_REG_EAX, a.addr, disp);
        tcg_out_modrm(s, 0xc1, SHIFT_SHR, TCG_REG_EDX);
        tcg_out8(s, 12 - 5);
        tcg_out8(s, 0x25); // and eax, imm32
        tcg_out32(s, page_mask);
        tcg_out_modrm(s, 0x81, ARITH_AND, TCG_REG_EDX);
        tcg_out32(s, (TCG_TLB_SIZE - 1) << 5);
        // cmp eax, [edx + state + tag]; jne miss
        tcg_out_modrm_sib(s, 0x3b, TCG_REG_EAX, s->env_base, TCG_REG_EDX, entry + tag_offset);
    }
    const bool span_check = role == TCG_GROUP_FIRST && !group.exact;
    uint8_t *const jump_field = tcg_out_jcc_to_miss(s, direct ? JCC_JAE : span_check ? JCC_JA : JCC_JNE);
    TcgSlowPath *p = &s->slow_paths[s->nb_slow_paths++];
    *p = TcgSlowPath{.jump_field = jump_field, .resume = nullptr, .op_index = s->current_op,
                     .opc = static_cast<uint16_t>(opc), .data = static_cast<int8_t>(a.data),
                     .data_hi = static_cast<int8_t>(a.data_hi), .addr = static_cast<int8_t>(a.addr),
                     .addr_disp = disp, .mem_index = mem_index & ~TCG_MEM_MEMO_FIELD,
                     .tag_offset = static_cast<uint8_t>(tag_offset),
                     .memo_hit = nullptr, .memo_entry = memo_entry, .direct = direct,
                     .group_jump_field = group_jump,
                     .group_entry = nullptr, .group_below = 0, .group_above = 0, .group_slot = 0,
                     .group_writes = group.writes && role == TCG_GROUP_FIRST,
                     .group_first_writes = group.first_writes && role == TCG_GROUP_FIRST,
                     .write_backs = nullptr, .nb_write_backs = 0, .kept = {}, .nb_kept = 0};
    if (direct) {
        // mov edx, [state + addend]; a memo fill after a miss goes on to the access with the
        // memo's addend
        tcg_out_modrm_offset(s, 0x8b, TCG_REG_EDX, s->env_base, int32_t(s->guest.direct_ram_offset) + 4);
        p->memo_hit = s->code_ptr;
    } else if (memo) {
        if (role == TCG_GROUP_FIRST) {
            p->group_entry = s->code_ptr;
            p->group_below = group.below;
            p->group_above = group.above;
            p->group_slot = static_cast<int8_t>(memo_slot(s, mem_index) - 1);
        }
        // mov edx, [state + memo addend]
        tcg_out_modrm_offset(s, 0x8b, TCG_REG_EDX, s->env_base, memo_entry + TCG_TLB_ADDEND);
        p->memo_hit = s->code_ptr;
    } else {
        // mov edx, [edx + state + addend]
        tcg_out_modrm_sib(s, 0x8b, TCG_REG_EDX, s->env_base, TCG_REG_EDX, entry + TCG_TLB_ADDEND);
    }
    return true;
}

// The TLB entry at [state + edx + entry], which a memo miss found, copied into the memo (its tags
// and addend, edx left holding the addend), eax popped, and on to the access.
static void tcg_out_memo_fill(TcgState *s, const TcgSlowPath *p, int32_t entry)
{
    const int32_t memo_entry = p->memo_entry;
    for (int field : {TCG_TLB_READ_TAG, TCG_TLB_WRITE_TAG}) {
        tcg_out_modrm_sib(s, 0x8b, TCG_REG_EAX, s->env_base, TCG_REG_EDX, entry + field);
        tcg_out_modrm_offset(s, 0x89, TCG_REG_EAX, s->env_base, memo_entry + field);
    }
    // the page for reads and writes alike: cmp eax (the write tag), [entry read tag]; je 1f;
    // or eax, -1; 1: mov [memo rw tag], eax
    tcg_out_modrm_sib(s, 0x3b, TCG_REG_EAX, s->env_base, TCG_REG_EDX, entry + TCG_TLB_READ_TAG);
    tcg_out8(s, 0x74);
    uint8_t *same = s->code_ptr;
    tcg_out8(s, 0);
    tcg_out_modrm(s, 0x83, ARITH_OR, TCG_REG_EAX);
    tcg_out8(s, 0xff);
    tcg_land_rel8(s, same);
    tcg_out_modrm_offset(s, 0x89, TCG_REG_EAX, s->env_base, memo_entry + TCG_TLB_RW_TAG);
    tcg_out_modrm_sib(s, 0x8b, TCG_REG_EDX, s->env_base, TCG_REG_EDX, entry + TCG_TLB_ADDEND);
    tcg_out_modrm_offset(s, 0x89, TCG_REG_EDX, s->env_base, memo_entry + TCG_TLB_ADDEND);
    tcg_out8(s, 0x58); // pop eax
    tcg_out_jmp(s, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p->memo_hit)), true);
}

// A memo miss (edx holds the masked address, eax whatever the block keeps there, so it is saved
// on the stack meanwhile): the usual TLB probe, and on a hit the entry's tags and addend copied
// into the memo and the access made with that addend. A TLB miss goes on to the slow path that
// follows.
static void tcg_out_memo_miss(TcgState *s, const TcgSlowPath *p)
{
    const int32_t entry = tlb_mode_offset(s, p->mem_index);
    const int size = guest_access_size(p->opc);
    uint8_t *to_probe = nullptr, *to_slow = nullptr, *aligned = nullptr;
    if (size > 0) {
        // An unaligned access that stays on its page goes through the memo or the table as an
        // aligned one does, rather than by the slow routine (packed data, byte streams, copies
        // at odd offsets): test dl, alignment bits; jz aligned
        tcg_out8(s, 0xf6);
        tcg_out8(s, 0xc2);
        tcg_out8(s, uint8_t((1u << size) - 1));
        tcg_out8(s, 0x74);
        aligned = s->code_ptr;
        tcg_out8(s, 0);
        // push eax; lea edx, [last byte]; lea eax, [first byte] (in that order: the address may
        // be in eax); xor edx, eax; test edx, page bits; jnz slow
        tcg_out8(s, 0x50);
        tcg_out_lea(s, TCG_REG_EDX, p->addr, disp_plus(p->addr_disp, int32_t(1u << size) - 1));
        tcg_out_lea(s, TCG_REG_EAX, p->addr, p->addr_disp);
        tcg_out_modrm(s, 0x31, TCG_REG_EAX, TCG_REG_EDX);
        tcg_out_modrm(s, 0xf7, 0, TCG_REG_EDX);
        tcg_out32(s, 0xfffff000u);
        tcg_out8(s, 0x75);
        uint8_t *across_pages = s->code_ptr;
        tcg_out8(s, 0);
        // and eax, page; cmp eax, [memo tag]; jne table; mov edx, [memo addend]; pop eax; back
        tcg_out_modrm(s, 0x81, ARITH_AND, TCG_REG_EAX);
        tcg_out32(s, 0xfffff000u);
        tcg_out_modrm_offset(s, 0x3b, TCG_REG_EAX, s->env_base, p->memo_entry + p->tag_offset);
        tcg_out8(s, 0x75);
        uint8_t *not_memo = s->code_ptr;
        tcg_out8(s, 0);
        tcg_out_modrm_offset(s, 0x8b, TCG_REG_EDX, s->env_base, p->memo_entry + TCG_TLB_ADDEND);
        tcg_out8(s, 0x58); // pop eax
        tcg_out_jmp(s, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p->memo_hit)), true);
        // mov edx, eax; on to the table's probe below, eax already saved and holding the page
        tcg_land_rel8(s, not_memo);
        tcg_out_mov(s, TCG_REG_EDX, TCG_REG_EAX);
        tcg_out8(s, 0xeb);
        to_probe = s->code_ptr;
        tcg_out8(s, 0);
        tcg_land_rel8(s, across_pages);
        tcg_out8(s, 0x58); // pop eax
        tcg_out8(s, 0xe9); // jmp slow (rel32)
        to_slow = s->code_ptr;
        tcg_out32(s, 0);
        tcg_land_rel8(s, aligned);
    }
    tcg_out8(s, 0x50); // push eax
    tcg_out_mov(s, TCG_REG_EAX, TCG_REG_EDX);
    tcg_land_rel8(s, to_probe);
    tcg_out_tlb_index(s, TCG_REG_EDX); // from the masked address: its page bits index the table
    tcg_out_modrm_sib(s, 0x3b, TCG_REG_EAX, s->env_base, TCG_REG_EDX, entry + p->tag_offset);
    tcg_out8(s, 0x75); // jne: the slow path just after the fill
    uint8_t *to_slow_aligned = s->code_ptr;
    tcg_out8(s, 0);
    tcg_out_memo_fill(s, p, entry);
    tcg_land_rel8(s, to_slow_aligned);
    tcg_out8(s, 0x58); // pop eax
    tcg_land_rel32(s, to_slow);
}

// An address outside the direct window: the memo's compare, as the access would have made it
// without the window, its hit going back to the access with the memo's addend in edx, and its
// miss on to the memo's miss path.
static void tcg_out_direct_miss(TcgState *s, const TcgSlowPath *p)
{
    tcg_out_masked_compare(s, p->addr, p->addr_disp, access_page_mask(guest_access_size(p->opc)),
                           p->memo_entry + p->tag_offset);
    tcg_out8(s, 0x75); // jne: the memo's miss path just after
    uint8_t *to_miss = s->code_ptr;
    tcg_out8(s, 0);
    tcg_out_modrm_offset(s, 0x8b, TCG_REG_EDX, s->env_base, p->memo_entry + TCG_TLB_ADDEND);
    tcg_out_jmp(s, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p->memo_hit)), true);
    tcg_land_rel8(s, to_miss);
    tcg_out_memo_miss(s, p);
}

// A page group's check failed (edx is free, eax saved on the stack meanwhile): when both ends
// of the span lie on one page whose TLB entry has a plain read tag (and a plain write tag, for a
// group that stores), that entry is copied into the memo and the group goes on with its addend;
// otherwise the fill routine that follows makes it (its refill for the first access may fault)
// or leaves the block to be made again without groups.
static void tcg_out_group_miss(TcgState *s, const TcgSlowPath *p)
{
    const int32_t entry = tlb_mode_offset(s, p->mem_index);
    tcg_out8(s, 0x50); // push eax
    // lea edx, [highest]; lea eax, [lowest] (in that order: the address may be in eax); xor edx,
    // eax; test edx, page bits; jnz fill
    tcg_out_lea(s, TCG_REG_EDX, p->addr, p->addr_disp + p->group_above);
    tcg_out_lea(s, TCG_REG_EAX, p->addr, p->addr_disp - p->group_below);
    tcg_out_modrm(s, 0x31, TCG_REG_EAX, TCG_REG_EDX);
    tcg_out_modrm(s, 0xf7, 0, TCG_REG_EDX);
    tcg_out32(s, 0xfffff000u);
    tcg_out8(s, 0x75);
    uint8_t *across_pages = s->code_ptr;
    tcg_out8(s, 0);
    // and eax, page; the TLB index; cmp eax, [entry read tag]; jne fill
    tcg_out_modrm(s, 0x81, ARITH_AND, TCG_REG_EAX);
    tcg_out32(s, 0xfffff000u);
    tcg_out_tlb_index(s, TCG_REG_EAX);
    tcg_out_modrm_sib(s, 0x3b, TCG_REG_EAX, s->env_base, TCG_REG_EDX, entry + TCG_TLB_READ_TAG);
    tcg_out8(s, 0x75);
    uint8_t *not_in_tlb = s->code_ptr;
    tcg_out8(s, 0);
    uint8_t *not_writable = nullptr;
    if (p->group_writes) {
        // cmp eax, [entry write tag]; jne fill
        tcg_out_modrm_sib(s, 0x3b, TCG_REG_EAX, s->env_base, TCG_REG_EDX, entry + TCG_TLB_WRITE_TAG);
        tcg_out8(s, 0x75);
        not_writable = s->code_ptr;
        tcg_out8(s, 0);
    }
    tcg_out_memo_fill(s, p, entry);
    for (uint8_t *field : {across_pages, not_in_tlb, not_writable})
        tcg_land_rel8(s, field);
    tcg_out8(s, 0x58); // pop eax
}

// The group's fill routine call, after the write-backs: (first access's address, span, mode and
// memo slot); ecx, which may hold the address, is kept in the outgoing argument area across it,
// which a three-register call leaves unused, and so is eax when it holds the address or the
// value stored (the access is made after the call, back at the addend's load).
static void tcg_out_group_fill(TcgState *s, const TcgSlowPath *p)
{
    constexpr int32_t ecx_save = TCG_STATIC_CALL_ARGS_SIZE - 4, eax_save = TCG_STATIC_CALL_ARGS_SIZE - 8;
    const bool access_reads_eax = p->addr == TCG_REG_EAX || p->data == TCG_REG_EAX;
    tcg_out_st(s, TCG_REG_ECX, TCG_REG_ESP, ecx_save);
    if (access_reads_eax)
        tcg_out_st(s, TCG_REG_EAX, TCG_REG_ESP, eax_save);
    tcg_out_lea(s, TCG_REG_EAX, p->addr, p->addr_disp);
    tcg_out_movi(s, TCG_REG_EDX, uint32_t(p->group_below) | uint32_t(p->group_above) << TCG_GROUP_SPAN_ABOVE_SHIFT |
                                     (p->group_writes ? TCG_GROUP_SPAN_WRITES : 0) |
                                     (p->group_first_writes ? TCG_GROUP_SPAN_FIRST_WRITES : 0));
    tcg_out_movi(s, TCG_REG_ECX, (p->mem_index & TCG_MEM_INDEX_MASK) | uint32_t(p->group_slot) << 16);
    tcg_out_call(s, reinterpret_cast<uintptr_t>(s->guest.page_group_fill), true);
    tcg_out_ld(s, TCG_REG_ECX, TCG_REG_ESP, ecx_save);
    if (access_reads_eax)
        tcg_out_ld(s, TCG_REG_EAX, TCG_REG_ESP, eax_save);
}

// The hit path ends here: the miss path of the access just probed returns to this point.
static void tcg_slow_path_resume(TcgState *s)
{
    s->slow_paths[s->nb_slow_paths - 1].resume = s->code_ptr;
}

static void tcg_out_guest_load(TcgState *s, int opc, const uint32_t *args)
{
    const bool is64 = opc == TCG_OP_ORVA_LD64;
    const GuestAccessArgs a = guest_access_args(is64, args);
    int hit_opc;
    switch (opc) {
    case TCG_OP_ORVA_LD8U: hit_opc = P_EXT | 0xb6; break;
    case TCG_OP_ORVA_LD8S: hit_opc = P_EXT | 0xbe; break;
    case TCG_OP_ORVA_LD16U: hit_opc = P_EXT | 0xb7; break;
    case TCG_OP_ORVA_LD16S: hit_opc = P_EXT | 0xbf; break;
    case TCG_OP_ORVA_LD32U: case TCG_OP_ORVA_LD64: hit_opc = 0x8b; break;
    default: tcg_abort();
    }
    if (!s->guest.load[guest_access_size(opc)])
        tcg_abort();
    // A load with write intent hits only where a store would.
    const int tag = (a.mem_index & TCG_MEM_WRITE_INTENT) ? TCG_TLB_WRITE_TAG : TCG_TLB_READ_TAG;
    const bool miss_path = tcg_out_tlb_probe(s, opc, a, tag);

    // hit: the access at [address + addend]
    if (is64) {
        // edx = host address; the half whose register is edx is loaded last
        tcg_out_modrm(s, 0x01, a.addr, TCG_REG_EDX);
        int first = a.data, second = a.data_hi, second_disp = disp_plus(s->access_disp, 4), first_disp = s->access_disp;
        if (a.data == TCG_REG_EDX) {
            std::swap(first, second);
            std::swap(first_disp, second_disp);
        }
        tcg_out_modrm_offset(s, 0x8b, first, TCG_REG_EDX, first_disp);
        tcg_out_modrm_offset(s, 0x8b, second, TCG_REG_EDX, second_disp);
    } else {
        tcg_out_modrm_sib(s, hit_opc, a.data, a.addr, TCG_REG_EDX, s->access_disp);
    }
    if (miss_path)
        tcg_slow_path_resume(s);
}

static void tcg_out_guest_store(TcgState *s, int opc, const uint32_t *args)
{
    const bool is64 = opc == TCG_OP_ORVA_ST64;
    const GuestAccessArgs a = guest_access_args(is64, args);
    const int size = guest_access_size(opc);
    if (!s->guest.store[size])
        tcg_abort();
    const bool miss_path = tcg_out_tlb_probe(s, opc, a, TCG_TLB_WRITE_TAG);

    // hit: the store at [address + addend]
    static const int store_opc[4] = {0x88, P_DATA16 | 0x89, 0x89, 0x89};
    tcg_out_modrm_sib(s, store_opc[size], a.data, a.addr, TCG_REG_EDX, s->access_disp);
    if (is64)
        tcg_out_modrm_sib(s, 0x89, a.data_hi, a.addr, TCG_REG_EDX, disp_plus(s->access_disp, 4));
    if (miss_path)
        tcg_slow_path_resume(s);
}

// A guest division: the host's div or idiv, and before it the test that sends operands it could
// fault on out of line (tcg-opc.def). Records the out-of-line path, which returns after it.
static void tcg_out_guest_division(TcgState *s, int opc, const uint32_t *args)
{
    if (s->nb_slow_paths >= TCG_MAX_OPS)
        tcg_abort();
    const bool is_signed = opc == TCG_OP_ORVA_DIV2;
    const int divisor = static_cast<int>(args[4]);
    uint8_t *jump_field;
    if (is_signed) {
        // test bad, bad; jnz out of line
        tcg_out_modrm(s, 0x85, static_cast<int>(args[5]), static_cast<int>(args[5]));
        jump_field = tcg_out_jcc_to_miss(s, JCC_JNE);
    } else {
        // cmp edx, divisor; jae out of line: the quotient fits exactly when the high half is
        // below the divisor, which a zero divisor never is
        tcg_out_modrm(s, 0x3b, TCG_REG_EDX, divisor);
        jump_field = tcg_out_jcc_to_miss(s, JCC_JAE);
    }
    tcg_out_modrm(s, 0xf7, is_signed ? 7 : 6, divisor);
    TcgSlowPath *p = &s->slow_paths[s->nb_slow_paths++];
    *p = TcgSlowPath{.jump_field = jump_field, .resume = s->code_ptr, .op_index = s->current_op,
                     .opc = static_cast<uint16_t>(opc), .data = static_cast<int8_t>(divisor), .data_hi = -1,
                     .addr = -1, .addr_disp = 0, .mem_index = 0, .tag_offset = 0, .memo_hit = nullptr,
                     .memo_entry = 0, .direct = false, .group_jump_field = nullptr, .group_entry = nullptr,
                     .group_below = 0, .group_above = 0, .group_slot = 0, .group_writes = false,
                     .group_first_writes = false, .write_backs = nullptr, .nb_write_backs = 0, .kept = {},
                     .nb_kept = 0, .division_routine = args[is_signed ? 6 : 5]};
}

// The division's out-of-line path: the state's write-backs, then the routine's call with the
// operands where it takes them (lo and hi are in eax and edx already), which leaves the quotient
// and remainder where the division does.
static void tcg_out_division_slow_path(TcgState *s, const TcgSlowPath *p)
{
    tcg_land_rel32(s, p->jump_field);
    tcg_out_write_backs(s, p->write_backs, p->nb_write_backs);
    for (int k = 0; k < p->nb_kept; k++)
        if (p->kept[k].stores)
            tcg_out_st(s, p->kept[k].reg, p->kept[k].base, p->kept[k].offset);
    tcg_out_mov(s, TCG_REG_ECX, p->data);
    tcg_out_call(s, static_cast<uint32_t>(p->division_routine), true);
    for (int k = 0; k < p->nb_kept; k++)
        tcg_out_ld(s, p->kept[k].reg, p->kept[k].base, p->kept[k].offset);
    tcg_out_jmp(s, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p->resume)), true);
}

// The slow routine's call that makes the access itself, its loaded value moved to the data
// registers.
static void tcg_out_slow_access(TcgState *s, const TcgSlowPath *p)
{
    const int opc = p->opc, size = guest_access_size(opc);
    const int data = p->data, data_hi = p->data_hi;
    if (guest_access_is_load(opc)) {
        tcg_out_lea(s, TCG_REG_EAX, p->addr, p->addr_disp);
        // the load routine takes (address eax, MMU index edx with the write-intent bit)
        tcg_out_movi(s, TCG_REG_EDX, p->mem_index);
        tcg_out_call(s, reinterpret_cast<uintptr_t>(s->guest.load[size]), true);
        if (opc == TCG_OP_ORVA_LD8S || opc == TCG_OP_ORVA_LD16S) {
            tcg_out_modrm(s, opc == TCG_OP_ORVA_LD8S ? P_EXT | 0xbe : P_EXT | 0xbf, data, TCG_REG_EAX);
        } else if (opc == TCG_OP_ORVA_LD64) {
            if (data == TCG_REG_EDX) {
                tcg_out8(s, 0x92); // xchg eax, edx
                tcg_out_mov(s, data_hi, TCG_REG_EAX);
            } else {
                tcg_out_mov(s, data, TCG_REG_EAX);
                tcg_out_mov(s, data_hi, TCG_REG_EDX);
            }
        } else {
            tcg_out_mov(s, data, TCG_REG_EAX);
        }
    } else {
        // the store routines take (address eax, value edx[:ecx], MMU index ecx or the first
        // stack word); the value goes first, since a memo's access may have it in eax
        switch (size) {
        case 0: tcg_out_modrm(s, P_EXT | 0xb6, TCG_REG_EDX, data); break;
        case 1: tcg_out_modrm(s, P_EXT | 0xb7, TCG_REG_EDX, data); break;
        default: tcg_out_mov(s, TCG_REG_EDX, data); break;
        }
        tcg_out_lea(s, TCG_REG_EAX, p->addr, p->addr_disp);
        if (size == 3) {
            tcg_out_mov(s, TCG_REG_ECX, data_hi);
            // The index goes into the outgoing argument area at [esp] rather than being pushed,
            // so the routine is entered with the stack aligned as the ABI requires.
            tcg_out_sti(s, p->mem_index, TCG_REG_ESP, 0);
        } else {
            tcg_out_movi(s, TCG_REG_ECX, p->mem_index);
        }
        tcg_out_call(s, reinterpret_cast<uintptr_t>(s->guest.store[size]), true);
    }
}

void tcg_out_slow_path(TcgState *s, const TcgSlowPath *p)
{
    if (tcg_is_guest_division(p->opc)) {
        tcg_out_division_slow_path(s, p);
        return;
    }
    for (uint8_t *field : {p->jump_field, p->group_jump_field})
        tcg_land_rel32(s, field);
    if (p->group_entry)
        tcg_out_group_miss(s, p);
    else if (p->direct)
        tcg_out_direct_miss(s, p);
    else if (p->memo_hit)
        tcg_out_memo_miss(s, p);
    tcg_out_write_backs(s, p->write_backs, p->nb_write_backs);
    for (int k = 0; k < p->nb_kept; k++)
        if (p->kept[k].stores)
            tcg_out_st(s, p->kept[k].reg, p->kept[k].base, p->kept[k].offset);
    if (p->group_entry)
        tcg_out_group_fill(s, p);
    else
        tcg_out_slow_access(s, p);
    for (int k = 0; k < p->nb_kept; k++)
        tcg_out_ld(s, p->kept[k].reg, p->kept[k].base, p->kept[k].offset);
    // a group's first access goes back to its addend's load, the memo filled, and makes the access
    // itself; any other access was made by the routine
    uint8_t *back = p->group_entry ? p->group_entry : p->resume;
    tcg_out_jmp(s, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(back)), true);
}

void tcg_out_write_backs(TcgState *s, const TcgWriteBack *list, int n)
{
    for (int k = 0; k < n; k++) {
        const TcgWriteBack &w = list[k];
        if (w.reg >= 0)
            tcg_out_st(s, w.reg, w.base, w.offset);
        else
            tcg_out_sti(s, w.value, w.base, w.offset);
    }
}

void tcg_out_slow_paths(TcgState *s)
{
    for (int k = 0; k < s->nb_slow_paths; k++)
        tcg_out_slow_path(s, &s->slow_paths[k]);
    s->nb_slow_paths = 0;
}

// ---- the carry of the lazy flags ----

// d = CF of the record (kind, src, dst) as the front end's helper works it out. The kinds a carry is
// most often read after (a 32-bit compare, an INC or DEC, a 32-bit add, a logic operation, a
// byte compare, a shift) are checked for in turn and worked out inline; any other goes to the
// helper, with eax, ecx and edx kept around the call in the outgoing argument area, so the op
// clobbers nothing but d (and the host's flags). d may share a register with any input that
// dies here: every form reads what it needs before it writes d.
static void tcg_out_lazy_carry(TcgState *s, int d, int kind, int src, int dst)
{
    uint8_t *done[8];
    int nb_done = 0;
    uint8_t *next[2] = {nullptr, nullptr};
    auto jcc8 = [&](int jcc) {
        tcg_out8(s, static_cast<uint8_t>(0x70 + jcc));
        tcg_out8(s, 0);
        return s->code_ptr - 1;
    };
    // a check of the kind: the next check follows when it fails
    auto kinds = [&](int first, int last) {
        tgen_arithi(s, ARITH_CMP, kind, first);
        if (first == last) {
            next[0] = jcc8(0x5); // jne
            next[1] = nullptr;
        } else {
            next[0] = jcc8(0x2); // jb
            tgen_arithi(s, ARITH_CMP, kind, last);
            next[1] = jcc8(0x7); // ja
        }
    };
    auto form_done = [&] {
        tcg_out8(s, 0xe9); // jmp rel32 to the end
        tcg_out32(s, 0);
        done[nb_done++] = s->code_ptr - 4;
        tcg_land_rel8(s, next[0]);
        tcg_land_rel8(s, next[1]);
    };
    auto sum_into_d = [&] { // d = dst + src, the host's CF its carry out
        if (d == dst) {
            tcg_out_modrm(s, 0x01, src, d);
        } else if (d == src) {
            tcg_out_modrm(s, 0x01, dst, d);
        } else {
            tcg_out_mov(s, d, dst);
            tcg_out_modrm(s, 0x01, src, d);
        }
    };
    auto d_from_cf = [&] { // sbb d, d; neg d
        tcg_out_modrm(s, 0x19, d, d);
        tcg_out_modrm(s, 0xf7, 3, d);
    };
    // SUB: the minuend dst + src is below src exactly when the addition carries out
    kinds(CC_OP_SUBL, CC_OP_SUBL);
    sum_into_d();
    d_from_cf();
    form_done();
    // INC and DEC keep the carry they found in src
    kinds(CC_OP_INCB, CC_OP_DECQ);
    tcg_out_mov(s, d, src);
    form_done();
    // ADD: the result is below the addend
    kinds(CC_OP_ADDL, CC_OP_ADDL);
    tcg_out_modrm(s, 0x3b, dst, src); // cmp dst, src
    d_from_cf();
    form_done();
    kinds(CC_OP_LOGICB, CC_OP_LOGICQ);
    tcg_out_movi(s, d, 0);
    form_done();
    // byte SUB: the byte addition's carry, as that of the two bytes moved to the top of a word
    kinds(CC_OP_SUBB, CC_OP_SUBB);
    tcg_out8(s, static_cast<uint8_t>(0x50 + src)); // push src
    sum_into_d();
    tcg_out_modrm(s, 0xc1, SHIFT_SHL, d);
    tcg_out8(s, 24);
    tcg_out8(s, 0xc1); // shl dword [esp], 24
    tcg_out8(s, 0x24);
    tcg_out8(s, 0x24);
    tcg_out8(s, 24);
    tcg_out_modrm_offset(s, 0x3b, d, TCG_REG_ESP, 0); // cmp d, [esp]
    tcg_out_modrm_offset(s, 0x8d, TCG_REG_ESP, TCG_REG_ESP, 4); // lea esp, [esp + 4]: the flags stay
    d_from_cf();
    form_done();
    // SHL: the last bit out left; SAR: the last bit out right
    kinds(CC_OP_SHLL, CC_OP_SHLL);
    tcg_out_mov(s, d, src);
    tcg_out_modrm(s, 0xc1, SHIFT_SHR, d);
    tcg_out8(s, 31);
    form_done();
    kinds(CC_OP_SARL, CC_OP_SARL);
    tcg_out_mov(s, d, src);
    tgen_arithi(s, ARITH_AND, d, 1);
    form_done();
    // any other kind: the helper, (kind, src, dst) in (eax, edx, ecx)
    constexpr int32_t args_at = TCG_STATIC_CALL_ARGS_SIZE - 32, saved_at = TCG_STATIC_CALL_ARGS_SIZE - 16;
    static const int caller_saved[3] = {TCG_REG_EAX, TCG_REG_ECX, TCG_REG_EDX};
    for (int k = 0; k < 3; k++)
        if (caller_saved[k] != d)
            tcg_out_st(s, caller_saved[k], TCG_REG_ESP, saved_at + 4 * k);
    tcg_out_st(s, kind, TCG_REG_ESP, args_at);
    tcg_out_st(s, src, TCG_REG_ESP, args_at + 4);
    tcg_out_st(s, dst, TCG_REG_ESP, args_at + 8);
    tcg_out_ld(s, TCG_REG_EAX, TCG_REG_ESP, args_at);
    tcg_out_ld(s, TCG_REG_EDX, TCG_REG_ESP, args_at + 4);
    tcg_out_ld(s, TCG_REG_ECX, TCG_REG_ESP, args_at + 8);
    if (!s->lazy_carry_helper)
        tcg_abort();
    tcg_out_call(s, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->lazy_carry_helper)), true);
    tcg_out_mov(s, d, TCG_REG_EAX);
    for (int k = 0; k < 3; k++)
        if (caller_saved[k] != d)
            tcg_out_ld(s, caller_saved[k], TCG_REG_ESP, saved_at + 4 * k);
    for (int k = 0; k < nb_done; k++)
        tcg_land_rel32(s, done[k]);
}

// ---- block exits ----

static void tcg_out_goto_tb(TcgState *s, int n)
{
    if (n < 0 || n >= TCG_MAX_JUMP_SLOTS)
        tcg_abort();
    if (s->current_op == s->branch_slot_op) {
        // the branch before jumps for this slot: unchained, to here, the label's exit code
        if (s->labels[s->branch_slot_label].address != reinterpret_cast<uintptr_t>(s->code_ptr))
            tcg_abort();
        s->jump_return_offset[n] = static_cast<uint16_t>(s->code_ptr - s->code_buf);
        s->branch_slot_op = -1;
        return;
    }
    if (!s->jump_slots) {
        // Pad so that the displacement chaining rewrites is one aligned 32-bit word in the
        // (16-byte aligned) block. Counted from the block start, so a search pass generating
        // into another buffer lays the code out byte for byte the same.
        tcg_out_nop(s, (0u - static_cast<unsigned>(s->code_ptr - s->code_buf + 1)) & 3);
        tcg_out8(s, 0xe9);
        if (s->jump_patch_offset)
            s->jump_patch_offset[n] = static_cast<uint16_t>(s->code_ptr - s->code_buf);
        tcg_out32(s, 0);
    } else {
        tcg_out8(s, 0xff);
        tcg_out8(s, 0x25);
        tcg_out32(s, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&s->jump_slots[n])));
    }
    if (s->jump_return_offset)
        s->jump_return_offset[n] = static_cast<uint16_t>(s->code_ptr - s->code_buf);
}

// ---- the op emitter ----

// ---- SIMD on the CPU state ----

// movdqu xmm, [env + offset] (0x6f) and movdqu [env + offset], xmm (0x7f): the state's vector
// slots need no alignment.
static void tcg_out_vec_env(TcgState *s, int opc, int xmm, int32_t offset)
{
    tcg_out8(s, 0xf3);
    tcg_out_modrm_offset(s, P_EXT | opc, xmm, s->env_base, offset);
}

// The instruction of a vec_i128 or vec_mask_i32 (tcg_vec_insn) with modrm's reg and rm fields,
// both registers.
static void tcg_out_vec_insn(TcgState *s, uint32_t insn, int reg, int rm)
{
    if (const uint8_t prefix = static_cast<uint8_t>(insn >> 8))
        tcg_out8(s, prefix);
    tcg_out_modrm(s, P_EXT | static_cast<int>(insn & 0xff), reg, rm);
    if (insn & TCG_VEC_IMM)
        tcg_out8(s, static_cast<uint8_t>(insn >> 16));
}

static void tcg_out_vec(TcgState *s, uint32_t insn, int32_t dst, int32_t src)
{
    const bool group = insn & TCG_VEC_GROUP;
    if (!(insn & TCG_VEC_WRITES_ONLY))
        tcg_out_vec_env(s, 0x6f, 0, dst);
    if (group) {
        tcg_out_vec_insn(s, insn, static_cast<int>(insn >> 26) & 7, 0);
    } else {
        tcg_out_vec_env(s, 0x6f, 1, src);
        tcg_out_vec_insn(s, insn, 0, 1);
    }
    tcg_out_vec_env(s, 0x7f, 0, dst);
}

void tcg_out_op(TcgState *s, int opc, const uint32_t *args, const int *const_args)
{
    int a0 = static_cast<int>(args[0]);
    switch (opc) {
    case TCG_OP_EXIT_TB:
        tcg_out_movi(s, TCG_REG_EAX, args[0]);
        tcg_out_jmp(s, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->epilogue)), true);
        break;
    case TCG_OP_GOTO_TB:
        tcg_out_goto_tb(s, a0);
        break;
    case TCG_OP_EXIT_TB_REG:
        tcg_out_mov(s, TCG_REG_EAX, a0);
        tcg_out_jmp(s, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->epilogue)), true);
        break;
    case TCG_OP_CALL:
        tcg_out_call(s, args[0], const_args[0]);
        break;
    case TCG_OP_JMP:
        tcg_out_jmp(s, args[0], const_args[0]);
        break;
    case TCG_OP_BR:
        tcg_out_jump_label(s, -1, a0);
        break;
    case TCG_OP_MOVI_I32:
        tcg_out_movi(s, a0, args[1]);
        break;
    case TCG_OP_MOV_I32:
        tcg_out_mov(s, a0, static_cast<int>(args[1]));
        break;
    case TCG_OP_LD8U_I32:
        tcg_out_modrm_offset(s, P_EXT | 0xb6, a0, static_cast<int>(args[1]), static_cast<int32_t>(args[2]));
        break;
    case TCG_OP_LD8S_I32:
        tcg_out_modrm_offset(s, P_EXT | 0xbe, a0, static_cast<int>(args[1]), static_cast<int32_t>(args[2]));
        break;
    case TCG_OP_LD16U_I32:
        tcg_out_modrm_offset(s, P_EXT | 0xb7, a0, static_cast<int>(args[1]), static_cast<int32_t>(args[2]));
        break;
    case TCG_OP_LD16S_I32:
        tcg_out_modrm_offset(s, P_EXT | 0xbf, a0, static_cast<int>(args[1]), static_cast<int32_t>(args[2]));
        break;
    case TCG_OP_LD_I32:
        tcg_out_modrm_offset(s, 0x8b, a0, static_cast<int>(args[1]), static_cast<int32_t>(args[2]));
        break;
    case TCG_OP_ST8_I32:
        tcg_out_modrm_offset(s, 0x88, a0, static_cast<int>(args[1]), static_cast<int32_t>(args[2]));
        break;
    case TCG_OP_ST16_I32:
        tcg_out_modrm_offset(s, P_DATA16 | 0x89, a0, static_cast<int>(args[1]), static_cast<int32_t>(args[2]));
        break;
    case TCG_OP_ST_I32:
        if (const_args[0])
            tcg_out_sti(s, args[0], static_cast<int>(args[1]), static_cast<int32_t>(args[2]));
        else
            tcg_out_modrm_offset(s, 0x89, a0, static_cast<int>(args[1]), static_cast<int32_t>(args[2]));
        break;
    // Where the first input lives on, the allocator may give the output another register than
    // the input's (tcg_may_emit_apart): an add or a sub of a constant is then a lea, an and
    // with 0xffff or 0xff a zero-extending move. Neither sets the flags.
    case TCG_OP_ADD_I32:
        if (a0 == static_cast<int>(args[1]))
            tgen_arith(s, ARITH_ADD, a0, args[2], const_args[2]);
        else if (const_args[2])
            tcg_out_lea(s, a0, static_cast<int>(args[1]), static_cast<int32_t>(args[2]));
        else
            tcg_out_modrm_sib(s, 0x8d, a0, static_cast<int>(args[1]), static_cast<int>(args[2]), 0);
        break;
    case TCG_OP_ADD_X2_I32:
    case TCG_OP_ADD_X4_I32:
    case TCG_OP_ADD_X8_I32:
        // lea a0, [a1 + a2 << k]
        tcg_out_modrm_sib(s, 0x8d, a0, static_cast<int>(args[1]), static_cast<int>(args[2]), 0,
                          opc - TCG_OP_ADD_X2_I32 + 1);
        break;
    case TCG_OP_SUB_I32:
        if (a0 == static_cast<int>(args[1]))
            tgen_arith(s, ARITH_SUB, a0, args[2], const_args[2]);
        else if (const_args[2])
            tcg_out_lea(s, a0, static_cast<int>(args[1]), static_cast<int32_t>(0u - args[2]));
        else
            tcg_abort(); // only a constant's sub is made a lea
        break;
    case TCG_OP_AND_I32:
        if (a0 == static_cast<int>(args[1]))
            tgen_arith(s, ARITH_AND, a0, args[2], const_args[2]);
        else if (const_args[2] && args[2] == 0xffff)
            tcg_out_modrm(s, P_EXT | 0xb7, a0, static_cast<int>(args[1]));
        else if (const_args[2] && args[2] == 0xff && args[1] < 4)
            tcg_out_modrm(s, P_EXT | 0xb6, a0, static_cast<int>(args[1]));
        else
            tcg_abort();
        break;
    case TCG_OP_OR_I32: tgen_arith(s, ARITH_OR, a0, args[2], const_args[2]); break;
    case TCG_OP_XOR_I32: tgen_arith(s, ARITH_XOR, a0, args[2], const_args[2]); break;
    case TCG_OP_MUL_I32:
        if (const_args[2]) {
            int32_t v = static_cast<int32_t>(args[2]);
            if (fits_int8(v)) {
                tcg_out_modrm(s, 0x6b, a0, a0);
                tcg_out8(s, static_cast<uint8_t>(v));
            } else {
                tcg_out_modrm(s, 0x69, a0, a0);
                tcg_out32(s, static_cast<uint32_t>(v));
            }
        } else {
            tcg_out_modrm(s, P_EXT | 0xaf, a0, static_cast<int>(args[2]));
        }
        break;
    case TCG_OP_MULU2_I32:
        tcg_out_modrm(s, 0xf7, 4, static_cast<int>(args[3]));
        break;
    case TCG_OP_DIV2_I32:
        tcg_out_modrm(s, 0xf7, 7, static_cast<int>(args[4]));
        break;
    case TCG_OP_DIVU2_I32:
        tcg_out_modrm(s, 0xf7, 6, static_cast<int>(args[4]));
        break;
    case TCG_OP_SHL_I32:
    case TCG_OP_SHR_I32:
    case TCG_OP_SAR_I32: {
        int n = opc == TCG_OP_SHL_I32 ? SHIFT_SHL : opc == TCG_OP_SHR_I32 ? SHIFT_SHR : SHIFT_SAR;
        if (s->emit_rotate)
            n = opc == TCG_OP_SHL_I32 ? SHIFT_ROL : SHIFT_ROR;
        if (!const_args[2]) {
            tcg_out_modrm(s, 0xd3, n, a0);
        } else if (args[2] == 1) {
            tcg_out_modrm(s, 0xd1, n, a0);
        } else {
            tcg_out_modrm(s, 0xc1, n, a0);
            tcg_out8(s, static_cast<uint8_t>(args[2]));
        }
        break;
    }
    case TCG_OP_ADD2_I32:
        tgen_arith(s, ARITH_ADD, a0, args[4], const_args[4]);
        tgen_arith(s, ARITH_ADC, static_cast<int>(args[1]), args[5], const_args[5]);
        break;
    case TCG_OP_SUB2_I32:
        tgen_arith(s, ARITH_SUB, a0, args[4], const_args[4]);
        tgen_arith(s, ARITH_SBB, static_cast<int>(args[1]), args[5], const_args[5]);
        break;
    case TCG_OP_BRCOND_I32:
        tcg_out_compare_branch(s, args[2], a0, args[1], const_args[1], static_cast<int>(args[3]));
        break;
    case TCG_OP_BRCOND_FLAGS_I32:
        tcg_out_branch(s, args[1], static_cast<int>(args[2]));
        break;
    case TCG_OP_BRCOND2_I32:
        tcg_out_compare_branch64(s, args, const_args);
        break;
    case TCG_OP_SETCOND_I32:
        // setcc a0l; movzbl a0l, a0 (the compare reads its inputs before a0 is written)
        tcg_out_compare(s, args[3], static_cast<int>(args[1]), args[2], const_args[2]);
        tcg_out_modrm(s, P_EXT | (0x90 + tcg_cond_to_jcc[args[3]]), 0, a0);
        tcg_out_modrm(s, P_EXT | 0xb6, a0, a0);
        break;
    case TCG_OP_SETCOND_FLAGS_I32:
        tcg_out_modrm(s, P_EXT | (0x90 + tcg_cond_to_jcc[args[2]]), 0, a0);
        tcg_out_modrm(s, P_EXT | 0xb6, a0, a0);
        break;
    case TCG_OP_MOVCOND_I32:
        // a0 holds the false value (its input is tied to it); cmov brings in the true one
        tcg_out_compare(s, args[5], static_cast<int>(args[1]), args[2], const_args[2]);
        tcg_out_modrm(s, P_EXT | (0x40 + tcg_cond_to_jcc[args[5]]), a0, static_cast<int>(args[3]));
        break;
    case TCG_OP_LAZY_CARRY_I32:
        tcg_out_lazy_carry(s, a0, static_cast<int>(args[1]), static_cast<int>(args[2]), static_cast<int>(args[3]));
        break;
    case TCG_OP_ORVA_LD8U:
    case TCG_OP_ORVA_LD8S:
    case TCG_OP_ORVA_LD16U:
    case TCG_OP_ORVA_LD16S:
    case TCG_OP_ORVA_LD32U:
    case TCG_OP_ORVA_LD64:
        tcg_out_guest_load(s, opc, args);
        break;
    case TCG_OP_ORVA_ST8:
    case TCG_OP_ORVA_ST16:
    case TCG_OP_ORVA_ST32:
    case TCG_OP_ORVA_ST64:
        tcg_out_guest_store(s, opc, args);
        break;
    case TCG_OP_ORVA_DIVU2:
    case TCG_OP_ORVA_DIV2:
        tcg_out_guest_division(s, opc, args);
        break;
    case TCG_OP_VEC_I128:
        tcg_out_vec(s, args[0], static_cast<int32_t>(args[1]), static_cast<int32_t>(args[2]));
        break;
    case TCG_OP_VEC_MASK_I32:
        tcg_out_vec_env(s, 0x6f, 0, static_cast<int32_t>(args[2]));
        tcg_out_vec_insn(s, args[1], a0, 0);
        break;
    case TCG_OP_BSF_I32:
        tcg_out_modrm(s, P_EXT | 0xbc, a0, static_cast<int>(args[1]));
        break;
    case TCG_OP_BSR_I32:
        tcg_out_modrm(s, P_EXT | 0xbd, a0, static_cast<int>(args[1]));
        break;
    default:
        tcg_abort(); // including orva_ld32s, which this 32-bit host never emits
    }
}

// ---- prologue, epilogue, entry ----

void tcg_out_prologue(TcgState *s)
{
    uint8_t *prologue = s->code_ptr;
    static const uint8_t enter_bytes[] = {0x53, 0x56, 0x57, 0x83, 0xc4, 0x80, 0xff, 0xe0};
    static const uint8_t exit_bytes[] = {0x81, 0xc4, 0x80, 0x00, 0x00, 0x00, 0x5f, 0x5e, 0x5b, 0xc3};
    for (uint8_t b : enter_bytes)
        tcg_out8(s, b);
    s->exit_to_loop = s->code_ptr;
    tcg_out_modrm(s, 0x31, TCG_REG_EAX, TCG_REG_EAX); // xor eax, eax: falls into the epilogue
    s->epilogue = s->code_ptr;
    for (uint8_t b : exit_bytes)
        tcg_out8(s, b);
    // Entry stub for C++ callers, regparm(2) (code eax, env edx): env into ebp (for code that
    // finds the state there), the stack kept 16-byte aligned for the helper calls of generated
    // code, ebp restored on the way out.
    s->enter = reinterpret_cast<TcgEnterFn>(s->code_ptr);
    tcg_out8(s, 0x55);                      // push ebp
    tcg_out_modrm(s, 0x89, TCG_REG_EDX, TCG_REG_EBP); // mov ebp, edx
    tcg_out_modrm(s, 0x83, ARITH_SUB, TCG_REG_ESP);
    tcg_out8(s, 8);
    tcg_out_call(s, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(prologue)), true);
    tgen_arithi(s, ARITH_ADD, TCG_REG_ESP, 8);
    tcg_out8(s, 0x5d); // pop ebp
    tcg_out8(s, 0xc3);
}
