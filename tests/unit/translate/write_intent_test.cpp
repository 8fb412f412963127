// Faults of read-modify-write instructions against the host CPU: on a page that is not present
// or present but read-only, every instruction that writes its memory operand faults with the
// write bit in the error code before it reads or writes anything, while instructions that only
// read the operand fault with the read error code and read a read-only page as usual.
#include <cstring>
#include <string>
#include <utility>

#include "cpu-x86/cpu.h"
#include "harness.h"

namespace {

// The snippets address their operand through EBX.
HARNESS_SNIPPET(add_mem, "add dword ptr [ebx], eax");
HARNESS_SNIPPET(or_imm8, "or byte ptr [ebx], 0x41");
HARNESS_SNIPPET(adc_imm16, "adc word ptr [ebx], 0x1234");
HARNESS_SNIPPET(sbb_simm8, "sbb dword ptr [ebx], -3");
HARNESS_SNIPPET(and_mem8, "and byte ptr [ebx], cl");
HARNESS_SNIPPET(sub_mem16, "sub word ptr [ebx], dx");
HARNESS_SNIPPET(xor_mem, "xor dword ptr [ebx], ecx");
HARNESS_SNIPPET(lock_add, "lock add dword ptr [ebx], eax");
HARNESS_SNIPPET(not_mem, "not dword ptr [ebx]");
HARNESS_SNIPPET(neg_mem8, "neg byte ptr [ebx]");
HARNESS_SNIPPET(inc_mem, "inc dword ptr [ebx]");
HARNESS_SNIPPET(dec_mem8, "dec byte ptr [ebx]");
HARNESS_SNIPPET(inc_mem16, "inc word ptr [ebx]");
HARNESS_SNIPPET(shl_one, "shl dword ptr [ebx], 1");
HARNESS_SNIPPET(shr_cl, "shr dword ptr [ebx], cl");
HARNESS_SNIPPET(sar_imm16, "sar word ptr [ebx], 3");
HARNESS_SNIPPET(rol_cl8, "rol byte ptr [ebx], cl");
HARNESS_SNIPPET(ror_imm, "ror dword ptr [ebx], 5");
HARNESS_SNIPPET(rcl_one16, "rcl word ptr [ebx], 1");
HARNESS_SNIPPET(rcr_cl, "rcr dword ptr [ebx], cl");
HARNESS_SNIPPET(shl_zero_cl, "xor ecx, ecx\n\tshl dword ptr [ebx], cl");
HARNESS_SNIPPET(shld_imm, "shld dword ptr [ebx], eax, 4");
HARNESS_SNIPPET(shrd_cl16, "shrd word ptr [ebx], dx, cl");
HARNESS_SNIPPET(bts_reg, "mov ecx, 5\n\tbts dword ptr [ebx], ecx");
HARNESS_SNIPPET(btr_imm, "btr dword ptr [ebx], 7");
HARNESS_SNIPPET(btc_imm16, "btc word ptr [ebx], 3");
HARNESS_SNIPPET(xchg_mem, "xchg dword ptr [ebx], eax");
HARNESS_SNIPPET(xchg_mem8, "xchg byte ptr [ebx], cl");
HARNESS_SNIPPET(cmpxchg_mem, "cmpxchg dword ptr [ebx], ecx");
HARNESS_SNIPPET(lock_cmpxchg8, "lock cmpxchg byte ptr [ebx], dl");
HARNESS_SNIPPET(cmpxchg8b_mem, "cmpxchg8b qword ptr [ebx]");
HARNESS_SNIPPET(xadd_mem, "xadd dword ptr [ebx], eax");
HARNESS_SNIPPET(arpl_raise, "mov ax, 3\n\tarpl word ptr [ebx], ax");

HARNESS_SNIPPET(mov_load, "mov eax, dword ptr [ebx]");
HARNESS_SNIPPET(movzx_load, "movzx eax, word ptr [ebx]");
HARNESS_SNIPPET(add_from_mem, "add eax, dword ptr [ebx]");
HARNESS_SNIPPET(cmp_mem, "cmp dword ptr [ebx], eax");
HARNESS_SNIPPET(cmp_imm8, "cmp byte ptr [ebx], 5");
HARNESS_SNIPPET(test_mem, "test dword ptr [ebx], ecx");
HARNESS_SNIPPET(bt_imm, "bt dword ptr [ebx], 3");
HARNESS_SNIPPET(bt_reg, "mov ecx, 5\n\tbt dword ptr [ebx], ecx");
HARNESS_SNIPPET(mul_mem, "mul dword ptr [ebx]");
// AX's RPL is 0: nothing to raise, nothing written.
HARNESS_SNIPPET(arpl_keep, "arpl word ptr [ebx], ax");

HARNESS_SNIPPET(mov_store, "mov dword ptr [ebx], eax");

// Each changes the immediate of the MOV right after it (EBX points at that immediate).
HARNESS_SNIPPET(inc_code, "inc byte ptr [ebx]\n\tmov eax, 0x11");
HARNESS_SNIPPET(add_code, "add dword ptr [ebx], ecx\n\tmov eax, 0x11");
HARNESS_SNIPPET(xadd_code, "xadd dword ptr [ebx], edx\n\tmov eax, 0x11");

// ARPL reads its operand as a plain load and writes it only when it raises the RPL.
enum class Access { Rmw, Read, Write, ReadThenWrite };

struct Row {
    const Snippet &code;
    Access access;
    uint32_t flags_mask = HARNESS_ARITH_FLAGS | HARNESS_DF;
};

constexpr uint32_t CF = 0x1, OF = 0x800;

const Row rows[] = {
    {add_mem, Access::Rmw},        {or_imm8, Access::Rmw},         {adc_imm16, Access::Rmw},
    {sbb_simm8, Access::Rmw},      {and_mem8, Access::Rmw},        {sub_mem16, Access::Rmw},
    {xor_mem, Access::Rmw},        {lock_add, Access::Rmw},        {not_mem, Access::Rmw},
    {neg_mem8, Access::Rmw},       {inc_mem, Access::Rmw},         {dec_mem8, Access::Rmw},
    {inc_mem16, Access::Rmw},      {shl_one, Access::Rmw},         {shr_cl, Access::Rmw},
    {sar_imm16, Access::Rmw},      {rol_cl8, Access::Rmw},         {ror_imm, Access::Rmw},
    {rcl_one16, Access::Rmw},      {rcr_cl, Access::Rmw},          {shl_zero_cl, Access::Rmw},
    {shld_imm, Access::Rmw},       {shrd_cl16, Access::Rmw},       {bts_reg, Access::Rmw},
    {btr_imm, Access::Rmw},        {btc_imm16, Access::Rmw},       {xchg_mem, Access::Rmw},
    {xchg_mem8, Access::Rmw},      {cmpxchg_mem, Access::Rmw},     {lock_cmpxchg8, Access::Rmw},
    {cmpxchg8b_mem, Access::Rmw},  {xadd_mem, Access::Rmw},        {arpl_raise, Access::ReadThenWrite},
    {mov_load, Access::Read},      {movzx_load, Access::Read},     {add_from_mem, Access::Read},
    {cmp_mem, Access::Read},       {cmp_imm8, Access::Read},       {test_mem, Access::Read},
    // BT defines CF alone; MUL defines CF and OF alone.
    {bt_imm, Access::Read, CF},    {bt_reg, Access::Read, CF},     {mul_mem, Access::Read, CF | OF},
    {arpl_keep, Access::Read},
    {mov_store, Access::Write},
};

constexpr uint32_t PF_USER = 4, PF_WRITE = 2, PF_PRESENT = 1;

// Runs one row at one operand address in both runs and checks the engine's fault as well.
void check_row(const Row &r, const char *where, uint32_t address, uint32_t fault_address, bool present)
{
    const std::string name = std::string(r.code.name) + " at " + where;
    HarnessCase c{name.c_str(), r.code};
    c.regs.ebx = address;
    c.paging = true;
    c.flags_mask = r.flags_mask;
    EXPECT_TRUE(harness_check(c)) << name;
    // harness_check ran the engine first: its memory still holds that run's outcome.
    uint8_t page[4096];
    harness_read_guest(HARNESS_READONLY, page, sizeof page);
    EXPECT_EQ(memcmp(page, reinterpret_cast<const void *>(uintptr_t(HARNESS_READONLY)), sizeof page), 0)
        << name << ": the engine changed the read-only page";

    HarnessResult e = harness_run_engine(c);
    if (r.access == Access::Read && present) {
        EXPECT_EQ(e.vector, -1) << name;
        return;
    }
    EXPECT_EQ(e.vector, EXCP0E_PAGE) << name;
    const bool write = r.access == Access::Rmw || r.access == Access::Write || (r.access == Access::ReadThenWrite && present);
    const uint32_t want = PF_USER | (write ? PF_WRITE : 0) | (present ? PF_PRESENT : 0);
    EXPECT_EQ(e.error_code, want) << name;
    EXPECT_EQ(e.fault_address, fault_address) << name;
}

TEST(WriteIntent, NotPresentPageFaultsWithTheAccessOfTheInstruction)
{
    for (const Row &r : rows)
        check_row(r, "the hole", HARNESS_HOLE + 0x10, HARNESS_HOLE + 0x10, false);
}

TEST(WriteIntent, ReadOnlyPageFaultsOnTheFirstAccessOfAWritingInstruction)
{
    for (const Row &r : rows)
        check_row(r, "the read-only page", HARNESS_READONLY + 0x20, HARNESS_READONLY + 0x20, true);
}

// An operand that starts on the writable data page and ends on the read-only one: a writing
// instruction faults at the read-only page's first byte with nothing written on the data page.
TEST(WriteIntent, OperandCrossingIntoTheReadOnlyPageFaultsBeforeWriting)
{
    static const Row crossing[] = {
        {add_mem, Access::Rmw}, {inc_mem, Access::Rmw},     {xchg_mem, Access::Rmw},
        {xadd_mem, Access::Rmw}, {shld_imm, Access::Rmw},   {mov_load, Access::Read},
        {mov_store, Access::Write},
    };
    for (const Row &r : crossing)
        check_row(r, "the data region's end", HARNESS_READONLY - 2, HARNESS_READONLY, true);
    static const Row crossing64[] = {{cmpxchg8b_mem, Access::Rmw}};
    for (const Row &r : crossing64)
        check_row(r, "the data region's end", HARNESS_READONLY - 4, HARNESS_READONLY, true);
}

// A read-modify-write of the running block's own next instruction: the read with write intent
// and the store over translated code, with and without paging.
TEST(WriteIntent, ReadModifyWriteOfTheNextInstructionRunsTheNewCode)
{
    // The MOV's immediate follows the opcode byte after the first instruction.
    const std::pair<const Snippet *, uint32_t> codes[] = {{&inc_code, 3}, {&add_code, 3}, {&xadd_code, 4}};
    for (auto [code, immediate] : codes)
        for (bool paging : {false, true}) {
            const std::string name = std::string(code->name) + (paging ? " with paging" : "");
            HarnessCase c{name.c_str(), *code};
            c.regs.ebx = HARNESS_CODE + immediate;
            c.paging = paging;
            EXPECT_TRUE(harness_check(c)) << name;
            EXPECT_NE(harness_run_engine(c).regs[0], 0x11u) << name << " ran the old code";
        }
}

} // namespace
