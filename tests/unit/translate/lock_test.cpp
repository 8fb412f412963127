// The LOCK prefix against the host CPU: the read-modify-write forms with a memory destination
// take it, every other instruction and every register destination raises #UD.
#include "harness.h"

namespace {

// Accepted forms, each bracketed by one lock/unlock pair.
HARNESS_SNIPPET(lock_alu, "lock add [ebx], eax\n\tlock or [ebx+4], cl\n\tlock adc word ptr [ebx+8], 0x1234\n\t"
                          "lock sbb dword ptr [ebx+12], -3\n\tlock and [ebx], edx\n\tlock sub [ebx+1], ah\n\t"
                          "lock xor dword ptr [ebx+16], 0x80000001");
HARNESS_SNIPPET(lock_unary, "lock not dword ptr [ebx]\n\tlock neg word ptr [ebx+4]\n\tlock inc byte ptr [ebx+8]\n\t"
                            "lock dec dword ptr [ebx+12]");
HARNESS_SNIPPET(lock_bits, "lock bts [ebx], eax\n\tlock btr [ebx], ecx\n\tlock btc [ebx], edx\n\t"
                           "lock bts dword ptr [ebx+4], 3\n\tlock btr word ptr [ebx+8], 17\n\tlock btc dword ptr [ebx], 31");
HARNESS_SNIPPET(lock_sync, "lock xchg [ebx], ecx\n\tlock xadd [ebx+4], edx\n\tlock cmpxchg [ebx], esi\n\t"
                           "lock cmpxchg8b qword ptr [ebx+8]");
// Refused forms: the assembler will not write them, so the bytes are given.
HARNESS_SNIPPET(lock_mov, ".byte 0xf0, 0x89, 0x03");             // lock mov [ebx], eax
HARNESS_SNIPPET(lock_add_reg, ".byte 0xf0, 0x01, 0xd8");         // lock add eax, ebx
HARNESS_SNIPPET(lock_cmp_mem, ".byte 0xf0, 0x39, 0x03");         // lock cmp [ebx], eax
HARNESS_SNIPPET(lock_cmp_imm, ".byte 0xf0, 0x83, 0x3b, 0x05");   // lock cmp dword ptr [ebx], 5
HARNESS_SNIPPET(lock_inc_reg, ".byte 0xf0, 0xff, 0xc0");         // lock inc eax
HARNESS_SNIPPET(lock_test_mem, ".byte 0xf0, 0xf7, 0x03, 1, 0, 0, 0"); // lock test dword ptr [ebx], 1
HARNESS_SNIPPET(lock_mul_mem, ".byte 0xf0, 0xf7, 0x23");         // lock mul dword ptr [ebx]
HARNESS_SNIPPET(lock_bt_mem, ".byte 0xf0, 0x0f, 0xa3, 0x03");    // lock bt [ebx], eax
HARNESS_SNIPPET(lock_bts_reg, ".byte 0xf0, 0x0f, 0xab, 0xc1");   // lock bts ecx, eax
HARNESS_SNIPPET(lock_xchg_reg, ".byte 0xf0, 0x87, 0xc8");        // lock xchg eax, ecx
HARNESS_SNIPPET(lock_push_mem, ".byte 0xf0, 0xff, 0x33");        // lock push dword ptr [ebx]
HARNESS_SNIPPET(lock_lea, ".byte 0xf0, 0x8d, 0x03");             // lock lea eax, [ebx]
HARNESS_SNIPPET(lock_movzx, ".byte 0xf0, 0x0f, 0xb6, 0x03");     // lock movzx eax, byte ptr [ebx]
HARNESS_SNIPPET(lock_shl_mem, ".byte 0xf0, 0xd1, 0x23");         // lock shl dword ptr [ebx], 1
HARNESS_SNIPPET(lock_cmpxchg8b_reg1, ".byte 0xf0, 0x0f, 0xc7, 0x03"); // reg field 0 of group 9

TEST(LockPrefix, ReadModifyWriteMemoryFormsTakeItAndEverythingElseIsUndefined)
{
    const HarnessCase cases[] = {
        {"LOCK ALU to memory", lock_alu},
        {"LOCK NOT NEG INC DEC", lock_unary},
        // Only CF is compared after the bit tests (see integer-flags.h).
        {"LOCK BTS BTR BTC", lock_bits, {.eax = 3, .ecx = 40, .edx = 0xfffffffb}, 0, 1},
        {"LOCK XCHG XADD CMPXCHG CMPXCHG8B", lock_sync},
        {"LOCK MOV", lock_mov},
        {"LOCK ADD to a register", lock_add_reg},
        {"LOCK CMP memory, register", lock_cmp_mem},
        {"LOCK CMP memory, immediate", lock_cmp_imm},
        {"LOCK INC register", lock_inc_reg},
        {"LOCK TEST", lock_test_mem},
        {"LOCK MUL", lock_mul_mem},
        {"LOCK BT", lock_bt_mem},
        {"LOCK BTS to a register", lock_bts_reg},
        {"LOCK XCHG registers", lock_xchg_reg},
        {"LOCK PUSH", lock_push_mem},
        {"LOCK LEA", lock_lea},
        {"LOCK MOVZX", lock_movzx},
        {"LOCK SHL", lock_shl_mem},
        {"LOCK group 9 /0", lock_cmpxchg8b_reg1},
    };
    harness_expect_all(cases);
    // The refused forms fault at their own EIP before touching anything.
    const HarnessResult r = harness_run_engine({"LOCK MOV", lock_mov});
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(r.eip, HARNESS_CODE);
}

} // namespace
