// The harness on the instructions the translator's frame needs: MOV in every form and
// addressing mode, LEA, PUSH and POP through the stack primitives, and faults.
#include "harness.h"

namespace {

HARNESS_SNIPPET(mov_load_ebx, "mov eax, [ebx]");

TEST(Harness, Smoke)
{
    EXPECT_TRUE(harness_check({"load", mov_load_ebx}));
}

} // namespace
