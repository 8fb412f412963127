// Page groups against the host CPU: three or more accesses through one base register within a
// short span share one check of the span at the first of them (two where they share one address
// and size: the first one's probe is then the check). Where the span lies on
// one page the later ones go straight through the memo; where it reaches onto a second page, or
// onto a page the group cannot use as plain memory (a store among them needs it writable, and
// not holding code), the block is made again without groups and the loads, the stores and their
// faults come out as the hardware's.
#include "cpu-x86/cpu.h"
#include "exec/tb.h"
#include "harness.h"
#include "integer-flags.h"

namespace {

// Frame-style loads through EBP with a store into the span between them (EBP - 12 to EBP + 7).
#define FRAME_LOADS                                                                                  \
    "mov eax, [ebp - 8]\n\tmov ecx, [ebp + 4]\n\tmov [ebp - 4], edx\n\tmov edx, [ebp - 4]\n\t"         \
    "add eax, [ebp]\n\tmovzx edi, word ptr [ebp + 6]\n\tmov esi, [ebp - 12]"
HARNESS_SNIPPET(frame_loads, FRAME_LOADS);
// The same in a block of its own, after a block that stores twice to the span's lowest or
// highest byte (the first store fills the TLB for writing, the page dirty, the second EBP's memo)
// and ends at a CALL: the group's check meets a memo that holds that byte's page, for reads and
// writes alike.
#define AFTER_STORES(at) "mov byte ptr [ebp " at "], 0x5a\n\tmov byte ptr [ebp " at "], 0xa5\n\tcall 1f\n1:\tadd esp, 4\n\t"
HARNESS_SNIPPET(frame_after_low_byte, AFTER_STORES("- 12") FRAME_LOADS);
HARNESS_SNIPPET(frame_after_high_byte, AFTER_STORES("+ 7") FRAME_LOADS);
HARNESS_SNIPPET(frame_loop,
                "mov ebx, 8\n1:\n\tmov eax, [ebp - 8]\n\tmov ecx, [ebp + 4]\n\tadd eax, [ebp]\n\t"
                "add ecx, [ebp - 12]\n\tdec ebx\n\tjnz 1b");
// Field loads through EBX, the base moved on a page each turn: the memo misses every turn.
HARNESS_SNIPPET(walk_pages,
                "mov edi, 3\n1:\n\tmov eax, [ebx]\n\tadd eax, [ebx + 8]\n\tadd eax, [ebx + 16]\n\t"
                "mov [ebx + 4], eax\n\tadd esi, eax\n\tadd ebx, 0x1000\n\tdec edi\n\tjnz 1b");
// Values held in registers across the loads through ECX: one of them in the host's ECX, which
// the fill routine's call clobbers.
HARNESS_SNIPPET(held_across_fill,
                "mov eax, [esp]\n\tmov ebx, [esp + 4]\n\tmov edx, [esp + 8]\n\tmov esi, [ecx]\n\t"
                "add esi, [ecx + 4]\n\tadd esi, [ecx + 8]\n\tadd eax, ebx\n\tadd eax, edx\n\tadd eax, ecx");
// Loads from a read-only page, then a store into the span: the store faults at its own
// instruction, after the loads.
HARNESS_SNIPPET(loads_then_store,
                "mov eax, [ebx]\n\tmov ecx, [ebx + 4]\n\tmov edx, [ebx + 8]\n\tmov [ebx + 12], eax\n\t"
                "mov esi, [ebx + 16]");

// Loads and stores through EBX into the code just ahead (EDI holds the code's address, unknown
// while translating): the store rewrites the immediate of the MOV it then runs.
HARNESS_SNIPPET(group_store_into_code,
                "lea ebx, [edi + 1f - harness_snippet_group_store_into_code_begin]\n\t"
                "mov eax, [ebx]\n\tmov ecx, [ebx + 4]\n\tmov edx, [ebx + 8]\n\t"
                "mov dword ptr [ebx + 1], 0x42424242\n\tmov esi, [ebx + 12]\n\t"
                "1: mov eax, 0x11111111\n\tinc ecx\n\t.fill 12, 1, 0x90");
// A group's stores (the routine at 2:) onto the second code page while it holds no code, so that
// its memo takes the page for reads and writes; then code on that page runs, and the same
// group's stores rewrite it: they must meet the code now there (EDI holds the code's address).
HARNESS_SNIPPET(group_store_onto_fresh_code,
                "lea ebx, [edi + 0x1000]\n\tmov dword ptr [ebx + 0x800], 0\n\t"
                "mov eax, 0x90c3c031\n\tcall 2f\n\tcall ebx\n\t"          // xor eax, eax; ret
                "mov eax, 0x90c307b0\n\tcall 2f\n\tcall ebx\n\tjmp 3f\n"  // mov al, 7; ret
                "2: mov ecx, [ebx + 8]\n\tmov [ebx], eax\n\tmov [ebx + 4], ecx\n\tmov edx, [ebx + 12]\n\tret\n"
                "3: inc esi");
// Read-modify-write instructions among a frame's loads, in a loop.
HARNESS_SNIPPET(frame_updates,
                "mov ebx, 5\n1:\n\tmov eax, [ebp - 8]\n\tadd [ebp - 4], eax\n\tmov ecx, [ebp + 4]\n\t"
                "inc dword ptr [ebp]\n\tsub ecx, [ebp - 4]\n\tmov [ebp + 8], ecx\n\tdec ebx\n\tjnz 1b");

// A frame's accesses starting with a store: the check's refill is the store's.
HARNESS_SNIPPET(store_first,
                "mov [ebp - 8], eax\n\tmov ecx, [ebp + 4]\n\tmov [ebp], ecx\n\tmov edx, [ebp - 8]\n\t"
                "mov esi, [ebp - 12]");

// A group that starts with a store of its own base (a list head pointed at itself): its address
// is then a register of its own, not the base with a displacement, and it must outlive the fill
// routine's call that the group's first check makes.
HARNESS_SNIPPET(store_base_first,
                "add esi, edi\n\tadd ebp, ecx\n\tadd edi, ebp\n\t"
                "mov [ebx + 0x184], ebx\n\tmov [ebx + 0xc], ecx\n\tmov [ebx + 0x10], ecx\n\t"
                "mov eax, [ebx + 0x184]\n\tadd eax, [ebx + 0x10]\n\tadd eax, esi\n\tadd eax, ebp\n\tadd eax, edi");

// A frame's accesses on both sides of a forward branch the block runs on past (EDX decides it).
HARNESS_SNIPPET(group_past_branch,
                "mov eax, [ebp - 8]\n\tmov ecx, [ebp + 4]\n\ttest edx, edx\n\tjz 1f\n\t"
                "add eax, [ebp]\n\tmov [ebp - 4], eax\n\tmov esi, [ebp - 12]\n1:\n\tinc edi");

// Pushes, stack loads and stores, and pops: ESP moves between the group's accesses.
HARNESS_SNIPPET(push_pop,
                "push ebp\n\tpush edi\n\tpush esi\n\tmov eax, [esp + 12]\n\tsub esp, 8\n\tmov [esp], eax\n\t"
                "mov [esp + 4], ecx\n\tmov edx, [esp + 16]\n\tadd esp, 8\n\tpop esi\n\tpop edi\n\tpop ebx");

// Accesses that share one address and size: a read-modify-write through EBX, a load and its
// store back through ESI, a byte read-modify-write through EDI, each a group of its own. Before
// them two loads through ESI, each followed by a helper's call (a division; a compare then sets
// the flags it leaves undefined), have filled the TLB and then ESI's memo for reading.
HARNESS_SNIPPET(same_address,
                "mov edx, [esi + 8]\n\tmov eax, 100\n\txor edx, edx\n\tmov ecx, 7\n\tdiv ecx\n\t"
                "add eax, [esi + 12]\n\txor edx, edx\n\tdiv ecx\n\tcmp ecx, eax\n\t"
                "add [ebx], eax\n\tmov ecx, [esi]\n\tadd ecx, 5\n\tmov [esi], ecx\n\tinc byte ptr [edi]\n\t"
                "mov edx, [ebx]");
// A read-modify-write of the immediate of the MOV it then runs (EDI holds the code's address).
HARNESS_SNIPPET(same_address_into_code,
                "lea ebx, [edi + 1f + 1 - harness_snippet_same_address_into_code_begin]\n\t"
                "add dword ptr [ebx], 0x01010101\n\t1: mov eax, 0x11111111\n\tinc ecx\n\t.fill 12, 1, 0x90");

// Flag-setting instructions between a frame group's accesses, whose flags the next one replaces,
// then a load through EBX that faults where EBX points at the hole: the flags and registers at
// the fault are those after the ADD just before it, though what follows the load replaces them.
HARNESS_SNIPPET(flags_between_accesses,
                "add eax, [ebp - 8]\n\tmov [ebp - 4], eax\n\tsub ecx, [ebp + 4]\n\tmov [ebp], ecx\n\t"
                "adc edx, esi\n\tmov [ebp + 8], edx\n\tadd edx, esi\n\tmov edi, [ebx]\n\tmov edx, 5\n\t"
                "xor esi, esi");

// A frame group whose accesses go through edx's memo addend, with EDX's own values (a MUL's high
// half, a division's remainder after a helper's call, a CDQ) and every other register live
// between them, so that edx is given to the guest's values and taken back in the meantime.
HARNESS_SNIPPET(edx_between_accesses,
                "mov eax, [ebp - 8]\n\tmov ecx, [ebp + 4]\n\tor ecx, 1\n\tmul ecx\n\tmov [ebp - 4], eax\n\t"
                "add edx, [ebp]\n\tmov esi, [ebp - 12]\n\tmov [ebp + 8], edx\n\txor edx, edx\n\tdiv ecx\n\t"
                "mov ebx, [ebp - 4]\n\tmov [ebp + 12], edx\n\tcdq\n\tadd edx, [ebp - 8]\n\tmov edi, [ebp + 8]\n\t"
                "mov [ebp - 16], edx\n\tadd eax, ebx\n\tadd esi, edi\n\tmov [ebp - 8], esi\n\tmov edx, [ebp]");

TEST(PageGroups, GuestValuesInEdxBetweenAGroupsAccessesAgreeWithTheHost)
{
    HarnessCase plain{.name = "frame on one page", .code = edx_between_accesses};
    HarnessCase paged{.name = "frame on one page, paging", .code = edx_between_accesses, .paging = true};
    HarnessCase across{.name = "frame across a page boundary", .code = edx_between_accesses};
    across.regs.ebp = HARNESS_DATA + 0x2008;
    HarnessCase readonly{.name = "frame on the read-only page", .code = edx_between_accesses, .paging = true};
    readonly.regs.ebp = HARNESS_READONLY + 0x40;
    const HarnessCase cases[] = {plain, paged, across, readonly};
    harness_expect_all(cases);
}

// Displacements at both ends of the 32-bit range and a base moved twice by almost 2^31: the
// addresses wrap onto the data region, as the guest's address arithmetic does (EBX starts 2^31
// above it).
HARNESS_SNIPPET(far_displacements,
                "mov eax, [ebx - 0x80000000]\n\tmov ecx, [ebx + 0x7ffffffc]\n\tadd eax, [ebx + 0x7ffffff8]\n\t"
                "add ebx, 0x7fffffff\n\tadd ecx, [ebx + 1]\n\tadd ebx, 0x7fffffff\n\tadd eax, [ebx - 0x7ffffffe]\n\t"
                "mov [ebx + 0x7ffffffe], ecx\n\tadd ecx, [ebx - 0x7ffffffa]\n\tmovq xmm1, qword ptr [ebx + 0x7ffffff2]\n\t"
                "movq qword ptr [ebx - 0x7fffffe6], xmm1");

TEST(PageGroups, AccessesAtDisplacementsThatWrapAgreeWithTheHost)
{
    HarnessCase plain{.name = "wrapping displacements", .code = far_displacements};
    plain.regs.ebx = HARNESS_DATA + 0x100 + 0x80000000u;
    HarnessCase paged = plain;
    paged.name = "wrapping displacements, paging";
    paged.paging = true;
    const HarnessCase cases[] = {plain, paged};
    harness_expect_all(cases);
}

TEST(PageGroups, FlagsBetweenAGroupsAccessesAgreeWithTheHostAtALaterFault)
{
    HarnessCase plain{.name = "no fault", .code = flags_between_accesses};
    HarnessCase fault{.name = "a fault after the group", .code = flags_between_accesses, .paging = true};
    fault.regs.ebx = HARNESS_HOLE;
    for (uint32_t flags_in : {0u, FL_C}) {
        plain.eflags = fault.eflags = flags_in;
        const HarnessCase cases[] = {plain, fault};
        harness_expect_all(cases);
    }
}

TEST(PageGroups, AccessesAtOneAddressAgreeWithTheHost)
{
    auto with = [](const char *name, bool paging, uint32_t ebx, uint32_t esi, uint32_t edi) {
        HarnessCase c{.name = name, .code = same_address, .paging = paging};
        c.regs.ebx = ebx;
        c.regs.esi = esi;
        c.regs.edi = edi;
        return c;
    };
    constexpr uint32_t D = HARNESS_DATA;
    HarnessCase into_code{.name = "a read-modify-write of the code that runs next", .code = same_address_into_code};
    into_code.regs.edi = HARNESS_CODE;
    const HarnessCase cases[] = {
        with("one page each", false, D + 0x100, D + 0x300, D + 0x500),
        with("one page each, paging", true, D + 0x100, D + 0x300, D + 0x500),
        with("unaligned within a page", true, D + 0x101, D + 0x303, D + 0x505),
        with("across page boundaries", false, D + 0x1ffe, D + 0x2ffd, D + 0x3fff),
        with("across page boundaries, paging", true, D + 0x1ffe, D + 0x2ffd, D + 0x3fff),
        with("a read-modify-write of the read-only page", true, HARNESS_READONLY + 0x40, D + 0x300, D + 0x500),
        with("a load and its store back on the read-only page", true, D + 0x100, HARNESS_READONLY + 0x40,
             D + 0x500),
        with("onto the read-only page from the page below", true, D + 0x100, HARNESS_READONLY - 2, D + 0x500),
        into_code,
    };
    harness_expect_all(cases);
}

TEST(PageGroups, LoadsThroughOneBaseAgreeWithTheHost)
{
    HarnessCase plain{.name = "frame on one page", .code = frame_loads};
    HarnessCase across{.name = "frame across a page boundary", .code = frame_loads};
    across.regs.ebp = HARNESS_DATA + 0x2004;
    HarnessCase into_readonly{.name = "frame reaching onto the read-only page", .code = frame_loads,
                              .paging = true};
    into_readonly.regs.ebp = HARNESS_READONLY - 2;
    HarnessCase walk{.name = "base moved a page each turn", .code = walk_pages};
    walk.regs.ebx = HARNESS_DATA + 0x1f00;
    HarnessCase paged_walk{.name = "base moved a page each turn, paging", .code = walk_pages, .paging = true};
    paged_walk.regs.ebx = HARNESS_DATA + 0x3020;
    HarnessCase paged_walk_ecx{.name = "values held across the fill, paging", .code = held_across_fill,
                               .paging = true};
    paged_walk_ecx.regs.ecx = HARNESS_DATA + 0x5040;
    HarnessCase readonly_store{.name = "store to the read-only page after loads", .code = loads_then_store,
                               .paging = true};
    readonly_store.regs.ebx = HARNESS_READONLY + 0x40;
    HarnessCase readonly_across{.name = "loads across into the read-only page, then its store",
                                .code = loads_then_store, .paging = true};
    readonly_across.regs.ebx = HARNESS_READONLY - 8;
    HarnessCase into_code{.name = "a store into the code that runs next", .code = group_store_into_code};
    into_code.regs.edi = HARNESS_CODE;
    HarnessCase onto_fresh_code{.name = "stores onto a page after its code ran", .code = group_store_onto_fresh_code};
    onto_fresh_code.regs.edi = HARNESS_CODE;
    HarnessCase updates{.name = "read-modify-writes of a frame", .code = frame_updates};
    HarnessCase paged_updates{.name = "read-modify-writes of a frame, paging", .code = frame_updates,
                              .paging = true};
    HarnessCase readonly_updates{.name = "read-modify-writes of the read-only page", .code = frame_updates,
                                 .paging = true};
    readonly_updates.regs.ebp = HARNESS_READONLY + 0x40;
    HarnessCase store_first_plain{.name = "a group that starts with a store", .code = store_first};
    HarnessCase store_first_paged{.name = "a group that starts with a store, paging", .code = store_first,
                                  .paging = true};
    HarnessCase store_first_readonly{.name = "a group that starts with a store to the read-only page",
                                     .code = store_first, .paging = true};
    store_first_readonly.regs.ebp = HARNESS_READONLY + 0x40;
    HarnessCase store_first_across{.name = "a group that starts with a store, across a page boundary",
                                   .code = store_first};
    store_first_across.regs.ebp = HARNESS_DATA + 0x2008;
    HarnessCase base_first_plain{.name = "a group that starts with a store of its base", .code = store_base_first};
    HarnessCase base_first_paged{.name = "a group that starts with a store of its base, paging",
                                 .code = store_base_first, .paging = true};
    HarnessCase base_first_readonly{.name = "a group that starts with a store of its base to the read-only page",
                                    .code = store_base_first, .paging = true};
    base_first_readonly.regs.ebx = HARNESS_READONLY + 0x40;
    HarnessCase past_branch{.name = "a group past a forward branch not taken", .code = group_past_branch};
    HarnessCase past_branch_taken{.name = "a group past a forward branch taken", .code = group_past_branch};
    past_branch_taken.regs.edx = 0;
    HarnessCase past_branch_readonly{.name = "a group past a branch, its store to the read-only page",
                                     .code = group_past_branch, .paging = true};
    past_branch_readonly.regs.ebp = HARNESS_READONLY + 0x40;
    HarnessCase pushes{.name = "pushes and pops", .code = push_pop};
    HarnessCase paged_pushes{.name = "pushes and pops, paging", .code = push_pop, .paging = true};
    HarnessCase pushes_across{.name = "pushes onto the page below, paging", .code = push_pop, .paging = true};
    pushes_across.regs.esp = HARNESS_DATA + 0x2008;
    const HarnessCase cases[] = {pushes,          paged_pushes,      pushes_across,
                                 past_branch,     past_branch_taken, past_branch_readonly,
                                 plain,           across,          into_readonly,      walk,
                                 paged_walk,      paged_walk_ecx,  readonly_store,     readonly_across,
                                 into_code,       onto_fresh_code,   updates,         paged_updates,      readonly_updates,
                                 store_first_plain, store_first_paged, store_first_readonly, store_first_across,
                                 base_first_plain,  base_first_paged,  base_first_readonly};
    harness_expect_all(cases);
}

TEST(PageGroups, ASpanOnTwoPagesMakesTheBlockAgainWithoutGroups)
{
    HarnessCase plain{.name = "frame on one page", .code = frame_loads};
    uint32_t remakes = tb_cache.page_group_remakes;
    HarnessResult r = harness_run_engine(plain);
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(tb_cache.page_group_remakes, remakes) << "the span on one page keeps the group";

    HarnessCase across{.name = "frame across a page boundary", .code = frame_loads};
    across.regs.ebp = HARNESS_DATA + 0x2004;
    r = harness_run_engine(across);
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(tb_cache.page_group_remakes, remakes + 1) << "the group's span was found on two pages";

    // The span at either end of a page and one byte past it, met by the group's check while the
    // memo holds the page of the span's lowest or of its highest byte: a span that reaches the
    // page's last byte, or starts at its first, is on the page; one a byte further is not.
    const struct {
        uint32_t ebp;
        bool on_one_page;
    } edges[] = {{HARNESS_DATA + 0x2000 - 8, true},  {HARNESS_DATA + 0x2000 - 7, false},
                 {HARNESS_DATA + 0x1000 + 12, true}, {HARNESS_DATA + 0x1000 + 11, false}};
    for (const Snippet *code : {&frame_after_low_byte, &frame_after_high_byte})
        for (const auto &edge : edges) {
            HarnessCase c{.name = code->name, .code = *code, .paging = true}; // stores fill the memo
            c.regs.ebp = edge.ebp;
            remakes = tb_cache.page_group_remakes;
            r = harness_run_engine(c);
            ASSERT_EQ(r.vector, -1);
            EXPECT_EQ(tb_cache.page_group_remakes == remakes, edge.on_one_page)
                << code->name << " ebp=" << std::hex << edge.ebp;
            EXPECT_TRUE(harness_check(c)) << code->name << " ebp=" << std::hex << edge.ebp;
        }

    // Eight turns of a loop over such a frame: the block is made again once (and its copy from
    // the loop's start, where the run goes on, once), not on every turn.
    HarnessCase turns{.name = "eight turns across a page boundary", .code = frame_loop};
    turns.regs.ebp = HARNESS_DATA + 0x2004;
    remakes = tb_cache.page_group_remakes;
    r = harness_run_engine(turns);
    ASSERT_EQ(r.vector, -1);
    EXPECT_GE(tb_cache.page_group_remakes, remakes + 1);
    EXPECT_LE(tb_cache.page_group_remakes, remakes + 2);
}

} // namespace
