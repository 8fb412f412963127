// Temporaries, labels, the op dump, helper names, argument rules, the search variant,
// buffer limits and block exits.
#include <cstdarg>
#include <cstring>
#include <functional>
#include <regex>

#include "tcg_test.h"

namespace {

using CoreTest = TcgTest;

TEST_F(CoreTest, ReleasedTemporariesAreReusedWithinTheirKindOnly)
{
    int a = tcg_new_temp32(0), b = tcg_new_temp32(0);
    int la = tcg_new_temp32(1);
    int w = tcg_new_temp64(0);
    // Release order matters to the checks below: a goes before b, so b is the first to come back.
    // The local one and the pair are freed too, to show that neither is handed out for an ordinary
    // 32-bit request.
    tcg_release_temp(a);
    tcg_release_temp(b);
    tcg_release_temp(la);
    tcg_release_temp64(w);
    EXPECT_EQ(tcg_new_temp32(0), b) << "last released, first reused";
    EXPECT_EQ(tcg_new_temp32(0), a);
    // Both ordinary temporaries are in use again, so this one has to be new even though la is
    // still free.
    int fresh = tcg_new_temp32(0);
    EXPECT_NE(fresh, la) << "a local temporary never serves an ordinary request";
    EXPECT_EQ(tcg_new_temp32(1), la);
    EXPECT_EQ(tcg_new_temp64(0), w) << "a 64-bit pair is reused as a pair";
    // In a temporary pair only the first entry carries the 64-bit base type. A global pair
    // differs: the second half of tcg_q is marked 64-bit as well.
    EXPECT_EQ(tcg_ctx.temps[w].base_type, TCG_TYPE_I64);
    EXPECT_EQ(tcg_ctx.temps[w + 1].base_type, TCG_TYPE_I32);
    EXPECT_EQ(tcg_ctx.temps[la].flags & TCG_TEMP_LOCAL, TCG_TEMP_LOCAL);
}

TEST_F(CoreTest, TemporaryLimitCountsGlobalsAndBothHalves)
{
    // Fills the table up to two free slots. Globals count towards nb_temps, so fewer temporaries
    // than the limit are created.
    while (tcg_ctx.nb_temps < TCG_MAX_TEMPS - 2)
        tcg_new_temp32(0);
    int w = tcg_new_temp64(0); // 510 in use: the pair takes the last two slots
    EXPECT_EQ(w, TCG_MAX_TEMPS - 2);
    // Starting a block gives the temporaries back and keeps the globals, so the table can be
    // filled again, this time to one free slot.
    tcg_begin_block(&tcg_ctx);
    while (tcg_ctx.nb_temps < TCG_MAX_TEMPS - 1)
        tcg_new_temp32(0);
    // A pair needs two slots and one is left. The failure happens in a child process, so the slot
    // is still free here and the next line can take it for a single temporary.
    EXPECT_DEATH(tcg_new_temp64(0), "^tcg/tcg:[0-9]+: tcg fatal error");
    EXPECT_EQ(tcg_new_temp32(0), TCG_MAX_TEMPS - 1);
    EXPECT_DEATH(tcg_new_temp32(0), "tcg fatal error");
}

TEST_F(CoreTest, GlobalsHaveTheLowIndicesAndFixedRegistersAreReserved)
{
    EXPECT_EQ(tcg_env, 0);
    // No temporary exists yet, so the globals make up the whole table and their indices start at 0
    // with env.
    EXPECT_EQ(tcg_ctx.nb_temps, tcg_ctx.nb_globals);
    EXPECT_TRUE(tcg_ctx.reserved_regs & (1u << TCG_REG_EBP));
    EXPECT_TRUE(tcg_ctx.reserved_regs & (1u << TCG_REG_ESP));
    EXPECT_STREQ(tcg_ctx.temps[tcg_q].name, "q_0");
    EXPECT_STREQ(tcg_ctx.temps[tcg_q + 1].name, "q_1");
    // The halves of a 64-bit global are adjacent words in memory, low half first.
    EXPECT_EQ(tcg_ctx.temps[tcg_q + 1].mem_offset, tcg_ctx.temps[tcg_q].mem_offset + 4);
    EXPECT_EQ(tcg_ctx.temps[tcg_q + 1].base_type, TCG_TYPE_I64);
    // env already occupies ebp, and a register can back only one fixed global.
    EXPECT_DEATH(tcg_new_global_reg(TCG_REG_EBP, "again"), "tcg fatal error");
}

TEST_F(CoreTest, LabelLimitAndDoublePlacementAreFatal)
{
    // Labels are numbered from 0 in order of creation, and the last valid index is TCG_MAX_LABELS
    // - 1.
    for (int i = 0; i < TCG_MAX_LABELS; i++)
        EXPECT_EQ(tcg_new_label(), i);
    EXPECT_DEATH(tcg_new_label(), "tcg fatal error");
    // Placed in this process, so the child that runs the next statement inherits label 3 as
    // already placed.
    tcg_place_label(&tcg_ctx, 3, test_code_buffer());
    EXPECT_DEATH(tcg_place_label(&tcg_ctx, 3, test_code_buffer()), "tcg fatal error");
}

TEST_F(CoreTest, ForwardReferencesArePatchedWhenTheLabelIsPlaced)
{
    uint8_t *code = test_code_buffer();
    int l = tcg_new_label();
    uint32_t abs_field = 0, rel_field = 0;
    // Type 1 stores the absolute address, label plus addend: 100 + 8 puts it at code + 108. The
    // label has no address yet, so the field can only be filled in later.
    tcg_out_label_ref(&tcg_ctx, reinterpret_cast<uint8_t *>(&abs_field), 1, l, 8);
    // Type 2 stores label plus addend minus the field's own address. The addend of -4 makes it a
    // usual x86 displacement, which counts from the end of the 4-byte field.
    tcg_out_label_ref(&tcg_ctx, reinterpret_cast<uint8_t *>(&rel_field), 2, l, -4);
    // Placing the label fills both waiting fields at once.
    tcg_place_label(&tcg_ctx, l, code + 100);
    EXPECT_EQ(abs_field, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code + 108)));
    EXPECT_EQ(rel_field, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code + 96) -
                                               reinterpret_cast<uintptr_t>(&rel_field)));
    // The label is placed by now, and a reference of an unknown type is refused all the same.
    EXPECT_DEATH(tcg_out_label_ref(&tcg_ctx, reinterpret_cast<uint8_t *>(&abs_field), 3, l, 0), "tcg fatal error");
}

// Only the address matters, as a key for the name lookup; the function is never called.
void dumped_helper() {}

TEST_F(CoreTest, DumpFormat)
{
    // With the name registered, the dump prints it in place of the constant that holds this
    // address.
    tcg_add_helper_name(reinterpret_cast<const void *>(dumped_helper), "dumped_helper");
    tcg_emit_op(TCG_OP_DEBUG_INSN_START, 0x1000);
    int fn = tcg_const_temp32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dumped_helper)));
    int r = tcg_new_temp64(0);
    // An argument of -1 stands for no value and is dumped as <dummy>.
    int args[] = {tcg_g[0], -1};
    // The dump shows the flags word 0x12, then the number of output words, 2 for the 64-bit
    // result, then outputs and inputs.
    tcg_emit_call(&tcg_ctx, fn, TCG_CALL_PURE | 2, 1, r, 2, args);
    tcg_emit_op(TCG_OP_DEBUG_INSN_START, 0x1003);
    int loc = tcg_new_temp32(1);
    tcg_emit_op(TCG_OP_MOVI_I32, loc, 0x2a);
    // Labels 5 and 6 are never created. The ops are only dumped, not generated, so made-up
    // operands do no harm.
    tcg_emit_op(TCG_OP_BRCOND_I32, loc, tcg_g[1], COND_GEU, 5);
    // 12 has no condition name, so the dump falls back to the number, $0xc.
    tcg_emit_op(TCG_OP_BRCOND_I32, loc, tcg_g[1], 12, 6);
    tcg_emit_op(TCG_OP_ORVA_LD32U, r, tcg_g[2], 1);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    EXPECT_EQ(test_dump_ops(), " ---- 0x1000\n"
                      " movi_i32 tmp0,$dumped_helper\n"
                      " call tmp0,$0x12,$2,tmp1,tmp2,g0,<dummy>\n"
                      "\n"
                      " ---- 0x1003\n"
                      " movi_i32 loc3,$0x2a\n"
                      " brcond_i32 loc3,g1,geu,$0x5\n"
                      " brcond_i32 loc3,g1,$0xc,$0x6\n"
                      " orva_ld32u tmp1,g2,$0x1\n"
                      " exit_tb $0x0\n");

    // After liveness the end op shows, and removed ops print their word counts.
    tcg_begin_block(&tcg_ctx);
    int t = tcg_new_temp32(0);
    // Nothing reads t, so liveness turns this movi into a nopn covering the same two parameter
    // words. The length stands in the first and the last word, so the words of the removed op can
    // be stepped over from either end.
    tcg_emit_op(TCG_OP_MOVI_I32, t, 1);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    tcg_emit_end();
    tcg_liveness(&tcg_ctx);
    EXPECT_EQ(test_dump_ops(), " nopn $0x2,$0x2\n exit_tb $0x0\n end \n");
}

TEST_F(CoreTest, OpAndOptimisedDumpsGoToTheLog)
{
    char *buf = nullptr;
    size_t size = 0;
    // The stream grows a malloc'd buffer; buf and size can be relied on only after a flush or
    // close, so the log is closed before the comparison and buf is freed afterwards.
    FILE *log = open_memstream(&buf, &size);
    int mask = TCG_LOG_OP | TCG_LOG_OP_OPT;
    // The context holds pointers to the mask and the file, not their values. They are aimed at
    // locals for this test and must be restored before those locals go out of scope.
    const int *engine_mask = tcg_ctx.log_mask;
    FILE *const *engine_file = tcg_ctx.log_file;
    tcg_ctx.log_mask = &mask;
    tcg_ctx.log_file = &log;
    int t = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_MOVI_I32, t, 1);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    test_generate(test_code_buffer());
    tcg_ctx.log_mask = engine_mask;
    tcg_ctx.log_file = engine_file;
    fclose(log);
    EXPECT_EQ(std::string(buf, size), "OP:\n movi_i32 tmp0,$0x1\n exit_tb $0x0\n\n"
                                      "OP after liveness analysis:\n nopn $0x2,$0x2\n exit_tb $0x0\n end \n\n");
    free(buf);
}

TEST_F(CoreTest, HelperLookupIsByExactAddress)
{
    // The address of each entry serves as its key, so the keys are distinct, rise with the index
    // and lie 8 bytes apart.
    static const char names[][8] = {"h_a", "h_b", "h_c", "h_d", "h_e", "h_f"};
    for (int i = 5; i >= 0; i--) // registered out of order, more than the initial four slots
        tcg_add_helper_name(&names[i], names[i]);
    for (int i = 0; i < 6; i++)
        EXPECT_STREQ(tcg_helper_lookup(&tcg_ctx, reinterpret_cast<uintptr_t>(&names[i])), names[i]);
    // One byte into the first entry: the lookup must not settle for the nearest lower address.
    EXPECT_EQ(tcg_helper_lookup(&tcg_ctx, reinterpret_cast<uintptr_t>(&names[0]) + 1), nullptr);
}

TEST_F(CoreTest, RulesAreParsedTiedAndSortedByPriority)
{
    const TcgOpInfo &add = tcg_op_defs[TCG_OP_ADD_I32];
    // The add is tied, output 0 to input 1. The output refers to its partner through alias_index,
    // and the input keeps its register set and carries the matching IALIAS flag.
    EXPECT_EQ(add.rules[0].flags, TCG_CT_ALIAS) << "a tied output keeps only the alias flag";
    EXPECT_EQ(add.rules[0].alias_index, 1);
    EXPECT_EQ(add.rules[1].flags, TCG_CT_REG | TCG_CT_IALIAS);
    // One bit per register, so 0xff allows all eight; the second input may also be a constant.
    EXPECT_EQ(add.rules[1].regs, 0xff);
    EXPECT_EQ(add.rules[2].flags, TCG_CT_REG | TCG_CT_CONST);

    const TcgOpInfo &div = tcg_op_defs[TCG_OP_DIV2_I32];
    // Arguments 0 and 1 are the outputs, so the inputs start at 2: the dividend halves are bound
    // to eax and edx, and the divisor is argument 4.
    EXPECT_EQ(div.rules[2].regs, 1u << TCG_REG_EAX);
    EXPECT_EQ(div.rules[3].regs, 1u << TCG_REG_EDX);
    // inputs: the single-register tied dividend halves before the divisor
    EXPECT_EQ(div.sorted[2], 2);
    // sorted holds argument numbers in the order they are handled, most constrained first. If the
    // divisor came earlier, it could take eax or edx before the halves that can go nowhere else.
    EXPECT_EQ(div.sorted[3], 3);
    EXPECT_EQ(div.sorted[4], 4);

    const TcgOpInfo &st8 = tcg_op_defs[TCG_OP_ORVA_ST8];
    EXPECT_EQ(st8.rules[0].regs, (1u << TCG_REG_ECX) | (1u << TCG_REG_EBX));
    // Eight registers without eax and edx leave six candidates, against two for the stored value,
    // which is therefore ranked first.
    EXPECT_EQ(st8.rules[1].regs, 0xff & ~((1u << TCG_REG_EAX) | (1u << TCG_REG_EDX)));
    EXPECT_EQ(st8.sorted[0], 0) << "two registers rank above six";

    const TcgOpInfo &mulu2 = tcg_op_defs[TCG_OP_MULU2_I32];
    EXPECT_EQ(mulu2.sorted[2], 2);
    EXPECT_EQ(mulu2.sorted[3], 3);
}

TEST_F(CoreTest, UnknownConstraintLetterEndsTheProcess)
{
    // The first rule is valid and the second adds an unknown letter, so the message must name
    // argument 1. A row with op -1 ends the table.
    static const TcgTargetRuleRow bad[] = {{TCG_OP_MOV_I32, {"r", "rx"}}, {-1, {}}};
    // This is an ordinary exit with status 1 and a message, unlike the fatal errors of the other
    // tests, which are matched with EXPECT_DEATH.
    EXPECT_EXIT(tcg_add_target_rules(bad), ::testing::ExitedWithCode(1),
                "Invalid constraint 'x' for arg 1 of operation 'mov_i32'");
}

TEST_F(CoreTest, OpsWithoutEmitterAreFatal)
{
    int t = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_ORVA_LD32S, t, tcg_g[0], 0);
    // The move to a global keeps the loaded value live up to the end of the block.
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[1], t);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    EXPECT_DEATH(test_generate(test_code_buffer()), "tcg fatal error");
}

TEST_F(CoreTest, SearchFindsTheOpOwningAnOffset)
{
    // Generation rewrites the op buffer, for example when liveness removes ops, so the same ops
    // are recorded afresh before each pass. Identical ops give identical code, which is what makes
    // an offset from the first pass meaningful in a search.
    auto build = [] {
        tcg_begin_block(&tcg_ctx);
        int t = tcg_new_temp32(0);
        // Op 0 produces no code of its own, so offset 0 already belongs to op 1.
        tcg_emit_op(TCG_OP_DEBUG_INSN_START, 0x10);
        tcg_emit_op(TCG_OP_ADD_I32, t, tcg_g[0], tcg_g[1]); // op 1: loads and the add
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], t);
        tcg_emit_op(TCG_OP_EXIT_TB, 0);                     // op 3: stores g2, then leaves
        tcg_emit_end();
    };
    uint8_t *code = test_code_buffer();
    build();
    int size = tcg_generate_code(&tcg_ctx, code);
    build();
    EXPECT_EQ(tcg_generate_code_search(&tcg_ctx, code, 0), 1);
    build();
    // Offsets run from 0 to size - 1. The last byte belongs to the exit, and size itself lies past
    // the code, so the search below returns -1.
    EXPECT_EQ(tcg_generate_code_search(&tcg_ctx, code, size - 1), 3);
    build();
    EXPECT_EQ(tcg_generate_code_search(&tcg_ctx, code, size), -1);
}

TEST_F(CoreTest, CodeLayoutDoesNotDependOnTheBufferAddress)
{
    uint16_t patch[4], ret[2];
    std::vector<uint8_t> first;
    // The second buffer start is off any 4-byte boundary, so padding chosen from absolute
    // addresses would move bytes around. The goto_tb is there because its patchable jump is a
    // place where alignment could matter.
    for (int skew : {0, 6}) {
        tcg_begin_block(&tcg_ctx);
        tcg_ctx.jump_patch_offset = patch;
        tcg_ctx.jump_return_offset = ret;
        tcg_emit_op(TCG_OP_ADD_I32, tcg_g[0], tcg_g[0], tcg_const_temp32(3));
        tcg_emit_op(TCG_OP_GOTO_TB, 0);
        tcg_emit_op(TCG_OP_EXIT_TB, 0x10);
        uint8_t *code = test_code_buffer() + skew;
        int size = test_generate(code);
        // Copied out because the second round writes over the same buffer, 6 bytes further on.
        std::vector<uint8_t> bytes(code, code + size);
        // Only the exit's rel32 to the epilogue depends on where the code is.
        bytes.resize(bytes.size() - 4);
        if (skew == 0)
            first = bytes;
        else
            EXPECT_EQ(bytes, first);
    }
    // patch and ret are locals, so the context must not keep pointing at them.
    tcg_ctx.jump_patch_offset = nullptr;
    tcg_ctx.jump_return_offset = nullptr;
}

TEST_F(CoreTest, AllocationAvoidsCodeForConstantsAndDyingSources)
{
    uint8_t *code = test_code_buffer();
    int t = tcg_new_temp32(0);
    // A constant is only noted by the allocator until something needs it in a register. The
    // discard drops it unused, so it costs no bytes: 2 for the xor and 5 for the jmp remain.
    tcg_emit_op(TCG_OP_MOVI_I32, t, 1234);
    tcg_emit_op(TCG_OP_DISCARD, t);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    EXPECT_EQ(test_generate(code), 7) << "only exit_tb's xor and jmp";

    // A dying input of add becomes the output's register: no copy.
    tcg_begin_block(&tcg_ctx);
    int a = tcg_new_temp32(0), r = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_MOV_I32, a, tcg_g[0]);
    // a is not read again after this add, so its register is free to take the sum.
    tcg_emit_op(TCG_OP_ADD_I32, r, a, tcg_g[1]);
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], r);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    int no_copy = test_generate(code);
    // The same with the input needed afterwards costs nothing either: the add is a lea into a
    // register of its own.
    tcg_begin_block(&tcg_ctx);
    a = tcg_new_temp32(0);
    r = tcg_new_temp32(0);
    tcg_emit_op(TCG_OP_MOV_I32, a, tcg_g[0]);
    tcg_emit_op(TCG_OP_ADD_I32, r, a, tcg_g[1]);
    tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], r);
    // This later read keeps a live across the first add, which therefore must not overwrite a's
    // register.
    tcg_emit_op(TCG_OP_ADD_I32, tcg_g[3], a, tcg_g[3]);
    tcg_emit_op(TCG_OP_EXIT_TB, 0);
    // Far enough away that the first block stays intact, since both are disassembled further down.
    uint8_t *code2 = code + 4096;
    int with_copy = test_generate(code2);
    // An empty listing means the disassembler could not be used, and the remaining checks, which
    // read instruction text, are skipped.
    std::vector<std::string> text = test_objdump(code2, with_copy);
    if (text.empty())
        GTEST_SKIP() << "objdump is not available";
    // Which registers the allocator picks is its own business; neither block copies a register.
    const std::regex reg_move("^mov e[a-ds][xip],e[a-ds][xip]$");
    // Captures the destination and the base register, so the match can be checked for a sum that
    // lands outside the live input.
    const std::regex lea_sum("^lea (e[a-ds][xip]),\\[(e[a-ds][xip])\\+e[a-ds][xip]\\*1\\]$");
    std::smatch m;
    bool lea = false;
    for (const std::string &line : text)
        if (std::regex_match(line, m, lea_sum)) {
            lea = true;
            EXPECT_NE(m[1], m[2]) << line << ": the live input stays, the sum goes elsewhere";
        }
    EXPECT_TRUE(lea) << "the add with a live input is a lea";
    for (uint8_t *block : {code, code2})
        for (const std::string &line : test_objdump(block, block == code ? no_copy : with_copy))
            EXPECT_FALSE(std::regex_match(line, reg_move)) << line;

    // A global that copies another (mov g2, g0) and then takes an add or an and with 0xffff is
    // worked out from the source's register: one instruction, no move.
    for (TcgOpcode op : {TCG_OP_ADD_I32, TCG_OP_AND_I32}) {
        tcg_begin_block(&tcg_ctx);
        int c = tcg_new_temp32(0);
        tcg_emit_op(TCG_OP_MOVI_I32, c, 0xffff);
        // An add rather than a plain load, so that g0 holds a computed value in a register when it
        // is copied to g2.
        tcg_emit_op(TCG_OP_ADD_I32, tcg_g[0], tcg_g[0], tcg_g[1]); // g0 in a register
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[2], tcg_g[0]);
        tcg_emit_op(op, tcg_g[2], tcg_g[2], op == TCG_OP_ADD_I32 ? tcg_g[1] : c);
        tcg_emit_op(TCG_OP_EXIT_TB, 0);
        const int size = test_generate(code);
        bool apart = false;
        for (const std::string &line : test_objdump(code, size)) {
            EXPECT_FALSE(std::regex_match(line, reg_move)) << line;
            // rfind with position 0 tests for a prefix: lea for the add, movzx for the and with
            // 0xffff, which is a zero extension of 16 bits.
            apart |= line.rfind(op == TCG_OP_ADD_I32 ? "lea " : "movzx ", 0) == 0;
        }
        EXPECT_TRUE(apart) << op;
    }

    // A commutative op whose first input lives on and whose second dies works in the dying
    // one's register: no move.
    for (TcgOpcode op : {TCG_OP_MUL_I32, TCG_OP_AND_I32, TCG_OP_OR_I32, TCG_OP_XOR_I32}) {
        tcg_begin_block(&tcg_ctx);
        int d = tcg_new_temp32(0), p = tcg_new_temp32(0);
        // d is read only by the tested op and dies there, while g0 is needed again two ops later.
        // Swapping the inputs lets the result take d's register and leaves g0 untouched.
        tcg_emit_op(TCG_OP_ADD_I32, d, tcg_g[1], tcg_g[2]);
        tcg_emit_op(op, p, tcg_g[0], d);
        tcg_emit_op(TCG_OP_MOV_I32, tcg_g[3], p);
        tcg_emit_op(TCG_OP_ADD_I32, tcg_g[4], tcg_g[0], tcg_g[4]); // g0 read again
        tcg_emit_op(TCG_OP_EXIT_TB, 0);
        const int size = test_generate(code);
        for (const std::string &line : test_objdump(code, size))
            EXPECT_FALSE(std::regex_match(line, reg_move)) << line << " (op " << op << ")";
    }
}

TEST_F(CoreTest, FixedRegisterGlobalConstants)
{
    // movi_i32 into a fixed register emits at once: xor for 0, the five-byte form otherwise.
    const struct {
        uint32_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {{0, {0x31, 0xed}}, {7, {0xbd, 7, 0, 0, 0}}};
    for (const auto &c : cases) {
        tcg_begin_block(&tcg_ctx);
        uint8_t *code = test_code_buffer();
        tcg_emit_op(TCG_OP_MOVI_I32, tcg_env, c.value);
        tcg_emit_op(TCG_OP_EXIT_TB, 0);
        test_generate(code); // generated only: running it would lose env
        // Only the start of the block is compared, as long as the expected bytes; the exit that
        // follows is not part of the check.
        EXPECT_EQ(std::vector<uint8_t>(code, code + c.bytes.size()), c.bytes) << c.value;
    }
}

TEST_F(CoreTest, BufferGuardsEndTheBlockBeforeAnyOverflow)
{
    EXPECT_FALSE(tcg_op_buffer_full());
    // nop ops without parameters use up the op buffer alone, so this reaches the op limit and not
    // the parameter one.
    for (int i = 0; i < TCG_MAX_INSN_OPS; i++)
        tcg_emit_op(TCG_OP_NOP);
    EXPECT_TRUE(tcg_op_buffer_full()) << "the op limit";
    tcg_begin_block(&tcg_ctx);
    // Each op here carries 12 parameter words, with the length in the first and last, so the
    // parameter buffer runs short well before the op limit.
    while (!tcg_op_buffer_full())
        tcg_emit_op(TCG_OP_NOPN, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12);
    EXPECT_LT(op_codes_ptr - op_codes, TCG_MAX_INSN_OPS) << "the parameter buffer ended the block first";
    // The loop saw at least the headroom free before its last op, and that op took 12 words, so no
    // less than the headroom minus 12 can remain.
    EXPECT_GE(TCG_MAX_PARAMS - (op_params_ptr - op_params), TCG_PARAM_HEADROOM - 12);
    // Writing on past the guard is fatal rather than an overflow.
    EXPECT_DEATH(
        {
            for (;;)
                tcg_emit_op(TCG_OP_NOPN, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12);
        },
        "tcg fatal error");
}

TEST_F(CoreTest, ExitsReturnTheirValueAndGotoTbChains)
{
    uint8_t *code = test_code_buffer();
    // Filled with 0xffff so that entries the generator leaves alone are easy to tell from real
    // offsets.
    uint16_t patch[4] = {0xffff, 0xffff, 0xffff, 0xffff}, ret[2] = {0xffff, 0xffff};
    tcg_ctx.jump_patch_offset = patch;
    tcg_ctx.jump_return_offset = ret;
    tcg_emit_op(TCG_OP_MOVI_I32, tcg_g[0], 1);
    tcg_emit_op(TCG_OP_GOTO_TB, 0);
    tcg_emit_op(TCG_OP_EXIT_TB, 0x1000);
    int size = test_generate(code);
    EXPECT_EQ(tcg_enter_code(&test_env, code), 0x1000u) << "unchained: falls through to exit_tb";
    EXPECT_EQ(test_env.g[0], 1u);

    // A second block, and the first one's exit patched to jump straight into it.
    uint8_t *next = code + ((size + 15) & ~15);
    tcg_begin_block(&tcg_ctx);
    tcg_ctx.jump_patch_offset = tcg_ctx.jump_return_offset = nullptr;
    tcg_emit_op(TCG_OP_MOVI_I32, tcg_g[1], 2);
    tcg_emit_op(TCG_OP_EXIT_TB, 0x2001);
    test_generate(next);
    // patch[0] is the offset, from the block's start, of the 4-byte displacement in the jump of
    // slot 0.
    uint8_t *field = code + patch[0];
    // A rel32 jump counts from the end of its field, hence field + 4. Unsigned subtraction wraps
    // correctly for backward targets too.
    uint32_t disp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(next) - reinterpret_cast<uintptr_t>(field + 4));
    memcpy(field, &disp, 4);
    // Cleared so that the values below can come only from this run: 1 from the first block and 2
    // from the second, entered through the patched jump.
    test_env.g[0] = test_env.g[1] = 0;
    EXPECT_EQ(tcg_enter_code(&test_env, code), 0x2001u);
    EXPECT_EQ(test_env.g[0], 1u);
    EXPECT_EQ(test_env.g[1], 2u);

    // Indirect mode jumps through the slot word.
    uint32_t slots[2];
    tcg_begin_block(&tcg_ctx);
    // With a slot table set, goto_tb loads its target from memory, and the block can be redirected
    // without touching its code.
    tcg_ctx.jump_slots = slots;
    tcg_ctx.jump_return_offset = ret;
    tcg_emit_op(TCG_OP_GOTO_TB, 1);
    tcg_emit_op(TCG_OP_EXIT_TB, 0x3000);
    uint8_t *third = next + 256;
    test_generate(third);
    // ret[1] is the offset of the code after the jump. Pointing the slot there is the unchained
    // state: control carries on to the block's own exit_tb.
    slots[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(third + ret[1]));
    EXPECT_EQ(tcg_enter_code(&test_env, third), 0x3000u);
    // Only the slot word changes; the same code now leaves through the second block.
    slots[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(next));
    EXPECT_EQ(tcg_enter_code(&test_env, third), 0x2001u);
    // slots is a local array, so the context must let go of it before the test returns.
    tcg_ctx.jump_slots = nullptr;
}

// exit_tb_reg leaves with its register's value in eax whichever register the value is in: a
// global's (loaded for it), a constant's, and a shift count's (bound to ecx), with a global
// written before it still reaching its home.
TEST_F(CoreTest, ExitTbRegLeavesWithTheValueOfItsRegister)
{
    uint8_t *code = test_code_buffer();
    const struct {
        const char *name;
        uint32_t value;
        // Records the ops that produce the value and returns the index of the temporary that holds
        // it.
        std::function<int()> build; // the value's temporary
    } rows[] = {
        {"a global", 0x12345678, [] { return tcg_g[1]; }},
        {"a constant", 0xc0ffee00,
         [] {
             const int t = tcg_new_temp32(0);
             tcg_emit_op(TCG_OP_MOVI_I32, t, 0xc0ffee00);
             return t;
         }},
        {"a shift count in ecx", 5,
         [] {
             const int count = tcg_new_temp32(0), t = tcg_new_temp32(0);
             tcg_emit_op(TCG_OP_MOV_I32, count, tcg_g[2]);
             tcg_emit_op(TCG_OP_SHL_I32, t, tcg_g[1], count);
             // Using the shifted value keeps the shift from being removed as dead, and with it the
             // need for the count in ecx.
             tcg_emit_op(TCG_OP_MOV_I32, tcg_g[3], t);
             return count;
         }},
    };
    for (const auto &r : rows) {
        tcg_begin_block(&tcg_ctx);
        test_env.g[0] = 0;
        test_env.g[1] = 0x12345678;
        test_env.g[2] = 5;
        tcg_emit_op(TCG_OP_MOVI_I32, tcg_g[0], 7);
        // build runs while the arguments are evaluated, so its ops are recorded before the exit
        // and after the movi to g0.
        tcg_emit_op(TCG_OP_EXIT_TB_REG, r.build());
        test_generate(code);
        EXPECT_EQ(tcg_enter_code(&test_env, code), r.value) << r.name;
        EXPECT_EQ(test_env.g[0], 7u) << r.name;
    }
    // Only the shift row writes g3. The result is cut to 32 bits: 0x12345678 << 5 gives
    // 0x468acf00.
    EXPECT_EQ(test_env.g[3], 0x12345678u << 5);
}

// A branch to a label that starts with a jump slot is that slot's jump only where no code runs
// on into the label: here the code before it does, and chained, both ways reach the next block.
TEST_F(CoreTest, ALabelTheCodeRunsOnIntoKeepsItsSlotsOwnJump)
{
    uint8_t *code = test_code_buffer();
    uint16_t patch[4] = {0xffff, 0xffff, 0xffff, 0xffff}, ret[2] = {0xffff, 0xffff};
    tcg_ctx.jump_patch_offset = patch;
    tcg_ctx.jump_return_offset = ret;
    const int label = tcg_new_label();
    tcg_emit_op(TCG_OP_MOVI_I32, tcg_g[0], 1);
    // g1 equal to 0 jumps over the second movi and leaves g0 at 1; any other value runs on through
    // it and leaves 2.
    tcg_emit_op(TCG_OP_BRCOND_I32, tcg_g[1], tcg_const_temp32(0), COND_EQ, static_cast<uint32_t>(label));
    tcg_emit_op(TCG_OP_MOVI_I32, tcg_g[0], 2);
    tcg_emit_op(TCG_OP_SET_LABEL, static_cast<uint32_t>(label));
    tcg_emit_op(TCG_OP_GOTO_TB, 0);
    tcg_emit_op(TCG_OP_EXIT_TB, 0x1000);
    int size = test_generate(code);

    uint8_t *next = code + ((size + 15) & ~15);
    tcg_begin_block(&tcg_ctx);
    tcg_ctx.jump_patch_offset = tcg_ctx.jump_return_offset = nullptr;
    tcg_emit_op(TCG_OP_EXIT_TB, 0x2001);
    test_generate(next);
    // One patched field has to serve both ways into the label.
    uint8_t *field = code + patch[0];
    uint32_t disp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(next) - reinterpret_cast<uintptr_t>(field + 4));
    memcpy(field, &disp, 4);
    // 0 takes the branch and 7 runs on. Both must return 0x2001 from the next block; 0x1000 would
    // mean that this way still ended in the first block's own exit.
    for (uint32_t g1 : {0u, 7u}) {
        test_env.g[0] = 0;
        test_env.g[1] = g1;
        EXPECT_EQ(tcg_enter_code(&test_env, code), 0x2001u) << (g1 ? "run on into the label" : "branched");
        EXPECT_EQ(test_env.g[0], g1 ? 2u : 1u);
    }
}

// Matches the printf-like callback that tcg_print_statistics takes, and passes the variable
// arguments on to vfprintf.
int stats_printf(FILE *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(f, fmt, ap);
    va_end(ap);
    return n;
}

TEST_F(CoreTest, StatisticsLine)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    tcg_print_statistics(f, stats_printf);
    // Closing the stream brings buf and size up to date; buf then belongs to the test, which frees
    // it.
    fclose(f);
    EXPECT_EQ(std::string(buf, size), "[TCG profiler not compiled]\n");
    free(buf);
}

TEST_F(CoreTest, ArenaReusesItsChunksAndGivesLargeRequestsTheirOwn)
{
    // A small request first, so that the chain has a chunk before the new block starts.
    void *first = tcg_arena_alloc_fast(&tcg_ctx, 16);
    TcgArenaChunk *chain = tcg_ctx.arena_first;
    tcg_begin_block(&tcg_ctx);
    EXPECT_EQ(tcg_ctx.arena_first, chain) << "the chain is kept across blocks";
    // One byte more than a standard chunk holds, so the request gets a chunk of exactly its own
    // size.
    void *big = tcg_arena_alloc_fast(&tcg_ctx, TCG_ARENA_CHUNK_SIZE + 1);
    EXPECT_EQ(tcg_ctx.arena_current->size, TCG_ARENA_CHUNK_SIZE + 1);
    // Writes the full length, so a chunk that is too short would be overrun here rather than go
    // unnoticed.
    memset(big, 0xab, TCG_ARENA_CHUNK_SIZE + 1);
    // The large chunk has no room left, so this small request checks that allocation can carry on
    // after it.
    void *after = tcg_arena_alloc_fast(&tcg_ctx, 64);
    EXPECT_NE(after, nullptr);
    EXPECT_NE(first, nullptr);
}

} // namespace
