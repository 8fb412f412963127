// The per-instruction decoder: code fetch with the inline code-tag probe and the 15-byte limit,
// the prefix loop, the two-byte escape, the opcode table that the instruction families fill, the
// illegal-opcode path and the common end of every instruction.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu-x86/cpu.h"
#include "cpu-x86/translate/translate.h"
#include "exec/log.h"
#include "exec/memory.h"
#include "exec/softmmu.h"
#include "exec/tb.h"

namespace {

struct OpcodeSlot {
    X86OpcodeHandler handler;
    const char *family;
};

// Filled by start-up constructors before main runs; zero (illegal) until a family claims a slot.
OpcodeSlot opcode_table[X86_OPCODE_COUNT];

// Opcodes that are undefined whatever the prefixes and mode: no family may claim them.
bool always_illegal(int b)
{
    if (b == 0xf1)
        return true;
    if (b < 0x100)
        return false;
    int c = b & 0xff;
    switch (c) {
    case 0x04: case 0x05: case 0x07: case 0x0a: case 0x0b: case 0x0c:
    case 0x24: case 0x25: case 0x26: case 0x27: case 0x36: case 0x37:
    case 0x3b: case 0x3c: case 0x3d: case 0x3e: case 0x3f:
    case 0x7a: case 0x7b: case 0xa6: case 0xa7: case 0xb9: case 0xff:
        return true;
    default:
        return false;
    }
}

// Would fetching [addr, addr + size) fault? Asked only for instructions after a block's first,
// which must then start the next block so that the fault is taken with their own EIP after the
// instructions before them have run.
bool fetch_faults(X86CPUState *cpu, uint32_t addr, unsigned size, int mode)
{
    if (!(cpu->cr[0] & CR0_PG_MASK))
        return false;
    uint32_t first = addr & ~0xfffu, last = (addr + size - 1) & ~0xfffu;
    if (x86_page_translate(cpu, first, X86_ACCESS_FETCH, mode).fault)
        return true;
    return last != first && x86_page_translate(cpu, last, X86_ACCESS_FETCH, mode).fault;
}

uint32_t fetch(X86DecodeContext &s, unsigned size)
{
    if (s.insn_too_long || s.fetch_would_fault)
        return 0;
    uint32_t addr = s.pc;
    if (addr - s.insn_pc + size > X86_MAX_INSN_LENGTH) {
        s.insn_too_long = true;
        return 0;
    }
    X86CPUState *cpu = s.cpu;
    int mode = x86_mmu_index(cpu);
    const SoftTlbEntry &e = cpu->tlb[mode][tlb_index(addr)];
    if (e.code_tag == (addr & (0xfffff000u | (size - 1)))) {
        const uint8_t *host = reinterpret_cast<const uint8_t *>(uintptr_t(uint32_t(addr + uint32_t(e.addend))));
        uint32_t v = 0;
        memcpy(&v, host, size);
        s.pc += size;
        return v;
    }
    if (s.insn_count > 0 && fetch_faults(cpu, addr, size, mode)) {
        s.fetch_would_fault = true;
        return 0;
    }
    uint32_t v = size == 1 ? code_fetch_u8(addr, mode) : size == 2 ? code_fetch_u16(addr, mode) : code_fetch_u32(addr, mode);
    s.pc += size;
    return v;
}

} // namespace

uint32_t x86_peek_code(X86DecodeContext &s, uint32_t addr, uint8_t *bytes, unsigned size)
{
    // Only through the code TLB as it is: walking the page tables and refilling the entry for
    // every call made cost more in the boot than the calls it turned into inline code saved.
    const SoftTlbEntry &e = s.cpu->tlb[x86_mmu_index(s.cpu)][tlb_index(addr)];
    if (e.code_tag != (addr & 0xfffff000u))
        return TB_NO_PAGE;
    const uint8_t *host = reinterpret_cast<const uint8_t *>(uintptr_t(uint32_t(addr + uint32_t(e.addend))));
    memcpy(bytes, host, size);
    return ram_host_to_offset(host);
}

uint32_t x86_fetch_u8(X86DecodeContext &s) { return fetch(s, 1); }
uint32_t x86_fetch_u16(X86DecodeContext &s) { return fetch(s, 2); }
uint32_t x86_fetch_u32(X86DecodeContext &s) { return fetch(s, 4); }

uint32_t x86_fetch_imm(X86DecodeContext &s, int ot)
{
    return ot == SZ_BYTE ? fetch(s, 1) : ot == SZ_WORD ? fetch(s, 2) : fetch(s, 4);
}

void x86_register_opcodes(const X86OpcodeRow *rows, size_t count, const char *family)
{
    for (size_t i = 0; i < count; i++) {
        const X86OpcodeRow &row = rows[i];
        for (int b = row.first; b <= row.last; b++) {
            if (b >= X86_OPCODE_COUNT || always_illegal(b)) {
                fprintf(stderr, "orva: fatal: %s claims opcode 0x%03x, which is always undefined\n", family, b);
                abort();
            }
            if (opcode_table[b].handler) {
                fprintf(stderr, "orva: fatal: opcode 0x%03x is claimed by both %s and %s\n", b,
                        opcode_table[b].family, family);
                abort();
            }
            opcode_table[b] = {row.handler, family};
        }
    }
}

X86OpcodeHandler x86_opcode_handler(int b) { return b >= 0 && b < X86_OPCODE_COUNT ? opcode_table[b].handler : nullptr; }

const char *x86_opcode_family(int b)
{
    return b >= 0 && b < X86_OPCODE_COUNT ? opcode_table[b].family : nullptr;
}

void emit_illegal_opcode(X86DecodeContext &s, uint32_t pc_start)
{
    if (s.prefixes & PFX_LOCK) {
        emit_helper_call(HELPER_unlock);
        s.prefixes &= ~PFX_LOCK; // the common end must not unlock a second time
    }
    emit_exception(s, EXCP06_ILLOP, pc_start - s.cs_base);
}

// LOCK is defined only on the read-modify-write forms with a memory destination; on anything
// else the processor raises #UD. The ModRM byte is peeked, not consumed: the handler decodes it.
static bool lock_allowed(X86DecodeContext &s, int b)
{
    auto modrm = [&s] {
        const uint32_t save = s.pc;
        const int m = int(x86_fetch_u8(s));
        s.pc = save;
        return m;
    };
    auto memory_dest = [&](uint32_t reg_mask) {
        const int m = modrm();
        return (m >> 6) != 3 && (reg_mask >> ((m >> 3) & 7) & 1);
    };
    constexpr uint32_t ANY = 0xff;
    switch (b) {
    case 0x00: case 0x01: case 0x08: case 0x09: case 0x10: case 0x11: case 0x18: case 0x19:
    case 0x20: case 0x21: case 0x28: case 0x29: case 0x30: case 0x31: // ALU r/m, reg
    case 0x86: case 0x87:                                             // XCHG
    case 0x1ab: case 0x1b3: case 0x1bb:                               // BTS, BTR, BTC r/m, reg
    case 0x1b0: case 0x1b1: case 0x1c0: case 0x1c1:                   // CMPXCHG, XADD
        return memory_dest(ANY);
    case 0x80: case 0x81: case 0x82: case 0x83: // group 1 but CMP
        return memory_dest(0x7f);
    case 0xf6: case 0xf7: // NOT, NEG
        return memory_dest(0x0c);
    case 0xfe: case 0xff: // INC, DEC
        return memory_dest(0x03);
    case 0x1ba: // BTS, BTR, BTC r/m, imm8
        return memory_dest(0xe0);
    case 0x1c7: // CMPXCHG8B
        return memory_dest(0x02);
    case 0x120: case 0x122: // LOCK MOV CR0 is the CR8 alias where the model offers it
        return s.cpuid_ext_ecx & CPUID_EXT3_CR8LEGACY;
    default:
        return false;
    }
}

uint32_t x86_translate_instruction(X86DecodeContext &s, uint32_t pc)
{
    // Where this instruction's ops begin, so an instruction that turns out too long, or whose
    // bytes cannot be fetched yet, is replaced by what it must do instead.
    uint16_t *codes_mark = op_codes_ptr;
    uint32_t *params_mark = op_params_ptr;
    const int32_t cc_mark = s.static_cc_op, end_mark = s.end_state;

    if (log_mask & LOG_OP)
        tcg_emit_op(TCG_OP_DEBUG_INSN_START, pc);
    s.pc = pc;
    s.insn_pc = pc;
    s.insn_too_long = false;
    s.fetch_would_fault = false;
    s.override_seg = -1;
    a0_memo = -1;
    int32_t p = 0;
    int b;
    for (;;) {
        b = int(x86_fetch_u8(s));
        switch (b) {
        case 0xf3: p |= PFX_REPZ; continue;
        case 0xf2: p |= PFX_REPNZ; continue;
        case 0xf0: p |= PFX_LOCK; continue;
        case 0x66: p |= PFX_OPSIZE; continue;
        case 0x67: p |= PFX_ADDRSIZE; continue;
        case 0x26: s.override_seg = R_ES; continue;
        case 0x2e: s.override_seg = R_CS; continue;
        case 0x36: s.override_seg = R_SS; continue;
        case 0x3e: s.override_seg = R_DS; continue;
        case 0x64: s.override_seg = R_FS; continue;
        case 0x65: s.override_seg = R_GS; continue;
        default: break;
        }
        break;
    }
    s.op32 = s.code32 ^ ((p & PFX_OPSIZE) ? 1 : 0);
    s.addr32 = s.code32 ^ ((p & PFX_ADDRSIZE) ? 1 : 0);
    s.prefixes = p;

    if (!s.insn_too_long && !s.fetch_would_fault) {
        if (b == 0x0f)
            b = 0x100 | int(x86_fetch_u8(s));
        X86OpcodeHandler handler = x86_opcode_handler(b);
        bool lock_refused = false;
        if (p & PFX_LOCK) {
            const bool decodable = handler && !s.insn_too_long && !s.fetch_would_fault;
            if (decodable && lock_allowed(s, b) && !s.fetch_would_fault) {
                emit_helper_call(HELPER_lock);
            } else {
                lock_refused = true;
                s.prefixes &= ~PFX_LOCK; // nothing was locked, so nothing is unlocked
            }
        }
        if (!handler || lock_refused || s.insn_too_long || s.fetch_would_fault)
            emit_illegal_opcode(s, pc);
        else
            handler(s, b, pc);
    }

    if (s.insn_too_long || s.fetch_would_fault) {
        op_codes_ptr = codes_mark;
        op_params_ptr = params_mark;
        s.static_cc_op = cc_mark;
        s.end_state = end_mark;
        s.pop_esp_adjust = 0;
        if (s.fetch_would_fault) {
            // Leave the instruction to a block of its own, whose fetch then takes the fault.
            store_eip(pc - s.cs_base);
            emit_end_of_block(s);
            return pc;
        }
        emit_exception(s, EXCP0D_GPF, pc - s.cs_base);
        return s.pc;
    }
    if (s.prefixes & PFX_LOCK)
        emit_helper_call(HELPER_unlock);
    return s.pc;
}
