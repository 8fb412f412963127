// The page groups' marks of a block's guest accesses: each access's mark is this block's own,
// whatever an earlier block left at the same op index, also past the block's last access
// through a page memo (where the groups' walk stops).
#include "tcg_test.h"

namespace {

// Never called: the blocks here are made, not run; a group needs a fill routine to be made.
void unused_fill() {}

class PageGroupMarksTest : public TcgTest {
protected:
    void SetUp() override
    {
        TcgTest::SetUp();
        saved_ = tcg_ctx.guest;
        TcgGuestMemory guest = saved_;
        guest.page_group_fill = reinterpret_cast<const void *>(unused_fill);
        tcg_set_guest_memory(&tcg_ctx, guest);
        tcg_ctx.page_groups_enabled = true;
    }
    void TearDown() override
    {
        tcg_set_guest_memory(&tcg_ctx, saved_);
        tcg_ctx.page_groups_enabled = false;
    }
    TcgGuestMemory saved_{};
};

constexpr uint32_t kMemo = tcg_mem_memo(5);

TEST_F(PageGroupMarksTest, AnAccessPastTheLastMemoAccessIsNoMemberOfAnEarlierBlocksGroup)
{
    // Ops 0 to 2: three loads at g1 through one memo, a group whose later two are members.
    int r = tcg_new_temp32(0);
    for (int k = 0; k < 3; k++)
        tcg_emit_op(TCG_OP_ORVA_LD32U, r, tcg_g[1], kMemo);
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[4], r);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    test_generate(test_code_buffer());
    ASSERT_EQ(tcg_page_group_role(&tcg_ctx, 2), TCG_GROUP_MEMBER);

    // Ops 0 and 1 a group of two at one address; op 2 a load through g2 with no memo.
    tcg_begin_block(&tcg_ctx);
    r = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_ORVA_LD32U, r, tcg_g[1], kMemo);
    tcg_emit_op(TCG_OP_ORVA_LD32U, r, tcg_g[1], kMemo);
    tcg_emit_op(TCG_OP_ORVA_LD32U, r, tcg_g[2], 0);
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[4], r);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    test_generate(test_code_buffer());
    EXPECT_EQ(tcg_page_group_role(&tcg_ctx, 0), TCG_GROUP_FIRST);
    EXPECT_EQ(tcg_page_group_role(&tcg_ctx, 1), TCG_GROUP_MEMBER);
    EXPECT_EQ(tcg_page_group_role(&tcg_ctx, 2), TCG_GROUP_NONE);
}

} // namespace
