// Code generator: turns the op list of one guest block into i386 host code.
// One context (tcg_ctx), main thread only. This header is the module's index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- The op set (tcg-opc.def, table in tcg.cpp) ----

enum TcgOpcode : uint16_t {
#define TCG_OP(id, name, outputs, inputs, constants, flags) TCG_OP_##id,
#include "tcg/tcg-opc.def"
#undef TCG_OP
    TCG_OP_COUNT
};
static_assert(TCG_OP_COUNT == 66, "the op set has 66 ops");

// Op flags.
enum : uint8_t {
    TCG_OPF_BB_END = 0x01,       // ends a basic block
    TCG_OPF_CALL_CLOBBER = 0x02, // clobbers eax/ecx/edx, may read or write any global
    TCG_OPF_SIDE_EFFECTS = 0x04, // never removed by liveness
};

// Argument-rule flags.
enum : uint16_t {
    TCG_CT_REG = 0x01,    // a register of the set is required
    TCG_CT_CONST = 0x02,  // any constant is accepted as it is
    TCG_CT_IALIAS = 0x40, // this input is tied to an output
    TCG_CT_ALIAS = 0x80,  // this output is tied to an input
};

struct TcgArgRule {
    uint16_t flags;
    uint8_t alias_index; // tied input: its output; tied output: its input
    uint8_t regs;        // allowed host registers (mask over register numbers)
};

struct TcgOpInfo {
    const char *name;
    uint8_t outputs, inputs, constants, words, flags;
    TcgArgRule *rules; // one per output then input, filled by tcg_init
    int *sorted;       // outputs by priority, then inputs by priority
    uint8_t fixed_output_regs; // the registers outputs are bound to by a one-register rule
};
extern TcgOpInfo tcg_op_defs[TCG_OP_COUNT];

constexpr bool tcg_is_guest_access(int opc) { return opc >= TCG_OP_ORVA_LD8U && opc <= TCG_OP_ORVA_ST64; }
constexpr bool tcg_is_guest_division(int opc) { return opc == TCG_OP_ORVA_DIVU2 || opc == TCG_OP_ORVA_DIV2; }
// Where a guest access's address is among its arguments: after the loaded value's outputs, or
// after the stored value's inputs.
inline int tcg_guest_access_addr_arg(int opc)
{
    const TcgOpInfo &def = tcg_op_defs[opc];
    return opc <= TCG_OP_ORVA_LD64 ? def.outputs : def.outputs + def.inputs - 1;
}
// The label a branch op jumps to (its arguments at args), or -1 for any other op.
inline int tcg_branch_label(int opc, const uint32_t *args)
{
    switch (opc) {
    case TCG_OP_BR: return static_cast<int>(args[0]);
    case TCG_OP_BRCOND_I32: return static_cast<int>(args[3]);
    case TCG_OP_BRCOND_FLAGS_I32: return static_cast<int>(args[2]);
    case TCG_OP_BRCOND2_I32: return static_cast<int>(args[5]);
    default: return -1;
    }
}

// A conditional branch of one 32-bit compare: brcond_i32, or brcond_flags_i32 after its sub.
constexpr bool tcg_is_brcond(int opc) { return opc == TCG_OP_BRCOND_I32 || opc == TCG_OP_BRCOND_FLAGS_I32; }

// Ops the register allocator turns into moves, loads and stores at most, none of which touches
// the host's flags: a brcond_flags_i32 or setcond_flags_i32 may sit past them from the add,
// sub, and or xor whose flags it reads.
constexpr bool tcg_op_keeps_host_flags(int opc)
{
    switch (opc) {
    case TCG_OP_MOV_I32:
    case TCG_OP_MOVI_I32:
    case TCG_OP_NOP:
    case TCG_OP_NOP1:
    case TCG_OP_NOP2:
    case TCG_OP_NOP3:
    case TCG_OP_NOPN:
    case TCG_OP_DEBUG_INSN_START:
    case TCG_OP_DISCARD:
    case TCG_OP_SETCOND_FLAGS_I32: return true;
    default: return false;
    }
}

// Whether the back end makes op one instruction into a register of its own, its first input
// left where it is (a constant second input y when y_const): an add, or a sub of a constant, as
// a lea, an and with 0xffff or 0xff as a zero-extending move (the byte's form only from a
// register that has one, which the allocator checks). None of these sets the flags.
constexpr bool tcg_op_has_apart_form(int opc, bool y_const, uint32_t y)
{
    switch (opc) {
    case TCG_OP_ADD_I32: return true;
    case TCG_OP_SUB_I32: return y_const;
    case TCG_OP_AND_I32: return y_const && (y == 0xffff || y == 0xff);
    default: return false;
    }
}

// Compare conditions of brcond_i32 and brcond2_i32; TSTEQ and TSTNE (a & b zero, or not) for
// brcond_i32, setcond_i32 and movcond_i32 only.
enum TcgCond : uint32_t {
    COND_EQ = 0, COND_NE = 1, COND_LT = 2, COND_GE = 3, COND_LE = 4, COND_GT = 5,
    COND_LTU = 6, COND_GEU = 7, COND_LEU = 8, COND_GTU = 9, COND_TSTEQ = 10, COND_TSTNE = 11,
};

// Call flags: bits 0-3 register-argument class (0-3).
enum : uint32_t {
    TCG_CALL_TYPE_MASK = 0x0f,
    TCG_CALL_PURE = 0x10,  // may be removed when every result is dead
    TCG_CALL_CONST = 0x20, // neither reads nor writes globals
};

// vec_i128's and vec_mask_i32's instruction: the opcode byte after 0F (bits 0-7), the mandatory
// prefix (0x66, 0xf3, 0xf2, or 0 for none; bits 8-15), an immediate byte (bits 16-23) with
// TCG_VEC_IMM, and for the shifts by an immediate (66 0F 71-73 /n ib) the modrm reg field n
// (bits 26-28) with TCG_VEC_GROUP: the destination is then the instruction's only operand.
// TCG_VEC_WRITES_ONLY: the instruction only writes its destination (a move, pshufd), which is
// not loaded first.
enum : uint32_t {
    TCG_VEC_IMM = 1u << 24,
    TCG_VEC_GROUP = 1u << 25,
    TCG_VEC_WRITES_ONLY = 1u << 29,
};
constexpr uint32_t tcg_vec_insn(uint32_t prefix, uint32_t opcode) { return prefix << 8 | opcode; }
constexpr uint32_t tcg_vec_imm(uint32_t insn, uint32_t imm) { return insn | (imm & 0xff) << 16 | TCG_VEC_IMM; }
constexpr uint32_t tcg_vec_group(uint32_t insn, uint32_t n) { return insn | TCG_VEC_GROUP | (n & 7) << 26; }

// Host registers, numbered by their i386 encoding.
enum TcgReg : int {
    TCG_REG_EAX = 0, TCG_REG_ECX, TCG_REG_EDX, TCG_REG_EBX,
    TCG_REG_ESP, TCG_REG_EBP, TCG_REG_ESI, TCG_REG_EDI,
};
constexpr int TCG_TARGET_NB_REGS = 8;
constexpr uint8_t TCG_CALL_CLOBBERED_REGS = 0x07;
// Generated code finds the CPU state through ebp, or, once tcg_set_env_address has fixed where
// it lies, at absolute addresses: then ebp is one more register to allocate. Globals, the spill
// frame and the env global made on TCG_REG_EBP follow that choice: their base is TCG_REG_ENV_ABS
// in the second case, which the encoders turn into the absolute address (never a register).
constexpr int TCG_REG_ENV_ABS = TCG_TARGET_NB_REGS;

// ---- Limits ----

constexpr int TCG_MAX_OPS = 640;       // op buffer entries
constexpr int TCG_MAX_PARAMS = 6400;   // parameter buffer words
constexpr int TCG_MAX_INSN_OPS = 544;  // the translator stops taking instructions here
// Parameter words kept free for the last guest instruction of a block: its ops are at most the
// 96 op slots of headroom, at a little over ten words each.
constexpr int TCG_PARAM_HEADROOM = 1024;
constexpr int TCG_MAX_TEMPS = 512;
// The register allocator's stand-in for a page memo's addend left in edx by a page group's
// access: no op reads it, its memory copy is always current (giving up its register costs no
// code), and a later access of the group that finds it still there loads nothing.
constexpr int TCG_ADDEND_TEMP = TCG_MAX_TEMPS;
constexpr int TCG_MAX_LABELS = 512;
constexpr int TCG_STATIC_CALL_ARGS_SIZE = 128; // outgoing argument area kept by the prologue
constexpr size_t TCG_PROLOGUE_SIZE = 1024;
constexpr size_t TCG_ARENA_CHUNK_SIZE = 32768;

// ---- Op and parameter buffers, filled by the translator ----

extern uint16_t op_codes[TCG_MAX_OPS];
extern uint16_t *op_codes_ptr;
// Words past the buffer's end that a pass may read but never uses: the optimizer copies each
// op's arguments in as one block of TCG_MAX_OP_WORDS, whatever the op's own count.
constexpr int TCG_MAX_OP_WORDS = 8;
extern uint32_t op_params[TCG_MAX_PARAMS + TCG_MAX_OP_WORDS];
extern uint32_t *op_params_ptr;

// True once the translator must end its block: the op limit is reached or the parameter
// buffer has no more than its headroom left.
inline bool tcg_op_buffer_full()
{
    return op_codes_ptr - op_codes >= TCG_MAX_INSN_OPS ||
           op_params_ptr - op_params >= TCG_MAX_PARAMS - TCG_PARAM_HEADROOM;
}

[[noreturn]] void tcg_op_buffer_overflow();

// Appends one ordinary op: its number and its argument words (outputs, inputs, constants).
// One op slot always stays free for the closing "end".
template <typename... Words>
inline void tcg_emit_op(TcgOpcode opc, Words... words)
{
    if (op_codes_ptr - op_codes >= TCG_MAX_OPS - 1 ||
        op_params_ptr - op_params > TCG_MAX_PARAMS - static_cast<ptrdiff_t>(sizeof...(words)))
        tcg_op_buffer_overflow();
    *op_codes_ptr++ = opc;
    ((*op_params_ptr++ = static_cast<uint32_t>(words)), ...);
}

// Closes the op list: "end" at the op cursor, which does not advance.
inline void tcg_emit_end()
{
    *op_codes_ptr = TCG_OP_END;
}

// ---- Temporaries ----

enum : uint8_t { TCG_TYPE_I32 = 0, TCG_TYPE_I64 = 1 };

enum : uint8_t { // value kinds
    TCG_VAL_DEAD = 0, TCG_VAL_REG = 1, TCG_VAL_MEM = 2, TCG_VAL_CONST = 3,
    // A global that holds the same value as another temporary's register (reg; val is that
    // temporary): the allocator's copy of a live value into a flag or register global, kept
    // without a register of its own until the source changes.
    TCG_VAL_COPY = 4,
};

enum : uint8_t { // temporary flags
    TCG_TEMP_FIXED_REG = 0x01,
    TCG_TEMP_MEM_COHERENT = 0x02,
    TCG_TEMP_MEM_ALLOCATED = 0x04,
    TCG_TEMP_LOCAL = 0x08,
    TCG_TEMP_ALLOCATED = 0x10,
};

struct TcgValue {
    uint8_t base_type; // 1 on the first half of a 64-bit temporary and both halves of a 64-bit global
    uint8_t type;      // always TCG_TYPE_I32 for code generation
    uint8_t val_kind;
    uint8_t reg;
    uint32_t val;
    int8_t mem_reg;
    int32_t mem_offset;
    uint8_t flags;
    int next_free; // next free temporary of the same kind, -1 ends the list
    const char *name; // globals only
};

// ---- Labels, relocations, helpers, arena ----

struct TcgRelocation {
    TcgRelocation *next;
    int kind;       // 1: absolute 32-bit address, 2: 32-bit displacement from the field
    uint8_t *ptr;   // field to patch
    int32_t addend;
};

struct TcgLabelSlot {
    int placed;
    bool side_exit; // the label of a side exit (tcg_new_side_exit_label)
    union {
        uintptr_t address;
        TcgRelocation *pending;
    };
};

struct TcgHelperEntry {
    uintptr_t func;
    const char *name;
};

struct TcgArenaChunk {
    TcgArenaChunk *next;
    size_t size;
    uint8_t data[];
};

// Where the inline soft-TLB probe finds its tables and the slow paths it calls on a miss: the
// engine sets its CPU state's TLB and its mmu_load_* / mmu_store_* routines with
// tcg_set_guest_memory after tcg_init (tests put their own here). The load routines take (address eax, MMU index edx) and return the value in eax (64-bit: edx:eax);
// the 8/16/32-bit stores take (address eax, value edx, MMU index ecx); the 64-bit store takes
// (address eax, value edx:ecx, MMU index on the stack): GCC's regparm(3) convention.
// Where the direct window of RAM (TcgGuestMemory::direct_ram_offset) starts in guest memory.
constexpr uint32_t TCG_DIRECT_WINDOW_START = 0x100000;
struct TcgGuestMemory {
    intptr_t tlb_offset; // offset of mode 0's entry 0 inside the CPU state; modes are TCG_TLB_MODE_STRIDE apart
    // Offset of mode 0's page memos (entries shaped as TLB entries, TCG_MEMO_SLOTS a mode), 0
    // for none: each a copy of the TLB entry the last access asking for it hit, which those
    // accesses compare first. Its addend is read without waiting for the address, so the access
    // itself starts earlier. The engine empties a memo whenever its page's mapping changes.
    intptr_t memo_offset;
    // Offset of two words in the CPU state, 0 for none: a limit and an addend. A plain load
    // through a page memo that no page group holds, in a block made to read RAM directly
    // (TcgState::direct_ram_loads), reads [address + addend] while address - 1 MB is below the
    // limit, unsigned; the memo's probe only follows where it is not.
    intptr_t direct_ram_offset;
    const void *load[4]; // by access size: 8, 16, 32, 64 bits
    const void *store[4];
    // Fills a page group's memo (tcg_find_page_groups) on its check's miss, for the group's
    // first access (address eax): regparm(3), the span edx (TCG_GROUP_SPAN_*), the MMU index
    // and memo slot ecx (index | slot << 16). Null: no page groups.
    const void *page_group_fill;
};
constexpr int TCG_TLB_SIZE = 4096;
constexpr int TCG_TLB_MODE_STRIDE = TCG_TLB_SIZE * 32;
constexpr int TCG_TLB_READ_TAG = 0, TCG_TLB_WRITE_TAG = 4, TCG_TLB_RW_TAG = 12, TCG_TLB_ADDEND = 16;
// The memory-index argument of the guest loads (orva_ld*) is the MMU index, optionally with this
// bit: a load with write intent, the read of a read-modify-write instruction. Its inline probe
// compares the entry's write tag instead of the read tag, so a page that is not writable,
// not yet dirty, ROM or I/O takes the slow path, which is handed the whole argument (index and
// bit) and refills the entry as a write: the fault a store would take comes before the read.
constexpr uint32_t TCG_MEM_WRITE_INTENT = 0x100;
constexpr uint32_t TCG_MEM_INDEX_MASK = 0xff;
// A hint in the same argument: one of TCG_MEMO_SLOTS page memos (tcg_mem_memo(slot); the x86
// front end uses one per base register and eight for base and index pairs), whose last access
// the access is likely to share a page with, so its probe tries that memo first; a memo miss
// probes the TLB as usual and fills the memo on a hit. The slow paths never see the field.
constexpr int TCG_MEMO_SLOTS = 16;
constexpr uint32_t TCG_MEM_MEMO_SHIFT = 9, TCG_MEM_MEMO_FIELD = 0x1fu << TCG_MEM_MEMO_SHIFT;
constexpr int TCG_MEMO_MODE_STRIDE = TCG_MEMO_SLOTS * 32;
constexpr uint32_t tcg_mem_memo(int slot) { return uint32_t(slot + 1) << TCG_MEM_MEMO_SHIFT; }

// The span argument of the page group fill: how far below and above the first access's address
// the group reaches, whether it stores (its page must take writes as plain memory too) and
// whether its first access does (its refill is then a store's).
constexpr uint32_t TCG_GROUP_SPAN_MAX = 0xfff, TCG_GROUP_SPAN_ABOVE_SHIFT = 12, TCG_GROUP_SPAN_WRITES = 1u << 24,
                   TCG_GROUP_SPAN_FIRST_WRITES = 1u << 25;

// A store that brings a global's memory home up to date: from register reg, or the constant
// value when reg is -1, to [base + offset].
struct TcgWriteBack {
    int8_t reg, base;
    int32_t offset;
    uint32_t value;
};

// A conditional branch out of the block whose code goes on past it: at the label the branch
// goes to, the globals' stores it left to that path.
struct TcgSideExit {
    int label;
    const TcgWriteBack *write_backs;
    int nb_write_backs;
};
constexpr int TCG_MAX_SIDE_EXITS = 4;
// goto_tb slot numbers are below this
constexpr int TCG_MAX_JUMP_SLOTS = 6;

// A guest access's miss path (or a guest division's out-of-line path), which the back-end emits out of line after the block's code so
// that a TLB hit falls through the probe: the probe's jump field to patch, the end of the hit
// path (where the miss path returns), the op it belongs to (the search variant maps the miss
// path's host addresses to it), the op's operands, and the globals it writes back before the
// call (only the slow routines read the guest state or fault, so only they need it in memory).
// The probe clobbers eax and edx only (a probe with a page memo edx only: its miss path saves
// eax); a value that stays in ecx (or eax) across the access is saved to its home around the
// call (stored first unless the home holds it), as kept lists.
struct TcgKeptReg {
    int8_t reg, base;
    bool stores;
    int32_t offset;
};

struct TcgSlowPath {
    uint8_t *jump_field;
    uint8_t *resume;
    int op_index;
    uint16_t opc;
    int8_t data, data_hi, addr;
    int32_t addr_disp; // the guest address is addr + addr_disp
    uint32_t mem_index;
    uint8_t tag_offset; // the tag the probe compares (read or write)
    uint8_t *memo_hit; // the access a memo fill goes back to; null when the probe used no memo
    int32_t memo_entry; // and the memo's offset in the CPU state
    bool direct; // the probe checked the direct window; the memo's compare comes on its miss
    // A page group's first access: its check's other jump, where its memo's addend is loaded
    // (the fill returns there; null for any other access), its span relative to the access's
    // address, its memo's slot (0-based) and whether the group and its first access store.
    uint8_t *group_jump_field;
    uint8_t *group_entry;
    int16_t group_below, group_above;
    int8_t group_slot;
    bool group_writes, group_first_writes;
    const TcgWriteBack *write_backs;
    int nb_write_backs;
    TcgKeptReg kept[2];
    int nb_kept;
    uintptr_t division_routine; // a guest division's out-of-line routine (data: the divisor's register)
};

// Runs generated code at code with env in ebp; returns the value of the exit_tb that left it.
typedef uintptr_t (*TcgEnterFn)(const void *code, void *env) __attribute__((regparm(2)));

constexpr int TCG_MAX_COPIES = 4;

// A guest access's part in a page group (tcg_find_page_groups): none, the first access, whose
// probe checks the group's whole span against the memo, or a later one, which goes straight
// through the memo's addend.
constexpr uint8_t TCG_GROUP_NONE = 0, TCG_GROUP_FIRST = 1, TCG_GROUP_MEMBER = 2;
struct TcgPageGroupMark {
    uint8_t role;
    bool writes;           // first access: the group stores (the check takes the memo's rw_tag)
    bool first_writes;     // and the first access itself stores (its refill is a store's)
    bool exact;            // all accesses at the first one's address and size: its compare checks
    int16_t below, above;  // first access: the span's reach below its address and above it
};

// One bit for each of the first 64 globals, as two words (bit g of word g / 32).
struct TcgGlobalMask {
    uint32_t word[2];
};

struct TcgState {
    // per-block arena
    uint8_t *arena_ptr, *arena_end;
    TcgArenaChunk *arena_first, *arena_current;

    TcgLabelSlot *labels;
    int nb_labels;

    TcgValue *temps;
    int nb_globals, nb_temps;
    int free_temps[4]; // 32-bit, 64-bit, local 32-bit, local 64-bit; -1 = empty

    uint8_t *code_buf;             // code-area start
    uint32_t *jump_slots;          // indirect goto_tb targets, null for direct jumps
    uint16_t *jump_patch_offset;   // of the block being generated
    uint16_t *jump_return_offset;

    uint16_t *dead_masks; // per op, from liveness
    // per op, from liveness: the globals (the first 64) whose value nobody reads after the op
    // before it is written again
    TcgGlobalMask *dead_globals_after;
    // per label, from the optimizer and again from liveness: how many branch ops jump to it (255
    // for that many or more)
    uint8_t *label_refs;
    // the globals of kind TCG_VAL_COPY
    int copies[TCG_MAX_COPIES];
    int nb_copies;
    // Whether an ordinary temporary may hold a value: a basic block's end leaves them all dead,
    // and only an op with operands makes one live again. With none live and no local ones, a
    // block end (several come in a row at exits) has no temporary to look at.
    bool temps_may_live;
    int nb_local_temps; // of the block being made
    int reg_to_temp[TCG_TARGET_NB_REGS];
    uint8_t reserved_regs;
    uint8_t available_regs;
    uint8_t call_clobbered_regs;

    int32_t current_frame_offset, frame_start, frame_end;
    int frame_reg;

    // where generated code finds the CPU state: env_base is TCG_REG_EBP, or TCG_REG_ENV_ABS with
    // the state at env_address (tcg_set_env_address)
    int env_base;
    uint32_t env_address;

    uint8_t *code_ptr;
    int current_op; // index of the op being emitted
    // a constant rotate written as two shifts and an or: the second shift's op index, emitted
    // as the host's rotate, the or's, emitted as a move (-1: none pending), and the first
    // shift's result, which is never made
    int rotate_shift_op, rotate_or_op, rotate_part;
    bool emit_rotate; // tcg_out_op: shl/shr are rol/ror
    // an address add of a constant folded into the guest access just after it: the access's op
    // index (-1: none pending), the add's input, the constant and whether the input dies at the
    // add; and while the access is emitted, the displacement its address register takes
    int fold_access_op, fold_base;
    uint32_t fold_disp;
    bool fold_base_dies;
    int32_t access_disp;
    // a conditional branch whose label starts with a jump slot (the block's taken exit): the
    // slot, which the branch's own jump serves (-1: none pending), the op index of the jump
    // slot, which then emits no jump, and the label
    int branch_slot, branch_slot_op, branch_slot_label;

    // page groups: whether this block may have them (its cflags), its guest accesses through a
    // page memo (counted by the optimizer), how many groups it has, and the mark of each guest
    // access op (left none by the optimizer, set by tcg_find_page_groups where it found a group)
    bool page_groups_enabled;
    int nb_memo_accesses;
    int last_memo_access; // the op index of the last of them
    // no guest load of this block can fault or stop the machine (its cflags): liveness need not
    // keep the whole guest state at a plain load outside a page group's check
    bool loads_cannot_fault;
    // this block's plain loads may read RAM through the direct window (TcgGuestMemory)
    bool direct_ram_loads;
    // edx holds a page memo's addend while the register allocator has TCG_ADDEND_TEMP there:
    // the memo (its mode and slot bits of the accesses' memory index), and whether the access
    // being emitted, a later one of a group of that memo, finds it there
    uint32_t addend_memo_key;
    bool addend_reuse;
    int nb_page_groups;
    TcgPageGroupMark page_group[TCG_MAX_OPS];

    // conditional branches out of the block that the code goes on past: each one's label and
    // the stores its globals need there (tcg_side_exit_end)
    TcgSideExit side_exits[TCG_MAX_SIDE_EXITS];
    int nb_side_exits;

    // miss paths of the guest accesses emitted so far, placed after the block's code
    TcgSlowPath slow_paths[TCG_MAX_OPS];
    int nb_slow_paths;

    TcgValue temp_array[TCG_MAX_TEMPS + 1]; // the last one is TCG_ADDEND_TEMP

    TcgHelperEntry *helpers;
    int nb_helpers, allocated_helpers;
    bool helpers_sorted;

    // back end
    uint8_t *prologue;        // TCG_PROLOGUE_SIZE bytes: prologue, epilogue, entry stub
    // The rest of the prologue's page: code the front end shares between blocks, which no
    // flush of the code buffer takes away
    uint8_t *shared_code;
    size_t shared_code_size;
    bool shared_code_made;    // for the CPU state's present address (tcg_set_env_address)
    const uint8_t *epilogue;  // return point of every exit_tb
    const uint8_t *exit_to_loop; // code that returns 0 to the loop (exit_tb 0), just before the epilogue
    TcgEnterFn enter;
    TcgGuestMemory guest;
    // The front end's helper for the carry of a lazy flag record whose kind lazy_carry_i32 does
    // not work out inline: regparm(3) (kind eax, src edx, dst ecx), the carry in eax.
    const void *lazy_carry_helper;

    // the log mask and file the op dumps go to, none until the engine points them at its log;
    // the dumps answer to the mask's TCG_LOG_OP and TCG_LOG_OP_OPT bits
    const int *log_mask;
    FILE *const *log_file;
};

extern TcgState tcg_ctx;

// ---- tcg.cpp ----

// Prints "<file>:<line>: tcg fatal error" and aborts.
#define tcg_abort() tcg_fatal(__FILE__, __LINE__)
[[noreturn]] void tcg_fatal(const char *file, int line);

// The parameter words of an op: a call's are its outputs, inputs (the last the function) and
// three more (the counts, the flags and the size mask).
inline int tcg_op_words(int opc, const uint32_t *args)
{
    if (opc == TCG_OP_CALL)
        return static_cast<int>((args[0] >> 16) + (args[0] & 0xffff)) + 3;
    return opc == TCG_OP_NOPN ? static_cast<int>(args[0]) : tcg_op_defs[opc].words;
}

// Ops that make no code and change no value.
inline bool tcg_is_nop(int opc)
{
    return opc == TCG_OP_NOP || opc == TCG_OP_NOP1 || opc == TCG_OP_NOP2 || opc == TCG_OP_NOP3 ||
           opc == TCG_OP_NOPN || opc == TCG_OP_DEBUG_INSN_START;
}

// A guest access's size as log2 of its bytes, and whether it loads.
inline int guest_access_size(int opc)
{
    switch (opc) {
    case TCG_OP_ORVA_LD8U: case TCG_OP_ORVA_LD8S: case TCG_OP_ORVA_ST8: return 0;
    case TCG_OP_ORVA_LD16U: case TCG_OP_ORVA_LD16S: case TCG_OP_ORVA_ST16: return 1;
    case TCG_OP_ORVA_LD32U: case TCG_OP_ORVA_ST32: return 2;
    case TCG_OP_ORVA_LD64: case TCG_OP_ORVA_ST64: return 3;
    default: tcg_abort();
    }
}
inline bool guest_access_is_load(int opc) { return opc <= TCG_OP_ORVA_LD64; }

void tcg_set_spill_frame(TcgState *s, int reg, int32_t start, int32_t size);
// Makes the code generated from now on address the CPU state at env (0: through ebp again),
// moving the globals and the spill frame based on it. Code made before must not run after.
void tcg_set_env_address(TcgState *s, uint32_t env);
void tcg_set_guest_memory(TcgState *s, const TcgGuestMemory &guest);
void tcg_begin_block(TcgState *s);

// A temporary of base_type (local: kept across basic blocks) made for the first time in the
// block: tcg_new_temp32 and tcg_new_temp64 take a released one of its kind first.
int tcg_temp_alloc_new(TcgState *s, int base_type, bool local);

inline int tcg_temp_alloc(TcgState *s, int base_type, bool local)
{
    const int kind = base_type + (local ? 2 : 0);
    const int idx = s->free_temps[kind];
    if (idx == -1)
        return tcg_temp_alloc_new(s, base_type, local);
    TcgValue *ts = &s->temps[idx];
    s->free_temps[kind] = ts->next_free;
    ts->flags |= TCG_TEMP_ALLOCATED;
    return idx;
}

inline int tcg_new_temp32(int local)
{
    return tcg_temp_alloc(&tcg_ctx, TCG_TYPE_I32, local != 0);
}

inline int tcg_new_temp64(int local)
{
    return tcg_temp_alloc(&tcg_ctx, TCG_TYPE_I64, local != 0);
}
void tcg_release_temp(int index);
void tcg_release_temp64(int index);
int tcg_new_global_reg(int reg, const char *name);
int tcg_new_global_mem32(int reg, int32_t offset, const char *name);
int tcg_new_global_mem64(int reg, int32_t offset, const char *name);
int tcg_new_label();
// The label of a conditional branch out of the block that the code goes on past: it is reached
// from that branch alone, the code there reads no local temporary and leaves the block (through a
// jump slot), so the globals' stores can wait for the branch to be taken (tcg_side_exit_end).
int tcg_new_side_exit_label();
int tcg_const_temp32(uint32_t value);
int tcg_const_temp64(uint32_t low, uint32_t high);
inline int tcg_const_temp64(uint64_t value)
{
    return tcg_const_temp64(static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32));
}
int tcg_const_local_temp32(uint32_t value);
int tcg_const_local_temp64(uint32_t low, uint32_t high);
void tcg_emit_call(TcgState *s, int func, uint32_t flags, unsigned size_mask, int ret, int nargs,
                   const int *args);
void tcg_emit_shift64_const(int ret, int arg, int count, int right, int arith);

void tcg_add_helper_name(const void *func, const char *name);
const char *tcg_helper_lookup(TcgState *s, uintptr_t func);

void *tcg_arena_alloc(TcgState *s, size_t size);
inline void *tcg_arena_alloc_fast(TcgState *s, size_t size)
{
    if (size <= static_cast<size_t>(s->arena_end - s->arena_ptr)) {
        void *p = s->arena_ptr;
        s->arena_ptr += size;
        return p;
    }
    return tcg_arena_alloc(s, size);
}
void tcg_arena_reset(TcgState *s);

void tcg_dump_ops(TcgState *s, FILE *f);
char *tcg_temp_name(TcgState *s, char *buf, size_t size, int index);
void tcg_print_statistics(FILE *f, int (*fprintf_fn)(FILE *, const char *, ...));

// Label placement and references (patching in place).
void tcg_place_label(TcgState *s, int label, uint8_t *address);
void tcg_out_label_ref(TcgState *s, uint8_t *field, int kind, int label, int32_t addend);

// ---- optimize.cpp ----

// Rewrites the op buffer in place before liveness: copies read at their source, operations on
// constants folded, masks that change nothing dropped. Op slots stay where they are.
void tcg_optimize(TcgState *s);

// ---- liveness.cpp ----

void tcg_liveness(TcgState *s);

// ---- page-groups.cpp ----

// Finds, before liveness, the page groups of the block: three or more guest accesses (two at one
// address) through one page memo whose addresses are one base register, unwritten or only moved
// by constants, plus constants within a short span, with no call, label or block end between
// them (a side exit's branch may be) and no access through that memo of another shape. The
// first one's probe checks the whole span against the memo; the others use its addend and
// cannot fault, so liveness keeps no global alive for them.
void tcg_find_page_groups(TcgState *s);

// The part of the guest access at op index op in a page group (none when the block has none);
// s->page_group[op] holds the rest of its mark.
inline uint8_t tcg_page_group_role(const TcgState *s, int op)
{
    return s->nb_page_groups ? s->page_group[op].role : TCG_GROUP_NONE;
}

// Whether op i, opc with its arguments args, can neither fault nor stop the machine, so that it
// reads none of the guest state: a page group's later access, which goes straight
// through the memo's addend; and in a block whose loads cannot fault, a load that is no group's
// check (whose fill may leave the block to be made again) and has no write intent (which meets
// code and dirty tracking as a store does).
inline bool tcg_access_cannot_fault(const TcgState *s, int i, int opc, const uint32_t *args)
{
    if (!tcg_is_guest_access(opc))
        return false;
    const uint8_t role = tcg_page_group_role(s, i);
    if (role == TCG_GROUP_MEMBER)
        return true;
    const uint32_t mem_index = args[tcg_op_defs[opc].outputs + tcg_op_defs[opc].inputs];
    return s->loads_cannot_fault && guest_access_is_load(opc) && role == TCG_GROUP_NONE &&
           !(mem_index & TCG_MEM_WRITE_INTENT);
}

// ---- regalloc.cpp ----

// The log items of the op list before and after liveness (TcgState::log_mask).
constexpr int TCG_LOG_OP = 0x004, TCG_LOG_OP_OPT = 0x008;

void tcg_init(TcgState *s);
int tcg_generate_code(TcgState *s, uint8_t *code);
int tcg_generate_code_search(TcgState *s, uint8_t *code, long offset);

// ---- arith64.cpp: 64-bit arithmetic helpers generated code may call ----

uint64_t tcg_helper_shl_i64(uint64_t value, int64_t count);
uint64_t tcg_helper_shr_i64(uint64_t value, int64_t count);
int64_t tcg_helper_sar_i64(int64_t value, int64_t count);
int64_t tcg_helper_div_i64(int64_t a, int64_t b);
int64_t tcg_helper_rem_i64(int64_t a, int64_t b);
uint64_t tcg_helper_divu_i64(uint64_t a, uint64_t b);
uint64_t tcg_helper_remu_i64(uint64_t a, uint64_t b);

// Runs host code generated into the code buffer (through the prologue) with env in ebp.
inline uintptr_t tcg_enter_code(void *env, const void *code)
{
    return tcg_ctx.enter(code, env);
}
