// Page groups: the guest accesses of a block that go through one page memo with one base
// register, left unwritten between them or only moved by a constant (a function's frame through
// EBP, a structure's fields through a pointer, pushes and pops through ESP), all lie within a
// short span of where that register was at the first of them. One check at the first that the
// whole span lies on the memo's page under its read tag lets the others go straight through the
// memo's addend: no probe and no miss path of their own. Where every access has the first one's
// address and size (a read-modify-write, a variable read and then written back) the first's own
// probe is the check, with the write tag where the group stores, and two accesses make a group.
//
// A group with stores (or reads with write intent) among its accesses checks the memo's page for
// reads and writes alike (its rw_tag, a page only while both tags are that plain page) instead
// of the read tag: the page then takes writes as plain memory too, so none of them can fault or
// meet a page whose writes must be seen (code, dirty logging, I/O). Where the first access's
// page does not, the block is made again without groups and each access probes for itself, its
// fault at its own instruction. Nothing else may refill the memo between the group's accesses:
// another access through it with an address of another shape ends the group, and so do calls
// (a helper may flush the TLB) and labels and block ends (code after a label is reached from
// elsewhere), but not a branch to a side exit, past which the block goes on only from the
// branch. An access through another memo may come between: its miss path can empty this memo
// (a refill of the same page, a flush from a device), but emptying a memo keeps its addend,
// which still maps the page as the check found it (a TLB may hold a translation that long) into
// guest RAM, whose host memory stays; no code is made and no dirty logging starts while a block
// runs.
#include <cstring>

#include "tcg/tcg.h"

namespace {

constexpr int kMinAccesses = 3;   // below this the check costs about what it saves
// A group whose accesses all have the first one's address and size (a read-modify-write, a
// variable read and written back) needs no span check: the first access's own probe, with the
// write tag where the group stores, is the check, and a second access already gains by it.
constexpr int kMinExactAccesses = 2;
constexpr int kMaxAccesses = 32;
// The span's limit: a wider one lies across two pages more often, and a block whose group
// does is made again without groups.
constexpr int32_t kMaxSpan = 512;
// Accesses further than this from where their base was are left out of groups, so that the
// span arithmetic stays far from int32's ends (guest displacements and base moves take any
// value, and wrap as the guest's address arithmetic does).
constexpr int32_t kMaxDisp = 1 << 28;

// a + b as the guest's 32-bit arithmetic has it.
inline int32_t wrapping_add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline bool near_base(int32_t disp) { return disp >= -kMaxDisp && disp <= kMaxDisp; }

// One memo's group being collected.
struct Candidate {
    int base = -1; // the global the addresses are made from, -1: none
    int count = 0; // its accesses, the first one first
    bool writes = false; // some access stores (or reads with write intent)
    bool first_writes = false; // the first one does
    bool exact = false; // every access has the first one's address and size
    // lowest displacement, and highest displacement plus size minus one, from where the base was
    // at the first access; shift: how far it has moved since (a push or pop moves ESP)
    int32_t lo = 0, hi = 0, shift = 0;
    int16_t ops[kMaxAccesses];
    int32_t disps[kMaxAccesses];
};

// A memo of one MMU mode: the memo field (1-16) and the mode (0 or 1).
constexpr int kKeys = 2 * TCG_MEMO_SLOTS;

struct Pass {
    TcgState *s;
    Candidate groups[kKeys];
    uint32_t active = 0;   // the keys whose candidate has a base
    uint64_t bases = 0;    // globals (the first 64) that some candidate is made from
    // What the pass knows of each temporary, valid where the stamp is this pass's.
    uint32_t stamp;
    uint32_t const_stamp[TCG_MAX_TEMPS], const_value[TCG_MAX_TEMPS];
    // a temporary holding a global plus a constant: that global and the constant
    uint32_t sum_stamp[TCG_MAX_TEMPS];
    int sum_base[TCG_MAX_TEMPS];
    int32_t sum_disp[TCG_MAX_TEMPS];
    // the temporaries holding such a sum, to forget when their base is written
    static constexpr int kSums = 8;
    int sums[kSums];
    int nb_sums = 0;
};

// Records that t holds base + disp (nothing when the list is full of live sums).
void note_sum(Pass &p, int t, int base, int32_t disp)
{
    if (p.nb_sums == Pass::kSums) {
        int n = 0;
        for (int k = 0; k < p.nb_sums; k++)
            if (p.sum_stamp[p.sums[k]] == p.stamp)
                p.sums[n++] = p.sums[k];
        p.nb_sums = n;
        if (n == Pass::kSums)
            return;
    }
    p.sum_stamp[t] = p.stamp;
    p.sum_base[t] = base;
    p.sum_disp[t] = disp;
    p.sums[p.nb_sums++] = t;
}

static_assert(kKeys <= 32);

// Forgets what the pass knew of every temporary.
void next_stamp(Pass &p)
{
    if (++p.stamp == 0) {
        memset(p.const_stamp, 0, sizeof(p.const_stamp));
        memset(p.sum_stamp, 0, sizeof(p.sum_stamp));
        p.stamp = 1;
    }
    p.nb_sums = 0;
}

// The bases of the candidates being collected, after one ended.
void recompute_bases(Pass &p)
{
    p.bases = 0;
    for (uint32_t a = p.active; a; a &= a - 1) {
        const int base = p.groups[__builtin_ctz(a)].base;
        if (base < 64)
            p.bases |= uint64_t(1) << base;
    }
}

// Ends a candidate: a group when it has enough accesses.
void close(Pass &p, Candidate &c)
{
    if (c.base < 0)
        return;
    if (c.count >= (c.exact ? kMinExactAccesses : kMinAccesses)) {
        TcgState *s = p.s;
        const int32_t first = c.disps[0];
        s->page_group[c.ops[0]] = {.role = TCG_GROUP_FIRST, .writes = c.writes, .first_writes = c.first_writes,
                                   .exact = c.exact,
                                   .below = static_cast<int16_t>(first - c.lo),
                                   .above = static_cast<int16_t>(c.hi - first)};
        for (int k = 1; k < c.count; k++)
            s->page_group[c.ops[k]] = {.role = TCG_GROUP_MEMBER, .writes = false, .first_writes = false,
                                       .exact = false, .below = 0, .above = 0};
        s->nb_page_groups++;
    }
    c.base = -1;
    c.count = 0;
    c.writes = c.first_writes = false;
    p.active &= ~(1u << (&c - p.groups));
    recompute_bases(p);
}

void close_all(Pass &p)
{
    while (p.active)
        close(p, p.groups[__builtin_ctz(p.active)]);
}

// Temporary t gets a new value: what was known of it goes, and so does every candidate and
// sum made from it; but where the value is t moved by a known constant (moved), t's
// candidates go on, their displacements counted from where it was.
void written_global(Pass &p, int t, const int32_t *moved);

inline void written(Pass &p, int t, const int32_t *moved = nullptr)
{
    p.const_stamp[t] = 0;
    p.sum_stamp[t] = 0;
    if (t < p.s->nb_globals) // bases are globals
        written_global(p, t, moved);
}

void written_global(Pass &p, int t, const int32_t *moved)
{
    if (t >= 64 || ((p.bases >> t) & 1)) {
        for (uint32_t a = p.active; a; a &= a - 1) {
            Candidate &c = p.groups[__builtin_ctz(a)];
            if (c.base != t)
                continue;
            if (moved)
                c.shift = wrapping_add(c.shift, *moved);
            else
                close(p, c);
        }
    }
    for (int k = 0; k < p.nb_sums;) {
        const int u = p.sums[k];
        if (p.sum_stamp[u] == p.stamp && p.sum_base[u] == t)
            p.sum_stamp[u] = 0;
        if (p.sum_stamp[u] != p.stamp)
            p.sums[k] = p.sums[--p.nb_sums];
        else
            k++;
    }
}

bool is_plain_global(const TcgState *s, int t)
{
    return t < s->nb_globals && !(s->temps[t].flags & TCG_TEMP_FIXED_REG) && s->temps[t].base_type == 0;
}

// What temporary t holds as a global plus a constant, if the pass knows.
bool sum_of(const Pass &p, int t, int &base, int32_t &disp)
{
    if (is_plain_global(p.s, t)) {
        base = t;
        disp = 0;
        return true;
    }
    if (p.sum_stamp[t] != p.stamp)
        return false;
    base = p.sum_base[t];
    disp = p.sum_disp[t];
    return true;
}

void note_access(Pass &p, int i, int opc, const uint32_t *args)
{
    const TcgOpInfo &def = tcg_op_defs[opc];
    const uint32_t mem = args[def.outputs + def.inputs];
    const int slot = static_cast<int>((mem & TCG_MEM_MEMO_FIELD) >> TCG_MEM_MEMO_SHIFT);
    const uint32_t mode = mem & TCG_MEM_INDEX_MASK;
    if (slot == 0 || mode > 1)
        return;
    Candidate &c = p.groups[(slot - 1) * 2 + static_cast<int>(mode)];
    const int addr = static_cast<int>(args[tcg_guest_access_addr_arg(opc)]);
    int base = -1;
    int32_t disp = 0;
    if (!sum_of(p, addr, base, disp) || !near_base(disp)) {
        close(p, c); // an address of another shape refills the memo
        return;
    }
    const bool plain_load = guest_access_is_load(opc) && !(mem & TCG_MEM_WRITE_INTENT);
    const int32_t from_first = wrapping_add(disp, c.shift); // from where the base was at the first access
    if (c.base == base && near_base(from_first)) {
        const int32_t last = from_first + (1 << guest_access_size(opc)) - 1;
        const int32_t lo = from_first < c.lo ? from_first : c.lo, hi = last > c.hi ? last : c.hi;
        if (hi - lo < kMaxSpan && c.count < kMaxAccesses) {
            c.exact = c.exact && from_first == c.lo && last == c.hi;
            c.lo = lo;
            c.hi = hi;
            c.ops[c.count] = static_cast<int16_t>(i);
            c.disps[c.count++] = from_first;
            c.writes |= !plain_load;
            return;
        }
    }
    close(p, c);
    // the group starts here: the check's refill is this access's own
    p.active |= 1u << (&c - p.groups);
    if (base < 64)
        p.bases |= uint64_t(1) << base;
    c.base = base;
    c.count = 1;
    c.ops[0] = static_cast<int16_t>(i);
    c.disps[0] = disp;
    c.lo = disp;
    c.hi = disp + (1 << guest_access_size(opc)) - 1;
    c.shift = 0;
    c.writes = c.first_writes = !plain_load;
    c.exact = true;
}

Pass pass;

} // namespace

void tcg_find_page_groups(TcgState *s)
{
    s->nb_page_groups = 0;
    // The pass runs after the optimizer, which counted the accesses through a memo and the
    // branches to each label, and before liveness (which takes a group's later accesses for
    // ones that cannot fault).
    if (!s->page_groups_enabled || !s->guest.memo_offset || !s->guest.page_group_fill ||
        s->nb_memo_accesses < kMinExactAccesses)
        return;
    const uint8_t *label_refs = s->label_refs;
    Pass &p = pass;
    p.s = s;
    next_stamp(p);
    const uint32_t *args = op_params;
    // Past the last access through a memo no group grows: what the walk would still see only
    // ends the groups, which the close at the end does as well.
    const int nb_ops = s->last_memo_access + 1;
    for (int i = 0; i < nb_ops; args += tcg_op_words(op_codes[i], args), i++) {
        const int opc = op_codes[i];
        const TcgOpInfo &def = tcg_op_defs[opc];
        if (tcg_is_nop(opc))
            continue;
        if (tcg_is_brcond(opc) && s->labels[tcg_branch_label(opc, args)].side_exit &&
            label_refs[tcg_branch_label(opc, args)] == 1) {
            // A side exit leaves the block; the code after it is reached only through it. Its
            // temporaries end there, the groups go on.
            next_stamp(p);
            continue;
        }
        if (opc == TCG_OP_SET_LABEL || opc == TCG_OP_CALL || (def.flags & TCG_OPF_BB_END)) {
            close_all(p);
            // what the pass knew may not hold on the other ways into a label or after a call
            next_stamp(p);
            continue;
        }
        if (tcg_is_guest_access(opc))
            note_access(p, i, opc, args);
        // a copy of a global or of such a sum, or a constant added to one, is a sum too
        int sum_base = -1;
        int32_t sum_disp = 0;
        const bool adds_constant = opc == TCG_OP_ADD_I32 && p.const_stamp[args[2]] == p.stamp;
        if ((opc == TCG_OP_MOV_I32 || adds_constant) && !is_plain_global(s, static_cast<int>(args[0])) &&
            sum_of(p, static_cast<int>(args[1]), sum_base, sum_disp) && adds_constant)
            sum_disp = wrapping_add(sum_disp, static_cast<int32_t>(p.const_value[args[2]]));
        // a base global moved by a constant: a copy of its own sum, or an add or subtract of one
        int32_t moved = 0;
        bool moves = false;
        if (def.outputs == 1 && is_plain_global(s, static_cast<int>(args[0]))) {
            const int t = static_cast<int>(args[0]);
            int b;
            int32_t d;
            if (opc == TCG_OP_MOV_I32 && sum_of(p, static_cast<int>(args[1]), b, d) && b == t) {
                moves = true;
                moved = d;
            } else if ((opc == TCG_OP_ADD_I32 || opc == TCG_OP_SUB_I32) && static_cast<int>(args[1]) == t &&
                       p.const_stamp[args[2]] == p.stamp) {
                moves = true;
                moved = static_cast<int32_t>(opc == TCG_OP_ADD_I32 ? p.const_value[args[2]] : 0u - p.const_value[args[2]]);
            }
        }
        for (int k = 0; k < def.outputs; k++)
            written(p, static_cast<int>(args[k]), moves ? &moved : nullptr);
        if (opc == TCG_OP_MOVI_I32) {
            p.const_stamp[args[0]] = p.stamp;
            p.const_value[args[0]] = args[1];
        } else if (sum_base >= 0) {
            note_sum(p, static_cast<int>(args[0]), sum_base, sum_disp);
        }
    }
    close_all(p);
}
