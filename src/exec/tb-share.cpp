// User code shared between virtual addresses: a shared library's page is mapped at another
// address in each process, and its blocks come out of the code generator the same for each but
// for the words that hold a guest address (EIPs stored at exits and before helpers, return
// addresses), the block's own address (exit values, its fields) and displacements to code
// outside the block (helpers, the epilogue). A block made from the same RAM with the same flags
// at a second address is compared with the first: where every byte that differs belongs to a
// 32-bit word that moved by exactly one of those three distances, those words are the block's
// relocations, and the blocks wanted at any further address are copies of the first with the
// words moved, made without translating. Where anything else differs the code is never shared.
//
// Only blocks that depend on nothing but their page's bytes and flags qualify: CPL-3, paged,
// CS base 0, code on one page, no called function made part of the block (the inlined PC thunk
// is one, and folds its address into later arithmetic), no checked entry (its soft-TLB slot is
// not linear in the address), no instruction limit, and made with no breakpoint, single-step or
// log that a copy would skip.
#include <cstring>
#include <vector>

#include "cpu-x86/cpu.h"
#include "exec/log.h"
#include "exec/perf-map.h"
#include "exec/softmmu.h"
#include "exec/tb-internal.h"

namespace {

enum ShareState : uint8_t { SHARE_FREE, SHARE_SEEN, SHARE_LEARNT, SHARE_NEVER };
enum RelocKind : uint32_t { RELOC_GUEST = 0, RELOC_BLOCK = 1, RELOC_HOST = 2 };

struct ShareEntry {
    uint32_t phys;   // RAM offset of the first guest byte
    uint32_t flags;
    uint32_t cflags;
    ShareState state;
    TranslatedBlock *source;  // the block copies are made from
    uint32_t code_size;       // its bytes of host code
    uint32_t reloc_start;     // its relocations in share_relocs: offset << 2 | kind
    uint32_t reloc_count;
};

// Direct-mapped: a new key takes the slot from the one there.
constexpr unsigned SHARE_BITS = 16;
ShareEntry share_table[1u << SHARE_BITS];
std::vector<uint32_t> share_relocs;
// Room for the relocations of about 100 000 blocks; the rest waits for the next flush.
constexpr size_t SHARE_RELOCS_MAX = 1u << 20;

ShareEntry &slot_of(uint32_t phys, uint32_t flags, uint32_t cflags)
{
    const uint32_t h = (phys * 0x9e3779b1u) ^ (flags * 0x85ebca6bu) ^ cflags;
    return share_table[(h * 0xc2b2ae35u) >> (32 - SHARE_BITS)];
}

bool key_is(const ShareEntry &e, uint32_t phys, uint32_t flags, uint32_t cflags)
{
    return e.state != SHARE_FREE && e.phys == phys && e.flags == flags && e.cflags == cflags;
}

uint32_t word_at(const uint8_t *p)
{
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

// Whether byte i of host code lies in the displacement of a direct jump, which chaining rewrites.
bool in_jump_field(const TranslatedBlock *tb, uint32_t i)
{
    for (uint16_t off : tb->jump_patch_offset)
        if (off != TB_NO_JUMP && i - off < 4)
            return true;
    return false;
}

// How far each kind of word (RelocKind order) moves from source's code to that of a block with
// this pc, record and host code.
struct Distances {
    uint32_t of[3];
};

Distances distances(const TranslatedBlock *source, uint32_t pc, const TranslatedBlock *record, const uint8_t *code)
{
    return {{pc - source->pc, uint32_t(uintptr_t(record) - uintptr_t(source)),
             uint32_t(uintptr_t(source->host_code) - uintptr_t(code))}};
}

// The records of the two blocks agree but for where they were made.
bool records_match(const TranslatedBlock *a, const TranslatedBlock *b, uint32_t dv)
{
    if (a->size != b->size || a->icount != b->icount || a->exit_guarded != b->exit_guarded ||
        memcmp(a->jump_return_offset, b->jump_return_offset, sizeof a->jump_return_offset) ||
        memcmp(a->jump_patch_offset, b->jump_patch_offset, sizeof a->jump_patch_offset))
        return false;
    for (int n = 0; n < TB_JUMP_SLOTS; n++)
        if (a->jump_target[n] == TB_NO_PAGE ? b->jump_target[n] != TB_NO_PAGE : b->jump_target[n] != a->jump_target[n] + dv)
            return false;
    return true;
}

} // namespace

// A differing byte lies in one of the four words that cover it, and where two of those words
// each move by one of the distances (a record distance shifted by a byte can equal a virtual
// one: both are multiples of the page size then) the difference cannot tell which word holds
// the address, so nothing is learnt.
bool tb_share_learn_relocs(const TranslatedBlock *source, const TranslatedBlock *made, uint32_t code_size,
                           std::vector<uint32_t> &out)
{
    const Distances moved = distances(source, made->pc, made, made->host_code);
    const uint8_t *a = source->host_code, *b = made->host_code;
    uint32_t covered = 0;  // bytes below are explained
    for (uint32_t i = 0; i < code_size; i++) {
        if (i < covered || a[i] == b[i] || in_jump_field(source, i))
            continue;
        int matches = 0;
        uint32_t reloc = 0;
        for (uint32_t p = i >= 3 ? i - 3 : 0; p <= i; p++) {
            if (p < covered || p + 4 > code_size)
                continue;
            const uint32_t d = word_at(b + p) - word_at(a + p);
            for (uint32_t kind = 0; kind < 3; kind++)
                if (d == moved.of[kind]) {
                    matches++;
                    reloc = p << 2 | kind;
                }
        }
        if (matches != 1)
            return false;
        out.push_back(reloc);
        covered = (reloc >> 2) + 4;
    }
    return true;
}

bool tb_share_candidate(const X86CPUState *cpu, uint32_t cs_base, uint32_t flags, uint32_t cflags)
{
    return (flags & HFLAG_CPL_MASK) == 3 && !(flags & X86_BLOCK_UNPAGED) && cs_base == 0 &&
           !(cflags & (CF_COUNT_MASK | CF_LAST_IO | CF_ONE_PAGE)) && !cpu->breakpoint_list.first &&
           !cpu->single_step_mode && !(log_mask && log_file);
}

TranslatedBlock *tb_share_copy(X86CPUState *cpu, uint32_t pc, uint32_t phys, uint32_t flags, uint32_t cflags)
{
    const ShareEntry &e = slot_of(phys, flags, cflags);
    if (!key_is(e, phys, flags, cflags) || e.state != SHARE_LEARNT || e.source->pc == pc)
        return nullptr;
    const TranslatedBlock *src = e.source;
    TranslatedBlock *tb = tb_alloc(pc);
    if (!tb)
        return nullptr;
    uint8_t *code = tb_cache.code_ptr;
    memcpy(code, src->host_code, e.code_size);
    const Distances moved = distances(src, pc, tb, code);
    for (uint32_t r = e.reloc_start; r < e.reloc_start + e.reloc_count; r++) {
        uint8_t *field = code + (share_relocs[r] >> 2);
        const uint32_t w = word_at(field) + moved.of[share_relocs[r] & 3];
        memcpy(field, &w, 4);
    }
    tb->host_code = code;
    tb->cs_base = src->cs_base;
    tb->flags = src->flags;
    tb->size = src->size;
    tb->cflags = src->cflags;
    tb->icount = src->icount;
    tb->exit_guarded = src->exit_guarded;
    memcpy(tb->jump_return_offset, src->jump_return_offset, sizeof tb->jump_return_offset);
    memcpy(tb->jump_patch_offset, src->jump_patch_offset, sizeof tb->jump_patch_offset);
    for (int n = 0; n < TB_JUMP_SLOTS; n++)
        tb->jump_target[n] = src->jump_target[n] == TB_NO_PAGE ? TB_NO_PAGE : src->jump_target[n] + moved.of[RELOC_GUEST];
    tb->entry_addend = uint32_t(cpu->tlb[x86_mmu_index(cpu)][tlb_index(pc)].addend);
    perf_map_note_block(code, e.code_size, pc);
    tb_code_taken(e.code_size);
    tb_cache.shared_copies++;
    // Linking resets the copied jumps, which the source may have chained.
    tb_link(tb, phys, TB_NO_PAGE);
    return tb;
}

void tb_share_note(TranslatedBlock *tb, uint32_t phys, uint32_t flags, uint32_t cflags, uint32_t code_size)
{
    if (tb->page_addr[1] != TB_NO_PAGE || tb->extra_size || tb->code_offset)
        return;
    ShareEntry &e = slot_of(phys, flags, cflags);
    if (!key_is(e, phys, flags, cflags)) {
        e = ShareEntry{phys, flags, cflags, SHARE_SEEN, tb, code_size, 0, 0};
        return;
    }
    if (e.state != SHARE_SEEN || e.source->pc == tb->pc)
        return;
    const TranslatedBlock *src = e.source;
    const Distances moved = distances(src, tb->pc, tb, tb->host_code);
    // The three distances must tell a word's kind apart; else the next address learns.
    if (moved.of[RELOC_GUEST] == moved.of[RELOC_BLOCK] || moved.of[RELOC_GUEST] == moved.of[RELOC_HOST] ||
        moved.of[RELOC_BLOCK] == moved.of[RELOC_HOST])
        return;
    if (code_size != e.code_size || !records_match(src, tb, moved.of[RELOC_GUEST])) {
        e.state = SHARE_NEVER;
        return;
    }
    if (share_relocs.size() + code_size / 4 > SHARE_RELOCS_MAX)
        return;
    const size_t start = share_relocs.size();
    if (!tb_share_learn_relocs(src, tb, code_size, share_relocs)) {
        share_relocs.resize(start);
        e.state = SHARE_NEVER;
        return;
    }
    e.state = SHARE_LEARNT;
    e.reloc_start = uint32_t(start);
    e.reloc_count = uint32_t(share_relocs.size() - start);
}

void tb_share_forget(const TranslatedBlock *tb)
{
    ShareEntry &e = slot_of(tb->page_addr[0] + (tb->pc & 0xfff), uint32_t(tb->flags), tb->cflags);
    if (e.state != SHARE_FREE && e.source == tb)
        e.state = SHARE_FREE;
}

void tb_share_flush()
{
    memset(share_table, 0, sizeof share_table);
    share_relocs.clear();
}

