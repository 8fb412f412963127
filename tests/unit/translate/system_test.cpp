// Guest code the host cannot run from user mode, in the engine alone: real-mode interrupts and
// far transfers, entering protected mode, a call gate to ring 0 and the returns to ring 3, task
// switches and their way back, virtual-8086 mode under IOPL, the I/O permission bitmap, and the
// protection faults of segment loads with their error codes.
#include <cstring>

#include "cpu-x86/cpu.h"
#include "exec/breakpoint.h"
#include "exec/ioport.h"
#include "exec/tb.h"
#include "harness.h"

namespace {

// The harness's flat descriptors and its TSS.
constexpr uint32_t SEL_CODE = 0x08, SEL_DATA = 0x10, SEL_USER_CODE = 0x1b, SEL_USER_DATA = 0x23, SEL_TSS = 0x28;
// Descriptors the tests add above them.
constexpr uint32_t SEL_FREE = 0x30;

// These two readers and the two writers below copy the value's own bytes between host and guest
// memory, so the numbers match the guest's view on a little-endian host. They let a test state the
// memory layout it expects by plain address.
uint32_t guest32(uint32_t addr)
{
    uint32_t v;
    harness_read_guest(addr, &v, 4);
    return v;
}

uint16_t guest16(uint32_t addr)
{
    uint16_t v;
    harness_read_guest(addr, &v, 2);
    return v;
}

void put32(uint32_t addr, uint32_t v) { harness_write_guest(addr, &v, 4); }
void put16(uint32_t addr, uint16_t v) { harness_write_guest(addr, &v, 2); }

// Every test reaches the same CPU state through this call, both to adjust it between
// harness_prepare_engine and harness_finish_engine and to inspect what the run left in it.
X86CPUState *cpu() { return harness_cpu(); }

// A gate: call gates take a parameter count, task gates only the TSS selector.
void put_gate(uint32_t selector, uint32_t target, uint32_t offset, uint32_t type, int dpl, int count = 0)
{
    // Masking the low three bits drops the RPL and the table bit, so a selector such as 0x33 lands
    // at GDT offset 0x30. The gate goes into the GDT whatever its table bit says.
    const uint32_t addr = cpu()->gdt.base + (selector & ~7u);
    // A gate splits its offset around the selector. For target 0x08, offset 0x100002, type 12, DPL
    // 3 and two parameters the words are 0x00080002 and 0x0010ec02: the second holds the offset's
    // high half, the present bit, DPL and type in 0xec, and the count in the lowest byte.
    put32(addr, (target << 16) | (offset & 0xffff));
    put32(addr + 4, (offset & 0xffff0000) | DESC_P_MASK | (uint32_t(dpl) << 13) | (type << 8) | uint32_t(count));
    // The limit is the offset of the last valid byte, so a gate at 0x40 needs at least 0x47. It is
    // raised when too small and left alone otherwise, so adding a low entry cannot cut off higher
    // ones.
    if (cpu()->gdt.limit < (selector & ~7u) + 7)
        cpu()->gdt.limit = (selector & ~7u) + 7;
}

// The second doubleword holds the access byte at bits 8-15, so tests take the type as (value >> 8)
// & 15. For a 32-bit TSS that is 9 when available and 11 when busy, which makes 0x200 the busy bit
// that tests set or clear.
uint32_t descriptor_high(uint32_t selector) { return guest32(cpu()->gdt.base + (selector & ~7u) + 4); }

// Flat 4 GB segments: page granularity, 32-bit default size, present, with type 0xa for readable
// code and 0x2 for writable data. Or-ing 0x6000 sets both DPL bits, turning a ring-0 descriptor
// into a ring-3 one; the fault tests clear single bits from these values.
constexpr uint32_t CODE0 = 0x00cf9a00, DATA0 = 0x00cf9200, CODE3 = CODE0 | 0x6000, DATA3 = DATA0 | 0x6000;

// ---- real mode ----

constexpr uint32_t REAL_CODE = 0x8000; // CS 0x0800, IP 0

// After the case is prepared: real mode with CS at 0x0800, IP 0 and the given stack.
void enter_real_mode(uint16_t ss, uint32_t esp)
{
    // Call this between harness_prepare_engine and harness_finish_engine: it replaces the CR0,
    // segments, stack, EIP and flags of the prepared protected-mode case. GDTR is left as it was,
    // which the tests that go on to protected mode rely on.
    X86CPUState *c = cpu();
    x86_update_cr0(c, CR0_ET_MASK);
    c->hflags &= ~HFLAG_CPL_MASK;
    // The real-mode vector table sits at address 0 with four bytes per vector, offset first and
    // segment second, so 256 vectors end at 0x3ff. Tests install a handler for vector n with two
    // put16 calls at n * 4 and n * 4 + 2.
    c->idt.base = 0;
    c->idt.limit = 0x3ff;
    // The hidden base is the selector times 16, as a real-mode load would leave it: 0x0800 gives
    // 0x8000. The flags have no default-size bit, so the code is decoded as 16-bit.
    x86_cpu_load_seg_cache(c, R_CS, REAL_CODE >> 4, REAL_CODE, 0xffff, 0x9b00);
    for (int seg : {R_DS, R_ES, R_FS, R_GS})
        x86_cpu_load_seg_cache(c, seg, 0, 0, 0xffff, 0x9300);
    x86_cpu_load_seg_cache(c, R_SS, ss, uint32_t(ss) << 4, 0xffff, 0x9300);
    // All 32 bits are stored although the stack is 16-bit. Tests put a pattern in the high half,
    // such as 0xabcd in 0xabcd7000, and then check that pushes and pops change SP and leave the
    // pattern in place.
    c->regs[R_ESP] = esp;
    c->eip = 0;
    // IF starts set so that a test can see an interrupt clear it and IRET bring it back.
    c->eflags = 0x2 | IF_MASK;
}

HarnessCase real_case(const Snippet &code)
{
    // The snippet has to be placed at REAL_CODE, because enter_real_mode starts execution at
    // 0800:0000, which is that linear address. The run then ends when the code reaches the end of
    // the snippet there.
    HarnessCase c{code.name, code};
    c.cpl = 0;
    c.code_at = REAL_CODE;
    return c;
}

// Each real-mode snippet switches the assembler to 16-bit encoding and back again. Without the
// closing .code32, snippets that follow without a directive of their own would be assembled with
// 16-bit operand and address sizes.
HARNESS_SNIPPET(real_int, ".code16\n\tint 0x21\n\t.code32");
HARNESS_SNIPPET(real_far_call, ".code16\n\tcall 0x0900:0x0000\n\t.code32");
HARNESS_SNIPPET(real_retf, ".code16\n\tretf\n\t.code32");
HARNESS_SNIPPET(real_mov_ss_shadow, ".code16\n\tinc bx\n\tmov ss, ax\n\tinc cx\n\t.code32");

// The run is split in two: prepare loads the case, the test then changes CPU state and guest
// memory, and finish executes. With SS 0x0600 and SP 0x7000 the stack top is linear 0xd000, so INT
// leaves IP at 0xcffa, CS at 0xcffc and FLAGS at 0xcffe. The handler's own PUSHF goes below them,
// so the frame can still be read after IRET.
TEST(EngineRealMode, IntGoesThroughTheVectorTableAndIretReturns)
{
    harness_prepare_engine(real_case(real_int));
    enter_real_mode(0x0600, 0xabcd7000);
    // INT 0x21 -> 0900:0010: PUSHF; POP BX; MOV AX, 0x1234; IRET.
    put16(0x21 * 4, 0x0010);
    // The vector's segment 0x0900 and offset 0x0010 give linear 0x9010, where the handler bytes
    // are written next.
    put16(0x21 * 4 + 2, 0x0900);
    const uint8_t handler[] = {0x9c, 0x5b, 0xb8, 0x34, 0x12, 0xcf};
    harness_write_guest(0x9010, handler, sizeof(handler));
    cpu()->eflags |= CC_C | CC_Z;
    HarnessResult r = harness_finish_engine();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.regs[R_EAX] & 0xffff, 0x1234u);
    EXPECT_EQ(r.regs[R_EBX] & IF_MASK, 0u) << "the handler runs with IF clear";
    EXPECT_EQ(r.regs[R_EBX] & (CC_C | CC_Z), CC_C | CC_Z) << "and sees the flags of the interrupted code";
    EXPECT_EQ(r.regs[R_ESP], 0xabcd7000u) << "IRET restores SP, the high half of ESP stays";
    EXPECT_EQ(r.eflags & (IF_MASK | CC_C | CC_Z), IF_MASK | CC_C | CC_Z);
    // The frame: IP after INT, CS, FLAGS.
    EXPECT_EQ(guest16(0x6000 + 0x7000 - 6), 2);
    EXPECT_EQ(guest16(0x6000 + 0x7000 - 4), 0x0800);
    EXPECT_EQ(cpu()->segs[R_CS].selector, 0x0800u);
    EXPECT_EQ(cpu()->segs[R_CS].base, REAL_CODE);
}

// With SP 0 the first push wraps to 0xfffe and the second goes to 0xfffc. The far call is five
// bytes long, hence the saved IP of 5. RETF pops both words and SP wraps back to 0, while the
// 0x1234 in the high half of ESP must survive both wraps.
TEST(EngineRealMode, FarCallAtSpZeroWrapsAndRetfReturns)
{
    harness_prepare_engine(real_case(real_far_call));
    enter_real_mode(0x2000, 0x12340000);
    const uint8_t retf = 0xcb;
    harness_write_guest(0x9000, &retf, 1);
    HarnessResult r = harness_finish_engine();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.regs[R_ESP], 0x12340000u);
    EXPECT_EQ(guest16(0x20000 + 0xfffe), 0x0800) << "CS at SS:0xfffe";
    EXPECT_EQ(guest16(0x20000 + 0xfffc), 5) << "IP at SS:0xfffc";
    EXPECT_EQ(cpu()->segs[R_CS].selector, 0x0800u);
}

// The two popped words straddle the end of the stack segment: IP comes from 0xfffe, then SP + 2
// wraps to 0 for CS. SP ends at 2, giving 0x56780002. The word at linear 0x30000 is a decoy: an
// engine that adds without wrapping takes 0x0900 from it, misses the end of the snippet and times
// out.
TEST(EngineRealMode, RetfTakesItsSelectorWithinTheSixtyFourKilobyteStack)
{
    harness_prepare_engine(real_case(real_retf));
    enter_real_mode(0x2000, 0x5678fffe);
    put16(0x20000 + 0xfffe, 0x0001);  // IP: the end of the snippet
    put16(0x20000 + 0x0000, 0x0800);  // CS, at SP + 2 wrapped to 0
    put16(0x20000 + 0x10000, 0x0900); // what a read past 64 KB would take
    HarnessResult r = harness_finish_engine();
    ASSERT_FALSE(r.timed_out) << "RETF went to 0900:0001";
    EXPECT_EQ(cpu()->segs[R_CS].selector, 0x0800u);
    EXPECT_EQ(r.regs[R_ESP], 0x56780002u);
}

TEST(EngineRealMode, MovSsHoldsTheSingleStepTrapForOneInstruction)
{
    harness_prepare_engine(real_case(real_mov_ss_shadow));
    enter_real_mode(0x0600, 0x7000);
    // MOV SS loads the value SS already has, so the stack stays where it was and the trap frames
    // before and after it land in the same place.
    cpu()->regs[R_EAX] = 0x0600;
    cpu()->regs[R_EDX] = 0;
    // #DB -> 0900:0000: INC DX; IRET.
    put16(1 * 4, 0x0000);
    put16(1 * 4 + 2, 0x0900);
    const uint8_t handler[] = {0x42, 0xcf};
    harness_write_guest(0x9000, handler, sizeof(handler));
    // TF is set before the first instruction. Delivering #DB clears it for the handler, and IRET
    // restores it from the pushed FLAGS, so tracing goes on through the snippet without the
    // handler's own instructions trapping. DX counts the traps.
    cpu()->eflags |= TF_MASK;
    HarnessResult r = harness_finish_engine();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.regs[R_EDX] & 0xffff, 2u) << "traps after INC BX and after INC CX, none after MOV SS";
    EXPECT_EQ(r.regs[R_ECX] & 0xffff, (HarnessRegs().ecx + 1) & 0xffff);
}

// The pushed word has TF as its one set bit, so POPF turns tracing on from inside the guest, where
// the test above sets it from outside.
HARNESS_SNIPPET(real_popf_tf, ".code16\n\tpush 0x0100\n\tpopf\n\tinc cx\n\tinc cx\n\t.code32");

// POPF ran with TF clear and so does not trap itself; the first #DB comes after the first INC CX.
// DX therefore ends at 2, where a trap on POPF would give 3. SI copies CX in each handler run, so
// its last value shows that the final trap followed the second INC.
TEST(EngineRealMode, PopfSettingTfTrapsAfterTheNextInstruction)
{
    harness_prepare_engine(real_case(real_popf_tf));
    enter_real_mode(0x0600, 0x7000);
    cpu()->regs[R_EDX] = 0;
    cpu()->regs[R_ECX] = 0;
    // #DB -> 0900:0000: INC DX; MOV SI, CX; IRET.
    put16(1 * 4, 0x0000);
    put16(1 * 4 + 2, 0x0900);
    const uint8_t handler[] = {0x42, 0x89, 0xce, 0xcf};
    harness_write_guest(0x9000, handler, sizeof(handler));
    HarnessResult r = harness_finish_engine();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.regs[R_EDX] & 0xffff, 2u) << "one trap after each INC";
    EXPECT_EQ(r.regs[R_ESI] & 0xffff, 2u) << "the last one after the second INC";
}

// ---- entering protected mode ----

// CR0.PE is set as a MOV CR0 would; the far jump then loads CS from the GDT.
HARNESS_SNIPPET(enter_protected,
                ".code16\n\tjmp 0x08:0x8005\n\t.code32\n\tmov ax, 0x30\n\tmov ds, ax\n\tmov ax, 0x10\n\tmov ss, ax\n\t"
                "mov esp, 0x7000\n\tpush 0x1234\n\tmov ebx, [0x8000]");

// The far jump has a 16-bit offset and is five bytes long, so 0x8005 is the instruction right
// after it, now reached through a flat 32-bit CS. Setting PE beforehand does not change how the
// jump is decoded: the cached real-mode CS stays in force until the jump loads a new one.
TEST(EngineProtectedMode, AFarJumpEntersItAndSegmentLoadsSetTheAccessedBit)
{
    harness_prepare_engine(real_case(enter_protected));
    enter_real_mode(0, 0x7000);
    // The descriptor starts with its accessed bit clear, so that finding the bit set afterwards,
    // in the GDT and in the cached DS flags, proves that the MOV DS wrote it back.
    harness_put_descriptor(SEL_FREE, 0, 0xfffff, DATA0 & ~DESC_A_MASK);
    x86_update_cr0(cpu(), CR0_ET_MASK | CR0_PE_MASK);
    HarnessResult r = harness_finish_engine();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.vector, -1);
    EXPECT_EQ(cpu()->segs[R_CS].selector, SEL_CODE);
    EXPECT_TRUE(cpu()->hflags & HFLAG_CS32);
    EXPECT_TRUE(cpu()->hflags & HFLAG_SS32);
    EXPECT_EQ(cpu()->hflags & HFLAG_CPL_MASK, 0u);
    // EBX was loaded from DS:0x8000, which holds the first bytes of the snippet itself. A DS base
    // other than 0 would have read something else.
    EXPECT_EQ(r.regs[R_EBX], guest32(0x8000)) << "DS is flat";
    EXPECT_EQ(guest32(0x7000 - 4), 0x1234u);
    EXPECT_TRUE(descriptor_high(SEL_FREE) & DESC_A_MASK) << "the load set the accessed bit in the GDT";
    EXPECT_TRUE(cpu()->segs[R_DS].flags & DESC_A_MASK);
}

// The whole way in guest code: LGDT, CR0.PE through MOV CR0, the far jump, the data and stack
// segments and the task register.
HARNESS_SNIPPET(enter_protected_in_guest,
                ".code16\n\tlgdt [0x7f00]\n\tmov eax, cr0\n\tor al, 1\n\tmov cr0, eax\n\tjmp 0x08:0x8012\n\t.code32\n\t"
                "mov ax, 0x10\n\tmov ds, ax\n\tmov es, ax\n\tmov ss, ax\n\tmov esp, 0x7000\n\tpush 0x1234\n\tmov ax, 0x28\n\tltr ax");

TEST(EngineProtectedMode, EnteredEntirelyByGuestCode)
{
    // LGDT takes 5 bytes, MOV from CR0 3, OR 2 and MOV to CR0 3, which puts the jump's opcode at
    // offset 13. The jump is 5 bytes more, so the 32-bit code starts at offset 18, or 0x8012. A
    // different encoding would make the hard-coded target wrong, so the test stops here first.
    ASSERT_EQ(enter_protected_in_guest.begin[13], 0xea) << "the far jump's target assumes this layout";
    harness_prepare_engine(real_case(enter_protected_in_guest));
    // The GDT's place is saved, and the TSS descriptor edited, before GDTR is cleared below;
    // descriptor_high and the write both find the table through cpu()->gdt.base.
    const uint32_t gdt_base = cpu()->gdt.base, gdt_limit = cpu()->gdt.limit;
    put32(cpu()->gdt.base + SEL_TSS + 4, descriptor_high(SEL_TSS) & ~0x200u); // available for LTR
    enter_real_mode(0, 0x7000);
    // GDTR is emptied so that the guest's own LGDT has to supply it. The operand at 0x7f00 is a
    // 16-bit limit followed by the base. In 16-bit code LGDT loads 24 bits of base, so the later
    // comparison also requires the table to lie below 16 MB.
    cpu()->gdt = {};
    put16(0x7f00, uint16_t(gdt_limit));
    put32(0x7f02, gdt_base);
    HarnessResult r = harness_finish_engine();
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(cpu()->gdt.base, gdt_base);
    EXPECT_TRUE(cpu()->cr[0] & CR0_PE_MASK);
    EXPECT_EQ(cpu()->segs[R_CS].selector, SEL_CODE);
    EXPECT_TRUE(cpu()->hflags & HFLAG_CS32);
    EXPECT_TRUE(cpu()->hflags & HFLAG_PE);
    EXPECT_EQ(cpu()->segs[R_SS].selector, SEL_DATA);
    EXPECT_EQ(r.regs[R_ESP], 0x7000u - 4);
    EXPECT_EQ(guest32(0x7000 - 4), 0x1234u);
    EXPECT_EQ(cpu()->tr.selector, SEL_TSS);
    EXPECT_EQ((descriptor_high(SEL_TSS) >> 8) & 15, 11u) << "LTR marked the TSS busy";
}

// ---- call gates, far returns and IRET across privilege levels ----

// Ring 3 calls the gate at 0x33 with two parameters; the ring-0 handler at offset 2 records its
// stack and returns with RETF 8.
HARNESS_SNIPPET(gate_call,
                "jmp 2f\n\tmov eax, [esp+8]\n\tmov ecx, [esp+12]\n\tmov edx, [esp+16]\n\tmov esi, [esp+20]\n\tmov edi, esp\n\t"
                "mov ebx, ss\n\tmov ebp, [esp+4]\n\tretf 8\n2:\n\tpush 0x11111111\n\tpush 0x22222222\n\t"
                ".byte 0x9a\n\t.long 0\n\t.word 0x33");

// The ring-0 frame is, from ESP upwards, EIP, CS, two parameters, old ESP and old SS: six
// doublewords, hence kernel_esp - 24. The parameter pushed last, 0x22222222, has the lower address
// and is read at ESP + 8. RETF 8 drops the parameters from both stacks, so the saved ESP of top -
// 8 becomes the top again.
TEST(EngineProtectedMode, ACallGateSwitchesToTheRingZeroStackAndRetfReturns)
{
    HarnessCase c{"call gate", gate_call};
    harness_prepare_engine(c);
    // Offset 4 of a 32-bit TSS is ESP0, the stack pointer that a switch to ring 0 loads.
    const uint32_t kernel_esp = guest32(cpu()->tr.base + 4);
    // Offset 2 skips the two-byte jump at the start of the snippet. The gate's DPL must be 3 for
    // ring 3 to call through it, and its count of 2 is in doublewords. The offset in the CALL
    // instruction is ignored, so the snippet leaves it zero.
    put_gate(SEL_FREE, SEL_CODE, HARNESS_CODE + 2, 12, 3, 2);
    HarnessResult r = harness_finish_engine();
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_EAX], 0x22222222u) << "parameter 0";
    EXPECT_EQ(r.regs[R_ECX], 0x11111111u) << "parameter 1";
    EXPECT_EQ(r.regs[R_EDX], HARNESS_STACK_TOP - 8) << "old ESP";
    EXPECT_EQ(r.regs[R_ESI], SEL_USER_DATA) << "old SS";
    EXPECT_EQ(r.regs[R_EDI], kernel_esp - 24) << "the ring-0 stack from the TSS";
    EXPECT_EQ(r.regs[R_EBX] & 0xffff, SEL_DATA) << "SS0";
    EXPECT_EQ(r.regs[R_EBP], SEL_USER_CODE) << "old CS";
    EXPECT_EQ(r.regs[R_ESP], HARNESS_STACK_TOP) << "RETF 8 released the parameters on the outer stack";
    EXPECT_EQ(cpu()->hflags & HFLAG_CPL_MASK, 3u);
    EXPECT_EQ(cpu()->segs[R_SS].selector, SEL_USER_DATA);
    EXPECT_EQ(cpu()->segs[R_DS].selector, SEL_USER_DATA) << "a ring-3 data segment stays";
}

// The same gate without parameters; the handler turns the call frame into an IRET frame and
// returns to ring 3 with IRET.
HARNESS_SNIPPET(gate_call_iret,
                "jmp 2f\n\tmov edi, esp\n\tpop eax\n\tpop ecx\n\tpop edx\n\tpop esi\n\tpush esi\n\tpush edx\n\tpushfd\n\t"
                "push ecx\n\tpush eax\n\tiretd\n2:\n\t.byte 0x9a\n\t.long 0\n\t.word 0x33\n\tmov ebx, esp");

// Without parameters the call frame is four doublewords: EIP, CS, ESP and SS. The handler pops all
// four and pushes them back with EFLAGS between ESP and CS, the five-doubleword layout that IRET
// to an outer ring expects. EDI was taken before the pops, so it shows the depth on entry,
// kernel_esp - 16.
TEST(EngineProtectedMode, ACallGateToRingZeroAndIretBackToRingThree)
{
    HarnessCase c{"call gate, IRET back", gate_call_iret};
    harness_prepare_engine(c);
    const uint32_t kernel_esp = guest32(cpu()->tr.base + 4);
    put_gate(SEL_FREE, SEL_CODE, HARNESS_CODE + 2, 12, 3, 0);
    HarnessResult r = harness_finish_engine();
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_EDI], kernel_esp - 16) << "ring 0 ran on the TSS stack";
    EXPECT_EQ(r.regs[R_EDX], HARNESS_STACK_TOP) << "the caller's ESP";
    EXPECT_EQ(r.regs[R_ESI], SEL_USER_DATA) << "the caller's SS";
    EXPECT_EQ(r.regs[R_EBX], HARNESS_STACK_TOP) << "IRET restored the ring-3 stack";
    EXPECT_EQ(cpu()->hflags & HFLAG_CPL_MASK, 3u);
    EXPECT_EQ(cpu()->segs[R_CS].selector, SEL_USER_CODE);
    EXPECT_EQ(cpu()->segs[R_SS].selector, SEL_USER_DATA);
}

// Ring 0 builds an IRET frame to ring 3 with DS still holding a ring-0 data segment.
HARNESS_SNIPPET(iret_to_ring3,
                "mov ax, 0x10\n\tmov ds, ax\n\tmov ax, 0x23\n\tmov es, ax\n\tcall 1f\n1:\n\tpop eax\n\tlea eax, [eax + 3f - 1b]\n\t"
                "push 0x23\n\tpush 0x500700\n\tpush 0x3202\n\tpush 0x1b\n\tpush eax\n\tiretd\n3:\n\tmov ebx, esp");

// A return to an outer ring must not leave ring 3 with data segments it could not have loaded
// itself. DS holds 0x10 with DPL 0 and is nulled; ES holds 0x23 with DPL 3 and survives. FS is set
// to null before the run, so it is expected to stay null.
TEST(EngineProtectedMode, IretToRingThreeSwitchesStacksAndNullsRingZeroData)
{
    HarnessCase c{"IRET to ring 3", iret_to_ring3};
    c.cpl = 0;
    harness_prepare_engine(c);
    x86_cpu_load_seg_cache(cpu(), R_FS, 0, 0, 0, 0);
    HarnessResult r = harness_finish_engine();
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_EBX], 0x500700u);
    EXPECT_EQ(cpu()->hflags & HFLAG_CPL_MASK, 3u);
    EXPECT_EQ(cpu()->segs[R_CS].selector, SEL_USER_CODE);
    EXPECT_EQ(cpu()->segs[R_SS].selector, SEL_USER_DATA);
    EXPECT_EQ(cpu()->segs[R_DS].selector, 0u) << "DS held a DPL 0 segment";
    EXPECT_EQ(cpu()->segs[R_ES].selector, SEL_USER_DATA);
    EXPECT_EQ(cpu()->segs[R_FS].selector, 0u);
    EXPECT_EQ(cpu()->eflags & (IOPL_MASK | IF_MASK), IOPL_MASK | IF_MASK) << "IRET at CPL 0 sets IOPL and IF";
}

// ---- task switches ----

constexpr uint32_t TSS_B = 0x30000, SEL_TSS_B = 0x38, SEL_TASK_GATE = 0x40;

// TSS B starts at the given EIP in flat ring 0 with EAX 0xbbbb0001.
void put_task_b(uint32_t eip)
{
    // The offsets are those of a 32-bit TSS: 0x20 EIP, 0x24 EFLAGS, 0x28 EAX, 0x38 ESP and the
    // segment selectors from 0x48 at four bytes each in ES, CS, SS, DS, FS, GS order. Zeroing
    // first leaves the back link, the LDT, FS and GS null. A test that wants other values must
    // write them after this call.
    uint8_t zero[104] = {};
    harness_write_guest(TSS_B, zero, sizeof(zero));
    put32(TSS_B + 0x20, eip);
    put32(TSS_B + 0x24, 0x2);
    put32(TSS_B + 0x28, 0xbbbb0001);
    put32(TSS_B + 0x38, 0x31000); // ESP
    for (int seg : {R_ES, R_SS, R_DS})
        put16(TSS_B + 0x48 + 4 * seg, SEL_DATA);
    put16(TSS_B + 0x48 + 4 * R_CS, SEL_CODE);
    // The limit 103 is the smallest a 32-bit TSS may have, and type 9 marks it available; a CALL
    // or JMP to a busy TSS faults. The task gate needs no offset, because the new EIP comes from
    // the TSS.
    harness_put_descriptor(SEL_TSS_B, TSS_B, 103, 0x8900);
    put_gate(SEL_TASK_GATE, SEL_TSS_B, 0, 5, 0);
    // The running task's descriptor is busy, as LTR leaves it.
    put32(cpu()->gdt.base + SEL_TSS + 4, descriptor_high(SEL_TSS) | 0x200);
}

// Task A calls the task gate; task B (at offset 2) takes EAX into ECX and returns with IRET.
HARNESS_SNIPPET(task_call,
                "jmp 2f\n\tmov ecx, eax\n\tiretd\n2:\n\tmov edx, 0xaaaa0002\n\t.byte 0x9a\n\t.long 0\n\t.word 0x40\n\tmov esi, edx");
HARNESS_SNIPPET(task_jmp, ".byte 0xea\n\t.long 0\n\t.word 0x38");

// CALL stores A's state, links B back to A and sets NT, so B's IRET is a task return and not a
// frame pop. B copies EAX to ECX before it, and that value must show up in B's TSS and not in the
// ECX of A. The return point is 17: 2 for the jump, 3 for B's code, 5 for MOV and 7 for CALL.
TEST(EngineTasks, ACallThroughATaskGateAndIretBack)
{
    HarnessCase c{"task call", task_call};
    c.cpl = 0;
    harness_prepare_engine(c);
    put_task_b(HARNESS_CODE + 2);
    // Task A's FS must load again when the IRET returns to it; the harness's FS names an LDT
    // entry that the engine has no LDT for.
    x86_cpu_load_seg_cache(cpu(), R_FS, 0, 0, 0, 0);
    const uint32_t tss_a = cpu()->tr.base;
    HarnessResult r = harness_finish_engine();
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(cpu()->tr.selector, SEL_TSS);
    EXPECT_EQ(r.regs[R_ESI], 0xaaaa0002u) << "task A's registers came back";
    EXPECT_EQ(r.regs[R_ECX], HarnessRegs().ecx);
    EXPECT_EQ(guest16(TSS_B), SEL_TSS) << "the back link";
    EXPECT_EQ(guest32(TSS_B + 0x2c), 0xbbbb0001u) << "task B's ECX saved by the IRET";
    EXPECT_EQ(guest32(TSS_B + 0x24) & NT_MASK, 0u) << "B's EFLAGS saved without NT";
    EXPECT_EQ((descriptor_high(SEL_TSS_B) >> 8) & 15, 9u) << "B is available again";
    EXPECT_EQ((descriptor_high(SEL_TSS) >> 8) & 15, 11u) << "A stayed busy";
    // The IRET loads A from its TSS but does not rewrite the state stored there, so the EIP and
    // EDX saved when the CALL left A can still be read after the run.
    EXPECT_EQ(guest32(tss_a + 0x20), HARNESS_CODE + 17) << "A's return point is after the CALL";
    EXPECT_EQ(guest32(tss_a + 0x30), 0xaaaa0002u) << "A's EDX saved";
    EXPECT_EQ(cpu()->eflags & NT_MASK, 0u);
    EXPECT_TRUE(cpu()->cr[0] & CR0_TS_MASK);
}

// JMP, unlike CALL, does not nest: A's busy bit is cleared, B gets no back link and NT stays
// clear. B's EIP is the end of the seven-byte snippet, so the run stops as soon as the switch is
// complete and the registers are still those loaded from the TSS.
TEST(EngineTasks, AJumpToATssLeavesTheOldTaskAvailable)
{
    HarnessCase c{"task jump", task_jmp};
    c.cpl = 0;
    harness_prepare_engine(c);
    put_task_b(HARNESS_CODE + task_jmp.size()); // B starts at the end of the snippet
    const uint32_t tss_a = cpu()->tr.base;
    HarnessResult r = harness_finish_engine();
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(cpu()->tr.selector, SEL_TSS_B);
    EXPECT_EQ(r.regs[R_EAX], 0xbbbb0001u);
    EXPECT_EQ(r.regs[R_ESP], 0x31000u);
    EXPECT_EQ((descriptor_high(SEL_TSS) >> 8) & 15, 9u) << "A available";
    EXPECT_EQ((descriptor_high(SEL_TSS_B) >> 8) & 15, 11u) << "B busy";
    EXPECT_EQ(guest16(TSS_B), 0u) << "no back link";
    EXPECT_EQ(guest32(tss_a + 0x20), HARNESS_CODE + 7);
    EXPECT_EQ(cpu()->eflags & NT_MASK, 0u);
}

TEST(EngineTasks, AJumpToATaskWithVmSetRunsItInVirtual8086Mode)
{
    HarnessCase c{"task jump into vm86", task_jmp};
    c.cpl = 0;
    harness_prepare_engine(c);
    put_task_b(0x0000);
    // These writes replace fields that put_task_b has just filled in. With VM set in the new
    // EFLAGS, the selectors below are taken as real-mode paragraphs and not looked up in the GDT.
    put32(TSS_B + 0x24, VM_MASK | 0x2); // IOPL 0
    put32(TSS_B + 0x38, 0x0ffe);
    put32(TSS_B + 4, 0x32000); // the ring-0 stack the #GP switches to
    put16(TSS_B + 8, SEL_DATA);
    // Every segment gets its own value, 0x0900 plus its index, so a mix-up in the exception frame
    // would show. CS would become 0x0901, so it is set back to 0x0900 afterwards to make its base
    // 0x9000, where the code is written.
    for (int seg = R_ES; seg <= R_GS; seg++)
        put16(TSS_B + 0x48 + 4 * seg, uint16_t(0x0900 + seg));
    put16(TSS_B + 0x48 + 4 * R_CS, 0x0900);
    const uint8_t code[] = {0x41, 0x9c}; // INC CX; PUSHF, which IOPL 0 refuses
    harness_write_guest(0x9000, code, sizeof(code));
    HarnessResult r = harness_finish_engine();
    EXPECT_EQ(r.vector, EXCP0D_GPF);
    EXPECT_EQ(r.error_code, 0u);
    EXPECT_EQ(r.eip, 1u) << "the fault is PUSHF's";
    EXPECT_TRUE(r.eflags & VM_MASK);
    EXPECT_EQ(cpu()->tr.selector, SEL_TSS_B);
    // The frame from virtual-8086 mode holds its segments: ES, DS, FS, GS above SS:ESP.
    const uint32_t frame = cpu()->regs[R_ESP] + 4; // past the error code
    EXPECT_EQ(guest32(frame + 4), 0x0900u) << "CS";
    EXPECT_EQ(guest32(frame + 16), 0x0902u) << "SS";
    EXPECT_EQ(guest32(frame + 20), 0x0900u) << "ES";
    EXPECT_EQ(guest32(frame + 24), 0x0903u) << "DS";
    EXPECT_EQ(guest32(frame + 32), 0x0905u) << "GS";
}

// ---- virtual-8086 mode ----

constexpr uint32_t VM86_CODE = 0x9000; // CS 0x0900

// Ring 0 IRETs into virtual-8086 mode at 0900:0000 with the IOPL of EBX.
HARNESS_SNIPPET(enter_vm86,
                "push 0\n\tpush 0\n\tpush 0\n\tpush 0\n\tpush 0x0700\n\tpush 0x1000\n\tpush ebx\n\tpush 0x0900\n\tpush 0\n\tiretd");

// Runs the 16-bit code in virtual-8086 mode; the run ends at a fault or at 0900:end.
HarnessResult run_vm86(const uint8_t *code, uint32_t size, uint32_t iopl)
{
    HarnessCase c{"vm86", enter_vm86};
    c.cpl = 0;
    // EBX becomes the EFLAGS image that IRET pops: with IOPL 3 it is 0x23002. IRET honours VM and
    // IOPL because it runs at CPL 0. The snippet pushes GS, FS, DS, ES, SS, ESP, EFLAGS, CS and
    // EIP in that order, the nine-doubleword frame for entering virtual-8086 mode.
    c.regs.ebx = VM_MASK | (iopl << 12) | 0x2;
    harness_prepare_engine(c);
    harness_write_guest(VM86_CODE, code, size);
    // The end of the vm86 code ends the run like the end of a snippet.
    const uint8_t int3 = 0xcc;
    // A row whose code runs through ends in this INT3. The EIP reported for it is the one after
    // the breakpoint, size + 1, so three bytes of code give 4. A row that faults earlier reports
    // the offset of the faulting instruction.
    harness_write_guest(VM86_CODE + size, &int3, 1);
    return harness_finish_engine();
}

// Virtual-8086 code runs at CPL 3, so PUSHF, POPF, INT n, IRET, CLI and STI fault with error code
// 0 below IOPL 3. With IOPL 3 INT 0x21 gets as far as the gate's privilege check, and the error
// code names the gate: 0x21 * 8 + 2 = 0x10a, where the 2 says that the index refers to the IDT.
TEST(EngineVm86, IoplDecidesWhatFaults)
{
    struct Row {
        const char *name;
        std::vector<uint8_t> code;
        uint32_t iopl;
        int vector;
        uint32_t error_code;
        uint32_t fault_ip;
    };
    const Row rows[] = {
        {"PUSHF with IOPL 0", {0x41, 0x9c}, 0, EXCP0D_GPF, 0, 1},
        {"POPF with IOPL 2", {0x9d}, 2, EXCP0D_GPF, 0, 0},
        {"INT n with IOPL 0", {0xcd, 0x21}, 0, EXCP0D_GPF, 0, 0},
        {"IRET with IOPL 1", {0x41, 0x41, 0xcf}, 1, EXCP0D_GPF, 0, 2},
        // With IOPL 3 INT n reaches the IDT, whose ring-0 gates ring 3 may not use.
        {"INT n with IOPL 3", {0xcd, 0x21}, 3, EXCP0D_GPF, 0x21 * 8 + 2, 0},
        // IN and OUT consult the I/O bitmap in virtual-8086 mode at any IOPL; the harness's
        // TSS has none.
        {"IN with IOPL 3", {0xe4, 0x60}, 3, EXCP0D_GPF, 0, 0},
        // The INT3 that ends each run goes through the harness's ring-3 gate.
        {"PUSHF and POPF with IOPL 3 run", {0x9c, 0x9d, 0x41}, 3, EXCP03_INT3, 0, 4},
        // CLI and STI follow IOPL alone; the system instructions need CPL 0 or protected mode.
        {"CLI with IOPL 0", {0x41, 0xfa}, 0, EXCP0D_GPF, 0, 1},
        {"STI with IOPL 2", {0xfb}, 2, EXCP0D_GPF, 0, 0},
        {"CLI and STI with IOPL 3 run", {0xfa, 0xfb, 0x41}, 3, EXCP03_INT3, 0, 4},
        {"HLT", {0xf4}, 3, EXCP0D_GPF, 0, 0},
        {"LGDT", {0x0f, 0x01, 0x17}, 3, EXCP0D_GPF, 0, 0},
        {"LAR is undefined", {0x0f, 0x02, 0xc1}, 3, EXCP06_ILLOP, 0, 0},
        {"SLDT is undefined", {0x0f, 0x00, 0xc0}, 3, EXCP06_ILLOP, 0, 0},
    };
    for (const Row &row : rows) {
        HarnessResult r = run_vm86(row.code.data(), uint32_t(row.code.size()), row.iopl);
        EXPECT_EQ(r.vector, row.vector) << row.name;
        EXPECT_EQ(r.error_code, row.error_code) << row.name;
        EXPECT_EQ(r.eip, row.fault_ip) << row.name;
        EXPECT_TRUE(r.eflags & VM_MASK) << row.name << ": the fault came from virtual-8086 mode";
    }
}

// Virtual-8086 code at IOPL 3 calls INT 0x40 through a DPL 3 gate; the ring-0 handler (offset 2
// of this snippet) counts itself in EBP and IRETs back into virtual-8086 mode.
HARNESS_SNIPPET(vm86_round_trip,
                "jmp 2f\n\tinc ebp\n\tiretd\n2:\n\tpush 0x0555\n\tpush 0x0444\n\tpush 0x0333\n\tpush 0x0222\n\tpush 0x0700\n\t"
                "push 0x1000\n\tpush 0x23002\n\tpush 0x0900\n\tpush 0\n\tiretd");

// The interrupt pushes the virtual-8086 segments on the ring-0 stack and IRET takes them back.
// Four distinct values, 0x0222 to 0x0555, are then read from the frame of the final INT3 to show
// that each returned to its own register. EIP 4 counts INT 0x40, INC CX and INT3.
TEST(EngineVm86, AnInterruptToRingZeroAndIretBackRestoresTheVirtual8086Segments)
{
    HarnessCase c{"vm86 round trip", vm86_round_trip};
    c.cpl = 0;
    c.regs.ebp = 0;
    harness_prepare_engine(c);
    const uint32_t handler = HARNESS_CODE + 2;
    // 0xee00 is a present 32-bit interrupt gate with DPL 3, which lets INT 0x40 from CPL 3
    // through. The handler's offset is split between the two words, as in put_gate.
    const uint32_t gate[2] = {(SEL_CODE << 16) | (handler & 0xffff), (handler & 0xffff0000) | 0xee00};
    harness_write_guest(cpu()->idt.base + 0x40 * 8, gate, 8);
    const uint8_t code[] = {0xcd, 0x40, 0x41, 0xcc}; // INT 0x40; INC CX; INT3
    harness_write_guest(VM86_CODE, code, sizeof(code));
    HarnessResult r = harness_finish_engine();
    ASSERT_EQ(r.vector, EXCP03_INT3);
    EXPECT_EQ(r.eip, 4u);
    EXPECT_EQ(r.regs[R_EBP], 1u) << "the ring-0 handler ran once";
    EXPECT_EQ(r.regs[R_ECX] & 0xffff, (HarnessRegs().ecx + 1) & 0xffff) << "and virtual-8086 code went on";
    EXPECT_TRUE(r.eflags & VM_MASK);
    // INT3 pushes no error code, so the frame starts right at ESP: EIP, CS, EFLAGS, SP, SS, then
    // ES, DS, FS and GS from offset 20.
    const uint32_t frame = cpu()->regs[R_ESP];
    EXPECT_EQ(guest32(frame + 12), 0x1000u) << "SP";
    EXPECT_EQ(guest32(frame + 16), 0x0700u) << "SS";
    EXPECT_EQ(guest32(frame + 20), 0x0222u) << "ES";
    EXPECT_EQ(guest32(frame + 24), 0x0333u) << "DS";
    EXPECT_EQ(guest32(frame + 28), 0x0444u) << "FS";
    EXPECT_EQ(guest32(frame + 32), 0x0555u) << "GS";
}

// ---- the I/O permission bitmap ----

HARNESS_SNIPPET(io_in_byte, "in al, dx");
HARNESS_SNIPPET(io_out_word, "out dx, ax");
HARNESS_SNIPPET(io_in_long, "in eax, dx");
HARNESS_SNIPPET(io_rep_insb, "rep insb");
HARNESS_SNIPPET(io_in_imm, "in al, 0x61");

// Access is granted when the bits of all ports the access covers are clear. A long access at 0x3fe
// covers 0x3fe to 0x401, which are bits 6 and 7 of map byte 0x7f and bits 0 and 1 of byte 0x80, so
// refusing 0x400 faults it. One at 0x3fb ends at 0x3fe and is not touched by a refusal of 0x3ff.
TEST(EngineIoBitmap, PortsAllowedAndRefusedAtCplThree)
{
    struct Row {
        const char *name;
        const Snippet &code;
        uint32_t port;
        uint32_t map_base;  // from the TSS start
        uint32_t tss_limit;
        uint32_t refused;   // a port whose bit is set, or 0
        bool faults;
    };
    const Row rows[] = {
        {"byte port with its bit clear", io_in_byte, 0x3f8, 104, 104 + 0x80, 0x3f9, false},
        {"byte port with its bit set", io_in_byte, 0x3f9, 104, 104 + 0x80, 0x3f9, true},
        {"word access whose second port is refused", io_out_word, 0x3f8, 104, 104 + 0x80, 0x3f9, true},
        {"long access over a byte of the map", io_in_long, 0x3fe, 104, 104 + 0x80, 0x400, true},
        {"long access ending below the refused port", io_in_long, 0x3fb, 104, 104 + 0x80, 0x3ff, false},
        {"immediate port", io_in_imm, 0x61, 104, 104 + 0x80, 0x61, true},
        {"map base past the TSS limit", io_in_byte, 0x3f8, 0x68, 103, 0, true},
        {"REP INSB with ECX 0 is checked", io_rep_insb, 0x3f9, 104, 104 + 0x80, 0x3f9, true},
    };
    for (const Row &row : rows) {
        HarnessCase c{row.name, row.code};
        // The high half of EDX is filled with ones to show that the port number, and with it the
        // bit looked up, comes from DX alone. ECX is 0 so that the REP INSB row proves the check
        // is made even when nothing would be transferred.
        c.regs.edx = 0xffff0000 | row.port;
        c.regs.ecx = 0;
        c.regs.edi = HARNESS_DATA;
        harness_prepare_engine(c);
        X86CPUState *x = cpu();
        const uint32_t tss = x->tr.base;
        // The word at 0x66 of the TSS is the map's offset from the TSS start. With 104 the map
        // follows the fixed part directly, and a limit of 104 + 0x80 makes its 0x81 bytes valid.
        // The row with limit 103 has a base just past the limit, which refuses every port.
        put16(tss + 0x66, uint16_t(row.map_base));
        std::vector<uint8_t> map(0x81, 0);
        // Port 0x3f9 sets bit 1 of map byte 0x7f. A refused value of 0 leaves the map all clear,
        // so port 0 itself cannot be named in a row.
        if (row.refused)
            map[row.refused / 8] |= uint8_t(1u << (row.refused & 7));
        harness_write_guest(tss + 104, map.data(), uint32_t(map.size()));
        x->tr.limit = row.tss_limit;
        HarnessResult r = harness_finish_engine();
        EXPECT_EQ(r.vector, row.faults ? EXCP0D_GPF : -1) << row.name;
        EXPECT_EQ(r.error_code, 0u) << row.name;
        if (row.faults) {
            EXPECT_EQ(r.eip, HARNESS_CODE) << row.name;
        } else if (&row.code == &io_in_byte) {
            EXPECT_EQ(r.regs[R_EAX] & 0xff, 0xffu) << row.name << ": an unassigned port reads all ones";
        }
    }
}

// ---- protection faults of segment loads and transfers ----

HARNESS_SNIPPET(load_ds, "mov ds, ax");
HARNESS_SNIPPET(load_ss, "mov ss, ax");
HARNESS_SNIPPET(pop_es, "push eax\n\tpop es");
HARNESS_SNIPPET(lss_esp, "lss esp, [ebx]");
HARNESS_SNIPPET(far_jmp_ax, "mov [ebx+4], ax\n\tjmp fword ptr [ebx]");
HARNESS_SNIPPET(far_call_ax, "mov [ebx+4], ax\n\tcall fword ptr [ebx]");

// All rows share one set of descriptors and differ in snippet, CPL and selector. The error code is
// the selector without its RPL bits, so 0x01fb is reported as 0x01f8. Offset 4 in the transfer
// rows is the length of the store before them, and offset 1 in the POP ES row that of the push.
TEST(EngineFaults, SegmentLoadsAndTransfersRaiseTheirErrorCodes)
{
    struct Row {
        const char *name;
        const Snippet &code;
        int cpl;
        uint32_t selector;
        int vector;       // -1: loads
        uint32_t error_code;
        uint32_t fault_eip; // offset in the snippet
    };
    // 0x30 not-present data, 0x38 execute-only code, 0x40 readable conforming code DPL 0,
    // 0x48 not-present writable data DPL 0, 0x50 ring-0 data, 0x58 not-present code DPL 0,
    // 0x60 a TSS whose limit is too small, 0x68 a call gate to the DPL 1 code at 0x70, whose
    // stack the TSS names with a DPL 0 segment, and an LDT descriptor at 0x78.
    const Row rows[] = {
        {"SS null at CPL 0", load_ss, 0, 0x0000, EXCP0D_GPF, 0, 0},
        {"DS null selector with RPL 3 loads", load_ds, 3, 0x0003, -1, 0, 0},
        {"DS past the GDT limit", load_ds, 3, 0x01fb, EXCP0D_GPF, 0x01f8, 0},
        {"DS not present", load_ds, 3, 0x0033, EXCP0B_NOSEG, 0x0030, 0},
        {"DS execute-only code", load_ds, 0, 0x0038, EXCP0D_GPF, 0x0038, 0},
        {"DS readable conforming code of DPL 0 from CPL 3", load_ds, 3, 0x0043, -1, 0, 0},
        {"DS ring-0 data from CPL 3", load_ds, 3, 0x0053, EXCP0D_GPF, 0x0050, 0},
        {"DS a system descriptor", load_ds, 0, 0x0078, EXCP0D_GPF, 0x0078, 0},
        {"SS not present", load_ss, 0, 0x0048, EXCP0C_STACK, 0x0048, 0},
        {"SS with RPL 3 at CPL 0", load_ss, 0, 0x0013, EXCP0D_GPF, 0x0010, 0},
        {"SS with a code segment", load_ss, 0, 0x0040, EXCP0D_GPF, 0x0040, 0},
        {"POP ES not present", pop_es, 3, 0x0033, EXCP0B_NOSEG, 0x0030, 1},
        {"far JMP to not-present code", far_jmp_ax, 0, 0x0058, EXCP0B_NOSEG, 0x0058, 4},
        {"far JMP to a null selector", far_jmp_ax, 0, 0x0000, EXCP0D_GPF, 0, 4},
        {"far CALL to a TSS with limit 102", far_call_ax, 0, 0x0060, EXCP0A_TSS, 0x0060, 4},
        {"far CALL through a gate whose TSS stack is invalid", far_call_ax, 3, 0x006b, EXCP0A_TSS, 0x0050, 4},
    };
    for (const Row &row : rows) {
        HarnessCase c{row.name, row.code};
        c.cpl = row.cpl;
        // The upper half of EAX is filled with a pattern that a selector load has to ignore, since
        // it takes AX alone.
        c.regs.eax = 0xabcd0000 | row.selector;
        harness_prepare_engine(c);
        // The descriptors are put back for each row, after prepare and before the run. Most start
        // from a flat descriptor and change one property: present, readable, conforming or DPL.
        // The row for a system descriptor uses the LDT entry at 0x78, which cannot be loaded into
        // a data segment register.
        harness_put_descriptor(0x30, 0, 0xfffff, DATA3 & ~DESC_P_MASK);
        harness_put_descriptor(0x38, 0, 0xfffff, (CODE0 & ~DESC_R_MASK) | 0x6000);
        harness_put_descriptor(0x40, 0, 0xfffff, CODE0 | DESC_C_MASK);
        harness_put_descriptor(0x48, 0, 0xfffff, DATA0 & ~DESC_P_MASK);
        harness_put_descriptor(0x50, 0, 0xfffff, DATA0);
        harness_put_descriptor(0x58, 0, 0xfffff, CODE0 & ~DESC_P_MASK);
        harness_put_descriptor(0x60, TSS_B, 102, 0x8900);
        put_gate(0x68, 0x70, 0, 12, 3);
        harness_put_descriptor(0x70, 0, 0xfffff, CODE0 | (1u << DESC_DPL_SHIFT));
        harness_put_descriptor(0x78, 0, 0xff, 0x8200);
        // Offset 0x10 of the TSS is SS1, used when the call gate at 0x68 moves from CPL 3 to the
        // DPL 1 code. 0x51 has RPL 1 but names the DPL 0 segment at 0x50, so the stack check
        // raises #TS with error code 0x50.
        put16(cpu()->tr.base + 0x10, 0x51); // SS1
        const uint32_t ds_before = cpu()->segs[R_DS].selector;
        HarnessResult r = harness_finish_engine();
        EXPECT_EQ(r.vector, row.vector) << row.name;
        EXPECT_EQ(r.error_code, row.error_code) << row.name;
        if (row.vector >= 0) {
            EXPECT_EQ(r.eip, HARNESS_CODE + row.fault_eip) << row.name;
            EXPECT_EQ(cpu()->segs[R_DS].selector, ds_before) << row.name << ": nothing loaded";
            if (row.vector != EXCP0A_TSS) {
                // A faulting instruction must leave ESP as it found it. POP ES follows a push that
                // did complete, so there the expected value is 4 lower, and the snippet is
                // recognised by its start address. Rows that end in #TS are not held to this
                // check.
                EXPECT_EQ(r.regs[R_ESP], HARNESS_STACK_TOP - (row.code.begin == pop_es.begin ? 4 : 0)) << row.name;
            }
        } else {
            EXPECT_EQ(cpu()->segs[R_DS].selector, row.selector) << row.name;
        }
    }
}

// LSS reads the offset from EBX and the selector four bytes later. The selector has to be checked
// before ESP is written: the pattern 0x12345678 in ESP would show the offset stored too early, and
// the fault's own frame would then go to a wrong stack.
TEST(EngineFaults, LssWithABadSelectorChangesNeitherSsNorEsp)
{
    HarnessCase c{"LSS", lss_esp};
    c.cpl = 0; // the fault is taken on the same stack
    harness_prepare_engine(c);
    put32(HARNESS_DATA + 0x100, 0x12345678);
    put16(HARNESS_DATA + 0x104, 0x01f3); // past the GDT
    const uint32_t ss = cpu()->segs[R_SS].selector;
    HarnessResult r = harness_finish_engine();
    EXPECT_EQ(r.vector, EXCP0D_GPF);
    EXPECT_EQ(r.error_code, 0x01f0u);
    EXPECT_EQ(r.regs[R_ESP], HARNESS_STACK_TOP);
    EXPECT_EQ(cpu()->segs[R_SS].selector, ss);
}

// ---- loads that change how the following code is translated ----

HARNESS_SNIPPET(pop_ds_then_load, "push 0x30\n\tpop ds\n\tmov eax, [0x400100]\n\tpush 0x10\n\tpop fs\n\tmov ecx, fs:[0x400104]");
HARNESS_SNIPPET(mov_ss_16bit_stack, "mov ax, 0x38\n\tmov ss, ax\n\tpush ebx\n\tmov ecx, esp");

// A segment load can change assumptions built into the translated code: whether segment bases are
// added, and whether the stack is 32-bit. Code after such a load needs a new block. With base
// 0x1000, the load from 0x400100 must read 0x401100; code still translated for flat segments would
// read 0x400100.
TEST(EngineSegments, LoadsThatChangeTheHiddenFlagsEndTheBlock)
{
    HarnessCase c{"POP DS with a based segment", pop_ds_then_load};
    c.cpl = 0;
    harness_prepare_engine(c);
    harness_put_descriptor(0x30, 0x1000, 0xfffff, DATA0);
    put32(0x401100, 0x600dda7a);
    put32(0x400104, 0x0ff5e7);
    HarnessResult r = harness_finish_engine();
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_EAX], 0x600dda7au) << "the load after POP DS adds the new DS base";
    EXPECT_EQ(r.regs[R_ECX], 0x0ff5e7u);
    EXPECT_TRUE(cpu()->hflags & HFLAG_ADDSEG);

    HarnessCase s{"MOV SS with a 16-bit stack", mov_ss_16bit_stack};
    s.cpl = 0;
    // SP 0x5000 less 4 gives 0x4ffc with the 0x1234 above it unchanged. A 32-bit stack would leave
    // the same ESP, so the memory check at 0x4ffc is what tells the widths apart: the store must
    // use SP as its address and not the whole of ESP.
    s.regs.esp = 0x12345000;
    s.regs.ebx = 0xfeedf00d;
    harness_prepare_engine(s);
    harness_put_descriptor(0x38, 0, 0xfffff, DATA0 & ~DESC_B_MASK);
    r = harness_finish_engine();
    ASSERT_EQ(r.vector, -1);
    EXPECT_EQ(r.regs[R_ECX], 0x12344ffcu) << "the push after MOV SS moves SP only";
    EXPECT_EQ(guest32(0x4ffc), 0xfeedf00du);
}

// ---- 16-bit code: target masking, stack widths, real-mode far forms and segment moves ----

HARNESS_SNIPPET(parking, "nop");

struct Real16Run {
    HarnessResult r;
    // 0x30000 is the base of the SS 0x3000 that run_real16 sets up. The offset is cut to 16 bits,
    // so a caller may pass a stack pointer that has wrapped.
    uint32_t stack_word(uint32_t sp) const { return guest16(0x30000 + (sp & 0xffff)); }
};

// Runs 16-bit code at 2000:ip in real mode with SS 0x3000 until the linear address stop.
Real16Run run_real16(const std::vector<uint8_t> &code, uint32_t ip, uint32_t stop, uint32_t esp,
                     void (*setup)(X86CPUState *) = nullptr)
{
    // The harness wants a snippet with an end, but these runs stop at an arbitrary address, often
    // where a jump lands. A NOP is parked at 0x70000 to satisfy it, and the bytes under test are
    // written at 2000:ip instead.
    HarnessCase c{"16-bit code", parking};
    c.cpl = 0;
    c.code_at = 0x70000; // parked: the run stops at `stop`
    harness_prepare_engine(c);
    enter_real_mode(0x3000, esp);
    X86CPUState *x = cpu();
    // CS and DS replace what enter_real_mode loaded. Code, stack and data then have separate bases
    // at 0x20000, 0x30000 and 0x50000, so an access through the wrong segment lands in a different
    // place.
    x86_cpu_load_seg_cache(x, R_CS, 0x2000, 0x20000, 0xffff, 0x9b00);
    x86_cpu_load_seg_cache(x, R_DS, 0x5000, 0x50000, 0xffff, 0x9300);
    x->eip = ip;
    harness_write_guest(0x20000 + ip, code.data(), uint32_t(code.size()));
    if (setup)
        setup(x);
    // The stop is a linear address, CS base plus the expected offset, and a branch to a wrong
    // target misses it. The breakpoint must be removed after the run, because the CPU state is
    // shared and a later run could stop on it. Setup comes last before it, so it can override
    // registers and memory.
    breakpoint_insert(x, stop, BP_GDB, nullptr);
    Real16Run run{harness_finish_engine()};
    breakpoint_remove(x, stop, BP_GDB);
    return run;
}

// A relative target is the next instruction plus the displacement. From 0xfff0 that is 0xfff0 + 3
// + 0x20 = 0x10013, cut to 0x0013; the 66 form is 6 bytes long and gives 0x10016 uncut. The stop
// addresses add the CS base 0x20000, so the two cases would not stop at each other's targets.
TEST(EngineSixteenBit, TargetsWrapAtSixtyFourKilobytesUnlessThe66PrefixWidensThem)
{
    Real16Run jmp = run_real16({0xe9, 0x20, 0x00}, 0xfff0, 0x20013, 0x1000);
    EXPECT_EQ(jmp.r.eip, 0x0013u) << "JMP rel16 from 0xfff0";
    Real16Run jmp32 = run_real16({0x66, 0xe9, 0x20, 0x00, 0x00, 0x00}, 0xfff0, 0x30016, 0x1000);
    EXPECT_EQ(jmp32.r.eip, 0x10016u) << "a 66 JMP takes 32 bits and is not masked";

    Real16Run call = run_real16({0xe8, 0x00, 0x01}, 0x100, 0x20203, 0xabcd1000);
    EXPECT_EQ(call.r.regs[R_ESP], 0xabcd0ffeu) << "CALL rel16 pushes 2 bytes";
    EXPECT_EQ(call.stack_word(0x0ffe), 0x103u);
    Real16Run call32 = run_real16({0x66, 0xe8, 0x00, 0x01, 0x00, 0x00}, 0x100, 0x20206, 0xabcd1000);
    EXPECT_EQ(call32.r.regs[R_ESP], 0xabcd0ffcu) << "a 66 CALL pushes 4 bytes";
    EXPECT_EQ(guest32(0x30ffc), 0x106u);

    Real16Run indirect = run_real16({0xff, 0xd0}, 0x100, 0x20300, 0x1000, [](X86CPUState *x) { x->regs[R_EAX] = 0x12340300; });
    EXPECT_EQ(indirect.r.eip, 0x0300u) << "CALL AX takes the low 16 bits";
    EXPECT_EQ(indirect.stack_word(0x0ffe), 0x102u);

    // The return address is the last word of the stack segment. Popping it wraps SP to 0, and the
    // 8 is added after that.
    Real16Run ret = run_real16({0xc2, 0x08, 0x00}, 0x100, 0x20400, 0xabcdfffe, [](X86CPUState *) { put16(0x3fffe, 0x0400); });
    EXPECT_EQ(ret.r.eip, 0x0400u);
    EXPECT_EQ(ret.r.regs[R_ESP], 0xabcd0008u) << "RET 8 at SP 0xfffe wraps SP to 8";

    // The target is 3000:00010000, which is linear 0x40000. Loading CS in real mode changes
    // selector and base but not the cached limit.
    Real16Run far = run_real16({0x66, 0xea, 0x00, 0x00, 0x01, 0x00, 0x00, 0x30}, 0x100, 0x40000, 0x1000);
    EXPECT_EQ(far.r.eip, 0x10000u) << "a 66 JMP FAR loads all 32 bits of EIP";
    EXPECT_EQ(cpu()->segs[R_CS].base, 0x30000u);
    EXPECT_EQ(cpu()->segs[R_CS].limit, 0xffffu) << "the limit stays";
}

TEST(EngineSixteenBit, StackAndSegmentRegisterForms)
{
    // LEAVE copies BP to SP, pops BP from 0xfff0 and ends with SP 0xfff2. Both registers start
    // with distinct high halves, 0x5678 and 0x1234, and each has to keep its own.
    Real16Run leave = run_real16({0xc9}, 0x100, 0x20101, 0x56780000, [](X86CPUState *x) {
        x->regs[R_EBP] = 0x1234fff0;
        put16(0x3fff0, 0xbeef);
    });
    EXPECT_EQ(leave.r.regs[R_ESP], 0x5678fff2u) << "LEAVE replaces SP only";
    EXPECT_EQ(leave.r.regs[R_EBP], 0x1234beefu) << "and pops BP";

    // The two instructions carry the same 66 prefix and differ in destination. The register form
    // clears the upper half of EAX, while the memory form leaves the two bytes after the word at
    // 0x50500 as they were.
    Real16Run mov_from = run_real16({0x66, 0x8c, 0xd8, 0x66, 0x8c, 0x1e, 0x00, 0x05}, 0x100, 0x20108, 0x1000, [](X86CPUState *x) {
        x->regs[R_EAX] = 0xffffffff;
        put32(0x50500, 0xcccccccc);
    });
    EXPECT_EQ(mov_from.r.regs[R_EAX], 0x5000u) << "MOV EAX, DS zero-extends";
    EXPECT_EQ(guest32(0x50500), 0xcccc5000u) << "MOV [mem], DS stores 2 bytes whatever the operand size";

    Real16Run lds = run_real16({0xc5, 0x36, 0x00, 0x06, 0x8e, 0xc0}, 0x100, 0x20106, 0x1000, [](X86CPUState *x) {
        x->regs[R_EAX] = 0xffff0123;
        put16(0x50600, 0x4321);
        put16(0x50602, 0x0777);
    });
    EXPECT_EQ(lds.r.regs[R_ESI] & 0xffff, 0x4321u) << "LDS: the offset at A0";
    EXPECT_EQ(cpu()->segs[R_DS].selector, 0x0777u) << "the selector at A0 + 2";
    EXPECT_EQ(cpu()->segs[R_DS].base, 0x7770u);
    EXPECT_EQ(cpu()->segs[R_ES].base, 0x1230u) << "MOV ES, AX: base = AX x 16";

    // MOV CS, AX is undefined: #UD through the vector table.
    Real16Run mov_cs = run_real16({0x8e, 0xc8}, 0x100, 0x60000, 0x1000, [](X86CPUState *) {
        put16(6 * 4, 0x0000);
        put16(6 * 4 + 2, 0x6000);
    });
    EXPECT_EQ(mov_cs.r.eip, 0u);
    EXPECT_EQ(mov_cs.stack_word(0x0ffa), 0x100u) << "#UD at MOV CS itself";
}

// ---- port I/O ----

struct PortLog {
    std::vector<std::pair<uint32_t, uint32_t>> writes; // (port, value)
    // A read returns this value plus the port number, so the result tells which port was read. For
    // port 0x81 it is 0xa1b2c455, and IN AL turns 0x11223344 into 0x11223355.
    uint32_t next = 0xa1b2c3d4;
};
PortLog port_log;

// Both handlers use the global log and ignore the opaque pointer passed at registration. One pair
// serves all three access sizes.
uint32_t log_read(void *, uint32_t port) { return port_log.next + port; }
void log_write(void *, uint32_t port, uint32_t value) { port_log.writes.push_back({port, value}); }

HARNESS_SNIPPET(out_dx_al, "out dx, al");
HARNESS_SNIPPET(out_imm_ax, "out 0x80, ax");
HARNESS_SNIPPET(in_al_dx, "in al, dx");
HARNESS_SNIPPET(in_ax_dx, "in ax, dx");
HARNESS_SNIPPET(in_eax_dx, "in eax, dx");
HARNESS_SNIPPET(in_al_ff, "in al, 0xff");
HARNESS_SNIPPET(rep_outsw, "rep outsw");
HARNESS_SNIPPET(rep_insd, "rep insd");
HARNESS_SNIPPET(rep_in_al, ".byte 0xf3, 0xec");

TEST(EnginePorts, PortNumbersSizesAndTheAccumulator)
{
    // The port handlers stay registered after the test, so the static flag keeps a repeated run in
    // the same process from registering them twice. The two ranges cover ports 0x80-0x87 and
    // 0xf8-0xff; the second includes 0xff, the highest port an immediate operand can name.
    static bool registered;
    if (!registered) {
        for (uint32_t base : {0x80u, 0xf8u}) {
            register_ioport_read(base, 8, 1, log_read, &port_log);
            register_ioport_read(base, 8, 2, log_read, &port_log);
            register_ioport_read(base, 8, 4, log_read, &port_log);
            register_ioport_write(base, 8, 1, log_write, &port_log);
            register_ioport_write(base, 8, 2, log_write, &port_log);
            register_ioport_write(base, 8, 4, log_write, &port_log);
        }
        registered = true;
    }
    // The high half of EDX is set in some rows to show that it does not reach the port number. REP
    // OUTSW with ECX 3 sends the first six data bytes as little-endian words. REP on the
    // non-string IN has no effect, although ECX is 5.
    struct Row {
        const char *name;
        const Snippet &code;
        uint32_t eax, edx, ecx;
        uint32_t eax_after;
        std::vector<std::pair<uint32_t, uint32_t>> writes;
    };
    const uint32_t v = port_log.next;
    const Row rows[] = {
        {"OUT DX, AL uses DX alone", out_dx_al, 0x11223344, 0xabcd0080, 0, 0x11223344, {{0x80, 0x44}}},
        {"OUT imm8, AX", out_imm_ax, 0x11223344, 0, 0, 0x11223344, {{0x80, 0x3344}}},
        {"IN AL, DX keeps bits 8-31", in_al_dx, 0x11223344, 0xffff0081, 0, 0x11223300 | ((v + 0x81) & 0xff), {}},
        {"IN AX, DX keeps bits 16-31", in_ax_dx, 0x11223344, 0x00000082, 0, 0x11220000 | ((v + 0x82) & 0xffff), {}},
        {"IN EAX, DX replaces EAX", in_eax_dx, 0x11223344, 0x00000084, 0, v + 0x84, {}},
        {"IN AL, 0xff reads port 255", in_al_ff, 0x11223344, 0, 0, 0x11223300 | ((v + 0xff) & 0xff), {}},
        {"REP before IN is IN", rep_in_al, 0x11223344, 0x80, 5, 0x11223300 | ((v + 0x80) & 0xff), {}},
        {"REP OUTSW", rep_outsw, 0, 0x80, 3, 0, {{0x80, 0x0201}, {0x80, 0x0403}, {0x80, 0x0605}}},
    };
    for (const Row &row : rows) {
        HarnessCase c{row.name, row.code};
        c.cpl = 0;
        c.regs.eax = row.eax;
        c.regs.edx = row.edx;
        c.regs.ecx = row.ecx;
        c.data = {{0x300, {1, 2, 3, 4, 5, 6, 7, 8}}};
        // The log is shared by all rows, so it has to be emptied before each run for the
        // comparison to see that row's writes alone.
        port_log.writes.clear();
        HarnessResult r = harness_run_engine(c);
        EXPECT_EQ(r.vector, -1) << row.name;
        EXPECT_EQ(r.regs[R_EAX], row.eax_after) << row.name;
        EXPECT_EQ(port_log.writes, row.writes) << row.name;
    }
    // REP INSD stores each doubleword read.
    HarnessCase c{"REP INSD", rep_insd};
    // Both doublewords come from the same port, so both equal v + 0xf8. EDI moves by 8 for two
    // elements of 4 bytes, which shows that the size of the step follows the operand.
    c.cpl = 0;
    c.regs.edx = 0xf8;
    c.regs.ecx = 2;
    c.regs.edi = HARNESS_DATA + 0x40;
    HarnessResult r = harness_run_engine(c);
    EXPECT_EQ(r.regs[R_EDI], HARNESS_DATA + 0x48);
    EXPECT_EQ(guest32(HARNESS_DATA + 0x40), v + 0xf8);
    EXPECT_EQ(guest32(HARNESS_DATA + 0x44), v + 0xf8);
}

} // namespace
