// Emitted encodings: exact bytes of the back-end's forms, cross-checked against objdump's
// disassembly of the same bytes.
#include <functional>

#include "tcg_test.h"

namespace {

using EncodingTest = TcgTest;

// One row of the table. emit appends machine code at the context's code_ptr, and whatever it
// appended is compared with bytes. An emitter that changes other context fields must put them
// back, since all rows run on the same context.
struct EncodingCase {
    const char *what;
    std::function<void(TcgState *)> emit;
    std::vector<uint8_t> bytes;
    // One string per instruction, in order: the add2 row has two because it emits add and adc. The
    // strings of all rows are joined and must match objdump's output in number, so a missing
    // string fails the count check for the whole table.
    std::vector<std::string> text; // objdump -M intel, blanks folded
};

// Calls the back-end directly, with no register allocator in between, so the caller has to pass
// registers that the op's encoding can take, such as eax and edx for mulu2. A 1 in consts marks
// the argument at that position as a constant instead of a register number.
void out_op(TcgState *s, TcgOpcode opc, std::vector<uint32_t> args, std::vector<int> consts = {})
{
    // Pads the flags with zeros to one per argument. A call that leaves consts out therefore
    // passes every argument unflagged, and the array is as long as the argument list.
    consts.resize(args.size());
    tcg_out_op(s, opc, args.data(), consts.data());
}

// The rows are emitted back to back into one buffer. Each row's bytes are checked as it is
// emitted; the disassembly is then taken in a single run over everything and compared line by
// line.
TEST_F(EncodingTest, BytesAndDisassemblyAgree)
{
    const std::vector<EncodingCase> cases = {
        {"constant 0", [](TcgState *s) { tcg_out_movi(s, TCG_REG_EAX, 0); }, {0x31, 0xc0}, {"xor eax,eax"}},
        {"constant 5", [](TcgState *s) { tcg_out_movi(s, TCG_REG_EBX, 5); }, {0xbb, 5, 0, 0, 0}, {"mov ebx,0x5"}},
        {"register move", [](TcgState *s) { tcg_out_mov(s, TCG_REG_EDI, TCG_REG_ESI); }, {0x8b, 0xfe}, {"mov edi,esi"}},
        {"store [ebp+0] keeps a zero displacement", [](TcgState *s) { tcg_out_st(s, TCG_REG_EAX, TCG_REG_EBP, 0); },
         {0x89, 0x45, 0x00}, {"mov DWORD PTR [ebp+0x0],eax"}},
        {"store [esp+8] needs the SIB byte", [](TcgState *s) { tcg_out_st(s, TCG_REG_ECX, TCG_REG_ESP, 8); },
         {0x89, 0x4c, 0x24, 0x08}, {"mov DWORD PTR [esp+0x8],ecx"}},
        {"load [esi]", [](TcgState *s) { tcg_out_ld(s, TCG_REG_EDX, TCG_REG_ESI, 0); }, {0x8b, 0x16},
         {"mov edx,DWORD PTR [esi]"}},
        {"load [ebx+0x1000]", [](TcgState *s) { tcg_out_ld(s, TCG_REG_EDX, TCG_REG_EBX, 0x1000); },
         {0x8b, 0x93, 0x00, 0x10, 0x00, 0x00}, {"mov edx,DWORD PTR [ebx+0x1000]"}},
        {"load absolute", [](TcgState *s) { tcg_out_ld(s, TCG_REG_EAX, -1, 0x12345678); },
         {0x8b, 0x05, 0x78, 0x56, 0x34, 0x12}, {"mov eax,DWORD PTR ds:0x12345678"}},
        {"load from the state at its address", [](TcgState *s) {
             // The absolute base is added to the offset when the code is emitted: 0x12340000 +
             // 0x24 gives 0x12340024, stored little-endian as 24 00 34 12. The field goes back to
             // 0 afterwards because later rows share the context.
             s->env_address = 0x12340000;
             tcg_out_ld(s, TCG_REG_EBP, TCG_REG_ENV_ABS, 0x24);
             s->env_address = 0;
         }, {0x8b, 0x2d, 0x24, 0x00, 0x34, 0x12}, {"mov ebp,DWORD PTR ds:0x12340024"}},
        {"scaled add", [](TcgState *s) { out_op(s, TCG_OP_ADD_X4_I32, {TCG_REG_EAX, TCG_REG_EBX, TCG_REG_ESI}); },
         {0x8d, 0x04, 0xb3}, {"lea eax,[ebx+esi*4]"}},
        {"scaled add on ebp takes a zero displacement", [](TcgState *s) {
             // In a ModRM/SIB address, base ebp with no displacement means "disp32 and no base",
             // so a plain [ebp+edi*8] has no encoding. The one-byte zero displacement at the end
             // is what keeps ebp as the base.
             out_op(s, TCG_OP_ADD_X8_I32, {TCG_REG_ECX, TCG_REG_EBP, TCG_REG_EDI});
         }, {0x8d, 0x4c, 0xfd, 0x00}, {"lea ecx,[ebp+edi*8+0x0]"}},
        {"add 127 is short", [](TcgState *s) { out_op(s, TCG_OP_ADD_I32, {TCG_REG_EAX, TCG_REG_EAX, 127}, {0, 0, 1}); },
         {0x83, 0xc0, 0x7f}, {"add eax,0x7f"}},
        {"add 128 is long", [](TcgState *s) { out_op(s, TCG_OP_ADD_I32, {TCG_REG_EAX, TCG_REG_EAX, 128}, {0, 0, 1}); },
         {0x81, 0xc0, 0x80, 0, 0, 0}, {"add eax,0x80"}},
        {"sub register", [](TcgState *s) { out_op(s, TCG_OP_SUB_I32, {TCG_REG_ECX, TCG_REG_ECX, TCG_REG_EBX}); },
         {0x29, 0xd9}, {"sub ecx,ebx"}},
        // an output apart from the first input (which lives on): lea
        {"add into another register", [](TcgState *s) { out_op(s, TCG_OP_ADD_I32, {TCG_REG_ESI, TCG_REG_EBP, TCG_REG_EAX}); },
         {0x8d, 0x74, 0x05, 0x00}, {"lea esi,[ebp+eax*1+0x0]"}},
        {"add of a constant into another register", [](TcgState *s) {
             // Two-operand add would overwrite ebx, so lea computes the sum into edx and leaves
             // ebx intact. 0x1000 does not fit a signed byte and takes the four-byte displacement.
             out_op(s, TCG_OP_ADD_I32, {TCG_REG_EDX, TCG_REG_EBX, 0x1000}, {0, 0, 1});
         }, {0x8d, 0x93, 0x00, 0x10, 0x00, 0x00}, {"lea edx,[ebx+0x1000]"}},
        {"sub of a constant into another register", [](TcgState *s) {
             // Subtracting 3 becomes lea with a displacement of -3, which fits one signed byte:
             // 0xfd.
             out_op(s, TCG_OP_SUB_I32, {TCG_REG_ECX, TCG_REG_EAX, 3}, {0, 0, 1});
         }, {0x8d, 0x48, 0xfd}, {"lea ecx,[eax-0x3]"}},
        {"and with 0xffff into another register", [](TcgState *s) {
             out_op(s, TCG_OP_AND_I32, {TCG_REG_EDI, TCG_REG_EBP, 0xffff}, {0, 0, 1});
         }, {0x0f, 0xb7, 0xfd}, {"movzx edi,bp"}},
        {"and with 0xff into another register", [](TcgState *s) {
             // In 32-bit code only eax, ecx, edx and ebx have a directly encodable low byte.
             // Register numbers 4 to 7 would name ah, ch, dh and bh, so the source here has to be
             // one of the first four. The 16-bit form above has no such limit and takes bp.
             out_op(s, TCG_OP_AND_I32, {TCG_REG_ESI, TCG_REG_EBX, 0xff}, {0, 0, 1});
         }, {0x0f, 0xb6, 0xf3}, {"movzx esi,bl"}},
        {"imul by constant", [](TcgState *s) { out_op(s, TCG_OP_MUL_I32, {TCG_REG_ESI, TCG_REG_ESI, 0x7f}, {0, 0, 1}); },
         {0x6b, 0xf6, 0x7f}, {"imul esi,esi,0x7f"}},
        {"shl by 1", [](TcgState *s) { out_op(s, TCG_OP_SHL_I32, {TCG_REG_EBX, TCG_REG_EBX, 1}, {0, 0, 1}); },
         {0xd1, 0xe3}, {"shl ebx,1"}},
        {"shr by 5", [](TcgState *s) { out_op(s, TCG_OP_SHR_I32, {TCG_REG_EAX, TCG_REG_EAX, 5}, {0, 0, 1}); },
         {0xc1, 0xe8, 0x05}, {"shr eax,0x5"}},
        {"sar by cl", [](TcgState *s) { out_op(s, TCG_OP_SAR_I32, {TCG_REG_EDI, TCG_REG_EDI, TCG_REG_ECX}); },
         {0xd3, 0xff}, {"sar edi,cl"}},
        {"add2 with constants", [](TcgState *s) {
             // Arguments are the low and high outputs, the low and high first inputs, then the low
             // and high addends, the last two being constants here. The adc with 0 cannot be
             // dropped: it carries the overflow of the low half into edx, and it has to see the
             // flags that the add left.
             out_op(s, TCG_OP_ADD2_I32, {TCG_REG_EAX, TCG_REG_EDX, TCG_REG_EAX, TCG_REG_EDX, 1, 0}, {0, 0, 0, 0, 1, 1});
         }, {0x83, 0xc0, 0x01, 0x83, 0xd2, 0x00}, {"add eax,0x1", "adc edx,0x0"}},
        {"mulu2", [](TcgState *s) { out_op(s, TCG_OP_MULU2_I32, {TCG_REG_EAX, TCG_REG_EDX, TCG_REG_EAX, TCG_REG_EBX}); },
         {0xf7, 0xe3}, {"mul ebx"}},
        {"div2", [](TcgState *s) { out_op(s, TCG_OP_DIV2_I32, {TCG_REG_EAX, TCG_REG_EDX, TCG_REG_EAX, TCG_REG_EDX, TCG_REG_ECX}); },
         {0xf7, 0xf9}, {"idiv ecx"}},
        {"byte store to env", [](TcgState *s) { out_op(s, TCG_OP_ST8_I32, {TCG_REG_EBX, TCG_REG_EBP, 0x30}); },
         {0x88, 0x5d, 0x30}, {"mov BYTE PTR [ebp+0x30],bl"}},
        {"word store to env", [](TcgState *s) { out_op(s, TCG_OP_ST16_I32, {TCG_REG_ESI, TCG_REG_EBP, 0x200}); },
         {0x66, 0x89, 0xb5, 0x00, 0x02, 0x00, 0x00}, {"mov WORD PTR [ebp+0x200],si"}},
        {"sign-extending word load", [](TcgState *s) { out_op(s, TCG_OP_LD16S_I32, {TCG_REG_ECX, TCG_REG_EBP, 4}); },
         {0x0f, 0xbf, 0x4d, 0x04}, {"movsx ecx,WORD PTR [ebp+0x4]"}},
        {"compare with 0 is a test", [](TcgState *s) {
             int l = tcg_new_label();
             // The second operand is flagged as the constant 0, which turns the compare into test
             // edx,edx. The label has no address yet, so the jump takes the long form with a
             // four-byte displacement.
             out_op(s, TCG_OP_BRCOND_I32, {TCG_REG_EDX, 0, COND_EQ, static_cast<uint32_t>(l)}, {0, 1, 0, 0});
             // The label lands right behind the jump, which makes the displacement 0. In the text
             // it is "@8": two bytes of test and six of je after the row's start.
             tcg_place_label(s, l, s->code_ptr);
         }, {0x85, 0xd2, 0x0f, 0x84, 0, 0, 0, 0}, {"test edx,edx", "je 0x@8"}},
        {"backward jump 120 bytes is short", [](TcgState *s) {
             int l = tcg_new_label();
             // A short jump counts from its own end, two bytes on, so the stored displacement is
             // -120 - 2 = -122, or 0x86. That still fits a signed byte.
             tcg_place_label(s, l, s->code_ptr - 120);
             out_op(s, TCG_OP_BR, {static_cast<uint32_t>(l)});
         }, {0xeb, 0x86}, {"jmp 0x@-120"}},
        {"backward jump 130 bytes is long", [](TcgState *s) {
             int l = tcg_new_label();
             // A short form would need -130 - 2 = -132, below the -128 a signed byte can hold. The
             // long form is five bytes, so it stores -130 - 5 = -135, or 0xffffff79.
             tcg_place_label(s, l, s->code_ptr - 130);
             out_op(s, TCG_OP_BR, {static_cast<uint32_t>(l)});
         }, {0xe9, 0x79, 0xff, 0xff, 0xff}, {"jmp 0x@-130"}},
        {"conditional backward jump", [](TcgState *s) {
             int l = tcg_new_label();
             // The jump ends four bytes after the row's start, two for cmp and two for jb, so a
             // target four bytes before the start gives -4 - 4 = -8, or 0xf8.
             tcg_place_label(s, l, s->code_ptr - 4);
             out_op(s, TCG_OP_BRCOND_I32, {TCG_REG_EAX, TCG_REG_ECX, COND_LTU, static_cast<uint32_t>(l)});
         }, {0x39, 0xc8, 0x72, 0xf8}, {"cmp eax,ecx", "jb 0x@-4"}},
        // SIMD on the CPU state's slots: unaligned moves through xmm0 and xmm1 around the host's
        // own instruction
        {"pcmpeqb of two slots through ebp", [](TcgState *s) {
             // The first slot is both an input and the destination, hence two loads, the operation
             // and one store. Offsets 0x100 and 0x110 are past 127, so each move carries a
             // four-byte displacement.
             out_op(s, TCG_OP_VEC_I128, {tcg_vec_insn(0x66, 0x74), 0x100, 0x110});
         }, {0xf3, 0x0f, 0x6f, 0x85, 0x00, 0x01, 0x00, 0x00, 0xf3, 0x0f, 0x6f, 0x8d, 0x10, 0x01, 0x00, 0x00,
             0x66, 0x0f, 0x74, 0xc1, 0xf3, 0x0f, 0x7f, 0x85, 0x00, 0x01, 0x00, 0x00},
         {"movdqu xmm0,XMMWORD PTR [ebp+0x100]", "movdqu xmm1,XMMWORD PTR [ebp+0x110]", "pcmpeqb xmm0,xmm1",
          "movdqu XMMWORD PTR [ebp+0x100],xmm0"}},
        {"psrldq by an immediate on a slot of the state at its address", [](TcgState *s) {
             s->env_base = TCG_REG_ENV_ABS;
             s->env_address = 0x12340000;
             // A shift by an immediate has no second slot, so only xmm0 is loaded. The group
             // number 3 goes into the reg field of the ModRM byte, 0xd8, and the shift count 3
             // follows as the last byte.
             out_op(s, TCG_OP_VEC_I128, {tcg_vec_group(tcg_vec_imm(tcg_vec_insn(0x66, 0x73), 3), 3), 0x20, 0});
             s->env_base = TCG_REG_EBP;
             s->env_address = 0;
         }, {0xf3, 0x0f, 0x6f, 0x05, 0x20, 0x00, 0x34, 0x12, 0x66, 0x0f, 0x73, 0xd8, 0x03,
             0xf3, 0x0f, 0x7f, 0x05, 0x20, 0x00, 0x34, 0x12},
         {"movdqu xmm0,XMMWORD PTR ds:0x12340020", "psrldq xmm0,0x3", "movdqu XMMWORD PTR ds:0x12340020,xmm0"}},
        {"pshuflw writes its destination only", [](TcgState *s) {
             // With TCG_VEC_WRITES_ONLY the old contents of slot 0x40 are not loaded. Only the
             // source is read, into xmm1, and the result goes from xmm0 to the destination slot.
             out_op(s, TCG_OP_VEC_I128, {tcg_vec_imm(tcg_vec_insn(0xf2, 0x70), 0x1b) | TCG_VEC_WRITES_ONLY, 0x40, 0x50});
         }, {0xf3, 0x0f, 0x6f, 0x4d, 0x50, 0xf2, 0x0f, 0x70, 0xc1, 0x1b, 0xf3, 0x0f, 0x7f, 0x45, 0x40},
         {"movdqu xmm1,XMMWORD PTR [ebp+0x50]", "pshuflw xmm0,xmm1,0x1b", "movdqu XMMWORD PTR [ebp+0x40],xmm0"}},
        {"pmovmskb into edx", [](TcgState *s) {
             // A mask op delivers its result in a general register, so the slot is loaded once and
             // nothing is stored back.
             out_op(s, TCG_OP_VEC_MASK_I32, {TCG_REG_EDX, tcg_vec_insn(0x66, 0xd7), 0x60});
         }, {0xf3, 0x0f, 0x6f, 0x45, 0x60, 0x66, 0x0f, 0xd7, 0xd0},
         {"movdqu xmm0,XMMWORD PTR [ebp+0x60]", "pmovmskb edx,xmm0"}},
        {"movmskps into esi", [](TcgState *s) {
             out_op(s, TCG_OP_VEC_MASK_I32, {TCG_REG_ESI, tcg_vec_insn(0, 0x50), 0x70});
         }, {0xf3, 0x0f, 0x6f, 0x45, 0x70, 0x0f, 0x50, 0xf0}, {"movdqu xmm0,XMMWORD PTR [ebp+0x70]", "movmskps esi,xmm0"}},
        {"bsf", [](TcgState *s) { out_op(s, TCG_OP_BSF_I32, {TCG_REG_EAX, TCG_REG_ECX}); }, {0x0f, 0xbc, 0xc1},
         {"bsf eax,ecx"}},
        {"bsr", [](TcgState *s) { out_op(s, TCG_OP_BSR_I32, {TCG_REG_EDI, TCG_REG_EBX}); }, {0x0f, 0xbd, 0xfb},
         {"bsr edi,ebx"}},
    };

    uint8_t *code = test_code_buffer();
    // Leave room in front for the backward targets.
    uint8_t *start = code + 256;
    tcg_ctx.code_buf = code;
    // Set once and not rewound between rows: each row starts where the previous one ended, which
    // keeps the emitted code contiguous for objdump.
    tcg_ctx.code_ptr = start;
    std::vector<std::string> want_text;
    for (const EncodingCase &c : cases) {
        uint8_t *at = tcg_ctx.code_ptr;
        c.emit(&tcg_ctx);
        std::vector<uint8_t> got(at, tcg_ctx.code_ptr);
        EXPECT_EQ(got, c.bytes) << c.what;
        for (std::string t : c.text) {
            // "@n" stands for the case's own offset plus n, as objdump prints jump targets.
            size_t p = t.find('@');
            if (p != std::string::npos) {
                // Example: the compare with 0 starts 107 bytes after start, so its "@8" becomes
                // 115 and the expected text reads "je 0x73".
                long target = (at - start) + std::stol(t.substr(p + 1));
                char hex[32];
                snprintf(hex, sizeof hex, "%lx", target);
                t = t.substr(0, p) + hex;
            }
            want_text.push_back(t);
        }
    }
    // The byte checks are already done here, so a machine without objdump still gets them and
    // skips only the comparison of the text.
    std::vector<std::string> text = test_objdump(start, tcg_ctx.code_ptr - start);
    if (text.empty())
        GTEST_SKIP() << "objdump is not available";
    // Backward jumps below the start show negative targets: compare those by their form only.
    ASSERT_EQ(text.size(), want_text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (want_text[i].find("0x-") != std::string::npos) {
            EXPECT_EQ(text[i].substr(0, text[i].find(' ')), want_text[i].substr(0, want_text[i].find(' ')));
        } else {
            EXPECT_EQ(text[i], want_text[i]);
        }
    }
}

// Checks the fixed code around every block: eight bytes of prologue, two that clear eax, then ten
// of epilogue, lying back to back from p.
TEST_F(EncodingTest, PrologueAndEpilogue)
{
    const uint8_t *p = tcg_ctx.prologue;
    std::vector<uint8_t> prologue(p, p + 8), epilogue(tcg_ctx.epilogue, tcg_ctx.epilogue + 10);
    // The frame is opened by adding -128, which fits a sign-extended byte, whereas +128 in the
    // epilogue does not and needs the six-byte form. The epilogue pops in the reverse order of the
    // pushes.
    EXPECT_EQ(prologue, (std::vector<uint8_t>{0x53, 0x56, 0x57, 0x83, 0xc4, 0x80, 0xff, 0xe0}));
    EXPECT_EQ(epilogue, (std::vector<uint8_t>{0x81, 0xc4, 0x80, 0, 0, 0, 0x5f, 0x5e, 0x5b, 0xc3}));
    // The way back to the loop for a block's computed exit clears eax into the epilogue.
    EXPECT_EQ(tcg_ctx.exit_to_loop, p + 8);
    EXPECT_EQ(tcg_ctx.epilogue, p + 10);
    std::vector<std::string> text = test_objdump(p, 20);
    if (text.empty())
        GTEST_SKIP() << "objdump is not available";
    EXPECT_EQ(text, (std::vector<std::string>{"push ebx", "push esi", "push edi", "add esp,0xffffff80", "jmp eax",
                                              "xor eax,eax", "add esp,0x80", "pop edi", "pop esi", "pop ebx", "ret"}));
}

// Emits one load with memory index 1 and compares the probe and its miss path with the listing,
// building offsets and jump targets from the layout constants.
TEST_F(EncodingTest, SoftTlbProbeOfAThirtyTwoBitLoad)
{
    uint8_t *code = test_code_buffer();
    tcg_ctx.code_buf = tcg_ctx.code_ptr = code;
    // Forgets miss paths queued by earlier emission, so that tcg_out_slow_paths adds just the one
    // belonging to this load.
    tcg_ctx.nb_slow_paths = 0;
    out_op(&tcg_ctx, TCG_OP_ORVA_LD32U, {TCG_REG_ESI, TCG_REG_EBX, 1});
    // Taken before the miss path is emitted. The end of the hit path is both where the miss path
    // begins, the target of jne, and where its final jmp returns.
    const long hit_bytes = tcg_ctx.code_ptr - code;
    tcg_out_slow_paths(&tcg_ctx);
    std::vector<std::string> text = test_objdump(code, tcg_ctx.code_ptr - code);
    if (text.empty())
        GTEST_SKIP() << "objdump is not available";
    const unsigned entry = static_cast<unsigned>(offsetof(TestEnv, tlb) + TCG_TLB_MODE_STRIDE);
    char tag[64], addend[64], miss[32], resume[32], index_mask[32];
    snprintf(tag, sizeof tag, "cmp eax,DWORD PTR [ebp+edx*1+0x%x]", entry);
    snprintf(addend, sizeof addend, "mov edx,DWORD PTR [ebp+edx*1+0x%x]", entry + 16);
    snprintf(miss, sizeof miss, "jne 0x%lx", hit_bytes);
    snprintf(resume, sizeof resume, "jmp 0x%lx", hit_bytes);
    // The index is the page number times 32. Shifting right by 7 instead of 12 leaves it already
    // multiplied by 32, and the mask, shifted by 5 as well, drops the offset bits below it. The
    // mask 0xfffff003 on eax keeps the low two address bits, so a misaligned address fails the tag
    // compare too.
    snprintf(index_mask, sizeof index_mask, "and edx,0x%x", unsigned(TCG_TLB_SIZE - 1) << 5);
    // The hit path falls through nine instructions, its one branch not taken; the miss path
    // follows out of line and jumps back to the end of the hit path.
    const std::vector<std::string> hit = {"mov edx,ebx", "mov eax,ebx", "shr edx,0x7", "and eax,0xfffff003",
                                          index_mask, tag, miss, addend, "mov esi,DWORD PTR [ebx+edx*1]"};
    ASSERT_EQ(text.size(), 14u);
    EXPECT_EQ(std::vector<std::string>(text.begin(), text.begin() + 9), hit);
    EXPECT_EQ(text[9], "mov eax,ebx");
    EXPECT_EQ(text[10], "mov edx,0x1");
    // The call's target depends on where the routine was loaded, so only the mnemonic is compared.
    EXPECT_EQ(text[11].substr(0, 5), "call ");
    EXPECT_EQ(text[12], "mov esi,eax");
    EXPECT_EQ(text[13], resume);
}

TEST_F(EncodingTest, GotoTbDisplacementIsAlignedAndRecorded)
{
    uint16_t patch[4] = {0xffff, 0xffff, 0xffff, 0xffff}, ret[2] = {0xffff, 0xffff};
    // Starting at each offset modulo 4 covers every padding need. At skew 3 the opcode byte
    // already puts the displacement at offset 4; at skew 0 it would fall at 1 without padding.
    for (int skew = 0; skew < 4; skew++) {
        uint8_t *code = test_code_buffer();
        tcg_ctx.code_buf = code;
        tcg_ctx.code_ptr = code + skew;
        tcg_ctx.jump_patch_offset = patch;
        tcg_ctx.jump_return_offset = ret;
        out_op(&tcg_ctx, TCG_OP_GOTO_TB, {1});
        EXPECT_EQ(patch[1] % 4, 0) << "skew " << skew;
        EXPECT_EQ(code[patch[1] - 1], 0xe9);
        // The return offset is the end of the four-byte displacement, the point from which the
        // jump counts.
        EXPECT_EQ(ret[1], patch[1] + 4);
        uint32_t disp;
        memcpy(&disp, code + patch[1], 4);
        EXPECT_EQ(disp, 0u) << "an unpatched exit falls through";
        std::vector<std::string> text = test_objdump(code + skew, tcg_ctx.code_ptr - code - skew);
        // The padding may disassemble to instructions of its own, so only the last line is
        // examined.
        if (!text.empty()) {
            EXPECT_EQ(text.back().substr(0, 4), "jmp ");
        }
    }
    // Both arrays live on this function's stack, and the shared context must not keep pointers to
    // them.
    tcg_ctx.jump_patch_offset = nullptr;
    tcg_ctx.jump_return_offset = nullptr;
}

} // namespace
