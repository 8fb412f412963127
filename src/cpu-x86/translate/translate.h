// The x86 translator: guest instructions of one block into the code generator's ops. This header is
// the translator's index: the decoder context, the globals and temporaries, the helper registry,
// operand access, lazy flags, block ends and the opcode table that the instruction families fill.
// 16- and 32-bit code only; no 64-bit long mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exec/tb.h"
#include "tcg/tcg.h"

struct X86CPUState;
struct TranslatedBlock;

// ---- Prefixes, sizes, designators ----

enum : int32_t {
    PFX_REPZ = 0x01,
    PFX_REPNZ = 0x02,
    PFX_LOCK = 0x04,
    PFX_OPSIZE = 0x08,
    PFX_ADDRSIZE = 0x10,
};

// Operand-size codes; adding the context's mmu_code gives a memory-access code.
enum : int { SZ_BYTE = 0, SZ_WORD = 1, SZ_LONG = 2, SZ_QUAD = 3 };

// Operand designators besides the register numbers 0-7.
constexpr int OPND_T0 = 16; // T0 itself (for the ALU emitters: the memory operand at A0)
constexpr int OPND_T1 = 17; // the source is already in T1

// end_state once an emitted sequence has ended the block.
constexpr int32_t X86_BLOCK_ENDED = 3;

// No instruction starts this many bytes or more after the block's first one.
constexpr uint32_t X86_MAX_BLOCK_BYTES = 4064;
// Direct JMPs a block may go on past into their targets (x86_follow_jump); going on into the
// targets of direct CALLs as well saved nothing more.
constexpr int X86_MAX_JUMPS_FOLLOWED = 3;
// Side exits a block takes for the forward conditional jumps it runs on past: more (two or four
// were measured) made longer blocks whose extra translation cost what their run saved. The
// second round of a block that goes round its loop once more (x86_go_round_again) may take the
// rest of TB_SIDE_EXITS.
constexpr int X86_RUN_ON_SIDE_EXITS = 1;

// ---- The decoder context (one per block translation) ----

struct X86DecodeContext {
    int32_t override_seg; // -1, or the segment of the current instruction's override prefix
    int32_t prefixes;     // PFX_ bits of the current instruction
    int32_t addr32;       // current instruction: 32-bit addressing
    int32_t op32;         // current instruction: 32-bit operands
    uint32_t pc;          // linear address of the next code byte
    int32_t end_state;    // 0, or X86_BLOCK_ENDED
    uint32_t cs_base;
    int32_t prot_mode;
    int32_t code32;
    int32_t ss32;
    int32_t static_cc_op; // the CCOp known at this point; 0: the cc_op global holds it
    // After an ADC or SBB the cc_op global holds its ADD or SUB kind, plus 4 when the carry-in
    // was 1: that kind (0: none) and the op buffer's place just after the write, so that a carry
    // read before anything else writes the lazy flags is worked out inline (emit_carry_of).
    int32_t carry_pair_base;
    int32_t carry_pair_op, carry_pair_param;
    // A block that runs on past a conditional jump goes on where its condition was false, which
    // for JB, JAE and JBE tells CF: carry_known then, CF in carry_value, the kind then and the op
    // buffer's place, so that a carry read before anything writes the lazy flags is a constant.
    bool carry_known;
    int32_t carry_value, carry_known_kind;
    int32_t carry_known_op, carry_known_param;
    int32_t add_seg;
    int32_t vm86;
    int32_t cpl;
    int32_t iopl;
    int32_t trap_flag;
    int32_t debug_step;   // the debugger's single step
    int32_t chain_ok;     // direct chaining of jumps allowed
    int32_t mmu_code;     // 4 (CPL 0-2) or 8 (CPL 3): access code = size + mmu_code
    uint64_t block_flags;
    TranslatedBlock *block;
    int32_t pop_esp_adjust; // added to an ESP base while POP to memory stores its value
    uint32_t cpuid_1_edx, cpuid_1_ecx, cpuid_ext_edx, cpuid_ext_ecx;

    // The decoder's own book-keeping.
    X86CPUState *cpu;
    uint32_t insn_pc;     // linear address of the current instruction's first byte
    int insn_count;       // instructions of this block before the current one
    bool insn_too_long;   // a fetch went past the 15-byte limit
    bool fetch_would_fault; // a fetch of a later instruction would fault: end the block before it
    bool search_pc;       // the state-restore translation
    uint32_t budget;      // instructions the block may hold
    int insns_inlined;    // instructions of a called function the current one made part of the block
    // The called function made part of the block (extra_size 0: none yet), as the block record
    // keeps it; far_page when it lies on neither the block's first page nor the next, so the
    // block's own code must stay on its first page.
    uint32_t extra_pc;
    uint16_t extra_size;
    bool far_page;
    // The conditional jumps the block runs on past: each one's taken branch (for the jump that
    // sends a block round its loop again, the fall-through) leaves through jump slot 2 + k at the
    // block's end (its label, the EIP it leaves for, and the block's instructions up to the jump).
    struct SideExit {
        int label;
        uint32_t eip;
        uint32_t icount;
    } side_exits[TB_SIDE_EXITS];
    int nb_side_exits;
    int jumps_followed;   // direct JMPs whose target the block went on with
    bool went_round;      // a jump back to the block's first instruction went on with it once
};

// Whether the block may go on with the code at eip (past a jump, or back at the block's start)
// instead of ending at the jump: chaining allowed, not a block cut short for the loop's own
// purposes, eip on the block's first page, and room left for instructions and ops.
bool x86_block_may_go_on(const X86DecodeContext &s, uint32_t eip);
// For a direct JMP to target (an EIP): whether the block goes on with the code there instead of
// ending, and if so moves the decoder to it.
bool x86_follow_jump(X86DecodeContext &s, uint32_t target);
// For a jump to target (an EIP) that closes a loop at the block's first instruction: whether the
// block goes round once more within itself, translating its loop a second time, and if so moves
// the decoder back to its start. A second round carries the guest registers in host registers
// from one round into the next, where the block's end stores them and its start loads them again.
bool x86_go_round_again(X86DecodeContext &s, uint32_t target);

// Operand and address sizes of the current instruction as size codes.
inline int x86_ot(const X86DecodeContext &s) { return SZ_WORD + s.op32; }
inline int x86_aflag(const X86DecodeContext &s) { return SZ_WORD + s.addr32; }
// MMU index of a memory-access code.
inline int x86_mem_index(int code) { return code / 4 - 1; }

// ---- Globals and per-block temporaries (translate.cpp) ----

extern int cpu_env;
extern int cpu_cc_op, cpu_cc_src, cpu_cc_dst, cpu_cc_tmp;
extern int cpu_regs[8];
extern int T0, T1, A0, T2, S0, S64, S1, S2, S3, S4, P0, P1;

// Installs the translator as the engine's front end; the first CPU creation calls it once. The
// globals over the CPU state and the helper names are made with the first block translated.
void x86_translator_init();

// Both block loops; the engine calls them through its front-end record.
void x86_translate_block(X86CPUState *cpu, TranslatedBlock *tb);
void x86_translate_block_search_pc(X86CPUState *cpu, TranslatedBlock *tb);
void x86_restore_state_to_op(X86CPUState *cpu, TranslatedBlock *tb, uintptr_t host_pc, int op_index);

// ---- Op emission shorthands (translate.cpp) ----

void emit_mov(int dst, int src);               // nothing when dst is src
void emit_movi(int dst, uint32_t value);
// dst = a op b with the simplifications the translator relies on (x ^ x = 0, x & x = x, ...).
void emit_op(TcgOpcode opc, int dst, int a, int b);
// dst = a op constant (add 0 and shifts by 0 become moves).
void emit_opi(TcgOpcode opc, int dst, int a, uint32_t value);
// CPU-state field loads and stores through env.
void emit_ld_env(TcgOpcode opc, int dst, size_t offset);
void emit_st_env(TcgOpcode opc, int src, size_t offset);
// Stores a constant into a CPU-state field (a constant temporary, released after).
void emit_sti_env(TcgOpcode opc, uint32_t value, size_t offset);

// ---- Helper registry (helpers.cpp, names in helpers.def) ----

enum X86Helper : int {
#define X86_HELPER(name) HELPER_##name,
#define X86_HELPER_UNBUILT(name) HELPER_##name,
#include "cpu-x86/translate/helpers.def"
#undef X86_HELPER
#undef X86_HELPER_UNBUILT
    X86_HELPER_COUNT
};

// The helper's address, or 0 while it is not built.
uintptr_t x86_helper_address(X86Helper helper);
const char *x86_helper_name(X86Helper helper);
// Records every linked helper under its name for op dumps.
void x86_register_helpers();

// Calls a helper: result temporary (or -1), arguments; flags TCG_CALL_PURE for the flag
// computations; size_mask as tcg_emit_call takes it. Immediate arguments are made with
// tcg_const_temp32 by the caller. Translating a call of a helper the program lacks is fatal.
void emit_helper_call(X86Helper helper, int ret, int nargs, const int *args, uint32_t flags = 0,
                      unsigned size_mask = 0);
inline void emit_helper_call(X86Helper helper, int ret = -1) { emit_helper_call(helper, ret, 0, nullptr); }
void emit_helper_call_i(X86Helper helper, int ret, uint32_t arg0);            // one constant argument
void emit_helper_call_ii(X86Helper helper, int ret, uint32_t arg0, uint32_t arg1);

// ---- Code fetch (decode.cpp) ----

// Fetches at the context's pc and advances it; the soft TLB's code tag is tested inline.
uint32_t x86_fetch_u8(X86DecodeContext &s);
uint32_t x86_fetch_u16(X86DecodeContext &s);
uint32_t x86_fetch_u32(X86DecodeContext &s);
inline int32_t x86_fetch_s8(X86DecodeContext &s) { return int8_t(x86_fetch_u8(s)); }
// An immediate of operand size ot (byte, word or long), zero-extended.
uint32_t x86_fetch_imm(X86DecodeContext &s, int ot);

// Decodes the instruction at pc into ops and returns the address after it.
uint32_t x86_translate_instruction(X86DecodeContext &s, uint32_t pc);
// Copies size bytes of code at linear addr (within one page) into bytes when the code TLB holds
// their page (RAM or ROM, fetchable in the current mode) and returns their RAM offset;
// TB_NO_PAGE otherwise (nothing is raised or refilled).
uint32_t x86_peek_code(X86DecodeContext &s, uint32_t addr, uint8_t *bytes, unsigned size);

// ---- Opcode table (decode.cpp) ----

// A handler decodes one opcode b (0x000-0x0ff one-byte map, 0x100 | c after 0x0f) whose
// instruction began at linear pc_start; its prefixes are already in the context and the
// context's pc is past the opcode. It emits the instruction's ops, may end the block, and calls
// emit_illegal_opcode for forms that do not exist.
using X86OpcodeHandler = void (*)(X86DecodeContext &s, int b, uint32_t pc_start);
struct X86OpcodeRow {
    uint16_t first, last; // inclusive range
    X86OpcodeHandler handler;
};
constexpr int X86_OPCODE_COUNT = 0x1ff; // 0x000-0x1fe

// Each instruction family registers its rows from a start-up constructor; an opcode claimed
// twice, or one that is always illegal, stops start-up with a message naming both families.
void x86_register_opcodes(const X86OpcodeRow *rows, size_t count, const char *family);
struct X86OpcodeRegistration {
    template <size_t N>
    X86OpcodeRegistration(const X86OpcodeRow (&rows)[N], const char *family)
    {
        x86_register_opcodes(rows, N, family);
    }
};
X86OpcodeHandler x86_opcode_handler(int b);
const char *x86_opcode_family(int b);

// The illegal-opcode path: UNLOCK when LOCK was given, then #UD at the instruction's EIP.
void emit_illegal_opcode(X86DecodeContext &s, uint32_t pc_start);

// ---- Operand access (operand.cpp) ----

void load_reg(int size, int r, int dst);
void store_reg(int size, int r, int src);
// Guest memory through the soft MMU: code = size + mmu_code. Accesses through A0 ask for page
// memo a0_memo (-1 for none, as at each instruction's start): for a 32-bit effective address
// with a base, the base register's, or with an index too one of eight shared by the (base,
// index) pairs, so that a copy loop's two indexes into one buffer keep a page each (an index
// without a base takes one of those too); ESP's for the stack.
extern int a0_memo;
void emit_load(int code, int dst, int addr);
void emit_load_signed(int code, int dst, int addr);
// The read of a read-modify-write operand: it faults as the later store would (write error
// code, read-only pages included) before anything is read.
void emit_load_rmw(int code, int dst, int addr);
void emit_store(int code, int src, int addr);
void emit_load64(int code, int pair, int addr);
void emit_store64(int code, int pair, int addr);

void emit_effective_address(X86DecodeContext &s, int modrm);
void skip_modrm(X86DecodeContext &s, int modrm);
void emit_modrm_load_store(X86DecodeContext &s, int modrm, int size, int reg, int is_store);
// The ALU emitters' destination of a ModRM byte: its register, or OPND_T0 once the memory
// operand's address is in A0.
int emit_modrm_dest(X86DecodeContext &s, int modrm);
void emit_add_default_seg_base(X86DecodeContext &s);
void emit_add_A0_imm(uint32_t value);
void emit_sign_extend(int size, int t);
void emit_zero_extend(int size, int t);
void emit_push_T0(X86DecodeContext &s);
void emit_pop_T0(X86DecodeContext &s);
void emit_pop_update(X86DecodeContext &s);
void emit_load_seg_T0(X86DecodeContext &s, int seg, uint32_t eip);
// Byte offsets of a segment's selector and base in the CPU state.
size_t x86_seg_selector_offset(int seg);
size_t x86_seg_base_offset(int seg);

// The usual forms: T0 from or to A0 with an operand size.
inline void emit_load_T0_A0(X86DecodeContext &s, int size) { emit_load(size + s.mmu_code, T0, A0); }
inline void emit_store_T0_A0(X86DecodeContext &s, int size) { emit_store(size + s.mmu_code, T0, A0); }

// ---- Lazy condition codes (cc.cpp) ----

// Writes static_cc_op into the cc_op global when it is known (leaves static_cc_op as it is).
void emit_flush_cc_op(X86DecodeContext &s);
// The O S Z A P C bits of the state in the cc_op global into dst (the helper), or CF alone
// (lazy_carry_i32, inline for the commonest kinds).
void emit_compute_flags(int dst);
void emit_compute_carry(int dst);
// The same for a kind known while translating: inline for ADD, SUB, LOGIC, INC, DEC and EFLAGS,
// lazy_carry_i32 otherwise (with the kind flushed into the cc_op global by the caller).
void emit_compute_carry_known(int kind, int dst);
// The carry of the kind before an instruction into a temporary when it is that of the last ADC or
// SBB (carry_pair_current, which the instruction's own ops may end) or a constant known from a
// branch the block ran on past, else -1.
int emit_carry_ahead(X86DecodeContext &s);
// dst = CF (0 or 1) as the current instruction finds it: a constant where a branch the block ran
// on past tells it, inline after a known kind and right after an ADC or SBB, else through
// lazy_carry_i32.
void emit_carry_of(X86DecodeContext &s, int dst);
// Whether the carry pair of the last ADC or SBB still describes the flags.
bool carry_pair_current(const X86DecodeContext &s);
// Records what the fall-through of a branch on condition b (0-15) tells of CF, the branch just
// emitted with the flags of kind cc.
void note_carry_after_branch(X86DecodeContext &s, int cc, int b);
// Whether kind lies in first..last (the kinds run by operation, then by width).
inline bool in_kinds(int kind, int first, int last) { return kind >= first && kind <= last; }
// Width code of a kind with a result in cc_dst (ADD to SAR): 0 byte, 1 word, 2 or 3 long.
int cc_width(int kind);
// v cut to width code w (0 byte, 1 word) into scratch, which is returned; v itself for longs.
int emit_cut_to_width(int v, int w, int scratch);
// dst = 1 when a < b unsigned, else 0, without a branch.
void emit_below(int dst, int a, int b);
// A producer whose kind is known records it; its operands are already in cc_src/cc_dst.
inline void x86_set_cc_op(X86DecodeContext &s, int32_t op) { s.static_cc_op = op; }

// ---- ALU emitters (arith.cpp) ----

// dest (a register, or OPND_T0 for the memory operand at A0) += delta (+1 or -1); CF is kept: the
// carry from emit_carry_ahead when it gave one, else worked out from the kind known now.
void emit_inc_dec(X86DecodeContext &s, int size, int dest, int delta, int carry);

// (alu.cpp) Group-1 operation op (0 ADD .. 7 CMP) of dest with T1, result to dest (not for CMP).
void emit_alu_op(X86DecodeContext &s, int op, int size, int dest);
// Group-2 operation op (0 ROL .. 7 SAR) of dest by the count in register count_src (or OPND_T1).
void emit_shift_group(X86DecodeContext &s, int op, int size, int dest, int count_src);
void emit_shift_by_T1(X86DecodeContext &s, int size, int dest, int is_right, int is_arith);
void emit_rotate_by_T1(X86DecodeContext &s, int size, int dest, int is_right);
void emit_rotate_carry(X86DecodeContext &s, int size, int dest, int is_right);
void emit_shift_imm(X86DecodeContext &s, int size, int dest, int count, int is_right, int is_arith);
// The lazy flags of a shift by a run-time count (below 32): last_out (the value shifted by
// count - 1) and result, unless count is zero, which leaves the flags alone.
void emit_shift_flags_unless_zero(X86DecodeContext &s, int size, int count, int last_out, int result, bool right);
void emit_rotate_imm(X86DecodeContext &s, int size, int dest, int count, int is_right);
// dst = constant - a.
void emit_rsubi(int dst, uint32_t value, int a);

// ---- Conditions (conditional.cpp) ----

// Branches to label when condition b (the low opcode nibble) holds, dispatching on the kind cc;
// static_cc_op is left as it is.
void emit_cond_branch(X86DecodeContext &s, int cc, int b, int label);
// 1 in T0 when condition group (b >> 1) holds, else 0; computes the flags at run time.
void emit_cond_flag_T0(X86DecodeContext &s, int group);
// dst = 1 when condition b (0-15) holds after a producer of kind cc, else 0, computed without a
// branch from the lazy operands; false, with nothing emitted, where only the flags tell.
bool emit_cond_value(int cc, int b, int dst);
void emit_setcc_T0(X86DecodeContext &s, int b);
void emit_cond_jump(X86DecodeContext &s, int b, uint32_t target, uint32_t next);
// brcond_i32 of a against a constant.
void emit_brcondi(int a, uint32_t value, TcgCond cond, int label);

// ---- Block ends, chaining and exceptions (block-end.cpp) ----

void store_eip(uint32_t eip);
void emit_exit_to_next_block();
void emit_end_of_block(X86DecodeContext &s);
// The end of a block whose next EIP the code computed into eip and stored (a near return,
// indirect jump or indirect call). Where blocks are chained, each jump slot goes straight into
// the block it is chained to while eip is that block's; else, and until chained, the exit finds
// its block as other computed exits do and chains a slot to it (tb_chain).
void emit_computed_end_of_block(X86DecodeContext &s, int eip);
// The ops of the code that blocks share (the rest of every guarded exit), at the start of
// tcg_ctx.shared_code.
void x86_emit_shared_code();
void emit_jump_slot(X86DecodeContext &s, uint32_t eip, int slot);
inline void emit_jump(X86DecodeContext &s, uint32_t eip) { emit_jump_slot(s, eip, 0); }
void emit_exception(X86DecodeContext &s, int vector, uint32_t eip);
void emit_interrupt(X86DecodeContext &s, int vector, uint32_t eip, uint32_t next_eip);
// The breakpoint stop before the instruction at eip.
void emit_debug_stop(X86DecodeContext &s, uint32_t eip);

// ---- The checked entry (block-entry.cpp) ----

// At the start of a block that may be chained into from other pages: the check of its page's
// code TLB entry, with the exit it takes on a mismatch.
void emit_checked_entry(X86DecodeContext &s);
// The offset in the CPU state of the code TLB entry of addr's page, in the mode of the block's CPL.
size_t code_tlb_entry_offset(const X86DecodeContext &s, uint32_t addr);
